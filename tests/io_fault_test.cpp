// Reading the input and writing the output's pieces when the system calls
// misbehave on purpose, through the library's table of calls: short,
// failing and interrupted reads, partial writes, a failing close of the
// input, pixel memory that cannot be had; and the guards' messages.
#include "platform.h"
#include "posix_calls.h"
#include "rgbx2bmp.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// Restores the real system calls when a test ends, however it ends.
struct real_calls_after {
    posix_calls saved = system_calls;
    ~real_calls_after() { system_calls = saved; }
};

bytes contents(const rgbx_buffer &buffer)
{
    return bytes(buffer.bytes.get(), buffer.bytes.get() + buffer.size);
}

// ---- reads -----------------------------------------------------------------

// One read(2) call of a script: fail with `code`, or (code 0) hand over at
// most `most` bytes.
struct read_step {
    int code;
    std::size_t most;
};

// What the scripted read serves, whatever the file on disk holds: the input
// as a file that reports another size than it has (/proc, network files).
// Calls past the script's steps hand over all that is asked for.
struct read_script {
    bytes data;
    std::vector<read_step> steps;
    std::size_t at = 0;
    std::size_t next = 0;
} script;

ssize_t scripted_read(int, void *to, std::size_t count)
{
    if (script.next < script.steps.size()) {
        const read_step step = script.steps[script.next++];
        if (step.code != 0) {
            errno = step.code;
            return -1;
        }
        count = std::min(count, step.most);
    }
    const std::size_t n = std::min(count, script.data.size() - script.at);
    if (n > 0) {
        std::memcpy(to, script.data.data() + script.at, n);
    }
    script.at += n;
    return static_cast<ssize_t>(n);
}

} // namespace

TEST(ReadRgbxFile, ScriptedReadsGiveTheWholeDataOrTheSystemsReason)
{
    real_calls_after restore;
    system_calls.read = scripted_read;
    const bytes small = test_picture(3, 2);   // 24 bytes
    bytes longer = small;                     // and more after them
    longer.insert(longer.end(), 8, 0x77);
    const bytes big = test_picture(200, 100); // 80000 bytes: more than the probe
    struct read_case {
        const char *name;
        image_size size;
        std::size_t reported;  // the size of the file on disk
        bytes data;            // what the reads hand over
        std::vector<read_step> steps;
        std::string why;       // empty: the data are read in full
    };
    const read_case cases[] = {
        {"short and interrupted reads go on where they stopped", {3, 2}, 24, small,
         {{0, 5}, {EINTR, 0}, {0, 1}, {EINTR, 0}, {0, 7}}, ""},
        {"an error after a short read", {3, 2}, 32, longer, {{0, 5}, {EIO, 0}}, "Input/output error"},
        {"an error after a short read of a file that reports no size", {3, 2}, 0, small,
         {{0, 5}, {EIO, 0}}, "Input/output error"},
        {"an error at once from a file that reports fewer bytes", {3, 2}, 10, small, {{EIO, 0}},
         "Input/output error"},
        {"a file that reports no size holds the image", {3, 2}, 0, small, {}, ""},
        {"a file that reports no size holds more than the probe", {200, 100}, 0, big, {}, ""},
        {"an error after the probe", {200, 100}, 0, big, {{0, 64 << 10}, {EIO, 0}},
         "Input/output error"},
        {"an error after a short read past the probe", {200, 100}, 0, big,
         {{0, 64 << 10}, {0, 3}, {EINVAL, 0}}, "Invalid argument"},
        {"an empty file", {3, 2}, 0, {}, {}, "too short: needs 24 bytes for a 3x2 image, has 0"},
        {"a file that reports no size and is short", {3, 2}, 0, bytes(small.begin(), small.begin() + 23),
         {{0, 4}}, "too short: needs 24 bytes for a 3x2 image, has 23"},
    };
    scratch_dir dir;
    for (const auto &c : cases) {
        const std::string name = dir / "pic.raw";
        write_file(name, bytes(c.reported, 0xEE));
        script = {c.data, c.steps};
        rgbx_buffer in{};
        failure error;
        const bool ok = read_rgbx_file(name.c_str(), c.size, in, error);
        EXPECT_EQ(ok, c.why.empty()) << c.name;
        if (ok) {
            const auto needed = static_cast<std::size_t>(c.size.width) * static_cast<std::size_t>(c.size.height) * 4;
            EXPECT_EQ(contents(in), bytes(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(needed)))
                << c.name;
        } else {
            EXPECT_EQ(error.what, name) << c.name;
            EXPECT_EQ(error.why, c.why) << c.name;
            EXPECT_FALSE(in.bytes) << c.name;
        }
    }
}

namespace {
int close_errno = 0;
// Closes the descriptor and then says it failed, as NFS can on close.
int failing_close(int fd)
{
    ::close(fd);
    errno = close_errno;
    return -1;
}
} // namespace

TEST(ReadRgbxFile, AFailingCloseOfTheInputIsReported)
{
    real_calls_after restore;
    system_calls.close = failing_close;
    system_calls.read = scripted_read;
    scratch_dir dir;
    const std::string name = dir / "pic.raw";
    write_file(name, test_picture(3, 2));
    // A failed read stays the reason when the close fails too.
    const std::pair<std::vector<read_step>, std::string> cases[] = {
        {{}, "Stale file handle"}, {{{EIO, 0}}, "Input/output error"}};
    for (const auto &[steps, why] : cases) {
        script = {test_picture(3, 2), steps};
        close_errno = ESTALE;
        rgbx_buffer in{};
        failure error;
        EXPECT_FALSE(read_rgbx_file(name.c_str(), {3, 2}, in, error)) << why;
        EXPECT_EQ(error.what, name);
        EXPECT_EQ(error.why, why);
        EXPECT_FALSE(in.bytes);
    }
}

TEST(ReadRgbxFile, AShortInputIsToldShortWithoutMemoryForTheWholeFrame)
{
    // No pixel memory beyond a megabyte, as under an address-space limit
    // far below the frame: an input too short for the image is still told
    // short, and one that would need the frame's memory to be read is told
    // out of memory.
    real_calls_after restore;
    system_calls.mmap = [](void *at, std::size_t length, int protection, int flags, int fd,
                           off_t offset) -> void * {
        if (length > std::size_t{1} << 20) {
            errno = ENOMEM;
            return MAP_FAILED;
        }
        return ::mmap(at, length, protection, flags, fd, offset);
    };
    scratch_dir dir;
    const std::string name = dir / "pic.raw";
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, name + ": too short: needs 67108864 bytes for a 4096x4096 image, has 0"},
        {1000, name + ": too short: needs 67108864 bytes for a 4096x4096 image, has 1000"},
        {67108863, "out of memory: cannot allocate 67108864 bytes for the input pixels"},
    };
    for (const auto &[size, said] : cases) {
        write_sparse_file(name, size);
        rgbx_buffer in{};
        failure error;
        EXPECT_FALSE(read_rgbx_file(name.c_str(), {4096, 4096}, in, error));
        EXPECT_EQ(error.what + ": " + error.why, said);
    }
}

// ---- the guards ------------------------------------------------------------

TEST(RgbxToBgr, AGuardFailureNamesThePixels)
{
    const bytes raw = test_picture(4, 4);
    const image_size sizes[] = {{4, 4}, {-1, 4}, {23171, 23170}};
    for (const auto size : sizes) {
        rgbx_buffer in{allocate_pixels(raw.size()), raw.size() - 4};  // one pixel short of 4x4
        std::memcpy(in.bytes.get(), raw.data(), raw.size());
        bgr_buffer out{};
        failure error;
        EXPECT_FALSE(rgbx_to_bgr(in, size, out, error));
        EXPECT_EQ(error.what + ": " + error.why, "pixels: image size does not match the input buffer")
            << size.width << "x" << size.height;
        EXPECT_FALSE(out.bytes);
    }
}

// ---- writes ----------------------------------------------------------------

namespace {
std::size_t write_cap = 0;     // most bytes one writev call takes; 0: no cap
int most_pieces = 0;           // the most pieces one call was handed
// Takes at most write_cap bytes, cutting through a piece where the cap
// falls, as a pipe does when its writer is stopped and resumed.
ssize_t capped_writev(int fd, const iovec *iov, int count)
{
    most_pieces = std::max(most_pieces, count);
    if (write_cap == 0) {
        return ::writev(fd, iov, count);
    }
    std::vector<iovec> taken;
    std::size_t left = write_cap;
    for (int i = 0; i < count && left > 0; ++i) {
        const std::size_t n = std::min(left, iov[i].iov_len);
        taken.push_back({iov[i].iov_base, n});
        left -= n;
    }
    return ::writev(fd, taken.data(), static_cast<int>(taken.size()));
}
} // namespace

TEST(WriteBmp24, PartialWritesGoOnWhereTheyStopped)
{
    real_calls_after restore;
    system_calls.writev = capped_writev;
    const bytes raw = test_picture(7, 5);  // rows of 21 bytes and 3 of padding
    const bgr_buffer pixels = bgr_of(raw, {7, 5});
    for (const std::size_t cap : {1u, 2u, 5u, 20u, 53u, 55u, 100u}) {
        scratch_dir dir;
        write_cap = cap;
        failure error;
        EXPECT_TRUE(write_bmp24((dir / "out.bmp").c_str(), {7, 5}, pixels, error)) << error.why;
        EXPECT_EQ(read_file(dir / "out.bmp"), reference_bmp(7, 5, raw)) << "at most " << cap << " bytes a call";
    }
}

TEST(WriteBmp24, FullBatchesOfPiecesAreWrittenWhole)
{
    // One piece a row when no padding is needed, two otherwise, after the
    // header: from 1023 rows on, a batch is full.
    real_calls_after restore;
    system_calls.writev = capped_writev;
    write_cap = 0;
    for (const int width : {1, 4}) {
        for (const int height : {1022, 1023, 1024, 2046, 2047, 2048, 3000}) {
            const bytes raw = test_picture(width, height);
            const bgr_buffer pixels = bgr_of(raw, {width, height});
            scratch_dir dir;
            most_pieces = 0;
            failure error;
            EXPECT_TRUE(write_bmp24((dir / "out.bmp").c_str(), {width, height}, pixels, error)) << error.why;
            EXPECT_EQ(read_file(dir / "out.bmp"), reference_bmp(width, height, raw)) << width << "x" << height;
            EXPECT_LE(most_pieces, IOV_MAX) << width << "x" << height;
        }
    }
}

TEST(WriteSpans, AFullBatchIsTakenFromItsArrayAlone)
{
    // max_spans pieces that end where an inaccessible page begins: a piece
    // read past them faults.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t array = (max_spans * sizeof(byte_span) + page - 1) / page * page;
    void *map = mmap(nullptr, array + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto *base = static_cast<unsigned char *>(map);
    ASSERT_EQ(mprotect(base + array, page, PROT_NONE), 0);
    auto *spans = reinterpret_cast<byte_span *>(base + array) - max_spans;
    bytes expected;
    for (int i = 0; i < max_spans; ++i) {
        static const unsigned char piece[] = "0123456789abcdefghij";
        spans[i] = {piece + i % 10, static_cast<std::size_t>(i % 10) + 1};
        expected.insert(expected.end(), piece + i % 10, piece + 2 * (i % 10) + 1);
    }
    scratch_dir dir;
    const int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    output_sink sink{fd, 0};
    EXPECT_TRUE(write_spans(sink, spans, max_spans)) << reason_text(sink.code);
    ::close(fd);
    munmap(map, array + page);
    EXPECT_EQ(read_file(dir / "out"), expected);
}

// ---- the pass this processor takes -------------------------------------------

TEST(Reorder, TheVectorPathIsTakenExactlyWhereTheProcessorHasIt)
{
    // Run on a processor without SSSE3 too (qemu-x86_64 -cpu qemu64 in CI):
    // the pass chosen there must not be the vector one, and must be exact.
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
    const bool has_vector = (ecx & bit_SSSE3) != 0;
    EXPECT_EQ(reorder_path_available(reorder_path::vector), has_vector);
    std::printf("this processor %s SSSE3\n", has_vector ? "has" : "lacks");
#elif defined(__aarch64__)
    EXPECT_TRUE(reorder_path_available(reorder_path::vector));
#endif
    EXPECT_TRUE(reorder_path_available(reorder_path::words));
    EXPECT_TRUE(reorder_path_available(reorder_path::bytes));
    // 16-pixel steps with a tail: 1000 pixels, every byte value in every channel.
    bytes raw(4000);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<unsigned char>(i * 131 + i / 256);
    }
    bytes out(3000);
    reorder_pixels(raw.data(), out.data(), 1000);
    for (std::size_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(out[i * 3], raw[i * 4 + 2]) << i;
        ASSERT_EQ(out[i * 3 + 1], raw[i * 4 + 1]) << i;
        ASSERT_EQ(out[i * 3 + 2], raw[i * 4]) << i;
    }
}

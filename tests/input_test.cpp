// Reading the input: only the image's bytes, of files that are short,
// empty, unreadable, larger than 2 GiB, that report another size than they
// hold, or are FIFOs; and the memory for the pixels. Direct calls and the
// real binary; on POSIX systems also with system calls made to fail on
// purpose through the library's table of calls (posix_calls.h): every read
// failing, and pixel memory that cannot be mapped.
#include "rgbx2bmp.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#ifndef _WIN32
#include "platform.h"
#include "fault_calls.h"
#include "posix_calls.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

TEST(ReadRgbxFile, UsesOnlyTheImageBytes)
{
    scratch_dir dir;
    bytes raw = test_picture(3, 2);
    const bytes exact = raw;
    raw.insert(raw.end(), 1000, 0x77);
    write_file(dir / "long.raw", raw);
    rgbx_buffer in{};
    failure error;
    ASSERT_TRUE(read_rgbx_file((dir / "long.raw").c_str(), {3, 2}, in, error)) << error.why;
    ASSERT_EQ(in.size, exact.size());
    EXPECT_EQ(bytes(in.bytes.get(), in.bytes.get() + in.size), exact);
}

TEST(ReadRgbxFile, ReportsWhatWentWrong)
{
    scratch_dir dir;
    write_file(dir / "short.raw", bytes(20, 1));
    std::filesystem::create_directory(dir / "folder.raw");
    struct read_case {
        std::string name;
        image_size size;
        std::string why;
    };
    const read_case cases[] = {
        {dir / "short.raw", {3, 2}, "too short: needs 24 bytes for a 3x2 image, has 20"},
        {dir / "missing.raw", {3, 2}, reason_text(ENOENT)},
        {dir / "missing.raw", {0, 0}, reason_text(ENOENT)},
        {dir / "folder.raw", {1, 1}, reason_text(EISDIR)},
        {dir / "short.raw", {23171, 23170}, "image size out of range"},
    };
    for (const auto &c : cases) {
        rgbx_buffer in{};
        failure error;
        EXPECT_FALSE(read_rgbx_file(c.name.c_str(), c.size, in, error)) << c.name;
        EXPECT_EQ(error.what, c.name);
        EXPECT_EQ(error.why, c.why);
        EXPECT_FALSE(in.bytes);
    }
}

TEST(ReadRgbxFile, ShortPipeIsReportedAfterReading)
{
#ifdef _WIN32
    GTEST_SKIP() << "FIFOs and fork() are POSIX";
#else
    // Not a regular file: the shortfall is only known once the data ends.
    scratch_dir dir;
    const std::string fifo = dir / "pipe.raw";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        const int fd = open(fifo.c_str(), O_WRONLY);
        const unsigned char data[10] = {};
        _exit(fd >= 0 && write(fd, data, sizeof data) == 10 ? 0 : 1);
    }
    rgbx_buffer in{};
    failure error;
    EXPECT_FALSE(read_rgbx_file(fifo.c_str(), {2, 2}, in, error));
    EXPECT_EQ(error.why, "too short: needs 16 bytes for a 2x2 image, has 10");
    EXPECT_FALSE(in.bytes);  // the memory is given back
    EXPECT_EQ(in.size, 0u);
    int status = 0;
    waitpid(writer, &status, 0);
#endif
}

TEST(Convert, TrailingBytesAreIgnored)
{
    scratch_dir dir;
    const bytes raw = test_picture(5, 4);
    bytes longer = raw;
    longer.insert(longer.end(), 4097, 0x5C);
    write_file(dir / "long.raw", longer);
    convert_ok(dir, {"5", "4", "long.raw"});
    EXPECT_EQ(read_file(dir / "long.bmp"), reference_bmp(5, 4, raw));
}

TEST(Convert, AnInputOfMoreThanTwoGibibytes)
{
    // Needs 64-bit file sizes on 32-bit systems too; the file is sparse.
    scratch_dir dir;
    const bytes raw = test_picture(2, 2);
    write_file(dir / "capture.raw", raw);
    std::filesystem::resize_file(dir / "capture.raw", (std::uintmax_t{1} << 31) + 4096);
    convert_ok(dir, {"2", "2", "capture.raw"});
    EXPECT_EQ(read_file(dir / "capture.bmp"), reference_bmp(2, 2, raw));
}

TEST(Failure, UnreadableInputsAreReportedWithTheSystemsReason)
{
    run_options nobody;
    nobody.as_nobody = true;
    expect_failures({
        {"missing", {"3", "2", "missing.raw"}, said("missing.raw", ENOENT)},
        {"missing, zero size", {"0", "0", "missing.raw"}, said("missing.raw", ENOENT)},
        {"directory", {"1", "1", "dir.raw"}, said("dir.raw", EISDIR)},
        {"not a directory", {"1", "1", "pic.raw/x.raw"}, said("pic.raw/x.raw", ENOTDIR)},
        {"short", {"3", "2", "short.raw"}, "short.raw: too short: needs 24 bytes for a 3x2 image, has 20"},
        {"short by one pixel", {"2", "3", "short.raw"}, "short.raw: too short: needs 24 bytes for a 2x3 image, has 20"},
        {"no permission", {"3", "2", "secret.raw"}, "secret.raw: Permission denied", nobody},
    },
                    [](const scratch_dir &dir) {
                        write_file(dir / "secret.raw", test_picture(3, 2));
                        ASSERT_EQ(chmod((dir / "secret.raw").c_str(), 0), 0);
                        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
                    });
}

TEST(Failure, MemoryThatCannotBeObtainedIsReported)
{
    POSIX_ONLY("an address-space limit");
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
    if (under_emulator()) {
        GTEST_SKIP() << "qemu-user reserves more address space than the limit allows";
    }
    scratch_dir dir;
    write_sparse_file(dir / "big.raw", std::int64_t{4096} * 4096 * 4);
    const auto before = snapshot(dir.path).size();
    run_options options;
    options.cwd = dir.path;
    options.memory_limit = std::uint64_t{48} << 20;
    const run_result r = run_tool({"4096", "4096", "big.raw"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "rgbx2bmp: out of memory: cannot allocate 67108864 bytes for the input pixels\n");
    EXPECT_EQ(snapshot(dir.path).size(), before);

    // Enough for the input but not for both buffers.
    options.memory_limit = std::uint64_t{100} << 20;
    const run_result second = run_tool({"4096", "4096", "big.raw"}, options);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "rgbx2bmp: out of memory: cannot allocate 50331648 bytes for the output pixels\n");
    EXPECT_EQ(snapshot(dir.path).size(), before);
#endif
}

// ---- POSIX: the real binary on /proc and under a memory limit, and system
// calls made to fail -------------------------------------------------------
#ifndef _WIN32

TEST(AllocatePixels, AMapThatFailsGivesNoBuffer)
{
    fault_calls calls;
    calls.fail<&posix_calls::mmap>(0, ENOMEM);
    for (const std::size_t size : {std::size_t{0}, std::size_t{256} * 256 * 4, std::size_t{64} << 20}) {
        EXPECT_FALSE(allocate_pixels(size)) << size;
    }
    scratch_dir dir;
    write_file(dir / "pic.raw", test_picture(256, 256));
    rgbx_buffer in{};
    failure error;
    EXPECT_FALSE(read_rgbx_file((dir / "pic.raw").c_str(), {256, 256}, in, error));
    EXPECT_EQ(error.what + ": " + error.why, "out of memory: cannot allocate 262144 bytes for the input pixels");
}

TEST(ReadRgbxFile, AFailedReadIsReportedAndAnInterruptedOneResumed)
{
    scratch_dir dir;
    const bytes raw = test_picture(3, 2);
    write_file(dir / "pic.raw", raw);
    const std::pair<int, const char *> cases[] = {{EIO, "Input/output error"}, {EINVAL, "Invalid argument"}, {EINTR, ""}};
    for (const auto &[code, why] : cases) {
        // Every read fails, or only the first when it is EINTR; a faulty
        // caller that retries forever gets the end of the data after a while.
        fault_calls calls;
        int reads = 0;
        calls.on<&posix_calls::read>([&reads, code = code](auto real, int fd, void *to, std::size_t count) -> ssize_t {
            if (++reads > 1000) {
                return 0;
            }
            if (code != EINTR || reads == 1) {
                errno = code;
                return -1;
            }
            return real(fd, to, count);
        });
        rgbx_buffer in{};
        failure error;
        const bool ok = read_rgbx_file((dir / "pic.raw").c_str(), {3, 2}, in, error);
        EXPECT_EQ(ok, code == EINTR) << why;
        EXPECT_EQ(error.why, why);
        EXPECT_EQ(in.bytes != nullptr, ok);
        if (ok) {
            EXPECT_EQ(bytes(in.bytes.get(), in.bytes.get() + in.size), raw);
        }
    }
}


TEST(Input, EmptyShortAndUnreadableInputsAreToldWhy)
{
    struct input_case {
        std::string name;      // in the scratch directory unless absolute
        std::string width;
        std::string height;
        std::size_t size;      // bytes written to it first
        std::string said;      // the error line
    };
    const input_case cases[] = {
        {"pic.raw", "3", "2", 0, "rgbx2bmp: pic.raw: too short: needs 24 bytes for a 3x2 image, has 0"},
        {"pic.raw", "3", "2", 23, "rgbx2bmp: pic.raw: too short: needs 24 bytes for a 3x2 image, has 23"},
        // A file that reports no size and fails to read at its start.
        {"/proc/self/mem", "3", "2", 0, "rgbx2bmp: /proc/self/mem: " + reason_text(EIO)},
    };
    for (const auto &c : cases) {
        scratch_dir dir;
        if (c.name[0] != '/') {
            write_file(dir / c.name, bytes(c.size, 0x5A));
        }
        const auto before = snapshot(dir.path);
        run_options options;
        options.cwd = dir.path;
        const run_result r = run_tool({c.width, c.height, c.name}, options);
        EXPECT_EQ(r.status, 1) << c.said;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.said + "\n");
        EXPECT_EQ(snapshot(dir.path), before) << c.said;
    }
}

namespace {

// A 4096x4096 frame, 64 MiB of pixels, where that memory cannot be had (the
// real binary under an address-space limit, the reader with pixel memory
// refused): an input too short for it must be told short without it; one
// byte short, reading it needs the frame's memory. `said` follows the
// input's name where `named`.
struct short_case {
    std::int64_t size;
    bool named;
    std::string said;
};
const short_case short_without_memory[] = {
    {0, true, "too short: needs 67108864 bytes for a 4096x4096 image, has 0"},
    {1000, true, "too short: needs 67108864 bytes for a 4096x4096 image, has 1000"},
    {67108863, false, "out of memory: cannot allocate 67108864 bytes for the input pixels"},
};

} // namespace

TEST(Input, AShortInputUnderAMemoryLimitIsToldShort)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
    if (under_emulator()) {
        GTEST_SKIP() << "qemu-user reserves more address space than the limit allows";
    }
    // Under a 48 MiB limit.
    for (const auto &c : short_without_memory) {
        const std::string said = (c.named ? "pic.raw: " : "") + c.said;
        scratch_dir dir;
        write_sparse_file(dir / "pic.raw", c.size);
        run_options options;
        options.cwd = dir.path;
        options.memory_limit = std::uint64_t{48} << 20;
        const run_result r = run_tool({"4096", "4096", "pic.raw"}, options);
        EXPECT_EQ(r.status, 1) << said;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "rgbx2bmp: " + said + "\n");
        EXPECT_EQ(snapshot(dir.path).size(), 1u);
    }
#endif
}

namespace {

bytes contents(const rgbx_buffer &buffer)
{
    return bytes(buffer.bytes.get(), buffer.bytes.get() + buffer.size);
}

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
    for (const auto &c : short_without_memory) {
        write_sparse_file(name, c.size);
        rgbx_buffer in{};
        failure error;
        EXPECT_FALSE(read_rgbx_file(name.c_str(), {4096, 4096}, in, error));
        EXPECT_EQ(error.what + ": " + error.why, (c.named ? name + ": " : "") + c.said);
    }
}

#endif

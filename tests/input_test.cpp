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
#include <chrono>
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

TEST(Convert, InputsOfMoreThanTwoAndFourGibibytes)
{
    // Sizes past 32 bits, signed and unsigned, on 32-bit systems and
    // Windows too; the files are sparse.
    for (const std::uintmax_t size : {(std::uintmax_t{1} << 31) + 4096, (std::uintmax_t{1} << 32) + 4096}) {
        scratch_dir dir;
        const bytes raw = test_picture(2, 2);
        write_file(dir / "capture.raw", raw);
        std::filesystem::resize_file(dir / "capture.raw", size);
        convert_ok(dir, {"2", "2", "capture.raw"});
        EXPECT_EQ(read_file(dir / "capture.bmp"), reference_bmp(2, 2, raw)) << size;
    }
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
    POSIX_ONLY("an address-space limit and a FIFO");
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#elif !defined(_WIN32)
    if (under_emulator()) {
        GTEST_SKIP() << "qemu-user reserves more address space than the limit allows";
    }
    // A 4096x4096 frame, 64 MiB of pixels, under a 48 MiB address-space
    // limit: from a regular file it converts band by band; through a FIFO
    // it must be read whole first, which that memory does not allow.
    scratch_dir dir;
    write_sparse_file(dir / "big.raw", std::int64_t{4096} * 4096 * 4);
    run_options options;
    options.cwd = dir.path;
    options.memory_limit = std::uint64_t{48} << 20;
    const run_result r = run_tool({"4096", "4096", "big.raw"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(dir / "big.bmp"), reference_bmp(4096, 4096, bytes(std::size_t{4096} * 4096 * 4, 0)));
    std::filesystem::remove(dir / "big.bmp");

    ASSERT_EQ(mkfifo((dir / "pipe.raw").c_str(), 0600), 0);
    const command_output fed = run_command("cd '" + dir.path + "' && { cat big.raw > pipe.raw 2>/dev/null & } && ulimit -v " +
                                           std::to_string(48 << 10) + " && exec " + tool_command() +
                                           " 4096 4096 pipe.raw 2>&1");
    EXPECT_EQ(fed.status, 1);
    EXPECT_EQ(std::string(fed.out.begin(), fed.out.end()),
              std::string(tool_path()) + ": out of memory: cannot allocate 67108864 bytes for the input pixels\n");
    // Nothing beside the input and the FIFO (whose content is not to be read).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2);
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
        calls.on<&posix_calls::read>([&reads, fault = code](auto real, int fd, void *to, std::size_t count) -> ssize_t {
            if (++reads > 1000) {
                return 0;
            }
            if (fault != EINTR || reads == 1) {
                errno = fault;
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

namespace {

// A 1024x1024 frame: 4 MiB in, four bands out (341, 341, 341 and 1 rows).
constexpr image_size banded{1024, 1024};
constexpr std::int64_t banded_bytes = std::int64_t{1024} * 1024 * 4;

// The mappings of the input, counted from 1: the first tells whether the
// file can be taken band by band, each one after is a band's window.
bool input_window(void *, std::size_t, int protection, int, int fd, off_t)
{
    return fd >= 0 && protection == PROT_READ;
}

// Converts `name` in-process, as the tool's main does.
bool convert_in_process(const std::string &name, const std::string &output, image_size size, failure &error)
{
    rgbx_input in{};
    return read_rgbx_file(name.c_str(), size, in, error) && write_bmp24(output.c_str(), size, in, error);
}

} // namespace

TEST(Stream, AnInputCutShortWhileItIsReadFailsAsAReadDoes)
{
    // Another program cuts the file at a mapping of the run (the check of
    // the file, the first band, one between, the last): pages past the new
    // end raise SIGBUS while they are reordered, and a new end within the
    // last page (read as zeros) is found when the bands are done. Either
    // way the run fails with the input's name, the earlier output is kept
    // and nothing else is left.
    const bytes raw = test_picture(banded.width, banded.height);
    const std::int64_t cut_to[] = {0, 3 * 1024 * 4, banded_bytes / 2, banded_bytes - 100};
    for (const int nth : {1, 2, 3, 5}) {
        for (const std::int64_t size : cut_to) {
            for (const bool earlier : {false, true}) {
                SCOPED_TRACE("mapping " + std::to_string(nth) + ", cut to " + std::to_string(size) +
                             (earlier ? ", over an earlier output" : ", a new output"));
                scratch_dir dir;
                const std::string name = dir / "pic.raw";
                write_input_and_earlier(dir, raw, earlier);
                fault_calls calls;
                int seen = 0;
                calls.on<&posix_calls::mmap>([&](auto real, void *at, std::size_t length, int protection, int flags,
                                                 int fd, off_t offset) {
                    if (input_window(at, length, protection, flags, fd, offset) && ++seen == nth) {
                        EXPECT_EQ(truncate(name.c_str(), size), 0);
                    }
                    return real(at, length, protection, flags, fd, offset);
                });
                failure error;
                EXPECT_FALSE(convert_in_process(name, dir / "pic.bmp", banded, error));
                EXPECT_EQ(error.what, name);
                EXPECT_EQ(error.why, "cut short while being read: needs 4194304 bytes for a 1024x1024 image, has " +
                                         std::to_string(size));
                expect_input_and_earlier_alone(dir, earlier);
            }
        }
    }
}

TEST(Stream, EveryWayOfTakingTheInputGivesTheSamePicture)
{
    // Mapped band by band; read whole where the file system refuses
    // mappings; and a band's mapping refused midway, told with the reason.
    const bytes raw = test_picture(banded.width, banded.height);
    struct way {
        const char *label;
        int refused;  // the mapping refused, counted as above; 0: none
        int code;
        std::string why;  // empty: converts
    };
    const way ways[] = {
        {"mapped", 0, 0, ""},
        {"no mappings on this file system", 1, ENODEV, ""},
        {"a band's mapping refused", 3, ENOMEM, reason_text(ENOMEM)},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.label);
        scratch_dir dir;
        const std::string name = dir / "pic.raw";
        write_file(name, raw);
        fault_calls calls;
        if (w.refused != 0) {
            calls.fail<&posix_calls::mmap>(w.refused, w.code, input_window);
        }
        failure error;
        const bool ok = convert_in_process(name, dir / "pic.bmp", banded, error);
        EXPECT_EQ(ok, w.why.empty());
        if (ok) {
            EXPECT_EQ(read_file(dir / "pic.bmp"), reference_bmp(banded.width, banded.height, raw));
        } else {
            EXPECT_EQ(error.what + ": " + error.why, name + ": " + w.why);
            EXPECT_EQ(snapshot(dir.path).size(), 1u);
        }
    }
}

TEST(Stream, AnInputCutByAnotherProgramGivesTheWholePictureOrOneLine)
{
    // Another program cuts the input at some moment of a run, over a new
    // output and an earlier one: the run either made the whole original
    // picture, or failed with one line naming the input, the earlier output
    // as it was and nothing else left.
    const int width = 4096;
    const int height = 2048;
    const bytes raw = test_picture(width, height);
    const bytes picture = reference_bmp(width, height, raw);
    const std::string needs = "needs 33554432 bytes for a 4096x2048 image, has ";
    int whole = 0;
    int cut_meanwhile = 0;
    int short_at_open = 0;
    for (const std::int64_t size : {std::int64_t{0}, std::int64_t{3} * width * 4, static_cast<std::int64_t>(raw.size() / 2)}) {
        for (const bool earlier : {false, true}) {
            for (const int delay_us : {0, 500, 2000, 5000, 10000, 20000, 40000}) {
                SCOPED_TRACE("cut to " + std::to_string(size) + " after " + std::to_string(delay_us) + " us" +
                             (earlier ? ", over an earlier output" : ", a new output"));
                scratch_dir dir;
                write_input_and_earlier(dir, raw, earlier);
                run_options options;
                options.cwd = dir.path;
                running_tool run = start_tool({std::to_string(width), std::to_string(height), "pic.raw"}, options);
                usleep(static_cast<useconds_t>(delay_us));
                ASSERT_EQ(truncate((dir / "pic.raw").c_str(), size), 0);
                const run_result r = finish_tool(run);
                EXPECT_EQ(r.out, "");
                if (r.status == 0) {
                    ++whole;
                    EXPECT_EQ(r.err, "");
                    EXPECT_EQ(snapshot(dir.path).size(), 2u);
                    EXPECT_TRUE(read_file(dir / "pic.bmp") == picture);
                    continue;
                }
                EXPECT_EQ(r.status, 1);
                const std::string cut = "rgbx2bmp: pic.raw: cut short while being read: " + needs + std::to_string(size) + "\n";
                const std::string short_at_once = "rgbx2bmp: pic.raw: too short: " + needs + std::to_string(size) + "\n";
                EXPECT_TRUE(r.err == cut || r.err == short_at_once) << r.err;
                cut_meanwhile += r.err == cut;
                short_at_open += r.err == short_at_once;
                expect_input_and_earlier_alone(dir, earlier);
            }
        }
    }
    std::printf("%d runs made the whole picture, %d were cut meanwhile, %d were short when opened\n", whole,
                cut_meanwhile, short_at_open);
}

TEST(Stream, AFifoIsReadWholeAndConvertsInBands)
{
    // More than one band of rows, through a FIFO that cannot be mapped.
    scratch_dir dir;
    const bytes raw = test_picture(1000, 600);
    const std::string fifo = dir / "pipe.raw";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        const int fd = open(fifo.c_str(), O_WRONLY);
        std::size_t done = 0;
        while (fd >= 0 && done < raw.size()) {
            const ssize_t n = write(fd, raw.data() + done, raw.size() - done);
            if (n <= 0) {
                _exit(1);
            }
            done += static_cast<std::size_t>(n);
        }
        _exit(fd >= 0 ? 0 : 1);
    }
    run_options options;
    options.cwd = dir.path;
    const run_result r = run_tool({"1000", "600", "pipe.raw"}, options);
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(dir / "pipe.bmp"), reference_bmp(1000, 600, raw));
}

TEST(Stream, ASigbusSentByAnotherProgramEndsTheRunAsBefore)
{
    // Only a fault of the mapped input is taken for a cut file: SIGBUS sent
    // by kill(2) in the middle of a run ends it, as its default action does,
    // whether it comes while a band is reordered or between. The signal is
    // sent once the run has written its first band: earlier, it could land
    // in the start-up of AddressSanitizer's runtime, which then hangs.
    const int width = 8192;
    const int height = 8192;
    scratch_dir dir;
    write_file(dir / "pic.raw", test_picture(width, height));
    for (const int delay_us : {0, 5000, 10000, 15000, 20000, 25000, 30000, 35000}) {
        SCOPED_TRACE("after " + std::to_string(delay_us) + " us");
        std::filesystem::remove(dir / "pic.bmp");
        run_options options;
        options.cwd = dir.path;
        running_tool run = start_tool({std::to_string(width), std::to_string(height), "pic.raw"}, options);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (bytes_written(run.pid) < 1 && still_running(run.pid) && std::chrono::steady_clock::now() < deadline) {
            usleep(100);
        }
        usleep(static_cast<useconds_t>(delay_us));
        kill(run.pid, SIGBUS);
        const run_result r = finish_tool(run);
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer's own handler is the default action there: it
        // reports the signal and exits with status 1.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("AddressSanitizer:DEADLYSIGNAL"), std::string::npos) << r.err;
#else
        EXPECT_EQ(r.status, -1) << r.err;
#endif
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(dir / "pic.bmp"));
    }
}

#endif

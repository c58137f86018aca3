// The real binary reading inputs that are empty, short or unreadable, and
// writing into a FIFO whose writer is stopped and resumed.
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(Input, AShortInputUnderAMemoryLimitIsToldShort)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
    if (under_emulator()) {
        GTEST_SKIP() << "qemu-user reserves more address space than the limit allows";
    }
    // 64 MiB of pixels under a 48 MiB limit: the frame cannot be had, and a
    // short input must not need it to be told short; one byte short, reading
    // it needs the frame's memory.
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "pic.raw: too short: needs 67108864 bytes for a 4096x4096 image, has 0"},
        {1000, "pic.raw: too short: needs 67108864 bytes for a 4096x4096 image, has 1000"},
        {67108863, "out of memory: cannot allocate 67108864 bytes for the input pixels"},
    };
    for (const auto &[size, said] : cases) {
        scratch_dir dir;
        write_sparse_file(dir / "pic.raw", size);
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

TEST(Output, AFifoWhoseWriterIsStoppedAndResumedGetsEveryByteOnce)
{
    // With the FIFO full the tool waits inside a write; stopped there, the
    // write returns what it took so far, in the middle of a row, and the
    // resumed tool must go on from there.
    scratch_dir dir;
    const int width = 1000;
    const int height = 100;
    const bytes raw = test_picture(width, height);
    write_file(dir / "pic.raw", raw);
    const std::string fifo = dir / "pic.bmp";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // a reader, so the tool's open goes on
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
    const int capacity = fcntl(fd, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    run_options options;
    options.cwd = dir.path;
    running_tool run = start_tool({std::to_string(width), std::to_string(height), "pic.raw"}, options);
    // Waits, without reading, until the FIFO is full or the tool has ended.
    int queued = 0;
    siginfo_t ended{};
    while (ioctl(fd, FIONREAD, &queued) == 0 && queued < capacity &&
           waitid(P_PID, static_cast<id_t>(run.pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           ended.si_pid == 0) {
        usleep(1000);
    }
    EXPECT_EQ(queued, capacity);
    if (queued == capacity) {
        ASSERT_EQ(kill(run.pid, SIGSTOP), 0);
        int status = 0;
        ASSERT_EQ(waitpid(run.pid, &status, WUNTRACED), run.pid);
        EXPECT_TRUE(WIFSTOPPED(status));
        ASSERT_EQ(kill(run.pid, SIGCONT), 0);
    }
    bytes got;
    unsigned char chunk[65536];
    ssize_t n = 0;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        got.insert(got.end(), chunk, chunk + n);
    }
    close(fd);
    const run_result r = finish_tool(run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(got.size(), reference_bmp(width, height, raw).size());
    EXPECT_TRUE(got == reference_bmp(width, height, raw));
}

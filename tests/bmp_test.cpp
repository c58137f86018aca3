// The BMP: the row stride and file size, the header's fields, the exact
// bytes of small pictures (tests/data/2x2.raw and 2x2.bmp are the example
// CI and the packages check too), every padding; and on POSIX systems the
// rows written through partial writes, full batches of pieces, and a FIFO
// whose writer is stopped.
#include "rgbx2bmp.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstring>

#ifndef _WIN32
#include "platform.h"
#include "posix_calls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

TEST(RowStride, PaddingIsWidthModFour)
{
    const std::int64_t expected[] = {0, 4, 8, 12, 12, 16, 20, 24, 24};
    for (std::int32_t width = 0; width <= 8; ++width) {
        EXPECT_EQ(bmp_row_stride(width), expected[width]) << width;
    }
}

TEST(BmpHeader, FieldsOfTheTwoByTwoExample)
{
    // "BM", file size 70, two reserved zeros, pixels at 54; info header size
    // 40, width 2, height 2, one plane, 24 bits; then 24 zero bytes
    // (BI_RGB, image size, resolution, colours). The same bytes begin
    // tests/data/2x2.bmp.
    const unsigned char expected[54] = {
        0x42, 0x4D, 0x46, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0,
        0x28, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0x18, 0};
    unsigned char header[54];
    std::memset(header, 0xEE, sizeof header);
    make_bmp_header({2, 2}, header);
    EXPECT_EQ(0, std::memcmp(header, expected, sizeof expected));
    const bytes fixture = test_data("2x2.bmp");
    ASSERT_GE(fixture.size(), 54u);
    EXPECT_EQ(0, std::memcmp(header, fixture.data(), sizeof header));
}

TEST(BmpHeader, LargeAndZeroDimensionsAreStoredLittleEndian)
{
    unsigned char header[54];
    make_bmp_header({23170, 23170}, header);
    const std::uint32_t size = 54u + 23170u * 69512u;  // 1,610,593,094
    EXPECT_EQ(header[2], size & 0xFF);
    EXPECT_EQ(header[3], (size >> 8) & 0xFF);
    EXPECT_EQ(header[4], (size >> 16) & 0xFF);
    EXPECT_EQ(header[5], size >> 24);
    EXPECT_EQ(header[18], 0x82);  // 23170 = 0x5A82
    EXPECT_EQ(header[19], 0x5A);

    make_bmp_header({0, 2147483647}, header);
    EXPECT_EQ(header[2], 54);
    EXPECT_EQ(header[3] | header[4] | header[5], 0);
    const unsigned char height[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    EXPECT_EQ(0, std::memcmp(header + 22, height, 4));
}

TEST(Convert, TwoByTwoExampleGivesTheExactBytes)
{
    // tests/data/2x2.raw: the pixels 00 01 02 03, 10 11 12 13 (top row),
    // 20 21 22 23, 30 31 32 33. tests/data/2x2.bmp: the 54 header bytes
    // (see FieldsOfTheTwoByTwoExample), then the bottom row first, blue
    // green red, two zero bytes of padding: 22 21 20 32 31 30 00 00, then
    // 02 01 00 12 11 10 00 00.
    scratch_dir dir;
    write_file(dir / "tiny.raw", test_data("2x2.raw"));
    convert_ok(dir, {"2", "2", "tiny.raw"});
    const bytes expected = test_data("2x2.bmp");
    ASSERT_EQ(expected.size(), 70u);
    EXPECT_EQ(bytes(expected.begin() + 54, expected.end()),
              hex({0x22, 0x21, 0x20, 0x32, 0x31, 0x30, 0, 0, 0x02, 0x01, 0x00, 0x12, 0x11, 0x10, 0, 0}));
    EXPECT_EQ(read_file(dir / "tiny.bmp"), expected);
    EXPECT_EQ(snapshot(dir.path).size(), 2u);
}

TEST(Convert, OnePixel)
{
    scratch_dir dir;
    write_file(dir / "one.raw", hex({0x11, 0x22, 0x33, 0x44}));
    convert_ok(dir, {"1", "1", "one.raw"});
    const auto out = read_file(dir / "one.bmp");
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 58u);
    EXPECT_EQ((*out)[2], 58);
    EXPECT_EQ(bytes(out->begin() + 54, out->end()), hex({0x33, 0x22, 0x11, 0x00}));
}

TEST(Convert, RedOnBlueSixByFive)
{
    // Odd width (two padding bytes), a red block in the top left corner and
    // a green pixel at the bottom right: a flip, a mirror, a channel swap or
    // a padding fault each changes the file.
    scratch_dir dir;
    static constexpr unsigned char red[4] = {0xFF, 0x00, 0x00, 0x00};
    static constexpr unsigned char green[4] = {0x00, 0xFF, 0x00, 0x80};
    static constexpr unsigned char blue[4] = {0x00, 0x00, 0xFF, 0xFF};
    bytes raw;
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 6; ++x) {
            const unsigned char *pixel = x < 2 && y < 3 ? red : x == 5 && y == 4 ? green : blue;
            for (int i = 0; i < 4; ++i) {
                raw.push_back(pixel[i]);
            }
        }
    }
    write_file(dir / "flag.raw", raw);
    convert_ok(dir, {"6", "5", "flag.raw"});
    const auto out = read_file(dir / "flag.bmp");
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 54u + 5 * 20);
    // First stored row is the bottom one: blue, ..., then green at x = 5.
    EXPECT_EQ(bytes(out->begin() + 54, out->begin() + 74),
              hex({0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0}));
    // Last stored row is the top one: red, red, then blue.
    EXPECT_EQ(bytes(out->begin() + 134, out->end()),
              hex({0, 0, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0}));
    EXPECT_EQ(out, reference_bmp(6, 5, raw));
}

TEST(Convert, EveryPaddingAndShapeMatchesTheReference)
{
    // The rows go out in bands of about a megabyte, the last sizes here: a
    // band of many rows and a last one of fewer, one row a band, and rows
    // cut in pieces (the last piece of a row short, with the row's padding).
    const std::pair<int, int> sizes[] = {{1, 1}, {2, 3}, {3, 2}, {4, 4}, {5, 7}, {6, 1},
                                         {7, 3}, {8, 2}, {1, 9}, {33, 17}, {640, 3},
                                         {1024, 342}, {1920, 1080}, {17, 61681},
                                         {349525, 2}, {349526, 2}, {699041, 1}};
    for (const auto &[w, h] : sizes) {
        scratch_dir dir;
        const bytes raw = test_picture(w, h);
        write_file(dir / "pic.raw", raw);
        convert_ok(dir, {std::to_string(w), std::to_string(h), "pic.raw"});
        EXPECT_EQ(read_file(dir / "pic.bmp"), reference_bmp(w, h, raw)) << w << "x" << h;
    }
}

TEST(WriteBmp24, APixelBufferSmallerThanTheImageIsRefused)
{
    scratch_dir dir;
    bgr_buffer pixels = bgr_of(test_picture(4, 4), {4, 4});
    pixels.size -= 1;
    failure error;
    EXPECT_FALSE(write_bmp24((dir / "out.bmp").c_str(), {4, 4}, pixels, error));
    EXPECT_EQ(error.why, "image size does not match the pixel buffer");
    EXPECT_TRUE(snapshot(dir.path).empty());
}

// ---- POSIX: partial writes, batches of pieces, a stopped FIFO writer --------
#ifndef _WIN32

namespace {

// Restores the real system calls when a test ends, however it ends.
struct real_calls_after {
    posix_calls saved = system_calls;
    ~real_calls_after() { system_calls = saved; }
};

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

#endif

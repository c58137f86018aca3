// The largest image the tool accepts, and the first one it refuses. These
// need about 3.5 GiB of memory and 3.5 GiB of disk; they carry the label
// "large".
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::int64_t side = 23170;  // 23170 x 23170 x 4 <= 2^31 - 1
constexpr std::int64_t stride = side * 3 + 2;

void put_pixel(int fd, std::int64_t x, std::int64_t y, const unsigned char rgbx[4])
{
    ASSERT_EQ(pwrite(fd, rgbx, 4, (y * side + x) * 4), 4);
}

bytes read_at(int fd, std::int64_t offset, std::size_t count)
{
    bytes data(count);
    EXPECT_EQ(pread(fd, data.data(), count, offset), static_cast<ssize_t>(count));
    return data;
}

} // namespace

TEST(Largest, TheLargestSquareConverts)
{
    if (sizeof(void *) < 8) {
        GTEST_SKIP() << "a 32-bit process has no room for the 3.5 GiB this image needs";
    }
    scratch_dir dir;
    const std::string input = dir / "huge.raw";
    write_sparse_file(input, side * side * 4);
    const int fd = open(input.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const unsigned char top_left[4] = {0x11, 0x12, 0x13, 0x14};
    const unsigned char top_right[4] = {0x21, 0x22, 0x23, 0x24};
    const unsigned char bottom_left[4] = {0x31, 0x32, 0x33, 0x34};
    const unsigned char bottom_right[4] = {0x41, 0x42, 0x43, 0x44};
    put_pixel(fd, 0, 0, top_left);
    put_pixel(fd, side - 1, 0, top_right);
    put_pixel(fd, 0, side - 1, bottom_left);
    put_pixel(fd, side - 1, side - 1, bottom_right);
    ASSERT_EQ(close(fd), 0);

    run_options options;
    options.cwd = dir.path;
    const run_result r = run_tool({"23170", "23170", "huge.raw"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    std::remove(input.c_str());

    const std::string output = dir / "huge.bmp";
    const int out = open(output.c_str(), O_RDONLY);
    ASSERT_GE(out, 0);
    const std::int64_t size = lseek(out, 0, SEEK_END);
    EXPECT_EQ(size, 54 + side * stride);
    const bytes header = read_at(out, 0, 54);
    const auto field = [&](std::size_t at) {
        return std::uint32_t{header[at]} | std::uint32_t{header[at + 1]} << 8 |
               std::uint32_t{header[at + 2]} << 16 | std::uint32_t{header[at + 3]} << 24;
    };
    EXPECT_EQ(field(2), static_cast<std::uint32_t>(54 + side * stride));
    EXPECT_EQ(field(18), side);
    EXPECT_EQ(field(22), side);
    // The first stored row is the bottom of the picture, the last the top;
    // each ends in two zero padding bytes.
    const std::int64_t last_row = 54 + (side - 1) * stride;
    EXPECT_EQ(read_at(out, 54, 3), (bytes{0x33, 0x32, 0x31}));
    EXPECT_EQ(read_at(out, 54 + (side - 1) * 3, 5), (bytes{0x43, 0x42, 0x41, 0, 0}));
    EXPECT_EQ(read_at(out, last_row, 6), (bytes{0x13, 0x12, 0x11, 0, 0, 0}));
    EXPECT_EQ(read_at(out, last_row + (side - 1) * 3, 5), (bytes{0x23, 0x22, 0x21, 0, 0}));
    EXPECT_EQ(close(out), 0);
}

TEST(Largest, OnePixelMoreIsRefusedAtOnce)
{
    // The refusal comes before any allocation: it passes even under a
    // memory limit far below the image's size.
    scratch_dir dir;
    const std::string input = dir / "huge.raw";
    write_sparse_file(input, 23171 * side * 4);
    run_options options;
    options.cwd = dir.path;
#if !defined(__SANITIZE_ADDRESS__)
    if (!under_emulator()) {  // ASan and qemu-user reserve more than that
        options.memory_limit = std::uint64_t{64} << 20;
    }
#endif
    const run_result r = run_tool({"23171", "23170", "huge.raw"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "rgbx2bmp: 23171x23170: image too large: width x height x 4 is 2147488280 "
                     "bytes, at most 2147483647\n");
    // Counted, not read: the input is 2 GiB, more than a 32-bit test can hold.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

// The conversion functions called directly.
#include "rgbx2bmp.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <cerrno>
#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// The copy is skipped for empty input because data() may then be null, which memcpy does not allow
// even for zero bytes.
rgbx_buffer make_rgbx(const bytes &raw)
{
    rgbx_buffer buffer{allocate_pixels(raw.size()), raw.size()};
    if (!raw.empty()) {
        std::memcpy(buffer.bytes.get(), raw.data(), raw.size());
    }
    return buffer;
}

// Copies exactly size bytes, so comparing the result checks the length as well as the content.
bytes contents(const bgr_buffer &buffer)
{
    return bytes(buffer.bytes.get(), buffer.bytes.get() + buffer.size);
}

} // namespace

// The table follows atoi: leading white space, one optional sign, then digits up to the first
// other character. Text without digits there, such as "+-5", is a valid 0. A negative number has
// its own status but still delivers its value, down to INT32_MIN.
TEST(ParseDimension, FollowsAtoiAndRejectsWhatAtoiCannotHold)
{
    struct parse_case {
        const char *text;
        parse_status status;
        std::int32_t value;
    };
    const parse_case cases[] = {
        {"640", parse_status::ok, 640},
        {"640x", parse_status::ok, 640},
        {"+640", parse_status::ok, 640},
        {"640.5", parse_status::ok, 640},
        {" \t\n\v\f\r12px", parse_status::ok, 12},
        {"0x10", parse_status::ok, 0},
        {"abc", parse_status::ok, 0},
        {"", parse_status::ok, 0},
        {"-", parse_status::ok, 0},
        {"-0", parse_status::ok, 0},
        {"+-5", parse_status::ok, 0},
        {"0000000000000000000042", parse_status::ok, 42},
        {"2147483647", parse_status::ok, 2147483647},
        {"-1", parse_status::negative, -1},
        {" -640x", parse_status::negative, -640},
        {"-2147483648", parse_status::negative, INT32_MIN},
        {"2147483648", parse_status::out_of_range, 0},
        {"-2147483649", parse_status::out_of_range, 0},
        {"99999999999999999999999999", parse_status::out_of_range, 0},
    };
    for (const auto &c : cases) {
        // The starting value appears in no case, so a parser that leaves it untouched is noticed.
        // After out_of_range the value is left unchecked.
        std::int32_t value = 12345;
        EXPECT_EQ(parse_dimension(c.text, value), c.status) << '"' << c.text << '"';
        if (c.status != parse_status::out_of_range) {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        }
    }
}

// The last three bytes go whatever they are, with no search for a dot or slash: "frame.rgba" loses
// "gba" and becomes "frame.rbmp", and "d/ab" loses "/ab" and becomes "dbmp".
TEST(MakeOutputName, ReplacesTheLastThreeBytes)
{
    const std::pair<const char *, const char *> cases[] = {
        {"frame.raw", "frame.bmp"}, {"frame.rgba", "frame.rbmp"},
        {"a.b.c.raw", "a.b.c.bmp"}, {"dump", "dbmp"},
        {"abc", "bmp"},             {"dir/x.raw", "dir/x.bmp"},
        {"d/ab", "dbmp"},           {"sp ace.raw", "sp ace.bmp"},
    };
    for (const auto &[input, output] : cases) {
        EXPECT_EQ(make_output_name(input), output) << input;
    }
    // Byte strings: an embedded zero byte and high bytes are kept.
    EXPECT_EQ(make_output_name(std::string_view("a\0\xffraw", 6)),
              std::string("a\0\xff" "bmp", 6));
}

TEST(SizeLimits, AreCheckedInSixtyFourBits)
{
    // The limit is INT32_MAX, 2147483647. 23170 x 23170 x 4 is 2147395600 and fits; one more
    // column makes 2147488280, which does not.
    EXPECT_EQ(pixel_bytes_needed({23170, 23170}, 4), 2147395600);
    EXPECT_EQ(pixel_bytes_needed({23171, 23170}, 4), -1);
    EXPECT_EQ(pixel_bytes_needed({536870911, 1}, 4), 2147483644);
    EXPECT_EQ(pixel_bytes_needed({536870912, 1}, 4), -1);
    // In 32 bits the pixel count would wrap to 0 and the image would look acceptable.
    EXPECT_EQ(pixel_bytes_needed({65536, 65536}, 3), -1);  // 2^32 pixels
    EXPECT_EQ(pixel_bytes_needed({0, 2147483647}, 4), 0);
    EXPECT_EQ(pixel_bytes_needed({2147483647, 0}, 3), 0);
    // A negative side is refused even where the product is 0, so testing the product alone would
    // not be enough.
    EXPECT_EQ(pixel_bytes_needed({-1, 0}, 4), -1);
    EXPECT_EQ(pixel_bytes_needed({3, -2}, 4), -1);

    // Three bytes per pixel make 6442450941, rounded up to a multiple of four.
    EXPECT_EQ(bmp_row_stride(2147483647), 6442450944);
    // With either side zero there is no pixel data, and only the 54 header bytes count.
    EXPECT_EQ(bmp_file_size({2147483647, 0}), 54);
    EXPECT_EQ(bmp_file_size({0, 2147483647}), 54);
    // The largest accepted image's file size passes INT32_MAX and still
    // fits the unsigned field.
    EXPECT_EQ(bmp_file_size({536870911, 1}), 54 + 1610612736);
    // A row of 23170 pixels takes 69510 bytes plus 2 of padding, hence 69512.
    EXPECT_EQ(bmp_file_size({23170, 23170}), 54 + std::int64_t{23170} * 69512);
}

// A row holds 3w bytes, and adding w more would give 4w, so w mod 4 bytes are enough to reach a
// multiple of four. Width 3 has 9 + 3 = 12, width 4 has 12 + 0, width 5 has 15 + 1 = 16.
TEST(RowStride, PaddingIsWidthModFour)
{
    const std::int64_t expected[] = {0, 4, 8, 12, 12, 16, 20, 24, 24};
    for (std::int32_t width = 0; width <= 8; ++width) {
        EXPECT_EQ(bmp_row_stride(width), expected[width]) << width;
    }
}

TEST(BmpHeader, FieldsOfTheTwoByTwoExample)
{
    // The size 0x46 is 70: 54 header bytes and two rows of 6 + 2 bytes. 0x36 is the offset of the
    // pixels, 54, and 0x18 the 24 bits per pixel. Bytes not listed are zero.
    const unsigned char expected[54] = {
        0x42, 0x4D, 0x46, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0,
        0x28, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0x18, 0};
    unsigned char header[54];
    // Filled with a nonzero pattern, so that a field the function leaves unwritten fails the
    // comparison.
    std::memset(header, 0xEE, sizeof header);
    make_bmp_header({2, 2}, header);
    EXPECT_EQ(0, std::memcmp(header, expected, sizeof expected));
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

    // The buffer still holds the previous header, so its old size bytes must be overwritten with
    // zeros. With width 0 the file size is 54 however large the height at offset 22 is.
    make_bmp_header({0, 2147483647}, header);
    EXPECT_EQ(header[2], 54);
    EXPECT_EQ(header[3] | header[4] | header[5], 0);
    const unsigned char height[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    EXPECT_EQ(0, std::memcmp(header + 22, height, 4));
}

TEST(RgbxToBgr, ReordersChannelsAndDropsTheFourthByte)
{
    rgbx_buffer in = make_rgbx({0x11, 0x22, 0x33, 0x44});
    bgr_buffer out{};
    failure error;
    ASSERT_TRUE(rgbx_to_bgr(in, {1, 1}, out, error));
    EXPECT_EQ(contents(out), (bytes{0x33, 0x22, 0x11}));
}

// Compares each output pixel with the input directly: output bytes 0, 1 and 2 must be input bytes
// 2, 1 and 0 of the same pixel.
TEST(RgbxToBgr, EveryByteValueAtEveryPositionPassesThrough)
{
    // Pixel counts around the four- and sixteen-pixel steps of the pass, so
    // every path and every tail length is covered.
    for (const int pixels : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 19, 20, 31, 32, 33, 35, 47, 51}) {
        for (int offset = 0; offset < 256; offset += 51) {
            bytes raw;
            for (int i = 0; i < pixels * 4; ++i) {
                // 67 is odd, so the values repeat only after 256 bytes. The longest input here has
                // 51 x 4 = 204, so its bytes all differ and a swapped or shifted one cannot go
                // unnoticed.
                raw.push_back(static_cast<unsigned char>(offset + i * 67));
            }
            rgbx_buffer in = make_rgbx(raw);
            bgr_buffer out{};
            failure error;
            ASSERT_TRUE(rgbx_to_bgr(in, {pixels, 1}, out, error));
            // An ASSERT, because the loop below indexes the output by this size.
            ASSERT_EQ(out.size, static_cast<std::size_t>(pixels) * 3);
            for (int i = 0; i < pixels; ++i) {
                const auto at = static_cast<std::size_t>(i);
                EXPECT_EQ(out.bytes[at * 3], raw[at * 4 + 2]);
                EXPECT_EQ(out.bytes[at * 3 + 1], raw[at * 4 + 1]);
                EXPECT_EQ(out.bytes[at * 3 + 2], raw[at * 4]);
            }
        }
    }
    // All 256 values in each channel, 256 pixels at once.
    bytes raw;
    // Each colour channel runs through all 256 values in its own order, so channels mixed up would
    // show. Pixel 0 is 00 FF 5A and must come out as 5A FF 00.
    for (int v = 0; v < 256; ++v) {
        raw.insert(raw.end(), {static_cast<unsigned char>(v), static_cast<unsigned char>(255 - v),
                               static_cast<unsigned char>(v ^ 0x5A), 0xFF});
    }
    rgbx_buffer in = make_rgbx(raw);
    bgr_buffer out{};
    failure error;
    // Sixteen rows of sixteen: the output is indexed as one run of 256 pixels, so this also checks
    // that the rows follow each other without padding.
    ASSERT_TRUE(rgbx_to_bgr(in, {16, 16}, out, error));
    for (std::size_t v = 0; v < 256; ++v) {
        EXPECT_EQ(out.bytes[v * 3], raw[v * 4 + 2]);
        EXPECT_EQ(out.bytes[v * 3 + 1], raw[v * 4 + 1]);
        EXPECT_EQ(out.bytes[v * 3 + 2], raw[v * 4]);
    }
}

TEST(RgbxToBgr, AFrameLargerThanTheCachesMatchesTheSimpleLoop)
{
    // Big frames take a different store path; an odd pixel count leaves a tail.
    const image_size size{1449, 2048};
    const std::size_t pixels = 1449u * 2048u;
    bytes raw(pixels * 4);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // i * 7 alone repeats every 256 bytes. The shifted term changes the pattern every 2048
        // bytes, so a block stored in its neighbour's place is noticed.
        raw[i] = static_cast<unsigned char>(i * 7 + (i >> 11));
    }
    rgbx_buffer in = make_rgbx(raw);
    bgr_buffer out{};
    failure error;
    ASSERT_TRUE(rgbx_to_bgr(in, size, out, error));
    // Mismatches are counted and checked once; an EXPECT per pixel could print millions of
    // failures.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        wrong += out.bytes[i * 3] != raw[i * 4 + 2] || out.bytes[i * 3 + 1] != raw[i * 4 + 1] ||
                 out.bytes[i * 3 + 2] != raw[i * 4];
    }
    EXPECT_EQ(wrong, 0u);
}

// A 3x2 image takes 24 bytes. The 1000 extra bytes must neither cause an error nor end up in the
// buffer.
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
    // The missing file is also tried as 0x0, which shows that the name is checked even when no
    // bytes are needed. The last case is both too large and too short, and the size limit has to
    // be the one reported.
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
        // After a failure the caller must not be left with a buffer.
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
    // Opening a FIFO waits for the other end, so the writer has to be a separate process. Its exit
    // closes the FIFO and ends the data after 10 of the 16 bytes.
    const pid_t writer = fork();
    if (writer == 0) {
        const int fd = open(fifo.c_str(), O_WRONLY);
        const unsigned char data[10] = {};
        // _exit ends the child without running the destructors and exit handlers it copied from
        // the test process.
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

TEST(WriteBmp24, ReplacesAnEarlierFileAndKeepsItsMode)
{
#ifdef _WIN32
    GTEST_SKIP() << "POSIX permission bits";
#else
    scratch_dir dir;
    const std::string name = dir / "out.bmp";
    // The old file is longer than the new one, which has 54 + 3 x 16 = 102 bytes, so leftover
    // content would break the comparison below.
    write_file(name, bytes(500, 0xAB));
    ASSERT_EQ(chmod(name.c_str(), 0640), 0);
    const bytes raw = test_picture(5, 3);
    rgbx_buffer in = make_rgbx(raw);
    bgr_buffer bgr{};
    failure error;
    ASSERT_TRUE(rgbx_to_bgr(in, {5, 3}, bgr, error));
    ASSERT_TRUE(write_bmp24(name.c_str(), {5, 3}, bgr, error)) << error.why;
    EXPECT_EQ(read_file(name), reference_bmp(5, 3, raw));
    struct stat info {};
    ASSERT_EQ(stat(name.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(snapshot(dir.path).size(), 1u);  // no temporary file left
#endif
}

TEST(WriteBmp24, AMissingDirectoryIsReported)
{
    scratch_dir dir;
    const std::string name = dir / "no/such/out.bmp";
    // An empty image is enough here, since the failure has to come from the path and not from the
    // pixels.
    bgr_buffer bgr{allocate_pixels(0), 0};
    failure error;
    EXPECT_FALSE(write_bmp24(name.c_str(), {0, 0}, bgr, error));
    EXPECT_EQ(error.what, name);
    EXPECT_EQ(error.why, missing_directory_reason());
}

// The command line: the usage line, the width and height text, the size
// limit, and the form of the error line. Direct calls and the real binary.
#include "rgbx2bmp.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

// Each text goes through parse_dimension and must give the row's status. Text without leading
// digits is ok with the value 0, as atoi has it, so "abc" and "" are not errors at this level.
TEST(ParseDimension, FollowsAtoiAndRejectsWhatAtoiCannotHold)
{
    struct parse_case {
        const char *text;
        parse_status status;
        // Compared for ok and negative rows; the 0 beside out_of_range is a filler that no check
        // reads.
        std::int32_t value;
    };
    // Parsing stops at the first character that does not fit: "0x10" gives the 0 before the x, and
    // "+-5" takes one sign, finds no digit and gives 0. At the low end -2147483648 is still
    // negative, while -2147483649 is out_of_range.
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
        // No row expects 12345, so a call that returns ok or negative without storing a value
        // fails below.
        std::int32_t value = 12345;
        EXPECT_EQ(parse_dimension(c.text, value), c.status) << '"' << c.text << '"';
        if (c.status != parse_status::out_of_range) {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        }
    }
}

// pixel_bytes_needed must give width x height x bytes per pixel, or -1 for a negative dimension or
// a product above 2147483647. 23170 x 23170 x 4 is 2147395600 and passes; one more column makes
// 2147488280 and is refused.
TEST(SizeLimits, AreCheckedInSixtyFourBits)
{
    EXPECT_EQ(pixel_bytes_needed({23170, 23170}, 4), 2147395600);
    EXPECT_EQ(pixel_bytes_needed({23171, 23170}, 4), -1);
    EXPECT_EQ(pixel_bytes_needed({536870911, 1}, 4), 2147483644);
    EXPECT_EQ(pixel_bytes_needed({536870912, 1}, 4), -1);
    // Cut to 32 bits, this pixel count would be 0 and pass for an empty image.
    EXPECT_EQ(pixel_bytes_needed({65536, 65536}, 3), -1);  // 2^32 pixels
    EXPECT_EQ(pixel_bytes_needed({0, 2147483647}, 4), 0);
    EXPECT_EQ(pixel_bytes_needed({2147483647, 0}, 3), 0);
    // The product is 0 here, so looking at the product's sign alone would let the negative width
    // through.
    EXPECT_EQ(pixel_bytes_needed({-1, 0}, 4), -1);
    EXPECT_EQ(pixel_bytes_needed({3, -2}, 4), -1);

    // 2147483647 pixels of 3 bytes make 6442450941 bytes, rounded up to the next multiple of 4.
    EXPECT_EQ(bmp_row_stride(2147483647), 6442450944);
    EXPECT_EQ(bmp_file_size({2147483647, 0}), 54);
    EXPECT_EQ(bmp_file_size({0, 2147483647}), 54);
    // The largest accepted image's file size passes INT32_MAX and still
    // fits the unsigned field.
    EXPECT_EQ(bmp_file_size({536870911, 1}), 54 + 1610612736);
    // A row holds 69510 bytes of pixels and 2 of padding, hence 69512.
    EXPECT_EQ(bmp_file_size({23170, 23170}), 54 + std::int64_t{23170} * 69512);
}

TEST(Usage, WrongArgumentCountPrintsTheUsageLineAndTouchesNothing)
{
    const std::vector<std::vector<std::string>> counts = {
        {}, {"3"}, {"3", "2"}, {"3", "2", "in.raw", "extra"}, {"3", "2", "in.raw", "a", "b"}};
    for (const auto &args : counts) {
        scratch_dir dir;
        // The input exists and fits 3x2, so a tool that ignored the surplus arguments would write
        // an output and change the snapshot.
        write_file(dir / "in.raw", test_picture(3, 2));
        const auto before = snapshot(dir.path);
        run_options options;
        options.argv0 = "conv";
        options.cwd = dir.path;
        const run_result r = run_tool(args, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Usage:conv W H <filename>\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(snapshot(dir.path), before) << args.size() << " arguments";
    }
}

TEST(Usage, TheProgramNameIsShownAsInvoked)
{
    run_options options;
    options.argv0 = "./bin/rgbx2bmp";
    EXPECT_EQ(run_tool({}, options).out, "Usage:./bin/rgbx2bmp W H <filename>\n");
}

TEST(Usage, AFailedWriteOfTheUsageLineIsReported)
{
    POSIX_ONLY("/dev/full");
    run_options options;
    options.stdout_path = "/dev/full";
    const run_result r = run_tool({}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "rgbx2bmp: standard output: No space left on device\n");
}

TEST(Convert, ArgumentsAreParsedLikeAtoi)
{
    const std::pair<std::string, std::string> args[] = {
        {"3x", "2"}, {"+3", "2"}, {"3.5", "2.9"}, {" 3", "\t2rows"}, {"003", "02"}};
    scratch_dir dir;
    const bytes raw = test_picture(3, 2);
    write_file(dir / "pic.raw", raw);
    for (const auto &[w, h] : args) {
        // The directory is shared by all pairs; without the removal a run that wrote nothing could
        // pass on the previous pair's output.
        std::filesystem::remove(dir / "pic.bmp");
        convert_ok(dir, {w, h, "pic.raw"});
        EXPECT_EQ(read_file(dir / "pic.bmp"), reference_bmp(3, 2, raw)) << w << " " << h;
    }
}

TEST(Convert, ZeroDimensionsGiveTheHeadersOnly)
{
    const std::pair<std::string, std::string> args[] = {
        {"0", "2"}, {"3", "0"}, {"abc", "2"}, {"0x10", "5"}, {"0", "2147483647"},
        {"2147483647", "0"}};
    for (const auto &[w, h] : args) {
        scratch_dir dir;
        write_file(dir / "pic.raw", bytes{1, 2});  // shorter than any pixel
        convert_ok(dir, {w, h, "pic.raw"});
        const auto out = read_file(dir / "pic.bmp");
        ASSERT_TRUE(out) << w << " " << h;
        ASSERT_EQ(out->size(), 54u);
        EXPECT_EQ((*out)[2], 54);
        std::int32_t width = 0;
        std::int32_t height = 0;
        // The fields are little-endian, so the loop folds them from the highest byte down: FF FF
        // FF 7F gives 127, 32767, 8388607, then 2147483647, without leaving 32 bits.
        for (int i = 3; i >= 0; --i) {
            width = width * 256 + (*out)[static_cast<std::size_t>(18 + i)];
            height = height * 256 + (*out)[static_cast<std::size_t>(22 + i)];
        }
        EXPECT_EQ(width, std::atoi(w.c_str()));
        EXPECT_EQ(height, std::atoi(h.c_str()));
    }
}

TEST(Failure, BadDimensionsAreRefusedBeforeAnythingIsOpened)
{
    // missing.raw does not exist, yet the size is what gets reported, which shows that the check
    // comes before the open. Messages quote the argument as typed, so " -1" leaves two spaces
    // after "height".
    expect_failures({
        {"negative width", {"-3", "2", "pic.raw"}, "width -3: must not be negative"},
        {"negative height", {"3", " -1", "pic.raw"}, "height  -1: must not be negative"},
        {"width beyond 32 bits", {"2147483648", "1", "pic.raw"},
         "width 2147483648: out of range (at most 2147483647)"},
        {"height beyond 32 bits", {"1", "-99999999999", "pic.raw"},
         "height -99999999999: out of range (at most 2147483647)"},
        {"too many bytes", {"23171", "23170", "missing.raw"},
         "23171x23170: image too large: width x height x 4 is 2147488280 bytes, at most 2147483647"},
        {"too many bytes, one row", {"536870912", "1", "pic.raw"},
         "536870912x1: image too large: width x height x 4 is 2147483648 bytes, at most 2147483647"},
        {"product beyond 32 bits", {"65536", "65536", "pic.raw"},
         "65536x65536: image too large: width x height x 4 is 17179869184 bytes, at most 2147483647"},
    });
}

TEST(Failure, ControlBytesInANameCannotBreakTheLine)
{
    scratch_dir dir;
    run_options options;
    options.cwd = dir.path;
#ifndef _WIN32  // Windows refuses such a name before looking for it
    const run_result r = run_tool({"1", "1", "a\nb.raw"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, said("rgbx2bmp: a?b.raw", ENOENT) + "\n");
#endif
    // The reason can hold a name too.
    const run_result same = run_tool({"1", "1", "a\rbmp"}, options);
    // No such file exists, so this answer also shows that the output name is checked before the
    // input is opened.
    EXPECT_EQ(same.status, 1);
    EXPECT_EQ(same.err, "rgbx2bmp: a?bmp: the output name a?bmp would replace the input\n");
}

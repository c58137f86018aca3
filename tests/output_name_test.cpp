// The output's name: the input's name with its last three bytes replaced
// by "bmp", and the names refused because they cannot give a separate
// output. Direct calls and the real binary.
#include "rgbx2bmp.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>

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

TEST(Convert, OutputNameIsFormedFromTheLastThreeBytes)
{
    const std::pair<const char *, const char *> names[] = {
        {"frame.rgba", "frame.rbmp"}, {"a.b.c.raw", "a.b.c.bmp"}, {"dump", "dbmp"},
        {"abc", "bmp"}, {"sub/x.raw", "sub/x.bmp"}, {"sub/ab", "subbmp"}};
    for (const auto &[input, output] : names) {
        scratch_dir dir;
        std::filesystem::create_directory(dir / "sub");
        const bytes raw = test_picture(2, 1);
        write_file(dir / input, raw);
        convert_ok(dir, {"2", "1", input});
        EXPECT_EQ(read_file(dir / output), reference_bmp(2, 1, raw)) << input;
    }
}

TEST(Failure, NamesThatCannotGiveASeparateOutputAreRefused)
{
    expect_failures({
        {"two bytes", {"1", "1", "ab"}, "ab: file name too short to form the output name (at least 3 bytes)"},
        {"empty", {"1", "1", ""}, ": file name too short to form the output name (at least 3 bytes)"},
        {"ends in bmp", {"1", "1", "old.bmp"}, "old.bmp: the output name old.bmp would replace the input"},
        {"just bmp", {"1", "1", "bmp"}, "bmp: the output name bmp would replace the input"},
    });
}

TEST(Failure, AnOutputThatIsTheInputUnderAnotherNameIsRefused)
{
    // pic.bmp is a hard link to pic.raw: replacing it would not destroy the
    // input, but a case-insensitive file system or a link means the user
    // pointed the output at the input; refuse rather than guess.
    expect_failures({{"hard link", {"3", "2", "pic.raw"},
                      "pic.raw: the output name pic.bmp would replace the input"}},
                    [](const scratch_dir &dir) {
                        std::filesystem::create_hard_link(dir / "pic.raw", dir / "pic.bmp");
                    });
}

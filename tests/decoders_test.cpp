// The tool's BMP files read back by independent decoders: ImageMagick,
// netpbm and Pillow. Each test decodes every case to 8-bit RGB and compares
// it with the raw input's first three bytes of each pixel.
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

struct picture_case {
    int width;
    int height;
};

// Widths 1 to 8 (every padding twice), a few odd shapes, one photo-sized frame.
const picture_case cases[] = {{1, 3}, {2, 3}, {3, 3}, {4, 3}, {5, 3}, {6, 3}, {7, 3},
                              {8, 3}, {1, 1}, {13, 7}, {31, 17}, {127, 2}, {3000, 2000}};

bytes rgb_of(const bytes &rgbx)
{
    bytes rgb;
    rgb.reserve(rgbx.size() / 4 * 3);
    for (std::size_t i = 0; i < rgbx.size(); i += 4) {
        rgb.insert(rgb.end(), rgbx.begin() + static_cast<long>(i), rgbx.begin() + static_cast<long>(i) + 3);
    }
    return rgb;
}

// Decodes every case with `decode` (a shell command run in the directory,
// with BMP in place of the file name) and expects the input's pixels.
void expect_read_back(const std::string &decode, bytes (*to_rgb)(const bytes &) = nullptr)
{
    for (const auto &c : cases) {
        scratch_dir dir;
        const bytes raw = test_picture(c.width, c.height);
        write_file(dir / "pic.raw", raw);
        run_options options;
        options.cwd = dir.path;
        const run_result r = run_tool({std::to_string(c.width), std::to_string(c.height), "pic.raw"}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string command = decode;
        std::string quoted = "'";
        quoted += dir / "pic.bmp";
        quoted += '\'';
        command.replace(command.find("BMP"), 3, quoted);
        const command_output decoded = run_command(command);
        ASSERT_EQ(decoded.status, 0) << command;
        const bytes pixels = to_rgb != nullptr ? to_rgb(decoded.out) : decoded.out;
        EXPECT_TRUE(pixels == rgb_of(raw)) << c.width << "x" << c.height << ": " << command;
    }
}

// The pixel bytes of a binary PPM (P6, maxval 255).
bytes ppm_pixels(const bytes &ppm)
{
    // Header: "P6", width, height, maxval, separated by white space, then
    // one white-space byte before the pixels.
    std::size_t at = 0;
    int fields = 0;
    while (fields < 4 && at < ppm.size()) {
        while (at < ppm.size() && std::strchr(" \t\r\n", ppm[at]) != nullptr) {
            ++at;
        }
        while (at < ppm.size() && std::strchr(" \t\r\n", ppm[at]) == nullptr) {
            ++at;
        }
        ++fields;
    }
    return at + 1 <= ppm.size() ? bytes(ppm.begin() + static_cast<long>(at) + 1, ppm.end()) : bytes{};
}

const char *python()
{
    return "/usr/bin/python3";
}

// CI sets RGBX2BMP_REQUIRE_READERS so that a missing reader fails the run
// instead of being skipped.
bool readers_required()
{
    return std::getenv("RGBX2BMP_REQUIRE_READERS") != nullptr;
}

} // namespace

TEST(Readers, ImageMagick)
{
    if (!have_program("convert") || run_command("convert -version | grep -q ImageMagick").status != 0) {
        if (readers_required()) {
            FAIL() << "required reader missing";
        }
        GTEST_SKIP() << "ImageMagick's convert is not installed (apt-get install imagemagick)";
    }
    expect_read_back("convert BMP -depth 8 rgb:-");
}

TEST(Readers, Netpbm)
{
    if (!have_program("bmptopnm")) {
        if (readers_required()) {
            FAIL() << "required reader missing";
        }
        GTEST_SKIP() << "netpbm's bmptopnm is not installed (apt-get install netpbm)";
    }
    expect_read_back("bmptopnm BMP 2>/dev/null", ppm_pixels);
}

TEST(Readers, Pillow)
{
    if (run_command(std::string(python()) + " -c 'import PIL' 2>/dev/null").status != 0) {
        if (readers_required()) {
            FAIL() << "required reader missing";
        }
        GTEST_SKIP() << "Pillow is not installed for " << python() << " (apt-get install python3-pil)";
    }
    expect_read_back(std::string(python()) +
                     " -c 'import sys; from PIL import Image; "
                     "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert(\"RGB\").tobytes())' BMP");
}

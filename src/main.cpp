// rgbx2bmp W H FILE: converts the raw 32-bit image FILE into a 24-bit BMP
// named like FILE with its last three bytes replaced by "bmp".
#include "rgbx2bmp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Prints "PROGRAM: what: why" as one line on standard error, with control
// bytes replaced so that a strange file name cannot break the line.
int fail(const char *program, std::string_view what, std::string_view why)
{
    std::string line = program;
    line += ": ";
    for (const char c : what) {
        const auto byte = static_cast<unsigned char>(c);
        line += byte < 0x20 || byte == 0x7F ? '?' : c;
    }
    line += ": ";
    line += why;
    line += '\n';
    // Nothing is left to report to if standard error itself fails.
    (void)write(STDERR_FILENO, line.data(), line.size());
    return 1;
}

int fail(const char *program, const failure &error)
{
    return fail(program, error.what, error.why);
}

bool parse_argument(const char *program, const char *label, const char *text,
                    std::int32_t &value, int &status)
{
    switch (parse_dimension(text, value)) {
    case parse_status::ok:
        return true;
    case parse_status::negative:
        status = fail(program, std::string(label) + " " + text, "must not be negative");
        return false;
    case parse_status::out_of_range:
        status = fail(program, std::string(label) + " " + text,
                      "out of range (at most 2147483647)");
        return false;
    }
    return false;
}

// True when both names exist and are the same file (a hard link, a
// symbolic link, or a case-insensitive file system).
bool same_file(const char *a, const char *b)
{
    struct stat sa {};
    struct stat sb {};
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

} // namespace

int main(int argc, char **argv)
{
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "rgbx2bmp";
    if (argc != 4) {
        if (std::printf("Usage:%s W H <filename>\n", program) < 0 ||
            std::fflush(stdout) != 0) {
            return fail(program, "standard output", std::strerror(errno));
        }
        return 0;
    }
    int status = 1;
    image_size size {};
    if (!parse_argument(program, "width", argv[1], size.width, status) ||
        !parse_argument(program, "height", argv[2], size.height, status)) {
        return status;
    }
    if (pixel_bytes_needed(size, 4) < 0) {
        const std::int64_t bytes = std::int64_t{size.width} * size.height * 4;
        return fail(program, std::to_string(size.width) + "x" + std::to_string(size.height),
                    "image too large: width x height x 4 is " + std::to_string(bytes) +
                        " bytes, at most 2147483647");
    }
    const char *input = argv[3];
    const std::string_view input_name = input;
    if (input_name.size() < 3) {
        return fail(program, input_name,
                    "file name too short to form the output name (at least 3 bytes)");
    }
    const std::string output = make_output_name(input_name);
    if (output == input_name || same_file(input, output.c_str())) {
        return fail(program, input_name,
                    "the output name " + output + " would replace the input");
    }

    failure error;
    rgbx_buffer rgbx {};
    bgr_buffer bgr {};
    if (!read_rgbx_file(input, size, rgbx, error) ||
        !rgbx_to_bgr(rgbx, size, bgr, error) ||
        !write_bmp24(output.c_str(), size, bgr, error)) {
        return fail(program, error);
    }
    return 0;
}

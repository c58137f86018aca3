// rgbx2bmp W H FILE: converts the raw 32-bit image FILE into a 24-bit BMP
// named like FILE with its last three bytes replaced by "bmp".
#include "platform.h"
#include "rgbx2bmp.h"

#include <string>
#include <vector>

namespace {

// Appends `text` with its control bytes replaced, so that a strange file
// name cannot break the one-line message.
void append_clean(std::string &line, std::string_view text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
        // control bytes. As it is they pass unchanged, which keeps UTF-8 names readable.
        line += byte < 0x20 || byte == 0x7F ? '?' : c;
    }
}

// Prints "PROGRAM: what: why" as one line on standard error.
int fail(const std::string &program, std::string_view what, std::string_view why)
{
    // The message is built whole and handed over in one call. The result is always 1, so callers
    // can return it directly as the exit status.
    std::string line;
    append_clean(line, program);
    line += ": ";
    append_clean(line, what);
    line += ": ";
    append_clean(line, why);
    line += '\n';
    write_stderr(line);
    return 1;
}

int fail(const std::string &program, const failure &error)
{
    return fail(program, error.what, error.why);
}

// On failure the message is already printed and `status` holds the exit code; on success `status`
// is left alone. Text without leading digits, such as "abc", parses as 0 and is accepted.
bool parse_argument(const std::string &program, const char *label, const std::string &text,
                    std::int32_t &value, int &status)
{
    switch (parse_dimension(text.c_str(), value)) {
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

} // namespace

int main(int argc, char **argv)
{
    prepare_process();
    const std::vector<std::string> args = command_line(argc, argv);
    const std::string program = args.empty() ? "rgbx2bmp" : args[0];
    if (args.size() != 4) {
        int code = 0;
        if (!write_stdout("Usage:" + program + " W H <filename>\n", code)) {
            return fail(program, "standard output", system_reason(code));
        }
        return 0;
    }
    int status = 1;
    image_size size {};
    if (!parse_argument(program, "width", args[1], size.width, status) ||
        !parse_argument(program, "height", args[2], size.height, status)) {
        return status;
    }
    if (pixel_bytes_needed(size, 4) < 0) {
        const std::int64_t bytes = std::int64_t{size.width} * size.height * 4;
        return fail(program, std::to_string(size.width) + "x" + std::to_string(size.height),
                    "image too large: width x height x 4 is " + std::to_string(bytes) +
                        " bytes, at most 2147483647");
    }
    const std::string &input = args[3];
    const std::size_t tail = output_name_tail(input);
    if (tail == 0) {
        return fail(program, input,
                    std::string("file name too short to form the output name (at least 3 ") +
                        output_name_unit + ")");
    }
    const std::string output = make_output_name(input, tail);
    if (output == input || same_file(input.c_str(), output.c_str())) {
        return fail(program, input, "the output name " + output + " would replace the input");
    }

    failure error;
    rgbx_input rgbx {};
    if (!read_rgbx_file(input.c_str(), size, rgbx, error) ||
        !write_bmp24(output.c_str(), size, rgbx, error)) {
        return fail(program, error);
    }
    return 0;
}

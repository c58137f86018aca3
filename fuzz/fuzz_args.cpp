// Fuzzes the parsing of width and height text and the output name.
// Input: any bytes, taken as one argument (up to the first zero byte).
#include "rgbx2bmp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *argument = text.c_str();

    // Parsing must agree with strtoll, which reads the same syntax as atoi
    // and, unlike atoi, is defined on every input.
    std::int32_t value = 0;
    const parse_status status = parse_dimension(argument, value);
    errno = 0;
    const long long reference = std::strtoll(argument, nullptr, 10);
    const bool fits = errno != ERANGE && reference >= INT32_MIN && reference <= INT32_MAX;
    if (!fits) {
        check(status == parse_status::out_of_range);
    } else {
        check(value == reference);
        check(status == (reference < 0 ? parse_status::negative : parse_status::ok));
    }

    // The output name: same length, same bytes but the last three.
    if (size >= 3) {
        const std::string name = make_output_name(text);
        check(name.size() == size);
        check(name.compare(0, size - 3, text, 0, size - 3) == 0);
        check(name.compare(size - 3, 3, "bmp") == 0);
    }
    return 0;
}

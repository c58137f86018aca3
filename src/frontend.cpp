// Command-line helpers: the width and height text, and the output name.
#include "rgbx2bmp.h"

parse_status parse_dimension(const char *text, std::int32_t &value)
{
    value = 0;
    const char *p = text;
    // White space as isspace() has it in the C locale.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') {
        ++p;
    }
    // One past the largest magnitude that fits: INT32_MIN's.
    constexpr std::int64_t limit = std::int64_t{INT32_MAX} + 1;
    std::int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit) {
            return parse_status::out_of_range;
        }
    }
    if (!negative && magnitude == limit) {
        return parse_status::out_of_range;
    }
    value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return value < 0 ? parse_status::negative : parse_status::ok;
}

std::string make_output_name(std::string_view input, std::size_t tail)
{
    std::string name(input.substr(0, input.size() - tail));
    name += "bmp";
    return name;
}

// What the arguments mean: the width and height text, the size rule that
// every later step asks (pixel_bytes_needed), and the output name.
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

std::int64_t pixel_bytes_needed(image_size size, int bytes_per_pixel)
{
    if (size.width < 0 || size.height < 0) {
        return -1;
    }
    const std::int64_t pixels = std::int64_t{size.width} * size.height;
    // width and height are below 2^31, so pixels x 4 fits 64 bits.
    if (pixels * 4 > max_rgbx_bytes) {
        return -1;
    }
    return pixels * bytes_per_pixel;
}

std::string make_output_name(std::string_view input, std::size_t tail)
{
    std::string name(input.substr(0, input.size() - tail));
    name += "bmp";
    return name;
}

// The BMP side: the 54 header bytes, and the rows bottom-up, saved through
// the platform layer so that a failure never leaves a partial file.
#include "platform.h"
#include "rgbx2bmp.h"

#include <cstring>

namespace {

// File header (BITMAPFILEHEADER), 14 bytes at offset 0.
constexpr int bf_type = 0;       // 2  "BM"
constexpr int bf_size = 2;       // 4  size of the whole file
constexpr int bf_reserved1 = 6;  // 2  0
constexpr int bf_reserved2 = 8;  // 2  0
constexpr int bf_off_bits = 10;  // 4  54, where the pixel rows start
// Info header (BITMAPINFOHEADER), 40 bytes at offset 14.
constexpr int bi_size = 14;            // 4  40
constexpr int bi_width = 18;           // 4  width
constexpr int bi_height = 22;          // 4  height, positive: bottom-up rows
constexpr int bi_planes = 26;          // 2  1
constexpr int bi_bit_count = 28;       // 2  24
constexpr int bi_compression = 30;     // 4  0, BI_RGB
constexpr int bi_size_image = 34;      // 4  0
constexpr int bi_x_pels_per_meter = 38; // 4  0
constexpr int bi_y_pels_per_meter = 42; // 4  0
constexpr int bi_clr_used = 46;        // 4  0
constexpr int bi_clr_important = 50;   // 4  0
constexpr int header_bytes = 54;

void put16(unsigned char *at, std::uint32_t value)
{
    at[0] = static_cast<unsigned char>(value & 0xFF);
    at[1] = static_cast<unsigned char>((value >> 8) & 0xFF);
}

void put32(unsigned char *at, std::uint32_t value)
{
    put16(at, value & 0xFFFF);
    put16(at + 2, value >> 16);
}

// What the producer below writes: the header, then the rows bottom-up.
struct bmp_content {
    image_size size;
    const bgr_buffer *pixels;
};

// Writes the header and the rows, bottom row first, in batches of rows.
bool write_rows(output_sink &sink, const void *context)
{
    const auto &content = *static_cast<const bmp_content *>(context);
    const image_size size = content.size;
    unsigned char header[header_bytes];
    make_bmp_header(size, header);
    static constexpr unsigned char zeros[3] = {0, 0, 0};
    const auto row_bytes = static_cast<std::size_t>(size.width) * 3;
    const auto padding = static_cast<std::size_t>(size.width % 4);

    byte_span spans[max_spans];
    int count = 0;
    spans[count++] = {header, sizeof header};
    // With no pixel bytes there are no rows to write, whatever the height.
    const std::int32_t rows = row_bytes == 0 ? 0 : size.height;
    for (std::int32_t k = 0; k < rows; ++k) {
        if (count + 2 > max_spans) {
            if (!write_spans(sink, spans, count)) {
                return false;
            }
            count = 0;
        }
        const auto row = static_cast<std::size_t>(size.height - 1 - k);
        spans[count++] = {content.pixels->bytes.get() + row * row_bytes, row_bytes};
        if (padding != 0) {
            spans[count++] = {zeros, padding};
        }
    }
    return write_spans(sink, spans, count);
}

} // namespace

std::int64_t bmp_row_stride(std::int32_t width)
{
    const std::int64_t bytes = std::int64_t{width} * 3;
    return (bytes + 3) / 4 * 4;
}

std::int64_t bmp_file_size(image_size size)
{
    return header_bytes + std::int64_t{size.height} * bmp_row_stride(size.width);
}

void make_bmp_header(image_size size, unsigned char header[54])
{
    std::memset(header, 0, header_bytes);
    header[bf_type] = 'B';
    header[bf_type + 1] = 'M';
    // Within the size limit the file size fits an unsigned 32-bit field.
    put32(header + bf_size, static_cast<std::uint32_t>(bmp_file_size(size)));
    put16(header + bf_reserved1, 0);
    put16(header + bf_reserved2, 0);
    put32(header + bf_off_bits, header_bytes);
    put32(header + bi_size, 40);
    put32(header + bi_width, static_cast<std::uint32_t>(size.width));
    put32(header + bi_height, static_cast<std::uint32_t>(size.height));
    put16(header + bi_planes, 1);
    put16(header + bi_bit_count, 24);
    put32(header + bi_compression, 0);
    put32(header + bi_size_image, 0);
    put32(header + bi_x_pels_per_meter, 0);
    put32(header + bi_y_pels_per_meter, 0);
    put32(header + bi_clr_used, 0);
    put32(header + bi_clr_important, 0);
}

bool write_bmp24(const char *name, image_size size, const bgr_buffer &pixels,
                 failure &error)
{
    const std::int64_t needed = pixel_bytes_needed(size, 3);
    if (needed < 0 || static_cast<std::uint64_t>(needed) > pixels.size) {
        error.what = name;
        error.why = "image size does not match the pixel buffer";
        return false;
    }
    const bmp_content content{size, &pixels};
    return save_file(name, static_cast<std::uint64_t>(bmp_file_size(size)), write_rows,
                     &content, error);
}

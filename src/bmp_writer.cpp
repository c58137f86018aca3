// The BMP side: the 54 header bytes, and the rows bottom-up, saved through
// the platform layer so that a failure never leaves a partial file.
#include "platform.h"
#include "rgbx2bmp.h"

#include <algorithm>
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

// About this many output bytes make one band: a run of whole rows, or a
// piece of one row where a row is longer. Small enough to stay in the
// cache between the reorder and the write.
constexpr std::size_t band_bytes = std::size_t{1} << 20;

// What the band producer below writes: the header, then the rows of the
// input bottom-up, band by band through `buffer`. A band that cannot be
// read is told in `read_error`.
struct bmp_stream {
    image_size size;
    const rgbx_input *input;
    unsigned char *buffer;
    std::size_t piece_pixels;  // pixels of a row in one band: the width, or less
    std::size_t band_rows;     // rows in one band: 1 where a row is cut in pieces
    failure *read_error;
    bool *read_failed;
};

// One band's reorder, run on its input bytes.
struct band {
    unsigned char *out;
    std::size_t in_stride;
    std::size_t rows;
    std::size_t pixels;
    std::size_t padding;
    std::size_t out_stride;
};

void reorder_band(const unsigned char *bytes, void *context)
{
    const auto &b = *static_cast<const band *>(context);
    rgbx_rows_to_bgr(bytes, b.in_stride, b.rows, b.pixels, b.padding, b.out, b.out_stride);
}

// The input failed: the save ends as after a failed write (not for want of
// space, so no other way is tried), and the input's reason is the one told.
bool input_failed(output_sink &sink, const bmp_stream &content)
{
    *content.read_failed = true;
    sink.code = read_failure_code;
    return false;
}

// Writes the header and the rows, bottom band first, each band reordered
// from the input into the buffer just before it is written.
bool write_bands(output_sink &sink, const void *context)
{
    const auto &content = *static_cast<const bmp_stream *>(context);
    const image_size size = content.size;
    unsigned char header[header_bytes];
    make_bmp_header(size, header);
    // The header goes out with the first band, in one write as before.
    byte_span spans[2] = {{header, sizeof header}, {nullptr, 0}};
    int count = 1;
    const auto width = static_cast<std::size_t>(size.width);
    const std::size_t row_in = width * 4;
    const auto stride = static_cast<std::size_t>(bmp_row_stride(size.width));
    const auto padding = static_cast<std::size_t>(size.width % 4);
    // With no pixel bytes there are no rows to write, whatever the height.
    std::size_t bottom = width == 0 ? 0 : static_cast<std::size_t>(size.height);
    while (bottom > 0) {
        const std::size_t rows = std::min(content.band_rows, bottom);
        const std::size_t top = bottom - rows;
        for (std::size_t x = 0; x < width;) {
            const std::size_t pixels = std::min(content.piece_pixels, width - x);
            const bool row_end = x + pixels == width;
            band b{content.buffer, row_in, rows, pixels, row_end ? padding : 0, stride};
            const std::uint64_t offset = std::uint64_t{top} * row_in + x * 4;
            if (!read_rgbx_band(*content.input, offset, (rows - 1) * row_in + pixels * 4, reorder_band,
                                &b, *content.read_error) ||
                (top == 0 && row_end && !rgbx_input_still_whole(*content.input, *content.read_error))) {
                return input_failed(sink, content);
            }
            spans[count++] = {content.buffer, (rows - 1) * stride + pixels * 3 + b.padding};
            if (!write_spans(sink, spans, count)) {
                return false;
            }
            count = 0;
            x += pixels;
        }
        bottom = top;
    }
    return count == 0 || write_spans(sink, spans, count);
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

bool write_bmp24(const char *name, image_size size, rgbx_input &in, failure &error)
{
    failure read_error;
    bool read_failed = false;
    bool ok = pixel_bytes_needed(size, 3) >= 0;
    if (!ok) {
        error.what = name;
        error.why = "image size out of range";
    }
    // Whole rows in a band where one fits, else pieces of a row (a multiple
    // of 16 pixels: the vector pass's step); never more than the picture.
    const auto stride = static_cast<std::size_t>(ok ? bmp_row_stride(size.width) : 0);
    const bool pieces = stride > band_bytes;
    const std::size_t piece_pixels = pieces ? band_bytes / 3 / 16 * 16 : static_cast<std::size_t>(size.width);
    const std::size_t band_rows =
        pieces ? 1 : std::min(std::max<std::size_t>(band_bytes / std::max<std::size_t>(stride, 1), 1),
                              static_cast<std::size_t>(std::max(size.height, 1)));
    const std::size_t buffer_size = pieces ? piece_pixels * 3 + 3 : band_rows * stride;
    pixel_bytes buffer(nullptr, pixel_release{0});
    if (ok) {
        buffer = allocate_pixels(buffer_size);
        if (!buffer) {
            error.what = "out of memory";
            error.why = "cannot allocate " + std::to_string(buffer_size) + " bytes for the output pixels";
            ok = false;
        }
    }
    if (ok) {
        const bmp_stream content{size, &in, buffer.get(), piece_pixels, band_rows, &read_error, &read_failed};
        const auto file_size = static_cast<std::uint64_t>(bmp_file_size(size));
        ok = save_file(name, file_size, write_bands, &content, error);
        if (!ok && !read_failed && in.file >= 0 && save_wanted_descriptors(error)) {
            // Every descriptor was taken but the input's, as a tool that
            // reads its input whole and closes it before it writes would
            // not have found: so read, and saved again.
            ok = close_rgbx_input(in, error) && read_rgbx_file(in.name.c_str(), size, in.pixels, error) &&
                 save_file(name, file_size, write_bands, &content, error);
        }
        if (!ok && read_failed) {
            error = read_error;
        }
    }
    failure close_error;
    if (!close_rgbx_input(in, close_error) && ok) {
        error = close_error;
        ok = false;
    }
    return ok;
}

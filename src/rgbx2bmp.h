// rgbx2bmp: raw 32-bit pixels to an uncompressed 24-bit BMP.
//
// Input: a headerless raw image of width x height pixels, 4 bytes each
// (red, green, blue, one ignored byte), the top row first, rows packed with
// a stride of exactly width x 4 bytes. Only the first width x height x 4
// bytes of the file are used; anything after them is never read.
//
// Output: a BMP file made of
//   the 14-byte file header   "BM", file size, two reserved zeros, offset 54
//   the 40-byte info header   BITMAPINFOHEADER, 24 bits, BI_RGB, no palette
//   height rows, bottom row first, each width x 3 bytes (blue, green, red)
//   followed by width mod 4 zero bytes so every row is a multiple of 4 bytes.
// All header fields are little-endian and stored byte by byte.
//
// Size limit: width x height x 4 must not exceed 2,147,483,647 (the largest
// signed 32-bit integer), the largest input buffer the format's signed
// 32-bit fields and this tool's buffers are designed for. Every size is
// computed in 64 bits and compared with that limit before any allocation.
//
// Errors: no exceptions. Each operation that can fail returns false and
// fills a `failure` with what failed (usually a file name) and why (the
// system's reason or a description); the front end prints it as one line.
#ifndef RGBX2BMP_H
#define RGBX2BMP_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The picture's dimensions, as parsed from the command line.
struct image_size {
    std::int32_t width;
    std::int32_t height;
};

// Largest accepted width x height x 4.
inline constexpr std::int64_t max_rgbx_bytes = INT32_MAX;

// What went wrong, for the one-line message "PROGRAM: what: why".
struct failure {
    std::string what;
    std::string why;
};

// Releases a pixel buffer obtained by allocate_pixels.
struct pixel_release {
    std::size_t mapped;
    void operator()(unsigned char *bytes) const noexcept;
};
using pixel_bytes = std::unique_ptr<unsigned char[], pixel_release>;

// width x height x 4 bytes, exactly as read from the input file.
struct rgbx_buffer {
    pixel_bytes bytes;
    std::size_t size;
};

// width x height x 3 bytes: pixel (x, y), y counted from the top, at
// (y x width + x) x 3, in the order blue, green, red; rows are not padded.
struct bgr_buffer {
    pixel_bytes bytes;
    std::size_t size;
};

// ---- reading the input (rgbx_reader.cpp; the memory from the platform layer)

// Uninitialised memory for `size` bytes (never zero-filled on purpose; fresh
// pages are mapped lazily). Returns an empty pointer when memory cannot be
// obtained. A size of 0 gives a valid, empty buffer.
pixel_bytes allocate_pixels(std::size_t size);

// Reads the first width x height x 4 bytes of the file `name`. Fails when
// the file cannot be opened or read, when it holds fewer bytes than that,
// when the size is out of range, or when memory cannot be obtained.
bool read_rgbx_file(const char *name, image_size size, rgbx_buffer &out,
                    failure &error);

// The input as a conversion takes it, band by band: a regular file that
// holds the whole frame stays open and its bytes are taken from it where
// each band needs them (mapped windows of it); anything else (a pipe, a
// device, /proc, a file system that refuses mappings) is read whole into
// `pixels` first, as the reader above reads it.
struct rgbx_input {
    std::string name;
    image_size size {};
    std::intptr_t file = -1;  // the open file, while bands are taken from it
    rgbx_buffer pixels {nullptr, 0};  // the whole frame, when read at once
};

// Opens `name` for a conversion of `size` as above. Fails as the reader
// above does, with the same messages: a regular file shorter than the frame
// is read as it is, and so told short exactly.
bool read_rgbx_file(const char *name, image_size size, rgbx_input &in, failure &error);

// The work done on one band of input bytes.
using band_work = void (*)(const unsigned char *bytes, void *context);

// Runs `work` over the `length` input bytes from `offset` (within the
// frame). Fails, with the input's name, when they cannot be had: a mapping
// refused, or the file cut short while they were read, in which case the
// work was abandoned part-way.
bool read_rgbx_band(const rgbx_input &in, std::uint64_t offset, std::size_t length,
                    band_work work, void *context, failure &error);

// After the last band: fails when the file is now shorter than the frame
// (bytes past a new end in its last page read as zeros, not the picture).
bool rgbx_input_still_whole(const rgbx_input &in, failure &error);

// Closes the input's file, if it is open. False with the system's reason.
bool close_rgbx_input(rgbx_input &in, failure &error);

// ---- reordering the pixels (reorder.cpp) -----------------------------------

// Reorders every 4-byte red-green-blue-x pixel of `in` into a 3-byte
// blue-green-red pixel of `out`, in one pass. Fails only when memory for
// `out` cannot be obtained.
bool rgbx_to_bgr(const rgbx_buffer &in, image_size size, bgr_buffer &out,
                 failure &error);

// The pass itself: `pixels` 4-byte pixels at `in` become 3-byte pixels at
// `out` (which must not overlap `in`), by the fastest path this machine has.
void reorder_pixels(const unsigned char *in, unsigned char *out,
                    std::size_t pixels);

// The band form of the pass: `rows` rows of `pixels` pixels each at `in`,
// top row first, `in_stride` bytes apart, become 3-byte rows at `out` in
// the reverse order (bottom row first), `out_stride` bytes apart, each
// followed by `padding` zero bytes.
void rgbx_rows_to_bgr(const unsigned char *in, std::size_t in_stride, std::size_t rows,
                      std::size_t pixels, std::size_t padding, unsigned char *out,
                      std::size_t out_stride);

// The ways the pass can go, fastest first. Each leaves the pixels it does
// not take in whole steps to the next one.
//   vector  16 pixels a step: SSSE3 byte shuffles on x86 (with streaming
//           stores for big outputs), NEON de-interleaving loads on ARM
//   words   4 pixels a step in 64-bit words, on any byte order
//   bytes   one pixel at a time
enum class reorder_path { vector, words, bytes };

// Whether this machine can take `path` (the vector path needs SSSE3 or NEON).
bool reorder_path_available(reorder_path path);

// The pass by `path` and the slower paths after it, for tests and
// benchmarks; `path` must be available.
void reorder_pixels_by(reorder_path path, const unsigned char *in, unsigned char *out,
                       std::size_t pixels);

// ---- the BMP (bmp_writer.cpp) ----------------------------------------------

// The BMP's row stride for a width: width x 3 rounded up to a multiple of 4.
std::int64_t bmp_row_stride(std::int32_t width);

// The whole BMP file's size: 54 + height x stride.
std::int64_t bmp_file_size(image_size size);

// Fills the 54 header bytes of a BMP of this size.
void make_bmp_header(image_size size, unsigned char header[54]);

// Writes `pixels` as a BMP named `name`, saved by the platform layer's
// save_file: an earlier file keeps everything but its content, and a failure
// leaves it as it was (absent, or the earlier file) unless it had to be
// rewritten in place. Fails when the buffer is smaller than the image.
bool write_bmp24(const char *name, image_size size, const bgr_buffer &pixels,
                 failure &error);

// Writes the picture of `in` as a BMP named `name`, saved as above, its
// rows reordered band by band from the input as the save takes them
// (bottom band first, through one small buffer); then closes the input. A
// band that cannot be read fails the save as a failed write would, with the
// input's name and reason.
bool write_bmp24(const char *name, image_size size, rgbx_input &in, failure &error);

// ---- the arguments (arguments.cpp) -----------------------------------------

enum class parse_status { ok, negative, out_of_range };

// Parses decimal text the way atoi does (leading white space, an optional
// sign, the digits up to the first non-digit; no digits gives 0; trailing
// text ignored), but reports values outside the signed 32-bit range and
// negative values instead of leaving them undefined.
parse_status parse_dimension(const char *text, std::int32_t &value);

// width x height x bytes_per_pixel, or -1 if a dimension is negative or the
// product exceeds what a buffer of this tool may hold (4 bytes per pixel
// above max_rgbx_bytes).
std::int64_t pixel_bytes_needed(image_size size, int bytes_per_pixel);

// A copy of `input` whose last `tail` bytes (three unless told) are replaced
// by "bmp". `input` must be at least `tail` bytes long.
std::string make_output_name(std::string_view input, std::size_t tail = 3);

#endif

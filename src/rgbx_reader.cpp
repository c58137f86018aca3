// The raw-pixel side: pixel buffers, reading the raw file, and reordering
// red-green-blue-x pixels into blue-green-red.
#include "platform.h"
#include "rgbx2bmp.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Outputs at least this large are written with streaming stores: they are
// far bigger than the caches, and bypassing them saves reading every
// destination line before it is overwritten.
constexpr std::size_t streaming_bytes = std::size_t{8} << 20;

// A regular file that reports fewer bytes than the image needs is read into
// a buffer of its reported size and this much more first: really short files
// (the usual case) never get the full pixel buffer, and files that report too
// little (/proc, some network file systems) are still read in full.
constexpr std::size_t probe_slack = std::size_t{64} << 10;

// Reads until `count` bytes are in or the data ends; the count read, or -1
// with the system's error in `code`.
std::int64_t read_fully(const input_file &file, unsigned char *to, std::size_t count, int &code)
{
    std::size_t got = 0;
    while (got < count) {
        const std::int64_t n = read_input(file, to + got, count - got, code);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(got);
}

// Reads the first `needed` bytes of the open file into `out`; `found` is the
// count of bytes there were, when fewer.
bool read_pixels(const input_file &file, const char *name, std::size_t needed, rgbx_buffer &out,
                 std::size_t &found, failure &error)
{
    std::vector<unsigned char> probe;
    int code = 0;
    if (file.regular && file.size >= 0 && static_cast<std::uint64_t>(file.size) < needed) {
        probe.resize(std::min(needed, static_cast<std::size_t>(file.size) + probe_slack));
        const std::int64_t n = read_fully(file, probe.data(), probe.size(), code);
        if (n < 0) {
            error.what = name;
            error.why = system_reason(code);
            return false;
        }
        found = static_cast<std::size_t>(n);
        if (found < probe.size()) {
            return true;
        }
    }
    pixel_bytes bytes = allocate_pixels(needed);
    if (!bytes) {
        error.what = "out of memory";
        error.why = "cannot allocate " + std::to_string(needed) + " bytes for the input pixels";
        return false;
    }
    if (!probe.empty()) {
        std::memcpy(bytes.get(), probe.data(), probe.size());
    }
    const std::int64_t n =
        read_fully(file, bytes.get() + probe.size(), needed - probe.size(), code);
    if (n < 0) {
        error.what = name;
        error.why = system_reason(code);
        return false;
    }
    found = probe.size() + static_cast<std::size_t>(n);
    out.bytes = std::move(bytes);
    out.size = needed;
    return true;
}

} // namespace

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

bool read_rgbx_file(const char *name, image_size size, rgbx_buffer &out,
                    failure &error)
{
    out.bytes.reset();
    out.size = 0;
    const std::int64_t needed = pixel_bytes_needed(size, 4);
    if (needed < 0) {
        error.what = name;
        error.why = "image size out of range";
        return false;
    }
    input_file file{};
    if (!open_input(name, file, error)) {
        return false;
    }
    std::size_t found = static_cast<std::size_t>(needed);
    bool ok = read_pixels(file, name, static_cast<std::size_t>(needed), out, found, error);
    int code = 0;
    if (!close_input(file, code) && ok) {
        error.what = name;
        error.why = system_reason(code);
        ok = false;
    }
    if (ok && found < static_cast<std::size_t>(needed)) {
        error.what = name;
        error.why = "too short: needs " + std::to_string(needed) + " bytes for a " +
                    std::to_string(size.width) + "x" + std::to_string(size.height) +
                    " image, has " + std::to_string(found);
        ok = false;
    }
    if (!ok) {
        out.bytes.reset();
        out.size = 0;
    }
    return ok;
}

namespace {

// Four pixels per step: sixteen bytes in as two 64-bit loads, twelve out as
// one 64-bit and one 32-bit store, all assembled in registers. A loaded
// pixel is 0xXXBBGGRR; byte-swapped and shifted it is 0x00RRGGBB, whose
// three low bytes in memory are blue, green, red. Returns the pixels done.
std::size_t reorder_scalar(const unsigned char *in, unsigned char *out,
                           std::size_t pixels)
{
    const auto bgr = [](std::uint64_t pixel) -> std::uint64_t {
        return __builtin_bswap32(static_cast<std::uint32_t>(pixel)) >> 8;
    };
    std::size_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
        std::uint64_t first;
        std::uint64_t second;
        std::memcpy(&first, in + i * 4, 8);
        std::memcpy(&second, in + i * 4 + 8, 8);
        const std::uint64_t p0 = bgr(first);
        const std::uint64_t p1 = bgr(first >> 32);
        const std::uint64_t p2 = bgr(second);
        const std::uint64_t p3 = bgr(second >> 32);
        const std::uint64_t low = p0 | (p1 << 24) | (p2 << 48);
        const auto high = static_cast<std::uint32_t>((p2 >> 16) | (p3 << 8));
        std::memcpy(out + i * 3, &low, 8);
        std::memcpy(out + i * 3 + 8, &high, 4);
    }
    return i;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define RGBX2BMP_HAVE_SSSE3 1

// Sixteen pixels per step with byte shuffles: four 16-byte loads, and each
// of the three 16-byte stores is the OR of two shuffled inputs. A mask byte
// names the input byte for one output position; -1 (0x80) gives a zero.
template <bool streaming>
__attribute__((target("ssse3"))) std::size_t
reorder_ssse3(const unsigned char *in, unsigned char *out, std::size_t pixels)
{
    const auto store = [](__m128i *at, __m128i value) {
        if constexpr (streaming) {
            _mm_stream_si128(at, value);
        } else {
            _mm_storeu_si128(at, value);
        }
    };
    // Output byte j (of 48) is pixel j / 3, channel 2 - j % 3.
    const auto mask = [](int first_output, int input_block) {
        alignas(16) signed char m[16];
        for (int j = 0; j < 16; ++j) {
            const int position = first_output + j;
            const int source = position / 3 * 4 + 2 - position % 3;
            const int local = source - input_block * 16;
            m[j] = static_cast<signed char>(local >= 0 && local < 16 ? local : -1);
        }
        return _mm_load_si128(reinterpret_cast<const __m128i *>(m));
    };
    const __m128i m00 = mask(0, 0);
    const __m128i m01 = mask(0, 1);
    const __m128i m11 = mask(16, 1);
    const __m128i m12 = mask(16, 2);
    const __m128i m22 = mask(32, 2);
    const __m128i m23 = mask(32, 3);
    std::size_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const auto *from = reinterpret_cast<const __m128i *>(in + i * 4);
        auto *to = reinterpret_cast<__m128i *>(out + i * 3);
        const __m128i v0 = _mm_loadu_si128(from);
        const __m128i v1 = _mm_loadu_si128(from + 1);
        const __m128i v2 = _mm_loadu_si128(from + 2);
        const __m128i v3 = _mm_loadu_si128(from + 3);
        store(to, _mm_or_si128(_mm_shuffle_epi8(v0, m00), _mm_shuffle_epi8(v1, m01)));
        store(to + 1, _mm_or_si128(_mm_shuffle_epi8(v1, m11), _mm_shuffle_epi8(v2, m12)));
        store(to + 2, _mm_or_si128(_mm_shuffle_epi8(v2, m22), _mm_shuffle_epi8(v3, m23)));
    }
    if constexpr (streaming) {
        _mm_sfence();
    }
    return i;
}
#endif

} // namespace

void reorder_pixels(const unsigned char *in, unsigned char *out,
                    std::size_t pixels)
{
    std::size_t i = 0;
#if defined(RGBX2BMP_HAVE_SSSE3)
    if (__builtin_cpu_supports("ssse3")) {
        const bool big = pixels * 3 >= streaming_bytes;
        if (big && reinterpret_cast<std::uintptr_t>(out) % 16 == 0) {
            i = reorder_ssse3<true>(in, out, pixels);
        } else {
            i = reorder_ssse3<false>(in, out, pixels);
        }
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        i += reorder_scalar(in + i * 4, out + i * 3, pixels - i);
    }
    for (; i < pixels; ++i) {
        out[i * 3] = in[i * 4 + 2];
        out[i * 3 + 1] = in[i * 4 + 1];
        out[i * 3 + 2] = in[i * 4];
    }
}

bool rgbx_to_bgr(const rgbx_buffer &in, image_size size, bgr_buffer &out,
                 failure &error)
{
    const std::int64_t needed = pixel_bytes_needed(size, 3);
    if (needed < 0 || static_cast<std::uint64_t>(needed) / 3 * 4 > in.size) {
        error.what = "pixels";
        error.why = "image size does not match the input buffer";
        return false;
    }
    pixel_bytes bytes = allocate_pixels(static_cast<std::size_t>(needed));
    if (!bytes) {
        error.what = "out of memory";
        error.why = "cannot allocate " + std::to_string(needed) +
                    " bytes for the output pixels";
        return false;
    }
    reorder_pixels(in.bytes.get(), bytes.get(),
                   static_cast<std::size_t>(needed) / 3);
    out.bytes = std::move(bytes);
    out.size = static_cast<std::size_t>(needed);
    return true;
}

// Reordering red-green-blue-x pixels into blue-green-red, in one pass:
// rgbx_to_bgr, the step's entry, and the pass it makes.
//
// Every path gives the same bytes; they differ only in how many pixels one
// step takes. The vector path is chosen when the machine has it, and the
// pixels it leaves (fewer than 16) go to the word path, whose leftovers
// (fewer than 4) go to the byte loop.
#include "rgbx2bmp.h"

#include <bit>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define RGBX2BMP_SSSE3 1
#define RGBX2BMP_TARGET_SSSE3 __attribute__((target("ssse3")))
#include <immintrin.h>
#elif defined(_M_X64) && defined(_MSC_VER) && !defined(__clang__)
// MSVC compiles the SSSE3 intrinsics without a target attribute; __cpuid
// tells whether the processor has them.
#define RGBX2BMP_SSSE3 1
#define RGBX2BMP_TARGET_SSSE3
#include <immintrin.h>
#include <intrin.h>
#elif defined(__ARM_NEON)
#define RGBX2BMP_NEON 1
#include <arm_neon.h>
#endif

namespace {

// Outputs at least this large are written with streaming stores: they are
// far bigger than the caches, and bypassing them saves reading every
// destination line before it is overwritten. A conversion's bands (rows of
// about a megabyte in all, written at once) stay below it, in the cache.
constexpr std::size_t streaming_bytes = std::size_t{8} << 20;

constexpr bool big_endian = std::endian::native == std::endian::big;

constexpr std::uint32_t swap_bytes(std::uint32_t x)
{
    return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
}

// Used by the loads and stores on big-endian machines only.
[[maybe_unused]] constexpr std::uint64_t swap_bytes(std::uint64_t x)
{
    return std::uint64_t{swap_bytes(static_cast<std::uint32_t>(x))} << 32 |
           swap_bytes(static_cast<std::uint32_t>(x >> 32));
}

// Little-endian loads and stores: one instruction, or one plus a byte swap
// (a load-reversed on big-endian machines that have it).
template <typename word>
word load_le(const unsigned char *at)
{
    word value;
    std::memcpy(&value, at, sizeof value);
    if constexpr (big_endian) {
        value = swap_bytes(value);
    }
    return value;
}

template <typename word>
void store_le(unsigned char *at, word value)
{
    if constexpr (big_endian) {
        value = swap_bytes(value);
    }
    std::memcpy(at, &value, sizeof value);
}

// Four pixels per step: sixteen bytes in as two 64-bit little-endian loads,
// twelve out as one 64-bit and one 32-bit store, assembled in registers. A
// loaded pixel is 0xXXBBGGRR; byte-swapped and shifted it is 0x00RRGGBB,
// whose three low bytes, stored little-endian, are blue, green, red.
std::size_t reorder_words(const unsigned char *in, unsigned char *out, std::size_t pixels)
{
    const auto bgr = [](std::uint64_t pixel) -> std::uint64_t {
        return swap_bytes(static_cast<std::uint32_t>(pixel)) >> 8;
    };
    std::size_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
        const auto first = load_le<std::uint64_t>(in + i * 4);
        const auto second = load_le<std::uint64_t>(in + i * 4 + 8);
        const std::uint64_t p0 = bgr(first);
        const std::uint64_t p1 = bgr(first >> 32);
        const std::uint64_t p2 = bgr(second);
        const std::uint64_t p3 = bgr(second >> 32);
        store_le<std::uint64_t>(out + i * 3, p0 | (p1 << 24) | (p2 << 48));
        store_le<std::uint32_t>(out + i * 3 + 8, static_cast<std::uint32_t>((p2 >> 16) | (p3 << 8)));
    }
    return i;
}

void reorder_bytes(const unsigned char *in, unsigned char *out, std::size_t pixels)
{
    for (std::size_t i = 0; i < pixels; ++i) {
        out[i * 3] = in[i * 4 + 2];
        out[i * 3 + 1] = in[i * 4 + 1];
        out[i * 3 + 2] = in[i * 4];
    }
}

#if defined(RGBX2BMP_SSSE3)
// Byte-shuffle masks: output byte j (of 48) is pixel j / 3, channel
// 2 - j % 3. Mask k names, for the 16 output bytes from first_output[k], the
// bytes of input block input_block[k] they take; -1 (0x80) gives a zero.
struct shuffle_masks {
    signed char bytes[6][16];
};

constexpr shuffle_masks make_shuffle_masks()
{
    constexpr int first_output[6] = {0, 0, 16, 16, 32, 32};
    constexpr int input_block[6] = {0, 1, 1, 2, 2, 3};
    shuffle_masks masks{};
    for (int k = 0; k < 6; ++k) {
        for (int j = 0; j < 16; ++j) {
            const int position = first_output[k] + j;
            const int local = position / 3 * 4 + 2 - position % 3 - input_block[k] * 16;
            masks.bytes[k][j] = static_cast<signed char>(local >= 0 && local < 16 ? local : -1);
        }
    }
    return masks;
}

constexpr shuffle_masks shuffles = make_shuffle_masks();

// Sixteen pixels per step with byte shuffles: four 16-byte loads, and each
// of the three 16-byte stores is the OR of two shuffled inputs.
template <bool streaming>
RGBX2BMP_TARGET_SSSE3 std::size_t
reorder_ssse3(const unsigned char *in, unsigned char *out, std::size_t pixels)
{
    __m128i m[6];
    for (int k = 0; k < 6; ++k) {
        m[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(shuffles.bytes[k]));
    }
    std::size_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const auto *from = reinterpret_cast<const __m128i *>(in + i * 4);
        auto *to = reinterpret_cast<__m128i *>(out + i * 3);
        const __m128i v0 = _mm_loadu_si128(from);
        const __m128i v1 = _mm_loadu_si128(from + 1);
        const __m128i v2 = _mm_loadu_si128(from + 2);
        const __m128i v3 = _mm_loadu_si128(from + 3);
        const __m128i o0 = _mm_or_si128(_mm_shuffle_epi8(v0, m[0]), _mm_shuffle_epi8(v1, m[1]));
        const __m128i o1 = _mm_or_si128(_mm_shuffle_epi8(v1, m[2]), _mm_shuffle_epi8(v2, m[3]));
        const __m128i o2 = _mm_or_si128(_mm_shuffle_epi8(v2, m[4]), _mm_shuffle_epi8(v3, m[5]));
        if constexpr (streaming) {
            _mm_stream_si128(to, o0);
            _mm_stream_si128(to + 1, o1);
            _mm_stream_si128(to + 2, o2);
        } else {
            _mm_storeu_si128(to, o0);
            _mm_storeu_si128(to + 1, o1);
            _mm_storeu_si128(to + 2, o2);
        }
    }
    if constexpr (streaming) {
        _mm_sfence();
    }
    return i;
}

bool have_vector()
{
#if defined(_MSC_VER) && !defined(__GNUC__)
    int registers[4];
    __cpuid(registers, 1);
    return (registers[2] & (1 << 9)) != 0; // CPUID leaf 1, ECX bit 9: SSSE3
#else
    return __builtin_cpu_supports("ssse3");
#endif
}

std::size_t reorder_vector(const unsigned char *in, unsigned char *out, std::size_t pixels)
{
    // Streaming stores need a 16-byte aligned output.
    if (pixels * 3 >= streaming_bytes && reinterpret_cast<std::uintptr_t>(out) % 16 == 0) {
        return reorder_ssse3<true>(in, out, pixels);
    }
    return reorder_ssse3<false>(in, out, pixels);
}
#elif defined(RGBX2BMP_NEON)
bool have_vector()
{
    return true;
}

// Sixteen pixels per step: one de-interleaving load splits them into their
// four channels, one interleaving store writes blue, green and red.
std::size_t reorder_vector(const unsigned char *in, unsigned char *out, std::size_t pixels)
{
    std::size_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const uint8x16x4_t rgbx = vld4q_u8(in + i * 4);
        uint8x16x3_t bgr;
        bgr.val[0] = rgbx.val[2];
        bgr.val[1] = rgbx.val[1];
        bgr.val[2] = rgbx.val[0];
        vst3q_u8(out + i * 3, bgr);
    }
    return i;
}
#else
bool have_vector()
{
    return false;
}

std::size_t reorder_vector(const unsigned char *, unsigned char *, std::size_t)
{
    return 0;
}
#endif

} // namespace

bool reorder_path_available(reorder_path path)
{
    return path != reorder_path::vector || have_vector();
}

void reorder_pixels_by(reorder_path path, const unsigned char *in, unsigned char *out,
                       std::size_t pixels)
{
    std::size_t i = 0;
    if (path == reorder_path::vector) {
        i = reorder_vector(in, out, pixels);
    }
    if (path != reorder_path::bytes) {
        i += reorder_words(in + i * 4, out + i * 3, pixels - i);
    }
    reorder_bytes(in + i * 4, out + i * 3, pixels - i);
}

void reorder_pixels(const unsigned char *in, unsigned char *out, std::size_t pixels)
{
    reorder_pixels_by(have_vector() ? reorder_path::vector : reorder_path::words, in, out, pixels);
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

void rgbx_rows_to_bgr(const unsigned char *in, std::size_t in_stride, std::size_t rows,
                      std::size_t pixels, std::size_t padding, unsigned char *out,
                      std::size_t out_stride)
{
    for (std::size_t k = 0; k < rows; ++k) {
        unsigned char *row = out + k * out_stride;
        reorder_pixels(in + (rows - 1 - k) * in_stride, row, pixels);
        for (std::size_t i = 0; i < padding; ++i) {
            row[pixels * 3 + i] = 0;
        }
    }
}

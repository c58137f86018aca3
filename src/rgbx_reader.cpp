// The raw-pixel side: pixel buffers, reading the raw file, and reordering
// red-green-blue-x pixels into blue-green-red.
#include "rgbx2bmp.h"

#include <bit>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Buffers at least this large are aligned to it and offered to the kernel
// for transparent huge pages: far fewer page faults on big frames.
constexpr std::size_t huge_page = std::size_t{2} << 20;

// Outputs at least this large are written with streaming stores: they are
// far bigger than the caches, and bypassing them saves reading every
// destination line before it is overwritten.
constexpr std::size_t streaming_bytes = std::size_t{8} << 20;

// Largest count handed to one read(2); Linux never transfers more at once.
constexpr std::size_t max_read_chunk = std::size_t{1} << 30;

void set_system_failure(failure &error, const char *what, int code)
{
    error.what = what;
    error.why = std::strerror(code);
}

} // namespace

void pixel_release::operator()(unsigned char *bytes) const noexcept
{
    // munmap only fails for an address range that was never mapped.
    (void)munmap(bytes, mapped);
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

pixel_bytes allocate_pixels(std::size_t size)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t length = size == 0 ? page : (size + page - 1) / page * page;
    const bool huge = length >= huge_page;
    // Big buffers get one extra huge page of address space so that an aligned
    // start can be cut out of the mapping.
    const std::size_t span = huge ? length + huge_page : length;
    void *mapping = mmap(nullptr, span, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return pixel_bytes(nullptr, pixel_release{0});
    }
    auto *start = static_cast<unsigned char *>(mapping);
    if (huge) {
        const auto address = reinterpret_cast<std::uintptr_t>(start);
        const std::size_t head = (huge_page - address % huge_page) % huge_page;
        const std::size_t tail = span - head - length;
        // Returning unused address space cannot fail for ranges we mapped.
        if (head != 0) {
            (void)munmap(start, head);
        }
        if (tail != 0) {
            (void)munmap(start + head + length, tail);
        }
        start += head;
#ifdef MADV_HUGEPAGE
        // Advice only: without huge pages the buffer works the same.
        (void)madvise(start, length, MADV_HUGEPAGE);
#endif
    }
    return pixel_bytes(start, pixel_release{length});
}

bool read_rgbx_file(const char *name, image_size size, rgbx_buffer &out,
                    failure &error)
{
    const std::int64_t needed = pixel_bytes_needed(size, 4);
    if (needed < 0) {
        error.what = name;
        error.why = "image size out of range";
        return false;
    }
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        set_system_failure(error, name, errno);
        return false;
    }
    std::int64_t found = 0;
    bool ok = true;
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        set_system_failure(error, name, errno);
        ok = false;
    } else if (S_ISDIR(info.st_mode)) {
        set_system_failure(error, name, EISDIR);
        ok = false;
    } else if (S_ISREG(info.st_mode) && info.st_size < needed) {
        // Known short before a byte is read: no memory is spent on it.
        found = info.st_size;
    } else {
        pixel_bytes bytes = allocate_pixels(static_cast<std::size_t>(needed));
        if (!bytes) {
            error.what = "out of memory";
            error.why = "cannot allocate " + std::to_string(needed) +
                        " bytes for the input pixels";
            ok = false;
        }
        const auto total = static_cast<std::size_t>(needed);
        std::size_t got = 0;
        while (ok && got < total) {
            const std::size_t want = std::min(total - got, max_read_chunk);
            const ssize_t n = read(fd, bytes.get() + got, want);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                set_system_failure(error, name, errno);
                ok = false;
            } else if (n == 0) {
                break;
            } else {
                got += static_cast<std::size_t>(n);
            }
        }
        found = static_cast<std::int64_t>(got);
        if (ok) {
            out.bytes = std::move(bytes);
            out.size = total;
        }
    }
    if (close(fd) != 0 && ok) {
        set_system_failure(error, name, errno);
        ok = false;
    }
    if (ok && found < needed) {
        error.what = name;
        error.why = "too short: needs " + std::to_string(needed) +
                    " bytes for a " + std::to_string(size.width) + "x" +
                    std::to_string(size.height) + " image, has " +
                    std::to_string(found);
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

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

namespace {

// Buffers at least this large are aligned to it and offered to the kernel
// for transparent huge pages: far fewer page faults on big frames.
constexpr std::size_t huge_page = std::size_t{2} << 20;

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

// Reorders `pixels` pixels. Four pixels per step: sixteen bytes in, twelve
// out, as three 32-bit stores, which compilers keep in registers.
void reorder_pixels(const unsigned char *in, unsigned char *out,
                    std::size_t pixels)
{
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 4 <= pixels; i += 4) {
            std::uint32_t p[4];
            std::memcpy(p, in + i * 4, sizeof p);
            // A loaded pixel is 0xXXBBGGRR; byte-swapped and shifted it is
            // 0x00RRGGBB, whose bytes in memory are blue, green, red.
            for (std::uint32_t &v : p) {
                v = __builtin_bswap32(v) >> 8;
            }
            const std::uint32_t words[3] = {
                p[0] | (p[1] << 24),
                (p[1] >> 8) | (p[2] << 16),
                (p[2] >> 16) | (p[3] << 8),
            };
            std::memcpy(out + i * 3, words, sizeof words);
        }
    }
    for (; i < pixels; ++i) {
        out[i * 3] = in[i * 4 + 2];
        out[i * 3 + 1] = in[i * 4 + 1];
        out[i * 3 + 2] = in[i * 4];
    }
}

} // namespace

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

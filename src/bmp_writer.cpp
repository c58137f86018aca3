// The BMP side: the 54 header bytes, and writing the rows bottom-up into a
// temporary file that replaces the target only once it is complete.
#include "rgbx2bmp.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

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

// Rows handed to one writev(2), each with its padding.
#ifdef IOV_MAX
constexpr int max_iov = IOV_MAX < 1024 ? IOV_MAX : 1024;
#else
constexpr int max_iov = 16;
#endif

// Writes every byte described by iov[0..count), resuming after short writes.
bool write_all(int fd, iovec *iov, int count)
{
    int first = 0;
    while (first < count) {
        const ssize_t n = writev(fd, iov + first, count - first);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        auto done = static_cast<std::size_t>(n);
        while (first < count && done >= iov[first].iov_len) {
            done -= iov[first].iov_len;
            ++first;
        }
        if (done != 0) {
            iov[first].iov_base = static_cast<unsigned char *>(iov[first].iov_base) + done;
            iov[first].iov_len -= done;
        }
    }
    return true;
}

// Writes the header and the rows, bottom row first, in batches of rows.
bool write_rows(int fd, image_size size, const bgr_buffer &pixels)
{
    unsigned char header[header_bytes];
    make_bmp_header(size, header);
    static constexpr unsigned char zeros[3] = {0, 0, 0};
    const auto row_bytes = static_cast<std::size_t>(size.width) * 3;
    const auto padding = static_cast<std::size_t>(size.width % 4);

    iovec iov[max_iov];
    int count = 0;
    iov[count++] = {header, sizeof header};
    // With no pixel bytes there are no rows to write, whatever the height.
    const std::int32_t rows = row_bytes == 0 ? 0 : size.height;
    for (std::int32_t k = 0; k < rows; ++k) {
        if (count + 2 > max_iov) {
            if (!write_all(fd, iov, count)) {
                return false;
            }
            count = 0;
        }
        const auto row = static_cast<std::size_t>(size.height - 1 - k);
        iov[count++] = {pixels.bytes.get() + row * row_bytes, row_bytes};
        if (padding != 0) {
            iov[count++] = {const_cast<unsigned char *>(zeros), padding};
        }
    }
    return write_all(fd, iov, count);
}

// A name for the temporary file beside `target`: ".NAME.XXXXXX" in the
// same directory, hidden, and never ending in the target's own extension.
std::string temporary_name(const std::string &target, unsigned attempt)
{
    const std::size_t slash = target.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    timespec now {};
    (void)clock_gettime(CLOCK_REALTIME, &now); // cannot fail for this clock
    std::uint64_t x = static_cast<std::uint64_t>(getpid()) << 32;
    x ^= static_cast<std::uint64_t>(now.tv_nsec) ^
         (static_cast<std::uint64_t>(now.tv_sec) << 20) ^ attempt;
    // splitmix64 finaliser: spreads the bits of the seed over the suffix.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    x ^= x >> 31;
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = target.substr(0, base) + "." + target.substr(base) + ".";
    for (int i = 0; i < 6; ++i) {
        name += digits[x % 36];
        x /= 36;
    }
    return name;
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
    error.what = name;
    const std::int64_t needed = pixel_bytes_needed(size, 3);
    if (needed < 0 || static_cast<std::uint64_t>(needed) > pixels.size) {
        error.why = "image size does not match the pixel buffer";
        return false;
    }
    // An existing target must be a file we could overwrite; a replacement
    // keeps its permission bits.
    struct stat existing {};
    bool replacing = false;
    if (stat(name, &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) {
            error.why = std::strerror(EISDIR);
            return false;
        }
        if (access(name, W_OK) != 0) {
            error.why = std::strerror(errno);
            return false;
        }
        replacing = S_ISREG(existing.st_mode);
    }

    const std::string target = name;
    std::string temporary;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = temporary_name(target, attempt);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        error.why = std::strerror(errno);
        return false;
    }
    bool ok = true;
    if (replacing && fchmod(fd, existing.st_mode & 07777) != 0) {
        ok = false;
    }
    ok = ok && write_rows(fd, size, pixels);
    int code = errno;
    if (close(fd) != 0 && ok) {
        code = errno;
        ok = false;
    }
    if (ok && rename(temporary.c_str(), name) != 0) {
        code = errno;
        ok = false;
    }
    if (!ok) {
        (void)unlink(temporary.c_str()); // best effort: the error that matters is reported
        error.why = std::strerror(code);
        return false;
    }
    return true;
}

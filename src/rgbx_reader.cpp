// The raw-pixel side: reading the first width x height x 4 bytes of the
// raw file into a pixel buffer.
#include "platform.h"
#include "rgbx2bmp.h"

#include <algorithm>
#include <cstring>

namespace {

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
    // The probe's memory is obtained like the pixels' (no exception when it
    // cannot be had).
    pixel_bytes probe(nullptr, pixel_release{0});
    std::size_t probe_size = 0;
    int code = 0;
    if (file.regular && file.size >= 0 && static_cast<std::uint64_t>(file.size) < needed) {
        probe_size = std::min(needed, static_cast<std::size_t>(file.size) + probe_slack);
        probe = allocate_pixels(probe_size);
        if (!probe) {
            error.what = "out of memory";
            error.why = "cannot allocate " + std::to_string(probe_size) + " bytes for the input pixels";
            return false;
        }
        const std::int64_t n = read_fully(file, probe.get(), probe_size, code);
        if (n < 0) {
            error.what = name;
            error.why = system_reason(code);
            return false;
        }
        found = static_cast<std::size_t>(n);
        if (found < probe_size) {
            return true;
        }
        if (probe_size == needed) {
            out.bytes = std::move(probe);
            out.size = needed;
            return true;
        }
    }
    pixel_bytes bytes = allocate_pixels(needed);
    if (!bytes) {
        error.what = "out of memory";
        error.why = "cannot allocate " + std::to_string(needed) + " bytes for the input pixels";
        return false;
    }
    if (probe_size != 0) {
        std::memcpy(bytes.get(), probe.get(), probe_size);
    }
    const std::int64_t n =
        read_fully(file, bytes.get() + probe_size, needed - probe_size, code);
    if (n < 0) {
        error.what = name;
        error.why = system_reason(code);
        return false;
    }
    found = probe_size + static_cast<std::size_t>(n);
    out.bytes = std::move(bytes);
    out.size = needed;
    return true;
}

} // namespace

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

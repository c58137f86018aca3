// The raw-pixel side: reading the first width x height x 4 bytes of the
// raw file into a pixel buffer, or taking them band by band from the file.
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

namespace {

input_file open_file(const rgbx_input &in)
{
    return {in.file, true, 0};
}

std::string short_of(std::int64_t needed, image_size size, std::int64_t found)
{
    return "needs " + std::to_string(needed) + " bytes for a " + std::to_string(size.width) + "x" +
           std::to_string(size.height) + " image, has " + std::to_string(found);
}

// Reads the first `needed` bytes of the open file into `out` and closes it.
bool read_whole(const char *name, image_size size, std::int64_t needed, input_file &file,
                rgbx_buffer &out, failure &error)
{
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
        error.why = "too short: " + short_of(needed, size, static_cast<std::int64_t>(found));
        ok = false;
    }
    if (!ok) {
        out.bytes.reset();
        out.size = 0;
    }
    return ok;
}

// The input found shorter than the frame after it was opened: `now` bytes
// (or -1 with `code`, when its size could not be asked).
bool cut_short(const rgbx_input &in, std::int64_t now, int code, failure &error)
{
    error.what = in.name;
    error.why = now < 0 ? system_reason(code)
                        : "cut short while being read: " +
                              short_of(pixel_bytes_needed(in.size, 4), in.size, now);
    return false;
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
    return read_whole(name, size, needed, file, out, error);
}

bool read_rgbx_file(const char *name, image_size size, rgbx_input &in, failure &error)
{
    in.name = name;
    in.size = size;
    in.file = -1;
    in.pixels.bytes.reset();
    in.pixels.size = 0;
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
    // A regular file that holds the frame is taken band by band; anything
    // else is read whole, a file that reports too few bytes included, so
    // that a short input is told short exactly as before.
    int code = 0;
    if (needed > 0 && file.regular && file.size >= needed && input_in_bands(file, code)) {
        in.file = file.handle;
        return true;
    }
    return read_whole(name, size, needed, file, in.pixels, error);
}

bool read_rgbx_band(const rgbx_input &in, std::uint64_t offset, std::size_t length,
                    band_work work, void *context, failure &error)
{
    if (in.file < 0) {
        work(in.pixels.bytes.get() + offset, context);
        return true;
    }
    bool cut = false;
    int code = 0;
    if (with_input_bytes(open_file(in), offset, length, work, context, cut, code)) {
        return true;
    }
    if (cut) {
        const std::int64_t now = input_size_now(open_file(in), code);
        return cut_short(in, now, code, error);
    }
    error.what = in.name;
    error.why = system_reason(code);
    return false;
}

bool rgbx_input_still_whole(const rgbx_input &in, failure &error)
{
    if (in.file < 0) {
        return true;
    }
    int code = 0;
    const std::int64_t now = input_size_now(open_file(in), code);
    return now >= pixel_bytes_needed(in.size, 4) || cut_short(in, now, code, error);
}

bool close_rgbx_input(rgbx_input &in, failure &error)
{
    in.pixels.bytes.reset();
    in.pixels.size = 0;
    if (in.file < 0) {
        return true;
    }
    input_file file = open_file(in);
    in.file = -1;
    int code = 0;
    if (!close_input(file, code)) {
        error.what = in.name;
        error.why = system_reason(code);
        return false;
    }
    return true;
}

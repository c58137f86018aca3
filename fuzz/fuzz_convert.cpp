// Fuzzes the whole conversion: the first two bytes choose a small width and
// height, the rest are the raw file. The result is checked against the
// format's invariants: the length is 54 + height x stride, the header fields
// are right, decoding the rows gives the input's red, green and blue, and
// every padding byte is zero. A short input must be refused, with no output.
// Each input is written to a directory of its own (in $TMPDIR, else
// /dev/shm, else /tmp), removed again before the next one, and also when a
// check fails or the run ends: a fuzzing run leaves nothing behind.
#include "rgbx2bmp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The directory of the input under way and its two files, if any.
std::string work_dir;

std::string in_work_dir(const char *name)
{
    return work_dir + "/" + name;
}

void remove_work_dir()
{
    if (work_dir.empty()) {
        return;
    }
    std::remove(in_work_dir("in.raw").c_str());
    std::remove(in_work_dir("in.bmp").c_str());
    rmdir(work_dir.c_str());
    work_dir.clear();
}

void check(bool condition)
{
    if (!condition) {
        remove_work_dir();
        __builtin_trap();
    }
}

void make_work_dir()
{
    const char *base = std::getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0') {
        base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    }
    std::string pattern = std::string(base) + "/rgbx2bmp-fuzz-XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr);
    work_dir = pattern;
}

// Removes the directory however the input's check ends.
struct work_dir_guard {
    work_dir_guard() { make_work_dir(); }
    ~work_dir_guard() { remove_work_dir(); }
    work_dir_guard(const work_dir_guard &) = delete;
    work_dir_guard &operator=(const work_dir_guard &) = delete;
};

std::vector<unsigned char> slurp(const char *name)
{
    std::vector<unsigned char> content;
    FILE *f = std::fopen(name, "rb");
    check(f != nullptr);
    unsigned char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        content.insert(content.end(), chunk, chunk + n);
    }
    check(std::fclose(f) == 0);
    return content;
}

std::uint32_t field(const std::vector<unsigned char> &file, std::size_t at)
{
    return std::uint32_t{file[at]} | std::uint32_t{file[at + 1]} << 8 |
           std::uint32_t{file[at + 2]} << 16 | std::uint32_t{file[at + 3]} << 24;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The end of a run (libFuzzer calls exit) while an input is under way.
    check(std::atexit(remove_work_dir) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const image_size dims{data[0] % 48, data[1] % 48};
    const work_dir_guard guard;
    const std::string input = in_work_dir("in.raw");
    const std::string output = in_work_dir("in.bmp");
    FILE *f = std::fopen(input.c_str(), "wb");
    check(f != nullptr);
    check(std::fwrite(data + 2, 1, size - 2, f) == size - 2);
    check(std::fclose(f) == 0);

    const std::size_t pixels = static_cast<std::size_t>(dims.width) * static_cast<std::size_t>(dims.height);
    const unsigned char *raw = data + 2;
    failure error;
    rgbx_buffer rgbx{};
    bgr_buffer bgr{};
    const bool read = read_rgbx_file(input.c_str(), dims, rgbx, error);
    if (size - 2 < pixels * 4) {
        check(!read);
        check(error.why.rfind("too short: ", 0) == 0);
        check(access(output.c_str(), F_OK) != 0);
        return 0;
    }
    check(read);
    check(rgbx_to_bgr(rgbx, dims, bgr, error));
    check(write_bmp24(output.c_str(), dims, bgr, error));

    const std::vector<unsigned char> file = slurp(output.c_str());
    const std::size_t w = static_cast<std::size_t>(dims.width);
    const std::size_t h = static_cast<std::size_t>(dims.height);
    const std::size_t stride = (w * 3 + 3) / 4 * 4;
    check(file.size() == 54 + h * stride);
    check(file[0] == 'B' && file[1] == 'M');
    check(field(file, 2) == file.size());
    check(field(file, 10) == 54 && field(file, 14) == 40);
    check(field(file, 18) == w && field(file, 22) == h);
    check(file[26] == 1 && file[27] == 0 && file[28] == 24 && file[29] == 0);
    for (std::size_t at = 30; at < 54; ++at) {
        check(file[at] == 0);
    }
    for (std::size_t y = 0; y < h; ++y) {
        const unsigned char *row = file.data() + 54 + (h - 1 - y) * stride;
        for (std::size_t x = 0; x < w; ++x) {
            const unsigned char *pixel = raw + (y * w + x) * 4;
            check(row[x * 3] == pixel[2] && row[x * 3 + 1] == pixel[1] && row[x * 3 + 2] == pixel[0]);
        }
        for (std::size_t pad = w * 3; pad < stride; ++pad) {
            check(row[pad] == 0);
        }
    }
    return 0;
}

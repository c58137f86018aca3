// Fuzzes the whole conversion: the first two bytes choose a small width and
// height, the rest are the raw file. The result is checked against the
// format's invariants: the length is 54 + height x stride, the header fields
// are right, decoding the rows gives the input's red, green and blue, and
// every padding byte is zero. A short input must be refused, with no output.
// Each input is written to a directory of the run's own (in $TMPDIR, else
// /dev/shm, else /tmp), its output removed after each input and the whole
// directory at the end: a fuzzing run leaves nothing behind, however it
// ends.
#include "rgbx2bmp.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Traps rather than using assert, so the checks hold in NDEBUG builds too and the fuzzer sees a
// failure as a crash.
void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

// The run's directory, and the input and output in it.
std::string work_dir;

std::string in_work_dir(const char *name)
{
    return work_dir + "/" + name;
}

void remove_output()
{
    std::remove(in_work_dir("in.bmp").c_str());
}

void remove_work_dir()
{
    remove_output();
    std::remove(in_work_dir("in.raw").c_str());
    rmdir(work_dir.c_str());
}

// Made once. A process of its own removes it once this one has ended,
// however that happens (a failed check, a sanitizer's report, a signal,
// libFuzzer's _exit): it waits for the end of a pipe that only this process
// holds open, and ignores the signals a terminal sends to both. A run that
// ends by exit() removes it at once as well.
void make_work_dir()
{
    const char *base = std::getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0') {
        base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    }
    std::string pattern = std::string(base) + "/rgbx2bmp-fuzz-XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr);
    work_dir = pattern;
    int ends[2];
    check(pipe(ends) == 0);
    const pid_t watcher = fork();
    check(watcher >= 0);
    if (watcher == 0) {
        close(ends[1]);
        std::signal(SIGINT, SIG_IGN);
        std::signal(SIGTERM, SIG_IGN);
        std::signal(SIGHUP, SIG_IGN);
        std::signal(SIGQUIT, SIG_IGN);
        char byte = 0;
        while (read(ends[0], &byte, 1) < 0 && errno == EINTR) {
        }
        remove_work_dir();
        _exit(0);
    }
    close(ends[0]);
    check(fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0);
    check(std::atexit(remove_work_dir) == 0);
}

// Removes the output however the input's check ends (the next input
// overwrites in.raw).
struct output_guard {
    output_guard() = default;
    ~output_guard() { remove_output(); }
    output_guard(const output_guard &) = delete;
    output_guard &operator=(const output_guard &) = delete;
};

std::vector<unsigned char> slurp(const char *name)
{
    std::vector<unsigned char> content;
    FILE *f = std::fopen(name, "rb");
    check(f != nullptr);
    unsigned char chunk[4096];
    std::size_t n = 0;
    // A read error ends this loop just like the end of the file; the caller's exact size check
    // then catches the missing bytes.
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        content.insert(content.end(), chunk, chunk + n);
    }
    check(std::fclose(f) == 0);
    return content;
}

// Reads four bytes as a little-endian number, so 54 is stored as 36 00 00 00 in hex. Each byte is
// widened to unsigned before the shift, which keeps a top byte of 0x80 or more defined. The caller
// must make sure that at + 3 lies inside the file.
std::uint32_t field(const std::vector<unsigned char> &file, std::size_t at)
{
    return std::uint32_t{file[at]} | std::uint32_t{file[at + 1]} << 8 |
           std::uint32_t{file[at + 2]} << 16 | std::uint32_t{file[at + 3]} << 24;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    make_work_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) {
        return 0;
    }
    const image_size dims{data[0] % 48, data[1] % 48};
    const output_guard guard;
    const std::string input = in_work_dir("in.raw");
    const std::string output = in_work_dir("in.bmp");
    FILE *f = std::fopen(input.c_str(), "wb");
    check(f != nullptr);
    check(std::fwrite(data + 2, 1, size - 2, f) == size - 2);
    check(std::fclose(f) == 0);

    const std::size_t pixels = static_cast<std::size_t>(dims.width) * static_cast<std::size_t>(dims.height);
    const unsigned char *raw = data + 2;
    failure error;
    // As the tool converts: the input opened (mapped in bands, or read whole
    // when it cannot be), then the BMP written from it band by band.
    rgbx_input rgbx{};
    const bool read = read_rgbx_file(input.c_str(), dims, rgbx, error);
    if (size - 2 < pixels * 4) {
        check(!read);
        check(error.why.rfind("too short: ", 0) == 0);
        check(access(output.c_str(), F_OK) != 0);
        return 0;
    }
    check(read);
    check(write_bmp24(output.c_str(), dims, rgbx, error));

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

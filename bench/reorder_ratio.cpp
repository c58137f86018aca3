// The reordering pass by each of its paths against memcpy of the same input
// bytes, as the ratio of their times (median of 15 runs each, warm buffers).
// Needs nothing beyond the library, so it also runs on a cross build under
// its emulator, where absolute times mean nothing but ratios still compare.
//
//   reorder_ratio [SIDE]      a SIDE x SIDE frame, 1440 if not given
#include "rgbx2bmp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

template <typename body>
double median_seconds(body run)
{
    std::vector<double> times;
    for (int i = 0; i < 15; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + 7, times.end());
    return times[7];
}

} // namespace

int main(int argc, char **argv)
{
    const std::size_t side = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1440;
    const std::size_t pixels = side * side;
    pixel_bytes in = allocate_pixels(pixels * 4);
    pixel_bytes out = allocate_pixels(pixels * 4);
    if (!in || !out) {
        std::fprintf(stderr, "reorder_ratio: out of memory\n");
        return 1;
    }
    for (std::size_t i = 0; i < pixels * 4; ++i) {
        in[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    }
    const double copy = median_seconds([&] { std::memcpy(out.get(), in.get(), pixels * 4); });
    std::printf("%zux%zu frame, memcpy of the input: %.3f ms\n", side, side, copy * 1e3);
    const struct {
        reorder_path path;
        const char *name;
    } paths[] = {{reorder_path::vector, "vector"}, {reorder_path::words, "words"}, {reorder_path::bytes, "bytes"}};
    for (const auto &p : paths) {
        if (!reorder_path_available(p.path)) {
            std::printf("%-6s  not on this machine\n", p.name);
            continue;
        }
        const double t = median_seconds([&] { reorder_pixels_by(p.path, in.get(), out.get(), pixels); });
        std::printf("%-6s  %8.3f ms  %6.2f x memcpy\n", p.name, t * 1e3, t / copy);
    }
    return 0;
}

// The channel reordering pass against memcpy of the same input bytes.
//
// "warm": both buffers already mapped and touched, so only the pass is
// timed. "fresh": the output buffer is newly obtained each time, as in a
// real run, so the cost of first touching fresh memory is included.
#include "rgbx2bmp.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

constexpr std::size_t pixels_of(std::int64_t side)
{
    return static_cast<std::size_t>(side * side);
}

pixel_bytes filled(std::size_t size)
{
    pixel_bytes buffer = allocate_pixels(size);
    for (std::size_t i = 0; i < size; ++i) {
        buffer[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    }
    return buffer;
}

void reorder_warm(benchmark::State &state)
{
    const std::size_t pixels = pixels_of(state.range(0));
    const pixel_bytes in = filled(pixels * 4);
    const pixel_bytes out = filled(pixels * 3);
    for (auto _ : state) {
        reorder_pixels(in.get(), out.get(), pixels);
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels * 4));
}

void memcpy_warm(benchmark::State &state)
{
    const std::size_t pixels = pixels_of(state.range(0));
    const pixel_bytes in = filled(pixels * 4);
    const pixel_bytes out = filled(pixels * 4);
    for (auto _ : state) {
        std::memcpy(out.get(), in.get(), pixels * 4);
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels * 4));
}

void reorder_fresh(benchmark::State &state)
{
    const std::size_t pixels = pixels_of(state.range(0));
    const image_size size{static_cast<std::int32_t>(state.range(0)),
                          static_cast<std::int32_t>(state.range(0))};
    const rgbx_buffer in{filled(pixels * 4), pixels * 4};
    failure error;
    for (auto _ : state) {
        bgr_buffer out{};
        if (!rgbx_to_bgr(in, size, out, error)) {
            state.SkipWithError("out of memory");
            break;
        }
        benchmark::DoNotOptimize(out.bytes.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels * 4));
}

void memcpy_fresh(benchmark::State &state)
{
    const std::size_t pixels = pixels_of(state.range(0));
    const pixel_bytes in = filled(pixels * 4);
    for (auto _ : state) {
        const pixel_bytes out = allocate_pixels(pixels * 4);
        std::memcpy(out.get(), in.get(), pixels * 4);
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels * 4));
}

} // namespace

// Sides: a frame that fits the caches, a full-HD-sized one, and a large one.
BENCHMARK(reorder_warm)->Arg(64)->Arg(1440)->Arg(8192)->Unit(benchmark::kMicrosecond);
BENCHMARK(memcpy_warm)->Arg(64)->Arg(1440)->Arg(8192)->Unit(benchmark::kMicrosecond);
BENCHMARK(reorder_fresh)->Arg(1440)->Arg(8192)->Unit(benchmark::kMicrosecond);
BENCHMARK(memcpy_fresh)->Arg(1440)->Arg(8192)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

// Reordering the pixels: rgbx_to_bgr, every byte value at every position
// and tail length, a frame larger than the caches, the guard, and the path
// this processor takes. (Every path against guard pages, and a misaligned
// big output: fault_test.cpp, for now.)
#include "rgbx2bmp.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32)
#include <cpuid.h>
#endif

namespace {

rgbx_buffer make_rgbx(const bytes &raw)
{
    rgbx_buffer buffer{allocate_pixels(raw.size()), raw.size()};
    if (!raw.empty()) {
        std::memcpy(buffer.bytes.get(), raw.data(), raw.size());
    }
    return buffer;
}

bytes contents(const bgr_buffer &buffer)
{
    return bytes(buffer.bytes.get(), buffer.bytes.get() + buffer.size);
}

} // namespace

TEST(RgbxToBgr, ReordersChannelsAndDropsTheFourthByte)
{
    rgbx_buffer in = make_rgbx({0x11, 0x22, 0x33, 0x44});
    bgr_buffer out{};
    failure error;
    ASSERT_TRUE(rgbx_to_bgr(in, {1, 1}, out, error));
    EXPECT_EQ(contents(out), (bytes{0x33, 0x22, 0x11}));
}

TEST(RgbxToBgr, EveryByteValueAtEveryPositionPassesThrough)
{
    // Pixel counts around the four- and sixteen-pixel steps of the pass, so
    // every path and every tail length is covered.
    for (const int pixels : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 19, 20, 31, 32, 33, 35, 47, 51}) {
        for (int offset = 0; offset < 256; offset += 51) {
            bytes raw;
            for (int i = 0; i < pixels * 4; ++i) {
                raw.push_back(static_cast<unsigned char>(offset + i * 67));
            }
            rgbx_buffer in = make_rgbx(raw);
            bgr_buffer out{};
            failure error;
            ASSERT_TRUE(rgbx_to_bgr(in, {pixels, 1}, out, error));
            ASSERT_EQ(out.size, static_cast<std::size_t>(pixels) * 3);
            for (int i = 0; i < pixels; ++i) {
                const auto at = static_cast<std::size_t>(i);
                EXPECT_EQ(out.bytes[at * 3], raw[at * 4 + 2]);
                EXPECT_EQ(out.bytes[at * 3 + 1], raw[at * 4 + 1]);
                EXPECT_EQ(out.bytes[at * 3 + 2], raw[at * 4]);
            }
        }
    }
    // All 256 values in each channel, 256 pixels at once.
    bytes raw;
    for (int v = 0; v < 256; ++v) {
        raw.insert(raw.end(), {static_cast<unsigned char>(v), static_cast<unsigned char>(255 - v),
                               static_cast<unsigned char>(v ^ 0x5A), 0xFF});
    }
    rgbx_buffer in = make_rgbx(raw);
    bgr_buffer out{};
    failure error;
    ASSERT_TRUE(rgbx_to_bgr(in, {16, 16}, out, error));
    for (std::size_t v = 0; v < 256; ++v) {
        EXPECT_EQ(out.bytes[v * 3], raw[v * 4 + 2]);
        EXPECT_EQ(out.bytes[v * 3 + 1], raw[v * 4 + 1]);
        EXPECT_EQ(out.bytes[v * 3 + 2], raw[v * 4]);
    }
}

TEST(RgbxToBgr, AFrameLargerThanTheCachesMatchesTheSimpleLoop)
{
    // Big frames take a different store path; an odd pixel count leaves a tail.
    const image_size size{1449, 2048};
    const std::size_t pixels = 1449u * 2048u;
    bytes raw(pixels * 4);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<unsigned char>(i * 7 + (i >> 11));
    }
    rgbx_buffer in = make_rgbx(raw);
    bgr_buffer out{};
    failure error;
    ASSERT_TRUE(rgbx_to_bgr(in, size, out, error));
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        wrong += out.bytes[i * 3] != raw[i * 4 + 2] || out.bytes[i * 3 + 1] != raw[i * 4 + 1] ||
                 out.bytes[i * 3 + 2] != raw[i * 4];
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(RgbxToBgr, AGuardFailureNamesThePixels)
{
    const bytes raw = test_picture(4, 4);
    const image_size sizes[] = {{4, 4}, {-1, 4}, {23171, 23170}};
    for (const auto size : sizes) {
        rgbx_buffer in{allocate_pixels(raw.size()), raw.size() - 4};  // one pixel short of 4x4
        std::memcpy(in.bytes.get(), raw.data(), raw.size());
        bgr_buffer out{};
        failure error;
        EXPECT_FALSE(rgbx_to_bgr(in, size, out, error));
        EXPECT_EQ(error.what + ": " + error.why, "pixels: image size does not match the input buffer")
            << size.width << "x" << size.height;
        EXPECT_FALSE(out.bytes);
    }
}

// ---- POSIX: the path this processor takes -----------------------------------
#ifndef _WIN32

TEST(Reorder, TheVectorPathIsTakenExactlyWhereTheProcessorHasIt)
{
    // Run on a processor without SSSE3 too (qemu-x86_64 -cpu qemu64 in CI):
    // the pass chosen there must not be the vector one, and must be exact.
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
    const bool has_vector = (ecx & bit_SSSE3) != 0;
    EXPECT_EQ(reorder_path_available(reorder_path::vector), has_vector);
    std::printf("this processor %s SSSE3\n", has_vector ? "has" : "lacks");
#elif defined(__aarch64__)
    EXPECT_TRUE(reorder_path_available(reorder_path::vector));
#endif
    EXPECT_TRUE(reorder_path_available(reorder_path::words));
    EXPECT_TRUE(reorder_path_available(reorder_path::bytes));
    // 16-pixel steps with a tail: 1000 pixels, every byte value in every channel.
    bytes raw(4000);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<unsigned char>(i * 131 + i / 256);
    }
    bytes out(3000);
    reorder_pixels(raw.data(), out.data(), 1000);
    for (std::size_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(out[i * 3], raw[i * 4 + 2]) << i;
        ASSERT_EQ(out[i * 3 + 1], raw[i * 4 + 1]) << i;
        ASSERT_EQ(out[i * 3 + 2], raw[i * 4]) << i;
    }
}

#endif

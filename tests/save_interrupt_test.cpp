// Runs that are killed while they write, and runs that overlap.
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <signal.h>
#include <unistd.h>

namespace {

// Names in `dir` that start with a dot: temporary files.
std::vector<std::string> hidden_files(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name[0] == '.') {
            names.push_back(name);
        }
    }
    return names;
}

} // namespace

TEST(Interrupt, AKilledRunNeverLeavesAPartialOutput)
{
    // A frame big enough that writing it takes a while, killed once it has
    // written its first bytes, a quarter, a half and three quarters.
    constexpr int width = 4096;
    constexpr int height = 4096;
    scratch_dir dir;
    const bytes raw = test_picture(width, height);
    write_file(dir / "frame.raw", raw);
    const bytes complete = reference_bmp(width, height, raw);
    const bytes earlier{'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    const auto total = static_cast<long long>(complete.size());

    int killed_while_writing = 0;
    int attempts = 0;
    for (const long long moment : {1LL, total / 4, total / 2, total * 3 / 4}) {
        for (const bool had_earlier : {false, true}) {
            ++attempts;
            SCOPED_TRACE("killed after " + std::to_string(moment) + " bytes" +
                         (had_earlier ? ", earlier output" : ""));
            std::filesystem::remove(dir / "frame.bmp");
            if (had_earlier) {
                write_file(dir / "frame.bmp", earlier);
            }
            run_options options;
            options.cwd = dir.path;
            running_tool run =
                start_tool({std::to_string(width), std::to_string(height), "frame.raw"}, options);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            long long written = 0;
            while ((written = bytes_written(run.pid)) < moment && still_running(run.pid) &&
                   std::chrono::steady_clock::now() < deadline) {
            }
            kill(run.pid, SIGKILL);
            const run_result r = finish_tool(run);
            // Killed or not, the name shows the earlier file (or nothing) or
            // the complete new one: a kill can also land just after the rename.
            const auto output = read_file(dir / "frame.bmp");
            const bool finished = output == complete;
            if (!finished) {
                EXPECT_EQ(output, had_earlier ? std::optional<bytes>(earlier) : std::nullopt);
            }
            EXPECT_TRUE(r.status == -1 || finished) << "status " << r.status;
            killed_while_writing += r.status == -1 && written >= moment && !finished;
            // Nothing else, not even a temporary file.
            EXPECT_EQ(snapshot(dir.path).size(), had_earlier || finished ? 2u : 1u);
        }
    }
    std::printf("%d of %d runs killed while writing\n", killed_while_writing, attempts);
    EXPECT_GE(killed_while_writing, attempts / 2) << "too few runs were caught while writing";
}

TEST(Concurrent, SixteenRunsOnDifferentFrames)
{
    const auto name = [](int i, const char *extension) {
        std::string text = "f";
        text += std::to_string(i);
        text += extension;
        return text;
    };
    scratch_dir dir;
    std::vector<bytes> pictures;
    for (int i = 0; i < 16; ++i) {
        pictures.push_back(test_picture(320 + i, 240));
        write_file(dir / name(i, ".raw"), pictures.back());
    }
    std::vector<running_tool> runs;
    run_options options;
    options.cwd = dir.path;
    for (int i = 0; i < 16; ++i) {
        runs.push_back(start_tool({std::to_string(320 + i), "240", name(i, ".raw")}, options));
    }
    for (auto &run : runs) {
        const run_result r = finish_tool(run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(read_file(dir / name(i, ".bmp")), reference_bmp(320 + i, 240, pictures[static_cast<std::size_t>(i)])) << i;
    }
    EXPECT_TRUE(hidden_files(dir.path).empty());
    EXPECT_EQ(snapshot(dir.path).size(), 32u);
}

TEST(Concurrent, EightRunsWritingTheSameOutputLeaveOneCompleteFile)
{
    // same.r01 ... same.r08 all give same.bmp; each holds a different picture.
    constexpr int width = 1021;
    constexpr int height = 769;
    scratch_dir dir;
    std::vector<bytes> expected;
    for (int i = 1; i <= 8; ++i) {
        bytes raw = test_picture(width, height);
        for (std::size_t at = 0; at < raw.size(); at += 4) {
            raw[at] = static_cast<unsigned char>(raw[at] + i * 29);  // a different red each
        }
        write_file(dir / ("same.r0" + std::to_string(i)), raw);
        expected.push_back(reference_bmp(width, height, raw));
    }
    for (int round = 0; round < 3; ++round) {
        std::vector<running_tool> runs;
        run_options options;
        options.cwd = dir.path;
        for (int i = 1; i <= 8; ++i) {
            runs.push_back(start_tool({std::to_string(width), std::to_string(height),
                                       "same.r0" + std::to_string(i)}, options));
        }
        for (auto &run : runs) {
            const run_result r = finish_tool(run);
            EXPECT_EQ(r.status, 0) << r.err;
        }
        const auto output = read_file(dir / "same.bmp");
        ASSERT_TRUE(output);
        int matches = 0;
        for (const auto &candidate : expected) {
            matches += *output == candidate;
        }
        EXPECT_EQ(matches, 1) << "round " << round;
        EXPECT_TRUE(hidden_files(dir.path).empty());
        EXPECT_EQ(snapshot(dir.path).size(), 9u);
    }
}

// Runs that are killed while they write, and runs that overlap.
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Names in `dir` that start with a dot: the tool's temporary files.
std::vector<std::string> hidden_files(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // directory_iterator skips "." and "..", so each dot name found here is a real entry.
        if (name[0] == '.') {
            names.push_back(name);
        }
    }
    return names;
}

} // namespace

// Exit status sorts the rounds. Status 0 means the run beat the kill, so the output must be
// complete; otherwise frame.bmp must be just as it was before the run.
TEST(Interrupt, AKilledRunNeverLeavesAPartialOutput)
{
    // A frame big enough that writing it takes a while; killed at the moment
    // its temporary file appears, and at a spread of later moments.
    constexpr int width = 4096;
    constexpr int height = 4096;
    scratch_dir dir;
    const bytes raw = test_picture(width, height);
    write_file(dir / "frame.raw", raw);
    const bytes complete = reference_bmp(width, height, raw);
    // These seven bytes match neither a whole bitmap nor the start of one, so an untouched old
    // output can be told from a new one.
    const bytes earlier{'e', 'a', 'r', 'l', 'i', 'e', 'r'};

    int killed_while_writing = 0;
    for (int attempt = 0; attempt < 12; ++attempt) {
        // Odd attempts start with an output already in place, even ones with none.
        const bool had_earlier = attempt % 2 == 1;
        std::filesystem::remove(dir / "frame.bmp");
        // A temporary file left by the previous round would be counted in this round's leftovers.
        for (const auto &name : hidden_files(dir.path)) {
            std::filesystem::remove(dir / name);
        }
        if (had_earlier) {
            write_file(dir / "frame.bmp", earlier);
        }
        run_options options;
        options.cwd = dir.path;
        running_tool run = start_tool({std::to_string(width), std::to_string(height), "frame.raw"}, options);
        // Wait for the temporary file, then a little longer on later attempts.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (hidden_files(dir.path).empty() && std::chrono::steady_clock::now() < deadline &&
               waitpid(run.pid, nullptr, WNOHANG | WNOWAIT) == 0) {
            std::this_thread::yield();
        }
        // The integer division comes first, so attempts pair up: 0 and 1 sleep 0 ms, 2 and 3 sleep
        // 4 ms, 10 and 11 sleep 20 ms. Each delay is thus tried with and without an earlier
        // output.
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt / 2 * 4));
        // SIGKILL cannot be caught, so the tool gets no chance to remove its temporary file.
        kill(run.pid, SIGKILL);
        const run_result r = finish_tool(run);

        const auto output = read_file(dir / "frame.bmp");
        if (r.status == 0) {
            EXPECT_EQ(output, complete) << "attempt " << attempt;  // it finished first
            EXPECT_TRUE(hidden_files(dir.path).empty());
            continue;
        }
        ++killed_while_writing;
        if (had_earlier) {
            EXPECT_EQ(output, earlier) << "attempt " << attempt;
        } else {
            EXPECT_FALSE(output) << "attempt " << attempt;
        }
        // What may be left is the hidden temporary file, and only that.
        const auto leftovers = hidden_files(dir.path);
        ASSERT_LE(leftovers.size(), 1u);
        for (const auto &name : leftovers) {
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(name.rfind(".frame.bmp.", 0), 0u) << name;
        }
        // frame.raw always counts as one; a leftover and the earlier frame.bmp can bring it to
        // three.
        EXPECT_EQ(snapshot(dir.path).size(), 1 + leftovers.size() + (had_earlier ? 1 : 0));
    }
    std::printf("%d of 12 runs killed while writing\n", killed_while_writing);
    EXPECT_GE(killed_while_writing, 6) << "too few runs were caught while writing";
}

TEST(Concurrent, SixteenRunsOnDifferentFrames)
{
    scratch_dir dir;
    std::vector<bytes> pictures;
    for (int i = 0; i < 16; ++i) {
        // Widths 320 to 335 cover every row padding: 320 gives 960 bytes and needs none, 321 gives
        // 963 and needs 1, 323 gives 969 and needs 3.
        pictures.push_back(test_picture(320 + i, 240));
        write_file(dir / ("f" + std::to_string(i) + ".raw"), pictures.back());
    }
    std::vector<running_tool> runs;
    run_options options;
    options.cwd = dir.path;
    // Every run is started before the first is waited for, so that they can overlap.
    for (int i = 0; i < 16; ++i) {
        runs.push_back(start_tool({std::to_string(320 + i), "240", "f" + std::to_string(i) + ".raw"}, options));
    }
    for (auto &run : runs) {
        const run_result r = finish_tool(run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(read_file(dir / ("f" + std::to_string(i) + ".bmp")), reference_bmp(320 + i, 240, pictures[static_cast<std::size_t>(i)])) << i;
    }
    EXPECT_TRUE(hidden_files(dir.path).empty());
    // Sixteen inputs and sixteen outputs.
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
            // i * 29 runs from 29 to 232, below 256, so the eight shifts stay distinct even where
            // the sum wraps in the cast.
            raw[at] = static_cast<unsigned char>(raw[at] + i * 29);  // a different red each
        }
        write_file(dir / ("same.r0" + std::to_string(i)), raw);
        expected.push_back(reference_bmp(width, height, raw));
    }
    // From the second round on, same.bmp already exists and the runs compete to replace it.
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
        // Any of the eight pictures may win. No match means a mixed or cut file; more than one
        // would mean the pictures are not distinct.
        EXPECT_EQ(matches, 1) << "round " << round;
        EXPECT_TRUE(hidden_files(dir.path).empty());
        // Eight inputs and the one shared output.
        EXPECT_EQ(snapshot(dir.path).size(), 9u);
    }
}

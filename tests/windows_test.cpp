// What a naive Windows port gets wrong: Unicode names, text-mode reads,
// replacing an existing file, one file under two names, and an input cut
// short while its bands are read (sizes past 32 bits: input_test).
#include "support.h"
#include "windows_calls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <windows.h>

namespace fs = std::filesystem;

namespace {

// A path from UTF-8 (std::string paths are read in the ANSI code page).
fs::path utf8_path(const std::string &dir, const std::string &name)
{
    // Copying byte by byte into char8_t makes the path constructor decode the name as UTF-8; the
    // directory part still goes through the narrow constructor.
    return fs::path(dir) / fs::path(std::u8string(name.begin(), name.end()));
}

// Returns void because ASSERT_TRUE needs it; a failed assertion leaves only this helper, and the
// calling test runs on.
void write_bytes(const fs::path &path, const bytes &content)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
    // Flushing here brings a failed write to light, where the destructor would swallow it.
    ASSERT_TRUE(out.flush());
}

// A missing file gives nullopt, distinct from an empty file, so comparing the result with expected
// bytes fails the test without throwing.
std::optional<bytes> read_bytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

run_result convert(const scratch_dir &dir, const std::vector<std::string> &args)
{
    run_options options;
    options.cwd = dir.path;
    return run_tool(args, options);
}

} // namespace

TEST(Windows, UnicodeNamesAreKeptAndTheLastThreeCharactersReplaced)
{
    // In the second pair the last three characters take nine bytes. Cutting three bytes would
    // remove only the final character and leave the other two in front of "bmp".
    const std::pair<std::string, std::string> names[] = {
        {"\xE6\x97\xA5\xE6\x9C\xAC.raw", "\xE6\x97\xA5\xE6\x9C\xAC.bmp"},  // 日本.raw
        {"frame.\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "frame.bmp"},       // frame.日本語
    };
    for (const auto &[input, output] : names) {
        scratch_dir dir;
        const bytes raw = test_picture(3, 2);
        write_bytes(utf8_path(dir.path, input), raw);
        const run_result r = convert(dir, {"3", "2", input});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(read_bytes(utf8_path(dir.path, output)), reference_bmp(3, 2, raw)) << output;
        // Input and output only: a wrongly decoded name would show up as an extra file.
        EXPECT_EQ(snapshot(dir.path).size(), 2u);
    }
    // A message names the file in UTF-8.
    scratch_dir dir;
    const run_result r = convert(dir, {"1", "1", "\xE6\x97\xA5\xE6\x9C\xAC.raw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "rgbx2bmp: \xE6\x97\xA5\xE6\x9C\xAC.raw: " + reason_text(ENOENT) + "\n");
}

TEST(Windows, BytesThatTextModeWouldTranslateArriveUnchanged)
{
    // 0x1A ends a text-mode read; 0x0D 0x0A would become 0x0A.
    scratch_dir dir;
    bytes raw;
    for (int i = 0; i < 4 * 4 * 4; ++i) {
        // The 64 bytes cycle 1A, 0D, 0A, so a text-mode read would stop at the very first byte,
        // and each 0D is followed by an 0A.
        raw.push_back(static_cast<unsigned char>(i % 3 == 0 ? 0x1A : i % 3 == 1 ? 0x0D : 0x0A));
    }
    write_file(dir / "ctrl.raw", raw);
    const run_result r = convert(dir, {"4", "4", "ctrl.raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "ctrl.bmp"), reference_bmp(4, 4, raw));
}

TEST(Windows, AnExistingOutputIsReplacedAndKeepsItsAttributes)
{
    scratch_dir dir;
    const bytes raw = test_picture(5, 3);
    write_file(dir / "pic.raw", raw);
    // Longer than a 5 by 3 bitmap, so any old tail left behind would break the comparison below.
    write_file(dir / "pic.bmp", bytes(1000, 0xEE));
    const std::wstring name = (fs::path(dir.path) / "pic.bmp").wstring();
    // Renaming a fresh file over this one would lose the hidden attribute, which is why it is set
    // before the run.
    ASSERT_TRUE(SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN));
    const run_result r = convert(dir, {"5", "3", "pic.raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "pic.bmp"), reference_bmp(5, 3, raw));
    EXPECT_NE(GetFileAttributesW(name.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_EQ(snapshot(dir.path).size(), 2u);  // no temporary file left

    // A read-only one is refused, as a plain write would be.
    ASSERT_TRUE(SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_READONLY));
    const run_result refused = convert(dir, {"5", "3", "pic.raw"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "rgbx2bmp: pic.bmp: " + reason_text(EACCES) + "\n");
    // Windows by default refuses to delete a read-only file, so the attribute is cleared before
    // the scratch directory goes away.
    SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(Windows, TheSameFileUnderTwoNamesIsRecognised)
{
    scratch_dir dir;
    write_file(dir / "pic.raw", test_picture(2, 2));
    // Both directory entries lead to one file, so comparing path text cannot reveal the clash. The
    // link needs pic.raw to exist first.
    fs::create_hard_link(dir / "pic.raw", dir / "pic.bmp");
    const auto before = snapshot(dir.path);
    const run_result r = convert(dir, {"2", "2", "pic.raw"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "rgbx2bmp: pic.raw: the output name pic.bmp would replace the input\n");
    EXPECT_EQ(snapshot(dir.path), before);
}

TEST(Windows, AKilledRunLeavesNoTemporaryFile)
{
    // Killed once its temporary file exists: the file is marked for deletion
    // until it is complete, so the end of the process takes it away.
    constexpr int side = 4096;
    scratch_dir dir;
    const bytes raw = test_picture(side, side);
    write_file(dir / "frame.raw", raw);
    const bytes earlier{'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    int caught = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Reset on each attempt, because the previous run may have finished and replaced it.
        write_file(dir / "frame.bmp", earlier);
        run_options options;
        options.cwd = dir.path;
        running_tool run = start_tool({std::to_string(side), std::to_string(side), "frame.raw"}, options);
        HANDLE process = reinterpret_cast<HANDLE>(run.process);
        bool seen = false;
        // The zero timeout only polls, so the loop also ends when the process exits before its
        // temporary file is noticed.
        while (!seen && WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
            for (const auto &entry : fs::directory_iterator(dir.path)) {
                seen = seen || entry.path().filename().string().rfind(".frame.bmp.", 0) == 0;
            }
        }
        // Delays of 0, 5, 10 and 15 ms spread the kills over different stages of the write.
        Sleep(static_cast<DWORD>(attempt * 5));
        // Counts only kills that succeed: nothing is terminated if no temporary file was seen, and
        // the call fails on a process that has already exited.
        caught += seen && TerminateProcess(process, 9);
        // Termination is asynchronous, so the run is finished before the directory is inspected.
        finish_tool(run);
        const auto output = read_file(dir / "frame.bmp");
        // Either content is valid, depending on whether the kill came before or after the
        // replacement; a partial bitmap matches neither.
        EXPECT_TRUE(output == earlier || output == reference_bmp(side, side, raw)) << attempt;
        EXPECT_EQ(snapshot(dir.path).size(), 2u) << "attempt " << attempt;
    }
    // Printed rather than asserted, since the number depends on timing.
    std::printf("%d of 4 runs killed while writing\n", caught);
}

TEST(Windows, ANameOfFewerThanThreeCharactersIsRefusedInCharacters)
{
    // 日本 is 6 bytes and 😀 4, but the output name replaces three
    // characters, so the message counts characters.
    for (const std::string name : {"\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80", "ab"}) {
        scratch_dir dir;
        // No input file is created, so getting this message instead of ENOENT shows that the
        // name's length is judged first.
        const run_result r = convert(dir, {"1", "1", name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "rgbx2bmp: " + name +
                             ": file name too short to form the output name (at least 3 characters)\n");
        EXPECT_EQ(snapshot(dir.path).size(), 0u);
    }
}

namespace {

// The band reads of the input (those at an offset), counted from 1; at the
// nth the file is cut to `cut_size` by another handle first.
int band_reads = 0;
int cut_at = 0;
std::int64_t cut_size = 0;
std::wstring cut_name;

BOOL WINAPI cutting_read(HANDLE file, LPVOID to, DWORD count, LPDWORD done, LPOVERLAPPED where)
{
    if (where != nullptr && ++band_reads == cut_at) {
        HANDLE other = CreateFileW(cut_name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = cut_size;
        EXPECT_TRUE(other != INVALID_HANDLE_VALUE &&
                    SetFileInformationByHandle(other, FileEndOfFileInfo, &end, sizeof end));
        CloseHandle(other);
    }
    return ReadFile(file, to, count, done, where);
}

} // namespace

TEST(Windows, AnInputCutShortWhileItsBandsAreReadFailsAsAReadDoes)
{
    // A 1024x1024 frame, four bands: cut at the first band's read and at
    // the third's, to nothing and to half, over a new and an earlier output.
    const bytes raw = test_picture(1024, 1024);
    const windows_calls saved = system_calls;
    system_calls.read_file = cutting_read;
    for (const int nth : {1, 3}) {
        for (const std::int64_t size : {std::int64_t{0}, std::int64_t{1024} * 1024 * 2}) {
            for (const bool earlier : {false, true}) {
                SCOPED_TRACE("read " + std::to_string(nth) + ", cut to " + std::to_string(size) +
                             (earlier ? ", over an earlier output" : ", a new output"));
                scratch_dir dir;
                const std::string name = dir / "pic.raw";
                write_input_and_earlier(dir, raw, earlier);
                band_reads = 0;
                cut_at = nth;
                cut_size = size;
                cut_name = utf8_path(dir.path, "pic.raw").wstring();
                rgbx_input in{};
                failure error;
                EXPECT_FALSE(read_rgbx_file(name.c_str(), {1024, 1024}, in, error) &&
                             write_bmp24((dir / "pic.bmp").c_str(), {1024, 1024}, in, error));
                EXPECT_EQ(error.what, name);
                EXPECT_EQ(error.why, "cut short while being read: needs 4194304 bytes for a 1024x1024 image, has " +
                                         std::to_string(size));
                expect_input_and_earlier_alone(dir, earlier);
            }
        }
    }
    system_calls = saved;
}

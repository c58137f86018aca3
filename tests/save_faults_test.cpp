// Saving, through direct calls with system calls made to fail on purpose
// through the library's table of calls: failed writes, closes and
// truncations reported, the temporary file's name. Why each rung gives way
// to the next (a failed link or rename, a refusal of a sandbox or a file
// system) is tested in save_ladder_test.cpp.
#include "platform.h"
#include "posix_calls.h"
#include "rgbx2bmp.h"
#include "support.h"
#include "fault_calls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// True for ".out.bmp." and six characters from [a-z0-9], as documented.
bool documented(const std::string &name)
{
    const std::string prefix = ".out.bmp.";
    return name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0 &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", prefix.size()) == std::string::npos;
}

} // namespace

namespace {
// No unnamed files, as on a file system without O_TMPFILE.
void without_unnamed_files(fault_calls &calls)
{
    calls.fail<&posix_calls::openat>(0, EOPNOTSUPP, unnamed_open);
}
// The same, recording the names of the files created exclusively.
void without_unnamed_files(fault_calls &calls, std::vector<std::string> &created)
{
    calls.on<&posix_calls::openat>([&created](auto real, int dir, const char *name, int flags, mode_t mode) {
        if (unnamed_open(dir, name, flags, mode)) {
            errno = EOPNOTSUPP;
            return -1;
        }
        if ((flags & O_EXCL) != 0) {
            created.emplace_back(name);
        }
        return real(dir, name, flags, mode);
    });
}
std::uint64_t fixed_seed()
{
    return 42;
}
} // namespace

TEST(WriteBmp24, AOneOffWriteFailureInAnyBatchIsReported)
{
    // 1 x 3000 pixels: two spans a row, so the rows go out in several batches.
    // With unnamed files and without (a named temporary): nothing stays.
    const bytes raw = test_picture(1, 3000);
    const bgr_buffer pixels = bgr_of(raw, {1, 3000});
    for (const int call : {1, 2, 3}) {
        for (const bool earlier : {false, true}) {
            for (const bool unnamed : {true, false}) {
                fault_calls calls;
                calls.fail<&posix_calls::writev>(call, EIO);
                if (!unnamed) {
                    without_unnamed_files(calls);
                }
                scratch_dir dir;
                if (earlier) {
                    write_file(dir / "out.bmp", bytes{'o', 'l', 'd'});
                }
                const auto before = snapshot(dir.path);
                failure error;
                EXPECT_FALSE(write_bmp24((dir / "out.bmp").c_str(), {1, 3000}, pixels, error)) << call;
                EXPECT_EQ(error.why, "Input/output error");
                EXPECT_EQ(snapshot(dir.path), before) << "call " << call << (unnamed ? "" : ", named");
            }
        }
    }
}

TEST(WriteBmp24, TheTemporaryFileIsHiddenAndNamedAsDocumented)
{
    const bytes raw = test_picture(2, 2);
    const bgr_buffer pixels = bgr_of(raw, {2, 2});
    failure error;

    // Unnamed files: a replacement is named only to be renamed from.
    std::vector<std::string> renamed_from;
    {
        fault_calls calls;
        calls.on<&posix_calls::renameat>([&](auto real, int from_dir, const char *from, int to_dir, const char *to) {
            if (std::strcmp(from, to) != 0) {
                renamed_from.emplace_back(from);
            }
            return real(from_dir, from, to_dir, to);
        });
        scratch_dir dir;
        write_file(dir / "out.bmp", bytes{'o', 'l', 'd'});
        ASSERT_TRUE(write_bmp24((dir / "out.bmp").c_str(), {2, 2}, pixels, error)) << error.why;
        ASSERT_EQ(renamed_from.size(), 1u);
        EXPECT_TRUE(documented(renamed_from[0])) << renamed_from[0];
        EXPECT_EQ(snapshot(dir.path).size(), 1u);
    }

    // The named fallback: the same pattern, and a taken name makes it try
    // another one.
    fault_calls calls;
    std::vector<std::string> created;
    without_unnamed_files(calls, created);
    system_calls.name_seed = fixed_seed;
    scratch_dir dir;
    ASSERT_TRUE(write_bmp24((dir / "out.bmp").c_str(), {2, 2}, pixels, error)) << error.why;
    ASSERT_EQ(created.size(), 1u);
    const std::string first = created[0];
    EXPECT_TRUE(documented(first)) << first;
    EXPECT_EQ(snapshot(dir.path).size(), 1u);

    write_file(dir / first, bytes{'t', 'a', 'k', 'e', 'n'});
    created.clear();
    ASSERT_TRUE(write_bmp24((dir / "out.bmp").c_str(), {2, 2}, pixels, error)) << error.why;
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0], first);
    EXPECT_NE(created[1], first);
    EXPECT_TRUE(documented(created[1])) << created[1];
    EXPECT_EQ(read_file(dir / first), (bytes{'t', 'a', 'k', 'e', 'n'}));
    EXPECT_EQ(read_file(dir / "out.bmp"), reference_bmp(2, 2, raw));
    EXPECT_EQ(snapshot(dir.path).size(), 2u);

    // A 255-byte output name: the temporary name is shortened to fit.
    const std::string long_name = std::string(251, 'n') + ".bmp";
    created.clear();
    ASSERT_TRUE(write_bmp24((dir / long_name).c_str(), {2, 2}, pixels, error)) << error.why;
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].size(), 255u);
    EXPECT_EQ(created[0].rfind("." + std::string(247, 'n') + ".", 0), 0u) << created[0];
    EXPECT_EQ(read_file(dir / long_name), reference_bmp(2, 2, raw));

    // A long name of two-byte characters is cut between characters.
    std::string accented;
    for (int i = 0; i < 125; ++i) {
        accented += "\xC3\xA9";  // é
    }
    accented += ".bmp";  // 254 bytes
    created.clear();
    ASSERT_TRUE(write_bmp24((dir / accented).c_str(), {2, 2}, pixels, error)) << error.why;
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].rfind("." + accented.substr(0, 246) + ".", 0), 0u) << created[0];
}

TEST(WriteBmp24, AFailingCloseOrTruncateIsReported)
{
    // A failed close of a filled file means its data may not be stored:
    // nothing of it stays, the earlier output neither changes nor is written
    // in place after all. In place, a failed close or truncate is reported.
    const bytes raw = test_picture(5, 3);
    const bgr_buffer pixels = bgr_of(raw, {5, 3});
    const auto picture_size = static_cast<off_t>(reference_bmp(5, 3, raw).size());
    enum { none, earlier, linked } const kinds[] = {none, earlier, linked};
    for (const bool unnamed : {true, false}) {
        for (const auto kind : kinds) {
            for (const bool truncate : {false, true}) {
                if (truncate && kind != linked) {
                    continue;  // only a file written in place is cut to size
                }
                SCOPED_TRACE(testing::Message() << (unnamed ? "unnamed" : "named") << ", kind " << static_cast<int>(kind)
                                                << (truncate ? ", ftruncate" : ", close"));
                fault_calls calls;
                if (!unnamed) {
                    without_unnamed_files(calls);
                }
                if (truncate) {
                    calls.fail<&posix_calls::ftruncate>(0, EIO);
                } else {
                    // The close of a file that holds the whole picture (a
                    // filled temporary, a new output, an output written in place).
                    fail_filled_close(calls, picture_size);
                }
                scratch_dir dir;
                if (kind != none) {
                    write_file(dir / "out.bmp", bytes(400, 'o'));  // longer than the picture
                }
                if (kind == linked) {
                    ASSERT_EQ(link((dir / "out.bmp").c_str(), (dir / "other.bmp").c_str()), 0);
                }
                const auto before = snapshot(dir.path);
                failure error;
                EXPECT_FALSE(write_bmp24((dir / "out.bmp").c_str(), {5, 3}, pixels, error));
                EXPECT_EQ(error.why, "Input/output error");
                if (kind != linked) {
                    EXPECT_EQ(snapshot(dir.path), before);
                } else {
                    EXPECT_EQ(snapshot(dir.path).size(), 2u);
                }
            }
        }
    }
}

TEST(TemporarySuffix, NearbySeedsGiveDifferentNames)
{
    // Six characters of 36 each: nearby seeds give different names.
    std::set<std::string> names;
    for (std::uint64_t seed = 0; seed < 10000; ++seed) {
        names.insert(temporary_suffix(seed));
    }
    EXPECT_GT(names.size(), 9990u);
}

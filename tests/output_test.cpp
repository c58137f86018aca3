// The output as the real binary leaves it: a new one with the mode of any
// new file, an earlier one replaced, closed standard streams, outputs that
// cannot be written; and write_bmp24 called directly. How the output is
// saved, case by case, is tested in the save_*_test.cpp programs.
#include "rgbx2bmp.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include <sys/stat.h>

namespace {

// unsigned, not mode_t: MSVC's C library has no mode_t.
unsigned file_mode(const std::string &path)
{
    struct stat info {};
    // The mask drops the file-type bits and keeps permissions, set-ID and sticky bits. A file that
    // cannot be examined gives 0, which matches none of the modes expected below, so a missing
    // output fails the check.
    return stat(path.c_str(), &info) == 0 ? static_cast<unsigned>(info.st_mode) & 07777u : 0u;
}

} // namespace

TEST(Convert, NewOutputGetsTheModeOfAnOrdinaryNewFile)
{
    POSIX_ONLY("the umask");
    for (const unsigned mask : {022u, 077u, 0u}) {
        // A fresh directory for each mask: an output left by the previous round would be replaced
        // with its mode kept, and the new mask would not show.
        scratch_dir dir;
        write_file(dir / "pic.raw", test_picture(2, 2));
        run_options options;
        options.umask_value = mask;
        convert_ok(dir, {"2", "2", "pic.raw"}, options);
        // 0666 less the mask: 022 gives 0644, 077 gives 0600 and 0 gives 0666.
        EXPECT_EQ(file_mode(dir / "pic.bmp"), 0666u & ~mask) << mask;
    }
}

TEST(Convert, ClosedStandardStreamsChangeNothing)
{
    // With a standard descriptor closed, the files the tool opens get it.
    POSIX_ONLY("closed descriptors");
    for (const int fd : {0, 1, 2}) {
        for (const bool earlier : {false, true}) {
            scratch_dir dir;
            const bytes raw = test_picture(4, 3);
            write_file(dir / "pic.raw", raw);
            if (earlier) {
                write_file(dir / "pic.bmp", bytes(10, 0xEE));
            }
            run_options options;
            options.cwd = dir.path;
            options.closed_fd = fd;
            const run_result r = run_tool({"4", "3", "pic.raw"}, options);
            EXPECT_EQ(r.status, 0) << "descriptor " << fd << ": " << r.err;
            EXPECT_EQ(read_file(dir / "pic.bmp"), reference_bmp(4, 3, raw)) << fd;
            // Just the input and the output; a leftover temporary file would be a third entry.
            EXPECT_EQ(snapshot(dir.path).size(), 2u) << fd;
        }
    }
}

TEST(Convert, AnEarlierOutputIsReplaced)
{
    scratch_dir dir;
    const bytes raw = test_picture(4, 3);
    write_file(dir / "pic.raw", raw);
    // Far longer than the new output of 54 + 3 x 12 = 90 bytes, so old bytes left past its end
    // would break the comparison.
    write_file(dir / "pic.bmp", bytes(100000, 0xEE));
    convert_ok(dir, {"4", "3", "pic.raw"});
    EXPECT_EQ(read_file(dir / "pic.bmp"), reference_bmp(4, 3, raw));
    EXPECT_EQ(snapshot(dir.path).size(), 2u);
}

TEST(Failure, OutputsThatCannotBeWrittenLeaveEverythingAsItWas)
{
    run_options nobody;
    // Root is not held back by permission bits, so the cases that rest on them run as an
    // unprivileged user.
    nobody.as_nobody = true;
    // Each size limit falls short of the whole output: 16x16 takes 54 + 16 x 48 = 822 bytes
    // against 600, and 3x2, with rows of 9 bytes padded to 12, takes 54 + 2 x 12 = 78 against 60,
    // 40 and 1.
    expect_failures({
        {"directory in the way", {"3", "2", "taken.raw"}, said("taken.bmp", EISDIR)},
        {"file-size limit, earlier output", {"16", "16", "old.raw"}, "old.bmp: File too large",
         file_size_limit(600)},
        {"file-size limit, new output", {"3", "2", "pic.raw"}, "pic.bmp: File too large",
         file_size_limit(60)},
        {"limit inside the header", {"3", "2", "pic.raw"}, "pic.bmp: File too large",
         file_size_limit(40)},
        {"a limit of one byte: the first write moves one", {"3", "2", "pic.raw"},
         "pic.bmp: File too large", file_size_limit(1)},
        {"directory in the way, in a read-only directory", {"3", "2", "locked/taken.raw"},
         "locked/taken.bmp: Is a directory", nobody},
        {"read-only directory", {"3", "2", "locked/pic.raw"},
         "locked/pic.bmp: Permission denied", nobody},
    },
                    [](const scratch_dir &dir) {
                        std::filesystem::create_directory(dir / "locked");
                        write_file(dir / "locked/pic.raw", test_picture(3, 2));
                        write_file(dir / "locked/taken.raw", test_picture(3, 2));
                        std::filesystem::create_directory(dir / "locked/taken.bmp");
                        // Locked only after it is filled, since without the write bit an ordinary
                        // user can add no entry.
                        ASSERT_EQ(chmod((dir / "locked").c_str(), 0555), 0);
                        // The scratch directory itself is open to everyone, so a refusal comes
                        // from "locked" and not from its parent.
                        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
                    });
    // A write-protected earlier output is not replaced, as it would not be
    // overwritten in place.
    expect_failures({{"read-only earlier output", {"16", "16", "old.raw"},
                      "old.bmp: Permission denied", nobody}},
                    [](const scratch_dir &dir) {
                        ASSERT_EQ(chmod((dir / "old.bmp").c_str(), 0444), 0);
                        // Replacing a file by rename needs write permission on the directory
                        // alone, which is granted here; what stands in the way is the 0444 of
                        // old.bmp itself.
                        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
                    });
}

TEST(WriteBmp24, ReplacesAnEarlierFileAndKeepsItsMode)
{
#ifdef _WIN32
    GTEST_SKIP() << "POSIX permission bits";
#else
    scratch_dir dir;
    const std::string name = dir / "out.bmp";
    write_file(name, bytes(500, 0xAB));
    // Under the common umask of 022 a new file would get 0644, so 0640 shows that the mode was
    // carried over.
    ASSERT_EQ(chmod(name.c_str(), 0640), 0);
    const bytes raw = test_picture(5, 3);
    const bgr_buffer bgr = bgr_of(raw, {5, 3});
    failure error;
    ASSERT_TRUE(write_bmp24(name.c_str(), {5, 3}, bgr, error)) << error.why;
    EXPECT_EQ(read_file(name), reference_bmp(5, 3, raw));
    struct stat info {};
    ASSERT_EQ(stat(name.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(snapshot(dir.path).size(), 1u);  // no temporary file left
#endif
}

TEST(WriteBmp24, AMissingDirectoryIsReported)
{
    scratch_dir dir;
    const std::string name = dir / "no/such/out.bmp";
    // A 0x0 picture has no pixel bytes, so the empty buffer agrees with the size and the path is
    // what fails.
    bgr_buffer bgr{allocate_pixels(0), 0};
    failure error;
    EXPECT_FALSE(write_bmp24(name.c_str(), {0, 0}, bgr, error));
    EXPECT_EQ(error.what, name);
    EXPECT_EQ(error.why, missing_directory_reason());
}

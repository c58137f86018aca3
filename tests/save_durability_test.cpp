// A power cut just after a replacement leaves the old picture or the new
// one, never an empty or torn file. On loop images of ext4 and XFS: the old
// output is made durable, the real binary replaces it (renamed over it, or,
// with a second hard link, written in place), another program fsyncs a file
// on that file system (on XFS that writes the log holding the rename), and
// the power is cut at once by FS_IOC_SHUTDOWN with
// FS_SHUTDOWN_FLAG_NOLOGFLUSH; mounted again, the output is read back.
// bench/durability.sh is the long version: btrfs, later cuts, variants.
// Skipped without root, loop devices, mkfs.ext4 or mkfs.xfs.
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// FS_IOC_SHUTDOWN and FS_SHUTDOWN_FLAG_NOLOGFLUSH (linux/fs.h of newer
// kernels; xfs_fs.h's XFS_IOC_GOINGDOWN).
constexpr unsigned long shutdown_request = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t no_log_flush = 2;

bool cut_power(const std::string &mount_point)
{
    const int fd = open(mount_point.c_str(), O_RDONLY | O_DIRECTORY);
    std::uint32_t flags = no_log_flush;
    const bool done = fd >= 0 && ioctl(fd, shutdown_request, &flags) == 0;
    const int code = errno;
    if (fd >= 0) {
        close(fd);
    }
    errno = code; // the reason of a refusal, for the skip
    return done;
}

// Another program's fsync of a file of its own on the same file system.
void fsync_elsewhere(const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "log\n", 4), 4);
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(close(fd), 0);
}

std::string in_quotes(const std::string &s)
{
    return "'" + s + "'";
}

// A file system in an image under a scratch directory, mounted through a
// loop device while the test wants it.
class power_cut : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        const std::string fs = GetParam();
        if (!running_as_root()) {
            GTEST_SKIP() << "needs root to mount a loop image";
        }
        if (access("/dev/loop-control", W_OK) != 0) {
            GTEST_SKIP() << "no loop devices (/dev/loop-control)";
        }
        if (!have_program("mkfs." + fs)) {
            GTEST_SKIP() << "mkfs." << fs << " is not installed";
        }
        image = dir / "fs.img";
        point = dir / "mnt";
        // XFS wants at least 300 MiB; the image is sparse.
        const std::string make = "truncate -s 320M " + in_quotes(image) + " && mkdir " + in_quotes(point) +
                                 (fs == "xfs" ? " && mkfs.xfs -q -f " : " && mkfs.ext4 -q -F ") + in_quotes(image);
        ASSERT_EQ(run_command(make + " 2>&1").status, 0) << make;
        if (!mount()) {
            GTEST_SKIP() << "cannot mount a loop image of " << fs;
        }
        if (!cut_power(point)) {
            // An old kernel, or an emulator that does not pass the request on.
            GTEST_SKIP() << "FS_IOC_SHUTDOWN on " << fs << ": " << std::strerror(errno);
        }
        unmount();
    }

    void TearDown() override
    {
        if (mounted) {
            unmount();
        }
    }

    bool mount()
    {
        mounted = run_command("mount -o loop " + in_quotes(image) + " " + in_quotes(point) + " 2>&1").status == 0;
        return mounted;
    }

    void unmount()
    {
        EXPECT_EQ(run_command("umount " + in_quotes(point) + " 2>&1").status, 0);
        mounted = false;
    }

    scratch_dir dir;
    std::string image;
    std::string point;
    bool mounted = false;
};

TEST_P(power_cut, leaves_the_old_or_the_new_picture)
{
    const int width = 256;
    const int height = 256;
    const bytes old_raw = test_picture(width, height);
    bytes new_raw = old_raw;
    for (auto &byte : new_raw) {
        byte = static_cast<unsigned char>(byte ^ 0x5A);
    }
    const bytes old_bmp = reference_bmp(width, height, old_raw);
    const bytes new_bmp = reference_bmp(width, height, new_raw);
    for (const bool linked : {false, true}) {
        for (int trial = 0; trial < 3; ++trial) {
            SCOPED_TRACE(std::string(linked ? "hard-linked output, written in place" : "output renamed over") +
                         ", trial " + std::to_string(trial));
            ASSERT_TRUE(mount());
            const std::string sub = point + "/d" + std::to_string(trial) + (linked ? "l" : "r");
            ASSERT_EQ(run_command("mkdir " + in_quotes(sub)).status, 0);
            write_file(sub + "/pic.bmp", old_bmp);
            if (linked) {
                ASSERT_EQ(link((sub + "/pic.bmp").c_str(), (sub + "/link.bmp").c_str()), 0);
            }
            write_file(sub + "/pic.raw", new_raw);
            ASSERT_EQ(run_command("sync -f " + in_quotes(sub + "/pic.bmp")).status, 0);

            const run_result r = run_tool({std::to_string(width), std::to_string(height), sub + "/pic.raw"});
            ASSERT_EQ(r.status, 0) << r.err;
            fsync_elsewhere(point + "/log");
            ASSERT_TRUE(cut_power(point));
            unmount();

            ASSERT_TRUE(mount());
            const auto after = read_file(sub + "/pic.bmp");
            if (!after) {
                // What the directory holds after the cut, to tell a lost
                // name from a name whose file is gone.
                const int fd = open((sub + "/pic.bmp").c_str(), O_RDONLY);
                const int code = errno;
                if (fd >= 0) {
                    close(fd);
                }
                const bytes listing = run_command("ls -lai " + in_quotes(sub) + " 2>&1").out;
                ADD_FAILURE() << "the output is missing (" << (fd >= 0 ? "opens now" : std::strerror(code))
                              << "); the directory holds: " << std::string(listing.begin(), listing.end());
            } else if (after->empty()) {
                ADD_FAILURE() << "the output is empty";
            } else if (*after != new_bmp && *after != old_bmp) {
                ADD_FAILURE() << "the output is torn: " << after->size() << " bytes, neither picture";
            }
            unmount();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(loop_images, power_cut, testing::Values("ext4", "xfs"),
                         [](const testing::TestParamInfo<const char *> &param) { return param.param; });

} // namespace

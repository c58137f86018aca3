// A small file system of a given type, made in a sparse image and mounted
// in a scratch directory for one test, unmounted and detached again when
// the object goes (a failed assertion included). Needs root, loop devices
// and the type's mkfs or FUSE program; without them it is not mounted and
// says why in one line, for GTEST_SKIP().
#ifndef RGBX2BMP_TEST_MOUNTED_FS_H
#define RGBX2BMP_TEST_MOUNTED_FS_H

#include "support.h"

#include <cstdint>
#include <map>
#include <string>

enum class fs_type {
    ext4,
    xfs,
    btrfs,
    exfat,   // through FUSE (exfat-fuse), on a loop device
    fuse2fs, // ext4 through FUSE, on the image itself
    bindfs,  // a plain directory through FUSE
    rclone,  // a plain directory as rclone's local remote ("rclone mount", no configuration)
};

// "ext4", "XFS", ... for messages and test labels.
const char *fs_name(fs_type type);

struct mounted_fs {
    // `size_mib` 0: the smallest the type's mkfs accepts (btrfs 114 MiB, XFS
    // 300 MiB, others 16 MiB); the image is sparse. `options`: mount options
    // ("-o" for the FUSE programs), e.g. "dmask=0444" for exFAT; rclone's
    // are its own words, e.g. "--vfs-cache-mode off".
    explicit mounted_fs(fs_type type, std::uint64_t size_mib = 0, const std::string &options = {});
    ~mounted_fs();
    mounted_fs(const mounted_fs &) = delete;
    mounted_fs &operator=(const mounted_fs &) = delete;

    bool mounted() const { return skip_reason.empty(); }
    // Unmounts it now (a FUSE program has then written everything back);
    // the source and the image stay until the object goes.
    void unmount();
    std::string operator/(const std::string &name) const { return path + "/" + name; }

    // Makes "filler" in the root as large as it takes for about `kib` KiB to
    // stay free for an ordinary user (statvfs's f_bavail, after a sync), to
    // within a block. False when it cannot get there.
    bool leave_free(std::uint64_t kib);
    // The space free for an ordinary user, in KiB, after a sync.
    std::uint64_t free_kib() const;
    // Whether the FUSE program behind it has stopped answering: a look-up
    // of a name that is not there gets no answer within `seconds`. Then
    // the program is ended, so that whatever waits on it gets "Transport
    // endpoint is not connected" instead of waiting for ever.
    bool end_if_stuck(int seconds);

    fs_type type;
    std::string path;        // the mount point
    std::string skip_reason; // empty when mounted
    std::string source;      // bindfs, rclone: the directory shown at the mount point

private:
    std::string scratch_; // holds the image, a bindfs source and the mount point
    bool mounted_ = false;
};

// Unmounts what is mounted at `point`, waiting a moment while it is busy,
// then detaching it lazily.
void unmount_when_idle(const std::string &point);

// Whether something is mounted at `point`, a directory in `parent` (nothing
// is removed through it).
bool mounted_below(const std::string &point, const std::string &parent);

// Another picture, for an earlier output.
bytes earlier_bmp(int width, int height);

// What each entry of `dir` holds, in words: the raw input, the picture,
// the earlier output, or so many other bytes.
std::map<std::string, std::string> contents(const std::string &dir, const bytes &raw, const bytes &picture,
                                            const bytes &old);

// What a plain tool does: open(O_WRONLY | O_CREAT | O_TRUNC), write, close.
// 0, or the error.
int plain_write(const std::string &path, const bytes &content);

#endif

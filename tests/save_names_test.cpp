// The name rules and what a replacement carries over, where the file system
// or a failing call makes them matter: names that match regardless of case
// (exFAT through FUSE, bindfs), file systems without inode flags or with
// more (btrfs, XFS), and the calls of the name rules made to fail through
// the table of system calls. The mounts need root and loop devices or FUSE;
// each test is skipped, with the reason, where they cannot be had.
#include "fault_calls.h"
#include "platform.h"
#include "posix_calls.h"
#include "rgbx2bmp.h"
#include "save_posix_name.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Every name in `dir` (not recursive).
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

ino_t inode_of(const std::string &path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::string shell_word(const std::string &text)
{
    return "'" + text + "'";
}

// A file system mounted for one test in a scratch directory: a loop image
// made by mkfs, exFAT through exfat-fuse, or a bindfs view of a directory
// (`source`). `why_not` says why it could not be had.
struct mounted {
    // ext4_untyped: ext4 without the filetype feature, whose listings give
    // no entry's type (DT_UNKNOWN).
    enum kind { exfat, btrfs, xfs, bindfs, ext4_untyped };
    explicit mounted(kind k, const std::string &options = "")
    {
        chmod(dir.path.c_str(), 0755);  // for the runs as nobody
        point = dir / "mnt";
        fs::create_directory(point);
        if (!running_as_root()) {
            why_not = "needs root to mount";
            return;
        }
        const char *program = k == exfat ? "mount.exfat-fuse" : k == btrfs ? "mkfs.btrfs" : k == xfs ? "mkfs.xfs"
                              : k == ext4_untyped ? "mkfs.ext4" : "bindfs";
        const char *package = k == exfat ? "exfat-fuse, exfatprogs" : k == btrfs ? "btrfs-progs" : k == xfs ? "xfsprogs"
                              : k == ext4_untyped ? "e2fsprogs" : "bindfs";
        if (!have_program(program) || (k == exfat && !have_program("mkfs.exfat"))) {
            why_not = std::string("needs ") + program + " (Debian: " + package + ")";
            return;
        }
        if (k == bindfs) {
            source = dir / "source";
            fs::create_directory(source);
            chmod(source.c_str(), 0777);
            if (run_command("bindfs " + options + " " + shell_word(source) + " " + shell_word(point) + " >/dev/null 2>&1").status != 0) {
                why_not = "cannot mount bindfs here (FUSE)";
            } else {
                is_mounted = true;
            }
            return;
        }
        const std::string image = dir / "image";
        const std::string size = k == xfs ? "300M" : k == btrfs ? "128M" : "16M";
        const std::string make = k == exfat ? "mkfs.exfat" : k == btrfs ? "mkfs.btrfs -q"
                                 : k == ext4_untyped ? "mkfs.ext4 -q -O ^filetype" : "mkfs.xfs -q";
        const command_output made = run_command("truncate -s " + size + " " + shell_word(image) + " && " + make + " " +
                                                shell_word(image) + " >/dev/null 2>&1 && losetup -f --show " + shell_word(image));
        if (made.status != 0 || made.out.empty()) {
            why_not = "cannot make a loop device here";
            return;
        }
        device.assign(made.out.begin(), made.out.end() - 1);
        const std::string mount = k == exfat ? "mount.exfat-fuse " + options + " " + shell_word(device)
                                             : std::string("mount ") + options + " " + shell_word(device);
        if (run_command(mount + " " + shell_word(point) + " >/dev/null 2>&1").status != 0) {
            why_not = std::string("cannot mount ") +
                      (k == exfat ? "exFAT through FUSE" : k == btrfs ? "btrfs" : k == xfs ? "XFS" : "ext4") + " here";
            return;
        }
        is_mounted = true;
    }
    ~mounted()
    {
        if (is_mounted) {
            EXPECT_EQ(run_command("umount " + shell_word(point)).status, 0);
        }
        if (!device.empty()) {
            (void)run_command("losetup -d " + shell_word(device));
        }
    }
    mounted(const mounted &) = delete;
    mounted &operator=(const mounted &) = delete;
    std::string operator/(const std::string &name) const { return point + "/" + name; }

    scratch_dir dir;
    std::string point;
    std::string source;
    std::string device;
    std::string why_not;
    bool is_mounted = false;
};

#define MOUNT_OR_SKIP(m)                 \
    if (!(m).why_not.empty()) {          \
        GTEST_SKIP() << (m).why_not;     \
    }                                    \
    ASSERT_TRUE((m).is_mounted)

const bytes &raw_7x5()
{
    static const bytes raw = test_picture(7, 5);
    return raw;
}

const bytes &picture_7x5()
{
    static const bytes bmp = reference_bmp(7, 5, raw_7x5());
    return bmp;
}

// The tool run on `input` in `cwd`, optionally as nobody and with one
// standard stream closed (0<&-, as cron and daemons start tools).
run_result convert(const std::string &cwd, const std::string &input, bool as_nobody = false, int closed_fd = -1)
{
    run_options options;
    options.cwd = cwd;
    options.as_nobody = as_nobody;
    options.closed_fd = closed_fd;
    return run_tool({"7", "5", input}, options);
}

const char *stream_name(int fd)
{
    return fd == -1 ? "all streams open" : fd == 0 ? "0<&-" : fd == 1 ? "1>&-" : "2>&-";
}

} // namespace

// ---- names that match regardless of case -------------------------------------

TEST(Names, TheInputUnderAnotherSpellingIsNeverWrittenOver)
{
    // exFAT through FUSE gives SHOT.BMP and SHOT.bmp two inode numbers; a
    // spelling the directory does not list is the other one's.
    mounted stick(mounted::exfat);
    MOUNT_OR_SKIP(stick);
    write_file(stick / "shot.bmp", raw_7x5());  // a raw picture named .bmp
    for (const int closed : {-1, 0, 1}) {
        SCOPED_TRACE(stream_name(closed));
        const run_result r = convert(stick.point, "shot.BMP", false, closed);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "rgbx2bmp: shot.BMP: the output name shot.bmp would replace the input\n");
        EXPECT_EQ(read_file(stick / "shot.bmp"), raw_7x5());
        EXPECT_EQ(names_in(stick.point), (std::set<std::string>{"shot.bmp"}));
    }
}

namespace {
// The mount options of an exFAT stick whose directories nobody may write
// and search but not list (0333), its files nobody's.
std::string unlisted_for_nobody()
{
    const user_ids nobody = running_as_root() ? nobody_ids() : user_ids{0, 0};
    return "-o allow_other,default_permissions,uid=" + std::to_string(nobody.uid) +
           ",gid=" + std::to_string(nobody.gid) + ",dmask=0444,fmask=0111";
}
} // namespace

TEST(Names, ASpellingThatCannotBeCheckedCountsAsTheSameFile)
{
    // A directory that nobody may write and search but not list (0333):
    // whether SHOT.bmp is SHOT.BMP cannot be seen, so the input is kept.
    mounted stick(mounted::exfat, unlisted_for_nobody());
    MOUNT_OR_SKIP(stick);
    write_file(stick / "SHOT.BMP", raw_7x5());
    const run_result r = convert(stick.point, "SHOT.BMP", true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "rgbx2bmp: SHOT.BMP: the output name SHOT.bmp would replace the input\n");
    EXPECT_EQ(read_file(stick / "SHOT.BMP"), raw_7x5());
    EXPECT_EQ(names_in(stick.point), (std::set<std::string>{"SHOT.BMP"}));
}

TEST(Names, TwoFilesWhoseNamesDifferInCaseStayTwo)
{
    // Where names are kept as given, pic.BMP and pic.bmp are two files: the
    // second is the output, also in a directory that cannot be listed
    // (0333, as nobody), and on FUSE (bindfs), with a standard stream
    // closed. On FUSE in a directory that cannot be listed, whether the
    // file system folds case cannot be seen: refused, nothing touched.
    struct place {
        const char *label;
        bool through_bindfs;
        bool unreadable;
    };
    for (const place p : {place{"ext4 or tmpfs, 0333", false, true}, place{"bindfs", true, false},
                          place{"bindfs, 0333: cannot be checked", true, true}}) {
        SCOPED_TRACE(p.label);
        if (p.unreadable && !running_as_root()) {
            GTEST_SKIP() << "needs root: runs as nobody";
        }
        std::optional<mounted> view;
        scratch_dir plain;
        std::string where = plain.path;
        std::string underneath = plain.path;
        if (p.through_bindfs) {
            view.emplace(mounted::bindfs);
            MOUNT_OR_SKIP(*view);
            where = view->point;
            underneath = view->source;
        } else {
            ASSERT_EQ(chmod(plain.path.c_str(), 0755), 0);
        }
        const bool refused = p.through_bindfs && p.unreadable;
        fs::create_directory(underneath + "/d");
        for (const int closed : {-1, 0}) {
            SCOPED_TRACE(stream_name(closed));
            write_file(underneath + "/d/pic.BMP", raw_7x5());
            write_file(underneath + "/d/pic.bmp", bytes(300, 0xEE));
            ASSERT_EQ(chmod((underneath + "/d").c_str(), p.unreadable ? 0333 : 0777), 0);
            ASSERT_EQ(chmod((underneath + "/d/pic.bmp").c_str(), 0666), 0);
            const run_result r = convert(where + "/d", "pic.BMP", p.unreadable, closed);
            if (refused) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "rgbx2bmp: pic.BMP: the output name pic.bmp would replace the input\n");
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
            }
            EXPECT_EQ(read_file(underneath + "/d/pic.bmp"), refused ? bytes(300, 0xEE) : picture_7x5());
            EXPECT_EQ(read_file(underneath + "/d/pic.BMP"), raw_7x5());
            ASSERT_EQ(chmod((underneath + "/d").c_str(), 0777), 0);
            EXPECT_EQ(names_in(underneath + "/d"), (std::set<std::string>{"pic.BMP", "pic.bmp"}));
        }
    }
}

TEST(Names, AnEarlierOutputKeepsTheSpellingItIsStoredUnder)
{
    // Run on another case of the name, beyond ASCII too: the replacement
    // keeps the directory's spelling. (exfat-fuse numbers inodes by name: a
    // file renamed over the old one shows a new number, one written in
    // place the old.)
    mounted stick(mounted::exfat);
    MOUNT_OR_SKIP(stick);
    struct spelling {
        const char *stored;
        const char *input;
    };
    for (const spelling s : {spelling{"FRAME.BMP", "frame.raw"},
                             spelling{"caf\xC3\xA9.bmp", "caf\xC3\x89.raw"},                 // café, cafÉ
                             spelling{"\xC3\x85NGSTR\xC3\x96M.bmp", "\xC3\xA5ngstr\xC3\xB6m.raw"}, // ÅNGSTRÖM
                             spelling{"\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1.bmp",        // σοφία
                                      "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x8A\xCE\x91.raw"},      // ΣΟΦΊΑ
                             spelling{"\xD0\x9A\xD0\xB0\xD0\xB4\xD1\x80.bmp",                // Кадр
                                      "\xD0\xBA\xD0\x90\xD0\x94\xD0\xA0.raw"}}) {          // кАДР
        SCOPED_TRACE(s.stored);
        for (const auto &name : names_in(stick.point)) {
            fs::remove(stick / name);
        }
        write_file(stick / s.input, raw_7x5());
        write_file(stick / s.stored, bytes(300, 0xEE));
        for (const int closed : {-1, 0}) {
            const ino_t before = inode_of(stick / s.stored);
            const run_result r = convert(stick.point, s.input, false, closed);
            EXPECT_EQ(r.status, 0) << stream_name(closed) << ": " << r.err;
            // Replaced, not written in place: the spelling was found.
            EXPECT_NE(inode_of(stick / s.stored), before) << stream_name(closed);
            EXPECT_EQ(names_in(stick.point), (std::set<std::string>{s.stored, s.input})) << stream_name(closed);
            EXPECT_EQ(read_file(stick / s.stored), picture_7x5()) << stream_name(closed);
        }
    }
    // Armenian, which the name rules do not fold: the spelling cannot be
    // found, so the file is written in place, as a plain write keeps it.
    for (const auto &name : names_in(stick.point)) {
        fs::remove(stick / name);
    }
    write_file(stick / "\xD4\xB1.raw", raw_7x5());  // Ա
    write_file(stick / "\xD5\xA1.bmp", bytes(300, 0xEE));  // ա
    const run_result r = convert(stick.point, "\xD4\xB1.raw");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(stick.point), (std::set<std::string>{"\xD4\xB1.raw", "\xD5\xA1.bmp"}));
    EXPECT_EQ(read_file(stick / "\xD5\xA1.bmp"), picture_7x5());
}

TEST(Names, ASpellingThatCannotBeListedStaysByAWriteInPlace)
{
    // A directory that nobody may list (0333): a rename over frame.bmp
    // would store that spelling; written in place, FRAME.BMP stays.
    mounted stick(mounted::exfat, unlisted_for_nobody());
    MOUNT_OR_SKIP(stick);
    write_file(stick / "frame.raw", raw_7x5());
    write_file(stick / "FRAME.BMP", bytes(300, 0xEE));
    const run_result r = convert(stick.point, "frame.raw", true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(stick.point), (std::set<std::string>{"FRAME.BMP", "frame.raw"}));
    EXPECT_EQ(read_file(stick / "FRAME.BMP"), picture_7x5());
}

// ---- what a replacement carries over, by file system --------------------------

TEST(Carry, WithoutInodeFlagsAReplacementIsStillAtomic)
{
    // bindfs has no inode flags (FS_IOC_GETFLAGS: ENOTTY): there are none to
    // carry, and the earlier output is replaced, not rewritten in place.
    mounted view(mounted::bindfs);
    MOUNT_OR_SKIP(view);
    write_file(view.source + "/pic.raw", raw_7x5());
    write_file(view.source + "/pic.bmp", bytes(300, 0xEE));
    for (const int closed : {-1, 0}) {
        SCOPED_TRACE(stream_name(closed));
        // Taken each time: the number of a file replaced before may be given again.
        const ino_t before = inode_of(view.source + "/pic.bmp");
        const run_result r = convert(view.point, "pic.raw", false, closed);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(view.source + "/pic.bmp"), picture_7x5());
        EXPECT_NE(inode_of(view.source + "/pic.bmp"), before);
        EXPECT_EQ(names_in(view.source), (std::set<std::string>{"pic.bmp", "pic.raw"}));
    }
}

TEST(Carry, AnAttributeTheNewFileIsBornWithIsRemoved)
{
    // btrfs gives a new file the directory's compression property
    // (btrfs.compression); an earlier output made before it was set has
    // none, and its replacement has none either.
    mounted disk(mounted::btrfs);
    MOUNT_OR_SKIP(disk);
    fs::create_directory(disk / "d");
    write_file(disk / "d/pic.raw", raw_7x5());
    write_file(disk / "d/pic.bmp", bytes(300, 0xEE));
    const std::string zstd = "zstd";
    ASSERT_EQ(setxattr((disk / "d").c_str(), "btrfs.compression", zstd.data(), zstd.size(), 0), 0) << std::strerror(errno);
    write_file(disk / "d/probe", bytes{1});
    char value[64];
    ASSERT_GT(getxattr((disk / "d/probe").c_str(), "btrfs.compression", value, sizeof value), 0)
        << "new files here are born without the property";
    fs::remove(disk / "d/probe");
    const ino_t before = inode_of(disk / "d/pic.bmp");
    const run_result r = convert(disk / "d", "pic.raw");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(disk / "d/pic.bmp"), picture_7x5());
    EXPECT_NE(inode_of(disk / "d/pic.bmp"), before);
    EXPECT_LT(getxattr((disk / "d/pic.bmp").c_str(), "btrfs.compression", value, sizeof value), 0);
    int flags = -1;
    const int fd = open((disk / "d/pic.bmp").c_str(), O_RDONLY);
    EXPECT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    close(fd);
    EXPECT_EQ(flags & FS_COMPR_FL, 0);
    EXPECT_EQ(names_in(disk / "d"), (std::set<std::string>{"pic.bmp", "pic.raw"}));
}

TEST(Carry, AReplacementKeepsItsProjectAndItsXfsFlags)
{
    // An XFS project id (a replaced output stays in its project's quota)
    // and the no-defragment flag.
    mounted disk(mounted::xfs);
    MOUNT_OR_SKIP(disk);
    write_file(disk / "pic.raw", raw_7x5());
    write_file(disk / "pic.bmp", bytes(300, 0xEE));
    const auto attributes_of = [](const std::string &path) {
        fsxattr a {};
        const int fd = open(path.c_str(), O_RDONLY);
        EXPECT_EQ(ioctl(fd, FS_IOC_FSGETXATTR, &a), 0) << std::strerror(errno);
        close(fd);
        return a;
    };
    {
        fsxattr probe {};
        const int fd = open((disk / "pic.bmp").c_str(), O_RDONLY);
        const bool asked = ioctl(fd, FS_IOC_FSGETXATTR, &probe) == 0;
        close(fd);
        if (!asked) {
            GTEST_SKIP() << "FS_IOC_FSGETXATTR is not passed on here (an emulator?)";
        }
    }
    fsxattr set = attributes_of(disk / "pic.bmp");
    set.fsx_projid = 42;
    set.fsx_xflags |= FS_XFLAG_NODEFRAG;
    const int fd = open((disk / "pic.bmp").c_str(), O_RDONLY);
    ASSERT_EQ(ioctl(fd, FS_IOC_FSSETXATTR, &set), 0) << std::strerror(errno);
    close(fd);
    const ino_t before = inode_of(disk / "pic.bmp");
    const run_result r = convert(disk.point, "pic.raw");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(disk / "pic.bmp"), picture_7x5());
    EXPECT_NE(inode_of(disk / "pic.bmp"), before);
    const fsxattr after = attributes_of(disk / "pic.bmp");
    EXPECT_EQ(after.fsx_projid, 42u);
    EXPECT_EQ(after.fsx_xflags & FS_XFLAG_NODEFRAG, unsigned{FS_XFLAG_NODEFRAG});
    EXPECT_EQ(names_in(disk.point), (std::set<std::string>{"pic.bmp", "pic.raw"}));
}

// ---- the calls of the name rules made to fail ----------------------------------

namespace {

// The refusal each stand-in gives.
int refusal = 0;

int open_directory_failing(int dir, const char *name, int flags, mode_t mode)
{
#ifdef O_TMPFILE
    const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
#else
    const bool unnamed = false;
#endif
    if (!unnamed && (flags & O_DIRECTORY) != 0 && (flags & O_PATH) == 0) {
        errno = refusal;
        return -1;
    }
    return ::openat(dir, name, flags, mode);
}

int no_inode_flags(int fd, unsigned long request, void *argument)
{
    if (request == FS_IOC_GETFLAGS || request == FS_IOC_FSGETXATTR) {
        errno = ENOTTY;
        return -1;
    }
    return ::ioctl(fd, request, argument);
}

// The old file (the first asked) is in project 7, which cannot be set.
int project_calls = 0;
int project_not_settable(int fd, unsigned long request, void *argument)
{
    const int result = ::ioctl(fd, request, argument);
    if (request == FS_IOC_FSGETXATTR && result == 0 && ++project_calls == 1) {
        static_cast<fsxattr *>(argument)->fsx_projid = 7;
    }
    if (request == FS_IOC_FSSETXATTR) {
        errno = EPERM;
        return -1;
    }
    return result;
}

ssize_t list_failing(int, char *, std::size_t)
{
    errno = refusal;
    return -1;
}

int remove_failing(int, const char *)
{
    errno = refusal;
    return -1;
}

// A system.posix_acl_default value: user::rw, user:UID:rw, group::r,
// mask::rw, other::r.
std::string default_acl_granting(unsigned uid)
{
    std::string value;
    const auto put = [&](std::uint32_t v, int size) {
        for (int i = 0; i < size; ++i) {
            value += static_cast<char>((v >> (8 * i)) & 0xFF);
        }
    };
    put(2, 4);  // version
    const struct { std::uint16_t tag, perm; std::uint32_t id; } entries[] = {
        {0x01, 6, 0xFFFFFFFF}, {0x02, 6, uid}, {0x04, 4, 0xFFFFFFFF}, {0x10, 6, 0xFFFFFFFF}, {0x20, 4, 0xFFFFFFFF}};
    for (const auto &e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return value;
}

bool save_7x5(const std::string &path, failure &error)
{
    const bgr_buffer pixels = bgr_of(raw_7x5(), {7, 5});
    return write_bmp24(path.c_str(), {7, 5}, pixels, error);
}

} // namespace

TEST(NameCalls, AnErrorOpeningTheOutputsDirectoryIsTheSavesError)
{
    real_calls_after restore;
    system_calls.openat = open_directory_failing;
    for (const int code : {EIO, ENOMEM}) {
        for (const bool earlier : {false, true}) {
            refusal = code;
            scratch_dir dir;
            if (earlier) {
                write_file(dir / "out.bmp", bytes(300, 0xEE));
            }
            const auto before = snapshot(dir.path);
            failure error;
            EXPECT_FALSE(save_7x5(dir / "out.bmp", error));
            EXPECT_EQ(error.why, std::strerror(code));
            EXPECT_EQ(snapshot(dir.path), before);
        }
    }
}

TEST(Carry, WhatCannotBeCarriedOverMakesTheOutputBeWrittenInPlace)
{
    // Each refusal leaves the earlier output's inode, rewritten, with
    // nothing it did not have: an attribute list that cannot be read (any
    // error but ENOTSUP), an ACL entry the new file was born with that
    // cannot be removed, a project id that cannot be set. Without inode
    // flags at all it is replaced.
    struct row {
        const char *label;
        void (*fault)();
        bool in_place;
        bool needs_project_ids = false;
    };
    const row rows[] = {
        {"attributes that cannot be listed (EIO)", [] { refusal = EIO; system_calls.flistxattr = list_failing; }, true},
        {"attributes that cannot be listed (EACCES)", [] { refusal = EACCES; system_calls.flistxattr = list_failing; }, true},
        {"an inherited ACL entry that cannot be removed", [] { refusal = EPERM; system_calls.fremovexattr = remove_failing; }, true},
        {"a project id that cannot be set", [] { project_calls = 0; system_calls.ioctl = project_not_settable; }, true, true},
        {"no inode flags on this file system", [] { system_calls.ioctl = no_inode_flags; }, false},
    };
    const user_ids nobody = nobody_ids();
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        real_calls_after restore;
        scratch_dir dir;
        write_file(dir / "out.bmp", bytes(300, 0xEE));
        const std::string origin = "camera 3";
        ASSERT_EQ(setxattr((dir / "out.bmp").c_str(), "user.origin", origin.data(), origin.size(), 0), 0);
        // A default ACL that gives nobody more than the old file gives: each
        // new file here is born with it.
        const std::string acl = default_acl_granting(nobody.uid);
        const bool with_acl = setxattr(dir.path.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) == 0;
        if (r.needs_project_ids) {
            fsxattr probe {};
            const int fd = open((dir / "out.bmp").c_str(), O_RDONLY);
            const bool asked = ioctl(fd, FS_IOC_FSGETXATTR, &probe) == 0;
            close(fd);
            if (!asked) {
                std::printf("skipped %s: no FS_IOC_FSGETXATTR here\n", r.label);
                continue;
            }
        }
        const ino_t before = inode_of(dir / "out.bmp");
        r.fault();
        failure error;
        EXPECT_TRUE(save_7x5(dir / "out.bmp", error)) << error.why;
        system_calls = restore.saved;
        EXPECT_EQ(read_file(dir / "out.bmp"), picture_7x5());
        EXPECT_EQ(inode_of(dir / "out.bmp") == before, r.in_place);
        char value[256];
        EXPECT_EQ(getxattr((dir / "out.bmp").c_str(), "user.origin", value, sizeof value), static_cast<ssize_t>(origin.size()));
        if (with_acl) {
            EXPECT_LT(getxattr((dir / "out.bmp").c_str(), "system.posix_acl_access", value, sizeof value), 0)
                << "the replacement grants nobody access";
        }
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"out.bmp"}));
    }
}

TEST(NameCalls, ALinksTargetIsItsTextExactly)
{
    // The text read, not the buffer it was read into (PATH_MAX bytes).
    scratch_dir dir;
    write_file(dir / "real.bmp", bytes(300, 0xEE));
    fs::create_symlink("real.bmp", dir / "pic.bmp");
    fs::create_symlink(dir / "real.bmp", dir / "absolute.bmp");
    for (const char *name : {"pic.bmp", "absolute.bmp"}) {
        target t;
        int code = 0;
        ASSERT_TRUE(find_target((dir / name).c_str(), t, code)) << std::strerror(code);
        EXPECT_EQ(t.base.size(), 8u);
        EXPECT_STREQ(t.base.c_str(), "real.bmp");
        EXPECT_TRUE(t.exists);
        EXPECT_NE(t.dir, -1);
        close(t.dir);
    }
}

TEST(NameRules, ADirectoryListsANameUnderItsOtherCase)
{
    // The spelling search on any directory: the entry, its case folded by
    // the rules of FAT, exFAT and NTFS for these scripts, or nothing.
    struct row {
        const char *stored;
        const char *asked;
        bool found;
    };
    const row rows[] = {
        {"frame.bmp", "FRAME.BMP", true},
        {"caf\xC3\xA9.bmp", "CAF\xC3\x89.bmp", true},              // é É, Latin-1
        {"\xC3\xBE.bmp", "\xC3\x9E.bmp", true},                    // þ Þ
        {"\xC3\x97.bmp", "\xC3\xB7.bmp", false},                   // × ÷: no case
        {"\xC3\xBF.bmp", "\xC5\xB8.bmp", true},                    // ÿ Ÿ
        {"\xC4\x81.bmp", "\xC4\x80.bmp", true},                    // ā Ā, capital even
        {"\xC5\x82.bmp", "\xC5\x81.bmp", true},                    // ł Ł, capital odd
        {"\xC5\xBE.bmp", "\xC5\xBD.bmp", true},                    // ž Ž
        {"s.bmp", "\xC5\xBF.bmp", true},                           // s, long s
        {"\xCE\xBC.bmp", "\xC2\xB5.bmp", true},                    // μ, micro sign
        {"\xCE\xAC\xCE\xAD.bmp", "\xCE\x86\xCE\x88.bmp", true},    // άέ ΆΈ
        {"\xCF\x8D\xCF\x8E.bmp", "\xCE\x8E\xCE\x8F.bmp", true},    // ύώ ΎΏ
        {"\xCF\x83.bmp", "\xCF\x82.bmp", true},                    // σ, final ς
        {"\xCF\x89.bmp", "\xCE\xA9.bmp", true},                    // ω Ω
        {"\xCF\x81.bmp", "\xCE\xA1.bmp", true},                    // ρ Ρ, the last capital before the gap
        {"\xD1\x91.bmp", "\xD0\x81.bmp", true},                    // ё Ё
        {"\xD1\x8F.bmp", "\xD0\xAF.bmp", true},                    // я Я
        {"\xD2\x91.bmp", "\xD2\x90.bmp", true},                    // ґ Ґ
        {"\xD3\x8F.bmp", "\xD3\x80.bmp", true},                    // palochka
        {"\xD3\x82.bmp", "\xD3\x81.bmp", true},                    // ӂ Ӂ, capital odd
        {"\xD5\xA1.bmp", "\xD4\xB1.bmp", false},                   // Armenian: not folded here
        {"i.bmp", "\xC4\xB0.bmp", false},                          // Turkish İ: no simple fold
        {"ss.bmp", "\xC3\x9F.bmp", false},                         // ß is not ss
        {"e.bmp", "\xC3\xA9.bmp", false},                          // é is not e
        {"ab.bmp", "a.bmp", false},
        {"pic.bmp", "PIC.BM", false},                              // a prefix is another name
        {"a\xC3\xA3.bmp", "a\xC3.bmp", false},                      // ã is not the stray byte 0xC3
        {"a\xC3.bmp", "A\xC3.bmp", true},                          // a stray byte matches itself
        {"a\xC3.bmp", "A\xC4.bmp", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.asked);
        scratch_dir dir;
        write_file(dir / "other.bmp", bytes{1});
        write_file(dir / r.stored, bytes{1});
        const int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_NE(fd, -1);
        std::string spelling;
        EXPECT_TRUE(listed_spelling(fd, r.asked, spelling));
        EXPECT_EQ(spelling, r.found ? r.stored : "");
        EXPECT_TRUE(listed_spelling(fd, r.stored, spelling));
        EXPECT_EQ(spelling, r.stored);
        close(fd);
    }
    // A directory that cannot be listed says so.
    real_calls_after restore;
    refusal = EACCES;
    system_calls.openat = open_directory_failing;
    scratch_dir dir;
    std::string spelling = "x";
    EXPECT_FALSE(listed_spelling(AT_FDCWD, "pic.bmp", spelling));
    EXPECT_EQ(spelling, "");
}

TEST(Names, AFoldedSpellingIsReplacedOnceAndAnUnfoldedOneWrittenInPlaceOnce)
{
    // On exFAT the directory stores ρ.bmp and the output is named Ρ.bmp:
    // found by the folds, the file is replaced by one temporary, renamed
    // once, under the stored spelling (exFAT through FUSE makes no unnamed
    // files: the one made has a hidden name). Armenian ա.bmp for Ա.bmp, which the
    // folds do not cover, is written in place: no temporary at all (one
    // renamed over the unfound spelling would store the other one).
    mounted stick(mounted::exfat);
    MOUNT_OR_SKIP(stick);
    struct row {
        const char *stored;
        const char *asked;
        bool replaced;
    };
    for (const row r : {row{"\xCF\x81.bmp", "\xCE\xA1.bmp", true}, row{"\xD5\xA1.bmp", "\xD4\xB1.bmp", false}}) {
        SCOPED_TRACE(r.asked);
        for (const auto &name : names_in(stick.point)) {
            fs::remove(stick / name);
        }
        write_file(stick / r.stored, bytes(300, 0xEE));
        fault_calls calls;
        int temporaries = 0;
        calls.on<&posix_calls::openat>([&](auto real, int d, const char *name, int flags, mode_t mode) {
            const int fd = real(d, name, flags, mode);
            temporaries += fd >= 0 && (unnamed_open(d, name, flags, mode) || hidden_create(d, name, flags, mode));
            return fd;
        });
        int renames = 0;
        calls.on<&posix_calls::renameat>([&](auto real, int a, const char *from, int b, const char *to) {
            renames += std::strcmp(from, to) != 0;
            return real(a, from, b, to);
        });
        failure error;
        EXPECT_TRUE(save_7x5(stick / r.asked, error)) << error.why;
        EXPECT_EQ(temporaries, r.replaced ? 1 : 0);
        EXPECT_EQ(renames, r.replaced ? 1 : 0);
        EXPECT_EQ(names_in(stick.point), (std::set<std::string>{r.stored}));
        EXPECT_EQ(read_file(stick / r.stored), picture_7x5());
    }
}

TEST(NameRules, ANameOfAnyBytesBesideAnEarlierOutputIsSaved)
{
    // The input and an earlier output are compared by name, case folded: a
    // four-byte character, a Latin-1 byte that starts no UTF-8 character, a
    // character cut short at the end. Each run ends (within 60 seconds),
    // replacing the earlier output.
    for (const char *stem : {"se\xF1or", "\xF0\x9F\x98\x80", "caf\xC3", "\xE2\x82", "\x80x", "\xF4\x8F\xBF\xBF"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(stem)));
        scratch_dir dir;
        const std::string input = std::string(stem) + ".raw";
        const std::string output = std::string(stem) + ".bmp";
        write_file(dir / input, raw_7x5());
        write_file(dir / output, bytes(300, 0xEE));
        const ino_t before = inode_of(dir / output);
        run_options options;
        options.cwd = dir.path;
        if (have_program("timeout")) {
            // The launcher gets the tool's path, then its name and arguments.
            options.wrapper = {"sh", "-c", "shift; exec timeout 60 \"$0\" \"$@\""};
        }
        const run_result r = run_tool({"7", "5", input}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir / output), picture_7x5());
        EXPECT_NE(inode_of(dir / output), before);
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{input, output}));
    }
}

TEST(NameRules, OutOfDescriptorsANameThatMayBeTheInputIsRefused)
{
    // pic.BMP's output is pic.bmp, another file where names keep their
    // case. With only the standard streams (ulimit -n 3) the directory
    // cannot be opened to tell the two apart: the input might be written
    // over, so the run is refused, touching nothing. With a descriptor to
    // spare, the two are two files.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to start the tool";
#endif
    if (under_emulator()) {
        GTEST_SKIP() << "the emulator (qemu-user) needs descriptors of its own to start the tool";
    }
    for (const std::uint64_t limit : {std::uint64_t{3}, std::uint64_t{4}}) {
        SCOPED_TRACE(testing::Message() << "ulimit -n " << limit);
        scratch_dir dir;
        write_file(dir / "pic.BMP", raw_7x5());
        write_file(dir / "pic.bmp", bytes(300, 0xEE));
        run_options options;
        options.cwd = dir.path;
        options.open_files_limit = limit;
        const run_result r = run_tool({"7", "5", "pic.BMP"}, options);
        EXPECT_EQ(r.out, "");
        if (limit == 3) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "rgbx2bmp: pic.BMP: the output name pic.bmp would replace the input\n");
            EXPECT_EQ(read_file(dir / "pic.bmp"), bytes(300, 0xEE));
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(dir / "pic.bmp"), picture_7x5());
        }
        EXPECT_EQ(read_file(dir / "pic.BMP"), raw_7x5());
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"pic.BMP", "pic.bmp"}));
    }
}

// ---- what a replacement carries over -------------------------------------------

TEST(Carry, AnAttributeTheNewFileIsBornWithIsGivenTheOldValue)
{
    // A file system that gives each new file an attribute the old file has
    // too, with another value (btrfs's compression property in a directory
    // that has one): the replacement gets the old value over the one it was
    // born with, and the earlier output is still replaced, not written in
    // place.
    scratch_dir dir;
    write_file(dir / "out.bmp", bytes(300, 0xEE));
    const std::string old_value = "zstd";
    if (setxattr((dir / "out.bmp").c_str(), "user.compression", old_value.data(), old_value.size(), 0) != 0) {
        GTEST_SKIP() << "no user attributes on this file system: " << std::strerror(errno);
    }
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
        fault_calls calls;
        calls.on<&posix_calls::openat>([](auto real, int d, const char *name, int flags, mode_t mode) {
            const int fd = real(d, name, flags, mode);
            if (fd >= 0 && (unnamed_open(d, name, flags, mode) || hidden_create(d, name, flags, mode))) {
                const std::string born = "lzo";
                EXPECT_EQ(fsetxattr(fd, "user.compression", born.data(), born.size(), 0), 0);
            }
            return fd;
        });
        if (!unnamed) {
            calls.fail<&posix_calls::openat>(0, EOPNOTSUPP, unnamed_open);
        }
        const ino_t before = inode_of(dir / "out.bmp");
        failure error;
        EXPECT_TRUE(save_7x5(dir / "out.bmp", error)) << error.why;
        EXPECT_NE(inode_of(dir / "out.bmp"), before) << "written in place";
        char value[64] = {};
        const ssize_t n = getxattr((dir / "out.bmp").c_str(), "user.compression", value, sizeof value);
        EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), old_value);
        EXPECT_EQ(read_file(dir / "out.bmp"), picture_7x5());
        EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"out.bmp"}));
    }
}

TEST(Carry, AnAttributeListOrValueThatGrowsFromNothingMeanwhileIsReadAgain)
{
    // Another program may give the old file an attribute, or a value to an
    // empty one, between the question of its size and the reading: asked
    // with no room, the system then tells the new size instead of filling a
    // buffer. The list and the value are read again, not taken as that
    // many bytes of nothing (the list's names never ending, the value
    // zeros).
    scratch_dir dir;
    write_file(dir / "out.bmp", bytes(300, 0xEE));
    const std::string old_value = "zstd";
    if (setxattr((dir / "out.bmp").c_str(), "user.compression", old_value.data(), old_value.size(), 0) != 0) {
        GTEST_SKIP() << "no user attributes on this file system: " << std::strerror(errno);
    }
    for (const bool list : {true, false}) {
        SCOPED_TRACE(list ? "the list" : "the value");
        fault_calls calls;
        int asked = 0; // the first question of the size finds nothing yet
        if (list) {
            calls.on<&posix_calls::flistxattr>([&](auto real, int fd, char *names, std::size_t size) {
                return size == 0 && asked++ == 0 ? 0 : real(fd, names, size);
            });
        } else {
            calls.on<&posix_calls::fgetxattr>([&](auto real, int fd, const char *name, void *value, std::size_t size) {
                return size == 0 && asked++ == 0 ? 0 : real(fd, name, value, size);
            });
        }
        failure error;
        EXPECT_TRUE(save_7x5(dir / "out.bmp", error)) << error.why;
        char value[64] = {};
        const ssize_t n = getxattr((dir / "out.bmp").c_str(), "user.compression", value, sizeof value);
        EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), old_value);
        EXPECT_EQ(read_file(dir / "out.bmp"), picture_7x5());
    }
}

TEST(NameCalls, ADirectoryThatKeepsEveryNameIsSeenWhereStatxDoesNotTell)
{
    // statx may answer without knowing the append-only and immutable flags
    // (an older file system driver): the directory's inode flags are asked
    // then. An append-only directory keeps the earlier output in place and
    // gets no hidden name that could not go again.
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root: chattr +a";
    }
    scratch_dir dir;
    fs::create_directory(dir / "log");
    write_file(dir / "log/out.bmp", bytes(300, 0xEE));
    if (!append_only(dir / "log", true)) {
        GTEST_SKIP() << "no append-only directories on this file system";
    }
    const ino_t before = inode_of(dir / "log/out.bmp");
    bool saved = false;
    failure error;
    {
        fault_calls calls;
        calls.on<&posix_calls::statx_attributes>(
            [](auto real, int d, const char *name, int flags, std::uint64_t &attributes, std::uint64_t &known) {
                const int result = real(d, name, flags, attributes, known);
                attributes = 0;
                known = 0;
                return result;
            });
        saved = save_7x5(dir / "log/out.bmp", error);
    }
    const std::set<std::string> names = names_in(dir / "log");
    append_only(dir / "log", false);
    EXPECT_TRUE(saved) << error.why;
    EXPECT_EQ(inode_of(dir / "log/out.bmp"), before);
    EXPECT_EQ(read_file(dir / "log/out.bmp"), picture_7x5());
    EXPECT_EQ(names, (std::set<std::string>{"out.bmp"}));
}

TEST(NameCalls, TheUsersOwnLinkInAStickyDirectoryOfAnotherOwnerIsFollowed)
{
    // The shared temporary directory: sticky, world-writable, another
    // user's. The kernel follows a link there for its owner whatever
    // fs.protected_symlinks says; so does the save where that setting reads
    // 1 or cannot be read (no /proc).
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root: a directory of another user";
    }
    for (const bool readable : {false, true}) {
        SCOPED_TRACE(readable ? "fs.protected_symlinks reads 1" : "no /proc");
        scratch_dir dir;
        fs::create_directory(dir / "tmp");
        const user_ids nobody = nobody_ids();
        ASSERT_EQ(chown((dir / "tmp").c_str(), nobody.uid, nobody.gid), 0);
        ASSERT_EQ(chmod((dir / "tmp").c_str(), 01777), 0);
        write_file(dir / "real.bmp", bytes(300, 0xEE));
        fs::create_symlink("../real.bmp", dir / "tmp/out.bmp");
        write_file(dir / "setting", bytes{'1', '\n'});
        fault_calls calls;
        calls.on<&posix_calls::openat>([&](auto real, int d, const char *name, int flags, mode_t mode) {
            if (std::strcmp(name, "/proc/sys/fs/protected_symlinks") != 0) {
                return real(d, name, flags, mode);
            }
            if (readable) {
                return real(AT_FDCWD, (dir / "setting").c_str(), flags, mode);
            }
            errno = ENOENT;
            return -1;
        });
        failure error;
        EXPECT_TRUE(save_7x5(dir / "tmp/out.bmp", error)) << error.why;
        EXPECT_EQ(read_file(dir / "real.bmp"), picture_7x5());
        EXPECT_TRUE(fs::is_symlink(dir / "tmp/out.bmp"));
        EXPECT_EQ(names_in(dir / "tmp"), (std::set<std::string>{"out.bmp"}));
    }
}

TEST(NameRules, EntriesWithoutATypeAreLookedAtToFindAFileToAsk)
{
    // Whether a hidden name could go again is asked with a rename of a file
    // listed in the directory onto itself. Where the listing gives no types
    // (ext4 without filetype), each entry is looked at: the input is found,
    // and in a sandbox that refuses renames and removals (Landlock without
    // REMOVE_FILE), without /proc to name an unnamed file, a new output is
    // created directly, leaving no hidden name behind.
    mounted disk(mounted::ext4_untyped);
    MOUNT_OR_SKIP(disk);
    write_file(disk / "pic.raw", raw_7x5());
    DIR *listing = opendir(disk.point.c_str());
    ASSERT_NE(listing, nullptr);
    bool typed = false;
    for (const dirent *entry; (entry = readdir(listing)) != nullptr;) {
        typed = typed || entry->d_type != DT_UNKNOWN;
    }
    closedir(listing);
    ASSERT_FALSE(typed) << "the listing gives types";
    fault_calls calls;
    calls.fail<&posix_calls::linkat>(0, ENOENT);
    calls.fail<&posix_calls::renameat>(0, EACCES);
    calls.fail<&posix_calls::unlinkat>(0, EACCES);
    failure error;
    EXPECT_TRUE(save_7x5(disk / "pic.bmp", error)) << error.why;
    EXPECT_EQ(read_file(disk / "pic.bmp"), picture_7x5());
    EXPECT_EQ(names_in(disk.point), (std::set<std::string>{"lost+found", "pic.bmp", "pic.raw"}));
}

TEST(Names, ThroughARelativeLinkOntoExFatWithoutStandardInputTheOldFileIsOpenedOnce)
{
    // A link beside the input names real.bmp on an exFAT stick, where the
    // earlier output is stored as REAL.BMP; standard input is closed, so the
    // save's first descriptors are the lowest free. The old file is opened
    // once (only as a path, on FUSE), is not open when it is renamed over,
    // and keeps its spelling.
    mounted stick(mounted::exfat);
    MOUNT_OR_SKIP(stick);
    scratch_dir dir;
    write_file(stick / "REAL.BMP", bytes(300, 0xEE));
    fs::create_symlink(fs::relative(stick / "real.bmp", dir.path), dir / "out.bmp");
    fault_calls calls;
    int opens = 0;
    calls.on<&posix_calls::openat>([&](auto real, int d, const char *name, int flags, mode_t mode) {
        opens += strcasecmp(name, "real.bmp") == 0;
        return real(d, name, flags, mode);
    });
    int renames = 0;
    calls.on<&posix_calls::renameat>([&](auto real, int a, const char *from, int b, const char *to) {
        if (std::strcmp(from, to) != 0) {
            ++renames;
            for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
                std::error_code ignored;
                EXPECT_NE(fs::read_symlink(entry.path(), ignored), fs::path(stick / "REAL.BMP"))
                    << "the old file is open over the rename";
            }
        }
        return real(a, from, b, to);
    });
    const int input = dup(0);
    (void)close(0);
    failure error;
    const bool saved = save_7x5(dir / "out.bmp", error);
    if (input >= 0) {
        (void)dup2(input, 0);
        (void)close(input);
    }
    EXPECT_TRUE(saved) << error.why;
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(renames, 1);
    EXPECT_EQ(names_in(stick.point), (std::set<std::string>{"REAL.BMP"}));
    EXPECT_EQ(read_file(stick / "REAL.BMP"), picture_7x5());
    EXPECT_TRUE(fs::is_symlink(dir / "out.bmp"));
}

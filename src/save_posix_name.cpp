// Where the output's name leads, by the kernel's rules for a plain open: the
// kernel walks every directory; a symbolic link at the end is followed here,
// so that its target can be replaced beside it, but only as far and as
// often as the kernel would follow it for this user.
#include "platform.h"
#include "posix_calls.h"
#include "save_posix_name.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <strings.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif

namespace {

// Symbolic links followed before giving up with ELOOP, as Linux does.
constexpr int max_links = 40;

#ifdef O_PATH
constexpr int path_only = O_PATH;
#else
constexpr int path_only = O_RDONLY;
#endif

// Opens a directory to look names up in: readable where it may be read (so
// that its flags and entries can be asked for), else only for lookups.
int open_directory(int at, const std::string &path)
{
    const int fd = openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES) {
        return fd;
    }
    return openat(at, path.c_str(), path_only | O_DIRECTORY | O_CLOEXEC);
}

// A kernel setting under /proc/sys: its number, or `otherwise` when it
// cannot be read (no /proc).
int kernel_setting(const char *path, int otherwise)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return otherwise;
    }
    char text[16] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    (void)close(fd); // only read from
    return n > 0 && text[0] >= '0' && text[0] <= '9' ? text[0] - '0' : otherwise;
}

// Whether the kernel lets this user follow `link`, found in `dir`: with
// fs.protected_symlinks on, a link in a sticky world-writable directory is
// followed only when it belongs to the follower or to the directory's owner.
// Where the setting cannot be read it is taken as on, the systems' default.
bool may_follow(int dir, const struct stat &link, int &code)
{
    if (link.st_uid == geteuid()) {
        return true;
    }
    struct stat parent {};
    if (fstat(dir, &parent) != 0) {
        code = errno;
        return false;
    }
    if ((parent.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) ||
        parent.st_uid == link.st_uid ||
        kernel_setting("/proc/sys/fs/protected_symlinks", 1) == 0) {
        return true;
    }
    code = EACCES;
    return false;
}

// True for a directory of /proc, whose links are the kernel's own (their
// text, "pipe:[123]" or "/dir/log (deleted)", is no path to follow).
bool in_proc(int dir)
{
#if defined(__linux__)
    struct statfs info {};
    return fstatfs(dir, &info) == 0 && info.f_type == 0x9fa0; // PROC_SUPER_MAGIC
#else
    (void)dir;
    return false;
#endif
}

// The link `base` in `dir`: its owner and its text, read from one inode so
// that a link swapped meanwhile cannot mix the two. False with the error.
bool read_link(int dir, const std::string &base, struct stat &info, std::string &text, int &code)
{
    text.assign(PATH_MAX, '\0');
#ifdef O_PATH
    const int link = openat(dir, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (link < 0) {
        code = errno;
        return false;
    }
    ssize_t n = -1;
    if (fstat(link, &info) == 0) {
        n = S_ISLNK(info.st_mode) ? readlinkat(link, "", text.data(), text.size()) : 0;
    }
    code = errno;
    (void)close(link); // only looked at
#else
    ssize_t n = fstatat(dir, base.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0
                    ? -1
                    : readlinkat(dir, base.c_str(), text.data(), text.size());
    code = errno;
#endif
    if (n < 0 || static_cast<std::size_t>(n) == text.size()) {
        code = n < 0 ? code : ENAMETOOLONG;
        return false;
    }
    text.resize(static_cast<std::size_t>(n));
    return true;
}

} // namespace

split_path split(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool find_target(const char *name, target &t, int &code)
{
    std::string path = name;
    int at = AT_FDCWD; // where a relative path starts: the link's directory
    for (int links = 0;; ++links) {
        auto [directory, base] = split(path);
        const int dir = open_directory(at, directory);
        code = errno;
        if (at != AT_FDCWD) {
            (void)close(at); // only looked up in
        }
        if (dir < 0) {
            return false;
        }
        if (base.empty() || base == "." || base == "..") {
            (void)close(dir);
            code = EISDIR; // a link to a directory, as its text shows
            return false;
        }
        struct stat info {};
        if (fstatat(dir, base.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                code = errno;
                (void)close(dir);
                return false;
            }
            t = {dir, base, false, false};
            return true;
        }
        if (!S_ISLNK(info.st_mode)) {
            t = {dir, base, true, false};
            return true;
        }
        std::string text;
        if (links == max_links) {
            code = ELOOP;
        } else if (read_link(dir, base, info, text, code) && may_follow(dir, info, code)) {
            if (in_proc(dir)) {
                t = {dir, base, true, true};
                return true;
            }
            if (!S_ISLNK(info.st_mode)) { // it was swapped for a file meanwhile
                t = {dir, base, true, false};
                return true;
            }
            if (text.empty()) {
                code = ENOENT;
            } else {
                path = text;
                at = text[0] == '/' ? AT_FDCWD : dir;
                if (at == AT_FDCWD) {
                    (void)close(dir);
                }
                continue;
            }
        }
        (void)close(dir);
        return false;
    }
}

namespace {

#if defined(__linux__)
// File systems that may match names regardless of case.
bool may_fold_case(int dir)
{
    struct statfs info {};
    if (fstatfs(dir, &info) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0x4d44:     // FAT
    case 0x2011BAB0: // exFAT
    case 0x5346544e: // NTFS
    case 0x7366746e: // NTFS3
    case 0x65735546: // FUSE (exFAT, NTFS and others)
    case 0xFF534D42: // CIFS
    case 0xFE534D42: // SMB2
    case 0x482b:     // HFS+
        return true;
    default:
        return false;
    }
}
#else
bool may_fold_case(int)
{
    return true;
}
#endif

} // namespace

std::string listed_spelling(int dir, const std::string &base)
{
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *entries = fd < 0 ? nullptr : fdopendir(fd);
    if (entries == nullptr) {
        if (fd >= 0) {
            (void)close(fd);
        }
        return {};
    }
    std::string found;
    while (const dirent *entry = readdir(entries)) {
        if (base == entry->d_name) {
            found = base;
            break;
        }
        if (found.empty() && strcasecmp(base.c_str(), entry->d_name) == 0) {
            found = entry->d_name;
        }
    }
    (void)closedir(entries); // only read
    return found;
}

std::string stored_name(const target &t)
{
    if (!may_fold_case(t.dir)) {
        return t.base;
    }
    const std::string spelling = listed_spelling(t.dir, t.base);
    return spelling.empty() ? t.base : spelling;
}

bool names_stay(const target &t)
{
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    int flags = 0;
    return ioctl(t.dir, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#else
    (void)t;
    return false;
#endif
}

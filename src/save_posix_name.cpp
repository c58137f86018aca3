// The name rules on POSIX systems. Where the output's name leads, by the
// kernel's rules for a plain open: the kernel walks every directory; a
// symbolic link at the end is followed here, so that its target can be
// replaced beside it, but only as far and as often as the kernel would
// follow it for this user. How the directory spells a name, and whether two
// names are one file, where the file system may match names regardless of
// case. A Linux unit, as every POSIX unit is (statfs's file-system numbers,
// statx, O_PATH, /proc). Every call that can fail goes through the
// posix_calls table; a
// descriptor is "none" only as -1 (the real open moves one below 3 up, but
// where none from 3 up is free, 0, 1 or 2 may stay).
#include "platform.h"
#include "posix_calls.h"
#include "save_posix_name.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <linux/fs.h>
#include <sys/vfs.h>

namespace {

// Symbolic links followed before giving up with ELOOP, as Linux does.
constexpr int max_links = 40;

// Closes a descriptor that was only looked through; -1 is none.
void let_go_of(int fd)
{
    if (fd != -1) {
        (void)system_calls.close(fd); // nothing was written through it
    }
}

// Opens a directory to look names up in: readable where it may be read (so
// that its entries can be listed), else only for lookups (a directory that
// may be searched but not read, 0333 or 0111). Any other error is the
// error of the save.
int open_directory(int at, const std::string &path)
{
    const int fd = system_calls.openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd != -1 || errno != EACCES) {
        return fd;
    }
    return system_calls.openat(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
}

// A kernel setting under /proc/sys: its number, or `otherwise` when it
// cannot be read (no /proc).
int kernel_setting(const char *path, int otherwise)
{
    const int fd = system_calls.openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0);
    if (fd == -1) {
        return otherwise;
    }
    char text[16] = {};
    const ssize_t n = system_calls.read(fd, text, sizeof text - 1);
    let_go_of(fd);
    return n > 0 && text[0] >= '0' && text[0] <= '9' ? text[0] - '0' : otherwise;
}

// Whether the kernel lets this user follow `link`, found in `dir`: with
// fs.protected_symlinks on, a link in a sticky world-writable directory is
// followed only when it belongs to the follower or to the directory's owner.
// Where the setting cannot be read (no /proc) it is taken as on, the
// systems' default, for root too: a link the kernel might refuse is never
// written through.
bool may_follow(int dir, const struct stat &link, int &code)
{
    if (link.st_uid == geteuid()) {
        return true; // the follower's own link, wherever it is
    }
    struct stat parent {};
    if (system_calls.fstat(dir, &parent) != 0) {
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
    struct statfs info {};
    return system_calls.fstatfs(dir, &info) == 0 && info.f_type == 0x9fa0; // PROC_SUPER_MAGIC
}

// The link `base` in `dir`: its owner and its text, read from one inode so
// that a link swapped meanwhile cannot mix the two. The text is exactly the
// bytes read, without the buffer's trailing NULs. False with the error.
bool read_link(int dir, const std::string &base, struct stat &info, std::string &text, int &code)
{
    text.assign(PATH_MAX, '\0');
    const int link = system_calls.openat(dir, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (link == -1) {
        code = errno;
        return false;
    }
    ssize_t n = -1;
    if (system_calls.fstat(link, &info) == 0) {
        n = S_ISLNK(info.st_mode) ? system_calls.readlinkat(link, "", text.data(), text.size()) : 0;
    }
    code = errno;
    let_go_of(link);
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
        // A trailing slash names a directory: once the parent of its last
        // component is found, a plain open refuses it, whatever is there
        // ("sub/", "file/", "missing/").
        const std::size_t end = path.find_last_not_of('/');
        const bool trailing_slash = end != std::string::npos && end + 1 < path.size();
        auto [directory, base] = split(trailing_slash ? path.substr(0, end + 1) : path);
        const int dir = open_directory(at, directory);
        code = errno;
        if (at != AT_FDCWD) {
            let_go_of(at);
        }
        if (dir == -1) {
            return false;
        }
        if (trailing_slash || base.empty() || base == "." || base == "..") {
            let_go_of(dir);
            code = EISDIR; // a link to a directory ("sub/", ".", "..", "/"), as its text shows
            return false;
        }
        struct stat info {};
        if (system_calls.fstatat(dir, base.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                code = errno;
                let_go_of(dir);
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
                    let_go_of(dir);
                }
                continue;
            }
        }
        let_go_of(dir);
        return false;
    }
}

file_system file_system_of(int dir)
{
    struct statfs info {};
    if (system_calls.fstatfs(dir, &info) != 0) {
        return {};
    }
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0x65735546: // FUSE (exFAT, NTFS and others)
        return {true, true, false};
    case 0x794c7630: // overlayfs (a container's layers)
        return {false, false, true};
    case 0x4d44:     // FAT
    case 0x2011BAB0: // exFAT
    case 0x5346544e: // NTFS
    case 0x7366746e: // NTFS3
    case 0xFF534D42: // CIFS
    case 0xFE534D42: // SMB2
    case 0x482b:     // HFS+
        return {true, false, false};
    default:
        return {};
    }
}

namespace {

// ---- case --------------------------------------------------------------------
// Names are matched regardless of case by folding each character of UTF-8
// to its small letter: ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic, by Unicode's simple case folding, which is what the upcase
// tables of FAT, exFAT and NTFS agree on for these scripts. A fold is used,
// not the entries' inode numbers: exFAT and NTFS through FUSE (exfat-fuse,
// ntfs-3g) give each spelling of a name its own inode number, and on NTFS a
// hard link under another name shares the number. A character outside these
// scripts only matches itself: where that leaves an existing name unlisted,
// its spelling counts as unknown (and the file is written in place).

// The code point of the UTF-8 character at `at`, which moves past it. A byte
// that begins no well-formed character stands for itself, apart from every
// character (0x110000 + the byte).
char32_t next_character(std::string_view text, std::size_t &at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    const std::size_t length = first < 0x80 ? 1 : (first & 0xE0) == 0xC0 ? 2 : (first & 0xF0) == 0xE0 ? 3 : 0;
    char32_t c = length == 2 ? first & 0x1Fu : first & 0x0Fu;
    bool formed = length != 0 && at + length <= text.size();
    for (std::size_t i = 1; formed && i < length; ++i) {
        formed = (byte(at + i) & 0xC0) == 0x80;
        c = (c << 6) | (byte(at + i) & 0x3Fu);
    }
    if (length == 1) {
        ++at;
        return first;
    }
    if (!formed || (length == 2 && c < 0x80) || (length == 3 && c < 0x800)) {
        ++at;
        return 0x110000 + first;
    }
    at += length;
    return c;
}

// Unicode's simple case folding, for the scripts above.
char32_t folded(char32_t c)
{
    const bool even = c % 2 == 0;
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
        return c + 0x20; // ASCII, Latin-1
    }
    if (c == 0xB5) {
        return 0x3BC; // micro sign: Greek mu
    }
    if (((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) && even) {
        return c + 1; // Latin Extended-A, capital on the even code point
    }
    if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && !even) {
        return c + 1; // Latin Extended-A, capital on the odd code point
    }
    switch (c) {
    case 0x178: return 0xFF;  // Ÿ
    case 0x17F: return 's';   // long s
    case 0x386: return 0x3AC; // Greek capitals with tonos
    case 0x38C: return 0x3CC;
    case 0x38E: return 0x3CD;
    case 0x38F: return 0x3CE;
    case 0x3C2: return 0x3C3; // final sigma
    case 0x4C0: return 0x4CF; // palochka
    default: break;
    }
    if (c >= 0x388 && c <= 0x38A) {
        return c + 0x25;
    }
    if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB) || (c >= 0x410 && c <= 0x42F)) {
        return c + 0x20; // Greek, Cyrillic
    }
    if (c >= 0x400 && c <= 0x40F) {
        return c + 0x50; // Cyrillic capitals with marks
    }
    if (((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) && even) {
        return c + 1; // Cyrillic Extended, capital on the even code point
    }
    if (c >= 0x4C1 && c <= 0x4CE && !even) {
        return c + 1;
    }
    return c;
}

// True when `a` and `b` are one name regardless of case.
bool same_but_case(std::string_view a, std::string_view b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (folded(next_character(a, i)) != folded(next_character(b, j))) {
            return false;
        }
    }
    return i == a.size() && j == b.size();
}

// Calls `use` with each entry `dir` lists, until it returns true. False
// when the directory cannot be listed.
template <typename each>
bool list_entries(int dir, each use)
{
    const int fd = system_calls.openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    DIR *entries = fd == -1 ? nullptr : fdopendir(fd);
    if (entries == nullptr) {
        let_go_of(fd);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(entries);
        if (entry == nullptr || use(*entry)) {
            break;
        }
    }
    const bool read = errno == 0;
    (void)closedir(entries); // only read
    return read;
}

} // namespace

bool listed_spelling(int dir, const std::string &base, std::string &spelling)
{
    spelling.clear();
    return list_entries(dir, [&](const dirent &entry) {
        if (base == entry.d_name) {
            spelling = base;
            return true;
        }
        if (spelling.empty() && same_but_case(base, entry.d_name)) {
            spelling = entry.d_name;
        }
        return false;
    });
}

bool a_listed_file(int dir, std::string &name)
{
    name.clear();
    (void)list_entries(dir, [&](const dirent &entry) {
        struct stat info {};
        const bool regular = entry.d_type == DT_REG ||
                             (entry.d_type == DT_UNKNOWN &&
                              system_calls.fstatat(dir, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISREG(info.st_mode));
        if (regular) {
            name = entry.d_name;
        }
        return regular;
    });
    return !name.empty();
}

void keep_stored_spelling(target &t, const file_system &kind)
{
    std::string spelling;
    if (!kind.folds_case) {
        return;
    }
    // The name exists; unlisted, and matching no entry by the folds above,
    // it was matched by a rule not known here.
    if (!listed_spelling(t.dir, t.base, spelling) || spelling.empty()) {
        t.spelling_unknown = true;
        return;
    }
    t.base = spelling;
}

bool names_stay(const target &t)
{
    // statx answers through a descriptor opened only for lookups (a
    // directory that may be written and searched but not read), where
    // FS_IOC_GETFLAGS needs a readable one.
    std::uint64_t attributes = 0;
    std::uint64_t known = 0;
    const std::uint64_t stay = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    if (system_calls.statx_attributes(t.dir, "", AT_EMPTY_PATH, attributes, known) == 0 &&
        (known & stay) == stay) {
        return (attributes & stay) != 0;
    }
    int flags = 0;
    return system_calls.ioctl(t.dir, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

bool same_file(const char *a, const char *b)
{
    struct stat sa {};
    struct stat sb {};
    if (system_calls.fstatat(AT_FDCWD, a, &sa, 0) != 0 || system_calls.fstatat(AT_FDCWD, b, &sb, 0) != 0 ||
        sa.st_dev != sb.st_dev) {
        return false;
    }
    if (sa.st_ino == sb.st_ino) {
        return true;
    }
    const split_path pa = split(a);
    const split_path pb = split(b);
    if (pa.directory != pb.directory || !same_but_case(pa.base, pb.base)) {
        return false;
    }
    // Where names match regardless of case, two spellings can show one file
    // under two inode numbers (FUSE): the one the directory does not list is
    // the other one's. Where the listing is refused (a directory that may be
    // written and searched but not read), the spelling cannot be checked:
    // the two count as one file, so that the input is never written over.
    const int dir = open_directory(AT_FDCWD, pa.directory);
    if (dir == -1) {
        return true;
    }
    bool same = file_system_of(dir).folds_case;
    std::string spelling;
    if (same && listed_spelling(dir, pa.base, spelling) && spelling == pa.base &&
        listed_spelling(dir, pb.base, spelling) && spelling == pb.base) {
        same = false; // both are listed as spelt: two files
    }
    let_go_of(dir);
    return same;
}

// Saving the output on POSIX systems, so that its content changes and
// nothing else about it does (owner, group, permission bits, ACL and other
// extended attributes, links, file type), and no failure or kill leaves a
// partial output or a stray file.
//
//   the name        a symbolic link is followed, to any depth, and what it
//                   names is saved; the link itself stays
//   nothing there   a new file: an unnamed temporary file (O_TMPFILE) is
//                   filled, given the mode of a new file, and linked in
//   a regular file  replaced: the filled temporary file gets the old owner,
//                   group, permission bits less setuid and setgid, and every
//                   extended attribute, then is renamed over the old file.
//                   Rewritten in place instead when one of those cannot be
//                   reproduced, when the old file has other links, or when
//                   the directory refuses the temporary file or the rename.
//   anything else   a FIFO or a device is written into as it is; a
//                   directory is an error
//
// Where the file system has no unnamed files, a hidden named one,
// ".NAME.XXXXXX", takes its place; it is created with mode 0600. Once the
// name is resolved every step is relative to the directory, opened once, so
// that a directory renamed meanwhile still gets its output.
#include "platform.h"
#include "posix_calls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif

namespace {

// Symbolic links followed before giving up with ELOOP, as Linux does.
constexpr int max_link_depth = 40;

#ifdef NAME_MAX
constexpr std::size_t name_max = NAME_MAX;
#else
constexpr std::size_t name_max = 255;
#endif

#ifdef O_PATH
constexpr int directory_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The output's directory, open, and its name in there.
struct target {
    std::string directory;  // as shown in messages
    std::string base;
    int dir;
};

struct temporary {
    int fd = -1;
    std::string name;  // empty while the file has no name
};

bool fail(failure &error, int code)
{
    error.why = system_reason(code);
    return false;
}

// Replaces `path` by what it names once every symbolic link is followed.
bool resolve_links(std::string &path, int &code)
{
    for (int depth = 0;; ++depth) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) {
            code = errno;
            return errno == ENOENT; // a new file; a missing directory shows later
        }
        if (!S_ISLNK(info.st_mode)) {
            return true;
        }
        if (depth == max_link_depth) {
            code = ELOOP;
            return false;
        }
        std::string link(PATH_MAX, '\0');
        const ssize_t n = readlink(path.c_str(), link.data(), link.size());
        if (n < 0 || static_cast<std::size_t>(n) == link.size()) {
            code = n < 0 ? errno : ENAMETOOLONG;
            return false;
        }
        link.resize(static_cast<std::size_t>(n));
        const std::size_t slash = path.rfind('/');
        path = link[0] == '/' || slash == std::string::npos ? link
                                                            : path.substr(0, slash + 1) + link;
    }
}

// ".NAME.XXXXXX" for `base`, with NAME shortened to keep within NAME_MAX.
std::string hidden_name(const std::string &base, unsigned attempt)
{
    std::string name = ".";
    name.append(base, 0, name_max - 8);
    name += '.';
    name += temporary_suffix(system_calls.name_seed() + attempt * 0x9E3779B97F4A7C15u);
    return name;
}

bool create_temporary(const target &t, temporary &temp, int &code)
{
#ifdef O_TMPFILE
    temp.fd = system_calls.openat(t.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (temp.fd >= 0) {
        return true;
    }
    // Anything else than these means the file system has unnamed files but
    // refuses one here.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        code = errno;
        return false;
    }
#endif
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        temp.name = hidden_name(t.base, attempt);
        temp.fd = system_calls.openat(t.dir, temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (temp.fd >= 0) {
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    code = errno;
    temp.name.clear();
    return false;
}

// Links the unnamed file `fd` into the directory as `name`.
int link_unnamed(const target &t, int fd, const std::string &name)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return system_calls.linkat(AT_FDCWD, self.c_str(), t.dir, name.c_str(), AT_SYMLINK_FOLLOW);
}

// Gives an unnamed temporary file a hidden name, to be renamed from.
bool name_temporary(const target &t, temporary &temp, int &code)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::string name = hidden_name(t.base, attempt);
        if (link_unnamed(t, temp.fd, name) == 0) {
            temp.name = name;
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    code = errno;
    return false;
}

void discard(const target &t, temporary &temp)
{
    if (temp.fd >= 0) {
        (void)close(temp.fd); // it is thrown away: its errors no longer matter
    }
    if (!temp.name.empty()) {
        (void)unlinkat(t.dir, temp.name.c_str(), 0);
    }
    temp = {};
}

bool fill(int fd, output_producer produce, const void *context, int &code)
{
    output_sink sink{fd, 0};
    if (!produce(sink, context)) {
        code = sink.code;
        return false;
    }
    return true;
}

// Puts the filled temporary file in place as t.base and closes it: a new
// file is linked in directly, otherwise the file is renamed over the old
// one. `refused` says that the directory refused the link or the rename.
bool install(const target &t, temporary &temp, bool replacing, int &code, bool &refused)
{
    refused = false;
    if (temp.name.empty() && !replacing) {
        if (link_unnamed(t, temp.fd, t.base) == 0) {
            const int fd = temp.fd;
            temp.fd = -1;
            if (close(fd) == 0) {
                return true;
            }
            code = errno;
            (void)unlinkat(t.dir, t.base.c_str(), 0); // it was ours, and is not sound
            return false;
        }
        if (errno != EEXIST) {
            code = errno;
            refused = true;
            return false;
        }
        // Another run made the file meanwhile: replace it, as the last run does.
    }
    if (temp.name.empty() && !name_temporary(t, temp, code)) {
        refused = true;
        return false;
    }
    const int fd = temp.fd;
    temp.fd = -1;
    if (close(fd) != 0) {
        code = errno;
        return false;
    }
    if (system_calls.renameat(t.dir, temp.name.c_str(), t.dir, t.base.c_str()) != 0) {
        code = errno;
        refused = true;
        return false;
    }
    temp.name.clear();
    return true;
}

#if defined(__linux__)
// The names of the extended attributes of `fd`; false when they cannot be
// listed. A file system without attributes lists none.
bool attribute_names(int fd, std::vector<std::string> &names)
{
    names.clear();
    for (;;) {
        const ssize_t size = flistxattr(fd, nullptr, 0);
        if (size < 0) {
            return errno == ENOTSUP;
        }
        std::string list(static_cast<std::size_t>(size), '\0');
        const ssize_t n = flistxattr(fd, list.data(), list.size());
        if (n < 0 && errno == ERANGE) {
            continue; // it grew meanwhile
        }
        if (n < 0) {
            return false;
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            const std::size_t end = list.find('\0', at);
            names.push_back(list.substr(at, end - at));
            at = end + 1;
        }
        return true;
    }
}

bool attribute_value(int fd, const std::string &name, std::string &value)
{
    for (;;) {
        const ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) {
            return false;
        }
        value.assign(static_cast<std::size_t>(size), '\0');
        const ssize_t n = fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<std::size_t>(n));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
}

// Gives `to` exactly the extended attributes of the old file (its POSIX ACL,
// security labels, user attributes), dropping any it was born with.
bool copy_attributes(const target &t, int to)
{
    const int from = openat(t.dir, t.base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (from < 0) {
        return false;
    }
    std::vector<std::string> wanted;
    std::vector<std::string> present;
    bool ok = attribute_names(from, wanted) && attribute_names(to, present);
    std::string value;
    for (const auto &name : wanted) {
        ok = ok && attribute_value(from, name, value) &&
             fsetxattr(to, name.c_str(), value.data(), value.size(), 0) == 0;
    }
    for (const auto &name : present) {
        if (ok && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) {
            ok = fremovexattr(to, name.c_str()) == 0;
        }
    }
    (void)close(from); // only read from
    return ok;
}
#else
// Without a known way to list them, attributes cannot be known to be kept.
bool copy_attributes(const target &, int)
{
    return false;
}
#endif

// Gives the temporary file everything of the old file but its content:
// owner, group, permission bits less setuid and setgid (a picture is not a
// program), extended attributes. False when one cannot be reproduced.
bool reproduce(const target &t, const struct stat &old, int fd)
{
    struct stat made {};
    if (fstat(fd, &made) != 0) {
        return false;
    }
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        fchown(fd, old.st_uid, old.st_gid) != 0) {
        return false;
    }
    // The mode before the attributes: setting an ACL sets the group bits.
    return fchmod(fd, old.st_mode & 01777) == 0 && copy_attributes(t, fd);
}

// Writes into the existing t.base as a plain tool would: no new file. A
// regular file gets its final size reserved first, so that a full disk shows
// before the old content is touched, and is cut to that size at the end.
bool write_into(const target &t, bool regular, std::uint64_t size, output_producer produce,
                const void *context, failure &error)
{
    const int fd = openat(t.dir, t.base.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return fail(error, errno);
    }
    const auto length = static_cast<off_t>(size);
    int code = regular ? posix_fallocate(fd, 0, length) : 0;
    if (code == EINVAL || code == EOPNOTSUPP) {
        code = 0; // the file system cannot reserve space: write all the same
    }
    if (code == 0 && fill(fd, produce, context, code) && regular && ftruncate(fd, length) != 0) {
        code = errno;
    }
    if (close(fd) != 0 && code == 0) {
        code = errno;
    }
    return code == 0 || fail(error, code);
}

mode_t current_umask()
{
    const mode_t mask = umask(0);
    (void)umask(mask);
    return mask;
}

bool save_new(const target &t, output_producer produce, const void *context, failure &error)
{
    temporary temp;
    int code = 0;
    if (!create_temporary(t, temp, code)) {
        error.why = "cannot create a temporary file in " + t.directory + ": " + system_reason(code);
        return false;
    }
    bool ok = fill(temp.fd, produce, context, code);
    if (ok && fchmod(temp.fd, 0666 & ~current_umask()) != 0) {
        code = errno;
        ok = false;
    }
    bool refused = false;
    if (!ok || !install(t, temp, false, code, refused)) {
        discard(t, temp);
        return fail(error, code);
    }
    return true;
}

bool save_regular(const target &t, const struct stat &old, std::uint64_t size,
                  output_producer produce, const void *context, failure &error)
{
    temporary temp;
    int code = 0;
    if (old.st_nlink == 1 && create_temporary(t, temp, code)) {
        if (!fill(temp.fd, produce, context, code)) {
            discard(t, temp);
            return fail(error, code);
        }
        bool refused = false;
        if (reproduce(t, old, temp.fd)) {
            if (install(t, temp, true, code, refused)) {
                return true;
            }
            if (!refused) {
                discard(t, temp);
                return fail(error, code);
            }
        }
        discard(t, temp);
    }
    return write_into(t, true, size, produce, context, error);
}

bool save_in(const target &t, std::uint64_t size, output_producer produce, const void *context,
             failure &error)
{
    struct stat old {};
    if (fstatat(t.dir, t.base.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? save_new(t, produce, context, error) : fail(error, errno);
    }
    if (S_ISDIR(old.st_mode)) {
        return fail(error, EISDIR);
    }
    if (!S_ISREG(old.st_mode)) {
        return write_into(t, false, size, produce, context, error);
    }
    // A write-protected file is refused, as a plain write to it would be.
    if (faccessat(t.dir, t.base.c_str(), W_OK, AT_EACCESS) != 0) {
        return fail(error, errno);
    }
    return save_regular(t, old, size, produce, context, error);
}

} // namespace

bool save_file(const char *name, std::uint64_t size, output_producer produce,
               const void *context, failure &error)
{
    error.what = name;
    std::string path = name;
    int code = 0;
    if (!resolve_links(path, code)) {
        return fail(error, code);
    }
    const std::size_t slash = path.rfind('/');
    target t{".", path, -1};
    if (slash != std::string::npos) {
        t.directory = slash == 0 ? "/" : path.substr(0, slash);
        t.base = path.substr(slash + 1);
    }
    t.dir = open(t.directory.c_str(), directory_flags);
    if (t.dir < 0) {
        return fail(error, errno);
    }
    const bool ok = save_in(t, size, produce, context, error);
    (void)close(t.dir); // opened only to look up names in
    return ok;
}

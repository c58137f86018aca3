// What a replaced output keeps of the old file besides nothing of its
// content: inode flags, the project id, owner, group, permission bits less
// setuid and setgid, extended attributes less file capabilities. Every call
// goes through the posix_calls table. A file system without inode flags or
// without extended attributes has none to carry; anything else that cannot
// be read or reproduced makes the caller write the old file in place. A
// Linux unit (inode flags, project ids and extended attributes as Linux
// has them), as every POSIX unit is: no other POSIX system is built.
#include "posix_calls.h"
#include "save_posix_carry.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <unistd.h>
#include <linux/fs.h>

namespace {

// Inode flags that say how a file is kept, not whether it may be written:
// no dump (d), no atime (A), synchronous (S), no copy-on-write (C),
// compression (c, m), secure deletion (s), undeletable (u), no tail
// merging (t).
constexpr int carried_flags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_NOCOW_FL |
                              FS_COMPR_FL | FS_NOCOMP_FL | FS_SECRM_FL | FS_UNRM_FL |
                              FS_NOTAIL_FL;

// The same for the XFS-style attributes (FS_IOC_FSGETXATTR), beside the
// project id: no defragmenting, the filestream allocator. The flags they
// share with the above (sync, noatime, nodump) are carried there.
constexpr unsigned carried_xflags = FS_XFLAG_NODEFRAG | FS_XFLAG_FILESTREAM;

// The inode flags (chattr's letters).
bool carry_inode_flags(int from, int to)
{
    int old_flags = 0;
    if (system_calls.ioctl(from, FS_IOC_GETFLAGS, &old_flags) != 0) {
        return true; // a file system without flags (exFAT, FUSE, NFS): none to carry
    }
    int flags = 0;
    if (system_calls.ioctl(to, FS_IOC_GETFLAGS, &flags) != 0) {
        return (old_flags & carried_flags) == 0;
    }
    int wanted = (flags & ~carried_flags) | (old_flags & carried_flags);
    return wanted == flags || system_calls.ioctl(to, FS_IOC_SETFLAGS, &wanted) == 0;
}

// The project id (a replaced output stays in its project's quota) and the
// XFS-style flags above.
bool carry_project(int from, int to)
{
    fsxattr old_attributes {};
    if (system_calls.ioctl(from, FS_IOC_FSGETXATTR, &old_attributes) != 0) {
        return true; // a file system without them: none to carry
    }
    fsxattr attributes {};
    if (system_calls.ioctl(to, FS_IOC_FSGETXATTR, &attributes) != 0) {
        return old_attributes.fsx_projid == 0 && (old_attributes.fsx_xflags & carried_xflags) == 0;
    }
    fsxattr wanted = attributes;
    wanted.fsx_xflags = (attributes.fsx_xflags & ~carried_xflags) | (old_attributes.fsx_xflags & carried_xflags);
    wanted.fsx_projid = old_attributes.fsx_projid;
    return (wanted.fsx_xflags == attributes.fsx_xflags && wanted.fsx_projid == attributes.fsx_projid) ||
           system_calls.ioctl(to, FS_IOC_FSSETXATTR, &wanted) == 0;
}

} // namespace

bool carry_flags(int from, int to)
{
    return carry_inode_flags(from, to) && carry_project(from, to);
}

namespace {

// A file open only as a path (the old file on FUSE) has its attributes read
// through its name under /proc, which reads them without opening it.
std::string path_of(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

ssize_t list_attributes(int fd, char *names, std::size_t size)
{
    const ssize_t n = system_calls.flistxattr(fd, names, size);
    return n < 0 && errno == EBADF ? system_calls.listxattr(path_of(fd).c_str(), names, size) : n;
}

ssize_t get_attribute(int fd, const char *name, void *value, std::size_t size)
{
    const ssize_t n = system_calls.fgetxattr(fd, name, value, size);
    return n < 0 && errno == EBADF ? system_calls.getxattr(path_of(fd).c_str(), name, value, size) : n;
}

// The names of the extended attributes of `fd`; false when they cannot be
// listed (then they cannot be known to be kept). A file system without
// attributes lists none.
bool attribute_names(int fd, std::vector<std::string> &names)
{
    names.clear();
    for (;;) {
        const ssize_t size = list_attributes(fd, nullptr, 0);
        if (size < 0) {
            return errno == ENOTSUP;
        }
        std::string list(static_cast<std::size_t>(size), '\0');
        const ssize_t n = list_attributes(fd, list.data(), list.size());
        // It grew meanwhile: ERANGE, or, asked with no room (none there at
        // first), its new size.
        if ((n < 0 && errno == ERANGE) || n > size) {
            continue;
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
        const ssize_t size = get_attribute(fd, name.c_str(), nullptr, 0);
        if (size < 0) {
            return false;
        }
        value.assign(static_cast<std::size_t>(size), '\0');
        const ssize_t n = get_attribute(fd, name.c_str(), value.data(), value.size());
        if (n > size) {
            continue; // it grew from nothing meanwhile: asked with no room, it told its size
        }
        if (n >= 0) {
            value.resize(static_cast<std::size_t>(n));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
}

// Gives `to` exactly the attributes `wanted` (read from the old file),
// dropping any it was born with (an ACL from the directory's default,
// btrfs's compression property): one that cannot be dropped would grant or
// keep what the old file did not.
bool carry_attributes(const attribute_list &wanted, int to)
{
    std::vector<std::string> present;
    if (!attribute_names(to, present)) {
        return false;
    }
    for (const auto &[name, value] : wanted) {
        if (system_calls.fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
            return false;
        }
    }
    for (const auto &name : present) {
        if (std::find_if(wanted.begin(), wanted.end(), [&](const auto &w) { return w.first == name; }) ==
                wanted.end() &&
            system_calls.fremovexattr(to, name.c_str()) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

// The extended attributes of `from` (its POSIX ACL, security labels, user
// attributes) but file capabilities.
bool read_attributes(int from, attribute_list &attributes)
{
    attributes.clear();
    std::vector<std::string> names;
    if (!attribute_names(from, names)) {
        return false;
    }
    std::string value;
    for (const auto &name : names) {
        if (name == "security.capability") {
            continue;
        }
        if (!attribute_value(from, name, value)) {
            return false;
        }
        attributes.emplace_back(name, value);
    }
    return true;
}

bool carry_identity(const attribute_list &attributes, const struct stat &old, int to)
{
    struct stat made {};
    if (system_calls.fstat(to, &made) != 0) {
        return false;
    }
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        system_calls.fchown(to, old.st_uid, old.st_gid) != 0) {
        return false;
    }
    // The mode before the attributes: setting an ACL sets the group bits.
    const mode_t mode = old.st_mode & 01777;
    if ((made.st_mode & 07777) != mode && system_calls.fchmod(to, mode) != 0) {
        return false;
    }
    return carry_attributes(attributes, to);
}

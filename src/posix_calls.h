// The system calls of the POSIX units (Linux's: every POSIX target is Linux)
// that can fail in ways a test cannot provoke from outside. Each entry points to the real call; a test points one
// elsewhere to make it fail on purpose, and puts it back afterwards.
#ifndef RGBX2BMP_POSIX_CALLS_H
#define RGBX2BMP_POSIX_CALLS_H

#include <csignal>
#include <cstddef>
#include <cstdint>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

struct statfs;

struct posix_calls {
    ssize_t (*read)(int fd, void *to, std::size_t count);
    ssize_t (*writev)(int fd, const iovec *iov, int count);
    int (*openat)(int dir, const char *name, int flags, mode_t mode);
    int (*close)(int fd);
    void *(*mmap)(void *at, std::size_t length, int protection, int flags, int fd,
                  off_t offset);
    int (*linkat)(int from_dir, const char *from, int to_dir, const char *to, int flags);
    int (*renameat)(int from_dir, const char *from, int to_dir, const char *to);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    // Reserves disk space for the `length` bytes from `from` without
    // changing the file's size (fallocate with FALLOC_FL_KEEP_SIZE). 0, or
    // -1 with errno.
    int (*reserve)(int fd, off_t from, off_t length);
    int (*ftruncate)(int fd, off_t length);
    off_t (*lseek)(int fd, off_t offset, int whence);
    // Seeds the six random characters of a named temporary file.
    std::uint64_t (*name_seed)();
    int (*fstat)(int fd, struct stat *info);
    int (*fstatat)(int dir, const char *name, struct stat *info, int flags);
    int (*unlinkat)(int dir, const char *name, int flags);
    // Whether this user may `mode` (W_OK) the file, by its effective ids.
    int (*faccessat)(int dir, const char *name, int mode, int flags);
    int (*sigprocmask)(int how, const sigset_t *set, sigset_t *before);
    int (*getrlimit)(int resource, rlimit *limit);
    // Writes the file's data to the disk and waits for it
    // (sync_file_range). 0, or -1 with errno.
    int (*data_to_disk)(int fd);
    // Where the output's name leads and what the old file carries over
    // (save_posix_name.cpp, save_posix_carry.cpp).
    int (*fstatfs)(int fd, struct statfs *info);
    // statx(dir, name, flags, STATX_BASIC_STATS): the attributes
    // (STATX_ATTR_*) the file system reports, and the mask of those it knows.
    int (*statx_attributes)(int dir, const char *name, int flags, std::uint64_t &attributes,
                            std::uint64_t &known);
    ssize_t (*readlinkat)(int dir, const char *name, char *text, std::size_t size);
    int (*ioctl)(int fd, unsigned long request, void *argument);
    ssize_t (*flistxattr)(int fd, char *names, std::size_t size);
    ssize_t (*fgetxattr)(int fd, const char *name, void *value, std::size_t size);
    int (*fsetxattr)(int fd, const char *name, const void *value, std::size_t size, int flags);
    int (*fremovexattr)(int fd, const char *name);
    // The same by name, for a file open only as a path (O_PATH).
    ssize_t (*listxattr)(const char *path, char *names, std::size_t size);
    ssize_t (*getxattr)(const char *path, const char *name, void *value, std::size_t size);
};

extern posix_calls system_calls;

#endif

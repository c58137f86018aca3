// The platform layer on POSIX systems: streams, the input file, pixel
// memory, writing gathered spans and the table of system calls. Saving the
// output is in save_posix.cpp; whether two names are one file, a name rule,
// in save_posix_name.cpp. A Linux unit, as every POSIX unit is: each target
// the project builds outside Windows is Linux (cmake/targets.txt), and the
// calls below are Linux's (fallocate, sync_file_range, statx, xattrs).
#include "platform.h"
#include "posix_calls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <sys/xattr.h>

namespace {

// Buffers at least this large are aligned to it and offered to the kernel
// for transparent huge pages: far fewer page faults on big frames.
constexpr std::size_t huge_page = std::size_t{2} << 20;

// Largest count handed to one read(2); Linux never transfers more at once.
constexpr std::size_t max_read_chunk = std::size_t{1} << 30;

// Most pieces one writev(2) takes.
constexpr int iov_limit = IOV_MAX < max_spans ? IOV_MAX : max_spans;

std::uint64_t clock_and_pid_seed()
{
    timespec now {};
    (void)clock_gettime(CLOCK_REALTIME, &now); // cannot fail for this clock
    return (static_cast<std::uint64_t>(getpid()) << 32) ^
           static_cast<std::uint64_t>(now.tv_nsec) ^
           (static_cast<std::uint64_t>(now.tv_sec) << 20);
}

// An open of the save (every openat of the POSIX units comes here). A
// descriptor below 3 is a standard stream's number, free because the stream
// was closed: one that got it would be written to by anything that writes
// to that stream. It is moved up once, to the lowest free one from 3 (as
// SQLite's robust_open keeps its files off them), so that none of the
// save's descriptors is 0, 1 or 2. Only where none from 3 up is free (a
// limit that leaves one descriptor to spare) does the low one stay: the
// plain way, which needs only one, still works there, as a plain tool does.
int open_at(int dir, const char *name, int flags, mode_t mode)
{
    const int fd = ::openat(dir, name, flags, mode);
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = ::fcntl(fd, (flags & O_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, STDERR_FILENO + 1);
    if (moved < 0) {
        return fd;
    }
    (void)::close(fd); // a duplicate: nothing was written through it
    return moved;
}

int reserve_space(int fd, off_t from, off_t length)
{
    return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, from, length);
}

int file_limit(int resource, rlimit *limit)
{
    return ::getrlimit(static_cast<decltype(RLIMIT_FSIZE)>(resource), limit);
}

// How a replacement's data is sent to the disk before it takes the old
// file's place: written and waited for, short of flushing the drive's own
// cache (the file system's next commit, which records the rename, does).
// Only starting it (SYNC_FILE_RANGE_WRITE alone) lost 24 of 310 pictures in
// bench/durability.sh's harshest power cuts, waiting none; fdatasync costs
// more for nothing more. The cost: bench/save_cost.sh.
int write_data_back(int fd)
{
    return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

ssize_t read_link_at(int dir, const char *name, char *text, std::size_t size)
{
    return ::readlinkat(dir, name, text, size);
}

int file_system_status(int fd, struct statfs *info)
{
    return ::fstatfs(fd, info);
}

int statx_attributes(int dir, const char *name, int flags, std::uint64_t &attributes,
                     std::uint64_t &known)
{
    struct statx info {};
    if (::statx(dir, name, flags, STATX_BASIC_STATS, &info) != 0) {
        return -1;
    }
    attributes = info.stx_attributes;
    known = info.stx_attributes_mask;
    return 0;
}

int control(int fd, unsigned long request, void *argument)
{
    return ::ioctl(fd, request, argument);
}

} // namespace

posix_calls system_calls = {
    .read = ::read,
    .writev = ::writev,
    .openat = open_at,
    .close = ::close,
    .mmap = ::mmap,
    .linkat = ::linkat,
    .renameat = ::renameat,
    .fchmod = ::fchmod,
    .fchown = ::fchown,
    .reserve = reserve_space,
    .ftruncate = ::ftruncate,
    .lseek = ::lseek,
    .name_seed = clock_and_pid_seed,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .unlinkat = ::unlinkat,
    .faccessat = ::faccessat,
    .sigprocmask = ::sigprocmask,
    .getrlimit = file_limit,
    .data_to_disk = write_data_back,
    // save_posix_name.cpp, save_posix_carry.cpp
    .fstatfs = file_system_status,
    .statx_attributes = statx_attributes,
    .readlinkat = read_link_at,
    .ioctl = control,
    .flistxattr = ::flistxattr,
    .fgetxattr = ::fgetxattr,
    .fsetxattr = ::fsetxattr,
    .fremovexattr = ::fremovexattr,
    .listxattr = ::listxattr,
    .getxattr = ::getxattr,
};

std::string system_reason(int code)
{
    return std::strerror(code);
}

void prepare_process()
{
    // A disposition, not a handler: with a file-size limit, writes past it
    // fail with EFBIG and the run reports "File too large".
    (void)std::signal(SIGXFSZ, SIG_IGN);
}

std::vector<std::string> command_line(int argc, char **argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

namespace {

bool write_text(int fd, const std::string &text, int &code)
{
    output_sink sink{fd, 0};
    byte_span span{reinterpret_cast<const unsigned char *>(text.data()), text.size()};
    if (!write_spans(sink, &span, 1)) {
        code = sink.code;
        return false;
    }
    return true;
}

} // namespace

bool write_stdout(const std::string &text, int &code)
{
    return write_text(STDOUT_FILENO, text, code);
}

void write_stderr(const std::string &text)
{
    int ignored = 0;
    // Nothing is left to report to if standard error itself fails.
    (void)write_text(STDERR_FILENO, text, ignored);
}

// ---- input -----------------------------------------------------------------

bool open_input(const char *name, input_file &file, failure &error)
{
    error.what = name;
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error.why = system_reason(errno);
        return false;
    }
    struct stat info {};
    int code = 0;
    if (fstat(fd, &info) != 0) {
        code = errno;
    } else if (S_ISDIR(info.st_mode)) {
        code = EISDIR;
    }
    if (code != 0) {
        (void)close(fd); // the error that matters is reported
        error.why = system_reason(code);
        return false;
    }
    file = {fd, S_ISREG(info.st_mode), static_cast<std::int64_t>(info.st_size)};
    return true;
}

std::int64_t read_input(const input_file &file, unsigned char *to,
                        std::size_t count, int &code)
{
    for (;;) {
        const ssize_t n = system_calls.read(static_cast<int>(file.handle), to,
                                            std::min(count, max_read_chunk));
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            code = errno;
            return -1;
        }
    }
}

bool close_input(input_file &file, int &code)
{
    const int fd = static_cast<int>(file.handle);
    file.handle = -1;
    if (system_calls.close(fd) != 0) {
        code = errno;
        return false;
    }
    return true;
}

const char output_name_unit[] = "bytes";

std::size_t output_name_tail(std::string_view name)
{
    return name.size() >= 3 ? 3 : 0;
}

// ---- pixel memory ----------------------------------------------------------

void pixel_release::operator()(unsigned char *bytes) const noexcept
{
    // munmap only fails for an address range that was never mapped.
    (void)munmap(bytes, mapped);
}

pixel_bytes allocate_pixels(std::size_t size)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - huge_page - page) {
        return pixel_bytes(nullptr, pixel_release{0});
    }
    const std::size_t length = size == 0 ? page : (size + page - 1) / page * page;
    const bool huge = length >= huge_page;
    // Big buffers get one extra huge page of address space so that an aligned
    // start can be cut out of the mapping.
    const std::size_t span = huge ? length + huge_page : length;
    void *mapping = system_calls.mmap(nullptr, span, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return pixel_bytes(nullptr, pixel_release{0});
    }
    auto *start = static_cast<unsigned char *>(mapping);
    if (huge) {
        const auto address = reinterpret_cast<std::uintptr_t>(start);
        const std::size_t head = (huge_page - address % huge_page) % huge_page;
        const std::size_t tail = span - head - length;
        // Returning unused address space cannot fail for ranges we mapped.
        if (head != 0) {
            (void)munmap(start, head);
        }
        if (tail != 0) {
            (void)munmap(start + head + length, tail);
        }
        start += head;
        // Advice only: without huge pages the buffer works the same.
        (void)madvise(start, length, MADV_HUGEPAGE);
    }
    return pixel_bytes(start, pixel_release{length});
}

// ---- output ----------------------------------------------------------------

bool write_spans(output_sink &sink, byte_span *spans, int count)
{
    iovec iov[max_spans];
    for (int i = 0; i < count; ++i) {
        iov[i] = {const_cast<unsigned char *>(spans[i].data), spans[i].size};
    }
    int first = 0;
    while (first < count) {
        const ssize_t n = system_calls.writev(static_cast<int>(sink.handle), iov + first,
                                              std::min(count - first, iov_limit));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            sink.code = n < 0 ? errno : EIO;
            return false;
        }
        if (sink.stop != nullptr && sink.stop()) {
            sink.code = EINTR;
            return false;
        }
        auto done = static_cast<std::size_t>(n);
        while (first < count && done >= iov[first].iov_len) {
            done -= iov[first].iov_len;
            ++first;
        }
        if (done != 0) {
            iov[first].iov_base = static_cast<unsigned char *>(iov[first].iov_base) + done;
            iov[first].iov_len -= done;
        }
    }
    return true;
}

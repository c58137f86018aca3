#include "mounted_fs.h"

#include "support.h"

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct type_facts {
    const char *name;
    const char *mkfs;       // the program that makes it; null: none (bindfs)
    const char *mkfs_args;  // before the image
    const char *mounter;    // a FUSE program; null: the kernel mounts it
    const char *kernel_type;
    const char *package;    // Debian's, for the skip reason
    std::uint64_t min_mib;
    bool on_loop;           // mounted from a loop device, not the image
};

// ext4 is made with no blocks kept for root (-m 0): the tests run as root,
// and "free" is then what root may use too.
const type_facts &facts_of(fs_type type)
{
    static const type_facts table[] = {
        {"ext4", "mkfs.ext4", "-q -F -m 0", nullptr, "ext4", "e2fsprogs", 16, true},
        {"XFS", "mkfs.xfs", "-q -f", nullptr, "xfs", "xfsprogs", 300, true},
        {"btrfs", "mkfs.btrfs", "-q -f", nullptr, "btrfs", "btrfs-progs", 114, true},
        // exfat-fuse wants a block device.
        {"exFAT", "mkfs.exfat", "", "mount.exfat-fuse", nullptr, "exfatprogs, exfat-fuse", 16, true},
        {"fuse2fs", "mkfs.ext4", "-q -F -m 0", "fuse2fs", nullptr, "e2fsprogs, fuse2fs", 16, false},
        {"bindfs", nullptr, "", "bindfs", nullptr, "bindfs", 0, false},
        {"rclone", nullptr, "", "rclone", nullptr, "rclone", 0, false},
    };
    return table[static_cast<int>(type)];
}

std::string in_quotes(const std::string &word)
{
    return "'" + word + "'";
}

// Attaches `image` to a free loop device that detaches itself once nothing
// holds it (the mount, or a FUSE daemon, once the descriptor returned is
// closed). The descriptor, or -1 with the reason in `why`.
int attach_loop(const std::string &image, std::string &device, std::string &why)
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        why = std::string("no loop devices here (/dev/loop-control: ") + std::strerror(errno) + ")";
        return -1;
    }
    const int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    int fd = -1;
    // Other programs take free devices too: a taken one is tried again.
    for (int attempt = 0; backing >= 0 && fd < 0 && attempt < 20; ++attempt) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            why = std::string("no free loop device: ") + std::strerror(errno);
            break;
        }
        device = "/dev/loop" + std::to_string(number);
        fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            why = device + ": " + std::strerror(errno) + " (a container without loop devices?)";
            break;
        }
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(fd, LOOP_CONFIGURE, &config) != 0) {
            const int code = errno;
            close(fd);
            fd = -1;
            if (code != EBUSY) {
                why = std::string("cannot set up a loop device: ") + std::strerror(code);
                break;
            }
        }
    }
    if (backing >= 0) {
        close(backing);
    }
    close(control);
    return fd;
}

void sync_fs(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)syncfs(fd);
        close(fd);
    }
}

} // namespace

const char *fs_name(fs_type type)
{
    return facts_of(type).name;
}

mounted_fs::mounted_fs(fs_type type_, std::uint64_t size_mib, const std::string &options) : type(type_)
{
    const type_facts &f = facts_of(type);
    const std::string name = f.name;
    if (!running_as_root()) {
        skip_reason = "mounting " + name + " needs root";
        return;
    }
    for (const char *program : {f.mkfs, f.mounter}) {
        if (program != nullptr && !have_program(program)) {
            skip_reason = std::string("no ") + program + " here (Debian: " + f.package + ")";
            return;
        }
    }
    if (f.mounter != nullptr && access("/dev/fuse", R_OK | W_OK) != 0) {
        skip_reason = "no FUSE here (/dev/fuse: " + std::string(std::strerror(errno)) + ")";
        return;
    }
    scratch_ = make_temp_dir("rgbx2bmp-fs");
    path = scratch_ + "/mnt";
    fs::create_directory(path);
    const std::string image = scratch_ + "/image";
    if (f.mkfs != nullptr) {
        write_sparse_file(image, static_cast<std::int64_t>(std::max(size_mib, f.min_mib)) << 20);
        const std::string command = std::string(f.mkfs) + " " + f.mkfs_args + " " + in_quotes(image) + " >/dev/null 2>&1";
        if (run_command(command).status != 0) {
            skip_reason = std::string(f.mkfs) + " failed on a " + std::to_string(std::max(size_mib, f.min_mib)) + " MiB image";
            return;
        }
    }
    std::string device;
    int loop = -1;
    if (f.on_loop) {
        loop = attach_loop(image, device, skip_reason);
        if (loop < 0) {
            return;
        }
    }
    if (f.mounter == nullptr) {
        if (mount(device.c_str(), path.c_str(), f.kernel_type, 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            skip_reason = "cannot mount " + name + " here: " + std::strerror(errno) +
                          " (a container, or no " + f.kernel_type + " in this kernel?)";
        }
    } else {
        const std::string with = options.empty() ? "" : " -o " + in_quotes(options);
        std::string command;
        if (type == fs_type::bindfs || type == fs_type::rclone) {
            source = scratch_ + "/source";
            fs::create_directory(source);
        }
        if (type == fs_type::bindfs) {
            command = std::string(f.mounter) + with + " " + in_quotes(source) + " " + in_quotes(path);
        } else if (type == fs_type::rclone) {
            // No configuration file: a local directory needs none.
            command = "rclone --config /dev/null mount " + options + " " + in_quotes(source) + " " +
                      in_quotes(path) + " --daemon";
        } else if (type == fs_type::exfat) {
            command = std::string(f.mounter) + with + " " + in_quotes(device) + " " + in_quotes(path);
        } else {
            command = std::string(f.mounter) + " " + in_quotes(image) + " " + in_quotes(path) + with;
        }
        mounted_ = run_command(command + " >/dev/null 2>&1").status == 0;
        struct stat root {}, parent {};
        if (mounted_ && (stat(path.c_str(), &root) != 0 || stat(scratch_.c_str(), &parent) != 0 ||
                         root.st_dev == parent.st_dev)) {
            mounted_ = false; // it said so, but nothing is mounted
        }
        if (!mounted_) {
            skip_reason = std::string("cannot mount ") + name + " through FUSE here (" + f.mounter + " failed)";
        }
    }
    if (loop >= 0) {
        close(loop); // the mount or its daemon holds the device now
    }
}

void unmount_when_idle(const std::string &point)
{
    // A process that still works in there (a test's child) may keep it
    // busy for a moment; then it is detached lazily.
    int tries = 0;
    while (umount2(point.c_str(), 0) != 0 && errno == EBUSY && ++tries < 20) {
        usleep(50000);
    }
    if (tries == 20) {
        (void)umount2(point.c_str(), MNT_DETACH);
    }
}

bool mounted_below(const std::string &point, const std::string &parent)
{
    struct stat inner {}, outer {};
    return stat(point.c_str(), &inner) == 0 && stat(parent.c_str(), &outer) == 0 && inner.st_dev != outer.st_dev;
}

void mounted_fs::unmount()
{
    if (mounted_) {
        unmount_when_idle(path);
        mounted_ = false;
    }
}

mounted_fs::~mounted_fs()
{
    unmount();
    if (scratch_.empty()) {
        return;
    }
    // Nothing is removed through a mount that is still there.
    if (mounted_below(path, scratch_)) {
        return;
    }
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
}

bool mounted_fs::end_if_stuck(int seconds)
{
    const pid_t child = fork();
    if (child == 0) {
        struct stat info {};
        _exit(stat((path + "/.rgbx2bmp-probe").c_str(), &info) == 0 ? 0 : 1);
    }
    if (child < 0) {
        return false;
    }
    for (int waited = 0; waited < seconds * 20; ++waited) {
        if (waitpid(child, nullptr, WNOHANG) == child) {
            return false;
        }
        usleep(50000);
    }
    // The program is the process given the mount point as an argument.
    for (const auto &entry : fs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(std::string(1, '\0') + path + std::string(1, '\0')) != std::string::npos) {
            (void)kill(std::stoi(entry.path().filename().string()), SIGKILL);
        }
    }
    (void)waitpid(child, nullptr, 0);
    return true;
}

std::uint64_t mounted_fs::free_kib() const
{
    sync_fs(path);
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize / 1024;
}

bool mounted_fs::leave_free(std::uint64_t kib)
{
    const std::string filler = path + "/filler";
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0) {
        return false;
    }
    const std::uint64_t block = std::max<std::uint64_t>(info.f_frsize / 1024, 1);
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // A few rounds: some file systems give back or take more than asked.
    bool there = false;
    const std::vector<char> zeros(1 << 16, 0);
    for (int round = 0; round < 10 && !there; ++round) {
        const std::uint64_t now = free_kib();
        struct stat size {};
        if (fstat(fd, &size) != 0) {
            break;
        }
        const auto length = static_cast<std::uint64_t>(size.st_size);
        if (now > kib + block) {
            std::uint64_t more = (now - kib) * 1024;
            // Allocated where the file system can, written with zeros where not.
            if (fallocate(fd, 0, static_cast<off_t>(length), static_cast<off_t>(more)) != 0) {
                (void)lseek(fd, 0, SEEK_END);
                while (more > 0) {
                    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(more, zeros.size()));
                    const ssize_t n = write(fd, zeros.data(), chunk);
                    if (n <= 0) {
                        break;
                    }
                    more -= static_cast<std::uint64_t>(n);
                }
            }
        } else if (now + block < kib) {
            const std::uint64_t less = (kib - now) * 1024;
            if (less > length || ftruncate(fd, static_cast<off_t>(length - less)) != 0) {
                break;
            }
        } else {
            there = true;
        }
        (void)fsync(fd);
    }
    return close(fd) == 0 && there;
}

int plain_write(const std::string &path, const bytes &content)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno;
    }
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            const int code = n < 0 ? errno : ENOSPC;
            close(fd);
            return code;
        }
        done += static_cast<std::size_t>(n);
    }
    return close(fd) == 0 ? 0 : errno;
}

// Another picture, for an earlier output.
bytes earlier_bmp(int width, int height)
{
    bytes raw = test_picture(width, height);
    for (auto &byte : raw) {
        byte = static_cast<unsigned char>(~byte);
    }
    return reference_bmp(width, height, raw);
}

// What each entry of `dir` holds, in words: the raw input, the picture,
// the earlier output, or something else.
std::map<std::string, std::string> contents(const std::string &dir, const bytes &raw, const bytes &picture,
                                            const bytes &old)
{
    std::map<std::string, std::string> described;
    for (const auto &[name, content] : snapshot(dir)) {
        described[name] = content == raw       ? "the raw input"
                          : content == picture ? "the picture"
                          : content == old     ? "the earlier output"
                                               : std::to_string(content.size()) + " other bytes";
    }
    return described;
}

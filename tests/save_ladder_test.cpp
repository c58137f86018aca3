// The save's ladder on POSIX systems, rung by rung: each reason to give way
// (every case of give_way, the opening of the old file's included, is
// tested here), the races it must survive and the signals it holds, with system calls
// made to fail or to race through the library's table of calls; and the
// real binary with its standard streams closed on every rung.
#include "fault_calls.h"
#include "platform.h"
#include "posix_calls.h"
#include "rgbx2bmp.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const bytes raw = test_picture(5, 3);
const bytes picture = reference_bmp(5, 3, raw);

bool save(const std::string &path, failure &error)
{
    const bgr_buffer pixels = bgr_of(raw, {5, 3});
    return write_bmp24(path.c_str(), {5, 3}, pixels, error);
}

ino_t inode_of(const std::string &path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The old file's open: for writing, with O_CREAT but not exclusive, and not
// following a link (the plain way's open follows it).
bool old_file_open(int, const char *, int flags, mode_t)
{
    return (flags & O_CREAT) != 0 && (flags & O_EXCL) == 0 && (flags & O_NOFOLLOW) != 0;
}

// True when some descriptor of this process is open on `inode`.
bool held_open(dev_t device, ino_t inode)
{
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        struct stat info {};
        if (stat(entry.path().c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode) {
            return true;
        }
    }
    return false;
}

// Every file system the save asks about answers as FUSE does.
void seen_as_fuse(fault_calls &calls)
{
    calls.on<&posix_calls::fstatfs>([](auto real, int fd, struct statfs *info) {
        const int result = real(fd, info);
        info->f_type = 0x65735546; // FUSE
        return result;
    });
}

} // namespace

// ---- the temporary file --------------------------------------------------------

TEST(SaveTemporary, AHiddenNameThatCouldNotBeOpenedGoesAgain)
{
    // A sandbox lets a file be made but not opened for writing (Landlock
    // with MAKE_REG, without WRITE_FILE): the name it made must go.
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "an earlier output" : "a new output");
        fault_calls calls;
        calls.on<&posix_calls::openat>([](auto real, int dir, const char *name, int flags, mode_t mode) {
            if (unnamed_open(dir, name, flags, mode)) {
                errno = EOPNOTSUPP;
                return -1;
            }
            if (hidden_create(dir, name, flags, mode)) {
                const int fd = real(dir, name, flags, mode);
                if (fd >= 0) {
                    ::close(fd);
                }
                errno = EACCES;
                return -1;
            }
            return real(dir, name, flags, mode);
        });
        scratch_dir dir;
        if (earlier) {
            write_file(dir / "out.bmp", bytes(40, 'o'));
        }
        failure error;
        EXPECT_TRUE(save(dir / "out.bmp", error)) << error.why;
        EXPECT_EQ(read_file(dir / "out.bmp"), picture);
        EXPECT_EQ(snapshot(dir.path).size(), 1u);
    }
}

TEST(SaveTemporary, WhereNamesCannotGoAgainNoneIsMade)
{
    // A sandbox that refuses renames and removals in the directory
    // (Landlock without REMOVE_FILE): a hidden name made there would stay,
    // so the old file is written itself, and a new output, where unnamed
    // files cannot be had, is created directly. A rename of a file there
    // onto itself (the input's, for a new output) tells.
    for (const bool earlier : {true, false}) {
        for (const bool unnamed : {true, false}) {
            SCOPED_TRACE(testing::Message() << (earlier ? "an earlier output, " : "a new output, ")
                                            << (unnamed ? "unnamed files" : "no unnamed files"));
            fault_calls calls;
            if (!unnamed) {
                calls.fail<&posix_calls::openat>(0, EOPNOTSUPP, unnamed_open);
            }
            int hidden = 0;
            calls.on<&posix_calls::openat>([&](auto real, int d, const char *name, int flags, mode_t mode) {
                hidden += hidden_create(d, name, flags, mode);
                return real(d, name, flags, mode);
            });
            calls.fail<&posix_calls::renameat>(0, EACCES);
            calls.fail<&posix_calls::unlinkat>(0, EACCES);
            scratch_dir dir;
            write_file(dir / "out.raw", raw);
            if (earlier) {
                write_file(dir / "out.bmp", bytes(400, 'o'));
            }
            const ino_t before = inode_of(dir / "out.bmp");
            failure error;
            EXPECT_TRUE(save(dir / "out.bmp", error)) << error.why;
            EXPECT_EQ(read_file(dir / "out.bmp"), picture);
            if (earlier) {
                EXPECT_EQ(inode_of(dir / "out.bmp"), before);
            }
            EXPECT_EQ(hidden, 0);
            EXPECT_EQ(snapshot(dir.path).size(), 2u);
        }
    }
}

TEST(SaveTemporary, OnFuseTheOldFileIsOpenedOnlyAsAPath)
{
    // FUSE learns of a close only later, and keeps a file it thinks open
    // when it is renamed over (.fuse_hiddenNNNN): there the old file is
    // never opened but as a path, which FUSE does not see. Its attributes
    // are read all the same, and the kernel's refusal to let this user write
    // it is the save's.
    for (const int refusal : {0, EROFS}) {
        SCOPED_TRACE(refusal);
        fault_calls calls;
        seen_as_fuse(calls);
        if (refusal != 0) {
            calls.fail<&posix_calls::faccessat>(0, refusal);
        }
        bool renamed = false;
        int opened = 0; // opens of the old file but as a path, before the rename
        calls.on<&posix_calls::openat>([&](auto real, int d, const char *name, int flags, mode_t mode) {
            opened += !renamed && std::strcmp(name, "out.bmp") == 0 && (flags & O_PATH) == 0;
            return real(d, name, flags, mode);
        });
        calls.on<&posix_calls::renameat>([&](auto real, int a, const char *from, int b, const char *to) {
            renamed = renamed || std::strcmp(from, to) != 0;
            return real(a, from, b, to);
        });
        scratch_dir dir;
        write_file(dir / "out.bmp", bytes(40, 'o'));
        const bool attribute = setxattr((dir / "out.bmp").c_str(), "user.kept", "1", 1, 0) == 0;
        const ino_t before = inode_of(dir / "out.bmp");
        failure error;
        EXPECT_EQ(save(dir / "out.bmp", error), refusal == 0) << error.why;
        EXPECT_EQ(opened, 0);
        if (refusal != 0) {
            EXPECT_EQ(error.why, std::strerror(refusal));
            EXPECT_EQ(read_file(dir / "out.bmp"), bytes(40, 'o'));
        } else {
            EXPECT_EQ(read_file(dir / "out.bmp"), picture);
            EXPECT_NE(inode_of(dir / "out.bmp"), before);
            char value[4] = {};
            EXPECT_EQ(attribute, getxattr((dir / "out.bmp").c_str(), "user.kept", value, sizeof value) == 1);
        }
        EXPECT_EQ(snapshot(dir.path).size(), 1u);
    }
}

TEST(SaveTemporary, TheOldFileIsNotOpenWhenItIsRenamedOver)
{
    // FUSE releases a file asynchronously: one still open, or closed just
    // before the rename, is kept as .fuse_hiddenNNNN. Through a link into
    // another directory with standard input closed, the old file gets the
    // lowest free descriptor, which must count as open whatever it is.
    for (const bool unnamed : {true, false}) {
        for (const bool through_link : {false, true}) {
            SCOPED_TRACE(testing::Message() << (unnamed ? "unnamed files" : "no unnamed files")
                                            << (through_link ? ", through a link, descriptor 0 free" : ""));
            scratch_dir dir;
            const std::string real_name = through_link ? dir / "sub/real.bmp" : dir / "out.bmp";
            fs::create_directory(dir / "sub");
            write_file(real_name, bytes(40, 'o'));
            if (through_link) {
                fs::create_symlink("sub/real.bmp", dir / "out.bmp");
            }
            struct stat old {};
            ASSERT_EQ(stat(real_name.c_str(), &old), 0);
            fault_calls calls;
            if (!unnamed) {
                calls.fail<&posix_calls::openat>(0, EOPNOTSUPP, unnamed_open);
            }
            int renames = 0;
            int writes_with_old_open = 0;
            calls.on<&posix_calls::writev>([&](auto real, int fd, const iovec *iov, int count) {
                writes_with_old_open += held_open(old.st_dev, old.st_ino);
                return real(fd, iov, count);
            });
            calls.on<&posix_calls::renameat>([&](auto real, int from_dir, const char *from, int to_dir, const char *to) {
                if (std::strcmp(from, to) != 0) {
                    ++renames;
                    EXPECT_FALSE(held_open(old.st_dev, old.st_ino)) << "the old file is open over the rename";
                }
                return real(from_dir, from, to_dir, to);
            });
            const int input = through_link ? dup(0) : -1;
            if (through_link) {
                close(0);
            }
            failure error;
            const bool saved = save(dir / "out.bmp", error);
            if (through_link) {
                dup2(input, 0);
                close(input);
            }
            EXPECT_TRUE(saved) << error.why;
            EXPECT_EQ(renames, 1);
            EXPECT_EQ(writes_with_old_open, 0) << "the old file is let go once its attributes are read";
            EXPECT_EQ(read_file(real_name), picture);
        }
    }
}

TEST(SaveTemporary, AReplacementsDataIsStartedToDiskBeforeItTakesThePlace)
{
    // A power cut must find the old picture or the new one: the data of a
    // replacement is on its way before the rename, or after an in-place
    // write, also the plain way's (one descriptor to spare). A new output
    // is left to the system, as a plain write's is.
    enum { none, earlier, linked } const kinds[] = {none, earlier, linked};
    enum { unnamed, named, plain } const ways[] = {unnamed, named, plain};
    for (const auto way : ways) {
        for (const auto kind : kinds) {
            SCOPED_TRACE(testing::Message() << "way " << static_cast<int>(way) << ", kind " << static_cast<int>(kind));
            fault_calls calls;
            if (way == named) {
                calls.fail<&posix_calls::openat>(0, EOPNOTSUPP, unnamed_open);
            }
            if (way == plain) {
                calls.fail<&posix_calls::openat>(1, EMFILE);
            }
            std::vector<std::string> order;
            calls.on<&posix_calls::writev>([&](auto real, int fd, const iovec *iov, int count) {
                order.emplace_back("write");
                return real(fd, iov, count);
            });
            calls.on<&posix_calls::data_to_disk>([&](auto real, int fd) {
                struct stat info {};
                EXPECT_EQ(fstat(fd, &info), 0);
                EXPECT_EQ(info.st_size, static_cast<off_t>(picture.size()));
                order.emplace_back("start");
                return real(fd);
            });
            calls.on<&posix_calls::renameat>([&](auto real, int from_dir, const char *from, int to_dir, const char *to) {
                if (std::strcmp(from, to) != 0) {
                    order.emplace_back("rename");
                }
                return real(from_dir, from, to_dir, to);
            });
            scratch_dir dir;
            if (kind != none) {
                write_file(dir / "out.bmp", bytes(400, 'o'));
            }
            if (kind == linked) {
                ASSERT_EQ(link((dir / "out.bmp").c_str(), (dir / "other.bmp").c_str()), 0);
            }
            failure error;
            ASSERT_TRUE(save(dir / "out.bmp", error)) << error.why;
            EXPECT_EQ(read_file(dir / "out.bmp"), picture);
            std::vector<std::string> expected{"write"};
            if (kind != none) {
                expected.emplace_back("start");
            }
            if (way != plain && (kind == earlier || (kind == none && way == named))) {
                expected.emplace_back("rename");
            }
            EXPECT_EQ(order, expected);
        }
    }
}

// ---- the signals held while a temporary has a name ------------------------------

namespace {

// The signals whose default action ends the process, found by raising each
// in a child; those that cannot be sent here (an emulator keeps some
// real-time ones for itself) go to `unknown`.
std::set<int> signals_that_end_a_process(std::set<int> *unknown = nullptr)
{
    std::set<int> ending;
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        sigset_t probe;
        sigemptyset(&probe);
        if (signal == SIGKILL || signal == SIGSTOP || sigaddset(&probe, signal) != 0) {
            continue;  // cannot be held, or the C library's own
        }
        const pid_t child = fork();
        if (child == 0) {
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            std::signal(signal, SIG_DFL);
            sigprocmask(SIG_UNBLOCK, &probe, nullptr);
            _exit(raise(signal) == 0 ? 0 : 2);
        }
        int status = 0;
        waitpid(child, &status, WUNTRACED);
        if (WIFSTOPPED(status)) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            continue;
        }
        if (WIFSIGNALED(status)) {
            ending.insert(signal);
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2 && unknown != nullptr) {
            unknown->insert(signal);
        }
    }
    return ending;
}

// Runs `job` on a fresh stack filled with ones, so that a signal set the
// save forgot to empty shows signals it never added.
template <typename job_type>
void on_a_dirty_stack(job_type job)
{
    static std::vector<unsigned char> stack;
    stack.assign(std::size_t{1} << 20, 0xFF);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack.data(), stack.size());
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, [](void *j) -> void * {
        (*static_cast<job_type *>(j))();
        return nullptr;
    }, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// Faults the process raises itself: the kernel delivers them held or not.
const std::set<int> faults{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

} // namespace

TEST(SaveSignals, EverySignalThatWouldEndTheRunIsHeldButFaults)
{
    std::set<int> expected;
    std::set<int> unknown;
    for (const int signal : signals_that_end_a_process(&unknown)) {
        if (faults.count(signal) == 0) {
            expected.insert(signal);
        }
    }
    ASSERT_TRUE(expected.count(SIGQUIT) && expected.count(SIGRTMIN) && expected.count(SIGUSR1));
    if (!under_emulator()) {
        EXPECT_TRUE(unknown.empty());
    }
    // Held once for each hidden name: none for a new output linked in
    // unnamed; a replacement's unnamed file named through /proc, and without
    // /proc a named temporary after a try at that.
    enum class unnamed { available, without_proc, unavailable };
    const std::tuple<unnamed, bool, std::size_t> cases[] = {
        {unnamed::available, false, 0},    {unnamed::available, true, 1},
        {unnamed::without_proc, false, 1}, {unnamed::without_proc, true, 2},
        {unnamed::unavailable, false, 1},  {unnamed::unavailable, true, 1},
    };
    for (const auto &[kind, earlier, holds] : cases) {
        SCOPED_TRACE(testing::Message() << "unnamed files " << static_cast<int>(kind) << (earlier ? ", an earlier output" : ", a new output"));
        fault_calls calls;
        if (kind == unnamed::without_proc) {
            calls.fail<&posix_calls::linkat>(0, ENOENT);
        }
        if (kind == unnamed::unavailable) {
            calls.fail<&posix_calls::openat>(0, EOPNOTSUPP, unnamed_open);
        }
        std::vector<std::set<int>> held;
        calls.on<&posix_calls::sigprocmask>([&](auto real, int how, const sigset_t *set, sigset_t *before) {
            if (how == SIG_BLOCK) {
                std::set<int> signals;
                for (int signal = 1; signal < NSIG; ++signal) {
                    if (sigismember(set, signal) == 1) {
                        signals.insert(signal);
                    }
                }
                held.push_back(signals);
            }
            return real(how, set, before);
        });
        scratch_dir dir;
        if (earlier) {
            write_file(dir / "out.bmp", bytes(40, 'o'));
        }
        failure error;
        bool saved = false;
        on_a_dirty_stack([&, e = earlier] { saved = save(dir / "out.bmp", error); (void)e; });
        ASSERT_TRUE(saved) << error.why;
        EXPECT_EQ(held.size(), holds);
        for (auto set : held) {
            for (const int signal : unknown) {
                set.erase(signal);
            }
            EXPECT_EQ(set, expected);
        }
    }
}

TEST(SaveSignals, ASignalDuringANamedTemporaryEndsTheRunOnlyOnceItIsGone)
{
    // Each held signal, sent to the process itself during the first write of
    // a named temporary: the run ends by it, the earlier output as it was,
    // nothing else left. One ignored, caught by a handler of the program
    // that saves, or blocked by it already, does not stop the save.
    const bytes big = test_picture(1, 3000);  // several batches of rows
    const bgr_buffer pixels = bgr_of(big, {1, 3000});
    enum class disposition { by_default, ignored, handled, blocked };
    std::vector<std::pair<int, disposition>> cases{
        {SIGTERM, disposition::ignored}, {SIGUSR1, disposition::handled}, {SIGINT, disposition::blocked}};
    for (const int signal : signals_that_end_a_process()) {
        if (faults.count(signal) == 0) {
            cases.emplace_back(signal, disposition::by_default);
        }
    }
    for (const auto &[sent, how] : cases) {
        const bool ignored = how != disposition::by_default;
        SCOPED_TRACE(testing::Message() << strsignal(sent) << " " << static_cast<int>(how));
        scratch_dir dir;
        write_file(dir / "out.bmp", bytes{'o', 'l', 'd'});
        const pid_t child = fork();
        if (child == 0) {
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            std::signal(sent, how == disposition::ignored ? SIG_IGN
                              : how == disposition::handled ? [](int) {}
                                                            : SIG_DFL);
            if (how == disposition::blocked) {
                sigset_t blocked;
                sigemptyset(&blocked);
                sigaddset(&blocked, sent);
                sigprocmask(SIG_BLOCK, &blocked, nullptr);
            }
            fault_calls calls;
            calls.fail<&posix_calls::openat>(0, EOPNOTSUPP, unnamed_open);
            int writes = 0;
            calls.on<&posix_calls::writev>([&, signal = sent](auto real, int fd, const iovec *iov, int count) {
                const ssize_t n = real(fd, iov, count);
                if (writes++ == 0) {
                    kill(getpid(), signal);
                }
                return n;
            });
            failure error;
            _exit(write_bmp24((dir / "out.bmp").c_str(), {1, 3000}, pixels, error) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(read_file(dir / "out.bmp"), reference_bmp(1, 3000, big));
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sent) << status;
            EXPECT_EQ(read_file(dir / "out.bmp"), (bytes{'o', 'l', 'd'}));
        }
        EXPECT_EQ(snapshot(dir.path).size(), 1u);
    }
}

// ---- the rungs' reasons to give way ----------------------------------------------

TEST(SaveLadder, AFailedLinkOrRenameGivesWayToTheNextStep)
{
    const bgr_buffer pixels = bgr_of(raw, {5, 3});
    failure error;
    for (const int code : {EIO, EPERM, ENOENT, ENOSYS, EOPNOTSUPP}) {
        // A new output whose unnamed file cannot be linked in (no /proc, a
        // sandbox) is saved through a named one instead.
        fault_calls calls;
        calls.fail<&posix_calls::linkat>(0, code);
        scratch_dir dir;
        EXPECT_TRUE(write_bmp24((dir / "out.bmp").c_str(), {5, 3}, pixels, error)) << error.why;
        EXPECT_EQ(read_file(dir / "out.bmp"), reference_bmp(5, 3, raw));
        EXPECT_EQ(snapshot(dir.path).size(), 1u);
    }
    {
        // An earlier output that the directory will not let be renamed over
        // is written in place.
        fault_calls calls;
        calls.fail<&posix_calls::renameat>(0, EPERM);
        scratch_dir dir;
        write_file(dir / "out.bmp", bytes(40, 'o'));
        struct stat before {};
        ASSERT_EQ(stat((dir / "out.bmp").c_str(), &before), 0);
        EXPECT_TRUE(write_bmp24((dir / "out.bmp").c_str(), {5, 3}, pixels, error)) << error.why;
        EXPECT_EQ(read_file(dir / "out.bmp"), reference_bmp(5, 3, raw));
        struct stat after {};
        ASSERT_EQ(stat((dir / "out.bmp").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(snapshot(dir.path).size(), 1u);
    }
}


TEST(SaveLadder, ACallThatASandboxOrFileSystemRefusesGivesWay)
{
    // What a plain write never asks for (unnamed files, fchmod, reserving
    // space) may be refused; the output is saved all the same, atomically
    // where it still can be.
    const bgr_buffer pixels = bgr_of(raw, {5, 3});
    enum class refused_call { unnamed_file, fchmod, reserve };
    enum { none, earlier, linked } const kinds[] = {none, earlier, linked};
    for (const auto call : {refused_call::unnamed_file, refused_call::fchmod, refused_call::reserve}) {
        for (const int code : {EPERM, ENOSYS, EOPNOTSUPP}) {
            for (const auto kind : kinds) {
                SCOPED_TRACE(testing::Message() << "call " << static_cast<int>(call) << ", " << std::strerror(code)
                                                << ", kind " << static_cast<int>(kind));
                fault_calls calls;
                if (call == refused_call::unnamed_file) {
                    calls.fail<&posix_calls::openat>(0, code, unnamed_open);
                } else if (call == refused_call::fchmod) {
                    calls.fail<&posix_calls::fchmod>(0, code);
                } else {
                    calls.fail<&posix_calls::reserve>(0, code);
                }
                scratch_dir dir;
                if (kind != none) {
                    write_file(dir / "out.bmp", bytes(40, 'o'));
                }
                if (kind == linked) {
                    ASSERT_EQ(link((dir / "out.bmp").c_str(), (dir / "other.bmp").c_str()), 0);
                }
                struct stat before {};
                (void)stat((dir / "out.bmp").c_str(), &before);
                failure error;
                EXPECT_TRUE(write_bmp24((dir / "out.bmp").c_str(), {5, 3}, pixels, error)) << error.why;
                EXPECT_EQ(read_file(dir / "out.bmp"), reference_bmp(5, 3, raw));
                struct stat after {};
                ASSERT_EQ(stat((dir / "out.bmp").c_str(), &after), 0);
                // Only a mode that cannot be set keeps an earlier output in place.
                if (kind == earlier) {
                    EXPECT_EQ(after.st_ino == before.st_ino, call == refused_call::fchmod);
                    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
                }
                EXPECT_EQ(snapshot(dir.path).size(), kind == linked ? 2u : 1u);
            }
        }
    }
}


TEST(SaveLadder, AnEarlierOutputDeletedMeanwhileIsSavedAsANewFile)
{
    // The mode cannot be set, so the earlier output is written in place;
    // another program deletes it just then.
    const bgr_buffer pixels = bgr_of(raw, {5, 3});
    scratch_dir dir;
    const std::string vanishing = dir / "out.bmp";
    write_file(vanishing, bytes(40, 'o'));
    fault_calls calls;
    calls.fail<&posix_calls::fchmod>(0, EPERM);
    calls.on<&posix_calls::reserve>([&](auto real, int fd, off_t from, off_t length) {
        ::unlink(vanishing.c_str());
        return real(fd, from, length);
    });
    failure error;
    EXPECT_TRUE(write_bmp24(vanishing.c_str(), {5, 3}, pixels, error)) << error.why;
    EXPECT_EQ(read_file(vanishing), reference_bmp(5, 3, raw));
    EXPECT_EQ(snapshot(dir.path).size(), 1u);
}


TEST(SaveLadder, ARefusedOwnerOnANamedTemporaryGivesWayToTheFileItself)
{
    // Another user's earlier output, and a system that will not give the new
    // file its owner (bindfs, a user namespace): written in place, never
    // replaced by a file of the wrong owner, never left empty.
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root: a file of another user";
    }
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
        fault_calls calls;
        if (!unnamed) {
            calls.fail<&posix_calls::openat>(0, EOPNOTSUPP, unnamed_open);
        }
        calls.fail<&posix_calls::fchown>(0, EPERM);
        scratch_dir dir;
        write_file(dir / "out.bmp", bytes(400, 'o'));
        const user_ids nobody = nobody_ids();
        ASSERT_EQ(chown((dir / "out.bmp").c_str(), nobody.uid, nobody.gid), 0);
        const ino_t before = inode_of(dir / "out.bmp");
        failure error;
        EXPECT_TRUE(save(dir / "out.bmp", error)) << error.why;
        EXPECT_EQ(read_file(dir / "out.bmp"), picture);
        struct stat after {};
        ASSERT_EQ(stat((dir / "out.bmp").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before);
        EXPECT_EQ(after.st_uid, nobody.uid);
        EXPECT_EQ(snapshot(dir.path).size(), 1u);
    }
}

TEST(SaveLadder, ANewOutputCreatedDirectlyReportsAFailingClose)
{
    // No unnamed files and a directory that refuses hidden names: the new
    // output is created directly; its failed close is reported with its
    // reason and the file goes.
    fault_calls calls;
    calls.fail<&posix_calls::openat>(0, EOPNOTSUPP, unnamed_open);
    calls.fail<&posix_calls::openat>(0, EACCES, hidden_create);
    fail_filled_close(calls, static_cast<off_t>(picture.size()));
    scratch_dir dir;
    failure error;
    EXPECT_FALSE(save(dir / "out.bmp", error));
    EXPECT_EQ(error.why, "Input/output error");
    EXPECT_TRUE(snapshot(dir.path).empty());
}

TEST(SaveLadder, ThePlainWayWithOneDescriptorToSpare)
{
    // Out of descriptors once the directory is open: the plain tool's way.
    // A new output that cannot be written in full goes; an earlier one is
    // never deleted; a failed close is reported with its reason.
    enum class fault { none, close, size_limit, cut_refused };
    for (const auto f : {fault::none, fault::close, fault::size_limit, fault::cut_refused}) {
        for (const bool earlier : {false, true}) {
            SCOPED_TRACE(testing::Message() << "fault " << static_cast<int>(f) << (earlier ? ", earlier" : ", new"));
            fault_calls calls;
            calls.fail<&posix_calls::openat>(0, EMFILE, [](int dir, const char *name, int flags, mode_t mode) {
                return dir != AT_FDCWD || unnamed_open(dir, name, flags, mode);
            });
            if (f == fault::close) {
                calls.on<&posix_calls::close>([](auto real, int fd) {
                    struct stat info {};
                    const bool filled = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                                        info.st_size == static_cast<off_t>(picture.size());
                    const int result = real(fd);
                    if (filled) {
                        errno = EIO;
                        return -1;
                    }
                    return result;
                });
            }
            if (f == fault::cut_refused) {
                calls.fail<&posix_calls::ftruncate>(0, EPERM);  // seccomp: the plain O_TRUNC works
            }
            if (f == fault::size_limit) {
                calls.on<&posix_calls::getrlimit>([](auto real, int resource, rlimit *limit) {
                    const int result = real(resource, limit);
                    if (resource == RLIMIT_FSIZE) {
                        limit->rlim_cur = 100;
                    }
                    return result;
                });
            }
            scratch_dir dir;
            if (earlier) {
                write_file(dir / "out.bmp", bytes(400, 'o'));
            }
            failure error;
            const bool ok = save(dir / "out.bmp", error);
            const bool saves = f == fault::none || f == fault::cut_refused;
            EXPECT_EQ(ok, saves) << error.why;
            if (saves) {
                EXPECT_EQ(read_file(dir / "out.bmp"), picture);
            } else {
                EXPECT_EQ(error.why, f == fault::close ? "Input/output error" : "File too large");
            }
            if (f == fault::size_limit && earlier) {
                EXPECT_EQ(read_file(dir / "out.bmp"), bytes(400, 'o'));
            }
            EXPECT_EQ(snapshot(dir.path).size(), earlier || saves ? 1u : 0u);
        }
    }
}

// ---- writing the file itself ---------------------------------------------------

namespace {
// A hard-linked earlier output, written in place, longer than the picture.
struct linked_output {
    scratch_dir dir;
    std::string out = dir / "out.bmp";
    linked_output(std::size_t size = 400)
    {
        write_file(out, bytes(size, 'o'));
        if (link(out.c_str(), (dir / "other.bmp").c_str()) != 0) {
            throw std::runtime_error("link");
        }
    }
};
} // namespace

TEST(SaveInPlace, ASandboxThatRefusesTruncationGetsThePlainOpen)
{
    // seccomp refusing ftruncate: the plain tool's open(O_TRUNC) works, so
    // the output is saved. Landlock without TRUNCATE refuses that open too:
    // the output is refused before its first byte, as a plain tool is.
    for (const bool open_refused : {false, true}) {
        SCOPED_TRACE(open_refused ? "the cut refused at the open too" : "only ftruncate refused");
        fault_calls calls;
        calls.fail<&posix_calls::ftruncate>(0, EPERM);
        if (open_refused) {
            calls.fail<&posix_calls::openat>(0, EACCES, [](int, const char *, int flags, mode_t) {
                return (flags & O_TRUNC) != 0;
            });
        }
        linked_output o;
        failure error;
        const bool ok = save(o.out, error);
        EXPECT_EQ(ok, !open_refused) << error.why;
        const bytes expected = open_refused ? bytes(400, 'o') : picture;
        EXPECT_EQ(read_file(o.out), expected);
        EXPECT_EQ(read_file(o.dir / "other.bmp"), expected);
        if (open_refused) {
            EXPECT_EQ(error.why, "Permission denied");
        }
        EXPECT_EQ(snapshot(o.dir.path).size(), 2u);
    }
}

TEST(SaveInPlace, ADiskFullInTheMiddleIsMetAsAPlainWriteMeetsIt)
{
    // Copy-on-write (btrfs) needs new blocks for the rewritten ones although
    // the range was reserved: the write fails partway. A plain write would
    // have freed the old blocks first; so does the tool, and writes again,
    // from the first byte, also when part of the picture was written.
    for (const ssize_t written_first : {ssize_t{0}, ssize_t{10}}) {
        SCOPED_TRACE(written_first);
        fault_calls calls;
        int failed = 0;
        calls.on<&posix_calls::writev>([&](auto real, int fd, const iovec *iov, int count) -> ssize_t {
            struct stat info {};
            if (fstat(fd, &info) != 0 || info.st_size == 0 || failed > 0) {
                return real(fd, iov, count); // into an emptied file, or once failed
            }
            if (written_first > 0 && lseek(fd, 0, SEEK_CUR) == 0) {
                return write(fd, iov[0].iov_base, static_cast<std::size_t>(written_first));
            }
            ++failed;
            errno = ENOSPC;
            return -1;
        });
        linked_output o;
        failure error;
        EXPECT_TRUE(save(o.out, error)) << error.why;
        EXPECT_EQ(failed, 1);
        EXPECT_EQ(read_file(o.out), picture);
        EXPECT_EQ(read_file(o.dir / "other.bmp"), picture);
    }
}

TEST(SaveInPlace, OnlyWhatTheOldContentDoesNotCoverIsReserved)
{
    // A file system that reserves the whole range before it looks at the
    // blocks already there (XFS), with room for 20 more bytes.
    for (const std::size_t old_size : {std::size_t{90}, std::size_t{40}, std::size_t{400}}) {
        SCOPED_TRACE(old_size);
        fault_calls calls;
        std::vector<std::pair<off_t, off_t>> reserved;
        calls.on<&posix_calls::reserve>([&](auto real, int fd, off_t from, off_t length) {
            reserved.emplace_back(from, length);
            if (length > 20) {
                errno = ENOSPC;
                return -1;
            }
            return real(fd, from, length);
        });
        linked_output o(old_size);
        failure error;
        const bool ok = save(o.out, error);
        const auto size = static_cast<off_t>(picture.size());
        const auto old = static_cast<off_t>(old_size);
        EXPECT_EQ(ok, size - old <= 20) << error.why;
        if (old >= size) {
            EXPECT_TRUE(reserved.empty());
        } else {
            EXPECT_EQ(reserved, (std::vector<std::pair<off_t, off_t>>{{old, size - old}}));
        }
        EXPECT_EQ(read_file(o.out), ok ? picture : bytes(old_size, 'o'));
    }
}

// ---- the name changing under the save ------------------------------------------

TEST(SaveRaces, TheNameChangesAtEachPointTheSaveLooksAtIt)
{
    // Another program acts just before a call of the save; each time the
    // save starts again and saves the picture, leaving nothing else.
    enum class race {
        taken_before_link_in,     // a new output's name is taken before it is linked in
        taken_before_create,      // ... before it is created directly
        deleted_before_reopen,    // the old file is deleted once let go
        link_before_reopen,       // ... and a link put in its place
        link_before_open,         // the old name becomes a link before its open
        deleted_before_open,      // the old file is deleted before its open
    };
    for (const auto r : {race::taken_before_link_in, race::taken_before_create, race::deleted_before_reopen,
                         race::link_before_reopen, race::link_before_open, race::deleted_before_open}) {
        SCOPED_TRACE(static_cast<int>(r));
        scratch_dir dir;
        const std::string out = dir / "out.bmp";
        const bool to_link = r == race::link_before_reopen || r == race::link_before_open;
        const bool earlier = r == race::deleted_before_reopen || to_link || r == race::deleted_before_open;
        if (to_link || r == race::deleted_before_open) {
            write_file(dir / "real.bmp", bytes(40, 'r'));
        }
        if (earlier) {
            write_file(out, bytes(40, 'o'));
        }
        fault_calls calls;
        bool done = false;
        const auto once = [&done] { return !std::exchange(done, true); };
        if (r == race::taken_before_link_in) {
            calls.on<&posix_calls::linkat>([&](auto real, int a, const char *from, int b, const char *to, int flags) {
                if (std::strcmp(to, "out.bmp") == 0 && once()) {
                    write_file(out, bytes(40, 'x'));
                    (void)chmod(out.c_str(), 0600);
                }
                return real(a, from, b, to, flags);
            });
        }
        if (r == race::taken_before_create) {
            calls.fail<&posix_calls::openat>(0, EOPNOTSUPP, unnamed_open);
            calls.fail<&posix_calls::openat>(0, EACCES, hidden_create);
            calls.on<&posix_calls::openat>([&](auto real, int d, const char *name, int flags, mode_t mode) {
                if ((flags & O_EXCL) != 0 && std::strcmp(name, "out.bmp") == 0 && once()) {
                    write_file(out, bytes(40, 'x'));
                    (void)chmod(out.c_str(), 0600);
                }
                return real(d, name, flags, mode);
            });
        }
        if (r == race::deleted_before_reopen || r == race::link_before_reopen) {
            // The temporary does not fit; the old file, let go, is to be
            // written in place, and is deleted just then.
            calls.fail<&posix_calls::writev>(1, ENOSPC);
            calls.on<&posix_calls::unlinkat>([&](auto real, int d, const char *name, int flags) {
                const int result = real(d, name, flags);
                if (once()) {
                    ::unlink(out.c_str());
                    if (r == race::link_before_reopen) {
                        fs::create_symlink("real.bmp", out);
                    }
                }
                return result;
            });
            calls.fail<&posix_calls::openat>(0, EOPNOTSUPP, unnamed_open);
        }
        if (r == race::link_before_open || r == race::deleted_before_open) {
            calls.on<&posix_calls::openat>([&](auto real, int d, const char *name, int flags, mode_t mode) {
                if (old_file_open(d, name, flags, mode) && std::strcmp(name, "out.bmp") == 0 && once()) {
                    ::unlink(out.c_str());
                    if (r == race::link_before_open) {
                        fs::create_symlink("real.bmp", out);
                    }
                }
                return real(d, name, flags, mode);
            });
        }
        failure error;
        EXPECT_TRUE(save(out, error)) << error.why;
        EXPECT_TRUE(done);
        const std::string saved = to_link ? dir / "real.bmp" : out;
        EXPECT_EQ(read_file(saved), picture);
        if (to_link) {
            EXPECT_TRUE(fs::is_symlink(out));
        }
        if (r == race::taken_before_link_in || r == race::taken_before_create) {
            // Another program's file now: replaced as an earlier output, its mode kept.
            EXPECT_EQ(fs::status(out).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        }
        EXPECT_EQ(snapshot(dir.path).size(), to_link || r == race::deleted_before_open ? 2u : 1u);
    }
}

TEST(SaveRaces, AnOldFileDeletedBeforeItsOpenLeavesNothingWhenTheSaveFails)
{
    // The open of the old file has O_CREAT (for fs.protected_regular): had
    // the file gone just before, it makes an empty one, which must not stay
    // when the save then fails.
    fault_calls calls;
    calls.fail<&posix_calls::writev>(0, EIO);
    scratch_dir dir;
    const std::string out = dir / "out.bmp";
    write_file(out, bytes(40, 'o'));
    bool deleted = false;
    calls.on<&posix_calls::openat>([&](auto real, int d, const char *name, int flags, mode_t mode) {
        if (old_file_open(d, name, flags, mode) && !deleted) {
            deleted = ::unlink(out.c_str()) == 0;
        }
        return real(d, name, flags, mode);
    });
    failure error;
    EXPECT_FALSE(save(out, error));
    EXPECT_TRUE(deleted);
    EXPECT_EQ(error.why, "Input/output error");
    EXPECT_TRUE(snapshot(dir.path).empty());
}

TEST(SaveRaces, AnOldFileGoneForAnInstantIsSavedAllTheSame)
{
    // Runs at once on FUSE: the old file's open fails ENOENT or ESTALE right
    // after its name was found. The save starts again, up to 32 times, and
    // then writes the file as a plain tool would.
    for (const int code : {ENOENT, ESTALE}) {
        for (const int failures : {20, 40}) {
            SCOPED_TRACE(testing::Message() << std::strerror(code) << ", " << failures << " times");
            fault_calls calls;
            const int &seen = calls.fail<&posix_calls::openat>(0, code, old_file_open);
            int left = failures;
            calls.on<&posix_calls::openat>([&](auto real, int d, const char *name, int flags, mode_t mode) {
                if (old_file_open(d, name, flags, mode) && left > 0) {
                    --left;
                    return real(d, name, flags, mode);  // to the failing one
                }
                return calls.saved.openat(d, name, flags, mode);
            });
            scratch_dir dir;
            write_file(dir / "out.bmp", bytes(40, 'o'));
            failure error;
            const bool ok = save(dir / "out.bmp", error);
            EXPECT_TRUE(ok) << error.why;
            EXPECT_EQ(read_file(dir / "out.bmp"), picture);
            EXPECT_EQ(seen, std::min(failures, 32));
            EXPECT_EQ(snapshot(dir.path).size(), 1u);
        }
        // On FUSE the old file is open only as a path, which another run's
        // rename over it leaves without attributes to read.
        SCOPED_TRACE(testing::Message() << std::strerror(code) << " from the old file's fstat");
        fault_calls calls;
        const int &seen = calls.fail<&posix_calls::fstat>(1, code);
        scratch_dir dir;
        write_file(dir / "out.bmp", bytes(40, 'o'));
        failure error;
        EXPECT_TRUE(save(dir / "out.bmp", error)) << error.why;
        EXPECT_GE(seen, 1);
        EXPECT_EQ(read_file(dir / "out.bmp"), picture);
        EXPECT_EQ(snapshot(dir.path).size(), 1u);
    }
}

// ---- the name replaced meanwhile, and FUSE ------------------------------------

TEST(SaveMeanwhile, AStaleFileHandleCountsAsTheNameChanged)
{
    // FUSE (fuse2fs) answers "Stale file handle" where the file under a name
    // was replaced by another run between two calls: at the look-up, at
    // the second look at the old file, at the rename over it, at a new
    // output's creation. Plain writers never fail there: the save starts
    // again and saves as it would have, an earlier output replaced (not
    // written in place), leaving nothing else.
    struct estale_case {
        const char *label;
        bool earlier;  // an earlier output is there
        bool direct;   // no temporary can be made: the new output is created directly
        void (*fault)(fault_calls &);
    };
    const estale_case cases[] = {
        {"the look-up of the name", true, false,
         [](fault_calls &c) { c.fail<&posix_calls::fstatat>(1, ESTALE); }},
        {"the look-up of a new output's name", false, false,
         [](fault_calls &c) { c.fail<&posix_calls::fstatat>(1, ESTALE); }},
        {"the second look at the old file", true, false,
         [](fault_calls &c) { c.fail<&posix_calls::fstatat>(2, ESTALE); }},
        {"the rename over the old file", true, false,
         [](fault_calls &c) {
             c.fail<&posix_calls::renameat>(1, ESTALE, [](int, const char *from, int, const char *to) {
                 return std::strcmp(from, to) != 0; // not the rename onto itself that asks
             });
         }},
        {"the creation of a new output", false, true,
         [](fault_calls &c) {
             c.fail<&posix_calls::openat>(1, ESTALE, [](int, const char *name, int flags, mode_t) {
                 return (flags & O_EXCL) != 0 && (flags & O_CREAT) != 0 && name[0] != '.';
             });
         }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.label);
        fault_calls calls;
        if (k.direct) {
            calls.fail<&posix_calls::openat>(0, EOPNOTSUPP, unnamed_open);
            calls.fail<&posix_calls::openat>(0, EACCES, hidden_create);
        }
        k.fault(calls);
        scratch_dir dir;
        struct stat before {};
        if (k.earlier) {
            write_file(dir / "out.bmp", bytes(40, 'o'));
            ASSERT_EQ(stat((dir / "out.bmp").c_str(), &before), 0);
        }
        failure error;
        EXPECT_TRUE(save(dir / "out.bmp", error)) << error.why;
        struct stat after {};
        ASSERT_EQ(stat((dir / "out.bmp").c_str(), &after), 0);
        if (k.earlier) {
            EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not replaced";
        }
        EXPECT_EQ(read_file(dir / "out.bmp"), picture);
        EXPECT_EQ(snapshot(dir.path).size(), 1u);
    }
}

TEST(SaveMeanwhile, AFileTheOpenMadeIsClosedBeforeItsNameGoes)
{
    // The earlier output deleted between its look-up and its open: the
    // open's O_CREAT makes an empty file, which goes again before the save
    // starts over. It is closed first: a file system may bring a name back
    // when the file is closed after it (rclone uploads a file at its close).
    fault_calls calls;
    scratch_dir dir;
    const std::string out = dir / "out.bmp";
    write_file(out, bytes(40, 'o'));
    bool deleted = false;
    calls.on<&posix_calls::openat>([&](auto real, int d, const char *name, int flags, mode_t mode) {
        if ((flags & O_CREAT) != 0 && (flags & O_EXCL) == 0 && std::strcmp(name, "out.bmp") == 0 && !deleted) {
            deleted = ::unlink(out.c_str()) == 0;
        }
        return real(d, name, flags, mode);
    });
    int removed = 0;
    bool open_at_removal = false;
    calls.on<&posix_calls::unlinkat>([&](auto real, int d, const char *name, int flags) {
        struct stat gone {};
        if (std::strcmp(name, "out.bmp") == 0 && fstatat(d, name, &gone, AT_SYMLINK_NOFOLLOW) == 0) {
            ++removed;
            for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
                struct stat info {};
                open_at_removal = open_at_removal || (stat(entry.path().c_str(), &info) == 0 &&
                                                      info.st_dev == gone.st_dev && info.st_ino == gone.st_ino);
            }
        }
        return real(d, name, flags);
    });
    failure error;
    EXPECT_TRUE(save(out, error)) << error.why;
    EXPECT_TRUE(deleted);
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(open_at_removal);
    EXPECT_EQ(read_file(out), picture);
    EXPECT_EQ(snapshot(dir.path).size(), 1u);
}

TEST(SaveOnFuse, AFileWrittenInPlaceIsOpenedForWritingOnceAsAPlainWriteOpensIt)
{
    // A FUSE file system may act on an open for writing that is closed
    // unwritten: rclone refuses the cut, and then empties the file after
    // the run has written it through another open. There a file written in
    // place (one with a second name) is opened for writing once, with
    // O_TRUNC, as a plain write opens it, whether the cut is refused or not.
    for (const int cut_refusal : {0, EPERM}) {
        SCOPED_TRACE(cut_refusal);
        fault_calls calls;
        seen_as_fuse(calls);
        if (cut_refusal != 0) {
            calls.fail<&posix_calls::ftruncate>(0, cut_refusal);
        }
        std::vector<int> opens; // the flags of each open of the old file for writing
        calls.on<&posix_calls::openat>([&](auto real, int d, const char *name, int flags, mode_t mode) {
            if (std::strcmp(name, "out.bmp") == 0 && (flags & O_ACCMODE) != O_RDONLY) {
                opens.push_back(flags);
            }
            return real(d, name, flags, mode);
        });
        scratch_dir dir;
        write_file(dir / "out.bmp", bytes(400, 'o'));
        ASSERT_EQ(link((dir / "out.bmp").c_str(), (dir / "other.bmp").c_str()), 0);
        failure error;
        EXPECT_TRUE(save(dir / "out.bmp", error)) << error.why;
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_NE(opens[0] & O_TRUNC, 0);
        EXPECT_EQ(read_file(dir / "out.bmp"), picture);
        EXPECT_EQ(read_file(dir / "other.bmp"), picture);
        EXPECT_EQ(snapshot(dir.path).size(), 2u);
    }
}

TEST(SaveOnFuse, AnOpenWithTruncationAnsweredOutOfRangeMeanwhileStartsAgain)
{
    // fuse2fs may answer "Numerical result out of range" to an open with
    // O_TRUNC of a file that other runs replace at that moment (1 in some
    // thousands of runs at once). Nothing of the attempt shows: the save
    // starts again and writes the file as it would have.
    fault_calls calls;
    seen_as_fuse(calls);
    calls.fail<&posix_calls::openat>(1, ERANGE, [](int, const char *name, int flags, mode_t) {
        return std::strcmp(name, "out.bmp") == 0 && (flags & O_TRUNC) != 0;
    });
    scratch_dir dir;
    write_file(dir / "out.bmp", bytes(400, 'o'));
    ASSERT_EQ(link((dir / "out.bmp").c_str(), (dir / "other.bmp").c_str()), 0); // written in place
    failure error;
    EXPECT_TRUE(save(dir / "out.bmp", error)) << error.why;
    EXPECT_EQ(read_file(dir / "out.bmp"), picture);
    EXPECT_EQ(read_file(dir / "other.bmp"), picture);
    EXPECT_EQ(snapshot(dir.path).size(), 2u);
}

// ---- standard streams closed -------------------------------------------------------

TEST(SaveStreams, EachDescriptorOfTheSaveMayBeNumberZero)
{
    // Run without standard input, a process gets descriptor 0 from its first
    // open: each open of the save in its turn gets it here. Every rung must
    // work all the same, by the same steps, and leave nothing else.
    enum class rung { unnamed, hidden, direct };
    for (const bool earlier : {false, true}) {
        for (const rung r : {rung::unnamed, rung::hidden, rung::direct}) {
            if (earlier && r == rung::direct) {
                continue; // an earlier output is written in place, not created
            }
            for (int nth = 1; nth <= 4; ++nth) {
                SCOPED_TRACE(testing::Message() << (earlier ? "an earlier output, " : "a new output, ") << "rung "
                                                << static_cast<int>(r) << ", open " << nth << " gets descriptor 0");
                fault_calls calls;
                if (r != rung::unnamed) {
                    calls.fail<&posix_calls::openat>(0, EOPNOTSUPP, unnamed_open);
                }
                if (r == rung::direct) {
                    calls.fail<&posix_calls::openat>(0, EACCES, hidden_create);
                }
                int opens = 0;
                calls.on<&posix_calls::openat>([&](auto real, int d, const char *name, int flags, mode_t mode) {
                    int fd = real(d, name, flags, mode);
                    if (fd > 0 && ++opens == nth) {
                        (void)dup2(fd, 0);
                        (void)close(fd);
                        fd = 0;
                    }
                    return fd;
                });
                int renames = 0;
                calls.on<&posix_calls::renameat>([&](auto real, int a, const char *from, int b, const char *to) {
                    renames += std::strcmp(from, to) != 0;
                    return real(a, from, b, to);
                });
                scratch_dir dir;
                if (earlier) {
                    write_file(dir / "out.bmp", bytes(400, 'o'));
                }
                const ino_t before = inode_of(dir / "out.bmp");
                const int input = dup(0);
                failure error;
                const bool saved = save(dir / "out.bmp", error);
                (void)dup2(input, 0);
                (void)close(input);
                EXPECT_TRUE(saved) << error.why;
                EXPECT_EQ(read_file(dir / "out.bmp"), picture);
                if (earlier) {
                    EXPECT_NE(inode_of(dir / "out.bmp"), before) << "written in place";
                }
                // A hidden name is renamed once; an unnamed new output is linked in.
                EXPECT_EQ(renames, earlier || r == rung::hidden ? 1 : 0);
                EXPECT_EQ(snapshot(dir.path).size(), 1u);
            }
        }
    }
}

// ---- the real binary ---------------------------------------------------------------

namespace {

bool can_hide_proc()
{
    static const bool can = running_as_root() && !under_emulator() && have_program("unshare") &&
                            run_command("unshare -m sh -c 'mount -t tmpfs none /proc' 2>/dev/null").status == 0;
    return can;
}

// Every path under `dir`, relative to it, without following links.
std::set<std::string> tree(const std::string &dir)
{
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        names.insert(it->path().lexically_relative(dir).string());
    }
    return names;
}

} // namespace

TEST(SaveStreams, EveryRungWorksWithTheStandardStreamsClosed)
{
    // Run from cron or a daemon, the tool may start without standard input
    // (or output, or error): the lowest free descriptor is 0, which any open
    // of the save may get. In the commands, CLOSE closes the streams (with
    // standard error sent to the captured output while it is open), RUN runs
    // the tool, TOOL is its path, LIMIT the open files that leave exactly one
    // descriptor to spare.
    struct rung {
        const char *label;
        std::function<void(const scratch_dir &)> prepare;
        std::string command;
        std::string output;        // the file that must hold the picture
        bool needs_root_and_no_proc;
        bool plain;                // out of descriptors but one: the plain way
    };
    const auto earlier = [](const std::string &name) {
        return [name](const scratch_dir &d) { write_file(d / name, bytes(300, 0xEE)); };
    };
    const std::string without_proc =
        "unshare -m sh -c 'mount -t tmpfs none /proc && exec CLOSE && exec \"$0\" 7 5 pic.raw' TOOL";
    const rung rungs[] = {
        {"unnamed, new", {}, "exec CLOSE && RUN", "pic.bmp", false, false},
        {"unnamed, replaced", earlier("pic.bmp"), "exec CLOSE && RUN", "pic.bmp", false, false},
        {"named, new", {}, without_proc, "pic.bmp", true, false},
        {"named, replaced", earlier("pic.bmp"), without_proc, "pic.bmp", true, false},
        {"created directly",
         [](const scratch_dir &d) { ASSERT_TRUE(append_only(d.path, true)); }, without_proc, "pic.bmp", true,
         false},
        {"in place",
         [](const scratch_dir &d) {
             write_file(d / "pic.bmp", bytes(300, 0xEE));
             ASSERT_EQ(link((d / "pic.bmp").c_str(), (d / "other.bmp").c_str()), 0);
         },
         "exec CLOSE && RUN", "other.bmp", false, false},
        {"the plain way, new", {}, "exec CLOSE && ulimit -n LIMIT && RUN", "pic.bmp", false, true},
        {"the plain way, replaced", earlier("pic.bmp"), "exec CLOSE && ulimit -n LIMIT && RUN", "pic.bmp", false, true},
        {"through a relative link",
         [](const scratch_dir &d) {
             fs::create_directory(d / "sub");
             write_file(d / "sub/real.bmp", bytes(300, 0xEE));
             fs::create_symlink("sub/real.bmp", d / "pic.bmp");
         },
         "exec CLOSE && RUN", "sub/real.bmp", false, false},
        {"through a dangling relative link",
         [](const scratch_dir &d) {
             fs::create_directory(d / "sub");
             fs::create_symlink("sub/new.bmp", d / "pic.bmp");
         },
         "exec CLOSE && RUN", "sub/new.bmp", false, false},
    };
    const std::pair<const char *, int> closings[] = {{"0<&-", 3}, {"0<&- 1>&- 2>&-", 1}};
    for (const auto &r : rungs) {
        for (const auto &[closing, limit] : closings) {
            SCOPED_TRACE(std::string(r.label) + ", " + closing);
            if (r.needs_root_and_no_proc && !can_hide_proc()) {
                std::printf("skipped %s: needs root, unshare and a native build\n", r.label);
                continue;
            }
#if defined(__SANITIZE_ADDRESS__)
            if (r.needs_root_and_no_proc || r.plain) {
                continue;  // the sanitizers' runtime needs /proc and descriptors of its own
            }
#endif
            scratch_dir dir;
            write_file(dir / "pic.raw", test_picture(7, 5));
            if (r.prepare) {
                r.prepare(dir);
            }
            const auto before = tree(dir.path);
            std::string command = r.command;
            const auto replace = [&command](const std::string &what, const std::string &with) {
                for (std::size_t at; (at = command.find(what)) != std::string::npos;) {
                    command.replace(at, what.size(), with);
                }
            };
            replace("RUN", "exec " + tool_command() + " 7 5 pic.raw");
            // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "'" + std::string.
            std::string quoted_tool = "'";
            quoted_tool.append(tool_path()).append("'");
            replace("TOOL", quoted_tool);
            replace("CLOSE", std::string("2>&1 ").append(closing));
            replace("LIMIT", std::to_string(limit));
            const command_output result = run_command("cd '" + dir.path + "' && " + command);
            append_only(dir.path, false);
            EXPECT_EQ(result.status, 0) << std::string(result.out.begin(), result.out.end());
            EXPECT_TRUE(result.out.empty()) << std::string(result.out.begin(), result.out.end());
            EXPECT_EQ(read_file(dir / r.output), reference_bmp(7, 5, test_picture(7, 5)));
            auto expected = before;
            expected.insert({"pic.bmp", r.output});
            EXPECT_EQ(tree(dir.path), expected);
        }
    }
}

TEST(SaveExisting, AnotherUsersFileInAStickyDirectoryIsRefusedWhereThePlainOpenIs)
{
    // With fs.protected_regular and fs.protected_fifos on, the kernel refuses
    // an open with O_CREAT of another user's file or FIFO in a sticky
    // world-writable directory, root's open too: a plain `>` there fails.
    if (!running_as_root()) {
        GTEST_SKIP() << "needs root: files of another user, kernel settings";
    }
    const kernel_setting regular("fs/protected_regular", "1");
    const kernel_setting fifos("fs/protected_fifos", "1");
    if (!regular.why_not.empty() || !fifos.why_not.empty()) {
        GTEST_SKIP() << regular.why_not << (regular.why_not.empty() || fifos.why_not.empty() ? "" : "; ") << fifos.why_not;
    }
    const user_ids nobody = nobody_ids();
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a regular file");
        scratch_dir dir;
        fs::create_directory(dir / "tmp");
        ASSERT_EQ(chmod((dir / "tmp").c_str(), 01777), 0);
        write_file(dir / "tmp/pic.raw", test_picture(7, 5));
        if (fifo) {
            ASSERT_EQ(mkfifo((dir / "tmp/pic.bmp").c_str(), 0666), 0);
        } else {
            write_file(dir / "tmp/pic.bmp", bytes(300, 0xEE));
            ASSERT_EQ(chmod((dir / "tmp/pic.bmp").c_str(), 0666), 0);
        }
        ASSERT_EQ(chown((dir / "tmp/pic.bmp").c_str(), nobody.uid, nobody.gid), 0);
        const ino_t before = inode_of(dir / "tmp/pic.bmp");
        run_options options;
        options.cwd = dir.path;
        const run_result r = run_tool({"7", "5", "tmp/pic.raw"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "rgbx2bmp: tmp/pic.bmp: Permission denied\n");
        EXPECT_EQ(inode_of(dir / "tmp/pic.bmp"), before);
        if (!fifo) {
            EXPECT_EQ(read_file(dir / "tmp/pic.bmp"), bytes(300, 0xEE));
        }
        EXPECT_EQ(tree(dir / "tmp"), (std::set<std::string>{"pic.raw", "pic.bmp"}));
    }
}

// ---- faults met while the file itself is written ---------------------------------

TEST(SaveInPlace, AFailureWritingTheFileItselfIsReportedWithItsReason)
{
    // A hard-linked earlier output is written in place, as a plain tool
    // writes it. Only a full disk may drop the old content and write again
    // from the first byte (copy-on-write needs new blocks); any other
    // failure, the final cut to size included, and a full disk met again
    // once the old content is gone, are the save's, never a success. A
    // 1-byte earlier output on a full disk is dropped and written again too.
    struct row {
        const char *label;
        std::size_t old_size;
        int write_code;      // the errno of the failing writes (0: none)
        int failing_writes;  // how many of the first writes fail
        int cut_code;        // the errno of the final cut to the picture's size (0: none)
        const char *why;     // nullptr: saved
    };
    const row rows[] = {
        {"a one-off EIO", 400, EIO, 1, 0, "Input/output error"},
        {"the final cut fails", 400, 0, 0, EIO, "Input/output error"},
        {"a full disk twice", 400, ENOSPC, 2, 0, "No space left on device"},
        {"a full disk once, a 1-byte earlier output", 1, ENOSPC, 1, 0, nullptr},
        {"a full disk once, a 400-byte earlier output", 400, ENOSPC, 1, 0, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        fault_calls calls;
        int writes = 0;
        calls.on<&posix_calls::writev>([&](auto real, int fd, const iovec *iov, int count) -> ssize_t {
            if (writes++ < r.failing_writes) {
                errno = r.write_code;
                return -1;
            }
            return real(fd, iov, count);
        });
        if (r.cut_code != 0) {
            calls.fail<&posix_calls::ftruncate>(0, r.cut_code, [](int, off_t length) {
                return length == static_cast<off_t>(picture.size());
            });
        }
        linked_output o(r.old_size);
        failure error;
        const bool ok = save(o.out, error);
        EXPECT_EQ(ok, r.why == nullptr) << error.why;
        if (r.why != nullptr) {
            EXPECT_EQ(error.why, r.why);
        } else {
            EXPECT_EQ(read_file(o.out), picture);
        }
        EXPECT_EQ(read_file(o.out), read_file(o.dir / "other.bmp"));
        EXPECT_EQ(snapshot(o.dir.path).size(), 2u);
    }
}

namespace {
// Runs `body` with descriptor 0 free, as a run without standard input has
// it, and puts standard input back afterwards.
template <typename body_type>
void without_standard_input(body_type body)
{
    const int input = dup(0);
    (void)close(0);
    body();
    if (input >= 0) {
        (void)dup2(input, 0);
        (void)close(input);
    }
}
} // namespace

TEST(SaveStreams, ThroughARelativeLinkWithoutStandardInputTheOldFileIsOpenedOnceAndItsCloseCounts)
{
    // Without standard input the old file, reached through a relative link
    // into another directory, gets descriptor 0 (the first directory had it
    // and was let go). It is still opened once, when the picture replaces
    // it, and once written into (hard-linked), its failing close is
    // reported.
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "hard-linked: written in place, its close failing" : "replaced");
        scratch_dir dir;
        fs::create_directory(dir / "sub");
        write_file(dir / "sub/real.bmp", bytes(400, 'o'));
        if (linked) {
            ASSERT_EQ(link((dir / "sub/real.bmp").c_str(), (dir / "sub/other.bmp").c_str()), 0);
        }
        fs::create_symlink("sub/real.bmp", dir / "out.bmp");
        fault_calls calls;
        if (linked) {
            fail_filled_close(calls, static_cast<off_t>(picture.size()));
        }
        int opens = 0;
        calls.on<&posix_calls::openat>([&](auto real, int d, const char *name, int flags, mode_t mode) {
            opens += std::strcmp(name, "real.bmp") == 0;
            return real(d, name, flags, mode);
        });
        bool saved = false;
        failure error;
        without_standard_input([&] { saved = save(dir / "out.bmp", error); });
        EXPECT_EQ(opens, 1);
        if (linked) {
            EXPECT_FALSE(saved);
            EXPECT_EQ(error.why, "Input/output error");
        } else {
            EXPECT_TRUE(saved) << error.why;
            EXPECT_EQ(read_file(dir / "sub/real.bmp"), picture);
        }
        EXPECT_EQ(tree(dir.path), linked ? (std::set<std::string>{"out.bmp", "sub", "sub/other.bmp", "sub/real.bmp"})
                                         : (std::set<std::string>{"out.bmp", "sub", "sub/real.bmp"}));
    }
}

TEST(SaveStreams, NoDescriptorOfTheSaveIsAStandardStreamsNumber)
{
    // With standard input closed, 0 is the lowest free descriptor: the real
    // open moves each one it gets below 3 up, so that every descriptor the
    // save works with, on every rung, is 3 or more.
    enum class rung { unnamed, hidden, direct };
    for (const bool earlier : {false, true}) {
        for (const rung r : {rung::unnamed, rung::hidden, rung::direct}) {
            SCOPED_TRACE(testing::Message() << (earlier ? "an earlier output, " : "a new output, ") << "rung "
                                            << static_cast<int>(r));
            fault_calls calls;
            if (r != rung::unnamed) {
                calls.fail<&posix_calls::openat>(0, EOPNOTSUPP, unnamed_open);
            }
            if (r == rung::direct) {
                calls.fail<&posix_calls::openat>(0, EACCES, hidden_create);
            }
            std::vector<int> low;
            calls.on<&posix_calls::openat>([&](auto real, int d, const char *name, int flags, mode_t mode) {
                const int fd = real(d, name, flags, mode);
                if (fd >= 0 && fd <= 2) {
                    low.push_back(fd);
                }
                return fd;
            });
            scratch_dir dir;
            fs::create_directory(dir / "sub");
            if (earlier) {
                write_file(dir / "sub/real.bmp", bytes(400, 'o'));
            }
            fs::create_symlink("sub/real.bmp", dir / "out.bmp");
            bool saved = false;
            failure error;
            without_standard_input([&] { saved = save(dir / "out.bmp", error); });
            EXPECT_TRUE(saved) << error.why;
            EXPECT_EQ(low, std::vector<int>{});
            EXPECT_EQ(read_file(dir / "sub/real.bmp"), picture);
        }
    }
}

TEST(SaveRaces, TheOldNameGoneOrStaleAtALookStartsAgainAndAnyOtherErrorIsTheSaves)
{
    // Runs at once: the old name goes between its look-up and the look just
    // before its open (ENOENT), or its reopen once let go meets a file
    // handle gone stale (ESTALE, FUSE and NFS): the save starts again and
    // saves. Another error at the same points is the save's.
    enum class point { look_again, reopen };
    struct row {
        point at;
        int code;
        bool saves;
    };
    for (const row r : {row{point::look_again, ENOENT, true}, row{point::look_again, EIO, false},
                        row{point::reopen, ESTALE, true}, row{point::reopen, EIO, false}}) {
        SCOPED_TRACE(testing::Message() << (r.at == point::look_again ? "look again: " : "reopen: ")
                                        << std::strerror(r.code));
        scratch_dir dir;
        const std::string out = dir / "out.bmp";
        write_file(out, bytes(40, 'o'));
        fault_calls calls;
        int looks = 0;
        bool done = false;
        if (r.at == point::look_again) {
            // The first look at the name is the look-up; the second, the look again.
            calls.on<&posix_calls::fstatat>([&](auto real, int d, const char *name, struct stat *info, int flags) {
                if (std::strcmp(name, "out.bmp") == 0 && ++looks == 2) {
                    done = true;
                    if (r.code == ENOENT) {
                        (void)::unlink(out.c_str());
                    } else {
                        errno = r.code;
                        return -1;
                    }
                }
                return real(d, name, info, flags);
            });
        } else {
            // The temporary does not fit: the old file, let go, is reopened
            // to be written in place.
            calls.fail<&posix_calls::openat>(0, EOPNOTSUPP, unnamed_open);
            calls.fail<&posix_calls::writev>(1, ENOSPC);
            calls.on<&posix_calls::openat>([&](auto real, int d, const char *name, int flags, mode_t mode) {
                if (std::strcmp(name, "out.bmp") == 0 && (flags & O_CREAT) == 0 && !done) {
                    done = true;
                    errno = r.code;
                    return -1;
                }
                return real(d, name, flags, mode);
            });
        }
        failure error;
        const bool ok = save(out, error);
        EXPECT_TRUE(done);
        EXPECT_EQ(ok, r.saves) << error.why;
        if (r.saves) {
            EXPECT_EQ(read_file(out), picture);
        } else {
            EXPECT_EQ(error.why, std::strerror(r.code));
            EXPECT_EQ(read_file(out), bytes(40, 'o'));
        }
        EXPECT_EQ(snapshot(dir.path).size(), 1u);
    }
}

TEST(SaveLadder, ANewOutputThatFailsIsRemovedOnlyWhileItIsOurs)
{
    // A new output created directly (no unnamed files, no hidden names) or
    // by the plain way (out of descriptors) fails to be written: it goes
    // again, but only while the name is still the file made, with one link.
    // Another program's file put in its place meanwhile, or a link made to
    // it, stays.
    enum class meanwhile { nothing, replaced, linked };
    for (const bool plain : {false, true}) {
        for (const auto m : {meanwhile::nothing, meanwhile::replaced, meanwhile::linked}) {
            SCOPED_TRACE(testing::Message() << (plain ? "the plain way, " : "created directly, ")
                                            << static_cast<int>(m));
            scratch_dir dir;
            const std::string out = dir / "out.bmp";
            fault_calls calls;
            if (plain) {
                calls.fail<&posix_calls::openat>(0, EMFILE, [](int d, const char *name, int flags, mode_t mode) {
                    return d != AT_FDCWD || unnamed_open(d, name, flags, mode);
                });
            } else {
                calls.fail<&posix_calls::openat>(0, EOPNOTSUPP, unnamed_open);
                calls.fail<&posix_calls::openat>(0, EACCES, hidden_create);
            }
            calls.on<&posix_calls::writev>([&](auto, int, const iovec *, int) -> ssize_t {
                if (m == meanwhile::replaced) {
                    write_file(dir / "theirs", bytes(40, 't'));
                    EXPECT_EQ(::rename((dir / "theirs").c_str(), out.c_str()), 0);
                }
                if (m == meanwhile::linked) {
                    EXPECT_EQ(::link(out.c_str(), (dir / "kept.bmp").c_str()), 0);
                }
                errno = EIO;
                return -1;
            });
            failure error;
            EXPECT_FALSE(save(out, error));
            EXPECT_EQ(error.why, "Input/output error");
            switch (m) {
            case meanwhile::nothing:
                EXPECT_TRUE(snapshot(dir.path).empty());
                break;
            case meanwhile::replaced:
                EXPECT_EQ(read_file(out), bytes(40, 't'));
                EXPECT_EQ(snapshot(dir.path).size(), 1u);
                break;
            case meanwhile::linked:
                EXPECT_EQ(snapshot(dir.path).size(), 2u);
                break;
            }
        }
    }
}

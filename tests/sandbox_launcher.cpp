// sandbox_launcher: runs a program in a sandbox that lacks some rights, as
// a user's sandbox would, for the tests of what the tool does there beside
// a plain write.
//
//   sandbox_launcher [--landlock-without RIGHT,...] [--seccomp-refuse CALL,...]
//                    -- FILE ARG0 [ARG...]
//
// --landlock-without: a Landlock ruleset that handles every file-system
// right this kernel knows and grants all of them beneath / but the RIGHTs
// named (truncate, remove-file, write-file, make-reg, refer, ...).
// --seccomp-refuse: a seccomp filter that refuses the system CALLs named
// (ftruncate) with EPERM and allows everything else.
// Then FILE is run with the arguments ARG0 ARG...
//
// Exit status 77, with one line on standard error, when this machine cannot
// make the sandbox (no Landlock, an ABI without a right named, no seccomp):
// the tests skip then. 125 for a usage error, 126/127 when FILE cannot be run.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int unavailable = 77;
constexpr int usage_error = 125;

// The rights of each Landlock ABI version; older headers lack the newer names.
struct right {
    const char *name;
    std::uint64_t bit;
    int abi; // the first ABI version that has it
};
constexpr right rights[] = {
    {"execute", 1ULL << 0, 1},      {"write-file", 1ULL << 1, 1}, {"read-file", 1ULL << 2, 1},
    {"read-dir", 1ULL << 3, 1},     {"remove-dir", 1ULL << 4, 1}, {"remove-file", 1ULL << 5, 1},
    {"make-char", 1ULL << 6, 1},    {"make-dir", 1ULL << 7, 1},   {"make-reg", 1ULL << 8, 1},
    {"make-sock", 1ULL << 9, 1},    {"make-fifo", 1ULL << 10, 1}, {"make-block", 1ULL << 11, 1},
    {"make-sym", 1ULL << 12, 1},    {"refer", 1ULL << 13, 2},     {"truncate", 1ULL << 14, 3},
    {"ioctl-dev", 1ULL << 15, 5},
};

struct call {
    const char *name;
    long number;
};
constexpr call calls[] = {
    {"ftruncate", SYS_ftruncate},
#ifdef SYS_ftruncate64
    {"ftruncate64", SYS_ftruncate64},
#endif
    {"truncate", SYS_truncate},
    {"fallocate", SYS_fallocate},
};

#if defined(__x86_64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_ARM;
#elif defined(__s390x__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_S390X;
#else
constexpr std::uint32_t audit_arch = 0;
#endif

int say(int status, const std::string &line)
{
    std::fprintf(stderr, "sandbox_launcher: %s\n", line.c_str());
    return status;
}

std::vector<std::string> words_of(const std::string &list)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = list.find(',', at);
        words.push_back(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) {
            return words;
        }
        at = comma + 1;
    }
}

// Applies a ruleset granting beneath / every right this ABI handles but
// `without`. 0, or the exit status.
int restrict_landlock(const std::vector<std::string> &without)
{
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        return say(unavailable, std::string("no Landlock on this kernel: ") + std::strerror(errno));
    }
    std::uint64_t handled = 0;
    for (const right &r : rights) {
        handled |= r.abi <= abi ? r.bit : 0;
    }
    std::uint64_t granted = handled;
    for (const std::string &name : without) {
        const right *found = nullptr;
        for (const right &r : rights) {
            found = name == r.name ? &r : found;
        }
        if (found == nullptr) {
            return say(usage_error, "unknown Landlock right " + name);
        }
        if (found->abi > abi) {
            return say(unavailable, "Landlock ABI " + std::to_string(abi) + " has no right " + name +
                                        " (needs " + std::to_string(found->abi) + ")");
        }
        granted &= ~found->bit;
    }
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = handled;
    const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (ruleset < 0) {
        return say(unavailable, std::string("landlock_create_ruleset: ") + std::strerror(errno));
    }
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = granted;
    beneath.parent_fd = open("/", O_PATH | O_CLOEXEC);
    if (beneath.parent_fd < 0 ||
        syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) {
        return say(unavailable, std::string("landlock_add_rule: ") + std::strerror(errno));
    }
    if (syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
        return say(unavailable, std::string("landlock_restrict_self: ") + std::strerror(errno));
    }
    (void)close(beneath.parent_fd);
    (void)close(ruleset);
    return 0;
}

// Installs a filter refusing the `refused` calls with EPERM. 0, or the exit
// status.
int refuse_calls(const std::vector<std::string> &refused)
{
    if (audit_arch == 0) {
        return say(unavailable, "no seccomp filter for this architecture here");
    }
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        // Another architecture's calls (x86-64's 32-bit ones) pass: the tool is not one.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const std::string &name : refused) {
        bool known = false;
        for (const call &c : calls) {
            // "ftruncate" also refuses ftruncate64 where there is one.
            if (name == c.name || (name + "64") == c.name) {
                known = true;
                program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(c.number), 0, 1));
                program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
            }
        }
        if (!known) {
            return say(usage_error, "unknown system call " + name);
        }
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        return say(unavailable, std::string("no seccomp filters here: ") + std::strerror(errno));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> without, refused;
    int at = 1;
    for (; at + 1 < argc && std::strcmp(argv[at], "--") != 0; at += 2) {
        if (std::strcmp(argv[at], "--landlock-without") == 0) {
            without = words_of(argv[at + 1]);
        } else if (std::strcmp(argv[at], "--seccomp-refuse") == 0) {
            refused = words_of(argv[at + 1]);
        } else {
            break;
        }
    }
    if (at + 2 >= argc || std::strcmp(argv[at], "--") != 0) {
        return say(usage_error, "usage: sandbox_launcher [--landlock-without RIGHT,...] "
                                "[--seccomp-refuse CALL,...] -- FILE ARG0 [ARG...]");
    }
    // Both need it without CAP_SYS_ADMIN; it also keeps a setuid program
    // from gaining rights inside.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return say(unavailable, std::string("PR_SET_NO_NEW_PRIVS: ") + std::strerror(errno));
    }
    int status = without.empty() ? 0 : restrict_landlock(without);
    if (status == 0 && !refused.empty()) {
        status = refuse_calls(refused);
    }
    if (status != 0) {
        return status;
    }
    execv(argv[at + 1], argv + at + 2);
    const int code = errno;
    return say(code == ENOENT ? 127 : 126, std::string(argv[at + 1]) + ": " + std::strerror(code));
}

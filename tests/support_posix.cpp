// Running the tool and other programs on POSIX systems.
#include "support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/fs.h>

namespace fs = std::filesystem;

// Takes the numeric ids from the first passwd entry for the account: "nobody:x:65534:65534:..."
// gives uid 65534 and gid 65534, the third and fourth fields. Throws when there is no such entry
// or a field is not a number.
user_ids nobody_ids()
{
    std::ifstream passwd("/etc/passwd");
    for (std::string line; std::getline(passwd, line);) {
        // With start position 0, rfind can match only at the front of the line, so this is a
        // prefix test. The colon keeps out longer names such as "nobody2".
        if (line.rfind("nobody:", 0) == 0) {
            std::istringstream fields(line);
            std::string name, password, uid, gid;
            std::getline(fields, name, ':');
            std::getline(fields, password, ':');
            std::getline(fields, uid, ':');
            std::getline(fields, gid, ':');
            return {static_cast<unsigned>(std::stoul(uid)), static_cast<unsigned>(std::stoul(gid))};
        }
    }
    throw std::runtime_error("no user nobody in /etc/passwd");
}

bool running_as_root()
{
    return geteuid() == 0;
}

namespace {
std::string slurp_and_remove(const std::string &path)
{
    const auto content = read_file(path).value_or(bytes{});
    std::remove(path.c_str());
    return std::string(content.begin(), content.end());
}
} // namespace

// Starts the program and returns without waiting; finish_tool collects the results. The child
// reports a failed setup step as exit status 126 and a failed exec as 127, so both reach the
// caller as ordinary statuses.
running_tool start_tool(const std::vector<std::string> &args, const run_options &options)
{
    // Captured streams go to files outside any directory under test.
    const std::string capture = make_temp_dir("rgbx2bmp-run");
    // Without root's rights the build tree may be out of reach (a checkout
    // under a private directory), so such runs use a copy of the binary.
    std::string program = tool_path();
    if (options.as_nobody && geteuid() == 0) {
        program = capture + "/rgbx2bmp";
        fs::copy_file(tool_path(), program);
        // Group and others need read and search rights on the directory, or the child could not
        // reach the copy once it has given up root.
        fs::permissions(capture, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    }
    const std::string out_path = capture + "/stdout";
    // A cross build's tool runs under its emulator, which is told the name
    // to give the program (-0).
    std::vector<std::string> words;
    std::istringstream emulator(RGBX2BMP_EMULATOR);
    for (std::string word; emulator >> word;) {
        words.push_back(word);
    }
    // With the emulator setting "emu -L root" the words become emu, -L, root, -0, argv0, the
    // tool's path, then the arguments. Without one, argv0 is simply the first word and may differ
    // from the file that is run.
    if (!words.empty()) {
        words.insert(words.end(), {"-0", options.argv0, program});
        program = words[0];
    } else {
        words.push_back(options.argv0);
    }
    words.insert(words.end(), args.begin(), args.end());
    // The program goes in front of argv0, and the wrapper in front of both: wrapper {w, x} gives
    // w, x, program, argv0, arguments. A wrapper must therefore take the path and argv[0] as
    // separate words.
    if (!options.wrapper.empty()) {
        words.insert(words.begin(), program);
        words.insert(words.begin(), options.wrapper.begin(), options.wrapper.end());
        program = options.wrapper[0];
    }
    // These pointers lead into the strings of words, which must not change from here until the
    // exec. The null pointer ends the list for execvp.
    std::vector<char *> argv;
    for (auto &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const std::string out_target = options.stdout_path.empty() ? out_path : options.stdout_path;
    int err_pipe[2];
    if (pipe(err_pipe) != 0) {
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }

    // Looked up before the fork because it can throw, and an exception in the child would unwind
    // through a second copy of the test process.
    const user_ids nobody = options.as_nobody ? nobody_ids() : user_ids{0, 0};
    const pid_t pid = fork();
    if (pid == 0) {
        // Opened before the directory, umask, limits and user change, so none of them affects the
        // capture: a relative stdout_path still means the caller's directory.
        const int out = open(out_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err_pipe[1], STDERR_FILENO) < 0) {
            _exit(126);
        }
        close(err_pipe[0]);
        close(err_pipe[1]);
        // Comes after the redirection, since dup2 would open the descriptor again. Closing 1 here
        // starts the tool without a standard output.
        if (options.closed_fd >= 0) {
            close(options.closed_fd);
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
            _exit(126);
        }
        if (options.umask_value) {
            umask(static_cast<mode_t>(*options.umask_value));
        }
        if (options.file_size_limit) {
            // The default disposition, which ends the process: the tool must
            // ignore the signal itself.
            signal(SIGXFSZ, SIG_DFL);
            const rlimit limit{*options.file_size_limit, *options.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(126);
            }
        }
        if (options.open_files_limit) {
            // Only the standard streams stay open, as in a user's shell.
            for (int fd = 3; fd < 1024; ++fd) {
                close(fd);
            }
            // The limit bounds descriptor numbers, not how many are open. With 0 to 2 in use, a
            // limit of 4 leaves just number 3.
            const rlimit limit{*options.open_files_limit, *options.open_files_limit};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                _exit(126);
            }
        }
        if (options.memory_limit) {
            const rlimit limit{*options.memory_limit, *options.memory_limit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                _exit(126);
            }
        }
        // The user id goes last: after setuid the process has lost the right to change its groups.
        // Clearing the supplementary groups keeps root's group rights from carrying over.
        if (options.as_nobody && geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(nobody.gid) != 0 || setuid(nobody.uid) != 0) {
                _exit(126);
            }
        }
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent's copy of the write end has to go, or the read loop in finish_tool would never
    // see the end of the data.
    close(err_pipe[1]);
    if (pid < 0) {
        close(err_pipe[0]);
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    }
    // The pipe's read end and the capture directory now belong to the running_tool, and
    // finish_tool releases them.
    return running_tool{pid, capture, options.stdout_path.empty(), err_pipe[0]};
}

// Call it once per started tool: it reaps the process, closes the pipe and deletes the capture
// directory. Output sent to the caller's own stdout_path is neither read nor removed.
run_result finish_tool(running_tool &run)
{
    int wait_status = 0;
    if (waitpid(run.pid, &wait_status, 0) != run.pid) {
        throw std::runtime_error("waitpid: " + std::string(std::strerror(errno)));
    }
    run_result result;
    // A process ended by a signal has no exit code; -1 cannot be confused with a real one, which
    // lies in 0 to 255.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    if (run.captured_stdout) {
        result.out = slurp_and_remove(run.capture_dir + "/stdout");
    }
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(run.stderr_pipe, chunk, sizeof chunk)) > 0) {
        result.err.append(chunk, static_cast<std::size_t>(n));
    }
    close(run.stderr_pipe);
    // The error_code overload keeps a failed cleanup from throwing away the result.
    std::error_code ignored;
    fs::remove_all(run.capture_dir, ignored);
    return result;
}

long long bytes_written(int pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return -1;
}

bool still_running(int pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

// Runs the command through the shell and collects its standard output as raw bytes; standard error
// is not captured. If popen fails, the result is returned as it was default-constructed.
command_output run_command(const std::string &command)
{
    command_output result;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    unsigned char chunk[65536];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        result.out.insert(result.out.end(), chunk, chunk + n);
    }
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool have_program(const std::string &name)
{
    return run_command("command -v '" + name + "' >/dev/null 2>&1").status == 0;
}

// Builds a shell fragment with each word in single quotes: the emulator setting "emu -L root"
// gives 'emu' '-L' 'root' and then the quoted tool path.
std::string tool_command()
{
    std::string words;
    std::istringstream emulator(RGBX2BMP_EMULATOR);
    for (std::string word; emulator >> word;) {
        words += "'" + word + "' ";
    }
    return words + "'" + tool_path() + "'";
}

std::string reason_text(int posix_code)
{
    return std::strerror(posix_code);
}

std::string missing_directory_reason()
{
    return std::strerror(ENOENT);
}

namespace {

// The setting's first line, or empty when it cannot be read.
std::string setting_at(const std::string &path)
{
    const auto text = read_file(path);
    if (!text) {
        return {};
    }
    std::string value(text->begin(), text->end());
    // Without a newline, find returns npos and substr keeps the whole text.
    return value.substr(0, value.find('\n'));
}

// Opens without O_CREAT, so the setting must exist. A short write counts as failure, and close is
// tested before ok so that the descriptor is closed even then.
bool write_setting(const std::string &path, const std::string &value)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd != -1 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    return fd != -1 && close(fd) == 0 && ok;
}

} // namespace

// An empty why_not afterwards means that the setting has the wanted value. The shared lock is then
// held for the object's lifetime, which keeps others using this class from switching the value
// meanwhile.
kernel_setting::kernel_setting(const std::string &name, const std::string &wanted)
    : path("/proc/sys/" + name)
{
    const std::string shown = name.substr(0, name.find('/')) + "." + name.substr(name.find('/') + 1);
    lock = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock == -1 || flock(lock, LOCK_SH) != 0) {
        why_not = shown + " cannot be read here";
        return;
    }
    std::string now = setting_at(path);
    if (now == wanted) {
        return;
    }
    const char *opt_in = std::getenv("RGBX2BMP_SYSCTL_TESTS");
    if (opt_in == nullptr || std::string(opt_in) != "1" || !running_as_root()) {
        why_not = shown + " is " + now + " here, the test needs " + wanted +
                  " (as root, RGBX2BMP_SYSCTL_TESTS=1 lets the test switch it and put it back)";
        return;
    }
    // Going from the shared to the exclusive lock is not atomic: another holder may change the
    // value in between, so it is read again. If it is now the wanted one, no switch is made.
    if (flock(lock, LOCK_EX) != 0 || (now = setting_at(path)).empty()) {
        why_not = shown + " cannot be locked here";
        return;
    }
    if (now != wanted && !switch_to(wanted, now)) {
        why_not = shown + " cannot be set here";
    }
}

// Writes the old value here so that it is back when the destructor returns. The guardian shares
// the locked open file, so closing lock here does not release it until the guardian has exited
// too.
kernel_setting::~kernel_setting()
{
    if (!restore.empty()) {
        write_setting(path, restore);
        close(guardian_pipe);  // the guardian writes it once more, then lets the lock go
    }
    if (lock != -1) {
        close(lock);
    }
}

// Starts the guardian, which holds the lock with this process and puts
// `old` back once this process lets go of the pipe or ends, then switches.
bool kernel_setting::switch_to(const std::string &value, const std::string &old)
{
    // No data passes through this pipe; the closing of its last write end is the message.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t child = fork();
    if (child == 0) {
        // The test process, watched: its end is seen even while a child it
        // forked still holds the pipe.
        const int test = static_cast<int>(syscall(SYS_pidfd_open, getppid(), 0));
        // A new session takes the guardian out of the terminal's process group, so an interrupt
        // typed there does not reach it.
        setsid();
        if (fork() != 0) {
            _exit(0);  // the guardian is nobody's child: killing the test's tree spares it
        }
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            std::signal(signal, SIG_IGN);
        }
        // This also closes the guardian's own copy of the write end, without which the pipe would
        // never hang up, and the inherited standard streams, which a reader of the test's output
        // may be waiting on.
        for (int fd = 0; fd < 1024; ++fd) {
            if (fd != ends[0] && fd != lock && fd != test) {
                close(fd);
            }
        }
        // A pidfd turns readable when its process ends. If none could be opened, only the pipe is
        // watched. An interrupted poll starts over.
        pollfd ends_of[2] = {{ends[0], POLLIN, 0}, {test, POLLIN, 0}};
        while (poll(ends_of, test == -1 ? 1 : 2, -1) == -1 && errno == EINTR) {
        }
        write_setting(path, old);
        _exit(0);
    }
    close(ends[0]);
    int status = 0;
    // The direct child exits right after its second fork, so this wait is short and leaves no
    // zombie.
    if (child == -1 || waitpid(child, &status, 0) != child) {
        close(ends[1]);
        return false;
    }
    // Recorded before the write, so the destructor puts the old value back even if the switch
    // fails halfway. Reading the value back catches one that was accepted but stored differently.
    guardian_pipe = ends[1];
    restore = old;
    return write_setting(path, value) && setting_at(path) == value;
}

// Reads the directory's inode flags, changes the append-only bit alone and writes them back. If
// the flags cannot be read, nothing is written and the result is false.
bool append_only(const std::string &dir, bool on)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

// Running the tool and other programs on POSIX systems.
#include "support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

user_ids nobody_ids()
{
    std::ifstream passwd("/etc/passwd");
    for (std::string line; std::getline(passwd, line);) {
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
    if (!words.empty()) {
        words.insert(words.end(), {"-0", options.argv0, program});
        program = words[0];
    } else {
        words.push_back(options.argv0);
    }
    words.insert(words.end(), args.begin(), args.end());
    if (!options.wrapper.empty()) {
        words.insert(words.begin(), program);
        words.insert(words.begin(), options.wrapper.begin(), options.wrapper.end());
        program = options.wrapper[0];
    }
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

    const user_ids nobody = options.as_nobody ? nobody_ids() : user_ids{0, 0};
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err_pipe[1], STDERR_FILENO) < 0) {
            _exit(126);
        }
        close(err_pipe[0]);
        close(err_pipe[1]);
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
        if (options.as_nobody && geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(nobody.gid) != 0 || setuid(nobody.uid) != 0) {
                _exit(126);
            }
        }
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
    close(err_pipe[1]);
    if (pid < 0) {
        close(err_pipe[0]);
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    }
    return running_tool{pid, capture, options.stdout_path.empty(), err_pipe[0]};
}

run_result finish_tool(running_tool &run)
{
    int wait_status = 0;
    if (waitpid(run.pid, &wait_status, 0) != run.pid) {
        throw std::runtime_error("waitpid: " + std::string(std::strerror(errno)));
    }
    run_result result;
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
    std::error_code ignored;
    fs::remove_all(run.capture_dir, ignored);
    return result;
}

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

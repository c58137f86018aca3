// Helpers shared by the tests: a scratch directory, whole-file I/O, test
// pictures with a reference encoder, and running the real binary.
#ifndef RGBX2BMP_TEST_SUPPORT_H
#define RGBX2BMP_TEST_SUPPORT_H

#include "rgbx2bmp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
struct scratch_dir {
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    std::string path;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// A new directory under the system's temporary directory, named PREFIX-XXXXXX.
std::string make_temp_dir(const std::string &prefix);

void write_file(const std::string &path, const bytes &content);

// A file of `size` zero bytes that takes no disk space.
void write_sparse_file(const std::string &path, std::int64_t size);
std::optional<bytes> read_file(const std::string &path);

// Every entry of a directory (names, sorted) with its content, for checking
// that nothing was created or changed; directories map to "<dir>".
std::map<std::string, bytes> snapshot(const std::string &dir);

// The content of a fixture in tests/data, such as "2x2.raw"; throws when
// it cannot be read.
bytes test_data(const std::string &name);

// A width x height picture of 4-byte pixels in which every pixel differs
// from its neighbours in every channel and the fourth byte is noise.
bytes test_picture(int width, int height);

// The blue-green-red pixels of a raw picture, reordered by the library.
bgr_buffer bgr_of(const bytes &raw, image_size size);

// The BMP that the tool must produce for a raw picture, built field by field
// from the format's description.
bytes reference_bmp(int width, int height, const bytes &rgbx);

struct run_options {
    std::string argv0 = "rgbx2bmp";
    std::string cwd;                       // empty: the test's own
    std::optional<std::uint64_t> file_size_limit;  // RLIMIT_FSIZE, SIGXFSZ at its default
    std::optional<std::uint64_t> memory_limit;     // RLIMIT_AS
    std::optional<unsigned> umask_value;
    std::optional<std::uint64_t> open_files_limit;  // RLIMIT_NOFILE
    bool as_nobody = false;                // drop root privileges first
    std::string stdout_path;               // empty: captured
    int closed_fd = -1;                    // a standard descriptor to close first
    // Words run before the tool, which exec it (a sandbox launcher): they
    // get the tool's path, then its own argument words.
    std::vector<std::string> wrapper;
};

struct run_result {
    int status = -1;  // exit status, or -1 if the process did not exit
    std::string out;
    std::string err;
};

// Runs the rgbx2bmp binary built with the tests.
run_result run_tool(const std::vector<std::string> &args, const run_options &options = {});

// The same in two halves, for runs that overlap or are interrupted.
struct running_tool {
    int pid = -1;
    std::string capture_dir;  // holds the captured streams until finished
    bool captured_stdout = true;
    int stderr_pipe = -1;     // a pipe, so that a file-size limit cannot cut it
    std::intptr_t process = 0;  // Windows: the process handle
};
running_tool start_tool(const std::vector<std::string> &args, const run_options &options = {});
run_result finish_tool(running_tool &run);

// ---- checking what the tool did ---------------------------------------------

// Cases that rest on POSIX alone (another user, resource limits, the umask,
// closed descriptors, /dev/full) are skipped on Windows with that reason.
#ifdef _WIN32
#define POSIX_ONLY(why) GTEST_SKIP() << "POSIX only: " << why
#else
#define POSIX_ONLY(why) static_cast<void>(0)
#endif

// Runs the tool in `dir` and expects success: status 0, nothing printed.
void convert_ok(const scratch_dir &dir, const std::vector<std::string> &args,
                run_options options = {});

bytes hex(std::initializer_list<int> values);

// "WHAT: the system's reason for CODE", as this platform words it.
std::string said(std::string what, int code);

// A run that must fail: status 1, nothing on standard output, the message
// (after "rgbx2bmp: ") on standard error, and no file changed.
struct failure_case {
    const char *label;
    std::vector<std::string> args;
    std::string message;
    run_options options = {};
};

// Runs each case in a directory holding pic.raw (3x2), short.raw (20 bytes),
// a directory dir.raw, an earlier old.bmp for old.raw and a subdirectory
// for the output "taken.bmp", and checks that nothing changed.
void expect_failures(const std::vector<failure_case> &cases,
                     void (*prepare)(const scratch_dir &) = nullptr);

run_options file_size_limit(std::uint64_t limit);

// What a run over `dir` holding pic.raw, and with `earlier` an earlier
// pic.bmp of earlier_output(), must leave when it fails: those alone, the
// earlier output as it was.
bytes earlier_output();
void write_input_and_earlier(const scratch_dir &dir, const bytes &raw, bool earlier);
void expect_input_and_earlier_alone(const scratch_dir &dir, bool earlier);

// ---- other programs ---------------------------------------------------------

// Runs a shell command and returns its standard output and exit status.
struct command_output {
    int status = -1;
    bytes out;
};
command_output run_command(const std::string &command);
bool have_program(const std::string &name);

// Skips the test, naming the Debian package to install, when `program` is
// not on PATH: SKIP_UNLESS_INSTALLED("setfacl", "acl");
#define SKIP_UNLESS_INSTALLED(program, package)                                      \
    if (!have_program(program))                                                       \
    GTEST_SKIP() << (program) << " is not installed (Debian: apt-get install " << (package) << ")"

// The path of the rgbx2bmp binary under test.
const char *tool_path();

// The binary under test as words of a shell command (its emulator first,
// for a cross build), quoted.
std::string tool_command();

bool running_as_root();

// The user and group ids of "nobody", read from /etc/passwd (not through
// NSS, which a statically linked test program cannot load).
struct user_ids {
    unsigned uid;
    unsigned gid;
};
user_ids nobody_ids();

// The system's text for a POSIX error code, as the tool shows it on this
// platform: strerror here, the matching Windows message there.
std::string reason_text(int posix_code);

// The same for a path whose directory does not exist (ENOENT here).
std::string missing_directory_reason();

// True when the tool runs under an emulator (a cross build under qemu-user).
bool under_emulator();

#ifndef _WIN32
// A kernel setting under /proc/sys (`name`, such as "fs/protected_symlinks")
// at the value a test needs, for the life of the object. A default run
// changes no setting of the machine: where the value differs, `why_not`
// says so and the test skips. With RGBX2BMP_SYSCTL_TESTS=1 (which .ci/run
// sets), root may switch it: a guardian process, started first and apart
// from the test (its own session, nobody's child), puts the old value back
// as soon as the object goes or the test process ends, however it ends
// (killed too). The setting's own file is locked meanwhile (flock), shared
// while a test relies on the value and exclusive while it is switched, so
// that the suites of several builds on one machine take turns.
class kernel_setting {
public:
    kernel_setting(const std::string &name, const std::string &wanted);
    ~kernel_setting();
    kernel_setting(const kernel_setting &) = delete;
    kernel_setting &operator=(const kernel_setting &) = delete;

    std::string why_not;  // empty: the setting is as wanted

private:
    bool switch_to(const std::string &value, const std::string &old);
    std::string path;
    int lock = -1;
    int guardian_pipe = -1;
    std::string restore;  // the value to put back, if switched
};

// Bytes the process has written so far (its "wchar" in /proc/PID/io), or
// -1 once it is gone.
long long bytes_written(int pid);

// True while the process has not ended (it is left to be reaped).
bool still_running(int pid);

// Sets or clears a directory's append-only flag (chattr +a, as root); false
// where the file system has no such flag.
bool append_only(const std::string &dir, bool on);
#endif

#endif

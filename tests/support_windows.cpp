// Running the tool on Windows: CreateProcessW with the arguments quoted as
// CommandLineToArgvW reads them, the streams captured in files.
#include "platform.h"
#include "support.h"
#include "windows_text.h"

#include <cerrno>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <windows.h>

namespace fs = std::filesystem;

namespace {

// As the tool reads its names: WTF-8, so that an unpaired surrogate passes.
std::wstring wide(const std::string &text)
{
    return wide_from_utf8(text);
}

// One argument, quoted so that CommandLineToArgvW gives it back unchanged.
void append_quoted(std::wstring &line, const std::wstring &arg)
{
    // Quotes are put around every argument, so an empty one survives as "" and spaces do not split
    // it.
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote: there n of them become 2n+1, the odd
        // one escaping the quote. So a\b stays as it is, while one backslash before a quote
        // becomes three.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// A child can use only handles marked inheritable, which the TRUE in the attributes does.
// CREATE_ALWAYS empties a file that already exists.
HANDLE inheritable_file(const std::string &path)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot create " + path);
    }
    return file;
}

std::string slurp(const std::string &path)
{
    const auto content = read_file(path).value_or(bytes{});
    return std::string(content.begin(), content.end());
}

} // namespace

// Returns while the tool is still running. Of the options, argv0, stdout_path and cwd take effect
// here.
running_tool start_tool(const std::vector<std::string> &args, const run_options &options)
{
    const std::string capture = make_temp_dir("rgbx2bmp-run");
    std::wstring line;
    append_quoted(line, wide(options.argv0));
    for (const auto &arg : args) {
        line += L' ';
        append_quoted(line, wide(arg));
    }
    HANDLE out = inheritable_file(options.stdout_path.empty() ? capture + "/stdout" : options.stdout_path);
    HANDLE err = inheritable_file(capture + "/stderr");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const std::wstring cwd = wide(options.cwd);
    // Under wine, a start now and then fails with ERROR_INTERNAL_ERROR when
    // many processes start at once; the tool has not run yet, so it is
    // started again.
    BOOL started = FALSE;
    for (int attempt = 0; !started && attempt < 3; ++attempt) {
        // CreateProcessW may write into the command line, so it gets the mutable buffer. The
        // program is named separately, which lets argv0 differ from the real path.
        started = CreateProcessW(wide(tool_path()).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 options.cwd.empty() ? nullptr : cwd.c_str(), &startup, &process);
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR) {
            break;
        }
    }
    CloseHandle(out);
    CloseHandle(err);
    if (!started) {
        throw std::runtime_error("CreateProcessW failed: " + std::to_string(GetLastError()));
    }
    // The thread handle is not needed. The process handle stays open in the result, since it keeps
    // the exit code available until finish_tool asks for it.
    CloseHandle(process.hThread);
    running_tool run;
    run.pid = static_cast<int>(process.dwProcessId);
    run.capture_dir = capture;
    run.captured_stdout = options.stdout_path.empty();
    run.process = reinterpret_cast<std::intptr_t>(process.hProcess);
    return run;
}

// Waits first: before the process ends there is no final exit code and the capture files may be
// incomplete. It closes the process handle, so call it once per start.
run_result finish_tool(running_tool &run)
{
    HANDLE process = reinterpret_cast<HANDLE>(run.process);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    run_result result;
    // Codes above INT32_MAX turn negative: an access violation, 0xC0000005, shows up as
    // -1073741819.
    result.status = static_cast<int>(code);
    if (run.captured_stdout) {
        result.out = slurp(run.capture_dir + "/stdout");
    }
    result.err = slurp(run.capture_dir + "/stderr");
    std::error_code ignored;
    fs::remove_all(run.capture_dir, ignored);
    return result;
}

command_output run_command(const std::string &)
{
    return {};  // no shell to run the readers with
}

bool have_program(const std::string &)
{
    return false;
}

bool running_as_root()
{
    return false;
}

user_ids nobody_ids()
{
    throw std::runtime_error("there is no user nobody on Windows");
}

// Translates the errno value a test names into the Windows error whose system text is expected.
// EISDIR has a fixed text instead, and other codes fall back to their number.
std::string reason_text(int posix_code)
{
    switch (posix_code) {
    case ENOENT:
        return system_reason(ERROR_FILE_NOT_FOUND);
    case ENOTDIR:
        return system_reason(ERROR_PATH_NOT_FOUND);
    case EACCES:
        return system_reason(ERROR_ACCESS_DENIED);
    case EISDIR:
        return "Is a directory";
    default:
        return "error " + std::to_string(posix_code);
    }
}

// Windows tells a missing directory on the way from a missing file, so this text comes from a
// different error than reason_text(ENOENT).
std::string missing_directory_reason()
{
    return system_reason(ERROR_PATH_NOT_FOUND);
}

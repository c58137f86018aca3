// A second process for the Windows tests: saves a small file through the
// Windows unit with one system call replaced, and is killed by that call.
//   windows_helper kill-before-rename NAME   killed as the complete new
//                                            file is about to be renamed
//   windows_helper kill-after-rename NAME    killed just after that rename
//   windows_helper kill-at-replace NAME      killed as ReplaceFileW starts
//                                            (the earlier file is made to
//                                            look as if it had a stream)
//   windows_helper kill-at-create NAME       killed just after the temporary
//                                            file is created (as on Windows
//                                            10 1809, not as under wine)
//   windows_helper kill-at-write NAME        killed at the first write
//   windows_helper kill-while-replace-waits NAME
//                                            killed while ReplaceFileW is
//                                            waited for (refused 4 times as
//                                            by a viewer; the earlier file
//                                            is made to look as if it had a
//                                            stream)
//   windows_helper ctrl-c-at-rename NAME     a console's Ctrl+C comes as
//                                            the complete new file is about
//                                            to be renamed: the tool's
//                                            handler is called on a thread
//                                            of its own, as Windows calls
//                                            it, and the process ends as
//                                            the system's handler ends it
//   windows_helper ctrl-c-at-mark NAME       the same as the temporary
//                                            file, made in one call, is
//                                            about to be marked in a second
//                                            (the way of wine, and of
//                                            Windows before 10 1809)
// Exits 0 if it was not killed, 2 if the save failed.
#include "platform.h"
#include "windows_calls.h"
#include "windows_fakes.h"

#include <cstring>
#include <string>

#include <windows.h>

namespace {

bool kill_after = false;

[[noreturn]] void die()
{
    TerminateProcess(GetCurrentProcess(), 9);
    ExitProcess(9);
}

constexpr auto rename_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

BOOL WINAPI kill_at_rename(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    const bool rename = kind == FileRenameInfo || kind == rename_ex;
    if (rename && !kill_after) {
        die();
    }
    const BOOL done = SetFileInformationByHandle(file, kind, info, size);
    if (rename && done) {
        die();
    }
    return done;
}

// ReplaceFileW refused as by a viewer; at the fourth refusal a thread kills
// the process 40 ms later, while the save waits 80 ms to try again.
int replace_refusals = 0;

DWORD WINAPI kill_soon(LPVOID)
{
    Sleep(40);
    die();
}

BOOL WINAPI refused_replace(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID)
{
    if (++replace_refusals == 4) {
        HANDLE thread = CreateThread(nullptr, 0, kill_soon, nullptr, 0, nullptr);
        if (thread == nullptr) {
            ExitProcess(4);
        }
        CloseHandle(thread);
    }
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
}

// The handler the save installs for console events, and whether the
// event came.
PHANDLER_ROUTINE console_handler = nullptr;
bool event_sent = false;

BOOL WINAPI take_handler(PHANDLER_ROUTINE handler, BOOL add)
{
    if (add) {
        console_handler = handler;
    }
    return TRUE;
}

DWORD WINAPI console_event(LPVOID)
{
    if (console_handler == nullptr) {
        ExitProcess(3); // no handler: the test fails
    }
    if (!console_handler(CTRL_C_EVENT)) {
        ExitProcess(STATUS_CONTROL_C_EXIT); // what the system's handler does
    }
    return 0;
}

// Sends the console event once, and gives the handler's thread 300 ms to
// run before the call goes on.
void ctrl_c_now()
{
    if (event_sent) {
        return;
    }
    event_sent = true;
    HANDLE thread = CreateThread(nullptr, 0, console_event, nullptr, 0, nullptr);
    if (thread == nullptr) {
        ExitProcess(4);
    }
    CloseHandle(thread);
    Sleep(300);
}

BOOL WINAPI ctrl_c_at_rename(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    if (kind == FileRenameInfo || kind == rename_ex) {
        ctrl_c_now();
    }
    return SetFileInformationByHandle(file, kind, info, size);
}

// As the temporary file, made in one call, is marked in a second one.
BOOL WINAPI ctrl_c_at_mark(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    if (kind == FileDispositionInfo && static_cast<const FILE_DISPOSITION_INFO *>(info)->DeleteFile) {
        ctrl_c_now();
    }
    return SetFileInformationByHandle(file, kind, info, size);
}

BOOL WINAPI kill_at_replace(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID)
{
    die();
}

HANDLE WINAPI kill_at_create(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                             DWORD disposition, DWORD flags, HANDLE model)
{
    HANDLE file = CreateFileW(name, access, share, security, disposition, flags, model);
    const wchar_t *slash = std::wcsrchr(name, L'\\');
    if (file != INVALID_HANDLE_VALUE && disposition == CREATE_NEW && slash != nullptr && slash[1] == L'.') {
        die();
    }
    return file;
}

BOOL WINAPI kill_at_write(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED)
{
    die();
}

bool produce(output_sink &sink, const void *)
{
    static const unsigned char content[] = "the new picture";
    byte_span span{content, sizeof content};
    return write_spans(sink, &span, 1);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        return 1;
    }
    const std::string mode = argv[1];
    kill_after = mode == "kill-after-rename";
    if (mode == "kill-at-replace") {
        system_calls.replace_file = kill_at_replace;
        system_calls.get_information = with_a_stream;
    } else if (mode == "kill-at-create") {
        // As on Windows, where the temporary file is created marked.
        system_calls.create_file = kill_at_create;
        system_calls.under_wine = [] { return false; };
    } else if (mode == "kill-while-replace-waits") {
        system_calls.replace_file = refused_replace;
        system_calls.get_information = with_a_stream;
    } else if (mode == "ctrl-c-at-rename" || mode == "ctrl-c-at-mark") {
        system_calls.set_console_handler = take_handler;
        system_calls.set_information = mode == "ctrl-c-at-mark" ? ctrl_c_at_mark : ctrl_c_at_rename;
    } else if (mode == "kill-at-write") {
        system_calls.write_file = kill_at_write;
    } else {
        system_calls.set_information = kill_at_rename;
    }
    failure error;
    return save_file(argv[2], sizeof "the new picture", produce, nullptr, error) ? 0 : 2;
}

// A second process for the Windows tests: saves a small file through the
// Windows unit with one system call replaced, and is killed by that call.
//   windows_helper kill-before-rename NAME   killed as the complete new
//                                            file is about to be renamed
//   windows_helper kill-after-rename NAME    killed just after that rename
//   windows_helper kill-at-replace NAME      killed as ReplaceFileW starts
// Exits 0 if it was not killed, 2 if the save failed.
#include "platform.h"
#include "windows_calls.h"

#include <cstring>
#include <string>

#include <windows.h>

namespace {

bool kill_after = false;

BOOL WINAPI kill_at_rename(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    if (kind == FileRenameInfo && !kill_after) {
        TerminateProcess(GetCurrentProcess(), 9);
    }
    const BOOL done = SetFileInformationByHandle(file, kind, info, size);
    if (kind == FileRenameInfo && done) {
        TerminateProcess(GetCurrentProcess(), 9);
    }
    return done;
}

BOOL WINAPI kill_at_replace(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID)
{
    TerminateProcess(GetCurrentProcess(), 9);
    return FALSE;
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
    } else {
        system_calls.set_information = kill_at_rename;
    }
    failure error;
    return save_file(argv[2], sizeof "the new picture", produce, nullptr, error) ? 0 : 2;
}

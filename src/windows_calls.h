// What the two Windows units share beyond platform.h: the system calls that
// can fail in ways a test cannot provoke from outside, the file names handed
// to the system, and the files opened once when the input and the output are
// compared.
//
// Each entry of windows_calls points to the real call; a test points one
// elsewhere to make it fail on purpose, and puts it back afterwards.
#ifndef RGBX2BMP_WINDOWS_CALLS_H
#define RGBX2BMP_WINDOWS_CALLS_H

#include <cstdint>
#include <string>

#include <windows.h>

struct windows_calls {
    // Opens the earlier output for writing: the check that the user may.
    HANDLE(WINAPI *open_for_writing)(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                     DWORD disposition, DWORD flags, HANDLE model);
    BOOL(WINAPI *read_file)(HANDLE file, LPVOID to, DWORD count, LPDWORD done, LPOVERLAPPED overlapped);
    BOOL(WINAPI *write_file)(HANDLE file, LPCVOID from, DWORD count, LPDWORD done,
                             LPOVERLAPPED overlapped);
    BOOL(WINAPI *replace_file)(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                               LPVOID exclude, LPVOID reserved);
    BOOL(WINAPI *move_file)(LPCWSTR from, LPCWSTR to, DWORD flags);
    // Renames, marks for deletion and reserves space through a handle.
    BOOL(WINAPI *set_information)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size);
    // Seeds the six random characters of a temporary file's name.
    std::uint64_t (*name_seed)();
};

extern windows_calls system_calls;

// The name to hand to CreateFileW for a UTF-8 name: as given while it is
// shorter than MAX_PATH, else its full path in the \\?\ form, which has no
// such limit.
std::wstring system_name(const std::string &name);

// The \\?\ form of a full path: C:\a -> \\?\C:\a, \\server\share ->
// \\?\UNC\server\share; a \\?\ or \\.\ path keeps its device part.
std::wstring extended_path(const std::wstring &full);

// Opens an existing output for writing, sharing everything: a plain program
// could write it exactly when this succeeds. Symbolic links are followed.
HANDLE open_output(const std::wstring &name);

// The handle same_file opened for `name` as an output, if it did: taken
// once, so that a pipe or a device is opened (connected to) only once.
HANDLE take_opened_output(const char *name);

#endif

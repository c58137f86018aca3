// The system calls of the Windows units that can fail in ways a test
// cannot provoke from outside.
//
// Each entry of windows_calls points to the real call; a test points one
// elsewhere to make it fail on purpose, and puts it back afterwards.
#ifndef RGBX2BMP_WINDOWS_CALLS_H
#define RGBX2BMP_WINDOWS_CALLS_H

#include <cstdint>

#include <windows.h>

struct windows_calls {
    // Opens the earlier output for writing: the check that the user may.
    HANDLE(WINAPI *open_for_writing)(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                     DWORD disposition, DWORD flags, HANDLE model);
    // Creates the temporary file or the output itself, or opens the output
    // again to write it in place.
    HANDLE(WINAPI *create_file)(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE model);
    BOOL(WINAPI *read_file)(HANDLE file, LPVOID to, DWORD count, LPDWORD done, LPOVERLAPPED overlapped);
    BOOL(WINAPI *write_file)(HANDLE file, LPCVOID from, DWORD count, LPDWORD done,
                             LPOVERLAPPED overlapped);
    BOOL(WINAPI *replace_file)(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                               LPVOID exclude, LPVOID reserved);
    BOOL(WINAPI *move_file)(LPCWSTR from, LPCWSTR to, DWORD flags);
    // Renames, marks for deletion, sets the size and the attributes through
    // a handle.
    BOOL(WINAPI *set_information)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size);
    // Reads the earlier output's times, attributes and streams.
    BOOL(WINAPI *get_information)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size);
    // True under wine, whose differences from Windows the save works
    // around (save_windows.cpp lists them); a test sets it false to take
    // the ways of Windows.
    bool (*under_wine)();
    // Seeds the six random characters of a temporary file's name.
    std::uint64_t (*name_seed)();
    // Installs the handler that holds a console's Ctrl+C, Ctrl+Break and
    // close events off while the save commits (SetConsoleCtrlHandler); a
    // test takes the handler to call it at a moment of its choosing.
    BOOL(WINAPI *set_console_handler)(PHANDLER_ROUTINE handler, BOOL add);
};

extern windows_calls system_calls;

#endif

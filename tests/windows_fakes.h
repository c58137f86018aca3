// Stand-ins for Windows calls shared by the Windows save tests and the
// helper process they kill mid-save (windows_helper.cpp).
#ifndef RGBX2BMP_TEST_WINDOWS_FAKES_H
#define RGBX2BMP_TEST_WINDOWS_FAKES_H

#include <cstring>

#include <windows.h>

// GetFileInformationByHandleEx for a file with a named stream, which only
// ReplaceFileW keeps.
inline BOOL WINAPI with_a_stream(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    if (kind != FileStreamInfo) {
        return GetFileInformationByHandleEx(file, kind, info, size);
    }
    std::memset(info, 0, size);
    auto *entry = static_cast<FILE_STREAM_INFO *>(info);
    const wchar_t name[] = L":thumb:$DATA";
    entry->StreamNameLength = sizeof name - sizeof(wchar_t);
    std::memcpy(entry->StreamName, name, sizeof name - sizeof(wchar_t));
    return TRUE;
}

#endif

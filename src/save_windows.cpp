// Saving the output on Windows, so that an earlier output keeps everything
// but its content and no failure or kill leaves a partial output or a stray
// file.
//
//   nothing there   a temporary file beside it, ".NAME.XXXXXX", is filled
//                   and moved into place
//   a regular file  replaced by the filled temporary file with ReplaceFileW,
//                   which keeps its ACL, attributes and owner; rewritten in
//                   place when it has other hard links, when no temporary
//                   file can be made beside it, or when the replacement fails
//   anything else   a device or a pipe is written into as it is
//
// The temporary file is marked for deletion while it is filled, so that a
// run killed meanwhile leaves nothing; the mark is taken off only once every
// byte is written, just before the file is moved into place.
#include "platform.h"
#include "windows_text.h"

#include <windows.h>

namespace {

bool fail(failure &error, DWORD code)
{
    error.why = system_reason(static_cast<int>(code));
    return false;
}

// ".NAME.XXXXXX" beside `target`: hidden by its dot, never ending in .bmp.
std::wstring temporary_name(const std::wstring &target, unsigned attempt)
{
    const std::size_t slash = target.find_last_of(L"\\/");
    const std::size_t base = slash == std::wstring::npos ? 0 : slash + 1;
    const std::uint64_t seed = (std::uint64_t{GetCurrentProcessId()} << 32) ^ GetTickCount64() ^
                               (attempt * 0x9E3779B97F4A7C15u);
    std::wstring name = target.substr(0, base);
    name += L'.';
    name.append(target, base, 247);
    name += L'.';
    name += wide_from_utf8(temporary_suffix(seed));
    return name;
}

bool mark_for_deletion(HANDLE file, bool deleted)
{
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = deleted ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof info) != 0;
}

bool fill(HANDLE file, output_producer produce, const void *context, DWORD &code)
{
    output_sink sink{reinterpret_cast<std::intptr_t>(file), 0};
    if (!produce(sink, context)) {
        code = static_cast<DWORD>(sink.code);
        return false;
    }
    return true;
}

// Writes into the existing `target` as a plain tool would. A regular file
// that must grow gets its final size first, so a full disk shows before the
// old content is touched, and is cut to the final size at the end.
bool write_into(const std::wstring &target, bool regular, std::uint64_t size,
                output_producer produce, const void *context, failure &error)
{
    HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return fail(error, GetLastError());
    }
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    const LARGE_INTEGER start{};
    LARGE_INTEGER now{};
    DWORD code = 0;
    if (regular && GetFileSizeEx(file, &now) && now.QuadPart < end.QuadPart &&
        (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file) ||
         !SetFilePointerEx(file, start, nullptr, FILE_BEGIN))) {
        code = GetLastError();
    }
    if (code == 0 && fill(file, produce, context, code) && regular &&
        (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file))) {
        code = GetLastError();
    }
    if (!CloseHandle(file) && code == 0) {
        code = GetLastError();
    }
    return code == 0 || fail(error, code);
}

} // namespace

bool save_file(const char *name, std::uint64_t size, output_producer produce,
               const void *context, failure &error)
{
    error.what = name;
    const std::wstring target = wide_from_utf8(name);
    const DWORD attributes = GetFileAttributesW(target.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error.why = "Is a directory";
        return false;
    }
    // A write-protected earlier output is refused, as a plain write would be.
    if (exists && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return fail(error, ERROR_ACCESS_DENIED);
    }
    DWORD links = 1;
    if (exists) {
        HANDLE old = CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (old == INVALID_HANDLE_VALUE) {
            return fail(error, GetLastError());
        }
        BY_HANDLE_FILE_INFORMATION info{};
        const bool disk = GetFileType(old) == FILE_TYPE_DISK;
        if (GetFileInformationByHandle(old, &info)) {
            links = info.nNumberOfLinks;
        }
        CloseHandle(old);
        if (!disk) {
            return write_into(target, false, size, produce, context, error);
        }
        if (links > 1) {
            return write_into(target, true, size, produce, context, error);
        }
    }

    // A directory that is not there is reported as such, not as a
    // temporary file that cannot be made.
    const std::string path = name;
    const std::size_t slash = path.find_last_of("\\/");
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    if (slash != std::string::npos && slash != 0 &&
        GetFileAttributesW(wide_from_utf8(directory).c_str()) == INVALID_FILE_ATTRIBUTES) {
        return fail(error, GetLastError() == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : GetLastError());
    }
    std::wstring temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD code = 0;
    for (unsigned attempt = 0; file == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
        temporary = temporary_name(target, attempt);
        file = CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        code = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (code != 0 && code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        if (exists) {
            return write_into(target, true, size, produce, context, error);
        }
        error.why = "cannot create a temporary file in ";
        error.why += directory;
        error.why += ": ";
        error.why += system_reason(static_cast<int>(code));
        return false;
    }
    // Until it is complete, closing it (or the end of the process) deletes it.
    const bool marked = mark_for_deletion(file, true);
    bool ok = fill(file, produce, context, code);
    if (ok && marked && !mark_for_deletion(file, false)) {
        code = GetLastError();
        ok = false;
    }
    if (!CloseHandle(file) && ok) {
        code = GetLastError();
        ok = false;
    }
    if (!ok) {
        DeleteFileW(temporary.c_str()); // gone already when it was marked
        return fail(error, code);
    }
    if (exists) {
        if (ReplaceFileW(target.c_str(), temporary.c_str(), nullptr,
                         REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                         nullptr)) {
            return true;
        }
        DeleteFileW(temporary.c_str());
        return write_into(target, true, size, produce, context, error);
    }
    if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        code = GetLastError();
        DeleteFileW(temporary.c_str());
        return fail(error, code);
    }
    return true;
}

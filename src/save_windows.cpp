// Saving the output on Windows, so that an earlier output keeps everything
// but its content and no failure or kill leaves a partial output or a stray
// file.
//
// The output is opened once, for writing and sharing everything, following
// symbolic links: when that fails, a plain program could not write it
// either, and the tool gives the same reason. What is done next is decided
// from that handle:
//
//   not a disk file  a pipe or a device is written into through it
//   a regular file   its final path (GetFinalPathNameByHandleW: the link's
//                    target, the stored spelling, the long name) is replaced
//                    with ReplaceFileW by a complete temporary file beside
//                    it, ".NAME.XXXXXX", the earlier file kept under a
//                    backup name of the same form until the new one is in
//                    place; rewritten in place when it has other hard links,
//                    when no temporary file fits beside it (a full disk, a
//                    directory that refuses new files), or when the
//                    replacement fails (an ACL that cannot be kept, a file
//                    held open without shared deletion)
//   nothing there    a complete temporary file is renamed to the name
//                    through its own handle; a dangling symbolic link gets
//                    its target created
//   a stream         "NAME:STREAM" is written in place
//
// The temporary file is marked for deletion while it is filled, so that a
// run killed meanwhile leaves nothing.
#include "platform.h"
#include "windows_calls.h"
#include "windows_text.h"

#include <algorithm>

#include <windows.h>

namespace {

bool fail(failure &error, DWORD code)
{
    error.why = system_reason(static_cast<int>(code));
    return false;
}

bool disk_full(DWORD code)
{
    return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

bool exists(const std::wstring &name)
{
    return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Where the last component of a full path starts.
std::size_t name_start(const std::wstring &path)
{
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? 0 : slash + 1;
}

// The full path of `name`: drive-relative names (C:a.bmp) and relative ones
// resolved; in the \\?\ form once a temporary name beside it, 8 characters
// longer, would not fit in MAX_PATH.
bool full_path(const std::wstring &name, std::wstring &full, DWORD &code)
{
    const DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    full.assign(size, L'\0');
    const DWORD length = size == 0 ? 0 : GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) {
        code = length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    full.resize(length);
    if (full.size() + 8 >= MAX_PATH) {
        full = extended_path(full);
    }
    return true;
}

// The path the system holds for an open file, links resolved, in the form
// that starts with \\?\.
bool final_path(HANDLE file, std::wstring &path)
{
    DWORD size = MAX_PATH;
    for (int attempt = 0; attempt < 2; ++attempt) {
        path.assign(size, L'\0');
        const DWORD length = GetFinalPathNameByHandleW(file, path.data(), size, FILE_NAME_NORMALIZED);
        if (length == 0) {
            return false;
        }
        if (length < size) {
            path.resize(length);
            return true;
        }
        size = length;
    }
    return false;
}

// ".NAME.XXXXXX" beside `target` (a full path): hidden by its dot, never
// ending in .bmp, at most 255 characters however long NAME is, and never
// cutting a surrogate pair in two.
std::wstring temporary_name(const std::wstring &target)
{
    const std::size_t base = name_start(target);
    std::size_t keep = std::min<std::size_t>(target.size() - base, 247);
    if (keep > 0 && keep < target.size() - base && target[base + keep - 1] >= 0xD800 &&
        target[base + keep - 1] < 0xDC00) {
        --keep;
    }
    std::wstring name = target.substr(0, base);
    name += L'.';
    name.append(target, base, keep);
    name += L'.';
    name += wide_from_utf8(temporary_suffix(system_calls.name_seed()));
    return name;
}

bool mark_for_deletion(HANDLE file, bool deleted)
{
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = deleted ? TRUE : FALSE;
    return system_calls.set_information(file, FileDispositionInfo, &info, sizeof info) != 0;
}

// Renames an open file to the full path `target`, replacing what is there.
bool rename_to(HANDLE file, const std::wstring &target)
{
    // The name as the kernel has it (\??\C:\...), which needs no conversion.
    std::wstring name = extended_path(target);
    name[1] = L'?';
    const std::size_t bytes = name.size() * sizeof(wchar_t);
    std::string buffer(sizeof(FILE_RENAME_INFO) + bytes, '\0');
    auto *info = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::copy(name.begin(), name.end(), info->FileName);
    return system_calls.set_information(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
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

// Fills `file`, a regular file: its final size first, so that a full disk
// shows before anything is written over, then the content, then the end
// cut at the final size.
bool fill_regular(HANDLE file, std::uint64_t size, output_producer produce, const void *context,
                  DWORD &code)
{
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    const LARGE_INTEGER start{};
    LARGE_INTEGER now{};
    if (!GetFileSizeEx(file, &now)) {
        code = GetLastError();
        return false;
    }
    if (now.QuadPart < end.QuadPart &&
        (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file) ||
         !SetFilePointerEx(file, start, nullptr, FILE_BEGIN))) {
        code = GetLastError();
        return false;
    }
    if (!fill(file, produce, context, code)) {
        return false;
    }
    if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file)) {
        code = GetLastError();
        return false;
    }
    return true;
}

bool close_checked(HANDLE file, DWORD &code)
{
    if (!CloseHandle(file)) {
        code = code == 0 ? GetLastError() : code;
        return false;
    }
    return code == 0;
}

// Rewrites the existing `target` in place, as a plain program would: it is
// opened for writing, sharing reading and writing.
bool write_in_place(const std::wstring &target, std::uint64_t size, output_producer produce,
                    const void *context, failure &error)
{
    HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return fail(error, GetLastError());
    }
    DWORD code = 0;
    if (!fill_regular(file, size, produce, context, code) && code == 0) {
        code = ERROR_WRITE_FAULT;
    }
    return close_checked(file, code) || fail(error, code);
}

// Writes a stream (NAME:STREAM) in place. A new one is marked for deletion
// until it is complete, so a failure or a kill leaves none.
bool write_stream(const std::wstring &target, std::uint64_t size, output_producer produce,
                  const void *context, failure &error)
{
    HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
            return write_in_place(target, size, produce, context, error);
        }
        return fail(error, code);
    }
    DWORD code = 0;
    const bool marked = mark_for_deletion(file, true);
    if (fill_regular(file, size, produce, context, code) && marked && !mark_for_deletion(file, false)) {
        code = GetLastError();
    }
    return close_checked(file, code) || fail(error, code);
}

// A temporary file beside the output, being filled.
struct temporary_file {
    std::wstring name;
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool created = false; // false: no temporary file could be made at all
    bool marked = false;  // marked for deletion, as it is until complete
};

// Creates ".NAME.XXXXXX" beside `target`, marked for deletion, with room
// for `size` bytes, and fills it. On failure `code` says why and nothing is
// left.
bool make_temporary(const std::wstring &target, std::uint64_t size, output_producer produce,
                    const void *context, temporary_file &file, DWORD &code)
{
    for (unsigned attempt = 0; file.handle == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
        file.name = temporary_name(target);
        file.handle = CreateFileW(file.name.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        code = file.handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (code != 0 && code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    if (file.handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    file.created = true;
    // Until it is complete, closing it (or the end of the process) deletes it.
    file.marked = mark_for_deletion(file.handle, true);
    if (!fill_regular(file.handle, size, produce, context, code) && code == 0) {
        code = ERROR_WRITE_FAULT;
    }
    if (code != 0) {
        CloseHandle(file.handle);
        file.handle = INVALID_HANDLE_VALUE;
        DeleteFileW(file.name.c_str()); // gone already when it was marked
        return false;
    }
    return true;
}

// A new output: a complete temporary file renamed to `target` through its
// handle. The rename is tried while the file is still marked for deletion,
// so that a kill at any moment leaves nothing; where the file system
// refuses to rename a file so marked, the mark is taken off first.
bool save_new(const std::wstring &target, std::uint64_t size, output_producer produce,
              const void *context, failure &error)
{
    temporary_file file;
    DWORD code = 0;
    if (!make_temporary(target, size, produce, context, file, code)) {
        if (file.created || code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND) {
            return fail(error, code == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : code);
        }
        error.why = "cannot create a temporary file in " +
                    utf8_from_wide(target.substr(0, name_start(target))) + ": " +
                    system_reason(static_cast<int>(code));
        return false;
    }
    bool moved = file.marked && rename_to(file.handle, target);
    if (!moved && file.marked) {
        file.marked = !mark_for_deletion(file.handle, false);
        if (file.marked) {
            code = GetLastError();
            CloseHandle(file.handle);
            return fail(error, code);
        }
    }
    moved = moved || rename_to(file.handle, target);
    code = moved ? 0 : GetLastError();
    if (moved && file.marked && !mark_for_deletion(file.handle, false)) {
        code = GetLastError(); // the output goes when the handle is closed
    }
    if (!close_checked(file.handle, code)) {
        DeleteFileW(file.name.c_str()); // when it was not renamed
        return fail(error, code);
    }
    return true;
}

// A free name of the temporary form beside `target`, for the earlier file
// while ReplaceFileW works.
std::wstring backup_name(const std::wstring &target)
{
    std::wstring name = temporary_name(target);
    for (int attempt = 0; attempt < 100 && exists(name); ++attempt) {
        name = temporary_name(target);
    }
    return name;
}

// Gives the replaced `target` the earlier file's attributes where
// ReplaceFileW left them out (wine's does).
bool keep_attributes(const std::wstring &target, DWORD earlier, failure &error)
{
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD now = GetFileAttributesW(target.c_str());
    if (now == INVALID_FILE_ATTRIBUTES) {
        return fail(error, GetLastError());
    }
    if ((now & kept) != (earlier & kept) &&
        !SetFileAttributesW(target.c_str(), (now & ~kept & ~DWORD{FILE_ATTRIBUTE_NORMAL}) | (earlier & kept))) {
        return fail(error, GetLastError());
    }
    return true;
}

// Replaces the regular file `target` (its final path) by a complete new
// file, or rewrites it in place where a replacement cannot keep what it has.
bool replace(const std::wstring &target, DWORD attributes, std::uint64_t size,
             output_producer produce, const void *context, failure &error)
{
    temporary_file file;
    DWORD code = 0;
    if (!make_temporary(target, size, produce, context, file, code)) {
        if (file.created && !disk_full(code)) {
            return fail(error, code);
        }
        // No room or no permission beside it: in place, as a plain program.
        return write_in_place(target, size, produce, context, error);
    }
    const std::wstring &temporary = file.name;
    if (file.marked && !mark_for_deletion(file.handle, false)) {
        code = GetLastError();
        CloseHandle(file.handle);
        return fail(error, code);
    }
    if (!close_checked(file.handle, code)) {
        DeleteFileW(temporary.c_str());
        return fail(error, code);
    }
    // No REPLACEFILE_IGNORE_MERGE_ERRORS nor REPLACEFILE_IGNORE_ACL_ERRORS:
    // a replacement that cannot keep the ACL and attributes fails, and the
    // file is then written in place.
    const std::wstring backup = backup_name(target);
    if (system_calls.replace_file(target.c_str(), temporary.c_str(), backup.c_str(), 0, nullptr, nullptr)) {
        if (!DeleteFileW(backup.c_str())) {
            error.why = "replaced, but the earlier file is left as " + utf8_from_wide(backup) + ": " +
                        system_reason(static_cast<int>(GetLastError()));
            return false;
        }
        return keep_attributes(target, attributes, error);
    }
    code = GetLastError();
    // Put things back as ReplaceFileW documents them: after
    // ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 the earlier file is under the
    // backup name; after any other error both files keep their names. Should
    // the earlier file be under neither name, the new one takes its place.
    if (!exists(target) && !(exists(backup) && system_calls.move_file(backup.c_str(), target.c_str(), 0))) {
        const bool moved = system_calls.move_file(temporary.c_str(), target.c_str(), 0);
        if (moved && !exists(backup)) {
            return keep_attributes(target, attributes, error);
        }
        error.why = moved ? "replaced, but the earlier file is left as " + utf8_from_wide(backup)
                          : system_reason(static_cast<int>(code));
        if (!moved && exists(backup)) {
            error.why += " (the earlier file is kept as " + utf8_from_wide(backup) + ")";
        }
        return false;
    }
    if (!DeleteFileW(temporary.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        error.why = "cannot delete the new file left as " + utf8_from_wide(temporary) + ": " +
                    system_reason(static_cast<int>(GetLastError()));
        return false;
    }
    return write_in_place(target, size, produce, context, error);
}

// The name is taken though it cannot be opened: a symbolic link whose
// target is missing. Windows lists such a link; wine does not, but refuses
// to create a file of its name (the probe's file, where one is made, goes
// again as its handle closes).
bool dangling_link(const std::wstring &name)
{
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(name.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
        return true;
    }
    HANDLE probe = CreateFileW(name.c_str(), DELETE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        return false;
    }
    const DWORD code = GetLastError();
    return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

// An existing disk file, open in `file`.
bool save_over(HANDLE file, const std::wstring &name, std::uint64_t size, output_producer produce,
               const void *context, failure &error)
{
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD code = 0;
    if (!GetFileInformationByHandle(file, &info)) {
        code = GetLastError();
        CloseHandle(file);
        return fail(error, code);
    }
    std::wstring target;
    const bool resolved = final_path(file, target);
    if (!close_checked(file, code)) {
        return fail(error, code);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error.why = "Is a directory";
        return false;
    }
    // Refused with ERROR_ACCESS_DENIED by the open on Windows, but not where
    // the attribute is only a permission bit that the user may override.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return fail(error, ERROR_ACCESS_DENIED);
    }
    if (!resolved || info.nNumberOfLinks > 1) {
        return write_in_place(resolved ? target : name, size, produce, context, error);
    }
    return replace(target, info.dwFileAttributes, size, produce, context, error);
}

} // namespace

bool save_file(const char *name, std::uint64_t size, output_producer produce,
               const void *context, failure &error)
{
    error.what = name;
    const std::wstring wide = system_name(name);
    std::wstring full;
    DWORD code = 0;
    if (!full_path(wide, full, code)) {
        return fail(error, code);
    }
    if (full.find(L':', name_start(full)) != std::wstring::npos) {
        HANDLE opened = take_opened_output(name);
        if (opened != INVALID_HANDLE_VALUE) {
            CloseHandle(opened);
        }
        return write_stream(full, size, produce, context, error);
    }
    HANDLE file = take_opened_output(name);
    if (file == INVALID_HANDLE_VALUE) {
        file = open_output(wide);
    }
    if (file == INVALID_HANDLE_VALUE) {
        code = GetLastError();
        if (code == ERROR_ACCESS_DENIED) {
            const DWORD attributes = GetFileAttributesW(wide.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                error.why = "Is a directory";
                return false;
            }
        }
        if (code != ERROR_FILE_NOT_FOUND) {
            return fail(error, code);
        }
        if (!dangling_link(wide)) {
            return save_new(full, size, produce, context, error);
        }
        // Created through the link, as a plain program would; a file that
        // this made is only a marker of the target's path.
        file = CreateFileW(wide.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return fail(error, GetLastError());
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            std::wstring target;
            const bool resolved = final_path(file, target);
            const bool marked = mark_for_deletion(file, true);
            if (!close_checked(file, code) || !resolved || !marked) {
                return fail(error, code != 0 ? code : GetLastError());
            }
            return save_new(target, size, produce, context, error);
        }
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        // A pipe or a device, written into as it is.
        output_sink sink{reinterpret_cast<std::intptr_t>(file), 0};
        code = produce(sink, context) ? 0 : static_cast<DWORD>(sink.code);
        return close_checked(file, code) || fail(error, code);
    }
    return save_over(file, wide, size, produce, context, error);
}

// Saving the output on Windows, with the rules and the steps of
// save_posix.cpp:
//  - only the content changes: attributes, times, the ACL, other streams,
//    links and the name's spelling stay, and no failure or kill leaves a
//    partial output or a stray file;
//  - whatever a plain program (CreateFileW(CREATE_ALWAYS), fopen("wb")) could
//    write in the same place, the tool writes too;
//  - what Windows would refuse that plain program, the tool refuses, with
//    Windows' reason.
//
// The output is opened once for writing, sharing everything, as the check
// that a plain program could; an earlier output is followed to its final
// path (GetFinalPathNameByHandleW: a link's target, the stored spelling, the
// long name) and let go. Then the first of these that works saves it, each
// rung saying where it stopped and give_way what follows from that:
//   1. through_temporary: a hidden temporary file beside it,
//      ".NAME.XXXXXX", marked for deletion while it is filled, so that a
//      kill leaves nothing, and renamed over the name through its handle,
//      which never leaves the name empty (ReplaceFileW where the earlier
//      output has what a rename cannot keep). Over an earlier output the
//      mark is off only for each try of that one call, also while another
//      program holding the output is waited for, and a console's Ctrl+C,
//      Ctrl+Break or close waits for the try (commit_retried);
//   2. create_directly: a new output created and written, marked for
//      deletion until it is complete where the folder allows;
//   3. write_in_place: an earlier output rewritten, its final size set
//      first, or a pipe or a device written into.
// A name that changes at every attempt takes the plain way (save_ladder.h).
//
// The temporary file is made marked in one call where FileDispositionInfoEx
// lets the mark come off again (Windows 10 1809 and later, on file systems
// that take it); elsewhere (older Windows, file systems that refuse it,
// wine) it is made and then marked in a second call, and a kill between the
// two leaves it.
//
// Where wine differs from Windows (each is marked "wine:" where it is met):
//  - FileDispositionInfoEx is refused: the second way at once
//    (make_temporary);
//  - FileRenameInfoEx is refused (rename_handle);
//  - a read-only file opens for writing (open_earlier, create_directly);
//  - ReplaceFileW leaves the earlier file's attributes out (replace_with);
//  - CREATE_NEW is refused through a dangling link and OPEN_ALWAYS says it
//    found a file there (create_directly), and such a link is listed
//    nowhere, so only that refusal finds it (dangling_link).
#include "platform.h"
#include "save_ladder.h"
#include "windows_calls.h"
#include "windows_names.h"
#include "windows_text.h"

#include <algorithm>
#include <cstring>

#include <windows.h>
#include <aclapi.h>

namespace {

// Windows 10's classes, numbered as Windows numbers them whatever the
// headers' target version.
constexpr auto disposition_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21); // FileDispositionInfoEx
constexpr auto rename_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);      // FileRenameInfoEx

struct result {
    outcome how;
    DWORD code = 0;
    const char *why = nullptr; // a reason that is no system error code
};

// Where the output goes: its path in the form handed to the system, full,
// and whether it names a stream of a file ("NAME:STREAM").
struct target {
    std::wstring path;
    bool stream = false;
    bool dangling = false; // a symbolic link whose target is missing
};

// The earlier output at the target, if any. A pipe or a device stays open
// (one open is one connection); a disk file is let go once what the save
// needs of it is read, and opened again only to be written in place.
struct old_file {
    bool exists = false;
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool disk = true;
    DWORD links = 1;
    FILE_BASIC_INFO basic{};   // its times and attributes
    bool needs_replace = true; // it has what a rename would not keep
    std::string acl;           // its DACL, as bytes
};

void let_go(old_file &old)
{
    if (old.handle != INVALID_HANDLE_VALUE) {
        CloseHandle(old.handle);
        old.handle = INVALID_HANDLE_VALUE;
    }
}

bool disk_full(DWORD code)
{
    return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

// Errors of a file that another program (a scanner, an indexer, a sync
// client, another run) holds open for a moment: the call is tried again,
// for about a second, before the save gives way.
bool held_open(DWORD code)
{
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
}

// Tries of a call that another program holds off, and the pause after
// each: 10 ms, doubled up to 250 ms, about 0.8 s in all.
constexpr int held_tries = 8;

DWORD pause_after(int tries)
{
    return std::min<DWORD>(DWORD{10} << std::min(tries - 1, 5), 250);
}

template <typename call>
bool retried(call attempt)
{
    for (int tries = 1;; ++tries) {
        if (attempt()) {
            return true;
        }
        const DWORD code = GetLastError();
        if (!held_open(code) || tries == held_tries) {
            SetLastError(code);
            return false;
        }
        Sleep(pause_after(tries));
    }
}

bool close_checked(HANDLE file, DWORD &code)
{
    if (!CloseHandle(file)) {
        code = code == 0 ? GetLastError() : code;
        return false;
    }
    return code == 0;
}

bool exists(const std::wstring &name)
{
    return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_directory(const std::wstring &name)
{
    const DWORD attributes = GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Where the last component of a full path starts.
std::size_t name_start(const std::wstring &path)
{
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? 0 : slash + 1;
}

// ---- names -----------------------------------------------------------------------

// The full path of the output `name`: a \\?\ name as given (the system
// takes it literally), else with drive-relative (C:a.bmp) and relative names
// resolved, in the \\?\ form once a temporary name beside it, 8 characters
// longer, would not fit in MAX_PATH.
bool full_path(const std::wstring &name, std::wstring &full, DWORD &code)
{
    if (literal_name(name)) {
        full = name;
        return true;
    }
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

// ".NAME.XXXXXX" beside `path` (a full path): never ending in .bmp, at most
// 255 characters however long NAME is, and never cutting a surrogate pair
// in two.
std::wstring hidden_name(const std::wstring &path, unsigned attempt)
{
    const std::size_t base = name_start(path);
    std::size_t keep = std::min<std::size_t>(path.size() - base, 247);
    if (keep > 0 && keep < path.size() - base && path[base + keep - 1] >= 0xD800 &&
        path[base + keep - 1] < 0xDC00) {
        --keep;
    }
    std::wstring name = path.substr(0, base);
    name += L'.';
    name.append(path, base, keep);
    name += L'.';
    name += wide_from_utf8(temporary_suffix(system_calls.name_seed() + attempt * 0x9E3779B97F4A7C15u));
    return name;
}

// ---- calls through a handle ------------------------------------------------------

bool set_deletion(HANDLE file, bool deleted)
{
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = deleted ? TRUE : FALSE;
    return system_calls.set_information(file, FileDispositionInfo, &info, sizeof info) != 0;
}

// The mark of FILE_FLAG_DELETE_ON_CLOSE, set or taken off (Windows 10 1809).
bool set_deletion_on_close(HANDLE file, bool deleted)
{
    FILE_DISPOSITION_INFO_EX info{};
    info.Flags = FILE_DISPOSITION_FLAG_ON_CLOSE | (deleted ? FILE_DISPOSITION_FLAG_DELETE : 0);
    return system_calls.set_information(file, disposition_ex, &info, sizeof info) != 0;
}

bool set_size(HANDLE file, std::uint64_t size)
{
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return system_calls.set_information(file, FileEndOfFileInfo, &info, sizeof info) != 0;
}

// Renames an open file to the full path `to`, replacing a file there when
// `replace`. With POSIX semantics first (Windows 10 1709), which also
// replaces a file that others hold open sharing deletion; else the classic
// rename (older Windows, FAT, network shares; wine).
bool rename_handle(HANDLE file, const std::wstring &to, bool replace)
{
    // The name as the kernel has it (\??\C:\...), which needs no conversion.
    std::wstring name = extended_path(to);
    name[1] = L'?';
    const std::size_t bytes = name.size() * sizeof(wchar_t);
    std::string buffer(sizeof(FILE_RENAME_INFO) + bytes, '\0');
    auto *info = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::copy(name.begin(), name.end(), info->FileName);
    // FileRenameInfoEx reads a DWORD of flags where FileRenameInfo has its
    // BOOLEAN ReplaceIfExists.
    const DWORD flags = FILE_RENAME_FLAG_POSIX_SEMANTICS | (replace ? FILE_RENAME_FLAG_REPLACE_IF_EXISTS : 0);
    std::memcpy(buffer.data(), &flags, sizeof flags);
    const auto size = static_cast<DWORD>(buffer.size());
    if (system_calls.set_information(file, rename_ex, info, size)) {
        return true;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_INVALID_PARAMETER && code != ERROR_NOT_SUPPORTED && code != ERROR_INVALID_FUNCTION) {
        return false;
    }
    const DWORD classic = replace ? TRUE : FALSE;
    std::memcpy(buffer.data(), &classic, sizeof classic);
    return system_calls.set_information(file, FileRenameInfo, info, size) != 0;
}

// The DACL of an open file or of a named one, as bytes; empty when it
// cannot be read.
std::string acl_bytes(PACL acl, PSECURITY_DESCRIPTOR descriptor, DWORD status)
{
    std::string bytes;
    if (status == ERROR_SUCCESS && acl != nullptr) {
        bytes.assign(reinterpret_cast<const char *>(acl), acl->AclSize);
    } else if (status == ERROR_SUCCESS) {
        bytes = "none";
    }
    LocalFree(descriptor);
    return bytes;
}

std::string acl_of(HANDLE file)
{
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         &acl, nullptr, &descriptor);
    return acl_bytes(acl, descriptor, status);
}

std::string acl_of(const std::wstring &name)
{
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                               nullptr, nullptr, &acl, nullptr, &descriptor);
    return acl_bytes(acl, descriptor, status);
}

// True when the open file has a named stream besides its data. A file
// system that cannot list streams has none.
bool has_streams(HANDLE file, bool &known)
{
    alignas(8) unsigned char buffer[4096];
    known = true;
    if (!system_calls.get_information(file, FileStreamInfo, buffer, sizeof buffer)) {
        const DWORD code = GetLastError();
        known = code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_PARAMETER;
        return false;
    }
    for (std::size_t at = 0;;) {
        const auto *entry = reinterpret_cast<const FILE_STREAM_INFO *>(buffer + at);
        const std::wstring name(entry->StreamName, entry->StreamNameLength / sizeof(wchar_t));
        if (name != L"::$DATA") {
            return true;
        }
        if (entry->NextEntryOffset == 0) {
            return false;
        }
        at += entry->NextEntryOffset;
    }
}

// Writes the whole output into `file` from its first byte. A regular file
// gets its final size first, larger or smaller, as CREATE_ALWAYS cuts it
// first: a full disk or a refusal (a mapped file) shows before a byte is
// written.
bool write_whole(HANDLE file, bool regular, const job &j, DWORD &code)
{
    if (regular && !set_size(file, j.size)) {
        code = GetLastError();
        return false;
    }
    output_sink sink{reinterpret_cast<std::intptr_t>(file), 0};
    if (!j.produce(sink, j.context)) {
        code = sink.code != 0 ? static_cast<DWORD>(sink.code) : ERROR_WRITE_FAULT;
        return false;
    }
    return true;
}

// ---- where a rung stops, and what follows ------------------------------------------

// Where a rung stopped; give_way tells what follows from it.
enum class step {
    done,      // the output is saved
    making,    // making the hidden temporary file
    filling,   // writing the output
    carrying,  // giving the temporary file the earlier output's time and attributes
    unmarking, // taking the deletion mark off the temporary file
    closing,   // closing the file written
    replacing, // ReplaceFileW, the earlier output still there
    moving,    // moving the new file into the place of an earlier output gone meanwhile
    restoring, // giving the replaced output its attributes back (wine)
    renaming,  // renaming the temporary file over the name
    keeping,   // taking the mark off a new output just renamed into place
    creating,  // creating a new output directly
    reopening, // opening the earlier output again to write it in place
};

struct stop {
    step where;
    DWORD code = 0;
};

// What follows when a rung stopped at `s`: each reason to give way, once.
outcome give_way(const stop &s)
{
    switch (s.where) {
    case step::done:
        return outcome::saved;
    // No temporary file beside the output (a name too long for the file
    // system, a folder that gives no right to delete): the file itself.
    case step::making:
        return outcome::next;
    // A full disk may have room for the picture in place of the earlier
    // output, not beside it; any other failure is the save's.
    case step::filling:
        return disk_full(s.code) ? outcome::in_place : outcome::failed;
    // The file system keeps no such attributes, or the mark cannot come
    // off: the file itself, as a plain program writes it.
    case step::carrying:
    case step::unmarking:
        return outcome::in_place;
    // A failed close means the data may not be stored; an output renamed
    // into place but still marked goes as its handle is closed.
    case step::closing:
    case step::keeping:
        return outcome::failed;
    // ReplaceFileW refused (an ACL or attributes it cannot keep, the earlier
    // output held open past the retries): the file itself.
    case step::replacing:
        return outcome::in_place;
    // The earlier output went as ReplaceFileW failed, and the new one
    // cannot take its place; or its attributes cannot be given back.
    case step::moving:
    case step::restoring:
        return outcome::failed;
    // A file came at a new output's name meanwhile (another run's): start
    // again, and replace it. Any other refusal (the output held open past
    // the retries): the file itself.
    case step::renaming:
        return s.code == ERROR_ALREADY_EXISTS ? outcome::changed : outcome::in_place;
    // A file was found at the new output's name: start again.
    case step::creating:
        return s.code == ERROR_ALREADY_EXISTS ? outcome::changed : outcome::failed;
    // The earlier output was deleted meanwhile: saved anew.
    case step::reopening:
        return s.code == ERROR_FILE_NOT_FOUND ? outcome::changed : outcome::failed;
    }
    return outcome::failed;
}

// ---- the temporary file ----------------------------------------------------------

// How a temporary file is marked for deletion until it is complete.
enum class mark { none, on_close, pending };

struct temporary {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::wstring name;        // empty once committed, or before it exists
    mark deletion = mark::none; // as it is marked now
    mark made = mark::none;     // as its handle was marked when made
};

// The one clean-up path: closes the temporary file (a marked one goes with
// it) and removes its name, tried again for a while when another program
// holds it; a name that still cannot go is kept for the next call. Safe to
// call twice.
void discard_temporary(temporary &tmp)
{
    if (tmp.handle != INVALID_HANDLE_VALUE) {
        CloseHandle(tmp.handle);
        tmp.handle = INVALID_HANDLE_VALUE;
    }
    tmp.deletion = mark::none;
    if (!tmp.name.empty() &&
        retried([&] { return DeleteFileW(tmp.name.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND; })) {
        tmp.name.clear();
    }
}

// Marks the open temporary file for deletion the way `how` says, or
// (mark::none) takes its mark off.
bool set_mark(temporary &tmp, mark how)
{
    const mark kind = how == mark::none ? tmp.deletion : how;
    const bool deleted = how != mark::none;
    const bool done = kind == mark::none || (kind == mark::on_close ? set_deletion_on_close(tmp.handle, deleted)
                                                                    : set_deletion(tmp.handle, deleted));
    if (done) {
        tmp.deletion = how;
    }
    return done;
}

bool unmark(temporary &tmp)
{
    return set_mark(tmp, mark::none);
}

// Puts the deletion mark back on the complete temporary file between two
// tries of its commit, opening it again where the try needed it closed (a
// handle opened later is marked the classic way).
bool mark_again(temporary &tmp)
{
    if (tmp.handle == INVALID_HANDLE_VALUE) {
        tmp.handle = system_calls.create_file(tmp.name.c_str(), GENERIC_WRITE | DELETE | READ_CONTROL,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (tmp.handle == INVALID_HANDLE_VALUE) {
            return false;
        }
        tmp.made = mark::pending;
    }
    return set_mark(tmp, tmp.made);
}

// The commit's window: from the moment the temporary file's deletion mark
// comes off until it is the output, marked again, or gone (and where it is
// made and marked in two calls, from the first to the second). A console's
// Ctrl+C, Ctrl+Break or close, after which the process ends, waits for the
// window to close, and no window opens after it (the lock is kept), as the
// POSIX save holds the signals. Where the handler cannot be installed, such
// an event ends the process as a kill does.
SRWLOCK commit_lock = SRWLOCK_INIT;
LONG volatile console_event_came = 0;

BOOL WINAPI on_console_event(DWORD)
{
    InterlockedExchange(&console_event_came, 1);
    AcquireSRWLockExclusive(&commit_lock);
    return FALSE; // the next handler, the system's, ends the process
}

struct commit_window {
    commit_window()
    {
        static const bool handled = system_calls.set_console_handler(on_console_event, TRUE) != 0;
        (void)handled;
        AcquireSRWLockExclusive(&commit_lock);
        if (InterlockedCompareExchange(&console_event_came, 0, 0) != 0) {
            // Taken before the handler's thread, which is waiting for the
            // lock: the process is ending, and no window opens now.
            ReleaseSRWLockExclusive(&commit_lock);
            Sleep(INFINITE);
        }
    }
    ~commit_window() { ReleaseSRWLockExclusive(&commit_lock); }
    commit_window(const commit_window &) = delete;
    commit_window &operator=(const commit_window &) = delete;
};

// Creates a hidden ".NAME.XXXXXX" beside the target, marked for deletion.
// The code of the failure, 0 on success.
DWORD make_temporary(const target &t, temporary &tmp)
{
    DWORD code = 0;
    // In one call, hidden and deleted when closed, where the mark can come
    // off again (Windows 10 1809 and later, on file systems that take
    // FileDispositionInfoEx); elsewhere (older Windows, file systems that
    // refuse it, wine) that file would go as it is closed, so one is made
    // and then marked in a second call, and a kill between the two leaves
    // it. wine: the second way at once.
    for (const mark how : {mark::on_close, mark::pending}) {
        if (how == mark::on_close && system_calls.under_wine()) {
            continue;
        }
        commit_window window;
        const DWORD flags = FILE_ATTRIBUTE_HIDDEN | (how == mark::on_close ? FILE_FLAG_DELETE_ON_CLOSE : 0);
        for (unsigned attempt = 0; tmp.handle == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
            tmp.name = hidden_name(t.path, attempt);
            // Shared as a plain program shares its output, which this handle
            // is once renamed; no one can open it before, as it is open here
            // for deletion and others do not share that.
            tmp.handle = system_calls.create_file(tmp.name.c_str(), GENERIC_WRITE | DELETE | READ_CONTROL,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW, flags,
                                                  nullptr);
            code = tmp.handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
            if (code != 0 && code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
                break;
            }
        }
        if (tmp.handle == INVALID_HANDLE_VALUE) {
            tmp.name.clear();
            return code;
        }
        tmp.deletion = how;
        tmp.made = how;
        if (set_mark(tmp, how)) {
            return 0;
        }
        code = GetLastError();
        discard_temporary(tmp);
    }
    return code;
}

// The attributes that a plain overwrite keeps and a replacement carries
// over: hidden, system, not indexed, temporary, offline, and OneDrive's
// pinned ("always keep on this device") and unpinned ("free up space").
constexpr DWORD attribute_pinned = 0x80000;    // FILE_ATTRIBUTE_PINNED
constexpr DWORD attribute_unpinned = 0x100000; // FILE_ATTRIBUTE_UNPINNED
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY |
                                  FILE_ATTRIBUTE_OFFLINE | attribute_pinned | attribute_unpinned;

// Gives the complete temporary file the earlier output's creation time and
// the attributes kept; ARCHIVE is set, as any write sets it. A new output is
// made visible.
bool carry_over(const old_file &old, temporary &tmp)
{
    FILE_BASIC_INFO info{};
    info.CreationTime = old.exists ? old.basic.CreationTime : LARGE_INTEGER{};
    info.FileAttributes = (old.exists ? old.basic.FileAttributes & kept_attributes : 0) | FILE_ATTRIBUTE_ARCHIVE;
    return system_calls.set_information(tmp.handle, FileBasicInfo, &info, sizeof info) != 0;
}

// ---- the commit ------------------------------------------------------------------

// Tries `commit`, the one call that makes the complete temporary file the
// output, again while another program (a viewer, a scanner, another run)
// holds the output, as `retried` does. The deletion mark is off only for
// each try, `closed` with the file closed (ReplaceFileW opens it itself):
// a kill while the save waits leaves nothing, and one during a try at most
// the complete file beside the earlier output. A commit that fails leaves
// no temporary file.
template <typename call>
stop commit_retried(temporary &tmp, bool closed, call commit)
{
    for (int tries = 1;; ++tries) {
        {
            commit_window window;
            stop s{step::unmarking};
            if (!unmark(tmp)) {
                s.code = GetLastError();
                return s;
            }
            if (closed) {
                const bool ok = close_checked(tmp.handle, s.code);
                tmp.handle = INVALID_HANDLE_VALUE;
                if (!ok) {
                    s.where = step::closing;
                    discard_temporary(tmp);
                    return s;
                }
            }
            s = commit();
            if (s.where == step::done) {
                tmp.name.clear();
                return s;
            }
            if (!held_open(s.code) || tries == held_tries || !mark_again(tmp)) {
                discard_temporary(tmp);
                return s;
            }
        }
        Sleep(pause_after(tries));
    }
}

// Replaces the earlier output with ReplaceFileW, which keeps what a rename
// cannot (the ACL, other streams, compression, encryption, the short name).
// No backup name: with one, ReplaceFileW is two renames, and another run's
// in between finds no file. Should it fail with the earlier file gone (as
// documented for ERROR_UNABLE_TO_MOVE_REPLACEMENT), the new one takes its
// place; otherwise the file itself is written.
stop replace_with(const target &t, temporary &tmp, const old_file &old)
{
    // No REPLACEFILE_IGNORE_MERGE_ERRORS nor REPLACEFILE_IGNORE_ACL_ERRORS:
    // a replacement that cannot keep the ACL and attributes fails.
    const stop s = commit_retried(tmp, true, [&] {
        if (system_calls.replace_file(t.path.c_str(), tmp.name.c_str(), nullptr, 0, nullptr, nullptr)) {
            return stop{step::done};
        }
        const DWORD code = GetLastError();
        if (exists(t.path)) {
            return stop{step::replacing, code};
        }
        if (retried([&] { return system_calls.move_file(tmp.name.c_str(), t.path.c_str(), 0); })) {
            return stop{step::done};
        }
        return stop{step::moving, code};
    });
    if (s.where != step::done) {
        return s;
    }
    // wine: the earlier file's attributes are left out.
    const DWORD now = GetFileAttributesW(t.path.c_str());
    const DWORD wanted = (now & ~kept_attributes & ~DWORD{FILE_ATTRIBUTE_NORMAL}) |
                         (old.basic.FileAttributes & kept_attributes) | FILE_ATTRIBUTE_ARCHIVE;
    if (now == INVALID_FILE_ATTRIBUTES || (now != wanted && !SetFileAttributesW(t.path.c_str(), wanted))) {
        return {step::restoring, GetLastError()};
    }
    return s;
}

// A new output: renamed while still marked, so that a kill at any moment
// leaves nothing; where the file system refuses to rename a file so marked,
// the mark comes off first. Not over a file that came meanwhile (another
// run's): the save starts again, and replaces it.
stop commit_new(const target &t, temporary &tmp)
{
    commit_window window;
    bool renamed = rename_handle(tmp.handle, t.path, false);
    if (!renamed && GetLastError() != ERROR_ALREADY_EXISTS && unmark(tmp)) {
        renamed = rename_handle(tmp.handle, t.path, false);
    }
    if (!renamed) {
        const stop s{step::renaming, GetLastError()};
        discard_temporary(tmp);
        return s;
    }
    tmp.name.clear();
    if (!unmark(tmp)) {
        return {step::keeping, GetLastError()};
    }
    return {step::done};
}

// Makes the complete temporary file the output.
stop commit_temporary(const target &t, temporary &tmp, const old_file &old)
{
    if (!carry_over(old, tmp)) {
        return {step::carrying, GetLastError()};
    }
    if (!old.exists) {
        return commit_new(t, tmp);
    }
    if (old.needs_replace || old.acl.empty() || old.acl != acl_of(tmp.handle)) {
        return replace_with(t, tmp, old);
    }
    // Over the earlier output, which a rename cannot take from a marked
    // file (a kill between the rename and the unmarking would leave no
    // output at all): the mark is off for each try only.
    return commit_retried(tmp, false, [&] {
        return rename_handle(tmp.handle, t.path, true) ? stop{step::done} : stop{step::renaming, GetLastError()};
    });
}

// ---- the rungs -------------------------------------------------------------------

stop through_temporary(const target &t, const old_file &old, temporary &tmp, const job &j)
{
    stop s{step::making, make_temporary(t, tmp)};
    if (s.code != 0) {
        return s;
    }
    s.where = step::filling;
    if (!write_whole(tmp.handle, true, j, s.code)) {
        return s;
    }
    s = commit_temporary(t, tmp, old);
    // The output's handle, where it is still open, is closed as a plain
    // program closes its file: a failure counts.
    if (s.where == step::done && tmp.handle != INVALID_HANDLE_VALUE) {
        const bool closed = close_checked(tmp.handle, s.code);
        tmp.handle = INVALID_HANDLE_VALUE;
        if (!closed) {
            s.where = step::closing;
        }
    }
    return s;
}

// A new output created and written as a plain program does. Created only if
// nothing is there (OPEN_ALWAYS, checked; a file found is left alone, and
// the save starts again), and through a dangling link its target, as
// CREATE_ALWAYS does (wine: CREATE_NEW is refused there). Marked for deletion
// while it is written where the folder gives the right to delete, else
// removed again if it cannot be written in full. `plainly`: the plain way,
// which takes what it finds as a plain program does, writing a file found
// in place (opened as that program opens it, and never removed: it is not
// ours).
stop create_directly(const target &t, const job &j, bool plainly)
{
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE; // as fopen shares
    HANDLE file = system_calls.create_file(t.path.c_str(), GENERIC_WRITE | DELETE, share, nullptr, OPEN_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD code = GetLastError();
    // A folder that gives no right to delete, or a file found that another
    // program holds without sharing deletion: without that right.
    const bool may_delete = file != INVALID_HANDLE_VALUE;
    if (!may_delete && (code == ERROR_ACCESS_DENIED || (plainly && held_open(code)))) {
        const auto open_plainly = [&] {
            file = system_calls.create_file(t.path.c_str(), GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
            return file != INVALID_HANDLE_VALUE;
        };
        (void)(plainly ? retried(open_plainly) : open_plainly());
        code = GetLastError();
    }
    if (file == INVALID_HANDLE_VALUE) {
        return {step::creating, code};
    }
    // wine: through a dangling link, OPEN_ALWAYS says ERROR_ALREADY_EXISTS
    // though it created the target.
    const bool found = code == ERROR_ALREADY_EXISTS && !t.dangling;
    BY_HANDLE_FILE_INFORMATION info{};
    if (found && (!plainly || !GetFileInformationByHandle(file, &info) ||
                  (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)) {
        // wine: a read-only file opens for writing (open_earlier).
        code = plainly ? ERROR_ACCESS_DENIED : code;
        CloseHandle(file);
        return {step::creating, code};
    }
    const bool marked = !found && may_delete && set_deletion(file, true);
    code = 0;
    bool written = write_whole(file, true, j, code);
    if (written && marked && !set_deletion(file, false)) {
        code = GetLastError();
        written = false;
    }
    if (close_checked(file, code) && written) {
        return {step::done};
    }
    if (!marked && !found) {
        (void)DeleteFileW(t.path.c_str()); // ours, and not sound
    }
    return {written ? step::closing : step::filling, code};
}

// The earlier output written in place, opened again as a plain program
// opens it (sharing reading and writing), or the pipe or device written
// into. Other runs at once hold it for a moment (their output open for
// deletion as they rename it): the open is tried again as a commit is. One
// deleted meanwhile is saved anew.
stop write_in_place(const target &t, old_file &old, const job &j)
{
    if (old.handle == INVALID_HANDLE_VALUE) {
        (void)retried([&] {
            old.handle = system_calls.create_file(t.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            return old.handle != INVALID_HANDLE_VALUE;
        });
        if (old.handle == INVALID_HANDLE_VALUE) {
            return {step::reopening, GetLastError()};
        }
    }
    DWORD code = 0;
    const bool written = write_whole(old.handle, old.disk, j, code);
    const bool closed = close_checked(old.handle, code);
    old.handle = INVALID_HANDLE_VALUE;
    if (closed && written) {
        return {step::done};
    }
    return {written ? step::closing : step::filling, code};
}

// ---- the ladder ------------------------------------------------------------------

// Saves into the target `t`, where `old` is: the rungs in order, each tried
// while the one before gives way.
result save_at(const target &t, old_file &old, const job &j)
{
    outcome how = outcome::next;
    stop s{step::done};
    if (old.exists && !old.disk) {
        how = outcome::in_place; // a pipe or a device: what the name stands for
    } else if (old.exists && old.links > 1) {
        how = outcome::in_place; // other links would keep the old content
    } else if (t.stream) {
        how = outcome::in_place; // a stream has no name of its own to rename over
    } else if (t.dangling) {
        how = outcome::in_place; // created through the link, as a plain program creates its target
    }
    temporary tmp;
    if (how == outcome::next) {
        s = through_temporary(t, old, tmp, j);
        discard_temporary(tmp); // its space is free for the file itself
        how = give_way(s);
    }
    if (how == outcome::next || how == outcome::in_place) {
        s = old.exists ? write_in_place(t, old, j) : create_directly(t, j, false);
        how = give_way(s);
    }
    if (how == outcome::next || how == outcome::in_place) {
        how = outcome::failed; // the last rung gives way to nothing
    }
    // A temporary file that another program held open past the retries
    // goes once the file itself is written.
    discard_temporary(tmp);
    return {how, s.code};
}

// True when `name`, which cannot be opened, is taken all the same: a
// symbolic link whose target is missing. Windows lists it. wine: it is
// listed nowhere, but a file of its name cannot be created (the probe's
// file, where one is made instead, goes again as its handle closes).
bool dangling_link(const std::wstring &name)
{
    if (!system_calls.under_wine()) {
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileW(name.c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            FindClose(search);
            return true;
        }
        return false;
    }
    HANDLE probe = system_calls.create_file(name.c_str(), DELETE, 0, nullptr, CREATE_NEW,
                                            FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        return false;
    }
    const DWORD code = GetLastError();
    return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

// Opens the earlier output as a plain program would, short of cutting it:
// Windows refuses what it would refuse that program (a read-only file, an
// ACL that denies writing, a file held open without shared writing, a
// directory). A pipe or a device that same_file connected to is taken as it
// is.
result open_earlier(const char *name, target &t, old_file &old)
{
    old.handle = take_opened_output(name);
    if (old.handle == INVALID_HANDLE_VALUE) {
        old.handle = open_output(t.path);
    }
    if (old.handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_ACCESS_DENIED && is_directory(t.path)) {
            return {outcome::failed, code, "Is a directory"};
        }
        if (code != ERROR_FILE_NOT_FOUND) {
            return {outcome::failed, code};
        }
        t.dangling = dangling_link(t.path);
        return {outcome::next};
    }
    old.exists = true;
    if (GetFileType(old.handle) != FILE_TYPE_DISK) {
        old.disk = false;
        return {outcome::next};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(old.handle, &info) ||
        !system_calls.get_information(old.handle, FileBasicInfo, &old.basic, sizeof old.basic)) {
        return {outcome::failed, GetLastError()};
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {outcome::failed, ERROR_ACCESS_DENIED, "Is a directory"};
    }
    // wine: a read-only file opens for writing where the attribute is only
    // a permission bit that the user may override; Windows refuses it.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return {outcome::failed, ERROR_ACCESS_DENIED};
    }
    old.links = info.nNumberOfLinks;
    std::wstring final;
    if (!t.stream && final_path(old.handle, final)) {
        t.path = final;
    }
    bool streams_known = false;
    const bool streams = has_streams(old.handle, streams_known);
    old.needs_replace = streams || !streams_known ||
                        (info.dwFileAttributes & (FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED)) != 0;
    old.acl = acl_of(t.path);
    // Let go: a handle open for writing would stop other programs opening
    // it, and a file open here cannot be renamed over.
    let_go(old);
    return {outcome::next};
}

result save_once(const char *name, const job &j)
{
    target t;
    DWORD code = 0;
    if (!full_path(system_name(name), t.path, code)) {
        return {outcome::failed, code};
    }
    t.stream = t.path.find(L':', name_start(t.path)) != std::wstring::npos;
    old_file old;
    result r = open_earlier(name, t, old);
    if (r.how == outcome::next) {
        r = save_at(t, old, j);
    }
    let_go(old);
    return r;
}

// The plain way, for a name that changes at every attempt: the output
// opened where it is at that moment and written as a plain program writes
// it, which minds no change.
result write_plainly(const char *name, const job &j)
{
    target t;
    DWORD code = 0;
    if (!full_path(system_name(name), t.path, code)) {
        return {outcome::failed, code};
    }
    const stop s = create_directly(t, j, true);
    return {give_way(s) == outcome::saved ? outcome::saved : outcome::failed, s.code};
}

} // namespace

bool save_file(const char *name, std::uint64_t size, output_producer produce,
               const void *context, failure &error)
{
    error.what = name;
    const job j{size, produce, context};
    result r{outcome::changed};
    // The name can change under the save (a file made at a new name, the
    // earlier one deleted); each time it starts again (save_ladder.h).
    for (int attempt = 0; attempt < max_restarts && r.how == outcome::changed; ++attempt) {
        r = save_once(name, j);
    }
    if (r.how == outcome::changed) {
        r = write_plainly(name, j);
    }
    if (r.how == outcome::saved) {
        return true;
    }
    if (r.why != nullptr) {
        error.why = r.why;
    } else {
        error.why = system_reason(static_cast<int>(r.code));
    }
    return false;
}

// Saving on Windows as a Windows user expects: failed replacements, other
// programs holding the output, pipes, links, long and odd names, a full
// disk, and kills at the moment the new file is complete. Some cases go
// through the Windows unit directly, with a system call made to fail
// through its seam (windows_calls.h); the rest run the real binary.
#include "platform.h"
#include "support.h"
#include "windows_calls.h"
#include "windows_fakes.h"
#include "windows_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <windows.h>

namespace {

std::wstring wide(const std::string &text)
{
    return wide_from_utf8(text);
}

std::string narrow(const std::wstring &text)
{
    return utf8_from_wide(text);
}

std::optional<bytes> read_wide(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    bytes content;
    unsigned char buffer[65536];
    DWORD done = 0;
    while (ReadFile(file, buffer, sizeof buffer, &done, nullptr) && done > 0) {
        content.insert(content.end(), buffer, buffer + done);
    }
    CloseHandle(file);
    return content;
}

void write_wide(const std::wstring &path, const bytes &content)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << narrow(path) << ": " << GetLastError();
    DWORD done = 0;
    EXPECT_TRUE(WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &done, nullptr));
    EXPECT_TRUE(CloseHandle(file));
}

// The names in a directory, as the directory stores them.
std::vector<std::wstring> names_in(const std::wstring &dir)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.push_back(name);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

using name_list = std::vector<std::wstring>;

// Puts the seam's calls back as they were when the test ends.
struct seam_guard {
    windows_calls saved = system_calls;
    ~seam_guard() { system_calls = saved; }
};

bool produce_bytes(output_sink &sink, const void *context)
{
    const auto *content = static_cast<const bytes *>(context);
    byte_span span{content->data(), content->size()};
    return write_spans(sink, &span, 1);
}

bool save(const std::string &name, const bytes &content, failure &error)
{
    return save_file(name.c_str(), content.size(), produce_bytes, &content, error);
}

const bytes earlier(100, 0xEE);
const bytes picture = reference_bmp(3, 2, test_picture(3, 2));

run_result convert(const std::string &cwd, const std::vector<std::string> &args)
{
    run_options options;
    options.cwd = cwd;
    return run_tool(args, options);
}

std::string reason(DWORD code)
{
    return system_reason(static_cast<int>(code));
}

// ReplaceFileW made to fail as its documentation says it can (given no
// backup name, as the tool gives none), `fails` times in a row; then the
// real call.
enum class replaced_file { kept, gone };
DWORD replace_error = 0;
replaced_file replaced_state = replaced_file::kept;
int replace_fails = 1000;
bool backup_asked = false;

BOOL WINAPI failing_replace(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags, LPVOID exclude,
                            LPVOID reserved)
{
    backup_asked = backup_asked || backup != nullptr;
    if (replace_fails-- <= 0) {
        return ReplaceFileW(replaced, replacement, backup, flags, exclude, reserved);
    }
    if (replaced_state == replaced_file::gone) {
        DeleteFileW(replaced);
    }
    SetLastError(replace_error);
    return FALSE;
}

// Writes to a temporary file (".NAME.XXXXXX") fail as on a full disk.
BOOL WINAPI full_disk_write(HANDLE file, LPCVOID from, DWORD count, LPDWORD done, LPOVERLAPPED overlapped)
{
    wchar_t path[1024];
    const DWORD length = GetFinalPathNameByHandleW(file, path, 1024, 0);
    const std::wstring name(path, length < 1024 ? length : 0);
    const std::size_t slash = name.find_last_of(L'\\');
    if (slash != std::wstring::npos && name[slash + 1] == L'.') {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    return WriteFile(file, from, count, done, overlapped);
}

// The earlier output's ACL denies the user writing (wine keeps an ACL but
// does not enforce it).
HANDLE WINAPI write_denied(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
}

// Every write fails as on a full disk.
BOOL WINAPI failing_write(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED)
{
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

// The path of the file renamed into place through its handle.
std::wstring renamed_from;

BOOL WINAPI recording_rename(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    if (kind == FileRenameInfo) {
        wchar_t path[1024];
        renamed_from.assign(path, GetFinalPathNameByHandleW(file, path, 1024, 0));
    }
    return SetFileInformationByHandle(file, kind, info, size);
}

// Every read of a message-mode pipe whose message is longer than the read.
BOOL WINAPI message_read(HANDLE file, LPVOID to, DWORD count, LPDWORD done, LPOVERLAPPED overlapped)
{
    const BOOL ok = ReadFile(file, to, std::min<DWORD>(count, 7), done, overlapped);
    if (ok && *done > 0) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    return ok;
}

// A directory holding pic.bmp, a symbolic link to `target`: made here with
// CreateSymbolicLinkW where that makes links, else (under wine, whose
// CreateSymbolicLinkW makes none) made on the host before the tests.
std::string link_directory(scratch_dir &dir, const std::string &target, const char *host_dir)
{
    const std::wstring at = wide(dir / "pic.bmp");
    WIN32_FIND_DATAW found{};
    if (CreateSymbolicLinkW(at.c_str(), wide(target).c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        HANDLE search = FindFirstFileW(at.c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            FindClose(search);
            return dir.path;
        }
    }
#ifdef RGBX2BMP_HOST_LINKS
    // What an earlier run left beside the link goes; the link stays.
    const std::string host = std::string(RGBX2BMP_HOST_LINKS) + "/" + host_dir;
    DeleteFileW(wide(host + "/" + target).c_str());
    DeleteFileW(wide(host + "/pic.raw").c_str());
    const DWORD attributes = GetFileAttributesW(wide(host).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return host;
    }
#endif
    (void)host_dir;
    return {};
}

} // namespace

TEST(WindowsSave, EveryFailureStateOfReplaceFileLeavesTheNewPictureAndNothingElse)
{
    // An earlier output with a named stream is replaced with ReplaceFileW,
    // never given a backup name (with one it is two renames, and the name
    // is empty between them). After each documented error the tool writes
    // the earlier file in place, keeping its attributes; where the earlier
    // file is gone (ERROR_UNABLE_TO_MOVE_REPLACEMENT without a backup), the
    // new one takes its place. A file held open for a moment (a scanner)
    // is waited for.
    const struct {
        const char *state;
        DWORD error;
        replaced_file replaced;
        int fails;
    } cases[] = {
        {"the earlier file could not be deleted", ERROR_UNABLE_TO_REMOVE_REPLACED, replaced_file::kept, 1000},
        {"the new file could not be renamed", ERROR_UNABLE_TO_MOVE_REPLACEMENT, replaced_file::kept, 1000},
        {"the earlier file is gone", ERROR_UNABLE_TO_MOVE_REPLACEMENT, replaced_file::gone, 1000},
        {"the ACL could not be kept", ERROR_ACCESS_DENIED, replaced_file::kept, 1000},
        {"another program holds it without shared deletion", ERROR_SHARING_VIOLATION, replaced_file::kept, 1000},
        {"a scanner holds the new file for a moment", ERROR_SHARING_VIOLATION, replaced_file::kept, 2},
    };
    for (const auto &c : cases) {
        seam_guard guard;
        scratch_dir dir;
        write_file(dir / "pic.bmp", earlier);
        const std::wstring output = wide(dir / "pic.bmp");
        ASSERT_TRUE(SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_HIDDEN));
        system_calls.replace_file = failing_replace;
        system_calls.get_information = with_a_stream;
        replace_error = c.error;
        replaced_state = c.replaced;
        replace_fails = c.fails;
        backup_asked = false;
        failure error;
        EXPECT_TRUE(save(dir / "pic.bmp", picture, error)) << c.state << ": " << error.why;
        EXPECT_EQ(read_file(dir / "pic.bmp"), picture) << c.state;
        EXPECT_NE(GetFileAttributesW(output.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u) << c.state;
        EXPECT_EQ(names_in(wide(dir.path)), name_list{L"pic.bmp"}) << c.state;
        EXPECT_FALSE(backup_asked) << c.state;
        EXPECT_EQ(replace_fails < 0, c.fails == 2) << c.state << ": the real ReplaceFileW was called";
    }
}

TEST(WindowsSave, AnOutputTheUserMayNotWriteIsRefusedThoughItCouldBeReplaced)
{
    // ReplaceFileW needs the right to delete, which the directory may give
    // where the file's ACL denies writing; a plain program gets "Access is
    // denied", and so does the tool, with the file as it was.
    seam_guard guard;
    scratch_dir dir;
    write_file(dir / "pic.bmp", earlier);
    system_calls.open_for_writing = write_denied;
    failure error;
    EXPECT_FALSE(save(dir / "pic.bmp", picture, error));
    EXPECT_EQ(error.why, reason(ERROR_ACCESS_DENIED));
    EXPECT_EQ(read_file(dir / "pic.bmp"), earlier);
    EXPECT_EQ(names_in(wide(dir.path)), name_list{L"pic.bmp"});
}

TEST(WindowsSave, AFullDiskForTheTemporaryFileWritesTheFileItself)
{
    // No room for a temporary file: an earlier output is written in place,
    // a new one created directly, as a plain program does. With no room at
    // all, a new output is reported and nothing is left.
    const struct {
        bool existing;
        bool every_write_fails;
    } cases[] = {{true, false}, {false, false}, {false, true}};
    for (const auto &c : cases) {
        seam_guard guard;
        scratch_dir dir;
        if (c.existing) {
            write_file(dir / "pic.bmp", earlier);
        }
        system_calls.write_file = c.every_write_fails ? failing_write : full_disk_write;
        failure error;
        const bool saved = save(dir / "pic.bmp", picture, error);
        EXPECT_EQ(saved, !c.every_write_fails) << c.existing << ": " << error.why;
        if (saved) {
            EXPECT_EQ(read_file(dir / "pic.bmp"), picture) << c.existing;
            EXPECT_EQ(names_in(wide(dir.path)), name_list{L"pic.bmp"}) << c.existing;
        } else {
            EXPECT_EQ(error.why, reason(ERROR_DISK_FULL));
            EXPECT_EQ(names_in(wide(dir.path)), name_list{});
        }
    }
}

TEST(WindowsSave, AStreamIsWrittenInPlaceAndANewOneGoesAgainOnFailure)
{
    // pic.raw:cam gives pic.raw:bmp, a stream of pic.raw: no temporary file
    // beside it (".pic.raw:bmp.XXXXXX" would be a stream of a new ".pic.raw").
    const struct {
        bool existing;
        bool writes_fail;
    } cases[] = {{false, false}, {true, false}, {false, true}};
    for (const auto &c : cases) {
        seam_guard guard;
        scratch_dir dir;
        write_file(dir / "pic.raw", test_picture(3, 2));
        const std::wstring stream = wide(dir / "pic.raw:bmp");
        if (c.existing) {
            write_wide(stream, earlier);
        }
        if (c.writes_fail) {
            system_calls.write_file = failing_write;
        }
        failure error;
        EXPECT_EQ(save(dir / "pic.raw:bmp", picture, error), !c.writes_fail) << error.why;
        system_calls.write_file = guard.saved.write_file;
        EXPECT_EQ(read_wide(stream), c.writes_fail ? std::nullopt : std::optional<bytes>(picture))
            << c.existing << c.writes_fail;
        for (const std::wstring &name : names_in(wide(dir.path))) {
            EXPECT_NE(name[0], L'.') << narrow(name);
        }
    }
}

TEST(WindowsSave, TheTemporaryFileIsBesideTheOutputHoweverItIsNamed)
{
    // Drive-relative names resolve through the drive's own current
    // directory (the hidden variable "=X:"); a \\?\ name and a name with ..
    // resolve as the system resolves them.
    scratch_dir dir;
    scratch_dir other;
    ASSERT_TRUE(CreateDirectoryW(wide(dir / "sub").c_str(), nullptr));
    wchar_t full[1024];
    ASSERT_GT(GetFullPathNameW(wide(dir.path).c_str(), 1024, full, nullptr), 0u);
    const std::wstring dir_full = full;
    const std::string drive = narrow(dir_full.substr(0, 2));
    std::string other_drive;
    for (wchar_t letter = L'Z'; letter > L'C' && other_drive.empty(); --letter) {
        const std::wstring root = std::wstring(1, letter) + L":\\";
        // Under wine Z: is the host's root: its tmp, not the root itself.
        const DWORD tmp = GetFileAttributesW((root + L"tmp").c_str());
        const std::wstring parent =
            tmp != INVALID_FILE_ATTRIBUTES && (tmp & FILE_ATTRIBUTE_DIRECTORY) != 0 ? root + L"tmp\\" : root;
        const std::wstring candidate = parent + L"rgbx2bmp-" + std::to_wstring(GetCurrentProcessId());
        if (wide(drive) != root.substr(0, 2) && GetDriveTypeW(root.c_str()) == DRIVE_FIXED &&
            CreateDirectoryW(candidate.c_str(), nullptr)) {
            other_drive = narrow(candidate);
        }
    }
    const std::wstring saved_cwd = [] {
        wchar_t cwd[1024];
        return std::wstring(cwd, GetCurrentDirectoryW(1024, cwd));
    }();
    ASSERT_TRUE(SetCurrentDirectoryW(wide(dir.path).c_str()));
    std::vector<std::pair<std::string, std::string>> cases = {
        {drive + "pic.bmp", dir.path},
        {"\\\\?\\" + narrow(dir_full) + "\\pic.bmp", dir.path},
        {"sub/../pic.bmp", dir.path},
        {"sub\\pic.bmp", dir / "sub"},
    };
    if (!other_drive.empty()) {
        // Z:pic.bmp is in Z:'s current directory, not in this one.
        const std::string letter = other_drive.substr(0, 2);
        const std::wstring variable = L"=" + wide(letter);
        SetEnvironmentVariableW(variable.c_str(), wide(other_drive).c_str());
        cases.push_back({letter + "pic.bmp", other_drive});
    }
    for (const auto &[name, where] : cases) {
        seam_guard guard;
        system_calls.set_information = recording_rename;
        renamed_from.clear();
        failure error;
        EXPECT_TRUE(save(name, picture, error)) << name << ": " << error.why;
        EXPECT_EQ(read_file(where + "\\pic.bmp"), picture) << name;
        const std::wstring temporary = renamed_from.substr(renamed_from.find_last_of(L'\\') + 1);
        EXPECT_EQ(temporary.rfind(L".pic.bmp.", 0), 0u) << name << ": " << narrow(renamed_from);
        wchar_t expected[1024];
        GetFullPathNameW(wide(where + "\\" + narrow(temporary)).c_str(), 1024, expected, nullptr);
        EXPECT_EQ(narrow(renamed_from.substr(renamed_from.find(L":\\") - 1)),
                  narrow(std::wstring(expected)))
            << name;
        EXPECT_TRUE(DeleteFileW(wide(where + "\\pic.bmp").c_str()));
        EXPECT_EQ(names_in(wide(dir.path)), name_list{L"sub"}) << name;
        EXPECT_EQ(names_in(wide(dir / "sub")), name_list{}) << name;
    }
    SetCurrentDirectoryW(saved_cwd.c_str());
    if (!other_drive.empty()) {
        EXPECT_EQ(names_in(wide(other_drive)), name_list{});
        RemoveDirectoryW(wide(other_drive).c_str());
    }
}

TEST(WindowsSave, AMessageLongerThanTheReadIsData)
{
    // ReadFile on a message-mode pipe fails with ERROR_MORE_DATA and still
    // returns the bytes it read.
    seam_guard guard;
    scratch_dir dir;
    const bytes raw = test_picture(5, 3);
    write_file(dir / "pic.raw", raw);
    system_calls.read_file = message_read;
    rgbx_buffer rgbx{};
    failure error;
    ASSERT_TRUE(read_rgbx_file((dir / "pic.raw").c_str(), image_size{5, 3}, rgbx, error)) << error.why;
    EXPECT_EQ(bytes(rgbx.bytes.get(), rgbx.bytes.get() + rgbx.size), raw);
}

namespace {

// Runs windows_helper MODE pic.bmp in `dir` and returns its exit code.
DWORD run_helper(const std::string &dir, const char *mode)
{
    std::wstring line = L"windows_helper " + wide(mode) + L" pic.bmp";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(wide(RGBX2BMP_HELPER).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        wide(dir).c_str(), &startup, &process)) {
        return ~DWORD{0};
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return code;
}

} // namespace

TEST(WindowsSave, AKillAtTheMomentTheNewFileIsCompleteLeavesNothing)
{
    // The new output is renamed into place while it is still marked for
    // deletion, and the mark is taken off after: killed just before or just
    // after the rename, the process leaves no file at all.
    for (const char *mode : {"kill-before-rename", "kill-after-rename"}) {
        scratch_dir dir;
        EXPECT_EQ(run_helper(dir.path, mode), 9u) << mode;
        EXPECT_EQ(names_in(wide(dir.path)), name_list{}) << mode;
    }
}

TEST(WindowsSave, AKillAsReplaceFileStartsLeavesTheEarlierOutputAndOneCompleteFile)
{
    // The one moment a kill leaves something: the new file must be closed,
    // unmarked, for ReplaceFileW to open it. The earlier output is whole and
    // the file left beside it is the complete new one.
    scratch_dir dir;
    write_file(dir / "pic.bmp", earlier);
    EXPECT_EQ(run_helper(dir.path, "kill-at-replace"), 9u);
    const name_list names = names_in(wide(dir.path));
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind(L".pic.bmp.", 0), 0u) << narrow(names[0]);
    EXPECT_EQ(names[0].size(), 15u);
    const char complete[] = "the new picture";
    EXPECT_EQ(read_file(dir / narrow(names[0])), bytes(complete, complete + sizeof complete));
    EXPECT_EQ(read_file(dir / "pic.bmp"), earlier);
}

TEST(WindowsSave, AKillAroundTheRenameOverAnEarlierOutput)
{
    // The rename through the handle never leaves the name empty. Killed
    // just before it (the one moment a kill leaves something: the deletion
    // mark is off), the earlier output is whole and the complete new file
    // is left beside it; just after it, the new picture is in place and
    // nothing else is left.
    const char complete[] = "the new picture";
    for (const bool after : {false, true}) {
        scratch_dir dir;
        write_file(dir / "pic.bmp", earlier);
        EXPECT_EQ(run_helper(dir.path, after ? "kill-after-rename" : "kill-before-rename"), 9u) << after;
        const name_list names = names_in(wide(dir.path));
        if (after) {
            EXPECT_EQ(names, name_list{L"pic.bmp"});
            EXPECT_EQ(read_file(dir / "pic.bmp"), bytes(complete, complete + sizeof complete));
            continue;
        }
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0].rfind(L".pic.bmp.", 0), 0u) << narrow(names[0]);
        EXPECT_EQ(read_file(dir / narrow(names[0])), bytes(complete, complete + sizeof complete));
        EXPECT_EQ(read_file(dir / "pic.bmp"), earlier);
    }
}

TEST(WindowsSave, AKillWhileAViewerHoldsTheEarlierOutputLeavesNoStray)
{
    // A viewer holds the earlier output sharing reading and writing, not
    // deletion: the rename over it is refused, and tried again for about a
    // second before the file is written in place. Killed while it waits,
    // the tool leaves the earlier output as it was and nothing beside it:
    // the new file is marked for deletion between the tries.
    scratch_dir dir;
    write_file(dir / "pic.raw", test_picture(3, 2));
    write_file(dir / "pic.bmp", earlier);
    HANDLE viewer = CreateFileW(wide(dir / "pic.bmp").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
    run_options options;
    options.cwd = dir.path;
    running_tool run = start_tool({"3", "2", "pic.raw"}, options);
    // Once the new file is there it is complete at once (a 3x2 picture):
    // the tool is then waiting for the viewer.
    bool waiting = false;
    for (int polls = 0; polls < 2000 && !waiting; ++polls) {
        for (const std::wstring &name : names_in(wide(dir.path))) {
            waiting = waiting || name.rfind(L".pic.bmp.", 0) == 0;
        }
        if (!waiting) {
            Sleep(5);
        }
    }
    Sleep(200);
    TerminateProcess(reinterpret_cast<HANDLE>(run.process), 9);
    const run_result r = finish_tool(run);
    CloseHandle(viewer);
    ASSERT_TRUE(waiting) << "no temporary file seen";
    EXPECT_EQ(r.status, 9) << "not killed while waiting: " << r.err;
    EXPECT_EQ(read_file(dir / "pic.bmp"), earlier);
    EXPECT_EQ(names_in(wide(dir.path)), (name_list{L"pic.bmp", L"pic.raw"}));
}

TEST(WindowsSave, AKillWhileReplaceFileIsWaitedForLeavesNoStray)
{
    // As with a rename: ReplaceFileW, which needs the new file closed and
    // unmarked, is refused while a viewer holds the earlier output, and
    // between the tries the new file is open and marked again. Killed
    // meanwhile, the tool leaves the earlier output and nothing else.
    scratch_dir dir;
    write_file(dir / "pic.bmp", earlier);
    EXPECT_EQ(run_helper(dir.path, "kill-while-replace-waits"), 9u);
    EXPECT_EQ(names_in(wide(dir.path)), name_list{L"pic.bmp"});
    EXPECT_EQ(read_file(dir / "pic.bmp"), earlier);
}

TEST(WindowsSave, ACtrlCDuringTheCommitWaitsForIt)
{
    // A console's Ctrl+C (as Ctrl+Break or its closing) comes as the new
    // file is about to be renamed into place, over an earlier output with
    // its deletion mark off: the process ends once the rename is done, with
    // the new picture in place and nothing beside it.
    const char complete[] = "the new picture";
    for (const bool existing : {true, false}) {
        scratch_dir dir;
        if (existing) {
            write_file(dir / "pic.bmp", earlier);
        }
        const DWORD code = run_helper(dir.path, "ctrl-c-at-rename");
        EXPECT_TRUE(code == 0 || code == STATUS_CONTROL_C_EXIT) << existing << ": " << code;
        EXPECT_EQ(names_in(wide(dir.path)), name_list{L"pic.bmp"}) << existing;
        EXPECT_EQ(read_file(dir / "pic.bmp"), bytes(complete, complete + sizeof complete)) << existing;
    }
}

TEST(WindowsSave, ACtrlCBetweenMakingTheTemporaryFileAndMarkingItWaitsForTheMark)
{
    // Where the temporary file is made and then marked in a second call
    // (wine; Windows before 10 1809, file systems that refuse
    // FileDispositionInfoEx), a console's Ctrl+C between the two waits for
    // the mark: the process ends leaving nothing, and an earlier output as
    // it was.
    for (const bool existing : {false, true}) {
        scratch_dir dir;
        if (existing) {
            write_file(dir / "pic.bmp", earlier);
        }
        EXPECT_EQ(run_helper(dir.path, "ctrl-c-at-mark"), DWORD{STATUS_CONTROL_C_EXIT}) << existing;
        EXPECT_EQ(names_in(wide(dir.path)), existing ? name_list{L"pic.bmp"} : name_list{}) << existing;
        if (existing) {
            EXPECT_EQ(read_file(dir / "pic.bmp"), earlier);
        }
    }
}

TEST(WindowsSave, AKillAsTheTemporaryFileIsCreatedLeavesNothing)
{
    // Created hidden and marked for deletion in one call: killed the moment
    // it exists, the process leaves nothing, and an earlier output as it was.
    for (const bool existing : {false, true}) {
        scratch_dir dir;
        if (existing) {
            write_file(dir / "pic.bmp", earlier);
        }
        EXPECT_EQ(run_helper(dir.path, "kill-at-create"), 9u) << existing;
        EXPECT_EQ(names_in(wide(dir.path)), existing ? name_list{L"pic.bmp"} : name_list{}) << existing;
        if (existing) {
            EXPECT_EQ(read_file(dir / "pic.bmp"), earlier);
        }
    }
}

TEST(WindowsSave, AnotherProgramHoldingTheOutputGetsWhatAPlainWriteGets)
{
    // The tool succeeds exactly when a plain program's open for writing
    // (sharing reading and writing, as fopen does) succeeds, and then the
    // output has the new picture and nothing else is left.
    const struct {
        DWORD access;
        DWORD share;
    } holders[] = {
        {GENERIC_READ, FILE_SHARE_READ},
        {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE},
        {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE},
        {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
    };
    for (const auto &h : holders) {
        scratch_dir dir;
        const bytes raw = test_picture(3, 2);
        write_file(dir / "pic.raw", raw);
        write_file(dir / "pic.bmp", earlier);
        const std::wstring output = wide(dir / "pic.bmp");
        HANDLE holder = CreateFileW(output.c_str(), h.access, h.share, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        HANDLE plain = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        const DWORD plain_error = plain == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (plain != INVALID_HANDLE_VALUE) {
            CloseHandle(plain);
        }
        const run_result r = convert(dir.path, {"3", "2", "pic.raw"});
        CloseHandle(holder);
        const std::string label = std::to_string(h.access) + "/" + std::to_string(h.share);
        if (plain_error == 0) {
            EXPECT_EQ(r.status, 0) << label << ": " << r.err;
            EXPECT_EQ(r.err, "") << label;
            EXPECT_EQ(read_file(dir / "pic.bmp"), picture) << label;
        } else {
            EXPECT_EQ(r.status, 1) << label;
            EXPECT_EQ(r.err, "rgbx2bmp: pic.bmp: " + reason(plain_error) + "\n") << label;
            EXPECT_EQ(read_file(dir / "pic.bmp"), earlier) << label;
        }
        EXPECT_EQ(names_in(wide(dir.path)), (name_list{L"pic.bmp", L"pic.raw"})) << label;
    }
}

TEST(WindowsSave, NamedPipesAreOpenedOnceEach)
{
    // Each pipe has one instance: a second open by the tool (a probe by name,
    // a same-file check) would find it busy and fail the run.
    for (const DWORD type : {DWORD{PIPE_TYPE_BYTE}, DWORD{PIPE_TYPE_MESSAGE}}) {
        const std::string base = "\\\\.\\pipe\\rgbx2bmp-" + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(type);
        const bytes raw = test_picture(5, 3);
        HANDLE in = CreateNamedPipeW(wide(base + ".raw").c_str(), PIPE_ACCESS_OUTBOUND, type | PIPE_WAIT, 1,
                                     4096, 4096, 0, nullptr);
        HANDLE out = CreateNamedPipeW(wide(base + ".bmp").c_str(), PIPE_ACCESS_INBOUND, type | PIPE_WAIT, 1,
                                      4096, 4096, 0, nullptr);
        ASSERT_NE(in, INVALID_HANDLE_VALUE);
        ASSERT_NE(out, INVALID_HANDLE_VALUE);
        std::thread writer([&] {
            if (ConnectNamedPipe(in, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
                DWORD done = 0;
                WriteFile(in, raw.data(), static_cast<DWORD>(raw.size()), &done, nullptr);
                FlushFileBuffers(in);
            }
        });
        bytes received;
        std::thread reader([&] {
            if (ConnectNamedPipe(out, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
                unsigned char buffer[4096];
                DWORD done = 0;
                while ((ReadFile(out, buffer, sizeof buffer, &done, nullptr) || GetLastError() == ERROR_MORE_DATA) &&
                       done > 0) {
                    received.insert(received.end(), buffer, buffer + done);
                }
            }
        });
        scratch_dir dir;
        const run_result r = convert(dir.path, {"5", "3", base + ".raw"});
        // A server still waiting for its client gets one, so that it ends.
        for (const auto &[name, access] : {std::pair{base + ".raw", DWORD{GENERIC_READ}},
                                           std::pair{base + ".bmp", DWORD{GENERIC_WRITE}}}) {
            HANDLE client = CreateFileW(wide(name).c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (client != INVALID_HANDLE_VALUE) {
                CloseHandle(client);
            }
        }
        writer.join();
        reader.join();
        CloseHandle(in);
        CloseHandle(out);
        EXPECT_EQ(r.status, 0) << type << ": " << r.err;
        EXPECT_EQ(r.err, "") << type;
        EXPECT_EQ(received, reference_bmp(5, 3, raw)) << type;
    }
}

TEST(WindowsSave, ASymbolicLinkIsFollowedAndADanglingOneGetsItsTarget)
{
    const struct {
        const char *host_dir;
        const char *target;
        bool target_exists;
    } cases[] = {{"existing", "real.bmp", true}, {"dangling", "new.bmp", false}};
    for (const auto &c : cases) {
        scratch_dir scratch;
        const std::string dir = link_directory(scratch, c.target, c.host_dir);
        if (dir.empty()) {
            GTEST_SKIP() << "no symbolic links here";
        }
        const bytes raw = test_picture(3, 2);
        write_file(dir + "/pic.raw", raw);
        if (c.target_exists) {
            write_file(dir + "/" + c.target, earlier);
        }
        const run_result r = convert(dir, {"3", "2", "pic.raw"});
        EXPECT_EQ(r.status, 0) << c.target << ": " << r.err;
        EXPECT_EQ(read_file(dir + "/" + c.target), picture) << c.target;
        name_list expected{wide(c.target), L"pic.bmp", L"pic.raw"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(wide(dir)), expected) << c.target;
        // The link is still there, and still a link to the same target.
        write_file(dir + "/" + c.target, earlier);
        EXPECT_EQ(read_file(dir + "/pic.bmp"), earlier) << c.target;
    }
}

TEST(WindowsSave, AnEarlierOutputKeepsTheSpellingOfItsName)
{
    scratch_dir dir;
    write_file(dir / "frame.raw", test_picture(3, 2));
    write_file(dir / "frame.BMP", earlier);
    const run_result r = convert(dir.path, {"3", "2", "frame.raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(wide(dir.path)), (name_list{L"frame.BMP", L"frame.raw"}));
    EXPECT_EQ(read_file(dir / "frame.BMP"), picture);
}

TEST(WindowsSave, AnOutputReachedByItsShortNameKeepsItsLongName)
{
    // LONGFI~1.raw gives LONGFI~1.bmp, the 8.3 name of longfilename.bmp
    // (wine makes up such names as LONG~XYZ.BMP).
    scratch_dir dir;
    write_file(dir / "longfilename.bmp", earlier);
    wchar_t short_path[1024];
    const DWORD length = GetShortPathNameW(wide(dir / "longfilename.bmp").c_str(), short_path, 1024);
    const std::wstring short_name = std::wstring(short_path, length).substr(
        std::wstring(short_path, length).find_last_of(L"\\/") + 1);
    if (length == 0 || short_name == L"longfilename.bmp") {
        GTEST_SKIP() << "no short names on this volume";
    }
    const std::string input = narrow(short_name.substr(0, short_name.size() - 3)) + "raw";
    write_file(dir / input, test_picture(3, 2));
    const run_result r = convert(dir.path, {"3", "2", input});
    EXPECT_EQ(r.status, 0) << r.err;
    name_list expected{wide(input), L"longfilename.bmp"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(wide(dir.path)), expected);
    EXPECT_EQ(read_file(dir / "longfilename.bmp"), picture);
}

TEST(WindowsSave, LongPathsDriveRootsAndSurrogatePairs)
{
    // Outputs whose full path is just under, at and over MAX_PATH (the
    // temporary file's is 8 characters longer), given as they are and in
    // the \\?\ form; a file at the root of a drive in the \\?\ form; a name
    // whose temporary name is cut where a surrogate pair would be split.
    scratch_dir dir;
    wchar_t full[1024];
    ASSERT_GT(GetFullPathNameW(wide(dir.path).c_str(), 1024, full, nullptr), 0u);
    const std::string base = narrow(full);
    std::vector<std::pair<std::string, std::string>> cases;  // directory, input name
    for (const std::size_t length : {250u, 255u, 259u, 300u}) {
        // DIR\ddd...\pic.raw: the output path is `length` characters.
        const std::size_t padding = length - base.size() - 1 - 1 - 7;
        const std::string sub = base + "\\" + std::string(padding, 'd');
        ASSERT_TRUE(CreateDirectoryW(wide("\\\\?\\" + sub).c_str(), nullptr)) << GetLastError();
        cases.push_back({sub, sub + "\\pic.raw"});
        cases.push_back({sub, "\\\\?\\" + sub + "\\pic.raw"});
    }
    const std::string root = base.substr(0, 3);
    cases.push_back({root, "\\\\?\\" + root + "rgbx2bmp-" + std::to_string(GetCurrentProcessId()) + ".raw"});
    // The temporary name keeps 247 characters of the name: here that would
    // end inside a surrogate pair.
    const std::string names = base + "\\names";
    ASSERT_TRUE(CreateDirectoryW(wide(names).c_str(), nullptr));
    cases.push_back({names, names + "\\" + std::string(246, 'p') + "\xF0\x9F\x98\x80.raw"});
    const bytes raw = test_picture(3, 2);
    for (const auto &[where, input] : cases) {
        const std::wstring input_name = wide(input.rfind("\\\\?\\", 0) == 0 ? input : "\\\\?\\" + input);
        write_wide(input_name, raw);
        const std::wstring output_name = input_name.substr(0, input_name.size() - 3) + L"bmp";
        const run_result r = convert(dir.path, {"3", "2", input});
        EXPECT_EQ(r.status, 0) << input.size() << " " << input << ": " << r.err;
        EXPECT_EQ(read_wide(output_name), picture) << input;
        DeleteFileW(input_name.c_str());
        DeleteFileW(output_name.c_str());
        if (where != root) {
            EXPECT_EQ(names_in(wide("\\\\?\\" + where)), name_list{}) << input;
        }
    }
}

TEST(WindowsSave, ANameWithAnUnpairedSurrogateIsKept)
{
    // Windows allows one in a name; the tool carries it as WTF-8. Wine
    // cannot store such a name, so there the message must name it exactly.
    scratch_dir dir;
    const std::string input = "lone-\xED\xA0\x80.raw"; // U+D800 alone
    ASSERT_EQ(wide(input), std::wstring(L"lone-") + static_cast<wchar_t>(0xD800) + L".raw");
    const std::wstring input_name = wide(dir.path + "\\" + input);
    HANDLE file = CreateFileW(input_name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    const bool stored = file != INVALID_HANDLE_VALUE;
    if (stored) {
        DWORD done = 0;
        const bytes raw = test_picture(3, 2);
        ASSERT_TRUE(WriteFile(file, raw.data(), static_cast<DWORD>(raw.size()), &done, nullptr));
        ASSERT_TRUE(CloseHandle(file));
    }
    const run_result r = convert(dir.path, {"3", "2", input});
    if (stored) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_wide(wide(dir.path + "\\lone-\xED\xA0\x80.bmp")), picture);
    } else {
        EXPECT_EQ(r.err, "rgbx2bmp: " + input + ": " + reason(ERROR_FILE_NOT_FOUND) + "\n");
    }
}

TEST(WindowsSave, AKillWhileWritingThroughADanglingLinkLeavesNoTarget)
{
    // The target is created as the picture is written, marked for deletion
    // until it is complete: no empty target is made before, and a kill
    // leaves none. The link stays.
    scratch_dir scratch;
    const std::string dir = link_directory(scratch, "new.bmp", "dangling-kill");
    if (dir.empty()) {
        GTEST_SKIP() << "no symbolic links here";
    }
    EXPECT_EQ(run_helper(dir, "kill-at-write"), 9u);
    EXPECT_EQ(read_file(dir + "/new.bmp"), std::nullopt);
    write_file(dir + "/new.bmp", earlier);
    EXPECT_EQ(read_file(dir + "/pic.bmp"), earlier);
}

namespace {

// Every CreateFileW of the save that may create a file, by name.
std::vector<std::wstring> created;

HANDLE WINAPI recording_create(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE model)
{
    if (disposition != OPEN_EXISTING) {
        created.push_back(name);
    }
    return CreateFileW(name, access, share, security, disposition, flags, model);
}

// A folder whose ACL lets the user create files but not delete them: every
// open asking for DELETE is refused.
HANDLE WINAPI no_delete_right(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE model)
{
    if ((access & DELETE) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(name, access, share, security, disposition, flags, model);
}

// The size of a file that another program has mapped cannot change.
BOOL WINAPI mapped_elsewhere(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    if (kind == FileEndOfFileInfo) {
        SetLastError(ERROR_USER_MAPPED_FILE);
        return FALSE;
    }
    return SetFileInformationByHandle(file, kind, info, size);
}

// The attributes asked for the new file through its handle, and whether the
// temporary file was hidden while it was written.
DWORD attributes_set = 0;
bool written_unhidden = false;

BOOL WINAPI recording_attributes(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    if (kind == FileBasicInfo) {
        attributes_set = static_cast<const FILE_BASIC_INFO *>(info)->FileAttributes;
    }
    return SetFileInformationByHandle(file, kind, info, size);
}

BOOL WINAPI hidden_write(HANDLE file, LPCVOID from, DWORD count, LPDWORD done, LPOVERLAPPED overlapped)
{
    BY_HANDLE_FILE_INFORMATION info{};
    written_unhidden = written_unhidden || !GetFileInformationByHandle(file, &info) ||
                       (info.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) == 0;
    return WriteFile(file, from, count, done, overlapped);
}

// The earlier output as Windows reports it with the archive attribute
// cleared (wine always reports it set) and not indexed (wine keeps no such
// attribute).
BOOL WINAPI archived_earlier(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    const BOOL done = GetFileInformationByHandleEx(file, kind, info, size);
    if (done && kind == FileBasicInfo) {
        static_cast<FILE_BASIC_INFO *>(info)->FileAttributes =
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    }
    return done;
}

bool not_wine()
{
    return false;
}

BY_HANDLE_FILE_INFORMATION identity(const std::string &path)
{
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE file = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        GetFileInformationByHandle(file, &info);
        CloseHandle(file);
    }
    return info;
}

} // namespace

TEST(WindowsSave, ANameInTheLiteralFormIsUsedAsGiven)
{
    // \\?\ names are not normalised: "sub." and "sub.." are other
    // directories than "sub", with or without a path longer than MAX_PATH.
    scratch_dir dir;
    wchar_t full[1024];
    ASSERT_GT(GetFullPathNameW(wide(dir.path).c_str(), 1024, full, nullptr), 0u);
    std::wstring base = L"\\\\?\\" + std::wstring(full);
    const std::wstring padding = std::wstring(150, L'0') + L"\\" + std::wstring(150, L'0');
    if (!CreateDirectoryW((base + L"\\sub.").c_str(), nullptr)) {
#ifdef RGBX2BMP_HOST_LITERAL
        // wine: made on the host before the tests.
        ASSERT_GT(GetFullPathNameW(wide(RGBX2BMP_HOST_LITERAL).c_str(), 1024, full, nullptr), 0u);
        base = L"\\\\?\\" + std::wstring(full);
#else
        GTEST_SKIP() << "no directory name can end in a dot here";
#endif
    } else {
        CreateDirectoryW((base + L"\\" + std::wstring(150, L'0')).c_str(), nullptr);
        CreateDirectoryW((base + L"\\" + padding).c_str(), nullptr);
        for (const std::wstring &deep : {base, base + L"\\" + padding}) {
            CreateDirectoryW((deep + L"\\sub.").c_str(), nullptr);
            CreateDirectoryW((deep + L"\\sub..").c_str(), nullptr);
            CreateDirectoryW((deep + L"\\sub").c_str(), nullptr);
        }
    }
    for (const std::wstring &deep : {base, base + L"\\" + padding}) {
        for (const std::wstring &sub : {std::wstring(L"sub."), std::wstring(L"sub..")}) {
            const std::wstring dotted = deep + L"\\" + sub;
            const std::wstring plain = deep + L"\\sub";
            const bytes raw = test_picture(3, 2);
            write_wide(dotted + L"\\a.raw", raw);
            write_wide(plain + L"\\a.raw", bytes(24, 0x11));
            write_wide(plain + L"\\a.bmp", earlier);
            const std::string label = narrow(sub) + " " + std::to_string(deep.size());
            const run_result r = convert(dir.path, {"3", "2", narrow(dotted + L"\\a.raw")});
            EXPECT_EQ(r.status, 0) << label << ": " << r.err;
            EXPECT_EQ(read_wide(dotted + L"\\a.bmp"), picture) << label;
            EXPECT_EQ(read_wide(plain + L"\\a.bmp"), earlier) << label;
            EXPECT_EQ(names_in(dotted), (name_list{L"a.bmp", L"a.raw"})) << label;
            for (const std::wstring &d : {dotted, plain}) {
                for (const std::wstring &name : names_in(d)) {
                    DeleteFileW((d + L"\\" + name).c_str());
                }
            }
        }
    }
}

TEST(WindowsSave, TheSameFileCheckKeepsNoDiskOutputOpen)
{
    // Compared, then closed: meanwhile another program may open the earlier
    // output sharing only reading, as it may while no program writes it.
    scratch_dir dir;
    write_file(dir / "pic.raw", test_picture(3, 2));
    write_file(dir / "pic.bmp", earlier);
    ASSERT_FALSE(same_file((dir / "pic.raw").c_str(), (dir / "pic.bmp").c_str()));
    HANDLE reader = CreateFileW(wide(dir / "pic.bmp").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
    if (reader != INVALID_HANDLE_VALUE) {
        CloseHandle(reader);
    }
    // The save opens it again.
    failure error;
    EXPECT_TRUE(save(dir / "pic.bmp", picture, error)) << error.why;
    EXPECT_EQ(read_file(dir / "pic.bmp"), picture);
}

TEST(WindowsSave, AnOutputWrittenInPlaceGetsItsFinalSizeFirst)
{
    // An earlier output with another hard link is written in place. Its size
    // is set before anything is written, larger or smaller: where that is
    // refused (another program maps the file), it is left as it was, as a
    // plain program's CREATE_ALWAYS leaves it.
    for (const std::size_t size : {std::size_t{20}, std::size_t{1000}}) {
        seam_guard guard;
        scratch_dir dir;
        const bytes before(size, 0xEE);
        write_file(dir / "pic.bmp", before);
        ASSERT_TRUE(CreateHardLinkW(wide(dir / "other.bmp").c_str(), wide(dir / "pic.bmp").c_str(), nullptr));
        system_calls.set_information = mapped_elsewhere;
        failure error;
        EXPECT_FALSE(save(dir / "pic.bmp", picture, error)) << size;
        EXPECT_EQ(error.why, reason(ERROR_USER_MAPPED_FILE)) << size;
        EXPECT_EQ(read_file(dir / "pic.bmp"), before) << size;
        system_calls.set_information = guard.saved.set_information;
        EXPECT_TRUE(save(dir / "pic.bmp", picture, error)) << size << ": " << error.why;
        EXPECT_EQ(read_file(dir / "other.bmp"), picture) << size;
    }
}

TEST(WindowsSave, RunsOnOneOutputAtOnceEachSucceedAndLeaveOnePicture)
{
    // As eight plain writers would: every run succeeds, and the output is
    // one whole picture with nothing beside it.
    scratch_dir dir;
    const bytes raw = test_picture(64, 48);
    write_file(dir / "pic.raw", raw);
    for (int round = 0; round < 4; ++round) {
        std::vector<running_tool> runs;
        run_options options;
        options.cwd = dir.path;
        for (int i = 0; i < 8; ++i) {
            runs.push_back(start_tool({"64", "48", "pic.raw"}, options));
        }
        for (auto &run : runs) {
            const run_result r = finish_tool(run);
            EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.err;
        }
        EXPECT_EQ(read_file(dir / "pic.bmp"), reference_bmp(64, 48, raw)) << round;
        EXPECT_EQ(names_in(wide(dir.path)), (name_list{L"pic.bmp", L"pic.raw"})) << round;
    }
}

TEST(WindowsSave, AnotherRunsOutputHeldForAMomentIsWaitedForInPlaceToo)
{
    // Runs at once on one output: another run has just renamed its file
    // into place and holds it open for deletion for a moment (here 1.2 s),
    // which neither a rename over it nor an open sharing reading and
    // writing may pass. The rename is tried for about a second, then the
    // open to write in place, which gets through once the other run lets
    // go: no run fails with "Sharing violation." where plain writers, which
    // never hold an output open for deletion, all succeed.
    scratch_dir dir;
    write_file(dir / "pic.bmp", earlier);
    HANDLE other = CreateFileW(wide(dir / "pic.bmp").c_str(), GENERIC_WRITE | DELETE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    std::thread release([&] {
        Sleep(1200);
        CloseHandle(other);
    });
    failure error;
    const bool saved = save(dir / "pic.bmp", picture, error);
    release.join();
    EXPECT_TRUE(saved) << error.why;
    EXPECT_EQ(read_file(dir / "pic.bmp"), picture);
    EXPECT_EQ(names_in(wide(dir.path)), name_list{L"pic.bmp"});
}

namespace {

// Every rename of a new output finds a file come meanwhile, as if other
// runs kept making and deleting it.
int renames_refused = 0;

BOOL WINAPI always_taken(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    if (kind == FileRenameInfo || kind == static_cast<FILE_INFO_BY_HANDLE_CLASS>(22)) {
        ++renames_refused;
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    return SetFileInformationByHandle(file, kind, info, size);
}

} // namespace

TEST(WindowsSave, ANameThatChangesAtEveryAttemptTakesThePlainWay)
{
    // The save starts again each time the name changed under it; when it
    // still changes after the last attempt, the output is written as a
    // plain program writes it, which minds no change, and nothing is left
    // beside it.
    seam_guard guard;
    scratch_dir dir;
    system_calls.set_information = always_taken;
    renames_refused = 0;
    failure error;
    EXPECT_TRUE(save(dir / "pic.bmp", picture, error)) << error.why;
    EXPECT_GT(renames_refused, 1);
    system_calls.set_information = guard.saved.set_information;
    EXPECT_EQ(read_file(dir / "pic.bmp"), picture);
    EXPECT_EQ(names_in(wide(dir.path)), name_list{L"pic.bmp"});
}

TEST(WindowsSave, AProgramHoldingTheEarlierOutputForAMomentIsWaitedFor)
{
    // A scanner or an indexer opens the earlier output for 0.3 s without
    // sharing deletion, so that nothing can be renamed over it meanwhile:
    // the rename is tried again, and the output is still replaced (a new
    // file), not written in place.
    scratch_dir dir;
    write_file(dir / "pic.raw", test_picture(3, 2));
    write_file(dir / "pic.bmp", earlier);
    const BY_HANDLE_FILE_INFORMATION before = identity(dir / "pic.bmp");
    HANDLE scanner = CreateFileW(wide(dir / "pic.bmp").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
    std::thread release([&] {
        Sleep(300);
        CloseHandle(scanner);
    });
    const run_result r = convert(dir.path, {"3", "2", "pic.raw"});
    release.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "pic.bmp"), picture);
    const BY_HANDLE_FILE_INFORMATION after = identity(dir / "pic.bmp");
    EXPECT_FALSE(before.nFileIndexLow == after.nFileIndexLow && before.nFileIndexHigh == after.nFileIndexHigh)
        << "written in place";
    EXPECT_EQ(names_in(wide(dir.path)), (name_list{L"pic.bmp", L"pic.raw"}));
}

TEST(WindowsSave, ANewOutputWhoseTemporaryFileCannotBeMadeIsCreatedDirectly)
{
    // A name whose temporary name is too long for the file system (250
    // bytes of UTF-8 on a limit of 255 bytes a name, as on a Samba share or
    // under wine on ext4), and a folder that lets the user create files but
    // not delete them: the output is created and written as a plain program
    // does.
    const std::string long_name = [] {
        std::string name;
        for (int i = 0; i < 82; ++i) {
            name += "\xE6\x97\xA5"; // 日
        }
        return name + ".raw";
    }();
    for (const bool no_delete : {false, true}) {
        seam_guard guard;
        scratch_dir dir;
        const std::string input = no_delete ? "pic.raw" : long_name;
        const std::string output = input.substr(0, input.size() - 3) + "bmp";
        if (no_delete) {
            system_calls.create_file = no_delete_right;
        }
        failure error;
        EXPECT_TRUE(save(dir / output, picture, error)) << no_delete << ": " << error.why;
        EXPECT_EQ(read_wide(wide(dir / output)), picture) << no_delete;
        EXPECT_EQ(names_in(wide(dir.path)), name_list{wide(output)}) << no_delete;
        if (!no_delete) {
            // The real binary too.
            DeleteFileW(wide(dir / output).c_str());
            write_wide(wide(dir / input), test_picture(3, 2));
            const run_result r = convert(dir.path, {"3", "2", input});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_wide(wide(dir / output)), picture);
        }
    }
}

TEST(WindowsSave, NoFileIsMadeUnderTheOutputsNameBeforeThePicture)
{
    // A new output appears under its name complete, by the rename: neither
    // a probe for a dangling link nor anything else creates a file of its
    // name first (a watcher would see an empty picture). As on Windows,
    // where a dangling link is listed.
    seam_guard guard;
    scratch_dir dir;
    system_calls.create_file = recording_create;
    system_calls.under_wine = not_wine;
    created.clear();
    failure error;
    EXPECT_TRUE(save(dir / "pic.bmp", picture, error)) << error.why;
    EXPECT_EQ(read_file(dir / "pic.bmp"), picture);
    ASSERT_FALSE(created.empty());
    for (const std::wstring &name : created) {
        EXPECT_EQ(name.substr(name.find_last_of(L"\\/") + 1).rfind(L".pic.bmp.", 0), 0u) << narrow(name);
    }
}

TEST(WindowsSave, TheTemporaryFileIsHiddenAndTheOutputKeepsItsAttributesWithArchiveSet)
{
    // Hidden while it is written, so that `dir` and Explorer show no stray;
    // the new output gets the earlier one's hidden, system and not-indexed
    // attributes, and ARCHIVE set as any write sets it (a backup that looks
    // for changed files must see it); a new output is not hidden.
    for (const bool existing : {true, false}) {
        seam_guard guard;
        scratch_dir dir;
        if (existing) {
            write_file(dir / "pic.bmp", earlier);
            ASSERT_TRUE(SetFileAttributesW(wide(dir / "pic.bmp").c_str(),
                                           FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
            system_calls.get_information = archived_earlier;
        }
        system_calls.set_information = recording_attributes;
        system_calls.write_file = hidden_write;
        attributes_set = 0;
        written_unhidden = false;
        failure error;
        EXPECT_TRUE(save(dir / "pic.bmp", picture, error)) << error.why;
        EXPECT_FALSE(written_unhidden) << existing;
        const DWORD now = GetFileAttributesW(wide(dir / "pic.bmp").c_str());
        if (existing) {
            EXPECT_EQ(attributes_set,
                      DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_ARCHIVE});
            EXPECT_NE(now & FILE_ATTRIBUTE_HIDDEN, 0u);
        } else {
            EXPECT_EQ(attributes_set, DWORD{FILE_ATTRIBUTE_ARCHIVE});
            EXPECT_EQ(now & FILE_ATTRIBUTE_HIDDEN, 0u);
        }
        EXPECT_NE(now & FILE_ATTRIBUTE_ARCHIVE, 0u) << existing;
        SetFileAttributesW(wide(dir / "pic.bmp").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

TEST(WindowsSave, AStreamOutputIsNotTheInputsOtherStream)
{
    // pic.raw:cam gives pic.raw:bmp: every stream of a file has the file's
    // index, but another stream is another output; a second run replaces
    // the first one's.
    scratch_dir dir;
    write_file(dir / "pic.raw", earlier);
    const bytes raw = test_picture(3, 2);
    write_wide(wide(dir / "pic.raw:cam"), raw);
    for (int run = 0; run < 2; ++run) {
        const run_result r = convert(dir.path, {"3", "2", "pic.raw:cam"});
        EXPECT_EQ(r.status, 0) << run << ": " << r.err;
        EXPECT_EQ(read_wide(wide(dir / "pic.raw:bmp")), picture) << run;
    }
    EXPECT_EQ(read_file(dir / "pic.raw"), earlier);
}

namespace {

// The earlier output as Windows reports it with these attributes.
DWORD reported_attributes = 0;

BOOL WINAPI earlier_with_attributes(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    const BOOL done = GetFileInformationByHandleEx(file, kind, info, size);
    if (done && kind == FileBasicInfo) {
        static_cast<FILE_BASIC_INFO *>(info)->FileAttributes = reported_attributes;
    }
    return done;
}

} // namespace

TEST(WindowsSave, OneDrivesAttributesStayAsAPlainOverwriteKeepsThem)
{
    // Pictures is backed up by OneDrive by default: pinned ("always keep on
    // this device") and unpinned ("free up space") stay on the new output,
    // and so do temporary and offline, as through a plain program's
    // CREATE_ALWAYS; ARCHIVE is set as any write sets it.
    const struct {
        const char *name;
        DWORD attributes;
    } cases[] = {
        {"pinned", 0x80000},
        {"unpinned", 0x100000},
        {"temporary", FILE_ATTRIBUTE_TEMPORARY},
        {"offline", FILE_ATTRIBUTE_OFFLINE},
        {"hidden and pinned", FILE_ATTRIBUTE_HIDDEN | 0x80000},
    };
    for (const auto &c : cases) {
        seam_guard guard;
        scratch_dir dir;
        write_file(dir / "pic.bmp", earlier);
        reported_attributes = c.attributes;
        system_calls.get_information = earlier_with_attributes;
        system_calls.set_information = recording_attributes;
        attributes_set = 0;
        failure error;
        EXPECT_TRUE(save(dir / "pic.bmp", picture, error)) << c.name << ": " << error.why;
        EXPECT_EQ(attributes_set, c.attributes | FILE_ATTRIBUTE_ARCHIVE) << c.name;
        EXPECT_EQ(read_file(dir / "pic.bmp"), picture) << c.name;
        SetFileAttributesW(wide(dir / "pic.bmp").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

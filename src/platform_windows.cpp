// The platform layer on Windows: the wide-character command line in UTF-8,
// binary streams, the input file with 64-bit sizes, pixel memory, file
// identity and writing spans. Saving the output is in save_windows.cpp.
//
// File names travel through the tool as UTF-8 and become UTF-16 only here,
// at the system calls; error codes are GetLastError() values.
#include "platform.h"
#include "windows_text.h"

#include <algorithm>

#include <windows.h>
#include <shellapi.h>

namespace {

// Largest count handed to one ReadFile or WriteFile.
constexpr DWORD max_chunk = DWORD{1} << 30;

bool write_handle(HANDLE handle, const char *data, std::size_t size, int &code)
{
    while (size > 0) {
        DWORD done = 0;
        const auto want = static_cast<DWORD>(std::min<std::size_t>(size, max_chunk));
        if (!WriteFile(handle, data, want, &done, nullptr)) {
            code = static_cast<int>(GetLastError());
            return false;
        }
        data += done;
        size -= done;
    }
    return true;
}

} // namespace

std::string utf8_from_wide(const std::wstring &text)
{
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

std::wstring wide_from_utf8(const std::string &text)
{
    if (text.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string system_reason(int code)
{
    wchar_t *text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::wstring reason = length > 0 ? std::wstring(text, length) : std::wstring();
    LocalFree(text);
    while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r' || reason.back() == L' ')) {
        reason.pop_back();
    }
    if (reason.empty()) {
        return "error " + std::to_string(static_cast<unsigned long>(code));
    }
    return utf8_from_wide(reason);
}

void prepare_process()
{
    // No dialog boxes for a missing disk or a crash: errors come back as codes.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

std::vector<std::string> command_line(int argc, char **argv)
{
    int count = 0;
    wchar_t **words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        args.push_back(utf8_from_wide(words[i]));
    }
    LocalFree(words);
    return args;
}

bool write_stdout(const std::string &text, int &code)
{
    return write_handle(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), text.size(), code);
}

void write_stderr(const std::string &text)
{
    int ignored = 0;
    // Nothing is left to report to if standard error itself fails.
    (void)write_handle(GetStdHandle(STD_ERROR_HANDLE), text.data(), text.size(), ignored);
}

// ---- input -----------------------------------------------------------------

bool open_input(const char *name, input_file &file, failure &error)
{
    error.what = name;
    const std::wstring wide = wide_from_utf8(name);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error.why = "Is a directory";
        return false;
    }
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error.why = system_reason(static_cast<int>(GetLastError()));
        return false;
    }
    LARGE_INTEGER size{};
    const bool regular = GetFileType(handle) == FILE_TYPE_DISK && GetFileSizeEx(handle, &size);
    file = {reinterpret_cast<std::intptr_t>(handle), regular,
            regular ? static_cast<std::int64_t>(size.QuadPart) : 0};
    return true;
}

std::int64_t read_input(const input_file &file, unsigned char *to, std::size_t count, int &code)
{
    DWORD done = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(count, max_chunk));
    if (!ReadFile(reinterpret_cast<HANDLE>(file.handle), to, want, &done, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
            return 0; // the writer of a pipe is gone: the end of the data
        }
        code = static_cast<int>(error);
        return -1;
    }
    return done;
}

bool close_input(input_file &file, int &code)
{
    HANDLE handle = reinterpret_cast<HANDLE>(file.handle);
    file.handle = -1;
    if (!CloseHandle(handle)) {
        code = static_cast<int>(GetLastError());
        return false;
    }
    return true;
}

namespace {

// The volume serial number and file index that name a file, whatever name
// it is reached by.
bool file_identity(const char *name, BY_HANDLE_FILE_INFORMATION &info)
{
    HANDLE handle = CreateFileW(wide_from_utf8(name).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool ok = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    return ok;
}

} // namespace

bool same_file(const char *a, const char *b)
{
    BY_HANDLE_FILE_INFORMATION ia{};
    BY_HANDLE_FILE_INFORMATION ib{};
    return file_identity(a, ia) && file_identity(b, ib) &&
           ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

std::size_t output_name_tail(std::string_view name)
{
    // The last three characters, as UTF-8: a continuation byte is 10xxxxxx.
    std::size_t bytes = 0;
    for (int characters = 0; characters < 3; ++characters) {
        do {
            if (bytes == name.size()) {
                return 0;
            }
            ++bytes;
        } while ((static_cast<unsigned char>(name[name.size() - bytes]) & 0xC0) == 0x80);
    }
    return bytes;
}

// ---- pixel memory ----------------------------------------------------------

void pixel_release::operator()(unsigned char *bytes) const noexcept
{
    (void)mapped;
    VirtualFree(bytes, 0, MEM_RELEASE);
}

pixel_bytes allocate_pixels(std::size_t size)
{
    // Fresh pages come zeroed from the system and are touched only when used.
    void *memory = VirtualAlloc(nullptr, size == 0 ? 1 : size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    return pixel_bytes(static_cast<unsigned char *>(memory), pixel_release{size});
}

// ---- output ----------------------------------------------------------------

bool write_spans(output_sink &sink, byte_span *spans, int count)
{
    for (int i = 0; i < count; ++i) {
        if (!write_handle(reinterpret_cast<HANDLE>(sink.handle),
                          reinterpret_cast<const char *>(spans[i].data), spans[i].size, sink.code)) {
            return false;
        }
    }
    return true;
}

// The platform layer on Windows: the wide-character command line in UTF-8,
// binary streams, the input file with 64-bit sizes, pixel memory, file
// identity and writing spans. Saving the output is in save_windows.cpp.
//
// File names travel through the tool as UTF-8 and become UTF-16 only here,
// at the system calls; error codes are GetLastError() values.
#include "platform.h"
#include "windows_calls.h"
#include "windows_names.h"
#include "windows_text.h"

#include <algorithm>

#include <windows.h>
#include <shellapi.h>

std::uint64_t default_name_seed()
{
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return (std::uint64_t{GetCurrentProcessId()} << 32) ^ static_cast<std::uint64_t>(now.QuadPart);
}

// Wine's ntdll says its version; Windows' has no such export.
bool under_wine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

windows_calls system_calls = {CreateFileW,    CreateFileW,  ReadFile,
                              WriteFile,      ReplaceFileW, MoveFileExW,
                              SetFileInformationByHandle,   GetFileInformationByHandleEx,
                              under_wine,     default_name_seed,
                              SetConsoleCtrlHandler};

namespace {

// Largest count handed to one ReadFile or WriteFile.
constexpr DWORD max_chunk = DWORD{1} << 30;

bool write_handle(HANDLE handle, const char *data, std::size_t size, int &code)
{
    while (size > 0) {
        DWORD done = 0;
        const auto want = static_cast<DWORD>(std::min<std::size_t>(size, max_chunk));
        if (!system_calls.write_file(handle, data, want, &done, nullptr)) {
            code = static_cast<int>(GetLastError());
            return false;
        }
        data += done;
        size -= done;
    }
    return true;
}

} // namespace

// Names are converted as WTF-8: UTF-8 that also carries an unpaired
// surrogate, which Windows allows in a name, as its own three bytes, so that
// every wide name comes back unchanged.
std::string utf8_from_wide(const std::wstring &text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(text[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() &&
            static_cast<std::uint16_t>(text[i + 1]) >= 0xDC00 &&
            static_cast<std::uint16_t>(text[i + 1]) < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint16_t>(text[++i]) - 0xDC00u);
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring wide_from_utf8(const std::string &text)
{
    std::wstring out;
    out.reserve(text.size());
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])); };
    for (std::size_t i = 0; i < text.size();) {
        const std::uint32_t lead = byte(i);
        const int extra = lead < 0x80 ? 0 : lead >= 0xC2 && lead < 0xE0 ? 1 : lead >= 0xE0 && lead < 0xF0 ? 2
                          : lead >= 0xF0 && lead < 0xF5                ? 3
                                                                       : -1;
        std::uint32_t c = extra == 0 ? lead : lead & (0x3Fu >> extra);
        bool valid = extra >= 0;
        for (int k = 1; valid && k <= extra; ++k) {
            valid = i + static_cast<std::size_t>(k) < text.size() && (byte(i + static_cast<std::size_t>(k)) & 0xC0) == 0x80;
            c = (c << 6) | (valid ? byte(i + static_cast<std::size_t>(k)) & 0x3F : 0);
        }
        // Overlong forms and values past U+10FFFF are not characters.
        valid = valid && !(extra == 2 && c < 0x800) && !(extra == 3 && (c < 0x10000 || c > 0x10FFFF));
        if (!valid) {
            out += L'\xFFFD';
            ++i;
            continue;
        }
        i += static_cast<std::size_t>(extra) + 1;
        if (c >= 0x10000) {
            out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
    }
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

namespace {

// A file opened by same_file under `name`, kept for the one that opens it
// next (platform.h).
struct opened_file {
    std::string name;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

opened_file opened_input;
opened_file opened_output;

void forget(opened_file &file)
{
    if (file.handle != INVALID_HANDLE_VALUE) {
        CloseHandle(file.handle);
    }
    file = {};
}

HANDLE take(opened_file &file, const char *name)
{
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (file.handle != INVALID_HANDLE_VALUE && file.name == name) {
        handle = file.handle;
        file = {};
    }
    return handle;
}

HANDLE open_for_reading(const std::wstring &name)
{
    return CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// True for a directory: CreateFileW refuses one with ERROR_ACCESS_DENIED.
bool is_directory(const std::wstring &name)
{
    const DWORD attributes = GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

} // namespace

bool literal_name(const std::wstring &name)
{
    return name.rfind(L"\\\\?\\", 0) == 0;
}

std::wstring extended_path(const std::wstring &full)
{
    if (literal_name(full)) {
        return full;
    }
    if (full.rfind(L"\\\\.\\", 0) == 0) {
        return L"\\\\?\\" + full.substr(4);
    }
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

std::wstring system_name(const std::string &name)
{
    std::wstring wide = wide_from_utf8(name);
    if (wide.size() < MAX_PATH || literal_name(wide)) {
        return wide;
    }
    const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    const DWORD length = size == 0 ? 0 : GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) {
        return wide;
    }
    full.resize(length);
    return extended_path(full);
}

HANDLE open_output(const std::wstring &name)
{
    return system_calls.open_for_writing(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE take_opened_output(const char *name)
{
    return take(opened_output, name);
}

bool open_input(const char *name, input_file &file, failure &error)
{
    error.what = name;
    HANDLE handle = take(opened_input, name);
    if (handle == INVALID_HANDLE_VALUE) {
        const std::wstring wide = system_name(name);
        handle = open_for_reading(wide);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            if (code == ERROR_ACCESS_DENIED && is_directory(wide)) {
                error.why = "Is a directory";
            } else {
                error.why = system_reason(static_cast<int>(code));
            }
            return false;
        }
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
    if (!system_calls.read_file(reinterpret_cast<HANDLE>(file.handle), to, want, &done, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_MORE_DATA) {
            return done; // part of a longer message of a message-mode pipe
        }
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

bool input_in_bands(const input_file &, int &)
{
    return true; // read band by band, by ReadFile at each band's offset
}

namespace {

// The buffer each band is read into, kept for the next (one band at a time).
pixel_bytes band_buffer(nullptr, pixel_release{0});
std::size_t band_buffer_size = 0;

} // namespace

// A file mapping could fault on a cut network file as an exception; reads
// that end early are told plainly.
bool with_input_bytes(const input_file &file, std::uint64_t offset, std::size_t length,
                      band_work work, void *context, bool &cut, int &code)
{
    cut = false;
    if (length > band_buffer_size) {
        band_buffer = allocate_pixels(length);
        band_buffer_size = band_buffer ? length : 0;
        if (!band_buffer) {
            code = ERROR_NOT_ENOUGH_MEMORY;
            return false;
        }
    }
    std::size_t got = 0;
    while (got < length) {
        const std::uint64_t at = offset + got;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD done = 0;
        const auto want = static_cast<DWORD>(std::min<std::size_t>(length - got, max_chunk));
        if (!system_calls.read_file(reinterpret_cast<HANDLE>(file.handle), band_buffer.get() + got, want, &done,
                                    &where)) {
            const DWORD error = GetLastError();
            if (error != ERROR_HANDLE_EOF) {
                code = static_cast<int>(error);
                return false;
            }
            done = 0;
        }
        if (done == 0) {
            cut = true;
            code = ERROR_HANDLE_EOF;
            return false;
        }
        got += done;
    }
    work(band_buffer.get(), context);
    return true;
}

const int read_failure_code = ERROR_READ_FAULT;

bool save_wanted_descriptors(const failure &)
{
    return false; // handles are not counted against a limit
}

std::int64_t input_size_now(const input_file &file, int &code)
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(file.handle), &size)) {
        code = static_cast<int>(GetLastError());
        return -1;
    }
    return static_cast<std::int64_t>(size.QuadPart);
}

namespace {

// The stream a name ends in, "" for the file's own data: "pic.raw:bmp" and
// "pic.raw:bmp:$DATA" name the stream "bmp", in any case.
std::wstring stream_of(const std::wstring &name)
{
    const std::size_t slash = name.find_last_of(L"\\/");
    std::size_t start = slash == std::wstring::npos ? 0 : slash + 1;
    if (start == 0 && name.size() >= 2 && name[1] == L':') {
        start = 2; // C:name, on drive C
    }
    const std::size_t colon = name.find(L':', start);
    if (colon == std::wstring::npos) {
        return {};
    }
    std::wstring stream = name.substr(colon + 1);
    CharUpperBuffW(stream.data(), static_cast<DWORD>(stream.size()));
    if (stream.size() >= 6 && stream.compare(stream.size() - 6, 6, L":$DATA") == 0) {
        stream.resize(stream.size() - 6);
    }
    return stream;
}

} // namespace

// One open for each name, as they are opened later, since every open of a
// pipe is a connection: the input is kept for open_input, and the output,
// when it is a pipe or a device, for save_file. A disk output is compared
// and closed again: a handle open for writing would stop other programs
// from opening it meanwhile, and its name may change before the save. Only
// disk files are compared, by volume serial number and file index, and the
// stream (every stream of a file has the file's index); the output is not
// opened at all when the input is not a disk file.
bool same_file(const char *a, const char *b)
{
    forget(opened_input);
    forget(opened_output);
    HANDLE input = open_for_reading(system_name(a));
    if (input == INVALID_HANDLE_VALUE) {
        return false;
    }
    opened_input = {a, input};
    if (GetFileType(input) != FILE_TYPE_DISK) {
        return false;
    }
    const std::wstring output_name = system_name(b);
    HANDLE output = open_output(output_name);
    if (output == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        // Not writable, perhaps read-only: it may still be the input.
        output = CreateFileW(output_name.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    }
    if (output == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (GetFileType(output) != FILE_TYPE_DISK) {
        opened_output = {b, output};
        return false;
    }
    BY_HANDLE_FILE_INFORMATION ia{};
    BY_HANDLE_FILE_INFORMATION ib{};
    const bool same = GetFileInformationByHandle(input, &ia) && GetFileInformationByHandle(output, &ib) &&
                      ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
                      ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow &&
                      stream_of(system_name(a)) == stream_of(output_name);
    CloseHandle(output);
    return same;
}

const char output_name_unit[] = "characters";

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

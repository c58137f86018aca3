// The few services of the operating system that the converter needs: read
// the input, obtain pixel memory, save the output safely, and name the
// system's reason for an error. On POSIX systems, which are Linux for every
// target built (cmake/targets.txt), so these are Linux units:
//   platform_posix.cpp    streams, the input, pixel memory, writing spans,
//                         the table of system calls (posix_calls.h);
//   save_posix.cpp        saving: the ladder of rungs (its vocabulary in
//                         save_ladder.h, shared with Windows), above
//   save_posix_name.cpp   where the output's name leads, its stored
//                         spelling, same_file (save_posix_name.h);
//   save_posix_carry.cpp  what a replacement keeps (save_posix_carry.h).
// On Windows: platform_windows.cpp and save_windows.cpp, sharing
// windows_names.h (names and paths) and windows_text.h (UTF-8 and UTF-16),
// their calls in a table too (windows_calls.h). Everything else is shared.
#ifndef RGBX2BMP_PLATFORM_H
#define RGBX2BMP_PLATFORM_H

#include "rgbx2bmp.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The system's text for an error code (errno, or GetLastError() on
// Windows), on one line, without a trailing line end.
std::string system_reason(int code);

// Done once when the run starts: a file-size limit then shows as an error of
// the write ("File too large") instead of a signal that ends the process.
void prepare_process();

// The arguments as byte strings: argv as given, or on Windows the
// wide-character command line in UTF-8.
std::vector<std::string> command_line(int argc, char **argv);

// Writes `text` to standard output or standard error exactly as given (no
// line-end translation). False with `code` on failure.
bool write_stdout(const std::string &text, int &code);
void write_stderr(const std::string &text);

// ---- input -----------------------------------------------------------------

struct input_file {
    std::intptr_t handle;
    bool regular;       // a regular file, whose size below is known
    std::int64_t size;  // the size the system reports: a hint, not a promise
};

// Opens `name` for binary reading. Fails with the system's reason, and with
// "Is a directory" for a directory.
bool open_input(const char *name, input_file &file, failure &error);

// Reads up to `count` bytes: returns the count read, 0 at the end of the
// data, or -1 with the system's error in `code`. Interrupted reads are
// resumed.
std::int64_t read_input(const input_file &file, unsigned char *to,
                        std::size_t count, int &code);

// Closes the input. False with the system's error in `code`.
bool close_input(input_file &file, int &code);

// How many bytes at the end of `name` the output name replaces: its last
// three bytes, or on Windows its last three characters; 0 when the name is
// too short.
std::size_t output_name_tail(std::string_view name);

// What output_name_tail counts, as the message for a name too short says it:
// "bytes", or on Windows "characters".
extern const char output_name_unit[];

// True when both names exist and are the same file (a hard link, a
// symbolic link, another spelling on a case-insensitive file system). Two
// spellings that differ only in case, where the file system may match
// names regardless of case and the directory cannot be listed to tell,
// count as the same file: the input is never written over.
// On Windows each name is opened once here and kept where a second open
// would differ: the input (read by open_input of the same name next), and
// an output that is a pipe or a device (one open is one connection; taken
// by save_file of the same name). A disk output is compared and closed, and
// opened again when it is saved. Without a call here first, open_input and
// save_file open their names themselves.
bool same_file(const char *a, const char *b);

// ---- output ----------------------------------------------------------------

// The six characters from [a-z0-9] that end a temporary file's name
// (".NAME.XXXXXX"), spread from `seed` by the splitmix64 finaliser.
inline std::string temporary_suffix(std::uint64_t seed)
{
    std::uint64_t x = seed;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    x ^= x >> 31;
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        suffix += digits[x % 36];
        x /= 36;
    }
    return suffix;
}

// A piece of the output, in the order it is written.
struct byte_span {
    const unsigned char *data;
    std::size_t size;
};

// Where the output's bytes go while it is being saved; `code` holds the
// system's error once a write has failed. `stop`, when set, is asked after
// each write: true ends the writing there (EINTR), as when a held signal
// that would end the run waits to be delivered.
struct output_sink {
    std::intptr_t handle;
    int code;
    bool (*stop)() = nullptr;
};

// The most spans handed to one write_spans call.
inline constexpr int max_spans = 1024;

// Writes every byte of spans[0..count) in order; the spans are used up.
// False, with sink.code set, when a write fails.
bool write_spans(output_sink &sink, byte_span *spans, int count);

// Writes the whole content of the output into `sink`, from its first byte;
// false when a write failed. May be called more than once in one save.
using output_producer = bool (*)(output_sink &sink, const void *context);

// Saves a file of exactly `size` bytes, made by `produce`, under `name`, so
// that only the content of what the name stands for changes:
//  - a symbolic link is followed where the system would follow it for a
//    plain open by this user, and what it names is saved; the link stays;
//  - a new file, or a regular file whose owner, group, permission bits
//    (less setuid and setgid), attributes and flags can be carried over and
//    that has no other links, is replaced atomically: a failure or a kill
//    leaves the earlier file as it was and no temporary file;
//  - otherwise the file is written in place, as a plain program writes it
//    (a regular file after its final size is reserved), and something that
//    is not a regular file (a FIFO, a device) is written into.
// Whatever a plain program could write there, this writes; what the system
// would refuse it, this refuses, with the system's reason.
bool save_file(const char *name, std::uint64_t size, output_producer produce,
               const void *context, failure &error);

#endif

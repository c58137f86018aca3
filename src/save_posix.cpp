// Saving the output on POSIX systems. Three rules:
//  - only the content changes: owner, group, permission bits, ACL and other
//    extended attributes, inode flags, links, file type and the name's
//    spelling stay, and no failure or kill leaves a partial output or a
//    stray file;
//  - every job that a plain open(O_WRONLY | O_CREAT | O_TRUNC) and write
//    could do in the same place, the tool does too;
//  - what the kernel would refuse that plain write by the same user, the
//    tool refuses too.
// Every step beyond the plain write is an improvement with a way back.
//
// The name is followed to what it stands for (save_posix_name.cpp), then
// the output is saved by the first of these that works:
//   1. an unnamed temporary file (O_TMPFILE), filled and linked in: a kill
//      leaves nothing;
//   2. a hidden named temporary file, ".NAME.XXXXXX", filled and renamed
//      over the name; SIGTERM, SIGINT and SIGHUP are held meanwhile, so
//      that they end the run only once it is removed;
//   3. the file itself: a new one created and written, an old one written
//      in place after its final size is reserved, as a plain tool would.
// An old regular file is replaced (1 or 2) only when everything of it can
// be carried over to the new one (save_posix_carry.cpp) and it has no
// other links; anything that is not a regular file (a FIFO, a device) is
// written into.
#include "platform.h"
#include "posix_calls.h"
#include "save_posix_carry.h"
#include "save_posix_name.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

#ifdef NAME_MAX
constexpr std::size_t name_max = NAME_MAX;
#else
constexpr std::size_t name_max = 255;
#endif

// What the save is to write.
struct job {
    std::uint64_t size;
    output_producer produce;
    const void *context;
};

// How a step ended: the output is saved, the save failed (with the code),
// the next step is to be tried, the file itself is to be written, or the
// name changed meanwhile (the save starts again).
enum class outcome { saved, failed, next, in_place, changed };

struct result {
    outcome how;
    int code = 0;
};

// The old file at the target: open for writing while it is needed, closed
// before it is renamed over (some file systems cannot rename over an open
// file). For a new output, `exists` is false.
struct old_file {
    bool exists = false;
    int fd = -1;
    struct stat info {};
};

// Closes the old file, which was only read from.
void let_go(old_file &old)
{
    if (old.fd >= 0) {
        (void)system_calls.close(old.fd);
        old.fd = -1;
    }
}

bool short_of_descriptors(int code)
{
    return code == EMFILE || code == ENFILE;
}

bool short_of_space(int code)
{
    return code == ENOSPC || code == EDQUOT;
}

bool signal_pending();

bool fill(int fd, const job &j, bool stop_on_signal, int &code)
{
    output_sink sink{fd, 0, stop_on_signal ? signal_pending : nullptr};
    if (!j.produce(sink, j.context)) {
        code = sink.code;
        return false;
    }
    return true;
}

// ---- the signals that a named temporary file must outlive --------------------

// A held SIGTERM, SIGINT or SIGHUP that would end the run (one that is
// ignored would not) waits to be delivered.
bool signal_pending()
{
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return false;
    }
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction action {};
        if (sigismember(&pending, signal) == 1 && sigaction(signal, nullptr, &action) == 0 &&
            action.sa_handler != SIG_IGN) {
            return true;
        }
    }
    return false;
}

// SIGTERM, SIGINT and SIGHUP are held while a named temporary file exists;
// write_spans stops at one that comes and would end the run.
struct held_signals {
    sigset_t before;
};

held_signals hold_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&set, signal);
    }
    held_signals held{};
    (void)sigprocmask(SIG_BLOCK, &set, &held.before); // cannot fail for valid signals
    return held;
}

// A held signal that came meanwhile ends the run here, or, if it is
// ignored, is dropped.
void release_signals(const held_signals &held)
{
    (void)sigprocmask(SIG_SETMASK, &held.before, nullptr);
}

// ---- temporary files -----------------------------------------------------------

// ".NAME.XXXXXX" for `base`, NAME cut on a character boundary to keep within
// NAME_MAX bytes (and so within 255 characters where names are counted so).
std::string hidden_name(const std::string &base, unsigned attempt)
{
    std::size_t keep = std::min(base.size(), name_max - 8);
    while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) {
        --keep; // not inside a UTF-8 character
    }
    std::string name = ".";
    name.append(base, 0, keep);
    name += '.';
    name += temporary_suffix(system_calls.name_seed() + attempt * 0x9E3779B97F4A7C15u);
    return name;
}

// Makes `name` a hidden name in the directory for a new file: `make` is
// tried with new names while they are taken. The code of the last try.
template <typename make_at>
int make_hidden(const target &t, std::string &name, make_at make)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        name = hidden_name(t.base, attempt);
        if (make(name)) {
            return 0;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    name.clear();
    return errno;
}

// Links the unnamed file `fd` in as `name`, through /proc.
int link_unnamed(const target &t, int fd, const std::string &name)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return system_calls.linkat(AT_FDCWD, self.c_str(), t.dir, name.c_str(), AT_SYMLINK_FOLLOW);
}

// Gives the new file `fd` what the old file has; a new output keeps what its
// creation gave it.
bool carry_over(const old_file &old, int fd)
{
    return !old.exists || (carry_flags(old.fd, fd) && carry_identity(old.fd, old.info, fd));
}

// Closes a filled temporary file that is to stay.
bool close_filled(int fd, int &code)
{
    if (system_calls.close(fd) != 0) {
        code = errno;
        return false;
    }
    return true;
}

// Closes the filled temporary file `fd`, named `name`, and renames it over
// the old file, let go first; the temporary is removed if either fails. A
// directory that refuses the rename leaves the file itself to be written.
result rename_over(const target &t, int fd, const std::string &name, old_file &old)
{
    result r{outcome::saved};
    let_go(old);
    if (!close_filled(fd, r.code)) {
        r.how = outcome::failed;
    } else if (system_calls.renameat(t.dir, name.c_str(), t.dir, t.base.c_str()) != 0) {
        r = {outcome::in_place, errno};
    }
    if (r.how != outcome::saved) {
        (void)unlinkat(t.dir, name.c_str(), 0);
    }
    return r;
}

// ---- 1. an unnamed temporary file ------------------------------------------------

result through_unnamed(const target &t, old_file &old, const job &j)
{
#ifdef O_TMPFILE
    // A new file gets its permissions from its creation, as a plain open
    // gives them (0666 through the umask or the directory's default ACL).
    const int fd = system_calls.openat(t.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                                       old.exists ? 0600 : 0666);
    if (fd < 0) {
        // Any refusal (no unnamed files on this file system, a sandbox, a
        // directory we may not write): the named file is tried.
        return {short_of_descriptors(errno) ? outcome::in_place : outcome::next, errno};
    }
    int code = 0;
    if (!carry_over(old, fd)) {
        (void)system_calls.close(fd); // thrown away
        return {outcome::in_place};
    }
    if (!fill(fd, j, false, code)) {
        (void)system_calls.close(fd);
        return {short_of_space(code) ? outcome::in_place : outcome::failed, code};
    }
    if (!old.exists) {
        if (link_unnamed(t, fd, t.base) == 0) {
            if (close_filled(fd, code)) {
                return {outcome::saved};
            }
            (void)unlinkat(t.dir, t.base.c_str(), 0); // it was ours, and is not sound
            return {outcome::failed, code};
        }
        code = errno;
        (void)system_calls.close(fd);
        // The name was taken meanwhile: start again. Any other refusal (no
        // /proc, a sandbox): the named file is tried.
        return {code == EEXIST ? outcome::changed : outcome::next, code};
    }
    // A replacement: the file is named, then renamed over the old one.
    std::string name;
    const held_signals held = hold_signals();
    code = make_hidden(t, name, [&](const std::string &n) { return link_unnamed(t, fd, n) == 0; });
    if (code != 0) {
        release_signals(held);
        (void)system_calls.close(fd);
        return {outcome::next, code};
    }
    const result r = rename_over(t, fd, name, old);
    release_signals(held);
    return r;
#else
    (void)t, (void)old, (void)j;
    return {outcome::next};
#endif
}

// ---- 2. a hidden named temporary file --------------------------------------------

result through_named(const target &t, old_file &old, const job &j)
{
    std::string name;
    int fd = -1;
    const held_signals held = hold_signals();
    int code = make_hidden(t, name, [&](const std::string &n) {
        fd = system_calls.openat(t.dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 old.exists ? 0600 : 0666);
        return fd >= 0;
    });
    if (code != 0) {
        release_signals(held);
        return {outcome::in_place, code}; // the directory refuses new names
    }
    result r{outcome::saved};
    if (!carry_over(old, fd)) {
        r.how = outcome::in_place;
    } else if (!fill(fd, j, true, r.code)) {
        r.how = short_of_space(r.code) ? outcome::in_place : outcome::failed;
    }
    if (r.how == outcome::saved) {
        r = rename_over(t, fd, name, old);
    } else {
        (void)system_calls.close(fd); // thrown away
        (void)unlinkat(t.dir, name.c_str(), 0);
    }
    release_signals(held);
    return r;
}

// ---- 3. the file itself ------------------------------------------------------

// Writes the whole output into `fd` from its start. A regular file is
// checked against the file-size limit and has its final size reserved
// first, so that neither shows in the middle of the old content, and is cut
// to that size at the end.
bool write_whole(int fd, bool regular, const job &j, int &code)
{
    if (!regular) {
        return fill(fd, j, false, code);
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        j.size > limit.rlim_cur) {
        code = EFBIG;
        return false;
    }
    const auto length = static_cast<off_t>(j.size);
    if (system_calls.reserve(fd, length) != 0 && short_of_space(errno)) {
        code = errno; // any other refusal: the space is not reserved, that is all
        return false;
    }
    if (!fill(fd, j, false, code)) {
        return false;
    }
    if (system_calls.ftruncate(fd, length) != 0) {
        code = errno;
        return false;
    }
    return true;
}

// A new output created directly, as a plain tool does; removed again if it
// cannot be written in full.
result create_directly(const target &t, const job &j)
{
    const int fd = system_calls.openat(t.dir, t.base.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return {errno == EEXIST ? outcome::changed : outcome::failed, errno};
    }
    int code = 0;
    const bool written = write_whole(fd, true, j, code);
    if (system_calls.close(fd) == 0 && written) {
        return {outcome::saved};
    }
    code = written ? errno : code;
    (void)unlinkat(t.dir, t.base.c_str(), 0); // ours, and not sound
    return {outcome::failed, code};
}

// The old file written in place, opened again if it was let go. One deleted
// meanwhile is saved anew.
result write_into(const target &t, old_file &old, const job &j)
{
    if (old.fd < 0) {
        old.fd = system_calls.openat(t.dir, t.base.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
        if (old.fd < 0) {
            return {errno == ENOENT || errno == ELOOP ? outcome::changed : outcome::failed, errno};
        }
    }
    const bool regular = S_ISREG(old.info.st_mode);
    int code = 0;
    if (!write_whole(old.fd, regular, j, code)) {
        return {outcome::failed, code};
    }
    struct stat after {};
    // A process's open file may have no name (deleted, a memfd): it is what
    // the link stands for all the same.
    if (regular && !t.magic && fstat(old.fd, &after) == 0 && after.st_nlink == 0) {
        return {outcome::changed};
    }
    return {outcome::saved};
}

// ---- the ladder ----------------------------------------------------------------

// Saves into the target `t`, where `old` is.
result save_at(const target &t, old_file &old, const job &j)
{
    result r{outcome::next};
    // Another link to the old file would keep the old content; something
    // that is not a regular file is what the name stands for.
    if (old.exists && (!S_ISREG(old.info.st_mode) || old.info.st_nlink > 1 || t.magic)) {
        r.how = outcome::in_place;
    }
    // A directory that keeps every name would keep a temporary name too.
    if (r.how == outcome::next && old.exists && names_stay(t)) {
        r.how = outcome::in_place;
    }
    // A rename could change a spelling that cannot be checked; a plain write keeps it.
    if (r.how == outcome::next && old.exists && t.spelling_unknown) {
        r.how = outcome::in_place;
    }
    if (r.how == outcome::next) {
        r = through_unnamed(t, old, j);
    }
    if (r.how == outcome::next && (old.exists || !names_stay(t))) {
        r = through_named(t, old, j);
    }
    if (r.how == outcome::next || r.how == outcome::in_place) {
        r = old.exists ? write_into(t, old, j) : create_directly(t, j);
    }
    return r;
}

// Opens the old file as a plain tool would, short of cutting it: the kernel
// refuses what it would refuse that tool (a file the user may not write,
// an immutable or append-only one, a busy program, a socket, a directory).
result save_existing(target &t, const job &j)
{
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (t.magic ? 0 : O_CREAT | O_NOFOLLOW);
    old_file old{true, system_calls.openat(t.dir, t.base.c_str(), flags, 0666)};
    if (old.fd < 0) {
        // ELOOP: the name became a link meanwhile; start again.
        return {errno == ELOOP && !t.magic ? outcome::changed : outcome::failed, errno};
    }
    result r{outcome::failed};
    if (fstat(old.fd, &old.info) != 0) {
        r.code = errno;
    } else {
        keep_stored_spelling(t);
        r = save_at(t, old, j);
    }
    // Errors of a close after writing count; of one only read from, not.
    if (old.fd >= 0 && system_calls.close(old.fd) != 0 && r.how == outcome::saved &&
        S_ISREG(old.info.st_mode)) {
        r = {outcome::failed, errno};
    }
    return r;
}

// With only one descriptor to spare: the plain tool's way, which needs no
// more, but still with the space reserved first and an unsound new file
// removed.
result write_plainly(const char *name, const job &j)
{
    struct stat info {};
    const bool created = stat(name, &info) != 0;
    const int fd = system_calls.openat(AT_FDCWD, name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0 || fstat(fd, &info) != 0) {
        const int code = errno;
        if (fd >= 0) {
            (void)system_calls.close(fd);
        }
        return {outcome::failed, code};
    }
    int code = 0;
    bool ok = write_whole(fd, S_ISREG(info.st_mode), j, code);
    if (system_calls.close(fd) != 0 && ok) {
        code = errno;
        ok = false;
    }
    struct stat now {};
    if (!ok && created && lstat(name, &now) == 0 && now.st_ino == info.st_ino && now.st_dev == info.st_dev) {
        (void)unlink(name);
    }
    return {ok ? outcome::saved : outcome::failed, code};
}

} // namespace

bool save_file(const char *name, std::uint64_t size, output_producer produce,
               const void *context, failure &error)
{
    error.what = name;
    const job j{size, produce, context};
    result r{outcome::changed};
    // The name can change under the save (a link put in, the old file
    // deleted); each time it starts again, a few times.
    for (int attempt = 0; attempt < 8 && r.how == outcome::changed; ++attempt) {
        target t;
        int code = 0;
        if (!find_target(name, t, code)) {
            r = {outcome::failed, code};
        } else {
            old_file none;
            r = t.exists ? save_existing(t, j) : save_at(t, none, j);
            (void)close(t.dir); // only looked up in
        }
        if (r.how == outcome::failed && short_of_descriptors(r.code)) {
            r = write_plainly(name, j);
        }
    }
    if (r.how == outcome::saved) {
        return true;
    }
    error.why = system_reason(r.how == outcome::changed ? EAGAIN : r.code);
    return false;
}

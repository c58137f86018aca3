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
// A Linux unit, as every POSIX unit is (O_TMPFILE, linking through /proc,
// Linux's signals): no other POSIX system is built.
//
// The name is followed to what it stands for (save_posix_name.cpp), then
// the ladder, save_at, tries these rungs in turn; why each gives way to the
// next is said in one place, give_way, beside it:
//   1. through_temporary: a temporary file (struct temporary), made unnamed
//      (O_TMPFILE) or else under a hidden name ".NAME.XXXXXX", filled, and
//      linked in or renamed over the name. A failure leaves nothing, and so
//      does a kill: an unnamed file has no name to leave, and while the
//      temporary has one, every signal that would end the run is held until
//      the name is gone (but SIGKILL, and the faults of the process itself);
//   2. the file itself, written by one writer, write_itself, as a plain
//      tool writes it: a new output created (and removed again, while it is
//      ours, if that fails), an old one rewritten once the room it must grow
//      by is reserved and its cut to size found allowed, or something that
//      is not a regular file (a FIFO, a device) written into. The plain way
//      (out of descriptors, or a name that keeps changing) is the same
//      writer, opening the name as given.
// An old regular file is replaced (1) only when everything of it can be
// carried over to the new one (save_posix_carry.cpp) and it has no other
// links.
#include "platform.h"
#include "posix_calls.h"
#include "save_ladder.h"
#include "save_posix_carry.h"
#include "save_posix_name.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t name_max = NAME_MAX;

struct result {
    outcome how;
    int code = 0;
};

// Where a rung, or the opening of the old file before them, stopped;
// give_way tells what follows from it.
enum class step {
    done,           // the output is saved (the old file open and as looked up)
    looking_again,  // looking at the old name again, just before its open
    opening_old,    // opening the old file (or asking whether it may be written)
    opening_linked, // opening what a process's open file under /proc stands for
    asking_old,     // asking the old file, once open, what it is
    swapped,        // another file had taken the old name by its open
    making_unnamed, // making an unnamed temporary
    making_hidden,  // making a hidden name (or holding the signals)
    naming_unnamed, // naming the unnamed temporary through /proc
    carrying,       // giving the new file the old one's owner, mode, attributes, flags
    filling,        // writing the output
    linking_in,     // linking a new output's unnamed temporary in
    closing,        // closing the file written
    renaming,       // renaming over the name
    creating,       // creating a new output (directly, or the plain way)
    reopening,      // opening the old file again, once let go
    vanished,       // the file written into lost its name meanwhile
};

struct stop {
    step where;
    int code = 0;
};

bool short_of_descriptors(int code)
{
    return code == EMFILE || code == ENFILE;
}

bool short_of_space(int code)
{
    return code == ENOSPC || code == EDQUOT;
}

// The old file at the target: open for writing while it is needed, let go as
// soon as a replacement has what it must carry over (a file system may keep
// a file that is open while it is renamed over: FUSE's .fuse_hiddenNNNN).
// On FUSE and overlayfs it is open only as a path until it is to be written
// itself (see open_existing). For a new output, `exists` is false: the file
// that the writer of the file itself (write_itself) makes there is
// described here once open.
struct old_file {
    bool exists = false;
    int fd = -1;
    struct stat info {};
    bool path_only = false;
    bool in_place_only = false;   // open for writing on FUSE (see open_existing)
    bool truncate_first = false;  // on FUSE: written in place as a plain tool writes it
    bool attributes_read = false; // `attributes` holds what is to be carried over
    attribute_list attributes;
};

// Closes the old file, which was only read from.
void let_go(old_file &old)
{
    if (old.fd >= 0) {
        (void)system_calls.close(old.fd);
        old.fd = -1;
    }
}

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes `name` in `dir` where it is still the file this run made, `made`
// (its inode, with one link): a file another program put in its place, or
// linked to meanwhile, stays.
void remove_if_ours(int dir, const char *name, const struct stat &made)
{
    struct stat now {};
    if (system_calls.fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(now, made) &&
        now.st_nlink == 1) {
        (void)system_calls.unlinkat(dir, name, 0);
    }
}

// ---- the signals a hidden name must outlive --------------------------------

// Calls `use` with every signal whose default action ends the process,
// real-time ones included, but SIGKILL and SIGSTOP, which cannot be held,
// and the faults the process raises itself (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS), which the kernel delivers at once, held or not.
template <typename each>
void for_each_ending_signal(each use)
{
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                             SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR}) {
        use(signal);
    }
#ifdef SIGSTKFLT
    use(SIGSTKFLT); // not on every processor Linux runs on
#endif
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        use(signal);
    }
}

sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for_each_ending_signal([&](int signal) { (void)sigaddset(&set, signal); });
    return set;
}

// The signal mask from before the hold (one temporary holds the signals at
// a time): a signal blocked already stays blocked after the hold.
sigset_t mask_before_hold;

// A held signal waits to be delivered that will end the run (one that is
// ignored, has a handler or was blocked before would not): the writing
// stops there, so that the temporary goes first.
bool ending_signal_pending()
{
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return false;
    }
    bool ends = false;
    for_each_ending_signal([&](int signal) {
        struct sigaction action {};
        ends = ends || (sigismember(&pending, signal) == 1 && sigismember(&mask_before_hold, signal) != 1 &&
                        sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_DFL);
    });
    return ends;
}

bool fill(int fd, const job &j, bool (*stop_when)(), int &code)
{
    output_sink sink{fd, 0, stop_when};
    if (!j.produce(sink, j.context)) {
        code = sink.code;
        return false;
    }
    return true;
}

// ---- the temporary file -------------------------------------------------------

// A temporary file in the output's directory: made unnamed, or under a
// hidden name; filled; then committed under the output's name or
// discarded. While it has a name, the signals that would end the run are
// held, so that the name goes before they end it.
struct temporary {
    int dir = -1;          // its directory (the target's; not closed here)
    int fd = -1;           // open for writing; -1 once closed
    std::string name;      // its hidden name; empty while it has none
    bool holding = false;  // the ending signals are held
    sigset_t before {};    // the signal mask to go back to
};

// The one way a temporary goes: closed, its name removed, the signals let
// go (one that came meanwhile ends the run here, or, ignored, is dropped).
// Safe to call again.
void discard_temporary(temporary &tmp)
{
    if (tmp.fd >= 0) {
        (void)system_calls.close(tmp.fd); // thrown away
        tmp.fd = -1;
    }
    if (!tmp.name.empty()) {
        (void)system_calls.unlinkat(tmp.dir, tmp.name.c_str(), 0);
        tmp.name.clear();
    }
    if (tmp.holding) {
        (void)system_calls.sigprocmask(SIG_SETMASK, &tmp.before, nullptr);
        tmp.holding = false;
    }
}

// Holds the ending signals before the temporary gets a name. 0, or the code.
int hold_signals(temporary &tmp)
{
    if (!tmp.holding) {
        const sigset_t set = ending_signals();
        if (system_calls.sigprocmask(SIG_BLOCK, &set, &tmp.before) != 0) {
            return errno;
        }
        mask_before_hold = tmp.before;
        tmp.holding = true;
    }
    return 0;
}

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

// Gives the temporary a hidden name with `make`, tried with new names while
// they are taken. 0, or the code of the last try.
template <typename make_at>
int make_hidden(const target &t, temporary &tmp, make_at make)
{
    if (const int code = hold_signals(tmp)) {
        return code;
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::string name = hidden_name(t.base, attempt);
        if (make(name)) {
            tmp.name = std::move(name);
            return 0;
        }
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

// Links the unnamed file `fd` in as `name`, through /proc.
int link_unnamed(const target &t, int fd, const std::string &name)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return system_calls.linkat(AT_FDCWD, self.c_str(), t.dir, name.c_str(), AT_SYMLINK_FOLLOW);
}

// Makes the temporary in t's directory, unnamed or hidden-named. A new
// output gets its permissions from its creation, as a plain open gives them
// (0666 through the umask or the directory's default ACL); a replacement's
// are the old file's, given once nobody else can open it. 0, or the code.
int make_temporary(const target &t, bool unnamed, bool replacing, temporary &tmp)
{
    tmp.dir = t.dir;
    const mode_t mode = replacing ? 0600 : 0666;
    if (unnamed) {
        tmp.fd = system_calls.openat(t.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        return tmp.fd >= 0 ? 0 : errno;
    }
    return make_hidden(t, tmp, [&](const std::string &name) {
        tmp.fd = system_calls.openat(t.dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                     mode);
        if (tmp.fd < 0 && errno != EEXIST) {
            // A sandbox may let a file be made but not opened for writing
            // (Landlock's MAKE_REG without WRITE_FILE): a name this run may
            // have made goes again. Nobody else picks the same six random
            // characters at that instant.
            const int code = errno;
            (void)system_calls.unlinkat(t.dir, name.c_str(), 0);
            errno = code;
        }
        return tmp.fd >= 0;
    });
}

// Puts the filled temporary under t's name: a new output's unnamed file is
// linked in, anything else renamed over the name. Before a rename over an
// old file its data is written to the disk: a file system may put the
// rename on disk before the data (XFS), and a power cut would leave an
// empty file where the old picture was. The temporary is closed first, so
// that an error of its close is known and it is not open over the rename.
stop commit_temporary(const target &t, temporary &tmp, bool replacing)
{
    if (tmp.name.empty() && !replacing) {
        if (link_unnamed(t, tmp.fd, t.base) != 0) {
            return {step::linking_in, errno};
        }
        tmp.name = t.base; // still the temporary's, to remove, until its close is known
        const int fd = std::exchange(tmp.fd, -1);
        if (system_calls.close(fd) != 0) {
            return {step::closing, errno};
        }
        tmp.name.clear(); // the output's now
        return {step::done};
    }
    // Before an unnamed file gets its hidden name: writing a big file back
    // takes a while, and a SIGKILL meanwhile would leave the name.
    if (replacing) {
        (void)system_calls.data_to_disk(tmp.fd); // an error shows at the close, if at all
    }
    if (tmp.name.empty()) {
        const int fd = tmp.fd;
        if (const int code = make_hidden(t, tmp, [&](const std::string &name) { return link_unnamed(t, fd, name) == 0; })) {
            return {step::naming_unnamed, code};
        }
    }
    const int fd = std::exchange(tmp.fd, -1);
    if (system_calls.close(fd) != 0) {
        return {step::closing, errno};
    }
    if (system_calls.renameat(t.dir, tmp.name.c_str(), t.dir, t.base.c_str()) != 0) {
        return {step::renaming, errno};
    }
    tmp.name.clear(); // it is the output's name now
    return {step::done};
}

// The flags of an open of the old file for writing (see open_existing).
int old_file_flags(const target &t)
{
    return O_WRONLY | O_NOCTTY | O_CLOEXEC | (t.magic ? 0 : O_CREAT | O_NOFOLLOW);
}

// The flags of an open of the old file only as a path.
constexpr int path_flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// Where the file itself is opened and how: the directory and the name, the
// flags of the open (O_TRUNC is added where the cut is refused), and whether
// a change of the name meanwhile starts the save again (the plain way minds
// none).
struct place {
    int dir;
    const char *name;
    int flags;
    bool minds_change;
};

// The old file's place: as open_existing opened it, but without O_CREAT.
place old_place(const target &t)
{
    return {t.dir, t.base.c_str(), old_file_flags(t) & ~O_CREAT, !t.magic};
}

// Opens `file` at `p` with `flags`, letting go of it first if it was open.
// Where an old file is expected, another file under the name counts as the
// name changed; but one that O_TRUNC has cut is what the name stands for
// now, written as a plain tool would write it.
stop open_at(const place &p, old_file &file, int flags)
{
    let_go(file);
    file.path_only = (flags & O_PATH) != 0;
    file.fd = system_calls.openat(p.dir, p.name, flags, 0666);
    if (file.fd < 0) {
        return {file.exists ? step::reopening : step::creating, errno};
    }
    struct stat now {};
    if (system_calls.fstat(file.fd, &now) != 0) {
        return {file.exists ? step::reopening : step::filling, errno};
    }
    if (file.exists && p.minds_change && (flags & O_TRUNC) == 0 && !same_inode(now, file.info)) {
        return {step::reopening, ENOENT};
    }
    file.info = now;
    return {step::done};
}

// Gives the new file `fd` what the old file has; a new output keeps what its
// creation gave it.
bool carry_over(const old_file &old, int fd)
{
    return !old.exists || (carry_flags(old.fd, fd) && carry_identity(old.attributes, old.info, fd));
}

// ---- 1. through a temporary file ----------------------------------------------

stop through_temporary(const target &t, old_file &old, const job &j, bool unnamed)
{
    if (old.exists && old.fd < 0) { // let go by the rung before
        const place p = old_place(t);
        if (const stop again = open_at(p, old, old.path_only ? path_flags : p.flags); again.where != step::done) {
            return again;
        }
    }
    // What cannot be carried is known before a new file is made.
    if (old.exists && !old.attributes_read) {
        if (!read_attributes(old.fd, old.attributes)) {
            return {step::carrying};
        }
        old.attributes_read = true;
    }
    temporary tmp;
    stop s{step::done};
    int code = make_temporary(t, unnamed, old.exists, tmp);
    if (code != 0) {
        s = {unnamed ? step::making_unnamed : step::making_hidden, code};
    } else if (!carry_over(old, tmp.fd)) {
        s = {step::carrying};
    } else {
        let_go(old);
        if (!fill(tmp.fd, j, tmp.holding ? ending_signal_pending : nullptr, code)) {
            s = {step::filling, code};
        } else {
            s = commit_temporary(t, tmp, old.exists);
        }
    }
    discard_temporary(tmp);
    return s;
}

// ---- 2. the file itself, as a plain tool writes it -------------------------------

// Writes the whole output into `fd`, a regular file of `size_now` bytes, so
// that it ends as a plain open(O_TRUNC) and write would leave it, but with
// the old content kept until the output is known to fit. A file that must
// be truncated and cannot be (a sandbox that refuses ftruncate) gives
// `cut_refused`; nothing is written then.
bool write_whole(int fd, off_t size_now, const job &j, bool &cut_refused, int &code)
{
    cut_refused = false;
    rlimit limit{};
    if (system_calls.getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        j.size > limit.rlim_cur) {
        code = EFBIG; // as the write past the limit would fail, but before it
        return false;
    }
    const auto length = static_cast<off_t>(j.size);
    // The cut at the end must be allowed before the first byte is written
    // (Landlock without TRUNCATE, a seccomp filter): cut to its own size.
    if (size_now > 0 && system_calls.ftruncate(fd, size_now) != 0) {
        code = errno;
        cut_refused = code == EACCES || code == EPERM || code == ENOSYS;
        return false;
    }
    // Only what the old content does not cover: a file system that reserves
    // the whole range first (XFS) would refuse what fits.
    if (length > size_now && system_calls.reserve(fd, size_now, length - size_now) != 0 &&
        short_of_space(errno)) {
        code = errno; // any other refusal: the space is not reserved, that is all
        return false;
    }
    if (!fill(fd, j, nullptr, code)) {
        // Copy-on-write (btrfs) needs new blocks for the old ones rewritten,
        // which no reservation promised: as a plain write does, the old
        // content goes first and its blocks with it.
        if (!short_of_space(code) || size_now == 0 || system_calls.ftruncate(fd, 0) != 0) {
            return false;
        }
        if (system_calls.lseek(fd, 0, SEEK_SET) != 0) { // written again from its first byte
            code = errno;
            return false;
        }
        size_now = 0;
        if (!fill(fd, j, nullptr, code)) {
            return false;
        }
    }
    if (size_now > length && system_calls.ftruncate(fd, length) != 0) {
        code = errno;
        return false;
    }
    return true;
}

// The one writer of the file itself, as a plain tool writes it: `file` opened
// at `p` unless it is open for writing already, written whole, and closed.
// An old file (file.exists) is rewritten in place, its data sent to the disk;
// a file this writer made (none was expected) is ours to remove while it has
// our inode and one link, and goes again if it cannot be written in full. A
// sandbox that refuses the cut gets the plain tool's open(O_TRUNC) instead,
// which the kernel refuses where it refuses the cut (Landlock) and lets
// through where only ftruncate is barred (seccomp); so does an old file of
// overlayfs's lower layer that an open for writing cannot copy up whole for
// want of room, as the plain tool's open copies none of its data. On FUSE
// an old file is opened as the plain tool opens it, with O_TRUNC, at once:
// a file system there may act on an open for writing that is closed
// unwritten (rclone, refusing the cut, then empties the file after the run
// has written it).
stop write_itself(const place &p, old_file &file, const job &j)
{
    stop s{step::done};
    const int first = file.truncate_first ? O_TRUNC : 0;
    if (first != 0) {
        let_go(file); // opened again with O_TRUNC
    }
    bool opened = file.fd >= 0 && !file.path_only;
    for (int truncating = first;; truncating = O_TRUNC) {
        if (file.fd < 0 || file.path_only) {
            s = open_at(p, file, p.flags | truncating);
            opened = file.fd >= 0;
            if (s.where == step::reopening && truncating == 0 && short_of_space(s.code)) {
                continue; // a copy of it made first (overlayfs) does not fit; O_TRUNC copies none of its data
            }
            if (s.where != step::done) {
                break;
            }
        }
        int code = 0;
        bool cut_refused = false;
        const bool regular = S_ISREG(file.info.st_mode);
        // After O_TRUNC the file is empty, whatever fstat says (rclone tells
        // the size from before): written from its first byte, uncut.
        if (regular ? !write_whole(file.fd, truncating != 0 ? 0 : file.info.st_size, j, cut_refused, code)
                    : !fill(file.fd, j, nullptr, code)) {
            if (cut_refused && truncating == 0) {
                let_go(file);
                continue;
            }
            s = {step::filling, code};
            break;
        }
        if (regular && file.exists) {
            (void)system_calls.data_to_disk(file.fd); // as before a rename: the new data, not a torn mix, after a power cut
        }
        // A process's open file may have no name (deleted, a memfd): it is
        // what the link stands for all the same.
        struct stat after {};
        if (regular && p.minds_change && system_calls.fstat(file.fd, &after) == 0 && after.st_nlink == 0) {
            s = {step::vanished};
        }
        break;
    }
    if (file.fd >= 0) {
        const int fd = std::exchange(file.fd, -1);
        if (system_calls.close(fd) != 0 && s.where == step::done) {
            s = {step::closing, errno};
        }
    }
    if (s.where != step::done && !file.exists && opened) {
        remove_if_ours(p.dir, p.name, file.info); // not sound
    }
    return s;
}

// A new output created directly, as a plain tool does.
stop create_directly(const target &t, const job &j)
{
    old_file none;
    return write_itself({t.dir, t.base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, true},
                        none, j);
}

// ---- the ladder ----------------------------------------------------------------

// The file a name stood for went meanwhile: removed (ENOENT), or replaced
// under a handle the file system had given out (ESTALE: FUSE, while other
// runs replace the output).
bool gone_meanwhile(int code)
{
    return code == ENOENT || code == ESTALE;
}

// What follows when a rung stopped at `s`: each reason to give way, once.
outcome give_way(const stop &s)
{
    switch (s.where) {
    case step::done:
        return outcome::saved;
    // ---- opening the old file (open_existing) ----
    // The old name's file went between the look-up and this look: start
    // again.
    case step::looking_again:
        return gone_meanwhile(s.code) ? outcome::changed : outcome::failed;
    // ELOOP: the name became a link meanwhile; or its file went between the
    // look-up and the open. Start again. Any other refusal is the plain
    // open's.
    case step::opening_old:
        return s.code == ELOOP || gone_meanwhile(s.code) ? outcome::changed : outcome::failed;
    // What a process's open file stands for is the kernel's: there is no
    // name to look up again.
    case step::opening_linked:
        return outcome::failed;
    // A file open only as a path that was renamed over meanwhile is no more
    // to FUSE: the name changed.
    case step::asking_old:
        return gone_meanwhile(s.code) ? outcome::changed : outcome::failed;
    // Not the file looked up; any file the open made is gone again.
    case step::swapped:
        return outcome::changed;
    // ---- the rungs ----
    // No unnamed files here (FAT, FUSE, NFS), a sandbox, a directory we may
    // not write: a hidden name is tried.
    case step::making_unnamed:
        return outcome::next;
    // The directory refuses new names: the file itself.
    case step::making_hidden:
        return outcome::in_place;
    // Without /proc, or in a sandbox, an unnamed file cannot be named: a
    // hidden name is tried.
    case step::naming_unnamed:
        return outcome::next;
    // What the old file has cannot be given to a new one: the file itself.
    case step::carrying:
        return outcome::in_place;
    // A full disk may have room for the picture in place of the old one,
    // not beside it; any other failure is the save's.
    case step::filling:
        return short_of_space(s.code) ? outcome::in_place : outcome::failed;
    // The name was taken meanwhile: start again. Any other refusal (no
    // /proc, a sandbox): a hidden name is tried.
    case step::linking_in:
        return s.code == EEXIST ? outcome::changed : outcome::next;
    // A failed close means the data may not be stored.
    case step::closing:
        return outcome::failed;
    // A directory that refuses the rename (sticky, with another user's
    // file): the file itself. ESTALE: the file under the name was replaced
    // meanwhile (FUSE, while other runs replace it), and the temporary goes
    // again: start again.
    case step::renaming:
        return s.code == ESTALE ? outcome::changed : outcome::in_place;
    // The name was taken meanwhile, or (ESTALE) its file replaced: start
    // again.
    case step::creating:
        return s.code == EEXIST || s.code == ESTALE ? outcome::changed : outcome::failed;
    // The old file was deleted or replaced meanwhile, or the name became a
    // link: start again, nothing of this attempt having shown. ERANGE is
    // fuse2fs's answer to an open with O_TRUNC of a file that other runs
    // replace meanwhile (no plain open meets it otherwise).
    case step::reopening:
        return gone_meanwhile(s.code) || s.code == ELOOP || s.code == ERANGE ? outcome::changed : outcome::failed;
    // The file written into was deleted meanwhile: the name shows nothing of
    // it, so the save starts again.
    case step::vanished:
        return outcome::changed;
    }
    return outcome::failed;
}

// Whether a hidden name made in the directory could be renamed over the
// name and removed, asked with a rename of a file there onto itself, which
// changes nothing but is checked as any other (Landlock without REMOVE_FILE
// refuses it): the old file, or for a new output any file listed there
// (the input, as a rule). With none to ask, renames count as allowed.
bool renames_allowed(const target &t, const old_file &old)
{
    std::string file = t.base;
    if (!old.exists && !a_listed_file(t.dir, file)) {
        return true;
    }
    return system_calls.renameat(t.dir, file.c_str(), t.dir, file.c_str()) == 0 ||
           (errno != EACCES && errno != EPERM);
}

// Saves into the target `t`, where `old` is: the rungs in order, each tried
// while the one before gives way.
result save_at(const target &t, old_file &old, const job &j)
{
    outcome how = outcome::next;
    stop s{step::done};
    if (old.exists && !S_ISREG(old.info.st_mode)) {
        how = outcome::in_place; // not a regular file: what the name stands for
    } else if (old.exists && old.info.st_nlink > 1) {
        how = outcome::in_place; // other links would keep the old content
    } else if (t.magic) {
        how = outcome::in_place; // a process's open file: only the kernel can reach it
    } else if (old.exists && old.in_place_only) {
        how = outcome::in_place; // open for writing on FUSE, which would keep it if renamed over
    } else if (old.exists && names_stay(t)) {
        how = outcome::in_place; // a hidden name could not go again (chattr +a)
    } else if (old.exists && t.spelling_unknown) {
        how = outcome::in_place; // a rename could change a spelling not found; a plain write keeps it
    } else if (old.exists && !renames_allowed(t, old)) {
        how = outcome::in_place; // nor could it be renamed over the old file
    }
    if (how == outcome::next) {
        s = through_temporary(t, old, j, true);
        how = give_way(s);
    }
    // A new output gets no hidden name in a directory that keeps every name
    // or that refuses to rename or remove one.
    if (how == outcome::next && (old.exists || (!names_stay(t) && renames_allowed(t, old)))) {
        s = through_temporary(t, old, j, false);
        how = give_way(s);
    }
    if (how == outcome::next || how == outcome::in_place) {
        s = old.exists ? write_itself(old_place(t), old, j) : create_directly(t, j);
        how = give_way(s);
    }
    if (how == outcome::next || how == outcome::in_place) {
        how = outcome::failed; // the last rung gives way to nothing
    }
    return {how, s.code};
}

// Opens the old file as a plain tool would, short of cutting it: the kernel
// refuses what it would refuse that tool (a file the user may not write,
// an immutable or append-only one, a busy program, a socket, a directory).
// O_CREAT, although the file is there, makes the kernel apply
// fs.protected_regular and fs.protected_fifos as it would to a plain `>`:
// another user's file or FIFO in a sticky world-writable directory is
// refused. On FUSE an open reaches the file system, which learns of its
// close only later and keeps a file it thinks open when it is renamed over
// (.fuse_hiddenNNNN): there the file is opened only as a path, which FUSE
// never sees, and the kernel is asked whether this user may write it. So it
// is on overlayfs, where an open for writing copies a file of a lower layer
// up whole, which a nearly full upper layer may not hold although it holds
// the new picture (a plain open with O_TRUNC copies none of its data).
// Where it stops, give_way says what follows.
stop open_existing(target &t, old_file &old, file_system &kind)
{
    struct stat seen {};
    if (!t.magic && system_calls.fstatat(t.dir, t.base.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        return {step::looking_again, errno};
    }
    kind = file_system_of(t.dir);
    // FUSE without default_permissions answers no access() itself (sshfs),
    // and the kernel then allows what the server may refuse: a file its
    // owner may not write is opened for writing, for the server to answer
    // as it answers the plain open, and written in place.
    const bool server_decides = !t.magic && kind.fuse && S_ISREG(seen.st_mode) && (seen.st_mode & S_IWUSR) == 0;
    const bool path_only = !t.magic && (kind.fuse || kind.layered) && !server_decides;
    old = {true, system_calls.openat(t.dir, t.base.c_str(), path_only ? path_flags : old_file_flags(t), 0666),
           {}, path_only, server_decides, !t.magic && kind.fuse, false, {}};
    if (old.fd >= 0 && path_only && system_calls.faccessat(t.dir, t.base.c_str(), W_OK, AT_EACCESS) != 0) {
        const int code = errno;
        let_go(old);
        errno = code; // as if the open had been refused
    }
    if (old.fd < 0) {
        return {t.magic ? step::opening_linked : step::opening_old, errno};
    }
    if (system_calls.fstat(old.fd, &old.info) != 0) {
        return {step::asking_old, errno};
    }
    if (!t.magic && (!same_inode(seen, old.info) || seen.st_ctim.tv_sec != old.info.st_ctim.tv_sec ||
                     seen.st_ctim.tv_nsec != old.info.st_ctim.tv_nsec)) {
        // Not the file looked up: deleted meanwhile and made anew by
        // O_CREAT (ext4 may give it the same inode number, not the same
        // change time), or another put in its place. One this open may have
        // made goes again, closed first (rclone brings back a name removed
        // while its file is open).
        let_go(old);
        if (S_ISREG(old.info.st_mode) && old.info.st_size == 0 && old.info.st_uid == geteuid()) {
            remove_if_ours(t.dir, t.base.c_str(), old.info);
        }
        return {step::swapped};
    }
    return {step::done};
}

// Saves over the existing target `t`: its old file opened, then the ladder.
result save_existing(target &t, const job &j)
{
    old_file old;
    file_system kind;
    result r{outcome::failed};
    if (const stop s = open_existing(t, old, kind); s.where != step::done) {
        r = {give_way(s), s.code};
    } else {
        keep_stored_spelling(t, kind);
        r = save_at(t, old, j);
    }
    let_go(old); // still open only where it was not written into
    return r;
}

// With only one descriptor to spare: the plain tool's way, which needs no
// more, but still with the space reserved first and a new file that is not
// sound removed. Its end is the save's end: it minds no change of the name.
result write_plainly(const char *name, const job &j)
{
    struct stat info {};
    old_file file;
    file.exists = system_calls.fstatat(AT_FDCWD, name, &info, 0) == 0;
    const stop s = write_itself({AT_FDCWD, name, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, false}, file, j);
    return {give_way(s) == outcome::saved ? outcome::saved : outcome::failed, s.code};
}

} // namespace

bool save_file(const char *name, std::uint64_t size, output_producer produce,
               const void *context, failure &error)
{
    error.what = name;
    const job j{size, produce, context};
    result r{outcome::changed};
    for (int attempt = 0; attempt < max_restarts && r.how == outcome::changed; ++attempt) {
        target t;
        int code = 0;
        if (!find_target(name, t, code)) {
            // ESTALE: the name's file was replaced while it was looked up
            // (FUSE, while other runs replace it).
            r = {code == ESTALE ? outcome::changed : outcome::failed, code};
        } else {
            old_file none;
            r = t.exists ? save_existing(t, j) : save_at(t, none, j);
            (void)system_calls.close(t.dir); // only looked up in
        }
        // Out of descriptors: the plain way needs only one.
        if (r.how == outcome::failed && short_of_descriptors(r.code)) {
            r = write_plainly(name, j);
        }
    }
    // A name that changes at every attempt (runs at once on FUSE): the
    // plain way, which minds no change.
    if (r.how == outcome::changed) {
        r = write_plainly(name, j);
    }
    if (r.how == outcome::saved) {
        return true;
    }
    error.why = system_reason(r.code);
    return false;
}

// The name rules on POSIX systems (save_posix_name.cpp, a Linux unit, as
// every POSIX unit is): where the output's name leads by the kernel's rules
// for a plain open, how the directory spells it, and whether the directory keeps every name. same_file, the
// check that the output is not the input, is declared in platform.h.
#ifndef RGBX2BMP_SAVE_POSIX_NAME_H
#define RGBX2BMP_SAVE_POSIX_NAME_H

#include <string>

#include <fcntl.h>
#include <sys/stat.h>

// Where the output's name leads once every symbolic link is followed.
struct target {
    int dir = -1;        // its directory, open (readable, or only for lookups); -1: none
    std::string base;    // its name in there
    bool exists = false; // something is there (not a symbolic link)
    // Reached through a link that only the kernel can follow (a process's
    // open file under /proc/PID/fd, as /dev/stdout is): the kernel opens it,
    // and what it names is written into.
    bool magic = false;
    // Where names may match regardless of case, the directory's spelling of
    // `base` could not be found (a directory that cannot be listed, a case
    // rule beyond the scripts folded here): a rename over it could change
    // the spelling, which a plain write keeps. Set by keep_stored_spelling.
    bool spelling_unknown = false;
};

// The directory part of a path ("." or "/" where it has none) and its last
// component.
struct split_path {
    std::string directory;
    std::string base;
};
split_path split(const std::string &path);

// The spelling under which the directory `dir` lists `base`, in `spelling`:
// `base` itself when listed so, else the first entry that matches it
// regardless of case (ASCII, Latin, Greek, Cyrillic), else empty. False
// when the directory cannot be listed (one that may be searched but not
// read).
bool listed_spelling(int dir, const std::string &base, std::string &spelling);

// The name of a regular file the directory `dir` lists, in `name`; false
// when it lists none or cannot be listed.
bool a_listed_file(int dir, std::string &name);

// Follows `name` to its target as the kernel would for a plain open by this
// user: its directories are walked by the kernel, a symbolic link at the
// end is followed, at most 40 deep, only where fs.protected_symlinks lets
// this user follow it (taken as on where it cannot be read), and relative
// to the link's own directory. A link to a directory fails with EISDIR.
// False with the error a plain open would give in `code`; an error opening
// a directory on the way is that error.
bool find_target(const char *name, target &t, int &code);

// What the save must know of the file system a directory is on: whether
// names may match regardless of case (FAT, exFAT, NTFS, FUSE, SMB, HFS+),
// whether it is FUSE, and whether it is made of layers (overlayfs: an open
// for writing copies a file of a lower layer up whole). Nothing of these
// where it cannot be asked.
struct file_system {
    bool folds_case = false;
    bool fuse = false;
    bool layered = false;
};
file_system file_system_of(int dir);

// Sets t.base, an existing name, to the spelling under which the directory
// stores it, where the file system `kind` may match names regardless of
// case: replacing the file under that name keeps its spelling. Where that
// spelling cannot be found, t.base stays and t.spelling_unknown is set.
void keep_stored_spelling(target &t, const file_system &kind);

// True when the directory refuses to remove names (append-only or
// immutable), also when it is open only for lookups: a temporary name made
// there could not go again.
bool names_stay(const target &t);

#endif

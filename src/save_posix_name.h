// Where the output's name leads on POSIX systems, by the kernel's rules for
// a plain open, and how the directory spells it (save_posix_name.cpp).
#ifndef RGBX2BMP_SAVE_POSIX_NAME_H
#define RGBX2BMP_SAVE_POSIX_NAME_H

#include <string>

#include <sys/stat.h>

// Where the output's name leads once every symbolic link is followed.
struct target {
    int dir = -1;        // its directory, open
    std::string base;    // its name in there
    bool exists = false; // something is there (not a symbolic link)
    // Reached through a link that only the kernel can follow (a process's
    // open file under /proc/PID/fd, as /dev/stdout is): the kernel opens it,
    // and what it names is written into.
    bool magic = false;
};

// The directory part of a path ("." or "/" where it has none) and its last
// component.
struct split_path {
    std::string directory;
    std::string base;
};
split_path split(const std::string &path);

// The spelling under which the directory `dir` lists `base`: `base` itself
// when listed so, else the first entry that matches it regardless of ASCII
// case, else empty (also when the directory cannot be read).
std::string listed_spelling(int dir, const std::string &base);

// Follows `name` to its target as the kernel would for a plain open by this
// user: its directories are walked by the kernel, a symbolic link at the
// end is followed, at most 40 deep, only where fs.protected_symlinks lets
// this user follow it, and relative to the link's own directory. False with
// the error a plain open would give in `code`.
bool find_target(const char *name, target &t, int &code);

// The name under which the directory stores t.base, where the file system
// may match names regardless of case (FAT, exFAT, NTFS, FUSE, SMB): replacing
// the file under that name keeps its spelling.
std::string stored_name(const target &t);

// True when the directory refuses to remove names (append-only or immutable):
// a temporary name made there could not go again.
bool names_stay(const target &t);

#endif

// What a replaced output carries over from the old file on POSIX systems
// besides its content (save_posix_carry.cpp).
#ifndef RGBX2BMP_SAVE_POSIX_CARRY_H
#define RGBX2BMP_SAVE_POSIX_CARRY_H

#include <sys/stat.h>

// Gives `to`, a new file, the inode flags of `from` that do not forbid
// writing (no-dump, no-atime, synchronous, no copy-on-write, compression),
// before its first byte is written. False when one cannot be set.
bool carry_flags(int from, int to);

// Gives `to` everything else of `from` but its content: owner, group,
// permission bits less setuid and setgid, and every extended attribute but
// file capabilities (a picture is not a program). False when one of them
// cannot be reproduced.
bool carry_identity(int from, const struct stat &old, int to);

#endif

// What a replaced output carries over from the old file on POSIX systems
// besides its content (save_posix_carry.cpp). Both functions work on the
// new file before its first byte is written; false tells the caller to
// write the old file in place instead, as a plain tool would.
#ifndef RGBX2BMP_SAVE_POSIX_CARRY_H
#define RGBX2BMP_SAVE_POSIX_CARRY_H

#include <sys/stat.h>

// Gives `to`, a new file, the inode flags of `from` that do not forbid
// writing (no-dump, no-atime, synchronous, no copy-on-write, compression,
// secure deletion, undeletable, no tail merging), its project id and the
// XFS flags no-defragment and filestream. True where the file system has
// none of them; false when one of `from`'s cannot be set on `to`.
bool carry_flags(int from, int to);

// Gives `to` everything else of `from` but its content: owner, group,
// permission bits less setuid and setgid, and exactly the extended
// attributes of `from` but file capabilities (a picture is not a program),
// those `to` was born with removed. False when one of them cannot be read,
// reproduced or removed.
bool carry_identity(int from, const struct stat &old, int to);

#endif

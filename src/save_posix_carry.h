// What a replaced output carries over from the old file on POSIX systems
// besides its content (save_posix_carry.cpp). What is read of the old file
// is read before the new one is made; the carrying works on the new file
// before its first byte is written. False tells the caller to write the old
// file in place instead, as a plain tool would.
#ifndef RGBX2BMP_SAVE_POSIX_CARRY_H
#define RGBX2BMP_SAVE_POSIX_CARRY_H

#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

// Extended attributes, by name and value.
using attribute_list = std::vector<std::pair<std::string, std::string>>;

// Gives `to`, a new file, the inode flags of `from` that do not forbid
// writing (no-dump, no-atime, synchronous, no copy-on-write, compression,
// secure deletion, undeletable, no tail merging), its project id and the
// XFS flags no-defragment and filestream. True where the file system has
// none of them; false when one of `from`'s cannot be set on `to`.
bool carry_flags(int from, int to);

// The extended attributes of `from` to be carried over: all but file
// capabilities (a picture is not a program). False when they cannot be
// read; asked before a new file is made, so that none is made in vain (on
// rclone the name of a file made and removed comes back at its close).
bool read_attributes(int from, attribute_list &attributes);

// Gives `to` everything else of the old file (`old`, with the `attributes`
// read from it) but its content: owner, group, permission bits less setuid
// and setgid, and exactly those extended attributes, the ones `to` was born
// with removed. False when one of them cannot be reproduced or removed.
bool carry_identity(const attribute_list &attributes, const struct stat &old, int to);

#endif

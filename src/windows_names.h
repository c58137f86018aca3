// What the two Windows units share beyond platform.h: the names handed to
// the system, and the output that same_file connected to (platform.h).
#ifndef RGBX2BMP_WINDOWS_NAMES_H
#define RGBX2BMP_WINDOWS_NAMES_H

#include <string>

#include <windows.h>

// The name to hand to CreateFileW for a UTF-8 name: as given while it is
// shorter than MAX_PATH or already in the \\?\ form (which the system takes
// literally: a trailing dot or space stays), else its full path in the
// \\?\ form, which has no such limit.
std::wstring system_name(const std::string &name);

// True for a name in the \\?\ form.
bool literal_name(const std::wstring &name);

// The \\?\ form of a full path: C:\a -> \\?\C:\a, \\server\share ->
// \\?\UNC\server\share; a \\?\ or \\.\ path keeps its device part.
std::wstring extended_path(const std::wstring &full);

// Opens an existing output for writing, sharing everything: a plain program
// could write it exactly when this succeeds. Symbolic links are followed.
HANDLE open_output(const std::wstring &name);

// The pipe or device that same_file opened as the output `name`, if it did:
// taken once, so that it is opened (connected to) only once.
HANDLE take_opened_output(const char *name);

#endif

// UTF-8 and UTF-16 conversions for the Windows units: names are UTF-8 in the
// tool and UTF-16 at the system calls.
#ifndef RGBX2BMP_WINDOWS_TEXT_H
#define RGBX2BMP_WINDOWS_TEXT_H

#include <string>

std::string utf8_from_wide(const std::wstring &text);
std::wstring wide_from_utf8(const std::string &text);

#endif

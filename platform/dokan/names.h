// Names between Linux and the callbacks: strict UTF-8 <-> UTF-16 conversion, the rule of
// which names Windows accepts, and FUSE paths as the callbacks' 16-bit paths.
#pragma once

#include <string>
#include <string_view>

#include "platform/dokan.h"

namespace dokan {

// Whole conversions: false for invalid UTF-8 (overlong forms, surrogates, bytes that
// start no character) or a lone surrogate.
bool Utf8ToUtf16(std::string_view in, std::u16string& out);
bool Utf16ToUtf8(std::u16string_view in, std::string& out);

// A name Windows lets a program create: not empty, none of the units 0x01 to 0x1F and
// " * / : < > ? \ |, and not ending in a space or "." (Windows strips those, so such a
// name never reaches a file system as it was asked).
bool IsWindowsName(std::u16string_view name);

// The longest name of a component, in UTF-16 units: Windows' limit, and the mount's
// f_namemax. (A unit is at least one byte of an ext name, so a longer name never fits.)
constexpr size_t kLongestName = 255;

// "/a/b" as "\\a\\b" ("/" as "\\"); STATUS_OBJECT_NAME_INVALID when a component is not
// valid UTF-8 or not a Windows name, STATUS_NAME_TOO_LONG (ENAMETOOLONG, as the kernel's
// file systems answer) when it is longer than kLongestName.
NTSTATUS WindowsPath(const char* fusePath, std::u16string& out);

// A listed name (cFileName, terminated inside its field) as a Linux name; false when it
// is empty, is not terminated, cannot be converted or holds a "/".
bool LinuxName(const WIN32_FIND_DATAW& entry, std::string& out);

}  // namespace dokan

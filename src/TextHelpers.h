// GUID ordering, parsing and key names, and UTF-8/UTF-16 conversion, shared by the
// service's parts.
#pragma once

#include <string>
#include <string_view>

#include "platform/guid.h"

// Orders by Data1, then Data2, then Data3 (unsigned), then the 8 bytes of Data4 in order:
// the order of every GUID-keyed map of the service.
bool guidLess(const platform::GUID& a, const platform::GUID& b);
struct GuidLess {
    bool operator()(const platform::GUID& a, const platform::GUID& b) const { return guidLess(a, b); }
};
bool guidIsZero(const platform::GUID& guid);

// The GUID of a 36-character text in the form 8-4-4-4-12 (no braces, hex digits in lower
// case). Each character's value is 10 to 15 for "a" to "f" and its code minus 48 otherwise
// (so other characters give values outside 0 to 15, which are combined all the same: the
// ids derived from LVM's own id texts depend on it). A shorter text stops at its end: the
// missing characters add nothing.
platform::GUID guidFromString(std::string_view text);

// The registry key name of a GUID: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case).
std::u16string guidKeyName(const platform::GUID& guid);

// Converts length bytes of UTF-8 (length units of UTF-16) into *buffer, which is replaced;
// *outLength (may be null) receives the length of the result. Invalid sequences become
// U+FFFD. False, with *outLength 0, when the input is missing.
bool utf8ToUtf16(const char* bytes, u32 length, std::u16string* buffer, u32* outLength);
bool utf16ToUtf8(const char16_t* units, u32 length, std::string* buffer, u32* outLength);

// The character mapping between ext names and Windows names. Ext names may hold units
// that Windows refuses in a name (control characters, the double quote, * / < > ? \ | :);
// each of them travels as a unit of the private-use range U+F001..U+F02B instead. A
// Windows name cannot end in a space or ".", so such a last unit travels as U+F028 or
// U+F029.
#pragma once

#include <string>
#include <string_view>

// One ext unit in its Windows form: 0x01..0x1F become U+F001..U+F01F; " * / < > ? \ |
// become U+F020..U+F027 and ":" becomes U+F02B; every other unit is unchanged.
char16_t nameToWindows(char16_t unit);
// The reverse of nameToWindows, which also turns a plain ":" into "/".
char16_t nameFromWindows(char16_t unit);

// A whole listed ext name in its Windows form: every unit mapped, a unit of U+F001..U+F02C
// held by the ext name itself escaped as U+F02C and the unit, and a last space or "."
// (not in the names "." and "..") given as U+F028 or U+F029. Every ext name maps back to
// itself through nameFromWindows.
std::u16string nameToWindows(std::u16string_view name);
// A whole Windows name (or pattern) in its ext form: a unit behind U+F02C taken as it is,
// every other unit mapped back, and a last U+F028 or U+F029 given back as a space or ".".
std::u16string nameFromWindows(std::u16string_view name);

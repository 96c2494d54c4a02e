// GUID ordering, parsing and key names; UTF-8/UTF-16 conversion.
#include "TextHelpers.h"

#include "platform/unicode.h"

using platform::GUID;

// The first differing field decides, so Data4 matters only when the other three are equal. Equal
// GUIDs give false both ways, as the strict ordering of a map requires.
bool guidLess(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
    return false;
}

bool guidIsZero(const GUID& guid) {
    if (guid.Data1 != 0 || guid.Data2 != 0 || guid.Data3 != 0) return false;
    for (u8 byte : guid.Data4)
        if (byte != 0) return false;
    return true;
}

namespace {

// The value of the character at index, or 0 past the end of the text. Characters count as
// the system's 8-bit characters do: signed.
i32 digitAt(std::string_view text, size_t index) {
    if (index >= text.size()) return 0;
    // The signed cast makes bytes from 0x80 up negative on every platform. For example, "7" gives
    // 7, "c" gives 12 and "-" gives 45 - 48 = -3.
    i32 c = static_cast<signed char>(text[index]);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 48;
}

// The OR of the values of count characters from first, each shifted into its nibble from
// the top of a field of count nibbles.
u32 field(std::string_view text, size_t first, u32 count) {
    // For "1f" with count 2 this is 1 << 4 | 15 = 31. A value above 15 spills into the nibble to
    // its left, and the caller's cast drops what exceeds the field.
    u32 value = 0;
    for (u32 k = 0; k < count; ++k)
        value |= static_cast<u32>(digitAt(text, first + k)) << (4 * (count - 1 - k));
    return value;
}

}  // namespace

GUID guidFromString(std::string_view text) {
    GUID guid{};
    // The groups start at 0, 9, 14, 19 and 24. The separators at 8, 13, 18 and 23 are skipped
    // without being checked.
    guid.Data1 = field(text, 0, 8);
    guid.Data2 = static_cast<u16>(field(text, 9, 4));
    guid.Data3 = static_cast<u16>(field(text, 14, 4));
    guid.Data4[0] = static_cast<u8>(field(text, 19, 2));
    guid.Data4[1] = static_cast<u8>(field(text, 21, 2));
    // Six pairs from 24 on; the last, at 34, ends with character 35.
    for (int i = 0; i < 6; ++i) guid.Data4[2 + i] = static_cast<u8>(field(text, 24 + 2 * i, 2));
    return guid;
}

std::u16string guidKeyName(const GUID& guid) {
    // 38 characters and the terminating NUL. StringFromGUID2 counts the NUL in its result, hence
    // units - 1 below, and returns 0 on failure, which becomes an empty name.
    char16_t text[39];
    int units = platform::StringFromGUID2(guid, text, 39);
    return units > 0 ? std::u16string(text, static_cast<size_t>(units - 1)) : std::u16string();
}

// Measures, then converts into a separate string. *buffer is replaced only on success, so it keeps
// its old text on failure, and the input may even point into it.
bool utf8ToUtf16(const char* bytes, u32 length, std::u16string* buffer, u32* outLength) {
    if (outLength != nullptr) *outLength = 0;
    if (buffer == nullptr || (bytes == nullptr && length != 0)) return false;
    size_t units = platform::MultiByteToWideChar(bytes, length, nullptr, 0);
    std::u16string result(units, u'\0');
    // A count that differs from the measured one is treated as a failure, so no partly filled text
    // gets out.
    if (units != 0 && platform::MultiByteToWideChar(bytes, length, result.data(), units) != units)
        return false;
    *buffer = std::move(result);
    if (outLength != nullptr) *outLength = static_cast<u32>(units);
    return true;
}

// Works as utf8ToUtf16 does, in the other direction. The result must be measured because one unit
// may need several bytes: U+00E9 takes 2.
bool utf16ToUtf8(const char16_t* units, u32 length, std::string* buffer, u32* outLength) {
    if (outLength != nullptr) *outLength = 0;
    if (buffer == nullptr || (units == nullptr && length != 0)) return false;
    size_t bytes = platform::WideCharToMultiByte(units, length, nullptr, 0);
    std::string result(bytes, '\0');
    if (bytes != 0 && platform::WideCharToMultiByte(units, length, result.data(), bytes) != bytes)
        return false;
    *buffer = std::move(result);
    if (outLength != nullptr) *outLength = static_cast<u32>(bytes);
    return true;
}

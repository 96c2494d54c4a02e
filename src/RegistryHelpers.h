// Registry value access with uniform result codes, as every part of the service reads and
// writes its settings: an open key, a subkey below it ("" = the key itself) and a value
// name (not empty).
#pragma once

#include <string>
#include <string_view>

#include "platform/registry.h"

// Result codes of the registry helpers.
enum : u32 {
    REG_HELPER_OK = 0,
    REG_HELPER_NO_SUBKEY = 1,       // the subkey does not exist
    REG_HELPER_NO_VALUE = 2,        // the value does not exist or cannot be read
    REG_HELPER_WRITE_FAILED = 3,    // the value could not be written
    REG_HELPER_BAD_ARGUMENT = 4,    // no key, an empty value name, no output
    REG_HELPER_OPEN_FAILED = 6,     // the subkey could not be opened (or made) otherwise
    REG_HELPER_KEY_NOT_CREATED = 10,  // regCreateKey: already there, or not created
};

bool regValueExists(platform::HKEY key, std::u16string_view subkey, std::u16string_view name);
// With an empty subkey this answers REG_HELPER_OK without reading the type (*type keeps
// what the caller put there).
u32 regGetValueType(platform::HKEY key, std::u16string_view subkey, std::u16string_view name,
                    u32* type);
// The text up to its first NUL, whatever the value's type.
u32 regReadString(platform::HKEY key, std::u16string_view subkey, std::u16string_view name,
                  std::u16string* value);
// The value's bytes as a little-endian u32, whatever its type; a value shorter than 4
// bytes is padded with zeros, a longer one gives REG_HELPER_NO_VALUE.
u32 regReadDword(platform::HKEY key, std::u16string_view subkey, std::u16string_view name,
                 u32* value);
// Writes 4 bytes as REG_DWORD, except that an existing value keeps its type (REG_SZ when
// its type cannot be read). The subkey is created when missing.
u32 regWriteDword(platform::HKEY key, std::u16string_view subkey, std::u16string_view name,
                  u32 value);
// Writes the characters and their terminating NUL, as REG_SZ unless an existing value
// has a type of its own (as regWriteDword).
u32 regWriteString(platform::HKEY key, std::u16string_view subkey, std::u16string_view name,
                   std::u16string_view value);
// REG_HELPER_OK when the subkey was created, REG_HELPER_KEY_NOT_CREATED when it was
// already there or could not be made.
u32 regCreateKey(platform::HKEY key, std::u16string_view subkey);

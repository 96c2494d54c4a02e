// The registry of the stand-in machine: keys and typed values under HKEY_LOCAL_MACHINE,
// shaped like the Win32 registry calls the service makes.
//
// The registry is one file in the machine root. Every change rewrites it whole into a
// temporary file that is fsync'ed and renamed over the old one, so a reader (or a crash
// at any moment) sees either the old or the new registry, never a torn one. Writers of
// all processes are serialised by a lock file. Key and value names compare without
// regard to case and keep the case they were created with; a key that still has subkeys
// cannot be deleted. The file is created with mode 0600.
//
// Results are Win32 error codes (platform/errors.h). A handle refers to a key by its path:
// it stays usable until closed, and fails with ERROR_KEY_DELETED once its key is gone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "tarn/types.h"

namespace platform {

struct RegistryKey;
using HKEY = RegistryKey*;

// The predefined root key; never closed.
extern const HKEY HKEY_LOCAL_MACHINE;

// Access rights of an opened key (other bits are accepted and ignored).
enum : u32 {
    KEY_QUERY_VALUE = 0x0001,
    KEY_SET_VALUE = 0x0002,
    KEY_CREATE_SUB_KEY = 0x0004,
    KEY_ENUMERATE_SUB_KEYS = 0x0008,
    KEY_WOW64_64KEY = 0x0100,
    KEY_WOW64_32KEY = 0x0200,
    KEY_READ = 0x20019,
    KEY_WRITE = 0x20006,
    KEY_ALL_ACCESS = 0xF003F,
};

// Value types.
enum : u32 {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_MULTI_SZ = 7,
    REG_QWORD = 11,
};

// Dispositions of RegCreateKey.
enum : u32 {
    REG_CREATED_NEW_KEY = 1,
    REG_OPENED_EXISTING_KEY = 2,
};

// Limits: a key name component is at most 255 units, a value name at most 16383 units, a
// value's data at most 1 MiB, a path at most 512 keys deep.
constexpr u32 kRegMaxKeyName = 255;
constexpr u32 kRegMaxValueName = 16383;
constexpr u32 kRegMaxData = 1u << 20;
constexpr u32 kRegMaxDepth = 512;

// Opens the existing key subkey below key ("" opens key itself anew; components are
// separated by backslashes). ERROR_FILE_NOT_FOUND when it does not exist.
[[nodiscard]] u32 RegOpenKey(HKEY key, std::u16string_view subkey, u32 access, HKEY* result);

// Opens subkey below key, creating it and any missing keys on its path.
// *disposition (may be null) tells whether the key was created.
[[nodiscard]] u32 RegCreateKey(HKEY key, std::u16string_view subkey, u32 access, HKEY* result,
                               u32* disposition);

// Closes a handle (the predefined key and null are ignored).
u32 RegCloseKey(HKEY key);

// Reads a value. *type (may be null) receives its type. With data null, *size receives the
// data size. Otherwise *size is the buffer's size on entry and the data's size on return;
// a buffer that is too small gives ERROR_MORE_DATA with *size set to the size needed.
// size may be null only when data is null. Needs KEY_QUERY_VALUE.
[[nodiscard]] u32 RegQueryValue(HKEY key, std::u16string_view name, u32* type, void* data,
                                u32* size);

// Creates or replaces a value (a value of the same name in another case is replaced and
// keeps its name). Needs KEY_SET_VALUE.
[[nodiscard]] u32 RegSetValue(HKEY key, std::u16string_view name, u32 type, const void* data,
                              u32 size);

// Deletes a value. Needs KEY_SET_VALUE.
[[nodiscard]] u32 RegDeleteValue(HKEY key, std::u16string_view name);

// Deletes the key subkey below key (not key itself: subkey must not be empty).
// ERROR_ACCESS_DENIED while it has subkeys; ERROR_FILE_NOT_FOUND when it does not exist.
[[nodiscard]] u32 RegDeleteKey(HKEY key, std::u16string_view subkey);

// The names of key's subkeys and values, in the order they were created.
// Needs KEY_ENUMERATE_SUB_KEYS (subkeys) or KEY_QUERY_VALUE (values).
[[nodiscard]] u32 RegEnumKeys(HKEY key, std::vector<std::u16string>* names);
[[nodiscard]] u32 RegEnumValues(HKEY key, std::vector<std::u16string>* names);

// A writer waits at most this long (ms) for the registry's lock that another process
// holds, then fails with ERROR_SEM_TIMEOUT; after such a failure writers only try the
// lock until it is had again.
constexpr u32 kRegistryLockWait = 3000;

// The registry file as a service finds it at its start. A file that is there but cannot
// be used (not a regular file, unreadable, empty, cut short, a record that does not
// parse) is renamed aside, never overwritten: every value then reads as absent and the
// next change begins a new file.
struct RegistryFileCheck {
    u32 status = ERROR_SUCCESS;  // ERROR_SUCCESS: usable or absent; else what failed
    std::string path;            // the file
    std::string fault;           // what is wrong (when status is not ERROR_SUCCESS)
    std::string movedTo;         // where the file was put ("" when it stays)
    bool lockFailed = false;     // the writers' lock could not be had: the file was not looked at
};
RegistryFileCheck RegCheckFile();

}  // namespace platform

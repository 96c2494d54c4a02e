// Helpers shared by the Windows implementation of the platform layer: the 16-bit strings
// of the interface as the wide strings of the Win32 calls (both are UTF-16 here), UTF-8
// paths of the interface as wide paths, and the security of the pipes the service makes.
#pragma once

#include "winapi.h"

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "tarn/types.h"

namespace platform::win32 {

// The UTF-8 code page of the conversion calls.
constexpr UINT kCodePageUtf8 = 65001;

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide strings are UTF-16");

inline const wchar_t* Wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}
inline std::wstring WideString(std::u16string_view text) {
    return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}
inline std::u16string FromWide(std::wstring_view text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

// UTF-8 to a wide string and back (invalid sequences become U+FFFD).
std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

// The folder LEDRA_MACHINE names (UTF-8), "" when it is unset or empty: a test machine.
std::string NamedMachineRoot();
// A file of the machine root as a wide path ("" without a root).
std::wstring MachineFile(std::string_view relative);

// Whether a wide text holds a NUL (no Win32 name may).
inline bool HoldsNul(std::u16string_view text) { return text.find(u'\0') != std::u16string_view::npos; }

// The security attributes of every pipe the process makes: a descriptor whose list
// grants full access to the local system account, the administrators and the process's
// own user, and nothing to anybody else. Null when the descriptor cannot be built (the
// pipe is then not made).
SECURITY_ATTRIBUTES* PipeSecurity();

// Replaces path with data: written to a temporary file beside it, flushed, and moved over
// it, so the path holds the old or the new data after any crash.
u32 ReplaceFileDurably(const std::wstring& path, std::string_view data);
// Reads a whole file of at most limit bytes; ERROR_FILE_NOT_FOUND when it does not exist.
u32 ReadWholeFile(const std::wstring& path, std::string* data, u64 limit);

}  // namespace platform::win32

namespace platform {
struct ServiceRecord;
struct PhysicalDrive;
}  // namespace platform

namespace platform::win32 {

// The manager's status handle of a service of ours (null in console mode).
::SERVICE_STATUS_HANDLE NativeStatusHandle(ServiceRecord* handle);
// The record of a device event from the manager made ours: a drive's handle and
// registration become those of platform/devices.h ("" when the record is none of ours).
std::vector<u8> TranslateDeviceEvent(const void* record);
// The system's handle of an open drive.
HANDLE NativeDriveHandle(PhysicalDrive* drive);

}  // namespace platform::win32

// Windows implementation of drive letters and DOS devices: GetLogicalDrives, GetDriveTypeW,
// QueryDosDeviceW, DefineDosDeviceW (raw target paths), opening "\\.\X:", and paths
// below a letter walked with GetFileAttributesW (no reparse point on the way).
#include "internal.h"

#include <vector>

#include "platform/driveletters.h"

namespace platform {

namespace {

// 'A' to 'Z' for a letter in either case, 0 otherwise.
wchar_t Upper(char16_t letter) {
    // Folding turns 'e' (101) into 'E' (69). Any other character ends at 0, which callers test to
    // refuse the letter before they build a device name from it.
    if (letter >= u'a' && letter <= u'z') return static_cast<wchar_t>(letter - u'a' + u'A');
    if (letter >= u'A' && letter <= u'Z') return static_cast<wchar_t>(letter);
    return 0;
}

// No backslash follows the colon: QueryDosDeviceW and DefineDosDeviceW take the bare "X:", and
// callers that need the root append the separator themselves.
std::wstring DosName(wchar_t upper) { return std::wstring{upper, L':'}; }

// C counts as taken whatever the system answers, in step with GetLogicalDrives and
// RemoveDosDevice. For other letters bit 0 of the mask is A, so E tests bit 4 (value 16); the
// device query then also catches a name that is defined but not in the mask.
bool InUse(wchar_t upper) {
    if (upper == L'C') return true;
    if ((::GetLogicalDrives() & (1u << (upper - L'A'))) != 0) return true;
    wchar_t target[512];
    return ::QueryDosDeviceW(DosName(upper).c_str(), target, 512) != 0;
}

}  // namespace

// Bit 2 is C, set in every answer so that callers see the same rule as InUse.
u32 GetLogicalDrives() { return ::GetLogicalDrives() | (1u << 2); }

u32 GetDriveType(char16_t letter) {
    wchar_t upper = Upper(letter);
    if (upper == 0) return DRIVE_UNKNOWN;
    std::wstring root = DosName(upper) + L"\\";
    return ::GetDriveTypeW(root.c_str());
}

u32 QueryDosDevice(char16_t letter, std::u16string* target) {
    if (target == nullptr) return ERROR_INVALID_PARAMETER;
    target->clear();
    wchar_t upper = Upper(letter);
    if (upper == 0) return ERROR_INVALID_PARAMETER;
    std::vector<wchar_t> buffer(1024);
    // Only a buffer that is too small is worth another try: it grows from 1024 to 4096, 16384 and
    // 65536 units. At that last size, or on another error, the system's code is returned and
    // target stays empty.
    for (;;) {
        DWORD units = ::QueryDosDeviceW(DosName(upper).c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (units != 0) {
            // The answer is a list of names; the first is the one in force.
            *target = win32::FromWide(std::wstring_view(buffer.data()));
            return ERROR_SUCCESS;
        }
        DWORD error = ::GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 65536) return error;
        buffer.resize(buffer.size() * 4);
    }
}

u32 OpenVolume(char16_t letter) {
    wchar_t upper = Upper(letter);
    if (upper == 0) return ERROR_INVALID_NAME;
    // Without a trailing backslash the path names the volume itself, not its root folder. The
    // handle is closed at once, so the result only tells whether the volume opens for reading and
    // writing.
    std::wstring path = L"\\\\.\\" + DosName(upper);
    HANDLE volume = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
    if (volume == INVALID_HANDLE_VALUE) return ::GetLastError();
    ::CloseHandle(volume);
    return ERROR_SUCCESS;
}

u32 DefineDosDevice(char16_t letter, std::u16string_view target) {
    wchar_t upper = Upper(letter);
    if (upper == 0 || target.empty() || win32::HoldsNul(target)) return ERROR_INVALID_PARAMETER;
    // DefineDosDeviceW would stack a new definition over an existing one and hide it, so a letter
    // in use is refused first.
    if (InUse(upper)) return ERROR_ALREADY_EXISTS;
    std::wstring wide = win32::WideString(target);
    if (!::DefineDosDeviceW(DDD_RAW_TARGET_PATH, DosName(upper).c_str(), wide.c_str())) return ::GetLastError();
    return ERROR_SUCCESS;
}

u32 RemoveDosDevice(char16_t letter) {
    wchar_t upper = Upper(letter);
    if (upper == 0) return ERROR_INVALID_PARAMETER;
    if (upper == L'C') return ERROR_ACCESS_DENIED;
    std::u16string target;
    // The removal matches by target, so the definition in force has to be read before it can be
    // named.
    if (QueryDosDevice(letter, &target) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
    std::wstring wide = win32::WideString(target);
    // Exactly the definition in force goes; an older one of the letter comes back.
    if (!::DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE,
                            DosName(upper).c_str(), wide.c_str()))
        return ::GetLastError();
    return ERROR_SUCCESS;
}

u32 DriveFolder(char16_t letter, std::string* folder) {
    if (folder == nullptr) return ERROR_INVALID_PARAMETER;
    folder->clear();
    wchar_t upper = Upper(letter);
    if (upper == 0) return ERROR_INVALID_PARAMETER;
    *folder = win32::Utf8FromWide(DosName(upper) + L"\\");
    return ERROR_SUCCESS;
}

// Checks one component at a time, so a malformed later part is reported only once the folders
// before it were found. "d:\a\b\" tests "D:\a", then "D:\a\b", and returns the latter; "d:\" alone
// returns "D:\". Folder stays empty on failure.
u32 ResolveDrivePath(std::u16string_view path, std::string* folder) {
    if (folder == nullptr) return ERROR_INVALID_PARAMETER;
    folder->clear();
    if (path.size() < 3 || Upper(path[0]) == 0 || path[1] != u':' || path[2] != u'\\') return ERROR_BAD_PATHNAME;
    wchar_t upper = Upper(path[0]);
    if (!InUse(upper)) return ERROR_PATH_NOT_FOUND;
    std::wstring current = DosName(upper) + L"\\";
    std::u16string_view rest = path.substr(3);
    if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
    bool first = true;
    while (!rest.empty()) {
        size_t end = rest.find(u'\\');
        std::u16string_view part = rest.substr(0, end);
        rest.remove_prefix(end == std::u16string_view::npos ? rest.size() : end + 1);
        // One trailing separator was dropped above, so an empty part, or a separator with nothing
        // after it, means a doubled backslash such as "X:\a\\b" or "X:\a\\".
        if (part.empty() || part == u"." || part == u".." || (end != std::u16string_view::npos && rest.empty()))
            return ERROR_BAD_PATHNAME;
        for (char16_t c : part)
            if (c == u'/' || c == 0 || c == u':') return ERROR_BAD_PATHNAME;
        // The root already ends in a backslash, so the first component gets none.
        if (!first) current += L'\\';
        first = false;
        current += win32::WideString(part);
        DWORD attributes = ::GetFileAttributesW(current.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            DWORD error = ::GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? u32(ERROR_PATH_NOT_FOUND)
                                                                                  : u32(error);
        }
        // A file, or a reparse point (a link, another mount point) on the way.
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            return ERROR_ACCESS_DENIED;
    }
    *folder = win32::Utf8FromWide(current);
    return ERROR_SUCCESS;
}

// A folder that cannot be listed counts as not empty, so a caller that needs an empty one refuses
// it. The "." and ".." entries do not count.
bool FolderIsEmpty(const std::string& folder) {
    std::wstring pattern = win32::WideFromUtf8(folder);
    if (pattern.empty()) return false;
    if (pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool empty = true;
    do {
        std::wstring_view name = entry.cFileName;
        if (name != L"." && name != L"..") {
            empty = false;
            break;
        }
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    return empty;
}

}  // namespace platform

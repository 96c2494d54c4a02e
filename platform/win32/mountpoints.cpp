// Windows implementation of folder mount points: the mount-point reparse point of a folder
// (FSCTL_SET_REPARSE_POINT, FSCTL_GET_REPARSE_POINT and FSCTL_DELETE_REPARSE_POINT with
// IO_REPARSE_TAG_MOUNT_POINT) on a folder opened with its reparse point and backup
// semantics.
#include "internal.h"

#include <cstring>
#include <vector>

#include "platform/driveletters.h"
#include "platform/mountpoints.h"

namespace platform {

namespace {

// The tag that marks a reparse point as a mount point; other kinds, such as symbolic links, carry
// different tags and are left alone here.
constexpr u32 kMountPointTag = 0xA0000003;
// The tag, the data length and a reserved word.
constexpr size_t kHeaderSize = 8;
// The header of a delete: the tag, lengths and the GUID of the other tags.
constexpr size_t kDeleteHeaderSize = 24;
// The substitute and print names' offsets and lengths.
constexpr size_t kNamesSize = 8;

// Low byte first, as the reparse record stores its numbers. Bounds are not checked: callers size
// the buffer beforehand, and bits above the lower 16 are dropped.
void Put16(std::vector<u8>& bytes, size_t at, u32 value) {
    bytes[at] = static_cast<u8>(value);
    bytes[at + 1] = static_cast<u8>(value >> 8);
}

void Put32(std::vector<u8>& bytes, size_t at, u32 value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<u8>(value >> (8 * i));
}

u32 Get16(const u8* bytes) { return static_cast<u32>(bytes[0] | (bytes[1] << 8)); }

// The folder opened for its reparse point (write access for a change).
u32 OpenFolder(const std::string& folder, bool write, HANDLE* handle) {
    // Backup semantics are what lets CreateFileW open a folder at all, and the reparse flag opens
    // the folder itself instead of what it points to. A change shares nothing, so it fails while
    // another handle has the folder open for access.
    std::wstring path = win32::WideFromUtf8(folder);
    *handle = ::CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, write ? 0 : FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                            nullptr);
    return *handle == INVALID_HANDLE_VALUE ? u32(::GetLastError()) : u32(ERROR_SUCCESS);
}

// The folder a path "X:\a\b" below a letter names; the reparse point it carries may be
// the last component's own.
u32 Folder(std::u16string_view path, std::string* folder) {
    // Splits off the last component and resolves only the part above it, because ResolveDrivePath
    // refuses a folder that is a reparse point. "X:\a\b" gives parent "X:\a" and name "b". The
    // last folder's existence is not checked here.
    std::u16string_view trimmed = path;
    if (trimmed.size() > 3 && trimmed.back() == u'\\') trimmed.remove_suffix(1);
    size_t cut = trimmed.rfind(u'\\');
    if (trimmed.size() <= 3 || cut == std::u16string_view::npos || cut < 2) return ERROR_BAD_PATHNAME;
    // For "X:\a" the cut is at 2; taking 3 units keeps the root's backslash, which
    // ResolveDrivePath requires.
    std::u16string_view parent = trimmed.substr(0, cut == 2 ? 3 : cut);
    std::u16string_view name = trimmed.substr(cut + 1);
    if (name.empty() || name == u"." || name == u"..") return ERROR_BAD_PATHNAME;
    for (char16_t c : name)
        if (c == u'/' || c == 0 || c == u':') return ERROR_BAD_PATHNAME;
    std::string above;
    u32 result = ResolveDrivePath(parent, &above);
    if (result != ERROR_SUCCESS) return result;
    if (!above.empty() && above.back() != '\\') above += '\\';
    *folder = above + win32::Utf8FromWide(win32::WideString(name));
    return ERROR_SUCCESS;
}

u32 ReadTarget(const std::string& folder, std::u16string* target) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    u32 result = OpenFolder(folder, false, &handle);
    if (result != ERROR_SUCCESS) return result;
    std::vector<u8> buffer(16 * 1024);
    DWORD returned = 0;
    BOOL ok = ::DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                                static_cast<DWORD>(buffer.size()), &returned, nullptr);
    // The error is read before CloseHandle, which may overwrite it.
    DWORD error = ok ? 0 : ::GetLastError();
    ::CloseHandle(handle);
    if (!ok) return error;
    if (returned < kHeaderSize + kNamesSize) return ERROR_NOT_A_REPARSE_POINT;
    u32 tag = static_cast<u32>(buffer[0] | (buffer[1] << 8) | (buffer[2] << 16) | (static_cast<u32>(buffer[3]) << 24));
    if (tag != kMountPointTag) return ERROR_NOT_A_REPARSE_POINT;
    u32 offset = Get16(&buffer[kHeaderSize]);
    u32 length = Get16(&buffer[kHeaderSize + 2]);
    size_t start = kHeaderSize + kNamesSize + offset;
    // Offset and length come from the record, so they must stay within the bytes returned, and an
    // odd length cannot be UTF-16.
    if (start + length > returned || length % 2 != 0) return ERROR_INVALID_DATA;
    target->assign(length / 2, u'\0');
    std::memcpy(target->data(), &buffer[start], length);
    return ERROR_SUCCESS;
}

}  // namespace

u32 SetVolumeMountPoint(std::u16string_view folder, std::u16string_view target) {
    if (target.empty() || target.find_first_of(u"\t\r\n") != std::u16string_view::npos || win32::HoldsNul(target))
        return ERROR_INVALID_PARAMETER;
    std::string path;
    // The whole path is resolved here, last component included, so the folder must exist and not
    // be a reparse point.
    u32 result = ResolveDrivePath(folder, &path);
    if (result != ERROR_SUCCESS) return result;
    std::string above;
    if (Folder(folder, &above) != ERROR_SUCCESS) return ERROR_BAD_PATHNAME;  // a letter's root
    // The file system puts a mount point only on an empty folder.
    if (!FolderIsEmpty(path)) return ERROR_DIR_NOT_EMPTY;
    std::u16string present;
    if (ReadTarget(path, &present) == ERROR_SUCCESS) return ERROR_ALREADY_EXISTS;
    // The substitute name is the target, the print name empty; both terminated.
    size_t bytes = target.size() * sizeof(char16_t);
    // The 20 extra bytes are the 8-byte header, the 8 bytes of name offsets and lengths, and two
    // 2-byte terminators. The limit keeps the whole record within the 16 KB a reparse point may
    // have.
    if (bytes > 16 * 1024 - 20) return ERROR_INVALID_PARAMETER;
    std::vector<u8> record(bytes + 20, 0);
    Put32(record, 0, kMountPointTag);
    // The data length leaves out the header. A target of 10 units has 20 bytes, so the record has
    // 40, the data length is 32 and the empty print name starts at offset 22, after the target's
    // terminator. Offsets count from byte 16.
    Put16(record, 4, static_cast<u32>(record.size() - kHeaderSize));
    Put16(record, 8, 0);
    Put16(record, 10, static_cast<u32>(bytes));
    Put16(record, 12, static_cast<u32>(bytes + 2));
    Put16(record, 14, 0);
    std::memcpy(&record[16], target.data(), bytes);
    HANDLE handle = INVALID_HANDLE_VALUE;
    if ((result = OpenFolder(path, true, &handle)) != ERROR_SUCCESS) return result;
    DWORD returned = 0;
    BOOL ok = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, record.data(), static_cast<DWORD>(record.size()),
                                nullptr, 0, &returned, nullptr);
    result = ok ? u32(ERROR_SUCCESS) : u32(::GetLastError());
    ::CloseHandle(handle);
    return result;
}

// Goes through Folder, since ResolveDrivePath on the full path would refuse the very reparse point
// to be removed. The folder itself stays.
u32 DeleteVolumeMountPoint(std::u16string_view folder) {
    std::string path;
    u32 result = Folder(folder, &path);
    if (result != ERROR_SUCCESS) return result;
    std::u16string present;
    // Reading first makes sure the folder carries a mount point and not another kind of reparse
    // point.
    if ((result = ReadTarget(path, &present)) != ERROR_SUCCESS)
        return result == ERROR_INVALID_DATA ? u32(ERROR_NOT_A_REPARSE_POINT) : result;
    std::vector<u8> header(kDeleteHeaderSize, 0);
    // The tag must match the one on the folder; the data length stays 0, as a delete carries no
    // data.
    Put32(header, 0, kMountPointTag);
    HANDLE handle = INVALID_HANDLE_VALUE;
    if ((result = OpenFolder(path, true, &handle)) != ERROR_SUCCESS) return result;
    DWORD returned = 0;
    BOOL ok = ::DeviceIoControl(handle, FSCTL_DELETE_REPARSE_POINT, header.data(), static_cast<DWORD>(header.size()),
                                nullptr, 0, &returned, nullptr);
    result = ok ? u32(ERROR_SUCCESS) : u32(::GetLastError());
    ::CloseHandle(handle);
    return result;
}

// Target is emptied first and filled only by a complete read, so it is empty after any failure.
u32 QueryVolumeMountPoint(std::u16string_view folder, std::u16string* target) {
    if (target == nullptr) return ERROR_INVALID_PARAMETER;
    target->clear();
    std::string path;
    u32 result = Folder(folder, &path);
    if (result != ERROR_SUCCESS) return result;
    return ReadTarget(path, target);
}

}  // namespace platform

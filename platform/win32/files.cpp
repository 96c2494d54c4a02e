// Windows implementation of plain files (the service's log): CreateFileW, SetFilePointerEx,
// WriteFile; appends through a handle opened for appending only.
#include "internal.h"

#include <new>

#include "platform/files.h"

namespace platform {

// What a FileHandle points to: made by CreateFileAlways and freed, together with the system
// handle, by CloseFile.
struct OpenFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

namespace {

// Sharing deletion too lets others rename or delete the file while an append has it open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Repeats until all bytes are out, since one call may take fewer than asked. The count in written
// is also set on failure, so a caller learns how much went out; a size of 0 succeeds without a
// call.
u32 WriteAll(HANDLE handle, const void* data, u32 size, u32* written) {
    u32 done = 0;
    while (done < size) {
        DWORD put = 0;
        if (!::WriteFile(handle, static_cast<const u8*>(data) + done, size - done, &put, nullptr)) {
            if (written != nullptr) *written = done;
            return ::GetLastError();
        }
        // A successful write of no bytes would loop forever; leaving here ends in
        // ERROR_WRITE_FAULT.
        if (put == 0) break;
        done += put;
    }
    if (written != nullptr) *written = done;
    return done == size ? u32(ERROR_SUCCESS) : u32(ERROR_WRITE_FAULT);
}

}  // namespace

u32 CreateFileAlways(std::u16string_view path, FileHandle* file) {
    if (file == nullptr) return ERROR_INVALID_PARAMETER;
    *file = INVALID_FILE_HANDLE;
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    if (win32::HoldsNul(path)) return ERROR_INVALID_NAME;
    std::wstring name = win32::WideString(path);
    // CREATE_ALWAYS empties a file that is already there. Others may read and write it meanwhile,
    // but not delete or rename it, as deletion is not shared.
    HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
    *file = new (std::nothrow) OpenFile{handle};
    // No OpenFile owns the system handle yet, so it has to be closed here or it would leak.
    if (*file == nullptr) {
        ::CloseHandle(handle);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_SUCCESS;
}

// Opens and closes the file on each call, creating it when missing, so no handle is kept between
// appends. A size of 0 still creates the file.
u32 AppendToFile(std::u16string_view path, const void* data, u32 size) {
    if (path.empty() || (data == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
    if (win32::HoldsNul(path)) return ERROR_INVALID_NAME;
    std::wstring name = win32::WideString(path);
    // Append access alone: every write goes to the end, whatever other handles do.
    HANDLE handle =
        ::CreateFileW(name.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
    u32 result = WriteAll(handle, data, size, nullptr);
    ::CloseHandle(handle);
    return result;
}

u32 GetFileSize(FileHandle file, u64* size) {
    if (file == nullptr) return ERROR_INVALID_HANDLE;
    if (size == nullptr) return ERROR_INVALID_PARAMETER;
    LARGE_INTEGER value;
    if (!::GetFileSizeEx(file->handle, &value)) return ::GetLastError();
    *size = static_cast<u64>(value.QuadPart);
    return ERROR_SUCCESS;
}

u32 GetFilePosition(FileHandle file, u64* position) {
    if (file == nullptr) return ERROR_INVALID_HANDLE;
    if (position == nullptr) return ERROR_INVALID_PARAMETER;
    LARGE_INTEGER zero = {};
    LARGE_INTEGER at;
    // A move by 0 from the current place changes nothing and reports where the handle stands.
    if (!::SetFilePointerEx(file->handle, zero, &at, FILE_CURRENT)) return ::GetLastError();
    *position = static_cast<u64>(at.QuadPart);
    return ERROR_SUCCESS;
}

u32 SetFilePosition(FileHandle file, u64 position) {
    if (file == nullptr) return ERROR_INVALID_HANDLE;
    // The system takes a signed 64-bit offset; a larger value would turn negative in the cast. A
    // position past the end is accepted, and the file grows only when something is written there.
    if (position > static_cast<u64>(INT64_MAX)) return ERROR_INVALID_PARAMETER;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(position);
    if (!::SetFilePointerEx(file->handle, to, nullptr, FILE_BEGIN)) return ::GetLastError();
    return ERROR_SUCCESS;
}

u32 WriteFile(FileHandle file, const void* data, u32 size, u32* written) {
    // Zeroed before the checks, so a refused call also reports no bytes written.
    if (written != nullptr) *written = 0;
    if (file == nullptr) return ERROR_INVALID_HANDLE;
    if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    return WriteAll(file->handle, data, size, written);
}

void CloseFile(FileHandle file) {
    if (file == nullptr) return;
    ::CloseHandle(file->handle);
    delete file;
}

// A path that is missing or whose attributes cannot be read gives false, the same as a plain file.
bool IsFolder(std::u16string_view path) {
    if (path.empty() || win32::HoldsNul(path)) return false;
    std::wstring wide = win32::WideString(path);
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace platform

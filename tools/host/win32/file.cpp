// The image host's file calls on Windows: CreateFileW on the UTF-8 name as UTF-16, and
// positioned ReadFile and WriteFile.
#include "host/file.h"
#include "host/win32/file.h"

#include <windows.h>

#include <string>

namespace host::file {

namespace {

// Opens an existing image by its UTF-8 name and reads, writes and flushes it through a Windows
// handle, which travels as the portable Handle type and is cast back here. Open fills its result
// only after the size is known. ReadAt and WriteAt loop over Transfer, which passes the offset
// with each request, so no transfer depends on where an earlier one ended.
HANDLE Native(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

bool Wide(const std::string& text, std::wstring* out) {
    out->clear();
    // MultiByteToWideChar fails on a length of 0, so empty text is answered before it.
    if (text.empty()) return true;
    // The first call only counts the UTF-16 units and the second fills the buffer. The flag makes
    // malformed UTF-8 fail instead of being replaced, which could name another file.
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
    if (units <= 0) return false;
    out->resize(static_cast<size_t>(units));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                               out->data(), units) == units;
}

HANDLE OpenNative(const std::wstring& name, bool readOnly) {
    return CreateFileW(name.c_str(), readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One positioned transfer of at most length bytes; the count done, 0 on failure.
DWORD Transfer(HANDLE file, u64 offset, void* readBuffer, const void* writeBuffer, u32 length) {
    OVERLAPPED at = {};
    // The 64-bit offset is split in two: 0x123456789 gives Offset 0x23456789 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    // The handle is opened without FILE_FLAG_OVERLAPPED, so the call returns when the transfer is
    // over and done is final.
    BOOL ok = readBuffer != nullptr ? ReadFile(file, readBuffer, length, &done, &at)
                                    : WriteFile(file, writeBuffer, length, &done, &at);
    return ok ? done : 0;
}

}  // namespace

std::string SystemText(DWORD code) {
    char* text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    // The text is copied before LocalFree releases the buffer that FormatMessageA allocated.
    std::string result = length != 0 ? std::string(text, length) : "error " + std::to_string(code);
    if (text != nullptr) LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' ||
                               result.back() == '.')) {
        result.pop_back();
    }
    return result;
}

bool Open(const std::string& path, bool readOnly, Opened* opened, std::string* error) {
    std::wstring name;
    if (!Wide(path, &name)) {
        if (error) *error = path + ": the name is not valid UTF-8";
        return false;
    }
    bool openedReadOnly = readOnly;
    HANDLE file = OpenNative(name, readOnly);
    // GetLastError must be read before another system call can replace the code of the failed
    // open. Only a refusal to write is retried read-only.
    if (file == INVALID_HANDLE_VALUE && !readOnly &&
        (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_WRITE_PROTECT)) {
        file = OpenNative(name, true);
        openedReadOnly = true;
    }
    if (file == INVALID_HANDLE_VALUE) {
        if (error) *error = path + ": " + SystemText(GetLastError());
        return false;
    }
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file, &size)) {
        // The message is built before CloseHandle, which may change the last error.
        if (error) *error = path + ": " + SystemText(GetLastError());
        CloseHandle(file);
        return false;
    }
    opened->handle = reinterpret_cast<Handle>(file);
    opened->readOnly = openedReadOnly;
    opened->size = static_cast<u64>(size.QuadPart);
    opened->sectorSize = 512;
    return true;
}

void Close(Handle handle) {
    if (handle != kNoFile) CloseHandle(Native(handle));
}

bool ReadAt(Handle handle, u64 offset, void* buffer, u32 length) {
    u32 done = 0;
    while (done < length) {
        DWORD n = Transfer(Native(handle), offset + done, static_cast<u8*>(buffer) + done, nullptr, length - done);
        // Without this exit a read at the end of the file would loop forever, as done would no
        // longer grow.
        if (n == 0) return false;
        done += n;
    }
    return true;
}

bool WriteAt(Handle handle, u64 offset, const void* buffer, u32 length) {
    u32 done = 0;
    while (done < length) {
        DWORD n = Transfer(Native(handle), offset + done, nullptr, static_cast<const u8*>(buffer) + done, length - done);
        if (n == 0) return false;
        done += n;
    }
    return true;
}

bool Sync(Handle handle) { return FlushFileBuffers(Native(handle)) != 0; }

}  // namespace host::file

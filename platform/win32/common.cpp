// Helpers of the Windows implementation: error codes from the C runtime's errno, UTF-8 and
// wide strings, the pipes' security descriptor, whole-file reads and durable replacement.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/errors.h"
#include "platform/machine.h"

namespace platform {

// Gives the Windows code its error, string and file groundwork. Errno values without a case of
// their own become ERROR_IO_DEVICE. The string and path helpers answer with an empty string on
// failure, so a caller cannot tell that from empty input, while the file functions return a Win32
// code. MachineFile joins the two sides, turning a UTF-8 machine path into the wide form that file
// calls take.
u32 ErrorFromErrno(int error) {
    switch (error) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EEXIST: return ERROR_FILE_EXISTS;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EPIPE: return ERROR_BROKEN_PIPE;
        case ENOSPC: return ERROR_DISK_FULL;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case ETIMEDOUT: return ERROR_SEM_TIMEOUT;
        default: return ERROR_IO_DEVICE;
    }
}

namespace win32 {

std::wstring WideFromUtf8(std::string_view text) {
    // The system call treats a length of 0 as an error, so empty text is answered first.
    if (text.empty()) return {};
    // The first call only measures. The length is passed explicitly, so no terminator is counted:
    // the two bytes of "é" give 1 unit. With flags 0, malformed bytes become replacement
    // characters instead of failing the call.
    int units = ::MultiByteToWideChar(kCodePageUtf8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (units <= 0) return {};
    std::wstring wide(static_cast<size_t>(units), L'\0');
    ::MultiByteToWideChar(kCodePageUtf8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
    return wide;
}

std::string Utf8FromWide(std::wstring_view text) {
    if (text.empty()) return {};
    // Measures first, as in WideFromUtf8: the single unit of "€" needs 3 bytes. For UTF-8 the last
    // two arguments must be null.
    int bytes = ::WideCharToMultiByte(kCodePageUtf8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string narrow(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(kCodePageUtf8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), bytes, nullptr,
                          nullptr);
    return narrow;
}

std::string NamedMachineRoot() {
    wchar_t buffer[32768];
    DWORD units = ::GetEnvironmentVariableW(L"LEDRA_MACHINE", buffer, 32768);
    // 0 means unset or empty. A value that does not fit returns the size it needs, terminator
    // included, so 32768 or more means the buffer was not filled.
    if (units == 0 || units >= 32768) return {};
    return Utf8FromWide(std::wstring_view(buffer, units));
}

std::wstring MachineFile(std::string_view relative) {
    std::string path;
    if (machine::Path(relative, &path) != ERROR_SUCCESS) return {};
    return WideFromUtf8(path);
}

namespace {

// The text form of the process's own user's SID ("" when the token cannot be read).
std::wstring ProcessUserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    // This call is expected to fail; it only sets size to the bytes the second call needs.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::wstring text;
    if (size > 0) {
        std::string buffer(size, '\0');
        if (::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            // The SID that User.Sid points to lies inside buffer, so it is converted while buffer
            // still lives.
            auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
            LPWSTR sid = nullptr;
            if (::ConvertSidToStringSidW(user->User.Sid, &sid)) {
                text = sid;
                ::LocalFree(sid);
            }
        }
    }
    ::CloseHandle(token);
    return text;
}

}  // namespace

SECURITY_ATTRIBUTES* PipeSecurity() {
    // Built once, and a failure is not tried again: later calls return null too. Callers must test
    // for null, because null attributes given to a pipe's creation select the default security.
    static std::once_flag once;
    static SECURITY_ATTRIBUTES attributes;
    static bool built = false;
    std::call_once(once, [] {
        // A protected list: full access for the local system, the administrators and this
        // process's user; no entry for anybody else, so nobody else may open the pipe.
        std::wstring text = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
        std::wstring user = ProcessUserSid();
        // When the user's SID cannot be read, the list is still built with the two fixed entries.
        if (!user.empty()) text += L"(A;;FA;;;" + user + L")";
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor,
                                                                    nullptr))
            return;
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = descriptor;  // kept for the process's life
        attributes.bInheritHandle = FALSE;
        built = true;
    });
    return built ? &attributes : nullptr;
}

u32 ReadWholeFile(const std::wstring& path, std::string* data, u64 limit) {
    data->clear();
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        // A missing directory is reported as a missing file, so callers test one code for "not
        // there".
        return error == ERROR_PATH_NOT_FOUND ? u32(ERROR_FILE_NOT_FOUND) : u32(error);
    }
    LARGE_INTEGER size;
    u32 result = ERROR_SUCCESS;
    if (!::GetFileSizeEx(file, &size)) {
        result = ::GetLastError();
    } else if (static_cast<u64>(size.QuadPart) > limit) {
        result = ERROR_INVALID_DATA;
    } else {
        data->resize(static_cast<size_t>(size.QuadPart));
        size_t done = 0;
        while (done < data->size()) {
            DWORD got = 0;
            // At most 1 MiB a call, so the count fits a DWORD: a file of 2.5 MiB takes reads of 1,
            // 1 and 0.5 MiB.
            DWORD ask = static_cast<DWORD>(std::min<size_t>(data->size() - done, 1u << 20));
            if (!::ReadFile(file, data->data() + done, ask, &got, nullptr)) {
                result = ::GetLastError();
                break;
            }
            // The file became shorter after its size was taken. That is no error: the resize below
            // cuts data to what was read, as it also does after a failed read.
            if (got == 0) break;
            done += got;
        }
        data->resize(done);
    }
    ::CloseHandle(file);
    return result;
}

u32 ReplaceFileDurably(const std::wstring& path, std::string_view data) {
    // Beside the target, so the move is a rename within one directory. A leftover .new is
    // overwritten, and share mode 0 makes a second writer fail to open it at the same time.
    std::wstring temporary = path + L".new";
    HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
    u32 result = ERROR_SUCCESS;
    size_t done = 0;
    while (done < data.size() && result == ERROR_SUCCESS) {
        DWORD wrote = 0;
        DWORD ask = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 20));
        if (!::WriteFile(file, data.data() + done, ask, &wrote, nullptr)) result = ::GetLastError();
        done += wrote;
    }
    // Flushed before the rename; otherwise the new name could reach the disk before the contents,
    // and a power loss would leave a damaged file under path.
    if (result == ERROR_SUCCESS && !::FlushFileBuffers(file)) result = ::GetLastError();
    ::CloseHandle(file);
    // Needs the handle closed first, since it was opened without sharing. Write-through holds the
    // return until the move is on disk.
    if (result == ERROR_SUCCESS &&
        !::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        result = ::GetLastError();
    // After a failure at any step the half-made file goes, and path keeps its old contents.
    if (result != ERROR_SUCCESS) ::DeleteFileW(temporary.c_str());
    return result;
}

}  // namespace win32

}  // namespace platform

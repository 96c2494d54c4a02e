// Linux implementation (plain POSIX) of plain files: the service's log file.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"

namespace platform {

// Wraps a POSIX descriptor in a handle and turns errno into Win32 codes. CreateFileAlways
// allocates the handle and CloseFile closes and frees it; the calls between share the descriptor's
// kernel offset, so a write moves the position that GetFilePosition reports. AppendToFile works by
// path instead and keeps nothing open afterwards.
struct OpenFile {
    int fd = -1;
};

u32 CreateFileAlways(std::u16string_view path, FileHandle* file) {
    if (file == nullptr) return ERROR_INVALID_PARAMETER;
    *file = INVALID_FILE_HANDLE;
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    std::string name = posix::ToWtf8(path);
    // open() stops at the first zero, so a name like "a\0b" would otherwise open the file "a".
    if (name.find('\0') != std::string::npos) return ERROR_INVALID_NAME;
    // An existing file is emptied but keeps its permissions; 0640, less the umask, applies only
    // when the file is created.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return ErrorFromErrno(errno);
    *file = new OpenFile{fd};
    return ERROR_SUCCESS;
}

u32 AppendToFile(std::u16string_view path, const void* data, u32 size) {
    if (path.empty() || (data == nullptr && size != 0)) return ERROR_INVALID_PARAMETER;
    std::string name = posix::ToWtf8(path);
    if (name.find('\0') != std::string::npos) return ERROR_INVALID_NAME;
    // With O_APPEND the kernel moves to the end of the file at each write, so text added meanwhile
    // through another descriptor isn't overwritten.
    int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return ErrorFromErrno(errno);
    // A handle on the stack is enough to reuse WriteFile's loop. It must not reach CloseFile,
    // which would delete it.
    OpenFile file{fd};
    u32 result = WriteFile(&file, data, size, nullptr);
    ::close(fd);
    return result;
}

u32 GetFileSize(FileHandle file, u64* size) {
    if (file == nullptr || size == nullptr) return file == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER;
    struct stat st;
    if (::fstat(file->fd, &st) != 0) return ErrorFromErrno(errno);
    *size = static_cast<u64>(st.st_size);
    return ERROR_SUCCESS;
}

u32 GetFilePosition(FileHandle file, u64* position) {
    if (file == nullptr) return ERROR_INVALID_HANDLE;
    off_t at = ::lseek(file->fd, 0, SEEK_CUR);
    if (at < 0) return ErrorFromErrno(errno);
    *position = static_cast<u64>(at);
    return ERROR_SUCCESS;
}

u32 SetFilePosition(FileHandle file, u64 position) {
    if (file == nullptr) return ERROR_INVALID_HANDLE;
    // off_t is signed, so a larger value would turn negative in the cast below.
    if (position > static_cast<u64>(INT64_MAX)) return ERROR_INVALID_PARAMETER;
    if (::lseek(file->fd, static_cast<off_t>(position), SEEK_SET) < 0) return ErrorFromErrno(errno);
    return ERROR_SUCCESS;
}

u32 WriteFile(FileHandle file, const void* data, u32 size, u32* written) {
    if (written != nullptr) *written = 0;
    if (file == nullptr) return ERROR_INVALID_HANDLE;
    u32 done = 0;
    // write() may take less than it was given: if 4096 of 10000 bytes go out, the next turn starts
    // at data + 4096 with 5904 left. A size of 0 succeeds without a call.
    while (done < size) {
        ssize_t put = ::write(file->fd, static_cast<const u8*>(data) + done, size - done);
        if (put < 0) {
            // A signal arrived before anything was written, so the same piece is tried again.
            if (errno == EINTR) continue;
            if (written != nullptr) *written = done;
            return ErrorFromErrno(errno);
        }
        done += static_cast<u32>(put);
    }
    if (written != nullptr) *written = done;
    return ERROR_SUCCESS;
}

void CloseFile(FileHandle file) {
    if (file == nullptr) return;
    ::close(file->fd);
    delete file;
}

bool IsFolder(std::u16string_view path) {
    if (path.empty()) return false;
    struct stat st;
    // stat follows symbolic links, so a link to a folder counts; a path that can't be examined
    // gives false.
    return ::stat(posix::ToWtf8(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform

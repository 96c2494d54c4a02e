// The image host's file calls on Linux: plain POSIX and the block-device ioctls.
#include "host/file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host::file {

namespace {

// Opens an image file or block device, learns its size and sector size, and moves bytes at
// explicit offsets, so transfers share no file position. Open fills its result only once the
// required queries have succeeded; its failures end in this helper, which takes the errno text
// before close can change it. After success the caller owns the handle and gives it back through
// Close.
bool Refuse(const std::string& path, int fd, std::string* error) {
    if (error) *error = path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
}

}  // namespace

bool Open(const std::string& path, bool readOnly, Opened* opened, std::string* error) {
    int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    bool openedReadOnly = readOnly;
    // Only a refusal to write leads to a second, read-only try; the caller learns of it from
    // opened->readOnly. Other errors, such as a missing file, fail at once.
    if (fd < 0 && !readOnly && (errno == EROFS || errno == EACCES)) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        openedReadOnly = true;
    }
    if (fd < 0) return Refuse(path, fd, error);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Refuse(path, fd, error);
    u64 size = 0;
    u32 sectorSize = 512;
    // st_size does not give a block device's capacity, so the kernel is asked for it.
    if (S_ISBLK(st.st_mode)) {
        int logical = 0;
        int ro = 0;
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0 || ::ioctl(fd, BLKSSZGET, &logical) != 0) {
            return Refuse(path, fd, error);
        }
        sectorSize = static_cast<u32>(logical);
        // A failed query here is tolerated and leaves the mode as opened.
        if (::ioctl(fd, BLKROGET, &ro) == 0 && ro != 0) openedReadOnly = true;
    } else {
        size = static_cast<u64>(st.st_size);
    }
    opened->handle = fd;
    opened->readOnly = openedReadOnly;
    opened->size = size;
    opened->sectorSize = sectorSize;
    return true;
}

void Close(Handle handle) {
    if (handle != kNoFile) ::close(static_cast<int>(handle));
}

bool ReadAt(Handle handle, u64 offset, void* buffer, u32 length) {
    u32 done = 0;
    while (done < length) {
        ssize_t n = ::pread(static_cast<int>(handle), static_cast<u8*>(buffer) + done, length - done,
                            static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // 0 means the file ended before length bytes were read. A short count goes on instead:
        // 1000 of 4096 bytes leaves 3096 to read at offset + 1000.
        if (n <= 0) return false;
        done += static_cast<u32>(n);
    }
    return true;
}

bool WriteAt(Handle handle, u64 offset, const void* buffer, u32 length) {
    u32 done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(static_cast<int>(handle), static_cast<const u8*>(buffer) + done, length - done,
                             static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // On false, the first done bytes may already be written.
        if (n <= 0) return false;
        done += static_cast<u32>(n);
    }
    return true;
}

bool Sync(Handle handle) {
    // The device is buffered (the page cache is its cache): its flush puts the written
    // data on the medium.
    while (::fdatasync(static_cast<int>(handle)) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace host::file

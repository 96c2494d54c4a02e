// Linux part (plain POSIX and the block-device ioctls) of the physical drives: the
// machine's disk list in <root>/disks, and raw I/O on its entries through the page cache.
#include "shared/physicaldrives.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"
#include "platform/machine.h"

namespace platform {

namespace {

constexpr u64 kListLimit = 1 << 20;

int Fd(DriveHandle drive) { return static_cast<int>(drive->handle); }

// Serialises the read-modify-write of the disk list between processes.
class ListLock : public posix::FileLock {
public:
    ListLock() : FileLock("disks.lock") {}
};

u32 FullRead(int fd, void* buffer, size_t length, u64 offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t got = ::pread(fd, static_cast<u8*>(buffer) + done, length - done,
                              static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_READ_FAULT;
        }
        if (got == 0) return ERROR_READ_FAULT;  // the file shrank under us
        done += static_cast<size_t>(got);
    }
    return ERROR_SUCCESS;
}

u32 FullWrite(int fd, const void* buffer, size_t length, u64 offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t put = ::pwrite(fd, static_cast<const u8*>(buffer) + done, length - done,
                               static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSPC || errno == EDQUOT) return ERROR_DISK_FULL;
            return errno == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_WRITE_FAULT;
        }
        done += static_cast<size_t>(put);
    }
    return ERROR_SUCCESS;
}

// Opens path for the drive, buffered: the page cache is the drive's cache. Writes reach
// the medium when the drive is flushed (or when the kernel writes its cache back); the
// file system above asks for the flush where it needs the data to be there.
u32 OpenDevice(PhysicalDrive* drive) {
    int mode = (drive->access & DRIVE_ACCESS_WRITE) != 0 ? O_RDWR : O_RDONLY;
    drive->handle = ::open(drive->path.c_str(), mode | O_CLOEXEC);
    if (drive->handle < 0) return ErrorFromErrno(errno);

    struct stat st;
    if (::fstat(Fd(drive), &st) != 0) return ErrorFromErrno(errno);
    if (S_ISBLK(st.st_mode)) {
        drive->device = true;
        int logical = 0;
        u64 bytes = 0;
        if (::ioctl(Fd(drive), BLKSSZGET, &logical) != 0 || ::ioctl(Fd(drive), BLKGETSIZE64, &bytes) != 0)
            return ErrorFromErrno(errno);
        if (logical <= 0 || (logical & (logical - 1)) != 0) return ERROR_NOT_SUPPORTED;
        drive->sectorSize = static_cast<u32>(logical);
        drive->size = bytes;
    } else if (S_ISREG(st.st_mode)) {
        drive->size = static_cast<u64>(st.st_size);
    } else {
        return ERROR_INVALID_PARAMETER;
    }
    drive->size -= drive->size % drive->sectorSize;
    // A volume's file data is read from the drive in long runs (a contiguous file in
    // requests of 1 MiB, one after the other): the kernel is told to read ahead of this
    // descriptor in windows twice its default, so that the next window is on its way
    // before the reader reaches it. Small reads of metadata elsewhere only start a new,
    // small window. Only a hint: a system that ignores it reads as before.
    (void)::posix_fadvise(Fd(drive), 0, 0, POSIX_FADV_SEQUENTIAL);
    return ERROR_SUCCESS;
}

}  // namespace

namespace shared {

bool AbsoluteDiskPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

const bool kDiskListTakesCrLf = false;

u32 LoadDiskList(std::string* text) {
    std::string path;
    u32 result = machine::Path("disks", &path);
    if (result != ERROR_SUCCESS) return result;
    return posix::ReadWholeFile(path, text, kListLimit);
}

u32 StoreDiskList(const std::string& text) {
    std::string path;
    std::string temporary;
    u32 result = machine::Path("disks", &path);
    if (result != ERROR_SUCCESS) return result;
    (void)machine::Path("disks.new", &temporary);
    return posix::ReplaceFileDurably(path, temporary, text, 0600);
}

u32 EditDiskList(const std::function<u32()>& edit) {
    ListLock lock;
    if (lock.result() != ERROR_SUCCESS) return lock.result();
    return edit();
}

u32 ReadSectors(DriveHandle drive, void* buffer, u32 length, u64 offset) {
    return FullRead(Fd(drive), buffer, length, offset);
}

u32 WriteSectors(DriveHandle drive, const void* buffer, u32 length, u64 offset) {
    return FullWrite(Fd(drive), buffer, length, offset);
}

u32 VerifySectors(DriveHandle drive, u64 start, u64 end) { return VerifyByReading(drive, start, end); }

// Block devices and image files alike get the invented geometry and the list's number.
void AskDeviceGeometry(DriveHandle, DiskGeometry*) {}
void AskDeviceNumber(DriveHandle, u32*) {}

// An image file is its inode; a block device its device number, whichever node names it
// (every node of one device shares the device's page cache).
bool IdentifyDrive(DriveHandle drive, DriveIdentity* identity) {
    struct stat st;
    if (::fstat(Fd(drive), &st) != 0) return false;
    identity->device = S_ISBLK(st.st_mode);
    identity->volume = identity->device ? static_cast<u64>(st.st_rdev) : static_cast<u64>(st.st_dev);
    identity->index = identity->device ? 0 : static_cast<u64>(st.st_ino);
    return true;
}

// FlushFileBuffers: what the page cache holds of the file goes to the medium, whichever
// descriptor wrote it. The data is what counts; an image file's times may wait.
u32 SyncDrive(DriveHandle drive) {
    while (::fdatasync(Fd(drive)) != 0) {
        if (errno != EINTR) return ERROR_WRITE_FAULT;
    }
    return ERROR_SUCCESS;
}

}  // namespace shared

u32 OpenPhysicalDrive(u32 number, u32 access, DriveHandle* drive) {
    if (drive == nullptr) return ERROR_INVALID_PARAMETER;
    *drive = INVALID_DRIVE_HANDLE;
    if ((access & (DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE)) == 0) return ERROR_INVALID_PARAMETER;
    DiskListEntry entry;
    u32 result = shared::FindDiskListEntry(number, &entry);
    if (result != ERROR_SUCCESS) return result;
    auto* made = new PhysicalDrive;
    made->number = number;
    made->access = access;
    made->sectorSize = entry.sectorSize;
    made->path = entry.path;
    result = OpenDevice(made);
    if (result == ERROR_SUCCESS) result = shared::JoinDriveFile(made);
    if (result != ERROR_SUCCESS) {
        ClosePhysicalDrive(made);
        return result;
    }
    *drive = made;
    return ERROR_SUCCESS;
}

void ClosePhysicalDrive(DriveHandle drive) {
    if (drive == nullptr) return;
    shared::LeaveDriveFile(drive);
    if (drive->handle >= 0) ::close(Fd(drive));
    delete drive;
}

}  // namespace platform

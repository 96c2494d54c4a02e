// Linux part (plain POSIX, statx and the block-device ioctls) of the physical drives: the
// machine's disk list in <root>/disks, and raw I/O on its entries without the page cache
// (O_DIRECT), as Windows reads and writes a raw disk; through the page cache where the
// file's file system refuses direct transfers or the machine asks for it.
#include "shared/physicaldrives.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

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

// ---- direct transfers ----

// A direct transfer larger than the bounce buffer is moved a piece at a time.
constexpr size_t kBouncePiece = 256 << 10;
// Units above this are not taken for direct transfers (no medium has sectors this big).
constexpr u32 kLargestUnit = 64 << 10;

// A write that covers a unit only in part reads the unit, changes its own bytes and writes
// the whole unit back: no other write may change that unit in between, or its bytes would
// be put back as they were. Such writes run alone; every other direct write of a drive
// whose unit is larger than its sector takes this lock shared. (A drive whose unit is its
// sector never writes part of a unit.)
std::shared_mutex gPartialUnits;

// Each thread's bounce buffer, kept between transfers (page-aligned, so aligned to any
// unit; at most one piece and a unit).
struct Bounce {
    u8* block = nullptr;
    size_t size = 0;
    ~Bounce() { std::free(block); }
    u8* get(size_t need) {
        if (size < need) {
            std::free(block);
            block = nullptr;
            size = 0;
            void* made = nullptr;
            if (::posix_memalign(&made, 4096, need) != 0) return nullptr;
            block = static_cast<u8*>(made);
            size = need;
        }
        return block;
    }
};
thread_local Bounce tBounce;

bool Aligned(u64 value, u32 unit) { return value % unit == 0; }

enum class Direction { Read, Write };

// One piece of a write through the bounce buffer: span bytes of whole units from start,
// of which the caller's take bytes begin head bytes in. The units the piece covers only
// in part are read first and keep their other bytes.
u32 WritePiece(DriveHandle drive, u8* bounce, const u8* in, u64 start, u64 head, u64 take, u64 span) {
    const u32 unit = drive->directUnit;
    const bool partFirst = head != 0;
    const bool partLast = (head + take) % unit != 0;
    std::unique_lock<std::shared_mutex> alone(gPartialUnits, std::defer_lock);
    std::shared_lock<std::shared_mutex> others(gPartialUnits, std::defer_lock);
    if (partFirst || partLast)
        alone.lock();
    else if (unit > drive->sectorSize)
        others.lock();
    u32 result = ERROR_SUCCESS;
    if (partFirst) result = FullRead(Fd(drive), bounce, unit, start);
    if (result == ERROR_SUCCESS && partLast && (span > unit || !partFirst))
        result = FullRead(Fd(drive), bounce + span - unit, unit, start + span - unit);
    if (result != ERROR_SUCCESS) return ERROR_WRITE_FAULT;
    std::memcpy(bounce + head, in, take);
    return FullWrite(Fd(drive), bounce, span, start);
}

// Reads or writes length bytes at offset of a drive opened for direct transfers: straight
// between memory and the medium when memory, offset and length are whole units, otherwise
// through the bounce buffer a piece at a time. A write never stores into memory.
u32 DirectTransfer(DriveHandle drive, Direction direction, u8* memory, u32 length, u64 offset) {
    const u32 unit = drive->directUnit;
    if (Aligned(reinterpret_cast<uintptr_t>(memory), unit) && Aligned(offset, unit) && Aligned(length, unit)) {
        if (direction == Direction::Read) return FullRead(Fd(drive), memory, length, offset);
        std::shared_lock<std::shared_mutex> others(gPartialUnits, std::defer_lock);
        if (unit > drive->sectorSize) others.lock();
        return FullWrite(Fd(drive), memory, length, offset);
    }
    for (u64 done = 0; done < length;) {
        const u64 at = offset + done;
        const u64 start = at - at % unit;
        const u64 head = at - start;
        const u64 take = std::min<u64>(length - done, kBouncePiece - head);
        const u64 span = (head + take + unit - 1) / unit * unit;
        u8* bounce = tBounce.get(kBouncePiece + unit);
        if (bounce == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
        u32 result = direction == Direction::Read ? FullRead(Fd(drive), bounce, span, start)
                                                  : WritePiece(drive, bounce, memory + done, start, head, take, span);
        if (result != ERROR_SUCCESS) return result;
        if (direction == Direction::Read) std::memcpy(memory + done, bounce + head, take);
        done += take;
    }
    return ERROR_SUCCESS;
}

// The unit of direct transfers on the open descriptor: what the system says of the file
// (statx), at least the sector and what the tests ask for; where the system says nothing,
// the least of the sector and 4096 that a direct read of the first unit takes. 0 when
// none does.
u32 FindDirectUnit(PhysicalDrive* drive) {
    u32 unit = drive->sectorSize;
    struct statx st;
    bool told = ::statx(Fd(drive), "", AT_EMPTY_PATH, STATX_DIOALIGN, &st) == 0 &&
                (st.stx_mask & STATX_DIOALIGN) != 0 && st.stx_dio_offset_align != 0;
    if (told) unit = std::max({unit, st.stx_dio_offset_align, st.stx_dio_mem_align});
    unit = std::max(unit, shared::ForcedDirectUnit());
    if ((unit & (unit - 1)) != 0 || unit > kLargestUnit) return 0;
    if (told || drive->size < unit) return unit;
    for (u32 tried = unit; tried <= 4096 && tried <= drive->size; tried *= 2) {
        u8* bounce = tBounce.get(kBouncePiece + tried);
        if (bounce == nullptr) return 0;
        ssize_t got;
        do {
            got = ::pread(Fd(drive), bounce, tried, 0);
        } while (got < 0 && errno == EINTR);
        if (got == static_cast<ssize_t>(tried)) return tried;
        if (got >= 0 || errno != EINVAL) return unit;  // a read error is the medium's, not the unit's
    }
    return 0;
}

bool CachedDrivesAsked() {
    const char* value = std::getenv("LEDRA_CACHED_DRIVES");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Opens path for the drive: without the page cache unless the machine asks for it, like a
// raw disk of Windows. Writes reach the medium's own cache at once and the medium when the
// drive is flushed; the file system above asks for the flush where it needs the data to be
// there. Where the file system refuses direct transfers, the page cache is the drive's
// cache, and its writes reach the medium at the flush (or when the kernel writes its cache
// back).
u32 OpenDevice(PhysicalDrive* drive) {
    int mode = ((drive->access & DRIVE_ACCESS_WRITE) != 0 ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    bool direct = !CachedDrivesAsked();
    drive->handle = -1;
    if (direct) {
        drive->handle = ::open(drive->path.c_str(), mode | O_DIRECT);
        if (drive->handle < 0 && errno == EINVAL) drive->cachedFallback = true;
    }
    if (drive->handle < 0 && (!direct || drive->cachedFallback)) drive->handle = ::open(drive->path.c_str(), mode);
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
    const u64 fileSize = drive->size;
    drive->size -= drive->size % drive->sectorSize;
    if (direct && !drive->cachedFallback) {
        drive->directUnit = FindDirectUnit(drive);
        // Every unit a transfer of the drive touches must lie inside the file, or a write
        // of the last one would make the image grow.
        const u64 unit = drive->directUnit;
        if (unit == 0 || (drive->size + unit - 1) / unit * unit > fileSize) {
            drive->directUnit = 0;
            drive->cachedFallback = true;
            ::close(Fd(drive));
            drive->handle = ::open(drive->path.c_str(), mode);
            if (drive->handle < 0) return ErrorFromErrno(errno);
        }
    }
    if (drive->directUnit != 0) return ERROR_SUCCESS;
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
    if (drive->directUnit != 0) return DirectTransfer(drive, Direction::Read, static_cast<u8*>(buffer), length, offset);
    return FullRead(Fd(drive), buffer, length, offset);
}

u32 WriteSectors(DriveHandle drive, const void* buffer, u32 length, u64 offset) {
    if (drive->directUnit != 0)
        return DirectTransfer(drive, Direction::Write, const_cast<u8*>(static_cast<const u8*>(buffer)), length, offset);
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

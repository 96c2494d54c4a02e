// Linux implementation (plain POSIX and the block-device ioctls) of the physical drives:
// the machine's disk list and raw I/O on its entries through the page cache.
#include "platform/physicaldrives.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal.h"
#include "platform/machine.h"
#include "platform/virtualmemory.h"

namespace platform {

struct PhysicalDrive {
    int fd = -1;
    u32 number = 0;
    u32 access = 0;
    u32 sectorSize = 512;
    u64 size = 0;
    bool blockDevice = false;
    std::string path;
};

namespace {

constexpr u32 kHeads = 255;
constexpr u32 kSectorsPerTrack = 63;
constexpr u64 kListLimit = 1 << 20;

bool ValidSectorSize(u32 size) { return size == 512 || size == 4096; }

u32 ParseNumber(std::string_view text, u32 limit, u32* value) {
    if (text.empty() || text.size() > 10) return ERROR_INVALID_DATA;
    u64 number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return ERROR_INVALID_DATA;
        number = number * 10 + static_cast<u64>(c - '0');
    }
    if (number > limit) return ERROR_INVALID_DATA;
    *value = static_cast<u32>(number);
    return ERROR_SUCCESS;
}

u32 ParseDiskList(std::string_view text, std::vector<DiskListEntry>* entries) {
    entries->clear();
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line[0] == '#') continue;
        DiskListEntry entry;
        size_t space = line.find(' ');
        if (space == std::string_view::npos ||
            ParseNumber(line.substr(0, space), kMaxPhysicalDrives - 1, &entry.number) != 0)
            return ERROR_INVALID_DATA;
        line.remove_prefix(space + 1);
        space = line.find(' ');
        if (space == std::string_view::npos ||
            ParseNumber(line.substr(0, space), 4096, &entry.sectorSize) != 0 ||
            !ValidSectorSize(entry.sectorSize))
            return ERROR_INVALID_DATA;
        entry.path = std::string(line.substr(space + 1));
        if (entry.path.empty() || entry.path[0] != '/') return ERROR_INVALID_DATA;
        for (const auto& other : *entries)
            if (other.number == entry.number) return ERROR_INVALID_DATA;
        entries->push_back(std::move(entry));
    }
    std::sort(entries->begin(), entries->end(),
              [](const DiskListEntry& a, const DiskListEntry& b) { return a.number < b.number; });
    return ERROR_SUCCESS;
}

u32 CheckDiskList(const std::vector<DiskListEntry>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        if (entry.number >= kMaxPhysicalDrives || !ValidSectorSize(entry.sectorSize) ||
            entry.path.empty() || entry.path[0] != '/' ||
            entry.path.find_first_of("\r\n") != std::string::npos ||
            entry.path.find('\0') != std::string::npos)
            return ERROR_INVALID_PARAMETER;
        for (size_t k = 0; k < i; ++k)
            if (entries[k].number == entry.number) return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

u32 SaveDiskList(const std::vector<DiskListEntry>& entries) {
    u32 result = CheckDiskList(entries);
    if (result != ERROR_SUCCESS) return result;
    std::vector<DiskListEntry> sorted = entries;
    std::sort(sorted.begin(), sorted.end(),
              [](const DiskListEntry& a, const DiskListEntry& b) { return a.number < b.number; });
    std::string text = "# physical drives of this machine: DRIVE-NUMBER SECTOR-SIZE PATH\n";
    for (const auto& entry : sorted)
        text += std::to_string(entry.number) + " " + std::to_string(entry.sectorSize) + " " +
                entry.path + "\n";
    std::string path;
    std::string temporary;
    if ((result = machine::Path("disks", &path)) != ERROR_SUCCESS) return result;
    (void)machine::Path("disks.new", &temporary);
    return posix::ReplaceFileDurably(path, temporary, text, 0600);
}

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

u32 CheckRange(DriveHandle drive, u64 offset, u64 length) {
    if (offset % drive->sectorSize != 0 || length % drive->sectorSize != 0)
        return ERROR_INVALID_PARAMETER;
    if (offset > drive->size || length > drive->size - offset) return ERROR_SECTOR_NOT_FOUND;
    return ERROR_SUCCESS;
}

// Opens path for the drive, buffered: the page cache is the drive's cache. Writes reach
// the medium when the drive is flushed (or when the kernel writes its cache back); the
// file system above asks for the flush where it needs the data to be there.
u32 OpenDevice(PhysicalDrive* drive) {
    int mode = (drive->access & DRIVE_ACCESS_WRITE) != 0 ? O_RDWR : O_RDONLY;
    drive->fd = ::open(drive->path.c_str(), mode | O_CLOEXEC);
    if (drive->fd < 0) return ErrorFromErrno(errno);

    struct stat st;
    if (::fstat(drive->fd, &st) != 0) return ErrorFromErrno(errno);
    if (S_ISBLK(st.st_mode)) {
        drive->blockDevice = true;
        int logical = 0;
        u64 bytes = 0;
        if (::ioctl(drive->fd, BLKSSZGET, &logical) != 0 ||
            ::ioctl(drive->fd, BLKGETSIZE64, &bytes) != 0)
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
    return ERROR_SUCCESS;
}

}  // namespace

u32 ReadDiskList(std::vector<DiskListEntry>* entries) {
    entries->clear();
    std::string path;
    u32 result = machine::Path("disks", &path);
    if (result != ERROR_SUCCESS) return result;
    std::string text;
    result = posix::ReadWholeFile(path, &text, kListLimit);
    if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (result != ERROR_SUCCESS) return result;
    return ParseDiskList(text, entries);
}

u32 WriteDiskList(const std::vector<DiskListEntry>& entries) {
    ListLock lock;
    if (lock.result() != ERROR_SUCCESS) return lock.result();
    return SaveDiskList(entries);
}

u32 AttachDisk(const std::string& path, u32 sectorSize, u32* number) {
    ListLock lock;
    if (lock.result() != ERROR_SUCCESS) return lock.result();
    std::vector<DiskListEntry> entries;
    u32 result = ReadDiskList(&entries);
    if (result != ERROR_SUCCESS) return result;
    u32 free = 0;
    for (const auto& entry : entries) {  // ascending: the first gap is the lowest free
        if (entry.number != free) break;
        ++free;
    }
    if (free >= kMaxPhysicalDrives) return ERROR_DISK_FULL;
    entries.push_back(DiskListEntry{free, sectorSize, path});
    if ((result = SaveDiskList(entries)) != ERROR_SUCCESS) return result;
    if (number != nullptr) *number = free;
    return ERROR_SUCCESS;
}

u32 DetachDisk(u32 number) {
    ListLock lock;
    if (lock.result() != ERROR_SUCCESS) return lock.result();
    std::vector<DiskListEntry> entries;
    u32 result = ReadDiskList(&entries);
    if (result != ERROR_SUCCESS) return result;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [number](const DiskListEntry& e) { return e.number == number; });
    if (it == entries.end()) return ERROR_FILE_NOT_FOUND;
    entries.erase(it);
    return SaveDiskList(entries);
}

bool ParsePhysicalDrivePath(std::u16string_view path, u32* number) {
    constexpr std::u16string_view kPrefix = u"\\\\.\\physicaldrive";
    if (path.size() <= kPrefix.size() || path.size() > kPrefix.size() + 3) return false;
    for (size_t i = 0; i < kPrefix.size(); ++i) {
        char16_t c = path[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        if (c != kPrefix[i]) return false;
    }
    u32 value = 0;
    std::u16string_view digits = path.substr(kPrefix.size());
    if (digits.size() > 1 && digits[0] == u'0') return false;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + static_cast<u32>(c - u'0');
    }
    if (value >= kMaxPhysicalDrives) return false;
    if (number != nullptr) *number = value;
    return true;
}

u32 OpenPhysicalDrive(u32 number, u32 access, DriveHandle* drive) {
    if (drive == nullptr) return ERROR_INVALID_PARAMETER;
    *drive = INVALID_DRIVE_HANDLE;
    if ((access & (DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE)) == 0) return ERROR_INVALID_PARAMETER;
    std::vector<DiskListEntry> entries;
    u32 result = ReadDiskList(&entries);
    if (result != ERROR_SUCCESS) return result;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [number](const DiskListEntry& e) { return e.number == number; });
    if (it == entries.end()) return ERROR_FILE_NOT_FOUND;
    auto* made = new PhysicalDrive;
    made->number = number;
    made->access = access;
    made->sectorSize = it->sectorSize;
    made->path = it->path;
    result = OpenDevice(made);
    if (result != ERROR_SUCCESS) {
        ClosePhysicalDrive(made);
        return result;
    }
    *drive = made;
    return ERROR_SUCCESS;
}

void ClosePhysicalDrive(DriveHandle drive) {
    if (drive == nullptr) return;
    if (drive->fd >= 0) ::close(drive->fd);
    delete drive;
}

u32 GetDriveGeometry(DriveHandle drive, DiskGeometry* geometry) {
    return GetDriveGeometryEx(drive, geometry, nullptr);
}

u32 GetDriveGeometryEx(DriveHandle drive, DiskGeometry* geometry, u64* size) {
    if (drive == nullptr) return ERROR_INVALID_HANDLE;
    if (geometry == nullptr) return ERROR_INVALID_PARAMETER;
    geometry->mediaType = FixedMedia;
    geometry->tracksPerCylinder = kHeads;
    geometry->sectorsPerTrack = kSectorsPerTrack;
    geometry->bytesPerSector = drive->sectorSize;
    geometry->cylinders = drive->size / (static_cast<u64>(kHeads) * kSectorsPerTrack *
                                         drive->sectorSize);
    if (size != nullptr) *size = drive->size;
    return ERROR_SUCCESS;
}

u32 GetDriveNumber(DriveHandle drive, u32* number) {
    if (drive == nullptr) return ERROR_INVALID_HANDLE;
    if (number == nullptr) return ERROR_INVALID_PARAMETER;
    *number = drive->number;
    return ERROR_SUCCESS;
}

std::string DrivePath(DriveHandle drive) { return drive == nullptr ? std::string() : drive->path; }

bool DriveIsBlockDevice(DriveHandle drive) { return drive != nullptr && drive->blockDevice; }

u32 ReadDrive(DriveHandle drive, u64 offset, void* buffer, u32 length, u32* read) {
    if (read != nullptr) *read = 0;
    if (drive == nullptr) return ERROR_INVALID_HANDLE;
    if (buffer == nullptr && length != 0) return ERROR_INVALID_PARAMETER;
    u32 result = CheckRange(drive, offset, length);
    if (result != ERROR_SUCCESS || length == 0) return result;
    result = FullRead(drive->fd, buffer, length, offset);
    if (result == ERROR_SUCCESS && read != nullptr) *read = length;
    return result;
}

u32 WriteDrive(DriveHandle drive, u64 offset, const void* buffer, u32 length, u32* written) {
    if (written != nullptr) *written = 0;
    if (drive == nullptr) return ERROR_INVALID_HANDLE;
    if ((drive->access & DRIVE_ACCESS_WRITE) == 0) return ERROR_ACCESS_DENIED;
    if (buffer == nullptr && length != 0) return ERROR_INVALID_PARAMETER;
    u32 result = CheckRange(drive, offset, length);
    if (result != ERROR_SUCCESS || length == 0) return result;
    result = FullWrite(drive->fd, buffer, length, offset);
    if (result == ERROR_SUCCESS && written != nullptr) *written = length;
    return result;
}

u32 FlushDrive(DriveHandle drive) {
    if (drive == nullptr) return ERROR_INVALID_HANDLE;
    // FlushFileBuffers: what the page cache holds of the drive goes to the medium. The
    // data is what counts; an image file's times may wait.
    while (::fdatasync(drive->fd) != 0) {
        if (errno != EINTR) return ERROR_WRITE_FAULT;
    }
    return ERROR_SUCCESS;
}

u32 VerifyDrive(DriveHandle drive, u64 offset, u64 length) {
    if (drive == nullptr) return ERROR_INVALID_HANDLE;
    if (offset > drive->size || length > drive->size - offset) return ERROR_SECTOR_NOT_FOUND;
    // Read the sectors that hold the range, a bounded piece at a time.
    u64 start = offset - offset % drive->sectorSize;
    u64 end = offset + length;
    end += (drive->sectorSize - end % drive->sectorSize) % drive->sectorSize;
    constexpr u32 kPiece = 1 << 20;
    void* buffer = VirtualAlloc(kPiece);
    if (buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    u32 result = ERROR_SUCCESS;
    for (u64 at = start; at < end && result == ERROR_SUCCESS; at += kPiece) {
        u64 piece = std::min<u64>(kPiece, end - at);
        result = FullRead(drive->fd, buffer, static_cast<size_t>(piece), at);
        if (result != ERROR_SUCCESS) result = ERROR_CRC;
    }
    VirtualFree(buffer);
    return result;
}

}  // namespace platform

// Windows implementation of the physical drives: "\\.\PhysicalDriveN" opened with
// CreateFileW, its size and sector size from IOCTL_DISK_GET_DRIVE_GEOMETRY_EX and
// IOCTL_DISK_GET_LENGTH_INFO, its number from IOCTL_STORAGE_GET_DEVICE_NUMBER, positioned
// reads and writes, FlushFileBuffers, IOCTL_DISK_VERIFY.
//
// A test machine (LEDRA_MACHINE names its folder) has a disk list of its own, the file
// <root>\disks, whose entries are image files (or device paths) served as drives N; there
// drive N is what the list says and nothing else. Otherwise the disk list is empty and
// drive N is the system's "\\.\PhysicalDriveN". A list path is absolute: "X:\..." or
// "\\...".
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/physicaldrives.h"
#include "platform/virtualmemory.h"

namespace platform {

struct PhysicalDrive {
    HANDLE handle = INVALID_HANDLE_VALUE;
    u32 number = 0;
    u32 access = 0;
    u32 sectorSize = 512;
    u64 size = 0;
    bool device = false;  // a device of the system, not an image file
    std::string path;
};

namespace {

constexpr u32 kHeads = 255;
constexpr u32 kSectorsPerTrack = 63;
constexpr u64 kListLimit = 1 << 20;
// Transfers through a bounce buffer go in pieces of this size.
constexpr u32 kPiece = 1 << 20;

bool ValidSectorSize(u32 size) { return size == 512 || size == 4096; }

bool AbsolutePath(std::string_view path) {
    if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':' && (path[2] == '\\' || path[2] == '/'))
        return true;
    return path.size() >= 3 && path[0] == '\\' && path[1] == '\\';
}

bool DevicePath(std::string_view path) {
    return path.size() > 4 && path.substr(0, 4) == "\\\\.\\";
}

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
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        DiskListEntry entry;
        size_t space = line.find(' ');
        if (space == std::string_view::npos ||
            ParseNumber(line.substr(0, space), kMaxPhysicalDrives - 1, &entry.number) != ERROR_SUCCESS)
            return ERROR_INVALID_DATA;
        line.remove_prefix(space + 1);
        space = line.find(' ');
        if (space == std::string_view::npos ||
            ParseNumber(line.substr(0, space), 4096, &entry.sectorSize) != ERROR_SUCCESS ||
            !ValidSectorSize(entry.sectorSize))
            return ERROR_INVALID_DATA;
        entry.path = std::string(line.substr(space + 1));
        if (!AbsolutePath(entry.path)) return ERROR_INVALID_DATA;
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
        if (entry.number >= kMaxPhysicalDrives || !ValidSectorSize(entry.sectorSize) || !AbsolutePath(entry.path) ||
            entry.path.find_first_of("\r\n") != std::string::npos || entry.path.find('\0') != std::string::npos)
            return ERROR_INVALID_PARAMETER;
        for (size_t k = 0; k < i; ++k)
            if (entries[k].number == entry.number) return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

u32 SaveDiskList(const std::vector<DiskListEntry>& entries) {
    u32 result = CheckDiskList(entries);
    if (result != ERROR_SUCCESS) return result;
    if (win32::NamedMachineRoot().empty()) return ERROR_NOT_SUPPORTED;  // the system's drives are its own
    std::vector<DiskListEntry> sorted = entries;
    std::sort(sorted.begin(), sorted.end(),
              [](const DiskListEntry& a, const DiskListEntry& b) { return a.number < b.number; });
    std::string text = "# physical drives of this machine: DRIVE-NUMBER SECTOR-SIZE PATH\n";
    for (const auto& entry : sorted)
        text += std::to_string(entry.number) + " " + std::to_string(entry.sectorSize) + " " + entry.path + "\n";
    return win32::ReplaceFileDurably(win32::MachineFile("disks"), text);
}

// Serialises the read-modify-write of the disk list within the process (the service is
// the list's only writer while it runs).
std::mutex gListLock;

u32 CheckRange(DriveHandle drive, u64 offset, u64 length) {
    if (offset % drive->sectorSize != 0 || length % drive->sectorSize != 0) return ERROR_INVALID_PARAMETER;
    if (offset > drive->size || length > drive->size - offset) return ERROR_SECTOR_NOT_FOUND;
    return ERROR_SUCCESS;
}

// One positioned transfer of whole bytes.
u32 Transfer(HANDLE handle, bool write, void* buffer, u32 length, u64 offset) {
    u32 done = 0;
    while (done < length) {
        OVERLAPPED at = {};
        u64 position = offset + done;
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        DWORD moved = 0;
        BOOL ok = write ? ::WriteFile(handle, static_cast<u8*>(buffer) + done, length - done, &moved, &at)
                        : ::ReadFile(handle, static_cast<u8*>(buffer) + done, length - done, &moved, &at);
        if (!ok) {
            DWORD error = ::GetLastError();
            if (error == ERROR_DISK_FULL || error == ERROR_INVALID_PARAMETER) return error;
            return write ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
        }
        if (moved == 0) return write ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;  // the file shrank under us
        done += moved;
    }
    return ERROR_SUCCESS;
}

// A device takes only buffers aligned to its sectors: others go through an aligned one.
u32 Move(DriveHandle drive, bool write, void* buffer, u32 length, u64 offset) {
    if (!drive->device || reinterpret_cast<uintptr_t>(buffer) % 4096 == 0)
        return Transfer(drive->handle, write, buffer, length, offset);
    void* bounce = VirtualAlloc(std::min(length, kPiece));
    if (bounce == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    u32 result = ERROR_SUCCESS;
    for (u32 done = 0; done < length && result == ERROR_SUCCESS;) {
        u32 piece = std::min(length - done, kPiece);
        if (write) std::memcpy(bounce, static_cast<u8*>(buffer) + done, piece);
        result = Transfer(drive->handle, write, bounce, piece, offset + done);
        if (!write && result == ERROR_SUCCESS) std::memcpy(static_cast<u8*>(buffer) + done, bounce, piece);
        done += piece;
    }
    VirtualFree(bounce);
    return result;
}

u32 OpenDevice(PhysicalDrive* drive) {
    std::wstring path = win32::WideFromUtf8(drive->path);
    DWORD access = GENERIC_READ | ((drive->access & DRIVE_ACCESS_WRITE) != 0 ? GENERIC_WRITE : 0);
    drive->handle = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (drive->handle == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        return error == ERROR_PATH_NOT_FOUND ? u32(ERROR_FILE_NOT_FOUND) : u32(error);
    }
    drive->device = DevicePath(drive->path);
    if (drive->device) {
        DISK_GEOMETRY_EX geometry = {};
        DWORD returned = 0;
        if (!::DeviceIoControl(drive->handle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry,
                               sizeof geometry, &returned, nullptr))
            return ::GetLastError();
        u32 bytes = geometry.Geometry.BytesPerSector;
        if (bytes == 0 || (bytes & (bytes - 1)) != 0) return ERROR_NOT_SUPPORTED;
        drive->sectorSize = bytes;
        GET_LENGTH_INFORMATION length = {};
        if (::DeviceIoControl(drive->handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length,
                              &returned, nullptr))
            drive->size = static_cast<u64>(length.Length.QuadPart);
        else
            drive->size = static_cast<u64>(geometry.DiskSize.QuadPart);
    } else {
        BY_HANDLE_FILE_INFORMATION information;
        if (!::GetFileInformationByHandle(drive->handle, &information)) return ::GetLastError();
        if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ERROR_INVALID_PARAMETER;
        drive->size = (static_cast<u64>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    }
    drive->size -= drive->size % drive->sectorSize;
    return ERROR_SUCCESS;
}

}  // namespace

namespace win32 {

HANDLE NativeDriveHandle(PhysicalDrive* drive) { return drive == nullptr ? INVALID_HANDLE_VALUE : drive->handle; }

}  // namespace win32

u32 ReadDiskList(std::vector<DiskListEntry>* entries) {
    entries->clear();
    if (win32::NamedMachineRoot().empty()) return ERROR_SUCCESS;
    std::string text;
    u32 result = win32::ReadWholeFile(win32::MachineFile("disks"), &text, kListLimit);
    if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (result != ERROR_SUCCESS) return result;
    return ParseDiskList(text, entries);
}

u32 WriteDiskList(const std::vector<DiskListEntry>& entries) {
    std::lock_guard<std::mutex> hold(gListLock);
    return SaveDiskList(entries);
}

u32 AttachDisk(const std::string& path, u32 sectorSize, u32* number) {
    std::lock_guard<std::mutex> hold(gListLock);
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
    std::lock_guard<std::mutex> hold(gListLock);
    std::vector<DiskListEntry> entries;
    u32 result = ReadDiskList(&entries);
    if (result != ERROR_SUCCESS) return result;
    auto it = std::find_if(entries.begin(), entries.end(), [number](const DiskListEntry& e) { return e.number == number; });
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
    if ((access & (DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE)) == 0 || number >= kMaxPhysicalDrives)
        return ERROR_INVALID_PARAMETER;
    auto* made = new (std::nothrow) PhysicalDrive;
    if (made == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    made->number = number;
    made->access = access;
    if (win32::NamedMachineRoot().empty()) {
        made->path = "\\\\.\\PhysicalDrive" + std::to_string(number);
    } else {
        std::vector<DiskListEntry> entries;
        u32 result = ReadDiskList(&entries);
        auto it = std::find_if(entries.begin(), entries.end(),
                               [number](const DiskListEntry& e) { return e.number == number; });
        if (result != ERROR_SUCCESS || it == entries.end()) {
            delete made;
            return result != ERROR_SUCCESS ? result : u32(ERROR_FILE_NOT_FOUND);
        }
        made->sectorSize = it->sectorSize;
        made->path = it->path;
    }
    u32 result = OpenDevice(made);
    if (result != ERROR_SUCCESS) {
        ClosePhysicalDrive(made);
        return result;
    }
    *drive = made;
    return ERROR_SUCCESS;
}

void ClosePhysicalDrive(DriveHandle drive) {
    if (drive == nullptr) return;
    if (drive->handle != INVALID_HANDLE_VALUE) ::CloseHandle(drive->handle);
    delete drive;
}

u32 GetDriveGeometry(DriveHandle drive, DiskGeometry* geometry) { return GetDriveGeometryEx(drive, geometry, nullptr); }

u32 GetDriveGeometryEx(DriveHandle drive, DiskGeometry* geometry, u64* size) {
    if (drive == nullptr) return ERROR_INVALID_HANDLE;
    if (geometry == nullptr) return ERROR_INVALID_PARAMETER;
    geometry->mediaType = FixedMedia;
    geometry->tracksPerCylinder = kHeads;
    geometry->sectorsPerTrack = kSectorsPerTrack;
    geometry->bytesPerSector = drive->sectorSize;
    geometry->cylinders = drive->size / (static_cast<u64>(kHeads) * kSectorsPerTrack * drive->sectorSize);
    if (drive->device) {
        // A device tells its own geometry; the size stays the exact one.
        DISK_GEOMETRY_EX native = {};
        DWORD returned = 0;
        if (::DeviceIoControl(drive->handle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &native, sizeof native,
                              &returned, nullptr)) {
            geometry->cylinders = static_cast<u64>(native.Geometry.Cylinders.QuadPart);
            geometry->mediaType = native.Geometry.MediaType == ::RemovableMedia ? u32(RemovableMedia) : u32(FixedMedia);
            geometry->tracksPerCylinder = native.Geometry.TracksPerCylinder;
            geometry->sectorsPerTrack = native.Geometry.SectorsPerTrack;
        }
    }
    if (size != nullptr) *size = drive->size;
    return ERROR_SUCCESS;
}

u32 GetDriveNumber(DriveHandle drive, u32* number) {
    if (drive == nullptr) return ERROR_INVALID_HANDLE;
    if (number == nullptr) return ERROR_INVALID_PARAMETER;
    *number = drive->number;
    if (drive->device) {
        STORAGE_DEVICE_NUMBER device = {};
        DWORD returned = 0;
        if (::DeviceIoControl(drive->handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &device, sizeof device,
                              &returned, nullptr))
            *number = device.DeviceNumber;
    }
    return ERROR_SUCCESS;
}

std::string DrivePath(DriveHandle drive) { return drive == nullptr ? std::string() : drive->path; }

bool DriveIsBlockDevice(DriveHandle drive) { return drive != nullptr && drive->device; }

u32 ReadDrive(DriveHandle drive, u64 offset, void* buffer, u32 length, u32* read) {
    if (read != nullptr) *read = 0;
    if (drive == nullptr) return ERROR_INVALID_HANDLE;
    if (buffer == nullptr && length != 0) return ERROR_INVALID_PARAMETER;
    u32 result = CheckRange(drive, offset, length);
    if (result != ERROR_SUCCESS || length == 0) return result;
    result = Move(drive, false, buffer, length, offset);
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
    result = Move(drive, true, const_cast<void*>(buffer), length, offset);
    if (result == ERROR_SUCCESS && written != nullptr) *written = length;
    return result;
}

u32 FlushDrive(DriveHandle drive) {
    if (drive == nullptr) return ERROR_INVALID_HANDLE;
    if (!::FlushFileBuffers(drive->handle)) return ERROR_WRITE_FAULT;
    return ERROR_SUCCESS;
}

u32 VerifyDrive(DriveHandle drive, u64 offset, u64 length) {
    if (drive == nullptr) return ERROR_INVALID_HANDLE;
    if (offset > drive->size || length > drive->size - offset) return ERROR_SECTOR_NOT_FOUND;
    u64 start = offset - offset % drive->sectorSize;
    u64 end = offset + length;
    end += (drive->sectorSize - end % drive->sectorSize) % drive->sectorSize;
    if (drive->device) {
        // The medium verifies itself, a range of at most 4 GiB - 1 sector at a time.
        const u64 most = 0xFFFFFFFFull - 0xFFFFFFFFull % drive->sectorSize;
        for (u64 at = start; at < end;) {
            VERIFY_INFORMATION verify = {};
            u64 piece = std::min<u64>(most, end - at);
            verify.StartingOffset.QuadPart = static_cast<LONGLONG>(at);
            verify.Length = static_cast<DWORD>(piece);
            DWORD returned = 0;
            if (!::DeviceIoControl(drive->handle, IOCTL_DISK_VERIFY, &verify, sizeof verify, nullptr, 0, &returned,
                                   nullptr))
                return ERROR_CRC;
            at += piece;
        }
        return ERROR_SUCCESS;
    }
    void* buffer = VirtualAlloc(kPiece);
    if (buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    u32 result = ERROR_SUCCESS;
    for (u64 at = start; at < end && result == ERROR_SUCCESS; at += kPiece) {
        u32 piece = static_cast<u32>(std::min<u64>(kPiece, end - at));
        if (Transfer(drive->handle, false, buffer, piece, at) != ERROR_SUCCESS) result = ERROR_CRC;
    }
    VirtualFree(buffer);
    return result;
}

}  // namespace platform

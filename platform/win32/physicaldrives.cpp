// Windows part of the physical drives: "\\.\PhysicalDriveN" opened with
// CreateFileW, its size and sector size from IOCTL_DISK_GET_DRIVE_GEOMETRY_EX and
// IOCTL_DISK_GET_LENGTH_INFO, its number from IOCTL_STORAGE_GET_DEVICE_NUMBER, positioned
// reads and writes, FlushFileBuffers, IOCTL_DISK_VERIFY, and which file a handle is (so
// that its handles share what a flush may skip).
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

#include "platform/virtualmemory.h"
#include "shared/physicaldrives.h"

namespace platform {

namespace {

HANDLE Native(DriveHandle drive) { return reinterpret_cast<HANDLE>(drive->handle); }

constexpr u64 kListLimit = 1 << 20;
// Transfers through a bounce buffer go in pieces of this size.
constexpr u32 kPiece = 1 << 20;

bool DevicePath(std::string_view path) {
    return path.size() > 4 && path.substr(0, 4) == "\\\\.\\";
}

// Serialises the read-modify-write of the disk list within the process (the service is
// the list's only writer while it runs).
std::mutex gListLock;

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
        return Transfer(Native(drive), write, buffer, length, offset);
    void* bounce = VirtualAlloc(std::min(length, kPiece));
    if (bounce == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    u32 result = ERROR_SUCCESS;
    for (u32 done = 0; done < length && result == ERROR_SUCCESS;) {
        u32 piece = std::min(length - done, kPiece);
        if (write) std::memcpy(bounce, static_cast<u8*>(buffer) + done, piece);
        result = Transfer(Native(drive), write, bounce, piece, offset + done);
        if (!write && result == ERROR_SUCCESS) std::memcpy(static_cast<u8*>(buffer) + done, bounce, piece);
        done += piece;
    }
    VirtualFree(bounce);
    return result;
}

u32 OpenDevice(PhysicalDrive* drive) {
    std::wstring path = win32::WideFromUtf8(drive->path);
    DWORD access = GENERIC_READ | ((drive->access & DRIVE_ACCESS_WRITE) != 0 ? GENERIC_WRITE : 0);
    HANDLE handle = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    drive->handle = reinterpret_cast<std::intptr_t>(handle);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        return error == ERROR_PATH_NOT_FOUND ? u32(ERROR_FILE_NOT_FOUND) : u32(error);
    }
    drive->device = DevicePath(drive->path);
    if (drive->device) {
        DISK_GEOMETRY_EX geometry = {};
        DWORD returned = 0;
        if (!::DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry,
                               sizeof geometry, &returned, nullptr))
            return ::GetLastError();
        u32 bytes = geometry.Geometry.BytesPerSector;
        if (bytes == 0 || (bytes & (bytes - 1)) != 0) return ERROR_NOT_SUPPORTED;
        drive->sectorSize = bytes;
        GET_LENGTH_INFORMATION length = {};
        if (::DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length,
                              &returned, nullptr))
            drive->size = static_cast<u64>(length.Length.QuadPart);
        else
            drive->size = static_cast<u64>(geometry.DiskSize.QuadPart);
    } else {
        BY_HANDLE_FILE_INFORMATION information;
        if (!::GetFileInformationByHandle(handle, &information)) return ::GetLastError();
        if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ERROR_INVALID_PARAMETER;
        drive->size = (static_cast<u64>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    }
    drive->size -= drive->size % drive->sectorSize;
    return ERROR_SUCCESS;
}

}  // namespace

namespace win32 {

HANDLE NativeDriveHandle(PhysicalDrive* drive) { return drive == nullptr ? INVALID_HANDLE_VALUE : Native(drive); }

}  // namespace win32

namespace shared {

bool AbsoluteDiskPath(std::string_view path) {
    if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':' && (path[2] == '\\' || path[2] == '/'))
        return true;
    return path.size() >= 3 && path[0] == '\\' && path[1] == '\\';
}

const bool kDiskListTakesCrLf = true;

u32 LoadDiskList(std::string* text) {
    if (win32::NamedMachineRoot().empty()) return ERROR_FILE_NOT_FOUND;  // the system's drives: no list
    return win32::ReadWholeFile(win32::MachineFile("disks"), text, kListLimit);
}

u32 StoreDiskList(const std::string& text) {
    if (win32::NamedMachineRoot().empty()) return ERROR_NOT_SUPPORTED;  // the system's drives are its own
    return win32::ReplaceFileDurably(win32::MachineFile("disks"), text);
}

u32 EditDiskList(const std::function<u32()>& edit) {
    std::lock_guard<std::mutex> hold(gListLock);
    return edit();
}

u32 ReadSectors(DriveHandle drive, void* buffer, u32 length, u64 offset) {
    return Move(drive, false, buffer, length, offset);
}

u32 WriteSectors(DriveHandle drive, const void* buffer, u32 length, u64 offset) {
    return Move(drive, true, const_cast<void*>(buffer), length, offset);
}

u32 VerifySectors(DriveHandle drive, u64 start, u64 end) {
    if (!drive->device) return VerifyByReading(drive, start, end);
    // The medium verifies itself, a range of at most 4 GiB - 1 sector at a time.
    const u64 most = 0xFFFFFFFFull - 0xFFFFFFFFull % drive->sectorSize;
    for (u64 at = start; at < end;) {
        VERIFY_INFORMATION verify = {};
        u64 piece = std::min<u64>(most, end - at);
        verify.StartingOffset.QuadPart = static_cast<LONGLONG>(at);
        verify.Length = static_cast<DWORD>(piece);
        DWORD returned = 0;
        if (!::DeviceIoControl(Native(drive), IOCTL_DISK_VERIFY, &verify, sizeof verify, nullptr, 0, &returned,
                               nullptr))
            return ERROR_CRC;
        at += piece;
    }
    return ERROR_SUCCESS;
}

// A device tells its own geometry; the size stays the exact one.
void AskDeviceGeometry(DriveHandle drive, DiskGeometry* geometry) {
    if (!drive->device) return;
    DISK_GEOMETRY_EX native = {};
    DWORD returned = 0;
    if (!::DeviceIoControl(Native(drive), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &native, sizeof native,
                           &returned, nullptr))
        return;
    geometry->cylinders = static_cast<u64>(native.Geometry.Cylinders.QuadPart);
    geometry->mediaType = native.Geometry.MediaType == ::RemovableMedia ? u32(RemovableMedia) : u32(FixedMedia);
    geometry->tracksPerCylinder = native.Geometry.TracksPerCylinder;
    geometry->sectorsPerTrack = native.Geometry.SectorsPerTrack;
}

// A file is its volume's serial number and its identifier there (128 bits where the file
// system has them: ReFS's do not fit the 64-bit index); a device its type, number and
// partition, whichever name opened it.
bool IdentifyDrive(DriveHandle drive, DriveIdentity* identity) {
    identity->device = drive->device;
    if (drive->device) {
        STORAGE_DEVICE_NUMBER device = {};
        DWORD returned = 0;
        if (!::DeviceIoControl(Native(drive), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &device, sizeof device,
                               &returned, nullptr))
            return false;
        identity->volume = device.DeviceType;
        identity->index = (static_cast<u64>(device.DeviceNumber) << 32) | device.PartitionNumber;
        return true;
    }
    FILE_ID_INFO id = {};
    if (::GetFileInformationByHandleEx(Native(drive), FileIdInfo, &id, sizeof id)) {
        static_assert(sizeof id.FileId.Identifier == 16);
        identity->volume = id.VolumeSerialNumber;
        std::memcpy(&identity->index, id.FileId.Identifier, 8);
        std::memcpy(&identity->indexHigh, id.FileId.Identifier + 8, 8);
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!::GetFileInformationByHandle(Native(drive), &information)) return false;
    identity->volume = information.dwVolumeSerialNumber;
    identity->index = (static_cast<u64>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return true;
}

// FlushFileBuffers puts what the system caches of the file on the medium, whichever handle
// wrote it.
u32 SyncDrive(DriveHandle drive) {
    if (!::FlushFileBuffers(Native(drive))) return ERROR_WRITE_FAULT;
    return ERROR_SUCCESS;
}

// A device has the system's number.
void AskDeviceNumber(DriveHandle drive, u32* number) {
    if (!drive->device) return;
    STORAGE_DEVICE_NUMBER device = {};
    DWORD returned = 0;
    if (::DeviceIoControl(Native(drive), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &device, sizeof device,
                          &returned, nullptr))
        *number = device.DeviceNumber;
}

}  // namespace shared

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
        DiskListEntry entry;
        u32 result = shared::FindDiskListEntry(number, &entry);
        if (result != ERROR_SUCCESS) {
            delete made;
            return result;
        }
        made->sectorSize = entry.sectorSize;
        made->path = entry.path;
    }
    u32 result = OpenDevice(made);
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
    if (Native(drive) != INVALID_HANDLE_VALUE) ::CloseHandle(Native(drive));
    delete drive;
}

}  // namespace platform

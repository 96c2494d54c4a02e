// The physical drives of the stand-in machine ("\\.\PhysicalDriveN"), shaped like the
// Win32 raw-disk calls the service makes: open by number, geometry, device number, reads
// and writes of whole sectors, flush, verify.
//
// The machine's disk list (<root>/disks) says what drive N is: an image file or a block
// device, with its sector size (512 or 4096; a block device's own logical sector size
// wins). A line of the list reads "N SECTOR-SIZE PATH"; lines starting with "#" and blank
// lines are ignored. Drive numbers are 0 to 255 and may have gaps (a detached drive
// leaves its number free).
//
// Drives are opened as Windows opens a raw disk: nothing of them is cached by the system
// (O_DIRECT), every read and write is a request to the medium, and a transfer whose
// buffer, offset or length the medium cannot take as it stands goes through an aligned
// bounce buffer (reading the units a write covers only in part first). There is no
// write-through (no O_DSYNC): FlushDrive (FlushFileBuffers) is what puts the medium's own
// cache on the medium. Where the file's file system refuses direct transfers (some tmpfs),
// or the machine's environment sets LEDRA_CACHED_DRIVES=1, the drive is opened through
// the page cache instead, and FlushDrive puts what it holds of the drive on the medium. A
// drive's size is whole sectors: the image file's size rounded down, or the block
// device's size. Nothing is ever read or written outside it: an image file never grows.
//
// A drive may be open through several handles at once (in several threads), and a flush
// through any of them puts on the medium what any of them wrote. A flush with nothing
// written through any handle of the file since the last flush that reached the medium
// returns at once.
//
// Results are Win32 error codes (platform/errors.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "tarn/types.h"

namespace platform {

constexpr u32 kMaxPhysicalDrives = 256;

struct DiskListEntry {
    u32 number = 0;
    u32 sectorSize = 512;
    std::string path;  // absolute
};

// The disk list, by ascending number; an absent list is empty. ERROR_INVALID_DATA for a
// line that does not parse or a number given twice.
[[nodiscard]] u32 ReadDiskList(std::vector<DiskListEntry>* entries);
// Replaces the disk list (durably). ERROR_INVALID_PARAMETER for a number above 255 or
// given twice, a sector size other than 512 or 4096, or a path that is not absolute or
// holds a line break.
[[nodiscard]] u32 WriteDiskList(const std::vector<DiskListEntry>& entries);
// Adds path as the lowest free drive number (ERROR_DISK_FULL when all 256 are taken).
[[nodiscard]] u32 AttachDisk(const std::string& path, u32 sectorSize, u32* number);
// Removes drive number from the list (ERROR_FILE_NOT_FOUND when it is not there).
[[nodiscard]] u32 DetachDisk(u32 number);

// N of the device path "\\.\PhysicalDriveN" (letters in any case, N decimal 0 to 255).
bool ParsePhysicalDrivePath(std::u16string_view path, u32* number);

struct PhysicalDrive;
using DriveHandle = PhysicalDrive*;
constexpr DriveHandle INVALID_DRIVE_HANDLE = nullptr;

enum : u32 {
    DRIVE_ACCESS_READ = 1,
    DRIVE_ACCESS_WRITE = 2,
};

// MEDIA_TYPE values reported in the geometry.
enum : u32 {
    RemovableMedia = 11,
    FixedMedia = 12,
};

// DISK_GEOMETRY.
struct DiskGeometry {
    u64 cylinders = 0;
    u32 mediaType = FixedMedia;
    u32 tracksPerCylinder = 0;
    u32 sectorsPerTrack = 0;
    u32 bytesPerSector = 0;
};

// Opens drive number of the disk list. ERROR_FILE_NOT_FOUND when the list has no such
// drive or its file is gone; ERROR_ACCESS_DENIED when it cannot be opened for access.
[[nodiscard]] u32 OpenPhysicalDrive(u32 number, u32 access, DriveHandle* drive);
void ClosePhysicalDrive(DriveHandle drive);

// The geometry (255 heads and 63 sectors per track, cylinders = size / (255 * 63 * bytes
// per sector)) and, with the extended query, the exact size in bytes.
[[nodiscard]] u32 GetDriveGeometry(DriveHandle drive, DiskGeometry* geometry);
[[nodiscard]] u32 GetDriveGeometryEx(DriveHandle drive, DiskGeometry* geometry, u64* size);
// The drive's number (IOCTL_STORAGE_GET_DEVICE_NUMBER).
[[nodiscard]] u32 GetDriveNumber(DriveHandle drive, u32* number);
// The path the disk list gives for the drive.
std::string DrivePath(DriveHandle drive);
bool DriveIsBlockDevice(DriveHandle drive);
// Whether the drive is read and written through the system's cache although direct
// transfers were wanted, because its file system refused them (the caller logs it).
bool DriveFellBackToCache(DriveHandle drive);

// Reads or writes length bytes at offset; both multiples of the sector size (else
// ERROR_INVALID_PARAMETER), the range inside the drive (else ERROR_SECTOR_NOT_FOUND).
// Any buffer will do. A write on a drive opened without write access gives
// ERROR_ACCESS_DENIED.
[[nodiscard]] u32 ReadDrive(DriveHandle drive, u64 offset, void* buffer, u32 length, u32* read);
[[nodiscard]] u32 WriteDrive(DriveHandle drive, u64 offset, const void* buffer, u32 length,
                             u32* written);
// Puts the data written through any handle of the drive's file on the medium (fdatasync),
// unless nothing was written since the last flush that did; ERROR_WRITE_FAULT when the
// system fails it (the next flush tries again).
[[nodiscard]] u32 FlushDrive(DriveHandle drive);
// Verifies that the range can be read from the medium (IOCTL_DISK_VERIFY): inside the
// drive (ERROR_SECTOR_NOT_FOUND otherwise) and read without error.
[[nodiscard]] u32 VerifyDrive(DriveHandle drive, u64 offset, u64 length);

// For tests: the flushes of the drive's file that went to the system (failed ones too),
// counted from the first open of its handles that are open now.
u64 DriveSyncCount(DriveHandle drive);
// For tests: hook runs in each flush that goes to the system, after the flush has taken
// the writes it covers and before the system's call; a result other than ERROR_SUCCESS
// fails the flush in its place. An empty hook removes it.
void SetDriveSyncHook(std::function<u32(DriveHandle)> hook);
// For tests: drives opened from now on for direct transfers use at least this unit (a
// power of two; 0 gives the system's own), so that the bounce path of requests that are
// whole sectors but not whole units can be tried on any file system.
void SetDriveDirectUnit(u32 unit);

}  // namespace platform

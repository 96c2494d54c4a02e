// The physical drives, between their shared part (shared/physicaldrives.cpp: the disk
// list's text and edits, the checks of every request) and their platform's part
// (posix/ or win32/physicaldrives.cpp: where the list is kept, opening a drive and moving
// its bytes).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/physicaldrives.h"

namespace platform {

// What every open handle of one file (image file or device) shares: whether anything was
// written through any of them since the last flush that reached the medium. Kept in the
// shared part; a handle points at its file's.
struct DriveFile;

// An open drive.
struct PhysicalDrive {
    // The system's handle of the drive: a file descriptor (Linux) or a HANDLE (Windows);
    // -1 when there is none.
    std::intptr_t handle = -1;
    u32 number = 0;
    u32 access = 0;
    u32 sectorSize = 512;
    u64 size = 0;          // whole sectors
    bool device = false;   // a device of the system, not an image file
    // Where the system can move the drive's bytes without caching them (as Windows moves a
    // raw disk's): the unit every offset, length and buffer address of such a transfer is
    // a multiple of; 0 when the drive is read and written through the system's cache.
    u32 directUnit = 0;
    // Whether direct transfers were wanted but the file's file system refused them, so the
    // drive went through the system's cache instead.
    bool cachedFallback = false;
    std::string path;
    DriveFile* file = nullptr;
};

namespace shared {

// Which file an open drive is: the same for every handle of one file, whatever path
// reached it, and different for different files.
struct DriveIdentity {
    bool device = false;  // a device of the system: volume and index name the device
    u64 volume = 0;
    u64 index = 0;
    u64 indexHigh = 0;  // where the system's file identifiers are 128 bits wide
};

// ---- given by the platform's part ----

// Whether path may stand in the disk list: an absolute path of the system.
bool AbsoluteDiskPath(std::string_view path);
// Whether a line of the disk list may end in CR LF (the CR is not part of its path).
extern const bool kDiskListTakesCrLf;
// The disk list's text; ERROR_FILE_NOT_FOUND when the machine has none.
[[nodiscard]] u32 LoadDiskList(std::string* text);
// The disk list's new text, in place of the old one after any crash or none at all.
[[nodiscard]] u32 StoreDiskList(const std::string& text);
// Runs edit, a read-modify-write of the disk list, while no other edit runs.
[[nodiscard]] u32 EditDiskList(const std::function<u32()>& edit);
// Moves length bytes at offset (a checked range of whole sectors) from the drive or to it.
[[nodiscard]] u32 ReadSectors(DriveHandle drive, void* buffer, u32 length, u64 offset);
[[nodiscard]] u32 WriteSectors(DriveHandle drive, const void* buffer, u32 length, u64 offset);
// Whether the sectors [start, end) can be read: ERROR_CRC when some cannot.
[[nodiscard]] u32 VerifySectors(DriveHandle drive, u64 start, u64 end);
// What a device of the system tells of its own geometry and number, over what the shared
// part gives any drive.
void AskDeviceGeometry(DriveHandle drive, DiskGeometry* geometry);
void AskDeviceNumber(DriveHandle drive, u32* number);
// Which file the open drive is; false when the system cannot tell.
bool IdentifyDrive(DriveHandle drive, DriveIdentity* identity);
// Puts what the system caches of the drive's file on the medium (the whole file, whichever
// handle wrote it).
[[nodiscard]] u32 SyncDrive(DriveHandle drive);

// ---- given by the shared part ----

// The disk list's entry for drive number; ERROR_FILE_NOT_FOUND when it lists none.
[[nodiscard]] u32 FindDiskListEntry(u32 number, DiskListEntry* found);
// Reads the sectors [start, end) back a bounded piece at a time: ERROR_CRC when a read
// fails.
[[nodiscard]] u32 VerifyByReading(DriveHandle drive, u64 start, u64 end);
// Joins a drive the platform's part has just opened to the other open handles of its file
// (ERROR_NOT_ENOUGH_MEMORY when it cannot), and takes it out again before it is closed.
[[nodiscard]] u32 JoinDriveFile(DriveHandle drive);
void LeaveDriveFile(DriveHandle drive);
// The least unit of direct transfers that SetDriveDirectUnit asked for (0: none).
u32 ForcedDirectUnit();

}  // namespace shared

}  // namespace platform

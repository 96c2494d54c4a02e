// Windows volumes as the service meets them, shaped like the Win32 calls it makes:
//   - the lock a mount holds on its partition's volume "\\?\HarddiskNPartitionM" (opened
//     for reading and writing, sharing read and write; IOCTL_VOLUME_IS_OFFLINE, then
//     FSCTL_LOCK_VOLUME), so that neither Windows nor another program (the "format this
//     disk?" prompt of a RAW volume, chkdsk, a backup tool) writes to a partition that an
//     ext mount is using; the handle holds the lock until it is closed;
//   - the offline test of a partition's volume on its own;
//   - the disk and offset of the volume behind a drive letter ("\\.\X:",
//     IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS) and taking a letter from its volume
//     (DeleteVolumeMountPointW). A letter of a volume names "\Device\HarddiskVolumeN" as
//     its DOS-device target, which says nothing of the disk: the extents do.
//
// The stand-in machine: a partition's volume is its byte range of the drive; the lock is
// one holder per partition inside the machine, refused (ERROR_ACCESS_DENIED) while another
// holds it, and no partition is ever offline. The machine's system volumes (those that
// Windows would have made of partitions it knows: letters whose target is
// "\Device\HarddiskVolumeN") are the lines "N DISK OFFSET" of <root>/system-volumes. A
// Windows test machine (LEDRA_MACHINE set) keeps the same in-process lock for its
// partitions and never touches the system's.
//
// Results are Win32 error codes.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"
#include "tarn/types.h"

namespace platform {

struct VolumeLock;

// What a lock attempt found.
struct VolumeLockAttempt {
    bool opened = false;      // the volume opened (offline is meaningful only then)
    bool offline = false;     // IOCTL_VOLUME_IS_OFFLINE succeeded
    u32 error = ERROR_SUCCESS;  // why there is no lock: the open's or the lock's error
    VolumeLock* lock = nullptr;  // held until UnlockVolume; null when refused
};

// The path "\\?\HarddiskNPartitionM" of partition M of disk N.
std::u16string PartitionVolumePath(u32 disk, u32 partition);

// Opens the volume and locks it; a refused lock closes the handle again.
VolumeLockAttempt LockVolume(std::u16string_view volumePath);
// Closes the handle: the lock is released. Null is ignored.
void UnlockVolume(VolumeLock* lock);
// Opens the volume for reading (sharing read and write) and answers whether
// IOCTL_VOLUME_IS_OFFLINE succeeds; false when it does not open.
bool VolumeIsOffline(std::u16string_view volumePath);

// The first extent of the volume behind drive letter X ("\\.\X:" opened for reading and
// writing, sharing read and write): its disk number and its starting offset in bytes.
// The open's error, or the control's (ERROR_INVALID_FUNCTION for a letter that is no
// volume of a disk, such as a network or folder drive).
[[nodiscard]] u32 VolumeDiskExtent(char16_t letter, u32* disk, u64* offset);
// Takes the letter from its volume (DeleteVolumeMountPointW on "X:\").
[[nodiscard]] u32 DeleteVolumeMountPoint(char16_t letter);

// The stand-in machine only (ERROR_NOT_SUPPORTED on Windows): records system volume N as
// lying on disk at offset, for the letters whose target is "\Device\HarddiskVolumeN".
[[nodiscard]] u32 RecordSystemVolume(u32 number, u32 disk, u64 offset);

}  // namespace platform

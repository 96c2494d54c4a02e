// Whole-disk table operations that the disk items run for their requests: fresh MBR, GPT
// and Apple partition map tables, and the wipe of a new partition's first sectors.
#pragma once

#include "fdisk2/fdisk.h"

namespace fdisk {

// Boot code and an empty four-entry MBR with a new signature.
[[nodiscard]] u32 FormatDiskMbr(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                                const FDISK_DRIVE_INFO* drive);
// An empty GPT holding one Microsoft reserved partition (32, 64 or 128 MiB by disk size).
[[nodiscard]] u32 FormatDiskGpt(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                                const FDISK_DRIVE_INFO* drive);
// An empty Apple partition map: the map's own entry over blocks 1-63, the rest free.
[[nodiscard]] u32 FormatDiskApt(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                                const FDISK_DRIVE_INFO* drive);
// Zeroes the first 3 sectors (of at least 512 bytes) at a sector-aligned byte offset.
[[nodiscard]] u32 WipePartitionStart(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, const u64* offset);
// A new GUID: the host's (code 512), else one of the library's own (version 4 form).
void MakeGuid(api::IDeviceRWBlock* disk, GUID* guid);

}  // namespace fdisk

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
// Zeroes the first 3 sectors (of at least 512 bytes) at a sector-aligned byte offset, but
// never more than length bytes: a partition shorter than that keeps its neighbour's first
// bytes (another partition's label or superblock) as they are.
[[nodiscard]] u32 WipePartitionStart(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, const u64* offset,
                                     u64 length = ~0ull);
// A new GUID: the host's (code 512), else one of the library's own (version 4 form).
void MakeGuid(api::IDeviceRWBlock* disk, GUID* guid);
// A GPT entry's name from 8-bit text (at most 36 units).
void SetGptName(PARTITION_INFORMATION_EX* entry, const char* name);

}  // namespace fdisk

namespace fdisk {

// Up to four GPT partition ids for a hybrid MBR (an all-zero id ends the list); the
// first names the EFI system or Microsoft reserved partition that MBR entry 0 covers.
struct RetainList {
    GUID Id[4];
};
static_assert(sizeof(RetainList) == 64);

// Whether the listed partitions can be mirrored in a hybrid MBR in front of the GPT.
bool CanRetainGptPartitions(const DRIVE_LAYOUT_INFORMATION_EX* layout, const RetainList& list);
// Writes the hybrid MBR: entry 0 type 0xEE from sector 1 to the first partition's end,
// entries 1-3 type 0x06 over the other listed partitions.
[[nodiscard]] u32 RetainGptPartitions(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                                      const FDISK_DRIVE_INFO* drive, const DRIVE_LAYOUT_INFORMATION_EX* layout,
                                      const RetainList& list);
// Replaces a hybrid MBR by the protective MBR.
[[nodiscard]] u32 UnretainGpt(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                              const FDISK_DRIVE_INFO* drive, const DRIVE_LAYOUT_INFORMATION_EX* layout);
// A dynamic disk's table back in its basic form: a fresh GPT or Apple map, or the MBR
// with only its service partitions.
[[nodiscard]] u32 ConvertDynamicToBasic(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                                        const FDISK_DRIVE_INFO* drive);
// A basic disk's table in the form a dynamic disk uses (the LDM database is not written):
// GPT with the LDM metadata, reserved and LDM data partitions; MBR with type-0x42
// partitions below the last MiB.
[[nodiscard]] u32 PrepareDynamicLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                                       const FDISK_DRIVE_INFO* drive);

}  // namespace fdisk

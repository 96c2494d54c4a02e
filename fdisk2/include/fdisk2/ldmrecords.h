// The item-information records of the dynamic-disk items (after the 8-byte head of
// FDISK_ITEM_INFO): a disk group, a volume, a plex, a partition and the disk a partition
// lies on. Texts are NUL-terminated and cut to their size minus one character; GUIDs are
// in their dashed text form.
#pragma once

#include <cstddef>

#include "fdisk2/records.h"

namespace fdisk {

// Layout codes of a plex (ORed over the plexes in a volume's record).
enum : u32 {
    LDM_LAYOUT_NONE = 1,
    LDM_LAYOUT_SIMPLE = 2,
    LDM_LAYOUT_SPANNED = 4,
    LDM_LAYOUT_STRIPED = 8,
    LDM_LAYOUT_RAID5 = 16,
};

struct FDISK_DYN_GROUP_INFO {
    u32 State;  // 1 every disk present, 3 some disk missing
    char Name[32];
    char Id[40];
};
static_assert(sizeof(FDISK_DYN_GROUP_INFO) == 76);

struct FDISK_DYN_VOLUME_INFO {
    u64 Size;  // bytes
    u32 State;  // 1 every partition has its disk, 2 some disk is missing
    u32 Layouts;
    u32 PlexCount;
    u8 PartitionType;
    char StateText[16];
    char TypeText[16];
    char Id[40];
    char DriveHint[8];
    char Name[32];
    char LayoutText[32];
    u8 Reserved[3];
};
static_assert(sizeof(FDISK_DYN_VOLUME_INFO) == 168);
static_assert(offsetof(FDISK_DYN_VOLUME_INFO, StateText) == 21);
static_assert(offsetof(FDISK_DYN_VOLUME_INFO, Id) == 53);
static_assert(offsetof(FDISK_DYN_VOLUME_INFO, Name) == 101);
static_assert(offsetof(FDISK_DYN_VOLUME_INFO, LayoutText) == 133);

struct FDISK_DYN_PLEX_INFO {
    u32 Layout;
    u32 PartitionCount;
    char Name[32];
};
static_assert(sizeof(FDISK_DYN_PLEX_INFO) == 40);

struct FDISK_DYN_PART_INFO {
    u64 VolumeOffset;  // bytes
    u64 Start;         // bytes from the disk's logical disk start
    u64 Size;          // bytes
    char Name[32];
    u8 IsFree;
    u8 RetainedSlot;  // index + 1 of the basic entry that still describes it, 0 when none
    u8 Reserved[6];
};
static_assert(sizeof(FDISK_DYN_PART_INFO) == 64);
static_assert(offsetof(FDISK_DYN_PART_INFO, IsFree) == 56);

struct FDISK_DYN_DISK_INFO {
    FDISK_DRIVE_INFO Drive;  // all zero for an absent disk
    u64 LogicalDiskStart;    // sectors of the disk
    u64 LogicalDiskSize;     // sectors of the disk
    u32 DiskNumber;          // 0xFFFFFFFF when absent
    char Id[40];
    char Name[64];
    u32 IsGptDynamic;
    u32 HasRetained;
    u32 Flags;  // bit 0: present
};
static_assert(sizeof(FDISK_DYN_DISK_INFO) == 296);
static_assert(offsetof(FDISK_DYN_DISK_INFO, LogicalDiskStart) == 160);
static_assert(offsetof(FDISK_DYN_DISK_INFO, Id) == 180);
static_assert(offsetof(FDISK_DYN_DISK_INFO, Name) == 220);
static_assert(offsetof(FDISK_DYN_DISK_INFO, Flags) == 292);

}  // namespace fdisk

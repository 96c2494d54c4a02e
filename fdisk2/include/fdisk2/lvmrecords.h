// The item-information records of the LVM2 items (after the 8-byte head of
// FDISK_ITEM_INFO): a volume group, a logical volume, a segment, a run of physical
// extents, and the disk of a physical volume. Texts are NUL-terminated; names are cut to
// 31 characters; an identifier is in its dashed text form, or empty when it is none.
#pragma once

#include <cstddef>

#include "fdisk2/records.h"

namespace fdisk {

// Room for a whole LVM2 name (GetItemName): at most 128 characters and the NUL.
constexpr u32 LVM_MAX_NAME_TEXT = 129;

struct FDISK_LVM_GROUP_INFO {
    u32 Status;  // the VG's status flags
    char Name[32];
    char Id[40];
};
static_assert(sizeof(FDISK_LVM_GROUP_INFO) == 76);

struct FDISK_LVM_LV_INFO {
    u64 Size;  // bytes
    u32 Status;
    char Id[40];
    char Name[32];
    u32 Reserved;
};
static_assert(sizeof(FDISK_LVM_LV_INFO) == 88);
static_assert(offsetof(FDISK_LVM_LV_INFO, Id) == 12);
static_assert(offsetof(FDISK_LVM_LV_INFO, Name) == 52);

struct FDISK_LVM_LE_INFO {
    u32 Type;  // 0 error, 1 linear, 2 mirror, 3 snapshot, 4 snapshot-origin, 5 striped, 6 zero
    u32 StartExtent;
    u32 ExtentCount;
    u32 StripeSize;  // sectors
};
static_assert(sizeof(FDISK_LVM_LE_INFO) == 16);

struct FDISK_LVM_PE_INFO {
    u64 StartSector;   // on the disk, in 512-byte sectors
    u64 SectorCount;
    u32 DiskNumber;    // the drive index
    u32 FirstExtent;
    u32 ExtentCount;
    char PvId[40];
    char PvName[32];
    u32 Reserved;
};
static_assert(sizeof(FDISK_LVM_PE_INFO) == 104);
static_assert(offsetof(FDISK_LVM_PE_INFO, PvId) == 28);
static_assert(offsetof(FDISK_LVM_PE_INFO, PvName) == 68);

struct FDISK_LVM_DISK_INFO {
    FDISK_DRIVE_INFO Drive;
    u64 PvStart;  // in the disk's sectors
    u64 PvSize;   // in the disk's sectors
    u32 DiskNumber;
    u32 LayoutStyle;  // 0 MBR or whole disk, 1 GPT
    char PvId[40];
};
static_assert(sizeof(FDISK_LVM_DISK_INFO) == 224);
static_assert(offsetof(FDISK_LVM_DISK_INFO, PvStart) == 160);
static_assert(offsetof(FDISK_LVM_DISK_INFO, PvId) == 184);

}  // namespace fdisk

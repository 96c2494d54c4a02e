// The records the partition library exchanges with its host and its callers: the drive
// record, the two layout records (MBR form and EX form, laid out like the Windows
// structures of those names in a 32-bit process), the extent list and the item
// information records.
//
// These are in-memory records (host code payloads and item answers), not disk sectors:
// they use native little-endian integers at the offsets asserted below. A layout record
// is a head followed by PartitionCount entries; its size is head + count x entry size.
#pragma once

#include <cstddef>

#include "tarn/types.h"

namespace fdisk {

// A GUID in the Windows in-memory order (u32, u16, u16, 8 bytes), which is also the GPT
// on-disk order.
struct GUID {
    u32 Data1;
    u16 Data2;
    u16 Data3;
    u8 Data4[8];
};
static_assert(sizeof(GUID) == 16);

// Partition styles of DRIVE_LAYOUT_INFORMATION_EX and PARTITION_INFORMATION_EX.
enum : u32 {
    PARTITION_STYLE_MBR = 0,
    PARTITION_STYLE_GPT = 1,
    PARTITION_STYLE_RAW = 2,
    PARTITION_STYLE_APT = 128,  // Apple partition map
};

// Media types of FDISK_DRIVE_INFO.
enum : u32 {
    FDISK_MEDIA_REMOVABLE = 11,
    FDISK_MEDIA_FIXED = 12,
};

// The answer of the host's drive code 513 and the head of every disk item's record.
struct FDISK_DRIVE_INFO {
    u64 Cylinders;
    u32 MediaType;
    u32 TracksPerCylinder;
    u32 SectorsPerTrack;
    u32 BytesPerSector;
    u64 TotalSectors;
    u32 DiskNumber;
    u32 Reserved1;
    char Model[40];
    u8 Reserved2[40];
    char FirmwareRev[8];
    char SerialNumber[20];
    u8 Reserved3[12];
};
static_assert(sizeof(FDISK_DRIVE_INFO) == 160);
static_assert(offsetof(FDISK_DRIVE_INFO, BytesPerSector) == 20);
static_assert(offsetof(FDISK_DRIVE_INFO, TotalSectors) == 24);
static_assert(offsetof(FDISK_DRIVE_INFO, DiskNumber) == 32);
static_assert(offsetof(FDISK_DRIVE_INFO, Model) == 40);
static_assert(offsetof(FDISK_DRIVE_INFO, FirmwareRev) == 120);
static_assert(offsetof(FDISK_DRIVE_INFO, SerialNumber) == 128);

// One entry of the MBR layout record.
struct PARTITION_INFORMATION {
    i64 StartingOffset;   // bytes from the disk start
    i64 PartitionLength;  // bytes
    u32 HiddenSectors;    // the raw relative start field of the table entry
    u32 PartitionNumber;
    u8 PartitionType;
    u8 BootIndicator;        // 0 or 1
    u8 RecognizedPartition;  // 0 or 1
    u8 RewritePartition;     // the writer rewrites only entries with this set
    u8 Padding[4];
};
static_assert(sizeof(PARTITION_INFORMATION) == 32);
static_assert(offsetof(PARTITION_INFORMATION, HiddenSectors) == 16);
static_assert(offsetof(PARTITION_INFORMATION, PartitionType) == 24);
static_assert(offsetof(PARTITION_INFORMATION, RewritePartition) == 27);

// The MBR layout record: entries four per table (the MBR's, then each EBR's).
struct DRIVE_LAYOUT_INFORMATION {
    u32 PartitionCount;  // entries, not partitions
    u32 Signature;
    PARTITION_INFORMATION PartitionEntry[];
};
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION) == 8);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) == 8);

constexpr u64 LayoutSize(u32 count) { return 8 + static_cast<u64>(count) * 32; }

struct PARTITION_INFORMATION_MBR {
    u8 PartitionType;
    u8 BootIndicator;
    u8 RecognizedPartition;
    u8 Padding;
    u32 HiddenSectors;
};

struct PARTITION_INFORMATION_GPT {
    GUID PartitionType;  // all zero: an unused entry
    GUID PartitionId;
    u64 Attributes;
    char16_t Name[36];
};
static_assert(sizeof(PARTITION_INFORMATION_GPT) == 112);

struct PARTITION_INFORMATION_APT {
    char Name[32];
    char Type[32];
    u32 LogicalDataStart;
    u32 DataCount;
    u32 Status;
    u32 BootStart;
    u32 BootSize;
    u32 BootLoadAddress;
    u32 BootEntryPoint;
    u32 BootChecksum;
    char Processor[16];
};
static_assert(sizeof(PARTITION_INFORMATION_APT) == 112);

// GPT attribute bit 60: the partition is read-only.
constexpr u64 GPT_ATTRIBUTE_READ_ONLY = 1ull << 60;

struct PARTITION_INFORMATION_EX {
    u32 PartitionStyle;
    u32 Padding1;
    i64 StartingOffset;   // bytes
    i64 PartitionLength;  // bytes
    u32 PartitionNumber;
    u8 RewritePartition;
    u8 Padding2[3];
    union {
        PARTITION_INFORMATION_MBR Mbr;
        PARTITION_INFORMATION_GPT Gpt;
        PARTITION_INFORMATION_APT Apt;
    };
};
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(offsetof(PARTITION_INFORMATION_EX, StartingOffset) == 8);
static_assert(offsetof(PARTITION_INFORMATION_EX, PartitionNumber) == 24);
static_assert(offsetof(PARTITION_INFORMATION_EX, RewritePartition) == 28);
static_assert(offsetof(PARTITION_INFORMATION_EX, Mbr) == 32);
static_assert(offsetof(PARTITION_INFORMATION_EX, Mbr.HiddenSectors) == 36);
static_assert(offsetof(PARTITION_INFORMATION_EX, Gpt.PartitionId) == 48);
static_assert(offsetof(PARTITION_INFORMATION_EX, Gpt.Attributes) == 64);
static_assert(offsetof(PARTITION_INFORMATION_EX, Gpt.Name) == 72);
static_assert(offsetof(PARTITION_INFORMATION_EX, Apt.Type) == 64);
static_assert(offsetof(PARTITION_INFORMATION_EX, Apt.Processor) == 128);

struct DRIVE_LAYOUT_INFORMATION_MBR {
    u32 Signature;
};

struct DRIVE_LAYOUT_INFORMATION_GPT {
    GUID DiskId;
    i64 StartingUsableOffset;  // bytes
    i64 UsableLength;          // bytes
    u32 MaxPartitionCount;
    u32 Padding;
};
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_GPT) == 40);

struct DRIVE_LAYOUT_INFORMATION_APT {
    u64 DiskSize;  // bytes
};

// The layout record EX: the form in which every disk's table reaches the disk items.
struct DRIVE_LAYOUT_INFORMATION_EX {
    u32 PartitionStyle;
    u32 PartitionCount;
    union {
        DRIVE_LAYOUT_INFORMATION_MBR Mbr;
        DRIVE_LAYOUT_INFORMATION_GPT Gpt;
        DRIVE_LAYOUT_INFORMATION_APT Apt;
    };
    PARTITION_INFORMATION_EX PartitionEntry[];
};
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_EX) == 48);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, Gpt.StartingUsableOffset) == 24);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, Gpt.MaxPartitionCount) == 40);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);

constexpr u64 LayoutExSize(u32 count) { return 48 + static_cast<u64>(count) * 144; }

// Byte ranges of a disk that hold partitioning metadata (IFDiskManager::GetFDiskExtentsHlp).
struct FDISK_EXTENT {
    u64 Offset;
    u64 Length;
};
struct FDISK_EXTENTS {
    u32 Count;
    u32 Reserved;
    FDISK_EXTENT Extent[];
};
static_assert(sizeof(FDISK_EXTENTS) == 8);

// The root's record.
struct FDISK_COMP_INFO {
    u32 DiskSlotCount;
    u32 LdmCandidateCount;
    u32 GptDiskCount;
    u32 AptDiskCount;
    u32 LvmDiskCount;
};
static_assert(sizeof(FDISK_COMP_INFO) == 20);

struct FDISK_MBR_DISK_INFO {
    FDISK_DRIVE_INFO Drive;
    u32 Signature;
    u32 Reserved;
};
static_assert(sizeof(FDISK_MBR_DISK_INFO) == 168);

struct FDISK_MBR_PART_INFO {
    PARTITION_INFORMATION Entry;
    u32 SlotIndex;  // primary table slot 0-3; 0 for logical and free-space items
    u32 Reserved;
};
static_assert(sizeof(FDISK_MBR_PART_INFO) == 40);

struct FDISK_GPT_DISK_INFO {
    FDISK_DRIVE_INFO Drive;
    DRIVE_LAYOUT_INFORMATION_GPT Gpt;
    u32 Retained;  // 1 while the disk carries a hybrid MBR
    u32 Reserved;
};
static_assert(sizeof(FDISK_GPT_DISK_INFO) == 208);
static_assert(offsetof(FDISK_GPT_DISK_INFO, Retained) == 200);

// The Apple-map disk's record: the drive, then the disk size the map's driver descriptor
// gives (bytes).
struct FDISK_APT_DISK_INFO {
    FDISK_DRIVE_INFO Drive;
    u64 MapDiskSize;
};
static_assert(sizeof(FDISK_APT_DISK_INFO) == 168);

// One division of an SCO OpenServer partition (sizes in 1024-byte blocks from the
// division start), the record of an SCO slice item.
struct SCO_DIVISION_ENTRY {
    u32 Start;
    u32 Size;
    char Fs[4];    // "HTFS", "EAFS", "AFS" or empty
    char Name[6];  // the file system's own name
    u8 Index;      // the entry's position, set when its file-system block was read
    u8 Reserved;
};
static_assert(sizeof(SCO_DIVISION_ENTRY) == 20);

// The SCO partition item's record: its MBR entry, the eight divisions, and where the
// divisions start (sectors from the partition start; 0: no division table).
struct FDISK_SCO_INFO {
    PARTITION_INFORMATION Entry;
    SCO_DIVISION_ENTRY Division[8];
    u32 DivisionOffset;
    u32 Reserved;
};
static_assert(sizeof(FDISK_SCO_INFO) == 200);
static_assert(offsetof(FDISK_SCO_INFO, DivisionOffset) == 192);

// What GetInfo writes: the kind, 4 bytes not written, the kind's record from offset 8.
// IoControl(FDISK_IOCTL_GET_INFO) needs an output of at least 8 + the kind's record;
// FDISK_ITEM_INFO_MAX_SIZE is enough for every kind.
struct FDISK_ITEM_INFO {
    u32 ItemKind;
    u32 Reserved;
    union {
        FDISK_COMP_INFO Comp;
        FDISK_MBR_DISK_INFO MbrDisk;
        FDISK_MBR_PART_INFO MbrPart;
        FDISK_GPT_DISK_INFO GptDisk;
        PARTITION_INFORMATION_EX GptPart;
        FDISK_APT_DISK_INFO AptDisk;
        PARTITION_INFORMATION_EX AptPart;  // style 128, or an all-zero style-0 gap
        FDISK_SCO_INFO Sco;
        SCO_DIVISION_ENTRY ScoSlice;
        FDISK_DRIVE_INFO Drive;  // the head of every disk-kind record
        u8 Bytes[296];
    };
};
constexpr u32 FDISK_ITEM_INFO_MAX_SIZE = 304;
static_assert(sizeof(FDISK_ITEM_INFO) == FDISK_ITEM_INFO_MAX_SIZE);
static_assert(offsetof(FDISK_ITEM_INFO, Comp) == 8);

// FDISK_IOCTL_GET_EXTENT's answer for a disk or partition.
struct FDISK_ITEM_EXTENT {
    u32 Count;  // 1
    u32 Reserved1;
    u64 Offset;  // bytes on the disk
    u64 Length;  // bytes
    u32 DiskNumber;
    u32 Reserved2;
};
static_assert(sizeof(FDISK_ITEM_EXTENT) == 32);

// FDISK_IOCTL_GET_RANGE_EXTENT's answer.
struct FDISK_ITEM_RANGE_EXTENT {
    u32 Count;  // 1
    u32 Reserved1;
    u32 DiskNumber;
    u32 Reserved2;
    u64 StartSector;  // on the disk
    u64 SectorCount;
};
static_assert(sizeof(FDISK_ITEM_RANGE_EXTENT) == 32);

// FDISK_IOCTL_GET_LOCATION's answer.
struct FDISK_ITEM_LOCATION {
    u64 StartSector;
    u32 DiskNumber;
    u32 Reserved;
};
static_assert(sizeof(FDISK_ITEM_LOCATION) == 16);

}  // namespace fdisk

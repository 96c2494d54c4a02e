// The Apple partition map: the driver descriptor in block 0 and one map entry per block
// from block 1, all big-endian in 512-byte blocks, read into and written from a layout
// record EX of style 128. The map lives in the first 64 blocks (32 KiB) of the disk.
#pragma once

#include <cstddef>

#include "fdisk2/fdisk.h"

namespace fdisk {

// The status bits of a map entry that parted and Apple's tools set on a partition: the
// entry is valid and allocated, the partition readable and writable.
enum : u32 {
    kAptStatusValid = 0x1,
    kAptStatusAllocated = 0x2,
    kAptStatusReadable = 0x10,
    kAptStatusWritable = 0x20,
};

struct APT_DRIVER_DESCRIPTOR_MAP {
    be16 Signature;  // "ER", or 1
    be16 BlkSize;    // 512
    be32 BlkCount;   // the disk's size in blocks
    be16 DevType;
    be16 DevId;
    u8 Data[4];
    be16 DriverCount;
    u8 Rest[494];
};
static_assert(sizeof(APT_DRIVER_DESCRIPTOR_MAP) == 512);
static_assert(offsetof(APT_DRIVER_DESCRIPTOR_MAP, BlkCount) == 4);
static_assert(offsetof(APT_DRIVER_DESCRIPTOR_MAP, DriverCount) == 16);

struct APT_PARTITION_MAP_ENTRY {
    be16 Signature;  // "PM"
    be16 Padding;
    be32 MapEntryCount;
    be32 StartBlock;
    be32 BlockCount;
    char Name[32];
    char Type[32];
    be32 LogicalDataStart;
    be32 DataCount;
    be32 Status;
    be32 BootStart;
    be32 BootSize;
    be32 BootLoadAddress;
    be32 BootLoadAddress2;
    be32 BootEntryPoint;
    be32 BootEntryPoint2;
    be32 BootChecksum;
    char Processor[16];
    u8 Unused[376];
};
static_assert(sizeof(APT_PARTITION_MAP_ENTRY) == 512);
static_assert(offsetof(APT_PARTITION_MAP_ENTRY, StartBlock) == 8);
static_assert(offsetof(APT_PARTITION_MAP_ENTRY, Name) == 16);
static_assert(offsetof(APT_PARTITION_MAP_ENTRY, Type) == 48);
static_assert(offsetof(APT_PARTITION_MAP_ENTRY, LogicalDataStart) == 80);
static_assert(offsetof(APT_PARTITION_MAP_ENTRY, BootChecksum) == 116);
static_assert(offsetof(APT_PARTITION_MAP_ENTRY, Processor) == 120);

constexpr u16 kAptDriverSignature = 0x4552;  // "ER"
constexpr u16 kAptEntrySignature = 0x504D;   // "PM"
constexpr u32 kAptBlockSize = 512;
constexpr u32 kAptMapBlocks = 64;
constexpr u32 kAptMapBytes = kAptMapBlocks * kAptBlockSize;
constexpr u32 kAptMaxEntries = 63;

// The length of a fixed-width text without its trailing blanks and 0 bytes.
u32 TrimmedLength(const char* text, u32 width);
// Whether a type text is "Apple_Free" (compared with its terminating 0).
bool IsAptFreeType(const char* type);
bool IsAptMapType(const char* type);

void AptEntryToLayoutEntry(const APT_PARTITION_MAP_ENTRY& map, PARTITION_INFORMATION_EX* entry);
void LayoutEntryToAptEntry(const PARTITION_INFORMATION_EX& entry, APT_PARTITION_MAP_ENTRY* map);

// Reads the map when the disk carries one: *found tells; *layout and *size are replaced
// only then. A disk without a valid map is not an error. A failing read of the map area
// or a failing allocation is.
[[nodiscard]] u32 ReadAptPartitionTable(api::IDeviceRWBlock* disk, api::IMemoryManager* mm,
                                        u32 logCookie, DRIVE_LAYOUT_INFORMATION_EX** layout,
                                        u32* size, bool* found);
// Writes a style-128 layout as the disk's map; gaps become "Apple_Free" entries. Every
// check is made before anything is written.
[[nodiscard]] u32 WriteAptPartitionTable(api::IDeviceRWBlock* disk, api::IMemoryManager* mm,
                                         u32 logCookie, const FDISK_DRIVE_INFO* drive,
                                         const DRIVE_LAYOUT_INFORMATION_EX* layout);
void DumpAptLayout(const DRIVE_LAYOUT_INFORMATION_EX* layout, u32 logCookie, u32 diskNumber);

}  // namespace fdisk

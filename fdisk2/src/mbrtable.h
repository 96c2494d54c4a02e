// The classic PC partition table: the master boot record in sector 0 and the chain of
// extended boot records inside the extended partition, read into and written from the
// MBR layout record (DRIVE_LAYOUT_INFORMATION). The host is asked first (codes 514, 515);
// the library's own reader and writer serve when it does not answer.
#pragma once

#include "fdisk2/fdisk.h"

namespace fdisk {

// One table sector (512 bytes at the byte offset of its sector, whatever the sector size).
struct MBR_PARTITION_ENTRY {
    u8 BootIndicator;  // bit 7: active
    u8 StartChs[3];
    u8 PartitionType;
    u8 EndChs[3];
    le32 StartSector;  // relative: see the reader
    le32 SectorCount;
};
static_assert(sizeof(MBR_PARTITION_ENTRY) == 16);

struct MBR_SECTOR {
    u8 BootCode[440];
    le32 DiskSignature;
    u8 Unused[2];
    MBR_PARTITION_ENTRY Entry[4];
    u8 Mark[2];  // 0x55 0xAA
};
static_assert(sizeof(MBR_SECTOR) == 512);
static_assert(offsetof(MBR_SECTOR, DiskSignature) == 440);
static_assert(offsetof(MBR_SECTOR, Entry) == 446);
static_assert(offsetof(MBR_SECTOR, Mark) == 510);

// At most this many tables are read: the MBR and 127 EBRs.
constexpr u32 kMaxMbrTables = 128;

// The MBR layout of a disk: code 514, else ReadMbrLayout. *layout and *size describe the
// caller's buffer (null or too small: a new one is allocated); they receive the buffer in
// use. size may be null.
[[nodiscard]] u32 ReadDriveLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* mm,
                                  u32 logCookie, const FDISK_DRIVE_INFO* drive,
                                  DRIVE_LAYOUT_INFORMATION** layout, u32* size);
[[nodiscard]] u32 ReadMbrLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* mm,
                                u32 logCookie, const FDISK_DRIVE_INFO* drive,
                                DRIVE_LAYOUT_INFORMATION** layout, u32* size);
// Stores an MBR layout: code 515, else WriteMbrLayout.
[[nodiscard]] u32 WriteDriveLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* mm,
                                   u32 logCookie, const FDISK_DRIVE_INFO* drive,
                                   const DRIVE_LAYOUT_INFORMATION* layout);
// Writes the entries with RewritePartition set into their tables. The whole chain is
// checked before any sector is written.
[[nodiscard]] u32 WriteMbrLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* mm,
                                 u32 logCookie, const FDISK_DRIVE_INFO* drive,
                                 const DRIVE_LAYOUT_INFORMATION* layout);
// Writes our boot code and the 0x55 0xAA mark into sector 0; unless forced, a sector 0
// that already carries the mark is left alone.
[[nodiscard]] u32 WriteMbrBootCode(api::IDeviceRWBlock* disk, api::IMemoryManager* mm,
                                   bool force);
// A new disk signature: from the host's GUID (code 512), else a pseudo-random value of
// our own; never 0.
u32 MakeDiskSignature(api::IDeviceRWBlock* disk);
// An MBR-style layout EX as a new MBR layout record (freed by the caller through mm).
[[nodiscard]] u32 LayoutExToLayout(const DRIVE_LAYOUT_INFORMATION_EX* layoutEx,
                                   api::IMemoryManager* mm, DRIVE_LAYOUT_INFORMATION** layout,
                                   u32* size = nullptr);
// An MBR layout as a new layout EX of style 0.
[[nodiscard]] u32 LayoutToLayoutEx(const DRIVE_LAYOUT_INFORMATION* layout,
                                   api::IMemoryManager* mm, DRIVE_LAYOUT_INFORMATION_EX** layoutEx,
                                   u32* size);
void DumpDriveLayout(const DRIVE_LAYOUT_INFORMATION* layout, u32 logCookie, u32 diskNumber,
                     u8 shift);
// One row of the dump (also used by the GPT reader for a mixed layout).
void DumpDriveLayoutRow(const PARTITION_INFORMATION& entry, u32 index, u32 logCookie, u8 shift);

// The 440 bytes of our MBR boot code.
extern const u8 kMbrBootCode[440];

}  // namespace fdisk

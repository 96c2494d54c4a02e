// GUID partition tables and the MBR in front of them (protective or hybrid), read into
// and written from the layout record EX. The same entry points serve every style: an MBR
// disk comes back as style 0, a GPT disk as style 1.
#pragma once

#include "fdisk2/fdisk.h"

namespace fdisk {

// The GPT header (one sector at LBA 1 and at the last LBA; 92 bytes used).
struct GPT_HEADER {
    u8 Signature[8];  // "EFI PART"
    le32 Revision;    // major in the high 16 bits
    le32 HeaderSize;
    le32 HeaderCRC32;  // over HeaderSize bytes with this field 0
    le32 Reserved;
    le64 Lba;
    le64 AlternateLba;
    le64 FirstUsableLba;
    le64 LastUsableLba;
    u8 DiskGuid[16];
    le64 PartitionEntryLba;
    le32 Entries;
    le32 SizeOfEntry;
    le32 PartitionEntryArrayCRC32;  // over Entries x SizeOfEntry bytes
};
static_assert(sizeof(GPT_HEADER) == 92);
static_assert(offsetof(GPT_HEADER, HeaderCRC32) == 16);
static_assert(offsetof(GPT_HEADER, DiskGuid) == 56);
static_assert(offsetof(GPT_HEADER, PartitionEntryArrayCRC32) == 88);

struct GPT_PARTITION_ENTRY {
    u8 Type[16];
    u8 Id[16];
    le64 FirstLba;
    le64 LastLba;  // inclusive
    le64 Attributes;
    le16 Name[36];
};
static_assert(sizeof(GPT_PARTITION_ENTRY) == 128);
static_assert(offsetof(GPT_PARTITION_ENTRY, FirstLba) == 32);
static_assert(offsetof(GPT_PARTITION_ENTRY, Name) == 56);

// No real table comes near this; a header asking for more is refused.
constexpr u64 kMaxGptArrayBytes = 4u << 20;

// The disk's layout EX: the library's own reader, then the host (code 516), whose answer
// stands unless the library knows better.
[[nodiscard]] u32 ReadDriveLayoutEx(api::IDeviceRWBlock* disk, api::IMemoryManager* mm,
                                    u32 logCookie, const FDISK_DRIVE_INFO* drive,
                                    DRIVE_LAYOUT_INFORMATION_EX** layout, u32* size);
// The library's own reader: a GPT behind a protective (or hybrid) MBR, else the MBR.
[[nodiscard]] u32 ReadPartitionTableEx(api::IDeviceRWBlock* disk, api::IMemoryManager* mm,
                                       u32 logCookie, const FDISK_DRIVE_INFO* drive, bool restore,
                                       DRIVE_LAYOUT_INFORMATION_EX** layout, u32* size);
// Reads and checks the header at lba into header (one sector of 1 << shift bytes) and its
// entry array into *entries (freed by the caller through mm). TARN_ERR_FS_NOT_RECOGNIZED
// for a header or array that fails a check.
[[nodiscard]] u32 ReadGptHeader(u64 lba, u8* header, api::IMemoryManager* mm, u32 logCookie,
                                api::IDeviceRWBlock* disk, u8 shift, u8** entries, bool quiet);
// Stores a layout EX: for GPT the library's writer (keeping a hybrid MBR), else code 517
// and then the library's writer.
[[nodiscard]] u32 WriteDriveLayoutEx(api::IDeviceRWBlock* disk, api::IMemoryManager* mm,
                                     u32 logCookie, const FDISK_DRIVE_INFO* drive,
                                     const DRIVE_LAYOUT_INFORMATION_EX* layout);
[[nodiscard]] u32 WritePartitionTableEx(api::IDeviceRWBlock* disk, api::IMemoryManager* mm,
                                        u32 logCookie, const FDISK_DRIVE_INFO* drive,
                                        const DRIVE_LAYOUT_INFORMATION_EX* layout);
// Writes the protective MBR, keeping the layout's signature; *layout is grown to 4 entries.
[[nodiscard]] u32 WriteProtectiveMbr(api::IDeviceRWBlock* disk, api::IMemoryManager* mm,
                                     u32 logCookie, const FDISK_DRIVE_INFO* drive,
                                     DRIVE_LAYOUT_INFORMATION** layout);
bool IsProtectiveMbr(const DRIVE_LAYOUT_INFORMATION* layout, const FDISK_DRIVE_INFO& drive,
                     u32* otherUsed);
bool IsRetainedMbr(const DRIVE_LAYOUT_INFORMATION* layout, const DRIVE_LAYOUT_INFORMATION_EX* gpt);
// The MBR type of a hybrid MBR's entries that mirror GPT partitions.
constexpr u8 kHybridDataType = 0x06;
// Whether an MBR entry is the protective (0xEE) entry of a hybrid MBR: from sector 1, in
// whatever slot it stands.
bool IsHybridGuard(const PARTITION_INFORMATION& entry, const FDISK_DRIVE_INFO& drive);
// The used GPT partition an MBR entry mirrors (same start and length), or null.
const PARTITION_INFORMATION_EX* FindMirrored(const DRIVE_LAYOUT_INFORMATION_EX* gpt, const PARTITION_INFORMATION& entry);
// Whether a GPT partition shows in the first four entries of an MBR: an entry of the same
// extent, or the protective entry around it.
bool IsMirrored(const DRIVE_LAYOUT_INFORMATION* mbr, const PARTITION_INFORMATION_EX& partition,
                const FDISK_DRIVE_INFO& drive);
void DumpDriveLayoutEx(const DRIVE_LAYOUT_INFORMATION_EX* layout, u32 logCookie, u32 diskNumber,
                       u8 shift);

}  // namespace fdisk

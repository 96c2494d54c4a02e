// Fresh tables for a whole disk, and the wipe of a new partition's start.
//
// A format leaves the disk readable as one style only: a GPT header left behind by an
// MBR or Apple-map format would still name the old partitions to other tools, so the
// headers at LBA 1 and at the last LBA are cleared when they carry the GPT signature.
#include "formats.h"

#include <cstring>

#include "apt/apttable.h"
#include "gpttable.h"
#include "layout.h"
#include "mbrtable.h"
#include "trace.h"

namespace fdisk {

static constexpr const char kSourceTag[] = "fdisk2\\src\\formats";

namespace {

// Clears the GPT header sectors of the disk that still carry "EFI PART".
u32 ClearGptHeaders(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, const FDISK_DRIVE_INFO& drive) {
    const u8 shift = TableSectorShift(drive);
    const u32 sectorSize = 1u << shift;
    if (drive.TotalSectors < 2) return TARN_OK;
    u8* sector = static_cast<u8*>(mm->Alloc(sectorSize, TARN_ALLOC_ZERO));
    if (sector == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    const u64 lbas[2] = {1, drive.TotalSectors - 1};
    u32 status = TARN_OK;
    for (u64 lba : lbas) {
        u64 at = lba << shift;
        if (disk->Read(&at, sector, sectorSize, 0) != TARN_OK) continue;
        if (std::memcmp(sector, "EFI PART", 8) != 0) continue;
        std::memset(sector, 0, sectorSize);
        status = disk->Write(&at, sector, sectorSize, 0);
        if (status != TARN_OK) break;
    }
    mm->Free(sector);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

void CopyText(char* to, const char* text) { std::memcpy(to, text, std::strlen(text) + 1); }

}  // namespace

void MakeGuid(api::IDeviceRWBlock* disk, GUID* guid) {
    u8 bytes[16] = {};
    u32 returned = 0;
    if (disk != nullptr &&
        disk->IoControl(FDISK_IOCTL_DISK_GENERATE_GUID, nullptr, 0, bytes, sizeof bytes, &returned) == TARN_OK &&
        returned >= 16) {
        std::memcpy(guid, bytes, sizeof *guid);
        if (!IsZeroGuid(*guid)) return;
    }
    // The library's own: four mixed values, marked as a random (version 4) GUID.
    for (u32 i = 0; i < 4; ++i) TARN::StoreLe32(bytes + 4 * i, MakeDiskSignature(disk));
    bytes[7] = static_cast<u8>((bytes[7] & 0x0F) | 0x40);
    bytes[8] = static_cast<u8>((bytes[8] & 0x3F) | 0x80);
    std::memcpy(guid, bytes, sizeof *guid);
}

u32 WipePartitionStart(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, const u64* offset) {
    if (disk == nullptr || mm == nullptr || offset == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    const u32 sectorSize = disk->GetSectorSize() > 512 ? disk->GetSectorSize() : 512;
    if (*offset % sectorSize != 0) return FDISK_REPORT(FDISK_ERR_UNALIGNED);
    const u64 bytes = 3ull * sectorSize;
    if (bytes > 0xFFFFFFFFu) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u8* zeros = static_cast<u8*>(mm->Alloc(static_cast<u32>(bytes), TARN_ALLOC_ZERO));
    if (zeros == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    u64 at = *offset;
    u32 status = disk->Write(&at, zeros, static_cast<u32>(bytes), 0);
    mm->Free(zeros);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 FormatDiskMbr(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie, const FDISK_DRIVE_INFO* drive) {
    if (disk == nullptr || mm == nullptr || drive == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status = ClearGptHeaders(disk, mm, *drive);
    if (status != TARN_OK) return FDISK_REPORT(status);
    status = WriteMbrBootCode(disk, mm, true);
    if (status != TARN_OK) return FDISK_REPORT(status);
    DRIVE_LAYOUT_INFORMATION* layout = AllocLayout(mm, 4, nullptr);
    if (layout == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    layout->PartitionCount = 4;
    layout->Signature = MakeDiskSignature(disk);
    for (u32 i = 0; i < 4; ++i) layout->PartitionEntry[i].RewritePartition = 1;
    status = WriteDriveLayout(disk, mm, logCookie, drive, layout);
    mm->Free(layout);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 FormatDiskGpt(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie, const FDISK_DRIVE_INFO* drive) {
    if (disk == nullptr || mm == nullptr || drive == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    const u64 bytesPerSector = drive->BytesPerSector;
    if (bytesPerSector == 0 || (bytesPerSector & (bytesPerSector - 1)) != 0) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    const u64 diskBytes = DiskSizeBytes(*drive, SectorSizeToShift(drive->BytesPerSector));
    const u64 usableStart = ((bytesPerSector + 0x41FF) & ~(bytesPerSector - 1)) + bytesPerSector;
    const u64 reserved = diskBytes < (17ull << 30) ? (32ull << 20) : diskBytes < (33ull << 30) ? (64ull << 20) : (128ull << 20);
    // The reserved partition must fit the usable area, or the table would name space past
    // the backup array.
    if (diskBytes < 2 * usableStart || diskBytes - 2 * usableStart + bytesPerSector < reserved) {
        FDiskTrace(logCookie, "Disk %u is too small for a GPT with a reserved partition", drive->DiskNumber);
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    DRIVE_LAYOUT_INFORMATION_EX* layout = AllocLayoutEx(mm, 1, nullptr);
    if (layout == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    layout->PartitionStyle = PARTITION_STYLE_GPT;
    layout->PartitionCount = 1;
    MakeGuid(disk, &layout->Gpt.DiskId);
    layout->Gpt.StartingUsableOffset = static_cast<i64>(usableStart);
    layout->Gpt.UsableLength = static_cast<i64>(diskBytes - 2 * usableStart + bytesPerSector);
    layout->Gpt.MaxPartitionCount = 128;
    PARTITION_INFORMATION_EX& entry = layout->PartitionEntry[0];
    entry.PartitionStyle = PARTITION_STYLE_GPT;
    entry.StartingOffset = static_cast<i64>(usableStart);
    entry.PartitionLength = static_cast<i64>(reserved);
    entry.PartitionNumber = 1;
    entry.RewritePartition = 1;
    entry.Gpt.PartitionType = kGuidMsReserved;
    MakeGuid(disk, &entry.Gpt.PartitionId);
    static const char kName[] = "Microsoft reserved partition";
    for (u32 i = 0; kName[i] != 0; ++i) entry.Gpt.Name[i] = static_cast<char16_t>(kName[i]);
    FDiskTrace(logCookie, "Formatting GPT partition style disk...");
    DumpDriveLayoutEx(layout, logCookie, drive->DiskNumber, SectorSizeToShift(drive->BytesPerSector));
    u32 status = WriteDriveLayoutEx(disk, mm, logCookie, drive, layout);
    mm->Free(layout);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 FormatDiskApt(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie, const FDISK_DRIVE_INFO* drive) {
    if (disk == nullptr || mm == nullptr || drive == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    DRIVE_LAYOUT_INFORMATION_EX* layout = AllocLayoutEx(mm, 1, nullptr);
    if (layout == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    layout->PartitionStyle = PARTITION_STYLE_APT;
    layout->PartitionCount = 1;
    layout->Apt.DiskSize = DiskSizeBytes(*drive, TableSectorShift(*drive));
    PARTITION_INFORMATION_EX& entry = layout->PartitionEntry[0];
    entry.PartitionStyle = PARTITION_STYLE_APT;
    entry.StartingOffset = kAptBlockSize;
    entry.PartitionLength = static_cast<i64>((kAptMapBlocks - 1) * kAptBlockSize);
    entry.PartitionNumber = 1;
    entry.RewritePartition = 1;
    CopyText(entry.Apt.Name, "Apple_Velmora");
    CopyText(entry.Apt.Type, "Apple_partition_map");
    FDiskTrace(logCookie, "Formatting APT partition style disk...");
    DumpDriveLayoutEx(layout, logCookie, drive->DiskNumber, SectorSizeToShift(drive->BytesPerSector));
    u32 status = ClearGptHeaders(disk, mm, *drive);
    if (status == TARN_OK) status = WriteDriveLayoutEx(disk, mm, logCookie, drive, layout);
    mm->Free(layout);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

}  // namespace fdisk

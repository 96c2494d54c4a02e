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

// Builds partition layouts in memory and has the table writers put them on a disk: empty MBR, GPT
// and Apple maps, hybrid MBRs beside a GPT, and the change between basic and dynamic disks. Each
// change follows the same path: check the arguments, read the present table where it matters, plan
// a layout, write it and free the buffers. Entries carry RewritePartition to have their slots
// written, which is also how old slots get emptied. The planners refuse disks whose partitions
// would not fit the new form, before anything is written.
static constexpr const char kSourceTag[] = "fdisk2\\src\\formats";

namespace {

// Clears the GPT header sectors of the disk that still carry "EFI PART".
u32 ClearGptHeaders(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, const FDISK_DRIVE_INFO& drive) {
    const u8 shift = TableSectorShift(drive);
    const u32 sectorSize = 1u << shift;
    // With one sector the last LBA would be 0, the MBR itself, and with none the subtraction would
    // wrap.
    if (drive.TotalSectors < 2) return TARN_OK;
    u8* sector = static_cast<u8*>(mm->Alloc(sectorSize, TARN_ALLOC_ZERO));
    if (sector == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    const u64 lbas[2] = {1, drive.TotalSectors - 1};
    u32 status = TARN_OK;
    for (u64 lba : lbas) {
        u64 at = lba << shift;
        // A sector that can't be read is passed over, so a bad spot at the end of the disk does
        // not block a format. A failed write does end it, because a header known to be there would
        // remain.
        if (disk->Read(&at, sector, sectorSize, 0) != TARN_OK) continue;
        // Sectors without the signature are left as they are, since on a disk that was not GPT
        // they may hold something else.
        if (std::memcmp(sector, "EFI PART", 8) != 0) continue;
        std::memset(sector, 0, sectorSize);
        status = disk->Write(&at, sector, sectorSize, 0);
        if (status != TARN_OK) break;
    }
    mm->Free(sector);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Copies the ending zero too and has no bound, so the target field must be long enough for the
// text.
void CopyText(char* to, const char* text) { std::memcpy(to, text, std::strlen(text) + 1); }

constexpr u64 kMiB = 0x100000;

}  // namespace

// Asks the device for a GUID first and makes one here if that fails, so the caller gets a usable
// value in either case; a null disk goes straight to the second way.
void MakeGuid(api::IDeviceRWBlock* disk, GUID* guid) {
    u8 bytes[16] = {};
    u32 returned = 0;
    if (disk != nullptr &&
        disk->IoControl(FDISK_IOCTL_DISK_GENERATE_GUID, nullptr, 0, bytes, sizeof bytes, &returned) == TARN_OK &&
        returned >= 16) {
        std::memcpy(guid, bytes, sizeof *guid);
        // An all-zero GUID marks an unused entry in a GPT, so such an answer from the device is
        // not accepted.
        if (!IsZeroGuid(*guid)) return;
    }
    // The library's own: four mixed values, marked as a random (version 4) GUID.
    for (u32 i = 0; i < 4; ++i) TARN::StoreLe32(bytes + 4 * i, MakeDiskSignature(disk));
    // The high half of byte 7 is the version and the top two bits of byte 8 are the variant: 0xAB
    // becomes 0x4B, and 0xFF becomes 0xBF.
    bytes[7] = static_cast<u8>((bytes[7] & 0x0F) | 0x40);
    bytes[8] = static_cast<u8>((bytes[8] & 0x3F) | 0x80);
    std::memcpy(guid, bytes, sizeof *guid);
}

u32 WipePartitionStart(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, const u64* offset, u64 length) {
    if (disk == nullptr || mm == nullptr || offset == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // A device that reports less than 512, or zero, is treated as having 512-byte sectors, which
    // also keeps the remainders below from dividing by zero.
    const u32 sectorSize = disk->GetSectorSize() > 512 ? disk->GetSectorSize() : 512;
    if (*offset % sectorSize != 0) return FDISK_REPORT(FDISK_ERR_UNALIGNED);
    // Up to three whole sectors, cut to the partition. With 512-byte sectors that is 1536 bytes; a
    // length of 1000 gives 512, and a length of 300 gives 0, so nothing is written and the call
    // succeeds.
    u64 bytes = 3ull * sectorSize;
    if (bytes > length) bytes = length - length % sectorSize;
    if (bytes == 0) return TARN_OK;
    if (bytes > 0xFFFFFFFFu) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u8* zeros = static_cast<u8*>(mm->Alloc(static_cast<u32>(bytes), TARN_ALLOC_ZERO));
    if (zeros == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    // The device call takes a pointer it could write through, so it gets a copy and the caller's
    // offset stays as it was.
    u64 at = *offset;
    u32 status = disk->Write(&at, zeros, static_cast<u32>(bytes), 0);
    mm->Free(zeros);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 FormatDiskMbr(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie, const FDISK_DRIVE_INFO* drive) {
    if (disk == nullptr || mm == nullptr || drive == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // The old GPT headers go before the new table is written; if they can't be cleared, the format
    // stops with the present MBR still in place.
    u32 status = ClearGptHeaders(disk, mm, *drive);
    if (status != TARN_OK) return FDISK_REPORT(status);
    status = WriteMbrBootCode(disk, mm, true);
    if (status != TARN_OK) return FDISK_REPORT(status);
    DRIVE_LAYOUT_INFORMATION* layout = AllocLayout(mm, 4, nullptr);
    if (layout == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    // All four slots are passed and flagged although they are empty: that is what overwrites the
    // partitions the old table had.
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
    // The rounding below masks with bytesPerSector - 1, which works for powers of two only.
    if (bytesPerSector == 0 || (bytesPerSector & (bytesPerSector - 1)) != 0) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    const u64 diskBytes = DiskSizeBytes(*drive, SectorSizeToShift(drive->BytesPerSector));
    // Room for the MBR, the header and a 16384-byte entry array, rounded up to whole sectors. For
    // 512 bytes: 17407 rounds down to 16896, plus 512 is 17408, LBA 34. For 4096 bytes: 20991
    // rounds down to 20480, plus 4096 is 24576, LBA 6.
    const u64 usableStart = ((bytesPerSector + 0x41FF) & ~(bytesPerSector - 1)) + bytesPerSector;
    // 32 MiB below 17 GiB, 64 MiB from there to below 33 GiB, 128 MiB above; a 20 GiB disk gets 64
    // MiB.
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
    // The end of the disk holds the backup array and header but no MBR, so it needs one sector
    // less than the start. A 1 GiB disk with 512-byte sectors has 2097152 of them: 2097152 - 68 +
    // 1 = 2097085 are usable, LBA 34 to 2097118, and the last 33 are the backup's.
    layout->Gpt.UsableLength = static_cast<i64>(diskBytes - 2 * usableStart + bytesPerSector);
    layout->Gpt.MaxPartitionCount = 128;
    PARTITION_INFORMATION_EX& entry = layout->PartitionEntry[0];
    entry.PartitionStyle = PARTITION_STYLE_GPT;
    entry.StartingOffset = static_cast<i64>(usableStart);
    entry.PartitionLength = static_cast<i64>(reserved);
    entry.PartitionNumber = 1;
    entry.RewritePartition = 1;
    entry.Gpt.PartitionType = kGuidMsReserved;
    // Disk and partition get separate GUIDs, made anew at each format, so a reformatted disk can't
    // be taken for its former self.
    MakeGuid(disk, &entry.Gpt.PartitionId);
    static const char kName[] = "Microsoft reserved partition";
    // The 28 characters fit the 36 units of a GPT name.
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
    // The disk size is stored in the layout because the map's writer works from the layout; both
    // sizes here come from the table's sector shift.
    layout->Apt.DiskSize = DiskSizeBytes(*drive, TableSectorShift(*drive));
    PARTITION_INFORMATION_EX& entry = layout->PartitionEntry[0];
    entry.PartitionStyle = PARTITION_STYLE_APT;
    // The map lists itself as its first partition. Block 0 lies outside it, so the entry starts at
    // block 1 and is one block shorter than kAptMapBlocks.
    entry.StartingOffset = kAptBlockSize;
    entry.PartitionLength = static_cast<i64>((kAptMapBlocks - 1) * kAptBlockSize);
    entry.PartitionNumber = 1;
    entry.RewritePartition = 1;
    CopyText(entry.Apt.Name, "Apple_Velmora");
    CopyText(entry.Apt.Type, "Apple_partition_map");
    entry.Apt.DataCount = kAptMapBlocks - 1;  // readers want the data region to fill the entry
    FDiskTrace(logCookie, "Formatting APT partition style disk...");
    DumpDriveLayoutEx(layout, logCookie, drive->DiskNumber, SectorSizeToShift(drive->BytesPerSector));
    // The map is written only if the old GPT headers could be cleared; both outcomes pass through
    // the free below.
    u32 status = ClearGptHeaders(disk, mm, *drive);
    if (status == TARN_OK) status = WriteDriveLayoutEx(disk, mm, logCookie, drive, layout);
    mm->Free(layout);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// ---- hybrid MBRs ----

namespace {

// Entries with a zero type are unused and are skipped even if an old id is still in them. The
// result points into the layout and is good only as long as the layout is.
const PARTITION_INFORMATION_EX* FindById(const DRIVE_LAYOUT_INFORMATION_EX* layout, const GUID& id) {
    for (u32 i = 0; i < layout->PartitionCount; ++i) {
        const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
        if (e.PartitionStyle == PARTITION_STYLE_GPT && !IsZeroGuid(e.Gpt.PartitionType) && SameGuid(e.Gpt.PartitionId, id))
            return &e;
    }
    return nullptr;
}

bool IsSystemArea(const PARTITION_INFORMATION_EX& e) {
    return SameGuid(e.Gpt.PartitionType, kGuidEfiSystem) || SameGuid(e.Gpt.PartitionType, kGuidMsReserved);
}

// The list ends at its first zero GUID: with A, B, zero, C the length is 2 and C is ignored. Four
// is the limit because an MBR has four slots.
u32 ListLength(const RetainList& list) {
    u32 n = 0;
    while (n < 4 && !IsZeroGuid(list.Id[n])) ++n;
    return n;
}

// The MBR types that the basic and dynamic conversions carry over instead of clearing or retyping.
bool IsServiceType(u8 type) { return type == 0xDE || type == 0x12 || type == 0xEE || type == 0xFE; }

}  // namespace

// Tells whether the listed partitions can be mirrored in an MBR; it reads nothing from the disk.
// RetainGptPartitions relies on a true answer meaning that each listed id was found.
bool CanRetainGptPartitions(const DRIVE_LAYOUT_INFORMATION_EX* layout, const RetainList& list) {
    if (layout == nullptr || layout->PartitionStyle != PARTITION_STYLE_GPT || layout->PartitionCount == 0) return false;
    const u32 n = ListLength(list);
    // The first id goes into the 0xEE entry, so a second one is needed for the MBR to show any
    // partition.
    if (n < 2) return false;
    const PARTITION_INFORMATION_EX* first = FindById(layout, list.Id[0]);
    if (first == nullptr || !IsSystemArea(*first)) return false;
    const u64 firstEnd = static_cast<u64>(first->StartingOffset) + static_cast<u64>(first->PartitionLength);
    for (u32 i = 1; i < n; ++i) {
        const PARTITION_INFORMATION_EX* e = FindById(layout, list.Id[i]);
        if (e == nullptr) return false;
        // MBR entry 0 covers everything up to the first partition's end: a later entry
        // must start after it, and every entry must fit the MBR's 32-bit sector fields.
        const u64 start = static_cast<u64>(e->StartingOffset);
        // firstEnd is the first byte after the first partition, so a partition starting exactly
        // there is accepted.
        if (start < firstEnd) return false;
    }
    return true;
}

u32 RetainGptPartitions(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie, const FDISK_DRIVE_INFO* drive,
                        const DRIVE_LAYOUT_INFORMATION_EX* layout, const RetainList& list) {
    if (disk == nullptr || mm == nullptr || drive == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // With no partitions there is nothing to mirror: this counts as success and the MBR is left
    // alone.
    if (layout == nullptr || layout->PartitionCount == 0) return TARN_OK;
    const u8 shift = TableSectorShift(*drive);
    // MBR fields hold 32-bit sector numbers. With 512-byte sectors the limit is 2 TiB less 512
    // bytes, and a partition ending exactly there still fits.
    const u64 limit = 0xFFFFFFFFull << shift;
    bool fits = true;
    for (u32 i = 0; i < ListLength(list); ++i) {
        const PARTITION_INFORMATION_EX* e = FindById(layout, list.Id[i]);
        // An id that is not found is passed over here; CanRetainGptPartitions refuses it below.
        if (e != nullptr && static_cast<u64>(e->StartingOffset) + static_cast<u64>(e->PartitionLength) > limit)
            fits = false;
    }
    if (layout->PartitionStyle != PARTITION_STYLE_GPT || !CanRetainGptPartitions(layout, list) || !fits) {
        FDiskTrace(logCookie, "Unable to retain drive %d. Too many partitions or drive is partition style",
                   static_cast<int>(drive->DiskNumber));
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    // The MBR read and the one built are given back however the retain ends.
    CHeldBuffer<DRIVE_LAYOUT_INFORMATION> mbrHeld(mm);
    u32 mbrSize = 0;
    // The present MBR is read first because its signature, partition types and boot flags are
    // carried into the new one.
    u32 status = ReadDriveLayout(disk, mm, logCookie, drive, mbrHeld.Slot(), &mbrSize);
    if (status != TARN_OK) return FDISK_REPORT(status);
    const DRIVE_LAYOUT_INFORMATION* mbr = mbrHeld.Get();
    CHeldBuffer<DRIVE_LAYOUT_INFORMATION> hybridHeld(mm);
    DRIVE_LAYOUT_INFORMATION* hybrid = hybridHeld.Adopt(AllocLayout(mm, 4, nullptr));
    if (hybrid == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    hybrid->PartitionCount = 4;
    // Windows knows an MBR by its signature, so an existing one is kept and a new one is made just
    // for zero.
    hybrid->Signature = mbr->Signature != 0 ? mbr->Signature : MakeDiskSignature(disk);
    // Slots beyond the list stay empty and are flagged too, which removes mirrors of an earlier,
    // longer list.
    for (u32 i = 0; i < 4; ++i) hybrid->PartitionEntry[i].RewritePartition = 1;
    for (u32 i = 0; i < ListLength(list); ++i) {
        // The pointer needs no test: CanRetainGptPartitions has found each of these ids in this
        // same layout.
        const PARTITION_INFORMATION_EX& g = *FindById(layout, list.Id[i]);
        PARTITION_INFORMATION& e = hybrid->PartitionEntry[i];
        const u64 end = static_cast<u64>(g.StartingOffset) + static_cast<u64>(g.PartitionLength);
        if (i == 0) {
            e.PartitionType = 0xEE;
            // Entry 0 runs from LBA 1 to the first partition's end, so it covers the GPT header
            // and array as well. With 512-byte sectors and a first partition of 100 MiB at 1 MiB,
            // the end is 105906176 and the length 105905664.
            e.StartingOffset = drive->BytesPerSector;
            e.HiddenSectors = 1;
            e.PartitionLength = static_cast<i64>(end - drive->BytesPerSector);
        } else {
            e.PartitionType = kHybridDataType;
            e.StartingOffset = g.StartingOffset;
            // The start as a sector number: an offset of 0x100000 with 512-byte sectors gives
            // 2048.
            e.HiddenSectors = static_cast<u32>(static_cast<u64>(g.StartingOffset) >> shift);
            e.PartitionLength = g.PartitionLength;
            // A partition the MBR already mirrors keeps the type and boot flag it has there.
            for (u32 k = 0; k < 4 && k < mbr->PartitionCount; ++k) {
                const PARTITION_INFORMATION& was = mbr->PartitionEntry[k];
                // A mirror is known by both its start and its length; empty and 0xEE slots stand
                // for no GPT partition and can't lend their type.
                if (was.PartitionType == 0 || was.PartitionType == 0xEE || was.StartingOffset != g.StartingOffset ||
                    was.PartitionLength != g.PartitionLength)
                    continue;
                e.PartitionType = was.PartitionType;
                e.BootIndicator = was.BootIndicator;
                break;
            }
        }
        e.PartitionNumber = g.PartitionNumber;
    }
    // An MBR that already shows the same four entries is not written again, and the call still
    // reports success. A count other than 4 settles it at once, so the loop never indexes a
    // shorter table.
    bool changed = mbr->PartitionCount != 4;
    for (u32 i = 0; i < 4 && !changed; ++i) {
        const PARTITION_INFORMATION& a = mbr->PartitionEntry[i];
        const PARTITION_INFORMATION& b = hybrid->PartitionEntry[i];
        changed = a.PartitionType != b.PartitionType || a.StartingOffset != b.StartingOffset ||
                  a.PartitionLength != b.PartitionLength || a.BootIndicator != b.BootIndicator;
    }
    if (changed) {
        DumpDriveLayout(hybrid, logCookie, drive->DiskNumber, shift);
        status = WriteDriveLayout(disk, mm, logCookie, drive, hybrid);
        if (status != TARN_OK) {
            FDiskTrace(logCookie, "Unable to retain drive %d. SetDriveLayoutIn error 0x%x",
                       static_cast<int>(drive->DiskNumber), status);
            return FDISK_REPORT(status);
        }
    }
    FDiskTrace(logCookie, "Disk %d has been retained successfully", static_cast<int>(drive->DiskNumber));
    return TARN_OK;
}

// Puts a protective MBR back in place of a hybrid one. If the MBR is not one that IsRetainedMbr
// accepts, nothing is written and the call ends in TARN_ERR_BAD_PARAMS.
u32 UnretainGpt(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie, const FDISK_DRIVE_INFO* drive,
                const DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (disk == nullptr || mm == nullptr || drive == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    CHeldBuffer<DRIVE_LAYOUT_INFORMATION> mbr(mm);
    u32 mbrSize = 0;
    u32 status = ReadDriveLayout(disk, mm, logCookie, drive, mbr.Slot(), &mbrSize);
    if (status == TARN_OK && layout != nullptr && layout->PartitionStyle == PARTITION_STYLE_GPT &&
        IsRetainedMbr(mbr.Get(), layout)) {
        status = WriteProtectiveMbr(disk, mm, logCookie, drive, mbr.Slot());
        if (status != TARN_OK) return FDISK_REPORT(status);
        FDiskTrace(logCookie, "Disk %d has been unretained successfully", static_cast<int>(drive->DiskNumber));
        return TARN_OK;
    }
    // A failed read keeps its own error, so the caller can tell it from a disk that is simply not
    // retained.
    if (status != TARN_OK) return FDISK_REPORT(status);
    FDiskTrace(logCookie, "Unable to unretain drive %d. Disk is not GPT or retained GPT.", static_cast<int>(drive->DiskNumber));
    return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
}

// ---- basic and dynamic forms ----

u32 ConvertDynamicToBasic(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie, const FDISK_DRIVE_INFO* drive) {
    // The disk keeps its style but loses its partitions: GPT and APT are formatted afresh, and an
    // MBR keeps its service partitions alone. The volumes on the disk must be given up before this
    // is called.
    if (disk == nullptr || mm == nullptr || drive == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
    u32 size = 0;
    u32 status = ReadDriveLayoutEx(disk, mm, logCookie, drive, &layout, &size);
    // A table that can't be read counts as raw and ends in a fresh MBR; the layout is looked into
    // only after a good read.
    const u32 style = status == TARN_OK ? layout->PartitionStyle : PARTITION_STYLE_RAW;
    if (style == PARTITION_STYLE_GPT) {
        status = FormatDiskGpt(disk, mm, logCookie, drive);
    } else if (style == PARTITION_STYLE_APT) {
        status = FormatDiskApt(disk, mm, logCookie, drive);
    } else if (style == PARTITION_STYLE_MBR) {
        // Entries past the fourth belong to logical partitions. They go with the extended
        // partition that held them, which is cleared below.
        if (layout->PartitionCount > 4) layout->PartitionCount = 4;
        for (u32 i = 0; i < layout->PartitionCount; ++i) {
            PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
            if (e.PartitionStyle == PARTITION_STYLE_MBR && IsServiceType(e.Mbr.PartitionType)) continue;
            // The flag is set after the clearing, which would wipe it; an empty entry with the
            // flag makes the write empty the slot.
            std::memset(&e, 0, sizeof e);
            e.RewritePartition = 1;
        }
        status = WriteDriveLayoutEx(disk, mm, logCookie, drive, layout);
    } else {
        FDiskTrace(logCookie, "Can't get partition style for disk %u. Format as Mbr basic", drive->DiskNumber);
        status = FormatDiskMbr(disk, mm, logCookie, drive);
    }
    // Shared by all branches, including the one where the read failed and may have left no buffer.
    mm->Free(layout);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// The field is zeroed first so no rest of a longer name remains. A name of 36 characters or more
// is cut at 36 and has no ending zero, as GPT allows.
void SetGptName(PARTITION_INFORMATION_EX* e, const char* name) {
    std::memset(e->Gpt.Name, 0, sizeof e->Gpt.Name);
    for (u32 i = 0; name[i] != 0 && i < 36; ++i) e->Gpt.Name[i] = static_cast<char16_t>(name[i]);
}

namespace {

// The GPT form: LDM metadata, the reserved partition, LDM data. The new layout goes to
// *out (freed by the caller).
u32 PlanDynamicGpt(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                   const DRIVE_LAYOUT_INFORMATION_EX* layout, DRIVE_LAYOUT_INFORMATION_EX** out) {
    const PARTITION_INFORMATION_EX* reserved = nullptr;
    const PARTITION_INFORMATION_EX* metadata = nullptr;
    const PARTITION_INFORMATION_EX* data = nullptr;
    for (u32 i = 0; i < layout->PartitionCount; ++i) {
        const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
        if (e.PartitionStyle != PARTITION_STYLE_GPT) return FDISK_REPORT(FDISK_ERR_DYN_BAD_ENTRY);
        if (IsZeroGuid(e.Gpt.PartitionType)) continue;
        // Picks which of the three pointers this entry belongs to, so the check for a second
        // partition of the same type is written once.
        const PARTITION_INFORMATION_EX** slot = SameGuid(e.Gpt.PartitionType, kGuidMsReserved)    ? &reserved
                                                : SameGuid(e.Gpt.PartitionType, kGuidLdmMetadata) ? &metadata
                                                : SameGuid(e.Gpt.PartitionType, kGuidLdmData)     ? &data
                                                                                                  : nullptr;
        // The new table holds only these three: any other partition would be dropped
        // from it (its data left unreachable), so such a disk is refused.
        if (slot == nullptr) {
            FDiskTrace(logCookie, "PrepareDynamicLayout: partition %u has no place in a dynamic disk", e.PartitionNumber);
            return FDISK_REPORT(FDISK_ERR_DYN_BAD_ENTRY);
        }
        // Two of one type would leave it open which to keep, so the disk is refused.
        if (*slot != nullptr) return FDISK_REPORT(FDISK_ERR_DYN_BAD_ENTRY);
        *slot = &e;
    }
    // A missing LDM partition is cut from the reserved one or placed behind it, so the reserved
    // partition may be absent only if both LDM partitions are there.
    if (reserved == nullptr && (metadata == nullptr || data == nullptr)) return FDISK_REPORT(FDISK_ERR_DYN_NO_RESERVED);
    // The metadata takes 1 MiB from the reserved partition; exactly 1 MiB is refused too, as
    // nothing would be left of it.
    if (metadata == nullptr && (reserved == nullptr || static_cast<u64>(reserved->PartitionLength) <= kMiB))
        return FDISK_REPORT(FDISK_ERR_DYN_RESERVED_TOO_SMALL);
    // New data space starts behind the reserved partition, so that must be smaller than the usable
    // area. This also makes reserved non-null wherever data is missing.
    if (data == nullptr && (reserved == nullptr || reserved->PartitionLength >= layout->Gpt.UsableLength))
        return FDISK_REPORT(FDISK_ERR_DYN_RESERVED_TOO_BIG);
    CHeldBuffer<DRIVE_LAYOUT_INFORMATION_EX> planHeld(mm);
    DRIVE_LAYOUT_INFORMATION_EX* plan = planHeld.Adopt(AllocLayoutEx(mm, 3, nullptr));
    if (plan == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    plan->PartitionStyle = PARTITION_STYLE_GPT;
    // Keeps the disk GUID and the usable range: the disk changes form but stays the same disk.
    plan->Gpt = layout->Gpt;
    u32 n = 0;
    // A working copy, because cutting out the metadata moves the start and shortens the length
    // while the table as read must stay unchanged.
    PARTITION_INFORMATION_EX msr = {};
    if (reserved != nullptr) msr = *reserved;
    if (metadata != nullptr) {
        plan->PartitionEntry[n++] = *metadata;
    } else {
        PARTITION_INFORMATION_EX& m = plan->PartitionEntry[n++];
        m.PartitionStyle = PARTITION_STYLE_GPT;
        // The metadata takes the front of the reserved partition. For one of 128 MiB at 17408,
        // metadata starts at 17408 and the reserved partition becomes 127 MiB at 1065984.
        m.StartingOffset = msr.StartingOffset;
        m.PartitionLength = static_cast<i64>(kMiB);
        m.Gpt.PartitionType = kGuidLdmMetadata;
        MakeGuid(disk, &m.Gpt.PartitionId);
        SetGptName(&m, "LDM metadata partition");
        msr.StartingOffset += static_cast<i64>(kMiB);
        msr.PartitionLength -= static_cast<i64>(kMiB);
    }
    if (reserved != nullptr) plan->PartitionEntry[n++] = msr;
    if (data != nullptr) {
        plan->PartitionEntry[n++] = *data;
    } else {
        // From the reserved partition's end to the usable area's end.
        const u64 start = static_cast<u64>(msr.StartingOffset) + static_cast<u64>(msr.PartitionLength);
        const u64 usableEnd = static_cast<u64>(layout->Gpt.StartingUsableOffset) + static_cast<u64>(layout->Gpt.UsableLength);
        // Uses the reserved length before the cut, so it counts the new metadata too. It is exact
        // when that partition starts the usable area; if it starts 1 MiB later, the value is 1 MiB
        // too long and the cap below trims it.
        u64 length = static_cast<u64>(layout->Gpt.UsableLength) - static_cast<u64>(reserved->PartitionLength);
        if (start >= usableEnd) return FDISK_REPORT(FDISK_ERR_DYN_RESERVED_TOO_BIG);
        if (length > usableEnd - start) length = usableEnd - start;
        PARTITION_INFORMATION_EX& d = plan->PartitionEntry[n++];
        d.PartitionStyle = PARTITION_STYLE_GPT;
        d.StartingOffset = static_cast<i64>(start);
        d.PartitionLength = static_cast<i64>(length);
        d.Gpt.PartitionType = kGuidLdmData;
        MakeGuid(disk, &d.Gpt.PartitionId);
        SetGptName(&d, "LDM data partition");
    }
    plan->PartitionCount = n;
    for (u32 i = 0; i < n; ++i) {
        // Numbers follow the order of the new table: metadata, reserved if present, data.
        plan->PartitionEntry[i].PartitionNumber = i + 1;
        plan->PartitionEntry[i].RewritePartition = 1;
    }
    *out = planHeld.Release();
    return TARN_OK;
}

// The MBR form: type 0x42 over the used range, the last MiB left for the database. A
// table that gets no dynamic partition that way becomes the service partition and one
// dynamic partition over the range, in a new layout in *out.
u32 PlanDynamicMbr(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, const FDISK_DRIVE_INFO& drive,
                   DRIVE_LAYOUT_INFORMATION_EX* layout, DRIVE_LAYOUT_INFORMATION_EX** out) {
    const u8 shift = TableSectorShift(drive);
    const PARTITION_INFORMATION_EX* service = nullptr;
    // All bits set means that no used entry was seen; the range then starts after the first track.
    u64 lowest = ~0ull;
    u32 others = 0;
    for (u32 i = 0; i < layout->PartitionCount; ++i) {
        const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
        if (e.PartitionStyle != PARTITION_STYLE_MBR) return FDISK_REPORT(FDISK_ERR_DYN_BAD_ENTRY);
        if (e.Mbr.PartitionType == 0) continue;
        // The new table has a place for one service partition, so a second one is refused.
        if (IsServiceType(e.Mbr.PartitionType)) {
            if (service != nullptr) return FDISK_REPORT(FDISK_ERR_DYN_SERVICE_TWICE);
            service = &e;
        } else {
            ++others;
        }
        if (static_cast<u64>(e.StartingOffset) < lowest) lowest = static_cast<u64>(e.StartingOffset);
    }
    // With 63 sectors per track of 512 bytes, an empty table gives 32256.
    u64 first = lowest != ~0ull ? lowest : static_cast<u64>(drive.SectorsPerTrack) << shift;
    // The service partition must survive, so the dynamic range begins at its end even when it was
    // not the lowest one.
    if (service != nullptr) first = static_cast<u64>(service->StartingOffset) + static_cast<u64>(service->PartitionLength);
    // The end comes from the geometry and not from the total sector count, so a part cylinder at
    // the end is not used. 1000 cylinders, 255 tracks and 63 sectors of 512 bytes give 8225280000,
    // and less 1 MiB the last usable byte offset is 8224231424.
    const u64 geometry = (drive.Cylinders * drive.TracksPerCylinder * drive.SectorsPerTrack) << shift;
    // The first test keeps the subtraction in the second from wrapping on a tiny disk.
    if (geometry <= kMiB || geometry - kMiB <= first) return FDISK_REPORT(FDISK_ERR_DYN_NO_ROOM);
    const u64 last = geometry - kMiB;
    bool any = false;
    for (u32 i = 0; i < layout->PartitionCount; ++i) {
        PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
        e.RewritePartition = 1;
        const u8 type = e.Mbr.PartitionType;
        if (type == 0 || IsExtendedType(type) || IsServiceType(type)) continue;
        const u64 start = static_cast<u64>(e.StartingOffset);
        // A partition that leaves the range keeps its type. One converted partition elsewhere is
        // enough for the table to count as dynamic.
        if (start < first || start + static_cast<u64>(e.PartitionLength) > last) continue;
        e.Mbr.PartitionType = 0x42;
        any = true;
    }
    // *out stays null here, which tells PrepareDynamicLayout to write the layout that was just
    // changed in place.
    if (any) return TARN_OK;
    // Partitions outside the range would be dropped by a new table.
    if (others != 0) return FDISK_REPORT(FDISK_ERR_DYN_NO_ROOM);
    DRIVE_LAYOUT_INFORMATION_EX* plan = AllocLayoutEx(mm, 4, nullptr);
    if (plan == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    plan->PartitionStyle = PARTITION_STYLE_MBR;
    plan->PartitionCount = 4;
    plan->Mbr.Signature = layout->Mbr.Signature != 0 ? layout->Mbr.Signature : MakeDiskSignature(disk);
    u32 at = 0;
    // The service partition takes slot 0 when there is one and the dynamic partition the next
    // slot, hence its number at + 1.
    if (service != nullptr) plan->PartitionEntry[at++] = *service;
    PARTITION_INFORMATION_EX& d = plan->PartitionEntry[at];
    d.StartingOffset = static_cast<i64>(first);
    d.PartitionLength = static_cast<i64>(last - first);
    d.PartitionNumber = at + 1;
    d.Mbr.PartitionType = 0x42;
    d.Mbr.RecognizedPartition = 1;
    d.Mbr.HiddenSectors = static_cast<u32>(first >> shift);
    // The unused slots are flagged as well, so whatever the old table had in them is emptied.
    for (u32 i = 0; i < 4; ++i) plan->PartitionEntry[i].RewritePartition = 1;
    *out = plan;
    return TARN_OK;
}

}  // namespace

// Reads the table, has the planner for its style work out the dynamic form and writes that. A
// refusal by the planner comes before the first write and leaves the disk as it was.
u32 PrepareDynamicLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie, const FDISK_DRIVE_INFO* drive) {
    if (disk == nullptr || mm == nullptr || drive == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // The table read, its copy and the plan are given back however the change ends.
    CHeldBuffer<DRIVE_LAYOUT_INFORMATION_EX> layoutHeld(mm);
    u32 size = 0;
    u32 status = ReadDriveLayoutEx(disk, mm, logCookie, drive, layoutHeld.Slot(), &size);
    if (status != TARN_OK) return FDISK_REPORT(status);
    DRIVE_LAYOUT_INFORMATION_EX* layout = layoutHeld.Get();
    // A copy of the table as read, written back when a step after the read fails.
    CHeldBuffer<DRIVE_LAYOUT_INFORMATION_EX> readHeld(mm);
    // A second buffer is needed because PlanDynamicMbr changes the types and flags in the layout
    // it is given.
    DRIVE_LAYOUT_INFORMATION_EX* read = readHeld.Adopt(AllocLayoutEx(mm, layout->PartitionCount, nullptr));
    if (read == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    std::memcpy(read, layout, LayoutExSize(layout->PartitionCount));
    CHeldBuffer<DRIVE_LAYOUT_INFORMATION_EX> planHeld(mm);
    bool wrote = false;
    if (layout->PartitionStyle == PARTITION_STYLE_GPT) {
        status = PlanDynamicGpt(disk, mm, logCookie, layout, planHeld.Slot());
    } else if (layout->PartitionStyle == PARTITION_STYLE_MBR) {
        status = PlanDynamicMbr(disk, mm, *drive, layout, planHeld.Slot());
    } else {
        FDiskTrace(logCookie, "Unknown partition style 0x%x", layout->PartitionStyle);
        status = TARN_ERR_BAD_PARAMS;
    }
    if (status == TARN_OK) {
        // Set before the write and not after it: a write that fails midway may already have
        // changed part of the table, and that is when the old one must go back.
        wrote = true;
        // PlanDynamicGpt delivers a new layout on success, while the MBR planner may have edited
        // the one it was given; the null test tells the two apart.
        status = WriteDriveLayoutEx(disk, mm, logCookie, drive, planHeld.Get() != nullptr ? planHeld.Get() : layout);
    }
    if (status != TARN_OK && wrote) {
        // The entries as read need not carry the flag, and without it the write-back could leave
        // the new slots standing.
        for (u32 i = 0; i < read->PartitionCount; ++i) read->PartitionEntry[i].RewritePartition = 1;
        // A failed write-back is only traced, so the caller gets the error of the write that
        // started it.
        if (WriteDriveLayoutEx(disk, mm, logCookie, drive, read) != TARN_OK)
            FDiskTrace(logCookie, "PrepareDynamicLayout: the table read could not be written back");
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

}  // namespace fdisk

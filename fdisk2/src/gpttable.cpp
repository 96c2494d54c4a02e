// The GPT reader and writer, the protective and hybrid MBR tests, and the layout EX
// reader that chooses between the library's view and the host's.
//
// Each copy of the table (primary at LBA 1, backup at the last LBA) is checked on its
// own: header fields, header CRC, then the entry array and its CRC. The primary is used
// when good, else the backup; with neither the disk is read as an MBR disk. Every size
// derived from a header is computed in 64 bits and bounded before anything is allocated.
#include "gpttable.h"

#include <cstring>

#include "apt/apttable.h"
#include "formats.h"
#include "ledra2/extdata.h"
#include "layout.h"
#include "mbrtable.h"
#include "trace.h"

namespace fdisk {

static constexpr const char kSourceTag[] = "fdisk2\\src\\gpttable";

namespace {

// A drive layout takes a 48-byte head and 144 bytes for each entry, so 48 + 32 * 144 = 4656.
constexpr u32 kFirstLayoutExBytes = 4656;  // 32 entries
// The ceiling of 16 MiB bounds both ways in which ReadDriveLayoutEx enlarges the host's buffer:
// the doubling and the size worked out from the host's own partition count.
constexpr u32 kMaxHostLayoutExBytes = 16u << 20;

// Rounds up to whole sectors: 16384 bytes give 32 sectors of 512 bytes or 4 of 4096, and zero
// bytes give zero sectors.
u64 ArraySectors(u64 bytes, u64 sectorSize) { return (bytes + sectorSize - 1) / sectorSize; }

// The bytes are copied as they stand, with no swapping, and memcpy spares the caller from caring
// how the bytes inside a header or an entry are aligned.
void GuidFromBytes(const u8* bytes, GUID* guid) { std::memcpy(guid, bytes, sizeof *guid); }

// The caller's buffer must hold 40 characters, and it is also the result, so the call can stand
// inside a trace argument list. Two GUIDs in one trace call need two buffers, or the second would
// overwrite the first.
const char* GuidString(const GUID& guid, char* text) {
    GuidToText(guid, text, 40, true);
    return text;
}

// ReadGptHeader calls this before it has checked anything, so the values are shown as read from
// the disk, and a header that is then refused can still be examined in the trace.
void TraceHeader(u32 logCookie, u64 lba, const GPT_HEADER& h) {
    char guid[40];
    GUID diskGuid;
    GuidFromBytes(h.DiskGuid, &diskGuid);
    // The major version is the high half and the minor version the low half: 0x00010000 prints as
    // 1.0.
    const u32 revision = h.Revision;
    FDiskTrace(logCookie, "====== GptTable at 0x%llx ======", static_cast<unsigned long long>(lba));
    FDiskTrace(logCookie, "Signature         : %c%c%c%c%c%c%c%c", h.Signature[0], h.Signature[1],
               h.Signature[2], h.Signature[3], h.Signature[4], h.Signature[5], h.Signature[6], h.Signature[7]);
    FDiskTrace(logCookie, "Revision          : %d.%d", static_cast<int>(revision >> 16),
               static_cast<int>(revision & 0xFFFF));
    FDiskTrace(logCookie, "HeaderSize        : 0x%x", static_cast<u32>(h.HeaderSize));
    FDiskTrace(logCookie, "HeaderCRC32       : 0x%x", static_cast<u32>(h.HeaderCRC32));
    FDiskTrace(logCookie, "Lba               : 0x%llx", static_cast<unsigned long long>(h.Lba.get()));
    FDiskTrace(logCookie, "AlternateLba      : 0x%llx", static_cast<unsigned long long>(h.AlternateLba.get()));
    FDiskTrace(logCookie, "FirstUsableLba    : 0x%llx", static_cast<unsigned long long>(h.FirstUsableLba.get()));
    FDiskTrace(logCookie, "LastUsableLba     : 0x%llx", static_cast<unsigned long long>(h.LastUsableLba.get()));
    FDiskTrace(logCookie, "DiskGuid          : {%s}", GuidString(diskGuid, guid));
    FDiskTrace(logCookie, "PartitionEntryLba : 0x%llx", static_cast<unsigned long long>(h.PartitionEntryLba.get()));
    FDiskTrace(logCookie, "Entries           : 0x%x", static_cast<u32>(h.Entries));
    FDiskTrace(logCookie, "SizeOfEntry       : 0x%x", static_cast<u32>(h.SizeOfEntry));
    FDiskTrace(logCookie, "===================================");
}

// The stored CRC was computed with its own field at zero, so that field is cleared before summing.
// This is done on a copy because the caller still needs the stored value to compare with. The size
// must not exceed the 512 bytes of the copy and must reach past the CRC field; ReadGptHeader
// ensures both by accepting 92 to 512.
u32 HeaderCrc(const u8* header, u32 size) {
    u8 copy[512];
    std::memcpy(copy, header, size);
    std::memset(copy + offsetof(GPT_HEADER, HeaderCRC32), 0, 4);
    return Crc32(copy, size);
}

// Whether a checked header's fields fit the disk: the other copy at the other end, a
// usable range inside the disk that leaves room for both headers and arrays, and every
// used entry inside the usable range.
bool HeaderFitsDisk(const u8* header, const u8* array, const FDISK_DRIVE_INFO& drive, u8 shift, bool primary,
                    u32 logCookie) {
    // The header and array must come from a successful ReadGptHeader: the stride of 128 and the
    // loop over Entries rely on the entry size and array length it has checked.
    const auto* h = reinterpret_cast<const GPT_HEADER*>(header);
    const u64 diskSectors = drive.TotalSectors;
    const u64 arraySectors = ArraySectors(static_cast<u64>(static_cast<u32>(h->Entries)) * 128, 1ull << shift);
    const u64 first = h->FirstUsableLba;
    const u64 lastUsable = h->LastUsableLba;
    const u64 alternate = h->AlternateLba;
    const char* what = primary ? "primary" : "backup";
    // Each failed test traces its reason together with the copy it concerns and yields false, so a
    // test can refuse in one statement.
    auto unfit = [&](const char* why) {
        FDiskTrace(logCookie, "GPT %s header does not fit the disk: %s", what, why);
        return false;
    };
    // One MBR sector, two headers and two arrays are the least a disk can hold: with 128 entries
    // and 512-byte sectors that is 3 + 2 * 32 = 67. Passing this test also keeps the subtractions
    // from diskSectors below from wrapping.
    if (diskSectors < 3 + 2 * arraySectors) return unfit("the disk is too small");
    // The primary has to name the last sector and the backup has to name LBA 1. A disk that was
    // enlarged after partitioning fails here, because its primary still names the old last sector.
    if (alternate != (primary ? diskSectors - 1 : 1)) return unfit("AlternateLba is not the other end of the disk");
    if (first > lastUsable) return unfit("FirstUsableLba lies after LastUsableLba");
    // LBA 0 holds the MBR and LBA 1 the primary header, so the range starts at 2 or later. The
    // last sector holds the backup header, so the range ends at diskSectors - 2 at the latest.
    if (first < 2 || lastUsable > diskSectors - 2) return unfit("the usable range covers a header");
    const u64 arrayLba = h->PartitionEntryLba;
    // Overlap of the array with the inclusive usable range. An array at LBA 2 of 32 sectors ends
    // before LBA 34, so a range starting at 34 passes and one starting at 33 is refused.
    // ReadGptHeader has already placed the array inside the disk, so the sum cannot overflow.
    if (arrayLba <= lastUsable && arrayLba + arraySectors > first) return unfit("the entry array lies in the usable range");
    for (u32 i = 0; i < static_cast<u32>(h->Entries); ++i) {
        const auto* e = reinterpret_cast<const GPT_PARTITION_ENTRY*>(array + static_cast<u64>(i) * 128);
        bool used = false;
        // A slot is in use when any byte of its type GUID is not zero. Free slots are skipped
        // whatever their other fields hold.
        for (u32 b = 0; b < 16 && !used; ++b) used = e->Type[b] != 0;
        if (!used) continue;
        const u64 from = e->FirstLba;
        const u64 to = e->LastLba;
        // One entry outside the range disqualifies the whole copy, so the caller turns to the
        // other copy instead of dropping that single entry.
        if (from < first || to > lastUsable || to < from) return unfit("an entry lies outside the usable range");
    }
    return true;
}

// Writes the copy at the other end of the disk from a good header and its array: the
// primary at LBA 1 with its array at 2, the backup at the last LBA with its array right
// after the usable range.
u32 RestoreGptCopy(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, const u8* good, const u8* array,
                   const FDISK_DRIVE_INFO& drive, u8 shift, bool toPrimary) {
    const u64 sectorSize = 1ull << shift;
    const auto* from = reinterpret_cast<const GPT_HEADER*>(good);
    const u64 arrayBytes = static_cast<u64>(static_cast<u32>(from->Entries)) * 128;
    const u64 arraySectors = ArraySectors(arrayBytes, sectorSize);
    // A whole sector is written, so it starts zeroed: the bytes after the header structure reach
    // the disk as zeros.
    u8* sector = static_cast<u8*>(mm->Alloc(static_cast<u32>(sectorSize), TARN_ALLOC_ZERO));
    if (sector == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    // The disk GUID, the usable range, the entry count and the array CRC carry over unchanged. The
    // array CRC stays right because the same array bytes are written.
    std::memcpy(sector, good, sizeof(GPT_HEADER));
    auto* h = reinterpret_cast<GPT_HEADER*>(sector);
    // The good header may declare more bytes than the structure has, but those were not copied.
    // The size is therefore set to what the new CRC covers.
    h->HeaderSize = sizeof(GPT_HEADER);
    h->Lba = toPrimary ? 1 : drive.TotalSectors - 1;
    h->AlternateLba = toPrimary ? drive.TotalSectors - 1 : 1;
    // LastUsableLba + 1 is the first sector after the usable range; for 1,000,000 sectors of 512
    // bytes and a last usable LBA of 999,966 the array goes to 999,967.
    h->PartitionEntryLba = toPrimary ? 2 : from->LastUsableLba.get() + 1;
    // The CRC is taken after the position fields have changed and with its own field at zero, the
    // form HeaderCrc recomputes on reading.
    h->HeaderCRC32 = 0;
    h->HeaderCRC32 = Crc32(sector, sizeof(GPT_HEADER));
    // The array must fit between its start and the header (or the usable range).
    const u64 arrayLba = h->PartitionEntryLba;
    // For the primary, 2 + 32 = 34 sectors must not pass FirstUsableLba. For the backup, 999,967 +
    // 32 = 999,999 may just reach the header in the last sector of a 1,000,000-sector disk.
    // Without room nothing is written.
    const bool room = toPrimary ? arrayLba + arraySectors <= from->FirstUsableLba.get()
                                : arrayLba + arraySectors <= drive.TotalSectors - 1;
    u32 status = room ? TARN_OK : static_cast<u32>(TARN_ERR_BAD_PARAMS);
    u64 at = arrayLba << shift;
    // The array goes first, and the header follows only when that succeeded, so a failed array
    // write does not leave a new header that vouches for it. The write takes whole sectors, which
    // the array buffer covers because ReadGptHeader rounds its allocation up to them.
    if (status == TARN_OK) status = disk->Write(&at, array, static_cast<u32>(arraySectors * sectorSize), 0);
    at = h->Lba.get() << shift;
    if (status == TARN_OK) status = disk->Write(&at, sector, static_cast<u32>(sectorSize), 0);
    mm->Free(sector);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

}  // namespace

// The header buffer must hold one full sector and is filled even when the copy is then refused. On
// success the array in *entries belongs to the caller and is freed through mm; on failure after
// the argument check it is null. A pointer already in *entries is overwritten without being freed,
// so callers empty their slot first.
u32 ReadGptHeader(u64 lba, u8* header, api::IMemoryManager* mm, u32 logCookie, api::IDeviceRWBlock* disk,
                  u8 shift, u8** entries, bool quiet) {
    if (header == nullptr || mm == nullptr || disk == nullptr || entries == nullptr)
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    *entries = nullptr;
    const u64 sectorSize = 1ull << shift;
    // The size comes from the device itself, not from the drive information, and an incomplete
    // sector at the end is not counted.
    const u64 diskSectors = disk->GetSize() >> shift;
    if (lba >= diskSectors) return FDISK_REPORT(TARN_ERR_FS_NOT_RECOGNIZED);
    u64 at = lba << shift;
    u32 status = disk->Read(&at, header, static_cast<u32>(sectorSize), 0);
    if (status != TARN_OK) return FDISK_REPORT(status);
    auto* h = reinterpret_cast<GPT_HEADER*>(header);
    if (!quiet) TraceHeader(logCookie, lba, *h);
    // A signature that begins with VLM is accepted as EFI. The bytes change in the caller's
    // buffer, not on the disk, and before the CRC is taken, so the stored CRC has to match the
    // header as it reads with EFI. A copy restored from this buffer carries the EFI form.
    if (std::memcmp(h->Signature, "VLM", 3) == 0) std::memcpy(h->Signature, "EFI", 3);

    auto refuse = [&](const char* why) {
        FDiskTrace(logCookie, "%s", why);
        return FDISK_REPORT(TARN_ERR_FS_NOT_RECOGNIZED);
    };
    if (std::memcmp(h->Signature, "EFI PART", 8) != 0) return refuse("GUID Partition Table Header signature is wrong");
    // Only the major version decides; any minor version of 1 is accepted.
    if ((static_cast<u32>(h->Revision) >> 16) != 1) return refuse("GUID Partition Table: unsupported version");
    const u32 entrySize = h->SizeOfEntry;
    // Both size tests refuse the table; this one comes first so that a size such as 100 gets the
    // more exact message. An entry size of 256 passes here and is refused by the next test.
    if (entrySize % 8 != 0)
        return refuse("GUID Partition Table: Invalid SizeOfPartitionEntry - must be a multiple of 8");
    if (entrySize != 128)
        return refuse("GUID Partition Table: This code does not support nonstandard SizeOfPartitionEntry");
    // A wrong own position is traced and tolerated, since the header was found at the LBA the
    // caller asked for and the later steps use that.
    if (h->Lba.get() != lba) FDiskTrace(logCookie, "WARNING: GUID Partition Table Header Lba is not correct. Ignore");
    const u32 headerSize = h->HeaderSize;
    // The lower limit keeps each field used here within the part the CRC covers. The upper limits
    // keep HeaderCrc inside its 512-byte copy and inside the one sector that was read.
    if (headerSize < 92) return refuse("GUID Partition Table Header size is wrong (too little)");
    if (headerSize > 512 || headerSize > sectorSize) return refuse("GUID Partition Table Header size is wrong (too big)");
    const u32 crc = HeaderCrc(header, headerSize);
    if (crc != static_cast<u32>(h->HeaderCRC32)) {
        FDiskTrace(logCookie, "GUID Partition Table Header CRC should be 0x%x", crc);
        return FDISK_REPORT(TARN_ERR_FS_NOT_RECOGNIZED);
    }
    // The array's size in 64 bits, bounded, and inside the disk.
    const u64 arrayBytes = static_cast<u64>(static_cast<u32>(h->Entries)) * entrySize;
    const u64 sectors = ArraySectors(arrayBytes, sectorSize);
    if (sectors * sectorSize > 0xFFFFFFFFu)
        return refuse("Invalid GPT Partition Entries information (too big to fit into 32 bit)");
    if (arrayBytes > kMaxGptArrayBytes) return refuse("Invalid GPT Partition Entries information (too many entries)");
    const u64 arrayLba = h->PartitionEntryLba;
    // The end is tested by subtraction, because arrayLba + sectors could wrap for an LBA near the
    // top of 64 bits. The subtraction itself cannot wrap, since arrayLba was found below
    // diskSectors just before.
    if (arrayLba == 0 || arrayLba >= diskSectors || sectors > diskSectors - arrayLba)
        return refuse("Invalid GPT Partition Entries information (the array is outside the disk)");
    const u32 readBytes = static_cast<u32>(sectors * sectorSize);
    CHeldBuffer<u8> array(mm);
    // A header with zero entries is allowed: it reads nothing but still gets one byte, so that
    // null keeps meaning out of memory.
    if (array.Adopt(static_cast<u8*>(mm->Alloc(readBytes != 0 ? readBytes : 1, TARN_ALLOC_ZERO))) == nullptr)
        return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    at = arrayLba << shift;
    status = readBytes != 0 ? disk->Read(&at, array.Get(), readBytes, 0) : TARN_OK;
    if (status != TARN_OK) return FDISK_REPORT(status);
    // The CRC covers the entries alone, not the rest of the last sector that was read along with
    // them.
    const u32 arrayCrc = Crc32(array.Get(), arrayBytes);
    if (arrayCrc != static_cast<u32>(h->PartitionEntryArrayCRC32)) {
        FDiskTrace(logCookie, "GUID Partition Entry Array CRC check failed 0x%x != 0x%x", arrayCrc,
                   static_cast<u32>(h->PartitionEntryArrayCRC32));
        return FDISK_REPORT(TARN_ERR_FS_NOT_RECOGNIZED);
    }
    *entries = array.Release();
    return TARN_OK;
}

// Needs a layout of exactly four entries. The entry that counts is the first of type 0xEE which
// starts at sector 1 by both its hidden sectors and its byte offset. Any other used entry, a
// second 0xEE included, goes into otherUsed, so protective with zero others is a plain GPT disk
// and protective with others is a mixed one. On an early refusal otherUsed is zero.
bool IsProtectiveMbr(const DRIVE_LAYOUT_INFORMATION* layout, const FDISK_DRIVE_INFO& drive, u32* otherUsed) {
    if (otherUsed != nullptr) *otherUsed = 0;
    if (layout == nullptr || layout->PartitionCount != 4) return false;
    bool protective = false;
    u32 others = 0;
    for (u32 i = 0; i < 4; ++i) {
        const PARTITION_INFORMATION& e = layout->PartitionEntry[i];
        // The boot flag does not decide: some firmware boots only from a disk whose
        // protective entry is marked active, and GPT tools set it on request.
        if (!protective && e.PartitionType == 0xEE && e.HiddenSectors == 1 &&
            static_cast<u64>(e.StartingOffset) == drive.BytesPerSector) {
            protective = true;
            continue;
        }
        if (e.PartitionType != 0) ++others;
    }
    if (otherUsed != nullptr) *otherUsed = others;
    return protective;
}

// Decides whether the MBR looks like a hybrid one made for this GPT layout. Two findings are
// needed: from entry 0, that the GPT holds an EFI system or Microsoft reserved partition, and from
// some entry, that it ends at the same byte as a GPT partition. An empty entry 0 therefore makes
// the answer false.
bool IsRetainedMbr(const DRIVE_LAYOUT_INFORMATION* layout, const DRIVE_LAYOUT_INFORMATION_EX* gpt) {
    if (layout == nullptr || gpt == nullptr || layout->PartitionCount != 4) return false;
    // A layout of one partition cannot be matched: the hybrid MBR's entry 0 covers the EFI
    // system or reserved partition and at least one more GPT partition is mirrored.
    if (gpt->PartitionCount <= 1) return false;
    bool hasGptAreaEntry = false;
    bool hasMatch = false;
    for (u32 m = 0; m < 4; ++m) {
        const PARTITION_INFORMATION& e = layout->PartitionEntry[m];
        if (e.PartitionType == 0) continue;
        // Only the ends are compared, so an entry still matches when its start differs from that
        // of the GPT partition. An entry from 1 MiB to 5 GiB matches a partition from 2 MiB to 5
        // GiB.
        const u64 end = static_cast<u64>(e.StartingOffset) + static_cast<u64>(e.PartitionLength);
        for (u32 g = 0; g < gpt->PartitionCount; ++g) {
            const PARTITION_INFORMATION_EX& p = gpt->PartitionEntry[g];
            // This test applies to MBR entry 0 alone and looks at the partition's type, not at its
            // place. The scan for entry 0 stops at whichever comes first, such a partition or one
            // with the same end.
            if (m == 0 && (SameGuid(p.Gpt.PartitionType, kGuidEfiSystem) || SameGuid(p.Gpt.PartitionType, kGuidMsReserved))) {
                hasGptAreaEntry = true;
                break;
            }
            if (static_cast<u64>(p.StartingOffset) + static_cast<u64>(p.PartitionLength) == end) {
                hasMatch = true;
                break;
            }
        }
    }
    return hasGptAreaEntry && hasMatch;
}

// Looser than IsProtectiveMbr: the hidden sectors do not count, nor does the entry's position in
// the table.
bool IsHybridGuard(const PARTITION_INFORMATION& entry, const FDISK_DRIVE_INFO& drive) {
    return entry.PartitionType == 0xEE && static_cast<u64>(entry.StartingOffset) == drive.BytesPerSector;
}

// Start and length must both agree, unlike the end-only test of IsRetainedMbr. The result points
// into the given layout and is valid as long as that is; a null layout gives null. Entries with a
// zero type are passed over.
const PARTITION_INFORMATION_EX* FindMirrored(const DRIVE_LAYOUT_INFORMATION_EX* gpt, const PARTITION_INFORMATION& entry) {
    for (u32 g = 0; gpt != nullptr && g < gpt->PartitionCount; ++g) {
        const PARTITION_INFORMATION_EX& p = gpt->PartitionEntry[g];
        if (!IsZeroGuid(p.Gpt.PartitionType) && p.StartingOffset == entry.StartingOffset &&
            p.PartitionLength == entry.PartitionLength)
            return &p;
    }
    return nullptr;
}

// True when a used MBR entry has exactly the partition's extent or when the guard entry encloses
// it. With a guard from 512 bytes to 200 MiB, a partition from 1 MiB to 200 MiB counts as covered,
// while one that ends a byte later does not. A null MBR gives false.
bool IsMirrored(const DRIVE_LAYOUT_INFORMATION* mbr, const PARTITION_INFORMATION_EX& partition,
                const FDISK_DRIVE_INFO& drive) {
    const u64 start = static_cast<u64>(partition.StartingOffset);
    const u64 end = start + static_cast<u64>(partition.PartitionLength);
    for (u32 i = 0; mbr != nullptr && i < 4 && i < mbr->PartitionCount; ++i) {
        const PARTITION_INFORMATION& e = mbr->PartitionEntry[i];
        if (e.PartitionType == 0) continue;
        const u64 from = static_cast<u64>(e.StartingOffset);
        const u64 to = from + static_cast<u64>(e.PartitionLength);
        if (from == start && to == end) return true;
        if (IsHybridGuard(e, drive) && from <= start && end <= to) return true;
    }
    return false;
}

// Whatever *layout points to is freed through mm and replaced, so it has to be null or come from
// the same memory manager. The disk is written to only when restore is set and exactly one GPT
// copy is usable.
u32 ReadPartitionTableEx(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                         const FDISK_DRIVE_INFO* drive, bool restore, DRIVE_LAYOUT_INFORMATION_EX** layout,
                         u32* size) {
    if (layout == nullptr || size == nullptr || disk == nullptr || mm == nullptr)
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    FDISK_DRIVE_INFO own;
    if (drive == nullptr) {
        u32 status = GetDriveInfo(disk, &own);
        if (status != TARN_OK) return FDISK_REPORT(status);
        drive = &own;
    }
    const u8 shift = TableSectorShift(*drive);
    const u64 sectorSize = 1ull << shift;
    // The buffers of the read are given back however it ends.
    CHeldBuffer<DRIVE_LAYOUT_INFORMATION> mbrHeld(mm);
    u32 mbrSize = 0;
    // The MBR is read first and decides the path. If it can't be read the call fails, and if it
    // has no protective entry the GPT headers are not looked at.
    u32 status = ReadDriveLayout(disk, mm, logCookie, drive, mbrHeld.Slot(), &mbrSize);
    if (status != TARN_OK) return FDISK_REPORT(status);
    const DRIVE_LAYOUT_INFORMATION* mbr = mbrHeld.Get();
    u32 others = 0;
    bool protective = IsProtectiveMbr(mbr, *drive, &others);
    CHeldBuffer<u8> primaryHeld(mm);
    CHeldBuffer<u8> backupHeld(mm);
    CHeldBuffer<u8> primaryArray(mm);
    CHeldBuffer<u8> backupArray(mm);
    u8* primary = nullptr;
    u8* backup = nullptr;
    if (protective) {
        if (others != 0) {
            FDiskTrace(logCookie, "Gpt + Mbr mixed layout:");
            for (u32 i = 0; i < mbr->PartitionCount; ++i) DumpDriveLayoutRow(mbr->PartitionEntry[i], i, logCookie, shift);
        }
        // Both buffers are handed to their holders before either is tested, so when one allocation
        // fails the other is still given back.
        primary = primaryHeld.Adopt(static_cast<u8*>(mm->Alloc(static_cast<u32>(sectorSize), TARN_ALLOC_ZERO)));
        backup = backupHeld.Adopt(static_cast<u8*>(mm->Alloc(static_cast<u32>(sectorSize), TARN_ALLOC_ZERO)));
        if (primary == nullptr || backup == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        // An unknown disk size of zero would wrap to the highest LBA; with zero the backup read
        // lands on the MBR sector instead and fails its signature test.
        const u64 last = drive->TotalSectors != 0 ? drive->TotalSectors - 1 : 0;
        // Two separate flags are kept. This one says that the signature, sizes and CRCs hold;
        // primaryFits adds that the fields suit this disk. The difference matters when neither
        // copy fits and a merely good primary is the best there is.
        bool primaryGood = ReadGptHeader(1, primary, mm, logCookie, disk, shift, primaryArray.Slot(), false) == TARN_OK;
        // A copy is used when its checks pass and its fields fit the disk: a header with a
        // right CRC may still be damaged (or written for another disk).
        const bool primaryFits = primaryGood && HeaderFitsDisk(primary, primaryArray.Get(), *drive, shift, true, logCookie);
        bool backupGood = false;
        if (primaryFits) {
            // The backup is read even though the primary will be used: its array position limits
            // the usable range below, and its state decides whether there is anything to restore.
            backupGood = ReadGptHeader(last, backup, mm, logCookie, disk, shift, backupArray.Slot(), false) == TARN_OK &&
                         HeaderFitsDisk(backup, backupArray.Get(), *drive, shift, false, logCookie);
            if (!backupGood) FDiskTrace(logCookie, " Valid primary and !Valid backup partition table");
        } else {
            FDiskTrace(logCookie, " Not Valid primary partition table");
            backupGood = ReadGptHeader(last, backup, mm, logCookie, disk, shift, backupArray.Slot(), false) == TARN_OK &&
                         HeaderFitsDisk(backup, backupArray.Get(), *drive, shift, false, logCookie);
            if (backupGood) {
                FDiskTrace(logCookie, " Valid backup partition table");
                // Cleared even if the CRCs held, because from here on this flag selects the copy
                // the layout is built from.
                primaryGood = false;
            } else if (primaryGood) {
                // Neither copy fits (a disk grown after it was partitioned has its backup
                // elsewhere): the primary that passed its checks serves, its usable range
                // corrected below.
                FDiskTrace(logCookie, " Not Valid backup partition table: the primary serves as it is");
            } else {
                FDiskTrace(logCookie, " Not Valid backup partition table");
                // With no usable copy the protective entry is disregarded, and the code after this
                // block converts the MBR as an ordinary one.
                protective = false;
            }
        }
        // Restores only when one copy is usable and the other is not. When neither fits and the
        // primary merely serves, both flags are false and nothing is written, so a table meant for
        // another disk size is not spread.
        if (restore && protective && primaryFits != backupGood) {
            if (primaryFits) {
                FDiskTrace(logCookie, " Restore backup partition table by the primary");
                u32 restored = RestoreGptCopy(disk, mm, primary, primaryArray.Get(), *drive, shift, false);
                // The old array is dropped before the re-read, which stores a new pointer in the
                // slot without freeing the one there.
                backupArray.Reset();
                if (restored != TARN_OK) FDiskTrace(logCookie, " Restore  backup partition table error");
                else if (ReadGptHeader(last, backup, mm, logCookie, disk, shift, backupArray.Slot(), true) == TARN_OK) {
                    FDiskTrace(logCookie, " Restore backup partition table success");
                    backupGood = true;
                }
            } else if (backupGood) {
                FDiskTrace(logCookie, " Restore primary partition table by the backup");
                u32 restored = RestoreGptCopy(disk, mm, backup, backupArray.Get(), *drive, shift, true);
                primaryArray.Reset();
                if (restored != TARN_OK) FDiskTrace(logCookie, " Restore primary partition table error");
                else if (ReadGptHeader(1, primary, mm, logCookie, disk, shift, primaryArray.Slot(), true) == TARN_OK)
                    FDiskTrace(logCookie, " Restore backup partition table success");
                // The layout still comes from the backup read above.
                primaryArray.Reset();
            }
        }
        if (protective) {
            // primaryGood and backupGood were settled above so that the chosen copy has both a
            // checked header and an array. The header and array must come from the same copy.
            const GPT_HEADER& h = *reinterpret_cast<const GPT_HEADER*>(primaryGood ? primary : backup);
            const u8* array = primaryGood ? primaryArray.Get() : backupArray.Get();
            const u32 entries = h.Entries;
            const u64 diskSectors = drive->TotalSectors;
            u32 used = 0;
            // The first pass counts the used slots so that the layout is allocated at the size
            // needed; the second pass below fills it.
            for (u32 i = 0; i < entries; ++i) {
                const auto* e = reinterpret_cast<const GPT_PARTITION_ENTRY*>(array + static_cast<u64>(i) * 128);
                GUID type;
                GuidFromBytes(e->Type, &type);
                if (!IsZeroGuid(type)) ++used;
            }
            mm->Free(*layout);
            *layout = AllocLayoutEx(mm, used, size);
            if (*layout == nullptr) status = FDISK_REPORT(TARN_ERR_NO_MEMORY);
            if (status == TARN_OK) {
                DRIVE_LAYOUT_INFORMATION_EX* out = *layout;
                out->PartitionStyle = PARTITION_STYLE_GPT;
                GuidFromBytes(h.DiskGuid, &out->Gpt.DiskId);
                const u64 arraySectors = ArraySectors(static_cast<u64>(entries) * 128, sectorSize);
                // The MBR, the header and an array right behind it set the lowest usable LBA: 32 +
                // 2 = 34 with 128 entries and 512-byte sectors, 4 + 2 = 6 with 4096-byte ones.
                u64 lowest = arraySectors + 2;
                const u64 primaryArrayLba = reinterpret_cast<const GPT_HEADER*>(primary)->PartitionEntryLba;
                // A primary array that starts further on moves the limit with it: at LBA 2048 with
                // 32 sectors, the usable range starts no earlier than 2080.
                if (primaryGood && primaryArrayLba > 2) lowest = arraySectors + primaryArrayLba;
                u64 first = h.FirstUsableLba;
                if (first < lowest) {
                    first = lowest;
                    FDiskTrace(logCookie, "Correct 'FirstUsableLba': must be 0x%llx", static_cast<unsigned long long>(first));
                }
                // The last sector is the backup header and its array lies before it, so 1,000,000
                // sectors with a 32-sector array give 1,000,000 - 32 - 2 = 999,966. A disk too
                // small for that gives zero instead of wrapping.
                u64 highest = diskSectors > arraySectors + 2 ? diskSectors - arraySectors - 2 : 0;
                const u64 backupArrayLba = reinterpret_cast<const GPT_HEADER*>(backup)->PartitionEntryLba;
                // The usable area ends before the backup's array, not on its first sector.
                if (backupGood && backupArrayLba != 0 && backupArrayLba - 1 < highest) highest = backupArrayLba - 1;
                // The value can be lowered but not raised. On a disk cut from 1,000,000 to 900,000
                // sectors, 999,966 becomes 899,966, while on an enlarged disk the old end stays
                // and the added space remains outside the usable range.
                u64 last = h.LastUsableLba;
                if (last > highest) {
                    last = highest;
                    FDiskTrace(logCookie, "Correct 'LastUsableLba': must be 0x%llx", static_cast<unsigned long long>(last));
                }
                out->Gpt.StartingUsableOffset = static_cast<i64>(first << shift);
                // Both ends are inclusive, hence the + 1. If the corrections have left the end
                // before the start, the length is zero, not a wrapped value.
                out->Gpt.UsableLength = last >= first ? static_cast<i64>((last - first + 1) << shift) : 0;
                out->Gpt.MaxPartitionCount = entries;
                u32 n = 0;
                // The array has room for the used entries counted above, and n stays within that.
                for (u32 i = 0; i < entries && n < used; ++i) {
                    const auto* e = reinterpret_cast<const GPT_PARTITION_ENTRY*>(array + static_cast<u64>(i) * 128);
                    GUID type;
                    GuidFromBytes(e->Type, &type);
                    if (IsZeroGuid(type)) continue;
                    const u64 firstLba = e->FirstLba;
                    const u64 lastLba = e->LastLba;
                    // An entry that ends before it starts, or lies outside the disk, has
                    // no extent: it is left out.
                    if (lastLba < firstLba || lastLba >= diskSectors) {
                        FDiskTrace(logCookie, "PartitionEntry[%u] has no valid extent: 0x%llx - 0x%llx", i,
                                   static_cast<unsigned long long>(firstLba), static_cast<unsigned long long>(lastLba));
                        continue;
                    }
                    PARTITION_INFORMATION_EX& p = out->PartitionEntry[n++];
                    p.PartitionStyle = PARTITION_STYLE_GPT;
                    p.StartingOffset = static_cast<i64>(firstLba << shift);
                    p.PartitionLength = static_cast<i64>((lastLba - firstLba + 1) << shift);
                    // The number records the slot, not the order in the layout, so gaps survive:
                    // used slots 0 and 3 give the numbers 1 and 4. WritePartitionTableEx uses it
                    // to put each entry back into its slot.
                    p.PartitionNumber = i + 1;
                    p.Gpt.PartitionType = type;
                    GuidFromBytes(e->Id, &p.Gpt.PartitionId);
                    p.Gpt.Attributes = e->Attributes;
                    // All 36 units are copied and no terminator is added, so a name of full length
                    // has none and readers must stop at 36.
                    for (u32 c = 0; c < 36; ++c) p.Gpt.Name[c] = static_cast<char16_t>(e->Name[c].get());
                }
                // The count is set from what was really stored, which is less than the number
                // allocated for when entries without a valid extent were left out.
                out->PartitionCount = n;
            }
        }
    }
    if (!protective && status == TARN_OK) {
        // An Apple partition map hides behind an empty MBR (or the whole-disk layout a
        // removable medium gets).
        bool apple = false;
        // Two forms of MBR result leave room for an Apple map: nothing at all, or on a removable
        // medium a single partition from offset 0 with signature 1.
        const bool empty = mbr->PartitionCount == 0 && mbr->Signature == 0;
        const bool whole = drive->MediaType == FDISK_MEDIA_REMOVABLE && mbr->PartitionCount == 1 &&
                           mbr->Signature == 1 && mbr->PartitionEntry[0].StartingOffset == 0;
        if (sectorSize == 512 && (empty || whole))
            status = ReadAptPartitionTable(disk, mm, logCookie, layout, size, &apple);
        // The MBR conversion is used when no Apple map was found. An error from that search ends
        // the call, and the MBR is then not offered in its place.
        if (status == TARN_OK && !apple) {
            mm->Free(*layout);
            *layout = nullptr;
            status = LayoutToLayoutEx(mbr, mm, layout, size);
        }
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Reads the disk twice, by its own parser and through the host, and returns one of the answers.
// The buffer in *layout may be replaced, so it has to come from mm, and the caller must use the
// pointer and size as they stand after the call.
u32 ReadDriveLayoutEx(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                      const FDISK_DRIVE_INFO* drive, DRIVE_LAYOUT_INFORMATION_EX** layout, u32* size) {
    if (layout == nullptr || disk == nullptr || mm == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 localSize = 0;
    // Without a size the length of a supplied buffer is unknown. The local zero makes the next
    // test replace that buffer.
    if (size == nullptr) size = &localSize;
    // 192 bytes are the 48-byte head and one 144-byte entry, the least that is of use to the host
    // call.
    if (*layout == nullptr || *size < 192) {
        mm->Free(*layout);
        *layout = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(mm->Alloc(kFirstLayoutExBytes, TARN_ALLOC_ZERO));
        if (*layout == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        *size = kFirstLayoutExBytes;
    }
    // The library's own read of the tables, given back unless it is the answer.
    CHeldBuffer<DRIVE_LAYOUT_INFORMATION_EX> own(mm);
    u32 ownSize = 0;
    // Restore is off, so finding out the layout does not change the disk. A failure is kept for
    // later, because the host may still have an answer.
    const u32 ownStatus = ReadPartitionTableEx(disk, mm, logCookie, drive, false, own.Slot(), &ownSize);

    u32 returned = 0;
    u32 hostStatus = disk->IoControl(FDISK_IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, *layout, *size, &returned);
    while (hostStatus == TARN_ERR_BUFFER_TOO_SMALL) {
        // The first enlargement goes to 48 + 256 * 144 = 36912 bytes, and each later one doubles.
        // Above half the ceiling the size becomes zero, which ends the loop with the too-small
        // status still set, so the host's answer counts as failed.
        u32 bytes = *size <= kFirstLayoutExBytes ? 36912 : (*size > kMaxHostLayoutExBytes / 2 ? 0 : *size * 2);
        if (bytes == 0) break;
        mm->Free(*layout);
        *layout = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(mm->Alloc(bytes, TARN_ALLOC_ZERO));
        *size = *layout != nullptr ? bytes : 0;
        if (*layout == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        hostStatus = disk->IoControl(FDISK_IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, *layout, *size, &returned);
    }
    // Here the host did fill in the head, so the partition count can be read and gives the exact
    // size for one more attempt. Fewer than 48 returned bytes would leave the count undefined. A
    // size above the ceiling is not tried and leaves the host status as an error.
    if (hostStatus == TARN_ERR_MORE_DATA && returned >= 48) {
        const u64 bytes = LayoutExSize((*layout)->PartitionCount);
        if (bytes <= kMaxHostLayoutExBytes) {
            mm->Free(*layout);
            *layout = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(mm->Alloc(static_cast<u32>(bytes), TARN_ALLOC_ZERO));
            *size = *layout != nullptr ? static_cast<u32>(bytes) : 0;
            if (*layout == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
            hostStatus = disk->IoControl(FDISK_IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, *layout, *size, &returned);
        }
    }
    // The host's answer is used only when it fits the buffer it came in.
    if (hostStatus == TARN_OK && LayoutExSize((*layout)->PartitionCount) > *size) hostStatus = TARN_ERR_BAD_PARAMS;
    // If the library's read failed, the host's answer is the only one left, and its status becomes
    // the result.
    if (ownStatus != TARN_OK) {
        if (hostStatus != TARN_OK) return FDISK_REPORT(hostStatus);
        return TARN_OK;
    }
    // The library's layout wins when the host has none, and for an Apple map whatever the host
    // says. The status test above guarantees that there is an own layout to look at here.
    bool useOwn = hostStatus != TARN_OK || own->PartitionStyle == PARTITION_STYLE_APT;
    // The two disagree about a disk with both tables. An empty GPT is taken from the library at
    // once. Otherwise the GPT is preferred only if the host's MBR passes IsRetainedMbr as its
    // hybrid companion; if not, or if the conversion fails, the host's MBR layout stands.
    if (!useOwn && own->PartitionStyle == PARTITION_STYLE_GPT && (*layout)->PartitionStyle == PARTITION_STYLE_MBR) {
        if (own->PartitionCount == 0) {
            useOwn = true;
        } else {
            CHeldBuffer<DRIVE_LAYOUT_INFORMATION> hostMbr(mm);
            if (LayoutExToLayout(*layout, mm, hostMbr.Slot()) == TARN_OK) useOwn = IsRetainedMbr(hostMbr.Get(), own.Get());
        }
    }
    if (useOwn) {
        mm->Free(*layout);
        *layout = own.Release();
        *size = ownSize;
    }
    return TARN_OK;
}

// ---- writers ----

u32 WriteProtectiveMbr(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                       const FDISK_DRIVE_INFO* drive, DRIVE_LAYOUT_INFORMATION** layout) {
    if (disk == nullptr || mm == nullptr || drive == nullptr || layout == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // The disk signature is saved before the layout can be replaced, so a new protective MBR keeps
    // the one the caller read. Without a layout it is zero.
    const u32 signature = *layout != nullptr ? (*layout)->Signature : 0;
    if (*layout == nullptr || (*layout)->PartitionCount < 4) {
        u32 bytes = 0;
        // The new layout is allocated before the old one is freed, so the caller keeps its layout
        // when memory runs out.
        DRIVE_LAYOUT_INFORMATION* grown = AllocLayout(mm, 4, &bytes);
        if (grown == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        mm->Free(*layout);
        *layout = grown;
    }
    DRIVE_LAYOUT_INFORMATION* l = *layout;
    l->Signature = signature;
    const u8 shift = TableSectorShift(*drive);
    // All four entries are cleared and marked for rewriting, so partitions that a hybrid MBR
    // mirrored disappear from it.
    for (u32 i = 0; i < 4; ++i) {
        std::memset(&l->PartitionEntry[i], 0, sizeof l->PartitionEntry[i]);
        l->PartitionEntry[i].RewritePartition = 1;
    }
    PARTITION_INFORMATION& e = l->PartitionEntry[0];
    e.PartitionType = 0xEE;
    e.StartingOffset = static_cast<i64>(drive->BytesPerSector);
    // The largest count that fits is the starting value and remains for large disks and for a disk
    // whose size is not known. A disk of 1,000,000 sectors gets 999,999 below, since sector 0 is
    // not covered.
    e.PartitionLength = static_cast<i64>(0xFFFFFFFFull << shift);
    e.HiddenSectors = 1;
    e.PartitionNumber = 1;
    // The entry spans the disk or the most a 32-bit count says, whichever is less.
    const u64 diskSectors = drive->TotalSectors;
    if (diskSectors > 1 && diskSectors - 1 < 0xFFFFFFFFull)
        e.PartitionLength = static_cast<i64>((diskSectors - 1) << shift);
    // The caller's layout may hold more than four entries. The count is four for the write and is
    // put back afterwards, whether the write succeeded or not.
    const u32 saved = l->PartitionCount;
    l->PartitionCount = 4;
    u32 status = WriteDriveLayout(disk, mm, logCookie, drive, l);
    l->PartitionCount = saved < 4 ? 4 : saved;
    if (status != TARN_OK) {
        FDiskTrace(logCookie, "Unable to write protective mbr. Error 0x%x", status);
        return FDISK_REPORT(status);
    }
    FDiskTrace(logCookie, "Update/Create protective mbr for disk %u", drive->DiskNumber);
    return TARN_OK;
}

// The style selects the writer. For GPT, all checks and both structures are completed in memory
// before the first write. The disk is then written in a fixed order: MBR, primary header, primary
// array, backup array, backup header. The first failure stops the rest, so a backup already on the
// disk is left as it was until the whole primary has been written.
u32 WritePartitionTableEx(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                          const FDISK_DRIVE_INFO* drive, const DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (disk == nullptr || mm == nullptr || layout == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    FDISK_DRIVE_INFO own;
    if (drive == nullptr) {
        u32 status = GetDriveInfo(disk, &own);
        if (status != TARN_OK) return FDISK_REPORT(status);
        drive = &own;
    }
    if (layout->PartitionStyle == PARTITION_STYLE_MBR) {
        CHeldBuffer<DRIVE_LAYOUT_INFORMATION> mbr(mm);
        u32 status = LayoutExToLayout(layout, mm, mbr.Slot());
        if (status == TARN_OK) status = WriteDriveLayout(disk, mm, logCookie, drive, mbr.Get());
        if (status != TARN_OK) return FDISK_REPORT(status);
        return TARN_OK;
    }
    if (layout->PartitionStyle == PARTITION_STYLE_APT) {
        u32 status = WriteAptPartitionTable(disk, mm, logCookie, drive, layout);
        if (status != TARN_OK) return FDISK_REPORT(status);
        return TARN_OK;
    }
    if (layout->PartitionStyle != PARTITION_STYLE_GPT) {
        FDiskTrace(logCookie, "Unknown partition style %u", layout->PartitionStyle);
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    // The header and the array written below have a fixed 128 slots, so a layout with any other
    // capacity is refused instead of being cut or enlarged.
    if (layout->Gpt.MaxPartitionCount != 0x80) {
        FDiskTrace(logCookie, "WritePartitionTableEx: MaxPartitionCount is not 0x80: 0x%x", layout->Gpt.MaxPartitionCount);
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    // This limit also keeps the index into the pending table below within its bounds.
    if (layout->PartitionCount > 0x80) {
        FDiskTrace(logCookie, "WritePartitionTableEx: PartitionCount (0x%x) is greater than maximum possible 0x80",
                   layout->PartitionCount);
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    const u8 shift = TableSectorShift(*drive);
    const u64 sectorSize = 1ull << shift;
    const u64 arrayBytes = 128 * 128;
    const u64 arraySectors = ArraySectors(arrayBytes, sectorSize);
    const u64 diskSectors = drive->TotalSectors;
    const u64 firstUsable = static_cast<u64>(layout->Gpt.StartingUsableOffset) >> shift;
    const u64 usableSectors = static_cast<u64>(layout->Gpt.UsableLength) >> shift;
    // The usable area must leave room for both headers and both arrays.
    if (layout->Gpt.StartingUsableOffset < 0 || layout->Gpt.UsableLength <= 0 || firstUsable < 2 + arraySectors ||
        diskSectors < 3 + 2 * arraySectors || usableSectors > diskSectors - 2 - arraySectors - firstUsable + 1) {
        FDiskTrace(logCookie, "WritePartitionTableEx: the usable area leaves no room for the tables");
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    // With 1,000,000 sectors of 512 bytes and a start at 34, the test above admits up to 999,933
    // sectors, which ends the range at 34 + 999,933 - 1 = 999,966. The backup array follows at
    // 999,967.
    const u64 lastUsable = firstUsable + usableSectors - 1;
    const u32 bufferBytes = static_cast<u32>(arraySectors * sectorSize);
    // The array and the header are given back however the write ends.
    TARN::Ledra2::CScratch arrayHeld(mm, bufferBytes);
    TARN::Ledra2::CScratch headerHeld(mm, static_cast<u32>(sectorSize));
    u8* array = arrayHeld.Get();
    u8* header = headerHeld.Get();
    if (array == nullptr || header == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    auto slot = [&](u32 i) { return reinterpret_cast<GPT_PARTITION_ENTRY*>(array + static_cast<u64>(i) * 128); };
    // A zero type GUID marks a free slot, both on the disk and while the array is being built, so
    // the array has to start out as zeros.
    auto slotFree = [&](u32 i) {
        GUID type;
        GuidFromBytes(slot(i)->Type, &type);
        return IsZeroGuid(type);
    };
    auto put = [&](u32 i, const PARTITION_INFORMATION_EX& e) {
        GPT_PARTITION_ENTRY* s = slot(i);
        std::memcpy(s->Type, &e.Gpt.PartitionType, 16);
        std::memcpy(s->Id, &e.Gpt.PartitionId, 16);
        const u64 first = static_cast<u64>(e.StartingOffset) >> shift;
        s->FirstLba = first;
        // LastLba is inclusive. An offset of 1 MiB and a length of 1 MiB with 512-byte sectors
        // become 2048 to 4095. The caller has refused lengths of zero or less.
        s->LastLba = first + (static_cast<u64>(e.PartitionLength) >> shift) - 1;
        s->Attributes = e.Gpt.Attributes;
        for (u32 c = 0; c < 36; ++c) s->Name[c] = static_cast<u16>(e.Gpt.Name[c]);
    };
    // Entries go to the slot of their number; bad numbers, then duplicates, to free slots.
    u8 pending[0x80] = {};  // 1: bad number, 2: number taken
    u32 badCount = 0, takenCount = 0;
    for (u32 i = 0; i < layout->PartitionCount; ++i) {
        const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
        if (IsZeroGuid(e.Gpt.PartitionType)) continue;
        // Refusing here costs nothing on the disk, as nothing has been written yet.
        if (e.StartingOffset < 0 || e.PartitionLength <= 0) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        const u32 number = e.PartitionNumber;
        // An entry whose number is free takes that slot at once, and of two with the same number
        // the first in the layout keeps it. The others are only marked, so that they cannot occupy
        // a slot which a later, correctly numbered entry needs.
        if (number < 1 || number > 0x80) {
            FDiskTrace(logCookie, "PartitionEntry[%u].PartitionNumber is incorrect (%u)", i, number);
            pending[i] = 1;
            ++badCount;
        } else if (!slotFree(number - 1)) {
            FDiskTrace(logCookie, "PartitionEntry[%u].PartitionNumber is already used", number);
            pending[i] = 2;
            ++takenCount;
        } else {
            put(number - 1, e);
        }
    }
    for (u8 kind = 1; kind <= 2; ++kind) {
        const u32 count = kind == 1 ? badCount : takenCount;
        if (count == 0) continue;
        FDiskTrace(logCookie, kind == 1 ? "Try to insert %u partition entry(s) in empty slots"
                                        : "Try to insert %u duplicated partition entry(s) in empty slots",
                   count);
        // The search moves forward only: put fills the slot it found, so the next search passes
        // over it. If slots 1 and 3 are taken and two entries wait, they go to slots 0 and 2 and
        // are read back with the numbers 1 and 3.
        u32 next = 0;
        for (u32 i = 0; i < layout->PartitionCount; ++i) {
            if (pending[i] != kind) continue;
            while (next < 0x80 && !slotFree(next)) ++next;
            if (next == 0x80) {
                FDiskTrace(logCookie, "No empty PartitionEntries!");
                break;
            }
            put(next, layout->PartitionEntry[i]);
        }
    }
    auto* h = reinterpret_cast<GPT_HEADER*>(header);
    std::memcpy(h->Signature, "EFI PART", 8);
    h->Revision = 0x00010000;
    h->HeaderSize = 92;
    h->Lba = 1;
    h->AlternateLba = diskSectors - 1;
    h->FirstUsableLba = firstUsable;
    h->LastUsableLba = lastUsable;
    std::memcpy(h->DiskGuid, &layout->Gpt.DiskId, 16);
    h->PartitionEntryLba = 2;
    h->Entries = 128;
    h->SizeOfEntry = 128;
    // Exactly the bytes the reader checks: Entries x SizeOfEntry.
    h->PartitionEntryArrayCRC32 = Crc32(array, arrayBytes);
    // The field has to be zero while the sum is taken. This comes last because the sum also covers
    // the array CRC and all the positions.
    h->HeaderCRC32 = 0;
    h->HeaderCRC32 = Crc32(header, 92);

    // The MBR first: a protective one unless the disk keeps a fitting hybrid MBR.
    u32 status = TARN_OK;
    {
        CHeldBuffer<DRIVE_LAYOUT_INFORMATION> mbr(mm);
        u32 mbrSize = 0;
        u32 others = 0;
        // The existing MBR stays when it is a plain protective one, or when it has further entries
        // and still passes as a hybrid for the new layout. If it can't be read it is replaced.
        const bool keep = ReadDriveLayout(disk, mm, logCookie, drive, mbr.Slot(), &mbrSize) == TARN_OK &&
                          IsProtectiveMbr(mbr.Get(), *drive, &others) &&
                          (others == 0 || (IsRetainedMbr(mbr.Get(), layout) && layout->PartitionCount >= 1));
        // The MBR just read is handed over, which lets WriteProtectiveMbr carry its disk signature
        // into the new one.
        if (!keep) status = WriteProtectiveMbr(disk, mm, logCookie, drive, mbr.Slot());
    }
    u64 at = 0;
    if (status == TARN_OK) {
        at = sectorSize;
        status = disk->Write(&at, header, static_cast<u32>(sectorSize), 0);
        if (status != TARN_OK) FDiskTrace(logCookie, "Unable to write primary partition table at sector 1. Error 0x%x", status);
    }
    if (status == TARN_OK) {
        at = 2 * sectorSize;
        status = disk->Write(&at, array, bufferBytes, 0);
        if (status != TARN_OK) FDiskTrace(logCookie, "Unable to write primary partitions entries at sector 2. Error 0x%x", status);
    }
    const u64 backupArrayLba = diskSectors - 1 - arraySectors;
    if (status == TARN_OK) {
        // The same header buffer serves for the backup. Its own position, the other copy's
        // position and the array position change, so its CRC is taken again, while the array and
        // the array CRC are shared with the primary.
        h->Lba = diskSectors - 1;
        h->AlternateLba = 1;
        h->PartitionEntryLba = backupArrayLba;
        h->HeaderCRC32 = 0;
        h->HeaderCRC32 = Crc32(header, 92);
        at = backupArrayLba << shift;
        // The backup array is written before its header, so the header that vouches for it is not
        // written if the array fails.
        status = disk->Write(&at, array, bufferBytes, 0);
        if (status != TARN_OK)
            FDiskTrace(logCookie, "Unable to write backup partitions entries at sector 0x%llx. Error 0x%x",
                       static_cast<unsigned long long>(backupArrayLba), status);
    }
    if (status == TARN_OK) {
        at = (diskSectors - 1) << shift;
        status = disk->Write(&at, header, static_cast<u32>(sectorSize), 0);
        if (status != TARN_OK)
            FDiskTrace(logCookie, "Unable to write backup partition table header sector 0x%llx. Error 0x%x",
                       static_cast<unsigned long long>(diskSectors - 1), status);
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    FDiskTrace(logCookie, "Gpt partition table is updated successfully");
    u32 returned = 0;
    // Asks the host to take up the new table. A failure is traced and does not fail the call,
    // because both copies are already on the disk.
    if (disk->IoControl(FDISK_IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned) != TARN_OK)
        FDiskTrace(logCookie, "Unable to update disk %d properties.", static_cast<int>(drive->DiskNumber));
    return TARN_OK;
}

namespace {

// A GPT layout written behind the hybrid MBR in place: the GPT first, then the MBR kept
// in step. An MBR whose entries all still mirror partitions of the layout stays as it is
// (whatever types and boot flags its maker gave them); otherwise the partitions its
// entries end with are mirrored again when they can be, else a protective MBR replaces it.
u32 WriteBehindHybridMbr(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                         const FDISK_DRIVE_INFO* drive, const DRIVE_LAYOUT_INFORMATION_EX* layout,
                         DRIVE_LAYOUT_INFORMATION** mbr) {
    // Both the list and inStep are gathered before the GPT is written. The loop relies on the four
    // MBR entries that IsRetainedMbr has confirmed for the caller, and it lists at most one
    // partition for each.
    RetainList list = {};
    u32 listed = 0;
    bool inStep = true;
    for (u32 i = 0; i < 4; ++i) {
        const PARTITION_INFORMATION& e = (*mbr)->PartitionEntry[i];
        if (e.PartitionType == 0) continue;
        // An exact extent is needed to be in step, while the list below needs only the same end. A
        // partition whose start moved but whose end stayed therefore clears inStep and is still
        // listed to be mirrored again.
        if (!IsHybridGuard(e, *drive) && FindMirrored(layout, e) == nullptr) inStep = false;
        const u64 end = static_cast<u64>(e.StartingOffset) + static_cast<u64>(e.PartitionLength);
        for (u32 g = 0; g < layout->PartitionCount; ++g) {
            const PARTITION_INFORMATION_EX& p = layout->PartitionEntry[g];
            if (IsZeroGuid(p.Gpt.PartitionType) ||
                static_cast<u64>(p.StartingOffset) + static_cast<u64>(p.PartitionLength) != end)
                continue;
            list.Id[listed++] = p.Gpt.PartitionId;
            break;
        }
    }
    u32 status = WritePartitionTableEx(disk, mm, logCookie, drive, layout);
    // If the GPT can't be written, the hybrid MBR is not adapted to a layout that did not reach
    // the disk.
    if (status != TARN_OK) return FDISK_REPORT(status);
    if (inStep) return TARN_OK;
    if (CanRetainGptPartitions(layout, list)) {
        status = RetainGptPartitions(disk, mm, logCookie, drive, layout, list);
    } else {
        FDiskTrace(logCookie, "Remove retained mbr. Create protective mbr...");
        status = WriteProtectiveMbr(disk, mm, logCookie, drive, mbr);
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

}  // namespace

// A GPT layout with a hybrid MBR on the disk is written by the library, which keeps the MBR in
// step. Other layouts go to the host, with WritePartitionTableEx as the fallback.
u32 WriteDriveLayoutEx(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                       const FDISK_DRIVE_INFO* drive, const DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (disk == nullptr || mm == nullptr || layout == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // Declared outside the block because drive may point to it for the rest of the function. For
    // the other styles a null drive is passed on, and WritePartitionTableEx looks the values up
    // itself.
    FDISK_DRIVE_INFO own;
    if (layout->PartitionStyle == PARTITION_STYLE_GPT) {
        if (drive == nullptr) {
            u32 status = GetDriveInfo(disk, &own);
            if (status != TARN_OK) return FDISK_REPORT(status);
            drive = &own;
        }
        CHeldBuffer<DRIVE_LAYOUT_INFORMATION> mbr(mm);
        u32 mbrSize = 0;
        // An MBR that can't be read is no error here; the layout then takes the ordinary way
        // through the host.
        if (ReadDriveLayout(disk, mm, logCookie, drive, mbr.Slot(), &mbrSize) == TARN_OK &&
            IsRetainedMbr(mbr.Get(), layout)) {
            u32 status = WriteBehindHybridMbr(disk, mm, logCookie, drive, layout, mbr.Slot());
            if (status != TARN_OK) return FDISK_REPORT(status);
            return TARN_OK;
        }
    }
    // The size is worked out in 64 bits and refused when it exceeds the 32-bit length the host
    // call takes.
    const u64 bytes = LayoutExSize(layout->PartitionCount);
    if (bytes > 0xFFFFFFFFu) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 returned = 0;
    u32 status = disk->IoControl(FDISK_IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout, static_cast<u32>(bytes), nullptr, 0, &returned);
    // The library writes when the host does not implement the call, and for an Apple map whatever
    // the host returned. Any other host error is passed back without a second attempt.
    if (status == TARN_ERR_NOT_IMPLEMENTED || layout->PartitionStyle == PARTITION_STYLE_APT)
        status = WritePartitionTableEx(disk, mm, logCookie, drive, layout);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Offsets and lengths in the GPT table are shown in sectors, so the shift has to match the sector
// size the layout was read with. A null layout prints nothing.
void DumpDriveLayoutEx(const DRIVE_LAYOUT_INFORMATION_EX* layout, u32 logCookie, u32 diskNumber, u8 shift) {
    if (layout == nullptr) return;
    switch (layout->PartitionStyle) {
        case PARTITION_STYLE_MBR: {
            FDiskTrace(logCookie, "============== Layout of PhysicalDrive %d (Mbr partition style) ===========",
                       static_cast<int>(diskNumber));
            FDiskTrace(logCookie, "Signature       0x%x", layout->Mbr.Signature);
            FDiskTrace(logCookie, "PartitionCount  %u", layout->PartitionCount);
            if (layout->PartitionCount == 0) return;
            FDiskTrace(logCookie, "PartEntry#   StartingOffSet   PartitionLength   HidSect  PartNumber  PT  BI  Recgnz");
            FDiskTrace(logCookie, "----------   --------------   ---------------   -------  ----------  --  --  ------");
            for (u32 i = 0; i < layout->PartitionCount; ++i) {
                const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
                // The entry is rebuilt in the older MBR form so that the same row printer serves
                // here and for the mixed layouts in ReadPartitionTableEx.
                PARTITION_INFORMATION row = {};
                row.StartingOffset = e.StartingOffset;
                row.PartitionLength = e.PartitionLength;
                row.HiddenSectors = e.Mbr.HiddenSectors;
                row.PartitionNumber = e.PartitionNumber;
                row.PartitionType = e.Mbr.PartitionType;
                row.BootIndicator = e.Mbr.BootIndicator;
                row.RecognizedPartition = e.Mbr.RecognizedPartition;
                DumpDriveLayoutRow(row, i, logCookie, shift);
            }
            return;
        }
        case PARTITION_STYLE_GPT: {
            // Two buffers, since the type and the identifier are both formatted for the same trace
            // call below.
            char guid[40], id[40];
            FDiskTrace(logCookie, "============== Layout of PhysicalDrive %d (Gpt partition style) ===========",
                       static_cast<int>(diskNumber));
            FDiskTrace(logCookie, "DiskId                : {%s}", GuidString(layout->Gpt.DiskId, guid));
            FDiskTrace(logCookie, "PartitionCount        : %u", layout->PartitionCount);
            FDiskTrace(logCookie, "StartingUsableOffset  : 0x%llx sec",
                       static_cast<unsigned long long>(static_cast<u64>(layout->Gpt.StartingUsableOffset) >> shift));
            FDiskTrace(logCookie, "UsableLength          : 0x%llx sec",
                       static_cast<unsigned long long>(static_cast<u64>(layout->Gpt.UsableLength) >> shift));
            FDiskTrace(logCookie, "MaxPartitionCount     : 0x%x", layout->Gpt.MaxPartitionCount);
            FDiskTrace(logCookie, " #    StartingOffSet   PartitionLength   PartNum                   Type                              Id                       Attributes        Name");
            FDiskTrace(logCookie, "---   --------------   ---------------   ------  ------------------------------------   ------------------------------------  ----------------  -------------------");
            for (u32 i = 0; i < layout->PartitionCount; ++i) {
                const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
                char name[64];
                WideToNarrow(e.Gpt.Name, 36, name);
                // The name is printed with a limit of 36 characters, the most an entry can hold.
                FDiskTrace(logCookie, "%3u %16llX  %16llX %8X {%s} {%s} %16llX  %.*s", i,
                           static_cast<unsigned long long>(static_cast<u64>(e.StartingOffset) >> shift),
                           static_cast<unsigned long long>(static_cast<u64>(e.PartitionLength) >> shift),
                           e.PartitionNumber, GuidString(e.Gpt.PartitionType, guid), GuidString(e.Gpt.PartitionId, id),
                           static_cast<unsigned long long>(e.Gpt.Attributes), 36, name);
            }
            return;
        }
        case PARTITION_STYLE_RAW:
            FDiskTrace(logCookie, "Raw disk");
            return;
        case PARTITION_STYLE_APT:
            DumpAptLayout(layout, logCookie, diskNumber);
            return;
        default:
            return;
    }
}

}  // namespace fdisk

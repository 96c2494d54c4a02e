// The MBR and EBR reader and writer, the boot code writer and disk signatures.
//
// Start fields are relative: in the MBR to the disk start; in an EBR, a logical entry to
// that EBR's own sector and a link entry to the start of the extended partition named by
// the MBR. Start and count fields are in the drive's sectors (the larger of 512 and its
// sector size); table sectors themselves are always 512 bytes at the byte offset of their
// sector.
#include "mbrtable.h"

#include <cstring>

#include "layout.h"
#include "trace.h"

namespace fdisk {

// Reads an MBR disk's partition list into one flat layout, writes such a layout back, and converts
// it to and from the EX form. The host's own layout requests are tried first, and the sector code
// takes over when the host can't serve them. Both directions share one rule: each table fills four
// consecutive entries, empty ones included, so entry i belongs to table i / 4, slot i % 4. A write
// plans the place of each table before the first sector changes, then reads, patches and writes
// the tables one by one.
static constexpr const char kSourceTag[] = "fdisk2\\src\\mbrtable";

namespace {

// The host may answer with a bigger layout when asked; no real layout comes near this.
constexpr u32 kMaxHostLayoutBytes = 4u << 20;
// The 8-byte head plus 32 entries of 32 bytes: 8 + 32 * 32 = 1032.
constexpr u32 kFirstLayoutBytes = 1032;  // 32 entries

// The MBR and each EBR end in this mark. The reader takes a sector without it as no table at all.
bool HasMark(const u8* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

// Frees *layout and gives it a zero-filled buffer of bytes.
u32 ReplaceLayout(api::IMemoryManager* mm, DRIVE_LAYOUT_INFORMATION** layout, u32* size,
                  u32 bytes) {
    // The old entries are not copied. When the allocation fails the caller is left with a null
    // layout and size 0, not with a pointer to freed memory.
    mm->Free(*layout);
    *layout = static_cast<DRIVE_LAYOUT_INFORMATION*>(mm->Alloc(bytes, TARN_ALLOC_ZERO));
    *size = *layout != nullptr ? bytes : 0;
    return *layout != nullptr ? TARN_OK : TARN_ERR_NO_MEMORY;
}

// Whether the host's answer describes no more entries than its buffer holds.
bool FitsBuffer(const DRIVE_LAYOUT_INFORMATION* layout, u32 size) {
    // The size test comes first because PartitionCount itself lies in the 8-byte head.
    return size >= 8 && LayoutSize(layout->PartitionCount) <= size;
}

// Turns a sector number into the three packed CHS bytes of a table entry. With 255 heads and 63
// sectors per track (16065 per cylinder), sector 2048 is cylinder 0, head 2048 / 63 = 32, sector
// 2048 % 63 + 1 = 33, stored as 20 21 00 in hex.
void EncodeChs(u64 sector, u64 headsTimesSectors, u32 sectorsPerTrack, u32 cylinderLimit,
               u8* out) {
    // A drive without a geometry has no CHS address: the "beyond CHS" triple.
    if (headsTimesSectors == 0 || sectorsPerTrack == 0) {
        out[0] = 0xFE;
        out[1] = 0xFF;
        out[2] = 0xFF;
        return;
    }
    u64 cylinder = sector / headsTimesSectors;
    // Beyond the limit just the cylinder is clamped; head and sector still come from the true
    // remainder. With the geometry above and limit 1024, sector 20000000 would be cylinder 1244
    // and is stored as 1023, head 240, sector 21.
    if (cylinder > cylinderLimit - 1) cylinder = cylinderLimit - 1;
    u64 rest = sector % headsTimesSectors;
    u64 head = rest / sectorsPerTrack;
    u64 number = rest % sectorsPerTrack + 1;
    out[0] = static_cast<u8>(head);
    // The sector number takes the low six bits, and cylinder bits 8 and 9 move to the top two.
    // Cylinder 1023 gives 0xC0 here and 0xFF in the next byte.
    out[1] = static_cast<u8>((number & 0x3F) | ((cylinder >> 2) & 0xC0));
    out[2] = static_cast<u8>(cylinder);
}

// Spreads a change in any input bit over the whole result. The addition keeps an input of 0 from
// staying 0 through the shifts and multiplications.
u64 Mix64(u64 x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

// Asks the host for the layout and falls back to ReadMbrLayout. *layout is in and out: it may be
// freed and replaced by a buffer from mm, so the caller must drop older copies of the pointer and
// free the final one, also after a failure.
u32 ReadDriveLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                    const FDISK_DRIVE_INFO* drive, DRIVE_LAYOUT_INFORMATION** layout, u32* size) {
    if (layout == nullptr || disk == nullptr || mm == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 localSize = 0;
    // Without a size the buffer counts as 0 bytes, so a buffer passed in is replaced below.
    if (size == nullptr) size = &localSize;
    // 40 bytes is the smallest useful buffer: the head and one entry.
    if (*layout == nullptr || *size < 40) {
        if (ReplaceLayout(mm, layout, size, kFirstLayoutBytes) != TARN_OK)
            return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    }
    u32 returned = 0;
    u32 status = disk->IoControl(FDISK_IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, *layout, *size,
                                 &returned);
    // Bounded: the buffer doubles up to a cap, then the library reads the table itself.
    while (status == TARN_ERR_BUFFER_TOO_SMALL) {
        // From the first buffer the sizes run 8200 (256 entries), 16400 and so on up to 2099200.
        // That is over half the cap, so the next step yields 0 and ends the loop with the status
        // still set to the error.
        u32 bytes = *size <= kFirstLayoutBytes ? 8200 : (*size > kMaxHostLayoutBytes / 2 ? 0 : *size * 2);
        if (bytes == 0) break;
        if (ReplaceLayout(mm, layout, size, bytes) != TARN_OK) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        status = disk->IoControl(FDISK_IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, *layout, *size,
                                 &returned);
    }
    // Here the host has filled in the head, so the count in it gives the exact size for one more
    // try. The test of returned makes sure that the count was really written.
    if (status == TARN_ERR_MORE_DATA && returned >= 8) {
        u64 bytes = LayoutSize((*layout)->PartitionCount);
        if (bytes <= kMaxHostLayoutBytes) {
            if (ReplaceLayout(mm, layout, size, static_cast<u32>(bytes)) != TARN_OK)
                return FDISK_REPORT(TARN_ERR_NO_MEMORY);
            status = disk->IoControl(FDISK_IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, *layout,
                                     *size, &returned);
        }
    }
    // Any other outcome, including a success whose count exceeds the buffer, is not reported: the
    // table is read from the sectors instead.
    if (status == TARN_OK && FitsBuffer(*layout, *size)) return TARN_OK;
    return ReadMbrLayout(disk, mm, logCookie, drive, layout, size);
}

// Walks from the MBR along the chain of extended links and appends four entries per table. A
// missing mark or an implausible table ends the walk with TARN_OK and what was gathered so far; a
// failed read also keeps those entries but returns its error.
u32 ReadMbrLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                  const FDISK_DRIVE_INFO* drive, DRIVE_LAYOUT_INFORMATION** layout, u32* size) {
    if (layout == nullptr || size == nullptr || disk == nullptr || mm == nullptr)
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // A buffer that cannot hold one entry counts as no buffer.
    if (*layout != nullptr && *size >= 40) {
        (*layout)->PartitionCount = 0;
        (*layout)->Signature = 0;
    } else if (ReplaceLayout(mm, layout, size, kFirstLayoutBytes) != TARN_OK) {
        return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    }
    FDISK_DRIVE_INFO own;
    if (drive == nullptr) {
        u32 status = GetDriveInfo(disk, &own);
        if (status != TARN_OK) return FDISK_REPORT(status);
        drive = &own;
    }
    const u8 shift = TableSectorShift(*drive);
    const u64 diskSize = DiskSizeBytes(*drive, shift);
    CHeldBuffer<u8> sectorHeld(mm);
    u8* sector = sectorHeld.Adopt(static_cast<u8*>(mm->Alloc(512, TARN_ALLOC_ZERO)));
    if (sector == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);

    u64 visited[kMaxMbrTables];
    u64 tableOffset = 0;
    // Stays 0 while the MBR is read, so its link counts from the disk start. It is then set once,
    // to the start of the extended partition, and serves the links of all later EBRs.
    u64 extendedBase = 0;
    u32 tables = 0;
    // Runs on across the tables. Used entries that are not extended get 1, 2, 3 and so on in table
    // order; empty and extended ones keep 0.
    u32 partitionNumber = 0;
    bool first = true;
    bool mbrSeen = false;
    bool noRealEntry = true;
    u32 status = TARN_OK;
    // Entries the buffer can hold: (1032 - 8) / 32 = 32 for the first size.
    u32 capacity = (*size - 8) / 32;

    while (tables < kMaxMbrTables) {
        // A chain that comes back to a table already read would list the same logical
        // partitions again under new numbers: it ends here.
        bool seen = false;
        for (u32 i = 0; i < tables; ++i) seen = seen || visited[i] == tableOffset;
        if (seen) {
            FDiskTrace(logCookie, "Extended chain loops back to offset 0x%llx",
                       static_cast<unsigned long long>(tableOffset));
            break;
        }
        u64 at = tableOffset;
        status = disk->Read(&at, sector, 512, 0);
        if (status != TARN_OK) {
            FDiskTrace(logCookie, "Read offset bytes 0x%llx error 0x%x",
                       static_cast<unsigned long long>(at), status);
            break;
        }
        // In sector 0 this leaves tables at 0, so an unpartitioned disk reads as an empty layout
        // and not as an error.
        if (!HasMark(sector)) break;
        if (first) {
            // Byte 450 is the type of the first entry (446 + 4). Only the place of the sector
            // differs: tableOffset remains 0, so start fields still count from the disk start.
            if (sector[450] == 0x55) {  // EZ-Drive: the real MBR is in sector 1
                at = 512;
                status = disk->Read(&at, sector, 512, 0);
                if (status != TARN_OK) {
                    FDiskTrace(logCookie, "Read offset bytes 0x%llx error 0x%x",
                               static_cast<unsigned long long>(at), status);
                    break;
                }
                if (!HasMark(sector)) break;
            }
            mbrSeen = true;
            (*layout)->Signature = TARN::LoadLe32(sector + 440);
        }
        visited[tables] = tableOffset;

        const auto* mbr = reinterpret_cast<const MBR_SECTOR*>(sector);
        bool hasLink = false;
        // Set when an entry shows that the sector is no credible table. In the MBR this leaves
        // tables at 0 and the layout is emptied after the loop; in an EBR the entries already
        // appended stay.
        bool abandoned = false;
        u64 linkOffset = 0;
        for (u32 e = 0; e < 4; ++e) {
            const MBR_PARTITION_ENTRY& raw = mbr->Entry[e];
            const u8 type = raw.PartitionType;
            const u32 startField = raw.StartSector;
            const u64 start = static_cast<u64>(startField) << shift;
            const u64 length = static_cast<u64>(static_cast<u32>(raw.SectorCount)) << shift;
            // A GPT protective entry (0xEE from sector 1) is exempt because its count may be
            // 0xFFFFFFFF whatever the disk's size. Later tables are not tested here.
            if (first && type != 0 && !(type == 0xEE && startField == 1)) {
                // 2 x diskSize, saturated: a disk near 2^64 bytes does not wrap the test.
                u64 limit = diskSize > (~0ull >> 1) ? ~0ull : diskSize * 2;
                // An entry may run past the disk's end up to twice its size and is still listed:
                // on a 100 GiB disk a start at 10 GiB allows 190 GiB. Testing start first keeps
                // limit - start from wrapping.
                if (start > diskSize || length > limit - start) {
                    abandoned = true;
                    break;
                }
            }
            if (IsExtendedType(type)) {
                // A table can continue the chain in one direction only, so a second extended entry
                // discredits it.
                if (hasLink) {
                    abandoned = true;
                    break;
                }
                hasLink = true;
                // With the extended partition at sector 10000, a link field of 5000 in any EBR
                // means sector 15000.
                linkOffset = start + extendedBase;
            }
            if (start != 0 && length != 0) noRealEntry = false;

            if ((*layout)->PartitionCount >= capacity) {
                // Rounds down to a whole table and adds two: 32 entries grow to 40. The old buffer
                // is freed only after the copy, so when the allocation fails the caller still owns
                // a valid layout.
                u32 grown = ((*layout)->PartitionCount & ~3u) + 8;
                u32 bytes = 0;
                DRIVE_LAYOUT_INFORMATION* bigger = AllocLayout(mm, grown, &bytes);
                if (bigger == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
                std::memcpy(bigger, *layout, LayoutSize((*layout)->PartitionCount));
                mm->Free(*layout);
                *layout = bigger;
                *size = bytes;
                capacity = grown;
            }
            // The reference is taken after the growth above, which may have moved the array.
            PARTITION_INFORMATION& entry = (*layout)->PartitionEntry[(*layout)->PartitionCount++];
            std::memset(&entry, 0, sizeof entry);
            // An empty slot keeps its zeroed place. Dropping it would shift the later entries into
            // other slots and tables when the layout is written back.
            if (type == 0) continue;
            // A logical partition counts from its own EBR: a start field of 63 in the EBR at
            // sector 15000 gives sector 15063. For an MBR entry tableOffset is 0.
            entry.StartingOffset = static_cast<i64>(IsExtendedType(type) ? linkOffset : start + tableOffset);
            entry.PartitionLength = static_cast<i64>(length);
            // Keeps the raw relative field, in drive sectors, while the two fields above are
            // absolute bytes.
            entry.HiddenSectors = startField;
            entry.PartitionType = type;
            entry.BootIndicator = (raw.BootIndicator & 0x80) ? 1 : 0;
            if (!IsExtendedType(type)) {
                entry.PartitionNumber = ++partitionNumber;
                entry.RecognizedPartition = 1;
            }
        }
        if (abandoned) break;
        // Counts tables read to the end; it also bounds the visited list and the loop.
        ++tables;
        if (!hasLink) break;
        // A link outside the disk names no table: the chain ends, the disk stays listed.
        if (linkOffset > diskSize || diskSize - linkOffset < 512) {
            FDiskTrace(logCookie, "Extended table offset 0x%llx is outside the disk",
                       static_cast<unsigned long long>(linkOffset));
            break;
        }
        tableOffset = linkOffset;
        if (first) extendedBase = linkOffset;
        first = false;
    }

    // After a refused MBR the layout may already hold a signature and some entries, which must not
    // be taken for a table.
    if (tables == 0) {
        (*layout)->PartitionCount = 0;
        (*layout)->Signature = 0;
    }
    // A removable medium whose sector 0 is a boot sector without a partition table is one
    // whole-disk volume.
    if (drive->MediaType == FDISK_MEDIA_REMOVABLE && mbrSeen && noRealEntry &&
        (sector[0] == 0xEB || sector[0] == 0xE9) && drive->TotalSectors != 0) {
        DRIVE_LAYOUT_INFORMATION* whole = *layout;
        // Clears the head and the first entry, which fit because the buffer holds at least 40
        // bytes.
        std::memset(whole, 0, 40);
        whole->PartitionCount = 1;
        whole->Signature = 1;
        whole->PartitionEntry[0].StartingOffset = 0;
        whole->PartitionEntry[0].PartitionLength = static_cast<i64>(diskSize);
        // The partition number stays 0. WriteMbrLayout refuses a single entry at offset 0 with
        // that number, so this layout, passed back unchanged, can't put a table over the volume's
        // boot sector.
        whole->PartitionEntry[0].PartitionType = 4;
        whole->PartitionEntry[0].RecognizedPartition = 1;
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Unlike the read, this falls back to the sectors for TARN_ERR_NOT_IMPLEMENTED alone. Any other
// error is returned, so a layout that the host rejected is not forced onto the disk behind its
// back.
u32 WriteDriveLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                     const FDISK_DRIVE_INFO* drive, const DRIVE_LAYOUT_INFORMATION* layout) {
    if (disk == nullptr || layout == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u64 bytes = LayoutSize(layout->PartitionCount);
    // The request takes a 32-bit size, and a cut-off value would describe a shorter layout.
    if (bytes > 0xFFFFFFFFu) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 returned = 0;
    u32 status = disk->IoControl(FDISK_IOCTL_DISK_SET_DRIVE_LAYOUT, layout,
                                 static_cast<u32>(bytes), nullptr, 0, &returned);
    if (status == TARN_ERR_NOT_IMPLEMENTED) return WriteMbrLayout(disk, mm, logCookie, drive, layout);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

namespace {

// Where each table of a layout goes, checked before anything is written: table 0 at the
// disk start, table t + 1 where table t's extended entry points. A chain that cannot be
// placed (a table without a link before the last one, a link to sector 0, outside the
// disk, unaligned, to a table already placed or into a partition of the layout) and an
// entry whose relative fields do not fit are refused.
u32 PlanTables(const DRIVE_LAYOUT_INFORMATION* layout, u8 shift, u64 diskSize, u64* offsets,
               u32 tables) {
    const u32 count = layout->PartitionCount;
    const u64 sectorSize = 1ull << shift;
    u64 extendedBase = 0;
    offsets[0] = 0;
    for (u32 t = 0; t < tables; ++t) {
        const PARTITION_INFORMATION* link = nullptr;
        for (u32 e = 4 * t; e < 4 * t + 4 && e < count; ++e) {
            const PARTITION_INFORMATION& entry = layout->PartitionEntry[e];
            if (entry.PartitionType == 0) continue;
            // Checked before the casts below, which would turn a negative value into a huge
            // offset.
            if (entry.StartingOffset < 0 || entry.PartitionLength < 0) return TARN_ERR_BAD_PARAMS;
            const bool extended = IsExtendedType(entry.PartitionType);
            if (extended) {
                if (link != nullptr) return TARN_ERR_BAD_PARAMS;
                link = &entry;
            }
            // An entry that is not rewritten keeps its raw fields on the disk, so it needs no
            // range check. Its link was noted above, since it still places the next table.
            if (!entry.RewritePartition) continue;
            const u64 base = (extended && t > 0) ? extendedBase : offsets[t];
            const u64 start = static_cast<u64>(entry.StartingOffset);
            const u64 length = static_cast<u64>(entry.PartitionLength);
            // Start and count are 32-bit sector fields. With 512-byte sectors an entry must start
            // less than 2 TiB after its base and be shorter than 2 TiB.
            if (start < base || ((start - base) >> shift) > 0xFFFFFFFFu ||
                (length >> shift) > 0xFFFFFFFFu)
                return TARN_ERR_BAD_PARAMS;
        }
        if (t + 1 == tables) break;
        if (link == nullptr) return TARN_ERR_BAD_PARAMS;
        const u64 next = static_cast<u64>(link->StartingOffset);
        // A start field holds whole sectors, so with 4096-byte sectors a link to byte 5120 could
        // not be stored.
        if (next == 0 || next % sectorSize != 0 || next > diskSize || diskSize - next < 512)
            return TARN_ERR_BAD_PARAMS;
        // Two tables at one offset would overwrite each other, and the reader would end the chain
        // there as a loop.
        for (u32 i = 0; i <= t; ++i)
            if (offsets[i] == next) return TARN_ERR_BAD_PARAMS;
        // An EBR inside a partition would overwrite its data. Extended entries are skipped because
        // EBRs belong inside them. For a partition of bytes [1048576, 2097152) a table at 2097152
        // passes, while one at 2096640 is refused.
        for (u32 e = 0; e < count; ++e) {
            const PARTITION_INFORMATION& entry = layout->PartitionEntry[e];
            if (entry.PartitionType == 0 || IsExtendedType(entry.PartitionType)) continue;
            const u64 start = static_cast<u64>(entry.StartingOffset);
            if (next >= start && next - start < static_cast<u64>(entry.PartitionLength))
                return TARN_ERR_BAD_PARAMS;
        }
        if (t == 0) extendedBase = next;
        offsets[t + 1] = next;
    }
    return TARN_OK;
}

}  // namespace

// Updates each table in place: entries with RewritePartition set are replaced, and the boot code
// and the other slots stay as read. An entry of type 0 with the flag set clears its slot. It stops
// at the first failure, when earlier tables may already be written.
u32 WriteMbrLayout(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                   const FDISK_DRIVE_INFO* drive, const DRIVE_LAYOUT_INFORMATION* layout) {
    if (disk == nullptr || mm == nullptr || layout == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    const u32 count = layout->PartitionCount;
    // A single entry at offset 0 without hidden sectors describes a volume that covers the place
    // of the table itself. It passes only as a numbered, non-bootable entry of type 4.
    if (count == 1) {
        const PARTITION_INFORMATION& only = layout->PartitionEntry[0];
        if (only.StartingOffset == 0 && only.HiddenSectors == 0 &&
            !(only.PartitionNumber != 0 && only.PartitionType == 4 && only.BootIndicator == 0))
            return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    // Keeps the table count within offsets and count + 3 from overflowing.
    if (count > 4 * kMaxMbrTables) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    FDISK_DRIVE_INFO own;
    if (drive == nullptr) {
        u32 status = GetDriveInfo(disk, &own);
        if (status != TARN_OK) return FDISK_REPORT(status);
        drive = &own;
    }
    const u64 headsTimesSectors =
        static_cast<u64>(drive->TracksPerCylinder) * drive->SectorsPerTrack;
    // The packed address has ten cylinder bits, so at most 1024 cylinders can be named. A smaller
    // real count lowers the limit.
    const u32 cylinderLimit =
        (drive->Cylinders >= 1 && drive->Cylinders <= 1023) ? static_cast<u32>(drive->Cylinders) : 1024;
    const u8 shift = TableSectorShift(*drive);
    const u64 diskSize = DiskSizeBytes(*drive, shift);
    // Rounded up: 5 entries need 2 tables. With 0 entries no sector is written, the signature
    // included.
    const u32 tables = (count + 3) / 4;

    u64 offsets[kMaxMbrTables];
    if (tables != 0 && PlanTables(layout, shift, diskSize, offsets, tables) != TARN_OK) {
        FDiskTrace(logCookie, "Mbr: the layout's extended chain cannot be placed");
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }

    CHeldBuffer<u8> sectorHeld(mm);
    u8* sector = sectorHeld.Adopt(static_cast<u8*>(mm->Alloc(512, TARN_ALLOC_ZERO)));
    if (sector == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    u32 status = TARN_OK;
    u64 zero = 0;
    // A failed read counts as no EZ-Drive here; the loop reads table 0 again and reports the
    // error.
    bool ezDrive = disk->Read(&zero, sector, 512, 0) == TARN_OK && sector[450] == 0x55;
    const u64 extendedBase = tables > 1 ? offsets[1] : 0;

    for (u32 t = 0; t < tables && status == TARN_OK; ++t) {
        u64 at = (t == 0 && ezDrive) ? 512 : offsets[t];
        status = disk->Read(&at, sector, 512, 0);
        if (status != TARN_OK) {
            FDiskTrace(logCookie, "Read bytes offset 0x%llx error 0x%x",
                       static_cast<unsigned long long>(at), status);
            break;
        }
        // Restoring the mark below doesn't count as a change, so a table with no flagged entry and
        // the right signature is not written.
        bool changed = false;
        sector[510] = 0x55;
        sector[511] = 0xAA;
        auto* mbr = reinterpret_cast<MBR_SECTOR*>(sector);
        if (t == 0 && static_cast<u32>(mbr->DiskSignature) != layout->Signature) {
            mbr->DiskSignature = layout->Signature;
            changed = true;
        }
        for (u32 e = 0; e < 4; ++e) {
            const u32 index = 4 * t + e;
            // Slots past the end of the layout keep what the disk holds: 5 entries touch only slot
            // 0 of the second table.
            if (index >= count) break;
            const PARTITION_INFORMATION& entry = layout->PartitionEntry[index];
            if (!entry.RewritePartition) continue;
            changed = true;
            MBR_PARTITION_ENTRY& raw = mbr->Entry[e];
            std::memset(&raw, 0, sizeof raw);
            if (entry.PartitionType == 0) continue;
            const bool extended = IsExtendedType(entry.PartitionType);
            const u64 base = (extended && t > 0) ? extendedBase : offsets[t];
            const u64 start = static_cast<u64>(entry.StartingOffset);
            const u64 sectors = static_cast<u64>(entry.PartitionLength) >> shift;
            raw.PartitionType = entry.PartitionType;
            raw.BootIndicator = entry.BootIndicator ? 0x80 : 0;
            // PlanTables checked this range with the same base, so the cast loses nothing. A
            // logical partition at sector 15063 in the EBR at 15000 stores 63; a link to 15000 in
            // an extended partition at 10000 stores 5000.
            raw.StartSector = static_cast<u32>((start - base) >> shift);
            raw.SectorCount = static_cast<u32>(sectors);
            const u64 absolute = start >> shift;
            EncodeChs(absolute, headsTimesSectors, drive->SectorsPerTrack, cylinderLimit, raw.StartChs);
            // The end address names the last sector, not the one after it: start 2048 with 2048
            // sectors ends at 4095. An empty entry uses its start, since subtracting 1 would name
            // the sector before it.
            EncodeChs(sectors != 0 ? absolute + sectors - 1 : absolute, headsTimesSectors,
                      drive->SectorsPerTrack, cylinderLimit, raw.EndChs);
        }
        if (!changed) continue;
        status = disk->Write(&at, sector, 512, 0);
        if (status != TARN_OK) {
            FDiskTrace(logCookie, "Write offset 0x%llx error 0x%x",
                       static_cast<unsigned long long>(at), status);
            break;
        }
        u32 returned = 0;
        // Tells the host that the table changed. The sector is already on the disk, so a failure
        // is traced and doesn't fail the write.
        if (disk->IoControl(FDISK_IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned) !=
            TARN_OK)
            FDiskTrace(logCookie, "Unable to update disk %d properties.",
                       static_cast<int>(drive->DiskNumber));
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    FDiskTrace(logCookie, "Mbr: partition table is updated successfully");
    return TARN_OK;
}

// Puts the boot code into sector 0 and keeps the bytes behind it as read. Without force, a sector
// that already has the mark is left alone and the call succeeds.
u32 WriteMbrBootCode(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, bool force) {
    if (disk == nullptr || mm == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 sectorSize = disk->GetSectorSize();
    u32 bytes = sectorSize > 512 ? sectorSize : 512;
    CHeldBuffer<u8> sectorHeld(mm);
    u8* sector = sectorHeld.Adopt(static_cast<u8*>(mm->Alloc(bytes, TARN_ALLOC_ZERO)));
    if (sector == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    u64 at = 0;
    u32 status = TARN_OK;
    if (disk->Read(&at, sector, 512, 0) == TARN_OK) {
        if (!force && HasMark(sector)) return TARN_OK;
    } else {
        // An unreadable sector is no error: it is built anew from zeros, without leftovers of a
        // partial read.
        std::memset(sector, 0, 512);
    }
    std::memcpy(sector, kMbrBootCode, sizeof kMbrBootCode);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    status = disk->Write(&at, sector, 512, 0);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Returns a nonzero signature: a sum or mix that comes out as 0 is passed over. Nothing is written
// to the disk.
u32 MakeDiskSignature(api::IDeviceRWBlock* disk) {
    if (disk != nullptr) {
        u8 guid[16] = {};
        u32 returned = 0;
        if (disk->IoControl(FDISK_IOCTL_DISK_GENERATE_GUID, nullptr, 0, guid, sizeof guid,
                            &returned) == TARN_OK &&
            returned >= 16) {
            // Folds the 16 bytes into 32 bits; the unsigned sum may wrap.
            u32 sum = TARN::LoadLe32(guid) + TARN::LoadLe32(guid + 4) + TARN::LoadLe32(guid + 8) +
                      TARN::LoadLe32(guid + 12);
            if (sum != 0) return sum;
        }
    }
    // Without the host's GUID: a value mixed from what differs between calls, disks and
    // runs (a call counter, the disk's size and first sector, the stack's address under
    // address-space randomisation). The mix does not give back any of its inputs.
    static u64 calls = 0;
    u8 sector[512] = {};
    u64 seed = Mix64(++calls);
    if (disk != nullptr) {
        u64 at = 0;
        seed = Mix64(seed ^ disk->GetSize());
        // When the read fails the seed simply goes without the sector's contents.
        if (disk->Read(&at, sector, 512, 0) == TARN_OK) seed = Mix64(seed ^ Crc32(sector, 512));
    }
    seed = Mix64(seed ^ static_cast<u64>(reinterpret_cast<std::uintptr_t>(&seed)));
    u32 signature = static_cast<u32>(seed ^ (seed >> 32));
    return signature != 0 ? signature : 0x4C454452;
}

// Copies entry by entry in the same order, so slots and tables keep their meaning. The new buffer
// belongs to the caller. An older *layout is overwritten without being freed, and on failure it is
// left untouched.
u32 LayoutExToLayout(const DRIVE_LAYOUT_INFORMATION_EX* layoutEx, api::IMemoryManager* mm,
                     DRIVE_LAYOUT_INFORMATION** layout, u32* size) {
    if (layoutEx == nullptr || mm == nullptr || layout == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    if (layoutEx->PartitionStyle != PARTITION_STYLE_MBR) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 bytes = 0;
    DRIVE_LAYOUT_INFORMATION* out = AllocLayout(mm, layoutEx->PartitionCount, &bytes);
    if (out == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    out->PartitionCount = layoutEx->PartitionCount;
    out->Signature = layoutEx->Mbr.Signature;
    for (u32 i = 0; i < layoutEx->PartitionCount; ++i) {
        const PARTITION_INFORMATION_EX& from = layoutEx->PartitionEntry[i];
        PARTITION_INFORMATION& to = out->PartitionEntry[i];
        to.StartingOffset = from.StartingOffset;
        to.PartitionLength = from.PartitionLength;
        to.HiddenSectors = from.Mbr.HiddenSectors;
        to.PartitionNumber = from.PartitionNumber;
        to.PartitionType = from.Mbr.PartitionType;
        to.BootIndicator = from.Mbr.BootIndicator;
        to.RecognizedPartition = from.Mbr.RecognizedPartition;
        to.RewritePartition = from.RewritePartition;
    }
    *layout = out;
    if (size != nullptr) *size = bytes;
    return TARN_OK;
}

// The reverse of LayoutExToLayout, with the same ownership rules. RewritePartition is carried
// over, so a layout converted both ways still writes the same slots.
u32 LayoutToLayoutEx(const DRIVE_LAYOUT_INFORMATION* layout, api::IMemoryManager* mm,
                     DRIVE_LAYOUT_INFORMATION_EX** layoutEx, u32* size) {
    if (layout == nullptr || mm == nullptr || layoutEx == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 bytes = 0;
    DRIVE_LAYOUT_INFORMATION_EX* out = AllocLayoutEx(mm, layout->PartitionCount, &bytes);
    if (out == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    out->PartitionStyle = PARTITION_STYLE_MBR;
    out->PartitionCount = layout->PartitionCount;
    out->Mbr.Signature = layout->Signature;
    for (u32 i = 0; i < layout->PartitionCount; ++i) {
        const PARTITION_INFORMATION& from = layout->PartitionEntry[i];
        PARTITION_INFORMATION_EX& to = out->PartitionEntry[i];
        // The style is set in each entry as well as in the head, since each entry of the EX form
        // carries its own.
        to.PartitionStyle = PARTITION_STYLE_MBR;
        to.StartingOffset = from.StartingOffset;
        to.PartitionLength = from.PartitionLength;
        to.PartitionNumber = from.PartitionNumber;
        to.RewritePartition = from.RewritePartition;
        to.Mbr.PartitionType = from.PartitionType;
        to.Mbr.BootIndicator = from.BootIndicator;
        to.Mbr.RecognizedPartition = from.RecognizedPartition;
        to.Mbr.HiddenSectors = from.HiddenSectors;
    }
    *layoutEx = out;
    if (size != nullptr) *size = bytes;
    return TARN_OK;
}

// Shows start and length in sectors of 1 << shift bytes, and HiddenSectors as stored. An entry
// that is not recognized prints partition number 0 whatever it holds.
void DumpDriveLayoutRow(const PARTITION_INFORMATION& entry, u32 index, u32 logCookie, u8 shift) {
    FDiskTrace(logCookie, "  %7u  %16llX  %16llX  %8X  %10X  %02X  %02X %7u", index,
               static_cast<unsigned long long>(static_cast<u64>(entry.StartingOffset) >> shift),
               static_cast<unsigned long long>(static_cast<u64>(entry.PartitionLength) >> shift),
               entry.HiddenSectors, entry.RecognizedPartition ? entry.PartitionNumber : 0,
               entry.PartitionType, entry.BootIndicator, entry.RecognizedPartition);
}

void DumpDriveLayout(const DRIVE_LAYOUT_INFORMATION* layout, u32 logCookie, u32 diskNumber,
                     u8 shift) {
    if (layout == nullptr) return;
    FDiskTrace(logCookie,
               "============== Layout of PhysicalDrive %d (Mbr partition style) ===========",
               static_cast<int>(diskNumber));
    FDiskTrace(logCookie, "Signature       0x%x", layout->Signature);
    FDiskTrace(logCookie, "PartitionCount  %u", layout->PartitionCount);
    if (layout->PartitionCount == 0) return;
    FDiskTrace(logCookie,
               "PartEntry#   StartingOffSet   PartitionLength   HidSect  PartNumber  PT  BI  Recgnz");
    FDiskTrace(logCookie,
               "----------   --------------   ---------------   -------  ----------  --  --  ------");
    for (u32 i = 0; i < layout->PartitionCount; ++i)
        DumpDriveLayoutRow(layout->PartitionEntry[i], i, logCookie, shift);
}

}  // namespace fdisk

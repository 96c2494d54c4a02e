// Retained partitions: the dynamic partitions that an entry of the disk's basic table (the
// MBR, or the GPT with the MBR in front of it) still describes, so that a system that does
// not read LDM still finds them; and the basic table rebuilt from them after the database
// changed.
#include <cstring>

#include "formats.h"
#include "gpttable.h"
#include "layout.h"
#include "ldmdatabase.h"
#include "mbrtable.h"
#include "trace.h"

namespace fdisk {

namespace {

// Works in two passes around a database change. The first compares the basic table with the LDM
// partition records: a match is marked on the record with its slot, number and GPT id or boot
// flag, while entries lying before the LDM area are copied into a table kept in d->retained. The
// second takes that table, fills the marked slots from the records' current start and size, covers
// large gaps with LDM entries and writes the result to the disk. It refuses to run until the first
// has stored d->retained.
static constexpr const char kSourceTag[] = "fdisk2\\src\\ldmretained";

constexpr u8 kLdmMbrType = 0x42;

u64 LogicalStartBytes(const LdmDiskContext* d) {
    const u64 start = LdmLogicalStart512(d);
    // Saturates instead of wrapping, so an absurd start becomes the largest offset and not a
    // small, plausible one.
    return start > (~0ull >> 9) ? ~0ull : start << 9;
}

// Start and length must both be equal in bytes; an overlap is not enough. Without a table the
// answer is false, so a GPT disk whose MBR could not be read retains no dynamic partition.
bool MbrHasRange(const DRIVE_LAYOUT_INFORMATION* mbr, i64 start, i64 length) {
    if (mbr == nullptr) return false;
    for (u32 i = 0; i < mbr->PartitionCount; ++i) {
        const PARTITION_INFORMATION& e = mbr->PartitionEntry[i];
        if (e.PartitionType != 0 && e.StartingOffset == start && e.PartitionLength == length) return true;
    }
    return false;
}

// The disk's partition (of a plex, not retained yet) that the basic entry describes.
CLdmPartition* MatchEntry(const LdmDiskContext* d, const PARTITION_INFORMATION_EX& e) {
    CLdmDisk* disk = d->record;
    u32 candidates = 0;
    for (CLdmPartition* p = disk->m_pParts; p != nullptr; p = p->m_pNextOnDisk)
        if (p->m_pPlex != nullptr && !p->m_Retained) ++candidates;
    const u64 base = LogicalStartBytes(d);
    for (CLdmPartition* p = disk->m_pParts; p != nullptr; p = p->m_pNextOnDisk) {
        if (p->m_pPlex == nullptr || p->m_Retained) continue;
        // Keeps the two shifts below from losing high bits, which could make a huge record match a
        // small offset.
        if (p->Start() > (~0ull >> 9) || p->Size() > (~0ull >> 9)) continue;
        const u64 offset = base + (p->Start() << 9);
        // The first test catches a wrapped sum, the second demands the exact start.
        if (offset < base || offset != static_cast<u64>(e.StartingOffset)) continue;
        // One partition on the disk may be described by an entry over the whole disk.
        if (candidates != 1 && (p->Size() << 9) != static_cast<u64>(e.PartitionLength)) continue;
        // A reader of the basic table sees one contiguous run, so the partition has to hold the
        // beginning of its volume and must not be a column of a striped or RAID-5 plex.
        if (p->VolumeOffset() != 0 || p->m_pPlex->GetLayout() != LDM_LAYOUT_SIMPLE) continue;
        return p;
    }
    return nullptr;
}

}  // namespace

// Having nothing to examine counts as success: a missing context, table or disk record, or a table
// that is neither GPT nor MBR, returns TARN_OK and changes nothing.
u32 LdmFindRetainedPartitions(LdmDiskContext* d, const DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (d == nullptr || layout == nullptr || d->record == nullptr) return TARN_OK;
    const bool gpt = layout->PartitionStyle == PARTITION_STYLE_GPT;
    if (!gpt && layout->PartitionStyle != PARTITION_STYLE_MBR) return TARN_OK;
    u32 count = layout->PartitionCount;
    // An MBR has four primary slots; later entries of the layout describe logical partitions and
    // have no slot of their own there.
    if (!gpt && count > 4) count = 4;
    CHeldBuffer<DRIVE_LAYOUT_INFORMATION> mbrHeld(d->mm);
    if (gpt) {
        u32 size = 0;
        if (ReadDriveLayout(d->disk, d->mm, d->logCookie, &d->drive, mbrHeld.Slot(), &size) != TARN_OK)
            mbrHeld.Reset();
    }
    const DRIVE_LAYOUT_INFORMATION* mbr = mbrHeld.Get();
    CHeldBuffer<DRIVE_LAYOUT_INFORMATION_EX> retainedHeld(d->mm);
    DRIVE_LAYOUT_INFORMATION_EX* retained = retainedHeld.Adopt(AllocLayoutEx(d->mm, count, nullptr));
    if (retained == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    memcpy(retained, layout, sizeof(DRIVE_LAYOUT_INFORMATION_EX));
    // Must follow the memcpy, which brings in the layout's own count, possibly above the four
    // entries allocated for an MBR.
    retained->PartitionCount = count;
    for (u32 i = 0; i < count; ++i) retained->PartitionEntry[i].PartitionStyle = layout->PartitionStyle;
    const u64 base = LogicalStartBytes(d);
    u32 kept = 0;
    for (u32 i = 0; i < count; ++i) {
        const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
        // Negative values are dropped before the casts below, where they would turn into huge
        // offsets.
        if (!IsEntryUsed(e) || e.StartingOffset < 0 || e.PartitionLength < 0) continue;
        const u64 start = static_cast<u64>(e.StartingOffset), length = static_cast<u64>(e.PartitionLength);
        // The entry ends at or before the LDM area, so no LDM record can describe it and it is
        // carried over unchanged. On GPT it does not count towards kept, so such entries alone do
        // not cause a table to be stored.
        if (start + length >= start && start + length <= base) {
            retained->PartitionEntry[i] = e;
            if (!gpt) {
                ++kept;
                FDiskTrace(d->logCookie, "Mbr partition %u [%llx + %llx) is out of LDM. Treat as retained", i,
                           static_cast<unsigned long long>(start), static_cast<unsigned long long>(length));
            }
            continue;
        }
        CLdmPartition* p = MatchEntry(d, e);
        if (p == nullptr) continue;
        if (gpt) {
            if (!MbrHasRange(mbr, e.StartingOffset, e.PartitionLength)) {
                FDiskTrace(d->logCookie, "Partition %u [%llx + %llx) is not retained 'cause no MBR slots found", i,
                           static_cast<unsigned long long>(start), static_cast<unsigned long long>(length));
                continue;
            }
            p->m_RetainedId = e.Gpt.PartitionId;
        } else {
            p->m_RetainedBoot = e.Mbr.BootIndicator;
        }
        // The match is noted on the record and the entry is not copied, because its start and size
        // may change before LdmRewriteDisk builds it anew. The flag also takes the record out of
        // later MatchEntry searches, so two entries cannot claim it.
        p->m_Retained = 1;
        p->m_RetainedIndex = i;
        p->m_RetainedNumber = e.PartitionNumber;
        ++kept;
        FDiskTrace(d->logCookie, "Partition %u [%llx + %llx) looks like retained", i,
                   static_cast<unsigned long long>(start), static_cast<unsigned long long>(length));
    }
    // d->retained stays as it was, and the new table goes away with its holder.
    if (kept == 0) return TARN_OK;
    FDiskTrace(d->logCookie, "Retained %u partitions", kept);
    // The context owns the table: the previous one is freed before the holder gives up the new
    // one.
    d->mm->Free(d->retained);
    d->retained = retainedHeld.Release();
    return TARN_OK;
}

namespace {

// One entry of the table being rebuilt and the slot it goes back to.
struct Slot {
    PARTITION_INFORMATION_EX entry;
    u32 slot;  // kNoSlot for a new entry
};
constexpr u32 kNoSlot = 0xFFFFFFFFu;

// Clears the whole entry first, so the caller has to set the partition number, the GPT id or the
// boot flag afterwards. HiddenSectors counts 512-byte units: an offset of 1048576 gives 2048.
void MakeLdmEntry(bool gpt, u64 offset, u64 length, PARTITION_INFORMATION_EX* e) {
    memset(e, 0, sizeof *e);
    e->PartitionStyle = gpt ? PARTITION_STYLE_GPT : PARTITION_STYLE_MBR;
    e->StartingOffset = static_cast<i64>(offset);
    e->PartitionLength = static_cast<i64>(length);
    if (gpt) {
        e->Gpt.PartitionType = kGuidLdmData;
        SetGptName(e, "LDM data partition");
    } else {
        e->Mbr.PartitionType = kLdmMbrType;
        e->Mbr.RecognizedPartition = 1;
        e->Mbr.HiddenSectors = static_cast<u32>(offset >> 9);
    }
}

}  // namespace

u32 LdmRewriteDisk(LdmDiskContext* d) {
    if (d == nullptr || d->retained == nullptr || d->disk == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    const DRIVE_LAYOUT_INFORMATION_EX* r = d->retained;
    const bool gpt = r->PartitionStyle == PARTITION_STYLE_GPT;
    const u32 count = r->PartitionCount;
    api::IMemoryManager* mm = d->mm;
    u32 layoutSize = 0;
    DRIVE_LAYOUT_INFORMATION_EX* layout = AllocLayoutEx(mm, count, &layoutSize);
    // The extra byte keeps the request above zero when the table has no entries.
    auto* slots = static_cast<Slot*>(mm->Alloc(count * static_cast<u32>(sizeof(Slot)) + 1, TARN_ALLOC_ZERO));
    if (layout == nullptr || slots == nullptr) {
        mm->Free(layout);
        mm->Free(slots);
        return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    }
    memcpy(layout, r, static_cast<size_t>(LayoutExSize(count)));
    const u64 base = LogicalStartBytes(d);
    // The retained partitions go back into the slots they were found in.
    for (CLdmPartition* p = d->record != nullptr ? d->record->m_pParts : nullptr; p != nullptr; p = p->m_pNextOnDisk) {
        if (!p->m_Retained || p->m_Removed || p->m_RetainedIndex >= count) continue;
        PARTITION_INFORMATION_EX& e = layout->PartitionEntry[p->m_RetainedIndex];
        // Start and size come from the database as it is now, which is how a moved or resized
        // partition gets a correct basic entry.
        MakeLdmEntry(gpt, base + (p->Start() << 9), p->Size() << 9, &e);
        e.PartitionNumber = p->m_RetainedNumber;
        if (gpt) e.Gpt.PartitionId = p->m_RetainedId;
        else e.Mbr.BootIndicator = p->m_RetainedBoot;
    }
    // The used entries by start, each remembering its slot.
    u32 used = 0;
    // Insertion sort by start; the strict comparison leaves entries with equal starts in slot
    // order.
    for (u32 i = 0; i < count; ++i) {
        if (!IsEntryUsed(layout->PartitionEntry[i])) continue;
        u32 at = used++;
        while (at > 0 && slots[at - 1].entry.StartingOffset > layout->PartitionEntry[i].StartingOffset) {
            slots[at] = slots[at - 1];
            --at;
        }
        slots[at].entry = layout->PartitionEntry[i];
        slots[at].slot = i;
    }
    // The gaps become LDM entries while slots are left: the first from one track into the
    // disk when it passes a track, later ones when they pass a cylinder, then the rest of
    // the disk when it passes a cylinder.
    const u64 sector = d->drive.BytesPerSector != 0 ? d->drive.BytesPerSector : 512;
    const u64 track = static_cast<u64>(d->drive.SectorsPerTrack) * sector;
    const u64 cylinder = track * d->drive.TracksPerCylinder;
    const u64 end = gpt ? base + (LdmLogicalSize512(d) << 9) : d->drive.Cylinders * cylinder;
    // With 512-byte sectors, 63 sectors per track and 255 tracks, a track is 32256 bytes and a
    // cylinder 8225280. A first entry at 1048576 leaves a gap of 1016320 bytes, more than a track,
    // so an LDM entry is put there; between later entries the same gap would stay uncovered.
    u64 cursor = track;
    u32 total = used;
    for (u32 i = 0; i < total && total < count; ++i) {
        const u64 start = static_cast<u64>(slots[i].entry.StartingOffset);
        const u64 limit = i == 0 ? track : cylinder;
        if (start > cursor && start - cursor > limit) {
            // Moves the tail up by one to open position i. The loop condition total < count
            // guarantees the room, and the second ++i below returns to the entry that was moved.
            for (u32 k = total; k > i; --k) slots[k] = slots[k - 1];
            MakeLdmEntry(gpt, cursor, start - cursor, &slots[i].entry);
            if (gpt) MakeGuid(d->disk, &slots[i].entry.Gpt.PartitionId);
            slots[i].slot = kNoSlot;
            ++total;
            ++i;
        }
        const u64 entryEnd = static_cast<u64>(slots[i].entry.StartingOffset + slots[i].entry.PartitionLength);
        // The cursor never goes back, so an entry lying inside an earlier one does not produce a
        // false gap.
        if (entryEnd > cursor) cursor = entryEnd;
    }
    if (total < count && end > cursor && end - cursor > cylinder) {
        MakeLdmEntry(gpt, cursor, end - cursor, &slots[total].entry);
        if (gpt) MakeGuid(d->disk, &slots[total].entry.Gpt.PartitionId);
        slots[total].slot = kNoSlot;
        ++total;
    }
    // Back into the remembered slots; the new entries take the free ones in order.
    for (u32 i = 0; i < count; ++i) {
        memset(&layout->PartitionEntry[i], 0, sizeof(PARTITION_INFORMATION_EX));
        layout->PartitionEntry[i].PartitionStyle = r->PartitionStyle;
    }
    // Old entries return first; otherwise a new entry could occupy a slot that a retained
    // partition still needs.
    for (u32 i = 0; i < total; ++i)
        if (slots[i].slot != kNoSlot) layout->PartitionEntry[slots[i].slot] = slots[i].entry;
    u32 next = 0;
    for (u32 i = 0; i < total; ++i) {
        if (slots[i].slot != kNoSlot) continue;
        while (next < count && IsEntryUsed(layout->PartitionEntry[next])) ++next;
        if (next == count) break;
        layout->PartitionEntry[next] = slots[i].entry;
        layout->PartitionEntry[next].PartitionNumber = next + 1;
    }
    // Set on the emptied slots as well, so that the write also replaces entries that no longer
    // exist.
    for (u32 i = 0; i < count; ++i) layout->PartitionEntry[i].RewritePartition = 1;
    mm->Free(slots);
    DumpDriveLayoutEx(layout, d->logCookie, d->drive.DiskNumber, d->shift);
    // d->retained is not modified by the rebuild, so a later call starts from the same table and
    // the database's state at that time.
    u32 status = WriteDriveLayoutEx(d->disk, mm, d->logCookie, &d->drive, layout);
    mm->Free(layout);
    if (status != TARN_OK) {
        FDiskTrace(d->logCookie, "Unable to retain drive %d. SetDriveLayoutIn error 0x%x",
                   static_cast<int>(d->drive.DiskNumber), status);
        return FDISK_REPORT(status);
    }
    FDiskTrace(d->logCookie, "Disk %d has been retained successfully", static_cast<int>(d->drive.DiskNumber));
    return TARN_OK;
}

}  // namespace fdisk

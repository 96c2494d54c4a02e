// The GPT disk and partition items: children from the layout, the retained-MBR test,
// records, block devices and the requests that report.
#include "gptitem.h"

#include <cstring>

#include "computer.h"
#include "formats.h"
#include "gapedits.h"
#include "gpttable.h"
#include "layout.h"
#include "mbrtable.h"
#include "partblock.h"
#include "trace.h"
#include "ledra2/extdata.h"

namespace fdisk {

// Keeps a GPT disk as a tree of partition and gap items and writes edits of that tree back to the
// table. LoadLayout copies and sorts a layout, and BuildChildren walks it to make the items and
// test for a hybrid MBR. Create and delete first read the table again through VerifyLayout, then
// build and write a new one in SetDriveLayout, and only then adjust the gap items. SetDriveLayout
// brings the hybrid MBR into step before the GPT is written. The items, m_pLayout, m_Head and
// m_Retained are the state these steps share.
static constexpr const char kSourceTag[] = "fdisk2\\src\\gptitem";

CGptDiskItem::CGptDiskItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent,
                           IFDiskManager* manager, api::IDeviceRWBlock* disk, u32 diskIndex,
                           const FDISK_DRIVE_INFO& drive)
    : CTableDiskItem(memoryManager, logCookie, parent, manager, disk, diskIndex, drive) {}

// Both buffers belong to the disk item, and ownership of a hybrid MBR passes to it in
// BuildChildren or RefreshRetained.
CGptDiskItem::~CGptDiskItem() {
    m_pMemoryManager->Free(m_pLayout);
    m_pMemoryManager->Free(m_pRetainedMbr);
}

// Output must have room for the GptDisk form of FDISK_ITEM_INFO. That part is cleared first, so
// fields not set here read as zero.
u32 CGptDiskItem::GetInfo(void* output) {
    auto* info = static_cast<FDISK_ITEM_INFO*>(output);
    info->ItemKind = FDISK_ITEM_GPT_DISK;
    std::memset(&info->GptDisk, 0, sizeof info->GptDisk);
    info->GptDisk.Drive = m_Geometry.drive;
    info->GptDisk.Gpt = m_Head;
    info->GptDisk.Retained = m_Retained;
    return TARN_OK;
}

// Takes a private copy, so the caller keeps ownership of its layout. The old copy is freed only
// after the new one is allocated, so running out of memory here leaves the previous layout in
// place. BuildChildren adds items and removes none itself.
u32 CGptDiskItem::LoadLayout(const DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (layout == nullptr || m_Geometry.disk == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    const u64 bytes = LayoutExSize(layout->PartitionCount);
    auto* copy = AllocLayoutEx(m_pMemoryManager, layout->PartitionCount, nullptr);
    if (copy == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    std::memcpy(copy, layout, bytes);
    // BuildChildren finds gaps with one forward pass, so the entries have to be in order of their
    // start before it runs.
    SortLayoutEntries(copy);
    m_pMemoryManager->Free(m_pLayout);
    m_pLayout = copy;
    m_LayoutSize = static_cast<u32>(bytes);
    u32 status = BuildChildren();
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// The entry's type GUID stays zero, and that alone makes the item a gap: CGptPartItem::IsFree
// tests nothing else.
u32 CGptDiskItem::AddFree(u64 start, u64 length) {
    PARTITION_INFORMATION_EX gap = {};
    gap.PartitionStyle = PARTITION_STYLE_GPT;
    gap.StartingOffset = static_cast<i64>(start);
    gap.PartitionLength = static_cast<i64>(length);
    auto* item = new (m_pMemoryManager, TARN_ALLOC_ZERO)
        CGptPartItem(m_pMemoryManager, m_LogCookie, this, m_pManager, this, gap);
    return item != nullptr ? TARN_OK : TARN_ERR_NO_MEMORY;
}

// Makes one item for each used entry it visits and one for each large enough hole, in order of
// position on the disk. A cursor marks the end of the space accounted for so far; the distance
// from it to the next entry is the candidate gap.
u32 CGptDiskItem::BuildChildren() {
    if (m_pLayout == nullptr || m_pLayout->PartitionStyle != PARTITION_STYLE_GPT)
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // UsableStart and UsableEnd are computed from m_Head, so it has to be set before the walk
    // below.
    m_Head = m_pLayout->Gpt;

    // The state of an earlier build is dropped first, so a disk that has lost its hybrid MBR
    // doesn't go on reporting one.
    m_pMemoryManager->Free(m_pRetainedMbr);
    m_pRetainedMbr = nullptr;
    m_RetainedMbrSize = 0;
    m_Retained = 0;
    DRIVE_LAYOUT_INFORMATION* mbr = nullptr;
    u32 mbrSize = 0;
    // A failed MBR read is not an error here: the disk then simply counts as having no hybrid MBR,
    // and its partitions are still shown.
    if (ReadDriveLayout(m_Geometry.disk, m_pMemoryManager, m_LogCookie, &m_Geometry.drive, &mbr, &mbrSize) == TARN_OK &&
        IsRetainedMbr(mbr, m_pLayout)) {
        m_Retained = 1;
        FDiskTrace(m_LogCookie, "Retained Gpt layout:");
        DumpDriveLayout(mbr, m_LogCookie, m_Geometry.drive.DiskNumber, m_Geometry.shift);
        // The item takes over the buffer here. In the other branch it is freed at once, whether
        // the read failed or the MBR was not a hybrid.
        m_pRetainedMbr = mbr;
        m_RetainedMbrSize = mbrSize;
    } else {
        m_pMemoryManager->Free(mbr);
    }

    // Gaps count only inside the usable area: the backup array and header lie beyond it.
    // The cursor never moves backwards, so overlapping entries make no gap over a partition.
    const u64 usableEnd = UsableEnd();
    u64 cursor = UsableStart();
    for (u32 i = 0; i < m_pLayout->PartitionCount; ++i) {
        if (cursor >= usableEnd) break;
        const PARTITION_INFORMATION_EX& entry = m_pLayout->PartitionEntry[i];
        // Unused table slots carry a zero type GUID and make no item.
        if (entry.PartitionStyle != PARTITION_STYLE_GPT || IsZeroGuid(entry.Gpt.PartitionType)) continue;
        const u64 start = static_cast<u64>(entry.StartingOffset);
        // The hole must be larger than 1 MiB. With the usable area starting at 0x4400 and a first
        // partition at 0x100000, the sum 0x104400 is not below the start, so the alignment space
        // makes no gap item. With the first partition at 0x1000000, a gap of 0xFFBC00 bytes is
        // added at 0x4400.
        if (cursor + 0x100000 < start) {
            // An entry may start beyond the usable area; the gap before it is then cut at the
            // area's end.
            u64 end = start < usableEnd ? start : usableEnd;
            if (AddFree(cursor, end - cursor) != TARN_OK) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        }
        auto* item = new (m_pMemoryManager, TARN_ALLOC_ZERO)
            CGptPartItem(m_pMemoryManager, m_LogCookie, this, m_pManager, this, entry);
        if (item == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        const u64 end = start + static_cast<u64>(entry.PartitionLength);
        if (end > cursor) cursor = end;
    }
    // The last gap already counts at exactly 1 MiB, unlike the gaps before a partition, which must
    // exceed it. ReconcileChildren uses the same two limits, and they have to stay equal in both
    // places or an edit would show other gaps than a rescan.
    if (cursor < usableEnd && usableEnd - cursor >= 0x100000) {
        if (AddFree(cursor, usableEnd - cursor) != TARN_OK) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    }
    return TARN_OK;
}

// ---- changes: every change is planned on copies and written first; the items change
// only once the table is on the disk, so a failed write leaves the tree as it was ----

namespace {

constexpr u64 kMiB = 0x100000;

// The cast is unchecked. It holds because the children this disk item makes, partitions and gaps
// alike, are CGptPartItem objects.
CGptPartItem* AsGptPart(CItem* item) { return static_cast<CGptPartItem*>(item); }

}  // namespace

// The neighbouring item is not needed: a GPT gap is described by its extent alone.
CTablePartItem* CGptDiskItem::NewGap(CTablePartItem*, u64 start, u64 length) { return NewFree(start, length); }

// Returns the new gap, or null when there is no memory, so callers have to test it. The zero type
// GUID makes it free, as in AddFree.
CGptPartItem* CGptDiskItem::NewFree(u64 start, u64 length) {
    PARTITION_INFORMATION_EX gap = {};
    gap.StartingOffset = static_cast<i64>(start);
    gap.PartitionLength = static_cast<i64>(length);
    return new (m_pMemoryManager, TARN_ALLOC_ZERO) CGptPartItem(m_pMemoryManager, m_LogCookie, this, m_pManager, this, gap);
}

u32 CGptDiskItem::UsedChildren() {
    u32 used = 0;
    for (CItem* child = FirstChild(); child != nullptr; child = child->NextSibling())
        if (!AsGptPart(child)->IsFree()) ++used;
    return used;
}

// Finds the lowest number from 1 up that no partition holds; with 1, 2 and 4 in use it returns 3.
// The outer loop needs no limit, because a finite set of children must leave some number free.
u32 CGptDiskItem::FreePartitionNumber() {
    for (u32 number = 1;; ++number) {
        bool taken = false;
        for (CItem* child = FirstChild(); child != nullptr && !taken; child = child->NextSibling())
            taken = !AsGptPart(child)->IsFree() && AsGptPart(child)->Entry().PartitionNumber == number;
        if (!taken) return number;
    }
}

// Matches by start and length only, so a changed name, type or attribute on the disk doesn't count
// as a change. The fresh layout replaces m_pLayout even when the check then fails. Callers run
// this before an edit because the new table is built from the items, and stale items would undo
// what someone else wrote.
u32 CGptDiskItem::VerifyLayout() {
    u32 status = ReadDriveLayoutEx(m_Geometry.disk, m_pMemoryManager, m_LogCookie, &m_Geometry.drive, &m_pLayout,
                                   &m_LayoutSize);
    if (status != TARN_OK) return FDISK_REPORT(status);
    bool same = m_pLayout->PartitionStyle == PARTITION_STYLE_GPT;
    u32 used = 0;
    for (u32 i = 0; same && i < m_pLayout->PartitionCount; ++i) {
        const PARTITION_INFORMATION_EX& e = m_pLayout->PartitionEntry[i];
        if (e.PartitionStyle != PARTITION_STYLE_GPT) same = false;
        if (!same || IsZeroGuid(e.Gpt.PartitionType)) continue;
        ++used;
        bool matched = false;
        // The search goes over all the children, so the order of the entries on the disk doesn't
        // matter, and the fresh layout need not be sorted yet.
        for (CItem* child = FirstChild(); child != nullptr && !matched; child = child->NextSibling()) {
            const CGptPartItem* part = AsGptPart(child);
            matched = !part->IsFree() && part->Start() == static_cast<u64>(e.StartingOffset) &&
                      part->Length() == static_cast<u64>(e.PartitionLength);
        }
        same = matched;
    }
    // The loop proves only that each disk entry has an item. The count catches the reverse: with
    // two entries on the disk and three partition items, both entries match, but 2 differs from 3
    // and the edit is refused.
    if (same && used != UsedChildren()) same = false;
    if (same) SortLayoutEntries(m_pLayout);
    if (!same) {
        FDiskTrace(m_LogCookie, "Gpt: the partition table changed on the disk");
        return FDISK_REPORT(FDISK_ERR_LAYOUT_CHANGED);
    }
    return TARN_OK;
}

// Works on a fresh read of the MBR in three passes: move the entries of a resized partition, clear
// entries without a partition, then add missing ones. The MBR is written only if a pass changed
// something. The layout passed in is the planned one, not yet on the disk, and moved is null for
// create and delete.
u32 CGptDiskItem::KeepRetainedMbr(const DRIVE_LAYOUT_INFORMATION_EX* layout, const Moved* moved) {
    if (!m_Retained) return TARN_OK;
    const DiskGeometry& g = m_Geometry;
    CHeldBuffer<DRIVE_LAYOUT_INFORMATION> mbrHeld(m_pMemoryManager);
    u32 size = 0;
    u32 status = ReadDriveLayout(g.disk, m_pMemoryManager, m_LogCookie, &g.drive, mbrHeld.Slot(), &size);
    if (status != TARN_OK) return FDISK_REPORT(status);
    DRIVE_LAYOUT_INFORMATION* mbr = mbrHeld.Get();
    // The passes below index exactly four entries, so an MBR layout of another size is left as it
    // is.
    if (mbr->PartitionCount != 4) return TARN_OK;
    bool changed = false;
    // A resized partition's mirror follows it, and so does the end of the protective
    // entry that ended with it.
    for (u32 i = 0; moved != nullptr && i < 4; ++i) {
        PARTITION_INFORMATION& e = mbr->PartitionEntry[i];
        if (e.PartitionType == 0) continue;
        const u64 start = static_cast<u64>(e.StartingOffset);
        const u64 end = start + static_cast<u64>(e.PartitionLength);
        if (IsHybridGuard(e, g.drive)) {
            // The guard follows only if it ended exactly where the partition did, and only if the
            // new end still lies after the guard's start. For example, a guard from 1 to 100 MiB
            // and a partition from 50 to 100 MiB that shrinks to end at 80 MiB give a guard length
            // of 79 MiB.
            if (end != moved->oldStart + moved->oldLength || moved->start + moved->length <= start) continue;
            e.PartitionLength = static_cast<i64>(moved->start + moved->length - start);
        } else if (start == moved->oldStart && static_cast<u64>(e.PartitionLength) == moved->oldLength) {
            e.StartingOffset = static_cast<i64>(moved->start);
            e.PartitionLength = static_cast<i64>(moved->length);
            // This field counts sectors, not bytes: with a shift of 9, a start of 1 MiB becomes
            // 2048.
            e.HiddenSectors = static_cast<u32>(moved->start >> g.shift);
        } else {
            continue;
        }
        e.RewritePartition = 1;
        changed = true;
    }
    // An entry that mirrors a partition no longer in the table would let a system that
    // reads only the MBR write over whatever comes there next: it goes. The protective
    // entry stays, in whatever slot it is.
    u32 used = 0;
    for (u32 p = 0; p < layout->PartitionCount; ++p)
        if (!IsZeroGuid(layout->PartitionEntry[p].Gpt.PartitionType)) ++used;
    // This pass must follow the one above. The layout holds new extents, and a resized partition's
    // mirror has only just been given its own; compared earlier, it would still carry the old one.
    for (u32 i = 0; i < 4; ++i) {
        PARTITION_INFORMATION& e = mbr->PartitionEntry[i];
        if (e.PartitionType == 0 || IsHybridGuard(e, g.drive)) continue;
        if (FindMirrored(layout, e) != nullptr) continue;
        std::memset(&e, 0, sizeof e);
        // The entry is now empty, but it still needs the flag so that the cleared slot is written
        // too.
        e.RewritePartition = 1;
        changed = true;
    }
    // With at most four partitions every one is mirrored: the new ones go to free slots.
    const u64 cap = 0xFFFFFFFFull << g.shift;
    // With more than four partitions the loop doesn't run at all, and the MBR keeps just the
    // mirrors it has.
    for (u32 p = 0; used <= 4 && p < layout->PartitionCount; ++p) {
        const PARTITION_INFORMATION_EX& gpt = layout->PartitionEntry[p];
        if (IsZeroGuid(gpt.Gpt.PartitionType) || IsMirrored(mbr, gpt, g.drive)) continue;
        const u64 start = static_cast<u64>(gpt.StartingOffset);
        const u64 length = static_cast<u64>(gpt.PartitionLength);
        // The start is tested first, so cap - start can't wrap, and start + length is never
        // formed.
        if (start > cap || length > cap - start) continue;  // past the reach of the MBR's sector fields
        u32 slot = 0;
        while (slot < 4 && mbr->PartitionEntry[slot].PartitionType != 0) ++slot;
        // A guard takes a slot as well, so with a guard and three mirrors the fourth partition
        // finds none, and the loop ends without an error.
        if (slot == 4) break;
        PARTITION_INFORMATION& e = mbr->PartitionEntry[slot];
        std::memset(&e, 0, sizeof e);
        e.StartingOffset = gpt.StartingOffset;
        e.PartitionLength = gpt.PartitionLength;
        e.HiddenSectors = static_cast<u32>(start >> g.shift);
        e.PartitionNumber = gpt.PartitionNumber;
        // Not a partition the user chose to show to systems that read only the MBR: the
        // protective type keeps them off it (a file-system type would invite them in).
        e.PartitionType = 0xEE;
        e.RecognizedPartition = 1;
        e.RewritePartition = 1;
        changed = true;
    }
    if (changed) {
        // The edited MBR is tested against the planned layout. If it no longer passes as a hybrid,
        // for instance because its last mirror was cleared, a plain protective MBR is written in
        // its place.
        if (IsRetainedMbr(mbr, layout)) {
            FDiskTrace(m_LogCookie, "Update retained mbr...");
            DumpDriveLayout(mbr, m_LogCookie, g.drive.DiskNumber, g.shift);
            status = WriteDriveLayout(g.disk, m_pMemoryManager, m_LogCookie, &g.drive, mbr);
        } else {
            FDiskTrace(m_LogCookie, "Remove retained mbr. Create protective mbr...");
            status = WriteProtectiveMbr(g.disk, m_pMemoryManager, m_LogCookie, &g.drive, mbrHeld.Slot());
            // With the flag cleared, SetDriveLayout skips its own refresh of the retained state.
            if (status == TARN_OK) m_Retained = 0;
        }
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Reads the MBR back from the disk instead of trusting the planned one, then replaces both the
// flag and the kept copy. A failed read counts as no hybrid MBR and is not reported.
void CGptDiskItem::RefreshRetained(const DRIVE_LAYOUT_INFORMATION_EX* layout) {
    DRIVE_LAYOUT_INFORMATION* mbr = nullptr;
    u32 size = 0;
    const bool hybrid = ReadDriveLayout(m_Geometry.disk, m_pMemoryManager, m_LogCookie, &m_Geometry.drive, &mbr,
                                        &size) == TARN_OK &&
                        IsRetainedMbr(mbr, layout);
    m_Retained = hybrid ? 1 : 0;
    m_pMemoryManager->Free(m_pRetainedMbr);
    m_pRetainedMbr = nullptr;
    m_RetainedMbrSize = 0;
    if (hybrid) {
        m_pRetainedMbr = mbr;
        m_RetainedMbrSize = size;
    } else {
        m_pMemoryManager->Free(mbr);
    }
}

// The table is built from the used children, plus extra and minus skip, so one routine serves
// create, delete and resize. The items themselves are not touched here. The MBR goes first, and if
// that step fails the GPT is not written.
u32 CGptDiskItem::SetDriveLayout(const PARTITION_INFORMATION_EX* extra, const CGptPartItem* skip, const Moved* moved) {
    u32 status = TARN_OK;
    DRIVE_LAYOUT_INFORMATION_EX* layout = LayoutFromChildren(PARTITION_STYLE_GPT, 128, extra, skip, &status);
    if (layout == nullptr) return FDISK_REPORT(status);
    // The head holds the disk's id and usable range. It is carried over unchanged, so an edit of
    // the partitions doesn't alter the disk's identity.
    layout->Gpt = m_Head;
    status = KeepRetainedMbr(layout, moved);
    if (status == TARN_OK) status = WriteNewLayout(layout, extra);
    // Writing the GPT may have replaced a hybrid MBR that no longer fits it.
    if (status == TARN_OK && m_Retained) RefreshRetained(layout);
    // The layout belongs to this call and is freed on success and failure alike, before the status
    // is reported.
    m_pMemoryManager->Free(layout);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Places the partition inside the gap, writes the table, then lets the gap give way to it. Once
// GiveWayToPartition has run, the gap item must not be used again, which is why its bounds are
// copied to locals early on.
u32 CGptDiskItem::CreatePartition(CGptPartItem* gap, const CreateRequest& input, PARTITION_INFORMATION_EX* made) {
    if (m_Geometry.disk->IsReadOnly()) return FDISK_REPORT(TARN_ERR_READ_ONLY);
    u32 status = VerifyLayout();
    if (status != TARN_OK) return FDISK_REPORT(status);
    const u32 used = UsedChildren();
    if (used >= 128) return FDISK_REPORT(FDISK_ERR_TABLE_FULL);
    // A hybrid MBR mirrors at most 4 partitions.
    if (m_Retained && used > 3) return FDISK_REPORT(FDISK_ERR_PRIMARY_LIMIT);
    const DiskGeometry& g = m_Geometry;
    const u64 gapStart = gap->Start();
    const u64 gapEnd = gap->End();
    const u64 offset = input.Offset;
    u64 start = gapStart;
    if (offset != 0) {
        if (offset > gap->Length()) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        // The offset counts from the start of the gap. Rounding down can land before the gap,
        // inside the previous partition, so the result is clamped to the gap's start.
        start = g.RoundDown(gapStart + offset);
        if (start < gapStart) start = gapStart;
    }
    if (start < UsableStart()) start = UsableStart();
    // Rounding up comes last, because the clamps above can leave an unaligned start. If the
    // rounding unit is 1 MiB, a gap starting at 0x4400 gives a start of 0x100000.
    start = g.RoundUp(start);
    const u64 size = input.Size();
    if (size == 0 || start >= gapEnd) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // Comparing with the room left, not with start + size, keeps a huge size from overflowing; it
    // simply takes the rest of the gap. With a 1 MiB unit, a start of 1 MiB and a gap end of 11.5
    // MiB, a request for 20 MiB ends at 11 MiB.
    const u64 end = size > gapEnd - start ? g.RoundDown(gapEnd) : g.RoundDown(start + size);
    // Rounding down can consume a small request entirely, so the end is compared with the start
    // before the subtraction.
    if (end <= start || end - start < kGapCreateMinimum) {
        FDiskTrace(m_LogCookie, "Gpt: a partition of 0x%llx bytes is below the smallest size 0x%llx",
                   static_cast<unsigned long long>(end > start ? end - start : 0),
                   static_cast<unsigned long long>(kGapCreateMinimum));
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }

    PARTITION_INFORMATION_EX entry = {};
    entry.PartitionStyle = PARTITION_STYLE_GPT;
    entry.StartingOffset = static_cast<i64>(start);
    entry.PartitionLength = static_cast<i64>(end - start);
    // The number comes from the items, which VerifyLayout has just matched with the disk.
    entry.PartitionNumber = FreePartitionNumber();
    entry.RewritePartition = 1;
    entry.Gpt.PartitionType = kGuidBasicData;
    MakeGuid(g.disk, &entry.Gpt.PartitionId);
    SetGptName(&entry, "Basic data partition");

    // Space left on either side stays a gap only from about a cylinder up: more than one before
    // the partition, at least one after it. Smaller remainders are passed on as 0.
    const bool before = start - gapStart > g.bytesPerCylinder;
    const bool after = gapEnd > end && gapEnd - end >= g.bytesPerCylinder;
    status = SetDriveLayout(&entry, nullptr);
    if (status != TARN_OK) return FDISK_REPORT(status);

    const u32 result = GiveWayToPartition(gap, before ? start - gapStart : 0, end, after ? gapEnd - end : 0);
    // The partition is already on the disk at this point, so the caller gets its entry even if the
    // update of the gap items failed.
    if (made != nullptr) *made = entry;
    if (result != TARN_OK) return FDISK_REPORT(result);
    return TARN_OK;
}

// Writes the table without the item first. Only after that succeeds does its space become free in
// the tree.
u32 CGptDiskItem::DeletePartition(CGptPartItem* item) {
    if (m_Geometry.disk->IsReadOnly()) return FDISK_REPORT(TARN_ERR_READ_ONLY);
    u32 status = VerifyLayout();
    if (status != TARN_OK) return FDISK_REPORT(status);
    status = SetDriveLayout(nullptr, item);
    if (status != TARN_OK) return FDISK_REPORT(status);
    if (!JoinFreeNeighbours(item, AsGptPart)) {
        // With no free neighbour to join, the item itself turns into the gap: clearing the GPT
        // part zeroes the type, which makes IsFree true, while start and length stay. Its users
        // are told, since what they held as a partition is now free space.
        PARTITION_INFORMATION_EX& e = item->Entry();
        std::memset(&e.Gpt, 0, sizeof e.Gpt);
        e.PartitionNumber = 0;
        e.RewritePartition = 0;
        m_Changed = 1;
        item->NotifyUsers(FDISK_NOTIFY_EXTENT_CHANGED, 0);
    }
    return TARN_OK;
}

// ---- resize, move and grow ----

u32 CGptDiskItem::ReconcileChildren() {
    // There can be one gap before each partition and one after the last, so three partitions need
    // room for at most four gaps. That bounds count, which is not checked again below.
    u32 used = UsedChildren();
    TARN::Ledra2::CScratch scratch(m_pMemoryManager, (used + 1) * static_cast<u32>(sizeof(GapExtent)), 0);
    auto* gaps = reinterpret_cast<GapExtent*>(scratch.Get());
    if (gaps == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    // The rules of BuildChildren: gaps of more than 1 MiB inside the usable area.
    const u64 usableEnd = UsableEnd();
    u64 cursor = UsableStart();
    u32 count = 0;
    for (CItem* child = FirstChild(); child != nullptr && cursor < usableEnd; child = child->NextSibling()) {
        const CGptPartItem* part = AsGptPart(child);
        // Existing gap items are passed over, so the result depends on the partitions alone and
        // not on how the gaps looked before the change.
        if (part->IsFree()) continue;
        if (cursor + kMiB < part->Start()) {
            const u64 end = part->Start() < usableEnd ? part->Start() : usableEnd;
            gaps[count++] = {cursor, end - cursor};
        }
        if (part->End() > cursor) cursor = part->End();
    }
    if (cursor < usableEnd && usableEnd - cursor >= kMiB) gaps[count++] = {cursor, usableEnd - cursor};
    // ReconcileGaps gets the wanted gaps and fits the free items to them, calling NewFree where it
    // needs another item.
    u32 status = ReconcileGaps(this, gaps, count, AsGptPart, [&](u64 start, u64 length) { return NewFree(start, length); });
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

void CGptDiskItem::DumpKeptLayout() {
    DumpDriveLayoutEx(m_pLayout, m_LogCookie, m_Geometry.drive.DiskNumber, m_Geometry.shift);
}

// The moved extent is used only for the hybrid MBR; the GPT entries come from the children.
u32 CGptDiskItem::WriteTable(const Moved* moved) {
    u32 status = SetDriveLayout(nullptr, nullptr, moved);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// A change of one extent can affect the gaps on both sides, so all gaps are worked out again and
// the arguments are not needed.
u32 CGptDiskItem::FollowExtent(CTablePartItem*, const Moved*) {
    u32 status = ReconcileChildren();
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Works out how far the partition may reach given its neighbours and leaves the fitting to
// FitAndApply, which is also told whether to perform the change.
u32 CGptDiskItem::ResizeExtent(CTablePartItem* changed, const ResizeRequest* input, bool perform, ResizeRequest* output) {
    auto* item = static_cast<CGptPartItem*>(changed);
    const DiskGeometry& g = m_Geometry;
    CItem* prevItem = item->PrevSibling();
    CItem* nextItem = item->NextSibling();
    const CGptPartItem* prev = prevItem != nullptr ? AsGptPart(prevItem) : nullptr;
    const CGptPartItem* next = nextItem != nullptr ? AsGptPart(nextItem) : nullptr;
    const u64 oldStart = item->Start();
    // The room: after the partition before or the start of the free space before, up to
    // the next partition or the end of the free space after, inside the usable area (the
    // backup table lies after it).
    u64 lower = prev == nullptr ? UsableStart() : prev->IsFree() ? prev->Start() : g.RoundUp(prev->End());
    if (lower < UsableStart()) lower = UsableStart();
    u64 upper = next == nullptr ? UsableEnd() : next->IsFree() ? next->End() : next->Start();
    if (upper > UsableEnd()) upper = UsableEnd();
    // Rounding down keeps the end aligned without passing the next partition or the usable area.
    upper = g.RoundDown(upper);

    u64 length = item->Length();
    // With free space or nothing after it, the length offered runs from the present start to the
    // upper limit: a partition at 1 MiB with free space up to 50 MiB gives 49 MiB. Directly before
    // another partition it stays the current length. The test keeps the subtraction from wrapping
    // if the start lies beyond the limit.
    if (next == nullptr || next->IsFree()) length = upper > oldStart ? upper - oldStart : 0;
    const ResizeRoom room = {lower, upper};
    return FitAndApply(item, room, 0, length, input, perform, output);
}

// Takes the length from the disk and not from a request, finding the entry by its start, which
// growing at the end leaves alone. If no entry matches, the item keeps its length and the call
// still succeeds.
u32 CGptDiskItem::TakeGrownLength(CTablePartItem* grown) {
    auto* item = static_cast<CGptPartItem*>(grown);
    const DiskGeometry& g = m_Geometry;
    u32 status = ReadDriveLayoutEx(g.disk, m_pMemoryManager, m_LogCookie, &g.drive, &m_pLayout, &m_LayoutSize);
    if (status != TARN_OK) return FDISK_REPORT(status);
    for (u32 i = 0; m_pLayout->PartitionStyle == PARTITION_STYLE_GPT && i < m_pLayout->PartitionCount; ++i) {
        const PARTITION_INFORMATION_EX& e = m_pLayout->PartitionEntry[i];
        if (IsZeroGuid(e.Gpt.PartitionType) || e.StartingOffset != item->Entry().StartingOffset) continue;
        item->Entry().PartitionLength = e.PartitionLength;
        item->NotifyUsers(FDISK_NOTIFY_EXTENT_CHANGED, 0);
        break;
    }
    return TARN_OK;
}

u32 CGptDiskItem::GetExtents(FDISK_EXTENTS* extents, u32 capacity) {
    // Without a layout there is nothing to report: the call succeeds and the extents are left
    // untouched.
    if (m_pLayout == nullptr) return TARN_OK;
    u32 status = GetLayoutExtents(nullptr, m_pLayout, m_Geometry.shift, m_Geometry.disk, m_pMemoryManager,
                                  m_LogCookie, extents, capacity);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// The layout is read into a temporary buffer, so a failed read, or a disk that is no longer GPT,
// leaves the kept layout and the items as they were.
u32 CGptDiskItem::Rebuild() {
    CHeldBuffer<DRIVE_LAYOUT_INFORMATION_EX> layout(m_pMemoryManager);
    u32 size = 0;
    u32 status = ReadDriveLayoutEx(m_Geometry.disk, m_pMemoryManager, m_LogCookie, &m_Geometry.drive, layout.Slot(),
                                   &size);
    if (status == TARN_OK && layout->PartitionStyle != PARTITION_STYLE_GPT) status = TARN_ERR_BAD_PARAMS;
    if (status == TARN_OK) status = LoadLayout(layout.Get());
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Answers the hybrid MBR requests. The query only reads the table; the two that change the MBR
// need the items to match the disk first, and refresh the retained state afterwards.
u32 CGptDiskItem::AnswerTableRequest(u32 code, const void* input, u32 inputSize, void* output,
                                     u32 outputSize, u32* returned) {
    u32 status = TARN_OK;
    switch (code) {
        case FDISK_IOCTL_CAN_RETAIN:
        case FDISK_IOCTL_RETAIN: {
            if (input == nullptr || inputSize < sizeof(RetainList)) {
                status = TARN_ERR_BAD_PARAMS;
                break;
            }
            RetainList list;
            // The input is an untyped buffer, so it is copied instead of being read in place,
            // where its alignment would matter.
            std::memcpy(&list, input, sizeof list);
            if (code == FDISK_IOCTL_CAN_RETAIN) {
                // The output is checked before the disk is read, so a call that can't be answered
                // costs no I/O.
                if (output == nullptr || outputSize < 4) {
                    status = TARN_ERR_BUFFER_TOO_SMALL;
                    break;
                }
                // The table as it is now: the kept layout may predate an edit.
                status = ReadDriveLayoutEx(m_Geometry.disk, m_pMemoryManager, m_LogCookie, &m_Geometry.drive,
                                           &m_pLayout, &m_LayoutSize);
                if (status == TARN_OK)
                    status = AnswerU32(CanRetainGptPartitions(m_pLayout, list) ? 1 : 0, output, outputSize, returned);
                break;
            }
            // Mirrors go only over partitions the disk and the items both hold.
            status = VerifyLayout();
            if (status == TARN_OK)
                status = RetainGptPartitions(m_Geometry.disk, m_pMemoryManager, m_LogCookie, &m_Geometry.drive, m_pLayout,
                                             list);
            if (status == TARN_OK) RefreshRetained(m_pLayout);
            break;
        }
        case FDISK_IOCTL_UNRETAIN:
            status = VerifyLayout();
            if (status == TARN_OK)
                status = UnretainGpt(m_Geometry.disk, m_pMemoryManager, m_LogCookie, &m_Geometry.drive, m_pLayout);
            if (status == TARN_OK) RefreshRetained(m_pLayout);
            break;
        default:
            status = TARN_ERR_BAD_PARAMS;
            break;
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

CGptPartItem::CGptPartItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent, IFDiskManager* manager,
                           CGptDiskItem* disk, const PARTITION_INFORMATION_EX& entry)
    : CTablePartItem(memoryManager, logCookie, parent, manager), m_Entry(entry), m_pDisk(disk) {}

// A zero type GUID marks an unused GPT entry, and the same test identifies a gap. Code that turns
// a partition into a gap must therefore clear the type.
bool CGptPartItem::IsFree() const { return IsZeroGuid(m_Entry.Gpt.PartitionType); }

api::IDeviceRWBlock* CGptPartItem::GetDiskRWBlock() {
    return m_pParent != nullptr ? m_pParent->GetDiskRWBlock() : nullptr;
}

u32 CGptPartItem::GetInfo(void* output) {
    auto* info = static_cast<FDISK_ITEM_INFO*>(output);
    info->ItemKind = FDISK_ITEM_GPT_PART;
    info->GptPart = m_Entry;
    return TARN_OK;
}

u32 CGptPartItem::CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) {
    api::IDeviceRWBlock* disk = GetDiskRWBlock();
    if (disk == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // A partition marked read-only is read-only whatever the caller asks.
    if (!IsFree() && (m_Entry.Gpt.Attributes & GPT_ATTRIBUTE_READ_ONLY) != 0) readOnly = 1;
    // The extent is passed by address, so copies are used and the item's own entry can't be
    // altered through them.
    u64 start = Start();
    u64 length = Length();
    u32 status = CreatePartRWBlock(disk, m_pMemoryManager, m_LogCookie, &start, &length, readOnly, block);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CGptPartItem::IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                            u32* returned) {
    u32 status = AnswerTablePartRequest<true>(this, m_pDisk, code, input, inputSize, output, outputSize, returned);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 MakeGptDiskItem(CComputerItem* root, api::IDeviceRWBlock* disk, u32 diskIndex, const FDISK_DRIVE_INFO& drive,
                    const DRIVE_LAYOUT_INFORMATION_EX* layout, CItem** made) {
    *made = nullptr;
    api::IMemoryManager* mm = root->GetMemoryManager();
    auto* item = new (mm, TARN_ALLOC_ZERO)
        CGptDiskItem(mm, root->LogCookie(), root, root->GetManager(), disk, diskIndex, drive);
    if (item == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    *made = item;
    // The item is handed out before the load, so after a failed load *made is still set. It is
    // null only when the item could not be allocated.
    u32 status = item->LoadLayout(layout);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// The item must be a GPT disk item, as the cast is unchecked. For another disk index it returns
// success without touching the extents, so a caller can ask several disks in turn.
u32 GetGptDiskExtents(CItem* gptDisk, u32 diskIndex, FDISK_EXTENTS* extents, u32 capacity) {
    auto* disk = static_cast<CGptDiskItem*>(gptDisk);
    if (disk->DiskIndex() != diskIndex) return TARN_OK;
    u32 status = disk->GetExtents(extents, capacity);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

}  // namespace fdisk

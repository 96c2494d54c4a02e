// The MBR disk and partition items: children from the layout, records, block devices and
// the requests that report.
#include "mbritem.h"

#include <cstring>

#include "computer.h"
#include "formats.h"
#include "gapedits.h"
#include "layout.h"
#include "mbrtable.h"
#include "partblock.h"
#include "scohooks.h"
#include "trace.h"
#include "ledra2/extdata.h"

namespace fdisk {

// Turns the partition table of an MBR disk into a tree of items and carries edits of that tree
// back to the disk. A layout held in m_pLayout becomes partition and gap items in disk order, with
// logical partitions placed below the extended one. A create or delete compares the items with the
// table on the disk, has SetDriveLayout compose and write a whole new table from them, and then
// adjusts the gaps. A resize works out its room here, while WriteTable and FollowExtent supply the
// MBR steps. Requests enter through IoControl, which tries the shared answers before the MBR ones.
static constexpr const char kSourceTag[] = "fdisk2\\src\\mbritem";

CMbrDiskItem::CMbrDiskItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent,
                           IFDiskManager* manager, api::IDeviceRWBlock* disk, u32 diskIndex,
                           const FDISK_DRIVE_INFO& drive)
    : CTableDiskItem(memoryManager, logCookie, parent, manager, disk, diskIndex, drive) {}

// The item owns m_pLayout, so whatever layout was read or converted last is given back to the same
// memory manager here.
CMbrDiskItem::~CMbrDiskItem() { m_pMemoryManager->Free(m_pLayout); }

u32 CMbrDiskItem::GetInfo(void* output) {
    auto* info = static_cast<FDISK_ITEM_INFO*>(output);
    info->ItemKind = FDISK_ITEM_MBR_DISK;
    std::memset(&info->MbrDisk, 0, sizeof info->MbrDisk);
    info->MbrDisk.Drive = m_Geometry.drive;
    info->MbrDisk.Signature = m_Signature;
    return TARN_OK;
}

// Takes a layout the caller already has instead of reading the disk. It is converted into the
// item's own copy, and the children are built from that copy. BuildChildren only adds items, so
// the item should have no children when this is called.
u32 CMbrDiskItem::LoadLayout(const DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (layout == nullptr || m_Geometry.disk == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    m_pMemoryManager->Free(m_pLayout);
    // The pointer is cleared before the conversion, because a failure there returns early and the
    // destructor would otherwise free the old layout a second time.
    m_pLayout = nullptr;
    m_LayoutSize = 0;
    u32 status = LayoutExToLayout(layout, m_pMemoryManager, &m_pLayout, &m_LayoutSize);
    if (status != TARN_OK) return FDISK_REPORT(status);
    status = BuildChildren();
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Refreshes m_pLayout from the disk and leaves the items alone. Callers use that difference:
// VerifyLayout compares the new layout with the items, while Rebuild goes on to make items from
// it.
u32 CMbrDiskItem::ReadLayout() {
    u32 status = ReadDriveLayout(m_Geometry.disk, m_pMemoryManager, m_LogCookie, &m_Geometry.drive,
                                 &m_pLayout, &m_LayoutSize);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Makes one item below parent. With an entry, start and length are ignored; with a null entry they
// describe a gap, which is an entry of partition type 0 that has only an extent. The result is
// null when there is no memory, and each caller must check for that.
CMbrPartItem* CMbrDiskItem::AddPart(CItem* parent, const PARTITION_INFORMATION* entry, u32 slot,
                                    bool primary, u64 start, u64 length) {
    // This record lives only as long as the call. That is enough because the item's constructor
    // copies the entry into m_Entry.
    PARTITION_INFORMATION gap = {};
    if (entry == nullptr) {
        gap.StartingOffset = static_cast<i64>(start);
        gap.PartitionLength = static_cast<i64>(length);
        entry = &gap;
    }
    return new (m_pMemoryManager, TARN_ALLOC_ZERO)
        CMbrPartItem(m_pMemoryManager, m_LogCookie, parent, m_pManager, this, *entry, slot, primary);
}

// Builds the first level of the tree from m_pLayout: it sorts the used primary entries, then walks
// them with a cursor and puts a gap item wherever enough space lies before the next partition.
// Existing children are not removed, so a second build on top of them would double the items.
// Running out of memory midway leaves the items made so far in place.
u32 CMbrDiskItem::BuildChildren() {
    if (m_pLayout == nullptr || m_Geometry.disk == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    const DiskGeometry& g = m_Geometry;
    m_Signature = m_pLayout->Signature;

    u8 sco[4][kScoRecordSize];
    // A failed read is not an error here. The zeroed records make the presence test below fail for
    // all four slots, so the entries become ordinary partitions.
    if (ReadScoDivision(g.disk, m_pMemoryManager, g.drive.SectorsPerTrack,
                        g.drive.TracksPerCylinder, sco) != TARN_OK)
        std::memset(sco, 0, sizeof sco);

    // The used primary entries in start order; equal starts keep table order.
    const u32 primaries = m_pLayout->PartitionCount < 4 ? m_pLayout->PartitionCount : 4;
    // Holds slot numbers, not entries, so each item still learns which slot it came from. With
    // slot 0 at 200 MiB, slot 1 empty and slot 2 at 1 MiB, used ends as 2 and order as {2, 0}.
    u32 order[4];
    u32 used = 0;
    for (u32 i = 0; i < primaries; ++i) {
        if (m_pLayout->PartitionEntry[i].PartitionType == 0) continue;
        u32 at = used++;
        while (at > 0 && m_pLayout->PartitionEntry[order[at - 1]].StartingOffset >
                             m_pLayout->PartitionEntry[i].StartingOffset) {
            order[at] = order[at - 1];
            --at;
        }
        order[at] = i;
    }

    // The cursor never moves backwards: overlapping or nested entries of a corrupt table
    // never make a gap over a partition.
    u64 cursor = g.bytesPerTrack;
    for (u32 k = 0; k < used; ++k) {
        const u32 slot = order[k];
        const PARTITION_INFORMATION& entry = m_pLayout->PartitionEntry[slot];
        const u64 start = static_cast<u64>(entry.StartingOffset);
        const u64 end = g.RoundUp(start + static_cast<u64>(entry.PartitionLength));
        // Space of one cylinder or less makes no gap item. With 63 sectors of 512 bytes per track
        // and 255 tracks, a cylinder is 8225280 bytes, so a first partition at 1 MiB has no gap
        // before it. Adding to the cursor, rather than subtracting it from start, keeps the test
        // right when start lies before the cursor.
        if (cursor + g.bytesPerCylinder < start) {
            if (AddPart(this, nullptr, 0, true, cursor, start - cursor) == nullptr)
                return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        }
        if (end > cursor) cursor = end;
        if (IsExtendedType(entry.PartitionType)) {
            CMbrPartItem* extended = AddPart(this, &entry, slot, true, 0, 0);
            if (extended == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
            // A layout of exactly four entries has no logical partitions, yet the call is still
            // needed: it turns the inside of the empty extended partition into a gap item where a
            // logical partition can be made.
            if (m_pLayout->PartitionCount >= 4) {
                u32 status = BuildLogicalChildren(extended, 4);
                if (status != TARN_OK) return FDISK_REPORT(status);
            }
        } else if (TARN::LoadLe32(sco[slot] + kScoRecordPresentOffset) != 0) {
            if (CreateScoItem(this, entry, slot, sco[slot]) == nullptr)
                return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        } else if (AddPart(this, &entry, slot, true, 0, 0) == nullptr) {
            return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        }
    }
    if (cursor + g.bytesPerCylinder < g.diskSize) {
        if (AddPart(this, nullptr, 0, true, cursor, g.diskSize - cursor) == nullptr)
            return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    }
    // Items that were just built from the layout count as unchanged, which is what
    // FDISK_IOCTL_GET_CHANGED then answers.
    m_Changed = 0;
    return TARN_OK;
}

// Fills an extended partition with its logical partitions and the gaps between them, taking the
// layout entries from index first on. It only adds items, so a rescan has to release the old ones
// before calling it.
u32 CMbrDiskItem::BuildLogicalChildren(CMbrPartItem* extended, u32 first) {
    const DiskGeometry& g = m_Geometry;
    // The logical partitions in disk order, whatever the order of the chain (tools read a
    // chain that goes back and forth; a gap computed in chain order would cover a
    // partition). Equal starts keep chain order.
    u32 order[4 * kMaxMbrTables];
    u32 count = 0;
    for (u32 i = first; i < m_pLayout->PartitionCount && count < 4 * kMaxMbrTables; ++i) {
        const PARTITION_INFORMATION& entry = m_pLayout->PartitionEntry[i];
        // Entries of an extended type in these tables are links to the next boot record. They hold
        // no data of their own and get no item.
        if (entry.PartitionType == 0 || IsExtendedType(entry.PartitionType)) continue;
        u32 at = count++;
        while (at > 0 && m_pLayout->PartitionEntry[order[at - 1]].StartingOffset > entry.StartingOffset) {
            order[at] = order[at - 1];
            --at;
        }
        order[at] = i;
    }
    // The first track of the extended partition is left out of the first gap, since its first
    // sector has to hold a boot record.
    u64 cursor = g.RoundUp(extended->Start() + g.bytesPerTrack);
    const u64 end = extended->End();
    for (u32 k = 0; k < count; ++k) {
        const PARTITION_INFORMATION& entry = m_pLayout->PartitionEntry[order[k]];
        const u64 start = static_cast<u64>(entry.StartingOffset);
        // A gap ends at the boot record in front of the partition (HiddenSectors is its
        // distance from it), which must stay.
        const u64 distance = static_cast<u64>(entry.HiddenSectors) << g.shift;
        const u64 record = distance <= start ? start - distance : start;
        // With start at 0x300000, HiddenSectors 2048 and 512-byte sectors, the distance is
        // 0x100000 and the gap ends at 0x200000. A record that lies before the cursor cannot bound
        // the gap, so the partition's own start is used then.
        const u64 gapEnd = record >= cursor ? record : start;
        if (cursor + g.bytesPerCylinder < gapEnd) {
            if (AddPart(extended, nullptr, 0, false, cursor, gapEnd - cursor) == nullptr)
                return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        }
        // One more track is kept free behind each logical partition, so a partition made at the
        // start of the following gap has room in front of it for its boot record.
        const u64 next = g.RoundUp(start + static_cast<u64>(entry.PartitionLength) + g.bytesPerTrack);
        if (next > cursor) cursor = next;
        if (AddPart(extended, &entry, 0, false, 0, 0) == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    }
    if (cursor + g.bytesPerCylinder < end) {
        if (AddPart(extended, nullptr, 0, false, cursor, end - cursor) == nullptr)
            return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    }
    extended->SetChanged(0);
    return TARN_OK;
}

// ---- changes: every change is planned on copies and written first; the items change
// only once the table is on the disk, so a failed write leaves the tree as it was ----

namespace {

constexpr u64 kMiB = 0x100000;

// The cast is unchecked, so it may be used only on children of an MBR disk or of its extended
// partition. It is also handed to the gap helpers as their way from a plain item to a partition
// item.
CMbrPartItem* AsMbrPart(CItem* item) { return static_cast<CMbrPartItem*>(item); }

}  // namespace

// Gives the smallest and largest size for a new partition in a gap, as limits[0] and limits[1].
// Both stay 0 when less than 1 MiB remains after rounding the ends inwards, which callers read as
// no room.
void MbrCreateLimits(const DiskGeometry& g, u64 gapStart, u64 gapEnd, u64 limits[2]) {
    const u64 start = g.RoundUp(gapStart);
    const u64 end = g.RoundDown(gapEnd);
    limits[0] = 0;
    limits[1] = 0;
    if (end < start || end - start < kMiB) return;
    u64 maximum = end - start;
    // A table entry counts sectors in 32 bits. With 512-byte sectors that caps a partition one
    // sector below 2 TiB.
    const u64 cap = 0xFFFFFFFFull << g.shift;
    if (maximum > cap) maximum = cap;
    limits[1] = maximum;
    // The smallest size is one cylinder, or the whole gap if that is smaller. With a cylinder of
    // 8225280 bytes, a rounded gap of 5 MiB gives 5 MiB for both limits.
    limits[0] = maximum < g.bytesPerCylinder ? maximum : g.bytesPerCylinder;
}

namespace {

bool SameExtent(const PARTITION_INFORMATION& a, const PARTITION_INFORMATION& b) {
    return a.StartingOffset == b.StartingOffset && a.PartitionLength == b.PartitionLength;
}

}  // namespace

// Finds the extended partition among the primary items, or null. CreatePartition keeps a second
// one from being made, and SetDriveLayout refuses to write a table with two.
CMbrPartItem* CMbrDiskItem::Extended() {
    for (CItem* child = FirstChild(); child != nullptr; child = child->NextSibling())
        if (AsMbrPart(child)->IsExtended()) return AsMbrPart(child);
    return nullptr;
}

// Reads the table again and checks that it still describes the same partitions as the items.
// Create and delete call this first, because they write a table composed from the items and would
// otherwise wipe out a change made by another program. Extents and counts are compared; types are
// not.
u32 CMbrDiskItem::VerifyLayout() {
    u32 status = ReadLayout();
    if (status != TARN_OK) return FDISK_REPORT(status);
    const u32 count = m_pLayout->PartitionCount;
    CMbrPartItem* extended = Extended();
    bool same = true;
    u32 usedEntries[2] = {0, 0};
    for (u32 i = 0; i < count && same; ++i) {
        const PARTITION_INFORMATION& e = m_pLayout->PartitionEntry[i];
        // Links in the boot record chain have no items, so they must not be counted. The primary
        // entry of the extended partition itself does have one and is compared.
        if (e.PartitionType == 0 || (i >= 4 && IsExtendedType(e.PartitionType))) continue;
        const bool primary = i < 4;
        ++usedEntries[primary ? 0 : 1];
        // With no extended item the parent of a logical entry is null. The loop below then finds
        // no match, and the layout counts as changed.
        CItem* parent = primary ? static_cast<CItem*>(this) : extended;
        bool matched = false;
        for (CItem* child = parent != nullptr ? parent->FirstChild() : nullptr; child != nullptr && !matched;
             child = child->NextSibling())
            matched = !AsMbrPart(child)->IsFree() && SameExtent(AsMbrPart(child)->Entry(), e);
        same = matched;
    }
    // The loop above proves that each entry has an item. Counting proves the reverse: an item
    // whose entry has vanished from the disk shows up as one item too many, separately for
    // primaries and logicals.
    u32 usedItems[2] = {0, 0};
    for (CItem* child = FirstChild(); child != nullptr; child = child->NextSibling()) {
        if (!AsMbrPart(child)->IsFree()) ++usedItems[0];
        if (!AsMbrPart(child)->IsExtended()) continue;
        for (CItem* logical = child->FirstChild(); logical != nullptr; logical = logical->NextSibling())
            if (!AsMbrPart(logical)->IsFree()) ++usedItems[1];
    }
    if (!same || usedItems[0] != usedEntries[0] || usedItems[1] != usedEntries[1]) {
        FDiskTrace(m_LogCookie, "Mbr: the partition table changed on the disk");
        return FDISK_REPORT(FDISK_ERR_LAYOUT_CHANGED);
    }
    return TARN_OK;
}

// Composes a complete table from the items and writes it. A create passes extra, the entry to add;
// a delete passes skip, the item to leave out; WriteTable passes neither. The items are only read,
// so after a failure they still describe the old state. Checks and allocations come before the
// first write to the disk.
u32 CMbrDiskItem::SetDriveLayout(const PARTITION_INFORMATION* extra, u32 extraSlot, bool extraPrimary,
                                 const CMbrPartItem* skip) {
    const DiskGeometry& g = m_Geometry;
    // The primary slots and the logical partitions in disk order.
    PARTITION_INFORMATION slots[4] = {};
    const PARTITION_INFORMATION* extended = nullptr;
    CMbrPartItem* extendedItem = nullptr;
    u32 logicalCount = 0;
    for (CItem* child = FirstChild(); child != nullptr; child = child->NextSibling()) {
        CMbrPartItem* part = AsMbrPart(child);
        // A gap holds nothing; a used partition may (the extended one its logicals, an SCO
        // partition its divisions).
        if (part->IsFree() && part->HasChildren()) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        if (part->IsFree() || part == skip) continue;
        const u32 slot = part->Slot();
        // A nonzero type marks a slot as taken. Two items claiming one slot, or a slot past the
        // fourth, stop the write before one entry could replace the other.
        if (slot >= 4 || slots[slot].PartitionType != 0) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        slots[slot] = part->Entry();
        if (part->IsExtended()) {
            if (extendedItem != nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
            extendedItem = part;
            for (CItem* logical = part->FirstChild(); logical != nullptr; logical = logical->NextSibling())
                if (!AsMbrPart(logical)->IsFree() && logical != skip) ++logicalCount;
        }
    }
    if (extra != nullptr && extraPrimary) {
        if (extraSlot >= 4 || slots[extraSlot].PartitionType != 0) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        // The new entry meets the same rule as the items: at most one extended partition in the
        // table.
        if (IsExtendedType(extra->PartitionType) && extendedItem != nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        slots[extraSlot] = *extra;
    }
    if (extra != nullptr && !extraPrimary) {
        if (extendedItem == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        ++logicalCount;
    }
    // Looked up only now, so that it also finds an extended partition that is being added by this
    // call. In that case extendedItem is still null and there are no logicals.
    for (u32 i = 0; i < 4; ++i)
        if (IsExtendedType(slots[i].PartitionType)) extended = &slots[i];
    // Two tables are held back from the limit: one for the MBR and one for the record that may
    // hold only a link.
    if (logicalCount > kMaxMbrTables - 2) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);

    // The logicals in start order, the new one among them. The buffers of the build are
    // given back however it ends.
    TARN::Ledra2::CScratch logicalsHeld(m_pMemoryManager);
    TARN::Ledra2::CScratch recordsHeld(m_pMemoryManager);
    TARN::Ledra2::CScratch layoutHeld(m_pMemoryManager);
    PARTITION_INFORMATION* logicals = nullptr;
    if (logicalCount != 0) {
        logicals = logicalsHeld.Adopt(static_cast<PARTITION_INFORMATION*>(
            m_pMemoryManager->Alloc(logicalCount * static_cast<u32>(sizeof(PARTITION_INFORMATION)), TARN_ALLOC_ZERO)));
        if (logicals == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        u32 n = 0;
        auto insert = [&](const PARTITION_INFORMATION& e) {
            u32 at = n++;
            while (at > 0 && logicals[at - 1].StartingOffset > e.StartingOffset) {
                logicals[at] = logicals[at - 1];
                --at;
            }
            logicals[at] = e;
        };
        // A nonzero logicalCount means extendedItem was found, so it can be used here without a
        // test. The number of inserts equals logicalCount, which is the size of the buffer.
        for (CItem* logical = extendedItem->FirstChild(); logical != nullptr; logical = logical->NextSibling())
            if (!AsMbrPart(logical)->IsFree() && logical != skip) insert(AsMbrPart(logical)->Entry());
        if (extra != nullptr && !extraPrimary) insert(*extra);
    }

    // Each logical gets a boot record in front of it: where it has one now when that still
    // lies after the previous partition, else 1 MiB before it when there is room, else one
    // track. The first boot record must be the extended partition's first sector; when the
    // first logical's lies further in, a record with only a link comes first.
    u32 status = TARN_OK;
    u64* records = nullptr;
    bool linkOnly = false;
    if (logicalCount != 0) {
        records = recordsHeld.Adopt(static_cast<u64*>(m_pMemoryManager->Alloc(logicalCount * 8, 0)));
        if (records == nullptr) status = TARN_ERR_NO_MEMORY;
        const u64 extStart = extended != nullptr ? static_cast<u64>(extended->StartingOffset) : 0;
        const u64 extEnd = extended != nullptr ? extStart + static_cast<u64>(extended->PartitionLength) : 0;
        // The boundary is the first byte the next boot record may occupy: the start of the
        // extended partition at first, then the end of the logical partition just placed.
        u64 boundary = extStart;
        for (u32 i = 0; i < logicalCount && status == TARN_OK; ++i) {
            const u64 start = static_cast<u64>(logicals[i].StartingOffset);
            const u64 end = start + static_cast<u64>(logicals[i].PartitionLength);
            // Each logical partition needs at least one sector for its record after the boundary,
            // must end inside the extended partition and must not be empty or wrap. This also
            // catches overlaps, and it keeps the subtractions below from going under zero.
            if (start < boundary + g.sectorSize || end > extEnd || end <= start) {
                status = TARN_ERR_BAD_PARAMS;
                break;
            }
            const u64 now = static_cast<u64>(logicals[i].HiddenSectors) << g.shift;
            u64 record;
            // A new entry has HiddenSectors 0 and goes on to the next rules. An existing one with
            // HiddenSectors 63 and 512-byte sectors keeps its record 32256 bytes in front of it,
            // provided that is not before the boundary.
            if (now != 0 && now <= start - boundary) record = start - now;
            else if (start - boundary >= kMiB) record = start - kMiB;
            else if (start - boundary >= g.bytesPerTrack && g.bytesPerTrack != 0) record = start - g.bytesPerTrack;
            else record = start - g.sectorSize;
            records[i] = g.RoundDown(record);
            // Rounding down can carry the record back into the previous partition, so it is held
            // at the boundary.
            if (records[i] < boundary) records[i] = boundary;
            boundary = end;
        }
        if (status == TARN_OK) linkOnly = records[0] != extStart;
    }
    // Every table has four entries. An extended partition with three logicals gives 4 tables and
    // 16 entries, or 5 tables and 20 entries when a link-only record comes first. An empty
    // extended partition still gets one table, with four empty entries.
    const u32 tables = 1 + (extended != nullptr ? (logicalCount != 0 ? logicalCount + (linkOnly ? 1 : 0) : 1) : 0);
    u32 bytes = 0;
    DRIVE_LAYOUT_INFORMATION* layout =
        status == TARN_OK ? layoutHeld.Adopt(AllocLayout(m_pMemoryManager, 4 * tables, &bytes)) : nullptr;
    if (status == TARN_OK && layout == nullptr) status = TARN_ERR_NO_MEMORY;
    if (status == TARN_OK) {
        layout->PartitionCount = 4 * tables;
        // An existing signature is kept, since changing it would give the disk a new identity. A
        // disk without one gets one now, and m_Signature takes it over only after the write has
        // succeeded.
        layout->Signature = m_Signature != 0 ? m_Signature : MakeDiskSignature(g.disk);
        // Empty entries are marked as well, so the slot of a deleted partition is written as empty
        // instead of being passed over.
        for (u32 i = 0; i < layout->PartitionCount; ++i) layout->PartitionEntry[i].RewritePartition = 1;
        for (u32 i = 0; i < 4; ++i) {
            if (slots[i].PartitionType == 0) continue;
            PARTITION_INFORMATION& e = layout->PartitionEntry[i];
            e = slots[i];
            // A primary partition counts its hidden sectors from the start of the disk: a start of
            // 1 MiB with 512-byte sectors gives 2048.
            e.HiddenSectors = static_cast<u32>(static_cast<u64>(e.StartingOffset) >> g.shift);
            e.RewritePartition = 1;
        }
        const u64 extStart = extended != nullptr ? static_cast<u64>(extended->StartingOffset) : 0;
        u32 table = 1;
        // Fills the entry that leads to the boot record of logical i. Its extent runs from that
        // record to the end of the partition, and its distance is counted from the start of the
        // extended partition, not from the record that holds the link. A record 512 MiB into the
        // extended partition gives 1048576 sectors of 512 bytes.
        auto link = [&](PARTITION_INFORMATION& e, u32 i) {
            const u64 end = static_cast<u64>(logicals[i].StartingOffset) + static_cast<u64>(logicals[i].PartitionLength);
            e.PartitionType = 0x05;
            e.StartingOffset = static_cast<i64>(records[i]);
            e.PartitionLength = static_cast<i64>(end - records[i]);
            e.HiddenSectors = static_cast<u32>((records[i] - extStart) >> g.shift);
            e.RewritePartition = 1;
        };
        if (linkOnly) link(layout->PartitionEntry[4 * table++], 0);
        // In each table the first entry is the logical partition and the second the link to the
        // next one; the last table has no link. With three logicals and no link-only record, the
        // partitions sit in entries 4, 8 and 12 and the links in 5 and 9.
        for (u32 i = 0; i < logicalCount; ++i, ++table) {
            PARTITION_INFORMATION& e = layout->PartitionEntry[4 * table];
            e = logicals[i];
            // Computed again because the record may have been placed somewhere other than where
            // the item's entry says. The item learns the new distance later, through
            // RefreshEntries.
            e.HiddenSectors = static_cast<u32>((static_cast<u64>(e.StartingOffset) - records[i]) >> g.shift);
            e.RewritePartition = 1;
            if (i + 1 < logicalCount) link(layout->PartitionEntry[4 * table + 1], i + 1);
        }
    }
    // The wipe comes before the table is written, so if it fails the new partition never appears.
    // An extended partition is left out, as its first sector receives a boot record instead.
    if (status == TARN_OK && extra != nullptr && !IsExtendedType(extra->PartitionType)) {
        // A new partition starts clean: no old file system shows through it.
        u64 at = static_cast<u64>(extra->StartingOffset);
        status = WipePartitionStart(g.disk, m_pMemoryManager, &at, static_cast<u64>(extra->PartitionLength));
    }
    if (status == TARN_OK) status = WriteMbrBootCode(g.disk, m_pMemoryManager, false);
    if (status == TARN_OK) {
        FDiskTrace(m_LogCookie, "Set new drivelayout...");
        DumpDriveLayout(layout, m_LogCookie, g.drive.DiskNumber, g.shift);
        status = WriteDriveLayout(g.disk, m_pMemoryManager, m_LogCookie, &g.drive, layout);
        if (status == TARN_OK) m_Signature = layout->Signature;
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Makes a partition inside a gap. Kind 0 is a primary, 1 an extended and 2 a logical partition;
// the first two need a gap on the disk level and the last one a gap inside the extended partition.
// The method itself adds no item for the new partition: the gap gives way, and made reports the
// extent and type.
u32 CMbrDiskItem::CreatePartition(CMbrPartItem* gap, const CreateRequest& input, PARTITION_INFORMATION_EX* made) {
    const DiskGeometry& g = m_Geometry;
    if (g.disk->IsReadOnly()) return FDISK_REPORT(TARN_ERR_READ_ONLY);
    u32 status = VerifyLayout();
    if (status != TARN_OK) return FDISK_REPORT(status);
    const u32 kind = input.Kind;
    u32 primaries = 0;
    for (CItem* child = FirstChild(); child != nullptr; child = child->NextSibling())
        if (!AsMbrPart(child)->IsFree()) ++primaries;
    if (gap->IsPrimary()) {
        if (kind != 0 && kind != 1) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        if (primaries >= 4) return FDISK_REPORT(FDISK_ERR_PRIMARY_LIMIT);
        if (kind == 1 && Extended() != nullptr) return FDISK_REPORT(FDISK_ERR_EXTENDED_EXISTS);
    } else if (kind != 2) {
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    const u64 gapStart = gap->Start();
    const u64 gapEnd = gap->End();
    const u64 offset = input.Offset;
    u64 start = gapStart;
    if (offset != 0) {
        // An offset past the gap is refused before it is added to gapStart, so the sum stays
        // inside the gap. Rounding down may still land before the gap, and then the start of the
        // gap is kept.
        if (offset > gap->Length()) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        const u64 rounded = g.RoundDown(gapStart + offset);
        if (rounded > gapStart) start = rounded;
    }
    // The first track holds the MBR itself, so no partition may begin in it.
    if (start < g.bytesPerTrack) start = g.bytesPerTrack;
    start = g.RoundUp(start);
    // The first free slot is searched for primary and extended partitions. A logical partition
    // leaves this at 0, and SetDriveLayout does not look at the slot for it.
    u32 slot = 0;
    if (kind != 2) {
        bool taken[4] = {};
        for (CItem* child = FirstChild(); child != nullptr; child = child->NextSibling()) {
            const CMbrPartItem* part = AsMbrPart(child);
            if (part->IsFree()) continue;
            if (part->Slot() >= 4 || taken[part->Slot()]) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
            taken[part->Slot()] = true;
        }
        while (slot < 4 && taken[slot]) ++slot;
        if (slot == 4) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    u64 size = input.Size();
    const u64 cap = 0xFFFFFFFFull << g.shift;
    if (size > cap) size = cap;
    if (size == 0 || start >= gapEnd) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // A request larger than the rest of the gap takes that rest. The remainder can be computed by
    // subtraction because start is known to lie before gapEnd at this point. Rounding up may
    // overshoot the gap, which the next line takes back.
    u64 end = size > gapEnd - start ? gapEnd : g.RoundUp(start + size);
    if (end > gapEnd) end = g.RoundDown(gapEnd);
    if (end <= start) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // Never smaller than the create limits allow: that is also what keeps the wipe of the
    // new partition's first sectors inside it.
    u64 limits[2];
    MbrCreateLimits(g, gapStart, gapEnd, limits);
    if (limits[1] == 0 || end - start < limits[0]) {
        FDiskTrace(m_LogCookie, "Mbr: a partition of 0x%llx bytes is below the smallest size 0x%llx of the gap",
                   static_cast<unsigned long long>(end - start), static_cast<unsigned long long>(limits[0]));
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    // Both numbers are stored as 32-bit sector counts, so a partition starting beyond that range
    // cannot be described even when its length fits.
    if ((start >> g.shift) > 0xFFFFFFFFull || ((end - start) >> g.shift) > 0xFFFFFFFFull) {
        FDiskTrace(m_LogCookie, "Failed to create MBR partition: [%llx, + %llx) does not fit in 32 bits",
                   static_cast<unsigned long long>(start), static_cast<unsigned long long>(end - start));
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    PARTITION_INFORMATION entry = {};
    entry.StartingOffset = static_cast<i64>(start);
    entry.PartitionLength = static_cast<i64>(end - start);
    // The extended partition gets the LBA form of the type, 0x0F. Primary and logical partitions
    // start as 0x04, and SetPartitionType can change that later.
    entry.PartitionType = kind == 1 ? 0x0F : 0x04;
    entry.RecognizedPartition = 1;
    entry.RewritePartition = 1;

    // Remainders too small for a gap item of their own are dropped. In a gap from 1 to 1025 MiB, a
    // partition from 101 to 301 MiB leaves 100 MiB before it and 724 MiB after it, provided a
    // cylinder is smaller than both.
    const bool before = start - gapStart > g.bytesPerCylinder;
    const bool after = gapEnd > end && gapEnd - end >= g.bytesPerCylinder;
    status = SetDriveLayout(&entry, slot, kind != 2, nullptr);
    if (status != TARN_OK) return FDISK_REPORT(status);

    // The partition is already on the disk here. A failure while changing the items is therefore
    // held back until made has been filled, so the caller still learns where the partition lies.
    const u32 result = GiveWayToPartition(gap, before ? start - gapStart : 0, end, after ? gapEnd - end : 0);
    if (made != nullptr) {
        *made = {};
        made->PartitionStyle = PARTITION_STYLE_MBR;
        made->StartingOffset = entry.StartingOffset;
        made->PartitionLength = entry.PartitionLength;
        made->RewritePartition = 1;
        made->Mbr.PartitionType = entry.PartitionType;
        made->Mbr.RecognizedPartition = 1;
        made->Mbr.HiddenSectors = static_cast<u32>(start >> g.shift);
    }
    if (result != TARN_OK) return FDISK_REPORT(result);
    return TARN_OK;
}

// Removes a partition from the table first and from the tree second. Its space joins the free
// items beside it, or the item stays and becomes a gap itself.
u32 CMbrDiskItem::DeletePartition(CMbrPartItem* item) {
    if (m_Geometry.disk->IsReadOnly()) return FDISK_REPORT(TARN_ERR_READ_ONLY);
    // An extended partition goes only without its logical partitions.
    for (CItem* child = item->FirstChild(); child != nullptr; child = child->NextSibling())
        if (!AsMbrPart(child)->IsFree()) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status = VerifyLayout();
    if (status != TARN_OK) return FDISK_REPORT(status);
    status = SetDriveLayout(nullptr, 0, false, item);
    if (status != TARN_OK) return FDISK_REPORT(status);
    item->ReleaseSubtree(1, 1);  // the free items inside an extended partition
    // Fetched before the join, after which the item may no longer belong to the tree.
    CItem* parent = item->Parent();
    if (!JoinFreeNeighbours(item, AsMbrPart)) {
        // With no free neighbour to join, the item keeps its extent and turns into a gap: type 0
        // is how AddPart marks one too. The number and flags are cleared so that nothing of the
        // old partition is reported.
        PARTITION_INFORMATION& e = item->Entry();
        e.PartitionType = 0;
        e.PartitionNumber = 0;
        e.BootIndicator = 0;
        e.RecognizedPartition = 0;
        e.RewritePartition = 0;
        if (parent != nullptr) static_cast<CItem*>(parent)->SetChanged(1);
        item->NotifyUsers(FDISK_NOTIFY_EXTENT_CHANGED, 0);
    }
    return TARN_OK;
}

// Changes the type byte of one partition without composing a new table. The fresh layout is
// searched for an entry with the item's extent, and no match means that the item and the disk
// disagree. Type 0 is refused, since it would turn the partition into free space.
u32 CMbrDiskItem::SetPartitionType(CMbrPartItem* item, u8 type) {
    if (item == nullptr || type == 0 || item->IsFree()) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // A partition does not become a chain of boot records, nor the chain a partition.
    if (IsExtendedType(type) != IsExtendedType(item->Entry().PartitionType)) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    if (m_Geometry.disk->IsReadOnly()) return FDISK_REPORT(TARN_ERR_READ_ONLY);
    u32 status = ReadLayout();
    if (status != TARN_OK) return FDISK_REPORT(status);
    FDiskTrace(m_LogCookie, "Original drivelayout...");
    DumpDriveLayout(m_pLayout, m_LogCookie, m_Geometry.drive.DiskNumber, m_Geometry.shift);
    PARTITION_INFORMATION* found = nullptr;
    const u32 count = m_pLayout->PartitionCount;
    // A primary item is searched for in the first four entries and a logical one from the fifth
    // on, where links are passed over. The bound also covers a layout of fewer than four entries.
    for (u32 i = item->IsPrimary() ? 0 : 4; i < (item->IsPrimary() ? (count < 4 ? count : 4) : count) && found == nullptr; ++i) {
        PARTITION_INFORMATION& e = m_pLayout->PartitionEntry[i];
        if (e.PartitionType != 0 && (item->IsPrimary() || !IsExtendedType(e.PartitionType)) &&
            SameExtent(e, item->Entry()))
            found = &e;
    }
    if (found == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    if (found->PartitionType == type) return TARN_OK;
    // All marks are cleared first, so the changed entry is the one marked for rewriting. This is
    // the opposite of SetDriveLayout, which marks every entry.
    for (u32 i = 0; i < count; ++i) m_pLayout->PartitionEntry[i].RewritePartition = 0;
    found->PartitionType = type;
    found->RewritePartition = 1;
    status = WriteDriveLayout(m_Geometry.disk, m_pMemoryManager, m_LogCookie, &m_Geometry.drive, m_pLayout);
    if (status != TARN_OK) return FDISK_REPORT(status);
    item->Entry().PartitionType = type;
    item->NotifyUsers(FDISK_NOTIFY_EXTENT_CHANGED, 0);
    return TARN_OK;
}

// ---- resize, move and grow ----

namespace {

// Where the boot record in front of a logical partition lies (HiddenSectors is its
// distance from it).
u64 RecordOf(const CMbrPartItem* logical, u8 shift) {
    const u64 distance = static_cast<u64>(logical->Entry().HiddenSectors) << shift;
    return distance <= logical->Start() ? logical->Start() - distance : logical->Start();
}

}  // namespace

// Copies the hidden sector count and the partition number from the table on the disk into the
// items with the same extent. It is needed after a write, because SetDriveLayout works on copies
// and may have moved boot records. An item without a match keeps its old values.
u32 CMbrDiskItem::RefreshEntries() {
    u32 status = ReadLayout();
    if (status != TARN_OK) return FDISK_REPORT(status);
    const u32 count = m_pLayout->PartitionCount;
    auto refresh = [&](CMbrPartItem* part, u32 from, u32 to) {
        if (part->IsFree()) return;
        for (u32 i = from; i < to && i < count; ++i) {
            const PARTITION_INFORMATION& e = m_pLayout->PartitionEntry[i];
            if (e.PartitionType == 0 || (i >= 4 && IsExtendedType(e.PartitionType)) || !SameExtent(e, part->Entry()))
                continue;
            part->Entry().HiddenSectors = e.HiddenSectors;
            part->Entry().PartitionNumber = e.PartitionNumber;
            return;
        }
    };
    for (CItem* child = FirstChild(); child != nullptr; child = child->NextSibling()) {
        refresh(AsMbrPart(child), 0, 4);
        if (!AsMbrPart(child)->IsExtended()) continue;
        for (CItem* logical = child->FirstChild(); logical != nullptr; logical = logical->NextSibling())
            refresh(AsMbrPart(logical), 4, count);
    }
    return TARN_OK;
}

// Works out which gaps should exist beside the partitions on one level, then has ReconcileGaps
// bring the gap items in line. A null argument means the disk level. The partition items stay,
// which is what sets this apart from a new build. The children must be in disk order for the
// cursor to work.
u32 CMbrDiskItem::ReconcileChildren(CMbrPartItem* extended) {
    const DiskGeometry& g = m_Geometry;
    CItem* parent = extended != nullptr ? static_cast<CItem*>(extended) : this;
    u32 used = 0;
    for (CItem* child = parent->FirstChild(); child != nullptr; child = child->NextSibling())
        if (!AsMbrPart(child)->IsFree()) ++used;
    // At most one gap lies before each partition and one after the last, so used + 1 records are
    // enough, and the size is never 0 for an empty level.
    TARN::Ledra2::CScratch scratch(m_pMemoryManager, (used + 1) * static_cast<u32>(sizeof(GapExtent)), 0);
    auto* gaps = reinterpret_cast<GapExtent*>(scratch.Get());
    if (gaps == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    // The rules of BuildChildren and BuildLogicalChildren: a gap is wider than one
    // cylinder; inside the extended partition it ends at the next boot record.
    u32 count = 0;
    u64 cursor = extended != nullptr ? g.RoundUp(extended->Start() + g.bytesPerTrack) : g.bytesPerTrack;
    const u64 end = extended != nullptr ? extended->End() : g.diskSize;
    for (CItem* child = parent->FirstChild(); child != nullptr; child = child->NextSibling()) {
        const CMbrPartItem* part = AsMbrPart(child);
        if (part->IsFree()) continue;
        const u64 record = extended != nullptr ? RecordOf(part, g.shift) : part->Start();
        const u64 gapEnd = record >= cursor ? record : part->Start();
        if (cursor + g.bytesPerCylinder < gapEnd) gaps[count++] = {cursor, gapEnd - cursor};
        const u64 next = extended != nullptr ? g.RoundUp(part->End() + g.bytesPerTrack) : g.RoundUp(part->End());
        if (next > cursor) cursor = next;
    }
    if (cursor + g.bytesPerCylinder < end) gaps[count++] = {cursor, end - cursor};
    const bool primary = extended == nullptr;
    u32 status = ReconcileGaps(parent, gaps, count, AsMbrPart, [&](u64 start, u64 length) {
        return AddPart(parent, nullptr, 0, primary, start, length);
    });
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

void CMbrDiskItem::DumpKeptLayout() { DumpDriveLayout(m_pLayout, m_LogCookie, m_Geometry.drive.DiskNumber, m_Geometry.shift); }

// SetDriveLayout takes extents from the items, so a resized or moved partition must already carry
// its new extent in its entry when this is called.
u32 CMbrDiskItem::WriteTable(const Moved*) {
    u32 status = SetDriveLayout(nullptr, 0, false, nullptr);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CMbrDiskItem::FollowExtent(CTablePartItem* changed, const Moved*) {
    // The entries of the items take the numbers the table now gives them, and the gaps
    // beside the partition (and inside it, for the extended partition) follow.
    auto* item = static_cast<CMbrPartItem*>(changed);
    // This has to come first: ReconcileChildren finds boot records through HiddenSectors, and old
    // distances would put the ends of the gaps in the wrong place.
    u32 status = RefreshEntries();
    CMbrPartItem* container = item->IsPrimary() ? nullptr : AsMbrPart(item->Parent());
    if (status == TARN_OK) status = ReconcileChildren(container);
    if (status == TARN_OK && item->IsExtended()) status = ReconcileChildren(item);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Derives from the two neighbours how far a partition may reach, and leaves the checks of the
// request and the change itself to FitAndApply. The neighbours are items, so this relies on the
// children being in disk order.
u32 CMbrDiskItem::ResizeExtent(CTablePartItem* changed, const ResizeRequest* input, bool perform, ResizeRequest* output) {
    auto* item = static_cast<CMbrPartItem*>(changed);
    const DiskGeometry& g = m_Geometry;
    const bool logical = !item->IsPrimary();
    const CMbrPartItem* container = logical ? AsMbrPart(item->Parent()) : nullptr;
    if (logical && (container == nullptr || !container->IsExtended())) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    CItem* prevItem = item->PrevSibling();
    CItem* nextItem = item->NextSibling();
    const CMbrPartItem* prev = prevItem != nullptr ? AsMbrPart(prevItem) : nullptr;
    const CMbrPartItem* next = nextItem != nullptr ? AsMbrPart(nextItem) : nullptr;
    const u64 oldStart = item->Start();
    const u64 oldEnd = item->End();

    // The room the partition may take: after the partition before it (a logical one also
    // leaves a sector for its own boot record) or the free space before it, and up to the
    // next partition (a logical one's boot record) or the end of the free space after it;
    // never before the first track nor past the disk (a logical: its extended partition).
    const u64 floor = logical ? container->Start() + g.sectorSize
                              : (g.bytesPerTrack > g.sectorSize ? g.bytesPerTrack : g.sectorSize);
    const u64 ceiling = logical ? container->End() : g.diskSize;
    // A free neighbour offers its whole extent. Behind a used one the room starts at its rounded
    // end, plus one sector for a logical partition. The floor is applied afterwards, as a gap may
    // begin before it.
    u64 lower = prev == nullptr ? floor : prev->IsFree() ? prev->Start() : g.RoundUp(prev->End()) + (logical ? g.sectorSize : 0);
    if (lower < floor) lower = floor;
    u64 upper = next == nullptr ? ceiling : next->IsFree() ? next->End() : logical ? RecordOf(next, g.shift) : next->Start();
    if (upper > ceiling) upper = ceiling;
    upper = g.RoundDown(upper);
    // An extended partition keeps holding its logical partitions and their boot records;
    // an entry holds 32-bit sector numbers.
    ResizeRoom room = {lower, upper};
    room.lengthLimit = 0xFFFFFFFFull << g.shift;
    room.startSectorLimit = 0xFFFFFFFFull;
    // The inner range grows to cover the lowest boot record and the highest end among the logical
    // partitions. Free items do not count, so an empty extended partition sets no inner range
    // here.
    if (item->IsExtended()) {
        for (CItem* child = item->FirstChild(); child != nullptr; child = child->NextSibling()) {
            const CMbrPartItem* part = AsMbrPart(child);
            if (part->IsFree()) continue;
            const u64 record = RecordOf(part, g.shift);
            if (record < room.innerStart) room.innerStart = record;
            if (part->End() > room.innerEnd) room.innerEnd = part->End();
        }
    }

    // The limits: back to the start of the free space before, on to the end of the free
    // space after (or of the room when nothing follows).
    i64 delta = 0;
    // Take free space from 1 to 101 MiB, the partition from 101 to 201 and free space on to 301.
    // Delta is then -100 MiB and reach 301 MiB, so the largest length is 300 MiB, if rounding
    // leaves these values alone. With a used partition behind it, reach stays at the old end.
    if (prev != nullptr && prev->IsFree() && lower < oldStart) delta = -static_cast<i64>(oldStart - lower);
    const u64 reach = next == nullptr || next->IsFree() ? upper : oldEnd;
    return FitAndApply(item, room, delta, reach - (oldStart + delta), input, perform, output);
}

// Brings the item up to date after its partition has grown in the table on the disk. SameExtent
// cannot find the entry, as the lengths differ by design, so it is matched by start and partition
// number and must be longer than the item. No match leaves the item as it is and is not an error.
u32 CMbrDiskItem::TakeGrownLength(CTablePartItem* grown) {
    auto* item = static_cast<CMbrPartItem*>(grown);
    u32 status = ReadLayout();
    if (status != TARN_OK) return FDISK_REPORT(status);
    const u32 count = m_pLayout->PartitionCount;
    const u32 from = item->IsPrimary() ? 0 : 4;
    const u32 to = item->IsPrimary() ? (count < 4 ? count : 4) : count;
    for (u32 i = from; i < to; ++i) {
        const PARTITION_INFORMATION& e = m_pLayout->PartitionEntry[i];
        if (e.PartitionType == 0 || e.StartingOffset != item->Entry().StartingOffset ||
            e.PartitionNumber != item->Entry().PartitionNumber || e.PartitionLength <= item->Entry().PartitionLength)
            continue;
        item->Entry().PartitionLength = e.PartitionLength;
        item->NotifyUsers(FDISK_NOTIFY_EXTENT_CHANGED, 0);
        break;
    }
    return TARN_OK;
}

// Makes a gap on the same level as the given partition, taking the parent and the primary flag
// from it.
CTablePartItem* CMbrDiskItem::NewGap(CTablePartItem* like, u64 start, u64 length) {
    auto* part = static_cast<CMbrPartItem*>(like);
    return AddPart(part->Parent(), nullptr, 0, part->IsPrimary(), start, length);
}

// Answers from the layout read last, without going to the disk. With no layout there is nothing to
// report, and the caller's buffer is left untouched.
u32 CMbrDiskItem::GetExtents(FDISK_EXTENTS* extents, u32 capacity) {
    if (m_pLayout == nullptr) return TARN_OK;
    u32 status = GetLayoutExtents(m_pLayout, nullptr, m_Geometry.shift, m_Geometry.disk,
                                  m_pMemoryManager, m_LogCookie, extents, capacity);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CMbrDiskItem::IsBlank(bool* blank) {
    // The table on the disk, not the items: a partition made since the last rescan is not
    // among them yet, and a format would drop it all the same.
    *blank = false;
    u32 status = ReadLayout();
    if (status != TARN_OK) return FDISK_REPORT(status);
    for (u32 i = 0; i < m_pLayout->PartitionCount; ++i)
        if (m_pLayout->PartitionEntry[i].PartitionType != 0) return TARN_OK;
    *blank = true;
    return TARN_OK;
}

namespace {

// The information record and the changed flag: alike for every disk and partition item.
bool AnswerItemState(CItem* item, u32 code, u32 infoSize, void* output, u32 outputSize, u32* returned,
                     u32* status) {
    switch (code) {
        // The 8 bytes are the part of the information record in front of the data that depends on
        // the item kind, and infoSize is the size of that data.
        case FDISK_IOCTL_GET_INFO:
            *status = AnswerInfo(item, 8 + infoSize, output, outputSize, returned);
            return true;
        case FDISK_IOCTL_GET_CHANGED:
            *status = AnswerU32(item->Changed(), output, outputSize, returned);
            return true;
        default:
            return false;
    }
}

}  // namespace

bool AnswerDiskItemRequest(CItem* item, const DiskGeometry& geometry, u32 code, u32 infoSize, void* output,
                           u32 outputSize, u32* returned, u32* status) {
    // The order matters only for codes both would know: once the item state has answered, the
    // geometry is not asked.
    return AnswerItemState(item, code, infoSize, output, outputSize, returned, status) ||
           geometry.AnswerDiskRequest(code, output, outputSize, returned, status);
}

bool AnswerPartItemRequest(CItem* item, const DiskGeometry& geometry, u32 code, u64 start, u64 length,
                           u32 infoSize, const void* input, u32 inputSize, void* output, u32 outputSize,
                           u32* returned, u32* status) {
    return AnswerItemState(item, code, infoSize, output, outputSize, returned, status) ||
           geometry.AnswerPartRequest(code, start, length, input, inputSize, output, outputSize, returned, status);
}

u32 ReformatDiskItem(CItem* diskItem, const DiskGeometry& geometry, u32 style) {
    CItem* parent = diskItem->Parent();
    if (parent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // The geometry belongs to the item that goes away.
    const DiskGeometry g = geometry;
    // The parent of a disk item must be the computer item, as the cast is unchecked. After this
    // call diskItem and the geometry reference may be gone, so only the local copy and the status
    // may be used.
    u32 status = static_cast<CComputerItem*>(parent)->ReformatDisk(diskItem, style, g.disk, g.diskIndex, g.drive);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 AnswerGapCreateOptions(bool gap, void* output, u32 outputSize, u32* returned) {
    if (!gap) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    if (output == nullptr || outputSize < 6) return FDISK_REPORT(TARN_ERR_BUFFER_TOO_SMALL);
    static_cast<u8*>(output)[0] = 1;
    // Byte 2 has the meaning it has in the answer of CMbrPartItem: a plain partition can be made
    // in this gap.
    static_cast<u8*>(output)[2] = 1;
    if (returned != nullptr) *returned = 6;
    return TARN_OK;
}

u32 AnswerGapCreateLimits(u64 length, void* output, u32 outputSize, u32* returned) {
    u64 limits[2] = {kGapCreateMinimum, length};
    u32 status = AnswerRecord(limits, sizeof limits, output, outputSize, returned);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 ConvertToDynamic(CItem* diskItem, const DiskGeometry& geometry) {
    // The item goes away whatever the result; the disk shows again after a rescan.
    const DiskGeometry g = geometry;
    // The memory manager and the log cookie come from the item, so this must run before the item
    // is released below.
    u32 status = PrepareDynamicLayout(g.disk, diskItem->GetMemoryManager(), diskItem->LogCookie(), &g.drive);
    diskItem->ReleaseSubtree(1, 0);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Reads the table and adds items for it. Old children have to be released beforehand, because
// BuildChildren does not remove them.
u32 CMbrDiskItem::Rebuild() {
    u32 status = ReadLayout();
    if (status == TARN_OK) status = BuildChildren();
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CMbrDiskItem::AnswerTableRequest(u32, const void*, u32, void*, u32, u32*) {
    // An MBR disk has no requests of its own beside those every table disk answers; any
    // other code is one it does not know.
    return FDISK_REPORT(TARN_ERR_NOT_IMPLEMENTED);
}

CMbrPartItem::CMbrPartItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent,
                           IFDiskManager* manager, CMbrDiskItem* disk,
                           const PARTITION_INFORMATION& entry, u32 slot, bool primary)
    : CTablePartItem(memoryManager, logCookie, parent, manager),
      m_Entry(entry),
      m_Slot(slot),
      m_pDisk(disk),
      m_Primary(primary) {}

// Only a primary entry can be the extended partition. Logical items fail this test whatever their
// type.
bool CMbrPartItem::IsExtended() const { return m_Primary && IsExtendedType(m_Entry.PartitionType); }

u32 CMbrPartItem::GetKind() {
    if (!m_Primary) return FDISK_ITEM_MBR_LOGICAL;
    return IsExtendedType(m_Entry.PartitionType) ? FDISK_ITEM_MBR_EXTENDED : FDISK_ITEM_MBR_PRIMARY;
}

// Asks upwards through the parents: a logical partition reaches the disk by way of its extended
// partition. An item that has been taken out of the tree gets null.
api::IDeviceRWBlock* CMbrPartItem::GetDiskRWBlock() {
    return m_pParent != nullptr ? m_pParent->GetDiskRWBlock() : nullptr;
}

u32 CMbrPartItem::GetInfo(void* output) {
    auto* info = static_cast<FDISK_ITEM_INFO*>(output);
    info->ItemKind = GetKind();
    std::memset(&info->MbrPart, 0, sizeof info->MbrPart);
    info->MbrPart.Entry = m_Entry;
    info->MbrPart.SlotIndex = m_Slot;
    return TARN_OK;
}

// Opens a block device over the item's extent on the disk. Start and length are read now, so a
// later resize of the item does not alter the values passed here.
u32 CMbrPartItem::CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) {
    api::IDeviceRWBlock* disk = GetDiskRWBlock();
    if (disk == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u64 start = Start();
    u64 length = Length();
    u32 status = CreatePartRWBlock(disk, m_pMemoryManager, m_LogCookie, &start, &length, readOnly, block);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CMbrPartItem::IoControl(u32 code, const void* input, u32 inputSize, void* output,
                            u32 outputSize, u32* returned) {
    ClearReturned(returned);
    // An item the tree has let go of no longer knows its disk.
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    const DiskGeometry& g = m_pDisk->Geometry();
    u32 status = TARN_OK;
    // The requests shared by all partition items are tried first; the switch below sees only the
    // codes they did not take.
    if (AnswerPartItemRequest(this, g, code, Start(), Length(), sizeof(FDISK_MBR_PART_INFO), input, inputSize, output,
                              outputSize, returned, &status)) {
        if (status != TARN_OK) return FDISK_REPORT(status);
        return TARN_OK;
    }
    switch (code) {
        case FDISK_IOCTL_RESCAN:
            // The old children go first because BuildLogicalChildren only adds. Any other
            // partition simply ends up without children.
            ReleaseSubtree(1, 1);
            status = TARN_OK;
            if (IsExtended()) {
                status = m_pDisk->ReadLayout();
                if (status == TARN_OK && m_pDisk->Layout()->PartitionCount > 4)
                    status = m_pDisk->BuildLogicalChildren(this, 4);
            }
            break;
        case FDISK_IOCTL_CAN_SET_TYPE:
            status = AnswerU32(1, output, outputSize, returned);
            break;
        case FDISK_IOCTL_GET_CREATE_OPTIONS: {
            if (!IsFree()) {
                status = TARN_ERR_BAD_PARAMS;
                break;
            }
            u32 primaries = 0;
            bool hasExtended = false;
            for (CItem* child = m_pDisk->FirstChild(); child != nullptr; child = child->NextSibling()) {
                auto* part = static_cast<CMbrPartItem*>(child);
                if (part->IsFree()) continue;
                ++primaries;
                hasExtended = hasExtended || part->IsExtended();
            }
            u8 options[6] = {1, 0, 0, 0, 0, 0};
            // Byte 2 + kind tells whether that kind can be made here: 2 for a primary, 3 for an
            // extended and 4 for a logical partition. A gap inside the extended partition offers
            // only the last.
            options[2] = (m_Primary && primaries < 4) ? 1 : 0;
            options[3] = (m_Primary && !hasExtended) ? 1 : 0;
            options[4] = m_Primary ? 0 : 1;
            status = AnswerRecord(options, sizeof options, output, outputSize, returned);
            break;
        }
        case FDISK_IOCTL_GET_CREATE_LIMITS: {
            if (!IsFree() || input == nullptr || inputSize < 4) {
                status = TARN_ERR_BAD_PARAMS;
                break;
            }
            // The input names the kind of partition to be made. It is checked for range, but the
            // limits are the same for all three kinds.
            u32 kind = TARN::LoadLe32(input);
            if (kind > 2) {
                status = TARN_ERR_BAD_PARAMS;
                break;
            }
            u64 limits[2] = {0, 0};
            // CreatePartition checks its result with the same function and the same gap ends, so
            // the smallest size reported here is the one it enforces.
            MbrCreateLimits(g, Start(), End(), limits);
            status = AnswerRecord(limits, sizeof limits, output, outputSize, returned);
            break;
        }
        case FDISK_IOCTL_SET_TYPE:
            if (input == nullptr || inputSize < 1) {
                status = TARN_ERR_BUFFER_TOO_SMALL;
                break;
            }
            status = m_pDisk->SetPartitionType(this, *static_cast<const u8*>(input));
            break;
        case FDISK_IOCTL_CAN_DELETE: {
            bool holdsLogical = false;
            for (CItem* child = FirstChild(); child != nullptr; child = child->NextSibling())
                holdsLogical = holdsLogical || !static_cast<CMbrPartItem*>(child)->IsFree();
            // Only an extended partition that still holds a used logical one answers 0, in line
            // with the refusal in DeletePartition. Gaps inside it do not stand in the way.
            status = AnswerU32(IsExtended() && holdsLogical ? 0 : 1, output, outputSize, returned);
            break;
        }
        case FDISK_IOCTL_GROW:
            status = AnswerGrow(this, m_pDisk, input, inputSize);
            break;
        default:
            // A create, delete or resize, as on every table; anything else is refused.
            if (!AnswerPartEdit(this, m_pDisk, code, input, inputSize, output, outputSize, returned, &status))
                status = TARN_ERR_BAD_PARAMS;
            break;
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

}  // namespace fdisk

// The Apple-map disk and partition items: children from the map, records, block devices,
// and the requests that create, delete, resize and move partitions.
//
// Every change is written first: a create or delete plans on copies of the entries and
// changes the items only after the map is on the disk, a resize gives the item its old
// extent back when the write fails, so a failing write leaves the tree as it was.
#include "apt/aptitem.h"

#include <cstring>

#include "apt/apttable.h"
#include "computer.h"
#include "formats.h"
#include "gapedits.h"
#include "gpttable.h"
#include "layout.h"
#include "trace.h"

namespace fdisk {

static constexpr const char kSourceTag[] = "fdisk2\\src\\apt\\aptitem";

namespace {

constexpr u64 kMiB = 0x100000;

CAptPartItem* AsPart(CItem* item) { return static_cast<CAptPartItem*>(item); }

void SetText(char* field, u32 width, const char* text) {
    std::memset(field, 0, width);
    std::memcpy(field, text, std::strlen(text) + 1);
}

}  // namespace

// ---- the disk ----

CAptDiskItem::CAptDiskItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent, IFDiskManager* manager,
                           api::IDeviceRWBlock* disk, u32 diskIndex, const FDISK_DRIVE_INFO& drive)
    : CTableDiskItem(memoryManager, logCookie, parent, manager, disk, diskIndex, drive) {}

CAptDiskItem::~CAptDiskItem() { m_pMemoryManager->Free(m_pLayout); }

u64 CAptDiskItem::MapEnd() const {
    return m_MapDiskSize < m_Geometry.diskSize ? m_MapDiskSize : m_Geometry.diskSize;
}

void CAptDiskItem::DumpKeptLayout() {
    DumpDriveLayoutEx(m_pLayout, m_LogCookie, m_Geometry.drive.DiskNumber, m_Geometry.shift);
}

u32 CAptDiskItem::GetInfo(void* output) {
    auto* info = static_cast<FDISK_ITEM_INFO*>(output);
    info->ItemKind = FDISK_ITEM_APT_DISK;
    info->AptDisk.Drive = m_Geometry.drive;
    info->AptDisk.MapDiskSize = m_MapDiskSize;
    return TARN_OK;
}

CAptPartItem* CAptDiskItem::AddFree(u64 start, u64 length, bool appleFree) {
    PARTITION_INFORMATION_EX gap = {};
    gap.StartingOffset = static_cast<i64>(start);
    gap.PartitionLength = static_cast<i64>(length);
    if (appleFree) {
        gap.PartitionStyle = PARTITION_STYLE_APT;
        SetText(gap.Apt.Type, 32, "Apple_Free");
    }
    return new (m_pMemoryManager, TARN_ALLOC_ZERO) CAptPartItem(m_pMemoryManager, m_LogCookie, this, m_pManager, this, gap);
}

u32 CAptDiskItem::BuildChildren(const DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (layout == nullptr || layout->PartitionStyle != PARTITION_STYLE_APT) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    m_MapDiskSize = layout->Apt.DiskSize;
    const u64 end = MapEnd();
    // The cursor never moves backwards: entries out of order or overlapping never make a
    // gap over a partition.
    u64 cursor = 0;
    for (u32 i = 0; i < layout->PartitionCount; ++i) {
        if (cursor >= end) break;
        const PARTITION_INFORMATION_EX& entry = layout->PartitionEntry[i];
        if (entry.PartitionStyle != PARTITION_STYLE_APT || IsAptFreeType(entry.Apt.Type)) continue;
        const u64 start = static_cast<u64>(entry.StartingOffset);
        const u64 length = static_cast<u64>(entry.PartitionLength);
        // A partition the drive cannot hold has no window: it is left out (and the map
        // then no longer matches the items, so it is never rewritten without it).
        if (length == 0 || start > m_Geometry.diskSize || length > m_Geometry.diskSize - start) {
            FDiskTrace(m_LogCookie, "Apt: entry %u [0x%llx, +0x%llx) is outside the disk", entry.PartitionNumber,
                       static_cast<unsigned long long>(start), static_cast<unsigned long long>(length));
            continue;
        }
        if (cursor + kMiB < start && AddFree(cursor, (start < end ? start : end) - cursor, true) == nullptr)
            return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        auto* item = new (m_pMemoryManager, TARN_ALLOC_ZERO)
            CAptPartItem(m_pMemoryManager, m_LogCookie, this, m_pManager, this, entry);
        if (item == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        if (start + length > cursor) cursor = start + length;
    }
    if (cursor + kMiB <= end && AddFree(cursor, end - cursor, true) == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    return TARN_OK;
}

u32 CAptDiskItem::ReadLayout() {
    u32 status = ReadDriveLayoutEx(m_Geometry.disk, m_pMemoryManager, m_LogCookie, &m_Geometry.drive, &m_pLayout,
                                   &m_LayoutSize);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CAptDiskItem::UsedChildren() {
    u32 used = 0;
    for (CItem* child = FirstChild(); child != nullptr; child = child->NextSibling())
        if (!AsPart(child)->IsFree()) ++used;
    return used;
}

u32 CAptDiskItem::VerifyLayout() {
    u32 status = ReadLayout();
    if (status != TARN_OK) return FDISK_REPORT(status);
    bool same = m_pLayout->PartitionStyle == PARTITION_STYLE_APT;
    for (u32 i = 0; same && i < m_pLayout->PartitionCount; ++i) {
        const PARTITION_INFORMATION_EX& e = m_pLayout->PartitionEntry[i];
        if (e.PartitionStyle != PARTITION_STYLE_APT) {
            same = false;
            break;
        }
        if (IsAptFreeType(e.Apt.Type)) continue;
        bool matched = false;
        for (CItem* child = FirstChild(); child != nullptr && !matched; child = child->NextSibling()) {
            CAptPartItem* part = AsPart(child);
            matched = !part->IsFree() && part->Entry().StartingOffset == e.StartingOffset &&
                      part->Entry().PartitionLength == e.PartitionLength;
        }
        same = matched;
    }
    for (CItem* child = FirstChild(); same && child != nullptr; child = child->NextSibling()) {
        CAptPartItem* part = AsPart(child);
        if (part->IsFree()) continue;
        bool matched = false;
        for (u32 i = 0; i < m_pLayout->PartitionCount && !matched; ++i) {
            const PARTITION_INFORMATION_EX& e = m_pLayout->PartitionEntry[i];
            matched = !IsAptFreeType(e.Apt.Type) && e.StartingOffset == part->Entry().StartingOffset &&
                      e.PartitionLength == part->Entry().PartitionLength;
        }
        same = matched;
    }
    if (!same) return FDISK_REPORT(FDISK_ERR_LAYOUT_CHANGED);
    return TARN_OK;
}

u32 CAptDiskItem::FreePartitionNumber() {
    for (u32 number = 1;; ++number) {
        bool taken = false;
        for (CItem* child = FirstChild(); child != nullptr && !taken; child = child->NextSibling())
            taken = !AsPart(child)->IsFree() && AsPart(child)->Entry().PartitionNumber == number;
        if (!taken) return number;
    }
}

u32 CAptDiskItem::SetDriveLayout(const PARTITION_INFORMATION_EX* extra, const CAptPartItem* skip) {
    u32 status = TARN_OK;
    DRIVE_LAYOUT_INFORMATION_EX* layout = LayoutFromChildren(PARTITION_STYLE_APT, kAptMaxEntries, extra, skip, &status);
    if (layout == nullptr) return FDISK_REPORT(status);
    layout->Apt.DiskSize = m_pLayout != nullptr ? m_pLayout->Apt.DiskSize : m_MapDiskSize;
    status = WriteNewLayout(layout, extra);
    m_pMemoryManager->Free(layout);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CAptDiskItem::CreatePartition(CAptPartItem* gap, const CreateRequest& input, PARTITION_INFORMATION_EX* made) {
    u32 status = VerifyLayout();
    if (status != TARN_OK) return FDISK_REPORT(status);
    if (UsedChildren() >= kAptMaxEntries) return FDISK_REPORT(FDISK_ERR_TABLE_FULL);
    const DiskGeometry& g = m_Geometry;
    const u64 gapStart = gap->Start();
    const u64 gapEnd = gap->End();
    u64 offset = input.Offset;
    if (offset != 0) {
        if (offset > gap->Length()) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        offset = g.RoundDown(gapStart + offset) - gapStart;
        if (offset < g.bytesPerCylinder) offset = 0;
    }
    u64 start = gapStart + offset;
    if (start < g.bytesPerTrack) start = g.bytesPerTrack;
    start = g.RoundUp(start);
    const u64 size = input.Size();
    if (size == 0 || start >= gapEnd) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // The end is start + size rounded to the sector (no half-cylinder addition), clipped
    // to the gap.
    u64 end = size > gapEnd - start ? gapEnd : g.RoundDown(start + size);
    if (end <= start || end - start < kGapCreateMinimum) {
        FDiskTrace(m_LogCookie, "Apt: a partition of 0x%llx bytes is below the smallest size 0x%llx",
                   static_cast<unsigned long long>(end > start ? end - start : 0),
                   static_cast<unsigned long long>(kGapCreateMinimum));
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }

    PARTITION_INFORMATION_EX entry = {};
    entry.PartitionStyle = PARTITION_STYLE_APT;
    entry.StartingOffset = static_cast<i64>(start);
    entry.PartitionLength = static_cast<i64>(end - start);
    entry.PartitionNumber = FreePartitionNumber();
    entry.RewritePartition = 1;
    std::memcpy(entry.Apt.Name, "Velmora Drive", 14);
    SetText(entry.Apt.Type, 32, "Apple_HFS");
    // The data region is the whole partition (readers refuse a partition whose data
    // region is smaller than it without saying where the rest is).
    entry.Apt.DataCount = static_cast<u32>((end - start) / kAptBlockSize);
    entry.Apt.Status = kAptStatusValid | kAptStatusAllocated | kAptStatusReadable | kAptStatusWritable;

    const u64 nextStart = gap->NextSibling() != nullptr ? AsPart(gap->NextSibling())->Start() : g.diskSize;
    const bool before = offset != 0;
    const bool after = nextStart > end && nextStart - end >= g.bytesPerCylinder;
    status = SetDriveLayout(&entry, nullptr);
    if (status != TARN_OK) return FDISK_REPORT(status);

    const u32 result = GiveWayToPartition(gap, before ? start - gapStart : 0, end, after ? nextStart - end : 0);
    if (made != nullptr) *made = entry;
    if (result != TARN_OK) return FDISK_REPORT(result);
    return TARN_OK;
}

u32 CAptDiskItem::DeletePartition(CAptPartItem* item) {
    u32 status = VerifyLayout();
    if (status != TARN_OK) return FDISK_REPORT(status);
    if (IsAptMapType(item->Entry().Apt.Type)) {
        // Without its own entry the map is no map: every partition would vanish.
        FDiskTrace(m_LogCookie, "Apt: the partition map's own entry cannot be deleted");
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    status = SetDriveLayout(nullptr, item);
    if (status != TARN_OK) return FDISK_REPORT(status);
    if (!JoinFreeNeighbours(item, AsPart)) {
        PARTITION_INFORMATION_EX& e = item->Entry();
        std::memset(&e.Apt, 0, sizeof e.Apt);
        SetText(e.Apt.Type, 32, "Apple_Free");
        e.PartitionStyle = PARTITION_STYLE_APT;
        e.PartitionNumber = 0;
        e.RewritePartition = 0;
        m_Changed = 1;
        item->NotifyUsers(FDISK_NOTIFY_EXTENT_CHANGED, 0);
    }
    return TARN_OK;
}

CTablePartItem* CAptDiskItem::NewGap(CTablePartItem*, u64 start, u64 length) { return AddFree(start, length, false); }

u32 CAptDiskItem::ResizeExtent(CTablePartItem* changed, const ResizeRequest* input, bool perform, ResizeRequest* output) {
    auto* item = static_cast<CAptPartItem*>(changed);
    const DiskGeometry& g = m_Geometry;
    CItem* prevItem = item->PrevSibling();
    CItem* nextItem = item->NextSibling();
    const CAptPartItem* prev = prevItem != nullptr ? AsPart(prevItem) : nullptr;
    const CAptPartItem* next = nextItem != nullptr ? AsPart(nextItem) : nullptr;
    const u64 oldStart = item->Start();
    // The limits: on to the end of the free space after (or of the disk when nothing
    // follows).
    u64 length = item->Length();
    if (next == nullptr) {
        if (g.diskSize > oldStart) length = g.diskSize - oldStart;
    } else if (next->IsFree()) {
        length = next->End() - oldStart;
    }
    // The map's own entry stays where the reader looks for it.
    const i64 askedDelta = input != nullptr ? input->Delta() : 0;
    const u64 askedLength = input != nullptr ? static_cast<u64>(input->Length) : length;
    if (IsAptMapType(item->Entry().Apt.Type) &&
        (askedDelta != 0 || (askedLength != item->Length() && askedLength != 1))) {
        FDiskTrace(m_LogCookie, "Apt: the partition map's own entry cannot be moved or resized");
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    // The room: from the end of the partition before it or the start of the free space
    // before it, up to the next partition or the end of the free space after it. The map
    // counts 512-byte blocks: no cylinder rule, and gaps of any size stay beside it.
    const u64 lower = prev == nullptr ? 0 : prev->IsFree() ? prev->Start() : prev->End();
    const u64 upper = next == nullptr ? g.diskSize : next->IsFree() ? next->End() : next->Start();
    const ResizeRoom room = {lower, upper};
    return FitAndApply(item, room, 0, length, input, perform, output);
}

u32 CAptDiskItem::FollowExtent(CTablePartItem* changed, const Moved* moved) {
    if (moved == nullptr) return TARN_OK;
    auto* item = static_cast<CAptPartItem*>(changed);
    item->Entry().RewritePartition = 1;
    // The free space beside the partition follows its new ends: a free item beside it
    // takes the new extent (or goes when less than a cylinder is left), and new free space
    // beside a partition gets an item of its own.
    const DiskGeometry& g = m_Geometry;
    CItem* prevItem = item->PrevSibling();
    CItem* nextItem = item->NextSibling();
    CAptPartItem* prev = prevItem != nullptr ? AsPart(prevItem) : nullptr;
    CAptPartItem* next = nextItem != nullptr ? AsPart(nextItem) : nullptr;
    const u64 start = item->Start();
    const u64 end = item->End();
    u32 result = TARN_OK;
    if (start != moved->oldStart) {
        if (prev != nullptr && prev->IsFree()) {
            if (start - prev->Start() < g.bytesPerCylinder) {
                prev->ReleaseSubtree(1, 0);
            } else {
                prev->SetExtent(prev->Start(), start - prev->Start());
                prev->NotifyUsers(FDISK_NOTIFY_EXTENT_CHANGED, 0);
            }
        } else {
            const u64 lower = prev == nullptr ? 0 : prev->End();
            CAptPartItem* gap = start > lower ? AddFree(lower, start - lower, true) : nullptr;
            if (gap != nullptr) gap->MoveBefore(item);
            else if (start > lower) result = TARN_ERR_NO_MEMORY;
        }
    }
    if (end != moved->oldStart + moved->oldLength) {
        if (next != nullptr && next->IsFree()) {
            const u64 upper = next->End();
            if (upper - end < g.bytesPerCylinder) {
                next->ReleaseSubtree(1, 0);
            } else {
                next->SetExtent(end, upper - end);
                next->NotifyUsers(FDISK_NOTIFY_EXTENT_CHANGED, 0);
            }
        } else {
            const u64 upper = next == nullptr ? g.diskSize : next->Start();
            CAptPartItem* gap = upper > end ? AddFree(end, upper - end, true) : nullptr;
            if (gap != nullptr) gap->MoveAfter(item);
            else if (upper > end) result = TARN_ERR_NO_MEMORY;
        }
    }
    if (result != TARN_OK) return FDISK_REPORT(result);
    return TARN_OK;
}

u32 CAptDiskItem::Rebuild() {
    u32 status = ReadLayout();
    if (status == TARN_OK) {
        SortLayoutEntries(m_pLayout);
        status = BuildChildren(m_pLayout);
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// ---- the partitions and gaps ----

CAptPartItem::CAptPartItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent, IFDiskManager* manager,
                           CAptDiskItem* disk, const PARTITION_INFORMATION_EX& entry)
    : CTablePartItem(memoryManager, logCookie, parent, manager), m_Entry(entry), m_pDisk(disk) {}

bool CAptPartItem::IsFree() const {
    switch (m_Entry.PartitionStyle) {
        case PARTITION_STYLE_GPT:
            return IsZeroGuid(m_Entry.Gpt.PartitionType);
        case PARTITION_STYLE_MBR:
            return m_Entry.Mbr.PartitionType == 0;
        case PARTITION_STYLE_APT:
            return IsAptFreeType(m_Entry.Apt.Type);
        default:
            return false;
    }
}

void CAptPartItem::SetExtent(u64 start, u64 length) {
    // A data region that covers the whole partition keeps covering it (and covers the old
    // extent again when the old extent comes back).
    const bool whole = !IsFree() && m_Entry.Apt.LogicalDataStart == 0 &&
                       m_Entry.Apt.DataCount == static_cast<u32>(Length() / kAptBlockSize);
    if (whole) m_Entry.Apt.DataCount = static_cast<u32>(length / kAptBlockSize);
    m_Entry.StartingOffset = static_cast<i64>(start);
    m_Entry.PartitionLength = static_cast<i64>(length);
}

api::IDeviceRWBlock* CAptPartItem::GetDiskRWBlock() {
    return m_pParent != nullptr ? m_pParent->GetDiskRWBlock() : nullptr;
}

u32 CAptPartItem::GetInfo(void* output) {
    auto* info = static_cast<FDISK_ITEM_INFO*>(output);
    info->ItemKind = FDISK_ITEM_APT_PART;
    info->AptPart = m_Entry;
    return TARN_OK;
}

u32 CAptPartItem::CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) {
    u32 status = CreateWindow(Start(), Length(), readOnly, block);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CAptPartItem::IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                            u32* returned) {
    u32 status = AnswerTablePartRequest<false>(this, m_pDisk, code, input, inputSize, output, outputSize, returned);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 MakeAptDiskItem(CComputerItem* root, api::IDeviceRWBlock* disk, u32 diskIndex, const FDISK_DRIVE_INFO& drive,
                    const DRIVE_LAYOUT_INFORMATION_EX* layout, CItem** made) {
    *made = nullptr;
    api::IMemoryManager* mm = root->GetMemoryManager();
    auto* item = new (mm, TARN_ALLOC_ZERO) CAptDiskItem(mm, root->LogCookie(), root, root->GetManager(), disk, diskIndex, drive);
    if (item == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    *made = item;
    u32 status = item->BuildChildren(layout);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

}  // namespace fdisk

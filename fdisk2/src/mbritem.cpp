// The MBR disk and partition items: children from the layout, records, block devices and
// the requests that report.
#include "mbritem.h"

#include <cstring>

#include "computer.h"
#include "formats.h"
#include "layout.h"
#include "mbrtable.h"
#include "partblock.h"
#include "scohooks.h"
#include "trace.h"

namespace fdisk {

static constexpr const char kSourceTag[] = "fdisk2\\src\\mbritem";

void DiskGeometry::Set(api::IDeviceRWBlock* block, u32 index, const FDISK_DRIVE_INFO& record) {
    disk = block;
    diskIndex = index;
    drive = record;
    shift = SectorSizeToShift(record.BytesPerSector);
    sectorSize = 1ull << shift;
    bytesPerTrack = static_cast<u64>(record.SectorsPerTrack) * record.BytesPerSector;
    bytesPerCylinder = bytesPerTrack * record.TracksPerCylinder;
    diskSize = DiskSizeBytes(record, shift);
}

u64 DiskGeometry::RoundUp(u64 offset) const {
    u64 rounded = offset + (sectorSize - 1);
    if (rounded < offset) return RoundDown(offset);  // at the top of the range
    return RoundDown(rounded);
}

bool DiskGeometry::AnswerDiskRequest(u32 code, void* output, u32 outputSize, u32* returned, u32* status) const {
    switch (code) {
        case FDISK_IOCTL_GET_DISK_NUMBER:
            *status = AnswerU32(drive.DiskNumber, output, outputSize, returned);
            return true;
        case FDISK_IOCTL_GET_SECTOR_SIZE:
            *status = AnswerU32(drive.BytesPerSector, output, outputSize, returned);
            return true;
        case FDISK_IOCTL_GET_EXTENT: {
            FDISK_ITEM_EXTENT extent = {1, 0, 0, diskSize, drive.DiskNumber, 0};
            *status = AnswerRecord(&extent, sizeof extent, output, outputSize, returned);
            return true;
        }
        default:
            return false;
    }
}

bool DiskGeometry::AnswerPartRequest(u32 code, u64 start, u64 length, const void* input, u32 inputSize,
                                     void* output, u32 outputSize, u32* returned, u32* status) const {
    switch (code) {
        case FDISK_IOCTL_GET_DISK_NUMBER:
        case FDISK_IOCTL_GET_SECTOR_SIZE:
            return AnswerDiskRequest(code, output, outputSize, returned, status);
        case FDISK_IOCTL_GET_LOCATION: {
            FDISK_ITEM_LOCATION location = {start >> shift, drive.DiskNumber, 0};
            *status = AnswerRecord(&location, sizeof location, output, outputSize, returned);
            return true;
        }
        case FDISK_IOCTL_GET_EXTENT: {
            FDISK_ITEM_EXTENT extent = {1, 0, start, length, drive.DiskNumber, 0};
            *status = AnswerRecord(&extent, sizeof extent, output, outputSize, returned);
            return true;
        }
        case FDISK_IOCTL_GET_RANGE_EXTENT: {
            if (input == nullptr || inputSize < 16) {
                *status = TARN_ERR_BAD_PARAMS;
                return true;
            }
            const u64 offset = TARN::LoadLe64(input);
            const u64 count = TARN::LoadLe64(static_cast<const u8*>(input) + 8);
            FDISK_ITEM_RANGE_EXTENT range = {1, 0, drive.DiskNumber, 0, (start >> shift) + offset, count};
            *status = AnswerRecord(&range, sizeof range, output, outputSize, returned);
            return true;
        }
        default:
            return false;
    }
}

CMbrDiskItem::CMbrDiskItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent,
                           IFDiskManager* manager, api::IDeviceRWBlock* disk, u32 diskIndex,
                           const FDISK_DRIVE_INFO& drive)
    : CItem(memoryManager, logCookie, parent, manager) {
    m_Geometry.Set(disk, diskIndex, drive);
}

CMbrDiskItem::~CMbrDiskItem() { m_pMemoryManager->Free(m_pLayout); }

u32 CMbrDiskItem::CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) {
    if (m_Geometry.disk == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u64 start = 0;
    u64 length = m_Geometry.diskSize;
    u32 status = CreatePartRWBlock(m_Geometry.disk, m_pMemoryManager, m_LogCookie, &start,
                                   &length, readOnly, block);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CMbrDiskItem::GetInfo(void* output) {
    auto* info = static_cast<FDISK_ITEM_INFO*>(output);
    info->ItemKind = FDISK_ITEM_MBR_DISK;
    std::memset(&info->MbrDisk, 0, sizeof info->MbrDisk);
    info->MbrDisk.Drive = m_Geometry.drive;
    info->MbrDisk.Signature = m_Signature;
    return TARN_OK;
}

u32 CMbrDiskItem::LoadLayout(const DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (layout == nullptr || m_Geometry.disk == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    m_pMemoryManager->Free(m_pLayout);
    m_pLayout = nullptr;
    m_LayoutSize = 0;
    u32 status = LayoutExToLayout(layout, m_pMemoryManager, &m_pLayout, &m_LayoutSize);
    if (status != TARN_OK) return FDISK_REPORT(status);
    status = BuildChildren();
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CMbrDiskItem::ReadLayout() {
    u32 status = ReadDriveLayout(m_Geometry.disk, m_pMemoryManager, m_LogCookie, &m_Geometry.drive,
                                 &m_pLayout, &m_LayoutSize);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

CMbrPartItem* CMbrDiskItem::AddPart(CItem* parent, const PARTITION_INFORMATION* entry, u32 slot,
                                    bool primary, u64 start, u64 length) {
    PARTITION_INFORMATION gap = {};
    if (entry == nullptr) {
        gap.StartingOffset = static_cast<i64>(start);
        gap.PartitionLength = static_cast<i64>(length);
        entry = &gap;
    }
    return new (m_pMemoryManager, TARN_ALLOC_ZERO)
        CMbrPartItem(m_pMemoryManager, m_LogCookie, parent, m_pManager, this, *entry, slot, primary);
}

u32 CMbrDiskItem::BuildChildren() {
    if (m_pLayout == nullptr || m_Geometry.disk == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    const DiskGeometry& g = m_Geometry;
    m_Signature = m_pLayout->Signature;

    u8 sco[4][kScoRecordSize];
    if (ReadScoDivision(g.disk, m_pMemoryManager, g.drive.SectorsPerTrack,
                        g.drive.TracksPerCylinder, sco) != TARN_OK)
        std::memset(sco, 0, sizeof sco);

    // The used primary entries in start order; equal starts keep table order.
    const u32 primaries = m_pLayout->PartitionCount < 4 ? m_pLayout->PartitionCount : 4;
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
        if (cursor + g.bytesPerCylinder < start) {
            if (AddPart(this, nullptr, 0, true, cursor, start - cursor) == nullptr)
                return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        }
        if (end > cursor) cursor = end;
        if (IsExtendedType(entry.PartitionType)) {
            CMbrPartItem* extended = AddPart(this, &entry, slot, true, 0, 0);
            if (extended == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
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
    m_Changed = 0;
    return TARN_OK;
}

u32 CMbrDiskItem::BuildLogicalChildren(CMbrPartItem* extended, u32 first) {
    const DiskGeometry& g = m_Geometry;
    u64 cursor = g.RoundUp(extended->Start() + g.bytesPerTrack);
    const u64 end = extended->End();
    for (u32 i = first; i < m_pLayout->PartitionCount; ++i) {
        const PARTITION_INFORMATION& entry = m_pLayout->PartitionEntry[i];
        if (entry.PartitionType == 0) continue;
        const u64 start = static_cast<u64>(entry.StartingOffset);
        if (cursor + g.bytesPerCylinder < start) {
            if (AddPart(extended, nullptr, 0, false, cursor, start - cursor) == nullptr)
                return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        }
        const u64 next = g.RoundUp(start + static_cast<u64>(entry.PartitionLength) + g.bytesPerTrack);
        if (next > cursor) cursor = next;
        if (IsExtendedType(entry.PartitionType)) continue;  // a link of the chain
        if (AddPart(extended, &entry, 0, false, 0, 0) == nullptr)
            return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    }
    if (cursor + g.bytesPerCylinder < end) {
        if (AddPart(extended, nullptr, 0, false, cursor, end - cursor) == nullptr)
            return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    }
    extended->SetChanged(0);
    return TARN_OK;
}

u32 CMbrDiskItem::GetExtents(FDISK_EXTENTS* extents, u32 capacity) {
    if (m_pLayout == nullptr) return TARN_OK;
    u32 status = GetLayoutExtents(m_pLayout, nullptr, m_Geometry.shift, m_Geometry.disk,
                                  m_pMemoryManager, m_LogCookie, extents, capacity);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

namespace {

// Whether the disk has no used primary entry and no logical partition.
bool IsBlank(CMbrDiskItem* disk) {
    for (CItem* child = disk->FirstChild(); child != nullptr; child = child->NextSibling()) {
        auto* part = static_cast<CMbrPartItem*>(child);
        if (!part->IsFree()) return false;
    }
    return true;
}

}  // namespace

namespace {

// The information record and the changed flag: alike for every disk and partition item.
bool AnswerItemState(CItem* item, u32 code, u32 infoSize, void* output, u32 outputSize, u32* returned,
                     u32* status) {
    switch (code) {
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
    u32 status = static_cast<CComputerItem*>(parent)->ReformatDisk(diskItem, style, g.disk, g.diskIndex, g.drive);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 AnswerGapCreateOptions(bool gap, void* output, u32 outputSize, u32* returned) {
    if (!gap) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    if (output == nullptr || outputSize < 6) return FDISK_REPORT(TARN_ERR_BUFFER_TOO_SMALL);
    static_cast<u8*>(output)[0] = 1;
    static_cast<u8*>(output)[2] = 1;
    if (returned != nullptr) *returned = 6;
    return TARN_OK;
}

u32 AnswerGapCreateLimits(u64 length, void* output, u32 outputSize, u32* returned) {
    u64 limits[2] = {0x100000, length};
    u32 status = AnswerRecord(limits, sizeof limits, output, outputSize, returned);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 ConvertToDynamic(CItem* diskItem, const DiskGeometry& geometry) {
    // The item goes away whatever the result; the disk shows again after a rescan.
    const DiskGeometry g = geometry;
    u32 status = PrepareDynamicLayout(g.disk, diskItem->GetMemoryManager(), diskItem->LogCookie(), &g.drive);
    diskItem->ReleaseSubtree(1, 0);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CMbrDiskItem::IoControl(u32 code, const void*, u32, void* output, u32 outputSize,
                            u32* returned) {
    ClearReturned(returned);
    u32 status = TARN_OK;
    if (AnswerDiskItemRequest(this, m_Geometry, code, sizeof(FDISK_MBR_DISK_INFO), output, outputSize, returned,
                              &status)) {
        if (status != TARN_OK) return FDISK_REPORT(status);
        return TARN_OK;
    }
    switch (code) {
        case FDISK_IOCTL_RESCAN:
            ReleaseSubtree(1, 1);
            status = ReadLayout();
            if (status == TARN_OK) status = BuildChildren();
            break;
        case FDISK_IOCTL_CAN_FORMAT_MBR:
        case FDISK_IOCTL_CAN_CONVERT_TO_BASIC:
            status = AnswerU32(0, output, outputSize, returned);
            break;
        case FDISK_IOCTL_FORMAT_MBR:
        case FDISK_IOCTL_CONVERT_TO_BASIC:
            status = TARN_ERR_BAD_PARAMS;
            break;
        case FDISK_IOCTL_CAN_FORMAT_GPT:
        case FDISK_IOCTL_CAN_FORMAT_APT:
        case FDISK_IOCTL_CAN_CONVERT_TO_DYNAMIC:
            status = AnswerU32(IsBlank(this) ? 1 : 0, output, outputSize, returned);
            break;
        case FDISK_IOCTL_FORMAT_GPT:
        case FDISK_IOCTL_FORMAT_APT:
            return ReformatDiskItem(this, m_Geometry,
                                    code == FDISK_IOCTL_FORMAT_GPT ? PARTITION_STYLE_GPT : PARTITION_STYLE_APT);
        case FDISK_IOCTL_CONVERT_TO_DYNAMIC:
            return ConvertToDynamic(this, m_Geometry);
        default:
            // The table-changing requests (format, convert) and codes outside the item range.
            status = TARN_ERR_NOT_IMPLEMENTED;
            break;
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

CMbrPartItem::CMbrPartItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent,
                           IFDiskManager* manager, CMbrDiskItem* disk,
                           const PARTITION_INFORMATION& entry, u32 slot, bool primary)
    : CItem(memoryManager, logCookie, parent, manager),
      m_Entry(entry),
      m_Slot(slot),
      m_pDisk(disk),
      m_Primary(primary) {}

bool CMbrPartItem::IsExtended() const { return m_Primary && IsExtendedType(m_Entry.PartitionType); }

u32 CMbrPartItem::GetKind() {
    if (!m_Primary) return FDISK_ITEM_MBR_LOGICAL;
    return IsExtendedType(m_Entry.PartitionType) ? FDISK_ITEM_MBR_EXTENDED : FDISK_ITEM_MBR_PRIMARY;
}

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
    if (AnswerPartItemRequest(this, g, code, Start(), Length(), sizeof(FDISK_MBR_PART_INFO), input, inputSize, output,
                              outputSize, returned, &status)) {
        if (status != TARN_OK) return FDISK_REPORT(status);
        return TARN_OK;
    }
    switch (code) {
        case FDISK_IOCTL_RESCAN:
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
            u32 kind = TARN::LoadLe32(input);
            if (kind > 2) {
                status = TARN_ERR_BAD_PARAMS;
                break;
            }
            u64 start = g.RoundUp(Start());
            u64 end = g.RoundDown(End());
            u64 limits[2] = {0, 0};
            if (end >= start && end - start >= (1ull << 20)) {
                u64 maximum = end - start;
                u64 cap = 0xFFFFFFFFull << g.shift;
                if (maximum > cap) maximum = cap;
                limits[1] = maximum;
                limits[0] = maximum < g.bytesPerCylinder ? maximum : g.bytesPerCylinder;
            }
            status = AnswerRecord(limits, sizeof limits, output, outputSize, returned);
            break;
        }
        case FDISK_IOCTL_CREATE:
            status = IsFree() ? static_cast<u32>(TARN_ERR_NOT_IMPLEMENTED) : static_cast<u32>(FDISK_ERR_SLOT_IN_USE);
            break;
        case FDISK_IOCTL_CAN_DELETE: {
            bool holdsLogical = false;
            for (CItem* child = FirstChild(); child != nullptr; child = child->NextSibling())
                holdsLogical = holdsLogical || !static_cast<CMbrPartItem*>(child)->IsFree();
            status = AnswerU32(IsExtended() && holdsLogical ? 0 : 1, output, outputSize, returned);
            break;
        }
        case FDISK_IOCTL_GET_RESIZE_LIMITS:
        case FDISK_IOCTL_RESIZE_AND_MOVE:
        case FDISK_IOCTL_CHECK_RESIZE_AND_MOVE:
        case FDISK_IOCTL_GROW:
        case FDISK_IOCTL_SET_TYPE:
        case FDISK_IOCTL_DELETE:
            // Requests that change the table: not served by this build.
            status = TARN_ERR_NOT_IMPLEMENTED;
            break;
        default:
            status = TARN_ERR_BAD_PARAMS;
            break;
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

}  // namespace fdisk

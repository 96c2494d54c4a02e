// What the disk items of the partition tables (MBR, GPT, Apple map) share: the drive's
// geometry, the request records of a create and of a resize as their bytes, the base of
// their partition items, and the base of their disk items with the one transaction that
// gives a partition a new extent (check the table, put the extent on the item, write the
// table from the items, give the item its old extent back when the write fails, let the
// gaps follow) and the one that grows a partition through the host or the table.
#pragma once

#include <cstddef>
#include <cstring>

#include "item.h"
#include "layout.h"

namespace fdisk {

// What every disk item keeps of its drive: the block, the drive number and record, and
// the sizes derived from the record.
struct DiskGeometry {
    api::IDeviceRWBlock* disk;
    u32 diskIndex;
    FDISK_DRIVE_INFO drive;
    u8 shift;            // SectorSizeToShift(BytesPerSector)
    u64 bytesPerTrack;   // SectorsPerTrack x BytesPerSector
    u64 bytesPerCylinder;
    u64 sectorSize;      // 1 << shift
    u64 diskSize;        // TotalSectors << shift

    void Set(api::IDeviceRWBlock* block, u32 index, const FDISK_DRIVE_INFO& record);
    u64 RoundUp(u64 offset) const;
    u64 RoundDown(u64 offset) const { return offset & ~(sectorSize - 1); }

    // The requests every disk item answers alike (drive number, sector size, the whole
    // disk's extent); false when code is none of them.
    bool AnswerDiskRequest(u32 code, void* output, u32 outputSize, u32* returned, u32* status) const;
    // The requests every partition item answers alike for its extent [start, start +
    // length) (location, extent, range extent); false when code is none of them.
    bool AnswerPartRequest(u32 code, u64 start, u64 length, const void* input, u32 inputSize,
                           void* output, u32 outputSize, u32* returned, u32* status) const;
};

// The create request of a gap item (24 bytes): where in the gap the partition starts,
// its length in bytes, or its size in MiB when the length is 0, and the kind (MBR: 0
// primary, 1 extended, 2 logical; not used by the other tables).
struct CreateRequest {
    le64 Offset;
    le64 Length;
    le32 SizeMiB;
    le32 Kind;

    u64 Size() const { return Length != 0 ? static_cast<u64>(Length) : static_cast<u64>(static_cast<u32>(SizeMiB)) << 20; }
};
static_assert(sizeof(CreateRequest) == 24);
static_assert(offsetof(CreateRequest, Kind) == 20);

// The resize request and answer of a partition item (16 bytes): the start's distance
// from the old one (signed) and the length, in bytes; a length of 1 asks for a move only.
struct ResizeRequest {
    le64 StartDelta;
    le64 Length;

    i64 Delta() const { return static_cast<i64>(static_cast<u64>(StartDelta)); }
};
static_assert(sizeof(ResizeRequest) == 16);
static_assert(offsetof(ResizeRequest, Length) == 8);

template <typename Record>
Record LoadRequest(const void* input) {
    Record record;
    std::memcpy(&record, input, sizeof record);
    return record;
}

// The partition items of the tables: their extent, whether they are a gap, and their
// number, as the edit transactions of the disk items see them.
struct ResizeRoom;

class CTablePartItem : public CItem {
public:
    using CItem::CItem;
    virtual u64 Start() const = 0;
    virtual u64 Length() const = 0;
    u64 End() const { return Start() + Length(); }
    virtual bool IsFree() const = 0;
    virtual void SetExtent(u64 start, u64 length) = 0;
    virtual u32 Number() const = 0;
};

class CTableDiskItem : public CItem {
public:
    CTableDiskItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent, IFDiskManager* manager,
                   api::IDeviceRWBlock* disk, u32 diskIndex, const FDISK_DRIVE_INFO& drive);

    // The disk's requests: those every disk item answers alike (its state and extent),
    // those every table disk answers alike (a rescan, a new table of another style, a
    // conversion), then the table's own.
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) final;
    // A window over the whole disk.
    u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) override;
    api::IDeviceRWBlock* GetDiskRWBlock() override { return m_Geometry.disk; }
    const DiskGeometry& Geometry() const { return m_Geometry; }
    u32 DiskIndex() const { return m_Geometry.diskIndex; }

    // The limits (no input), check or perform of a new extent of item; input and output
    // {i64 start delta, u64 length} in bytes (a length of 1 keeps the current one). A check answers the nearest extent that fits; a perform refuses one
    // that does not fit. A gap has no extent of its own to change.
    [[nodiscard]] u32 ResizeAndMove(CTablePartItem* item, const ResizeRequest* input, bool perform,
                                    ResizeRequest* output);

protected:
    // A partition's extent before and after a change: what a hybrid MBR follows.
    struct Moved {
        u64 oldStart, oldLength, start, length;
    };

    // Gives item the extent [start, end) on the disk: the table is checked against the
    // items, written from them with the item's new extent, and the item keeps its old
    // extent when the write fails; then the items around it follow.
    [[nodiscard]] u32 ApplyExtent(CTablePartItem* item, u64 start, u64 end);
    // Grows item to newSize bytes, its start kept: through the host's disk when it does
    // that (the item then takes what the table gives it), by the table from the items
    // when the host asks for it, else as a resize to the new end.
    [[nodiscard]] u32 GrowPartition(CTablePartItem* item, u64 newSize);

    // After a create's table write: the parts of gap that stay free, [gap start, + before)
    // and [end, + after) when not 0, become gaps of their own beside it, the gap item goes
    // (the new partition shows after the host's rescan) and the disk is marked changed.
    [[nodiscard]] u32 GiveWayToPartition(CTablePartItem* gap, u64 before, u64 end, u64 after);

    // The end of a resize request on item inside room: the request's own delta and length
    // (with no input, the limits' delta and length given), fitted to the room, answered in
    // output and, when performed and the extent changes, applied.
    [[nodiscard]] u32 FitAndApply(CTablePartItem* item, const ResizeRoom& room, i64 delta, u64 length,
                                  const ResizeRequest* input, bool perform, ResizeRequest* output);
    // A layout of the used children's entries (typed style and marked for rewrite), skip
    // left out and extra (when given) placed in start order; null, with status set, when
    // there would be more than maxEntries or memory is short. The caller frees it.
    template <class Part>
    DRIVE_LAYOUT_INFORMATION_EX* LayoutFromChildren(u32 style, u32 maxEntries, const PARTITION_INFORMATION_EX* extra,
                                                    const Part* skip, u32* status);
    // Writes layout to the disk; a new partition (extra) has its start wiped first.
    [[nodiscard]] u32 WriteNewLayout(const DRIVE_LAYOUT_INFORMATION_EX* layout, const PARTITION_INFORMATION_EX* extra);

    // The table's own disk requests (none of those every disk item answers; without any,
    // every other request is refused), and the size of its disk record.
    [[nodiscard]] virtual u32 AnswerTableRequest(u32 /*code*/, const void* /*input*/, u32 /*inputSize*/,
                                                 void* /*output*/, u32 /*outputSize*/, u32* /*returned*/) {
        return TARN_ERR_BAD_PARAMS;
    }
    virtual u32 DiskInfoSize() const = 0;
    // The table's style (PARTITION_STYLE_*): a format to it is refused, its check answers 0.
    virtual u32 Style() const = 0;
    // The children again from the table on the disk (the old ones are gone).
    [[nodiscard]] virtual u32 Rebuild() = 0;
    // Whether the table may give way to a new one of another style (and whether the
    // dynamic form is offered): yes unless the table says otherwise. The table on the
    // disk counts, not the items.
    [[nodiscard]] virtual u32 MayReplaceTable(bool* may) {
        *may = true;
        return TARN_OK;
    }
    // Whether the table turns into the dynamic form.
    virtual bool ConvertsToDynamic() const { return false; }

    // The table's own steps of the transactions.
    virtual const char* TableName() const = 0;
    // A new gap item [start, + length) beside like (made the last child of like's parent).
    virtual CTablePartItem* NewGap(CTablePartItem* like, u64 start, u64 length) = 0;
    // The limits (no input), check or perform of a resize request on item.
    [[nodiscard]] virtual u32 ResizeExtent(CTablePartItem* item, const ResizeRequest* input, bool perform,
                                           ResizeRequest* output) = 0;
    [[nodiscard]] virtual u32 VerifyLayout() = 0;
    virtual void DumpKeptLayout() = 0;
    // Writes the table from the items; moved names the partition that changed, if any.
    [[nodiscard]] virtual u32 WriteTable(const Moved* moved) = 0;
    // After a change of item's extent (moved: from what to what; null when the host grew
    // it): the gaps and what else follows the table.
    [[nodiscard]] virtual u32 FollowExtent(CTablePartItem* item, const Moved* moved) = 0;
    // After the host grew item: the item takes the length the table on the disk gives it.
    [[nodiscard]] virtual u32 TakeGrownLength(CTablePartItem* item) = 0;

    DiskGeometry m_Geometry;

private:
    // The requests every table disk answers alike; false when code is none of them. A
    // format or conversion releases the item.
    bool AnswerTableChange(u32 code, void* output, u32 outputSize, u32* returned, u32* status);
    // The check of a new table: whether the table may give way (see MayReplaceTable).
    void AnswerMayReplace(void* output, u32 outputSize, u32* returned, u32* status);
};

template <class Part>
DRIVE_LAYOUT_INFORMATION_EX* CTableDiskItem::LayoutFromChildren(u32 style, u32 maxEntries,
                                                                const PARTITION_INFORMATION_EX* extra,
                                                                const Part* skip, u32* status) {
    u32 used = extra != nullptr ? 1 : 0;
    for (CItem* child = FirstChild(); child != nullptr; child = child->NextSibling())
        if (!static_cast<const Part*>(child)->IsFree() && child != skip) ++used;
    *status = TARN_ERR_BAD_PARAMS;
    if (used > maxEntries) return nullptr;
    u32 bytes = 0;
    DRIVE_LAYOUT_INFORMATION_EX* layout = AllocLayoutEx(m_pMemoryManager, used, &bytes);
    *status = TARN_ERR_NO_MEMORY;
    if (layout == nullptr) return nullptr;
    *status = TARN_OK;
    layout->PartitionStyle = style;
    u32 n = 0;
    bool extraPlaced = extra == nullptr;
    for (CItem* child = FirstChild(); child != nullptr; child = child->NextSibling()) {
        const Part* part = static_cast<const Part*>(child);
        if (!extraPlaced && static_cast<u64>(extra->StartingOffset) < part->Start()) {
            layout->PartitionEntry[n++] = *extra;
            extraPlaced = true;
        }
        if (part->IsFree() || part == skip) continue;
        layout->PartitionEntry[n] = part->Entry();
        layout->PartitionEntry[n].PartitionStyle = style;
        layout->PartitionEntry[n++].RewritePartition = 1;
    }
    if (!extraPlaced) layout->PartitionEntry[n++] = *extra;
    layout->PartitionCount = n;
    return layout;
}

}  // namespace fdisk

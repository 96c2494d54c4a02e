// The items of a disk with an MBR (or no) table: the disk, its primary partitions, the
// extended partition with its logical partitions, and the gaps between them.
#pragma once

#include "item.h"
#include "tableitem.h"

namespace fdisk {

class CMbrPartItem;

// The requests every disk item answers alike: those of AnswerDiskRequest, its information
// record (infoSize bytes after the 8-byte head) and whether it changed; false when code
// is none of them.
bool AnswerDiskItemRequest(CItem* item, const DiskGeometry& geometry, u32 code, u32 infoSize, void* output,
                           u32 outputSize, u32* returned, u32* status);
// The same for a partition item of the extent [start, start + length).
bool AnswerPartItemRequest(CItem* item, const DiskGeometry& geometry, u32 code, u64 start, u64 length,
                           u32 infoSize, const void* input, u32 inputSize, void* output, u32 outputSize,
                           u32* returned, u32* status);
// A fresh table of style on the disk: the root replaces the disk item, which must not be
// used afterwards.
[[nodiscard]] u32 ReformatDiskItem(CItem* diskItem, const DiskGeometry& geometry, u32 style);
// The smallest and largest size of a new partition in the MBR gap [gapStart, gapEnd):
// {0, 0} when less than 1 MiB is free.
void MbrCreateLimits(const DiskGeometry& g, u64 gapStart, u64 gapEnd, u64 limits[2]);
// What a gap of a GPT or Apple map offers for a new partition: the create options (a gap
// only) and the smallest and largest size.
[[nodiscard]] u32 AnswerGapCreateOptions(bool gap, void* output, u32 outputSize, u32* returned);
constexpr u64 kGapCreateMinimum = 0x100000;
[[nodiscard]] u32 AnswerGapCreateLimits(u64 length, void* output, u32 outputSize, u32* returned);

// Rewrites a basic disk's table in the dynamic form, then releases its disk item with
// the subtree whatever the result (the item must not be used afterwards).
[[nodiscard]] u32 ConvertToDynamic(CItem* diskItem, const DiskGeometry& geometry);

class CMbrDiskItem final : public CTableDiskItem {
public:
    CMbrDiskItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent,
                 IFDiskManager* manager, api::IDeviceRWBlock* disk, u32 diskIndex,
                 const FDISK_DRIVE_INFO& drive);

    [[nodiscard]] u32 AnswerTableRequest(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                                         u32* returned) override;
    u32 DiskInfoSize() const override { return sizeof(FDISK_MBR_DISK_INFO); }
    u32 GetInfo(void* output) override;
    u32 GetKind() override { return FDISK_ITEM_MBR_DISK; }

    // Keeps an MBR-style layout EX as the disk's layout and builds the children from it.
    [[nodiscard]] u32 LoadLayout(const DRIVE_LAYOUT_INFORMATION_EX* layout);
    // The children from the kept layout: partitions in start order with the gaps between.
    [[nodiscard]] u32 BuildChildren();
    // Re-reads the MBR layout from the disk into the kept layout.
    [[nodiscard]] u32 ReadLayout();
    // Whether the table on the disk holds no partition (none of its entries is used).
    [[nodiscard]] u32 IsBlank(bool* blank);
    // A new table of another style or the dynamic form only while the disk holds no
    // partition: either would drop them.
    [[nodiscard]] u32 MayReplaceTable(bool* may) override { return IsBlank(may); }
    u32 Style() const override { return PARTITION_STYLE_MBR; }
    bool ConvertsToDynamic() const override { return true; }
    [[nodiscard]] u32 Rebuild() override;
    // The sectors of the disk's tables (sector 0 and the EBRs).
    [[nodiscard]] u32 GetExtents(FDISK_EXTENTS* extents, u32 capacity);

    const DRIVE_LAYOUT_INFORMATION* Layout() const { return m_pLayout; }

    // Builds the logical children of an extended item from layout entries [first, count).
    [[nodiscard]] u32 BuildLogicalChildren(CMbrPartItem* extended, u32 first);

    // A partition in a gap; input {u64 offset in the gap, u64 length, u32 size in MiB when
    // the length is 0, u32 kind 0 primary, 1 extended, 2 logical}. The gap item is
    // released: the partition shows after a rescan of the disk.
    [[nodiscard]] u32 CreatePartition(CMbrPartItem* gap, const CreateRequest& input, PARTITION_INFORMATION_EX* made);
    [[nodiscard]] u32 DeletePartition(CMbrPartItem* item);
    [[nodiscard]] u32 SetPartitionType(CMbrPartItem* item, u8 type);
    using CTableDiskItem::GrowPartition;

private:
    ~CMbrDiskItem() override;
    // Reads the layout again and refuses one that no longer matches the items.
    [[nodiscard]] u32 VerifyLayout() override;
    const char* TableName() const override { return "mbr"; }
    void DumpKeptLayout() override;
    [[nodiscard]] u32 WriteTable(const Moved* moved) override;
    [[nodiscard]] u32 FollowExtent(CTablePartItem* item, const Moved* moved) override;
    [[nodiscard]] u32 TakeGrownLength(CTablePartItem* item) override;
    CTablePartItem* NewGap(CTablePartItem* like, u64 start, u64 length) override;
    [[nodiscard]] u32 ResizeExtent(CTablePartItem* item, const ResizeRequest* input, bool perform,
                                   ResizeRequest* output) override;
    // Writes the table of the used children, with extra (when given, in slot extraSlot
    // for a primary or extended entry, among the logicals otherwise) and without skip.
    [[nodiscard]] u32 SetDriveLayout(const PARTITION_INFORMATION* extra, u32 extraSlot, bool extraPrimary,
                                     const CMbrPartItem* skip);
    CMbrPartItem* Extended();
    // After a table write: each used item takes the numbers the table now gives it.
    [[nodiscard]] u32 RefreshEntries();
    // The free items of parent (the disk or the extended item) as a fresh build makes them.
    [[nodiscard]] u32 ReconcileChildren(CMbrPartItem* extended);
    // A new partition item below parent (a free-space item when entry is null).
    CMbrPartItem* AddPart(CItem* parent, const PARTITION_INFORMATION* entry, u32 slot,
                          bool primary, u64 start, u64 length);

    DRIVE_LAYOUT_INFORMATION* m_pLayout = nullptr;
    u32 m_LayoutSize = 0;
    u32 m_Signature = 0;
};

class CMbrPartItem : public CTablePartItem {
public:
    CMbrPartItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent,
                 IFDiskManager* manager, CMbrDiskItem* disk, const PARTITION_INFORMATION& entry,
                 u32 slot, bool primary);

    u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) override;
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 GetInfo(void* output) override;
    u32 GetKind() override;
    api::IDeviceRWBlock* GetDiskRWBlock() override;

    const PARTITION_INFORMATION& Entry() const { return m_Entry; }
    PARTITION_INFORMATION& Entry() { return m_Entry; }
    bool IsFree() const override { return m_Entry.PartitionType == 0; }
    void SetExtent(u64 start, u64 length) override {
        m_Entry.StartingOffset = static_cast<i64>(start);
        m_Entry.PartitionLength = static_cast<i64>(length);
    }
    u32 Number() const override { return m_Entry.PartitionNumber; }
    bool IsPrimary() const { return m_Primary; }
    bool IsExtended() const;
    u32 Slot() const { return m_Slot; }
    u64 Start() const override { return static_cast<u64>(m_Entry.StartingOffset); }
    u64 Length() const override { return static_cast<u64>(m_Entry.PartitionLength); }
    CMbrDiskItem* Disk() const { return m_pDisk; }

protected:
    ~CMbrPartItem() override = default;

    PARTITION_INFORMATION m_Entry;
    u32 m_Slot;
    CMbrDiskItem* m_pDisk;
    bool m_Primary;
};

}  // namespace fdisk

// The items of a GPT disk: the disk, its partitions and the gaps of the usable area, and
// the hybrid ("retained") MBR the disk may carry.
#pragma once

#include "item.h"
#include "mbritem.h"

namespace fdisk {

class CComputerItem;
class CGptPartItem;

class CGptDiskItem final : public CTableDiskItem {
public:
    CGptDiskItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent, IFDiskManager* manager,
                 api::IDeviceRWBlock* disk, u32 diskIndex, const FDISK_DRIVE_INFO& drive);

    [[nodiscard]] u32 AnswerTableRequest(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                                         u32* returned) override;
    u32 DiskInfoSize() const override { return sizeof(FDISK_GPT_DISK_INFO); }
    u32 Style() const override { return PARTITION_STYLE_GPT; }
    bool ConvertsToDynamic() const override { return true; }
    [[nodiscard]] u32 Rebuild() override;
    u32 GetInfo(void* output) override;
    u32 GetKind() override { return FDISK_ITEM_GPT_DISK; }

    // Keeps a copy of a style-1 layout (used entries sorted by start) and builds the
    // children from it.
    [[nodiscard]] u32 LoadLayout(const DRIVE_LAYOUT_INFORMATION_EX* layout);
    [[nodiscard]] u32 BuildChildren();
    [[nodiscard]] u32 GetExtents(FDISK_EXTENTS* extents, u32 capacity);

    bool Retained() const { return m_Retained != 0; }

    // A basic data partition in a gap; input {u64 offset in the gap, u64 length, u32 size
    // in MiB when the length is 0, u32 kind}. The gap item is released: the partition
    // shows after a rescan of the disk.
    [[nodiscard]] u32 CreatePartition(CGptPartItem* gap, const CreateRequest& input, PARTITION_INFORMATION_EX* made);
    [[nodiscard]] u32 DeletePartition(CGptPartItem* item);
    using CTableDiskItem::GrowPartition;
    u64 UsableStart() const { return static_cast<u64>(m_Head.StartingUsableOffset); }
    u64 UsableEnd() const { return UsableStart() + static_cast<u64>(m_Head.UsableLength); }

private:
    ~CGptDiskItem() override;
    u32 AddFree(u64 start, u64 length);
    CGptPartItem* NewFree(u64 start, u64 length);
    // Reads the layout again and refuses one that no longer matches the items.
    [[nodiscard]] u32 VerifyLayout() override;
    const char* TableName() const override { return "gpt"; }
    void DumpKeptLayout() override;
    [[nodiscard]] u32 WriteTable(const Moved* moved) override;
    [[nodiscard]] u32 FollowExtent(CTablePartItem* item, const Moved* moved) override;
    [[nodiscard]] u32 TakeGrownLength(CTablePartItem* item) override;
    CTablePartItem* NewGap(CTablePartItem*, u64 start, u64 length) override;
    [[nodiscard]] u32 ResizeExtent(CTablePartItem* item, const ResizeRequest* input, bool perform,
                                   ResizeRequest* output) override;
    u32 UsedChildren();
    u32 FreePartitionNumber();
    // Writes the used children's entries, with extra (when given) and without skip (when
    // given); a hybrid MBR is kept in step first.
    [[nodiscard]] u32 SetDriveLayout(const PARTITION_INFORMATION_EX* extra, const CGptPartItem* skip,
                                     const Moved* moved = nullptr);
    [[nodiscard]] u32 KeepRetainedMbr(const DRIVE_LAYOUT_INFORMATION_EX* layout, const Moved* moved);
    // Whether the MBR on the disk is (still) a hybrid MBR for the layout.
    void RefreshRetained(const DRIVE_LAYOUT_INFORMATION_EX* layout);
    // The free items as a fresh build makes them from the used ones.
    [[nodiscard]] u32 ReconcileChildren();

    DRIVE_LAYOUT_INFORMATION_EX* m_pLayout = nullptr;
    u32 m_LayoutSize = 0;
    DRIVE_LAYOUT_INFORMATION* m_pRetainedMbr = nullptr;
    u32 m_RetainedMbrSize = 0;
    DRIVE_LAYOUT_INFORMATION_GPT m_Head = {};
    u32 m_Retained = 0;
};

class CGptPartItem final : public CTablePartItem {
public:
    CGptPartItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent, IFDiskManager* manager,
                 CGptDiskItem* disk, const PARTITION_INFORMATION_EX& entry);

    u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) override;
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 GetInfo(void* output) override;
    u32 GetKind() override { return FDISK_ITEM_GPT_PART; }
    api::IDeviceRWBlock* GetDiskRWBlock() override;

    const PARTITION_INFORMATION_EX& Entry() const { return m_Entry; }
    PARTITION_INFORMATION_EX& Entry() { return m_Entry; }
    bool IsFree() const override;
    u64 Start() const override { return static_cast<u64>(m_Entry.StartingOffset); }
    u64 Length() const override { return static_cast<u64>(m_Entry.PartitionLength); }
    void SetExtent(u64 start, u64 length) override {
        m_Entry.StartingOffset = static_cast<i64>(start);
        m_Entry.PartitionLength = static_cast<i64>(length);
    }
    u32 Number() const override { return m_Entry.PartitionNumber; }

private:
    ~CGptPartItem() override = default;

    PARTITION_INFORMATION_EX m_Entry;
    CGptDiskItem* m_pDisk;
};

// The GPT disk item of a style-1 layout, made below root with its children.
[[nodiscard]] u32 MakeGptDiskItem(CComputerItem* root, api::IDeviceRWBlock* disk, u32 diskIndex,
                                  const FDISK_DRIVE_INFO& drive,
                                  const DRIVE_LAYOUT_INFORMATION_EX* layout, CItem** made);
// The table extents of a GPT disk item when it lies on disk diskIndex.
[[nodiscard]] u32 GetGptDiskExtents(CItem* gptDisk, u32 diskIndex, FDISK_EXTENTS* extents,
                                    u32 capacity);

}  // namespace fdisk

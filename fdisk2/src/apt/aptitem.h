// The items of an Apple partition map disk: the disk, one item per map entry (the map's
// own entry included) and the gaps of at least 1 MiB, with the requests that create,
// delete, resize and move partitions and write the map back.
#pragma once

#include "item.h"
#include "mbritem.h"

namespace fdisk {

class CComputerItem;
class CAptPartItem;

class CAptDiskItem final : public CTableDiskItem {
public:
    CAptDiskItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent, IFDiskManager* manager,
                 api::IDeviceRWBlock* disk, u32 diskIndex, const FDISK_DRIVE_INFO& drive);

    u32 DiskInfoSize() const override { return sizeof(FDISK_APT_DISK_INFO); }
    u32 Style() const override { return PARTITION_STYLE_APT; }
    [[nodiscard]] u32 Rebuild() override;
    u32 GetInfo(void* output) override;
    u32 GetKind() override { return FDISK_ITEM_APT_DISK; }

    // The children of a style-128 layout: its entries in order with the gaps between.
    [[nodiscard]] u32 BuildChildren(const DRIVE_LAYOUT_INFORMATION_EX* layout);

    [[nodiscard]] u32 CreatePartition(CAptPartItem* gap, const CreateRequest& input, PARTITION_INFORMATION_EX* made);
    [[nodiscard]] u32 DeletePartition(CAptPartItem* item);

    // Where the gaps end: the map's disk size, never past the drive.
    u64 MapEnd() const;

private:
    ~CAptDiskItem() override;
    [[nodiscard]] u32 ReadLayout();
    [[nodiscard]] u32 VerifyLayout() override;
    // The map grows no partitions.
    const char* TableName() const override { return "apt"; }
    void DumpKeptLayout() override;
    [[nodiscard]] u32 WriteTable(const Moved*) override { return SetDriveLayout(nullptr, nullptr); }
    [[nodiscard]] u32 FollowExtent(CTablePartItem* item, const Moved* moved) override;
    [[nodiscard]] u32 TakeGrownLength(CTablePartItem*) override { return TARN_ERR_NOT_IMPLEMENTED; }
    CTablePartItem* NewGap(CTablePartItem*, u64 start, u64 length) override;
    [[nodiscard]] u32 ResizeExtent(CTablePartItem* item, const ResizeRequest* input, bool perform,
                                   ResizeRequest* output) override;
    u32 FreePartitionNumber();
    u32 UsedChildren();
    // Writes the used children's entries, with extra (when given) in start order, in
    // place of skip (when given).
    [[nodiscard]] u32 SetDriveLayout(const PARTITION_INFORMATION_EX* extra, const CAptPartItem* skip);
    CAptPartItem* AddFree(u64 start, u64 length, bool appleFree);

    DRIVE_LAYOUT_INFORMATION_EX* m_pLayout = nullptr;
    u32 m_LayoutSize = 0;
    u64 m_MapDiskSize = 0;
};

class CAptPartItem final : public CTablePartItem {
public:
    CAptPartItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent, IFDiskManager* manager,
                 CAptDiskItem* disk, const PARTITION_INFORMATION_EX& entry);

    u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) override;
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 GetInfo(void* output) override;
    u32 GetKind() override { return FDISK_ITEM_APT_PART; }
    api::IDeviceRWBlock* GetDiskRWBlock() override;

    bool IsFree() const override;
    const PARTITION_INFORMATION_EX& Entry() const { return m_Entry; }
    PARTITION_INFORMATION_EX& Entry() { return m_Entry; }
    u64 Start() const override { return static_cast<u64>(m_Entry.StartingOffset); }
    u64 Length() const override { return static_cast<u64>(m_Entry.PartitionLength); }
    // The extent; a data region that covers the whole partition follows it.
    void SetExtent(u64 start, u64 length) override;
    u32 Number() const override { return m_Entry.PartitionNumber; }

private:
    ~CAptPartItem() override = default;

    PARTITION_INFORMATION_EX m_Entry;
    CAptDiskItem* m_pDisk;
};

// The Apple-map disk item of a style-128 layout, made below root with its children.
[[nodiscard]] u32 MakeAptDiskItem(CComputerItem* root, api::IDeviceRWBlock* disk, u32 diskIndex,
                                  const FDISK_DRIVE_INFO& drive, const DRIVE_LAYOUT_INFORMATION_EX* layout,
                                  CItem** made);

}  // namespace fdisk

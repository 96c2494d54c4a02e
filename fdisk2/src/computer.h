// The root of the item tree: the machine, with its disks, then its dynamic-disk groups,
// then its LVM2 volume groups, and the manager that owns the tree.
#pragma once

#include "item.h"

namespace fdisk {

struct CLdmDatabase;
struct CLvmContext;

class CComputerItem final : public CItem {
public:
    CComputerItem(api::IMemoryManager* memoryManager, u32 logCookie, IFDiskManager* manager)
        : CItem(memoryManager, logCookie, nullptr, manager) {}

    IFDiskItem* GetNextSibling() override { return nullptr; }
    IFDiskItem* GetPrevSibling() override { return nullptr; }
    u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) override;
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 GetInfo(void* output) override;
    u32 GetKind() override { return FDISK_ITEM_COMP; }

    // Lists the disks of disks[0..count-1] below the root, then the dynamic-disk and LVM2
    // groups found on them.
    [[nodiscard]] u32 BuildDiskTree(api::IDeviceRWBlock** disks, u32 count);
    // Replaces a disk item by a new one read from the disk (after a table format).
    [[nodiscard]] u32 RebuildDiskItem(api::IDeviceRWBlock* disk, CItem* oldItem, u32 diskIndex);
    // Writes a fresh table of a style (PARTITION_STYLE_MBR, _GPT or _APT) on the disk of
    // a disk item, then replaces the item by one read from the disk. The old item must
    // not be used afterwards.
    [[nodiscard]] u32 ReformatDisk(CItem* oldItem, u32 style, api::IDeviceRWBlock* disk, u32 diskIndex,
                                   const FDISK_DRIVE_INFO& drive);
    // The metadata extents of one disk (IFDiskManager::GetFDiskExtentsHlp).
    [[nodiscard]] u32 GetDiskExtents(u32 diskIndex, FDISK_EXTENTS* extents, u32 capacity);

    FDISK_COMP_INFO& Info() { return m_Info; }
    CLdmDatabase* LdmDatabase() const { return m_pLdm; }
    CLvmContext* LvmContext() const { return m_pLvm; }

private:
    ~CComputerItem() override;
    void FreeDiscovery();

    CLdmDatabase* m_pLdm = nullptr;
    CLvmContext* m_pLvm = nullptr;
    FDISK_COMP_INFO m_Info = {};
};

class CFDiskManager final : public TARN::UMemBased<CFDiskManager>, public IFDiskManager {
public:
    explicit CFDiskManager(api::IMemoryManager* memoryManager) : UMemBased(memoryManager) {}

    u32 AddRef() override { return m_RefCount++; }
    u32 Release() override;
    u32 GetRefCount() override { return m_RefCount; }
    u32 Rescan() override;
    IFDiskItem* GetRoot() override { return m_pRoot; }
    u32 GetVersion() override { return FDISK_VERSION; }
    api::IDeviceRWBlock* GetDiskRWBlock(u32 index) override;
    u32 GetFDiskExtentsHlp(u32 diskIndex, FDISK_EXTENTS* buffer, u32 size) override;

    [[nodiscard]] u32 Init(api::IDeviceRWBlock** disks, u32 count, u32 logCookie);
    u32 LogCookie() const { return m_LogCookie; }
    u32 DiskCount() const { return m_DiskCount; }
    api::IDeviceRWBlock** Disks() const { return m_pDisks; }

private:
    ~CFDiskManager() = default;
    void ReleaseTree();

    u32 m_LogCookie = 0;
    u32 m_RefCount = 1;
    CComputerItem* m_pRoot = nullptr;
    api::IDeviceRWBlock** m_pDisks = nullptr;
    u32 m_DiskCount = 0;
};

}  // namespace fdisk

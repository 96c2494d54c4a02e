// The LVM2 items of the tree: a volume group below the root, with its visible logical
// volumes and its free extent runs; each LV with its segments; each segment with the
// extent runs or LVs it maps onto; each extent run with the disk of its PV.
//
// Items point into the model of the discovery context, which the root item owns; an item
// that the tree has let go of (no parent) refuses every request that would reach it.
#pragma once

#include "fdisk2/lvmrecords.h"
#include "item.h"
#include "lvmdiscover.h"

namespace fdisk {

class CLvmGroupItem final : public CItem {
public:
    CLvmGroupItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent,
                  IFDiskManager* manager, LvmVg* vg)
        : CItem(memoryManager, logCookie, parent, manager), m_pVg(vg) {}

    u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) override;
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 GetInfo(void* output) override;
    u32 GetKind() override { return FDISK_ITEM_LVM_GROUP; }
    const char* Name(u32* length) override {
        *length = m_pVg->nameLength;
        return m_pVg->name;
    }

    // One LV item per visible LV, then one extent-run item per free run, PV by PV.
    [[nodiscard]] u32 BuildChildren();
    LvmVg* Vg() const { return m_pVg; }

private:
    ~CLvmGroupItem() override = default;
    LvmVg* m_pVg;
};

class CLvmLvItem final : public CItem {
public:
    CLvmLvItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent,
               IFDiskManager* manager, LvmLv* lv)
        : CItem(memoryManager, logCookie, parent, manager), m_pLv(lv) {}

    u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) override;
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 GetInfo(void* output) override;
    u32 GetKind() override { return FDISK_ITEM_LVM_LV; }
    const char* Name(u32* length) override {
        *length = m_pLv->nameLength;
        return m_pLv->name;
    }

    // One segment item per segment, in start order.
    [[nodiscard]] u32 BuildChildren();
    LvmLv* Lv() const { return m_pLv; }

private:
    ~CLvmLvItem() override = default;
    LvmLv* m_pLv;
};

class CLvmLeItem final : public CItem {
public:
    CLvmLeItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent,
               IFDiskManager* manager, LvmSegment* segment)
        : CItem(memoryManager, logCookie, parent, manager), m_pSegment(segment) {}

    u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) override;
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 GetInfo(void* output) override;
    u32 GetKind() override { return FDISK_ITEM_LVM_LE; }

    // Striped and mirror segments: an item per area (an extent run or an LV); zero
    // segments have none; other types are not listed (TARN_ERR_NOT_IMPLEMENTED).
    [[nodiscard]] u32 BuildChildren();
    LvmSegment* Segment() const { return m_pSegment; }

private:
    ~CLvmLeItem() override = default;
    LvmSegment* m_pSegment;
};

class CLvmPeItem final : public CItem {
public:
    CLvmPeItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent,
               IFDiskManager* manager, LvmPeArea* run)
        : CItem(memoryManager, logCookie, parent, manager), m_pRun(run) {}

    u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) override;
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 GetInfo(void* output) override;
    u32 GetKind() override { return FDISK_ITEM_LVM_PE; }

    // The disk item of the run's PV; FDISK_ERR_MEMBER_MISSING when its disk is absent.
    [[nodiscard]] u32 BuildChildren();
    LvmPeArea* Run() const { return m_pRun; }

private:
    ~CLvmPeItem() override = default;
    LvmPeArea* m_pRun;
};

class CLvmDiskItem final : public CItem {
public:
    CLvmDiskItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent,
                 IFDiskManager* manager, LvmDevice* device);

    u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) override;
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 GetInfo(void* output) override;
    u32 GetKind() override { return FDISK_ITEM_LVM_DISK; }
    api::IDeviceRWBlock* GetDiskRWBlock() override { return m_pParent != nullptr ? m_pDisk : nullptr; }

    // Fills the record: the drive record from the disk (code 513) and the PV's place.
    [[nodiscard]] u32 Init();
    LvmDevice* Device() const { return m_pDevice; }

private:
    ~CLvmDiskItem() override = default;

    LvmDevice* m_pDevice;
    api::IDeviceRWBlock* m_pDisk;
    FDISK_LVM_DISK_INFO m_Record;
    u8 m_Shift;
};

}  // namespace fdisk

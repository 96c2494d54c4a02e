// The dynamic-disk items of the tree: a disk group below the root, its volumes, each
// volume's plexes (more than one: a mirror), each plex's partitions, and below each
// partition the disk it lies on (a disk that carries several partitions is shown below
// each of them, each time as an item of its own).
//
// Items point into the LDM database, which the root item owns and frees when it rebuilds
// its tree; an item that the tree has let go of (no parent) refuses every request.
#pragma once

#include "fdisk2/ldmrecords.h"
#include "item.h"
#include "ldmdatabase.h"

namespace fdisk {

class CDynGroupItem final : public CItem {
public:
    using CItem::CItem;
    u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) override;
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 GetInfo(void* output) override;
    u32 GetKind() override { return FDISK_ITEM_DYN_GROUP; }

    [[nodiscard]] u32 Init(LdmGroupContext* group);
    [[nodiscard]] u32 BuildChildren();

private:
    ~CDynGroupItem() override = default;
    LdmGroupContext* m_pGroup = nullptr;
    FDISK_DYN_GROUP_INFO m_Record = {};
};

class CDynVolumeItem final : public CItem {
public:
    using CItem::CItem;
    u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) override;
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 GetInfo(void* output) override;
    u32 GetKind() override { return FDISK_ITEM_DYN_VOLUME; }

    [[nodiscard]] u32 Init(CLdmVolume* volume);
    [[nodiscard]] u32 BuildChildren();

private:
    ~CDynVolumeItem() override = default;
    [[nodiscard]] u32 Extents(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                              u32* returned);
    [[nodiscard]] u32 Resize(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                             u32* returned);
    CLdmVolume* m_pVolume = nullptr;
    FDISK_DYN_VOLUME_INFO m_Record = {};
};

class CDynPlexItem final : public CItem {
public:
    using CItem::CItem;
    u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) override;
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 GetInfo(void* output) override;
    u32 GetKind() override { return FDISK_ITEM_DYN_PLEX; }

    [[nodiscard]] u32 Init(CLdmPlex* plex);
    [[nodiscard]] u32 BuildChildren();

private:
    ~CDynPlexItem() override = default;
    CLdmPlex* m_pPlex = nullptr;
};

class CDynPartItem final : public CItem {
public:
    using CItem::CItem;
    u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) override;
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 GetInfo(void* output) override;
    u32 GetKind() override { return FDISK_ITEM_DYN_PART; }

    [[nodiscard]] u32 Init(CLdmPartition* partition);
    [[nodiscard]] u32 BuildChildren();

private:
    ~CDynPartItem() override = default;
    CLdmPartition* m_pPartition = nullptr;
};

class CDynDiskItem final : public CItem {
public:
    using CItem::CItem;
    u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) override;
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 GetInfo(void* output) override;
    u32 GetKind() override { return FDISK_ITEM_DYN_DISK; }
    api::IDeviceRWBlock* GetDiskRWBlock() override { return m_pParent != nullptr ? m_pDisk : nullptr; }

    [[nodiscard]] u32 Init(CLdmDisk* disk);
    const FDISK_DYN_DISK_INFO& Record() const { return m_Record; }
    // Whether the disk holds nothing but free space.
    bool IsEmpty();

private:
    ~CDynDiskItem() override = default;
    CLdmDisk* m_pRecordDisk = nullptr;
    api::IDeviceRWBlock* m_pDisk = nullptr;
    u32 m_DiskIndex = 0;
    FDISK_DYN_DISK_INFO m_Record = {};
    u8 m_Shift = 0;
};

}  // namespace fdisk

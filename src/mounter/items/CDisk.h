// The disks the service's volumes lie on: one object per physical drive (or LVM physical
// volume, or dynamic disk) that at least one volume uses. A disk is made by the
// population from a partition-library item and lives while a volume counts it.
#pragma once

#include "fdisk2/fdisk.h"
#include "fdisk2/lvmrecords.h"
#include "platform/guid.h"
#include "tarn/types.h"

class CDisk {
public:
    virtual ~CDisk();
    CDisk(const CDisk&) = delete;
    CDisk& operator=(const CDisk&) = delete;

    u64 size() const { return m_Size; }
    // The physical drive number; -1 until set.
    i32 number() const { return m_DiskNumber; }
    // For a GPT disk: whether it keeps a hybrid MBR.
    u8 retained() const { return m_Retained; }
    const platform::GUID& id() const { return m_DiskId; }
    fdisk::IFDiskItem* item() const { return m_pItem; }

    // The number of volumes that have this disk in their disk set.
    u32 useCount() const { return m_UseCount; }
    void addUse() { ++m_UseCount; }
    // Returns the count left.
    u32 dropUse() { return m_UseCount == 0 ? 0 : --m_UseCount; }

protected:
    CDisk(fdisk::IFDiskItem* item, const fdisk::FDISK_DRIVE_INFO& drive);

    u64 m_Size = 0;
    i32 m_DiskNumber = -1;
    u8 m_Retained = 0;
    platform::GUID m_DiskId{};
    u32 m_UseCount = 0;
    fdisk::IFDiskItem* m_pItem;
};

// Every disk holds one reference on its item for its whole life, so the item outlives the
// partition library's own release of the tree for as long as the disk needs it.

// The disk of an MBR, GPT or Apple-map disk item: id from the drive's own layout
// (getDiskId), size from the drive record's geometry.
class CMbrDisk : public CDisk {
public:
    CMbrDisk(fdisk::IFDiskItem* item, const fdisk::FDISK_MBR_DISK_INFO& info);
};
class CGptDisk : public CDisk {
public:
    CGptDisk(fdisk::IFDiskItem* item, const fdisk::FDISK_GPT_DISK_INFO& info);
};
class CAptDisk : public CDisk {
public:
    CAptDisk(fdisk::IFDiskItem* item, const fdisk::FDISK_DRIVE_INFO& drive);
};

// The disk of an LVM physical volume: id from the physical volume's id text.
class CLvmDisk : public CDisk {
public:
    CLvmDisk(fdisk::IFDiskItem* item, const fdisk::FDISK_LVM_DISK_INFO& info);
};

// The dynamic-disk item's record (after the 8-byte information head), as far as the
// service reads it.
struct LDM_DISK_RECORD {
    fdisk::FDISK_DRIVE_INFO Drive;
    u64 LogicalDiskStart;  // sectors
    u64 LogicalDiskSize;   // sectors
    u32 DiskNumber;        // 0xFFFFFFFF: the disk is absent
    char Id[40];
};
static_assert(sizeof(LDM_DISK_RECORD) == 224);

// The disk of a dynamic-disk item: size from the logical disk size of its record.
class CLdmDisk : public CDisk {
public:
    CLdmDisk(fdisk::IFDiskItem* item, const LDM_DISK_RECORD& record);
};

// The size of a drive from its record's geometry, as Windows reports a disk's size.
u64 driveGeometrySize(const fdisk::FDISK_DRIVE_INFO& drive);

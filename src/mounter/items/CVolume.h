// Volumes: one partition or logical volume that may hold an ext file system. A volume
// probes itself with the engine's volume layer (label, file-system name, engine flags),
// reads and writes its settings below its group's registry key, and mounts itself: it
// checks the mount point, settles read-only, locks its partition, takes a block device
// from its partition-library item and runs the mount thread until it is unmounted.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CDisk.h"
#include "CMountThread.h"
#include "TextHelpers.h"
#include "fdisk2/fdisk.h"
#include "fdisk2/lvmrecords.h"
#include "platform/guid.h"
#include "tarn/api.h"

class CDiskTree;
class CVolumeFlushGate;
class CGroup;
namespace platform {
struct VolumeLock;
}
struct DefaultOwnerMode;

class CVolume {
public:
    // Units of the mount-point field, its terminator included.
    static constexpr u32 kMountPointSize = 260;

    // The bare volume: item (null for none) and group, nothing probed, nothing mounted.
    // The volume holds a reference on its item until it is destroyed.
    CVolume(CGroup* group, fdisk::IFDiskItem* item);

    // A block device over the item; MOUNTER_STATUS_NO_ITEM without one, else the item's
    // status.
    virtual u32 createRwBlock(api::IDeviceRWBlock** device, u8 readOnly);
    // Closes the partition lock and drops the volume's use of its disks (a disk no volume
    // uses any more leaves the tree and is deleted). The volume must not be mounted.
    virtual ~CVolume();
    CVolume(const CVolume&) = delete;
    CVolume& operator=(const CVolume&) = delete;

    // A recognised volume not marked "No Automount": at its stored mount point when that
    // letter is free, else on the first free letter from D.
    virtual u32 automount();
    // A service result code (MounterPipe.h).
    virtual u32 mount(std::u16string_view mountPoint, u8 readOnly);
    // Probes again when not mounted; 1 when not recognised, else 0.
    virtual u32 probe();

    // MOUNTER_STATUS_OK, _NOT_MOUNTED or _UNMOUNT_FAILED; waits for the mount thread.
    u32 unmount();
    // Starts the unmount without waiting; the mount thread's handle for the caller to wait
    // on, null when the unmount could not be started.
    MountThreadHandle unmountSleep();
    bool isOffline();
    // A mounted volume's written data and metadata made durable (written back and the
    // device flushed), as before the machine sleeps: MOUNTER_STATUS_OK, _NOT_MOUNTED, or
    // _FAILED when the write-back or the device flush failed.
    u32 flush();
    // Whether the mount thread of an unmount started without waiting still runs.
    bool unmountRunning();

    // Enters the disk in the volume's disk set when it is not there yet, and then counts
    // the volume on the disk: a disk's use count is the number of volumes that hold it.
    void addDisk(CDisk* disk);
    std::vector<CDisk*> getDisks() const;

    void loadSettings(const platform::GUID& groupId);
    void saveSettings(u8 readOnlyAsked);

    bool isMounted() const { return m_Mounted != 0; }
    bool isReadOnly() const { return m_ReadOnly != 0; }
    bool isRecognized() const { return m_Recognized != 0; }
    bool noAutomount() const { return m_NoAutomount != 0; }
    u32 engineFlags() const { return m_EngineFlags; }
    const std::u16string& label() const { return m_Label; }
    const std::string& fsName() const { return m_FsName; }
    u64 size() const { return m_Size; }
    // The mount point, or the stored one while not mounted ("" for none).
    std::u16string mountPoint() const { return std::u16string(m_MountPoint); }
    const platform::GUID& id() const { return m_VolumeId; }
    void setId(const platform::GUID& id) { m_VolumeId = id; }
    CGroup* group() const { return m_pGroup; }
    u32 partitionNumber() const { return m_PartitionNumber; }
    fdisk::IFDiskItem* item() const { return m_pItem; }

protected:
    // Probes the item with the engine's volume layer; sets recognised, flags, label and
    // file-system name.
    void probeFileSystem();
    // The common tail of the disk-volume and LVM constructors: probe, keep flag, settings.
    void probeAndLoad();
    CDiskTree* tree() const;

    // Locks "\\?\HarddiskNPartitionM" of the first disk for the mount (not for LDM
    // volumes or a volume on no disk); a refused lock is logged and the mount goes on.
    void lockPartition();
    void unlockPartition();
    bool partitionLockable() const;
    std::u16string partitionPath() const;
    // MOUNTER_STATUS_BAD_MOUNT_POINT or _BAD_LETTER when the mount point may not be used.
    u32 checkMountPoint(std::u16string_view mountPoint);
    u32 startMountThread(api::IDeviceRWBlock* device, std::u16string_view mountPoint, u8 readOnly,
                         const DefaultOwnerMode& owner);
    void setMountPoint(std::u16string_view mountPoint);

    MountThreadHandle m_hMountThread;
    // The mount thread an unmount without waiting handed out, until it has ended.
    MountThreadHandle m_hEndingThread;
    // The mounted volume's adapter for flush (null while not mounted).
    std::shared_ptr<CVolumeFlushGate> m_pFlushGate;
    platform::VolumeLock* m_pPartitionLock = nullptr;
    u8 m_Mounted = 0;
    u8 m_ReadOnly = 0;
    u8 m_Offline = 0;
    u8 m_NoAutomount = 0;
    u32 m_EngineFlags = 0;
    std::u16string m_Label;
    std::string m_FsName;
    u64 m_Size = 0;
    char16_t m_MountPoint[kMountPointSize] = {};
    u8 m_Recognized = 0;
    // A gap of the disk's table: never probed, so whatever a deleted partition left there
    // is never taken for a volume.
    u8 m_FreeSpace = 0;
    std::map<platform::GUID, CDisk*, GuidLess> m_Disks;
    fdisk::IFDiskItem* m_pItem;
    platform::GUID m_VolumeId{};
    CGroup* m_pGroup;
    u32 m_PartitionNumber = 0;
};

// A partition of a plain disk.
class CDiskVolume : public CVolume {
public:
    using CVolume::CVolume;
};

// MBR partitions: id = the group's id with its last byte the partition number's low byte.
class CMbrVolume : public CDiskVolume {
public:
    CMbrVolume(CGroup* group, fdisk::IFDiskItem* item, const fdisk::FDISK_MBR_PART_INFO& info);
};

// GPT partitions: id = the partition's unique GUID.
class CGptVolume : public CDiskVolume {
public:
    CGptVolume(CGroup* group, fdisk::IFDiskItem* item, const fdisk::PARTITION_INFORMATION_EX& info);
};

// Apple-map partitions: probed like the others, but they never keep their group.
class CAptVolume : public CDiskVolume {
public:
    CAptVolume(CGroup* group, fdisk::IFDiskItem* item, const fdisk::PARTITION_INFORMATION_EX& info);
};

// Volumes of a volume group (LVM or dynamic disks).
class CLogicalVolume : public CVolume {
public:
    CLogicalVolume(CGroup* group, fdisk::IFDiskItem* item) : CVolume(group, item), m_pOwner(group) {}

protected:
    CGroup* m_pOwner;
};

class CLdmVolume : public CLogicalVolume {
public:
    using CLogicalVolume::CLogicalVolume;
};

// LVM logical volumes: id from the logical volume's id text; partition number = the
// volumes already in the group + 1. Mounted read-only while forced read-only is set.
class CLvmVolume : public CLogicalVolume {
public:
    CLvmVolume(CGroup* group, fdisk::IFDiskItem* item, const fdisk::FDISK_LVM_LV_INFO& info);
    u32 mount(std::u16string_view mountPoint, u8 readOnly) override;
    bool forcedReadOnly() const { return m_ForcedReadOnly != 0; }
    void setForcedReadOnly(bool forced) { m_ForcedReadOnly = forced ? 1 : 0; }

private:
    u8 m_ForcedReadOnly = 0;
};

// A run of physical extents: never probed, only ties its disks to the group.
class CLvmFreeSpaceVolume : public CVolume {
public:
    using CVolume::CVolume;
};

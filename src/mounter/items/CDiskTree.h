// The service's model of the machine's disks as the population builds it: the groups,
// the disks that volumes lie on, the partition-library managers (with the drive block
// devices they read) that the tree's items belong to, and the service settings that
// volumes consult. The disk manager is this tree plus the machine's events, drive
// registrations, thin-outs and mount-all; it overrides the hooks below where it does more.
//
// Ownership: the tree owns its groups (a group owns its volumes; a volume counts the disks
// it lies on, and the last volume of a disk erases and deletes it). Managers and drive
// devices stay until releaseManagers, after every group that uses their items is gone.
//
// Locking: one re-entrant lock, held by the caller for a whole population, clear or
// attach; lookups take it themselves.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CDisk.h"
#include "CGroup.h"
#include "TextHelpers.h"
#include "fdisk2/fdisk.h"
#include "fdisk2/lvmrecords.h"
#include "platform/guid.h"
#include "platform/registry.h"

// The service key below HKEY_LOCAL_MACHINE.
constexpr char16_t kServiceKeyPath[] = u"SOFTWARE\\Velmora Software\\Ledra for Windows\\service";

// The default owner and mode of files created on ext volumes.
struct DefaultOwnerMode {
    u32 uid = 65534;
    u32 gid = 65534;
    u32 mode = 0x1B6;
};

class CDiskTree {
public:
    // Opens the service key (KEY_ALL_ACCESS | KEY_WOW64_32KEY); without one every setting
    // counts as absent and nothing is written.
    CDiskTree();
    // Destroys every group, then releases the managers and drive devices.
    virtual ~CDiskTree();
    CDiskTree(const CDiskTree&) = delete;
    CDiskTree& operator=(const CDiskTree&) = delete;

    platform::HKEY serviceKey() const { return m_hServiceKey; }
    std::recursive_mutex& lock() { return m_Lock; }

    // Inserts a group under its id when the id is new; false otherwise (the caller then
    // deletes it).
    virtual bool attachGroup(CGroup* group);
    // Destroys the group (its mounted volumes are unmounted, its volumes deleted) and
    // erases it from the map.
    virtual void detachGroup(const platform::GUID& id);
    // Inserts a disk under its id when its number is 0 or more and the id is new; false
    // otherwise (the caller then deletes it).
    virtual bool attachDisk(CDisk* disk);
    // Removes the disk's map entry only.
    virtual void eraseDisk(const platform::GUID& id);

    CGroup* findGroup(const platform::GUID& id);
    CDisk* findDisk(const platform::GUID& id);
    // The first disk in id order with that number, or null.
    CDisk* findDiskByNumber(u32 number);
    // Snapshots in id order, taken under the lock.
    std::vector<CGroup*> getGroups();
    std::vector<CDisk*> getDisks();

    // The DWORD "ReadOnly" / "AutoMount" of the service key is readable and not 0.
    virtual bool isReadOnly();
    virtual bool isAutoMount();
    virtual DefaultOwnerMode getOwnerMode();

    // Keeps a population's manager and the drive devices it reads, until releaseManagers.
    void addManager(fdisk::IFDiskManager* manager, const std::vector<api::IDeviceRWBlock*>& drives);
    // Releases every manager, then every drive device. Call after the groups are gone.
    void releaseManagers();
    size_t managerCount();

    // The population's visitor: attaches the groups, disks and volumes that an item
    // stands for; returns the parent for the item's children (null for none).
    fdisk::IFDiskItem* onFdiskItem(fdisk::IFDiskItem* parent, const char* description, u64 size,
                                   fdisk::IFDiskItem* item);

protected:
    void attachMbrDisk(const char* name, fdisk::IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info);
    void attachGptDisk(const char* name, fdisk::IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info);
    void attachAptDisk(const char* name, fdisk::IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info);
    void attachDiskGroup(CDisk* disk, const char* name, fdisk::IFDiskItem* item, u32 kind);
    void attachLvmGroup(const char* name, fdisk::IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info);
    void attachLdmGroup(const char* name, fdisk::IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info);
    void attachMbrVolume(fdisk::IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info,
                         const fdisk::FDISK_ITEM_INFO& diskInfo);
    void attachGptVolume(fdisk::IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info,
                         const fdisk::FDISK_ITEM_INFO& diskInfo);
    void attachAptVolume(fdisk::IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info,
                         const fdisk::FDISK_ITEM_INFO& diskInfo);
    void attachLvmVolume(fdisk::IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info,
                         const fdisk::FDISK_ITEM_INFO& groupInfo);
    void attachLvmFreeSpace(fdisk::IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info,
                            const fdisk::FDISK_ITEM_INFO& groupInfo);
    // The member disks below an LVM volume or extent run: entered in the tree and in the
    // volume's disk set; *mirror (may be null) is set when a segment is a mirror.
    void attachGroupDisks(fdisk::IFDiskItem* first, CVolume* volume, bool* mirror);
    // Shared end of the partition visitors: adds the volume, ties it to its disk, and
    // auto-mounts it when asked.
    void attachPartitionVolume(CGroup* group, CVolume* volume, const platform::GUID& diskId, bool mountable);

    std::recursive_mutex m_Lock;
    platform::HKEY m_hServiceKey = nullptr;
    std::map<platform::GUID, CGroup*, GuidLess> m_Groups;
    std::map<platform::GUID, CDisk*, GuidLess> m_Disks;
    std::vector<fdisk::IFDiskManager*> m_Managers;
    std::vector<api::IDeviceRWBlock*> m_Drives;
};

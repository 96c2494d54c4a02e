// Groups: the unit the control pipe lists. A group is the volumes of one plain disk (MBR,
// GPT or Apple map), of one LVM volume group, or of one dynamic-disk group. Each group has
// a registry key below the service key, named by its id, made with the group.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "TextHelpers.h"
#include "fdisk2/fdisk.h"
#include "platform/guid.h"

class CDiskTree;
class CVolume;

enum : u32 {
    GROUP_KIND_MBR = 0,
    GROUP_KIND_GPT = 1,
    GROUP_KIND_LVM = 2,
    GROUP_KIND_LDM = 3,
    GROUP_KIND_APT = 4,
};

// Walks item, its following siblings and their subtrees and takes each item a volume
// stands on (partitions, dynamic volumes, plexes and partitions, logical volumes and their
// segments and extents) in hand, then lets them go; an item that does not answer its
// information request ends the walk with a service line.
void RecursiveCleanResources(fdisk::IFDiskItem* item);

class CGroup {
public:
    // Stores the arguments, the keep flag clear and no volumes; then, when the service key
    // exists and the group's key does not, creates the key with its "label" = name. The
    // group holds a reference on its item (null for none) until it is destroyed.
    CGroup(CDiskTree* tree, const platform::GUID& id, std::u16string name, fdisk::IFDiskItem* item, u32 kind);
    // Unmounts the mounted volumes in partition order, deletes every volume, cleans the
    // item's subtree (RecursiveCleanResources from its first child), then gives the item's
    // reference back.
    virtual ~CGroup();
    CGroup(const CGroup&) = delete;
    CGroup& operator=(const CGroup&) = delete;

    virtual bool isComplete() const { return true; }
    virtual void setComplete(bool) {}

    // Inserts the volume under its id; false (the group unchanged) when the id is there.
    bool addVolume(CVolume* volume);
    // The volumes in ascending partition number; equal numbers keep the id order.
    std::vector<CVolume*> sortedVolumes() const;
    CVolume* findVolume(const platform::GUID& id) const;
    const std::map<platform::GUID, CVolume*, GuidLess>& volumes() const { return m_Volumes; }

    bool keep() const { return m_Keep != 0; }
    void setKeep(bool keep) { m_Keep = keep ? 1 : 0; }
    u32 kind() const { return m_Kind; }
    const std::u16string& name() const { return m_Name; }
    const platform::GUID& id() const { return m_Id; }
    fdisk::IFDiskItem* item() const { return m_pItem; }
    CDiskTree* tree() const { return m_pTree; }
    // The group's registry key name below the service key.
    std::u16string keyName() const { return guidKeyName(m_Id); }

private:
    CDiskTree* m_pTree;
    u8 m_Keep = 0;
    u32 m_Kind;
    std::u16string m_Name;
    std::map<platform::GUID, CVolume*, GuidLess> m_Volumes;
    platform::GUID m_Id;
    fdisk::IFDiskItem* m_pItem;
};

// The group of one MBR, GPT or Apple-map disk.
class CDiskGroup : public CGroup {
public:
    using CGroup::CGroup;
};

// A dynamic-disk group: built and always thinned out again; its volumes are never read.
class CLdmGroup : public CGroup {
public:
    using CGroup::CGroup;
};

// An LVM volume group: complete unless the group misses a physical volume.
class CLvmGroup : public CGroup {
public:
    CLvmGroup(CDiskTree* tree, const platform::GUID& id, std::u16string name, fdisk::IFDiskItem* item,
              bool complete)
        : CGroup(tree, id, std::move(name), item, GROUP_KIND_LVM), m_Complete(complete ? 1 : 0) {}
    bool isComplete() const override { return m_Complete != 0; }
    void setComplete(bool complete) override { m_Complete = complete ? 1 : 0; }

private:
    u8 m_Complete;
};

// The partition-tree population: the walk over the library's items and the visitors that
// turn disks, groups, partitions and logical volumes into the service's objects.
#include "fdisk_code.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "CLogger.h"
#include "DiskHelpers.h"
#include "TextHelpers.h"
#include "mounter/items/CDiskTree.h"
#include "mounter/items/CVolume.h"
#include "mounter/tarn_classes/CTARNMemoryManager.h"

using fdisk::FDISK_ITEM_INFO;
using fdisk::IFDiskItem;
using platform::GUID;

namespace {

CLogger* logger() { return CLogger::instance(); }

// The library's item trees are a few levels deep; anything deeper is not a tree it built.
constexpr u32 kMaxDepth = 64;

// Widens byte by byte without decoding. The unsigned cast keeps 0xE9 as U+00E9; a signed char
// would be extended to 0xFFE9. The text must not be null.
std::u16string wideName(const char* text) {
    std::u16string name;
    for (const char* p = text; *p != 0; ++p) name.push_back(static_cast<unsigned char>(*p));
    return name;
}

// strnlen stops at the end of the record's field, so an id that fills it without a NUL is not read
// past its end.
GUID idFromText(const char* text, size_t capacity) { return guidFromString(std::string_view(text, strnlen(text, capacity))); }

// Clears the record first, so fields that the item does not fill in read as zero. A null item
// counts as a failure.
bool readInfo(IFDiskItem* item, fdisk::FDISK_ITEM_INFO* info) {
    std::memset(info, 0, sizeof *info);
    return item != nullptr && item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, info, sizeof *info, nullptr) == TARN_OK;
}

u64 geometrySize(const fdisk::FDISK_ITEM_INFO& info) { return driveGeometrySize(info.Drive); }

// Visits an item and its following siblings in a loop and recurses only for children, so depth
// counts levels and not items. Each item is reported to onFdiskItem with parent, the nearest item
// that the visitor returned for the level above, or null. False stops the whole walk, while
// objects already attached stay in the tree.
bool walk(IFDiskItem* item, CDiskTree* tree, IFDiskItem* parent, u32 depth) {
    logger()->log(0, 0, LOG_B_SERVICE, "Population fdisk tree\n");
    if (depth > kMaxDepth) return false;
    for (; item != nullptr; item = item->GetNextSibling()) {
        fdisk::FDISK_ITEM_INFO info;
        if (!readInfo(item, &info)) {
            logger()->log(0, 0, LOG_B_SERVICE, "Population fdisk tree (Error IoCtl)\n");
            return false;
        }
        // context becomes the parent of the next level. It stays null unless the visitor returns
        // the item, and children met with a null parent are treated as top-level items.
        IFDiskItem* context = nullptr;
        bool children = false;
        switch (info.ItemKind) {
        // The container is not reported itself. Its children get a null parent, which is what
        // makes onFdiskItem turn the disks and groups below it into top-level groups.
        case FDISK_ITEM_COMP:
            logger()->log(0, 0, LOG_B_SERVICE, "Population fdisk tree: FDISK_ITEM_COMP\n");
            children = true;
            break;
        case FDISK_ITEM_MBR_DISK:
            logger()->log(0, 0, LOG_B_SERVICE, "Population fdisk tree: FDISK_ITEM_MBR_DISK\n");
            context = tree->onFdiskItem(parent, "Disk\n", geometrySize(info), item);
            children = true;
            break;
        case FDISK_ITEM_MBR_PRIMARY:
            logger()->log(0, 0, LOG_B_SERVICE, "Population fdisk tree: FDISK_ITEM_MBR_PRIMARY\n");
            tree->onFdiskItem(parent, "Basic primary partition", static_cast<u64>(info.MbrPart.Entry.PartitionLength),
                              item);
            break;
        // The visitor returns this item, so logical partitions arrive with the extended partition
        // as parent and reach the disk through GetParent().
        case FDISK_ITEM_MBR_EXTENDED:
            context = tree->onFdiskItem(parent, "Basic extended partition", 0, item);
            children = true;
            break;
        case FDISK_ITEM_MBR_LOGICAL:
            tree->onFdiskItem(parent, "Basic logical partition", static_cast<u64>(info.MbrPart.Entry.PartitionLength),
                              item);
            break;
        case FDISK_ITEM_DYN_GROUP:
            // Dynamic-disk groups are never descended: their volumes are not offered.
            tree->onFdiskItem(parent, "Dynamic disk group", 0, item);
            break;
        case FDISK_ITEM_DYN_VOLUME: {
            u64 size = 0;
            // The size is the first 8 bytes of the raw record. Copying avoids reading a u64
            // through a byte array that may not be aligned for it.
            std::memcpy(&size, info.Bytes, sizeof size);
            context = tree->onFdiskItem(parent, "Dynamic volume", size, item);
            children = true;
            break;
        }
        // These kinds are neither reported nor descended here. For a logical volume or a free
        // segment, attachGroupDisks walks the items below by itself and picks out the disks and
        // segment types it needs.
        case FDISK_ITEM_DYN_PLEX:
        case FDISK_ITEM_DYN_PART:
        case FDISK_ITEM_DYN_DISK:
        case FDISK_ITEM_LVM_LE:
        case FDISK_ITEM_RESERVED:
        case FDISK_ITEM_LVM_DISK:
            break;
        case FDISK_ITEM_SCO:
            context = tree->onFdiskItem(parent, "SCO OpenServer", 0, item);
            children = true;
            break;
        case FDISK_ITEM_SCO_SLICE:
            context = tree->onFdiskItem(parent, "SCO splice", 0, item);
            children = true;
            break;
        case FDISK_ITEM_GPT_DISK:
            logger()->log(0, 0, LOG_B_SERVICE, "Population fdisk tree: FDISK_ITEM_GPT_DISK\n");
            context = tree->onFdiskItem(parent, "GPT disk", geometrySize(info), item);
            children = true;
            break;
        case FDISK_ITEM_GPT_PART:
            logger()->log(0, 0, LOG_B_SERVICE, "Population fdisk tree: FDISK_ITEM_GPT_PART\n");
            tree->onFdiskItem(parent, "GPT partition", static_cast<u64>(info.GptPart.PartitionLength), item);
            break;
        case FDISK_ITEM_APT_DISK:
            context = tree->onFdiskItem(parent, "APT disk", geometrySize(info), item);
            children = true;
            break;
        case FDISK_ITEM_APT_PART:
            tree->onFdiskItem(parent, "APT partition", static_cast<u64>(info.GptPart.PartitionLength), item);
            break;
        case FDISK_ITEM_LVM_GROUP:
            context = tree->onFdiskItem(parent, "LVM group", 0, item);
            children = true;
            break;
        case FDISK_ITEM_LVM_LV: {
            fdisk::FDISK_LVM_LV_INFO record;
            std::memcpy(&record, info.Bytes, sizeof record);
            // The returned pointer is not kept, so the items below are walked with a null parent.
            // The volume's disks are tied inside this call, by attachLvmVolume.
            tree->onFdiskItem(parent, "LVM volume", record.Size, item);
            children = true;
            break;
        }
        case FDISK_ITEM_LVM_PE:
            tree->onFdiskItem(parent, "LVM partition segment", 0, item);
            children = true;
            break;
        default:
            logger()->log(0, 0, LOG_B_SERVICE, "Unknown item type %d\n", static_cast<int>(info.ItemKind));
            // With a null item the visitor returns at once, so an unknown kind leaves only the log
            // line and the walk goes on with the next sibling.
            tree->onFdiskItem(parent, "Unknown item type", 0, nullptr);
            break;
        }
        // Having no children is no failure. A failure below is passed up through every level, so
        // the siblings that remain are not visited.
        if (children && item->GetFirstChild() != nullptr &&
            !walk(item->GetFirstChild(), tree, context, depth + 1))
            return false;
    }
    return true;
}

}  // namespace

// ---- the library's hooks ----

void serviceFDiskTraceV(const char* format, va_list arguments) {
    char line[1024];
    // vsnprintf cuts a longer message to 1023 characters and always terminates it.
    std::vsnprintf(line, sizeof line, format, arguments);
    // The finished text is passed as an argument, not as the format, so a percent sign in it is
    // not interpreted a second time.
    logger()->log(0, 0, LOG_B_FDISK, "FDISK: %s\n", line);
}

// A null sourceTag is logged as an empty string, since %s must not receive a null pointer.
void serviceFDiskError(u32 status, const char* sourceTag, i32 line) {
    logger()->log(0, 0, LOG_B_FDISK, "#####ERROR( src\\mounter\\fdisk_code line 90 ): FDISK: 0x%x %s %d\n", status,
                  sourceTag != nullptr ? sourceTag : "", line);
}

// ---- the walk ----

bool populateFdiskTree(IFDiskItem* item, CDiskTree* tree, IFDiskItem* parent) { return walk(item, tree, parent, 0); }

// Opens the partition library on the devices, hands manager and devices to the tree, then walks
// the items from the manager's root. On each path addManager is called exactly once, also when
// there is no manager, so that the tree takes charge of the devices whatever the result.
bool createFdiskTree(CDiskTree* tree, const std::vector<api::IDeviceRWBlock*>& devices) {
    logger()->log(0, 0, LOG_B_FDISK, "Use CreateFDisk\n");
    api::IMemoryManager* memory = CTARNMemoryManager::instance();
    if (memory == nullptr) {
        logger()->log(0, 0, LOG_B_ERROR, "Can not create tarn managers\n");
        tree->addManager(nullptr, devices);
        return false;
    }
    // devices is const, so CreateFDisk gets a copy whose array it may write to. An empty list is
    // passed as null with a count of 0.
    std::vector<api::IDeviceRWBlock*> list = devices;
    fdisk::IFDiskManager* manager = nullptr;
    u32 status = CreateFDisk(list.empty() ? nullptr : list.data(), static_cast<u32>(list.size()), memory, 0, &manager);
    logger()->log(0, 0, LOG_B_FDISK, "Begin population fdisk tree\n");
    // A success status with no manager is also treated as a failure; the log then shows error 0x0.
    if (status != TARN_OK || manager == nullptr) {
        logger()->log(0, 0, LOG_B_ERROR, "#####ERROR( src\\mounter\\fdisk_code line 317 ): Error CreateFDisk\n");
        logger()->log(0, 0, LOG_B_ERROR,
                      "#####ERROR( src\\mounter\\fdisk_code line 318 ): FDisk doesn't open. Error 0x%x\n", status);
        // The devices still belong to the tree: it gives them back with its managers.
        tree->addManager(nullptr, devices);
        return false;
    }
    // The manager is handed over before the walk: the groups and volumes made during it refer to
    // the manager's items, and a walk that fails halfway leaves those objects in the tree.
    tree->addManager(manager, devices);
    if (!populateFdiskTree(manager->GetRoot(), tree, nullptr)) {
        logger()->log(0, 0, LOG_B_ERROR,
                      "#####ERROR( src\\mounter\\fdisk_code line 312 ): Error of creating fdisk tree\n");
        return false;
    }
    return true;
}

// ---- the visitor ----

IFDiskItem* CDiskTree::onFdiskItem(IFDiskItem* parent, const char* description, u64, IFDiskItem* item) {
    if (item == nullptr) return nullptr;
    fdisk::FDISK_ITEM_INFO info;
    std::memset(&info, 0, sizeof info);
    if (item->GetInfo(&info) != TARN_OK) return nullptr;
    // Without a parent only disks and groups create anything. The item is returned for other kinds
    // too, so that their children are handled by the rules for items with a parent.
    if (parent == nullptr) {
        switch (info.ItemKind) {
        case FDISK_ITEM_MBR_DISK:
            attachMbrDisk(description, item, info);
            break;
        case FDISK_ITEM_DYN_GROUP:
            attachLdmGroup(description, item, info);
            break;
        case FDISK_ITEM_GPT_DISK:
            attachGptDisk(description, item, info);
            break;
        case FDISK_ITEM_APT_DISK:
            attachAptDisk(description, item, info);
            break;
        case FDISK_ITEM_LVM_GROUP:
            attachLvmGroup(description, item, info);
            break;
        default:
            break;
        }
        return item;
    }
    fdisk::FDISK_ITEM_INFO parentInfo;
    std::memset(&parentInfo, 0, sizeof parentInfo);
    if (parent->GetInfo(&parentInfo) != TARN_OK) return nullptr;
    switch (info.ItemKind) {
    case FDISK_ITEM_MBR_PRIMARY:
        // The parent's record is read as a disk's: only below an MBR disk.
        if (parentInfo.ItemKind == FDISK_ITEM_MBR_DISK) attachMbrVolume(item, info, parentInfo);
        break;
    // Creates nothing by itself, but must be returned: the logical partitions below find their
    // disk through it.
    case FDISK_ITEM_MBR_EXTENDED:
        return item;
    case FDISK_ITEM_MBR_LOGICAL: {
        // parent is the extended partition here, so the disk is one level further up. Its kind is
        // checked before its record is read as an MBR disk's.
        IFDiskItem* disk = parent->GetParent();
        fdisk::FDISK_ITEM_INFO diskInfo;
        std::memset(&diskInfo, 0, sizeof diskInfo);
        if (disk != nullptr && disk->GetInfo(&diskInfo) == TARN_OK && diskInfo.ItemKind == FDISK_ITEM_MBR_DISK)
            attachMbrVolume(item, info, diskInfo);
        break;
    }
    case FDISK_ITEM_GPT_PART:
        if (parentInfo.ItemKind == FDISK_ITEM_GPT_DISK) attachGptVolume(item, info, parentInfo);
        break;
    case FDISK_ITEM_APT_PART:
        if (parentInfo.ItemKind == FDISK_ITEM_APT_DISK) attachAptVolume(item, info, parentInfo);
        break;
    case FDISK_ITEM_LVM_LV:
        if (parentInfo.ItemKind == FDISK_ITEM_LVM_GROUP) attachLvmVolume(item, info, parentInfo);
        break;
    case FDISK_ITEM_LVM_PE:
        if (parentInfo.ItemKind == FDISK_ITEM_LVM_GROUP) attachLvmFreeSpace(item, info, parentInfo);
        break;
    default:
        break;
    }
    return nullptr;
}

// Makes the group and the disk of one physical drive under the same id, which is how the
// partitions found later look up both. Takes ownership of disk: each object goes to the tree or,
// when the tree refuses it, is deleted here.
void CDiskTree::attachDiskGroup(CDisk* disk, const char* name, IFDiskItem* item, u32 kind) {
    // The group copies its id from the disk, so it has to be built before the disk can be deleted
    // below.
    auto* group = new CDiskGroup(this, disk->id(), wideName(name), item, kind);
    if (!attachGroup(group)) delete group;
    // Attached independently of the group: a refused group does not keep the disk out of the tree.
    if (!attachDisk(disk)) delete disk;
}

void CDiskTree::attachMbrDisk(const char* name, IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info) {
    attachDiskGroup(new CMbrDisk(item, info.MbrDisk), name, item, GROUP_KIND_MBR);
}

void CDiskTree::attachGptDisk(const char* name, IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info) {
    attachDiskGroup(new CGptDisk(item, info.GptDisk), name, item, GROUP_KIND_GPT);
}

void CDiskTree::attachAptDisk(const char* name, IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info) {
    attachDiskGroup(new CAptDisk(item, info.Drive), name, item, GROUP_KIND_APT);
}

// The group's id comes from the id text in its record. attachLvmVolume and attachLvmFreeSpace
// derive it in the same way to find this group, so the three must stay in step. No disk is made
// here; the disks come from attachGroupDisks.
void CDiskTree::attachLvmGroup(const char* name, IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info) {
    fdisk::FDISK_LVM_GROUP_INFO record;
    std::memcpy(&record, info.Bytes, sizeof record);
    // Bit 0 of the status: the group misses a physical volume.
    bool complete = (info.Bytes[0] & 1) == 0;
    auto* group = new CLvmGroup(this, idFromText(record.Id, sizeof record.Id), wideName(name), item, complete);
    if (!attachGroup(group)) delete group;
}

void CDiskTree::attachLdmGroup(const char* name, IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info) {
    // The dynamic-disk group record: u32 state, char name[32], char id[40].
    char id[40];
    // The id follows the 4 bytes of the state and the 32 of the name, hence offset 36.
    std::memcpy(id, info.Bytes + 36, sizeof id);
    auto* group = new CLdmGroup(this, idFromText(id, sizeof id), wideName(name), item, GROUP_KIND_LDM);
    if (!attachGroup(group)) delete group;
}

// Shared end of the three partition kinds. Takes ownership of volume: the group keeps it, or it is
// deleted here when the group refuses it.
void CDiskTree::attachPartitionVolume(CGroup* group, CVolume* volume, const GUID& diskId, bool mountable) {
    if (!group->addVolume(volume)) {
        delete volume;
        return;
    }
    // Without a known disk the volume stays in its group but is not mounted automatically.
    CDisk* disk = findDisk(diskId);
    if (disk == nullptr) return;
    // The disk is tied before the mount attempt, so the volume already has it by then. The result
    // of automount() is dropped: a failed mount does not remove the volume.
    volume->addDisk(disk);
    if (mountable && isAutoMount()) (void)volume->automount();
}

void CDiskTree::attachMbrVolume(IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info, const fdisk::FDISK_ITEM_INFO& diskInfo) {
    GUID diskId{};
    // diskId starts as zero and is filled from the drive number. The lookup works only if this is
    // the id the disk had in attachDiskGroup.
    getDiskId(diskInfo.Drive.DiskNumber, &diskId, nullptr);
    CGroup* group = findGroup(diskId);
    // A group with a zero id gets no volumes, which an MBR disk without an id of its own would
    // otherwise share with others like it.
    if (group == nullptr || guidIsZero(group->id())) return;
    attachPartitionVolume(group, new CMbrVolume(group, item, info.MbrPart), diskId, true);
}

void CDiskTree::attachGptVolume(IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info, const fdisk::FDISK_ITEM_INFO& diskInfo) {
    GUID diskId{};
    getDiskId(diskInfo.Drive.DiskNumber, &diskId, nullptr);
    CGroup* group = findGroup(diskId);
    if (group == nullptr) return;
    GUID partitionId;
    // Copied bytewise from the partition record into the service's GUID type.
    std::memcpy(&partitionId, &info.GptPart.Gpt.PartitionId, sizeof partitionId);
    // A partition without an id is left out; a missing group ends the method even earlier, before
    // anything is allocated.
    if (guidIsZero(partitionId)) return;
    attachPartitionVolume(group, new CGptVolume(group, item, info.GptPart), diskId, true);
}

void CDiskTree::attachAptVolume(IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info, const fdisk::FDISK_ITEM_INFO& diskInfo) {
    GUID diskId{};
    getDiskId(diskInfo.Drive.DiskNumber, &diskId, nullptr);
    CGroup* group = findGroup(diskId);
    if (group == nullptr) return;
    // The false keeps these volumes from being mounted automatically, whatever isAutoMount() says;
    // they are listed in their group all the same.
    attachPartitionVolume(group, new CAptVolume(group, item, info.GptPart), diskId, false);
}

// Finds the group by the id text of the parent's record, adds the volume, then collects its disks
// and mirror state from the items below, and only then tries to mount it. A volume that the group
// refuses is deleted before anything is tied to it.
void CDiskTree::attachLvmVolume(IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info, const fdisk::FDISK_ITEM_INFO& groupInfo) {
    fdisk::FDISK_LVM_GROUP_INFO groupRecord;
    std::memcpy(&groupRecord, groupInfo.Bytes, sizeof groupRecord);
    CGroup* group = findGroup(idFromText(groupRecord.Id, sizeof groupRecord.Id));
    if (group == nullptr) return;
    fdisk::FDISK_LVM_LV_INFO record;
    std::memcpy(&record, info.Bytes, sizeof record);
    auto* volume = new CLvmVolume(group, item, record);
    if (!group->addVolume(volume)) {
        delete volume;
        return;
    }
    bool mirror = false;
    attachGroupDisks(item->GetFirstChild(), volume, &mirror);
    // Must precede automount(), so that a mirrored volume is already marked read-only when it is
    // mounted.
    volume->setForcedReadOnly(mirror);
    if (isAutoMount()) (void)volume->automount();
}

void CDiskTree::attachLvmFreeSpace(IFDiskItem* item, const fdisk::FDISK_ITEM_INFO& info, const fdisk::FDISK_ITEM_INFO& groupInfo) {
    fdisk::FDISK_LVM_GROUP_INFO groupRecord;
    std::memcpy(&groupRecord, groupInfo.Bytes, sizeof groupRecord);
    CGroup* group = findGroup(idFromText(groupRecord.Id, sizeof groupRecord.Id));
    if (group == nullptr) return;
    fdisk::FDISK_LVM_PE_INFO record;
    std::memcpy(&record, info.Bytes, sizeof record);
    auto* volume = new CLvmFreeSpaceVolume(group, item);
    // The volume takes the physical volume's id, and it must have it before addVolume, which
    // refuses a second volume with the same id.
    volume->setId(idFromText(record.PvId, sizeof record.PvId));
    if (!group->addVolume(volume)) {
        // Two runs on one physical volume share its id: the first one ties the disk.
        delete volume;
        return;
    }
    // Null for mirror: the segment types do not matter for free space, only the disks do.
    attachGroupDisks(item->GetFirstChild(), volume, nullptr);
}

// Walks everything below first, ties each disk it meets to volume and sets *mirror when a mirrored
// segment is found. It never clears *mirror, so the caller must start it at false; mirror may be
// null.
void CDiskTree::attachGroupDisks(IFDiskItem* first, CVolume* volume, bool* mirror) {
    struct Walker {
        CDiskTree* tree;
        CVolume* volume;
        bool* mirror;
        // Shared by all levels of the recursion: once it is set, each level's loop ends, and the
        // disks tied so far stay with the volume.
        bool failed = false;
        void run(IFDiskItem* item, u32 depth) {
            for (; item != nullptr && !failed; item = item->GetNextSibling()) {
                if (depth > kMaxDepth) {
                    failed = true;
                    return;
                }
                fdisk::FDISK_ITEM_INFO info;
                if (!readInfo(item, &info)) {
                    logger()->log(0, 0, LOG_B_SERVICE, "Mounter DiskManager: Population fdisk tree (Error IoCtl)\n");
                    failed = true;
                    return;
                }
                switch (info.ItemKind) {
                case FDISK_ITEM_DYN_DISK: {
                    LDM_DISK_RECORD record;
                    std::memcpy(&record, info.Bytes, sizeof record);
                    GUID id{};
                    getDiskId(record.DiskNumber, &id, nullptr);
                    // Several volumes can lie on one disk, so a disk the tree already has is
                    // reused and a new one is made only for an id not seen before.
                    CDisk* disk = tree->findDisk(id);
                    if (disk == nullptr) {
                        disk = new CLdmDisk(item, record);
                        if (!tree->attachDisk(disk)) {
                            delete disk;
                            disk = nullptr;
                        }
                    }
                    volume->addDisk(disk);
                    break;
                }
                case FDISK_ITEM_LVM_LE: {
                    u32 type = 0;
                    std::memcpy(&type, info.Bytes, sizeof type);
                    // One segment of type 2 anywhere below marks the whole volume; later segments
                    // of other types do not undo it.
                    if (mirror != nullptr && type == 2) *mirror = true;
                    break;
                }
                case FDISK_ITEM_LVM_DISK: {
                    fdisk::FDISK_LVM_DISK_INFO record;
                    std::memcpy(&record, info.Bytes, sizeof record);
                    // Here the id comes from the record's id text, not from a drive number as for
                    // dynamic disks.
                    GUID id = idFromText(record.PvId, sizeof record.PvId);
                    CDisk* disk = tree->findDisk(id);
                    if (disk == nullptr) {
                        disk = new CLvmDisk(item, record);
                        if (!tree->attachDisk(disk)) {
                            delete disk;
                            disk = nullptr;
                        }
                    }
                    volume->addDisk(disk);
                    break;
                }
                default:
                    break;
                }
                // Descends whatever the kind, because disks and segments may sit below items that
                // the switch ignores.
                if (item->GetFirstChild() != nullptr) run(item->GetFirstChild(), depth + 1);
            }
        }
    };
    Walker walker{this, volume, mirror};
    walker.run(first, 0);
}

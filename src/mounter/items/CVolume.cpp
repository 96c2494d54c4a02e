// Volumes: probing, settings, mount-point checks, mounting and unmounting.
#include "CVolume.h"

#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "CDiskTree.h"
#include "CGroup.h"
#include "CLogger.h"
#include "DiskHelpers.h"
#include "MounterPipe.h"
#include "RegistryHelpers.h"
#include "mounter/tarn_classes/CTARNLogManager.h"
#include "mounter/tarn_classes/CTARNMemoryManager.h"
#include "mounter/tarn_classes/CTARNStringManager.h"
#include "mounter/tarn_classes/CTARNTimeManager.h"
#include "platform/dokan.h"
#include "platform/driveletters.h"
#include "platform/volumes.h"
#include "tarn/objects.h"
#include "tarn/strings.h"
#include "unixfs/fsmount.h"

using platform::GUID;

#define VOLUME_ERROR(line) "#####ERROR( src\\mounter\\items\\CVolume line " #line " ): "

namespace {

CLogger* logger() { return CLogger::instance(); }

// A gap of an Apple map: an "Apple_Free" entry, or the all-zero entry of a gap the map
// does not list.
bool isAppleGap(const fdisk::PARTITION_INFORMATION_EX& entry) {
    // The comparison takes in the terminator (11 bytes), so only the exact type matches and a
    // longer name beginning with "Apple_Free" does not.
    static const char kFree[] = "Apple_Free";
    if (entry.PartitionStyle == fdisk::PARTITION_STYLE_APT)
        return std::memcmp(entry.Apt.Type, kFree, sizeof kFree) == 0;
    return entry.PartitionStyle == fdisk::PARTITION_STYLE_MBR && entry.Mbr.PartitionType == 0;
}

}  // namespace

// ---- construction and teardown ----

CVolume::CVolume(CGroup* group, fdisk::IFDiskItem* item) : m_pItem(item), m_pGroup(group) {
    // This reference is the one the destructor gives back; a volume may also stand without an
    // item, and then neither call is made.
    if (m_pItem != nullptr) m_pItem->AddRef();
}

CVolume::~CVolume() {
    // The items and devices below the volume go with it: a mount thread an unmount left
    // running still reads them, so it is waited for first.
    if (m_hEndingThread) m_hEndingThread->waitEnded();
    unlockPartition();
    CDiskTree* owner = tree();
    for (auto& [id, disk] : m_Disks) {
        // A count above zero means another volume still holds the disk. The last holder takes the
        // disk out of the tree before deleting it, or the tree would keep a pointer to freed
        // memory.
        if (disk->dropUse() != 0) continue;
        if (owner != nullptr) owner->eraseDisk(disk->id());
        delete disk;
    }
    m_Disks.clear();
    if (m_pItem != nullptr) m_pItem->Release();
}

CDiskTree* CVolume::tree() const { return m_pGroup != nullptr ? m_pGroup->tree() : nullptr; }

// Loads no settings in spite of its name: those are found by the volume's id, which the
// constructors set afterwards. The keep flag is only ever raised here, so an unrecognised volume
// does not undo what a recognised one in the same group has set.
void CVolume::probeAndLoad() {
    probeFileSystem();
    if (m_Recognized && m_pGroup != nullptr) m_pGroup->setKeep(true);
}

CMbrVolume::CMbrVolume(CGroup* group, fdisk::IFDiskItem* item, const fdisk::FDISK_MBR_PART_INFO& info)
    : CDiskVolume(group, item) {
    // An entry without a type is a gap between the partitions.
    m_FreeSpace = info.Entry.PartitionType == 0 ? 1 : 0;
    // The free-space mark has to be set before this call, because the probe reads it to leave gaps
    // alone.
    probeAndLoad();
    m_VolumeId = group->id();
    // Only the last byte of the group's id is replaced: partition 3 gets the group's id with 03 at
    // its end, so the id is the same each time the disk is scanned.
    m_VolumeId.Data4[7] = static_cast<u8>(info.Entry.PartitionNumber);
    m_Size = static_cast<u64>(info.Entry.PartitionLength);
    m_PartitionNumber = info.Entry.PartitionNumber;
    // Comes last, as it does nothing for a volume the probe has not recognised and builds its
    // registry path from the id set above.
    loadSettings(group->id());
}

CGptVolume::CGptVolume(CGroup* group, fdisk::IFDiskItem* item, const fdisk::PARTITION_INFORMATION_EX& info)
    : CDiskVolume(group, item) {
    probeAndLoad();
    static_assert(sizeof(info.Gpt.PartitionId) == sizeof(GUID));
    std::memcpy(&m_VolumeId, &info.Gpt.PartitionId, sizeof(GUID));
    m_Size = static_cast<u64>(info.PartitionLength);
    m_PartitionNumber = info.PartitionNumber;
    loadSettings(group->id());
}

CAptVolume::CAptVolume(CGroup* group, fdisk::IFDiskItem* item, const fdisk::PARTITION_INFORMATION_EX& info)
    : CDiskVolume(group, item) {
    m_FreeSpace = isAppleGap(info) ? 1 : 0;
    // A recognised file system switches the group's keep flag on in here, which is why the flag is
    // cleared after this call and not before it.
    probeAndLoad();
    // Apple-map disks are never offered: their group must not survive the thin-out.
    group->setKeep(false);
    m_VolumeId = group->id();
    m_VolumeId.Data4[7] = static_cast<u8>(info.PartitionNumber);
    m_Size = static_cast<u64>(info.PartitionLength);
    m_PartitionNumber = info.PartitionNumber;
    loadSettings(group->id());
}

CLvmVolume::CLvmVolume(CGroup* group, fdisk::IFDiskItem* item, const fdisk::FDISK_LVM_LV_INFO& info)
    : CLogicalVolume(group, item) {
    probeAndLoad();
    // The id text may fill its whole array without a terminator, so its length is bounded by the
    // array's size.
    m_VolumeId = guidFromString(std::string_view(info.Id, strnlen(info.Id, sizeof info.Id)));
    m_Size = info.Size;
    // Counts the volumes entered so far: with two already in the group this one becomes number 3.
    // The number is right only if the volume is built before it is added to the group.
    m_PartitionNumber = static_cast<u32>(group->volumes().size()) + 1;
    loadSettings(group->id());
}

// ---- probing ----

u32 CVolume::createRwBlock(api::IDeviceRWBlock** device, u8 readOnly) {
    if (m_pItem == nullptr) {
        logger()->log(0, 0, LOG_B_ERROR, "Fdisk handle is nullptr\n");
        return MOUNTER_STATUS_NO_ITEM;
    }
    return m_pItem->CreateRWBlock(device, readOnly);
}

// Mounts the item briefly with the engine, without any mount point, and keeps what that tells.
// There are three outcomes: a clean mount gives a recognised volume with label and name; a refusal
// with the unsupported flag gives a recognised volume that is not automounted; any other failure
// gives an unrecognised one.
void CVolume::probeFileSystem() {
    api::IMemoryManager* memory = CTARNMemoryManager::instance();
    api::IStringManager* strings = CTARNStringManager::instance();
    api::ILog* log = CTARNLogManager::instance();
    api::ITime* time = CTARNTimeManager::instance();
    if (memory == nullptr || strings == nullptr || log == nullptr || time == nullptr) return;
    if (m_FreeSpace) {
        m_Recognized = 0;
        return;
    }
    api::IDeviceRWBlock* device = nullptr;
    // Writable: the engine's start-up may recover the volume's journal. A service told to
    // be read-only writes nothing: its probe sees a journal that needs recovery as it is
    // (the out flags say so) and leaves it for a writable mount.
    CDiskTree* owner = tree();
    u8 readOnly = owner != nullptr && owner->isReadOnly() ? 1 : 0;
    // The device is tested as well as the status, since the engine layer below is handed the
    // pointer as it is.
    if (createRwBlock(&device, readOnly) != TARN_OK || device == nullptr) {
        m_Recognized = 0;
        return;
    }
    {
        TARN::TarnManagers managers{memory, strings, log, 0, time};
        TARN::CFsMount layer(memory, managers);
        api::IDeviceRWBlock* devices[] = {device};
        u32 type = 0;
        u32 flags = 0;
        u32 status = layer.Mount(0, devices, 0, time, log, &type, 0, &flags);
        // Kept before the status is looked at, so the flags of a refused volume can be read too.
        m_EngineFlags = flags;
        if (status != TARN_OK && (flags & TARN::LEDRA2_FLAGS_UNSUPPORTED) == 0) {
            m_Recognized = 0;
        } else {
            m_Recognized = 1;
            if (status != TARN_OK) {
                // Refused for features the engine does not support: known, never mounted
                // on its own.
                m_NoAutomount = 1;
            } else {
                char16_t label[kMountPointSize] = {};
                TARN::CFileSystem* fs = layer.GetFileSystem();
                if (fs->GetVolumeInfo(nullptr, nullptr, nullptr, nullptr, 0, nullptr, TARN_STR_UTF16, label,
                                      kMountPointSize, nullptr, nullptr) == TARN_OK) {
                    // A label that fills the buffer may come without a terminator; the assignment
                    // below reads up to the first zero.
                    label[kMountPointSize - 1] = 0;
                    m_Label = label;
                    const char* name = fs->GetFsName();
                    m_FsName = name != nullptr ? name : "";
                }
            }
        }
        // Closed after a failed mount as well. The inner block makes sure the layer is gone before
        // the device it works on is released.
        layer.Close();
    }
    device->Release();
}

u32 CVolume::probe() {
    // A volume still served by an unmount's thread is in use as a mounted one is.
    if (!m_Mounted && !unmountRunning()) {
        // Cleared first because the probe can return early without setting it, and the old answer
        // would then pass for a new one. A volume in use skips all this and answers with its last
        // finding.
        m_Recognized = 0;
        probeFileSystem();
    }
    return m_Recognized ? 0 : 1;
}

// ---- settings ----

void CVolume::loadSettings(const GUID& groupId) {
    // An unrecognised volume keeps its defaults. For the others the group's key and then the
    // volume's key below it are opened just to see that they exist; nothing is created here, and a
    // missing key simply means nothing was stored.
    if (!m_Recognized) return;
    CDiskTree* owner = tree();
    platform::HKEY key = owner != nullptr ? owner->serviceKey() : nullptr;
    if (key == nullptr) return;
    std::u16string groupKey = guidKeyName(groupId);
    std::u16string volumeKey = groupKey + u"\\" + guidKeyName(m_VolumeId);
    platform::HKEY opened = nullptr;
    if (platform::RegOpenKey(key, groupKey, platform::KEY_READ, &opened) != platform::ERROR_SUCCESS) return;
    platform::RegCloseKey(opened);
    if (platform::RegOpenKey(key, volumeKey, platform::KEY_READ, &opened) != platform::ERROR_SUCCESS) return;
    platform::RegCloseKey(opened);
    // The full path serves the log messages only; the reads use the path relative to the service
    // key.
    std::u16string path = std::u16string(kServiceKeyPath) + u"\\" + volumeKey;

    // A mounted volume's mount point and read-only flag are those of the live mount (its
    // unmount takes down that point): the stored values wait for the next mount.
    // A value that was never written ("No Automount" is only ever set by hand) is no
    // fault: only one that is there and cannot be read is logged.
    auto unreadable = [&](const char16_t* name, const char16_t* message) {
        if (regValueExists(key, volumeKey, name)) logger()->logW(0, 0, LOG_B_SERVICE, message, path.c_str());
    };
    std::u16string value;
    if (regReadString(key, volumeKey, u"Read Only", &value) == REG_HELPER_OK) {
        // Only the exact text "1" means read-only; any other stored text counts as writable.
        if (!m_Mounted) m_ReadOnly = value == u"1" ? 1 : 0;
    } else {
        unreadable(u"Read Only", VOLUME_ERROR(540) u"Can not read a registry key value( key is %s )\n");
    }
    if (regReadString(key, volumeKey, u"No Automount", &value) == REG_HELPER_OK) {
        // The value can only switch the mark on. A stored "0" does not lift the mark the probe
        // sets on a volume with unsupported features.
        if (value == u"1") m_NoAutomount = 1;
    } else {
        unreadable(u"No Automount", VOLUME_ERROR(551) u"Can not read a registry key value( key is %s )\n");
    }
    if (regReadString(key, volumeKey, u"Mount Point", &value) == REG_HELPER_OK) {
        // A stored point that does not fit the field is not a point this service wrote.
        if (!m_Mounted && value.size() < kMountPointSize) setMountPoint(value);
    } else {
        unreadable(u"Mount Point", VOLUME_ERROR(562) u"Can not read a registry key value( key is %s )\n");
    }
}

// Stores the read-only wish the mount was asked with, not the effective one: a volume mounted
// read-only merely because the whole service is read-only is saved as "0" and becomes writable
// again once the service is.
void CVolume::saveSettings(u8 readOnlyAsked) {
    if (!m_Recognized) return;
    CDiskTree* owner = tree();
    platform::HKEY key = owner != nullptr ? owner->serviceKey() : nullptr;
    if (key == nullptr || m_pGroup == nullptr) return;
    std::u16string groupKey = m_pGroup->keyName();
    platform::HKEY opened = nullptr;
    // The group's key must already exist, otherwise nothing is saved; only the volume's own key is
    // created when absent.
    if (platform::RegOpenKey(key, groupKey, platform::KEY_READ, &opened) != platform::ERROR_SUCCESS) return;
    platform::RegCloseKey(opened);
    std::u16string volumeKey = groupKey + u"\\" + guidKeyName(m_VolumeId);
    if (platform::RegCreateKey(key, volumeKey, platform::KEY_ALL_ACCESS, &opened, nullptr) != platform::ERROR_SUCCESS)
        return;
    platform::RegCloseKey(opened);
    (void)regWriteString(key, volumeKey, u"Label", m_Label);
    (void)regWriteString(key, volumeKey, u"Read Only", readOnlyAsked ? u"1" : u"0");
    (void)regWriteString(key, volumeKey, u"Mount Point", std::u16string_view(m_MountPoint));
}

// ---- disks ----

void CVolume::addDisk(CDisk* disk) {
    if (disk == nullptr) return;
    // Adding the same disk twice counts once. The destructor drops one use for each entry of the
    // set, so counting a duplicate would keep the disk from ever being deleted.
    if (m_Disks.emplace(disk->id(), disk).second) disk->addUse();
}

std::vector<CDisk*> CVolume::getDisks() const {
    std::vector<CDisk*> disks;
    for (const auto& [id, disk] : m_Disks) disks.push_back(disk);
    return disks;
}

// ---- mounting ----

void CVolume::setMountPoint(std::u16string_view mountPoint) {
    // Cuts the text to 259 units to leave room for the terminator; an empty text clears the mount
    // point.
    size_t length = std::min<size_t>(mountPoint.size(), kMountPointSize - 1);
    std::memcpy(m_MountPoint, mountPoint.data(), length * sizeof(char16_t));
    m_MountPoint[length] = 0;
}

// Accepts a drive root such as "E:\" or a folder such as "C:\mnt"; "E:" without the backslash is
// too short and refused. Nothing is changed or reserved, so the answer holds only for the moment
// of the check.
u32 CVolume::checkMountPoint(std::u16string_view mountPoint) {
    if (mountPoint.size() < 3 || mountPoint[1] != u':' || mountPoint[2] != u'\\') {
        logger()->log(0, 0, LOG_B_ERROR, VOLUME_ERROR(92) "Bad mount point\n");
        return MOUNTER_STATUS_BAD_MOUNT_POINT;
    }
    char16_t letter = mountPoint[0];
    // Folds the letter for the checks alone; the mount point is stored in the spelling the caller
    // gave.
    if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
    if (letter < u'A' || letter > u'Z') {
        logger()->log(0, 0, LOG_B_ERROR, VOLUME_ERROR(98) "Bad drive letter\n");
        return MOUNTER_STATUS_BAD_LETTER;
    }
    // Exactly three units is a drive root, whose letter must be unused. A folder sits on a drive
    // that exists, so its letter is not tested for being free.
    if (mountPoint.size() == 3) {
        if (!isDriveLetterFree(letter)) {
            logger()->log(0, 0, LOG_B_ERROR, "Letter has been already assigned\n");
            return MOUNTER_STATUS_BAD_LETTER;
        }
        return MOUNTER_STATUS_OK;
    }
    // A folder: an existing, empty folder of the machine, reached without symlinks or
    // "..", and short enough to be stored whole.
    std::string folder;
    // The order of the tests matters: the folder variable is filled only by a successful resolve,
    // and the emptiness test reads it.
    if (mountPoint.size() >= kMountPointSize || platform::ResolveDrivePath(mountPoint, &folder) != platform::ERROR_SUCCESS ||
        !platform::FolderIsEmpty(folder)) {
        logger()->log(0, 0, LOG_B_ERROR, VOLUME_ERROR(92) "Bad mount point\n");
        return MOUNTER_STATUS_BAD_MOUNT_POINT;
    }
    return MOUNTER_STATUS_OK;
}

// Refusals come first, before anything is touched. From the lock onwards every failing path has to
// release it, and the volume's own fields change only after the mount thread reports success, so a
// failed mount leaves the stored point and read-only flag as they were.
u32 CVolume::mount(std::u16string_view mountPoint, u8 readOnly) {
    CFunctionTrace trace("CVolume::mount", 0, LOG_B_SERVICE);
    if (m_Mounted) {
        logger()->logW(0, 0, LOG_B_ERROR, VOLUME_ERROR(86) u"Volume has been already mounted on %s:\n", m_MountPoint);
        return MOUNTER_STATUS_ALREADY_MOUNTED;
    }
    // The thread of an unmount that has not finished still serves the file system: a
    // second mount would run a second engine on the same blocks.
    if (unmountRunning()) {
        logger()->log(0, 0, LOG_B_ERROR, "Volume is still being unmounted\n");
        return MOUNTER_STATUS_ALREADY_MOUNTED;
    }
    u32 check = checkMountPoint(mountPoint);
    if (check != MOUNTER_STATUS_OK) return check;
    CDiskTree* owner = tree();
    // Either side can force read-only: the caller's wish or the service's setting. Neither can
    // override the other towards writable.
    u8 effective = (readOnly != 0 || (owner != nullptr && owner->isReadOnly())) ? 1 : 0;
    lockPartition();
    api::IDeviceRWBlock* device = nullptr;
    u32 status = createRwBlock(&device, effective);
    if (status != TARN_OK || device == nullptr) {
        unlockPartition();
        logger()->log(0, 0, LOG_B_ERROR, VOLUME_ERROR(115) "FDisk rwblock doesn't create. Error 0x%x\n", status);
        return MOUNTER_STATUS_NO_DEVICE;
    }
    DefaultOwnerMode ownerMode = owner != nullptr ? owner->getOwnerMode() : DefaultOwnerMode{};
    // The device belongs to the mount from this call on, even when it fails, so it is not released
    // here.
    u32 result = startMountThread(device, mountPoint, effective, ownerMode);
    if (result == MOUNTER_STATUS_OK) {
        setMountPoint(mountPoint);
        m_ReadOnly = effective;
        m_Mounted = 1;
        // Has to follow setMountPoint, since it writes the mount point from the field.
        saveSettings(readOnly);
        return MOUNTER_STATUS_OK;
    }
    unlockPartition();
    logger()->log(0, 0, LOG_B_ERROR, "Can not mount a volume. Error code is %d\n", result);
    return result;
}

u32 CLvmVolume::mount(std::u16string_view mountPoint, u8 readOnly) {
    // The forced flag goes in as the caller's own wish, so unlike the service's read-only setting
    // it is also what gets saved.
    return CVolume::mount(mountPoint, m_ForcedReadOnly ? 1 : readOnly);
}

u32 CVolume::automount() {
    // A volume that is not to be automounted is no failure: the result is OK though nothing was
    // mounted.
    if (!m_Recognized || m_NoAutomount) return MOUNTER_STATUS_OK;
    if (m_MountPoint[0] != 0 && isDriveLetterFree(m_MountPoint[0])) {
        // A copy, because mount writes its argument back into m_MountPoint and a view of that
        // field would have source and target overlap.
        std::u16string stored(m_MountPoint);
        return mount(stored, m_ReadOnly);
    }
    char16_t letter = firstFreeDriveLetter();
    char16_t point[] = {letter, u':', u'\\', 0};
    // The letter is checked again in mount, so a value outside A to Z ends as
    // MOUNTER_STATUS_BAD_LETTER.
    return mount(point, m_ReadOnly);
}

u32 CVolume::unmount() {
    CFunctionTrace trace("CVolume::unmount()", 0, LOG_B_SERVICE);
    if (!m_Mounted || !m_hMountThread) {
        logger()->log(0, 0, LOG_B_ERROR, "Volume is not mounted\n");
        return MOUNTER_STATUS_NOT_MOUNTED;
    }
    // Removing the mount point is what makes the mount thread finish. When it is refused nothing
    // has changed yet: the volume still counts as mounted and the unmount can be tried again.
    if (!DokanRemoveMountPoint(m_MountPoint)) {
        logger()->log(0, 0, LOG_B_ERROR, "Can not unmount a volume\n");
        return MOUNTER_STATUS_UNMOUNT_FAILED;
    }
    m_pFlushGate.reset();
    // Waits without a time limit. The partition stays locked until the thread has ended, as it may
    // still be writing to it.
    m_hMountThread->waitEnded();
    logger()->log(0, 0, LOG_B_SERVICE, "Volume is unmounted\n");
    m_Mounted = 0;
    m_hMountThread.reset();
    unlockPartition();
    return MOUNTER_STATUS_OK;
}

// Unlike unmount, this returns while the thread may still run, and it empties the mount point. A
// later automount therefore takes the first free letter unless the settings have been loaded
// again.
MountThreadHandle CVolume::unmountSleep() {
    CFunctionTrace trace("CVolume::unmountSleep()", 0, LOG_B_SERVICE);
    if (!m_Mounted || !m_hMountThread) {
        logger()->log(0, 0, LOG_B_ERROR, "Volume is not mounted\n");
        return nullptr;
    }
    if (!DokanRemoveMountPoint(m_MountPoint)) {
        logger()->log(0, 0, LOG_B_ERROR, "Can not unmount a volume\n");
        return nullptr;
    }
    m_Mounted = 0;
    m_MountPoint[0] = 0;
    m_pFlushGate.reset();
    MountThreadHandle handle = std::move(m_hMountThread);
    m_hMountThread.reset();
    // Both the caller and the volume hold the thread now. The volume's share is what makes mount
    // and probe hold back, and the destructor wait, although m_Mounted is already 0.
    m_hEndingThread = handle;
    unlockPartition();
    return handle;
}

// ---- the partition lock ----

void CVolume::lockPartition() {
    // Does nothing when a lock is already held, so the earlier one is not overwritten and lost.
    if (!partitionLockable() || m_pPartitionLock != nullptr) return;
    std::u16string path = partitionPath();
    platform::VolumeLockAttempt attempt = platform::LockVolume(path);
    // Noted only when the partition could be opened; otherwise the last known state stays.
    if (attempt.opened) m_Offline = attempt.offline ? 1 : 0;
    m_pPartitionLock = attempt.lock;
    // The mount goes on without the lock; Windows and other programs may then still
    // write to the partition, which the log tells.
    if (m_pPartitionLock == nullptr)
        logger()->logW(0, 0, LOG_B_ERROR,
                       attempt.opened ? u"Can not lock the partition %s. Error code is %d\n"
                                      : u"Can not open the partition %s. Error code is %d\n",
                       path.c_str(), static_cast<int>(attempt.error));
}

void CVolume::unlockPartition() {
    platform::UnlockVolume(m_pPartitionLock);
    // Cleared so that a later call, such as the destructor's after an unmount, does not close the
    // same lock twice, and so that the next mount can take a new one.
    m_pPartitionLock = nullptr;
}

// Must be true before partitionPath is called: that takes the first disk without looking whether
// there is one and casts its number to unsigned, so a number of -1 would become 4294967295.
bool CVolume::partitionLockable() const {
    if (m_Disks.empty()) return false;
    if (m_pGroup != nullptr && m_pGroup->kind() == GROUP_KIND_LDM) return false;
    return m_Disks.begin()->second->number() >= 0;
}

std::u16string CVolume::partitionPath() const {
    return platform::PartitionVolumePath(static_cast<u32>(m_Disks.begin()->second->number()), m_PartitionNumber);
}

bool CVolume::isOffline() {
    // Without a lock the platform is asked afresh. While the lock is held the answer is the state
    // noted when it was taken.
    if (partitionLockable() && m_pPartitionLock == nullptr) return platform::VolumeIsOffline(partitionPath());
    return m_Offline != 0;
}

// Also tidies up: the first call after the thread has ended drops the handle, and from then on the
// volume can be probed and mounted again. It never waits.
bool CVolume::unmountRunning() {
    if (!m_hEndingThread) return false;
    if (!m_hEndingThread->ended()) return true;
    m_hEndingThread.reset();
    return false;
}

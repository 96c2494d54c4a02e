// The disk manager: the owner and mode, building and clearing the tree, disks that come
// and go, the thin-outs, drive registrations, and mounting and unmounting everything.
#include "CDiskManager.h"

#include <algorithm>
#include <filesystem>

#include "CLogger.h"
#include "DiskHelpers.h"
#include "MounterPipe.h"
#include "RegistryHelpers.h"
#include "mounter/items/CDisk.h"
#include "mounter/items/CGroup.h"
#include "mounter/items/CVolume.h"
#include "platform/devices.h"
#include "platform/driveletters.h"
#include "platform/volumes.h"

using namespace platform;

#define DISK_MANAGER_ERROR(line) "#####ERROR( src\\mounter\\diskManager\\CDiskManager line " #line " ): "

namespace {

// Null before the first instance() and again after release(). No lock guards the pointer itself;
// the lock inside the object protects only its contents.
CDiskManager* gDiskManager = nullptr;

CLogger* logger() { return CLogger::instance(); }

// The format must hold exactly one 32-bit integer conversion. Word A is 0, so the line gets
// through only when the logger's mask B has the error bit.
void logError(const char* format, u32 error) { logger()->log(0, 0, LOG_B_ERROR, format, error); }

// A traced operation of the disk manager.
class Trace : public CFunctionTrace {
public:
    explicit Trace(const char* name) : CFunctionTrace(name, 0, LOG_B_SERVICE) {}
};

// The drive root "X:\" of a letter; a blank letter gives " :\", which fails as a bad
// drive letter.
std::u16string letterMountPoint(char16_t letter) {
    std::u16string point = u"C:\\";
    point[0] = letter;
    return point;
}

// Whether a letter's device target names a Dokan device, as every letter of a mounted
// volume does: "\Device\Volume{GUID}".
bool isDokanDeviceTarget(std::u16string_view target) {
    constexpr std::u16string_view kPrefix = u"\\Device\\Volume{";
    constexpr size_t kGuidText = 36;
    // The length test comes first: 15 characters of prefix, 36 of GUID text and the brace make 52.
    // It also keeps back() from being called on an empty target. The GUID's own characters are not
    // checked. "\Device\HarddiskVolume3" fails on its length already.
    return target.size() == kPrefix.size() + kGuidText + 1 && target.substr(0, kPrefix.size()) == kPrefix &&
           target.back() == u'}';
}

// Whether the root folder of a letter in use can be opened (a letter whose file system has
// gone answers with an error).
bool letterRootOpens(char16_t letter) {
    // False also when the letter cannot be resolved to a folder. Only the error code counts, not
    // what the walk finds, so an empty root that can be read still opens.
    std::string folder;
    if (ResolveDrivePath(letterMountPoint(letter), &folder) != ERROR_SUCCESS) return false;
    std::error_code error;
    // The folder is UTF-8 text; a path made from it as char8_t is converted as such on
    // Windows too, not in the ANSI code page.
    std::filesystem::directory_iterator walk(std::filesystem::path(std::u8string(folder.begin(), folder.end())), error);
    return !error;
}

}  // namespace

CDiskManager* CDiskManager::instance() {
    // Created by the start-up worker before any other thread asks for it.
    if (gDiskManager == nullptr) gDiskManager = new CDiskManager;
    return gDiskManager;
}

void CDiskManager::release() {
    delete gDiskManager;
    // Nulled so that the next instance() builds a fresh manager instead of returning the deleted
    // one. While the destructor runs the pointer is still set.
    gDiskManager = nullptr;
}

CDiskManager::CDiskManager() { loadOwnerMode(); }

CDiskManager::~CDiskManager() {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    // Clearing the tree leaves the drive registrations alone, so the loop below gives those back
    // itself.
    clearTree();
    for (auto& [number, registration] : m_Registrations) {
        // The notification was made for this handle, so it is withdrawn while the handle is still
        // open; the close comes second. detachDevice keeps the same order.
        if (m_Notifications != nullptr && registration.notification != nullptr)
            m_Notifications->unregisterDrive(registration.notification);
        ClosePhysicalDrive(registration.device);
    }
    m_Registrations.clear();
}

// ---- owner and mode ----------------------------------------------------------------------

void CDiskManager::loadOwnerMode() {
    // The defaults are set first, and each stored value that can be read replaces its own field.
    // With only "uid" in the key, gid and mode keep their defaults. Without a service key the
    // defaults stay in memory and nothing is written.
    m_OwnerMode = DefaultOwnerMode{};
    if (m_hServiceKey == nullptr) return;

    HKEY ugm = nullptr;
    if (RegOpenKey(m_hServiceKey, kOwnerModeKey, KEY_QUERY_VALUE, &ugm) == ERROR_SUCCESS) {
        // The key is opened only to learn that it exists. The reads below name it again by its
        // path under the service key, so this handle can go at once.
        RegCloseKey(ugm);
        u32 value = 0;
        if (regReadDword(m_hServiceKey, kOwnerModeKey, u"uid", &value) == REG_HELPER_OK) m_OwnerMode.uid = value;
        if (regReadDword(m_hServiceKey, kOwnerModeKey, u"gid", &value) == REG_HELPER_OK) m_OwnerMode.gid = value;
        if (regReadDword(m_hServiceKey, kOwnerModeKey, u"mode", &value) == REG_HELPER_OK) m_OwnerMode.mode = value;
        return;
    }

    // A missing key is created and filled with the defaults now in memory, so a later setOwnerMode
    // finds the values and may overwrite them. A value that fails to be written is logged and the
    // others are still tried; m_OwnerMode does not depend on the outcome.
    u32 status = RegCreateKey(m_hServiceKey, kOwnerModeKey, KEY_ALL_ACCESS, &ugm, nullptr);
    if (status != ERROR_SUCCESS) {
        logError(DISK_MANAGER_ERROR(594) "Can not create ugm key. Error is %d\n", status);
        return;
    }
    struct Value {
        const char16_t* name;
        u32 value;
        const char* error;
    };
    const Value values[] = {
        {u"uid", m_OwnerMode.uid, DISK_MANAGER_ERROR(577) "Can not create uid value. Error is %d\n"},
        {u"gid", m_OwnerMode.gid, DISK_MANAGER_ERROR(583) "Can not create gid value. Error is %d\n"},
        {u"mode", m_OwnerMode.mode, DISK_MANAGER_ERROR(589) "Can not create mode value. Error is %d\n"},
    };
    for (const Value& value : values) {
        u8 bytes[4];
        TARN::StoreLe32(bytes, value.value);
        status = RegSetValue(ugm, value.name, REG_DWORD, bytes, sizeof bytes);
        if (status != ERROR_SUCCESS) logError(value.error, status);
    }
    RegCloseKey(ugm);
}

DefaultOwnerMode CDiskManager::getOwnerMode() {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    return m_OwnerMode;
}

void CDiskManager::setOwnerMode(u32 uid, u32 gid, u32 mode) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    // Only values that are stored already are written: a missing one stays missing.
    struct Value {
        const char16_t* name;
        u32 argument;
        u32* field;
        bool exists;
        const char* error;
    };
    Value values[] = {
        {u"uid", uid, &m_OwnerMode.uid, false, DISK_MANAGER_ERROR(1165) "Can not create uid value. Error is %d\n"},
        {u"gid", gid, &m_OwnerMode.gid, false, DISK_MANAGER_ERROR(1178) "Can not create gid value. Error is %d\n"},
        {u"mode", mode, &m_OwnerMode.mode, false, DISK_MANAGER_ERROR(1191) "Can not create mode value. Error is %d\n"},
    };
    for (Value& value : values)
        value.exists = m_hServiceKey != nullptr && regValueExists(m_hServiceKey, kOwnerModeKey, value.name);
    for (Value& value : values) {
        // kKeepValue is 0xFFFFFFFF, so that number can never be set as a uid, gid or mode. Any
        // other argument takes effect in memory at once, even if its value is not stored or the
        // write below fails; in those cases it lasts only as long as this object.
        if (value.argument == kKeepValue) continue;
        *value.field = value.argument;
        if (!value.exists) continue;
        u32 status = regWriteDword(m_hServiceKey, kOwnerModeKey, value.name, value.argument);
        if (status != REG_HELPER_OK) logError(value.error, status);
    }
}

// ---- building and clearing ---------------------------------------------------------------

void CDiskManager::createTree() {
    Trace trace("CDiskManager::createTree()");
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    // Letters that a service which ended without its stop left behind are freed before
    // the volumes are read, so that an automount finds their stored letters free.
    thinOutGoneDevices();
    std::vector<DriveWithoutGeometry> withoutGeometry;
    // The drives put into withoutGeometry come with open handles that this method must pass on:
    // registerDrives either keeps or closes each of them. A return added between the two calls
    // would leave them open.
    openAllDrives(this, &withoutGeometry);
    // Groups are thinned out before letters because thinOutMountPoints compares each letter's disk
    // with the groups still in the tree. A disk whose groups were all removed here therefore keeps
    // its letters.
    thinOutGroups();
    thinOutMountPoints();
    registerDrives(&withoutGeometry);
}

void CDiskManager::clearTree() {
    Trace trace("CDiskManager::clearTree()");
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    std::vector<GUID> ids;
    // The ids are copied first because detachGroup changes the map, which must not happen while a
    // loop walks it.
    for (const auto& [id, group] : m_Groups) ids.push_back(id);
    for (const GUID& id : ids) detachGroup(id);
    releaseManagers();
}

// ---- disks that come and go ----------------------------------------------------------------

void CDiskManager::addPending(u32 diskNumber) {
    if (std::find(m_PendingDisks.begin(), m_PendingDisks.end(), diskNumber) == m_PendingDisks.end())
        m_PendingDisks.push_back(diskNumber);
}

void CDiskManager::removePending(u32 diskNumber) {
    m_PendingDisks.erase(std::remove(m_PendingDisks.begin(), m_PendingDisks.end(), diskNumber),
                         m_PendingDisks.end());
}

std::vector<u32> CDiskManager::pendingDiskNumbers() {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    return m_PendingDisks;
}

void CDiskManager::collectDiskNumbers(CVolume* volume) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    // A negative number means the disk has no drive number. Without the test, -1 would be cast to
    // 4294967295 and queued as a drive.
    for (CDisk* disk : volume->getDisks())
        if (disk->number() >= 0) addPending(static_cast<u32>(disk->number()));
}

void CDiskManager::rescanDisks(std::vector<DriveWithoutGeometry>* drives) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    // Works on a sorted copy and empties the list before any drive is opened, so numbers 3, 0, 2
    // are read as 0, 2, 3. Numbers queued later, for example by the thin-out that follows, stay
    // for the next attach. Nothing here puts a number back if its drive could not be read.
    std::vector<u32> numbers = m_PendingDisks;
    std::sort(numbers.begin(), numbers.end());
    m_PendingDisks.clear();
    if (!numbers.empty()) openListedDrives(this, numbers, drives);
}

// The caller holds the lock. This is how a group spread over several disks comes together. Say it
// needs disks 1 and 2: when 1 arrives the group is incomplete, so thinOutGroups removes it and
// queues 1 again. When 2 arrives the list holds both, and both are read in one pass.
void CDiskManager::attachPending(bool thinOutLetters) {
    std::vector<DriveWithoutGeometry> withoutGeometry;
    rescanDisks(&withoutGeometry);
    thinOutGroups();
    if (thinOutLetters) thinOutMountPoints();
    registerDrives(&withoutGeometry);
}

void CDiskManager::attachDevice(u32 diskNumber) {
    Trace trace("CDiskManager::attachDevice(diskN)");
    // Only drives 0 to 255 exist: a larger number would make the drive list of the
    // population that long.
    if (diskNumber >= kMaxPhysicalDrives) {
        logger()->log(0, 0, LOG_B_ERROR, ERROR_LINE("src\\mounter\\diskManager\\CDiskManager") "Bad disk number %u\n",
                      diskNumber);
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    addPending(diskNumber);
    attachPending(false);
}

void CDiskManager::attachDevice(DriveHandle device) {
    Trace trace("CDiskManager::attachDevice(HANDLE)");
    if (device == INVALID_DRIVE_HANDLE) {
        logger()->log(0, 0, LOG_B_ERROR, DISK_MANAGER_ERROR(1228) "Bad device handle\n");
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    u32 number = 0;
    // The handle serves only to ask for the number; it is neither kept nor closed here. The drive
    // is then read through the pending list like any other arrival.
    u32 status = GetDriveNumber(device, &number);
    if (status != ERROR_SUCCESS) {
        logError(DISK_MANAGER_ERROR(1241) "Can not get a disk number. Error code is %d\n", status);
        return;
    }
    addPending(number);
    attachPending(false);
}

void CDiskManager::attachDevice(std::u16string_view devicePath) {
    Trace trace("CDiskManager::attachDevice()");
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    // An arrival names the disk by its interface path: its number is asked of the device.
    u32 number = 0;
    // Tells apart two failures of the same call, a device that did not open and one that opened
    // but gave no number, so that each gets its own message.
    bool opened = false;
    u32 status = GetDeviceNumberOfPath(devicePath, &number, &opened);
    if (!opened) {
        logError(DISK_MANAGER_ERROR(1272) "Can not get a disk handle. Error code is %d\n", status);
        return;
    }
    if (status != ERROR_SUCCESS) {
        logError(DISK_MANAGER_ERROR(1283) "Can not get a disk number. Error code is %d\n", status);
        return;
    }
    if (number >= kMaxPhysicalDrives) {
        logger()->log(0, 0, LOG_B_ERROR, ERROR_LINE("src\\mounter\\diskManager\\CDiskManager") "Bad disk number %u\n",
                      number);
        return;
    }
    addPending(number);
    // Of the three ways to attach, only this one also thins out stale letters.
    attachPending(true);
}

void CDiskManager::detachDevice(DriveHandle device, bool close) {
    Trace trace("CDiskManager::detachDevice()");
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    u32 number = 0;
    // The handle must be one kept in m_Registrations. A drive that was never registered is not
    // found, and its groups stay in the tree.
    if (!findDeviceByHandle(device, &number)) {
        logger()->log(0, 0, LOG_B_SERVICE, "This disk HANDLE is not registered\n");
        return;
    }
    std::vector<CGroup*> groups = findGroupsOfDisk(number);
    // Ids are remembered instead of pointers, because the groups are detached only at the end. The
    // disk numbers have to be collected before that, while the volumes can still be asked for
    // them.
    std::vector<GUID> ids;
    for (CGroup* group : groups) {
        if (findGroup(group->id()) != group) continue;
        ids.push_back(group->id());
        // The group's other disks are read again by the next attach.
        for (CVolume* volume : group->sortedVolumes()) collectDiskNumbers(volume);
        // Must follow the loop, which queues the leaving disk along with the others. For a group
        // on disks 1 and 2 with 2 leaving, the loop adds 1 and 2 and this takes 2 out, so only 1
        // is read again.
        removePending(number);
    }
    if (close) {
        // The search cannot fail: findDeviceByHandle took the number from this map under the same
        // lock, and nothing has erased from it since. Without close the entry and its handle stay,
        // and a later attach of the same number is not registered a second time.
        auto found = m_Registrations.find(number);
        if (m_Notifications != nullptr && found->second.notification != nullptr)
            m_Notifications->unregisterDrive(found->second.notification);
        ClosePhysicalDrive(found->second.device);
        m_Registrations.erase(found);
    }
    for (const GUID& id : ids) detachGroup(id);
}

std::vector<CGroup*> CDiskManager::findGroupsOfDisk(u32 diskNumber) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    std::vector<CGroup*> found;
    for (const auto& [id, group] : m_Groups) {
        // The flag makes a group appear once in the result even when several of its volumes lie on
        // the disk. The pointers hold only until the group is detached.
        bool uses = false;
        for (CVolume* volume : group->sortedVolumes())
            for (CDisk* disk : volume->getDisks())
                if (disk->number() >= 0 && static_cast<u32>(disk->number()) == diskNumber) uses = true;
        if (uses) found.push_back(group);
    }
    return found;
}

bool CDiskManager::attachGroup(CGroup* group) {
    Trace trace("CDiskManager::attachGroup()");
    return CDiskTree::attachGroup(group);
}

void CDiskManager::detachGroup(const GUID& id) {
    Trace trace("CDiskManager::detachGroup()");
    CDiskTree::detachGroup(id);
}

void CDiskManager::eraseDisk(const GUID& id) {
    Trace trace("CDiskManager::eraseDisk()");
    CDiskTree::eraseDisk(id);
}

bool CDiskManager::attachDisk(CDisk* disk) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    if (!CDiskTree::attachDisk(disk)) return false;
    u32 number = static_cast<u32>(disk->number());
    // Checked before opening so that a registered drive is not opened again for nothing. A drive
    // that cannot be opened or registered does not undo the attach: the disk stays in the tree and
    // the result is still true.
    if (m_Registrations.count(number) == 0) {
        DriveHandle device = INVALID_DRIVE_HANDLE;
        if (OpenPhysicalDrive(number, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &device) == ERROR_SUCCESS)
            registerDrive(number, device);
    }
    return true;
}

// ---- drive registrations -------------------------------------------------------------------

void CDiskManager::setDriveNotifications(IDriveNotifications* receiver) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    // The receiver is not owned. It is called again from detachDevice and the destructor, so it
    // must stay valid until then or be replaced with null. Drives handled while it was null were
    // closed unregistered, and setting it later does not register them.
    m_Notifications = receiver;
}

void CDiskManager::registerDrive(u32 diskNumber, DriveHandle device) {
    // Only a registration keeps a handle open: a drive that is registered already, or that
    // cannot be registered, gives its handle back at once, so no tree command leaks one.
    void* notification = nullptr;
    // The handle belongs to this method from here on, whatever the outcome, and the caller must
    // not close it. The map is tested first, so the receiver is never asked twice for one number:
    // the first handle stays and the newer one is closed. Callers hold the lock.
    if (m_Registrations.count(diskNumber) != 0 || m_Notifications == nullptr ||
        !m_Notifications->registerDrive(diskNumber, device, &notification)) {
        ClosePhysicalDrive(device);
        return;
    }
    m_Registrations[diskNumber] = DriveRegistration{notification, device};
}

void CDiskManager::registerDrives(std::vector<DriveWithoutGeometry>* drives) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    for (const DriveWithoutGeometry& drive : *drives) registerDrive(drive.diskNumber, drive.drive);
    // Each handle has now been kept or closed, so the list must not offer them again.
    drives->clear();
}

bool CDiskManager::isDriveRegistered(u32 diskNumber) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    return m_Registrations.count(diskNumber) != 0;
}

bool CDiskManager::findDeviceByHandle(DriveHandle device, u32* diskNumber) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    for (const auto& [number, registration] : m_Registrations) {
        if (registration.device == device) {
            *diskNumber = number;
            return true;
        }
    }
    return false;
}

// ---- thin-outs -------------------------------------------------------------------------

void CDiskManager::thinOutGroups() {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    std::vector<GUID> removed;
    for (const auto& [id, group] : m_Groups) {
        // A group stays only if it is both worth keeping and complete. Removal is done in a second
        // loop because it changes the map being walked here.
        if (group->keep() && group->isComplete()) continue;
        std::u16string key = group->keyName();
        // A key that still holds volume keys is refused and stays.
        if (m_hServiceKey != nullptr) (void)RegDeleteKey(m_hServiceKey, key);
        // Only an incomplete group has its disks queued again, since another disk may still
        // complete it. A complete group that is not kept is dropped for good, unless its disk is
        // attached anew.
        if (!group->isComplete())
            for (CVolume* volume : group->sortedVolumes()) collectDiskNumbers(volume);
        removed.push_back(id);
    }
    for (const GUID& id : removed) {
        std::u16string key = guidKeyName(id);
        CDiskTree::detachGroup(id);
        logger()->logW(0, 0, LOG_B_SERVICE, u"ThinOut group \"%s\"\n", key.c_str());
    }
}

bool CDiskManager::groupDiskNumber(CGroup* group, u32* diskNumber) {
    std::vector<CVolume*> volumes = group->sortedVolumes();
    // The answer is false, with *diskNumber untouched, when there is no volume, when the first
    // volume has no disk, or when that disk has no number. A group over several disks is
    // represented by this one alone.
    if (volumes.empty()) return false;
    std::vector<CDisk*> disks = volumes.front()->getDisks();
    if (disks.empty() || disks.front()->number() < 0) return false;
    *diskNumber = static_cast<u32>(disks.front()->number());
    return true;
}

void CDiskManager::thinOutGoneDevices() {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    u32 drives = GetLogicalDrives();
    for (char16_t letter = u'D'; letter <= u'Z'; ++letter) {
        // Bit 0 of the mask stands for A, so E is bit 4, mask 0x10. The loop begins at D, which
        // leaves A, B and C out of every thin-out.
        if ((drives & (1u << (letter - u'A'))) == 0) continue;
        std::u16string target;
        if (QueryDosDevice(letter, &target) != ERROR_SUCCESS || !isDokanDeviceTarget(target)) continue;
        // A volume's letter whose root answers is served; one that does not has lost its
        // file system with the process that served it.
        if (letterRootOpens(letter)) continue;
        bool removed = RemoveDosDevice(letter) == ERROR_SUCCESS;
        logger()->logW(0, 0, removed ? LOG_B_SERVICE : LOG_B_ERROR,
                       removed ? u"ThinOut mount point \"%c\" of the gone device %s\n"
                               : u"Failed ThinOut mount point \"%c\" of the gone device %s\n",
                       letter, target.c_str());
    }
}

void CDiskManager::thinOutMountPoints() {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    thinOutGoneDevices();
    // Read after thinOutGoneDevices, so letters it has just freed no longer show as in use.
    u32 drives = GetLogicalDrives();
    for (char16_t letter = u'D'; letter <= u'Z'; ++letter) {
        if ((drives & (1u << (letter - u'A'))) == 0) continue;
        u32 type = GetDriveType(letter);
        // Network, optical and other kinds of drive are passed over, and so is a letter that
        // opens: only an unreadable local partition can lose its letter here.
        if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED) continue;
        if (letterRootOpens(letter)) continue;
        // A letter Windows gave a partition whose file system it does not know (RAW):
        // its target "\Device\HarddiskVolumeN" does not tell the disk, the volume's
        // extent does.
        u32 number = 0;
        u64 offset = 0;
        if (VolumeDiskExtent(letter, &number, &offset) != ERROR_SUCCESS) continue;
        for (const auto& [id, group] : m_Groups) {
            // The comparison is by disk, not by partition, and uses the one disk groupDiskNumber
            // reports. LVM groups never match. The first match settles the letter, even when its
            // removal fails, so it is tried and logged once.
            u32 groupDisk = 0;
            if (group->kind() == GROUP_KIND_LVM || !groupDiskNumber(group, &groupDisk) || groupDisk != number)
                continue;
            bool removed = DeleteVolumeMountPoint(letter) == ERROR_SUCCESS;
            logger()->log(0, 0, LOG_B_SERVICE,
                          removed ? "ThinOut mount point \"%c\" from disk %d\n"
                                  : "Failed ThinOut mount point \"%c\" from disk %d\n",
                          static_cast<char>(letter), number);
            break;
        }
    }
}

// ---- mounting and unmounting everything ----------------------------------------------------

u32 CDiskManager::mount() {
    Trace trace("CDiskManager::mount()");
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    // The setting is checked only here; a direct call of automountAll mounts regardless of it. The
    // result is 0 even if volumes failed to mount, as automountAll drops their results.
    if (isAutoMount()) automountAll();
    return 0;
}

void CDiskManager::automountAll() {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    // Read once for the whole run. When set it makes every automount read-only; otherwise each
    // volume's own flag decides.
    bool serviceReadOnly = isReadOnly();
    std::vector<CGroup*> groups = getGroups();
    // Asked anew in both passes. A volume mounted in the first is skipped in the second, while one
    // whose stored mount point failed gets another chance with a free letter.
    auto wanted = [](CVolume* volume) {
        return !volume->isMounted() && volume->isRecognized() && !volume->noAutomount();
    };
    // Stored mount points first, used as they are.
    for (CGroup* group : groups) {
        for (CVolume* volume : group->sortedVolumes()) {
            // Loaded for every volume, also those skipped below, because the second pass does not
            // load settings again.
            volume->loadSettings(group->id());
            std::u16string stored = volume->mountPoint();
            if (!wanted(volume) || stored.empty()) continue;
            (void)volume->mount(stored, serviceReadOnly || volume->isReadOnly() ? 1 : 0);
        }
    }
    // Then the first free letter, looked for anew after each attempt.
    for (CGroup* group : groups) {
        for (CVolume* volume : group->sortedVolumes()) {
            if (!wanted(volume)) continue;
            (void)volume->mount(letterMountPoint(firstFreeDriveLetter()),
                                serviceReadOnly || volume->isReadOnly() ? 1 : 0);
        }
    }
}

u32 CDiskManager::unmount(u32 timeoutMs) {
    Trace trace("CDiskManager::unmount()");
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    return unmountAllAndWait(timeoutMs);
}

u32 CDiskManager::flushMounted() {
    Trace trace("CDiskManager::flushMounted()");
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    u32 failed = 0;
    for (const auto& [id, group] : m_Groups) {
        for (CVolume* volume : group->sortedVolumes()) {
            // A read-only mount has nothing to write out. A failed flush is counted and the
            // remaining volumes are still flushed, so one bad volume does not keep the others from
            // being made durable.
            if (!volume->isMounted() || volume->isReadOnly()) continue;
            if (volume->flush() != MOUNTER_STATUS_OK) ++failed;
        }
    }
    if (failed != 0) logger()->log(0, 0, LOG_B_ERROR, "Can not flush %u mounted volumes\n", failed);
    return failed;
}

u32 CDiskManager::unmountAllAndWait(u32 timeoutMs) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    // Every unmount is started before any is waited for, so they run side by side and one waitAll
    // call covers them. Threads kept from an earlier call that timed out are still in the list and
    // are waited for again, even if no volume is mounted now.
    for (const auto& [id, group] : m_Groups) {
        for (CVolume* volume : group->sortedVolumes()) {
            if (!volume->isMounted()) continue;
            MountThreadHandle thread = volume->unmountSleep();
            if (thread) m_UnmountThreads.push_back(std::move(thread));
        }
    }
    if (m_UnmountThreads.empty()) return MOUNTER_STATUS_OK;
    // Any number of threads: the wait has no limit on how many it waits for. Threads that
    // do not end in time are kept for the next call to wait for again.
    if (!CMountThread::waitAll(m_UnmountThreads, timeoutMs)) return MOUNTER_STATUS_TIMEOUT;
    m_UnmountThreads.clear();
    return MOUNTER_STATUS_OK;
}

size_t CDiskManager::pendingUnmounts() {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    // Counts the handles kept after a timed-out wait. Some of their threads may have ended
    // already, since the list is emptied only when a wait succeeds for all of them.
    return m_UnmountThreads.size();
}

// The tree of groups and disks: maps, settings, and the managers that own the items.
#include "CDiskTree.h"

#include "CVolume.h"
#include "RegistryHelpers.h"

using platform::GUID;

// Keeps the maps of groups and disks by id and tears everything down in a fixed order. Work on the
// maps takes one re-entrant lock, so methods can call each other on the same thread while holding
// it. Teardown goes from users to used: groups, then disks that no volume counts, then managers,
// then drives. The settings are read through the service key opened by the constructor.
CDiskTree::CDiskTree() {
    if (platform::RegOpenKey(platform::HKEY_LOCAL_MACHINE, kServiceKeyPath,
                             platform::KEY_ALL_ACCESS | platform::KEY_WOW64_32KEY,
                             &m_hServiceKey) != platform::ERROR_SUCCESS)
        m_hServiceKey = nullptr;
}

CDiskTree::~CDiskTree() {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    // The ids are copied first because detachGroup erases from m_Groups, which would invalidate
    // the iterator of a loop over the map itself.
    std::vector<GUID> ids;
    for (const auto& [id, group] : m_Groups) ids.push_back(id);
    for (const GUID& id : ids) CDiskTree::detachGroup(id);
    releaseManagers();
    if (m_hServiceKey != nullptr) platform::RegCloseKey(m_hServiceKey);
}

bool CDiskTree::attachGroup(CGroup* group) {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    return m_Groups.emplace(group->id(), group).second;
}

void CDiskTree::detachGroup(const GUID& id) {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    auto found = m_Groups.find(id);
    if (found == m_Groups.end()) return;
    // Out of the map first: id may be the group's own, which goes with it.
    CGroup* group = found->second;
    m_Groups.erase(found);
    delete group;
}

bool CDiskTree::attachDisk(CDisk* disk) {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    if (disk->number() < 0) return false;
    return m_Disks.emplace(disk->id(), disk).second;
}

// The disk object survives. Since id may refer into it, a caller that also deletes the disk must
// erase first.
void CDiskTree::eraseDisk(const GUID& id) {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    m_Disks.erase(id);
}

CGroup* CDiskTree::findGroup(const GUID& id) {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    auto found = m_Groups.find(id);
    return found == m_Groups.end() ? nullptr : found->second;
}

CDisk* CDiskTree::findDisk(const GUID& id) {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    auto found = m_Disks.find(id);
    return found == m_Disks.end() ? nullptr : found->second;
}

CDisk* CDiskTree::findDiskByNumber(u32 number) {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    // The map is keyed by id, so a number needs a scan. Without the sign test a disk numbered -1
    // would match 0xFFFFFFFF.
    for (const auto& [id, disk] : m_Disks)
        if (disk->number() >= 0 && static_cast<u32>(disk->number()) == number) return disk;
    return nullptr;
}

// The copied pointers carry no ownership: detachGroup can delete a group behind them, so hold
// lock() while using them.
std::vector<CGroup*> CDiskTree::getGroups() {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    std::vector<CGroup*> groups;
    for (const auto& [id, group] : m_Groups) groups.push_back(group);
    return groups;
}

std::vector<CDisk*> CDiskTree::getDisks() {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    std::vector<CDisk*> disks;
    for (const auto& [id, disk] : m_Disks) disks.push_back(disk);
    return disks;
}

bool CDiskTree::isReadOnly() {
    u32 value = 0;
    return m_hServiceKey != nullptr && regReadDword(m_hServiceKey, u"", u"ReadOnly", &value) == REG_HELPER_OK &&
           value != 0;
}

bool CDiskTree::isAutoMount() {
    u32 value = 0;
    return m_hServiceKey != nullptr && regReadDword(m_hServiceKey, u"", u"AutoMount", &value) == REG_HELPER_OK &&
           value != 0;
}

// Fixed defaults, not a registry setting; mode 0x1B6 is octal 666, read and write for everyone.
DefaultOwnerMode CDiskTree::getOwnerMode() { return DefaultOwnerMode{}; }

// Takes over the caller's references without AddRef; releaseManagers gives them back. Null entries
// are dropped, so positions in m_Drives are not drive numbers.
void CDiskTree::addManager(fdisk::IFDiskManager* manager, const std::vector<api::IDeviceRWBlock*>& drives) {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    if (manager != nullptr) m_Managers.push_back(manager);
    for (api::IDeviceRWBlock* drive : drives)
        if (drive != nullptr) m_Drives.push_back(drive);
}

void CDiskTree::releaseManagers() {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    // Disks that no volume holds belong to the items of these managers.
    for (auto it = m_Disks.begin(); it != m_Disks.end();) {
        // Deleting a disk releases its item, so this comes before the managers go. A disk still
        // counted by a volume stays in the map.
        if (it->second->useCount() == 0) {
            delete it->second;
            it = m_Disks.erase(it);
        } else {
            ++it;
        }
    }
    // The managers' items read through the drives: the drives go last.
    for (fdisk::IFDiskManager* manager : m_Managers) manager->Release();
    // Emptied so that a second call, such as the destructor's, releases nothing twice.
    m_Managers.clear();
    for (api::IDeviceRWBlock* drive : m_Drives) drive->Release();
    m_Drives.clear();
}

size_t CDiskTree::managerCount() {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    return m_Managers.size();
}

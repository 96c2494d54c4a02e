// Groups: their registry key, their volume map and their teardown.
#include "CGroup.h"

#include <algorithm>

#include "CDiskTree.h"
#include "CLogger.h"
#include "CVolume.h"
#include "RegistryHelpers.h"

CGroup::CGroup(CDiskTree* tree, const platform::GUID& id, std::u16string name, fdisk::IFDiskItem* item, u32 kind)
    : m_pTree(tree), m_Kind(kind), m_Name(std::move(name)), m_Id(id), m_pItem(item) {
    if (m_pItem != nullptr) m_pItem->AddRef();
    platform::HKEY key = m_pTree != nullptr ? m_pTree->serviceKey() : nullptr;
    if (key == nullptr) return;
    std::u16string subkey = keyName();
    // An existing key keeps what it holds, its "label" included.
    if (regCreateKey(key, subkey) == REG_HELPER_OK) (void)regWriteString(key, subkey, u"label", m_Name);
}

namespace {

// The kinds whose items a group's volumes and their parts stand on.
bool IsVolumeKind(u32 kind) {
    switch (kind) {
        case FDISK_ITEM_MBR_PRIMARY:
        case FDISK_ITEM_MBR_EXTENDED:
        case FDISK_ITEM_MBR_LOGICAL:
        case FDISK_ITEM_DYN_VOLUME:
        case FDISK_ITEM_DYN_PLEX:
        case FDISK_ITEM_DYN_PART:
        case FDISK_ITEM_GPT_PART:
        case FDISK_ITEM_APT_PART:
        case FDISK_ITEM_LVM_LV:
        case FDISK_ITEM_LVM_LE:
        case FDISK_ITEM_LVM_PE:
        case FDISK_ITEM_RESERVED:
            return true;
        default:
            return false;
    }
}

// Collects item, its following siblings and, depth first, their children when they are of
// a volume kind; false when an item does not answer its information request.
bool CollectVolumeItems(fdisk::IFDiskItem* item, std::vector<fdisk::IFDiskItem*>* collected) {
    for (; item != nullptr; item = item->GetNextSibling()) {
        fdisk::FDISK_ITEM_INFO info = {};
        u32 returned = 0;
        if (item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned) != TARN_OK)
            return false;
        if (IsVolumeKind(info.ItemKind)) {
            item->AddRef();
            collected->push_back(item);
        }
        if (!CollectVolumeItems(item->GetFirstChild(), collected)) return false;
    }
    return true;
}

}  // namespace

void RecursiveCleanResources(fdisk::IFDiskItem* item) {
    // The walk holds each item it collects by a reference of its own and gives exactly
    // that back: the tree's references and those of the volumes stay with their holders
    // (releasing the tree's would free items the tree still links).
    std::vector<fdisk::IFDiskItem*> collected;
    if (!CollectVolumeItems(item, &collected))
        CLogger::instance()->log(0, 0, LOG_B_SERVICE,
                                 "ManagementByDiskHierrarhy RecursiveCleanResources: population fdisk tree (Error IoCtl)\n");
    for (fdisk::IFDiskItem* collectedItem : collected) collectedItem->Release();
}

CGroup::~CGroup() {
    for (CVolume* volume : sortedVolumes()) {
        if (volume->isMounted()) (void)volume->unmount();
        delete volume;
    }
    m_Volumes.clear();
    if (m_pItem != nullptr) {
        RecursiveCleanResources(m_pItem->GetFirstChild());
        m_pItem->Release();
    }
}

bool CGroup::addVolume(CVolume* volume) {
    return m_Volumes.emplace(volume->id(), volume).second;
}

std::vector<CVolume*> CGroup::sortedVolumes() const {
    std::vector<CVolume*> volumes;
    volumes.reserve(m_Volumes.size());
    for (const auto& [id, volume] : m_Volumes) volumes.push_back(volume);
    std::stable_sort(volumes.begin(), volumes.end(),
                     [](CVolume* a, CVolume* b) { return a->partitionNumber() < b->partitionNumber(); });
    return volumes;
}

CVolume* CGroup::findVolume(const platform::GUID& id) const {
    auto found = m_Volumes.find(id);
    return found == m_Volumes.end() ? nullptr : found->second;
}

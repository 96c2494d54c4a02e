// Groups: their registry key, their volume map and their teardown.
#include "CGroup.h"

#include <algorithm>

#include "CDiskTree.h"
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

CGroup::~CGroup() {
    for (CVolume* volume : sortedVolumes()) {
        if (volume->isMounted()) (void)volume->unmount();
        delete volume;
    }
    m_Volumes.clear();
    if (m_pItem != nullptr) m_pItem->Release();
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

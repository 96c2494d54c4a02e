// The item base: links, reference count, users and subtree release.
#include "item.h"

#include "partblock.h"
#include "trace.h"

namespace fdisk {

static constexpr const char kSourceTag[] = "fdisk2\\src\\item";

// Links the item in at the tail of the parent's ring: the head's prev is the old last child, or
// the head itself when the ring is empty, so both cases take the same four assignments. The
// parent's reference count is not touched.
CItem::CItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent,
             IFDiskManager* manager)
    : UMemBased(memoryManager), m_LogCookie(logCookie), m_pManager(manager), m_pParent(parent) {
    // Both rings start out pointing at themselves, so linking and unlinking need no null checks.
    // The null owner marks m_Children as a head rather than an item.
    m_Children = {&m_Children, &m_Children, nullptr};
    m_Sibling = {&m_Sibling, &m_Sibling, this};
    if (parent != nullptr) {
        ItemLink* head = &parent->m_Children;
        m_Sibling.prev = head->prev;
        m_Sibling.next = head;
        head->prev->next = &m_Sibling;
        head->prev = &m_Sibling;
    }
}

// Each pass removes the head node, since RemoveUser stops at the first match. Users are dropped
// here without being notified.
CItem::~CItem() {
    while (m_pUsers != nullptr) {
        if (RemoveUser(m_pUsers->user) != TARN_OK) break;
    }
    Unlink();
}

// The parent pointer doubles as the "is linked" flag, so a second call, such as the destructor's
// after ReleaseSubtree, does nothing.
void CItem::Unlink() {
    if (m_pParent == nullptr) return;
    m_Sibling.prev->next = m_Sibling.next;
    m_Sibling.next->prev = m_Sibling.prev;
    m_Sibling.next = m_Sibling.prev = &m_Sibling;
    m_pParent = nullptr;
}

// start and length go by address to the callee, so any adjustment it makes stays in these local
// copies.
u32 CItem::CreateWindow(u64 start, u64 length, u8 readOnly, api::IDeviceRWBlock** block) {
    if (block != nullptr) *block = nullptr;
    api::IDeviceRWBlock* disk = GetDiskRWBlock();
    if (disk == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status = CreatePartRWBlock(disk, m_pMemoryManager, m_LogCookie, &start, &length, readOnly, block);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Bit 0 of flags selects freeing the memory as well; without it only the destructor runs and the
// storage stays with the caller.
void CItem::Destroy(u32 flags) {
    if (flags & 1)
        delete this;
    else
        this->~CItem();
}

u32 CItem::AddRef() { return m_RefCount++; }

u32 CItem::Release() {
    if (m_RefCount == 0) return 0;
    if (--m_RefCount == 0) {
        Destroy(1);
        return 0;
    }
    return m_RefCount;
}

// The same user may be added twice; it is then notified twice and needs two RemoveUser calls.
u32 CItem::AddUser(IFDiskItemUser* user) {
    auto* node = static_cast<UserNode*>(m_pMemoryManager->Alloc(sizeof(UserNode), 0));
    if (node == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    node->user = user;
    node->next = m_pUsers;
    m_pUsers = node;
    return TARN_OK;
}

u32 CItem::RemoveUser(IFDiskItemUser* user) {
    // Walking the address of each link lets the head and later nodes be removed by the same
    // assignment.
    for (UserNode** at = &m_pUsers; *at != nullptr; at = &(*at)->next) {
        if ((*at)->user != user) continue;
        UserNode* node = *at;
        *at = node->next;
        m_pMemoryManager->Free(node);
        return TARN_OK;
    }
    return TARN_ERR_BAD_PARAMS;
}

u32 CItem::NotifyUsers(u32 event, u32 argument) {
    u32 called = 0;
    for (UserNode* node = m_pUsers; node != nullptr; node = node->next) {
        if (node->user != nullptr) node->user->Notify(event, argument);
        ++called;
    }
    return called;
}

// An item with two leaf children returns 3, with or without childrenOnly.
u32 CItem::ReleaseSubtree(u8 notify, u8 childrenOnly) {
    u32 visited = 1;
    // The next child is taken before each release: releasing unlinks the child.
    for (CItem* child = FirstChild(); child != nullptr;) {
        CItem* next = child->NextSibling();
        visited += child->ReleaseSubtree(notify, 0);
        child = next;
    }
    if (!childrenOnly) {
        if (notify) NotifyUsers(FDISK_NOTIFY_RELEASED, 0);
        // Out of the tree now, even when a host still holds a reference: the parent may be
        // released next, and a held item must not point at it.
        Unlink();
        // This may delete the item, so only the local count is read afterwards.
        Release();
    }
    return visited;
}

CItem* CItem::FirstChild() const {
    return m_Children.next == &m_Children ? nullptr : m_Children.next->owner;
}

CItem* CItem::LastChild() const {
    return m_Children.prev == &m_Children ? nullptr : m_Children.prev->owner;
}

// The last child's next is the parent's list head, which has no owner, so it is reported as null.
CItem* CItem::NextSibling() const {
    if (m_pParent == nullptr || m_Sibling.next == &m_pParent->m_Children) return nullptr;
    return m_Sibling.next->owner;
}

CItem* CItem::PrevSibling() const {
    if (m_pParent == nullptr || m_Sibling.prev == &m_pParent->m_Children) return nullptr;
    return m_Sibling.prev->owner;
}

void CItem::MoveBefore(CItem* sibling) {
    if (sibling == nullptr || sibling == this || sibling->m_pParent == nullptr) return;
    CItem* parent = sibling->m_pParent;
    // Unlinking comes before sibling's neighbours are read: with A, B, moving A before B must find
    // the list head before B, not A itself.
    Unlink();
    m_pParent = parent;
    m_Sibling.next = &sibling->m_Sibling;
    m_Sibling.prev = sibling->m_Sibling.prev;
    // The old neighbour is reached through sibling's prev, so this must precede the overwrite of
    // that prev.
    sibling->m_Sibling.prev->next = &m_Sibling;
    sibling->m_Sibling.prev = &m_Sibling;
}

void CItem::MoveAfter(CItem* sibling) {
    if (sibling == nullptr || sibling == this || sibling->m_pParent == nullptr) return;
    CItem* parent = sibling->m_pParent;
    Unlink();
    m_pParent = parent;
    m_Sibling.prev = &sibling->m_Sibling;
    m_Sibling.next = sibling->m_Sibling.next;
    sibling->m_Sibling.next->prev = &m_Sibling;
    sibling->m_Sibling.next = &m_Sibling;
}

// On failure neither output nor *returned is written, so the 0 from ClearReturned stands.
u32 AnswerRecord(const void* value, u32 size, void* output, u32 outputSize, u32* returned) {
    if (output == nullptr || outputSize < size) return TARN_ERR_BUFFER_TOO_SMALL;
    const u8* from = static_cast<const u8*>(value);
    u8* to = static_cast<u8*>(output);
    for (u32 i = 0; i < size; ++i) to[i] = from[i];
    if (returned != nullptr) *returned = size;
    return TARN_OK;
}

u32 AnswerU32(u32 value, void* output, u32 outputSize, u32* returned) {
    return AnswerRecord(&value, sizeof value, output, outputSize, returned);
}

// GetInfo is not told the buffer size, so minSize must cover all that it writes.
u32 AnswerInfo(CItem* item, u32 minSize, void* output, u32 outputSize, u32* returned) {
    if (output == nullptr || outputSize < minSize) return TARN_ERR_BUFFER_TOO_SMALL;
    u32 status = item->GetInfo(output);
    if (status != TARN_OK) return status;
    if (returned != nullptr) *returned = minSize;
    return TARN_OK;
}

}  // namespace fdisk

u32 fdisk::GetItemName(IFDiskItem* item, char* name, u32 size) {
    if (item == nullptr) return 0;
    // Every item a host holds is one of the library's own.
    u32 length = 0;
    const char* text = static_cast<CItem*>(item)->Name(&length);
    if (text == nullptr) return 0;
    // The terminator needs one byte more: a 5-character name is copied only when size is at least
    // 6. Otherwise name is left untouched and the length is still returned, so a caller can ask
    // for it first with a null name.
    if (name != nullptr && size > length) {
        for (u32 i = 0; i < length; ++i) name[i] = text[i];
        name[length] = '\0';
    }
    return length;
}

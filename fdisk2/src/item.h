// The common base of every item of the tree: reference count, the links to parent,
// children and siblings, the users that hear of the item's fate, and subtree release.
// Each kind derives from CItem and adds its record, its block device and its requests.
//
// Who holds what: the tree holds one reference on every item (the one it is made with).
// ReleaseSubtree gives the tree's references back, children first, and takes each item
// out of its parent's list at that moment, so an item a host still holds stays valid
// but is no longer in the tree (it then answers as an item without parent).
#pragma once

#include "fdisk2/fdisk.h"
#include "tarn/umembased.h"

namespace fdisk {

class CItem;

// A node of a circular doubly linked list; owner is null for a list head.
struct ItemLink {
    ItemLink* next;
    ItemLink* prev;
    CItem* owner;
};

class CItem : public TARN::UMemBased<CItem>, public IFDiskItem {
public:
    // With a parent the item becomes its parent's last child.
    CItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent,
          IFDiskManager* manager);
    CItem(const CItem&) = delete;
    CItem& operator=(const CItem&) = delete;

    u32 AddRef() override;
    u32 Release() override;
    u32 GetRefCount() override { return m_RefCount; }
    IFDiskItem* GetFirstChild() override { return FirstChild(); }
    IFDiskItem* GetParent() override { return m_pParent; }
    IFDiskItem* GetNextSibling() override { return NextSibling(); }
    IFDiskItem* GetPrevSibling() override { return PrevSibling(); }
    IFDiskManager* GetManager() override { return m_pManager; }
    u32 AddUser(IFDiskItemUser* user) override;
    u32 RemoveUser(IFDiskItemUser* user) override;
    void Destroy(u32 flags) override;
    api::IDeviceRWBlock* GetDiskRWBlock() override { return nullptr; }

    // The kind written at offset 0 of the item's record.
    virtual u32 GetKind() = 0;
    // The item's whole name and its length, for kinds whose record cuts it (GetItemName).
    virtual const char* Name(u32* length) {
        *length = 0;
        return nullptr;
    }

    // Calls every user's notification, newest first; returns how many were called.
    u32 NotifyUsers(u32 event, u32 argument);
    // Releases the subtree below and including this item, children first; with
    // childrenOnly the item itself stays. Returns the items visited, this one included.
    u32 ReleaseSubtree(u8 notify, u8 childrenOnly);

    CItem* FirstChild() const;
    CItem* LastChild() const;
    CItem* NextSibling() const;
    CItem* PrevSibling() const;
    CItem* Parent() const { return m_pParent; }
    bool HasChildren() const { return m_Children.next != &m_Children; }
    u32 LogCookie() const { return m_LogCookie; }
    u8 Changed() const { return m_Changed; }
    void SetChanged(u8 changed) { m_Changed = changed; }

    // Moves this item to stand right before or right after sibling (same parent).
    void MoveBefore(CItem* sibling);
    void MoveAfter(CItem* sibling);

protected:
    virtual ~CItem();

    // Takes the item out of its parent's child list; it keeps no parent.
    void Unlink();
    // A window over [start, start + length) of GetDiskRWBlock (TARN_ERR_BAD_PARAMS without
    // one): the block device of every disk and partition item.
    [[nodiscard]] u32 CreateWindow(u64 start, u64 length, u8 readOnly, api::IDeviceRWBlock** block);

    struct UserNode {
        UserNode* next;
        IFDiskItemUser* user;
    };

    u32 m_RefCount = 1;
    u32 m_LogCookie;
    UserNode* m_pUsers = nullptr;
    IFDiskManager* m_pManager;
    CItem* m_pParent;
    ItemLink m_Children;
    ItemLink m_Sibling;
    u8 m_Changed = 0;
};

// Helpers for the common rules of every item's IoControl.

// The first step of every IoControl: the returned count is 0 until a handler succeeds.
inline void ClearReturned(u32* returned) {
    if (returned != nullptr) *returned = 0;
}
// Writes size bytes of value when the output holds them, else TARN_ERR_BUFFER_TOO_SMALL.
[[nodiscard]] u32 AnswerRecord(const void* value, u32 size, void* output, u32 outputSize,
                               u32* returned);
[[nodiscard]] u32 AnswerU32(u32 value, void* output, u32 outputSize, u32* returned);
// FDISK_IOCTL_GET_INFO: GetInfo into output when it holds minSize bytes.
[[nodiscard]] u32 AnswerInfo(CItem* item, u32 minSize, void* output, u32 outputSize,
                             u32* returned);

}  // namespace fdisk

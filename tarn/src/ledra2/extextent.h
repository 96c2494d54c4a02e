// The in-memory extent tree of one inode: a node object per node on the path in use,
// with the node's entries decoded. The root lives in the inode's i_block; every other node
// is a block read through the metadata block cache and checked (CheckExtentNode) before
// any entry of it is used.
//
// Each node caches one child object, the one reached last, so the objects alive form a
// single path from the root down. Moving to another child writes the old one back into
// the cache first when it is dirty. Nothing holds a cached block between calls; a node
// is written back (Store) by encoding its entries into its block (or into i_block).
//
// The tree operations are CLedraInode members (extextent.cpp): MapExtents looks a file
// block up and allocates on demand, InsertExtent adds an extent (splitting full nodes and
// growing the tree in depth), TruncateExtents frees everything from a file block on, and
// WriteUnwritten marks a range of an unwritten extent as written.
#pragma once

#include "ledra2/extentformat.h"
#include "tarn/umembased.h"

namespace TARN::Ledra2 {

class CLedraInode;
class CExtentNode;

// The objects from the root down to a leaf, and the entry followed in each.
struct ExtentPath {
    CExtentNode* node[kExtentMaxDepth + 1];
    u16 index[kExtentMaxDepth + 1];  // in the leaf: the Search result (may be kNoExtentEntry)
    u32 leaf;                        // level of the leaf in node[]
    u64 bound;  // first file block of the nearest entry after the path, or kNoExtentBound
};

class CExtentNode : public UMemBased<CExtentNode> {
public:
    // The root of inode's tree, not loaded yet.
    static CExtentNode* CreateRoot(CLedraInode* inode);

    // Checks and decodes the node: raw is its bytes, or null to read its block through
    // the block cache. A node that holds decoded entries is not read again.
    [[nodiscard]] u32 Load(const void* raw);
    // Index of the last entry whose first file block is at most v, or kNoExtentEntry.
    u16 Search(u64 v) const { return SearchExtentEntries(m_pEntries, m_Count, v); }
    // True when v lies before the first entry of this node and of every ancestor.
    bool IsBeforePath(u64 v) const;
    // The child for entry i, loaded: the cached child when it stands for that entry, else
    // a new object (the old cached child is stored and released first).
    [[nodiscard]] u32 GetChild(u16 i, CExtentNode** child);
    // Writes the cached child path and then this node back when dirty.
    [[nodiscard]] u32 Store();
    // Stores and frees the cached child path below this node.
    [[nodiscard]] u32 ReleaseChild();
    // Frees this node and its cached path without writing anything back (their blocks
    // are being freed, or the tree is being dropped).
    void Discard();
    // Store, then free this node and its cached path. The status of the store.
    [[nodiscard]] u32 Release();

    // A fresh empty node: an empty root, or a new tree block of the given depth (its
    // block taken from the cache zero-filled).
    [[nodiscard]] u32 CreateHeader();
    // Index of the entry a new entry for file block v goes to.
    u16 FindInsertPos(u64 v) const;
    // Puts entry e at position i, moving the later entries up (the node has room).
    void InsertEntry(u16 i, const ExtentEntry& e);
    void RemoveEntry(u16 i);
    // Drops the entries from index from on.
    void RemoveEntries(u16 from);

    bool IsRoot() const { return m_IsRoot != 0; }
    bool IsLeaf() const { return m_Depth == 0; }
    bool IsFull() const { return m_Count >= m_Capacity; }
    u16 GetDepth() const { return m_Depth; }
    u16 GetCount() const { return m_Count; }
    u16 GetCapacity() const { return m_Capacity; }
    u64 GetBlock() const { return m_Block; }
    ExtentEntry& Entry(u16 i) { return m_pEntries[i]; }
    const ExtentEntry& Entry(u16 i) const { return m_pEntries[i]; }
    CExtentNode* GetParent() const { return m_pParent; }
    CExtentNode* GetCachedChild() const { return m_pChild; }
    void SetDirty() { m_Dirty = 1; }
    bool IsDirty() const { return m_Dirty != 0; }
    // For the tree operations: depth and count of a node whose entries they rewrite.
    void SetDepth(u16 depth) { m_Depth = depth; }
    void SetCount(u16 count) { m_Count = count; }

    // A new tree-block node for block, at depth, not cached below any parent; its entries
    // are set by the caller, then it is written with CreateHeader and Store.
    static CExtentNode* CreateBlockNode(CLedraInode* inode, u64 block, u16 depth);

private:
    CExtentNode(api::IMemoryManager* manager, CLedraInode* inode);
    ~CExtentNode();
    [[nodiscard]] u32 AllocEntries();

    // The parent's entry this node is attached to (the root: block 0).
    u64 m_Block = 0;
    u64 m_First = 0;
    u16 m_Depth = 0;
    u16 m_Capacity = 0;
    CLedraInode* m_pInode;
    u8 m_Dirty = 0;
    u16 m_Count = 0;
    u16 m_ParentIndex = kNoExtentEntry;
    ExtentEntry* m_pEntries = nullptr;
    CExtentNode* m_pParent = nullptr;
    CExtentNode* m_pChild = nullptr;
    u8 m_IsRoot = 0;
    u8 m_Loaded = 0;
};

}  // namespace TARN::Ledra2

// The extent tree: node objects, look-up of a file block, allocation into the tree
// (lengthening the extent before, inserting with splits, growing in depth), marking
// unwritten ranges written, truncation and write-back.
#include "ledra2/extextent.h"

#include "ledra2/extdata.h"
#include "ledra2/extinode.h"
#include "ledra2/extsuper.h"
#include "tarn/report.h"
#include "unixfs/unixblock.h"
#include "unixfs/unixsuperblock.h"

namespace TARN::Ledra2 {

static constexpr const char kSourceTag[] = "ledra2\\extextent";

namespace {

u8* IBlock(CLedraInode* inode) { return reinterpret_cast<u8*>(inode->GetRaw()->i_block); }

bool IsDirectory(CLedraInode* inode) {
    return (inode->GetRaw()->i_mode.get() & EXT_S_IFMT) == EXT_S_IFDIR;
}

ExtentNodeLimits LimitsFor(CLedraInode* inode, bool root, u16 depth) {
    CUnixSuperBlock* sb = inode->GetSuperBlock();
    u64 owner = inode->GetId();
    return {root ? kExtentRootBytes : inode->GetBlockSize(),
            root,
            depth,
            inode->GetExtSuperBlock()->GetFirstDataBlock(),
            sb->GetBlocksCount(),
            &inode->GetExtSuperBlock()->GetSystemBlocks(),
            owner > 0xFFFFFFFFull ? 0u : static_cast<u32>(owner)};
}

// Descends from the root to the leaf that holds (or would hold) file block v. A v
// before the whole path follows the first entry at every level.
u32 Descend(CLedraInode* inode, CExtentNode* root, u64 v, ExtentPath* path) {
    api::ILog* log = inode->GetLog();
    path->bound = kNoExtentBound;
    CExtentNode* node = root;
    // Each level is checked to sit one below its parent, so this ends after at most
    // kExtentMaxDepth steps even on a corrupt disk.
    for (u32 level = 0; level <= kExtentMaxDepth; ++level) {
        path->node[level] = node;
        u16 i = node->Search(v);
        if (node->IsLeaf() || node->GetCount() == 0) {
            path->index[level] = i;
            path->leaf = level;
            return TARN_OK;
        }
        if (i == kNoExtentEntry) i = 0;
        if (i + 1 < node->GetCount() && node->Entry(i + 1).first < path->bound) {
            path->bound = node->Entry(i + 1).first;
        }
        path->index[level] = i;
        CExtentNode* child = nullptr;
        u32 status = node->GetChild(i, &child);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        node = child;
    }
    return TARN_REPORT(log, TARN_ERR_CORRUPT);
}

// After an entry for file block v went to position 0 of the path's leaf, the index
// entries above that lead to it must not start after v.
void LowerFirstBlocks(ExtentPath* path, u64 v) {
    for (u32 level = path->leaf; level > 0; --level) {
        ExtentEntry& parentEntry = path->node[level - 1]->Entry(path->index[level - 1]);
        if (parentEntry.first <= v) break;
        parentEntry.first = v;
        path->node[level - 1]->SetDirty();
    }
}

u32 Min32(u64 a, u32 b) { return a < b ? static_cast<u32>(a) : b; }

}  // namespace

// ---- CExtentNode ----------------------------------------------------------------------

CExtentNode::CExtentNode(api::IMemoryManager* manager, CLedraInode* inode)
    : UMemBased(manager), m_pInode(inode) {}

CExtentNode::~CExtentNode() { m_pMemoryManager->Free(m_pEntries); }

CExtentNode* CExtentNode::CreateRoot(CLedraInode* inode) {
    auto* node = new (inode->GetMemoryManager(), TARN_ALLOC_ZERO)
        CExtentNode(inode->GetMemoryManager(), inode);
    if (node == nullptr) return nullptr;
    node->m_IsRoot = 1;
    node->m_Capacity = kExtentRootCapacity;
    return node;
}

CExtentNode* CExtentNode::CreateBlockNode(CLedraInode* inode, u64 block, u16 depth) {
    auto* node = new (inode->GetMemoryManager(), TARN_ALLOC_ZERO)
        CExtentNode(inode->GetMemoryManager(), inode);
    if (node == nullptr) return nullptr;
    node->m_Block = block;
    node->m_Depth = depth;
    node->m_Capacity = static_cast<u16>(ExtentBlockCapacity(inode->GetBlockSize()));
    return node;
}

u32 CExtentNode::AllocEntries() {
    if (m_pEntries != nullptr) return TARN_OK;
    m_pEntries = static_cast<ExtentEntry*>(
        m_pMemoryManager->Alloc(static_cast<u32>(sizeof(ExtentEntry)) * m_Capacity, TARN_ALLOC_ZERO));
    if (m_pEntries == nullptr) return TARN_REPORT(m_pInode->GetLog(), TARN_ERR_NO_MEMORY);
    return TARN_OK;
}

u32 CExtentNode::Load(const void* raw) {
    api::ILog* log = m_pInode->GetLog();
    if (m_Loaded) return TARN_OK;
    CBlockHandle handle;
    const void* bytes = raw;
    if (bytes == nullptr && m_IsRoot) bytes = IBlock(m_pInode);
    if (bytes == nullptr) {
        u32 status = handle.Get(m_pInode->GetSuperBlock(), m_Block, false);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        bytes = handle.GetData();
        if (bytes == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    }
    u32 status = CheckExtentNode(bytes, LimitsFor(m_pInode, m_IsRoot != 0, m_Depth), log);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    const auto* header = static_cast<const ExtentHeader*>(bytes);
    // A block whose checksum fails is not used: storing it later would stamp a fresh
    // checksum over the damage.
    if (!m_IsRoot && m_pInode->HasMetadataCsum()) {
        u32 stored = LoadLe32(static_cast<const u8*>(bytes) + ExtentTailOffset(header->eh_max));
        if (stored != ExtentBlockChecksum(m_pInode->GetChecksumSeed(), bytes)) {
            TARN_TRACE(log, TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Extent block %llu checksum mismatch",
                       static_cast<unsigned long long>(m_Block));
            return TARN_REPORT(log, TARN_ERR_CORRUPT);
        }
    }
    m_Depth = header->eh_depth;
    m_Count = header->eh_entries;
    // The full capacity of the node's room is used whatever eh_max said (it is at most
    // that); the next store writes it.
    m_Capacity = m_IsRoot ? kExtentRootCapacity
                          : static_cast<u16>(ExtentBlockCapacity(m_pInode->GetBlockSize()));
    status = AllocEntries();
    if (status != TARN_OK) return TARN_REPORT(log, status);
    DecodeExtentEntries(bytes, m_Depth, m_Count, m_pEntries);
    // An emptied root is a leaf, whatever depth it was left with.
    if (m_IsRoot && m_Count == 0) m_Depth = 0;
    m_Loaded = 1;
    return TARN_OK;
}

bool CExtentNode::IsBeforePath(u64 v) const {
    for (const CExtentNode* node = this; node != nullptr; node = node->m_pParent) {
        if (node->m_Count > 0 && v >= node->m_pEntries[0].first) return false;
    }
    return true;
}

u32 CExtentNode::GetChild(u16 i, CExtentNode** child) {
    api::ILog* log = m_pInode->GetLog();
    if (IsLeaf() || i >= m_Count) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    const ExtentEntry& entry = m_pEntries[i];
    if (m_pChild != nullptr && m_pChild->m_Block == entry.block) {
        m_pChild->m_ParentIndex = i;
        m_pChild->m_First = entry.first;
        *child = m_pChild;
        return TARN_OK;
    }
    u32 status = ReleaseChild();
    if (status != TARN_OK) return TARN_REPORT(log, status);
    CExtentNode* node = CreateBlockNode(m_pInode, entry.block, static_cast<u16>(m_Depth - 1));
    if (node == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    node->m_First = entry.first;
    node->m_pParent = this;
    node->m_ParentIndex = i;
    status = node->Load(nullptr);
    if (status != TARN_OK) {
        node->Discard();
        return TARN_REPORT(log, status);
    }
    m_pChild = node;
    *child = node;
    return TARN_OK;
}

u32 CExtentNode::Store() {
    api::ILog* log = m_pInode->GetLog();
    if (m_pChild != nullptr) {
        u32 status = m_pChild->Store();
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    if (!m_Dirty) return TARN_OK;
    if (m_IsRoot) {
        EncodeExtentNode(IBlock(m_pInode), m_Depth, m_Count, m_Capacity, m_pEntries);
        m_pInode->SetDirty();
    } else {
        CBlockHandle handle;
        u32 status = handle.Get(m_pInode->GetSuperBlock(), m_Block, false);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        u8* data = handle.GetData();
        if (data == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
        EncodeExtentNode(data, m_Depth, m_Count, m_Capacity, m_pEntries);
        if (m_pInode->HasMetadataCsum()) SetExtentBlockChecksum(m_pInode->GetChecksumSeed(), data);
        status = handle.SetDirty();
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    m_Dirty = 0;
    return TARN_OK;
}

u32 CExtentNode::ReleaseChild() {
    if (m_pChild == nullptr) return TARN_OK;
    u32 status = m_pChild->Release();
    if (status != TARN_OK) return TARN_REPORT(m_pInode->GetLog(), status);
    return TARN_OK;
}

void CExtentNode::Discard() {
    if (m_pChild != nullptr) m_pChild->Discard();
    if (m_pParent != nullptr && m_pParent->m_pChild == this) m_pParent->m_pChild = nullptr;
    delete this;
}

u32 CExtentNode::Release() {
    u32 status = Store();
    Discard();
    if (status != TARN_OK) return TARN_REPORT(m_pInode->GetLog(), status);
    return TARN_OK;
}

u32 CExtentNode::CreateHeader() {
    api::ILog* log = m_pInode->GetLog();
    log->Trace(TARN_LOG_CALLS, TARN_LEVEL_CALLS, "Create header for extent block");
    u32 status = TARN_OK;
    if (m_IsRoot) {
        m_Capacity = kExtentRootCapacity;
        std::memset(IBlock(m_pInode), 0, kExtentRootBytes);
        EncodeExtentNode(IBlock(m_pInode), 0, 0, m_Capacity, nullptr);
        m_pInode->SetDirty();
        m_Depth = 0;
    } else {
        m_Capacity = static_cast<u16>(ExtentBlockCapacity(m_pInode->GetBlockSize()));
        CBlockHandle handle;
        status = handle.Get(m_pInode->GetSuperBlock(), m_Block, true);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        if (handle.GetData() == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
        EncodeExtentNode(handle.GetData(), m_Depth, 0, m_Capacity, nullptr);
    }
    status = AllocEntries();
    if (status != TARN_OK) return TARN_REPORT(log, status);
    m_Count = 0;
    m_Dirty = 1;
    m_Loaded = 1;
    return TARN_OK;
}

u16 CExtentNode::FindInsertPos(u64 v) const {
    u16 i = Search(v);
    return i == kNoExtentEntry ? 0 : static_cast<u16>(i + 1);
}

void CExtentNode::InsertEntry(u16 i, const ExtentEntry& e) {
    for (u16 k = m_Count; k > i; --k) m_pEntries[k] = m_pEntries[k - 1];
    m_pEntries[i] = e;
    ++m_Count;
    m_Dirty = 1;
}

void CExtentNode::RemoveEntry(u16 i) {
    if (i >= m_Count) return;
    for (u16 k = i; k + 1 < m_Count; ++k) m_pEntries[k] = m_pEntries[k + 1];
    --m_Count;
    m_Dirty = 1;
}

void CExtentNode::RemoveEntries(u16 from) {
    if (from < m_Count) {
        m_Count = from;
        m_Dirty = 1;
    }
}

// ---- CLedraInode: the tree operations ---------------------------------------------------

u32 CLedraInode::GetExtentTree() {
    if (m_pExtentRoot != nullptr) return TARN_OK;
    api::ILog* log = GetLog();
    CExtentNode* root = CExtentNode::CreateRoot(this);
    if (root == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    u32 status = LoadLe32(IBlock(this)) != 0 ? root->Load(IBlock(this)) : root->CreateHeader();
    if (status != TARN_OK) {
        root->Discard();
        return TARN_REPORT(log, status);
    }
    m_pExtentRoot = root;
    return TARN_OK;
}

u32 CLedraInode::StoreExtentTree() {
    if (m_pExtentRoot == nullptr) return TARN_OK;
    u32 status = m_pExtentRoot->Store();
    if (status != TARN_OK) return TARN_REPORT(GetLog(), status);
    return TARN_OK;
}

void CLedraInode::ReleaseExtentTree() {
    if (m_pExtentRoot == nullptr) return;
    u32 status = m_pExtentRoot->Release();
    if (status != TARN_OK) (void)TARN_REPORT(GetLog(), status);
    m_pExtentRoot = nullptr;
}

void CLedraInode::DropExtentTree() {
    if (m_pExtentRoot == nullptr) return;
    m_pExtentRoot->Discard();
    m_pExtentRoot = nullptr;
}

u32 CLedraInode::MapExtents(u64 v, u32 count, bool allocate, DataRun* run) {
    api::ILog* log = GetLog();
    *run = DataRun{TARN_BLOCK_HOLE, 0, false, false, false};
    if (count == 0) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    // Extents address 2^32 file blocks; a read beyond them is a hole.
    constexpr u64 kFileBlocks = 1ull << 32;
    if (v >= kFileBlocks) {
        if (allocate) return TARN_REPORT(log, TARN_ERR_NO_SPACE);
        run->length = count;
        return TARN_OK;
    }
    u32 wanted = Min32(kExtentMaxLength, count);
    wanted = Min32(kFileBlocks - v, wanted);
    u32 status = GetExtentTree();
    if (status != TARN_OK) return TARN_REPORT(log, status);

    ExtentPath path;
    status = Descend(this, m_pExtentRoot, v, &path);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    CExtentNode* leaf = path.node[path.leaf];
    ExtentLookup found = LookupInLeaf(&leaf->Entry(0), leaf->GetCount(), v, path.bound);
    if (found.inside) {
        // Mapped, or allocated but unwritten: only a block inside an unwritten extent
        // reads as zeros, and the caller decides how to write it.
        run->block = found.volumeBlock;
        run->length = Min32(found.run, wanted);
        run->unwritten = leaf->Entry(found.index).initialised == 0;
        run->more = run->length < count;
        return TARN_OK;
    }
    if (found.run == 0) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    u32 hole = Min32(found.run, wanted);
    if (!allocate) {
        run->length = hole;
        run->more = hole < count;
        return TARN_OK;
    }

    // Allocate. Right after an initialised extent the blocks are asked for where that
    // extent ends, and they lengthen it in place when they land there.
    u64 goal = GetAllocGoal();
    ExtentEntry* before = found.index == kNoExtentEntry ? nullptr : &leaf->Entry(found.index);
    bool append = before != nullptr && before->initialised &&
                  before->first + before->length == v && before->length < kExtentMaxLength;
    if (before != nullptr) goal = before->block + (v - before->first);
    // A new extent stays short enough to be marked unwritten, which is how it is given
    // back when its data cannot be written (GiveBackExtents).
    hole = append ? Min32(kExtentMaxLength - before->length, hole) : Min32(kExtentMaxUnwrittenLength, hole);
    u64 first = 0;
    u32 got = 0;
    status = GetSuperBlock()->AllocBlocks(hole, &first, &got, goal);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    if (got == 0 || got > hole) return TARN_REPORT(log, TARN_ERR_NO_SPACE);
    if (append && first == before->block + before->length) {
        before->length = static_cast<u16>(before->length + got);
        leaf->SetDirty();
    } else {
        status = InsertExtent(ExtentEntry{first, v, static_cast<u16>(got), 1, 1});
        if (status != TARN_OK) {
            // Blocks that did not reach the tree go back, or they would be lost.
            if (GetSuperBlock()->FreeBlocks(first, got, false) != TARN_OK) {
                (void)TARN_REPORT(log, TARN_ERR_CORRUPT);
            }
            return TARN_REPORT(log, status);
        }
    }
    *run = DataRun{first, got, false, false, true};
    return TARN_OK;
}

u32 CLedraInode::GrowExtentTreeInWidth(ExtentPath* path, u32 level, u64 v) {
    api::ILog* log = GetLog();
    CExtentNode* node = path->node[level];
    CExtentNode* parent = path->node[level - 1];
    u16 at = path->index[level - 1];
    log->Trace(TARN_LOG_CALLS, TARN_LEVEL_CALLS, "Extent tree grows in width");
    // The cached objects below the node may move to the new one: write them out first.
    u32 status = node->ReleaseChild();
    if (status != TARN_OK) return TARN_REPORT(log, status);
    // The parent's new index entry right after the node's, and the node it leads to.
    log->Trace(TARN_LOG_CALLS, TARN_LEVEL_CALLS, "InsertIndexNode: index = 0x%x, m_Count = 0x%x", at + 1,
               parent->GetCount());
    u64 block = 0;
    u32 got = 0;
    status = GetSuperBlock()->AllocBlocks(1, &block, &got, node->GetBlock());
    if (status != TARN_OK) return TARN_REPORT(log, status);
    log->Trace(TARN_LOG_CALLS, TARN_LEVEL_CALLS, "Create index node, Pos = 0x%x", at + 1);
    CExtentNode* sibling = CExtentNode::CreateBlockNode(this, block, node->GetDepth());
    status = sibling == nullptr ? TARN_ERR_NO_MEMORY : sibling->CreateHeader();
    if (status != TARN_OK) {
        if (sibling != nullptr) sibling->Discard();
        (void)GetSuperBlock()->FreeBlocks(block, 1, true);
        return TARN_REPORT(log, status);
    }
    // A v inside the node splits it in halves; an append leaves it full and starts the
    // new node (a new leaf empty, a new index node with the last entry, so that it has
    // a child to descend into).
    u16 count = node->GetCount();
    u16 split = count;
    if (v < node->Entry(static_cast<u16>(count - 1)).first) {
        split = static_cast<u16>(count / 2);
    } else if (!node->IsLeaf()) {
        split = static_cast<u16>(count - 1);
    }
    for (u16 i = split; i < count; ++i) sibling->InsertEntry(static_cast<u16>(i - split), node->Entry(i));
    node->RemoveEntries(split);
    u64 siblingFirst = sibling->GetCount() > 0 ? sibling->Entry(0).first : v;
    parent->InsertEntry(static_cast<u16>(at + 1), ExtentEntry{block, siblingFirst, 0, 0, 1});
    sibling->SetDirty();
    status = sibling->Release();
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

u32 CLedraInode::GrowExtentTreeInDepth() {
    api::ILog* log = GetLog();
    CExtentNode* root = m_pExtentRoot;
    if (root->GetDepth() >= kExtentMaxDepth) return TARN_REPORT(log, TARN_ERR_NO_SPACE);
    log->Trace(TARN_LOG_CALLS, TARN_LEVEL_CALLS, "Extent tree grows in depth. New depth = %d",
               root->GetDepth() + 1);
    u32 status = root->ReleaseChild();
    if (status != TARN_OK) return TARN_REPORT(log, status);
    // The root's one index entry and the node it leads to, which takes the root's entries.
    log->Trace(TARN_LOG_CALLS, TARN_LEVEL_CALLS, "InsertIndexNode: index = 0x%x, m_Count = 0x%x", 0u, 0u);
    u64 block = 0;
    u32 got = 0;
    status = GetSuperBlock()->AllocBlocks(1, &block, &got, GetAllocGoal());
    if (status != TARN_OK) return TARN_REPORT(log, status);
    log->Trace(TARN_LOG_CALLS, TARN_LEVEL_CALLS, "Create index node, Pos = 0x%x", 0u);
    CExtentNode* child = CExtentNode::CreateBlockNode(this, block, root->GetDepth());
    status = child == nullptr ? TARN_ERR_NO_MEMORY : child->CreateHeader();
    if (status != TARN_OK) {
        if (child != nullptr) child->Discard();
        (void)GetSuperBlock()->FreeBlocks(block, 1, true);
        return TARN_REPORT(log, status);
    }
    for (u16 i = 0; i < root->GetCount(); ++i) child->InsertEntry(i, root->Entry(i));
    status = child->Release();
    if (status != TARN_OK) {
        (void)GetSuperBlock()->FreeBlocks(block, 1, true);
        return TARN_REPORT(log, status);
    }
    u64 first = root->GetCount() > 0 ? root->Entry(0).first : 0;
    root->SetDepth(static_cast<u16>(root->GetDepth() + 1));
    root->SetCount(0);
    root->InsertEntry(0, ExtentEntry{block, first, 0, 0, 1});
    return TARN_OK;
}

u32 CLedraInode::InsertExtent(const ExtentEntry& extent) {
    api::ILog* log = GetLog();
    u32 status = GetExtentTree();
    if (status != TARN_OK) return TARN_REPORT(log, status);
    // Every round either inserts or makes room one level further down (or grows the
    // tree by one level), so a handful of rounds always suffice.
    for (u32 round = 0; round < 2 * (kExtentMaxDepth + 2); ++round) {
        ExtentPath path;
        status = Descend(this, m_pExtentRoot, extent.first, &path);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        CExtentNode* leaf = path.node[path.leaf];
        if (!leaf->IsFull()) {
            u16 at = leaf->FindInsertPos(extent.first);
            leaf->InsertEntry(at, extent);
            if (at == 0) LowerFirstBlocks(&path, extent.first);
            return TARN_OK;
        }
        // The deepest ancestor with room takes a new child: its full child splits.
        u32 level = path.leaf;
        while (level > 0 && path.node[level - 1]->IsFull()) --level;
        status = level == 0 ? GrowExtentTreeInDepth()
                            : GrowExtentTreeInWidth(&path, level, extent.first);
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    return TARN_REPORT(log, TARN_ERR_CORRUPT);
}

u32 CLedraInode::DescendToEntry(u64 v, ExtentPath* path) {
    api::ILog* log = GetLog();
    u32 status = GetExtentTree();
    if (status != TARN_OK) return TARN_REPORT(log, status);
    status = Descend(this, m_pExtentRoot, v, path);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    if (path->index[path->leaf] == kNoExtentEntry) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    return TARN_OK;
}

u32 CLedraInode::WriteUnwritten(u64 v, u32 count) {
    api::ILog* log = GetLog();
    ExtentPath path;
    u32 status = DescendToEntry(v, &path);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    CExtentNode* leaf = path.node[path.leaf];
    u16 i = path.index[path.leaf];
    ExtentEntry& e = leaf->Entry(i);
    u64 first = e.first;
    u64 end = e.first + e.length;
    u64 base = e.block;
    if (e.initialised || v < first || count == 0 || v + count > end) {
        return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    }
    u16 n = static_cast<u16>(count);
    leaf->SetDirty();
    if (v == first && v + count == end) {
        // The whole extent was written: it joins an initialised extent that ends right
        // there on disk too, or becomes initialised itself.
        if (i > 0) {
            ExtentEntry& prev = leaf->Entry(static_cast<u16>(i - 1));
            if (prev.initialised && prev.first + prev.length == first &&
                prev.block + prev.length == base && prev.length + n <= kExtentMaxLength) {
                prev.length = static_cast<u16>(prev.length + n);
                leaf->RemoveEntry(i);
                return TARN_OK;
            }
        }
        e.initialised = 1;
        return TARN_OK;
    }
    if (v == first) {
        // The head was written: it joins an initialised extent that ends right there on
        // disk too, or becomes an extent of its own.
        e.first += n;
        e.block += n;
        e.length = static_cast<u16>(e.length - n);
        if (i > 0) {
            ExtentEntry& prev = leaf->Entry(static_cast<u16>(i - 1));
            if (prev.initialised && prev.first + prev.length == first &&
                prev.block + prev.length == base && prev.length + n <= kExtentMaxLength) {
                prev.length = static_cast<u16>(prev.length + n);
                return TARN_OK;
            }
        }
        status = InsertExtent(ExtentEntry{base, first, n, 1, 1});
        if (status == TARN_OK) return TARN_OK;
        // Undo: the range stays unwritten.
        if (Descend(this, m_pExtentRoot, v + n, &path) == TARN_OK &&
            path.index[path.leaf] != kNoExtentEntry) {
            ExtentEntry& back = path.node[path.leaf]->Entry(path.index[path.leaf]);
            back.first = first;
            back.block = base;
            back.length = static_cast<u16>(end - first);
            path.node[path.leaf]->SetDirty();
        }
        return TARN_REPORT(log, status);
    }
    if (v + count == end) {
        e.length = static_cast<u16>(v - first);
        if (i + 1 < leaf->GetCount()) {
            ExtentEntry& next = leaf->Entry(static_cast<u16>(i + 1));
            if (next.initialised && next.first == end && next.block == base + (end - first) &&
                next.length + n <= kExtentMaxLength) {
                next.first -= n;
                next.block -= n;
                next.length = static_cast<u16>(next.length + n);
                return TARN_OK;
            }
        }
        status = InsertExtent(ExtentEntry{base + (v - first), v, n, 1, 1});
        if (status == TARN_OK) return TARN_OK;
    } else {
        // The middle was written: three extents.
        e.length = static_cast<u16>(v - first);
        u64 tail = v + count;
        status = InsertExtent(ExtentEntry{base + (tail - first), tail, static_cast<u16>(end - tail), 1, 0});
        if (status == TARN_OK) {
            status = InsertExtent(ExtentEntry{base + (v - first), v, n, 1, 1});
            if (status == TARN_OK) return TARN_OK;
            // The written range goes back to the head, unwritten, beside the tail.
            end = tail;
        }
    }
    if (Descend(this, m_pExtentRoot, first, &path) == TARN_OK &&
        path.index[path.leaf] != kNoExtentEntry) {
        ExtentEntry& back = path.node[path.leaf]->Entry(path.index[path.leaf]);
        back.length = static_cast<u16>(end - first);
        path.node[path.leaf]->SetDirty();
    }
    return TARN_REPORT(log, status);
}

// The run was just allocated by MapExtents, so it is either the end of an initialised
// extent (lengthened in place) or an extent of its own. The end of an extent is cut off;
// an extent of its own goes when nothing is mapped after it (truncation frees it with any
// node it emptied), and otherwise stays, unwritten: reads see zeros and nothing moves in
// the tree, so the give-back cannot fail for want of room.
u32 CLedraInode::GiveBackExtents(u64 v, u32 count, u64 first) {
    api::ILog* log = GetLog();
    ExtentPath path;
    u32 status = DescendToEntry(v, &path);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    CExtentNode* leaf = path.node[path.leaf];
    u16 i = path.index[path.leaf];
    ExtentEntry& e = leaf->Entry(i);
    if (!e.initialised || e.first > v || e.first + e.length != v + count || e.block + (v - e.first) != first)
        return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    if (e.first < v) {
        e.length = static_cast<u16>(e.length - count);
        leaf->SetDirty();
        status = GetSuperBlock()->FreeBlocks(first, count, IsDirectory(this));
        if (status != TARN_OK) return TARN_REPORT(log, status);
        return TARN_OK;
    }
    bool last = path.bound == kNoExtentBound && i + 1 == leaf->GetCount();
    if (last) {
        status = TruncateExtents(v);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        return TARN_OK;
    }
    if (count > kExtentMaxUnwrittenLength) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    e.initialised = 0;
    leaf->SetDirty();
    return TARN_OK;
}

u32 CLedraInode::TruncateExtentNode(CExtentNode* node, u64 v) {
    api::ILog* log = GetLog();
    log->Trace(TARN_LOG_CALLS, TARN_LEVEL_CALLS, "Truncate: Vcn = 0x%llx, m_Count = 0x%x",
               static_cast<unsigned long long>(v), node->GetCount());
    CUnixSuperBlock* sb = GetSuperBlock();
    bool directory = IsDirectory(this);
    if (node->IsLeaf()) {
        while (node->GetCount() > 0) {
            u16 i = static_cast<u16>(node->GetCount() - 1);
            ExtentEntry& e = node->Entry(i);
            if (e.first >= v) {
                u32 status = sb->FreeBlocks(e.block, e.length, directory);
                if (status != TARN_OK) return TARN_REPORT(log, status);
                node->RemoveEntries(i);
                continue;
            }
            if (e.first + e.length > v) {
                u64 keep = v - e.first;
                u32 status = sb->FreeBlocks(e.block + keep, static_cast<u32>(e.length - keep), directory);
                if (status != TARN_OK) return TARN_REPORT(log, status);
                e.length = static_cast<u16>(keep);
                node->SetDirty();
            }
            break;
        }
        return TARN_OK;
    }
    // From the last child back: each child is truncated, and freed when nothing is left
    // in it. The first child that keeps something ends the walk.
    while (node->GetCount() > 0) {
        u16 i = static_cast<u16>(node->GetCount() - 1);
        CExtentNode* child = nullptr;
        u32 status = node->GetChild(i, &child);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        log->Trace(TARN_LOG_CALLS, TARN_LEVEL_CALLS,
                   "TruncateBranch: Vcn = 0x%llx, m_Count = 0x%x, ChildIndex = 0x%x",
                   static_cast<unsigned long long>(v), node->GetCount(), i);
        status = TruncateExtentNode(child, v);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        if (child->GetCount() > 0) break;
        u64 block = child->GetBlock();
        child->Discard();
        status = sb->FreeBlocks(block, 1, true);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        node->RemoveEntries(i);
    }
    return TARN_OK;
}

u32 CLedraInode::TruncateExtents(u64 v) {
    api::ILog* log = GetLog();
    // A tree without entries frees nothing, and needs no objects (nor memory) to say so.
    if (m_pExtentRoot == nullptr && reinterpret_cast<const ExtentHeader*>(IBlock(this))->eh_entries.get() == 0)
        return TARN_OK;
    u32 status = GetExtentTree();
    if (status != TARN_OK) return TARN_REPORT(log, status);
    status = TruncateExtentNode(m_pExtentRoot, v);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    // An emptied tree is an empty leaf again.
    if (m_pExtentRoot->GetCount() == 0 && m_pExtentRoot->GetDepth() != 0) {
        m_pExtentRoot->SetDepth(0);
        m_pExtentRoot->SetDirty();
    }
    return TARN_OK;
}

// Every node below this one is read and checked (its entries, extents included, are
// checked as it loads). One path of node objects lives at a time.
u32 CLedraInode::CheckExtentBranch(CExtentNode* node) {
    api::ILog* log = GetLog();
    if (node->IsLeaf()) return TARN_OK;
    for (u16 i = 0; i < node->GetCount(); ++i) {
        CExtentNode* child = nullptr;
        u32 status = node->GetChild(i, &child);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        status = CheckExtentBranch(child);
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    return TARN_OK;
}

u32 CLedraInode::CheckExtents() {
    api::ILog* log = GetLog();
    if (m_pExtentRoot == nullptr && reinterpret_cast<const ExtentHeader*>(IBlock(this))->eh_entries.get() == 0)
        return TARN_OK;
    u32 status = GetExtentTree();
    if (status != TARN_OK) return TARN_REPORT(log, status);
    status = CheckExtentBranch(m_pExtentRoot);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

}  // namespace TARN::Ledra2

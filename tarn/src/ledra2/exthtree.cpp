// The hashed index of CLedraEntryNumerator: the root and node copies, the lookup of the
// leaf for a hash (with the continuation of a hash into the next leaf), leaf splits, the
// second index level, index-node splits and the conversion of a linear directory.
//
// New leaves and index nodes are always appended at the directory's end; existing blocks
// never move, since directories written by Linux place nodes among the leaves. Splits and
// conversions write the new block and the index that points at it, put them on the disk,
// and only then shrink or overwrite the block that held the names: whichever write fails,
// and whatever the block cache wrote back first, every name stays on the disk where a
// lookup finds it (at worst twice, which e2fsck mends; never lost).
#include <algorithm>

#include "ledra2/dirhash.h"
#include "ledra2/extenum.h"
#include "ledra2/extformat.h"
#include "ledra2/extinode.h"
#include "ledra2/extsuper.h"
#include "tarn/report.h"

namespace TARN::Ledra2 {

static constexpr const char kSourceTag[] = "ledra2\\extenum";

// ---- The index copies and the lookup ----------------------------------------------------

u32 CLedraEntryNumerator::LoadRoot() {
    if (m_pRoot == nullptr) {
        m_pRoot = static_cast<u8*>(m_pMemoryManager->Alloc(m_BlockSize, TARN_ALLOC_ZERO));
        if (m_pRoot == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    }
    if (m_DirBlocks < 2) return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    // Read again at every binding: another object of the same directory may have changed
    // the index since (the block cache makes this a copy, not a device read).
    u32 status = ReadDirBlock(0, m_pRoot);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    status = CheckDxRoot(m_pRoot, m_BlockSize, m_Checksums != 0, &m_Root);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_HashVersion = m_Root.hashVersion;
    if (m_Root.levels != 0 && m_pNode == nullptr) {
        m_pNode = static_cast<u8*>(m_pMemoryManager->Alloc(m_BlockSize, TARN_ALLOC_ZERO));
        if (m_pNode == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    }
    m_NodeBlock = kNoBlock;
    return TARN_OK;
}

u32 CLedraEntryNumerator::CheckLeafBlock(u64 block) {
    if (block == 0 || block >= m_DirBlocks) return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    return TARN_OK;
}

u32 CLedraEntryNumerator::LoadNode(u64 block) {
    u32 status = CheckLeafBlock(block);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (m_pNode == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    status = ReadDirBlock(block, m_pNode);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    status = CheckDxNode(m_pNode, m_BlockSize, m_Checksums != 0, &m_Node);
    if (status != TARN_OK) {
        m_NodeBlock = kNoBlock;
        return TARN_REPORT(m_pLog, status);
    }
    m_NodeBlock = block;
    return TARN_OK;
}

u32 CLedraEntryNumerator::FindLeafBlock() {
    m_RootAt = DxSearch(m_Root.array, m_Hash);
    u64 block = DxBlock(m_Root.array, m_RootAt);
    u32 status;
    if (m_Root.levels != 0) {
        status = LoadNode(block);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        m_NodeAt = DxSearch(m_Node, m_Hash);
        block = DxBlock(m_Node, m_NodeAt);
    }
    status = CheckLeafBlock(block);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_ScanPosition = block * m_BlockSize;
    status = LoadCurrent(block);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CLedraEntryNumerator::NextLeaf(bool* moved) {
    *moved = false;
    // A bound with bit 0 set continues the names of hash (bound & ~1) from the leaf
    // before it.
    auto continues = [this](u32 bound) { return (bound & 1) != 0 && (bound & ~1u) == m_Hash; };
    u64 block;
    if (m_Root.levels == 0) {
        if (m_RootAt + 1 >= m_Root.array.count || !continues(DxBound(m_Root.array, m_RootAt + 1)))
            return TARN_OK;
        ++m_RootAt;
        block = DxBlock(m_Root.array, m_RootAt);
    } else if (m_NodeAt + 1 < m_Node.count) {
        if (!continues(DxBound(m_Node, m_NodeAt + 1))) return TARN_OK;
        ++m_NodeAt;
        block = DxBlock(m_Node, m_NodeAt);
    } else {
        if (m_RootAt + 1 >= m_Root.array.count || !continues(DxBound(m_Root.array, m_RootAt + 1)))
            return TARN_OK;
        ++m_RootAt;
        u32 status = LoadNode(DxBlock(m_Root.array, m_RootAt));
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        m_NodeAt = 0;
        block = DxBlock(m_Node, 0);
    }
    u32 status = CheckLeafBlock(block);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_ScanPosition = block * m_BlockSize;
    *moved = true;
    return TARN_OK;
}

// ---- Sorted entries ---------------------------------------------------------------------

void CLedraEntryNumerator::SortEntries(HashEntry* entries, u32 count) {
    std::sort(entries, entries + count, [](const HashEntry& a, const HashEntry& b) {
        if (a.hash != b.hash) return a.hash < b.hash;
        return a.minor < b.minor;
    });
}

u32 CLedraEntryNumerator::CollectEntries(u64 first, u64 count, HashEntry** out, u32* outCount) {
    *out = nullptr;
    *outCount = 0;
    u64 capacity64 = count * (m_BlockSize / kDirMinRecLen);
    u64 bytes = capacity64 * sizeof(HashEntry);
    u8* block = static_cast<u8*>(m_pMemoryManager->Alloc(m_BlockSize, 0));
    HashEntry* entries =
        bytes <= 0xFFFFFFFFu ? static_cast<HashEntry*>(m_pMemoryManager->Alloc(static_cast<u32>(bytes), 0))
                             : nullptr;
    if (block == nullptr || entries == nullptr) {
        m_pMemoryManager->Free(block);
        m_pMemoryManager->Free(entries);
        return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    }
    u32 n = 0;
    u32 status = TARN_OK;
    static const u8 kStar = '*';
    for (u64 index = first; index < first + count && status == TARN_OK; ++index) {
        status = ReadDirBlock(index, block);
        if (status != TARN_OK) break;
        DirBlock view = ViewOf(block);
        DirScan scan = {&kStar, 1, true, nullptr, index, 0, 0, 0};
        u32 result;
        while ((result = DirScanBlock(view, &scan)) == TARN_ERR_ALREADY_EXISTS) {
            const ExtDirEntry* entry = DirEntryAt(view, scan.found);
            const u8* name = DirEntryName(entry);
            u32 length = entry->name_len;
            if (index == 0 && ((length == 1 && name[0] == '.') ||
                               (length == 2 && name[0] == '.' && name[1] == '.'))) {
                continue;
            }
            if (length == 0 || n >= capacity64) {
                result = TARN_ERR_CORRUPT;
                break;
            }
            HashEntry* e = &entries[n];
            status = HashName(name, length, &e->hash, &e->minor);
            if (status != TARN_OK) break;
            e->inode = entry->inode;
            e->nameLength = static_cast<u8>(length);
            e->fileType = entry->file_type;
            m_pMemoryManager->Memcpy(e->name, name, length);
            ++n;
        }
        if (status != TARN_OK) break;
        if (result == TARN_ERR_CORRUPT) {
            status = TARN_ERR_CORRUPT;
            break;
        }
        // TARN_OK (end of block) and TARN_ERR_NOT_FOUND (a block of zeros) both end the block.
    }
    m_pMemoryManager->Free(block);
    if (status != TARN_OK) {
        m_pMemoryManager->Free(entries);
        return TARN_REPORT(m_pLog, status);
    }
    SortEntries(entries, n);
    *out = entries;
    *outCount = n;
    return TARN_OK;
}

void CLedraEntryNumerator::PackLeaf(u8* data, const HashEntry* entries, u32 first, u32 count) {
    DirBlock view = ViewOf(data);
    DirInitEmptyBlock(view);
    u32 end = m_Checksums != 0 ? m_BlockSize - kDirTailSize : m_BlockSize;
    u32 offset = 0;
    for (u32 i = 0; i < count; ++i) {
        const HashEntry& e = entries[first + i];
        u32 length = i + 1 == count ? end - offset : DirRecNeeded(e.nameLength);
        auto* entry = DirEntryAt(view, offset);
        entry->inode = e.inode;
        entry->rec_len = DirRecLenToDisk(length, m_BlockSize);
        entry->name_len = e.nameLength;
        entry->file_type = e.fileType;
        m_pMemoryManager->Memcpy(data + offset + kDirEntryHeader, e.name, e.nameLength);
        offset += length;
    }
    if (m_Checksums != 0) SetDirBlockTail(data, m_BlockSize, m_Seed);
}

namespace {

// A split point near the middle where the hash changes, so that no hash lies on both
// sides; *continued when every candidate splits a hash.
u32 ChooseSplit(const u32* hashes, u32 stride, u32 count, bool* continued) {
    auto hashAt = [&](u32 i) { return *reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(hashes) + i * stride); };
    u32 middle = count / 2;
    *continued = false;
    // Stay within the middle half, so each split at least halves the leaf that is split
    // again.
    u32 low = count / 4 > 0 ? count / 4 : 1;
    u32 high = count - count / 4;
    for (u32 d = 0; d < count; ++d) {
        u32 up = middle + d;
        if (up < count && up >= low && up <= high && hashAt(up) != hashAt(up - 1)) return up;
        if (d <= middle) {
            u32 down = middle - d;
            if (down >= 1 && down >= low && down <= high && hashAt(down) != hashAt(down - 1)) return down;
        }
    }
    *continued = hashAt(middle) == hashAt(middle - 1);
    return middle;
}

}  // namespace

// ---- Leaf splits and index growth -------------------------------------------------------

u32 CLedraEntryNumerator::SplitLeaf() {
    // The name's hash leads to its first leaf; a full array above it grows first.
    u32 status = FindLeafBlock();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (m_Root.levels == 0 && m_Root.array.count >= m_Root.array.limit) {
        status = AddIndexLevel();
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        status = FindLeafBlock();
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    if (m_Root.levels != 0 && m_Node.count >= m_Node.limit) {
        status = SplitIndexNode();
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        status = FindLeafBlock();
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    bool inNode = m_Root.levels != 0;
    DxArray* array = inNode ? &m_Node : &m_Root.array;
    u32 at = inNode ? m_NodeAt : m_RootAt;
    u64 leaf = DxBlock(*array, at);

    HashEntry* entries = nullptr;
    u32 count = 0;
    status = CollectEntries(leaf, 1, &entries, &count);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (count < 2) {
        // A leaf with one record always has room for another.
        m_pMemoryManager->Free(entries);
        return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    }
    bool continued = false;
    u32 split = ChooseSplit(&entries[0].hash, sizeof(HashEntry), count, &continued);
    u32 bound = entries[split].hash | (continued ? 1u : 0u);

    u8* image = static_cast<u8*>(m_pMemoryManager->Alloc(m_BlockSize, 0));
    if (image == nullptr) {
        m_pMemoryManager->Free(entries);
        return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    }
    u64 newLeaf = m_DirBlocks;
    // The upper half into a new block at the end, then the index, then the old leaf
    // without them.
    PackLeaf(image, entries, split, count - split);
    status = WriteDirBlock(newLeaf, image, BlockKind::Leaf, nullptr);
    // Each step on the disk before the next: the new leaf, the index that reaches it, and
    // only then the old leaf without the upper half.
    u32 committed = TARN_OK;
    if (status == TARN_OK) {
        committed = CommitWrites();
        DxInsertAfter(array, at, bound, static_cast<u32>(newLeaf));
        status = inNode ? WriteDirBlock(m_NodeBlock, m_pNode, BlockKind::Node, &m_Node)
                        : WriteDirBlock(0, m_pRoot, BlockKind::Root, &m_Root.array);
    }
    if (status == TARN_OK) {
        u32 next = CommitWrites();
        if (committed == TARN_OK) committed = next;
        PackLeaf(image, entries, 0, split);
        status = WriteDirBlock(leaf, image, BlockKind::Leaf, nullptr);
    }
    m_pMemoryManager->Free(image);
    m_pMemoryManager->Free(entries);
    if (status == TARN_OK) status = committed;
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CLedraEntryNumerator::AddIndexLevel() {
    // The root's entries move into a new index node, which the root then points at.
    u8* image = static_cast<u8*>(m_pMemoryManager->Alloc(m_BlockSize, 0));
    if (image == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    if (m_pNode == nullptr) {
        m_pNode = static_cast<u8*>(m_pMemoryManager->Alloc(m_BlockSize, TARN_ALLOC_ZERO));
        if (m_pNode == nullptr) {
            m_pMemoryManager->Free(image);
            return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
        }
    }
    DxArray node;
    DxInitNode(image, m_BlockSize, m_Checksums != 0, &node);
    u32 count = m_Root.array.count;
    if (count > node.limit) {
        m_pMemoryManager->Free(image);
        return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    }
    // Entry 0's block, then whole entries: everything after the limit/count words.
    m_pMemoryManager->Memcpy(node.entries + sizeof(DxCountLimit), m_Root.array.entries + sizeof(DxCountLimit),
                             count * sizeof(DxEntry) - sizeof(DxCountLimit));
    DxSetCount(&node, count);
    u64 nodeBlock = m_DirBlocks;
    u32 status = WriteDirBlock(nodeBlock, image, BlockKind::Node, &node);
    m_pMemoryManager->Free(image);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    // The node reaches the disk before the root that points at it.
    u32 committed = CommitWrites();

    auto* root = reinterpret_cast<DxRoot*>(m_pRoot);
    root->info.indirect_levels = 1;
    m_pMemoryManager->Memset(m_Root.array.entries + sizeof(DxCountLimit), 0,
                             count * sizeof(DxEntry) - sizeof(DxCountLimit));
    DxAt(m_Root.array, 0)->block = static_cast<u32>(nodeBlock);
    DxSetCount(&m_Root.array, 1);
    m_Root.levels = 1;
    status = WriteDirBlock(0, m_pRoot, BlockKind::Root, &m_Root.array);
    if (status == TARN_OK) status = committed;
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "HTree in Directory has 2 level now");
    return TARN_OK;
}

u32 CLedraEntryNumerator::SplitIndexNode() {
    if (m_Root.array.count >= m_Root.array.limit) {
        if (m_pLog != nullptr) {
            (void)m_pLog->ErrorMsg(TARN_ERR_NO_SPACE, kSourceTag, __LINE__,
                                   "Hash tree 2nd level can't contain anymore inodes");
        }
        return TARN_ERR_NO_SPACE;
    }
    u8* image = static_cast<u8*>(m_pMemoryManager->Alloc(m_BlockSize, 0));
    if (image == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    u32 count = m_Node.count;
    u32 half = count / 2;
    DxArray upper;
    DxInitNode(image, m_BlockSize, m_Checksums != 0, &upper);
    DxAt(upper, 0)->block = DxBlock(m_Node, half);
    for (u32 i = half + 1; i < count; ++i) {
        DxAt(upper, i - half)->hash = DxBound(m_Node, i);
        DxAt(upper, i - half)->block = DxBlock(m_Node, i);
    }
    DxSetCount(&upper, count - half);
    u32 bound = DxBound(m_Node, half);
    u64 newNode = m_DirBlocks;
    u32 status = WriteDirBlock(newNode, image, BlockKind::Node, &upper);
    m_pMemoryManager->Free(image);
    // The new node, then the root that reaches it, each on the disk before the old node
    // gives up its upper half.
    u32 committed = TARN_OK;
    if (status == TARN_OK) {
        committed = CommitWrites();
        DxInsertAfter(&m_Root.array, m_RootAt, bound, static_cast<u32>(newNode));
        status = WriteDirBlock(0, m_pRoot, BlockKind::Root, &m_Root.array);
    }
    if (status == TARN_OK) {
        u32 next = CommitWrites();
        if (committed == TARN_OK) committed = next;
        m_pMemoryManager->Memset(m_Node.entries + half * sizeof(DxEntry), 0,
                                 (count - half) * sizeof(DxEntry));
        DxSetCount(&m_Node, half);
        status = WriteDirBlock(m_NodeBlock, m_pNode, BlockKind::Node, &m_Node);
    }
    if (status == TARN_OK) status = committed;
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

// ---- Conversion of a linear directory ---------------------------------------------------

u32 CLedraEntryNumerator::ConvertToIndexed() {
    CLedraInode* dir = DirInode();
    u64 oldBlocks = m_DirBlocks;
    u32 parent = 0;
    u32 status = GetParentInode(&parent);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_HashVersion = m_pExtSuper->Super()->s_def_hash_version;
    if (m_HashVersion > DX_HASH_LAST) m_HashVersion = DX_HASH_HALF_MD4;

    HashEntry* entries = nullptr;
    u32 count = 0;
    status = CollectEntries(0, oldBlocks, &entries, &count);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);

    // Dense leaves in hash order; a leaf that starts inside a run of one hash continues it.
    u32 capacity = m_Checksums != 0 ? m_BlockSize - kDirTailSize : m_BlockSize;
    u32 limit = DxRootLimit(m_BlockSize, m_Checksums != 0);
    u32* starts = static_cast<u32*>(m_pMemoryManager->Alloc((limit + 1) * sizeof(u32), 0));
    if (starts == nullptr) {
        m_pMemoryManager->Free(entries);
        return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    }
    u32 leaves = 0;
    u32 used = capacity;
    for (u32 i = 0; i < count && status == TARN_OK; ++i) {
        u32 need = DirRecNeeded(entries[i].nameLength);
        if (used + need > capacity || leaves == 0) {
            if (leaves == limit) status = TARN_ERR_NO_SPACE;
            else starts[leaves++] = i;
            used = 0;
        }
        used += need;
    }
    if (leaves == 0) starts[leaves++] = 0;
    starts[leaves] = count;
    u8* images = status == TARN_OK
                     ? static_cast<u8*>(m_pMemoryManager->Alloc((leaves + 1) * m_BlockSize, 0))
                     : nullptr;
    if (status == TARN_OK && images == nullptr) status = TARN_ERR_NO_MEMORY;
    if (status != TARN_OK) {
        m_pMemoryManager->Free(starts);
        m_pMemoryManager->Free(entries);
        return TARN_REPORT(m_pLog, status);
    }

    // Leaf j (block j + 1) and the root (image 0).
    DxArray rootArray;
    DxInitRoot(images, m_BlockSize, m_Checksums != 0, static_cast<u32>(dir->GetId()), parent,
               m_HashVersion, &rootArray);
    if ((m_pExtSuper->Super()->s_feature_incompat & EXT_INCOMPAT_FILETYPE) == 0) {
        // Without FILETYPE no entry carries a type, the root's "." and ".." included.
        auto* root = reinterpret_cast<DxRoot*>(images);
        root->dot.file_type = 0;
        root->dotdot.file_type = 0;
    }
    DxAt(rootArray, 0)->block = 1;
    DxSetCount(&rootArray, 1);
    for (u32 j = 0; j < leaves; ++j) {
        PackLeaf(images + (j + 1) * m_BlockSize, entries, starts[j], starts[j + 1] - starts[j]);
        if (j > 0) {
            u32 first = starts[j];
            u32 bound = entries[first].hash | (entries[first].hash == entries[first - 1].hash ? 1u : 0u);
            DxAt(rootArray, j)->hash = bound;
            DxAt(rootArray, j)->block = j + 1;
            DxSetCount(&rootArray, j + 1);
        }
    }
    m_pMemoryManager->Free(starts);
    m_pMemoryManager->Free(entries);

    // Copy on write: the root and the leaves go to blocks the directory's record on the
    // disk does not map, and the write of that record (its new map, size and index flag,
    // one block) switches from the linear directory to the indexed one; the linear blocks
    // are freed behind it (held until the record is on the disk, so nothing else gets
    // them before). The volume's write-back keeps that order: the new blocks' bits, the
    // new blocks, the record, then the old bits. A crash at any point leaves one of the
    // two whole, and at most leaked blocks: never a name twice (staged copies in the
    // linear directory) nor a name lost, which e2fsck -p would stop for. Nothing may
    // write the record back halfway, so evictions wait until the directory is whole
    // again; and the blocks are counted first, since a conversion that ran out of them
    // halfway would leave the directory without its names in memory. Without room the
    // directory stays linear (the caller's insertion stands).
    CExtSuperBlock* super = m_pExtSuper;
    // The leaves and the root, and index blocks of the map where it leaves the record.
    const u64 needed = static_cast<u64>(leaves) + 1 + 3;
    if (super->GetFreeBlocks() < needed) {
        m_pMemoryManager->Free(images);
        return TARN_REPORT(m_pLog, TARN_ERR_NO_SPACE);
    }
    m_CurrentBlock = kNoBlock;
    super->HoldWriteBack();
    status = dir->TruncateBlocks(0);
    if (status == TARN_OK) status = WriteDirBlock(0, images, BlockKind::Root, &rootArray);
    for (u32 j = 0; j < leaves && status == TARN_OK; ++j)
        status = WriteDirBlock(j + 1, images + (j + 1) * m_BlockSize, BlockKind::Leaf, nullptr);
    m_pMemoryManager->Free(images);
    if (status == TARN_OK) {
        dir->SetFlags(EXT4_INDEX_FL);
        status = dir->SetSize((static_cast<u64>(leaves) + 1) * m_BlockSize);
    }
    dir->SetDirty();
    super->ReleaseWriteBack();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u32 committed = super->Flush();
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "Directory converted to HTree format");

    // The enumerator now walks the index; the inserted name is found again in its leaf.
    RefreshGeometry();
    status = LoadRoot();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    status = HashName(m_pMask, m_MaskLength, &m_Hash, nullptr);
    if (status == TARN_OK) status = FindLeafBlock();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_Slot = {0, kDirNoSlot};
    const ExtDirEntry* found = nullptr;
    status = NextEntry(&found);
    if (status != TARN_ERR_ALREADY_EXISTS) return TARN_REPORT(m_pLog, status == TARN_OK ? TARN_ERR_CORRUPT : status);
    if (committed != TARN_OK) return TARN_REPORT(m_pLog, committed);
    return TARN_OK;
}

}  // namespace TARN::Ledra2

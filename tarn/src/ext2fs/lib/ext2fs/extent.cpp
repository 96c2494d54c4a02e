// Extent trees through extent handles: moving in the tree, reading, replacing, inserting
// and deleting entries, splitting full nodes, and mapping single blocks. The root lives in
// the inode's i_block (changes mark the inode's record dirty); other nodes are written at
// once.
#include <cstring>

#include "ext2fs.h"
#include "ledra2/extentformat.h"
#include "tarn/report.h"

using namespace TARN::Ledra2;

namespace {

constexpr const char kSourceTag[] = "ext2fs\\lib\\ext2fs\\extent";


// Every node, in the inode or in a block, is a 12-byte header followed by 12-byte entries. The
// three helpers here work on the node buffer of one path level; the index is -1 while no entry is
// current.
ExtentHeader* header(extent_path* path) { return reinterpret_cast<ExtentHeader*>(path->buf); }
u8* first_entry(extent_path* path) { return path->buf + sizeof(ExtentHeader); }
int entry_index(extent_path* path) {
    return path->curr == nullptr ? -1 : static_cast<int>((path->curr - first_entry(path)) / 12);
}

// max_depth is the level of the leaves, counted from the root at 0. A tree with depth 0 keeps its
// leaf entries in the root, so level 0 is then the leaf level.
bool is_leaf(ext2_extent_handle_t h) { return h->level == h->max_depth; }

errcode_t check_handle(ext2_extent_handle_t h) {
    if (h == nullptr || h->magic != EXT2_ET_MAGIC_EXTENT_HANDLE) return EXT2_ET_MAGIC_EXTENT_HANDLE;
    return 0;
}

// Gate for the methods that change the tree: a null or foreign handle fails first, then a
// filesystem that was not opened for writing.
errcode_t check_edit(ext2_extent_handle_t h) {
    errcode_t rc = check_handle(h);
    if (rc != 0) return rc;
    if ((h->fs->flags & EXT2_FLAG_RW) == 0) return EXT2_ET_RO_FILSYS;
    return 0;
}

Ext2Inode* handle_inode(ext2_extent_handle_t h) { return h->record->inode(); }

// Writes the node at the handle's level: the root marks the inode dirty.
errcode_t update_path(ext2_extent_handle_t h) {
    // The root buffer points into the inode record itself, so the change is already in place there
    // and needs just the dirty mark; the inode is written later.
    if (h->level == 0) {
        h->record->dirty = 1;
        return 0;
    }
    // A node does not hold its own block number. It comes from the parent's current entry, so that
    // entry must still be the one the handle came down through whenever a lower node is written.
    extent_path* parent = h->path + h->level - 1;
    auto* ix = reinterpret_cast<ExtentIndex*>(parent->curr);
    u64 block = (static_cast<u64>(ix->ei_leaf_hi) << 32) | ix->ei_leaf_lo;
    return io_channel_write_blk(h->fs->io, block, 1, h->path[h->level].buf);
}

// Flushes at once instead of leaving the record dirty. The callers use it after a tree block was
// added or removed, when the root and the block count changed along with nodes already on disk.
errcode_t write_inode(ext2_extent_handle_t h) {
    h->record->dirty = 1;
    return InodeCache::flush(h->fs->icache, h->ino);
}

// Turns the on-disk entry at path->curr into the common form. The caller must have checked that
// curr is not null, and path must be the handle's own level, since is_leaf looks at the handle.
void decode(ext2_extent_handle_t h, extent_path* path, ext2fs_extent* e) {
    if (is_leaf(h)) {
        auto* leaf = reinterpret_cast<ExtentLeaf*>(path->curr);
        e->e_pblk = (static_cast<u64>(leaf->ee_start_hi) << 32) | leaf->ee_start_lo;
        e->e_lblk = leaf->ee_block;
        e->e_len = leaf->ee_len;
        e->e_flags = EXT2_EXTENT_FLAGS_LEAF;
        // The stored length also carries the unwritten state: up to 32768 it is a plain length,
        // above that 32768 has been added. A stored 32773 is thus an unwritten extent of 5 blocks,
        // while 32768 itself is a full initialized one.
        if (e->e_len > EXT_INIT_MAX_LEN) {
            e->e_len -= EXT_INIT_MAX_LEN;
            e->e_flags |= EXT2_EXTENT_FLAGS_UNINIT;
        }
    } else {
        auto* ix = reinterpret_cast<ExtentIndex*>(path->curr);
        e->e_pblk = (static_cast<u64>(ix->ei_leaf_hi) << 32) | ix->ei_leaf_lo;
        e->e_lblk = ix->ei_block;
        // Index entries store no length. It is derived from where the next entry starts or, for
        // the last entry, from the end passed down from the parent. Entries starting at 0 and 100
        // give the first a length of 100.
        u64 end = path->left > 0 ? static_cast<u64>(reinterpret_cast<ExtentIndex*>(path->curr + 12)->ei_block)
                                 : path->end_blk;
        // An end at or before the start gives 0 rather than a wrapped difference, and a longer
        // span is capped to fit 32 bits.
        e->e_len = end > e->e_lblk ? static_cast<u32>(end - e->e_lblk > 0xFFFFFFFFull ? 0xFFFFFFFF : end - e->e_lblk)
                                   : 0;
        e->e_flags = path->visit_num > 0 ? static_cast<u32>(EXT2_EXTENT_FLAGS_SECOND_VISIT) : 0u;
    }
}

// Reads the child of the current index entry and makes it the handle's level. With last set, the
// handle lands on the child's last entry, otherwise on its first. The level rises after the child
// has passed its checks, so a failure leaves the handle on the parent entry.
errcode_t go_down(ext2_extent_handle_t h, bool last) {
    extent_path* path = h->path + h->level;
    if (path->curr == nullptr || is_leaf(h)) return EXT2_ET_EXTENT_NO_DOWN;
    auto* ix = reinterpret_cast<ExtentIndex*>(path->curr);
    u64 block = (static_cast<u64>(ix->ei_leaf_hi) << 32) | ix->ei_leaf_lo;
    ext2_filsys fs = h->fs;
    // The block number comes from disk, so it is held to the filesystem's data range before it is
    // read.
    if (block < fs->super->s_first_data_block || block >= fs->super->s_blocks_count_lo)
        return EXT2_ET_EXTENT_HEADER_BAD;
    extent_path* child = path + 1;
    // Level buffers are allocated on first use and then reused for later nodes on the same level,
    // so going down overwrites the sibling node read before.
    if (child->buf == nullptr && ext2fs_get_mem(fs->blocksize, &child->buf) != 0) return EXT2_ET_NO_MEMORY;
    errcode_t rc = io_channel_read_blk(fs->io, block, 1, child->buf);
    if (rc != 0) return rc;
    rc = ext2fs_extent_header_verify(child->buf, fs->blocksize);
    if (rc != 0) return rc;
    // Each level down is one less deep: a node that says otherwise is corrupt.
    if (header(child)->eh_depth != static_cast<u32>(h->max_depth - h->level - 1)) return EXT2_ET_EXTENT_HEADER_BAD;
    h->level++;
    child->entries = header(child)->eh_entries;
    child->max_entries = header(child)->eh_max;
    // The child's range ends where the next parent entry starts; under the last entry it inherits
    // the parent's own end. decode needs this for the last index entry in the child.
    child->end_blk = path->left > 0 ? static_cast<u64>(reinterpret_cast<ExtentIndex*>(path->curr + 12)->ei_block)
                                    : path->end_blk;
    child->visit_num = 0;
    // An empty child is still entered, with no current entry, so the move succeeds and the caller
    // has to check curr.
    if (child->entries == 0) {
        child->curr = nullptr;
        child->left = 0;
        return 0;
    }
    if (last) {
        child->curr = first_entry(child) + static_cast<u64>(child->entries - 1) * 12;
        child->left = 0;
    } else {
        child->curr = first_entry(child);
        child->left = child->entries - 1;
    }
    return 0;
}

// One move; returns the code and leaves the handle on the new entry.
errcode_t move(ext2_extent_handle_t h, int op) {
    extent_path* path = h->path + h->level;
    switch (op) {
        case EXT2_EXTENT_CURRENT:
            return path->curr == nullptr ? EXT2_ET_NO_CURRENT_NODE : 0;
        case EXT2_EXTENT_ROOT:
            h->level = 0;
            path = h->path;
            [[fallthrough]];
        case EXT2_EXTENT_FIRST_SIB:
            if (path->entries == 0) {
                path->curr = nullptr;
                return EXT2_ET_EXTENT_NO_NEXT;
            }
            path->curr = first_entry(path);
            path->left = path->entries - 1;
            path->visit_num = 0;
            return 0;
        case EXT2_EXTENT_LAST_SIB:
            if (path->entries == 0) return EXT2_ET_EXTENT_NO_NEXT;
            path->curr = first_entry(path) + static_cast<u64>(path->entries - 1) * 12;
            path->left = 0;
            path->visit_num = 0;
            return 0;
        case EXT2_EXTENT_NEXT_SIB:
            // With no current entry, the next sibling is the first one. This is how a freshly
            // opened handle starts.
            if (path->curr == nullptr) return move(h, EXT2_EXTENT_FIRST_SIB);
            if (path->left <= 0) return EXT2_ET_EXTENT_NO_NEXT;
            path->curr += 12;
            path->left--;
            path->visit_num = 0;
            return 0;
        case EXT2_EXTENT_PREV_SIB:
            if (path->curr == nullptr || path->curr == first_entry(path)) return EXT2_ET_EXTENT_NO_PREV;
            path->curr -= 12;
            path->left++;
            // Arriving from the right, an index entry counts as already walked, so a following
            // PREV goes down into its children, beginning with the last.
            path->visit_num = is_leaf(h) ? 0 : 1;
            return 0;
        case EXT2_EXTENT_UP:
            if (h->level == 0) return EXT2_ET_EXTENT_NO_UP;
            h->level--;
            return 0;
        case EXT2_EXTENT_DOWN:
            return go_down(h, false);
        case EXT2_EXTENT_DOWN_AND_LAST:
            return go_down(h, true);
        case EXT2_EXTENT_NEXT:
            if (!is_leaf(h) && path->curr != nullptr && path->visit_num == 0) {
                // Marked before going down: if the child cannot be read, the handle stays here and
                // a further NEXT goes on to the sibling instead of trying the same child again.
                path->visit_num = 1;
                return go_down(h, false);
            }
            if (path->curr == nullptr ? path->entries > 0 : path->left > 0) return move(h, EXT2_EXTENT_NEXT_SIB);
            if (h->level > 0) {
                h->level--;
                // The children are done, so this is the second stop on the parent entry. Without
                // the mark, the next NEXT would go down into the same child again.
                h->path[h->level].visit_num = 1;
                return 0;
            }
            return EXT2_ET_EXTENT_NO_NEXT;
        case EXT2_EXTENT_PREV:
            if (!is_leaf(h) && path->curr != nullptr && path->visit_num > 0) {
                path->visit_num = 0;
                return go_down(h, true);
            }
            if (path->curr != nullptr && path->curr != first_entry(path)) return move(h, EXT2_EXTENT_PREV_SIB);
            if (h->level > 0) {
                h->level--;
                // Going backwards, 0 means the children have been passed, so the next PREV moves
                // to the sibling on the left or up.
                h->path[h->level].visit_num = 0;
                return 0;
            }
            return EXT2_ET_EXTENT_NO_PREV;
        case EXT2_EXTENT_LAST_LEAF: {
            // Restarting from the root makes the result independent of where the handle stood. An
            // empty root ends here with the no-next code.
            errcode_t rc = move(h, EXT2_EXTENT_ROOT);
            if (rc != 0) return rc;
            rc = move(h, EXT2_EXTENT_LAST_SIB);
            while (rc == 0 && !is_leaf(h)) rc = go_down(h, true);
            return rc;
        }
        default:
            return EXT2_ET_OP_NOT_SUPPORTED;
    }
}

}  // namespace

// Checks a node of size bytes before its entries are used: the magic, the entry count against the
// maximum, and the maximum against what the node can hold.
errcode_t ext2fs_extent_header_verify(const void* node, u32 size) {
    const auto* eh = static_cast<const ExtentHeader*>(node);
    if (eh->eh_magic != kExtentMagic) return EXT2_ET_EXTENT_HEADER_BAD;
    if (eh->eh_entries > eh->eh_max) return EXT2_ET_EXTENT_HEADER_BAD;
    // Header and entries are 12 bytes each. A 4096-byte block holds (4096 - 12) / 12 = 340 entries
    // and the 60-byte root holds 4. The stored maximum may be up to two lower, so 338 to 340 pass
    // for such a block.
    u32 most = (size - 12) / 12;
    u32 least = most >= 2 ? most - 2 : 0;
    if (eh->eh_max > most || eh->eh_max < least) return EXT2_ET_EXTENT_HEADER_BAD;
    return 0;
}

// Opens a handle on an inode's tree with no entry current yet. The inode record is taken from the
// cache and kept until ext2fs_extent_free, because the root buffer points into it; the failure
// paths after that give it back here.
errcode_t ext2fs_extent_open(ext2_filsys fs, ext2_ino_t ino, ext2_extent_handle_t* ret) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    if (ino == 0 || ino > fs->super->s_inodes_count) return EXT2_ET_BAD_INODE_NUM;
    InodeRecord* record = InodeCache::handler(fs->icache, ino);
    if (record == nullptr) return EXT2_ET_BAD_INODE_NUM;
    Ext2Inode* inode = record->inode();
    errcode_t rc = 0;
    bool empty = true;
    for (u32 i = 0; i < 15; ++i)
        if (inode->i_block[i] != 0) empty = false;
    // An inode whose 15 block words are all zero gets a new empty tree, whether or not it had the
    // extents flag. Opening such an inode therefore changes it and marks it dirty. The maximum of
    // 4 is the capacity of the 60-byte area.
    if (empty) {
        auto* eh = reinterpret_cast<ExtentHeader*>(inode->i_block);
        eh->eh_magic = kExtentMagic;
        eh->eh_entries = 0;
        eh->eh_max = 4;
        eh->eh_depth = 0;
        inode->i_flags = inode->i_flags | EXT4_EXTENTS_FL;
        record->dirty = 1;
    }
    // Nonzero block words without the flag belong to another mapping scheme and must not be read
    // as a tree header.
    if ((inode->i_flags & EXT4_EXTENTS_FL) == 0) rc = EXT2_ET_INODE_NOT_EXTENT;
    if (rc == 0) rc = ext2fs_extent_header_verify(inode->i_block, 60);
    auto* eh = reinterpret_cast<ExtentHeader*>(inode->i_block);
    if (rc == 0 && eh->eh_depth > EXT2_MAX_EXTENT_DEPTH) rc = EXT2_ET_EXTENT_HEADER_BAD;
    ext2_extent_handle_t h = nullptr;
    if (rc == 0 && ext2fs_get_memzero(sizeof(*h), &h) != 0) rc = EXT2_ET_NO_MEMORY;
    // Zeroed memory matters: a null buf tells go_down that a level still needs its buffer, and
    // lets the free loop run over levels that were not reached.
    if (rc == 0 && ext2fs_get_memzero(sizeof(extent_path) * (EXT2_MAX_EXTENT_DEPTH + 2), &h->path) != 0) {
        ext2fs_free_mem(&h);
        rc = EXT2_ET_NO_MEMORY;
    }
    if (rc != 0) {
        (void)InodeCache::release(fs->icache, ino);
        return rc;
    }
    h->magic = EXT2_ET_MAGIC_EXTENT_HANDLE;
    h->fs = fs;
    h->ino = ino;
    h->record = record;
    h->max_depth = eh->eh_depth;
    h->type = eh->eh_magic;
    extent_path* root = h->path;
    root->buf = reinterpret_cast<u8*>(inode->i_block);
    root->entries = eh->eh_entries;
    root->max_entries = eh->eh_max;
    root->left = root->entries;
    u64 size = (static_cast<u64>(inode->i_size_high) << 32) | inode->i_size_lo;
    // File size in blocks, rounded up: 4097 bytes in 4096-byte blocks give 2. It serves as the end
    // of the last index entry in the root.
    root->end_blk = (size + fs->blocksize - 1) / fs->blocksize;
    root->curr = nullptr;
    *ret = h;
    return 0;
}

void ext2fs_extent_free(ext2_extent_handle_t h) {
    if (h == nullptr || h->magic != EXT2_ET_MAGIC_EXTENT_HANDLE) return;
    // Starts at level 1, since the root buffer is part of the inode record and not an allocation
    // of its own. The record is released after the buffers; changes to a dirty root are not
    // flushed here.
    for (u32 i = 1; i <= EXT2_MAX_EXTENT_DEPTH + 1; ++i) ext2fs_free_mem(&h->path[i].buf);
    ext2fs_free_mem(&h->path);
    (void)InodeCache::release(h->fs->icache, h->ino);
    h->magic = 0;
    ext2fs_free_mem(&h);
}

// Moves the handle by op and decodes the entry it lands on. A move can succeed and still end in an
// empty node, which is reported as no current node with the handle left there.
errcode_t ext2fs_extent_get(ext2_extent_handle_t h, int op, ext2fs_extent* extent) {
    errcode_t rc = check_handle(h);
    if (rc != 0) return rc;
    op &= EXT2_EXTENT_MOVE_MASK;
    // The leaf moves repeat single steps until a leaf entry is current, passing over index entries
    // on both visits and over empty leaves.
    if (op == EXT2_EXTENT_NEXT_LEAF || op == EXT2_EXTENT_PREV_LEAF) {
        int step = op == EXT2_EXTENT_NEXT_LEAF ? EXT2_EXTENT_NEXT : EXT2_EXTENT_PREV;
        // Bounded: a tree of depth d visits each index entry at most twice.
        for (u32 guard = 0; guard < 1u << 20; ++guard) {
            rc = move(h, step);
            if (rc != 0) return rc;
            if (is_leaf(h) && h->path[h->level].curr != nullptr) {
                decode(h, h->path + h->level, extent);
                return 0;
            }
        }
        return EXT2_ET_EXTENT_HEADER_BAD;
    }
    rc = move(h, op);
    if (rc != 0) return rc;
    extent_path* path = h->path + h->level;
    if (path->curr == nullptr) return EXT2_ET_NO_CURRENT_NODE;
    decode(h, path, extent);
    return 0;
}

// Searches from the root for the entry covering block, at a height counted from the leaves: 0 is
// the leaf level. Height stays valid when a root split adds a level, which is why callers save it
// rather than a level. If nothing covers block, the handle is left beside the gap for an
// insertion.
errcode_t ext2fs_extent_goto2(ext2_extent_handle_t h, int leafLevel, u64 block) {
    errcode_t rc = check_handle(h);
    if (rc != 0) return rc;
    if (leafLevel > h->max_depth) return EXT2_ET_OP_NOT_SUPPORTED;
    ext2fs_extent e{};
    rc = ext2fs_extent_get(h, EXT2_EXTENT_ROOT, &e);
    if (rc == EXT2_ET_EXTENT_NO_NEXT || rc == EXT2_ET_NO_CURRENT_NODE) return EXT2_ET_EXTENT_NOT_FOUND;
    if (rc != 0) return rc;
    for (u32 guard = 0; guard < (1u << 24); ++guard) {
        if (h->max_depth - h->level == leafLevel) {
            if (block >= e.e_lblk && block < e.e_lblk + e.e_len) return 0;
            // The scan went past the gap, so it steps back to the extent before it. When there is
            // none, the move fails and the handle stays on the first extent after block;
            // map_unmapped handles both positions.
            if (block < e.e_lblk) {
                (void)ext2fs_extent_get(h, EXT2_EXTENT_PREV_SIB, &e);
                return EXT2_ET_EXTENT_NOT_FOUND;
            }
            rc = ext2fs_extent_get(h, EXT2_EXTENT_NEXT_SIB, &e);
            if (rc == EXT2_ET_EXTENT_NO_NEXT) return EXT2_ET_EXTENT_NOT_FOUND;
            if (rc != 0) return rc;
            continue;
        }
        // Scans the index level for the last entry starting at or before block. With starts 0, 100
        // and 200 and block 150, it moves to 100, then to 200, steps back to 100 and goes down
        // there.
        rc = ext2fs_extent_get(h, EXT2_EXTENT_NEXT_SIB, &e);
        if (rc == EXT2_ET_EXTENT_NO_NEXT) {
            // Descend from the last entry.
        } else if (rc != 0) {
            return rc;
        } else if (block == e.e_lblk) {
        } else if (block > e.e_lblk) {
            continue;
        } else {
            rc = ext2fs_extent_get(h, EXT2_EXTENT_PREV_SIB, &e);
            if (rc != 0) return rc;
        }
        rc = ext2fs_extent_get(h, EXT2_EXTENT_DOWN, &e);
        if (rc == EXT2_ET_NO_CURRENT_NODE) return EXT2_ET_EXTENT_NOT_FOUND;
        if (rc != 0) return rc;
    }
    return EXT2_ET_EXTENT_HEADER_BAD;
}

// Overwrites the current entry and stores the node. Entry order and the parents' start blocks are
// left alone, so a caller that changes the first start in a node must call
// ext2fs_extent_fix_parents.
errcode_t ext2fs_extent_replace(ext2_extent_handle_t h, int, ext2fs_extent* e) {
    errcode_t rc = check_edit(h);
    if (rc != 0) return rc;
    extent_path* path = h->path + h->level;
    if (path->curr == nullptr) return EXT2_ET_NO_CURRENT_NODE;
    if (is_leaf(h)) {
        auto* leaf = reinterpret_cast<ExtentLeaf*>(path->curr);
        u32 len = e->e_len;
        if ((e->e_flags & EXT2_EXTENT_FLAGS_UNINIT) != 0) {
            // The unwritten limit is one lower, 32767, because 32768 is added for storage: the sum
            // 65535 is the largest value the 16-bit field holds.
            if (len > EXT_UNINIT_MAX_LEN) return EXT2_ET_EXTENT_INVALID_LENGTH;
            len += EXT_INIT_MAX_LEN;
        } else if (len > EXT_INIT_MAX_LEN) {
            return EXT2_ET_EXTENT_INVALID_LENGTH;
        }
        leaf->ee_block = static_cast<u32>(e->e_lblk);
        leaf->ee_start_lo = static_cast<u32>(e->e_pblk);
        leaf->ee_start_hi = static_cast<u16>(e->e_pblk >> 32);
        leaf->ee_len = static_cast<u16>(len);
    } else {
        // The extent's length and flags are ignored for an index entry, which has no room for
        // them.
        auto* ix = reinterpret_cast<ExtentIndex*>(path->curr);
        ix->ei_leaf_lo = static_cast<u32>(e->e_pblk);
        ix->ei_leaf_hi = static_cast<u16>(e->e_pblk >> 32);
        ix->ei_block = static_cast<u32>(e->e_lblk);
        ix->ei_unused = 0;
    }
    return update_path(h);
}

// Carries a changed start block upwards. An index entry must start where the first entry of its
// child starts, otherwise later searches go down the wrong branch.
errcode_t ext2fs_extent_fix_parents(ext2_extent_handle_t h) {
    errcode_t rc = check_edit(h);
    if (rc != 0) return rc;
    extent_path* path = h->path + h->level;
    if (path->curr == nullptr) return EXT2_ET_NO_CURRENT_NODE;
    ext2fs_extent e{};
    rc = ext2fs_extent_get(h, EXT2_EXTENT_CURRENT, &e);
    if (rc != 0) return rc;
    int origHeight = h->max_depth - h->level;
    u64 start = e.e_lblk;
    // A node's first entry alone determines the parent's start, so the climb ends at the first
    // level where the entry is not first, or where the parent already agrees.
    while (h->level > 0 && h->path[h->level].curr == first_entry(h->path + h->level)) {
        rc = ext2fs_extent_get(h, EXT2_EXTENT_UP, &e);
        if (rc != 0) return rc;
        if (e.e_lblk == start) break;
        e.e_len += static_cast<u32>(e.e_lblk - start);
        e.e_lblk = start;
        rc = ext2fs_extent_replace(h, 0, &e);
        if (rc != 0) return rc;
    }
    // The climb left the handle on an upper level; this brings it back to the entry it began on,
    // at the same height.
    return ext2fs_extent_goto2(h, origHeight, start);
}

namespace {

// Makes room in the current node by moving entries to a newly allocated one, then returns the
// handle to the entry it stood on. depthLeft bounds the recursion into full parents.
errcode_t node_split(ext2_extent_handle_t h, int depthLeft) {
    if (depthLeft <= 0) return EXT2_ET_CANT_SPLIT_EXTENT;
    ext2_filsys fs = h->fs;
    extent_path* path = h->path + h->level;
    if (path->curr == nullptr) return EXT2_ET_NO_CURRENT_NODE;
    ext2fs_extent e{};
    errcode_t rc = ext2fs_extent_get(h, EXT2_EXTENT_CURRENT, &e);
    if (rc != 0) return rc;
    int origHeight = h->max_depth - h->level;
    u64 origLblk = e.e_lblk;

    // The new node needs an entry in the parent, so a full parent is split first. That can change
    // the path and even add a level, so the position is searched again by height and start block
    // and path is reread.
    if (h->level > 0 && h->path[h->level - 1].entries >= h->path[h->level - 1].max_entries) {
        rc = ext2fs_extent_get(h, EXT2_EXTENT_UP, &e);
        if (rc != 0) return rc;
        rc = node_split(h, depthLeft - 1);
        if (rc != 0) return rc;
        rc = ext2fs_extent_goto2(h, origHeight, origLblk);
        if (rc != 0) return rc;
        path = h->path + h->level;
    }
    bool root = h->level == 0;
    if (root && h->max_depth >= static_cast<int>(EXT2_MAX_EXTENT_DEPTH)) return EXT2_ET_CANT_SPLIT_EXTENT;
    // A full root hands all its entries to one new child and the tree grows a level. Another node
    // gives away its upper half: of 5 entries, 2 move and 3 stay. A node with a single entry has
    // no half to give and fails.
    int tocopy = root ? path->entries : path->entries / 2;
    if (tocopy == 0) return EXT2_ET_CANT_SPLIT_EXTENT;

    blk_t goal = 0;
    if (h->level > 0) {
        auto* ix = reinterpret_cast<ExtentIndex*>(h->path[h->level - 1].curr);
        // Allocation starts looking near the node being split, whose block number is in the
        // parent's current entry.
        goal = ix->ei_leaf_lo;
    } else {
        dgrp_t group = (h->ino - 1) / fs->super->s_inodes_per_group;
        u32 logFlex = fs->super->s_log_groups_per_flex;
        // Rounds the inode's group down to the first of its flex group: with a log of 4, group 19
        // becomes 16.
        if (logFlex != 0 && logFlex < 32) group &= ~((1u << logFlex) - 1);
        goal = ext2fs_group_first_block(fs, group);
    }
    u8* block = nullptr;
    if (ext2fs_get_mem(fs->blocksize, &block) != 0) return EXT2_ENOMEM;
    blk_t newNode = 0;
    rc = ext2fs_alloc_block(fs, goal, block, &newNode);
    if (rc != 0) {
        ext2fs_free_mem(&block);
        return rc;
    }
    auto* neh = reinterpret_cast<ExtentHeader*>(block);
    // The copied header brings the magic and the depth. A child made from the root thus keeps the
    // root's old depth, and the root's own depth goes up by one below. Count and maximum are set
    // anew, since a block holds more than the root.
    std::memcpy(neh, header(path), sizeof(ExtentHeader));
    neh->eh_entries = static_cast<u16>(tocopy);
    neh->eh_max = static_cast<u16>((fs->blocksize - 12) / 12);
    std::memcpy(block + 12, first_entry(path) + static_cast<u64>(path->entries - tocopy) * 12,
                static_cast<u64>(tocopy) * 12);
    u32 firstLblk = TARN::LoadLe32(block + 12);
    // The new node is on disk before an entry points to it, so a failed write leaves the node
    // being split and its parent entry as they were.
    rc = io_channel_write_blk(fs->io, newNode, 1, block);
    ext2fs_free_mem(&block);
    if (rc != 0) return rc;

    if (root) {
        ExtentHeader* reh = header(path);
        reh->eh_depth = static_cast<u16>(reh->eh_depth + 1);
        reh->eh_entries = 1;
        auto* ix = reinterpret_cast<ExtentIndex*>(first_entry(path));
        ix->ei_block = firstLblk;
        ix->ei_leaf_lo = newNode;
        ix->ei_leaf_hi = 0;
        ix->ei_unused = 0;
        h->max_depth++;
        path->entries = 1;
        path->curr = first_entry(path);
        path->left = 0;
        h->record->dirty = 1;
    } else {
        path->entries -= tocopy;
        header(path)->eh_entries = static_cast<u16>(path->entries);
        path->curr = first_entry(path);
        path->left = path->entries - 1;
        rc = update_path(h);
        if (rc != 0) return rc;
        // The parent's current entry is that of the old node. Inserting right after it keeps the
        // start blocks in order, as the moved entries are the higher ones. No further split is
        // allowed, since room in the parent was ensured above.
        rc = ext2fs_extent_get(h, EXT2_EXTENT_UP, &e);
        if (rc != 0) return rc;
        ext2fs_extent ne{};
        ne.e_lblk = firstLblk;
        ne.e_pblk = newNode;
        rc = ext2fs_extent_insert(h, EXT2_EXTENT_INSERT_AFTER | EXT2_EXTENT_INSERT_NOSPLIT, &ne);
        if (rc != 0) return rc;
    }
    // The tree's own blocks count in the inode's block total too, so each split adds one.
    rc = ext2fs_iblk_add_blocks(fs, handle_inode(h), 1);
    if (rc == 0) rc = write_inode(h);
    if (rc != 0) return rc;
    return ext2fs_extent_goto2(h, origHeight, origLblk);
}

}  // namespace

// Puts an entry before the current one, or after it with the AFTER flag, and leaves the handle on
// it. The caller chooses the position; order is not checked, and parents are not updated when the
// new entry becomes the first.
errcode_t ext2fs_extent_insert(ext2_extent_handle_t h, int flags, ext2fs_extent* e) {
    errcode_t rc = check_edit(h);
    if (rc != 0) return rc;
    extent_path* path = h->path + h->level;
    if (path->entries >= path->max_entries) {
        if ((flags & EXT2_EXTENT_INSERT_NOSPLIT) != 0) return EXT2_ET_CANT_INSERT_EXTENT;
        rc = node_split(h, static_cast<int>(EXT2_MAX_EXTENT_DEPTH) + 1);
        if (rc != 0) return rc;
        // Splitting may have put the handle on another level, for instance when a full root leaf
        // moved into a child, so the old path pointer no longer applies.
        path = h->path + h->level;
        if (path->entries >= path->max_entries) return EXT2_ET_CANT_INSERT_EXTENT;
    }
    int index = entry_index(path);
    // Without a current entry there is nothing to be before or after, so the new entry goes to the
    // front.
    if (index < 0) index = 0;
    else if ((flags & EXT2_EXTENT_INSERT_AFTER) != 0) index++;
    if (index > path->entries) index = path->entries;
    u8* at = first_entry(path) + static_cast<u64>(index) * 12;
    std::memmove(at + 12, at, static_cast<u64>(path->entries - index) * 12);
    path->entries++;
    header(path)->eh_entries = static_cast<u16>(path->entries);
    path->curr = at;
    path->left = path->entries - 1 - index;
    // The slot still holds a copy of the shifted entry, or old bytes at the end. Replacing fills
    // it and writes the node, so the new count reaches disk together with the entry.
    rc = ext2fs_extent_replace(h, 0, e);
    if (rc != 0) {
        (void)ext2fs_extent_delete(h, 0);
        return rc;
    }
    return 0;
}

// Removes the current entry and leaves the handle on the one that followed it, or on the new last
// one. A node that becomes empty is taken out of its parent and freed, which can repeat up to the
// root.
errcode_t ext2fs_extent_delete(ext2_extent_handle_t h, int flags) {
    errcode_t rc = check_edit(h);
    if (rc != 0) return rc;
    extent_path* path = h->path + h->level;
    if (path->curr == nullptr) return EXT2_ET_NO_CURRENT_NODE;
    int index = entry_index(path);
    std::memmove(path->curr, path->curr + 12, static_cast<u64>(path->entries - 1 - index) * 12);
    path->entries--;
    header(path)->eh_entries = static_cast<u16>(path->entries);
    if (path->entries == 0) {
        path->curr = nullptr;
        path->left = 0;
    } else if (index >= path->entries) {
        path->curr = first_entry(path) + static_cast<u64>(path->entries - 1) * 12;
        path->left = 0;
    } else {
        path->left = path->entries - 1 - index;
    }
    if (path->entries == 0 && h->level > 0) {
        // Keeps the empty node linked in its parent, for a caller that will fill it again.
        if ((flags & EXT2_EXTENT_DELETE_KEEP_EMPTY) != 0) return update_path(h);
        auto* ix = reinterpret_cast<ExtentIndex*>(h->path[h->level - 1].curr);
        // Read before the parent's entry is deleted, because that deletion shifts other entries
        // over it and moves curr.
        blk_t node = ix->ei_leaf_lo;
        h->level--;
        rc = ext2fs_extent_delete(h, flags);
        if (rc != 0) return rc;
        (void)ext2fs_iblk_sub_blocks(h->fs, handle_inode(h), 1);
        rc = write_inode(h);
        // The block is released after the parent has let go of it and the inode has been flushed
        // with its lower block count.
        ext2fs_block_alloc_stats(h->fs, node, -1);
        return rc;
    }
    if (path->entries == 0 && h->level == 0) {
        // An empty root has no nodes below it, so it becomes a leaf root again and extents can be
        // inserted straight into it.
        header(path)->eh_depth = 0;
        h->max_depth = 0;
    }
    return update_path(h);
}

errcode_t ext2fs_extent_get_info(ext2_extent_handle_t h, ext2_extent_info* info) {
    errcode_t rc = check_handle(h);
    if (rc != 0) return rc;
    std::memset(info, 0, sizeof(*info));
    extent_path* path = h->path + h->level;
    // Counted from 1, with 0 for no current entry. The limits further down follow from the entry
    // layout: 32 bits for the logical block, 48 for the physical one.
    info->curr_entry = path->curr == nullptr ? 0 : entry_index(path) + 1;
    info->curr_level = h->level;
    info->num_entries = path->entries;
    info->max_entries = path->max_entries;
    info->max_depth = h->max_depth;
    info->bytes_avail = (path->max_entries - path->entries) * 12;
    info->max_lblk = 0xFFFFFFFFull;
    info->max_pblk = (1ull << 48) - 1;
    info->max_len = EXT_INIT_MAX_LEN;
    info->max_uninit_len = EXT_UNINIT_MAX_LEN;
    return 0;
}

namespace {

// The unwritten state belongs to a whole extent, so a block can join an extent just when both are
// in the same state.
bool same_state(const ext2fs_extent& e, bool uninit) {
    return ((e.e_flags & EXT2_EXTENT_FLAGS_UNINIT) != 0) == uninit;
}

// Maps logical to physical where no extent holds it; the handle stands on the extent
// before logical (or on the first one after it).
errcode_t map_unmapped(ext2_extent_handle_t h, u64 logical, u64 physical, bool uninit, u32 maxLen) {
    ext2fs_extent cur{};
    errcode_t rc = ext2fs_extent_get(h, EXT2_EXTENT_CURRENT, &cur);
    ext2fs_extent ne{physical, logical, 1, EXT2_EXTENT_FLAGS_LEAF | (uninit ? EXT2_EXTENT_FLAGS_UNINIT : 0u)};
    // No current entry means there is no neighbour to join, so the block becomes an extent of its
    // own.
    if (rc != 0) return ext2fs_extent_insert(h, 0, &ne);
    if (cur.e_lblk > logical) {
        // The block lies directly before the current extent in both numberings, so the extent
        // grows downwards. With logical 100 and physical 5000, an extent at 101 on 5001 becomes
        // one at 100 on 5000.
        if (cur.e_lblk == logical + 1 && cur.e_pblk == physical + 1 && same_state(cur, uninit) && cur.e_len < maxLen) {
            cur.e_lblk--;
            cur.e_pblk--;
            cur.e_len++;
            rc = ext2fs_extent_replace(h, 0, &cur);
        } else {
            rc = ext2fs_extent_insert(h, 0, &ne);
        }
        if (rc != 0) return rc;
        return ext2fs_extent_fix_parents(h);
    }
    // Growing at the end leaves the start block as it was, so the parents need no update here.
    if (cur.e_lblk + cur.e_len == logical && cur.e_pblk + cur.e_len == physical && same_state(cur, uninit) &&
        cur.e_len < maxLen) {
        cur.e_len++;
        return ext2fs_extent_replace(h, 0, &cur);
    }
    ext2fs_extent next{};
    // The extent after the gap may be in another leaf, so the leaf move is used. It takes the
    // handle off the preceding extent, and the insertion below has to go back there first.
    rc = ext2fs_extent_get(h, EXT2_EXTENT_NEXT_LEAF, &next);
    if (rc == 0 && next.e_lblk == logical + 1 && next.e_pblk == physical + 1 && same_state(next, uninit) &&
        next.e_len < maxLen) {
        next.e_lblk--;
        next.e_pblk--;
        next.e_len++;
        rc = ext2fs_extent_replace(h, 0, &next);
        if (rc != 0) return rc;
        return ext2fs_extent_fix_parents(h);
    }
    rc = ext2fs_extent_goto(h, cur.e_lblk);
    if (rc != 0) return rc;
    rc = ext2fs_extent_insert(h, EXT2_EXTENT_INSERT_AFTER, &ne);
    if (rc != 0) return rc;
    return ext2fs_extent_fix_parents(h);
}

}  // namespace

// Maps one logical block to physical, or unmaps it when physical is 0, cutting the covering extent
// where needed. The data block that was mapped before is not released here; that is left to the
// caller.
errcode_t ext2fs_extent_set_bmap(ext2_extent_handle_t h, u64 logical, u64 physical, int flags) {
    errcode_t rc = check_edit(h);
    if (rc != 0) return rc;
    bool uninit = (flags & EXT2_EXTENT_SET_BMAP_UNINIT) != 0;
    u32 maxLen = uninit ? EXT_UNINIT_MAX_LEN : EXT_INIT_MAX_LEN;
    if (logical > 0xFFFFFFFFull || physical >= h->fs->super->s_blocks_count_lo) return EXT2_ET_INVALID_ARGUMENT;
    ext2fs_extent orig{};
    // The position is saved as start block and height, since splits and deletions below can move
    // entries and make pointers or levels stale.
    bool hadPosition = ext2fs_extent_get(h, EXT2_EXTENT_CURRENT, &orig) == 0;
    int origHeight = h->max_depth - h->level;

    if (h->path[0].entries == 0) {
        if (physical == 0) return 0;
        // An empty tree has no neighbours to consider. The handle is put on the root without a
        // current entry, so the insertion goes to index 0.
        h->level = 0;
        h->path[0].curr = nullptr;
        ext2fs_extent ne{physical, logical, 1, EXT2_EXTENT_FLAGS_LEAF | (uninit ? EXT2_EXTENT_FLAGS_UNINIT : 0u)};
        return ext2fs_extent_insert(h, 0, &ne);
    }
    rc = ext2fs_extent_goto(h, logical);
    if (rc == EXT2_ET_EXTENT_NOT_FOUND) {
        // Unmapping a block that lies in a hole needs no change.
        if (physical != 0) rc = map_unmapped(h, logical, physical, uninit, maxLen);
        else rc = 0;
    } else if (rc == 0) {
        ext2fs_extent cur{};
        rc = ext2fs_extent_get(h, EXT2_EXTENT_CURRENT, &cur);
        if (rc != 0) return rc;
        u64 offset = logical - cur.e_lblk;
        // The block is already mapped as asked, in the same written state, so the extent is not
        // cut.
        if (physical != 0 && cur.e_pblk + offset == physical && same_state(cur, uninit)) {
            rc = 0;
        } else if (cur.e_len == 1) {
            if (physical != 0) {
                cur.e_pblk = physical;
                cur.e_flags = EXT2_EXTENT_FLAGS_LEAF | (uninit ? EXT2_EXTENT_FLAGS_UNINIT : 0u);
                rc = ext2fs_extent_replace(h, 0, &cur);
            } else {
                rc = ext2fs_extent_delete(h, 0);
            }
        } else if (offset == cur.e_len - 1) {
            // The last block is cut off. The handle stays on the shortened extent, which now ends
            // right before logical, just the position map_unmapped expects.
            cur.e_len--;
            rc = ext2fs_extent_replace(h, 0, &cur);
            if (rc == 0 && physical != 0) rc = map_unmapped(h, logical, physical, uninit, maxLen);
        } else if (offset == 0) {
            // The first block is cut off: logical 100, physical 5000, length 10 becomes 101, 5001,
            // 9. The start has moved, so the parents are fixed before further moves or searches
            // use them.
            cur.e_lblk++;
            cur.e_pblk++;
            cur.e_len--;
            rc = ext2fs_extent_replace(h, 0, &cur);
            if (rc == 0) rc = ext2fs_extent_fix_parents(h);
            // A block that continues the extent before it joins that extent: blocks of an
            // extent remapped one by one to a run of new blocks stay one extent.
            bool joined = false;
            ext2fs_extent prev{};
            if (rc == 0 && physical != 0 && ext2fs_extent_get(h, EXT2_EXTENT_PREV_LEAF, &prev) == 0 &&
                prev.e_lblk + prev.e_len == logical && prev.e_pblk + prev.e_len == physical &&
                same_state(prev, uninit) && prev.e_len < maxLen) {
                prev.e_len++;
                rc = ext2fs_extent_replace(h, 0, &prev);
                joined = true;
            }
            if (rc == 0 && physical != 0 && !joined) {
                ext2fs_extent ne{physical, logical, 1, EXT2_EXTENT_FLAGS_LEAF | (uninit ? EXT2_EXTENT_FLAGS_UNINIT : 0u)};
                // The attempt to join may have moved the handle to an earlier extent. Searching
                // for logical + 1 finds the shortened one again, and the new block goes in before
                // it.
                rc = ext2fs_extent_goto(h, logical + 1);
                if (rc == 0) rc = ext2fs_extent_insert(h, 0, &ne);
                if (rc == 0) rc = ext2fs_extent_fix_parents(h);
            }
        } else {
            // A block in the middle cuts the extent in three. For 100, 5000, length 10 and logical
            // 104, the front keeps 4 blocks and the tail is 105, 5005, length 5, with the state of
            // the old extent. An unmapped block leaves a gap between them.
            ext2fs_extent tail{cur.e_pblk + offset + 1, logical + 1, static_cast<u32>(cur.e_len - offset - 1), cur.e_flags};
            cur.e_len = static_cast<u32>(offset);
            rc = ext2fs_extent_replace(h, 0, &cur);
            if (rc == 0) rc = ext2fs_extent_insert(h, EXT2_EXTENT_INSERT_AFTER, &tail);
            if (rc == 0 && physical != 0) {
                ext2fs_extent ne{physical, logical, 1, EXT2_EXTENT_FLAGS_LEAF | (uninit ? EXT2_EXTENT_FLAGS_UNINIT : 0u)};
                rc = ext2fs_extent_goto(h, logical + 1);
                if (rc == 0) rc = ext2fs_extent_insert(h, 0, &ne);
            }
        }
    }
    if (rc != 0) return rc;
    // Best effort: the extent the handle stood on may have been joined or deleted, so a failed
    // search is not an error of the mapping.
    if (hadPosition) (void)ext2fs_extent_goto2(h, origHeight, orig.e_lblk);
    return 0;
}

// Block iteration over an extent-mapped inode (block_iterate.cpp).
errcode_t extent_block_iterate(ext2_filsys fs, InodeRef& inode, int flags, ext2_block_func func, void* priv,
                               bool* changed) {
    ext2_extent_handle_t h = nullptr;
    errcode_t rc = ext2fs_extent_open(fs, inode.ino(), &h);
    if (rc != 0) return rc;
    bool readOnly = (flags & BLOCK_FLAG_READ_ONLY) != 0;
    int op = EXT2_EXTENT_ROOT;
    u64 nextLblk = 0;
    errcode_t result = 0;
    while (true) {
        ext2fs_extent e{};
        rc = ext2fs_extent_get(h, op, &e);
        op = EXT2_EXTENT_NEXT;
        if (rc == EXT2_ET_EXTENT_NO_NEXT || (rc == EXT2_ET_NO_CURRENT_NODE && h->path[0].entries == 0)) {
            rc = 0;
            // Offer empty blocks after the last mapped one.
            if ((flags & BLOCK_FLAG_APPEND) != 0) {
                // The callback gets block 0 and supplies a new one to append. It ends when the
                // callback makes no change, leaves 0 or asks to abort, and after 65536 blocks at
                // the latest.
                for (u32 guard = 0; guard < 0x10000; ++guard) {
                    blk_t block = 0;
                    int r = (*func)(fs, &block, static_cast<i64>(nextLblk), 0, 0, priv);
                    if ((r & BLOCK_CHANGED) == 0 || block == 0) break;
                    rc = ext2fs_extent_set_bmap(h, nextLblk, block, 0);
                    if (rc != 0) break;
                    *changed = true;
                    nextLblk++;
                    if ((r & BLOCK_ABORT) != 0) break;
                }
            }
            result = rc;
            break;
        }
        if (rc != 0) {
            result = rc;
            break;
        }
        if ((e.e_flags & EXT2_EXTENT_FLAGS_LEAF) == 0) {
            if ((flags & BLOCK_FLAG_DATA_ONLY) != 0) continue;
            bool second = (e.e_flags & EXT2_EXTENT_FLAGS_SECOND_VISIT) != 0;
            // Index entries come up twice in the walk. The callback gets one of the visits: after
            // the children for a depth traverse, before them otherwise.
            if (second != ((flags & BLOCK_FLAG_DEPTH_TRAVERSE) != 0)) continue;
            blk_t block = static_cast<blk_t>(e.e_pblk);
            int r = (*func)(fs, &block, -1, 0, 0, priv);
            if ((r & BLOCK_CHANGED) != 0) {
                if (readOnly) {
                    result = EXT2_ET_RO_BLOCK_ITERATE;
                    break;
                }
                e.e_pblk = block;
                rc = ext2fs_extent_replace(h, 0, &e);
                if (rc != 0) {
                    result = rc;
                    break;
                }
                *changed = true;
            }
            if ((r & BLOCK_ABORT) != 0) break;
            continue;
        }
        bool stop = false;
        for (u64 i = 0; i < e.e_len; ++i) {
            u64 lblk = e.e_lblk + i;
            blk_t block = static_cast<blk_t>(e.e_pblk + i);
            int r = (*func)(fs, &block, static_cast<i64>(lblk), 0, 0, priv);
            if ((r & BLOCK_CHANGED) != 0) {
                if (readOnly) {
                    result = EXT2_ET_RO_BLOCK_ITERATE;
                    stop = true;
                    break;
                }
                rc = ext2fs_extent_set_bmap(h, lblk, block, (e.e_flags & EXT2_EXTENT_FLAGS_UNINIT) != 0 ? 1 : 0);
                if (rc != 0) {
                    result = rc;
                    stop = true;
                    break;
                }
                *changed = true;
                // The tree may have changed around the handle: continue after this block.
                rc = ext2fs_extent_goto(h, lblk);
                if (rc != 0 && rc != EXT2_ET_EXTENT_NOT_FOUND) {
                    result = rc;
                    stop = true;
                    break;
                }
                ext2fs_extent now{};
                if (ext2fs_extent_get(h, EXT2_EXTENT_CURRENT, &now) == 0) e = now;
                // Resumes within the extent that now holds the block. If block 100 of a 10-block
                // extent was remapped alone, that extent has length 1, i becomes 0 and the loop
                // ends; NEXT then delivers the rest from 101. If 101 joins it, i becomes 1 and the
                // loop ends again.
                i = lblk - e.e_lblk;
            }
            if ((r & BLOCK_ABORT) != 0) {
                stop = true;
                break;
            }
        }
        // The end of the last extent seen is where appending begins once the walk runs out.
        nextLblk = e.e_lblk + e.e_len;
        if (stop) break;
    }
    ext2fs_extent_free(h);
    return result;
}

// Truncation of an extent-mapped inode (truncate.cpp).
errcode_t extent_inode_trunc(ext2_filsys fs, InodeRef& inode, blk_t first, ext2_extent_handle_t given) {
    ext2_extent_handle_t h = given;
    errcode_t rc = 0;
    if (h == nullptr) {
        rc = ext2fs_extent_open(fs, inode.ino(), &h);
        if (rc != 0) return TARN_REPORT(fs->log, rc);
    }
    u64 freed = 0;
    for (u32 guard = 0; guard < (1u << 24); ++guard) {
        ext2fs_extent e{};
        // The last extent is looked up afresh each round, since deleting an extent can also remove
        // nodes and leave the handle on an index level.
        rc = ext2fs_extent_get(h, EXT2_EXTENT_LAST_LEAF, &e);
        if (rc == EXT2_ET_EXTENT_NO_NEXT || rc == EXT2_ET_NO_CURRENT_NODE) {
            rc = 0;
            break;
        }
        if (rc != 0) break;
        TARN_TRACE(fs->log, 0x20, 8, "extent l=%x f=%x s=%x", static_cast<u32>(e.e_lblk), static_cast<u32>(e.e_pblk),
                   e.e_len);
        // Extents are in logical order, so once the last one ends at or before first, nothing
        // further back needs cutting.
        if (e.e_pblk == 0 || e.e_lblk + e.e_len <= first) break;
        u64 from = e.e_lblk < first ? first : e.e_lblk;
        // The range must lie within the filesystem before its blocks are marked free, or the
        // counts of blocks outside this file would be touched.
        if (e.e_pblk + e.e_len > fs->super->s_blocks_count_lo || e.e_pblk < fs->super->s_first_data_block) {
            TARN_TRACE(fs->log, TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Illegal block number: l=%ld",
                       static_cast<long>(e.e_lblk));
            rc = EXT2_ET_EXTENT_HEADER_BAD;
            break;
        }
        // For an extent at 100 on 5000 with length 10 and first 105, count is 5 and blocks 5005 to
        // 5009 are freed. The negative count means release, and the extent is then shortened to 5.
        u64 count = e.e_lblk + e.e_len - from;
        ext2fs_block_alloc_stats_range(fs, static_cast<blk_t>(e.e_pblk + (from - e.e_lblk)), static_cast<i64>(-count));
        freed += count;
        if (e.e_lblk < first) {
            TARN_TRACE(fs->log, 0x20, 8, "Correct last extent");
            e.e_len = static_cast<u32>(first - e.e_lblk);
            rc = ext2fs_extent_replace(h, 0, &e);
        } else {
            TARN_TRACE(fs->log, 0x20, 8, "Delete extent");
            rc = ext2fs_extent_delete(h, 0);
        }
        if (rc != 0) break;
    }
    if (given == nullptr) {
        TARN_TRACE(fs->log, 0x20, 8, "Close extent");
        ext2fs_extent_free(h);
    }
    (void)ext2fs_iblk_sub_blocks(fs, inode.inode(), freed);
    // Marks the inode so the lowered block count is written, also when no extent was touched.
    inode.markDirty();
    return rc != 0 ? TARN_REPORT(fs->log, rc) : 0;
}

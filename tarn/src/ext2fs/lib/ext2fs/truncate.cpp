// Freeing the blocks of an inode from a logical block on, for classic block maps and
// extent trees alike.
#include <cstring>

#include "ext2fs.h"
#include "tarn/report.h"

using namespace TARN::Ledra2;

namespace {

// Releases the blocks an inode maps from a given logical block on. ext2fs_inode_trunc makes sure
// the block bitmap is loaded, then either hands over to the extent code or clears the direct slots
// and walks the three indirect trees. Each freed block is released in the allocation data, its
// slot zeroed and the inode's block count lowered.
constexpr const char kSourceTag[] = "ext2fs\\lib\\ext2fs\\truncate";

void free_data_block(ext2_filsys fs, Ext2Inode* inode, le32* slot) {
    blk_t block = *slot;
    if (block == 0) return;
    ext2fs_block_alloc_stats(fs, block, -1);
    *slot = 0;
    (void)ext2fs_iblk_sub_blocks(fs, inode, 1);
}

}  // namespace

// One tree of the classic map: level 0 is an indirect block, 1 a double-indirect block,
// 2 a triple-indirect block. Returns true when the mapping block is still in use.
bool ext2fs_inode_trunc_ind(ext2_filsys fs, Ext2Inode* inode, le32* slot, u64 first, u32 apb, int level,
                            errcode_t* rc) {
    blk_t block = *slot;
    if (block == 0) return false;
    // A number outside the file system is neither read nor freed; returning true makes the parent
    // keep its slot.
    if (block < fs->super->s_first_data_block || block >= fs->super->s_blocks_count_lo) {
        *rc = level == 0 ? EXT2_ET_BAD_IND_BLOCK : level == 1 ? EXT2_ET_BAD_DIND_BLOCK : EXT2_ET_BAD_TIND_BLOCK;
        return true;
    }
    u8* buffer = nullptr;
    if (ext2fs_get_mem(fs->blocksize, &buffer) != 0) {
        *rc = EXT2_ET_NO_MEMORY;
        return true;
    }
    *rc = ext2fs_read_ind_block(fs, block, buffer);
    if (*rc != 0) {
        ext2fs_free_mem(&buffer);
        return true;
    }
    le32* entries = reinterpret_cast<le32*>(buffer);
    bool inUse = false;
    if (level == 0) {
        for (u64 i = first; i < apb; ++i) free_data_block(fs, inode, &entries[i]);
    } else {
        // span is the number of data blocks under one child. With apb 256 at level 1, first 600
        // starts in child 2 at entry 88; later children are cleared from entry 0.
        u64 span = level == 1 ? apb : static_cast<u64>(apb) * apb;
        u64 start = first / span;
        for (u64 i = start; i < apb && *rc == 0; ++i) {
            u64 from = i == start ? first % span : 0;
            if (ext2fs_inode_trunc_ind(fs, inode, &entries[i], from, apb, level - 1, rc)) inUse = true;
        }
    }
    // Entries before the first index, or children still in use, keep the block.
    for (u32 i = 0; i < apb && !inUse; ++i)
        if (entries[i] != 0) inUse = true;
    // Written even after an error, since entries already freed must not stay referenced on disk.
    // The first error is the one reported.
    if (inUse || *rc != 0) {
        errcode_t w = ext2fs_write_ind_block(fs, block, buffer);
        if (*rc == 0) *rc = w;
        inUse = true;
    } else {
        ext2fs_block_alloc_stats(fs, block, -1);
        *slot = 0;
        (void)ext2fs_iblk_sub_blocks(fs, inode, 1);
    }
    ext2fs_free_mem(&buffer);
    return inUse;
}

errcode_t extent_inode_trunc(ext2_filsys fs, InodeRef& inode, blk_t first, ext2_extent_handle_t handle);

errcode_t ext2fs_inode_trunc(ext2_filsys fs, InodeRef& ref, blk_t first, ext2_extent_handle_t handle) {
    if (fs->block_map == nullptr) {
        errcode_t rc = read_bitmaps(fs, false, true);
        if (rc != 0) return TARN_REPORT(fs->log, rc);
    }
    Ext2Inode* inode = ref.inode();
    // A handle selects the extent path even when the inode lacks the flag.
    if ((inode->i_flags & EXT4_EXTENTS_FL) != 0 || handle != nullptr)
        return extent_inode_trunc(fs, ref, first, handle);
    TARN_TRACE(fs->log, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "ext2fs_inode_trunc EXT2");
    u32 apb = fs->blocksize / 4;
    for (u64 i = first; i < EXT2_NDIR_BLOCKS; ++i) free_data_block(fs, inode, &inode->i_block[i]);
    errcode_t rc = 0;
    u64 start = EXT2_NDIR_BLOCKS;
    const u64 spans[3] = {apb, static_cast<u64>(apb) * apb, static_cast<u64>(apb) * apb * apb};
    for (int level = 0; level < 3 && rc == 0; ++level) {
        u64 end = start + spans[level];
        // With 1024-byte blocks the trees start at logical blocks 12, 268 and 65804. For first 300
        // the single tree is skipped, the double one starts at entry 32 and the triple one goes
        // entirely.
        u64 from = first > start ? first - start : 0;
        if (first < end)
            (void)ext2fs_inode_trunc_ind(fs, inode, &inode->i_block[EXT2_IND_BLOCK + level], from, apb, level, &rc);
        start = end;
    }
    // Also after an error, because slots may already have changed.
    ref.markDirty();
    return rc != 0 ? TARN_REPORT(fs->log, rc) : 0;
}

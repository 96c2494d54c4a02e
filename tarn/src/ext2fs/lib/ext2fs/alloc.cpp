// Allocating inodes and blocks, and making uninitialised groups real when the search
// first enters them.
#include <cstring>

#include "ext2fs.h"

using namespace TARN::Ledra2;

// Finds free inodes and blocks in the in-memory bitmaps and keeps bitmaps, group descriptors,
// superblock counters and dirty flags in step. The ext2fs_new_* searches and
// ext2fs_get_free_blocks only report a free number; it stays free until the caller passes it to
// the matching alloc_stats function, so two searches in a row can give the same answer.
// ext2fs_alloc_block joins search, zeroing and accounting for one block. A group flagged
// uninitialised has its bitmap bits built before a search relies on them. The iblk functions are
// separate and change only the block count inside an inode.
void check_block_uninit(ext2_filsys fs, ext2fs_block_bitmap map, dgrp_t group) {
    if (!ext2fs_has_gdt_csum(fs) || group >= fs->group_desc_count) return;
    Ext2GroupDesc* gd = ext2fs_group_desc(fs, group);
    // The flag is cleared at the end, so a group is built once; building it again would wipe out
    // the blocks allocated since.
    if ((gd->bg_flags & EXT_BG_BLOCK_UNINIT) == 0) return;
    Ext2Super* sb = fs->super;
    blk_t superBlk = 0;
    blk_t oldDesc = 0;
    blk_t newDesc = 0;
    ext2fs_super_and_bgd_loc(fs, group, &superBlk, &oldDesc, &newDesc, nullptr);
    // Without meta_bg the descriptor area includes the blocks reserved for growth: 3 descriptor
    // blocks and 256 reserved ones keep 259 blocks in use from oldDesc on.
    u32 oldDescBlocks = ext2fs_has_meta_bg(fs) ? static_cast<u32>(sb->s_first_meta_bg)
                                                : sb->s_reserved_gdt_blocks + fs->desc_blocks;
    blk_t first = ext2fs_group_first_block(fs, group);
    blk_t last = ext2fs_group_last_block(fs, group);
    blk_t table = gd->bg_inode_table_lo;
    // The counter is 64 bits wide so that a last block of 0xFFFFFFFF still ends the loop instead
    // of wrapping to 0.
    for (u64 block = first; block <= last; ++block) {
        bool used = (superBlk != 0 && block == superBlk) ||
                    (oldDesc != 0 && block >= oldDesc && block < static_cast<u64>(oldDesc) + oldDescBlocks) ||
                    (newDesc != 0 && block == newDesc) || block == gd->bg_block_bitmap_lo ||
                    block == gd->bg_inode_bitmap_lo ||
                    (table != 0 && block >= table && block < static_cast<u64>(table) + fs->inode_blocks_per_group);
        // A location of 0 means "no copy here" in the tests above, but where the first data block
        // is 0 the primary superblock really sits in block 0. This line keeps that block in use.
        if (group == 0 && block == first && superBlk == 0) used = true;
        // Both outcomes are written, so whatever the bitmap held for this group before is
        // replaced.
        if (used) ext2fs_mark_generic_bitmap(map, static_cast<u32>(block));
        else ext2fs_unmark_generic_bitmap(map, static_cast<u32>(block));
    }
    gd->bg_flags = static_cast<u16>(gd->bg_flags & ~EXT_BG_BLOCK_UNINIT);
    // The checksum covers the flags, so it has to be set after the flag is cleared.
    ext2fs_group_desc_csum_set(fs, group);
    fs->flags |= EXT2_FLAG_DIRTY | EXT2_FLAG_CHANGED | EXT2_FLAG_BB_DIRTY;
}

void check_inode_uninit(ext2_filsys fs, ext2fs_inode_bitmap map, dgrp_t group) {
    if (!ext2fs_has_gdt_csum(fs) || group >= fs->group_desc_count) return;
    Ext2GroupDesc* gd = ext2fs_group_desc(fs, group);
    if ((gd->bg_flags & EXT_BG_INODE_UNINIT) == 0) return;
    u32 perGroup = fs->super->s_inodes_per_group;
    // Inodes count from 1: with 8192 per group, group 2 starts at 16385.
    u32 first = group * perGroup + 1;
    for (u32 i = 0; i < perGroup; ++i) ext2fs_unmark_generic_bitmap(map, first + i);
    gd->bg_flags = static_cast<u16>(gd->bg_flags & ~EXT_BG_INODE_UNINIT);
    ext2fs_group_desc_csum_set(fs, group);
    fs->flags |= EXT2_FLAG_DIRTY | EXT2_FLAG_CHANGED | EXT2_FLAG_IB_DIRTY;
    // The given map is the inode bitmap, so the block side works on fs->block_map, and is left out
    // while that is not loaded.
    if (fs->block_map != nullptr) check_block_uninit(fs, fs->block_map, group);
}

// Takes the first free inode from the start of the directory's group onwards, wrapping once round
// the volume. The unnamed int has no influence on the choice.
errcode_t ext2fs_new_inode(ext2_filsys fs, ext2_ino_t dir, int, ext2fs_inode_bitmap map,
                           ext2_ino_t* ret) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    if (map == nullptr) {
        if (fs->inode_map == nullptr) {
            errcode_t rc = read_bitmaps(fs, true, fs->block_map == nullptr);
            if (rc != 0) return rc;
        }
        map = fs->inode_map;
    }
    if (map == nullptr) return EXT2_ET_NO_INODE_BITMAP;
    Ext2Super* sb = fs->super;
    u32 perGroup = sb->s_inodes_per_group;
    u32 firstIno = ext2fs_first_ino(sb);
    u64 start = 1;
    // Rounds down to the first inode of the group: dir 20000 with 8192 per group gives 19999 /
    // 8192 = 2, so the search starts at 16385.
    if (dir > 0) start = static_cast<u64>((dir - 1) / perGroup) * perGroup + 1;
    if (start < firstIno) start = firstIno;
    // The loop ends only on meeting start again, and a start beyond the last inode would never be
    // met.
    if (start > sb->s_inodes_count) return EXT2_ET_INODE_ALLOC_FAIL;
    u64 ino = start;
    do {
        // Has to come before the bit is tested, because the bits of an uninitialised group mean
        // nothing yet.
        if ((ino - 1) % perGroup == 0) check_inode_uninit(fs, map, static_cast<dgrp_t>((ino - 1) / perGroup));
        if (ext2fs_test_generic_bitmap(map, static_cast<u32>(ino)) == 0) {
            *ret = static_cast<ext2_ino_t>(ino);
            return 0;
        }
        ino++;
        // Wraps to the first usable inode and not to 1, which keeps the reserved inodes from being
        // handed out.
        if (ino > sb->s_inodes_count) ino = firstIno;
    } while (ino != start);
    return EXT2_ET_INODE_ALLOC_FAIL;
}

errcode_t ext2fs_new_block(ext2_filsys fs, blk_t goal, ext2fs_block_bitmap map, blk_t* ret) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    if (map == nullptr) {
        if (fs->block_map == nullptr) {
            errcode_t rc = read_bitmaps(fs, false, true);
            if (rc != 0) return rc;
        }
        map = fs->block_map;
    }
    if (map == nullptr) return EXT2_ET_NO_BLOCK_BITMAP;
    Ext2Super* sb = fs->super;
    // A goal of 0 or past the end means no preference. The search then starts at the first data
    // block or, if that is block 0, at the last block found, provided it still lies inside the
    // volume.
    if (goal == 0 || goal >= sb->s_blocks_count_lo) {
        goal = sb->s_first_data_block;
        if (goal == 0) goal = fs->alloc_hint < sb->s_blocks_count_lo ? fs->alloc_hint : 0;
    }
    if (goal < sb->s_first_data_block) goal = sb->s_first_data_block;
    // The goal may lie in the middle of a group, while the loop checks groups only at their first
    // block, so the goal's own group is handled here.
    check_block_uninit(fs, map, ext2fs_group_of_blk(fs, goal));
    blk_t block = goal;
    do {
        // With first data block 1 and 8192 blocks per group, block 8193 gives 8192 % 8192 = 0 and
        // so opens group 1.
        if (block != goal && (block - sb->s_first_data_block) % sb->s_blocks_per_group == 0)
            check_block_uninit(fs, map, ext2fs_group_of_blk(fs, block));
        if (ext2fs_test_generic_bitmap(map, block) == 0) {
            *ret = block;
            fs->alloc_hint = block;
            return 0;
        }
        block++;
        if (block >= sb->s_blocks_count_lo) block = sb->s_first_data_block;
    } while (block != goal);
    return EXT2_ET_BLOCK_ALLOC_FAIL;
}

// On success the block is zeroed on disk and already counted as used; on failure *ret is left
// alone. A buffer passed in is overwritten with zeros and must hold one block.
errcode_t ext2fs_alloc_block(ext2_filsys fs, blk_t goal, u8* blockBuf, blk_t* ret) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    u8* owned = nullptr;
    if (blockBuf == nullptr) {
        if (ext2fs_get_mem(fs->blocksize, &owned) != 0) return EXT2_ET_NO_MEMORY;
        blockBuf = owned;
    }
    std::memset(blockBuf, 0, fs->blocksize);
    errcode_t rc = 0;
    blk_t block = 0;
    if (fs->get_alloc_block != nullptr) {
        u64 chosen = 0;
        rc = fs->get_alloc_block(fs, goal, &chosen);
        // The hook answers in 64 bits, so the range is checked on the full value before it is
        // narrowed.
        if (rc == 0 && (chosen == 0 || chosen >= fs->super->s_blocks_count_lo)) rc = EXT2_ET_BLOCK_ALLOC_FAIL;
        block = static_cast<blk_t>(chosen);
    } else {
        if (fs->block_map == nullptr) rc = read_bitmaps(fs, false, true);
        if (rc == 0) rc = ext2fs_new_block(fs, goal, nullptr, &block);
    }
    // The write comes before the accounting, so a failed write leaves nothing to undo in the
    // counters here.
    if (rc == 0) rc = io_channel_write_blk(fs->io, block, 1, blockBuf);
    if (rc == 0) {
        ext2fs_block_alloc_stats(fs, block, +1);
        *ret = block;
    }
    if (owned != nullptr) ext2fs_free_mem(&owned);
    return rc;
}

// Looks for num free blocks in a row and marks none of them. The block bitmap must already be
// loaded, as it is not read here.
errcode_t ext2fs_get_free_blocks(ext2_filsys fs, blk_t start, blk_t finish, int num,
                                 ext2fs_block_bitmap map, blk_t* ret) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    if (map == nullptr) map = fs->block_map;
    if (map == nullptr) return EXT2_ET_NO_BLOCK_BITMAP;
    Ext2Super* sb = fs->super;
    if (start == 0) start = sb->s_first_data_block;
    if (finish == 0) finish = start;
    if (num <= 0) num = 1;
    u32 count = static_cast<u32>(num);
    blk_t block = start;
    // The wrap can jump over finish: with 1000 blocks and a run of 10, block 991 goes back to the
    // first data block, so a finish of 995 is never met and this count ends the search.
    u64 steps = 0;
    do {
        // A run must not hang over the end. The second test is still needed, since a run longer
        // than the volume does not fit after the wrap either.
        if (static_cast<u64>(block) + count > sb->s_blocks_count_lo) block = sb->s_first_data_block;
        if (static_cast<u64>(block) + count <= sb->s_blocks_count_lo &&
            ext2fs_test_block_bitmap_range(map, block, count) == 1) {
            *ret = block;
            return 0;
        }
        block++;
        // A bound on the walk: at most one lap of the volume.
        if (++steps > sb->s_blocks_count_lo) break;
    } while (block != finish);
    return EXT2_ET_BLOCK_ALLOC_FAIL;
}

// inuse is both direction and amount, so it must be +1 or -1. The old bit is not looked at, so
// repeating a call counts the inode twice.
void ext2fs_inode_alloc_stats2(ext2_filsys fs, ext2_ino_t ino, int inuse, int isdir) {
    Ext2Super* sb = fs->super;
    if (fs->inode_map == nullptr && read_bitmaps(fs, true, fs->block_map == nullptr) != 0) return;
    if (ino == 0 || ino > sb->s_inodes_count) return;
    if (inuse > 0) ext2fs_mark_generic_bitmap(fs->inode_map, ino);
    else ext2fs_unmark_generic_bitmap(fs->inode_map, ino);
    u32 perGroup = sb->s_inodes_per_group;
    dgrp_t group = (ino - 1) / perGroup;
    Ext2GroupDesc* gd = ext2fs_group_desc(fs, group);
    gd->bg_free_inodes_count_lo = static_cast<u16>(gd->bg_free_inodes_count_lo - inuse);
    if (isdir) gd->bg_used_dirs_count_lo = static_cast<u16>(gd->bg_used_dirs_count_lo + inuse);
    // If the flag stayed set, check_inode_uninit would later clear the bit just written.
    gd->bg_flags = static_cast<u16>(gd->bg_flags & ~EXT_BG_INODE_UNINIT);
    if (ext2fs_has_gdt_csum(fs)) {
        u64 groupEnd = static_cast<u64>(group + 1) * perGroup;
        u32 unused = gd->bg_itable_unused_lo;
        // The unused count covers the tail of the group's inode table. With 8192 inodes in group 0
        // and 8000 unused, the tail starts at 193; using inode 200 lowers the count to 8192 - 200
        // = 7992.
        if (ino >= groupEnd - unused + 1) gd->bg_itable_unused_lo = static_cast<u16>(groupEnd - ino);
        ext2fs_group_desc_csum_set(fs, group);
    }
    sb->s_free_inodes_count = static_cast<u32>(sb->s_free_inodes_count - inuse);
    fs->flags |= EXT2_FLAG_CHANGED | EXT2_FLAG_DIRTY | EXT2_FLAG_IB_DIRTY;
}

// Takes +1 or -1 like the inode version, and returns silently if the block is out of range or the
// bitmap cannot be read.
void ext2fs_block_alloc_stats(ext2_filsys fs, blk_t block, int inuse) {
    Ext2Super* sb = fs->super;
    if (block >= sb->s_blocks_count_lo || block < sb->s_first_data_block) return;
    // A block count raised for a walk (the resize) may name blocks of groups this handle
    // has no descriptors for.
    dgrp_t group = ext2fs_group_of_blk(fs, block);
    if (group >= fs->group_desc_count) return;
    if (fs->block_map == nullptr && read_bitmaps(fs, false, true) != 0) return;
    if (inuse > 0) ext2fs_mark_generic_bitmap(fs->block_map, block);
    else ext2fs_unmark_generic_bitmap(fs->block_map, block);
    Ext2GroupDesc* gd = ext2fs_group_desc(fs, group);
    gd->bg_free_blocks_count_lo = static_cast<u16>(gd->bg_free_blocks_count_lo - inuse);
    gd->bg_flags = static_cast<u16>(gd->bg_flags & ~EXT_BG_BLOCK_UNINIT);
    ext2fs_group_desc_csum_set(fs, group);
    sb->s_free_blocks_count_lo = static_cast<u32>(sb->s_free_blocks_count_lo - inuse);
    fs->flags |= EXT2_FLAG_CHANGED | EXT2_FLAG_DIRTY | EXT2_FLAG_BB_DIRTY;
    // Called last, so the hook sees the bitmap and counters already updated.
    if (fs->block_alloc_stats != nullptr) fs->block_alloc_stats(fs, block, inuse);
}

// The sign of count gives the direction: 20 marks twenty blocks from block on, -20 frees them.
void ext2fs_block_alloc_stats_range(ext2_filsys fs, blk_t block, i64 count) {
    Ext2Super* sb = fs->super;
    bool inuse = count > 0;
    u64 n = static_cast<u64>(inuse ? count : -count);
    if (n == 0 || block < sb->s_first_data_block || static_cast<u64>(block) + n > sb->s_blocks_count_lo) return;
    // Group numbers rise with block numbers, so checking the last block covers the whole range
    // before anything is changed.
    if (ext2fs_group_of_blk(fs, static_cast<blk_t>(block + n - 1)) >= fs->group_desc_count) return;
    if (fs->block_map == nullptr && read_bitmaps(fs, false, true) != 0) return;
    u64 at = block;
    u64 left = n;
    while (left > 0) {
        dgrp_t group = ext2fs_group_of_blk(fs, static_cast<blk_t>(at));
        u64 groupEnd = static_cast<u64>(ext2fs_group_last_block(fs, group)) + 1;
        // Cuts the range at group ends, since each group has its own counter: 20 blocks from
        // 32760, with 32768 per group and first data block 0, become 8 in group 0 and 12 in group
        // 1.
        u64 part = groupEnd - at < left ? groupEnd - at : left;
        if (inuse) ext2fs_mark_block_bitmap_range(fs->block_map, static_cast<blk_t>(at), static_cast<u32>(part));
        else ext2fs_unmark_block_bitmap_range(fs->block_map, static_cast<blk_t>(at), static_cast<u32>(part));
        Ext2GroupDesc* gd = ext2fs_group_desc(fs, group);
        i64 delta = inuse ? -static_cast<i64>(part) : static_cast<i64>(part);
        gd->bg_free_blocks_count_lo = static_cast<u16>(gd->bg_free_blocks_count_lo + delta);
        gd->bg_flags = static_cast<u16>(gd->bg_flags & ~EXT_BG_BLOCK_UNINIT);
        ext2fs_group_desc_csum_set(fs, group);
        at += part;
        left -= part;
    }
    // Subtracting the signed count serves both directions, as a negative one raises the free
    // total.
    sb->s_free_blocks_count_lo = static_cast<u32>(sb->s_free_blocks_count_lo - count);
    fs->flags |= EXT2_FLAG_CHANGED | EXT2_FLAG_DIRTY | EXT2_FLAG_BB_DIRTY;
    if (fs->block_alloc_stats != nullptr) fs->block_alloc_stats(fs, block, inuse ? 1 : -1);
}

namespace {

// When both the volume feature and the inode flag are set, the inode counts file system blocks;
// otherwise it counts 512-byte sectors.
bool huge_units(ext2_filsys fs, const Ext2Inode* inode) {
    return (fs->super->s_feature_ro_compat & EXT_RO_COMPAT_HUGE_FILE) != 0 &&
           (inode->i_flags & EXT4_HUGE_FILE_FL) != 0;
}

u64 get_iblocks(ext2_filsys fs, const Ext2Inode* inode) {
    u64 value = inode->i_blocks_lo;
    if ((fs->super->s_feature_ro_compat & EXT_RO_COMPAT_HUGE_FILE) != 0)
        value |= static_cast<u64>(inode->l_i_blocks_high) << 32;
    return value;
}

// The limit is 32 bits without the feature and 48 with it. It is checked before any field is
// written, so an overflow leaves the inode as it was.
errcode_t put_iblocks(ext2_filsys fs, Ext2Inode* inode, u64 value) {
    if ((fs->super->s_feature_ro_compat & EXT_RO_COMPAT_HUGE_FILE) == 0) {
        if (value > 0xFFFFFFFFull) return EXT2_EOVERFLOW;
    } else if (value > 0xFFFFFFFFFFFFull) {
        return EXT2_EOVERFLOW;
    }
    inode->i_blocks_lo = static_cast<u32>(value);
    if ((fs->super->s_feature_ro_compat & EXT_RO_COMPAT_HUGE_FILE) != 0)
        inode->l_i_blocks_high = static_cast<u16>(value >> 32);
    return 0;
}

u64 scale(ext2_filsys fs, const Ext2Inode* inode, u64 count) {
    // With 4096-byte blocks, 3 blocks become 3 * 8 = 24 sectors, unless the inode counts in whole
    // blocks.
    return huge_units(fs, inode) ? count : count * (fs->blocksize / 512);
}

}  // namespace

errcode_t ext2fs_iblk_add_blocks(ext2_filsys fs, Ext2Inode* inode, u64 count) {
    return put_iblocks(fs, inode, get_iblocks(fs, inode) + scale(fs, inode, count));
}

errcode_t ext2fs_iblk_sub_blocks(ext2_filsys fs, Ext2Inode* inode, u64 count) {
    u64 sectors = scale(fs, inode, count);
    u64 have = get_iblocks(fs, inode);
    // Stops the unsigned subtraction from wrapping: taking 24 sectors from 16 fails and leaves the
    // inode unchanged.
    if (sectors > have) return EXT2_EOVERFLOW;
    return put_iblocks(fs, inode, have - sectors);
}

// Replaces the old count, where the two functions above adjust it; count is in file system blocks
// here too.
errcode_t ext2fs_iblk_set(ext2_filsys fs, Ext2Inode* inode, u64 count) {
    return put_iblocks(fs, inode, scale(fs, inode, count));
}

// The passes of a volume resize that move blocks and inodes (resize_move.cpp) and the
// geometry helpers they share with the resize's main road (resize2fs.cpp).
#pragma once

#include "ext2fs.h"

// Flags of ext2_resize_struct.
enum : u32 {
    RESIZE_BADBLOCKS_CHANGED = 0x1,  // blocks were dropped from the bad-block list
};

// Blocks of the descriptor area that follows a superblock copy (old-style descriptors and
// their reserve; with META_BG the first_meta_bg blocks).
u32 resize_desc_reserve(ext2_filsys fs);
// Calls fn(first, count) for every run of group metadata of group g in fs's layout.
template <typename F>
void resize_for_each_meta(ext2_filsys fs, dgrp_t g, F fn) {
    blk_t super = 0;
    blk_t oldDesc = 0;
    blk_t newDesc = 0;
    ext2fs_super_and_bgd_loc(fs, g, &super, &oldDesc, &newDesc, nullptr);
    if (ext2fs_bg_has_super(fs, g)) fn(ext2fs_group_first_block(fs, g), 1u);
    if (oldDesc != 0) fn(oldDesc, resize_desc_reserve(fs));
    if (newDesc != 0) fn(newDesc, 1u);
    Ext2GroupDesc* gd = ext2fs_group_desc(fs, g);
    if (gd->bg_block_bitmap_lo != 0) fn(static_cast<blk_t>(gd->bg_block_bitmap_lo), 1u);
    if (gd->bg_inode_bitmap_lo != 0) fn(static_cast<blk_t>(gd->bg_inode_bitmap_lo), 1u);
    if (gd->bg_inode_table_lo != 0) fn(static_cast<blk_t>(gd->bg_inode_table_lo), fs->inode_blocks_per_group);
}
// Marks (or clears) a run in a block bitmap, cut at the bitmap's end.
void resize_mark_run(ext2fs_block_bitmap map, blk_t first, u32 count, bool set);
// Marks every group's metadata of fs in map.
void resize_mark_table_blocks(ext2_filsys fs, ext2fs_block_bitmap map);
// A block bitmap covering first_data_block to the larger of the two handles' ends.
errcode_t resize_make_block_bitmap(ext2_resize_t rfs, const char* description, ext2fs_block_bitmap* ret);
errcode_t resize_report(ext2_resize_t rfs, int pass, u32 current, u32 max);
inline bool resize_bit(ext2fs_generic_bitmap map, u32 bit) { return ext2fs_test_generic_bitmap(map, bit) == 1; }

errcode_t blocks_to_move(ext2_resize_t rfs);
errcode_t block_mover(ext2_resize_t rfs);
errcode_t inode_scan_and_fix(ext2_resize_t rfs);
errcode_t inode_ref_fix(ext2_resize_t rfs);
errcode_t move_itables(ext2_resize_t rfs);
errcode_t resize_get_alloc_block(ext2_filsys fs, u64 goal, u64* ret);

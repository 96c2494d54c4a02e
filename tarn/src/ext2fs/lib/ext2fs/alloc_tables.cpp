// Placing a group's bitmaps and inode table (used when a resize adds groups).
#include "ext2fs.h"

using namespace TARN::Ledra2;

namespace {

// With flexible groups, the start of one kind of structure: right after the previous
// group's when there is room, else the first free run of the flexible group.
blk_t flexbg_offset(ext2_filsys fs, dgrp_t group, blk_t prevBlock, ext2fs_block_bitmap bmap, u32 remGroups,
                    u32 elemSize, u32 kindOffset) {
    // Callers keep s_log_groups_per_flex between 1 and 30, so this shift stays in range.
    u32 flexSize = 1u << fs->super->s_log_groups_per_flex;
    dgrp_t flexbg = group / flexSize;
    // Asks for room for this group's structure and those of the groups still to come in the
    // flexible group, so that they can lie side by side. The cap stops a large wish from failing
    // needlessly: 16 groups of 512 table blocks want 8192, but with 32768 blocks per group the
    // size becomes 4096.
    u64 size = static_cast<u64>(remGroups) * elemSize;
    if (size > fs->super->s_blocks_per_group / 8) size = fs->super->s_blocks_per_group / 8;
    if (size == 0) size = 1;
    // The range test gives 1 for a wholly free range, 0 for a used one and other nonzero values
    // for bad arguments, so it has to be compared with 1. The bound, summed in 64 bits, is checked
    // first.
    if (prevBlock != 0 && static_cast<u64>(prevBlock) + 1 + size <= fs->super->s_blocks_count_lo &&
        ext2fs_test_block_bitmap_range(bmap, prevBlock + 1, static_cast<u32>(size)) == 1)
        return prevBlock + 1;
    blk_t startBlk = ext2fs_group_first_block(fs, flexbg * flexSize);
    // Setting the low bits gives the last group of the flexible group: group 5 with flexSize 4
    // gives 7. The clamp covers a last flexible group that is not full.
    dgrp_t lastGrp = group | (flexSize - 1);
    if (lastGrp > fs->group_desc_count - 1) lastGrp = fs->group_desc_count - 1;
    blk_t lastBlk = ext2fs_group_last_block(fs, lastGrp);
    blk_t firstFree = 0;
    // With nothing free the start is returned all the same; the caller searches again and reports
    // the failure itself.
    if (ext2fs_get_free_blocks(fs, startBlk, lastBlk, 1, bmap, &firstFree) != 0) return startBlk;
    // kindOffset keeps the kinds apart, counted from the first free block. An offset past the end
    // of the flexible group is dropped.
    u64 from = static_cast<u64>(firstFree) + kindOffset;
    if (from > lastBlk) from = firstFree;
    blk_t found = 0;
    if (ext2fs_get_free_blocks(fs, static_cast<blk_t>(from), lastBlk, static_cast<int>(size), bmap, &found) != 0)
        return firstFree;
    return found;
}

// Goes block by block because a run may cross into another group, and each block must be charged
// to the group that holds it. BLOCK_UNINIT is cleared since that group now has a block in use, and
// the checksum is set last because it has to cover both changes.
void count_used(ext2_filsys fs, blk_t block, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        dgrp_t g = ext2fs_group_of_blk(fs, block + i);
        Ext2GroupDesc* gd = ext2fs_group_desc(fs, g);
        gd->bg_free_blocks_count_lo = static_cast<u16>(gd->bg_free_blocks_count_lo - 1);
        gd->bg_flags = static_cast<u16>(gd->bg_flags & ~EXT_BG_BLOCK_UNINIT);
        ext2fs_group_desc_csum_set(fs, g);
        fs->super->s_free_blocks_count_lo = fs->super->s_free_blocks_count_lo - 1;
    }
}

}  // namespace

// Places only what the descriptor still has at zero, so locations set beforehand are kept. Each
// placement is marked in bmap before the next search, which keeps the three structures from
// overlapping. When a later one fails, the earlier ones stay recorded and marked.
errcode_t ext2fs_allocate_group_table(ext2_filsys fs, dgrp_t group, ext2fs_block_bitmap bmap) {
    if (bmap == nullptr) bmap = fs->block_map;
    if (bmap == nullptr) return EXT2_ET_NO_BLOCK_BITMAP;
    Ext2Super* sb = fs->super;
    blk_t groupBlk = ext2fs_group_first_block(fs, group);
    blk_t lastBlk = ext2fs_group_last_block(fs, group);
    // A log of 0 means one group per flexible group and is handled as the plain layout. The limit
    // of 31 keeps both flexSize and 2 * flexSize within 32 bits.
    bool flex = (sb->s_feature_incompat & EXT_INCOMPAT_FLEX_BG) != 0 && sb->s_log_groups_per_flex != 0 &&
                sb->s_log_groups_per_flex < 31;
    u32 flexSize = flex ? 1u << sb->s_log_groups_per_flex : 1;
    u32 remGroups = 1;
    if (flex) {
        dgrp_t lastGrp = group | (flexSize - 1);
        if (lastGrp > fs->group_desc_count - 1) lastGrp = fs->group_desc_count - 1;
        // Counts this group too: group 5 of a flexible group ending at 7 gives 3.
        remGroups = lastGrp - group + 1;
    }
    blk_t start = groupBlk;
    Ext2GroupDesc* gd = ext2fs_group_desc(fs, group);
    Ext2GroupDesc* prev = group > 0 ? ext2fs_group_desc(fs, group - 1) : nullptr;
    // Without flexible groups the structures must lie inside their own group; with them, anywhere
    // up to the end of the flexible group.
    blk_t rangeEnd = lastBlk;
    if (flex) {
        dgrp_t lastGrp = group | (flexSize - 1);
        if (lastGrp > fs->group_desc_count - 1) lastGrp = fs->group_desc_count - 1;
        rangeEnd = ext2fs_group_last_block(fs, lastGrp);
    }
    // Writes straight into the descriptor through location. The free counters are changed here
    // only in the flexible layout; otherwise they are left as they were.
    auto place_one = [&](le32& location, blk_t prevBlock, u32 kindOffset) -> errcode_t {
        if (location != 0) return 0;
        blk_t from = flex ? flexbg_offset(fs, group, prevBlock, bmap, remGroups, 1, kindOffset) : start;
        blk_t block = 0;
        // The second search starts at the group's first block, in case the preferred start lies
        // beyond the remaining free blocks.
        if (ext2fs_get_free_blocks(fs, from, rangeEnd, 1, bmap, &block) != 0 &&
            ext2fs_get_free_blocks(fs, groupBlk, rangeEnd, 1, bmap, &block) != 0)
            return EXT2_ET_BLOCK_ALLOC_FAIL;
        ext2fs_mark_generic_bitmap(bmap, block);
        location = block;
        if (flex) count_used(fs, block, 1);
        return 0;
    };
    // The offsets 0, flexSize and 2 * flexSize leave a block for each group's two bitmaps ahead of
    // the tables: with 16 groups, 0, 16 and 32.
    errcode_t rc = place_one(gd->bg_block_bitmap_lo, prev != nullptr ? static_cast<blk_t>(prev->bg_block_bitmap_lo) : 0, 0);
    if (rc == 0)
        rc = place_one(gd->bg_inode_bitmap_lo, prev != nullptr ? static_cast<blk_t>(prev->bg_inode_bitmap_lo) : 0,
                       flexSize);
    if (rc != 0) return rc;
    if (gd->bg_inode_table_lo == 0) {
        u32 ipb = fs->inode_blocks_per_group;
        blk_t from = start;
        if (flex) {
            // This is the last block of the previous table, since flexbg_offset tries the block
            // after it: a table of 512 blocks at 1000 gives 1511, so 1512 is tried. Zero means
            // there is no neighbour to follow.
            blk_t prevEnd = prev != nullptr && prev->bg_inode_table_lo != 0
                                ? static_cast<blk_t>(prev->bg_inode_table_lo + ipb - 1)
                                : 0;
            from = flexbg_offset(fs, group, prevEnd, bmap, remGroups, ipb, 2 * flexSize);
        }
        blk_t block = 0;
        // The table must be one unbroken run, as only its first block is recorded.
        if (ext2fs_get_free_blocks(fs, from, rangeEnd, static_cast<int>(ipb), bmap, &block) != 0 &&
            ext2fs_get_free_blocks(fs, groupBlk, rangeEnd, static_cast<int>(ipb), bmap, &block) != 0)
            return EXT2_ET_BLOCK_ALLOC_FAIL;
        ext2fs_mark_block_bitmap_range(bmap, block, ipb);
        gd->bg_inode_table_lo = block;
        if (flex) count_used(fs, block, ipb);
    }
    ext2fs_group_desc_csum_set(fs, group);
    return 0;
}

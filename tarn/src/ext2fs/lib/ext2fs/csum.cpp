// Group descriptor checksums (GDT_CSUM) and the descriptor check.
#include <cstring>

#include "ext2fs.h"
#include "tarn/checksum.h"

using namespace TARN::Ledra2;

// Computes and stores group descriptor checksums and checks that descriptors point at plausible
// blocks. ext2fs_group_desc_csum derives the value, ext2fs_group_desc_csum_set stores it, and
// ext2fs_set_gdt_csum first refreshes the inode fields of each group because the checksum covers
// them. ext2fs_check_desc works apart from that, marking metadata in a scratch bitmap to find
// overlaps.
u16 ext2fs_crc16(u16 seed, const void* data, u32 length) { return TARN::Crc16(seed, data, length); }

// The CRC runs over the volume's UUID, the group number in little-endian order and the descriptor
// up to bg_checksum. A descriptor copied to another group or volume therefore does not match.
// Without the feature the result is 0.
u16 ext2fs_group_desc_csum(ext2_filsys fs, dgrp_t group) {
    if (!ext2fs_has_gdt_csum(fs)) return 0;
    u8 number[4];
    TARN::StoreLe32(number, group);
    u16 crc = ext2fs_crc16(0xFFFF, fs->super->s_uuid, 16);
    crc = ext2fs_crc16(crc, number, 4);
    return ext2fs_crc16(crc, ext2fs_group_desc(fs, group), offsetof(Ext2GroupDesc, bg_checksum));
}

void ext2fs_group_desc_csum_set(ext2_filsys fs, dgrp_t group) {
    if (!ext2fs_has_gdt_csum(fs)) return;
    ext2fs_group_desc(fs, group)->bg_checksum = ext2fs_group_desc_csum(fs, group);
}

errcode_t ext2fs_set_gdt_csum(ext2_filsys fs) {
    if (!ext2fs_has_gdt_csum(fs)) return 0;
    if (fs->inode_map == nullptr) {
        // The scan below needs the inode bitmap; the block bitmap is requested along with it only
        // if it is not loaded yet.
        errcode_t rc = read_bitmaps(fs, true, fs->block_map == nullptr);
        if (rc != 0) return rc;
    }
    Ext2Super* sb = fs->super;
    u32 perGroup = sb->s_inodes_per_group;
    bool dirty = false;
    for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
        Ext2GroupDesc* gd = ext2fs_group_desc(fs, g);
        u16 oldFlags = gd->bg_flags;
        u16 oldUnused = gd->bg_itable_unused_lo;
        u16 oldCsum = gd->bg_checksum;
        if (gd->bg_free_inodes_count_lo == perGroup) {
            gd->bg_flags = static_cast<u16>(oldFlags | EXT_BG_INODE_UNINIT);
            gd->bg_itable_unused_lo = static_cast<u16>(perGroup);
        } else {
            gd->bg_flags = static_cast<u16>(oldFlags & ~EXT_BG_INODE_UNINIT);
            // The highest used inode of the group, counted from 1.
            u32 highest = perGroup;
            u32 first = g * perGroup + 1;
            // Searching down from the end finds the highest used inode. With 8192 per group and
            // inode 11 the last one used, 8181 are unused. If no used bit is found, highest stays
            // at perGroup and the unused count is 0.
            for (u32 i = perGroup; i > 0; --i) {
                if (ext2fs_test_generic_bitmap(fs->inode_map, first + i - 1) > 0) {
                    highest = i;
                    break;
                }
            }
            gd->bg_itable_unused_lo = static_cast<u16>(perGroup - highest);
        }
        // The checksum must come after the flag and unused count, and the comparison after all
        // three, so that unchanged groups do not make the volume dirty.
        ext2fs_group_desc_csum_set(fs, g);
        if (gd->bg_flags != oldFlags || gd->bg_itable_unused_lo != oldUnused || gd->bg_checksum != oldCsum)
            dirty = true;
    }
    if (dirty) fs->flags |= EXT2_FLAG_CHANGED | EXT2_FLAG_DIRTY;
    return 0;
}

errcode_t ext2fs_check_desc(ext2_filsys fs) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    // Besides checking, this installs the bitmap writer that ext2fs_flush and ext2fs_close call
    // when it is set.
    fs->write_bitmaps = ext2fs_write_bitmaps;
    Ext2Super* sb = fs->super;
    ext2fs_block_bitmap map = nullptr;
    errcode_t rc = ext2fs_make_generic_bitmap(EXT2_ET_MAGIC_BLOCK_BITMAP, fs, sb->s_first_data_block,
                                              sb->s_blocks_count_lo - 1, sb->s_blocks_count_lo - 1,
                                              "check_desc map", nullptr, &map);
    if (rc != 0) return rc;
    // Superblocks and descriptors of all groups are reserved first, so a bitmap or inode table
    // placed on any of them shows up as an overlap.
    for (dgrp_t g = 0; g < fs->group_desc_count; ++g) ext2fs_reserve_super_and_bgd(fs, g, map);
    bool flex = (sb->s_feature_incompat & EXT_INCOMPAT_FLEX_BG) != 0;
    for (dgrp_t g = 0; g < fs->group_desc_count && rc == 0; ++g) {
        // With flex_bg a group's metadata may lie anywhere in the volume; otherwise it must stay
        // inside its own group.
        blk_t first = flex ? static_cast<blk_t>(sb->s_first_data_block) : ext2fs_group_first_block(fs, g);
        blk_t last = flex ? sb->s_blocks_count_lo - 1 : ext2fs_group_last_block(fs, g);
        Ext2GroupDesc* gd = ext2fs_group_desc(fs, g);
        blk_t block = gd->bg_block_bitmap_lo;
        if (block < first || block > last || ext2fs_test_generic_bitmap(map, block) != 0) {
            rc = EXT2_ET_GDESC_BAD_BLOCK_MAP;
            break;
        }
        ext2fs_mark_generic_bitmap(map, block);
        block = gd->bg_inode_bitmap_lo;
        if (block < first || block > last || ext2fs_test_generic_bitmap(map, block) != 0) {
            rc = EXT2_ET_GDESC_BAD_INODE_MAP;
            break;
        }
        ext2fs_mark_generic_bitmap(map, block);
        block = gd->bg_inode_table_lo;
        // The 64-bit sum keeps a table start near the 32-bit limit from wrapping round and
        // passing.
        if (block < first || static_cast<u64>(block) + fs->inode_blocks_per_group - 1 > last) {
            rc = EXT2_ET_GDESC_BAD_INODE_TABLE;
            break;
        }
        for (u32 i = 0; i < fs->inode_blocks_per_group; ++i) {
            if (ext2fs_test_generic_bitmap(map, block + i) != 0) {
                rc = EXT2_ET_GDESC_BAD_INODE_TABLE;
                // This leaves only the inner loop; the outer one ends because rc is no longer 0.
                break;
            }
            ext2fs_mark_generic_bitmap(map, block + i);
        }
    }
    ext2fs_free_generic_bitmap(map);
    return rc;
}

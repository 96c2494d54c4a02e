// Writing a volume back (flush, close), freeing and duplicating the handle, and the
// geometry of superblock and descriptor copies.
#include <cstring>

#include "ext2fs.h"

using namespace TARN::Ledra2;

namespace {

// Works out where each group keeps its superblock and descriptor copies, and uses that layout to
// reserve those blocks and to write the volume back. ext2fs_super_and_bgd_loc is the shared source
// of the geometry for ext2fs_reserve_super_and_bgd and ext2fs_flush. A flush writes copies and
// descriptors first, then bitmaps, and the primary superblock last. ext2fs_close flushes a dirty
// handle and then frees it, while ext2fs_dup_handle builds a second handle with its own buffers
// and shared, reference-counted I/O and inode cache.
bool test_root(u32 a, u32 b) {
    while (true) {
        // Only powers with an exponent of at least 1 match, so 1 fails here; ext2fs_bg_has_super
        // answers groups 0 and 1 before calling.
        if (a < b) return false;
        if (a == b) return true;
        if (a % b != 0) return false;
        a /= b;
    }
}

}  // namespace

bool ext2fs_bg_has_super(ext2_filsys fs, dgrp_t group) {
    if ((fs->super->s_feature_ro_compat & EXT_RO_COMPAT_SPARSE_SUPER) == 0) return true;
    if (group <= 1) return true;
    if ((group & 1) == 0) return false;
    // Sparse volumes keep copies in groups that are powers of 3, 5 or 7. 27 is divided to 9 and
    // then 3 and matches; 15 becomes 5, which 3 does not divide, and fails for 5 and 7 too.
    return test_root(group, 3) || test_root(group, 5) || test_root(group, 7);
}

// Reports the superblock and descriptor blocks of a group and returns how many blocks remain for
// data. A reported 0 means the group has none, except that the superblock of group 0 can really be
// block 0. Each output pointer may be null.
u32 ext2fs_super_and_bgd_loc(ext2_filsys fs, dgrp_t group, blk_t* superBlock,
                             blk_t* oldDescBlock, blk_t* newDescBlock, u32* metaBgOut) {
    Ext2Super* sb = fs->super;
    blk_t groupBlock = ext2fs_group_first_block(fs, group);
    blk_t superBlk = 0;
    blk_t oldDesc = 0;
    blk_t newDesc = 0;
    u32 count = sb->s_blocks_per_group;
    if (group + 1 == fs->group_desc_count) {
        // The last group may be short: 20001 blocks starting at 1 with 8192 per group leave 20000
        // % 8192 = 3616. A remainder of 0 means the group is full.
        u32 rest = (sb->s_blocks_count_lo - sb->s_first_data_block) % sb->s_blocks_per_group;
        if (rest != 0) count = rest;
    }
    bool hasSuper = ext2fs_bg_has_super(fs, group);
    if (hasSuper) {
        superBlk = groupBlock;
        count--;
    }
    u32 perBlock = ext2fs_descs_per_block(fs);
    u32 metaBg = group / perBlock;
    u32 oldDescBlocks = ext2fs_has_meta_bg(fs) ? static_cast<u32>(sb->s_first_meta_bg)
                                                : fs->desc_blocks + sb->s_reserved_gdt_blocks;
    // Groups below s_first_meta_bg keep the old layout, with the descriptors directly behind the
    // superblock.
    if (!ext2fs_has_meta_bg(fs) || metaBg < sb->s_first_meta_bg) {
        if (hasSuper) {
            oldDesc = groupBlock + 1;
            count -= oldDescBlocks;
        }
    } else {
        u32 position = group % perBlock;
        // A meta group stores its one descriptor block in its first, second and last group. With
        // 32 descriptors per block, groups 64, 65 and 95 hold the block for meta group 2.
        if (position == 0 || position == 1 || position == perBlock - 1) {
            newDesc = groupBlock + (hasSuper ? 1 : 0);
            count--;
        }
    }
    // The 2 stands for the block and inode bitmaps. A full group of 8192 blocks with a superblock,
    // one descriptor block and 256 inode table blocks returns 8192 - 1 - 1 - 2 - 256 = 7932.
    count -= 2 + fs->inode_blocks_per_group;
    if (superBlock != nullptr) *superBlock = superBlk;
    if (oldDescBlock != nullptr) *oldDescBlock = oldDesc;
    if (newDescBlock != nullptr) *newDescBlock = newDesc;
    if (metaBgOut != nullptr) *metaBgOut = metaBg;
    return count;
}

u32 ext2fs_reserve_super_and_bgd(ext2_filsys fs, dgrp_t group, ext2fs_block_bitmap bmap) {
    blk_t superBlk = 0;
    blk_t oldDesc = 0;
    blk_t newDesc = 0;
    u32 count = ext2fs_super_and_bgd_loc(fs, group, &superBlk, &oldDesc, &newDesc, nullptr);
    Ext2Super* sb = fs->super;
    // Group 0 is marked even when its superblock is block 0, which in any other group means no
    // copy.
    if (superBlk != 0 || group == 0) ext2fs_mark_generic_bitmap(bmap, superBlk);
    if (oldDesc != 0) {
        // Descriptors change only when the volume's own bitmap is being marked. A scratch map,
        // such as the one in ext2fs_check_desc, leaves them alone. The checksum follows the flag
        // because it covers bg_flags.
        if (sb->s_reserved_gdt_blocks != 0 && bmap == fs->block_map) {
            Ext2GroupDesc* gd = ext2fs_group_desc(fs, group);
            gd->bg_flags = static_cast<u16>(gd->bg_flags & ~EXT_BG_BLOCK_UNINIT);
            ext2fs_group_desc_csum_set(fs, group);
        }
        u64 n = ext2fs_has_meta_bg(fs) ? static_cast<u64>(sb->s_first_meta_bg)
                                       : static_cast<u64>(fs->desc_blocks) + sb->s_reserved_gdt_blocks;
        for (u64 i = 0; i < n && oldDesc + i < sb->s_blocks_count_lo; ++i)
            ext2fs_mark_generic_bitmap(bmap, static_cast<u32>(oldDesc + i));
    }
    if (newDesc != 0) ext2fs_mark_generic_bitmap(bmap, newDesc);
    return count;
}

// The primary superblock sits at byte 1024 whatever the block size, so the channel is switched to
// 1024-byte blocks and block 1 is written. A negative count gives the length in bytes. The block
// size is put back even after a failed write, and the write error takes precedence.
errcode_t ext2fs_write_primary_superblock(ext2_filsys fs, Ext2Super* super) {
    errcode_t rc = io_channel_set_blksize(fs->io, 1024);
    if (rc != 0) return rc;
    rc = io_channel_write_blk(fs->io, 1, -1024, super);
    errcode_t back = io_channel_set_blksize(fs->io, static_cast<int>(fs->blocksize));
    return rc != 0 ? rc : back;
}

errcode_t ext2fs_flush(ext2_filsys fs, bool writeBitmaps) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    Ext2Super* sb = fs->super;
    // The superblock is edited in place for the copies, so the real state and feature bits are
    // kept here and put back before the primary is written.
    u16 state = sb->s_state;
    u32 incompat = sb->s_feature_incompat;
    sb->s_wtime = static_cast<u32>(ext2fs_now(fs));
    sb->s_block_group_nr = 0;
    // Copies carry a cleared valid bit and no recovery flag.
    sb->s_state = static_cast<u16>(state & ~EXT_STATE_VALID);
    sb->s_feature_incompat = incompat & ~EXT_INCOMPAT_RECOVER;

    errcode_t rc = 0;
    if ((incompat & EXT_INCOMPAT_JOURNAL_DEV) == 0) {
        u32 oldDescBlocks = ext2fs_has_meta_bg(fs) ? static_cast<u32>(sb->s_first_meta_bg) : fs->desc_blocks;
        // fs->group_desc holds desc_blocks blocks, so a larger s_first_meta_bg must not make the
        // write read past it.
        if (oldDescBlocks > fs->desc_blocks) oldDescBlocks = fs->desc_blocks;
        for (dgrp_t group = 0; group < fs->group_desc_count; ++group) {
            blk_t superBlk = 0;
            blk_t oldDesc = 0;
            blk_t newDesc = 0;
            u32 metaBg = 0;
            ext2fs_super_and_bgd_loc(fs, group, &superBlk, &oldDesc, &newDesc, &metaBg);
            // Group 0 is left out because its superblock is the primary, written last.
            if ((fs->flags & EXT2_FLAG_MASTER_SB_ONLY) == 0 && group != 0 && superBlk != 0) {
                // The field has 16 bits, so higher group numbers are stored as 65535.
                sb->s_block_group_nr = static_cast<u16>(group > 65535 ? 65535 : group);
                rc = io_channel_write_blk(fs->io, superBlk, -1024, sb);
                if (rc != 0) break;
            }
            // This test has to follow the superblock copy, which is still wanted when descriptors
            // are skipped.
            if ((fs->flags & EXT2_FLAG_SUPER_ONLY) != 0) continue;
            if (oldDesc != 0 && ((fs->flags & EXT2_FLAG_MASTER_SB_ONLY) == 0 || group == 0)) {
                rc = io_channel_write_blk(fs->io, oldDesc, static_cast<int>(oldDescBlocks), fs->group_desc);
                if (rc != 0) break;
            }
            if (newDesc != 0 && metaBg < fs->desc_blocks) {
                rc = io_channel_write_blk(fs->io, newDesc, 1,
                                          fs->group_desc + static_cast<u64>(metaBg) * fs->blocksize);
                if (rc != 0) break;
            }
        }
    }
    if (rc != 0) {
        sb->s_state = state;
        return rc;
    }
    if (writeBitmaps && fs->write_bitmaps != nullptr) {
        rc = fs->write_bitmaps(fs);
        if (rc != 0) {
            sb->s_state = state;
            return rc;
        }
    }
    sb->s_block_group_nr = 0;
    sb->s_state = state;
    sb->s_feature_incompat = incompat;
    // Everything written so far is flushed before the primary superblock, so that its real state
    // bits do not reach the device ahead of the data they describe.
    rc = io_channel_flush(fs->io);
    if (rc != 0) return rc;
    rc = ext2fs_write_primary_superblock(fs, sb);
    if (rc != 0) return rc;
    fs->flags &= ~EXT2_FLAG_DIRTY;
    return io_channel_flush(fs->io);
}

// An error on the way returns before ext2fs_free, so the handle stays allocated and still belongs
// to the caller.
errcode_t ext2fs_close(ext2_filsys fs) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    if (fs->write_bitmaps != nullptr) {
        errcode_t rc = fs->write_bitmaps(fs);
        if (rc != 0) return rc;
    }
    if ((fs->flags & EXT2_FLAG_DIRTY) != 0) {
        errcode_t rc = ext2fs_flush(fs, true);
        if (rc != 0) return rc;
    }
    ext2fs_free(fs);
    return 0;
}

void ext2fs_free(ext2_filsys fs) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return;
    // image_io may be the same channel as io and must not be closed twice.
    if (fs->image_io != nullptr && fs->image_io != fs->io) (void)io_channel_close(fs->image_io);
    if (fs->io != nullptr) (void)io_channel_close(fs->io);
    ext2fs_free_mem(&fs->device_name);
    ext2fs_free_mem(&fs->super);
    ext2fs_free_mem(&fs->orig_super);
    ext2fs_free_mem(&fs->group_desc);
    if (fs->block_map != nullptr) ext2fs_free_generic_bitmap(fs->block_map);
    if (fs->inode_map != nullptr) ext2fs_free_generic_bitmap(fs->inode_map);
    if (fs->badblocks != nullptr) ext2fs_badblocks_list_free(fs->badblocks);
    if (fs->dblist != nullptr) ext2fs_free_dblist(fs->dblist);
    if (fs->icache != nullptr) InodeCache::free(fs->icache);
    // Clearing the magic comes after the members are released, since it marks the handle as no
    // longer valid.
    fs->magic = 0;
    ext2fs_free_mem(&fs);
}

errcode_t ext2fs_dup_handle(ext2_filsys src, ext2_filsys* dest) {
    if (src == nullptr || src->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    ext2_filsys fs = nullptr;
    if (ext2fs_get_mem(sizeof(*fs), &fs) != 0) return EXT2_ET_NO_MEMORY;
    *fs = *src;
    // The struct copy brought over the source's pointers. They are cleared before any step can
    // fail, or ext2fs_free on the error path would release memory the source still uses.
    fs->device_name = nullptr;
    fs->super = nullptr;
    fs->orig_super = nullptr;
    fs->group_desc = nullptr;
    fs->inode_map = nullptr;
    fs->block_map = nullptr;
    fs->badblocks = nullptr;
    fs->dblist = nullptr;
    // The channel and the inode cache are shared, so each gains a reference to match its release
    // in ext2fs_free.
    fs->io->refcount++;
    fs->icache->refcount++;
    errcode_t rc = EXT2_ET_NO_MEMORY;
    u64 descBytes = static_cast<u64>(src->desc_blocks) * src->blocksize;
    do {
        size_t nameLength = std::strlen(src->device_name);
        if (ext2fs_get_mem(nameLength + 1, &fs->device_name) != 0) break;
        std::memcpy(fs->device_name, src->device_name, nameLength + 1);
        if (ext2fs_get_mem(1024, &fs->super) != 0) break;
        std::memcpy(fs->super, src->super, 1024);
        if (ext2fs_get_mem(1024, &fs->orig_super) != 0) break;
        std::memcpy(fs->orig_super, src->orig_super, 1024);
        if (ext2fs_get_mem(descBytes, &fs->group_desc) != 0) break;
        std::memcpy(fs->group_desc, src->group_desc, descBytes);
        rc = 0;
        if (src->inode_map != nullptr && (rc = ext2fs_copy_bitmap(src->inode_map, &fs->inode_map)) != 0) break;
        // Copied bitmaps and lists still name the source as their volume until they are pointed at
        // the new handle.
        if (fs->inode_map != nullptr) fs->inode_map->fs = fs;
        if (src->block_map != nullptr && (rc = ext2fs_copy_bitmap(src->block_map, &fs->block_map)) != 0) break;
        if (fs->block_map != nullptr) fs->block_map->fs = fs;
        if (src->badblocks != nullptr && (rc = ext2fs_badblocks_copy(src->badblocks, &fs->badblocks)) != 0) break;
        if (src->dblist != nullptr && (rc = ext2fs_copy_dblist(src->dblist, &fs->dblist)) != 0) break;
        if (fs->dblist != nullptr) fs->dblist->fs = fs;
    } while (false);
    if (rc != 0) {
        ext2fs_free(fs);
        return rc;
    }
    *dest = fs;
    return 0;
}

errcode_t ext2fs_get_num_dirs(ext2_filsys fs, ext2_ino_t* count) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    u64 sum = 0;
    u32 perGroup = fs->super->s_inodes_per_group;
    for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
        u32 used = ext2fs_group_desc(fs, g)->bg_used_dirs_count_lo;
        // A count above the group's inodes cannot be right and is replaced by an estimate: with
        // 8192 inodes per group it adds 1024.
        sum += used > perGroup ? perGroup / 8 : used;
    }
    if (sum > fs->super->s_inodes_count) sum = fs->super->s_inodes_count;
    *count = static_cast<ext2_ino_t>(sum);
    return 0;
}

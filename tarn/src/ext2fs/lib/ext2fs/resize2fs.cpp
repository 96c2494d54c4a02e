// Changing the block count of a volume in place: groups are added or removed, the new
// geometry goes to a duplicate handle, data blocks and inodes in the way are moved with
// every reference to them rewritten (resize_move.cpp), counts are recomputed, the resize
// inode and the superblock's copy of the journal's block map are refreshed, and the new
// handle is written and closed.
#include <cstring>

#include "resize_passes.h"
#include "tarn/report.h"

using namespace TARN::Ledra2;

namespace {
// Runs a resize on two handles: the old one keeps describing the volume as it was, and the
// duplicate takes the new geometry. resize_fs drives the steps in a fixed order and lets one start
// only while the result code is still 0. Size and block ownership are checked before the first
// write; then the error state goes to disk and is cleared in the new handle just before it is
// closed. The reserve map in the resize structure keeps moved data out of the tables of removed
// groups. The recount, the resize inode and the minimum size work on a single handle.
constexpr const char kSourceTag[] = "ext2fs\\lib\\ext2fs\\resize2fs";
}  // namespace

// The number of blocks behind a superblock copy that belong to descriptors now or are kept for
// their growth.
u32 resize_desc_reserve(ext2_filsys fs) {
    if (ext2fs_has_meta_bg(fs)) return fs->super->s_first_meta_bg;
    return fs->desc_blocks + fs->super->s_reserved_gdt_blocks;
}

// Cuts the run to the map's range before changing bits. In a map from 1 to 100, a run of 5 at
// block 0 becomes 4 at block 1, and a run of 10 at 98 becomes 3.
void resize_mark_run(ext2fs_block_bitmap map, blk_t first, u32 count, bool set) {
    if (map == nullptr || first > map->end || count == 0) return;
    if (first < map->start) {
        if (static_cast<u64>(first) + count <= map->start) return;
        count -= map->start - first;
        first = map->start;
    }
    u64 last = static_cast<u64>(first) + count - 1;
    if (last > map->end) count = map->end - first + 1;
    if (set) ext2fs_mark_block_bitmap_range(map, first, count);
    else ext2fs_unmark_block_bitmap_range(map, first, count);
}

void resize_mark_table_blocks(ext2_filsys fs, ext2fs_block_bitmap map) {
    for (dgrp_t g = 0; g < fs->group_desc_count; ++g)
        resize_for_each_meta(fs, g, [&](blk_t first, u32 count) { resize_mark_run(map, first, count, true); });
}

// Sized for the larger of the two volumes, so old and new block numbers both have a bit. The new
// handle's block and group counts must already be set when this is called.
errcode_t resize_make_block_bitmap(ext2_resize_t rfs, const char* description, ext2fs_block_bitmap* ret) {
    ext2_filsys big = rfs->new_fs->super->s_blocks_count_lo > rfs->old_fs->super->s_blocks_count_lo ? rfs->new_fs
                                                                                                   : rfs->old_fs;
    Ext2Super* sb = big->super;
    u64 realEnd = static_cast<u64>(sb->s_first_data_block) +
                  static_cast<u64>(big->group_desc_count) * sb->s_blocks_per_group - 1;
    if (realEnd > 0xFFFFFFFFull) realEnd = 0xFFFFFFFFull;
    return ext2fs_make_generic_bitmap(EXT2_ET_MAGIC_BLOCK_BITMAP, big, sb->s_first_data_block,
                                      sb->s_blocks_count_lo - 1, static_cast<u32>(realEnd), description, nullptr,
                                      ret);
}

// A nonzero result from the callback is treated as an error by the callers and so stops the
// resize.
errcode_t resize_report(ext2_resize_t rfs, int pass, u32 current, u32 max) {
    if (rfs->progress == nullptr) return 0;
    return rfs->progress(rfs, pass, current, max);
}

namespace {

// The geometry a requested block count settles on (partial last groups too small for
// their metadata and 50 blocks are dropped).
errcode_t settle_geometry(ext2_filsys fs, u32 requested, u32* blocks, dgrp_t* groups, u32* descBlocks) {
    Ext2Super* sb = fs->super;
    u64 count = requested;
    u32 bpg = sb->s_blocks_per_group;
    u32 dpb = ext2fs_descs_per_block(fs);
    // Dropping a partial group changes the group count, so everything is computed again. With
    // groups of 32768 and a first block of 0, a request of 98404 leaves a remainder of 100, falls
    // back to 98304 and passes on the second round with 3 groups.
    for (u32 guard = 0; guard < 4; ++guard) {
        if (count <= sb->s_first_data_block) return EXT2_ET_TOOSMALL;
        u64 data = count - sb->s_first_data_block;
        u64 g = (data + bpg - 1) / bpg;
        u64 db = (g + dpb - 1) / dpb;
        // The inode table and two bitmaps, plus the superblock copy, descriptors and reserved
        // blocks if the last group carries them.
        u64 overhead = static_cast<u64>(fs->inode_blocks_per_group) + 2 +
                       (ext2fs_bg_has_super(fs, static_cast<dgrp_t>(g - 1)) ? 1 + db + sb->s_reserved_gdt_blocks : 0);
        u64 rem = data % bpg;
        // A single group cannot be dropped, so one too small for its metadata is refused.
        if (g == 1) {
            if (rem != 0 && rem < overhead) return EXT2_ET_TOOSMALL;
        } else if (rem != 0 && rem < overhead + 50) {
            count -= rem;
            continue;
        }
        // Inode numbers have 32 bits.
        if (g * sb->s_inodes_per_group > 0xFFFFFFFFull) return EXT2_ET_TOO_MANY_INODES;
        *blocks = static_cast<u32>(count);
        *groups = static_cast<dgrp_t>(g);
        *descBlocks = static_cast<u32>(db);
        return 0;
    }
    return EXT2_ET_TOOSMALL;
}

// Makes the bits of BLOCK_UNINIT groups real (metadata used, the rest free).
void fix_uninit_block_bitmaps(ext2_filsys fs) {
    if (!ext2fs_has_gdt_csum(fs) || fs->block_map == nullptr) return;
    // Only the in-memory bits change: descriptors and dirty marks stay as they were.
    u32 handleFlags = fs->flags;
    for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
        Ext2GroupDesc* gd = ext2fs_group_desc(fs, g);
        if ((gd->bg_flags & EXT_BG_BLOCK_UNINIT) == 0) continue;
        // check_block_uninit works on the descriptor as well as the map, so the values are saved
        // around it.
        u16 flags = gd->bg_flags;
        u16 csum = gd->bg_checksum;
        check_block_uninit(fs, fs->block_map, g);
        gd->bg_flags = flags;
        gd->bg_checksum = csum;
    }
    fs->flags = handleFlags;
}

// Settles the geometry from the old handle and changes only the new one and the reserve map.
// Shrinking returns early, after giving back the removed tables; otherwise the added groups are
// laid out at the end.
errcode_t adjust_fs_info(ext2_resize_t rfs, u32 requested) {
    ext2_filsys fs = rfs->new_fs;
    ext2_filsys old = rfs->old_fs;
    Ext2Super* sb = fs->super;
    u32 blocks = 0;
    dgrp_t groups = 0;
    u32 descBlocks = 0;
    errcode_t rc = settle_geometry(old, requested, &blocks, &groups, &descBlocks);
    if (rc != 0) return rc;
    u32 oldReserve = resize_desc_reserve(old);
    sb->s_blocks_count_lo = blocks;
    fs->group_desc_count = groups;
    // The duplicate's descriptor array still has this size, which the reallocation below must
    // know.
    u32 oldDescBlocks = fs->desc_blocks;
    fs->desc_blocks = descBlocks;
    sb->s_inodes_count = sb->s_inodes_per_group * groups;
    rc = resize_make_block_bitmap(rfs, "reserved blocks", &rfs->reserve_blocks);
    if (rc != 0) return rc;
    // A provisional figure, shifted by the change in size: 1000 free blocks become 9192 when 8192
    // blocks are added. ext2fs_calculate_summary_stats later replaces it with a real count.
    sb->s_free_blocks_count_lo =
        static_cast<u32>(static_cast<i64>(sb->s_free_blocks_count_lo) + blocks - old->super->s_blocks_count_lo);
    // The same share of the volume stays reserved. A damaged volume may reserve more blocks
    // than it has, or have none: the reserve never passes the new size (a value past u32 has
    // no conversion).
    double reserved = 0.0;
    if (old->super->s_blocks_count_lo != 0) {
        // With 500 of 10000 blocks reserved, a volume of 20000 gets 1000.
        double percent = static_cast<double>(old->super->s_r_blocks_count_lo) * 100.0 / old->super->s_blocks_count_lo;
        reserved = percent * blocks / 100.0;
    }
    sb->s_r_blocks_count_lo = reserved >= static_cast<double>(blocks) ? blocks : static_cast<u32>(reserved);
    // A recorded count of metadata blocks describes the old geometry (the kernel takes it
    // for the size it reports); 0 has it counted again at the next mount.
    sb->s_overhead_clusters = 0;
    u64 realEnd = static_cast<u64>(sb->s_first_data_block) + static_cast<u64>(groups) * sb->s_blocks_per_group - 1;
    rc = ext2fs_resize_generic_bitmap(EXT2_ET_MAGIC_INODE_BITMAP, sb->s_inodes_count, sb->s_inodes_count, fs->inode_map);
    if (rc == 0)
        rc = ext2fs_resize_generic_bitmap(EXT2_ET_MAGIC_BLOCK_BITMAP, blocks - 1, static_cast<u32>(realEnd), fs->block_map);
    if (rc != 0) return rc;
    if (descBlocks != oldDescBlocks) {
        // The array may move, so descriptor pointers taken from the new handle before this are no
        // longer valid.
        rc = ext2fs_resize_mem(static_cast<u64>(descBlocks) * fs->blocksize, &fs->group_desc);
        if (rc != 0) return rc;
        // The added bytes are undefined after reallocation, and new descriptors must start as
        // zeros.
        if (descBlocks > oldDescBlocks)
            std::memset(fs->group_desc + static_cast<u64>(oldDescBlocks) * fs->blocksize, 0,
                        static_cast<u64>(descBlocks - oldDescBlocks) * fs->blocksize);
        if ((sb->s_feature_compat & EXT_COMPAT_RESIZE_INODE) != 0) {
            // A gained descriptor block is taken from the reserve, so the area keeps its length: 1
            // + 256 becomes 2 + 255, and nothing behind it has to move. The result stays between 0
            // and the number of 4-byte entries in one block.
            i64 reserved = static_cast<i64>(sb->s_reserved_gdt_blocks) - (static_cast<i64>(descBlocks) - oldDescBlocks);
            if (reserved < 0) reserved = 0;
            if (reserved > fs->blocksize / 4) reserved = fs->blocksize / 4;
            sb->s_reserved_gdt_blocks = static_cast<u16>(reserved);
        }
    }
    dgrp_t oldGroups = old->group_desc_count;
    if (groups < oldGroups) {
        // The removed groups' tables are given back where they lie inside the new volume,
        // and kept from moved data: their inodes are read after the data has moved.
        for (dgrp_t g = groups; g < oldGroups; ++g) {
            Ext2GroupDesc* gd = ext2fs_group_desc(old, g);
            blk_t list[2] = {gd->bg_block_bitmap_lo, gd->bg_inode_bitmap_lo};
            for (blk_t b : list) {
                // Zero means there is no such bitmap, and a block past the new end needs no bit.
                // With flexible groups a removed group's tables can lie in a group that is kept.
                if (b == 0 || b >= blocks) continue;
                ext2fs_unmark_generic_bitmap(fs->block_map, b);
                ext2fs_mark_generic_bitmap(rfs->reserve_blocks, b);
            }
            if (gd->bg_inode_table_lo == 0) continue;
            for (u32 i = 0; i < fs->inode_blocks_per_group; ++i) {
                u64 b = static_cast<u64>(gd->bg_inode_table_lo) + i;
                if (b >= blocks) break;
                ext2fs_unmark_generic_bitmap(fs->block_map, static_cast<u32>(b));
                ext2fs_mark_generic_bitmap(rfs->reserve_blocks, static_cast<u32>(b));
            }
        }
        return 0;
    }
    // A descriptor area that outgrows its room takes the blocks after it in every kept
    // group with a superblock copy; the new groups' tables must not land there.
    u32 newReserve = resize_desc_reserve(fs);
    // Happens when the reserve cannot cover the growth. With 1 descriptor block and 2 reserved,
    // going to 5 descriptor blocks leaves 0 reserved, so the area grows from 3 blocks to 5 and
    // takes 2 more.
    if (newReserve > oldReserve) {
        for (dgrp_t g = 0; g < oldGroups; ++g) {
            if (!ext2fs_bg_has_super(fs, g)) continue;
            // The first block behind the old area: the superblock copy takes one block, the old
            // reserve the next ones.
            u64 first = static_cast<u64>(ext2fs_group_first_block(fs, g)) + 1 + oldReserve;
            resize_mark_run(fs->block_map, static_cast<blk_t>(first), newReserve - oldReserve, true);
        }
    }
    for (dgrp_t g = oldGroups; g < groups; ++g) {
        Ext2GroupDesc* gd = ext2fs_group_desc(fs, g);
        std::memset(gd, 0, EXT2_DESC_SIZE);
        if (ext2fs_has_gdt_csum(fs)) {
            // The last group does not get BLOCK_UNINIT; resize_fs clears the flag for the last
            // group after a shrink too.
            gd->bg_flags = static_cast<u16>(EXT_BG_INODE_UNINIT | 0x4 | (g + 1 < groups ? EXT_BG_BLOCK_UNINIT : 0));
            gd->bg_itable_unused_lo = static_cast<u16>(sb->s_inodes_per_group);
        }
        // Must come before the tables are allocated, or they could land on the superblock copy or
        // the descriptors.
        ext2fs_reserve_super_and_bgd(fs, g, fs->block_map);
        gd->bg_free_inodes_count_lo = static_cast<u16>(sb->s_inodes_per_group);
        rc = ext2fs_allocate_group_table(fs, g, fs->block_map);
        if (rc != 0) return rc;
        // The checksum covers the descriptor, so it is set after the last change to it.
        ext2fs_group_desc_csum_set(fs, g);
    }
    return 0;
}

// The added groups' tables may hold old data from the device, so each is overwritten in one write
// from a single zero buffer as long as a table. Nothing happens unless groups were added.
errcode_t zero_new_tables(ext2_resize_t rfs) {
    ext2_filsys fs = rfs->new_fs;
    dgrp_t from = rfs->old_fs->group_desc_count;
    if (fs->group_desc_count <= from) return 0;
    u32 added = fs->group_desc_count - from;
    u8* zero = nullptr;
    if (ext2fs_get_memzero(static_cast<u64>(fs->blocksize) * fs->inode_blocks_per_group, &zero) != 0)
        return EXT2_ET_NO_MEMORY;
    errcode_t rc = resize_report(rfs, E2_RSZ_EXTEND_ITABLE_PASS, 0, added);
    for (dgrp_t g = from; rc == 0 && g < fs->group_desc_count; ++g) {
        rc = io_channel_write_blk(fs->io, ext2fs_group_desc(fs, g)->bg_inode_table_lo,
                                  static_cast<int>(fs->inode_blocks_per_group), zero);
        // Each table is flushed before it is reported as done.
        if (rc == 0) rc = io_channel_flush(fs->io);
        if (rc == 0) rc = resize_report(rfs, E2_RSZ_EXTEND_ITABLE_PASS, g - from + 1, added);
    }
    ext2fs_free_mem(&zero);
    return rc;
}

// Empties the resize inode's map and has ext2fs_create_resize_inode fill it for the new geometry.
// Old entries name blocks by the old descriptor count and would be taken for corruption there.
errcode_t fix_resize_inode(ext2_filsys fs) {
    if ((fs->super->s_feature_compat & EXT_COMPAT_RESIZE_INODE) == 0) return 0;
    InodeRef ri(fs, 7);
    if (!ri.valid()) return EXT2_ET_FILE_NOT_FOUND;
    (void)ext2fs_iblk_set(fs, ri.inode(), 1);
    errcode_t rc = ri.flush();
    if (rc != 0) return rc;
    blk_t dind = ri.inode()->i_block[EXT2_DIND_BLOCK];
    if (dind == 0) return EXT2_ET_BAD_DIND_BLOCK;
    // Checked before the write below, which would otherwise put zeros on whatever block the number
    // names.
    if (dind < fs->super->s_first_data_block || dind >= fs->super->s_blocks_count_lo) return EXT2_ET_BAD_DIND_BLOCK;
    u8* zero = nullptr;
    if (ext2fs_get_memzero(fs->blocksize, &zero) != 0) return EXT2_ET_NO_MEMORY;
    rc = io_channel_write_blk(fs->io, dind, 1, zero);
    ext2fs_free_mem(&zero);
    if (rc != 0) return rc;
    // The reference is given up first, because ext2fs_create_resize_inode opens the same inode
    // itself.
    rc = ri.release();
    if (rc != 0) return rc;
    return ext2fs_create_resize_inode(fs);
}

// Must run after the moves, since the journal's blocks may have new places by then. A journal on
// another device has no inode here and is left alone.
errcode_t fix_sb_journal_backup(ext2_filsys fs) {
    Ext2Super* sb = fs->super;
    if ((sb->s_feature_compat & EXT_COMPAT_HAS_JOURNAL) == 0) return 0;
    if (sb->s_journal_dev != 0 && sb->s_journal_inum == 0) return 0;
    InodeRef journal(fs, sb->s_journal_inum);
    if (!journal.valid()) return EXT2_ET_FILE_NOT_FOUND;
    // The 15 block pointers fill slots 0 to 14; the two halves of the size follow in 15 and 16,
    // high half first.
    for (u32 i = 0; i < 15; ++i) sb->s_jnl_blocks[i] = journal.inode()->i_block[i];
    sb->s_jnl_blocks[15] = journal.inode()->i_size_high;
    sb->s_jnl_blocks[16] = journal.inode()->i_size_lo;
    sb->s_jnl_backup_type = 1;
    fs->flags |= EXT2_FLAG_CHANGED | EXT2_FLAG_DIRTY;
    return journal.release();
}

errcode_t adjust_superblock(ext2_resize_t rfs, u32 requested) {
    ext2_filsys fs = rfs->new_fs;
    fs->flags |= EXT2_FLAG_CHANGED | EXT2_FLAG_DIRTY | EXT2_FLAG_IB_DIRTY | EXT2_FLAG_BB_DIRTY;
    errcode_t rc = adjust_fs_info(rfs, requested);
    if (rc != 0) return rc;
    Ext2Super* old = rfs->old_fs->super;
    // The inodes in use must fit the new tables: 20000 of them do not fit two groups of 8192. This
    // is tested before zero_new_tables writes anything.
    if (static_cast<u64>(old->s_inodes_count) - old->s_free_inodes_count > fs->super->s_inodes_count)
        return EXT2_ENOSPC;
    return zero_new_tables(rfs);
}

// Releases only the working maps and tables; the two handles are left to resize_fs.
void free_resize(ext2_resize_t rfs) {
    if (rfs->reserve_blocks != nullptr) ext2fs_free_generic_bitmap(rfs->reserve_blocks);
    if (rfs->move_blocks != nullptr) ext2fs_free_generic_bitmap(rfs->move_blocks);
    ext2fs_free_extent_table(rfs->bmap);
    ext2fs_free_extent_table(rfs->imap);
    ext2fs_free_mem(&rfs->itable_buf);
    rfs->reserve_blocks = nullptr;
    rfs->move_blocks = nullptr;
    rfs->bmap = nullptr;
    rfs->imap = nullptr;
}

// priv_data points at a structure on the stack of resize_fs, so a handle that outlives the call
// must not keep it or the hooks.
void unhook(ext2_filsys fs) {
    if (fs == nullptr) return;
    fs->get_alloc_block = nullptr;
    fs->block_alloc_stats = nullptr;
    fs->priv_data = nullptr;
}

}  // namespace

namespace {

// Who owns each block: the groups' metadata, the resize inode's reserved descriptor blocks,
// and every block a live inode maps (its map blocks too). A block named twice, one past
// the volume, or one the bitmap shows free means the volume is not what the resize would
// take it for.
struct Ownership {
    ext2_filsys fs;
    // One bit for each block claimed so far; finding it set means a second owner.
    ext2fs_block_bitmap owned;
    ext2fs_block_bitmap reserved;  // the reserved descriptor blocks (the resize inode's)
    // The inode being walked, for the message; 0 while group metadata is claimed.
    ext2_ino_t ino;
    blk_t bad;                     // the first block found wrong
    // Null until something is wrong, so it also tells that a walk was stopped by a failed claim.
    const char* why;
};

// Claims one block for its owner, or records why it cannot. The range is tested first because the
// bitmap tests need a block inside the volume; the caller supplies the wording for a second owner.
bool Claim(Ownership* o, blk_t block, const char* twice) {
    Ext2Super* sb = o->fs->super;
    if (block < sb->s_first_data_block || block >= sb->s_blocks_count_lo) {
        o->bad = block;
        o->why = "lies outside the volume";
        return false;
    }
    if (ext2fs_test_generic_bitmap(o->owned, block) == 1) {
        o->bad = block;
        o->why = twice;
        return false;
    }
    if (ext2fs_test_generic_bitmap(o->fs->block_map, block) != 1) {
        o->bad = block;
        o->why = "is in use but free in the block bitmap";
        return false;
    }
    (void)ext2fs_mark_generic_bitmap(o->owned, block);
    return true;
}

int ClaimInodeBlock(ext2_filsys, blk_t* block, i64, blk_t, int, void* priv) {
    auto* o = static_cast<Ownership*>(priv);
    // The resize inode's map names the reserved descriptor blocks, which the groups'
    // layout already holds.
    if (o->ino == 7 && *block >= o->fs->super->s_first_data_block && *block < o->fs->super->s_blocks_count_lo &&
        ext2fs_test_generic_bitmap(o->reserved, *block) == 1)
        return 0;
    return Claim(o, *block, "belongs to two owners") ? 0 : BLOCK_ABORT;
}

// Logs the reason and returns the same status, so a check can refuse in one statement.
errcode_t Refuse(ext2_filsys fs, errcode_t status, const char* what) {
    if (fs->log != nullptr) (void)fs->log->ErrorMsg(static_cast<u32>(status), kSourceTag, __LINE__, "Resize refused: %s", what);
    return status;
}

}  // namespace

// A resize rewrites the resize inode, moves blocks and inodes and recounts: it runs only on
// a volume that was cleanly unmounted without errors, whose counts fit its size, and whose
// metadata, reserved descriptor blocks and files own their blocks alone, as the bitmap
// shows them. Nothing is written here.
errcode_t resize_check_volume(ext2_filsys fs) {
    Ext2Super* sb = fs->super;
    if ((sb->s_state & EXT_STATE_VALID) == 0 || (sb->s_state & EXT_STATE_ERROR_FS) != 0 ||
        (sb->s_feature_incompat & EXT_INCOMPAT_RECOVER) != 0)
        return Refuse(fs, TARN_ERR_NEED_RECOVERY, "the volume is not clean or has errors: run e2fsck first");
    if (sb->s_r_blocks_count_lo > sb->s_blocks_count_lo || sb->s_free_blocks_count_lo > sb->s_blocks_count_lo ||
        sb->s_free_inodes_count > sb->s_inodes_count)
        return Refuse(fs, TARN_ERR_CORRUPT, "the superblock's counts exceed the volume");
    bool resizeInode = (sb->s_feature_compat & EXT_COMPAT_RESIZE_INODE) != 0;
    if (resizeInode) {
        InodeRef ri(fs, 7);
        if (!ri.valid()) return Refuse(fs, TARN_ERR_CORRUPT, "the resize inode cannot be read");
        blk_t dind = ri.inode()->i_block[EXT2_DIND_BLOCK];
        // The same condition would stop fix_resize_inode, but only after blocks had been moved.
        if (dind < sb->s_first_data_block || dind >= sb->s_blocks_count_lo)
            return Refuse(fs, TARN_ERR_CORRUPT, "the resize inode has no valid double-indirect block");
        if (ri.release() != 0) return Refuse(fs, TARN_ERR_CORRUPT, "the resize inode cannot be read");
    }

    Ownership o{fs, nullptr, nullptr, 0, 0, nullptr};
    errcode_t rc = ext2fs_allocate_block_bitmap(fs, "owned blocks", &o.owned);
    if (rc == 0) rc = ext2fs_allocate_block_bitmap(fs, "reserved descriptors", &o.reserved);
    // Two results are kept apart: ok turns false when damage is found, rc holds the error of a
    // call that failed.
    bool ok = rc == 0;
    for (dgrp_t g = 0; ok && g < fs->group_desc_count; ++g) {
        blk_t super = 0, oldDesc = 0, newDesc = 0;
        ext2fs_super_and_bgd_loc(fs, g, &super, &oldDesc, &newDesc, nullptr);
        // Only groups with a descriptor copy have reserved blocks, and these start right behind
        // the desc_blocks in use. They are noted apart from the owned blocks so that the resize
        // inode may name them.
        if (oldDesc != 0 && !ext2fs_has_meta_bg(fs))
            for (u32 i = 0; i < sb->s_reserved_gdt_blocks; ++i) {
                u64 block = static_cast<u64>(oldDesc) + fs->desc_blocks + i;
                if (block >= sb->s_first_data_block && block < sb->s_blocks_count_lo)
                    (void)ext2fs_mark_generic_bitmap(o.reserved, static_cast<u32>(block));
            }
        resize_for_each_meta(fs, g, [&](blk_t first, u32 count) {
            for (u32 i = 0; ok && i < count; ++i) {
                u64 block = static_cast<u64>(first) + i;
                if (block > 0xFFFFFFFFull || !Claim(&o, static_cast<blk_t>(block), "holds two groups' metadata")) {
                    // Claim gives a reason whenever it fails, so this covers a number past 32
                    // bits, for which Claim was not called.
                    if (o.why == nullptr) o.why = "lies outside the volume";
                    ok = false;
                }
            }
        });
    }
    ext2_inode_scan scan = nullptr;
    u8* blockBuf = nullptr;
    if (ok) rc = ext2fs_open_inode_scan(fs, &scan);
    if (rc == 0 && ok) rc = ext2fs_get_mem(static_cast<u64>(fs->blocksize) * 3, &blockBuf);
    // Allows one round for each inode and one for the end mark, which bounds the loop even if the
    // end never comes.
    for (u64 guard = 0; rc == 0 && ok && guard <= sb->s_inodes_count; ++guard) {
        ext2_ino_t ino = 0;
        Ext2Inode image{};
        rc = ext2fs_get_next_inode_full(scan, &ino, &image);
        // Any scan error ends the walk, an inode table block listed as bad included, and the
        // volume is refused at the end.
        if (rc != 0 || ino == 0) break;
        // The resize and bad-block inodes own blocks even without a link, so the link count alone
        // does not decide.
        bool live = image.i_links_count != 0 || ino == 7 || (ino == EXT2_BAD_INO && image.i_blocks_lo != 0);
        if (!live || (ino == 7 && !resizeInode)) continue;
        // In some inodes, such as short symbolic links and devices, i_block holds no block
        // numbers.
        if (ino != EXT2_BAD_INO && !ext2fs_inode_has_valid_blocks(fs, &image)) continue;
        if (image.i_file_acl_lo != 0) {
            o.ino = ino;
            // An attribute block may be shared: its first owner claims it.
            if (ext2fs_test_generic_bitmap(o.owned, image.i_file_acl_lo) != 1 &&
                !Claim(&o, image.i_file_acl_lo, "belongs to two owners"))
                ok = false;
        }
        InodeRef ref(fs, ino);
        if (!ref.valid()) {
            rc = EXT2_ET_NO_MEMORY;
            break;
        }
        o.ino = ino;
        if (ok) rc = ext2fs_block_iterate2(fs, ref, BLOCK_FLAG_READ_ONLY, blockBuf, ClaimInodeBlock, &o);
        // An aborted iteration need not return an error, so the recorded reason is what counts.
        if (o.why != nullptr) ok = false;
        errcode_t released = ref.release();
        if (rc == 0) rc = released;
    }
    // Success and failure both come through here, so each resource is freed only if it was
    // obtained.
    if (scan != nullptr) ext2fs_close_inode_scan(scan);
    ext2fs_free_mem(&blockBuf);
    if (o.owned != nullptr) ext2fs_free_generic_bitmap(o.owned);
    if (o.reserved != nullptr) ext2fs_free_generic_bitmap(o.reserved);
    if (!ok) {
        if (fs->log != nullptr)
            (void)fs->log->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                                    "Resize refused: block %u %s (inode %u): run e2fsck first", o.bad,
                                    o.why != nullptr ? o.why : "is damaged", o.ino);
        return TARN_ERR_CORRUPT;
    }
    // A map the walk could not follow is damage too.
    if (rc != 0 && rc != EXT2_ET_NO_MEMORY) return Refuse(fs, TARN_ERR_CORRUPT, "a file's block map cannot be walked");
    return rc;
}

// On success the old handle is freed and the caller must not use it again; on failure the caller
// still owns it and the new one is freed. The size actually settled on is written back to
// new_size, which can be less than was asked for.
errcode_t resize_fs(ext2_filsys fs, u32* new_size, resize_progress_func progress, void* prog_data) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    errcode_t rc = ext2fs_read_bitmaps(fs);
    if (rc != 0) return rc;
    // A size no geometry fits is refused before anything is written, too.
    {
        u32 blocks = 0;
        dgrp_t groups = 0;
        u32 descBlocks = 0;
        // A trial run whose results are dropped; adjust_fs_info computes them again for the new
        // handle.
        rc = settle_geometry(fs, *new_size, &blocks, &groups, &descBlocks);
        if (rc != 0) return rc;
    }
    // Uninitialised groups' bits made real first (in memory only), so their metadata counts
    // as in use.
    fix_uninit_block_bitmaps(fs);
    rc = resize_check_volume(fs);
    if (rc != 0) return rc;
    // Set before the handle is duplicated, so the new superblock carries the mark as well until
    // the very end.
    fs->super->s_state = static_cast<u16>(fs->super->s_state | EXT_STATE_ERROR_FS);
    fs->flags |= EXT2_FLAG_CHANGED | EXT2_FLAG_DIRTY;
    // Without the mark on disk an interrupted resize would leave a volume that looks clean.
    rc = ext2fs_flush(fs, true);
    if (rc != 0) return rc;

    ext2_resize_struct rfs{};
    rfs.old_fs = fs;
    rfs.progress = progress;
    rfs.prog_data = prog_data;
    fs->priv_data = &rfs;
    fix_uninit_block_bitmaps(fs);
    // Taken after the uninitialised groups' bits were made real, so both block maps show their
    // metadata as used.
    rc = ext2fs_dup_handle(fs, &rfs.new_fs);
    ext2_filsys nfs = rfs.new_fs;
    if (rc == 0) rc = adjust_superblock(&rfs, *new_size);
    if (rc == 0) {
        fix_uninit_block_bitmaps(nfs);
        Ext2GroupDesc* last = ext2fs_group_desc(nfs, nfs->group_desc_count - 1);
        // After a shrink the last group may be a former middle one that still has the flag. Its
        // checksum is set again because the flags changed.
        last->bg_flags = static_cast<u16>(last->bg_flags & ~EXT_BG_BLOCK_UNINIT);
        ext2fs_group_desc_csum_set(nfs, nfs->group_desc_count - 1);
        *new_size = nfs->super->s_blocks_count_lo;
        rc = blocks_to_move(&rfs);
    }
    // From here on a step runs only if all before it succeeded, so the first error survives to the
    // cleanup below.
    if (rc == 0) rc = block_mover(&rfs);
    if (rc == 0) rc = inode_scan_and_fix(&rfs);
    // Needed only when a moved block was on the bad-block list.
    if (rc == 0 && (rfs.flags & RESIZE_BADBLOCKS_CHANGED) != 0) rc = ext2fs_update_bb_inode(nfs, fs->badblocks);
    if (rc == 0) rc = inode_ref_fix(&rfs);
    if (rc == 0) rc = move_itables(&rfs);
    // The count is taken after the last move, when both bitmaps show the final places.
    if (rc == 0) rc = ext2fs_calculate_summary_stats(nfs);
    if (rc == 0) rc = fix_resize_inode(nfs);
    if (rc == 0) rc = fix_sb_journal_backup(nfs);
    if (rc == 0) {
        (void)ext2fs_check_desc(nfs);
        nfs->super->s_state = static_cast<u16>(nfs->super->s_state & ~EXT_STATE_ERROR_FS);
        // ext2fs_open2 sets this flag to keep writes to the primary superblock; with the geometry
        // changed, the backup copies must be written as well.
        nfs->flags &= ~EXT2_FLAG_MASTER_SB_ONLY;
        unhook(nfs);
        rc = ext2fs_close(nfs);
    }
    unhook(fs);
    // After a successful close the new handle must not be touched, so it is unhooked here only on
    // failure.
    unhook(rc != 0 ? nfs : nullptr);
    free_resize(&rfs);
    if (rc != 0) {
        if (nfs != nullptr) ext2fs_free(nfs);
        return rc;
    }
    ext2fs_free(fs);
    return 0;
}

namespace {

// The free blocks of a group without a block bitmap of its own: all but its superblock
// copy and descriptor blocks and the tables that lie inside it. With flexible groups a
// group's bitmaps and inode table lie in another group of its flexible group, which in
// turn may hold the tables of the others; only blocks inside the group count.
u32 uninit_group_free_blocks(ext2_filsys fs, dgrp_t g) {
    blk_t first = ext2fs_group_first_block(fs, g);
    blk_t last = ext2fs_group_last_block(fs, g);
    u64 used = 0;
    // Adds the part of a run that lies in the group. For a group from 8193 to 16384, a run of 5
    // blocks at 8190 counts as 2.
    auto count_inside = [&](blk_t start, u32 length) {
        u64 from = start > first ? start : first;
        u64 to = static_cast<u64>(start) + length - 1;
        if (to > last) to = last;
        if (length != 0 && from <= to) used += to - from + 1;
    };
    blk_t super = 0;
    blk_t oldDesc = 0;
    blk_t newDesc = 0;
    ext2fs_super_and_bgd_loc(fs, g, &super, &oldDesc, &newDesc, nullptr);
    if (ext2fs_bg_has_super(fs, g)) count_inside(first, 1);
    // The classic area includes the blocks reserved for growth, while a meta_bg group holds a
    // single descriptor block.
    if (oldDesc != 0) count_inside(oldDesc, resize_desc_reserve(fs));
    if (newDesc != 0) count_inside(newDesc, 1);
    dgrp_t from = g;
    dgrp_t to = g;
    Ext2Super* sb = fs->super;
    // The bound keeps the shift below within 31 bits.
    if ((sb->s_feature_incompat & EXT_INCOMPAT_FLEX_BG) != 0 && sb->s_log_groups_per_flex < 31) {
        dgrp_t flexSize = static_cast<dgrp_t>(1u << sb->s_log_groups_per_flex);
        // With 16 groups in a flexible group, group 37 looks through groups 32 to 47, or only to
        // 39 if the volume has 40 groups.
        from = g - g % flexSize;
        to = from + flexSize - 1 < fs->group_desc_count - 1 ? from + flexSize - 1 : fs->group_desc_count - 1;
    }
    for (dgrp_t h = from; h <= to; ++h) {
        Ext2GroupDesc* gd = ext2fs_group_desc(fs, h);
        if (gd->bg_block_bitmap_lo != 0) count_inside(gd->bg_block_bitmap_lo, 1);
        if (gd->bg_inode_bitmap_lo != 0) count_inside(gd->bg_inode_bitmap_lo, 1);
        if (gd->bg_inode_table_lo != 0) count_inside(gd->bg_inode_table_lo, fs->inode_blocks_per_group);
    }
    u64 size = static_cast<u64>(last) - first + 1;
    // Overlapping metadata could add up to more than the group, which gives 0 free blocks instead
    // of a wrapped number.
    return used >= size ? 0 : static_cast<u32>(size - used);
}

}  // namespace

// Counts free blocks and inodes anew, group by group, and sums them for the superblock. Groups
// marked uninitialised are worked out from the layout or taken as wholly free, without consulting
// the bitmaps.
errcode_t ext2fs_calculate_summary_stats(ext2_filsys fs) {
    Ext2Super* sb = fs->super;
    u64 totalFree = 0;
    u64 totalFreeInodes = 0;
    for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
        Ext2GroupDesc* gd = ext2fs_group_desc(fs, g);
        blk_t first = ext2fs_group_first_block(fs, g);
        blk_t last = ext2fs_group_last_block(fs, g);
        bool blockUninit = ext2fs_has_gdt_csum(fs) && (gd->bg_flags & EXT_BG_BLOCK_UNINIT) != 0;
        u32 free = 0;
        if (blockUninit) {
            free = uninit_group_free_blocks(fs, g);
        } else {
            for (u64 b = first; b <= last; ++b)
                if (ext2fs_test_generic_bitmap(fs->block_map, static_cast<u32>(b)) == 0) free++;
        }
        u32 freeInodes = 0;
        if (ext2fs_has_gdt_csum(fs) && (gd->bg_flags & EXT_BG_INODE_UNINIT) != 0) {
            freeInodes = sb->s_inodes_per_group;
        } else {
            // Inode numbers start at 1, so with 8192 per group the second group begins at 8193.
            u32 ino = g * sb->s_inodes_per_group + 1;
            for (u32 i = 0; i < sb->s_inodes_per_group; ++i)
                if (ext2fs_test_generic_bitmap(fs->inode_map, ino + i) == 0) freeInodes++;
        }
        gd->bg_free_blocks_count_lo = static_cast<u16>(free);
        gd->bg_free_inodes_count_lo = static_cast<u16>(freeInodes);
        // Comes after both counts because the checksum includes them.
        ext2fs_group_desc_csum_set(fs, g);
        totalFree += free;
        totalFreeInodes += freeInodes;
    }
    sb->s_free_blocks_count_lo = static_cast<u32>(totalFree);
    sb->s_free_inodes_count = static_cast<u32>(totalFreeInodes);
    fs->flags |= EXT2_FLAG_CHANGED | EXT2_FLAG_DIRTY;
    return 0;
}

// Builds a two-level map: the double-indirect block lists the primary reserved descriptor blocks,
// and each of these lists its copies in the other groups. Entries that are already right are kept,
// empty ones are filled, and a different number is corruption, so a second run on a complete map
// changes nothing.
errcode_t ext2fs_create_resize_inode(ext2_filsys fs) {
    Ext2Super* sb = fs->super;
    u32 apb = fs->blocksize / 4;
    InodeRef ri(fs, 7);
    if (!ri.valid()) return EXT2_ET_FILE_NOT_FOUND;
    Ext2Inode* inode = ri.inode();
    u8* dindBuf = nullptr;
    u8* listBuf = nullptr;
    if (ext2fs_get_mem(fs->blocksize, &dindBuf) != 0 || ext2fs_get_mem(fs->blocksize, &listBuf) != 0) {
        ext2fs_free_mem(&dindBuf);
        return EXT2_ET_NO_MEMORY;
    }
    errcode_t rc = 0;
    bool inodeDirty = false;
    blk_t dind = inode->i_block[EXT2_DIND_BLOCK];
    if (dind == 0) {
        rc = ext2fs_alloc_block(fs, 0, dindBuf, &dind);
        if (rc == 0) {
            // Octal for a regular file that its owner can read and write.
            inode->i_mode = 0100600;
            inode->i_links_count = 1;
            inode->i_block[EXT2_DIND_BLOCK] = dind;
            (void)ext2fs_iblk_set(fs, inode, 1);
            // The end of what a double-indirect map can reach. With 1024-byte blocks that is 256 *
            // 256 + 256 + 12, or 65804 blocks; with 4096-byte blocks it passes 4 GiB, which needs
            // the large-file feature.
            u64 size = (static_cast<u64>(apb) * apb + apb + 12) * fs->blocksize;
            inode->i_size_lo = static_cast<u32>(size);
            inode->i_size_high = static_cast<u32>(size >> 32);
            if ((size >> 32) != 0) sb->s_feature_ro_compat = sb->s_feature_ro_compat | EXT_RO_COMPAT_LARGE_FILE;
            inodeDirty = true;
        }
    } else {
        rc = io_channel_read_blk(fs->io, dind, 1, dindBuf);
    }
    bool dindDirty = false;
    le32* dindSlots = reinterpret_cast<le32*>(dindBuf);
    le32* list = reinterpret_cast<le32*>(listBuf);
    for (u32 r = 0; rc == 0 && r < sb->s_reserved_gdt_blocks; ++r) {
        // Reserved block r lies behind the superblock and the descriptors in use. With a first
        // data block of 0 and 1 descriptor block, r = 0 is block 2 and goes to slot 1.
        blk_t expect = sb->s_first_data_block + 1 + fs->desc_blocks + r;
        u32 slot = (fs->desc_blocks + r) % apb;
        bool listDirty = false;
        if (dindSlots[slot] == 0) {
            dindSlots[slot] = expect;
            dindDirty = true;
            // A new list starts empty, since the block on disk may hold anything; an existing one
            // is read and checked below.
            std::memset(listBuf, 0, fs->blocksize);
            listDirty = true;
            (void)ext2fs_iblk_add_blocks(fs, inode, 1);
            inodeDirty = true;
        } else if (dindSlots[slot] == expect) {
            rc = io_channel_read_blk(fs->io, expect, 1, listBuf);
            if (rc != 0) break;
        } else {
            rc = EXT2_ET_RESIZE_INODE_CORRUPT;
            break;
        }
        u32 j = 0;
        for (dgrp_t g = 1; g < fs->group_desc_count && rc == 0; ++g) {
            // The list has no gaps: only groups with a superblock copy take an entry, so with
            // copies in groups 1, 3 and 5 these are entries 0, 1 and 2.
            if (!ext2fs_bg_has_super(fs, g)) continue;
            if (j >= apb) {
                rc = EXT2_ET_RESIZE_INODE_CORRUPT;
                break;
            }
            blk_t backup = ext2fs_group_first_block(fs, g) + 1 + fs->desc_blocks + r;
            if (list[j] == 0) {
                list[j] = backup;
                listDirty = true;
                (void)ext2fs_iblk_add_blocks(fs, inode, 1);
                inodeDirty = true;
            } else if (list[j] != backup) {
                rc = EXT2_ET_RESIZE_INODE_CORRUPT;
            }
            j++;
        }
        // Written from the bottom up: the lists here, then the double-indirect block, and the
        // inode last, so that none is written before what it names.
        if (rc == 0 && listDirty) rc = io_channel_write_blk(fs->io, expect, 1, listBuf);
    }
    if (rc == 0 && dindDirty) rc = io_channel_write_blk(fs->io, dind, 1, dindBuf);
    if (rc == 0 && inodeDirty) {
        u32 now = static_cast<u32>(ext2fs_now(fs));
        inode->i_atime = now;
        inode->i_mtime = now;
        rc = ri.flush();
    }
    ext2fs_free_mem(&dindBuf);
    ext2fs_free_mem(&listBuf);
    errcode_t released = ri.release();
    return rc != 0 ? rc : released;
}

// Estimates the smallest block count in three steps: groups enough for the inodes in use, more
// groups until the data fits, then a last group cut to what it needs. The current size is returned
// when nothing smaller comes out.
u32 calculate_minimum_resize_size(ext2_filsys fs) {
    Ext2Super* sb = fs->super;
    u32 bpg = sb->s_blocks_per_group;
    u32 itb = fs->inode_blocks_per_group;
    auto overhead = [&](dgrp_t g) -> u64 {
        return static_cast<u64>(itb) + 2 + (ext2fs_bg_has_super(fs, g) ? sb->s_reserved_gdt_blocks + fs->desc_blocks + 1 : 0);
    };
    u64 inodesUsed = sb->s_inodes_count - sb->s_free_inodes_count;
    // Rounded up: 10000 inodes in use at 8192 per group need 2 groups.
    u64 groups = (inodesUsed + sb->s_inodes_per_group - 1) / sb->s_inodes_per_group;
    if (groups == 0) groups = 1;
    // A minimum that needs more groups than the volume has is the whole volume (what the
    // sums below come to): answered at once, where a damaged superblock (more free inodes
    // than inodes, a flex group of a billion groups) had it walk billions of groups.
    if (groups > fs->group_desc_count) return sb->s_blocks_count_lo;
    u64 superGroups = 0;
    for (dgrp_t g = 0; g < fs->group_desc_count; ++g) superGroups += ext2fs_bg_has_super(fs, g) ? 1 : 0;
    // What is neither free nor metadata is data. The sum is signed because a superblock with wrong
    // counts can bring it below zero, which is then taken as 0.
    i64 dataNeeded = static_cast<i64>(sb->s_blocks_count_lo) -
                     static_cast<i64>((static_cast<u64>(sb->s_reserved_gdt_blocks) + fs->desc_blocks + 1) * superGroups) -
                     static_cast<i64>((static_cast<u64>(itb) + 2) * fs->group_desc_count) -
                     static_cast<i64>(sb->s_free_blocks_count_lo);
    if (dataNeeded < 0) dataNeeded = 0;
    bool flex = (sb->s_feature_incompat & EXT_INCOMPAT_FLEX_BG) != 0 && sb->s_log_groups_per_flex < 31;
    u64 flexSize = flex ? 1ull << sb->s_log_groups_per_flex : 1;
    u64 extra = 0;
    if (flex) {
        // Adds room for the tables of the groups that would complete the flexible group: with 16
        // per flexible group and 5 groups needed, 11 more sets of tables.
        dataNeeded += static_cast<i64>((flexSize - (groups & (flexSize - 1))) * (itb + 2));
        extra = groups % flexSize;
    }
    i64 dataBlocks = static_cast<i64>(groups * bpg);
    // Gathers the data room of all groups but the last, which later tells how much the last one
    // must hold.
    i64 lastStart = 0;
    for (u64 g = 0; g < groups; ++g) {
        dataBlocks -= static_cast<i64>(overhead(static_cast<dgrp_t>(g)));
        if (g + 1 < groups) lastStart += static_cast<i64>(bpg - overhead(static_cast<dgrp_t>(g)));
    }
    // Added groups bring their own metadata, so one round may not be enough; the guard bounds the
    // number of rounds.
    for (u32 guard = 0; dataNeeded > dataBlocks && guard < 0x100000; ++guard) {
        // Rounded up to whole groups: a shortfall of 10000 blocks with 8192 per group adds 2.
        u64 n = static_cast<u64>((dataNeeded - dataBlocks + bpg - 1) / bpg);
        if (groups + n > fs->group_desc_count) return sb->s_blocks_count_lo;
        dataBlocks += static_cast<i64>(n * bpg);
        // The group that was last so far is now a full one, so its data room joins the sum.
        lastStart += static_cast<i64>(bpg - overhead(static_cast<dgrp_t>(groups - 1)));
        for (u64 g = groups; g < groups + n; ++g) {
            dataBlocks -= static_cast<i64>(overhead(static_cast<dgrp_t>(g)));
            if (g + 1 < groups + n) lastStart += static_cast<i64>(bpg - overhead(static_cast<dgrp_t>(g)));
        }
        groups += n;
        extra += n;
        // The added groups have run past the flexible group, so the tables of the next one are
        // added in the same way.
        if (flex && extra > flexSize) {
            dataNeeded += static_cast<i64>((flexSize - (groups & (flexSize - 1))) * (itb + 2));
            extra = groups % flexSize;
        }
    }
    // The last group holds the data that did not fit before it, and at least 50 blocks, the margin
    // that settle_geometry asks of a partial last group.
    i64 spare = dataNeeded - lastStart > 50 ? dataNeeded - lastStart : 50;
    u64 result = (groups - 1) * bpg + overhead(static_cast<dgrp_t>(groups - 1)) + static_cast<u64>(spare);
    if (result >= sb->s_blocks_count_lo) return sb->s_blocks_count_lo;
    // Adds one block for every 500 that would be given up: a result of 100000 on a volume of
    // 600000 becomes 101000.
    if ((sb->s_feature_incompat & EXT_INCOMPAT_EXTENTS) != 0) result += (sb->s_blocks_count_lo - result) / 500;
    return static_cast<u32>(result);
}


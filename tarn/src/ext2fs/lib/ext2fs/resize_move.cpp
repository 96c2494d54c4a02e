// The moving passes of a volume resize: which blocks must move (the removed tail, and
// whatever lies where a grown descriptor area or a re-placed group table goes), where they
// go, the copy itself, the inodes whose blocks moved or whose group goes away, the
// directory entries that name moved inodes, and the inode tables that changed place.
#include <cstring>
#include <ctime>

#include "resize_passes.h"

using namespace TARN::Ledra2;

namespace {

bool block_uninit(ext2_filsys fs, dgrp_t g) {
    return ext2fs_has_gdt_csum(fs) && (ext2fs_group_desc(fs, g)->bg_flags & EXT_BG_BLOCK_UNINIT) != 0;
}

// The C runtime clock, for the two stamps the resize makes itself.
u32 clock_now() { return static_cast<u32>(ext2fs_now(nullptr)); }

struct MoveContext {
    ext2_resize_t rfs;
    ext2fs_block_bitmap meta;  // metadata of the old layout
    u8* replace;               // per kept group: its tables are placed again
};

// A block the new layout claims for a superblock copy or descriptor block of group g.
void mark_fs_metablock(MoveContext* ctx, dgrp_t g, blk_t block) {
    ext2_resize_t rfs = ctx->rfs;
    ext2_filsys fs = rfs->new_fs;
    ext2_filsys old = rfs->old_fs;
    ext2fs_mark_generic_bitmap(rfs->reserve_blocks, block);
    ext2fs_mark_generic_bitmap(fs->block_map, block);
    dgrp_t kept = old->group_desc_count < fs->group_desc_count ? old->group_desc_count : fs->group_desc_count;
    bool table = false;
    // Any kept group's table there (with flexible groups not only g's own) goes elsewhere.
    for (dgrp_t h = 0; h < kept; ++h) {
        Ext2GroupDesc* gd = ext2fs_group_desc(fs, h);
        if (gd->bg_block_bitmap_lo == block) {
            gd->bg_block_bitmap_lo = 0;
            ctx->replace[h] = 1;
            table = true;
        }
        if (gd->bg_inode_bitmap_lo == block) {
            gd->bg_inode_bitmap_lo = 0;
            ctx->replace[h] = 1;
            table = true;
        }
        if (gd->bg_inode_table_lo != 0 && block >= gd->bg_inode_table_lo &&
            block < static_cast<u64>(gd->bg_inode_table_lo) + fs->inode_blocks_per_group) {
            gd->bg_inode_table_lo = 0;
            ctx->replace[h] = 1;
            table = true;
        }
    }
    if (table || block_uninit(old, g)) return;
    if (resize_bit(old->block_map, block) && !resize_bit(ctx->meta, block))
        ext2fs_mark_generic_bitmap(rfs->move_blocks, block);
}

// A block the new layout's tables take: used, kept from moved data, its data moved.
void claim_table_block(MoveContext* ctx, blk_t block) {
    ext2_resize_t rfs = ctx->rfs;
    ext2fs_mark_generic_bitmap(rfs->new_fs->block_map, block);
    ext2fs_mark_generic_bitmap(rfs->reserve_blocks, block);
    if (resize_bit(rfs->old_fs->block_map, block) && !resize_bit(ctx->meta, block))
        ext2fs_mark_generic_bitmap(rfs->move_blocks, block);
}

// Places group g's missing tables inside the group: on free blocks when there are enough,
// else over data blocks, which then move.
errcode_t place_group_tables(MoveContext* ctx, dgrp_t g) {
    ext2_resize_t rfs = ctx->rfs;
    ext2_filsys fs = rfs->new_fs;
    Ext2GroupDesc* gd = ext2fs_group_desc(fs, g);
    Ext2GroupDesc* oldGd = ext2fs_group_desc(rfs->old_fs, g);
    // The blocks no table may take: the reserve, every old table, the new layout's metadata.
    ext2fs_block_bitmap avoid = nullptr;
    errcode_t rc = ext2fs_copy_bitmap(rfs->reserve_blocks, &avoid);
    if (rc != 0) return rc;
    for (u64 b = avoid->start; b <= avoid->end; ++b)
        if (resize_bit(ctx->meta, static_cast<u32>(b))) ext2fs_mark_generic_bitmap(avoid, static_cast<u32>(b));
    resize_mark_table_blocks(fs, avoid);
    ext2fs_block_bitmap freeOnly = nullptr;
    rc = ext2fs_copy_bitmap(avoid, &freeOnly);
    if (rc == 0) {
        for (u64 b = freeOnly->start; b <= freeOnly->end && b < fs->super->s_blocks_count_lo; ++b)
            if (resize_bit(fs->block_map, static_cast<u32>(b))) ext2fs_mark_generic_bitmap(freeOnly, static_cast<u32>(b));
        u32 features = fs->super->s_feature_incompat;
        fs->super->s_feature_incompat = features & ~EXT_INCOMPAT_FLEX_BG;
        Ext2GroupDesc saved = *gd;
        if (ext2fs_allocate_group_table(fs, g, freeOnly) != 0) {
            *gd = saved;
            rc = ext2fs_allocate_group_table(fs, g, avoid);
        }
        fs->super->s_feature_incompat = features;
        ext2fs_free_generic_bitmap(freeOnly);
    }
    ext2fs_free_generic_bitmap(avoid);
    if (rc != 0) return rc;
    if (gd->bg_block_bitmap_lo != oldGd->bg_block_bitmap_lo) claim_table_block(ctx, gd->bg_block_bitmap_lo);
    if (gd->bg_inode_bitmap_lo != oldGd->bg_inode_bitmap_lo) claim_table_block(ctx, gd->bg_inode_bitmap_lo);
    if (gd->bg_inode_table_lo != oldGd->bg_inode_table_lo) {
        for (u32 i = 0; i < fs->inode_blocks_per_group; ++i) claim_table_block(ctx, gd->bg_inode_table_lo + i);
        // The old table is read again when it is moved.
        resize_mark_run(rfs->reserve_blocks, oldGd->bg_inode_table_lo, fs->inode_blocks_per_group, true);
    }
    ext2fs_group_desc_csum_set(fs, g);
    return 0;
}

errcode_t plan_moves(MoveContext* ctx) {
    ext2_resize_t rfs = ctx->rfs;
    ext2_filsys fs = rfs->new_fs;
    ext2_filsys old = rfs->old_fs;
    u32 newCount = fs->super->s_blocks_count_lo;
    u32 oldCount = old->super->s_blocks_count_lo;
    // The removed tail: reserved, its data moves.
    for (u64 b = newCount; b < oldCount; ++b) {
        dgrp_t g = ext2fs_group_of_blk(old, static_cast<blk_t>(b));
        if (block_uninit(old, g)) {
            b = ext2fs_group_last_block(old, g);
            continue;
        }
        ext2fs_mark_generic_bitmap(rfs->reserve_blocks, static_cast<u32>(b));
        if (resize_bit(old->block_map, static_cast<u32>(b)) && !resize_bit(ctx->meta, static_cast<u32>(b)))
            ext2fs_mark_generic_bitmap(rfs->move_blocks, static_cast<u32>(b));
    }
    dgrp_t kept = old->group_desc_count < fs->group_desc_count ? old->group_desc_count : fs->group_desc_count;
    u32 oldReserve = resize_desc_reserve(old);
    u32 newReserve = resize_desc_reserve(fs);
    if (newReserve < oldReserve) {
        // The descriptor area shrank: its end is free, but the old handle still writes
        // its descriptors there, so no moved data goes there.
        for (dgrp_t g = 0; g < kept; ++g) {
            if (!ext2fs_bg_has_super(fs, g)) continue;
            u64 first = static_cast<u64>(ext2fs_group_first_block(fs, g)) + 1 + newReserve;
            resize_mark_run(fs->block_map, static_cast<blk_t>(first), oldReserve - newReserve, false);
            resize_mark_run(rfs->reserve_blocks, static_cast<blk_t>(first), oldReserve - newReserve, true);
        }
    } else if (newReserve > oldReserve) {
        for (dgrp_t g = 0; g < kept; ++g) {
            if (!ext2fs_bg_has_super(fs, g)) continue;
            u64 first = ext2fs_group_first_block(fs, g);
            for (u64 b = first; b <= first + newReserve && b < newCount; ++b)
                mark_fs_metablock(ctx, g, static_cast<blk_t>(b));
        }
    }
    // A kept group's table past the new end is placed again too.
    for (dgrp_t g = 0; g < kept; ++g) {
        Ext2GroupDesc* gd = ext2fs_group_desc(fs, g);
        if (gd->bg_block_bitmap_lo >= newCount) gd->bg_block_bitmap_lo = 0;
        if (gd->bg_inode_bitmap_lo >= newCount) gd->bg_inode_bitmap_lo = 0;
        if (static_cast<u64>(gd->bg_inode_table_lo) + fs->inode_blocks_per_group > newCount) gd->bg_inode_table_lo = 0;
        if (gd->bg_block_bitmap_lo == 0 || gd->bg_inode_bitmap_lo == 0 || gd->bg_inode_table_lo == 0)
            ctx->replace[g] = 1;
    }
    for (dgrp_t g = 0; g < kept; ++g) {
        if (ctx->replace[g] == 0) continue;
        errcode_t rc = place_group_tables(ctx, g);
        if (rc != 0) return rc;
    }
    return 0;
}

// The next block moved data may take.
blk_t get_new_block(ext2_resize_t rfs) {
    ext2_filsys fs = rfs->new_fs;
    ext2_filsys old = rfs->old_fs;
    u32 count = fs->super->s_blocks_count_lo;
    u32 oldCount = old->super->s_blocks_count_lo;
    // At most two laps of the new volume.
    for (u64 guard = 0; guard <= 2 * static_cast<u64>(count) + 2; ++guard) {
        if (rfs->new_blk >= count) {
            if (rfs->alloc_state == 2) return 0;
            rfs->alloc_state = 2;
            rfs->new_blk = fs->super->s_first_data_block;
            continue;
        }
        blk_t b = rfs->new_blk;
        if (resize_bit(fs->block_map, b) || resize_bit(rfs->reserve_blocks, b) ||
            (rfs->alloc_state == 1 && b < oldCount && resize_bit(old->block_map, b))) {
            rfs->new_blk++;
            continue;
        }
        return b;
    }
    return 0;
}

// A block the old handle gives back during the resize is free in the new layout too,
// unless the new layout holds it for its own metadata.
void mirror_free(ext2_filsys fs, u64 block, int inuse) {
    auto* rfs = static_cast<ext2_resize_t>(fs->priv_data);
    if (rfs == nullptr || inuse >= 0 || block > 0xFFFFFFFFull) return;
    blk_t b = static_cast<blk_t>(block);
    if (b < rfs->new_fs->super->s_blocks_count_lo && !resize_bit(rfs->reserve_blocks, b))
        ext2fs_unmark_generic_bitmap(rfs->new_fs->block_map, b);
}

errcode_t copy_runs(ext2_resize_t rfs, u32 total) {
    ext2_filsys fs = rfs->new_fs;
    u32 chunk = fs->inode_blocks_per_group;
    errcode_t rc = resize_report(rfs, E2_RSZ_BLOCK_RELOC_PASS, 0, total);
    u32 moved = 0;
    for (u32 i = 0; rc == 0 && i < rfs->bmap->num; ++i) {
        const ext2_extent_entry& run = rfs->bmap->list[i];
        for (u32 done = 0; rc == 0 && done < run.size;) {
            u32 n = run.size - done < chunk ? run.size - done : chunk;
            rc = io_channel_read_blk(rfs->old_fs->io, run.old_loc + done, static_cast<int>(n), rfs->itable_buf);
            if (rc == 0) rc = io_channel_write_blk(fs->io, run.new_loc + done, static_cast<int>(n), rfs->itable_buf);
            if (rc == 0) rc = io_channel_flush(fs->io);
            done += n;
            moved += n;
            if (rc == 0) rc = resize_report(rfs, E2_RSZ_BLOCK_RELOC_PASS, moved, total);
        }
        if (rc == 0) rc = io_channel_flush(fs->io);
    }
    return rc;
}

struct BlockFix {
    ext2_resize_t rfs;
    ext2_ino_t ino;
    bool dir;
    errcode_t rc;
};

int process_block(ext2_filsys, blk_t* block, i64 blockcnt, blk_t, int, void* priv) {
    auto* pb = static_cast<BlockFix*>(priv);
    int ret = 0;
    if (pb->rfs->bmap != nullptr) {
        blk_t moved = ext2fs_extent_translate(pb->rfs->bmap, *block);
        if (moved != 0) {
            *block = moved;
            ret |= BLOCK_CHANGED;
        }
    }
    if (pb->dir && blockcnt >= 0) {
        pb->rc = ext2fs_add_dir_block(pb->rfs->new_fs->dblist, pb->ino, *block, blockcnt);
        if (pb->rc != 0) ret |= BLOCK_ABORT;
    }
    return ret;
}

// The new start of a run of count blocks from block when they all moved together, else 0.
blk_t translate_run(ext2_extent_table table, blk_t block, u64 count) {
    blk_t moved = ext2fs_extent_translate(table, block);
    if (moved == 0) return 0;
    const ext2_extent_entry& entry = table->list[table->cursor];
    if (static_cast<u64>(block) + count > static_cast<u64>(entry.old_loc) + entry.size) return 0;
    return moved;
}

// An extent tree's own pass: index entries and whole leaf extents whose blocks moved as one
// run take their new numbers in one step (a block-by-block remap would cut every moved
// extent into single blocks). What is left is remapped block by block afterwards.
errcode_t translate_extents(ext2_resize_t rfs, ext2_ino_t ino) {
    ext2_extent_handle_t h = nullptr;
    errcode_t rc = ext2fs_extent_open(rfs->old_fs, ino, &h);
    if (rc != 0) return rc;
    int op = EXT2_EXTENT_ROOT;
    // Each entry is visited at most twice (index entries) in a tree of bounded size.
    for (u64 guard = 0; guard < 0x10000000; ++guard) {
        ext2fs_extent e{};
        rc = ext2fs_extent_get(h, op, &e);
        op = EXT2_EXTENT_NEXT;
        if (rc == EXT2_ET_EXTENT_NO_NEXT || (rc == EXT2_ET_NO_CURRENT_NODE && h->path[0].entries == 0)) {
            rc = 0;
            break;
        }
        if (rc != 0) break;
        if ((e.e_flags & EXT2_EXTENT_FLAGS_SECOND_VISIT) != 0) continue;
        bool leaf = (e.e_flags & EXT2_EXTENT_FLAGS_LEAF) != 0;
        if (e.e_pblk > 0xFFFFFFFFull || (leaf && e.e_len == 0)) continue;
        blk_t moved = translate_run(rfs->bmap, static_cast<blk_t>(e.e_pblk), leaf ? e.e_len : 1);
        if (moved == 0) continue;
        // An index entry is renumbered before its node is read, so that changes below it
        // are written to the node's new place.
        e.e_pblk = moved;
        rc = ext2fs_extent_replace(h, 0, &e);
        if (rc != 0) break;
    }
    ext2fs_extent_free(h);
    return rc;
}

errcode_t progress_callback(ext2_filsys fs, ext2_inode_scan, dgrp_t group, void* priv) {
    auto* rfs = static_cast<ext2_resize_t>(priv);
    errcode_t rc = io_channel_flush(fs->io);
    if (rc != 0) return rc;
    return resize_report(rfs, E2_RSZ_INODE_SCAN_PASS, group + 1, rfs->old_fs->group_desc_count);
}

// One inode of the scan: its attribute block and its blocks translated, its directory
// blocks listed, and, when its group goes away, a copy under a new number.
errcode_t fix_inode(ext2_resize_t rfs, ext2_ino_t ino, ext2_ino_t startToMove, u8* blockBuf) {
    ext2_filsys old = rfs->old_fs;
    ext2_filsys fs = rfs->new_fs;
    InodeRef ref(old, ino);
    if (!ref.valid()) return EXT2_ET_NO_MEMORY;
    Ext2Inode* in = ref.inode();
    errcode_t rc = 0;
    if (in->i_file_acl_lo != 0 && rfs->bmap != nullptr) {
        blk_t moved = ext2fs_extent_translate(rfs->bmap, in->i_file_acl_lo);
        if (moved != 0) {
            in->i_file_acl_lo = moved;
            ref.markDirty();
            rc = ref.flush();
        }
    }
    bool dir = (in->i_mode & EXT_S_IFMT) == EXT_S_IFDIR;
    // The bad-block inode has no mode, but its mapping blocks may have moved.
    bool hasBlocks = ext2fs_inode_has_valid_blocks(old, in) || (ino == EXT2_BAD_INO && in->i_blocks_lo != 0);
    if (rc == 0 && hasBlocks && rfs->bmap != nullptr && (in->i_flags & EXT4_EXTENTS_FL) != 0) {
        // The extent handle takes its own reference of the record; the image is shared.
        rc = translate_extents(rfs, ino);
    }
    if (rc == 0 && hasBlocks && (rfs->bmap != nullptr || dir)) {
        BlockFix pb{rfs, ino, dir, 0};
        rc = ext2fs_block_iterate2(old, ref, 0, blockBuf, process_block, &pb);
        if (rc == 0) rc = pb.rc;
        if (rc == 0 && ref.record()->dirty != 0) rc = ref.flush();
    }
    if (rc == 0 && ino > startToMove) {
        ext2_ino_t fresh = 0;
        rc = ext2fs_new_inode(fs, 0, in->i_mode, nullptr, &fresh);
        if (rc == EXT2_ET_INODE_ALLOC_FAIL) rc = EXT2_ENOSPC;
        if (rc == 0) {
            ext2fs_inode_alloc_stats2(fs, fresh, +1, dir);
            InodeRecord* record = InodeCache::create(fs->icache, fresh);
            if (record == nullptr) {
                rc = EXT2_ET_NO_MEMORY;
            } else {
                InodeRef copy(fs);
                copy.adopt(fresh, record);
                std::memcpy(record->bytes(), ref.record()->bytes(), fs->icache->inode_size);
                record->inode()->i_ctime = clock_now();
                copy.markDirty();
                rc = copy.flush();
                errcode_t released = copy.release();
                if (rc == 0) rc = released;
            }
        }
        if (rc == 0) rc = ext2fs_add_extent_entry(rfs->imap, ino, fresh);
    }
    errcode_t released = ref.release();
    return rc != 0 ? rc : released;
}

struct RefFix {
    ext2_resize_t rfs;
    u32 done;
    u32 max;
    errcode_t rc;
};

int check_and_change_inodes(ext2_ino_t dir, int, Ext2DirEntry* dirent, int offset, int, u8*, void* priv) {
    auto* ctx = static_cast<RefFix*>(priv);
    ext2_resize_t rfs = ctx->rfs;
    ext2_filsys fs = rfs->new_fs;
    if (offset == 0) {
        ctx->rc = io_channel_flush(fs->io);
        if (ctx->rc == 0) ctx->rc = resize_report(rfs, E2_RSZ_INODE_REF_UPD_PASS, ++ctx->done, ctx->max);
        if (ctx->rc != 0) return DIRENT_ABORT;
    }
    if (dirent->inode == 0) return 0;
    ext2_ino_t moved = ext2fs_extent_translate(rfs->imap, dirent->inode);
    if (moved == 0) return 0;
    dirent->inode = moved;
    // The directory itself may have moved: its times go to its new number.
    ext2_ino_t owner = ext2fs_extent_translate(rfs->imap, dir);
    InodeRef d(fs, owner != 0 ? owner : dir);
    if (!d.valid()) {
        ctx->rc = EXT2_ET_FILE_NOT_FOUND;
        return DIRENT_CHANGED | DIRENT_ABORT;
    }
    u32 now = clock_now();
    d.inode()->i_mtime = now;
    d.inode()->i_ctime = now;
    d.markDirty();
    ctx->rc = d.flush();
    errcode_t released = d.release();
    if (ctx->rc == 0) ctx->rc = released;
    return ctx->rc != 0 ? DIRENT_CHANGED | DIRENT_ABORT : DIRENT_CHANGED;
}

}  // namespace

errcode_t blocks_to_move(ext2_resize_t rfs) {
    errcode_t rc = resize_make_block_bitmap(rfs, "blocks to be moved", &rfs->move_blocks);
    if (rc != 0) return rc;
    MoveContext ctx{rfs, nullptr, nullptr};
    rc = resize_make_block_bitmap(rfs, "meta-data blocks", &ctx.meta);
    if (rc != 0) return rc;
    resize_mark_table_blocks(rfs->old_fs, ctx.meta);
    rc = ext2fs_get_memzero(rfs->old_fs->group_desc_count, &ctx.replace);
    if (rc == 0) rc = plan_moves(&ctx);
    ext2fs_free_mem(&ctx.replace);
    ext2fs_free_generic_bitmap(ctx.meta);
    return rc;
}

errcode_t resize_get_alloc_block(ext2_filsys fs, u64, u64* ret) {
    auto* rfs = static_cast<ext2_resize_t>(fs->priv_data);
    if (rfs == nullptr) return EXT2_ET_INVALID_ARGUMENT;
    blk_t block = get_new_block(rfs);
    if (block == 0) return EXT2_ENOSPC;
    ext2fs_mark_generic_bitmap(rfs->old_fs->block_map, block);
    ext2fs_mark_generic_bitmap(rfs->new_fs->block_map, block);
    *ret = block;
    return 0;
}

errcode_t block_mover(ext2_resize_t rfs) {
    ext2_filsys fs = rfs->new_fs;
    ext2_filsys old = rfs->old_fs;
    old->get_alloc_block = resize_get_alloc_block;
    fs->get_alloc_block = resize_get_alloc_block;
    old->block_alloc_stats = mirror_free;
    fs->priv_data = rfs;
    errcode_t rc = 0;
    if (old->badblocks == nullptr) {
        rc = ext2fs_read_bb_inode(old, &old->badblocks);
        if (rc != 0) return rc;
    }
    rc = ext2fs_get_mem(static_cast<u64>(fs->blocksize) * fs->inode_blocks_per_group, &rfs->itable_buf);
    if (rc == 0) rc = ext2fs_create_extent_table(&rfs->bmap, 0);
    if (rc != 0) return rc;
    rfs->new_blk = fs->super->s_first_data_block;
    rfs->alloc_state = 1;
    u32 total = 0;
    u32 oldCount = old->super->s_blocks_count_lo;
    for (u64 b = old->super->s_first_data_block; b < oldCount; ++b) {
        blk_t block = static_cast<blk_t>(b);
        if (!resize_bit(old->block_map, block) || !resize_bit(rfs->move_blocks, block)) continue;
        // A bad block is not moved: it leaves the list with the part of the volume it was in.
        if (ext2fs_badblocks_list_del(old->badblocks, block)) {
            rfs->flags |= RESIZE_BADBLOCKS_CHANGED;
            continue;
        }
        blk_t target = get_new_block(rfs);
        if (target == 0) return EXT2_ENOSPC;
        ext2fs_block_alloc_stats(fs, target, +1);
        rc = ext2fs_add_extent_entry(rfs->bmap, block, target);
        if (rc != 0) return rc;
        total++;
    }
    if (total == 0) {
        ext2fs_free_extent_table(rfs->bmap);
        rfs->bmap = nullptr;
        return 0;
    }
    return copy_runs(rfs, total);
}

errcode_t inode_scan_and_fix(ext2_resize_t rfs) {
    ext2_filsys fs = rfs->new_fs;
    ext2_filsys old = rfs->old_fs;
    if (fs->group_desc_count >= old->group_desc_count && rfs->bmap == nullptr) return 0;
    u32 savedCount = old->super->s_blocks_count_lo;
    // Block checks of the walk must accept the new numbers.
    if (fs->super->s_blocks_count_lo > savedCount) old->super->s_blocks_count_lo = fs->super->s_blocks_count_lo;
    ext2_inode_scan scan = nullptr;
    u8* blockBuf = nullptr;
    errcode_t rc = ext2fs_open_inode_scan(old, &scan);
    if (rc == 0 && fs->dblist == nullptr) rc = make_dblist(fs, 0, &fs->dblist);
    if (rc == 0 && rfs->imap == nullptr) rc = ext2fs_create_extent_table(&rfs->imap, 0);
    if (rc == 0) rc = ext2fs_get_mem(static_cast<u64>(old->blocksize) * 3, &blockBuf);
    if (rc == 0) {
        ext2fs_set_inode_callback(scan, progress_callback, rfs);
        rc = resize_report(rfs, E2_RSZ_INODE_SCAN_PASS, 0, old->group_desc_count);
    }
    ext2_ino_t startToMove = fs->group_desc_count * fs->super->s_inodes_per_group;
    // The scan ends after the last inode of the old volume.
    for (u64 guard = 0; rc == 0 && guard <= old->super->s_inodes_count; ++guard) {
        ext2_ino_t ino = 0;
        Ext2Inode image{};
        rc = ext2fs_get_next_inode_full(scan, &ino, &image);
        if (rc == EXT2_ET_BAD_BLOCK_IN_INODE_TABLE) {
            rc = 0;
            continue;
        }
        if (rc != 0 || ino == 0) break;
        bool wanted = image.i_links_count != 0 || ino == 7 || (ino == EXT2_BAD_INO && image.i_blocks_lo != 0);
        if (!wanted) continue;
        rc = fix_inode(rfs, ino, startToMove, blockBuf);
    }
    if (rc == 0) rc = io_channel_flush(old->io);
    ext2fs_close_inode_scan(scan);
    ext2fs_free_mem(&blockBuf);
    old->super->s_blocks_count_lo = savedCount;
    ext2fs_free_extent_table(rfs->bmap);
    rfs->bmap = nullptr;
    return rc;
}

errcode_t inode_ref_fix(ext2_resize_t rfs) {
    ext2_filsys fs = rfs->new_fs;
    errcode_t rc = 0;
    if (rfs->imap != nullptr && rfs->imap->num != 0 && fs->dblist != nullptr) {
        u32 max = static_cast<u32>(fs->dblist->count);
        RefFix ctx{rfs, 0, max, 0};
        rc = resize_report(rfs, E2_RSZ_INODE_REF_UPD_PASS, 0, max);
        if (rc == 0) rc = ext2fs_dblist_dir_iterate(fs->dblist, DIRENT_FLAG_INCLUDE_EMPTY, nullptr,
                                                    check_and_change_inodes, &ctx);
        if (rc == 0) rc = ctx.rc;
        if (rc == 0 && ctx.done < max) rc = resize_report(rfs, E2_RSZ_INODE_REF_UPD_PASS, max, max);
    }
    ext2fs_free_extent_table(rfs->imap);
    rfs->imap = nullptr;
    return rc;
}

errcode_t move_itables(ext2_resize_t rfs) {
    ext2_filsys fs = rfs->new_fs;
    ext2_filsys old = rfs->old_fs;
    dgrp_t kept = old->group_desc_count < fs->group_desc_count ? old->group_desc_count : fs->group_desc_count;
    u32 itb = fs->inode_blocks_per_group;
    u32 bs = fs->blocksize;
    u32 toMove = 0;
    for (dgrp_t g = 0; g < kept; ++g)
        if (ext2fs_group_desc(old, g)->bg_inode_table_lo != ext2fs_group_desc(fs, g)->bg_inode_table_lo) toMove++;
    if (toMove == 0) return 0;
    errcode_t rc = 0;
    if (rfs->itable_buf == nullptr) rc = ext2fs_get_mem(static_cast<u64>(bs) * itb, &rfs->itable_buf);
    if (rc == 0) rc = resize_report(rfs, E2_RSZ_MOVE_ITABLE_PASS, 0, toMove);
    u32 moved = 0;
    u8* buf = rfs->itable_buf;
    for (dgrp_t g = 0; rc == 0 && g < kept; ++g) {
        blk_t from = ext2fs_group_desc(old, g)->bg_inode_table_lo;
        blk_t to = ext2fs_group_desc(fs, g)->bg_inode_table_lo;
        if (from == to) continue;
        rc = io_channel_read_blk(fs->io, from, static_cast<int>(itb), buf);
        if (rc != 0) break;
        u64 bytes = static_cast<u64>(itb) * bs;
        u64 zero = 0;
        while (zero < bytes && buf[bytes - 1 - zero] == 0) zero++;
        u32 zeroBlocks = static_cast<u32>(zero / bs);
        if (to > from && zeroBlocks > to - from) {
            // A short move forwards over a zero tail: the tail already lies in place, only
            // the blocks past the old end need writing.
            u32 d = to - from;
            u32 keep = itb - zeroBlocks;
            if (keep != 0) rc = io_channel_write_blk(fs->io, to, static_cast<int>(keep), buf);
            if (rc == 0) rc = io_channel_write_blk(fs->io, static_cast<u64>(from) + itb, static_cast<int>(d),
                                                   buf + static_cast<u64>(itb - d) * bs);
        } else {
            rc = io_channel_write_blk(fs->io, to, static_cast<int>(itb), buf);
        }
        if (rc == 0) rc = io_channel_flush(fs->io);
        if (rc != 0) {
            (void)io_channel_write_blk(fs->io, from, static_cast<int>(itb), buf);
            (void)io_channel_flush(fs->io);
            break;
        }
        for (u32 i = 0; i < itb; ++i) {
            u64 b = static_cast<u64>(from) + i;
            if (b >= to && b < static_cast<u64>(to) + itb) continue;
            if (b < fs->super->s_blocks_count_lo) ext2fs_unmark_generic_bitmap(fs->block_map, static_cast<u32>(b));
        }
        ext2fs_group_desc(old, g)->bg_inode_table_lo = to;
        ext2fs_group_desc_csum_set(old, g);
        old->flags |= EXT2_FLAG_CHANGED | EXT2_FLAG_DIRTY;
        // The inode cache's buffered table block may name the old place.
        old->icache->buffered_block = 0xFFFFFFFF;
        rc = ext2fs_flush(old, true);
        if (rc == 0) rc = resize_report(rfs, E2_RSZ_MOVE_ITABLE_PASS, ++moved, toMove);
    }
    if (rc != 0) return rc;
    resize_mark_table_blocks(fs, fs->block_map);
    fs->flags |= EXT2_FLAG_BB_DIRTY;
    return ext2fs_flush(fs, true);
}

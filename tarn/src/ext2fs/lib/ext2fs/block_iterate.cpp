// Walking every block of an inode (block_iterate), looking up one block (bmap), and
// mapping runs of blocks with allocation (map_blocks), over both classic block maps and
// extent trees.
#include <cstring>

#include "ext2fs.h"
#include "tarn/report.h"

using namespace TARN::Ledra2;

namespace {

// Visits the block pointers of an inode and hands them to a callback, which may replace a pointer
// or stop the walk through the bits it returns. Inodes with the extents flag go to
// extent_block_iterate; for the others the walk covers the direct slots and then the single,
// double and triple indirect trees, recursing one level at a time. A shared context carries the
// logical block number, the error code and one buffer per level. Changed pointers are stored in
// the inode or written back with their mapping block.
constexpr const char kSourceTag[] = "ext2fs\\lib\\ext2fs\\block_iterate";

struct BlockContext {
    ext2_filsys fs;
    ext2_block_func func;
    // Logical number of the next data block. Holes and skipped subtrees must advance it too, or
    // later blocks would be reported at the wrong place.
    i64 bcount;
    int flags;
    // Reaches the caller only when the walk's result has BLOCK_ERROR set.
    errcode_t errcode;
    // Each level has its own buffer, because a parent block is still being read while its children
    // are loaded.
    u8* ind_buf;
    u8* dind_buf;
    u8* tind_buf;
    void* priv;
};

bool in_volume(ext2_filsys fs, blk_t block) {
    return block >= fs->super->s_first_data_block && block < fs->super->s_blocks_count_lo;
}

// A callback's answer under the read-only flag: a change is an error.
int check_ro(BlockContext* ctx, int ret) {
    if ((ctx->flags & BLOCK_FLAG_READ_ONLY) != 0 && (ret & BLOCK_CHANGED) != 0) {
        ctx->errcode = EXT2_ET_RO_BLOCK_ITERATE;
        return ret | BLOCK_ABORT | BLOCK_ERROR;
    }
    return ret;
}

// One mapping block and its subtree: level 1 indirect, 2 double, 3 triple.
int iterate_level(BlockContext* ctx, int level, blk_t* slot, blk_t refBlock, int refOffset) {
    ext2_filsys fs = ctx->fs;
    u32 apb = fs->blocksize / 4;
    // span is the number of data blocks under one entry and whole the number under this block.
    // With 1024-byte blocks apb is 256, so a double indirect block has span 256 and whole 65536.
    u64 span = level == 1 ? 1 : level == 2 ? apb : static_cast<u64>(apb) * apb;
    u64 whole = span * apb;
    i64 count = level == 1 ? BLOCK_COUNT_IND : level == 2 ? BLOCK_COUNT_DIND : BLOCK_COUNT_TIND;
    errcode_t badCode = level == 1 ? EXT2_ET_BAD_IND_BLOCK : level == 2 ? EXT2_ET_BAD_DIND_BLOCK : EXT2_ET_BAD_TIND_BLOCK;
    u8* buffer = level == 1 ? ctx->ind_buf : level == 2 ? ctx->dind_buf : ctx->tind_buf;
    int ret = 0;
    // The mapping block is reported before its children by default, after them with
    // DEPTH_TRAVERSE, and not at all with DATA_ONLY.
    if ((ctx->flags & (BLOCK_FLAG_DEPTH_TRAVERSE | BLOCK_FLAG_DATA_ONLY)) == 0) {
        ret = check_ro(ctx, (*ctx->func)(fs, slot, count, refBlock, refOffset, ctx->priv));
    }
    // The slot is read after the callback, which in append mode may just have filled it. If it is
    // still empty, the whole subtree is counted as passed.
    if (*slot == 0 || (ret & BLOCK_ABORT) != 0) {
        ctx->bcount += static_cast<i64>(whole);
        return ret;
    }
    // A pointer outside the volume is never read; the error code names the level at which it was
    // found.
    if (!in_volume(fs, *slot)) {
        ctx->errcode = badCode;
        return ret | BLOCK_ERROR;
    }
    ctx->errcode = ext2fs_read_ind_block(fs, *slot, buffer);
    if (ctx->errcode != 0) return ret | BLOCK_ERROR;
    int changed = 0;
    for (u32 i = 0; i < apb; ++i) {
        le32* entry = reinterpret_cast<le32*>(buffer) + i;
        blk_t value = *entry;
        // Append mode offers empty entries to the callback so that it can fill them; otherwise
        // they are holes and are just counted.
        if (value == 0 && (ctx->flags & BLOCK_FLAG_APPEND) == 0) {
            ctx->bcount += static_cast<i64>(span);
            continue;
        }
        int r;
        if (level == 1) {
            // The callback works on a copy, which is stored back only if it returns BLOCK_CHANGED.
            r = check_ro(ctx, (*ctx->func)(fs, &value, ctx->bcount, *slot, static_cast<int>(i * 4), ctx->priv));
            ctx->bcount++;
        } else {
            r = iterate_level(ctx, level - 1, &value, *slot, static_cast<int>(i * 4));
        }
        if ((r & BLOCK_CHANGED) != 0) {
            *entry = value;
            changed |= BLOCK_CHANGED;
        }
        if ((r & (BLOCK_ABORT | BLOCK_ERROR)) != 0) {
            ret |= r & (BLOCK_ABORT | BLOCK_ERROR);
            break;
        }
    }
    // One write covers all changed entries, and it is done even after an abort so that earlier
    // changes are kept. These changes are not reported upward: BLOCK_CHANGED in ret concerns this
    // block's own slot in its parent.
    if (changed != 0) {
        errcode_t rc = ext2fs_write_ind_block(fs, *slot, buffer);
        if (rc != 0) {
            ctx->errcode = rc;
            ret |= BLOCK_ERROR | BLOCK_ABORT;
        }
    }
    if ((ctx->flags & BLOCK_FLAG_DEPTH_TRAVERSE) != 0 && (ctx->flags & BLOCK_FLAG_DATA_ONLY) == 0 &&
        (ret & BLOCK_ABORT) == 0)
        ret |= check_ro(ctx, (*ctx->func)(fs, slot, count, refBlock, refOffset, ctx->priv));
    return ret;
}

}  // namespace

errcode_t ext2fs_read_ind_block(ext2_filsys fs, blk_t block, void* buffer) {
    return io_channel_read_blk(fs->io, block, 1, buffer);
}

errcode_t ext2fs_write_ind_block(ext2_filsys fs, blk_t block, const void* buffer) {
    return io_channel_write_blk(fs->io, block, 1, buffer);
}

errcode_t extent_block_iterate(ext2_filsys fs, InodeRef& inode, int flags,
                               ext2_block_func func, void* priv, bool* changed);

errcode_t ext2fs_block_iterate2(ext2_filsys fs, InodeRef& inode, int flags, u8* blockBuf,
                                ext2_block_func func, void* priv) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    if (!inode.valid()) return EXT2_ET_BAD_INODE_NUM;
    Ext2Inode* in = inode.inode();
    // Under NO_LARGE, anything but a directory is refused if its size needs the high 32 bits.
    if ((flags & BLOCK_FLAG_NO_LARGE) != 0 && (in->i_mode & EXT_S_IFMT) != EXT_S_IFDIR && in->i_size_high != 0)
        return EXT2_ET_FILE_TOO_BIG;

    if ((in->i_flags & EXT4_EXTENTS_FL) != 0) {
        bool changed = false;
        errcode_t rc = extent_block_iterate(fs, inode, flags, func, priv, &changed);
        if (changed) inode.markDirty();
        return rc;
    }

    BlockContext ctx{};
    ctx.fs = fs;
    ctx.func = func;
    ctx.flags = flags;
    ctx.priv = priv;
    u8* owned = nullptr;
    if (blockBuf == nullptr) {
        // Three times this limit is 0xFFFFFFFF, so the buffer size fits in 32 bits. A buffer
        // supplied by the caller must likewise hold three blocks.
        if (fs->blocksize > 0x55555555) return EXT2_ET_NO_MEMORY;
        if (ext2fs_get_mem(static_cast<u64>(fs->blocksize) * 3, &owned) != 0) return EXT2_ET_NO_MEMORY;
        blockBuf = owned;
    }
    ctx.ind_buf = blockBuf;
    ctx.dind_buf = blockBuf + fs->blocksize;
    ctx.tind_buf = blockBuf + 2 * static_cast<u64>(fs->blocksize);
    bool changed = false;
    int ret = 0;

    // The Hurd's translator block comes first.
    if (fs->super->s_creator_os == 1 && (flags & BLOCK_FLAG_DATA_ONLY) == 0 && in->osd1 != 0) {
        blk_t block = in->osd1;
        ret |= check_ro(&ctx, (*func)(fs, &block, BLOCK_COUNT_TRANSLATOR, 0, 0, priv));
        if ((ret & BLOCK_CHANGED) != 0) {
            in->osd1 = block;
            changed = true;
        }
    }
    u32 apb = fs->blocksize / 4;
    // The logical number advances in the loop header, so holes skipped by continue are counted as
    // well.
    for (u32 i = 0; i < EXT2_NDIR_BLOCKS && (ret & BLOCK_ABORT) == 0; ++i, ctx.bcount++) {
        blk_t block = in->i_block[i];
        if (block == 0 && (flags & BLOCK_FLAG_APPEND) == 0) continue;
        int r = check_ro(&ctx, (*func)(fs, &block, ctx.bcount, 0, static_cast<int>(i), priv));
        if ((r & BLOCK_CHANGED) != 0) {
            in->i_block[i] = block;
            changed = true;
        }
        // BLOCK_CHANGED is left out, as it has already been dealt with for this slot.
        ret |= r & (BLOCK_ABORT | BLOCK_ERROR);
    }
    // Data blocks covered by each tree, used to step over an absent one: with 4096-byte blocks
    // 1024, 1048576 and 1073741824.
    const u64 spans[3] = {apb, static_cast<u64>(apb) * apb, static_cast<u64>(apb) * apb * apb};
    for (int level = 1; level <= 3 && (ret & BLOCK_ABORT) == 0 && (ret & BLOCK_ERROR) == 0; ++level) {
        u32 slot = EXT2_IND_BLOCK + static_cast<u32>(level) - 1;
        blk_t block = in->i_block[slot];
        if (block == 0 && (flags & BLOCK_FLAG_APPEND) == 0) {
            ctx.bcount += static_cast<i64>(spans[level - 1]);
            continue;
        }
        int r = iterate_level(&ctx, level, &block, 0, static_cast<int>(slot));
        if ((r & BLOCK_CHANGED) != 0) {
            in->i_block[slot] = block;
            changed = true;
        }
        ret |= r & (BLOCK_ABORT | BLOCK_ERROR);
    }
    // The inode is only marked as changed here; writing it out is left to its holder.
    if (changed) inode.markDirty();
    if (owned != nullptr) ext2fs_free_mem(&owned);
    // An abort without BLOCK_ERROR is a normal early end and returns 0. A callback with an error
    // of its own has to pass it back through priv.
    return (ret & BLOCK_ERROR) != 0 ? ctx.errcode : 0;
}

// Rewriting the bad-block inode (inode 1) from a bad-block list: its old mapping blocks
// are given back, the listed blocks are stored in order in fresh mapping blocks.
#include <cstring>

#include "ext2fs.h"

using namespace TARN::Ledra2;

namespace {

// Replaces the contents of the bad-block inode in two walks that share one buffer. The first
// releases the old mapping blocks, after which the block slots are cleared; the second runs in
// append mode, where the callback is offered empty slots and fills them from the list. This struct
// carries the state of that second walk: the position in the list, the number of mapping blocks
// taken and the callback's own error. Those two counts then give the inode's size and block count
// before it is flushed.
struct FillContext {
    badblocks_list list;
    u32 next;
    u64 mapping;
    errcode_t rc;
};

// A negative blockcnt denotes a mapping block. The allocation state of the listed bad blocks
// themselves is not touched.
int free_mapping_block(ext2_filsys fs, blk_t* block, i64 blockcnt, blk_t, int, void*) {
    if (blockcnt < 0) ext2fs_block_alloc_stats(fs, *block, -1);
    return 0;
}

int fill_block(ext2_filsys fs, blk_t* block, i64 blockcnt, blk_t, int, void* priv) {
    auto* ctx = static_cast<FillContext*>(priv);
    // Once the list is used up, an empty mapping slot is passed over without taking a block, and
    // the next data slot ends the walk. With 14 entries, 12 fill the direct slots and 2 go into
    // one indirect block, so next is 14 and mapping is 1.
    if (ctx->next >= ctx->list->num) return blockcnt < 0 ? 0 : BLOCK_ABORT;
    if (blockcnt >= 0) {
        *block = ctx->list->list[ctx->next++];
        return BLOCK_CHANGED;
    }
    blk_t fresh = 0;
    ctx->rc = ext2fs_alloc_block(fs, 0, nullptr, &fresh);
    if (ctx->rc != 0) return BLOCK_ABORT | BLOCK_ERROR;
    *block = fresh;
    ctx->mapping++;
    return BLOCK_CHANGED;
}

}  // namespace

errcode_t ext2fs_update_bb_inode(ext2_filsys fs, badblocks_list list) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    if (list == nullptr || list->magic != EXT2_ET_MAGIC_BADBLOCKS_LIST) return EXT2_ET_MAGIC_BADBLOCKS_LIST;
    if ((fs->flags & EXT2_FLAG_RW) == 0) return EXT2_ET_RO_FILSYS;
    InodeRef inode(fs, EXT2_BAD_INO);
    if (!inode.valid()) return EXT2_ET_NO_MEMORY;
    u8* buffer = nullptr;
    // Three blocks: one buffer for each level of indirection.
    if (ext2fs_get_mem(static_cast<u64>(fs->blocksize) * 3, &buffer) != 0) return EXT2_ET_NO_MEMORY;
    errcode_t rc = 0;
    Ext2Inode* in = inode.inode();
    if (ext2fs_inode_has_valid_blocks(fs, in) || (in->i_mode & EXT_S_IFMT) == 0)
        rc = ext2fs_block_iterate2(fs, inode, BLOCK_FLAG_READ_ONLY, buffer, free_mapping_block, nullptr);
    FillContext ctx{list, 0, 0, 0};
    if (rc == 0) {
        std::memset(in->i_block, 0, sizeof(in->i_block));
        // The block walk picks the extent path by this flag, so it must be off before the slots
        // are filled as a classic block map.
        in->i_flags = in->i_flags & ~EXT4_EXTENTS_FL;
        inode.markDirty();
        if (list->num != 0) rc = ext2fs_block_iterate2(fs, inode, BLOCK_FLAG_APPEND, buffer, fill_block, &ctx);
        // The walk does not learn the callback's error code and may return 0 after a failed
        // allocation, so the code is taken from ctx.
        if (rc == 0) rc = ctx.rc;
    }
    // The block count includes the mapping blocks, while the size below covers just the listed
    // ones.
    if (rc == 0) rc = ext2fs_iblk_set(fs, in, static_cast<u64>(ctx.next) + ctx.mapping);
    if (rc == 0) {
        u64 size = static_cast<u64>(ctx.next) * fs->blocksize;
        in->i_size_lo = static_cast<u32>(size);
        in->i_size_high = static_cast<u32>(size >> 32);
        u32 now = static_cast<u32>(ext2fs_now(fs));
        in->i_atime = now;
        in->i_mtime = now;
        in->i_ctime = now;
        rc = inode.flush();
    }
    ext2fs_free_mem(&buffer);
    // The inode is released on failure too, and the earlier error takes precedence over one from
    // the release.
    errcode_t released = inode.release();
    return rc != 0 ? rc : released;
}

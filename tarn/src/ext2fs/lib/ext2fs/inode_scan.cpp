// The sequential walk over all inode tables, and the bad-block list of inode 1.
#include <cstring>

#include "ext2fs.h"

using namespace TARN::Ledra2;

namespace {

// Walks the inode tables of all groups in number order and hands out one inode per call. Opening
// positions the scan at group 0; each later call first passes finished groups with setup_group,
// then refills the buffer with fill_buffer when less than one inode is left in it, and copies one
// record out. The scan structure carries all state between calls: block and inode position, what
// is left of the group, and the bad-block flags. The bad blocks it compares against are read from
// their inode at opening, when the handle has no list yet.
constexpr u32 kScanBufferBlocks = 8;

// Sets the counts for the scan's current group.
errcode_t setup_group(ext2_inode_scan scan) {
    ext2_filsys fs = scan->fs;
    Ext2GroupDesc* gd = ext2fs_group_desc(fs, scan->current_group);
    scan->current_block = gd->bg_inode_table_lo;
    // Holds the number before the next inode. With 8192 inodes per group, group 2 starts at 16384
    // and its first inode is returned as 16385, because the counter is raised before it is handed
    // out.
    scan->current_inode = scan->current_group * fs->super->s_inodes_per_group;
    scan->inodes_left = fs->super->s_inodes_per_group;
    scan->blocks_left = fs->inode_blocks_per_group;
    scan->bytes_left = 0;
    if ((scan->scan_flags & EXT2_SF_DO_LAZY) != 0) {
        u32 unused = gd->bg_itable_unused_lo;
        // An unused count at or above the group's size gives zero instead of wrapping, and
        // group_skipped then passes over the whole group.
        scan->inodes_left = unused >= scan->inodes_left ? 0 : scan->inodes_left - unused;
        u32 perBlock = fs->blocksize / scan->inode_size;
        // Rounds the inodes still in use up to whole blocks. With 4096-byte blocks, 256-byte
        // inodes and 20 inodes left, (16 + 20 - 1) * 256 / 4096 gives 2 blocks; with none left it
        // gives 0.
        scan->blocks_left = static_cast<blk_t>(
            (static_cast<u64>(perBlock) + scan->inodes_left - 1) * scan->inode_size / fs->blocksize);
        if (scan->blocks_left > fs->inode_blocks_per_group) scan->blocks_left = fs->inode_blocks_per_group;
    }
    return 0;
}

// True both for a group that has been read to its end and for one that needs no reading. The
// descriptor's flag counts only in a lazy scan.
bool group_skipped(ext2_inode_scan scan) {
    if (scan->inodes_left == 0) return true;
    if ((scan->scan_flags & EXT2_SF_DO_LAZY) == 0) return false;
    return (ext2fs_group_desc(scan->fs, scan->current_group)->bg_flags & EXT_BG_INODE_UNINIT) != 0;
}

// Fills the inode buffer with the next stretch of the table (zeros for a bad block).
errcode_t fill_buffer(ext2_inode_scan scan) {
    ext2_filsys fs = scan->fs;
    u32 blocks = scan->inode_buffer_blocks;
    if (blocks > scan->blocks_left) blocks = scan->blocks_left;
    if (blocks == 0) return EXT2_ET_NEXT_INODE_READ;
    // The flag describes the current buffer only, so it is cleared before each fill.
    scan->scan_flags &= ~EXT2_SF_BAD_INODE_BLK;
    if ((scan->scan_flags & EXT2_SF_CHK_BADBLOCKS) != 0) {
        badblocks_list bb = fs->badblocks;
        // The index only moves forward, which relies on the list being in ascending order and on
        // table blocks being visited in rising order.
        while (scan->bad_block_ptr < bb->num && bb->list[scan->bad_block_ptr] < scan->current_block)
            scan->bad_block_ptr++;
        if (scan->bad_block_ptr < bb->num) {
            blk_t bad = bb->list[scan->bad_block_ptr];
            if (bad == scan->current_block) {
                // A bad block is taken alone so that the flag covers exactly its inodes. With 8
                // blocks wanted at 100 and 103 bad, the fills are 100 to 102, then 103 as zeros,
                // then from 104 on.
                blocks = 1;
                scan->scan_flags |= EXT2_SF_BAD_INODE_BLK;
            } else if (bad < static_cast<u64>(scan->current_block) + blocks) {
                blocks = bad - scan->current_block;
            }
        }
    }
    u64 bytes = static_cast<u64>(blocks) * fs->blocksize;
    if ((scan->scan_flags & EXT2_SF_BAD_INODE_BLK) != 0) {
        std::memset(scan->inode_buffer, 0, bytes);
    } else {
        if (scan->current_block == 0 ||
            static_cast<u64>(scan->current_block) + blocks > fs->super->s_blocks_count_lo)
            return EXT2_ET_NEXT_INODE_READ;
        if (io_channel_read_blk(fs->io, scan->current_block, static_cast<int>(blocks), scan->inode_buffer) != 0)
            return EXT2_ET_NEXT_INODE_READ;
    }
    // The position moves only after the fill has worked, so after a failed read it still names the
    // same blocks.
    scan->ptr = scan->inode_buffer;
    scan->bytes_left = static_cast<u32>(bytes);
    scan->current_block += blocks;
    scan->blocks_left -= blocks;
    return 0;
}

// Takes the list into the block callback and the error out of it, since the callback's return
// value can only steer the iteration.
struct ReadBb {
    badblocks_list list;
    errcode_t rc;
};

int mark_bad_block(ext2_filsys fs, blk_t* block, i64 blockcnt, blk_t, int, void* priv) {
    auto* rb = static_cast<ReadBb*>(priv);
    // Negative counts stand for the map blocks of the inode, which are not entries of the list.
    if (blockcnt < 0) return 0;
    if (*block < fs->super->s_first_data_block || *block >= fs->super->s_blocks_count_lo) return 0;
    rb->rc = ext2fs_badblocks_list_add(rb->list, *block);
    return rb->rc != 0 ? BLOCK_ABORT : 0;
}

}  // namespace

errcode_t ext2fs_open_inode_scan(ext2_filsys fs, ext2_inode_scan* ret) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    if (fs->badblocks == nullptr) {
        // A list that cannot be read does not fail the opening: the partial list is freed and the
        // scan runs without bad-block checks.
        if (ext2fs_read_bb_inode(fs, &fs->badblocks) != 0 && fs->badblocks != nullptr) {
            ext2fs_badblocks_list_free(fs->badblocks);
            fs->badblocks = nullptr;
        }
    }
    ext2_inode_scan scan = nullptr;
    // Zeroed memory leaves both buffer pointers null, so closing works after either allocation
    // below has failed.
    if (ext2fs_get_memzero(sizeof(*scan), &scan) != 0) return EXT2_ET_NO_MEMORY;
    scan->magic = EXT2_ET_MAGIC_INODE_SCAN;
    scan->fs = fs;
    scan->inode_size = ext2fs_inode_size(fs->super);
    // Counts the groups after the current one, so a volume of one group starts at 0.
    scan->groups_left = fs->group_desc_count - 1;
    scan->inode_buffer_blocks = kScanBufferBlocks;
    if (ext2fs_has_gdt_csum(fs)) scan->scan_flags |= EXT2_SF_DO_LAZY;
    if (fs->badblocks != nullptr && fs->badblocks->num != 0) scan->scan_flags |= EXT2_SF_CHK_BADBLOCKS;
    if (ext2fs_get_mem(static_cast<u64>(fs->blocksize) * kScanBufferBlocks, &scan->inode_buffer) != 0 ||
        ext2fs_get_mem(scan->inode_size, &scan->temp_buffer) != 0) {
        ext2fs_close_inode_scan(scan);
        return EXT2_ET_NO_MEMORY;
    }
    setup_group(scan);
    *ret = scan;
    return 0;
}

void ext2fs_close_inode_scan(ext2_inode_scan scan) {
    if (scan == nullptr || scan->magic != EXT2_ET_MAGIC_INODE_SCAN) return;
    scan->magic = 0;
    ext2fs_free_mem(&scan->inode_buffer);
    ext2fs_free_mem(&scan->temp_buffer);
    ext2fs_free_mem(&scan);
}

// The function is called when a group is finished or skipped, before the scan moves on. A nonzero
// result ends the call with the scan still on that group, so the next call reports the group
// again.
void ext2fs_set_inode_callback(ext2_inode_scan scan, ext2_scan_done_func done, void* data) {
    scan->done_group = done;
    scan->done_group_data = data;
}

errcode_t ext2fs_get_next_inode_full(ext2_inode_scan scan, ext2_ino_t* ino, Ext2Inode* inode) {
    if (scan == nullptr || scan->magic != EXT2_ET_MAGIC_INODE_SCAN) return EXT2_ET_MAGIC_INODE_SCAN;
    ext2_filsys fs = scan->fs;
    while (group_skipped(scan)) {
        if (scan->done_group != nullptr) {
            errcode_t rc = scan->done_group(fs, scan, scan->current_group, scan->done_group_data);
            if (rc != 0) return rc;
        }
        // The end of the scan is inode number 0 with a return of 0; the caller's inode is left
        // untouched.
        if (scan->groups_left == 0) {
            *ino = 0;
            return 0;
        }
        scan->current_group++;
        scan->groups_left--;
        setup_group(scan);
    }
    if (ext2fs_group_desc(fs, scan->current_group)->bg_inode_table_lo == 0) return EXT2_ET_MISSING_INODE_TABLE;

    bool bad = false;
    const u8* source = nullptr;
    if (scan->bytes_left < scan->inode_size) {
        // An inode that straddles two fills is put together in the temporary buffer.
        u32 have = scan->bytes_left;
        if (have != 0) {
            // The leftover bytes must be saved first because fill_buffer overwrites the buffer
            // from its start and clears the bad-block flag.
            std::memcpy(scan->temp_buffer, scan->ptr, have);
            if ((scan->scan_flags & EXT2_SF_BAD_INODE_BLK) != 0) scan->scan_flags |= EXT2_SF_BAD_EXTRA_BYTES;
        }
        errcode_t rc = fill_buffer(scan);
        if (rc != 0) return rc;
        if (have != 0) {
            u32 need = scan->inode_size - have;
            if (scan->bytes_left < need) return EXT2_ET_NEXT_INODE_READ;
            std::memcpy(scan->temp_buffer + have, scan->ptr, need);
            scan->ptr += need;
            scan->bytes_left -= need;
            bad = (scan->scan_flags & (EXT2_SF_BAD_INODE_BLK | EXT2_SF_BAD_EXTRA_BYTES)) != 0;
            scan->scan_flags &= ~EXT2_SF_BAD_EXTRA_BYTES;
            source = scan->temp_buffer;
        }
    }
    if (source == nullptr) {
        source = scan->ptr;
        bad = (scan->scan_flags & EXT2_SF_BAD_INODE_BLK) != 0;
        scan->ptr += scan->inode_size;
        scan->bytes_left -= scan->inode_size;
    }
    // Copies only the part that Ext2Inode describes; the rest of a larger record on disk is passed
    // over by the step of inode_size.
    std::memcpy(inode, source, sizeof(Ext2Inode));
    scan->inodes_left--;
    scan->current_inode++;
    *ino = scan->current_inode;
    // The scan has already advanced, so a caller may go on after this error. The bytes from the
    // bad block read as zeros.
    return bad ? EXT2_ET_BAD_BLOCK_IN_INODE_TABLE : 0;
}

errcode_t ext2fs_read_bb_inode(ext2_filsys fs, badblocks_list* list) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    InodeRef inode(fs, EXT2_BAD_INO);
    if (!inode.valid()) return EXT2_ET_NO_MEMORY;
    // A list the caller already has is added to; one is created only for a null pointer. Either
    // way it belongs to the caller, after a failure too.
    if (*list == nullptr) {
        errcode_t rc = ext2fs_badblocks_list_create(list, 10);
        if (rc != 0) return rc;
    }
    ReadBb rb{*list, 0};
    errcode_t rc = ext2fs_block_iterate2(fs, inode, BLOCK_FLAG_READ_ONLY, nullptr, mark_bad_block, &rb);
    // An error in the callback stops the iteration by BLOCK_ABORT and is picked up from rb.
    if (rc == 0) rc = rb.rc;
    errcode_t released = inode.release();
    return rc != 0 ? rc : released;
}

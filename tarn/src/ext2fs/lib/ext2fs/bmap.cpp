// Looking up (and, in allocate mode, filling) the volume blocks of logical blocks.
#include <cstring>

#include "ext2fs.h"
#include "tarn/report.h"

using namespace TARN::Ledra2;

namespace {

// Turns a file's logical blocks into volume blocks along two paths: extent trees are read by
// extent_lookup, classic pointer maps by classic_block. ext2fs_bmap answers for one block and
// never allocates, while ext2fs_map_blocks returns a contiguous run and, with BMAP_ALLOC, fills
// holes. Allocation has to keep the block usage counts, the mapping and i_blocks in step, so the
// three are updated close together. The free-block tests read fs->block_map directly, which is why
// ext2fs_map_blocks loads it before allocating.
constexpr const char kSourceTag[] = "ext2fs\\lib\\ext2fs\\block_iterate";

// The upper bound is exclusive: with first data block 1 and 8192 blocks, 1 to 8191 pass. Block 0
// fails only where s_first_data_block is above 0.
bool in_volume(ext2_filsys fs, u64 block) {
    return block >= fs->super->s_first_data_block && block < fs->super->s_blocks_count_lo;
}

// A new zeroed mapping block, counted used and added to i_blocks.
errcode_t new_ind_block(ext2_filsys fs, Ext2Inode* inode, blk_t goal, blk_t* out) {
    blk_t block = 0;
    errcode_t rc = ext2fs_new_block(fs, goal, nullptr, &block);
    if (rc != 0) return rc;
    u8* zero = nullptr;
    if (ext2fs_get_memzero(fs->blocksize, &zero) != 0) return EXT2_ET_NO_MEMORY;
    // The zeroes go to disk before the block is counted or handed out, so each pointer read from
    // it later is a hole and not stale data.
    rc = ext2fs_write_ind_block(fs, block, zero);
    ext2fs_free_mem(&zero);
    if (rc != 0) return rc;
    ext2fs_block_alloc_stats(fs, block, +1);
    (void)ext2fs_iblk_add_blocks(fs, inode, 1);
    *out = block;
    return 0;
}

// The slot of one logical block in a classic map: its value, allocating the data block
// (and mapping blocks on the way) in allocate mode. *physical 0 is a hole.
errcode_t classic_block(ext2_filsys fs, Ext2Inode* inode, u64 lblk, bool alloc, blk_t goal, blk_t* physical,
                        bool* allocated) {
    // Pointers take 4 bytes, so a 1024-byte block holds 256 of them.
    u32 apb = fs->blocksize / 4;
    *physical = 0;
    if (lblk < EXT2_NDIR_BLOCKS) {
        if (inode->i_block[lblk] == 0 && alloc) {
            blk_t b = 0;
            errcode_t rc = ext2fs_new_block(fs, goal, nullptr, &b);
            if (rc != 0) return rc;
            ext2fs_block_alloc_stats(fs, b, +1);
            (void)ext2fs_iblk_add_blocks(fs, inode, 1);
            // A direct slot lives in the in-memory inode, so no mapping block is written here;
            // *allocated lets ext2fs_map_blocks mark the inode dirty.
            inode->i_block[lblk] = b;
            *allocated = true;
        }
        *physical = inode->i_block[lblk];
        return 0;
    }
    u64 rest = lblk - EXT2_NDIR_BLOCKS;
    int levels = 0;
    u64 span = apb;
    // Picks the tree and makes rest the index inside it. With 256 pointers per block, logical
    // block 300 starts with rest 288; the single tree spans 256, so rest falls to 32, span grows
    // to 65536 and the loop stops at level 2.
    for (levels = 1; levels <= 3; ++levels) {
        if (rest < span) break;
        rest -= span;
        span *= apb;
    }
    if (levels > 3) return EXT2_ET_FILE_TOO_BIG;
    le32* slot = &inode->i_block[EXT2_IND_BLOCK + levels - 1];
    u8* buffer = nullptr;
    if (ext2fs_get_mem(fs->blocksize, &buffer) != 0) return EXT2_ET_NO_MEMORY;
    errcode_t rc = 0;
    blk_t current = 0;  // the mapping block whose buffer holds slot
    // Each pass goes one mapping block down. slot points into the inode at first and into buffer
    // afterwards, and each read overwrites buffer, so a changed slot must be written back before
    // the next read.
    for (int level = levels; level >= 1 && rc == 0; --level) {
        if (*slot == 0) {
            // A missing mapping block is a hole in a plain lookup: rc stays 0 and the zero slot
            // leaves *physical at 0.
            if (!alloc) break;
            blk_t b = 0;
            rc = new_ind_block(fs, inode, goal, &b);
            if (rc != 0) break;
            *slot = b;
            // While current is 0 the slot belongs to the inode and there is no block to write.
            if (current != 0) rc = ext2fs_write_ind_block(fs, current, buffer);
            if (rc != 0) break;
        }
        blk_t block = *slot;
        // A pointer outside the volume is refused before it is read, and the error code tells the
        // level.
        if (!in_volume(fs, block)) {
            rc = level == 1 ? EXT2_ET_BAD_IND_BLOCK : level == 2 ? EXT2_ET_BAD_DIND_BLOCK : EXT2_ET_BAD_TIND_BLOCK;
            break;
        }
        rc = ext2fs_read_ind_block(fs, block, buffer);
        if (rc != 0) break;
        current = block;
        // below is the number of data blocks under one entry. For logical block 300 above, level 2
        // has below 256, entry 0 and rest 32; level 1 then has below 1 and entry 32.
        u64 below = 1;
        for (int i = 1; i < level; ++i) below *= apb;
        slot = reinterpret_cast<le32*>(buffer) + rest / below;
        rest %= below;
    }
    if (rc == 0 && current != 0) {
        if (*slot == 0 && alloc) {
            blk_t b = 0;
            rc = ext2fs_new_block(fs, goal, nullptr, &b);
            if (rc == 0) {
                ext2fs_block_alloc_stats(fs, b, +1);
                (void)ext2fs_iblk_add_blocks(fs, inode, 1);
                *slot = b;
                *allocated = true;
                rc = ext2fs_write_ind_block(fs, current, buffer);
            }
        }
        if (rc == 0) *physical = *slot;
    }
    ext2fs_free_mem(&buffer);
    return rc;
}

// Moves the handle to block and reports how many blocks from there share the answer, at most
// count. An uninitialised extent counts as not found but still sets the length. *physical is
// written only when *found becomes true, so callers zero it first.
errcode_t extent_lookup(ext2_extent_handle_t h, u64 block, u32 count, blk_t* physical, u32* length, bool* found) {
    ext2fs_extent e{};
    *found = false;
    errcode_t rc = ext2fs_extent_goto(h, block);
    if (rc == 0) {
        rc = ext2fs_extent_get(h, EXT2_EXTENT_CURRENT, &e);
        if (rc != 0) return rc;
        // An extent at logical 100 with length 50, asked for block 120 and count 64, has 30 blocks
        // left, so the length is 30.
        u64 left = e.e_lblk + e.e_len - block;
        *length = static_cast<u32>(left < count ? left : count);
        if ((e.e_flags & EXT2_EXTENT_FLAGS_UNINIT) == 0) {
            *physical = static_cast<blk_t>(e.e_pblk + (block - e.e_lblk));
            *found = true;
        }
        return 0;
    }
    if (rc != EXT2_ET_EXTENT_NOT_FOUND) return rc;
    // A hole: it ends before the next mapped block.
    u64 end = static_cast<u64>(block) + count;
    // After a miss the handle may stand before or after the hole, so both cases look for the next
    // extent. With block 30, count 64 and the next extent at 40, the length is 10.
    if (ext2fs_extent_get(h, EXT2_EXTENT_CURRENT, &e) == 0) {
        if (e.e_lblk > block && e.e_lblk < end) end = e.e_lblk;
        else if (e.e_lblk <= block && ext2fs_extent_get(h, EXT2_EXTENT_NEXT_LEAF, &e) == 0 && e.e_lblk > block &&
                 e.e_lblk < end)
            end = e.e_lblk;
    }
    *length = static_cast<u32>(end - block);
    return 0;
}

// A run of at least 4 blocks for the hole at block, from the free block first on: the first
// block is mapped through the tree (it may join the extent before it), then that extent
// grows in place over the free blocks after it, counted used as one range, never past the
// longest initialised extent. *done is what was mapped; the caller maps the rest of the
// run block by block, should the extent end early.
errcode_t extend_run(ext2_filsys fs, ext2_extent_handle_t h, blk_t block, blk_t first, u32 run, u32* done) {
    *done = 0;
    // Counted used before the tree changes, because the tree may need blocks of its own and must
    // not be given this one.
    ext2fs_block_alloc_stats(fs, first, +1);
    errcode_t rc = ext2fs_extent_set_bmap(h, block, first, 0);
    if (rc != 0) return rc;
    *done = 1;
    u32 free = run - 1;
    // If the whole range is not free, the free blocks directly after first are counted one by one
    // up to the first used one.
    if (ext2fs_test_block_bitmap_range(fs->block_map, first + 1, free) != 1) {
        free = 0;
        while (free < run - 1 && ext2fs_test_generic_bitmap(fs->block_map, first + 1 + free) == 0) free++;
    }
    if (free == 0) return 0;
    ext2fs_extent e{};
    // The extent is fetched again because mapping first may have merged it into the one before.
    rc = ext2fs_extent_goto(h, block);
    if (rc == 0) rc = ext2fs_extent_get(h, EXT2_EXTENT_CURRENT, &e);
    if (rc != 0) return rc;
    // Only the extent that ends with the block just mapped grows.
    if ((e.e_flags & EXT2_EXTENT_FLAGS_UNINIT) != 0 || e.e_lblk + e.e_len != static_cast<u64>(block) + 1 ||
        e.e_pblk + e.e_len != static_cast<u64>(first) + 1 || e.e_len >= EXT_INIT_MAX_LEN)
        return 0;
    if (free > EXT_INIT_MAX_LEN - e.e_len) free = EXT_INIT_MAX_LEN - e.e_len;
    e.e_len += free;
    rc = ext2fs_extent_replace(h, 0, &e);
    if (rc != 0) return rc;
    // The range is counted used only once the longer extent is stored, so a failed replace leaves
    // these blocks free.
    ext2fs_block_alloc_stats_range(fs, first + 1, free);
    *done += free;
    return 0;
}

}  // namespace

// Looks up one block without changing anything. *physical is 0 for a hole, an uninitialised extent
// or a failed lookup. inode must belong to ino: its flags choose the path, but the extent tree is
// opened by number.
errcode_t ext2fs_bmap(ext2_filsys fs, ext2_ino_t ino, Ext2Inode* inode, u8*, int, u64 block, u64* physical) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    *physical = 0;
    if ((inode->i_flags & EXT4_EXTENTS_FL) != 0) {
        ext2_extent_handle_t h = nullptr;
        errcode_t rc = ext2fs_extent_open(fs, ino, &h);
        if (rc != 0) return rc;
        blk_t p = 0;
        u32 length = 0;
        bool found = false;
        rc = extent_lookup(h, block, 1, &p, &length, &found);
        ext2fs_extent_free(h);
        if (rc == 0 && found) *physical = p;
        return rc;
    }
    blk_t p = 0;
    bool allocated = false;
    errcode_t rc = classic_block(fs, inode, block, false, 0, &p, &allocated);
    if (rc == 0) *physical = p;
    return rc;
}

// Maps from block onwards and stops where volume blocks are no longer consecutive, so *length can
// be below count. physical and length must not be null, allocatedOut may be. A handle passed as
// given forces the extent path and stays with the caller; otherwise one is opened and freed here.
errcode_t ext2fs_map_blocks(ext2_filsys fs, InodeRef& ref, ext2_extent_handle_t given, int flags, blk_t block,
                            u32 count, blk_t* physical, u32* length, int* allocatedOut) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    bool alloc = (flags & BMAP_ALLOC) != 0;
    *physical = 0;
    *length = 0;
    if (allocatedOut != nullptr) *allocatedOut = 0;
    if (count == 0) count = 1;
    // Logical block numbers end at 32 bits: block 0xFFFFFFF0 with count 32 is cut to 16.
    if (static_cast<u64>(block) + count > 0x100000000ull) count = static_cast<u32>(0x100000000ull - block);
    if (alloc && fs->block_map == nullptr) {
        errcode_t rc = read_bitmaps(fs, false, true);
        if (rc != 0) return rc;
    }
    Ext2Inode* inode = ref.inode();
    bool allocated = false;
    errcode_t rc = 0;
    if ((inode->i_flags & EXT4_EXTENTS_FL) != 0 || given != nullptr) {
        ext2_extent_handle_t h = given;
        if (h == nullptr) {
            rc = ext2fs_extent_open(fs, ref.ino(), &h);
            if (rc != 0) return rc;
        }
        bool found = false;
        rc = extent_lookup(h, block, count, physical, length, &found);
        if (rc == 0 && !found) *physical = 0;
        if (rc == 0 && !found && alloc) {
            blk_t goal = 0;
            // Aiming just behind the previous logical block lets its extent grow: if that block
            // sits at 5000, the goal is 5001.
            if (block > 0) {
                u32 prevLength = 0;
                blk_t prev = 0;
                bool prevFound = false;
                if (extent_lookup(h, block - 1, 1, &prev, &prevLength, &prevFound) == 0 && prevFound) goal = prev + 1;
            }
            blk_t first = 0;
            rc = ext2fs_new_block(fs, goal, nullptr, &first);
            if (rc != 0) {
                (void)fs->log;
                if (fs->log != nullptr)
                    (void)fs->log->ErrorMsg(TARN_ERR_NO_SPACE, kSourceTag, 181, "ext4 extents alloc new NOSPACE");
            } else {
                // The run starts as the length of the hole, so it cannot reach the next mapped
                // extent, and is then cut at the end of the volume.
                u32 run = *length;
                u64 room = static_cast<u64>(fs->super->s_blocks_count_lo) - first;
                if (run > room) run = static_cast<u32>(room);
                u32 done = 0;
                if (run >= 4) rc = extend_run(fs, h, block, first, run, &done);
                while (done < run && rc == 0) {
                    blk_t p = first + done;
                    // The first block came from ext2fs_new_block and needs no test; a later one
                    // already in use ends the run.
                    if (done > 0 && ext2fs_test_generic_bitmap(fs->block_map, p) != 0) break;
                    ext2fs_block_alloc_stats(fs, p, +1);
                    rc = ext2fs_extent_set_bmap(h, static_cast<u64>(block) + done, p, 0);
                    if (rc == 0) done++;
                }
                // Blocks mapped before an error are still counted and reported.
                if (done > 0) {
                    (void)ext2fs_iblk_add_blocks(fs, inode, done);
                    allocated = true;
                    *physical = first;
                    *length = done;
                    ref.markDirty();
                }
            }
        }
        if (given == nullptr) ext2fs_extent_free(h);
    } else {
        blk_t first = 0;
        rc = classic_block(fs, inode, block, alloc, 0, &first, &allocated);
        u32 n = rc == 0 ? 1 : 0;
        while (rc == 0 && n < count) {
            blk_t p = 0;
            bool more = false;
            // Allocation only fills further holes; a run continues while blocks follow.
            blk_t goal = first != 0 ? first + n : 0;
            if (first != 0 && alloc) {
                blk_t look = 0;
                bool none = false;
                rc = classic_block(fs, inode, static_cast<u64>(block) + n, false, 0, &look, &none);
                if (rc != 0) break;
                // A hole inside a run is filled only if the adjoining volume block is free;
                // otherwise the run ends here and the hole stays for a later call.
                if (look == 0 && (goal >= fs->super->s_blocks_count_lo ||
                                  ext2fs_test_generic_bitmap(fs->block_map, goal) != 0))
                    break;
            }
            rc = classic_block(fs, inode, static_cast<u64>(block) + n, alloc && first != 0, goal, &p, &more);
            if (rc != 0) break;
            // A run of holes goes on while further holes follow; a mapped run needs exactly first
            // + n.
            if (first == 0 ? p != 0 : p != first + n) break;
            allocated = allocated || more;
            n++;
        }
        // Reaching the limit of the classic map after some blocks shortens the run and is no
        // failure.
        if (rc == EXT2_ET_FILE_TOO_BIG && n > 0) rc = 0;
        *physical = first;
        *length = n;
        if (allocated) ref.markDirty();
    }
    if (allocated) {
        inode->i_mtime = static_cast<u32>(ext2fs_now(fs));
        if (allocatedOut != nullptr) *allocatedOut = 1;
    }
    return rc;
}

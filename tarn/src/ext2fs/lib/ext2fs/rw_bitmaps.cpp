// Loading the block and inode bitmaps from the group bitmap blocks and writing them back;
// a bitmap block directly followed by the other kind's moves in one two-block transfer.
#include <cstring>

#include "ext2fs.h"

using namespace TARN::Ledra2;

namespace {

// With GDT_CSUM, a group carrying the flag and a valid checksum has no bitmap block.
bool uninit(ext2_filsys fs, dgrp_t g, u16 flag) {
    if (!ext2fs_has_gdt_csum(fs)) return false;
    Ext2GroupDesc* gd = ext2fs_group_desc(fs, g);
    // A set flag whose checksum does not match is not believed: the result is false, and
    // read_bitmaps then reads the bitmap from its block.
    return (gd->bg_flags & flag) != 0 && ext2fs_group_desc_csum(fs, g) == gd->bg_checksum;
}

// Copies bytes into the bitmap at bit position (a multiple of 8).
errcode_t put_bits(ext2fs_generic_bitmap map, u64 position, const u8* bytes, u32 count) {
    // Callers copy whole groups, even when the volume ends inside the last one, so the limit is
    // the map's storage up to real_end, not its logical end.
    if (position + static_cast<u64>(count) * 8 > array_capacity_bits(map)) return EXT2_ET_INVALID_ARGUMENT;
    std::memcpy(map->bitmap + position / 8, bytes, count);
    return 0;
}

}  // namespace

u64 array_capacity_bits(ext2fs_generic_bitmap map) {
    // Widening before the arithmetic keeps a map from 0 to 0xFFFFFFFF at 2^32 bits; in 32 bits the
    // + 1 would wrap to 0.
    return static_cast<u64>(map->real_end) - map->start + 1;
}

// Each requested map is freed and rebuilt from disk, so changes not yet written are lost. On
// failure the requested maps end up null, never half filled, because ext2fs_read_bitmaps takes a
// non-null map as loaded.
errcode_t read_bitmaps(ext2_filsys fs, bool inodes, bool blocks) {
    fs->write_bitmaps = ext2fs_write_bitmaps;
    Ext2Super* sb = fs->super;
    errcode_t rc = 0;
    if (blocks) {
        if (fs->block_map != nullptr) ext2fs_free_generic_bitmap(fs->block_map);
        fs->block_map = nullptr;
        rc = ext2fs_allocate_block_bitmap(fs, "block bitmap for ", &fs->block_map);
        if (rc != 0) return rc;
    }
    if (inodes) {
        if (fs->inode_map != nullptr) ext2fs_free_generic_bitmap(fs->inode_map);
        fs->inode_map = nullptr;
        rc = ext2fs_allocate_inode_bitmap(fs, "inode bitmap for ", &fs->inode_map);
        if (rc != 0) {
            if (blocks) {
                // The block map made above is still empty here; left in place it would pass for a
                // loaded one.
                ext2fs_free_generic_bitmap(fs->block_map);
                fs->block_map = nullptr;
            }
            return rc;
        }
    }
    u8* buffer = nullptr;
    // The block bitmap uses the first half and the inode bitmap the second, the order of an
    // adjacent pair on disk, so one two-block read puts both in place.
    if (ext2fs_get_mem(static_cast<u64>(fs->blocksize) * 2, &buffer) != 0) rc = EXT2_ET_NO_MEMORY;
    u32 blockBytes = sb->s_blocks_per_group / 8;
    u32 inodeBytes = sb->s_inodes_per_group / 8;
    u64 blockCount = static_cast<u64>(sb->s_blocks_count_lo);
    for (dgrp_t g = 0; rc == 0 && g < fs->group_desc_count; ++g) {
        Ext2GroupDesc* gd = ext2fs_group_desc(fs, g);
        // Location 0 means there is nothing to read, whether the group is uninitialised or its
        // descriptor names no block.
        blk_t blockLoc = blocks && !uninit(fs, g, EXT_BG_BLOCK_UNINIT) ? static_cast<blk_t>(gd->bg_block_bitmap_lo) : 0;
        blk_t inodeLoc = inodes && !uninit(fs, g, EXT_BG_INODE_UNINIT) ? static_cast<blk_t>(gd->bg_inode_bitmap_lo) : 0;
        if ((blockLoc != 0 && blockLoc >= blockCount) || (inodeLoc != 0 && inodeLoc >= blockCount)) {
            rc = EXT2_ET_INODE_BITMAP_READ;
            break;
        }
        u8* blockData = buffer;
        u8* inodeData = buffer + fs->blocksize;
        if (blockLoc != 0 && inodeLoc != 0 && inodeLoc == blockLoc + 1) {
            if (io_channel_read_blk(fs->io, blockLoc, 2, buffer) != 0) rc = EXT2_ET_INODE_BITMAP_READ;
        } else {
            if (blockLoc != 0 && io_channel_read_blk(fs->io, blockLoc, 1, blockData) != 0)
                rc = EXT2_ET_INODE_BITMAP_READ;
            if (rc == 0 && inodeLoc != 0 && io_channel_read_blk(fs->io, inodeLoc, 1, inodeData) != 0)
                rc = EXT2_ET_INODE_BITMAP_READ;
        }
        if (rc != 0) break;
        if (blocks) {
            // A group without a bitmap block is loaded as entirely in use, so a search of the map
            // finds nothing free in it.
            if (blockLoc == 0) std::memset(blockData, 0xFF, blockBytes);
            // Bit 0 of the map is the first block of group 0. With 8192 blocks per group, group 3
            // starts at bit 24576, which is byte 3072, and takes 1024 bytes.
            rc = put_bits(fs->block_map, static_cast<u64>(g) * sb->s_blocks_per_group, blockData, blockBytes);
        }
        if (rc == 0 && inodes) {
            if (inodeLoc == 0) std::memset(inodeData, 0xFF, inodeBytes);
            rc = put_bits(fs->inode_map, static_cast<u64>(g) * sb->s_inodes_per_group, inodeData, inodeBytes);
        }
    }
    ext2fs_free_mem(&buffer);
    if (rc != 0) {
        if (blocks) {
            ext2fs_free_generic_bitmap(fs->block_map);
            fs->block_map = nullptr;
        }
        if (inodes) {
            ext2fs_free_generic_bitmap(fs->inode_map);
            fs->inode_map = nullptr;
        }
    }
    return rc;
}

errcode_t ext2fs_read_bitmaps(ext2_filsys fs) {
    if (fs->inode_map != nullptr && fs->block_map != nullptr) return 0;
    // Only the missing map is loaded; one already in memory keeps its unsaved changes.
    return read_bitmaps(fs, fs->inode_map == nullptr, fs->block_map == nullptr);
}

// A requested map must not be null, since its magic is read unchecked. Groups go out one by one,
// so an error can leave earlier groups already written; the dirty flags then stay set and a later
// call writes every group again.
errcode_t write_bitmaps(ext2_filsys fs, bool inodes, bool blocks) {
    if ((fs->flags & EXT2_FLAG_RW) == 0) return EXT2_ET_RO_FILSYS;
    Ext2Super* sb = fs->super;
    if (blocks && fs->block_map->magic != EXT2_ET_MAGIC_BLOCK_BITMAP) return EXT2_ET_MAGIC_BLOCK_BITMAP;
    if (inodes && fs->inode_map->magic != EXT2_ET_MAGIC_INODE_BITMAP) return EXT2_ET_MAGIC_INODE_BITMAP;
    u8* buffer = nullptr;
    if (ext2fs_get_mem(static_cast<u64>(fs->blocksize) * 2, &buffer) != 0) return EXT2_ET_NO_MEMORY;
    // Bytes of a bitmap block beyond the group's own bits go to disk as ones. One fill is enough,
    // as each group overwrites the same leading bytes.
    std::memset(buffer, 0xFF, static_cast<u64>(fs->blocksize) * 2);
    u32 blockBytes = sb->s_blocks_per_group / 8;
    u32 inodeBytes = (sb->s_inodes_per_group + 7) / 8;
    errcode_t rc = 0;
    for (dgrp_t g = 0; rc == 0 && g < fs->group_desc_count; ++g) {
        Ext2GroupDesc* gd = ext2fs_group_desc(fs, g);
        // Here the flag alone decides, without the checksum. Bits changed in a flagged group reach
        // the disk only if the flag is cleared first.
        bool writeBlock = blocks && !(ext2fs_has_gdt_csum(fs) && (gd->bg_flags & EXT_BG_BLOCK_UNINIT) != 0);
        bool writeInode = inodes && !(ext2fs_has_gdt_csum(fs) && (gd->bg_flags & EXT_BG_INODE_UNINIT) != 0);
        blk_t blockLoc = gd->bg_block_bitmap_lo;
        blk_t inodeLoc = gd->bg_inode_bitmap_lo;
        // Unlike in reading, location 0 is an error here, as the write would land on block 0.
        if ((writeBlock && (blockLoc == 0 || blockLoc >= sb->s_blocks_count_lo)) ||
            (writeInode && (inodeLoc == 0 || inodeLoc >= sb->s_blocks_count_lo))) {
            rc = EXT2_ET_INODE_BITMAP_WRITE;
            break;
        }
        if (writeBlock) {
            u64 position = static_cast<u64>(g) * sb->s_blocks_per_group;
            if (position + static_cast<u64>(blockBytes) * 8 > array_capacity_bits(fs->block_map)) {
                rc = EXT2_ET_INVALID_ARGUMENT;
                break;
            }
            std::memcpy(buffer, fs->block_map->bitmap + position / 8, blockBytes);
            if (g + 1 == fs->group_desc_count) {
                // Bits past the volume's end are set in the buffer only, not in the map. With
                // 20000 blocks, first data block 1 and 8192 per group, rest is 19999 % 8192 =
                // 3615, so bits from 3615 on become ones. A rest of 0 means the last group is
                // full.
                u32 rest = (sb->s_blocks_count_lo - sb->s_first_data_block) % sb->s_blocks_per_group;
                if (rest != 0)
                    for (u32 bit = rest; bit < fs->blocksize * 8; ++bit)
                        buffer[bit >> 3] = static_cast<u8>(buffer[bit >> 3] | (1u << (bit & 7)));
            }
        }
        if (writeInode) {
            u64 position = static_cast<u64>(g) * sb->s_inodes_per_group;
            if (position + sb->s_inodes_per_group > array_capacity_bits(fs->inode_map)) {
                rc = EXT2_ET_INVALID_ARGUMENT;
                break;
            }
            std::memcpy(buffer + fs->blocksize, fs->inode_map->bitmap + position / 8, inodeBytes);
        }
        if (writeBlock && writeInode && inodeLoc == blockLoc + 1) {
            if (io_channel_write_blk(fs->io, blockLoc, 2, buffer) != 0) rc = EXT2_ET_INODE_BITMAP_WRITE;
        } else {
            if (writeBlock && io_channel_write_blk(fs->io, blockLoc, 1, buffer) != 0)
                rc = EXT2_ET_INODE_BITMAP_WRITE;
            if (rc == 0 && writeInode && io_channel_write_blk(fs->io, inodeLoc, 1, buffer + fs->blocksize) != 0)
                rc = EXT2_ET_INODE_BITMAP_WRITE;
        }
    }
    ext2fs_free_mem(&buffer);
    if (rc != 0) return rc;
    // Cleared only once every group has been written.
    if (blocks) fs->flags &= ~EXT2_FLAG_BB_DIRTY;
    if (inodes) fs->flags &= ~EXT2_FLAG_IB_DIRTY;
    return 0;
}

errcode_t ext2fs_write_bitmaps(ext2_filsys fs) {
    bool inodes = fs->inode_map != nullptr && (fs->flags & EXT2_FLAG_IB_DIRTY) != 0;
    bool blocks = fs->block_map != nullptr && (fs->flags & EXT2_FLAG_BB_DIRTY) != 0;
    // With nothing dirty this succeeds even on a read-only handle, because the RW check is in
    // write_bitmaps.
    if (!inodes && !blocks) return 0;
    return write_bitmaps(fs, inodes, blocks);
}

// The result is the map's own storage, not a copy, and is valid only until the map is freed or
// reloaded. Bit 0 stands for block *start.
const u8* ext2fs_get_block_bitmap_bits(ext2_filsys fs, u8* copy, u32* start, u32* end) {
    if (fs->block_map == nullptr && read_bitmaps(fs, false, true) != 0) return nullptr;
    ext2fs_block_bitmap map = fs->block_map;
    if (start != nullptr) *start = map->start;
    if (end != nullptr) *end = map->end;
    if (copy != nullptr) {
        Ext2Super* sb = fs->super;
        u64 bytes = (static_cast<u64>(sb->s_blocks_count_lo) + 7) / 8;
        u64 have = array_capacity_bits(map) / 8;
        // The byte count also covers blocks before the first data block, so it can exceed the map:
        // 8193 blocks give 1025 bytes. The cap stops the read at the map's storage.
        std::memcpy(copy, map->bitmap, bytes < have ? bytes : have);
        if (ext2fs_has_gdt_csum(fs)) {
            u32 groupBytes = sb->s_blocks_per_group / 8;
            for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
                if (!uninit(fs, g, EXT_BG_BLOCK_UNINIT)) continue;
                u64 at = static_cast<u64>(g) * groupBytes;
                if (at >= bytes) break;
                u64 n = at + groupBytes > bytes ? bytes - at : groupBytes;
                // Uninitialised groups appear free in the copy, while the returned map keeps the
                // ones set at loading. The last group is cut to the copy's size: with 2500 bytes
                // and 1024 per group, group 2 clears 452.
                std::memset(copy + at, 0, n);
            }
        }
    }
    return map->bitmap;
}

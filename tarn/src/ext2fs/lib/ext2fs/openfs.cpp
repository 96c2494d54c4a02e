// Opening a volume: the superblock checks, the geometry and the group descriptors.
#include <cstring>

#include "ext2fs.h"

using namespace TARN::Ledra2;

namespace {

// Opens the volume through the I/O manager and turns its superblock into a handle. The order is
// fixed: the superblock is read in 1024-byte blocks and checked, the channel is switched to the
// volume's block size, the group count is derived, and the descriptors are read into one array.
// Each check guards arithmetic or reads after it. Once the handle is allocated, every failure goes
// through open_fail, which frees it, so the caller gets a handle only after the last step.
errcode_t open_fail(ext2_filsys fs, errcode_t rc) {
    ext2fs_free(fs);
    return rc;
}

}  // namespace

errcode_t ext2fs_open2(const char* options, ext2_filsys* ret, api::ILog* log) {
    io_manager manager = rwblock_io_manager;
    if (manager == nullptr || manager->magic != EXT2_ET_MAGIC_IO_MANAGER) return EXT2_ET_MAGIC_IO_MANAGER;
    *ret = nullptr;
    ext2_filsys fs = nullptr;
    if (ext2fs_get_memzero(sizeof(*fs), &fs) != 0) return EXT2_ET_NO_MEMORY;
    fs->magic = EXT2_ET_MAGIC_EXT2FS_FILSYS;
    fs->flags = EXT2_FLAG_RW | EXT2_FLAG_MASTER_SB_ONLY;
    // Octal: ext2fs_mkdir turns 0777 into 0755 with it.
    fs->umask = 022;
    fs->log = log;
    if (ext2fs_get_memzero(1, &fs->device_name) != 0) return open_fail(fs, EXT2_ET_NO_MEMORY);

    errcode_t rc = manager->open(fs->device_name, IO_FLAG_RW, &fs->io);
    if (rc != 0) return open_fail(fs, rc);
    if (options != nullptr) {
        rc = io_channel_set_options(fs->io, options);
        if (rc != 0) return open_fail(fs, rc);
    }
    fs->image_io = fs->io;
    // Lets code that has only the channel find its handle.
    fs->io->app_data = fs;

    if (ext2fs_get_mem(1024, &fs->super) != 0) return open_fail(fs, EXT2_ET_NO_MEMORY);
    // The superblock starts at byte 1024 whatever the block size, which is block 1 at this
    // setting.
    rc = io_channel_set_blksize(fs->io, 1024);
    if (rc != 0) return open_fail(fs, rc);
    if (ext2fs_get_mem(1024, &fs->orig_super) != 0) return open_fail(fs, EXT2_ET_NO_MEMORY);
    // A negative count is a length in bytes.
    rc = io_channel_read_blk(fs->io, 1, -1024, fs->super);
    if (rc != 0) return open_fail(fs, rc);
    std::memcpy(fs->orig_super, fs->super, 1024);

    Ext2Super* sb = fs->super;
    if (sb->s_block_group_nr != 0) return open_fail(fs, EXT2_ET_BAD_MAGIC);
    if (sb->s_magic != EXT2_SUPER_MAGIC) return open_fail(fs, EXT2_ET_BAD_MAGIC);
    if (sb->s_rev_level > 1) return open_fail(fs, EXT2_ET_REV_TOO_HIGH);
    if ((sb->s_feature_incompat & ~EXT2_LIB_FEATURE_INCOMPAT_SUPP) != 0)
        return open_fail(fs, EXT2_ET_UNSUPP_FEATURE);
    // These features would still permit reading, but the handle is opened for writing.
    if ((sb->s_feature_ro_compat & ~EXT2_LIB_FEATURE_RO_COMPAT_SUPP) != 0)
        return open_fail(fs, EXT2_ET_RO_UNSUPP_FEATURE);
    if ((sb->s_feature_incompat & EXT_INCOMPAT_JOURNAL_DEV) != 0) return open_fail(fs, EXT2_ET_UNSUPP_FEATURE);
    // Must come before the block size is computed, because it bounds the shift.
    if (sb->s_log_block_size > EXT2_MAX_BLOCK_LOG_SIZE - 10) return open_fail(fs, EXT2_ET_CORRUPT_SUPERBLOCK);
    if (sb->s_rev_level != 0 && sb->s_inode_size < 128) return open_fail(fs, EXT2_ET_CORRUPT_SUPERBLOCK);
    u32 inodeSize = ext2fs_inode_size(sb);
    // The inode size must also fit a block and be a power of two for the tables to be
    // walked by whole records.
    if ((inodeSize & (inodeSize - 1)) != 0) return open_fail(fs, EXT2_ET_CORRUPT_SUPERBLOCK);

    fs->blocksize = 1024u << sb->s_log_block_size;
    if (inodeSize > fs->blocksize) return open_fail(fs, EXT2_ET_CORRUPT_SUPERBLOCK);
    fs->fragsize = sb->s_log_cluster_size < 22 ? static_cast<i32>(1024u << sb->s_log_cluster_size) : 0;
    // Rounded up to whole blocks: 8192 inodes of 256 bytes take 512 blocks of 4096.
    fs->inode_blocks_per_group = static_cast<u32>(
        (static_cast<u64>(sb->s_inodes_per_group) * inodeSize + fs->blocksize - 1) / fs->blocksize);
    rc = io_channel_set_blksize(fs->io, static_cast<int>(fs->blocksize));
    if (rc != 0) return open_fail(fs, rc);

    if (sb->s_inodes_per_group == 0) return open_fail(fs, EXT2_ET_CORRUPT_SUPERBLOCK);
    fs->icache = InodeCache::alloc(fs);
    if (fs->icache == nullptr) return open_fail(fs, EXT2_ET_NO_MEMORY);

    // The last test keeps the subtraction in the group count from wrapping, and the first keeps
    // its division from dividing by zero.
    if (sb->s_blocks_per_group == 0 || sb->s_blocks_per_group > 0xFFF8 ||
        fs->inode_blocks_per_group > 65536 - fs->blocksize / inodeSize ||
        fs->blocksize / EXT2_DESC_SIZE == 0 || sb->s_first_data_block >= sb->s_blocks_count_lo)
        return open_fail(fs, EXT2_ET_CORRUPT_SUPERBLOCK);
    // Every group's bitmap must fit its block.
    if (sb->s_blocks_per_group > fs->blocksize * 8 || sb->s_inodes_per_group > fs->blocksize * 8)
        return open_fail(fs, EXT2_ET_CORRUPT_SUPERBLOCK);

    // A partial last group counts as a group: 20480 blocks in groups of 8192 give 3.
    u64 groups = (static_cast<u64>(sb->s_blocks_count_lo) - sb->s_first_data_block +
                  sb->s_blocks_per_group - 1) / sb->s_blocks_per_group;
    fs->group_desc_count = static_cast<u32>(groups);
    // The product is formed in 64 bits, so a wrapped inode count cannot match by chance.
    if (groups * sb->s_inodes_per_group != sb->s_inodes_count) return open_fail(fs, EXT2_ET_CORRUPT_SUPERBLOCK);

    u32 perBlock = ext2fs_descs_per_block(fs);
    fs->desc_blocks = (fs->group_desc_count + perBlock - 1) / perBlock;
    rc = ext2fs_get_array(fs->desc_blocks, fs->blocksize, &fs->group_desc);
    if (rc != 0) return open_fail(fs, rc);

    // Without meta_bg all descriptor blocks follow the superblock and the loop below has nothing
    // to do; with it, only the first s_first_meta_bg do.
    u32 firstMetaBg = ext2fs_has_meta_bg(fs) ? static_cast<u32>(sb->s_first_meta_bg) : fs->desc_blocks;
    // Keeps the read within the array, which has room for desc_blocks.
    if (firstMetaBg > fs->desc_blocks) firstMetaBg = fs->desc_blocks;
    if (firstMetaBg != 0) {
        rc = io_channel_read_blk(fs->io, static_cast<u64>(sb->s_first_data_block) + 1,
                                 static_cast<int>(firstMetaBg), fs->group_desc);
        if (rc != 0) return open_fail(fs, rc);
    }
    for (u32 i = firstMetaBg; i < fs->desc_blocks; ++i) {
        dgrp_t group = i * perBlock;
        // A later descriptor block lies in the first group it describes, behind the superblock
        // copy if there is one. With 128 descriptors per block, descriptor block 2 is in group
        // 256.
        u64 block = static_cast<u64>(sb->s_first_data_block) + (ext2fs_bg_has_super(fs, group) ? 1 : 0) +
                    static_cast<u64>(sb->s_blocks_per_group) * group;
        rc = io_channel_read_blk(fs->io, block, 1, fs->group_desc + static_cast<u64>(i) * fs->blocksize);
        if (rc != 0) return open_fail(fs, rc);
    }
    fs->stride = sb->s_raid_stride;
    *ret = fs;
    return 0;
}

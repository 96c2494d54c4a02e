// The ext2fs library's handle and I/O channel over real images: open and its refusals,
// geometry against dumpe2fs, flush with and without the primary-only flag, the
// descriptor checksums and check, and the channel's option text and one-block cache.
#include <gtest/gtest.h>

#include <cstring>

#include "ext2fs_volume.h"

namespace {

using enginetest::Ext2Volume;
using enginetest::MakeExt;

constexpr u64 kMiB = 1024 * 1024;

// One mke2fs option set and the code the open must return for it. An rc of 0 means the volume
// opens and goes on to the comparison with dumpe2fs.
struct OpenCase {
    const char* name;
    std::vector<std::string> options;
    errcode_t rc;
};

class Ext2OpenTest : public ::testing::TestWithParam<OpenCase> {};

// The image's bytes are kept before the open and compared after the close, so a stray write fails
// the test even if it leaves a valid volume. A refused volume ends early, as there is no handle to
// compare.
TEST_P(Ext2OpenTest, OpensOrRefusesAndMatchesDumpe2fs) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    const OpenCase& c = GetParam();
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 4 * kMiB, c.options);
    std::string before = support::ReadFile(image);
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), c.rc);
    if (c.rc != 0) {
        EXPECT_EQ(v.fs, nullptr);
        // Counted while the volume object still lives, so a failed open must already have given
        // back what it allocated.
        EXPECT_EQ(v.host.memory.Outstanding(), 0u);
        return;
    }
    ext2_filsys fs = v.fs;
    EXPECT_EQ(fs->blocksize, enginetest::DumpNumber(image, "Block size"));
    EXPECT_EQ(fs->group_desc_count, enginetest::DumpGroups(image).size());
    EXPECT_EQ(fs->super->s_inodes_count, enginetest::DumpNumber(image, "Inode count"));
    // An exact match: a fresh handle is writable and limited to the primary superblock, and no
    // further flag, such as the dirty one, may be set.
    EXPECT_EQ(fs->flags, EXT2_FLAG_RW | EXT2_FLAG_MASTER_SB_ONLY);
    EXPECT_EQ(fs->umask, 022u);
    EXPECT_EQ(std::memcmp(fs->super, fs->orig_super, 1024), 0);
    EXPECT_EQ(ext2fs_check_desc(fs), 0u);
    auto groups = enginetest::DumpGroups(image);
    for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
        // Without the descriptor checksum feature there is no stored value to compare, so those
        // volumes skip this check.
        if (ext2fs_has_gdt_csum(fs)) {
            EXPECT_EQ(ext2fs_group_desc_csum(fs, g), groups[g].csum) << g;
        }
        // The low half is the whole count here, because a volume with the 64bit feature is refused
        // at open.
        EXPECT_EQ(ext2fs_group_desc(fs, g)->bg_free_blocks_count_lo, groups[g].freeBlocks);
    }
    ext2_ino_t dirs = 0;
    EXPECT_EQ(ext2fs_get_num_dirs(fs, &dirs), 0u);
    EXPECT_EQ(dirs, 2u);  // the root and lost+found
    // Closing an unchanged volume writes nothing.
    EXPECT_EQ(v.Close(), 0u);
    EXPECT_TRUE(support::ReadFile(image) == before);
}

// Five volumes open and four are refused. 64bit and mmp are incompatible features, metadata_csum
// and bigalloc read-only compatible ones, hence the two codes. Each refused case switches off the
// other features that could refuse it first, so the code can be traced to the one feature it is
// named for. The names become test names, which gtest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Volumes, Ext2OpenTest,
    ::testing::Values(
        OpenCase{"Ext2OneKiB", {"-t", "ext2", "-b", "1024"}, 0},
        OpenCase{"Ext3FourKiB", {"-t", "ext3", "-b", "4096"}, 0},
        OpenCase{"Ext4GdtCsum", enginetest::Ext4LibOptions(), 0},
        OpenCase{"Ext4MetaBg", {"-t", "ext4", "-b", "1024", "-O", "^64bit,^metadata_csum,uninit_bg,^resize_inode,meta_bg"}, 0},
        OpenCase{"Revision0", {"-t", "ext2", "-r", "0"}, 0},
        OpenCase{"SixtyFourBit", {"-t", "ext4", "-O", "64bit,^metadata_csum"}, EXT2_ET_UNSUPP_FEATURE},
        OpenCase{"MetadataCsum", {"-t", "ext4", "-O", "^64bit,metadata_csum"}, EXT2_ET_RO_UNSUPP_FEATURE},
        OpenCase{"Bigalloc", {"-t", "ext4", "-O", "^64bit,^metadata_csum,bigalloc", "-C", "16384"}, EXT2_ET_RO_UNSUPP_FEATURE},
        OpenCase{"Mmp", {"-t", "ext4", "-O", "^64bit,^metadata_csum,mmp"}, EXT2_ET_UNSUPP_FEATURE}),
    [](const auto& info) { return std::string(info.param.name); });

// One field of a good superblock overwritten with a bad value. The size is 2 or 4 bytes, and a
// 2-byte value must fit in 16 bits because the upper half is not written.
struct Patch {
    const char* name;
    u32 offset;  // inside the superblock
    u32 size;
    u32 value;
    errcode_t rc;
};

class Ext2CorruptSuperTest : public ::testing::TestWithParam<Patch> {};

// Each case damages a single field of an otherwise good ext2 volume, so the code returned belongs
// to that field's check. No handle and no memory may remain after the refusal.
TEST_P(Ext2CorruptSuperTest, RefusedWithItsCode) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    const Patch& p = GetParam();
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 2 * kMiB, {"-t", "ext2", "-b", "1024"});
    u8 bytes[4];
    // The value is stored low byte first and the patch takes the first p.size bytes, so 0xEF54
    // with size 2 writes 54 EF.
    TARN::StoreLe32(bytes, p.value);
    // The primary superblock starts at byte 1024 for every block size, so the magic at 0x38 lies
    // at byte 1080 of the image.
    support::PatchFile(image, 1024 + p.offset, bytes, p.size);
    Ext2Volume v;
    EXPECT_EQ(v.Open(image), p.rc);
    EXPECT_EQ(v.fs, nullptr);
    EXPECT_EQ(v.host.memory.Outstanding(), 0u);
}

// The values sit just past or well outside what a 2 MiB volume of 1 KiB blocks allows. The right
// magic is 0xEF53; a block log of 7 means 1024 << 7, or 128 KiB blocks; an inode size of 200 is no
// power of two. One bitmap block has 8192 bits, fewer than 0x10000 inodes or 0xFFF9 blocks per
// group, and first data block 0x10000 lies beyond the volume's 2048 blocks. JournalDev sets the
// external journal bit 8 beside the file type bit 2.
INSTANTIATE_TEST_SUITE_P(
    Superblocks, Ext2CorruptSuperTest,
    ::testing::Values(Patch{"GroupNumber", 0x5A, 2, 1, EXT2_ET_BAD_MAGIC},
                      Patch{"Magic", 0x38, 2, 0xEF54, EXT2_ET_BAD_MAGIC},
                      Patch{"Revision", 0x4C, 4, 2, EXT2_ET_REV_TOO_HIGH},
                      Patch{"BlockLog7", 0x18, 4, 7, EXT2_ET_CORRUPT_SUPERBLOCK},
                      Patch{"InodeSizeSmall", 0x58, 2, 64, EXT2_ET_CORRUPT_SUPERBLOCK},
                      Patch{"InodeSizeOdd", 0x58, 2, 200, EXT2_ET_CORRUPT_SUPERBLOCK},
                      Patch{"InodesPerGroup0", 0x28, 4, 0, EXT2_ET_CORRUPT_SUPERBLOCK},
                      Patch{"InodesPerGroupHuge", 0x28, 4, 0x10000, EXT2_ET_CORRUPT_SUPERBLOCK},
                      Patch{"BlocksPerGroup0", 0x20, 4, 0, EXT2_ET_CORRUPT_SUPERBLOCK},
                      Patch{"BlocksPerGroupBig", 0x20, 4, 0xFFF9, EXT2_ET_CORRUPT_SUPERBLOCK},
                      Patch{"FirstDataBlock", 0x14, 4, 0x10000, EXT2_ET_CORRUPT_SUPERBLOCK},
                      Patch{"InodeCount", 0x00, 4, 7, EXT2_ET_CORRUPT_SUPERBLOCK},
                      Patch{"JournalDev", 0x60, 4, 0xA, EXT2_ET_UNSUPP_FEATURE}),
    [](const auto& info) { return std::string(info.param.name); });

// The largest block size that opens: its log is 6, and the corrupt superblock cases refuse 7.
// 65536 also no longer fits in 16 bits, so a size or offset cut to that width would become 0.
TEST(Ext2Handle, SixtyFourKiBBlocksOpen) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 8 * kMiB, {"-t", "ext2", "-b", "65536"});
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    EXPECT_EQ(v.fs->blocksize, 65536u);
    EXPECT_EQ(ext2fs_check_desc(v.fs), 0u);
}

// Two rounds on one image. The first leaves the primary-only flag set by the open and must not
// touch the copy in group 1; the second clears it and must write the copies in groups 1 and 3.
TEST(Ext2Handle, FlushWritesPrimaryOnlyOrEveryCopy) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    // 1 KiB blocks, 8192 per group: groups 0..3, copies in 1 and 3.
    MakeExt(image, 32 * kMiB, {"-t", "ext2", "-b", "1024"});
    // With 1 KiB blocks the first data block is 1, so group g starts at block g * 8192 + 1, and
    // its superblock copy is that first block.
    const u64 copy1 = (8193ull) * 1024;
    std::string backupBefore = support::ReadFile(image).substr(copy1, 1024);
    {
        Ext2Volume v;
        ASSERT_EQ(v.Open(image), 0u);
        std::memcpy(v.fs->super->s_volume_name, "primary", 8);
        // The name was changed directly in memory, so the flag has to tell the close that there is
        // something to write.
        v.fs->flags |= EXT2_FLAG_DIRTY;
        ASSERT_EQ(v.Close(), 0u);
    }
    EXPECT_EQ(support::DumpeField(image, "Filesystem volume name"), "primary");
    EXPECT_TRUE(support::ReadFile(image).substr(copy1, 1024) == backupBefore) << "a copy was written";
    support::ExpectFsckClean(image);
    {
        Ext2Volume v;
        ASSERT_EQ(v.Open(image), 0u);
        v.fs->flags &= ~EXT2_FLAG_MASTER_SB_ONLY;
        // Seven bytes include the terminating zero, which cuts off the longer name left by the
        // first round.
        std::memcpy(v.fs->super->s_volume_name, "copies", 7);
        ASSERT_EQ(ext2fs_flush(v.fs, true), 0u);
        // The copies on disk carry their own group number and a cleared valid bit. The handle's
        // superblock must not keep those values after the flush, or later writes of the primary
        // would carry them.
        EXPECT_EQ(v.fs->super->s_block_group_nr, 0u);
        EXPECT_NE(v.fs->super->s_state & 1, 0);
        ASSERT_EQ(v.Close(), 0u);
    }
    std::string after = support::ReadFile(image);
    auto* copy = reinterpret_cast<const Ext2Super*>(after.data() + copy1);
    EXPECT_EQ(copy->s_block_group_nr, 1u);
    // Bit 0 of the state marks a cleanly unmounted volume; it is clear in the copy although it is
    // set in the handle.
    EXPECT_EQ(copy->s_state & 1, 0);
    EXPECT_EQ(std::memcmp(copy->s_volume_name, "copies", 7), 0);
    // Group 3 starts at block 3 * 8192 + 1 = 24577. Groups 0 and 2 are passed over: one holds the
    // primary, the other has no copy.
    auto* copy3 = reinterpret_cast<const Ext2Super*>(after.data() + (3 * 8192ull + 1) * 1024);
    EXPECT_EQ(copy3->s_block_group_nr, 3u);
    auto* primary = reinterpret_cast<const Ext2Super*>(after.data() + 1024);
    EXPECT_EQ(primary->s_block_group_nr, 0u);
    EXPECT_EQ(primary->s_wtime, 1700000200u);
    support::ExpectFsckClean(image);
}

TEST(Ext2Handle, GeometryAndMemoryRules) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 2 * kMiB, {"-t", "ext2", "-b", "1024"});
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    std::vector<u32> withSuper;
    // The volume has a single group, so the answer for higher numbers rests on the number alone.
    // Sparse superblocks lie in groups 0 and 1 and in the powers of 3, 5 and 7, which below 130
    // gives the eleven groups expected.
    for (u32 g = 0; g < 130; ++g)
        if (ext2fs_bg_has_super(v.fs, g)) withSuper.push_back(g);
    EXPECT_EQ(withSuper, (std::vector<u32>{0, 1, 3, 5, 7, 9, 25, 27, 49, 81, 125}));
    // Starts out non-null so that the check below proves the failed call cleared it.
    void* p = reinterpret_cast<void*>(1);
    // 0x10000 * 0x10000 is 2^32, which wraps to 0 in 32 bits; the request must be refused rather
    // than turned into a tiny allocation.
    EXPECT_EQ(ext2fs_get_array(0x10000, 0x10000, &p), EXT2_ET_NO_MEMORY);
    EXPECT_EQ(p, nullptr);
    // Geometry of group 0: superblock, descriptors and reserve, then the group's tables.
    blk_t super = 9;
    blk_t oldDesc = 0;
    // The last two outputs are null, so the call must accept a caller that does not want them.
    u32 count = ext2fs_super_and_bgd_loc(v.fs, 0, &super, &oldDesc, nullptr, nullptr);
    EXPECT_EQ(super, 1u);
    EXPECT_EQ(oldDesc, 2u);
    // What is left of group 0 for data: all blocks less the boot block before the first data
    // block, the superblock, the descriptors, their reserve, the two bitmaps and the inode table.
    EXPECT_EQ(count, v.fs->super->s_blocks_count_lo - 1 - 1 - v.fs->desc_blocks -
                         v.fs->super->s_reserved_gdt_blocks - 2 - v.fs->inode_blocks_per_group);
    // The handle's records refuse strangers.
    struct_ext2_filsys stranger{};
    // A zeroed record lacks the magic number, so flush and close return the magic error. The free
    // calls return nothing; there the test is that a record without the magic, or a null pointer,
    // does no harm.
    EXPECT_EQ(ext2fs_flush(&stranger, true), EXT2_ET_MAGIC_EXT2FS_FILSYS);
    EXPECT_EQ(ext2fs_close(&stranger), EXT2_ET_MAGIC_EXT2FS_FILSYS);
    ext2fs_free(&stranger);
    ext2fs_free(nullptr);
}

// Group 1 is damaged in memory one field at a time, and each misplaced table has its own code.
TEST(Ext2Handle, CheckDescFindsMisplacedTables) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 16 * kMiB, {"-t", "ext2", "-b", "1024"});
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    Ext2GroupDesc* gd1 = ext2fs_group_desc(v.fs, 1);
    u32 saved = gd1->bg_inode_bitmap_lo;
    gd1->bg_inode_bitmap_lo = gd1->bg_block_bitmap_lo;
    EXPECT_EQ(ext2fs_check_desc(v.fs), EXT2_ET_GDESC_BAD_INODE_MAP);
    gd1->bg_inode_bitmap_lo = saved;
    // The last block is itself inside the volume, but a table of several blocks starting there
    // runs past the end.
    gd1->bg_inode_table_lo = v.fs->super->s_blocks_count_lo - 1;
    EXPECT_EQ(ext2fs_check_desc(v.fs), EXT2_ET_GDESC_BAD_INODE_TABLE);
    gd1->bg_block_bitmap_lo = 1;  // the superblock
    // The inode table is still misplaced here, so this also shows that the block bitmap is
    // reported before it.
    EXPECT_EQ(ext2fs_check_desc(v.fs), EXT2_ET_GDESC_BAD_BLOCK_MAP);
}

TEST(Ext2Handle, DuplicateSharesChannelAndCache) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 4 * kMiB, {"-t", "ext2", "-b", "1024"});
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    // The bitmaps are read first so that the duplicate has a block map to copy.
    ASSERT_EQ(ext2fs_read_bitmaps(v.fs), 0u);
    ext2_filsys copy = nullptr;
    ASSERT_EQ(ext2fs_dup_handle(v.fs, &copy), 0u);
    EXPECT_EQ(copy->io, v.fs->io);
    EXPECT_EQ(copy->io->refcount, 2);
    EXPECT_EQ(copy->icache->refcount, 2);
    EXPECT_NE(copy->super, v.fs->super);
    EXPECT_NE(copy->block_map, v.fs->block_map);
    // The copied map must point to its new owner; a pointer left on the source handle would tie
    // the copy to the wrong volume.
    EXPECT_EQ(copy->block_map->fs, copy);
    // Freeing the duplicate drops its references only: channel and inode cache go back to a count
    // of 1 and stay usable by the first handle.
    ext2fs_free(copy);
    EXPECT_EQ(v.fs->io->refcount, 1);
    EXPECT_EQ(v.fs->icache->refcount, 1);
}

// The I/O channel alone over a device.
struct Channel {
    host::CHost host;
    host::CFileDevice* device = nullptr;
    io_channel io = nullptr;
    explicit Channel(const std::string& image) {
        std::string error;
        device = host::CFileDevice::Open(image, {}, &error);
        EXPECT_NE(device, nullptr) << error;
        // The open takes no device and the name is empty; the device arrives through the option
        // text in the next call, so a channel cannot transfer anything between the two.
        EXPECT_EQ(rwblock_io_manager->open("", IO_FLAG_RW, &io), 0u);
        EXPECT_EQ(io_channel_set_options(io, enginetest::RwBlockOption(device).c_str()), 0u);
    }
    // Extra references are dropped before the last close. The device is released after that,
    // because the last close may still write the cached block to it.
    ~Channel() {
        while (io != nullptr && io->refcount > 1) (void)io_channel_close(io);
        if (io != nullptr) (void)io_channel_close(io);
        device->Release();
    }
};

TEST(Ext2Channel, OptionText) {
    support::TempDir dir;
    std::string image = dir.File("raw.img");
    support::MakeImage(image, 64 * 1024);
    Channel c(image);
    char text[64];
    // The prefix is eleven characters long, so the digits start at text + 11. At most sixteen
    // digits follow, well within the buffer.
    std::snprintf(text, sizeof(text), "rw_block=0X%llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(c.device)));
    // Mixed-case digits with the upper-case prefix.
    for (char* p = text + 11; *p != 0; p += 2)
        if (*p >= 'A' && *p <= 'F') *p = static_cast<char>(*p - 'A' + 'a');
    EXPECT_EQ(io_channel_set_options(c.io, text), 0u);
    EXPECT_EQ(c.io->device, c.device);
    EXPECT_EQ(c.io->sector_size, 512);
    // In order: a character that is no hex digit, an unknown key, no equals sign, no value, a null
    // address, and seventeen digits, one more than 64 bits hold.
    for (const char* bad : {"rw_block=0x12g4", "rw_blockx=0x1000", "rw_block", "rw_block=", "rw_block=0x0",
                            "rw_block=0x11112222333344445"})
        EXPECT_EQ(io_channel_set_options(c.io, bad), EXT2_ET_INVALID_ARGUMENT) << bad;
    EXPECT_EQ(io_channel_set_options(c.io, nullptr), 0u);
    struct_io_channel stranger{};
    // The option is well formed, so the error can come only from the missing magic number.
    EXPECT_EQ(io_channel_set_options(&stranger, "rw_block=0x1"), EXT2_ET_MAGIC_IO_CHANNEL);
    // A channel without a device refuses every transfer.
    io_channel bare = nullptr;
    ASSERT_EQ(rwblock_io_manager->open("", IO_FLAG_RW, &bare), 0u);
    u8 block[1024];
    EXPECT_EQ(io_channel_read_blk(bare, 0, 1, block), EXT2_ET_INVALID_ARGUMENT);
    EXPECT_EQ(io_channel_set_blksize(bare, 4096), EXT2_ET_INVALID_ARGUMENT);
    EXPECT_EQ(io_channel_close(bare), 0u);
}

TEST(Ext2Channel, OneBlockWriteBackCache) {
    support::TempDir dir;
    std::string image = dir.File("raw.img");
    support::WriteFile(image, support::Pattern(64 * 1024, 7));
    std::string pattern = support::ReadFile(image);
    Channel c(image);
    std::vector<u8> a(1024, 0xA5);
    std::vector<u8> back(1024);
    // Clears what opening the channel may have counted, so the zero below covers just the write
    // and the read.
    c.device->ResetCounters();
    ASSERT_EQ(io_channel_write_blk(c.io, 5, 1, a.data()), 0u);
    ASSERT_EQ(io_channel_read_blk(c.io, 5, 1, back.data()), 0u);
    EXPECT_EQ(back, a);
    EXPECT_EQ(c.device->Counters().reads + c.device->Counters().writes, 0u) << "the cached block went to the device";
    // A write elsewhere writes the cached block first, then its own two blocks.
    std::vector<u8> two(2048, 0x3C);
    ASSERT_EQ(io_channel_write_blk(c.io, 8, 2, two.data()), 0u);
    // One write for cached block 5 and one for blocks 8 and 9 together.
    EXPECT_EQ(c.device->Counters().writes, 2u);
    std::string now = support::ReadFile(image);
    EXPECT_EQ(now.substr(5 * 1024, 1024), std::string(1024, '\xA5'));
    EXPECT_EQ(now.substr(8 * 1024, 2048), std::string(2048, '\x3C'));
    // Bytes 1024 to 2047 by a byte count.
    ASSERT_EQ(io_channel_read_blk(c.io, 1, -1024, back.data()), 0u);
    // A negative count is a length in bytes, so -1024 reads 1024 bytes starting at block 1.
    EXPECT_EQ(std::memcmp(back.data(), pattern.data() + 1024, 1024), 0);
    // A failed single-block read leaves the cache as it was.
    ASSERT_EQ(io_channel_read_blk(c.io, 3, 1, back.data()), 0u);
    c.device->FailRead(1);
    EXPECT_NE(io_channel_read_blk(c.io, 4, 1, back.data()), 0u);
    EXPECT_EQ(c.io->cached_block, 3);
    // With two references the first close writes nothing; the last writes and flushes.
    ASSERT_EQ(io_channel_write_blk(c.io, 6, 1, a.data()), 0u);
    c.io->refcount++;
    // Reset after the write to block 6, so what follows counts the two closes alone.
    c.device->ResetCounters();
    EXPECT_EQ(io_channel_close(c.io), 0u);
    EXPECT_EQ(c.device->Counters().writes, 0u);
    EXPECT_EQ(io_channel_close(c.io), 0u);
    // The channel is gone after its last close; null keeps the destructor from closing it again.
    c.io = nullptr;
    EXPECT_EQ(c.device->Counters().writes, 1u);
    EXPECT_EQ(c.device->Counters().flushes, 1u);
    EXPECT_EQ(support::ReadFile(image).substr(6 * 1024, 1024), std::string(1024, '\xA5'));
}

// A 4096-byte sector holds four 1 KiB blocks. Blocks 5 and 6 both lie in sector 1, bytes 4096 to
// 8191, so neither starts on a sector boundary, and a write of block 6 has to keep blocks 4, 5 and
// 7 of the same sector.
TEST(Ext2Channel, LargeSectorsGoThroughCoveringSectors) {
    support::TempDir dir;
    std::string image = dir.File("raw.img");
    support::WriteFile(image, support::Pattern(64 * 1024, 9));
    std::string pattern = support::ReadFile(image);
    host::CHost host;
    std::string error;
    host::CFileDevice::Options options;
    options.sectorSize = 4096;
    host::CFileDevice* device = host::CFileDevice::Open(image, options, &error);
    ASSERT_NE(device, nullptr) << error;
    io_channel io = nullptr;
    ASSERT_EQ(rwblock_io_manager->open("", IO_FLAG_RW, &io), 0u);
    ASSERT_EQ(io_channel_set_options(io, enginetest::RwBlockOption(device).c_str()), 0u);
    EXPECT_EQ(io->sector_size, 4096);
    std::vector<u8> back(1024);
    ASSERT_EQ(io_channel_read_blk(io, 5, 1, back.data()), 0u);
    EXPECT_EQ(std::memcmp(back.data(), pattern.data() + 5 * 1024, 1024), 0);
    std::vector<u8> a(1024, 0x5A);
    ASSERT_EQ(io_channel_write_blk(io, 6, 1, a.data()), 0u);
    // The written block may still be only in the cache, so the channel is closed before the device
    // is released and the file compared.
    EXPECT_EQ(io_channel_close(io), 0u);
    device->Release();
    std::string now = support::ReadFile(image);
    EXPECT_EQ(now.substr(6 * 1024, 1024), std::string(1024, '\x5A'));
    EXPECT_TRUE(now.substr(0, 6 * 1024) == pattern.substr(0, 6 * 1024));
    EXPECT_TRUE(now.substr(7 * 1024) == pattern.substr(7 * 1024));
}

}  // namespace

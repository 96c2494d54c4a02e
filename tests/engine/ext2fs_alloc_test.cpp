// The ext2fs library's inode cache, inode scan, bitmaps and allocators over real images:
// shared records and their last release (write-back, deletion of unlinked inodes),
// sequential scans that skip unused tables, bitmaps against dumpe2fs, uninitialised
// groups, and allocations that e2fsck accepts.
#include <gtest/gtest.h>

#include <cstring>

#include "ext2fs_volume.h"

namespace {

using enginetest::Ext2Volume;
using enginetest::MakeExt;
using TARN::Ledra2::ExtInodeExtra;

constexpr u64 kMiB = 1024 * 1024;

// Counts the set bits in [first, first + count). Only an answer of exactly 1 is counted, so any
// other result, an error included, counts as not set.
u32 CountBits(ext2fs_generic_bitmap map, u32 first, u32 count) {
    u32 n = 0;
    for (u32 i = 0; i < count; ++i) n += ext2fs_test_generic_bitmap(map, first + i) == 1;
    return n;
}

// Each handler call takes one reference on the record and each release gives one back. The cache's
// count is of records, not references: with two references held it stays 1 after the first release
// and drops to 0 after the second.
TEST(Ext2InodeCache, SharedRecordsAndLimits) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 2 * kMiB, enginetest::Ext2Options());
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    InodeCache* cache = v.fs->icache;
    InodeRecord* a = InodeCache::handler(cache, 2);
    InodeRecord* b = InodeCache::handler(cache, 2);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refcount, 2);
    // Inode 2 is the root, so the format bits of its mode must say directory (0x4000).
    EXPECT_EQ(a->inode()->i_mode & 0xF000, 0x4000);
    EXPECT_EQ(InodeCache::release(cache, 2), 0u);
    EXPECT_EQ(cache->count, 1u);
    EXPECT_EQ(InodeCache::release(cache, 2), 0u);
    EXPECT_EQ(cache->count, 0u);
    // The first number past the last inode: handler refuses it with null and a log line, release
    // with an error code.
    u32 past = v.fs->super->s_inodes_count + 1;
    EXPECT_EQ(InodeCache::handler(cache, past), nullptr);
    EXPECT_TRUE(v.host.log.Contains("out of limits"));
    EXPECT_EQ(InodeCache::release(cache, past), EXT2_ET_BAD_INODE_NUM);
    // Inode 5 is a valid number, but nobody holds it here, so releasing it gives the same error as
    // a number out of range.
    EXPECT_EQ(InodeCache::release(cache, 5), EXT2_ET_BAD_INODE_NUM);
    EXPECT_EQ(InodeCache::handler(cache, 0), nullptr);
    // InodeRef copies count on the record.
    {
        // Both references go at the end of the scope, so the count of 0 checked after it shows
        // that a copy gives back its own reference too.
        InodeRef r1(v.fs, 11);
        ASSERT_TRUE(r1.valid());
        InodeRef r2 = r1;
        EXPECT_EQ(r1.record()->refcount, 2);
    }
    EXPECT_EQ(cache->count, 0u);
}

TEST(Ext2InodeCache, NewRecordsStampTimes) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    // Inodes of 256 bytes have room for the extra fields after the first 128 bytes and inodes of
    // 128 bytes have none, so the creation time is looked at only in the first case.
    for (const char* size : {"256", "128"}) {
        SCOPED_TRACE(size);
        std::string image = dir.File(std::string("fs") + size + ".img");
        MakeExt(image, 2 * kMiB, {"-t", "ext2", "-b", "1024", "-I", size});
        Ext2Volume v;
        ASSERT_EQ(v.Open(image), 0u);
        InodeRecord* r = InodeCache::create(v.fs->icache, 20);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->dirty, 1);
        EXPECT_EQ(r->inode()->i_mtime, 1700000200u);
        EXPECT_EQ(r->inode()->i_ctime, 1700000200u);
        if (std::string(size) == "256") {
            auto* extra = reinterpret_cast<ExtInodeExtra*>(r->bytes() + 128);
            EXPECT_EQ(extra->i_extra_isize, 28u);
            EXPECT_EQ(extra->i_crtime, 1700000200u);
        }
        // Released clean (the caller counts nothing): nothing is left in the cache.
        r->dirty = 0;
        EXPECT_EQ(InodeCache::release(v.fs->icache, 20), 0u);
    }
}

// Deletion hangs on two things together: a link count of zero and the release of the last
// reference. The test sets the first by hand on a file that still owns its blocks, then checks
// that the free count grows by exactly those blocks.
TEST(Ext2InodeCache, LastReleaseDeletesAnUnlinkedInode) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    std::string data = dir.File("data");
    // 300 blocks of 1 KiB: 12 are direct, 256 hang on the indirect block, and the remaining 32 on
    // one inner block below the double-indirect block. That makes 3 mapping blocks besides the
    // data.
    support::WriteFile(data, support::Pattern(300 * 1024, 3));  // double-indirect on 1 KiB blocks
    MakeExt(image, 4 * kMiB, enginetest::Ext2Options());
    // The unlink command of debugfs removes only the name. The inode keeps its link count and its
    // blocks, so the free count read next still leaves them out.
    support::DebugfsWrite(image, "write " + data + " big\nmkdir d\nunlink big\n");
    u64 freeBefore = enginetest::DumpNumber(image, "Free blocks");
    {
        Ext2Volume v;
        ASSERT_EQ(v.Open(image), 0u);
        // Inode 11 is lost+found, so the first file written to a fresh volume gets 12.
        InodeRef big(v.fs, 12);
        ASSERT_TRUE(big.valid());
        EXPECT_EQ(big.inode()->i_size_lo, 300u * 1024);
        // Without this the last release would find a linked file and keep its blocks. The deletion
        // time goes with it, because e2fsck complains about a deleted inode that has none.
        big.inode()->i_links_count = 0;
        big.inode()->i_dtime = 1700000200;
        big.markDirty();
        // Inode 7 (below the first ordinary inode) with no links is only written back.
        InodeRef seven(v.fs, 7);
        ASSERT_TRUE(seven.valid());
        // Both references are given back by hand, because their destructors would run only after
        // Close, when the file system they point to is gone.
        EXPECT_EQ(seven.release(), 0u);
        EXPECT_EQ(big.release(), 0u);
        ASSERT_EQ(v.Close(), 0u);
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(enginetest::DumpNumber(image, "Free blocks"), freeBefore + 300 + 3);  // data, the indirect, double-indirect and one inner block
}

TEST(Ext2InodeScan, WalksUsedInodesAndSkipsUnusedTables) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 16 * kMiB, enginetest::Ext4LibOptions());
    support::DebugfsWrite(image, "mkdir a\nmkdir b\nwrite /dev/null c\n");
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    ext2_inode_scan scan = nullptr;
    ASSERT_EQ(ext2fs_open_inode_scan(v.fs, &scan), 0u);
    EXPECT_NE(scan->scan_flags & EXT2_SF_DO_LAZY, 0u);
    // Opening the volume has read from the device already; from here the counters cover the scan
    // alone.
    v.device->ResetCounters();
    u32 groupsDone = 0;
    // The scan calls this as it finishes a group, passing back the pointer given here. The count
    // must reach every group, those with skipped tables included.
    ext2fs_set_inode_callback(
        scan, [](ext2_filsys, ext2_inode_scan, dgrp_t, void* data) -> errcode_t {
            ++*static_cast<u32*>(data);
            return 0;
        },
        &groupsDone);
    u32 used = 0;
    u32 seen = 0;
    ext2_ino_t last = 0;
    while (true) {
        ext2_ino_t ino = 0;
        Ext2Inode inode;
        ASSERT_EQ(ext2fs_get_next_inode_full(scan, &ino, &inode), 0u);
        // The end of the scan is inode number 0 with a status of success, not an error code.
        if (ino == 0) break;
        EXPECT_GT(ino, last);
        last = ino;
        ++seen;
        if (inode.i_links_count != 0) ++used;
    }
    ext2fs_close_inode_scan(scan);
    EXPECT_EQ(groupsDone, v.fs->group_desc_count);
    // The root, lost+found, a, b, c and the reserved inodes that are in use.
    u64 usedInodes = enginetest::DumpNumber(image, "Inode count") - enginetest::DumpNumber(image, "Free inodes");
    // Ten reserved inodes, lost+found, a, b and c make 14 in use. Less the 7 without links, 7 are
    // left to be seen with links: 2, 7, 8 and 11 to 14.
    EXPECT_EQ(used, usedInodes - 7);  // reserved inodes 1, 3 to 6, 9 and 10 carry no links
    // Fewer inodes come back than a single group holds, so the unused tail of a table is skipped
    // as well as the tables of empty groups.
    EXPECT_LT(seen, v.fs->super->s_inodes_per_group);
    u64 tableBytes = static_cast<u64>(v.fs->inode_blocks_per_group) * v.fs->blocksize;
    // The bound is the table of one group, though the scan covers all of them.
    EXPECT_LT(v.device->Counters().bytesRead, tableBytes) << "unused tables were read";
}

TEST(Ext2InodeScan, BadBlockInTheTableGivesZeroedInodes) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    std::string list = dir.File("bad");
    MakeExt(image, 2 * kMiB, enginetest::Ext2Options());
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    // The second block of the first group's inode table. The volume is opened only to learn this
    // number and let go again before debugfs changes the image under it.
    blk_t bad = ext2fs_group_desc(v.fs, 0)->bg_inode_table_lo + 1;
    v.Free();
    support::WriteFile(list, std::to_string(bad) + "\n");
    // e2fsck -L would relocate the table; debugfs's setb/bb list is what the scan needs:
    // build the bad-block inode by hand with debugfs.
    support::DebugfsWrite(image, "sif <1> block[0] " + std::to_string(bad) + "\nsif <1> size 1024\nsif <1> blocks 2\n");
    // Inode 1, the bad-block inode, now maps one block of 1 KiB; its block count is 2 because that
    // field counts sectors of 512 bytes. The scan must therefore find a list with one entry.
    ASSERT_EQ(v.Open(image), 0u);
    ext2_inode_scan scan = nullptr;
    ASSERT_EQ(ext2fs_open_inode_scan(v.fs, &scan), 0u);
    ASSERT_NE(v.fs->badblocks, nullptr);
    EXPECT_EQ(v.fs->badblocks->num, 1u);
    // The inodes in one table block. With inodes of 128 bytes in blocks of 1 KiB, for example,
    // that is 8, and the second table block holds inodes 9 to 16.
    u32 perBlock = v.fs->blocksize / ext2fs_inode_size(v.fs->super);
    u32 badSeen = 0;
    while (true) {
        ext2_ino_t ino = 0;
        Ext2Inode inode;
        errcode_t rc = ext2fs_get_next_inode_full(scan, &ino, &inode);
        // The error comes once for each inode in the bad block, with its number still set, and the
        // scan can go on after it. It has to be sorted out before the check that the status is
        // success.
        if (rc == EXT2_ET_BAD_BLOCK_IN_INODE_TABLE) {
            ++badSeen;
            EXPECT_GT(ino, perBlock);
            EXPECT_LE(ino, 2 * perBlock);
            continue;
        }
        ASSERT_EQ(rc, 0u);
        if (ino == 0) break;
    }
    ext2fs_close_inode_scan(scan);
    EXPECT_EQ(badSeen, perBlock);
}

// An uninitialised group has two faces: in the loaded map its blocks are all used, while the
// copied-out bits show them free. The dumpe2fs figures, taken before the volume is opened, are
// what the initialised groups are compared with.
TEST(Ext2Bitmaps, LoadMatchesDumpe2fsAndUninitGroups) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 24 * kMiB, enginetest::Ext4LibOptions());
    auto groups = enginetest::DumpGroups(image);
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    ASSERT_EQ(ext2fs_read_bitmaps(v.fs), 0u);
    ext2_filsys fs = v.fs;
    u32 bpg = fs->super->s_blocks_per_group;
    int uninitGroup = -1;
    for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
        SCOPED_TRACE(g);
        blk_t first = ext2fs_group_first_block(fs, g);
        // Taken from the group's own last block, as the last group may be shorter than the others.
        u32 count = ext2fs_group_last_block(fs, g) - first + 1;
        bool uninit = groups[g].flags.find("BLOCK_UNINIT") != std::string::npos;
        if (uninit) {
            EXPECT_EQ(CountBits(fs->block_map, first, count), count) << "an uninitialised group loads as used";
            if (uninitGroup < 0) uninitGroup = static_cast<int>(g);
        } else {
            EXPECT_EQ(count - CountBits(fs->block_map, first, count), groups[g].freeBlocks);
        }
        if (groups[g].flags.find("INODE_UNINIT") == std::string::npos) {
            // Inode numbers start at 1, so group g begins at g times the inodes per group, plus 1.
            EXPECT_EQ(fs->super->s_inodes_per_group -
                          CountBits(fs->inode_map, g * fs->super->s_inodes_per_group + 1, fs->super->s_inodes_per_group),
                      groups[g].freeInodes);
        }
    }
    ASSERT_GE(uninitGroup, 0);
    // The bits rounded up to whole bytes, with 8 bytes to spare.
    std::vector<u8> copy((fs->super->s_blocks_count_lo + 7) / 8 + 8);
    u32 start = 0;
    u32 end = 0;
    ASSERT_NE(ext2fs_get_block_bitmap_bits(fs, copy.data(), &start, &end), nullptr);
    EXPECT_EQ(start, fs->super->s_first_data_block);
    EXPECT_EQ(end, fs->super->s_blocks_count_lo - 1);
    // Bit 0 of the copy is the first data block, so groups start at multiples of the blocks per
    // group. With 8192 blocks per group, group 2 would start at byte 2048.
    u32 at = static_cast<u32>(uninitGroup) * bpg / 8;
    EXPECT_TRUE(mem_is_zero(copy.data() + at, bpg / 8)) << "an uninitialised group reads as free";
    // The allocator makes the group real when it enters it: only its metadata stays used.
    blk_t goal = ext2fs_group_first_block(fs, static_cast<dgrp_t>(uninitGroup));
    blk_t got = 0;
    ASSERT_EQ(ext2fs_new_block(fs, goal, nullptr, &got), 0u);
    // The uninitialised mark (0x2) must be gone, or the group's bitmap would still be taken as not
    // existing.
    EXPECT_EQ(ext2fs_group_desc(fs, static_cast<dgrp_t>(uninitGroup))->bg_flags & 0x2, 0);
    u32 count = ext2fs_group_last_block(fs, static_cast<dgrp_t>(uninitGroup)) - goal + 1;
    EXPECT_EQ(count - CountBits(fs->block_map, goal, count), groups[static_cast<u32>(uninitGroup)].freeBlocks);
    // ext2fs_new_block only picks a block; marking it used is left to the caller. That is also why
    // the free count above still equals the one from dumpe2fs.
    EXPECT_EQ(ext2fs_test_generic_bitmap(fs->block_map, got), 0);
}

TEST(Ext2Bitmaps, BitOperations) {
    ext2fs_generic_bitmap map = nullptr;
    // The map is valid from 1 to 100, with storage up to 120. Bits 101 to 120 exist in memory but
    // are out of range for callers, as the mark of 101 below shows.
    ASSERT_EQ(ext2fs_make_generic_bitmap(EXT2_ET_MAGIC_BLOCK_BITMAP, nullptr, 1, 100, 120, "test", nullptr, &map), 0u);
    EXPECT_EQ(ext2fs_mark_generic_bitmap(map, 5), 0);
    // Marking returns the bit's earlier state, so the second mark of the same bit is not 0.
    EXPECT_NE(ext2fs_mark_generic_bitmap(map, 5), 0);
    EXPECT_EQ(ext2fs_test_generic_bitmap(map, 5), 1);
    EXPECT_EQ(ext2fs_unmark_generic_bitmap(map, 6), 0);
    EXPECT_EQ(ext2fs_mark_generic_bitmap(map, 0), -1);
    EXPECT_EQ(ext2fs_mark_generic_bitmap(map, 101), -1);
    // A range test gives 1 when every bit is clear, 0 when one is set and -1 when the range leaves
    // the map. Here 6 to 95 is clear, 2 to 11 holds the set bit 5, and 110 to 129 lies past the
    // end.
    EXPECT_EQ(ext2fs_test_block_bitmap_range(map, 6, 90), 1);
    EXPECT_EQ(ext2fs_test_block_bitmap_range(map, 2, 10), 0);
    EXPECT_EQ(ext2fs_test_block_bitmap_range(map, 110, 20), -1);
    ext2fs_mark_block_bitmap_range(map, 10, 50);
    EXPECT_EQ(ext2fs_test_generic_bitmap(map, 59), 1);
    EXPECT_EQ(ext2fs_test_generic_bitmap(map, 60), 0);
    // Clears 11 to 58 out of the marked 10 to 59, so just the two outer bits stay set and an error
    // of one at either end would show.
    ext2fs_unmark_block_bitmap_range(map, 11, 48);
    EXPECT_EQ(ext2fs_test_clear_generic_bitmap_range(map, 11, 48), 1);
    EXPECT_EQ(ext2fs_test_generic_bitmap(map, 10), 1);
    ext2fs_generic_bitmap copy = nullptr;
    ASSERT_EQ(ext2fs_copy_bitmap(map, &copy), 0u);
    EXPECT_EQ(ext2fs_test_generic_bitmap(copy, 59), 1);
    // The valid end moves from 100 to 300. Bits gained by growing must read as clear, and the new
    // last bit must accept a mark.
    ASSERT_EQ(ext2fs_resize_generic_bitmap(EXT2_ET_MAGIC_BLOCK_BITMAP, 300, 400, copy), 0u);
    EXPECT_EQ(ext2fs_test_generic_bitmap(copy, 250), 0);
    EXPECT_EQ(ext2fs_mark_generic_bitmap(copy, 300), 0);
    ext2fs_free_generic_bitmap(copy);
    ext2fs_free_generic_bitmap(map);
}

TEST(Ext2Alloc, AllocationsE2fsckAccepts) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    // The same steps on two layouts; the image is made anew for each.
    for (const auto& options : {enginetest::Ext2Options(), enginetest::Ext4LibOptions("4096")}) {
        std::string image = dir.File("fs.img");
        MakeExt(image, 12 * kMiB, options);
        u64 freeBlocks = enginetest::DumpNumber(image, "Free blocks");
        u64 freeInodes = enginetest::DumpNumber(image, "Free inodes");
        ext2_ino_t ino = 0;
        {
            Ext2Volume v;
            ASSERT_EQ(v.Open(image), 0u);
            ext2_filsys fs = v.fs;
            // This only finds a free inode. It becomes used with the ext2fs_inode_alloc_stats2
            // call further down.
            ASSERT_EQ(ext2fs_new_inode(fs, 2, 0x81A4, nullptr, &ino), 0u);
            EXPECT_EQ(ino, 12u);
            blk_t blocks[3];
            for (auto& b : blocks) {
                ASSERT_EQ(ext2fs_new_block(fs, 0, nullptr, &b), 0u);
                // Marks the block used and lowers the free counts. Without it the block would stay
                // free in the bitmap, and e2fsck would find the file using blocks not marked as
                // such.
                ext2fs_block_alloc_stats(fs, b, +1);
            }
            EXPECT_EQ(blocks[1], blocks[0] + 1);
            InodeRef file(fs);
            // The inode is new, so its record is created rather than read from the table, and the
            // reference that create returns passes to file.
            file.adopt(ino, InodeCache::create(fs->icache, ino));
            ASSERT_TRUE(file.valid());
            Ext2Inode* in = file.inode();
            in->i_mode = 0x81A4;
            in->i_links_count = 1;
            in->i_size_lo = 3 * fs->blocksize;
            for (int i = 0; i < 3; ++i) in->i_block[i] = blocks[i];
            ASSERT_EQ(ext2fs_iblk_set(fs, in, 3), 0u);
            // The field counts sectors of 512 bytes: 3 blocks make 6 with blocks of 1 KiB and 24
            // with blocks of 4 KiB.
            EXPECT_EQ(in->i_blocks_lo, 3 * fs->blocksize / 512);
            ext2fs_inode_alloc_stats2(fs, ino, +1, 0);
            // The record is written back by its last release, so this has to come before Close.
            EXPECT_EQ(file.release(), 0u);
            ASSERT_EQ(v.Close(), 0u);
        }
        // The inode already claims one link but has no name. The ln command of debugfs adds the
        // name without touching the link count, so the two agree when e2fsck looks.
        support::DebugfsWrite(image, "ln <12> f\n");
        support::ExpectFsckClean(image);
        // Three blocks fit the direct pointers, so no mapping block is used up.
        EXPECT_EQ(enginetest::DumpNumber(image, "Free blocks"), freeBlocks - 3);
        EXPECT_EQ(enginetest::DumpNumber(image, "Free inodes"), freeInodes - 1);
    }
}

TEST(Ext2Alloc, SearchesHintsAndFullVolumes) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 8 * kMiB, {"-t", "ext2", "-b", "4096"});
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    ext2_filsys fs = v.fs;
    // The marking of the whole volume below depends on this: it starts at the first data block and
    // runs for the full block count, which would go one past the end if the first data block were
    // 1.
    ASSERT_EQ(fs->super->s_first_data_block, 0u);
    blk_t a = 0;
    blk_t b = 0;
    ASSERT_EQ(ext2fs_new_block(fs, 0, nullptr, &a), 0u);
    ext2fs_mark_generic_bitmap(fs->block_map, a);
    ASSERT_EQ(ext2fs_new_block(fs, 0, nullptr, &b), 0u);
    EXPECT_EQ(b, a + 1) << "a goal-less search continues after the last answer";
    blk_t run = 0;
    ASSERT_EQ(ext2fs_get_free_blocks(fs, 0, 0, 16, nullptr, &run), 0u);
    // The run is only found, not marked: all 16 blocks are still clear afterwards.
    EXPECT_EQ(ext2fs_test_block_bitmap_range(fs->block_map, run, 16), 1);
    ext2fs_mark_block_bitmap_range(fs->block_map, fs->super->s_first_data_block, fs->super->s_blocks_count_lo);
    // The goal is just where the search starts, so a full volume fails whatever the goal.
    EXPECT_EQ(ext2fs_new_block(fs, 100, nullptr, &a), EXT2_ET_BLOCK_ALLOC_FAIL);
    EXPECT_EQ(ext2fs_get_free_blocks(fs, 0, 0, 2, nullptr, &run), EXT2_ET_BLOCK_ALLOC_FAIL);
    ASSERT_EQ(ext2fs_read_inode_bitmap(fs), 0u);
    for (u32 i = 1; i <= fs->super->s_inodes_count; ++i) ext2fs_mark_generic_bitmap(fs->inode_map, i);
    ext2_ino_t ino = 0;
    EXPECT_EQ(ext2fs_new_inode(fs, 0, 0, nullptr, &ino), EXT2_ET_INODE_ALLOC_FAIL);
    // Nothing was counted dirty: closing writes nothing.
    fs->flags &= ~(EXT2_FLAG_BB_DIRTY | EXT2_FLAG_IB_DIRTY);
}

TEST(Ext2Bitmaps, LastGroupTailIsWrittenUsed) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 2 * kMiB);
    // With blocks of 1 KiB the first data block is 1, leaving 8692 blocks in groups: 8192 in the
    // first and 500 in the second.
    support::Mke2fs(image, {"-t", "ext2", "-b", "1024"}, "8693");  // a last group of 500 blocks
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    ASSERT_EQ(v.fs->group_desc_count, 2u);
    ASSERT_EQ(ext2fs_read_bitmaps(v.fs), 0u);
    // Nothing was changed, so the flags are set by hand to have both bitmaps written; a successful
    // write clears them again.
    v.fs->flags |= EXT2_FLAG_BB_DIRTY | EXT2_FLAG_IB_DIRTY;
    ASSERT_EQ(ext2fs_write_bitmaps(v.fs), 0u);
    EXPECT_EQ(v.fs->flags & (EXT2_FLAG_BB_DIRTY | EXT2_FLAG_IB_DIRTY), 0u);
    // Read while the volume is open, since Close comes before the image is read.
    blk_t where = ext2fs_group_desc(v.fs, 1)->bg_block_bitmap_lo;
    ASSERT_EQ(v.Close(), 0u);
    std::string bits = support::ReadFile(image).substr(static_cast<u64>(where) * 1024, 1024);
    // A bitmap block of 1 KiB has 8192 bits, but the group has only 500 blocks. The bits from 500
    // on (the first is bit 4 of byte 62) stand for no block and must be set on disk.
    for (u32 bit = 500; bit < 8192; ++bit)
        ASSERT_TRUE((static_cast<u8>(bits[bit / 8]) >> (bit % 8)) & 1) << bit;
    support::ExpectFsckClean(image);
}

TEST(Ext2Alloc, IblocksArithmetic) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 2 * kMiB, enginetest::Ext2Options());
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    Ext2Inode inode{};
    // 10 blocks of 1 KiB are 20 sectors of 512 bytes.
    EXPECT_EQ(ext2fs_iblk_add_blocks(v.fs, &inode, 10), 0u);
    EXPECT_EQ(inode.i_blocks_lo, 20u);
    // 11 blocks are 22 sectors, more than the 20 counted, so the call is refused instead of
    // wrapping below zero.
    EXPECT_EQ(ext2fs_iblk_sub_blocks(v.fs, &inode, 11), EXT2_EOVERFLOW);
    EXPECT_EQ(ext2fs_iblk_sub_blocks(v.fs, &inode, 10), 0u);
    // 0x80000000 blocks of two sectors each are 2^32 sectors, one more than the 32-bit field can
    // hold.
    EXPECT_EQ(ext2fs_iblk_set(v.fs, &inode, 0x80000000ull), EXT2_EOVERFLOW);
}

}  // namespace

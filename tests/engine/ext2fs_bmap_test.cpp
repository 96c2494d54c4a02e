// The ext2fs library's block lookup and run mapping over real images: runs inside
// extents, holes, and allocation in runs that e2fsck accepts.
#include <gtest/gtest.h>

#include <vector>

#include "ext2fs_volume.h"

namespace {

using enginetest::Ext2Volume;
using enginetest::MakeExt;

constexpr u64 kMiB = 1024 * 1024;

// The same steps run over an extent-mapped volume and then a classic block-mapped one, both with 1
// KiB blocks. debugfs gives its new files the first free inodes, so f is inode 12 and the empty e
// is inode 13; the numbers used below depend on the order of the two write commands.
TEST(Ext2MapBlocks, RunsHolesAndAllocation) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    std::string data = dir.File("data");
    support::WriteFile(data, support::Pattern(100 * 1024, 4));
    for (bool extents : {true, false}) {
        SCOPED_TRACE(extents);
        std::string image = dir.File("fs.img");
        MakeExt(image, 8 * kMiB, extents ? enginetest::Ext4LibOptions() : enginetest::Ext2Options());
        support::DebugfsWrite(image, "write " + data + " f\nwrite /dev/null e\n");
        {
            Ext2Volume v;
            ASSERT_EQ(v.Open(image), 0u);
            InodeRef f(v.fs, 12);
            blk_t physical = 0;
            u32 length = 0;
            int fresh = 1;
            // The file is 100 KiB, blocks 0 to 99, and 100 blocks are asked for from block 40, so
            // the answer has to stop at the file's end. fresh starts at 1 to show that a plain
            // lookup clears it.
            ASSERT_EQ(ext2fs_map_blocks(v.fs, f, nullptr, 0, 40, 100, &physical, &length, &fresh), 0u);
            // One extent run can cover the rest of the file, 100 - 40 = 60 blocks. A classic map
            // may end a run sooner, so there just one block is required.
            if (extents) EXPECT_EQ(length, 60u);
            else EXPECT_GE(length, 1u);
            EXPECT_EQ(fresh, 0);
            u64 looked = 0;
            ASSERT_EQ(ext2fs_bmap(v.fs, 12, f.inode(), nullptr, 0, 40, &looked), 0u);
            EXPECT_EQ(looked, physical);
            // A block far past the data is no error: the lookup succeeds and gives physical block
            // 0.
            ASSERT_EQ(ext2fs_bmap(v.fs, 12, f.inode(), nullptr, 0, 500, &looked), 0u);
            EXPECT_EQ(looked, 0u);
            // A hole also comes back as a run: physical 0 with the full 50 blocks asked for, so a
            // caller can step over it. The fresh pointer may be null.
            ASSERT_EQ(ext2fs_map_blocks(v.fs, f, nullptr, 0, 100, 50, &physical, &length, nullptr), 0u);
            EXPECT_EQ(physical, 0u);
            EXPECT_EQ(length, 50u);

            InodeRef e(v.fs, 13);
            u32 sectorsBefore = e.inode()->i_blocks_lo;
            ASSERT_EQ(ext2fs_map_blocks(v.fs, e, nullptr, BMAP_ALLOC, 0, 10, &physical, &length, &fresh), 0u);
            EXPECT_EQ(length, 10u);
            EXPECT_EQ(fresh, 1);
            // i_blocks_lo counts sectors of 512 bytes, so 10 blocks of 1 KiB add 20. In the
            // classic map blocks 0 to 9 fit in the 12 direct slots, so no indirect block adds to
            // the sum yet.
            EXPECT_EQ(e.inode()->i_blocks_lo, sectorsBefore + 20);
            blk_t again = 0;
            // Without BMAP_ALLOC the same range must give back the run just allocated.
            ASSERT_EQ(ext2fs_map_blocks(v.fs, e, nullptr, 0, 0, 10, &again, &length, nullptr), 0u);
            EXPECT_EQ(again, physical);
            EXPECT_EQ(length, 10u);
            // Past the direct slots of a classic map: the indirect block comes with it.
            ASSERT_EQ(ext2fs_map_blocks(v.fs, e, nullptr, BMAP_ALLOC, 10, 6, &physical, &length, &fresh), 0u);
            u32 total = 10 + length;
            // One call may map fewer blocks than asked, so the rest is requested again from where
            // the last run ended. The length check inside keeps a run of 0 blocks from looping for
            // ever.
            while (total < 16) {
                ASSERT_EQ(ext2fs_map_blocks(v.fs, e, nullptr, BMAP_ALLOC, total, 16 - total, &physical, &length, &fresh), 0u);
                ASSERT_GT(length, 0u);
                total += length;
            }
            // The test sets the size itself, to 16 blocks of 1 KiB, so that the mapped blocks lie
            // inside the file when e2fsck compares the two.
            e.inode()->i_size_lo = 16 * 1024;
            e.markDirty();
            // Both references are released by hand because their destructors would run after
            // Close, and because a failed release shows here as an error code.
            ASSERT_EQ(e.release(), 0u);
            ASSERT_EQ(f.release(), 0u);
            ASSERT_EQ(v.Close(), 0u);
        }
        support::ExpectFsckClean(image);
    }
}

// Allocation in an extent-mapped file takes each run as far as the free blocks reach: over
// the hole a deleted file left between two used areas, then over the free space after.
TEST(Ext2MapBlocks, AllocationTakesWholeFreeRuns) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    support::WriteFile(dir.File("a"), support::Pattern(50 * 1024, 1));
    support::WriteFile(dir.File("b"), support::Pattern(20 * 1024, 2));
    std::string image = dir.File("fs.img");
    MakeExt(image, 8 * kMiB, enginetest::Ext4LibOptions());
    support::DebugfsWrite(image, "write " + dir.File("a") + " a\nwrite " + dir.File("b") + " b\n" +
                                     "write /dev/null e\nrm a\n");
    constexpr u32 kBlocks = 1200;
    u32 runs = 0;
    {
        Ext2Volume v;
        ASSERT_EQ(v.Open(image), 0u);
        InodeRef e(v.fs, 14);
        ASSERT_NE(e.inode()->i_flags & TARN::Ledra2::EXT4_EXTENTS_FL, 0u);
        // The block bitmap has to be loaded before the loop, which reads fs->block_map ahead of
        // the first allocation.
        ASSERT_EQ(read_bitmaps(v.fs, false, true), 0u);
        u32 freeBefore = v.fs->super->s_free_blocks_count_lo;
        u32 sectorsBefore = e.inode()->i_blocks_lo;
        u32 total = 0;
        while (total < kBlocks) {
            const u32 count = v.fs->super->s_blocks_count_lo;
            // The bitmap is copied before each allocation, since afterwards the new run's own
            // blocks are marked used and could not be told from blocks taken earlier.
            std::vector<bool> usedBefore(count);
            for (u32 b = v.fs->super->s_first_data_block; b < count; ++b)
                usedBefore[b] = ext2fs_test_generic_bitmap(v.fs->block_map, b) != 0;
            blk_t physical = 0;
            u32 length = 0;
            int fresh = 0;
            ASSERT_EQ(ext2fs_map_blocks(v.fs, e, nullptr, BMAP_ALLOC, total, kBlocks - total, &physical, &length,
                                        &fresh), 0u);
            ASSERT_GT(length, 0u);
            ASSERT_LE(static_cast<u64>(physical) + length, count);
            EXPECT_EQ(fresh, 1);
            // Free blocks taken, and the run reaches as far as the free blocks did.
            for (u32 i = 0; i < length; ++i) {
                EXPECT_FALSE(usedBefore[physical + i]) << "run " << runs;
            }
            // A run may also end because the request is met or the volume ends. In the other cases
            // the block right after it must have been in use already, or the run stopped too
            // early.
            if (total + length < kBlocks && physical + length < count) {
                EXPECT_TRUE(usedBefore[physical + length]) << "run " << runs;
            }
            total += length;
            runs++;
        }
        EXPECT_EQ(total, kBlocks);
        // Two runs are the plain outcome, the hole and then the space after b; the limit leaves
        // room for one more break.
        EXPECT_LE(runs, 3u);
        // Up to four extents fit in the inode itself, so three runs need no tree block and the
        // free count falls by exactly 1200.
        EXPECT_EQ(v.fs->super->s_free_blocks_count_lo, freeBefore - kBlocks);
        EXPECT_GE(e.inode()->i_blocks_lo, sectorsBefore + kBlocks * 2);
        e.inode()->i_size_lo = kBlocks * 1024;
        e.markDirty();
        ASSERT_EQ(e.release(), 0u);
        ASSERT_EQ(v.Close(), 0u);
    }
    support::ExpectFsckClean(image);
    std::string stat = support::Debugfs(image, "stat e");
    // debugfs lists block ranges, so "(0-" shows that the first extent starts at file block 0 and
    // is longer than one block.
    EXPECT_NE(stat.find("(0-"), std::string::npos) << stat;
}

}  // namespace

// Block-mapped files (ext2, ext3) read through the engine equal what debugfs wrote: direct,
// single, double and triple indirect blocks, holes of every size, 1 KiB and 4 KiB blocks;
// MapBlocks reports holes to the end of a missing index block's range.
#include <gtest/gtest.h>

#include "data_volume.h"

namespace {

using namespace datatest;

struct ReadCase {
    const char* what;
    std::vector<std::string> mkfs;
    u64 imageBytes;
    Sparse file;
};

std::vector<ReadCase> Cases() {
    const std::string a = Pattern(300 * 1024 + 17, 1);
    return {
        {"ext2 1k small", {"-t", "ext2", "-b", "1024"}, 4 << 20, {5000, {{0, Pattern(5000, 2)}}}},
        {"ext2 1k through double indirect", {"-t", "ext2", "-b", "1024"}, 4 << 20,
         {a.size(), {{0, a}}}},
        {"ext3 1k holes into triple indirect", {"-t", "ext3", "-b", "1024"}, 16 << 20,
         {70ull << 20,
          {{100, Pattern(3000, 3)},
           {11 * 1024 + 1000, Pattern(2000, 4)},   // across the direct/indirect border
           {300 * 1024, Pattern(5000, 5)},         // double indirect
           {65804ull * 1024 - 10, Pattern(20, 6)}, // the last double and first triple block
           {69000ull * 1024, Pattern(4096, 7)}}}},
        {"ext3 4k triple indirect past 4 GiB", {"-t", "ext3", "-b", "4096"}, 32 << 20,
         {4400000000ull,
          {{0, Pattern(50000, 8)}, {1049612ull * 4096, Pattern(9000, 9)}}}},
        {"ext2 4k hole at the end", {"-t", "ext2", "-b", "4096"}, 8 << 20,
         {200000, {{0, Pattern(10, 10)}}}},
    };
}

TEST(BlockMapRead, FilesReadAsWritten) {
    for (const ReadCase& c : Cases()) {
        support::TempDir dir;
        std::string local = dir.File("local");
        c.file.Write(local);
        std::string image = MakeFs(dir, c.mkfs, c.imageBytes, "write " + local + " f\n");
        u64 ino = InodeOf(image, "/f");
        Volume volume(image, false);
        ASSERT_TRUE(volume.ok()) << c.what;
        CLedraInode* inode = volume.Inode(ino);
        ExpectSparseReads(inode, c.file, c.what);
        EXPECT_EQ(volume.Close(), TARN_OK);
        EXPECT_TRUE(volume.host.log.ErrorStatuses().empty()) << c.what;
    }
}

TEST(BlockMapRead, MapBlocksReportsRunsAndHoles) {
    support::TempDir dir;
    std::string local = dir.File("local");
    // 1 KiB blocks, P = 256: data in blocks 0-2, then nothing until block 300 (double
    // indirect, its first single-level block at 268 missing).
    Sparse file{301 * 1024, {{0, Pattern(3 * 1024, 1)}, {300 * 1024, Pattern(1024, 2)}}};
    file.Write(local);
    std::string image = MakeFs(dir, {"-t", "ext2", "-b", "1024"}, 4 << 20, "write " + local + " f\n");
    Volume volume(image, false);
    ASSERT_TRUE(volume.ok());
    CLedraInode* inode = volume.Inode(InodeOf(image, "/f"));
    ASSERT_NE(inode, nullptr);
    u64 block = 0;
    u32 run = 0;
    ASSERT_EQ(inode->MapBlocks(0, 100, &block, &run, false, nullptr), TARN_OK);
    EXPECT_EQ(run, 3u);
    EXPECT_NE(block, TARN::TARN_BLOCK_HOLE);
    // From block 3: the direct slots, the whole single-indirect range (its block is
    // missing) and the double-indirect range up to 300 are one hole.
    ASSERT_EQ(inode->MapBlocks(3, 1000, &block, &run, false, nullptr), TARN_OK);
    EXPECT_EQ(block, TARN::TARN_BLOCK_HOLE);
    EXPECT_EQ(run, 297u);
    ASSERT_EQ(inode->MapBlocks(300, 5, &block, &run, false, nullptr), TARN_OK);
    EXPECT_NE(block, TARN::TARN_BLOCK_HOLE);
    EXPECT_EQ(run, 1u);
    // Past the mapped data, and past what a block map can address at all: holes.
    ASSERT_EQ(inode->MapBlocks(301, 7, &block, &run, false, nullptr), TARN_OK);
    EXPECT_EQ(block, TARN::TARN_BLOCK_HOLE);
    EXPECT_EQ(run, 7u);
    ASSERT_EQ(inode->MapBlocks(12ull + 256 + 65536 + 16777216, 4, &block, &run, false, nullptr), TARN_OK);
    EXPECT_EQ(block, TARN::TARN_BLOCK_HOLE);
    EXPECT_EQ(run, 4u);
    EXPECT_EQ(volume.Close(), TARN_OK);
}

}  // namespace

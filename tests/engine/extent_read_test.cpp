// Extent-mapped files (ext4) read through the engine equal what debugfs wrote: contiguous
// files, trees of depth 1 and 2 over fragmented free space, holes, and unwritten
// (fallocated) extents, which read as zeros.
#include <gtest/gtest.h>

#include "data_volume.h"

namespace {

using namespace datatest;

// Free space cut into one-block pieces, then a file written over it.
std::string FragmentedImage(const support::TempDir& dir, const std::vector<std::string>& mkfs,
                            const Sparse& file, u32 pieces) {
    std::string one = dir.File("one");
    support::WriteFile(one, Pattern(1024, 99));
    std::string local = dir.File("local");
    file.Write(local);
    return MakeFs(dir, mkfs, 8 << 20, FragmentScript(one, pieces) + "write " + local + " f\n");
}

TEST(ExtentRead, FilesReadAsWritten) {
    struct Case {
        const char* what;
        std::vector<std::string> mkfs;
        Sparse file;
        u32 pieces;  // fragment the free space first (0: no)
        const char* depth;  // the tree depth debugfs must show, "" for any
    };
    const std::string big = Pattern(400000, 1);
    const std::vector<Case> cases = {
        {"4k contiguous", {"-t", "ext4", "-b", "4096"}, {1 << 20, {{0, Pattern(1 << 20, 2)}}}, 0, "0"},
        {"1k depth 2", {"-t", "ext4", "-b", "1024", "-O", "^has_journal"}, {big.size(), {{0, big}}}, 700, "2"},
        {"1k depth 2 metadata_csum", {"-t", "ext4", "-b", "1024", "-O", "^has_journal,metadata_csum"},
         {big.size(), {{0, big}}}, 700, "2"},
        {"1k depth 1", {"-t", "ext4", "-b", "1024", "-O", "^has_journal"},
         {60 * 1024, {{0, Pattern(60 * 1024, 3)}}}, 200, "1"},
        {"4k holes", {"-t", "ext4", "-b", "4096"},
         {100ull << 20,
          {{0, Pattern(5000, 4)}, {1 << 20, Pattern(70000, 5)}, {(100ull << 20) - 3, "end"}}},
         0, ""},
    };
    for (const Case& c : cases) {
        support::TempDir dir;
        std::string image;
        if (c.pieces > 0) {
            image = FragmentedImage(dir, c.mkfs, c.file, c.pieces);
        } else {
            std::string local = dir.File("local");
            c.file.Write(local);
            image = MakeFs(dir, c.mkfs, 16 << 20, "write " + local + " f\n");
        }
        if (*c.depth != '\0') {
            EXPECT_NE(support::Debugfs(image, "ex f").find(std::string(" 0/ ") + c.depth), std::string::npos)
                << c.what << "\n" << support::Debugfs(image, "ex f");
        }
        Volume volume(image, false);
        ASSERT_TRUE(volume.ok()) << c.what;
        ExpectSparseReads(volume.Inode(InodeOf(image, "/f")), c.file, c.what);
        EXPECT_EQ(volume.Close(), TARN_OK);
        EXPECT_TRUE(volume.host.log.ErrorStatuses().empty()) << c.what;
    }
}

TEST(ExtentRead, UnwrittenExtentsReadAsZeros) {
    support::TempDir dir;
    std::string local = dir.File("local");
    // Data in blocks 0-9 and 40-44; blocks 10-29 fallocated (unwritten); the size ends
    // inside the unwritten range and a second unwritten range lies past the end.
    Sparse file{45 * 1024, {{0, Pattern(10 * 1024, 1)}, {40 * 1024, Pattern(5 * 1024, 2)}}};
    file.Write(local);
    std::string image = MakeFs(dir, {"-t", "ext4", "-b", "1024"}, 8 << 20,
                               "write " + local + " f\nfallocate f 10 29\nfallocate f 50 59\n");
    ASSERT_NE(support::Debugfs(image, "ex f").find("Uninit"), std::string::npos);
    Volume volume(image, false);
    ASSERT_TRUE(volume.ok());
    CLedraInode* inode = volume.Inode(InodeOf(image, "/f"));
    ExpectReadsMatch(inode, file.Bytes(), "unwritten");
    // The mapping calls the unwritten blocks a hole, and the blocks past them too.
    u64 block = 0;
    u32 run = 0;
    ASSERT_EQ(inode->MapBlocks(12, 100, &block, &run, false, nullptr), TARN_OK);
    EXPECT_EQ(block, TARN::TARN_BLOCK_HOLE);
    EXPECT_EQ(run, 18u);
    ASSERT_EQ(inode->MapBlocks(30, 100, &block, &run, false, nullptr), TARN_OK);
    EXPECT_EQ(block, TARN::TARN_BLOCK_HOLE);
    EXPECT_EQ(run, 10u);
    ASSERT_EQ(inode->MapBlocks(40, 100, &block, &run, false, nullptr), TARN_OK);
    EXPECT_NE(block, TARN::TARN_BLOCK_HOLE);
    EXPECT_EQ(run, 5u);
    EXPECT_EQ(volume.Close(), TARN_OK);
}

}  // namespace

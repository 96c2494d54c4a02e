// Block maps as the kernel makes them: a 1 KiB-block ext3 file whose data reaches the
// triple-indirect level. The engine reads what the kernel wrote; after engine writes and
// a truncation e2fsck -fn is clean and the kernel reads the bytes the test wrote.
#include <gtest/gtest.h>

#include "data_volume.h"

namespace {

using namespace datatest;

TEST(BlockMapKernel, TripleIndirectFile) {
    LEDRA_REQUIRE_ROOT();
    support::TempDir dir;
    std::string image = MakeFs(dir, {"-t", "ext3", "-b", "1024"}, 16 << 20);
    // Data in the direct blocks, the single and double indirect ranges and the
    // triple-indirect range (which starts at file block 65804); the kernel copies it
    // with its holes.
    Sparse file{65820ull * 1024,
                {{0, Pattern(20 * 1024, 1)},
                 {200 * 1024, Pattern(100 * 1024, 2)},
                 {65800ull * 1024, Pattern(20 * 1024, 3)}}};
    std::string local = dir.File("local");
    file.Write(local);
    KernelRun(image, "cp --sparse=always " + local + " t\n");
    ASSERT_NE(support::Debugfs(image, "stat t").find("(TIND)"), std::string::npos);
    {
        Volume volume(image);
        ASSERT_TRUE(volume.ok());
        CLedraInode* inode = volume.Inode(InodeOf(image, "/t"));
        ExpectSparseReads(inode, file, "triple");
        Sparse::Piece writes[] = {{25 * 1024, Pattern(5000, 4)},
                                  {30000ull * 1024 + 3, Pattern(3000, 5)},
                                  {65810ull * 1024 + 1000, Pattern(2000, 6)}};
        for (const auto& [at, piece] : writes) {
            ASSERT_EQ(WriteBytes(inode, at, piece), TARN_OK);
            file.pieces.push_back({at, piece});
        }
        ASSERT_EQ(inode->SetSize(65811ull * 1024), TARN_OK);
        file = file.Resized(65811ull * 1024);
        ExpectSparseReads(inode, file, "after the changes");
        EXPECT_EQ(volume.Close(), TARN_OK);
    }
    support::ExpectFsckClean(image);
    std::string expected = dir.File("expected");
    file.Write(expected);
    EXPECT_EQ(KernelRun(image, "cmp t " + expected + " && echo same\n"), "same\n");
}

}  // namespace

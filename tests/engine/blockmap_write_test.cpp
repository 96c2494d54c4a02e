// Writes and truncation of block-mapped files (ext2, ext3): new blocks and index blocks
// allocated on demand at every level, partial blocks keeping their other bytes, holes
// staying holes, truncation freeing data and index blocks, and shrinking that leaves
// zeros behind the new end. After each change e2fsck -fn is clean and debugfs dumps the
// bytes the test wrote.
#include <gtest/gtest.h>

#include "data_volume.h"

namespace {

using namespace datatest;

struct Fs {
    const char* what;
    std::vector<std::string> mkfs;
    u32 blockSize;
};

const std::vector<Fs>& Filesystems() {
    static const std::vector<Fs> kFs = {
        {"ext2 1k", {"-t", "ext2", "-b", "1024"}, 1024},
        {"ext3 1k", {"-t", "ext3", "-b", "1024"}, 1024},
        {"ext3 4k", {"-t", "ext3", "-b", "4096"}, 4096},
    };
    return kFs;
}

// An image with an empty file /f.
std::string EmptyFileImage(const support::TempDir& dir, const Fs& fs) {
    return MakeFs(dir, fs.mkfs, 8 << 20, "write /dev/null f\n");
}

TEST(BlockMapWrite, WritesReachEveryLevel) {
    for (const Fs& fs : Filesystems()) {
        u64 p = fs.blockSize / 4;
        u64 single = 12;
        u64 dbl = 12 + p;
        u64 triple = 12 + p + p * p;
        Writes writes{{
            {0, Pattern(5000, 1)},
            {single * fs.blockSize - 10, Pattern(30, 2)},            // direct into indirect
            {(dbl + 3) * fs.blockSize + 100, Pattern(3 * fs.blockSize, 3)},  // double
            {2 * fs.blockSize + 7, Pattern(9, 4)},                    // inside the first write
            {(single + 40) * fs.blockSize, Pattern(fs.blockSize, 5)}, // after a hole
        }};
        if (fs.mkfs[1] == std::string("ext2") && fs.blockSize == 1024) {
            writes.pieces.push_back({triple * fs.blockSize + 5, Pattern(2000, 6)});  // triple
        }
        support::TempDir dir;
        std::string image = EmptyFileImage(dir, fs);
        u64 ino = InodeOf(image, "/f");
        {
            Volume volume(image);
            ASSERT_TRUE(volume.ok());
            CLedraInode* inode = volume.Inode(ino);
            ASSERT_NE(inode, nullptr);
            for (const auto& [at, piece] : writes.pieces) {
                ASSERT_EQ(WriteBytes(inode, at, piece), TARN_OK) << fs.what << " at " << at;
            }
            u64 end = writes.pieces.back().first + writes.pieces.back().second.size();
            for (const auto& piece : writes.pieces) end = std::max<u64>(end, piece.first + piece.second.size());
            ExpectSparseReads(inode, Sparse{end, writes.pieces}, fs.what);
            EXPECT_EQ(volume.Close(), TARN_OK);
        }
        ExpectOnDisk(image, "/f", writes.Apply(""), fs.what);
    }
}

TEST(BlockMapWrite, PartialBlocksKeepTheirOtherBytes) {
    const Fs& fs = Filesystems()[2];  // 4 KiB blocks
    support::TempDir dir;
    std::string local = dir.File("local");
    std::string original = Pattern(3 * 4096, 7);
    support::WriteFile(local, original);
    std::string image = MakeFs(dir, fs.mkfs, 24 << 20, "write " + local + " f\n");
    {
        Volume volume(image);
        ASSERT_TRUE(volume.ok());
        CLedraInode* inode = volume.Inode(InodeOf(image, "/f"));
        ASSERT_NE(inode, nullptr);
        // 10 bytes at 4090: 6 bytes into block 0 and 4 into block 1, both read first.
        ASSERT_EQ(WriteBytes(inode, 4090, "0123456789"), TARN_OK);
        EXPECT_EQ(volume.Close(), TARN_OK);
    }
    ExpectOnDisk(image, "/f", Writes{{{4090, "0123456789"}}}.Apply(original), "4090");
}

TEST(BlockMapWrite, TruncationFreesDataAndIndexBlocks) {
    for (const Fs& fs : Filesystems()) {
        u64 p = fs.blockSize / 4;
        const u64 bs = fs.blockSize;
        std::string full = Pattern((12 + p + 40) * bs + 123, 8);  // into the double indirect
        struct Step {
            u64 size;
            const char* what;
        };
        const Step steps[] = {
            {(12 + p + 5) * bs + 1, "inside the double indirect"},
            {(12 + p) * bs, "drops the double indirect"},
            {12 * bs + 5, "keeps one indirect entry"},
            {12 * bs, "drops the single indirect"},
            {3 * bs + 17, "inside a direct block"},
            {0, "empty"},
        };
        support::TempDir dir;
        std::string local = dir.File("local");
        support::WriteFile(local, full);
        std::string image = MakeFs(dir, fs.mkfs, 24 << 20, "write " + local + " f\n");
        u64 ino = InodeOf(image, "/f");
        for (const Step& step : steps) {
            {
                Volume volume(image);
                ASSERT_TRUE(volume.ok());
                CLedraInode* inode = volume.Inode(ino);
                ASSERT_NE(inode, nullptr);
                ASSERT_EQ(inode->SetSize(step.size), TARN_OK) << fs.what << " " << step.what;
                EXPECT_EQ(volume.Close(), TARN_OK);
            }
            ExpectOnDisk(image, "/f", full.substr(0, step.size), std::string(fs.what) + " " + step.what);
        }
        // Nothing is left: no data block, no index block.
        EXPECT_EQ(StatField(image, "/f", "Blockcount"), "0") << fs.what;
    }
}

TEST(BlockMapWrite, ShrinkThenGrowShowsZeros) {
    const Fs& fs = Filesystems()[0];
    support::TempDir dir;
    std::string local = dir.File("local");
    std::string original = Pattern(10000, 9);
    support::WriteFile(local, original);
    std::string image = MakeFs(dir, fs.mkfs, 8 << 20, "write " + local + " f\n");
    std::string expected;
    {
        Volume volume(image);
        ASSERT_TRUE(volume.ok());
        CLedraInode* inode = volume.Inode(InodeOf(image, "/f"));
        ASSERT_NE(inode, nullptr);
        ASSERT_EQ(inode->SetSize(5000), TARN_OK);
        ASSERT_EQ(inode->SetSize(7000), TARN_OK);  // the old bytes 5000-7000 must not return
        ASSERT_EQ(WriteBytes(inode, 8000, "tail"), TARN_OK);
        expected = original.substr(0, 5000) + std::string(3000, '\0') + "tail";
        EXPECT_TRUE(ReadBytes(inode, 0, expected.size()) == expected);
        EXPECT_EQ(volume.Close(), TARN_OK);
    }
    ExpectOnDisk(image, "/f", expected, "shrink and grow");
}

TEST(BlockMapWrite, ContiguousRunsMoveInFewDeviceCalls) {
    const Fs& fs = Filesystems()[2];
    support::TempDir dir;
    std::string image = EmptyFileImage(dir, fs);
    std::string data = Pattern(1 << 20, 10);
    Volume volume(image);
    ASSERT_TRUE(volume.ok());
    CLedraInode* inode = volume.Inode(InodeOf(image, "/f"));
    ASSERT_NE(inode, nullptr);
    volume.device->ResetCounters();
    ASSERT_EQ(WriteBytes(inode, 0, data), TARN_OK);
    // Direct blocks and the blocks under the indirect block: a few runs, not 256 writes.
    EXPECT_LE(volume.device->Counters().writes, 4u);
    volume.device->ResetCounters();
    EXPECT_TRUE(ReadBytes(inode, 0, data.size()) == data);
    EXPECT_LE(volume.device->Counters().reads, 4u);
    EXPECT_EQ(volume.Close(), TARN_OK);
}

TEST(BlockMapWrite, FailedWriteDoesNotGrowTheFile) {
    const Fs& fs = Filesystems()[2];  // 4 KiB blocks
    support::TempDir dir;
    std::string image = EmptyFileImage(dir, fs);
    // Long enough that the second pass goes to the device at once (shorter fresh runs wait
    // in the cache for the write-back).
    std::string data = Pattern(2 << 20, 11);
    {
        Volume volume(image);
        ASSERT_TRUE(volume.ok());
        CLedraInode* inode = volume.Inode(InodeOf(image, "/f"));
        ASSERT_NE(inode, nullptr);
        // Two passes: the 12 direct blocks (held for the write-back), then the blocks under
        // the indirect block; the second pass's device write fails.
        volume.device->FailWrite(1);
        u32 done = 0;
        EXPECT_NE(inode->ReadWrite(0, &done, data.data(), static_cast<u32>(data.size()), true, false), TARN_OK);
        EXPECT_EQ(done, 12u * 4096);
        EXPECT_EQ(inode->GetSize(), 12u * 4096);
        volume.device->FailWrite(0);
        EXPECT_EQ(volume.Close(), TARN_OK);
    }
    ExpectOnDisk(image, "/f", data.substr(0, 12 * 4096), "failed write");
}

}  // namespace

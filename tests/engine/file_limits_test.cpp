// The largest file a mapping holds: 12 + P + P^2 + P^3 blocks in a block map, 2^32 - 1
// blocks in an extent tree. SetSize, Write, Allocate and an allocating GetMap past it give
// TARN_ERR_FILE_TOO_BIG and change nothing; up to it they work and e2fsck agrees. The same
// for blocks past what i_blocks counts without huge_file. A size no mapping can hold is
// refused when the file is read. A file past 2 GiB on a volume without large_file sets the
// feature.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_volume.h"
#include "dirvolume.h"

namespace {

using dirtest::DirVolume;
using dirtest::Opened;

std::string MakeVolume(support::TempDir& dir, const std::vector<std::string>& mkfs, const std::string& script) {
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 8 << 20);
    support::Mke2fs(image, mkfs);
    support::WriteFile(dir.File("one"), std::string(1000, 'o'));
    std::string all = "write " + dir.File("one") + " f\n" + script;
    support::DebugfsWrite(image, all);
    return image;
}

u64 SizeOf(TARN::CFile* f) {
    u64 size = 0;
    EXPECT_EQ(f->GetSize(&size, nullptr, nullptr), TARN_OK);
    return size;
}

TEST(FileLimits, TheLargestMappableSizeAndNoFurther) {
    LEDRA_REQUIRE_TOOL("debugfs");
    struct Case {
        const char* what;
        std::vector<std::string> mkfs;
        u64 limit;
    } cases[] = {
        {"block map, 1 KiB", {"-t", "ext2", "-b", "1024", "-O", "^large_file"}, (12ull + 256 + 65536 + 16777216) * 1024},
        {"block map, 4 KiB", {"-t", "ext3", "-b", "4096"}, 1074791436ull * 4096},
        {"extents, 1 KiB", {"-t", "ext4", "-b", "1024"}, ((1ull << 32) - 1) * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::TempDir dir;
        std::string image = MakeVolume(dir, c.mkfs, "");
        u32 blockSize = c.mkfs[3] == "4096" ? 4096 : 1024;
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image), TARN_OK);
            Opened<TARN::CFile> f;
            ASSERT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "f", 1, f.Out()), TARN_OK);
            u64 freeBlocks = volume.Super()->GetFreeBlocks();

            u64 size = c.limit + 1;
            EXPECT_EQ(f->SetSize(&size, 0, nullptr), TARN_ERR_FILE_TOO_BIG);
            size = ~0ull;
            EXPECT_EQ(f->SetSize(&size, 0, nullptr), TARN_ERR_FILE_TOO_BIG);
            EXPECT_EQ(SizeOf(f.object), 1000u);
            u64 at = c.limit - 10;
            u32 done = 0;
            EXPECT_EQ(f->Write(&at, &done, "0123456789A", 11), TARN_ERR_FILE_TOO_BIG);
            EXPECT_EQ(done, 0u);
            at = c.limit;
            EXPECT_EQ(f->Write(&at, &done, "0", 1), TARN_ERR_FILE_TOO_BIG);
            u64 from = c.limit - 100;
            u64 length = 200;
            u64 out[2] = {};
            EXPECT_EQ(f->Allocate(&from, &length, 0, out), TARN_ERR_FILE_TOO_BIG);
            TARN::MapInfo map = {};
            from = c.limit;
            length = blockSize;
            EXPECT_EQ(f->GetMap(&from, &length, 1, &map), TARN_ERR_FILE_TOO_BIG);
            EXPECT_EQ(SizeOf(f.object), 1000u);
            EXPECT_EQ(volume.Super()->GetFreeBlocks(), freeBlocks);

            // Up to the limit everything works.
            at = c.limit - 10;
            ASSERT_EQ(f->Write(&at, &done, "0123456789", 10), TARN_OK);
            EXPECT_EQ(done, 10u);
            EXPECT_EQ(SizeOf(f.object), c.limit);
            size = c.limit;
            EXPECT_EQ(f->SetSize(&size, 0, nullptr), TARN_OK);
        }
        support::ExpectFsckClean(image);
        EXPECT_EQ(datatest::StatField(image, "/f", "Size"), std::to_string(c.limit));
        EXPECT_NE(support::DumpeField(image, "Filesystem features").find("large_file"), std::string::npos);
    }
}

// i_blocks counts 512-byte sectors in 32 bits without huge_file: a file whose count is
// near the top takes no block that would pass it. With huge_file there is room.
TEST(FileLimits, AllocatedBlocksStayWithinIBlocks) {
    LEDRA_REQUIRE_TOOL("debugfs");
    struct Case {
        const char* what;
        std::vector<std::string> mkfs;
        bool refused;
    } cases[] = {
        {"ext2", {"-t", "ext2", "-b", "1024"}, true},
        {"ext4 without huge_file", {"-t", "ext4", "-b", "1024", "-O", "^huge_file,^has_journal"}, true},
        {"ext4 with huge_file", {"-t", "ext4", "-b", "1024", "-O", "huge_file,^has_journal"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::TempDir dir;
        std::string image = MakeVolume(dir, c.mkfs, "sif f blocks 0xFFFFFFF0\n");
        std::string fsckBefore = support::Run({"e2fsck", "-fn", image}).out;
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image), TARN_OK);
            Opened<TARN::CFile> f;
            ASSERT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "f", 1, f.Out()), TARN_OK);
            u64 freeBlocks = volume.Super()->GetFreeBlocks();
            std::string data(4096, 'd');
            u64 at = 8192;
            u32 done = 0;
            u32 status = f->Write(&at, &done, data.data(), 4096);
            u64 from = 65536;
            u64 length = 4096;
            u32 allocate = f->Allocate(&from, &length, 0, nullptr);
            if (c.refused) {
                EXPECT_EQ(status, TARN_ERR_FILE_TOO_BIG);
                EXPECT_EQ(allocate, TARN_ERR_FILE_TOO_BIG);
                EXPECT_EQ(volume.Super()->GetFreeBlocks(), freeBlocks);
                EXPECT_EQ(SizeOf(f.object), 1000u);
            } else {
                EXPECT_EQ(status, TARN_OK);
                EXPECT_EQ(allocate, TARN_OK);
            }
        }
        if (c.refused) {
            EXPECT_EQ(support::Run({"e2fsck", "-fn", image}).out, fsckBefore);
        }
    }
}

// Sizes no mapping holds, as a damaged inode may carry them: the open or the read is
// refused, nothing is sized from them.
TEST(FileLimits, ACorruptSizeIsRefusedWhenRead) {
    LEDRA_REQUIRE_TOOL("debugfs");
    struct Case {
        const char* what;
        std::vector<std::string> mkfs;
        const char* size;
    } cases[] = {
        {"extents, 2^63 - 16", {"-t", "ext4", "-b", "1024"}, "0x7FFFFFFFFFFFFFF0"},
        {"extents, 2^42 + 1", {"-t", "ext4", "-b", "1024"}, "0x40000000001"},
        {"block map, one past the largest", {"-t", "ext2", "-b", "1024"}, "17247252481"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::TempDir dir;
        std::string image = MakeVolume(dir, c.mkfs, std::string("sif f size ") + c.size + "\n");
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image, true), TARN_OK);
        Opened<TARN::CFile> f;
        u32 opened = volume.Root()->OpenFile(TARN_STR_UTF8, "f", 1, f.Out());
        // Refused at the open already, or at the read.
        if (opened == TARN_ERR_CORRUPT) continue;
        ASSERT_EQ(opened, TARN_OK);
        char buffer[4096];
        u64 at = 0;
        u32 done = 7;
        EXPECT_EQ(f->Read(&at, &done, buffer, sizeof buffer), TARN_ERR_CORRUPT);
        EXPECT_EQ(done, 0u);
    }
}

}  // namespace

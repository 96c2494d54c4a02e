// Allocation and freeing of blocks and inodes through the superblock object on real
// images: counts against dumpe2fs, uninitialised groups, the deferred free run, double
// frees, the attribute block of a freed inode, and e2fsck -fn clean after every write
// (also on a copy taken right after Flush, before the object is destroyed).
#include <gtest/gtest.h>

#include <regex>

#include "extvolume.h"
#include "fakeinode.h"
#include "unixfs/unixblock.h"

namespace {

using enginetest::DumpGroups;
using enginetest::DumpNumber;
using enginetest::ExtVolume;
using enginetest::FakeInode;
using enginetest::MakeExt;
using TARN::Ledra2::CExtSuperBlock;
using TARN::Ledra2::ExtGroupDesc;

constexpr u64 kMiB = 1024 * 1024;

class ExtAllocTest : public ::testing::Test {
protected:
    void SetUp() override {
        LEDRA_REQUIRE_TOOL("mke2fs");
        LEDRA_REQUIRE_TOOL("e2fsck");
        LEDRA_REQUIRE_TOOL("dumpe2fs");
        LEDRA_REQUIRE_TOOL("debugfs");
        image = dir.File("fs.img");
    }
    // Every group's free counts as the engine holds them equal dumpe2fs's.
    void ExpectGroupsMatch(CExtSuperBlock* sb) {
        auto groups = DumpGroups(image);
        ASSERT_EQ(groups.size(), sb->GetGroupCount());
        for (u32 g = 0; g < sb->GetGroupCount(); ++g) {
            const u8* desc = sb->GetGroupDesc(g);
            EXPECT_EQ(sb->GetDescCount(desc, TARN::Ledra2::EXT_DESC_FREE_BLOCKS), groups[g].freeBlocks) << g;
            EXPECT_EQ(sb->GetDescCount(desc, TARN::Ledra2::EXT_DESC_FREE_INODES), groups[g].freeInodes) << g;
        }
    }
    // e2fsck on a copy of the image as it is now, while the object is still alive.
    void ExpectCopyClean() {
        std::string copy = dir.File("copy.img");
        support::WriteFile(copy, support::ReadFile(image));
        support::ExpectFsckClean(copy);
    }
    FakeInode* Fake(ExtVolume& volume, u64 number) {
        return new (&volume.host.memory) FakeInode(&volume.host.memory, volume.sb, number);
    }

    support::TempDir dir;
    std::string image;
};

struct AllocConfig {
    const char* name;
    std::vector<std::string> options;
    bool uninitFlags;  // groups start INODE_UNINIT / BLOCK_UNINIT
    bool bitmapCsum;
};

class ExtAllocConfigTest : public ExtAllocTest, public ::testing::WithParamInterface<AllocConfig> {};

// 1000 blocks and 100 inodes (spilling into uninitialised groups) allocated and freed again.
TEST_P(ExtAllocConfigTest, AllocateAndFreeBlocksAndInodes) {
    const AllocConfig& c = GetParam();
    // 1 KiB blocks, 1024 per group, 32 inodes per group: eight groups on 8 MiB.
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"-b", "1024", "-g", "1024", "-N", "256"});
    MakeExt(image, 8 * kMiB, options);
    u64 freeBlocks = DumpNumber(image, "Free blocks");
    u64 freeInodes = DumpNumber(image, "Free inodes");
    auto initial = DumpGroups(image);

    ExtVolume volume;
    ASSERT_EQ(volume.Open(image), TARN_OK);
    CExtSuperBlock* sb = volume.sb;
    ASSERT_EQ(sb->GetInodesPerGroup(), 32u);

    struct Run {
        u64 first;
        u32 count;
    };
    std::vector<Run> runs;
    u32 total = 0;
    // One run aimed into a group that starts BLOCK_UNINIT, the rest anywhere.
    u32 uninitGroup = 0;
    for (u32 g = 1; g < initial.size(); ++g)
        if (initial[g].flags.find("BLOCK_UNINIT") != std::string::npos && initial[g].freeBlocks >= 100) {
            uninitGroup = g;
            break;
        }
    if (c.uninitFlags) {
        ASSERT_NE(uninitGroup, 0u) << "no BLOCK_UNINIT group in the fixture";
    }
    if (uninitGroup != 0) {
        u64 first = 0;
        u32 got = 0;
        ASSERT_EQ(sb->AllocBlocks(40, &first, &got, 1 + uninitGroup * 1024ull + 1023 - 200), TARN_OK);
        EXPECT_EQ(first / 1024, uninitGroup) << first;
        runs.push_back({first, got});
        total += got;
    }
    for (u32 size = 1; total < 1000; size = size % 97 + 13) {
        u64 first = 0;
        u32 got = 0;
        u32 want = std::min(size, 1000 - total);
        ASSERT_EQ(sb->AllocBlocks(want, &first, &got, 0), TARN_OK);
        ASSERT_GE(got, 1u);
        ASSERT_LE(got, want);
        for (const Run& r : runs) ASSERT_TRUE(first + got <= r.first || r.first + r.count <= first) << "overlap";
        runs.push_back({first, got});
        total += got;
    }
    std::vector<u32> inodes;
    for (int i = 0; i < 100; ++i) {
        u32 inode = 0;
        ASSERT_EQ(sb->AllocInode(&inode), TARN_OK);
        if (!inodes.empty()) {
            EXPECT_EQ(inode, inodes.back() + 1);
        }
        inodes.push_back(inode);
    }
    EXPECT_EQ(inodes.front(), 12u);
    EXPECT_EQ(sb->GetFreeBlocks(), freeBlocks - total);
    EXPECT_EQ(sb->GetFreeInodes(), freeInodes - 100);
    ASSERT_EQ(volume.Flush(), TARN_OK);
    EXPECT_EQ(DumpNumber(image, "Free blocks"), freeBlocks - total);
    EXPECT_EQ(DumpNumber(image, "Free inodes"), freeInodes - 100);
    ExpectGroupsMatch(sb);

    // The groups the inodes reached lost their uninitialised flags, and their unused
    // tail starts after the last inode given out.
    auto groups = DumpGroups(image);
    for (u32 g = 0; g <= (inodes.back() - 1) / 32; ++g) {
        SCOPED_TRACE(g);
        EXPECT_EQ(groups[g].flags.find("INODE_UNINIT"), std::string::npos);
        EXPECT_EQ(groups[g].flags.find("BLOCK_UNINIT"), std::string::npos);
        if (c.uninitFlags) {
            u32 highest = std::min<u32>(inodes.back(), (g + 1) * 32);
            EXPECT_EQ(groups[g].unusedInodes, (g + 1) * 32 - highest);
        }
    }
    if (uninitGroup != 0) {
        EXPECT_EQ(groups[uninitGroup].flags.find("BLOCK_UNINIT"), std::string::npos);
    }
    if (!c.bitmapCsum) {
        for (u32 g = 0; g < sb->GetGroupCount(); ++g) {
            auto* d = reinterpret_cast<const ExtGroupDesc*>(sb->GetGroupDesc(g));
            EXPECT_EQ(d->bg_block_bitmap_csum_lo.get(), 0) << g;
            EXPECT_EQ(d->bg_inode_bitmap_csum_lo.get(), 0) << g;
        }
    }

    // A recount from the bitmaps changes nothing, bg_itable_unused included.
    ASSERT_EQ(sb->RecountFree(), TARN_OK);
    ASSERT_EQ(volume.Flush(), TARN_OK);
    ExpectGroupsMatch(sb);
    auto recounted = DumpGroups(image);
    for (u32 g = 0; g < recounted.size(); ++g) EXPECT_EQ(recounted[g].unusedInodes, groups[g].unusedInodes) << g;

    // Everything goes back.
    for (const Run& r : runs) ASSERT_EQ(sb->FreeBlocks(r.first, r.count, true), TARN_OK);
    for (u32 inode : inodes) {
        FakeInode* fake = Fake(volume, inode);
        ASSERT_EQ(sb->FreeInode(fake), TARN_OK);
        delete fake;
    }
    EXPECT_EQ(sb->GetFreeBlocks(), freeBlocks);
    EXPECT_EQ(sb->GetFreeInodes(), freeInodes);
    ASSERT_EQ(volume.Flush(), TARN_OK);
    ExpectCopyClean();
    EXPECT_EQ(DumpNumber(image, "Free blocks"), freeBlocks);
    EXPECT_EQ(DumpNumber(image, "Free inodes"), freeInodes);
    ExpectGroupsMatch(sb);
    volume.Close();
    support::ExpectFsckClean(image);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, ExtAllocConfigTest,
    ::testing::Values(AllocConfig{"ext4_csum", {"-t", "ext4"}, true, true},
                      AllocConfig{"uninit_bg", {"-t", "ext4", "-O", "^metadata_csum,uninit_bg"}, true, false},
                      AllocConfig{"csum_32byte_desc", {"-t", "ext4", "-O", "^64bit"}, true, true},
                      AllocConfig{"ext2", {"-t", "ext2"}, false, false}),
    [](const ::testing::TestParamInfo<AllocConfig>& info) { return std::string(info.param.name); });

TEST_F(ExtAllocTest, ShortestRunsAndNoSpace) {
    MakeExt(image, 4 * kMiB, {"-t", "ext4", "-b", "1024", "-g", "1024"});
    u64 freeBlocks = DumpNumber(image, "Free blocks");
    ExtVolume volume;
    ASSERT_EQ(volume.Open(image), TARN_OK);
    CExtSuperBlock* sb = volume.sb;
    // Take every free block.
    std::vector<std::pair<u64, u32>> runs;
    u64 taken = 0;
    for (;;) {
        u64 first = 0;
        u32 got = 0;
        u32 status = sb->AllocBlocks(1024, &first, &got, 0);
        if (status == TARN_ERR_NO_SPACE) break;
        ASSERT_EQ(status, TARN_OK);
        runs.push_back({first, got});
        taken += got;
        ASSERT_LE(taken, freeBlocks);
    }
    EXPECT_EQ(taken, freeBlocks);
    EXPECT_EQ(sb->GetFreeBlocks(), 0u);
    EXPECT_EQ(sb->AllocBlocks(0, nullptr, nullptr, 0), TARN_ERR_BAD_PARAMS);

    // Free three neighbours and one lone block: five wanted, three given.
    auto [base, length] = runs.front();
    ASSERT_GE(length, 10u);
    ASSERT_EQ(sb->FreeBlocks(base + 2, 3, true), TARN_OK);
    ASSERT_EQ(sb->FreeBlocks(base + 8, 1, true), TARN_OK);
    u64 first = 0;
    u32 got = 0;
    ASSERT_EQ(sb->AllocBlocks(5, &first, &got, 0), TARN_OK);
    EXPECT_EQ(first, base + 2);
    EXPECT_EQ(got, 3u);
    ASSERT_EQ(sb->AllocBlocks(5, &first, &got, 0), TARN_OK);
    EXPECT_EQ(first, base + 8);
    EXPECT_EQ(got, 1u);

    for (auto [f, n] : runs) ASSERT_EQ(sb->FreeBlocks(f, n, true), TARN_OK);
    EXPECT_EQ(sb->GetFreeBlocks(), freeBlocks);
    ASSERT_EQ(volume.Flush(), TARN_OK);
    volume.Close();
    support::ExpectFsckClean(image);
    EXPECT_EQ(DumpNumber(image, "Free blocks"), freeBlocks);
}

// A group whose descriptor counts every block and inode free while its bitmaps hold used
// ones (counts that ran ahead of their bitmaps, as a crash between the two writes leaves
// them) is read before anything is taken from it: nothing in use is handed out again.
TEST_F(ExtAllocTest, ACountAheadOfItsBitmapsNeverHandsOutWhatIsInUse) {
    MakeExt(image, 32 * kMiB, {"-t", "ext4", "-b", "1024", "-O", "^has_journal,^resize_inode"});
    support::WriteFile(dir.File("kept"), support::Pattern(300 * 1024, 3));
    support::DebugfsWrite(image, "write " + dir.File("kept") + " kept\n");
    auto groups = DumpGroups(image);
    ASSERT_GE(groups.size(), 2u);
    u32 blocksInGroup = 8192;
    u32 inodesInGroup = static_cast<u32>(DumpNumber(image, "Inodes per group"));
    // The blocks the disk holds in use in group 0, before its counts are made to lie; its
    // inodes in use are the reserved ones, lost+found (11) and the file (12).
    std::string tested = support::Debugfs(image, "testb 1 " + std::to_string(blocksInGroup - 1));
    std::vector<bool> usedBlocks(blocksInGroup, false);
    std::regex marked(R"(Block (\d+) marked in use)");
    for (auto it = std::sregex_iterator(tested.begin(), tested.end(), marked); it != std::sregex_iterator(); ++it)
        usedBlocks[std::stoull((*it)[1])] = true;
    ASSERT_NE(support::Debugfs(image, "testi <12>").find("marked in use"), std::string::npos);
    support::DebugfsWrite(image, "set_bg 0 free_blocks_count " + std::to_string(blocksInGroup) +
                                     "\nset_bg 0 free_inodes_count " + std::to_string(inodesInGroup) +
                                     "\nset_bg 0 checksum calc\n");

    ExtVolume volume;
    ASSERT_EQ(volume.Open(image), TARN_OK);
    CExtSuperBlock* sb = volume.sb;
    std::vector<std::pair<u64, u32>> runs;
    for (u32 taken = 0; taken < 2000;) {
        u64 first = 0;
        u32 got = 0;
        ASSERT_EQ(sb->AllocBlocks(97, &first, &got, 1), TARN_OK);
        for (u64 b = first; b < first + got && b < usedBlocks.size(); ++b) {
            ASSERT_FALSE(usedBlocks[b]) << "block " << b << " is in use";
        }
        runs.push_back({first, got});
        taken += got;
    }
    std::vector<u32> inodes;
    for (int i = 0; i < 20; ++i) {
        u32 inode = 0;
        ASSERT_EQ(sb->AllocInode(&inode), TARN_OK);
        ASSERT_GT(inode, 12u) << "inode " << inode << " is in use";
        inodes.push_back(inode);
    }
    for (auto [first, count] : runs) ASSERT_EQ(sb->FreeBlocks(first, count, true), TARN_OK);
    for (u32 inode : inodes) {
        FakeInode* fake = Fake(volume, inode);
        ASSERT_EQ(sb->FreeInode(fake), TARN_OK);
        delete fake;
    }
    ASSERT_EQ(volume.Flush(), TARN_OK);
    volume.Close();
    EXPECT_EQ(support::Debugfs(image, "cat /kept"), support::Pattern(300 * 1024, 3));
    // What e2fsck may still find is the lie the test told: group 0's counts.
    support::RunResult fsck = support::Run({"e2fsck", "-fn", image});
    std::istringstream lines(fsck.out);
    std::regex allowed(R"(Free (blocks|inodes) count wrong( for group #0)? \(\d+, counted=\d+\)\.|Fix\? no|)");
    std::regex fsckChatter(R"(e2fsck .*|Pass \d.*|.*: \*+ WARNING.*|.*: \d+/\d+ files .*)");
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(std::regex_match(line, allowed) || std::regex_match(line, fsckChatter)) << line;
}

// A volume of many groups has a descriptor table of many blocks: a change in one group
// writes the table block that holds its descriptor, not the whole table, and changes in
// groups far apart still all reach the disk.
TEST_F(ExtAllocTest, FlushWritesOnlyTheChangedDescriptorBlocks) {
    // 1 KiB blocks, 512 blocks per group, 64-byte descriptors: 16 per table block, 65
    // groups in 5 table blocks.
    MakeExt(image, 32 * kMiB, {"-t", "ext4", "-b", "1024", "-g", "512", "-N", "4096"});
    auto before = DumpGroups(image);
    ExtVolume volume;
    ASSERT_EQ(volume.Open(image), TARN_OK);
    CExtSuperBlock* sb = volume.sb;
    ASSERT_GE(sb->GetGroupCount(), 64u);
    ASSERT_EQ(volume.Flush(), TARN_OK);

    u64 first = 0;
    u32 got = 0;
    ASSERT_EQ(sb->AllocBlocks(1, &first, &got, 20 * 512 + 100), TARN_OK);
    ASSERT_EQ(got, 1u);
    volume.device->ResetCounters();
    ASSERT_EQ(sb->Flush(), TARN_OK);
    // The block bitmap and one descriptor block (and the superblock); never 4 table blocks.
    host::IoCounters written = volume.device->Counters();
    EXPECT_LE(written.bytesWritten, 4u * 1024) << written.writes << " writes";

    u64 last = 0;
    ASSERT_EQ(sb->AllocBlocks(1, &last, &got, static_cast<u64>(sb->GetGroupCount() - 1) * 512 + 50), TARN_OK);
    ASSERT_EQ(sb->FreeBlocks(first, 1, true), TARN_OK);
    ASSERT_EQ(volume.Flush(), TARN_OK);
    volume.Close();
    // The table on disk holds both groups' changes (the one block still taken is not
    // referenced by any file, so e2fsck comes after it is given back).
    auto after = DumpGroups(image);
    ASSERT_EQ(after.size(), before.size());
    u32 lastGroup = static_cast<u32>(after.size() - 1);
    for (u32 g = 0; g < after.size(); ++g)
        EXPECT_EQ(after[g].freeBlocks, before[g].freeBlocks - (g == lastGroup ? 1 : 0)) << g;
    ASSERT_EQ(volume.Open(image), TARN_OK);
    ASSERT_EQ(volume.sb->FreeBlocks(last, 1, true), TARN_OK);
    ASSERT_EQ(volume.Flush(), TARN_OK);
    volume.Close();
    support::ExpectFsckClean(image);
}

TEST_F(ExtAllocTest, DeferredFreeRunAndRunsAcrossGroups) {
    MakeExt(image, 8 * kMiB, {"-t", "ext4", "-b", "1024", "-g", "1024"});
    ExtVolume volume;
    ASSERT_EQ(volume.Open(image), TARN_OK);
    CExtSuperBlock* sb = volume.sb;
    auto* bitmap = sb->GetBlockBitmap();
    u64 first = 0;
    u32 got = 0;
    ASSERT_EQ(sb->AllocBlocks(2, &first, &got, 0), TARN_OK);
    ASSERT_EQ(got, 2u);
    // Two neighbours freed one after the other in the bitmap: one pending run of their bits.
    ASSERT_EQ(bitmap->Free(first, 1), TARN_OK);
    ASSERT_EQ(bitmap->Free(first + 1, 1), TARN_OK);
    EXPECT_EQ(bitmap->GetPendingFirst(), first - 1);  // bit 0 is block 1
    EXPECT_EQ(bitmap->GetPendingCount(), 2u);
    // A search settles it first.
    EXPECT_TRUE(bitmap->IsFree(first));
    EXPECT_EQ(bitmap->GetPendingCount(), 0u);

    // A run that crosses from one group into the next: both groups' counts move.
    u32 g = 0;
    u64 boundary = 0;
    for (g = 0; g + 1 < sb->GetGroupCount(); ++g) {
        boundary = 1 + (g + 1) * 1024ull;  // first block of group g + 1
        bool free = true;
        for (u64 b = boundary - 5; b < boundary + 5; ++b) free = free && bitmap->IsFree(b);
        if (free) break;
    }
    ASSERT_LT(g + 1, sb->GetGroupCount()) << "fixture: no free run across a group boundary";
    ASSERT_EQ(sb->AllocBlocks(10, &first, &got, boundary - 5), TARN_OK);
    ASSERT_EQ(first, boundary - 5) << "fixture: no free run across group " << g;
    ASSERT_EQ(got, 10u);
    u32 before0 = sb->GetDescCount(sb->GetGroupDesc(g), TARN::Ledra2::EXT_DESC_FREE_BLOCKS);
    u32 before1 = sb->GetDescCount(sb->GetGroupDesc(g + 1), TARN::Ledra2::EXT_DESC_FREE_BLOCKS);
    u64 total = sb->GetFreeBlocks();
    ASSERT_EQ(sb->FreeBlocks(first, got, true), TARN_OK);
    // Free for a program at once; on the disk's counts and bits once the write-back has
    // put out what freed them, and not handed out before.
    EXPECT_EQ(sb->GetFreeBlocks(), total + 10);
    EXPECT_EQ(sb->GetDescCount(sb->GetGroupDesc(g), TARN::Ledra2::EXT_DESC_FREE_BLOCKS), before0);
    EXPECT_FALSE(bitmap->IsFree(first));
    u64 again = 0;
    ASSERT_EQ(sb->AllocBlocks(10, &again, &got, boundary - 5), TARN_OK);
    EXPECT_TRUE(again >= first + 10 || again + got <= first) << again;
    ASSERT_EQ(sb->FreeBlocks(again, got, true), TARN_OK);

    // Freeing what is free or held, or blocks outside the volume, raises no count.
    total = sb->GetFreeBlocks();
    EXPECT_EQ(sb->FreeBlocks(first, 10, true), TARN_ERR_CORRUPT);
    EXPECT_EQ(sb->FreeBlocks(first + 2, 1, true), TARN_ERR_CORRUPT);
    EXPECT_EQ(sb->FreeBlocks(0, 1, true), TARN_ERR_CORRUPT);
    EXPECT_EQ(sb->FreeBlocks(8192, 1, true), TARN_ERR_CORRUPT);
    EXPECT_EQ(sb->FreeBlocks(8000, 500, true), TARN_ERR_CORRUPT);
    EXPECT_EQ(sb->GetFreeBlocks(), total);
    ASSERT_EQ(volume.Flush(), TARN_OK);
    EXPECT_EQ(sb->GetDescCount(sb->GetGroupDesc(g), TARN::Ledra2::EXT_DESC_FREE_BLOCKS), before0 + 5);
    EXPECT_EQ(sb->GetDescCount(sb->GetGroupDesc(g + 1), TARN::Ledra2::EXT_DESC_FREE_BLOCKS), before1 + 5);
    EXPECT_TRUE(bitmap->IsFree(first));
    EXPECT_EQ(sb->GetFreeBlocks(), total);
    EXPECT_EQ(sb->FreeBlocks(first, 10, true), TARN_ERR_CORRUPT);
    EXPECT_EQ(sb->GetFreeBlocks(), total);
    ASSERT_EQ(volume.Flush(), TARN_OK);
    ExpectCopyClean();
    ExpectGroupsMatch(sb);
}

TEST_F(ExtAllocTest, InodeNumbersStartAtFirstInoAndAreChecked) {
    MakeExt(image, 8 * kMiB, {"-t", "ext4", "-b", "4096"});
    {
        ExtVolume volume;
        ASSERT_EQ(volume.Open(image), TARN_OK);
        u32 inode = 0;
        ASSERT_EQ(volume.sb->AllocInode(&inode), TARN_OK);
        EXPECT_EQ(inode, 12u);
        CExtSuperBlock* sb = volume.sb;
        u64 count = sb->GetInodesCount();
        TARN::CUnixInode* found = nullptr;
        EXPECT_EQ(sb->GetInode(0, &found, false), TARN_ERR_CORRUPT);
        EXPECT_EQ(sb->GetInode(count + 1, &found, false), TARN_ERR_CORRUPT);
        u64 block = 0;
        u32 offset = 0;
        EXPECT_EQ(sb->LocateInode(count + 1, &block, &offset), TARN_ERR_CORRUPT);
        ASSERT_EQ(sb->LocateInode(count, &block, &offset), TARN_OK);
        EXPECT_EQ(block, sb->GetInodeTableBlock(0) + (count - 1) * 256 / 4096);
        EXPECT_EQ(sb->IncUsedDirs(0), TARN_ERR_CORRUPT);
        FakeInode* zero = Fake(volume, 0);
        EXPECT_EQ(sb->FreeInode(zero), TARN_ERR_CORRUPT);
        delete zero;
        FakeInode* twelve = Fake(volume, 12);
        ASSERT_EQ(sb->FreeInode(twelve), TARN_OK);
        delete twelve;
        ASSERT_EQ(volume.Flush(), TARN_OK);
    }
    support::ExpectFsckClean(image);

    // A volume whose first non-reserved inode is 20.
    u8 bytes[4];
    TARN::StoreLe32(bytes, 20);
    support::PatchFile(image, 1024 + 0x54, bytes, 4);
    ExtVolume volume;
    ASSERT_EQ(volume.Open(image), TARN_OK);
    u32 inode = 0;
    ASSERT_EQ(volume.sb->AllocInode(&inode), TARN_OK);
    EXPECT_EQ(inode, 20u);
}

TEST_F(ExtAllocTest, ReadingUninitialisedAndMisalignedWindows) {
    MakeExt(image, 8 * kMiB, {"-t", "ext4", "-b", "1024", "-g", "1024"});
    auto groups = DumpGroups(image);
    std::string before = support::ReadFile(image);
    ExtVolume volume;
    ASSERT_EQ(volume.Open(image, true), TARN_OK);
    CExtSuperBlock* sb = volume.sb;
    u32 checked = 0;
    for (u32 g = 0; g < groups.size(); ++g) {
        if (groups[g].flags.find("BLOCK_UNINIT") == std::string::npos) continue;
        // The window of a BLOCK_UNINIT group: its used blocks first, then free ones.
        std::vector<u8> bits(128);
        ASSERT_EQ(sb->ReadBlockBitmap(bits.data(), g * 128, 128), TARN_OK);
        u32 used = TARN::CountSetBits(bits.data(), 0, 1024);
        EXPECT_EQ(used, 1024 - groups[g].freeBlocks) << g;
        EXPECT_EQ(TARN::CountSetRun(bits.data(), 0, 1024), used) << g;
        ++checked;
    }
    EXPECT_GT(checked, 0u);
    std::vector<u8> bits(64);
    EXPECT_EQ(sb->GetBlockBitmap()->ReadWindow(bits.data(), 10, 5), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(sb->ReadBlockBitmap(bits.data(), 8 * 128, 1), TARN_ERR_BAD_PARAMS);
    volume.Close();
    EXPECT_TRUE(support::ReadFile(image) == before);
}

std::string StatField(const std::string& image, const std::string& file, const std::string& field) {
    std::string out = support::Debugfs(image, "stat " + file);
    std::smatch m;
    std::regex re(field + ":\\s*(\\d+)");
    return std::regex_search(out, m, re) ? std::string(m[1]) : std::string();
}

// The attribute block of a freed inode: shared (one reference less, checksum kept right),
// last reference (the block freed), and pointers that are not attribute blocks.
TEST_F(ExtAllocTest, FreeInodeReleasesItsAttributeBlock) {
    MakeExt(image, 8 * kMiB, {"-t", "ext4", "-b", "1024", "-I", "128"});
    support::DebugfsWrite(image,
                          "write /dev/null f\nwrite /dev/null g\nwrite /dev/null h\nwrite /dev/null k\n"
                          "ea_set f user.note a-value-that-lives-in-a-block\n");
    std::string acl = StatField(image, "f", "File ACL");
    ASSERT_FALSE(acl.empty());
    ASSERT_NE(acl, "0");
    // g shares f's block; e2fsck -fy counts the references into the block.
    support::DebugfsWrite(image, "sif g file_acl " + acl + "\nsif g blocks 2\n");
    support::Run({"e2fsck", "-fy", image}, {std::string("E2FSPROGS_FAKE_TIME=") + support::kFakeTime});
    support::ExpectFsckClean(image);
    // Deleted as Linux leaves an inode before its bits are cleared: no name, no links.
    auto remove = [&](std::initializer_list<const char*> names) {
        std::string script;
        for (const char* name : names)
            script += std::string("sif ") + name + " links_count 0\nsif " + name + " dtime 1700000000\nunlink " +
                      name + "\n";
        support::DebugfsWrite(image, script);
    };
    remove({"f"});
    u64 freeBlocks = DumpNumber(image, "Free blocks");
    u64 freeInodes = DumpNumber(image, "Free inodes");
    u64 block = std::stoull(acl);
    auto refCount = [&](CExtSuperBlock* sb) {
        TARN::CBlockHandle handle;
        EXPECT_EQ(handle.Get(sb, block, false), TARN_OK);
        return TARN::LoadLe32(handle.GetData() + 4);
    };
    {
        ExtVolume volume;
        ASSERT_EQ(volume.Open(image), TARN_OK);
        CExtSuperBlock* sb = volume.sb;
        EXPECT_EQ(refCount(sb), 2u);
        FakeInode* f = Fake(volume, 12);
        f->allocated = 1;
        ASSERT_EQ(sb->FreeInode(f), TARN_OK);
        EXPECT_EQ(f->truncations, 1);
        EXPECT_EQ(f->allocated, 0u);
        EXPECT_EQ(refCount(sb), 1u);
        EXPECT_FALSE(sb->GetBlockBitmap()->IsFree(block));
        delete f;
        ASSERT_EQ(volume.Flush(), TARN_OK);
        ExpectCopyClean();  // g alone holds the block, whose checksum is right
    }
    support::ExpectFsckClean(image);

    // h points at the root directory's block, k past the end of the volume.
    std::string rootBlock = support::Debugfs(image, "bmap / 0");
    rootBlock = rootBlock.substr(0, rootBlock.find('\n'));
    support::DebugfsWrite(image, "sif h file_acl " + rootBlock + "\nsif k file_acl 9000\n");
    remove({"g", "h", "k"});
    {
        ExtVolume volume;
        ASSERT_EQ(volume.Open(image), TARN_OK);
        CExtSuperBlock* sb = volume.sb;
        FakeInode* g = Fake(volume, 13);
        ASSERT_EQ(sb->FreeInode(g), TARN_OK);
        delete g;
        EXPECT_EQ(sb->GetFreeBlocks(), freeBlocks + 1);
        // Its bit clears with the write-back that puts the freed record out.
        EXPECT_FALSE(sb->GetBlockBitmap()->IsFree(block));
        ASSERT_EQ(volume.Flush(), TARN_OK);
        EXPECT_TRUE(sb->GetBlockBitmap()->IsFree(block));
        // Not attribute blocks: nothing is freed or changed through them; the inodes go.
        for (u64 number : {14, 15}) {
            FakeInode* bad = Fake(volume, number);
            EXPECT_EQ(sb->FreeInode(bad), TARN_ERR_CORRUPT) << number;
            delete bad;
        }
        EXPECT_FALSE(sb->GetBlockBitmap()->IsFree(std::stoull(rootBlock)));
        EXPECT_EQ(sb->GetFreeBlocks(), freeBlocks + 1);
        EXPECT_EQ(sb->GetFreeInodes(), freeInodes + 4);
        ASSERT_EQ(volume.Flush(), TARN_OK);
        ExpectCopyClean();
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(DumpNumber(image, "Free blocks"), freeBlocks + 1);
}

// Every allocation of a mount, an allocation, a free and a flush fails once in turn.
TEST_F(ExtAllocTest, AllocationFailureAtEveryStep) {
    MakeExt(image, 4 * kMiB, {"-t", "ext4", "-b", "1024", "-g", "1024"});
    std::string pristine = support::ReadFile(image);
    std::string work = dir.File("work.img");
    for (u64 nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        support::WriteFile(work, pristine);
        ExtVolume volume;
        volume.host.log.SetMask(0);
        u64 before = 0;
        volume.host.memory.FailAllocation(0);
        // The device and its opening take no engine memory; count from the object on.
        std::string error;
        host::CFileDevice::Options options;
        volume.device = host::CFileDevice::Open(work, options, &error);
        ASSERT_NE(volume.device, nullptr);
        before = volume.host.memory.Allocations();
        volume.host.memory.FailAllocation(nth);
        volume.sb = new (&volume.host.memory, TARN_ALLOC_ZERO)
            CExtSuperBlock(&volume.host.memory, &volume.host.log);
        bool failed = volume.sb == nullptr;
        if (!failed) {
            u32 status = volume.sb->Init(volume.device, &volume.host.strings, &volume.host.time,
                                         &volume.outFlags, true, 0, 0);
            if (status != TARN_OK) {
                EXPECT_EQ(status, TARN_ERR_NO_MEMORY);
                failed = true;
            }
        }
        if (!failed) {
            u64 first = 0;
            u32 got = 0;
            u32 status = volume.sb->AllocBlocks(20, &first, &got, 0);
            if (status == TARN_OK) status = volume.sb->FreeBlocks(first, got, true);
            if (status == TARN_OK) status = volume.sb->Flush();
            if (status != TARN_OK) {
                EXPECT_EQ(status, TARN_ERR_NO_MEMORY);
                failed = true;
            }
        }
        bool reached = volume.host.memory.Allocations() - before >= nth;
        volume.host.memory.FailAllocation(0);
        volume.Close();
        EXPECT_EQ(volume.host.memory.Outstanding(), 0u);
        if (!reached) {
            EXPECT_FALSE(failed);
            break;
        }
    }
}

}  // namespace

// The ext superblock object over real images: feature classification with its out-flags,
// checksums against dumpe2fs, load and flush leaving an image untouched, crafted broken
// superblocks and descriptors, journal states, and the odd geometry whose groups exactly
// fill the descriptor table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "extvolume.h"
#include "fakeinode.h"
#include "tarn/checksum.h"

namespace {

using enginetest::ExtVolume;
using enginetest::MakeExt;
using TARN::Ledra2::CExtSuperBlock;
using TARN::Ledra2::ExtGroupDesc;
using TARN::Ledra2::ExtSuperBlock;

constexpr u64 kMiB = 1024 * 1024;

struct Classification {
    const char* name;
    std::vector<std::string> options;
    u32 status;
    u32 flags;
    bool readOnly;
    bool ext4;
};

class ClassificationTest : public ::testing::TestWithParam<Classification> {};

TEST_P(ClassificationTest, StatusFlagsAndChecksums) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("dumpe2fs");
    const Classification& c = GetParam();
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 8 * kMiB, c.options);
    std::string before = support::ReadFile(image);

    {
        ExtVolume volume;
        EXPECT_EQ(volume.Open(image), c.status);
        EXPECT_EQ(volume.outFlags, c.flags) << std::hex << volume.outFlags;
        if (c.status != TARN_OK) {
            volume.Close();
            EXPECT_TRUE(support::ReadFile(image) == before) << "a refused volume was written";
            return;
        }
        EXPECT_EQ(volume.sb->IsReadOnly(), c.readOnly);
        EXPECT_EQ(volume.sb->IsExt4(), c.ext4);
        EXPECT_EQ(volume.sb->GetFreeBlocks(), enginetest::DumpNumber(image, "Free blocks"));
        EXPECT_EQ(volume.sb->GetFreeInodes(), enginetest::DumpNumber(image, "Free inodes"));
        EXPECT_EQ(volume.sb->GetBlocksCount(), enginetest::DumpNumber(image, "Block count"));
        // An unchanged volume's load and flush leave every byte as it was.
        EXPECT_EQ(volume.Flush(), TARN_OK);
    }
    EXPECT_TRUE(support::ReadFile(image) == before) << "load and flush changed the image";

    // Checksums as the engine computes them equal what mke2fs wrote and dumpe2fs shows.
    ExtVolume volume;
    ASSERT_EQ(volume.Open(image, true), TARN_OK);
    CExtSuperBlock* sb = volume.sb;
    ExtSuperBlock* raw = sb->Super();
    if (sb->HasMetadataCsum()) {
        u32 stored = raw->s_checksum;
        sb->UpdateSuperChecksum();
        EXPECT_EQ(raw->s_checksum.get(), stored);
    }
    auto groups = enginetest::DumpGroups(image);
    ASSERT_EQ(groups.size(), sb->GetGroupCount());
    for (u32 g = 0; g < sb->GetGroupCount(); ++g) {
        SCOPED_TRACE(g);
        auto* desc = reinterpret_cast<ExtGroupDesc*>(sb->GetGroupDesc(g));
        EXPECT_EQ(sb->GetDescCount(sb->GetGroupDesc(g), TARN::Ledra2::EXT_DESC_FREE_BLOCKS), groups[g].freeBlocks);
        EXPECT_EQ(sb->GetDescCount(sb->GetGroupDesc(g), TARN::Ledra2::EXT_DESC_FREE_INODES), groups[g].freeInodes);
        if (!sb->HasGroupDescCsum()) continue;
        sb->UpdateDescChecksum(g);
        EXPECT_EQ(desc->bg_checksum.get(), groups[g].csum);
        if (sb->HasMetadataCsum() && groups[g].flags.find("BLOCK_UNINIT") == std::string::npos) {
            ASSERT_EQ(sb->GetBlockBitmap()->UpdateBitmapChecksum(g), TARN_OK);
            u32 crc = desc->bg_block_bitmap_csum_lo | (sb->IsWideDesc() ? desc->bg_block_bitmap_csum_hi << 16 : 0);
            EXPECT_EQ(crc, groups[g].blockBitmapCsum);
        }
        if (sb->HasMetadataCsum() && groups[g].flags.find("INODE_UNINIT") == std::string::npos) {
            ASSERT_EQ(sb->GetInodeBitmap()->UpdateBitmapChecksum(g), TARN_OK);
            u32 crc = desc->bg_inode_bitmap_csum_lo | (sb->IsWideDesc() ? desc->bg_inode_bitmap_csum_hi << 16 : 0);
            EXPECT_EQ(crc, groups[g].inodeBitmapCsum);
        }
    }
}

const std::vector<std::string> k4k = {"-b", "4096"};
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Images, ClassificationTest,
    ::testing::Values(
        Classification{"ext2", With({"-t", "ext2"}, k4k), TARN_OK, 0, false, false},
        Classification{"ext3", With({"-t", "ext3"}, k4k), TARN_OK, 0, false, false},
        Classification{"ext4", With({"-t", "ext4"}, k4k), TARN_OK, 0, false, true},
        Classification{"ext4_1k", {"-t", "ext4", "-b", "1024", "-g", "1024"}, TARN_OK, 0, false, true},
        Classification{"uninit_bg", {"-t", "ext4", "-b", "1024", "-g", "1024", "-O", "^metadata_csum,uninit_bg"},
                       TARN_OK, 0, false, true},
        Classification{"no64bit", With({"-t", "ext4", "-O", "^64bit"}, k4k), TARN_OK, 0, false, true},
        // 128-byte descriptors, each addressed at that stride.
        Classification{"desc_size_128", {"-t", "ext4", "-b", "1024", "-g", "1024", "-E", "desc_size=128"}, TARN_OK,
                       0, false, true},
        Classification{"inline_data", With({"-t", "ext4", "-O", "inline_data"}, k4k), TARN_OK, 0, false, true},
        Classification{"quota", With({"-t", "ext4", "-O", "quota"}, k4k), TARN_OK, 0x200000, true, true},
        Classification{"mmp", With({"-t", "ext4", "-O", "mmp"}, k4k), TARN_OK, 0x200000, true, true},
        Classification{"encrypt", With({"-t", "ext4", "-O", "encrypt"}, k4k), TARN_OK, 0x200000, true, true},
        // The checksum seed kept in the superblock: served like any other volume.
        Classification{"csum_seed", With({"-t", "ext4", "-O", "metadata_csum_seed,orphan_file"}, k4k), TARN_OK, 0,
                       false, true},
        Classification{"meta_bg", With({"-t", "ext4", "-O", "meta_bg,^resize_inode"}, k4k),
                       TARN_ERR_FS_NOT_RECOGNIZED, 0x100010, false, true},
        Classification{"bigalloc", With({"-t", "ext4", "-O", "bigalloc"}, k4k), TARN_ERR_FS_NOT_RECOGNIZED,
                       0x900000, false, true},
        Classification{"casefold", With({"-t", "ext4", "-O", "casefold"}, k4k), TARN_ERR_FS_NOT_RECOGNIZED,
                       0x120000, false, true},
        Classification{"large_dir", With({"-t", "ext4", "-O", "large_dir"}, k4k), TARN_ERR_FS_NOT_RECOGNIZED,
                       0x104000, false, true}),
    [](const ::testing::TestParamInfo<Classification>& info) { return std::string(info.param.name); });

// A good image with one field patched: refused with the exact status, nothing written.
struct Patch {
    const char* name;
    bool oneK;       // 1 KiB blocks (superblock in block 1, descriptors in block 2)
    u64 offset;      // byte offset in the image
    u32 width;       // 2 or 4
    u32 value;
    u32 status;
    const char* message;  // a trace that must appear, or null
};

class CraftedTest : public ::testing::TestWithParam<Patch> {};

TEST_P(CraftedTest, RefusedWithTheRightStatus) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    const Patch& p = GetParam();
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 8 * kMiB,
            p.oneK ? std::vector<std::string>{"-t", "ext4", "-b", "1024"} : With({"-t", "ext4"}, k4k));
    u8 bytes[4];
    TARN::StoreLe32(bytes, p.value);
    support::PatchFile(image, p.offset, bytes, p.width);
    std::string before = support::ReadFile(image);
    {
        ExtVolume volume;
        volume.host.log.SetMask(0xFFFFFFFF);
        EXPECT_EQ(volume.Open(image), p.status);
        if (p.message != nullptr) {
            EXPECT_TRUE(volume.host.log.Contains(p.message)) << p.message;
        }
        EXPECT_TRUE(volume.host.log.Contains("Superblock initialization failed"));
    }
    EXPECT_TRUE(support::ReadFile(image) == before);
}

constexpr u64 kSb = 1024;
// The first descriptor: block 1 of a 4 KiB volume.
constexpr u64 kDesc4k = 4096;

INSTANTIATE_TEST_SUITE_P(
    Patches, CraftedTest,
    ::testing::Values(
        Patch{"magic", false, kSb + 0x38, 2, 0x1234, TARN_ERR_FS_NOT_RECOGNIZED, "Invalid Magic Number"},
        Patch{"revision0", false, kSb + 0x4C, 4, 0, TARN_ERR_FS_NOT_RECOGNIZED, "Ext revision 0 is not supported"},
        Patch{"revision2", false, kSb + 0x4C, 4, 2, TARN_ERR_FS_NOT_RECOGNIZED, "Ext revision is too hight to use"},
        Patch{"creator_os", false, kSb + 0x48, 4, 1, TARN_ERR_FS_NOT_RECOGNIZED, "Not linux fs, creator_os = 0x1"},
        Patch{"log_block_size_40", false, kSb + 0x18, 4, 40, TARN_ERR_FS_NOT_RECOGNIZED, "Block size is invalid"},
        Patch{"log_block_size_22", false, kSb + 0x18, 4, 22, TARN_ERR_FS_NOT_RECOGNIZED, "Invalid block size"},
        Patch{"inode_size_384", false, kSb + 0x58, 2, 384, TARN_ERR_FS_NOT_RECOGNIZED, "Inode size is invalid"},
        Patch{"inode_size_8192", false, kSb + 0x58, 2, 8192, TARN_ERR_FS_NOT_RECOGNIZED, "Inode size is invalid"},
        Patch{"inodes_per_group_0", false, kSb + 0x28, 4, 0, TARN_ERR_FS_NOT_RECOGNIZED,
              "Inode number of INODES per group is invalid"},
        Patch{"inodes_per_group_huge", false, kSb + 0x28, 4, 8 * 4096 + 8, TARN_ERR_FS_NOT_RECOGNIZED,
              "Inode number of INODES per group is invalid"},
        Patch{"blocks_per_group_above_8x_block", false, kSb + 0x20, 4, 8 * 4096 + 8, TARN_ERR_FS_NOT_RECOGNIZED,
              "Bad blocks_per_group: 0x8008"},
        Patch{"blocks_per_group_0", false, kSb + 0x20, 4, 0, TARN_ERR_FS_NOT_RECOGNIZED, "Bad blocks_per_group: 0x0"},
        Patch{"blocks_per_group_not_8", true, kSb + 0x20, 4, 8191, TARN_ERR_CORRUPT,
              "Bad blocks_per_group value (not a multiple of 8): 0x1fff"},
        Patch{"inodes_per_group_not_8", true, kSb + 0x28, 4, 511, TARN_ERR_CORRUPT,
              "Bad inodes_per_group value (not a multiple of 8): 0x1ff"},
        Patch{"desc_size_48", false, kSb + 0xFE, 2, 48, TARN_ERR_FS_NOT_RECOGNIZED, "Bad blocks_per_group"},
        Patch{"desc_size_0", false, kSb + 0xFE, 2, 0, TARN_ERR_FS_NOT_RECOGNIZED, "Bad blocks_per_group"},
        Patch{"desc_size_8192", false, kSb + 0xFE, 2, 8192, TARN_ERR_FS_NOT_RECOGNIZED, "Bad blocks_per_group"},
        Patch{"first_data_block_0_on_1k", true, kSb + 0x14, 4, 0, TARN_ERR_FS_NOT_RECOGNIZED,
              "Bad first_data_block: 0x0"},
        Patch{"first_data_block_1_on_4k", false, kSb + 0x14, 4, 1, TARN_ERR_FS_NOT_RECOGNIZED,
              "Bad first_data_block: 0x1"},
        Patch{"first_data_block_past_end", false, kSb + 0x14, 4, 0x100000, TARN_ERR_FS_NOT_RECOGNIZED,
              "Bad blocks_per_group"},
        Patch{"inodes_count", false, kSb + 0x00, 4, 12345, TARN_ERR_FS_NOT_RECOGNIZED, "Bad blocks_per_group"},
        Patch{"first_ino_5", false, kSb + 0x54, 4, 5, TARN_ERR_FS_NOT_RECOGNIZED, "Bad first_ino: 0x5"},
        Patch{"larger_than_device", false, kSb + 0x04, 4, 4096, TARN_ERR_FS_NOT_RECOGNIZED,
              "is larger than the device"},
        Patch{"compression", false, kSb + 0x60, 4, 0x2C3, TARN_ERR_FS_NOT_RECOGNIZED,
              "Unsupported incompatible features: 0x1"},
        Patch{"block_bitmap_at_block_count", false, kDesc4k + 0x00, 4, 2048, TARN_ERR_FS_NOT_RECOGNIZED, nullptr},
        Patch{"inode_table_past_end", false, kDesc4k + 0x08, 4, 2047, TARN_ERR_FS_NOT_RECOGNIZED, nullptr},
        Patch{"inode_bitmap_on_superblock", false, kDesc4k + 0x04, 4, 0, TARN_ERR_FS_NOT_RECOGNIZED, nullptr},
        Patch{"free_blocks_above_group", false, kDesc4k + 0x0C, 2, 2049, TARN_ERR_FS_NOT_RECOGNIZED, nullptr}),
    [](const ::testing::TestParamInfo<Patch>& info) { return std::string(info.param.name); });

class ExtSuperTest : public ::testing::Test {
protected:
    void SetUp() override {
        LEDRA_REQUIRE_TOOL("mke2fs");
        LEDRA_REQUIRE_TOOL("e2fsck");
        LEDRA_REQUIRE_TOOL("dumpe2fs");
        image = dir.File("fs.img");
    }
    void SetIncompat(u32 bits) {
        std::string data = support::ReadFile(image);
        u32 incompat = TARN::LoadLe32(data.data() + 1024 + 0x60) | bits;
        u8 bytes[4];
        TARN::StoreLe32(bytes, incompat);
        support::PatchFile(image, 1024 + 0x60, bytes, 4);
    }
    support::TempDir dir;
    std::string image;
};

TEST_F(ExtSuperTest, GroupMetadataOnReservedDescriptorBlocksIsRefused) {
    // A 1 KiB ext2 volume of one group: superblock at 1, descriptors at 2, reserved
    // descriptor blocks at 3 to 33. Descriptors that put a bitmap or the inode table
    // there are damaged; a mount would write bitmaps and inodes over the resize inode's
    // blocks.
    struct Case {
        const char* name;
        u64 field;  // offset in the descriptor
        u32 block;
    };
    constexpr u64 kDesc1k = 2048;
    for (const Case& c : {Case{"block bitmap", 0x00, 18}, Case{"inode bitmap", 0x04, 19},
                          Case{"inode table", 0x08, 20}, Case{"inode table reaching in", 0x08, 30}}) {
        SCOPED_TRACE(c.name);
        MakeExt(image, 8 * kMiB, {"-t", "ext2", "-b", "1024"});
        ASSERT_NE(support::DumpeField(image, "Reserved GDT blocks"), "0");
        u8 bytes[4];
        TARN::StoreLe32(bytes, c.block);
        support::PatchFile(image, kDesc1k + c.field, bytes, sizeof bytes);
        std::string before = support::ReadFile(image);
        {
            ExtVolume volume;
            volume.host.log.SetMask(0xFFFFFFFF);
            EXPECT_EQ(volume.Open(image), TARN_ERR_FS_NOT_RECOGNIZED);
            EXPECT_TRUE(volume.host.log.Contains("lie on the volume's superblock or descriptor blocks"));
        }
        EXPECT_TRUE(support::ReadFile(image) == before);
    }
}

TEST_F(ExtSuperTest, JournalThatNeedsRecoveryIsNeverWritten) {
    // RECOVER is set but the journal cannot be started (its superblock has lost its
    // magic): the log Linux will replay must not be written over.
    MakeExt(image, 8 * kMiB, With({"-t", "ext4"}, k4k));
    u64 journalBlock = std::stoull(support::Debugfs(image, "bmap <8> 0"));
    SetIncompat(TARN::Ledra2::EXT_INCOMPAT_RECOVER);
    u8 zero[4] = {};
    support::PatchFile(image, journalBlock * 4096, zero, sizeof zero);
    std::string before = support::ReadFile(image);
    {
        // Replay forbidden: refused, the journal could not be started.
        ExtVolume volume;
        volume.host.log.SetMask(0xFFFFFFFF);
        EXPECT_EQ(volume.Open(image, false, false), TARN_ERR_FS_NOT_RECOGNIZED);
        EXPECT_EQ(volume.outFlags, TARN::LEDRA2_FLAGS_JOURNAL_ERROR);
        EXPECT_TRUE(volume.host.log.Contains("Error on journal initializing!"));
    }
    {
        // Replay allowed but impossible: read-only only.
        ExtVolume volume;
        EXPECT_EQ(volume.Open(image, false, true), TARN_OK);
        EXPECT_EQ(volume.outFlags, TARN::LEDRA2_FLAGS_READONLY_SUPPORT);
        EXPECT_TRUE(volume.sb->IsReadOnly());
        u64 first = 0;
        EXPECT_EQ(volume.sb->AllocBlocks(1, &first, nullptr, 0), TARN_ERR_READ_ONLY);
        u32 inode = 0;
        EXPECT_EQ(volume.sb->AllocInode(&inode), TARN_ERR_READ_ONLY);
        EXPECT_EQ(volume.Flush(), TARN_OK);
    }
    {
        // A read-only device: the journal is not touched, and Init succeeds, telling that
        // the journal needs its replay.
        ExtVolume volume;
        EXPECT_EQ(volume.Open(image, true, false), TARN_OK);
        EXPECT_EQ(volume.outFlags, TARN::LEDRA2_FLAGS_REPLAY_REQUIRED);
    }
    EXPECT_TRUE(support::ReadFile(image) == before);
}

// Init again on the same object, as a re-initialisation does after a flush and an
// emptied block cache: the geometry and the bitmaps are rebuilt, the allocation hints kept.
TEST_F(ExtSuperTest, InitAgainOnTheSameObject) {
    MakeExt(image, 8 * kMiB, {"-t", "ext4", "-b", "1024", "-g", "1024"});
    ExtVolume volume;
    ASSERT_EQ(volume.Open(image), TARN_OK);
    CExtSuperBlock* sb = volume.sb;
    u32 inode = 0;
    ASSERT_EQ(sb->AllocInode(&inode), TARN_OK);
    u64 first = 0;
    u32 got = 0;
    ASSERT_EQ(sb->AllocBlocks(8, &first, &got, 0), TARN_OK);
    u64 freeBlocks = sb->GetFreeBlocks();
    ASSERT_EQ(volume.Flush(), TARN_OK);
    ASSERT_EQ(sb->EmptyBlockCache(), TARN_OK);
    u32 flags = 0;
    ASSERT_EQ(sb->Init(volume.device, &volume.host.strings, &volume.host.time, &flags, true, 0, 0), TARN_OK);
    EXPECT_EQ(sb->GetFreeBlocks(), freeBlocks);
    EXPECT_EQ(sb->GetLastAllocatedInode(), inode);
    EXPECT_EQ(sb->GetNextBlockGoal(), first + got);
    EXPECT_FALSE(sb->GetBlockBitmap()->IsFree(first));
    u32 next = 0;
    ASSERT_EQ(sb->AllocInode(&next), TARN_OK);
    EXPECT_EQ(next, inode + 1);
    // Everything back, and the volume is clean.
    enginetest::FakeInode* a = new (&volume.host.memory) enginetest::FakeInode(&volume.host.memory, sb, inode);
    enginetest::FakeInode* b = new (&volume.host.memory) enginetest::FakeInode(&volume.host.memory, sb, next);
    EXPECT_EQ(sb->FreeInode(a), TARN_OK);
    EXPECT_EQ(sb->FreeInode(b), TARN_OK);
    delete a;
    delete b;
    ASSERT_EQ(sb->FreeBlocks(first, got, true), TARN_OK);
    ASSERT_EQ(volume.Flush(), TARN_OK);
    volume.Close();
    support::ExpectFsckClean(image);
}

TEST_F(ExtSuperTest, GeometryWhoseGroupsExactlyFillTheDescriptorTable) {
    // 131073 blocks of 1 KiB: 16 groups of 8192 blocks after the first data block, and
    // a 16-entry descriptor table that fills its block.
    support::MakeImage(image, 131073ull * 1024);
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024"}, "131073");
    ExtVolume volume;
    ASSERT_EQ(volume.Open(image), TARN_OK);
    CExtSuperBlock* sb = volume.sb;
    EXPECT_EQ(sb->GetGroupCount(), 16u);
    EXPECT_EQ(sb->GetBlockBitmap()->GetWnd()->GetWindowCount(), 16u);
    EXPECT_EQ(sb->GetBlockBitmap()->GetWnd()->GetTotalBits(), 131072u);
    // The last block of the volume can be allocated, freed and recounted.
    u64 first = 0;
    u32 got = 0;
    ASSERT_EQ(sb->AllocBlocks(1, &first, &got, 131072), TARN_OK);
    EXPECT_EQ(first, 131072u);
    EXPECT_EQ(sb->FreeBlocks(first, got, true), TARN_OK);
    ASSERT_EQ(sb->RecountFree(), TARN_OK);
    ASSERT_EQ(volume.Flush(), TARN_OK);
    volume.Close();
    support::ExpectFsckClean(image);
}

// Records looked at in inode order come in runs of their table; looks that land all over
// the tables (a listing or lookups in hash order) read their one block each, also where
// two of them in a row fall in neighbouring blocks, as they often do in such a listing.
TEST_F(ExtSuperTest, InodeRecordsReadAheadOnlyInInodeOrder) {
    constexpr u32 kFiles = 700;
    support::TempDir source;
    for (u32 i = 0; i < kFiles; ++i) support::WriteFile(source.File("f" + std::to_string(i)), "");
    support::MakeImage(image, 16ull << 20);
    support::Mke2fs(image, {"-t", "ext4", "-b", "4096", "-I", "256", "-d", source.path()});
    ExtVolume volume;
    ASSERT_EQ(volume.Open(image, true), TARN_OK);
    CExtSuperBlock* sb = volume.sb;
    TARN::ObjectInfo info;
    constexpr u32 kPerBlock = 4096 / 256;
    // Every looked-at record in a block of its own, some in the block after the one before.
    const u32 blocks[] = {30, 31, 3, 21, 22, 9, 36, 15, 16, 40, 1};
    // The first look of all reads ahead.
    ASSERT_EQ(sb->GetInodeInfo(1 + 44 * kPerBlock, &info), TARN_OK);
    volume.device->ResetCounters();
    for (u32 block : blocks) {
        u64 inode = 1 + static_cast<u64>(block) * kPerBlock + 5;
        ASSERT_EQ(sb->GetInodeInfo(inode, &info), TARN_OK) << inode;
    }
    host::IoCounters counters = volume.device->Counters();
    EXPECT_EQ(counters.reads, std::size(blocks));
    EXPECT_EQ(counters.bytesRead, std::size(blocks) * 4096ull);
    // From there on in order: runs.
    volume.device->ResetCounters();
    for (u64 inode = 1 + 2 * kPerBlock; inode <= 12 + kFiles; ++inode) ASSERT_EQ(sb->GetInodeInfo(inode, &info), TARN_OK);
    EXPECT_LE(volume.device->Counters().reads, 3u);
}

}  // namespace

// The write-back class of every block of the volume is what the descriptors say: a block
// bitmap or inode bitmap of some group is a bitmap, a block of some group's inode table a
// table block, anything else other. Layouts with and without flex_bg, with 1 KiB blocks
// (many groups), and with flex groups whose tables run into the next group.
TEST_F(ExtSuperTest, EveryBlockIsClassedAsItsDescriptorsPlaceIt) {
    struct Layout {
        const char* name;
        std::vector<std::string> options;
        u64 bytes;
    };
    const Layout layouts[] = {
        {"ext4", {"-t", "ext4"}, 64ull << 20},
        {"ext4_1k", {"-t", "ext4", "-b", "1024"}, 96ull << 20},
        {"ext2", {"-t", "ext2", "-b", "1024"}, 64ull << 20},
        {"ext4_flex4_small_groups", {"-t", "ext4", "-b", "1024", "-G", "4", "-g", "2048", "-N", "6000"}, 48ull << 20},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        support::MakeImage(image, layout.bytes);
        support::Mke2fs(image, layout.options);
        ExtVolume volume;
        ASSERT_EQ(volume.Open(image), TARN_OK);
        CExtSuperBlock* sb = volume.sb;
        std::vector<u8> expected(sb->GetBlocksCount(), CExtSuperBlock::kClassOther);
        for (u32 g = 0; g < sb->GetGroupCount(); ++g) {
            expected[sb->GetBlockBitmapBlock(g)] = CExtSuperBlock::kClassBitmap;
            expected[sb->GetInodeBitmapBlock(g)] = CExtSuperBlock::kClassBitmap;
            for (u64 b = 0; b < sb->GetInodeTableBlocks(); ++b)
                expected[sb->GetInodeTableBlock(g) + b] = CExtSuperBlock::kClassInodeTable;
        }
        u64 wrong = 0;
        for (u64 b = 0; b < expected.size(); ++b)
            if (sb->ClassifyBlock(b) != expected[b] && wrong++ < 5) ADD_FAILURE() << "block " << b;
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(sb->ClassifyBlock(sb->GetBlocksCount()), CExtSuperBlock::kClassOther);
        volume.Close();
    }
}

// Journal replay against e2fsck: logs shaped with debugfs (several transactions, revoke
// records, an escaped block, an uncommitted tail) on ext3 and ext4 with every checksum
// variant; after the engine's replay the image equals e2fsck's replay of a copy, byte
// for byte, and e2fsck -fn is clean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal_fixture.h"

namespace {

using journaltest::Be32;

struct Config {
    const char* name;
    std::vector<std::string> mkfs;
    const char* size;         // image size for truncate
    const char* journalOpen;  // the debugfs command that opens the journal
    u32 incompat;             // journal features expected after debugfs (incompat word)
    u32 compat;
    // debugfs sums revoke blocks into checksum v1, which readers (Linux, e2fsck) leave
    // out: its transaction 2 fails the check, and only transaction 1 is replayed.
    bool v1RevokeMismatch = false;
};

// Journal superblock offsets.
constexpr u32 kJsbCompat = 0x24;
constexpr u32 kJsbIncompat = 0x28;
constexpr u32 kJsbSequence = 0x18;
constexpr u32 kJsbStart = 0x1C;

const Config kConfigs[] = {
    {"ext4_1k_csum_64bit", {"-t", "ext4", "-b", "1024"}, "16M", "jo", 0x3, 0},
    {"ext4_4k_csum_64bit_v3", {"-t", "ext4", "-b", "4096"}, "32M", "jo -c", 0x13, 0},
    {"ext4_1k_csum_v2", {"-t", "ext4", "-b", "1024", "-O", "^64bit"}, "16M", "jo -c -v 2", 0x9, 0},
    {"ext4_4k_64bit_v2", {"-t", "ext4", "-b", "4096"}, "32M", "jo -c -v 2", 0xB, 0},
    {"ext4_1k_64bit_v3", {"-t", "ext4", "-b", "1024"}, "16M", "jo -c -v 3", 0x13, 0},
    {"ext4_4k_plain",
     {"-t", "ext4", "-b", "4096", "-O", "^metadata_csum,^64bit"},
     "32M",
     "jo",
     0x1,
     0},
    {"ext3_1k_v1", {"-t", "ext3", "-b", "1024"}, "16M", "jo -c", 0x1, 0x1, true},
    {"ext3_4k", {"-t", "ext3", "-b", "4096"}, "32M", "jo", 0x1, 0},
};

// Blocks of distinct content; the second starts with the journal magic, so the log keeps
// it escaped.
std::string DataBlocks(u32 blockSize, u32 count, u32 seed) {
    std::string data(static_cast<size_t>(blockSize) * count, '\0');
    for (u32 k = 0; k < count; ++k)
        for (u32 i = 0; i < blockSize; ++i)
            data[k * blockSize + i] =
                static_cast<char>((k * 31 + i * 7 + seed * 13 + i / 251) & 0xFF);
    if (count > 1) journaltest::PutBe32(data, blockSize, 0xC03B3998);
    return data;
}

class JournalReplay : public ::testing::TestWithParam<Config> {
protected:
    void SetUp() override {
        LEDRA_REQUIRE_TOOL("mke2fs");
        LEDRA_REQUIRE_TOOL("debugfs");
        LEDRA_REQUIRE_TOOL("e2fsck");
    }
    host::CHost host;
    support::TempDir dir;
};

TEST_P(JournalReplay, EqualsE2fsckReplay) {
    const Config& c = GetParam();
    std::string image = dir.File("fs.img");
    support::MustRun({"truncate", "-s", c.size, image});
    support::Mke2fs(image, c.mkfs);
    std::string super = journaltest::ReadRange(image, 1024, 1024);
    u32 bs = 1024u << TARN::LoadLe32(super.data() + 0x18);
    u32 count = TARN::LoadLe32(super.data() + 0x04);
    // Free blocks near the end of the volume.
    u64 b = count - 64;
    auto blk = [&](u64 k) { return std::to_string(b + k); };
    support::WriteFile(dir.File("d1"), DataBlocks(bs, 3, 1));
    support::WriteFile(dir.File("d2"), DataBlocks(bs, 2, 2));
    support::WriteFile(dir.File("d3"), DataBlocks(bs, 1, 3));
    std::string script =
        std::string(c.journalOpen) + "\n" +
        // 1: three blocks, the second escaped
        "jw -b " + blk(0) + "," + blk(1) + "," + blk(2) + " " + dir.File("d1") + "\n" +
        // 2: one block, and block 1 of transaction 1 revoked
        "jw -b " + blk(3) + " -r " + blk(1) + " " + dir.File("d3") + "\n" + "jc\n" + c.journalOpen +
        "\n" +
        // 3: a revoked block logged again later is replayed from the later copy; block 2
        //    logged twice ends with the newer copy
        "jw -b " + blk(2) + "," + blk(1) + " " + dir.File("d2") + "\n" +
        // 4: not committed: neither its block nor its revoke of block 0 counts
        "jw -b " + blk(4) + " -r " + blk(0) + " -c " + dir.File("d3") + "\n" + "jc\n";
    support::DebugfsWrite(image, script);

    std::string before = dir.File("before.img");
    journaltest::CopyImage(image, before);
    ASSERT_TRUE(TARN::LoadLe32(journaltest::ReadRange(image, 1024, 1024).data() +
                               journaltest::kSbIncompat) &
                journaltest::kIncompatRecover)
        << "debugfs left no journal to replay";
    journaltest::JournalLayout layout = journaltest::ReadJournalLayout(image);
    std::string jsb = journaltest::ReadJournalSuper(image, layout);
    ASSERT_EQ(Be32(jsb, kJsbIncompat), c.incompat);
    ASSERT_EQ(Be32(jsb, kJsbCompat), c.compat);

    std::string oracle = dir.File("oracle.img");
    journaltest::CopyImage(before, oracle);
    journaltest::ReplayWithE2fsck(oracle);

    journaltest::EngineReplay r = journaltest::ReplayWithEngine(image, host);
    EXPECT_EQ(r.openStatus, TARN_ERR_NEED_RECOVERY);
    EXPECT_EQ(r.recoverStatus, TARN_OK);
    auto blockOf = [&](const std::string& img, u64 block) {
        return journaltest::ReadRange(img, block * bs, bs);
    };
    std::string jsbAfter = journaltest::ReadJournalSuper(image, layout);
    EXPECT_EQ(Be32(jsbAfter, kJsbStart), 0u);
    if (c.v1RevokeMismatch) {
        EXPECT_EQ(r.replayed, 3u);
        EXPECT_EQ(Be32(jsbAfter, kJsbSequence), 3u);
    } else {
        // Transaction 1: blocks 0 and 2 (1 revoked); 2: block 3; 3: blocks 2 and 1.
        EXPECT_EQ(r.replayed, 5u);
        EXPECT_EQ(r.revoked, 1u);
        EXPECT_EQ(Be32(jsbAfter, kJsbSequence), 5u);  // last committed 3, plus 2
        EXPECT_EQ(blockOf(image, b + 1), DataBlocks(bs, 2, 2).substr(bs, bs)) << "escape";
    }
    journaltest::ExpectSameImage(image, oracle);
    EXPECT_EQ(blockOf(image, b), DataBlocks(bs, 3, 1).substr(0, bs));
    EXPECT_EQ(blockOf(image, b + 4), blockOf(before, b + 4)) << "uncommitted";
    support::ExpectFsckClean(image);
    EXPECT_EQ(host.memory.Outstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Configs, JournalReplay, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

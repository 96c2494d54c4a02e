// Journals exactly as Linux leaves them (journaltest::MakeMountedCopy): the engine's
// replay of the copy equals e2fsck's, e2fsck -fn is clean, and the files read back as the
// kernel wrote them. Once through the journal alone, once through the superblock's
// initialisation, whose recount after the replay must give the free counts e2fsck counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extvolume.h"
#include "journal_fixture.h"

namespace {

struct KernelConfig {
    const char* name;
    std::vector<std::string> mkfs;
};

const KernelConfig kKernelConfigs[] = {
    {"ext4_4k_csum", {"-t", "ext4", "-b", "4096"}},
    {"ext4_1k_csum", {"-t", "ext4", "-b", "1024"}},
    {"ext3_1k", {"-t", "ext3", "-b", "1024"}},
};

class KernelJournal : public ::testing::TestWithParam<KernelConfig> {
protected:
    void SetUp() override {
        LEDRA_REQUIRE_ROOT();
        LEDRA_REQUIRE_TOOL("mke2fs");
        LEDRA_REQUIRE_TOOL("debugfs");
        LEDRA_REQUIRE_TOOL("e2fsck");
        LEDRA_REQUIRE_TOOL("dumpe2fs");
    }
    host::CHost host;
    support::TempDir dir;
};

TEST_P(KernelJournal, ReplayOfAMountedCopyEqualsE2fsck) {
    std::string copy = dir.File("copy.img");
    journaltest::MakeMountedCopy(dir, GetParam().mkfs, copy);
    if (HasFatalFailure()) return;
    std::string oracle = dir.File("oracle.img");
    journaltest::CopyImage(copy, oracle);
    journaltest::ReplayWithE2fsck(oracle);
    journaltest::EngineReplay r = journaltest::ReplayWithEngine(copy, host);
    EXPECT_EQ(r.openStatus, TARN_ERR_NEED_RECOVERY);
    ASSERT_EQ(r.recoverStatus, TARN_OK);
    EXPECT_GT(r.replayed, 0u);
    EXPECT_FALSE(r.failedCommit);
    journaltest::ExpectSameImage(copy, oracle);
    support::ExpectFsckClean(copy);
    journaltest::ExpectKernelFiles(dir, copy);
    EXPECT_EQ(host.memory.Outstanding(), 0u);
}

// Through CExtSuperBlock::Init: replay, superblock and descriptors read again, bitmaps
// set up again from the replayed descriptors, RECOVER cleared, free counts recounted;
// after Flush the volume is clean and its counts are the counted ones.
TEST_P(KernelJournal, SuperBlockInitReplaysAndRecounts) {
    std::string copy = dir.File("copy.img");
    journaltest::MakeMountedCopy(dir, GetParam().mkfs, copy);
    if (HasFatalFailure()) return;
    std::string oracle = dir.File("oracle.img");
    journaltest::CopyImage(copy, oracle);
    support::Run({"e2fsck", "-fy", oracle}, {"E2FSPROGS_FAKE_TIME=1700000000"});
    {
        enginetest::ExtVolume volume;
        ASSERT_EQ(volume.Open(copy), TARN_OK);
        EXPECT_EQ(volume.outFlags, 0u);
        EXPECT_FALSE(volume.sb->IsReadOnly());
        EXPECT_EQ(TARN::LoadLe32(volume.sb->GetRawSuperBlock() + journaltest::kSbIncompat) &
                      journaltest::kIncompatRecover,
                  0u);
        EXPECT_EQ(volume.Flush(), TARN_OK);
    }
    support::ExpectFsckClean(copy);
    for (const char* field : {"Free blocks", "Free inodes", "Filesystem features"})
        EXPECT_EQ(support::DumpeField(copy, field), support::DumpeField(oracle, field)) << field;
    journaltest::ExpectKernelFiles(dir, copy);
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelJournal, ::testing::ValuesIn(kKernelConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Journals exactly as Linux leaves them: a kernel loop mount, files written, sync, and a
// copy of the image taken while it is still mounted (the log committed, nothing
// checkpointed, RECOVER set). The engine's replay of the copy equals e2fsck's, e2fsck -fn
// is clean, and the files read back as the kernel wrote them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

std::string FileContent(int index, size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + index * 17 + i / 4093) & 0xFF);
    return data;
}

class KernelJournal : public ::testing::TestWithParam<KernelConfig> {
protected:
    host::CHost host;
    support::TempDir dir;
};

TEST_P(KernelJournal, ReplayOfAMountedCopyEqualsE2fsck) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    std::string image = dir.File("fs.img");
    std::string copy = dir.File("copy.img");
    std::string mount = dir.File("mnt");
    std::filesystem::create_directory(mount);
    support::MustRun({"truncate", "-s", "32M", image});
    support::Mke2fs(image, GetParam().mkfs);
    const std::vector<size_t> sizes = {100, 20000, 70000, 300000};
    {
        support::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        // No periodic commit or checkpoint while the copy is taken.
        support::KernelMount mounted(loop.path(), mount, "commit=600");
        ASSERT_TRUE(mounted.ok());
        std::filesystem::create_directory(mount + "/dir");
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::ofstream out(mount + "/dir/f" + std::to_string(i), std::ios::binary);
            std::string data = FileContent(static_cast<int>(i), sizes[i]);
            out.write(data.data(), static_cast<std::streamsize>(data.size()));
        }
        std::filesystem::remove(mount + "/dir/f0");
        support::MustRun({"sync", "-f", mount + "/dir"});
        journaltest::CopyImage(image, copy);
        mounted.Unmount();
    }
    std::string super = journaltest::ReadRange(copy, 1024, 1024);
    ASSERT_TRUE(TARN::LoadLe32(super.data() + journaltest::kSbIncompat) &
                journaltest::kIncompatRecover)
        << "the copy taken while mounted needs no recovery";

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
    for (size_t i = 1; i < sizes.size(); ++i) {
        std::string out = dir.File("out" + std::to_string(i));
        support::Debugfs(copy, "dump /dir/f" + std::to_string(i) + " " + out);
        EXPECT_TRUE(support::ReadFile(out) == FileContent(static_cast<int>(i), sizes[i]))
            << "f" << i;
    }
    EXPECT_EQ(support::Debugfs(copy, "ls /dir").find("f0"), std::string::npos);
    EXPECT_EQ(host.memory.Outstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelJournal, ::testing::ValuesIn(kKernelConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

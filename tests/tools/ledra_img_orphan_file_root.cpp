// Volumes with an orphan file (ext4's newer record of inodes unlinked while open or being
// truncated), through ledra-img. A copy the kernel left with files unlinked while open:
// read-only, the image stays as it was and the files are gone from view; -w frees them,
// clears their slots and orphan_present, and e2fsck -fn is clean with e2fsck's own counts.
// Slots written here cover a truncate in progress and a slot naming a free inode; a
// damaged orphan file, or orphan_present without one, keeps the volume read-only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

constexpr u32 kMagic = 0x0B10CA04;

u32 Crc32c(u32 crc, const std::string& bytes) {
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? 0x82F63B78u : 0u);
    }
    return crc;
}

std::string Le32(u32 value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
    return out;
}

std::string Le64(u64 value) { return Le32(static_cast<u32>(value)) + Le32(static_cast<u32>(value >> 32)); }

u64 Number(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) {
        ADD_FAILURE() << "no " << pattern << " in " << text;
        return 0;
    }
    return std::stoull(m[1]);
}

bool HasFeature(const std::string& image, const std::string& feature) {
    std::string features = " " + support::DumpeField(image, "Filesystem features") + " ";
    return features.find(" " + feature + " ") != std::string::npos;
}

std::string Tool() { return support::BinPath("ledra-img"); }

class OrphanFileTool : public ::testing::Test {
protected:
    void SetUp() override {
        LEDRA_REQUIRE_TOOL("mke2fs");
        LEDRA_REQUIRE_TOOL("debugfs");
        LEDRA_REQUIRE_TOOL("e2fsck");
        LEDRA_REQUIRE_TOOL("dumpe2fs");
    }
    support::TempDir dir;
};

// ---- Kernel-made copies -----------------------------------------------------------------

struct Config {
    const char* name;
    std::vector<std::string> mkfs;
};

const Config kConfigs[] = {
    {"ext4_1k", {"-t", "ext4", "-b", "1024", "-O", "orphan_file"}},
    {"ext4_4k", {"-t", "ext4", "-b", "4096", "-O", "orphan_file"}},
    {"no_metadata_csum", {"-t", "ext4", "-b", "4096", "-O", "orphan_file,^metadata_csum"}},
};

class KernelOrphanFile : public OrphanFileTool, public ::testing::WithParamInterface<Config> {
protected:
    void SetUp() override {
        OrphanFileTool::SetUp();
        LEDRA_REQUIRE_ROOT();
    }
};

// Three files unlinked while open by the kernel, the image copied while they are still
// open and the volume still mounted.
TEST_P(KernelOrphanFile, UnlinkedOpenFilesAreFreedAtAWritableOpenOnly) {
    const std::string image = dir.File("mounted.img");
    const std::string copy = dir.File("copy.img");
    const std::string mount = dir.File("mnt");
    std::filesystem::create_directory(mount);
    support::MakeImage(image, 32ull << 20);
    support::Mke2fs(image, GetParam().mkfs);
    {
        support::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        support::KernelMount mounted(loop.path(), mount, "commit=600");
        ASSERT_TRUE(mounted.ok());
        support::WriteFile(mount + "/kept", support::Pattern(150000, 7));
        std::vector<int> held;
        for (int i = 0; i < 3; ++i) {
            std::string gone = mount + "/gone" + std::to_string(i);
            support::WriteFile(gone, support::Pattern(200000 + 1000 * i, 8 + i));
            held.push_back(::open(gone.c_str(), O_RDONLY | O_CLOEXEC));
            EXPECT_GE(held.back(), 0);
            std::filesystem::remove(gone);
        }
        support::MustRun({"sync", "-f", mount});
        std::filesystem::copy_file(image, copy);
        for (int fd : held) ::close(fd);
        mounted.Unmount();
    }
    ASSERT_TRUE(HasFeature(copy, "orphan_present")) << "the kernel recorded no orphan";

    // The oracle: e2fsck's replay and its own release of the orphans.
    const std::string oracle = dir.File("oracle.img");
    std::filesystem::copy_file(copy, oracle);
    support::RunResult fixed = support::Run({"e2fsck", "-fy", oracle});
    ASSERT_LE(fixed.exitCode, 1) << fixed.out << fixed.err;
    support::ExpectFsckClean(oracle);

    const std::string before = support::ReadFile(copy);
    EXPECT_EQ(support::MustRun({Tool(), "ls", copy, "/"}).out, support::MustRun({Tool(), "ls", oracle, "/"}).out);
    EXPECT_TRUE(support::MustRun({Tool(), "cat", copy, "/kept"}).out == support::Pattern(150000, 7));
    EXPECT_TRUE(support::ReadFile(copy) == before) << "a read-only open wrote to the image";

    support::MustRun({Tool(), "-w", "ls", copy, "/"});
    EXPECT_FALSE(HasFeature(copy, "orphan_present"));
    EXPECT_FALSE(HasFeature(copy, "needs_recovery"));
    support::ExpectFsckClean(copy);
    for (const char* field : {"Free blocks", "Free inodes"})
        EXPECT_EQ(support::DumpeField(copy, field), support::DumpeField(oracle, field)) << field;
    EXPECT_TRUE(support::MustRun({Tool(), "cat", copy, "/kept"}).out == support::Pattern(150000, 7));
    // The cleared slots are sealed as the kernel expects: it mounts the volume again.
    {
        support::LoopDevice loop(copy);
        ASSERT_TRUE(loop.ok());
        support::KernelMount again(loop.path(), mount);
        EXPECT_TRUE(again.ok());
        EXPECT_EQ(support::ReadFile(mount + "/kept").size(), 150000u);
    }
    support::ExpectFsckClean(copy);
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelOrphanFile, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Today's mke2fs defaults ------------------------------------------------------------

// metadata_csum_seed with orphan_file, and a volume id changed since (tune2fs -U), so the
// checksum seed in the superblock is no longer the CRC of the id: files the kernel wrote
// read back, files written here pass e2fsck and read back through the kernel.
TEST_F(OrphanFileTool, ChecksumSeedInTheSuperblockIsServedReadWrite) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("tune2fs");
    const std::string image = dir.File("v.img");
    const std::string mount = dir.File("mnt");
    std::filesystem::create_directory(mount);
    support::MakeImage(image, 32ull << 20);
    support::Mke2fs(image, {"-t", "ext4", "-b", "4096", "-O", "metadata_csum_seed,orphan_file"});
    support::MustRun({"tune2fs", "-U", "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9fa", image});
    ASSERT_TRUE(HasFeature(image, "metadata_csum_seed"));
    ASSERT_TRUE(HasFeature(image, "orphan_file"));
    {
        support::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        support::KernelMount mounted(loop.path(), mount);
        ASSERT_TRUE(mounted.ok());
        std::filesystem::create_directory(mount + "/kd");
        support::WriteFile(mount + "/k1", support::Pattern(300000, 1));
        support::WriteFile(mount + "/kd/k2", support::Pattern(5000, 2));
    }
    EXPECT_TRUE(support::MustRun({Tool(), "cat", image, "/k1"}).out == support::Pattern(300000, 1));
    EXPECT_TRUE(support::MustRun({Tool(), "cat", image, "/kd/k2"}).out == support::Pattern(5000, 2));

    const std::string e1 = dir.File("e1"), e2 = dir.File("e2");
    support::WriteFile(e1, support::Pattern(700000, 3));
    support::WriteFile(e2, support::Pattern(100, 4));
    support::MustRun({Tool(), "-w", "put", image, e1, "/e1"});
    support::MustRun({Tool(), "-w", "mkdir", image, "/ed"});
    support::MustRun({Tool(), "-w", "put", image, e2, "/ed/e2"});
    support::MustRun({Tool(), "-w", "rm", image, "/k1"});
    support::MustRun({Tool(), "-w", "mv", image, "/kd/k2", "/ed/k2"});
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::DumpeField(image, "Filesystem state"), "clean");
    {
        support::LoopDevice loop(image, 0, true);
        ASSERT_TRUE(loop.ok());
        support::KernelMount mounted(loop.path(), mount, "ro");
        ASSERT_TRUE(mounted.ok());
        EXPECT_TRUE(support::ReadFile(mount + "/e1") == support::Pattern(700000, 3));
        EXPECT_TRUE(support::ReadFile(mount + "/ed/e2") == support::Pattern(100, 4));
        EXPECT_TRUE(support::ReadFile(mount + "/ed/k2") == support::Pattern(5000, 2));
        EXPECT_FALSE(std::filesystem::exists(mount + "/k1"));
    }
}

// ---- Slots written here -----------------------------------------------------------------

// A 1 KiB-block volume with an orphan file and three 300,000-byte files.
class OrphanSlots : public OrphanFileTool {
protected:
    void SetUp() override {
        OrphanFileTool::SetUp();
        image = dir.File("v.img");
        support::MakeImage(image, 16ull << 20);
        support::Mke2fs(image, {"-t", "ext4", "-b", "1024", "-O", "orphan_file"});
        std::string data = dir.File("data");
        support::WriteFile(data, support::Pattern(300000, 3));
        support::DebugfsWrite(image, "write " + data + " cut\nwrite " + data + " freed\nwrite " + data + " keep\n");
        orphanFile = std::stoull(support::DumpeField(image, "Orphan file inode"));
        ASSERT_NE(orphanFile, 0u);
        block = Number(support::Debugfs(image, "bmap <" + std::to_string(orphanFile) + "> 0"), "(\\d+)");
    }
    u64 Inode(const std::string& name) {
        return Number(support::Debugfs(image, "stat /" + name), "Inode: (\\d+)");
    }
    // Writes the slots into the orphan file's first block and seals it, as Linux does.
    void WriteSlots(const std::vector<u32>& slots) {
        std::string superBlock = support::ReadFile(image).substr(1024, 1024);
        std::string data(1024, '\0');
        for (size_t i = 0; i < slots.size(); ++i) data.replace(4 * i, 4, Le32(slots[i]));
        u32 generation = static_cast<u32>(
            Number(support::Debugfs(image, "stat <" + std::to_string(orphanFile) + ">"), "Generation: (\\d+)"));
        u32 seed = Crc32c(0xFFFFFFFF, superBlock.substr(0x68, 16));
        u32 crc = Crc32c(seed, Le32(static_cast<u32>(orphanFile)) + Le32(generation) + Le64(block));
        crc = Crc32c(crc, data.substr(0, 1016));
        data.replace(1016, 8, Le32(kMagic) + Le32(crc));
        support::PatchFile(image, block * 1024, data.data(), data.size());
    }
    support::TempDir dir;
    std::string image;
    u64 orphanFile = 0;
    u64 block = 0;
};

// A truncate Linux did not finish (size set, blocks still mapped), a file unlinked while
// open (no links) and a slot naming a free inode: the first loses the blocks past its
// size, the second is freed, the third slot is dropped; every slot is clear afterwards.
TEST_F(OrphanSlots, TruncateFinishedUnlinkedFreedAndBadSlotDropped) {
    u64 cut = Inode("cut");
    u64 freed = Inode("freed");
    support::DebugfsWrite(image, "sif /cut size 5000\nunlink /freed\nsif <" + std::to_string(freed) +
                                     "> links_count 0\nfeature orphan_present\n");
    WriteSlots({static_cast<u32>(cut), 0, static_cast<u32>(freed), 4000});
    const std::string free = support::DumpeField(image, "Free blocks");

    // Read-only, the volume shows the truncated size and changes nothing.
    const std::string before = support::ReadFile(image);
    EXPECT_TRUE(support::MustRun({Tool(), "cat", image, "/cut"}).out == support::Pattern(300000, 3).substr(0, 5000));
    EXPECT_TRUE(support::ReadFile(image) == before);

    support::MustRun({Tool(), "-w", "ls", image, "/"});
    support::ExpectFsckClean(image);
    EXPECT_FALSE(HasFeature(image, "orphan_present"));
    EXPECT_EQ(support::ReadFile(image).substr(block * 1024, 16), std::string(16, '\0'));
    EXPECT_GT(std::stoull(support::DumpeField(image, "Free blocks")), std::stoull(free) + 2 * 290);
    EXPECT_TRUE(support::MustRun({Tool(), "cat", image, "/cut"}).out == support::Pattern(300000, 3).substr(0, 5000));
    EXPECT_EQ(support::Debugfs(image, "testi <" + std::to_string(freed) + ">").find("is marked in use"),
              std::string::npos);
    EXPECT_TRUE(support::MustRun({Tool(), "cat", image, "/keep"}).out == support::Pattern(300000, 3));
}

// What cannot be finished safely is not guessed at: the volume opens read-only, a write
// is refused, and the image stays as it was.
TEST_F(OrphanSlots, DamagedOrphanFileKeepsTheVolumeReadOnly) {
    u64 freed = Inode("freed");
    support::DebugfsWrite(image, "unlink /freed\nsif <" + std::to_string(freed) + "> links_count 0\nfeature orphan_present\n");
    WriteSlots({static_cast<u32>(freed)});
    struct Case {
        const char* name;
        u64 offset;             // a byte patched with 0xFF, or 0 for none
        const char* debugfs;    // a script, or ""
    };
    const Case cases[] = {
        {"bad magic", block * 1024 + 1016, ""},
        {"bad checksum", block * 1024 + 1020, ""},
        {"slot changed under its checksum", block * 1024 + 8, ""},
        {"orphan_present without an orphan file", 0, "feature -orphan_file\n"},
        {"orphan file inode is a directory", 0, "ssv orphan_file_inum 2\n"},
        {"orphan file inode out of range", 0, "ssv orphan_file_inum 5000000\n"},
    };
    const std::string pristine = dir.File("pristine.img");
    std::filesystem::copy_file(image, pristine);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::copy_file(pristine, image, std::filesystem::copy_options::overwrite_existing);
        if (c.offset != 0) {
            const unsigned char ff = 0xFF;
            support::PatchFile(image, c.offset, &ff, 1);
        }
        if (*c.debugfs != 0) support::DebugfsWrite(image, c.debugfs);
        const std::string before = support::ReadFile(image);
        support::RunResult made = support::Run({Tool(), "-w", "mkdir", image, "/new"});
        EXPECT_NE(made.exitCode, 0) << made.out;
        EXPECT_NE((made.out + made.err).find("READ_ONLY"), std::string::npos) << made.out << made.err;
        EXPECT_TRUE(support::MustRun({Tool(), "cat", image, "/keep"}).out == support::Pattern(300000, 3));
        EXPECT_TRUE(support::ReadFile(image) == before) << "the image was written";
    }
}

}  // namespace

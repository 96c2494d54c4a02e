// ledra-img's view of partitioned images: the parts command and IMAGE#N volume names.
#include <gtest/gtest.h>

#include "ledra-img/volume.h"
#include "support/support.h"

namespace {

// Lays out MBR, GPT and Apple-map disks in temporary image files, puts an ext4 file system inside
// one partition of each, and checks that ledra-img lists and opens it at the right place. The two
// MBR tests share the disk built by MakeImage; the other two build their own. Listings come from
// running the tool, while the MBR and GPT windows are opened in process, with ParseVolumeName
// feeding COpenVolume. The number that parts prints after # is the one a volume name takes, so
// both sides must number alike.
constexpr u64 kMiB = 1 << 20;

// 64 MiB: a primary of 10 MiB at 1 MiB, an extended partition at 21 MiB with logicals of
// 12 MiB at 22 MiB and 4 MiB at 36 MiB; an ext4 file system in the first logical one.
std::string MakeImage(const support::TempDir& dir) {
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 64 * kMiB);
    // The script counts in 512-byte sectors: 2048 is 1 MiB, 43008 is 21 MiB and 45056 is 22 MiB.
    support::MustRun({"sfdisk", "-q", image}, {},
                     "label: dos\nstart=2048,size=20480,type=83\nstart=43008,size=61440,type=5\n"
                     "start=45056,size=24576,type=83\nstart=73728,size=8192,type=7\n");
    // The explicit size, 12 * 1024 blocks of 1 KiB, keeps the file system within its 12 MiB
    // partition; mke2fs would otherwise size it from the image file.
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024", "-E", "offset=" + std::to_string(22 * kMiB)},
                    std::to_string(12 * 1024));
    return image;
}

TEST(LedraImgParts, PrintsOneLinePerItem) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    std::string image = MakeImage(dir);
    support::RunResult r = support::Run({support::BinPath("ledra-img"), "parts", image});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The script sets no disk signature, so sfdisk picks one and its eight digits are copied from
    // the output itself. The free item inside the extended partition starts 63 sectors after
    // logical #3 ends: 41943040 + 63 * 512 = 41975296. The 2 MiB gap between the two logicals, at
    // 34 MiB, has no line of its own.
    EXPECT_EQ(r.out,
              "computer slots=1\n"
              "  mbr-disk disk=0 sectors=131072 sector-size=512 signature=0x" +
                  r.out.substr(r.out.find("signature=0x") + 12, 8) +
                  "\n"
                  "    primary #1 slot=0 start=1048576 length=10485760 type=0x83 boot=0\n"
                  "    free start=11534336 length=10485760\n"
                  "    extended slot=1 start=22020096 length=31457280 type=0x05 boot=0\n"
                  "      logical #2 start=23068672 length=12582912 type=0x83 boot=0\n"
                  "      logical #3 start=37748736 length=4194304 type=0x07 boot=0\n"
                  "      free start=41975296 length=11502080\n"
                  "    free start=53477376 length=13631488\n");
    support::RunResult missing = support::Run({support::BinPath("ledra-img"), "parts", dir.File("none.img")});
    EXPECT_NE(missing.exitCode, 0);
}

TEST(LedraImgParts, PartitionNumberNamesAWindowOverThePartition) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    std::string image = MakeImage(dir);
    host::CHost host;
    ledraimg::Options options;
    ledraimg::VolumeName name;
    std::string error;
    // #2 is the first logical partition: the extended one holds a slot but takes no number.
    ASSERT_TRUE(ledraimg::ParseVolumeName(image + "#2", &name, &error)) << error;
    {
        ledraimg::COpenVolume volume;
        u32 status = 0;
        ASSERT_TRUE(volume.Open(options, name, host, &error, &status)) << error << " " << status;
        api::IDeviceRWBlock* block = volume.Block();
        EXPECT_EQ(block->GetSize(), 12 * kMiB);
        EXPECT_TRUE(block->IsReadOnly());
        u8 super[1024];
        // Offsets count from the start of the partition, so 1024 here is 22 MiB + 1024 in the
        // image.
        u64 at = 1024;
        ASSERT_EQ(block->Read(&at, super, sizeof super, 0), 0u);
        EXPECT_EQ(TARN::LoadLe16(super + 56), 0xEF53);  // the ext superblock's magic
        EXPECT_EQ(TARN::LoadLe32(super + 4), 12u * 1024);  // blocks: the file system fills it
        at = 0;
        // Default options open the volume read-only, so even a write within bounds must be
        // refused.
        EXPECT_EQ(block->Write(&at, super, 512, 0), TARN_ERR_READ_ONLY);
    }
    // Numbers run from 1 to 3 on this disk. Parsing accepts these names; only Open, which looks at
    // the disk, can reject them.
    for (const char* bad : {"#0", "#4", "#9"}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(ledraimg::ParseVolumeName(image + bad, &name, &error));
        ledraimg::COpenVolume volume;
        u32 status = 0;
        EXPECT_FALSE(volume.Open(options, name, host, &error, &status));
        EXPECT_NE(error.find("no partition"), std::string::npos) << error;
    }
    // The volumes above lived in inner scopes and are gone by now, so a nonzero count means that a
    // successful or a failed open kept memory.
    EXPECT_EQ(host.memory.Outstanding(), 0u);
}

TEST(LedraImgParts, PartitionOfAGptDisk) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    std::string image = dir.File("gpt.img");
    support::MakeImage(image, 64 * kMiB);
    // Entry 2 is left unused, so #3 must mean the GPT entry number and not the second partition
    // found.
    support::MustRun({"sgdisk", "-n", "1:1M:+4M", "-n", "3:8M:+16M", "-t", "3:8300", "-c", "3:root", image});
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024", "-E", "offset=" + std::to_string(8 * kMiB)},
                    std::to_string(16 * 1024));
    support::RunResult r = support::Run({support::BinPath("ledra-img"), "parts", image});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("    gpt #3 start=8388608 length=16777216 type=0fc63daf-8483-4772-8e79-3d69d8477de4"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("name=\"root\""), std::string::npos) << r.out;
    host::CHost host;
    ledraimg::VolumeName name;
    std::string error;
    ASSERT_TRUE(ledraimg::ParseVolumeName(image + "#3", &name, &error));
    ledraimg::COpenVolume volume;
    u32 status = 0;
    ASSERT_TRUE(volume.Open(ledraimg::Options{}, name, host, &error, &status)) << error;
    u8 super[1024];
    u64 at = 1024;
    ASSERT_EQ(volume.Block()->Read(&at, super, sizeof super, 0), 0u);
    EXPECT_EQ(TARN::LoadLe16(super + 56), 0xEF53);
    EXPECT_EQ(volume.Block()->GetSize(), 16 * kMiB);
}

TEST(LedraImgParts, PartitionOfAnAppleMapDisk) {
    LEDRA_REQUIRE_TOOL("parted");
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    std::string image = dir.File("mac.img");
    support::MakeImage(image, 16 * kMiB);
    support::MustRun({"parted", "-s", image, "mklabel", "mac", "mkpart", "data", "ext2", "2MiB", "10MiB"});
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024", "-E", "offset=" + std::to_string(2 * kMiB)},
                    std::to_string(8 * 1024));
    support::RunResult r = support::Run({support::BinPath("ledra-img"), "parts", image});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  apt-disk disk=0 sectors=32768 sector-size=512 map-disk-size=16777216"), std::string::npos)
        << r.out;
    // The map describes itself as its first entry, 63 sectors from sector 1, which makes the data
    // partition #2.
    EXPECT_NE(r.out.find("    apt #1 start=512 length=32256 type=\"Apple_partition_map\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    apt #2 start=2097152 length=8388608 type=\"Apple_UNIX_SVR2\" name=\"data\""),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    free start=10485760 length=6291456"), std::string::npos) << r.out;
    support::RunResult ls = support::Run({support::BinPath("ledra-img"), "ls", image + "#2", "/"});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;
    // mke2fs creates lost+found in a new file system, so seeing it proves that the root directory
    // was read through the window.
    EXPECT_NE(ls.out.find("lost+found"), std::string::npos) << ls.out;
}

}  // namespace

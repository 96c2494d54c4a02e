// ledra-img's resize and resize-min: grows and shrinks of whole images and of a partition
// through the engine's control requests, checked by e2fsck and dumpe2fs; a size below the
// smallest the volume can take, one past the partition's end and a malformed command line
// leave the image as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/support.h"

namespace {

constexpr u64 kMiB = 1 << 20;

u64 DumpNumber(const std::string& image, const char* field) { return std::stoull(support::DumpeField(image, field)); }

u64 FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<u64>(st.st_size) : 0;
}

TEST(LedraImgResize, GrowsAndShrinksWholeImages) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    std::string tool = support::BinPath("ledra-img");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        u64 from;
        const char* size;
        u64 bytes;
    };
    const Case cases[] = {
        {"ext4 grow", {"-t", "ext4", "-b", "1024", "-O", "^64bit,^metadata_csum,uninit_bg"}, 16 * kMiB, "40M", 40 * kMiB},
        {"ext4 shrink", {"-t", "ext4", "-b", "1024", "-O", "^64bit,^metadata_csum,uninit_bg"}, 64 * kMiB, "40M", 40 * kMiB},
        {"ext3 grow", {"-t", "ext3", "-b", "1024"}, 8 * kMiB, "20480K", 20 * kMiB},
        {"ext2 shrink, 4 KiB blocks", {"-t", "ext2", "-b", "4096", "-g", "2048"}, 32 * kMiB, "24M", 24 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        std::string image = dir.File("fs.img");
        support::MakeImage(image, c.from);
        support::Mke2fs(image, c.options);
        std::string data = dir.File("data");
        std::string content = support::Pattern(300 * 1024, 9);
        support::WriteFile(data, content);
        support::DebugfsWrite(image, "write " + data + " f\n");
        support::RunResult r = support::Run({tool, "-w", "resize", image, c.size});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, std::to_string(c.bytes) + "\n");
        // A grow lengthens the image file; a shrink leaves its length.
        EXPECT_EQ(FileSize(image), std::max(c.from, c.bytes));
        support::ExpectFsckClean(image);
        u64 blockSize = DumpNumber(image, "Block size");
        EXPECT_EQ(DumpNumber(image, "Block count"), c.bytes / blockSize);
        EXPECT_EQ(support::DumpeField(image, "Filesystem state"), "clean");
        std::string out = dir.File("out");
        support::MustRun({"debugfs", "-R", "dump f " + out, image});
        EXPECT_TRUE(support::ReadFile(out) == content);
        // The same size again changes nothing.
        r = support::Run({tool, "-w", "resize", image, c.size});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(DumpNumber(image, "Block count"), c.bytes / blockSize);
    }
}

TEST(LedraImgResize, RefusesSizesBelowTheMinimumAndMalformedCommands) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    std::string tool = support::BinPath("ledra-img");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 32 * kMiB);
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024", "-O", "^64bit,^metadata_csum,uninit_bg"});
    std::string data = dir.File("data");
    support::WriteFile(data, support::Pattern(6 * kMiB, 4));
    support::DebugfsWrite(image, "write " + data + " big\n");
    support::RunResult r = support::Run({tool, "resize-min", image});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    u64 minimum = std::stoull(r.out);
    EXPECT_GT(minimum, 6 * kMiB);
    EXPECT_LT(minimum, 32 * kMiB);
    std::string before = support::ReadFile(image);
    // Below the minimum: refused with the minimum named, the image untouched.
    std::string below = std::to_string(minimum / 1024 - 1) + "K";
    r = support::Run({tool, "-w", "resize", image, below});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(std::to_string(minimum) + " bytes"), std::string::npos) << r.err;
    struct Bad {
        std::vector<std::string> argv;
        int exitCode;
    };
    const Bad bad[] = {
        {{"resize", image, "40M"}, 2},            // without -w
        {{"-w", "resize", image, "40Q"}, 2},      // no such suffix
        {{"-w", "resize", image}, 2},             // no size
        {{"-w", "resize", image, "99999999999T"}, 2},  // past 2^64
        {{"resize-min", image, "extra"}, 2},
    };
    for (const Bad& b : bad) {
        std::vector<std::string> argv = {tool};
        argv.insert(argv.end(), b.argv.begin(), b.argv.end());
        EXPECT_EQ(support::Run(argv).exitCode, b.exitCode) << b.argv[1];
    }
    EXPECT_TRUE(support::ReadFile(image) == before);
    // A volume the resize refuses (64-bit descriptors and metadata checksums) keeps its
    // image as it was, length included.
    std::string wide = dir.File("wide.img");
    support::MakeImage(wide, 16 * kMiB);
    support::Mke2fs(wide, {"-t", "ext4", "-O", "64bit,metadata_csum"});
    std::string wideBefore = support::ReadFile(wide);
    r = support::Run({tool, "-w", "resize", wide, "32M"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(support::ReadFile(wide) == wideBefore);
    // At the minimum the shrink goes through.
    r = support::Run({tool, "-w", "resize", image, std::to_string(minimum)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    support::ExpectFsckClean(image);
    std::string out = dir.File("out");
    support::MustRun({"debugfs", "-R", "dump big " + out, image});
    EXPECT_TRUE(support::ReadFile(out) == support::ReadFile(data));
}

TEST(LedraImgResize, APartitionGrowsToItsEndAndNoFurther) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("sfdisk");
    LEDRA_REQUIRE_TOOL("e2fsck");
    std::string tool = support::BinPath("ledra-img");
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 64 * kMiB);
    // One partition of 40 MiB at 1 MiB with a file system of 20 MiB in it.
    support::MustRun({"sfdisk", "-q", image}, {}, "label: dos\nstart=2048,size=81920,type=83\n");
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024", "-O", "^64bit,^metadata_csum,uninit_bg", "-E",
                            "offset=" + std::to_string(kMiB)},
                    std::to_string(20 * 1024));
    std::string before = support::ReadFile(image);
    support::RunResult r = support::Run({tool, "-w", "resize", image + "#1", "41M"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("TARN_ERR_BAD_PARAMS"), std::string::npos) << r.err;
    EXPECT_TRUE(support::ReadFile(image) == before);
    r = support::Run({tool, "-w", "resize", image + "#1", "40M"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(FileSize(image), 64 * kMiB);
    // The partition's file system, checked where it lies.
    std::string part = dir.File("part.img");
    support::MustRun({"dd", "if=" + image, "of=" + part, "bs=1M", "skip=1", "count=40", "status=none"});
    support::ExpectFsckClean(part);
    EXPECT_EQ(DumpNumber(part, "Block count"), 40u * 1024);
}

}  // namespace

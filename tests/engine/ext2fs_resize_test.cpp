// Volume resize through the older driver's control requests: growing ext2 and ext4
// volumes, shrinking into free space, shrinks that move data and inodes out of the removed
// groups, grows whose descriptors take the place of group tables, shrinks that cannot fit,
// the size queries, refusals that leave the image untouched, and the progress interface
// with its cancel question.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <sstream>

#include "ext2fs_resize.h"

namespace {

using enginetest::Grow;
using enginetest::MakeExt;
using enginetest::Progress;
using Volume = enginetest::ResizeVolume;

constexpr u64 kMiB = 1024 * 1024;

TEST(Resize, GrowsExt2AndExt4Volumes) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    std::string data = dir.File("data");
    std::string content = support::Pattern(50 * 1024, 11);
    support::WriteFile(data, content);
    for (bool ext4 : {false, true}) {
        SCOPED_TRACE(ext4);
        std::string image = dir.File("fs.img");
        MakeExt(image, 8 * kMiB, ext4 ? enginetest::Ext4LibOptions() : std::vector<std::string>{"-t", "ext3", "-b", "1024"});
        support::DebugfsWrite(image, "write " + data + " f\nmkdir d\n");
        Grow(image, 20 * kMiB);
        Progress progress;
        {
            Volume v(image);
            EXPECT_EQ(v.Extend(20 * kMiB, &progress), TARN_OK);
            u32 returned = 0;
            // The handle went with the resize: the object answers nothing more.
            EXPECT_EQ(v.fs->IoControl(12, nullptr, 0, nullptr, 8, &returned), TARN_ERR_NOT_MOUNTED);
        }
        EXPECT_TRUE(progress.ended);
        EXPECT_NE(std::find(progress.texts.begin(), progress.texts.end(), "Extending the inode table..."),
                  progress.texts.end());
        EXPECT_EQ(progress.texts.front(), "begin:%s");
        ASSERT_FALSE(progress.ranges.empty());
        EXPECT_EQ(progress.positions.back(), progress.ranges.back());
        support::ExpectFsckClean(image);
        EXPECT_EQ(enginetest::DumpNumber(image, "Block count"), 20480u);
        std::string out = dir.File("out");
        support::MustRun({"debugfs", "-R", "dump f " + out, image});
        EXPECT_TRUE(support::ReadFile(out) == content);
        auto groups = enginetest::DumpGroups(image);
        ASSERT_EQ(groups.size(), 3u);
        if (ext4) {
            // Added groups but the last carry BLOCK_UNINIT; the last one does not.
            EXPECT_EQ(groups.back().flags.find("BLOCK_UNINIT"), std::string::npos);
            EXPECT_NE(groups.back().flags.find("INODE_UNINIT"), std::string::npos);
        }
    }
}

TEST(Resize, ShrinksIntoFreeSpaceAndAnswersQueries) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    for (bool ext4 : {false, true}) {
        SCOPED_TRACE(ext4);
        std::string image = dir.File("fs.img");
        std::vector<std::string> options = ext4 ? enginetest::Ext4LibOptions() : enginetest::Ext2Options();
        if (ext4) options.back() += ",^has_journal";
        MakeExt(image, 24 * kMiB, options);
        support::DebugfsWrite(image, "write /dev/null f\nmkdir d\n");
        {
            Volume v(image);
            u32 flags = 1;
            u64 lastUsed = v.Query(33, &flags, 4);
            u32 zero = 0;
            u64 minimum = v.Query(33, &zero, 4);
            EXPECT_LE(minimum, 24 * kMiB);
            EXPECT_GT(minimum, 0u);
            EXPECT_LE(lastUsed, 24 * kMiB);
            EXPECT_GE(v.Query(29), 24 * kMiB);
            // Shrinking to the current size does nothing.
            EXPECT_EQ(v.Shrink(24 * kMiB), TARN_OK);
            // An odd size leaves a partial last group too small for its metadata: it is
            // dropped.
            EXPECT_EQ(v.Shrink(16 * kMiB + 60 * 1024), TARN_OK);
        }
        support::ExpectFsckClean(image);
        // Blocks 1 to 16384 (the first data block is 1 on 1 KiB blocks).
        EXPECT_EQ(enginetest::DumpNumber(image, "Block count"), 16385u);
    }
}

TEST(Resize, RefusalsLeaveTheImageAlone) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 8 * kMiB, enginetest::Ext2Options());
    std::string before = support::ReadFile(image);
    {
        Volume v(image);
        u8 shortInput[4] = {};
        EXPECT_EQ(v.fs->IoControl(34, shortInput, 4, nullptr, 0, nullptr), TARN_ERR_BAD_PARAMS);
        EXPECT_NE(v.Shrink(100 * 1024), TARN_OK);  // too small for the first group's metadata
        // Blocks past the end of the device are never written to.
        EXPECT_EQ(v.Extend(8 * kMiB + 1024 * 1024), TARN_ERR_BAD_PARAMS);
    }
    EXPECT_TRUE(support::ReadFile(image) == before);
    // Flexible groups without reserved descriptor blocks (and without META_BG).
    std::string flex = dir.File("flex.img");
    MakeExt(flex, 8 * kMiB, {"-t", "ext4", "-b", "1024", "-O", "^resize_inode,^64bit,^metadata_csum,uninit_bg"});
    Grow(flex, 16 * kMiB);
    std::string beforeFlex = support::ReadFile(flex);
    {
        Volume v(flex);
        Progress progress;
        EXPECT_EQ(v.Extend(16 * kMiB, &progress), TARN_ERR_RESIZE_UNSUPPORTED);
        EXPECT_NE(std::find(progress.texts.begin(), progress.texts.end(),
                            "ERROR init resize for unsupported combination FLEX_BG and RESIZE_INODE"),
                  progress.texts.end());
    }
    EXPECT_TRUE(support::ReadFile(flex) == beforeFlex);
}

// A resize runs only on a clean volume whose resize inode, reserved descriptor blocks and
// counts agree with its bitmaps and files: otherwise it is refused and nothing is written
// (before, a double-indirect pointer into a file had that block zeroed and rewritten as
// the resize inode's map, and a reserve above the block count converted 5.4e9 to u32).
TEST(Resize, DamagedOrUncleanVolumesAreRefusedUntouched) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    struct Case {
        const char* what;
        std::string patch;  // debugfs request; DATA is /data.bin's first block
        u16 state;          // s_state written after the patch
        u32 status;
    } cases[] = {
        {"not clean", "", 0, TARN_ERR_NEED_RECOVERY},
        {"errors", "", 3, TARN_ERR_NEED_RECOVERY},
        {"resize inode names a file's block", "sif <7> block[DIND] DATA", 1, TARN_ERR_CORRUPT},
        {"reserved descriptors over the bitmaps", "ssv reserved_gdt_blocks RESERVED", 1, TARN_ERR_CORRUPT},
        {"reserve above the block count", "ssv r_blocks_count 5400000000", 1, TARN_ERR_CORRUPT},
        {"a file's block shown free", "freeb DATA", 1, TARN_ERR_CORRUPT},
    };
    for (const char* type : {"ext2", "ext3"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(type) + ": " + c.what);
            support::TempDir dir;
            std::string image = dir.File("fs.img");
            MakeExt(image, 16 * kMiB, {"-t", type, "-b", "1024"});
            std::string local = dir.File("data");
            support::WriteFile(local, support::Pattern(300000, 9));
            support::DebugfsWrite(image, "write " + local + " data.bin\n");
            std::string patch = c.patch;
            auto put = [&](const std::string& key, const std::string& value) {
                size_t at = patch.find(key);
                if (at != std::string::npos) patch.replace(at, key.size(), value);
            };
            put("DATA", std::to_string(std::stoull(support::Debugfs(image, "bmap /data.bin 0"))));
            put("RESERVED", std::to_string(std::stoul(support::DumpeField(image, "Reserved GDT blocks")) + 2));
            if (!patch.empty()) support::DebugfsWrite(image, patch + "\n");
            u8 state[2] = {static_cast<u8>(c.state), 0};
            support::PatchFile(image, 1024 + 0x3A, state, 2);
            Grow(image, 24 * kMiB);
            std::string before = support::ReadFile(image);
            {
                Volume v(image);
                EXPECT_EQ(v.Extend(24 * kMiB), c.status);
                EXPECT_EQ(v.Shrink(12 * kMiB), c.status);
            }
            EXPECT_TRUE(support::ReadFile(image) == before) << "the image changed";
        }
    }
}

TEST(Resize, CancelAnsweredYesStopsTheResize) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 8 * kMiB, {"-t", "ext2", "-b", "1024"});
    Grow(image, 24 * kMiB);
    Progress progress;
    progress.cancel = true;
    progress.answer = 6;
    Volume v(image);
    EXPECT_EQ(v.Extend(24 * kMiB, &progress), TARN_ERR_CANCELLED);
    EXPECT_EQ(progress.asked, 1);
    EXPECT_TRUE(progress.ended);
    // The volume carries the error mark of the stopped resize.
    u32 returned = 0;
    u8 out[192];
    ASSERT_EQ(v.fs->IoControl(21, nullptr, 0, out, 192, &returned), TARN_OK);
    EXPECT_NE(support::DumpeField(image, "Filesystem state").find("error"), std::string::npos);
}

TEST(Resize, MinimumSizeFollowsTheUsedData) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 16 * kMiB, enginetest::Ext2Options());
    u64 empty = 0;
    {
        Volume v(image);
        u32 zero = 0;
        empty = v.Query(33, &zero, 4);
    }
    std::string data = dir.File("data");
    support::WriteFile(data, support::Pattern(3 * 1024 * 1024, 13));
    support::DebugfsWrite(image, "write " + data + " big\n");
    Volume v(image);
    u32 zero = 0;
    u64 full = v.Query(33, &zero, 4);
    EXPECT_GT(full, empty + 3 * kMiB - 64 * 1024);
    EXPECT_LE(full, 16 * kMiB);
}

// An image resized through the older driver and a copy resized by resize2fs end with the
// same block count and the same free counts; e2fsck finds nothing to mend and the files
// read back.
void ExpectResizedLikeResize2fs(const std::vector<std::string>& options, u64 from, u64 to) {
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, from, options);
    std::string data = dir.File("data");
    std::string content = support::Pattern(200 * 1024 + 77, 21);
    support::WriteFile(data, content);
    support::DebugfsWrite(image, "write " + data + " f\nmkdir d\nwrite " + data + " d/g\n");
    std::string copy = dir.File("copy.img");
    support::MustRun({"cp", "--sparse=always", image, copy});
    if (to > from) {
        Grow(image, to);
        Grow(copy, to);
    }
    {
        Volume v(image);
        ASSERT_EQ(to > from ? v.Extend(to) : v.Shrink(to), TARN_OK);
    }
    support::MustRun({"resize2fs", copy, std::to_string(to / 1024) + "K"});
    support::ExpectFsckClean(image);
    for (const char* field : {"Block count", "Inode count", "Free blocks", "Free inodes"})
        EXPECT_EQ(enginetest::DumpNumber(image, field), enginetest::DumpNumber(copy, field)) << field;
    for (const char* name : {"f", "d/g"}) {
        std::string out = dir.File("out");
        support::MustRun({"debugfs", "-R", std::string("dump ") + name + " " + out, image});
        EXPECT_TRUE(support::ReadFile(out) == content) << name;
    }
}

struct SizeCase {
    u64 from;
    u64 to;
};

// Flexible groups put every group's bitmaps and inode table in the first group of their
// flexible group: the groups left without a block bitmap of their own hold nothing but
// their superblock copy and descriptors. Shrinks of 128M move the journal out of the
// removed groups in three runs, and it stays three extents.
TEST(ResizeCounts, FlexGroupVolumesEndWithTheFreeCountsOfResize2fs) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("resize2fs");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<SizeCase> sizes;
    };
    auto withGroups = [](std::vector<std::string> options, const char* blocks) {
        options.insert(options.end(), {"-g", blocks});
        return options;
    };
    const Case cases[] = {
        {"1 KiB blocks",
         enginetest::Ext4LibOptions("1024"),
         {{16 * kMiB, 40 * kMiB}, {32 * kMiB, 64 * kMiB}, {64 * kMiB, 72 * kMiB}, {64 * kMiB, 40 * kMiB},
          {128 * kMiB, 48 * kMiB}}},
        {"4 KiB blocks, 16 MiB groups",
         withGroups(enginetest::Ext4LibOptions("4096"), "4096"),
         {{64 * kMiB, 160 * kMiB}, {128 * kMiB, 48 * kMiB}}},
        {"4 KiB blocks, 32 MiB groups", withGroups(enginetest::Ext4LibOptions("4096"), "8192"), {{96 * kMiB, 200 * kMiB}}},
    };
    for (const Case& c : cases) {
        for (const SizeCase& size : c.sizes) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size.from / kMiB) + "M to " +
                         std::to_string(size.to / kMiB) + "M");
            ExpectResizedLikeResize2fs(c.options, size.from, size.to);
        }
    }
}

// Descriptor blocks of META_BG volumes lie in the first, second and last group of each
// block of descriptors: grows add such blocks in the new groups, shrinks drop them with
// their groups (here 32 groups of 1 MiB to a block of descriptors).
TEST(ResizeCounts, MetaGroupVolumesGrowAndShrink) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("resize2fs");
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"ext2", {"-t", "ext2", "-b", "1024", "-g", "1024", "-O", "meta_bg,^resize_inode"}},
        {"ext4", {"-t", "ext4", "-b", "1024", "-g", "1024", "-O", "meta_bg,^resize_inode,^64bit,^metadata_csum,uninit_bg,^flex_bg"}},
        {"ext4 with flexible groups",
         {"-t", "ext4", "-b", "1024", "-g", "1024", "-O", "meta_bg,^resize_inode,^64bit,^metadata_csum,uninit_bg"}},
    };
    // Into a third block of descriptors, back into the first, to the first group of the
    // second block, and by a few groups within one.
    const SizeCase sizes[] = {{8 * kMiB, 80 * kMiB}, {80 * kMiB, 20 * kMiB}, {40 * kMiB, 33 * kMiB}, {36 * kMiB, 63 * kMiB}};
    for (const Case& c : cases) {
        for (const SizeCase& size : sizes) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size.from / kMiB) + "M to " +
                         std::to_string(size.to / kMiB) + "M");
            ExpectResizedLikeResize2fs(c.options, size.from, size.to);
        }
    }
}

// A volume of small groups (1024 blocks of 1 KiB, 32 inodes each) whose files have their
// inodes and data in the groups a shrink to four groups removes: a big file written first
// and removed at the end pushes the data up, and the files with the lowest inode numbers
// are removed so that the rest lie in the upper groups.
struct FilledVolume {
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    u32 firstMovedInode = 0;
};

std::vector<std::string> SmallGroups(std::vector<std::string> options) {
    for (const char* o : {"-g", "1024", "-N", "256"}) options.push_back(o);
    return options;
}

FilledVolume Fill(const support::TempDir& dir, const std::string& image, u64 bigBytes, int count = 200,
                  int removed = 120) {
    FilledVolume fv;
    std::string big = dir.File("big-src");
    support::WriteFile(big, support::Pattern(bigBytes, 3));
    std::string script = "write " + big + " big\n";
    for (int d = 0; d < 4; ++d) script += "mkdir d" + std::to_string(d) + "\n";
    for (int i = 0; i < count; ++i) {
        std::string name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
        size_t size = static_cast<size_t>((i % 5) * 1024 + 100 + i * 7);
        if (i % 50 == 7) size = 40 * 1024 + 13;  // past the direct blocks of a block map
        std::string content = support::Pattern(size, static_cast<u32>(100 + i));
        std::string src = dir.File("src" + std::to_string(i));
        support::WriteFile(src, content);
        script += "write " + src + " " + name + "\n";
        if (i >= removed) fv.files.emplace_back(name, content);
    }
    for (int i = 0; i < removed; ++i) script += "rm d" + std::to_string(i % 4) + "/f" + std::to_string(i) + "\n";
    script += "rm big\n";
    support::DebugfsWrite(image, script);
    return fv;
}

// Every file of the volume read back by debugfs and compared.
void ExpectFiles(const support::TempDir& dir, const std::string& image, const FilledVolume& fv) {
    std::string script;
    for (size_t i = 0; i < fv.files.size(); ++i)
        script += "dump " + fv.files[i].first + " " + dir.File("out" + std::to_string(i)) + "\n";
    std::string file = dir.File("dump-script");
    support::WriteFile(file, script);
    support::MustRun({"debugfs", "-f", file, image});
    for (size_t i = 0; i < fv.files.size(); ++i)
        EXPECT_TRUE(support::ReadFile(dir.File("out" + std::to_string(i))) == fv.files[i].second) << fv.files[i].first;
}

std::string DebugfsScript(const support::TempDir& dir, const std::string& image, const std::string& script) {
    std::string file = dir.File("query-script");
    support::WriteFile(file, script);
    return support::MustRun({"debugfs", "-f", file, image}).out;
}

// The highest inode number among the files, from debugfs's parseable listings.
u32 HighestFileInode(const support::TempDir& dir, const std::string& image) {
    std::istringstream lines(DebugfsScript(dir, image, "ls -p d0\nls -p d1\nls -p d2\nls -p d3\n"));
    std::string line;
    u32 highest = 0;
    while (std::getline(lines, line))
        if (line.size() > 1 && line[0] == '/') highest = std::max(highest, static_cast<u32>(std::stoul(line.substr(1))));
    return highest;
}

// The highest block any file uses, from debugfs's block lists.
u64 HighestFileBlock(const support::TempDir& dir, const std::string& image, const FilledVolume& fv) {
    std::string script;
    for (const auto& f : fv.files) script += "blocks " + f.first + "\n";
    std::istringstream lines(DebugfsScript(dir, image, script));
    std::string line;
    u64 highest = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("debugfs", 0) == 0) continue;
        std::istringstream numbers(line);
        u64 b = 0;
        while (numbers >> b) highest = std::max(highest, b);
    }
    return highest;
}

TEST(ResizeMove, ShrinksMovingDataAndInodesOutOfRemovedGroups) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    struct Case {
        const char* name;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"ext2", {"-t", "ext2", "-b", "1024"}},
        {"ext3", {"-t", "ext3", "-b", "1024", "-J", "size=1"}},
        {"ext4", {"-t", "ext4", "-b", "1024", "-O", "^64bit,^metadata_csum,uninit_bg,^has_journal"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        std::string image = dir.File("fs.img");
        MakeExt(image, 8 * kMiB, SmallGroups(c.options));
        FilledVolume fv = Fill(dir, image, 4 * kMiB);
        support::ExpectFsckClean(image);
        // The fixture does what it is for: inodes and data beyond the first four groups.
        ASSERT_GT(HighestFileInode(dir, image), 4u * 32);
        ASSERT_GE(HighestFileBlock(dir, image, fv), 4097u);
        ExpectFiles(dir, image, fv);
        Progress progress;
        {
            Volume v(image);
            EXPECT_EQ(v.Extend(4 * kMiB + 1024, &progress), TARN_OK);
        }
        support::ExpectFsckClean(image);
        EXPECT_EQ(enginetest::DumpNumber(image, "Block count"), 4097u);
        EXPECT_EQ(enginetest::DumpNumber(image, "Inode count"), 128u);
        ExpectFiles(dir, image, fv);
        if (c.options[1] == std::string("ext4")) {
            // A moved extent moves whole: the 41 blocks of f157 stay one extent.
            std::string extents = support::Debugfs(image, "stat d1/f157");
            EXPECT_NE(extents.find("(0-40):"), std::string::npos) << extents;
        }
        for (const char* title : {"Relocating blocks...", "Scanning inode table...", "Updating inode references..."})
            EXPECT_NE(std::find(progress.texts.begin(), progress.texts.end(), title), progress.texts.end()) << title;
        EXPECT_TRUE(progress.ended);
    }
}

TEST(ResizeMove, ShrinkThatCannotFitFailsAndLeavesOnlyTheErrorMark) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    struct Case {
        const char* name;
        u64 bigBytes;
        int files;
        int removed;
    };
    // More used blocks than four groups hold; more used inodes than four groups hold.
    const Case cases[] = {{"blocks", 5 * kMiB, 20, 0}, {"inodes", 64 * 1024, 160, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        std::string image = dir.File("fs.img");
        MakeExt(image, 8 * kMiB, SmallGroups({"-t", "ext2", "-b", "1024"}));
        FilledVolume fv = Fill(dir, image, c.bigBytes, c.files, c.removed);
        if (c.bigBytes > kMiB) {
            // The big file stays: put it back.
            std::string big = dir.File("big-again");
            std::string content = support::Pattern(c.bigBytes, 3);
            support::WriteFile(big, content);
            support::DebugfsWrite(image, "write " + big + " big\n");
            fv.files.emplace_back("big", content);
        }
        std::string before = support::ReadFile(image);
        {
            Volume v(image);
            EXPECT_EQ(v.Shrink(4 * kMiB + 1024), TARN_ERR_NO_SPACE);
        }
        EXPECT_NE(support::DumpeField(image, "Filesystem state").find("error"), std::string::npos);
        EXPECT_EQ(enginetest::DumpNumber(image, "Block count"), 8192u);
        // Apart from the mark the volume is as it was.
        support::DebugfsWrite(image, "ssv state 1\n");
        support::ExpectFsckClean(image);
        ExpectFiles(dir, image, fv);
    }
}

TEST(ResizeMove, GrowsPastTheReservedDescriptorRoom) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        u64 size;
        bool movesTable;
    };
    // 32 descriptors fit a 1 KiB block: 8 groups grow to 100 (four descriptor blocks,
    // which take group 0's bitmaps and the start of its inode table), or past the room
    // a resize inode keeps.
    const Case cases[] = {
        {"ext2 without reserve", {"-t", "ext2", "-b", "1024", "-O", "^resize_inode"}, 100 * kMiB, true},
        {"ext3 with a small reserve", {"-t", "ext3", "-b", "1024", "-J", "size=1", "-E", "resize=40M"}, 90 * kMiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        std::string image = dir.File("fs.img");
        MakeExt(image, 8 * kMiB, SmallGroups(c.options));
        FilledVolume fv = Fill(dir, image, 2 * kMiB, 60, 20);
        Grow(image, c.size);
        Progress progress;
        {
            Volume v(image);
            EXPECT_EQ(v.Extend(c.size, &progress), TARN_OK);
        }
        support::ExpectFsckClean(image);
        EXPECT_EQ(enginetest::DumpNumber(image, "Block count"), c.size / 1024);
        ExpectFiles(dir, image, fv);
        EXPECT_TRUE(progress.ended);
        if (c.movesTable) {
            EXPECT_NE(std::find(progress.texts.begin(), progress.texts.end(), "Moving inode table..."),
                      progress.texts.end());
        }
    }
}


TEST(ResizeMove, AFailedWriteDuringTheMoveIsReported) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 8 * kMiB, SmallGroups({"-t", "ext2", "-b", "1024"}));
    Fill(dir, image, 4 * kMiB);
    std::string pristine = support::ReadFile(image);
    u64 writes = 0;
    {
        Volume v(image);
        v.device->ResetCounters();
        ASSERT_EQ(v.Shrink(4 * kMiB + 1024), TARN_OK);
        writes = v.device->Counters().writes;
    }
    ASSERT_GT(writes, 20u);
    for (u64 nth : {writes / 8, writes / 3, writes / 2, writes * 3 / 4, writes - 1}) {
        SCOPED_TRACE(nth);
        support::WriteFile(image, pristine);
        {
            Volume v(image);
            v.device->FailWrite(nth);
            EXPECT_NE(v.Shrink(4 * kMiB + 1024), TARN_OK);
        }
        // The volume says that it needs checking.
        EXPECT_NE(support::DumpeField(image, "Filesystem state").find("error"), std::string::npos);
    }
}

TEST(ResizeMove, BadBlocksInTheRemovedPartLeaveTheList) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    std::string list = dir.File("bad");
    support::WriteFile(list, "600\n5000\n7000\n7001\n");
    std::vector<std::string> options = SmallGroups({"-t", "ext2", "-b", "1024"});
    options.push_back("-l");
    options.push_back(list);
    MakeExt(image, 8 * kMiB, options);
    FilledVolume fv = Fill(dir, image, 4 * kMiB);
    {
        Volume v(image);
        EXPECT_EQ(v.Shrink(4 * kMiB + 1024), TARN_OK);
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::MustRun({"dumpe2fs", "-b", image}).out, "600\n");
    ExpectFiles(dir, image, fv);
}

}  // namespace

#include "ledra2/ledra2.h"

namespace {

TEST(Resize, EngineVolumeHandsItsRequestsToTheOlderDriver) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 8 * kMiB, {"-t", "ext3", "-b", "1024"});
    Grow(image, 16 * kMiB);
    {
        host::CHost host;
        host.log.SetMask(TARN_LOG_ERROR);
        std::string error;
        host::CFileDevice* device = host::CFileDevice::Open(image, {}, &error);
        ASSERT_NE(device, nullptr) << error;
        auto* fs = new (&host.memory, TARN_ALLOC_ZERO)
            TARN::Ledra2::CLedraFileSystem(&host.memory, &host.strings, &host.time, &host.log);
        api::IDeviceRWBlock* devices[] = {device};
        u32 flags = 0;
        ASSERT_EQ(fs->Init(devices, 1, 0, &flags), TARN_OK);
        u8 in[16] = {};
        TARN::StoreLe64(in, 16 * kMiB);
        u32 returned = 0;
        EXPECT_EQ(fs->IoControl(30, in, 16, nullptr, 0, &returned), TARN_OK);
        u64 total = 0;
        ASSERT_EQ(fs->GetVolumeInfo(nullptr, &total, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
                  TARN_OK);
        EXPECT_EQ(total, 16384u);
        u8 out[8] = {};
        u32 zero = 0;
        EXPECT_EQ(fs->IoControl(33, &zero, 4, out, 8, &returned), TARN_OK);
        EXPECT_GT(TARN::LoadLe64(out), 0u);
        EXPECT_LT(TARN::LoadLe64(out), 16 * kMiB);
        fs->Destroy();
        device->Release();
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(enginetest::DumpNumber(image, "Block count"), 16384u);
}

}  // namespace

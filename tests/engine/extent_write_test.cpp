// Writes and truncation of extent-mapped files (ext4): appends that lengthen the last
// extent, a fifth extent that makes the tree deeper, leaves that split at the end and in
// the middle, writes into unwritten (fallocated) extents and past them, and truncation
// back to an empty depth-0 root. After each change e2fsck -fn is clean (it also checks
// the extent-block checksums on metadata_csum volumes) and debugfs dumps what the test
// wrote.
#include <gtest/gtest.h>

#include <regex>

#include "data_volume.h"

namespace {

using namespace datatest;

const std::vector<std::string> kExt4_1k = {"-t", "ext4", "-b", "1024", "-O", "^has_journal"};
const std::vector<std::string> kExt4_1kCsum = {"-t", "ext4", "-b", "1024", "-O",
                                               "^has_journal,metadata_csum"};

// Tree depth and number of extents as debugfs lists them.
struct TreeShape {
    int depth = -1;
    int leaves = 0;
    int uninit = 0;
};
TreeShape ShapeOf(const std::string& image, const std::string& path) {
    std::string out = support::Debugfs(image, "ex " + path);
    TreeShape shape;
    std::regex line(" *(\\d+)/ *(\\d+) .*");
    std::smatch m;
    std::istringstream lines(out);
    std::string l;
    while (std::getline(lines, l)) {
        if (!std::regex_match(l, m, line)) continue;
        int level = std::stoi(m[1]);
        int depth = std::stoi(m[2]);
        shape.depth = depth;
        if (level == depth) {
            ++shape.leaves;
            if (l.find("Uninit") != std::string::npos) ++shape.uninit;
        }
    }
    if (shape.depth < 0) shape.depth = 0;
    return shape;
}

// Runs the writes on /f of the image, closes the volume, checks the disk; every text of
// traces must be among the volume's trace lines.
std::string RunWrites(const std::string& image, const Writes& writes, const std::string& start,
                      const std::string& what, const std::vector<std::string>& traces = {}) {
    std::string expected = writes.Apply(start);
    {
        Volume volume(image);
        EXPECT_TRUE(volume.ok()) << what;
        if (!volume.ok()) return expected;
        CLedraInode* inode = volume.Inode(InodeOf(image, "/f"));
        if (inode == nullptr) return expected;
        if (!traces.empty()) volume.host.log.SetMask(TARN_LOG_ERROR | TARN_LOG_CALLS);
        for (const auto& [at, piece] : writes.pieces) {
            EXPECT_EQ(WriteBytes(inode, at, piece), TARN_OK) << what << " at " << at;
        }
        EXPECT_TRUE(ReadBytes(inode, 0, expected.size()) == expected) << what;
        EXPECT_EQ(volume.Close(), TARN_OK) << what;
        EXPECT_TRUE(volume.host.log.ErrorStatuses().empty()) << what;
        for (const std::string& trace : traces) EXPECT_TRUE(volume.host.log.Contains(trace)) << what << ": " << trace;
    }
    ExpectOnDisk(image, "/f", expected, what);
    return expected;
}

TEST(ExtentWrite, AppendsLengthenTheLastExtent) {
    support::TempDir dir;
    std::string image = MakeFs(dir, {"-t", "ext4", "-b", "4096"}, 32 << 20, "write /dev/null f\n");
    Writes writes;
    for (u32 i = 0; i < 16; ++i) writes.pieces.push_back({i * 65536ull, Pattern(65536, i)});
    RunWrites(image, writes, "", "appends");
    TreeShape shape = ShapeOf(image, "/f");
    EXPECT_EQ(shape.depth, 0);
    EXPECT_EQ(shape.leaves, 1);
}

TEST(ExtentWrite, FifthExtentGrowsTheTree) {
    support::TempDir dir;
    std::string image = MakeFs(dir, kExt4_1kCsum, 8 << 20, "write /dev/null f\n");
    Writes writes;
    for (u32 i = 0; i < 5; ++i) writes.pieces.push_back({i * 10 * 1024ull, Pattern(1024, i)});
    // The root's entries move to a new leaf that the root's one index entry leads to.
    RunWrites(image, writes, "", "five extents",
              {"Extent tree grows in depth. New depth = 1", "InsertIndexNode: index = 0x0, m_Count = 0x0",
               "Create index node, Pos = 0x0"});
    TreeShape shape = ShapeOf(image, "/f");
    EXPECT_EQ(shape.depth, 1);
    EXPECT_EQ(shape.leaves, 5);
}

TEST(ExtentWrite, LeavesSplitAtTheEndAndInTheMiddle) {
    for (const auto* mkfs : {&kExt4_1k, &kExt4_1kCsum}) {
        support::TempDir dir;
        std::string image = MakeFs(dir, *mkfs, 8 << 20, "write /dev/null f\n");
        // 300 one-block extents with holes between them (more than three leaves of 84),
        // then the holes filled from the middle out, which inserts into full leaves.
        Writes sparse;
        for (u32 i = 0; i < 300; ++i) sparse.pieces.push_back({2ull * i * 1024, Pattern(1024, i)});
        // The first full leaf gets a sibling through the root's second index entry.
        std::string expected = RunWrites(image, sparse, "", "sparse",
                                         {"Extent tree grows in width", "InsertIndexNode: index = 0x1, m_Count = 0x1",
                                          "Create index node, Pos = 0x1"});
        EXPECT_GE(ShapeOf(image, "/f").depth, 1);
        Writes fill;
        for (u32 k = 0; k < 150; ++k) {
            u32 i = k % 2 == 0 ? 150 + k / 2 : 149 - k / 2;
            fill.pieces.push_back({(2ull * i + 1) * 1024, Pattern(1024, 1000 + i)});
        }
        RunWrites(image, fill, expected, "filled");
    }
}

TEST(ExtentWrite, FragmentedSpaceMakesDepthTwo) {
    support::TempDir dir;
    std::string one = dir.File("one");
    support::WriteFile(one, Pattern(1024, 99));
    // A small volume filled with one-block files, every other one removed again: all its
    // free space is single blocks, so the file gets one extent per block.
    std::vector<std::string> mkfs = kExt4_1kCsum;
    mkfs.insert(mkfs.end(), {"-N", "2600"});
    std::string image = MakeFs(dir, mkfs, 3 << 20, FragmentScript(one, 2600) + "write /dev/null f\n");
    Writes writes;
    std::string data = Pattern(420 * 1024, 5);
    for (u32 at = 0; at < data.size(); at += 10000) writes.pieces.push_back({at, data.substr(at, 10000)});
    RunWrites(image, writes, "", "fragmented");
    EXPECT_EQ(ShapeOf(image, "/f").depth, 2);
}

TEST(ExtentWrite, TruncationFreesExtentsAndTreeBlocks) {
    support::TempDir dir;
    std::string one = dir.File("one");
    support::WriteFile(one, Pattern(1024, 99));
    std::string local = dir.File("local");
    std::string full = Pattern(400000, 6);
    support::WriteFile(local, full);
    std::string image = MakeFs(dir, kExt4_1kCsum, 8 << 20, FragmentScript(one, 700) + "write " + local + " f\n");
    ASSERT_EQ(ShapeOf(image, "/f").depth, 2);
    u64 ino = InodeOf(image, "/f");
    for (u64 size : {u64{300000}, u64{200 * 1024}, u64{100 * 1024 + 1}, u64{5000}, u64{0}}) {
        {
            Volume volume(image);
            ASSERT_TRUE(volume.ok());
            CLedraInode* inode = volume.Inode(ino);
            ASSERT_NE(inode, nullptr);
            ASSERT_EQ(inode->SetSize(size), TARN_OK) << size;
            EXPECT_EQ(volume.Close(), TARN_OK);
        }
        ExpectOnDisk(image, "/f", full.substr(0, size), "truncate to " + std::to_string(size));
    }
    // An emptied tree is an empty root of depth 0, and nothing stays allocated.
    EXPECT_EQ(StatField(image, "/f", "Blockcount"), "0");
    Volume volume(image, false);
    ASSERT_TRUE(volume.ok());
    CLedraInode* inode = volume.Inode(ino);
    ASSERT_NE(inode, nullptr);
    const u8* root = reinterpret_cast<const u8*>(inode->GetRaw()->i_block);
    EXPECT_EQ(TARN::LoadLe16(root), 0xF30A);
    EXPECT_EQ(TARN::LoadLe16(root + 2), 0);  // entries
    EXPECT_EQ(TARN::LoadLe16(root + 6), 0);  // depth
}

TEST(ExtentWrite, UnwrittenExtentsSplitWhenWritten) {
    support::TempDir dir;
    std::string local = dir.File("local");
    std::string start = Pattern(10 * 1024, 1);
    support::WriteFile(local, start);
    // Blocks 0-9 written, 10-49 unwritten inside the file, 60-79 unwritten past its end.
    std::string image = MakeFs(dir, kExt4_1kCsum, 8 << 20,
                               "write " + local + " f\nfallocate f 10 49\nfallocate f 60 79\n"
                               "sif f size 51200\n");
    start.resize(50 * 1024, '\0');
    Writes writes{{
        {10 * 1024, Pattern(1024, 2)},          // the head of the unwritten range
        {20 * 1024 + 100, Pattern(3000, 3)},    // its middle, partial blocks
        {49 * 1024, Pattern(1024, 4)},          // its tail
        {85 * 1024, Pattern(2048, 5)},          // past the trailing unwritten range
        {65 * 1024 + 10, Pattern(10, 6)},       // inside the trailing unwritten range
    }};
    RunWrites(image, writes, start, "unwritten");
    EXPECT_GE(ShapeOf(image, "/f").uninit, 3);
}

TEST(ExtentWrite, SequentialWritesIntoUnwrittenStayFewExtents) {
    support::TempDir dir;
    std::string image = MakeFs(dir, kExt4_1k, 8 << 20, "write /dev/null f\nfallocate f 0 999\n");
    TreeShape before = ShapeOf(image, "/f");
    Writes writes;
    for (u32 i = 0; i < 500; ++i) writes.pieces.push_back({i * 1024ull, Pattern(1024, i)});
    RunWrites(image, writes, "", "sequential");
    // Each written piece joins the one before it: one extent more than fallocate made
    // (the written part and the unwritten rest of the extent it stopped in).
    TreeShape after = ShapeOf(image, "/f");
    EXPECT_LE(after.leaves, before.leaves + 1);
    EXPECT_EQ(after.uninit, 1);
}

// Every allocation of a run of tree changes fails in turn: each attempt gives an error
// or succeeds, nothing leaks, nothing crashes.
TEST(ExtentWrite, AllocationFailuresAreReturned) {
    support::TempDir dir;
    std::string image = MakeFs(dir, kExt4_1kCsum, 2 << 20, "write /dev/null f\n");
    std::string pristine = support::ReadFile(image);
    u32 failures = 0;
    for (u64 nth = 1; nth < 400; nth += 13) {
        support::WriteFile(image, pristine);
        Volume volume(image);
        ASSERT_TRUE(volume.ok());
        CLedraInode* inode = volume.Inode(InodeOf(image, "/f"));
        ASSERT_NE(inode, nullptr);
        volume.host.memory.FailAllocation(nth);
        u32 status = TARN_OK;
        for (u32 i = 0; i < 120 && status == TARN_OK; ++i) {
            status = WriteBytes(inode, 2ull * i * 1024, Pattern(1024, i));
        }
        if (status == TARN_OK) status = inode->SetSize(50 * 1024);
        if (status != TARN_OK) {
            EXPECT_EQ(status, TARN_ERR_NO_MEMORY) << nth;
            ++failures;
        }
        volume.host.memory.FailAllocation(0);
        (void)volume.Close();
    }
    EXPECT_GT(failures, 0u);
}

}  // namespace

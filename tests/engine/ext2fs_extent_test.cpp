// The ext2fs library's extent handles and extent-aware block iteration and truncation
// over real images: mapping single blocks (merging, cutting), root splits, the header
// check, walks compared with debugfs, and changes that e2fsck accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "ext2fs_volume.h"

namespace {

using enginetest::Ext2Volume;
using enginetest::MakeExt;

constexpr u64 kMiB = 1024 * 1024;

// NEXT steps through interior nodes as well as leaves, so the flag test keeps only the records
// that map data. The walk moves the handle's current position; a caller that needs a particular
// extent afterwards must call goto again. An empty tree ends at the ROOT call and gives an empty
// vector.
std::vector<ext2fs_extent> Leaves(ext2_extent_handle_t h) {
    std::vector<ext2fs_extent> out;
    ext2fs_extent e{};
    errcode_t rc = ext2fs_extent_get(h, EXT2_EXTENT_ROOT, &e);
    while (rc == 0) {
        if ((e.e_flags & EXT2_EXTENT_FLAGS_LEAF) != 0) out.push_back(e);
        rc = ext2fs_extent_get(h, EXT2_EXTENT_NEXT, &e);
    }
    // Both codes mean that the walk ran out of records; anything else is a real failure, printed
    // in hex.
    EXPECT_TRUE(rc == EXT2_ET_EXTENT_NO_NEXT || rc == EXT2_ET_NO_CURRENT_NODE) << std::hex << rc;
    return out;
}

// Returns the numbers in the order debugfs prints them, tree or indirect blocks included, and
// stops at the first token that is not a number.
std::vector<u32> DebugfsBlocks(const std::string& image, const std::string& path) {
    std::istringstream in(support::Debugfs(image, "blocks " + path));
    std::vector<u32> out;
    u32 b;
    while (in >> b) out.push_back(b);
    return out;
}

TEST(Ext2Extent, MapSingleBlocksMergeAndCut) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 8 * kMiB, enginetest::Ext4LibOptions());
    support::DebugfsWrite(image, "write /dev/null f\nsif f block[0] 0\nsif f flags 0\n");
    // Clear the empty extent root debugfs wrote so that the open makes a fresh one.
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    // Inodes 1 to 10 are reserved and 11 is lost+found, so the first file written gets 12.
    InodeRef f(v.fs, 12);
    ASSERT_TRUE(f.valid());
    std::memset(f.inode()->i_block, 0, 60);
    f.inode()->i_flags = 0;
    ext2_extent_handle_t h = nullptr;
    ASSERT_EQ(ext2fs_extent_open(v.fs, 12, &h), 0u);
    // The flags were zeroed above, so this bit comes from the open. It shows up through f because
    // the handle works on the same in-memory inode.
    EXPECT_NE(f.inode()->i_flags & 0x80000, 0u);
    // The 60 bytes of i_block hold a 12-byte header and four 12-byte entries: 12 + 4 * 12 = 60.
    EXPECT_EQ(h->path[0].max_entries, 4);
    ext2fs_extent e{};
    EXPECT_EQ(ext2fs_extent_get(h, EXT2_EXTENT_ROOT, &e), EXT2_ET_EXTENT_NO_NEXT);
    EXPECT_EQ(ext2fs_extent_get(h, 14, &e), EXT2_ET_OP_NOT_SUPPORTED);
    // Logical 0, 1, 2 go to physical 100, 101, 102. Both sides are consecutive, so each call
    // lengthens the one extent.
    for (u32 i = 0; i < 3; ++i) ASSERT_EQ(ext2fs_extent_set_bmap(h, i, 100 + i, 0), 0u);
    auto leaves = Leaves(h);
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0].e_len, 3u);
    // Moving the middle block cuts 0-2 into three one-block extents: 0 to 100, 1 to 200, 2 to 102.
    ASSERT_EQ(ext2fs_extent_set_bmap(h, 1, 200, 0), 0u);
    leaves = Leaves(h);
    ASSERT_EQ(leaves.size(), 3u);
    EXPECT_EQ(leaves[0].e_pblk, 100u);
    EXPECT_EQ(leaves[1].e_pblk, 200u);
    EXPECT_EQ(leaves[1].e_lblk, 1u);
    EXPECT_EQ(leaves[2].e_pblk, 102u);
    EXPECT_EQ(leaves[2].e_len, 1u);
    // Unmapping the middle block leaves a hole; unmapping a hole does nothing.
    ASSERT_EQ(ext2fs_extent_set_bmap(h, 1, 0, 0), 0u);
    EXPECT_EQ(Leaves(h).size(), 2u);
    ASSERT_EQ(ext2fs_extent_set_bmap(h, 1, 0, 0), 0u);
    EXPECT_EQ(ext2fs_extent_goto(h, 1), EXT2_ET_EXTENT_NOT_FOUND);
    // The failed goto found no extent, so the handle is placed on a mapped block before its node
    // is asked for information.
    ASSERT_EQ(ext2fs_extent_goto(h, 2), 0u);
    ext2_extent_info info{};
    ASSERT_EQ(ext2fs_extent_get_info(h, &info), 0u);
    EXPECT_EQ(info.num_entries, 2);
    EXPECT_EQ(info.max_len, 32768u);
    ext2fs_extent_free(h);
}

TEST(Ext2Extent, FullExtentsDoNotGrow) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    // With 1 KiB blocks this gives 81920 blocks, above the highest physical block mapped below,
    // 72767.
    MakeExt(image, 80 * kMiB, enginetest::Ext4LibOptions());
    support::DebugfsWrite(image, "write /dev/null f\n");
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    ext2_extent_handle_t h = nullptr;
    ASSERT_EQ(ext2fs_extent_open(v.fs, 12, &h), 0u);
    // Only the handle's records change: the image is never closed through the library.
    ext2fs_extent init{1000, 0, 32768, EXT2_EXTENT_FLAGS_LEAF};
    ASSERT_EQ(ext2fs_extent_insert(h, 0, &init), 0u);
    // Block 32768 continues the first extent both logically and physically, but that extent is
    // already at the maximum length, so a second one must start.
    ASSERT_EQ(ext2fs_extent_set_bmap(h, 32768, 1000 + 32768, 0), 0u);
    EXPECT_EQ(Leaves(h).size(), 2u);
    ext2fs_extent uninit{40000, 50000, 32767, EXT2_EXTENT_FLAGS_LEAF | EXT2_EXTENT_FLAGS_UNINIT};
    // INSERT_AFTER works relative to the current extent. Standing on the last one keeps the
    // records sorted by logical block.
    ASSERT_EQ(ext2fs_extent_goto(h, 32768), 0u);
    ASSERT_EQ(ext2fs_extent_insert(h, EXT2_EXTENT_INSERT_AFTER, &uninit), 0u);
    // Logical 82767 to physical 72767 continues the uninitialized extent, which is full at 32767,
    // one block less than an initialized one. It becomes the fourth record.
    ASSERT_EQ(ext2fs_extent_set_bmap(h, 50000 + 32767, 40000 + 32767, EXT2_EXTENT_SET_BMAP_UNINIT), 0u);
    auto leaves = Leaves(h);
    ASSERT_EQ(leaves.size(), 4u);
    EXPECT_EQ(leaves[2].e_len, 32767u);
    EXPECT_NE(leaves[2].e_flags & EXT2_EXTENT_FLAGS_UNINIT, 0u);
    // On disk an uninitialized length is stored with 32768 added, so 32768 blocks would need
    // 65536, which does not fit the 16-bit field.
    ext2fs_extent tooLong{1, 0, 32768, EXT2_EXTENT_FLAGS_LEAF | EXT2_EXTENT_FLAGS_UNINIT};
    EXPECT_EQ(ext2fs_extent_replace(h, 0, &tooLong), EXT2_ET_EXTENT_INVALID_LENGTH);
    ext2fs_extent_free(h);
}

TEST(Ext2Extent, HeaderCheck) {
    // The fields set here are the magic at offset 0, the entry count at 2 and the capacity at 4,
    // all little-endian.
    u8 node[60] = {};
    TARN::StoreLe16(node, 0xF30A);
    TARN::StoreLe16(node + 2, 4);
    TARN::StoreLe16(node + 4, 4);
    EXPECT_EQ(ext2fs_extent_header_verify(node, 60), 0u);
    // Five entries would need 12 + 5 * 12 = 72 bytes, more than the node has.
    TARN::StoreLe16(node + 2, 5);
    TARN::StoreLe16(node + 4, 5);
    EXPECT_EQ(ext2fs_extent_header_verify(node, 60), EXT2_ET_EXTENT_HEADER_BAD);
    // A capacity far below the four that fit is refused too, even though the count does not exceed
    // it.
    TARN::StoreLe16(node + 2, 1);
    TARN::StoreLe16(node + 4, 1);
    EXPECT_EQ(ext2fs_extent_header_verify(node, 60), EXT2_ET_EXTENT_HEADER_BAD);
    // Count 1 and capacity 4 are acceptable again, so only the magic can cause this failure.
    TARN::StoreLe16(node, 0xF30B);
    TARN::StoreLe16(node + 4, 4);
    EXPECT_EQ(ext2fs_extent_header_verify(node, 60), EXT2_ET_EXTENT_HEADER_BAD);
}

// Maps scattered blocks into a file: the root splits, and e2fsck and debugfs agree.
TEST(Ext2Extent, RootSplitsAndE2fsckAgrees) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 8 * kMiB, enginetest::Ext4LibOptions());
    support::DebugfsWrite(image, "write /dev/null f\n");
    std::vector<u32> mapped;
    {
        Ext2Volume v;
        ASSERT_EQ(v.Open(image), 0u);
        // The allocator searches the block bitmap, so it has to be loaded before the first
        // ext2fs_new_block.
        ASSERT_EQ(ext2fs_read_bitmaps(v.fs), 0u);
        InodeRef f(v.fs, 12);
        ext2_extent_handle_t h = nullptr;
        ASSERT_EQ(ext2fs_extent_open(v.fs, 12, &h), 0u);
        // Every other logical block: no two extents merge.
        for (u32 i = 0; i < 12; ++i) {
            blk_t b = 0;
            ASSERT_EQ(ext2fs_new_block(v.fs, 3000 + i * 7, nullptr, &b), 0u);
            // Marks the block as used; otherwise a later search could return it again and the free
            // counts would be wrong.
            ext2fs_block_alloc_stats(v.fs, b, +1);
            ASSERT_EQ(ext2fs_extent_set_bmap(h, i * 2, b, 0), 0u) << i;
            // The inode's block count is kept in step by hand for each data block, since e2fsck
            // compares it with the tree.
            ASSERT_EQ(ext2fs_iblk_add_blocks(v.fs, f.inode(), 1), 0u);
            mapped.push_back(b);
        }
        // The root in the inode holds four entries, so the fifth extent pushes the leaves down one
        // level.
        EXPECT_EQ(h->max_depth, 1);
        EXPECT_EQ(Leaves(h).size(), 12u);
        ext2fs_extent_free(h);
        // The last mapped block is logical 22, ending at byte 23 * 1024, so this size covers them
        // all.
        f.inode()->i_size_lo = 24 * 1024;
        f.markDirty();
        ASSERT_EQ(f.release(), 0u);
        // The external tools read the image file, so the changes must be written out before they
        // run.
        ASSERT_EQ(v.Close(), 0u);
    }
    support::ExpectFsckClean(image);
    std::vector<u32> listed = DebugfsBlocks(image, "f");
    // debugfs lists the tree's index block too.
    ASSERT_EQ(listed.size(), 13u);
    for (u32 b : mapped) EXPECT_NE(std::find(listed.begin(), listed.end(), b), listed.end()) << b;
    // Iteration sees the same blocks, the index block once, and data only when asked.
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    InodeRef f(v.fs, 12);
    struct Seen {
        std::vector<std::pair<i64, u32>> blocks;
    } seen;
    auto collect = [](ext2_filsys, blk_t* b, i64 count, blk_t, int, void* p) -> int {
        static_cast<Seen*>(p)->blocks.push_back({count, *b});
        return 0;
    };
    ASSERT_EQ(ext2fs_block_iterate2(v.fs, f, BLOCK_FLAG_READ_ONLY, nullptr, collect, &seen), 0u);
    ASSERT_EQ(seen.blocks.size(), 13u);
    // Tree blocks are reported with a negative count, and the index block comes ahead of the data
    // it maps.
    EXPECT_EQ(seen.blocks[0].first, -1);
    for (u32 i = 0; i < 12; ++i) {
        EXPECT_EQ(seen.blocks[i + 1].first, static_cast<i64>(i * 2));
        EXPECT_EQ(seen.blocks[i + 1].second, mapped[i]);
    }
    seen.blocks.clear();
    ASSERT_EQ(ext2fs_block_iterate2(v.fs, f, BLOCK_FLAG_DATA_ONLY | BLOCK_FLAG_READ_ONLY, nullptr, collect, &seen), 0u);
    EXPECT_EQ(seen.blocks.size(), 12u);
    auto change = [](ext2_filsys, blk_t* b, i64, blk_t, int, void*) -> int {
        *b = *b + 1;
        return BLOCK_CHANGED;
    };
    // A callback that reports a changed block during a read-only walk makes the iteration fail.
    EXPECT_EQ(ext2fs_block_iterate2(v.fs, f, BLOCK_FLAG_READ_ONLY, nullptr, change, nullptr), EXT2_ET_RO_BLOCK_ITERATE);
}

// Runs the same truncations on extent-mapped and block-mapped files. With 1 KiB blocks, f has 10
// and g has 400, enough to need indirect blocks in the classic layout.
TEST(Ext2Truncate, ExtentAndClassicFilesShrink) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    std::string data = dir.File("data");
    support::WriteFile(data, support::Pattern(10 * 1024, 5));
    std::string big = dir.File("big");
    support::WriteFile(big, support::Pattern(400 * 1024, 6));
    for (bool extents : {true, false}) {
        SCOPED_TRACE(extents);
        std::string image = dir.File("fs.img");
        MakeExt(image, 8 * kMiB, extents ? enginetest::Ext4LibOptions() : enginetest::Ext2Options());
        support::DebugfsWrite(image, "write " + data + " f\nwrite " + big + " g\n");
        u64 freeBefore = enginetest::DumpNumber(image, "Free blocks");
        std::vector<u32> before = DebugfsBlocks(image, "f");
        {
            Ext2Volume v;
            ASSERT_EQ(v.Open(image), 0u);
            InodeRef f(v.fs, 12);
            // The third argument is the first logical block to drop, so blocks 0 to 4 stay. The
            // size is set separately to match.
            ASSERT_EQ(ext2fs_inode_trunc(v.fs, f, 5, nullptr), 0u);
            f.inode()->i_size_lo = 5 * 1024;
            // i_blocks counts 512-byte sectors: 5 * 1024 / 512 = 10. Neither layout needs a
            // mapping block for so few blocks.
            EXPECT_EQ(f.inode()->i_blocks_lo, 10u);
            ASSERT_EQ(f.release(), 0u);
            InodeRef g(v.fs, 13);
            ASSERT_EQ(ext2fs_inode_trunc(v.fs, g, 20, nullptr), 0u);
            g.inode()->i_size_lo = 20 * 1024;
            ASSERT_EQ(g.release(), 0u);
            ASSERT_EQ(v.Close(), 0u);
        }
        support::ExpectFsckClean(image);
        std::vector<u32> after = DebugfsBlocks(image, "f");
        EXPECT_EQ(after, std::vector<u32>(before.begin(), before.begin() + 5));
        // Twelve blocks are direct, so the other eight need one indirect block in the classic
        // layout; the extents fit in the inode.
        EXPECT_EQ(DebugfsBlocks(image, "g").size(), extents ? 20u : 21u);  // and the indirect block
        // At least 5 + 380 data blocks must come back. It is a lower bound because freed mapping
        // blocks add to it.
        EXPECT_GT(enginetest::DumpNumber(image, "Free blocks"), freeBefore + 5 + 380 - 1);
    }
}

}  // namespace

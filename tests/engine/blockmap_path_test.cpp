// Block-map index arithmetic: the level boundaries for every block size, the indices of a
// path, and the hole lengths that a missing pointer implies.
#include <gtest/gtest.h>

#include "ledra2/extblockmap.h"

namespace {

using namespace TARN::Ledra2;

TEST(BlockMapPath, LevelBoundaries) {
    // 4 KiB blocks: P = 1024.
    EXPECT_EQ(BlockMapLevelStart(1024, 1), 12u);
    EXPECT_EQ(BlockMapLevelStart(1024, 2), 1036u);
    EXPECT_EQ(BlockMapLevelStart(1024, 3), 1049612u);
    EXPECT_EQ(BlockMapLimit(1024), 1074791436u);
    // 64 KiB blocks: P^3 = 2^42 needs 64 bits.
    EXPECT_EQ(BlockMapLimit(16384), 12ull + 16384 + (16384ull << 14) + (16384ull << 28));

    for (u32 p : {256u, 512u, 1024u, 16384u}) {
        for (u32 levels = 0; levels <= 3; ++levels) {
            u64 first = BlockMapLevelStart(p, levels);
            BlockMapPath path{};
            ASSERT_TRUE(GetBlockMapPath(p, first, &path)) << p << " " << levels;
            EXPECT_EQ(path.levels, levels);
            EXPECT_EQ(path.index[0], levels == 0 ? 0u : 11 + levels);
            for (u32 t = 1; t <= levels; ++t) EXPECT_EQ(path.index[t], 0u);
            if (first > 0) {
                ASSERT_TRUE(GetBlockMapPath(p, first - 1, &path));
                EXPECT_EQ(path.levels, levels - 1);
                for (u32 t = 1; t < levels; ++t) EXPECT_EQ(path.index[t], p - 1);
            }
        }
        BlockMapPath path{};
        EXPECT_TRUE(GetBlockMapPath(p, BlockMapLimit(p) - 1, &path));
        EXPECT_EQ(path.levels, 3u);
        EXPECT_EQ(path.index[3], p - 1);
        EXPECT_FALSE(GetBlockMapPath(p, BlockMapLimit(p), &path));
        EXPECT_FALSE(GetBlockMapPath(p, ~0ull, &path));
    }
}

TEST(BlockMapPath, IndicesAndHoleRuns) {
    const u32 p = 256;  // 1 KiB blocks
    BlockMapPath path{};
    // Double indirect: file block 12 + 256 + 3 * 256 + 7.
    ASSERT_TRUE(GetBlockMapPath(p, 12 + 256 + 3 * 256 + 7, &path));
    EXPECT_EQ(path.levels, 2u);
    EXPECT_EQ(path.index[0], kDoubleIndirectSlot);
    EXPECT_EQ(path.index[1], 3u);
    EXPECT_EQ(path.index[2], 7u);
    // A missing double-indirect block: a hole to the end of its whole range.
    EXPECT_EQ(BlockMapRunToEnd(p, path, 0), 256u * 256 - 3 * 256 - 7);
    // A missing single-level block under it: the rest of that block's range.
    EXPECT_EQ(BlockMapRunToEnd(p, path, 1), 256u - 7);
    EXPECT_EQ(BlockMapRunToEnd(p, path, 2), 1u);

    // Triple indirect, i = 2, j = 5, k = 9.
    u64 v = BlockMapLevelStart(p, 3) + 2ull * p * p + 5ull * p + 9;
    ASSERT_TRUE(GetBlockMapPath(p, v, &path));
    EXPECT_EQ(path.levels, 3u);
    EXPECT_EQ(path.index[0], kTripleIndirectSlot);
    EXPECT_EQ(path.index[1], 2u);
    EXPECT_EQ(path.index[2], 5u);
    EXPECT_EQ(path.index[3], 9u);
    EXPECT_EQ(BlockMapRunToEnd(p, path, 0), 1ull * p * p * p - (v - BlockMapLevelStart(p, 3)));
    EXPECT_EQ(BlockMapRunToEnd(p, path, 1), 1ull * p * p - 5 * p - 9);

    // Direct: the table ends at 12.
    ASSERT_TRUE(GetBlockMapPath(p, 5, &path));
    EXPECT_EQ(path.levels, 0u);
    EXPECT_EQ(path.index[0], 5u);
    EXPECT_EQ(BlockMapTableEnd(p, 0), 12u);
    EXPECT_EQ(BlockMapTableEnd(p, 2), p);
}

}  // namespace

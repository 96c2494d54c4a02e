// The resize's bookkeeping: translation tables of old to new numbers (runs, unordered
// additions, look-ups at run edges and between runs), and directory block lists collected
// from a real volume and walked in block order, with an entry rewritten through the list.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "ext2fs_volume.h"

namespace {

using enginetest::Ext2Volume;
using enginetest::MakeExt;

constexpr u64 kMiB = 1024 * 1024;

TEST(Ext2Tables, TranslationFollowsRunsInAnyOrder) {
    ext2_extent_table table = nullptr;
    ASSERT_EQ(ext2fs_create_extent_table(&table, 0), 0u);
    EXPECT_EQ(table->size, 50u);
    EXPECT_EQ(ext2fs_extent_translate(table, 5), 0u);  // empty
    // A run of 10 blocks is one entry; a jump in either number starts a new one.
    for (u32 i = 0; i < 10; ++i) ASSERT_EQ(ext2fs_add_extent_entry(table, 1000 + i, 50 + i), 0u);
    ASSERT_EQ(ext2fs_add_extent_entry(table, 1010, 70), 0u);
    ASSERT_EQ(ext2fs_add_extent_entry(table, 2000, 71), 0u);
    EXPECT_EQ(table->num, 3u);
    EXPECT_TRUE(table->sorted);
    // Older numbers added afterwards, many of them: the table grows and is sorted on use.
    std::map<u32, u32> expected;
    for (u32 i = 0; i < 10; ++i) expected[1000 + i] = 50 + i;
    expected[1010] = 70;
    expected[2000] = 71;
    for (u32 i = 0; i < 400; ++i) {
        u32 old = 900 - 2 * i;  // every other block, descending: one entry each
        if (old == 0) break;
        ASSERT_EQ(ext2fs_add_extent_entry(table, old, 5000 + i), 0u);
        expected[old] = 5000 + i;
    }
    EXPECT_FALSE(table->sorted);
    EXPECT_GT(table->size, 50u);
    for (const auto& [old, moved] : expected) ASSERT_EQ(ext2fs_extent_translate(table, old), moved) << old;
    EXPECT_TRUE(table->sorted);
    // Numbers between runs, before the first and after the last are not moved.
    for (u32 old : {1u, 901u, 999u, 1011u, 1999u, 2001u, 0xFFFFFFFFu})
        EXPECT_EQ(ext2fs_extent_translate(table, old), 0u) << old;
    ext2fs_free_extent_table(table);
}

TEST(Ext2Tables, TranslationOfOneLongTableFindsEveryEntry) {
    // Uneven spacing defeats a plain interpolation guess; every entry is still found.
    ext2_extent_table table = nullptr;
    ASSERT_EQ(ext2fs_create_extent_table(&table, 0), 0u);
    std::map<u32, u32> expected;
    u32 old = 10;
    for (u32 i = 0; i < 3000; ++i) {
        old += (i % 7 == 0) ? 100000 : 3;
        ASSERT_EQ(ext2fs_add_extent_entry(table, old, i + 1), 0u);
        expected[old] = i + 1;
    }
    for (const auto& [from, to] : expected) {
        ASSERT_EQ(ext2fs_extent_translate(table, from), to);
        ASSERT_EQ(ext2fs_extent_translate(table, from + 1), 0u);
    }
    ext2fs_free_extent_table(table);
}

struct Seen {
    std::vector<ext2_db_entry> entries;
};

int collect(ext2_filsys, ext2_db_entry* entry, void* priv) {
    static_cast<Seen*>(priv)->entries.push_back(*entry);
    return 0;
}

struct Renumber {
    ext2_ino_t from;
    ext2_ino_t to;
    int changed;
    int firsts;
};

int renumber(ext2_ino_t, int, Ext2DirEntry* dirent, int offset, int, u8*, void* priv) {
    auto* r = static_cast<Renumber*>(priv);
    if (offset == 0) r->firsts++;
    if (dirent->inode != r->from) return 0;
    dirent->inode = r->to;
    r->changed++;
    return DIRENT_CHANGED;
}

int list_dir_block(ext2_filsys fs, blk_t* block, i64 blockcnt, blk_t, int, void* priv) {
    auto* pair = static_cast<std::pair<ext2_dblist, ext2_ino_t>*>(priv);
    if (blockcnt >= 0) {
        EXPECT_EQ(ext2fs_add_dir_block(pair->first, pair->second, *block, blockcnt), 0u);
    }
    (void)fs;
    return 0;
}

TEST(Ext2Tables, DirectoryBlockListWalksInBlockOrderAndRewritesEntries) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 8 * kMiB, enginetest::Ext2Options());
    // A directory of several blocks and a few small ones.
    std::string script = "mkdir big\nmkdir a\nmkdir b\nwrite /dev/null a/target\nwrite /dev/null b/target2\n";
    for (int i = 0; i < 120; ++i) script += "write /dev/null big/file-with-a-long-name-" + std::to_string(i) + "\n";
    support::DebugfsWrite(image, script);
    ext2_ino_t target = 0;
    {
        Ext2Volume v;
        ASSERT_EQ(v.Open(image), 0u);
        ext2_filsys fs = v.fs;
        ext2_dblist list = nullptr;
        ASSERT_EQ(make_dblist(fs, 0, &list), 0u);
        ext2_ino_t dirs = 0;
        ASSERT_EQ(ext2fs_get_num_dirs(fs, &dirs), 0u);
        EXPECT_EQ(list->size, 2u * dirs + 12);
        EXPECT_TRUE(list->sorted);
        // The directories' blocks added from the highest inode down, so out of order.
        u32 total = 0;
        std::vector<ext2_ino_t> directories;
        ext2_inode_scan scan = nullptr;
        ASSERT_EQ(ext2fs_open_inode_scan(fs, &scan), 0u);
        for (;;) {
            ext2_ino_t ino = 0;
            Ext2Inode image{};
            ASSERT_EQ(ext2fs_get_next_inode_full(scan, &ino, &image), 0u);
            if (ino == 0) break;
            if ((image.i_mode & TARN::Ledra2::EXT_S_IFMT) == TARN::Ledra2::EXT_S_IFDIR && image.i_links_count != 0)
                directories.insert(directories.begin(), ino);
        }
        ext2fs_close_inode_scan(scan);
        for (ext2_ino_t ino : directories) {
            InodeRef ref(fs, ino);
            ASSERT_TRUE(ref.valid());
            std::pair<ext2_dblist, ext2_ino_t> pair{list, ino};
            ASSERT_EQ(ext2fs_block_iterate2(fs, ref, BLOCK_FLAG_READ_ONLY, nullptr, list_dir_block, &pair), 0u);
            total++;
        }
        EXPECT_EQ(total, dirs);
        EXPECT_GT(list->count, 2u * dirs);  // "big" has several blocks: the list grew
        Seen seen;
        ASSERT_EQ(ext2fs_dblist_iterate(list, collect, &seen), 0u);
        ASSERT_EQ(seen.entries.size(), list->count);
        for (size_t i = 1; i < seen.entries.size(); ++i) EXPECT_LT(seen.entries[i - 1].blk, seen.entries[i].blk);
        // Every entry naming a/target is renumbered to b/target2's inode.
        ext2_ino_t a = 0;
        InodeRef root(fs, EXT2_ROOT_INO);
        ASSERT_EQ(ext2fs_lookup(fs, root, "a", 1, nullptr, &a), 0u);
        InodeRef aRef(fs, a);
        ASSERT_EQ(ext2fs_lookup(fs, aRef, "target", 6, nullptr, &target), 0u);
        ext2_ino_t b = 0;
        ASSERT_EQ(ext2fs_lookup(fs, root, "b", 1, nullptr, &b), 0u);
        InodeRef bRef(fs, b);
        ext2_ino_t target2 = 0;
        ASSERT_EQ(ext2fs_lookup(fs, bRef, "target2", 7, nullptr, &target2), 0u);
        EXPECT_EQ(root.release(), 0u);
        EXPECT_EQ(aRef.release(), 0u);
        EXPECT_EQ(bRef.release(), 0u);
        Renumber r{target, target2, 0, 0};
        ASSERT_EQ(ext2fs_dblist_dir_iterate(list, DIRENT_FLAG_INCLUDE_EMPTY, nullptr, renumber, &r), 0u);
        EXPECT_EQ(r.changed, 1);
        EXPECT_EQ(static_cast<u64>(r.firsts), list->count);
        ext2fs_free_dblist(list);
        {
            // a/target's inode lost its name and goes; b/target2's has two names now.
            InodeRef t(fs, target);
            t.inode()->i_links_count = 0;
            t.inode()->i_dtime = 1700000000;
            t.markDirty();
            InodeRef t2(fs, target2);
            t2.inode()->i_links_count = 2;
            t2.markDirty();
        }
        ASSERT_EQ(v.Close(), 0u);
    }
    std::string listing = support::Debugfs(image, "ls -l a");
    EXPECT_NE(listing.find("target"), std::string::npos);
    EXPECT_EQ(support::Debugfs(image, "stat a/target").find("Inode: " + std::to_string(target) + " "),
              std::string::npos);
    support::ExpectFsckClean(image);
}

}  // namespace

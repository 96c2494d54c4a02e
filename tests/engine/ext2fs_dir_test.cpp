// The ext2fs library's files and directories over real images: reads and writes against
// debugfs, size changes, entries added, removed and found, directories created and grown,
// symbolic links resolved, and every change accepted by e2fsck.
#include <gtest/gtest.h>

#include <cstring>

#include "ext2fs_volume.h"

namespace {

using enginetest::Ext2Volume;
using enginetest::MakeExt;

constexpr u64 kMiB = 1024 * 1024;

// Gives 0, which is no valid inode number, both for a missing name and for a failed lookup. Tests
// that care which of the two happened call ext2fs_lookup themselves.
ext2_ino_t Lookup(ext2_filsys fs, ext2_ino_t dirIno, const std::string& name) {
    InodeRef dir(fs, dirIno);
    ext2_ino_t ino = 0;
    errcode_t rc = ext2fs_lookup(fs, dir, name.data(), static_cast<int>(name.size()), nullptr, &ino);
    return rc == 0 ? ino : 0;
}

// The string expected is a model of the file: each write and size change is made to both, and the
// two are compared through the library here and through debugfs after the volume is closed.
TEST(Ext2File, ReadsWritesAndSizes) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    std::string data = dir.File("data");
    std::string content = support::Pattern(10 * 1024, 8);
    support::WriteFile(data, content);
    for (bool extents : {true, false}) {
        SCOPED_TRACE(extents);
        std::string image = dir.File("fs.img");
        MakeExt(image, 8 * kMiB, extents ? enginetest::Ext4LibOptions() : enginetest::Ext2Options());
        support::DebugfsWrite(image, "write " + data + " f\nwrite /dev/null small\n");
        std::string expected = content;
        {
            Ext2Volume v;
            ASSERT_EQ(v.Open(image), 0u);
            ext2_file_t file = nullptr;
            ASSERT_EQ(ext2fs_file_open2(v.fs, 12, nullptr, EXT2_FILE_WRITE, &file), 0u);
            // The buffer is 2 KiB larger than the 10 KiB file, so got shows that the read stops at
            // the file's end instead of filling the buffer.
            std::string back(12 * 1024, 'x');
            u32 got = 0;
            ASSERT_EQ(ext2fs_file_read(file, static_cast<u32>(back.size()), back.data(), &got), 0u);
            EXPECT_EQ(got, content.size());
            EXPECT_TRUE(back.substr(0, got) == content);
            // 3 KiB at 512: a partial block, a whole one and a partial one.
            std::string patch = support::Pattern(3 * 1024, 9);
            // Reads and writes start at file->pos, so the test places it by hand before each step
            // that must begin somewhere else than where the last one ended.
            file->pos = 512;
            u32 written = 0;
            ASSERT_EQ(ext2fs_file_write(file, static_cast<u32>(patch.size()), patch.data(), &written), 0u);
            EXPECT_EQ(written, patch.size());
            expected.replace(512, patch.size(), patch);
            // Shrink to 5 blocks + 1 byte, then grow with a zeroed tail.
            ASSERT_EQ(ext2fs_file_set_size2(file, 5 * 1024 + 1, true), 0u);
            expected.resize(5 * 1024 + 1);
            ASSERT_EQ(ext2fs_file_set_size2(file, 7 * 1024, true), 0u);
            expected.resize(7 * 1024, '\0');
            file->pos = 0;
            ASSERT_EQ(ext2fs_file_read(file, static_cast<u32>(back.size()), back.data(), &got), 0u);
            EXPECT_EQ(got, expected.size());
            EXPECT_TRUE(back.substr(0, got) == expected);
            ASSERT_EQ(ext2fs_file_close(file), 0u);
            // Reading 200 bytes of a 100-byte file, and a hole.
            ASSERT_EQ(ext2fs_file_open2(v.fs, 13, nullptr, EXT2_FILE_WRITE, &file), 0u);
            std::string hundred = support::Pattern(100, 1);
            file->pos = 5000;
            // The size is raised to 5100 first and the last 100 bytes are written after it. Bytes
            // 5000 to 5099 lie in block 4, which covers 4096 to 5119, so blocks 0 to 3 stay a
            // hole.
            ASSERT_EQ(ext2fs_file_set_size2(file, 5100, false), 0u);
            ASSERT_EQ(ext2fs_file_write(file, 100, hundred.data(), &written), 0u);
            file->pos = 0;
            // The buffer is filled with x so that the zeros found afterwards must have been put
            // there by the read of the hole.
            std::string hole(200, 'x');
            v.device->ResetCounters();
            ASSERT_EQ(ext2fs_file_read(file, 200, hole.data(), &got), 0u);
            EXPECT_EQ(got, 200u);
            EXPECT_EQ(hole, std::string(200, '\0'));
            file->pos = 5000;
            // 200 bytes are asked for at 5000 but the file ends at 5100, so 100 come back.
            ASSERT_EQ(ext2fs_file_read(file, 200, hole.data(), &got), 0u);
            EXPECT_EQ(got, 100u);
            EXPECT_TRUE(hole.substr(0, 100) == hundred);
            ASSERT_EQ(ext2fs_file_close(file), 0u);
            ASSERT_EQ(v.Close(), 0u);
        }
        support::ExpectFsckClean(image);
        std::string out = dir.File("out");
        // debugfs reads the file back on its own, so a mistake made alike in the library's read
        // and write paths would still show.
        support::MustRun({"debugfs", "-R", "dump f " + out, image});
        EXPECT_TRUE(support::ReadFile(out) == expected);
        support::MustRun({"debugfs", "-R", "dump small " + out, image});
        EXPECT_EQ(support::ReadFile(out).size(), 5100u);
    }
}

TEST(Ext2File, LargeSizeTurnsOnLargeFile) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 4 * kMiB, {"-t", "ext2", "-b", "4096"});
    support::DebugfsWrite(image, "write /dev/null f\n");
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    // mke2fs may have set the large-file bit already. It is cleared here, so finding it set later
    // proves that the size change turned it on.
    v.fs->super->s_feature_ro_compat = v.fs->super->s_feature_ro_compat & ~2u;
    ASSERT_EQ(v.fs->super->s_feature_ro_compat & 0x2, 0u);
    ext2_file_t file = nullptr;
    ASSERT_EQ(ext2fs_file_open2(v.fs, 12, nullptr, EXT2_FILE_WRITE, &file), 0u);
    // 5 GiB is past the 2 GiB that a file may have without the large-file feature. The constant is
    // 64-bit because the shift would overflow an int. No data is written, so the size fits a
    // volume of 4 MiB.
    ASSERT_EQ(ext2fs_file_set_size2(file, 5ull << 30, false), 0u);
    EXPECT_NE(v.fs->super->s_feature_ro_compat & 0x2, 0u);
    // The feature bit lives in the superblock held in memory; the dirty flag is what marks that
    // there is something to write back.
    EXPECT_NE(v.fs->flags & EXT2_FLAG_DIRTY, 0u);
    ASSERT_EQ(ext2fs_file_close(file), 0u);
    u32 written = 0;
    // Opened without EXT2_FILE_WRITE, the same file refuses even one byte.
    ASSERT_EQ(ext2fs_file_open2(v.fs, 12, nullptr, 0, &file), 0u);
    EXPECT_EQ(ext2fs_file_write(file, 1, "x", &written), EXT2_ET_FILE_RO);
    ASSERT_EQ(ext2fs_file_close(file), 0u);
}

// Link and unlink change directory entries alone, so the test keeps the link counts in step
// itself. By the end the counts must agree with the names, or the e2fsck run over the closed image
// fails.
TEST(Ext2Dir, LinkUnlinkMkdirExpand) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    for (bool extents : {true, false}) {
        SCOPED_TRACE(extents);
        std::string image = dir.File("fs.img");
        MakeExt(image, 8 * kMiB, extents ? enginetest::Ext4LibOptions() : enginetest::Ext2Options());
        support::DebugfsWrite(image, "write /dev/null a\nwrite /dev/null b\n");
        {
            Ext2Volume v;
            ext2_filsys fs = nullptr;
            ASSERT_EQ(v.Open(image), 0u);
            fs = v.fs;
            EXPECT_EQ(Lookup(fs, 2, "a"), 12u);
            // Names are compared by their exact bytes: "A" does not find "a".
            EXPECT_EQ(Lookup(fs, 2, "A"), 0u);
            InodeRef root(fs, 2);
            // A second name for a (its link count follows).
            ASSERT_EQ(ext2fs_link(fs, root, "a2", 2, 12, EXT2_FT_REG_FILE), 0u);
            {
                // The inner block ends this reference to inode 12 as soon as the count is set,
                // well before the volume is closed.
                InodeRef a(fs, 12);
                a.inode()->i_links_count = 2;
                a.markDirty();
            }
            EXPECT_EQ(Lookup(fs, 2, "a2"), 12u);
            // Removing b: its entry merges into the one before.
            ASSERT_EQ(ext2fs_unlink(fs, root, "b", 1), 0u);
            // A name that is not there is reported with the same code that a full directory gives
            // to ext2fs_link.
            EXPECT_EQ(ext2fs_unlink(fs, root, "b", 1), EXT2_ET_DIR_NO_SPACE);
            {
                // Inode 13 has lost its one name. Link count 0 together with a deletion time is
                // the form a deleted inode has on disk.
                InodeRef b(fs, 13);
                b.inode()->i_links_count = 0;
                b.inode()->i_dtime = 1700000200;
                b.markDirty();
            }
            // A directory with enough names to need a second block.
            ext2_ino_t d = 0;
            // 0x41ED is a directory with permissions 0755. ext2fs_new_inode picks a free number,
            // and the directory itself is made by ext2fs_mkdir.
            ASSERT_EQ(ext2fs_new_inode(fs, 2, 0x41ED, nullptr, &d), 0u);
            ASSERT_EQ(ext2fs_mkdir(fs, root, d, "d", 1), 0u);
            ext2_ino_t again = 0;
            ASSERT_EQ(ext2fs_new_inode(fs, 2, 0x41ED, nullptr, &again), 0u);
            // The second inode number is never put to use, as the name is taken. The e2fsck run at
            // the end also shows that the refused call left nothing behind.
            EXPECT_EQ(ext2fs_mkdir(fs, root, again, "d", 1), EXT2_ET_DIR_EXISTS);
            InodeRef dd(fs, d);
            ASSERT_TRUE(dd.valid());
            // A name is 23 or 24 bytes long and, with its 8-byte header rounded up to a multiple
            // of 4, takes 32 bytes. Forty of them need 1280 bytes, more than one block of 1024.
            for (int i = 0; i < 40; ++i) {
                std::string name = "name-with-some-length-" + std::to_string(i);
                errcode_t rc = ext2fs_link(fs, dd, name.data(), static_cast<int>(name.size()), 12, EXT2_FT_REG_FILE);
                // ext2fs_link does not grow a directory by itself. The caller adds a block and
                // tries once more, and a second refusal fails the test.
                if (rc == EXT2_ET_DIR_NO_SPACE) {
                    ASSERT_EQ(ext2fs_expand_dir(fs, dd), 0u);
                    rc = ext2fs_link(fs, dd, name.data(), static_cast<int>(name.size()), 12, EXT2_FT_REG_FILE);
                }
                ASSERT_EQ(rc, 0u) << i;
            }
            EXPECT_GE(dd.inode()->i_size_lo, 2u * fs->blocksize);
            {
                InodeRef a(fs, 12);
                // Inode 12 now has 42 names: a, a2 and the 40 in d.
                a.inode()->i_links_count = 42;
                a.markDirty();
            }
            // The directories are released before Close so that no reference outlives the open
            // volume and an error in either release is seen.
            ASSERT_EQ(dd.release(), 0u);
            ASSERT_EQ(root.release(), 0u);
            ASSERT_EQ(v.Close(), 0u);
        }
        support::ExpectFsckClean(image);
        std::string listing = support::Debugfs(image, "ls -l /d");
        EXPECT_NE(listing.find("name-with-some-length-39"), std::string::npos);
        // The spaces around b keep other names that contain the letter from matching.
        EXPECT_EQ(support::Debugfs(image, "ls /").find(" b "), std::string::npos);
    }
}

TEST(Ext2Dir, RecLenAndCorruptBlocks) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    // Blocks of 64 KiB are the case where a record filling the whole block has a length, 65536,
    // that does not fit in the 16-bit field. It is stored as 65535 and read back as 65536.
    MakeExt(image, 8 * kMiB, {"-t", "ext2", "-b", "65536"});
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    Ext2DirEntry d{};
    ASSERT_EQ(ext2fs_set_rec_len(v.fs, 65536, &d), 0u);
    EXPECT_EQ(d.rec_len, 65535u);
    u32 len = 0;
    ASSERT_EQ(ext2fs_get_rec_len(v.fs, &d, &len), 0u);
    EXPECT_EQ(len, 65536u);
    // A length beyond the block is refused, and so is 14, which is not a multiple of 4.
    EXPECT_EQ(ext2fs_set_rec_len(v.fs, 65540, &d), EXT2_EINVAL);
    EXPECT_EQ(ext2fs_set_rec_len(v.fs, 14, &d), EXT2_EINVAL);
    v.Free();
    // A root block whose last entry ends 4 bytes short of the block end.
    std::string image2 = dir.File("fs2.img");
    MakeExt(image2, 2 * kMiB, enginetest::Ext2Options());
    ASSERT_EQ(v.Open(image2), 0u);
    // The temporary reference lasts until the end of this statement, so the block number is copied
    // out and nothing still points into the volume when it is freed.
    blk_t rootBlock = InodeRef(v.fs, 2).inode()->i_block[0];
    v.Free();
    std::string block = support::ReadFile(image2).substr(static_cast<u64>(rootBlock) * 1024, 1024);
    // Walk to the last entry and shorten it by 4.
    u32 at = 0;
    // An entry's length is the 16-bit value at its byte 4, and the last entry is the one that
    // reaches the end of the block. Cut by 4 it ends at byte 1020, which leaves 4 bytes, too few
    // for another entry header of 8.
    while (true) {
        u32 rl = TARN::LoadLe16(block.data() + at + 4);
        if (at + rl >= 1024) {
            u8 shorter[2];
            TARN::StoreLe16(shorter, static_cast<u16>(rl - 4));
            support::PatchFile(image2, static_cast<u64>(rootBlock) * 1024 + at + 4, shorter, 2);
            break;
        }
        at += rl;
    }
    ASSERT_EQ(v.Open(image2), 0u);
    // The helper turns the error into 0, so the calls below go to the library directly to see the
    // code.
    EXPECT_EQ(Lookup(v.fs, 2, "nothing"), 0u);
    InodeRef root(v.fs, 2);
    ext2_ino_t ino = 0;
    EXPECT_EQ(ext2fs_lookup(v.fs, root, "x", 1, nullptr, &ino), EXT2_ET_DIR_CORRUPTED);
    EXPECT_EQ(ext2fs_unlink(v.fs, root, "x", 1), EXT2_ET_DIR_CORRUPTED);
}

// In a new directory "." takes 12 bytes and ".." the other 1012 of the block. Adding a name has to
// split that last entry instead of looking for an unused one.
TEST(Ext2Dir, LinkCutsAWholeBlockEntryAndClearsTheIndex) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 2 * kMiB, enginetest::Ext2Options());
    support::DebugfsWrite(image, "mkdir d\n");
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    ext2_ino_t d = Lookup(v.fs, 2, "d");
    ASSERT_NE(d, 0u);
    InodeRef dd(v.fs, d);
    // The index flag is set by hand on a plain directory. A name added without updating an index
    // would make the index wrong, so ext2fs_link must drop the flag.
    dd.inode()->i_flags = dd.inode()->i_flags | 0x1000;
    ASSERT_EQ(ext2fs_link(v.fs, dd, "n", 1, 11, 2), 0u);
    EXPECT_EQ(dd.inode()->i_flags & 0x1000, 0u);
    std::vector<u8> block(1024);
    ASSERT_EQ(io_channel_read_blk(v.fs->io, dd.inode()->i_block[0], 1, block.data()), 0u);
    EXPECT_EQ(TARN::LoadLe16(block.data() + 12 + 4), 12u);  // ".." cut to its own size
    // ".." begins at 12 and needs 12 bytes, so the new entry starts at 24 and takes the remaining
    // 1024 - 24 = 1000.
    EXPECT_EQ(TARN::LoadLe16(block.data() + 24 + 4), 1000u);
    EXPECT_EQ(block[24 + 8], 'n');
    // Clears the record's changed mark, so the inode altered for this test no longer counts as
    // modified when its reference goes.
    dd.record()->dirty = 0;
}

// Each link points to the one before it, so l6 passes through six links to reach t and l7 through
// seven, one more than is allowed.
TEST(Ext2Namei, LinksResolveUpToSixLevels) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    MakeExt(image, 2 * kMiB, enginetest::Ext2Options());
    // The target is 71 bytes long and does not fit in the 60 bytes an inode has for a short link,
    // so resolving it has to read the link's data block.
    std::string longTarget = "/" + std::string(70, 'x');
    support::DebugfsWrite(image, "write /dev/null t\nmkdir " + std::string(70, 'x') +
                                     "\nsymlink l1 t\nsymlink l2 l1\nsymlink l3 l2\nsymlink l4 l3\nsymlink l5 l4\n"
                                     "symlink l6 l5\nsymlink l7 l6\nsymlink long " + longTarget + "\n");
    Ext2Volume v;
    ASSERT_EQ(v.Open(image), 0u);
    ext2_ino_t t = Lookup(v.fs, 2, "t");
    ext2_ino_t res = 0;
    ASSERT_EQ(ext2fs_namei(v.fs, 2, Lookup(v.fs, 2, "l6"), &res), 0u);
    EXPECT_EQ(res, t);
    EXPECT_EQ(ext2fs_namei(v.fs, 2, Lookup(v.fs, 2, "l7"), &res), EXT2_ET_SYMLINK_LOOP);
    ASSERT_EQ(ext2fs_namei(v.fs, 2, Lookup(v.fs, 2, "long"), &res), 0u);
    EXPECT_EQ(res, Lookup(v.fs, 2, std::string(70, 'x')));
    // An inode that is not a link resolves to itself.
    ASSERT_EQ(ext2fs_namei(v.fs, 2, t, &res), 0u);
    EXPECT_EQ(res, t);
}

}  // namespace

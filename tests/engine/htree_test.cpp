// Directories the engine grows: a linear directory converts to an indexed one when an
// entry lands in its fifth block (only on dir_index volumes), an index grows to two
// levels and splits its nodes, and shrinks again; and a device that fails every write from
// the nth on during a rename or an unlink never loses a name nor leaves one of a freed
// inode. e2fsck and debugfs are the oracles.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dirvolume.h"

namespace {

using namespace dirtest;

// Names are 2 + 150 = 152 bytes long whatever the number, so an entry takes 160 bytes: six fit a 1
// KiB block and 25 a 4 KiB block. The tests below rely on this to know when a directory grows.
std::string LongName(int i) {
    std::string number = std::to_string(i);
    return "g-" + std::string(150 - number.size(), 'y') + number;
}

// Creates an empty regular file with mode 0644 (0x81A4 is octal 100644) and hands back the
// engine's status, so callers choose whether a failure ends the test.
u32 CreateName(TARN::CDir* dir, const std::string& name) {
    return dir->Create(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), 0x81A4, 0, 0, nullptr, 0,
                       nullptr);
}

bool Indexed(const std::string& image, const std::string& path) {
    // 0x1000 is the index flag and 0x80000 the extents flag. An indexed directory shows 0x81000
    // when mapped by extents, as on ext4, and 0x1000 when mapped by a block map, as on ext2.
    return support::Debugfs(image, "stat " + path).find("Flags: 0x81000") != std::string::npos ||
           support::Debugfs(image, "stat " + path).find("Flags: 0x1000") != std::string::npos;
}

struct GrowCase {
    const char* name;
    std::vector<std::string> mkfs;
    // Whether the directory must be indexed once it has outgrown four blocks.
    bool indexed;
};

class DirGrowth : public ::testing::TestWithParam<GrowCase> {};

// Grows one directory past the conversion point, then checks it from both sides: the engine's own
// state, lookups and listing while mounted, and e2fsck, the inode flag and debugfs's listing
// afterwards.
TEST_P(DirGrowth, LinearDirectoryConvertsOnlyWithDirIndex) {
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 16 << 20);
    support::Mke2fs(image, GetParam().mkfs);
    std::set<std::string> names;
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        ASSERT_EQ(volume.Root()->CreateDir(TARN_STR_UTF8, "d", 1, nullptr), TARN_OK);
        Opened<TARN::CDir> d;
        ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "d", 1, d.Out()), TARN_OK);
        // The block count and the index state are not part of the CDir interface, so the test
        // casts down to the concrete enumerator. static_cast checks nothing at run time: the
        // volume must really be of this type.
        auto* e = static_cast<TARN::Ledra2::CLedraEntryNumerator*>(static_cast<TARN::CUnixDir*>(d.object)->GetEnumerator());
        // Up to the entry that needs the fifth block: four blocks stay linear.
        int i = 0;
        // The bound only stops a directory that never grows. With 1 KiB blocks 24 names fill four
        // blocks and the 25th needs the fifth; with 4 KiB blocks it is the 101st.
        for (; i < 1000; ++i) {
            ASSERT_EQ(CreateName(d.object, LongName(i)), TARN_OK);
            names.insert(LongName(i));
            // Conversion ends the loop on dir_index volumes; on the others only the block count
            // can.
            if (e->IsIndexed() || e->GetDirBlocks() > TARN::Ledra2::CLedraEntryNumerator::kConvertBlock) break;
            ASSERT_FALSE(e->IsIndexed()) << i;
        }
        EXPECT_EQ(e->IsIndexed(), GetParam().indexed);
        // 59 more names go in after the turning point, so that inserts into the new index, or into
        // a linear directory of more than four blocks, are covered as well.
        for (int k = i + 1; k < i + 60; ++k) {
            ASSERT_EQ(CreateName(d.object, LongName(k)), TARN_OK);
            names.insert(LongName(k));
        }
        // Names from before and after the conversion must both be found, as the conversion moves
        // existing entries into hashed leaves.
        for (const std::string& name : names) {
            TARN::ObjectInfo info = {};
            ASSERT_EQ(d->GetObjectInfoByName(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), &info),
                      TARN_OK);
        }
        EXPECT_EQ(EngineListing(d.object).size(), names.size() + 2);
    }
    support::ExpectFsckClean(image);
    // Reads the flag from the image, where IsIndexed above asked the engine in memory.
    EXPECT_EQ(Indexed(image, "d"), GetParam().indexed);
    Listing listing = DebugfsListing(image, "d");
    EXPECT_EQ(listing.size(), names.size() + 2);
}

// Covers directories with and without checksum tails, both block sizes, extents and block maps,
// and entries without a file type. The case name becomes the test's suffix, so it must be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Volumes, DirGrowth,
                         ::testing::Values(GrowCase{"index_1k_csum", {"-t", "ext4", "-b", "1024", "-O", "metadata_csum"}, true},
                                           GrowCase{"index_4k", {"-t", "ext4", "-b", "4096", "-O", "^metadata_csum"}, true},
                                           GrowCase{"linear_1k", {"-t", "ext4", "-b", "1024", "-O", "^dir_index"}, false},
                                           GrowCase{"ext2_linear", {"-t", "ext2", "-b", "1024", "-O", "^dir_index"}, false},
                                           GrowCase{"ext2_index_untyped", {"-t", "ext2", "-b", "1024", "-O", "^filetype"}, true}),
                         [](const ::testing::TestParamInfo<GrowCase>& info) { return std::string(info.param.name); });

TEST(DirGrowth, IndexGrowsToTwoLevelsAndEmptiesAgain) {
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 32 << 20);
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024", "-O", "metadata_csum", "-N", "4096"});
    // At six names a leaf, 1600 names need at least 267 leaves, more than a 1 KiB root can point
    // to with 8-byte entries, so a second level must appear.
    const int count = 1600;
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        ASSERT_EQ(volume.Root()->CreateDir(TARN_STR_UTF8, "d", 1, nullptr), TARN_OK);
        Opened<TARN::CDir> d;
        ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "d", 1, d.Out()), TARN_OK);
        for (int i = 0; i < count; ++i) ASSERT_EQ(CreateName(d.object, LongName(i)), TARN_OK) << i;
        for (int i = 0; i < count; ++i) {
            std::string name = LongName(i);
            TARN::ObjectInfo info = {};
            ASSERT_EQ(d->GetObjectInfoByName(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), &info),
                      TARN_OK)
                << i;
        }
    }
    support::ExpectFsckClean(image);
    std::string dump = support::Debugfs(image, "htree_dump d");
    EXPECT_NE(dump.find("Indirect levels: 1"), std::string::npos);
    {
        // A new mount, so the removals work on the index as it was read back from the image.
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        Opened<TARN::CDir> d;
        ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "d", 1, d.Out()), TARN_OK);
        // Removal runs against the order of creation, and each name must still be found while
        // leaves empty around it.
        for (int i = count - 1; i >= 0; --i) {
            std::string name = LongName(i);
            ASSERT_EQ(d->Unlink(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), nullptr), TARN_OK) << i;
        }
        u8 empty = 0;
        ASSERT_EQ(d->CountEntries(&empty, nullptr, nullptr), TARN_OK);
        EXPECT_EQ(empty, 1);
        // The handle is closed first, so none refers to the directory while it is removed.
        d.Close();
        ASSERT_EQ(volume.Root()->Unlink(TARN_STR_UTF8, "d", 1, nullptr), TARN_OK);
    }
    // After the directory itself is gone, e2fsck would report index or leaf blocks that are still
    // marked as used.
    support::ExpectFsckClean(image);
}

// The scenario runs once to count its writes, then once per write with every write from
// that one on failing.
struct CrashCase {
    const char* name;
    // The operation: on the volume's root, where x and y exist and x/f is a file.
    u32 (*run)(TARN::CDir* root);
    // Path at which the file is found before the operation.
    const char* before;
    // Path after the operation, or null where the name is meant to disappear.
    const char* after;
};

// Moves a file between two directories, so two directory blocks change and a failure can fall
// between them. As in the other operations, the first status that isn't TARN_OK is returned and
// the remaining steps are skipped.
u32 RenameAcross(TARN::CDir* root) {
    Opened<TARN::CDir> x, y;
    u32 status = root->OpenDir(TARN_STR_UTF8, "x", 1, x.Out());
    if (status == TARN_OK) status = root->OpenDir(TARN_STR_UTF8, "y", 1, y.Out());
    if (status == TARN_OK) status = x->Rename(TARN_STR_UTF8, "f", 1, nullptr, y.object, "g", 1);
    return status;
}

// Moving a directory to a new parent also changes its ".." entry and the link counts of both
// parents, which gives more places to be interrupted than moving a file.
u32 RenameDirectory(TARN::CDir* root) {
    Opened<TARN::CDir> y;
    u32 status = root->OpenDir(TARN_STR_UTF8, "y", 1, y.Out());
    if (status == TARN_OK) status = root->Rename(TARN_STR_UTF8, "x", 1, nullptr, y.object, "x2", 2);
    return status;
}

u32 UnlinkFile(TARN::CDir* root) {
    Opened<TARN::CDir> x;
    u32 status = root->OpenDir(TARN_STR_UTF8, "x", 1, x.Out());
    if (status == TARN_OK) status = x->Unlink(TARN_STR_UTF8, "f", 1, nullptr);
    return status;
}

// The rename_directory paths lead to the file inside, so the check covers the moved directory's
// content and not only its name.
const CrashCase kCrashCases[] = {
    {"rename_across", RenameAcross, "x/f", "y/g"},
    {"rename_directory", RenameDirectory, "x/f", "y/x2/f"},
    {"unlink", UnlinkFile, "x/f", nullptr},
};

class WriteFailure : public ::testing::TestWithParam<CrashCase> {};

TEST_P(WriteFailure, NameIsNeverLost) {
    LEDRA_REQUIRE_TOOL("debugfs");
    const CrashCase& c = GetParam();
    support::TempDir dir;
    // Never mounted by the engine. Each run works on a fresh copy, so the nth write falls at the
    // same point of the same operation.
    std::string pristine = dir.File("pristine.img");
    support::MakeImage(pristine, 4 << 20);
    support::Mke2fs(pristine, {"-t", "ext4", "-b", "1024", "-O", "metadata_csum"});
    support::WriteFile(dir.File("content"), "payload");
    support::DebugfsWrite(pristine, "mkdir x\nmkdir y\nwrite " + dir.File("content") + " x/f\n");
    // The padding entries take 10 * 12 + 30 * 16 = 600 bytes, so y's first 1 KiB block still has
    // room for the new name.
    for (int i = 0; i < 40; ++i)
        support::DebugfsWrite(pristine, "write " + dir.File("content") + " y/pad" + std::to_string(i) + "\n");

    u64 writes = 0;
    {
        std::string image = dir.File("count.img");
        support::WriteFile(image, support::ReadFile(pristine));
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        ASSERT_EQ(c.run(volume.Root()), TARN_OK);
        ASSERT_EQ(volume.fs->Flush(1), TARN_OK);
        // Read after Flush, so that delayed writes are included, and before Unmount, whose own
        // writes are not part of the range tested.
        writes = volume.failing->writes;
        ASSERT_EQ(volume.Unmount(), TARN_OK);
        support::ExpectFsckClean(image);
    }
    // With a count of zero the loop below would not run and the test would pass without testing
    // anything.
    ASSERT_GT(writes, 0u);
    for (u64 n = 1; n <= writes; ++n) {
        SCOPED_TRACE("failing from write " + std::to_string(n));
        std::string image = dir.File("crash.img");
        support::WriteFile(image, support::ReadFile(pristine));
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image), TARN_OK);
            // Set after Mount, so mounting succeeds and only the operation meets the failing
            // device. At n = 1 none of its writes gets through. The statuses are ignored because
            // failure is expected; what counts is the state of the image.
            volume.failing->failFrom = n;
            (void)c.run(volume.Root());
            (void)volume.fs->Flush(1);
            volume.Crash();
        }
        std::string before = support::Run({"debugfs", "-R", std::string("stat ") + c.before, image}).out;
        // debugfs prints "Inode:" only for a path that resolves, so this text stands for the
        // name's existence.
        bool atOld = before.find("Inode:") != std::string::npos;
        bool atNew = false;
        if (c.after != nullptr) {
            std::string after = support::Run({"debugfs", "-R", std::string("stat ") + c.after, image}).out;
            atNew = after.find("Inode:") != std::string::npos;
            // An interrupted rename may leave both names, but not neither. For unlink both
            // outcomes are allowed, so only the e2fsck checks apply.
            EXPECT_TRUE(atOld || atNew);
        }
        // No name of a freed inode: e2fsck finds no entry that points at an unused inode.
        support::RunResult fsck = support::Run({"e2fsck", "-fn", image});
        // A full clean result can't be asked for when writes stopped halfway: counts or bitmaps
        // may be stale. Only messages about entries that lead to unused inodes are errors here.
        // With -n e2fsck changes nothing.
        EXPECT_EQ(fsck.out.find("deleted/unused inode"), std::string::npos) << fsck.out;
        EXPECT_EQ(fsck.out.find("has deleted"), std::string::npos) << fsck.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, WriteFailure, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

// Index changes under a failing device: a conversion (12 names of 248 bytes fill blocks 0
// to 3 of a linear directory on 1 KiB metadata_csum blocks, three to a block; the 13th
// converts it) and leaf splits (an indexed directory of leaves of three takes more names).
// For each n, every write from the nth on fails; afterwards every name that existed
// before is found again through the index, and no entry names a freed inode.
std::string WideName(int i) {
    // The name is 2 + 246 = 248 bytes for any number, its entry 256. The 12-byte checksum tail
    // leaves 1012 bytes of a block, so three entries fit and not four.
    std::string number = std::to_string(i);
    return "w-" + std::string(246 - number.size(), 'z') + number;
}

struct IndexCrashCase {
    const char* name;
    int before;  // names in x before the operation
    int added;   // names the operation creates
    // Checked against the prepared image, so a case can't silently test the other situation.
    bool indexedBefore;
};

// "convert" adds the 13th name to a full linear directory. "split" starts with 13 names already
// indexed and goes to 18, which need at least six leaves of three.
const IndexCrashCase kIndexCrashCases[] = {
    {"convert", 12, 1, false},
    {"split", 13, 5, true},
};

// Creates the names first to first + count - 1 and stops at the first failure. Starting at
// c.before continues the numbering of the prepared names, so nothing collides: "split" adds 13 to
// 17.
u32 CreateWide(TARN::CDir* root, int first, int count) {
    Opened<TARN::CDir> x;
    u32 status = root->OpenDir(TARN_STR_UTF8, "x", 1, x.Out());
    for (int i = first; i < first + count && status == TARN_OK; ++i) status = CreateName(x.object, WideName(i));
    return status;
}

// Returns 0 for a linear directory as well as for one that can't be opened. One number thus
// answers both whether there is an index and how large the directory is.
u64 DirBlocksOf(TARN::CDir* root) {
    Opened<TARN::CDir> x;
    if (root->OpenDir(TARN_STR_UTF8, "x", 1, x.Out()) != TARN_OK) return 0;
    auto* e = static_cast<TARN::Ledra2::CLedraEntryNumerator*>(static_cast<TARN::CUnixDir*>(x.object)->GetEnumerator());
    return e->IsIndexed() ? e->GetDirBlocks() : 0;
}

class IndexWriteFailure : public ::testing::TestWithParam<IndexCrashCase> {};

TEST_P(IndexWriteFailure, EveryNameIsStillFound) {
    LEDRA_REQUIRE_TOOL("debugfs");
    const IndexCrashCase& c = GetParam();
    support::TempDir dir;
    std::string pristine = dir.File("pristine.img");
    support::MakeImage(pristine, 4 << 20);
    support::Mke2fs(pristine, {"-t", "ext4", "-b", "1024", "-O", "metadata_csum"});
    {
        // The starting image is built by the engine with no failures set.
        DirVolume volume;
        ASSERT_EQ(volume.Mount(pristine), TARN_OK);
        ASSERT_EQ(volume.Root()->CreateDir(TARN_STR_UTF8, "x", 1, nullptr), TARN_OK);
        ASSERT_EQ(CreateWide(volume.Root(), 0, c.before), TARN_OK);
        EXPECT_EQ(DirBlocksOf(volume.Root()) != 0, c.indexedBefore);
    }
    // The start must be clean, so that later complaints can only come from the interrupted
    // operation.
    support::ExpectFsckClean(pristine);

    u64 writes = 0;
    {
        std::string image = dir.File("count.img");
        support::WriteFile(image, support::ReadFile(pristine));
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        // 0 for "convert", so any index at all counts as growth; for "split" the count must rise
        // above that of the existing index.
        u64 blocksBefore = DirBlocksOf(volume.Root());
        ASSERT_EQ(CreateWide(volume.Root(), c.before, c.added), TARN_OK);
        // The operation did change the index: converted, or split leaves.
        EXPECT_GT(DirBlocksOf(volume.Root()), blocksBefore);
        ASSERT_EQ(volume.fs->Flush(1), TARN_OK);
        writes = volume.failing->writes;
        ASSERT_EQ(volume.Unmount(), TARN_OK);
        support::ExpectFsckClean(image);
    }
    ASSERT_GT(writes, 0u);
    // As the operation is the same on each copy, n steps through its writes one by one, up to the
    // last one counted above.
    for (u64 n = 1; n <= writes; ++n) {
        SCOPED_TRACE("failing from write " + std::to_string(n));
        std::string image = dir.File("crash.img");
        support::WriteFile(image, support::ReadFile(pristine));
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image), TARN_OK);
            volume.failing->failFrom = n;
            (void)CreateWide(volume.Root(), c.before, c.added);
            (void)volume.fs->Flush(1);
            volume.Crash();
        }
        {
            // A new volume object, so the lookups are answered from the image and not from what
            // the failed one held in memory.
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image, true), TARN_OK);
            Opened<TARN::CDir> x;
            ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "x", 1, x.Out()), TARN_OK);
            // Only the names from before the operation are required. Those being added may be
            // present or not, depending on n. EXPECT lets one run report all lost names.
            for (int i = 0; i < c.before; ++i) {
                std::string name = WideName(i);
                TARN::ObjectInfo info = {};
                EXPECT_EQ(x->GetObjectInfoByName(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), &info),
                          TARN_OK)
                    << i;
            }
        }
        support::RunResult fsck = support::Run({"e2fsck", "-fn", image});
        // The lookups above cover the old names only; e2fsck goes through the entries of new names
        // too, where one may have reached the image without its inode.
        EXPECT_EQ(fsck.out.find("deleted/unused inode"), std::string::npos) << fsck.out;
        EXPECT_EQ(fsck.out.find("has deleted"), std::string::npos) << fsck.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, IndexWriteFailure, ::testing::ValuesIn(kIndexCrashCases),
                         [](const ::testing::TestParamInfo<IndexCrashCase>& info) { return std::string(info.param.name); });

}  // namespace

// The rules of directory operations that no kernel run shows by itself: link limits with
// and without DIR_NLINK, emptiness by names, encrypted directories, names with "/" or a
// zero byte, names too long, a directory's walk ending at its size, and an open file
// whose name goes.
#include <gtest/gtest.h>

#include <string>

#include "dirvolume.h"

namespace {

using namespace dirtest;

std::string MakeVolume(support::TempDir& dir, const std::vector<std::string>& mkfs, const std::string& script) {
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 4 << 20);
    support::Mke2fs(image, mkfs);
    support::WriteFile(dir.File("x"), "x");
    if (!script.empty()) support::DebugfsWrite(image, script);
    return image;
}

u32 Links(const std::string& image, const std::string& path) {
    std::string out = support::Debugfs(image, "stat " + path);
    size_t at = out.find("Links: ");
    return at == std::string::npos ? 0 : static_cast<u32>(std::stoul(out.substr(at + 7)));
}

TEST(DirRules, SubdirectoryLinksFollowDirNlink) {
    LEDRA_REQUIRE_TOOL("debugfs");
    for (bool dirNlink : {true, false}) {
        SCOPED_TRACE(dirNlink ? "dir_nlink" : "no dir_nlink");
        support::TempDir dir;
        std::string image = MakeVolume(dir, {"-t", "ext4", "-b", "1024", "-O", dirNlink ? "dir_nlink" : "^dir_nlink"},
                                       "mkdir d\nmkdir m\nsif d links_count 65000\nsif m links_count 1\n");
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image), TARN_OK);
            Opened<TARN::CDir> d;
            ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "d", 1, d.Out()), TARN_OK);
            u64 freeInodes = volume.Super()->GetFreeInodes();
            u32 status = d->CreateDir(TARN_STR_UTF8, "sub", 3, nullptr);
            if (dirNlink) {
                EXPECT_EQ(status, TARN_OK);
            } else {
                // Refused before anything was taken.
                EXPECT_EQ(status, TARN_ERR_TOO_MANY_LINKS);
                EXPECT_EQ(volume.Super()->GetFreeInodes(), freeInodes);
            }
            // "Many" stays many, in both directions.
            Opened<TARN::CDir> m;
            ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "m", 1, m.Out()), TARN_OK);
            ASSERT_EQ(m->CreateDir(TARN_STR_UTF8, "a", 1, nullptr), TARN_OK);
            ASSERT_EQ(m->CreateDir(TARN_STR_UTF8, "b", 1, nullptr), TARN_OK);
            ASSERT_EQ(m->Unlink(TARN_STR_UTF8, "a", 1, nullptr), TARN_OK);
        }
        EXPECT_EQ(Links(image, "d"), dirNlink ? 1u : 65000u);
        EXPECT_EQ(Links(image, "m"), 1u);
    }
}

TEST(DirRules, HardLinksStopAtTheLimit) {
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = MakeVolume(dir, {"-t", "ext4", "-b", "1024"}, "");
    support::DebugfsWrite(image, "write " + dir.File("x") + " f\nsif f links_count 65000\n");
    DirVolume volume;
    ASSERT_EQ(volume.Mount(image), TARN_OK);
    Opened<TARN::CFile> f;
    ASSERT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "f", 1, f.Out()), TARN_OK);
    EXPECT_EQ(volume.Root()->CreateHardLink(f.object, TARN_STR_UTF8, "g", 1), TARN_ERR_TOO_MANY_LINKS);
    EXPECT_TRUE(volume.host.log.Contains("Can't create a hardlink for the file: too many links"));
    TARN::ObjectInfo info = {};
    EXPECT_EQ(volume.Root()->GetObjectInfoByName(TARN_STR_UTF8, "g", 1, &info), TARN_ERR_NOT_FOUND);
    EXPECT_EQ(volume.Root()->CreateHardLink(nullptr, TARN_STR_UTF8, "g", 1), TARN_ERR_BAD_PARAMS);
}

TEST(DirRules, EmptinessIsByNameNotLength) {
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = MakeVolume(dir, {"-t", "ext4", "-b", "1024"}, "");
    support::DebugfsWrite(image, "mkdir e\nwrite " + dir.File("x") + " e/a\nwrite " + dir.File("x") + " e/bb\nmkdir o\n");
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        // Names of one and two bytes that are not "." and "..".
        EXPECT_EQ(volume.Root()->Unlink(TARN_STR_UTF8, "e", 1, nullptr), TARN_ERR_DIR_NOT_EMPTY);
        EXPECT_TRUE(volume.host.log.Contains("Directory isn't empty - can't delete it!"));
        EXPECT_EQ(volume.Root()->Unlink(TARN_STR_UTF8, "o", 1, nullptr), TARN_OK);
    }
    support::ExpectFsckClean(image);
    EXPECT_NE(support::Debugfs(image, "ls e").find("bb"), std::string::npos);
}

TEST(DirRules, BadNamesAreRefused) {
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = MakeVolume(dir, {"-t", "ext4", "-b", "1024"}, "");
    support::DebugfsWrite(image, "write " + dir.File("x") + " f\nmkdir d\n");
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        TARN::CDir* root = volume.Root();
        Opened<TARN::CDir> d;
        ASSERT_EQ(root->OpenDir(TARN_STR_UTF8, "d", 1, d.Out()), TARN_OK);
        const std::string bad[] = {"a/b", std::string("a\0b", 3), std::string(256, 'n')};
        for (const std::string& name : bad) {
            EXPECT_EQ(root->Create(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), 0x81A4, 0, 0, nullptr,
                                   0, nullptr),
                      TARN_ERR_BAD_NAME);
            EXPECT_EQ(root->Rename(TARN_STR_UTF8, "f", 1, nullptr, d.object, name.data(),
                                   static_cast<u32>(name.size())),
                      TARN_ERR_BAD_NAME);
        }
        // 256 units are one too many for Open as well; 255 are looked up.
        std::string long256(256, 'n');
        TARN::CFSObject* object = nullptr;
        EXPECT_EQ(root->Open(TARN_STR_UTF8, long256.data(), 256, &object, nullptr), TARN_ERR_BAD_NAME);
        EXPECT_EQ(root->Open(TARN_STR_UTF8, long256.data(), 255, &object, nullptr), TARN_ERR_NOT_FOUND);
        EXPECT_EQ(root->Open(TARN_STR_UTF8, "", 0, &object, nullptr), TARN_ERR_BAD_NAME);
        EXPECT_EQ(object, nullptr);
        // A file named "*" is a name like any other, not a pattern.
        TARN::ObjectInfo info = {};
        EXPECT_EQ(root->GetObjectInfoByName(TARN_STR_UTF8, "*", 1, &info), TARN_ERR_NOT_FOUND);
    }
    support::ExpectFsckClean(image);
}

TEST(DirRules, EncryptedDirectoriesShowDigestsAndRefuseWrites) {
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = MakeVolume(dir, {"-t", "ext4", "-b", "1024", "-O", "^dir_index"}, "");
    support::DebugfsWrite(image, "mkdir e\nwrite " + dir.File("x") + " e/secret\nsif e flags 0x80800\n");
    DirVolume volume;
    ASSERT_EQ(volume.Mount(image), TARN_OK);
    Opened<TARN::CDir> e;
    ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "e", 1, e.Out()), TARN_OK);
    Listing listing = EngineListing(e.object);
    ASSERT_EQ(listing.size(), 3u);
    std::string digest;
    for (const auto& [name, entry] : listing)
        if (name != "." && name != "..") digest = name;
    u8 text[64];
    u32 length = 0;
    ASSERT_EQ(TARN::Ledra2::EncodeDigestName(reinterpret_cast<const u8*>("secret"), 6, text, sizeof text, &length),
              TARN_OK);
    EXPECT_EQ(digest, std::string(reinterpret_cast<char*>(text), length));
    // The digest finds the entry again; a letter outside the alphabet is refused.
    TARN::ObjectInfo info = {};
    EXPECT_EQ(e->GetObjectInfoByName(TARN_STR_UTF8, digest.data(), static_cast<u32>(digest.size()), &info), TARN_OK);
    EXPECT_NE(info.Attributes & TARN::TARN_ATTR_INODE_FLAG_800, 0u);
    EXPECT_EQ(e->GetObjectInfoByName(TARN_STR_UTF8, "ab-c", 4, &info), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(e->Create(TARN_STR_UTF8, "new", 3, 0x81A4, 0, 0, nullptr, 0, nullptr), TARN_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(e->Rename(TARN_STR_UTF8, digest.data(), static_cast<u32>(digest.size()), nullptr, volume.Root(), "x", 1),
              TARN_ERR_NOT_IMPLEMENTED);
}

TEST(DirRules, WalkEndsAtTheSize) {
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = MakeVolume(dir, {"-t", "ext4", "-b", "1024", "-O", "^dir_index"}, "");
    std::string script = "mkdir d\n";
    for (int i = 0; i < 40; ++i) script += "write " + dir.File("x") + " d/" + Name(40, 'k', static_cast<size_t>(i)) + "\n";
    support::DebugfsWrite(image, script);
    // Two blocks of records; the size says one.
    ASSERT_NE(support::Debugfs(image, "stat d").find("Size: 2048"), std::string::npos);
    support::DebugfsWrite(image, "sif d size 1024\n");
    DirVolume volume;
    ASSERT_EQ(volume.Mount(image, true), TARN_OK);
    Opened<TARN::CDir> d;
    ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "d", 1, d.Out()), TARN_OK);
    u32 status = TARN_OK;
    Listing listing = EngineListing(d.object, &status);
    EXPECT_EQ(status, TARN_OK);
    EXPECT_GT(listing.size(), 2u);
    EXPECT_LT(listing.size(), 42u);
    TARN::ObjectInfo info = {};
    EXPECT_EQ(d->GetObjectInfoByName(TARN_STR_UTF8, Name(40, 'k', 39).data(), 40, &info), TARN_ERR_NOT_FOUND);
}

// Two neighbouring names are removed, the earlier first: their records are two unused
// slots that the walk counts as one. A name that fits only both together goes there, even
// though the walk went on to the directory's later blocks and the insert reads the slot's
// block again. Linear directories of several blocks, with and without dir_index.
TEST(DirRules, TwoFreedNeighboursTakeALongerName) {
    LEDRA_REQUIRE_TOOL("debugfs");
    struct Layout {
        const char* what;
        std::vector<std::string> mkfs;
        int files;
    } layouts[] = {
        {"ext4 4 KiB, two blocks", {"-t", "ext4", "-b", "4096"}, 200},
        {"ext2 1 KiB without dir_index", {"-t", "ext2", "-b", "1024", "-O", "^dir_index"}, 200},
        {"ext4 1 KiB, four blocks", {"-t", "ext4", "-b", "1024"}, 130},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        support::TempDir dir;
        std::string image = MakeVolume(dir, layout.mkfs, "mkdir d\n");
        std::string longName = Name(40, 'L');
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image), TARN_OK);
            Opened<TARN::CDir> d;
            ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "d", 1, d.Out()), TARN_OK);
            for (int i = 0; i < layout.files; ++i) {
                std::string name = Name(20, 'f', static_cast<size_t>(i));
                ASSERT_EQ(d->CreateFile(TARN_STR_UTF8, name.data(), 20, nullptr), TARN_OK) << name;
            }
            for (int i : {10, 11}) {
                std::string name = Name(20, 'f', static_cast<size_t>(i));
                ASSERT_EQ(d->Unlink(TARN_STR_UTF8, name.data(), 20, nullptr), TARN_OK) << name;
            }
            TARN::ObjectInfo before = {};
            ASSERT_EQ(d->GetObjectInfo(&before), TARN_OK);
            ASSERT_EQ(d->CreateFile(TARN_STR_UTF8, longName.data(), 40, nullptr), TARN_OK);
            // The long name took the joined slot: the directory did not grow.
            TARN::ObjectInfo after = {};
            ASSERT_EQ(d->GetObjectInfo(&after), TARN_OK);
            EXPECT_EQ(after.Size, before.Size);
            ASSERT_EQ(d->CreateDir(TARN_STR_UTF8, "after", 5, nullptr), TARN_OK);
            u32 status = TARN_ERR_CORRUPT;
            Listing listing = EngineListing(d.object, &status);
            EXPECT_EQ(status, TARN_OK);
            EXPECT_EQ(listing.size(), static_cast<size_t>(layout.files - 2 + 4));
            EXPECT_EQ(listing.count(longName), 1u);
        }
        support::ExpectFsckClean(image);
        Listing listing = DebugfsListing(image, "d");
        EXPECT_EQ(listing.count(longName), 1u);
        EXPECT_EQ(listing.count(Name(20, 'f', 10)), 0u);
        EXPECT_EQ(listing.size(), static_cast<size_t>(layout.files - 2 + 4));
    }
}

TEST(DirRules, AnOpenFileOutlivesItsName) {
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = MakeVolume(dir, {"-t", "ext4", "-b", "1024"}, "");
    support::WriteFile(dir.File("big"), std::string(20000, 'b'));
    support::DebugfsWrite(image, "write " + dir.File("big") + " f\n");
    u64 freeBefore = 0;
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        freeBefore = volume.Super()->GetFreeBlocks();
        Opened<TARN::CFile> f;
        ASSERT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "f", 1, f.Out()), TARN_OK);
        ASSERT_EQ(volume.Root()->Unlink(TARN_STR_UTF8, "f", 1, nullptr), TARN_OK);
        // Still readable; its blocks are still taken.
        char buffer[16];
        u64 at = 19990;
        u32 done = 0;
        ASSERT_EQ(f->Read(&at, &done, buffer, sizeof buffer), TARN_OK);
        EXPECT_EQ(done, 10u);
        EXPECT_EQ(volume.Super()->GetFreeBlocks(), freeBefore);
        f.Close();
        EXPECT_GT(volume.Super()->GetFreeBlocks(), freeBefore);
    }
    support::ExpectFsckClean(image);
}

}  // namespace

namespace {

// A volume that asks for preallocation (s_prealloc_blocks, and s_prealloc_dir_blocks with
// dir_prealloc): initialised blocks past the size would show the old data of the free
// blocks when the file grows, and e2fsck counts them against the size (in a directory as a
// corrupt block), so new files and directories get none; the volume stays e2fsck-clean.
TEST(DirRules, PreallocatedBlocksHoldNoOldData) {
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 4 << 20);
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024"});
    support::WriteFile(dir.File("junk"), std::string(1 << 20, '\xCD'));
    support::DebugfsWrite(image, "write " + dir.File("junk") + " junk\n");
    support::DebugfsWrite(image, "rm junk\nfeature dir_prealloc\nssv prealloc_blocks 4\nssv prealloc_dir_blocks 2\n");
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        Opened<TARN::CFSObject> file;
        ASSERT_EQ(volume.Root()->CreateFile(TARN_STR_UTF8, "f", 1, file.Out()), TARN_OK);
        ASSERT_EQ(volume.Root()->CreateDir(TARN_STR_UTF8, "d", 1, nullptr), TARN_OK);
        // The file grows over its preallocated blocks: zeros, not the old bytes.
        auto* f = static_cast<TARN::CFile*>(file.object);
        u64 size = 3000;
        ASSERT_EQ(f->SetSize(&size, 0, nullptr), TARN_OK);
        std::string data(3000, '#');
        u64 at = 0;
        u32 done = 0;
        ASSERT_EQ(f->Read(&at, &done, data.data(), 3000), TARN_OK);
        EXPECT_EQ(done, 3000u);
        EXPECT_TRUE(data == std::string(3000, '\0'));
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::Debugfs(image, "cat f"), std::string(3000, '\0'));
}

}  // namespace

namespace {

// A file held open while its directory's object is closed: after its name went or not,
// after the directory moved into another folder, within its folder, or was removed. Every
// directory object of the path is closed first, as a host closes the handles of the
// folders; the file's object keeps working, its last close frees an unlinked file's inode,
// and nothing is left for the unmount to close.
struct HeldFileCase {
    const char* name;
    bool unlinked;
    enum Move { kStays, kIntoOtherFolder, kWithinFolder, kRemoved } move;
    const char* finalPath;  // where the file's name ends (when it keeps one)
};

class HeldFile : public ::testing::TestWithParam<HeldFileCase> {};

TEST_P(HeldFile, OutlivesEveryCloseOfItsDirectories) {
    LEDRA_REQUIRE_TOOL("debugfs");
    const HeldFileCase& c = GetParam();
    support::TempDir dir;
    support::WriteFile(dir.File("hello"), "hello");
    std::string image = MakeVolume(dir, {"-t", "ext4", "-b", "1024"}, "");
    support::DebugfsWrite(image, "mkdir a\nmkdir a/d\nmkdir a/x\nmkdir a/x/t\ncd a/d\nwrite " +
                                     dir.File("hello") + " f\n");
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        volume.host.log.SetMask(0xFFFFFFFF);
        TARN::CDir* a = nullptr;
        TARN::CDir* d = nullptr;
        TARN::CFile* f = nullptr;
        ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "a", 1, &a), TARN_OK);
        ASSERT_EQ(a->OpenDir(TARN_STR_UTF8, "d", 1, &d), TARN_OK);
        ASSERT_EQ(d->OpenFile(TARN_STR_UTF8, "f", 1, &f), TARN_OK);
        if (c.unlinked) {
            ASSERT_EQ(d->Unlink(TARN_STR_UTF8, "f", 1, nullptr), TARN_OK);
        }
        TARN::CDir* t = nullptr;
        switch (c.move) {
        case HeldFileCase::kStays:
            break;
        case HeldFileCase::kIntoOtherFolder:
            ASSERT_EQ(OpenPath(a, "x/t", &t), TARN_OK);
            ASSERT_EQ(a->Rename(TARN_STR_UTF8, "d", 1, d, t, "moved", 5), TARN_OK);
            break;
        case HeldFileCase::kWithinFolder:
            ASSERT_EQ(a->Rename(TARN_STR_UTF8, "d", 1, d, a, "d2", 2), TARN_OK);
            break;
        case HeldFileCase::kRemoved:
            ASSERT_EQ(a->Unlink(TARN_STR_UTF8, "d", 1, d), TARN_OK);
            break;
        }
        // The folders' objects go first: the new parent, the moved folder, its old one.
        if (t != nullptr) {
            ASSERT_EQ(t->Flush(1), TARN_OK);
        }
        ASSERT_EQ(d->Flush(1), TARN_OK);
        ASSERT_EQ(a->Flush(1), TARN_OK);
        u64 at = 5;
        u32 done = 0;
        ASSERT_EQ(f->Write(&at, &done, "world!", 6), TARN_OK);
        EXPECT_EQ(done, 6u);
        u64 size = 0;
        ASSERT_EQ(f->GetSize(&size, nullptr, nullptr), TARN_OK);
        EXPECT_EQ(size, 11u);
        char read[16] = {};
        at = 0;
        ASSERT_EQ(f->Read(&at, &done, read, sizeof read), TARN_OK);
        EXPECT_EQ(std::string(read, done), "helloworld!");
        TARN::ObjectInfo info = {};
        ASSERT_EQ(f->GetObjectInfo(&info), TARN_OK);
        EXPECT_EQ(info.LinkCount, c.unlinked ? 0u : 1u);
        const u64 freeInodes = volume.Super()->GetFreeInodes();
        ASSERT_EQ(f->Flush(1), TARN_OK);
        // The last close frees an unlinked file (and a removed folder's inode went with
        // that folder's own close).
        EXPECT_EQ(volume.Super()->GetFreeInodes(), freeInodes + (c.unlinked ? 1 : 0));
        EXPECT_FALSE(static_cast<TARN::CUnixDir*>(volume.Root())->HasOpenChildren());
        EXPECT_EQ(volume.Unmount(), TARN_OK);
        EXPECT_FALSE(volume.host.log.Contains("Close lost"));
    }
    support::ExpectFsckClean(image);
    if (!c.unlinked) {
        EXPECT_EQ(support::Debugfs(image, std::string("cat ") + c.finalPath), "helloworld!");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldFile,
    ::testing::Values(HeldFileCase{"Stays", false, HeldFileCase::kStays, "/a/d/f"},
                      HeldFileCase{"UnlinkedStays", true, HeldFileCase::kStays, ""},
                      HeldFileCase{"IntoOtherFolder", false, HeldFileCase::kIntoOtherFolder, "/a/x/t/moved/f"},
                      HeldFileCase{"UnlinkedIntoOtherFolder", true, HeldFileCase::kIntoOtherFolder, ""},
                      HeldFileCase{"WithinFolder", false, HeldFileCase::kWithinFolder, "/a/d2/f"},
                      HeldFileCase{"UnlinkedWithinFolder", true, HeldFileCase::kWithinFolder, ""},
                      HeldFileCase{"UnlinkedFolderRemoved", true, HeldFileCase::kRemoved, ""}),
    [](const ::testing::TestParamInfo<HeldFileCase>& info) { return std::string(info.param.name); });

}  // namespace

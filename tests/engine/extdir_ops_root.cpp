// Directory operations through the engine on ext2, ext4 with metadata_csum, 1 KiB ext4
// and inline_data: mkdir, create, write, symbolic and hard links, devices, FIFOs and
// sockets, renames within and across directories (a directory moves with its ".."),
// unlink and rmdir, and the refusals. Afterwards e2fsck is clean, link counts and group
// directory counts are what debugfs and dumpe2fs count, and the kernel sees the tree.
#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "dirvolume.h"

namespace {

using namespace dirtest;
using TARN::CDir;
using TARN::CFSObject;

// One fixed sequence of directory operations runs on a fresh image per mkfs layout, and the
// outcome is then read back by tools that share no code with the engine. The small wrappers turn
// std::string names into pointer and length calls and hand back the engine's status, so refusals
// can be compared directly. The engine's volume lives in an inner scope that has to end before
// e2fsck, debugfs and the kernel read the image. The last step mounts the image, and Visit fills a
// map of paths that must equal the expected tree.
struct Layout {
    const char* name;
    std::vector<std::string> mkfs;
};

// The name is more than a label: the test compares it with "inline data" to decide whether a new
// directory must carry the inline flag, so renaming that entry changes what is expected.
const Layout kLayouts[] = {
    {"ext2", {"-t", "ext2", "-b", "1024"}},
    {"ext4 csum", {"-t", "ext4", "-b", "4096", "-O", "metadata_csum"}},
    {"ext4 1k", {"-t", "ext4", "-b", "1024"}},
    {"inline data", {"-t", "ext4", "-b", "4096", "-I", "256", "-O", "inline_data,metadata_csum"}},
};

// The mode carries the file type bits along with the permissions. FIFOs and sockets need no
// payload and use the defaults; a device passes its encoded number as data.
u32 Create(CDir* dir, const std::string& name, u16 mode, const void* data = nullptr, u32 length = 0) {
    return dir->Create(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), mode, 0, 0, data, length,
                       nullptr);
}

// Creates the file and writes the whole content from offset 0. A failed creation returns at once,
// as there is no object to flush.
u32 Write(CDir* dir, const std::string& name, const std::string& content) {
    CFSObject* object = nullptr;
    u32 status = dir->CreateFile(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), &object);
    if (status != TARN_OK) return status;
    auto* file = static_cast<TARN::CFile*>(object);
    u64 at = 0;
    u32 done = 0;
    status = file->Write(&at, &done, content.data(), static_cast<u32>(content.size()));
    // Runs after a failed write as well; the write's status takes precedence, and this one is
    // reported only when the write succeeded.
    u32 closed = file->Flush(1);
    return status != TARN_OK ? status : closed;
}

u32 Mkdir(CDir* dir, const std::string& name) {
    return dir->CreateDir(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), nullptr);
}

// Serves files, links and directories alike; a directory that still has entries is refused.
u32 Unlink(CDir* dir, const std::string& name) {
    return dir->Unlink(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), nullptr);
}

// The engine's rename wants the opened source object besides its name, so a missing source already
// fails in Open. The object is flushed whether or not the rename worked, and the result returned
// is the rename's own.
u32 Rename(CDir* from, const std::string& name, CDir* to, const std::string& newName) {
    TARN::CFSObject* object = nullptr;
    u32 status = from->Open(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), &object, nullptr);
    if (status != TARN_OK) return status;
    status = from->Rename(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), object, to, newName.data(),
                          static_cast<u32>(newName.size()));
    (void)object->Flush(1);
    return status;
}

// What the kernel sees: path -> kind and content (file bytes, link target).
std::map<std::string, std::string>* g_tree = nullptr;
// The nftw callback takes no user argument, so the mount point and the target map are passed
// through globals, both set before the walk. Cutting this prefix turns <mount>/a/b into /a/b.
std::string g_base;
int Visit(const char* path, const struct stat* st, int, struct FTW*) {
    std::string rel = std::string(path).substr(g_base.size());
    // The mount point itself becomes an empty path, and lost+found comes from mke2fs, not from the
    // test.
    if (rel.empty() || rel == "/lost+found") return 0;
    std::string value;
    if (S_ISDIR(st->st_mode)) {
        value = "dir";
    } else if (S_ISREG(st->st_mode)) {
        value = "file:" + support::ReadFile(path);
    } else if (S_ISLNK(st->st_mode)) {
        char target[4096];
        ssize_t n = ::readlink(path, target, sizeof target);
        // readlink adds no terminating zero, so the length comes from its result; a failure (-1)
        // gives an empty target.
        value = "link:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISFIFO(st->st_mode)) {
        value = "fifo";
    } else if (S_ISSOCK(st->st_mode)) {
        value = "sock";
    } else if (S_ISCHR(st->st_mode)) {
        value = "chr:" + std::to_string(major(st->st_rdev)) + "," + std::to_string(minor(st->st_rdev));
    }
    (*g_tree)[rel] = value;
    // Any other value would stop the walk early.
    return 0;
}

class DirOps : public ::testing::TestWithParam<Layout> {};

TEST_P(DirOps, TreeIsCleanAndTheKernelSeesIt) {
    LEDRA_REQUIRE_ROOT();
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 16 << 20);
    support::Mke2fs(image, GetParam().mkfs);
    // 5000 bytes take five 1 KiB blocks or two 4 KiB blocks, so the file spans several blocks in
    // every layout.
    const std::string content(5000, 'q');
    const std::string longName = Name(255, 'n', 1);
    // At 102 bytes the target exceeds the 60 bytes of block pointer space in the inode, where a
    // short one such as "f1" fits.
    const std::string longTarget = std::string(100, 'x') + "/y";
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        CDir* root = volume.Root();
        ASSERT_EQ(Mkdir(root, "a"), TARN_OK);
        ASSERT_EQ(Mkdir(root, "c"), TARN_OK);
        ASSERT_EQ(Mkdir(root, "gone"), TARN_OK);
        // Declared after the volume, so it is destroyed before it.
        Opened<CDir> a;
        ASSERT_EQ(root->OpenDir(TARN_STR_UTF8, "a", 1, a.Out()), TARN_OK);
        ASSERT_EQ(Mkdir(a.object, "b"), TARN_OK);
        ASSERT_EQ(Write(root, "f1", content), TARN_OK);
        ASSERT_EQ(Write(a.object, "f2", "second"), TARN_OK);
        ASSERT_EQ(Write(root, longName, "long"), TARN_OK);
        ASSERT_EQ(Write(root, "*", "star"), TARN_OK);
        u64 id = 0;
        ASSERT_EQ(root->CreateSymlink(TARN_STR_UTF8, "s1", 2, "f1", 2, &id), TARN_OK);
        ASSERT_EQ(root->CreateSymlink(TARN_STR_UTF8, "s2", 2, longTarget.data(),
                                      static_cast<u32>(longTarget.size()), &id),
                  TARN_OK);
        const u8 device[4] = {3, 1, 0, 0};  // major 1, minor 3 in the old encoding
        ASSERT_EQ(Create(root, "cdev", 0x2000 | 0644, device, sizeof device), TARN_OK);
        ASSERT_EQ(Create(root, "fifo", 0x1000 | 0644), TARN_OK);
        ASSERT_EQ(Create(root, "sock", 0xC000 | 0755), TARN_OK);
        {
            Opened<TARN::CFile> f1;
            ASSERT_EQ(root->OpenFile(TARN_STR_UTF8, "f1", 2, f1.Out()), TARN_OK);
            ASSERT_EQ(a->CreateHardLink(f1.object, TARN_STR_UTF8, "h1", 2), TARN_OK);
        }

        // Refusals, each changing nothing.
        EXPECT_EQ(Mkdir(root, "a"), TARN_ERR_ALREADY_EXISTS);
        EXPECT_EQ(Write(root, "x/y", "z"), TARN_ERR_BAD_NAME);
        // The explicit length keeps the embedded zero; without it the name would be just "x".
        EXPECT_EQ(Write(root, std::string("x\0y", 3), "z"), TARN_ERR_BAD_NAME);
        EXPECT_EQ(Write(root, std::string(256, 'w'), "z"), TARN_ERR_BAD_NAME);
        EXPECT_EQ(Unlink(root, "a"), TARN_ERR_DIR_NOT_EMPTY);
        EXPECT_EQ(Unlink(root, "."), TARN_ERR_NOT_FOUND);
        EXPECT_EQ(Unlink(a.object, ".."), TARN_ERR_NOT_FOUND);
        EXPECT_EQ(Rename(root, "f1", a.object, "f2"), TARN_ERR_ALREADY_EXISTS);
        EXPECT_EQ(Rename(root, "a", a.object, "inside"), TARN_ERR_BAD_PARAMS);
        {
            Opened<CDir> b;
            ASSERT_EQ(a->OpenDir(TARN_STR_UTF8, "b", 1, b.Out()), TARN_OK);
            // Moving a below its own child b would form a loop no longer reachable from the root.
            EXPECT_EQ(Rename(root, "a", b.object, "below"), TARN_ERR_BAD_PARAMS);
            Opened<CDir> c;
            ASSERT_EQ(root->OpenDir(TARN_STR_UTF8, "c", 1, c.Out()), TARN_OK);
            EXPECT_EQ(a->CreateHardLink(c.object, TARN_STR_UTF8, "dirlink", 7), TARN_ERR_WRONG_TYPE);
            // A directory moves below another one: ".." and both link counts follow.
            EXPECT_EQ(Rename(root, "c", b.object, "c2"), TARN_OK);
        }
        EXPECT_EQ(Rename(root, "f1", a.object, "renamed"), TARN_OK);
        EXPECT_EQ(Rename(a.object, "f2", a.object, "f2x"), TARN_OK);
        // Renaming an entry to its own name succeeds, unlike renaming onto another existing entry.
        EXPECT_EQ(Rename(a.object, "f2x", a.object, "f2x"), TARN_OK);
        EXPECT_EQ(Rename(root, longName, root, longName + ""), TARN_OK);
        EXPECT_EQ(Rename(root, longName, a.object, Name(255, 'm', 2)), TARN_OK);
        // Replacing, as the service does it: the old target goes, then the rename.
        ASSERT_EQ(Write(root, "old", "replaced"), TARN_OK);
        ASSERT_EQ(Write(root, "new", "replacement"), TARN_OK);
        // Rename does not overwrite, so the target has to be unlinked first.
        EXPECT_EQ(Rename(root, "new", root, "old"), TARN_ERR_ALREADY_EXISTS);
        EXPECT_EQ(Unlink(root, "old"), TARN_OK);
        EXPECT_EQ(Rename(root, "new", root, "old"), TARN_OK);
        ASSERT_EQ(Mkdir(root, "emptytarget"), TARN_OK);
        ASSERT_EQ(Mkdir(root, "mover"), TARN_OK);
        EXPECT_EQ(Unlink(root, "emptytarget"), TARN_OK);
        EXPECT_EQ(Rename(root, "mover", root, "emptytarget"), TARN_OK);
        EXPECT_EQ(Unlink(root, "gone"), TARN_OK);
        EXPECT_EQ(Unlink(root, "s2"), TARN_OK);
        EXPECT_EQ(Unlink(root, "missing"), TARN_ERR_NOT_FOUND);

        u8 empty = 0;
        u32 dirs = 0, files = 0;
        ASSERT_EQ(a->CountEntries(&empty, &dirs, &files), TARN_OK);
        // Only direct entries count, without "." and "..": the directory is b, and the files are
        // h1, renamed, f2x and the 255-character name. c2 lies inside b.
        EXPECT_EQ(dirs, 1u);
        EXPECT_EQ(files, 4u);
    }
    support::ExpectFsckClean(image);

    // Link counts and the used-directory count of group 0 (every inode here lies in it).
    std::string rootStat = support::Debugfs(image, "stat /");
    EXPECT_NE(rootStat.find("Links: 5"), std::string::npos) << rootStat;  // ., .., lost+found, a, emptytarget
    std::string aStat = support::Debugfs(image, "stat /a");
    // The entry in the root, its own "." and the ".." of b.
    EXPECT_NE(aStat.find("Links: 3"), std::string::npos) << aStat;
    std::string bStat = support::Debugfs(image, "stat /a/b");
    // The entry in a, its own "." and the ".." of c2, which arrived with the move.
    EXPECT_NE(bStat.find("Links: 3"), std::string::npos) << bStat;
    bool inlineData = std::string(GetParam().name) == "inline data";
    // New directories are inline where the volume has inline data.
    EXPECT_EQ(support::Debugfs(image, "stat /a/b/c2").find("Flags: 0x10000000") != std::string::npos, inlineData);
    std::string renamed = support::Debugfs(image, "stat /a/renamed");
    // h1 was linked to f1 before f1 was moved here, and both names still share the inode.
    EXPECT_NE(renamed.find("Links: 2"), std::string::npos) << renamed;
    EXPECT_EQ(DebugfsListing(image, "/a/b/c2")[".."].inode, DebugfsListing(image, "/a/b")["."].inode);
    std::string groups = support::MustRun({"dumpe2fs", image}).out;
    EXPECT_NE(groups.find("6 directories"), std::string::npos);  // root, lost+found, a, b, c2, emptytarget

    support::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    std::string mnt = dir.File("mnt");
    ::mkdir(mnt.c_str(), 0755);
    // Read-only, so that looking at the tree does not alter the image.
    support::KernelMount mount(loop.path(), mnt, "ro");
    ASSERT_TRUE(mount.ok());
    std::map<std::string, std::string> tree;
    g_tree = &tree;
    g_base = mnt;
    // FTW_PHYS reports symbolic links themselves; without it s1 would be followed and show up as a
    // regular file.
    ASSERT_EQ(::nftw(mnt.c_str(), Visit, 16, FTW_PHYS), 0);
    std::map<std::string, std::string> expected = {
        {"/a", "dir"},
        {"/a/b", "dir"},
        {"/a/b/c2", "dir"},
        {"/a/renamed", "file:" + content},
        {"/a/h1", "file:" + content},
        {"/a/f2x", "file:second"},
        {"/a/" + Name(255, 'm', 2), "file:long"},
        {"/*", "file:star"},
        {"/s1", "link:f1"},
        {"/cdev", "chr:1,3"},
        {"/fifo", "fifo"},
        {"/sock", "sock"},
        {"/old", "file:replacement"},
        {"/emptytarget", "dir"},
    };
    // Whole maps are compared, so a leftover such as /gone, /s2 or /f1 fails the test just as a
    // missing entry does.
    EXPECT_EQ(tree, expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, DirOps, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             std::string name = info.param.name;
                             // Test names may hold only letters, digits and underscores: "ext4
                             // csum" becomes "ext4_csum".
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace

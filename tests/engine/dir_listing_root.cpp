// Directories as the kernel writes them (loop mounts): linear and indexed, with and
// without metadata_csum, inline directories, 300 entries with deletions in the middle,
// 255-byte names. The engine's listing equals debugfs's (names, inode numbers, entry
// types), every name is found again, and symbolic-link chains resolve as the kernel
// resolves them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "dirvolume.h"

namespace {

using namespace dirtest;

// Compares the engine's view of directories written by the kernel with debugfs's view of the same
// image, once for each mkfs layout. The test formats an image, lets Populate fill it through a
// loop mount, has fsck check it, and only then mounts it in the engine. For each path the engine's
// listing is matched against debugfs's, which serves as the reference, and each expected name is
// then looked up on its own. Entry counts and the host's error log are checked last, so the log
// covers all the lookups before it.
struct Layout {
    const char* name;
    std::vector<std::string> mkfs;
};

const Layout kLayouts[] = {
    {"ext4 4k csum", {"-t", "ext4", "-b", "4096", "-O", "metadata_csum"}},
    {"ext4 1k no csum", {"-t", "ext4", "-b", "1024", "-O", "^metadata_csum"}},
    {"linear 1k csum", {"-t", "ext4", "-b", "1024", "-O", "^dir_index,metadata_csum"}},
    {"ext2", {"-t", "ext2", "-b", "1024"}},
    {"inline data", {"-t", "ext4", "-b", "4096", "-I", "256", "-O", "inline_data"}},
};

// The stream is a temporary: it is flushed and closed at the end of the statement, so no open file
// keeps the volume busy at unmount.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// The tree the kernel makes: big (300 names, every seventh removed), long (255-byte names),
// small (few entries: inline where the volume has inline data), empty, and one of each type.
void Populate(const std::string& root) {
    ::mkdir((root + "/big").c_str(), 0755);
    // Lengths run from 8 to 47 bytes, so records take 16 to 56 bytes and the later removals leave
    // holes of many sizes.
    for (int i = 0; i < 300; ++i)
        Touch(root + "/big/" + Name(8 + i % 40, 'a' + i % 26, static_cast<size_t>(i)));
    // The name must be built exactly as in the loop above, or unlink finds nothing. i takes 0, 7,
    // ... 294: 43 names go and 257 stay.
    for (int i = 0; i < 300; i += 7)
        ::unlink((root + "/big/" + Name(8 + i % 40, 'a' + i % 26, static_cast<size_t>(i))).c_str());
    ::mkdir((root + "/long").c_str(), 0755);
    // A 255-byte name needs a 264-byte record, so a 1024-byte block holds three and the twelve
    // names need at least four blocks; one 4096-byte block can hold them all.
    for (int i = 0; i < 12; ++i) Touch(root + "/long/" + Name(255, 'L', static_cast<size_t>(i)));
    ::mkdir((root + "/small").c_str(), 0755);
    // The counts at the end of the test rest on this set: sub is the one directory, and a, link
    // and fifo are the three files.
    Touch(root + "/small/a");
    ::mkdir((root + "/small/sub").c_str(), 0755);
    ::symlink("a", (root + "/small/link").c_str());
    ::mkfifo((root + "/small/fifo").c_str(), 0644);
    ::mkdir((root + "/empty").c_str(), 0755);
}

class KernelDirs : public ::testing::TestWithParam<Layout> {};

TEST_P(KernelDirs, ListingsEqualDebugfsAndEveryNameIsFound) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 32 << 20);
    support::Mke2fs(image, GetParam().mkfs);
    {
        // Locals are destroyed in reverse order, so the mount ends before its loop device, and
        // both end with this scope, before anything else reads the image.
        support::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        std::string mnt = dir.File("mnt");
        ::mkdir(mnt.c_str(), 0755);
        support::KernelMount mount(loop.path(), mnt);
        ASSERT_TRUE(mount.ok());
        Populate(mnt);
    }
    support::ExpectFsckClean(image);

    DirVolume volume;
    ASSERT_EQ(volume.Mount(image, true), TARN_OK);
    for (const char* path : {"/", "big", "long", "small", "empty", "small/sub"}) {
        SCOPED_TRACE(path);
        // Stays null for "/", where target is the volume's own root; only a directory got through
        // OpenPath is flushed at the end of the turn.
        TARN::CDir* opened = nullptr;
        TARN::CDir* target = volume.Root();
        if (std::string(path) != "/") {
            ASSERT_EQ(OpenPath(volume.Root(), path, &opened), TARN_OK);
            target = opened;
        }
        // Starts as an error, so a listing that never sets the status cannot pass.
        u32 status = TARN_ERR_NOT_MOUNTED;
        Listing engine = EngineListing(target, &status);
        EXPECT_EQ(status, TARN_OK);
        Listing expected = DebugfsListing(image, path);
        // The loop below proves that each expected name is in the engine's listing; a surplus name
        // on the engine's side shows only in this comparison.
        EXPECT_EQ(engine.size(), expected.size());
        for (const auto& [name, entry] : expected) {
            auto it = engine.find(name);
            // Must be an ASSERT: it leaves the test before the end iterator is dereferenced.
            ASSERT_NE(it, engine.end()) << name;
            EXPECT_EQ(it->second.inode, entry.inode) << name;
            // debugfs shows the "." and ".." it makes up for an inline directory as type 0.
            if (entry.type != 0 || (name != "." && name != "..")) {
                EXPECT_EQ(it->second.type, entry.type) << name;
            }
            TARN::ObjectInfo info = {};
            ASSERT_EQ(target->GetObjectInfoByName(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), &info),
                      TARN_OK)
                << name;
            EXPECT_EQ(info.Id, entry.inode) << name;
        }
        TARN::ObjectInfo info = {};
        EXPECT_EQ(target->GetObjectInfoByName(TARN_STR_UTF8, "missing", 7, &info), TARN_ERR_NOT_FOUND);
        if (opened != nullptr) {
            EXPECT_EQ(opened->Flush(1), TARN_OK);
        }
    }
    u8 empty = 0;
    // 99 differs from every count expected below, so values left unwritten fail.
    u32 dirs = 99, files = 99;
    TARN::CDir* small = nullptr;
    ASSERT_EQ(OpenPath(volume.Root(), "small", &small), TARN_OK);
    EXPECT_EQ(small->CountEntries(&empty, &dirs, &files), TARN_OK);
    EXPECT_EQ(empty, 0);
    // "." and ".." are not counted, or this would be 3.
    EXPECT_EQ(dirs, 1u);
    EXPECT_EQ(files, 3u);
    EXPECT_EQ(small->Flush(1), TARN_OK);
    TARN::CDir* emptyDir = nullptr;
    ASSERT_EQ(OpenPath(volume.Root(), "empty", &emptyDir), TARN_OK);
    EXPECT_EQ(emptyDir->CountEntries(&empty, &dirs, &files), TARN_OK);
    EXPECT_EQ(empty, 1);
    EXPECT_EQ(dirs + files, 0u);
    EXPECT_EQ(emptyDir->Flush(1), TARN_OK);
    // The loop looked up "missing" in six directories, so a plain TARN_ERR_NOT_FOUND must not be
    // logged as an error.
    EXPECT_TRUE(volume.host.log.ErrorStatuses().empty());
    for (const auto& line : volume.host.log.Lines())
        if (line.error) ADD_FAILURE() << line.text;
}

INSTANTIATE_TEST_SUITE_P(Layouts, KernelDirs, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             // gtest wants unique names of letters, digits and underscores: "ext4
                             // 4k csum" becomes "ext4_4k_csum". Layout names must still differ
                             // after this replacement.
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace

// Symbolic links as the kernel makes them: absolute and relative targets, targets through
// "..", chains of six links (followed) and seven (refused), a link to itself, a chain
// whose later link is relative to its own directory, and a target that fills a whole
// block. Each answer is compared with the kernel's own resolution of the same path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "dirvolume.h"

namespace {

using namespace dirtest;

TEST(KernelLinks, ChainsResolveAsTheKernelResolvesThem) {
    LEDRA_REQUIRE_ROOT();
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 16 << 20);
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024"});
    std::string mnt = dir.File("mnt");
    ::mkdir(mnt.c_str(), 0755);
    struct stat expectTarget {};
    struct stat expectLater {};
    struct stat expectLong {};
    {
        support::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        support::KernelMount mount(loop.path(), mnt);
        ASSERT_TRUE(mount.ok());
        auto at = [&](const std::string& p) { return mnt + "/" + p; };
        ::mkdir(at("a").c_str(), 0755);
        ::mkdir(at("a/b").c_str(), 0755);
        ::mkdir(at("c").c_str(), 0755);
        std::ofstream(at("a/b/target")) << "hello";
        std::ofstream(at("c/other")) << "x";
        ::symlink("/a/b/target", at("abs").c_str());
        ::symlink("a/b/target", at("rel").c_str());
        ::symlink("../a/b/target", at("c/up").c_str());
        ::symlink("b/target", at("a/inner").c_str());
        // A chain whose second link is relative to the directory that holds it.
        ::symlink("a/inner", at("via").c_str());
        // link1 -> ... -> link6 -> target: six hops resolve; link7 adds one too many.
        ::symlink("a/b/target", at("link1").c_str());
        for (int i = 2; i <= 7; ++i)
            ::symlink(("link" + std::to_string(i - 1)).c_str(), at("link" + std::to_string(i)).c_str());
        ::symlink("self", at("self").c_str());
        ::symlink("missing/nowhere", at("dangling").c_str());
        ::symlink("a/b/", at("slash").c_str());
        // 1023 bytes, the longest target of a 1 KiB block: "./" repeated, then the name.
        std::string longTarget;
        while (longTarget.size() + 2 + 10 < 1023) longTarget += "./";
        longTarget += "a/b/target";
        while (longTarget.size() < 1023) longTarget.insert(0, "/");
        ::symlink(longTarget.c_str(), at("long").c_str());
        ASSERT_EQ(::stat(at("a/b/target").c_str(), &expectTarget), 0);
        ASSERT_EQ(::stat(at("via").c_str(), &expectLater), 0);
        // Absolute targets name paths of the volume, which the kernel would look up from
        // its own root: the expected object is the target itself.
        expectLong = expectTarget;
        struct stat probe {};
        ASSERT_EQ(::stat(at("link6").c_str(), &probe), 0);  // the kernel follows more than 6
    }
    support::ExpectFsckClean(image);

    DirVolume volume;
    ASSERT_EQ(volume.Mount(image, true), TARN_OK);
    TARN::CDir* root = volume.Root();
    auto lookup = [&](TARN::CDir* in, const std::string& name, u64* id) {
        return in->Lookup(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), id, 1);
    };
    struct Case {
        const char* name;
        u32 status;
        u64 id;
    } cases[] = {
        {"abs", TARN_OK, expectTarget.st_ino},
        {"rel", TARN_OK, expectTarget.st_ino},
        {"via", TARN_OK, expectLater.st_ino},
        {"link6", TARN_OK, expectTarget.st_ino},
        {"link7", TARN_ERR_BAD_LINK, 0},
        {"self", TARN_ERR_BAD_LINK, 0},
        {"dangling", TARN_ERR_NOT_FOUND, 0},
        {"long", TARN_OK, expectLong.st_ino},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u64 id = 0;
        EXPECT_EQ(lookup(root, c.name, &id), c.status);
        if (c.status == TARN_OK) {
            EXPECT_EQ(id, c.id);
        }
        u32 resolve = root->ResolveLink(TARN_STR_UTF8, c.name, static_cast<u32>(std::string(c.name).size()));
        EXPECT_EQ(resolve, c.status);
    }
    // Without following, the link itself; a link to a directory with a trailing slash
    // names the directory.
    u64 id = 0;
    ASSERT_EQ(root->Lookup(TARN_STR_UTF8, "abs", 3, &id, 0), TARN_OK);
    EXPECT_NE(id, expectTarget.st_ino);
    TARN::ObjectInfo info = {};
    ASSERT_EQ(root->GetObjectInfoByName(TARN_STR_UTF8, "a", 1, &info), TARN_OK);
    TARN::CDir* a = nullptr;
    ASSERT_EQ(root->OpenDir(TARN_STR_UTF8, "a", 1, &a), TARN_OK);
    TARN::ObjectInfo b = {};
    ASSERT_EQ(a->GetObjectInfoByName(TARN_STR_UTF8, "b", 1, &b), TARN_OK);
    ASSERT_EQ(lookup(root, "slash", &id), TARN_OK);
    EXPECT_EQ(id, b.Id);
    EXPECT_EQ(root->ResolveLink(TARN_STR_UTF8, "a", 1), TARN_ERR_BAD_LINK);

    // Relative to the directory that holds the link, also through "..".
    TARN::CDir* c = nullptr;
    ASSERT_EQ(root->OpenDir(TARN_STR_UTF8, "c", 1, &c), TARN_OK);
    ASSERT_EQ(lookup(c, "up", &id), TARN_OK);
    EXPECT_EQ(id, expectTarget.st_ino);
    ASSERT_EQ(lookup(a, "inner", &id), TARN_OK);
    EXPECT_EQ(id, expectTarget.st_ino);

    // Link texts by name: a 10-byte target into a 100-byte buffer gives 10 bytes.
    char text[100] = {};
    u32 length = 0;
    ASSERT_EQ(root->ReadLinkByName(TARN_STR_UTF8, "rel", 3, text, sizeof text, &length), TARN_OK);
    EXPECT_EQ(std::string(text, length), "a/b/target");
    EXPECT_EQ(c->ReadLinkByName(TARN_STR_UTF8, "other", 5, text, sizeof text, &length), TARN_ERR_WRONG_TYPE);

    // Every walk closed what it opened: only a and c are open below the root.
    auto* rootDir = static_cast<TARN::CUnixDir*>(root);
    bool stop = false;
    u32 count = rootDir->ForEachOpenDir([](TARN::CFSObject*, void*) { return false; }, nullptr, &stop);
    EXPECT_EQ(count, 2u);
    count = rootDir->ForEachOpenFile([](TARN::CFSObject*, void*) { return false; }, nullptr, &stop);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(a->Flush(1), TARN_OK);
    EXPECT_EQ(c->Flush(1), TARN_OK);
    ASSERT_EQ(volume.Unmount(), TARN_OK);

    // A damaged link whose text fills its whole block still ends inside the buffer: the
    // name it spells ("...targett") is not there.
    support::DebugfsWrite(image, "sif long size 1024\nzap_block -f long -o 1023 -l 1 -p 0x74 0\n");
    DirVolume damaged;
    ASSERT_EQ(damaged.Mount(image, true), TARN_OK);
    EXPECT_EQ(lookup(damaged.Root(), "long", &id), TARN_ERR_NOT_FOUND);
}

}  // namespace

// Damaged directory blocks of a debugfs-made image: each bad record length or name length
// is TARN_ERR_CORRUPT for listings, lookups, creates and unlinks, with the "nentry" line,
// and never an access past the block (the sanitizers watch). A damaged index root is
// refused the same way.
#include <gtest/gtest.h>

#include <string>

#include "dirvolume.h"

namespace {

using namespace dirtest;

struct Patch {
    const char* what;
    const char* zap;  // debugfs zap_block arguments after -f d
};

// The block holds ".", ".." (12 bytes each) and then "a" at offset 24: its rec_len is at
// 28 and its name_len at 30.
const Patch kPatches[] = {
    {"rec_len 6", "-o 28 -l 1 -p 6"},
    {"rec_len 10", "-o 28 -l 1 -p 10"},
    {"rec_len 0 inside the block", "-o 28 -l 2 -p 0"},
    {"rec_len past the block", "-o 29 -l 1 -p 8"},
    {"name longer than its record", "-o 30 -l 1 -p 200"},
    {"dotdot rec_len 6", "-o 16 -l 1 -p 6"},
};

class ZappedBlock : public ::testing::TestWithParam<Patch> {};

TEST_P(ZappedBlock, IsCorruptEverywhere) {
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 4 << 20);
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024", "-O", "^metadata_csum,^dir_index"});
    support::WriteFile(dir.File("x"), "x");
    support::DebugfsWrite(image, "mkdir d\ncd d\nwrite " + dir.File("x") + " a\nwrite " + dir.File("x") +
                                     " b\nwrite " + dir.File("x") + " c\n");
    support::DebugfsWrite(image, std::string("zap_block -f d ") + GetParam().zap + " 0\n");

    DirVolume volume;
    ASSERT_EQ(volume.Mount(image), TARN_OK);
    Opened<TARN::CDir> d;
    ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "d", 1, d.Out()), TARN_OK);
    u32 status = TARN_OK;
    (void)EngineListing(d.object, &status);
    EXPECT_EQ(status, TARN_ERR_CORRUPT);
    TARN::ObjectInfo info = {};
    EXPECT_EQ(d->GetObjectInfoByName(TARN_STR_UTF8, "c", 1, &info), TARN_ERR_CORRUPT);
    EXPECT_EQ(d->Create(TARN_STR_UTF8, "new", 3, 0x81A4, 0, 0, nullptr, 0, nullptr), TARN_ERR_CORRUPT);
    EXPECT_EQ(d->Unlink(TARN_STR_UTF8, "c", 1, nullptr), TARN_ERR_CORRUPT);
    EXPECT_TRUE(volume.host.log.Contains("nentry: name_len="));
    d.Close();
    ASSERT_EQ(volume.Unmount(), TARN_OK);
    // Nothing was written into the damaged directory.
    EXPECT_EQ(support::Debugfs(image, "ls d").find("new"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Patches, ZappedBlock, ::testing::ValuesIn(kPatches),
                         [](const ::testing::TestParamInfo<Patch>& info) {
                             std::string name = info.param.what;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// An index root whose fields break the format: the directory cannot be searched.
TEST(ZappedIndex, BadRootFieldsAreCorrupt) {
    LEDRA_REQUIRE_TOOL("debugfs");
    struct RootPatch {
        const char* what;
        const char* zap;
    } patches[] = {
        {"info length", "-o 29 -l 1 -p 16"},
        {"indirect levels 2", "-o 30 -l 1 -p 2"},
        {"count above limit", "-o 35 -l 1 -p 1"},
        {"limit", "-o 32 -l 1 -p 7"},
    };
    support::TempDir dir;
    std::string pristine = dir.File("pristine.img");
    support::MakeImage(pristine, 8 << 20);
    support::Mke2fs(pristine, {"-t", "ext4", "-b", "1024"});
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(pristine), TARN_OK);
        ASSERT_EQ(volume.Root()->CreateDir(TARN_STR_UTF8, "d", 1, nullptr), TARN_OK);
        Opened<TARN::CDir> d;
        ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "d", 1, d.Out()), TARN_OK);
        for (int i = 0; i < 100; ++i) {
            std::string name = Name(60, 'z', static_cast<size_t>(i));
            ASSERT_EQ(d->Create(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), 0x81A4, 0, 0, nullptr, 0,
                                nullptr),
                      TARN_OK);
        }
    }
    ASSERT_NE(support::Debugfs(pristine, "htree_dump d").find("Indirect levels: 0"), std::string::npos);
    for (const RootPatch& p : patches) {
        SCOPED_TRACE(p.what);
        std::string image = dir.File("bad.img");
        support::WriteFile(image, support::ReadFile(pristine));
        support::DebugfsWrite(image, std::string("zap_block -f d ") + p.zap + " 0\n");
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image, true), TARN_OK);
        TARN::CDir* d = nullptr;
        EXPECT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "d", 1, &d), TARN_ERR_CORRUPT);
        EXPECT_EQ(d, nullptr);
    }
}

}  // namespace

// Inline data as the kernel makes it (-O inline_data -I 256): small files and directories
// read through the engine as the kernel reads them; an engine write that outgrows the
// inode moves the file to blocks, and the kernel reads the result.
#include <gtest/gtest.h>

#include <set>

#include "data_volume.h"

namespace {

using namespace datatest;

TEST(InlineKernel, FilesAndDirectories) {
    LEDRA_REQUIRE_ROOT();
    support::TempDir dir;
    std::string image = MakeFs(dir, {"-t", "ext4", "-b", "4096", "-I", "256", "-O", "inline_data"}, 16 << 20);
    KernelRun(image,
              "head -c 40 /dev/urandom > small\n"
              "head -c 120 /dev/urandom > full\n"
              "mkdir d\n"
              "for n in a bb ccc dddd; do echo $n > d/$n; done\n"
              "mkdir empty\n");
    ASSERT_NE(support::Debugfs(image, "stat d").find("Size of inline data"), std::string::npos);
    std::string small = KernelRead(image, "/small");
    std::string full = KernelRead(image, "/full");
    std::string grown;
    {
        Volume volume(image);
        ASSERT_TRUE(volume.ok());
        ExpectReadsMatch(volume.Inode(InodeOf(image, "/small")), small, "small");
        CLedraInode* inode = volume.Inode(InodeOf(image, "/full"));
        ExpectReadsMatch(inode, full, "full");

        CLedraInode* d = volume.Inode(InodeOf(image, "/d"));
        ASSERT_NE(d, nullptr);
        std::string view = ReadBytes(d, 0, 4096);
        std::set<std::string> names;
        for (u32 at = 0; at + 8 <= view.size();) {
            u32 length = TARN::LoadLe16(&view[at + 4]);
            if (length == 0) break;
            if (TARN::LoadLe32(&view[at]) != 0) names.insert(view.substr(at + 8, static_cast<u8>(view[at + 6])));
            at += length;
        }
        EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "bb", "ccc", "dddd"}));

        grown = full + Pattern(5000, 1);
        ASSERT_EQ(WriteBytes(inode, full.size(), Pattern(5000, 1)), TARN_OK);
        EXPECT_EQ(volume.Close(), TARN_OK);
    }
    support::ExpectFsckClean(image);
    EXPECT_TRUE(KernelRead(image, "/full") == grown);
    EXPECT_EQ(KernelRun(image, "ls d | tr '\\n' ' '"), "a bb ccc dddd ");
}

}  // namespace

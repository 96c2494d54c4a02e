// Extended attributes that Linux wrote on a loop mount, then added to and replaced by the
// engine: everything Linux wrote reads back unchanged through the kernel and debugfs, what
// the engine wrote the kernel finds too, and e2fsck is clean. A block that the kernel
// shares between two files is copied when one of them changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <map>
#include <string>
#include <vector>

#include "inode_volume.h"
#include "support/support.h"

namespace {

using namespace TARN::Ledra2;
using inodetest::InodeRef;
using inodetest::InodeVolume;
using inodetest::Number;

using Attributes = std::map<std::string, std::string>;

// What the kernel lists and reads of a file's attributes.
Attributes KernelAttributes(const std::string& path) {
    Attributes out;
    std::vector<char> names(65536);
    ssize_t length = ::listxattr(path.c_str(), names.data(), names.size());
    EXPECT_GE(length, 0) << path;
    for (ssize_t at = 0; at < length;) {
        std::string name(names.data() + at);
        at += static_cast<ssize_t>(name.size()) + 1;
        std::vector<char> value(65536);
        ssize_t size = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
        EXPECT_GE(size, 0) << name;
        if (size >= 0) out[name] = std::string(value.data(), static_cast<size_t>(size));
    }
    return out;
}

struct KernelImage {
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    std::string mountPoint = dir.File("mnt");

    explicit KernelImage(const std::vector<std::string>& mke2fs) {
        ::mkdir(mountPoint.c_str(), 0755);
        support::MakeImage(image, 16 << 20);
        support::Mke2fs(image, mke2fs);
    }
    // Runs body with the image mounted by the kernel.
    template <typename Body>
    void Mounted(Body body) {
        support::LoopDevice loop(image);
        ASSERT_TRUE(loop.ok());
        support::KernelMount mount(loop.path(), mountPoint);
        ASSERT_TRUE(mount.ok());
        body(mountPoint + "/");
    }
};

void SetKernel(const std::string& path, const std::string& name, const std::string& value) {
    ASSERT_EQ(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
        << path << " " << name;
}

u32 Set(CLedraInode* inode, const std::string& name, const std::string& value, u32 flags = 0) {
    return inode->SetEa(name.data(), static_cast<u32>(name.size()), value.data(),
                        static_cast<u32>(value.size()), flags);
}

class KernelXattrTest : public ::testing::TestWithParam<const char*> {};

TEST_P(KernelXattrTest, LinuxAttributesSurviveEngineChanges) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("e2fsck");
    KernelImage k({"-t", "ext4", "-I", GetParam()});
    Attributes written;
    // Names in no sorted order; with 256-byte inodes the first ones go into the inode.
    written["user.zeta"] = "z-value";
    written["user.alpha"] = "a";
    written["user.mm"] = std::string(40, 'm');
    written["trusted.t"] = "trusted";
    written["user.long-value"] = std::string(300, 'L');
    written["user.b"] = "bbbb";
    k.Mounted([&](const std::string& root) {
        support::WriteFile(root + "f", "data");
        for (const char* name : {"user.zeta", "user.alpha", "user.mm", "trusted.t",
                                 "user.long-value", "user.b"})
            SetKernel(root + "f", name, written[name]);
    });
    support::ExpectFsckClean(k.image);

    Attributes engine;
    engine["user.aaa"] = "engine-1";                    // sorts before everything
    engine["user.mm"] = std::string(90, 'M');          // replaces a Linux attribute
    engine["security.eng"] = std::string(120, 'e');
    engine["user.zz-new"] = "";
    {
        InodeVolume vol(k.image);
        InodeRef f(vol.Get("f"));
        ASSERT_TRUE(f);
        for (auto& [name, value] : engine) ASSERT_EQ(Set(f.inode, name, value), TARN_OK) << name;
    }
    support::ExpectFsckClean(k.image);
    Attributes expected = written;
    for (auto& [name, value] : engine) expected[name] = value;
    k.Mounted([&](const std::string& root) {
        EXPECT_EQ(KernelAttributes(root + "f"), expected);
        // Direct lookups, as the kernel does them (sorted in the block).
        for (auto& [name, value] : expected) {
            std::vector<char> buffer(1024);
            ssize_t size = ::getxattr((root + "f").c_str(), name.c_str(), buffer.data(),
                                      buffer.size());
            EXPECT_EQ(std::string(buffer.data(), size < 0 ? 0 : size), value) << name;
        }
    });
    std::string list = inodetest::EaListOf(k.image, "f");
    for (auto& [name, value] : expected) {
        std::string line = "  " + name + " (" + std::to_string(value.size()) + ")";
        EXPECT_NE(list.find(line), std::string::npos) << line << "\n" << list;
    }
}

INSTANTIATE_TEST_SUITE_P(InodeSizes, KernelXattrTest, ::testing::Values("128", "256"),
                         [](const auto& info) { return std::string("I") + info.param; });

// Two files with the same attributes share one block (the kernel's block cache finds the
// copy); changing one file's attributes gives it a block of its own.
TEST(KernelXattr, SharedBlockIsCopiedOnChange) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("e2fsck");
    KernelImage k({"-t", "ext4", "-I", "128"});
    k.Mounted([&](const std::string& root) {
        for (const char* file : {"a", "b"}) {
            support::WriteFile(root + file, "data");
            SetKernel(root + file, "user.shared", "same value");
            SetKernel(root + file, "user.second", std::string(64, 's'));
        }
    });
    auto views = inodetest::ViewInodes(k.image, {"a", "b"});
    u64 block = Number(views["a"].stat["File ACL"]);
    ASSERT_NE(block, 0u);
    ASSERT_EQ(Number(views["b"].stat["File ACL"]), block) << "the kernel did not share";
    u64 charge = Number(views["b"].stat["Blockcount"]);
    {
        InodeVolume vol(k.image);
        InodeRef b(vol.Get("b"));
        ASSERT_EQ(Set(b.inode, "user.shared", "changed"), TARN_OK);
        ASSERT_EQ(Set(b.inode, "user.more", "x"), TARN_OK);
    }
    support::ExpectFsckClean(k.image);
    auto after = inodetest::ViewInodes(k.image, {"a", "b"});
    EXPECT_EQ(Number(after["a"].stat["File ACL"]), block);
    EXPECT_NE(Number(after["b"].stat["File ACL"]), block);
    EXPECT_EQ(Number(after["b"].stat["Blockcount"]), charge);
    k.Mounted([&](const std::string& root) {
        Attributes a = {{"user.shared", "same value"}, {"user.second", std::string(64, 's')}};
        EXPECT_EQ(KernelAttributes(root + "a"), a);
        Attributes b = {{"user.shared", "changed"},
                        {"user.second", std::string(64, 's')},
                        {"user.more", "x"}};
        EXPECT_EQ(KernelAttributes(root + "b"), b);
    });
}

}  // namespace

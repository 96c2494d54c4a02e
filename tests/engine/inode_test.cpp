// The inode object over real images: load and its refusals (numbers, checksums), object
// information in and out through write-back (e2fsck and debugfs agree), the shared object
// and its references, new inodes, freeing at the last release, allocation failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inode_volume.h"
#include "support/support.h"

namespace {

using namespace TARN::Ledra2;
using inodetest::InodeRef;
using inodetest::InodeVolume;
using inodetest::Number;
using inodetest::StatSeconds;

struct Layout {
    const char* name;
    std::vector<std::string> mke2fs;
};

const Layout kLayouts[] = {
    {"csum_256", {"-t", "ext4", "-I", "256", "-O", "metadata_csum"}},
    {"csum_128", {"-t", "ext4", "-I", "128", "-O", "metadata_csum"}},
    {"nocsum_256", {"-t", "ext4", "-I", "256", "-O", "^metadata_csum"}},
    {"ext2_1k", {"-t", "ext2", "-b", "1024"}},
};

std::string MakeImage(const support::TempDir& dir, const Layout& layout) {
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 8 << 20);
    support::Mke2fs(image, layout.mke2fs);
    std::string data = dir.File("data");
    support::WriteFile(data, std::string(3000, 'd'));
    support::DebugfsWrite(image, "write " + data + " file\n"
                                 "mkdir dir\n"
                                 "mknod fifo p\n"
                                 "mknod chr c 4 5\n");
    return image;
}

class InodeTest : public ::testing::TestWithParam<Layout> {};

TEST_P(InodeTest, InfoEqualsTheRecordDebugfsSees) {
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = MakeImage(dir, GetParam());
    auto views = inodetest::ViewInodes(image, {"file", "dir", "fifo", "chr", "/"});
    InodeVolume vol(image, true);
    for (auto& [path, view] : views) {
        SCOPED_TRACE(path);
        InodeRef inode(vol.Get(view.ino));
        ASSERT_TRUE(inode);
        EXPECT_EQ(inode->GetId(), view.ino);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(inode->GetRecord()), view.bytes.size()),
                  view.bytes);
        TARN::ObjectInfo info;
        std::memset(&info, 0xAA, sizeof info);
        EXPECT_EQ(inode->GetInfo(&info, true), TARN_OK);
        EXPECT_EQ(info.Mode & 0xFFF, std::stoul(view.stat["Mode"], nullptr, 8));
        EXPECT_EQ(info.LinkCount, Number(view.stat["Links"]));
        EXPECT_EQ(info.Size, Number(view.stat["Size"]));
        EXPECT_EQ(inode->GetSize(), info.Size);
        EXPECT_EQ(info.AllocationSize, Number(view.stat["Blockcount"]) * 512);
        EXPECT_EQ(info.NameLength, 0);  // cleared
        EXPECT_EQ(inode->GetLinkCount(), info.LinkCount);
        EXPECT_EQ(inode->GetMode(), info.Mode);
        EXPECT_EQ(inode->GetFlags(), Number(view.stat["Flags"]));
        u64 block = 0;
        u32 offset = 0;
        inode->GetLocation(&block, &offset);
        EXPECT_EQ(block, view.block);
        EXPECT_EQ(offset, view.offset);
    }
}

// SetInfo, then the volume's flush: the inode checksum is right (e2fsck checks it) and
// debugfs shows the change.
TEST_P(InodeTest, SetInfoReachesTheDisk) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    std::string image = MakeImage(dir, GetParam());
    {
        InodeVolume vol(image);
        InodeRef inode(vol.Get("file"));
        ASSERT_TRUE(inode);
        TARN::ObjectInfo info = {};
        info.Uid = 0x20001;
        info.Gid = 0x30002;
        info.Mode = 0640;
        info.LastWriteTime = UnixTimeToNt(1500000000);
        info.ChangeTime = UnixTimeToNt(1500000001);
        info.LastAccessTime = UnixTimeToNt(1500000002);
        ASSERT_EQ(inode->SetInfo(nullptr, &info,
                                 TARN::TARN_INFO_OWNER | TARN::TARN_INFO_WRITE_TIME |
                                     TARN::TARN_INFO_CHANGE_TIME | TARN::TARN_INFO_ACCESS_TIME),
                  TARN_OK);
        EXPECT_TRUE(inode->IsDirty());
        TARN::ObjectInfo readOnly = {};
        readOnly.Attributes = TARN::TARN_ATTR_READONLY;
        ASSERT_EQ(inode->SetInfo(nullptr, &readOnly, TARN::TARN_INFO_READONLY), TARN_OK);
        inode->SetAllocatedBlocks(inode->GetAllocatedBlocks());  // unchanged, marks dirty
    }
    support::ExpectFsckClean(image);
    auto stat = inodetest::ViewInodes(image, {"file"})["file"].stat;
    EXPECT_EQ(stat["Mode"], "0440");
    EXPECT_EQ(Number(stat["User"]), 0x20001u);
    EXPECT_EQ(Number(stat["Group"]), 0x30002u);
    EXPECT_EQ(StatSeconds(stat["mtime"]), 1500000000u);
    EXPECT_EQ(StatSeconds(stat["ctime"]), 1500000001u);
    EXPECT_EQ(StatSeconds(stat["atime"]), 1500000002u);
}

INSTANTIATE_TEST_SUITE_P(Volumes, InodeTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InodeLoad, NumbersOutsideTheVolumeAreCorrupt) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    std::string image = MakeImage(dir, kLayouts[2]);
    u64 count = Number(support::DumpeField(image, "Inode count"));
    InodeVolume vol(image, true);
    u32 status = 0;
    EXPECT_EQ(vol.Get(0, &status), nullptr);
    EXPECT_EQ(status, TARN_ERR_CORRUPT);
    EXPECT_EQ(vol.Get(count + 1, &status), nullptr);
    EXPECT_EQ(status, TARN_ERR_CORRUPT);
    EXPECT_EQ(vol.Get(1ull << 32, &status), nullptr);
    EXPECT_EQ(status, TARN_ERR_CORRUPT);
    EXPECT_EQ(vol.sb->GetInodeCache()->GetCount(), 0u);
    InodeRef last(vol.Get(count, &status));  // the last inode exists (unused, all zero)
    EXPECT_EQ(status, TARN_OK);
}

// A record whose checksum fails is refused and nothing is cached; an unused all-zero
// record is accepted.
TEST(InodeLoad, BadChecksumIsCorrupt) {
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = MakeImage(dir, kLayouts[0]);
    inodetest::InodeView view = inodetest::ViewInodes(image, {"file"})["file"];
    u8 flipped = static_cast<u8>(view.bytes[0x10] ^ 0x40);  // a bit of i_mtime
    u32 blockSize = inodetest::FactsOf(image).blockSize;
    support::PatchFile(image, view.block * blockSize + view.offset + 0x10, &flipped, 1);
    InodeVolume vol(image, true);
    u32 status = 0;
    EXPECT_EQ(vol.Get(view.ino, &status), nullptr);
    EXPECT_EQ(status, TARN_ERR_CORRUPT);
    EXPECT_EQ(vol.sb->GetInodeCache()->GetCount(), 0u);
    u64 count = Number(support::DumpeField(image, "Inode count"));
    InodeRef unused(vol.Get(count, &status));
    EXPECT_EQ(status, TARN_OK);
}

TEST(InodeLoad, OneSharedObjectPerInode) {
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = MakeImage(dir, kLayouts[0]);
    u64 ino = inodetest::ViewInodes(image, {"file"})["file"].ino;
    InodeVolume vol(image, true);
    CLedraInode* first = vol.Get(ino);
    CLedraInode* second = vol.Get(ino);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->GetRefCount(), 2u);
    EXPECT_EQ(vol.sb->GetInodeCache()->GetCount(), 1u);
    second->Release();
    EXPECT_EQ(vol.sb->GetInodeCache()->GetCount(), 1u);
    first->Release();
    EXPECT_EQ(vol.sb->GetInodeCache()->GetCount(), 0u);
}

// A new inode: a zeroed record with EXTENTS on extent volumes, dirty until flushed; the
// creator's fields reach the disk with a valid checksum.
TEST(InodeLoad, NewInodeIsWrittenWhole) {
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = MakeImage(dir, kLayouts[0]);
    u32 number = 0;
    {
        InodeVolume vol(image);
        ASSERT_EQ(vol.sb->AllocInode(&number), TARN_OK);
        TARN::CUnixInode* created = nullptr;
        ASSERT_EQ(vol.sb->GetInode(number, &created, true), TARN_OK);
        InodeRef inode(static_cast<CLedraInode*>(created));
        EXPECT_EQ(inode->GetFlags(), EXT4_EXTENTS_FL);
        EXPECT_TRUE(inode->IsDirty());
        ExtInode* raw = inode->GetRaw();
        raw->i_mode = 0x1000 | 0644;  // a FIFO: no blocks needed
        raw->i_links_count = 1;
        raw->i_ctime = 1600000000;
        raw->i_flags = 0;
        TARN::StoreLe16(inode->GetRecord() + 0x80, 32);
        EXPECT_EQ(inode->Flush(), TARN_OK);
        EXPECT_FALSE(inode->IsDirty());
    }
    auto view = inodetest::ViewInodes(image, {"<" + std::to_string(number) + ">"});
    auto& stat = view.begin()->second.stat;
    EXPECT_EQ(stat["Type"], "FIFO");
    EXPECT_EQ(StatSeconds(stat["ctime"]), 1600000000u);
    // debugfs reports a bad checksum as part of the stat output.
    std::string out = support::Debugfs(image, "stat <" + std::to_string(number) + ">");
    EXPECT_EQ(out.find("checksum does not match"), std::string::npos) << out;
}

// The last release of an inode whose links went to 0 while it was open frees it; with
// links left it is only written back.
TEST(InodeLoad, LastReleaseFreesAnUnlinkedInode) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    std::string image = MakeImage(dir, kLayouts[0]);
    // A device: it has no blocks to free.
    u64 fifo = inodetest::ViewInodes(image, {"chr"})["chr"].ino;
    u64 freeBefore = Number(support::DumpeField(image, "Free inodes"));
    // The name goes first (debugfs keeps the inode and its link count).
    support::DebugfsWrite(image, "unlink chr\n");
    {
        InodeVolume vol(image);
        CLedraInode* inode = vol.Get(fifo);
        ASSERT_NE(inode, nullptr);
        inode->DecLinkCount(1);
        inode->SetDirty();
        inode->SetFreeOnRelease(true);
        inode->Release();
        // The inode left the cache (the journal keeps its own inode there).
        TARN::ICacheable* cached = nullptr;
        (void)vol.sb->GetInodeCache()->Find(fifo, &cached);
        EXPECT_TRUE(cached == nullptr || cached->GetId() != fifo);
    }
    support::ExpectFsckClean(image);
    EXPECT_EQ(Number(support::DumpeField(image, "Free inodes")), freeBefore + 1);
}

TEST(InodeLoad, AllocationFailuresLeaveNothingBehind) {
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = MakeImage(dir, kLayouts[0]);
    u64 ino = inodetest::ViewInodes(image, {"file"})["file"].ino;
    InodeVolume vol(image, true);
    for (u64 nth = 1; nth < 20; ++nth) {
        SCOPED_TRACE(nth);
        vol.host.memory.FailAllocation(nth);
        u32 status = 0;
        CLedraInode* inode = vol.Get(ino, &status);
        vol.host.memory.FailAllocation(0);
        if (inode != nullptr) {
            inode->Release();
            break;
        }
        EXPECT_EQ(status, TARN_ERR_NO_MEMORY);
        EXPECT_EQ(vol.sb->GetInodeCache()->GetCount(), 0u);
    }
}

}  // namespace

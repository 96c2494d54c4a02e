// The volume's system blocks (superblock copies, descriptor and reserved descriptor blocks,
// bitmaps, inode tables, the journal): the table's placement rules, an allocation that
// meets a bitmap showing them free, and maps (extents, block maps, attribute blocks,
// directory blocks) that point into them. A damaged map is refused before anything is
// read, written or freed through it, and a delete that could not finish keeps its name.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "data_volume.h"
#include "dirvolume.h"
#include "ledra2/sysblocks.h"

namespace {

using TARN::Ledra2::CSystemBlocks;
using TARN::Ledra2::SystemLayout;

// ---- The table ---------------------------------------------------------------------------

// Whether block b of a 1 KiB layout (8192 blocks per group) is a system block for owner.
bool IsSystem(const CSystemBlocks& table, u64 block, u32 owner = 0) {
    return table.FindOverlap(block, 1, owner) != nullptr;
}

u64 GroupStart(u32 group) { return 1 + static_cast<u64>(group) * 8192; }

TEST(SystemBlocks, LayoutsPlaceCopiesAndDescriptors) {
    host::CHostMemory memory;
    SystemLayout base = {};
    base.firstDataBlock = 1;
    base.blocksCount = 1 + 70ull * 8192;
    base.blocksPerGroup = 8192;
    base.groupCount = 70;
    base.descPerBlock = 32;
    base.descBlocks = 3;
    base.reservedGdtBlocks = 4;
    base.sparseSuper = true;

    struct Case {
        const char* what;
        std::function<void(SystemLayout&)> shape;
        std::vector<u32> copies;     // groups with a superblock copy
        std::vector<u32> noCopies;   // groups without one
    } cases[] = {
        {"sparse_super", [](SystemLayout&) {}, {0, 1, 3, 5, 7, 9, 25, 27, 49}, {2, 4, 6, 8, 10, 26, 48, 69}},
        {"every group", [](SystemLayout& l) { l.sparseSuper = false; }, {0, 1, 2, 4, 68, 69}, {}},
        {"sparse_super2", [](SystemLayout& l) { l.sparseSuper2 = true; l.backupGroups[0] = 1; l.backupGroups[1] = 69; },
         {0, 1, 69}, {3, 5, 7, 9, 25, 27}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SystemLayout layout = base;
        c.shape(layout);
        CSystemBlocks table(&memory);
        ASSERT_EQ(table.AddGroupLayout(layout), TARN_OK);
        table.Finish();
        EXPECT_TRUE(IsSystem(table, 0)) << "boot block";
        for (u32 g : c.copies) {
            SCOPED_TRACE(g);
            EXPECT_TRUE(IsSystem(table, GroupStart(g)));
            EXPECT_TRUE(IsSystem(table, GroupStart(g) + 3));  // the last descriptor block
            // The reserved descriptor blocks are the resize inode's.
            EXPECT_TRUE(IsSystem(table, GroupStart(g) + 4));
            EXPECT_FALSE(IsSystem(table, GroupStart(g) + 4, TARN::Ledra2::kResizeInode));
            EXPECT_TRUE(IsSystem(table, GroupStart(g) + 7));
            EXPECT_FALSE(IsSystem(table, GroupStart(g) + 8));
        }
        for (u32 g : c.noCopies) EXPECT_FALSE(IsSystem(table, GroupStart(g))) << g;
    }

    // meta_bg: the first descriptor block stays in the classic table; from meta group 1 on
    // (groups 32 to 63, then 64 on) a meta group's block lies in its first, second and
    // last group, behind the superblock copy where there is one.
    SystemLayout meta = base;
    meta.metaBg = true;
    meta.firstMetaBg = 1;
    meta.reservedGdtBlocks = 0;
    CSystemBlocks table(&memory);
    ASSERT_EQ(table.AddGroupLayout(meta), TARN_OK);
    table.Finish();
    EXPECT_TRUE(IsSystem(table, GroupStart(0) + 1));
    EXPECT_FALSE(IsSystem(table, GroupStart(0) + 2));
    EXPECT_TRUE(IsSystem(table, GroupStart(1) + 1));   // copy of the classic table
    EXPECT_FALSE(IsSystem(table, GroupStart(31)));      // inside the classic part: nothing
    EXPECT_TRUE(IsSystem(table, GroupStart(32)));       // first group of meta group 1
    EXPECT_FALSE(IsSystem(table, GroupStart(32) + 1));
    EXPECT_TRUE(IsSystem(table, GroupStart(33)));       // second
    EXPECT_TRUE(IsSystem(table, GroupStart(63)));       // last
    EXPECT_FALSE(IsSystem(table, GroupStart(62)));
    EXPECT_TRUE(IsSystem(table, GroupStart(49)));       // 7^2: its superblock copy only
    EXPECT_FALSE(IsSystem(table, GroupStart(49) + 1));
    EXPECT_TRUE(IsSystem(table, GroupStart(64)));
    EXPECT_TRUE(IsSystem(table, GroupStart(65)));
    EXPECT_FALSE(IsSystem(table, GroupStart(69)));      // the meta group's last would be 95
}

TEST(SystemBlocks, RangesJoinAndOwnersStayApart) {
    host::CHostMemory memory;
    CSystemBlocks table(&memory);
    ASSERT_EQ(table.Add(500, 10, 8), TARN_OK);
    ASSERT_EQ(table.Add(100, 10, 0), TARN_OK);
    ASSERT_EQ(table.Add(105, 10, 8), TARN_OK);  // overlaps another owner's: nobody's
    ASSERT_EQ(table.Add(200, 5, 8), TARN_OK);
    ASSERT_EQ(table.Add(205, 5, 8), TARN_OK);
    ASSERT_EQ(table.Add(210, 5, 0), TARN_OK);
    table.Finish();
    EXPECT_EQ(table.GetCount(), 4u);
    EXPECT_NE(table.FindOverlap(112, 1, 8), nullptr);
    EXPECT_EQ(table.FindOverlap(115, 85, 0), nullptr);
    EXPECT_EQ(table.FindOverlap(200, 10, 8), nullptr);
    EXPECT_NE(table.FindOverlap(200, 10, 0), nullptr);
    EXPECT_NE(table.FindOverlap(200, 11, 8), nullptr);  // reaches block 210
    EXPECT_NE(table.FindOverlap(0, ~0ull, 8), nullptr);
    EXPECT_EQ(table.FindOverlap(510, 1000, 0), nullptr);
    EXPECT_NE(table.FindOverlap(509, 1, 0), nullptr);
    EXPECT_EQ(table.FindOverlap(499, 1, 0), nullptr);
}

// ---- A volume ----------------------------------------------------------------------------

using dirtest::DirVolume;
using dirtest::Opened;

struct Group0 {
    u64 blockBitmap = 0;
    u64 inodeBitmap = 0;
    u64 inodeTable = 0;
    u64 descriptors = 0;
    u64 reserved = 0;  // first reserved descriptor block
};

// What dumpe2fs says of group 0.
Group0 GroupZero(const std::string& image) {
    std::string out = support::MustRun({"dumpe2fs", image}).out;
    Group0 g;
    std::smatch m;
    auto number = [&](const char* pattern) -> u64 {
        if (!std::regex_search(out, m, std::regex(pattern))) {
            ADD_FAILURE() << "dumpe2fs has no " << pattern;
            return 0;
        }
        return std::stoull(m[1]);
    };
    g.blockBitmap = number(R"(Block bitmap at (\d+))");
    g.inodeBitmap = number(R"(Inode bitmap at (\d+))");
    g.inodeTable = number(R"(Inode table at (\d+))");
    g.descriptors = number(R"(Group descriptors at (\d+))");
    g.reserved = number(R"(Reserved GDT blocks at (\d+))");
    return g;
}

u64 JournalBlock(const std::string& image) {
    std::string out = support::Debugfs(image, "bmap <8> 3");
    return std::stoull(out);
}

std::string Fsck(const std::string& image) { return support::Run({"e2fsck", "-fn", image}).out; }

// The text of e2fsck -fn from its first pass up to its fifth (bitmaps and counts).
std::string FindingsBeforePass5(const std::string& image) {
    std::string out = Fsck(image);
    size_t from = out.find("Pass 1:");
    size_t to = out.find("Pass 5:");
    if (from == std::string::npos || to == std::string::npos) return out;
    return out.substr(from, to - from);
}

std::string BlockBytes(const std::string& image, u64 block, u32 blockSize) {
    return support::ReadFile(image).substr(block * blockSize, blockSize);
}

// A clean volume whose block bitmap shows one system block free (debugfs freeb, which
// also raises the free counts): the group's bitmap is not trusted at all, nothing of the
// group is handed out, it is reported and the volume is marked as having errors. The
// volume is whole afterwards but for that bitmap, which e2fsck repairs.
TEST(SystemBlocks, AllocationNeverHandsOutSystemBlocks) {
    LEDRA_REQUIRE_TOOL("debugfs");
    struct Case {
        const char* what;
        std::function<u64(const std::string&, const Group0&)> block;
        bool unchanged;  // nothing of the volume's own writes lands there either
    } cases[] = {
        {"inode table", [](auto&, const Group0& g) { return g.inodeTable; }, false},
        {"inode table, unused part", [](auto&, const Group0& g) { return g.inodeTable + 40; }, true},
        {"block bitmap", [](auto&, const Group0& g) { return g.blockBitmap; }, false},
        {"inode bitmap", [](auto&, const Group0& g) { return g.inodeBitmap; }, false},
        {"descriptor block", [](auto&, const Group0& g) { return g.descriptors; }, false},
        {"reserved descriptor block", [](auto&, const Group0& g) { return g.reserved + 2; }, true},
        {"journal block", [](auto& image, const Group0&) { return JournalBlock(image); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::TempDir dir;
        std::string image = dir.File("fs.img");
        support::MakeImage(image, 16 << 20);
        support::Mke2fs(image, {"-t", "ext4", "-b", "1024"});
        support::DebugfsWrite(image, "mkdir keep\n");
        u64 system = c.block(image, GroupZero(image));
        ASSERT_NE(system, 0u);
        std::string before = BlockBytes(image, system, 1024);
        support::DebugfsWrite(image, "freeb " + std::to_string(system) + "\n");
        ASSERT_NE(support::Debugfs(image, "testb " + std::to_string(system)).find("not in use"), std::string::npos);
        std::string findings = FindingsBeforePass5(image);
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image), TARN_OK);
            u64 first = 0;
            u32 got = 0;
            ASSERT_EQ(volume.Super()->AllocBlocks(1, &first, &got, system), TARN_OK);
            EXPECT_EQ(got, 1u);
            EXPECT_NE(first, system);
            EXPECT_EQ(volume.Super()->GetSystemBlocks().FindOverlap(first, got, 0), nullptr);
            EXPECT_FALSE(volume.Super()->GetBlockBitmap()->IsFree(static_cast<u32>(system)));
            u32 group = static_cast<u32>((system - 1) / 8192);
            EXPECT_TRUE(volume.Super()->GetBlockBitmap()->IsGroupInvalid(group));
            EXPECT_NE((first - 1) / 8192, group) << "a block of the damaged group was handed out";
            EXPECT_NE(volume.Super()->Super()->s_state & TARN::Ledra2::EXT_STATE_ERROR_FS, 0);
            EXPECT_TRUE(volume.host.log.Contains("shows system blocks")) << c.what;
            ASSERT_EQ(volume.Super()->FreeBlocks(first, got, false), TARN_OK);
            // A big file: every block it takes is a data block.
            Opened<TARN::CFSObject> file;
            ASSERT_EQ(volume.Root()->CreateFile(TARN_STR_UTF8, "big", 3, file.Out()), TARN_OK);
            std::string data = datatest::Pattern(3 << 20, 7);
            u64 at = 0;
            u32 done = 0;
            ASSERT_EQ(static_cast<TARN::CFile*>(file.object)->Write(&at, &done, data.data(), static_cast<u32>(data.size())),
                      TARN_OK);
        }
        // The group's bitmap stays as it was (only e2fsck repairs it), and nothing else
        // is wrong: the first four passes find what they found before.
        EXPECT_EQ(FindingsBeforePass5(image), findings);
        support::Run({"e2fsck", "-fy", image});
        support::ExpectFsckClean(image);
        if (c.unchanged) {
            EXPECT_EQ(BlockBytes(image, system, 1024), before);
        }
        EXPECT_NE(support::Debugfs(image, "ls -l keep").find(".."), std::string::npos);
        EXPECT_EQ(datatest::DumpOf(image, "/big"), datatest::Pattern(3 << 20, 7));
    }
}

// Maps patched to point into the system blocks or past the volume: every way in (read,
// write, truncate, attribute reads, listings, creates, delete) is TARN_ERR_CORRUPT, the
// system block stays as it was and the volume as e2fsck saw it before.
TEST(SystemBlocks, MapsIntoSystemBlocksAreCorrupt) {
    LEDRA_REQUIRE_TOOL("debugfs");
    enum class Target { File, Dir, Attributes };
    struct Case {
        const char* what;
        bool ext2;  // block map instead of extents
        Target target;
        // The debugfs request that points the map at a block.
        std::function<std::string(u64)> patch;
        std::function<u64(const std::string&, const Group0&)> block;
        u64 readAt = 0;  // where the bad pointer's data lies
    };
    auto inodeTable = [](auto&, const Group0& g) { return g.inodeTable + 1; };
    auto extentAt = [](u64 b) { return "sif f block[5] " + std::to_string(b); };
    const std::vector<Case> cases = {
        {"extent into the inode table", false, Target::File, extentAt, inodeTable},
        {"extent into the block bitmap", false, Target::File, extentAt, [](auto&, const Group0& g) { return g.blockBitmap; }},
        {"extent into the descriptors", false, Target::File, extentAt, [](auto&, const Group0& g) { return g.descriptors; }},
        {"extent into the journal", false, Target::File, extentAt, [](auto& image, const Group0&) { return JournalBlock(image); }},
        {"extent past the volume", false, Target::File, extentAt, [](auto&, const Group0&) { return 16384 + 5; }},
        {"directory extent into the inode table", false, Target::Dir,
         [](u64 b) { return "sif d block[5] " + std::to_string(b); }, inodeTable},
        {"attribute block in the inode table", false, Target::Attributes,
         [](u64 b) { return "sif f file_acl " + std::to_string(b); }, inodeTable},
        {"direct pointer into the inode table", true, Target::File,
         [](u64 b) { return "sif f block[0] " + std::to_string(b); }, inodeTable},
        {"indirect pointer at the inode bitmap", true, Target::File,
         [](u64 b) { return "sif f block[IND] " + std::to_string(b); },
         [](auto&, const Group0& g) { return g.inodeBitmap; }, 12 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::TempDir dir;
        std::string image = dir.File("fs.img");
        support::MakeImage(image, 16 << 20);
        support::Mke2fs(image, c.ext2 ? std::vector<std::string>{"-t", "ext3", "-b", "1024"}
                                      : std::vector<std::string>{"-t", "ext4", "-b", "1024"});
        std::string local = dir.File("local");
        support::WriteFile(local, datatest::Pattern(20 * 1024, 3));
        support::DebugfsWrite(image, "write " + local + " f\nmkdir d\nwrite " + local + " d/inside\nea_set f user.a " +
                                         std::string(300, 'v') + "\n");
        u64 system = c.block(image, GroupZero(image));
        support::DebugfsWrite(image, c.patch(system) + "\n");
        std::string before = BlockBytes(image, system < 16384 ? system : 1, 1024);
        std::string fsckBefore = Fsck(image);
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image), TARN_OK);
            u64 freeBlocks = volume.Super()->GetFreeBlocks();
            if (c.target == Target::Dir) {
                Opened<TARN::CDir> d;
                u32 status = volume.Root()->OpenDir(TARN_STR_UTF8, "d", 1, d.Out());
                if (status == TARN_OK) {
                    dirtest::EngineListing(d.object, &status);
                    EXPECT_EQ(status, TARN_ERR_CORRUPT) << "listing";
                    EXPECT_EQ(d->CreateFile(TARN_STR_UTF8, "new", 3, nullptr), TARN_ERR_CORRUPT);
                } else {
                    EXPECT_EQ(status, TARN_ERR_CORRUPT);
                }
            } else {
                Opened<TARN::CFile> f;
                ASSERT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "f", 1, f.Out()), TARN_OK);
                char buffer[2048];
                u64 at = 0;
                u32 done = 0;
                if (c.target == Target::Attributes) {
                    u32 size = 0;
                    EXPECT_EQ(f->GetEa("user.a", 6, buffer, sizeof buffer, &size), TARN_ERR_CORRUPT);
                    EXPECT_EQ(f->ListEa(buffer, sizeof buffer, &size), TARN_ERR_CORRUPT);
                    EXPECT_EQ(f->SetEa("user.b", 6, "x", 1, 0), TARN_ERR_CORRUPT);
                } else {
                    at = c.readAt;
                    EXPECT_EQ(f->Read(&at, &done, buffer, sizeof buffer), TARN_ERR_CORRUPT);
                    EXPECT_EQ(f->Write(&at, &done, "changed", 7), TARN_ERR_CORRUPT);
                    if (!c.ext2) {
                        // (A block map is cut from its start: blocks before a bad pointer go.)
                        u64 size = 100;
                        EXPECT_EQ(f->SetSize(&size, 0, nullptr), TARN_ERR_CORRUPT);
                    }
                }
            }
            // The delete is refused while the name still stands.
            const char* name = c.target == Target::Dir ? "d" : "f";
            u32 status = volume.Root()->Unlink(TARN_STR_UTF8, name, 1, nullptr);
            if (c.target == Target::Dir) {
                EXPECT_NE(status, TARN_OK);  // not empty, or unreadable
            } else {
                EXPECT_EQ(status, TARN_ERR_CORRUPT);
            }
            TARN::ObjectInfo info = {};
            EXPECT_EQ(volume.Root()->GetObjectInfoByName(TARN_STR_UTF8, name, 1, &info), TARN_OK);
            EXPECT_EQ(volume.Super()->GetFreeBlocks(), freeBlocks);
            EXPECT_FALSE(volume.host.log.ErrorStatuses().empty());
        }
        EXPECT_EQ(BlockBytes(image, system < 16384 ? system : 1, 1024), before);
        EXPECT_EQ(Fsck(image), fsckBefore);
    }
}

// A delete whose free would stop halfway (an extent leaf that no longer reads as one, a
// pointer of an indirect block into the inode table after blocks before it were freed)
// is refused before the name goes: name, inode and blocks stay as they were.
TEST(SystemBlocks, AFailingDeleteKeepsTheName) {
    LEDRA_REQUIRE_TOOL("debugfs");
    struct Case {
        const char* what;
        bool ext2;
    } cases[] = {{"extent leaf zeroed", false}, {"indirect block points into the inode table", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::TempDir dir;
        std::string image = dir.File("fs.img");
        support::MakeImage(image, 8 << 20);
        support::Mke2fs(image, c.ext2 ? std::vector<std::string>{"-t", "ext2", "-b", "1024"}
                                      : std::vector<std::string>{"-t", "ext4", "-b", "1024", "-O", "^has_journal"});
        // Pieces far apart: an extent each (a tree of depth 1), or 14 mapped blocks (the
        // last two behind the single indirect block).
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image), TARN_OK);
            Opened<TARN::CFSObject> file;
            ASSERT_EQ(volume.Root()->CreateFile(TARN_STR_UTF8, "f", 1, file.Out()), TARN_OK);
            auto* f = static_cast<TARN::CFile*>(file.object);
            for (u32 i = 0; i < 14; ++i) {
                u64 at = (c.ext2 ? i : 3ull * i) * 1024;
                u32 done = 0;
                std::string piece = datatest::Pattern(1024, i);
                ASSERT_EQ(f->Write(&at, &done, piece.data(), 1024), TARN_OK);
            }
        }
        support::ExpectFsckClean(image);
        u64 recordAt = datatest::InodeRecordOffset(image, "/f", 1024);
        std::string bytes = support::ReadFile(image);
        if (c.ext2) {
            u64 indirect = TARN::LoadLe32(&bytes[recordAt + 0x28 + 12 * 4]);
            u8 pointer[4];
            TARN::StoreLe32(pointer, static_cast<u32>(GroupZero(image).inodeTable));
            support::PatchFile(image, indirect * 1024 + 4, pointer, 4);
        } else {
            ASSERT_EQ(TARN::LoadLe16(&bytes[recordAt + 0x28 + 6]), 1) << "a tree of depth 1";
            u64 leaf = TARN::LoadLe32(&bytes[recordAt + 0x28 + 16]);
            std::string zeros(1024, '\0');
            support::PatchFile(image, leaf * 1024, zeros.data(), zeros.size());
        }
        std::string fsckBefore = Fsck(image);
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image), TARN_OK);
            u64 freeBlocks = volume.Super()->GetFreeBlocks();
            u64 freeInodes = volume.Super()->GetFreeInodes();
            EXPECT_EQ(volume.Root()->Unlink(TARN_STR_UTF8, "f", 1, nullptr), TARN_ERR_CORRUPT);
            TARN::ObjectInfo info = {};
            EXPECT_EQ(volume.Root()->GetObjectInfoByName(TARN_STR_UTF8, "f", 1, &info), TARN_OK);
            EXPECT_EQ(volume.Super()->GetFreeBlocks(), freeBlocks);
            EXPECT_EQ(volume.Super()->GetFreeInodes(), freeInodes);
            // Other names still come and go.
            ASSERT_EQ(volume.Root()->CreateFile(TARN_STR_UTF8, "g", 1, nullptr), TARN_OK);
            ASSERT_EQ(volume.Root()->Unlink(TARN_STR_UTF8, "g", 1, nullptr), TARN_OK);
        }
        EXPECT_EQ(Fsck(image), fsckBefore);
        EXPECT_NE(support::Debugfs(image, "ls").find(" f "), std::string::npos);
    }
}

}  // namespace

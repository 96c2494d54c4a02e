// Damage that must stay local, through ledra-img: a directory move whose ".." cannot be
// rewritten fails before anything changes; an inode with a bad checksum is still listed
// in its directory (only opening it fails); a size past what the inode's mapping can
// hold fails the open instead of reading zeros for ever; a group whose bitmap shows its
// own metadata (or the reserved inodes) free gives nothing out, and the volume keeps the
// mark that asks for a check; a name that reaches a reserved inode is damage.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

std::string Tool() { return support::BinPath("ledra-img"); }

u64 FirstBlock(const std::string& image, const std::string& path) {
    std::string out = support::Debugfs(image, "bmap " + path + " 0");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, std::regex("(\\d+)"))) << out;
    return m.empty() ? 0 : std::stoull(m[1]);
}

// e2fsck -fn's exit code and findings.
std::string Findings(const std::string& image) {
    support::RunResult r = support::Run({"e2fsck", "-fn", image});
    return std::to_string(r.exitCode) + "\n" + r.out;
}

struct MoveDamage {
    const char* name;
    std::vector<std::string> mkfs;
    u32 offset;  // in the moved directory's first block
    std::vector<unsigned char> bytes;
};

// The ".." record of the moved directory: its inode, its length, its name; on a volume
// with metadata checksums any change also fails the block's checksum.
const MoveDamage kMoveDamage[] = {
    {"dotdot inode zero", {"-O", "^metadata_csum"}, 12, {0, 0, 0, 0}},
    {"dotdot names another directory", {"-O", "^metadata_csum"}, 12, {11, 0, 0, 0}},
    {"dotdot record length", {"-O", "^metadata_csum"}, 16, {3, 0}},
    {"dotdot name", {"-O", "^metadata_csum"}, 21, {'x'}},
    {"block checksum", {}, 12, {0, 0, 0, 0}},
};

TEST(LedraImgDamage, DirectoryMoveWithBadDotDotChangesNothing) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    for (const MoveDamage& c : kMoveDamage) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        std::string image = dir.File("v.img");
        support::MakeImage(image, 8ull << 20);
        std::vector<std::string> mkfs = {"-t", "ext4", "-b", "1024"};
        mkfs.insert(mkfs.end(), c.mkfs.begin(), c.mkfs.end());
        support::Mke2fs(image, mkfs);
        support::DebugfsWrite(image, "mkdir d1\nmkdir d1/d2\nmkdir d1/d2/inner\nmkdir other\n");
        u64 block = FirstBlock(image, "/d1/d2");
        support::PatchFile(image, block * 1024 + c.offset, c.bytes.data(), c.bytes.size());
        std::string findings = Findings(image);
        for (const std::string& to : {std::string("/moved"), std::string("/other/moved")}) {
            support::RunResult r = support::Run({Tool(), "-w", "mv", image, "/d1/d2", to});
            EXPECT_NE(r.exitCode, 0) << to;
            EXPECT_NE(r.err.find("TARN_ERR_CORRUPT"), std::string::npos) << to << ": " << r.err;
        }
        // Nothing a check can see has changed: the same findings, the same names.
        EXPECT_EQ(Findings(image), findings);
        EXPECT_EQ(support::MustRun({Tool(), "ls", image, "/"}).out, "d1\nlost+found\nother\n");
        EXPECT_EQ(support::MustRun({Tool(), "ls", image, "/d1"}).out, "d2\n");
        EXPECT_EQ(support::MustRun({Tool(), "ls", image, "/other"}).out, "");
    }
}

TEST(LedraImgDamage, InodeWithBadChecksumIsListedButNotOpened) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("v.img");
    support::MakeImage(image, 8ull << 20);
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024"});
    std::string data = dir.File("data");
    support::WriteFile(data, "content\n");
    std::string script = "mkdir d\ncd d\n";
    for (const char* name : {"a", "b", "c", "d", "e"}) script += "write " + data + " " + name + "\n";
    script += "mkdir sub\nsymlink link a\n";
    support::DebugfsWrite(image, script);
    support::DebugfsWrite(image, "sif /d/b checksum 0x1234\nsif /d/sub checksum 0x1234\n");

    EXPECT_EQ(support::MustRun({Tool(), "ls", image, "/d"}).out, "a\nb\nc\nd\ne\nlink\nsub\n");
    // The long form shows the damaged ones with what their entries hold (their type).
    std::string longForm = support::MustRun({Tool(), "ls", "-l", image, "/d"}).out;
    EXPECT_NE(longForm.find("\nd--------- "), std::string::npos) << longForm;
    EXPECT_NE(longForm.find(" e\n"), std::string::npos) << longForm;
    for (const char* damaged : {"/d/b", "/d/sub/x"}) {
        support::RunResult r = support::Run({Tool(), "cat", image, damaged});
        EXPECT_NE(r.exitCode, 0) << damaged;
        EXPECT_NE(r.err.find("TARN_ERR_CORRUPT"), std::string::npos) << damaged << ": " << r.err;
    }
    EXPECT_EQ(support::MustRun({Tool(), "cat", image, "/d/e"}).out, "content\n");
    EXPECT_EQ(support::MustRun({Tool(), "cat", image, "/d/link"}).out, "content\n");
}

struct SizeCase {
    const char* name;
    std::vector<std::string> mkfs;
    const char* size;
    bool opens;
};

// 1 KiB blocks: extents map 2^32 blocks (2^42 bytes); a block map 12 + 256 + 256^2 + 256^3
// blocks (17,247,252,480 bytes).
const SizeCase kSizeCases[] = {
    {"extents, all ones", {"-t", "ext4"}, "0xFFFFFFFFFFFFFFFF", false},
    {"extents, one past", {"-t", "ext4"}, "4398046511105", false},
    {"extents, the limit", {"-t", "ext4"}, "4398046511104", true},
    {"block map, one past", {"-t", "ext2"}, "17247252481", false},
    {"block map, the limit", {"-t", "ext2"}, "17247252480", true},
};

TEST(LedraImgDamage, SizePastTheMappingFailsTheOpen) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    for (const SizeCase& c : kSizeCases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        std::string image = dir.File("v.img");
        support::MakeImage(image, 8ull << 20);
        std::vector<std::string> mkfs = c.mkfs;
        mkfs.insert(mkfs.end(), {"-b", "1024"});
        support::Mke2fs(image, mkfs);
        std::string data = dir.File("data");
        support::WriteFile(data, "content\n");
        support::DebugfsWrite(image, "write " + data + " f\nsif f size " + std::string(c.size) + "\n");
        // The information is still there; only the open fails.
        support::RunResult stat = support::Run({Tool(), "stat", image, "/f"});
        EXPECT_EQ(stat.exitCode, 0) << stat.err;
        // head takes a few bytes of a file that opens (ledra-img then ends on the closed
        // pipe); one that does not leaves its error.
        std::string err = dir.File("err");
        std::string out = dir.File("out");
        support::Run({"sh", "-c", "'" + Tool() + "' cat '" + image + "' /f 2>'" + err + "' | head -c 16 >'" + out + "'"});
        std::string errors = support::ReadFile(err);
        if (c.opens) {
            EXPECT_EQ(errors.find("TARN_ERR_CORRUPT"), std::string::npos) << errors;
            EXPECT_EQ(support::ReadFile(out), std::string("content\n") + std::string(8, '\0'));
        } else {
            EXPECT_NE(errors.find("TARN_ERR_CORRUPT"), std::string::npos) << errors;
            EXPECT_EQ(support::ReadFile(out), "");
        }
    }
}

// The text of e2fsck -fn from its first pass up to its fifth: the findings of the inodes,
// the directories and the links, apart from the bitmaps and the counts.
std::string FindingsBeforePass5(const std::string& image) {
    std::string out = support::Run({"e2fsck", "-fn", image}).out;
    size_t from = out.find("Pass 1:");
    size_t to = out.find("Pass 5:");
    EXPECT_NE(from, std::string::npos) << out;
    EXPECT_NE(to, std::string::npos) << out;
    if (from == std::string::npos || to == std::string::npos) return out;
    return out.substr(from, to - from);
}

u64 GroupField(const std::string& image, const std::string& pattern, u32 group) {
    std::string out = support::MustRun({"dumpe2fs", image}).out;
    std::regex re(pattern + " at (\\d+)");
    u32 n = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it, ++n)
        if (n == group) return std::stoull((*it)[1]);
    ADD_FAILURE() << "no " << pattern << " of group " << group;
    return 0;
}

struct BitmapDamage {
    const char* name;
    u64 size;            // of the ext2 volume, 1 KiB blocks, 8192 per group
    const char* bitmap;  // "Block bitmap" or "Inode bitmap" of group 0, zeroed
    std::vector<std::string> request;  // after -w VOL
    bool succeeds;
};

// Zeroed bitmaps show every file of the group free: without the layout check a new file's
// blocks go over the root directory, the resize inode and the files (a one-group volume),
// and a new inode over lost+found.
TEST(LedraImgDamage, GroupWhoseBitmapShowsItsMetadataFreeGivesNothingOut) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    const BitmapDamage cases[] = {
        {"one group, block bitmap", 4ull << 20, "Block bitmap", {"put", "LOCAL", "/f.bin"}, false},
        {"two groups, block bitmap of the first", 16ull << 20, "Block bitmap", {"put", "LOCAL", "/f.bin"}, true},
        {"two groups, inode bitmap of the first", 16ull << 20, "Inode bitmap", {"mkdir", "/new"}, true},
    };
    for (const BitmapDamage& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        std::string image = dir.File("v.img");
        support::MakeImage(image, c.size);
        support::Mke2fs(image, {"-t", "ext2", "-b", "1024"});
        std::string a = dir.File("a"), b = dir.File("b"), local = dir.File("f.bin");
        support::WriteFile(a, support::Pattern(40000, 1));
        support::WriteFile(b, support::Pattern(70000, 2));
        support::WriteFile(local, support::Pattern(200000, 3));
        support::DebugfsWrite(image, "write " + a + " a\nmkdir d\nwrite " + b + " d/b\n");
        u64 bitmap = GroupField(image, c.bitmap, 0);
        ASSERT_NE(bitmap, 0u);
        std::string zeros(1024, '\0');
        support::PatchFile(image, bitmap * 1024, zeros.data(), zeros.size());
        std::string findings = FindingsBeforePass5(image);

        std::vector<std::string> args = {Tool(), "-w"};
        args.push_back(c.request[0]);
        args.push_back(image);
        for (size_t i = 1; i < c.request.size(); ++i) args.push_back(c.request[i] == "LOCAL" ? local : c.request[i]);
        support::RunResult r = support::Run(args);
        EXPECT_EQ(r.exitCode == 0, c.succeeds) << r.err;
        if (!c.succeeds) {
            EXPECT_NE(r.err.find("TARN_ERR_NO_SPACE"), std::string::npos) << r.err;
        }

        // Nothing was written over: the same findings but for the bitmaps, the files and
        // folders whole, and the volume marked as having errors.
        EXPECT_EQ(FindingsBeforePass5(image), findings);
        EXPECT_NE(support::DumpeField(image, "Filesystem state").find("with errors"), std::string::npos);
        EXPECT_TRUE(support::MustRun({Tool(), "cat", image, "/a"}).out == support::Pattern(40000, 1)) << "/a differs";
        EXPECT_TRUE(support::MustRun({Tool(), "cat", image, "/d/b"}).out == support::Pattern(70000, 2)) << "/d/b differs";
        EXPECT_EQ(support::MustRun({Tool(), "ls", image, "/lost+found"}).out, "");
        // What e2fsck then repairs leaves everything as it was, and the new file or folder.
        support::Run({"e2fsck", "-fy", image});
        support::ExpectFsckClean(image);
        EXPECT_TRUE(support::MustRun({Tool(), "cat", image, "/a"}).out == support::Pattern(40000, 1)) << "/a differs";
        EXPECT_TRUE(support::MustRun({Tool(), "cat", image, "/d/b"}).out == support::Pattern(70000, 2)) << "/d/b differs";
        if (c.succeeds && c.request[0] == "put") {
            EXPECT_TRUE(support::MustRun({Tool(), "cat", image, "/f.bin"}).out == support::Pattern(200000, 3)) << "/f.bin differs";
        }
        if (c.succeeds && c.request[0] == "mkdir") {
            EXPECT_EQ(support::MustRun({Tool(), "ls", image, "/new"}).out, "");
        }
    }
}

// A name in the root that reaches the journal's inode (below s_first_ino): listed from its
// entry, but every way through it is refused and the journal stays as it was.
TEST(LedraImgDamage, NameOfAReservedInodeIsDamage) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    std::string image = dir.File("v.img");
    support::MakeImage(image, 8ull << 20);
    support::Mke2fs(image, {"-t", "ext4", "-b", "1024"});
    std::string local = dir.File("local");
    support::WriteFile(local, support::Pattern(12 * 1024, 5));
    support::DebugfsWrite(image, "mkdir d\nln <8> jnl\nln <7> d/resize\n");
    std::string journal = support::Debugfs(image, "cat <8>");
    std::string resize = support::Debugfs(image, "stat <7>");
    std::string findings = Findings(image);

    EXPECT_EQ(support::MustRun({Tool(), "ls", image, "/"}).out, "d\njnl\nlost+found\n");
    const std::vector<std::vector<std::string>> requests = {
        {"cat", "/jnl"},
        {"stat", "/jnl"},
        {"cat", "/d/resize"},
        {"-w", "put", "LOCAL", "/jnl"},
        {"-w", "truncate", "/jnl", "0"},
        {"-w", "rm", "/jnl"},
        {"-w", "rm", "/d/resize"},
        {"-w", "mv", "/jnl", "/d/moved"},
        {"-w", "ln", "/jnl", "/second"},
    };
    for (const auto& request : requests) {
        std::vector<std::string> args = {Tool()};
        size_t i = 0;
        if (request[0] == "-w") args.push_back(request[i++]);
        args.push_back(request[i++]);
        args.push_back(image);
        for (; i < request.size(); ++i) args.push_back(request[i] == "LOCAL" ? local : request[i]);
        support::RunResult r = support::Run(args);
        EXPECT_NE(r.exitCode, 0) << request[request[0] == "-w" ? 1 : 0] << " " << request.back();
        EXPECT_NE(r.err.find("TARN_ERR_CORRUPT"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(support::Debugfs(image, "cat <8>") == journal) << "the journal changed";
    EXPECT_EQ(support::Debugfs(image, "stat <7>"), resize);
    EXPECT_EQ(Findings(image), findings);
    EXPECT_EQ(support::MustRun({Tool(), "ls", image, "/"}).out, "d\njnl\nlost+found\n");
}

}  // namespace

// The order of a volume's writes: a crash after any prefix of them (the device refusing
// every write from the nth on) leaves at most leaked blocks and inodes, never a name of a
// missing inode, a block in use but free in its bitmap, or a wrong link count (for a
// rename, a count below the names; one above them is a leak). The work removes a file,
// grows another one (new data, index and extent blocks), creates a third, shrinks the
// second again and is then flushed, as a program's fsync would. With a cache of a few
// blocks the work evicts dirty blocks all along, and the order must hold there too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dirvolume.h"
#include "unixfs/unixblock.h"

namespace {

using dirtest::DirVolume;

struct OrderCase {
    const char* name;
    std::vector<std::string> mke2fs;
    u32 cachedBlocks = 0;  // the released blocks the cache keeps; 0: its usual size
    // The images opened as the service opens a drive: without the system's cache, in units
    // of 4 KiB, so that nothing read back can come from the page cache and writes of part
    // of a unit go through the drive's read-modify-write.
    bool uncached = false;
};

class WriteOrder : public dirtest::MaybeUncachedTest<OrderCase> {};

// The case's cache size, where it names one.
void SetCache(DirVolume& volume, const OrderCase& order) {
    if (order.cachedBlocks != 0) volume.fs->GetSuperBlock()->SetReleasedLimit(order.cachedBlocks);
}

// A fresh image of 8 MiB, made by mke2fs with the options given.
std::string FreshImage(support::TempDir& dir, const std::vector<std::string>& mke2fs,
                       const char* name = "pristine.img") {
    std::string image = dir.File(name);
    support::MakeImage(image, 8 << 20);
    support::Mke2fs(image, mke2fs);
    return image;
}

// Runs the work; statuses are not checked (once the device fails, the work fails too).
void Work(DirVolume& volume) {
    TARN::CDir* root = volume.Root();
    (void)root->Unlink(TARN_STR_UTF8, "old", 3, nullptr);
    {
        dirtest::Opened<TARN::CFile> grown;
        if (root->OpenFile(TARN_STR_UTF8, "grown", 5, grown.Out()) == TARN_OK) {
            std::string data = support::Pattern(300 * 1024, 11);
            u64 offset = 4096;
            u32 done = 0;
            (void)grown->Write(&offset, &done, data.data(), static_cast<u32>(data.size()));
        }
    }
    TARN::CFSObject* made = nullptr;
    if (root->Create(TARN_STR_UTF8, "new", 3, 0x81A4, 0, 0, "fresh", 5, &made) == TARN_OK) (void)made->Flush(1);
    {
        dirtest::Opened<TARN::CFile> shrunk;
        if (root->OpenFile(TARN_STR_UTF8, "cut", 3, shrunk.Out()) == TARN_OK) {
            u64 size = 5000;
            (void)shrunk->SetSize(&size, 0, nullptr);
        }
    }
    (void)volume.fs->Flush(1);
}

// The group counts e2fsck finds above what it counts itself: a descriptor that calls
// blocks or inodes free which are still in use. Each crash in that state raises the counts
// further, until one passes its group's size and the volume is refused at mount.
std::string FreeCountsAboveTheTruth(const std::string& image) {
    support::RunResult r = support::Run({"e2fsck", "-fn", image});
    static const std::regex kWrong(R"(^Free (blocks|inodes) count wrong for group #[0-9]+ \(([0-9]+), counted=([0-9]+)\)\.$)");
    std::istringstream lines(r.out + r.err);
    std::string line, above;
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_match(line, m, kWrong) && std::stoull(m[2]) > std::stoull(m[3])) above += line + "\n";
    return above;
}

TEST_P(WriteOrder, ACrashAfterAnyWriteLeavesAtMostLeaks) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string pristine = FreshImage(dir, GetParam().mke2fs);
    support::WriteFile(dir.File("old"), support::Pattern(200 * 1024, 1));
    support::WriteFile(dir.File("grown"), support::Pattern(4096, 2));
    support::WriteFile(dir.File("cut"), support::Pattern(400 * 1024, 3));
    support::DebugfsWrite(pristine, "write " + dir.File("old") + " old\nwrite " + dir.File("grown") +
                                        " grown\nwrite " + dir.File("cut") + " cut\n");
    support::ExpectFsckClean(pristine);
    const OrderCase& order = GetParam();
    dirtest::CrashAfterEachWrite(
        support::ReadFile(pristine), dir.File("fs.img"),
        [&order](DirVolume& volume) {
            SetCache(volume, order);
            Work(volume);
        },
        [](const std::string& image) {
            EXPECT_EQ(support::FsckBeyondLeaks(image), "");
            EXPECT_EQ(FreeCountsAboveTheTruth(image), "");
        });
}

// Created names reach the disk behind their inodes by the next flush at the latest: a
// crash right after a flush (nothing more written) leaves every name made so far, and at
// most leaks; a crash without one leaves at most leaks and the names whose creates grew
// the directory (those write their own steps). The names are long enough that the root
// directory grows, becomes indexed and splits its leaves on the way; a fast symbolic link
// and a directory are made too.
TEST_P(WriteOrder, CreatedNamesAreOnTheDiskWhenAFlushReturns) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "flushed" : "not flushed");
    support::TempDir dir;
    std::string image = FreshImage(dir, GetParam().mke2fs, "fs.img");
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) names.push_back("file-" + std::to_string(i) + "-" + std::string(100, 'n'));
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        SetCache(volume, GetParam());
        TARN::CDir* root = volume.Root();
        for (const std::string& name : names) {
            TARN::CFSObject* made = nullptr;
            ASSERT_EQ(root->Create(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), 0x81A4, 0, 0, nullptr,
                                   0, &made),
                      TARN_OK)
                << name;
        }
        TARN::CFSObject* link = nullptr;
        ASSERT_EQ(root->Create(TARN_STR_UTF8, "link", 4, 0xA1FF, 0, 0, "target", 6, &link), TARN_OK);
        TARN::CFSObject* sub = nullptr;
        ASSERT_EQ(root->Create(TARN_STR_UTF8, "sub", 3, 0x41ED, 0, 0, nullptr, 0, &sub), TARN_OK);
        if (flushed) {
            ASSERT_EQ(volume.fs->Flush(1), TARN_OK);
        }
        volume.Crash();
    }
    ASSERT_EQ(support::FsckBeyondLeaks(image), "");
    if (!flushed) continue;
    std::string listing = support::Debugfs(image, "ls -l /");
    names.push_back("link");
    names.push_back("sub");
    for (const std::string& name : names) EXPECT_NE(listing.find(" " + name + "\n"), std::string::npos) << name;
  }
}

// A new directory: Create itself writes nothing (the write-back's batch takes it); a
// crash after any write of the flush that follows leaves at most leaks (the directory
// unconnected, its parent's count not yet raised), and the directory with its first block
// and records is on the disk when the flush returns. No block is written twice on the
// way (a bitmap whose new bits went out with the allocations is not written again as it
// is).
TEST_P(WriteOrder, ADirectoryIsMadeInOrderWithEachBlockWrittenOnce) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string pristine = FreshImage(dir, GetParam().mke2fs);
    support::DebugfsWrite(pristine, "mkdir parent\nmkdir parent/older\n");
    const OrderCase& order = GetParam();
    // The volume's writes during the Create and the flush after it, by block.
    std::map<u64, int> times;
    auto mkdir = [&order, &times](DirVolume& volume) {
        SetCache(volume, order);
        dirtest::Opened<TARN::CDir> parent;
        if (volume.Root()->OpenDir(TARN_STR_UTF8, "parent", 6, parent.Out()) != TARN_OK) return;
        size_t before = volume.failing->written.size();
        TARN::CFSObject* made = nullptr;
        u32 status = parent->Create(TARN_STR_UTF8, "made", 4, 0x41ED, 0, 0, nullptr, 0, &made);
        if (order.cachedBlocks == 0) {
            EXPECT_EQ(volume.failing->written.size(), before);
        }
        if (status == TARN_OK) (void)made->Flush(1);
        (void)volume.fs->Flush(1);
        u32 blockSize = volume.Super()->GetBlockSize();
        for (size_t i = before; i < volume.failing->written.size(); ++i) {
            const auto& span = volume.failing->written[i];
            for (u64 b = span.offset / blockSize; b * blockSize < span.offset + span.length; ++b) ++times[b];
        }
    };
    dirtest::CrashAfterEachWrite(
        support::ReadFile(pristine), dir.File("fs.img"),
        [&](DirVolume& volume) {
            times.clear();
            mkdir(volume);
            // A cache of a few blocks writes the volume back as it evicts.
            if (order.cachedBlocks == 0) {
                for (const auto& [block, count] : times) EXPECT_EQ(count, 1) << "block " << block;
            }
        },
        [](const std::string& image) { EXPECT_EQ(support::FsckBeyondLeaks(image), ""); },
        [](const std::string& image) {
            EXPECT_NE(support::Debugfs(image, "ls -l /parent").find(" made\n"), std::string::npos);
        });
    // Made and then crashed with nothing more written: at most leaks (here, nothing
    // written at all).
    std::string image = dir.File("made.img");
    support::WriteFile(image, support::ReadFile(pristine));
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        SetCache(volume, order);
        dirtest::Opened<TARN::CDir> parent;
        ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "parent", 6, parent.Out()), TARN_OK);
        TARN::CFSObject* made = nullptr;
        ASSERT_EQ(parent->Create(TARN_STR_UTF8, "made", 4, 0x41ED, 0, 0, nullptr, 0, &made), TARN_OK);
        parent.object = nullptr;  // dropped with the volume, unflushed
        volume.Crash();
    }
    EXPECT_EQ(support::FsckBeyondLeaks(image), "");
}

// Appends 64 KiB to a file of 8 KiB and closes it: its record (in memory and in its
// cached table block) then maps new blocks (data, and an indirect block on a volume
// without extents) whose bitmap bits are not on the disk yet, so the record itself must
// not reach the disk ahead of them. (The file maps no indirect block before: an indirect
// block already on the disk would take the new blocks in the write-back ahead of the
// record's new size.)
void Grow(TARN::CDir* dir, const char* name, u32 seed) {
    dirtest::Opened<TARN::CFile> file;
    if (dir->OpenFile(TARN_STR_UTF8, name, static_cast<u32>(std::strlen(name)), file.Out()) != TARN_OK) return;
    std::string data = support::Pattern(64 * 1024, seed);
    u64 offset = 8 * 1024;
    u32 done = 0;
    (void)file->Write(&offset, &done, data.data(), static_cast<u32>(data.size()));
}

std::string Grown(u32 seed, u32 added) { return support::Pattern(8 * 1024, seed) + support::Pattern(64 * 1024, added); }

// The work, then a flush as a program's fsync would, crashed after each of its writes:
// at most leaks, a count above the names of a file still named among them. whole, where
// given, checks the image the whole run left.
// e2fsck -p on a crash state: "" when it mends it without asking. A removal (an unlink,
// also the one the service makes of a name a rename then replaces) takes its name off the
// disk ahead of its freed record: between those writes e2fsck -p stops for the removed
// inode (unattached with its data, or an unconnected folder), and for it alone. Such
// states of the inodes in removed are counted in *window, not refused.
std::string PreenRefusal(const std::string& image, const std::vector<std::string>& removed = {},
                         int* window = nullptr) {
    std::string refused = support::FsckPreenRefuses(image);
    for (const std::string& number : removed) {
        if (refused.find("Unattached inode " + number + "\n") == std::string::npos &&
            refused.find("Unconnected directory inode " + number + " ") == std::string::npos)
            continue;
        if (window != nullptr) ++*window;
        return "";
    }
    return refused;
}

// The inode number a name has in a directory, as text (debugfs).
std::string NumberOf(const std::string& image, const std::string& dir, const std::string& name) {
    return std::to_string(dirtest::DebugfsListing(image, dir)[name].inode);
}

// The volume kinds whose crash sweeps also run e2fsck -p on every state (one more e2fsck
// run each): the volume the service uses, and one whose small cache evicts in the middle.
bool PreenSweep(const OrderCase& order) {
    return std::string(order.name) == "ext4_uncached" || std::string(order.name) == "ext2_small_cache";
}

// What a crash state of CrashAfterEachWriteOfFlushed must also pass: e2fsck -p mends it,
// but for the removal window of the inodes in removed (counted in window).
struct Preen {
    explicit Preen(bool check = false, std::vector<std::string> numbers = {}, int* count = nullptr)
        : on(check), removed(std::move(numbers)), window(count) {}
    bool on;
    std::vector<std::string> removed;
    int* window;
};

void CrashAfterEachWriteOfFlushed(const std::string& pristine, const std::string& image,
                                  const std::function<void(DirVolume&)>& work,
                                  const std::function<void(const std::string&)>& whole = {}, const Preen& preen = Preen()) {
    dirtest::CrashAfterEachWrite(
        support::ReadFile(pristine), image,
        [&](DirVolume& volume) {
            work(volume);
            (void)volume.fs->Flush(1);
        },
        [&preen](const std::string& crashed) {
            EXPECT_EQ(support::FsckBeyondLeaks(crashed, true), "");
            if (preen.on) {
                EXPECT_EQ(PreenRefusal(crashed, preen.removed, preen.window), "");
            }
        },
        whole);
}

// Whether debugfs lists the name in the directory with an inode (it lists a freed first
// slot of a block too, with inode 0).
bool Named(const std::string& image, const std::string& dir, const std::string& name) {
    dirtest::Listing listing = dirtest::DebugfsListing(image, dir);
    auto found = listing.find(name);
    return found != listing.end() && found->second.inode != 0;
}

// A hard link's raised count reaches the disk before its name, and alone: the file was
// just grown, so its record maps blocks whose bits are still only in memory. A crash
// after any write leaves the count at or above the names and at most leaks; once
// CreateHardLink returns, the name is on the disk. Links in the file's own directory and
// in another one.
TEST_P(WriteOrder, AHardLinkNeverHasMoreNamesThanLinks) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string pristine = FreshImage(dir, GetParam().mke2fs);
    support::WriteFile(dir.File("doc"), support::Pattern(8 * 1024, 4));
    support::DebugfsWrite(pristine, "write " + dir.File("doc") + " doc\nmkdir sub\n");
    const OrderCase& order = GetParam();
    auto links = [&order](DirVolume& volume) {
        SetCache(volume, order);
        TARN::CDir* root = volume.Root();
        Grow(root, "doc", 7);
        dirtest::Opened<TARN::CDir> sub;
        dirtest::Opened<TARN::CFile> doc;
        if (root->OpenDir(TARN_STR_UTF8, "sub", 3, sub.Out()) != TARN_OK) return;
        if (root->OpenFile(TARN_STR_UTF8, "doc", 3, doc.Out()) != TARN_OK) return;
        if (root->CreateHardLink(doc.object, TARN_STR_UTF8, "doc.link", 8) != TARN_OK) return;
        (void)sub->CreateHardLink(doc.object, TARN_STR_UTF8, "doc", 3);
    };
    CrashAfterEachWriteOfFlushed(pristine, dir.File("fs.img"), links,
        [](const std::string& image) {
            for (const char* path : {"/doc", "/doc.link", "/sub/doc"})
                EXPECT_TRUE(support::Debugfs(image, std::string("cat ") + path) == Grown(4, 7)) << path;
            EXPECT_NE(support::Debugfs(image, "stat /doc").find("Links: 3"), std::string::npos);
        });
    // Linked, then crashed with nothing more written: both new names stand.
    std::string image = dir.File("linked.img");
    dirtest::CrashRightAfter(support::ReadFile(pristine), image, links);
    EXPECT_EQ(support::FsckBeyondLeaks(image, true), "");
    EXPECT_TRUE(Named(image, "/", "doc.link"));
    EXPECT_TRUE(Named(image, "/sub", "doc"));
}

// A hard link's raised count went to the disk past the cache; then a name leaves an inline
// directory whose record shares the file's table block, and the directory's entries go to
// the disk in its record. That write must not take the file's count back down while both
// of its names are on the disk. A crash after any write, or right after the unlink,
// leaves the count at or above the names.
TEST(WriteOrderInline, ARaisedCountStaysWhenAnInlineDirectoryWritesItsTableBlock) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string pristine = FreshImage(dir, {"-t", "ext4", "-b", "4096", "-O", "^has_journal,inline_data"});
    support::WriteFile(dir.File("doc"), support::Pattern(3000, 4));
    // Inodes 12 (doc), 13 (d, inline) and 14 (d/x) share a table block.
    support::DebugfsWrite(pristine, "write " + dir.File("doc") + " doc\nmkdir d\nwrite " + dir.File("doc") + " d/x\n");
    ASSERT_NE(support::Debugfs(pristine, "stat /d").find("Flags: 0x10000000"), std::string::npos);
    auto work = [](DirVolume& volume) {
        TARN::CDir* root = volume.Root();
        dirtest::Opened<TARN::CFile> doc;
        dirtest::Opened<TARN::CDir> d;
        if (root->OpenFile(TARN_STR_UTF8, "doc", 3, doc.Out()) != TARN_OK) return;
        if (root->OpenDir(TARN_STR_UTF8, "d", 1, d.Out()) != TARN_OK) return;
        if (root->CreateHardLink(doc.object, TARN_STR_UTF8, "doc.link", 8) != TARN_OK) return;
        (void)d->Unlink(TARN_STR_UTF8, "x", 1, nullptr);
    };
    CrashAfterEachWriteOfFlushed(pristine, dir.File("fs.img"), work,
        [](const std::string& image) {
            EXPECT_NE(support::Debugfs(image, "stat /doc").find("Links: 2"), std::string::npos);
            EXPECT_FALSE(Named(image, "/d", "x"));
        });
    std::string image = dir.File("unlinked.img");
    dirtest::CrashRightAfter(support::ReadFile(pristine), image, work);
    EXPECT_EQ(support::FsckBeyondLeaks(image, true), "");
    EXPECT_TRUE(Named(image, "/", "doc.link"));
    EXPECT_FALSE(Named(image, "/d", "x"));
}

// i_size of a file or directory as debugfs tells it; 0 when it does not.
u64 DebugfsSize(const std::string& image, const std::string& path) {
    std::smatch size;
    std::string stat = support::Debugfs(image, "stat \"" + path + "\"");
    return std::regex_search(stat, size, std::regex(R"(Size: ([0-9]+))")) ? std::stoull(size[1]) : 0;
}

// A rename over an existing file, as the service makes one: the target's name goes
// (Unlink), then the file is renamed onto it, in its own directory and then into another
// one. The moved file was just grown (its record maps blocks whose bits are only in
// memory) and the replaced files' blocks and inodes are freed in memory only: a crash
// after any write leaves the moved file's count at or above its names and at most leaks,
// and e2fsck -p mends it without asking, except in the replaced files' own removal windows
// (a few writes each: the name off the disk, the freed record not yet), where it stops for
// the unattached inode. Once Rename returns, only the new name is on the disk.
TEST_P(WriteOrder, ARenameOverAFileNeverHasMoreNamesThanLinks) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string pristine = FreshImage(dir, GetParam().mke2fs);
    support::WriteFile(dir.File("doc"), support::Pattern(8 * 1024, 4));
    support::WriteFile(dir.File("old"), support::Pattern(200 * 1024, 6));
    support::WriteFile(dir.File("two"), support::Pattern(3000, 5));
    support::DebugfsWrite(pristine, "write " + dir.File("doc") + " doc\nwrite " + dir.File("old") +
                                        " old\nmkdir sub\nwrite " + dir.File("two") + " sub/two\n");
    support::ExpectFsckClean(pristine);
    const OrderCase& order = GetParam();
    auto replace = [&order](DirVolume& volume) {
        SetCache(volume, order);
        TARN::CDir* root = volume.Root();
        Grow(root, "doc", 7);
        dirtest::Opened<TARN::CDir> sub;
        if (root->OpenDir(TARN_STR_UTF8, "sub", 3, sub.Out()) != TARN_OK) return;
        if (root->Unlink(TARN_STR_UTF8, "old", 3, nullptr) != TARN_OK) return;
        if (root->Rename(TARN_STR_UTF8, "doc", 3, nullptr, root, "old", 3) != TARN_OK) return;
        if (sub->Unlink(TARN_STR_UTF8, "two", 3, nullptr) != TARN_OK) return;
        (void)root->Rename(TARN_STR_UTF8, "old", 3, nullptr, sub.object, "two", 3);
    };
    auto check = [](const std::string& image) { EXPECT_EQ(support::FsckBeyondLeaks(image, true), ""); };
    // Every crash state is one e2fsck -p mends, but for the replaced files' removals.
    int window = 0;
    CrashAfterEachWriteOfFlushed(pristine, dir.File("fs.img"), replace,
        [](const std::string& image) {
            EXPECT_TRUE(support::Debugfs(image, "cat /sub/two") == Grown(4, 7));
            EXPECT_NE(support::Debugfs(image, "stat /sub/two").find("Links: 1"), std::string::npos);
        },
        Preen(PreenSweep(order), {NumberOf(pristine, "/", "old"), NumberOf(pristine, "/sub", "two")}, &window));
    if (PreenSweep(order)) std::cout << "[ states   ] removal window: " << window << "\n";
    EXPECT_LE(window, 4);
    // Replaced, then crashed with nothing more written: the file under its last name only,
    // its count what its names are (a count left above them would make a later unlink
    // leave an unattached inode holding the data, which e2fsck -p stops for).
    std::string image = dir.File("replaced.img");
    dirtest::CrashRightAfter(support::ReadFile(pristine), image, replace);
    check(image);
    EXPECT_EQ(support::FsckBeyondLeaks(image), "");
    EXPECT_EQ(support::FsckPreenRefuses(image), "");
    for (const char* gone : {"doc", "old"}) EXPECT_FALSE(Named(image, "/", gone)) << gone;
    EXPECT_TRUE(Named(image, "/sub", "two"));
}

// A rename into a directory whose blocks are all full: the directory grows (a new block,
// or a split leaf and its index) and the new name goes out with the whole volume in the
// write-back's order, behind the raised count. A crash after any write leaves the count
// at or above the names and at most leaks.
TEST_P(WriteOrder, ARenameIntoAFullDirectoryNeverHasMoreNamesThanLinks) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("dumpe2fs");
    support::TempDir dir;
    std::string pristine = FreshImage(dir, GetParam().mke2fs);
    u32 blockSize = static_cast<u32>(std::stoul(support::DumpeField(pristine, "Block size")));
    // Entries of 100-byte names take 108 bytes; the first block also holds "." and ".."
    // (24 bytes). Made in order, every block but the last is full; this many fill the
    // last one too, with less than 108 bytes left in each.
    u32 entries = (blockSize - 24) / 108 + (blockSize == 1024 ? 1024 / 108 : 0);
    support::WriteFile(dir.File("doc"), support::Pattern(8 * 1024, 4));
    support::WriteFile(dir.File("empty"), "");
    std::string script = "write " + dir.File("doc") + " doc\nmkdir full\n";
    for (u32 i = 0; i < entries; ++i) script += "write " + dir.File("empty") + " full/" + dirtest::Name(100, 'f', i) + "\n";
    support::DebugfsWrite(pristine, script);
    support::ExpectFsckClean(pristine);
    const u64 sizeBefore = DebugfsSize(pristine, "/full");
    const std::string moved = dirtest::Name(100, 'm');
    const OrderCase& order = GetParam();
    auto rename = [&order, &moved](DirVolume& volume) {
        SetCache(volume, order);
        TARN::CDir* root = volume.Root();
        Grow(root, "doc", 7);
        dirtest::Opened<TARN::CDir> full;
        if (root->OpenDir(TARN_STR_UTF8, "full", 4, full.Out()) != TARN_OK) return;
        (void)root->Rename(TARN_STR_UTF8, "doc", 3, nullptr, full.object, moved.data(), static_cast<u32>(moved.size()));
    };
    CrashAfterEachWriteOfFlushed(pristine, dir.File("fs.img"), rename,
        [&](const std::string& image) {
            EXPECT_TRUE(support::Debugfs(image, "cat \"/full/" + moved + "\"") == Grown(4, 7));
            // The rename took the path of a directory that grows.
            EXPECT_GT(DebugfsSize(image, "/full"), sizeBefore);
        });
}

// What a rename and a hard link write: within a directory whose block of the old name
// has room for the new one, nothing (that block waits for the write-back); otherwise the file's raised count alone (its
// table block as the disk holds it, only the count and the record's checksum changed,
// while its record in memory maps blocks not yet on the disk), the new name's block and,
// for a rename, the old name's block and then the count lowered again the same way, so
// that the disk never keeps a count above the names past the call; never a flush of the
// device.
TEST_P(WriteOrder, ARenameWritesItsRaisedCountAndItsNamesOnly) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("dumpe2fs");
    // A cache of a few blocks writes the whole volume back as it evicts.
    if (GetParam().cachedBlocks != 0) return;
    support::TempDir dir;
    std::string image = FreshImage(dir, GetParam().mke2fs, "fs.img");
    support::WriteFile(dir.File("doc"), support::Pattern(8 * 1024, 4));
    support::WriteFile(dir.File("two"), support::Pattern(8 * 1024, 5));
    support::DebugfsWrite(image, "write " + dir.File("doc") + " doc\nwrite " + dir.File("two") + " two\nmkdir sub\n");
    const std::string pristine = support::ReadFile(image);
    u64 blockSize = std::stoull(support::DumpeField(image, "Block size"));
    std::smatch at;
    std::string imap = support::Debugfs(image, "imap /doc");
    ASSERT_TRUE(std::regex_search(imap, at, std::regex(R"(located at block ([0-9]+), offset 0x([0-9a-f]+))"))) << imap;
    const u64 table = std::stoull(at[1]);
    const u64 record = table * blockSize + std::stoull(at[2], nullptr, 16);
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        TARN::CDir* root = volume.Root();
        Grow(root, "doc", 7);
        Grow(root, "two", 8);
        dirtest::Opened<TARN::CDir> sub;
        ASSERT_EQ(root->OpenDir(TARN_STR_UTF8, "sub", 3, sub.Out()), TARN_OK);
        auto since = [&volume](u64 writes, u64 flushes) {
            return std::make_pair(volume.failing->writes - writes, volume.failing->flushes - flushes);
        };
        u64 writes = volume.failing->writes;
        u64 flushes = volume.failing->flushes;
        // Within the directory, the new name fits the old one's block: that block, with
        // both names changed, waits for the write-back (nothing written now), and no count.
        ASSERT_EQ(root->Rename(TARN_STR_UTF8, "doc", 3, nullptr, root, "doc.new", 7), TARN_OK);
        EXPECT_EQ(since(writes, flushes), std::make_pair(u64{0}, u64{0}));
        EXPECT_TRUE(support::ReadFile(image).substr(table * blockSize, blockSize) ==
                    pristine.substr(table * blockSize, blockSize));

        // Into another directory: the raised count, the two names, the lowered count.
        writes = volume.failing->writes;
        flushes = volume.failing->flushes;
        volume.failing->keepData = true;
        ASSERT_EQ(root->Rename(TARN_STR_UTF8, "doc.new", 7, nullptr, sub.object, "doc", 3), TARN_OK);
        EXPECT_EQ(since(writes, flushes), std::make_pair(u64{4}, u64{0}));
        ASSERT_GE(volume.failing->written.size(), 4u);
        // The table block as each count went out: the record's count (and checksum)
        // changed, nothing else; raised to 2 first, back to 1 last.
        const std::vector<u64> allowed = {0x1A, 0x1B, 0x7C, 0x7D, 0x82, 0x83};
        const size_t last = volume.failing->written.size() - 1;
        for (size_t at : {last - 3, last}) {
            SCOPED_TRACE(at == last ? "lowered" : "raised");
            const auto& count = volume.failing->written[at];
            EXPECT_EQ(count.offset, table * blockSize);
            ASSERT_EQ(count.length, blockSize);
            ASSERT_EQ(count.data.size(), blockSize);
            for (u64 b = 0; b < blockSize; ++b) {
                if (count.data[b] == pristine[table * blockSize + b]) continue;
                u64 in = table * blockSize + b;
                bool field = in >= record && std::find(allowed.begin(), allowed.end(), in - record) != allowed.end();
                EXPECT_TRUE(field) << "byte " << b << " of the table block changed";
            }
            EXPECT_EQ(static_cast<u8>(count.data[record - table * blockSize + 0x1A]), at == last ? 1 : 2);
            EXPECT_EQ(static_cast<u8>(count.data[record - table * blockSize + 0x1B]), 0);
        }
        volume.failing->keepData = false;
        EXPECT_TRUE(support::ReadFile(image).substr(table * blockSize, blockSize) ==
                    pristine.substr(table * blockSize, blockSize));

        writes = volume.failing->writes;
        flushes = volume.failing->flushes;
        dirtest::Opened<TARN::CFile> two;
        ASSERT_EQ(root->OpenFile(TARN_STR_UTF8, "two", 3, two.Out()), TARN_OK);
        ASSERT_EQ(sub->CreateHardLink(two.object, TARN_STR_UTF8, "two", 3), TARN_OK);
        EXPECT_EQ(since(writes, flushes), std::make_pair(u64{2}, u64{0}));
        // The count is raised on the disk and in the cached copy of its block, while the
        // file's own record (open, not yet written back) is still only in its object.
        imap = support::Debugfs(image, "imap /two");
        ASSERT_TRUE(std::regex_search(imap, at, std::regex(R"(located at block ([0-9]+), offset 0x([0-9a-f]+))"))) << imap;
        const u64 twoTable = std::stoull(at[1]);
        const u64 twoRecord = std::stoull(at[2], nullptr, 16);
        EXPECT_EQ(static_cast<u8>(support::ReadFile(image)[twoTable * blockSize + twoRecord + 0x1A]), 2);
        TARN::ICacheable* entry = nullptr;
        (void)volume.fs->GetSuperBlock()->GetBlockCache()->Find(twoTable, &entry);
        ASSERT_TRUE(entry != nullptr && entry->GetId() == twoTable);
        EXPECT_EQ(static_cast<TARN::CUnixBlock*>(entry)->GetData()[twoRecord + 0x1A], 2);
    }
    support::ExpectFsckClean(image);
    EXPECT_TRUE(support::Debugfs(image, "cat /sub/doc") == Grown(4, 7));
    EXPECT_TRUE(support::Debugfs(image, "cat /sub/two") == Grown(5, 8));
    EXPECT_NE(support::Debugfs(image, "stat /two").find("Links: 2"), std::string::npos);
}

// An inline directory's entries live in its record, which goes to the disk alone when a
// name leaves it (an unlink, the old name of a rename): the table block it shares in the
// cache also holds a closed file's grown record, whose new blocks' bits are not on the
// disk yet. A crash after any write, or right after the rename, leaves at most leaks.
TEST(WriteOrderInline, AnInlineDirectorysRecordGoesOutAloneWhenANameLeavesIt) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string pristine = FreshImage(dir, {"-t", "ext4", "-b", "4096", "-O", "^has_journal,inline_data"});
    std::string doc = dir.File("doc");
    support::WriteFile(doc, support::Pattern(8 * 1024, 4));
    // Inodes 12 (doc), 13 (d, inline), 14 (d/x) and 15 (d/y) share a table block.
    support::DebugfsWrite(pristine, "write " + doc + " doc\nmkdir d\nwrite " + doc + " d/x\nwrite " + doc + " d/y\n");
    ASSERT_NE(support::Debugfs(pristine, "stat /d").find("Flags: 0x10000000"), std::string::npos);
    auto work = [](DirVolume& volume) {
        TARN::CDir* root = volume.Root();
        Grow(root, "doc", 7);
        dirtest::Opened<TARN::CDir> d;
        if (root->OpenDir(TARN_STR_UTF8, "d", 1, d.Out()) != TARN_OK) return;
        if (d->Unlink(TARN_STR_UTF8, "x", 1, nullptr) != TARN_OK) return;
        (void)d->Rename(TARN_STR_UTF8, "y", 1, nullptr, root, "y", 1);
    };
    CrashAfterEachWriteOfFlushed(pristine, dir.File("fs.img"), work,
        [](const std::string& image) {
            EXPECT_TRUE(support::Debugfs(image, "cat /doc") == Grown(4, 7));
            EXPECT_TRUE(support::Debugfs(image, "cat /y") == support::Pattern(8 * 1024, 4));
        });
    std::string image = dir.File("renamed.img");
    dirtest::CrashRightAfter(support::ReadFile(pristine), image, work);
    EXPECT_EQ(support::FsckBeyondLeaks(image, true), "");
    EXPECT_TRUE(Named(image, "/", "y"));
    for (const char* gone : {"x", "y"}) EXPECT_FALSE(Named(image, "/d", gone)) << gone;
}

// A renamed file stands under two names for a moment: a crash after any of the renames'
// writes leaves its link count at or above its names (a leak), never below them, which
// would free the file at the unlink of one name while the other still points at it, and
// e2fsck -p mends every such state without asking. The renames move a file within its
// directory, into another one, and move one of two hard links. Once Rename returns, the
// old name is off the disk (a crash then leaves one name).
TEST_P(WriteOrder, ARenamedFileNeverHasMoreNamesThanLinks) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string pristine = FreshImage(dir, GetParam().mke2fs);
    support::WriteFile(dir.File("doc"), support::Pattern(20 * 1024, 4));
    support::WriteFile(dir.File("two"), support::Pattern(3000, 5));
    support::DebugfsWrite(pristine, "write " + dir.File("doc") + " doc\nmkdir sub\nwrite " + dir.File("two") +
                                        " two\nln two two.link\nsif two links_count 2\n");
    support::ExpectFsckClean(pristine);
    const OrderCase& order = GetParam();
    auto renames = [&order](DirVolume& volume) {
        SetCache(volume, order);
        TARN::CDir* root = volume.Root();
        dirtest::Opened<TARN::CDir> sub;
        if (root->OpenDir(TARN_STR_UTF8, "sub", 3, sub.Out()) != TARN_OK) return;
        if (root->Rename(TARN_STR_UTF8, "doc", 3, nullptr, root, "doc.saved", 9) != TARN_OK) return;
        if (root->Rename(TARN_STR_UTF8, "doc.saved", 9, nullptr, sub.object, "doc", 3) != TARN_OK) return;
        (void)root->Rename(TARN_STR_UTF8, "two", 3, nullptr, sub.object, "two", 3);
    };
    CrashAfterEachWriteOfFlushed(pristine, dir.File("fs.img"), renames,
        [&](const std::string& image) {
            EXPECT_TRUE(support::Debugfs(image, "cat /sub/doc") == support::Pattern(20 * 1024, 4));
            EXPECT_TRUE(support::Debugfs(image, "cat /sub/two") == support::Pattern(3000, 5));
            EXPECT_NE(support::Debugfs(image, "stat /two.link").find("Links: 2"), std::string::npos);
        },
        Preen(PreenSweep(order)));
    // Renamed, then crashed with nothing more written: each file under its new name only.
    // The counts are what the names are, not above them.
    std::string image = dir.File("renamed.img");
    dirtest::CrashRightAfter(support::ReadFile(pristine), image, renames);
    EXPECT_EQ(support::FsckBeyondLeaks(image), "");
    EXPECT_EQ(support::FsckPreenRefuses(image), "");
    // debugfs lists a freed first slot of a block too, with inode 0.
    auto named = [](const dirtest::Listing& listing, const char* name) {
        auto found = listing.find(name);
        return found != listing.end() && found->second.inode != 0;
    };
    dirtest::Listing root = dirtest::DebugfsListing(image, "/");
    dirtest::Listing sub = dirtest::DebugfsListing(image, "/sub");
    for (const char* gone : {"doc", "doc.saved", "two"}) EXPECT_FALSE(named(root, gone)) << gone;
    EXPECT_TRUE(named(root, "two.link"));
    EXPECT_TRUE(named(sub, "doc"));
    EXPECT_TRUE(named(sub, "two"));
}

// Folders renamed within their parent, into another folder, out of it again and over an
// empty folder (as the service replaces one: the target goes, then the rename), holding
// files that were just grown. Right after the renames (nothing more written), the disk
// holds what e2fsck -p mends without asking, with every ".." and link count as the names
// are; mounted again after that crash, removing the moved files makes nothing worse. A
// rename within a folder whose block has room for the new name is one write: a crash
// after any write of those leaves what e2fsck -p mends too. (A folder moved into another
// folder stands under both names between the new name's write and the old one's, and a
// removed folder is unconnected between its name's write and its record's.)
TEST_P(WriteOrder, RenamedFoldersLeaveWhatPreenMends) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string pristine = FreshImage(dir, GetParam().mke2fs);
    support::WriteFile(dir.File("doc"), support::Pattern(8 * 1024, 4));
    support::DebugfsWrite(pristine, "mkdir a\nwrite " + dir.File("doc") + " a/doc\nmkdir b\nmkdir b/c\nwrite " +
                                        dir.File("doc") + " b/c/doc\nmkdir d\n");
    support::ExpectFsckClean(pristine);
    const OrderCase& order = GetParam();
    auto within = [&order](DirVolume& volume) {
        SetCache(volume, order);
        TARN::CDir* root = volume.Root();
        {
            dirtest::Opened<TARN::CDir> a;
            if (root->OpenDir(TARN_STR_UTF8, "a", 1, a.Out()) != TARN_OK) return;
            Grow(a.object, "doc", 7);
            if (a->Rename(TARN_STR_UTF8, "doc", 3, nullptr, a.object, "doc.saved", 9) != TARN_OK) return;
        }
        if (root->Rename(TARN_STR_UTF8, "a", 1, nullptr, root, "a2", 2) != TARN_OK) return;
        (void)root->Rename(TARN_STR_UTF8, "b", 1, nullptr, root, "b2", 2);
    };
    auto across = [&order](DirVolume& volume) {
        SetCache(volume, order);
        TARN::CDir* root = volume.Root();
        {
            dirtest::Opened<TARN::CDir> a;
            if (root->OpenDir(TARN_STR_UTF8, "a", 1, a.Out()) != TARN_OK) return;
            Grow(a.object, "doc", 7);
        }
        if (root->Rename(TARN_STR_UTF8, "a", 1, nullptr, root, "a2", 2) != TARN_OK) return;
        dirtest::Opened<TARN::CDir> b;
        if (root->OpenDir(TARN_STR_UTF8, "b", 1, b.Out()) != TARN_OK) return;
        if (root->Rename(TARN_STR_UTF8, "a2", 2, nullptr, b.object, "a", 1) != TARN_OK) return;
        if (b->Rename(TARN_STR_UTF8, "c", 1, nullptr, root, "c", 1) != TARN_OK) return;
        if (root->Unlink(TARN_STR_UTF8, "d", 1, nullptr) != TARN_OK) return;
        (void)root->Rename(TARN_STR_UTF8, "c", 1, nullptr, root, "d", 1);
    };
    auto preen = [](const std::string& image) {
        EXPECT_EQ(support::FsckBeyondLeaks(image, true), "");
        EXPECT_EQ(support::FsckPreenRefuses(image), "");
    };
    dirtest::CrashAfterEachWrite(
        support::ReadFile(pristine), dir.File("fs.img"),
        [&](DirVolume& volume) {
            within(volume);
            (void)volume.fs->Flush(1);
        },
        preen,
        [](const std::string& image) {
            EXPECT_TRUE(support::Debugfs(image, "cat /a2/doc.saved") == Grown(4, 7));
            EXPECT_TRUE(support::Debugfs(image, "cat /b2/c/doc") == support::Pattern(8 * 1024, 4));
        });
    // Crashed right after the renames: the renames across folders wrote their own steps,
    // the last one within the root waits for the write-back with the removal before it;
    // at most what preen mends.
    std::string image = dir.File("renamed.img");
    dirtest::CrashRightAfter(support::ReadFile(pristine), image, across);
    preen(image);
    EXPECT_TRUE(Named(image, "/b", "a"));
    // Flushed, then crashed. (The removed folder's parent count comes down at the
    // write-back: a count above the names, which e2fsck -p mends.)
    dirtest::CrashRightAfter(support::ReadFile(pristine), image, [&](DirVolume& volume) {
        across(volume);
        ASSERT_EQ(volume.fs->Flush(1), TARN_OK);
    });
    preen(image);
    for (const char* gone : {"a", "a2", "c"}) EXPECT_FALSE(Named(image, "/", gone)) << gone;
    EXPECT_TRUE(Named(image, "/b", "a"));
    EXPECT_TRUE(Named(image, "/", "d"));
    // Mounted again after the crash: the moved files removed.
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        TARN::CDir* root = volume.Root();
        dirtest::Opened<TARN::CDir> b;
        dirtest::Opened<TARN::CDir> d;
        ASSERT_EQ(root->OpenDir(TARN_STR_UTF8, "b", 1, b.Out()), TARN_OK);
        ASSERT_EQ(root->OpenDir(TARN_STR_UTF8, "d", 1, d.Out()), TARN_OK);
        dirtest::Opened<TARN::CDir> a;
        ASSERT_EQ(b->OpenDir(TARN_STR_UTF8, "a", 1, a.Out()), TARN_OK);
        EXPECT_EQ(a->Unlink(TARN_STR_UTF8, "doc", 3, nullptr), TARN_OK);
        EXPECT_EQ(d->Unlink(TARN_STR_UTF8, "doc", 3, nullptr), TARN_OK);
    }
    preen(image);
}

// What e2fsck -fn says of a folder caught between two parents by a crash: named in both
// (the later name "a link to directory"), or named in one while its ".." names the other.
// A form e2fsck -p stops for, but that e2fsck -y puts back whole, under one of its names.
bool FolderInTwoPlaces(const std::string& image) {
    std::string report = support::Run({"e2fsck", "-fn", image}).out;
    static const std::regex kForm(R"(is a link to directory|'\.\.' in /[^ ]* \([0-9]+\) is /)");
    return std::regex_search(report, kForm) && report.find("Unconnected") == std::string::npos &&
           report.find("Unattached") == std::string::npos;
}

// Folders moved to other parents, deeper, shallower and over an existing empty folder (as
// the service replaces one: the target goes, then the rename), holding a file and a
// folder of their own. A crash after any write leaves what e2fsck -p mends without
// asking, except between the writes that move the name and the ".." (three blocks, one
// write each): there the folder is in two places, which e2fsck -p stops for, at most two
// crash points per move, and e2fsck -y then puts the folder back whole (not into
// lost+found) with its contents.
TEST_P(WriteOrder, FoldersMovedAcrossParentsLeaveWhatPreenMends) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    // The volume the service uses (every crash state costs two or three e2fsck runs).
    if (std::string(GetParam().name) != "ext4_uncached") return;
    support::TempDir dir;
    std::string pristine = FreshImage(dir, GetParam().mke2fs);
    support::WriteFile(dir.File("doc"), support::Pattern(6000, 4));
    support::DebugfsWrite(pristine, "mkdir a\nmkdir a/x\nwrite " + dir.File("doc") +
                                        " a/x/doc\nmkdir a/x/sub\nmkdir b\nmkdir b/deep\nmkdir a/e\n");
    support::ExpectFsckClean(pristine);
    const OrderCase& order = GetParam();
    const int moves = 3;
    auto work = [&order](DirVolume& volume) {
        SetCache(volume, order);
        TARN::CDir* root = volume.Root();
        dirtest::Opened<TARN::CDir> a;
        dirtest::Opened<TARN::CDir> b;
        dirtest::Opened<TARN::CDir> deep;
        if (root->OpenDir(TARN_STR_UTF8, "a", 1, a.Out()) != TARN_OK) return;
        if (root->OpenDir(TARN_STR_UTF8, "b", 1, b.Out()) != TARN_OK) return;
        if (b->OpenDir(TARN_STR_UTF8, "deep", 4, deep.Out()) != TARN_OK) return;
        if (a->Rename(TARN_STR_UTF8, "x", 1, nullptr, deep.object, "x", 1) != TARN_OK) return;
        if (deep->Rename(TARN_STR_UTF8, "x", 1, nullptr, root, "x", 1) != TARN_OK) return;
        if (a->Unlink(TARN_STR_UTF8, "e", 1, nullptr) != TARN_OK) return;
        (void)root->Rename(TARN_STR_UTF8, "x", 1, nullptr, a.object, "e", 1);
    };
    const std::string doc = support::Pattern(6000, 4);
    std::string repaired = dir.File("repaired.img");
    const std::string replaced = NumberOf(pristine, "/a", "e");
    int twoPlaces = 0;
    int removal = 0;
    dirtest::CrashAfterEachWrite(
        support::ReadFile(pristine), dir.File("fs.img"),
        [&](DirVolume& volume) {
            work(volume);
            (void)volume.fs->Flush(1);
        },
        [&](const std::string& image) {
            std::string refused = PreenRefusal(image, {replaced}, &removal);
            if (refused.empty()) {
                EXPECT_EQ(support::FsckBeyondLeaks(image, true), "");
                return;
            }
            if (FolderInTwoPlaces(image)) {
                ++twoPlaces;
                support::WriteFile(repaired, support::ReadFile(image));
                support::Run({"e2fsck", "-fy", repaired});
                support::ExpectFsckClean(repaired);
                int found = 0;
                for (const char* path : {"/a/x", "/b/deep/x", "/x", "/a/e"}) {
                    if (support::Run({"debugfs", "-R", std::string("cat ") + path + "/doc", repaired}).out != doc) continue;
                    ++found;
                    EXPECT_NE(support::Debugfs(repaired, std::string("ls ") + path).find("sub"), std::string::npos);
                }
                EXPECT_EQ(found, 1);
                return;
            }
            EXPECT_EQ(support::FsckBeyondLeaks(image, true), "");
            EXPECT_EQ(refused, "");
        },
        [&](const std::string& image) {
            EXPECT_TRUE(support::Debugfs(image, "cat /a/e/doc") == doc);
            EXPECT_TRUE(Named(image, "/a/e", "sub"));
            EXPECT_FALSE(Named(image, "/", "x"));
            EXPECT_FALSE(Named(image, "/b/deep", "x"));
            EXPECT_FALSE(Named(image, "/a", "x"));
        });
    // Evictions of a small cache may write other blocks inside the window.
    EXPECT_LE(twoPlaces, (order.cachedBlocks == 0 ? 2 : 3) * moves);
    EXPECT_LE(removal, 2);
    std::cout << "[ states   ] folder in two places: " << twoPlaces << ", replaced folder unconnected: " << removal
              << "\n";
    // Moved, then crashed with nothing more written: the moves wrote their own steps.
    std::string image = dir.File("moved.img");
    dirtest::CrashRightAfter(support::ReadFile(pristine), image, work);
    EXPECT_EQ(support::FsckBeyondLeaks(image, true), "");
    EXPECT_EQ(support::FsckPreenRefuses(image), "");
    EXPECT_TRUE(Named(image, "/a", "e"));
}

// A linear folder whose four blocks are full, and a file renamed into it from another
// folder: the new name is the first of the fifth block, which converts the folder to an
// indexed one (its names rewritten into leaves in hash order, block 0 becoming the
// root). A crash after any write leaves at most leaks, the names and the moved file
// whole.
TEST_P(WriteOrder, AFolderConvertedToIndexedLeavesAtMostLeaks) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    if (!PreenSweep(GetParam())) return;
    support::TempDir dir;
    std::string pristine = FreshImage(dir, GetParam().mke2fs);
    // 100-byte names take 108 bytes: nine to a 1 KiB block, the first one's "." and ".."
    // included.
    const u32 entries = 36;
    support::WriteFile(dir.File("doc"), support::Pattern(3000, 4));
    support::WriteFile(dir.File("empty"), "");
    std::string script = "mkdir p\nwrite " + dir.File("doc") + " p/doc\nmkdir full\n";
    for (u32 i = 0; i < entries; ++i) script += "write " + dir.File("empty") + " full/" + dirtest::Name(100, 'f', i) + "\n";
    support::DebugfsWrite(pristine, script);
    support::ExpectFsckClean(pristine);
    ASSERT_EQ(DebugfsSize(pristine, "/full"), u64{4096});
    const std::string moved = dirtest::Name(100, 'm');
    const OrderCase& order = GetParam();
    auto work = [&](DirVolume& volume) {
        SetCache(volume, order);
        dirtest::Opened<TARN::CDir> p;
        dirtest::Opened<TARN::CDir> full;
        if (volume.Root()->OpenDir(TARN_STR_UTF8, "p", 1, p.Out()) != TARN_OK) return;
        if (volume.Root()->OpenDir(TARN_STR_UTF8, "full", 4, full.Out()) != TARN_OK) return;
        (void)p->Rename(TARN_STR_UTF8, "doc", 3, nullptr, full.object, moved.data(), static_cast<u32>(moved.size()));
    };
    CrashAfterEachWriteOfFlushed(pristine, dir.File("fs.img"), work,
        [&](const std::string& image) {
            EXPECT_TRUE(support::Debugfs(image, "cat \"/full/" + moved + "\"") == support::Pattern(3000, 4));
            std::smatch flags;
            std::string stat = support::Debugfs(image, "stat /full");
            ASSERT_TRUE(std::regex_search(stat, flags, std::regex(R"(Flags: 0x([0-9a-f]+))"))) << stat;
            EXPECT_NE(std::stoul(flags[1], nullptr, 16) & 0x1000, 0u) << "indexed";
            EXPECT_EQ(dirtest::DebugfsListing(image, "/full").size(), size_t{entries + 3});
        },
        Preen(PreenSweep(order)));
}

// A volume holding a file "old" of 200 KiB, for work that removes it first.
std::string ImageWithOldFile(support::TempDir& dir, const OrderCase& order) {
    std::string pristine = FreshImage(dir, order.mke2fs);
    support::WriteFile(dir.File("old"), support::Pattern(200 * 1024, 6));
    support::DebugfsWrite(pristine, "write " + dir.File("old") + " old\n");
    return pristine;
}

// Removes "old", then creates "new", "new1", ... (count files), each closed after its
// create.
void RemoveThenCreate(DirVolume& volume, const OrderCase& order, int count) {
    SetCache(volume, order);
    TARN::CDir* root = volume.Root();
    if (root->Unlink(TARN_STR_UTF8, "old", 3, nullptr) != TARN_OK) return;
    for (int i = 0; i < count; ++i) {
        std::string name = i == 0 ? "new" : "new" + std::to_string(i);
        TARN::CFSObject* made = nullptr;
        if (root->Create(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), 0x81A4, 0, 0, nullptr, 0,
                         &made) != TARN_OK)
            return;
        (void)made->Flush(1);
    }
}

// A file created after another one was removed: the new inode's write (its group's
// descriptor ahead of its record) must not take the removed file's blocks and inode to
// the disk as free in the descriptor while the bitmaps and the removed record still hold
// them. A crash after any write, or right after the Create with nothing more written,
// leaves at most leaks and no group count above the truth.
TEST_P(WriteOrder, ACreateAfterARemoveNeverCountsTheRemovedFileFreeAheadOfItsBits) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string pristine = ImageWithOldFile(dir, GetParam());
    const OrderCase& order = GetParam();
    auto check = [](const std::string& image) {
        EXPECT_EQ(support::FsckBeyondLeaks(image), "");
        EXPECT_EQ(FreeCountsAboveTheTruth(image), "");
    };
    dirtest::CrashAfterEachWrite(
        support::ReadFile(pristine), dir.File("fs.img"),
        [&](DirVolume& volume) {
            RemoveThenCreate(volume, order, 1);
            (void)volume.fs->Flush(1);
        },
        check);
    // Crashed right after the Create, and right after a flush that followed it: the name
    // is on the disk once the flush returned.
    std::string image = dir.File("created.img");
    dirtest::CrashRightAfter(support::ReadFile(pristine), image,
                             [&](DirVolume& volume) { RemoveThenCreate(volume, order, 1); });
    check(image);
    dirtest::CrashRightAfter(support::ReadFile(pristine), image, [&](DirVolume& volume) {
        RemoveThenCreate(volume, order, 1);
        ASSERT_EQ(volume.fs->Flush(1), TARN_OK);
    });
    check(image);
    EXPECT_NE(support::Debugfs(image, "ls -l /").find(" new\n"), std::string::npos);
}

// Creates after a remove, each its own write of its group's descriptor and records: a
// crash between a new bit and its count leaves the count one ahead at most, and the next
// mount takes the count from the bits once it reads the group's bitmap, so counts never
// run further ahead from crash to crash.
TEST_P(WriteOrder, CountsAheadOfTheBitsAfterACrashAreMendedAtTheNextUse) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string pristine = ImageWithOldFile(dir, GetParam());
    const OrderCase& order = GetParam();
    std::string used = dir.File("used.img");
    auto check = [&](const std::string& image) {
        EXPECT_EQ(support::FsckBeyondLeaks(image), "");
        // The next mount's first directory in the group reads both of its bitmaps.
        support::WriteFile(used, support::ReadFile(image));
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(used), TARN_OK);
            TARN::CFSObject* made = nullptr;
            ASSERT_EQ(volume.Root()->Create(TARN_STR_UTF8, "later", 5, 0x41ED, 0, 0, nullptr, 0, &made), TARN_OK);
            (void)made->Flush(1);
            ASSERT_EQ(volume.fs->Flush(1), TARN_OK);
        }
        EXPECT_EQ(FreeCountsAboveTheTruth(used), "");
    };
    dirtest::CrashAfterEachWrite(
        support::ReadFile(pristine), dir.File("fs.img"),
        [&](DirVolume& volume) {
            RemoveThenCreate(volume, order, 6);
            (void)volume.fs->Flush(1);
        },
        check);
}

// A group count that a crash or damage left away from its bitmap's (above it, and below
// it) is set to the bits when the group's bitmap is first read, in the middle of an
// allocation: the file that allocates is charged its own blocks only, and the volume is
// clean once written back.
TEST_P(WriteOrder, ACountSetToItsBitsChargesNoFileForTheDifference) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("dumpe2fs");
    for (int off : {40, -40}) {
        SCOPED_TRACE("count off by " + std::to_string(off));
        support::TempDir dir;
        std::string image = FreshImage(dir, GetParam().mke2fs, "fs.img");
        std::string groups = support::MustRun({"dumpe2fs", image}).out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(groups, m, std::regex(R"(([0-9]+) free blocks, [0-9]+ free inodes)")));
        long wrong = std::stol(m[1]) + off;
        support::DebugfsWrite(image, "set_bg 0 free_blocks_count " + std::to_string(wrong) + "\nset_bg 0 checksum calc\n");
        const std::string data = support::Pattern(20 * 1024, 9);
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image), TARN_OK);
            TARN::CFSObject* made = nullptr;
            ASSERT_EQ(volume.Root()->Create(TARN_STR_UTF8, "file", 4, 0x81A4, 0, 0, nullptr, 0, &made), TARN_OK);
            (void)made->Flush(1);
            {
                dirtest::Opened<TARN::CFile> file;
                ASSERT_EQ(volume.Root()->OpenFile(TARN_STR_UTF8, "file", 4, file.Out()), TARN_OK);
                u64 offset = 0;
                u32 done = 0;
                ASSERT_EQ(file->Write(&offset, &done, data.data(), static_cast<u32>(data.size())), TARN_OK);
            }
            ASSERT_EQ(volume.fs->Flush(1), TARN_OK);
        }
        support::ExpectFsckClean(image);
        EXPECT_EQ(support::Debugfs(image, "cat file"), data);
    }
}

// Blocks freed by a truncate and then wanted by another file: the file must not be given
// them before the truncated record is on the disk, or a crash between the two records'
// writes leaves both owning them. The file that grows has its record in a table block
// before the truncated one's, so the write-back meets it first. Every count stays at or
// below the truth on the way.
TEST_P(WriteOrder, BlocksFreedByATruncateAreNeverOwnedTwiceOnTheDisk) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string pristine = FreshImage(dir, GetParam().mke2fs);
    std::string script;
    support::WriteFile(dir.File("small"), "s");
    for (int i = 0; i < 40; ++i) script += "write " + dir.File("small") + " f" + std::to_string(i) + "\n";
    support::WriteFile(dir.File("big"), support::Pattern(200 * 1024, 7));
    script += "write " + dir.File("big") + " big\n";
    support::DebugfsWrite(pristine, script);
    support::ExpectFsckClean(pristine);
    const OrderCase& order = GetParam();
    const std::string data = support::Pattern(200 * 1024, 8);
    auto work = [&](DirVolume& volume) {
        SetCache(volume, order);
        TARN::CDir* root = volume.Root();
        {
            dirtest::Opened<TARN::CFile> big;
            if (root->OpenFile(TARN_STR_UTF8, "big", 3, big.Out()) != TARN_OK) return;
            u64 size = 0;
            if (big->SetSize(&size, 0, nullptr) != TARN_OK) return;
        }
        {
            dirtest::Opened<TARN::CFile> grown;
            if (root->OpenFile(TARN_STR_UTF8, "f0", 2, grown.Out()) != TARN_OK) return;
            u64 offset = 0;
            u32 done = 0;
            (void)grown->Write(&offset, &done, data.data(), static_cast<u32>(data.size()));
        }
        (void)volume.fs->Flush(1);
    };
    dirtest::CrashAfterEachWrite(
        support::ReadFile(pristine), dir.File("fs.img"), work,
        [](const std::string& image) {
            // Evictions in the middle of the write put an indirect block out with the
            // pointers to the new data before the record's new size.
            EXPECT_EQ(support::FsckBeyondLeaks(image, false, true), "");
            EXPECT_EQ(FreeCountsAboveTheTruth(image), "");
        },
        [&](const std::string& image) { EXPECT_EQ(support::Debugfs(image, "cat f0"), data); });
}

// A removed name takes its freed inode's record to the disk with it: a crash right after
// the removals, or right after a flush that followed them (nothing more written), leaves
// no unattached inode and no unconnected directory, which e2fsck -p stops for at boot,
// only bitmap bits and counts it mends itself. A crash after any of the flush's writes
// still leaves at most leaks.
TEST_P(WriteOrder, ARemovedNameTakesItsInodeWithIt) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string pristine = FreshImage(dir, GetParam().mke2fs);
    support::WriteFile(dir.File("doc"), support::Pattern(40 * 1024, 6));
    support::DebugfsWrite(pristine, "mkdir emptied\nmkdir parent\nmkdir parent/child\nmkdir parent/kept\nwrite " +
                                        dir.File("doc") + " parent/doc\nwrite " + dir.File("doc") + " small\n");
    support::ExpectFsckClean(pristine);
    const OrderCase& order = GetParam();
    auto removals = [&order](DirVolume& volume) {
        SetCache(volume, order);
        TARN::CDir* root = volume.Root();
        (void)root->Unlink(TARN_STR_UTF8, "emptied", 7, nullptr);
        (void)root->Unlink(TARN_STR_UTF8, "small", 5, nullptr);
        dirtest::Opened<TARN::CDir> parent;
        if (root->OpenDir(TARN_STR_UTF8, "parent", 6, parent.Out()) != TARN_OK) return;
        (void)parent->Unlink(TARN_STR_UTF8, "child", 5, nullptr);
        (void)parent->Unlink(TARN_STR_UTF8, "doc", 3, nullptr);
    };
    CrashAfterEachWriteOfFlushed(pristine, dir.File("fs.img"), removals);
    for (bool flushed : {false, true}) {
        SCOPED_TRACE(flushed ? "flushed" : "not flushed");
        std::string image = dir.File("removed.img");
        dirtest::CrashRightAfter(support::ReadFile(pristine), image, [&](DirVolume& volume) {
            removals(volume);
            if (flushed) {
                ASSERT_EQ(volume.fs->Flush(1), TARN_OK);
            }
        });
        EXPECT_EQ(support::FsckBeyondLeaks(image, true), "");
        std::string report = support::Run({"e2fsck", "-fn", image}).out;
        for (const char* stopper : {"Unattached", "Unconnected"})
            EXPECT_EQ(report.find(stopper), std::string::npos) << stopper << " in\n" << report;
        EXPECT_EQ(support::FsckPreenRefuses(image), "");
        EXPECT_TRUE(Named(image, "/parent", "kept"));
        // The removals wait for the write-back: gone once a flush returned (a cache of a
        // few blocks writes the volume back as it evicts).
        if (!flushed && order.cachedBlocks != 0) continue;
        for (const char* gone : {"emptied", "small"}) EXPECT_EQ(Named(image, "/", gone), !flushed) << gone;
        for (const char* gone : {"child", "doc"}) EXPECT_EQ(Named(image, "/parent", gone), !flushed) << gone;
    }
}

// ---- File data --------------------------------------------------------------------------

// Writes data at offset into the file name of dir, creating it when create; statuses are
// not checked (once the device fails, the work fails too).
void WriteAt(TARN::CDir* dir, const std::string& name, u64 offset, const std::string& data, bool create) {
    TARN::CFile* file = nullptr;
    u32 status = TARN_OK;
    if (create) {
        TARN::CFSObject* made = nullptr;
        status = dir->CreateFile(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), &made);
        file = static_cast<TARN::CFile*>(made);
    } else {
        status = dir->OpenFile(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), &file);
    }
    if (status != TARN_OK || file == nullptr) return;
    u32 done = 0;
    (void)file->Write(&offset, &done, data.data(), static_cast<u32>(data.size()));
    (void)file->Flush(1);
}

// The files as the disk holds them, dumped by debugfs in one run: path -> bytes, absent
// when it names no file.
std::map<std::string, std::string> Dumped(const std::string& image, const std::vector<std::string>& paths) {
    support::TempDir scratch;
    std::string script;
    for (size_t i = 0; i < paths.size(); ++i) script += "dump " + paths[i] + " " + scratch.File(std::to_string(i)) + "\n";
    support::WriteFile(scratch.File("script"), script);
    // Without the bitmaps (-c): a crash may leave one whose checksum its descriptor does
    // not have yet, which debugfs refuses otherwise.
    (void)support::Run({"debugfs", "-c", "-f", scratch.File("script"), image});
    std::map<std::string, std::string> files;
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string file = scratch.File(std::to_string(i));
        if (support::Run({"test", "-f", file}).exitCode == 0) files[paths[i]] = support::ReadFile(file);
    }
    return files;
}

// New files' data waits in the cache and reaches the disk at the write-back ahead of the
// records and maps that name it. A crash after any write leaves each new file absent, or
// holding a prefix of its new bytes (never zeros of a hole, never what the free blocks held
// before: a removed file's 0xAB), a file overwritten in place each byte old or new, and
// at most leaks. The work writes a small file, a file in two writes that share a block (on
// 1 KiB blocks of a block map it needs an indirect block), overwrites and lengthens an old
// file, removes one, flushes, and then writes a file that may take the removed one's
// blocks.
TEST_P(WriteOrder, ACrashAfterAnyWriteLeavesFilesTheirNewBytesOrLess) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    // Each crash point costs an e2fsck and a debugfs run: a block map, a cache of a few
    // blocks (evictions write the volume back in the middle of the work) and the drive as
    // the service opens it.
    const std::string kind = GetParam().name;
    if (kind != "ext2" && kind != "ext4_small_cache" && kind != "ext4_uncached") return;
    support::TempDir dir;
    std::string pristine = dir.File("pristine.img");
    support::MakeImage(pristine, 4 << 20);
    support::Mke2fs(pristine, GetParam().mke2fs);
    support::WriteFile(dir.File("junk"), std::string(3 << 19, '\xAB'));
    support::WriteFile(dir.File("old"), support::Pattern(20 * 1024, 30));
    support::WriteFile(dir.File("doomed"), support::Pattern(12 * 1024, 31));
    support::DebugfsWrite(pristine, "write " + dir.File("junk") + " junk\n");
    support::DebugfsWrite(pristine, "rm junk\nwrite " + dir.File("old") + " old\nwrite " + dir.File("doomed") + " doomed\n");
    support::ExpectFsckClean(pristine);
    const std::string old = support::Pattern(20 * 1024, 30);
    const std::string over = support::Pattern(6000, 32);
    const std::string tail = support::Pattern(3000, 33);
    const std::map<std::string, std::string> fresh = {
        {"/a", support::Pattern(4096, 21)},
        {"/b", support::Pattern(14000, 22)},
        {"/e", support::Pattern(8 * 1024, 25)},
    };
    const OrderCase& order = GetParam();
    auto work = [&](DirVolume& volume) {
        SetCache(volume, order);
        TARN::CDir* root = volume.Root();
        WriteAt(root, "a", 0, fresh.at("/a"), true);
        const std::string& b = fresh.at("/b");
        WriteAt(root, "b", 0, b.substr(0, 3000), true);
        WriteAt(root, "b", 3000, b.substr(3000), false);
        (void)root->Unlink(TARN_STR_UTF8, "doomed", 6, nullptr);
        WriteAt(root, "old", 5000, over, false);
        WriteAt(root, "old", old.size(), tail, false);
        (void)volume.fs->Flush(1);
        WriteAt(root, "e", 0, fresh.at("/e"), true);
        (void)volume.fs->Flush(1);
    };
    std::vector<std::string> paths = {"/old"};
    for (const auto& [path, bytes] : fresh) paths.push_back(path);
    auto judge = [&](const std::string& image, bool whole) {
        std::map<std::string, std::string> files = Dumped(image, paths);
        for (const auto& [path, bytes] : fresh) {
            auto found = files.find(path);
            if (whole) {
                ASSERT_NE(found, files.end()) << path;
            }
            if (found == files.end()) continue;
            const std::string& content = found->second;
            if (whole) {
                EXPECT_EQ(content.size(), bytes.size()) << path;
            }
            ASSERT_LE(content.size(), bytes.size()) << path;
            EXPECT_TRUE(content == bytes.substr(0, content.size()))
                << path << ": other bytes than its own, " << (content.find('\xAB') != std::string::npos ? "old disk data" : "");
        }
        ASSERT_NE(files.find("/old"), files.end());
        const std::string& content = files["/old"];
        ASSERT_TRUE(content.size() == old.size() || content.size() == old.size() + tail.size()) << content.size();
        if (whole) {
            EXPECT_EQ(content.size(), old.size() + tail.size());
        }
        for (size_t i = 0; i < content.size(); ++i) {
            bool overwritten = i >= 5000 && i < 5000 + over.size();
            if (i >= old.size()) {
                ASSERT_EQ(content[i], tail[i - old.size()]) << "/old byte " << i;
            } else if (overwritten && whole) {
                ASSERT_EQ(content[i], over[i - 5000]) << "/old byte " << i;
            } else if (overwritten) {
                ASSERT_TRUE(content[i] == old[i] || content[i] == over[i - 5000]) << "/old byte " << i;
            } else {
                ASSERT_EQ(content[i], old[i]) << "/old byte " << i;
            }
        }
    };
    dirtest::CrashAfterEachWrite(
        support::ReadFile(pristine), dir.File("fs.img"), work,
        [&](const std::string& image) {
            // (A map block that gained pointers for an append may reach the disk before
            // the record's new size: the blocks hold the file's own new data.)
            EXPECT_EQ(support::FsckBeyondLeaks(image, false, true), "");
            judge(image, false);
        },
        [&](const std::string& image) { judge(image, true); });
}

// The data of new files goes out in the write-back, side by side in few writes: a burst of
// small files costs far fewer device writes than files.
TEST_P(WriteOrder, NewFilesDataGoesOutWithTheWriteBack) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    if (GetParam().cachedBlocks != 0) return;
    support::TempDir dir;
    std::string image = FreshImage(dir, GetParam().mke2fs, "fs.img");
    support::DebugfsWrite(image, "mkdir p\n");
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        dirtest::Opened<TARN::CDir> p;
        ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "p", 1, p.Out()), TARN_OK);
        u64 before = volume.failing->writes;
        for (int i = 0; i < 20; ++i) WriteAt(p.object, "f" + std::to_string(i), 0, support::Pattern(4096, 40 + i), true);
        EXPECT_EQ(volume.failing->writes - before, 0u);
        // Read back from the cache before any of it is on the disk.
        dirtest::Opened<TARN::CFile> f7;
        ASSERT_EQ(p->OpenFile(TARN_STR_UTF8, "f7", 2, f7.Out()), TARN_OK);
        std::string back(4096, '\0');
        u64 zero = 0;
        u32 read = 0;
        ASSERT_EQ(f7->Read(&zero, &read, back.data(), 4096), TARN_OK);
        EXPECT_EQ(back, support::Pattern(4096, 47));
        f7.Close();
        ASSERT_EQ(volume.fs->Flush(1), TARN_OK);
        // The metadata of the burst and the data in a few runs.
        EXPECT_LE(volume.failing->writes - before, 24u);
    }
    support::ExpectFsckClean(image);
    std::vector<std::string> paths;
    for (int i = 0; i < 20; ++i) paths.push_back("/p/f" + std::to_string(i));
    std::map<std::string, std::string> files = Dumped(image, paths);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(files[paths[i]], support::Pattern(4096, 40 + i)) << paths[i];
}

// The held data stays within its bound whatever a program writes: past it the data goes
// to the disk early (data alone), and the file reads back whole.
TEST(WriteOrderData, HeldDataStaysWithinItsBound) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 16 << 20);
    support::Mke2fs(image, {"-t", "ext4", "-b", "4096", "-O", "^has_journal"});
    const std::string data = support::Pattern(6 << 20, 50);
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        const u64 limit = TARN::Ledra2::CExtSuperBlock::kHeldDataBytes / volume.Super()->GetBlockSize();
        TARN::CFSObject* made = nullptr;
        ASSERT_EQ(volume.Root()->CreateFile(TARN_STR_UTF8, "big", 3, &made), TARN_OK);
        auto* file = static_cast<TARN::CFile*>(made);
        u64 before = volume.failing->writes;
        for (u64 offset = 0; offset < data.size(); offset += 64 * 1024) {
            u64 at = offset;
            u32 done = 0;
            ASSERT_EQ(file->Write(&at, &done, data.data() + offset, 64 * 1024), TARN_OK);
            ASSERT_LE(volume.Super()->GetHeldDataBlocks(), limit);
        }
        EXPECT_GT(volume.failing->writes, before);
        EXPECT_EQ(file->Flush(1), TARN_OK);
        EXPECT_EQ(volume.fs->Flush(1), TARN_OK);
        EXPECT_EQ(volume.Super()->GetHeldDataBlocks(), 0u);
    }
    support::ExpectFsckClean(image);
    EXPECT_TRUE(support::Debugfs(image, "cat big") == data);
}

// Names of freed records (damage, or a removal whose freed record reached the disk
// ahead of its name; made by debugfs on a volume without extents: no links, a deletion
// time, no blocks, the bits still set): e2fsck -p clears them without asking, and the
// volume mounted again does not make it worse: the names are listed, refused for anything
// but their removal (no data goes into a freed record, no name into a freed folder, where
// e2fsck would find it unattached), and removed they leave at most leaked bits.
TEST(WriteOrderFreedRecords, ANameOfAFreedRecordIsOnlyRemoved) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = FreshImage(dir, {"-t", "ext2", "-b", "1024"}, "fs.img");
    support::WriteFile(dir.File("doc"), support::Pattern(3000, 4));
    support::DebugfsWrite(image, "write " + dir.File("doc") + " doc\nmkdir p\nmkdir p/e\n");
    std::string script;
    for (const char* path : {"doc", "p/e"}) {
        for (const char* field : {"links_count 0", "dtime 1700000000", "size 0", "blocks 0", "block[0] 0",
                                  "block[1] 0", "block[2] 0"})
            script += std::string("sif ") + path + " " + field + "\n";
    }
    support::DebugfsWrite(image, script);
    ASSERT_NE(support::Run({"e2fsck", "-fn", image}).out.find("has deleted/unused inode"), std::string::npos);
    EXPECT_EQ(support::FsckPreenRefuses(image), "");
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        TARN::CDir* root = volume.Root();
        EXPECT_EQ(dirtest::EngineListing(root).count("doc"), 1u);
        dirtest::Opened<TARN::CFile> doc;
        EXPECT_NE(root->OpenFile(TARN_STR_UTF8, "doc", 3, doc.Out()), TARN_OK);
        dirtest::Opened<TARN::CDir> p;
        ASSERT_EQ(root->OpenDir(TARN_STR_UTF8, "p", 1, p.Out()), TARN_OK);
        dirtest::Opened<TARN::CDir> e;
        EXPECT_NE(p->OpenDir(TARN_STR_UTF8, "e", 1, e.Out()), TARN_OK);
        EXPECT_NE(root->Rename(TARN_STR_UTF8, "doc", 3, nullptr, p.object, "doc", 3), TARN_OK);
        EXPECT_EQ(root->Unlink(TARN_STR_UTF8, "doc", 3, nullptr), TARN_OK);
        EXPECT_EQ(p->Unlink(TARN_STR_UTF8, "e", 1, nullptr), TARN_OK);
    }
    EXPECT_EQ(support::FsckBeyondLeaks(image, true), "");
    EXPECT_EQ(support::FsckPreenRefuses(image), "");
    EXPECT_FALSE(Named(image, "/", "doc"));
    EXPECT_FALSE(Named(image, "/p", "e"));
}

// ---- Batches ----------------------------------------------------------------------------

// Creates a file (mode 0644) or a directory under dir; false when it fails.
bool Make(TARN::CDir* dir, const std::string& name, bool directory) {
    TARN::CFSObject* made = nullptr;
    if (dir->Create(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), directory ? 0x41ED : 0x81A4, 0, 0,
                    nullptr, 0, &made) != TARN_OK)
        return false;
    return made->Flush(1) == TARN_OK;
}

// Writes whole blocks of data (blocks of the volume's size, from offset 0) into the file
// name of dir, made when missing; false when that fails.
bool WriteWhole(TARN::CDir* dir, const std::string& name, u32 blocks, u32 seed, u32 blockSize) {
    dirtest::Opened<TARN::CFile> file;
    if (dir->OpenFile(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), file.Out()) != TARN_OK &&
        !Make(dir, name, false))
        return false;
    if (file.object == nullptr &&
        dir->OpenFile(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), file.Out()) != TARN_OK)
        return false;
    std::string data = support::Pattern(static_cast<size_t>(blocks) * blockSize, seed);
    u64 offset = 0;
    u32 done = 0;
    return file->Write(&offset, &done, data.data(), static_cast<u32>(data.size())) == TARN_OK &&
           done == data.size();
}

// sqlite3's rollback journal, once per transaction: the journal is made in the database's
// folder, written, flushed (its fsync) and removed; the next transaction makes it again.
bool JournalRound(DirVolume& volume, TARN::CDir* dir, u32 seed) {
    return WriteWhole(dir, "j", 2, seed, volume.Super()->GetBlockSize()) && volume.fs->Flush(1) == TARN_OK &&
           dir->Unlink(TARN_STR_UTF8, "j", 1, nullptr) == TARN_OK;
}

// Work that the write-back takes as one batch or splits: each is flushed at its end and
// crashed after each write of its own and of the flush; e2fsck then finds at most leaks
// (a parent's count above its names only where a rename or an unlink of a folder left
// it), and the whole run leaves the names it made.
struct BatchCase {
    const char* name;
    bool countsAboveNames;
    std::function<void(DirVolume&)> work;
    std::vector<std::pair<std::string, std::string>> named;  // directory, name
    std::vector<std::pair<std::string, std::string>> gone;
    size_t namesInQ = 0;  // names /q holds at the end, where given
};

std::vector<BatchCase> BatchCases() {
    std::vector<BatchCase> cases;
    // Files and folders made in turn in one folder: one batch.
    cases.push_back({"creates and mkdirs in one folder", false,
                     [](DirVolume& volume) {
                         dirtest::Opened<TARN::CDir> p;
                         if (volume.Root()->OpenDir(TARN_STR_UTF8, "p", 1, p.Out()) != TARN_OK) return;
                         for (int i = 0; i < 3; ++i) {
                             if (!Make(p.object, "f" + std::to_string(i), false)) return;
                             if (!Make(p.object, "m" + std::to_string(i), true)) return;
                         }
                     },
                     {{"/p", "f0"}, {"/p", "m0"}, {"/p", "f2"}, {"/p", "m2"}},
                     {}});
    // Long names that grow the folder by blocks its record maps, short of the block whose
    // first name converts it to an indexed one. (A crash in the middle of that conversion
    // can leave names twice.)
    cases.push_back({"names that grow a folder", false,
                     [](DirVolume& volume) {
                         dirtest::Opened<TARN::CDir> q;
                         if (volume.Root()->OpenDir(TARN_STR_UTF8, "q", 1, q.Out()) != TARN_OK) return;
                         bool small = volume.Super()->GetBlockSize() == 1024;
                         for (int i = 0; i < 16; ++i) {
                             std::string name = dirtest::Name(small ? 130 : 250, 'g', static_cast<size_t>(i));
                             if (!Make(q.object, name, i % 8 == 7)) return;
                         }
                     },
                     {},
                     {},
                     16});
    // Names inside folders just made (their first blocks not on the disk yet), and
    // folders made in two parents (raised counts in two table blocks).
    cases.push_back({"names inside new folders", false,
                     [](DirVolume& volume) {
                         TARN::CDir* root = volume.Root();
                         if (!Make(root, "a", true)) return;
                         dirtest::Opened<TARN::CDir> a;
                         if (root->OpenDir(TARN_STR_UTF8, "a", 1, a.Out()) != TARN_OK) return;
                         if (!Make(a.object, "x", false) || !Make(a.object, "b", true)) return;
                         dirtest::Opened<TARN::CDir> b;
                         if (a->OpenDir(TARN_STR_UTF8, "b", 1, b.Out()) != TARN_OK) return;
                         if (!Make(b.object, "y", false) || !Make(root, "c", true)) return;
                         dirtest::Opened<TARN::CDir> p;
                         if (root->OpenDir(TARN_STR_UTF8, "p", 1, p.Out()) != TARN_OK) return;
                         if (!Make(p.object, "d", true) || !Make(a.object, "e", true)) return;
                         (void)Make(b.object, "z", true);
                     },
                     {{"/", "a"}, {"/a", "x"}, {"/a", "b"}, {"/a/b", "y"}, {"/", "c"}, {"/p", "d"}, {"/a", "e"},
                      {"/a/b", "z"}},
                     {}});
    // Removals and creates sharing a directory block and table blocks.
    cases.push_back({"unlinks and creates sharing blocks", true,
                     [](DirVolume& volume) {
                         dirtest::Opened<TARN::CDir> p;
                         if (volume.Root()->OpenDir(TARN_STR_UTF8, "p", 1, p.Out()) != TARN_OK) return;
                         if (p->Unlink(TARN_STR_UTF8, "old0", 4, nullptr) != TARN_OK) return;
                         if (!Make(p.object, "new0", false)) return;
                         if (p->Unlink(TARN_STR_UTF8, "old1", 4, nullptr) != TARN_OK) return;
                         if (!Make(p.object, "new1", true)) return;
                         if (p->Unlink(TARN_STR_UTF8, "olddir", 6, nullptr) != TARN_OK) return;
                         if (!Make(p.object, "new2", false)) return;
                         (void)p->Unlink(TARN_STR_UTF8, "new0", 4, nullptr);
                     },
                     {{"/p", "new1"}, {"/p", "new2"}},
                     {{"/p", "old0"}, {"/p", "old1"}, {"/p", "olddir"}, {"/p", "new0"}}});
    // A file removed and made again under its name with new data before the next flush
    // (sqlite3's journal at each transaction): the folder's block goes out with the
    // removal ahead of the new record, and with the name after it.
    cases.push_back({"a file remade after its removal", false,
                     [](DirVolume& volume) {
                         dirtest::Opened<TARN::CDir> p;
                         if (volume.Root()->OpenDir(TARN_STR_UTF8, "p", 1, p.Out()) != TARN_OK) return;
                         if (p->Unlink(TARN_STR_UTF8, "old0", 4, nullptr) != TARN_OK) return;
                         (void)WriteWhole(p.object, "old0", 2, 8, volume.Super()->GetBlockSize());
                     },
                     {{"/p", "old0"}, {"/p", "old1"}},
                     {}});
    // Renames of files across folders and within one, among creates and removals of one
    // batch. (A folder moved to another parent still has two names between two of the
    // rename's own writes.)
    cases.push_back({"renames across folders in a batch", true,
                     [](DirVolume& volume) {
                         TARN::CDir* root = volume.Root();
                         dirtest::Opened<TARN::CDir> p;
                         dirtest::Opened<TARN::CDir> q;
                         if (root->OpenDir(TARN_STR_UTF8, "p", 1, p.Out()) != TARN_OK) return;
                         if (root->OpenDir(TARN_STR_UTF8, "q", 1, q.Out()) != TARN_OK) return;
                         if (!Make(p.object, "x", false) || !Make(q.object, "y", false)) return;
                         if (p->Rename(TARN_STR_UTF8, "x", 1, nullptr, q.object, "x2", 2) != TARN_OK) return;
                         if (q->Rename(TARN_STR_UTF8, "y", 1, nullptr, q.object, "y2", 2) != TARN_OK) return;
                         if (!Make(q.object, "z", true)) return;
                         if (p->Rename(TARN_STR_UTF8, "old0", 4, nullptr, q.object, "moved", 5) != TARN_OK) return;
                         if (q->Unlink(TARN_STR_UTF8, "x2", 2, nullptr) != TARN_OK) return;
                         if (!Make(q.object, "w", false)) return;
                         (void)q->Rename(TARN_STR_UTF8, "w", 1, nullptr, p.object, "w", 1);
                     },
                     {{"/q", "y2"}, {"/q", "moved"}, {"/q", "z"}, {"/p", "w"}},
                     {{"/p", "x"}, {"/q", "x2"}, {"/q", "y"}, {"/p", "old0"}, {"/q", "w"}}});
    return cases;
}

TEST_P(WriteOrder, ABatchLeavesAtMostLeaksAfterAnyWrite) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string pristine = FreshImage(dir, GetParam().mke2fs);
    support::WriteFile(dir.File("doc"), support::Pattern(3000, 4));
    std::string doc = dir.File("doc");
    support::DebugfsWrite(pristine, "mkdir p\nmkdir q\nwrite " + doc + " p/old0\nwrite " + doc + " p/old1\nmkdir p/olddir\n");
    support::ExpectFsckClean(pristine);
    const OrderCase& order = GetParam();
    // A cache of a few blocks (evictions in the middle of the work) takes the creates in
    // one folder and in new folders only: every crash point costs an e2fsck run.
    std::vector<BatchCase> cases = BatchCases();
    if (order.cachedBlocks != 0) {
        cases.erase(cases.begin() + 1);
        cases.resize(2);
    }
    for (const BatchCase& batch : cases) {
        SCOPED_TRACE(batch.name);
        dirtest::CrashAfterEachWrite(
            support::ReadFile(pristine), dir.File("fs.img"),
            [&](DirVolume& volume) {
                SetCache(volume, order);
                batch.work(volume);
                (void)volume.fs->Flush(1);
            },
            [&](const std::string& image) {
                EXPECT_EQ(support::FsckBeyondLeaks(image, batch.countsAboveNames), "");
                EXPECT_EQ(FreeCountsAboveTheTruth(image), "");
            },
            [&](const std::string& image) {
                for (const auto& [parent, name] : batch.named) EXPECT_TRUE(Named(image, parent, name)) << parent << "/" << name;
                for (const auto& [parent, name] : batch.gone) EXPECT_FALSE(Named(image, parent, name)) << parent << "/" << name;
                if (batch.namesInQ != 0) {
                    EXPECT_EQ(dirtest::DebugfsListing(image, "/q").size(), batch.namesInQ + 2);
                    EXPECT_GT(DebugfsSize(image, "/q"), u64{2048});  // grown, whatever the block size
                }
            });
        if (::testing::Test::HasFailure()) return;
    }
}

// A burst of creates and mkdirs in one folder writes nothing until the write-back, which
// then writes each block it touched about once: far fewer writes than operations.
TEST_P(WriteOrder, ABurstInOneFolderWritesItsBlocksOnce) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    if (GetParam().cachedBlocks != 0) return;
    support::TempDir dir;
    std::string image = FreshImage(dir, GetParam().mke2fs, "fs.img");
    support::DebugfsWrite(image, "mkdir p\n");
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        dirtest::Opened<TARN::CDir> p;
        ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "p", 1, p.Out()), TARN_OK);
        // Names short enough that the folder's first block holds them all.
        u64 before = volume.failing->writes;
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(Make(p.object, "f" + std::to_string(i), false));
            ASSERT_TRUE(Make(p.object, "d" + std::to_string(i), true));
        }
        EXPECT_EQ(volume.failing->writes - before, 0u);
        ASSERT_EQ(volume.fs->Flush(1), TARN_OK);
        // Bitmaps, descriptors, the new folders' blocks, a few table blocks, the folder's
        // block and the superblock, several of them side by side in one write.
        EXPECT_LE(volume.failing->writes - before, 16u);
    }
    support::ExpectFsckClean(image);
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(Named(image, "/p", "f" + std::to_string(i)));
        EXPECT_TRUE(Named(image, "/p", "d" + std::to_string(i)));
    }
}

// A file made again right after its removal in the same folder block (sqlite3's journal
// at every transaction): the removal's folder block goes out ahead of the new record, and
// nothing else does until the flush, which merges the bitmaps and descriptors into the
// copies it kept of them instead of reading them again. Then the file and its data are on
// the disk.
TEST_P(WriteOrder, AFileMadeAgainAfterItsRemovalWritesTheFolderBlockAheadAndNothingMore) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    LEDRA_REQUIRE_TOOL("debugfs");
    if (GetParam().cachedBlocks != 0) return;
    support::TempDir dir;
    std::string image = FreshImage(dir, GetParam().mke2fs, "fs.img");
    support::DebugfsWrite(image, "mkdir p\n");
    u32 blockSize = 0;
    {
        DirVolume volume;
        ASSERT_EQ(volume.Mount(image), TARN_OK);
        blockSize = volume.Super()->GetBlockSize();
        dirtest::Opened<TARN::CDir> p;
        ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "p", 1, p.Out()), TARN_OK);
        ASSERT_TRUE(JournalRound(volume, p.object, 1));
        ASSERT_TRUE(JournalRound(volume, p.object, 2));
        u64 writes = volume.failing->writes;
        ASSERT_TRUE(Make(p.object, "j", false));
        EXPECT_EQ(volume.failing->writes - writes, 1u);
        ASSERT_TRUE(WriteWhole(p.object, "j", 2, 3, blockSize));
        u64 reads = volume.failing->reads;
        writes = volume.failing->writes;
        ASSERT_EQ(volume.fs->Flush(1), TARN_OK);
        EXPECT_EQ(volume.failing->reads - reads, 0u);
        // The bitmaps and descriptors (new bits, then the freed ones of the last journal),
        // the table blocks, the folder's block and the superblock.
        EXPECT_LE(volume.failing->writes - writes, 10u);
        p.Close();
        volume.Crash();
    }
    support::ExpectFsckClean(image);
    std::string copy = dir.File("j");
    support::Debugfs(image, "dump /p/j " + copy);
    EXPECT_EQ(support::ReadFile(copy), support::Pattern(2 * blockSize, 3));
}

INSTANTIATE_TEST_SUITE_P(Volumes, WriteOrder,
                         ::testing::Values(OrderCase{"ext2", {"-t", "ext2", "-b", "1024"}},
                                           OrderCase{"ext4", {"-t", "ext4", "-b", "1024", "-O", "^has_journal"}},
                                           OrderCase{"ext4_4k", {"-t", "ext4", "-b", "4096", "-O", "^has_journal"}},
                                           OrderCase{"ext2_small_cache", {"-t", "ext2", "-b", "1024"}, 4},
                                           OrderCase{"ext4_small_cache", {"-t", "ext4", "-b", "1024", "-O", "^has_journal"}, 4},
                                           OrderCase{"ext4_uncached", {"-t", "ext4", "-b", "1024", "-O", "^has_journal"}, 0, true}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

}  // namespace

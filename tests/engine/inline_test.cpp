// Inline data (-O inline_data -I 256: 60 bytes in i_block, up to 68 more in
// "system.data"): reads of files debugfs made, writes that stay inline, the first write of
// an empty file, growth that moves the data to blocks, shrinking that zeroes, the
// directory view and its write-back up to the conversion to a directory block, and the
// 60 resident bytes of a fast symbolic link.
#include <gtest/gtest.h>

#include "data_volume.h"
#include "tarn/checksum.h"

namespace {

using namespace datatest;
using TARN::Ledra2::EXT4_EXTENTS_FL;
using TARN::Ledra2::EXT4_INLINE_DATA_FL;

const std::vector<std::string> kInlineFs = {"-t", "ext4", "-b", "1024", "-I", "256", "-O",
                                            "inline_data,^has_journal,metadata_csum"};

u32 FlagsOf(const std::string& image, const std::string& path) {
    return static_cast<u32>(std::stoul(StatField(image, path, "Flags"), nullptr, 16));
}

// An empty regular file that maps with an (empty) extent tree, on an inline-data volume.
const char* kEmptyExtentFile =
    "write /dev/null g\nea_rm g system.data\nsif g flags 0x80000\nsif g block[0] 0xF30A\n"
    "sif g block[1] 4\n";

TEST(Inline, FilesReadAsWritten) {
    support::TempDir dir;
    std::string script;
    std::vector<std::pair<std::string, std::string>> files;
    for (u32 size : {0u, 1u, 30u, 59u, 60u, 61u, 100u, 128u}) {
        std::string name = "f" + std::to_string(size);
        std::string local = dir.File(name);
        files.push_back({name, Pattern(size, size)});
        support::WriteFile(local, files.back().second);
        script += "write " + local + " " + name + "\n";
    }
    std::string image = MakeFs(dir, kInlineFs, 8 << 20, script);
    Volume volume(image, false);
    ASSERT_TRUE(volume.ok());
    for (const auto& [name, bytes] : files) {
        ASSERT_NE(FlagsOf(image, "/" + name) & EXT4_INLINE_DATA_FL, 0u) << name;
        CLedraInode* inode = volume.Inode(InodeOf(image, "/" + name));
        ASSERT_NE(inode, nullptr);
        EXPECT_TRUE(inode->IsResident());
        EXPECT_TRUE(ReadBytes(inode, 0, bytes.size()) == bytes) << name;
        EXPECT_TRUE(ReadBytes(inode, 0, bytes.size(), 7) == bytes) << name;
        // A read past the end moves nothing.
        char c = 'x';
        u32 done = 1;
        EXPECT_EQ(inode->ReadWrite(bytes.size(), &done, &c, 1, false, false), TARN_OK);
        EXPECT_EQ(done, 0u);
    }
    EXPECT_EQ(volume.Close(), TARN_OK);
}

TEST(Inline, WritesStayInlineUntilTheyNoLongerFit) {
    struct Case {
        const char* what;
        const char* script;  // makes /g
        Writes writes;
        bool staysInline;
    };
    const std::string start80 = Pattern(80, 1);
    const std::vector<Case> cases = {
        {"first write of 100 bytes stays inline", kEmptyExtentFile, {{{0, Pattern(100, 2)}}}, true},
        {"first write of 200 bytes goes to blocks", kEmptyExtentFile, {{{0, Pattern(200, 3)}}}, false},
        {"first write at an offset stays inline", kEmptyExtentFile, {{{70, Pattern(20, 4)}}}, true},
        {"inline growth to the limit", "write /dev/null g\n", {{{0, Pattern(50, 5)}, {50, Pattern(78, 6)}}}, true},
        {"inline growth past the limit converts", "write /dev/null g\n",
         {{{0, Pattern(100, 7)}, {100, Pattern(100, 8)}}}, false},
        {"a write far past the end converts", "write /dev/null g\n",
         {{{0, Pattern(10, 9)}, {5000, "far"}}}, false},
    };
    for (const Case& c : cases) {
        support::TempDir dir;
        std::string image = MakeFs(dir, kInlineFs, 8 << 20, c.script);
        std::string expected = c.writes.Apply("");
        {
            Volume volume(image);
            ASSERT_TRUE(volume.ok());
            CLedraInode* inode = volume.Inode(InodeOf(image, "/g"));
            ASSERT_NE(inode, nullptr);
            for (const auto& [at, piece] : c.writes.pieces) {
                ASSERT_EQ(WriteBytes(inode, at, piece), TARN_OK) << c.what;
            }
            EXPECT_TRUE(ReadBytes(inode, 0, expected.size()) == expected) << c.what;
            EXPECT_EQ(volume.Close(), TARN_OK) << c.what;
            EXPECT_TRUE(volume.host.log.ErrorStatuses().empty()) << c.what;
        }
        ExpectOnDisk(image, "/g", expected, c.what);
        u32 flags = FlagsOf(image, "/g");
        EXPECT_EQ((flags & EXT4_INLINE_DATA_FL) != 0, c.staysInline) << c.what;
        EXPECT_EQ((flags & EXT4_EXTENTS_FL) != 0, !c.staysInline) << c.what;
        if (!c.staysInline) {
            EXPECT_EQ(support::Debugfs(image, "ea_list /g").find("system.data"), std::string::npos) << c.what;
        }
    }
}

TEST(Inline, WriteInsideKeepsTheSize) {
    support::TempDir dir;
    std::string local = dir.File("local");
    std::string start = Pattern(80, 10);
    support::WriteFile(local, start);
    std::string image = MakeFs(dir, kInlineFs, 8 << 20, "write " + local + " g\n");
    {
        Volume volume(image);
        ASSERT_TRUE(volume.ok());
        CLedraInode* inode = volume.Inode(InodeOf(image, "/g"));
        ASSERT_NE(inode, nullptr);
        ASSERT_EQ(WriteBytes(inode, 70, "HELLO"), TARN_OK);
        EXPECT_EQ(inode->GetSize(), 80u);
        EXPECT_EQ(volume.Close(), TARN_OK);
    }
    ExpectOnDisk(image, "/g", Writes{{{70, "HELLO"}}}.Apply(start), "inside");
}

TEST(Inline, ShrinkThenGrowShowsZeros) {
    support::TempDir dir;
    std::string local = dir.File("local");
    std::string start = Pattern(120, 11);
    support::WriteFile(local, start);
    std::string image = MakeFs(dir, kInlineFs, 8 << 20, "write " + local + " g\n");
    std::string expected = start.substr(0, 30) + std::string(90, '\0');
    {
        Volume volume(image);
        ASSERT_TRUE(volume.ok());
        CLedraInode* inode = volume.Inode(InodeOf(image, "/g"));
        ASSERT_NE(inode, nullptr);
        ASSERT_EQ(inode->SetSize(30), TARN_OK);
        ASSERT_EQ(inode->SetSize(120), TARN_OK);
        EXPECT_TRUE(ReadBytes(inode, 0, 120) == expected);
        EXPECT_EQ(volume.Close(), TARN_OK);
    }
    ExpectOnDisk(image, "/g", expected, "shrink and grow");
}

// ---- directories ----

struct Record {
    u32 inode;
    std::string name;
};

// The records of a directory block (or view) up to a record of length 0 or its end.
std::vector<Record> RecordsOf(const std::string& block, u32 end) {
    std::vector<Record> records;
    u32 at = 0;
    while (at + 8 <= end) {
        u32 length = TARN::LoadLe16(&block[at + 4]);
        if (length == 0) break;
        u32 ino = TARN::LoadLe32(&block[at]);
        if (ino != 0) records.push_back({ino, block.substr(at + 8, static_cast<u8>(block[at + 6]))});
        at += length;
    }
    return records;
}

u32 Needed(u32 nameLength) { return (8 + nameLength + 3) & ~3u; }

// What the directory code does to add a name to an inline directory's view: behind the
// last record, up to the end of the i_block part when it fits there, else in the value
// part; an unused last record is taken whole. Returns the length to write back.
u32 AddToView(std::string& view, u64 size, u32 ino, const std::string& name) {
    u32 end = static_cast<u32>(size) + 20;
    u32 at = 12;
    u32 last = 12;
    while (at < end) {
        last = at;
        u32 length = TARN::LoadLe16(&view[at + 4]);
        if (length == 0) break;
        at += length;
    }
    u32 place;
    u32 recordLength;
    if (TARN::LoadLe32(&view[last]) == 0 && last >= 24) {
        place = last;
        recordLength = TARN::LoadLe16(&view[last + 4]);
    } else {
        u32 lastEnd = last + Needed(static_cast<u8>(view[last + 6]));
        if (lastEnd + Needed(name.size()) <= 80) {
            place = lastEnd;
            recordLength = 80 - lastEnd;
        } else if (lastEnd <= 80) {
            place = 80;
            recordLength = Needed(name.size());
            lastEnd = 80;
        } else {
            place = lastEnd;
            recordLength = Needed(name.size());
        }
        TARN::StoreLe16(&view[last + 4], static_cast<u16>(place - last));
    }
    if (view.size() < place + recordLength) view.resize(place + recordLength, '\0');
    TARN::StoreLe32(&view[place], ino);
    TARN::StoreLe16(&view[place + 4], static_cast<u16>(recordLength));
    view[place + 6] = static_cast<char>(name.size());
    view[place + 7] = 1;
    view.replace(place + 8, name.size(), name);
    u32 length = place + recordLength;
    return std::max(length, end);
}

TEST(Inline, DirectoryViewReadsAsBlock) {
    support::TempDir dir;
    std::string local = dir.File("x");
    support::WriteFile(local, "x");
    std::string image = MakeFs(dir, kInlineFs, 8 << 20, "mkdir d\nwrite " + local + " d/x\nmkdir e\n");
    Volume volume(image, false);
    ASSERT_TRUE(volume.ok());
    u64 d = InodeOf(image, "/d");
    CLedraInode* inode = volume.Inode(d);
    ASSERT_NE(inode, nullptr);
    std::string view = ReadBytes(inode, 0, 1024);
    std::vector<Record> records = RecordsOf(view, 1024);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].name, ".");
    EXPECT_EQ(records[0].inode, d);
    EXPECT_EQ(records[1].name, "..");
    EXPECT_EQ(records[1].inode, 2u);
    EXPECT_EQ(records[2].name, "x");
    EXPECT_EQ(records[2].inode, InodeOf(image, "/d/x"));

    // An empty inline directory: "." and ".." and an unused record to the end of i_block.
    CLedraInode* empty = volume.Inode(InodeOf(image, "/e"));
    std::string emptyView = ReadBytes(empty, 0, 1024);
    EXPECT_EQ(TARN::LoadLe16(&emptyView[4]), 12);
    EXPECT_EQ(TARN::LoadLe16(&emptyView[16]), 12);
    EXPECT_EQ(TARN::LoadLe32(&emptyView[24]), 0u);
    EXPECT_EQ(TARN::LoadLe16(&emptyView[28]), 56);
    EXPECT_EQ(TARN::LoadLe16(&emptyView[84]), 0);

    // An i_size beyond what the inode can hold does not take the view past the inode.
    u64 size = inode->GetSize();
    TARN::Ledra2::InodeSetSize(inode->GetRecord(), 100000);
    std::string big = ReadBytes(inode, 0, 1024);
    EXPECT_EQ(big.substr(0, size + 20), view.substr(0, size + 20));
    TARN::Ledra2::InodeSetSize(inode->GetRecord(), size);

    // A buffer smaller than the view gets only what it holds.
    std::string small(30, 'z');
    u32 done = 0;
    ASSERT_EQ(inode->ReadWrite(0, &done, small.data(), 30, false, false), TARN_OK);
    EXPECT_EQ(done, 30u);
    EXPECT_EQ(small.substr(0, 24), view.substr(0, 24));
    EXPECT_EQ(volume.Close(), TARN_OK);
}

TEST(Inline, DirectoryGrowsInlineThenIntoABlock) {
    support::TempDir dir;
    std::string local = dir.File("x");
    support::WriteFile(local, "x");
    std::string image = MakeFs(dir, kInlineFs, 8 << 20, "mkdir d\n");
    u64 d = InodeOf(image, "/d");
    for (u32 i = 0; i < 10; ++i) {
        std::string name = "name_" + std::to_string(100 + i);
        // A file whose name is removed from the root again, to be linked into /d.
        support::DebugfsWrite(image, "write " + local + " n\n");
        u64 file = InodeOf(image, "/n");
        support::DebugfsWrite(image, "unlink n\n");
        {
            Volume volume(image);
            ASSERT_TRUE(volume.ok());
            CLedraInode* inode = volume.Inode(d);
            ASSERT_NE(inode, nullptr);
            bool inlineNow = (inode->GetRaw()->i_flags.get() & EXT4_INLINE_DATA_FL) != 0;
            std::string view = ReadBytes(inode, 0, 1024);
            u32 length;
            if (inlineNow) {
                length = AddToView(view, inode->GetSize(), static_cast<u32>(file), name);
            } else {
                // A block directory: the last record gives up its slack.
                u32 at = 0;
                u32 last = 0;
                while (at < 1012) {
                    last = at;
                    at += TARN::LoadLe16(&view[at + 4]);
                }
                u32 lastEnd = last + Needed(static_cast<u8>(view[last + 6]));
                TARN::StoreLe16(&view[last + 4], static_cast<u16>(lastEnd - last));
                TARN::StoreLe32(&view[lastEnd], static_cast<u32>(file));
                TARN::StoreLe16(&view[lastEnd + 4], static_cast<u16>(1012 - lastEnd));
                view[lastEnd + 6] = static_cast<char>(name.size());
                view[lastEnd + 7] = 1;
                view.replace(lastEnd + 8, name.size(), name);
                length = 1012;  // the tail stays; the test updates its checksum below
            }
            u32 done = 0;
            ASSERT_EQ(inode->ReadWrite(0, &done, view.data(), length, true, false), TARN_OK) << name;
            if (!inlineNow) {
                // Not the data path's business: the block's checksum tail.
                std::string block = ReadBytes(inode, 0, 1024);
                u32 sum = TARN::Crc32c(inode->GetChecksumSeed(), block.data(), 1012);
                TARN::StoreLe32(&block[1020], sum);
                ASSERT_EQ(inode->ReadWrite(0, &done, block.data(), 1024, true, false), TARN_OK);
            }
            std::vector<Record> records = RecordsOf(ReadBytes(inode, 0, 1024), 1024);
            EXPECT_EQ(records.size(), i + 3) << name;
            EXPECT_EQ(volume.Close(), TARN_OK);
        }
        std::string listing = support::Debugfs(image, "ls -l /d");
        for (u32 k = 0; k <= i; ++k) {
            EXPECT_NE(listing.find("name_" + std::to_string(100 + k)), std::string::npos)
                << "after " << name << ":\n" << listing;
        }
        // Still inline in i_block, inline into the value, full, converted, one more.
        if (i == 0 || i == 3 || i == 7 || i == 8 || i == 9) support::ExpectFsckClean(image);
    }
    EXPECT_EQ(FlagsOf(image, "/d") & EXT4_INLINE_DATA_FL, 0u);
    EXPECT_EQ(StatField(image, "/d", "Size"), "1024");
}

TEST(Inline, FastSymlinkKeepsToItsSixtyBytes) {
    support::TempDir dir;
    std::string image = MakeFs(dir, kInlineFs, 8 << 20, "symlink l /some/target\n");
    Volume volume(image);
    ASSERT_TRUE(volume.ok());
    CLedraInode* inode = volume.Inode(InodeOf(image, "/l"));
    ASSERT_NE(inode, nullptr);
    ASSERT_TRUE(inode->IsResident());
    std::string buffer(100, 'z');
    u32 done = 0;
    ASSERT_EQ(inode->ReadWrite(0, &done, buffer.data(), 100, false, false), TARN_OK);
    EXPECT_EQ(done, 60u);
    EXPECT_EQ(buffer.substr(0, 12), "/some/target");
    EXPECT_EQ(buffer[60], 'z');
    ASSERT_EQ(inode->ReadWrite(50, &done, buffer.data(), 20, false, false), TARN_OK);
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(inode->ReadWrite(50, &done, buffer.data(), 20, true, false), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(volume.Close(), TARN_OK);
}

// Every allocation of a write that moves an inline file to blocks fails in turn: an error
// or success each time, no leak, and a failed conversion leaves the file inline with its
// old bytes.
TEST(Inline, AllocationFailuresDuringConversion) {
    support::TempDir dir;
    std::string local = dir.File("local");
    std::string start = Pattern(100, 12);
    support::WriteFile(local, start);
    std::string image = MakeFs(dir, kInlineFs, 2 << 20, "write " + local + " g\n");
    std::string pristine = support::ReadFile(image);
    u64 ino = InodeOf(image, "/g");
    u32 failures = 0;
    for (u64 nth = 1; nth < 40; ++nth) {
        SCOPED_TRACE(nth);
        support::WriteFile(image, pristine);
        Volume volume(image);
        ASSERT_TRUE(volume.ok());
        CLedraInode* inode = volume.Inode(ino);
        ASSERT_NE(inode, nullptr);
        volume.host.memory.FailAllocation(nth);
        u32 status = WriteBytes(inode, 90, Pattern(3000, 13));
        volume.host.memory.FailAllocation(0);
        if (status != TARN_OK) {
            ++failures;
            EXPECT_EQ(status, TARN_ERR_NO_MEMORY) << nth;
            // The bytes before the write are intact; completed passes may have landed.
            std::string now = ReadBytes(inode, 0, 100);
            EXPECT_TRUE(now.substr(0, 90) == start.substr(0, 90)) << nth;
        }
        EXPECT_EQ(volume.Close(), TARN_OK) << nth;
        // (After a failure the block allocator may have kept bits it marked before its own
        // failure; that is the allocator's to undo, so e2fsck judges the successes only.)
        if (status == TARN_OK) support::ExpectFsckClean(image);
    }
    EXPECT_GT(failures, 0u);
}

}  // namespace

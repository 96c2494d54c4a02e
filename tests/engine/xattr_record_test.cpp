// Extended-attribute records: the prefix table, hashes and block checksum against what
// e2fsprogs wrote, the table check over corrupt tables, and entry removal and insertion
// on a real block (written back, e2fsck and debugfs agree).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inode_support.h"
#include "ledra2/earecord.h"
#include "support/support.h"
#include "tarn/checksum.h"

namespace {

using namespace TARN::Ledra2;

// EaPickPrefix matches on the leading text alone, so "system.posix_acl_accessX" still gets index 2
// and leaves "X" as the stored part. A name with no known prefix gets index 64 and a prefix length
// of 0, so it is stored whole.
TEST(XattrRecord, PrefixTable) {
    struct Case {
        const char* name;
        u8 index;
        const char* stored;
    } cases[] = {
        {"user.comment", 1, "comment"},
        {"system.posix_acl_access", 2, ""},
        {"system.posix_acl_default", 3, ""},
        {"trusted.x", 4, "x"},
        {"security.selinux", 6, "selinux"},
        {"system.richacl", 8, ""},
        {"system.data", 7, "data"},
        {"encrypted.k", 9, "k"},
        {"os2.x", 64, "os2.x"},
        {"user", 64, "user"},  // shorter than the prefix
        {"system.posix_acl_accessX", 2, "X"},
    };
    for (const Case& c : cases) {
        const EaPrefix& p = EaPickPrefix(c.name, static_cast<u32>(std::strlen(c.name)));
        EXPECT_EQ(p.index, c.index) << c.name;
        EXPECT_STREQ(c.name + p.length, c.stored) << c.name;
        // The way back from index to prefix has to give the same text, or a listed name would
        // differ from the one that was set.
        EXPECT_STREQ(EaPrefixOf(p.index).text, p.text);
    }
    EXPECT_STREQ(EaPrefixOf(5).text, "");  // an index the table does not know
}

// A 1 KiB-block image whose file "f" has four attributes in an attribute block.
struct BlockFixture {
    // Must stay the first member: the initializer of image calls dir.File, and members are
    // initialized in declaration order.
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    u64 block = 0;
    u32 blockSize = 1024;
    u32 seed = 0;
    bool csum = false;

    explicit BlockFixture(bool metadataCsum) : csum(metadataCsum) {
        support::MakeImage(image, 8 << 20);
        // Inodes of 128 bytes have no room for attributes in their body, so debugfs has to put all
        // four in a separate block.
        support::Mke2fs(image, {"-t", "ext4", "-b", "1024", "-I", "128", "-O",
                                metadataCsum ? "metadata_csum" : "^metadata_csum"});
        std::string data = dir.File("data");
        support::WriteFile(data, "hello");
        support::DebugfsWrite(image, "write " + data + " f\n"
                                     "ea_set f user.zz 1234\n"
                                     "ea_set f user.a abcdef\n"
                                     "ea_set f user.mm " + std::string(30, 'm') + "\n"
                                     "ea_set f trusted.t tt\n");
        block = inodetest::Number(inodetest::ViewInodes(image, {"f"})["f"].stat["File ACL"]);
        std::string all = support::ReadFile(image);
        // The superblock starts at byte 1024 and holds the filesystem UUID at 0x68. The CRC32C of
        // those 16 bytes is the starting value for metadata checksums.
        seed = TARN::Crc32c(0xFFFFFFFF, all.data() + 1024 + 0x68, 16);
    }
    // Returns a copy, so a test's edits reach the image only through Write.
    std::vector<u8> Read() {
        std::string b = inodetest::BlockBytes(image, block, blockSize);
        return std::vector<u8>(b.begin(), b.end());
    }
    // Updates both header fields in the caller's buffer. The hash goes in first because the
    // checksum covers the whole block, h_hash included; in the other order the stored checksum
    // would be stale.
    void Write(std::vector<u8>& b) {
        auto* header = reinterpret_cast<EaBlockHeader*>(b.data());
        header->h_hash = EaBlockHash(b.data());
        if (csum) header->h_checksum = EaBlockChecksum(seed, block, b.data(), blockSize);
        support::PatchFile(image, block * blockSize, b.data(), b.size());
    }
    // The area points into b without copying it, so b must outlive the area and must not be
    // resized while it is in use.
    EaArea Area(std::vector<u8>& b) { return {b.data(), blockSize, kEaBlockTableStart, true}; }
};

// Gives the byte offset of an entry by its stored name, without the prefix. The index is not
// compared, so the names must be unique across prefixes. The info must come from a successful
// EaCheckTable, since the walk trusts the name lengths. 0 means not found; no block entry can lie
// there because the header does.
u32 FindEntry(const EaArea& area, const EaTableInfo& info, const char* stored) {
    for (u32 at = area.tableStart; at < info.tableEnd;) {
        EaEntry* e = EaEntryAt(area, at);
        // Stored names have no terminating zero, so the lengths must agree before the bytes are
        // compared.
        if (e->e_name_len == std::strlen(stored) &&
            std::memcmp(EaEntryName(e), stored, e->e_name_len) == 0)
            return at;
        at += EaEntrySize(e->e_name_len);
    }
    return 0;
}

TEST(XattrRecord, HashesAndChecksumMatchE2fsprogs) {
    LEDRA_REQUIRE_TOOL("debugfs");
    BlockFixture fx(true);
    std::vector<u8> b = fx.Read();
    ASSERT_EQ(EaCheckBlockHeader(b.data()), TARN_OK);
    EaArea area = fx.Area(b);
    EaTableInfo info;
    ASSERT_EQ(EaCheckTable(area, &info), TARN_OK);
    EXPECT_EQ(info.count, 4u);
    for (u32 at = area.tableStart; at < info.tableEnd;) {
        EaEntry* e = EaEntryAt(area, at);
        // Value offsets count from the start of the block, not from the entry or the table.
        EXPECT_EQ(e->e_hash.get(), EaEntryHash(EaEntryName(e), e->e_name_len,
                                               b.data() + e->e_value_offs.get(),
                                               e->e_value_size.get()));
        at += EaEntrySize(e->e_name_len);
    }
    auto* header = reinterpret_cast<EaBlockHeader*>(b.data());
    EXPECT_EQ(header->h_checksum.get(), EaBlockChecksum(fx.seed, fx.block, b.data(), 1024));
}

TEST(XattrRecord, CorruptTablesAreRefused) {
    LEDRA_REQUIRE_TOOL("debugfs");
    BlockFixture fx(false);
    const std::vector<u8> good = fx.Read();
    // Offsets are bytes from the block's start and numbers are little-endian. The first entry
    // begins at 32, with its value offset at +2, its value inode at +4 and its value size at +8. A
    // size of 0xFFFFFFFF tests that adding it to the offset does not wrap round to a small,
    // valid-looking end.
    struct Patch {
        const char* what;
        u32 offset;
        std::vector<u8> bytes;
        bool header;  // the header check refuses it, else the table check
    } patches[] = {
        {"bad magic", 0, {0, 0, 2, 0xEB}, true},
        {"two blocks", 8, {2, 0, 0, 0}, true},
        {"value in another inode", 32 + 4, {1, 0, 0, 0}, false},
        {"value past the block", 32 + 2, {0xFE, 0x03}, false},       // 1022 + 6
        {"value over the table", 32 + 2, {40, 0}, false},
        {"huge value size", 32 + 8, {0xFF, 0xFF, 0xFF, 0xFF}, false},
    };
    for (const Patch& p : patches) {
        SCOPED_TRACE(p.what);
        // A fresh copy for each case, so a refusal comes from that one patch.
        std::vector<u8> b = good;
        std::memcpy(b.data() + p.offset, p.bytes.data(), p.bytes.size());
        EaTableInfo info;
        if (p.header) {
            EXPECT_EQ(EaCheckBlockHeader(b.data()), TARN_ERR_CORRUPT);
        } else {
            EXPECT_EQ(EaCheckBlockHeader(b.data()), TARN_OK);
            EXPECT_EQ(EaCheckTable(fx.Area(b), &info), TARN_ERR_CORRUPT);
        }
    }
    // A name that runs past the area's end (an in-inode area of 64 bytes).
    std::vector<u8> small(64, 0);
    // The entry would need 16 + 60 = 76 bytes of the 64.
    small[0] = 60;  // name length
    small[1] = 1;
    EaTableInfo smallInfo;
    EXPECT_EQ(EaCheckTable({small.data(), 64, 0, false}, &smallInfo), TARN_ERR_CORRUPT);
    small[0] = 40;  // 16 + 40 bytes and a terminator fit
    EXPECT_EQ(EaCheckTable({small.data(), 64, 0, false}, &smallInfo), TARN_OK);
    // 16 + 45 = 61 bytes, padded to 64, fill the area and leave nothing for the four zero bytes
    // that end a table.
    small[0] = 45;  // the terminator does not
    EXPECT_EQ(EaCheckTable({small.data(), 64, 0, false}, &smallInfo), TARN_ERR_CORRUPT);

    // No terminator: entries to the block's end.
    std::vector<u8> b = good;
    EaArea area = fx.Area(b);
    EaTableInfo info;
    ASSERT_EQ(EaCheckTable(area, &info), TARN_OK);
    // Starts on the terminator itself. The four entries take 20 bytes each, so the table ends at
    // 32 + 80 = 112, and 57 nameless entries of 16 bytes reach 1024 exactly.
    for (u32 at = info.tableEnd; at + 16 <= 1024; at += 16) {
        std::memset(b.data() + at, 0, 16);
        b[at] = 0;      // name length 0
        b[at + 1] = 1;  // index 1: a non-zero first word
    }
    EXPECT_EQ(EaCheckTable(area, &info), TARN_ERR_CORRUPT);
}

TEST(XattrRecord, RemovingAnEntryKeepsTheOtherValues) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    BlockFixture fx(true);
    std::vector<u8> b = fx.Read();
    EaArea area = fx.Area(b);
    EaTableInfo info;
    ASSERT_EQ(EaCheckTable(area, &info), TARN_OK);
    // "a" was added first, so its value lies highest; the others move up behind it.
    ASSERT_EQ(EaRemoveEntry(area, info, FindEntry(area, info, "a")), TARN_OK);
    EXPECT_EQ(info.count, 3u);
    // Values are padded to four bytes: 30 becomes 32, 2 becomes 4 and 4 stays, so the values left
    // take 40 bytes and the lowest starts at 984.
    EXPECT_EQ(info.lowestValue, 1024u - 32 - 4 - 4);
    fx.Write(b);
    support::ExpectFsckClean(fx.image);
    std::string list = inodetest::EaListOf(fx.image, "f");
    EXPECT_EQ(list.find("user.a"), std::string::npos) << list;
    // Reading the values back through debugfs shows that the entries' offsets followed the moved
    // bytes.
    EXPECT_NE(list.find("user.mm (30) = \"" + std::string(30, 'm') + "\""), std::string::npos)
        << list;
    EXPECT_NE(list.find("user.zz (4) = \"1234\""), std::string::npos) << list;
    EXPECT_NE(list.find("trusted.t (2) = \"tt\""), std::string::npos) << list;
}

TEST(XattrRecord, InsertedEntriesKeepTheSortedOrder) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    BlockFixture fx(true);
    std::vector<u8> b = fx.Read();
    EaArea area = fx.Area(b);
    EaTableInfo info;
    ASSERT_EQ(EaCheckTable(area, &info), TARN_OK);
    const u8 name[] = {'b'};
    const u8 value[] = {'v', 'a', 'l', 'u', 'e'};
    // The entry takes 16 + 1 bytes padded to 20 and the value 5 padded to 8, so 28 bytes must be
    // free between table and values.
    ASSERT_TRUE(EaFits(info, EaEntrySize(1) + EaValueSize(5)));
    u32 at = EaInsertPosition(area, info, 1, name, 1);
    EXPECT_EQ(at, FindEntry(area, info, "mm"));  // after "a" (shorter names first)
    // Saved beforehand because EaInsertEntry updates info.
    u32 lowest = info.lowestValue;
    ASSERT_EQ(EaInsertEntry(area, info, at, 1, name, 1, value, 5), TARN_OK);
    EXPECT_EQ(info.lowestValue, lowest - 8);
    // Empty values have no place.
    const u8 empty[] = {'e'};
    // The position is looked up again, since the first insertion shifted the entries behind it.
    at = EaInsertPosition(area, info, 4, empty, 1);
    ASSERT_EQ(EaInsertEntry(area, info, at, 4, empty, 1, nullptr, 0), TARN_OK);
    EXPECT_EQ(EaEntryAt(area, at)->e_value_offs.get(), 0);
    EXPECT_EQ(info.lowestValue, lowest - 8);
    fx.Write(b);
    support::ExpectFsckClean(fx.image);
    std::string list = inodetest::EaListOf(fx.image, "f");
    EXPECT_NE(list.find("user.b (5) = \"value\""), std::string::npos) << list;
    EXPECT_NE(list.find("trusted.e (0)"), std::string::npos) << list;
    EXPECT_NE(list.find("user.zz (4) = \"1234\""), std::string::npos) << list;
}

TEST(XattrRecord, RemovingAValueThatOverlapsAnotherIsRefused) {
    LEDRA_REQUIRE_TOOL("debugfs");
    BlockFixture fx(false);
    std::vector<u8> b = fx.Read();
    EaArea area = fx.Area(b);
    EaTableInfo info;
    ASSERT_EQ(EaCheckTable(area, &info), TARN_OK);
    u32 a = FindEntry(area, info, "a");
    u32 zz = FindEntry(area, info, "zz");
    // zz's value made to run into a's.
    EaEntryAt(area, zz)->e_value_offs = static_cast<u16>(EaEntryAt(area, a)->e_value_offs - 2);
    // The table check accepts overlapping values, so EaRemoveEntry has to find the overlap itself.
    // With a's value at 1000, for example, zz's four bytes would cover 998 to 1001, and closing
    // the gap would damage them.
    ASSERT_EQ(EaCheckTable(area, &info), TARN_OK);
    std::vector<u8> before = b;
    EXPECT_EQ(EaRemoveEntry(area, info, a), TARN_ERR_CORRUPT);
    // A refused removal must leave the block as it was, so the overlap has to be found before any
    // byte moves.
    EXPECT_EQ(b, before);
}

}  // namespace

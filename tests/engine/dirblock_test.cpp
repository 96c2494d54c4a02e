// Directory entry blocks and index records over blocks built in memory: the record check,
// the scan with its free-slot rules and merging, insertion and removal, tails, the
// 65536-byte length rule, digest names, and the htree root, node and search.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ledra2/dirblock.h"
#include "ledra2/dirhash.h"
#include "ledra2/htree.h"
#include "tarn/checksum.h"

namespace {

using namespace TARN::Ledra2;

// A block under construction: records appended in order.
struct BlockBuilder {
    explicit BlockBuilder(u32 size, bool checksums = false)
        : bytes(size, 0), block{bytes.data(), size, size, 0, checksums} {}

    // Appends a record; length 0 means the needed size.
    u32 Add(u32 inode, const std::string& name, u32 length = 0, u8 type = EXT_FT_REG_FILE) {
        u32 at = used;
        if (length == 0) length = DirRecNeeded(static_cast<u32>(name.size()));
        auto* entry = DirEntryAt(block, at);
        entry->inode = inode;
        entry->rec_len = DirRecLenToDisk(length, block.blockSize);
        entry->name_len = static_cast<u8>(name.size());
        entry->file_type = type;
        std::memcpy(bytes.data() + at + 8, name.data(), name.size());
        used += length;
        return at;
    }
    // Stretches the last record to the end (or the tail).
    void Close(u32 last) {
        u32 end = block.checksums ? block.blockSize - kDirTailSize : block.blockSize;
        DirEntryAt(block, last)->rec_len = DirRecLenToDisk(end - last, block.blockSize);
        if (block.checksums) SetDirBlockTail(bytes.data(), block.blockSize, 0x1234);
    }

    std::vector<u8> bytes;
    DirBlock block;
    u32 used = 0;
};

std::vector<std::string> ScanAll(const DirBlock& block, u32* status = nullptr) {
    std::vector<std::string> names;
    DirScan scan = {reinterpret_cast<const u8*>("*"), 1, true, nullptr, 0, 0, 0, 0};
    u32 result;
    while ((result = DirScanBlock(block, &scan)) == TARN_ERR_ALREADY_EXISTS) {
        const ExtDirEntry* entry = DirEntryAt(block, scan.found);
        names.emplace_back(reinterpret_cast<const char*>(DirEntryName(entry)), entry->name_len);
    }
    if (status != nullptr) *status = result;
    return names;
}

u32 Lookup(const DirBlock& block, const std::string& name, DirSlot* slot, u32* found = nullptr) {
    DirScan scan = {reinterpret_cast<const u8*>(name.data()), static_cast<u32>(name.size()), false,
                    slot, 7, 0, 0, 0};
    u32 status = DirScanBlock(block, &scan);
    if (found != nullptr) *found = scan.found;
    return status;
}

TEST(DirRecord, NeededSizes) {
    EXPECT_EQ(DirRecNeeded(0), 0u);
    EXPECT_EQ(DirRecNeeded(1), 12u);
    EXPECT_EQ(DirRecNeeded(4), 12u);
    EXPECT_EQ(DirRecNeeded(5), 16u);
    EXPECT_EQ(DirRecNeeded(255), 264u);
    EXPECT_EQ(DirFileTypeFromMode(0x41ED), EXT_FT_DIR);
    EXPECT_EQ(DirFileTypeFromMode(0xA1FF), EXT_FT_SYMLINK);
    EXPECT_EQ(DirFileTypeFromMode(0x1180), EXT_FT_FIFO);
    EXPECT_EQ(DirFileTypeFromMode(0xC1ED), EXT_FT_SOCK);
    EXPECT_EQ(DirFileTypeFromMode(0x0123), EXT_FT_UNKNOWN);
}

// A bad first record in every way the check knows; each is corrupt, none is read past.
TEST(DirRecord, BadRecordsAreCorrupt) {
    struct Case {
        const char* what;
        u32 recLen;
        u8 nameLength;
    } cases[] = {
        {"rec_len 6", 6, 1},         {"rec_len 8", 8, 0},       {"rec_len 10", 10, 1},
        {"past the end", 1028, 1},   {"name longer than record", 12, 5},
        {"255-byte name in 260", 260, 255},
    };
    for (const Case& c : cases) {
        BlockBuilder b(1024);
        auto* entry = DirEntryAt(b.block, 0);
        entry->inode = 12;
        entry->rec_len = static_cast<u16>(c.recLen);
        entry->name_len = c.nameLength;
        u32 length;
        EXPECT_FALSE(CheckDirRecord(b.block, 0, &length)) << c.what;
        u32 status;
        EXPECT_TRUE(ScanAll(b.block, &status).empty()) << c.what;
        EXPECT_EQ(status, TARN_ERR_CORRUPT) << c.what;
        DirSlot slot = {0, kDirNoSlot};
        EXPECT_EQ(Lookup(b.block, "x", &slot), TARN_ERR_CORRUPT) << c.what;
    }
    // A record header that would start in the last 4 bytes of the block.
    BlockBuilder b(1024);
    u32 length;
    EXPECT_FALSE(CheckDirRecord(b.block, 1020, &length));
}

TEST(DirRecord, ZeroLengthEndsOnlyAtBlockStart) {
    BlockBuilder zeros(1024);
    u32 status;
    EXPECT_TRUE(ScanAll(zeros.block, &status).empty());
    EXPECT_EQ(status, TARN_ERR_NOT_FOUND);

    BlockBuilder b(1024);
    b.Add(11, "a");  // followed by a record of length 0
    ScanAll(b.block, &status);
    EXPECT_EQ(status, TARN_ERR_CORRUPT);
}

TEST(DirScan, FindsNamesAndRecordsFreeSlots) {
    BlockBuilder b(1024);
    b.Add(2, ".", 12, EXT_FT_DIR);
    b.Add(2, "..", 12, EXT_FT_DIR);
    u32 big = b.Add(12, "big", 100);    // room behind its name
    b.Add(0, "gone-long-name", 24);      // unused, holds 14 bytes of name
    u32 last = b.Add(13, "last");
    b.Close(last);

    EXPECT_EQ(ScanAll(b.block), (std::vector<std::string>{".", "..", "big", "last"}));

    u32 found = 0;
    DirSlot slot = {0, kDirNoSlot};
    EXPECT_EQ(Lookup(b.block, "last", &slot, &found), TARN_ERR_ALREADY_EXISTS);
    EXPECT_EQ(found, last);
    // A missing name: the first record with room is taken, then replaced by the unused
    // record that holds the name on its own.
    slot = {0, kDirNoSlot};
    EXPECT_EQ(Lookup(b.block, "new", &slot), TARN_OK);
    EXPECT_EQ(slot.offset, 124u);
    EXPECT_EQ(slot.blockIndex, 7u);
    slot = {0, kDirNoSlot};
    EXPECT_EQ(Lookup(b.block, std::string(40, 'n'), &slot), TARN_OK);
    EXPECT_EQ(slot.offset, big);  // only "big" has 48 + 12 bytes
    slot = {0, kDirNoSlot};
    EXPECT_EQ(Lookup(b.block, std::string(255, 'n'), &slot), TARN_OK);
    EXPECT_EQ(slot.offset, last);  // the rest of the block behind "last"
}

TEST(DirScan, AdjacentUnusedRecordsMergeAndTakeAName) {
    BlockBuilder b(1024);
    b.Add(2, ".", 12);
    b.Add(0, "x", 12);
    b.Add(0, "y", 12);
    b.Add(0, "z", 16);
    u32 last = b.Add(13, "keep");
    b.Close(last);
    DirSlot slot = {0, kDirNoSlot};
    EXPECT_EQ(Lookup(b.block, "twenty-bytes-name", &slot), TARN_OK);  // needs 28
    EXPECT_EQ(DirRecLenFromDisk(DirEntryAt(b.block, 12)->rec_len, 1024), 40u);
    EXPECT_EQ(slot.offset, 12u);
    u32 at = 0;
    ASSERT_EQ(DirInsertAt(b.block, slot.offset, 30,
                          reinterpret_cast<const u8*>("twenty-bytes-name"), 17, EXT_FT_REG_FILE,
                          &at),
              TARN_OK);
    EXPECT_EQ(at, 12u);
    EXPECT_TRUE(CheckDirBlock(b.block));
    EXPECT_EQ(ScanAll(b.block), (std::vector<std::string>{".", "twenty-bytes-name", "keep"}));
}

// The scan joins neighbouring unused records in its own buffer only; the insert may get a
// fresh copy of the block, read again from the disk, in which they are still two. It joins
// them itself, and a slot that cannot hold the name even joined changes nothing.
TEST(DirInsert, JoinsUnusedNeighboursOfAFreshCopy) {
    for (bool checksums : {false, true}) {
        SCOPED_TRACE(checksums ? "with tail" : "without tail");
        BlockBuilder b(1024, checksums);
        b.Add(2, ".", 12);
        b.Add(2, "..", 12);
        b.Add(11, std::string(20, 'a'));
        u32 first = b.Add(0, std::string(20, 'b'));   // 28 bytes each
        b.Add(0, std::string(20, 'c'));
        u32 last = b.Add(12, std::string(20, 'd'));
        b.Close(last);
        const std::vector<u8> onDisk = b.bytes;

        std::string name(40, 'n');  // needs 48: more than either slot, less than both
        DirSlot slot = {0, kDirNoSlot};
        ASSERT_EQ(Lookup(b.block, name, &slot), TARN_OK);
        ASSERT_EQ(slot.offset, first);

        BlockBuilder fresh(1024, checksums);
        fresh.bytes = onDisk;
        fresh.block.data = fresh.bytes.data();
        u32 at = 0;
        ASSERT_EQ(DirInsertAt(fresh.block, slot.offset, 30, reinterpret_cast<const u8*>(name.data()),
                              static_cast<u32>(name.size()), EXT_FT_REG_FILE, &at),
                  TARN_OK);
        EXPECT_EQ(at, first);
        EXPECT_EQ(DirRecLenFromDisk(DirEntryAt(fresh.block, at)->rec_len, 1024), 56u);
        EXPECT_TRUE(CheckDirBlock(fresh.block));
        EXPECT_EQ(ScanAll(fresh.block),
                  (std::vector<std::string>{".", "..", std::string(20, 'a'), name, std::string(20, 'd')}));

        // 57 bytes of name need 68: the two slots together hold 56.
        fresh.bytes = onDisk;
        fresh.block.data = fresh.bytes.data();
        std::string tooLong(57, 'n');
        EXPECT_EQ(DirInsertAt(fresh.block, first, 31, reinterpret_cast<const u8*>(tooLong.data()),
                              57, EXT_FT_REG_FILE, &at),
                  TARN_ERR_CORRUPT);
        EXPECT_EQ(fresh.bytes, onDisk);
    }
}

TEST(DirInsert, SplitsAUsedRecordOrTakesAnUnusedOneWhole) {
    BlockBuilder b(1024);
    b.Add(2, ".", 12);
    u32 unused = b.Add(0, "old-name", 16);
    u32 last = b.Add(13, "keep");
    b.Close(last);

    u32 at = 0;
    ASSERT_EQ(DirInsertAt(b.block, unused, 20, reinterpret_cast<const u8*>("abc"), 3,
                          EXT_FT_DIR, &at),
              TARN_OK);
    EXPECT_EQ(at, unused);
    EXPECT_EQ(DirRecLenFromDisk(DirEntryAt(b.block, at)->rec_len, 1024), 16u);

    std::string name(255, 'q');
    ASSERT_EQ(DirInsertAt(b.block, last, 21, reinterpret_cast<const u8*>(name.data()), 255,
                          EXT_FT_REG_FILE, &at),
              TARN_OK);
    EXPECT_EQ(at, last + 12);
    EXPECT_EQ(DirRecLenFromDisk(DirEntryAt(b.block, last)->rec_len, 1024), 12u);
    EXPECT_EQ(DirRecLenFromDisk(DirEntryAt(b.block, at)->rec_len, 1024), 1024 - at);
    EXPECT_TRUE(CheckDirBlock(b.block));
    EXPECT_EQ(ScanAll(b.block), (std::vector<std::string>{".", "abc", "keep", name}));

    // A slot that no longer holds the name changes nothing.
    std::vector<u8> before = b.bytes;
    EXPECT_EQ(DirInsertAt(b.block, unused, 22, reinterpret_cast<const u8*>("toolong"), 7,
                          EXT_FT_REG_FILE, &at),
              TARN_ERR_CORRUPT);
    EXPECT_EQ(b.bytes, before);
}

TEST(DirRemove, AbsorbsAnUnusedFollowerButNeverTheTail) {
    BlockBuilder b(4096, true);
    b.Add(2, ".", 12);
    u32 first = b.Add(12, "one");
    u32 second = b.Add(0, "two");
    u32 last = b.Add(14, "three");
    b.Close(last);
    ASSERT_EQ(DirRemoveAt(b.block, first), TARN_OK);
    EXPECT_EQ(DirEntryAt(b.block, first)->inode, 0u);
    EXPECT_EQ(DirRecLenFromDisk(DirEntryAt(b.block, first)->rec_len, 4096), 24u);
    (void)second;
    ASSERT_EQ(DirRemoveAt(b.block, last), TARN_OK);
    // The last record still ends at the tail, which stays intact.
    EXPECT_EQ(DirRecLenFromDisk(DirEntryAt(b.block, last)->rec_len, 4096), 4096 - 12 - last);
    EXPECT_TRUE(IsDirTail(b.block, 4096 - 12));
    EXPECT_TRUE(CheckDirBlock(b.block));
    EXPECT_EQ(ScanAll(b.block), (std::vector<std::string>{"."}));
    // The tail is never a record to report, to merge or to fill.
    DirSlot slot = {0, kDirNoSlot};
    EXPECT_EQ(Lookup(b.block, "x", &slot), TARN_OK);
    EXPECT_NE(slot.offset, 4096u - 12);
    EXPECT_EQ(DirRemoveAt(b.block, 4096 - 12), TARN_ERR_CORRUPT);
}

TEST(DirBlockTail, FreshBlocksAndChecksums) {
    BlockBuilder b(4096, true);
    DirInitBlock(b.block, 12, reinterpret_cast<const u8*>("file"), 4, EXT_FT_REG_FILE);
    EXPECT_EQ(DirRecLenFromDisk(DirEntryAt(b.block, 0)->rec_len, 4096), 4096u - 12);
    EXPECT_TRUE(IsDirTail(b.block, 4096 - 12));
    EXPECT_TRUE(RefreshDirBlockTail(b.bytes.data(), 4096, 0xABCD));
    EXPECT_TRUE(VerifyDirBlockTail(b.bytes.data(), 4096, 0xABCD));
    EXPECT_EQ(TARN::LoadLe32(b.bytes.data() + 4096 - 4), TARN::Crc32c(0xABCD, b.bytes.data(), 4084));
    b.bytes[9] ^= 1;
    EXPECT_FALSE(VerifyDirBlockTail(b.bytes.data(), 4096, 0xABCD));

    // Without a tail there is nothing to refresh: the block is left as it is.
    BlockBuilder plain(4096);
    DirInitEmptyBlock(plain.block);
    std::vector<u8> before = plain.bytes;
    EXPECT_FALSE(RefreshDirBlockTail(plain.bytes.data(), 4096, 1));
    EXPECT_EQ(plain.bytes, before);
    EXPECT_EQ(DirRecLenFromDisk(DirEntryAt(plain.block, 0)->rec_len, 4096), 4096u);
}

TEST(DirBlock64K, FullLengthIsStoredAs65535) {
    BlockBuilder b(65536);
    DirInitBlock(b.block, 12, reinterpret_cast<const u8*>("a"), 1, EXT_FT_REG_FILE);
    EXPECT_EQ(DirEntryAt(b.block, 0)->rec_len.get(), 65535);
    EXPECT_EQ(ScanAll(b.block), (std::vector<std::string>{"a"}));

    BlockBuilder two(65536);
    two.Add(0, "x", 32768);
    two.Add(0, "y", 32768);
    DirSlot slot = {0, kDirNoSlot};
    EXPECT_EQ(Lookup(two.block, "n", &slot), TARN_OK);
    EXPECT_EQ(DirEntryAt(two.block, 0)->rec_len.get(), 65535);
    EXPECT_EQ(slot.offset, 0u);
}

TEST(DirBlockSeam, InlineViewRecordsNeverCrossOffset80) {
    // ".", "..", then records to 80 and the "system.data" part from 80 to 104.
    std::vector<u8> view(4096, 0);
    DirBlock block = {view.data(), 104, 4096, 80, false};
    BlockBuilder b(4096);
    b.Add(2, ".", 12);
    b.Add(2, "..", 12);
    b.Add(0, "", 56);
    b.Add(0, "", 24);
    std::memcpy(view.data(), b.bytes.data(), 104);
    DirSlot slot = {0, kDirNoSlot};
    EXPECT_EQ(Lookup(block, "name", &slot), TARN_OK);
    // The two unused records stay apart.
    EXPECT_EQ(DirRecLenFromDisk(DirEntryAt(block, 24)->rec_len, 4096), 56u);
    EXPECT_EQ(DirRecLenFromDisk(DirEntryAt(block, 80)->rec_len, 4096), 24u);
    // A record that spans the seam is corrupt.
    DirEntryAt(block, 24)->rec_len = 80;
    u32 length;
    EXPECT_FALSE(CheckDirRecord(block, 24, &length));
}

TEST(DigestName, RoundTripsAndRefusesStrangeLetters) {
    const u8 bytes[] = {0x00, 0xFF, 0x10, 0x80, 0x7F, 0x01, 0xAB};
    u8 text[32];
    u32 textLength = 0;
    ASSERT_EQ(EncodeDigestName(bytes, sizeof bytes, text, sizeof text, &textLength), TARN_OK);
    EXPECT_EQ(textLength, 10u);  // 56 bits in 6-bit letters
    u8 back[32];
    u32 backLength = 0;
    ASSERT_EQ(DecodeDigestName(text, textLength, back, sizeof back, &backLength), TARN_OK);
    ASSERT_EQ(backLength, sizeof bytes);
    EXPECT_EQ(std::memcmp(back, bytes, sizeof bytes), 0);
    // The value 0 is "A", 63 is ",".
    const u8 zero = 0;
    ASSERT_EQ(EncodeDigestName(&zero, 1, text, sizeof text, &textLength), TARN_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), textLength), "AA");
    EXPECT_EQ(DecodeDigestName(reinterpret_cast<const u8*>("AB-"), 3, back, sizeof back,
                               &backLength),
              TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(EncodeDigestName(bytes, sizeof bytes, text, 4, &textLength),
              TARN_ERR_BUFFER_TOO_SMALL);
}

TEST(DxRecords, LimitsFollowTheBlockSize) {
    EXPECT_EQ(DxRootLimit(4096, false), 508u);
    EXPECT_EQ(DxRootLimit(4096, true), 507u);
    EXPECT_EQ(DxNodeLimit(4096, false), 511u);
    EXPECT_EQ(DxNodeLimit(4096, true), 510u);
    EXPECT_EQ(DxRootLimit(1024, false), 124u);
    EXPECT_EQ(DxNodeLimit(1024, true), 126u);
}

std::vector<u8> MakeRoot(u32 blockSize, bool checksums, const std::vector<std::pair<u32, u32>>& entries) {
    std::vector<u8> data(blockSize);
    DxArray array;
    DxInitRoot(data.data(), blockSize, checksums, 12, 2, DX_HASH_HALF_MD4, &array);
    DxAt(array, 0)->block = entries[0].second;
    DxSetCount(&array, 1);
    for (size_t i = 1; i < entries.size(); ++i)
        DxInsertAfter(&array, static_cast<u32>(i - 1), entries[i].first, entries[i].second);
    if (checksums) SetDxTail(data.data(), array, 99);
    return data;
}

TEST(DxRecords, RootChecksAndSearch) {
    std::vector<u8> data = MakeRoot(1024, true, {{0, 1}, {0x100, 2}, {0x200, 3}, {0x301, 4}});
    DxRootView view;
    ASSERT_EQ(CheckDxRoot(data.data(), 1024, true, &view), TARN_OK);
    EXPECT_EQ(view.array.count, 4u);
    EXPECT_EQ(view.levels, 0);
    EXPECT_TRUE(VerifyDxTail(data.data(), view.array, 99));
    EXPECT_EQ(DxSearch(view.array, 0), 0u);
    EXPECT_EQ(DxSearch(view.array, 0xFE), 0u);
    EXPECT_EQ(DxSearch(view.array, 0x100), 1u);  // a hash equal to a bound is that entry's
    EXPECT_EQ(DxSearch(view.array, 0x2FE), 2u);
    EXPECT_EQ(DxSearch(view.array, 0x300), 2u);  // 0x301 is a continuation of 0x300
    EXPECT_EQ(DxSearch(view.array, 0xFFFFFFFE), 3u);

    // Each damaged field of the root, alone.
    struct Patch {
        const char* what;
        u32 offset;
        u8 value;
    } patches[] = {
        {"info length", 29, 16},   {"two indirect levels", 30, 2}, {"hash version 6", 28, 6},
        {"limit", 32, 124},        {"count 0", 34, 0},             {"count past limit", 34, 124},
        {"dot name", 8, 'x'},      {"dotdot length", 16, 12},
    };
    for (const Patch& p : patches) {
        std::vector<u8> bad = data;
        bad[p.offset] = p.value;
        EXPECT_EQ(CheckDxRoot(bad.data(), 1024, true, &view), TARN_ERR_CORRUPT) << p.what;
    }
    // The limit of a volume without checksums is one more.
    EXPECT_EQ(CheckDxRoot(data.data(), 1024, false, &view), TARN_ERR_CORRUPT);
}

TEST(DxRecords, NodeChecks) {
    std::vector<u8> data(4096);
    DxArray array;
    DxInitNode(data.data(), 4096, false, &array);
    EXPECT_EQ(CheckDxNode(data.data(), 4096, false, &array), TARN_ERR_CORRUPT);  // count 0
    DxAt(array, 0)->block = 5;
    DxSetCount(&array, 1);
    DxInsertAfter(&array, 0, 0x8000, 6);
    DxArray parsed;
    ASSERT_EQ(CheckDxNode(data.data(), 4096, false, &parsed), TARN_OK);
    EXPECT_EQ(parsed.limit, 511u);
    EXPECT_EQ(DxBlock(parsed, 1), 6u);
    data[0] = 1;  // the covering record is in use
    EXPECT_EQ(CheckDxNode(data.data(), 4096, false, &parsed), TARN_ERR_CORRUPT);
}

}  // namespace

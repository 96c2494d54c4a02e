// Inline data arithmetic: the room an inode offers, and the directory view in both
// directions, including records that must move between i_block and "system.data".
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ledra2/extinline.h"
#include "tarn/status.h"

namespace {

using namespace TARN::Ledra2;

// The expected numbers follow one sum: R = inodeSize - 128 - extra - 8, the value gets R - 20, and
// the limit is the 60 bytes of i_block plus that value. For 256/32, R is 88, so 68 and 128. A
// limit of 60 with no value room (R = 20) differs from a limit of 0, where inline data is not
// possible at all.
TEST(InlineLayout, RoomByInodeSize) {
    struct Case {
        u32 inodeSize;
        u32 extra;
        u32 valueRoom;
        u32 limit;
    };
    const Case cases[] = {
        {256, 32, 68, 128},   // the common 256-byte inode
        {1024, 32, 836, 896},
        {128, 0, 0, 0},       // no room after the base record
        {256, 30, 0, 0},      // i_extra_isize not a multiple of 4
        {256, 132, 0, 0},     // i_extra_isize past the record
        {256, 128, 0, 0},     // exactly no area
        {256, 100, 0, 60},    // R = 20: an empty value only
        {256, 104, 0, 0},     // R = 16: not even the entry
        {256, 96, 4, 64},     // R = 24
        {160, 8, 0, 0},       // R = 16
    };
    for (const Case& c : cases) {
        InlineLayout layout = GetInlineLayout(c.inodeSize, c.extra);
        EXPECT_EQ(layout.valueRoom, c.valueRoom) << c.inodeSize << "/" << c.extra;
        EXPECT_EQ(layout.limit, c.limit) << c.inodeSize << "/" << c.extra;
    }
}

// Directory records in a byte vector.
void Put(std::vector<u8>& b, u32 at, u32 ino, u16 recLen, const std::string& name, u8 type = 1) {
    if (b.size() < at + 8 + name.size()) b.resize(at + 8 + name.size(), 0);
    TARN::StoreLe32(&b[at], ino);
    TARN::StoreLe16(&b[at + 4], recLen);
    b[at + 6] = static_cast<u8>(name.size());
    b[at + 7] = type;
    std::memcpy(&b[at + 8], name.data(), name.size());
}
u16 RecLen(const std::vector<u8>& b, u32 at) { return TARN::LoadLe16(&b[at + 4]); }

// What Linux keeps for a directory whose parent is 2: i_block with "a" and "bb", and in
// "system.data" one entry "ccc".
std::vector<u8> LinuxInlineDir() {
    std::vector<u8> d(60 + 12, 0);
    TARN::StoreLe32(&d[0], 2);
    Put(d, 4, 12, 12, "a");
    Put(d, 16, 13, 44, "bb");
    Put(d, 60, 14, 12, "ccc");
    d.resize(72);
    return d;
}

TEST(InlineDirView, ReadsAsDirectoryBlock) {
    std::vector<u8> data = LinuxInlineDir();
    // The 0xEE filler shows which bytes the conversion left alone.
    std::vector<u8> view(1024, 0xEE);
    // The 4-byte parent number gives way to two 12-byte records, "." and "..", so everything
    // behind it moves up by 20 and 72 bytes become 92. The inode number for "." is not in the
    // data, so the caller passes it (11).
    EXPECT_EQ(InlineDirToView(data.data(), static_cast<u32>(data.size()), 11, view.data(), 1024),
              92u);
    EXPECT_EQ(TARN::LoadLe32(&view[0]), 11u);
    EXPECT_EQ(RecLen(view, 0), 12);
    EXPECT_EQ(view[6], 1);
    EXPECT_EQ(view[8], '.');
    EXPECT_EQ(TARN::LoadLe32(&view[12]), 2u);
    EXPECT_EQ(RecLen(view, 12), 12);
    EXPECT_EQ(view[18], 2);
    EXPECT_EQ(TARN::LoadLe32(&view[24]), 12u);
    EXPECT_EQ(TARN::LoadLe32(&view[36]), 13u);
    // 80 is where i_block ends in the view (60 + 20). The record "bb" must stop exactly there for
    // the value's first record to start at 80.
    EXPECT_EQ(36 + RecLen(view, 36), 80);
    EXPECT_EQ(TARN::LoadLe32(&view[80]), 14u);
    EXPECT_EQ(view[92], 0xEE);  // nothing written past the view

    // A buffer smaller than the view receives only what it holds.
    std::vector<u8> small(40, 0xEE);
    EXPECT_EQ(InlineDirToView(data.data(), static_cast<u32>(data.size()), 11, small.data(), 30),
              30u);
    EXPECT_EQ(small[30], 0xEE);
    // Ten bytes end inside the "." record itself, so the cut may fall anywhere, not just between
    // records.
    EXPECT_EQ(InlineDirToView(data.data(), static_cast<u32>(data.size()), 11, small.data(), 10),
              10u);
}

TEST(InlineDirView, RoundTripKeepsLinuxLayout) {
    std::vector<u8> data = LinuxInlineDir();
    std::vector<u8> view(92, 0);
    ASSERT_EQ(InlineDirToView(data.data(), 72, 11, view.data(), 92), 92u);
    std::vector<u8> back(200, 0);
    u32 length = 0;
    // The 68 is the room for the value; the output may thus reach 60 + 68 = 128 bytes, which the
    // 200-byte buffer covers.
    ASSERT_EQ(InlineDirFromView(view.data(), 92, 68, back.data(), &length), TARN_OK);
    back.resize(length);
    EXPECT_EQ(back, data);

    // An empty directory: one unused record fills i_block, no value.
    std::vector<u8> empty(60, 0);
    TARN::StoreLe32(&empty[0], 2);
    Put(empty, 4, 0, 56, "", 0);
    empty.resize(60);
    std::vector<u8> emptyView(80, 0);
    ASSERT_EQ(InlineDirToView(empty.data(), 60, 11, emptyView.data(), 80), 80u);
    ASSERT_EQ(InlineDirFromView(emptyView.data(), 80, 68, back.data(), &length), TARN_OK);
    EXPECT_EQ(length, 60u);
    // back still has 72 bytes from the first half of the test, so only its first 60 are compared.
    EXPECT_EQ(std::vector<u8>(back.begin(), back.begin() + 60), empty);
}

TEST(InlineDirView, WriteBackFitsRecordsToBothParts) {
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> shape;  // on a view of "." ".." and records
        // How much of the 1024-byte buffer counts as the view; the bytes no shape fills are zero,
        // so a record length of 0 can appear before this end.
        u32 viewLength;
        u32 status;
        u32 dataLength;
    };
    auto dots = [](std::vector<u8>& v) {
        Put(v, 0, 11, 12, ".", 2);
        Put(v, 12, 2, 12, "..", 2);
    };
    // In the first case "a" ends at 36 and its length grows from 12 to 56 to reach 80. In the case
    // of the name across 80, the record at 36 needs 8 + 40 bytes and so ends at 84.
    const std::vector<Case> cases = {
        {"records end short of 80: the last one stretches",
         [&](std::vector<u8>& v) { dots(v); Put(v, 24, 12, 12, "a"); }, 80, TARN_OK, 60},
        {"no record at all: an unused one fills i_block",
         [&](std::vector<u8>& v) { dots(v); }, 80, TARN_OK, 60},
        {"a record spilling into the value is trimmed to its name",
         [&](std::vector<u8>& v) {
             // "bbbbb" needs 8 + 5 = 13 bytes, rounded up to 16. Its 944-byte record would never
             // fit the 68 bytes of room, but the slack behind the name need not be kept.
             dots(v);
             Put(v, 24, 12, 56, "a");
             Put(v, 80, 13, 944, "bbbbb");
         },
         1024, TARN_OK, 60 + 16},
        {"a record spanning 80 with its name before it is cut",
         [&](std::vector<u8>& v) { dots(v); Put(v, 24, 12, 1000, "a"); }, 1024, TARN_OK, 60},
        {"a name across 80 needs a block",
         [&](std::vector<u8>& v) { dots(v); Put(v, 24, 12, 12, "a"); Put(v, 36, 13, 988, std::string(40, 'x')); },
         1024, TARN_ERR_NO_SPACE, 0},
        {"a value past the room needs a block",
         [&](std::vector<u8>& v) {
             // Even trimmed, the two records need 60 (8 + 50 rounded up) and 12 bytes, together
             // 72, which is more than 68.
             dots(v);
             Put(v, 24, 12, 56, "a");
             Put(v, 80, 13, 60, std::string(50, 'y'));
             Put(v, 140, 14, 884, "z");
         },
         1024, TARN_ERR_NO_SPACE, 0},
        {"unused records after the last used one are dropped",
         [&](std::vector<u8>& v) {
             // Only "b" counts towards the value, 12 bytes; the unused 932-byte record up to 1024
             // would otherwise exceed the room.
             dots(v);
             Put(v, 24, 12, 56, "a");
             Put(v, 80, 13, 12, "b");
             Put(v, 92, 0, 932, "", 0);
         },
         1024, TARN_OK, 60 + 12},
        {"a record length that is not a multiple of 4",
         [&](std::vector<u8>& v) { dots(v); Put(v, 24, 12, 14, "a"); }, 80, TARN_ERR_BAD_PARAMS, 0},
        {"a record shorter than its name",
         [&](std::vector<u8>& v) { dots(v); Put(v, 24, 12, 56, "a"); Put(v, 80, 13, 8, "bbbbbb"); }, 100,
         TARN_ERR_BAD_PARAMS, 0},
    };
    for (const Case& c : cases) {
        std::vector<u8> view(1024, 0);
        c.shape(view);
        view.resize(1024);
        std::vector<u8> data(200, 0);
        u32 length = 0;
        EXPECT_EQ(InlineDirFromView(view.data(), c.viewLength, 68, data.data(), &length), c.status)
            << c.what;
        // After an error only the status is checked, not the output or its length.
        if (c.status != TARN_OK) continue;
        EXPECT_EQ(length, c.dataLength) << c.what;
        // The parent's number is taken back from the ".." record that dots() wrote.
        EXPECT_EQ(TARN::LoadLe32(&data[0]), 2u) << c.what;
        // The records tile i_block and the value exactly.
        u32 at = 4;
        while (at < 60) at += TARN::LoadLe16(&data[at + 4]);
        // A record reaching over the end of i_block would carry the walk past 60.
        EXPECT_EQ(at, 60u) << c.what;
        while (at < length) at += TARN::LoadLe16(&data[at + 4]);
        // The walk goes on from 60; with no value, length is 60 and the loop does not run.
        EXPECT_EQ(at, length) << c.what;
    }
}

TEST(InlineDirView, ViewBecomesDirectoryBlock) {
    std::vector<u8> data = LinuxInlineDir();
    std::vector<u8> block(1024, 0);
    ASSERT_EQ(InlineDirToView(data.data(), 72, 11, block.data(), 1024), 92u);
    // The conversion works in place. The last 12 bytes of the block are held back for the checksum
    // tail, so the records must fill 1024 - 12 = 1012 bytes.
    ASSERT_EQ(InlineDirViewToBlock(block.data(), 92, 1024, 12), TARN_OK);
    u32 at = 0;
    u32 records = 0;
    while (at < 1012) {
        at += TARN::LoadLe16(&block[at + 4]);
        ++records;
    }
    EXPECT_EQ(at, 1012u);
    EXPECT_EQ(records, 5u);
    // The last record takes up all the free space: "ccc" grows from 12 to 932 bytes, and no unused
    // record is added, which keeps the count at five.
    EXPECT_EQ(RecLen(block, 80), 1012 - 80);

    std::vector<u8> junk(1024, 0);
    // A record length of 6 is less than the 8-byte record header and not a multiple of 4, so the
    // view is refused.
    Put(junk, 0, 11, 6, ".");
    EXPECT_EQ(InlineDirViewToBlock(junk.data(), 92, 1024, 0), TARN_ERR_BAD_PARAMS);
}

}  // namespace

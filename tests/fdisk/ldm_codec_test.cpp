// The LDM field codec: each field form decoded and encoded in its shortest form, the
// bounds of the variable forms, GUID texts, the private header's versions and checks, and
// VBLK bodies of every kind decoded and encoded back byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/host.h"
#include "ldmcodec.h"

namespace {

using namespace fdisk;

// The one record every descriptor table in these tests points into: a table entry names a field
// form and the offsetof of a member here. A test decodes into one member and reads it back as a
// plain value. Renaming or retyping a member means changing the tables that use it, since size and
// offset are given by hand.
struct Fields {
    u32 u32a;
    i64 i64a;
    char16_t* name;
    GUID guid;
    char raw[8];
};

// Taking int rather than u8 lets one list mix character literals and values such as 0xFF without
// narrowing errors; the cast keeps the low eight bits.
std::vector<u8> Bytes(std::initializer_list<int> list) {
    std::vector<u8> v;
    for (int x : list) v.push_back(static_cast<u8>(x));
    return v;
}

// The destructor body runs while the memory member is still alive and expects no allocation to be
// left. A test that decodes an allocated name therefore has to free it, or it fails here even when
// its own checks pass.
class LdmCodec : public ::testing::Test {
protected:
    ~LdmCodec() override { EXPECT_EQ(memory.Outstanding(), 0u); }
    host::CHostMemory memory;
};

TEST_F(LdmCodec, VariableIntegersDecodeAndEncodeShortest) {
    const LDM_FIELD_DESC u32Field[] = {{LDM_FIELD_VARUINT32, 4, 0, offsetof(Fields, u32a)}};
    const LDM_FIELD_DESC i64Field[] = {{LDM_FIELD_VARINT64, 8, 0, offsetof(Fields, i64a)}};
    // In these forms a length byte comes first, then that many bytes, high byte first: 2, 0x12,
    // 0x34 gives 0x1234, and zero is a lone 0 byte. The signed form puts the sign in the length
    // byte's top bit and stores the magnitude: 0x82, 0x01, 0x00 is two bytes, 0x100, negated to
    // -256.
    struct Case {
        const LDM_FIELD_DESC* table;
        std::vector<u8> bytes;
        i64 value;
    } cases[] = {
        {u32Field, Bytes({0}), 0},
        {u32Field, Bytes({2, 0x12, 0x34}), 0x1234},
        {u32Field, Bytes({4, 0xFF, 0, 0, 1}), 0xFF000001},
        {i64Field, Bytes({0x82, 0x01, 0x00}), -256},
        {i64Field, Bytes({3, 1, 0, 0}), 0x10000},
    };
    for (const Case& c : cases) {
        Fields f = {};
        const u8* end = c.bytes.data() + c.bytes.size();
        EXPECT_EQ(DecodeLdmFields(c.table, 1, &f, c.bytes.data(), end, &memory), end);
        // The unsigned member is widened as unsigned, so 0xFF000001 compares as 4278190081 and not
        // as a negative number.
        EXPECT_EQ(c.table == u32Field ? static_cast<i64>(f.u32a) : f.i64a, c.value);
        u8 out[16];
        // The encoder returns the position after its last byte, so the range from out to at is
        // exactly what was written.
        u8* at = EncodeLdmFields(c.table, 1, &f, out);
        EXPECT_EQ(std::vector<u8>(out, at), c.bytes);
    }
    // A length above DestSize or past the source end fails.
    Fields f = {};
    // All five announced bytes are present, so only the four-byte destination can make this fail.
    auto bad = Bytes({5, 1, 2, 3, 4, 5});
    EXPECT_EQ(DecodeLdmFields(u32Field, 1, &f, bad.data(), bad.data() + bad.size(), &memory), nullptr);
    auto cut = Bytes({3, 1, 2});
    EXPECT_EQ(DecodeLdmFields(u32Field, 1, &f, cut.data(), cut.data() + cut.size(), &memory), nullptr);
    // Start and end are equal here, so not even the length byte may be read.
    EXPECT_EQ(DecodeLdmFields(u32Field, 1, &f, cut.data(), cut.data(), &memory), nullptr);
}

TEST_F(LdmCodec, NamesInBothForms) {
    // The member is a pointer, and the decoder allocates the string it points to. Each successful
    // decode is paired with FreeLdmNames before f is used again, since overwriting the pointer
    // would lose the earlier string.
    const LDM_FIELD_DESC table[] = {{LDM_FIELD_VARNAME, 8, 0, offsetof(Fields, name)}};
    Fields f = {};
    auto narrow = Bytes({3, 'a', 'b', 'c'});
    ASSERT_EQ(DecodeLdmFields(table, 1, &f, narrow.data(), narrow.data() + 4, &memory), narrow.data() + 4);
    ASSERT_NE(f.name, nullptr);
    EXPECT_EQ(std::u16string(f.name), u"abc");
    u8 out[32];
    EXPECT_EQ(std::vector<u8>(out, EncodeLdmFields(table, 1, &f, out)), narrow);
    FreeLdmNames(table, 1, &f, &memory);
    // The 16-bit form goes round: what is decoded is encoded to the same bytes, and a
    // name encoded in it decodes to the same units.
    auto wide = Bytes({0xFF, 2, 0x41, 0x04, 0x42, 0x00});
    // 0xFF in place of a length marks the 16-bit form. The next byte counts units, not bytes, and
    // each unit is stored low byte first: 0x41, 0x04 is U+0441.
    ASSERT_NE(DecodeLdmFields(table, 1, &f, wide.data(), wide.data() + wide.size(), &memory), nullptr);
    EXPECT_EQ(std::u16string(f.name), u"\u0441B");
    EXPECT_EQ(std::vector<u8>(out, EncodeLdmFields(table, 1, &f, out)), wide);
    FreeLdmNames(table, 1, &f, &memory);
    char16_t name[] = u"\u00e9t\u00e9 \u4e2d";
    Fields g = {};
    // This string is a local array, so g must never be passed to FreeLdmNames; only the decoded
    // copy in f is freed.
    g.name = name;
    u8* end = EncodeLdmFields(table, 1, &g, out);
    ASSERT_EQ(out[0], 0xFF);
    ASSERT_NE(DecodeLdmFields(table, 1, &f, out, end, &memory), nullptr);
    EXPECT_EQ(std::u16string(f.name), std::u16string(name));
    FreeLdmNames(table, 1, &f, &memory);
    // Three units need six bytes and only four follow. The failed decode has to leave the name
    // null, which then encodes as a single zero length byte.
    auto shortWide = Bytes({0xFF, 3, 1, 2, 3, 4});
    EXPECT_EQ(DecodeLdmFields(table, 1, &f, shortWide.data(), shortWide.data() + shortWide.size(), &memory), nullptr);
    EXPECT_EQ(f.name, nullptr);
    EXPECT_EQ(std::vector<u8>(out, EncodeLdmFields(table, 1, &f, out)), Bytes({0}));
    // The same bytes decoded earlier, so the null result comes from the allocation that was made
    // to fail.
    memory.FailAllocation(1);
    EXPECT_EQ(DecodeLdmFields(table, 1, &f, narrow.data(), narrow.data() + 4, &memory), nullptr);
}

TEST_F(LdmCodec, GuidTexts) {
    const LDM_FIELD_DESC text[] = {{LDM_FIELD_VARGUID_TEXT, 16, 0, offsetof(Fields, guid)}};
    const LDM_FIELD_DESC binary[] = {{LDM_FIELD_GUID, 16, 16, offsetof(Fields, guid)}};
    // 0x24 is the text's length, 36. The literal is split in two because a hex escape would
    // otherwise swallow the digits after it.
    std::string s = "\x24" "0123ABCD-4567-89ab-cdef-0123456789AB";
    Fields f = {};
    auto* p = reinterpret_cast<const u8*>(s.data());
    ASSERT_EQ(DecodeLdmFields(text, 1, &f, p, p + s.size(), &memory), p + s.size());
    EXPECT_EQ(f.guid.Data1, 0x0123ABCDu);
    EXPECT_EQ(f.guid.Data2, 0x4567);
    EXPECT_EQ(f.guid.Data4[7], 0xAB);
    u8 out[40];
    u8* end = EncodeLdmFields(text, 1, &f, out);
    // Either letter case is accepted, but the encoder writes lower case, so a text with capitals
    // does not come back byte for byte.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), end - out), "\x24" "0123abcd-4567-89ab-cdef-0123456789ab");
    // The binary form is big-endian on disk.
    end = EncodeLdmFields(binary, 1, &f, out);
    EXPECT_EQ(std::vector<u8>(out, out + 4), Bytes({0x01, 0x23, 0xAB, 0xCD}));
    // Both texts keep the right length of 36; one has a letter that is not a hex digit, the other
    // an underscore where a dash belongs.
    for (std::string badText : {"0123ABCD-4567-89ab-cdeg-0123456789AB", "0123ABCD_4567-89ab-cdef-0123456789AB"}) {
        std::string b = "\x24" + badText;
        auto* q = reinterpret_cast<const u8*>(b.data());
        EXPECT_EQ(DecodeLdmFields(text, 1, &f, q, q + b.size(), &memory), nullptr) << badText;
    }
    GUID g;
    // A text that ends early is accepted: its digits fill the GUID from the high end and the rest
    // becomes zero, so "45" gives 0x4500. As g starts uninitialised, the zero in Data3 must come
    // from the call.
    ASSERT_TRUE(LdmTextToGuid("0123abcd-45", 11, &g));
    EXPECT_EQ(g.Data1, 0x0123ABCDu);
    EXPECT_EQ(g.Data2, 0x4500);
    EXPECT_EQ(g.Data3, 0);
}

// A private header of the given version, with its checksum.
std::vector<u8> PrivHead(u16 minor, u32 blockSize) {
    // Zeroed first, because the three-byte copy of the group name below brings no terminator.
    LDM_PRIVHEAD h = {};
    h.VersionMajor = 2;
    h.VersionMinor = minor;
    h.DiskId = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};
    memcpy(h.DiskGroupName, "Dg0", 3);
    h.BlockSize = blockSize;
    h.LogicalDiskStart = 63;
    h.LogicalDiskSize = 1000;
    h.ConfigStart = 2000;
    h.ConfigSize = 2048;
    h.ConfigPosition1 = 0x7FF;
    h.ConfigPosition2 = 0x740;
    h.TocCount = 2;
    h.TocSize = 1;
    h.Guid359 = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    h.Guid375 = {12, 13, 14, {15}};
    std::vector<u8> sector(512);
    BuildLdmPrivHead(h, sector.data());
    return sector;
}

TEST_F(LdmCodec, PrivateHeaderVersionsAndChecks) {
    LDM_PRIVHEAD h;
    auto s11 = PrivHead(11, 512);
    EXPECT_EQ(memcmp(s11.data(), "PRIVHEAD", 8), 0);
    // The checksum is taken with its own field already filled in, so it can match only if bytes 8
    // to 11 do not count towards it.
    EXPECT_EQ(LdmPrivHeadChecksum(s11.data(), 512), ReadBe32(s11.data() + 8));
    ASSERT_EQ(ParseLdmPrivHead(&h, s11.data(), 512, &memory), 0u);
    EXPECT_EQ(h.LogicalDiskStart, 63u);
    EXPECT_EQ(h.ConfigStart, 2000u);
    EXPECT_EQ(h.Guid359.Data1, 1u);
    EXPECT_EQ(h.Guid375.Data1, 12u);
    // The GUIDs of 2.11 are at bytes 359 and 375, big-endian.
    EXPECT_EQ(ReadBe32(s11.data() + 359), 1u);
    EXPECT_EQ(ReadBe32(s11.data() + 375), 12u);
    // Version 2.9 stops after the main table.
    auto s9 = PrivHead(9, 512);
    ASSERT_EQ(ParseLdmPrivHead(&h, s9.data(), 512, &memory), 0u);
    // h still held the GUIDs of the 2.11 header, so the zero also shows that parsing clears what
    // an older version does not carry.
    EXPECT_EQ(h.Guid359.Data1, 0u);
    for (u32 size : {512u, 4096u, 32768u}) EXPECT_EQ(ParseLdmPrivHead(&h, PrivHead(12, size).data(), 512, &memory), 0u);
    // 1536 is a multiple of 512 but not a power of two; 256 and 65536 lie one doubling outside the
    // sizes accepted above.
    for (u32 size : {1536u, 256u, 65536u, 0u})
        EXPECT_EQ(ParseLdmPrivHead(&h, PrivHead(12, size).data(), 512, &memory), FDISK_ERR_LDM_BAD_HEADER) << size;
    auto bad = PrivHead(12, 512);
    bad[13] = 3;  // major 3
    EXPECT_EQ(ParseLdmPrivHead(&h, bad.data(), 512, &memory), FDISK_ERR_LDM_BAD_HEADER);
    bad = PrivHead(12, 512);
    bad[307 + 7] = 2;  // the configuration size below the TOC count
    bad[307 + 6] = 0;
    EXPECT_EQ(ParseLdmPrivHead(&h, bad.data(), 512, &memory), FDISK_ERR_LDM_BAD_HEADER);
}

TEST_F(LdmCodec, VmdbHeaderRoundTrip) {
    LDM_VMDB v = {};
    v.VblkCount = 20;
    v.VblkSize = 128;
    v.FirstVblkOffset = 512;
    v.VersionMajor = 4;
    v.VersionMinor = 10;
    memcpy(v.GroupName, "Dg0", 3);
    v.GroupId = {0xAABBCCDD, 1, 2, {3}};
    v.CommittedSequence = 9;
    v.Counters[13] = 77;
    // Eight different bytes, so a swapped or shifted byte shows up in the comparison.
    v.Value189 = 0x0102030405060708ull;
    u8 sector[512];
    BuildLdmVmdbHeader(v, sector, &memory);
    EXPECT_EQ(ReadBe32(sector + 8), 128u);
    EXPECT_EQ(ReadBe32(sector + 133 + 13 * 4), 77u);
    LDM_VMDB back;
    ASSERT_EQ(ParseLdmVmdbHeader(&back, sector, &memory), 0u);
    // The whole struct is compared, padding included. That needs v zeroed at the start and the
    // parser to set every byte of back, which is uninitialised.
    EXPECT_EQ(memcmp(&back, &v, sizeof v), 0);
}

// A partition body with the flags' optional fields.
std::vector<u8> PartitionBody(bool column) {
    // Object id and name come first, each behind a length byte: 1, 9 is id 9. The commit id, start
    // and volume offset are fixed eight-byte big-endian numbers, and the size, parent plex and
    // disk are variable again, so 2, 0x08, 0x00 is 0x800.
    std::vector<u8> b = Bytes({1, 9, 3, 'p', '-', '1', 0, 0, 0, 0});
    for (int i = 0; i < 7; ++i) b.push_back(0);
    b.push_back(0x10);  // commit id
    for (int i = 0; i < 7; ++i) b.push_back(0);
    b.push_back(0x40);  // start
    for (int i = 0; i < 8; ++i) b.push_back(0);  // volume offset
    for (int x : {2, 0x08, 0x00, 1, 8, 1, 3}) b.push_back(static_cast<u8>(x));  // size, plex, disk
    if (column) for (int x : {1, 2}) b.push_back(static_cast<u8>(x));
    return b;
}

TEST_F(LdmCodec, VblkFlagsAndRevisions) {
    LDM_VBLK_PARTITION p;
    auto body = PartitionBody(true);
    ASSERT_EQ(DecodeLdmVblk(0x33, 0x18, body.data(), static_cast<u32>(body.size()), &p, &memory), 0u);
    EXPECT_EQ(p.Head.ObjectId, 9u);
    EXPECT_STREQ(p.Head.Name, "p-1");
    EXPECT_EQ(p.Start, 0x40u);
    EXPECT_EQ(p.Size, 0x800u);
    EXPECT_EQ(p.ParentPlexId, 8u);
    EXPECT_EQ(p.DiskId, 3u);
    EXPECT_EQ(p.ColumnIndex, 2u);
    u8 out[256];
    // Flags 0x18 read one column index; the encoder writes it once.
    EXPECT_EQ(EncodeLdmVblk(0x33, 0x18, &p, out, sizeof out), body.size());
    EXPECT_EQ(memcmp(out, body.data(), body.size()), 0);
    // The body is the one accepted above; only the flags change here, and only the type byte in
    // the next check, so the refusals come from those.
    EXPECT_EQ(DecodeLdmVblk(0x33, 0x04, body.data(), static_cast<u32>(body.size()), &p, &memory), FDISK_ERR_LDM_BAD_VBLK);
    EXPECT_EQ(DecodeLdmVblk(0x43, 0, body.data(), static_cast<u32>(body.size()), &p, &memory), FDISK_ERR_LDM_BAD_VBLK);
    // A body cut short does not decode.
    EXPECT_EQ(DecodeLdmVblk(0x33, 0x08, body.data(), static_cast<u32>(body.size() - 1), &p, &memory), FDISK_ERR_LDM_BAD_VBLK);
    // A negative volume size is refused.
    LDM_VBLK_VOLUME v = {};
    v.Head.ObjectId = 5;
    memcpy(v.VolumeType, "gen", 3);
    v.Size = -8;
    v.PlexCount = 1;
    // The encoder takes the negative size without complaint; refusing it is the decoder's part.
    ASSERT_NE(EncodeLdmVblk(0x51, 0, &v, out, sizeof out), 0u);
    LDM_VBLK_VOLUME back;
    EXPECT_EQ(DecodeLdmVblk(0x51, 0, out, sizeof out, &back, &memory), FDISK_ERR_LDM_BAD_VBLK);
    // back was never initialised, so this call relies on a failed decode leaving its pointers fit
    // to be freed.
    FreeLdmVblk(0x51, &back, &memory);
    // A drive hint (flag 0x02) round-trips with the rest of a volume.
    v.Size = 4096;
    char16_t hint[] = u"E:";
    v.DriveHint = hint;
    const u32 n = EncodeLdmVblk(0x51, 0x02, &v, out, sizeof out);
    ASSERT_NE(n, 0u);
    ASSERT_EQ(DecodeLdmVblk(0x51, 0x02, out, n, &back, &memory), 0u);
    EXPECT_EQ(back.Size, 4096);
    EXPECT_EQ(std::u16string(back.DriveHint), u"E:");
    u8 again[256];
    // Encoding the decoded copy and comparing it with the first encoding covers every field
    // written, not just the two checked by value.
    EXPECT_EQ(EncodeLdmVblk(0x51, 0x02, &back, again, sizeof again), n);
    EXPECT_EQ(memcmp(again, out, n), 0);
    FreeLdmVblk(0x51, &back, &memory);
    // The encoder refuses a record that does not fit its room.
    EXPECT_EQ(EncodeLdmVblk(0x51, 0x02, &v, out, 20), 0u);
}

}  // namespace

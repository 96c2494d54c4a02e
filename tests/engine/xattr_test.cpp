// Extended attributes through the inode object on real images: the inode body first, then
// an attribute block; create, replace and remove with their flags; listing; name rules;
// no room; shared blocks copied on change; corrupt tables refused; allocation failures.
// After every write e2fsck is clean and debugfs lists the attributes the test expects.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "inode_volume.h"
#include "ledra2/earecord.h"
#include "support/support.h"
#include "tarn/checksum.h"

namespace {

using namespace TARN::Ledra2;
using inodetest::InodeRef;
using inodetest::InodeVolume;
using inodetest::Number;

// The tests index the returned map with operator[], which adds an empty string for an absent name.
// An empty attribute and an absent one look alike that way, so where the difference matters they
// ask count() instead.
std::map<std::string, std::string> EaMap(const std::string& image, const std::string& path) {
    return inodetest::EaValues(image, path);
}

// An 8 MiB image with two files of 7 bytes, f and g. dir has to stay declared before image,
// because image is initialised from it and members are built in the order of declaration.
struct Fixture {
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    explicit Fixture(const std::vector<std::string>& mke2fs, const std::string& script = "") {
        support::MakeImage(image, 8 << 20);
        support::Mke2fs(image, mke2fs);
        std::string data = dir.File("data");
        support::WriteFile(data, "content");
        // The script follows both writes in one debugfs input, so its lines can already name f and
        // g. It has to bring its own newlines between commands.
        support::DebugfsWrite(image, "write " + data + " f\nwrite " + data + " g\n" + script);
    }
};

// Sets through the explicit lengths, so neither name nor value needs a terminator. Flags as the
// tests below pin them down: 0 creates or replaces, 1 only creates, 2 only replaces (with an empty
// value it removes), and 4 is refused.
u32 Set(CLedraInode* inode, const std::string& name, const std::string& value, u32 flags = 0) {
    return inode->SetEa(name.data(), static_cast<u32>(name.size()), value.data(),
                        static_cast<u32>(value.size()), flags);
}

// Every failure comes back as the same "<missing>" text, so a test that must tell NOT_FOUND from
// CORRUPT passes status. The string is built from size, which keeps an empty value ("") apart from
// a failed read.
std::string Get(CLedraInode* inode, const std::string& name, u32* status = nullptr) {
    std::vector<char> buffer(65536);
    u32 size = 0;
    u32 s = inode->GetEa(name.data(), static_cast<u32>(name.size()), buffer.data(),
                         static_cast<u32>(buffer.size()), &size);
    if (status != nullptr) *status = s;
    return s == TARN_OK ? std::string(buffer.data(), size) : std::string("<missing>");
}

// Asks for the attribute's place along with its value. False means either not found or stored in
// the block, so a test that expects false also checks the value by another call. The name must
// exist and its value fit 4096 bytes, or the status check reports a failure.
bool InInode(CLedraInode* inode, const std::string& name) {
    char buffer[4096];
    u32 size = 0;
    EaDesc desc = {};
    EXPECT_EQ(inode->GetEaEx(name.data(), static_cast<u32>(name.size()), buffer, sizeof buffer,
                             &size, &desc),
              TARN_OK);
    return desc.found && desc.inInode;
}

// Inodes of 256 bytes leave a body area for attributes behind the fixed fields; what does not fit
// there goes to a block.
const std::vector<std::string> k256 = {"-t", "ext4", "-I", "256", "-O", "metadata_csum"};
// Inodes of 128 bytes end with the fixed fields, so there is no body area and the first attribute
// already needs a block.
const std::vector<std::string> k128 = {"-t", "ext4", "-I", "128", "-O", "metadata_csum"};

// The inode body first (R = 256 - 32 - 136 = 88 bytes), then a new block, which the
// inode's allocated blocks count.
TEST(Xattr, InodeBodyFirstThenABlock) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    Fixture fx(k256);
    std::string value20(20, 'c');
    std::string value100(100, 'b');
    // Kept outside the scope below, so that the count from before any change can be compared again
    // after the volume is reopened.
    u64 blocksBefore = 0;
    {
        // The scope ends the volume before e2fsck and debugfs look at the image; they read the
        // file, not this object's state.
        InodeVolume vol(fx.image);
        InodeRef f(vol.Get("f"));
        ASSERT_TRUE(f);
        blocksBefore = f->GetAllocatedBlocks();
        // The 24 is the 16-byte entry head plus the 7 bytes of "comment", rounded up to a multiple
        // of 4. The "user." part is stored as a one-byte index in the head, not as text.
        ASSERT_EQ(Set(f.inode, "user.comment", value20), TARN_OK);  // 24 + 20 + 4 <= 88
        EXPECT_TRUE(InInode(f.inode, "user.comment"));
        // Still no attribute block: a set that fits the body must not allocate one.
        EXPECT_EQ(f->GetRaw()->i_file_acl_lo.get(), 0u);
        // The value alone, 100 bytes, is more than the 88 of the body, so this set needs a block
        // whatever else the body holds.
        ASSERT_EQ(Set(f.inode, "user.big", value100), TARN_OK);
        EXPECT_FALSE(InInode(f.inode, "user.big"));
        EXPECT_EQ(f->GetAllocatedBlocks(), blocksBefore + 1);
        TARN::ObjectInfo info = {};
        EXPECT_EQ(f->GetInfo(&info, true), TARN_OK);
        EXPECT_TRUE(info.Attributes & TARN::TARN_ATTR_HAS_EA);
        EXPECT_EQ(Get(f.inode, "user.comment"), value20);
        EXPECT_EQ(Get(f.inode, "user.big"), value100);
    }
    support::ExpectFsckClean(fx.image);
    auto map = EaMap(fx.image, "f");
    EXPECT_EQ(map["user.comment"], value20);
    EXPECT_EQ(map["user.big"], value100);
    // Opened again, read-only, so that the count comes from the inode on disk and not from the
    // object that made the change.
    InodeVolume vol(fx.image, true);
    InodeRef f(vol.Get("f"));
    EXPECT_EQ(f->GetAllocatedBlocks(), blocksBefore + 1);
}

// Block entries are kept sorted as Linux looks them up; listing follows the table.
TEST(Xattr, BlockEntriesStaySorted) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    // With 128-byte inodes all five attributes land in the block, the one table whose order is
    // under test here.
    Fixture fx(k128);
    {
        InodeVolume vol(fx.image);
        InodeRef f(vol.Get("f"));
        // The names are added out of order. The block sorts by prefix index first (user is 1,
        // trusted is 4), then by name length, then by bytes, so "zeta" with 4 letters comes before
        // "alpha" with 5.
        for (const char* name : {"user.zeta", "user.b", "trusted.t", "user.alpha", "user.a"})
            ASSERT_EQ(Set(f.inode, name, std::string("v-") + name), TARN_OK) << name;
        std::vector<char> list(256);
        u32 needed = 0;
        ASSERT_EQ(f->ListEa(list.data(), static_cast<u32>(list.size()), &needed), TARN_OK);
        std::string names(list.data(), needed);
        // The explicit 45 is needed because the literal holds NULs: 7 + 7 + 10 + 11 + 10 bytes,
        // each name with its terminator. Without it the string would end after "user.a".
        EXPECT_EQ(names, std::string("user.a\0user.b\0user.zeta\0user.alpha\0trusted.t\0", 45));
    }
    support::ExpectFsckClean(fx.image);
    auto map = EaMap(fx.image, "f");
    EXPECT_EQ(map.size(), 5u);
    for (const char* name : {"user.zeta", "user.b", "trusted.t", "user.alpha", "user.a"})
        EXPECT_EQ(map[name], std::string("v-") + name);
}

TEST(Xattr, CreateReplaceRemoveAndTheirFlags) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    // The same steps run on both tables. With k256 the first three sets take 24 + 24 + 28 = 76 of
    // the body's 88 bytes; with k128 they go to a block.
    for (const auto& layout : {k256, k128}) {
        Fixture fx(layout);
        {
            InodeVolume vol(fx.image);
            InodeRef f(vol.Get("f"));
            ASSERT_EQ(Set(f.inode, "user.one", "1111"), TARN_OK);
            ASSERT_EQ(Set(f.inode, "user.two", "2222", 1), TARN_OK);
            ASSERT_EQ(Set(f.inode, "user.three", "3333"), TARN_OK);
            // The name exists, so create-only is refused, and the value must stay "1111" until the
            // removal below.
            EXPECT_EQ(Set(f.inode, "user.one", "x", 1), TARN_ERR_ALREADY_EXISTS);
            EXPECT_EQ(Set(f.inode, "user.four", "x", 2), TARN_ERR_NOT_FOUND);
            // An unknown flag is refused for an existing name and, on the next line, for an absent
            // one: the answer does not depend on the lookup.
            EXPECT_EQ(Set(f.inode, "user.one", "x", 4), TARN_ERR_BAD_PARAMS);
            EXPECT_EQ(Set(f.inode, "user.four", "x", 4), TARN_ERR_BAD_PARAMS);
            // Replace larger and smaller; remove the first (an empty replace).
            ASSERT_EQ(Set(f.inode, "user.two", std::string(13, 'T'), 2), TARN_OK);
            ASSERT_EQ(Set(f.inode, "user.three", "3"), TARN_OK);
            ASSERT_EQ(Set(f.inode, "user.one", "", 2), TARN_OK);
            u32 status = 0;
            EXPECT_EQ(Get(f.inode, "user.one", &status), "<missing>");
            EXPECT_EQ(status, TARN_ERR_NOT_FOUND);
            EXPECT_EQ(Get(f.inode, "user.two"), std::string(13, 'T'));
            EXPECT_EQ(Get(f.inode, "user.three"), "3");
            // A create with an empty value makes an empty attribute.
            ASSERT_EQ(Set(f.inode, "user.empty", "", 1), TARN_OK);
            // An empty string with an OK status, not "<missing>": the attribute exists and has
            // length 0.
            EXPECT_EQ(Get(f.inode, "user.empty", &status), "");
            EXPECT_EQ(status, TARN_OK);
        }
        support::ExpectFsckClean(fx.image);
        auto map = EaMap(fx.image, "f");
        EXPECT_EQ(map.count("user.one"), 0u);
        EXPECT_EQ(map["user.two"], std::string(13, 'T'));
        EXPECT_EQ(map["user.three"], "3");
        // Checked with count(), since operator[] would give "" for an absent name as well.
        EXPECT_EQ(map.count("user.empty"), 1u);
    }
}

TEST(Xattr, ListingSizes) {
    LEDRA_REQUIRE_TOOL("debugfs");
    Fixture fx(k256, "ea_set f user.a 1\nea_set f security.s 2\n");
    InodeVolume vol(fx.image, true);
    InodeRef f(vol.Get("f"));
    // 7 bytes for "user.a" and 11 for "security.s", each with its NUL, make 18.
    const std::string expected("user.a\0security.s\0", 18);
    // The filler shows up in the comparison if the listing leaves one of the first 18 bytes
    // unwritten.
    std::vector<char> buffer(64, '#');
    u32 needed = 0;
    EXPECT_EQ(f->ListEa(buffer.data(), 18, &needed), TARN_OK);
    EXPECT_EQ(std::string(buffer.data(), 18), expected);
    // One byte short: the call fails but still reports the full size, so a caller can retry with
    // 18 bytes. A null buffer of size 0, below, asks the same question.
    EXPECT_EQ(f->ListEa(buffer.data(), 17, &needed), TARN_ERR_MORE_DATA);
    EXPECT_EQ(needed, 18u);
    EXPECT_EQ(f->ListEa(nullptr, 0, &needed), TARN_ERR_MORE_DATA);
    EXPECT_EQ(needed, 18u);
    // A value that does not fit the buffer.
    char small[1];
    u32 size = 0;
    // The buffer pointer is not null although its size is 0, and this makes the call look the name
    // up and report the value's length, 1. With a null pointer it returns OK and size 0.
    EXPECT_EQ(f->GetEa("security.s", 10, small, 0, &size), TARN_ERR_MORE_DATA);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(f->GetEa("security.s", 10, nullptr, 0, &size), TARN_OK);  // no lookup
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(f->GetEa(nullptr, 3, small, 1, &size), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(f->GetEa("user.a", 0, small, 1, &size), TARN_ERR_BAD_PARAMS);
}

TEST(Xattr, NameRules) {
    LEDRA_REQUIRE_TOOL("debugfs");
    Fixture fx(k256);
    InodeVolume vol(fx.image);
    InodeRef f(vol.Get("f"));
    // Two limits of 255 apply. From the last dot on, 254 letters give 1 + 254 = 255 and pass,
    // while 255 letters give 256 and fail. The stored name is what follows the known prefix: 250
    // letters and ".abcdef" make 257 and fail, though the last part is only 7 bytes.
    // "system.posix_acl_access" is itself a whole prefix, so its empty remainder is allowed where
    // that of "user." is not.
    struct Case {
        std::string name;
        u32 status;
    } cases[] = {
        {"", TARN_ERR_BAD_NAME},
        {"user.", TARN_ERR_BAD_NAME},
        {"user.x.", TARN_ERR_BAD_NAME},
        {"user." + std::string(256, 'n'), TARN_ERR_BAD_NAME},
        // The part after the last dot is short, but the stored name (after "user.") is
        // longer than its one-byte length.
        {"user." + std::string(250, 'n') + ".abcdef", TARN_ERR_BAD_NAME},
        {"os2." + std::string(252, 'n'), TARN_ERR_BAD_NAME},  // no prefix: all stored
        // The part from the last dot on is at most 255 bytes, the dot included.
        {"user." + std::string(255, 'n'), TARN_ERR_BAD_NAME},
        {"user." + std::string(254, 'n'), TARN_OK},
        {"user.a." + std::string(252, 'n'), TARN_OK},
        {"system.posix_acl_access", TARN_OK},
    };
    for (const Case& c : cases) {
        // Names run to more than 250 characters; the first 20 are enough for the trace.
        SCOPED_TRACE(c.name.substr(0, 20));
        EXPECT_EQ(f->SetEa(c.name.data(), static_cast<u32>(c.name.size()), "v", 1, 0), c.status);
    }
    // One byte more than a whole block can fit neither place. The name is valid, so the answer is
    // lack of space and not a bad name.
    std::string tooBig(vol.sb->GetBlockSize() + 1, 'v');
    EXPECT_EQ(Set(f.inode, "user.big", tooBig), TARN_ERR_NO_SPACE);
}

// No room anywhere: the set fails and every attribute stays as it was.
TEST(Xattr, NoRoomChangesNothing) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    Fixture fx(k128);
    std::map<std::string, std::string> written;
    {
        InodeVolume vol(fx.image);
        InodeRef f(vol.Get("f"));
        u32 status = TARN_OK;
        // Fills the block until the first refusal. In a 1024-byte block, less 32 bytes of header
        // and 4 of end marker, 988 bytes remain; each attribute takes 20 + 100, so eight fit and
        // user.n8 fails.
        for (int i = 0; status == TARN_OK; ++i) {
            std::string name = "user.n" + std::to_string(i);
            std::string value(100, static_cast<char>('a' + i % 26));
            status = Set(f.inode, name, value);
            // Only the sets that succeeded are recorded, so this map is the exact content the
            // image must show at the end.
            if (status == TARN_OK) written[name] = value;
        }
        EXPECT_EQ(status, TARN_ERR_NO_SPACE);
        EXPECT_GT(written.size(), 5u);
        // A replace that no longer fits (the value grows) keeps the old value.
        EXPECT_EQ(Set(f.inode, "user.n0", std::string(400, 'z')), TARN_ERR_NO_SPACE);
        EXPECT_EQ(Get(f.inode, "user.n0"), written["user.n0"]);
        // Inode body only, with no body: no room.
        EXPECT_EQ(f->SetEaEx("user.x", 6, "v", 1, 0, true), TARN_ERR_NO_SPACE);
        // Inode body only, for an attribute that lies in the block.
        EXPECT_EQ(f->SetEaEx("user.n1", 7, "v", 1, 0, true), TARN_ERR_NOT_FOUND);
    }
    support::ExpectFsckClean(fx.image);
    // The whole maps are compared, which also catches an attribute that a failed set left behind.
    EXPECT_EQ(EaMap(fx.image, "f"), written);
}

// A replace that does not fit its place moves the attribute to the other one.
TEST(Xattr, ReplaceMovesBetweenBodyAndBlock) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    Fixture fx(k256);
    {
        InodeVolume vol(fx.image);
        InodeRef f(vol.Get("f"));
        ASSERT_EQ(Set(f.inode, "user.keep", "kk"), TARN_OK);
        ASSERT_EQ(Set(f.inode, "user.move", "small"), TARN_OK);
        EXPECT_TRUE(InInode(f.inode, "user.move"));
        // 200 bytes exceed the whole body, so the replace has to take the entry out of the body
        // and put it in the block. Its neighbour user.keep must not move with it.
        ASSERT_EQ(Set(f.inode, "user.move", std::string(200, 'm')), TARN_OK);
        EXPECT_FALSE(InInode(f.inode, "user.move"));
        EXPECT_TRUE(InInode(f.inode, "user.keep"));
        // Flag 1 creates, and the final true limits the set to the inode body. There is room:
        // user.keep takes 24 of the 88 bytes and this attribute another 24.
        ASSERT_EQ(f->SetEaEx("user.body", 9, "b", 1, 0, true), TARN_OK);
        EXPECT_TRUE(InInode(f.inode, "user.body"));
    }
    support::ExpectFsckClean(fx.image);
    auto map = EaMap(fx.image, "f");
    EXPECT_EQ(map["user.move"], std::string(200, 'm'));
    EXPECT_EQ(map["user.keep"], "kk");
    EXPECT_EQ(map["user.body"], "b");
}

// Two inodes share one block (refcount 2, each charged one block): a change through one
// gives it a private copy and leaves the other's attributes and charge as they were.
TEST(Xattr, SharedBlockIsCopiedOnChange) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    Fixture fx(k128, "ea_set f user.shared one\nea_set f user.other two\n");
    auto views = inodetest::ViewInodes(fx.image, {"f", "g"});
    u64 block = Number(views["f"].stat["File ACL"]);
    u32 blockSize = inodetest::FactsOf(fx.image).blockSize;
    {
        // Share f's block with g: refcount 2 (checksum fixed), g's file_acl and charge.
        std::string b = inodetest::BlockBytes(fx.image, block, blockSize);
        // The reference count is the 32-bit field at byte 4 of the block's header.
        TARN::StoreLe32(&b[4], 2);
        std::string all = support::ReadFile(fx.image);
        // The seed is the CRC32C of the 16-byte volume UUID, which lies at 0x68 in the superblock,
        // itself 1024 bytes into the image.
        u32 seed = TARN::Crc32c(0xFFFFFFFF, all.data() + 1024 + 0x68, 16);
        // Computed after the count is changed, because the checksum covers the header too; it also
        // takes in the block number, and is stored at byte 16.
        TARN::StoreLe32(&b[16], EaBlockChecksum(seed, block, reinterpret_cast<u8*>(&b[0]),
                                                blockSize));
        support::PatchFile(fx.image, block * blockSize, b.data(), b.size());
        // The inode counts in units of 512 bytes, so one block adds blockSize / 512, for example 2
        // when blocks have 1024 bytes.
        u64 gBlocks = Number(views["g"].stat["Blockcount"]) + blockSize / 512;
        support::DebugfsWrite(fx.image, "set_inode_field g file_acl " + std::to_string(block) +
                                            "\nset_inode_field g blocks " +
                                            std::to_string(gBlocks) + "\n");
    }
    // The hand-made sharing must itself be consistent, so that a complaint after the change can
    // only come from the change.
    support::ExpectFsckClean(fx.image);
    u64 gCharge = Number(inodetest::ViewInodes(fx.image, {"g"})["g"].stat["Blockcount"]);
    u64 freeBefore = Number(support::DumpeField(fx.image, "Free blocks"));
    {
        InodeVolume vol(fx.image);
        InodeRef g(vol.Get("g"));
        ASSERT_EQ(Set(g.inode, "user.shared", "changed"), TARN_OK);
        EXPECT_NE(g->GetRaw()->i_file_acl_lo.get(), block);
    }
    support::ExpectFsckClean(fx.image);
    auto after = inodetest::ViewInodes(fx.image, {"f", "g"});
    EXPECT_EQ(Number(after["f"].stat["File ACL"]), block);
    // g gives up its share of the old block and is charged for the new one, so its count stays the
    // same.
    EXPECT_EQ(Number(after["g"].stat["Blockcount"]), gCharge);
    // One block was taken for g's copy and none came back, since f still uses the old one.
    EXPECT_EQ(Number(support::DumpeField(fx.image, "Free blocks")), freeBefore - 1);
    std::string b = inodetest::BlockBytes(fx.image, block, blockSize);
    // Down from 2 to 1: only f refers to the block now.
    EXPECT_EQ(TARN::LoadLe32(&b[4]), 1u);
    auto f = EaMap(fx.image, "f");
    EXPECT_EQ(f["user.shared"], "one");
    EXPECT_EQ(f["user.other"], "two");
    auto g = EaMap(fx.image, "g");
    EXPECT_EQ(g["user.shared"], "changed");
    // The copy must carry over the attribute that was not being changed.
    EXPECT_EQ(g["user.other"], "two");
}

TEST(Xattr, CorruptTablesAreRefused) {
    LEDRA_REQUIRE_TOOL("debugfs");
    // Each case overwrites a few bytes of one table. Entries start at 32 in the block and at 4
    // behind the magic in the inode; in an entry, byte 0 is the name length, bytes 2-3 the value
    // offset, and bytes 4-7 the value's inode. The bytes FC 3F read as 0x3FFC, or 16380. A name
    // length of 200 cannot end inside a 256-byte inode, and offset 0 puts the value on top of the
    // first entry.
    struct Case {
        const char* what;
        bool inBlock;
        u32 offset;  // in the block, or from the inode's attribute magic
        std::vector<u8> bytes;
    } cases[] = {
        {"block entry value past the block", true, 32 + 2, {0xFC, 0x3F}},
        {"block entry value in another inode", true, 32 + 4, {1, 0, 0, 0}},
        {"block magic", true, 0, {0, 0, 0, 0}},
        {"inode entry name past the inode", false, 4, {200}},
        {"inode entry value over the table", false, 4 + 2, {0, 0}},
    };
    // user.inode fits the body, while the 200-byte value is forced into a block, so one image has
    // both tables to damage.
    Fixture fx(k256, "ea_set f user.inode x\nea_set f user.block " + std::string(200, 'b') + "\n");
    const std::string pristine = support::ReadFile(fx.image);
    inodetest::InodeView view = inodetest::ViewInodes(fx.image, {"f"})["f"];
    u32 blockSize = inodetest::FactsOf(fx.image).blockSize;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the undamaged image, so that the damage of one does not reach the
        // next.
        support::WriteFile(fx.image, pristine);
        // The inode's table starts after the 128 fixed bytes and the extra fields, whose length is
        // the 16-bit value at 0x80; with 32 extra bytes the magic lies at 160.
        u64 at = c.inBlock ? Number(view.stat["File ACL"]) * blockSize + c.offset
                           : view.block * blockSize + view.offset + 128 +
                                 TARN::LoadLe16(&view.bytes[0x80]) + c.offset;
        support::PatchFile(fx.image, at, c.bytes.data(), c.bytes.size());
        if (!c.inBlock) {
            // Keep the inode checksum right so that only the table is at fault.
            u32 seed = TARN::Crc32c(0xFFFFFFFF, pristine.data() + 1024 + 0x68, 16);
            // Read after the patch, so that the new checksum covers the damaged bytes. Its seed
            // also mixes in the inode number and the generation at 0x64.
            std::string rec = support::ReadFile(fx.image).substr(
                view.block * blockSize + view.offset, view.bytes.size());
            InodeStoreChecksum(InodeChecksumSeed(seed, static_cast<u32>(view.ino),
                                                 TARN::LoadLe32(&rec[0x64])),
                               &rec[0], static_cast<u32>(rec.size()));
            support::PatchFile(fx.image, view.block * blockSize + view.offset, rec.data(),
                               rec.size());
        }
        std::string before = support::ReadFile(fx.image);
        {
            InodeVolume vol(fx.image);
            InodeRef f(vol.Get("f"));
            ASSERT_TRUE(f);
            u32 status = 0;
            Get(f.inode, "user.inode", &status);
            // user.inode lies in the body, yet damage in the block fails its lookup too: one bad
            // table makes the whole set unreadable.
            EXPECT_EQ(status, TARN_ERR_CORRUPT);
            u32 needed = 0;
            char list[64];
            EXPECT_EQ(f->ListEa(list, sizeof list, &needed), TARN_ERR_CORRUPT);
            EXPECT_EQ(Set(f.inode, "user.new", "n"), TARN_ERR_CORRUPT);
        }
        // Compared once the volume is closed, so that a late write would show as well.
        EXPECT_EQ(support::ReadFile(fx.image), before);
    }
}

// An attribute block number outside the volume is corrupt, never read or written.
TEST(Xattr, BlockOutsideTheVolumeIsCorrupt) {
    LEDRA_REQUIRE_TOOL("debugfs");
    // An 8 MiB volume has at most 8192 blocks of 1024 bytes, so this number lies far outside it.
    Fixture fx(k128, "set_inode_field f file_acl 99999999\n");
    InodeVolume vol(fx.image);
    InodeRef f(vol.Get("f"));
    // The inode itself still opens; the bad block number matters only when attributes are used.
    ASSERT_TRUE(f);
    u32 status = 0;
    Get(f.inode, "user.x", &status);
    EXPECT_EQ(status, TARN_ERR_CORRUPT);
    EXPECT_EQ(Set(f.inode, "user.x", "v"), TARN_ERR_CORRUPT);
}

TEST(Xattr, ReadOnlyVolumeRefusesChanges) {
    LEDRA_REQUIRE_TOOL("debugfs");
    Fixture fx(k256);
    InodeVolume vol(fx.image, true);
    InodeRef f(vol.Get("f"));
    // The inode body has room for this one, so the refusal can only come from the read-only
    // volume.
    EXPECT_EQ(Set(f.inode, "user.x", "v"), TARN_ERR_READ_ONLY);
}

// Every allocation of a set that needs a new block fails in turn: an error each time, the
// attribute set and the free counts unchanged, nothing leaked.
TEST(Xattr, AllocationFailuresChangeNothing) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    // f has no attributes and must get a new block, while g already has one that is changed: two
    // paths with their own allocations.
    Fixture fx(k128, "ea_set g user.g here\n");
    {
        InodeVolume vol(fx.image);
        InodeRef f(vol.Get("f"));
        InodeRef g(vol.Get("g"));
        u64 freeBefore = vol.sb->GetFreeBlocks();
        u32 status = TARN_ERR_NO_MEMORY;
        // Makes allocation 1 fail, then 2, and so on, until the set succeeds because it made fewer
        // than nth allocations. The limit of 40 ends the loop if that never happens, and the check
        // after it then fails.
        for (u64 nth = 1; nth < 40 && status != TARN_OK; ++nth) {
            SCOPED_TRACE(nth);
            vol.host.memory.FailAllocation(nth);
            status = Set(f.inode, "user.new", "value");
            // Switched off before the checks, so that their own allocations do not fail.
            vol.host.memory.FailAllocation(0);
            if (status == TARN_OK) break;
            EXPECT_EQ(status, TARN_ERR_NO_MEMORY);
            EXPECT_EQ(f->GetRaw()->i_file_acl_lo.get(), 0u);
            EXPECT_EQ(vol.sb->GetFreeBlocks(), freeBefore);
        }
        EXPECT_EQ(status, TARN_OK);
        status = TARN_ERR_NO_MEMORY;
        for (u64 nth = 1; nth < 40 && status != TARN_OK; ++nth) {
            SCOPED_TRACE(nth);
            vol.host.memory.FailAllocation(nth);
            status = Set(g.inode, "user.g", "replaced");
            vol.host.memory.FailAllocation(0);
            if (status == TARN_OK) break;
            EXPECT_EQ(status, TARN_ERR_NO_MEMORY);
            // After a failed replace the old value must still be readable, neither lost nor half
            // changed.
            EXPECT_EQ(Get(g.inode, "user.g"), "here");
        }
        EXPECT_EQ(status, TARN_OK);
    }
    support::ExpectFsckClean(fx.image);
    EXPECT_EQ(EaMap(fx.image, "f")["user.new"], "value");
    EXPECT_EQ(EaMap(fx.image, "g")["user.g"], "replaced");
}

}  // namespace

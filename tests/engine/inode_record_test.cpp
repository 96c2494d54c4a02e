// The on-disk inode record: object information against `debugfs stat`, the inode
// checksum against e2fsprogs, the extra-size rules, times, device numbers, allocated
// blocks, and applying object information.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inode_support.h"
#include "ledra2/inoderecord.h"
#include "support/support.h"
#include "tarn/checksum.h"

namespace {

using namespace TARN::Ledra2;
using inodetest::Number;
using inodetest::StatNtTime;
using inodetest::StatSeconds;

// Checks the Inode* functions from two sides. The parameterised tests build a real volume with
// mke2fs and debugfs, cut raw records out of the image, run the functions on those bytes and
// compare the outcome with debugfs stat or let e2fsck judge it. The plain tests start from a
// zeroed record in memory, which reaches limits that a real volume would hardly show. Reading goes
// from MakeFixture through ViewInodes to InodeFillInfo; writing goes from InodeApplyInfo through
// InodeStoreChecksum to PatchFile, and the checksum has to be the last change made to the record.
const std::vector<std::string> kPaths = {"file", "dir",  "fast",  "slow",   "chr",
                                         "blk",  "fifo", "owned", "newdev", "/"};

struct Config {
    const char* name;
    std::vector<std::string> mke2fs;
};

// The entries vary what changes the reading of a record: 128 bytes leave no room for extra fields
// while 256 do, metadata_csum is forced on and off, ext2 gives a geometry with ext4 false, and
// 1024-byte blocks span two sectors. A new entry needs a unique name of letters, digits and
// underscores, because googletest puts it into the test name.
const Config kConfigs[] = {
    {"ext4_128", {"-t", "ext4", "-I", "128"}},
    {"ext4_256_csum", {"-t", "ext4", "-I", "256", "-O", "metadata_csum"}},
    {"ext4_256_nocsum", {"-t", "ext4", "-I", "256", "-O", "^metadata_csum"}},
    {"ext2_128", {"-t", "ext2", "-I", "128"}},
    {"ext4_1k_hugefile", {"-t", "ext4", "-b", "1024", "-O", "huge_file"}},
};

// Inodes of every kind; with odd, "owned" gets fields that e2fsck would not accept
// (links, the encrypt flag) to test their reading.
std::string MakeFixture(const support::TempDir& dir, const Config& config, bool odd = true) {
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 8 << 20);
    support::Mke2fs(image, config.mke2fs);
    std::string data = dir.File("data");
    // 5000 bytes do not fill whole blocks, so size and allocation differ: 1024-byte blocks need 5
    // of them (5120 bytes), 4096-byte blocks need 2 (8192 bytes).
    support::WriteFile(data, std::string(5000, 'x'));
    std::string target60(60, 'b');
    // The symlink targets lie on both sides of the limit: i_block has 60 bytes, so 59 characters
    // stay in the inode and 60 go to a data block. For newdev, block[0] is zeroed because a
    // nonzero value there means the old encoding. 0x11110370 is the low minor byte 0x70, plus
    // major 0x103 shifted left by 8, plus the rest of the minor, 0x11100, shifted left by 12. The
    // ids of "owned" exceed 16 bits, so both stored halves are needed to read them.
    support::DebugfsWrite(image,
                          "write " + data + " file\n"
                          "mkdir dir\n"
                          "symlink fast " + std::string(59, 'a') + "\n"
                          "symlink slow " + target60 + "\n"
                          "mknod chr c 4 5\n"
                          "mknod blk b 8 3\n"
                          "mknod fifo p\n"
                          "write " + data + " owned\n"
                          "mknod newdev c 1 1\n"
                          // A device in the new encoding (major 259, minor 70000).
                          "set_inode_field newdev block[0] 0\n"
                          "set_inode_field newdev block[1] 0x11110370\n" +
                          std::string(!odd ? "" :
                          "set_inode_field owned uid 0x12345\n"
                          "set_inode_field owned gid 0x6789a\n"
                          "set_inode_field owned mode 0100444\n"
                          "set_inode_field owned mtime 0\n"
                          "set_inode_field owned atime 0x7fffffff\n"
                          "set_inode_field owned ctime 0x80000000\n"
                          "set_inode_field owned generation 0xabcd1234\n"
                          "set_inode_field owned links_count 7\n"
                          "set_inode_field owned flags 0x80800\n"));
    return image;
}

InodeGeometry GeometryOf(const std::string& image) {
    inodetest::ImageFacts facts = inodetest::FactsOf(image);
    // One listed feature is enough to set ext4, which decides whether the high half of the block
    // count is used. The search is for substrings of the feature line, so a name added here must
    // not be part of an ext2 feature name; "extent", for one, does not match "ext_attr".
    bool ext4 = false;
    for (const char* feature : {"extent", "huge_file", "metadata_csum", "flex_bg", "64bit",
                                "dir_nlink", "extra_isize", "uninit_bg"})
        ext4 = ext4 || facts.features.find(feature) != std::string::npos;
    return {facts.inodeSize, facts.blockSize, ext4};
}


class InodeRecordTest : public ::testing::TestWithParam<Config> {};

// Every kind of inode, and one with odd fields; on checksum volumes the checksums too.
TEST_P(InodeRecordTest, InfoEqualsDebugfsStat) {
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = MakeFixture(dir, GetParam());
    InodeGeometry geometry = GeometryOf(image);
    bool csum = inodetest::FactsOf(image).features.find("metadata_csum") != std::string::npos;
    std::string all = support::ReadFile(image);
    // The volume seed is the CRC-32C, started from all ones, of the 16-byte UUID, which lies 0x68
    // bytes into the superblock at byte 1024.
    u32 volumeSeed = TARN::Crc32c(0xFFFFFFFF, all.data() + 1024 + 0x68, 16);
    auto views = inodetest::ViewInodes(image, kPaths);
    for (const std::string& path : kPaths) {
        SCOPED_TRACE(path);
        auto& stat = views[path].stat;
        u64 ino = views[path].ino;
        const std::string& bytes = views[path].bytes;
        // A path whose location could not be parsed has no entry in views, and operator[] then
        // supplies an empty one. Stopping here keeps InodeFillInfo from reading past an empty
        // buffer.
        ASSERT_EQ(bytes.size(), geometry.inodeSize);
        TARN::ObjectInfo info = {};
        InodeFillInfo(bytes.data(), geometry, ino, &info);

        EXPECT_EQ(info.Id, ino);
        // debugfs prints the mode in octal. The mask keeps the permission, set-id and sticky bits
        // and drops the file type, which is checked through the attributes further down.
        EXPECT_EQ(info.Mode & 0xFFF, std::stoul(stat["Mode"], nullptr, 8));
        EXPECT_EQ(info.InodeFlags, Number(stat["Flags"]));
        EXPECT_EQ(info.Uid, Number(stat["User"]));
        EXPECT_EQ(info.Gid, Number(stat["Group"]));
        EXPECT_EQ(info.Size, Number(stat["Size"]));
        EXPECT_EQ(info.LinkCount, Number(stat["Links"]));
        // The object information carries just the low 16 bits of the generation: 0xabcd1234 on
        // "owned" comes back as 0x1234.
        EXPECT_EQ(info.Generation, Number(stat["Generation"]) & 0xFFFF);
        EXPECT_EQ(info.LastWriteTime, StatNtTime(stat["mtime"]));
        EXPECT_EQ(info.ChangeTime, StatNtTime(stat["ctime"]));
        EXPECT_EQ(info.LastAccessTime, StatNtTime(stat["atime"]));
        // The creation time is i_crtime where the inode has one, else the access time.
        if (stat.count("crtime") != 0 && StatSeconds(stat["crtime"]) != 0)
            EXPECT_EQ(info.CreationTime, StatNtTime(stat["crtime"]));
        else
            EXPECT_EQ(info.CreationTime, info.LastAccessTime);
        // Blockcount is in 512-byte units (file-system blocks for a HUGE_FILE inode).
        u64 sectors = Number(stat["Blockcount"]);
        if (info.InodeFlags & EXT4_HUGE_FILE_FL) sectors *= geometry.blockSize / 512;
        EXPECT_EQ(info.AllocationSize, sectors * 512);
        EXPECT_TRUE(info.Attributes & TARN::TARN_ATTR_EXT);

        std::string type = stat["Type"];
        // The mask isolates the bits that tell the kind of object, so that others, such as
        // read-only on "owned", cannot disturb the comparison. A regular file is the case with
        // none of them set.
        u32 kind = info.Attributes & (TARN::TARN_ATTR_DIRECTORY | TARN::TARN_ATTR_SYMLINK |
                                      TARN::TARN_ATTR_SPECIAL | TARN::TARN_ATTR_SOCKET);
        u32 expected = TARN::TARN_ATTR_SPECIAL;  // character, block, FIFO
        if (type == "directory") expected = TARN::TARN_ATTR_DIRECTORY;
        if (type == "regular") expected = 0;
        if (type == "symlink") expected = TARN::TARN_ATTR_SYMLINK;
        EXPECT_EQ(kind, expected) << type;
        // Resident means that the content sits in the inode itself: a device number or a short
        // symlink target. The type alone cannot decide for symlinks, since "slow" has the same
        // type as "fast", and a FIFO has no content and does not count.
        bool resident = type == "character" || type == "block" || path == "fast";
        EXPECT_EQ(InodeIsResident(bytes.data()), resident);
        if (stat.count("Device major/minor number")) {
            std::string numbers = stat["Device major/minor number"];
            // stoul works in base 10 here, so a number printed with a leading zero is not taken
            // for octal, as Number would take it.
            u32 major = static_cast<u32>(std::stoul(numbers.substr(0, numbers.find(':'))));
            u32 minor = static_cast<u32>(std::stoul(numbers.substr(numbers.find(':') + 1)));
            EXPECT_EQ(info.Rdev, PackRdev(major, minor));
        }
        // The checksum e2fsprogs wrote is ours; one changed bit breaks it.
        if (csum) {
            std::string copy = bytes;
            // The inode number and the generation at 0x64 go into the seed, which ties a checksum
            // to its inode: the same bytes under another number need another checksum.
            u32 seed = InodeChecksumSeed(volumeSeed, static_cast<u32>(ino),
                                         TARN::LoadLe32(copy.data() + 0x64));
            EXPECT_TRUE(InodeChecksumMatches(seed, copy.data(), geometry.inodeSize));
            // The copy still holds the stored checksum while the sum is computed. The result can
            // equal the stored value only because the checksum fields themselves count as zero.
            u32 crc = InodeComputeChecksum(seed, copy.data(), geometry.inodeSize);
            // A 128-byte record has no i_checksum_hi, so debugfs shows 16 bits while the function
            // returns the full 32.
            if (geometry.inodeSize == 128) crc &= 0xFFFF;
            EXPECT_EQ(crc, Number(stat["Inode checksum"]));
            copy[0x10] ^= 1;  // mtime
            EXPECT_FALSE(InodeChecksumMatches(seed, copy.data(), geometry.inodeSize));
        }
    }

    // The loop compared two readers with each other; here the values set by MakeFixture are
    // checked as literals, which also catches a misreading that both would share.
    TARN::ObjectInfo info = {};
    InodeFillInfo(views["owned"].bytes.data(), geometry, views["owned"].ino, &info);
    EXPECT_EQ(info.Uid, 0x12345u);
    EXPECT_EQ(info.Gid, 0x6789Au);
    EXPECT_TRUE(info.Attributes & TARN::TARN_ATTR_READONLY);  // mode 0444
    EXPECT_TRUE(info.Attributes & TARN::TARN_ATTR_INODE_FLAG_800);
    EXPECT_EQ(info.LastWriteTime, 116444736000000000ull);      // i_mtime 0
    // i_ctime 0x80000000: 1901-12-13 without the extra word (signed seconds, as debugfs
    // and Linux read it), 2038 where debugfs set the extra word's epoch.
    if (geometry.inodeSize == 128) {
        // UnixTimeToNt takes its seconds as unsigned and would turn 0x80000000 into 2038, so the
        // date 2^31 seconds before 1970 is built by subtraction.
        EXPECT_EQ(info.ChangeTime, UnixTimeToNt(0) - 10000000ull * 0x80000000ull);
    }
    EXPECT_EQ(info.ChangeTime, StatNtTime(views["owned"].stat["ctime"]));
    EXPECT_EQ(info.Generation, 0x1234);
    // i_block[0] is zero in this record, so the number must come from i_block[1]; the old encoding
    // has one byte each for major and minor and could hold neither 259 nor 70000.
    EXPECT_EQ(InodeDecodeRdev(views["newdev"].bytes.data()), PackRdev(259, 70000));
}

// Applying object information and storing the checksum gives an inode that e2fsck
// accepts and that debugfs shows changed.
TEST_P(InodeRecordTest, AppliedInfoIsCleanOnDisk) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    // The odd fields stay out because e2fsck would complain about them. The check that follows
    // shows the volume to be in order beforehand, so a later complaint points to the patched
    // record.
    std::string image = MakeFixture(dir, GetParam(), false);
    support::ExpectFsckClean(image);
    std::string all = support::ReadFile(image);
    u32 volumeSeed = TARN::Crc32c(0xFFFFFFFF, all.data() + 1024 + 0x68, 16);
    inodetest::InodeView view = inodetest::ViewInodes(image, {"file"})["file"];
    u64 ino = view.ino;
    std::string bytes = view.bytes;

    TARN::ObjectInfo info = {};
    info.Uid = 0x10203;
    info.Gid = 0x40506;
    info.Mode = 0600;
    // Read-only is combined with mode 0600 on purpose. The owner part sets 0600 and the attribute
    // then removes the write bits, which gives the 0400 expected below; in the opposite order the
    // write bit would come back.
    info.Attributes = TARN::TARN_ATTR_READONLY;
    info.LastWriteTime = UnixTimeToNt(1600000000);
    info.ChangeTime = UnixTimeToNt(1600000001);
    info.LastAccessTime = UnixTimeToNt(1600000002);
    info.CreationTime = 1;  // before 1970: overridden by the access time anyway
    InodeApplyInfo(bytes.data(), static_cast<u32>(bytes.size()), 022, &info,
                   TARN::TARN_INFO_OWNER | TARN::TARN_INFO_READONLY |
                       TARN::TARN_INFO_WRITE_TIME | TARN::TARN_INFO_CHANGE_TIME |
                       TARN::TARN_INFO_ACCESS_TIME | TARN::TARN_INFO_CREATION_TIME);
    // The seed and the sum are taken after InodeApplyInfo, since a checksum stored earlier would
    // not cover the new fields. This runs for volumes without metadata_csum too.
    u32 seed = InodeChecksumSeed(volumeSeed, static_cast<u32>(ino),
                                 TARN::LoadLe32(bytes.data() + 0x64));
    InodeStoreChecksum(seed, bytes.data(), static_cast<u32>(bytes.size()));
    // imap gives a block and a byte offset in it, so with 1024-byte blocks, block 5 and offset
    // 0x80 the record starts at byte 5 * 1024 + 128 = 5248.
    support::PatchFile(image, view.block * GeometryOf(image).blockSize + view.offset,
                       bytes.data(), bytes.size());
    support::ExpectFsckClean(image);
    auto stat = inodetest::ViewInodes(image, {"file"})["file"].stat;
    EXPECT_EQ(stat["Mode"], "0400");
    EXPECT_EQ(Number(stat["User"]), 0x10203u);
    EXPECT_EQ(Number(stat["Group"]), 0x40506u);
    EXPECT_EQ(StatSeconds(stat["mtime"]), 1600000000u);
    EXPECT_EQ(StatSeconds(stat["ctime"]), 1600000001u);
    EXPECT_EQ(StatSeconds(stat["atime"]), 1600000002u);
}

std::string ConfigName(const ::testing::TestParamInfo<Config>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Volumes, InodeRecordTest, ::testing::ValuesIn(kConfigs), ConfigName);


// A record of the given size with i_extra_isize set.
std::vector<u8> Record(u32 size, u16 extra) {
    std::vector<u8> record(size, 0);
    // A 128-byte record ends at 0x80, so storing the field there would write past the vector.
    if (size > 128) TARN::StoreLe16(record.data() + 0x80, extra);
    return record;
}

// An extra size is valid if the record is longer than 128 bytes, the size is a multiple of 4 and
// 128 plus the size does not pass the end: 160 bytes allow 32 but not 36. The case 0xFFFC is a
// multiple of 4 whose sum with 128 would wrap to 0x7C in 16 bits and seem to fit.
TEST(InodeRecord, ExtraSizeIsValidatedBeforeUse) {
    struct Case {
        u32 inodeSize;
        u16 extra;
        bool valid;
    } cases[] = {
        {128, 0, false}, {256, 0, true},  {256, 32, true},   {256, 4, true},  {256, 2, false},
        {256, 34, false}, {256, 128, true}, {256, 132, false}, {256, 0xFFFC, false},
        {160, 32, true},  {160, 36, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.inodeSize << "/" << c.extra);
        std::vector<u8> record = Record(c.inodeSize, c.extra);
        // The start value 99 shows that the function writes its output on failure as well: an
        // invalid size has to leave 0, not the old content.
        u32 extra = 99;
        EXPECT_EQ(InodeExtraSize(record.data(), c.inodeSize, &extra), c.valid);
        EXPECT_EQ(extra, c.valid ? c.extra : 0u);
        // i_checksum_hi is written only where the extra fields reach it.
        InodeStoreChecksum(0x1234, record.data(), c.inodeSize);
        // i_checksum_hi occupies bytes 0x82 and 0x83, so the extra area must be at least 4 bytes
        // long to contain it. An extra size of 0 is valid and still leaves it out.
        bool hasHi = c.valid && c.extra >= 4;
        if (c.inodeSize > 128 && !hasHi) {
            EXPECT_EQ(TARN::LoadLe16(record.data() + 0x82), 0);
        }
        // Matching has to follow the same rule as storing and ignore the high half where none was
        // written. This check must precede the magic stored below, which changes bytes that the
        // checksum covers.
        EXPECT_TRUE(InodeChecksumMatches(0x1234, record.data(), c.inodeSize));
        // An area magic beyond a bad extra size is not believed.
        if (c.inodeSize >= 136 && c.extra <= c.inodeSize - 132)
            TARN::StoreLe32(record.data() + 128 + c.extra, 0xEA020000);
        // The 4-byte magic has to fit behind the extra fields: 256/32 needs 164 bytes and has
        // them, while 256/128 needs 260 and 160/32 needs 164, so both have no area. The test for
        // 136 bytes before the store also keeps the unsigned inodeSize - 132 from wrapping on a
        // 128-byte record.
        EXPECT_EQ(InodeHasEa(record.data(), c.inodeSize),
                  c.valid && c.inodeSize >= 128 + c.extra + 4u && c.inodeSize >= 136);
    }
}

TEST(InodeRecord, TimeConversions) {
    EXPECT_EQ(UnixTimeToNt(0), 116444736000000000ull);
    EXPECT_EQ(UnixTimeToNt(0xFFFFFFFF), 0xFFFFFFFFull * 10000000 + 116444736000000000ull);
    // NtTimeToUnix never goes negative: times before 1970 become 0. At the other end it wraps
    // instead of stopping, so one second past 0xFFFFFFFF gives 0 as well.
    struct Case {
        u64 nt;
        u32 unix;
    } cases[] = {
        {0, 0},
        {116444736000000000ull, 0},                 // 1970 itself
        {116444736000000000ull - 10000000, 0},      // before 1970
        {116444736000000000ull + 10000000, 1},
        {116444736000000000ull + 19999999, 1},      // fractions are cut
        {UnixTimeToNt(0x80000000u), 0x80000000u},
        {UnixTimeToNt(0xFFFFFFFFu) + 10000000, 0},  // past 2106: cut to 32 bits
    };
    for (const Case& c : cases) EXPECT_EQ(NtTimeToUnix(c.nt), c.unix) << c.nt;
}

TEST(InodeRecord, AllocatedBlocks) {
    // The expected count is in file-system blocks. i_blocks normally counts 512-byte sectors, so 8
    // sectors are one 4096-byte block and 10 sectors are five 1024-byte blocks; with
    // EXT4_HUGE_FILE_FL the stored number is already in blocks and is not divided.
    struct Case {
        u32 blockSize;
        bool ext4;
        u32 flags;
        u32 blocksLo;
        u16 blocksHigh;
        u64 expected;
    } cases[] = {
        {4096, true, 0, 8, 0, 1},
        {4096, true, EXT4_HUGE_FILE_FL, 8, 0, 8},
        {4096, true, 0, 0, 1, (1ull << 32) / 8},
        {4096, false, 0, 0, 1, 0},  // the high half counts only on ext4
        {1024, false, 0, 10, 0, 5},
        {1024, true, EXT4_HUGE_FILE_FL, 3, 2, (2ull << 32) | 3},
    };
    for (const Case& c : cases) {
        std::vector<u8> record(128, 0);
        ExtInode* inode = AsInode(record.data());
        inode->i_flags = c.flags;
        inode->i_blocks_lo = c.blocksLo;
        inode->l_i_blocks_high = c.blocksHigh;
        InodeGeometry geometry = {128, c.blockSize, c.ext4};
        EXPECT_EQ(InodeGetAllocatedBlocks(record.data(), geometry), c.expected);
        // A count written back must read the same, high half included. The raw fields are not
        // compared, since the setter may choose the unit.
        InodeSetAllocatedBlocks(record.data(), geometry, c.expected);
        EXPECT_EQ(InodeGetAllocatedBlocks(record.data(), geometry), c.expected);
    }
}

TEST(InodeRecord, ApplyInfoModesAndOwner) {
    // Clearing read-only adds write bits, but just those the umask allows: 0444 with 022 gains
    // 0200 and becomes 0644, with 0 it becomes 0666. Setting it removes the three write bits
    // whatever the umask is. The file type stays in both directions.
    struct Case {
        u16 mode;
        u32 attributes;
        u16 umask;
        u16 expected;
    } cases[] = {
        {0100444, 0, 022, 0100644},
        {0100444, 0, 0, 0100666},
        {0100664, TARN::TARN_ATTR_READONLY, 022, 0100444},
        {0040775, TARN::TARN_ATTR_READONLY, 022, 0040555},
    };
    for (const Case& c : cases) {
        std::vector<u8> record(128, 0);
        AsInode(record.data())->i_mode = c.mode;
        TARN::ObjectInfo info = {};
        info.Attributes = c.attributes;
        InodeApplyInfo(record.data(), static_cast<u32>(record.size()), c.umask, &info, TARN::TARN_INFO_READONLY);
        EXPECT_EQ(AsInode(record.data())->i_mode.get(), c.expected) << std::oct << c.mode;
    }
    // Owner: both halves of uid and gid, the permission bits below 0x200, sticky kept.
    std::vector<u8> record(128, 0);
    AsInode(record.data())->i_mode = 01755 | 0x8000;
    TARN::ObjectInfo info = {};
    info.Uid = 0xABCD1234;
    info.Gid = 0x5678;
    // With all 16 bits set, a set-id or type bit wrongly taken from here would show in the result;
    // just the low nine may pass.
    info.Mode = 0xFFFF;
    InodeApplyInfo(record.data(), static_cast<u32>(record.size()), 022, &info, TARN::TARN_INFO_OWNER);
    EXPECT_EQ(AsInode(record.data())->i_mode.get(), 0x8000 | 01000 | 0777);
    EXPECT_EQ(InodeGetUid(record.data()), 0xABCD1234u);
    EXPECT_EQ(InodeGetGid(record.data()), 0x5678u);
}

// The encrypted attribute only mirrors the inode flag; setting the flag from it would make
// Linux and e2fsck treat plain data as ciphertext.
TEST(InodeRecord, EncryptedAttributeIsNeverWrittenToTheFlags) {
    std::vector<u8> record(128, 0);
    AsInode(record.data())->i_mode = 0100644;
    TARN::ObjectInfo info = {};
    info.Attributes = TARN::TARN_ATTR_INODE_FLAG_800;
    // TARN_INFO_READONLY is the mask that makes Attributes count, so the flag bit does reach
    // InodeApplyInfo here and has to be ignored by it.
    InodeApplyInfo(record.data(), static_cast<u32>(record.size()), 022, &info, TARN::TARN_INFO_READONLY);
    EXPECT_EQ(AsInode(record.data())->i_flags.get(), 0u);
}

TEST(InodeRecord, TimesWithoutExtraAreSignedAndCreationNeedsRoom) {
    // A 128-byte inode: signed seconds as Linux keeps them (1901-12-13 to 2038-01-19, times
    // outside cut to these ends), no room for a creation time.
    std::vector<u8> record(128, 0);
    TARN::ObjectInfo info = {};
    // The two times differ so that a creation time written to i_atime by mistake would show as 100
    // instead of 200.
    info.CreationTime = UnixTimeToNt(100);
    info.LastAccessTime = UnixTimeToNt(200);
    info.LastWriteTime = 5;  // 1601
    InodeApplyInfo(record.data(), 128, 022, &info,
                   TARN::TARN_INFO_CREATION_TIME | TARN::TARN_INFO_ACCESS_TIME |
                       TARN::TARN_INFO_WRITE_TIME);
    EXPECT_EQ(AsInode(record.data())->i_atime.get(), 200u);
    EXPECT_EQ(AsInode(record.data())->i_mtime.get(), 0x80000000u);
    // InodeFillInfo reports the access time as creation time for such a record, but the reverse
    // does not hold: setting the creation time alone leaves i_atime as it was.
    InodeApplyInfo(record.data(), 128, 022, &info, TARN::TARN_INFO_CREATION_TIME);
    EXPECT_EQ(AsInode(record.data())->i_atime.get(), 200u);

    const InodeGeometry geometry{128, 1024, false};
    const u64 epoch = UnixTimeToNt(0);
    // Unlike NtTimeToUnix, applying a time keeps its sign: 302140800 seconds before 1970 are
    // stored as 2^32 - 302140800 = 3992826496. Values outside the signed range stop at its ends,
    // and readBack then holds the end, not the time given.
    struct Case {
        u64 time;
        u32 stored;
        u64 readBack;
    } cases[] = {
        {epoch - 10000000ull * 302140800, static_cast<u32>(-302140800), epoch - 10000000ull * 302140800},  // 1960-06-01
        {epoch - 10000000ull * 0x80000000ull, 0x80000000u, epoch - 10000000ull * 0x80000000ull},  // 1901-12-13
        {5, 0x80000000u, epoch - 10000000ull * 0x80000000ull},                                    // 1601: cut
        {epoch + 10000000ull * 0x7FFFFFFF, 0x7FFFFFFFu, epoch + 10000000ull * 0x7FFFFFFF},        // 2038-01-19
        {epoch + 10000000ull * 0x80000000ull, 0x7FFFFFFFu, epoch + 10000000ull * 0x7FFFFFFF},     // 2038 + 1 s: cut
    };
    for (const Case& c : cases) {
        info.LastWriteTime = c.time;
        InodeApplyInfo(record.data(), 128, 022, &info, TARN::TARN_INFO_WRITE_TIME);
        EXPECT_EQ(AsInode(record.data())->i_mtime.get(), c.stored) << c.time;
        TARN::ObjectInfo back = {};
        InodeFillInfo(record.data(), geometry, 12, &back);
        EXPECT_EQ(back.LastWriteTime, c.readBack) << c.time;
    }
}

// With the extra fields, each time keeps its nanoseconds (to the 100 ns of the record),
// times before 1970 and after 2038 are encoded as Linux does, and the creation time goes
// to i_crtime; a shorter i_extra_isize keeps the fields it does not cover untouched.
TEST(InodeRecord, ExtraTimeFieldsHoldNanosecondsAndEpochs) {
    // 32 extra bytes cover 0x80 to 0x9F, which includes the four extra time words and i_crtime.
    std::vector<u8> record = Record(256, 32);
    const InodeGeometry geometry{256, 1024, false};
    // The extra word has the epoch in its low two bits and nanoseconds above them. The stored
    // seconds are signed and the epoch adds multiples of 2^32: 0x80000000 reads as -2^31, and
    // epoch 1 makes it +2^31, in 2038. A fraction of 5 units is 500 ns, stored as 500 << 2.
    struct Case {
        u64 time;       // 100-ns units since 1601
        u32 seconds;    // i_*time as stored
        u32 extra;      // i_*time_extra as stored
    } cases[] = {
        {UnixTimeToNt(1600000000) + 1234567, 1600000000, 123456700u << 2},
        {UnixTimeToNt(0) - 10000000ull * 86400, static_cast<u32>(-86400), 0},          // 1969-12-31
        {UnixTimeToNt(0) + 10000000ull * 0x100000000ull, 0, 1},                        // 2106
        {UnixTimeToNt(0) + 10000000ull * 0x80000000ull + 5, 0x80000000u, (500u << 2) | 1},  // 2038
    };
    // The record is reused, so the second case, which expects an extra word of 0, also shows that
    // the nanoseconds of the first are cleared.
    for (const Case& c : cases) {
        TARN::ObjectInfo info = {};
        info.LastWriteTime = info.ChangeTime = info.LastAccessTime = info.CreationTime = c.time;
        InodeApplyInfo(record.data(), 256, 022, &info,
                       TARN::TARN_INFO_WRITE_TIME | TARN::TARN_INFO_CHANGE_TIME | TARN::TARN_INFO_ACCESS_TIME |
                           TARN::TARN_INFO_CREATION_TIME);
        const u8* bytes = record.data();
        // The offsets are those of i_mtime, i_ctime, i_atime and i_crtime, and the next line lists
        // their extra words in the same order.
        for (u32 at : {0x10u, 0x0Cu, 0x08u, 0x90u}) EXPECT_EQ(TARN::LoadLe32(bytes + at), c.seconds) << std::hex << at;
        for (u32 at : {0x88u, 0x84u, 0x8Cu, 0x94u}) EXPECT_EQ(TARN::LoadLe32(bytes + at), c.extra) << std::hex << at;
        TARN::ObjectInfo back = {};
        InodeFillInfo(record.data(), geometry, 12, &back);
        EXPECT_EQ(back.LastWriteTime, c.time);
        EXPECT_EQ(back.ChangeTime, c.time);
        EXPECT_EQ(back.LastAccessTime, c.time);
        EXPECT_EQ(back.CreationTime, c.time);
    }
    // i_extra_isize 12 covers i_ctime_extra and i_mtime_extra only.
    std::vector<u8> short12 = Record(256, 12);
    TARN::ObjectInfo info = {};
    info.LastWriteTime = info.LastAccessTime = info.CreationTime = UnixTimeToNt(1600000000) + 7;
    InodeApplyInfo(short12.data(), 256, 022, &info,
                   TARN::TARN_INFO_WRITE_TIME | TARN::TARN_INFO_ACCESS_TIME | TARN::TARN_INFO_CREATION_TIME);
    // 12 extra bytes end at 0x8C: the word for i_mtime at 0x88 still fits and takes the 700 ns,
    // while i_atime_extra and i_crtime lie beyond and must stay zero.
    EXPECT_EQ(TARN::LoadLe32(short12.data() + 0x88), 700u << 2);
    EXPECT_EQ(TARN::LoadLe32(short12.data() + 0x8C), 0u);
    EXPECT_EQ(TARN::LoadLe32(short12.data() + 0x90), 0u);
    TARN::ObjectInfo back = {};
    InodeFillInfo(short12.data(), geometry, 12, &back);
    // With no extra word to hold them, the 700 ns are lost and the access time comes back in whole
    // seconds.
    EXPECT_EQ(back.LastAccessTime, UnixTimeToNt(1600000000));
    EXPECT_EQ(back.CreationTime, back.LastAccessTime);  // no i_crtime: the access time
}

TEST(InodeRecord, ResidentSymlinkLimit) {
    std::vector<u8> record(128, 0);
    ExtInode* inode = AsInode(record.data());
    inode->i_mode = 0120777;
    // A target must be shorter than the 60 bytes of i_block to stay in the inode, so 59 is the
    // longest.
    inode->i_size_lo = 59;
    EXPECT_TRUE(InodeIsResident(record.data()));
    inode->i_size_lo = 60;
    EXPECT_FALSE(InodeIsResident(record.data()));
    inode->i_size_lo = 1;
    // The size is now 2^32 + 1. A check of the low half alone would see 1 and take the target for
    // a short one.
    inode->i_size_high = 1;
    EXPECT_FALSE(InodeIsResident(record.data()));
    inode->i_mode = 0100644;
    // The inline-data flag makes a regular file resident whatever its size; the large size from
    // the step before is still in place.
    inode->i_flags = EXT4_INLINE_DATA_FL;
    EXPECT_TRUE(InodeIsResident(record.data()));
}

}  // namespace

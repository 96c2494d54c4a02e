// Apple partition maps: parted's maps read into items, corrupt maps, the map writer, and
// the requests that create, delete, resize and move partitions, checked by parted.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "apt/apttable.h"
#include "fdisk_fixture.h"
#include "gpttable.h"
#include "layout.h"
#include "support/memdevice.h"

namespace {

using fdisktest::Item;
using fdisktest::Library;

// 1048576 bytes, or 2048 sectors of 512; the sector numbers expected below follow from this.
constexpr u64 kMiB = 1 << 20;

// A partition as parted -m lists it (sectors of 512 bytes).
struct PartedPart {
    // The position in the map, counted from 1, where the map's own entry comes first.
    u32 number;
    u64 start;
    u64 length;
    std::string name;
};

// Splits parted's machine-readable output at the colons. The disk line starts with the image path
// and has the label type in field 5; partition lines start with a number and hold start, end,
// length, file system and name. Neither the path nor a name may contain a colon, or the fields
// shift. Free entries are not listed.
std::vector<PartedPart> PartedPrint(const std::string& image, std::string* label = nullptr) {
    support::RunResult r = support::MustRun({"parted", "-s", "-m", image, "unit", "s", "print"});
    std::vector<PartedPart> parts;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ':')) f.push_back(field);
        if (f.size() >= 6 && f[0] == image && label != nullptr) *label = f[5];
        // Drops the header and the disk line. The cast is needed because isdigit is undefined for
        // negative char values.
        if (f.size() < 6 || f[0].empty() || !isdigit(static_cast<unsigned char>(f[0][0]))) continue;
        // Field 2, the end, is skipped. The numbers carry a unit, as in "2048s", and stoull stops
        // at the letter.
        parts.push_back({static_cast<u32>(std::stoul(f[0])), std::stoull(f[1]), std::stoull(f[3]), f[5]});
    }
    return parts;
}

// An image of size MiB with a mac label and partitions "NAME START END" in MiB.
std::string MakeMacImage(const support::TempDir& dir, u64 mib, const std::vector<std::string>& parts,
                         const std::string& name = "mac.img") {
    std::string image = dir.File(name);
    support::MakeImage(image, mib * kMiB);
    // Label and partitions go into one parted run, so "p1 1 3" just adds the words mkpart p1 ext2
    // 1MiB 3MiB to the command. The positions stay text, which lets a test use fractions such as
    // 7.5.
    std::vector<std::string> argv = {"parted", "-s", image, "mklabel", "mac"};
    for (const std::string& p : parts) {
        std::istringstream words(p);
        std::string n, s, e;
        words >> n >> s >> e;
        for (const std::string& w : {std::string("mkpart"), n, std::string("ext2"), s + "MiB", e + "MiB"})
            argv.push_back(w);
    }
    support::MustRun(argv);
    return image;
}

// Reduces items to {number, start, length} in bytes, so that a whole disk compares in one check. A
// free item gets number 0, whatever number it carries.
std::vector<std::vector<u64>> Extents(const std::vector<Item>& items) {
    std::vector<std::vector<u64>> out;
    for (const Item& i : items) out.push_back({i.free ? 0u : i.number, i.start, i.length});
    return out;
}

// Drops the count of returned bytes; a test that checks it calls IoControl itself.
u32 Control(fdisk::IFDiskItem* item, u32 code, const void* in = nullptr, u32 inSize = 0, void* out = nullptr,
            u32 outSize = 0) {
    u32 returned = 0;
    return item->IoControl(code, in, inSize, out, outSize, &returned);
}

// Small cylinders (one track of 63 sectors) so that gaps of a few MiB count.
void SmallCylinders(Library& lib) {
    // Has to run before lib.Create(), as both callers do, so that the items are built with this
    // geometry. A cylinder is then 63 * 512 = 32256 bytes.
    for (auto& drive : lib.drives) drive->Info().TracksPerCylinder = 1;
}

TEST(AptTree, ItemsFollowPartedAndTheGapRule) {
    LEDRA_REQUIRE_TOOL("parted");
    support::TempDir dir;
    // p2's end decides the last gap: 2 MiB and exactly 1 MiB give a free item, half a
    // MiB none. The 1 MiB between p1 and p2 gives none.
    struct Case {
        // The end of p2 in MiB on an 8 MiB disk, so "6" leaves 2 MiB behind it.
        const char* p2End;
        // The length of the free item expected at the end of the disk; 0 means that none is
        // expected.
        u64 freeLength;
    } cases[] = {{"6", 2 * kMiB}, {"7", kMiB}, {"7.5", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.p2End);
        std::string image = MakeMacImage(dir, 8, {"p1 1 3", std::string("p2 4 ") + c.p2End});
        Library lib({image});
        ASSERT_EQ(lib.Create(), 0u);
        Item disk = fdisktest::Describe(lib.Disk(0), 0);
        EXPECT_EQ(disk.kind, FDISK_ITEM_APT_DISK);
        EXPECT_EQ(disk.info.AptDisk.MapDiskSize, 8 * kMiB);
        EXPECT_EQ(fdisktest::Describe(lib.Root(), 0).info.Comp.AptDiskCount, 1u);
        std::vector<Item> items = lib.Partitions();
        std::vector<PartedPart> oracle = PartedPrint(image);
        // The map's own entry, p1 and p2.
        ASSERT_EQ(oracle.size(), 3u);
        std::vector<std::vector<u64>> expected;
        // parted counts in sectors and the items in bytes.
        for (const PartedPart& p : oracle) expected.push_back({p.number, p.start * 512, p.length * 512});
        // The gap runs to the end of the disk, so its start is the disk size less its length.
        if (c.freeLength != 0) expected.push_back({0, 8 * kMiB - c.freeLength, c.freeLength});
        EXPECT_EQ(Extents(items), expected);
        EXPECT_STREQ(items[0].info.AptPart.Apt.Type, "Apple_partition_map");
        EXPECT_STREQ(items[1].info.AptPart.Apt.Name, "p1");
        // Code 261 answers the start sector.
        fdisk::FDISK_ITEM_LOCATION location = {};
        ASSERT_EQ(Control(items[1].item, FDISK_IOCTL_GET_LOCATION, nullptr, 0, &location, sizeof location), 0u);
        // 1 MiB / 512.
        EXPECT_EQ(location.StartSector, 2048u);
    }
}

TEST(AptTree, PartitionBlockDeviceReadsItsWindow) {
    LEDRA_REQUIRE_TOOL("parted");
    support::TempDir dir;
    std::string image = MakeMacImage(dir, 8, {"p1 1 3"});
    std::string pattern = support::Pattern(4096, 7);
    // The pattern goes to the image at the byte where p1 starts, so it has to appear at offset 0
    // of the partition's own device.
    support::PatchFile(image, kMiB, pattern.data(), pattern.size());
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    ASSERT_GE(items.size(), 2u);
    api::IDeviceRWBlock* block = nullptr;
    ASSERT_EQ(items[1].item->CreateRWBlock(&block, 1), 0u);
    // The window is p1 alone, from 1 to 3 MiB, and not the rest of the disk.
    EXPECT_EQ(block->GetSize(), 2 * kMiB);
    std::string read(4096, '\0');
    u64 at = 0;
    ASSERT_EQ(block->Read(&at, read.data(), 4096, 0), 0u);
    EXPECT_EQ(read, pattern);
    // The caller owns the device that CreateRWBlock handed out and releases it before the library
    // goes.
    block->Release();
}

// A patch of one map field and what the reader then makes of the disk.
struct MapPatch {
    // The test below also compares this text to choose its expectation, so renaming a case can
    // change what is expected of it.
    const char* what;
    // In bytes from the start of the image: block 0 holds the driver descriptor, and the first map
    // entry starts at 512.
    u64 offset;
    std::vector<u8> bytes;
    const char* trace;  // null: the map stays valid
};

// Map fields are big-endian, so the bytes 04 00 read as a block size of 1024. In the first entry
// the count lies at 4, the start at 8 and the type at 48. A count has to be from 1 to 63, and so
// both 0 and 64 are refused.
TEST(AptTables, CorruptMapsAreReadAsMbrDisks) {
    LEDRA_REQUIRE_TOOL("parted");
    support::TempDir dir;
    const MapPatch patches[] = {
        {"block size", 2, {0x04, 0x00}, "Apt: unsupported block size"},
        {"entry signature", 512, {'X', 'M'}, "Apt: Invalid signature of apm: 0x584d"},
        {"map type", 512 + 48, {'B', 'p', 'p'}, "Apt: Invalid partition signature: Bpple_partition_map"},
        {"map start", 512 + 8, {0, 0, 0, 2}, "Apt: Invalid partition start: 0x2"},
        {"count 0", 512 + 4, {0, 0, 0, 0}, "Apt: Invalid partition count : 0x0"},
        {"count 64", 512 + 4, {0, 0, 0, 64}, "Apt: Invalid partition count : 0x40"},
        {"descriptor signature", 0, {'X', 'R'}, nullptr},
        {"descriptor signature 1", 0, {0, 1}, nullptr},
    };
    for (const MapPatch& p : patches) {
        SCOPED_TRACE(p.what);
        // Labelled afresh for each case, so that the patches do not add up.
        std::string image = MakeMacImage(dir, 8, {"p1 1 3"});
        support::PatchFile(image, p.offset, p.bytes.data(), p.bytes.size());
        Library lib({image});
        ASSERT_EQ(lib.Create(), 0u);
        Item disk = fdisktest::Describe(lib.Disk(0), 0);
        // Two cases have no trace, and they end differently: the descriptor signature "XR" turns
        // the disk into an MBR disk, while the bytes 00 01 are accepted and it stays an Apple
        // disk.
        const bool stays = std::string(p.what) == "descriptor signature 1";
        EXPECT_EQ(disk.kind, stays ? FDISK_ITEM_APT_DISK : FDISK_ITEM_MBR_DISK);
        if (p.trace != nullptr) {
            EXPECT_TRUE(lib.host.log.Contains(p.trace));
        }
    }
}

TEST(AptTables, EntryCountAndMissingSignatureBoundTheWalk) {
    LEDRA_REQUIRE_TOOL("parted");
    support::TempDir dir;
    // parted writes 3 used and 3 free entries; every count says 10 and block 4 loses "PM".
    std::string image = MakeMacImage(dir, 8, {"p1 1 3", "p2 4 6"});
    // The count is repeated in every entry, so all six are changed alike and the entries do not
    // contradict each other.
    for (u64 block = 1; block <= 6; ++block) {
        const u8 count[4] = {0, 0, 0, 10};
        support::PatchFile(image, block * 512 + 4, count, 4);
    }
    const u8 none[2] = {0, 0};
    // Entry 4 loses its signature. Entries 5 and 6 still have theirs, so a reader that skipped the
    // bad one, or trusted the count of 10, would return more than 3.
    support::PatchFile(image, 4 * 512, none, 2);
    Library lib({image});
    fdisk::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
    u32 size = 0;
    ASSERT_EQ(fdisk::ReadDriveLayoutEx(lib.blocks[0], &lib.host.memory, 0, nullptr, &layout, &size), 0u);
    EXPECT_EQ(layout->PartitionStyle, fdisk::PARTITION_STYLE_APT);
    EXPECT_EQ(layout->PartitionCount, 3u);
    EXPECT_EQ(layout->PartitionEntry[0].PartitionNumber, 1u);
    EXPECT_EQ(layout->PartitionEntry[2].PartitionNumber, 3u);
    // The layout was allocated from the memory object passed in, and the caller frees it there.
    lib.host.memory.Free(layout);
}

TEST(AptTables, UntrustedSizesNeverReachPastTheDrive) {
    LEDRA_REQUIRE_TOOL("parted");
    support::TempDir dir;
    std::string image = MakeMacImage(dir, 8, {"p1 1 3", "p2 4 6"});
    // The descriptor claims 1 TiB; p2 claims to run far past the drive.
    const u8 blocks[4] = {0x80, 0, 0, 0};
    // The block count at byte 4 of the descriptor becomes 0x80000000; times 512 bytes, that is 1
    // TiB.
    support::PatchFile(image, 4, blocks, 4);
    const u8 huge[4] = {0x10, 0, 0, 0};
    // Byte 12 of entry 3, which is p2, is its length in blocks: 0x10000000 * 512 is 128 GiB on a
    // disk of 8 MiB.
    support::PatchFile(image, 3 * 512 + 12, huge, 4);
    Library lib({image}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    // p2 is left out; the gap after p1 ends at the drive's end.
    ASSERT_EQ(items.size(), 3u);
    // p1 is the map's second entry, so it has number 2.
    EXPECT_EQ(items[1].number, 2u);
    ASSERT_TRUE(items[2].free);
    // The gap is bounded by the real size of the drive, not by the size the descriptor claims.
    EXPECT_EQ(items[2].start + items[2].length, 8 * kMiB);
    EXPECT_TRUE(lib.host.log.Contains("is outside the disk"));
    // The map no longer matches the items: nothing is written over it.
    std::string before = support::ReadFile(image);
    u8 input[24] = {};
    // The wanted length lies at byte 8 of the request; the zeros before it place the partition at
    // the start of the gap.
    TARN::StoreLe64(input + 8, kMiB);
    EXPECT_EQ(Control(items[2].item, FDISK_IOCTL_CREATE, input, sizeof input), FDISK_ERR_LAYOUT_CHANGED);
    EXPECT_EQ(support::ReadFile(image), before);
}

TEST(AptTables, RandomMapBytesNeverBreakTheReader) {
    // A fixed seed gives the same 150 maps in every run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 150; ++round) {
        // 256 KiB are 512 blocks, more than the 64 that the descriptor and the longest map take.
        support::MemoryDevice device(256 * 1024);
        // A valid start, then random bytes over a random part of the map area.
        u8* d = device.data.data();
        // The descriptor signature "ER" and a big-endian block size of 0x0200, or 512. Without a
        // believable start the reader would give up before it reached the random part.
        d[0] = 'E'; d[1] = 'R'; d[2] = 2; d[3] = 0;
        d[512] = 'P'; d[513] = 'M';
        // Counts from 0 to 69: mostly valid ones, with both refused ends, 0 and everything from 64
        // on, among them.
        d[512 + 7] = static_cast<u8>(random() % 70);
        d[512 + 11] = 1;
        std::memcpy(d + 512 + 48, "Apple_partition_map", 19);
        // The range starts within the first 32768 bytes, which are the descriptor and 63 entries,
        // and the loop cuts it off there. It may also hit the valid start written above.
        const u32 from = random() % 32768, count = random() % 4096;
        for (u32 i = from; i < from + count && i < 32768; ++i) d[i] = static_cast<u8>(random());
        // Signs about half of the entry blocks again, so that the walk often goes on past the
        // first entries and meets random fields.
        for (u32 b = 1; b < 64; ++b)
            if (random() % 2) { d[b * 512] = 'P'; d[b * 512 + 1] = 'M'; }
        host::CHost host;
        host::CHostDrive drive(&device, 0);
        api::IDeviceRWBlock* disks[1] = {&drive};
        fdisk::IFDiskManager* manager = nullptr;
        // Success and failure are both acceptable here; the test asks only that the reader
        // survives and returns its memory.
        u32 status = CreateFDisk(disks, 1, &host.memory, 0, &manager);
        if (status == TARN_OK) {
            // A result of 0 says that this was the last reference.
            EXPECT_EQ(manager->Release(), 0u);
        }
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }
}

// A style-128 layout of the given (start, count) entries in blocks; the first is the map.
std::vector<u8> AptLayout(const std::vector<std::pair<u32, u32>>& entries) {
    // The layout ends in a variable number of entries, so its size depends on their count. The
    // vector starts as zeros and owns the memory; callers cast its data and must keep it alive as
    // long as they use the layout.
    std::vector<u8> buffer(fdisk::LayoutExSize(static_cast<u32>(entries.size())));
    auto* layout = reinterpret_cast<fdisk::DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data());
    layout->PartitionStyle = fdisk::PARTITION_STYLE_APT;
    layout->PartitionCount = static_cast<u32>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        fdisk::PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
        e.PartitionStyle = fdisk::PARTITION_STYLE_APT;
        // Widened before the multiplication: a start of 8388608 blocks or more would otherwise
        // overflow 32 bits.
        e.StartingOffset = static_cast<i64>(entries[i].first) * 512;
        e.PartitionLength = static_cast<i64>(entries[i].second) * 512;
        std::strcpy(e.Apt.Type, i == 0 ? "Apple_partition_map" : "Apple_HFS");
        std::snprintf(e.Apt.Name, sizeof e.Apt.Name, "part %zu", i);
    }
    return buffer;
}

// A geometry for the writer alone, with 63 sectors to a cylinder as in SmallCylinders.
// TotalSectors is what the writer checks the partitions against.
fdisk::FDISK_DRIVE_INFO DriveOf(u64 blocks) {
    fdisk::FDISK_DRIVE_INFO drive = {};
    drive.BytesPerSector = 512;
    drive.TotalSectors = blocks;
    drive.TracksPerCylinder = 1;
    drive.SectorsPerTrack = 63;
    return drive;
}

TEST(AptWriter, GapsBecomeFreeEntries) {
    support::MemoryDevice device(1000 * 512);
    host::CHost host;
    host::SetFDiskLog(&host.log);
    // The blocks at 300 come before those at 100 on purpose, as the written map must be in disk
    // order. Between them and around them lie three gaps: 64 to 99, 200 to 299 and 400 to 999.
    std::vector<u8> buffer = AptLayout({{1, 63}, {300, 100}, {100, 100}});
    auto* layout = reinterpret_cast<fdisk::DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data());
    std::memset(layout->PartitionEntry[1].Apt.Name, 'N', 32);  // a name of all 32 characters
    fdisk::FDISK_DRIVE_INFO drive = DriveOf(1000);
    // Three entries go in and six come back: the writer sorts them and adds one free entry for
    // each gap.
    ASSERT_EQ(fdisk::WritePartitionTableEx(&device, &host.memory, 0, &drive, layout), 0u);
    fdisk::DRIVE_LAYOUT_INFORMATION_EX* read = nullptr;
    u32 size = 0;
    bool found = false;
    ASSERT_EQ(fdisk::ReadAptPartitionTable(&device, &host.memory, 0, &read, &size, &found), 0u);
    ASSERT_TRUE(found);
    ASSERT_EQ(read->PartitionCount, 6u);
    const u32 expected[6][2] = {{1, 63}, {64, 36}, {100, 100}, {200, 100}, {300, 100}, {400, 600}};
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(read->PartitionEntry[i].StartingOffset, static_cast<i64>(expected[i][0]) * 512) << i;
        EXPECT_EQ(read->PartitionEntry[i].PartitionLength, static_cast<i64>(expected[i][1]) * 512) << i;
        EXPECT_EQ(fdisk::IsAptFreeType(read->PartitionEntry[i].Apt.Type), i == 1 || i == 3 || i == 5) << i;
    }
    // The partition at 300 was entry 1 in the layout and is entry 4 once sorted, with its name.
    // The length is explicit because 32 characters fill the field and leave no room for a
    // terminator.
    EXPECT_EQ(std::string(read->PartitionEntry[4].Apt.Name, 32), std::string(32, 'N'));
    EXPECT_EQ(read->Apt.DiskSize, 1000u * 512);
    // Every entry's count field is 63.
    EXPECT_EQ(device.data[2 * 512 + 7], 63);
    host.memory.Free(read);
    // The log belongs to host, which ends with this test, so the library must let go of it first.
    host::SetFDiskLog(nullptr);
}

TEST(AptWriter, RefusalsWriteNothing) {
    host::CHost host;
    host::SetFDiskLog(&host.log);
    // The first ends at block 200 while the next starts at 199; the second ends at 1001 on a disk
    // of 1000 blocks. In the last the map is only 3 blocks long and block 10 lies behind it, but
    // still in the first 64 blocks.
    struct Case {
        const char* what;
        std::vector<std::pair<u32, u32>> entries;
        const char* trace;
    } cases[] = {
        {"overlap by one block", {{1, 63}, {100, 100}, {199, 10}}, "intersects with"},
        {"past the disk", {{1, 63}, {900, 101}}, "out of disk"},
        {"map not first", {{64, 10}}, "must come first"},
        {"partition inside the map area", {{1, 3}, {10, 10}}, "must come first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::MemoryDevice device(1000 * 512);
        std::vector<u8> buffer = AptLayout(c.entries);
        // AptLayout gives the first entry the map's type, so this case has to turn it into an
        // ordinary partition.
        if (std::string(c.what) == "map not first")
            std::strcpy(reinterpret_cast<fdisk::DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data())->PartitionEntry[0].Apt.Type,
                        "Apple_HFS");
        fdisk::FDISK_DRIVE_INFO drive = DriveOf(1000);
        EXPECT_EQ(fdisk::WritePartitionTableEx(&device, &host.memory, 0, &drive,
                                               reinterpret_cast<fdisk::DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data())),
                  TARN_ERR_BAD_PARAMS);
        // The layout is checked as a whole before the first write, so a refusal leaves the old map
        // intact.
        EXPECT_EQ(device.Writes(), 0u);
        EXPECT_TRUE(host.log.Contains(c.trace));
    }
    // 64 entries are more than a map holds.
    std::vector<std::pair<u32, u32>> many = {{1, 63}};
    // One-block partitions from block 64 on that neither overlap nor leave the disk, so the count
    // is the only thing wrong with them.
    for (u32 i = 0; i < 63; ++i) many.push_back({64 + i, 1});
    support::MemoryDevice device(1000 * 512);
    std::vector<u8> buffer = AptLayout(many);
    fdisk::FDISK_DRIVE_INFO drive = DriveOf(1000);
    EXPECT_EQ(fdisk::WritePartitionTableEx(&device, &host.memory, 0, &drive,
                                           reinterpret_cast<fdisk::DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data())),
              TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(device.Writes(), 0u);
    EXPECT_TRUE(host.log.Contains("is greater than maximum possible 63"));
    host::SetFDiskLog(nullptr);
}

TEST(AptItems, CreateDeleteAndResizeAsPartedSeesThem) {
    LEDRA_REQUIRE_TOOL("parted");
    support::TempDir dir;
    std::string image = MakeMacImage(dir, 16, {"p1 1 3"});
    Library lib({image}, 0, true);
    SmallCylinders(lib);
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    // The map, p1 and the gap behind it. The 992 KiB between the map's end at block 64 and p1 give
    // no item.
    ASSERT_EQ(items.size(), 3u);
    ASSERT_TRUE(items[2].free);
    u64 limits[2] = {};
    // The answer is a pair of lengths, the smallest and the largest; the largest is the whole gap
    // from 3 to 16 MiB.
    ASSERT_EQ(Control(items[2].item, FDISK_IOCTL_GET_CREATE_LIMITS, nullptr, 0, limits, sizeof limits), 0u);
    EXPECT_EQ(limits[0], kMiB);
    EXPECT_EQ(limits[1], 13 * kMiB);
    // A partition in use offers no create: neither its options nor its limits.
    ASSERT_FALSE(items[1].free);
    EXPECT_EQ(Control(items[1].item, FDISK_IOCTL_GET_CREATE_LIMITS, nullptr, 0, limits, sizeof limits),
              TARN_ERR_BAD_PARAMS);
    u8 options[6] = {};
    EXPECT_EQ(Control(items[1].item, FDISK_IOCTL_GET_CREATE_OPTIONS, nullptr, 0, options, sizeof options),
              TARN_ERR_BAD_PARAMS);

    // Create 4 MiB at the start of the gap: partition 3 of the map, the rest stays free.
    u8 input[24] = {};
    TARN::StoreLe64(input + 8, 4 * kMiB);
    fdisk::PARTITION_INFORMATION_EX made = {};
    u32 returned = 0;
    // Called directly, because the count of returned bytes is checked too.
    ASSERT_EQ(items[2].item->IoControl(FDISK_IOCTL_CREATE, input, sizeof input, &made, sizeof made, &returned), 0u);
    EXPECT_EQ(returned, sizeof made);
    EXPECT_EQ(made.StartingOffset, static_cast<i64>(3 * kMiB));
    EXPECT_EQ(made.PartitionLength, static_cast<i64>(4 * kMiB));
    // The third used entry: at this point the map entry is 1 and p1 is 2.
    EXPECT_EQ(made.PartitionNumber, 3u);
    EXPECT_STREQ(made.Apt.Name, "Velmora Drive");
    EXPECT_STREQ(made.Apt.Type, "Apple_HFS");
    u32 changed = 0;
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_GET_CHANGED, nullptr, 0, &changed, 4), 0u);
    EXPECT_EQ(changed, 1u);
    std::vector<PartedPart> parted = PartedPrint(image);
    ASSERT_EQ(parted.size(), 3u);
    EXPECT_EQ(parted[2].start, 6144u);
    EXPECT_EQ(parted[2].length, 8192u);
    EXPECT_EQ(parted[2].name, "Velmora Drive");
    // Before the rescan the gap after it is already an item; after it, the partition too.
    items = lib.Partitions();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[2].free);
    EXPECT_EQ(items[2].start, 7 * kMiB);
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_RESCAN), 0u);
    items = lib.Partitions();
    ASSERT_EQ(items.size(), 4u);
    // Numbers are map positions: the written map holds a free entry before p1.
    EXPECT_EQ(Extents(items), (std::vector<std::vector<u64>>{
                                  {1, 512, 63 * 512}, {3, kMiB, 2 * kMiB}, {4, 3 * kMiB, 4 * kMiB}, {0, 7 * kMiB, 9 * kMiB}}));

    // Grow partition 3 by 2 MiB into the gap after it.
    u8 resize[16] = {};
    // A resize request is a signed shift of the start at byte 0 and the new length at byte 8. Here
    // the start stays and 4 MiB become 6.
    TARN::StoreLe64(resize + 8, 6 * kMiB);
    u8 answer[16] = {};
    // The check answers in the layout of the request and changes nothing; the next call performs
    // it.
    ASSERT_EQ(Control(items[2].item, FDISK_IOCTL_CHECK_RESIZE_AND_MOVE, resize, 16, answer, 16), 0u);
    EXPECT_EQ(TARN::LoadLe64(answer + 8), 6 * kMiB);
    ASSERT_EQ(Control(items[2].item, FDISK_IOCTL_RESIZE_AND_MOVE, resize, 16), 0u);
    parted = PartedPrint(image);
    ASSERT_EQ(parted.size(), 3u);
    EXPECT_EQ(parted[2].length, 12288u);
    // No rescan is needed here: the resize updates the items itself, and the gap now starts at 3 +
    // 6 MiB.
    items = lib.Partitions();
    EXPECT_EQ(items[3].start, 9 * kMiB);
    EXPECT_TRUE(items[3].free);
    // Past the disk's end: the check answers what fits, a perform changes nothing.
    TARN::StoreLe64(resize + 8, 100 * kMiB);
    ASSERT_EQ(Control(items[2].item, FDISK_IOCTL_CHECK_RESIZE_AND_MOVE, resize, 16, answer, 16), 0u);
    // From the partition's start at 3 MiB to the end of the disk at 16 MiB.
    EXPECT_EQ(TARN::LoadLe64(answer + 8), 13 * kMiB);
    {
        const std::string disk = support::ReadFile(image);
        EXPECT_EQ(Control(items[2].item, FDISK_IOCTL_RESIZE_AND_MOVE, resize, 16), TARN_ERR_BAD_PARAMS);
        // Compared inside EXPECT_TRUE, so that a failure does not print two images of 16 MiB.
        EXPECT_TRUE(support::ReadFile(image) == disk);
        EXPECT_EQ(fdisktest::Describe(items[2].item, 0).length, 6 * kMiB);
    }

    // Delete p1, between the map and partition 3: a free item in its place.
    ASSERT_EQ(Control(items[1].item, FDISK_IOCTL_DELETE), 0u);
    parted = PartedPrint(image);
    ASSERT_EQ(parted.size(), 2u);
    EXPECT_EQ(parted[1].name, "Velmora Drive");
    items = lib.Partitions();
    // The map, the space p1 left, the partition and the gap at the end.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_TRUE(items[1].free);
    EXPECT_STREQ(items[1].info.AptPart.Apt.Type, "Apple_Free");

    // Delete partition 3, between two free items: one free item from p1's start on.
    ASSERT_EQ(Control(items[2].item, FDISK_IOCTL_DELETE), 0u);
    items = lib.Partitions();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[1].free);
    EXPECT_EQ(items[1].start, kMiB);
    // From 1 to 16 MiB: the space of p1, that of partition 3 and the last gap in one piece. Free
    // items must not be left side by side.
    EXPECT_EQ(items[1].length, 15 * kMiB);
    EXPECT_EQ(PartedPrint(image).size(), 1u);

    // The map's own entry stays.
    EXPECT_EQ(Control(items[0].item, FDISK_IOCTL_DELETE), TARN_ERR_BAD_PARAMS);
}

// Moves and resizes of map entries: a move only (length 1) keeps the length, the free
// items beside the partition follow both ends, a data region that covers the whole
// partition keeps covering it, the map's own entry stays, and a failed write changes
// neither the items nor the disk.
TEST(AptItems, MovesAndResizesKeepTheDataRegionAndTheGaps) {
    LEDRA_REQUIRE_TOOL("parted");
    support::TempDir dir;
    std::string image = MakeMacImage(dir, 16, {"p1 2 4", "p2 8 10"});
    Library lib({image}, 0, true);
    SmallCylinders(lib);
    ASSERT_EQ(lib.Create(), 0u);
    // The map's entry covers blocks 1 to 63, so the first gap starts at block 64, byte 32768.
    const u64 mapEnd = 64 * 512;
    std::vector<Item> items = lib.Partitions();
    // Both gaps around p1 are large enough for an item here, unlike the short one before p1 in the
    // test above. Indexes 2 and 4 are p1 and p2 until the gap between them goes.
    ASSERT_EQ(Extents(items), (std::vector<std::vector<u64>>{{1, 512, 63 * 512},
                                                             {0, mapEnd, 2 * kMiB - mapEnd},
                                                             {2, 2 * kMiB, 2 * kMiB},
                                                             {0, 4 * kMiB, 4 * kMiB},
                                                             {3, 8 * kMiB, 2 * kMiB},
                                                             {0, 10 * kMiB, 6 * kMiB}}));
    // Describes the item anew at each call, so it shows the current value and not the one copied
    // into the list. It counts blocks: 2 MiB give 4096.
    auto dataCount = [&](const Item& item) { return fdisktest::Describe(item.item, 0).info.AptPart.Apt.DataCount; };
    ASSERT_EQ(dataCount(items[2]), 2 * kMiB / 512);
    // Builds the 16 bytes of a request. A negative shift is stored as its two's complement, which
    // the cast to u64 gives.
    auto request = [](i64 delta, u64 length) {
        std::vector<u8> r(16);
        TARN::StoreLe64(r.data(), static_cast<u64>(delta));
        TARN::StoreLe64(r.data() + 8, length);
        return r;
    };

    // Move p1 on by 1 MiB, length 1: the check and the move keep its length.
    std::vector<u8> move = request(static_cast<i64>(kMiB), 1);
    u8 answer[16] = {};
    ASSERT_EQ(Control(items[2].item, FDISK_IOCTL_CHECK_RESIZE_AND_MOVE, move.data(), 16, answer, 16), 0u);
    EXPECT_EQ(TARN::LoadLe64(answer), kMiB);
    // The length 1 is a marker and not a size, so the answer holds the real length.
    EXPECT_EQ(TARN::LoadLe64(answer + 8), 2 * kMiB);
    ASSERT_EQ(Control(items[2].item, FDISK_IOCTL_RESIZE_AND_MOVE, move.data(), 16), 0u);
    std::vector<PartedPart> parted = PartedPrint(image);
    ASSERT_EQ(parted.size(), 3u);
    EXPECT_EQ(parted[1].start, 3 * kMiB / 512);
    EXPECT_EQ(parted[1].length, 2 * kMiB / 512);
    items = lib.Partitions();
    // The gap before p1 grows by the 1 MiB that the gap after it loses.
    EXPECT_EQ(Extents(items), (std::vector<std::vector<u64>>{{1, 512, 63 * 512},
                                                             {0, mapEnd, 3 * kMiB - mapEnd},
                                                             {2, 3 * kMiB, 2 * kMiB},
                                                             {0, 5 * kMiB, 3 * kMiB},
                                                             {3, 8 * kMiB, 2 * kMiB},
                                                             {0, 10 * kMiB, 6 * kMiB}}));
    EXPECT_EQ(dataCount(items[2]), 2 * kMiB / 512);

    // Move p2 back onto p1's end (the free item before it goes) and shrink it to 1 MiB
    // (the free item after it grows).
    std::vector<u8> back = request(-static_cast<i64>(3 * kMiB), kMiB);
    ASSERT_EQ(Control(items[4].item, FDISK_IOCTL_RESIZE_AND_MOVE, back.data(), 16), 0u);
    items = lib.Partitions();
    EXPECT_EQ(Extents(items), (std::vector<std::vector<u64>>{{1, 512, 63 * 512},
                                                             {0, mapEnd, 3 * kMiB - mapEnd},
                                                             {2, 3 * kMiB, 2 * kMiB},
                                                             {3, 5 * kMiB, kMiB},
                                                             {0, 6 * kMiB, 10 * kMiB}}));
    // The data region shrinks along with the partition: 1 MiB is 2048 blocks.
    EXPECT_EQ(dataCount(items[3]), kMiB / 512);
    // Shrink p1 between two partitions: the space it leaves gets a free item.
    std::vector<u8> shrink = request(0, kMiB / 2);
    ASSERT_EQ(Control(items[2].item, FDISK_IOCTL_RESIZE_AND_MOVE, shrink.data(), 16), 0u);
    items = lib.Partitions();
    // p1 ends at 3.5 MiB and p2 starts at 5, so a new free item of 1.5 MiB goes between them. p2
    // moves from index 3 to 4.
    EXPECT_EQ(Extents(items), (std::vector<std::vector<u64>>{{1, 512, 63 * 512},
                                                             {0, mapEnd, 3 * kMiB - mapEnd},
                                                             {2, 3 * kMiB, kMiB / 2},
                                                             {0, 3 * kMiB + kMiB / 2, kMiB + kMiB / 2},
                                                             {3, 5 * kMiB, kMiB},
                                                             {0, 6 * kMiB, 10 * kMiB}}));
    // The disk reads back as the items show it (numbers are map positions), data regions
    // included.
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_RESCAN), 0u);
    std::vector<Item> reread = lib.Partitions();
    ASSERT_EQ(reread.size(), items.size());
    // Compares place, length and use, but not the numbers, which a rescan may change.
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(reread[i].free, items[i].free) << i;
        EXPECT_EQ(reread[i].start, items[i].start) << i;
        EXPECT_EQ(reread[i].length, items[i].length) << i;
    }
    EXPECT_EQ(dataCount(reread[2]), kMiB / 2 / 512);
    EXPECT_EQ(dataCount(reread[4]), kMiB / 512);
    parted = PartedPrint(image);
    ASSERT_EQ(parted.size(), 3u);
    EXPECT_EQ(parted[2].start, 5 * kMiB / 512);
    EXPECT_EQ(parted[2].length, kMiB / 512);
    // From here on the items of the new tree are used; p1 and p2 are again at 2 and 4.
    items = reread;

    // The map's own entry: a move only in place is answered as it is; a change is refused.
    ASSERT_EQ(Control(items[0].item, FDISK_IOCTL_CHECK_RESIZE_AND_MOVE, request(0, 1).data(), 16, answer, 16), 0u);
    EXPECT_EQ(TARN::LoadLe64(answer + 8), 63 * 512u);
    // Even the check refuses this, whereas for an ordinary partition it answers with what would
    // fit.
    EXPECT_EQ(Control(items[0].item, FDISK_IOCTL_CHECK_RESIZE_AND_MOVE, request(0, kMiB).data(), 16, answer, 16),
              TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(Control(items[0].item, FDISK_IOCTL_RESIZE_AND_MOVE, request(512, 1).data(), 16), TARN_ERR_BAD_PARAMS);

    // A failed map write: the partition keeps its extent and data region, the disk its map.
    const std::string disk = support::ReadFile(image);
    // Makes the first write of the following request fail. There are 10 free MiB behind p2, so
    // growing it to 4 MiB would otherwise work.
    lib.devices[0]->FailWrite(1);
    EXPECT_NE(Control(items[4].item, FDISK_IOCTL_RESIZE_AND_MOVE, request(0, 4 * kMiB).data(), 16), 0u);
    // Switched off again before the state is compared.
    lib.devices[0]->FailWrite(0);
    EXPECT_TRUE(support::ReadFile(image) == disk);
    EXPECT_EQ(Extents(lib.Partitions()), Extents(items));
    EXPECT_EQ(dataCount(lib.Partitions()[4]), kMiB / 512);
}

TEST(AptItems, ChangesBehindTheLibraryAndAFullMapWriteNothing) {
    LEDRA_REQUIRE_TOOL("parted");
    support::TempDir dir;
    std::string image = MakeMacImage(dir, 16, {"p1 1 3", "p2 4 6"});
    Library lib({image}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    ASSERT_TRUE(items.back().free);
    // parted removes p2 on the image while the library still holds the items from before.
    support::MustRun({"parted", "-s", image, "rm", "3"});
    std::string before = support::ReadFile(image);
    u8 input[24] = {};
    TARN::StoreLe64(input + 8, kMiB);
    // The gap itself is still free on the disk, yet the create is refused: the map has to match
    // the items as a whole before a change is written.
    EXPECT_EQ(Control(items.back().item, FDISK_IOCTL_CREATE, input, sizeof input), FDISK_ERR_LAYOUT_CHANGED);
    EXPECT_EQ(Control(items[1].item, FDISK_IOCTL_DELETE), FDISK_ERR_LAYOUT_CHANGED);
    EXPECT_EQ(support::ReadFile(image), before);
    // A used item refuses a create.
    EXPECT_EQ(Control(items[1].item, FDISK_IOCTL_CREATE, input, sizeof input), FDISK_ERR_SLOT_IN_USE);

    // 63 used entries: the map and 62 partitions of 2 blocks from block 64.
    support::MemoryDevice device(8 * kMiB);
    std::vector<std::pair<u32, u32>> full = {{1, 63}};
    // The last of them ends at block 188, which leaves almost all of the 8 MiB free behind it.
    for (u32 i = 0; i < 62; ++i) full.push_back({64 + 2 * i, 2});
    std::vector<u8> buffer = AptLayout(full);
    fdisk::FDISK_DRIVE_INFO drive = DriveOf(8 * 2048);
    // The map may be full. The space at the end then gets no free entry of its own, but still
    // appears as an item, as checked below.
    ASSERT_EQ(fdisk::WritePartitionTableEx(&device, &lib.host.memory, 0, &drive,
                                           reinterpret_cast<fdisk::DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data())),
              0u);
    host::CHostDrive fullDrive(&device, 0);
    api::IDeviceRWBlock* disks[1] = {&fullDrive};
    fdisk::IFDiskManager* manager = nullptr;
    ASSERT_EQ(CreateFDisk(disks, 1, &lib.host.memory, 0, &manager), 0u);
    fdisk::IFDiskItem* disk = manager->GetRoot()->GetFirstChild();
    // Items are a linked list in disk order, so the gap at the end is the last sibling.
    fdisk::IFDiskItem* last = disk->GetFirstChild();
    while (last->GetNextSibling() != nullptr) last = last->GetNextSibling();
    ASSERT_TRUE(fdisktest::Describe(last, 1).free);
    // Forgets the writes that made the map, so that the count below covers the create alone.
    device.ClearCalls();
    // The same request for 1 MiB would fit the gap easily; only an entry for it is lacking. This
    // is found out before anything is written, the start of the new partition included.
    EXPECT_EQ(Control(last, FDISK_IOCTL_CREATE, input, sizeof input), FDISK_ERR_TABLE_FULL);
    EXPECT_EQ(device.Writes(), 0u);
    // Released while the device and the drive it reads from still exist.
    manager->Release();
}

TEST(AptItems, FailedWritesLeaveTheItems) {
    LEDRA_REQUIRE_TOOL("parted");
    support::TempDir dir;
    std::string image = MakeMacImage(dir, 16, {"p1 1 3"});
    Library lib({image}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    lib.devices[0]->FailWrite(2);  // the first write clears the new partition's start
    u8 input[24] = {};
    TARN::StoreLe64(input + 8, kMiB);
    // The request is valid and fits the 13 MiB gap, so the error can only come from the failing
    // write.
    EXPECT_NE(Control(items[2].item, FDISK_IOCTL_CREATE, input, sizeof input), 0u);
    EXPECT_EQ(Extents(lib.Partitions()), Extents(items));
    // The map and p1: parted, which reads the image afresh, must not see the new partition either.
    EXPECT_EQ(PartedPrint(image).size(), 2u);
}

}  // namespace

// SCO OpenServer divisions: the division table of a type-0x63 partition read into the SCO
// item and its slice items, the division start rules, and untrusted tables.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "fdisk_fixture.h"
#include "support/scoimage.h"

namespace {

using fdisktest::Item;
using fdisktest::Library;

constexpr u64 kMiB = 1 << 20;

// A 24 MiB image whose MBR holds an SCO partition at sector 63 of the given sector count.
std::string MakeScoImage(const support::TempDir& dir, u64 sectors, const char* name = "sco.img") {
    std::string image = dir.File(name);
    support::MakeImage(image, 24 * kMiB);
    fdisktest::Sfdisk(image, "label: dos\nstart=63,size=" + std::to_string(sectors) + ",type=63\n");
    return image;
}

support::ScoLayout StandardLayout() {
    support::ScoLayout layout;
    layout.partitionStart = 63;
    layout.heads = 255;
    layout.sectorsPerTrack = 63;
    layout.geometryRecord = true;
    layout.divisions = {{10, 1000, support::kHtfsMagic, "root"},
                        {2000, 500, support::kEafsMagic, "u"},
                        {3000, 100, 0x12345678, "other"},
                        {0, 0, 0, ""}};
    return layout;
}

TEST(ScoDivisions, DivisionsBecomeSliceItems) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    std::string image = MakeScoImage(dir, 40000);
    u64 division = support::WriteScoDivisions(image, StandardLayout());
    // 63 + 44 rounded up to a cylinder of 255 x 63 sectors.
    ASSERT_EQ(division, 16065u);
    std::string pattern = support::Pattern(2048, 3);
    support::PatchFile(image, 32256 + (16002 + 20) * 512 + 1024, pattern.data(), pattern.size());
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    ASSERT_GE(items.size(), 3u);
    ASSERT_EQ(items[0].kind, FDISK_ITEM_SCO);
    const fdisk::FDISK_SCO_INFO& sco = items[0].info.Sco;
    EXPECT_EQ(sco.DivisionOffset, 16002u);
    EXPECT_EQ(sco.Entry.StartingOffset, 32256);
    EXPECT_EQ(sco.Entry.PartitionType, 0x63);
    EXPECT_EQ(std::string(sco.Division[0].Fs, 4), "HTFS");
    EXPECT_EQ(std::string(sco.Division[0].Name, 4), "root");
    // A division of another file system keeps its entry but gets no item.
    EXPECT_EQ(sco.Division[2].Index, 2);
    EXPECT_EQ(sco.Division[2].Fs[0], 0);
    EXPECT_EQ(sco.Division[2].Size, 100u);
    ASSERT_EQ(items[1].kind, FDISK_ITEM_SCO_SLICE);
    ASSERT_EQ(items[2].kind, FDISK_ITEM_SCO_SLICE);
    EXPECT_EQ(items[1].depth, 2);
    EXPECT_EQ(std::string(items[2].info.ScoSlice.Fs, 4), "EAFS");
    EXPECT_TRUE(items.size() == 3 || items[3].kind != FDISK_ITEM_SCO_SLICE);
    // The slice's block: 1000 blocks of 1024 bytes from the division start plus 20 sectors.
    api::IDeviceRWBlock* block = nullptr;
    ASSERT_EQ(items[1].item->CreateRWBlock(&block, 1), 0u);
    EXPECT_EQ(block->GetSize(), 1024000u);
    std::string read(2048, '\0');
    u64 at = 1024;
    ASSERT_EQ(block->Read(&at, read.data(), 2048, 0), 0u);
    EXPECT_EQ(read, pattern);
    block->Release();
    // Records, the parent's answers, and what the items refuse.
    u32 sectorSize = 0, returned = 0;
    ASSERT_EQ(items[1].item->IoControl(FDISK_IOCTL_GET_SECTOR_SIZE, nullptr, 0, &sectorSize, 4, &returned), 0u);
    EXPECT_EQ(sectorSize, 512u);
    u8 small[27];
    EXPECT_NE(items[1].item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, small, sizeof small, &returned), 0u);
    EXPECT_EQ(items[0].item->IoControl(FDISK_IOCTL_GET_CHANGED, nullptr, 0, &sectorSize, 4, &returned),
              TARN_ERR_BAD_PARAMS);
    // A rescan of the SCO item builds the slices again.
    ASSERT_EQ(items[0].item->IoControl(FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, &returned), 0u);
    EXPECT_EQ(lib.Partitions().size(), items.size());
    EXPECT_TRUE(lib.host.log.Contains("====================== Sco partition"));
}

TEST(ScoDivisions, DivisionStartRules) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    struct Case {
        const char* what;
        bool geometryRecord;
        int offsetTracks;
        u32 driveHeads;
        u32 expectedOffset;
    } cases[] = {
        // The drive's geometry (256 x 63) without a record in sector 0: 107 up to 16128.
        {"drive geometry", false, -1, 256, 16128 - 63},
        // The offset record: (5 + (63 + 51 + 63) / 63) x 63 = 441, up to 16065.
        {"offset record", true, 5, 256, 16065 - 63},
        // No usable geometry: the division area starts right after the offset record.
        {"zero heads", false, -1, 0, 44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = MakeScoImage(dir, 40000);
        support::ScoLayout layout = StandardLayout();
        layout.geometryRecord = c.geometryRecord;
        layout.offsetTracks = c.offsetTracks;
        if (!c.geometryRecord) layout.heads = c.driveHeads;
        support::WriteScoDivisions(image, layout);
        Library lib({image});
        for (auto& drive : lib.drives) drive->Info().TracksPerCylinder = c.driveHeads;
        ASSERT_EQ(lib.Create(), 0u);
        std::vector<Item> items = lib.Partitions();
        ASSERT_FALSE(items.empty());
        ASSERT_EQ(items[0].kind, FDISK_ITEM_SCO);
        EXPECT_EQ(items[0].info.Sco.DivisionOffset, c.expectedOffset);
        EXPECT_EQ(std::string(items[0].info.Sco.Division[1].Fs, 4), "EAFS");
    }
}

TEST(ScoDivisions, NoTableNoScoItem) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    struct Case {
        const char* what;
        u64 sectors;
        bool magic;
    } cases[] = {{"43 sectors", 43, true}, {"no table magic", 40000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = MakeScoImage(dir, c.sectors);
        support::ScoLayout layout = StandardLayout();
        layout.tableMagic = c.magic;
        if (c.sectors < 1000) layout.divisions.clear();
        support::WriteScoDivisions(image, layout);
        Library lib({image});
        ASSERT_EQ(lib.Create(), 0u);
        std::vector<Item> items = lib.Partitions();
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items[0].kind, FDISK_ITEM_MBR_PRIMARY);
        EXPECT_EQ(items[0].type, 0x63u);
    }
}

TEST(ScoDivisions, SlicesOutsideThePartitionGetNoItem) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    // The partition ends at sector 63 + 17000: a division of 1000 blocks at block 10 ends
    // past it (16002 + 20 + 2000 sectors), one at block 100 of 200 blocks fits.
    std::string image = MakeScoImage(dir, 17000);
    support::ScoLayout layout = StandardLayout();
    layout.divisions = {{10, 1000, support::kHtfsMagic, "big"}, {100, 200, support::kAfsMagic, "ok"},
                        {0xFFFFFFFF, 0xFFFFFFFF, 0, ""}};
    support::WriteScoDivisions(image, layout);
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    ASSERT_GE(items.size(), 2u);
    ASSERT_EQ(items[0].kind, FDISK_ITEM_SCO);
    ASSERT_EQ(items[1].kind, FDISK_ITEM_SCO_SLICE);
    EXPECT_EQ(std::string(items[1].info.ScoSlice.Fs, 3), "AFS");
    EXPECT_TRUE(items.size() == 2 || items[2].kind != FDISK_ITEM_SCO_SLICE);
    EXPECT_TRUE(lib.host.log.Contains("Sco slice 0 lies outside its partition"));
}

TEST(ScoDivisions, RandomTablesNeverBreakTheReader) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    std::string image = MakeScoImage(dir, 40000);
    support::WriteScoDivisions(image, StandardLayout());
    std::mt19937 random(99);
    for (int round = 0; round < 40; ++round) {
        u8 bytes[66];
        for (u8& b : bytes) b = static_cast<u8>(random());
        bytes[0] = 0x34;
        bytes[1] = 0x12;
        support::PatchFile(image, (63 + 42) * 512, bytes, sizeof bytes);
        u8 offset[4] = {0x21, 0x43, static_cast<u8>(random()), static_cast<u8>(random())};
        support::PatchFile(image, (63 + 44) * 512, offset, sizeof offset);
        Library lib({image});
        ASSERT_EQ(lib.Create(), 0u);
        for (const Item& item : lib.Partitions()) {
            if (item.kind != FDISK_ITEM_SCO_SLICE) continue;
            api::IDeviceRWBlock* block = nullptr;
            ASSERT_EQ(item.item->CreateRWBlock(&block, 1), 0u);
            EXPECT_LE(block->GetSize(), 40000u * 512);
            block->Release();
        }
    }
}

}  // namespace

namespace {

// A disk that holds an SCO partition takes new partitions beside it, and its divisions
// stay where they are.
TEST(ScoDivisions, ADiskWithDivisionsTakesNewPartitions) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    std::string image = MakeScoImage(dir, 20000);
    support::WriteScoDivisions(image, StandardLayout());
    const std::string sco = fdisktest::ReadBytes(image, 63 * 512, 20000 * 512);
    Library lib({image}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    Item gap;
    for (const Item& i : items)
        if (i.depth == 1 && i.kind == FDISK_ITEM_MBR_PRIMARY && i.free) gap = i;
    ASSERT_NE(gap.item, nullptr);
    // A partition of the smallest size the gap's create limits allow (one cylinder).
    u32 returned = 0;
    u32 kind = 0;
    u64 limits[2] = {};
    ASSERT_EQ(gap.item->IoControl(FDISK_IOCTL_GET_CREATE_LIMITS, &kind, 4, limits, sizeof limits, &returned), 0u);
    std::vector<u8> in(24, 0);
    TARN::StoreLe64(in.data() + 8, limits[0]);
    ASSERT_EQ(gap.item->IoControl(FDISK_IOCTL_CREATE, in.data(), 24, nullptr, 0, &returned), 0u);
    std::vector<fdisktest::SfdiskPart> dump = fdisktest::SfdiskDump(image);
    ASSERT_EQ(dump.size(), 2u);
    EXPECT_EQ(dump[0].start, 63u);
    EXPECT_EQ(dump[0].type, 0x63u);
    EXPECT_EQ(dump[1].size, limits[0] / 512);
    EXPECT_TRUE(fdisktest::ReadBytes(image, 63 * 512, 20000 * 512) == sco);
    EXPECT_EQ(support::Run({"sfdisk", "-V", image}).exitCode, 0);
}

}  // namespace

// MBR and GPT tables that the tools read but that once hid or endangered partitions: an
// extended chain out of disk order, a Linux extended partition, a partition past the end
// of its disk, an active protective entry, primary GPT headers whose fields do not fit the
// disk, and the restore of a damaged copy. Each fixture comes from sfdisk, sgdisk or
// parted and is checked against that tool's reading.
#include <gtest/gtest.h>

#include <cstring>

#include "fdisk_fixture.h"
#include "gpt_layout.h"
#include "gpttable.h"
#include "layout.h"

namespace {

using fdisktest::Item;
using fdisktest::Library;

constexpr u64 kMiB = 1 << 20;

// The used partitions of the items: {number, start, length} in bytes.
std::vector<std::vector<u64>> Used(const std::vector<Item>& items) {
    std::vector<std::vector<u64>> out;
    for (const Item& i : items)
        if (!i.free && i.kind != FDISK_ITEM_MBR_EXTENDED) out.push_back({i.number, i.start, i.length});
    return out;
}

// No free item overlaps a used one.
void ExpectGapsClear(const std::vector<Item>& items) {
    for (const Item& gap : items) {
        if (!gap.free) continue;
        for (const Item& used : items) {
            if (used.free || used.kind == FDISK_ITEM_MBR_EXTENDED) continue;
            EXPECT_TRUE(gap.start + gap.length <= used.start || used.start + used.length <= gap.start)
                << "gap [" << gap.start << ", +" << gap.length << ") covers partition " << used.number;
        }
    }
}

TEST(MbrFaults, ChainOutOfDiskOrderMakesNoGapOverALogical) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 128 * kMiB);
    // The first EBR names the logical at 150000, the second the one at 62048.
    fdisktest::Sfdisk(image,
                      "label: dos\nstart=2048,size=250000,type=5\nstart=150000,size=40000,type=83\n"
                      "start=62048,size=40000,type=83\n");
    std::vector<fdisktest::SfdiskPart> oracle = fdisktest::SfdiskDump(image);
    ASSERT_EQ(oracle.size(), 3u);
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    ExpectGapsClear(items);
    // The logicals in disk order, with sfdisk's numbers.
    std::vector<std::vector<u64>> want = {{2, 62048 * 512ull, 40000 * 512ull}, {1, 150000 * 512ull, 40000 * 512ull}};
    std::vector<std::vector<u64>> logicals;
    for (const Item& i : items)
        if (i.kind == FDISK_ITEM_MBR_LOGICAL && !i.free) logicals.push_back({i.number, i.start, i.length});
    EXPECT_EQ(logicals, want);
    // The gap between them ends at the first EBR of the chain's second logical... and
    // never reaches into the partitions; one before the first logical stays clear of its
    // boot record.
    for (const Item& i : items) {
        if (!i.free || i.kind != FDISK_ITEM_MBR_LOGICAL) continue;
        EXPECT_GE(i.start, 2048 * 512ull + 63 * 512);
    }
}

TEST(MbrFaults, LinuxExtendedPartitionListsItsLogicals) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 64 * kMiB);
    fdisktest::Sfdisk(image, "label: dos\nstart=2048,size=8192,type=83\nstart=12288,size=100000,type=85\n"
                             "start=14336,size=20480,type=83\nstart=40960,size=20480,type=7\n");
    std::vector<fdisktest::SfdiskPart> oracle = fdisktest::SfdiskDump(image);
    ASSERT_EQ(oracle.size(), 4u);
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    std::vector<std::vector<u64>> want;
    for (const auto& p : oracle)
        if (p.type != 0x85) want.push_back({p.node == 1 ? 1u : p.node - 3, p.start * 512, p.size * 512});
    EXPECT_EQ(Used(items), want);
    bool extended = false;
    for (const Item& i : items) extended = extended || (i.kind == FDISK_ITEM_MBR_EXTENDED && i.type == 0x85);
    EXPECT_TRUE(extended);
    ExpectGapsClear(items);
}

TEST(MbrFaults, PartitionPastTheDiskEndGetsOnlyWhatTheDiskHolds) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 64 * kMiB);
    fdisktest::Sfdisk(image, "label: dos\nstart=2048,size=120000,type=83\n");
    // The table copied to a smaller disk.
    support::MustRun({"truncate", "-s", std::to_string(32 * kMiB), image});
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    ASSERT_FALSE(items.empty());
    ASSERT_EQ(items[0].length, 120000 * 512ull) << "the record says what the table says";
    api::IDeviceRWBlock* block = nullptr;
    ASSERT_EQ(items[0].item->CreateRWBlock(&block, 1), 0u);
    EXPECT_EQ(block->GetSize(), 32 * kMiB - 2048 * 512);
    u8 sector[512];
    u64 at = block->GetSize() - 512;
    EXPECT_EQ(block->Read(&at, sector, sizeof sector, 0), 0u);
    at = block->GetSize();
    EXPECT_NE(block->Read(&at, sector, sizeof sector, 0), 0u);
    block->Release();
    EXPECT_TRUE(lib.host.log.Contains("runs past the end of its disk"));
}

TEST(GptFaults, ActiveProtectiveEntryStillMeansGpt) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    LEDRA_REQUIRE_TOOL("parted");
    support::TempDir dir;
    std::string image = dir.File("gpt.img");
    support::MakeImage(image, 64 * kMiB);
    fdisktest::MakeGpt(image);
    support::MustRun({"parted", "-s", image, "disk_set", "pmbr_boot", "on"});
    ASSERT_EQ(fdisktest::ReadBytes(image, 446, 1)[0], '\x80') << "parted marks the entry active";
    EXPECT_NE(support::MustRun({"sgdisk", "-v", image}).out.find("No problems found"), std::string::npos);
    fdisktest::CheckGptTree(image, 0);
}

// Rewrites the primary header's CRC after a change of its fields.
void Reseal(const std::string& image) {
    std::string header = fdisktest::ReadBytes(image, 512, 92);
    std::memset(&header[16], 0, 4);
    u32 crc = fdisk::Crc32(header.data(), 92);
    support::PatchFile(image, 512 + 16, &crc, 4);
}

TEST(GptFaults, PrimaryHeaderWhoseFieldsDoNotFitGivesWayToTheBackup) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    const std::string clean = dir.File("clean.img");
    support::MakeImage(clean, 64 * kMiB);
    fdisktest::MakeGpt(clean);
    std::vector<std::vector<u64>> want;
    {
        Library lib({clean});
        ASSERT_EQ(lib.Create(), 0u);
        want = Used(lib.Partitions());
    }
    ASSERT_EQ(want.size(), 3u);
    const u64 partitionStart = 2048;  // sgdisk's first partition, in sectors
    struct Case {
        const char* what;
        u32 offset;  // in the header
        u64 value;
    } cases[] = {
        {"AlternateLba 1", 32, 1},
        {"FirstUsableLba 2^40", 40, 1ull << 40},
        {"LastUsableLba 0", 48, 0},
        {"LastUsableLba below the partitions", 48, partitionStart + 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = dir.File("damaged.img");
        support::WriteFile(image, support::ReadFile(clean));
        support::PatchFile(image, 512 + c.offset, &c.value, 8);
        Reseal(image);
        Library lib({image});
        ASSERT_EQ(lib.Create(), 0u);
        Item disk = fdisktest::Describe(lib.Disk(0), 0);
        ASSERT_EQ(disk.kind, FDISK_ITEM_GPT_DISK);
        EXPECT_EQ(Used(lib.Partitions()), want);
        EXPECT_TRUE(lib.host.log.Contains("does not fit the disk"));
        EXPECT_TRUE(lib.host.log.Contains("Valid backup partition table"));
        // The usable range is the backup's, which sgdisk also gives for the clean disk.
        std::string p = support::MustRun({"sgdisk", "-p", clean}).out;
        EXPECT_EQ(static_cast<u64>(disk.info.GptDisk.Gpt.StartingUsableOffset),
                  std::stoull(fdisktest::Field(p, "First usable sector is ")) * 512);
    }
}

TEST(GptFaults, RestoreRebuildsTheDamagedCopy) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    const std::string clean = dir.File("clean.img");
    support::MakeImage(clean, 64 * kMiB);
    fdisktest::MakeGpt(clean);
    const std::string cleanPrint = support::MustRun({"sgdisk", "-p", clean}).out;
    const u64 last = 64 * kMiB / 512 - 1;
    for (bool primary : {true, false}) {
        SCOPED_TRACE(primary ? "primary damaged" : "backup damaged");
        std::string image = dir.File("damaged.img");
        support::WriteFile(image, support::ReadFile(clean));
        u8 junk[4] = {1, 2, 3, 4};
        support::PatchFile(image, (primary ? 1 : last) * 512 + 16, junk, sizeof junk);
        Library lib({image}, 0, true);
        fdisk::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
        u32 size = 0;
        ASSERT_EQ(fdisk::ReadPartitionTableEx(lib.blocks[0], &lib.host.memory, 0, nullptr, true, &layout, &size), 0u);
        EXPECT_EQ(layout->PartitionStyle, fdisk::PARTITION_STYLE_GPT);
        EXPECT_EQ(layout->PartitionCount, 3u);
        lib.host.memory.Free(layout);
        EXPECT_TRUE(lib.host.log.Contains(primary ? "Restore primary partition table by the backup"
                                                  : "Restore backup partition table by the primary"));
        EXPECT_NE(support::MustRun({"sgdisk", "-v", image}).out.find("No problems found"), std::string::npos);
        // The same table as the clean disk's (the first line names the file).
        std::string print = support::MustRun({"sgdisk", "-p", image}).out;
        EXPECT_EQ(print.substr(print.find('\n')), cleanPrint.substr(cleanPrint.find('\n')));
    }
    // Without the flag nothing is written.
    std::string image = dir.File("unrestored.img");
    support::WriteFile(image, support::ReadFile(clean));
    u8 junk[4] = {1, 2, 3, 4};
    support::PatchFile(image, 512 + 16, junk, sizeof junk);
    const std::string before = support::ReadFile(image);
    {
        Library lib({image}, 0, true);
        ASSERT_EQ(lib.Create(), 0u);
    }
    EXPECT_TRUE(support::ReadFile(image) == before);
}

}  // namespace

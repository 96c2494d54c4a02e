// MBR and EBR tables and the MBR items: trees of sfdisk images against sfdisk's own view,
// records and reporting requests, corrupt chains, and the table writer.
#include <gtest/gtest.h>

#include <cstring>

#include "fdisk_fixture.h"
#include "mbr_layout.h"
#include "item.h"
#include "layout.h"
#include "mbrtable.h"

namespace {

using fdisktest::Item;
using fdisktest::Library;

using fdisktest::kMiB;
using fdisktest::MakeLayoutImage;

TEST(MbrTree, ItemsFollowTheTableAndTheGapRules) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    // The image is given 512 as its sector size explicitly; the loop device test passes 0 and lets
    // the device report its own.
    fdisktest::CheckLayoutTree(MakeLayoutImage(dir), 512, 512);
}

TEST(MbrTree, ChildrenInStartOrderKeepTheirSlots) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 64 * kMiB);
    // Naming the nodes puts the entries into chosen slots: node 3 is slot 2 at 1 MiB, node 1 is
    // slot 0 at 20 MiB, and slots 1 and 3 stay empty. Start order and slot order therefore
    // disagree, which is what the checks below need.
    fdisktest::Sfdisk(image, "label: dos\n" + image + "3 : start=2048,size=8192,type=83\n" + image +
                                 "1 : start=40960,size=8192,type=c\n");
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    // Only the first three items are looked at. The second partition ends at 24 MiB, so an item
    // for the free space behind it may follow.
    ASSERT_GE(items.size(), 3u);
    EXPECT_EQ(items[0].start, 2048u * 512);
    EXPECT_EQ(items[0].info.MbrPart.SlotIndex, 2u);
    EXPECT_EQ(items[0].number, 2u);  // numbered in table order: slot 0 comes first
    // The gap lies between the end of the first partition at 5 MiB and the start of the other at
    // 20 MiB.
    EXPECT_TRUE(items[1].free);
    EXPECT_EQ(items[2].start, 40960u * 512);
    EXPECT_EQ(items[2].info.MbrPart.SlotIndex, 0u);
    EXPECT_EQ(items[2].number, 1u);
}

TEST(MbrTree, UnmarkedSectorZeroIsOneFreeDisk) {
    support::TempDir dir;
    std::string image = dir.File("blank.img");
    support::MakeImage(image, 64 * kMiB);
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].free);
    EXPECT_EQ(items[0].start, 63u * 512);  // one track
    EXPECT_EQ(items[0].start + items[0].length, 64 * kMiB);
    // An empty layout makes the disk a dynamic-disk candidate.
    Item root = fdisktest::Describe(lib.Root(), 0);
    EXPECT_EQ(root.info.Comp.LdmCandidateCount, 1u);
    EXPECT_EQ(root.info.Comp.DiskSlotCount, 1u);
}

// The sectors of the chain of MakeLayoutImage at 512 bytes.
constexpr u64 kEbr1 = 21 * kMiB;
// A byte offset, like kEbr1: the first EBR is at the start of the extended partition, and the
// second is one MiB before l6, which starts at 36 MiB.
constexpr u64 kEbr2 = 35 * kMiB;

TEST(MbrChain, LoopingChainListsEachLogicalOnce) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    std::string image = MakeLayoutImage(dir);
    // The second EBR's link entry points back at the first EBR (relative start 0).
    u8 link[16] = {0, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x40, 0, 0};
    // 446 is the start of the table and 16 skips its first entry, so the link is replaced and the
    // entry of l6 stays. A link's start counts from the extended partition, not from the EBR that
    // holds it, so 0 means 21 MiB even in the table at 35 MiB.
    support::PatchFile(image, kEbr2 + 446 + 16, link, sizeof link);
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    u32 logicals = 0;
    // Gaps inside the extended partition have the logical kind too, so free items must be left out
    // of the count. p1 takes number 1, l5 2 and l6 3; a second pass round the loop would show up
    // as a number above 3 or a count above 2.
    for (const Item& item : lib.Partitions())
        if (item.kind == FDISK_ITEM_MBR_LOGICAL && !item.free) {
            ++logicals;
            EXPECT_LE(item.number, 3u);
        }
    EXPECT_EQ(logicals, 2u);
    EXPECT_TRUE(lib.host.log.Contains("FDISK: Extended chain loops back"));
}

// l5 survives in each case because its entry is in the first EBR itself, while l6 is reachable
// only through the link changed here. For the last case the relative start is 131072 - 43008 - 1 =
// 88063, which added to 43008 gives sector 131071, the last of the 64 MiB.
TEST(MbrChain, SelfLinkAndLinkOutsideTheDiskEndTheChain) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    struct Case {
        const char* what;
        u32 relativeStart;  // of the first EBR's link
        u32 wantLogicals;
    } cases[] = {
        {"link to itself", 0, 1},
        {"link beyond the disk", 0x7FFFFFF0, 1},
        {"link to the disk's last sector", 64 * 2048 - 21 * 2048 - 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::TempDir dir;
        std::string image = MakeLayoutImage(dir);
        u8 start[4];
        TARN::StoreLe32(start, c.relativeStart);
        // Only the four start bytes of the second entry are replaced, at offset 8 within it; the
        // type and sector count written by sfdisk stay, so the entry still reads as a link.
        support::PatchFile(image, kEbr1 + 446 + 16 + 8, start, sizeof start);
        Library lib({image});
        ASSERT_EQ(lib.Create(), 0u);
        ASSERT_NE(lib.Disk(0), nullptr) << "the disk is still listed";
        u32 logicals = 0;
        for (const Item& item : lib.Partitions())
            if (item.kind == FDISK_ITEM_MBR_LOGICAL && !item.free) ++logicals;
        EXPECT_EQ(logicals, c.wantLogicals);
    }
}

TEST(MbrChain, OverlappingEntriesMakeNoGapOverAPartition) {
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 64 * kMiB);
    // Slot 0: 1 MiB + 40 MiB; slot 1 nested inside it: 10 MiB + 5 MiB.
    u8 mbr[512] = {};
    // Start and count are in 512-byte sectors, 2048 to the MiB. The CHS bytes stay zero.
    auto entry = [&](int slot, u8 type, u32 start, u32 count) {
        u8* e = mbr + 446 + 16 * slot;
        e[4] = type;
        TARN::StoreLe32(e + 8, start);
        TARN::StoreLe32(e + 12, count);
    };
    entry(0, 0x83, 2048, 40 * 2048);
    entry(1, 0x83, 10 * 2048, 5 * 2048);
    // Without this mark sector 0 would count as unmarked and the disk as one free item.
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    support::PatchFile(image, 0, mbr, sizeof mbr);
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_FALSE(items[0].free);
    EXPECT_FALSE(items[1].free);
    ASSERT_TRUE(items[2].free);
    // The nested partition ends at 15 MiB, the outer one at 1 + 40 = 41 MiB. Taking the end of the
    // last entry in start order would give a gap from 15 MiB on, over the outer partition.
    EXPECT_EQ(items[2].start, 41 * kMiB);  // after the outer partition, not the nested one
}

TEST(MbrChain, FirstTableEntryBeyondTwiceTheDiskAbandonsTheMbr) {
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 64 * kMiB);
    u8 mbr[512] = {};
    mbr[446 + 4] = 0x83;
    TARN::StoreLe32(mbr + 446 + 8, 2048);
    // The entry ends at 1 + 300 = 301 MiB, well past 128 MiB, which is twice the disk. The result
    // is the same single free item as for an unmarked disk.
    TARN::StoreLe32(mbr + 446 + 12, 300 * 2048);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    support::PatchFile(image, 0, mbr, sizeof mbr);
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].free);
}

// ---- the table writer ----

class MbrWriter : public ::testing::Test {
protected:
    void SetUp() override { host::SetFDiskLog(&host.log); }
    // The drive was built on the device pointer, so it goes before the device is released. The
    // layout can still be null here, as in the boot code test. The Outstanding check comes last,
    // when everything taken from host.memory should have been given back.
    void TearDown() override {
        host.memory.Free(layout);
        drive.reset();
        if (device) device->Release();
        host::SetFDiskLog(nullptr);
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }
    // May be called several times in one test, as the refusal cases do; the previous device is
    // released before its pointer is replaced.
    void Open(const std::string& image, bool writable) {
        host::CFileDevice::Options options;
        options.readOnly = !writable;
        std::string error;
        if (device) device->Release();
        device = host::CFileDevice::Open(image, options, &error);
        ASSERT_NE(device, nullptr) << error;
        drive = std::make_unique<host::CHostDrive>(device, 0);
    }
    // The layout comes from host.memory and belongs to the fixture. A second call overwrites the
    // pointer, so the old layout must be freed first.
    u32 Read() {
        return fdisk::ReadDriveLayout(drive.get(), &host.memory, 0, nullptr, &layout, &size);
    }
    u32 Write() { return fdisk::WriteDriveLayout(drive.get(), &host.memory, 0, nullptr, layout); }

    host::CHost host;
    host::CFileDevice* device = nullptr;
    std::unique_ptr<host::CHostDrive> drive;
    fdisk::DRIVE_LAYOUT_INFORMATION* layout = nullptr;
    u32 size = 0;
};

TEST_F(MbrWriter, ReadLayoutWrittenOverWipedTablesGivesTheSameTable) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    std::string image = MakeLayoutImage(dir);
    std::string before;
    fdisktest::SfdiskDump(image, &before);
    Open(image, true);
    ASSERT_EQ(Read(), 0u);
    // Entries 0 to 3 are the MBR, 4 to 7 the first EBR and 8 to 11 the second. So entry 1 is the
    // extended partition, 5 the link to the second EBR and 8 is l6; the refusal cases rely on
    // these indexes.
    ASSERT_EQ(layout->PartitionCount, 12u);  // three tables of four entries
    for (u32 i = 0; i < layout->PartitionCount; ++i) layout->PartitionEntry[i].RewritePartition = 1;
    // Wipe every table sector: the writer rebuilds them from the layout alone.
    u8 zero[512] = {};
    for (u64 at : {u64{0}, kEbr1, kEbr2}) support::PatchFile(image, at, zero, sizeof zero);
    ASSERT_EQ(Write(), 0u);
    std::string after;
    fdisktest::SfdiskDump(image, &after);
    // The dump also carries the label id, so equal text shows that the disk signature, wiped with
    // sector 0, was restored from the layout too.
    EXPECT_EQ(after, before);
    support::RunResult verify = support::Run({"sfdisk", "-V", image});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_TRUE(host.log.Contains("FDISK: Mbr: partition table is updated successfully"));
}

TEST_F(MbrWriter, NothingToRewriteWritesNothing) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    std::string image = MakeLayoutImage(dir);
    Open(image, true);
    ASSERT_EQ(Read(), 0u);
    // Leaves only what Write does in the counters. No entry was marked with RewritePartition after
    // the read.
    device->ResetCounters();
    ASSERT_EQ(Write(), 0u);
    EXPECT_EQ(device->Counters().writes, 0u);
}

TEST_F(MbrWriter, ChainsThatCannotBePlacedAreRefusedBeforeAnyWrite) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    // Each change breaks one rule of the chain. For instance, 2 MiB lies inside p1 (1 to 11 MiB),
    // 65 MiB is past the 64 MiB disk, and kEbr2 - 512 puts l6 one sector before its own EBR, where
    // the start relative to that EBR would be -1, which the unsigned field cannot hold.
    struct Case {
        const char* what;
        void (*change)(fdisk::DRIVE_LAYOUT_INFORMATION*);
    } cases[] = {
        {"first table without a link", [](fdisk::DRIVE_LAYOUT_INFORMATION* l) { l->PartitionEntry[1].PartitionType = 0x83; }},
        {"link to sector 0", [](fdisk::DRIVE_LAYOUT_INFORMATION* l) { l->PartitionEntry[5].StartingOffset = 0; }},
        {"link back to the first EBR", [](fdisk::DRIVE_LAYOUT_INFORMATION* l) { l->PartitionEntry[5].StartingOffset = kEbr1; }},
        {"link into a partition", [](fdisk::DRIVE_LAYOUT_INFORMATION* l) { l->PartitionEntry[5].StartingOffset = 2 * kMiB; }},
        {"link outside the disk", [](fdisk::DRIVE_LAYOUT_INFORMATION* l) { l->PartitionEntry[5].StartingOffset = 65 * kMiB; }},
        {"logical before its table", [](fdisk::DRIVE_LAYOUT_INFORMATION* l) { l->PartitionEntry[8].StartingOffset = kEbr2 - 512; }},
        {"two links in one table", [](fdisk::DRIVE_LAYOUT_INFORMATION* l) { l->PartitionEntry[6] = l->PartitionEntry[5]; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::TempDir dir;
        std::string image = MakeLayoutImage(dir);
        auto tables = [&] {
            return fdisktest::ReadBytes(image, 0, 512) + fdisktest::ReadBytes(image, kEbr1, 512) +
                   fdisktest::ReadBytes(image, kEbr2, 512);
        };
        std::string before = tables();
        Open(image, true);
        host.memory.Free(layout);
        // Cleared so that TearDown does not free the previous case's layout again if the read
        // fails.
        layout = nullptr;
        ASSERT_EQ(Read(), 0u);
        // With every entry marked the writer has work in all three tables, so zero writes below
        // means a refusal and not an idle call.
        for (u32 i = 0; i < layout->PartitionCount; ++i) layout->PartitionEntry[i].RewritePartition = 1;
        c.change(layout);
        device->ResetCounters();
        EXPECT_EQ(Write(), TARN_ERR_BAD_PARAMS);
        EXPECT_EQ(device->Counters().writes, 0u);
        // Comparing inside EXPECT_TRUE keeps a failure from printing 1536 raw bytes.
        EXPECT_TRUE(tables() == before);
    }
}

TEST_F(MbrWriter, ChsOfADriveWithoutGeometryIsTheBeyondChsTriple) {
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 64 * kMiB);
    Open(image, true);
    // Set after Open, which creates the drive. Turning a sector number into CHS divides by both
    // values, so zeros need a path of their own.
    drive->Info().TracksPerCylinder = 0;
    drive->Info().SectorsPerTrack = 0;
    u32 bytes = 0;
    layout = fdisk::AllocLayout(&host.memory, 4, &bytes);
    ASSERT_NE(layout, nullptr);
    layout->PartitionCount = 4;
    layout->Signature = 0x12345678;
    for (u32 i = 0; i < 4; ++i) layout->PartitionEntry[i].RewritePartition = 1;
    layout->PartitionEntry[0].StartingOffset = kMiB;
    layout->PartitionEntry[0].PartitionLength = 8 * kMiB;
    layout->PartitionEntry[0].PartitionType = 0x83;
    ASSERT_EQ(Write(), 0u);
    std::string data = fdisktest::ReadBytes(image, 0, 512);
    const u8* e = reinterpret_cast<const u8*>(data.data()) + 446;
    // Bytes 1 to 3 are the CHS of the first sector, 5 to 7 that of the last. The partition ends at
    // 9 MiB, which ordinary CHS could express, so the triple comes from the missing geometry and
    // not from the size.
    EXPECT_EQ(std::vector<u8>(e + 1, e + 4), (std::vector<u8>{0xFE, 0xFF, 0xFF}));
    EXPECT_EQ(std::vector<u8>(e + 5, e + 8), (std::vector<u8>{0xFE, 0xFF, 0xFF}));
    EXPECT_EQ(TARN::LoadLe32(e + 8), 2048u);
    EXPECT_EQ(TARN::LoadLe32(data.data() + 440), 0x12345678u);
}

TEST_F(MbrWriter, BootCodeAndSignatures) {
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 8 * kMiB);
    Open(image, true);
    ASSERT_EQ(fdisk::WriteMbrBootCode(drive.get(), &host.memory, false), 0u);
    std::string data = fdisktest::ReadBytes(image, 0, 512);
    // Only 440 bytes are compared, because the disk signature begins there and the partition table
    // at 446.
    EXPECT_EQ(std::memcmp(data.data(), fdisk::kMbrBootCode, 440), 0);
    EXPECT_EQ(static_cast<u8>(data[510]), 0x55);
    EXPECT_EQ(static_cast<u8>(data[511]), 0xAA);
    EXPECT_NE(data.substr(0, 440).find("Missing operating system"), std::string::npos);
    // A marked sector 0 is left alone unless forced.
    device->ResetCounters();
    // The first call wrote the 55 AA mark, so this one finds a marked sector; it reports success
    // without writing.
    ASSERT_EQ(fdisk::WriteMbrBootCode(drive.get(), &host.memory, false), 0u);
    EXPECT_EQ(device->Counters().writes, 0u);
    // Signatures differ from call to call and are never 0 or the device's address.
    u32 a = fdisk::MakeDiskSignature(drive.get());
    u32 b = fdisk::MakeDiskSignature(drive.get());
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, static_cast<u32>(reinterpret_cast<uintptr_t>(drive.get())));
}

}  // namespace

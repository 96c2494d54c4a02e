// Partitions created, deleted and retyped through the MBR and GPT items, on tables made by
// sfdisk and sgdisk: after every edit sfdisk -V, sfdisk --dump, sgdisk -v, sgdisk -p and
// parted agree with the items, and the bytes of every partition that was not touched are
// the same; refused requests change no byte of the disk.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "edit_fixture.h"
#include "gpt_layout.h"
#include "mbr_layout.h"

namespace {

using fdisktest::Item;
using fdisktest::Library;
using fdisktest::kMiB;
using fdisktest::Contents;
using fdisktest::Control;
using fdisktest::ExpectSfdiskClean;
using fdisktest::ExpectUntouched;
using fdisktest::FillPartitions;
using fdisktest::Find;
using fdisktest::FirstGap;
using fdisktest::Parted;

// The smallest partition of kind that the gap's create limits allow (one cylinder of an
// MBR disk's geometry when the gap is wider).
u64 SmallestCreate(fdisk::IFDiskItem* gap, u32 kind) {
    u64 limits[2] = {};
    EXPECT_EQ(Control(gap, FDISK_IOCTL_GET_CREATE_LIMITS, &kind, 4, limits, sizeof limits), 0u);
    return limits[0];
}

// The create input: offset in the gap, length in bytes, kind.
std::vector<u8> CreateInput(u64 offset, u64 length, u32 kind) {
    std::vector<u8> in(24, 0);
    TARN::StoreLe64(in.data(), offset);
    TARN::StoreLe64(in.data() + 8, length);
    TARN::StoreLe32(in.data() + 20, kind);
    return in;
}

TEST(MbrEdits, CreateDeleteAndRetypeAsTheToolsSeeThem) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    LEDRA_REQUIRE_TOOL("parted");
    support::TempDir dir;
    const std::string image = fdisktest::MakeLayoutImage(dir);
    {
        Library lib({image});
        ASSERT_EQ(lib.Create(), 0u);
        FillPartitions(image, lib.Partitions());
    }
    Library lib({image}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    auto before = Contents(image, items);

    // A primary of 8 MiB at the start of the gap after p1 (11 MiB).
    Item gap = FirstGap(items, FDISK_ITEM_MBR_PRIMARY);
    ASSERT_EQ(gap.start, 11 * kMiB);
    auto in = CreateInput(0, 8 * kMiB, 0);
    fdisk::PARTITION_INFORMATION_EX made = {};
    ASSERT_EQ(Control(gap.item, FDISK_IOCTL_CREATE, in.data(), 24, &made, sizeof made), 0u);
    EXPECT_EQ(made.StartingOffset, static_cast<i64>(11 * kMiB));
    EXPECT_EQ(made.PartitionLength, static_cast<i64>(8 * kMiB));
    EXPECT_EQ(made.Mbr.PartitionType, 0x04);
    ExpectSfdiskClean(image);
    std::vector<fdisktest::SfdiskPart> dump = fdisktest::SfdiskDump(image);
    ASSERT_EQ(dump.size(), 5u);
    bool found = false;
    for (const auto& p : dump) found = found || (p.start == 11 * 2048 && p.size == 8 * 2048 && p.type == 4);
    EXPECT_TRUE(found);
    auto parted = Parted(image);
    EXPECT_EQ(parted.size(), 5u);
    ExpectUntouched(image, before);
    u32 changed = 0;
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_GET_CHANGED, nullptr, 0, &changed, 4), 0u);
    EXPECT_EQ(changed, 1u);
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_RESCAN), 0u);
    items = lib.Partitions();
    Item created = Find(items, 11 * kMiB, false);
    EXPECT_EQ(created.kind, FDISK_ITEM_MBR_PRIMARY);

    // Its type set to 0x83.
    u8 type = 0x83;
    ASSERT_EQ(Control(created.item, FDISK_IOCTL_SET_TYPE, &type, 1), 0u);
    dump = fdisktest::SfdiskDump(image);
    for (const auto& p : dump)
        if (p.start == 11 * 2048) {
            EXPECT_EQ(p.type, 0x83u);
        }
    ExpectUntouched(image, before);

    // A logical of one cylinder (the smallest the gap's create limits allow) in the gap
    // between l5 and l6.
    Item logicalGap = FirstGap(items, FDISK_ITEM_MBR_LOGICAL);
    in = CreateInput(0, SmallestCreate(logicalGap.item, 2), 2);
    ASSERT_EQ(Control(logicalGap.item, FDISK_IOCTL_CREATE, in.data(), 24), 0u);
    ExpectSfdiskClean(image);
    dump = fdisktest::SfdiskDump(image);
    ASSERT_EQ(dump.size(), 6u);
    u32 logicals = 0;
    for (const auto& p : dump) logicals += p.node >= 5 ? 1 : 0;
    EXPECT_EQ(logicals, 3u);
    EXPECT_EQ(Parted(image).size(), 6u);
    ExpectUntouched(image, before);
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_RESCAN), 0u);
    items = lib.Partitions();
    std::vector<std::vector<u64>> ours, theirs;
    for (const Item& i : items)
        if (!i.free && i.kind != FDISK_ITEM_MBR_EXTENDED) ours.push_back({i.start / 512, i.length / 512});
    for (const auto& p : dump)
        if (p.type != 5) theirs.push_back({p.start, p.size});
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);

    // The first logical deleted: the chain is rewritten around it.
    Item l5 = Find(items, 22 * kMiB, false);
    ASSERT_EQ(Control(l5.item, FDISK_IOCTL_DELETE), 0u);
    ExpectSfdiskClean(image);
    dump = fdisktest::SfdiskDump(image);
    ASSERT_EQ(dump.size(), 5u);
    for (const auto& p : dump) EXPECT_NE(p.start, 22u * 2048);
    ExpectUntouched(image, before, 22 * kMiB);

    // p1 deleted.
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_RESCAN), 0u);
    items = lib.Partitions();
    ASSERT_EQ(Control(Find(items, kMiB, false).item, FDISK_IOCTL_DELETE), 0u);
    ExpectSfdiskClean(image);
    EXPECT_EQ(fdisktest::SfdiskDump(image).size(), 4u);
    EXPECT_EQ(Parted(image).size(), 4u);
    ExpectUntouched(image, before, 22 * kMiB);
    // The extended partition that holds logicals is not deleted.
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_RESCAN), 0u);
    items = lib.Partitions();
    Item extended;
    for (const Item& i : items)
        if (i.kind == FDISK_ITEM_MBR_EXTENDED) extended = i;
    ASSERT_NE(extended.item, nullptr);
    u32 can = 1;
    ASSERT_EQ(Control(extended.item, FDISK_IOCTL_CAN_DELETE, nullptr, 0, &can, 4), 0u);
    EXPECT_EQ(can, 0u);
    const std::string disk = support::ReadFile(image);
    EXPECT_NE(Control(extended.item, FDISK_IOCTL_DELETE), 0u);
    EXPECT_TRUE(support::ReadFile(image) == disk);
}

TEST(MbrEdits, ExtendedAndLogicalOnABlankDisk) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    std::string image = dir.File("blank.img");
    support::MakeImage(image, 64 * kMiB);
    Library lib({image}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    ASSERT_EQ(items.size(), 1u);
    auto in = CreateInput(kMiB, 40 * kMiB, 1);
    ASSERT_EQ(Control(items[0].item, FDISK_IOCTL_CREATE, in.data(), 24), 0u);
    ExpectSfdiskClean(image);
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_RESCAN), 0u);
    items = lib.Partitions();
    Item gap = FirstGap(items, FDISK_ITEM_MBR_LOGICAL);
    in = CreateInput(0, 10 * kMiB, 2);
    ASSERT_EQ(Control(gap.item, FDISK_IOCTL_CREATE, in.data(), 24), 0u);
    ExpectSfdiskClean(image);
    std::vector<fdisktest::SfdiskPart> dump = fdisktest::SfdiskDump(image);
    ASSERT_EQ(dump.size(), 2u);
    EXPECT_EQ(dump[0].type, 0x0Fu);
    EXPECT_EQ(dump[1].node, 5u);
    EXPECT_EQ(dump[1].size, 10u * 2048);
}

TEST(MbrEdits, RefusalsChangeNoByte) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    const std::string image = fdisktest::MakeLayoutImage(dir);
    // Room at the end for three more primaries of a cylinder each and a gap after them.
    std::filesystem::resize_file(image, 128 * kMiB);
    const std::string disk = support::ReadFile(image);
    auto in = CreateInput(0, 4 * kMiB, 0);
    {
        // A read-only disk.
        Library lib({image});
        ASSERT_EQ(lib.Create(), 0u);
        std::vector<Item> items = lib.Partitions();
        EXPECT_EQ(Control(FirstGap(items, FDISK_ITEM_MBR_PRIMARY).item, FDISK_IOCTL_CREATE, in.data(), 24),
                  TARN_ERR_READ_ONLY);
        EXPECT_EQ(Control(items[0].item, FDISK_IOCTL_DELETE), TARN_ERR_READ_ONLY);
    }
    Library lib({image}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    Item gap = FirstGap(items, FDISK_ITEM_MBR_PRIMARY);
    Item logicalGap = FirstGap(items, FDISK_ITEM_MBR_LOGICAL);
    auto extended = CreateInput(0, 4 * kMiB, 1);
    auto logical = CreateInput(0, 4 * kMiB, 2);
    auto beyond = CreateInput(gap.length + 512, 4 * kMiB, 0);
    EXPECT_EQ(Control(gap.item, FDISK_IOCTL_CREATE, extended.data(), 24), FDISK_ERR_EXTENDED_EXISTS);
    EXPECT_EQ(Control(gap.item, FDISK_IOCTL_CREATE, logical.data(), 24), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(Control(logicalGap.item, FDISK_IOCTL_CREATE, in.data(), 24), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(Control(gap.item, FDISK_IOCTL_CREATE, beyond.data(), 24), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(Control(items[0].item, FDISK_IOCTL_CREATE, in.data(), 24), FDISK_ERR_SLOT_IN_USE);
    EXPECT_TRUE(support::ReadFile(image) == disk);
    // A table changed behind the library.
    support::MustRun({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", "--delete", image, "1"});
    const std::string changed = support::ReadFile(image);
    EXPECT_EQ(Control(gap.item, FDISK_IOCTL_CREATE, in.data(), 24), FDISK_ERR_LAYOUT_CHANGED);
    EXPECT_EQ(Control(items[0].item, FDISK_IOCTL_DELETE), FDISK_ERR_LAYOUT_CHANGED);
    EXPECT_TRUE(support::ReadFile(image) == changed);
    // Four primaries in use (each new one of the smallest size the gap's limits allow).
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_RESCAN), 0u);
        items = lib.Partitions();
        gap = FirstGap(items, FDISK_ITEM_MBR_PRIMARY);
        const auto smallest = CreateInput(0, SmallestCreate(gap.item, 0), 0);
        ASSERT_EQ(Control(gap.item, FDISK_IOCTL_CREATE, smallest.data(), 24), 0u);
    }
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_RESCAN), 0u);
    items = lib.Partitions();
    const std::string full = support::ReadFile(image);
    Item last = FirstGap(items, FDISK_ITEM_MBR_PRIMARY);
    EXPECT_EQ(Control(last.item, FDISK_IOCTL_CREATE, in.data(), 24), FDISK_ERR_PRIMARY_LIMIT);
    EXPECT_TRUE(support::ReadFile(image) == full);
    ExpectSfdiskClean(image);
}

TEST(GptEdits, CreateAndDeleteAsTheToolsSeeThem) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    LEDRA_REQUIRE_TOOL("parted");
    support::TempDir dir;
    std::string image = dir.File("gpt.img");
    support::MakeImage(image, 64 * kMiB);
    fdisktest::MakeGpt(image);
    {
        Library lib({image});
        ASSERT_EQ(lib.Create(), 0u);
        FillPartitions(image, lib.Partitions());
    }
    Library lib({image}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    auto before = Contents(image, items);
    // The gap between partitions 2 and 6 (13 MiB to 24 MiB).
    Item gap = FirstGap(items, FDISK_ITEM_GPT_PART);
    ASSERT_EQ(gap.start, 13 * kMiB);
    auto in = CreateInput(kMiB, 6 * kMiB, 0);
    fdisk::PARTITION_INFORMATION_EX made = {};
    ASSERT_EQ(Control(gap.item, FDISK_IOCTL_CREATE, in.data(), 24, &made, sizeof made), 0u);
    EXPECT_EQ(made.PartitionNumber, 3u);
    EXPECT_EQ(made.StartingOffset, static_cast<i64>(14 * kMiB));
    EXPECT_NE(support::MustRun({"sgdisk", "-v", image}).out.find("No problems found"), std::string::npos);
    std::string info = support::MustRun({"sgdisk", "-i", "3", image}).out;
    EXPECT_EQ(fdisktest::Field(info, "First sector: "), std::to_string(14 * 2048));
    EXPECT_EQ(fdisktest::Field(info, "Last sector: "), std::to_string(20 * 2048 - 1));
    EXPECT_NE(info.find("Partition name: 'Basic data partition'"), std::string::npos);
    EXPECT_EQ(fdisktest::Field(info, "Partition GUID code: "), "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    auto parted = Parted(image);
    EXPECT_EQ(parted.size(), 4u);
    EXPECT_EQ(parted[3], (std::pair<u64, u64>{14 * 2048, 6 * 2048}));
    ExpectUntouched(image, before);
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_RESCAN), 0u);
    std::vector<u32> numbers;
    for (const Item& i : lib.Partitions())
        if (!i.free) numbers.push_back(i.number);
    EXPECT_EQ(numbers, (std::vector<u32>{1, 2, 3, 6}));

    // Partition 2 deleted.
    items = lib.Partitions();
    Item two;
    for (const Item& i : items)
        if (!i.free && i.number == 2) two = i;
    ASSERT_NE(two.item, nullptr);
    ASSERT_EQ(Control(two.item, FDISK_IOCTL_DELETE), 0u);
    EXPECT_NE(support::MustRun({"sgdisk", "-v", image}).out.find("No problems found"), std::string::npos);
    parted = Parted(image);
    EXPECT_EQ(parted.size(), 3u);
    EXPECT_EQ(parted.count(2), 0u);
    ExpectUntouched(image, before, two.start);
}

TEST(GptEdits, RefusalsChangeNoByte) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    std::string image = dir.File("gpt.img");
    support::MakeImage(image, 64 * kMiB);
    fdisktest::MakeGpt(image);
    const std::string disk = support::ReadFile(image);
    auto in = CreateInput(0, 4 * kMiB, 0);
    {
        Library lib({image});
        ASSERT_EQ(lib.Create(), 0u);
        std::vector<Item> items = lib.Partitions();
        EXPECT_EQ(Control(FirstGap(items, FDISK_ITEM_GPT_PART).item, FDISK_IOCTL_CREATE, in.data(), 24),
                  TARN_ERR_READ_ONLY);
        EXPECT_EQ(Control(items[0].item, FDISK_IOCTL_DELETE), TARN_ERR_READ_ONLY);
    }
    Library lib({image}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    Item gap = FirstGap(items, FDISK_ITEM_GPT_PART);
    auto beyond = CreateInput(gap.length + 512, 4 * kMiB, 0);
    EXPECT_EQ(Control(gap.item, FDISK_IOCTL_CREATE, beyond.data(), 24), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(Control(items[0].item, FDISK_IOCTL_CREATE, in.data(), 24), FDISK_ERR_SLOT_IN_USE);
    EXPECT_TRUE(support::ReadFile(image) == disk);
    support::MustRun({"sgdisk", "-d", "6", image});
    const std::string changed = support::ReadFile(image);
    EXPECT_EQ(Control(gap.item, FDISK_IOCTL_CREATE, in.data(), 24), FDISK_ERR_LAYOUT_CHANGED);
    EXPECT_EQ(Control(items[0].item, FDISK_IOCTL_DELETE), FDISK_ERR_LAYOUT_CHANGED);
    EXPECT_TRUE(support::ReadFile(image) == changed);
}

TEST(GptEdits, HybridMbrLosesTheMirrorOfADeletedPartition) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    std::string image = dir.File("gpt.img");
    support::MakeImage(image, 64 * kMiB);
    fdisktest::MakeGpt(image);
    // A hybrid MBR: the EFI system partition (2) and partition 1 mirrored.
    support::MustRun({"sgdisk", "-h", "2:1", image});
    Library lib({image}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    Item disk = fdisktest::Describe(lib.Disk(0), 0);
    ASSERT_EQ(disk.info.GptDisk.Retained, 1u) << "sgdisk's hybrid MBR is retained";
    std::vector<Item> items = lib.Partitions();
    Item one;
    for (const Item& i : items)
        if (!i.free && i.number == 1) one = i;
    ASSERT_NE(one.item, nullptr);
    ASSERT_EQ(Control(one.item, FDISK_IOCTL_DELETE), 0u);
    // No MBR entry covers the deleted partition's sectors any more.
    std::string mbr = fdisktest::ReadBytes(image, 0, 512);
    for (int e = 0; e < 4; ++e) {
        const u8* entry = reinterpret_cast<const u8*>(mbr.data()) + 446 + 16 * e;
        if (entry[4] == 0 || entry[4] == 0xEE) continue;
        EXPECT_NE(TARN::LoadLe32(entry + 8) * 512ull, one.start) << "entry " << e;
    }
    EXPECT_NE(support::MustRun({"sgdisk", "-v", image}).out.find("No problems found"), std::string::npos);
}

// The disk of the create tests: 256 MiB with a partition of 16 MiB at 160 MiB and a gap
// before it wider than a cylinder of 4096-byte sectors (63 MiB), so the MBR disk shows it.
// At 512-byte sectors sfdisk writes the table (p1 at 1 MiB, 4 MiB long); sfdisk takes the
// sector size from the device, so at 4096 bytes the MBR sector is written here and the
// GPT by the library's own format and create.
void MakeCreateDisk(const std::string& image, const char* label, u32 sector) {
    support::MakeImage(image, 256 * kMiB);
    const u64 perMiB = kMiB / sector;
    if (sector == 512) {
        std::ostringstream script;
        script << "label: " << label << "\nstart=" << perMiB << ",size=" << 4 * perMiB << "\nstart=" << 160 * perMiB
               << ",size=" << 16 * perMiB << "\n";
        fdisktest::Sfdisk(image, script.str());
        return;
    }
    if (std::string(label) == "dos") {
        u8 mbr[512] = {};
        TARN::StoreLe32(mbr + 440, 0x11223344);
        const u64 parts[2][2] = {{perMiB, 4 * perMiB}, {160 * perMiB, 16 * perMiB}};
        for (int i = 0; i < 2; ++i) {
            u8* e = mbr + 446 + 16 * i;
            e[1] = 0xFE, e[2] = 0xFF, e[3] = 0xFF, e[5] = 0xFE, e[6] = 0xFF, e[7] = 0xFF;
            e[4] = 0x83;
            TARN::StoreLe32(e + 8, static_cast<u32>(parts[i][0]));
            TARN::StoreLe32(e + 12, static_cast<u32>(parts[i][1]));
        }
        mbr[510] = 0x55, mbr[511] = 0xAA;
        support::PatchFile(image, 0, mbr, sizeof mbr);
        return;
    }
    Library lib({image}, sector, true);
    ASSERT_EQ(lib.Create(), 0u);
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_FORMAT_GPT), 0u);
    Item gap = FirstGap(lib.Partitions(), FDISK_ITEM_GPT_PART);
    auto in = CreateInput(160 * kMiB - gap.start, 16 * kMiB, 0);
    ASSERT_EQ(Control(gap.item, FDISK_IOCTL_CREATE, in.data(), 24), 0u);
}

// A new partition right before another one, on MBR and GPT disks of 512- and 4096-byte
// sectors: a size below the gap's create limits is refused and writes nothing, and the
// smallest size the limits allow, ending where the next partition starts, leaves every
// byte of that partition (its first sectors hold an LVM label or an ext superblock) as
// it was.
TEST(TableEdits, CreateBeforeAPartitionKeepsItsFirstBytes) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    struct Case {
        const char* label;
        u32 sector;
        u32 gapKind;
    };
    const Case cases[] = {{"dos", 512, FDISK_ITEM_MBR_PRIMARY},
                          {"dos", 4096, FDISK_ITEM_MBR_PRIMARY},
                          {"gpt", 512, FDISK_ITEM_GPT_PART},
                          {"gpt", 4096, FDISK_ITEM_GPT_PART}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.sector));
        support::TempDir dir;
        const std::string image = dir.File("disk.img");
        MakeCreateDisk(image, c.label, c.sector);
        Library lib({image}, c.sector, true);
        ASSERT_EQ(lib.Create(), 0u);
        std::vector<Item> items = lib.Partitions();
        FillPartitions(image, items);
        const auto before = Contents(image, items);
        Item gap;
        for (const Item& i : items)
            if (i.free && i.kind == c.gapKind && i.start + i.length == 160 * kMiB) gap = i;
        ASSERT_NE(gap.item, nullptr);
        u32 kind = 0;
        u64 limits[2] = {};
        ASSERT_EQ(Control(gap.item, FDISK_IOCTL_GET_CREATE_LIMITS, &kind, 4, limits, sizeof limits), 0u);
        ASSERT_GT(limits[0], c.sector);

        // One sector at the very end of the gap, and one sector less than the limits allow.
        const std::string disk = support::ReadFile(image);
        for (u64 length : {u64{c.sector}, limits[0] - c.sector}) {
            auto in = CreateInput(gap.length - length, length, 0);
            EXPECT_EQ(Control(gap.item, FDISK_IOCTL_CREATE, in.data(), 24), TARN_ERR_BAD_PARAMS) << length;
            EXPECT_TRUE(support::ReadFile(image) == disk) << length;
        }

        // The smallest partition the limits allow, ending where the next one starts.
        const u64 start = (gap.start + gap.length - limits[0]) / c.sector * c.sector;
        auto in = CreateInput(start - gap.start, limits[0], 0);
        fdisk::PARTITION_INFORMATION_EX made = {};
        ASSERT_EQ(Control(gap.item, FDISK_IOCTL_CREATE, in.data(), 24, &made, sizeof made), 0u);
        EXPECT_EQ(static_cast<u64>(made.StartingOffset + made.PartitionLength), 160 * kMiB);
        EXPECT_GE(static_cast<u64>(made.PartitionLength), limits[0]);
        ExpectUntouched(image, before);
        if (c.sector == 512) ExpectSfdiskClean(image);
    }
}

}  // namespace

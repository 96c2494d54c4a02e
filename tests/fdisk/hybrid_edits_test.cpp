// GPT disks with a hybrid MBR (sgdisk's form and the library's own): the MBR's entries
// follow resized partitions, new partitions fill its free slots, its makers' types and
// boot flags stay, and a protective MBR replaces it once it no longer mirrors the GPT.
#include <gtest/gtest.h>

#include "edit_fixture.h"
#include "gpt_layout.h"
#include "gpttable.h"
#include "layout.h"
#include "mbr_layout.h"

namespace {

using fdisktest::Control;
using fdisktest::Item;
using fdisktest::kMiB;
using fdisktest::Library;

struct MbrEntry {
    u32 boot, type;
    u64 start, size;  // sectors
    bool operator==(const MbrEntry& o) const {
        return boot == o.boot && type == o.type && start == o.start && size == o.size;
    }
};

std::ostream& operator<<(std::ostream& out, const MbrEntry& e) {
    return out << "{boot " << e.boot << ", type " << e.type << ", " << e.start << " + " << e.size << "}";
}

std::vector<MbrEntry> MbrEntries(const std::string& image) {
    std::string sector = fdisktest::ReadBytes(image, 0, 512);
    std::vector<MbrEntry> out;
    for (int i = 0; i < 4; ++i) {
        const u8* e = reinterpret_cast<const u8*>(sector.data()) + 446 + 16 * i;
        out.push_back({e[0], e[4], TARN::LoadLe32(e + 8), TARN::LoadLe32(e + 12)});
    }
    return out;
}

Item Numbered(const std::vector<Item>& items, u32 number) {
    for (const Item& i : items)
        if (!i.free && i.number == number) return i;
    ADD_FAILURE() << "no partition " << number;
    return {};
}

std::vector<u8> ResizeInput(i64 delta, u64 length) {
    std::vector<u8> in(16, 0);
    TARN::StoreLe64(in.data(), static_cast<u64>(delta));
    TARN::StoreLe64(in.data() + 8, length);
    return in;
}

u32 Retained(Library& lib) { return fdisktest::Describe(lib.Disk(0), 0).info.GptDisk.Retained; }

// sgdisk's hybrid MBR: its protective entry first, then the EFI system partition (2) and
// partition 1 mirrored with the types sgdisk gives them, a boot flag on the second.
TEST(GptHybrid, SgdiskHybridFollowsAResizeAndKeepsItsTypes) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    std::string image = dir.File("gpt.img");
    support::MakeImage(image, 64 * kMiB);
    fdisktest::MakeGpt(image);
    support::MustRun({"sgdisk", "-h", "2:1", image});
    {
        // The boot flag on partition 1's mirror (slot 2), as gdisk's hybrid dialogue sets it.
        u8 flag = 0x80;
        support::PatchFile(image, 446 + 32, &flag, 1);
    }
    const std::vector<MbrEntry> made = MbrEntries(image);
    ASSERT_EQ(made[1], (MbrEntry{0, 0xEF, 18432, 8192}));
    ASSERT_EQ(made[2], (MbrEntry{0x80, 0x83, 2048, 16384}));
    Library lib({image}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    ASSERT_EQ(Retained(lib), 1u);
    std::vector<Item> items = lib.Partitions();
    auto contents = fdisktest::Contents(image, items);

    // Partition 1 shrunk to 6 MiB: its mirror follows with its type and flag; partition 6
    // fills the free slot with the protective type (the user did not choose to show it to
    // systems that read only the MBR).
    std::vector<u8> in = ResizeInput(0, 6 * kMiB);
    ASSERT_EQ(Control(Numbered(items, 1).item, FDISK_IOCTL_RESIZE_AND_MOVE, in.data(), 16), 0u);
    std::vector<MbrEntry> now = MbrEntries(image);
    EXPECT_EQ(now[0], made[0]);
    EXPECT_EQ(now[1], made[1]);
    EXPECT_EQ(now[2], (MbrEntry{0x80, 0x83, 2048, 12288}));
    EXPECT_EQ(now[3], (MbrEntry{0, 0xEE, 49152, 20480}));
    EXPECT_EQ(Retained(lib), 1u);
    fdisktest::ExpectSgdiskClean(image);
    fdisktest::ExpectUntouched(image, contents, kMiB);
    std::string info = support::MustRun({"sgdisk", "-i", "1", image}).out;
    EXPECT_EQ(fdisktest::Field(info, "Last sector: "), std::to_string(2048 + 12288 - 1));

    // A new partition: the MBR is full, so it is not mirrored, and nothing else moves.
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_RESCAN), 0u);
    items = lib.Partitions();
    Item gap = fdisktest::FirstGap(items, FDISK_ITEM_GPT_PART);
    std::vector<u8> create(24, 0);
    TARN::StoreLe64(create.data() + 8, 2 * kMiB);
    ASSERT_EQ(Control(gap.item, FDISK_IOCTL_CREATE, create.data(), 24), 0u);
    EXPECT_EQ(MbrEntries(image), now);
    fdisktest::ExpectSgdiskClean(image);
    // A fifth partition is refused: a hybrid MBR mirrors at most four.
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_RESCAN), 0u);
    EXPECT_EQ(Retained(lib), 1u);
    items = lib.Partitions();
    const std::string disk = support::ReadFile(image);
    gap = fdisktest::FirstGap(items, FDISK_ITEM_GPT_PART);
    EXPECT_EQ(Control(gap.item, FDISK_IOCTL_CREATE, create.data(), 24), FDISK_ERR_PRIMARY_LIMIT);
    EXPECT_TRUE(support::ReadFile(image) == disk);
}

// The library's own hybrid MBR: the protective entry from sector 1 to the end of the EFI
// system partition, type 0x06 entries for the others.
TEST(GptHybrid, OwnHybridFollowsEditsUntilItNoLongerFits) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    std::string image = dir.File("gpt.img");
    support::MakeImage(image, 64 * kMiB);
    support::MustRun({"sgdisk", "-n", "1:1M:+8M", "-t", "1:ef00", "-n", "2:9M:+8M", "-t", "2:8300", "-n",
                      "3:20M:+8M", "-t", "3:8300", image});
    Library lib({image}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    fdisk::GUID list[4] = {};
    list[0] = Numbered(items, 1).info.GptPart.Gpt.PartitionId;
    list[1] = Numbered(items, 2).info.GptPart.Gpt.PartitionId;
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_RETAIN, list, sizeof list), 0u);
    ASSERT_EQ(Retained(lib), 1u);
    EXPECT_EQ(MbrEntries(image)[0], (MbrEntry{0, 0xEE, 1, 9 * 2048 - 1}));
    EXPECT_EQ(MbrEntries(image)[1], (MbrEntry{0, 0x06, 9 * 2048, 8 * 2048}));
    auto contents = fdisktest::Contents(image, items);

    struct Step {
        const char* name;
        u32 number;
        i64 delta;
        u64 length;
        std::vector<MbrEntry> mbr;
    };
    const Step steps[] = {
        // Partition 2 moved up a MiB and shrunk: its mirror follows; partition 3 fills a slot
        // with the protective type.
        {"data moved", 2, static_cast<i64>(kMiB), 6 * kMiB,
         {{0, 0xEE, 1, 9 * 2048 - 1}, {0, 0x06, 10 * 2048, 6 * 2048}, {0, 0xEE, 20 * 2048, 8 * 2048}, {0, 0, 0, 0}}},
        // The EFI system partition shrunk: the protective entry ends with it.
        {"system shrunk", 1, 0, 4 * kMiB,
         {{0, 0xEE, 1, 5 * 2048 - 1}, {0, 0x06, 10 * 2048, 6 * 2048}, {0, 0xEE, 20 * 2048, 8 * 2048}, {0, 0, 0, 0}}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        items = lib.Partitions();
        std::vector<u8> in = ResizeInput(s.delta, s.length);
        ASSERT_EQ(Control(Numbered(items, s.number).item, FDISK_IOCTL_RESIZE_AND_MOVE, in.data(), 16), 0u);
        EXPECT_EQ(MbrEntries(image), s.mbr);
        EXPECT_EQ(Retained(lib), 1u);
        fdisktest::ExpectSgdiskClean(image);
        EXPECT_EQ(fdisktest::TreeText(lib.Partitions()), fdisktest::FreshTree(image));
    }
    fdisktest::ExpectUntouched(image, contents, 9 * kMiB);

    // Without the EFI system partition the MBR mirrors nothing a hybrid MBR may: it
    // becomes the protective MBR.
    items = lib.Partitions();
    ASSERT_EQ(Control(Numbered(items, 1).item, FDISK_IOCTL_DELETE), 0u);
    std::vector<MbrEntry> now = MbrEntries(image);
    EXPECT_EQ(now[0], (MbrEntry{0, 0xEE, 1, 64 * 2048 - 1}));
    for (int i = 1; i < 4; ++i) EXPECT_EQ(now[i], (MbrEntry{0, 0, 0, 0})) << "entry " << i;
    EXPECT_EQ(Retained(lib), 0u);
    fdisktest::ExpectSgdiskClean(image);
    fdisktest::ExpectUntouched(image, contents, 9 * kMiB);
}

// The GPT writer given a layout whose partitions the hybrid MBR in place no longer
// mirrors: it mirrors them again when the library's form can hold them, else it writes a
// protective MBR; an MBR still in step is left as its maker wrote it.
TEST(GptHybrid, WriterKeepsRemirrorsOrProtects) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    struct Case {
        const char* name;
        bool own;          // the library's hybrid form, else sgdisk's
        u32 number;        // the partition changed in the layout
        u64 start, size;   // its new extent, MiB
        std::vector<MbrEntry> mbr;  // empty: as before
    };
    const std::vector<Case> cases = {
        // The mirrors are found by their ends: one whose start moved is mirrored again,
        // one whose end moved is lost, and with it the hybrid MBR.
        {"own form, mirrored partition's start moved", true, 2, 10, 7,
         {{0, 0xEE, 1, 9 * 2048 - 1}, {0, 0x06, 10 * 2048, 7 * 2048}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"own form, mirrored partition's end moved", true, 2, 9, 6,
         {{0, 0xEE, 1, 64 * 2048 - 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"own form, other partition shrunk", true, 3, 20, 4, {}},
        // sgdisk's form, mirrored again, takes the library's form.
        {"sgdisk form, mirrored partition's start moved", false, 2, 10, 7,
         {{0, 0xEE, 1, 9 * 2048 - 1}, {0, 0x06, 10 * 2048, 7 * 2048}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"sgdisk form, other partition shrunk", false, 3, 20, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir;
        std::string image = dir.File("gpt.img");
        support::MakeImage(image, 64 * kMiB);
        support::MustRun({"sgdisk", "-n", "1:1M:+8M", "-t", "1:ef00", "-n", "2:9M:+8M", "-t", "2:8300", "-n",
                          "3:20M:+8M", "-t", "3:8300", image});
        if (!c.own) support::MustRun({"sgdisk", "-h", "1:2", image});
        Library lib({image}, 0, true);
        ASSERT_EQ(lib.Create(), 0u);
        if (c.own) {
            std::vector<Item> items = lib.Partitions();
            fdisk::GUID list[4] = {};
            list[0] = Numbered(items, 1).info.GptPart.Gpt.PartitionId;
            list[1] = Numbered(items, 2).info.GptPart.Gpt.PartitionId;
            ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_RETAIN, list, sizeof list), 0u);
        }
        ASSERT_EQ(Retained(lib), 1u);
        const std::vector<MbrEntry> before = MbrEntries(image);
        fdisk::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
        u32 size = 0;
        ASSERT_EQ(fdisk::ReadDriveLayoutEx(lib.blocks[0], &lib.host.memory, 0, nullptr, &layout, &size), 0u);
        for (u32 i = 0; i < layout->PartitionCount; ++i) {
            fdisk::PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
            if (e.PartitionNumber != c.number) continue;
            e.StartingOffset = static_cast<i64>(c.start * kMiB);
            e.PartitionLength = static_cast<i64>(c.size * kMiB);
        }
        EXPECT_EQ(fdisk::WriteDriveLayoutEx(lib.blocks[0], &lib.host.memory, 0, nullptr, layout), 0u);
        lib.host.memory.Free(layout);
        EXPECT_EQ(MbrEntries(image), c.mbr.empty() ? before : c.mbr);
        fdisktest::ExpectSgdiskClean(image);
        std::string info = support::MustRun({"sgdisk", "-i", std::to_string(c.number), image}).out;
        EXPECT_EQ(fdisktest::Field(info, "First sector: "), std::to_string(c.start * 2048));
    }
}

// The hybrid MBR requests work on the table as it is after the edits before them, not
// as it was when the disk was last read.
TEST(GptHybrid, RetainSeesTheEditsBeforeIt) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    std::string image = dir.File("gpt.img");
    support::MakeImage(image, 64 * kMiB);
    support::MustRun({"sgdisk", "-n", "1:1M:+8M", "-t", "1:ef00", "-n", "2:9M:+8M", "-t", "2:8300", "-n",
                      "3:20M:+8M", "-t", "3:8300", image});
    Library lib({image}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    fdisk::GUID list[4] = {};
    list[0] = Numbered(items, 1).info.GptPart.Gpt.PartitionId;
    list[1] = Numbered(items, 3).info.GptPart.Gpt.PartitionId;
    // Partition 3 deleted: it can no longer be mirrored.
    ASSERT_EQ(Control(Numbered(items, 3).item, FDISK_IOCTL_DELETE), 0u);
    const std::string disk = support::ReadFile(image);
    u32 can = 1;
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_CAN_RETAIN, list, sizeof list, &can, 4), 0u);
    EXPECT_EQ(can, 0u);
    EXPECT_EQ(Control(lib.Disk(0), FDISK_IOCTL_RETAIN, list, sizeof list), TARN_ERR_BAD_PARAMS);
    EXPECT_TRUE(support::ReadFile(image) == disk);
    // Partition 2 shrunk: its mirror has its new extent.
    items = lib.Partitions();
    std::vector<u8> in = ResizeInput(0, 4 * kMiB);
    ASSERT_EQ(Control(Numbered(items, 2).item, FDISK_IOCTL_RESIZE_AND_MOVE, in.data(), 16), 0u);
    list[1] = Numbered(items, 2).info.GptPart.Gpt.PartitionId;
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_RETAIN, list, sizeof list), 0u);
    EXPECT_EQ(MbrEntries(image)[1], (MbrEntry{0, 0x06, 9 * 2048, 4 * 2048}));
    EXPECT_EQ(Retained(lib), 1u);
    fdisktest::ExpectSgdiskClean(image);
}

}  // namespace

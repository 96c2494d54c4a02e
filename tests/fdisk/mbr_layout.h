// The MBR layout that the tree tests use at every sector size, and the check of the
// tree the library builds for it (header only: the plain and the root test programs).
#pragma once

#include "fdisk_fixture.h"

namespace fdisktest {

// One layout, scaled by the sector size: at 4096-byte sectors every byte value (and the
// track and cylinder that decide the gaps) is 8 times that at 512.
//   p1 1 MiB + 10 MiB, a 10 MiB gap, extended 21 MiB + 30 MiB holding
//   l5 22 MiB + 4 MiB, a 9 MiB gap, l6 36 MiB + 4 MiB, an 11 MiB gap; 13 MiB free at the end.
constexpr u64 kMiB = 1 << 20;

inline std::string LayoutScript(u32 sectorSize) {
    u64 unit = kMiB * (sectorSize / 512) / sectorSize;  // sectors per scaled MiB
    auto s = [&](u64 mib) { return std::to_string(mib * unit); };
    return "label: dos\nlabel-id: 0x11223344\n"
           "start=" + s(1) + ",size=" + s(10) + ",type=83\n"
           "start=" + s(21) + ",size=" + s(30) + ",type=5\n"
           "start=" + s(22) + ",size=" + s(4) + ",type=83\n"
           "start=" + s(36) + ",size=" + s(4) + ",type=7\n";
}

// An image of 64 MiB with the layout at 512-byte sectors.
inline std::string MakeLayoutImage(const support::TempDir& dir) {
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 64 * kMiB);
    fdisktest::Sfdisk(image, LayoutScript(512));
    return image;
}

// The tree of an image or device of 64 MiB x (ss / 512) carrying LayoutScript(ss): its
// partitions equal sfdisk's dump, its gaps follow the rules. deviceSectorSize is the image
// host's sector size (0: the device's own).
inline void CheckLayoutTree(const std::string& image, u32 ss, u32 deviceSectorSize) {
    const u64 k = ss / 512;
    std::vector<fdisktest::SfdiskPart> oracle = fdisktest::SfdiskDump(image);
    ASSERT_EQ(oracle.size(), 4u);

    Library lib({image}, deviceSectorSize);
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    const u64 track = 63 * ss;
    struct Want {
        int depth;
        u32 kind;
        u32 number;
        u64 start, length;
        u32 type;
    };
    // Partitions from sfdisk's dump; the gaps by the rules: a gap wider than one cylinder
    // becomes an item, from the end of the previous partition (plus one track inside the
    // extended partition) to the next start.
    auto at = [&](u32 i) { return oracle[i].start * ss; };
    auto len = [&](u32 i) { return oracle[i].size * ss; };
    std::vector<Want> want = {
        {1, FDISK_ITEM_MBR_PRIMARY, 1, at(0), len(0), 0x83},
        {1, FDISK_ITEM_MBR_PRIMARY, 0, at(0) + len(0), at(1) - at(0) - len(0), 0},
        {1, FDISK_ITEM_MBR_EXTENDED, 0, at(1), len(1), 0x05},
        {2, FDISK_ITEM_MBR_LOGICAL, 2, at(2), len(2), 0x83},
        // up to the second EBR, which sfdisk puts one MiB before its partition
        {2, FDISK_ITEM_MBR_LOGICAL, 0, at(2) + len(2) + track, at(3) - kMiB - (at(2) + len(2) + track), 0},
        {2, FDISK_ITEM_MBR_LOGICAL, 3, at(3), len(3), 0x07},
        {2, FDISK_ITEM_MBR_LOGICAL, 0, at(3) + len(3) + track, at(1) + len(1) - (at(3) + len(3) + track), 0},
        {1, FDISK_ITEM_MBR_PRIMARY, 0, at(1) + len(1), 64 * kMiB * k - at(1) - len(1), 0},
    };
    ASSERT_EQ(items.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        EXPECT_EQ(items[i].depth, want[i].depth);
        EXPECT_EQ(items[i].kind, want[i].kind);
        EXPECT_EQ(items[i].number, want[i].number);
        EXPECT_EQ(items[i].start, want[i].start);
        EXPECT_EQ(items[i].length, want[i].length);
        EXPECT_EQ(items[i].type, want[i].type);
    }
    // The disk's own record.
    Item disk = fdisktest::Describe(lib.Disk(0), 0);
    EXPECT_EQ(disk.kind, FDISK_ITEM_MBR_DISK);
    EXPECT_EQ(disk.info.MbrDisk.Signature, 0x11223344u);
    EXPECT_EQ(disk.info.MbrDisk.Drive.BytesPerSector, ss);
    EXPECT_EQ(disk.info.MbrDisk.Drive.TotalSectors, 64 * kMiB * k / ss);
    EXPECT_EQ(items[0].info.MbrPart.SlotIndex, 0u);
    EXPECT_EQ(items[2].info.MbrPart.SlotIndex, 1u);
}

}  // namespace fdisktest

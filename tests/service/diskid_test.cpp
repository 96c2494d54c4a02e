// Disk ids of physical drives: the MBR signature that sfdisk sets, and the id made from
// the disk number when the signature is zero, the same on every start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DiskHelpers.h"
#include "fdisk2/records.h"
#include "platform/physicaldrives.h"
#include "support/support.h"

using namespace platform;

namespace {

GUID Make(u32 d1, u16 d2, u16 d3, std::initializer_list<u8> d4) {
    GUID guid{d1, d2, d3, {}};
    int i = 0;
    for (u8 byte : d4) guid.Data4[i++] = byte;
    return guid;
}

}  // namespace

TEST(DiskId, MbrDisksAreNamedByTheirSignature) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::MachineRoot machine;
    std::string image = machine.File("mbr.img");
    support::MakeImage(image, 32u << 20);
    support::MustRun({"sfdisk", "-q", image}, {},
                     "label: dos\nlabel-id: 0x1a2b3c4d\nstart=2048, size=1024, type=83\n"
                     "start=4096, size=1024, type=83\n");
    // The same image as a drive of 512-byte and of 4096-byte sectors (the table fits both).
    ASSERT_EQ(WriteDiskList({{0, 512, image}, {3, 4096, image}}), ERROR_SUCCESS);
    for (u32 number : {0u, 3u}) {
        SCOPED_TRACE(number);
        GUID id{};
        u32 style = 99;
        ASSERT_TRUE(getDiskId(number, &id, &style));
        EXPECT_EQ(style, static_cast<u32>(fdisk::PARTITION_STYLE_MBR));
        EXPECT_TRUE(id == Make(0x1a2b3c4d, 0, 0, {}));
    }

    std::vector<u8> layout;
    u64 size = 0;
    ASSERT_TRUE(readDiskLayout(0, &layout, &size));
    // The size by whole cylinders of 255 heads and 63 sectors.
    EXPECT_EQ(size, (32ull << 20) / (255 * 63 * 512) * 255 * 63 * 512);
    ASSERT_GE(layout.size(), fdisk::LayoutExSize(2));
    fdisk::DRIVE_LAYOUT_INFORMATION_EX head;
    std::memcpy(&head, layout.data(), sizeof head);
    EXPECT_EQ(head.Mbr.Signature, 0x1a2b3c4du);
    EXPECT_EQ(layout.size(), fdisk::LayoutExSize(head.PartitionCount));
    fdisk::PARTITION_INFORMATION_EX first;
    std::memcpy(&first, layout.data() + 48, sizeof first);
    EXPECT_EQ(first.StartingOffset, 2048 * 512);
    EXPECT_EQ(first.PartitionLength, 1024 * 512);
}

// Disks without an id get one from the disk number (the generator of the system's C
// runtime, seeded with the number): disk 0 leaves Data4 zero, the others fill it.
TEST(DiskId, ZeroSignaturesGiveTheGeneratedIdOfTheDiskNumber) {
    support::MachineRoot machine;
    std::string blank = machine.File("blank.img");
    support::MakeImage(blank, 4u << 20);
    ASSERT_EQ(WriteDiskList({{0, 512, blank}, {1, 512, blank}}), ERROR_SUCCESS);
    for (int run = 0; run < 2; ++run) {
        GUID id{};
        u32 style = 99;
        ASSERT_TRUE(getDiskId(0, &id, &style));
        EXPECT_TRUE(id == Make(38, 7719, 21238, {}));
        ASSERT_TRUE(getDiskId(1, &id, &style));
        EXPECT_TRUE(id == Make(41, 18467, 6334, {0x49, 0x90, 0x52, 0xae, 0xd6, 0x6c, 0xe1, 0x84}));
    }
    // A drive that cannot be read keeps the caller's id when it is not zero, and gets the
    // generated one when it is.
    GUID id = Make(7, 0, 0, {});
    u32 style = 99;
    ASSERT_TRUE(getDiskId(9, &id, &style));
    EXPECT_TRUE(id == Make(7, 0, 0, {}));
    EXPECT_EQ(style, 99u);
    std::vector<u8> layout;
    EXPECT_FALSE(readDiskLayout(9, &layout, nullptr));
}

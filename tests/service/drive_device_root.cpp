// The physical drive's block device on a loop device with 4096-byte logical sectors:
// unaligned reads and writes touch only their bytes, and a file system on the drive
// stays sound after a partial-sector change of its superblock.
#include <gtest/gtest.h>

#include <string>

#include "drive_device.h"
#include "platform/physicaldrives.h"
#include "support/support.h"

namespace {

using namespace platform;

using drivetest::Held;
using drivetest::OpenDevice;

TEST(DriveDeviceLoop, UnalignedTransfersOnFourKibSectorsTouchOnlyTheirBytes) {
    LEDRA_REQUIRE_ROOT();
    support::MachineRoot machine;
    std::string image = machine.File("disk.img");
    std::string original = support::Pattern(16 * 4096, 4096);
    support::WriteFile(image, original);
    support::LoopDevice loop(image, 4096);
    ASSERT_TRUE(loop.ok());
    // The disk list says 512; the block device's own sector size wins.
    ASSERT_EQ(WriteDiskList({DiskListEntry{0, 512, loop.path()}}), ERROR_SUCCESS);
    Held device{OpenDevice(0)};
    ASSERT_NE(device.device, nullptr);
    ASSERT_EQ(device->GetSectorSize(), 4096u);
    ASSERT_EQ(device->GetSize(), 16u * 4096);

    struct Case {
        u64 offset;
        u32 length;
    } cases[] = {{4096, 1024}, {510, 10}, {4095, 2}, {3 * 4096 + 17, 9000}, {16 * 4096 - 3, 3}};
    std::string expected = original;
    u32 seed = 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        std::string read(c.length, '\0');
        ASSERT_EQ(device->Read(&c.offset, read.data(), c.length, 0), TARN_OK);
        EXPECT_EQ(read, expected.substr(c.offset, c.length));
        std::string data = support::Pattern(c.length, ++seed);
        ASSERT_EQ(device->Write(&c.offset, data.data(), c.length, 0), TARN_OK);
        expected.replace(c.offset, c.length, data);
    }
    ASSERT_EQ(device->Flush(0), TARN_OK);
    device.Close();
    EXPECT_EQ(support::ReadFile(image), expected);
}

TEST(DriveDeviceLoop, APartialSectorChangeOfTheSuperblockKeepsTheFileSystemClean) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::MachineRoot machine;
    std::string image = machine.File("fs.img");
    support::MakeImage(image, 8 << 20);
    support::Mke2fs(image, {"-t", "ext2", "-b", "4096", "-L", "before"});
    std::string original = support::ReadFile(image);
    {
        support::LoopDevice loop(image, 4096);
        ASSERT_TRUE(loop.ok());
        ASSERT_EQ(WriteDiskList({DiskListEntry{0, 4096, loop.path()}}), ERROR_SUCCESS);
        Held device{OpenDevice(0)};
        ASSERT_NE(device.device, nullptr);
        // The superblock's magic, then its 16-byte volume name, both inside sector 0.
        u64 at = 1024 + 56;
        u8 magic[2] = {};
        ASSERT_EQ(device->Read(&at, magic, 2, 0), TARN_OK);
        EXPECT_EQ(magic[0], 0x53);
        EXPECT_EQ(magic[1], 0xEF);
        char label[16] = "after-change";
        at = 1024 + 120;
        ASSERT_EQ(device->Write(&at, label, 16, 0), TARN_OK);
        ASSERT_EQ(device->Flush(0), TARN_OK);
        device.Close();
    }
    std::string expected = original;
    expected.replace(1024 + 120, 16, std::string("after-change\0\0\0\0", 16));
    EXPECT_EQ(support::ReadFile(image), expected);
    support::ExpectFsckClean(image);
    EXPECT_EQ(support::DumpeField(image, "Filesystem volume name"), "after-change");
}

}  // namespace

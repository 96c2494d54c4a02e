// Physical drives that are block devices: the device's own sector size and size count,
// whatever the disk list says.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "platform/physicaldrives.h"
#include "platform/virtualmemory.h"
#include "support/support.h"

using namespace platform;

TEST(PhysicalDrivesRoot, BlockDevicesReportTheirOwnGeometry) {
    LEDRA_REQUIRE_ROOT();
    for (u32 sectorSize : {512u, 4096u}) {
        SCOPED_TRACE(sectorSize);
        support::MachineRoot machine;
        std::string image = machine.File("disk.img");
        support::MakeImage(image, 16u << 20);
        support::LoopDevice loop(image, sectorSize);
        ASSERT_TRUE(loop.ok());
        // The list says 512 for both: the device knows better.
        ASSERT_EQ(WriteDiskList({{0, 512, loop.path()}}), ERROR_SUCCESS);
        DriveHandle drive = INVALID_DRIVE_HANDLE;
        ASSERT_EQ(OpenPhysicalDrive(0, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &drive), ERROR_SUCCESS);
        EXPECT_TRUE(DriveIsBlockDevice(drive));
        EXPECT_TRUE(DriveIsDirect(drive));
        DiskGeometry geometry;
        u64 size = 0;
        ASSERT_EQ(GetDriveGeometryEx(drive, &geometry, &size), ERROR_SUCCESS);
        EXPECT_EQ(geometry.bytesPerSector, sectorSize);
        EXPECT_EQ(size, 16u << 20);
        char* buffer = static_cast<char*>(VirtualAlloc(sectorSize));
        ASSERT_NE(buffer, nullptr);
        std::memset(buffer, 0x5A, sectorSize);
        u32 done = 0;
        EXPECT_EQ(WriteDrive(drive, 512, buffer, 512, &done),
                  sectorSize == 512 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER);
        ASSERT_EQ(WriteDrive(drive, sectorSize, buffer, sectorSize, &done), ERROR_SUCCESS);
        ASSERT_EQ(FlushDrive(drive), ERROR_SUCCESS);
        EXPECT_EQ(WriteDrive(drive, size, buffer, sectorSize, &done), ERROR_SECTOR_NOT_FOUND);
        VirtualFree(buffer);
        ClosePhysicalDrive(drive);
        std::string bytes = support::ReadFile(image);
        EXPECT_EQ(bytes.substr(sectorSize, sectorSize), std::string(sectorSize, '\x5A'));
    }
}

// An image of 512-byte sectors on a file system whose direct I/O needs 4096-byte
// alignment: the drive falls back to buffered write-through I/O and still works.
TEST(PhysicalDrivesRoot, ImagesFallBackToBufferedIoWhereDirectIoDoesNotFit) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("mkfs.ext4");
    support::MachineRoot machine;
    std::string backing = machine.File("backing.img");
    support::MakeImage(backing, 64u << 20);
    support::LoopDevice loop(backing, 4096);
    ASSERT_TRUE(loop.ok());
    support::MustRun({"mkfs.ext4", "-q", "-F", loop.path()});
    std::string mounted = machine.File("mnt");
    ASSERT_EQ(::mkdir(mounted.c_str(), 0700), 0);
    support::KernelMount mount(loop.path(), mounted);
    ASSERT_TRUE(mount.ok());
    std::string image = mounted + "/disk.img";
    support::MakeImage(image, 1u << 20);
    ASSERT_EQ(WriteDiskList({{0, 512, image}}), ERROR_SUCCESS);
    DriveHandle drive = INVALID_DRIVE_HANDLE;
    ASSERT_EQ(OpenPhysicalDrive(0, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &drive), ERROR_SUCCESS);
    std::string data(512, 'q');
    u32 done = 0;
    ASSERT_EQ(WriteDrive(drive, 512, data.data(), 512, &done), ERROR_SUCCESS);
    EXPECT_FALSE(DriveIsDirect(drive));
    char back[512];
    ASSERT_EQ(ReadDrive(drive, 512, back, 512, &done), ERROR_SUCCESS);
    EXPECT_EQ(std::string(back, 512), data);
    ClosePhysicalDrive(drive);
    EXPECT_EQ(support::ReadFile(image).substr(512, 512), data);
}

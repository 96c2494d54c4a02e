// Physical drives that are block devices: the device's own sector size and size count,
// whatever the disk list says; every node of one device is one drive to flush.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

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

// A second node of the same device (made with mknod) shares what a flush may skip with the
// device's own node; a write through either is synced by a flush through the other.
TEST(PhysicalDrivesRoot, NodesOfOneDeviceShareTheirFlushes) {
    LEDRA_REQUIRE_ROOT();
    support::MachineRoot machine;
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(machine.path().c_str(), &vfs), 0);
    if ((vfs.f_flag & ST_NODEV) != 0) GTEST_SKIP() << machine.path() << " is on a file system mounted nodev";
    std::string image = machine.File("disk.img");
    support::MakeImage(image, 4u << 20);
    support::LoopDevice loop(image, 512);
    ASSERT_TRUE(loop.ok());
    struct stat st;
    ASSERT_EQ(::stat(loop.path().c_str(), &st), 0);
    std::string node = machine.File("node");
    ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev), 0);
    ASSERT_EQ(WriteDiskList({{0, 512, loop.path()}, {1, 512, node}, {2, 512, image}}), ERROR_SUCCESS);
    DriveHandle device = INVALID_DRIVE_HANDLE;
    DriveHandle second = INVALID_DRIVE_HANDLE;
    DriveHandle file = INVALID_DRIVE_HANDLE;
    ASSERT_EQ(OpenPhysicalDrive(0, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &device), ERROR_SUCCESS);
    ASSERT_EQ(OpenPhysicalDrive(1, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &second), ERROR_SUCCESS);
    // The image behind the loop device is a file of its own: its page cache is not the
    // device's.
    ASSERT_EQ(OpenPhysicalDrive(2, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &file), ERROR_SUCCESS);
    ASSERT_EQ(FlushDrive(device), ERROR_SUCCESS);
    ASSERT_EQ(FlushDrive(file), ERROR_SUCCESS);
    EXPECT_EQ(DriveSyncCount(second), 1u);
    std::string sector(512, '\x3C');
    u32 done = 0;
    ASSERT_EQ(WriteDrive(device, 512, sector.data(), 512, &done), ERROR_SUCCESS);
    ASSERT_EQ(FlushDrive(file), ERROR_SUCCESS);
    EXPECT_EQ(DriveSyncCount(file), 1u);
    ASSERT_EQ(FlushDrive(second), ERROR_SUCCESS);
    ASSERT_EQ(FlushDrive(device), ERROR_SUCCESS);
    EXPECT_EQ(DriveSyncCount(device), 2u);
    ASSERT_EQ(WriteDrive(second, 1024, sector.data(), 512, &done), ERROR_SUCCESS);
    ASSERT_EQ(FlushDrive(device), ERROR_SUCCESS);
    EXPECT_EQ(DriveSyncCount(device), 3u);
    for (DriveHandle drive : {device, second, file}) ClosePhysicalDrive(drive);
    EXPECT_EQ(support::ReadFile(image).substr(512, 1024), sector + sector);
}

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

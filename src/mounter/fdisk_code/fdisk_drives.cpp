// The physical drives of the machine as the partition library's block devices.
#include <algorithm>
#include <new>
#include <string>

#include "CLogger.h"
#include "fdisk_code.h"
#include "mounter/tarn_classes/CFDISKRwBlock.h"

// Opens physical drives by number and hands them to createFdiskTree as a vector indexed by drive
// number. Both openAllDrives and openListedDrives go through openPhysicalDrive, which returns null
// for a drive it cannot use, so a gap does not shift the drives after it. An opened handle ends in
// one of three places: the new device, the caller's withoutGeometry list, or a close.
api::IDeviceRWBlock* openPhysicalDrive(u32 number, std::vector<DriveWithoutGeometry>* withoutGeometry) {
    platform::DriveHandle drive = platform::INVALID_DRIVE_HANDLE;
    if (platform::OpenPhysicalDrive(number, platform::DRIVE_ACCESS_READ | platform::DRIVE_ACCESS_WRITE, &drive) !=
        platform::ERROR_SUCCESS)
        return nullptr;
    if (platform::DriveFellBackToCache(drive))
        CLogger::instance()->log(0, 0, LOG_B_SERVICE,
                                 "Physical drive %u (%s) is read and written through the system's cache: "
                                 "its file system refuses direct transfers\n",
                                 number, platform::DrivePath(drive).c_str());
    platform::DiskGeometry geometry;
    u64 size = 0;
    u32 status = platform::GetDriveGeometryEx(drive, &geometry, &size);
    if (status != platform::ERROR_SUCCESS) {
        // Needed for the log line only. Number 3 gives \\.\physicaldrive3, with the ASCII digits
        // widened one by one.
        std::u16string path = u"\\\\.\\physicaldrive" + [&] {
            std::u16string digits;
            for (char c : std::to_string(number)) digits.push_back(static_cast<char16_t>(c));
            return digits;
        }();
        CLogger::instance()->logW(0, 0, LOG_B_ERROR,
                                  u"#####ERROR( src\\mounter\\fdisk_code line 269 ): IOCTL_DISK_GET_DRIVE_GEOMETRY_EX "
                                  u"failed for a device %s. Error is %d\n",
                                  path.c_str(), static_cast<int>(status));
        // The handle passes to the list, whose owner must close it; without a list it has no other
        // holder.
        if (withoutGeometry != nullptr)
            withoutGeometry->push_back({number, drive});
        else
            platform::ClosePhysicalDrive(drive);
        return nullptr;
    }
    auto* device = new (std::nothrow) CFDISKRwBlock(drive, number, size, geometry.bytesPerSector);
    if (device == nullptr) platform::ClosePhysicalDrive(drive);
    return device;
}

void openAllDrives(CDiskTree* tree, std::vector<DriveWithoutGeometry>* withoutGeometry) {
    std::vector<api::IDeviceRWBlock*> devices(platform::kMaxPhysicalDrives, nullptr);
    for (u32 number = 0; number < platform::kMaxPhysicalDrives; ++number)
        devices[number] = openPhysicalDrive(number, withoutGeometry);
    (void)createFdiskTree(tree, devices);
}

void openListedDrives(CDiskTree* tree, const std::vector<u32>& numbers,
                      std::vector<DriveWithoutGeometry>* withoutGeometry) {
    std::vector<u32> sorted = numbers;
    std::sort(sorted.begin(), sorted.end());
    // Ascending, unique numbers let the vector only grow: {5, 2, 2} becomes {2, 5}. A repeated 2
    // would make resize(2) cut off the device just stored at index 2.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<api::IDeviceRWBlock*> devices;
    for (u32 number : sorted) {
        if (number >= platform::kMaxPhysicalDrives) continue;
        // Pads with null so that push_back lands on index number: {2, 5} gives 3 entries after the
        // first drive and 6 after the second.
        devices.resize(number, nullptr);
        devices.push_back(openPhysicalDrive(number, withoutGeometry));
    }
    (void)createFdiskTree(tree, devices);
}

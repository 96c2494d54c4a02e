// The partition-tree population: the partition library's two trace hooks for the
// service, the physical drives as block devices, and the walk of the library's item tree
// that fills the tree of groups, disks and volumes. Runs under the tree's lock.
#pragma once

#include <cstdarg>
#include <vector>

#include "fdisk2/fdisk.h"
#include "platform/physicaldrives.h"

class CDiskTree;

// A drive that opened but reported no geometry: its handle stays open for media events.
struct DriveWithoutGeometry {
    u32 diskNumber;
    platform::DriveHandle drive;
};

// The service's forms of the library's hooks (the process's FDiskTraceV and FDiskError
// call them): "FDISK: " lines and the library's error lines, category 0x80000.
void serviceFDiskTraceV(const char* format, va_list arguments);
void serviceFDiskError(u32 status, const char* sourceTag, i32 line);

// The block device of physical drive number, or null (a drive without geometry is added
// to the list).
api::IDeviceRWBlock* openPhysicalDrive(u32 number, std::vector<DriveWithoutGeometry>* withoutGeometry);
// Drives 0 to 255, then the tree from a new manager over them.
void openAllDrives(CDiskTree* tree, std::vector<DriveWithoutGeometry>* withoutGeometry);
// Only the listed drives (sorted, ascending); null entries for the numbers between.
void openListedDrives(CDiskTree* tree, const std::vector<u32>& numbers,
                      std::vector<DriveWithoutGeometry>* withoutGeometry);
// Creates a manager over the device list (indexed by disk number, null for no drive) and
// walks it into the tree. The tree keeps the manager and the devices; false when the
// manager could not be made or the walk failed.
bool createFdiskTree(CDiskTree* tree, const std::vector<api::IDeviceRWBlock*>& devices);
// Walks item and its following siblings (and, by kind, their children) with the tree's
// visitor; false when an item's information cannot be read.
bool populateFdiskTree(fdisk::IFDiskItem* item, CDiskTree* tree, fdisk::IFDiskItem* parent);

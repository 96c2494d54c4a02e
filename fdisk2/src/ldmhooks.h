// Where the manager meets the dynamic-disk (LDM) database: one build over the candidate
// disks after every disk is listed, the group items below the root, the metadata extents
// of a disk, and the release of the database.
//
#pragma once

#include "fdisk2/fdisk.h"

namespace fdisk {

class CComputerItem;
struct CLdmDatabase;  // the dynamic-disk database, owned by the root item

// Builds the database from the candidate disks (null entries are not candidates). A group
// whose records cannot be linked is left out (FDISK_ERR_LDM_DUPLICATE_LINK when no group
// is left for that reason).
[[nodiscard]] u32 LdmBuildDatabase(api::IDeviceRWBlock** candidates,
                                   DRIVE_LAYOUT_INFORMATION_EX** layouts,
                                   const FDISK_DRIVE_INFO* drives, u32 count,
                                   api::IMemoryManager* mm, u32 logCookie,
                                   CLdmDatabase** database);
// Creates one group item per disk group of the database below root, each with its
// children; a group whose item cannot be built is left out. Only running out of memory
// for a group item fails the build.
[[nodiscard]] u32 LdmBuildGroupItems(CComputerItem* root, CLdmDatabase* database);
[[nodiscard]] u32 LdmGetFDiskExtents(CLdmDatabase* database, u32 diskIndex,
                                     FDISK_EXTENTS* extents, u32 capacity);
void LdmFreeDatabase(CLdmDatabase* database);

}  // namespace fdisk

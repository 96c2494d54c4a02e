// Where the manager meets LVM2 discovery: a label test per disk while the tree is built,
// one discovery over the candidate disks afterwards, the group items below the root, the
// metadata extents of a disk, and the release of the discovery context (lvmdiscover.cpp,
// lvmitems.cpp).
#pragma once

#include "fdisk2/fdisk.h"

namespace fdisk {

class CComputerItem;
struct CLvmContext;  // the LVM2 discovery context, owned by the root item

// Whether an LVM2 label lies at the start of the disk or of one of the layout's entries.
bool LvmHasLabel(const DRIVE_LAYOUT_INFORMATION_EX* layout, api::IDeviceRWBlock* disk,
                 api::IMemoryManager* mm);
// Reads the physical volumes of the candidate disks (null entries are not candidates) and
// their metadata into a new context; *context stays null when no PV is found.
[[nodiscard]] u32 LvmDiscover(api::IDeviceRWBlock** candidates,
                              DRIVE_LAYOUT_INFORMATION_EX** layouts,
                              const FDISK_DRIVE_INFO* drives, u32 count,
                              api::IMemoryManager* mm, u32 logCookie, CLvmContext** context);
// Creates one group item per volume group of the context below root, each with its
// children. Only running out of memory for a group item fails the build.
[[nodiscard]] u32 LvmBuildGroupItems(CComputerItem* root, CLvmContext* context);
// Adds the label, metadata and table extents of every physical volume on disk diskIndex.
[[nodiscard]] u32 LvmGetFDiskExtents(CLvmContext* context, u32 diskIndex,
                                     FDISK_EXTENTS* extents, u32 capacity);
void LvmFreeContext(CLvmContext* context);

}  // namespace fdisk

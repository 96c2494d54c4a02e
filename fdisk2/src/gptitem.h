// The items of a GPT disk: the disk and its partitions with the gaps between them.
#pragma once

#include "item.h"

namespace fdisk {

class CComputerItem;

// The GPT disk item of a style-1 layout, made below root with its children.
[[nodiscard]] u32 MakeGptDiskItem(CComputerItem* root, api::IDeviceRWBlock* disk, u32 diskIndex,
                                  const FDISK_DRIVE_INFO& drive,
                                  const DRIVE_LAYOUT_INFORMATION_EX* layout, CItem** made);
// The table extents of a GPT disk item when it lies on disk diskIndex.
[[nodiscard]] u32 GetGptDiskExtents(CItem* gptDisk, u32 diskIndex, FDISK_EXTENTS* extents,
                                    u32 capacity);

}  // namespace fdisk

// GUID partition tables and the MBR in front of them (protective or hybrid), read into
// and written from the layout record EX. The same entry points serve every style: an MBR
// disk comes back as style 0, a GPT disk as style 1.
#pragma once

#include "fdisk2/fdisk.h"

namespace fdisk {

// The disk's layout EX: the library's own reader, then the host (code 516), whose answer
// stands unless the library knows better.
[[nodiscard]] u32 ReadDriveLayoutEx(api::IDeviceRWBlock* disk, api::IMemoryManager* mm,
                                    u32 logCookie, const FDISK_DRIVE_INFO* drive,
                                    DRIVE_LAYOUT_INFORMATION_EX** layout, u32* size);
void DumpDriveLayoutEx(const DRIVE_LAYOUT_INFORMATION_EX* layout, u32 logCookie, u32 diskNumber,
                       u8 shift);

}  // namespace fdisk

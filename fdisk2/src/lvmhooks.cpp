// LVM2 discovery as seen by the manager while it is not built: no disk carries a label,
// no volume group is found.
#include "lvmhooks.h"

namespace fdisk {

bool LvmHasLabel(const DRIVE_LAYOUT_INFORMATION_EX*, api::IDeviceRWBlock*, api::IMemoryManager*) {
    return false;
}

u32 LvmDiscover(api::IDeviceRWBlock**, DRIVE_LAYOUT_INFORMATION_EX**, const FDISK_DRIVE_INFO*, u32,
                api::IMemoryManager*, u32, CLvmContext** context) {
    if (context != nullptr) *context = nullptr;
    return TARN_OK;
}

u32 LvmBuildGroupItems(CComputerItem*, CLvmContext*) { return TARN_OK; }

u32 LvmGetFDiskExtents(CLvmContext*, u32, FDISK_EXTENTS*, u32) { return TARN_OK; }

void LvmFreeContext(CLvmContext*) {}

}  // namespace fdisk

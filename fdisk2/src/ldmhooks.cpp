// The dynamic-disk database as seen by the manager while it is not built: no group.
#include "ldmhooks.h"

namespace fdisk {

u32 LdmBuildDatabase(api::IDeviceRWBlock**, DRIVE_LAYOUT_INFORMATION_EX**, const FDISK_DRIVE_INFO*,
                     u32, api::IMemoryManager*, u32, CLdmDatabase** database) {
    if (database != nullptr) *database = nullptr;
    return FDISK_ERR_LDM_NO_GROUP;
}

u32 LdmBuildGroupItems(CComputerItem*, CLdmDatabase*) { return TARN_OK; }

u32 LdmGetFDiskExtents(CLdmDatabase*, u32, FDISK_EXTENTS*, u32) { return TARN_OK; }

void LdmFreeDatabase(CLdmDatabase*) {}

}  // namespace fdisk

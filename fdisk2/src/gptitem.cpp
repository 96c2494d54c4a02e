// GPT disk items (not listed by this build yet).
#include "gptitem.h"

#include "trace.h"

namespace fdisk {

static constexpr const char kSourceTag[] = "fdisk2\\src\\gptitem";

u32 MakeGptDiskItem(CComputerItem*, api::IDeviceRWBlock*, u32, const FDISK_DRIVE_INFO&,
                    const DRIVE_LAYOUT_INFORMATION_EX*, CItem** made) {
    *made = nullptr;
    return FDISK_REPORT(TARN_ERR_NOT_IMPLEMENTED);
}

u32 GetGptDiskExtents(CItem*, u32, FDISK_EXTENTS*, u32) { return TARN_OK; }

}  // namespace fdisk

// The layout EX reader (MBR layouts only in this build).
#include "gpttable.h"

#include "layout.h"
#include "mbrtable.h"
#include "trace.h"

namespace fdisk {

static constexpr const char kSourceTag[] = "fdisk2\\src\\gpttable";

u32 ReadDriveLayoutEx(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                      const FDISK_DRIVE_INFO* drive, DRIVE_LAYOUT_INFORMATION_EX** layout, u32* size) {
    if (layout == nullptr || mm == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    DRIVE_LAYOUT_INFORMATION* mbr = nullptr;
    u32 mbrSize = 0;
    u32 status = ReadDriveLayout(disk, mm, logCookie, drive, &mbr, &mbrSize);
    if (status != TARN_OK) {
        mm->Free(mbr);
        return FDISK_REPORT(status);
    }
    mm->Free(*layout);
    *layout = nullptr;
    status = LayoutToLayoutEx(mbr, mm, layout, size);
    mm->Free(mbr);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

void DumpDriveLayoutEx(const DRIVE_LAYOUT_INFORMATION_EX* layout, u32 logCookie, u32 diskNumber, u8 shift) {
    if (layout == nullptr || layout->PartitionStyle != PARTITION_STYLE_MBR) return;
    FDiskTrace(logCookie, "============== Layout of PhysicalDrive %d (Mbr partition style) ===========",
               static_cast<int>(diskNumber));
    FDiskTrace(logCookie, "Signature       0x%x", layout->Mbr.Signature);
    FDiskTrace(logCookie, "PartitionCount  %u", layout->PartitionCount);
    (void)shift;
}

}  // namespace fdisk

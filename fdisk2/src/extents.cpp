// The sectors that a disk's partition tables occupy.
#include "layout.h"
#include "trace.h"

namespace fdisk {

static constexpr const char kSourceTag[] = "fdisk2\\src\\extents";

u32 GetLayoutExtents(const DRIVE_LAYOUT_INFORMATION* layout, const DRIVE_LAYOUT_INFORMATION_EX* layoutEx,
                     u8 shift, api::IDeviceRWBlock*, api::IMemoryManager*, u32 logCookie,
                     FDISK_EXTENTS* extents, u32 capacity) {
    const u64 sector = 1ull << shift;
    AddExtent(extents, capacity, 0, sector);
    if (layout != nullptr) {
        for (u32 i = 0; i < layout->PartitionCount; ++i) {
            const PARTITION_INFORMATION& entry = layout->PartitionEntry[i];
            if (IsExtendedType(entry.PartitionType))
                AddExtent(extents, capacity, static_cast<u64>(entry.StartingOffset), sector);
        }
        return TARN_OK;
    }
    if (layoutEx == nullptr) return TARN_OK;
    switch (layoutEx->PartitionStyle) {
        case PARTITION_STYLE_MBR:
            for (u32 i = 0; i < layoutEx->PartitionCount; ++i) {
                const PARTITION_INFORMATION_EX& entry = layoutEx->PartitionEntry[i];
                if (IsExtendedType(entry.Mbr.PartitionType))
                    AddExtent(extents, capacity, static_cast<u64>(entry.StartingOffset), sector);
            }
            return TARN_OK;
        case PARTITION_STYLE_RAW:
            FDiskTrace(logCookie, "Raw disk");
            return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        default:
            return TARN_OK;
    }
}

}  // namespace fdisk

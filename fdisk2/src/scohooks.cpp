// SCO divisions as seen by the MBR disk item while the reader is not built: none.
#include "scohooks.h"

#include <cstring>

namespace fdisk {

u32 ReadScoDivision(api::IDeviceRWBlock*, api::IMemoryManager*, u32, u32,
                    u8 (*records)[kScoRecordSize]) {
    if (records != nullptr) std::memset(records, 0, 4 * kScoRecordSize);
    return TARN_OK;
}

CMbrPartItem* CreateScoItem(CMbrDiskItem*, const PARTITION_INFORMATION&, u32, const u8*) {
    return nullptr;
}

}  // namespace fdisk

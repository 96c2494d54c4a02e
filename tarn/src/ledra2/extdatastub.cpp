// Placeholder bodies of the inode's data operations until block maps, inline data and
// extent trees arrive: every data request is refused, and an inode without an extent tree
// object has nothing to store or release.
#include "ledra2/extinode.h"

namespace TARN::Ledra2 {

u32 CLedraInode::ReadWrite(u64, u32* done, void*, u32, bool, bool) {
    if (done != nullptr) *done = 0;
    return TARN_ERR_NOT_IMPLEMENTED;
}

u32 CLedraInode::MapBlocks(u64, u32, u64*, u32* runLength, bool, bool*) {
    if (runLength != nullptr) *runLength = 0;
    return TARN_ERR_NOT_IMPLEMENTED;
}

u32 CLedraInode::SetSize(u64) {
    return TARN_ERR_NOT_IMPLEMENTED;
}

// A resident inode has no blocks to free.
u32 CLedraInode::TruncateBlocks(u32) {
    return IsResident() ? TARN_OK : TARN_ERR_NOT_IMPLEMENTED;
}

u32 CLedraInode::StoreExtentTree() {
    return TARN_OK;
}

void CLedraInode::ReleaseExtentTree() {}

}  // namespace TARN::Ledra2

// The volume's mount thread: prepared by the file-system side, started here, and waited
// for until the volume is mounted or the thread has ended.
#include "CDiskTree.h"
#include "CLogger.h"
#include "CVolume.h"
#include "MounterPipe.h"

u32 CVolume::startMountThread(api::IDeviceRWBlock* device, std::u16string_view, u8, const DefaultOwnerMode&) {
    // The file-system side of a mount is not part of this build yet.
    device->Release();
    CLogger::instance()->log(0, 0, LOG_B_ERROR, "Thread was not created\n");
    return MOUNTER_STATUS_FAILED;
}

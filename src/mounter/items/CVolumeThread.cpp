// The volume's mount thread: the file-system side prepares the mount (initFileSystem),
// the thread serves it (tarn_thread) until it is unmounted, and the volume waits until
// the volume is mounted or the thread has ended.
#include "CDiskTree.h"
#include "CLogger.h"
#include "CVolume.h"
#include "MounterPipe.h"
#include "mounter/tarn_thread.h"

u32 CVolume::startMountThread(api::IDeviceRWBlock* device, std::u16string_view mountPoint, u8 readOnly,
                              const DefaultOwnerMode& owner) {
    auto mounted = std::make_shared<CMountedEvent>();
    MountContext* context = nullptr;
    OwnerMode mode{owner.uid, owner.gid, owner.mode};
    // The device is the mount's from here on, whatever the outcome.
    u32 result = initFileSystem(std::u16string(mountPoint), mounted, mode, device, &context, &m_EngineFlags);
    if (result != MOUNTER_STATUS_OK || context == nullptr)
        return result != MOUNTER_STATUS_OK ? result : MOUNTER_STATUS_FAILED;
    auto gate = std::make_shared<CVolumeFlushGate>();
    gate->open(context->volume);
    context->flushGate = gate;
    auto thread = std::make_shared<CMountThread>();
    if (!CMountThread::start(thread, [context] { return tarn_thread(context); })) {
        CLogger::instance()->log(0, 0, LOG_B_ERROR,
                                 "#####ERROR( src\\mounter\\items\\CVolume line 484 ): Thread was not created\n");
        delete context;
        return MOUNTER_STATUS_FAILED;
    }
    // The event is set by the Mounted callback and closed with the context when the
    // thread ends first.
    if (mounted->wait()) {
        std::u16string point(mountPoint);
        CLogger::instance()->logW(0, 0, LOG_B_SERVICE, u"Volume is mounted( Mount point - %s; isReadOnly - %d )\n",
                                  point.c_str(), static_cast<int>(readOnly));
        m_hMountThread = thread;
        m_pFlushGate = gate;
        return MOUNTER_STATUS_OK;
    }
    thread->waitEnded();
    u32 code = thread->exitCode();
    CLogger::instance()->log(0, 0, LOG_B_SERVICE, "Volume is not mounted. Error code is %d\n", static_cast<int>(code));
    return code;
}

u32 CVolume::flush() {
    if (!m_Mounted || !m_pFlushGate) return MOUNTER_STATUS_NOT_MOUNTED;
    return NT_SUCCESS(m_pFlushGate->flush()) ? MOUNTER_STATUS_OK : MOUNTER_STATUS_FAILED;
}

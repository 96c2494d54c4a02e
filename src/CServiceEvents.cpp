// Device and power events of the main service: disks that arrive are read into the tree
// and disks that go are taken out of it, each on a short-lived worker that ends with a
// change notification; before the machine sleeps or enters away mode everything is
// unmounted, and after it wakes the auto-mount rules run again.
#include <cstring>
#include <system_error>

#include "CLogger.h"
#include "CNotifyServer.h"
#include "CService.h"

using namespace platform;

namespace {

CLogger* logger() { return CLogger::instance(); }

void Info(const char* text) { logger()->log(0, 0, LOG_B_SERVICE, "%s", text); }

// The longest interface name taken from an arrival record.
constexpr u32 kMaxInterfaceName = 32767;

// The header of an event record, or false for none.
bool RecordHead(const void* eventData, DEV_BROADCAST_HDR* head) {
    if (eventData == nullptr) return false;
    std::memcpy(head, eventData, sizeof *head);
    return true;
}

// A drive record whose size covers the fields read here.
bool HandleRecord(const void* eventData, DEV_BROADCAST_HANDLE* record) {
    DEV_BROADCAST_HDR head;
    if (!RecordHead(eventData, &head) || head.dbch_devicetype != DBT_DEVTYP_HANDLE ||
        head.dbch_size < offsetof(DEV_BROADCAST_HANDLE, dbch_nameoffset))
        return false;
    std::memset(record, 0, sizeof *record);
    std::memcpy(record, eventData, offsetof(DEV_BROADCAST_HANDLE, dbch_nameoffset));
    return true;
}

void NotifyAll(const std::vector<INotification*>& listeners) {
    for (INotification* listener : listeners) listener->notify(NOTIFY_EVENT_TREE_READY);
}

}  // namespace

bool CService::startWorker(std::function<void()> work, bool wait) {
    {
        std::lock_guard<std::mutex> hold(m_WorkerLock);
        ++m_Workers;
    }
    auto body = [this, work = std::move(work)] {
        work();
        std::lock_guard<std::mutex> hold(m_WorkerLock);
        --m_Workers;
        m_WorkersChanged.notify_all();
    };
    try {
        std::thread worker(body);
        if (wait) worker.join();
        else worker.detach();
        return true;
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> hold(m_WorkerLock);
        --m_Workers;
        m_WorkersChanged.notify_all();
        return false;
    }
}

void CService::waitForDeviceWorkers() {
    std::unique_lock<std::mutex> hold(m_WorkerLock);
    m_WorkersChanged.wait(hold, [this] { return m_Workers == 0; });
}

void CService::deviceEventHandler(u32 eventType, void* eventData) {
    CFunctionTrace trace("CService::deviceEventHandler()", 0, LOG_B_SERVICE);
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    // Once the stop has begun no disk comes or goes: the stop sequence takes the tree away.
    if (stopping()) return;
    switch (eventType) {
        case DBT_DEVICEARRIVAL:
            Info("DBT_DEVICEARRIVAL\n");
            onDeviceArrival(eventData, m_Listeners);
            break;
        case DBT_DEVICEQUERYREMOVE:
            Info("DBT_DEVICEQUERYREMOVE\n");
            onDeviceQueryRemove(eventData, &m_Listeners);
            break;
        case DBT_DEVICEQUERYREMOVEFAILED:
            Info("DBT_DEVICEQUERYREMOVEFAILED\n");
            break;
        case DBT_DEVICEREMOVEPENDING:
            Info("DBT_DEVICEREMOVEPENDING\n");
            break;
        case DBT_DEVICEREMOVECOMPLETE:
            Info("DBT_DEVICEREMOVECOMPLETE\n");
            onDeviceRemoveComplete(eventData, &m_Listeners);
            break;
        case DBT_CUSTOMEVENT:
            onCustomEvent(eventData, &m_Listeners);
            break;
        default:
            break;
    }
}

void CService::onDeviceArrival(void* eventData, const std::vector<INotification*>& listeners) {
    DEV_BROADCAST_HDR head;
    if (!RecordHead(eventData, &head)) {
        logger()->log(0, 0, LOG_B_SERVICE, "#####ERROR( src\\CService line 926 ): pEventData is nullptr\n");
        return;
    }
    constexpr size_t kNameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    if (head.dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE || head.dbch_size < kNameOffset) return;
    DEV_BROADCAST_DEVICEINTERFACE_W record;
    std::memcpy(&record, eventData, kNameOffset);
    if (!(record.dbcc_classguid == GUID_DEVINTERFACE_DISK)) return;
    // The name ends at its terminator, and never past the record's size.
    size_t units = (head.dbch_size - kNameOffset) / sizeof(char16_t);
    if (units > kMaxInterfaceName) units = kMaxInterfaceName;
    const u8* name = static_cast<const u8*>(eventData) + kNameOffset;
    auto* job = new AttachDeviceJob;
    for (size_t i = 0; i < units; ++i) {
        char16_t unit;
        std::memcpy(&unit, name + i * sizeof unit, sizeof unit);
        if (unit == 0) break;
        job->devicePath += unit;
    }
    job->listeners = listeners;
    if (!startWorker([job] { (void)attachDeviceThread(job); }, false)) delete job;
}

namespace {

// A drive's removal: its groups go on a detach worker, which the query waits for.
void OnRemoval(CService* service, void* eventData, std::vector<INotification*>* listeners, const char* missing,
               bool wait) {
    if (eventData == nullptr) {
        logger()->log(0, 0, LOG_B_SERVICE, "%s", missing);
        return;
    }
    DEV_BROADCAST_HANDLE record;
    if (!HandleRecord(eventData, &record)) return;
    service->startDetachThread(record.dbch_handle, true, listeners, wait);
}

}  // namespace

void CService::onDeviceQueryRemove(void* eventData, std::vector<INotification*>* listeners) {
    OnRemoval(this, eventData, listeners, "#####ERROR( src\\CService line 991 ): pEventData is nullptr\n", true);
}

void CService::onDeviceRemoveComplete(void* eventData, std::vector<INotification*>* listeners) {
    OnRemoval(this, eventData, listeners, "#####ERROR( src\\CService line 974 ): pEventData is nullptr\n", false);
}

void CService::onCustomEvent(void* eventData, std::vector<INotification*>* listeners) {
    if (eventData == nullptr) {
        logger()->log(0, 0, LOG_B_SERVICE, "#####ERROR( src\\CService line 1008 ): pEventData is nullptr\n");
        return;
    }
    DEV_BROADCAST_HANDLE record;
    if (!HandleRecord(eventData, &record)) return;
    if (record.dbch_eventguid == GUID_IO_MEDIA_ARRIVAL) {
        Info("device event: GUID_IO_MEDIA_ARRIVAL\n");
        auto* job = new AttachDeviceJob;
        job->device = record.dbch_handle;
        job->listeners = *listeners;
        if (!startWorker([job] { (void)attachDeviceThread(job); }, false)) delete job;
    } else if (record.dbch_eventguid == GUID_IO_MEDIA_REMOVAL) {
        Info("device event: GUID_IO_MEDIA_REMOVAL\n");
        // The drive stays registered for its next medium.
        startDetachThread(record.dbch_handle, false, listeners, true);
    }
}

void CService::startDetachThread(DriveHandle device, bool close, std::vector<INotification*>* listeners, bool wait) {
    auto* job = new DetachDeviceJob;
    job->device = device;
    job->close = close ? 1 : 0;
    job->listeners = listeners;
    if (!startWorker([job] { (void)detachDeviceThread(job); }, wait)) delete job;
}

u32 CService::attachDeviceThread(AttachDeviceJob* job) {
    CDiskManager* manager = CDiskManager::instance();
    if (job->device != INVALID_DRIVE_HANDLE) {
        // The handle is the one the drive was registered with; a remove that came first
        // has closed it, and then it names nothing any more.
        std::lock_guard<std::recursive_mutex> hold(manager->lock());
        u32 number = 0;
        if (manager->findDeviceByHandle(job->device, &number))
            manager->attachDevice(job->device);
        else
            logger()->log(0, 0, LOG_B_SERVICE, "This disk HANDLE is not registered\n");
    } else {
        manager->attachDevice(job->devicePath);
    }
    NotifyAll(job->listeners);
    delete job;
    return 0;
}

u32 CService::detachDeviceThread(DetachDeviceJob* job) {
    if (job->device != INVALID_DRIVE_HANDLE) {
        CDiskManager::instance()->detachDevice(job->device, job->close != 0);
        if (job->listeners != nullptr) NotifyAll(*job->listeners);
    }
    delete job;
    return 0;
}

u32 CService::powerEventHandler(u32 eventType, void* eventData) {
    CFunctionTrace trace("CService::powerEventHandler", 0, LOG_B_SERVICE);
    CDiskManager* manager = CDiskManager::instance();
    switch (eventType) {
        case PBT_APMQUERYSUSPEND:
        case PBT_APMSUSPEND: {
            // Windows waits about two seconds for this answer and then sleeps whatever it
            // is (and no longer asks first): what was written is made durable before the
            // unmount, which may take longer, so a disk pulled during sleep loses nothing.
            m_ResumedSinceSuspend = false;
            (void)manager->flushMounted();
            u32 result = manager->unmount(kPowerUnmountTimeout);
            if (result == 0) CNotifyServer::instance()->notify(NOTIFY_EVENT_TREE_READY);
            return result;
        }
        case PBT_POWERSETTINGCHANGE: {
            if (eventData == nullptr) return 0;
            POWERBROADCAST_SETTING setting;
            std::memcpy(&setting, eventData, offsetof(POWERBROADCAST_SETTING, Data));
            if (!(setting.PowerSetting == GUID_SYSTEM_AWAYMODE) || setting.DataLength != sizeof(u32)) return 0;
            u32 value = 0;
            std::memcpy(&value, static_cast<const u8*>(eventData) + offsetof(POWERBROADCAST_SETTING, Data), sizeof value);
            if (value != 1) return 0;
            // Away mode ends in sleep: the next wake mounts again.
            m_ResumedSinceSuspend = false;
            (void)manager->flushMounted();
            u32 result = manager->unmount(kPowerUnmountTimeout);
            if (result == 0) {
                CNotifyServer::instance()->notify(NOTIFY_EVENT_TREE_READY);
                SetEvent(m_ReleaseAwayModeEvent);
            }
            return result;
        }
        case PBT_APMRESUMEAUTOMATIC:
        case PBT_APMRESUMESUSPEND:
            // Every wake brings PBT_APMRESUMEAUTOMATIC, one the user made also
            // PBT_APMRESUMESUSPEND: the volumes are mounted again once per wake.
            if (m_ResumedSinceSuspend) return 0;
            [[fallthrough]];
        case PBT_APMQUERYSUSPENDFAILED:
        case PBT_APMRESUMECRITICAL:
            // Power events come one at a time with the stop: once it has come, nothing is
            // mounted again behind the stop sequence's unmount.
            if (stopping()) return 0;
            m_ResumedSinceSuspend = true;
            (void)manager->mount();
            CNotifyServer::instance()->notify(NOTIFY_EVENT_TREE_READY);
            SetEvent(m_RequireAwayModeEvent);
            return 0;
        default:
            return 0;
    }
}

// Called under the disk manager's lock: the service lock is not taken here, since a
// device event holds it while it waits for a worker that needs the disk manager's.
bool CService::registerDrive(u32, DriveHandle device, void** notification) {
    DEV_BROADCAST_HANDLE filter = {};
    filter.dbch_size = sizeof filter;
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = device;
    HDEVNOTIFY made = RegisterDeviceNotification(m_hStatus, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
    *notification = made;
    return made != nullptr;
}

void CService::unregisterDrive(void* notification) {
    (void)UnregisterDeviceNotification(static_cast<HDEVNOTIFY>(notification));
}

// The main service's life: start, run, the start-up worker, status reports and the stop.
#include "CService.h"

#include <system_error>

#include "CLogger.h"
#include "CNotifyServer.h"
#include "DokanMounter.h"
#include "PipeCommands.h"
#include "platform/dokan.h"

using namespace platform;

namespace {

CLogger* logger() { return CLogger::instance(); }

std::mutex& InstanceLock() {
    static std::mutex lock;
    return lock;
}

// Made and read under InstanceLock. Nothing here deletes it, so the pointers that instance hands
// out stay good across dispatcher runs.
CService* gService = nullptr;

}  // namespace

// The lock covers both the test and the creation, so two threads that come first at the same time
// still get one object.
CService* CService::instance() {
    std::lock_guard<std::mutex> hold(InstanceLock());
    if (gService == nullptr) gService = new CService;
    return gService;
}

CService::CService() {
    m_Status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    m_Status.dwCurrentState = SERVICE_STOPPED;
    m_Status.dwControlsAccepted = kControlsAccepted;
    m_Status.dwWaitHint = kWaitHint;
    std::u16string_view name = kServiceName;
    // The 14 units of the name fill indexes 0 to 13 of a zeroed array, so index 14 stays 0 and
    // ends the string.
    for (size_t i = 0; i < name.size(); ++i) m_ServiceName[i] = name[i];
    // The first three events reset themselves when a wait takes them, so each signal is used up by
    // one pass of the run loop. The stop signal stays set, so the start-up worker and the device
    // and power handlers can all test it.
    m_ShutdownEvent = CreateEvent(false, false);
    m_ReleaseAwayModeEvent = CreateEvent(false, false);
    m_RequireAwayModeEvent = CreateEvent(false, false);
    m_StopSignal = CreateEvent(true, false);
}

int CService::start() {
    CService* service = instance();
    if (service == nullptr) {
        logger()->log(0, 0, LOG_B_ERROR,
                      "#####ERROR( src\\CService line 1199 ): Can't start service. CService object is nullptr\n");
        return 1;
    }
    // Both services live in this one process, which is why the status type is
    // SERVICE_WIN32_SHARE_PROCESS. The null pair marks the end of the table.
    SERVICE_TABLE_ENTRYW table[] = {
        {DokanMounter::kServiceName, DokanMounter::serviceMain},
        {service->m_ServiceName, CService::serviceMain},
        {nullptr, nullptr},
    };
    u32 result = StartServiceCtrlDispatcher(table);
    if (result != ERROR_SUCCESS) {
        logger()->log(0, 0, LOG_B_ERROR, "#####ERROR( src\\CService line 1212 ): Can't start service. Error - 0x%x\n",
                      result);
        return 1;
    }
    return 0;
}

// A fresh run: the object outlives the dispatcher, so what an earlier run left is reset.
void CService::resetForStart() {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    m_Status = SERVICE_STATUS{};
    m_Status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    m_Status.dwCurrentState = SERVICE_START_PENDING;
    m_Status.dwControlsAccepted = kControlsAccepted;
    m_Status.dwWaitHint = kWaitHint;
    // run adds the notify server again; without the clearing, a second run would tell it of each
    // change twice.
    m_Listeners.clear();
    ResetEvent(m_ShutdownEvent);
    ResetEvent(m_ReleaseAwayModeEvent);
    ResetEvent(m_RequireAwayModeEvent);
    // Left set from an earlier stop, this would make the start-up worker return before it builds
    // the tree, and device events would be ignored.
    ResetEvent(m_StopSignal);
}

void CService::serviceMain(u32, char16_t**) {
    CService* self = instance();
    // Comes before the registration: controls can arrive as soon as the handler is known, and a
    // reset after that could wipe out a stop.
    self->resetForStart();
    u32 error = ERROR_SUCCESS;
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerEx(self->m_ServiceName, controlHandler, self, &error);
    if (handle == nullptr) {
        logger()->log(0, 0, LOG_B_ERROR,
                      "#####ERROR( src\\CService line 1230 ): RegisterServiceCtrlHandlerEx failed. Error code is 0x%X\n",
                      error);
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> hold(self->m_Lock);
        self->m_hStatus = handle;
        u32 result = SetServiceStatus(handle, self->m_Status);
        if (result != ERROR_SUCCESS) {
            logger()->log(0, 0, LOG_B_ERROR,
                          "#####ERROR( src\\CService line 1238 ): SetServiceStatus failed. Error code is 0x%X\n", result);
            // One last try to report the failure. The service-specific code counts only when
            // dwWin32ExitCode is ERROR_SERVICE_SPECIFIC_ERROR, so the two are set together.
            self->m_Status.dwCurrentState = SERVICE_STOPPED;
            self->m_Status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
            self->m_Status.dwServiceSpecificExitCode = 1;
            (void)SetServiceStatus(handle, self->m_Status);
            return;
        }
    }
    self->run();
}

SERVICE_STATUS CService::status() {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    return m_Status;
}

// A failed report turns into a stop: doStop wakes the run loop, whose stop sequence reports again.
// That sequence changes only the state and the check point, so the error codes set here go out
// with its reports. doStop reports nothing itself, so the two do not call each other in circles.
void CService::reportLocked() {
    u32 result = SetServiceStatus(m_hStatus, m_Status);
    if (result == ERROR_SUCCESS) return;
    m_Status.dwCurrentState = SERVICE_STOPPED;
    m_Status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    m_Status.dwServiceSpecificExitCode = 1;
    logger()->log(0, 0, LOG_B_ERROR,
                  "#####ERROR( src\\CService line 1183 ): Something went wrong. Can't update status. Error code is %d\n",
                  static_cast<int>(result));
    doStop();
}

// For example, (-1, -1) at check point 3 reports check point 4 with the state unchanged, while
// (SERVICE_RUNNING, 0) replaces both.
void CService::setStatus(int state, int checkPoint) {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    if (checkPoint < 0) ++m_Status.dwCheckPoint;
    else m_Status.dwCheckPoint = static_cast<u32>(checkPoint);
    if (state >= 0) m_Status.dwCurrentState = static_cast<u32>(state);
    reportLocked();
}

// A stop only signals and returns; the pending and stopped states are reported by stopSequence on
// the service thread. Any other control, even one not handled here, ends with a raised check point
// and a fresh report.
u32 CService::controlHandler(u32 control, u32 eventType, void* eventData, void*) {
    CService* self = instance();
    u32 result = 0;
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            self->stop();
            return 0;
        case SERVICE_CONTROL_DEVICEEVENT:
            self->deviceEventHandler(eventType, eventData);
            break;
        case SERVICE_CONTROL_POWEREVENT:
            logger()->log(0, 0, LOG_B_SERVICE, "SERVICE_CONTROL_POWEREVENT with event type 0x%X\n", eventType);
            result = self->powerEventHandler(eventType, eventData);
            break;
        default:
            break;
    }
    // Taken only after the event is handled, so that an unmount in powerEventHandler does not hold
    // the service lock. deviceEventHandler takes it for itself.
    std::lock_guard<std::recursive_mutex> hold(self->m_Lock);
    ++self->m_Status.dwCheckPoint;
    self->reportLocked();
    return result;
}

std::vector<INotification*> CService::listeners() {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    return m_Listeners;
}

// A zero wait only polls, and the manual-reset event stays set afterwards, so asking does not use
// up the stop.
bool CService::stopping() { return WaitForSingleObject(m_StopSignal, 0) == WAIT_OBJECT_0; }

// Once past the two checks, each path ends in stopSequence, so a failed pipe or worker start still
// leads to a reported stop.
void CService::run() {
    if (m_hStatus == nullptr) {
        logger()->log(0, 0, LOG_B_ERROR, "#####ERROR( src\\CService line 730 ): Service is not initialized\n");
        return;
    }
    if (m_ShutdownEvent == INVALID_EVENT_HANDLE) {
        logger()->log(0, 0, LOG_B_ERROR, "#####ERROR( src\\CService line 738 ): Shut down event is not initialized\n");
        return;
    }

    {
        std::lock_guard<std::recursive_mutex> hold(m_Lock);
        u32 error = ERROR_SUCCESS;
        DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = GUID_DEVINTERFACE_USB_DEVICE;
        m_hUsbNotify = RegisterDeviceNotification(m_hStatus, &filter, DEVICE_NOTIFY_SERVICE_HANDLE, &error);
        if (m_hUsbNotify == nullptr)
            logger()->log(0, 0, LOG_B_ERROR,
                          "#####ERROR( src\\CService line 752 ): Can not register service for catching usb device "
                          "events. Error code is %d\n",
                          static_cast<int>(error));
        // The same filter serves again with another class. onDeviceArrival drops records of
        // classes other than this one, so this registration is what brings new disks into the
        // tree.
        filter.dbcc_classguid = GUID_DEVINTERFACE_DISK;
        m_hDiskNotify = RegisterDeviceNotification(m_hStatus, &filter, DEVICE_NOTIFY_SERVICE_HANDLE, &error);
        if (m_hDiskNotify == nullptr)
            logger()->log(0, 0, LOG_B_ERROR,
                          "#####ERROR( src\\CService line 764 ): Can not register service for catching disk device "
                          "events. Error code is %d\n",
                          static_cast<int>(error));
        m_hAwayModeNotify = RegisterPowerSettingNotification(m_hStatus, GUID_SYSTEM_AWAYMODE, DEVICE_NOTIFY_SERVICE_HANDLE);
        // ES_CONTINUOUS keeps the request in force for the calling thread until that thread
        // changes it. The power handler runs on another thread, so it sets events and lets the
        // loop below make the later calls here.
        if (m_hAwayModeNotify != nullptr)
            (void)SetThreadExecutionState(ES_CONTINUOUS | ES_AWAYMODE_REQUIRED | ES_SYSTEM_REQUIRED);
    }

    // The disk manager is made here, before any thread that asks for it exists: its
    // accessor takes no lock, and the stop sequence and the worker would otherwise race
    // to make two.
    (void)CDiskManager::instance();
    CommandCallbacks callbacks = pipeCommandCallbacks();
    CNotifyServer* server = CNotifyServer::instance();
    bool workerStarted = false;
    if (server->create(kMounterPipeName, callbacks)) {
        {
            std::lock_guard<std::recursive_mutex> hold(m_Lock);
            m_Listeners.push_back(server);
        }
        try {
            // Assigning over a joinable std::thread would terminate the process; the join in
            // stopSequence leaves the member free for the next run.
            m_StartupThread = std::thread(startupThread, this);
            workerStarted = true;
        } catch (const std::system_error& error) {
            workerStarted = false;
            logger()->log(0, 0, LOG_B_ERROR,
                          ERROR_LINE("src\\CService") "The start-up worker cannot be started (%s): the service stops\n",
                          error.what());
        }
    } else {
        logger()->log(0, 0, LOG_B_ERROR,
                      ERROR_LINE("src\\CService") "The command pipe cannot be created. Error code is %u: the service "
                                                   "stops\n",
                      server->createError());
    }

    if (workerStarted) {
        // Reported without waiting for the worker, whose wait for the driver and tree building may
        // take many seconds.
        setStatus(SERVICE_RUNNING, 0);
        // Only the events that exist are waited on: a missing away-mode event neither
        // spins the wait nor delays the stop.
        EventHandle events[3];
        u32 count = 0;
        // The shutdown event was checked above, so count is at least 1. It also stands first, and
        // the wait gives the lowest signalled index, so a stop wins over away-mode changes. If the
        // release event is missing, the require event moves to index 1, which is why the loop
        // compares handles and not positions.
        for (EventHandle event : {m_ShutdownEvent, m_ReleaseAwayModeEvent, m_RequireAwayModeEvent})
            if (event != INVALID_EVENT_HANDLE) events[count++] = event;
        for (;;) {
            u32 which = WaitForMultipleObjects(count, events, kRunWait);
            // Tested before the range check, because WAIT_TIMEOUT is itself larger than count and
            // would end the loop. What the next line catches is a failed wait, which leads to the
            // stop sequence.
            if (which == WAIT_TIMEOUT) continue;
            if (which >= count) break;
            EventHandle event = events[which];
            if (event == m_ShutdownEvent) break;
            if (event == m_ReleaseAwayModeEvent) (void)SetThreadExecutionState(ES_CONTINUOUS);
            if (event == m_RequireAwayModeEvent)
                (void)SetThreadExecutionState(ES_CONTINUOUS | ES_AWAYMODE_REQUIRED | ES_SYSTEM_REQUIRED);
        }
    }
    stopSequence(workerStarted);
}

void CService::stopSequence(bool workerStarted) {
    {
        // Held for the report alone: during the long waits below, the control handler can still
        // take the lock and answer.
        std::lock_guard<std::recursive_mutex> hold(m_Lock);
        m_Status.dwCurrentState = SERVICE_STOP_PENDING;
        m_Status.dwCheckPoint = 0;
        reportLocked();
    }
    // A stop that came before the pipe was made had its release undone by the pipe's
    // creation: released once more, the worker's server ends at once.
    CNotifyServer::instance()->shutDown();
    // Device workers that are still running would rebuild or mount what the stop takes
    // away: they end first.
    waitForDeviceWorkers();
    CDiskManager* manager = CDiskManager::instance();
    (void)manager->unmount(CMountThread::kInfinite);
    manager->clearTree();
    // After the join the worker can no longer build the tree or serve the pipe, so the second
    // unmount and the closing of the pipe must come later.
    if (workerStarted && m_StartupThread.joinable()) m_StartupThread.join();
    // The worker may have built the tree while the stop ran: nothing stays mounted.
    (void)manager->unmount(CMountThread::kInfinite);
    manager->clearTree();
    // Nothing is mounted and nothing will be: the Dokan library gives back what it holds.
    DokanShutdown();
    // Nobody serves the pipe any more: it leaves the machine.
    CNotifyServer::instance()->close();
    // The stopped state goes out last, since after it the service manager may let the process end
    // or start a new run on this same object.
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    m_Status.dwCurrentState = SERVICE_STOPPED;
    m_Status.dwCheckPoint = 0;
    reportLocked();
}

void CService::startupThread(CService* service) {
    CDiskManager* manager = CDiskManager::instance();
    // Set before createTree, so that drives found while the tree is built can be registered for
    // their events through this service.
    manager->setDriveNotifications(service);

    // The driver's service is named after the library's generation ("Dokan2" for 2.x).
    const std::u16string driver = DokanDriverServiceName();
    // At most 64 pauses of 100 ms, about 6.4 seconds. A failed query counts as not running yet,
    // and when the checks run out the tree is built all the same.
    for (u32 check = 0; check < kDokanChecks; ++check) {
        SERVICE_STATUS dokan;
        if (QueryServiceStatus(driver, &dokan) == ERROR_SUCCESS && dokan.dwCurrentState == SERVICE_RUNNING) break;
        // The pause ends early for a stop.
        if (WaitForSingleObject(service->m_StopSignal, kDokanPause) == WAIT_OBJECT_0) break;
    }

    if (service->stopping()) return;
    manager->createTree();
    CNotifyServer::instance()->notify(NOTIFY_EVENT_TREE_READY);
    // Building the tree can take a while; if a stop came meanwhile, the pipe is not served and
    // stopSequence takes the tree away after the join.
    if (service->stopping()) return;
    CNotifyServer::instance()->run();
}

void CService::stop() {
    CFunctionTrace trace("CService::stop()", 0, LOG_B_SERVICE);
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    doStop();
}

// Only signals and unregisters, so the control handler returns soon and the unmounting is left to
// the service thread. It may run more than once, and from callers that already hold the lock,
// which therefore has to be recursive.
void CService::doStop() {
    CFunctionTrace trace("CService::doStop", 0, LOG_B_SERVICE);
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    // Set before the shutdown event, so stopping() is already true when the run loop wakes. Device
    // events test it under this same lock, so none starts a new worker once the stop sequence
    // waits for the running ones.
    SetEvent(m_StopSignal);
    SetEvent(m_ShutdownEvent);
    CNotifyServer::instance()->shutDown();
    if (m_hUsbNotify != nullptr) (void)UnregisterDeviceNotification(m_hUsbNotify);
    if (m_hDiskNotify != nullptr) (void)UnregisterDeviceNotification(m_hDiskNotify);
    if (m_hAwayModeNotify != nullptr) (void)UnregisterPowerSettingNotification(m_hAwayModeNotify);
    // Cleared so that a second call does not unregister the same handles again.
    m_hUsbNotify = nullptr;
    m_hDiskNotify = nullptr;
    m_hAwayModeNotify = nullptr;
    CNotifyServer::instance()->notify(NOTIFY_EVENT_STOPPING);
}

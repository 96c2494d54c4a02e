// The main service "VelmoraMounter": its status reports, its control handler, the run
// loop on the service thread, the start-up worker that waits for the driver, builds the
// disk tree and then serves the command pipe, and the stop sequence. Device and power
// events (CServiceEvents.cpp) add and take away disks, and unmount before sleep.
//
// One process-wide object. The service lock guards status reports, device events and the
// stop; power events run without it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CDiskManager.h"
#include "CServer.h"
#include "platform/devices.h"
#include "platform/events.h"
#include "platform/power.h"
#include "platform/services.h"

class CService : public IDriveNotifications {
public:
    static constexpr char16_t kServiceName[] = u"VelmoraMounter";
    static constexpr u32 kControlsAccepted = 0x45;  // stop, shutdown, power events
    static constexpr u32 kWaitHint = 30000;
    // The wait for the driver: checks, and the pause after each failed one.
    static constexpr u32 kDokanChecks = 64;
    static constexpr u32 kDokanPause = 100;
    static constexpr u32 kRunWait = 1000;

    // The process-wide object, made on first use.
    static CService* instance();

    // Runs the dispatcher with "DokanMounter" and this service; 0 when it ran, 1 when it
    // could not start.
    static int start();
    static void serviceMain(u32 argc, char16_t** argv);
    static u32 controlHandler(u32 control, u32 eventType, void* eventData, void* context);

    void run();
    static void startupThread(CService* service);

    // A negative state keeps the current one; a negative check point increments it.
    void setStatus(int state, int checkPoint);
    void stop();
    void doStop();

    // Device and power events.
    void deviceEventHandler(u32 eventType, void* eventData);
    u32 powerEventHandler(u32 eventType, void* eventData);
    void onDeviceArrival(void* eventData, const std::vector<INotification*>& listeners);
    void onDeviceQueryRemove(void* eventData, std::vector<INotification*>* listeners);
    void onDeviceRemoveComplete(void* eventData, std::vector<INotification*>* listeners);
    void onCustomEvent(void* eventData, std::vector<INotification*>* listeners);
    void startDetachThread(platform::DriveHandle device, bool close, std::vector<INotification*>* listeners,
                           bool wait);

    struct AttachDeviceJob {
        std::u16string devicePath;
        platform::DriveHandle device = platform::INVALID_DRIVE_HANDLE;  // invalid: by the path
        std::vector<INotification*> listeners;                          // a copy
    };
    struct DetachDeviceJob {
        platform::DriveHandle device = platform::INVALID_DRIVE_HANDLE;
        u8 close = 0;  // close the handle and unregister the drive
        std::vector<INotification*>* listeners = nullptr;
    };
    static u32 attachDeviceThread(AttachDeviceJob* job);
    static u32 detachDeviceThread(DetachDeviceJob* job);

    // Each drive's removal and media events come to this service (IDriveNotifications).
    bool registerDrive(u32 diskNumber, platform::DriveHandle device, void** notification) override;
    void unregisterDrive(void* notification) override;

    platform::SERVICE_STATUS status();
    // Waits until the device workers that are running have ended.
    void waitForDeviceWorkers();

private:
    CService();

    // Reported with the service lock held.
    void reportLocked();
    void resetForStart();
    void stopSequence(bool workerStarted);
    bool stopping();
    // Starts a device worker on a thread that nobody joins (wait: joined here).
    bool startWorker(std::function<void()> work, bool wait);
    std::vector<INotification*> listeners();

    std::recursive_mutex m_Lock;  // the service lock
    platform::SERVICE_STATUS m_Status;
    platform::SERVICE_STATUS_HANDLE m_hStatus = nullptr;
    char16_t m_ServiceName[260] = {};
    platform::HDEVNOTIFY m_hUsbNotify = nullptr;
    platform::HDEVNOTIFY m_hDiskNotify = nullptr;
    platform::HPOWERNOTIFY m_hAwayModeNotify = nullptr;
    std::vector<INotification*> m_Listeners;
    platform::EventHandle m_ShutdownEvent = platform::INVALID_EVENT_HANDLE;
    platform::EventHandle m_ReleaseAwayModeEvent = platform::INVALID_EVENT_HANDLE;
    // A resume event has mounted again since the last suspend (power events all come on
    // the dispatcher's thread, one at a time).
    bool m_ResumedSinceSuspend = false;
    platform::EventHandle m_RequireAwayModeEvent = platform::INVALID_EVENT_HANDLE;
    // Manual-reset: set by the stop, seen by the start-up worker between its checks (the
    // shutdown event is the run loop's).
    platform::EventHandle m_StopSignal = platform::INVALID_EVENT_HANDLE;
    std::thread m_StartupThread;

    std::mutex m_WorkerLock;
    std::condition_variable m_WorkersChanged;
    u32 m_Workers = 0;
};

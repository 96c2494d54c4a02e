// "DokanMounter": the mount-point manager of the Dokan library, the process's second
// service. The Dokan side asks it over "\\.\pipe\DokanMounter" to give a Dokan device a
// drive letter or a folder mount point and to take it away again; the driver tells it
// through its control device "\\.\Dokan" when a device goes away. It keeps the list of
// the mount points it made, and removes them, releasing their devices, when it stops.
//
// The dispatcher runs serviceMain; the main service's process lists it in its service
// table. A stop control (or stop()) ends it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dokancontrol.h"
#include "platform/events.h"
#include "platform/services.h"

class DokanMounter {
public:
    static constexpr char16_t kServiceName[] = u"DokanMounter";

    // The process-wide object, made on first use.
    static DokanMounter* instance();

    // The service entry (the dispatcher's table) and its control handler.
    static void serviceMain(u32 argc, char16_t** argv);
    static u32 controlHandler(u32 control, u32 eventType, void* eventData, void* context);

    // Signals the stop event: the service loop removes its mount points and ends.
    void stop();

    // Serves one request; the record's names must be terminated within their fields.
    void DokanControl(platform::DOKAN_CONTROL* record);

    bool DokanControlMount(char16_t letter, std::u16string_view deviceName);
    bool DokanControlUnmount(std::u16string_view mountPoint);
    bool CreateMountPoint(std::u16string_view folder, std::u16string_view deviceName);
    bool DeleteMountPoint(std::u16string_view folder);
    bool CheckDriveLetterAvailability(char16_t letter);
    void InsertMountEntry(const platform::DOKAN_CONTROL& record);
    // The entry the record names (its copy), or false.
    bool FindMountEntry(const platform::DOKAN_CONTROL& record, platform::DOKAN_CONTROL* entry);
    void FindMountPoint(platform::DOKAN_CONTROL* record);
    void DokanControlList(platform::DOKAN_CONTROL* record);
    bool ReleaseDokanDevice(std::u16string_view devicePath);

    // A copy of the entry list, in the order made.
    std::vector<platform::DOKAN_CONTROL> entries();

private:
    DokanMounter() = default;

    void run();
    void reportStatus(u32 state, u32 checkPoint, u32 waitHint);
    void serveRequest(platform::PipeHandle pipe);
    void serveNotice(platform::DokanDeviceHandle device);
    void stopSequence();
    // Whether the mount point's target names the device exactly (a forced unmount may
    // only take such a one).
    bool namesDevice(std::u16string_view mountPoint, std::u16string_view deviceName);

    std::recursive_mutex m_EntryLock;  // the mount entries
    std::vector<platform::DOKAN_CONTROL> m_Entries;
    std::mutex m_StatusLock;
    platform::SERVICE_STATUS m_Status;
    platform::SERVICE_STATUS_HANDLE m_hStatus = nullptr;
    platform::EventHandle m_StopEvent = platform::INVALID_EVENT_HANDLE;
    // The pipe while run serves it, so that a stop ends a wait on a client at once.
    std::mutex m_PipeLock;
    platform::PipeHandle m_Pipe = platform::INVALID_PIPE_HANDLE;
    void setStopped();
};

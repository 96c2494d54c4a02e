// Device notifications, between their shared part (shared/devices.cpp: the registrations
// of this process and the machine's events sent to them) and their platform's part
// (posix/ or win32/devices.cpp: the system's own registration, where there is one).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/devices.h"

namespace platform {

struct DeviceNotification {
    std::u16string service;  // the recipient's name
    u32 type = 0;            // DBT_DEVTYP_DEVICEINTERFACE or DBT_DEVTYP_HANDLE
    GUID classGuid = {};
    DriveHandle drive = INVALID_DRIVE_HANDLE;
    u32 diskNumber = 0;
    void* native = nullptr;  // the system's registration, where the platform makes one
};

namespace shared {

struct DeviceRegistrations {
    std::mutex lock;
    std::vector<DeviceNotification*> list;
};

// ---- given by the shared part ----

// The registrations of this process.
DeviceRegistrations& DeviceRegistrationsOfProcess();

// ---- given by the platform's part ----

// The system's registration for what made asks, when the recipient is the system's
// service (its result is the registration's).
[[nodiscard]] u32 RegisterSystemDeviceNotification(SERVICE_STATUS_HANDLE recipient, DeviceNotification* made);
// Undoes it (under the registrations' lock).
void UnregisterSystemDeviceNotification(DeviceNotification* notification);
// Whether the disks are the machine's own (its disk list) rather than the system's.
bool DisksAreTheMachines();
// GetDeviceNumberOfPath for the system's devices.
[[nodiscard]] u32 SystemDeviceNumberOfPath(std::u16string_view path, u32* number, bool* opened);

}  // namespace shared

}  // namespace platform

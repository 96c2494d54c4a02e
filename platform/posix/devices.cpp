// Linux part of device notifications: the system has no registration of its own; the
// machine's events (shared/devices.cpp) are all there is.
#include "shared/devices.h"

namespace platform::shared {

u32 RegisterSystemDeviceNotification(SERVICE_STATUS_HANDLE, DeviceNotification*) { return ERROR_SUCCESS; }

void UnregisterSystemDeviceNotification(DeviceNotification*) {}

bool DisksAreTheMachines() { return true; }

u32 SystemDeviceNumberOfPath(std::u16string_view, u32*, bool* opened) {
    *opened = false;
    return ERROR_FILE_NOT_FOUND;
}

}  // namespace platform::shared

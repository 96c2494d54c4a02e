// Windows part of power settings and the execution state: RegisterPowerSettingNotification
// to the service's status handle under the service control manager (its power-event
// records are laid out as ours), SetThreadExecutionState. The registrations themselves
// (shared/power.cpp) are kept in both modes, so that the machine's own power events
// (platform/machinecontrol.h, in console mode) reach the services through the dispatcher.
#include "internal.h"

#include <cstddef>
#include <cstring>

#include "shared/power.h"

namespace platform {

static_assert(offsetof(POWERBROADCAST_SETTING, Data) == offsetof(::POWERBROADCAST_SETTING, Data));

namespace shared {

u32 RegisterSystemPowerSetting(SERVICE_STATUS_HANDLE recipient, const GUID& setting, void** native) {
    *native = nullptr;
    ::SERVICE_STATUS_HANDLE handle = win32::NativeStatusHandle(recipient);
    if (handle == nullptr) return ERROR_SUCCESS;  // console mode: the machine's events only
    ::GUID guid;
    std::memcpy(&guid, &setting, sizeof guid);
    *native = ::RegisterPowerSettingNotification(handle, &guid, 1 /* to a service status handle */);
    return *native == nullptr ? u32(::GetLastError()) : u32(ERROR_SUCCESS);
}

void UnregisterSystemPowerSetting(void* native) { ::UnregisterPowerSettingNotification(native); }

void TellExecutionState(u32 flags) { ::SetThreadExecutionState(flags); }

}  // namespace shared

}  // namespace platform

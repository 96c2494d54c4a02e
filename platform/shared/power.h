// Power settings and the execution state, between their shared part (shared/power.cpp:
// the registrations of this process and the machine's power events sent to the services)
// and their platform's part (posix/ or win32/power.cpp: what the system is told).
#pragma once

#include "platform/power.h"

namespace platform::shared {

// The system's registration for setting, when the recipient is the system's service
// (null otherwise); its result is the registration's.
[[nodiscard]] u32 RegisterSystemPowerSetting(SERVICE_STATUS_HANDLE recipient, const GUID& setting, void** native);
// Undoes a registration RegisterSystemPowerSetting made.
void UnregisterSystemPowerSetting(void* native);
// Tells the system the thread's new execution state.
void TellExecutionState(u32 flags);

}  // namespace platform::shared

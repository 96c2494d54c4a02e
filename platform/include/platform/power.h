// Power events of the stand-in machine, shaped like the Win32 calls and records the service
// uses (RegisterPowerSettingNotification, SetThreadExecutionState, the PBT_* event types
// and the POWERBROADCAST_SETTING record of a SERVICE_CONTROL_POWEREVENT).
//
// The machine's power events (platform/machinecontrol.h) go as power-event controls to
// every service whose last status accepts them (SERVICE_ACCEPT_POWEREVENT); a power
// setting change goes to the services registered for that setting. The execution state
// is the process's last request, also kept as the line "0xXXXXXXXX" of
// <root>/execution-state.
#pragma once

#include <cstddef>

#include "platform/guid.h"
#include "platform/services.h"
#include "tarn/types.h"

namespace platform {

enum : u32 {
    PBT_APMQUERYSUSPEND = 0x0,
    PBT_APMQUERYSUSPENDFAILED = 0x2,
    PBT_APMSUSPEND = 0x4,
    PBT_APMRESUMECRITICAL = 0x6,
    PBT_APMRESUMESUSPEND = 0x7,
    PBT_APMPOWERSTATUSCHANGE = 0xA,
    PBT_APMRESUMEAUTOMATIC = 0x12,
    PBT_POWERSETTINGCHANGE = 0x8013,
};

enum : u32 {
    ES_SYSTEM_REQUIRED = 0x1,
    ES_AWAYMODE_REQUIRED = 0x40,
    ES_CONTINUOUS = 0x80000000,
};

// {98A7F580-01F7-48AA-9C0F-44352C29E5C0}
constexpr GUID GUID_SYSTEM_AWAYMODE = {0x98A7F580, 0x01F7, 0x48AA,
                                       {0x9C, 0x0F, 0x44, 0x35, 0x2C, 0x29, 0xE5, 0xC0}};

struct POWERBROADCAST_SETTING {
    GUID PowerSetting;
    u32 DataLength;
    u8 Data[1];
};
static_assert(offsetof(POWERBROADCAST_SETTING, Data) == 20);

struct PowerNotification;
using HPOWERNOTIFY = PowerNotification*;

// Registers the service for changes of one power setting (flags must be
// DEVICE_NOTIFY_SERVICE_HANDLE, 1). Null with *error set for a null recipient.
HPOWERNOTIFY RegisterPowerSettingNotification(SERVICE_STATUS_HANDLE recipient, const GUID& setting,
                                              u32 flags, u32* error = nullptr);
bool UnregisterPowerSettingNotification(HPOWERNOTIFY notification);

// Records the request; returns the previous one.
u32 SetThreadExecutionState(u32 flags);
// The last request of this process (0 before any).
u32 CurrentExecutionState();

// The machine's side: the event to every service that accepts power events, or the
// setting's new u32 value to those registered for it. *result (when given) receives the
// last non-zero handler answer (0 when all answered 0).
[[nodiscard]] u32 BroadcastPowerEvent(u32 eventType, u32* result = nullptr);
[[nodiscard]] u32 BroadcastPowerSetting(const GUID& setting, u32 value, u32* result = nullptr);

}  // namespace platform

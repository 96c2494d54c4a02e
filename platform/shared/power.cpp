// Power settings and the execution state, alike on every platform: the registrations of
// this process, and the machine's power events sent to the services through the
// dispatcher. What the system is told is the platform's (posix/ or win32/power.cpp).
#include "shared/power.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Keeps this process's power-setting registrations in a list behind a mutex and its last execution
// state in an atomic, and turns machine events into SERVICE_CONTROL_POWEREVENT controls. A
// registration ties a service's name to a setting. A setting change goes to the services
// registered for it, while a plain event goes to those whose status says they accept power events.
// Both paths end in Deliver, which gathers the handlers' answers.
struct PowerNotification {
    std::u16string service;
    GUID setting = {};
    void* native = nullptr;  // the system's registration, where the platform makes one
};

namespace {

struct Registrations {
    std::mutex lock;
    std::vector<PowerNotification*> list;
};

Registrations& Instance() {
    static Registrations registrations;
    return registrations;
}

std::atomic<u32> gExecutionState{0};

// Only a nonzero answer to a control that succeeded replaces *result, so the last such answer
// wins: answers 0, 5, 0 leave 5.
void Deliver(const std::u16string& service, u32 eventType, const std::vector<u8>& data, u32* result) {
    u32 answer = 0;
    if (ControlService(service, SERVICE_CONTROL_POWEREVENT, eventType, data, &answer) == ERROR_SUCCESS &&
        answer != 0 && result != nullptr)
        *result = answer;
}

}  // namespace

HPOWERNOTIFY RegisterPowerSettingNotification(SERVICE_STATUS_HANDLE recipient, const GUID& setting, u32 flags,
                                              u32* error) {
    u32 failure = recipient == nullptr ? u32(ERROR_INVALID_HANDLE)
                  : flags != 1         ? u32(ERROR_INVALID_PARAMETER)
                                       : u32(ERROR_SUCCESS);
    void* native = nullptr;
    // The system is asked before a record exists, so a refusal leaves nothing in the list to undo.
    if (failure == ERROR_SUCCESS) failure = shared::RegisterSystemPowerSetting(recipient, setting, &native);
    if (error != nullptr) *error = failure;
    if (failure != ERROR_SUCCESS) return nullptr;
    auto* made = new PowerNotification;
    made->service = ServiceNameOf(recipient);
    made->setting = setting;
    made->native = native;
    Registrations& r = Instance();
    std::lock_guard<std::mutex> hold(r.lock);
    r.list.push_back(made);
    return made;
}

bool UnregisterPowerSettingNotification(HPOWERNOTIFY notification) {
    Registrations& r = Instance();
    std::lock_guard<std::mutex> hold(r.lock);
    for (auto it = r.list.begin(); it != r.list.end(); ++it) {
        // The handle is compared before it is dereferenced, so a null, unknown or already removed
        // one just yields false.
        if (*it != notification) continue;
        if (notification->native != nullptr) shared::UnregisterSystemPowerSetting(notification->native);
        delete notification;
        r.list.erase(it);
        return true;
    }
    return false;
}

u32 SetThreadExecutionState(u32 flags) {
    // One atomic swap, so each of two racing callers gets exactly the value it replaced. The first
    // call returns 0.
    u32 previous = gExecutionState.exchange(flags);
    shared::TellExecutionState(flags);
    return previous;
}

u32 CurrentExecutionState() { return gExecutionState.load(); }

u32 BroadcastPowerEvent(u32 eventType, u32* result) {
    if (result != nullptr) *result = 0;
    for (const std::u16string& name : DispatchedServiceNames()) {
        SERVICE_STATUS status;
        // A service that ended after the names were listed fails the query and is skipped.
        if (QueryServiceStatus(name, &status) != ERROR_SUCCESS ||
            (status.dwControlsAccepted & SERVICE_ACCEPT_POWEREVENT) == 0)
            continue;
        Deliver(name, eventType, {}, result);
    }
    return ERROR_SUCCESS;
}

u32 BroadcastPowerSetting(const GUID& setting, u32 value, u32* result) {
    if (result != nullptr) *result = 0;
    std::vector<std::u16string> services;
    {
        // Names are copied out so that the lock is free during delivery: a handler that registers
        // or unregisters takes this same non-recursive mutex.
        Registrations& r = Instance();
        std::lock_guard<std::mutex> hold(r.lock);
        for (PowerNotification* n : r.list)
            if (n->setting == setting) services.push_back(n->service);
    }
    // Sized from the offset of Data, not from the struct's size, which may include padding: with a
    // 16-byte GUID and a 4-byte length before it, 20 + 4 = 24 bytes.
    std::vector<u8> data(offsetof(POWERBROADCAST_SETTING, Data) + sizeof value, 0);
    POWERBROADCAST_SETTING head = {};
    head.PowerSetting = setting;
    head.DataLength = sizeof value;
    std::memcpy(data.data(), &head, offsetof(POWERBROADCAST_SETTING, Data));
    std::memcpy(data.data() + offsetof(POWERBROADCAST_SETTING, Data), &value, sizeof value);
    for (const std::u16string& name : services) Deliver(name, PBT_POWERSETTINGCHANGE, data, result);
    return ERROR_SUCCESS;
}

}  // namespace platform

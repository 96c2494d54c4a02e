// Linux implementation (the C++ standard library, plain POSIX) of power-setting
// registrations, the execution state and the machine's power events.
#include "platform/power.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"

#include "platform/machine.h"

namespace platform {

struct PowerNotification {
    std::u16string service;
    GUID setting = {};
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

void Deliver(const std::u16string& service, u32 eventType, const std::vector<u8>& data, u32* result) {
    u32 answer = 0;
    if (ControlService(service, SERVICE_CONTROL_POWEREVENT, eventType, data, &answer) == ERROR_SUCCESS &&
        answer != 0 && result != nullptr)
        *result = answer;
}

}  // namespace

HPOWERNOTIFY RegisterPowerSettingNotification(SERVICE_STATUS_HANDLE recipient, const GUID& setting,
                                              u32 flags, u32* error) {
    u32 failure = recipient == nullptr ? u32(ERROR_INVALID_HANDLE)
                  : flags != 1         ? u32(ERROR_INVALID_PARAMETER)
                                       : u32(ERROR_SUCCESS);
    if (error != nullptr) *error = failure;
    if (failure != ERROR_SUCCESS) return nullptr;
    auto* made = new PowerNotification;
    made->service = ServiceNameOf(recipient);
    made->setting = setting;
    Registrations& r = Instance();
    std::lock_guard<std::mutex> hold(r.lock);
    r.list.push_back(made);
    return made;
}

bool UnregisterPowerSettingNotification(HPOWERNOTIFY notification) {
    Registrations& r = Instance();
    std::lock_guard<std::mutex> hold(r.lock);
    return posix::EraseRegistration(&r.list, notification);
}

u32 SetThreadExecutionState(u32 flags) {
    u32 previous = gExecutionState.exchange(flags);
    std::string path;
    if (machine::Path("execution-state", &path) == ERROR_SUCCESS) {
        char line[16];
        int length = std::snprintf(line, sizeof line, "0x%08X\n", flags);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!::write(fd, line, static_cast<size_t>(length));
            ::close(fd);
        }
    }
    return previous;
}

u32 CurrentExecutionState() { return gExecutionState.load(); }

u32 BroadcastPowerEvent(u32 eventType, u32* result) {
    if (result != nullptr) *result = 0;
    for (const std::u16string& name : DispatchedServiceNames()) {
        SERVICE_STATUS status;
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
        Registrations& r = Instance();
        std::lock_guard<std::mutex> hold(r.lock);
        for (PowerNotification* n : r.list)
            if (n->setting == setting) services.push_back(n->service);
    }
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

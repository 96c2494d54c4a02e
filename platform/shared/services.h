// The service control manager's dispatcher, between its shared part
// (shared/services.cpp: the services' records, the queue of controls and a dispatch that
// runs the services' mains on threads of its own) and its platform's part (posix/ or
// win32/services.cpp: where the stops come from, what is told to the system's manager,
// the one-process lock).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/services.h"

namespace platform {

struct ServiceRecord {
    std::u16string name;
    LPSERVICE_MAIN_FUNCTIONW main = nullptr;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
    void* native = nullptr;     // the system manager's status handle, where it runs the service
    bool stopped = false;       // reported SERVICE_STOPPED
    bool mainReturned = false;  // its main has come back
    SERVICE_STATUS last;
    std::thread thread;
};

namespace shared {

struct Control {
    ServiceRecord* service = nullptr;
    u32 control = 0;
    u32 eventType = 0;
    std::vector<u8> data;
    bool detached = false;  // nobody waits: the dispatcher frees it
    bool done = false;
    u32 status = ERROR_SUCCESS;
    u32 result = 0;
};

struct Dispatcher {
    std::mutex lock;
    std::condition_variable changed;
    bool running = false;
    std::thread::id thread;
    std::vector<std::unique_ptr<ServiceRecord>> services;
    std::deque<Control*> queue;
    std::map<std::u16string, std::vector<SERVICE_STATUS>> reports;
};

// ---- given by the shared part ----

Dispatcher& DispatcherOfProcess();

// Whether two service names are the same, the case of A to Z ignored.
bool SameName(std::u16string_view a, std::u16string_view b);
// The record of a service of the table (under the dispatcher's lock; null for none).
ServiceRecord* Find(Dispatcher& d, std::u16string_view name);

// Drops the oldest half of a record grown beyond kStatusRecordLimit; whether it did.
template <typename List>
bool Bound(List* list) {
    if (list->size() <= kStatusRecordLimit) return false;
    list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(list->size() - kStatusRecordLimit / 2));
    return true;
}

// Under the dispatcher's lock: a run begins with the table's services (at most most of
// them) and no reports. ERROR_SERVICE_ALREADY_RUNNING while a run goes on.
[[nodiscard]] u32 BeginDispatch(Dispatcher& d, const SERVICE_TABLE_ENTRYW* table, size_t most);
// The run of the services by the dispatcher itself: their mains on threads of their own,
// the controls delivered one at a time on this thread, the machine's control pipe served,
// until every service has stopped or its main returned. The run ends here.
[[nodiscard]] u32 RunDispatch(Dispatcher& d);

// The handler of a service of the running dispatcher; null with *error for none.
ServiceRecord* SetHandler(Dispatcher& d, std::u16string_view name, LPHANDLER_FUNCTION_EX handler, void* context,
                          u32* error);
// Under the dispatcher's lock: the report becomes the service's last and joins its record.
void NoteStatus(Dispatcher& d, ServiceRecord* service, const SERVICE_STATUS& status);
// Under the dispatcher's lock: the service that a control may go to.
// ERROR_SERVICE_DOES_NOT_EXIST for none, ERROR_SERVICE_NOT_ACTIVE while it has no
// handler or has stopped.
[[nodiscard]] u32 FindActive(Dispatcher& d, std::u16string_view name, ServiceRecord** service);
// Delivers a control through the dispatcher's queue and waits for the handler's answer
// (at once when the dispatcher's own thread sends it). hold holds the dispatcher's lock.
[[nodiscard]] u32 SendControl(Dispatcher& d, std::unique_lock<std::mutex>& hold, ServiceRecord* service, u32 control,
                              u32 eventType, const std::vector<u8>& eventData, u32* handlerResult);
// Under the dispatcher's lock: a stop for every running service, freed by the dispatcher.
void QueueStops(Dispatcher& d);
// The last report of a service of the running dispatcher (SERVICE_START_PENDING before
// its first); false when it has none of that name.
bool DispatchedStatus(Dispatcher& d, std::u16string_view name, SERVICE_STATUS* status);
// The pid at the start of the one-process lock's text (0 when there is none).
u32 HolderPid(std::string_view text);

// ---- given by the platform's part ----

// From the start of the dispatcher's own run until its services have ended, the system's
// requests to stop (signals, console events) become StopAllServices.
void WatchStopRequests();
void EndStopRequests();

}  // namespace shared

}  // namespace platform

// The service control manager's dispatcher, alike on every platform: the services'
// records and reports, the queue of controls, and the dispatcher's own run of the
// services (mains on threads of their own, controls one at a time on the dispatcher's
// thread). Where the stops come from and what the system's manager is told is the
// platform's (posix/ or win32/services.cpp).
#include "shared/services.h"

#include "platform/machinecontrol.h"

namespace platform::shared {

namespace {

// Runs one table of services inside the process. BeginDispatch fills the records and RunDispatch
// starts the mains, then takes controls from the queue until the services are done. SendControl
// puts a control on its caller's stack into that queue and sleeps until Deliver marks it done,
// while QueueStops adds heap controls that nobody waits for. One mutex guards records, queue and
// reports, and one condition variable announces every change, so each waiter tests its own
// condition again. Reports are filed under the upper-case name.
std::u16string Canonical(std::u16string_view name) {
    std::u16string out(name);
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    return out;
}

// Either sign is enough: a main that returns without reporting SERVICE_STOPPED does not keep the
// run alive. An empty table is done at once.
bool AllDone(const Dispatcher& d) {
    for (const auto& service : d.services)
        if (!service->stopped && !service->mainReturned) return false;
    return true;
}

// Delivers one control: the handler runs without the dispatcher's lock.
void Deliver(Dispatcher& d, std::unique_lock<std::mutex>& hold, Control* control) {
    ServiceRecord* service = control->service;
    // Tested again at delivery, because the service may have stopped while the control sat in the
    // queue.
    if (service->handler == nullptr || service->stopped) {
        control->status = ERROR_SERVICE_NOT_ACTIVE;
    } else {
        // Copied under the lock, since SetHandler may replace both once it is released. The
        // handler needs the lock free to ask for a status or send a control of its own.
        LPHANDLER_FUNCTION_EX handler = service->handler;
        void* context = service->context;
        hold.unlock();
        u32 result = handler(control->control, control->eventType,
                             control->data.empty() ? nullptr : control->data.data(), context);
        hold.lock();
        control->result = result;
        control->status = ERROR_SUCCESS;
    }
    // A waiting sender holds the Control on its stack and may return once the lock is released, so
    // nothing here may touch it after that.
    control->done = true;
    if (control->detached) delete control;
    d.changed.notify_all();
}

}  // namespace

Dispatcher& DispatcherOfProcess() {
    static Dispatcher dispatcher;
    return dispatcher;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The same folding as Canonical, so lookups and report keys agree: 'a' (97) becomes 'A'
        // (65), and letters beyond a to z must match exactly.
        char16_t x = a[i] >= u'a' && a[i] <= u'z' ? static_cast<char16_t>(a[i] - 32) : a[i];
        char16_t y = b[i] >= u'a' && b[i] <= u'z' ? static_cast<char16_t>(b[i] - 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

ServiceRecord* Find(Dispatcher& d, std::u16string_view name) {
    for (auto& service : d.services)
        if (SameName(service->name, name)) return service.get();
    return nullptr;
}

u32 BeginDispatch(Dispatcher& d, const SERVICE_TABLE_ENTRYW* table, size_t most) {
    if (d.running) return ERROR_SERVICE_ALREADY_RUNNING;
    // Counted before anything is changed, so a table that is too long leaves the last run's
    // records and reports in place.
    size_t count = 0;
    for (const SERVICE_TABLE_ENTRYW* entry = table; entry->lpServiceName != nullptr; ++entry) ++count;
    if (count > most) return ERROR_INVALID_PARAMETER;
    d.running = true;
    // SendControl compares against this id, so the thread that calls BeginDispatch must be the one
    // that goes on to RunDispatch.
    d.thread = std::this_thread::get_id();
    // The last run's records live until here, and pointers that SetHandler gave out end with them.
    d.services.clear();
    d.reports.clear();
    for (const SERVICE_TABLE_ENTRYW* entry = table; entry->lpServiceName != nullptr; ++entry) {
        auto service = std::make_unique<ServiceRecord>();
        service->name = entry->lpServiceName;
        service->main = entry->lpServiceProc;
        d.services.push_back(std::move(service));
    }
    return ERROR_SUCCESS;
}

u32 RunDispatch(Dispatcher& d) {
    WatchStopRequests();
    // Without the control pipe (another process serves this machine) only the system's
    // stop requests stop the services.
    bool controlled = StartMachineControl() == ERROR_SUCCESS;
    {
        // Held until every thread is started, so a quick main waits in SetHandler or at its end
        // until all the thread members are set.
        std::lock_guard<std::mutex> hold(d.lock);
        for (auto& entry : d.services) {
            ServiceRecord* service = entry.get();
            service->thread = std::thread([service, &d] {
                if (service->main != nullptr) {
                    char16_t* argv[] = {service->name.data(), nullptr};
                    service->main(1, argv);
                }
                std::lock_guard<std::mutex> hold(d.lock);
                // Also reached with a null main, which therefore counts as returned at once.
                service->mainReturned = true;
                d.changed.notify_all();
            });
        }
    }
    std::unique_lock<std::mutex> hold(d.lock);
    for (;;) {
        // Waiting controls go before the end test, and the loop starts over after each one because
        // Deliver may have released the lock.
        if (!d.queue.empty()) {
            Control* control = d.queue.front();
            d.queue.pop_front();
            Deliver(d, hold, control);
            continue;
        }
        if (AllDone(d)) break;
        d.changed.wait(hold);
    }
    // Joining with the lock held would deadlock, as each main's thread takes it to set
    // mainReturned. A service that reported stopped early is still waited for here.
    hold.unlock();
    for (auto& service : d.services)
        if (service->thread.joinable()) service->thread.join();
    EndStopRequests();
    hold.lock();
    // Controls that came too late find no service.
    while (!d.queue.empty()) {
        Control* control = d.queue.front();
        d.queue.pop_front();
        control->status = ERROR_SERVICE_NOT_ACTIVE;
        control->done = true;
        if (control->detached) delete control;
    }
    // Cleared under the same hold that emptied the queue, so FindActive finds no service for a
    // control from here on.
    d.running = false;
    d.changed.notify_all();
    // Released before the pipe is stopped, because a woken sender must take the lock again to read
    // its answer.
    hold.unlock();
    // A request still waiting on a control has its answer now.
    if (controlled) StopMachineControl();
    return ERROR_SUCCESS;
}

ServiceRecord* SetHandler(Dispatcher& d, std::u16string_view name, LPHANDLER_FUNCTION_EX handler, void* context,
                          u32* error) {
    std::lock_guard<std::mutex> hold(d.lock);
    ServiceRecord* service = d.running ? Find(d, name) : nullptr;
    if (service == nullptr || handler == nullptr) {
        // A null handler decides the error even when the service is missing too.
        if (error != nullptr)
            *error = handler == nullptr ? u32(ERROR_INVALID_PARAMETER) : u32(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    service->handler = handler;
    service->context = context;
    return service;
}

void NoteStatus(Dispatcher& d, ServiceRecord* service, const SERVICE_STATUS& status) {
    service->last = status;
    // Follows the latest report, so a later report of another state makes the service active
    // again.
    service->stopped = status.dwCurrentState == SERVICE_STOPPED;
    std::vector<SERVICE_STATUS>& reports = d.reports[Canonical(service->name)];
    reports.push_back(status);
    (void)Bound(&reports);
    d.changed.notify_all();
}

// On ERROR_SERVICE_NOT_ACTIVE *service still points to the record; it is null only when the name
// is not found.
u32 FindActive(Dispatcher& d, std::u16string_view name, ServiceRecord** service) {
    *service = d.running ? Find(d, name) : nullptr;
    if (*service == nullptr) return ERROR_SERVICE_DOES_NOT_EXIST;
    if ((*service)->handler == nullptr || (*service)->stopped) return ERROR_SERVICE_NOT_ACTIVE;
    return ERROR_SUCCESS;
}

u32 SendControl(Dispatcher& d, std::unique_lock<std::mutex>& hold, ServiceRecord* service, u32 control, u32 eventType,
                const std::vector<u8>& eventData, u32* handlerResult) {
    Control request;
    request.service = service;
    request.control = control;
    request.eventType = eventType;
    request.data = eventData;
    if (std::this_thread::get_id() == d.thread) {
        Deliver(d, hold, &request);  // a handler sending a control: no queue to wait on
    } else {
        d.queue.push_back(&request);
        d.changed.notify_all();
        // The wait releases the lock so the dispatcher can work. The test of done is needed
        // because changed also signals reports and other controls.
        d.changed.wait(hold, [&] { return request.done; });
    }
    if (handlerResult != nullptr) *handlerResult = request.result;
    return request.status;
}

void QueueStops(Dispatcher& d) {
    for (auto& service : d.services) {
        // Called twice, this queues two stops; if the service has reported stopped after the
        // first, Deliver turns the second away.
        if (service->handler == nullptr || service->stopped) continue;
        auto* control = new Control;
        control->service = service.get();
        control->control = SERVICE_CONTROL_STOP;
        control->detached = true;
        d.queue.push_back(control);
    }
    d.changed.notify_all();
}

bool DispatchedStatus(Dispatcher& d, std::u16string_view name, SERVICE_STATUS* status) {
    std::lock_guard<std::mutex> hold(d.lock);
    ServiceRecord* service = d.running ? Find(d, name) : nullptr;
    if (service == nullptr) return false;
    *status = service->last;
    // Only the caller's copy is changed; the record keeps state 0 until NoteStatus stores a
    // report.
    if (status->dwCurrentState == 0) status->dwCurrentState = SERVICE_START_PENDING;
    return true;
}

u32 HolderPid(std::string_view text) {
    u64 pid = 0;
    // Reads up to the first character that is not a digit: "1234 x" gives 1234. The range test
    // before each step keeps the u64 from overflowing, and 4294967296 ends the loop and gives 0.
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9' && pid <= 0xFFFFFFFFull; ++i)
        pid = pid * 10 + static_cast<u64>(text[i] - '0');
    return pid <= 0xFFFFFFFFull ? static_cast<u32>(pid) : 0;
}

}  // namespace platform::shared

namespace platform {

std::vector<SERVICE_STATUS> ServiceStatusReports(std::u16string_view name) {
    // Does not ask whether a run goes on: the reports stay readable after it, until BeginDispatch
    // clears them.
    shared::Dispatcher& d = shared::DispatcherOfProcess();
    std::lock_guard<std::mutex> hold(d.lock);
    auto it = d.reports.find(shared::Canonical(name));
    return it == d.reports.end() ? std::vector<SERVICE_STATUS>{} : it->second;
}

std::vector<std::u16string> DispatchedServiceNames() {
    shared::Dispatcher& d = shared::DispatcherOfProcess();
    std::lock_guard<std::mutex> hold(d.lock);
    // Copies, so a caller such as BroadcastPowerEvent can send controls without holding the lock.
    std::vector<std::u16string> names;
    if (d.running)
        for (const auto& service : d.services) names.push_back(service->name);
    return names;
}

std::u16string ServiceNameOf(SERVICE_STATUS_HANDLE handle) {
    if (handle == nullptr) return {};
    shared::Dispatcher& d = shared::DispatcherOfProcess();
    std::lock_guard<std::mutex> hold(d.lock);
    // The handle is followed without a search, so its record must still exist; it does after the
    // run, until the next BeginDispatch.
    return handle->name;
}

}  // namespace platform

// Linux implementation (the C++ standard library, sigtimedwait) of the service control
// manager's dispatcher: service mains on their own threads, controls delivered one at a
// time on the dispatcher's thread, every status report recorded.
#include "platform/services.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal.h"
#include "platform/machine.h"
#include "platform/machinecontrol.h"

namespace platform {

struct ServiceRecord {
    std::u16string name;
    LPSERVICE_MAIN_FUNCTIONW main = nullptr;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
    bool stopped = false;       // reported SERVICE_STOPPED
    bool mainReturned = false;  // its main has come back
    SERVICE_STATUS last;
    std::thread thread;
};

namespace {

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
    std::deque<std::string> statusLines;  // what <root>/service-status holds
};

Dispatcher& Instance() {
    static Dispatcher dispatcher;
    return dispatcher;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i] >= u'a' && a[i] <= u'z' ? static_cast<char16_t>(a[i] - 32) : a[i];
        char16_t y = b[i] >= u'a' && b[i] <= u'z' ? static_cast<char16_t>(b[i] - 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

// Under the dispatcher's lock.
ServiceRecord* Find(Dispatcher& d, std::u16string_view name) {
    for (auto& service : d.services)
        if (SameName(service->name, name)) return service.get();
    return nullptr;
}

std::u16string Canonical(std::u16string_view name) {
    std::u16string out(name);
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    return out;
}

bool AllDone(const Dispatcher& d) {
    for (const auto& service : d.services)
        if (!service->stopped && !service->mainReturned) return false;
    return true;
}

// Drops the oldest half of a record grown beyond the limit.
template <typename List>
bool Bound(List* list) {
    if (list->size() <= kStatusRecordLimit) return false;
    list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(list->size() - kStatusRecordLimit / 2));
    return true;
}

// Under the dispatcher's lock: <root>/service-status anew, empty.
void BeginStatusFile(Dispatcher& d) {
    d.statusLines.clear();
    std::string path;
    if (machine::Path("service-status", &path) != ERROR_SUCCESS) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
}

// Under the dispatcher's lock.
void RecordLine(Dispatcher& d, const ServiceRecord& service, const SERVICE_STATUS& s) {
    std::string path;
    if (machine::Path("service-status", &path) != ERROR_SUCCESS) return;
    std::string line = posix::ToWtf8(service.name);
    for (u32 value : {s.dwCurrentState, s.dwCheckPoint, s.dwWaitHint, s.dwControlsAccepted,
                      s.dwWin32ExitCode, s.dwServiceSpecificExitCode})
        line += " " + std::to_string(value);
    line += "\n";
    d.statusLines.push_back(line);
    if (Bound(&d.statusLines)) {
        std::string text;
        for (const std::string& kept : d.statusLines) text += kept;
        std::string temporary;
        (void)machine::Path("service-status.new", &temporary);
        (void)posix::ReplaceFileDurably(path, temporary, text, 0600);
        return;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// Delivers one control: the handler runs without the dispatcher's lock.
void Deliver(Dispatcher& d, std::unique_lock<std::mutex>& hold, Control* control) {
    ServiceRecord* service = control->service;
    if (service->handler == nullptr || service->stopped) {
        control->status = ERROR_SERVICE_NOT_ACTIVE;
    } else {
        LPHANDLER_FUNCTION_EX handler = service->handler;
        void* context = service->context;
        hold.unlock();
        u32 result = handler(control->control, control->eventType,
                             control->data.empty() ? nullptr : control->data.data(), context);
        hold.lock();
        control->result = result;
        control->status = ERROR_SUCCESS;
    }
    control->done = true;
    if (control->detached) delete control;
    d.changed.notify_all();
}

// Under the dispatcher's lock: a stop for every running service, freed by the dispatcher.
void QueueStops(Dispatcher& d) {
    for (auto& service : d.services) {
        if (service->handler == nullptr || service->stopped) continue;
        auto* control = new Control;
        control->service = service.get();
        control->control = SERVICE_CONTROL_STOP;
        control->detached = true;
        d.queue.push_back(control);
    }
    d.changed.notify_all();
}

// Turns SIGTERM and SIGINT (blocked in the dispatcher's threads) into stop controls.
void WatchSignals(Dispatcher& d, const std::atomic<bool>* finished) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    struct timespec pause = {0, 100 * 1000 * 1000};
    while (!finished->load()) {
        if (::sigtimedwait(&set, nullptr, &pause) < 0) continue;
        std::lock_guard<std::mutex> hold(d.lock);
        QueueStops(d);
    }
}

// The machine may fix the driver's state: "running" or "stopped" in <root>/dokan-state.
bool DokanStateFixed(u32* state) {
    std::string path;
    std::string text;
    if (machine::Path("dokan-state", &path) != ERROR_SUCCESS ||
        posix::ReadWholeFile(path, &text, 64) != ERROR_SUCCESS)
        return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text == "running") *state = SERVICE_RUNNING;
    else if (text == "stopped") *state = SERVICE_STOPPED;
    else return false;
    return true;
}

}  // namespace

u32 StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYW* table) {
    if (table == nullptr || table[0].lpServiceName == nullptr) return ERROR_INVALID_PARAMETER;
    Dispatcher& d = Instance();
    {
        std::lock_guard<std::mutex> hold(d.lock);
        if (d.running) return ERROR_SERVICE_ALREADY_RUNNING;
        d.running = true;
        d.thread = std::this_thread::get_id();
        d.services.clear();
        d.reports.clear();
        BeginStatusFile(d);
        for (const SERVICE_TABLE_ENTRYW* entry = table; entry->lpServiceName != nullptr; ++entry) {
            auto service = std::make_unique<ServiceRecord>();
            service->name = entry->lpServiceName;
            service->main = entry->lpServiceProc;
            d.services.push_back(std::move(service));
        }
    }
    // The signals go to the watcher only: blocked here before any service thread exists,
    // so every thread started from here on has them blocked too.
    sigset_t set;
    sigset_t previous;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, &previous);
    std::atomic<bool> finished{false};
    std::thread watcher(WatchSignals, std::ref(d), &finished);
    // Without the socket (another process serves this machine) only signals stop it.
    bool controlled = StartMachineControl() == ERROR_SUCCESS;

    {
        std::lock_guard<std::mutex> hold(d.lock);
        for (auto& entry : d.services) {
            ServiceRecord* service = entry.get();
            service->thread = std::thread([service, &d] {
                if (service->main != nullptr) {
                    char16_t* argv[] = {service->name.data(), nullptr};
                    service->main(1, argv);
                }
                std::lock_guard<std::mutex> hold(d.lock);
                service->mainReturned = true;
                d.changed.notify_all();
            });
        }
    }
    std::unique_lock<std::mutex> hold(d.lock);
    for (;;) {
        if (!d.queue.empty()) {
            Control* control = d.queue.front();
            d.queue.pop_front();
            Deliver(d, hold, control);
            continue;
        }
        if (AllDone(d)) break;
        d.changed.wait(hold);
    }
    hold.unlock();
    for (auto& service : d.services)
        if (service->thread.joinable()) service->thread.join();
    finished = true;
    watcher.join();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    hold.lock();
    // Controls that came too late find no service.
    while (!d.queue.empty()) {
        Control* control = d.queue.front();
        d.queue.pop_front();
        control->status = ERROR_SERVICE_NOT_ACTIVE;
        control->done = true;
        if (control->detached) delete control;
    }
    d.running = false;
    d.changed.notify_all();
    hold.unlock();
    // A request still waiting on a control has its answer now.
    if (controlled) StopMachineControl();
    return ERROR_SUCCESS;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(std::u16string_view name,
                                                   LPHANDLER_FUNCTION_EX handler, void* context,
                                                   u32* error) {
    Dispatcher& d = Instance();
    std::lock_guard<std::mutex> hold(d.lock);
    ServiceRecord* service = d.running ? Find(d, name) : nullptr;
    if (service == nullptr || handler == nullptr) {
        if (error != nullptr)
            *error = handler == nullptr ? u32(ERROR_INVALID_PARAMETER) : u32(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    service->handler = handler;
    service->context = context;
    if (error != nullptr) *error = ERROR_SUCCESS;
    return service;
}

u32 SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
    if (handle == nullptr) return ERROR_INVALID_HANDLE;
    Dispatcher& d = Instance();
    std::lock_guard<std::mutex> hold(d.lock);
    handle->last = status;
    handle->stopped = status.dwCurrentState == SERVICE_STOPPED;
    std::vector<SERVICE_STATUS>& reports = d.reports[Canonical(handle->name)];
    reports.push_back(status);
    (void)Bound(&reports);
    RecordLine(d, *handle, status);
    d.changed.notify_all();
    return ERROR_SUCCESS;
}

u32 ControlService(std::u16string_view name, u32 control, u32 eventType,
                   const std::vector<u8>& eventData, u32* handlerResult) {
    Dispatcher& d = Instance();
    std::unique_lock<std::mutex> hold(d.lock);
    ServiceRecord* service = d.running ? Find(d, name) : nullptr;
    if (service == nullptr) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (service->handler == nullptr || service->stopped) return ERROR_SERVICE_NOT_ACTIVE;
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
        d.changed.wait(hold, [&] { return request.done; });
    }
    if (handlerResult != nullptr) *handlerResult = request.result;
    return request.status;
}

u32 QueryServiceStatus(std::u16string_view name, SERVICE_STATUS* status) {
    if (status == nullptr) return ERROR_INVALID_PARAMETER;
    *status = SERVICE_STATUS{};
    if (SameName(name, u"Dokan")) {
        status->dwServiceType = 1;  // a kernel driver
        if (!DokanStateFixed(&status->dwCurrentState))
            status->dwCurrentState =
                ::access("/dev/fuse", R_OK | W_OK) == 0 ? SERVICE_RUNNING : SERVICE_STOPPED;
        return ERROR_SUCCESS;
    }
    Dispatcher& d = Instance();
    std::lock_guard<std::mutex> hold(d.lock);
    ServiceRecord* service = d.running ? Find(d, name) : nullptr;
    if (service == nullptr) return ERROR_SERVICE_DOES_NOT_EXIST;
    *status = service->last;
    if (status->dwCurrentState == 0) status->dwCurrentState = SERVICE_START_PENDING;
    return ERROR_SUCCESS;
}

std::vector<SERVICE_STATUS> ServiceStatusReports(std::u16string_view name) {
    Dispatcher& d = Instance();
    std::lock_guard<std::mutex> hold(d.lock);
    auto it = d.reports.find(Canonical(name));
    return it == d.reports.end() ? std::vector<SERVICE_STATUS>{} : it->second;
}

std::vector<std::u16string> DispatchedServiceNames() {
    Dispatcher& d = Instance();
    std::lock_guard<std::mutex> hold(d.lock);
    std::vector<std::u16string> names;
    if (d.running)
        for (const auto& service : d.services) names.push_back(service->name);
    return names;
}

std::u16string ServiceNameOf(SERVICE_STATUS_HANDLE handle) {
    if (handle == nullptr) return {};
    Dispatcher& d = Instance();
    std::lock_guard<std::mutex> hold(d.lock);
    return handle->name;
}

void StopAllServices() {
    Dispatcher& d = Instance();
    std::lock_guard<std::mutex> hold(d.lock);
    if (d.running) QueueStops(d);
}

namespace {

std::mutex gClaimLock;
int gClaimFd = -1;

}  // namespace

u32 ClaimServiceProcess(u32* holder) {
    if (holder != nullptr) *holder = 0;
    std::lock_guard<std::mutex> hold(gClaimLock);
    if (gClaimFd >= 0) return ERROR_SUCCESS;
    std::string path;
    u32 result = machine::Path("service.lock", &path);
    if (result != ERROR_SUCCESS) return result;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return ErrorFromErrno(errno);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int error = errno;
        if (error == EWOULDBLOCK && holder != nullptr) {
            char text[32] = {};
            ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
            u64 pid = 0;
            for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9' && pid <= 0xFFFFFFFFull; ++i)
                pid = pid * 10 + static_cast<u64>(text[i] - '0');
            *holder = pid <= 0xFFFFFFFFull ? static_cast<u32>(pid) : 0;
        }
        ::close(fd);
        return error == EWOULDBLOCK ? u32(ERROR_SERVICE_ALREADY_RUNNING) : ErrorFromErrno(error);
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    gClaimFd = fd;
    return ERROR_SUCCESS;
}

void ReleaseServiceProcess() {
    std::lock_guard<std::mutex> hold(gClaimLock);
    if (gClaimFd < 0) return;
    // The pid goes before the lock does: the next holder writes its own.
    (void)!::ftruncate(gClaimFd, 0);
    ::close(gClaimFd);
    gClaimFd = -1;
}

}  // namespace platform

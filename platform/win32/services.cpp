// Windows implementation of the service control manager's side: the process's services
// under the real dispatcher (StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW,
// SetServiceStatus) when the manager started the process, and a console mode when it did
// not (the process was started from a console, as tests start it): then the services'
// mains run on threads of their own, controls are delivered one at a time on the
// dispatcher's thread, Ctrl+C, Ctrl+Break and closing the console stop every service, and
// the machine's control pipe (platform/machinecontrol.h) is served. Every status report is
// recorded in memory in both modes. A test machine (LEDRA_MACHINE names its folder) always
// runs in console mode.
#include "internal.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/machinecontrol.h"
#include "platform/services.h"

namespace platform {

struct ServiceRecord {
    std::u16string name;
    LPSERVICE_MAIN_FUNCTIONW main = nullptr;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
    ::SERVICE_STATUS_HANDLE native = nullptr;  // the manager's handle (not in console mode)
    bool stopped = false;                      // reported SERVICE_STOPPED
    bool mainReturned = false;                 // its main has come back
    SERVICE_STATUS last;
    std::thread thread;
};

namespace {

// The services one process may host under the manager.
constexpr size_t kMaxServices = 8;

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
    bool console = false;
    std::thread::id thread;
    std::vector<std::unique_ptr<ServiceRecord>> services;
    std::deque<Control*> queue;
    std::map<std::u16string, std::vector<SERVICE_STATUS>> reports;
    // Under the manager its controls come on its thread; one of ours waits for them.
    std::recursive_mutex handlers;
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

std::u16string Canonical(std::u16string_view name) {
    std::u16string out(name);
    for (char16_t& c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    return out;
}

// Under the dispatcher's lock.
ServiceRecord* Find(Dispatcher& d, std::u16string_view name) {
    for (auto& service : d.services)
        if (SameName(service->name, name)) return service.get();
    return nullptr;
}

bool AllDone(const Dispatcher& d) {
    for (const auto& service : d.services)
        if (!service->stopped && !service->mainReturned) return false;
    return true;
}

template <typename List>
void Bound(List* list) {
    if (list->size() <= kStatusRecordLimit) return;
    list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(list->size() - kStatusRecordLimit / 2));
}

// Runs a service's handler; the caller holds neither lock.
u32 CallHandler(Dispatcher& d, ServiceRecord* service, u32 control, u32 eventType, void* data) {
    LPHANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        handler = service->handler;
        context = service->context;
    }
    if (handler == nullptr) return ERROR_SERVICE_NOT_ACTIVE;
    std::lock_guard<std::recursive_mutex> one(d.handlers);
    return handler(control, eventType, data, context);
}

// Console mode: delivers one control; the handler runs without the dispatcher's lock.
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

// Console mode, under the dispatcher's lock: a stop for every running service.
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

BOOL WINAPI ConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    StopAllServices();
    return TRUE;
}

// The manager's side: the service's main on the thread the manager made for it.
void RunMain(size_t index, DWORD argc, LPWSTR* argv) {
    Dispatcher& d = Instance();
    ServiceRecord* service = nullptr;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        if (index < d.services.size()) service = d.services[index].get();
    }
    if (service == nullptr || service->main == nullptr) return;
    service->main(argc, reinterpret_cast<char16_t**>(argv));
    std::lock_guard<std::mutex> hold(d.lock);
    service->mainReturned = true;
}

template <size_t I>
void WINAPI NativeMain(DWORD argc, LPWSTR* argv) {
    RunMain(I, argc, argv);
}

template <size_t... I>
constexpr std::array<::LPSERVICE_MAIN_FUNCTIONW, sizeof...(I)> NativeMains(std::index_sequence<I...>) {
    return {&NativeMain<I>...};
}

// The manager's controls, their event records made ours.
DWORD WINAPI NativeHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
    auto* service = static_cast<ServiceRecord*>(context);
    std::vector<u8> translated;
    void* data = eventData;
    if (control == SERVICE_CONTROL_DEVICEEVENT && eventData != nullptr) {
        translated = win32::TranslateDeviceEvent(eventData);
        data = translated.empty() ? nullptr : translated.data();
    }
    return CallHandler(Instance(), service, control, eventType, data);
}

// The state the machine fixes for the driver: "running" or "stopped" in <root>\dokan-state
// of a test machine.
bool DokanStateFixed(u32* state) {
    if (win32::NamedMachineRoot().empty()) return false;
    std::string text;
    if (win32::ReadWholeFile(win32::MachineFile("dokan-state"), &text, 64) != ERROR_SUCCESS) return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text == "running") *state = SERVICE_RUNNING;
    else if (text == "stopped") *state = SERVICE_STOPPED;
    else return false;
    return true;
}

// The manager's answer for a service of the system.
u32 SystemServiceStatus(std::u16string_view name, SERVICE_STATUS* status) {
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return ::GetLastError();
    std::wstring wide = win32::WideString(name);
    SC_HANDLE service = ::OpenServiceW(manager, wide.c_str(), SERVICE_QUERY_STATUS);
    u32 result = ERROR_SUCCESS;
    if (service == nullptr) {
        result = ::GetLastError();
    } else {
        ::SERVICE_STATUS native = {};
        if (::QueryServiceStatus(service, &native)) {
            status->dwServiceType = native.dwServiceType;
            status->dwCurrentState = native.dwCurrentState;
            status->dwControlsAccepted = native.dwControlsAccepted;
            status->dwWin32ExitCode = native.dwWin32ExitCode;
            status->dwServiceSpecificExitCode = native.dwServiceSpecificExitCode;
            status->dwCheckPoint = native.dwCheckPoint;
            status->dwWaitHint = native.dwWaitHint;
        } else {
            result = ::GetLastError();
        }
        ::CloseServiceHandle(service);
    }
    ::CloseServiceHandle(manager);
    return result;
}

u32 RunConsole(Dispatcher& d) {
    ::SetConsoleCtrlHandler(ConsoleEvent, TRUE);
    // Without the pipe (another process serves it) only the console stops the services.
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
    ::SetConsoleCtrlHandler(ConsoleEvent, FALSE);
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
    if (controlled) StopMachineControl();
    return ERROR_SUCCESS;
}

}  // namespace

namespace win32 {

::SERVICE_STATUS_HANDLE NativeStatusHandle(SERVICE_STATUS_HANDLE handle) {
    if (handle == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(Instance().lock);
    return handle->native;
}

}  // namespace win32

u32 StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYW* table) {
    if (table == nullptr || table[0].lpServiceName == nullptr) return ERROR_INVALID_PARAMETER;
    Dispatcher& d = Instance();
    std::vector<std::wstring> names;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        if (d.running) return ERROR_SERVICE_ALREADY_RUNNING;
        size_t count = 0;
        for (const SERVICE_TABLE_ENTRYW* entry = table; entry->lpServiceName != nullptr; ++entry) ++count;
        if (count > kMaxServices) return ERROR_INVALID_PARAMETER;
        d.running = true;
        d.console = false;
        d.thread = std::this_thread::get_id();
        d.services.clear();
        d.reports.clear();
        for (const SERVICE_TABLE_ENTRYW* entry = table; entry->lpServiceName != nullptr; ++entry) {
            auto service = std::make_unique<ServiceRecord>();
            service->name = entry->lpServiceName;
            service->main = entry->lpServiceProc;
            names.push_back(win32::WideString(service->name));
            d.services.push_back(std::move(service));
        }
    }
    // A test machine (LEDRA_MACHINE) runs its services from the console at once; otherwise
    // the manager is asked first, and when it did not start the process the console runs
    // them.
    if (!win32::NamedMachineRoot().empty()) {
        {
            std::lock_guard<std::mutex> hold(d.lock);
            d.console = true;
        }
        return RunConsole(d);
    }
    static constexpr auto kMains = NativeMains(std::make_index_sequence<kMaxServices>());
    std::vector<::SERVICE_TABLE_ENTRYW> native;
    for (size_t i = 0; i < names.size(); ++i) native.push_back({names[i].data(), kMains[i]});
    native.push_back({nullptr, nullptr});
    if (::StartServiceCtrlDispatcherW(native.data())) {
        std::lock_guard<std::mutex> hold(d.lock);
        d.running = false;
        d.changed.notify_all();
        return ERROR_SUCCESS;
    }
    DWORD error = ::GetLastError();
    if (error != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        std::lock_guard<std::mutex> hold(d.lock);
        d.running = false;
        return error;
    }
    // Not started by the manager: the console runs the services.
    {
        std::lock_guard<std::mutex> hold(d.lock);
        d.console = true;
    }
    return RunConsole(d);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(std::u16string_view name, LPHANDLER_FUNCTION_EX handler,
                                                   void* context, u32* error) {
    Dispatcher& d = Instance();
    ServiceRecord* service = nullptr;
    bool console = true;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        service = d.running ? Find(d, name) : nullptr;
        console = d.console;
        if (service == nullptr || handler == nullptr) {
            if (error != nullptr)
                *error = handler == nullptr ? u32(ERROR_INVALID_PARAMETER) : u32(ERROR_SERVICE_DOES_NOT_EXIST);
            return nullptr;
        }
        service->handler = handler;
        service->context = context;
    }
    if (!console) {
        std::wstring wide = win32::WideString(service->name);
        ::SERVICE_STATUS_HANDLE native = ::RegisterServiceCtrlHandlerExW(wide.c_str(), NativeHandler, service);
        if (native == nullptr) {
            if (error != nullptr) *error = ::GetLastError();
            std::lock_guard<std::mutex> hold(d.lock);
            service->handler = nullptr;
            return nullptr;
        }
        std::lock_guard<std::mutex> hold(d.lock);
        service->native = native;
    }
    if (error != nullptr) *error = ERROR_SUCCESS;
    return service;
}

u32 SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
    if (handle == nullptr) return ERROR_INVALID_HANDLE;
    Dispatcher& d = Instance();
    ::SERVICE_STATUS_HANDLE native = nullptr;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        native = handle->native;
    }
    if (native != nullptr) {
        ::SERVICE_STATUS report = {status.dwServiceType,   status.dwCurrentState,
                                   status.dwControlsAccepted, status.dwWin32ExitCode,
                                   status.dwServiceSpecificExitCode, status.dwCheckPoint,
                                   status.dwWaitHint};
        if (!::SetServiceStatus(native, &report)) return ::GetLastError();
    }
    std::lock_guard<std::mutex> hold(d.lock);
    handle->last = status;
    handle->stopped = status.dwCurrentState == SERVICE_STOPPED;
    std::vector<SERVICE_STATUS>& reports = d.reports[Canonical(handle->name)];
    reports.push_back(status);
    Bound(&reports);
    d.changed.notify_all();
    return ERROR_SUCCESS;
}

u32 ControlService(std::u16string_view name, u32 control, u32 eventType, const std::vector<u8>& eventData,
                   u32* handlerResult) {
    Dispatcher& d = Instance();
    std::unique_lock<std::mutex> hold(d.lock);
    ServiceRecord* service = d.running ? Find(d, name) : nullptr;
    if (service == nullptr) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (service->handler == nullptr || service->stopped) return ERROR_SERVICE_NOT_ACTIVE;
    if (!d.console) {
        // Under the manager its own controls come on its thread; ours take turns with them.
        hold.unlock();
        std::vector<u8> data = eventData;
        u32 result = CallHandler(d, service, control, eventType, data.empty() ? nullptr : data.data());
        if (handlerResult != nullptr) *handlerResult = result;
        return ERROR_SUCCESS;
    }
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
    Dispatcher& d = Instance();
    {
        std::lock_guard<std::mutex> hold(d.lock);
        ServiceRecord* service = d.running ? Find(d, name) : nullptr;
        if (service != nullptr) {
            *status = service->last;
            if (status->dwCurrentState == 0) status->dwCurrentState = SERVICE_START_PENDING;
            return ERROR_SUCCESS;
        }
    }
    if (SameName(name, u"Dokan")) {
        u32 state = 0;
        if (DokanStateFixed(&state)) {
            status->dwServiceType = 1;  // a kernel driver
            status->dwCurrentState = state;
            return ERROR_SUCCESS;
        }
    }
    return SystemServiceStatus(name, status);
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
    std::vector<ServiceRecord*> targets;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        if (!d.running) return;
        if (d.console) {
            QueueStops(d);
            return;
        }
        for (auto& service : d.services)
            if (service->handler != nullptr && !service->stopped) targets.push_back(service.get());
    }
    // Under the manager nobody queues: the stops are handled here, one after another.
    for (ServiceRecord* service : targets) (void)CallHandler(d, service, SERVICE_CONTROL_STOP, 0, nullptr);
}

namespace {

std::mutex gClaimLock;
HANDLE gClaim = INVALID_HANDLE_VALUE;

}  // namespace

u32 ClaimServiceProcess(u32* holder) {
    if (holder != nullptr) *holder = 0;
    std::lock_guard<std::mutex> hold(gClaimLock);
    if (gClaim != INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
    std::wstring path = win32::MachineFile("service.lock");
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    // Held without write sharing for the process's life: a second process cannot open it.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        if (error != ERROR_SHARING_VIOLATION) return error;
        if (holder != nullptr) {
            std::string text;
            if (win32::ReadWholeFile(path, &text, 32) == ERROR_SUCCESS) {
                u64 pid = 0;
                for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9' && pid <= 0xFFFFFFFFull; ++i)
                    pid = pid * 10 + static_cast<u64>(text[i] - '0');
                *holder = pid <= 0xFFFFFFFFull ? static_cast<u32>(pid) : 0;
            }
        }
        return ERROR_SERVICE_ALREADY_RUNNING;
    }
    std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
    DWORD wrote = 0;
    ::SetEndOfFile(file);
    ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &wrote, nullptr);
    ::FlushFileBuffers(file);
    gClaim = file;
    return ERROR_SUCCESS;
}

void ReleaseServiceProcess() {
    std::lock_guard<std::mutex> hold(gClaimLock);
    if (gClaim == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER zero = {};
    ::SetFilePointerEx(gClaim, zero, nullptr, FILE_BEGIN);
    ::SetEndOfFile(gClaim);
    ::CloseHandle(gClaim);
    gClaim = INVALID_HANDLE_VALUE;
}

}  // namespace platform

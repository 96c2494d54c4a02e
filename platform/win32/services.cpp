// Windows part of the service control manager's side: the process's services under the
// real dispatcher (StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW,
// SetServiceStatus) when the manager started the process, and a console mode when it did
// not (the process was started from a console, as tests start it): then the dispatcher
// runs the services itself (shared/services.cpp), and Ctrl+C, Ctrl+Break and closing the
// console stop every service. Every status report is recorded in memory in both modes. A
// test machine (LEDRA_MACHINE names its folder) always runs in console mode.
#include "internal.h"

#include <array>
#include <string>
#include <utility>

#include "shared/services.h"

namespace platform {

namespace {

using shared::Dispatcher;

// The services one process may host under the manager.
constexpr size_t kMaxServices = 8;

// What the manager's mode adds to the dispatcher.
struct Manager {
    bool console = false;  // under the dispatcher's lock: the dispatcher runs the services itself
    // Under the manager its controls come on its thread; one of ours waits for them.
    std::recursive_mutex handlers;
};

Manager& TheManager() {
    static Manager manager;
    return manager;
}

::SERVICE_STATUS_HANDLE Native(const ServiceRecord* service) {
    return static_cast<::SERVICE_STATUS_HANDLE>(service->native);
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
    std::lock_guard<std::recursive_mutex> one(TheManager().handlers);
    return handler(control, eventType, data, context);
}

BOOL WINAPI ConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    StopAllServices();
    return TRUE;
}

// The manager's side: the service's main on the thread the manager made for it.
void RunMain(size_t index, DWORD argc, LPWSTR* argv) {
    Dispatcher& d = shared::DispatcherOfProcess();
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
    return CallHandler(shared::DispatcherOfProcess(), service, control, eventType, data);
}

// The state the machine fixes for the driver's service (of any library generation):
// "running" or "stopped" in <root>\dokan-state of a test machine.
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
    {
        std::lock_guard<std::mutex> hold(d.lock);
        TheManager().console = true;
    }
    return shared::RunDispatch(d);
}

}  // namespace

namespace shared {

void WatchStopRequests() { ::SetConsoleCtrlHandler(ConsoleEvent, TRUE); }

void EndStopRequests() { ::SetConsoleCtrlHandler(ConsoleEvent, FALSE); }

}  // namespace shared

namespace win32 {

::SERVICE_STATUS_HANDLE NativeStatusHandle(SERVICE_STATUS_HANDLE handle) {
    if (handle == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(shared::DispatcherOfProcess().lock);
    return Native(handle);
}

}  // namespace win32

u32 StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYW* table) {
    if (table == nullptr || table[0].lpServiceName == nullptr) return ERROR_INVALID_PARAMETER;
    Dispatcher& d = shared::DispatcherOfProcess();
    std::vector<std::wstring> names;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        u32 result = shared::BeginDispatch(d, table, kMaxServices);
        if (result != ERROR_SUCCESS) return result;
        TheManager().console = false;
        for (const auto& service : d.services) names.push_back(win32::WideString(service->name));
    }
    // A test machine (LEDRA_MACHINE) runs its services from the console at once; otherwise
    // the manager is asked first, and when it did not start the process the console runs
    // them.
    if (!win32::NamedMachineRoot().empty()) return RunConsole(d);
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
    return RunConsole(d);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(std::u16string_view name, LPHANDLER_FUNCTION_EX handler,
                                                   void* context, u32* error) {
    Dispatcher& d = shared::DispatcherOfProcess();
    ServiceRecord* service = shared::SetHandler(d, name, handler, context, error);
    if (service == nullptr) return nullptr;
    bool console = true;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        console = TheManager().console;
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
    Dispatcher& d = shared::DispatcherOfProcess();
    ::SERVICE_STATUS_HANDLE native = nullptr;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        native = Native(handle);
    }
    if (native != nullptr) {
        ::SERVICE_STATUS report = {status.dwServiceType,   status.dwCurrentState,
                                   status.dwControlsAccepted, status.dwWin32ExitCode,
                                   status.dwServiceSpecificExitCode, status.dwCheckPoint,
                                   status.dwWaitHint};
        if (!::SetServiceStatus(native, &report)) return ::GetLastError();
    }
    std::lock_guard<std::mutex> hold(d.lock);
    shared::NoteStatus(d, handle, status);
    return ERROR_SUCCESS;
}

u32 ControlService(std::u16string_view name, u32 control, u32 eventType, const std::vector<u8>& eventData,
                   u32* handlerResult) {
    Dispatcher& d = shared::DispatcherOfProcess();
    std::unique_lock<std::mutex> hold(d.lock);
    ServiceRecord* service = nullptr;
    u32 status = shared::FindActive(d, name, &service);
    if (status != ERROR_SUCCESS) return status;
    if (!TheManager().console) {
        // Under the manager its own controls come on its thread; ours take turns with them.
        hold.unlock();
        std::vector<u8> data = eventData;
        u32 result = CallHandler(d, service, control, eventType, data.empty() ? nullptr : data.data());
        if (handlerResult != nullptr) *handlerResult = result;
        return ERROR_SUCCESS;
    }
    return shared::SendControl(d, hold, service, control, eventType, eventData, handlerResult);
}

u32 QueryServiceStatus(std::u16string_view name, SERVICE_STATUS* status) {
    if (status == nullptr) return ERROR_INVALID_PARAMETER;
    *status = SERVICE_STATUS{};
    if (shared::DispatchedStatus(shared::DispatcherOfProcess(), name, status)) return ERROR_SUCCESS;
    if (shared::SameName(name, u"Dokan") || shared::SameName(name, u"Dokan1") || shared::SameName(name, u"Dokan2")) {
        u32 state = 0;
        if (DokanStateFixed(&state)) {
            status->dwServiceType = 1;  // a kernel driver
            status->dwCurrentState = state;
            return ERROR_SUCCESS;
        }
    }
    return SystemServiceStatus(name, status);
}

void StopAllServices() {
    Dispatcher& d = shared::DispatcherOfProcess();
    std::vector<ServiceRecord*> targets;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        if (!d.running) return;
        if (TheManager().console) {
            shared::QueueStops(d);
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
            if (win32::ReadWholeFile(path, &text, 32) == ERROR_SUCCESS) *holder = shared::HolderPid(text);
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

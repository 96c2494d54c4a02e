// The service control manager of the stand-in machine, shaped like the Win32 calls the
// service makes (StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW,
// SetServiceStatus, QueryServiceStatus) and the controls the manager sends.
//
// The dispatcher runs each service's main on a thread of its own and delivers controls to
// the services' handlers one at a time on the dispatcher's thread: those of ControlService
// and, while it runs, a stop for every service on SIGTERM or SIGINT. It returns once every
// service has reported SERVICE_STOPPED (or its main returned) and its thread has ended.
// Every status report is recorded, in memory and, with a machine root, as a line of
// <root>/service-status: "NAME STATE CHECKPOINT WAITHINT CONTROLS WIN32EXIT SPECIFICEXIT".
// Both records hold one run of the dispatcher (the file is begun anew at its start) and
// stay bounded: beyond kStatusRecordLimit reports the oldest half is dropped.
//
// The service "Dokan" (the file-system driver) is not run here; its status is RUNNING
// when FUSE is usable (/dev/fuse exists) and STOPPED otherwise, unless the machine says
// otherwise: <root>/dokan-state holding "running" or "stopped" fixes it.
//
// While the dispatcher runs it also serves the machine's control socket
// (platform/machinecontrol.h): stops, power events and device events.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "tarn/types.h"

namespace platform {

enum : u32 {
    SERVICE_WIN32_OWN_PROCESS = 0x10,
    SERVICE_WIN32_SHARE_PROCESS = 0x20,
};

enum : u32 {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
};

enum : u32 {
    SERVICE_ACCEPT_STOP = 0x1,
    SERVICE_ACCEPT_SHUTDOWN = 0x4,
    SERVICE_ACCEPT_POWEREVENT = 0x40,
};

enum : u32 {
    SERVICE_CONTROL_STOP = 1,
    SERVICE_CONTROL_INTERROGATE = 4,
    SERVICE_CONTROL_SHUTDOWN = 5,
    SERVICE_CONTROL_DEVICEEVENT = 11,
    SERVICE_CONTROL_POWEREVENT = 13,
};

// Reports kept per service in memory, and lines in <root>/service-status.
constexpr size_t kStatusRecordLimit = 2048;

enum : u32 {
    ERROR_SERVICE_ALREADY_RUNNING = 1056,
    ERROR_SERVICE_DOES_NOT_EXIST = 1060,
    ERROR_SERVICE_NOT_ACTIVE = 1062,
    ERROR_SERVICE_SPECIFIC_ERROR = 1066,
};

struct SERVICE_STATUS {
    u32 dwServiceType = 0;
    u32 dwCurrentState = 0;
    u32 dwControlsAccepted = 0;
    u32 dwWin32ExitCode = 0;
    u32 dwServiceSpecificExitCode = 0;
    u32 dwCheckPoint = 0;
    u32 dwWaitHint = 0;
};

using LPSERVICE_MAIN_FUNCTIONW = void (*)(u32 argc, char16_t** argv);
// HandlerEx: control, event type, event data, the context given at registration.
using LPHANDLER_FUNCTION_EX = u32 (*)(u32 control, u32 eventType, void* eventData, void* context);

// One service of the process; the table ends with an entry whose name is null.
struct SERVICE_TABLE_ENTRYW {
    const char16_t* lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

struct ServiceRecord;
using SERVICE_STATUS_HANDLE = ServiceRecord*;

// Runs the services of the table until all have stopped (above). ERROR_INVALID_PARAMETER
// for an empty table, ERROR_SERVICE_ALREADY_RUNNING while a dispatcher runs already.
[[nodiscard]] u32 StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYW* table);
// The status handle of a service of the running dispatcher (names compared ignoring the
// case of A to Z); null with *error = ERROR_SERVICE_DOES_NOT_EXIST for any other name.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(std::u16string_view name,
                                                   LPHANDLER_FUNCTION_EX handler, void* context,
                                                   u32* error = nullptr);
// Records the report; ERROR_INVALID_HANDLE for a null handle.
[[nodiscard]] u32 SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status);

// Sends a control to a service of the running dispatcher and waits until its handler has
// returned; *handlerResult (when given) receives the handler's answer. The event data are
// copied. ERROR_SERVICE_DOES_NOT_EXIST for a name not in the table, ERROR_SERVICE_NOT_ACTIVE
// while the service has no handler or has stopped.
[[nodiscard]] u32 ControlService(std::u16string_view name, u32 control, u32 eventType = 0,
                                 const std::vector<u8>& eventData = {},
                                 u32* handlerResult = nullptr);
// The last report of a service of the running dispatcher, or the status of "Dokan" (above).
[[nodiscard]] u32 QueryServiceStatus(std::u16string_view name, SERVICE_STATUS* status);
// Every report of the service in this process, in order (the dispatcher's last run).
std::vector<SERVICE_STATUS> ServiceStatusReports(std::u16string_view name);

// The names of the running dispatcher's services, in table order (none when it is not
// running), and the name of a registered status handle ("" for null).
std::vector<std::u16string> DispatchedServiceNames();
std::u16string ServiceNameOf(SERVICE_STATUS_HANDLE handle);
// A stop control for every service that has a handler and has not stopped; nobody waits
// for them (SIGTERM, the machine's stop).
void StopAllServices();

// One service process per machine, as the service control manager runs one: the lock
// <root>/service.lock, taken by the process before anything else and held until
// ReleaseServiceProcess or the process's end, with the holder's pid written in it.
// ERROR_SERVICE_ALREADY_RUNNING while another process holds it (*holder: its pid, 0 when
// unknown); ERROR_PATH_NOT_FOUND without a machine root; another code when the lock file
// cannot be made. Taking it again in the holding process succeeds.
[[nodiscard]] u32 ClaimServiceProcess(u32* holder);
void ReleaseServiceProcess();

}  // namespace platform

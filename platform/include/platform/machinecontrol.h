// The machine's control socket: how the machine's operator (ledractl machine ...) reaches a
// running service process. The dispatcher serves it while it runs; each request is one
// line of text and its answer one record:
//
//     stop                    a stop control to every service (as SIGTERM)
//     attach PATH             PATH joins the disk list as the lowest free number N, then
//                             the disk's arrival events (platform/devices.h); result N
//     detach N                query remove, N leaves the disk list, remove complete
//     media-arrival N         the drive's media events; ERROR_FILE_NOT_FOUND when no
//     media-removal N         service has drive N registered
//     query-suspend | suspend | resume
//                             power events (resume: PBT_APMRESUMEAUTOMATIC, then
//                             PBT_APMRESUMESUSPEND); result: a handler's non-zero answer.
//                             A suspend waits about two seconds for the answer, as
//                             Windows does, then the machine sleeps: ERROR_TIMEOUT, and
//                             the next request waits until the handlers have answered
//     away-mode 0|1           the away-mode power setting
//
// The socket is the pipe "\\.\pipe\LEDRA_MACHINE_CONTROL" of the machine: only root and the
// service's own user are served. Requests are taken one at a time; their controls go to
// the services one at a time on the dispatcher's thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"
#include "tarn/types.h"

namespace platform {

constexpr char16_t kMachineControlPipeName[] = u"\\\\.\\pipe\\LEDRA_MACHINE_CONTROL";
// The control pipe of this machine: kMachineControlPipeName, or on Windows, where pipes
// are the system's and every test machine runs on the one system, that name followed by
// "-" and a tag of the test machine's folder.
std::u16string MachineControlPipeName();
// The longest request line.
constexpr u32 kMachineControlRequestLimit = 4096 + 64;

struct MachineControlReply {
    u32 status = ERROR_SUCCESS;  // a Win32 code: whether the request was carried out
    u32 result = 0;              // what it gave (above)
};
static_assert(sizeof(MachineControlReply) == 8);

// Client side: sends one request and waits for its answer (a suspend may take as long as
// the service's unmounts). ERROR_FILE_NOT_FOUND when no service process runs on the machine.
[[nodiscard]] u32 SendMachineControl(std::string_view request, MachineControlReply* reply);

// The dispatcher's side: serves requests on a thread of its own from Start to Stop.
// Start fails (and nothing is served) when another process serves the machine.
[[nodiscard]] u32 StartMachineControl();
void StopMachineControl();

}  // namespace platform

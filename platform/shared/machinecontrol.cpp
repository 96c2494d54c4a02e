// The machine's control pipe, alike on every platform: one server thread, one request
// at a time, each turned into the controls of its event. The pipe's name is the
// platform's (posix/ or win32/machinecontrol.cpp).
#include "platform/machinecontrol.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/devices.h"
#include "platform/physicaldrives.h"
#include "platform/pipes.h"
#include "platform/power.h"
#include "platform/services.h"
#include "shared/physicaldrives.h"

namespace platform {

namespace {

constexpr u32 kRequestWait = 1000;  // ms for a connected client's request to arrive
// Windows gives the services about two seconds to answer PBT_APMSUSPEND and then sleeps,
// whether they have answered or not.
constexpr auto kSuspendGrace = std::chrono::seconds(2);

// The answer of a suspend's power event, which may come after the machine has slept.
struct SuspendAnswer {
    std::mutex lock;
    std::condition_variable came;
    bool done = false;
    u32 result = 0;
};

struct Server {
    PipeHandle pipe = INVALID_PIPE_HANDLE;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // The delivery of the last suspend: the next request waits for it to end (a machine
    // that slept wakes with its handlers where they were, and their answers come first).
    std::thread suspending;
};

Server& Instance() {
    static Server server;
    return server;
}

// A decimal number 0 to 255.
bool DiskNumber(const std::string& text, u32* number) {
    if (text.empty() || text.size() > 3) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    *number = static_cast<u32>(std::strtoul(text.c_str(), nullptr, 10));
    return *number < kMaxPhysicalDrives;
}

void FinishSuspend(Server* server) {
    if (server->suspending.joinable()) server->suspending.join();
}

// PBT_APMSUSPEND to the services; the answer when it comes within the grace, else
// ERROR_TIMEOUT: the machine slept while a service was still answering.
MachineControlReply Suspend(Server* server) {
    MachineControlReply reply;
    auto answer = std::make_shared<SuspendAnswer>();
    server->suspending = std::thread([answer] {
        u32 result = 0;
        (void)BroadcastPowerEvent(PBT_APMSUSPEND, &result);
        std::lock_guard<std::mutex> hold(answer->lock);
        answer->result = result;
        answer->done = true;
        answer->came.notify_all();
    });
    std::unique_lock<std::mutex> hold(answer->lock);
    if (answer->came.wait_for(hold, kSuspendGrace, [&] { return answer->done; }))
        reply.result = answer->result;
    else
        reply.status = ERROR_TIMEOUT;
    return reply;
}

MachineControlReply Carry(Server* server, const std::string& line) {
    FinishSuspend(server);
    MachineControlReply reply;
    size_t space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
    u32 number = 0;
    if (verb == "stop" && argument.empty()) {
        StopAllServices();
    } else if (verb == "attach" && shared::AbsoluteDiskPath(argument)) {
        reply.status = AttachDisk(argument, 512, &number);
        if (reply.status == ERROR_SUCCESS) {
            reply.result = number;
            reply.status = BroadcastDiskArrival(number);
        }
    } else if (verb == "detach" && DiskNumber(argument, &number)) {
        std::vector<DiskListEntry> entries;
        reply.status = ReadDiskList(&entries);
        bool listed = false;
        for (const DiskListEntry& entry : entries) listed = listed || entry.number == number;
        if (reply.status == ERROR_SUCCESS && !listed) reply.status = ERROR_FILE_NOT_FOUND;
        if (reply.status == ERROR_SUCCESS) {
            // The owner of the drive lets it go before it leaves the list.
            (void)BroadcastDriveEvent(number, DBT_DEVICEQUERYREMOVE, nullptr);
            reply.status = DetachDisk(number);
            if (DriveHasRegistration(number))
                (void)BroadcastDriveEvent(number, DBT_DEVICEREMOVECOMPLETE, nullptr);
            (void)BroadcastDiskRemoval(number);
        }
    } else if (verb == "media-arrival" && DiskNumber(argument, &number)) {
        reply.status = BroadcastDriveEvent(number, DBT_CUSTOMEVENT, &GUID_IO_MEDIA_ARRIVAL);
    } else if (verb == "media-removal" && DiskNumber(argument, &number)) {
        reply.status = BroadcastDriveEvent(number, DBT_CUSTOMEVENT, &GUID_IO_MEDIA_REMOVAL);
    } else if (verb == "query-suspend" && argument.empty()) {
        reply.status = BroadcastPowerEvent(PBT_APMQUERYSUSPEND, &reply.result);
    } else if (verb == "suspend" && argument.empty()) {
        reply = Suspend(server);
    } else if (verb == "resume" && argument.empty()) {
        u32 first = 0;
        reply.status = BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC, &first);
        if (reply.status == ERROR_SUCCESS) reply.status = BroadcastPowerEvent(PBT_APMRESUMESUSPEND, &reply.result);
        if (reply.result == 0) reply.result = first;
    } else if (verb == "away-mode" && (argument == "0" || argument == "1")) {
        reply.status = BroadcastPowerSetting(GUID_SYSTEM_AWAYMODE, argument == "1" ? 1 : 0, &reply.result);
    } else {
        reply.status = ERROR_INVALID_PARAMETER;
    }
    return reply;
}

void Serve(Server* server) {
    std::vector<char> buffer(kMachineControlRequestLimit);
    while (!server->stopping.load()) {
        u32 status = ConnectNamedPipe(server->pipe);
        // A pipe that fails to accept stays failed: only signals stop the process then.
        if (server->stopping.load() || status != ERROR_SUCCESS) break;
        u32 read = 0;
        // A client that sends nothing, or too much, is dropped unanswered.
        if (SetPipeReadTimeout(server->pipe, kRequestWait) == ERROR_SUCCESS &&
            ReadPipe(server->pipe, buffer.data(), static_cast<u32>(buffer.size()), &read) == ERROR_SUCCESS) {
            std::string line(buffer.data(), read);
            MachineControlReply reply;
            if (line.find('\0') != std::string::npos || line.find('\n') != std::string::npos)
                reply.status = ERROR_INVALID_PARAMETER;
            else
                reply = Carry(server, line);
            // The disconnect would drop an answer the client has not read yet.
            if (WritePipe(server->pipe, &reply, sizeof reply, nullptr) == ERROR_SUCCESS) (void)FlushPipe(server->pipe);
        }
        (void)DisconnectNamedPipe(server->pipe);
    }
}

}  // namespace

u32 StartMachineControl() {
    Server& server = Instance();
    if (server.thread.joinable()) return ERROR_ALREADY_EXISTS;
    PipeOptions options;
    options.maxInstances = 16;
    options.inBufferSize = kMachineControlRequestLimit;
    options.outBufferSize = sizeof(MachineControlReply);
    u32 status = CreateNamedPipe(MachineControlPipeName(), options, &server.pipe);
    if (status != ERROR_SUCCESS) {
        server.pipe = INVALID_PIPE_HANDLE;
        return status;
    }
    server.stopping = false;
    server.thread = std::thread(Serve, &server);
    return ERROR_SUCCESS;
}

void StopMachineControl() {
    Server& server = Instance();
    if (!server.thread.joinable()) return;
    server.stopping = true;
    // Ends a wait on a client at once (a client that trickles its request or sends nothing
    // cannot hold the stop) and releases a connect that waits for a client.
    (void)CancelPipeWaits(server.pipe, true);
    PipeHandle self = INVALID_PIPE_HANDLE;
    if (OpenPipe(MachineControlPipeName(), &self) == ERROR_SUCCESS) ClosePipe(self);
    server.thread.join();
    FinishSuspend(&server);
    ClosePipe(server.pipe);
    server.pipe = INVALID_PIPE_HANDLE;
}

u32 SendMachineControl(std::string_view request, MachineControlReply* reply) {
    if (reply == nullptr || request.size() > kMachineControlRequestLimit) return ERROR_INVALID_PARAMETER;
    *reply = MachineControlReply{};
    PipeHandle pipe = INVALID_PIPE_HANDLE;
    u32 status = WaitNamedPipe(MachineControlPipeName(), 2000);
    if (status == ERROR_SUCCESS) status = OpenPipe(MachineControlPipeName(), &pipe);
    if (status != ERROR_SUCCESS) return status == ERROR_SEM_TIMEOUT ? u32(ERROR_FILE_NOT_FOUND) : status;
    status = WritePipe(pipe, request.data(), static_cast<u32>(request.size()), nullptr);
    u32 read = 0;
    if (status == ERROR_SUCCESS) status = ReadPipe(pipe, reply, sizeof *reply, &read);
    if (status == ERROR_SUCCESS && read != sizeof *reply) status = ERROR_INVALID_DATA;
    ClosePipe(pipe);
    return status;
}

}  // namespace platform

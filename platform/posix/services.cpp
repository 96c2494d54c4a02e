// Linux part (sigtimedwait, plain POSIX) of the service control manager: the dispatcher
// runs every service itself (shared/services.cpp), SIGTERM and SIGINT stop them, every
// status report is also a line of <root>/service-status, and one process per machine
// holds <root>/service.lock.
#include "shared/services.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "internal.h"
#include "platform/machine.h"

namespace platform {

namespace {

using shared::Dispatcher;

// What <root>/service-status holds (under the dispatcher's lock).
std::deque<std::string> gStatusLines;

// Under the dispatcher's lock: <root>/service-status anew, empty.
void BeginStatusFile() {
    gStatusLines.clear();
    std::string path;
    if (machine::Path("service-status", &path) != ERROR_SUCCESS) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
}

// Under the dispatcher's lock.
void RecordLine(const ServiceRecord& service, const SERVICE_STATUS& s) {
    std::string path;
    if (machine::Path("service-status", &path) != ERROR_SUCCESS) return;
    std::string line = posix::ToWtf8(service.name);
    for (u32 value : {s.dwCurrentState, s.dwCheckPoint, s.dwWaitHint, s.dwControlsAccepted,
                      s.dwWin32ExitCode, s.dwServiceSpecificExitCode})
        line += " " + std::to_string(value);
    line += "\n";
    gStatusLines.push_back(line);
    if (shared::Bound(&gStatusLines)) {
        std::string text;
        for (const std::string& kept : gStatusLines) text += kept;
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

// The signals the dispatcher's run turns into stops.
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The watcher of one run of the dispatcher.
struct Watcher {
    std::thread thread;
    std::atomic<bool> finished{false};
    sigset_t previous;
};

Watcher& TheWatcher() {
    static Watcher watcher;
    return watcher;
}

// Turns SIGTERM and SIGINT (blocked in the dispatcher's threads) into stop controls.
void WatchSignals(const std::atomic<bool>* finished) {
    sigset_t set = StopSignals();
    struct timespec pause = {0, 100 * 1000 * 1000};
    while (!finished->load()) {
        if (::sigtimedwait(&set, nullptr, &pause) < 0) continue;
        StopAllServices();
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

namespace shared {

void WatchStopRequests() {
    // The signals go to the watcher only: blocked here before any service thread exists,
    // so every thread started from here on has them blocked too.
    Watcher& watcher = TheWatcher();
    sigset_t set = StopSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, &watcher.previous);
    watcher.finished = false;
    watcher.thread = std::thread(WatchSignals, &watcher.finished);
}

void EndStopRequests() {
    Watcher& watcher = TheWatcher();
    watcher.finished = true;
    watcher.thread.join();
    ::pthread_sigmask(SIG_SETMASK, &watcher.previous, nullptr);
}

}  // namespace shared

u32 StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYW* table) {
    if (table == nullptr || table[0].lpServiceName == nullptr) return ERROR_INVALID_PARAMETER;
    Dispatcher& d = shared::DispatcherOfProcess();
    {
        std::lock_guard<std::mutex> hold(d.lock);
        u32 result = shared::BeginDispatch(d, table, SIZE_MAX);
        if (result != ERROR_SUCCESS) return result;
        BeginStatusFile();
    }
    return shared::RunDispatch(d);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(std::u16string_view name, LPHANDLER_FUNCTION_EX handler,
                                                   void* context, u32* error) {
    ServiceRecord* service = shared::SetHandler(shared::DispatcherOfProcess(), name, handler, context, error);
    if (service != nullptr && error != nullptr) *error = ERROR_SUCCESS;
    return service;
}

u32 SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
    if (handle == nullptr) return ERROR_INVALID_HANDLE;
    Dispatcher& d = shared::DispatcherOfProcess();
    std::lock_guard<std::mutex> hold(d.lock);
    shared::NoteStatus(d, handle, status);
    RecordLine(*handle, status);
    return ERROR_SUCCESS;
}

u32 ControlService(std::u16string_view name, u32 control, u32 eventType, const std::vector<u8>& eventData,
                   u32* handlerResult) {
    Dispatcher& d = shared::DispatcherOfProcess();
    std::unique_lock<std::mutex> hold(d.lock);
    ServiceRecord* service = nullptr;
    u32 status = shared::FindActive(d, name, &service);
    if (status != ERROR_SUCCESS) return status;
    return shared::SendControl(d, hold, service, control, eventType, eventData, handlerResult);
}

u32 QueryServiceStatus(std::u16string_view name, SERVICE_STATUS* status) {
    if (status == nullptr) return ERROR_INVALID_PARAMETER;
    *status = SERVICE_STATUS{};
    if (shared::SameName(name, u"Dokan")) {
        status->dwServiceType = 1;  // a kernel driver
        if (!DokanStateFixed(&status->dwCurrentState))
            status->dwCurrentState =
                ::access("/dev/fuse", R_OK | W_OK) == 0 ? SERVICE_RUNNING : SERVICE_STOPPED;
        return ERROR_SUCCESS;
    }
    if (!shared::DispatchedStatus(shared::DispatcherOfProcess(), name, status)) return ERROR_SERVICE_DOES_NOT_EXIST;
    return ERROR_SUCCESS;
}

void StopAllServices() {
    Dispatcher& d = shared::DispatcherOfProcess();
    std::lock_guard<std::mutex> hold(d.lock);
    if (d.running) shared::QueueStops(d);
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
            *holder = shared::HolderPid(std::string_view(text, got > 0 ? static_cast<size_t>(got) : 0));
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

// The stand-in service control manager, events with their waits and overlapped operations,
// and the folder mount points of the machine.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/driveletters.h"
#include "platform/events.h"
#include "platform/machine.h"
#include "platform/mountpoints.h"
#include "platform/services.h"
#include "support/support.h"

namespace {

using namespace platform;

// A service that runs until it is stopped; it records the controls and the threads they
// came on.
struct Toy {
    // Stays null until ToyMain has registered its handler, so Report may be called only after
    // that.
    SERVICE_STATUS_HANDLE status = nullptr;
    // The handler sets it on a stop and ToyMain waits on it. The tests create it before the
    // dispatcher starts, since ToyMain may wait on it as soon as it runs.
    EventHandle stop = nullptr;
    std::vector<u32> controls;
    std::vector<std::thread::id> threads;
    std::thread::id mainThread;
    // The default -1 makes ToyMain skip the write, for tests that poll the status instead.
    int ready = -1;  // a descriptor told once RUNNING is reported
};
Toy g_Toy;

// The fields left unset show up as the zeros in the expected records. A failed ASSERT returns from
// this function alone, so ToyMain would still go on to its next step.
void Report(u32 state) {
    SERVICE_STATUS status;
    status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    ASSERT_EQ(SetServiceStatus(g_Toy.status, status), ERROR_SUCCESS);
}

// Adding 40 to the control lets a test see that ControlService hands back the handler's own return
// value: INTERROGATE is 4 and gives 44, STOP is 1 and gives 41.
u32 ToyHandler(u32 control, u32, void*, void* context) {
    EXPECT_EQ(context, &g_Toy);
    g_Toy.controls.push_back(control);
    g_Toy.threads.push_back(std::this_thread::get_id());
    // The handler just wakes ToyMain, which then reports STOPPED from its own thread.
    if (control == SERVICE_CONTROL_STOP) SetEvent(g_Toy.stop);
    return 40 + control;
}

void ToyMain(u32 argc, char16_t** argv) {
    EXPECT_EQ(argc, 1u);
    EXPECT_EQ(std::u16string(argv[0]), u"Toy");
    g_Toy.mainThread = std::this_thread::get_id();
    // The table spells the name "Toy", so registering "toy" succeeds only if names are matched
    // without regard to case. The records still carry the table's spelling.
    g_Toy.status = RegisterServiceCtrlHandlerEx(u"toy", ToyHandler, &g_Toy);
    ASSERT_NE(g_Toy.status, nullptr);
    Report(SERVICE_START_PENDING);
    Report(SERVICE_RUNNING);
    // Written after the RUNNING report, so a reader of the pipe knows the service is up. The
    // negation is there because a plain cast to void does not silence the unused-result warning
    // everywhere.
    if (g_Toy.ready >= 0) (void)!::write(g_Toy.ready, "r", 1);
    (void)WaitForSingleObject(g_Toy.stop, INFINITE);
    Report(SERVICE_STOPPED);
}

void QuietMain(u32, char16_t**) {}  // returns without ever registering

// The entry with null name and null function ends the table.
const SERVICE_TABLE_ENTRYW kTable[] = {{u"Toy", ToyMain}, {u"Quiet", QuietMain}, {nullptr, nullptr}};

TEST(ServiceDispatcher, RunsServicesDeliversControlsAndRecordsReports) {
    support::MachineRoot machine;
    // The toy is shared by the tests of this process, so controls and threads left from an earlier
    // run must be cleared before the counts below mean anything.
    g_Toy = Toy();
    g_Toy.stop = CreateEvent(true, false);
    // Starts as something other than ERROR_SUCCESS, so the check after the join proves that the
    // dispatcher's result was stored.
    u32 dispatched = 1;
    std::thread::id dispatcherThread;
    // The dispatcher call blocks until its services have ended, so it gets a thread of its own
    // while the test sends controls from this one.
    std::thread dispatcher([&] {
        dispatcherThread = std::this_thread::get_id();
        dispatched = StartServiceCtrlDispatcher(kTable);
    });
    SERVICE_STATUS status;
    // The toy takes controls from the moment its handler is registered, which is before it
    // reports RUNNING: wait for that report first.
    while (QueryServiceStatus(u"Toy", &status) != ERROR_SUCCESS ||
           status.dwCurrentState != SERVICE_RUNNING)
        std::this_thread::yield();
    u32 answer = 0;
    ASSERT_EQ(ControlService(u"Toy", SERVICE_CONTROL_INTERROGATE, 0, {}, &answer), ERROR_SUCCESS);
    EXPECT_EQ(answer, 44u);
    // Quiet is in the table but never registered a handler, so it is known yet not active. Nobody
    // is in no table, which gives the other error.
    EXPECT_EQ(ControlService(u"Quiet", SERVICE_CONTROL_STOP), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(ControlService(u"Nobody", SERVICE_CONTROL_STOP), ERROR_SERVICE_DOES_NOT_EXIST);
    ASSERT_EQ(QueryServiceStatus(u"TOY", &status), ERROR_SUCCESS);
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(QueryServiceStatus(u"Nobody", &status), ERROR_SERVICE_DOES_NOT_EXIST);
    // A second dispatcher is refused while the first still runs; it must not block here.
    EXPECT_EQ(StartServiceCtrlDispatcher(kTable), ERROR_SERVICE_ALREADY_RUNNING);

    EXPECT_EQ(ControlService(u"Toy", SERVICE_CONTROL_STOP, 0, {}, &answer), ERROR_SUCCESS);
    EXPECT_EQ(answer, 41u);
    // The join comes before the reads below: the other threads write the result, the thread ids
    // and the toy's vectors without a lock.
    dispatcher.join();
    EXPECT_EQ(dispatched, ERROR_SUCCESS);
    // Only the two accepted controls arrived; those sent to Quiet and Nobody must not reach the
    // toy's handler.
    EXPECT_EQ(g_Toy.controls, (std::vector<u32>{SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP}));
    // Controls run on the thread that called the dispatcher, while the service main gets another
    // one.
    for (auto id : g_Toy.threads) EXPECT_EQ(id, dispatcherThread);
    EXPECT_NE(g_Toy.mainThread, dispatcherThread);
    std::vector<u32> states;
    // The reports can still be read after the dispatcher has returned.
    for (const auto& report : ServiceStatusReports(u"toy")) states.push_back(report.dwCurrentState);
    EXPECT_EQ(states, (std::vector<u32>{SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED}));
    // After the name come the state (2 start pending, 4 running, 1 stopped) and the check point;
    // the 1 further on is the accepted stop control, which Chatty's records show as 0.
    EXPECT_EQ(support::ReadFile(machine.File("service-status")),
              "Toy 2 0 0 1 0 0\nToy 4 0 0 1 0 0\nToy 1 0 0 1 0 0\n");
    // With the run over, its table no longer counts: Toy is now as unknown as Nobody, and a
    // handler cannot be registered.
    EXPECT_EQ(ControlService(u"Toy", SERVICE_CONTROL_STOP), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(RegisterServiceCtrlHandlerEx(u"Toy", ToyHandler, nullptr), nullptr);
    CloseEvent(g_Toy.stop);
}

// Reports its check points as it goes, far more of them than the records keep.
void ChattyMain(u32, char16_t**) {
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerEx(u"Chatty", ToyHandler, &g_Toy);
    ASSERT_NE(handle, nullptr);
    SERVICE_STATUS status;
    status.dwCurrentState = SERVICE_RUNNING;
    // The last check point is one less than the count, 2 * kStatusRecordLimit + 6, which the test
    // looks for in the next to last record.
    for (u32 i = 0; i < 2 * kStatusRecordLimit + 7; ++i) {
        status.dwCheckPoint = i;
        ASSERT_EQ(SetServiceStatus(handle, status), ERROR_SUCCESS);
    }
    status.dwCurrentState = SERVICE_STOPPED;
    // Back to zero so that the final record is exactly "Chatty 1 0 0 0 0 0".
    status.dwCheckPoint = 0;
    ASSERT_EQ(SetServiceStatus(handle, status), ERROR_SUCCESS);
}

// The status records hold one run of the dispatcher and stay bounded however long it runs;
// the newest reports are always kept.
TEST(ServiceDispatcher, StatusRecordsHoldOneRunAndStayBounded) {
    support::MachineRoot machine;
    // Stands for a record left by an earlier run; starting the dispatcher has to discard it.
    support::WriteFile(machine.File("service-status"), "Old 4 0 0 1 0 0\n");
    const SERVICE_TABLE_ENTRYW table[] = {{u"Chatty", ChattyMain}, {nullptr, nullptr}};
    // Can be called on the test's own thread because Chatty ends by itself without waiting for a
    // control.
    ASSERT_EQ(StartServiceCtrlDispatcher(table), ERROR_SUCCESS);
    std::string text = support::ReadFile(machine.File("service-status"));
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        // Each record must end in a newline, so a line cut short while old records are dropped
        // fails here.
        ASSERT_NE(end, std::string::npos);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), kStatusRecordLimit);
    // The lower bound lets old records be dropped in bulk, but at most down to half the limit.
    EXPECT_GE(lines.size(), kStatusRecordLimit / 2);
    EXPECT_EQ(text.find("Old"), std::string::npos);
    EXPECT_EQ(lines.back(), "Chatty 1 0 0 0 0 0");
    EXPECT_EQ(lines[lines.size() - 2], "Chatty 4 " + std::to_string(2 * kStatusRecordLimit + 6) + " 0 0 0 0");
    std::vector<SERVICE_STATUS> reports = ServiceStatusReports(u"Chatty");
    ASSERT_FALSE(reports.empty());
    EXPECT_LE(reports.size(), kStatusRecordLimit);
    EXPECT_EQ(reports.back().dwCurrentState, SERVICE_STOPPED);
}

// One service process per machine: the second is told who holds it; a dead holder leaves
// the machine free.
TEST(ServiceProcessClaim, OneProcessPerMachine) {
    // Made before the fork, so that both processes compete for the same machine.
    support::MachineRoot machine;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    // The child answers over the pipe and then sleeps, keeping its claim until it is killed. It
    // must never return into the test runner.
    if (holder == 0) {
        u32 ignored = 0;
        char answer = ClaimServiceProcess(&ignored) == ERROR_SUCCESS ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        ::pause();
        ::_exit(0);
    }
    char answer = 0;
    // Blocks until the child has tried its claim, so the parent's attempt below is certain to be
    // the second.
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    u32 who = 0;
    EXPECT_EQ(ClaimServiceProcess(&who), ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_EQ(who, static_cast<u32>(holder));
    ::kill(holder, SIGKILL);
    int status = 0;
    // SIGKILL leaves the child no chance to release anything. Waiting for it makes sure it is gone
    // before the machine is claimed again.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(ClaimServiceProcess(&who), ERROR_SUCCESS);
    EXPECT_EQ(ClaimServiceProcess(&who), ERROR_SUCCESS);  // held already by this process
    // The lock file holds the holder's process id as decimal text, now this process instead of the
    // killed one.
    EXPECT_EQ(std::stoul(support::ReadFile(machine.File("service.lock"))), static_cast<unsigned long>(::getpid()));
    // Gives the claim back so that later tests in this process do not start as holder.
    ReleaseServiceProcess();
}

TEST(ServiceDispatcher, TerminationSignalStopsEveryService) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The signal is sent to a whole process, so the dispatcher runs in a child and the test runner
    // is left alone.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        g_Toy = Toy();
        g_Toy.stop = CreateEvent(true, false);
        g_Toy.ready = ready[1];
        u32 result = StartServiceCtrlDispatcher(kTable);
        // The signal must reach the service as exactly one STOP. The child reports through its
        // exit code, as its own test failures would not be seen by the parent.
        bool stopped = g_Toy.controls == std::vector<u32>{SERVICE_CONTROL_STOP};
        ::_exit(result == ERROR_SUCCESS && stopped ? 0 : 3);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its write end, so if the child dies early this read returns 0 and
    // fails instead of blocking.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False if SIGTERM itself killed the child, that is, if the dispatcher did not turn the signal
    // into a stop.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ServiceDispatcher, DokanRunsWhenFuseIsUsable) {
    SERVICE_STATUS status;
    // Dokan is known by name without any dispatcher having been started here.
    ASSERT_EQ(QueryServiceStatus(u"Dokan", &status), ERROR_SUCCESS);
    bool fuse = ::access("/dev/fuse", R_OK | W_OK) == 0;
    EXPECT_EQ(status.dwCurrentState, fuse ? SERVICE_RUNNING : SERVICE_STOPPED);
}

TEST(Events, WaitsEndWithTheFirstSignalledEvent) {
    EventHandle autoReset = CreateEvent(false, false);
    EventHandle manual = CreateEvent(true, false);
    EventHandle both[] = {autoReset, manual};
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0), WAIT_TIMEOUT);
    SetEvent(manual);
    SetEvent(autoReset);
    // The manual event was set first, yet index 0 is returned: position in the array decides, not
    // the order of signalling.
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0), WAIT_OBJECT_0);      // lowest index first
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0), WAIT_OBJECT_0 + 1);  // the auto one is used up
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);          // the manual one stays
    ResetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 1), WAIT_TIMEOUT);
    EventHandle none[] = {autoReset, nullptr};
    // One null handle fails the whole wait, even though the other handle is valid.
    EXPECT_EQ(WaitForMultipleObjects(2, none, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(0, both, 0), WAIT_FAILED);
    std::thread setter([&] { SetEvent(autoReset); });
    // It does not matter whether the setter runs before or after the wait begins, since the
    // auto-reset event stays signalled until a wait takes it.
    EXPECT_EQ(WaitForMultipleObjects(2, both, INFINITE), WAIT_OBJECT_0);
    setter.join();
    CloseEvent(autoReset);
    CloseEvent(manual);
}

TEST(Events, OverlappedOperationsCompleteOnceAndAreReleasedOnCancel) {
    EventHandle done = CreateEvent(false, false);
    EventHandle go = CreateEvent(true, false);
    Overlapped operation;
    // An operation that was never started has its own result, distinct from an incomplete one.
    EXPECT_EQ(operation.Result(), ERROR_INVALID_FUNCTION);
    // Blocks until go is set, so the test decides when the operation finishes. The 7 must come
    // back unchanged from Result.
    auto work = [go] { return WaitForSingleObject(go, INFINITE) == WAIT_OBJECT_0 ? 7u : 8u; };
    // The last argument is the release callback, which Cancel uses to unblock the work.
    ASSERT_EQ(operation.Start(done, work, [go] { SetEvent(go); }), ERROR_IO_PENDING);
    EXPECT_EQ(operation.Start(done, work, nullptr), ERROR_IO_PENDING);  // not armed twice
    EXPECT_EQ(operation.Result(), ERROR_IO_INCOMPLETE);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(operation.Result(), 7u);
    EXPECT_FALSE(operation.Pending());

    // go is a manual event and still set from the first round; without the reset the work could
    // finish before Cancel has anything to release.
    ResetEvent(go);
    std::atomic<int> releases{0};
    ASSERT_EQ(operation.Start(done, work, [&] {
        ++releases;
        SetEvent(go);
    }), ERROR_IO_PENDING);
    // Cancel must call the release once and return with the work finished, or the events closed
    // below could still be in use.
    operation.Cancel();
    EXPECT_EQ(releases.load(), 1);
    EXPECT_FALSE(operation.Pending());
    CloseEvent(done);
    CloseEvent(go);
}

TEST(MountPoints, FoldersBelowALetterCarryOneTarget) {
    support::MachineRoot machine;
    ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
    // mkdir creates just the last folder, so Prepare must already have made drives/C.
    ASSERT_EQ(::mkdir(machine.File("drives/C/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(machine.File("drives/C/full").c_str(), 0755), 0);
    support::WriteFile(machine.File("drives/C/full/x"), "x");
    // Points to a folder that could itself be mounted on, so the refusal is due to the link.
    ASSERT_EQ(::symlink(machine.File("drives/C/a").c_str(), machine.File("drives/C/link").c_str()), 0);
    struct Case {
        const char16_t* folder;
        const char16_t* target;
        u32 result;
    } refused[] = {
        {u"C:\\", u"\\??\\V\\", ERROR_INVALID_PARAMETER},  // a letter's root is no folder mount point
        {u"C:\\missing", u"\\??\\V\\", ERROR_PATH_NOT_FOUND},
        {u"C:\\full", u"\\??\\V\\", ERROR_DIR_NOT_EMPTY},
        {u"C:\\link", u"\\??\\V\\", ERROR_ACCESS_DENIED},
        {u"C:\\..\\a", u"\\??\\V\\", ERROR_BAD_PATHNAME},
        {u"Q:\\a", u"\\??\\V\\", ERROR_PATH_NOT_FOUND},
        {u"C:\\a", u"", ERROR_INVALID_PARAMETER},
        {u"C:\\a", u"bad\ttarget", ERROR_INVALID_PARAMETER},
    };
    // The message shows the first four units of the folder. The shortest, C:\, has three plus its
    // terminator, so the range stays inside the literal.
    for (const Case& c : refused)
        EXPECT_EQ(SetVolumeMountPoint(c.folder, c.target), c.result) << std::string(c.folder, c.folder + 4);
    ASSERT_EQ(SetVolumeMountPoint(u"C:\\a", u"\\??\\Volume{1}\\"), ERROR_SUCCESS);
    // Lower case and a trailing backslash still name the same folder. The refused call must leave
    // the first target in place, as the query below shows.
    EXPECT_EQ(SetVolumeMountPoint(u"c:\\a\\", u"\\??\\Volume{2}\\"), ERROR_ALREADY_EXISTS);
    std::u16string target;
    ASSERT_EQ(QueryVolumeMountPoint(u"c:\\a", &target), ERROR_SUCCESS);
    EXPECT_EQ(target, u"\\??\\Volume{1}\\");
    EXPECT_EQ(QueryVolumeMountPoint(u"C:\\full", &target), ERROR_NOT_A_REPARSE_POINT);
    EXPECT_EQ(DeleteVolumeMountPoint(u"C:\\full"), ERROR_NOT_A_REPARSE_POINT);
    EXPECT_EQ(DeleteVolumeMountPoint(u"C:\\a"), ERROR_SUCCESS);
    // Deleting removes the target but not the folder, which would otherwise give a path error.
    EXPECT_EQ(QueryVolumeMountPoint(u"C:\\a", &target), ERROR_NOT_A_REPARSE_POINT);
}

}  // namespace

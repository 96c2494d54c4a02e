// The dispatcher on Windows in console mode (the test program is not started by the
// service control manager): both services' mains run, controls reach their handlers one
// at a time, the machine's control pipe stops them, every report is kept; the driver's
// state a test machine fixes; one service process per machine folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child.h"
#include "platform/events.h"
#include "platform/machinecontrol.h"
#include "platform/services.h"

using namespace platform;

namespace {

// One service as the test sees it. The test creates stop before the dispatcher starts, the
// service's main waits on it, and Handler signals it. The two counters are atomic because Handler
// may write them on another thread than the one that checks them.
struct Toy {
    const char16_t* name;
    SERVICE_STATUS_HANDLE handle = nullptr;
    EventHandle stop = INVALID_EVENT_HANDLE;
    std::atomic<int> interrogations{0};
    // Event type of the latest power event; 0 until one arrives.
    std::atomic<u32> lastEvent{0};
};

Toy gToys[2] = {{u"DokanMounter"}, {u"VelmoraMounter"}};

// Stop only sets the event here; the STOPPED report comes from Run once its wait ends. A power
// event is answered with 20, a value that no other control returns, so the test can recognise it
// when it comes back through the pipe.
u32 Handler(u32 control, u32 eventType, void*, void* context) {
    auto* toy = static_cast<Toy*>(context);
    if (control == SERVICE_CONTROL_STOP) SetEvent(toy->stop);
    if (control == SERVICE_CONTROL_INTERROGATE) ++toy->interrogations;
    if (control == SERVICE_CONTROL_POWEREVENT) toy->lastEvent = eventType;
    return control == SERVICE_CONTROL_POWEREVENT ? 20 : 0;
}

// Body of both service mains. It makes exactly two reports, RUNNING and then STOPPED, which the
// test counts later. If registration fails it reports nothing, and WaitRunning runs out of tries.
void Run(Toy* toy) {
    toy->handle = RegisterServiceCtrlHandlerEx(toy->name, Handler, toy);
    if (toy->handle == nullptr) return;
    SERVICE_STATUS status;
    status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
    status.dwCurrentState = SERVICE_RUNNING;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT;
    (void)SetServiceStatus(toy->handle, status);
    (void)WaitForSingleObject(toy->stop, INFINITE);
    status.dwCurrentState = SERVICE_STOPPED;
    (void)SetServiceStatus(toy->handle, status);
}

// A service main gets no context pointer, so each table entry needs a function bound to its own
// element of gToys.
void FirstMain(u32, char16_t**) { Run(&gToys[0]); }
void SecondMain(u32, char16_t**) { Run(&gToys[1]); }

// Polls because the mains start on their own time: 500 tries 10 ms apart, so it gives up after
// about five seconds.
bool WaitRunning(const char16_t* name) {
    for (int i = 0; i < 500; ++i) {
        SERVICE_STATUS status;
        if (QueryServiceStatus(name, &status) == ERROR_SUCCESS && status.dwCurrentState == SERVICE_RUNNING)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A fresh machine folder named by LEDRA_MACHINE for the test's life.
class Machine {
public:
    explicit Machine(const std::string& name) {
        // Process id and clock count together keep parallel and repeated runs out of each other's
        // folders.
        m_Path = std::filesystem::temp_directory_path() / ("ledra-machine-" + name + "-" + std::to_string(win32test::ProcessId()) + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(m_Path);
        win32test::SetEnvironment("LEDRA_MACHINE", m_Path.string().c_str());
    }
    ~Machine() {
        win32test::SetEnvironment("LEDRA_MACHINE", nullptr);
        // The overload with an error code does not throw, so a file still held open cannot end the
        // program from this destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_Path, ignored);
    }
    std::filesystem::path File(const char* name) const { return m_Path / name; }

private:
    std::filesystem::path m_Path;
};

}  // namespace

TEST(Win32Services, ConsoleModeRunsBothServicesUntilTheMachineStopsThem) {
    Machine machine("dispatch");
    for (Toy& toy : gToys) toy.stop = CreateEvent(true, false);
    const SERVICE_TABLE_ENTRYW table[] = {{u"DokanMounter", FirstMain}, {u"VelmoraMounter", SecondMain}, {nullptr, nullptr}};
    // Starts as a value other than ERROR_SUCCESS, so the check after the join passes only if the
    // dispatcher really returned success.
    u32 result = 0xFFFF;
    std::thread dispatcher([&] { result = StartServiceCtrlDispatcher(table); });
    ASSERT_TRUE(WaitRunning(u"DokanMounter"));
    // Lower case on purpose: service names match without regard to case.
    ASSERT_TRUE(WaitRunning(u"velmoramounter"));
    EXPECT_EQ(StartServiceCtrlDispatcher(table), ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_EQ(DispatchedServiceNames(), (std::vector<std::u16string>{u"DokanMounter", u"VelmoraMounter"}));

    u32 answer = 0;
    EXPECT_EQ(ControlService(u"DokanMounter", SERVICE_CONTROL_INTERROGATE, 0, {}, &answer), ERROR_SUCCESS);
    // Checked without waiting, so ControlService must return only after the handler has run.
    EXPECT_EQ(gToys[0].interrogations.load(), 1);
    EXPECT_EQ(ControlService(u"Nobody", SERVICE_CONTROL_INTERROGATE), ERROR_SERVICE_DOES_NOT_EXIST);
    // A power event through the machine's control pipe reaches both; the answer comes back.
    MachineControlReply reply;
    ASSERT_EQ(SendMachineControl("suspend", &reply), ERROR_SUCCESS);
    EXPECT_EQ(reply.status, ERROR_SUCCESS);
    EXPECT_EQ(reply.result, 20u);
    EXPECT_EQ(gToys[1].lastEvent.load(), 4u);
    // Two results are kept apart: the send succeeds because the machine answered, while
    // reply.status carries the refusal of the command.
    ASSERT_EQ(SendMachineControl("bogus", &reply), ERROR_SUCCESS);
    EXPECT_EQ(reply.status, ERROR_INVALID_PARAMETER);

    // ledractl asks the machine to stop, from a process of its own.
    auto stop = win32test::RunSibling("ledractl.exe", {"machine", "stop"});
    EXPECT_EQ(stop.exitCode, 0u) << stop.output;
    // The join must come before result and the reports are read, since the dispatcher's thread
    // writes result.
    dispatcher.join();
    EXPECT_EQ(result, ERROR_SUCCESS);
    for (const char16_t* name : {u"DokanMounter", u"VelmoraMounter"}) {
        std::vector<SERVICE_STATUS> reports = ServiceStatusReports(name);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].dwCurrentState, u32(SERVICE_RUNNING));
        EXPECT_EQ(reports[1].dwCurrentState, u32(SERVICE_STOPPED));
    }
    EXPECT_TRUE(DispatchedServiceNames().empty());
    EXPECT_EQ(SendMachineControl("stop", &reply), ERROR_FILE_NOT_FOUND);
    // Closed only after the join, when neither main waits on its event any more.
    for (Toy& toy : gToys) CloseEvent(toy.stop);
}

TEST(Win32Services, TheDriversStateIsTheSystemsUnlessATestMachineFixesIt) {
    SERVICE_STATUS status;
    // No Dokan driver is installed here.
    EXPECT_EQ(QueryServiceStatus(u"Dokan", &status), ERROR_SERVICE_DOES_NOT_EXIST);
    // Declared after the first query, which has to run without LEDRA_MACHINE to get the system's
    // own answer.
    Machine machine("dokan");
    for (const char* state : {"running", "stopped"}) {
        // The temporary stream closes at the end of this statement, so the state is on disk before
        // the query reads it; each round overwrites the last.
        std::ofstream(machine.File("dokan-state")) << state << "\n";
        ASSERT_EQ(QueryServiceStatus(u"Dokan", &status), ERROR_SUCCESS);
        EXPECT_EQ(status.dwCurrentState, std::string(state) == "running" ? u32(SERVICE_RUNNING) : u32(SERVICE_STOPPED));
    }
}

TEST(Win32Services, OneServiceProcessPerMachine) {
    Machine machine("claim");
    u32 holder = 0;
    ASSERT_EQ(ClaimServiceProcess(&holder), ERROR_SUCCESS);
    EXPECT_EQ(ClaimServiceProcess(&holder), ERROR_SUCCESS);  // again in the holding process
    auto second = win32test::RunSibling("ledra-service.exe", {});
    ASSERT_TRUE(second.started);
    EXPECT_EQ(second.exitCode, 1u);
    // The refusal must name this test process, which holds the claim.
    EXPECT_NE(second.output.find("another ledra-service (pid " + std::to_string(win32test::ProcessId()) + ")"),
              std::string::npos)
        << second.output;
    ReleaseServiceProcess();
}

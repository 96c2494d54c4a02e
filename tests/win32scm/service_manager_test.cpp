// ledra-service.exe under the service control manager of wine, registered as an installer
// registers it: both services of the one process ("DokanMounter" and "VelmoraMounter",
// type SERVICE_WIN32_SHARE_PROCESS, one image path, started automatically). The main
// service is started through the manager, so that the process runs its services under the
// real dispatcher and not in console mode; ledractl.exe list is answered over the real
// pipe, and the manager's stop ends it and the process.
//
// Windows starts a shared-process service in the process that already runs one of its
// image; wine's manager starts a process of its own for each service, so "DokanMounter"
// is not started here (that second process would find the first one serving the machine
// and end, after the manager's 30 s wait). No test machine here (LEDRA_MACHINE unset): the
// service's folder is its own, a copy of the program in a temporary folder, which also
// receives its log. LEDRA_WIN32_BIN names the programs.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../win32/child.h"

namespace {

using namespace std::chrono_literals;

const wchar_t* const kServices[] = {L"DokanMounter", L"VelmoraMounter"};

std::filesystem::path Bin() {
    const char* bin = std::getenv("LEDRA_WIN32_BIN");
    return bin != nullptr ? bin : "";
}

struct Handle {
    SC_HANDLE handle;
    explicit Handle(SC_HANDLE h) : handle(h) {}
    ~Handle() {
        if (handle != nullptr) ::CloseServiceHandle(handle);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

DWORD State(SC_HANDLE service) {
    SERVICE_STATUS status = {};
    if (!::QueryServiceStatus(service, &status)) return 0;
    return status.dwCurrentState;
}

bool WaitState(SC_HANDLE service, DWORD state, int tenths) {
    for (int i = 0; i < tenths; ++i) {
        if (State(service) == state) return true;
        std::this_thread::sleep_for(100ms);
    }
    return State(service) == state;
}

// Stops and removes what an earlier run may have left.
void Remove(SC_HANDLE manager) {
    for (const wchar_t* name : kServices) {
        Handle service(::OpenServiceW(manager, name, SERVICE_ALL_ACCESS));
        if (service.handle == nullptr) continue;
        SERVICE_STATUS status = {};
        if (State(service.handle) != SERVICE_STOPPED) {
            ::ControlService(service.handle, SERVICE_CONTROL_STOP, &status);
            WaitState(service.handle, SERVICE_STOPPED, 300);
        }
        ::DeleteService(service.handle);
    }
}

}  // namespace

TEST(Win32ServiceManager, BothServicesRunUnderTheManagerAnswerLedractlAndStopThroughIt) {
    ASSERT_EQ(std::getenv("LEDRA_MACHINE"), nullptr) << "the manager's services run on the real machine";
    Handle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_NE(manager.handle, nullptr) << ::GetLastError();
    Remove(manager.handle);

    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("ledra-scm-" + std::to_string(win32test::ProcessId()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(Bin() / "ledra-service.exe", folder / "ledra-service.exe");
    const std::wstring image = L"\"" + (folder / "ledra-service.exe").wstring() + L"\"";

    // As an installer registers them: one image, both shared-process services.
    Handle mounter(::CreateServiceW(manager.handle, L"DokanMounter", L"Dokan Mounter", SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_SHARE_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                    image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(mounter.handle, nullptr) << ::GetLastError();
    Handle main(::CreateServiceW(manager.handle, L"VelmoraMounter", L"Ledra for Windows", SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_SHARE_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, image.c_str(),
                                 nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(main.handle, nullptr) << ::GetLastError();

    ASSERT_TRUE(::StartServiceW(main.handle, 0, nullptr)) << ::GetLastError();
    EXPECT_TRUE(WaitState(main.handle, SERVICE_RUNNING, 300));
    SERVICE_STATUS_PROCESS running = {};
    DWORD needed = 0;
    ASSERT_TRUE(::QueryServiceStatusEx(main.handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&running),
                                       sizeof running, &needed));
    EXPECT_NE(running.dwProcessId, 0u);
    EXPECT_NE(running.dwProcessId, ::GetCurrentProcessId());
    EXPECT_EQ(running.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_SHARE_PROCESS));
    // What the main service reports to the manager: stop, shutdown and power events.
    EXPECT_EQ(running.dwControlsAccepted,
              static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT));
    EXPECT_EQ(running.dwWaitHint, 30000u);

    // The tree is built once the driver's wait is over: the list answers then.
    win32test::ChildResult list;
    for (int i = 0; i < 60; ++i) {
        list = win32test::RunSibling((Bin() / "ledractl.exe").string(), {"list"});
        if (list.exitCode == 0) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(list.exitCode, 0u) << list.output;
    EXPECT_NE(list.output.find(" group"), std::string::npos) << list.output;

    SERVICE_STATUS status = {};
    EXPECT_TRUE(::ControlService(main.handle, SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
    EXPECT_TRUE(WaitState(main.handle, SERVICE_STOPPED, 600));
    SERVICE_STATUS_PROCESS stopped = {};
    ASSERT_TRUE(::QueryServiceStatusEx(main.handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&stopped),
                                       sizeof stopped, &needed));
    EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
    // The process ends with its last service.
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, running.dwProcessId);
    if (process != nullptr) {
        EXPECT_EQ(::WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
        ::CloseHandle(process);
    }
    // Gone with the service: nobody answers any more.
    win32test::ChildResult after = win32test::RunSibling((Bin() / "ledractl.exe").string(), {"list"});
    EXPECT_NE(after.exitCode, 0u) << after.output;

    // The service's log, in its own folder.
    std::ifstream log(folder / "ledra_for_win 1.0.0.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("Logger is initialized"), std::string::npos) << text.str();

    Remove(manager.handle);
    for (int i = 0; i < 50; ++i) {
        std::error_code busy;
        std::filesystem::remove_all(folder, busy);
        if (!busy) break;
        std::this_thread::sleep_for(100ms);
    }
}

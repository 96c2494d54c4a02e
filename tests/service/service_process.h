// ledra-service as a child process on the test's machine (LEDRA_MACHINE of this process),
// its status reports as the machine records them, and ledractl against it.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "support/support.h"

extern char** environ;

namespace servicetest {

// One status report of the machine's record: "NAME STATE CHECKPOINT WAITHINT CONTROLS
// WIN32EXIT SPECIFICEXIT".
struct StatusLine {
    std::string name;
    u32 state = 0;
    u32 checkPoint = 0;
    u32 waitHint = 0;
    u32 controls = 0;
    u32 win32Exit = 0;
    u32 specificExit = 0;
};

inline std::vector<StatusLine> StatusLines(const std::string& name) {
    std::vector<StatusLine> lines;
    std::ifstream in(platform::machine::Root() + "/service-status");
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream fields(text);
        StatusLine line;
        fields >> line.name >> line.state >> line.checkPoint >> line.waitHint >> line.controls >> line.win32Exit >>
            line.specificExit;
        if (fields && line.name == name) lines.push_back(line);
    }
    return lines;
}

// "STATE/CHECKPOINT" of each report of the service, in order.
inline std::vector<std::string> StatusTrail(const std::string& name) {
    std::vector<std::string> trail;
    for (const StatusLine& line : StatusLines(name))
        trail.push_back(std::to_string(line.state) + "/" + std::to_string(line.checkPoint));
    return trail;
}

// Polls until done() holds, at most limit; whether it held.
template <typename Condition>
bool WaitFor(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline support::RunResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), support::BinPath("ledractl"));
    return support::Run(args);
}

class ServiceProcess {
public:
    explicit ServiceProcess(const std::string& binary = support::BinPath("ledra-service")) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        int failed = posix_spawn(&m_Pid, binary.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) m_Pid = -1;
        EXPECT_GT(m_Pid, 0) << "ledra-service did not start";
    }
    ~ServiceProcess() {
        if (m_Pid > 0) {
            ::kill(m_Pid, SIGKILL);
            int status = 0;
            ::waitpid(m_Pid, &status, 0);
        }
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Waits for the service's report of state (the nth such report, from 1).
    bool WaitReport(const std::string& name, u32 state, size_t nth = 1) {
        return WaitFor([&] {
            size_t seen = 0;
            for (const StatusLine& line : StatusLines(name))
                if (line.state == state) ++seen;
            return seen >= nth || !Running();
        }) && Running();
    }
    bool WaitRunning() { return WaitReport("VelmoraMounter", 4) && WaitReport("DokanMounter", 4); }

    void Signal(int signal) { ::kill(m_Pid, signal); }

    bool Running() {
        if (m_Pid <= 0) return false;
        int status = 0;
        pid_t got = ::waitpid(m_Pid, &status, WNOHANG);
        if (got == 0) return true;
        m_Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m_Pid = -1;
        return false;
    }
    // The exit code once the process has ended; -1 when it still runs after the limit.
    int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        WaitFor([&] { return !Running(); }, limit);
        return m_Pid > 0 ? -1 : m_Exit;
    }

private:
    pid_t m_Pid = -1;
    int m_Exit = -1;
};

}  // namespace servicetest

// A machine root with the service running on it: build/bin/ledra-service as a child
// process with LEDRA_MACHINE naming the root, started by the constructor (which waits,
// bounded, until the main service reported RUNNING) and stopped by SIGTERM (waited for,
// bounded, then killed). The executable is linked into <root>/bin, so that its log file,
// which it writes beside itself, is the machine's own (or a given executable runs where it
// stands); its stdout and stderr go to <root>/service.out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tarn/types.h"

namespace support {

// One line of <root>/service-status.
struct ServiceReport {
    std::string name;
    u32 state = 0;
    u32 checkPoint = 0;
    u32 waitHint = 0;
    u32 controls = 0;
    u32 win32Exit = 0;
    u32 specificExit = 0;
};

// Polls condition every few milliseconds until it holds or limit has passed.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(60));

class RunningService {
public:
    static constexpr char kMainService[] = "VelmoraMounter";
    static constexpr u32 kRunning = 4;
    static constexpr u32 kStopped = 1;

    // Starts the service on the machine root; started() says whether it reached RUNNING
    // (the wait ends early when the process ends or the main service reports STOPPED).
    explicit RunningService(const std::string& root, const std::string& executable = "");
    ~RunningService();
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    bool started() const { return m_Started; }
    bool running();
    pid_t pid() const { return m_Pid; }

    void Signal(int signal);
    // Waits, bounded, for the nth report of state by the service name (from 1); false
    // when the process ended first.
    bool WaitState(const std::string& name, u32 state, size_t nth = 1);
    // The exit once the process has ended by itself: its code, 128 + the signal that ended
    // it, or -1 when it still runs after limit.
    int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(60));

    // SIGTERM, then the exit: its code, 128 + the signal that ended it, or -1 when it did
    // not end within limit (it is killed then).
    int Stop(std::chrono::milliseconds limit = std::chrono::seconds(120));

    // Every status report of this run so far, in order.
    std::vector<ServiceReport> Reports() const;
    // The reports of one service as its states in order.
    std::vector<u32> States(const std::string& name) const;
    // The reports of one service as "STATE/CHECKPOINT" in order.
    std::vector<std::string> Trail(const std::string& name) const;
    // The service's log file (the first "ledra_for_win *.log" in the machine root).
    std::string Log() const;
    // What it wrote to stdout and stderr.
    std::string Output() const;

private:
    std::string m_Root;
    std::string m_Executable;
    pid_t m_Pid = -1;
    bool m_Started = false;
    int m_Exit = -1;
};

}  // namespace support

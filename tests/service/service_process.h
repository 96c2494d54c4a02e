// ledra-service as a child process on the test's machine (support::RunningService on the
// root LEDRA_MACHINE of this process names), and ledractl against it.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "platform/machine.h"
#include "support/service.h"
#include "support/support.h"

namespace servicetest {

// The service started on this process's machine, once both services report RUNNING.
class ServiceProcess : public support::RunningService {
public:
    explicit ServiceProcess(const std::string& executable = "")
        : RunningService(platform::machine::Root(), executable) {}
    bool WaitRunning() { return WaitState(kMainService, kRunning) && WaitState("DokanMounter", kRunning); }
};

inline support::RunResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), support::BinPath("ledractl"));
    return support::Run(args);
}

}  // namespace servicetest

// The stand-in machine: every piece of state that Windows would keep for the service
// (registry, named pipes, the list of physical drives, drive letters) lives in one folder,
// the machine root, named by the environment variable LEDRA_MACHINE. The service, ledractl
// and the tests agree on it; nothing is written outside it except raw disks that the
// machine's disk list names.
//
// Layout of the root (each facility owns its entries; later facilities add their own):
//     registry            the registry file (registry.lock, registry.new while written)
//     pipes/              one socket per named pipe, with its lock file
//     disks               the disk list: one physical drive per line
//     drives/X            the folder of drive letter X; drives/C always exists
//     system-volumes      the volumes Windows would have made of partitions: "N DISK OFFSET"
//     service.lock        held by the machine's one service process (its pid inside)
//     service-status      the status reports of the service control manager's last run
//     ledra_for_win *.log the service's log (the root plays the executable's folder)
#pragma once

#include <string>
#include <string_view>

#include "tarn/types.h"

namespace platform::machine {

// The environment variable that names the machine root.
constexpr const char kRootVariable[] = "LEDRA_MACHINE";

// The machine root folder without a trailing slash; "" when LEDRA_MACHINE is unset or
// empty. Read anew at every call, so a test may point it at a fresh folder.
std::string Root();

// *path = the root joined with relative ("pipes", "drives/C"). ERROR_PATH_NOT_FOUND when
// there is no machine root.
[[nodiscard]] u32 Path(std::string_view relative, std::string* path);

// Creates the root (when missing) and the entries every machine has: pipes/ (mode 0700),
// drives/ and drives/C. Idempotent; ERROR_PATH_NOT_FOUND without a root, else the
// failing step's code.
[[nodiscard]] u32 Prepare();

}  // namespace platform::machine

// Linux part of power settings and the execution state: the system has no registration
// of its own; the execution state is written to <root>/execution-state for the machine's
// operator to see.
#include "shared/power.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/machine.h"

namespace platform::shared {

u32 RegisterSystemPowerSetting(SERVICE_STATUS_HANDLE, const GUID&, void** native) {
    *native = nullptr;
    return ERROR_SUCCESS;
}

void UnregisterSystemPowerSetting(void*) {}

void TellExecutionState(u32 flags) {
    std::string path;
    if (machine::Path("execution-state", &path) != ERROR_SUCCESS) return;
    char line[16];
    int length = std::snprintf(line, sizeof line, "0x%08X\n", flags);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line, static_cast<size_t>(length));
    ::close(fd);
}

}  // namespace platform::shared

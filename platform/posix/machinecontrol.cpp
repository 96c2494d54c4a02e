// Linux part of the machine's control socket: its name.
#include "platform/machinecontrol.h"

namespace platform {

std::u16string MachineControlPipeName() { return kMachineControlPipeName; }

}  // namespace platform

// The commands only the Windows build of ledra-img has: none (mount serves a volume
// through FUSE, which Windows does not have).
#include "ledra-img/command.h"

namespace ledraimg {

const std::vector<Command>& PlatformCommands() {
    static const std::vector<Command> commands;
    return commands;
}

}  // namespace ledraimg

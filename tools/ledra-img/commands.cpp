// ledra-img's commands. Each command lives in a file of its own and is listed here.
#include "ledra-img/command.h"

namespace ledraimg {

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {};
    return commands;
}

}  // namespace ledraimg

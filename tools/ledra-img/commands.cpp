// ledra-img's commands. Each command lives in a file of its own and is listed here.
#include "ledra-img/command.h"

namespace ledraimg {

int PartsCommand(const Options& options, const std::vector<std::string>& args);

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"parts", "IMAGE...           the partition items of the images", PartsCommand},
    };
    return commands;
}

}  // namespace ledraimg

// ledra-img's commands. Each command lives in a file of its own and is listed here.
#include "ledra-img/command.h"

namespace ledraimg {

int PartsCommand(const Options& options, const std::vector<std::string>& args);
int ProbeCommand(const Options& options, const std::vector<std::string>& args);
int LabelCommand(const Options& options, const std::vector<std::string>& args);
int MountCommand(const Options& options, const std::vector<std::string>& args);

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"parts", "IMAGE...           the partition items of the images", PartsCommand},
        {"probe", "VOL                 what the engine finds on the volume", ProbeCommand},
        {"label", "VOL [TEXT]          the volume's label; with -w TEXT sets it", LabelCommand},
        {"mount", "VOL FOLDER          serves the volume at FOLDER until unmounted", MountCommand},
    };
    return commands;
}

}  // namespace ledraimg

// Windows part of the machine's control pipe: its name, one per test machine.
#include "internal.h"

#include "platform/machinecontrol.h"

#include <string>

namespace platform {

std::u16string MachineControlPipeName() {
    std::string root = win32::NamedMachineRoot();
    std::u16string name = kMachineControlPipeName;
    if (root.empty()) return name;
    // FNV-1a of the folder's name, letters folded: the same folder, the same pipe.
    u64 tag = 1469598103934665603ull;
    for (char c : root) {
        char folded = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c == '/' ? '\\' : c;
        tag = (tag ^ static_cast<u8>(folded)) * 1099511628211ull;
    }
    static const char kHex[] = "0123456789abcdef";
    name += u'-';
    for (int i = 15; i >= 0; --i) name += static_cast<char16_t>(kHex[(tag >> (4 * i)) & 15]);
    return name;
}

}  // namespace platform

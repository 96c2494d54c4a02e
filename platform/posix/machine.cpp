// Linux implementation (plain POSIX) of the machine root: the folder named by
// LEDRA_MACHINE and the entries every machine has.
#include "platform/machine.h"

#include <cstdlib>

#include "internal.h"
#include "platform/errors.h"

namespace platform::machine {

std::string Root() {
    const char* value = std::getenv(kRootVariable);
    if (value == nullptr) return {};
    std::string root(value);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

u32 Path(std::string_view relative, std::string* path) {
    std::string root = Root();
    if (root.empty()) {
        path->clear();
        return ERROR_PATH_NOT_FOUND;
    }
    *path = root;
    if (!relative.empty()) {
        if (root != "/") *path += '/';
        *path += relative;
    }
    return ERROR_SUCCESS;
}

u32 Prepare() {
    std::string root = Root();
    if (root.empty()) return ERROR_PATH_NOT_FOUND;
    u32 result = posix::MakeFolder(root, 0755);
    if (result != ERROR_SUCCESS) return result;
    std::string path;
    if ((result = Path("pipes", &path)) != ERROR_SUCCESS) return result;
    if ((result = posix::MakeFolder(path, 0700)) != ERROR_SUCCESS) return result;
    if ((result = Path("drives", &path)) != ERROR_SUCCESS) return result;
    if ((result = posix::MakeFolder(path, 0755)) != ERROR_SUCCESS) return result;
    // C is the system drive: always there, a plain folder.
    if ((result = Path("drives/C", &path)) != ERROR_SUCCESS) return result;
    return posix::MakeFolder(path, 0755);
}

}  // namespace platform::machine

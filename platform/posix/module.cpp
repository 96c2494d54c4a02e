// Linux implementation (plain POSIX) of the executable's file name and of full paths.
#include "platform/module.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal.h"

namespace platform {

// Finds the running executable through /proc and resolves paths to absolute ones without symbolic
// links. ModuleFileName reports failure as an empty name, FullPathName as a Win32 code.
std::u16string ModuleFileName() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    std::u16string name;
    // readlink adds no closing zero, so the length it returned bounds the text.
    if (!posix::FromWtf8(std::string_view(path, static_cast<size_t>(length)), &name)) return {};
    return name;
}

u32 FullPathName(const std::string& path, std::string* full) {
    full->clear();
    // Given no buffer, realpath allocates the result, which is freed below after the copy.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return errno == ENOENT ? u32(ERROR_FILE_NOT_FOUND) : ErrorFromErrno(errno);
    *full = real;
    std::free(real);
    return ERROR_SUCCESS;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace platform

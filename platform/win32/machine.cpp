// Windows implementation of the machine root. The machine is the real one: its registry,
// pipes, drives and services are the system's. The root is only the folder of the
// machine's own files (the log among them): the executable's folder, or the folder that
// LEDRA_MACHINE names, where tests also keep the disk list of image files they serve as
// drives (platform/physicaldrives.h).
#include "internal.h"

#include "platform/machine.h"
#include "platform/module.h"

namespace platform::machine {

namespace {

std::string Trimmed(std::string root) {
    // "C:\" keeps its separator; a longer path loses its trailing ones.
    while (root.size() > 3 && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    return root;
}

}  // namespace

std::string Root() {
    std::string named = win32::NamedMachineRoot();
    if (!named.empty()) return Trimmed(named);
    std::u16string module = ModuleFileName();
    size_t cut = module.find_last_of(u"\\/");
    if (cut == std::u16string::npos) return {};
    return Trimmed(win32::Utf8FromWide(win32::WideString(module.substr(0, cut + 1))));
}

u32 Path(std::string_view relative, std::string* path) {
    std::string root = Root();
    if (root.empty()) {
        path->clear();
        return ERROR_PATH_NOT_FOUND;
    }
    *path = root;
    if (!relative.empty()) {
        if (root.back() != '\\' && root.back() != '/') *path += '\\';
        for (char c : relative) *path += c == '/' ? '\\' : c;
    }
    return ERROR_SUCCESS;
}

u32 Prepare() {
    std::string root = Root();
    if (root.empty()) return ERROR_PATH_NOT_FOUND;
    std::wstring wide = win32::WideFromUtf8(root);
    if (::CreateDirectoryW(wide.c_str(), nullptr)) return ERROR_SUCCESS;
    DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return error;
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? u32(ERROR_SUCCESS)
                                                                                          : u32(ERROR_PATH_NOT_FOUND);
}

}  // namespace platform::machine

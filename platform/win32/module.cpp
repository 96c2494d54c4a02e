// Windows implementation of the executable's file name (GetModuleFileNameW) and of full
// paths (GetFullPathNameW of a file that exists).
#include "internal.h"

#include <shellapi.h>

#include <vector>

#include "platform/module.h"

namespace platform {

std::u16string ModuleFileName() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD units = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (units == 0) return {};
        // A cut-off name fills the whole buffer, so only a count below its size is a complete
        // path. The buffer doubles from 260 units up to 33280, then the result is empty.
        if (units < buffer.size()) return win32::FromWide(std::wstring_view(buffer.data(), units));
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

u32 FullPathName(const std::string& path, std::string* full) {
    full->clear();
    std::wstring wide = win32::WideFromUtf8(path);
    if (wide.empty()) return ERROR_FILE_NOT_FOUND;
    // Asked with no buffer, the call returns the size including the ending NUL; with one, the
    // length without it. "C:\a" gives 5, then 4, so a second answer that is not smaller did not
    // fit.
    DWORD units = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (units == 0) return ::GetLastError();
    std::wstring buffer(units, L'\0');
    units = ::GetFullPathNameW(wide.c_str(), units, buffer.data(), nullptr);
    if (units == 0 || units >= buffer.size()) return ERROR_FILE_NOT_FOUND;
    buffer.resize(units);
    // GetFullPathNameW only works on the text, so existence has to be asked separately.
    if (::GetFileAttributesW(buffer.c_str()) == INVALID_FILE_ATTRIBUTES) return ERROR_FILE_NOT_FOUND;
    *full = win32::Utf8FromWide(buffer);
    return ERROR_SUCCESS;
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    int count = 0;
    // The wide command line keeps characters that argv may lose in the process's code page; argv
    // serves only when the split fails.
    wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) result.push_back(win32::Utf8FromWide(words[i]));
    ::LocalFree(words);
    return result;
}

}  // namespace platform

// Reads a pipe's security descriptor through a client handle of the pipe.
#include "pipe_security.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace win32test {

namespace {

// The text is allocated by the system, so it is copied and released with LocalFree; a SID that
// cannot be converted gives an empty string.
std::string SidText(PSID sid) {
    LPSTR text = nullptr;
    if (!::ConvertSidToStringSidA(sid, &text)) return {};
    std::string out = text;
    ::LocalFree(text);
    return out;
}

// The descriptor of the pipe (its DACL and control bits), read through a handle that asks
// only to read it.
PSECURITY_DESCRIPTOR Descriptor(const std::u16string& pipeName, PACL* dacl) {
    // wchar_t has 16 bits on Windows, so the cast keeps the units. Opening the pipe makes this a
    // client of it for a moment, so an instance must be free.
    HANDLE pipe = ::CreateFileW(reinterpret_cast<const wchar_t*>(pipeName.c_str()), READ_CONTROL, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The DACL pointer leads into the descriptor: the caller reads the list first and then frees
    // the descriptor with LocalFree.
    DWORD error = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                                    nullptr, &descriptor);
    ::CloseHandle(pipe);
    return error == ERROR_SUCCESS ? descriptor : nullptr;
}

}  // namespace

bool PipeAccessList(const std::u16string& pipeName, std::vector<PipeAce>* aces) {
    aces->clear();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = Descriptor(pipeName, &dacl);
    // A descriptor without a DACL counts as a failure, not as an empty list, since Windows takes
    // it as access for everyone.
    if (descriptor == nullptr || dacl == nullptr) {
        if (descriptor != nullptr) ::LocalFree(descriptor);
        return false;
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) break;
        auto* head = static_cast<ACE_HEADER*>(ace);
        PipeAce entry;
        // Entries of other types are still added, with allowed false and a mask of 0, so positions
        // match the DACL.
        if (head->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            entry.allowed = true;
            entry.mask = allowed->Mask;
            entry.trustee = SidText(&allowed->SidStart);
        }
        aces->push_back(entry);
    }
    ::LocalFree(descriptor);
    return true;
}

std::string ProcessUserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    // The TOKEN_USER and the SID it points to both land in this buffer; a SID takes at most 68
    // bytes.
    char buffer[256];
    DWORD size = 0;
    std::string text;
    if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
        text = SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    ::CloseHandle(token);
    return text;
}

}  // namespace win32test

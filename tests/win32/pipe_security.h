// The access list of a pipe as Windows keeps it (GetSecurityInfo), for the pipe tests.
#pragma once

#include <string>
#include <vector>

namespace win32test {

struct PipeAce {
    bool allowed = false;
    unsigned mask = 0;
    std::string trustee;  // the SID as text
};

// The entries of the pipe's DACL, in order; false when the pipe cannot be asked.
bool PipeAccessList(const std::u16string& pipeName, std::vector<PipeAce>* aces);
// The SID of this process's user as text.
std::string ProcessUserSid();

}  // namespace win32test

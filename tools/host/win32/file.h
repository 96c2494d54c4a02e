// The image host's Windows part that its Windows users share: the text of a system error.
#pragma once

#include <windows.h>

#include <string>

namespace host::file {

// The system's message for an error code (GetLastError), without its trailing dot and line
// end; "error N" when the system has none.
std::string SystemText(DWORD code);

}  // namespace host::file

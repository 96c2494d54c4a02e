// The executable's own file and full path names, shaped like GetModuleFileNameW (of the
// process's executable) and GetFullPathNameW of an existing file.
#pragma once

#include <string>
#include <vector>

#include "platform/errors.h"
#include "tarn/types.h"

namespace platform {

// The full path of the running executable ("" when it cannot be had).
std::u16string ModuleFileName();
// The absolute path of an existing file or folder (UTF-8). ERROR_FILE_NOT_FOUND when
// nothing is there.
[[nodiscard]] u32 FullPathName(const std::string& path, std::string* full);
// The program's arguments (argv[0] included) as UTF-8. On Windows they are taken from
// the wide command line, since the C run-time's argv holds them in the ANSI code page.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace platform

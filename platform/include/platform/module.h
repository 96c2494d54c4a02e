// The executable's own file and full path names, shaped like GetModuleFileNameW (of the
// process's executable) and GetFullPathNameW of an existing file.
#pragma once

#include <string>

#include "platform/errors.h"
#include "tarn/types.h"

namespace platform {

// The full path of the running executable ("" when it cannot be had).
std::u16string ModuleFileName();
// The absolute path of an existing file or folder (UTF-8). ERROR_FILE_NOT_FOUND when
// nothing is there.
[[nodiscard]] u32 FullPathName(const std::string& path, std::string* full);

}  // namespace platform

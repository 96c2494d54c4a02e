// Folder mount points of the stand-in machine, shaped like the mount-point reparse points
// the service sets and deletes (FSCTL_SET_REPARSE_POINT / FSCTL_DELETE_REPARSE_POINT with
// IO_REPARSE_TAG_MOUNT_POINT): a folder "X:\a\b" below a drive letter in use carries the
// name of the volume mounted there ("\??\Volume{...}\").
//
// The records live in <root>/mountpoints, one line per folder ("FOLDER<TAB>TARGET", the
// folder as the Linux path ResolveDrivePath gives); every change replaces the file
// durably. Results are Win32 error codes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "tarn/types.h"

namespace platform {

enum : u32 {
    ERROR_NOT_A_REPARSE_POINT = 4390,
};

// Sets the mount point on the folder: it must be below a drive letter (not the letter's
// root), reached without symlinks, empty and without a mount point (ERROR_ALREADY_EXISTS);
// the errors of ResolveDrivePath for a path that does not name such a folder,
// ERROR_DIR_NOT_EMPTY for a folder with something in it, ERROR_INVALID_PARAMETER for an
// empty target or one holding a tab, a line break or NUL.
[[nodiscard]] u32 SetVolumeMountPoint(std::u16string_view folder, std::u16string_view target);
// Removes the folder's mount point; ERROR_NOT_A_REPARSE_POINT when it has none.
[[nodiscard]] u32 DeleteVolumeMountPoint(std::u16string_view folder);
// The folder's target; ERROR_NOT_A_REPARSE_POINT when it has none.
[[nodiscard]] u32 QueryVolumeMountPoint(std::u16string_view folder, std::u16string* target);

}  // namespace platform

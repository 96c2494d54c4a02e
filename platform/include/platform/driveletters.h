// Drive letters, DOS devices and folder mount points of the stand-in machine, shaped like
// the Win32 calls the service makes (GetLogicalDrives, GetDriveTypeW, QueryDosDeviceW,
// DefineDosDeviceW, opening "\\.\X:").
//
// The machine's letter table is the folder <root>/drives: letter X is in use while the
// folder <root>/drives/X exists (a file system mounted there included). C is the system
// drive and always in use. A letter may carry a DOS-device target text, kept in
// <root>/drives/X.target. A path "X:\a\b" names the folder <root>/drives/X/a/b.
//
// Letters are 'A' to 'Z' in either case. Results are Win32 error codes.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"
#include "tarn/types.h"

namespace platform {

// GetDriveType results.
enum : u32 {
    DRIVE_UNKNOWN = 0,
    DRIVE_NO_ROOT_DIR = 1,
    DRIVE_REMOVABLE = 2,
    DRIVE_FIXED = 3,
};

// Bit n set: letter 'A' + n is in use (C always).
u32 GetLogicalDrives();
// DRIVE_FIXED for a letter in use, DRIVE_NO_ROOT_DIR for a free one, DRIVE_UNKNOWN for a
// character that is no letter.
u32 GetDriveType(char16_t letter);
// The letter's DOS-device target. ERROR_FILE_NOT_FOUND for a free letter.
[[nodiscard]] u32 QueryDosDevice(char16_t letter, std::u16string* target);
// Whether the volume "\\.\X:" opens: ERROR_SUCCESS for a letter in use,
// ERROR_FILE_NOT_FOUND for a free one.
[[nodiscard]] u32 OpenVolume(char16_t letter);

// Takes a free letter: makes its folder and records the target. The folder takes nothing
// (it is made immutable, where root may) until the letter is given back: files belong on
// the volume mounted there, never on the machine's own disk. ERROR_ALREADY_EXISTS when
// the letter is in use, ERROR_INVALID_PARAMETER for a character that is no letter.
[[nodiscard]] u32 DefineDosDevice(char16_t letter, std::u16string_view target);
// Gives a letter back: removes its (empty) folder and its target; a file system that has
// lost its server there is detached first (as root), told from this process's mount table
// and a statfs, which such a mount answers with ENOTCONN whatever the kernel still keeps
// of it. A file system that is served there keeps the letter (ERROR_SHARING_VIOLATION). C cannot be removed
// (ERROR_ACCESS_DENIED); ERROR_FILE_NOT_FOUND for a free letter; ERROR_DIR_NOT_EMPTY
// while something is in its folder.
[[nodiscard]] u32 RemoveDosDevice(char16_t letter);

// The folder <root>/drives/X of a letter (in use or not).
[[nodiscard]] u32 DriveFolder(char16_t letter, std::string* folder);

// The folder that the path "X:\" or "X:\a\b" names, reached without symlinks: the letter
// must be in use and have a root (a letter of a volume device "\Device\Volume{...}" that
// another process defined has none while nothing is mounted on its folder: its volume
// went with that process), and every component of the path must be an existing folder that is not a
// symlink. ERROR_BAD_PATHNAME for another form (no "X:\", empty components, "." or "..",
// "/" or NUL in a component); ERROR_PATH_NOT_FOUND for a free letter or a missing folder;
// ERROR_ACCESS_DENIED for a symlink or a component that is not a folder.
[[nodiscard]] u32 ResolveDrivePath(std::u16string_view path, std::string* folder);
// Whether a folder holds nothing.
bool FolderIsEmpty(const std::string& folder);

}  // namespace platform

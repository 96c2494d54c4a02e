// Plain files, the stand-in for the Win32 file calls the service makes on ordinary files
// (its log): create, position, write, close.
#pragma once

#include <string_view>

#include "platform/errors.h"
#include "tarn/types.h"

namespace platform {

struct OpenFile;
using FileHandle = OpenFile*;
constexpr FileHandle INVALID_FILE_HANDLE = nullptr;

// CREATE_ALWAYS with read and write access: a new, empty file (an existing one is
// truncated). Mode 0640. ERROR_INVALID_PARAMETER for an empty path.
[[nodiscard]] u32 CreateFileAlways(std::u16string_view path, FileHandle* file);
// Adds data at the end of the file (made when missing, mode 0640) in one write, whatever
// another process's handle of the file does.
[[nodiscard]] u32 AppendToFile(std::u16string_view path, const void* data, u32 size);
// The size of the file.
[[nodiscard]] u32 GetFileSize(FileHandle file, u64* size);
// The current position, and a move to an absolute position.
[[nodiscard]] u32 GetFilePosition(FileHandle file, u64* position);
[[nodiscard]] u32 SetFilePosition(FileHandle file, u64 position);
// Writes at the current position and moves past what was written.
[[nodiscard]] u32 WriteFile(FileHandle file, const void* data, u32 size, u32* written);
void CloseFile(FileHandle file);

// Whether path names an existing folder (a link to one counts).
bool IsFolder(std::u16string_view path);

}  // namespace platform

// The platform's file calls under the image host's device: an image file (or a Linux
// block device) opened once, read and written at offsets, its writes put on the medium.
// One implementation per platform: host/posix/file.cpp, host/win32/file.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "tarn/types.h"

namespace host::file {

using Handle = std::intptr_t;
constexpr Handle kNoFile = -1;

struct Opened {
    Handle handle = kNoFile;
    bool readOnly = false;  // opened for reading only (asked so, or writing was refused)
    u64 size = 0;
    u32 sectorSize = 512;   // the device's logical sector size; 512 for a file
};

// Opens path for reading and writing, or for reading only when readOnly is set or when
// writing is refused; false with *error set ("path: reason") on failure.
bool Open(const std::string& path, bool readOnly, Opened* opened, std::string* error);
void Close(Handle handle);
// All of length bytes at offset; false on any failure or a short transfer.
bool ReadAt(Handle handle, u64 offset, void* buffer, u32 length);
bool WriteAt(Handle handle, u64 offset, const void* buffer, u32 length);
// The data written so far on the medium.
bool Sync(Handle handle);

}  // namespace host::file

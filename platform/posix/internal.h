// Helpers shared by the Linux implementation of the platform layer (plain POSIX): exact
// UTF-16 <-> UTF-8 conversion of names (lone surrogates kept, as WTF-8), whole-file
// reads, and durable replacement of a small file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarn/types.h"

namespace platform::posix {

// UTF-16 to UTF-8, lone surrogates encoded as their own three bytes (so that every 16-bit
// name survives the trip through a file exactly).
std::string ToWtf8(std::u16string_view text);
// The reverse; false for bytes that no ToWtf8 result contains.
bool FromWtf8(std::string_view bytes, std::u16string* text);

// Reads a whole file (at most limit bytes). Returns a Win32 code; ERROR_FILE_NOT_FOUND
// when it does not exist.
u32 ReadWholeFile(const std::string& path, std::string* data, u64 limit);

// Replaces path with data durably: written to temporary, fsync'ed, renamed over path, and
// the folder fsync'ed, so path holds the old or the new data after any crash. The file
// gets mode (creation mode, before the umask is applied it is forced with fchmod).
u32 ReplaceFileDurably(const std::string& path, const std::string& temporary,
                       std::string_view data, u32 mode);

// An exclusive lock on a lock file of the machine root (relative path), held from
// construction to destruction, between processes and threads alike; result() says
// whether it was taken. A holder that dies loses the lock with its descriptor. With a
// limit (ms), a lock another holder keeps longer is given up: ERROR_SEM_TIMEOUT.
class FileLock {
public:
    static constexpr u32 kForever = 0xFFFFFFFF;
    explicit FileLock(const char* relative, u32 limit = kForever);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    u32 result() const { return m_Result; }

private:
    int m_Fd = -1;
    u32 m_Result;
};

// Creates a folder when it is missing (mode applied with chmod when created).
u32 MakeFolder(const std::string& path, u32 mode);

}  // namespace platform::posix

// ledra-img's calls on the local machine: its arguments and standard output, the length
// of an image file, and the local files and folders that put copies. One implementation
// per platform: ledra-img/posix/local.cpp, ledra-img/win32/local.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tarn/types.h"

namespace ledraimg::local {

// The command line as UTF-8 words, argv[0] first.
std::vector<std::string> Arguments(int argc, char** argv);
// Standard output and error carry the bytes written, unchanged ("\n" stays one byte).
void PrepareStandardStreams();
// Writes bytes to standard output straight, without the stdio buffer (a file's data needs
// no second copy); false when it cannot.
bool WriteOut(const u8* data, u32 length);

// The length of path when it is a regular file; false otherwise.
bool RegularFileLength(const std::string& path, u64* length);
// Sets the length of the regular file path; false with *error set (the reason).
bool SetFileLength(const std::string& path, u64 length, std::string* error);

// A local entry as put copies it.
struct Entry {
    enum class Kind { File, Directory, Link, CharDevice, BlockDevice, Fifo, Socket, Other };
    Kind kind = Kind::Other;
    u16 permissions = 0;  // the mode's low 12 bits
    u32 uid = 0;
    u32 gid = 0;
    i64 accessTime = 0;  // Unix seconds
    i64 modifyTime = 0;
    u64 size = 0;
    u32 links = 1;
    // Equal for two names of one file (with links > 1).
    u64 identity[2] = {};
    u32 deviceMajor = 0;
    u32 deviceMinor = 0;
};

// The entry path names; a last symbolic link is followed when follow is set. False with
// *error set (the reason) when it cannot be read.
bool Describe(const std::string& path, bool follow, Entry* entry, std::string* error);
// The names in the folder path, without "." and "..", in no particular order.
bool List(const std::string& path, std::vector<std::string>* names, std::string* error);
// The target of the symbolic link path.
bool ReadLink(const std::string& path, std::string* target, std::string* error);

// A local file read from start to end.
class CReader {
public:
    virtual ~CReader() = default;
    // Up to capacity bytes into buffer; *got 0 at the end. False with *error set.
    virtual bool Read(u8* buffer, u32 capacity, u32* got, std::string* error) = 0;
};
std::unique_ptr<CReader> OpenReader(const std::string& path, std::string* error);

}  // namespace ledraimg::local

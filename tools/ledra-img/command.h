// ledra-img's frame: options, volume names and the table of commands.
#pragma once

#include <string>
#include <vector>

#include "tarn/types.h"

namespace ledraimg {

// A volume as named on the command line:
//   IMAGE                  a file system at offset 0
//   IMAGE#N                partition N of the disk IMAGE, numbered as the library numbers it
//   IMAGE[,IMAGE...]#VG/LV an LVM logical volume over the images
struct VolumeName {
    std::vector<std::string> images;
    bool hasPartition = false;
    u32 partition = 0;
    std::string group;   // LVM volume group
    std::string volume;  // LVM logical volume
};

// Parses a volume name; false with *error set when it is malformed.
bool ParseVolumeName(const std::string& text, VolumeName* name, std::string* error);

struct Options {
    bool writable = false;
    u32 sectorSize = 0;  // 0: each image's own
};

// A command: its arguments after the command word. Returns the process exit code.
using Handler = int (*)(const Options& options, const std::vector<std::string>& args);

struct Command {
    const char* name;
    const char* usage;
    Handler handler;
};

// The commands this build provides (commands.cpp).
const std::vector<Command>& Commands();
// The commands only this platform's build has (ledra-img/<platform>/): mount on Linux.
const std::vector<Command>& PlatformCommands();

// SIZE: decimal bytes with an optional K, M, G or T (powers of 1024); false when
// malformed or past 2^64 (edit.cpp).
bool ParseSize(const std::string& text, u64* size);

// Reports a failed engine or library status on stderr with its name; returns exit code 1.
int Fail(const std::string& what, u32 status);

int Run(int argc, char** argv);

}  // namespace ledraimg

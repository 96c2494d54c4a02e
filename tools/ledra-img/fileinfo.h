// What ledra-img prints of an entry's information: types, modes, times, device numbers.
#pragma once

#include <string>

#include "tarn/objects.h"

namespace ledraimg {

// The Unix file-type bits of a mode.
enum : u16 {
    kModeType = 0xF000,
    kModeFifo = 0x1000,
    kModeChar = 0x2000,
    kModeDir = 0x4000,
    kModeBlock = 0x6000,
    kModeFile = 0x8000,
    kModeLink = 0xA000,
    kModeSocket = 0xC000,
};

inline bool IsLink(const TARN::ObjectInfo& info) { return (info.Mode & kModeType) == kModeLink; }
inline bool IsDevice(const TARN::ObjectInfo& info) {
    return (info.Mode & kModeType) == kModeChar || (info.Mode & kModeType) == kModeBlock;
}

// "drwxr-xr-x", with s/S and t/T for the set-id and sticky bits.
std::string ModeString(u16 mode);
// "file", "directory", "symlink", "char", "block", "fifo", "socket" or "unknown".
const char* TypeName(u16 mode);
// An engine time (100 ns units since 1601) as "YYYY-MM-DD<sep>HH:MM:SS" in UTC.
std::string TimeText(u64 time, char separator);
// The engine's time of Unix seconds.
u64 EngineTime(i64 unixSeconds);

// Device numbers as the engine packs them (Linux's 32-bit encoding).
inline u32 DeviceMajor(u32 rdev) { return (rdev >> 8) & 0xFFF; }
inline u32 DeviceMinor(u32 rdev) { return (rdev & 0xFF) | ((rdev >> 12) & 0xFFF00); }
// The first two words of i_block for a device node, as Linux stores them: the 16-bit form
// in word 0 when both numbers fit a byte, else word 0 zero and the 32-bit form in word 1.
void EncodeDevice(u32 major, u32 minor, u8 out[8]);

}  // namespace ledraimg

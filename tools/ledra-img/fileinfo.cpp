// Entry information as ledra-img prints it.
#include "ledra-img/fileinfo.h"

#include <ctime>

#include "tarn/types.h"

namespace ledraimg {

namespace {

constexpr u64 kTicksPerSecond = 10000000ull;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr i64 kEpochSeconds = 11644473600ll;

}  // namespace

std::string ModeString(u16 mode) {
    std::string text = "?rwxrwxrwx";
    switch (mode & kModeType) {
        case kModeFifo: text[0] = 'p'; break;
        case kModeChar: text[0] = 'c'; break;
        case kModeDir: text[0] = 'd'; break;
        case kModeBlock: text[0] = 'b'; break;
        case kModeFile: text[0] = '-'; break;
        case kModeLink: text[0] = 'l'; break;
        case kModeSocket: text[0] = 's'; break;
        default: break;
    }
    for (int i = 0; i < 9; ++i)
        if ((mode & (0400 >> i)) == 0) text[1 + i] = '-';
    struct Special {
        u16 bit;
        int at;
        char set;
    };
    static const Special kSpecial[] = {{04000, 3, 's'}, {02000, 6, 's'}, {01000, 9, 't'}};
    for (const Special& s : kSpecial)
        if ((mode & s.bit) != 0) text[s.at] = text[s.at] == '-' ? static_cast<char>(s.set - 'a' + 'A') : s.set;
    return text;
}

const char* TypeName(u16 mode) {
    switch (mode & kModeType) {
        case kModeFifo: return "fifo";
        case kModeChar: return "char";
        case kModeDir: return "directory";
        case kModeBlock: return "block";
        case kModeFile: return "file";
        case kModeLink: return "symlink";
        case kModeSocket: return "socket";
        default: return "unknown";
    }
}

u64 EngineTime(i64 unixSeconds) {
    if (unixSeconds < -kEpochSeconds) return 0;
    return static_cast<u64>(unixSeconds + kEpochSeconds) * kTicksPerSecond;
}

std::string TimeText(u64 time, char separator) {
    std::time_t seconds = static_cast<std::time_t>(static_cast<i64>(time / kTicksPerSecond) - kEpochSeconds);
    std::tm parts = {};
    if (gmtime_r(&seconds, &parts) == nullptr) return "?";
    char text[32];
    const char format[] = {'%', 'Y', '-', '%', 'm', '-', '%', 'd', separator, '%', 'H', ':', '%', 'M', ':', '%', 'S', 0};
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

void EncodeDevice(u32 major, u32 minor, u8 out[8]) {
    u32 word0 = 0;
    u32 word1 = 0;
    if (major < 256 && minor < 256)
        word0 = (major << 8) | minor;
    else
        word1 = (minor & 0xFF) | ((major & 0xFFF) << 8) | ((minor & ~0xFFu) << 12);
    TARN::StoreLe32(out, word0);
    TARN::StoreLe32(out + 4, word1);
}

}  // namespace ledraimg

// Entry information as ledra-img prints it.
#include "ledra-img/fileinfo.h"

#include "tarn/types.h"

namespace ledraimg {

namespace {

// Converts raw entry values into the forms that are printed or stored: mode bits into text, times
// between Unix seconds, engine ticks and calendar text, and device numbers into eight bytes. The
// functions keep no state and share only the time constants here. Dates come out in UTC, as no
// time zone is applied.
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
    // The mask walks from owner read (0400) down to others' execute (0001), so 0644 gives
    // rw-r--r--.
    for (int i = 0; i < 9; ++i)
        if ((mode & (0400 >> i)) == 0) text[1 + i] = '-';
    struct Special {
        u16 bit;
        int at;
        char set;
    };
    static const Special kSpecial[] = {{04000, 3, 's'}, {02000, 6, 's'}, {01000, 9, 't'}};
    // This must follow the loop above, since the letter's case tells whether the execute bit is
    // set too: 04755 gives rwsr-xr-x, 04644 gives rwSr--r--.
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
    // Times before 1601 become 0, as the unsigned result cannot hold them.
    if (unixSeconds < -kEpochSeconds) return 0;
    return static_cast<u64>(unixSeconds + kEpochSeconds) * kTicksPerSecond;
}

std::string TimeText(u64 time, char separator) {
    // Engine times begin in 1601, so the day count since 1970 may be negative; the civil
    // date follows from it by 400-year eras of 146097 days counted from 0000-03-01.
    i64 seconds = static_cast<i64>(time / kTicksPerSecond) - kEpochSeconds;
    // Rounds down for negative times as well: -1 second is day -1 with 86399 seconds in it, so
    // 23:59:59.
    i64 days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    i64 inDay = seconds - days * 86400;
    i64 shifted = days + 719468;
    i64 era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    i64 dayOfEra = shifted - era * 146097;
    i64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    i64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Years are counted from March, which puts the leap day last. Day 0 of 1970 has dayOfYear 306,
    // so monthIndex 10, day 1 and month 1, and January adds one to the year.
    i64 monthIndex = (5 * dayOfYear + 2) / 153;
    i64 day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    i64 month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    i64 year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    char text[32];
    char* end = text + sizeof text;
    char* at = end;
    // The text is built from its end backwards, hence seconds first and the ones digit before the
    // tens.
    auto put2 = [&](i64 value) {
        *--at = static_cast<char>('0' + value % 10);
        *--at = static_cast<char>('0' + value / 10);
    };
    put2(inDay % 60);
    *--at = ':';
    put2(inDay / 60 % 60);
    *--at = ':';
    put2(inDay / 3600);
    *--at = separator;
    put2(day);
    *--at = '-';
    put2(month);
    *--at = '-';
    int digits = 0;
    for (i64 rest = year; rest > 0 || digits < 4; rest /= 10, ++digits) *--at = static_cast<char>('0' + rest % 10);
    return std::string(at, end);
}

void EncodeDevice(u32 major, u32 minor, u8 out[8]) {
    u32 word0 = 0;
    u32 word1 = 0;
    // Small numbers use the first word, others the second: 8 and 1 give word0 0x0801, while 8 and
    // 300 give word1 0x10082C.
    if (major < 256 && minor < 256)
        word0 = (major << 8) | minor;
    else
        word1 = (minor & 0xFF) | ((major & 0xFFF) << 8) | ((minor & ~0xFFu) << 12);
    TARN::StoreLe32(out, word0);
    TARN::StoreLe32(out + 4, word1);
}

}  // namespace ledraimg

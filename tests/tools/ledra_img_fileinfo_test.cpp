// ledra-img's date text of engine times (100 ns units since 1601) against the C library's
// gmtime_r and strftime, from the first representable second to far past 9999.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "ledra-img/fileinfo.h"

namespace {

constexpr u64 kTicksPerSecond = 10000000ull;
constexpr i64 kEpochSeconds = 11644473600ll;

std::string LibraryText(u64 time, char separator) {
    std::time_t seconds = static_cast<std::time_t>(static_cast<i64>(time / kTicksPerSecond) - kEpochSeconds);
    std::tm parts = {};
    if (gmtime_r(&seconds, &parts) == nullptr) return "?";
    char text[64];
    const char format[] = {'%', 'Y', '-', '%', 'm', '-', '%', 'd', separator, '%', 'H', ':', '%', 'M', ':', '%', 'S', 0};
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

u64 Ticks(i64 unixSeconds) { return static_cast<u64>(unixSeconds + kEpochSeconds) * kTicksPerSecond; }

TEST(LedraImgTimeText, EdgesMatchTheCLibrary) {
    const u64 kTimes[] = {
        0,                                 // 1601-01-01 00:00:00
        kTicksPerSecond - 1,               // still the first second
        Ticks(-1),                         // 1969-12-31 23:59:59
        Ticks(0),                          // 1970-01-01
        Ticks(0) + 9999999,                // a fraction of a second is cut
        Ticks(951782400),                  // 2000-02-29
        Ticks(951868799),                  // 2000-02-29 23:59:59
        Ticks(4107542400),                 // 2100-03-01 (no leap day in 2100)
        Ticks(4107456000),                 // 2100-02-28
        Ticks(-2208988800),                // 1900-01-01
        Ticks(-5364662400),                // 1800-01-01
        Ticks(253402300799),               // 9999-12-31 23:59:59
        Ticks(253402300800),               // 10000-01-01
        ~0ull,                             // the last engine time
    };
    for (u64 time : kTimes) {
        EXPECT_EQ(ledraimg::TimeText(time, ' '), LibraryText(time, ' ')) << time;
        EXPECT_EQ(ledraimg::TimeText(time, 'T'), LibraryText(time, 'T')) << time;
    }
}

TEST(LedraImgTimeText, SweepMatchesTheCLibrary) {
    // Steps of a little over 13 days and 7 hours from 1601 to about 2400, and a
    // second-by-second run around a leap day.
    for (u64 time = 0; time < Ticks(13569465600); time += 1152000007ull * kTicksPerSecond / 1000)
        ASSERT_EQ(ledraimg::TimeText(time, ' '), LibraryText(time, ' ')) << time;
    for (i64 second = 951782400 - 3600; second < 951782400 + 3600; ++second)
        ASSERT_EQ(ledraimg::TimeText(Ticks(second), ' '), LibraryText(Ticks(second), ' ')) << second;
}

}  // namespace

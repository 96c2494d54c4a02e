// The image host's clock: whole seconds of UTC in 100-nanosecond units since 1601.
#include <ctime>

#include "host/host.h"

namespace host {

u64 CHostTime::GetTime() {
    u64 seconds = m_Fixed != 0 ? m_Fixed : static_cast<u64>(std::time(nullptr));
    return (seconds + 11644473600ull) * 10000000ull;
}

i32 CHostTime::GetTimeZoneBias() {
    tzset();
    // timezone is seconds west of UTC; daylight is non-zero when the zone has DST rules.
    i32 bias = static_cast<i32>(timezone / 60);
    if (daylight) bias -= 60;
    return bias;
}

}  // namespace host

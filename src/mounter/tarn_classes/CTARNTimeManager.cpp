// The service's clock: seconds since 1970 from the C runtime, given in 100-nanosecond
// units since 1601.
#include "mounter/tarn_classes/CTARNTimeManager.h"

#include <ctime>
#include <mutex>
#include <new>

namespace {
CTARNTimeManager* g_TimeManager = nullptr;
std::mutex g_TimeLock;

// Seconds from 1601-01-01 to 1970-01-01.
constexpr u64 kEpochDelta = 11644473600ULL;
}  // namespace

CTARNTimeManager* CTARNTimeManager::instance() {
    std::lock_guard<std::mutex> guard(g_TimeLock);
    if (g_TimeManager == nullptr) g_TimeManager = new (std::nothrow) CTARNTimeManager();
    return g_TimeManager;
}

void CTARNTimeManager::release(CTARNTimeManager* object) {
    CTARNTimeManager* previous;
    {
        std::lock_guard<std::mutex> guard(g_TimeLock);
        previous = g_TimeManager;
        g_TimeManager = object;
    }
    if (previous != object) delete previous;
}

u64 CTARNTimeManager::GetTime() {
    i64 now = static_cast<i64>(std::time(nullptr));
    return (static_cast<u64>(now) + kEpochDelta) * 10000000ULL;
}

i32 CTARNTimeManager::GetTimeZoneBias() {
    tzset();
    // timezone: seconds west of UTC; daylight: the zone has daylight-saving rules.
    i32 bias = static_cast<i32>(timezone / 60);
    if (daylight != 0) bias -= 60;
    return bias;
}

// The service's clock for the engine: the C runtime's time and time zone.
#pragma once

#include "tarn/api.h"

class CTARNTimeManager final : public api::ITime {
public:
    // The process-wide object, made on first use under its own lock; null when it cannot
    // be made.
    static CTARNTimeManager* instance();
    // Puts object in place of the process-wide one and frees the previous one.
    static void release(CTARNTimeManager* object);

    u64 GetTime() override;
    i32 GetTimeZoneBias() override;
};

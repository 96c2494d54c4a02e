// The service's log for the engine: its traces and error reports become "TARN_SDK: "
// lines of the service logger.
#pragma once

#include "tarn/api.h"

class CTARNLogManager final : public api::ILog {
public:
    // The mask word: the engine's message kinds 1, 2, 4 and 8 are written; call traces
    // (TARN_LOG_CALLS, 16) are not.
    static constexpr u32 kMask = 15;
    // Messages are formatted into this many bytes; a longer one is cut.
    static constexpr u32 kMessageSize = 1024;

    // The process-wide object, made on first use under its own lock; null when it cannot
    // be made.
    static CTARNLogManager* instance();
    // Puts object in place of the process-wide one and frees the previous one.
    static void release(CTARNLogManager* object);

    bool IsEnabled(u32 mask) override;
    u32 Trace(u32 mask, u32 level, const char* format, ...) override;
    u32 ErrorMsg(u32 status, const char* source, u32 line, const char* format, ...)
        override;
    u32 Error(u32 status, const char* source, u32 line) override;
    // The service's log has no children: the engine keeps using this one.
    u32 CreateLog(const char* name, api::ILog** child) override;
    // Never made by CreateLog, so nothing to give up.
    void Release() override {}

private:
    u32 m_Mask = kMask;
};

// The service's string service for the engine: 8-bit (UTF-8) and 16-bit (UTF-16) strings.
#pragma once

#include "tarn/api.h"

class CTARNStringManager final : public api::IStringManager {
public:
    // The process-wide object, made on first use under its own lock; null when it cannot
    // be made.
    static CTARNStringManager* instance();
    // Puts object in place of the process-wide one and frees the previous one.
    static void release(CTARNStringManager* object);

    u32 StrLen(u32 kind, const void* string) override;
    u32 ToUpper(u32 character) override;
    i32 StrICmp(u32 kind, const void* a, const void* b) override;
    const void* StrChr(u32 kind, const void* string, u32 character) override;
    const void* StrRChr(u32 kind, const void* string, u32 character) override;
    u32 Convert(u32 sourceKind, const void* source, u32 sourceLength, u32 destinationKind,
                void* destination, u32 capacity, u32* length) override;
};

// The service's memory for the engine and the partition library: the buffer pool for
// blocks of a cache's sizes, the C heap for the rest.
#pragma once

#include "tarn/api.h"

class CTARNMemoryManager final : public api::IMemoryManager {
public:
    // The process-wide object, made on first use (on the start-up path, before any other
    // thread); null when it cannot be made.
    static CTARNMemoryManager* instance();
    // Puts object in place of the process-wide one and frees the previous one.
    static void release(CTARNMemoryManager* object);

    void* Memset(void* destination, u8 value, u32 size) override;
    void* Memcpy(void* destination, const void* source, u32 size) override;
    i32 Memcmp(const void* a, const void* b, u32 size) override;
    void* Memmove(void* destination, const void* source, u32 size) override;
    void* AllocEx(u32 size, u32 unused1, u32 unused2, u32 flags) override;
    void* Alloc(u32 size, u32 flags) override;
    void Free(void* block) override;
};

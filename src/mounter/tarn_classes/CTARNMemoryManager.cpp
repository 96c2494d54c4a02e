// The service's memory manager: C runtime fill and copy, the buffer pool for blocks of a
// cache's sizes, the C heap for the rest.
#include "mounter/tarn_classes/CTARNMemoryManager.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/virtualmemory.h"

namespace {
CTARNMemoryManager* g_MemoryManager = nullptr;
}  // namespace

CTARNMemoryManager* CTARNMemoryManager::instance() {
    if (g_MemoryManager == nullptr) {
        g_MemoryManager = new (std::nothrow) CTARNMemoryManager();
    }
    return g_MemoryManager;
}

void CTARNMemoryManager::release(CTARNMemoryManager* object) {
    CTARNMemoryManager* previous = g_MemoryManager;
    g_MemoryManager = object;
    if (previous != object) delete previous;
}

void* CTARNMemoryManager::Memset(void* destination, u8 value, u32 size) {
    return std::memset(destination, value, size);
}

void* CTARNMemoryManager::Memcpy(void* destination, const void* source, u32 size) {
    // The interface promises overlapping copies are safe.
    return std::memmove(destination, source, size);
}

i32 CTARNMemoryManager::Memcmp(const void* a, const void* b, u32 size) {
    const u8* x = static_cast<const u8*>(a);
    const u8* y = static_cast<const u8*>(b);
    u32 i = 0;
    // Four bytes at a time while four remain; a differing word is then settled by its bytes.
    while (size - i >= 4) {
        u32 wx;
        u32 wy;
        std::memcpy(&wx, x + i, 4);
        std::memcpy(&wy, y + i, 4);
        if (wx != wy) break;
        i += 4;
    }
    for (; i < size; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

void* CTARNMemoryManager::Memmove(void* destination, const void* source, u32 size) {
    return std::memmove(destination, source, size);
}

void* CTARNMemoryManager::AllocEx(u32 size, u32, u32, u32 flags) { return Alloc(size, flags); }

void* CTARNMemoryManager::Alloc(u32 size, u32 flags) {
    // malloc(0) may answer null; a caller asking for 0 bytes still gets a valid block.
    void* block = platform::CBufferPool::Pooled(size) ? platform::CBufferPool::Process().Alloc(size)
                                                      : std::malloc(size != 0 ? size : 1);
    if (block != nullptr && (flags & TARN_ALLOC_ZERO) != 0 && size != 0) std::memset(block, 0, size);
    return block;
}

void CTARNMemoryManager::Free(void* block) {
    if (!platform::CBufferPool::Process().Free(block)) std::free(block);
}

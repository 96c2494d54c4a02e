// The image host's allocator: the buffer pool for blocks of a cache's sizes, the C heap
// for the rest, with counted blocks and failure on demand.
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "platform/virtualmemory.h"

namespace host {

void* CHostMemory::Memset(void* destination, u8 value, u32 size) {
    return std::memset(destination, value, size);
}
void* CHostMemory::Memcpy(void* destination, const void* source, u32 size) {
    return std::memmove(destination, source, size);
}
i32 CHostMemory::Memcmp(const void* a, const void* b, u32 size) {
    int r = std::memcmp(a, b, size);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}
void* CHostMemory::Memmove(void* destination, const void* source, u32 size) {
    return std::memmove(destination, source, size);
}

void* CHostMemory::Alloc(u32 size, u32 flags) {
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        ++m_Allocations;
        if (m_FailAt != 0) {
            if (m_FailAt == 1) {
                if (!m_FailAfter) m_FailAt = 0;
                return nullptr;
            }
            --m_FailAt;
        }
    }
    // malloc(0) may give null; a caller asking for 0 bytes still gets a valid block.
    void* block = nullptr;
    if (platform::CBufferPool::Pooled(size)) {
        block = platform::CBufferPool::Process().Alloc(size);
        if (block != nullptr && (flags & TARN_ALLOC_ZERO) != 0) std::memset(block, 0, size);
    } else {
        block = (flags & TARN_ALLOC_ZERO) ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
    }
    if (block != nullptr) {
        std::lock_guard<std::mutex> guard(m_Lock);
        ++m_Outstanding;
    }
    return block;
}

void CHostMemory::Free(void* block) {
    if (block == nullptr) return;
    if (!platform::CBufferPool::Process().Free(block)) std::free(block);
    std::lock_guard<std::mutex> guard(m_Lock);
    --m_Outstanding;
}

void CHostMemory::FailAllocation(u64 nth) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_FailAt = nth;
    m_FailAfter = false;
}

void CHostMemory::FailFrom(u64 nth) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_FailAt = nth;
    m_FailAfter = nth != 0;
}

}  // namespace host

// The pool of a block cache's buffers: chunks of 2 MiB mapped whole, cut into the buffers of
// one size each.
#include <cstdlib>
#include <iterator>
#include <new>

#include "platform/virtualmemory.h"
#include "shared/virtualmemory.h"

// g++ says __SANITIZE_ADDRESS__, clang says __has_feature(address_sanitizer): under either,
// the buffers get red zones and are poisoned while free, so that AddressSanitizer sees an
// overflow of, or a use after free of, a block buffer as it sees those of the C heap.
#if defined(__SANITIZE_ADDRESS__)
#define LEDRA_POOL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LEDRA_POOL_SANITIZED 1
#endif
#endif

#if defined(LEDRA_POOL_SANITIZED)
#include <sanitizer/asan_interface.h>
#define LEDRA_POOL_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define LEDRA_POOL_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define LEDRA_POOL_POISON(address, size) ((void)(address), (void)(size))
#define LEDRA_POOL_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace platform {

namespace {

constexpr std::size_t kSmallest = 1024;
#if defined(LEDRA_POOL_SANITIZED)
// A poisoned gap after each buffer, so that a write past its end is caught as with the C heap.
constexpr std::size_t kRedZone = 64;
// Freed buffers of the process's pool wait this long (in frees) before they serve again,
// so that a use after free hits poisoned memory instead of the block that came next.
constexpr std::size_t kProcessQuarantine = 256;
#else
constexpr std::size_t kRedZone = 0;
constexpr std::size_t kProcessQuarantine = 0;
#endif

// The class of a pooled size, or -1.
int ClassOf(std::size_t size) {
    int sizeClass = 0;
    for (std::size_t pooled = kSmallest; pooled <= kSmallest << 6; pooled <<= 1, ++sizeClass)
        if (size == pooled) return sizeClass;
    return -1;
}

}  // namespace

CBufferPool& CBufferPool::Process() {
    static CBufferPool* pool = new CBufferPool(kProcessQuarantine);
    return *pool;
}

bool CBufferPool::Pooled(std::size_t size) { return ClassOf(size) >= 0; }

bool CBufferPool::Sanitized() { return kRedZone != 0; }

std::size_t CBufferPool::BuffersPerChunk(std::size_t size) { return kChunkSize / (size + kRedZone); }

CBufferPool::~CBufferPool() {
    for (auto& entry : m_Chunks) {
        LEDRA_POOL_UNPOISON(entry.second->base, kChunkSize);
        shared::UnmapChunk(entry.second->base, kChunkSize);
        delete entry.second;
    }
}

CBufferPool::Chunk* CBufferPool::NewChunk(unsigned sizeClass) {
    void* memory = shared::MapChunk(kChunkSize);
    if (memory == nullptr) return nullptr;
    auto* chunk = new (std::nothrow) Chunk();
    if (chunk == nullptr) {
        shared::UnmapChunk(memory, kChunkSize);
        return nullptr;
    }
    chunk->base = static_cast<std::uint8_t*>(memory);
    chunk->sizeClass = sizeClass;
    chunk->stride = (kSmallest << sizeClass) + kRedZone;
    auto slots = static_cast<std::uint16_t>(BuffersPerChunk(kSmallest << sizeClass));
    chunk->used.assign(slots, false);
    chunk->freeSlots.reserve(slots);
    for (std::uint16_t slot = slots; slot > 0; --slot) chunk->freeSlots.push_back(static_cast<std::uint16_t>(slot - 1));
    LEDRA_POOL_POISON(chunk->base, kChunkSize);
    m_Chunks[reinterpret_cast<std::uintptr_t>(chunk->base)] = chunk;
    return chunk;
}

void CBufferPool::Release(Chunk* chunk) {
    std::vector<Chunk*>& withRoom = m_Classes[chunk->sizeClass].withRoom;
    for (auto it = withRoom.begin(); it != withRoom.end(); ++it) {
        if (*it != chunk) continue;
        withRoom.erase(it);
        break;
    }
    m_Chunks.erase(reinterpret_cast<std::uintptr_t>(chunk->base));
    LEDRA_POOL_UNPOISON(chunk->base, kChunkSize);
    shared::UnmapChunk(chunk->base, kChunkSize);
    delete chunk;
}

void* CBufferPool::Alloc(std::size_t size) {
    int sizeClass = ClassOf(size);
    if (sizeClass < 0) return nullptr;
    std::lock_guard<std::mutex> hold(m_Lock);
    SizeClass& pool = m_Classes[sizeClass];
    if (pool.withRoom.empty()) {
        Chunk* fresh = NewChunk(static_cast<unsigned>(sizeClass));
        if (fresh == nullptr) return nullptr;
        pool.withRoom.push_back(fresh);
        ++pool.spares;
    }
    Chunk* chunk = pool.withRoom.back();
    if (chunk->freeSlots.size() == chunk->used.size()) --pool.spares;
    std::uint16_t slot = chunk->freeSlots.back();
    chunk->freeSlots.pop_back();
    chunk->used[slot] = true;
    if (chunk->freeSlots.empty()) pool.withRoom.pop_back();
    std::uint8_t* buffer = chunk->base + slot * chunk->stride;
    LEDRA_POOL_UNPOISON(buffer, size);
    return buffer;
}

bool CBufferPool::Free(void* block) {
    if (block == nullptr) return false;
    auto address = reinterpret_cast<std::uintptr_t>(block);
    std::lock_guard<std::mutex> hold(m_Lock);
    auto after = m_Chunks.upper_bound(address);
    if (after == m_Chunks.begin()) return false;
    Chunk* chunk = std::prev(after)->second;
    std::uintptr_t offset = address - reinterpret_cast<std::uintptr_t>(chunk->base);
    if (offset >= kChunkSize) return false;
    std::size_t slot = offset / chunk->stride;
    // A pointer inside a buffer, or a buffer given back twice, is a fault of the caller's
    // that would hand one buffer out twice: stop here, as the C heap does.
    if (offset % chunk->stride != 0 || slot >= chunk->used.size() || !chunk->used[slot]) std::abort();
    chunk->used[slot] = false;
    LEDRA_POOL_POISON(block, chunk->stride);
    if (m_QuarantineSize == 0) {
        Recycle(chunk, static_cast<std::uint16_t>(slot));
        return true;
    }
    // The oldest of the quarantine serves again; this one takes its place.
    m_Quarantine.push_back({chunk, static_cast<std::uint16_t>(slot)});
    if (m_Quarantine.size() > m_QuarantineSize) {
        Parked oldest = m_Quarantine.front();
        m_Quarantine.pop_front();
        Recycle(oldest.chunk, oldest.slot);
    }
    return true;
}

void CBufferPool::Recycle(Chunk* chunk, std::uint16_t slot) {
    SizeClass& pool = m_Classes[chunk->sizeClass];
    if (chunk->freeSlots.empty()) pool.withRoom.push_back(chunk);
    chunk->freeSlots.push_back(slot);
    if (chunk->freeSlots.size() == chunk->used.size()) {
        if (pool.spares > 0) Release(chunk);
        else ++pool.spares;
    }
}

std::size_t CBufferPool::Held() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Chunks.size() * kChunkSize;
}

}  // namespace platform

// Page-aligned, zero-filled memory blocks, the stand-in for VirtualAlloc and VirtualFree:
// the buffers of raw-drive transfers, which must meet a drive's alignment rules. And the
// pool of a file-system cache's buffers, which takes its memory the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

// A block of size bytes, aligned to 4096 and zero-filled; null when size is 0 or memory
// is short.
void* VirtualAlloc(std::size_t size);
// Gives a block back (null is ignored).
void VirtualFree(void* block);

// Buffers of the sizes a block cache holds (powers of two from 1 KiB to 64 KiB), cut from
// chunks of 2 MiB, each aligned to its size and mapped in one go, as one huge page where
// the system has them. A cache that grows by one block at a time would otherwise take a
// page fault on each new page of its heap. A freed buffer serves the next allocation of
// its size; a chunk whose buffers are all free goes back to the system, except one spare
// per size. Safe for use from several threads.
class CBufferPool {
public:
    // The size and the alignment of a chunk: a huge page's on x86-64 and arm64.
    static constexpr std::size_t kChunkSize = std::size_t{2} << 20;

    // The process-wide pool of the engine's memory managers (never destroyed, so that
    // blocks freed while the process ends still find it).
    static CBufferPool& Process();

    // Whether buffers of size bytes come from a pool.
    static bool Pooled(std::size_t size);
    // A buffer of size bytes (Pooled(size) must hold), aligned to its size up to 4096
    // (except in sanitizer builds); null when memory is short. Its content is undefined.
    void* Alloc(std::size_t size);
    // Gives back a buffer of this pool and answers true; anything else is left alone and
    // answers false (a block of the C heap, null).
    bool Free(void* block);
    // How many buffers of a pooled size one chunk holds.
    static std::size_t BuffersPerChunk(std::size_t size);
    // Bytes the pool holds from the system.
    std::size_t Held();

    // quarantine: how many freed buffers wait before they serve again (0: a freed buffer
    // serves the next allocation of its size). The process's pool has one in sanitizer
    // builds, so that a use after free of a block buffer is reported.
    explicit CBufferPool(std::size_t quarantine = 0) : m_QuarantineSize(quarantine) {}
    // Whether this build gives the buffers red zones and poisons them while free.
    static bool Sanitized();
    CBufferPool(const CBufferPool&) = delete;
    CBufferPool& operator=(const CBufferPool&) = delete;
    ~CBufferPool();

private:
    struct Chunk {
        std::uint8_t* base = nullptr;
        unsigned sizeClass = 0;
        std::size_t stride = 0;                  // from one buffer to the next
        std::vector<std::uint16_t> freeSlots;    // the last one freed (at first the lowest) serves next
        std::vector<bool> used;
    };
    struct SizeClass {
        std::vector<Chunk*> withRoom;  // chunks with a free slot; the last one serves
        unsigned spares = 0;           // chunks with every slot free
    };
    static constexpr unsigned kClasses = 7;  // 1 KiB ... 64 KiB
    struct Parked {
        Chunk* chunk;
        std::uint16_t slot;
    };
    Chunk* NewChunk(unsigned sizeClass);
    void Release(Chunk* chunk);
    // Makes a freed slot serve again (and the chunk go, once empty).
    void Recycle(Chunk* chunk, std::uint16_t slot);

    std::mutex m_Lock;
    SizeClass m_Classes[kClasses];
    std::map<std::uintptr_t, Chunk*> m_Chunks;  // by base address
    std::size_t m_QuarantineSize = 0;
    std::deque<Parked> m_Quarantine;  // freed, poisoned, not yet serving; oldest first
};

}  // namespace platform

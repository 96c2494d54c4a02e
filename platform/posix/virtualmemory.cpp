// Linux implementation (plain POSIX) of the page-aligned, zero-filled blocks that stand in
// for VirtualAlloc, and of the buffer pool's chunks.
#include "platform/virtualmemory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shared/virtualmemory.h"

namespace platform {

namespace {
constexpr std::size_t kPage = 4096;
}

void* VirtualAlloc(std::size_t size) {
    if (size == 0 || size > SIZE_MAX - kPage) return nullptr;
    std::size_t rounded = (size + kPage - 1) / kPage * kPage;
    void* block = nullptr;
    if (::posix_memalign(&block, kPage, rounded) != 0) return nullptr;
    std::memset(block, 0, rounded);
    return block;
}

void VirtualFree(void* block) { std::free(block); }

namespace shared {

// MAP_POPULATE maps every page in one call: touching them one by one would take a fault
// for each.
void* MapChunk(std::size_t size) {
    void* chunk = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return chunk == MAP_FAILED ? nullptr : chunk;
}

void UnmapChunk(void* chunk, std::size_t size) { ::munmap(chunk, size); }

}  // namespace shared

}  // namespace platform

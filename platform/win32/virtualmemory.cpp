// Windows implementation of page-aligned blocks: VirtualAlloc (committed, read-write, its
// pages zero-filled) and VirtualFree; the buffer pool's chunks are such blocks too.
#include "internal.h"

#include "platform/virtualmemory.h"
#include "shared/virtualmemory.h"

namespace platform {

void* VirtualAlloc(std::size_t size) {
    if (size == 0) return nullptr;
    return ::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void VirtualFree(void* block) {
    if (block != nullptr) ::VirtualFree(block, 0, MEM_RELEASE);
}

namespace shared {

void* MapChunk(std::size_t size) { return VirtualAlloc(size); }

void UnmapChunk(void* chunk, std::size_t) { VirtualFree(chunk); }

}  // namespace shared

}  // namespace platform

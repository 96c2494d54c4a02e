// Linux implementation (plain POSIX) of the page-aligned, zero-filled blocks that stand in
// for VirtualAlloc, and of the buffer pool's chunks.
#include "platform/virtualmemory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shared/virtualmemory.h"

namespace platform {

namespace {
constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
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

// A chunk is mapped on a boundary of its own size and, where it is a huge page's size,
// asked to be one huge page: a fresh small page costs a fault of its own at its first
// touch (several microseconds on a virtual machine with shadow page tables), a huge page
// one for all its blocks. Its pages are then mapped at once (MADV_POPULATE_WRITE, or a
// touch of each page on a kernel older than 5.14).
void* MapChunk(std::size_t size) {
    if (size == 0 || size > SIZE_MAX / 2) return nullptr;
    void* span = ::mmap(nullptr, size * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (span == MAP_FAILED) return nullptr;
    auto start = reinterpret_cast<std::uintptr_t>(span);
    std::uintptr_t aligned = (start + size - 1) / size * size;
    if (aligned > start) ::munmap(span, aligned - start);
    std::uintptr_t end = start + size * 2;
    if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
    auto* chunk = reinterpret_cast<std::uint8_t*>(aligned);
    if (size % kHugePage == 0) (void)::madvise(chunk, size, MADV_HUGEPAGE);
    if (::madvise(chunk, size, MADV_POPULATE_WRITE) != 0) {
        if (errno != EINVAL) {  // memory is short
            ::munmap(chunk, size);
            return nullptr;
        }
        for (std::size_t offset = 0; offset < size; offset += kPage) chunk[offset] = 0;
    }
    return chunk;
}

void UnmapChunk(void* chunk, std::size_t size) { ::munmap(chunk, size); }

}  // namespace shared

}  // namespace platform

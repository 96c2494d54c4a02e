// Linux implementation (plain POSIX) of the page-aligned, zero-filled blocks that stand in
// for VirtualAlloc.
#include "platform/virtualmemory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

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

}  // namespace platform

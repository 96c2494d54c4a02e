// Page-aligned, zero-filled memory blocks, the stand-in for VirtualAlloc and VirtualFree:
// the buffers of raw-drive transfers, which must meet a drive's alignment rules.
#pragma once

#include <cstddef>

namespace platform {

// A block of size bytes, aligned to 4096 and zero-filled; null when size is 0 or memory
// is short.
void* VirtualAlloc(std::size_t size);
// Gives a block back (null is ignored).
void VirtualFree(void* block);

}  // namespace platform

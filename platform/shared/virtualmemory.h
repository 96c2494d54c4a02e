// The buffer pool's chunks, between the pool (shared/bufferpool.cpp) and its platform's
// part (posix/ or win32/virtualmemory.cpp: how the system maps them).
#pragma once

#include <cstddef>

namespace platform::shared {

// size bytes (a multiple of 4096), zero-filled, with their pages mapped now; null when
// memory is short. On Linux the chunk is aligned to its size, so that a chunk of a huge
// page's size can be one.
void* MapChunk(std::size_t size);
// Gives back what MapChunk gave, with the same size.
void UnmapChunk(void* chunk, std::size_t size);

}  // namespace platform::shared

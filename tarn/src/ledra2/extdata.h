// How an inode's file blocks map to volume blocks: the answer of one mapping step, shared
// by the block map (extblockmap.cpp), the extent tree (extextent.cpp) and the data path
// (extdata.cpp: ReadWrite, MapBlocks, SetSize, TruncateBlocks).
#pragma once

#include "tarn/objects.h"

namespace TARN::Ledra2 {

// A run of file blocks that lie in consecutive volume blocks, or a hole.
struct DataRun {
    u64 block;       // first volume block; TARN_BLOCK_HOLE for a hole
    u32 length;      // blocks, at least 1 on success
    bool more;       // the run stopped at the end of a table or extent: what follows may
                     // continue it
    bool unwritten;  // allocated but never written (reads as zeros); block is valid
    bool allocated;  // taken by this call
};

// A buffer from the memory manager, given back when it goes out of scope.
class CScratch {
public:
    CScratch(api::IMemoryManager* memory, u32 size, u32 flags = TARN_ALLOC_ZERO)
        : m_pMemory(memory), m_pData(static_cast<u8*>(memory->Alloc(size, flags))) {}
    // A holder with no buffer yet: it takes one with Adopt, or gives nothing back.
    explicit CScratch(api::IMemoryManager* memory) : m_pMemory(memory), m_pData(nullptr) {}
    ~CScratch() { m_pMemory->Free(m_pData); }
    // Takes data (from the same memory manager, or null) to give back in place of the
    // buffer it held, which goes now; returns data.
    template <typename T>
    T* Adopt(T* data) {
        m_pMemory->Free(m_pData);
        m_pData = reinterpret_cast<u8*>(data);
        return data;
    }
    CScratch(const CScratch&) = delete;
    CScratch& operator=(const CScratch&) = delete;
    u8* Get() const { return m_pData; }

private:
    api::IMemoryManager* m_pMemory;
    u8* m_pData;
};

}  // namespace TARN::Ledra2

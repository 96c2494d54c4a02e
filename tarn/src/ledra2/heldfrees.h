// Blocks or inodes freed in memory whose freeing is not on the disk yet. Without a journal
// the disk must never see a block or inode handed out again while a record written before
// still owns it (a crash between the two would leave it owned twice), nor count it free
// ahead of its bitmap. So a free is held here, its bits still set and its group's count
// not raised, until the write-back has put the records that freed it out; then its bits
// are cleared and its counts raised, and the bitmaps and descriptors follow in the same
// write-back.
//
// The list is an array of runs in the order they came, a run that continues the last one
// joining it (the blocks of an extent freed from its end, inodes freed one after another).
#pragma once

#include "tarn/api.h"
#include "tarn/types.h"

namespace TARN::Ledra2 {

struct HeldRun {
    u64 first;
    u32 count;
};

class CHeldFrees {
public:
    explicit CHeldFrees(api::IMemoryManager* memory) : m_pMemory(memory) {}
    ~CHeldFrees();
    CHeldFrees(const CHeldFrees&) = delete;
    CHeldFrees& operator=(const CHeldFrees&) = delete;

    // TARN_ERR_NO_MEMORY when the list cannot grow (or holds its most runs): the caller
    // frees the run at once.
    [[nodiscard]] u32 Add(u64 first, u32 count);
    // Whether the run overlaps one of the newest runs (a second free of what a record
    // freed a moment ago; older ones are found when they are made free).
    bool OverlapsRecent(u64 first, u32 count) const;
    // Empties the list (the buffer stays for the next runs).
    void Clear();

    u32 GetCount() const { return m_Count; }
    const HeldRun& Get(u32 index) const { return m_pRuns[index]; }
    // Blocks or inodes in all runs.
    u64 GetTotal() const { return m_Total; }

private:
    [[nodiscard]] u32 Grow();

    api::IMemoryManager* m_pMemory;
    HeldRun* m_pRuns = nullptr;
    u32 m_Count = 0;
    u32 m_Capacity = 0;
    u64 m_Total = 0;
};

}  // namespace TARN::Ledra2

/*
 * Collects freed runs in an array in order of arrival, joining a new run to the last one where
 * they touch, and keeps a running total of what they cover. Add enlarges the array through Grow
 * when it is full. Clear forgets the runs but keeps the memory for reuse until the destructor
 * frees it.
 */
#include "ledra2/heldfrees.h"

namespace TARN::Ledra2 {

namespace {
constexpr u32 kFirstCapacity = 64;
// 16 MiB of runs at most; frees past them (a million scattered ones within one
// write-back's delay) are taken at once.
constexpr u32 kMostRuns = 1u << 20;
}  // namespace

CHeldFrees::~CHeldFrees() {
    if (m_pRuns != nullptr) m_pMemory->Free(m_pRuns);
}

u32 CHeldFrees::Grow() {
    u32 capacity = m_Capacity == 0 ? kFirstCapacity : m_Capacity * 2;
    // Capacities double from 64 to 1048576; the next doubling is refused, with the old array and
    // its runs untouched.
    if (capacity <= m_Capacity || capacity > kMostRuns)
        return TARN_ERR_NO_MEMORY;
    auto* runs = static_cast<HeldRun*>(m_pMemory->Alloc(static_cast<u32>(capacity * sizeof(HeldRun)), 0));
    if (runs == nullptr) return TARN_ERR_NO_MEMORY;
    if (m_Count != 0) m_pMemory->Memcpy(runs, m_pRuns, m_Count * static_cast<u32>(sizeof(HeldRun)));
    if (m_pRuns != nullptr) m_pMemory->Free(m_pRuns);
    m_pRuns = runs;
    m_Capacity = capacity;
    return TARN_OK;
}

u32 CHeldFrees::Add(u64 first, u32 count) {
    if (count == 0) return TARN_OK;
    if (m_Count != 0) {
        HeldRun& last = m_pRuns[m_Count - 1];
        u64 joined = static_cast<u64>(last.count) + count;
        // With {100, 5} last, adding 105 for 3 gives {100, 8}. A sum past 32 bits becomes a
        // separate run.
        if (joined <= 0xFFFFFFFFull && first == last.first + last.count) {
            last.count = static_cast<u32>(joined);
            m_Total += count;
            return TARN_OK;
        }
        if (joined <= 0xFFFFFFFFull && first + count == last.first) {
            last.first = first;
            last.count = static_cast<u32>(joined);
            m_Total += count;
            return TARN_OK;
        }
    }
    if (m_Count == m_Capacity) {
        u32 status = Grow();
        if (status != TARN_OK) return status;
    }
    m_pRuns[m_Count++] = HeldRun{first, count};
    m_Total += count;
    return TARN_OK;
}

// Compares only the newest 64 runs, so false does not rule out an overlap with an older one. Runs
// that merely touch do not overlap.
bool CHeldFrees::OverlapsRecent(u64 first, u32 count) const {
    constexpr u32 kRecent = 64;
    u32 from = m_Count > kRecent ? m_Count - kRecent : 0;
    for (u32 i = from; i < m_Count; ++i) {
        const HeldRun& run = m_pRuns[i];
        if (first < run.first + run.count && run.first < first + count) return true;
    }
    return false;
}

void CHeldFrees::Clear() {
    m_Count = 0;
    m_Total = 0;
}

}  // namespace TARN::Ledra2

// The revoke table of a journal replay (see journalrevoke.h).
#include "ledra2/journalrevoke.h"

#include "ledra2/journalrecords.h"
#include "tarn/report.h"

namespace TARN::Ledra2 {

// Linear-probing hash table keyed by block number. Add and Find walk the same path from Slot until
// the block or a free slot turns up; this holds because entries are never removed one by one. Grow
// rehashes the table into one of twice the size, and IsRevoked turns a lookup into the replay
// decision.
static constexpr const char kSourceTag[] = "ledra2\\journalrevoke";

// Entries are 16 bytes; a table stays below 2^31 bytes.
static constexpr u32 kInitialCapacity = 64;
static constexpr u32 kMaxCapacity = 0x08000000;

// Multiplicative hash: the upper half of the product depends on all the low bits of block, so
// neighbouring blocks spread out. mask must be a power of two less one.
u32 CJournalRevokeTable::Slot(u64 block, u32 mask) {
    u64 h = block * 0x9E3779B97F4A7C15ull;
    return static_cast<u32>(h >> 32) & mask;
}

u32 CJournalRevokeTable::Grow() {
    u32 capacity = m_Capacity == 0 ? kInitialCapacity : m_Capacity * 2;
    if (capacity > kMaxCapacity) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    auto* entries = static_cast<Entry*>(
        m_pMemory->Alloc(capacity * static_cast<u32>(sizeof(Entry)), TARN_ALLOC_ZERO));
    if (entries == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    u32 mask = capacity - 1;
    for (u32 i = 0; i < m_Capacity; ++i) {
        const Entry& old = m_pEntries[i];
        if (!old.used) continue;
        u32 slot = Slot(old.block, mask);
        while (entries[slot].used) slot = (slot + 1) & mask;
        entries[slot] = old;
    }
    // The old table is freed only once the new one is filled, so a failed Grow loses no entries.
    m_pMemory->Free(m_pEntries);
    m_pEntries = entries;
    m_Capacity = capacity;
    return TARN_OK;
}

u32 CJournalRevokeTable::Add(u64 block, u32 sequence) {
    if (m_Capacity != 0) {
        u32 mask = m_Capacity - 1;
        for (u32 slot = Slot(block, mask); m_pEntries[slot].used; slot = (slot + 1) & mask) {
            if (m_pEntries[slot].block == block) {
                if (SequenceAfter(sequence, m_pEntries[slot].sequence))
                    m_pEntries[slot].sequence = sequence;
                return TARN_OK;
            }
        }
    }
    // Keep the load at most one half, so probes stay short and always end at a free slot.
    if ((static_cast<u64>(m_Count) + 1) * 2 > m_Capacity) {
        u32 status = Grow();
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    // Grow may have changed the capacity, so the mask and slot are worked out anew.
    u32 mask = m_Capacity - 1;
    u32 slot = Slot(block, mask);
    while (m_pEntries[slot].used) slot = (slot + 1) & mask;
    m_pEntries[slot] = Entry{block, sequence, 1};
    ++m_Count;
    return TARN_OK;
}

bool CJournalRevokeTable::Find(u64 block, u32* sequence) const {
    // Also covers the unallocated table, whose mask would wrap and whose entries are null.
    if (m_Count == 0) return false;
    u32 mask = m_Capacity - 1;
    for (u32 slot = Slot(block, mask); m_pEntries[slot].used; slot = (slot + 1) & mask) {
        if (m_pEntries[slot].block == block) {
            if (sequence != nullptr) *sequence = m_pEntries[slot].sequence;
            return true;
        }
    }
    return false;
}

bool CJournalRevokeTable::IsRevoked(u64 block, u32 sequence) const {
    u32 revokedBy = 0;
    if (!Find(block, &revokedBy)) return false;
    // Revoked by 7: copies from 6 and 7 are dropped, one from 8 is replayed.
    return !SequenceAfter(sequence, revokedBy);
}

void CJournalRevokeTable::Clear() {
    if (m_pEntries != nullptr) m_pMemory->Free(m_pEntries);
    m_pEntries = nullptr;
    m_Capacity = 0;
    m_Count = 0;
}

}  // namespace TARN::Ledra2

// The revoke table of a journal replay: for each revoked file-system block the latest
// transaction that revoked it. A block logged by transaction T is not replayed when a
// committed transaction at or after T revoked it.
//
// An open-addressing hash table in memory from the host's manager; it grows by doubling,
// so a log full of revoke records costs time linear in their number.
#pragma once

#include "tarn/api.h"

namespace TARN::Ledra2 {

class CJournalRevokeTable {
public:
    CJournalRevokeTable(api::IMemoryManager* memory, api::ILog* log)
        : m_pMemory(memory), m_pLog(log) {}
    ~CJournalRevokeTable() { Clear(); }
    CJournalRevokeTable(const CJournalRevokeTable&) = delete;
    CJournalRevokeTable& operator=(const CJournalRevokeTable&) = delete;

    // Records that transaction `sequence` revoked `block`; a block revoked twice keeps the
    // later sequence. TARN_ERR_NO_MEMORY when the table cannot grow.
    [[nodiscard]] u32 Add(u64 block, u32 sequence);
    // Whether block was revoked, and by which (latest) transaction.
    bool Find(u64 block, u32* sequence) const;
    // Whether a copy of block logged by transaction `sequence` is revoked.
    bool IsRevoked(u64 block, u32 sequence) const;
    u32 GetCount() const { return m_Count; }
    // Empties the table and gives its memory back.
    void Clear();

private:
    struct Entry {
        u64 block;
        u32 sequence;
        u32 used;
    };
    [[nodiscard]] u32 Grow();
    static u32 Slot(u64 block, u32 mask);

    api::IMemoryManager* m_pMemory;
    api::ILog* m_pLog;
    Entry* m_pEntries = nullptr;
    u32 m_Capacity = 0;  // 0 or a power of two
    u32 m_Count = 0;
};

}  // namespace TARN::Ledra2

// The view of a volume after its journal's replay, kept in memory: a read-only device over
// the volume's own, which serves each block the log holds a committed copy of from that
// copy (the newest one) and every other block from the volume. A volume that needs
// recovery on a read-only device is read through it, so it shows what Linux shows after
// its replay, and nothing is written.
#pragma once

#include "tarn/api.h"
#include "tarn/umembased.h"

namespace TARN::Ledra2 {

class CJournalOverlay final : public UMemBased<CJournalOverlay>, public api::IDeviceRWBlock {
public:
    // device is borrowed and must outlive the overlay; blockSize is the file system's.
    CJournalOverlay(api::IMemoryManager* memory, api::ILog* log, api::IDeviceRWBlock* device,
                    u32 blockSize);
    ~CJournalOverlay();
    CJournalOverlay(const CJournalOverlay&) = delete;
    CJournalOverlay& operator=(const CJournalOverlay&) = delete;

    // Volume block `block` reads as volume block `source` (a logged copy), with the
    // journal's magic put back in its first four bytes when `escaped`. Later additions
    // for the same block win. TARN_ERR_NO_MEMORY when the table cannot grow.
    [[nodiscard]] u32 Add(u64 block, u64 source, bool escaped);
    // Sorts the table and keeps the newest copy of each block; reads need it done.
    void Seal();
    u32 GetBlockCount() const { return m_Count; }
    api::IDeviceRWBlock* GetUnderlying() const { return m_pDevice; }

    bool IsReadOnly() override { return true; }
    u32 GetSectorSize() override { return m_pDevice->GetSectorSize(); }
    u64 GetSize() override { return m_pDevice->GetSize(); }
    u32 Read(const u64* offset, void* buffer, u32 length, u32 flags) override;
    u32 Write(const u64* offset, const void* buffer, u32 length, u32 flags) override;
    u32 Flush(u32 unused) override;
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    // The overlay belongs to the superblock object, which deletes it.
    void Release() override {}

private:
    struct Entry {
        u64 block;   // the volume block shown
        u64 source;  // the volume block that holds its logged copy
        u32 order;   // when it was added: the newest copy of a block wins
        u32 escaped;
    };
    // The first entry whose block is not below `block` (m_Count when none).
    u32 LowerBound(u64 block) const;
    [[nodiscard]] u32 ReadDevice(u64 offset, u8* buffer, u32 length);

    api::ILog* m_pLog;
    api::IDeviceRWBlock* m_pDevice;
    u32 m_BlockSize;
    Entry* m_pEntries = nullptr;
    u32 m_Count = 0;
    u32 m_Capacity = 0;
    u32 m_Added = 0;
    bool m_Sealed = true;
};

}  // namespace TARN::Ledra2

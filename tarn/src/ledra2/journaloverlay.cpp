// The replayed view of a volume: a sorted table of the blocks the journal replaces, each
// with the volume block of its newest logged copy, over the volume's device.
#include "ledra2/journaloverlay.h"

#include <algorithm>

#include "tarn/report.h"

namespace TARN::Ledra2 {

static constexpr const char kSourceTag[] = "ledra2\\journaloverlay";

namespace {

constexpr u32 kInitialEntries = 256;
// A logged block that began with the journal's magic was stored with zeros there.
constexpr u8 kJournalMagicBytes[4] = {0xC0, 0x3B, 0x39, 0x98};

}  // namespace

CJournalOverlay::CJournalOverlay(api::IMemoryManager* memory, api::ILog* log,
                                 api::IDeviceRWBlock* device, u32 blockSize)
    : UMemBased(memory), m_pLog(log), m_pDevice(device), m_BlockSize(blockSize) {}

CJournalOverlay::~CJournalOverlay() { m_pMemoryManager->Free(m_pEntries); }

u32 CJournalOverlay::Add(u64 block, u64 source, bool escaped) {
    if (m_Count == m_Capacity) {
        u32 capacity = m_Capacity == 0 ? kInitialEntries : m_Capacity * 2;
        if (capacity <= m_Capacity || capacity > 0xFFFFFFFFu / sizeof(Entry))
            return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
        auto* grown = static_cast<Entry*>(
            m_pMemoryManager->Alloc(capacity * static_cast<u32>(sizeof(Entry)), 0));
        if (grown == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
        if (m_Count != 0)
            m_pMemoryManager->Memcpy(grown, m_pEntries, m_Count * static_cast<u32>(sizeof(Entry)));
        m_pMemoryManager->Free(m_pEntries);
        m_pEntries = grown;
        m_Capacity = capacity;
    }
    m_pEntries[m_Count++] = Entry{block, source, m_Added++, escaped ? 1u : 0u};
    m_Sealed = false;
    return TARN_OK;
}

void CJournalOverlay::Seal() {
    if (m_Sealed) return;
    std::sort(m_pEntries, m_pEntries + m_Count, [](const Entry& a, const Entry& b) {
        return a.block != b.block ? a.block < b.block : a.order < b.order;
    });
    // Of each run of one block's copies the last is the newest.
    u32 kept = 0;
    for (u32 i = 0; i < m_Count; ++i) {
        if (i + 1 < m_Count && m_pEntries[i + 1].block == m_pEntries[i].block) continue;
        m_pEntries[kept++] = m_pEntries[i];
    }
    m_Count = kept;
    m_Sealed = true;
}

u32 CJournalOverlay::LowerBound(u64 block) const {
    u32 low = 0;
    u32 high = m_Count;
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        if (m_pEntries[middle].block < block) low = middle + 1;
        else high = middle;
    }
    return low;
}

u32 CJournalOverlay::ReadDevice(u64 offset, u8* buffer, u32 length) {
    u32 status = m_pDevice->Read(&offset, buffer, length, 0);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CJournalOverlay::Read(const u64* offset, void* buffer, u32 length, u32 flags) {
    if (offset == nullptr || !m_Sealed) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    // Range tests and verifies concern the medium itself.
    if (flags != 0 || m_Count == 0 || length == 0) return m_pDevice->Read(offset, buffer, length, flags);
    if (buffer == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u64 position = *offset;
    if (position > ~0ull - length) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    const u64 end = position + length;
    u8* out = static_cast<u8*>(buffer);
    // Every table block lies inside the volume, so its byte offset does not wrap.
    for (u32 i = LowerBound(position / m_BlockSize); position < end;) {
        u64 replacedAt = i < m_Count ? m_pEntries[i].block * m_BlockSize : end;
        if (replacedAt > position) {
            // The volume's own blocks up to the next replaced one, in one read.
            u64 upTo = replacedAt < end ? replacedAt : end;
            u32 n = static_cast<u32>(upTo - position);
            u32 status = ReadDevice(position, out, n);
            if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
            out += n;
            position = upTo;
            continue;
        }
        const Entry& entry = m_pEntries[i++];
        u64 inside = position - replacedAt;
        u64 blockEnd = replacedAt + m_BlockSize;
        u32 n = static_cast<u32>((blockEnd < end ? blockEnd : end) - position);
        u32 status = ReadDevice(entry.source * m_BlockSize + inside, out, n);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        for (u64 k = inside; entry.escaped != 0 && k < sizeof kJournalMagicBytes && k < inside + n; ++k)
            out[k - inside] = kJournalMagicBytes[k];
        out += n;
        position += n;
    }
    return TARN_OK;
}

u32 CJournalOverlay::Write(const u64*, const void*, u32, u32) {
    return TARN_REPORT(m_pLog, TARN_ERR_READ_ONLY);
}

u32 CJournalOverlay::Flush(u32) { return TARN_OK; }

u32 CJournalOverlay::IoControl(u32 code, const void* input, u32 inputSize, void* output,
                               u32 outputSize, u32* returned) {
    return m_pDevice->IoControl(code, input, inputSize, output, outputSize, returned);
}

}  // namespace TARN::Ledra2

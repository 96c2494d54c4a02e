// Names as 8-bit text for traces, in a buffer made on first use.
#include "unixfs/tracebuffer.h"

#include "tarn/strings.h"

namespace TARN {

// Brings a name to 8-bit text for a trace line in one buffer that later calls overwrite, so a
// result is good until the next Text or Free. One-byte kinds are copied and others go through
// strings; without strings, a two-byte unit keeps its first byte, so 41 00 becomes 'A'. Lengths
// are cut to 511, which leaves room for the terminator. The class has no destructor: its owner
// must call Free.
const char* CTraceBuffer::Text(api::IMemoryManager* memory, api::IStringManager* strings, u32 kind,
                               const void* name, u32 length) {
    constexpr u32 kTraceBufferSize = 512;
    if (m_pText == nullptr) {
        m_pText = static_cast<char*>(memory->Alloc(kTraceBufferSize, TARN_ALLOC_ZERO));
        if (m_pText == nullptr) return nullptr;
    }
    u32 limit = kTraceBufferSize - 1;
    u32 units = length < limit ? length : limit;
    u32 stored = 0;
    if (name == nullptr) {
        stored = 0;
    } else if (getStringCharSize(kind) == 1) {
        memory->Memcpy(m_pText, name, units);
        stored = units;
    } else if (strings != nullptr) {
        if (strings->Convert(kind, name, units, TARN_STR_UTF8, m_pText, limit, &stored) != TARN_OK) stored = 0;
        if (stored > limit) stored = limit;
    } else if (getStringCharSize(kind) == 2) {
        const u8* bytes = static_cast<const u8*>(name);
        for (u32 i = 0; i < units; ++i) m_pText[i] = static_cast<char>(bytes[2 * i]);
        stored = units;
    }
    m_pText[stored] = '\0';
    return m_pText;
}

void CTraceBuffer::Free(api::IMemoryManager* memory) {
    if (m_pText != nullptr) memory->Free(m_pText);
    m_pText = nullptr;
}

}  // namespace TARN

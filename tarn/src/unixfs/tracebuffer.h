// The buffer a file-system object keeps for the names it traces: 512 bytes, made on first
// use and kept until the object goes; a name of any kind becomes terminated 8-bit text.
#pragma once

#include "tarn/api.h"

namespace TARN {

class CTraceBuffer {
public:
    // The name as 8-bit text of at most 511 units (converted through strings when it is
    // of another kind; a failed conversion gives ""), or null when no buffer can be had.
    const char* Text(api::IMemoryManager* memory, api::IStringManager* strings, u32 kind, const void* name,
                     u32 length);
    void Free(api::IMemoryManager* memory);

private:
    char* m_pText = nullptr;
};

}  // namespace TARN

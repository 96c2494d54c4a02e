// GUIDs as the Windows SDK lays them out (u32, u16, u16, 8 bytes; the first three fields
// little-endian when stored), and their text form from StringFromGUID2.
#pragma once

#include "tarn/types.h"

namespace platform {

struct GUID {
    u32 Data1;
    u16 Data2;
    u16 Data3;
    u8 Data4[8];
};
static_assert(sizeof(GUID) == 16);

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// The 16 bytes of a GUID in the Windows in-memory layout, and back.
void StoreGuid(const GUID& guid, u8 bytes[16]);
GUID LoadGuid(const u8 bytes[16]);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case hex digits and a terminating
// NUL: 39 units. Returns the units written (terminator included), or 0 when size < 39.
int StringFromGUID2(const GUID& guid, char16_t* buffer, int size);

}  // namespace platform

// Windows implementation of GUIDs: the in-memory layout is the system's own, the text form
// comes from StringFromGUID2.
#include "internal.h"

#include <objbase.h>

#include <cstring>

#include "platform/guid.h"

namespace platform {

static_assert(sizeof(GUID) == sizeof(::GUID));

void StoreGuid(const GUID& guid, u8 bytes[16]) {
    // Windows runs little-endian: the record as it lies in memory is its stored form.
    std::memcpy(bytes, &guid, 16);
}

GUID LoadGuid(const u8 bytes[16]) {
    GUID guid;
    std::memcpy(&guid, bytes, 16);
    return guid;
}

int StringFromGUID2(const GUID& guid, char16_t* buffer, int size) {
    if (buffer == nullptr || size < 39) return 0;
    ::GUID native;
    std::memcpy(&native, &guid, sizeof native);
    return ::StringFromGUID2(native, reinterpret_cast<LPOLESTR>(buffer), size);
}

}  // namespace platform

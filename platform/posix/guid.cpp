// GUID layout and text form (plain C++; nothing of the operating system is needed).
#include "platform/guid.h"

namespace platform {

// Converts a GUID between its fields, a 16-byte layout and braced text. StoreGuid writes the first
// three fields lowest byte first, by shifts, so the host's byte order doesn't matter: Data1
// 0x11223344 becomes 44 33 22 11. Data4 is copied in order, and LoadGuid reverses it all.
void StoreGuid(const GUID& guid, u8 bytes[16]) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<u8>(guid.Data1 >> (8 * i));
    for (int i = 0; i < 2; ++i) bytes[4 + i] = static_cast<u8>(guid.Data2 >> (8 * i));
    for (int i = 0; i < 2; ++i) bytes[6 + i] = static_cast<u8>(guid.Data3 >> (8 * i));
    for (int i = 0; i < 8; ++i) bytes[8 + i] = guid.Data4[i];
}

GUID LoadGuid(const u8 bytes[16]) {
    GUID guid{};
    // The cast comes before the shift because a u8 promotes to int, where a top byte of 0x80 or
    // more would not fit.
    for (int i = 0; i < 4; ++i) guid.Data1 |= static_cast<u32>(bytes[i]) << (8 * i);
    guid.Data2 = static_cast<u16>(bytes[4] | (bytes[5] << 8));
    guid.Data3 = static_cast<u16>(bytes[6] | (bytes[7] << 8));
    for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
    return guid;
}

int StringFromGUID2(const GUID& guid, char16_t* buffer, int size) {
    // 32 digits, 4 hyphens, 2 braces and the closing zero, which the returned length includes.
    constexpr int kUnits = 39;
    if (buffer == nullptr || size < kUnits) return 0;
    static const char kHex[] = "0123456789ABCDEF";
    int at = 0;
    auto put = [&](u64 value, int digits) {
        // Highest digit first, leading zeros kept: 0x0A with 2 digits gives "0A".
        for (int i = digits - 1; i >= 0; --i) buffer[at++] = kHex[(value >> (4 * i)) & 15];
    };
    buffer[at++] = u'{';
    put(guid.Data1, 8);
    buffer[at++] = u'-';
    put(guid.Data2, 4);
    buffer[at++] = u'-';
    put(guid.Data3, 4);
    buffer[at++] = u'-';
    put(guid.Data4[0], 2);
    put(guid.Data4[1], 2);
    buffer[at++] = u'-';
    for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
    buffer[at++] = u'}';
    buffer[at++] = 0;
    return at;
}

}  // namespace platform

// The two metadata checksums of ext: CRC-32C (METADATA_CSUM) and CRC-16 (GDT_CSUM).
// Neither inverts its input or its result; a checksum over several pieces is computed by
// chaining the calls with the previous result as the starting value.
#pragma once

#include "tarn/types.h"

namespace TARN {

// CRC-32C (Castagnoli), reflected polynomial 0x82F63B78.
u32 Crc32c(u32 start, const void* data, u32 length);
// CRC-16/ARC table, reflected polynomial 0xA001.
u16 Crc16(u16 start, const void* data, u32 length);

}  // namespace TARN

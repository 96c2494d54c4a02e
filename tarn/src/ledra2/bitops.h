// Bit-range primitives over a byte buffer, in two bit orders: least significant bit first
// (bit n is bit n mod 8 of byte n / 8, as in ext bitmaps) and most significant bit first
// (bit 7 - n mod 8). Every range is [first, first + count) and must lie inside the buffer;
// the callers check that.
#pragma once

#include "tarn/types.h"

namespace TARN {

struct CBitOps {
    // Set bits in the range.
    u32 (*CountSetBits)(const u8* buffer, u32 first, u32 count);
    // Length of the run of set (clear) bits that starts at first, at most count.
    u32 (*CountSetRun)(const u8* buffer, u32 first, u32 count);
    u32 (*CountClearRun)(const u8* buffer, u32 first, u32 count);
    bool (*TestBit)(const u8* buffer, u32 bit);
    void (*SetBits)(u8* buffer, u32 first, u32 count);
    void (*ClearBits)(u8* buffer, u32 first, u32 count);
    bool (*AreBitsClear)(const u8* buffer, u32 first, u32 count);
    bool (*AreBitsSet)(const u8* buffer, u32 first, u32 count);

    // Fills the table with one family; the engine's bitmaps take the least significant
    // bit first.
    static void Init(CBitOps* table, bool mostSignificantFirst);
};

// Least significant bit first.
u32 CountSetBits(const u8* buffer, u32 first, u32 count);
u32 CountSetRun(const u8* buffer, u32 first, u32 count);
u32 CountClearRun(const u8* buffer, u32 first, u32 count);
bool TestBit(const u8* buffer, u32 bit);
void SetBits(u8* buffer, u32 first, u32 count);
void ClearBits(u8* buffer, u32 first, u32 count);
bool AreBitsClear(const u8* buffer, u32 first, u32 count);
bool AreBitsSet(const u8* buffer, u32 first, u32 count);

// Most significant bit first.
u32 CountSetBitsMsb(const u8* buffer, u32 first, u32 count);
u32 CountSetRunMsb(const u8* buffer, u32 first, u32 count);
u32 CountClearRunMsb(const u8* buffer, u32 first, u32 count);
bool TestBitMsb(const u8* buffer, u32 bit);
void SetBitsMsb(u8* buffer, u32 first, u32 count);
void ClearBitsMsb(u8* buffer, u32 first, u32 count);
bool AreBitsClearMsb(const u8* buffer, u32 first, u32 count);
bool AreBitsSetMsb(const u8* buffer, u32 first, u32 count);

// n bytes of one value.
void FillBytes(u8* destination, u8 value, u32 count);

}  // namespace TARN

// Bit-range primitives. Runs are counted a byte and an aligned 32-bit word at a time, the
// partial byte at the end of a run through a table of trailing (or leading) ones; range
// setters fill whole bytes and mask the partial first and last ones.
#include "ledra2/bitops.h"

#include <cstdint>
#include <cstring>

namespace TARN {
namespace {

// Counts, tests and changes ranges of bits in a byte buffer for both bit orders from one set of
// templates. The Msb parameter picks the order and a second one the bit value, so the public
// functions are thin instantiations. The tables are computed at compile time and answer for a
// whole byte at once. Callers use the functions directly or through a CBitOps table that Init
// fills with one family.
struct ByteTable {
    u8 v[256];
};

// Number of ones from bit 0 upward (lsb) or from bit 7 downward (msb) of each byte value.
constexpr ByteTable MakeOnesTable(bool msb) {
    ByteTable table{};
    for (u32 value = 0; value < 256; ++value) {
        u32 n = 0;
        while (n < 8 && (value & (msb ? 0x80u >> n : 1u << n)) != 0) ++n;
        table.v[value] = static_cast<u8>(n);
    }
    return table;
}

constexpr ByteTable MakePopTable() {
    ByteTable table{};
    for (u32 value = 0; value < 256; ++value) {
        u32 n = 0;
        for (u32 b = 0; b < 8; ++b) n += (value >> b) & 1;
        table.v[value] = static_cast<u8>(n);
    }
    return table;
}

constexpr ByteTable kTrailingOnes = MakeOnesTable(false);
constexpr ByteTable kLeadingOnes = MakeOnesTable(true);
// One table serves both orders, since the number of ones does not depend on the order.
constexpr ByteTable kPopulation = MakePopTable();

constexpr u8 Reverse8(u32 v) {
    u32 r = 0;
    for (u32 b = 0; b < 8; ++b) r |= ((v >> b) & 1) << (7 - b);
    return static_cast<u8>(r);
}

// Mask of the bits at positions [lo, hi) of a byte, 0 <= lo < hi <= 8, in bit order.
template <bool Msb>
u8 ByteMask(u32 lo, u32 hi) {
    // For lo 2 and hi 5 the mask is 0x1C; in msb order it is mirrored to 0x38, the same positions
    // counted from the top.
    u32 mask = ((1u << (hi - lo)) - 1) << lo;
    return Msb ? Reverse8(mask) : static_cast<u8>(mask);
}

template <bool Msb>
bool Bit(const u8* buffer, u32 bit) {
    u32 shift = Msb ? 7 - (bit & 7) : (bit & 7);
    return ((buffer[bit >> 3] >> shift) & 1) != 0;
}

template <bool Msb, bool Ones>
u32 CountRun(const u8* buffer, u32 first, u32 count) {
    u32 done = 0;
    // Single bits up to a byte boundary, so that the loops below can compare whole bytes.
    while (done < count && ((first + done) & 7) != 0) {
        if (Bit<Msb>(buffer, first + done) != Ones) return done;
        ++done;
    }
    const u8 fullByte = Ones ? 0xFF : 0x00;
    // The sum is widened to 64 bits so that it cannot wrap for a range high in the buffer.
    const u8* p = buffer + (static_cast<u64>(first) + done) / 8;
    while (count - done >= 8 && (reinterpret_cast<std::uintptr_t>(p) & 3) != 0 && *p == fullByte) {
        done += 8;
        ++p;
    }
    // All bytes of the pattern are equal, so the comparison holds for either byte order of the
    // processor.
    const u32 fullWord = Ones ? 0xFFFFFFFFu : 0u;
    while (count - done >= 32) {
        u32 word;
        std::memcpy(&word, p, sizeof word);
        if (word != fullWord) break;
        done += 32;
        p += 4;
    }
    // Also finds the full bytes at the front of a word that did not match.
    while (count - done >= 8 && *p == fullByte) {
        done += 8;
        ++p;
    }
    // The byte is read only while bits remain, so nothing past the range is touched. Clear runs
    // are inverted to use the same table: 0xE8 becomes 0x17, which has three trailing ones, and
    // the result is capped at the bits left.
    if (done < count) {
        u8 value = Ones ? *p : static_cast<u8>(~*p);
        u32 run = Msb ? kLeadingOnes.v[value] : kTrailingOnes.v[value];
        u32 rest = count - done;
        done += run < rest ? run : rest;
    }
    return done;
}

template <bool Msb>
u32 CountSet(const u8* buffer, u32 first, u32 count) {
    u32 n = 0;
    u32 done = 0;
    // Same split as in CountRun: leading bits singly, whole bytes by table, the last bits singly.
    while (done < count && ((first + done) & 7) != 0) {
        n += Bit<Msb>(buffer, first + done) ? 1 : 0;
        ++done;
    }
    const u8* p = buffer + (static_cast<u64>(first) + done) / 8;
    for (; count - done >= 8; done += 8) n += kPopulation.v[*p++];
    for (; done < count; ++done) n += Bit<Msb>(buffer, first + done) ? 1 : 0;
    return n;
}

template <bool Msb, bool Set>
void Mark(u8* buffer, u32 first, u32 count) {
    if (count == 0) return;
    u32 lo = first & 7;
    u8* p = buffer + first / 8;
    if (lo != 0) {
        // A range may end inside its first byte. First 6 and count 12 take bits 6 and 7 here, then
        // one whole byte, then 2 bits of the next.
        u32 hi = count < 8 - lo ? lo + count : 8;
        u8 mask = ByteMask<Msb>(lo, hi);
        *p = Set ? static_cast<u8>(*p | mask) : static_cast<u8>(*p & ~mask);
        ++p;
        count -= hi - lo;
    }
    FillBytes(p, Set ? 0xFF : 0x00, count / 8);
    p += count / 8;
    if ((count & 7) != 0) {
        u8 mask = ByteMask<Msb>(0, count & 7);
        *p = Set ? static_cast<u8>(*p | mask) : static_cast<u8>(*p & ~mask);
    }
}

}  // namespace

void FillBytes(u8* destination, u8 value, u32 count) {
    if (count != 0) std::memset(destination, value, count);
}

u32 CountSetBits(const u8* b, u32 f, u32 c) { return CountSet<false>(b, f, c); }
u32 CountSetRun(const u8* b, u32 f, u32 c) { return CountRun<false, true>(b, f, c); }
u32 CountClearRun(const u8* b, u32 f, u32 c) { return CountRun<false, false>(b, f, c); }
bool TestBit(const u8* b, u32 bit) { return Bit<false>(b, bit); }
void SetBits(u8* b, u32 f, u32 c) { Mark<false, true>(b, f, c); }
void ClearBits(u8* b, u32 f, u32 c) { Mark<false, false>(b, f, c); }
// The count stops at the first bit of the other value, so a mismatch ends the check early; an
// empty range gives true.
bool AreBitsClear(const u8* b, u32 f, u32 c) { return CountClearRun(b, f, c) == c; }
bool AreBitsSet(const u8* b, u32 f, u32 c) { return CountSetRun(b, f, c) == c; }

u32 CountSetBitsMsb(const u8* b, u32 f, u32 c) { return CountSet<true>(b, f, c); }
u32 CountSetRunMsb(const u8* b, u32 f, u32 c) { return CountRun<true, true>(b, f, c); }
u32 CountClearRunMsb(const u8* b, u32 f, u32 c) { return CountRun<true, false>(b, f, c); }
bool TestBitMsb(const u8* b, u32 bit) { return Bit<true>(b, bit); }
void SetBitsMsb(u8* b, u32 f, u32 c) { Mark<true, true>(b, f, c); }
void ClearBitsMsb(u8* b, u32 f, u32 c) { Mark<true, false>(b, f, c); }
bool AreBitsClearMsb(const u8* b, u32 f, u32 c) { return CountClearRunMsb(b, f, c) == c; }
bool AreBitsSetMsb(const u8* b, u32 f, u32 c) { return CountSetRunMsb(b, f, c) == c; }

void CBitOps::Init(CBitOps* table, bool mostSignificantFirst) {
    // Entries go in by position and must follow the member order of CBitOps. The TARN:: prefix is
    // needed where a member of the same name would hide the free function.
    if (mostSignificantFirst) {
        *table = {CountSetBitsMsb, CountSetRunMsb, CountClearRunMsb, TestBitMsb,
                  SetBitsMsb,      ClearBitsMsb,   AreBitsClearMsb,  AreBitsSetMsb};
    } else {
        *table = {TARN::CountSetBits, TARN::CountSetRun, TARN::CountClearRun,
                  TARN::TestBit,      TARN::SetBits,     TARN::ClearBits,
                  TARN::AreBitsClear, TARN::AreBitsSet};
    }
}

}  // namespace TARN

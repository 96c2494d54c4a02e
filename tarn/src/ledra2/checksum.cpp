// CRC-32C by the processor's own instruction where it has one (x86-64 with SSE 4.2: eight
// bytes per instruction, several times the tables' speed on the 4 KiB blocks that every
// directory, bitmap and inode-table write checksums), else by slicing eight bytes at a
// time; and the byte-wise CRC-16 of the older descriptor checksum. The tables are
// constant data built at compile time.
#include "tarn/checksum.h"

#include <cstring>

namespace TARN {
namespace {

struct Crc32cTables {
    u32 t[8][256];
};

constexpr Crc32cTables MakeCrc32cTables() {
    Crc32cTables tables{};
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0x82F63B78u : 0u);
        tables.t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (u32 i = 0; i < 256; ++i)
            tables.t[k][i] = (tables.t[k - 1][i] >> 8) ^ tables.t[0][tables.t[k - 1][i] & 0xFF];
    return tables;
}

struct Crc16Table {
    u16 t[256];
};

constexpr Crc16Table MakeCrc16Table() {
    Crc16Table table{};
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? 0xA001u : 0u);
        table.t[i] = static_cast<u16>(c);
    }
    return table;
}

constexpr Crc32cTables kCrc32c = MakeCrc32cTables();
constexpr Crc16Table kCrc16 = MakeCrc16Table();

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

// The instruction updates the register exactly as the reflected table loop does (no
// inversion on either side), so both give the same value for any start.
bool HasCrc32cInstruction() { return __builtin_cpu_supports("sse4.2"); }

__attribute__((target("sse4.2"))) u32 InstructionCrc32c(u32 crc, const u8* p, u32 length) {
    u64 wide = crc;
    while (length >= 8) {
        u64 word;
        std::memcpy(&word, p, 8);
        wide = __builtin_ia32_crc32di(wide, word);
        p += 8;
        length -= 8;
    }
    u32 narrow = static_cast<u32>(wide);
    while (length > 0) {
        narrow = __builtin_ia32_crc32qi(narrow, *p++);
        --length;
    }
    return narrow;
}

#else

bool HasCrc32cInstruction() { return false; }
u32 InstructionCrc32c(u32 crc, const u8*, u32) { return crc; }

#endif

}  // namespace

u32 Crc32c(u32 crc, const void* data, u32 length) {
    const u8* p = static_cast<const u8*>(data);
    if (HasCrc32cInstruction()) return InstructionCrc32c(crc, p, length);
    const auto& t = kCrc32c.t;
    while (length > 0 && (reinterpret_cast<std::uintptr_t>(p) & 3) != 0) {
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
        --length;
    }
    while (length >= 8) {
        u32 w1 = crc ^ LoadLe32(p);
        u32 w2 = LoadLe32(p + 4);
        crc = t[7][w1 & 0xFF] ^ t[6][(w1 >> 8) & 0xFF] ^ t[5][(w1 >> 16) & 0xFF] ^
              t[4][w1 >> 24] ^ t[3][w2 & 0xFF] ^ t[2][(w2 >> 8) & 0xFF] ^
              t[1][(w2 >> 16) & 0xFF] ^ t[0][w2 >> 24];
        p += 8;
        length -= 8;
    }
    while (length > 0) {
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
        --length;
    }
    return crc;
}

u16 Crc16(u16 crc, const void* data, u32 length) {
    const u8* p = static_cast<const u8*>(data);
    for (u32 i = 0; i < length; ++i)
        crc = static_cast<u16>(kCrc16.t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

}  // namespace TARN

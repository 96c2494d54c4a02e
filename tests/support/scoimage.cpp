// The SCO division writer of the tests.
#include "support/scoimage.h"

#include <cstring>

#include "support/support.h"

namespace support {

namespace {

// Patches an SCO division layout into an existing image, little-endian and at fixed offsets. The
// table and optional offset record go in first; the start of the division area is then computed,
// and the division blocks are placed relative to it. That start is also returned, so tests can
// find the divisions.
void Put16(u8* at, u32 value) { TARN::StoreLe16(at, static_cast<u16>(value)); }

}  // namespace

u64 WriteScoDivisions(const std::string& image, const ScoLayout& layout) {
    const u64 s = layout.partitionStart;
    if (layout.geometryRecord) {
        u8 record[18] = {};
        record[0] = 0x10;
        record[4] = static_cast<u8>(layout.heads);
        record[16] = static_cast<u8>(layout.sectorsPerTrack);
        u8 offset[2];
        Put16(offset, 0x100);
        PatchFile(image, 2, offset, 2);
        PatchFile(image, 0x100, record, sizeof record);
    }
    u8 table[1024] = {};
    if (layout.tableMagic) Put16(table, 0x1234);
    for (size_t i = 0; i < layout.divisions.size() && i < 8; ++i) {
        TARN::StoreLe32(table + 2 + 8 * i, layout.divisions[i].start);
        TARN::StoreLe32(table + 6 + 8 * i, layout.divisions[i].size);
    }
    PatchFile(image, (s + 42) * 512, table, sizeof table);
    const u64 spt = layout.sectorsPerTrack;
    u64 division = s + 44;
    if (layout.offsetTracks >= 0) {
        u8 record[1024] = {};
        Put16(record, 0x4321);
        Put16(record + 2, static_cast<u32>(layout.offsetTracks));
        PatchFile(image, (s + 44) * 512, record, sizeof record);
        // With s = 63, spt = 63 and one offset track: (1 + 177 / 63) * 63 = 189.
        if (spt != 0) division = (static_cast<u64>(layout.offsetTracks) + (s + 51 + spt) / spt) * spt;
    }
    const u64 cylinder = static_cast<u64>(layout.heads) * spt;
    // Rounds up to a whole cylinder: with 16 heads of 63 sectors, 189 becomes 1008.
    if (cylinder != 0) division = (division + cylinder - 1) / cylinder * cylinder;
    for (const ScoDivision& d : layout.divisions) {
        if (d.magic == 0) continue;
        u8 block[1024] = {};
        std::memcpy(block + 950, d.name.data(), d.name.size() < 6 ? d.name.size() : 6);
        TARN::StoreLe32(block + 1016, d.magic);
        // Division starts count 1024-byte blocks, hence two sectors each.
        PatchFile(image, (division + 2ull * d.start) * 512, block, sizeof block);
    }
    return division;
}

}  // namespace support

// A small writer of SCO OpenServer division tables inside an MBR partition of type 0x63
// (no tool writes them): the division table, the optional offset record and the
// file-system blocks of the divisions, and the geometry record of sector 0.
#pragma once

#include <string>
#include <vector>

#include "tarn/types.h"

namespace support {

struct ScoDivision {
    u32 start = 0;  // 1024-byte blocks from the division start
    u32 size = 0;
    u32 magic = 0;  // written at 1016 of the division's first block; 0: no block written
    std::string name;  // up to 6 bytes at 950
};

struct ScoLayout {
    u64 partitionStart = 0;  // sectors of 512 bytes
    u32 heads = 0;           // the geometry the divisions are aligned to
    u32 sectorsPerTrack = 0;
    bool geometryRecord = false;  // record heads and sectors per track in sector 0
    bool tableMagic = true;
    int offsetTracks = -1;  // >= 0: an offset record with this many tracks
    std::vector<ScoDivision> divisions;  // up to 8
};

constexpr u32 kHtfsMagic = 0xA060492A;
constexpr u32 kEafsMagic = 0xFD187E21;
constexpr u32 kAfsMagic = 0xFD187E20;

// Writes the layout into image (whose MBR already holds the partition). Returns the
// first sector of the division area as the reader computes it.
u64 WriteScoDivisions(const std::string& image, const ScoLayout& layout);

}  // namespace support

// A generator of LVM2 physical volumes inside image files, for the formats lvm2 cannot
// be asked to write (crafted labels, wrapped or broken metadata areas) and for tests
// that run without loop devices: the label sector with its PV header, metadata-area
// headers and the metadata text in its circular buffer.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tarn/types.h"

namespace support {

// The LVM2 checksum: reflected CRC-32 from 0xF597A6CF, no final inversion.
u32 LvmChecksum(const void* data, size_t length);

// An identifier of 32 characters from the LVM2 alphabet, derived from a seed; and its
// text form with dashes.
std::string LvmTestId(u32 seed);
std::string LvmIdText(const std::string& id);

struct LvmPvLayout {
    std::string pvId;  // 32 characters
    u64 deviceSize = 0;
    u32 labelSector = 1;
    std::vector<std::pair<u64, u64>> dataAreas = {{1u << 20, 0}};
    std::vector<std::pair<u64, u64>> metadataAreas = {{4096, (1u << 20) - 4096}};
    u32 headerOffset = 32;
};

// Writes the label sector at pvStart of the image (the label's slot given by
// labelSector).
void WriteLvmLabel(const std::string& image, u64 pvStart, const LvmPvLayout& layout);
// Writes a metadata-area header for the area at areaOffset of the PV, naming a text of
// textSize bytes at rawOffset with the given checksum.
void WriteLvmMdaHeader(const std::string& image, u64 pvStart, u64 areaOffset, u64 areaSize,
                       u64 rawOffset, u64 textSize, u32 textChecksum);
// Places text in the area's circular buffer at rawOffset (wrapping to area start + 512)
// and writes the header that names it.
void WriteLvmMetadata(const std::string& image, u64 pvStart, u64 areaOffset, u64 areaSize,
                      const std::string& text, u64 rawOffset = 512);

}  // namespace support

// The LVM2 physical-volume generator for tests.
#include "support/lvmimage.h"

#include <cstring>

#include "support/support.h"

namespace support {

namespace {
// Composes LVM2 sectors in zeroed buffers and patches them into an existing image at the start of
// the physical volume. Each header is filled first and its checksum is taken last, over the bytes
// behind the checksum field. WriteLvmMetadata places the text and then calls WriteLvmMdaHeader,
// which can also be called alone to describe text that differs from what the area holds.
constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!#";

void Put64(u8* p, u64 v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void Put32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
}  // namespace

u32 LvmChecksum(const void* data, size_t length) {
    const u8* bytes = static_cast<const u8*>(data);
    u32 crc = 0xF597A6CF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

std::string LvmTestId(u32 seed) {
    std::string id;
    u32 x = seed * 2654435761u + 12345;
    for (int i = 0; i < 32; ++i) {
        x = x * 1103515245u + 12345;
        // Takes the upper bits because the low bits of such a generator repeat after short
        // periods.
        id += kAlphabet[(x >> 16) % 64];
    }
    return id;
}

std::string LvmIdText(const std::string& id) {
    // The groups add up to 32, the length of an identifier.
    static const int groups[] = {6, 4, 4, 4, 4, 4, 6};
    std::string text;
    size_t at = 0;
    for (int g = 0; g < 7; ++g) {
        if (g) text += '-';
        text += id.substr(at, groups[g]);
        at += groups[g];
    }
    return text;
}

void WriteLvmLabel(const std::string& image, u64 pvStart, const LvmPvLayout& layout) {
    u8 sector[512] = {};
    std::memcpy(sector, "LABELONE", 8);
    Put64(sector + 8, layout.labelSector);
    Put32(sector + 20, layout.headerOffset);
    std::memcpy(sector + 24, "LVM2 001", 8);
    size_t at = layout.headerOffset;
    auto put = [&](const void* data, size_t n) {
        // An item that would cross the sector end is dropped, but the position still moves on, so
        // nothing after it is written either.
        if (at + n <= 512) std::memcpy(sector + at, data, n);
        at += n;
    };
    put(layout.pvId.data(), 32);
    u8 word[8];
    Put64(word, layout.deviceSize);
    put(word, 8);
    // Data areas come first, then metadata areas, each list closed by 16 zero bytes. In the
    // default layout they start at 72 and 104.
    for (int list = 0; list < 2; ++list) {
        for (const auto& [offset, size] : list == 0 ? layout.dataAreas : layout.metadataAreas) {
            Put64(word, offset);
            put(word, 8);
            Put64(word, size);
            put(word, 8);
        }
        u8 zero[16] = {};
        put(zero, 16);
    }
    // Covers byte 20 to the end of the sector: 512 - 20 = 492.
    Put32(sector + 16, LvmChecksum(sector + 20, 492));
    PatchFile(image, pvStart + u64{layout.labelSector} * 512, sector, sizeof(sector));
}

void WriteLvmMdaHeader(const std::string& image, u64 pvStart, u64 areaOffset, u64 areaSize,
                       u64 rawOffset, u64 textSize, u32 textChecksum) {
    u8 header[512] = {};
    std::memcpy(header + 4, " LVM2 x[5A%r0N*>", 16);
    Put32(header + 20, 1);
    Put64(header + 24, areaOffset);
    Put64(header + 32, areaSize);
    Put64(header + 40, rawOffset);
    Put64(header + 48, textSize);
    Put32(header + 56, textChecksum);
    Put32(header, LvmChecksum(header + 4, 508));
    PatchFile(image, pvStart + areaOffset, header, sizeof(header));
}

void WriteLvmMetadata(const std::string& image, u64 pvStart, u64 areaOffset, u64 areaSize,
                      const std::string& text, u64 rawOffset) {
    u64 first = text.size();
    // The part that fits before the area end; rawOffset must not exceed areaSize. With an area of
    // 4096, offset 3584 and 1000 bytes of text, 512 go here and 488 wrap behind the header sector.
    if (rawOffset + first > areaSize) first = areaSize - rawOffset;
    PatchFile(image, pvStart + areaOffset + rawOffset, text.data(), first);
    if (first < text.size())
        PatchFile(image, pvStart + areaOffset + 512, text.data() + first, text.size() - first);
    // Size and checksum are those of the whole text in reading order, not of its two pieces.
    WriteLvmMdaHeader(image, pvStart, areaOffset, areaSize, rawOffset, text.size(),
                      LvmChecksum(text.data(), text.size()));
}

}  // namespace support

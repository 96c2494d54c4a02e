// The input formats the harnesses share: disk images described sparsely, so that a small
// input (and a fuzzer's mutation of it) stands for a whole image whose zero areas cost
// nothing, and the bytes that matter (superblocks, tables, bitmaps, directory and extent
// blocks, partition tables, metadata areas) make up the input.
//
//   image   := size:le16 (64 KiB units, at least 1) record*
//   record  := offset:le32 length:le16 bytes[length]
//
// A record past the image's end is cut at the end; a record cut short by the end of the
// input keeps the bytes it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace fuzz {

constexpr size_t kImageUnit = 64 * 1024;
constexpr size_t kMaxImageUnits = 256;  // 16 MiB

// Reads input bytes front to back; reads past the end give zeros.
class CReader {
public:
    CReader(const uint8_t* data, size_t size) : m_pData(data), m_Size(size) {}

    bool AtEnd() const { return m_Pos >= m_Size; }
    size_t Left() const { return m_Pos < m_Size ? m_Size - m_Pos : 0; }
    uint8_t U8() { return m_Pos < m_Size ? m_pData[m_Pos++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
    // Up to length bytes at the current position; *got says how many there are.
    const uint8_t* Take(size_t length, size_t* got) {
        size_t n = length < Left() ? length : Left();
        const uint8_t* at = m_pData + m_Pos;
        m_Pos += n;
        *got = n;
        return at;
    }

private:
    const uint8_t* m_pData;
    size_t m_Size;
    size_t m_Pos = 0;
};

inline size_t ImageSizeOf(uint16_t units) {
    if (units == 0) units = 1;
    if (units > kMaxImageUnits) units = kMaxImageUnits;
    return units * kImageUnit;
}

// A disk image's bytes: a window at the front of a buffer that may be larger.
struct ImageSpan {
    uint8_t* data;
    size_t size;
};

// Applies one record to image; false when the input has ended.
inline bool ApplyRecord(CReader& in, ImageSpan image) {
    if (in.Left() < 6) return false;
    uint32_t offset = in.U32();
    uint16_t length = in.U16();
    size_t got = 0;
    const uint8_t* bytes = in.Take(length, &got);
    if (offset < image.size) {
        size_t room = image.size - offset;
        std::memcpy(image.data + offset, bytes, got < room ? got : room);
    }
    return true;
}
inline bool ApplyRecord(CReader& in, std::vector<uint8_t>& image) {
    return ApplyRecord(in, ImageSpan{image.data(), image.size()});
}

// One image: its size, then all records to the end of the input.
inline void DecodeImage(CReader& in, std::vector<uint8_t>& image) {
    image.assign(ImageSizeOf(in.U16()), 0);
    while (ApplyRecord(in, image)) {
    }
}

// Byte ranges of an image that an input changed: its records, and the device's writes.
using TouchedRanges = std::vector<std::pair<uint64_t, uint64_t>>;  // offset, length

// An image kept from one input to the next in one buffer of the largest image's size,
// mapped and faulted in once: only what the last input touched is zeroed again, so that
// an input costs what it touches and not the image's size (zeroing megabytes for each
// input, or for each change of the image's size, and the page faults of a fresh buffer,
// cost more than most runs).
class CImageBuffer {
public:
    ImageSpan Decode(CReader& in) {
        if (m_Store.empty()) m_Store.assign(kMaxImageUnits * kImageUnit, 0);
        size_t size = ImageSizeOf(in.U16());
        // Every byte that is not zero lies in a range touched last time, inside the last
        // image's size.
        uint64_t touched = 0;
        for (const auto& range : m_Touched) touched += range.second;
        if (touched > m_Size / 2) {
            std::memset(m_Store.data(), 0, m_Size);
        } else {
            for (const auto& range : m_Touched)
                if (range.first < m_Size)
                    std::memset(m_Store.data() + range.first, 0,
                                static_cast<size_t>(std::min<uint64_t>(range.second, m_Size - range.first)));
        }
        m_Size = size;
        m_Touched.clear();
        ImageSpan image{m_Store.data(), m_Size};
        for (;;) {
            if (in.Left() < 6) break;
            CReader peek = in;
            uint32_t offset = peek.U32();
            uint16_t length = peek.U16();
            m_Touched.emplace_back(offset, length);
            if (!ApplyRecord(in, image)) break;
        }
        return image;
    }
    // Where the device's writes go on record.
    TouchedRanges* Touched() { return &m_Touched; }

private:
    std::vector<uint8_t> m_Store;
    size_t m_Size = 0;
    TouchedRanges m_Touched;
};

}  // namespace fuzz

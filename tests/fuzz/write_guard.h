// A guard over the device writes of the write harnesses: it reads the volume's own layout
// from the image (superblock and its backups, group descriptors and the blocks reserved
// for their growth, bitmaps, inode tables, the internal journal) and ends the run when a
// write puts the harness's file data or names there. The harness's data carries a marker
// of its own and its names a prefix of their own; a write counts only where it brings more
// of them into a region than the region held before, so a damaged image that already holds
// such bytes there does not trip it.
//
// The layout is the one the image states once mounted: where a damaged image states
// nonsense (a table past the end, more groups than blocks), that part is left out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace fuzz {

// Eight bytes that file data of the harnesses repeats; no ext structure holds them.
constexpr uint8_t kDataMarker[8] = {0xD7, 'f', 'z', 0x5A, 'd', 'a', 't', 0xA1};
// The names the harnesses give start with this.
constexpr std::string_view kNamePrefix = "fz-";

// Fills a buffer with the data marker, phase 0 at buffer offset 0.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
inline void FillWithMarker(uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) data[i] = kDataMarker[i % sizeof kDataMarker];
}

class CWriteGuard {
public:
    enum Kind : uint8_t { kSuperblock, kDescriptors, kBitmap, kInodeTable, kJournal };
    struct Region {
        uint64_t start, end;  // bytes
        Kind kind;
    };

    // Reads the layout from the image as it is now.
#if defined(__clang__)
    __attribute__((no_sanitize("coverage")))
#endif
    void Learn(const std::vector<uint8_t>& image) { Learn(image.data(), image.size()); }
#if defined(__clang__)
    __attribute__((no_sanitize("coverage")))
#endif
    void Learn(const uint8_t* bytes, size_t size) {
        m_Regions.clear();
        m_Armed = false;
        const Image image{bytes, size};
        if (image.size() < 2048) return;
        const uint8_t* sb = image.data() + 1024;
        if (Le16(sb + 56) != 0xEF53) return;
        uint32_t logBlock = Le32(sb + 24);
        if (logBlock > 6) return;
        uint64_t blockSize = uint64_t{1024} << logBlock;
        uint32_t incompat = Le32(sb + 96);
        uint32_t roCompat = Le32(sb + 100);
        uint32_t compat = Le32(sb + 92);
        uint64_t blocks = Le32(sb + 4);
        if ((incompat & 0x80) != 0) blocks |= uint64_t{Le32(sb + 0x150)} << 32;
        uint32_t firstData = Le32(sb + 20);
        uint32_t perGroup = Le32(sb + 32);
        uint32_t inodesPerGroup = Le32(sb + 40);
        uint32_t inodeSize = Le32(sb + 76) == 0 ? 128 : Le16(sb + 88);
        uint32_t descSize = (incompat & 0x80) != 0 ? Le16(sb + 254) : 32;
        if (descSize < 32 || descSize > blockSize || perGroup == 0 || inodeSize < 128 || inodeSize > blockSize) return;
        uint64_t deviceBlocks = image.size() / blockSize;
        blocks = std::min(blocks, deviceBlocks);
        if (blocks <= firstData) return;
        uint64_t groups = (blocks - firstData + perGroup - 1) / perGroup;
        if (groups > 65536) return;
        Add(1024, 2048, kSuperblock);
        uint64_t descPerBlock = blockSize / descSize;
        uint64_t gdtBlocks = (groups + descPerBlock - 1) / descPerBlock;
        bool metaBg = (incompat & 0x10) != 0;
        uint32_t reservedGdt = Le16(sb + 206);
        // Groups that hold a backup of the superblock and (without meta_bg) of the table.
        auto hasBackup = [&](uint64_t group) {
            if (group == 0) return true;
            if ((compat & 0x200) != 0) return group == Le32(sb + 0x24C) || group == Le32(sb + 0x250);
            if ((roCompat & 0x1) == 0) return true;
            for (uint64_t base : {3, 5, 7}) {
                uint64_t power = 1;
                while (power < group) power *= base;
                if (power == group) return true;
            }
            return group == 1;
        };
        for (uint64_t group = 0; group < groups && group < 4096; ++group) {
            if (!hasBackup(group)) continue;
            uint64_t start = firstData + group * perGroup;  // the superblock's block
            if (group != 0) Add(start * blockSize, start * blockSize + 1024, kSuperblock);
            if (!metaBg) Add((start + 1) * blockSize, (start + 1 + gdtBlocks + reservedGdt) * blockSize, kDescriptors);
        }
        // The descriptors as group 0's table holds them (with meta_bg, the first meta
        // group's only: enough for the small images the harnesses use).
        uint64_t tableBlock = firstData + 1;
        uint64_t inodeTableBlocks = (uint64_t{inodesPerGroup} * inodeSize + blockSize - 1) / blockSize;
        for (uint64_t group = 0; group < groups; ++group) {
            uint64_t at = tableBlock * blockSize + group * descSize;
            if (metaBg && group >= descPerBlock) break;
            if (at + descSize > image.size()) break;
            const uint8_t* d = image.data() + at;
            uint64_t blockBitmap = Le32(d + 0), inodeBitmap = Le32(d + 4), inodeTable = Le32(d + 8);
            if (descSize >= 64) {
                blockBitmap |= uint64_t{Le32(d + 0x20)} << 32;
                inodeBitmap |= uint64_t{Le32(d + 0x24)} << 32;
                inodeTable |= uint64_t{Le32(d + 0x28)} << 32;
            }
            AddBlocks(blockBitmap, 1, blocks, blockSize, kBitmap);
            AddBlocks(inodeBitmap, 1, blocks, blockSize, kBitmap);
            AddBlocks(inodeTable, inodeTableBlocks, blocks, blockSize, kInodeTable);
            if (group == 0 && (compat & 0x4) != 0 && Le32(sb + 224) == 8 && inodeTable < blocks)
                AddJournal(image, inodeTable * blockSize + 7 * uint64_t{inodeSize}, blocks, blockSize);
        }
        std::sort(m_Regions.begin(), m_Regions.end(), [](const Region& a, const Region& b) { return a.start < b.start; });
    }

    // From now on, writes are checked.
    void Arm() { m_Armed = true; }
    void Disarm() { m_Armed = false; }
    const std::vector<Region>& Regions() const { return m_Regions; }

    // Before the write lands: old holds the device's bytes, data the new ones.
    void Check(uint64_t offset, const uint8_t* data, uint32_t length, const uint8_t* old) const {
        if (!m_Armed || length == 0) return;
        uint64_t end = offset + length;
        for (const Region& region : m_Regions) {
            if (region.start >= end) break;
            if (region.end <= offset) continue;
            uint64_t from = std::max(offset, region.start), to = std::min(end, region.end);
            const uint8_t* now = data + (from - offset);
            const uint8_t* before = old + from;
            size_t size = static_cast<size_t>(to - from);
            size_t data = Count(now, size, Data);
            if (data != 0 && data > Count(before, size, Data)) Fail("file data", region, offset, length);
            // Names belong in directory blocks, and in inodes where an inline directory or
            // an attribute holds them; a journal may carry copies of directory blocks.
            if (region.kind == kInodeTable || region.kind == kJournal) continue;
            size_t names = Count(now, size, Name);
            if (names != 0 && names > Count(before, size, Name)) Fail("a name", region, offset, length);
        }
    }

private:
    enum Needle { Data, Name };
    // The image being learnt.
    struct Image {
        const uint8_t* bytes;
        size_t length;
        const uint8_t* data() const { return bytes; }
        size_t size() const { return length; }
    };

    static uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
    static uint32_t Le32(const uint8_t* p) { return Le16(p) | (static_cast<uint32_t>(Le16(p + 2)) << 16); }

    void Add(uint64_t start, uint64_t end, Kind kind) {
        if (end > start) m_Regions.push_back({start, end, kind});
    }
    void AddBlocks(uint64_t first, uint64_t count, uint64_t blocks, uint64_t blockSize, Kind kind) {
        if (first == 0 || first >= blocks) return;
        count = std::min(count, blocks - first);
        Add(first * blockSize, (first + count) * blockSize, kind);
    }
    // The journal inode's blocks (its extents at depth 0, or its direct blocks), when its
    // first block holds a journal superblock: a journal the driver can accept. Without one
    // the inode's blocks are only as protected as the bitmaps say.
    void AddJournal(const Image& image, uint64_t inodeAt, uint64_t blocks, uint64_t blockSize) {
        if (inodeAt + 128 > image.size()) return;
        const uint8_t* inode = image.data() + inodeAt;
        const uint8_t* map = inode + 40;
        uint64_t first = 0;
        if ((Le32(inode + 32) & 0x80000) != 0) {
            if (Le16(map) == 0xF30A && Le16(map + 6) == 0 && Le16(map + 2) != 0 && Le32(map + 12) == 0)
                first = (uint64_t{Le16(map + 18)} << 32) | Le32(map + 20);
        } else {
            first = Le32(map);
        }
        if (first == 0 || first >= blocks || (first + 1) * blockSize > image.size()) return;
        const uint8_t* jsb = image.data() + first * blockSize;
        uint32_t magic = (uint32_t{jsb[0]} << 24) | (uint32_t{jsb[1]} << 16) | (uint32_t{jsb[2]} << 8) | jsb[3];
        uint32_t type = (uint32_t{jsb[4]} << 24) | (uint32_t{jsb[5]} << 16) | (uint32_t{jsb[6]} << 8) | jsb[7];
        if (magic != 0xC03B3998 || (type != 3 && type != 4)) return;
        if ((Le32(inode + 32) & 0x80000) != 0) {
            if (Le16(map) != 0xF30A || Le16(map + 6) != 0) return;
            uint32_t entries = std::min<uint32_t>(Le16(map + 2), 4);
            for (uint32_t i = 0; i < entries; ++i) {
                const uint8_t* e = map + 12 + 12 * i;
                uint32_t length = Le16(e + 4);
                if (length > 32768) length -= 32768;  // not yet written: still the journal's
                uint64_t start = (uint64_t{Le16(e + 6)} << 32) | Le32(e + 8);
                AddBlocks(start, length, blocks, blockSize, kJournal);
            }
        } else {
            for (int i = 0; i < 12; ++i) AddBlocks(Le32(map + 4 * i), 1, blocks, blockSize, kJournal);
        }
    }
    // The harness's own search: no coverage of it for the fuzzer to chase, and no time spent
    // tracing it.
#if defined(__clang__)
    __attribute__((no_sanitize("coverage")))
#endif
    static size_t Count(const uint8_t* p, size_t size, Needle needle) {
        size_t found = 0;
        if (needle == Name) {
            for (size_t i = 0; i + kNamePrefix.size() <= size; ++i)
                if (p[i] == kNamePrefix[0] && p[i + 1] == kNamePrefix[1] && p[i + 2] == kNamePrefix[2]) ++found;
            return found;
        }
        // The marker at any phase: sixteen bytes of its period.
        for (size_t i = 0; i + 16 <= size; ++i) {
            if (p[i] != kDataMarker[0]) continue;
            bool whole = true;
            for (size_t k = 1; k < 16 && whole; ++k) whole = p[i + k] == kDataMarker[k % 8];
            if (whole) ++found;
        }
        return found;
    }
    [[noreturn]] static void Fail(const char* what, const Region& region, uint64_t offset, uint32_t length) {
        static const char* const kKinds[] = {"a superblock", "the group descriptors", "a bitmap", "an inode table",
                                             "the journal"};
        std::fprintf(stderr, "fuzz: a write of %u bytes at %llu puts %s into %s (bytes %llu to %llu)\n", length,
                     static_cast<unsigned long long>(offset), what, kKinds[region.kind],
                     static_cast<unsigned long long>(region.start), static_cast<unsigned long long>(region.end));
        std::abort();
    }

    std::vector<Region> m_Regions;
    bool m_Armed = false;
};

}  // namespace fuzz

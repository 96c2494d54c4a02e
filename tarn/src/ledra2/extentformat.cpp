// Checking, decoding and encoding extent-tree nodes; the pure look-ups inside one node.
#include "ledra2/extentformat.h"

#include "tarn/checksum.h"
#include "tarn/report.h"

namespace TARN::Ledra2 {

// Converts ext4 extent-tree nodes between their on-disk layout and ExtentEntry arrays, and finds a
// file block among decoded entries. Bytes read from a volume go through CheckExtentNode first,
// because DecodeExtentEntries takes depth and count as given and tests nothing itself. The
// look-ups then work on the decoded array alone and rely on its ascending order. On the way back,
// EncodeExtentNode has to run before SetExtentBlockChecksum, since the sum covers the header and
// entries and its place follows from the header's capacity.
static constexpr const char kSourceTag[] = "ledra2\\extextent";

namespace {

const ExtentHeader* HeaderOf(const void* node) { return static_cast<const ExtentHeader*>(node); }

template <typename Entry>
const Entry* EntriesOf(const void* node) {
    // Both entry kinds are 12 bytes and follow the 12-byte header directly, so entry i starts at
    // byte 12 + 12 * i for either type.
    return reinterpret_cast<const Entry*>(static_cast<const u8*>(node) + sizeof(ExtentHeader));
}

u64 LeafStart(const ExtentLeaf& e) {
    return (static_cast<u64>(e.ee_start_hi.get()) << 32) | e.ee_start_lo.get();
}
u64 IndexChild(const ExtentIndex& e) {
    return (static_cast<u64>(e.ei_leaf_hi.get()) << 32) | e.ei_leaf_lo.get();
}
// Blocks of an extent, without the unwritten mark.
u32 LeafLength(const ExtentLeaf& e) {
    u32 raw = e.ee_len.get();
    // A raw length of exactly 32768 is still a written extent of full length; 32769 is an
    // unwritten extent of 1 block.
    return raw > kExtentMaxLength ? raw - kExtentMaxLength : raw;
}
bool BlockInside(u64 block, u64 count, const ExtentNodeLimits& limits) {
    // The test against blocksCount comes before the subtraction, which therefore cannot wrap, and
    // no sum of block and count is formed that could overflow. On a volume of 1000 blocks, an
    // extent at block 990 may have at most 10.
    return block != 0 && block >= limits.firstBlock && block < limits.blocksCount &&
           count <= limits.blocksCount - block &&
           (limits.system == nullptr || limits.system->FindOverlap(block, count, limits.owner) == nullptr);
}

}  // namespace

u32 CheckExtentNode(const void* node, const ExtentNodeLimits& limits, api::ILog* log) {
    if (node == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    const ExtentHeader* header = HeaderOf(node);
    u32 room = limits.root ? kExtentRootCapacity : ExtentBlockCapacity(limits.nodeBytes);
    if (limits.root && limits.nodeBytes < kExtentRootBytes) room = 0;
    u16 capacity = header->eh_max;
    u16 count = header->eh_entries;
    u16 depth = header->eh_depth;
    // The stored capacity is bounded as well as the count, because ExtentTailOffset is later
    // computed from it: a larger eh_max would put the checksum tail outside the block.
    if (header->eh_magic.get() != kExtentMagic || capacity == 0 || capacity > room ||
        count > capacity || depth > kExtentMaxDepth) {
        return TARN_REPORT(log, TARN_ERR_CORRUPT);
    }
    // A tree block sits exactly one level below its parent: this is what makes a loop
    // (an index pointing back up the path) fail instead of descending forever.
    if (!limits.root && (depth != limits.depth || (depth > 0 && count == 0))) {
        return TARN_REPORT(log, TARN_ERR_CORRUPT);
    }
    if (depth == 0) {
        const ExtentLeaf* leaf = EntriesOf<ExtentLeaf>(node);
        u64 end = 0;  // first file block after the previous extent
        for (u16 i = 0; i < count; ++i) {
            u64 first = leaf[i].ee_block.get();
            u32 length = LeafLength(leaf[i]);
            // Since first is 64 bits wide the sum cannot wrap: an extent at file block 0xFFFFFFFF
            // may have one block, not two. Comparing with end refuses both disorder and overlap,
            // while a gap between extents, a hole, passes.
            if (length == 0 || first < end || first + length > (1ull << 32) ||
                !BlockInside(LeafStart(leaf[i]), length, limits)) {
                return TARN_REPORT(log, TARN_ERR_CORRUPT);
            }
            end = first + length;
        }
    } else {
        const ExtentIndex* index = EntriesOf<ExtentIndex>(node);
        for (u16 i = 0; i < count; ++i) {
            if ((i > 0 && index[i].ei_block.get() <= index[i - 1].ei_block.get()) ||
                !BlockInside(IndexChild(index[i]), 1, limits)) {
                return TARN_REPORT(log, TARN_ERR_CORRUPT);
            }
        }
    }
    return TARN_OK;
}

void DecodeExtentEntries(const void* node, u16 depth, u16 count, ExtentEntry* entries) {
    if (depth == 0) {
        const ExtentLeaf* leaf = EntriesOf<ExtentLeaf>(node);
        for (u16 i = 0; i < count; ++i) {
            entries[i].block = LeafStart(leaf[i]);
            entries[i].first = leaf[i].ee_block.get();
            entries[i].length = static_cast<u16>(LeafLength(leaf[i]));
            entries[i].isExtent = 1;
            entries[i].initialised = leaf[i].ee_len.get() <= kExtentMaxLength ? 1 : 0;
        }
    } else {
        const ExtentIndex* index = EntriesOf<ExtentIndex>(node);
        for (u16 i = 0; i < count; ++i) {
            entries[i].block = IndexChild(index[i]);
            entries[i].first = index[i].ei_block.get();
            entries[i].length = 0;
            entries[i].isExtent = 0;
            entries[i].initialised = 1;
        }
    }
}

// The caller must supply a buffer that holds count entries, with count no greater than capacity.
// Entry slots past count keep their old bytes. An unwritten length may be at most 32767, because
// 32768 + 32768 no longer fits the 16-bit ee_len.
void EncodeExtentNode(void* node, u16 depth, u16 count, u16 capacity,
                      const ExtentEntry* entries) {
    auto* header = static_cast<ExtentHeader*>(node);
    header->eh_magic = kExtentMagic;
    header->eh_entries = count;
    header->eh_max = capacity;
    header->eh_depth = depth;
    u8* base = static_cast<u8*>(node) + sizeof(ExtentHeader);
    for (u16 i = 0; i < count; ++i) {
        const ExtentEntry& e = entries[i];
        if (depth == 0) {
            auto* leaf = reinterpret_cast<ExtentLeaf*>(base) + i;
            leaf->ee_block = static_cast<u32>(e.first);
            leaf->ee_len = static_cast<u16>(e.initialised ? e.length : e.length + kExtentMaxLength);
            leaf->ee_start_hi = static_cast<u16>(e.block >> 32);
            leaf->ee_start_lo = static_cast<u32>(e.block);
        } else {
            auto* index = reinterpret_cast<ExtentIndex*>(base) + i;
            index->ei_block = static_cast<u32>(e.first);
            index->ei_leaf_lo = static_cast<u32>(e.block);
            index->ei_leaf_hi = static_cast<u16>(e.block >> 32);
            index->ei_unused = 0;
        }
    }
}

u32 ExtentBlockChecksum(u32 inodeSeed, const void* node) {
    // The sum runs over unused entry slots too, so changing them also calls for a new checksum.
    // With a capacity of 340 it covers 12 + 340 * 12 = 4092 bytes, leaving the last 4 of a 4 KiB
    // block for the tail.
    return Crc32c(inodeSeed, node, ExtentTailOffset(HeaderOf(node)->eh_max));
}

void SetExtentBlockChecksum(u32 inodeSeed, void* node) {
    u32 sum = ExtentBlockChecksum(inodeSeed, node);
    auto* tail = reinterpret_cast<ExtentTail*>(static_cast<u8*>(node) +
                                               ExtentTailOffset(HeaderOf(node)->eh_max));
    tail->et_checksum = sum;
}

u16 SearchExtentEntries(const ExtentEntry* entries, u16 count, u64 v) {
    if (count == 0 || v < entries[0].first) return kNoExtentEntry;
    // entries[lo].first <= v holds throughout; the answer lies in [lo, hi).
    u32 lo = 0;
    // With first blocks 0, 10, 20 and v = 15, mid 1 raises lo to 1, mid 2 lowers hi to 2, and the
    // answer is 1.
    u32 hi = count;
    while (hi - lo > 1) {
        u32 mid = lo + (hi - lo) / 2;
        if (entries[mid].first <= v) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return static_cast<u16>(lo);
}

ExtentLookup LookupInLeaf(const ExtentEntry* entries, u16 count, u64 v, u64 bound) {
    ExtentLookup result{};
    u16 i = SearchExtentEntries(entries, count, v);
    result.index = i;
    u64 next = bound;
    if (i == kNoExtentEntry) {
        if (count > 0 && entries[0].first < next) next = entries[0].first;
    } else {
        const ExtentEntry& e = entries[i];
        // The search promises just that e starts at or before v; v may still lie in the hole
        // behind it. For an extent of 50 blocks from 100, v = 120 gives a run of 30, and a bound
        // of 130 cuts that to 10.
        if (v < e.first + e.length) {
            result.inside = true;
            result.volumeBlock = e.block + (v - e.first);
            result.run = e.first + e.length - v;
            // An extent reaching past the next index entry is cut there: the tree below
            // that entry owns those file blocks.
            if (bound != kNoExtentBound && bound > v && bound - v < result.run) {
                result.run = bound - v;
            }
            return result;
        }
        if (i + 1 < count && entries[i + 1].first < next) next = entries[i + 1].first;
    }
    // In a hole the run ends at the nearer of the next extent and the bound. If neither lies
    // beyond v, the run is 0, so a caller that steps by it has to handle that value.
    result.run = next == kNoExtentBound ? kNoExtentBound : (next > v ? next - v : 0);
    return result;
}

}  // namespace TARN::Ledra2

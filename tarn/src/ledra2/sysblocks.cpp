// The table of system blocks: building it from the group layout and the descriptors,
// joining, and the binary search that checks a block range against it.
#include "ledra2/sysblocks.h"

#include <algorithm>

namespace TARN::Ledra2 {

namespace {

// Builds a table of block ranges that belong to the volume itself and answers whether a given
// range runs into one of them. Add and AddGroupLayout append ranges in whatever order they come,
// joining only with the last one. Finish then sorts and merges them into disjoint ranges, and it
// must run before FindOverlap or FirstEndingAfter, whose binary searches depend on that order.
// Later additions call for another Finish.
constexpr u32 kFirstCapacity = 64;

// The value must not be 0, which would divide for ever; GroupHasSuper settles group 0 beforehand.
// 49 with base 7 goes to 7, then 1, and is a power; 21 with base 3 stops at 7 and is not. The
// value 1 counts as a power of any base.
bool IsPowerOf(u32 value, u32 base) {
    while (value % base == 0) value /= base;
    return value == 1;
}

}  // namespace

CSystemBlocks::~CSystemBlocks() {
    if (m_pRanges != nullptr) m_pMemory->Free(m_pRanges);
    m_pRanges = nullptr;
}

void CSystemBlocks::Reset() { m_Count = 0; }

u32 CSystemBlocks::Grow() {
    u32 capacity = m_Capacity == 0 ? kFirstCapacity : m_Capacity * 2;
    // The first test catches a doubling that wrapped around, the second a byte size that Alloc's
    // 32-bit argument could not carry.
    if (capacity <= m_Capacity || static_cast<u64>(capacity) * sizeof(SystemRange) > 0xFFFFFFFFull)
        return TARN_ERR_NO_MEMORY;
    auto* ranges = static_cast<SystemRange*>(
        m_pMemory->Alloc(static_cast<u32>(capacity * sizeof(SystemRange)), 0));
    if (ranges == nullptr) return TARN_ERR_NO_MEMORY;
    if (m_Count != 0) m_pMemory->Memcpy(ranges, m_pRanges, m_Count * static_cast<u32>(sizeof(SystemRange)));
    if (m_pRanges != nullptr) m_pMemory->Free(m_pRanges);
    m_pRanges = ranges;
    m_Capacity = capacity;
    return TARN_OK;
}

u32 CSystemBlocks::Add(u64 first, u64 count, u32 owner) {
    if (count == 0) return TARN_OK;
    // A range that would run past the largest block number is cut off at that number instead of
    // wrapping to a small end.
    u64 end = first + count < first ? ~0ull : first + count;
    if (m_Count != 0) {
        SystemRange& last = m_pRanges[m_Count - 1];
        if (last.owner == owner && first == last.end) {
            last.end = end;
            return TARN_OK;
        }
    }
    if (m_Count == m_Capacity) {
        u32 status = Grow();
        if (status != TARN_OK) return status;
    }
    m_pRanges[m_Count++] = SystemRange{first, end, owner};
    return TARN_OK;
}

bool CSystemBlocks::GroupHasSuper(const SystemLayout& layout, u32 group) {
    if (group == 0) return true;
    // sparse_super2 is tested first and so overrides sparse_super. An unused backup entry of 0
    // matches nothing here, since group 0 has already been answered.
    if (layout.sparseSuper2) return group == layout.backupGroups[0] || group == layout.backupGroups[1];
    if (!layout.sparseSuper) return true;
    return group == 1 || IsPowerOf(group, 3) || IsPowerOf(group, 5) || IsPowerOf(group, 7);
}

u32 CSystemBlocks::AddGroupLayout(const SystemLayout& layout) {
    // Block 0 of a 1 KiB volume is the boot block, below the first data block.
    u32 status = Add(0, layout.firstDataBlock, 0);
    if (status != TARN_OK) return status;
    // The first group with the meta_bg placement: 2 classic descriptor blocks of 64 descriptors
    // each give group 128. Without meta_bg the limit is out of reach and each group takes the
    // classic branch.
    u64 metaStart = layout.metaBg ? static_cast<u64>(layout.firstMetaBg) * layout.descPerBlock : ~0ull;
    for (u32 g = 0; g < layout.groupCount; ++g) {
        u64 start = layout.firstDataBlock + static_cast<u64>(g) * layout.blocksPerGroup;
        if (start >= layout.blocksCount) break;
        u64 room = layout.blocksCount - start;
        bool super = GroupHasSuper(layout, g);
        u64 descriptors = 0;
        u64 reserved = 0;
        if (g < metaStart) {
            if (super) {
                descriptors = layout.metaBg ? layout.firstMetaBg : layout.descBlocks;
                reserved = layout.reservedGdtBlocks;
            }
        } else {
            // With 64 descriptors per block, groups 128, 129 and 191 give 0, 1 and 63 and hold a
            // descriptor block; group 130 gives 2 and holds none.
            u32 inMeta = g % layout.descPerBlock;
            if (inMeta == 0 || inMeta == 1 || inMeta == layout.descPerBlock - 1) descriptors = 1;
        }
        u64 own = (super ? 1 : 0) + descriptors;
        // The last group may be short. Cutting own to the room first also keeps room - own below
        // from wrapping.
        if (own > room) own = room;
        status = Add(start, own, 0);
        if (status != TARN_OK) return status;
        if (reserved > room - own) reserved = room - own;
        // The reserved descriptor blocks are the resize inode's data.
        status = Add(start + own, reserved, kResizeInode);
        if (status != TARN_OK) return status;
    }
    return TARN_OK;
}

void CSystemBlocks::Finish() {
    if (m_Count < 2) return;
    std::sort(m_pRanges, m_pRanges + m_Count, [](const SystemRange& a, const SystemRange& b) {
        return a.first < b.first || (a.first == b.first && a.end < b.end);
    });
    u32 out = 0;
    for (u32 i = 1; i < m_Count; ++i) {
        SystemRange& current = m_pRanges[out];
        const SystemRange& next = m_pRanges[i];
        bool overlaps = next.first < current.end;
        // Neighbours with different owners stay apart, because a joined range could record only
        // one of them.
        bool touches = next.first == current.end && next.owner == current.owner;
        if (overlaps || touches) {
            // Blocks that two owners claim belong to neither.
            if (overlaps && next.owner != current.owner) current.owner = 0;
            if (next.end > current.end) current.end = next.end;
            continue;
        }
        // out stays below i, so this never overwrites a range that is still to be read.
        m_pRanges[++out] = next;
    }
    m_Count = out + 1;
}

const SystemRange* CSystemBlocks::FindOverlap(u64 first, u64 count, u32 owner) const {
    if (m_Count == 0 || count == 0) return nullptr;
    u64 end = first + count < first ? ~0ull : first + count;
    // The ranges are disjoint and sorted: those that overlap [first, end) are the ones
    // before the first range that starts at or after end, as long as they end after first.
    u32 low = 0;
    u32 high = m_Count;
    while (low < high) {
        u32 mid = low + (high - low) / 2;
        if (m_pRanges[mid].first < end) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    for (u32 i = low; i > 0; --i) {
        const SystemRange& range = m_pRanges[i - 1];
        if (range.end <= first) break;
        // Owner 0 is tested by itself, or a caller passing 0 would match the group metadata and be
        // let through. For [10, 20) owned by inode 7, a query for block 12 by owner 7 goes on to
        // the range before, while owner 8 gets this range back. The walk runs downwards, so of
        // several forbidden ranges the highest is returned.
        if (range.owner == 0 || range.owner != owner) return &range;
    }
    return nullptr;
}

u32 CSystemBlocks::FirstEndingAfter(u64 block) const {
    // Disjoint and sorted: their ends rise with their starts.
    u32 low = 0;
    u32 high = m_Count;
    while (low < high) {
        u32 mid = low + (high - low) / 2;
        // end is exclusive: with [0, 5) and [10, 20), block 4 gives index 0 and block 5 gives
        // index 1.
        if (m_pRanges[mid].end <= block) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

}  // namespace TARN::Ledra2

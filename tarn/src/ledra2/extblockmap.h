// The classic ext2/ext3 block map: i_block holds 12 direct pointers and the single,
// double and triple indirect blocks; each indirect block holds P = block size / 4 u32
// pointers; 0 is a hole. This header holds the index arithmetic; the walks over the
// indirect blocks are CLedraInode members in extblockmap.cpp.
#pragma once

#include "tarn/types.h"

namespace TARN::Ledra2 {

constexpr u32 kDirectBlocks = 12;
constexpr u32 kIndirectSlot = 12;
constexpr u32 kDoubleIndirectSlot = 13;
constexpr u32 kTripleIndirectSlot = 14;
constexpr u32 kBlockMapSlots = 15;
constexpr u32 kMaxIndirectLevels = 3;

// Where a file block lies in the map: levels indirect blocks between i_block and the
// data pointer (0 = direct); index[0] is the slot of i_block, index[t] the pointer inside
// the indirect block at level t (1 = the block i_block points at).
struct BlockMapPath {
    u32 levels;
    u32 index[kMaxIndirectLevels + 1];
};

// First file block mapped at each depth: 0, 12, 12 + P, 12 + P + P^2; and the first one
// that cannot be mapped, 12 + P + P^2 + P^3. All in 64 bits (P^3 passes 2^32 from 8 KiB
// blocks on).
constexpr u64 BlockMapLevelStart(u32 pointers, u32 levels) {
    u64 p = pointers;
    u64 start = 0;
    u64 span = 1;
    for (u32 level = 0; level < levels; ++level) {
        start += level == 0 ? kDirectBlocks : span;
        span *= p;
    }
    return start;
}
constexpr u64 BlockMapLimit(u32 pointers) {
    return BlockMapLevelStart(pointers, kMaxIndirectLevels + 1);
}

// The path of file block v; false when v lies at or beyond BlockMapLimit.
constexpr bool GetBlockMapPath(u32 pointers, u64 v, BlockMapPath* path) {
    u64 p = pointers;
    if (v < kDirectBlocks) {
        *path = BlockMapPath{0, {static_cast<u32>(v), 0, 0, 0}};
        return true;
    }
    u64 rest = v - kDirectBlocks;
    u64 span = p;  // file blocks under the pointer in i_block at this depth
    for (u32 levels = 1; levels <= kMaxIndirectLevels; ++levels) {
        if (rest < span) {
            BlockMapPath result{levels, {kIndirectSlot + levels - 1, 0, 0, 0}};
            // Peel the indices from the data pointer upwards.
            for (u32 t = levels; t >= 1; --t) {
                result.index[t] = static_cast<u32>(rest % p);
                rest /= p;
            }
            *path = result;
            return true;
        }
        rest -= span;
        span *= p;
    }
    return false;
}

// File blocks from the path's file block to the end of what the pointer at table t of
// the path covers (t = 0 is i_block, t = levels the data pointer itself, which covers 1).
// This is the length of the hole when that pointer is 0.
constexpr u64 BlockMapRunToEnd(u32 pointers, const BlockMapPath& path, u32 t) {
    u64 p = pointers;
    u64 span = 1;
    u64 offset = 0;
    for (u32 level = path.levels; level > t; --level) {
        offset += path.index[level] * span;
        span *= p;
    }
    return span - offset;
}

// Pointers in the table that holds the data pointer of a path at this depth.
constexpr u32 BlockMapTableEnd(u32 pointers, u32 levels) {
    return levels == 0 ? kDirectBlocks : pointers;
}

}  // namespace TARN::Ledra2

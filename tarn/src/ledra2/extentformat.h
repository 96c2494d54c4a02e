// The ext4 extent-tree node as it lies on disk, and the one check that decides whether a
// node may be used.
//
// A node is a 12-byte header followed by 12-byte entries in ascending order of file
// block: index entries (depth above 0) point at the node one level down, leaf entries
// (depth 0) are extents. The root node is the inode's 60-byte i_block (room for 4
// entries); every other node is a whole block with room for (block size - 16) / 12
// entries and, on metadata_csum volumes, a CRC-32C tail right after the last possible
// entry. A leaf length above 32768 marks an extent that was allocated but never written
// (fallocate's "unwritten" extents), of length - 32768 blocks.
#pragma once

#include "ledra2/sysblocks.h"
#include "tarn/api.h"
#include "tarn/types.h"

namespace TARN::Ledra2 {

constexpr u16 kExtentMagic = 0xF30A;
// Deepest tree the format allows; it also bounds every descent.
constexpr u16 kExtentMaxDepth = 5;
constexpr u32 kExtentRootBytes = 60;
constexpr u16 kExtentRootCapacity = 4;
// Longest initialised extent; an unwritten one holds at most 32767 blocks.
constexpr u32 kExtentMaxLength = 32768;
constexpr u32 kExtentMaxUnwrittenLength = 32767;
// An entry index that names no entry.
constexpr u16 kNoExtentEntry = 0xFFFF;

struct ExtentHeader {
    le16 eh_magic;
    le16 eh_entries;
    le16 eh_max;  // capacity in entries
    le16 eh_depth;
    le32 eh_generation;
};
static_assert(sizeof(ExtentHeader) == 12);
static_assert(offsetof(ExtentHeader, eh_magic) == 0);
static_assert(offsetof(ExtentHeader, eh_entries) == 2);
static_assert(offsetof(ExtentHeader, eh_max) == 4);
static_assert(offsetof(ExtentHeader, eh_depth) == 6);

// Leaf entry: one run of file blocks stored in consecutive volume blocks.
struct ExtentLeaf {
    le32 ee_block;  // first file block
    le16 ee_len;    // above 32768: unwritten, length ee_len - 32768
    le16 ee_start_hi;
    le32 ee_start_lo;
};
static_assert(sizeof(ExtentLeaf) == 12);
static_assert(offsetof(ExtentLeaf, ee_len) == 4);
static_assert(offsetof(ExtentLeaf, ee_start_hi) == 6);
static_assert(offsetof(ExtentLeaf, ee_start_lo) == 8);

// Index entry: the node one level down that covers file blocks from ei_block on.
struct ExtentIndex {
    le32 ei_block;
    le32 ei_leaf_lo;
    le16 ei_leaf_hi;
    le16 ei_unused;
};
static_assert(sizeof(ExtentIndex) == 12);
static_assert(offsetof(ExtentIndex, ei_leaf_lo) == 4);
static_assert(offsetof(ExtentIndex, ei_leaf_hi) == 8);

struct ExtentTail {
    le32 et_checksum;
};
static_assert(sizeof(ExtentTail) == 4);

// Entries a tree block holds (340 with 4 KiB blocks, 84 with 1 KiB).
constexpr u32 ExtentBlockCapacity(u32 blockSize) {
    return blockSize < sizeof(ExtentHeader) + sizeof(ExtentTail)
               ? 0
               : (blockSize - sizeof(ExtentHeader) - sizeof(ExtentTail)) / sizeof(ExtentLeaf);
}
// Byte offset of the checksum tail in a tree block whose header says capacity.
constexpr u32 ExtentTailOffset(u32 capacity) {
    return static_cast<u32>(sizeof(ExtentHeader) + sizeof(ExtentLeaf) * capacity);
}

// One entry in memory, either kind.
struct ExtentEntry {
    u64 block;    // volume block: an extent's first block, or the child node's block
    u64 first;    // first file block covered
    u16 length;   // extents: blocks, without the unwritten mark; index entries: 0
    u8 isExtent;  // leaf entry
    u8 initialised;
};

// What a node must satisfy to be used. Entries may name volume blocks from firstBlock up
// to (not including) blocksCount, outside the volume's system blocks (those owner owns
// excepted).
struct ExtentNodeLimits {
    u32 nodeBytes;  // kExtentRootBytes for the root, the block size for a tree block
    bool root;
    u16 depth;      // the depth a tree block must have (its parent's minus one)
    u64 firstBlock;
    u64 blocksCount;
    const CSystemBlocks* system = nullptr;  // null: no table
    u32 owner = 0;                          // the inode whose tree this is
};

// The node's check: magic, entry count within the capacity, a capacity that fits the
// node, the depth (at most kExtentMaxDepth, and the expected one below the root), no
// empty index block, entries in ascending order without overlap, extents of at least one
// block that end within 2^32 file blocks, and volume blocks inside the volume and clear of
// its system blocks.
// TARN_OK or TARN_ERR_CORRUPT (reported to log).
[[nodiscard]] u32 CheckExtentNode(const void* node, const ExtentNodeLimits& limits,
                                  api::ILog* log);

// Decodes count entries of a checked node of the given depth into entries.
void DecodeExtentEntries(const void* node, u16 depth, u16 count, ExtentEntry* entries);
// Writes the header (magic, count, capacity, depth; the generation stays) and the entries.
void EncodeExtentNode(void* node, u16 depth, u16 count, u16 capacity,
                      const ExtentEntry* entries);
// The checksum tail of a tree block: CRC-32C from the inode's seed over the header and the
// whole entry area (the capacity taken from the header, which must fit the block).
u32 ExtentBlockChecksum(u32 inodeSeed, const void* node);
void SetExtentBlockChecksum(u32 inodeSeed, void* node);

// Index of the last entry whose first file block is at most v, or kNoExtentEntry when v
// lies before the first entry (or there is none). Binary search.
u16 SearchExtentEntries(const ExtentEntry* entries, u16 count, u64 v);

// Where file block v lies in a leaf, with bound the first file block of whatever follows
// the leaf in the tree (kNoExtentBound when nothing does).
constexpr u64 kNoExtentBound = 0xFFFFFFFFFFFFFFFFull;
struct ExtentLookup {
    u16 index;       // the extent containing v, or the one before the hole (kNoExtentEntry)
    bool inside;     // v lies inside entries[index]
    u64 volumeBlock; // inside: the volume block of v
    u64 run;         // blocks from v to the end of the extent, or to the end of the hole
                     // (kNoExtentBound when the hole is unbounded)
};
ExtentLookup LookupInLeaf(const ExtentEntry* entries, u16 count, u64 v, u64 bound);

}  // namespace TARN::Ledra2

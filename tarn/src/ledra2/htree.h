// The hashed directory index (htree) on disk: the root in block 0, the index nodes of
// two-level trees, their limit/count words, entries and checksum tails, each with the one
// function that says whether it may be used, and the search in one index array.
//
// Root (block 0): "." (12 bytes), ".." (rec_len = block size - 12), the 8-byte root
// information, then the entry array. Node: an unused record that covers the block, then
// the entry array. An array starts with the limit/count words in place of entry 0's hash;
// entry i covers the hashes from its bound (0 for entry 0) up to the next entry's bound.
// Bit 0 of a bound marks a continuation: the names of the hash (bound & ~1) continue from
// the leaf before it.
#pragma once

#include <cstddef>

#include "ledra2/dirblock.h"

namespace TARN::Ledra2 {

struct DxRootInfo {
    le32 reserved_zero;
    u8 hash_version;
    u8 info_length;
    u8 indirect_levels;
    u8 unused_flags;
};
static_assert(sizeof(DxRootInfo) == 8);

struct DxCountLimit {
    le16 limit;
    le16 count;
};
static_assert(sizeof(DxCountLimit) == 4);

struct DxEntry {
    le32 hash;
    le32 block;
};
static_assert(sizeof(DxEntry) == 8);

// The first 40 bytes of block 0.
struct DxRoot {
    ExtDirEntry dot;
    u8 dot_name[4];
    ExtDirEntry dotdot;
    u8 dotdot_name[4];
    DxRootInfo info;
    DxCountLimit countLimit;
    le32 block0;
};
static_assert(sizeof(DxRoot) == 40);
static_assert(offsetof(DxRoot, dotdot) == 12);
static_assert(offsetof(DxRoot, info) == 24);
static_assert(offsetof(DxRoot, countLimit) == 32);

// The first 16 bytes of an index node.
struct DxNode {
    ExtDirEntry fake;
    DxCountLimit countLimit;
    le32 block0;
};
static_assert(sizeof(DxNode) == 16);
static_assert(offsetof(DxNode, countLimit) == 8);

// After the last of limit entries, on metadata_csum volumes.
struct DxTail {
    le32 dt_reserved;
    le32 dt_checksum;
};
static_assert(sizeof(DxTail) == 8);

constexpr u32 kDxRootArrayOffset = offsetof(DxRoot, countLimit);  // 32
constexpr u32 kDxNodeArrayOffset = offsetof(DxNode, countLimit);  // 8
constexpr u32 kDxRootInfoLength = sizeof(DxRootInfo);
constexpr u32 kDxMaxIndirectLevels = 1;
constexpr u32 kDirIndexFlag = 0x1000;  // INDEX_FL of the directory inode

constexpr u32 DxRootLimit(u32 blockSize, bool checksums) {
    return (blockSize - kDxRootArrayOffset) / sizeof(DxEntry) - (checksums ? 1 : 0);
}
constexpr u32 DxNodeLimit(u32 blockSize, bool checksums) {
    return (blockSize - kDxNodeArrayOffset) / sizeof(DxEntry) - (checksums ? 1 : 0);
}

// One index array inside a block buffer: entry i at entries + 8 i.
struct DxArray {
    u8* entries;  // the limit/count words, entry 0's block after them
    u32 arrayOffset;  // from the block's start
    u32 limit;
    u32 count;
};

inline DxEntry* DxAt(const DxArray& array, u32 i) {
    return reinterpret_cast<DxEntry*>(array.entries) + i;
}
// Entry i's bound (0 for entry 0) and block.
inline u32 DxBound(const DxArray& array, u32 i) { return i == 0 ? 0 : DxAt(array, i)->hash.get(); }
inline u32 DxBlock(const DxArray& array, u32 i) { return DxAt(array, i)->block.get(); }
void DxSetCount(DxArray* array, u32 count);

// The parsed root.
struct DxRootView {
    DxArray array;
    u8 hashVersion;
    u8 levels;
};

// Checks block 0 of an indexed directory: "." and ".." in place, info length 8, at most
// one indirect level, a hash version the engine knows, the limit the block size gives and
// 1 <= count <= limit. TARN_ERR_CORRUPT otherwise.
[[nodiscard]] u32 CheckDxRoot(u8* data, u32 blockSize, bool checksums, DxRootView* view);
// Checks an index node: an unused record covering the block, the node limit, 1 <= count <=
// limit.
[[nodiscard]] u32 CheckDxNode(u8* data, u32 blockSize, bool checksums, DxArray* array);

// The entry whose range holds hash: the last entry whose bound is at most hash.
u32 DxSearch(const DxArray& array, u32 hash);
// Inserts (bound, block) behind entry at; the caller has checked count < limit.
void DxInsertAfter(DxArray* array, u32 at, u32 bound, u32 block);

// Builds an empty root with the given ".", ".." inodes and hash version (count 0, block 0
// in entry 0), and a node with no entries. The caller fills the arrays.
void DxInitRoot(u8* data, u32 blockSize, bool checksums, u32 self, u32 parent, u8 hashVersion,
                DxArray* array);
void DxInitNode(u8* data, u32 blockSize, bool checksums, DxArray* array);

// Index tails: CRC-32C over the block up to the last entry in use, then over the tail with
// its checksum taken as 0, seeded with the inode's seed.
u32 DxChecksum(const u8* data, const DxArray& array, u32 seed);
void SetDxTail(u8* data, const DxArray& array, u32 seed);
bool VerifyDxTail(const u8* data, const DxArray& array, u32 seed);

}  // namespace TARN::Ledra2

// The volume's system blocks: per group the superblock copy, the group-descriptor blocks,
// the reserved descriptor blocks, both bitmaps and the inode table, and the journal's
// blocks. No file, directory, attribute block or tree node may lie there, and no
// allocation may hand one out: a pointer into them comes from a damaged inode or bitmap,
// and following it would read or overwrite the volume's own metadata.
//
// The table is a sorted array of disjoint ranges built once at mount, so a check is one
// binary search. Each range has an owner: 0 for the group metadata, or the number of the
// inode whose data the blocks are (the journal inode, the resize inode for the reserved
// descriptor blocks): that inode's own map may name them, nothing else may.
//
// Placement: a group holds a superblock copy when it is group 0, or (sparse_super) group
// 1 or a power of 3, 5 or 7, or (sparse_super2) one of the two backup groups the
// superblock names, or every group without either feature. Behind the copy lie the
// descriptor table and the reserved descriptor blocks; with meta_bg the groups of the
// first s_first_meta_bg descriptor blocks keep that layout, and from there on a meta group
// (the groups one descriptor block describes) has its descriptor block in its first,
// second and last group, behind the superblock copy where the group has one. With flex_bg
// a group's bitmaps and inode table may lie anywhere; the descriptors say where.
#pragma once

#include "tarn/api.h"
#include "tarn/types.h"

namespace TARN::Ledra2 {

struct SystemRange {
    u64 first;
    u64 end;    // first block after the range
    u32 owner;  // 0: nobody's; else the inode whose own map may name these blocks
};

// What places the superblock copies and descriptor blocks of the groups.
struct SystemLayout {
    u64 firstDataBlock;
    u64 blocksCount;
    u32 blocksPerGroup;
    u32 groupCount;
    u32 descPerBlock;      // descriptors in one block
    u32 descBlocks;        // blocks of the whole descriptor table
    u32 reservedGdtBlocks; // s_reserved_gdt_blocks
    bool sparseSuper;
    bool sparseSuper2;
    u32 backupGroups[2];   // sparse_super2: the groups holding copies (0: none)
    bool metaBg;
    u32 firstMetaBg;       // meta_bg: descriptor blocks kept in the classic table
};

constexpr u32 kResizeInode = 7;

class CSystemBlocks {
public:
    explicit CSystemBlocks(api::IMemoryManager* memory) : m_pMemory(memory) {}
    ~CSystemBlocks();
    CSystemBlocks(const CSystemBlocks&) = delete;
    CSystemBlocks& operator=(const CSystemBlocks&) = delete;

    // Empties the table (the buffer stays for the next build).
    void Reset();
    // Adds count blocks from first. A range that continues the last one added (same
    // owner) joins it, so the groups' metadata added in block order stays short.
    [[nodiscard]] u32 Add(u64 first, u64 count, u32 owner);
    // Block 0 up to the first data block, the superblock copies and the descriptor and
    // reserved descriptor blocks of every group.
    [[nodiscard]] u32 AddGroupLayout(const SystemLayout& layout);
    // Sorts the table and joins ranges that touch; ranges of different owners that overlap
    // become nobody's.
    void Finish();

    // The first range that [first, first + count) touches and that owner may not use,
    // or null. Owner 0 may use none.
    const SystemRange* FindOverlap(u64 first, u64 count, u32 owner) const;
    // The index of the first range that ends after block (GetCount() when none): the
    // ranges from there on, in order, are those at or after it.
    u32 FirstEndingAfter(u64 block) const;
    u32 GetCount() const { return m_Count; }
    const SystemRange& Get(u32 index) const { return m_pRanges[index]; }

    // Whether a group holds a superblock copy.
    static bool GroupHasSuper(const SystemLayout& layout, u32 group);

private:
    [[nodiscard]] u32 Grow();

    api::IMemoryManager* m_pMemory;
    SystemRange* m_pRanges = nullptr;
    u32 m_Count = 0;
    u32 m_Capacity = 0;
};

}  // namespace TARN::Ledra2

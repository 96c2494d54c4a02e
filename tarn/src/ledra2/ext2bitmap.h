// The block bitmap or the inode bitmap of a mounted volume, on a windowed bitmap with one
// window per block group, whose windows are the groups' on-disk bitmap blocks reached
// through the block cache. On top of the bits it keeps the on-disk bookkeeping in step:
// descriptor and superblock free counts, bg_itable_unused, the BLOCK_UNINIT and
// INODE_UNINIT flags, bitmap and descriptor checksums.
//
// Freed runs are deferred: their counts rise at once, their bits are cleared when the run
// is settled (before any search, test, mark or flush), so that consecutive frees of
// neighbours collapse into one bitmap operation.
//
// A group whose bitmap contradicts its own layout (block bitmap: the group's superblock
// copy, descriptors, bitmaps, inode tables or journal blocks shown free; inode bitmap: a
// reserved inode shown free) is damaged beyond what its bits can tell: its window reads as
// all used, nothing is allocated from it, frees in it are dropped (leaks for e2fsck) and
// its bitmap block is never written, and the volume is marked as having errors. Writes to
// the other groups go on, as Linux does with a group whose bitmap it finds corrupt.
//
// Units (as the superblock passes them):
//   block bitmap: MarkUsed/MarkFree take bit numbers (block - s_first_data_block); Free,
//                 FindFree (goal and result), IsFree and FindFirstFree take block numbers;
//   inode bitmap: MarkUsed/MarkFree/Free take inode numbers (bit + 1); FindFree, IsFree
//                 and FindFirstFree take bit numbers.
#pragma once

#include "ledra2/wndbitmap.h"

namespace TARN::Ledra2 {

class CExtSuperBlock;

class CExt2Bitmap {
public:
    CExt2Bitmap() = default;
    ~CExt2Bitmap() { Destroy(); }
    CExt2Bitmap(const CExt2Bitmap&) = delete;
    CExt2Bitmap& operator=(const CExt2Bitmap&) = delete;

    // Builds the windowed bitmap: totalBits bits, bitsPerGroup per window, counters from
    // the descriptors.
    [[nodiscard]] u32 Init(CExtSuperBlock* superBlock, u32 totalBits, u32 bitsPerGroup,
                           bool inodeBitmap);
    // Frees the windowed bitmap and its buffers.
    void Destroy();

    static u32 ReadCallback(void* context, const u64* byteOffset, u32 byteCount, void* buffer);
    static u32 WriteCallback(void* context, const u64* byteOffset, u32 byteCount,
                             const void* buffer);
    // A group's counter set to its bits: its descriptor count and the superblock's total
    // follow, so a count that ran ahead of (or behind) its bitmap before a crash is
    // mended once the group's bitmap is read, and never carried on and added to.
    static void CorrectedCallback(void* context, u32 window, u32 before, u32 after);
    [[nodiscard]] u32 ReadWindow(void* buffer, u32 byteCount, u64 byteOffset);
    [[nodiscard]] u32 WriteWindow(const void* buffer, u32 byteCount, u64 byteOffset);

    // Settles the pending run and puts the cached window into the block cache.
    [[nodiscard]] u32 Flush();
    [[nodiscard]] u32 MarkUsed(u32 position, u32 count);
    // Counts only the bits that really change; freeing free bits is reported and returned
    // as TARN_ERR_CORRUPT (the bits that were used are still freed).
    [[nodiscard]] u32 MarkFree(u32 position, u32 count);
    [[nodiscard]] u32 Free(u64 number, u32 count);
    // How many of the count bits from number (Free's units) are set.
    [[nodiscard]] u32 CountUsed(u64 number, u32 count, u32* used);
    // As CWndBitmap::FindFree; end is a bit number.
    u32 FindFree(u32 count, u64 goal, const u32* end, u32 flags, u64* first);
    u64 FindFirstFree();
    bool IsFree(u64 position);
    [[nodiscard]] u32 SettlePending();

    [[nodiscard]] u32 UpdateBitmapChecksum(u32 group);
    [[nodiscard]] u32 UpdateChecksums(u32 firstBit, u32 count);

    // Whether the group's bitmap was found to contradict its layout.
    bool IsGroupInvalid(u32 group) const;

    CWndBitmap* GetWnd() const { return m_pWnd; }
    bool IsInodeBitmap() const { return m_InodeBitmap != 0; }
    u32 GetBitsPerGroup() const { return m_BitsPerGroup; }
    u32 GetPendingFirst() const { return m_PendingFirst; }
    u32 GetPendingCount() const { return m_PendingCount; }

private:
    // Splits a run of positions at group boundaries and calls fn (group, bit, count) for
    // each part.
    template <typename Fn>
    [[nodiscard]] u32 ForEachGroupPart(u32 position, u32 count, Fn fn);
    // Calls fn (group, handle of its bitmap block, bytes done, bytes of this group) for
    // each group a window transfer covers.
    template <typename Fn>
    [[nodiscard]] u32 ForEachWindowBlock(u32 byteCount, u64 byteOffset, const char* what, Fn fn);
    // Bit numbers of one group's part; *flipped receives the bits that changed.
    [[nodiscard]] u32 MarkUsedInGroup(u32 group, u32 bit, u32 count, u32* flipped);
    [[nodiscard]] u32 MarkFreeInGroup(u32 group, u32 bit, u32 count, bool* doubleFree);
    [[nodiscard]] u32 InitBlockBitmapOfGroup(u32 group);
    void UndoUsedInGroup(u32 group, u32 bit, u32 count);
    // The free counts of the group's descriptor and the superblock rise by count.
    void RaiseFreeCounts(u32 group, u8* desc, u32 count);
    u64 FirstDataBlock() const;
    // Whether the group's bits (its bitmap block as read) show what its layout holds free.
    bool ContradictsLayout(u32 group, const u8* bits) const;
    void Invalidate(u32 group);

    api::IMemoryManager* m_pMemory = nullptr;
    CExtSuperBlock* m_pSuperBlock = nullptr;
    CWndBitmap* m_pWnd = nullptr;
    u8* m_pChecksumBuffer = nullptr;
    // One bit per group: its bitmap contradicts its layout.
    u8* m_pInvalid = nullptr;
    u8 m_InodeBitmap = 0;
    u32 m_BlockSize = 0;
    u32 m_BitsPerGroup = 0;
    WndBitmapIo m_Io = {ReadCallback, WriteCallback, CorrectedCallback};
    // Pending freed run (bit numbers); none while the count is 0.
    u32 m_PendingFirst = 0;
    u32 m_PendingCount = 0;
};

}  // namespace TARN::Ledra2

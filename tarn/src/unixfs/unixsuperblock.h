// The base of a volume's superblock object: the volume-wide services that every metadata
// reader and writer uses.
//
// - Whole-block device I/O (ReadBlocks, WriteBlocks), straight to the device; a write also
//   refreshes the cached copies of the blocks it covers.
// - The metadata block cache: blocks shared by reference count (CBlockHandle), kept in a
//   sorted index by block number; blocks no one holds sit on the released list, most
//   recently released first, until their number reaches the limit, and the oldest is then
//   written back with its dirty neighbours and evicted.
// - The inode cache, whose inodes the derived superblock loads.
//
// A volume is read-only when the read-only flag is set or its device says so: writes then
// fail with TARN_ERR_READ_ONLY, and a flush succeeds without writing.
#pragma once

#include "ledra2/objectcache.h"
#include "tarn/objects.h"

namespace TARN {

class CUnixBlock;
class CUnixInode;

class CUnixSuperBlock : public UMemBased<CUnixSuperBlock> {
public:
    static constexpr u32 kReleasedLimit = 8192;
    // Eviction writes a dirty run in pieces of at most this many bytes, so a long run of
    // large blocks never needs one huge buffer.
    static constexpr u32 kWriteBackPieceBytes = 1u << 20;
    // The most GetBlockAhead reads at once.
    static constexpr u32 kReadAheadBytes = 1u << 20;
    // The lists of dirty blocks: one per write-back class below kDirtyUnsettled, and
    // kDirtyUnsettled for blocks dirtied before the volume could classify them.
    static constexpr u8 kDirtyUnsettled = 7;
    static constexpr u8 kDirtyLists = kDirtyUnsettled + 1;

    virtual ~CUnixSuperBlock();

    [[nodiscard]] virtual u32 Init(api::IDeviceRWBlock* device, api::IStringManager* strings,
                                   api::ITime* time, u32* outFlags, bool replayAllowed,
                                   u32 reserved1, u32 reserved2) = 0;
    virtual u8* GetRawSuperBlock() = 0;
    // Writes every cached inode into the cache, then every dirty block to the device. The
    // whole pass runs; the first failure is returned.
    [[nodiscard]] virtual u32 Flush();
    virtual u64 GetFreeBlocks() = 0;
    // The free count as allocations and frees move it, for charging an inode with the
    // blocks an operation took or gave back: a count set to its bitmap's bits (a crash or
    // damage had left it wrong) moves the free count but charges nobody. Only differences
    // of two values mean something.
    u64 GetFreeBlocksToCharge() { return kChargeBase + GetFreeBlocks() - static_cast<u64>(m_FreeCountCorrections); }
    // A change of the free count that no allocation or free made.
    void NoteFreeCountCorrection(i64 delta) { m_FreeCountCorrections += delta; }
    virtual u64 GetBlocksCount() = 0;
    virtual u64 GetInodesCount() = 0;
    virtual u64 GetFreeInodes() = 0;
    [[nodiscard]] virtual u32 AllocInode(u32* inode) = 0;
    [[nodiscard]] virtual u32 GetInode(u64 number, CUnixInode** inode, bool create) = 0;
    [[nodiscard]] virtual u32 FreeInode(CUnixInode* inode) = 0;
    [[nodiscard]] virtual u32 ReadBlockBitmap(void* buffer, u32 byteOffset, u32 byteCount) = 0;
    // count blocks from first, straight from the device.
    [[nodiscard]] virtual u32 ReadBlocks(u64 first, void* buffer, u32 count);
    // count blocks from first as the volume holds them: the device's contents, with the
    // dirty cached blocks among them over it (file data waiting for the write-back). For
    // file data, which reaches the device only at the write-back; ReadBlocks stays the
    // disk's view for the merges of metadata.
    [[nodiscard]] u32 ReadBlocksCached(u64 first, void* buffer, u32 count);
    // count blocks to the device in one write; cached copies take the new data.
    [[nodiscard]] virtual u32 WriteBlocks(u64 first, const void* buffer, u32 count);
    [[nodiscard]] virtual u32 AllocBlocks(u32 count, u64* first, u32* allocated, u64 goal) = 0;
    [[nodiscard]] virtual u32 FreeBlocks(u64 first, u32 count, bool dropCached) = 0;

    // The cached block with one more reference, loaded when missing (copied from
    // PeekBlock's window when that holds it); with isNew its contents are all zero and it
    // is dirty, without reading the device.
    [[nodiscard]] u32 GetBlock(u64 block, CUnixBlock** out, bool isNew);
    // GetBlock of a block read from the device; on a miss the uncached blocks right after
    // it (up to readAhead blocks in all, up to the next cached block and the end of the
    // device) come with it in the same device read and join the cache as released blocks.
    // For metadata read in order, such as inode tables. The blocks after it are a best
    // effort: without memory for them, or when their read fails, the block alone is read.
    [[nodiscard]] u32 GetBlockAhead(u64 block, u32 readAhead, CUnixBlock** out);
    // The contents of a block for a look that keeps nothing: the cached copy when there is
    // one, else the block as the device holds it, read with up to readAhead - 1 blocks
    // after it into a window of the volume that the next looks use (listings look at a
    // group's inode records in order) and that every device write through this object
    // drops. *data stays valid until the next call into the volume.
    [[nodiscard]] u32 PeekBlock(u64 block, u32 readAhead, const u8** data);
    // Called when a block's last reference is dropped. When the released list reaches its
    // limit its oldest block is written back as WriteBackForEviction says and evicted.
    [[nodiscard]] u32 ReleaseBlock(CUnixBlock* block);
    // How many released blocks the cache keeps (kReleasedLimit unless a host or a test
    // wants a smaller cache); at least 1.
    void SetReleasedLimit(u32 limit) { m_ReleasedLimit = limit != 0 ? limit : 1; }
    // Bounds the released blocks by the memory they take (their data and their records),
    // at least kLeastReleased blocks and at most kReleasedLimit; released blocks beyond the
    // new bound go at once while they are clean, the dirty ones at their write-back.
    static constexpr u32 kLeastReleased = 64;
    void SetCacheBytes(u64 bytes);
    // Discards the cached copies of blocks [first, first + count) without writing them.
    // TARN_ERR_BAD_PARAMS, and nothing dropped, while someone holds one of them.
    [[nodiscard]] u32 DropBlocks(u64 first, u32 count);
    // Destroys every cached block (dirty ones are written back first); a block still held
    // stops it with TARN_ERR_BAD_PARAMS.
    [[nodiscard]] u32 EmptyBlockCache();

    bool IsReadOnly();
    void SetReadOnly(bool readOnly) { m_ReadOnly = readOnly ? 1 : 0; }
    api::IMemoryManager* GetMemory() const { return m_pMemoryManager; }
    api::ILog* GetLog() const { return m_pLog; }
    api::IDeviceRWBlock* GetDevice() const { return m_pDevice; }
    api::IStringManager* GetStrings() const { return m_pStrings; }
    api::ITime* GetTime() const { return m_pTime; }
    CObjectCache* GetBlockCache() const { return m_pBlockCache; }
    CObjectCache* GetInodeCache() const { return m_pInodeCache; }
    u32 GetBlockSize() const { return m_BlockSize; }
    u32 GetInodeSize() const { return m_InodeSize; }
    u32 GetSectorSize() const { return m_SectorSize; }
    u32 GetSectorsPerBlock() const { return m_SectorsPerBlock; }
    u32 GetReleasedCount() const { return m_ReleasedCount; }
    u32 GetReleasedLimit() const { return m_ReleasedLimit; }
    bool IsSuperModified() const { return m_SuperModified != 0; }
    void SetSuperModified() { m_SuperModified = 1; }
    bool IsLoaded() const { return m_Loaded != 0; }

protected:
    CUnixSuperBlock(api::IMemoryManager* manager, api::ILog* log);

    // Both caches exist (construction may have failed to make them).
    [[nodiscard]] u32 CheckCaches();
    // The two halves of Flush, for derived flushes that must put more into the cache
    // between them.
    [[nodiscard]] u32 FlushInodes();
    [[nodiscard]] u32 WriteBackDirtyBlocks();
    // The dirty blocks of one write-back class only, so that a derived flush writes the
    // classes in the order a crash between them needs.
    [[nodiscard]] u32 WriteBackDirtyBlocks(u8 blockClass);
    // The same, and each block written that no one holds then leaves the cache (file data,
    // which nothing reads through the cache again).
    [[nodiscard]] u32 WriteBackDirtyBlocks(u8 blockClass, bool dropWritten);
    // Discards, without writing them, the cached blocks of [first, first + count) that
    // sit on the dirty list listClass and that no one holds (file data of blocks freed).
    void DiscardDirty(u64 first, u32 count, u8 listClass);
    // How many blocks are on a dirty list.
    u32 DirtyCountOf(u8 list) const { return list < kDirtyLists ? m_DirtyCount[list] : 0; }
    // The write-back class of a block number (below kDirtyUnsettled); every
    // block is of class 0 here. Asked once per cached block, once the volume is loaded.
    virtual u8 ClassifyBlock(u64 block);
    // What goes to the device before the released block at cache entry index is evicted:
    // here the run of dirty blocks around it (WriteBackBlock). A volume whose writes must
    // keep an order overrides it. Releases during it evict nothing.
    [[nodiscard]] virtual u32 WriteBackForEviction(u32 index, CUnixBlock* block);
    // Whether someone holds a dirty block (it may be halfway through a change).
    bool HoldsDirtyBlock();
    // The cached block of a number, or null (no reference is taken).
    CUnixBlock* CachedBlock(u64 block);
    // Puts a dirty cached block on the dirty list of listClass (below kDirtyUnsettled)
    // until it is written or cleaned, so that a derived write-back writes it in a pass of
    // its own; a clean or uncached block is left as it is.
    void MoveDirtyBlock(u64 block, u8 listClass);
    // The dirty list a cached block is on: kNoDirtyList when it is clean or not cached.
    static constexpr u8 kNoDirtyList = 0xFF;
    u8 DirtyListOf(u64 block);
    // Calls visit(context, block number, block data, &onDisk) for every dirty cached block
    // of the class, in block order, for a derived flush that writes them otherwise. A block
    // stays dirty unless the visitor sets onDisk (the device now holds it as cached); the
    // visitor changes no other block's dirty flag. The first failure stops the walk and is
    // returned.
    using DirtyVisitor = u32 (*)(void* context, u64 block, const u8* data, bool* onDisk);
    [[nodiscard]] u32 VisitDirtyBlocks(u8 blockClass, DirtyVisitor visit, void* context);
    // One device write of whole blocks, without touching the cache. The kept disk copies
    // of the blocks it covers take the new contents (or are dropped when it fails).
    [[nodiscard]] u32 WriteDevice(u64 first, const void* buffer, u32 count);
    // One block as the device holds it, for a write that merges part of the cached block
    // into the disk's: from the copy kept of a block that was merged or read this way
    // lately (a mkdir merges the same bitmap, descriptor and inode-table blocks again and
    // again), else read from the device and kept. The copies stay exact because every
    // device write of this volume passes WriteDevice; one that does not (the primary
    // superblock's, a journal replay's) must DropDiskCopies, which drops PeekBlock's
    // window too (GetBlock takes blocks from it), or DropDiskCopiesOf the bytes it wrote
    // and DropPeekWindow.
    [[nodiscard]] u32 ReadDiskBlock(u64 block, u8* buffer);
    void DropDiskCopies();
    void DropDiskCopiesOf(u64 offset, u64 length);
    // Flush, delete every cached inode and block, free both caches. Runs once; the derived
    // destructor calls it while its own buffers are still valid.
    void TearDown();

    api::IStringManager* m_pStrings = nullptr;
    api::IDeviceRWBlock* m_pDevice = nullptr;
    api::ITime* m_pTime = nullptr;
    api::ILog* m_pLog = nullptr;
    CObjectCache* m_pBlockCache = nullptr;
    CObjectCache* m_pInodeCache = nullptr;
    u8 m_ReadOnly = 0;
    u32 m_SectorSize = 0;
    u32 m_SectorsPerBlock = 0;
    CUnixBlock* m_pReleasedNewest = nullptr;
    CUnixBlock* m_pReleasedOldest = nullptr;
    u32 m_ReleasedLimit = kReleasedLimit;
    static constexpr u64 kChargeBase = 1ull << 62;
    i64 m_FreeCountCorrections = 0;
    u32 m_ReleasedCount = 0;
    // Set while an eviction's write-back runs.
    u8 m_Evicting = 0;
    // Cached blocks whose dirty flag is set (CUnixBlock::SetDirty keeps it), and the heads
    // of the dirty lists. Each dirty block sits on the list of its class, so that a write-back
    // of one class finds its blocks without a walk of the whole cache (thousands of clean
    // blocks, where a mkdir dirties a handful). A write-back sorts the lists it takes by
    // block number in place, so it needs no memory of its own.
    u32 m_DirtyBlocks = 0;
    CUnixBlock* m_pDirtyHead[kDirtyLists] = {};
    u32 m_DirtyCount[kDirtyLists] = {};
    // For writes that bypass WriteBlocks (the primary superblock).
    void DropPeekWindow() { m_WindowCount = 0; }
    // The disk copies: kDiskCopies blocks of m_DiskCopyBytes each in m_pDiskCopies, slot i
    // holding block m_DiskCopyBlock[i] while m_DiskCopyUse[i] (the time of its last use)
    // is not 0.
    static constexpr u32 kDiskCopies = 8;
    u8* m_pDiskCopies = nullptr;
    u32 m_DiskCopyBytes = 0;
    u64 m_DiskCopyBlock[kDiskCopies] = {};
    u32 m_DiskCopyUse[kDiskCopies] = {};
    u32 m_DiskCopyClock = 0;
    // The next time of use (never 0, which marks a free slot).
    u32 TickDiskCopyClock() { return ++m_DiskCopyClock != 0 ? m_DiskCopyClock : ++m_DiskCopyClock; }
    // PeekBlock's window: m_WindowCount blocks from m_WindowFirst in m_pWindow.
    u8* m_pWindow = nullptr;
    u32 m_WindowCapacity = 0;
    u64 m_WindowFirst = 0;
    u32 m_WindowCount = 0;
    u32 m_BlockSize = 0;
    u32 m_InodeSize = 0;
    u8 m_SuperModified = 0;
    u8 m_Loaded = 0;

private:
    friend class CUnixBlock;

    // Whole blocks [first, first + count) lie on the device and their byte length fits
    // one transfer.
    [[nodiscard]] u32 CheckRun(u64 first, u32 count, u32* bytes);
    // The cache entry's class, found on first use once the volume is loaded (before, the
    // layout that classifies it may not be known yet, and nothing is kept).
    u8 ClassOf(CUnixBlock* block);
    // The dirty lists, kept by CUnixBlock::SetDirty. A block dirtied before the volume is
    // loaded waits on the unsettled list until a write-back after the load classifies it.
    void LinkDirty(CUnixBlock* block);
    void UnlinkDirty(CUnixBlock* block);
    // Orders a dirty list by block number, in place.
    void SortDirtyList(u8 list);
    // A walk of the dirty blocks of a class (every class for kClassUnknown) in block order:
    // next[list] is the first block of each list the walk takes that it has not given yet,
    // of the class (the unsettled list holds blocks of any class), or null.
    struct DirtyWalk {
        u8 blockClass;
        CUnixBlock* next[kDirtyLists];
    };
    // Settles the unsettled blocks once the volume is loaded, sorts the lists that hold
    // blocks of the class and points the walk at their first blocks.
    void StartDirtyWalk(u8 blockClass, DirtyWalk* walk);
    // The walk's next block in block order (null at its end), the walk already past it: the
    // caller may then write it back, which takes it off its list, or leave it dirty. The
    // blocks the walk has yet to give must stay dirty meanwhile.
    CUnixBlock* NextDirty(DirtyWalk* walk);
    // From block on along its list, the first block the walk takes.
    CUnixBlock* WalkFrom(const DirtyWalk* walk, u8 list, CUnixBlock* block);
    void LinkReleased(CUnixBlock* block);
    void UnlinkReleased(CUnixBlock* block);
    // Writes the run of dirty cached blocks around the cache entry at index (the entry
    // itself whether dirty or not), in pieces of bounded size.
    [[nodiscard]] u32 WriteBackBlock(u32 index);
    // Writes the cache entries [first, first + count), which hold consecutive blocks.
    [[nodiscard]] u32 WriteCachedRun(u32 first, u32 count);
    // Takes the block out of the cache and destroys it; writes it back first unless
    // discard is set.
    void DestroyBlock(CUnixBlock* block, bool discard);
    // How many blocks a read from block may take: readAhead (at least 1) within the
    // read-ahead limit, the device and the blocks before stop; 0 when block is off the
    // device or is stop.
    u32 AheadRun(u64 block, u32 readAhead, u64 stop) const;
    // The window's copy of a block, or null when the window does not hold it.
    const u8* WindowData(u64 block) const;
    // Caches a clean copy of data as block (not cached yet), with one reference.
    [[nodiscard]] u32 CacheCopy(u64 block, const u8* data, CUnixBlock** out);

    bool m_TornDown = false;
};

}  // namespace TARN

// The volume-wide metadata object of the ext2/ext3/ext4 driver: it reads and checks the
// on-disk superblock, derives the geometry, loads and validates the group-descriptor
// table, owns the block and inode bitmaps, computes the metadata checksums, writes
// descriptors and superblock back, and is the entry point for allocating and freeing
// inodes and blocks. The block cache, the inode cache and whole-block I/O come from
// CUnixSuperBlock.
//
// The superblock and the descriptor table are kept here, outside the block cache; they
// reach the disk only through Flush.
#pragma once

#include "ledra2/ext2bitmap.h"
#include "ledra2/extformat.h"
#include "ledra2/heldfrees.h"
#include "ledra2/sysblocks.h"
#include "unixfs/unixsuperblock.h"

namespace TARN {
class CBlockHandle;
}  // namespace TARN

namespace TARN::Ledra2 {

class CExtJournal;
class CJournalOverlay;
class CLedraInode;

class CExtSuperBlock : public CUnixSuperBlock {
public:
    CExtSuperBlock(api::IMemoryManager* memory, api::ILog* log);
    ~CExtSuperBlock() override;

    // Reads, checks and loads the volume on device. *outFlags (may be null) receives the
    // LEDRA2_FLAGS_* bits; the caller clears it first. May run again on the same object.
    [[nodiscard]] u32 Init(api::IDeviceRWBlock* device, api::IStringManager* strings,
                           api::ITime* time, u32* outFlags, bool replayAllowed, u32 reserved1,
                           u32 reserved2) override;
    // The 1024-byte superblock copy.
    u8* GetRawSuperBlock() override { return m_pSuper; }
    // Inodes and bitmaps into the cache, then the dirty blocks, the descriptor table and
    // the superblock to the device, in the order that leaves a volume a crash may at most
    // leak blocks and inodes of (below). The whole pass runs; the first failure is
    // returned. A read-only volume writes nothing.
    [[nodiscard]] u32 Flush() override;
    // Block classes of the write-back: bitmaps, inode tables, and everything else
    // (directory, extent, index and attribute blocks).
    static constexpr u8 kClassOther = 0;
    static constexpr u8 kClassInodeTable = 1;
    static constexpr u8 kClassBitmap = 2;
    // Dirty lists of blocks that leave their class's pass while a batch is pending: the
    // directory blocks that gained names of records not on the disk yet (written after
    // the inode tables), and the one table block that holds the batch's raised link
    // counts (written after the other table blocks, whose new records it counts).
    static constexpr u8 kClassNames = 3;
    static constexpr u8 kClassRaised = 4;
    u8 ClassifyBlock(u64 block) override;

    // ---- Batches ----
    // Creates, mkdirs and unlinks that change a directory block in place leave their
    // changes in the cache for the write-back (Flush) instead of writing them at once; the
    // write-back's order keeps each of them safe (see Flush). Where an operation needs an
    // order that the pending batch contradicts for one block, the batch is written back
    // first (a split); an operation that writes its own steps to the disk settles the
    // batch before it starts.
    //
    // Before a new name goes into the directory block (a volume block) in place: splits
    // when the block holds changes that must precede the records (a removed name, a new
    // directory's first block); from then on the block counts as one that gained a name.
    [[nodiscard]] u32 BeginNameInBlock(u64 block);
    // After the name went in (or failed to): the block waits for the names' pass.
    void EndNameInBlock();
    // Before the link count of a directory is raised for a new subdirectory: all raised
    // counts of a batch share one table block, so a batch whose raised counts are in
    // another table block is written back first.
    [[nodiscard]] u32 BeginRaise(u64 inode);
    // After the count is raised in memory (a write-back since BeginRaise must not leave
    // the raise out of the batch).
    void NoteRaised() { m_RaisePending = 1; }
    // Before a name is removed from the directory block in place: splits when the block
    // holds names whose records are not on the disk yet.
    [[nodiscard]] u32 BeginRemoval(u64 block);
    // A name went into the directory block elsewhere than BeginNameInBlock said: the block
    // waits for the names' pass too.
    void NoteNameInBlock(u64 block) { MoveDirtyBlock(block, kClassNames); }
    // While held, an eviction writes nothing back (the cache runs a little over its size):
    // a batched operation's records and blocks are halfway built until it returns, and
    // only its end leaves them in a state the write-back's order keeps safe.
    void HoldWriteBack() { ++m_WriteBackHolds; }
    void ReleaseWriteBack() {
        if (m_WriteBackHolds != 0) --m_WriteBackHolds;
    }
    // A create, mkdir or unlink left its changes to the batch.
    void NoteBatch() { m_Batched = 1; }
    bool HasBatch() const { return m_Batched != 0; }
    // The pending batch on the disk (Flush) when there is one, for an operation that
    // orders its own writes.
    [[nodiscard]] u32 SettleBatch();
    // A dirty block is never written alone to make room in the cache: what it depends on
    // (the inode an entry names, the bitmap bits of the blocks an inode maps) may still
    // be dirty in memory. The whole volume goes out in the order Flush keeps, once no
    // dirty block is held; a clean block is evicted without a write.
    [[nodiscard]] u32 WriteBackForEviction(u32 index, CUnixBlock* block) override;
    // Puts a new inode that maps no block (a file, a fast symbolic link, a device node)
    // on the disk before the entry that will name it, instead of the whole volume: the
    // newly set bitmap bits, the changed descriptors and its record, the record merged
    // into its block as the disk holds it. Nothing else of what is changed in memory
    // reaches the disk, so nothing that depends on blocks still unwritten does. A new
    // directory (parent given) also has its first block written, with the other dirty
    // blocks of its class, before the descriptors, and its parent's record after its
    // own. When a bitmap holds freed bits the disk does not have yet (the descriptors
    // would count them free ahead of the bitmaps) or a block cannot be read, the whole
    // volume is written back instead (Flush).
    [[nodiscard]] u32 WriteNewInode(CLedraInode* inode, CLedraInode* parent = nullptr);
    // Free blocks and inodes with the frees held for the write-back (what a program sees);
    // GetFreeBlocksCount is the superblock's own count.
    u64 GetFreeBlocks() override;
    u64 GetFreeBlocksCount();
    u64 GetBlocksCount() override;
    u64 GetInodesCount() override;
    u64 GetFreeInodes() override;
    [[nodiscard]] u32 AllocInode(u32* inode) override;
    [[nodiscard]] u32 GetInode(u64 number, CUnixInode** inode, bool create) override;
    // The information of an inode: from its object when it has one, else straight from
    // its table block, without making an object.
    [[nodiscard]] u32 GetInodeInfo(u64 number, ObjectInfo* info);
    // The cached object of an inode, or null (no reference is taken).
    CUnixInode* CachedInode(u64 number);
    // Puts the link count of an inode just raised by one (by a hard link or the new name
    // of a rename) on the disk ahead of everything else of the volume, before the name it
    // counts gets there: the record's block as the disk holds it, with only i_links_count
    // changed (and the record's checksum with METADATA_CSUM). The cached record cannot go
    // out itself: it may map blocks whose bitmap bits or extent blocks are not on the disk
    // yet. A disk count already at the raised one (or above it: a name removed since,
    // whose count comes down later) is left as it is. Where the disk's record is not the
    // live inode (free by its mode, links or dtime, of another type or generation, or its
    // checksum fails) or holds a count below the one before the raise, or the block cannot
    // be read, the whole volume is written back instead (Flush).
    [[nodiscard]] u32 WriteRaisedLinkCount(CLedraInode* inode);
    // Puts the link count of an inode just lowered by one (a rename, once the old name is
    // off the disk) on the disk the same way, so that a crash later leaves no count above
    // the names: only where the disk's record is the live inode and counts exactly one
    // more. Otherwise nothing is written and the count comes down at the write-back (a
    // count above the names until then is a leak, never damage).
    [[nodiscard]] u32 WriteLoweredLinkCount(CLedraInode* inode);
    // Puts one inode's record on the disk as its object holds it (for an inline directory,
    // whose entries live in its record), merged into its table block as the disk holds
    // that block: the block's other records stay as the disk has them, since the cached
    // block may hold newer ones that depend on blocks not on the disk yet (a closed file's
    // grown map). The cached block keeps the record and its dirty state.
    [[nodiscard]] u32 WriteRecordAlone(CLedraInode* inode);
    [[nodiscard]] u32 FreeInode(CUnixInode* inode) override;
    // Frees an inode whose creation failed before anything on the disk named it: its
    // blocks and its bitmap bit, with no block read (it has no attribute block), so that
    // the undo works when memory has run out.
    [[nodiscard]] u32 FreeNewInode(CUnixInode* inode);
    [[nodiscard]] u32 ReadBlockBitmap(void* buffer, u32 byteOffset, u32 byteCount) override;
    // One contiguous run of 1 to count blocks (never more than a group); both out pointers
    // may be null.
    [[nodiscard]] u32 AllocBlocks(u32 count, u64* first, u32* allocated, u64 goal) override;
    // A freed run is held (heldfrees.h) until the write-back has put out the records
    // that freed it; a run whose bits are not all set is freed at once, which reports it.
    [[nodiscard]] u32 FreeBlocks(u64 first, u32 count, bool dropCached) override;

    // The volume needs a check: EXT2_ERROR_FS in s_state, written at the next flush
    // (nothing on a read-only volume). Never cleared by this engine.
    void MarkErrors();
    // s_state as the first load of this object found it (after a journal replay): what a
    // clean unmount writes back, as the volume was not made clean by this mount.
    u16 GetStateAtMount() const { return m_StateAtMount; }

    // Checksums (no-ops without the features that call for them).
    void UpdateSuperChecksum();
    void UpdateDescChecksum(u32 group);
    // The descriptor counters by kind (EXT_DESC_*); high halves on wide descriptors.
    // Reading another kind gives 0xFFFFFFFF, writing one changes nothing. Writes mark the
    // table dirty.
    u32 GetDescCount(const u8* desc, u32 kind) const;
    void SetDescCount(u8* desc, u32 kind, u32 value);
    // s_inodes_per_group - bg_itable_unused + 1.
    u64 UsedInodesOfGroup(const u8* desc) const;
    void SetFreeBlocksCount(u64 value);
    void SetFreeInodesCount(u32 value);
    // Current time in Unix seconds; 0 without a time service or before 1970.
    u32 GetUnixTime();
    // bg_used_dirs_count of the inode's group, one up or down.
    [[nodiscard]] u32 IncUsedDirs(u64 inode);
    [[nodiscard]] u32 DecUsedDirs(u64 inode);
    // Descriptor and superblock free counts from the bitmaps' counters.
    [[nodiscard]] u32 RecountFree();
    // The superblock's free totals as the sums of the groups' counts (at mount).
    void TakeTotalsFromGroups();
    // After a journal replay: the superblock, the descriptors and the bitmaps read again,
    // the system-block table built again, RECOVER cleared, the free counts recounted.
    // onDisk: the replay was written, so the cleared superblock is to be written too;
    // otherwise it was replayed in memory and nothing is marked for writing.
    [[nodiscard]] u32 ReloadAfterRecovery(bool onDisk);
    // Finishes the orphan list of a writable volume (extorphan.cpp): orphans without
    // links are freed with their blocks, the others lose the blocks past their size, and
    // s_last_orphan is cleared (also when the list is damaged).
    [[nodiscard]] u32 ReleaseOrphans();
    // Records an inode unlinked while still open in a free slot of the orphan file, so
    // that Linux (or the next mount) frees it should the volume go down before its last
    // release. *recorded says whether it was: not on a volume without an orphan file, nor
    // when every slot is taken.
    [[nodiscard]] u32 RecordOrphan(CLedraInode* inode, bool* recorded);
    // Clears the inode's slot once it is freed; the last slot cleared clears
    // orphan_present.
    [[nodiscard]] u32 DropOrphan(CLedraInode* inode);
    // Puts an inode unlinked while still open at the head of the orphan list, for a
    // volume whose orphan file does not record it (none, or every slot taken): its
    // i_dtime links to the orphan that was first until then.
    void ListOrphan(CLedraInode* inode);
    // Takes a freed orphan off the list: the one that linked to it (the superblock or the
    // orphan before it) links to next, the orphan it linked to itself.
    [[nodiscard]] u32 UnlistOrphan(u64 number, u32 next);
    // Writes the volume back once an orphan has left the list and before its record is
    // freed (nothing while another operation holds a dirty block).
    [[nodiscard]] u32 WriteBackUnlisting();

    // Geometry, valid after a successful Init.
    ExtSuperBlock* Super() const { return reinterpret_cast<ExtSuperBlock*>(m_pSuper); }
    u32 GetGroupCount() const { return m_GroupCount; }
    u32 GetBlocksPerGroup() const { return m_BlocksPerGroup; }
    u32 GetInodesPerGroup() const { return m_InodesPerGroup; }
    u32 GetDescSize() const { return m_DescSize; }
    u32 GetDescStride() const { return m_DescSize; }
    bool IsWideDesc() const { return m_DescSize > kExtMinDescSize; }
    u64 GetFirstDataBlock() const { return m_FirstDataBlock; }
    u32 GetFirstIno() const { return m_FirstIno; }
    u32 GetInodeTableBlocks() const { return m_InodeTableBlocks; }
    u32 GetChecksumSeed() const { return m_ChecksumSeed; }
    bool IsExt4() const { return m_Ext4 != 0; }
    bool HasMetadataCsum() const;
    // GDT_CSUM or METADATA_CSUM: descriptors carry checksums, uninit flags and
    // bg_itable_unused.
    bool HasGroupDescCsum() const;
    // The descriptor of a group, or null past the table.
    u8* GetGroupDesc(u32 group) const;
    u64 GetBlockBitmapBlock(u32 group) const;
    u64 GetInodeBitmapBlock(u32 group) const;
    u64 GetInodeTableBlock(u32 group) const;
    u16 GetGroupFlags(u32 group) const;
    void SetGroupFlags(u32 group, u16 flags);
    // Blocks in a group (the last one may be short).
    u32 GetBlocksInGroup(u32 group) const;
    // The whole descriptor table, or the block holding one descriptor, is written at the
    // next flush.
    void MarkDescriptorsDirty() { m_DescDirtyFirst = 0; m_DescDirtyEnd = m_DescBlocks; }
    void MarkDescriptorsDirty(const u8* desc);
    // Where an inode's record lies: TARN_ERR_CORRUPT for 0 or a number past
    // s_inodes_count.
    [[nodiscard]] u32 LocateInode(u64 inode, u64* block, u32* offsetInBlock);
    // How many blocks of its group's inode table, from the one holding the record on, are
    // read with a record that is not cached: a walk in inode order (a listing of a linear
    // directory) reads the records that follow with it; a look that lands elsewhere than at
    // or after the last one (lookups and listings in hash order) reads its block alone, or
    // each record would move a whole run.
    u32 InodeReadAhead(u64 inode);
    // TARN_ERR_CORRUPT for 0 or a number past s_inodes_count.
    [[nodiscard]] u32 CheckInodeNumber(u64 inode);
    // As CheckInodeNumber, and TARN_ERR_CORRUPT (reported) for a reserved inode other than
    // the root (below s_first_ino: the journal, the resize inode, the quota files...): no
    // name, ".." or id a caller gives may reach one, only the engine's own use.
    [[nodiscard]] u32 CheckNamedInode(u64 inode);
    // Whether an inode's map may name count blocks from first: inside the volume's data
    // blocks and clear of the system blocks (except those the inode itself owns, as the
    // journal inode owns the journal). TARN_ERR_CORRUPT, reported, when not.
    [[nodiscard]] u32 CheckDataRange(u64 first, u64 count, u64 owner);
    bool IsDataRange(u64 first, u64 count, u64 owner) const;
    const CSystemBlocks& GetSystemBlocks() const { return m_SystemBlocks; }
    CExt2Bitmap* GetBlockBitmap() { return &m_BlockBitmap; }
    CExt2Bitmap* GetInodeBitmap() { return &m_InodeBitmap; }
    u32 GetLastAllocatedInode() const { return m_LastInode; }
    u64 GetNextBlockGoal() const { return m_NextGoal; }

private:
    // Reads and checks the superblock, derives the geometry, reads the descriptors.
    [[nodiscard]] u32 LoadSuperBlock(u32* outFlags);
    [[nodiscard]] u32 CheckSuperBlock(u32* outFlags);
    [[nodiscard]] u32 InitGeometry();
    [[nodiscard]] u32 ReadWriteDescriptors(bool write);
    [[nodiscard]] bool CheckDescriptors();
    [[nodiscard]] u32 SetupBitmaps();
    // Starts the journal of a volume that has one (HAS_JOURNAL, device writable, not
    // read-only for its features).
    [[nodiscard]] u32 StartJournal(bool replayAllowed, u32* outFlags);
    // A volume that needs recovery on a read-only device: the journal replayed into an
    // overlay of the device, through which the volume is then read.
    [[nodiscard]] u32 ReplayInMemory();
    // One orphan finished; *next is the one it links to.
    // next is null for an inode of the orphan file, whose i_dtime links nowhere.
    [[nodiscard]] u32 ReleaseOrphan(u64 number, u32* next);
    // The orphan file of a writable volume: checked whole (every block mapped, with its
    // magic and checksum), then its recorded orphans finished and its slots cleared. A
    // volume whose orphans cannot be finished safely (orphan_present without an orphan
    // file, a damaged orphan file, a failed read) is made read-only instead.
    [[nodiscard]] u32 StartOrphanFile(u32* outFlags);
    [[nodiscard]] u32 CheckOrphanFile(u32 number);
    [[nodiscard]] u32 ReleaseOrphanFile();
    // Block index of the orphan file, held and checked; *block is its volume block.
    [[nodiscard]] u32 GetOrphanBlock(CUnixInode* file, u32 index, CBlockHandle* handle, u64* block);
    // The tail of an orphan-file block made current after a change of its slots.
    void SealOrphanBlock(u8* data, u64 block) const;
    u32 OrphanBlockChecksum(const u8* data, u64 block) const;
    u32 OrphanSlotsPerBlock() const { return (m_BlockSize - sizeof(ExtOrphanBlockTail)) / 4; }
    [[nodiscard]] u32 WriteSuperBlock();
    // Every dirty bitmap block as the bits on the disk with the newly set bits of the
    // cached copy added (no bit cleared yet).
    // With dry, writes nothing. *freedLeft (may be null) tells whether a bitmap block
    // holds freed bits that the disk does not have.
    [[nodiscard]] u32 WriteAllocations(bool dry, bool* freedLeft);
    // The first pass of the write-back: the descriptors and the newly set bits, in the
    // order that keeps every count on the disk at or below its bitmap's (where it can).
    // *freedLeft as WriteAllocations gives it.
    [[nodiscard]] u32 WriteAllocationState(bool* freedLeft);
    // The dirty descriptors that pick takes, each over its copy on the disk: kSameFlags
    // those whose flags are the disk's, kWhatRecordsNeed those whose flags or used part of
    // the inode table differ from the disk's. *skipped says whether one that differs was
    // left out (else the table is clean).
    static constexpr u32 kSameFlags = 0;
    static constexpr u32 kWhatRecordsNeed = 1;
    [[nodiscard]] u32 WriteDescriptorsMerged(u32 pick, bool* skipped);
    static u32 WriteAllocationBlock(void* context, u64 block, const u8* data, bool* onDisk);
    // Holds a free of count blocks or inodes from number for the write-back, or frees it
    // at once where its bits are not all set or the list cannot grow.
    [[nodiscard]] u32 HoldFree(CExt2Bitmap& bitmap, CHeldFrees& held, u64 number, u32 count);
    // The held frees into the bitmap: bits cleared, counts raised. A run freed twice (two
    // records that claimed the same blocks) is reported and stays freed once.
    [[nodiscard]] u32 ReleaseHeld(CExt2Bitmap& bitmap, CHeldFrees& held);
    // Makes the held frees of one bitmap free when nothing else is: through the
    // write-back, which puts their records out first, or in memory alone while an
    // operation holds a dirty block.
    [[nodiscard]] u32 TakeHeldFrees(CExt2Bitmap& bitmap, CHeldFrees& held);
    // AllocBlocks' search, with system blocks shown free claimed on the way.
    [[nodiscard]] u32 FindRun(u32 count, u64 goal, u64* runFirst, u32* runLength);
    // Writes bytes [offset, offset + length) of the cached data over the disk's copy of
    // block, the rest of the block as the disk holds it; scratch is one block. With
    // flagsAt set, *differs tells whether the disk's u16 there differs from the cached
    // one, and then nothing is written.
    [[nodiscard]] u32 WriteMerged(u64 block, const u8* data, u32 offset, u32 length, u8* scratch,
                                  const u32* flagsAt, bool* differs);
    void ComputeChecksumSeed();
    // Refuses with TARN_ERR_FS_NOT_RECOGNIZED after tracing the message.
    [[nodiscard]] u32 Refuse(u32 status, const char* format, ...) TARN_PRINTF(3, 4);
    // The inode object for a number not in the cache, loaded (or made new).
    [[nodiscard]] u32 CreateInode(u64 number, bool create, CUnixInode** inode);
    // Releases the extended-attribute block of a freed inode: one reference less, or the
    // block freed with its last one. *blocks receives its h_blocks.
    [[nodiscard]] u32 ReleaseXattrBlock(u32 block, u32* blocks);
    [[nodiscard]] u32 ReadFileAcl(u64 inode, u32* fileAcl);
    [[nodiscard]] u32 FreeInodeAndBlocks(CUnixInode* inode, bool attributes);
    u64 DescBlock(u32 group, le32 ExtGroupDesc::*low, le32 ExtGroupDesc::*high) const;
    [[nodiscard]] u32 AdjustUsedDirs(u64 inode, bool up);
    // The system-block table from the group layout and the descriptors; then the
    // journal's blocks from the journal inode's map.
    [[nodiscard]] u32 BuildSystemBlocks();
    [[nodiscard]] u32 AddJournalBlocks(u32* outFlags);
    // The cached copy of a table block (where one is cached) takes the count a record's
    // disk copy was raised to past the cache, so that the cache never holds a count below
    // the disk's: a clean cached block stays what the disk holds, and no write of the
    // whole cached block takes the count back down while the name it counts is on the
    // disk. Its dirty state stays as it was.
    // The cached copy of an inode's table block takes a count written to the disk alone:
    // a raise where the copy counts less, a lowering where the copy holds the count the
    // lowering takes away.
    void SetCachedLinkCount(u64 number, u64 block, u32 offset, u32 from, u32 to);
    // Writes the inode's link count alone into its record as the disk holds it (raised:
    // where the disk counts less; lowered: where the disk counts exactly one more). alone
    // says whether the disk's record could take it (the live inode, sound, within one of
    // the count); otherwise nothing is written.
    [[nodiscard]] u32 WriteLinkCountAlone(CLedraInode* inode, bool raised, bool* alone);
    // The longest free run of up to count blocks the bitmap offers near goal (0: none).
    u32 SearchRun(u32 count, u64 goal, u64* runFirst);
    // The bitmap showed system blocks free inside [first, first + count): every system
    // block of the ranges it touches that the bitmap shows free is marked used, and the
    // volume is marked as having errors.
    [[nodiscard]] u32 ClaimSystemBlocks(u64 first, u32 count);
    // A group's free block count (window, descriptor, superblock) from its bits.
    [[nodiscard]] u32 RecountGroupBlocks(u32 group);
    u32 GroupOfInode(u64 inode) const { return static_cast<u32>((inode - 1) / m_InodesPerGroup); }

    u8* m_pSuper = nullptr;
    u8* m_pDesc = nullptr;
    u32 m_DescBlocks = 0;
    u32 m_BlocksPerGroup = 0;
    u32 m_GroupCount = 0;
    u32 m_ChecksumSeed = 0;
    // The descriptor blocks changed since they were last written or read, as a range of
    // the table's blocks [m_DescDirtyFirst, m_DescDirtyEnd): a flush writes only those
    // (the table of a large volume has many blocks; a change touches one or two).
    u32 m_DescDirtyFirst = 0;
    u32 m_DescDirtyEnd = 0;
    u8 m_Ext4 = 0;
    CExtJournal* m_pJournal = nullptr;  // owned; null without a started journal
    // Owned; the device (m_pDevice) of a volume replayed in memory, else null.
    CJournalOverlay* m_pOverlay = nullptr;
    CExt2Bitmap m_BlockBitmap;
    CExt2Bitmap m_InodeBitmap;
    CSystemBlocks m_SystemBlocks;
    // The bitmaps and inode tables as block ranges of one class each, sorted and joined
    // where they touch (flex_bg puts a flex group's side by side), so that a block's class
    // is a binary search away whatever the number of groups. Null when the ranges could
    // not be had or overlap (ClassifyBlock then asks every group's descriptor).
    struct ClassRange {
        u64 first;
        u64 count;
        u8 blockClass;
    };
    ClassRange* m_pClassRanges = nullptr;
    u32 m_ClassRangeCount = 0;
    void BuildClassRanges();
    // Frees held until the write-back has put out what freed them.
    CHeldFrees m_HeldBlocks;
    CHeldFrees m_HeldInodes;
    u32 m_LastInode = 0;
    u64 m_NextGoal = 0;
    u16 m_StateAtMount = 0;
    u8 m_StateKnown = 0;
    // The orphan file of a writable volume, once checked (0: none to record in), its
    // length in blocks, its inode's generation (part of each block's checksum), the slots
    // this mount holds in use, and the block where the next free slot is looked for first.
    u32 m_OrphanFile = 0;
    u32 m_OrphanBlocks = 0;
    u32 m_OrphanGeneration = 0;
    u32 m_OrphansRecorded = 0;
    u32 m_OrphanHint = 0;
    // s_last_orphan changed since the superblock was last written: the superblock goes
    // to the disk before the bitmaps' freed bits, so that no crash leaves the list naming
    // an inode that is free.
    u8 m_OrphanHeadChanged = 0;
    // The batch (see Batches): a create, mkdir or unlink left changes to it; the directory
    // block a name is going into (kNoBatchBlock when none); the table block of its raised
    // counts (kNoBatchBlock when none).
    static constexpr u64 kNoBatchBlock = ~0ull;
    u8 m_Batched = 0;
    u64 m_NameBlock = kNoBatchBlock;
    u64 m_RaisedBlock = kNoBatchBlock;
    // Raised counts in m_RaisedBlock are not on the disk yet.
    u8 m_RaisePending = 0;
    u32 m_WriteBackHolds = 0;
    // The blocks of the batch onto their passes' lists.
    void SortBatchBlocks();

    // Derived geometry.
    u32 m_InodesPerGroup = 0;
    u32 m_DescSize = 0;
    u64 m_FirstDataBlock = 0;
    u64 m_BlocksCount = 0;
    u64 m_FirstDescBlock = 0;
    u32 m_FirstIno = 0;
    u32 m_InodeTableBlocks = 0;
    // The inode-table block (counted over all groups' tables) of the last record asked for,
    // and how many records in a row were asked for in that block or the one after it.
    u64 m_LastInodeTableBlock = ~0ull;
    u32 m_InodeStreak = 0;
    // First block after the superblock and the primary descriptor table: no group's
    // bitmaps or inode table may lie below it.
    u64 m_MetadataEnd = 0;
};

}  // namespace TARN::Ledra2

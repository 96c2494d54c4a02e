// The ext inode object: the in-memory copy of one on-disk inode, shared by every open
// directory and file that refers to it through the superblock's inode cache.
//
// The object keeps the record buffer (s_inode_size bytes) and the facts of the volume it
// needs at write-back (block size, inode size, the checksum seeds, its own location), so
// that writing it back needs nothing but the block cache. Its operations live in several
// files, one per concept:
//   extinode.cpp   load, location, accessors, object information, checksum, flush, teardown
//   extea.cpp      extended attributes (in the inode body and in an attribute block)
//   the data files block maps, inline data and extent trees (ReadWrite, MapBlocks,
//                  SetSize, TruncateBlocks and the extent-tree hooks below)
#pragma once

#include "ledra2/inoderecord.h"
#include "unixfs/unixinode.h"

namespace TARN {
class CBlockHandle;
}

namespace TARN::Ledra2 {

class CExtSuperBlock;
class CExtentNode;
struct DataRun;
struct EaPlace;
struct ExtentEntry;
struct ExtentPath;

// Where an attribute was found (GetEaEx), for the writer.
struct EaDesc {
    bool found;
    bool inInode;     // in the inode body, else in the attribute block
    u32 entryOffset;  // the entry's offset from its area's base
    u8 nameIndex;
    u8 storedLength;
    const char* storedName;
    u32 valueSize;
};

class CLedraInode final : public CUnixInode {
public:
    explicit CLedraInode(api::IMemoryManager* manager);
    // Applies a pending size, writes the inode back, frees it when its last name went
    // while it was open, releases the extent tree and frees the record.
    ~CLedraInode() override;

    // Data (block maps, inline data, extent trees).
    [[nodiscard]] u32 ReadWrite(u64 offset, u32* done, void* buffer, u32 length, bool write,
                                bool bypassInline) override;
    [[nodiscard]] u32 MapBlocks(u64 fileBlock, u32 count, u64* volumeBlock, u32* runLength,
                                bool allocate, bool* allocated) override;
    [[nodiscard]] u32 SetSize(u64 size) override;
    [[nodiscard]] u32 TruncateBlocks(u32 firstFileBlock) override;
    [[nodiscard]] u32 GiveBackBlocks(u64 fileBlock, u32 count, u64 volumeBlock) override;

    // Object information; neither fails.
    [[nodiscard]] u32 GetInfo(ObjectInfo* info, bool clear) override;
    [[nodiscard]] u32 SetInfo(CUnixFileSystem* fileSystem, const ObjectInfo* info,
                              u32 fieldMask) override;
    // The same with the creation mask given directly.
    void ApplyInfo(u16 umask, const ObjectInfo* info, u32 fieldMask);

    u16 GetMode() override;
    bool IsResident() override;
    u64 GetFlags() override;
    // ORs the low 32 bits into i_flags; the caller marks the inode dirty.
    void SetFlags(u64 flags) override;
    void SetUid(u32 uid) override;
    void SetGid(u32 gid) override;
    u32 GetLinkCount() override;
    // 16-bit arithmetic; callers enforce the link limit and mark the inode dirty.
    void IncLinkCount(u16 count) override;
    void DecLinkCount(u16 count) override;
    u64 GetAllocatedBlocks() override;
    void SetAllocatedBlocks(u64 blocks) override;
    u64 GetSize() override;
    // 2^32 blocks with extents; 12 direct blocks and three levels of indirect ones with a
    // block map.
    u64 GetMappableSize() override;
    [[nodiscard]] u32 Flush() override;

    // Extended attributes (extea.cpp).
    [[nodiscard]] u32 ListEa(void* buffer, u32 size, u32* needed) override;
    [[nodiscard]] u32 GetEa(const char* name, u32 nameLength, void* buffer, u32 size,
                            u32* valueSize) override;
    [[nodiscard]] u32 SetEa(const char* name, u32 nameLength, const void* value, u32 valueSize,
                            u32 flags) override;
    // GetEa that also tells where the attribute lies (desc may be null).
    [[nodiscard]] u32 GetEaEx(const char* name, u32 nameLength, void* buffer, u32 size,
                              u32* valueSize, EaDesc* desc);
    // flags 0 create or replace, 1 create only, 2 replace only; a replace with an empty
    // value removes the attribute. inodeOnly keeps the attribute in the inode body.
    [[nodiscard]] u32 SetEaEx(const char* name, u32 nameLength, const void* value, u32 valueSize,
                              u32 flags, bool inodeOnly);

    // Binds the object to inode ino of the volume: reads it, or with create starts a new
    // zeroed record (EXTENTS set on extent volumes) that the creator fills. Called once,
    // right after construction, by the superblock's inode loader.
    [[nodiscard]] u32 Load(CExtSuperBlock* superBlock, u64 ino, bool create);
    // The information of inode ino straight from its table block in the block cache, with
    // the checks of Load, for an inode that has no object (one that has holds the newer
    // record: ask it).
    [[nodiscard]] static u32 ReadInfo(CExtSuperBlock* superBlock, u64 ino, ObjectInfo* info);
    // The inode's block and byte offset in it.
    void GetLocation(u64* block, u32* offsetInBlock) const;
    // Copies the on-disk inode into the record buffer through the block cache.
    [[nodiscard]] u32 ReadRaw();
    // Stores the inode checksum into the record (METADATA_CSUM volumes only).
    void UpdateChecksum();

    // The attribute block's number: i_file_acl_lo, with the high half on 64BIT volumes
    // (where a set high half puts it outside any volume this engine mounts). Setting it
    // clears the high half.
    u64 GetEaBlockNumber();
    void SetEaBlockNumber(u64 block);

    // The record and the volume facts, for the data, directory and superblock code.
    ExtInode* GetRaw() { return AsInode(m_pRecord); }
    u8* GetRecord() { return m_pRecord; }
    CExtSuperBlock* GetExtSuperBlock() const { return m_pExtSuper; }
    u8* GetRawSuperBlock() const { return m_pRawSuper; }
    const InodeGeometry& GetGeometry() const { return m_Geometry; }
    u32 GetBlockSize() const { return m_Geometry.blockSize; }
    u32 GetInodeSize() const { return m_Geometry.inodeSize; }
    bool HasMetadataCsum() const { return m_MetadataCsum != 0; }
    // The per-inode checksum seed (extent blocks and directory blocks use it too).
    u32 GetChecksumSeed() const { return m_ChecksumSeed; }
    u32 GetVolumeChecksumSeed() const { return m_VolumeSeed; }
    api::IStringManager* GetStrings() const { return m_pStrings; }
    api::ILog* GetLog() const;

    // The largest size the inode's data mapping holds: 2^32 - 1 blocks in an extent tree
    // (an inline inode moves into one on an extents volume), 12 + P + P^2 + P^3 blocks in
    // a block map of P pointers per block.
    u64 GetMaxSize();
    // TARN_ERR_FILE_TOO_BIG, reported, when a size or a write's end passes GetMaxSize.
    [[nodiscard]] u32 CheckSizeLimit(u64 end);
    // TARN_ERR_FILE_TOO_BIG, reported, when more allocated blocks would pass what
    // i_blocks holds: 2^32 - 1 sectors, or 2^48 - 1 with huge_file.
    [[nodiscard]] u32 CheckBlockLimit(u64 more);

    // Whether freeing the inode can run to its end: every node of its extent tree or
    // every indirect block of its block map is readable and sound, every range they name
    // lies in the data blocks, and its attribute block is one. Reads, changes nothing.
    [[nodiscard]] u32 CheckFreeable();

    u64 GetAllocGoal() const { return m_AllocGoal; }
    void SetAllocGoal(u64 goal) { m_AllocGoal = goal; }
    bool IsSizeApplied() const { return m_SizeApplied != 0; }
    u64 GetPendingSize() const { return m_PendingSize; }
    // A preallocation that keeps the file size: the size to apply at the last release.
    void SetPendingSize(u64 size) {
        m_PendingSize = size;
        m_SizeApplied = 0;
    }
    // The slot of the orphan file that records this inode while it is unlinked and still
    // open: 1 + its index over the whole file, 0 for none.
    u32 GetOrphanSlot() const { return m_OrphanSlot; }
    void SetOrphanSlot(u32 slot) { m_OrphanSlot = slot; }
    // Whether this inode is on the orphan list (s_last_orphan and the i_dtime links)
    // while it is unlinked and still open.
    bool IsListedOrphan() const { return m_ListedOrphan != 0; }
    void SetListedOrphan(bool listed) { m_ListedOrphan = listed ? 1 : 0; }

private:
    // What Load and ReadInfo share: the record geometry, and where inode ino lies.
    [[nodiscard]] static u32 Place(CExtSuperBlock* superBlock, u64 ino, InodeGeometry* geometry, u64* block,
                                   u32* offsetInBlock);
    // The record's checksum seed, and its check on volumes with metadata checksums.
    [[nodiscard]] static u32 CheckRecord(CExtSuperBlock* superBlock, u64 ino, const u8* record, u32 inodeSize,
                                         u32* checksumSeed);
    // Data-mapping hooks of the extent tree (data files): store the tree's dirty nodes
    // (the root into i_block) before write-back; release the tree at teardown.
    [[nodiscard]] u32 StoreExtentTree();
    void ReleaseExtentTree();

    // Data mapping (extdata.cpp, extblockmap.cpp, extinline.cpp, extextent.cpp).
    friend class CExtentNode;
    [[nodiscard]] u32 ReadWriteData(u64 offset, u32* done, void* buffer, u32 length, bool write,
                                    bool bypassInline);
    [[nodiscard]] u32 BlockPathIo(u64 offset, u32* done, u8* buffer, u32 length, bool write);
    [[nodiscard]] u32 MoveRun(u64 first, u32 inBlock, u8* data, u32 n, bool write, bool fresh,
                              u8* bounce);
    [[nodiscard]] u32 MapRun(u64 fileBlock, u32 count, bool allocate, DataRun* run);
    [[nodiscard]] u32 MapOnce(u64 fileBlock, u32 count, bool allocate, DataRun* run);
    // Adds the blocks taken since the free count was freeBefore to the allocated blocks.
    void ChargeAllocation(u64 freeBefore);
    // Takes the blocks given back since the free count was freeBefore off the allocated
    // blocks.
    void CreditRelease(u64 freeBefore);
    // i_size and the pending size; LARGE_FILE when the size needs it.
    void StoreSize(u64 size);
    // Grows the size to size when it is larger (a write's end); a preallocation stays.
    [[nodiscard]] u32 ExtendSize(u64 size);
    // Zeros [from, limit) of the block that holds byte from, up to that block's end: a
    // mapped, written block only (a hole or an unwritten extent reads as zeros already).
    [[nodiscard]] u32 ZeroBlockTail(u64 from, u64 limit);
    // Block map.
    [[nodiscard]] u32 MapBlockMap(u64 fileBlock, u32 count, bool allocate, DataRun* run);
    [[nodiscard]] u32 TruncateBlockMap(u64 firstFileBlock);
    [[nodiscard]] u32 TruncateIndirect(u32 block, u32 depth, u64 offset);
    [[nodiscard]] u32 GiveBackBlockMap(u64 fileBlock, u32 count, u64 volumeBlock);
    [[nodiscard]] u32 CheckBlockMap();
    [[nodiscard]] u32 CheckIndirect(u32 block, u32 depth);
    // Inline data.
    [[nodiscard]] u32 InlineDataIo(u64 offset, u32* done, void* buffer, u32 length, bool write);
    [[nodiscard]] u32 InlineRead(u64 offset, u32* done, void* buffer, u32 length);
    [[nodiscard]] u32 InlineWrite(u64 offset, u32* done, const void* buffer, u32 length);
    [[nodiscard]] u32 InlineValue(u8* value, u32 room, u32* size, bool* found);
    [[nodiscard]] u32 StoreInlineValue(const u8* value, u32 size, bool found);
    [[nodiscard]] u32 RemoveInlineValue();
    [[nodiscard]] u32 TryInlineFirstWrite(u64 offset, u32* done, const void* buffer, u32 length);
    [[nodiscard]] u32 ConvertInlineToBlocks();
    [[nodiscard]] u32 ConvertInlineDirToBlock(const u8* view, u32 viewLength);
    [[nodiscard]] u32 MoveInlineToBlocks(const u8* content, u32 length);
    [[nodiscard]] u32 ZeroInlineTail(u64 size, u64 oldSize);
    [[nodiscard]] u32 GrowInline(u64 size);
    // Extent tree.
    [[nodiscard]] u32 GetExtentTree();
    // Frees the tree objects without writing them (the mapping is being replaced).
    void DropExtentTree();
    [[nodiscard]] u32 MapExtents(u64 fileBlock, u32 count, bool allocate, DataRun* run);
    [[nodiscard]] u32 InsertExtent(const ExtentEntry& extent);
    [[nodiscard]] u32 GrowExtentTreeInWidth(ExtentPath* path, u32 level, u64 fileBlock);
    [[nodiscard]] u32 GrowExtentTreeInDepth();
    // The path to the leaf entry at or before fileBlock; TARN_ERR_BAD_PARAMS when there
    // is none.
    [[nodiscard]] u32 DescendToEntry(u64 fileBlock, ExtentPath* path);
    [[nodiscard]] u32 WriteUnwritten(u64 fileBlock, u32 count);
    [[nodiscard]] u32 TruncateExtents(u64 firstFileBlock);
    [[nodiscard]] u32 TruncateExtentNode(CExtentNode* node, u64 firstFileBlock);
    [[nodiscard]] u32 GiveBackExtents(u64 fileBlock, u32 count, u64 volumeBlock);
    [[nodiscard]] u32 CheckExtents();
    [[nodiscard]] u32 CheckExtentBranch(CExtentNode* node);

    // Extended-attribute internals (extea.cpp).
    [[nodiscard]] u32 OpenInodeArea(EaPlace* place);
    [[nodiscard]] u32 OpenBlock(EaPlace* place, CBlockHandle* handle);
    [[nodiscard]] u32 LookupEa(const char* name, u32 nameLength, EaDesc* desc, const u8** value,
                               CBlockHandle* handle);
    [[nodiscard]] u32 WriteEa(const EaDesc& target, const u8* value, u32 valueSize, bool inodeOnly);
    [[nodiscard]] u32 CommitEaBlock(CBlockHandle* handle, u8* image);

    u8 m_SizeApplied = 1;
    u64 m_PendingSize = 0;
    u32 m_OrphanSlot = 0;
    u8 m_ListedOrphan = 0;
    api::IStringManager* m_pStrings = nullptr;
    CExtSuperBlock* m_pExtSuper = nullptr;
    u8* m_pRecord = nullptr;
    u64 m_AllocGoal = 0;
    // Extent tree root (created on first use) and the cursor: the deepest object of the
    // last lookup, standing for the extent found.
    CExtentNode* m_pExtentRoot = nullptr;
    CExtentNode* m_pExtentCursor = nullptr;
    u8* m_pRawSuper = nullptr;
    u32 m_ChecksumSeed = 0;

    // Volume facts taken at Load, so that write-back and teardown need only the cache.
    InodeGeometry m_Geometry = {};
    u32 m_VolumeSeed = 0;
    u8 m_MetadataCsum = 0;
    u8 m_Wide = 0;  // 64BIT: the attribute block number has a high half
    u64 m_Block = 0;
    u32 m_OffsetInBlock = 0;
};

}  // namespace TARN::Ledra2

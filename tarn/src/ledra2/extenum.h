// The ext directory enumerator: the walk over a directory's entry blocks (linear, inline,
// or through the htree index to the one leaf a name can be in), insertion, removal, and
// the index operations that keep an indexed directory growing: leaf splits, a second
// index level, index-node splits and the conversion of a growing linear directory.
//
//   extenum.cpp   binding, the walk, insertion and removal, block I/O
//   exthtree.cpp  the index: lookup of the leaf, splits, levels, conversion
//
// A directory's blocks are 0 to ceil(i_size / block size) - 1; mapped blocks past i_size
// are not part of it. Every block written carries a fresh checksum tail (on metadata_csum
// volumes), so no write-back, eviction or crash leaves a block the kernel refuses.
#pragma once

#include "ledra2/dirblock.h"
#include "ledra2/htree.h"
#include "unixfs/unixenum.h"

namespace TARN::Ledra2 {

class CExtSuperBlock;
class CLedraInode;

class CLedraEntryNumerator final : public CUnixEnumerator {
public:
    explicit CLedraEntryNumerator(api::IMemoryManager* memory) : CUnixEnumerator(memory) {}
    ~CLedraEntryNumerator() override;

    // Binds and positions the walk: a linear directory at block 0, an indexed one (for a
    // mask other than "*") at the leaf of the mask's hash.
    [[nodiscard]] u32 Init(CUnixFileSystem* fileSystem, CUnixInode* inode, u32 kind,
                           const void* mask, u32 length, u32 flags) override;
    // Inserts an entry. The enumerator must have just walked the directory for this very
    // name (which records where it fits).
    [[nodiscard]] u32 AddEntry(u64 inode, const u8* name, u8 length, u8 fileType) override;
    [[nodiscard]] u32 ReadWriteBlock(bool write) override;

    // The next entry that matches the mask: TARN_ERR_ALREADY_EXISTS with *entry pointing
    // into the block buffer, TARN_ERR_NOT_FOUND at the end, or a failure.
    [[nodiscard]] u32 NextEntry(const ExtDirEntry** entry);
    // Removes the entry that the last NextEntry found.
    [[nodiscard]] u32 RemoveEntry();
    // Puts back the entry that RemoveEntry took out (a failed rename or unlink).
    [[nodiscard]] u32 RestoreEntry(u32 inode);
    // Writes the block of the entry found, inserted or removed last straight to the device
    // (the directory's record alone for an inline directory), so that it is on disk before
    // what depends on it.
    [[nodiscard]] u32 CommitBlock();
    // The volume block of the directory's block index (an existing, mapped block).
    [[nodiscard]] u32 VolumeBlockOf(u64 index, u64* volumeBlock);
    // Sets the ".." entry of this directory to parent.
    [[nodiscard]] u32 SetParent(u32 parent);
    // Puts the block that holds this directory's ".." on the disk (for an inline
    // directory, its record alone).
    [[nodiscard]] u32 CommitParentBlock();
    // TARN_OK when SetParent can rewrite the ".." entry and it names parent now;
    // TARN_ERR_CORRUPT otherwise. Changes nothing.
    [[nodiscard]] u32 CheckParent(u32 parent);
    // The inode number in the ".." entry.
    [[nodiscard]] u32 GetParentInode(u32* parent);

    bool IsIndexed() const { return m_Indexed != 0; }
    bool IsInline() const { return m_Inline != 0; }
    u64 GetFoundPosition() const { return m_FoundPosition; }
    // The directory block (by index) of the found entry, and of the room the last search
    // for a missing name found for it (an insertion goes there); kNoBlock when none.
    u64 GetFoundBlock() const { return m_FoundBlock; }
    u64 GetSlotBlock() const { return m_Slot.offset != kDirNoSlot ? m_Slot.blockIndex : kNoBlock; }
    static constexpr u64 kNoEntryBlock = kNoBlock;
    u64 GetDirBlocks() const { return m_DirBlocks; }
    // The found entry in the block buffer (valid right after NextEntry or AddEntry).
    const ExtDirEntry* GetFoundEntry() const;

    // The hash of a name as this directory orders it.
    [[nodiscard]] u32 HashName(const u8* name, u32 length, u32* hash, u32* minor);

    // A linear directory is converted when an insertion lands in this block.
    static constexpr u64 kConvertBlock = 4;
    // Bound on the splits one insertion may need (each one shrinks the target leaf).
    static constexpr u32 kMaxSplits = 16;

private:
    // A sorted entry of a leaf being rewritten.
    struct HashEntry {
        u32 hash;
        u32 minor;
        u32 inode;
        u8 nameLength;
        u8 fileType;
        u8 name[kDirMaxNameLength];
    };
    enum class BlockKind { Leaf, Root, Node };

    DirBlock CurrentView();
    DirBlock ViewOf(u8* data);
    CLedraInode* DirInode() const;
    CExtSuperBlock* ExtSuper() const;
    [[nodiscard]] u32 LoadCurrent(u64 block);
    // Reads directory block index into buffer (one block).
    [[nodiscard]] u32 ReadDirBlock(u64 index, u8* buffer);
    // Writes a whole block image at index, with its tail set for its kind.
    [[nodiscard]] u32 WriteDirBlock(u64 index, u8* data, BlockKind kind, const DxArray* array);
    [[nodiscard]] u32 FlushDirBlock(u64 index);
    // Puts everything written so far on the disk, before a step that would lose names if
    // it reached the disk first. On failure the caller still finishes its change in memory
    // (so the directory stays whole there) and returns this status.
    [[nodiscard]] u32 CommitWrites();
    void RefreshGeometry();
    void ReportCorrupt(u64 blockIndex, u32 offset);
    bool HasFeatureDirIndex() const;
    [[nodiscard]] u32 AppendLinearBlock(u64 inode, const u8* name, u8 length, u8 fileType);
    [[nodiscard]] u32 AddInline(u64 inode, const u8* name, u8 length, u8 fileType);
    [[nodiscard]] u32 WriteInlineView(u32 viewLength);

    // Index (exthtree.cpp).
    [[nodiscard]] u32 LoadRoot();
    [[nodiscard]] u32 LoadNode(u64 block);
    [[nodiscard]] u32 FindLeafBlock();
    // Moves to the next leaf when its bound continues the names of the hash.
    [[nodiscard]] u32 NextLeaf(bool* moved);
    [[nodiscard]] u32 CheckLeafBlock(u64 block);
    [[nodiscard]] u32 SplitLeaf();
    [[nodiscard]] u32 AddIndexLevel();
    [[nodiscard]] u32 SplitIndexNode();
    [[nodiscard]] u32 ConvertToIndexed();
    [[nodiscard]] u32 CollectEntries(u64 first, u64 count, HashEntry** entries, u32* entryCount);
    // Packs entries [first, first + count) into one leaf image.
    void PackLeaf(u8* data, const HashEntry* entries, u32 first, u32 count);
    static void SortEntries(HashEntry* entries, u32 count);

    CExtSuperBlock* m_pExtSuper = nullptr;
    u8 m_Checksums = 0;
    u8 m_Indexed = 0;
    u8 m_Inline = 0;
    // An indexed directory's "." or "..": looked up in the root block.
    u8 m_DotLookup = 0;
    u32 m_Seed = 0;
    u64 m_DirBlocks = 0;
    DirSlot m_Slot = {0, kDirNoSlot};
    u64 m_FoundPosition = 0;
    u64 m_FoundBlock = kNoBlock;
    u32 m_FoundOffset = 0;
    // What RemoveEntry changed, for RestoreEntry.
    u32 m_RemovedRecLen = 0;

    // The index: the hash of the mask, copies of the root and of the current node, and
    // where in them the current leaf hangs.
    u32 m_Hash = 0;
    u8 m_HashVersion = 0;
    u8* m_pRoot = nullptr;
    DxRootView m_Root = {};
    u8* m_pNode = nullptr;
    DxArray m_Node = {};
    u64 m_NodeBlock = kNoBlock;
    u32 m_RootAt = 0;
    u32 m_NodeAt = 0;
};

}  // namespace TARN::Ledra2

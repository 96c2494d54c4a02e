// The generic inode: the engine's shared in-memory copy of one on-disk inode, kept in the
// superblock object's inode cache by its number. The ext driver derives its inode from it;
// this level holds the cache identity (number, references) and the two flags that the
// superblock and the directory code test.
//
// Lifetime: the superblock's inode loader hands out an inode with one reference; every
// holder drops its reference with Release, and the last Release takes the inode out of
// the cache and destroys it (the destructor of the derived class writes it back).
#pragma once

#include "tarn/objects.h"

namespace TARN {

class CUnixFileSystem;
class CUnixSuperBlock;

class CUnixInode : public UMemBased<CUnixInode>, public ICacheable {
public:
    u64 GetId() override { return m_Id; }
    virtual ~CUnixInode() = default;
    // Drops one reference; the last one removes the inode from the cache and destroys it.
    virtual void Release();

    // Bytes at a byte offset; bypassInline sends inline data through the block path.
    [[nodiscard]] virtual u32 ReadWrite(u64 offset, u32* done, void* buffer, u32 length,
                                        bool write, bool bypassInline) = 0;
    // The run of volume blocks (or holes) that starts at a file block, at most count long.
    [[nodiscard]] virtual u32 MapBlocks(u64 fileBlock, u32 count, u64* volumeBlock,
                                        u32* runLength, bool allocate, bool* allocated) = 0;
    [[nodiscard]] virtual u32 GetInfo(ObjectInfo* info, bool clear) = 0;
    [[nodiscard]] virtual u32 SetInfo(CUnixFileSystem* fileSystem, const ObjectInfo* info,
                                      u32 fieldMask) = 0;
    virtual u16 GetMode() = 0;
    virtual bool IsResident() = 0;
    virtual u64 GetFlags() = 0;
    virtual void SetFlags(u64 flags) = 0;
    virtual void SetUid(u32 uid) = 0;
    virtual void SetGid(u32 gid) = 0;
    virtual u32 GetLinkCount() = 0;
    virtual void IncLinkCount(u16 count) = 0;
    virtual void DecLinkCount(u16 count) = 0;
    // File-system blocks charged to the inode.
    virtual u64 GetAllocatedBlocks() = 0;
    virtual void SetAllocatedBlocks(u64 blocks) = 0;
    virtual u64 GetSize() = 0;
    // The largest size the inode's data mapping can hold: a larger i_size is damage.
    virtual u64 GetMappableSize() { return ~0ull; }
    [[nodiscard]] virtual u32 SetSize(u64 size) = 0;
    // Writes the inode record into the block cache when it is dirty.
    [[nodiscard]] virtual u32 Flush() = 0;
    // Frees every data block from a file block on.
    [[nodiscard]] virtual u32 TruncateBlocks(u32 firstFileBlock) = 0;
    // Takes back a run that MapBlocks has just allocated (count file blocks from fileBlock,
    // at volume block volumeBlock) when what was meant for it never reached the disk: the
    // blocks no longer map anything that a read or a later growth of the file could show.
    [[nodiscard]] virtual u32 GiveBackBlocks(u64 fileBlock, u32 count, u64 volumeBlock) = 0;
    [[nodiscard]] virtual u32 ListEa(void* buffer, u32 size, u32* needed) = 0;
    [[nodiscard]] virtual u32 GetEa(const char* name, u32 nameLength, void* buffer, u32 size,
                                    u32* valueSize) = 0;
    [[nodiscard]] virtual u32 SetEa(const char* name, u32 nameLength, const void* value,
                                    u32 valueSize, u32 flags) = 0;

    void AddRef() { ++m_RefCount; }
    u32 GetRefCount() const { return m_RefCount; }
    bool IsDirty() const { return m_Dirty != 0; }
    void SetDirty() { m_Dirty = 1; }
    // Set when the last name of the inode goes while it is still open: the inode is freed
    // at its last release instead of at once.
    bool IsFreeOnRelease() const { return m_FreeOnRelease != 0; }
    void SetFreeOnRelease(bool value) { m_FreeOnRelease = value ? 1 : 0; }
    CUnixSuperBlock* GetSuperBlock() const { return m_pSuperBlock; }
    // Counts the changes of the file's bytes, size or mapping: a copy of its data taken
    // at one count is stale once the count moved on.
    u64 GetDataGeneration() const { return m_DataGeneration; }
    void NoteDataChange() { ++m_DataGeneration; }

protected:
    explicit CUnixInode(api::IMemoryManager* manager) : UMemBased(manager) {}

    u64 m_Id = 0;
    u8 m_Dirty = 0;
    u8 m_FreeOnRelease = 0;
    u32 m_RefCount = 0;
    u64 m_DataGeneration = 0;
    CUnixSuperBlock* m_pSuperBlock = nullptr;
};

}  // namespace TARN

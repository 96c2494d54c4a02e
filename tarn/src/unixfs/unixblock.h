// One cached metadata block and the handle through which its users hold it.
//
// A block lives in its superblock's block cache from its first GetBlock to its eviction,
// an explicit drop or the superblock's destruction. Users hold it through a CBlockHandle:
//
//     CBlockHandle handle;
//     u32 status = handle.Get(superBlock, blockNumber, false);
//     if (status != TARN_OK) return TARN_REPORT(log, status);
//     ... read or change handle.GetData() ...
//     status = handle.SetDirty();   // after a change: written at the next flush or eviction
//
// and the handle's destructor (or Release) gives the reference back.
#pragma once

#include "tarn/objects.h"

namespace TARN {

class CUnixSuperBlock;

class CUnixBlock final : public UMemBased<CUnixBlock>, public ICacheable {
public:
    explicit CUnixBlock(api::IMemoryManager* manager);
    // Writes the block back when it is dirty, leaves the released list, frees the buffer.
    ~CUnixBlock();

    u64 GetId() override { return m_Block; }

    // Binds the object to a block and fills its buffer: zeros and dirty when isNew, else
    // the device's contents. On success the block has one reference.
    [[nodiscard]] u32 Load(CUnixSuperBlock* superBlock, u64 block, bool isNew);
    // Binds the object to a block and fills its buffer with a copy of data, clean, with
    // one reference.
    [[nodiscard]] u32 LoadCopy(CUnixSuperBlock* superBlock, u64 block, const u8* data);
    // One-block write-back when dirty.
    [[nodiscard]] u32 Flush();

    u8* GetData() const { return m_pData; }
    bool IsDirty() const { return m_Dirty != 0; }
    // Keeps the volume's count of dirty cached blocks.
    void SetDirty(bool dirty);
    u32 GetRefCount() const { return m_RefCount; }

    // The write-back class of the block (CUnixSuperBlock::ClassifyBlock), found once.
    static constexpr u8 kClassUnknown = 0xFF;

private:
    friend class CUnixSuperBlock;
    friend class CBlockHandle;

    bool OnReleasedList() const { return m_pNewer != this; }

    u64 m_Block = 0;
    CUnixSuperBlock* m_pSuperBlock = nullptr;
    u8* m_pData = nullptr;
    u8 m_Dirty = 0;
    u8 m_Class = kClassUnknown;
    u32 m_RefCount = 0;
    // Links of the released list (newer toward the head); both point to this block while
    // it is not on the list.
    CUnixBlock* m_pNewer;
    CUnixBlock* m_pOlder;
    // Links of the volume's dirty list m_DirtyList while the block is on one (kNotListed
    // otherwise).
    static constexpr u8 kNotListed = 0xFF;
    CUnixBlock* m_pDirtyNext = nullptr;
    CUnixBlock* m_pDirtyPrev = nullptr;
    u8 m_DirtyList = kNotListed;
    // The dirty list the block joins instead of its class's, until it is clean again
    // (CUnixSuperBlock::MoveDirtyBlock); kNotListed: its class's.
    u8 m_ListOverride = kNotListed;
};

// Holds one reference to a cached block; empty when it holds none.
class CBlockHandle {
public:
    CBlockHandle() = default;
    ~CBlockHandle() { Release(); }
    CBlockHandle(const CBlockHandle&) = delete;
    CBlockHandle& operator=(const CBlockHandle&) = delete;

    // Gives up the block held before (a failure there is returned and no block is
    // taken), then holds the block, read from the device or, with isNew, all zero and
    // dirty.
    [[nodiscard]] u32 Get(CUnixSuperBlock* superBlock, u64 block, bool isNew);
    // Get of a device block with the read-ahead of CUnixSuperBlock::GetBlockAhead.
    [[nodiscard]] u32 GetAhead(CUnixSuperBlock* superBlock, u64 block, u32 readAhead);
    u8* GetData() const;
    // TARN_ERR_NO_MEMORY on an empty handle.
    [[nodiscard]] u32 SetDirty();
    // Gives the reference back; a failed eviction on the way is reported, not returned
    // (the block stays cached and dirty for the next flush).
    void Release();
    api::ILog* GetLog() const;
    CUnixBlock* GetBlock() const { return m_pBlock; }
    bool IsEmpty() const { return m_pBlock == nullptr; }

private:
    [[nodiscard]] u32 Drop();

    CUnixBlock* m_pBlock = nullptr;
};

}  // namespace TARN

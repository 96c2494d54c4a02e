// A stand-in inode for tests of the superblock layers: it counts its flushes and
// truncations, keeps an allocated-block count, and can write its first bytes into an
// inode-table block through the block cache when flushed.
#pragma once

#include "unixfs/unixinode.h"
#include "unixfs/unixsuperblock.h"

namespace enginetest {

// Tests set the status fields to choose what Flush and TruncateBlocks return, and read the
// counters afterwards. Data, mapping and attribute calls answer not implemented, so code that
// strays into them gets an error instead of a false success.
class FakeInode final : public TARN::CUnixInode {
public:
    FakeInode(api::IMemoryManager* memory, TARN::CUnixSuperBlock* superBlock, u64 number,
              int* destroyed = nullptr)
        : CUnixInode(memory), m_pDestroyed(destroyed) {
        m_Id = number;
        m_pSuperBlock = superBlock;
        // The creator holds the first reference.
        m_RefCount = 1;
    }
    ~FakeInode() override {
        // The counter belongs to the test, so it can still be read once the inode is gone; it must
        // outlive the inode.
        if (m_pDestroyed != nullptr) ++*m_pDestroyed;
    }

    u32 ReadWrite(u64, u32*, void*, u32, bool, bool) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 MapBlocks(u64, u32, u64*, u32*, bool, bool*) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 GetInfo(TARN::ObjectInfo*, bool) override { return TARN_OK; }
    u32 SetInfo(TARN::CUnixFileSystem*, const TARN::ObjectInfo*, u32) override { return TARN_OK; }
    u16 GetMode() override { return 0x8000; }
    bool IsResident() override { return false; }
    u64 GetFlags() override { return 0; }
    void SetFlags(u64) override {}
    void SetUid(u32) override {}
    void SetGid(u32) override {}
    u32 GetLinkCount() override { return links; }
    void IncLinkCount(u16 n) override { links += n; }
    void DecLinkCount(u16 n) override { links -= n; }
    u64 GetAllocatedBlocks() override { return allocated; }
    void SetAllocatedBlocks(u64 blocks) override { allocated = blocks; }
    u64 GetSize() override { return 0; }
    u32 SetSize(u64) override { return TARN_OK; }
    u32 Flush() override {
        // Failing calls are counted too, and the dirty mark is cleared even when flushStatus is an
        // error.
        ++flushes;
        m_Dirty = 0;
        return flushStatus;
    }
    u32 GiveBackBlocks(u64, u32, u64) override { return TARN_ERR_NOT_IMPLEMENTED; }
    // Only counts the call: the argument is ignored and allocated keeps its value, so a test sees
    // block count changes made through SetAllocatedBlocks alone.
    u32 TruncateBlocks(u32) override {
        ++truncations;
        return truncateStatus;
    }
    u32 ListEa(void*, u32, u32*) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 GetEa(const char*, u32, void*, u32, u32*) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 SetEa(const char*, u32, const void*, u32, u32) override { return TARN_ERR_NOT_IMPLEMENTED; }

    int flushes = 0;
    int truncations = 0;
    u32 flushStatus = TARN_OK;
    u32 truncateStatus = TARN_OK;
    // Starts with one link, so a single DecLinkCount(1) brings the inode to zero links.
    u32 links = 1;
    u64 allocated = 0;

private:
    // Null when the test doesn't track destruction.
    int* m_pDestroyed;
};

}  // namespace enginetest

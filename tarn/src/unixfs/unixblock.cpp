// A cached metadata block (buffer, dirty flag, references) and the handle that holds one.
#include "unixfs/unixblock.h"

#include "tarn/report.h"
#include "unixfs/unixsuperblock.h"

namespace TARN {

// Ties the life of a cached block to its superblock: loading fills a buffer and takes the first
// reference, changes of the dirty flag put the block on or off the superblock's dirty list, and
// destruction writes back what is still unsaved. A handle holds one counted reference. When the
// last one goes, ReleaseBlock of the superblock decides about the block, which may no longer exist
// afterwards. The count is a plain integer with no lock of its own.
static constexpr const char kSourceTag[] = "unixfs\\unixblock";

CUnixBlock::CUnixBlock(api::IMemoryManager* manager)
    : UMemBased(manager), m_pNewer(this), m_pOlder(this) {}

CUnixBlock::~CUnixBlock() {
    if (m_pSuperBlock != nullptr) {
        // A read-only volume keeps its dirty blocks dirty: there is nothing to write to.
        if (m_Dirty != 0 && m_pData != nullptr && !m_pSuperBlock->IsReadOnly()) {
            u32 status = Flush();
            (void)status;  // reported by Flush; the destruction goes on
        }
        if (OnReleasedList()) m_pSuperBlock->UnlinkReleased(this);
        // After a failed write, or on a read-only volume, the block is still dirty here; this
        // takes it off the superblock's dirty list, which would otherwise point to freed memory.
        SetDirty(false);
    }
    m_pMemoryManager->Free(m_pData);
    m_pData = nullptr;
}

// A failure after the binding leaves m_pSuperBlock and perhaps a buffer set, with the count at 0;
// the destructor deals with them, so the caller has only to destroy the object.
u32 CUnixBlock::Load(CUnixSuperBlock* superBlock, u64 block, bool isNew) {
    if (superBlock == nullptr || superBlock->GetBlockSize() == 0)
        return TARN_REPORT(superBlock ? superBlock->GetLog() : nullptr, TARN_ERR_BAD_PARAMS);
    api::ILog* log = superBlock->GetLog();
    m_Block = block;
    m_pSuperBlock = superBlock;
    m_pData = static_cast<u8*>(m_pMemoryManager->Alloc(superBlock->GetBlockSize(), TARN_ALLOC_ZERO));
    if (m_pData == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    if (!isNew) {
        u32 status = superBlock->ReadBlocks(block, m_pData, 1);
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    m_RefCount = 1;
    // Needs m_pSuperBlock set, or the new block would be flagged but not linked as dirty.
    SetDirty(isNew);
    return TARN_OK;
}

// data must hold a whole block; the buffer is not zeroed because the copy overwrites all of it.
u32 CUnixBlock::LoadCopy(CUnixSuperBlock* superBlock, u64 block, const u8* data) {
    m_Block = block;
    m_pSuperBlock = superBlock;
    m_pData = static_cast<u8*>(m_pMemoryManager->Alloc(superBlock->GetBlockSize(), 0));
    if (m_pData == nullptr) return TARN_REPORT(superBlock->GetLog(), TARN_ERR_NO_MEMORY);
    m_pMemoryManager->Memcpy(m_pData, data, superBlock->GetBlockSize());
    m_RefCount = 1;
    return TARN_OK;
}

u32 CUnixBlock::Flush() {
    if (m_Dirty == 0 || m_pData == nullptr || m_pSuperBlock == nullptr) return TARN_OK;
    u32 status = m_pSuperBlock->WriteBlocks(m_Block, m_pData, 1);
    // The block stays dirty and listed, so a later flush tries again.
    if (status != TARN_OK) return TARN_REPORT(m_pSuperBlock->GetLog(), status);
    SetDirty(false);
    return TARN_OK;
}

void CUnixBlock::SetDirty(bool dirty) {
    u8 now = dirty ? 1 : 0;
    // Only a real change reaches the superblock, so marking a dirty block again does not link it
    // twice.
    if (now == m_Dirty) return;
    m_Dirty = now;
    if (m_pSuperBlock == nullptr) return;
    if (dirty) m_pSuperBlock->LinkDirty(this);
    else m_pSuperBlock->UnlinkDirty(this);
}

u32 CBlockHandle::Get(CUnixSuperBlock* superBlock, u64 block, bool isNew) {
    u32 status = Drop();
    if (status != TARN_OK) return TARN_REPORT(superBlock ? superBlock->GetLog() : nullptr, status);
    if (superBlock == nullptr) return TARN_REPORT(nullptr, TARN_ERR_BAD_PARAMS);
    CUnixBlock* held = nullptr;
    status = superBlock->GetBlock(block, &held, isNew);
    if (status != TARN_OK) return TARN_REPORT(superBlock->GetLog(), status);
    m_pBlock = held;
    return TARN_OK;
}

u32 CBlockHandle::GetAhead(CUnixSuperBlock* superBlock, u64 block, u32 readAhead) {
    u32 status = Drop();
    if (status != TARN_OK) return TARN_REPORT(superBlock ? superBlock->GetLog() : nullptr, status);
    if (superBlock == nullptr) return TARN_REPORT(nullptr, TARN_ERR_BAD_PARAMS);
    CUnixBlock* held = nullptr;
    status = superBlock->GetBlockAhead(block, readAhead, &held);
    if (status != TARN_OK) return TARN_REPORT(superBlock->GetLog(), status);
    m_pBlock = held;
    return TARN_OK;
}

u8* CBlockHandle::GetData() const { return m_pBlock != nullptr ? m_pBlock->GetData() : nullptr; }

u32 CBlockHandle::SetDirty() {
    if (m_pBlock == nullptr) return TARN_REPORT(nullptr, TARN_ERR_NO_MEMORY);
    m_pBlock->SetDirty(true);
    return TARN_OK;
}

void CBlockHandle::Release() {
    u32 status = Drop();
    (void)status;  // reported where the eviction failed; the block stays cached and dirty
}

api::ILog* CBlockHandle::GetLog() const {
    return m_pBlock != nullptr ? m_pBlock->m_pSuperBlock->GetLog() : nullptr;
}

u32 CBlockHandle::Drop() {
    CUnixBlock* block = m_pBlock;
    if (block == nullptr) return TARN_OK;
    // Emptied before anything can fail, so a second Drop, such as the destructor's, cannot give
    // the same reference back twice.
    m_pBlock = nullptr;
    // Decrementing 0 would wrap to 0xFFFFFFFF, and the block would not be released.
    if (block->m_RefCount == 0) return TARN_REPORT(block->m_pSuperBlock->GetLog(), TARN_ERR_BAD_PARAMS);
    if (--block->m_RefCount != 0) return TARN_OK;
    // The release may evict the block itself, also when the eviction's write-back fails.
    CUnixSuperBlock* superBlock = block->m_pSuperBlock;
    u32 status = superBlock->ReleaseBlock(block);
    if (status != TARN_OK) return TARN_REPORT(superBlock->GetLog(), status);
    return TARN_OK;
}

}  // namespace TARN

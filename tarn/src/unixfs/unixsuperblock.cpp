// Whole-block device I/O and the metadata block cache of a volume: the sorted index of
// cached blocks, the released list with its limit, write-back of dirty runs, flush and
// teardown.
#include "unixfs/unixsuperblock.h"

#include "tarn/report.h"
#include "unixfs/unixblock.h"
#include "unixfs/unixinode.h"

namespace TARN {

static constexpr const char kSourceTag[] = "unixfs\\unixsuperblock";

static CUnixBlock* AsBlock(ICacheable* entry) { return static_cast<CUnixBlock*>(entry); }

CUnixSuperBlock::CUnixSuperBlock(api::IMemoryManager* manager, api::ILog* log)
    : UMemBased(manager), m_pLog(log) {
    m_pBlockCache = CObjectCache::Create(manager, log);
    m_pInodeCache = CObjectCache::Create(manager, log);
}

CUnixSuperBlock::~CUnixSuperBlock() { TearDown(); }

u32 CUnixSuperBlock::CheckCaches() {
    if (m_pBlockCache == nullptr || m_pInodeCache == nullptr)
        return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    return TARN_OK;
}

bool CUnixSuperBlock::IsReadOnly() {
    return m_ReadOnly != 0 || (m_pDevice != nullptr && m_pDevice->IsReadOnly());
}

u32 CUnixSuperBlock::CheckRun(u64 first, u32 count, u32* bytes) {
    if (m_pDevice == nullptr || m_BlockSize == 0) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u64 length = static_cast<u64>(count) * m_BlockSize;
    if (length > 0xFFFFFFFFull) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    // Checked in blocks, so that a wild block number cannot wrap the byte offset back
    // inside the device.
    u64 deviceBlocks = m_pDevice->GetSize() / m_BlockSize;
    if (first > deviceBlocks || count > deviceBlocks - first)
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    *bytes = static_cast<u32>(length);
    return TARN_OK;
}

u32 CUnixSuperBlock::ReadBlocks(u64 first, void* buffer, u32 count) {
    u32 bytes = 0;
    u32 status = CheckRun(first, count, &bytes);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (buffer == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u64 offset = first * m_BlockSize;
    status = m_pDevice->Read(&offset, buffer, bytes, 0);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CUnixSuperBlock::ReadBlocksCached(u64 first, void* buffer, u32 count) {
    u32 status = ReadBlocks(first, buffer, count);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (m_pBlockCache == nullptr || m_DirtyBlocks == 0) return TARN_OK;
    ICacheable* entry = nullptr;
    u32 index = m_pBlockCache->Find(first, &entry);
    if (index == CObjectCache::kNoIndex) return TARN_OK;
    for (u32 i = index; i < m_pBlockCache->GetCount(); ++i) {
        CUnixBlock* block = AsBlock(m_pBlockCache->At(i));
        u64 id = block->GetId();
        if (id - first >= count) break;
        if (block->IsDirty())
            m_pMemoryManager->Memcpy(static_cast<u8*>(buffer) + (id - first) * m_BlockSize, block->GetData(), m_BlockSize);
    }
    return TARN_OK;
}

u32 CUnixSuperBlock::WriteBlocks(u64 first, const void* buffer, u32 count) {
    if (IsReadOnly()) return TARN_REPORT(m_pLog, TARN_ERR_READ_ONLY);
    u32 bytes = 0;
    u32 status = CheckRun(first, count, &bytes);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (buffer == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    // Cached copies take the new data (their dirty flags stay), so that readers through
    // the cache see what was written.
    if (m_pBlockCache != nullptr && count != 0) {
        ICacheable* entry = nullptr;
        u32 index = m_pBlockCache->Find(first, &entry);
        if (index != CObjectCache::kNoIndex) {
            for (u32 i = index; i < m_pBlockCache->GetCount(); ++i) {
                CUnixBlock* block = AsBlock(m_pBlockCache->At(i));
                u64 id = block->GetId();
                if (id >= first + count) break;
                const u8* source = static_cast<const u8*>(buffer) + (id - first) * m_BlockSize;
                if (block->GetData() != source)
                    m_pMemoryManager->Memcpy(block->GetData(), source, m_BlockSize);
            }
        }
    }
    status = WriteDevice(first, buffer, count);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CUnixSuperBlock::WriteDevice(u64 first, const void* buffer, u32 count) {
    if (IsReadOnly()) return TARN_REPORT(m_pLog, TARN_ERR_READ_ONLY);
    u32 bytes = 0;
    u32 status = CheckRun(first, count, &bytes);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (m_WindowCount != 0 && first < m_WindowFirst + m_WindowCount && m_WindowFirst < first + count)
        m_WindowCount = 0;
    u64 offset = first * m_BlockSize;
    status = m_pDevice->Write(&offset, buffer, bytes, 0);
    for (u32 i = 0; i < kDiskCopies; ++i) {
        u64 block = m_DiskCopyBlock[i];
        if (m_DiskCopyUse[i] == 0 || block < first || block - first >= count) continue;
        // A failed write may have left any part of its blocks on the device.
        if (status != TARN_OK) m_DiskCopyUse[i] = 0;
        else m_pMemoryManager->Memcpy(m_pDiskCopies + static_cast<u64>(i) * m_DiskCopyBytes,
                                      static_cast<const u8*>(buffer) + (block - first) * m_BlockSize, m_BlockSize);
    }
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CUnixSuperBlock::ReadDiskBlock(u64 block, u8* buffer) {
    if (buffer == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (m_pDiskCopies != nullptr && m_DiskCopyBytes == m_BlockSize) {
        for (u32 i = 0; i < kDiskCopies; ++i) {
            if (m_DiskCopyUse[i] == 0 || m_DiskCopyBlock[i] != block) continue;
            m_DiskCopyUse[i] = TickDiskCopyClock();
            m_pMemoryManager->Memcpy(buffer, m_pDiskCopies + static_cast<u64>(i) * m_DiskCopyBytes, m_BlockSize);
            return TARN_OK;
        }
    }
    u32 status = ReadBlocks(block, buffer, 1);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    // Kept in the slot used least lately. Without memory for the copies the block is
    // simply read each time.
    if (m_DiskCopyBytes != m_BlockSize) {
        m_pMemoryManager->Free(m_pDiskCopies);
        m_pDiskCopies = static_cast<u8*>(m_pMemoryManager->Alloc(kDiskCopies * m_BlockSize, 0));
        m_DiskCopyBytes = m_pDiskCopies != nullptr ? m_BlockSize : 0;
        DropDiskCopies();
    }
    if (m_pDiskCopies == nullptr) return TARN_OK;
    u32 slot = 0;
    for (u32 i = 1; i < kDiskCopies; ++i)
        if (m_DiskCopyUse[i] < m_DiskCopyUse[slot]) slot = i;
    m_pMemoryManager->Memcpy(m_pDiskCopies + static_cast<u64>(slot) * m_DiskCopyBytes, buffer, m_BlockSize);
    m_DiskCopyBlock[slot] = block;
    m_DiskCopyUse[slot] = TickDiskCopyClock();
    return TARN_OK;
}

void CUnixSuperBlock::DropDiskCopies() {
    for (u32 i = 0; i < kDiskCopies; ++i) m_DiskCopyUse[i] = 0;
    // The window is a disk copy too, and the block cache may take blocks from it.
    m_WindowCount = 0;
}

void CUnixSuperBlock::DropDiskCopiesOf(u64 offset, u64 length) {
    if (length == 0) return;
    if (m_BlockSize == 0) {
        DropDiskCopies();
        return;
    }
    u64 first = offset / m_BlockSize;
    u64 last = (offset + length - 1) / m_BlockSize;
    for (u32 i = 0; i < kDiskCopies; ++i)
        if (m_DiskCopyBlock[i] >= first && m_DiskCopyBlock[i] <= last) m_DiskCopyUse[i] = 0;
}

u32 CUnixSuperBlock::GetBlock(u64 block, CUnixBlock** out, bool isNew) {
    if (out == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    *out = nullptr;
    u32 status = CheckCaches();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);

    ICacheable* entry = nullptr;
    u32 index = m_pBlockCache->Find(block, &entry);
    if (entry != nullptr && entry->GetId() == block) {
        CUnixBlock* cached = AsBlock(entry);
        if (isNew) {
            m_pMemoryManager->Memset(cached->m_pData, 0, m_BlockSize);
            // A block made anew leaves the dirty list it was moved to for its old contents
            // (file data of a block freed since) for its class's.
            if (cached->m_ListOverride != CUnixBlock::kNotListed) cached->SetDirty(false);
            cached->SetDirty(true);
        }
        if (cached->m_RefCount == 0) UnlinkReleased(cached);
        ++cached->m_RefCount;
        *out = cached;
        return TARN_OK;
    }

    u32 bytes = 0;
    status = CheckRun(block, 1, &bytes);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    // A block a look has just read (a listing's record, then the open of that file) comes
    // from the window, not from the device a second time.
    if (const u8* seen = isNew ? nullptr : WindowData(block)) {
        status = CacheCopy(block, seen, out);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        return TARN_OK;
    }
    auto* loaded = new (m_pMemoryManager, TARN_ALLOC_ZERO) CUnixBlock(m_pMemoryManager);
    if (loaded == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    status = loaded->Load(this, block, isNew);
    if (status == TARN_OK)
        status = entry != nullptr ? m_pBlockCache->InsertAt(loaded, index)
                                  : m_pBlockCache->Append(loaded);
    if (status != TARN_OK) {
        // Nothing of a failed load is cached or written.
        loaded->SetDirty(false);
        delete loaded;
        return TARN_REPORT(m_pLog, status);
    }
    *out = loaded;
    return TARN_OK;
}

u32 CUnixSuperBlock::GetBlockAhead(u64 block, u32 readAhead, CUnixBlock** out) {
    if (out == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    *out = nullptr;
    u32 status = CheckCaches();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    ICacheable* entry = nullptr;
    (void)m_pBlockCache->Find(block, &entry);
    // Up to the next cached block: a hit, a run of one, or a block off the device (GetBlock
    // reports it) reads the block alone (GetBlock copies it from the window when it is there).
    u32 run = AheadRun(block, readAhead, entry != nullptr ? entry->GetId() : ~0ull);
    u8* buffer = nullptr;
    if (run > 1) buffer = static_cast<u8*>(m_pMemoryManager->Alloc(run * m_BlockSize, 0));
    if (buffer != nullptr && ReadBlocks(block, buffer, run) != TARN_OK) {
        m_pMemoryManager->Free(buffer);
        buffer = nullptr;
    }
    if (buffer == nullptr) {
        status = GetBlock(block, out, false);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        return TARN_OK;
    }
    // The block itself first, held, so that no eviction the read-ahead causes can take it.
    status = CacheCopy(block, buffer, out);
    if (status == TARN_OK) {
        for (u32 i = 1; i < run; ++i) {
            CUnixBlock* ahead = nullptr;
            if (CacheCopy(block + i, buffer + static_cast<u64>(i) * m_BlockSize, &ahead) != TARN_OK) break;
            ahead->m_RefCount = 0;
            // An eviction this causes that fails to write its block back is reported there;
            // that block stays cached and dirty.
            (void)ReleaseBlock(ahead);
        }
    }
    m_pMemoryManager->Free(buffer);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CUnixSuperBlock::PeekBlock(u64 block, u32 readAhead, const u8** data) {
    if (data == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    *data = nullptr;
    u32 status = CheckCaches();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    ICacheable* entry = nullptr;
    (void)m_pBlockCache->Find(block, &entry);
    if (entry != nullptr && entry->GetId() == block) {
        *data = AsBlock(entry)->GetData();
        return TARN_OK;
    }
    if (const u8* seen = WindowData(block)) {
        *data = seen;
        return TARN_OK;
    }
    u32 bytes = 0;
    status = CheckRun(block, 1, &bytes);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u32 run = AheadRun(block, readAhead, ~0ull);
    m_WindowCount = 0;
    if (m_WindowCapacity < run * m_BlockSize) {
        m_pMemoryManager->Free(m_pWindow);
        m_WindowCapacity = 0;
        m_pWindow = static_cast<u8*>(m_pMemoryManager->Alloc(run * m_BlockSize, 0));
        if (m_pWindow == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
        m_WindowCapacity = run * m_BlockSize;
    }
    // A failing run read is tried again as the one block.
    if (run > 1 && ReadBlocks(block, m_pWindow, run) != TARN_OK) run = 1;
    if (run == 1) {
        status = ReadBlocks(block, m_pWindow, 1);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    m_WindowFirst = block;
    m_WindowCount = run;
    *data = m_pWindow;
    return TARN_OK;
}

const u8* CUnixSuperBlock::WindowData(u64 block) const {
    if (m_WindowCount == 0 || block < m_WindowFirst || block - m_WindowFirst >= m_WindowCount) return nullptr;
    return m_pWindow + (block - m_WindowFirst) * m_BlockSize;
}

u32 CUnixSuperBlock::AheadRun(u64 block, u32 readAhead, u64 stop) const {
    if (m_pDevice == nullptr || m_BlockSize == 0) return 0;
    u64 deviceBlocks = m_pDevice->GetSize() / m_BlockSize;
    if (block >= deviceBlocks || stop <= block) return 0;
    u64 run = readAhead == 0 ? 1 : readAhead;
    if (run > kReadAheadBytes / m_BlockSize) run = kReadAheadBytes / m_BlockSize;
    if (run == 0) run = 1;
    if (run > deviceBlocks - block) run = deviceBlocks - block;
    if (run > stop - block) run = stop - block;
    return static_cast<u32>(run);
}

u32 CUnixSuperBlock::CacheCopy(u64 block, const u8* data, CUnixBlock** out) {
    ICacheable* entry = nullptr;
    u32 index = m_pBlockCache->Find(block, &entry);
    if (entry != nullptr && entry->GetId() == block) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    auto* made = new (m_pMemoryManager, TARN_ALLOC_ZERO) CUnixBlock(m_pMemoryManager);
    if (made == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    u32 status = made->LoadCopy(this, block, data);
    if (status == TARN_OK)
        status = entry != nullptr ? m_pBlockCache->InsertAt(made, index) : m_pBlockCache->Append(made);
    if (status != TARN_OK) {
        delete made;
        return TARN_REPORT(m_pLog, status);
    }
    *out = made;
    return TARN_OK;
}

void CUnixSuperBlock::LinkReleased(CUnixBlock* block) {
    block->m_pOlder = m_pReleasedNewest;
    block->m_pNewer = nullptr;
    if (m_pReleasedNewest != nullptr) m_pReleasedNewest->m_pNewer = block;
    else m_pReleasedOldest = block;
    m_pReleasedNewest = block;
    ++m_ReleasedCount;
}

void CUnixSuperBlock::SetCacheBytes(u64 bytes) {
    const u64 each = static_cast<u64>(m_BlockSize) + sizeof(CUnixBlock) + sizeof(void*) * 2;
    u64 blocks = bytes / each;
    if (blocks < kLeastReleased) blocks = kLeastReleased;
    if (blocks > kReleasedLimit) blocks = kReleasedLimit;
    SetReleasedLimit(static_cast<u32>(blocks));
    for (CUnixBlock* block = m_pReleasedOldest; block != nullptr && m_ReleasedCount >= m_ReleasedLimit;) {
        CUnixBlock* newer = block->m_pNewer;
        if (!block->IsDirty()) DestroyBlock(block, false);
        block = newer;
    }
}

void CUnixSuperBlock::UnlinkReleased(CUnixBlock* block) {
    if (!block->OnReleasedList()) return;
    if (block->m_pNewer != nullptr) block->m_pNewer->m_pOlder = block->m_pOlder;
    else m_pReleasedNewest = block->m_pOlder;
    if (block->m_pOlder != nullptr) block->m_pOlder->m_pNewer = block->m_pNewer;
    else m_pReleasedOldest = block->m_pNewer;
    block->m_pNewer = block;
    block->m_pOlder = block;
    --m_ReleasedCount;
}

u32 CUnixSuperBlock::ReleaseBlock(CUnixBlock* block) {
    if (block == nullptr || block->m_RefCount != 0 || block->OnReleasedList())
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    LinkReleased(block);
    // The write-back an eviction starts may release blocks too; they wait for its end.
    if (m_ReleasedCount < m_ReleasedLimit || m_Evicting != 0) return TARN_OK;

    CUnixBlock* oldest = m_pReleasedOldest;
    ICacheable* entry = nullptr;
    u32 index = m_pBlockCache->Find(oldest->GetId(), &entry);
    if (entry != oldest) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    m_Evicting = 1;
    u32 status = WriteBackForEviction(index, oldest);
    m_Evicting = 0;
    // A failed piece elsewhere in the run leaves those neighbours dirty for the next
    // flush; the evicted block goes as soon as its own data is on the device.
    if (!oldest->IsDirty()) DestroyBlock(oldest, false);
    // Blocks the write-back released beyond the limit go too, while they are clean.
    while (m_ReleasedCount >= m_ReleasedLimit && m_pReleasedOldest != nullptr && !m_pReleasedOldest->IsDirty())
        DestroyBlock(m_pReleasedOldest, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CUnixSuperBlock::WriteBackForEviction(u32 index, CUnixBlock*) { return WriteBackBlock(index); }

bool CUnixSuperBlock::HoldsDirtyBlock() {
    for (u8 list = 0; list < kDirtyLists; ++list) {
        for (CUnixBlock* block = m_pDirtyHead[list]; block != nullptr; block = block->m_pDirtyNext)
            if (block->GetRefCount() != 0) return true;
    }
    return false;
}

u32 CUnixSuperBlock::WriteBackBlock(u32 index) {
    CUnixBlock* block = AsBlock(m_pBlockCache->At(index));
    if (block == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u64 id = block->GetId();
    u32 last = index;
    for (u32 i = index + 1, k = 1; i < m_pBlockCache->GetCount(); ++i, ++k) {
        CUnixBlock* next = AsBlock(m_pBlockCache->At(i));
        if (!next->IsDirty() || next->GetId() != id + k) break;
        last = i;
    }
    u32 first = index;
    for (u32 i = index, k = 1; i > 0; --i, ++k) {
        CUnixBlock* previous = AsBlock(m_pBlockCache->At(i - 1));
        if (!previous->IsDirty() || id < k || previous->GetId() != id - k) break;
        first = i - 1;
    }
    if (first == last && !block->IsDirty()) return TARN_OK;
    u32 status = WriteCachedRun(first, last - first + 1);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CUnixSuperBlock::WriteCachedRun(u32 first, u32 count) {
    if (count == 1) {
        u32 status = AsBlock(m_pBlockCache->At(first))->Flush();
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        return TARN_OK;
    }
    u32 piece = kWriteBackPieceBytes / m_BlockSize;
    if (piece == 0) piece = 1;
    if (piece > count) piece = count;
    u32 result = TARN_OK;
    u8* bounce = static_cast<u8*>(m_pMemoryManager->Alloc(piece * m_BlockSize, 0));
    if (bounce == nullptr) {
        // No memory for the bounce buffer: the blocks still go out, one write each.
        for (u32 i = 0; i < count; ++i) {
            u32 status = AsBlock(m_pBlockCache->At(first + i))->Flush();
            if (status != TARN_OK && result == TARN_OK) result = status;
        }
        if (result != TARN_OK) return TARN_REPORT(m_pLog, result);
        return TARN_OK;
    }
    for (u32 done = 0; done < count; done += piece) {
        u32 n = count - done < piece ? count - done : piece;
        for (u32 i = 0; i < n; ++i)
            m_pMemoryManager->Memcpy(bounce + static_cast<u64>(i) * m_BlockSize,
                                     AsBlock(m_pBlockCache->At(first + done + i))->GetData(),
                                     m_BlockSize);
        // The bounce buffer holds the cached blocks' own data: straight to the device.
        u32 status = WriteDevice(AsBlock(m_pBlockCache->At(first + done))->GetId(), bounce, n);
        if (status == TARN_OK) {
            for (u32 i = 0; i < n; ++i) AsBlock(m_pBlockCache->At(first + done + i))->SetDirty(false);
        } else if (result == TARN_OK) {
            result = status;
        }
    }
    m_pMemoryManager->Free(bounce);
    if (result != TARN_OK) return TARN_REPORT(m_pLog, result);
    return TARN_OK;
}

void CUnixSuperBlock::DestroyBlock(CUnixBlock* block, bool discard) {
    if (discard) block->SetDirty(false);
    UnlinkReleased(block);
    m_pBlockCache->Remove(block);
    delete block;
}

u32 CUnixSuperBlock::DropBlocks(u64 first, u32 count) {
    if (m_pBlockCache == nullptr || count == 0) return TARN_OK;
    ICacheable* entry = nullptr;
    u32 index = m_pBlockCache->Find(first, &entry);
    if (index == CObjectCache::kNoIndex) return TARN_OK;
    // The cached blocks of the run are the entries from index on with ids below the end.
    u32 end = index;
    while (end < m_pBlockCache->GetCount() && m_pBlockCache->At(end)->GetId() - first < count) {
        if (AsBlock(m_pBlockCache->At(end))->GetRefCount() != 0) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
        ++end;
    }
    while (end > index) DestroyBlock(AsBlock(m_pBlockCache->At(--end)), true);
    return TARN_OK;
}

void CUnixSuperBlock::DiscardDirty(u64 first, u32 count, u8 listClass) {
    if (m_pBlockCache == nullptr || count == 0 || listClass >= kDirtyLists || m_DirtyCount[listClass] == 0) return;
    ICacheable* entry = nullptr;
    u32 index = m_pBlockCache->Find(first, &entry);
    if (index == CObjectCache::kNoIndex) return;
    u32 end = index;
    while (end < m_pBlockCache->GetCount() && m_pBlockCache->At(end)->GetId() - first < count) ++end;
    for (u32 i = end; i > index; --i) {
        CUnixBlock* block = AsBlock(m_pBlockCache->At(i - 1));
        if (block->m_DirtyList == listClass && block->GetRefCount() == 0) DestroyBlock(block, true);
    }
}

u32 CUnixSuperBlock::EmptyBlockCache() {
    if (m_pBlockCache == nullptr) return TARN_OK;
    u32 result = TARN_OK;
    // From the end, so that removal never moves an entry still to be visited.
    for (u32 i = m_pBlockCache->GetCount(); i > 0; --i) {
        CUnixBlock* block = AsBlock(m_pBlockCache->At(i - 1));
        if (block->GetRefCount() != 0) {
            if (result == TARN_OK) result = TARN_ERR_BAD_PARAMS;
            continue;
        }
        if (block->IsDirty() && !IsReadOnly()) {
            u32 status = block->Flush();
            if (status != TARN_OK && result == TARN_OK) result = status;
        }
        DestroyBlock(block, true);
    }
    if (result != TARN_OK) return TARN_REPORT(m_pLog, result);
    return TARN_OK;
}

u32 CUnixSuperBlock::FlushInodes() {
    if (m_pInodeCache == nullptr) return TARN_OK;
    u32 result = TARN_OK;
    for (u32 i = 0; i < m_pInodeCache->GetCount(); ++i) {
        u32 status = static_cast<CUnixInode*>(m_pInodeCache->At(i))->Flush();
        if (status != TARN_OK && result == TARN_OK) result = status;
    }
    if (result != TARN_OK) return TARN_REPORT(m_pLog, result);
    return TARN_OK;
}

u8 CUnixSuperBlock::ClassifyBlock(u64) { return 0; }

u8 CUnixSuperBlock::ClassOf(CUnixBlock* block) {
    if (block->m_Class != CUnixBlock::kClassUnknown) return block->m_Class;
    u8 found = ClassifyBlock(block->GetId());
    if (found >= kDirtyUnsettled) found = 0;
    if (m_Loaded != 0) block->m_Class = found;
    return found;
}

void CUnixSuperBlock::LinkDirty(CUnixBlock* block) {
    if (block->m_DirtyList != CUnixBlock::kNotListed) return;
    u8 list = m_Loaded == 0                                       ? kDirtyUnsettled
              : block->m_ListOverride != CUnixBlock::kNotListed ? block->m_ListOverride
                                                                : ClassOf(block);
    block->m_DirtyList = list;
    block->m_pDirtyPrev = nullptr;
    block->m_pDirtyNext = m_pDirtyHead[list];
    if (m_pDirtyHead[list] != nullptr) m_pDirtyHead[list]->m_pDirtyPrev = block;
    m_pDirtyHead[list] = block;
    ++m_DirtyBlocks;
    ++m_DirtyCount[list];
}

void CUnixSuperBlock::UnlinkDirty(CUnixBlock* block) {
    u8 list = block->m_DirtyList;
    if (list == CUnixBlock::kNotListed) return;
    if (block->m_pDirtyPrev != nullptr) block->m_pDirtyPrev->m_pDirtyNext = block->m_pDirtyNext;
    else m_pDirtyHead[list] = block->m_pDirtyNext;
    if (block->m_pDirtyNext != nullptr) block->m_pDirtyNext->m_pDirtyPrev = block->m_pDirtyPrev;
    block->m_pDirtyNext = nullptr;
    block->m_pDirtyPrev = nullptr;
    block->m_DirtyList = CUnixBlock::kNotListed;
    block->m_ListOverride = CUnixBlock::kNotListed;
    --m_DirtyBlocks;
    --m_DirtyCount[list];
}

CUnixBlock* CUnixSuperBlock::CachedBlock(u64 block) {
    if (m_pBlockCache == nullptr) return nullptr;
    ICacheable* entry = nullptr;
    (void)m_pBlockCache->Find(block, &entry);
    return entry != nullptr && entry->GetId() == block ? AsBlock(entry) : nullptr;
}

void CUnixSuperBlock::MoveDirtyBlock(u64 number, u8 listClass) {
    CUnixBlock* block = CachedBlock(number);
    if (block == nullptr || !block->IsDirty() || m_Loaded == 0 || listClass >= kDirtyUnsettled) return;
    if (block->m_DirtyList == listClass) return;
    UnlinkDirty(block);
    block->m_ListOverride = listClass;
    LinkDirty(block);
}

u8 CUnixSuperBlock::DirtyListOf(u64 number) {
    CUnixBlock* block = CachedBlock(number);
    return block != nullptr ? block->m_DirtyList : kNoDirtyList;
}

// A bottom-up merge sort of the list's chain of next links: each pass merges neighbouring
// ordered runs of width blocks into runs of twice that, until a pass leaves one run. No
// memory and no recursion: a write-back never fails or changes its way for want of memory.
// Block numbers are unique in the cache, so there are no ties.
void CUnixSuperBlock::SortDirtyList(u8 list) {
    CUnixBlock* head = m_pDirtyHead[list];
    // A list in order already (one walked before and not dirtied since) stays as it is.
    CUnixBlock* block = head;
    while (block != nullptr && block->m_pDirtyNext != nullptr && block->m_Block < block->m_pDirtyNext->m_Block)
        block = block->m_pDirtyNext;
    if (block == nullptr || block->m_pDirtyNext == nullptr) return;
    for (u64 width = 1;; width *= 2) {
        CUnixBlock* merged = nullptr;
        CUnixBlock** tail = &merged;
        CUnixBlock* rest = head;
        u32 merges = 0;
        while (rest != nullptr) {
            ++merges;
            // Run a: width blocks from rest (fewer at the end); run b: up to width after it.
            CUnixBlock* a = rest;
            CUnixBlock* b = rest;
            u64 inA = 0;
            while (inA < width && b != nullptr) {
                b = b->m_pDirtyNext;
                ++inA;
            }
            u64 inB = width;
            while (inA != 0 || (inB != 0 && b != nullptr)) {
                CUnixBlock* taken = nullptr;
                if (inA != 0 && (inB == 0 || b == nullptr || a->m_Block < b->m_Block)) {
                    taken = a;
                    a = a->m_pDirtyNext;
                    --inA;
                } else {
                    taken = b;
                    b = b->m_pDirtyNext;
                    --inB;
                }
                *tail = taken;
                tail = &taken->m_pDirtyNext;
            }
            rest = b;
        }
        *tail = nullptr;
        head = merged;
        if (merges <= 1) break;
    }
    // The back links and the head follow the new order.
    CUnixBlock* previous = nullptr;
    for (block = head; block != nullptr; block = block->m_pDirtyNext) {
        block->m_pDirtyPrev = previous;
        previous = block;
    }
    m_pDirtyHead[list] = head;
}

void CUnixSuperBlock::StartDirtyWalk(u8 blockClass, DirtyWalk* walk) {
    // Blocks dirtied before the load get their class now that it can be known.
    if (m_Loaded != 0) {
        while (m_pDirtyHead[kDirtyUnsettled] != nullptr) {
            CUnixBlock* block = m_pDirtyHead[kDirtyUnsettled];
            UnlinkDirty(block);
            LinkDirty(block);
        }
    }
    walk->blockClass = blockClass;
    bool every = blockClass == CUnixBlock::kClassUnknown;
    for (u8 list = 0; list < kDirtyLists; ++list) {
        walk->next[list] = nullptr;
        if (!every && list != kDirtyUnsettled && list != blockClass) continue;
        SortDirtyList(list);
        walk->next[list] = WalkFrom(walk, list, m_pDirtyHead[list]);
    }
}

CUnixBlock* CUnixSuperBlock::WalkFrom(const DirtyWalk* walk, u8 list, CUnixBlock* block) {
    if (list != kDirtyUnsettled || walk->blockClass == CUnixBlock::kClassUnknown) return block;
    while (block != nullptr && ClassOf(block) != walk->blockClass) block = block->m_pDirtyNext;
    return block;
}

// Each list is in block order, so the lowest of their next blocks is the next of them all.
CUnixBlock* CUnixSuperBlock::NextDirty(DirtyWalk* walk) {
    u8 lowest = kDirtyLists;
    for (u8 list = 0; list < kDirtyLists; ++list) {
        CUnixBlock* block = walk->next[list];
        if (block != nullptr && (lowest == kDirtyLists || block->m_Block < walk->next[lowest]->m_Block))
            lowest = list;
    }
    if (lowest == kDirtyLists) return nullptr;
    CUnixBlock* block = walk->next[lowest];
    // Its next link is taken now: a write-back of the block takes it off the list.
    walk->next[lowest] = WalkFrom(walk, lowest, block->m_pDirtyNext);
    return block;
}

u32 CUnixSuperBlock::WriteBackDirtyBlocks() { return WriteBackDirtyBlocks(CUnixBlock::kClassUnknown); }

// kClassUnknown as blockClass takes every class, in one block order: neighbours of
// different classes go out in one write.
u32 CUnixSuperBlock::WriteBackDirtyBlocks(u8 blockClass) { return WriteBackDirtyBlocks(blockClass, false); }

u32 CUnixSuperBlock::WriteBackDirtyBlocks(u8 blockClass, bool dropWritten) {
    if (m_pBlockCache == nullptr || IsReadOnly()) return TARN_OK;
    DirtyWalk walk;
    StartDirtyWalk(blockClass, &walk);
    u32 result = TARN_OK;
    CUnixBlock* block = NextDirty(&walk);
    while (block != nullptr) {
        // Blocks of consecutive numbers are neighbours in the cache: one device write. The
        // walk is past the run before it is written (a block that fails stays dirty on its
        // list, behind the walk).
        u32 run = 1;
        CUnixBlock* after = NextDirty(&walk);
        while (after != nullptr && after->m_Block == block->m_Block + run) {
            ++run;
            after = NextDirty(&walk);
        }
        ICacheable* entry = nullptr;
        u32 index = m_pBlockCache->Find(block->m_Block, &entry);
        u32 status = entry == block ? WriteCachedRun(index, run) : TARN_ERR_BAD_PARAMS;
        if (status != TARN_OK && result == TARN_OK) result = status;
        // (Not while an eviction runs: the block it evicts must stay until it returns;
        // the written blocks are clean and leave with the released list's oldest.)
        if (dropWritten && entry == block && m_Evicting == 0) {
            // From the run's end, so that a removal never moves an entry still to visit;
            // the walk's next block lies past the run and stays.
            for (u32 i = run; i > 0; --i) {
                CUnixBlock* written = AsBlock(m_pBlockCache->At(index + i - 1));
                if (written != nullptr && !written->IsDirty() && written->GetRefCount() == 0)
                    DestroyBlock(written, false);
            }
        }
        block = after;
    }
    if (result != TARN_OK) return TARN_REPORT(m_pLog, result);
    return TARN_OK;
}

u32 CUnixSuperBlock::VisitDirtyBlocks(u8 blockClass, DirtyVisitor visit, void* context) {
    if (m_pBlockCache == nullptr) return TARN_OK;
    DirtyWalk walk;
    StartDirtyWalk(blockClass, &walk);
    u32 result = TARN_OK;
    for (CUnixBlock* block = NextDirty(&walk); block != nullptr; block = NextDirty(&walk)) {
        bool onDisk = false;
        result = visit(context, block->GetId(), block->GetData(), &onDisk);
        if (onDisk) block->SetDirty(false);
        if (result != TARN_OK) break;
    }
    if (result != TARN_OK) return TARN_REPORT(m_pLog, result);
    return TARN_OK;
}

u32 CUnixSuperBlock::Flush() {
    u32 result = FlushInodes();
    u32 status = WriteBackDirtyBlocks();
    if (result == TARN_OK) result = status;
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CUnixSuperBlock::Flush, dirty = %d",
               static_cast<int>(m_SuperModified));
    if (result != TARN_OK) return TARN_REPORT(m_pLog, result);
    return TARN_OK;
}

void CUnixSuperBlock::TearDown() {
    if (m_TornDown) return;
    m_TornDown = true;
    u32 status = CUnixSuperBlock::Flush();
    (void)status;  // reported by Flush; teardown goes on
    if (m_pInodeCache != nullptr) {
        // Whatever their references: the inodes go with their volume.
        while (m_pInodeCache->GetCount() != 0) {
            auto* inode = static_cast<CUnixInode*>(m_pInodeCache->At(m_pInodeCache->GetCount() - 1));
            m_pInodeCache->Remove(inode);
            delete inode;
        }
    }
    if (m_pBlockCache != nullptr) {
        while (m_pBlockCache->GetCount() != 0)
            DestroyBlock(AsBlock(m_pBlockCache->At(m_pBlockCache->GetCount() - 1)), false);
    }
    m_pMemoryManager->Free(m_pWindow);
    m_pWindow = nullptr;
    m_WindowCapacity = 0;
    m_WindowCount = 0;
    m_pMemoryManager->Free(m_pDiskCopies);
    m_pDiskCopies = nullptr;
    m_DiskCopyBytes = 0;
    DropDiskCopies();
    CObjectCache::Destroy(m_pInodeCache);
    CObjectCache::Destroy(m_pBlockCache);
    m_pInodeCache = nullptr;
    m_pBlockCache = nullptr;
}

}  // namespace TARN

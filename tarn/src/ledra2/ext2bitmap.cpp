// The ext block and inode bitmaps: windows from the groups' bitmap blocks (produced for
// uninitialised groups), marking with the descriptor bookkeeping, the deferred free run,
// searches, and the bitmap checksums.
#include "ledra2/ext2bitmap.h"

#include "ledra2/extsuper.h"
#include "tarn/checksum.h"
#include "tarn/report.h"
#include "unixfs/unixblock.h"

namespace TARN::Ledra2 {

static constexpr const char kSourceTag[] = "ledra2\\ext2bitmap";

namespace {

// The bitmap bytes of an uninitialised group: its first used bits set (the group's own
// metadata at its start), then free bits, then set padding after the group's last bit.
void ProduceGroupBits(const CBitOps& ops, u8* bytes, u32 byteCount, u32 used, u32 validBits) {
    u32 bits = byteCount * 8;
    if (used > bits) used = bits;
    if (validBits > bits) validBits = bits;
    if (used > validBits) used = validBits;
    ops.SetBits(bytes, 0, used);
    ops.ClearBits(bytes, used, validBits - used);
    ops.SetBits(bytes, validBits, bits - validBits);
}

}  // namespace

void CExt2Bitmap::Destroy() {
    delete m_pWnd;
    m_pWnd = nullptr;
    if (m_pChecksumBuffer != nullptr) m_pMemory->Free(m_pChecksumBuffer);
    m_pChecksumBuffer = nullptr;
    if (m_pInvalid != nullptr) m_pMemory->Free(m_pInvalid);
    m_pInvalid = nullptr;
}

bool CExt2Bitmap::IsGroupInvalid(u32 group) const {
    return m_pInvalid != nullptr && group < m_pSuperBlock->GetGroupCount() &&
           (m_pInvalid[group / 8] & (1u << (group % 8))) != 0;
}

bool CExt2Bitmap::ContradictsLayout(u32 group, const u8* bits) const {
    const CBitOps& ops = m_pWnd->Ops();
    if (m_InodeBitmap != 0) {
        // Inodes 1 to 10 are reserved and in use on every volume, whatever s_first_ino.
        if (group != 0) return false;
        u32 reserved = kExtGoodOldFirstIno - 1;
        if (reserved > m_pWnd->GetWindowBits(0)) reserved = m_pWnd->GetWindowBits(0);
        return ops.CountSetBits(bits, 0, reserved) != reserved;
    }
    u64 first = m_pSuperBlock->GetFirstDataBlock() + static_cast<u64>(group) * m_BitsPerGroup;
    u64 end = first + m_pWnd->GetWindowBits(group);
    const CSystemBlocks& system = m_pSuperBlock->GetSystemBlocks();
    for (u32 i = system.FirstEndingAfter(first); i < system.GetCount(); ++i) {
        const SystemRange& range = system.Get(i);
        if (range.first >= end) break;
        u64 from = range.first > first ? range.first : first;
        u64 to = range.end < end ? range.end : end;
        u32 count = static_cast<u32>(to - from);
        if (ops.CountSetBits(bits, static_cast<u32>(from - first), count) != count) return true;
    }
    return false;
}

void CExt2Bitmap::Invalidate(u32 group) {
    if (m_pInvalid == nullptr || group >= m_pSuperBlock->GetGroupCount()) return;
    m_pInvalid[group / 8] = static_cast<u8>(m_pInvalid[group / 8] | (1u << (group % 8)));
    api::ILog* log = m_pSuperBlock->GetLog();
    if (log != nullptr)
        (void)log->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                            m_InodeBitmap != 0
                                ? "Inode bitmap of group %u shows reserved inodes free: nothing of the group is "
                                  "allocated or freed until the volume is checked"
                                : "Block bitmap of group %u shows system blocks free: nothing of the group is "
                                  "allocated or freed until the volume is checked",
                            group);
    m_pSuperBlock->MarkErrors();
}

u64 CExt2Bitmap::FirstDataBlock() const {
    return m_InodeBitmap != 0 ? 0 : m_pSuperBlock->GetFirstDataBlock();
}

u32 CExt2Bitmap::Init(CExtSuperBlock* superBlock, u32 totalBits, u32 bitsPerGroup, bool inodeBitmap) {
    if (superBlock == nullptr) return TARN_REPORT(nullptr, TARN_ERR_BAD_PARAMS);
    api::ILog* log = superBlock->GetLog();
    m_pSuperBlock = superBlock;
    m_pMemory = superBlock->GetMemory();
    m_InodeBitmap = inodeBitmap ? 1 : 0;
    m_BlockSize = superBlock->GetBlockSize();
    m_BitsPerGroup = bitsPerGroup;
    m_Io = {ReadCallback, WriteCallback, CorrectedCallback};
    m_PendingFirst = 0;
    m_PendingCount = 0;
    Destroy();
    m_pWnd = new (m_pMemory) CWndBitmap(m_pMemory, log);
    if (m_pWnd == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    m_pWnd->SetPadWithOnes(true);
    if (bitsPerGroup % 8 != 0 || bitsPerGroup / 8 > m_BlockSize) {
        if (log != nullptr)
            (void)log->ErrorMsg(TARN_ERR_FS_NOT_RECOGNIZED, kSourceTag, __LINE__,
                                "%s per group is %u. It must be multiple of 8",
                                inodeBitmap ? "inodes" : "blocks", bitsPerGroup);
        return TARN_ERR_FS_NOT_RECOGNIZED;
    }
    u32 status = m_pWnd->Init(totalBits, bitsPerGroup / 8, &m_Io, this);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    // Kept for the bitmap checksums: a change of bits never fails for want of memory after
    // the bits have changed.
    m_pChecksumBuffer = static_cast<u8*>(m_pMemory->Alloc(bitsPerGroup / 8 + 1, 0));
    if (m_pChecksumBuffer == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    m_pInvalid = static_cast<u8*>(m_pMemory->Alloc(superBlock->GetGroupCount() / 8 + 1, TARN_ALLOC_ZERO));
    if (m_pInvalid == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    if (m_pWnd->GetWindowCount() != superBlock->GetGroupCount()) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    // The counters from the descriptors; the free total is their sum, so that the two
    // never disagree.
    u32 kind = inodeBitmap ? EXT_DESC_FREE_INODES : EXT_DESC_FREE_BLOCKS;
    u32 total = 0;
    for (u32 g = 0; g < m_pWnd->GetWindowCount(); ++g) {
        u32 free = superBlock->GetDescCount(superBlock->GetGroupDesc(g), kind);
        status = m_pWnd->SetFreeCount(g, free);
        if (status != TARN_OK) return TARN_REPORT(log, TARN_ERR_CORRUPT);
        total += free;
    }
    m_pWnd->SetFreeTotal(total);
    TARN_TRACE(log, TARN_LOG_DUMP, TARN_LEVEL_DUMP, "%s Bitmap: Bits %x, frames %x x %x, free %x",
               inodeBitmap ? "Inode" : "Block", totalBits, m_pWnd->GetWindowCount(), bitsPerGroup / 8, total);
    return TARN_OK;
}

u32 CExt2Bitmap::ReadCallback(void* context, const u64* byteOffset, u32 byteCount, void* buffer) {
    return static_cast<CExt2Bitmap*>(context)->ReadWindow(buffer, byteCount, *byteOffset);
}

u32 CExt2Bitmap::WriteCallback(void* context, const u64* byteOffset, u32 byteCount, const void* buffer) {
    return static_cast<CExt2Bitmap*>(context)->WriteWindow(buffer, byteCount, *byteOffset);
}

void CExt2Bitmap::CorrectedCallback(void* context, u32 window, u32 before, u32 after) {
    auto* self = static_cast<CExt2Bitmap*>(context);
    CExtSuperBlock* sb = self->m_pSuperBlock;
    u8* desc = sb->GetGroupDesc(window);
    if (desc == nullptr) return;
    u32 kind = self->m_InodeBitmap != 0 ? EXT_DESC_FREE_INODES : EXT_DESC_FREE_BLOCKS;
    if (self->IsGroupInvalid(window)) {
        // Nothing of the group counts as free any more, but its descriptor stays as the
        // disk has it for e2fsck: only the superblock's total drops.
        u64 held = sb->GetDescCount(desc, kind);
        if (self->m_InodeBitmap != 0) {
            u32 total = sb->Super()->s_free_inodes_count;
            sb->SetFreeInodesCount(total > held ? static_cast<u32>(total - held) : 0);
        } else {
            u64 total = sb->GetFreeBlocksCount();
            u64 lowered = total > held ? total - held : 0;
            sb->SetFreeBlocksCount(lowered);
            sb->NoteFreeCountCorrection(static_cast<i64>(lowered) - static_cast<i64>(total));
        }
        sb->SetSuperModified();
        return;
    }
    // The descriptor may count freed bits the window has not taken yet: it moves by the
    // counter's correction, inside the group's size.
    i64 held = sb->GetDescCount(desc, kind);
    i64 count = held + static_cast<i64>(after) - static_cast<i64>(before);
    i64 bits = self->m_pWnd->GetWindowBits(window);
    count = count < 0 ? 0 : (count > bits ? bits : count);
    sb->SetDescCount(desc, kind, static_cast<u32>(count));
    if (self->m_InodeBitmap != 0) {
        i64 total = static_cast<i64>(sb->Super()->s_free_inodes_count.get()) + count - held;
        sb->SetFreeInodesCount(total <= 0 ? 0 : (total > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<u32>(total)));
    } else {
        i64 before = static_cast<i64>(sb->GetFreeBlocksCount());
        i64 total = before + count - held;
        if (total < 0) total = 0;
        sb->SetFreeBlocksCount(static_cast<u64>(total));
        sb->NoteFreeCountCorrection(total - before);
    }
    sb->UpdateDescChecksum(window);
    sb->SetSuperModified();
}

template <typename Fn>
u32 CExt2Bitmap::ForEachWindowBlock(u32 byteCount, u64 byteOffset, const char* what, Fn fn) {
    api::ILog* log = m_pSuperBlock->GetLog();
    u32 windowBytes = m_BitsPerGroup / 8;
    if (byteOffset % windowBytes != 0) {
        if (log != nullptr)
            (void)log->ErrorMsg(TARN_ERR_BAD_PARAMS, kSourceTag, __LINE__, "%s bitmap from offset %llx", what,
                                static_cast<unsigned long long>(byteOffset));
        return TARN_ERR_BAD_PARAMS;
    }
    u64 group = byteOffset / windowBytes;
    for (u32 done = 0; done < byteCount; ++group) {
        if (group >= m_pSuperBlock->GetGroupCount()) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
        u32 g = static_cast<u32>(group);
        u64 block = m_InodeBitmap != 0 ? m_pSuperBlock->GetInodeBitmapBlock(g) : m_pSuperBlock->GetBlockBitmapBlock(g);
        CBlockHandle handle;
        u32 status = handle.Get(m_pSuperBlock, block, false);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        u32 n = byteCount - done < windowBytes ? byteCount - done : windowBytes;
        status = fn(g, &handle, done, n);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        done += n;
    }
    return TARN_OK;
}

u32 CExt2Bitmap::ReadWindow(void* buffer, u32 byteCount, u64 byteOffset) {
    u8* out = static_cast<u8*>(buffer);
    u16 uninit = m_InodeBitmap != 0 ? EXT_BG_INODE_UNINIT : EXT_BG_BLOCK_UNINIT;
    u32 kind = m_InodeBitmap != 0 ? EXT_DESC_FREE_INODES : EXT_DESC_FREE_BLOCKS;
    u32 windowBytes = m_BitsPerGroup / 8;
    return ForEachWindowBlock(byteCount, byteOffset, "Reading", [&](u32 g, CBlockHandle* handle, u32 done, u32 n) {
        // Uninitialised flags count only on volumes with descriptor checksums.
        if (!m_pSuperBlock->HasGroupDescCsum() || (m_pSuperBlock->GetGroupFlags(g) & uninit) == 0) {
            if (!IsGroupInvalid(g) && ContradictsLayout(g, handle->GetData())) Invalidate(g);
            if (IsGroupInvalid(g)) {
                FillBytes(out + done, 0xFF, n);
                return static_cast<u32>(TARN_OK);
            }
            m_pMemory->Memcpy(out + done, handle->GetData(), n);
            return static_cast<u32>(TARN_OK);
        }
        u32 validBits = m_pWnd->GetWindowBits(g);
        u32 free = m_pSuperBlock->GetDescCount(m_pSuperBlock->GetGroupDesc(g), kind);
        u32 used = free < validBits ? validBits - free : 0;
        if (m_pSuperBlock->IsReadOnly()) {
            ProduceGroupBits(m_pWnd->Ops(), out + done, n, used, validBits);
            return static_cast<u32>(TARN_OK);
        }
        // The produced bits also go to the group's bitmap block (the flag stays).
        u8* data = handle->GetData();
        FillBytes(data, 0xFF, m_BlockSize);
        ProduceGroupBits(m_pWnd->Ops(), data, windowBytes, used, validBits);
        m_pMemory->Memcpy(out + done, data, n);
        return handle->SetDirty();
    });
}

u32 CExt2Bitmap::WriteWindow(const void* buffer, u32 byteCount, u64 byteOffset) {
    const u8* in = static_cast<const u8*>(buffer);
    return ForEachWindowBlock(byteCount, byteOffset, "Writing", [&](u32 g, CBlockHandle* handle, u32 done, u32 n) {
        // A damaged group's bitmap stays as the disk has it, for e2fsck.
        if (IsGroupInvalid(g)) return static_cast<u32>(TARN_OK);
        m_pMemory->Memcpy(handle->GetData(), in + done, n);
        // A block that now holds the whole group is padded with set bits after it, as
        // ext requires; a group that was uninitialised had no padding on disk.
        if (n >= (m_pWnd->GetWindowBits(g) + 7) / 8) FillBytes(handle->GetData() + n, 0xFF, m_BlockSize - n);
        return handle->SetDirty();
    });
}

u32 CExt2Bitmap::SettlePending() {
    if (m_PendingCount == 0 || m_pWnd == nullptr) return TARN_OK;
    api::ILog* log = m_pSuperBlock->GetLog();
    u32 status = m_pWnd->MarkFree(m_PendingFirst, m_PendingCount, nullptr);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    u32 first = m_PendingFirst;
    u32 count = m_PendingCount;
    m_PendingFirst = 0;
    m_PendingCount = 0;
    status = UpdateChecksums(first, count);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

u32 CExt2Bitmap::Flush() {
    if (m_pWnd == nullptr) return TARN_OK;
    api::ILog* log = m_pSuperBlock->GetLog();
    u32 status = SettlePending();
    if (status != TARN_OK) return TARN_REPORT(log, status);
    if (m_pWnd->IsWindowDirty()) {
        TARN_TRACE(log, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "%sBitmap::Flush", m_InodeBitmap != 0 ? "Inode" : "Block");
        status = m_pWnd->FlushWindow();
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    return TARN_OK;
}

template <typename Fn>
u32 CExt2Bitmap::ForEachGroupPart(u32 position, u32 count, Fn fn) {
    api::ILog* log = m_pSuperBlock->GetLog();
    if (m_pWnd == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    // Inode bitmaps count from inode 1 at bit 0.
    u64 bit = position;
    if (m_InodeBitmap != 0) {
        if (position == 0) return TARN_REPORT(log, TARN_ERR_CORRUPT);
        bit = position - 1ull;
    }
    if (bit + count > m_pWnd->GetTotalBits()) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    u32 at = static_cast<u32>(bit);
    while (count != 0) {
        u32 group = at / m_BitsPerGroup;
        u64 groupEnd = (group + 1) * static_cast<u64>(m_BitsPerGroup);
        u32 inGroup = groupEnd - at < count ? static_cast<u32>(groupEnd - at) : count;
        u32 status = fn(group, at, inGroup);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        at += inGroup;
        count -= inGroup;
    }
    return TARN_OK;
}

u32 CExt2Bitmap::MarkUsed(u32 position, u32 count) {
    api::ILog* log = m_pSuperBlock->GetLog();
    if (count == 0) return TARN_OK;
    u32 status = SettlePending();
    if (status != TARN_OK) return TARN_REPORT(log, status);
    bool alreadyUsed = false;
    // The first part of a run that crosses into a group that then fails (a run spans at
    // most two groups), so that the run is marked all or nothing.
    u32 doneGroup = 0;
    u32 doneBit = 0;
    u32 doneCount = 0;
    status = ForEachGroupPart(position, count, [&](u32 group, u32 bit, u32 n) {
        u32 changed = 0;
        u32 result = MarkUsedInGroup(group, bit, n, &changed);
        if (changed != n) alreadyUsed = true;
        if (result == TARN_OK && changed == n && doneCount == 0) {
            doneGroup = group;
            doneBit = bit;
            doneCount = n;
        }
        return result;
    });
    if (status != TARN_OK) {
        if (doneCount != 0 && !alreadyUsed) UndoUsedInGroup(doneGroup, doneBit, doneCount);
        return TARN_REPORT(log, status);
    }
    // Bits that were already set mean the caller's picture of the bitmap was wrong.
    if (alreadyUsed) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    return TARN_OK;
}

// All or nothing for the group: whatever can fail (the block bitmap a group gets with its
// first inode, loading the window) comes before the bits change; after them only the
// counts, the flags and the checksums follow, which the window in memory gives.
u32 CExt2Bitmap::MarkUsedInGroup(u32 group, u32 bit, u32 count, u32* flipped) {
    api::ILog* log = m_pSuperBlock->GetLog();
    *flipped = 0;
    u8* desc = m_pSuperBlock->GetGroupDesc(group);
    if (desc == nullptr || IsGroupInvalid(group)) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    // A group that gets an inode gets a real block bitmap too.
    if (m_InodeBitmap != 0 && m_pSuperBlock->HasGroupDescCsum() &&
        (m_pSuperBlock->GetGroupFlags(group) & EXT_BG_BLOCK_UNINIT) != 0) {
        u32 status = InitBlockBitmapOfGroup(group);
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    u32 changed = 0;
    u32 status = m_pWnd->MarkUsed(bit, count, &changed);
    *flipped = changed;
    if (status != TARN_OK) return TARN_REPORT(log, status);
    ExtSuperBlock* sb = m_pSuperBlock->Super();
    u16 flags = m_pSuperBlock->GetGroupFlags(group);
    if (m_InodeBitmap != 0) {
        u32 free = m_pSuperBlock->GetDescCount(desc, EXT_DESC_FREE_INODES);
        m_pSuperBlock->SetDescCount(desc, EXT_DESC_FREE_INODES, free > changed ? free - changed : 0);
        u32 total = sb->s_free_inodes_count;
        m_pSuperBlock->SetFreeInodesCount(total > changed ? total - changed : 0);
        // An inode in the unused tail of the table moves the tail's start past it.
        u64 lastIndex = static_cast<u64>(bit - group * m_BitsPerGroup) + count - 1;
        if (m_pSuperBlock->HasGroupDescCsum() && lastIndex + 1 >= m_pSuperBlock->UsedInodesOfGroup(desc))
            m_pSuperBlock->SetDescCount(desc, EXT_DESC_ITABLE_UNUSED,
                                        static_cast<u32>(m_BitsPerGroup - (lastIndex + 1)));
        m_pSuperBlock->SetGroupFlags(group, static_cast<u16>(flags & ~EXT_BG_INODE_UNINIT));
    } else {
        u32 free = m_pSuperBlock->GetDescCount(desc, EXT_DESC_FREE_BLOCKS);
        m_pSuperBlock->SetDescCount(desc, EXT_DESC_FREE_BLOCKS, free > changed ? free - changed : 0);
        u64 total = m_pSuperBlock->GetFreeBlocksCount();
        m_pSuperBlock->SetFreeBlocksCount(total > changed ? total - changed : 0);
        m_pSuperBlock->SetGroupFlags(group, static_cast<u16>(flags & ~EXT_BG_BLOCK_UNINIT));
    }
    status = UpdateBitmapChecksum(group);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    m_pSuperBlock->UpdateDescChecksum(group);
    m_pSuperBlock->SetSuperModified();
    return TARN_OK;
}

void CExt2Bitmap::RaiseFreeCounts(u32 group, u8* desc, u32 count) {
    if (m_InodeBitmap != 0) {
        m_pSuperBlock->SetDescCount(desc, EXT_DESC_FREE_INODES,
                                    m_pSuperBlock->GetDescCount(desc, EXT_DESC_FREE_INODES) + count);
        m_pSuperBlock->SetFreeInodesCount(m_pSuperBlock->Super()->s_free_inodes_count + count);
    } else {
        m_pSuperBlock->SetDescCount(desc, EXT_DESC_FREE_BLOCKS,
                                    m_pSuperBlock->GetDescCount(desc, EXT_DESC_FREE_BLOCKS) + count);
        m_pSuperBlock->SetFreeBlocksCount(m_pSuperBlock->GetFreeBlocksCount() + count);
    }
    m_pSuperBlock->UpdateDescChecksum(group);
    m_pSuperBlock->SetSuperModified();
}

// The bits were all free before MarkUsedInGroup set them and no run is pending (MarkUsed
// settled it first): the counts rise again and the bits become the pending run, cleared at
// the next settle, so the undo needs neither a window load nor memory.
void CExt2Bitmap::UndoUsedInGroup(u32 group, u32 bit, u32 count) {
    u8* desc = m_pSuperBlock->GetGroupDesc(group);
    if (desc == nullptr || m_PendingCount != 0) return;
    RaiseFreeCounts(group, desc, count);
    m_PendingFirst = bit;
    m_PendingCount = count;
}

u32 CExt2Bitmap::InitBlockBitmapOfGroup(u32 group) {
    api::ILog* log = m_pSuperBlock->GetLog();
    CExt2Bitmap* blocks = m_pSuperBlock->GetBlockBitmap();
    u32 validBits = m_pSuperBlock->GetBlocksInGroup(group);
    u32 free = m_pSuperBlock->GetDescCount(m_pSuperBlock->GetGroupDesc(group), EXT_DESC_FREE_BLOCKS);
    u32 used = free < validBits ? validBits - free : 0;
    {
        CBlockHandle handle;
        u32 status = handle.Get(m_pSuperBlock, m_pSuperBlock->GetBlockBitmapBlock(group), false);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        u8* data = handle.GetData();
        FillBytes(data, 0xFF, m_BlockSize);
        ProduceGroupBits(m_pWnd->Ops(), data, m_pSuperBlock->GetBlocksPerGroup() / 8, used, validBits);
        status = handle.SetDirty();
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    m_pSuperBlock->SetGroupFlags(group, static_cast<u16>(m_pSuperBlock->GetGroupFlags(group) & ~EXT_BG_BLOCK_UNINIT));
    // Through the block bitmap itself, so that a dirty window of the group counts.
    u32 status = blocks->UpdateBitmapChecksum(group);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

u32 CExt2Bitmap::MarkFree(u32 position, u32 count) {
    api::ILog* log = m_pSuperBlock->GetLog();
    if (count == 0) return TARN_OK;
    bool doubleFree = false;
    u32 status = ForEachGroupPart(position, count, [&](u32 group, u32 bit, u32 n) {
        return MarkFreeInGroup(group, bit, n, &doubleFree);
    });
    if (status != TARN_OK) return TARN_REPORT(log, status);
    // Freeing what is free: the counts stayed right, but the caller's map is corrupt.
    if (doubleFree) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    return TARN_OK;
}

u32 CExt2Bitmap::MarkFreeInGroup(u32 group, u32 bit, u32 count, bool* doubleFree) {
    api::ILog* log = m_pSuperBlock->GetLog();
    if (IsGroupInvalid(group)) {
        // Its bits cannot be trusted either way: the run stays used (a leak for e2fsck).
        TARN_TRACE(log, TARN_LOG_ERROR, TARN_LEVEL_ERROR, "%s bitmap of group %u is damaged: %u freed left in use",
                   m_InodeBitmap != 0 ? "Inode" : "Block", group, count);
        return TARN_OK;
    }
    // Bits of the pending run are still set but already counted free: a run that overlaps
    // it, or one that cannot join it, has it settled first, before anything of this run
    // is counted, so that a failure leaves the group as it was.
    bool sameGroup = m_PendingCount != 0 && m_PendingFirst / m_BitsPerGroup == group;
    bool joins = sameGroup && (bit == m_PendingFirst + static_cast<u64>(m_PendingCount) ||
                               bit + static_cast<u64>(count) == m_PendingFirst);
    if (m_PendingCount != 0 && !joins) {
        u32 status = SettlePending();
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    u32 used = 0;
    u32 status = m_pWnd->CountUsed(bit, count, &used);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    if (used != count) *doubleFree = true;
    if (used == 0) return TARN_OK;
    u8* desc = m_pSuperBlock->GetGroupDesc(group);
    if (desc == nullptr) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    RaiseFreeCounts(group, desc, used);

    // Neighbouring runs of one group collapse into the pending run.
    if (joins && bit == m_PendingFirst + static_cast<u64>(m_PendingCount)) {
        m_PendingCount += count;
        return TARN_OK;
    }
    if (joins) {
        m_PendingFirst = bit;
        m_PendingCount += count;
        return TARN_OK;
    }
    m_PendingFirst = bit;
    m_PendingCount = count;
    return TARN_OK;
}

u32 CExt2Bitmap::Free(u64 number, u32 count) {
    api::ILog* log = m_pSuperBlock->GetLog();
    if (m_InodeBitmap != 0) {
        if (number > 0xFFFFFFFFull) return TARN_REPORT(log, TARN_ERR_CORRUPT);
        u32 status = MarkFree(static_cast<u32>(number), count);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        return TARN_OK;
    }
    u64 firstData = FirstDataBlock();
    if (number < firstData || number - firstData > 0xFFFFFFFFull) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    u32 status = MarkFree(static_cast<u32>(number - firstData), count);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

u32 CExt2Bitmap::CountUsed(u64 number, u32 count, u32* used) {
    api::ILog* log = m_pSuperBlock->GetLog();
    *used = 0;
    u64 firstData = FirstDataBlock();
    if (number < firstData || number - firstData > 0xFFFFFFFFull) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    // The pending run's bits are still set but already free.
    u32 status = SettlePending();
    if (status != TARN_OK) return TARN_REPORT(log, status);
    status = ForEachGroupPart(static_cast<u32>(number - firstData), count, [&](u32, u32 bit, u32 n) {
        u32 inGroup = 0;
        u32 result = m_pWnd->CountUsed(bit, n, &inGroup);
        *used += inGroup;
        return result;
    });
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

u32 CExt2Bitmap::FindFree(u32 count, u64 goal, const u32* end, u32 flags, u64* first) {
    if (first != nullptr) *first = 0;
    if (m_pWnd == nullptr) return 0;
    u64 firstData = FirstDataBlock();
    u64 bit = goal >= firstData ? goal - firstData : 0;
    if (bit > 0xFFFFFFFFull) bit = 0xFFFFFFFFull;
    if (SettlePending() != TARN_OK) return 0;
    u32 found = 0;
    u32 length = m_pWnd->FindFree(count, static_cast<u32>(bit), end, flags, &found);
    if (first != nullptr) *first = found + firstData;
    return length;
}

u64 CExt2Bitmap::FindFirstFree() {
    if (m_pWnd == nullptr) return 0;
    u64 firstData = FirstDataBlock();
    u32 bit = 0;
    if (SettlePending() != TARN_OK ||
        m_pWnd->FindFree(1, 0, nullptr, CWndBitmap::kNoWrap, &bit) != 1)
        return m_pWnd->GetTotalBits() + firstData;
    return bit + firstData;
}

bool CExt2Bitmap::IsFree(u64 position) {
    if (m_pWnd == nullptr) return false;
    u64 firstData = FirstDataBlock();
    if (position < firstData || position - firstData >= m_pWnd->GetTotalBits()) return false;
    if (SettlePending() != TARN_OK) return false;
    return m_pWnd->IsFree(static_cast<u32>(position - firstData));
}

u32 CExt2Bitmap::UpdateBitmapChecksum(u32 group) {
    if (!m_pSuperBlock->HasMetadataCsum()) return TARN_OK;
    api::ILog* log = m_pSuperBlock->GetLog();
    u8* desc = m_pSuperBlock->GetGroupDesc(group);
    if (desc == nullptr || m_pWnd == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    // A damaged group's bitmap and its checksum stay as the disk has them.
    if (IsGroupInvalid(group)) return TARN_OK;
    if (m_pChecksumBuffer == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    u32 bytes = m_BitsPerGroup / 8;
    u8* buffer = m_pChecksumBuffer;
    if (const u8* cached = m_pWnd->GetCachedBits(group)) {
        // The group is the window in memory (a change of bits has just loaded it): its
        // bytes as they will be written, set padding after them, and no I/O that could
        // fail after the bits and counts moved.
        u32 valid = (m_pWnd->GetWindowBits(group) + 7) / 8;
        if (valid > bytes) valid = bytes;
        m_pMemory->Memcpy(buffer, cached, valid);
        FillBytes(buffer + valid, 0xFF, bytes - valid);
    } else {
        // Through the windowed bitmap, so that unflushed changes of the cached window count.
        u32 status = m_pWnd->ReadBits(buffer, static_cast<u32>(static_cast<u64>(group) * bytes), bytes);
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    u32 crc = Crc32c(m_pSuperBlock->GetChecksumSeed(), buffer, bytes);
    ExtGroupDesc* d = reinterpret_cast<ExtGroupDesc*>(desc);
    bool wide = m_pSuperBlock->GetDescSize() >= 60;
    if (m_InodeBitmap != 0) {
        d->bg_inode_bitmap_csum_lo = static_cast<u16>(crc);
        if (wide) d->bg_inode_bitmap_csum_hi = static_cast<u16>(crc >> 16);
    } else {
        d->bg_block_bitmap_csum_lo = static_cast<u16>(crc);
        if (wide) d->bg_block_bitmap_csum_hi = static_cast<u16>(crc >> 16);
    }
    m_pSuperBlock->MarkDescriptorsDirty(desc);
    return TARN_OK;
}

u32 CExt2Bitmap::UpdateChecksums(u32 firstBit, u32 count) {
    if (count == 0) return TARN_OK;
    api::ILog* log = m_pSuperBlock->GetLog();
    u32 last = static_cast<u32>((static_cast<u64>(firstBit) + count - 1) / m_BitsPerGroup);
    for (u32 g = firstBit / m_BitsPerGroup; g <= last; ++g) {
        u32 status = UpdateBitmapChecksum(g);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        m_pSuperBlock->UpdateDescChecksum(g);
    }
    return TARN_OK;
}

}  // namespace TARN::Ledra2

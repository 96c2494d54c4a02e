// The orphan list: inodes Linux was still working on when the volume went down. Its head
// is s_last_orphan and each orphan's i_dtime holds the next one. An orphan without links
// was unlinked while open and is freed with its blocks; one with links was being
// truncated and loses the blocks past its size. Linux finishes the list at every
// read-write mount; so does this engine, once the journal has been replayed. On a volume
// without an orphan file the engine puts the files it unlinks while they are still open
// at the head of the list and takes each off again once its last release has freed it.
//
// Newer volumes (COMPAT orphan_file) record orphans in the orphan file instead: a regular
// file of whole blocks, each an array of 32-bit inode numbers (0: a free slot) ended by a
// tail of the magic 0x0B10CA04 and, with metadata_csum, a CRC-32C from the volume's seed
// over the orphan file's inode number and generation, the block's volume number (64-bit)
// and the array. RO_COMPAT orphan_present says a slot may be in use. Its orphans are
// finished as the list's are, and this engine records in it the files it unlinks while
// they are still open, so that a crash leaves them for Linux or e2fsck to free.
#include "ledra2/extinode.h"
#include "ledra2/extsuper.h"
#include "tarn/checksum.h"
#include "tarn/report.h"
#include "unixfs/unixblock.h"

namespace TARN::Ledra2 {

static constexpr const char kSourceTag[] = "ledra2\\extorphan";

namespace {

u64 BlocksFor(u64 size, u32 blockSize) { return size / blockSize + (size % blockSize != 0 ? 1 : 0); }

}  // namespace

u32 CExtSuperBlock::ReleaseOrphan(u64 number, u32* next) {
    if (next != nullptr) *next = 0;
    // A link to an inode that is not in use, or outside the table, ends a damaged list.
    u32 status = CheckInodeNumber(number);
    if (status != TARN_OK || number < m_FirstIno || m_InodeBitmap.IsFree(number - 1)) {
        TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                   "Orphan list names inode %llu, which is not in use",
                   static_cast<unsigned long long>(number));
        return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    }
    CUnixInode* object = nullptr;
    status = GetInode(number, &object, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    auto* inode = static_cast<CLedraInode*>(object);
    ExtInode* raw = inode->GetRaw();
    if (next != nullptr) *next = raw->i_dtime;
    u16 type = inode->GetMode() & EXT_S_IFMT;
    u32 now = GetUnixTime();
    if (inode->GetLinkCount() == 0) {
        TARN_TRACE(m_pLog, TARN_LOG_INFO, TARN_LEVEL_INFO, "Orphan inode %llu freed",
                   static_cast<unsigned long long>(number));
        // Its directory was counted until the inode itself went.
        if (type == EXT_S_IFDIR) (void)TARN_REPORT(m_pLog, DecUsedDirs(number));
        raw->i_dtime = now != 0 ? now : 1;
        inode->SetDirty();
        status = FreeInode(inode);
    } else {
        raw->i_dtime = 0;
        inode->SetDirty();
        u64 keep = BlocksFor(inode->GetSize(), GetBlockSize());
        // Blocks past the size are dropped only for regular files; a mapping holds at
        // most 2^32 blocks, so a larger size keeps everything.
        if (type == EXT_S_IFREG && keep < (1ull << 32)) {
            TARN_TRACE(m_pLog, TARN_LOG_INFO, TARN_LEVEL_INFO, "Orphan inode %llu truncated to %llu",
                       static_cast<unsigned long long>(number),
                       static_cast<unsigned long long>(inode->GetSize()));
            status = inode->TruncateBlocks(static_cast<u32>(keep));
        }
    }
    inode->Release();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::ReleaseOrphans() {
    ExtSuperBlock* sb = Super();
    u32 number = sb->s_last_orphan;
    if (number == 0 || IsReadOnly()) return TARN_OK;
    // Each orphan leaves the list as it is finished (a freed one is no longer in use, a
    // truncated one links nowhere), so a list that loops ends at its second visit; the
    // inode count bounds it besides.
    u32 result = TARN_OK;
    for (u64 walked = 0; number != 0; ++walked) {
        if (walked >= sb->s_inodes_count) {
            result = TARN_ERR_CORRUPT;
            break;
        }
        u32 next = 0;
        u32 status = ReleaseOrphan(number, &next);
        if (status != TARN_OK) {
            result = status;
            break;
        }
        number = next;
    }
    // A damaged list is dropped, as Linux drops it; e2fsck finds what it left behind. A
    // failed read or write keeps it for the next mount.
    if (result == TARN_OK || result == TARN_ERR_CORRUPT) {
        sb->s_last_orphan = 0;
        m_SuperModified = 1;
        m_OrphanHeadChanged = 1;
    }
    if (result != TARN_OK) return TARN_REPORT(m_pLog, result);
    return TARN_OK;
}

void CExtSuperBlock::ListOrphan(CLedraInode* inode) {
    if (IsReadOnly() || inode->IsListedOrphan()) return;
    ExtSuperBlock* sb = Super();
    inode->GetRaw()->i_dtime = sb->s_last_orphan;
    inode->SetDirty();
    inode->SetListedOrphan(true);
    sb->s_last_orphan = static_cast<u32>(inode->GetId());
    m_SuperModified = 1;
    m_OrphanHeadChanged = 1;
}

u32 CExtSuperBlock::UnlistOrphan(u64 number, u32 next) {
    if (IsReadOnly()) return TARN_REPORT(m_pLog, TARN_ERR_READ_ONLY);
    ExtSuperBlock* sb = Super();
    if (sb->s_last_orphan == number) {
        sb->s_last_orphan = next;
        m_SuperModified = 1;
        m_OrphanHeadChanged = 1;
        return TARN_OK;
    }
    // The orphans of this mount are few and held open, so their records are at hand; the
    // walk is bounded as the list's own is at the mount.
    u32 at = sb->s_last_orphan;
    for (u64 walked = 0; at != 0 && walked < sb->s_inodes_count; ++walked) {
        if (CheckInodeNumber(at) != TARN_OK || at < m_FirstIno || m_InodeBitmap.IsFree(at - 1)) break;
        CUnixInode* object = nullptr;
        u32 status = GetInode(at, &object, false);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        auto* orphan = static_cast<CLedraInode*>(object);
        ExtInode* raw = orphan->GetRaw();
        u32 following = raw->i_dtime;
        if (following == number) {
            raw->i_dtime = next;
            orphan->SetDirty();
            orphan->Release();
            return TARN_OK;
        }
        orphan->Release();
        at = following;
    }
    TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Inode %llu is not on the orphan list",
               static_cast<unsigned long long>(number));
    return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
}

u32 CExtSuperBlock::WriteBackUnlisting() {
    if (HoldsDirtyBlock()) return TARN_OK;
    u32 status = Flush();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

// ---- The orphan file --------------------------------------------------------------------

u32 CExtSuperBlock::OrphanBlockChecksum(const u8* data, u64 block) const {
    u8 words[16];
    StoreLe32(words, m_OrphanFile);
    StoreLe32(words + 4, m_OrphanGeneration);
    StoreLe64(words + 8, block);
    u32 crc = Crc32c(m_ChecksumSeed, words, sizeof words);
    return Crc32c(crc, data, OrphanSlotsPerBlock() * 4);
}

void CExtSuperBlock::SealOrphanBlock(u8* data, u64 block) const {
    auto* tail = reinterpret_cast<ExtOrphanBlockTail*>(data + OrphanSlotsPerBlock() * 4);
    tail->ob_magic = kExtOrphanBlockMagic;
    tail->ob_checksum = HasMetadataCsum() ? OrphanBlockChecksum(data, block) : 0;
}

u32 CExtSuperBlock::GetOrphanBlock(CUnixInode* file, u32 index, CBlockHandle* handle, u64* block) {
    u64 mapped = 0;
    u32 run = 0;
    u32 status = file->MapBlocks(index, 1, &mapped, &run, false, nullptr);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (run == 0 || mapped == 0 || mapped == TARN_BLOCK_HOLE) {
        TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Orphan file block %u is not mapped", index);
        return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    }
    status = CheckDataRange(mapped, 1, file->GetId());
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    status = handle->Get(this, mapped, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    const u8* data = handle->GetData();
    const auto* tail = reinterpret_cast<const ExtOrphanBlockTail*>(data + OrphanSlotsPerBlock() * 4);
    if (tail->ob_magic != kExtOrphanBlockMagic ||
        (HasMetadataCsum() && tail->ob_checksum != OrphanBlockChecksum(data, mapped))) {
        TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                   "Orphan file block %u (block %llu) has a bad magic or checksum", index,
                   static_cast<unsigned long long>(mapped));
        handle->Release();
        return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    }
    *block = mapped;
    return TARN_OK;
}

u32 CExtSuperBlock::CheckOrphanFile(u32 number) {
    u32 status = CheckInodeNumber(number);
    if (status != TARN_OK || number < m_FirstIno || m_InodeBitmap.IsFree(number - 1))
        return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    CUnixInode* file = nullptr;
    status = GetInode(number, &file, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    auto* inode = static_cast<CLedraInode*>(file);
    u64 size = inode->GetSize();
    u32 result = TARN_OK;
    // A regular file of whole blocks, every one of them mapped and sealed.
    if ((inode->GetMode() & EXT_S_IFMT) != EXT_S_IFREG || inode->GetLinkCount() == 0 || size == 0 ||
        size % GetBlockSize() != 0 || size / GetBlockSize() >= (1ull << 32) || inode->IsResident()) {
        result = TARN_ERR_CORRUPT;
    } else {
        m_OrphanFile = number;
        m_OrphanGeneration = inode->GetRaw()->i_generation;
        u32 blocks = static_cast<u32>(size / GetBlockSize());
        u32 slots = OrphanSlotsPerBlock();
        for (u32 index = 0; index < blocks && result == TARN_OK; ++index) {
            CBlockHandle handle;
            u64 block = 0;
            result = GetOrphanBlock(inode, index, &handle, &block);
        }
        if (result == TARN_OK) {
            m_OrphanBlocks = blocks;
            // The slot numbers must fit 32 bits.
            if (static_cast<u64>(blocks) * slots >= 0xFFFFFFFFull) result = TARN_ERR_CORRUPT;
        }
        if (result != TARN_OK) {
            m_OrphanFile = 0;
            m_OrphanBlocks = 0;
        }
    }
    inode->Release();
    if (result != TARN_OK) return TARN_REPORT(m_pLog, result);
    return TARN_OK;
}

u32 CExtSuperBlock::ReleaseOrphanFile() {
    CUnixInode* file = nullptr;
    u32 status = GetInode(m_OrphanFile, &file, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u32 slots = OrphanSlotsPerBlock();
    u32 result = TARN_OK;
    u32 left = 0;
    for (u32 index = 0; index < m_OrphanBlocks && result == TARN_OK; ++index) {
        CBlockHandle handle;
        u64 block = 0;
        result = GetOrphanBlock(file, index, &handle, &block);
        if (result != TARN_OK) break;
        u8* data = handle.GetData();
        bool changed = false;
        for (u32 slot = 0; slot < slots; ++slot) {
            u32 number = LoadLe32(data + slot * 4);
            if (number == 0) continue;
            status = ReleaseOrphan(number, nullptr);
            // A slot naming an inode not in use (or a damaged one) is cleared, as Linux
            // clears it; a failed read or write keeps the slot for the next mount.
            if (status != TARN_OK && status != TARN_ERR_CORRUPT) {
                ++left;
                result = status;
                break;
            }
            StoreLe32(data + slot * 4, 0);
            changed = true;
        }
        if (changed) {
            SealOrphanBlock(data, block);
            status = handle.SetDirty();
            if (status != TARN_OK && result == TARN_OK) result = status;
        }
    }
    file->Release();
    if (result == TARN_OK && left == 0) {
        Super()->s_feature_ro_compat =
            Super()->s_feature_ro_compat & ~static_cast<u32>(EXT_RO_COMPAT_ORPHAN_PRESENT);
        m_SuperModified = 1;
    }
    if (result != TARN_OK) return TARN_REPORT(m_pLog, result);
    return TARN_OK;
}

u32 CExtSuperBlock::StartOrphanFile(u32* outFlags) {
    m_OrphanFile = 0;
    m_OrphanBlocks = 0;
    m_OrphansRecorded = 0;
    m_OrphanHint = 0;
    if (IsReadOnly()) return TARN_OK;
    ExtSuperBlock* sb = Super();
    bool present = (sb->s_feature_ro_compat & EXT_RO_COMPAT_ORPHAN_PRESENT) != 0;
    u32 status = TARN_OK;
    if ((sb->s_feature_compat & EXT_COMPAT_ORPHAN_FILE) != 0) {
        status = CheckOrphanFile(sb->s_orphan_file_inum);
        if (status == TARN_OK && present) status = ReleaseOrphanFile();
    } else if (present) {
        status = TARN_ERR_CORRUPT;
    }
    if (status == TARN_OK) return TARN_OK;
    // Orphans that cannot be found or finished are not guessed at: the volume is shown
    // as it stands, and not written.
    TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR,
               "The orphan file (inode %u) cannot be used: the volume is read-only",
               static_cast<u32>(sb->s_orphan_file_inum));
    m_OrphanFile = 0;
    SetReadOnly(true);
    if (outFlags != nullptr) *outFlags |= LEDRA2_FLAGS_READONLY_SUPPORT;
    return TARN_OK;
}

u32 CExtSuperBlock::RecordOrphan(CLedraInode* inode, bool* recorded) {
    *recorded = false;
    if (m_OrphanFile == 0 || IsReadOnly() || inode->GetOrphanSlot() != 0) return TARN_OK;
    CUnixInode* file = nullptr;
    u32 status = GetInode(m_OrphanFile, &file, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u32 slots = OrphanSlotsPerBlock();
    u32 result = TARN_OK;
    for (u32 n = 0; n < m_OrphanBlocks && !*recorded; ++n) {
        u32 index = (m_OrphanHint + n) % m_OrphanBlocks;
        CBlockHandle handle;
        u64 block = 0;
        result = GetOrphanBlock(file, index, &handle, &block);
        if (result != TARN_OK) break;
        u8* data = handle.GetData();
        for (u32 slot = 0; slot < slots; ++slot) {
            if (LoadLe32(data + slot * 4) != 0) continue;
            StoreLe32(data + slot * 4, static_cast<u32>(inode->GetId()));
            SealOrphanBlock(data, block);
            result = handle.SetDirty();
            if (result == TARN_OK) {
                inode->SetOrphanSlot(index * slots + slot + 1);
                m_OrphanHint = index;
                ++m_OrphansRecorded;
                *recorded = true;
            }
            break;
        }
    }
    file->Release();
    if (result != TARN_OK) return TARN_REPORT(m_pLog, result);
    if (*recorded) {
        Super()->s_feature_ro_compat = Super()->s_feature_ro_compat | EXT_RO_COMPAT_ORPHAN_PRESENT;
        m_SuperModified = 1;
    } else {
        TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                   "No free slot in the orphan file for inode %llu",
                   static_cast<unsigned long long>(inode->GetId()));
    }
    return TARN_OK;
}

u32 CExtSuperBlock::DropOrphan(CLedraInode* inode) {
    u32 slot = inode->GetOrphanSlot();
    if (slot == 0) return TARN_OK;
    inode->SetOrphanSlot(0);
    if (m_OrphanFile == 0 || IsReadOnly()) return TARN_OK;
    --slot;
    u32 slots = OrphanSlotsPerBlock();
    u32 index = slot / slots;
    if (index >= m_OrphanBlocks) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    CUnixInode* file = nullptr;
    u32 status = GetInode(m_OrphanFile, &file, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    CBlockHandle handle;
    u64 block = 0;
    status = GetOrphanBlock(file, index, &handle, &block);
    if (status == TARN_OK) {
        u8* data = handle.GetData() + (slot % slots) * 4;
        if (LoadLe32(data) == inode->GetId()) {
            StoreLe32(data, 0);
            SealOrphanBlock(handle.GetData(), block);
            status = handle.SetDirty();
        }
    }
    handle.Release();
    file->Release();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (m_OrphansRecorded > 0 && --m_OrphansRecorded == 0) {
        Super()->s_feature_ro_compat =
            Super()->s_feature_ro_compat & ~static_cast<u32>(EXT_RO_COMPAT_ORPHAN_PRESENT);
        m_SuperModified = 1;
    }
    return TARN_OK;
}

}  // namespace TARN::Ledra2

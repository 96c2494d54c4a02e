// The orphan list: inodes Linux was still working on when the volume went down. Its head
// is s_last_orphan and each orphan's i_dtime holds the next one. An orphan without links
// was unlinked while open and is freed with its blocks; one with links was being
// truncated and loses the blocks past its size. Linux finishes the list at every
// read-write mount; so does this engine, once the journal has been replayed.
#include "ledra2/extinode.h"
#include "ledra2/extsuper.h"
#include "tarn/report.h"

namespace TARN::Ledra2 {

static constexpr const char kSourceTag[] = "ledra2\\extorphan";

namespace {

u64 BlocksFor(u64 size, u32 blockSize) { return size / blockSize + (size % blockSize != 0 ? 1 : 0); }

}  // namespace

u32 CExtSuperBlock::ReleaseOrphan(u64 number, u32* next) {
    *next = 0;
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
    *next = raw->i_dtime;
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
    }
    if (result != TARN_OK) return TARN_REPORT(m_pLog, result);
    return TARN_OK;
}

}  // namespace TARN::Ledra2

// The mounted ext volume: names, version, identity, dirty state, limits, and the ext
// control requests (volume bitmap, bad blocks, resize limits).
#include "ledra2/ledra2.h"

#include "ext2fs/ledra.h"

#include <cinttypes>

#include "ledra2/extdir.h"
#include "ledra2/inoderecord.h"
#include "tarn/report.h"
#include "tarn/strings.h"
#include "unixfs/unixdir.h"
#include "unixfs/unixfile.h"
#include "unixfs/unixinode.h"

namespace TARN::Ledra2 {

// Answers requests about a mounted ext volume from its in-memory superblock and its inodes.
// Opening by id checks the number, follows an absolute symbolic link if asked, and then builds a
// directory or file object. Space figures come from the superblock and an overhead count cached in
// m_Overhead after its first use. The control handlers take their arguments from m_pInput, fill
// m_pOutput and give the filled size through SetReturned. Resizing, and one form of the shrink
// query, go through RedirectIoctl, which flushes this volume and runs the older driver over the
// same devices.
static constexpr const char kSourceTag[] = "ledra2\\ledra2";

CLedraFileSystem::CLedraFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                                   api::ILog* log)
    : CUnixFileSystem(memory, strings, time, log) {
    m_CreationMask = 18;
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CLedraFileSystem::CLedraFileSystem");
}

CLedraFileSystem::~CLedraFileSystem() = default;

u32 CLedraFileSystem::CreateSuperBlock(CUnixSuperBlock** superBlock) {
    auto* sb = new (m_pMemoryManager, TARN_ALLOC_ZERO) CExtSuperBlock(m_pMemoryManager, m_pLog);
    if (sb == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    *superBlock = sb;
    return TARN_OK;
}

namespace {
constexpr u64 kRootInode = 2;
}  // namespace

// *dir stays null until Init has succeeded, so a failed call never hands out a half-built root.
u32 CLedraFileSystem::CreateRootDir(CDir** dir) {
    *dir = nullptr;
    auto* root = new (m_pMemoryManager, TARN_ALLOC_ZERO) CLedraDir(m_pMemoryManager, this);
    if (root == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    static const char kRootName[] = "/";
    u32 status = root->Init(kRootInode, nullptr, TARN_STR_UTF8, kRootName, 1);
    if (status != TARN_OK) {
        root->Destroy();
        return TARN_REPORT(m_pLog, status);
    }
    *dir = root;
    return TARN_OK;
}

// id and mode come in with the link's own values and are replaced only once an absolute target has
// fully resolved. TARN_OK with both unchanged therefore means that the caller goes on with the
// link itself.
u32 CLedraFileSystem::ResolveAbsoluteLink(CUnixInode* link, u64* id, u16* mode) {
    u64 size = link->GetSize();
    // A target is at most one block less one byte long: a larger size is a damaged record,
    // not a reason for a huge buffer.
    if (size > m_pSuperBlock->GetBlockSize()) return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    // The extra byte is for the terminator; with size at most one block, neither the cast nor the
    // addition can overflow.
    auto* target = static_cast<char*>(m_pMemoryManager->Alloc(static_cast<u32>(size) + 1, 0));
    if (target == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    u32 done = 0;
    u32 status = link->ReadWrite(0, &done, target, static_cast<u32>(size), false, false);
    if (status != TARN_OK) {
        m_pMemoryManager->Free(target);
        return TARN_REPORT(m_pLog, status);
    }
    // Keeps the terminator inside the buffer, whatever count the read gave back.
    if (done > size) done = static_cast<u32>(size);
    target[done] = '\0';
    auto* root = static_cast<CUnixDir*>(m_pRoot);
    // Only an absolute target is followed; the link itself is opened for a relative one.
    if (done == 0 || target[0] != '/' || root == nullptr) {
        m_pMemoryManager->Free(target);
        return TARN_OK;
    }
    ObjectInfo info = {};
    CUnixDir* chain = nullptr;
    CUnixDir* holder = nullptr;
    status = root->ResolvePath(target, &info, &chain, &holder);
    if (status == TARN_OK) status = holder->FollowLink(&info);
    // chain is destroyed on success and failure alike, but only after the last use of holder.
    if (chain != nullptr) chain->Destroy();
    if (status == TARN_OK) {
        *id = info.Id;
        *mode = info.Mode;
    }
    m_pMemoryManager->Free(target);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

// Any nonzero flags value asks for a symbolic link to be followed. Once the object pointer is
// accepted, *object is null on every failure.
u32 CLedraFileSystem::OpenById(u64 id, CFSObject** object, u32 flags) {
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "OpenById: id=%" PRIx64 ", lnk=%x", id, flags);
    if (object == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    *object = nullptr;
    if (m_pSuperBlock == nullptr || !m_pSuperBlock->IsLoaded()) return TARN_REPORT(m_pLog, TARN_ERR_NOT_MOUNTED);
    // Only the root and the files of the volume, never a reserved inode.
    u32 status = GetExtSuperBlock()->CheckNamedInode(id);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    CUnixInode* inode = nullptr;
    status = m_pSuperBlock->GetInode(id, &inode, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u16 mode = inode->GetMode();
    if (flags != 0 && (mode & EXT_S_IFMT) == EXT_S_IFLNK) status = ResolveAbsoluteLink(inode, &id, &mode);
    // Released before the status test, so a link that fails to resolve does not leak the inode.
    inode->Release();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    static const char kNoName[] = "";
    // made holds whichever kind of object was created, so that one failure path below can destroy
    // it.
    CFSObject* made = nullptr;
    if ((mode & EXT_S_IFMT) == EXT_S_IFDIR) {
        auto* dir = new (m_pMemoryManager, TARN_ALLOC_ZERO) CLedraDir(m_pMemoryManager, this);
        if (dir == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
        made = dir;
        status = dir->Init(id, nullptr, TARN_STR_UTF8, kNoName, 0);
    } else {
        auto* file = new (m_pMemoryManager, TARN_ALLOC_ZERO) CUnixFile(m_pMemoryManager, this);
        if (file == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
        made = file;
        status = file->Init(id, nullptr, TARN_STR_UTF8, kNoName, 0);
    }
    if (status != TARN_OK) {
        made->Destroy();
        return TARN_REPORT(m_pLog, status);
    }
    // Linked only after Init has succeeded; the failure path above can destroy the object without
    // unlinking it.
    LinkOpenedById(made);
    *object = made;
    return TARN_OK;
}

const char* CLedraFileSystem::GetFsName() {
    CExtSuperBlock* sb = GetExtSuperBlock();
    if (sb == nullptr || !sb->IsLoaded() || m_super == nullptr) return "ext???";
    // ext4 is tested first because such a volume normally has a journal too and would otherwise be
    // named ext3.
    if (sb->IsExt4()) return "ext4";
    if ((Super()->s_feature_compat & EXT_COMPAT_HAS_JOURNAL) != 0) return "ext3";
    return "ext2";
}

// Either pointer may be null. The revision numbers are cut to their low byte, and both read as 0
// without a superblock.
void CLedraFileSystem::GetVersion(u8* major, u8* minor) {
    if (major != nullptr) *major = m_super != nullptr ? static_cast<u8>(Super()->s_rev_level.get()) : 0;
    if (minor != nullptr) *minor = m_super != nullptr ? static_cast<u8>(Super()->s_minor_rev_level.get()) : 0;
}

// The length is set even when null is returned, so a caller must test the pointer. The result
// points into the in-memory superblock and is not a copy.
const u8* CLedraFileSystem::GetVolumeId(u32* length) {
    if (length != nullptr) *length = 16;
    return m_super != nullptr ? Super()->s_uuid : nullptr;
}

// 16 is the size of the field, not of the text: a label of 16 characters fills it and has no
// terminator.
const u8* CLedraFileSystem::GetVolumeLabel(u32* length) {
    if (length != nullptr) *length = 16;
    return m_super != nullptr ? Super()->s_volume_name : nullptr;
}

// Both checksum features mix the volume's UUID into their checksums, so a new UUID would make the
// stored ones fail to match.
bool CLedraFileSystem::CanChangeVolumeId() {
    CExtSuperBlock* sb = GetExtSuperBlock();
    return sb != nullptr && !sb->HasGroupDescCsum() && !sb->HasMetadataCsum();
}

// Compares the whole field instead of testing the clean bit: state 3, clean but with the errors
// mark, counts as dirty too.
bool CLedraFileSystem::IsDirty() { return m_super != nullptr && Super()->s_state.get() != 1; }

// Only the clean bit moves, and a clean unmount sets it only where the volume was clean
// when it was mounted: a volume found not clean (a crash) stays so until e2fsck has
// checked it, and the errors mark (Linux's or ours) is never cleared here.
void CLedraFileSystem::SetDirty(bool dirty) {
    if (m_super == nullptr) return;
    u16 state = Super()->s_state;
    state = static_cast<u16>(state & ~EXT_STATE_VALID);
    // Mounted with state 1, the volume goes to 0 when dirty and back to 1 when clean. Mounted with
    // 0 it stays 0 either way, and with 3 it goes to 2 and back to 3.
    if (!dirty) state = static_cast<u16>(state | (GetExtSuperBlock()->GetStateAtMount() & EXT_STATE_VALID));
    Super()->s_state = state;
    m_pSuperBlock->SetSuperModified();
}

namespace {

// Whether a group holds a copy of the superblock (and, without meta_bg, of the
// descriptors): every group, or with sparse_super group 0, 1 and the powers of 3, 5 and
// 7, or with sparse_super2 group 0 and the two groups the superblock names.
bool HasSuperCopy(const ExtSuperBlock* super, u32 group) {
    if (group == 0) return true;
    // Tested before sparse_super because it replaces that rule: only the named groups count, even
    // if others are powers of 3, 5 or 7.
    if ((super->s_feature_compat.get() & EXT_COMPAT_SPARSE_SUPER2) != 0)
        return group == super->s_backup_bgs[0].get() || group == super->s_backup_bgs[1].get();
    if ((super->s_feature_ro_compat.get() & EXT_RO_COMPAT_SPARSE_SUPER) == 0) return true;
    if (group == 1) return true;
    constexpr u32 kBases[] = {3, 5, 7};
    for (u32 base : kBases) {
        // 64 bits wide because the last multiplication can pass 2^32, where a wrapped value would
        // spoil the comparison. Group 49 matches through 7, 49; group 50 fails, as the bases stop
        // at 81, 125 and 343.
        u64 power = base;
        while (power < group) power *= base;
        if (power == group) return true;
    }
    return false;
}

}  // namespace

// Adds up the blocks taken by the file system's own structures: those before the first data block,
// bitmaps, inode tables, superblock and descriptor copies, and the journal. It needs a loaded
// superblock, which GetSpace checks before calling.
u64 CLedraFileSystem::CountOverhead() {
    CExtSuperBlock* sb = GetExtSuperBlock();
    const ExtSuperBlock* super = Super();
    u32 groups = sb->GetGroupCount();
    u32 blockSize = sb->GetBlockSize();
    // Rounded up to whole blocks: 100 groups with 64-byte descriptors take 6400 bytes, so 2 blocks
    // of 4096.
    u64 descBlocks = (static_cast<u64>(groups) * sb->GetDescSize() + blockSize - 1) / blockSize;
    u64 reservedGdt = super->s_reserved_gdt_blocks.get();
    bool metaBg = (super->s_feature_incompat.get() & EXT_INCOMPAT_META_BG) != 0;
    // With meta_bg the descriptors below s_first_meta_bg keep the old layout; each later
    // descriptor block lies in the first, second and last group of its meta group.
    u64 oldDescBlocks = descBlocks;
    u64 metaDescCopies = 0;
    if (metaBg) {
        u64 firstMeta = super->s_first_meta_bg.get();
        // Capped so that the subtraction below cannot wrap. With 10 descriptor blocks and
        // s_first_meta_bg 3, 3 keep the old layout and the other 7 count as 21 copies.
        oldDescBlocks = firstMeta < descBlocks ? firstMeta : descBlocks;
        metaDescCopies = (descBlocks - oldDescBlocks) * 3;
    }
    u64 overhead = sb->GetFirstDataBlock() + metaDescCopies;
    // The 2 stands for each group's block bitmap and inode bitmap.
    overhead += static_cast<u64>(groups) * (2 + sb->GetInodeTableBlocks());
    for (u32 group = 0; group < groups; ++group)
        if (HasSuperCopy(super, group)) overhead += 1 + oldDescBlocks + reservedGdt;
    // A journal on another device has inode number 0 here and takes no blocks of this volume. A
    // journal inode that cannot be read only leaves its blocks out of the sum.
    u32 journal = super->s_journal_inum.get();
    if ((super->s_feature_compat.get() & EXT_COMPAT_HAS_JOURNAL) != 0 && journal != 0 &&
        sb->CheckInodeNumber(journal) == TARN_OK) {
        CUnixInode* inode = nullptr;
        if (sb->GetInode(journal, &inode, false) == TARN_OK) {
            overhead += inode->GetAllocatedBlocks();
            inode->Release();
        }
    }
    return overhead;
}

u32 CLedraFileSystem::GetSpace(u64* dataBlocks, u64* availableBlocks) {
    CExtSuperBlock* sb = GetExtSuperBlock();
    if (sb == nullptr || !sb->IsLoaded() || m_super == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NOT_MOUNTED);
    const ExtSuperBlock* super = Super();
    u64 blocks = sb->GetBlocksCount();
    u64 free = sb->GetFreeBlocks();
    u64 reserved = super->s_r_blocks_count_lo.get();
    // The high half has a meaning only with the 64BIT feature, so it is ignored otherwise.
    if ((super->s_feature_incompat.get() & EXT_INCOMPAT_64BIT) != 0)
        reserved |= static_cast<u64>(super->s_r_blocks_count_hi.get()) << 32;
    // Zero means not worked out yet; later calls reuse the value.
    if (m_Overhead == 0) {
        // mke2fs records the count; a volume that does not is counted once.
        u64 recorded = super->s_overhead_clusters.get();
        m_Overhead = recorded != 0 && recorded < blocks ? recorded : CountOverhead();
    }
    // Linux also keeps back 2% of an extent-mapped volume (4096 blocks at most) for
    // allocations it has promised but not made; what it reports as available leaves it out.
    if ((super->s_feature_incompat.get() & EXT_INCOMPAT_EXTENTS) != 0) {
        // 100,000 blocks give 2000; 1,000,000 would give 20,000 and are held to 4096.
        u64 pool = blocks / 50 < 4096 ? blocks / 50 : 4096;
        reserved += pool;
    }
    // Both results avoid unsigned wrap: an overhead not below the volume's size is ignored, and a
    // reserve larger than the free count gives 0 available.
    if (dataBlocks != nullptr) *dataBlocks = m_Overhead < blocks ? blocks - m_Overhead : blocks;
    if (availableBlocks != nullptr) *availableBlocks = free > reserved ? free - reserved : 0;
    return TARN_OK;
}

// The root inode stands for the volume: its extents flag decides which of the two mapping limits
// applies. Returns 0 when no superblock is loaded or the root cannot be read.
u64 CLedraFileSystem::GetMaxFileSize() {
    CExtSuperBlock* sb = GetExtSuperBlock();
    if (sb == nullptr || !sb->IsLoaded()) return 0;
    u64 blockSize = sb->GetBlockSize();
    CUnixInode* root = nullptr;
    u32 status = sb->GetInode(kRootInode, &root, false);
    if (status != TARN_OK) {
        (void)TARN_REPORT(m_pLog, status);
        return 0;
    }
    u64 flags = root->GetFlags();
    root->Release();
    // Extents number a file's blocks with 32 bits: 4096-byte blocks give 16 TiB.
    if ((flags & EXT4_EXTENTS_FL) != 0) return blockSize << 32;
    // n is the number of 4-byte block pointers in a block. The sum is 12 direct blocks plus the
    // single, double and triple indirect trees: with 4096-byte blocks n is 1024, giving
    // 1,074,791,436 blocks, about 4 TiB.
    u64 n = blockSize / 4;
    return (12 + n + n * n + n * n * n) * blockSize;
}

// ---- control requests -----------------------------------------------------------------

u32 CLedraFileSystem::OnGetVolumeBitmap() {
    // The input is a 32-bit first block. The output is that block rounded down, the count of
    // blocks from there to the end, and then one bit per block, lowest bit first.
    CExtSuperBlock* sb = GetExtSuperBlock();
    u64 count = sb->GetBlocksCount();
    u32 first = LoadLe32(m_pInput);
    if (first > count) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (m_OutputSize == 8) return TARN_REPORT(m_pLog, TARN_ERR_BUFFER_TOO_SMALL);
    // Rounded down to a multiple of 8 so that the output starts on a whole byte: a request for
    // block 13 starts at block 8.
    u64 f = first & ~7u;
    StoreLe32(m_pOutput, static_cast<u32>(f));
    StoreLe32(m_pOutput + 4, static_cast<u32>(count - f));
    u64 needed = (count - f + 7) / 8;
    u64 n = needed < m_OutputSize - 8u ? needed : m_OutputSize - 8u;
    u64 s = sb->GetFirstDataBlock();
    // The shift below carries bits from one neighbouring byte only, so s has to be less than 8.
    if (s > 7) return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    // The on-disk bitmap starts at s_first_data_block: its byte i covers blocks 8i + s on.
    u64 sourceBytes = (count - s + 7) / 8;
    u64 from = f / 8;
    // When s is not 0, an output byte also needs the source byte before it. With s = 1 and f = 16,
    // block 16 is source bit 15, the top bit of byte 1, although from is 2.
    u64 wanted = from > 0 && s != 0 ? from - 1 : from;
    u64 windowBytes = sb->GetBlocksPerGroup() / 8;
    if (windowBytes == 0) return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    // The bitmap is read from the boundary of the window that holds the first byte.
    u64 readFrom = wanted / windowBytes * windowBytes;
    u64 readTo = from + n < sourceBytes ? from + n : sourceBytes;
    if (readTo - readFrom > 0xFFFFFFF0ull) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u32 length = readTo > readFrom ? static_cast<u32>(readTo - readFrom) : 0;
    // The extra byte keeps the request from being empty when there is nothing to read.
    u8* source = static_cast<u8*>(m_pMemoryManager->Alloc(length + 1, TARN_ALLOC_ZERO));
    if (source == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    u32 status = length != 0 ? sb->ReadBlockBitmap(source, static_cast<u32>(readFrom), length) : TARN_OK;
    if (status != TARN_OK) {
        m_pMemoryManager->Free(source);
        return TARN_REPORT(m_pLog, status);
    }
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CLedraFileSystem::OnGetVolumeBitmap %" PRIx64 " bytes from %" PRIx64,
               n, from);
    u8* out = m_pOutput + 8;
    auto byteAt = [&](u64 index) -> u8 {  // source byte by its bitmap index, 0 past the end
        return index >= readFrom && index < readTo ? source[index - readFrom] : 0;
    };
    for (u64 i = 0; i < n; ++i) {
        u64 index = from + i;
        if (s == 0) {
            out[i] = byteAt(index);
        } else {
            // The top s bits of the previous source byte become the low bits here. Before the
            // first byte there is none, so the blocks below s_first_data_block are shown as used:
            // with s = 1, 0xFF >> 7 sets just bit 0.
            u8 before = index == 0 ? static_cast<u8>(0xFF >> (8 - s)) : static_cast<u8>(byteAt(index - 1) >> (8 - s));
            out[i] = static_cast<u8>(byteAt(index) << s) | before;
        }
    }
    m_pMemoryManager->Free(source);
    SetReturned(static_cast<u32>(n + 8));
    // The bytes already stored are valid in both cases; TARN_ERR_MORE_DATA says that the buffer
    // ended before the volume did.
    return n == needed ? TARN_OK : TARN_ERR_MORE_DATA;
}

u32 CLedraFileSystem::OnGetBadBlocks() {
    // Inode 1's block list is read through the inode objects.
    CUnixInode* inode = nullptr;
    u32 status = m_pSuperBlock->GetInode(1, &inode, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u8* out = m_pOutput;
    // The output is a pair count followed by pairs of start block and length, 32 bits each.
    // Storing an empty list first keeps the output well formed if the walk stops early.
    StoreLe32(out, 0);
    SetReturned(4);
    if (inode->GetAllocatedBlocks() == 0) {
        TARN_TRACE(m_pLog, TARN_LOG_DUMP, TARN_LEVEL_DUMP, "No bad blocks");
        inode->Release();
        return TARN_OK;
    }
    TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Volume has %#" PRIx64 " defective blocks",
               inode->GetAllocatedBlocks());
    u32 blockSize = m_pSuperBlock->GetBlockSize();
    u64 total = (inode->GetSize() + blockSize - 1) / blockSize;
    u64 fileBlock = 0;
    u32 pairs = 0;
    status = TARN_OK;
    while (fileBlock < total) {
        u64 volumeBlock = 0;
        u32 length = 0;
        u64 left = total - fileBlock;
        status = inode->MapBlocks(fileBlock, left < 0xFFFF ? static_cast<u32>(left) : 0xFFFFu, &volumeBlock, &length,
                                  false, nullptr);
        if (status != TARN_OK) {
            status = TARN_REPORT(m_pLog, status);
            break;
        }
        // A zero length would never advance fileBlock, and a hole has no volume block to list, so
        // either one ends the walk.
        if (length == 0 || volumeBlock == TARN_BLOCK_HOLE) break;
        // Checked before the pair is stored: 20 bytes hold two pairs (4 + 16), and a third would
        // need 28.
        if (4 + 8ull * (pairs + 1) > m_OutputSize) {
            status = TARN_ERR_MORE_DATA;
            break;
        }
        StoreLe32(out + 4 + 8 * pairs, static_cast<u32>(volumeBlock));
        StoreLe32(out + 8 + 8 * pairs, length);
        ++pairs;
        // Count and returned size move with each pair, so any later break leaves a consistent
        // partial list.
        StoreLe32(out, pairs);
        SetReturned(4 + 8 * pairs);
        fileBlock += length;
    }
    inode->Release();
    return status;
}

u32 CLedraFileSystem::OnQueryFsExtend() {
    CExtSuperBlock* sb = GetExtSuperBlock();
    u64 maxBlocks = 0xFFFFFFFFull;
    // Without flex groups the limit stays at 2^32 - 1 blocks.
    if (Super()->s_log_groups_per_flex != 0) {
        u64 blockSize = sb->GetBlockSize();
        // Growth is bounded by the groups that the present and reserved descriptor blocks can
        // describe. With 4096-byte blocks and 64-byte descriptors, perBlock is 64; 2 blocks in
        // use, 1000 reserved and 32768 blocks per group allow 64 * 1002 * 32768 = 2,101,346,304
        // blocks.
        u64 perBlock = blockSize / sb->GetDescSize();
        u64 descBlocks = (sb->GetGroupCount() + perBlock - 1) / perBlock;
        // 64-bit throughout: descriptors per block times reserved and descriptor blocks
        // times blocks per group passes 32 bits on large volumes.
        maxBlocks = perBlock * (static_cast<u64>(Super()->s_reserved_gdt_blocks.get()) + descBlocks) *
                        static_cast<u64>(sb->GetBlocksPerGroup()) +
                    sb->GetFirstDataBlock();
    }
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CLedraFileSystem::OnQueryFsExtend... MaxBlocks = %" PRIx64,
               maxBlocks);
    StoreLe64(m_pOutput, maxBlocks * sb->GetBlockSize());
    SetReturned(8);
    return TARN_OK;
}

u32 CLedraFileSystem::OnQueryFsShrink() {
    u32 mode = m_pInput != nullptr && m_InputSize >= 4 ? LoadLe32(m_pInput) : 0;
    // Input with bit 0 clear sends the query to the older driver. With bit 0 set, or with no
    // usable input, the answer here is the end of the highest used block, as nothing is moved.
    if (m_pInput != nullptr && m_InputSize >= 4 && (mode & 1) == 0) return RedirectIoctl(TARN_IOCTL_QUERY_SHRINK, false);
    CExtSuperBlock* sb = GetExtSuperBlock();
    u64 s = sb->GetFirstDataBlock();
    u64 count = sb->GetBlocksCount();
    u64 last = 0;
    // Scan down a window of the bitmap at a time: bounded by the volume's size.
    u64 bits = count > s ? count - s : 0;
    u32 windowBytes = sb->GetBlocksPerGroup() / 8;
    if (windowBytes == 0) return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    u8* window = static_cast<u8*>(m_pMemoryManager->Alloc(windowBytes, 0));
    if (window == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    u64 totalBytes = (bits + 7) / 8;
    bool found = false;
    // start begins one window past the last, since the body steps back before reading. For 10,000
    // bytes and a window of 4096 it begins at 12,288, and the first pass reads bytes 8192 to 9999.
    for (u64 start = totalBytes == 0 ? 0 : (totalBytes - 1) / windowBytes * windowBytes + windowBytes; start > 0 && !found;) {
        start -= windowBytes;
        u64 end = start + windowBytes < totalBytes ? start + windowBytes : totalBytes;
        u32 status = sb->ReadBlockBitmap(window, static_cast<u32>(start), static_cast<u32>(end - start));
        if (status != TARN_OK) {
            m_pMemoryManager->Free(window);
            return TARN_REPORT(m_pLog, status);
        }
        // The decrement follows the comparison, so the body sees end * 8 - 1 down to start * 8 and
        // the unsigned counter does not wrap at 0.
        for (u64 bit = end * 8; bit-- > start * 8;) {
            // The last byte may have bits past the end of the volume; a set one must not pass for
            // a used block.
            if (bit >= bits) continue;
            if ((window[(bit - start * 8) / 8] >> (bit % 8)) & 1) {
                last = bit + s;
                found = true;
                break;
            }
        }
    }
    m_pMemoryManager->Free(window);
    // last is a block number, so the size in bytes needs one block more. If no bit was set, the
    // answer is one block.
    StoreLe64(m_pOutput, (last + 1) * sb->GetBlockSize());
    SetReturned(8);
    return TARN_OK;
}

// Both change the volume's layout on the device, hence the request to initialise this object again
// afterwards.
u32 CLedraFileSystem::OnFsExtend() { return RedirectIoctl(TARN_IOCTL_EXTEND, true); }
u32 CLedraFileSystem::OnFsShrink() { return RedirectIoctl(TARN_IOCTL_SHRINK, true); }

u32 CLedraFileSystem::RedirectIoctl(u32 code, bool reinit) {
    // The older driver reads the devices, not this object's memory, so pending changes have to be
    // written out first.
    u32 status = Flush(0);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "Redirecting IOCTL %u...", code);
    // The older driver carries these out over the same devices, for this request only.
    TARN::Ledra::CExtFileSystem* older =
        TARN::Ledra::CExtFileSystem::Create(m_pMemoryManager, m_pStrings, m_pTime, m_pLog);
    if (older == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    status = older->Init(m_pDevices, m_DeviceCount, 0, nullptr);
    if (status == TARN_OK)
        status = older->IoControl(code, m_pInput, m_InputSize, m_pOutput, m_OutputSize, m_pReturned);
    // The older driver is destroyed before ReInit, so the two never work on the changed volume
    // together. ReInit runs only after a success; a query passes false because it leaves the
    // volume as it was.
    older->Destroy();
    if (status == TARN_OK && reinit) return ReInit(m_Options, nullptr);
    return status;
}

}  // namespace TARN::Ledra2

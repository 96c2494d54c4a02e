// The ext superblock object: superblock checks and geometry, the group-descriptor table,
// feature classification, checksums, counters, inode and block allocation, recount and
// flush.
#include "ledra2/extsuper.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ledra2/extinode.h"
#include "ledra2/extjournal.h"
#include "ledra2/journaloverlay.h"
#include "tarn/checksum.h"
#include "tarn/report.h"
#include "unixfs/unixblock.h"
#include "unixfs/unixinode.h"

namespace TARN::Ledra2 {

static constexpr const char kSourceTag[] = "ledra2\\extsuper";

namespace {

constexpr u64 kUnixEpochIn1601Seconds = 11644473600ull;

bool IsPowerOfTwo(u64 value) { return value != 0 && (value & (value - 1)) == 0; }

ExtGroupDesc* AsDesc(u8* desc) { return reinterpret_cast<ExtGroupDesc*>(desc); }
const ExtGroupDesc* AsDesc(const u8* desc) { return reinterpret_cast<const ExtGroupDesc*>(desc); }

// A search that found nothing may have skipped windows it could not load (no memory, a
// read failure): the first such failure, or TARN_OK when every window loads.
u32 WindowLoadFailure(CWndBitmap* wnd) {
    if (wnd == nullptr) return TARN_OK;
    for (u32 window = 0; window < wnd->GetWindowCount(); ++window) {
        u32 status = wnd->LoadWindow(window);
        if (status != TARN_OK) return status;
    }
    return TARN_OK;
}

}  // namespace

CExtSuperBlock::CExtSuperBlock(api::IMemoryManager* memory, api::ILog* log)
    : CUnixSuperBlock(memory, log), m_SystemBlocks(memory), m_HeldBlocks(memory), m_HeldInodes(memory) {}

CExtSuperBlock::~CExtSuperBlock() {
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CExtSuperBlock::~CExtSuperBlock");
    // The journal writes nothing at its end; it gives its inode back before the inode
    // cache goes.
    delete m_pJournal;
    m_pJournal = nullptr;
    // Everything goes out together: cached blocks written without their bitmaps and
    // descriptors would leave the volume inconsistent.
    if (m_Loaded != 0 && !IsReadOnly()) {
        u32 status = Flush();  // reported by Flush
        // A write-back that failed may have left records off the disk: the blocks that
        // gained their names are dropped rather than written by the teardown's plain
        // write-back without them (the creates are lost, as unflushed work is in a crash).
        while (status != TARN_OK && m_pDirtyHead[kClassNames] != nullptr) {
            if (DropBlocks(m_pDirtyHead[kClassNames]->GetId(), 1) != TARN_OK) break;
        }
    }
    // The cached inodes still need the descriptors, the bitmaps and the seed.
    TearDown();
    m_BlockBitmap.Destroy();
    m_InodeBitmap.Destroy();
    m_pMemoryManager->Free(m_pSuper);
    m_pMemoryManager->Free(m_pDesc);
    m_pMemoryManager->Free(m_pClassRanges);
    m_pSuper = nullptr;
    m_pDesc = nullptr;
    m_pClassRanges = nullptr;
    m_pDevice = nullptr;
    delete m_pOverlay;
    m_pOverlay = nullptr;
}

u32 CExtSuperBlock::Refuse(u32 status, const char* format, ...) {
    if (m_pLog != nullptr && m_pLog->IsEnabled(TARN_LOG_ERROR)) {
        char text[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        (void)m_pLog->Trace(TARN_LOG_ERROR, TARN_LEVEL_ERROR, "%s", text);
    }
    return TARN_REPORT(m_pLog, status);
}

bool CExtSuperBlock::HasMetadataCsum() const {
    return m_pSuper != nullptr && (Super()->s_feature_ro_compat & EXT_RO_COMPAT_METADATA_CSUM) != 0;
}

bool CExtSuperBlock::HasGroupDescCsum() const {
    return m_pSuper != nullptr &&
           (Super()->s_feature_ro_compat & (EXT_RO_COMPAT_METADATA_CSUM | EXT_RO_COMPAT_GDT_CSUM)) != 0;
}

// ---- Init ------------------------------------------------------------------------------

u32 CExtSuperBlock::Init(api::IDeviceRWBlock* device, api::IStringManager* strings,
                         api::ITime* time, u32* outFlags, bool replayAllowed, u32, u32) {
    m_Loaded = 0;
    DropDiskCopies();
    m_HeldBlocks.Clear();
    m_HeldInodes.Clear();
    m_pTime = time;
    u32 status = CheckCaches();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (device == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (m_pOverlay != nullptr) {
        // Mounted again: the replay in memory starts over from the volume's own blocks.
        status = EmptyBlockCache();
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        delete m_pOverlay;
        m_pOverlay = nullptr;
    }
    m_pDevice = device;
    m_pStrings = strings;

    status = LoadSuperBlock(outFlags);
    if (status != TARN_OK) {
        TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Superblock initialization failed");
        return TARN_REPORT(m_pLog, status);
    }
    status = SetupBitmaps();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    status = BuildSystemBlocks();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);

    ExtSuperBlock* sb = Super();
    if (sb->s_feature_compat & EXT_COMPAT_RESIZE_INODE)
        TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS,
                   "Ledra: Resize inode feature is set. BlockSize = %x, s_first_data_block = %x",
                   m_BlockSize, static_cast<u32>(sb->s_first_data_block));

    u32 readOnlyCompat = sb->s_feature_ro_compat & EXT_RO_COMPAT_READ_ONLY;
    u32 readOnlyIncompat = sb->s_feature_incompat & EXT_INCOMPAT_READ_ONLY;
    if (readOnlyCompat != 0 || readOnlyIncompat != 0) {
        // Mountable, but not writable by this driver; the journal is left alone.
        if (outFlags != nullptr) *outFlags |= LEDRA2_FLAGS_READONLY_SUPPORT;
        if (readOnlyCompat != 0)
            TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                       "Fs is readonly because 0x%x flag present in m_super->s_feature_ro_compat",
                       readOnlyCompat);
        if (readOnlyIncompat != 0)
            TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                       "Fs is readonly because 0x%x flag present in m_super->s_feature_incompat",
                       readOnlyIncompat);
        TARN_TRACE(m_pLog, TARN_LOG_DUMP, TARN_LEVEL_DUMP, "RO mode activated");
        m_ReadOnly = 1;
    } else if (!device->IsReadOnly() && (sb->s_feature_compat & EXT_COMPAT_HAS_JOURNAL) != 0) {
        status = StartJournal(replayAllowed, outFlags);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    } else if ((sb->s_feature_compat & EXT_COMPAT_HAS_JOURNAL) != 0 &&
               (sb->s_feature_incompat & EXT_INCOMPAT_RECOVER) != 0) {
        // A read-only device is never replayed on the disk (its journal is read through
        // memory when a replay is allowed): the caller learns that the journal still
        // needs its replay.
        if (outFlags != nullptr) *outFlags |= LEDRA2_FLAGS_REPLAY_REQUIRED;
        if (replayAllowed) {
            status = ReplayInMemory();
            if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        }
    }

    status = AddJournalBlocks(outFlags);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (HasMetadataCsum())
        TARN_TRACE(m_pLog, TARN_LOG_DUMP, TARN_LEVEL_DUMP, "File system has the 'metadata_csum' feature");
    // A journal replay may have written the device past WriteDevice.
    DropDiskCopies();
    TakeTotalsFromGroups();
    // A later Init of the same object (a remount after a resume) finds the state this
    // mount wrote, not the one the volume had.
    if (m_StateKnown == 0) {
        m_StateAtMount = Super()->s_state;
        m_StateKnown = 1;
    }
    m_Loaded = 1;
    // After the replay, so that the list is the one Linux left. A list that cannot be
    // finished is reported and the volume still mounts.
    (void)ReleaseOrphans();
    status = StartOrphanFile(outFlags);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::StartJournal(bool replayAllowed, u32* outFlags) {
    // Open the journal, replay it when allowed and needed, or fall back to read-only when
    // a needed replay cannot be done (Linux would overwrite whatever is written then).
    JournalStart start;
    u32 status = Ledra2::StartJournal(this, replayAllowed, &m_pJournal, &start);
    if (outFlags != nullptr) *outFlags |= start.outFlags;
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (start.replayed) {
        status = ReloadAfterRecovery(true);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    } else {
        if (start.clearRecover) {
            Super()->s_feature_incompat =
                Super()->s_feature_incompat & ~static_cast<u32>(EXT_INCOMPAT_RECOVER);
            m_SuperModified = 1;
        }
        if (start.recount) {
            status = RecountFree();
            if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        }
    }
    if (start.markErrors) {
        // A committed transaction failed its checksums: the volume needs a check.
        Super()->s_state = static_cast<u16>(Super()->s_state | EXT_STATE_ERROR_FS);
        m_SuperModified = 1;
    }
    if (start.readOnly) TARN_TRACE(m_pLog, TARN_LOG_DUMP, TARN_LEVEL_DUMP, "RO mode activated");
    if (start.replayInMemory) {
        status = ReplayInMemory();
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    return TARN_OK;
}

u32 CExtSuperBlock::ReplayInMemory() {
    // The device cannot be written, but the volume must still show what Linux shows after
    // its replay: the newest logged copy of each block is read in place of the block.
    CJournalOverlay* overlay = nullptr;
    u32 status = ReplayJournalInMemory(this, &overlay);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (overlay == nullptr) return TARN_OK;
    // What was cached came from the volume as the disk holds it.
    status = EmptyBlockCache();
    if (status != TARN_OK) {
        delete overlay;
        return TARN_REPORT(m_pLog, status);
    }
    delete m_pOverlay;
    m_pOverlay = overlay;
    m_pDevice = overlay;
    // As after Linux's replay, but only in memory: the volume is never written.
    status = ReloadAfterRecovery(false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::ReloadAfterRecovery(bool onDisk) {
    DropDiskCopies();
    u32 status = LoadSuperBlock(nullptr);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    // The counters taken before the replay are stale: the bitmaps start again from the
    // replayed descriptors before anything is recounted.
    status = SetupBitmaps();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    status = BuildSystemBlocks();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    Super()->s_feature_incompat = Super()->s_feature_incompat & ~static_cast<u32>(EXT_INCOMPAT_RECOVER);
    if (onDisk) m_SuperModified = 1;
    status = RecountFree();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::SetupBitmaps() {
    ExtSuperBlock* sb = Super();
    u32 status = m_InodeBitmap.Init(this, sb->s_inodes_count, m_InodesPerGroup, true);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    // Bit 0 of the block bitmap is block s_first_data_block.
    status = m_BlockBitmap.Init(this, static_cast<u32>(m_BlocksCount - m_FirstDataBlock),
                                m_BlocksPerGroup, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

// ---- Superblock and geometry ------------------------------------------------------------

u32 CExtSuperBlock::LoadSuperBlock(u32* outFlags) {
    if (m_pDevice == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (m_pSuper == nullptr) {
        m_pSuper = static_cast<u8*>(m_pMemoryManager->Alloc(sizeof(ExtSuperBlock), TARN_ALLOC_ZERO));
        if (m_pSuper == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    }
    u64 offset = 1024;
    u32 status = m_pDevice->Read(&offset, m_pSuper, sizeof(ExtSuperBlock), 0);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    ExtSuperBlock* sb = Super();
    m_Ext4 = ((sb->s_feature_ro_compat & EXT4_RO_COMPAT_MASK) != 0 ||
              (sb->s_feature_incompat & EXT4_INCOMPAT_MASK) != 0)
                 ? 1
                 : 0;

    if (m_pLog != nullptr && m_pLog->IsEnabled(TARN_LOG_DUMP)) {
        auto dump = [this](const char* format, auto... values) {
            (void)m_pLog->Trace(TARN_LOG_DUMP, TARN_LEVEL_DUMP, format, values...);
        };
        dump("=== Parameters of LEDRA->le ======");
        dump("Bytes                : 0x%llx, %s", static_cast<unsigned long long>(m_pDevice->GetSize()),
             m_pDevice->IsReadOnly() ? "ro" : "rw");
        dump("Magic [0xef53]       : 0x%x", static_cast<u32>(sb->s_magic));
        dump("Revision level [1.0] : %d.%d", static_cast<int>(sb->s_rev_level.get()),
             static_cast<int>(sb->s_minor_rev_level.get()));
        dump("State                : 0x%x", static_cast<u32>(sb->s_state));
        dump("Block size           : 0x%x", sb->s_log_block_size.get() < 22 ? 1024u << sb->s_log_block_size : 0u);
        dump("Blocks count         : 0x%x", sb->s_blocks_count_lo.get());
        dump("Free Blocks count    : 0x%x", sb->s_free_blocks_count_lo.get());
        dump("Inode size           : 0x%x", static_cast<u32>(sb->s_inode_size));
        dump("Inodes count         : 0x%x", sb->s_inodes_count.get());
        dump("Free Inodes count    : 0x%x", sb->s_free_inodes_count.get());
        dump("FS features          : compat=0x%x ro_compat=0x%x incompat=0x%x",
             sb->s_feature_compat.get(), sb->s_feature_ro_compat.get(), sb->s_feature_incompat.get());
        dump("==================================");
    }

    status = CheckSuperBlock(outFlags);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    // The seed first: a recount during the journal start already needs it.
    ComputeChecksumSeed();
    status = ReadWriteDescriptors(false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::CheckSuperBlock(u32* outFlags) {
    ExtSuperBlock* sb = Super();
    if (sb->s_magic != kExtMagic) return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "Invalid Magic Number");
    if (sb->s_rev_level > 1) return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "Ext revision is too hight to use");
    if (sb->s_rev_level == 0) return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "Ext revision 0 is not supported");
    if (sb->s_creator_os != 0)
        return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "Not linux fs, creator_os = 0x%x", sb->s_creator_os.get());
    // The exponent is checked before anything is shifted by it.
    u32 logBlock = sb->s_log_block_size;
    if ((1024u << (logBlock % 32)) == 0) return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "Invalid block size");
    if (static_cast<u64>(logBlock) + 10 > 16) return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "Block size is invalid");
    u32 blockSize = 1024u << logBlock;
    u32 inodeSize = sb->s_inode_size;
    if (inodeSize < 128 || !IsPowerOfTwo(inodeSize) || inodeSize > blockSize)
        return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "Inode size is invalid");
    u32 inodesPerGroup = sb->s_inodes_per_group;
    // A group's inode bitmap is one block.
    if (inodesPerGroup == 0 || inodesPerGroup > 8 * blockSize)
        return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "Inode number of INODES per group is invalid");
    u32 incompat = sb->s_feature_incompat;
    if ((incompat & EXT_INCOMPAT_UNSUPPORTED) != 0) {
        if (outFlags != nullptr) *outFlags |= LEDRA2_FLAGS_UNSUPPORTED | (incompat & 0x000E7C31);
        return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "Unsupported incompatible features: 0x%x",
                      incompat & EXT_INCOMPAT_UNSUPPORTED);
    }
    bool is64 = (incompat & EXT_INCOMPAT_64BIT) != 0;
    if (is64 && sb->s_blocks_count_hi != 0)
        return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "64 bit filesystem with blocks count > 2^32 not supported");
    if (sb->s_feature_ro_compat & EXT_RO_COMPAT_BIGALLOC) {
        if (outFlags != nullptr) *outFlags |= LEDRA2_FLAGS_UNSUPPORTED | LEDRA2_FLAGS_BIGALLOC;
        return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "Bigalloc feature isn't supported");
    }
    u64 tableBlocks = (static_cast<u64>(inodesPerGroup) * inodeSize + blockSize - 1) / blockSize;
    if (tableBlocks > 65536u - blockSize / inodeSize)
        return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "Bad inode_blocks_per_group: 0x%x",
                      static_cast<u32>(tableBlocks));

    u32 blocksPerGroup = sb->s_blocks_per_group;
    u32 logCluster = sb->s_log_cluster_size;
    u64 clusterRatio = 0;
    if (logCluster >= logBlock) clusterRatio = logCluster - logBlock < 16 ? 1ull << (logCluster - logBlock) : 1ull << 16;
    u64 groupLimit = 0xFFF8ull * clusterRatio;
    // A group's block bitmap is one block too.
    if (groupLimit > 8ull * blockSize) groupLimit = 8ull * blockSize;
    u32 descSize = is64 ? static_cast<u32>(sb->s_desc_size) : kExtMinDescSize;
    bool descSizeOk = descSize >= kExtMinDescSize && descSize <= kExtMaxDescSize &&
                      IsPowerOfTwo(descSize) && descSize <= blockSize;
    u64 blocksCount = sb->s_blocks_count_lo;
    u32 firstData = sb->s_first_data_block;
    if (blocksPerGroup == 0 || blocksPerGroup > groupLimit || !descSizeOk || firstData >= blocksCount)
        return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "Bad blocks_per_group: 0x%x", blocksPerGroup);
    // Block 0 of a 1 KiB volume is the boot block; the superblock's block is the first
    // data block, and nothing else is valid.
    if (firstData != (blockSize == 1024 ? 1u : 0u))
        return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "Bad first_data_block: 0x%x", firstData);

    m_SectorSize = m_pDevice->GetSectorSize();
    m_BlockSize = blockSize;
    m_InodeSize = inodeSize;
    m_SectorsPerBlock = m_SectorSize != 0 ? blockSize / m_SectorSize : 0;
    m_BlocksPerGroup = blocksPerGroup;
    m_InodesPerGroup = inodesPerGroup;
    m_DescSize = descSize;
    m_FirstDataBlock = firstData;
    m_BlocksCount = blocksCount;
    m_FirstIno = sb->s_first_ino;
    m_InodeTableBlocks = static_cast<u32>(tableBlocks);
    u32 status = InitGeometry();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);

    if (blocksPerGroup % 8 != 0)
        return Refuse(TARN_ERR_CORRUPT, "Bad blocks_per_group value (not a multiple of 8): %#x", blocksPerGroup);
    if (inodesPerGroup % 8 != 0)
        return Refuse(TARN_ERR_CORRUPT, "Bad inodes_per_group value (not a multiple of 8): %#x", inodesPerGroup);
    if (static_cast<u64>(m_GroupCount) * inodesPerGroup != sb->s_inodes_count)
        return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "Bad blocks_per_group: 0x%x", blocksPerGroup);
    if (m_FirstIno < kExtGoodOldFirstIno || m_FirstIno > sb->s_inodes_count)
        return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "Bad first_ino: 0x%x", m_FirstIno);
    if (blocksCount * blockSize > m_pDevice->GetSize())
        return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "File system of 0x%llx blocks is larger than the device",
                      static_cast<unsigned long long>(blocksCount));
    return TARN_OK;
}

u32 CExtSuperBlock::InitGeometry() {
    u64 groups = m_BlocksCount == m_FirstDataBlock
                     ? 0
                     : (m_BlocksCount - m_FirstDataBlock - 1) / m_BlocksPerGroup + 1;
    u32 perBlock = m_BlockSize / m_DescSize;
    u64 descBlocks = (groups + perBlock - 1) / perBlock;
    m_FirstDescBlock = m_FirstDataBlock == 0 && m_BlockSize == 1024 ? 2 : m_FirstDataBlock + 1;
    if (descBlocks * m_BlockSize > 0xFFFFFFFFull || m_FirstDescBlock + descBlocks > m_BlocksCount)
        return Refuse(TARN_ERR_FS_NOT_RECOGNIZED, "Bad group descriptor table: 0x%llx blocks",
                      static_cast<unsigned long long>(descBlocks));
    m_GroupCount = static_cast<u32>(groups);
    m_DescBlocks = static_cast<u32>(descBlocks);
    m_MetadataEnd = m_FirstDescBlock + descBlocks;
    m_pMemoryManager->Free(m_pDesc);
    m_pDesc = static_cast<u8*>(m_pMemoryManager->Alloc(m_DescBlocks * m_BlockSize, TARN_ALLOC_ZERO));
    if (m_pDesc == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    m_DescDirtyFirst = m_DescDirtyEnd = 0;
    return TARN_OK;
}

void CExtSuperBlock::ComputeChecksumSeed() {
    // With metadata_csum_seed the seed is kept in the superblock, so that the volume id
    // can change (tune2fs -U) without rewriting every checksum.
    if (!HasMetadataCsum()) m_ChecksumSeed = 0;
    else if ((Super()->s_feature_incompat & EXT_INCOMPAT_CSUM_SEED) != 0) m_ChecksumSeed = Super()->s_checksum_seed;
    else m_ChecksumSeed = Crc32c(0xFFFFFFFF, Super()->s_uuid, 16);
}

void CExtSuperBlock::UpdateSuperChecksum() {
    if (!HasMetadataCsum()) return;
    Super()->s_checksum = Crc32c(0xFFFFFFFF, m_pSuper, offsetof(ExtSuperBlock, s_checksum));
}

u32 CExtSuperBlock::WriteSuperBlock() {
    if (IsReadOnly()) return TARN_REPORT(m_pLog, TARN_ERR_READ_ONLY);
    Super()->s_wtime = GetUnixTime();
    UpdateSuperChecksum();
    u64 offset = 1024;
    DropPeekWindow();
    DropDiskCopies();
    u32 status = m_pDevice->Write(&offset, m_pSuper, sizeof(ExtSuperBlock), 0);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_SuperModified = 0;
    m_OrphanHeadChanged = 0;
    return TARN_OK;
}

u32 CExtSuperBlock::GetUnixTime() {
    if (m_pTime == nullptr) return 0;
    u64 seconds = m_pTime->GetTime() / 10000000ull;
    if (seconds <= kUnixEpochIn1601Seconds) return 0;
    return static_cast<u32>(seconds - kUnixEpochIn1601Seconds);
}

u64 CExtSuperBlock::GetFreeBlocks() { return GetFreeBlocksCount() + m_HeldBlocks.GetTotal(); }

u64 CExtSuperBlock::GetFreeBlocksCount() {
    ExtSuperBlock* sb = Super();
    if (sb == nullptr) return 0;
    u64 count = sb->s_free_blocks_count_lo;
    if (sb->s_feature_incompat & EXT_INCOMPAT_64BIT) count |= static_cast<u64>(sb->s_free_blocks_count_hi) << 32;
    return count;
}

u64 CExtSuperBlock::GetBlocksCount() {
    ExtSuperBlock* sb = Super();
    if (sb == nullptr) return 0;
    u64 count = sb->s_blocks_count_lo;
    if (sb->s_feature_incompat & EXT_INCOMPAT_64BIT) count |= static_cast<u64>(sb->s_blocks_count_hi) << 32;
    return count;
}

u64 CExtSuperBlock::GetInodesCount() { return m_pSuper != nullptr ? Super()->s_inodes_count.get() : 0; }

u64 CExtSuperBlock::GetFreeInodes() {
    return m_pSuper != nullptr ? Super()->s_free_inodes_count.get() + m_HeldInodes.GetTotal() : 0;
}

void CExtSuperBlock::SetFreeBlocksCount(u64 value) {
    ExtSuperBlock* sb = Super();
    sb->s_free_blocks_count_lo = static_cast<u32>(value);
    if (sb->s_feature_incompat & EXT_INCOMPAT_64BIT) sb->s_free_blocks_count_hi = static_cast<u32>(value >> 32);
    m_SuperModified = 1;
}

void CExtSuperBlock::SetFreeInodesCount(u32 value) {
    Super()->s_free_inodes_count = value;
    m_SuperModified = 1;
}

// ---- Group descriptors ------------------------------------------------------------------

u8* CExtSuperBlock::GetGroupDesc(u32 group) const {
    if (m_pDesc == nullptr || group >= m_GroupCount) return nullptr;
    return m_pDesc + static_cast<u64>(group) * m_DescSize;
}

u64 CExtSuperBlock::DescBlock(u32 group, le32 ExtGroupDesc::*low, le32 ExtGroupDesc::*high) const {
    const ExtGroupDesc* d = AsDesc(GetGroupDesc(group));
    if (d == nullptr) return 0;
    u64 block = (d->*low).get();
    if (IsWideDesc()) block |= static_cast<u64>((d->*high).get()) << 32;
    return block;
}

u64 CExtSuperBlock::GetBlockBitmapBlock(u32 group) const {
    return DescBlock(group, &ExtGroupDesc::bg_block_bitmap_lo, &ExtGroupDesc::bg_block_bitmap_hi);
}

u64 CExtSuperBlock::GetInodeBitmapBlock(u32 group) const {
    return DescBlock(group, &ExtGroupDesc::bg_inode_bitmap_lo, &ExtGroupDesc::bg_inode_bitmap_hi);
}

u64 CExtSuperBlock::GetInodeTableBlock(u32 group) const {
    return DescBlock(group, &ExtGroupDesc::bg_inode_table_lo, &ExtGroupDesc::bg_inode_table_hi);
}

u16 CExtSuperBlock::GetGroupFlags(u32 group) const {
    const ExtGroupDesc* d = AsDesc(GetGroupDesc(group));
    return d != nullptr ? static_cast<u16>(d->bg_flags) : 0;
}

void CExtSuperBlock::SetGroupFlags(u32 group, u16 flags) {
    ExtGroupDesc* d = AsDesc(GetGroupDesc(group));
    if (d == nullptr) return;
    d->bg_flags = flags;
    MarkDescriptorsDirty(GetGroupDesc(group));
}

u32 CExtSuperBlock::GetBlocksInGroup(u32 group) const {
    if (group >= m_GroupCount) return 0;
    if (group + 1 < m_GroupCount) return m_BlocksPerGroup;
    return static_cast<u32>(m_BlocksCount - m_FirstDataBlock - static_cast<u64>(group) * m_BlocksPerGroup);
}

u32 CExtSuperBlock::GetDescCount(const u8* desc, u32 kind) const {
    const ExtGroupDesc* d = AsDesc(desc);
    bool wide = IsWideDesc();
    switch (kind) {
    case EXT_DESC_FREE_BLOCKS:
        return d->bg_free_blocks_count_lo | (wide ? static_cast<u32>(d->bg_free_blocks_count_hi) << 16 : 0);
    case EXT_DESC_FREE_INODES:
        return d->bg_free_inodes_count_lo | (wide ? static_cast<u32>(d->bg_free_inodes_count_hi) << 16 : 0);
    case EXT_DESC_USED_DIRS:
        return d->bg_used_dirs_count_lo | (wide ? static_cast<u32>(d->bg_used_dirs_count_hi) << 16 : 0);
    case EXT_DESC_ITABLE_UNUSED:
        return d->bg_itable_unused_lo | (wide ? static_cast<u32>(d->bg_itable_unused_hi) << 16 : 0);
    default:
        return 0xFFFFFFFF;
    }
}

void CExtSuperBlock::SetDescCount(u8* desc, u32 kind, u32 value) {
    ExtGroupDesc* d = AsDesc(desc);
    bool wide = IsWideDesc();
    le16* lo;
    le16* hi;
    switch (kind) {
    case EXT_DESC_FREE_BLOCKS: lo = &d->bg_free_blocks_count_lo; hi = &d->bg_free_blocks_count_hi; break;
    case EXT_DESC_FREE_INODES: lo = &d->bg_free_inodes_count_lo; hi = &d->bg_free_inodes_count_hi; break;
    case EXT_DESC_USED_DIRS: lo = &d->bg_used_dirs_count_lo; hi = &d->bg_used_dirs_count_hi; break;
    case EXT_DESC_ITABLE_UNUSED: lo = &d->bg_itable_unused_lo; hi = &d->bg_itable_unused_hi; break;
    default: return;
    }
    *lo = static_cast<u16>(value);
    if (wide) *hi = static_cast<u16>(value >> 16);
    MarkDescriptorsDirty(desc);
}

u64 CExtSuperBlock::UsedInodesOfGroup(const u8* desc) const {
    return static_cast<u64>(m_InodesPerGroup) - GetDescCount(desc, EXT_DESC_ITABLE_UNUSED) + 1;
}

void CExtSuperBlock::UpdateDescChecksum(u32 group) {
    u8* desc = GetGroupDesc(group);
    if (desc == nullptr) return;
    ExtGroupDesc* d = AsDesc(desc);
    u8 number[4];
    StoreLe32(number, group);
    if (HasMetadataCsum()) {
        d->bg_checksum = 0;
        u32 crc = Crc32c(m_ChecksumSeed, number, 4);
        crc = Crc32c(crc, desc, m_DescSize);
        d->bg_checksum = static_cast<u16>(crc);
    } else if (Super()->s_feature_ro_compat & EXT_RO_COMPAT_GDT_CSUM) {
        u16 crc = Crc16(0xFFFF, Super()->s_uuid, 16);
        crc = Crc16(crc, number, 4);
        crc = Crc16(crc, desc, offsetof(ExtGroupDesc, bg_checksum));
        if (m_DescSize > kExtMinDescSize) crc = Crc16(crc, desc + kExtMinDescSize, m_DescSize - kExtMinDescSize);
        d->bg_checksum = crc;
    } else {
        return;
    }
    MarkDescriptorsDirty(desc);
}

void CExtSuperBlock::MarkDescriptorsDirty(const u8* desc) {
    if (m_pDesc == nullptr || desc < m_pDesc || m_BlockSize == 0) {
        MarkDescriptorsDirty();
        return;
    }
    u64 block = static_cast<u64>(desc - m_pDesc) / m_BlockSize;
    if (block >= m_DescBlocks) {
        MarkDescriptorsDirty();
        return;
    }
    u32 first = static_cast<u32>(block);
    if (m_DescDirtyFirst >= m_DescDirtyEnd) {
        m_DescDirtyFirst = first;
        m_DescDirtyEnd = first + 1;
    } else {
        if (first < m_DescDirtyFirst) m_DescDirtyFirst = first;
        if (first + 1 > m_DescDirtyEnd) m_DescDirtyEnd = first + 1;
    }
}

u32 CExtSuperBlock::ReadWriteDescriptors(bool write) {
    if (write) {
        if (m_DescDirtyFirst >= m_DescDirtyEnd) return TARN_OK;
        u32 first = m_DescDirtyFirst;
        u32 status = WriteBlocks(m_FirstDescBlock + first, m_pDesc + static_cast<u64>(first) * m_BlockSize,
                                 m_DescDirtyEnd - first);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        m_DescDirtyFirst = m_DescDirtyEnd = 0;
        return TARN_OK;
    }
    u32 status = ReadBlocks(m_FirstDescBlock, m_pDesc, m_DescBlocks);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_DescDirtyFirst = m_DescDirtyEnd = 0;
    if (!CheckDescriptors()) return TARN_REPORT(m_pLog, TARN_ERR_FS_NOT_RECOGNIZED);
    return TARN_OK;
}

bool CExtSuperBlock::CheckDescriptors() {
    for (u32 g = 0; g < m_GroupCount; ++g) {
        u64 blockBitmap = GetBlockBitmapBlock(g);
        u64 inodeBitmap = GetInodeBitmapBlock(g);
        u64 inodeTable = GetInodeTableBlock(g);
        const u8* desc = GetGroupDesc(g);
        if (blockBitmap == inodeBitmap || inodeBitmap == inodeTable || blockBitmap == inodeTable) return false;
        if (blockBitmap >= m_BlocksCount || inodeBitmap >= m_BlocksCount) return false;
        // Nothing of a group lies on the superblock or the primary descriptor table.
        if (blockBitmap < m_MetadataEnd || inodeBitmap < m_MetadataEnd || inodeTable < m_MetadataEnd)
            return false;
        if (inodeTable + m_InodeTableBlocks > m_BlocksCount) return false;
        if (GetDescCount(desc, EXT_DESC_FREE_BLOCKS) > GetBlocksInGroup(g)) return false;
        if (GetDescCount(desc, EXT_DESC_FREE_INODES) > m_InodesPerGroup) return false;
        if (HasGroupDescCsum() && GetDescCount(desc, EXT_DESC_ITABLE_UNUSED) > m_InodesPerGroup) return false;
    }
    return true;
}

// ---- System blocks ----------------------------------------------------------------------

u32 CExtSuperBlock::BuildSystemBlocks() {
    ExtSuperBlock* sb = Super();
    m_SystemBlocks.Reset();
    SystemLayout layout = {};
    layout.firstDataBlock = m_FirstDataBlock;
    layout.blocksCount = m_BlocksCount;
    layout.blocksPerGroup = m_BlocksPerGroup;
    layout.groupCount = m_GroupCount;
    layout.descPerBlock = m_BlockSize / m_DescSize;
    layout.descBlocks = m_DescBlocks;
    layout.reservedGdtBlocks = sb->s_reserved_gdt_blocks;
    layout.sparseSuper = (sb->s_feature_ro_compat & EXT_RO_COMPAT_SPARSE_SUPER) != 0;
    layout.sparseSuper2 = (sb->s_feature_compat & EXT_COMPAT_SPARSE_SUPER2) != 0;
    layout.backupGroups[0] = sb->s_backup_bgs[0];
    layout.backupGroups[1] = sb->s_backup_bgs[1];
    layout.metaBg = (sb->s_feature_incompat & EXT_INCOMPAT_META_BG) != 0;
    layout.firstMetaBg = sb->s_first_meta_bg;
    u32 status = m_SystemBlocks.AddGroupLayout(layout);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    // A group's bitmaps and inode table never lie on a superblock copy, a descriptor block
    // or a reserved descriptor block: descriptors that put them there are damaged, and
    // writing a bitmap or an inode there would overwrite the volume's own layout (the
    // resize inode's blocks among them).
    m_SystemBlocks.Finish();
    for (u32 g = 0; g < m_GroupCount; ++g) {
        if (m_SystemBlocks.FindOverlap(GetBlockBitmapBlock(g), 1, 0) != nullptr ||
            m_SystemBlocks.FindOverlap(GetInodeBitmapBlock(g), 1, 0) != nullptr ||
            m_SystemBlocks.FindOverlap(GetInodeTableBlock(g), m_InodeTableBlocks, 0) != nullptr) {
            TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                       "Group %u: its bitmaps or inode table lie on the volume's superblock or descriptor blocks", g);
            return TARN_REPORT(m_pLog, TARN_ERR_FS_NOT_RECOGNIZED);
        }
    }
    // Bitmaps, then tables, each in group order: with flex_bg those of a flex group lie
    // side by side and join into one range as they are added.
    for (u32 g = 0; g < m_GroupCount && status == TARN_OK; ++g) status = m_SystemBlocks.Add(GetBlockBitmapBlock(g), 1, 0);
    for (u32 g = 0; g < m_GroupCount && status == TARN_OK; ++g) status = m_SystemBlocks.Add(GetInodeBitmapBlock(g), 1, 0);
    for (u32 g = 0; g < m_GroupCount && status == TARN_OK; ++g)
        status = m_SystemBlocks.Add(GetInodeTableBlock(g), m_InodeTableBlocks, 0);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_SystemBlocks.Finish();
    BuildClassRanges();
    return TARN_OK;
}

void CExtSuperBlock::BuildClassRanges() {
    m_pMemoryManager->Free(m_pClassRanges);
    m_pClassRanges = nullptr;
    m_ClassRangeCount = 0;
    u64 entries = 3ull * m_GroupCount;
    if (entries == 0 || entries * sizeof(ClassRange) > 0xFFFFFFFFull) return;
    auto* ranges = static_cast<ClassRange*>(m_pMemoryManager->Alloc(static_cast<u32>(entries * sizeof(ClassRange)), 0));
    if (ranges == nullptr) return;
    u32 count = 0;
    for (u32 g = 0; g < m_GroupCount; ++g) {
        ranges[count++] = {GetBlockBitmapBlock(g), 1, kClassBitmap};
        ranges[count++] = {GetInodeBitmapBlock(g), 1, kClassBitmap};
        ranges[count++] = {GetInodeTableBlock(g), m_InodeTableBlocks, kClassInodeTable};
    }
    std::sort(ranges, ranges + count, [](const ClassRange& a, const ClassRange& b) { return a.first < b.first; });
    u32 joined = 0;
    for (u32 i = 0; i < count; ++i) {
        ClassRange& last = ranges[joined == 0 ? 0 : joined - 1];
        if (joined != 0 && ranges[i].first < last.first + last.count) {
            // Two groups' metadata on one block: the descriptors' own order decides.
            m_pMemoryManager->Free(ranges);
            return;
        }
        if (joined != 0 && ranges[i].first == last.first + last.count && ranges[i].blockClass == last.blockClass) {
            last.count += ranges[i].count;
            continue;
        }
        ranges[joined++] = ranges[i];
    }
    // Joined, a flex group's ranges are a few: the table keeps only those for the mount.
    auto* kept = static_cast<ClassRange*>(m_pMemoryManager->Alloc(static_cast<u32>(joined * sizeof(ClassRange)), 0));
    if (kept != nullptr) {
        m_pMemoryManager->Memcpy(kept, ranges, static_cast<u32>(joined * sizeof(ClassRange)));
        m_pMemoryManager->Free(ranges);
        ranges = kept;
    }
    m_pClassRanges = ranges;
    m_ClassRangeCount = joined;
}

u32 CExtSuperBlock::AddJournalBlocks(u32* outFlags) {
    ExtSuperBlock* sb = Super();
    u32 number = sb->s_journal_inum;
    // A read-only mount writes nothing over the journal and reads no record for it. A
    // writable one protects the journal's blocks whether it started the journal or works
    // without it (a journal it could not open is still the journal inode's data, which
    // Linux and e2fsck will look at): no file's map may write there.
    if (m_ReadOnly != 0 || m_pDevice == nullptr || m_pDevice->IsReadOnly() ||
        (sb->s_feature_compat & EXT_COMPAT_HAS_JOURNAL) == 0 || sb->s_journal_dev != 0 || number == 0)
        return TARN_OK;
    // Without a readable journal inode nothing tells which blocks are the journal's, and a
    // damaged file's map could write over them: such a volume is not written (Linux does
    // not mount it at all).
    auto unknown = [&](const char* why) {
        TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Journal inode %u %s; the volume is read-only", number,
                   why);
        SetReadOnly(true);
        if (outFlags != nullptr) *outFlags |= LEDRA2_FLAGS_READONLY_SUPPORT;
    };
    if (CheckInodeNumber(number) != TARN_OK) {
        unknown("is not an inode of the volume");
        return TARN_OK;
    }
    CUnixInode* journal = nullptr;
    if (GetInode(number, &journal, false) != TARN_OK) {
        unknown("cannot be read");
        return TARN_OK;
    }
    u64 blocks = (journal->GetSize() + m_BlockSize - 1) / m_BlockSize;
    u32 status = TARN_OK;
    if (blocks > m_BlocksCount) blocks = 0;
    // Each step covers at least one journal block.
    for (u64 fileBlock = 0; fileBlock < blocks;) {
        u64 left = blocks - fileBlock;
        u64 volumeBlock = 0;
        u32 run = 0;
        if (journal->MapBlocks(fileBlock, left < 0xFFFFFFFFull ? static_cast<u32>(left) : 0xFFFFFFFFu, &volumeBlock,
                               &run, false, nullptr) != TARN_OK ||
            run == 0) {
            unknown("cannot be mapped");
            break;
        }
        if (volumeBlock != TARN_BLOCK_HOLE) {
            status = m_SystemBlocks.Add(volumeBlock, run, number);
            if (status != TARN_OK) break;
        }
        fileBlock += run;
    }
    journal->Release();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_SystemBlocks.Finish();
    return TARN_OK;
}

bool CExtSuperBlock::IsDataRange(u64 first, u64 count, u64 owner) const {
    if (first == 0 || first < m_FirstDataBlock || first >= m_BlocksCount || count > m_BlocksCount - first) return false;
    u32 who = owner > 0xFFFFFFFFull ? 0 : static_cast<u32>(owner);
    return m_SystemBlocks.FindOverlap(first, count, who) == nullptr;
}

u32 CExtSuperBlock::CheckDataRange(u64 first, u64 count, u64 owner) {
    if (IsDataRange(first, count, owner)) return TARN_OK;
    TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR,
               "Inode %llu: blocks %llu-%llu lie outside the data blocks",
               static_cast<unsigned long long>(owner), static_cast<unsigned long long>(first),
               static_cast<unsigned long long>(first + (count != 0 ? count - 1 : 0)));
    return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
}

u32 CExtSuperBlock::RecountGroupBlocks(u32 group) {
    CWndBitmap* wnd = m_BlockBitmap.GetWnd();
    u8* desc = GetGroupDesc(group);
    if (wnd == nullptr || desc == nullptr || group >= wnd->GetWindowCount()) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u32 status = m_BlockBitmap.SettlePending();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u32 bits = wnd->GetWindowBits(group);
    u32 used = 0;
    status = wnd->CountUsed(group * m_BlocksPerGroup, bits, &used);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u32 counted = bits - used;
    u32 held = wnd->GetFreeCount(group);
    status = wnd->SetFreeCount(group, counted);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    wnd->SetFreeTotal(wnd->GetFreeTotal() - held + counted);
    SetDescCount(desc, EXT_DESC_FREE_BLOCKS, counted);
    UpdateDescChecksum(group);
    u64 total = GetFreeBlocksCount();
    u64 recounted = total >= held ? total - held + counted : counted;
    SetFreeBlocksCount(recounted);
    NoteFreeCountCorrection(static_cast<i64>(recounted) - static_cast<i64>(total));
    return TARN_OK;
}

u32 CExtSuperBlock::ClaimSystemBlocks(u64 first, u32 count) {
    u64 end = first + count;
    for (u32 i = 0; i < m_SystemBlocks.GetCount(); ++i) {
        const SystemRange& range = m_SystemBlocks.Get(i);
        if (range.end <= first || range.first >= end) continue;
        u64 from = range.first > m_FirstDataBlock ? range.first : m_FirstDataBlock;
        u64 to = range.end < m_BlocksCount ? range.end : m_BlocksCount;
        for (u64 b = from; b < to;) {
            if (!m_BlockBitmap.IsFree(static_cast<u32>(b))) {
                ++b;
                continue;
            }
            u64 start = b;
            while (b < to && m_BlockBitmap.IsFree(static_cast<u32>(b))) ++b;
            u32 group = static_cast<u32>((start - m_FirstDataBlock) / m_BlocksPerGroup);
            if (m_pLog != nullptr)
                (void)m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                                       "Block bitmap of group %u shows system blocks %llu-%llu free", group,
                                       static_cast<unsigned long long>(start), static_cast<unsigned long long>(b - 1));
            u32 status = m_BlockBitmap.MarkUsed(static_cast<u32>(start - m_FirstDataBlock), static_cast<u32>(b - start));
            if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
            NoteFreeCountCorrection(-static_cast<i64>(b - start));
            // Whether the free counts knew of the stray bits or not, they are taken from
            // the bits again.
            u32 last = static_cast<u32>((b - 1 - m_FirstDataBlock) / m_BlocksPerGroup);
            for (u32 g = group; g <= last; ++g) {
                status = RecountGroupBlocks(g);
                if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
            }
        }
    }
    // The volume needs a check.
    Super()->s_state = static_cast<u16>(Super()->s_state | EXT_STATE_ERROR_FS);
    m_SuperModified = 1;
    return TARN_OK;
}

void CExtSuperBlock::MarkErrors() {
    if (m_pSuper == nullptr || IsReadOnly()) return;
    if ((Super()->s_state & EXT_STATE_ERROR_FS) != 0) return;
    Super()->s_state = static_cast<u16>(Super()->s_state | EXT_STATE_ERROR_FS);
    m_SuperModified = 1;
}

u32 CExtSuperBlock::IncUsedDirs(u64 inode) {
    u32 status = AdjustUsedDirs(inode, true);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::DecUsedDirs(u64 inode) {
    u32 status = AdjustUsedDirs(inode, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::AdjustUsedDirs(u64 inode, bool up) {
    u32 status = CheckInodeNumber(inode);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u32 group = GroupOfInode(inode);
    u8* desc = GetGroupDesc(group);
    u32 dirs = GetDescCount(desc, EXT_DESC_USED_DIRS);
    // Kept inside 0 to the group's inode count whatever the callers do.
    if (up && dirs < m_InodesPerGroup) SetDescCount(desc, EXT_DESC_USED_DIRS, dirs + 1);
    if (!up && dirs != 0) SetDescCount(desc, EXT_DESC_USED_DIRS, dirs - 1);
    UpdateDescChecksum(group);
    return TARN_OK;
}

// ---- Recount and flush ------------------------------------------------------------------

// The superblock's free totals are kept loosely on the disk: Linux counts them from the
// groups at mount and writes them only now and then, so a volume that went down in
// between holds older totals than its groups. The groups' counts are what the bitmaps
// were written with, so the totals are their sums.
void CExtSuperBlock::TakeTotalsFromGroups() {
    u64 freeBlocks = 0;
    u64 freeInodes = 0;
    for (u32 g = 0; g < m_GroupCount; ++g) {
        const u8* desc = GetGroupDesc(g);
        if (desc == nullptr) return;
        // Each is inside its group's size (CheckDescriptors), so the sums cannot wrap.
        freeBlocks += GetDescCount(desc, EXT_DESC_FREE_BLOCKS);
        freeInodes += GetDescCount(desc, EXT_DESC_FREE_INODES);
    }
    if (freeInodes > 0xFFFFFFFFull) return;
    if (freeBlocks != GetFreeBlocksCount()) SetFreeBlocksCount(freeBlocks);
    if (freeInodes != Super()->s_free_inodes_count.get()) SetFreeInodesCount(static_cast<u32>(freeInodes));
}

u32 CExtSuperBlock::RecountFree() {
    u32 status = m_BlockBitmap.SettlePending();
    if (status == TARN_OK) status = m_InodeBitmap.SettlePending();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    CWndBitmap* blocks = m_BlockBitmap.GetWnd();
    CWndBitmap* inodes = m_InodeBitmap.GetWnd();
    if (blocks == nullptr || inodes == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u64 freeBlocks = 0;
    u32 freeInodes = 0;
    for (u32 g = 0; g < blocks->GetWindowCount() && g < m_GroupCount; ++g) {
        u8* desc = GetGroupDesc(g);
        u32 groupBlocks = blocks->GetFreeCount(g);
        u32 groupInodes = inodes->GetFreeCount(g);
        // A damaged group's descriptor stays as the disk has it, for e2fsck; its counts
        // are 0 here, as nothing of it is handed out.
        if (!m_BlockBitmap.IsGroupInvalid(g)) SetDescCount(desc, EXT_DESC_FREE_BLOCKS, groupBlocks);
        if (!m_InodeBitmap.IsGroupInvalid(g)) SetDescCount(desc, EXT_DESC_FREE_INODES, groupInodes);
        freeBlocks += groupBlocks;
        // bg_itable_unused means something only with descriptor checksums; elsewhere it
        // stays 0.
        if (HasGroupDescCsum() && (GetGroupFlags(g) & EXT_BG_INODE_UNINIT) == 0 && !m_InodeBitmap.IsGroupInvalid(g)) {
            u32 unused = 0;
            if (groupInodes == m_InodesPerGroup) {
                unused = m_InodesPerGroup;
            } else if (groupInodes != 0) {
                u32 last = CWndBitmap::kNoWindow;
                status = inodes->FindLastUsed(g, &last);
                if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
                unused = last == CWndBitmap::kNoWindow ? m_InodesPerGroup : m_InodesPerGroup - (last + 1);
            }
            SetDescCount(desc, EXT_DESC_ITABLE_UNUSED, unused);
        }
        freeInodes += groupInodes;
        UpdateDescChecksum(g);
    }
    SetFreeInodesCount(freeInodes);
    SetFreeBlocksCount(freeBlocks);
    return TARN_OK;
}

// The write-back order. Nothing here is journaled, so the order of the writes is what a
// crash between two of them leaves:
//   1. the descriptors and the bitmaps with only their newly set bits (allocations before
//      anything uses them; see WriteAllocationState; a new record past the old end of
//      its group's used inodes is seen only once the descriptor takes it in),
//   2. directory, extent, index and attribute blocks (a removed entry goes before the
//      inode it named is freed; an extent block before the inode that points to it; a
//      new directory's first block before its record),
//   3. the inode tables: first every table block but the batch's raised one, then the
//      one that holds the batch's raised link counts (a new directory's record before its
//      parent's raised count; the one block keeps them all in one write), and the
//      superblock when the head of the orphan list changed (an orphan's record before the
//      head names it, the head before the orphan it named is freed),
//   4. the directory blocks that gained names in place in this batch (a new record, or
//      a raised count, before the name),
//   5. the held frees made free (nothing on the disk uses them now), the bitmaps as they
//      are (freed bits last), the descriptors and the superblock (counts and checksums).
// A freed block or inode is not handed out again before step 5 (heldfrees.h), so no
// record on the disk claims what another record written before it still owns. A batch
// never holds a block that two of its operations need on both sides of step 3 (a name
// added to a block that also lost one, a name added to a new directory's first block):
// the operation that would make it so writes the batch back first (Batches, extsuper.h).
// Operations that write their own steps (a rename across blocks, a hard link, a name
// that grows its directory) settle the batch first and then write as before: the new
// inode (WriteNewInode) or the raised count before the entry that names it. So a crash
// leaves at most blocks and inodes marked in use that nothing uses, and counts that
// follow from that.
u32 CExtSuperBlock::Flush() {
    if (IsReadOnly()) return TARN_OK;
    u32 result = FlushInodes();
    auto keep = [&result](u32 status) {
        if (status != TARN_OK && result == TARN_OK) result = status;
    };
    if (m_Loaded != 0) {
        // The bitmaps go into the cache before the cache is written back, or a flush
        // leaves their newest bits in memory.
        keep(m_BlockBitmap.Flush());
        keep(m_InodeBitmap.Flush());
        bool freedLeft = false;
        if (result == TARN_OK) keep(WriteAllocationState(&freedLeft));
    }
    SortBatchBlocks();
    // A failure before the records stops the batch's passes: a name must not reach the
    // disk ahead of a record that did not.
    keep(WriteBackDirtyBlocks(kClassOther));
    keep(WriteBackDirtyBlocks(kClassInodeTable));
    keep(WriteBackDirtyBlocks(kClassRaised));
    if (m_OrphanHeadChanged != 0 && m_pSuper != nullptr) keep(WriteSuperBlock());
    if (result == TARN_OK) keep(WriteBackDirtyBlocks(kClassNames));
    // The raised block keeps its pass until another directory's count is raised: a
    // count raised after this write-back in the same operation is still in it.
    if (result == TARN_OK) {
        m_Batched = 0;
        m_RaisePending = 0;
    }
    // The records that freed the held blocks and inodes are on the disk now (unless a
    // write failed: then they stay held, owned on the disk as they are).
    if (m_Loaded != 0 && result == TARN_OK && (m_HeldBlocks.GetCount() != 0 || m_HeldInodes.GetCount() != 0)) {
        keep(ReleaseHeld(m_BlockBitmap, m_HeldBlocks));
        keep(ReleaseHeld(m_InodeBitmap, m_HeldInodes));
        keep(m_BlockBitmap.Flush());
        keep(m_InodeBitmap.Flush());
    }
    keep(WriteBackDirtyBlocks(kClassBitmap));
    TARN_TRACE(m_pLog, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CUnixSuperBlock::Flush, dirty = %d",
               static_cast<int>(m_SuperModified));
    if (m_Loaded != 0) keep(ReadWriteDescriptors(true));
    if (m_SuperModified != 0 && m_pSuper != nullptr) keep(WriteSuperBlock());
    if (result != TARN_OK) return TARN_REPORT(m_pLog, result);
    return TARN_OK;
}

// ---- Batches ----------------------------------------------------------------------------

void CExtSuperBlock::SortBatchBlocks() {
    if (m_NameBlock != kNoBatchBlock) MoveDirtyBlock(m_NameBlock, kClassNames);
    if (m_RaisedBlock != kNoBatchBlock) MoveDirtyBlock(m_RaisedBlock, kClassRaised);
}

u32 CExtSuperBlock::SettleBatch() {
    if (m_Batched == 0 || IsReadOnly()) return TARN_OK;
    u32 status = Flush();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::BeginNameInBlock(u64 block) {
    u8 list = DirtyListOf(block);
    // Dirty for another reason than a name (a removal, a new directory's first block,
    // an in-place rename): that must reach the disk before the records, the name after
    // them.
    if (list != kNoDirtyList && list != kClassNames) {
        u32 status = Flush();
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    m_NameBlock = block;
    return TARN_OK;
}

void CExtSuperBlock::EndNameInBlock() {
    if (m_NameBlock == kNoBatchBlock) return;
    MoveDirtyBlock(m_NameBlock, kClassNames);
    m_NameBlock = kNoBatchBlock;
}

u32 CExtSuperBlock::BeginRaise(u64 inode) {
    u64 block = 0;
    u32 offset = 0;
    u32 status = LocateInode(inode, &block, &offset);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (m_RaisePending != 0 && m_RaisedBlock != block) {
        status = Flush();
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    m_RaisedBlock = block;
    m_RaisePending = 1;
    return TARN_OK;
}

u32 CExtSuperBlock::BeginRemoval(u64 block) {
    if (DirtyListOf(block) != kClassNames) return TARN_OK;
    u32 status = Flush();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::WriteMerged(u64 block, const u8* data, u32 offset, u32 length, u8* scratch,
                                const u32* flagsAt, bool* differs) {
    if (offset > m_BlockSize || length > m_BlockSize - offset) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u32 status = ReadDiskBlock(block, scratch);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (flagsAt != nullptr) {
        *differs = *flagsAt + 2 > length || LoadLe16(scratch + offset + *flagsAt) != LoadLe16(data + *flagsAt);
        if (*differs) return TARN_OK;
    }
    m_pMemoryManager->Memcpy(scratch + offset, data, length);
    status = WriteDevice(block, scratch, 1);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::WriteNewInode(CLedraInode* inode, CLedraInode* parent) {
    if (IsReadOnly()) return TARN_OK;
    if (inode == nullptr || m_Loaded == 0 || m_pDesc == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    // The records into their cached blocks (with their checksums), the bitmaps into
    // theirs, and the new bits to the disk.
    u32 status = inode->Flush();
    if (status == TARN_OK && parent != nullptr) status = parent->Flush();
    if (status == TARN_OK) status = m_BlockBitmap.Flush();
    if (status == TARN_OK) status = m_InodeBitmap.Flush();
    bool freedLeft = true;
    if (status == TARN_OK) status = WriteAllocationState(&freedLeft);
    // A directory's first block, and whatever else waits in its class, before any record
    // (the write-back's own order).
    if (status == TARN_OK && parent != nullptr) status = WriteBackDirtyBlocks(kClassOther);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);

    // With a freed bit left in memory the descriptors could not go out with the counts
    // the disk's bitmaps hold: the write-back puts the bitmaps out before them. Else
    // they are on the disk now, and give the record its place among the used inodes
    // (the unused tail of the table starts past it).
    if (freedLeft) {
        status = Flush();
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        return TARN_OK;
    }
    u8* scratch = static_cast<u8*>(m_pMemoryManager->Alloc(m_BlockSize, 0));
    if (scratch == nullptr) return Flush();
    // Then the new record, and the parent's raised link count after it (in the same write
    // where both share a block): a crash between the two leaves an unnamed directory,
    // never a parent counting a child it does not have.
    CLedraInode* records[2] = {inode, parent};
    u32 count = parent != nullptr ? 2 : 1;
    u64 blocks[2] = {};
    u32 offsets[2] = {};
    for (u32 i = 0; i < count && status == TARN_OK; ++i)
        status = LocateInode(records[i]->GetId(), &blocks[i], &offsets[i]);
    bool shared = count == 2 && blocks[0] == blocks[1];
    for (u32 i = 0; i < count && status == TARN_OK; ++i) {
        if (i == 1 && shared) break;
        CBlockHandle handle;
        status = handle.Get(this, blocks[i], false);
        if (status == TARN_OK) status = ReadDiskBlock(blocks[i], scratch);
        if (status != TARN_OK) break;
        m_pMemoryManager->Memcpy(scratch + offsets[i], handle.GetData() + offsets[i], m_InodeSize);
        if (shared) m_pMemoryManager->Memcpy(scratch + offsets[1], handle.GetData() + offsets[1], m_InodeSize);
        status = WriteDevice(blocks[i], scratch, 1);
    }
    m_pMemoryManager->Free(scratch);
    if (status == TARN_OK) return TARN_OK;
    // A merge failed: everything, in order.
    status = Flush();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::WriteBackForEviction(u32, CUnixBlock* block) {
    if (!block->IsDirty()) return TARN_OK;
    // A held dirty block may be halfway through a change: the block stays cached (and
    // the cache a little over its size) until a release finds none held.
    if (HoldsDirtyBlock() || m_WriteBackHolds != 0) return TARN_OK;
    u32 status = Flush();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u8 CExtSuperBlock::ClassifyBlock(u64 block) {
    if (m_Loaded == 0) return kClassOther;
    if (m_pClassRanges != nullptr) {
        // The last range that starts at or before the block.
        u32 low = 0;
        u32 high = m_ClassRangeCount;
        while (low < high) {
            u32 middle = low + (high - low) / 2;
            if (m_pClassRanges[middle].first <= block) low = middle + 1;
            else high = middle;
        }
        if (low == 0) return kClassOther;
        const ClassRange& range = m_pClassRanges[low - 1];
        return block - range.first < range.count ? range.blockClass : kClassOther;
    }
    for (u32 g = 0; g < m_GroupCount; ++g) {
        if (block == GetBlockBitmapBlock(g) || block == GetInodeBitmapBlock(g)) return kClassBitmap;
        u64 table = GetInodeTableBlock(g);
        if (block >= table && block - table < m_InodeTableBlocks) return kClassInodeTable;
    }
    return kClassOther;
}

namespace {
struct AllocationPass {
    CExtSuperBlock* superBlock;
    u8* disk;  // one block
    u32 result;
    bool dry;  // only looks for freed bits, writes nothing
    bool freedLeft;
};
}  // namespace

u32 CExtSuperBlock::WriteAllocationBlock(void* context, u64 block, const u8* data, bool* onDisk) {
    auto* pass = static_cast<AllocationPass*>(context);
    CExtSuperBlock* self = pass->superBlock;
    // A block that cannot be read is left to the last pass.
    u32 status = self->ReadDiskBlock(block, pass->disk);
    if (status != TARN_OK) {
        if (pass->result == TARN_OK) pass->result = status;
        return TARN_OK;
    }
    // Eight bytes at a time (a block is a multiple of 1 KiB): a bit set in memory and not
    // on the disk is new, a bit set on the disk and not in memory was freed.
    u64 newBits = 0;
    u64 freedBits = 0;
    for (u32 i = 0; i < self->m_BlockSize; i += 8) {
        u64 onDiskWord;
        u64 cachedWord;
        std::memcpy(&onDiskWord, pass->disk + i, 8);
        std::memcpy(&cachedWord, data + i, 8);
        newBits |= cachedWord & ~onDiskWord;
        freedBits |= onDiskWord & ~cachedWord;
        onDiskWord |= cachedWord;
        std::memcpy(pass->disk + i, &onDiskWord, 8);
    }
    bool added = newBits != 0;
    bool freed = freedBits != 0;
    if (freed) pass->freedLeft = true;
    if (pass->dry) {
        *onDisk = false;
        return TARN_OK;
    }
    // With no freed bit the merge is the cached block itself: once written, the last pass
    // has nothing left to write for it.
    if (added) status = self->WriteDevice(block, pass->disk, 1);
    if (status != TARN_OK && pass->result == TARN_OK) pass->result = status;
    *onDisk = status == TARN_OK && !freed;
    return TARN_OK;
}

u32 CExtSuperBlock::WriteAllocations(bool dry, bool* freedLeft) {
    if (freedLeft != nullptr) *freedLeft = true;
    u8* disk = static_cast<u8*>(m_pMemoryManager->Alloc(m_BlockSize, 0));
    if (disk == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    AllocationPass pass{this, disk, TARN_OK, dry, false};
    u32 status = VisitDirtyBlocks(kClassBitmap, &CExtSuperBlock::WriteAllocationBlock, &pass);
    m_pMemoryManager->Free(disk);
    if (freedLeft != nullptr) *freedLeft = pass.freedLeft;
    if (status == TARN_OK) status = pass.result;
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

// A descriptor on the disk must not count free what its bitmap on the disk holds in use:
// a crash would leave the count ahead, and each such crash would raise it further until
// it passed the group's size and the volume no longer mounted. With every free held for
// the write-back the descriptors in memory count the bitmaps as they are once the new
// bits are out, so they go first, each group's count then at or below its bitmap's until
// the bits follow. A group whose flags change (its first use) is the exception: its
// bitmap on the disk means nothing until its flags say so, so its descriptor follows the
// bits, and precedes every record that may use the group. Where a bitmap still holds
// freed bits the disk does not have (a free taken at once), the counts wait for the last
// pass of the write-back; only the descriptors the records depend on go out after the
// bits: changed flags, and a grown used part of the inode table (a new record past the
// old end is seen only once the descriptor takes it in).
u32 CExtSuperBlock::WriteAllocationState(bool* freedLeft) {
    bool freed = true;
    u32 status = WriteAllocations(true, &freed);
    bool skipped = false;
    if (status == TARN_OK && !freed) status = WriteDescriptorsMerged(kSameFlags, &skipped);
    if (status == TARN_OK) status = WriteAllocations(false, nullptr);
    if (status == TARN_OK && !freed && skipped) status = ReadWriteDescriptors(true);
    if (status == TARN_OK && freed) status = WriteDescriptorsMerged(kWhatRecordsNeed, &skipped);
    *freedLeft = freed;
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::WriteDescriptorsMerged(u32 pick, bool* skipped) {
    *skipped = false;
    if (m_DescDirtyFirst >= m_DescDirtyEnd) return TARN_OK;
    u8* disk = static_cast<u8*>(m_pMemoryManager->Alloc(m_BlockSize, 0));
    if (disk == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    u32 perBlock = m_BlockSize / m_DescSize;
    u32 status = TARN_OK;
    for (u32 b = m_DescDirtyFirst; b < m_DescDirtyEnd && status == TARN_OK; ++b) {
        status = ReadDiskBlock(m_FirstDescBlock + b, disk);
        if (status != TARN_OK) break;
        const u8* cached = m_pDesc + static_cast<u64>(b) * m_BlockSize;
        bool changed = false;
        for (u32 i = 0; i < perBlock && static_cast<u64>(b) * perBlock + i < m_GroupCount; ++i) {
            const u8* mine = cached + i * m_DescSize;
            u8* theirs = disk + i * m_DescSize;
            if (std::memcmp(mine, theirs, m_DescSize) == 0) continue;
            bool sameFlags = AsDesc(mine)->bg_flags.get() == AsDesc(theirs)->bg_flags.get();
            bool sameTable = GetDescCount(mine, EXT_DESC_ITABLE_UNUSED) == GetDescCount(theirs, EXT_DESC_ITABLE_UNUSED);
            bool take = pick == kSameFlags ? sameFlags : !sameFlags || !sameTable;
            if (!take) {
                *skipped = true;
                continue;
            }
            m_pMemoryManager->Memcpy(theirs, mine, m_DescSize);
            changed = true;
        }
        if (changed) status = WriteDevice(m_FirstDescBlock + b, disk, 1);
    }
    m_pMemoryManager->Free(disk);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (!*skipped) m_DescDirtyFirst = m_DescDirtyEnd = 0;
    return TARN_OK;
}

// ---- Inodes -----------------------------------------------------------------------------

u32 CExtSuperBlock::CheckInodeNumber(u64 inode) {
    if (m_pSuper == nullptr || inode == 0 || inode > Super()->s_inodes_count || m_InodesPerGroup == 0 ||
        GroupOfInode(inode) >= m_GroupCount)
        return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    return TARN_OK;
}

u32 CExtSuperBlock::CheckNamedInode(u64 inode) {
    u32 status = CheckInodeNumber(inode);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (inode != kExtRootInode && inode < m_FirstIno) {
        TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Reserved inode %llu reached by a name",
                   static_cast<unsigned long long>(inode));
        return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    }
    return TARN_OK;
}

u32 CExtSuperBlock::LocateInode(u64 inode, u64* block, u32* offsetInBlock) {
    u32 status = CheckInodeNumber(inode);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u32 group = GroupOfInode(inode);
    u64 byte = ((inode - 1) % m_InodesPerGroup) * static_cast<u64>(m_InodeSize);
    *block = GetInodeTableBlock(group) + byte / m_BlockSize;
    *offsetInBlock = static_cast<u32>(byte % m_BlockSize);
    return TARN_OK;
}

u32 CExtSuperBlock::InodeReadAhead(u64 inode) {
    // 128 KiB of records with 4 KiB blocks: one device read instead of 32.
    constexpr u32 kInodeReadAheadBlocks = 32;
    if (inode == 0 || m_InodesPerGroup == 0 || m_BlockSize == 0) return 1;
    u64 blockInTable = ((inode - 1) % m_InodesPerGroup) * static_cast<u64>(m_InodeSize) / m_BlockSize;
    if (blockInTable >= m_InodeTableBlocks) return 1;
    u64 tableBlock = (inode - 1) / m_InodesPerGroup * m_InodeTableBlocks + blockInTable;
    u64 last = m_LastInodeTableBlock;
    m_LastInodeTableBlock = tableBlock;
    // Onwards through the tables: a few records in a row in one block or the next. Two
    // neighbours alone are no sign of it: in a listing in hash order they come often
    // enough to read megabytes ahead for nothing.
    constexpr u32 kOnwardsStreak = 3;
    bool near = last != ~0ull && (tableBlock == last || tableBlock == last + 1);
    m_InodeStreak = near ? m_InodeStreak + (m_InodeStreak < kOnwardsStreak ? 1 : 0) : 0;
    if (last != ~0ull && m_InodeStreak < kOnwardsStreak) return 1;
    u64 left = m_InodeTableBlocks - blockInTable;
    return left < kInodeReadAheadBlocks ? static_cast<u32>(left) : kInodeReadAheadBlocks;
}

u32 CExtSuperBlock::GetInode(u64 number, CUnixInode** inode, bool create) {
    if (inode == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    *inode = nullptr;
    u32 status = CheckInodeNumber(number);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (CUnixInode* cached = CachedInode(number)) {
        if (create)
            TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                       "fCreate flag ignored because inode already existing in cache");
        cached->AddRef();
        *inode = cached;
        return TARN_OK;
    }
    CUnixInode* loaded = nullptr;
    status = CreateInode(number, create, &loaded);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    // The load went through the block cache only, but the insertion point is found again
    // all the same.
    ICacheable* entry = nullptr;
    u32 index = m_pInodeCache->Find(number, &entry);
    status = entry != nullptr ? m_pInodeCache->InsertAt(loaded, index) : m_pInodeCache->Append(loaded);
    if (status != TARN_OK) {
        delete loaded;
        return TARN_REPORT(m_pLog, status);
    }
    *inode = loaded;
    return TARN_OK;
}

CUnixInode* CExtSuperBlock::CachedInode(u64 number) {
    ICacheable* entry = nullptr;
    (void)m_pInodeCache->Find(number, &entry);
    return entry != nullptr && entry->GetId() == number ? static_cast<CUnixInode*>(entry) : nullptr;
}

u32 CExtSuperBlock::GetInodeInfo(u64 number, ObjectInfo* info) {
    if (info == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u32 status = CheckInodeNumber(number);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (CUnixInode* cached = CachedInode(number)) {
        status = cached->GetInfo(info, true);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        return TARN_OK;
    }
    status = CLedraInode::ReadInfo(this, number, info);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

void CExtSuperBlock::SetCachedLinkCount(u64 number, u64 block, u32 offset, u32 from, u32 to) {
    ICacheable* entry = nullptr;
    if (m_pBlockCache != nullptr) (void)m_pBlockCache->Find(block, &entry);
    if (entry == nullptr || entry->GetId() != block) return;
    u8* record = static_cast<CUnixBlock*>(entry)->GetData() + offset;
    ExtInode* copy = AsInode(record);
    u32 count = copy->i_links_count.get();
    if (copy->i_mode.get() == 0 || (to > from ? count >= to : count != from)) return;
    copy->i_links_count = static_cast<u16>(to);
    if (HasMetadataCsum())
        InodeStoreChecksum(InodeChecksumSeed(m_ChecksumSeed, static_cast<u32>(number), copy->i_generation.get()),
                           record, m_InodeSize);
}

u32 CExtSuperBlock::WriteLinkCountAlone(CLedraInode* inode, bool raised, bool* alone) {
    *alone = false;
    const ExtInode* cached = inode->GetRaw();
    u32 count = cached->i_links_count.get();
    u64 number = inode->GetId();
    u64 block = 0;
    u32 offset = 0;
    u32 status = LocateInode(number, &block, &offset);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (m_InodeSize < kInodeBaseSize || offset > m_BlockSize || m_InodeSize > m_BlockSize - offset)
        return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    u8* scratch = static_cast<u8*>(m_pMemoryManager->Alloc(m_BlockSize, 0));
    if (scratch != nullptr && ReadDiskBlock(block, scratch) == TARN_OK) {
        u8* record = scratch + offset;
        ExtInode* disk = AsInode(record);
        bool csum = HasMetadataCsum();
        u32 seed = csum ? InodeChecksumSeed(m_ChecksumSeed, static_cast<u32>(number), disk->i_generation.get()) : 0;
        // The record must be this inode as the disk knows it, with a checksum of its own:
        // a fresh checksum over a damaged record would hide the damage from e2fsck.
        bool live = disk->i_mode.get() != 0 && disk->i_links_count.get() != 0 && disk->i_dtime.get() == 0;
        bool same = (disk->i_mode.get() & EXT_S_IFMT) == (cached->i_mode.get() & EXT_S_IFMT) &&
                    disk->i_generation.get() == cached->i_generation.get();
        bool sound = !csum || InodeChecksumMatches(seed, record, m_InodeSize);
        u32 onDisk = disk->i_links_count.get();
        if (live && same && sound && (raised ? onDisk + 1 >= count : onDisk <= count + 1)) {
            *alone = true;
            if (raised ? onDisk < count : onDisk == count + 1) {
                disk->i_links_count = static_cast<u16>(count);
                if (csum) InodeStoreChecksum(seed, record, m_InodeSize);
                status = WriteDevice(block, scratch, 1);
                if (status == TARN_OK) SetCachedLinkCount(number, block, offset, onDisk, count);
            }
        }
    }
    m_pMemoryManager->Free(scratch);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::WriteRaisedLinkCount(CLedraInode* inode) {
    if (IsReadOnly()) return TARN_OK;
    if (inode == nullptr || m_Loaded == 0 || inode->GetRaw() == nullptr)
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (inode->GetRaw()->i_links_count.get() == 0) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    bool alone = false;
    u32 status = WriteLinkCountAlone(inode, true, &alone);
    if (status == TARN_OK && !alone) status = Flush();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::WriteLoweredLinkCount(CLedraInode* inode) {
    if (IsReadOnly()) return TARN_OK;
    if (inode == nullptr || m_Loaded == 0 || inode->GetRaw() == nullptr)
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (inode->GetRaw()->i_links_count.get() == 0) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    bool alone = false;
    u32 status = WriteLinkCountAlone(inode, false, &alone);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::WriteRecordAlone(CLedraInode* inode) {
    if (inode == nullptr || inode->GetRecord() == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    // The record with its checksum, into its cached block too.
    u32 status = inode->Flush();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u64 block = 0;
    u32 offset = 0;
    inode->GetLocation(&block, &offset);
    u8* scratch = static_cast<u8*>(m_pMemoryManager->Alloc(m_BlockSize, 0));
    if (scratch == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    status = WriteMerged(block, inode->GetRecord(), offset, m_InodeSize, scratch, nullptr, nullptr);
    m_pMemoryManager->Free(scratch);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::CreateInode(u64 number, bool create, CUnixInode** inode) {
    auto* object = new (m_pMemoryManager, TARN_ALLOC_ZERO) CLedraInode(m_pMemoryManager);
    if (object == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    u32 status = object->Load(this, number, create);
    if (status != TARN_OK) {
        delete object;
        return TARN_REPORT(m_pLog, status);
    }
    *inode = object;
    return TARN_OK;
}

u32 CExtSuperBlock::AllocInode(u32* inode) {
    if (inode == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (m_Loaded == 0 || m_InodeBitmap.GetWnd() == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (IsReadOnly()) return TARN_REPORT(m_pLog, TARN_ERR_READ_ONLY);
    u32 inodes = Super()->s_inodes_count;
    u64 candidate = 0;
    // Bit b is inode b + 1: the bit of the inode after the last one is the last one.
    if (m_LastInode >= m_FirstIno && m_LastInode + 1ull < inodes && m_InodeBitmap.IsFree(m_LastInode)) {
        candidate = m_LastInode + 1ull;
    } else {
        // The first free inode from s_first_ino on: the inodes below it are reserved.
        u64 bit = 0;
        u32 found = m_InodeBitmap.FindFree(1, m_FirstIno - 1, nullptr, CWndBitmap::kNoWrap, &bit);
        // Every inode taken but for those freed since the last write-back.
        if (found != 1 && m_HeldInodes.GetCount() != 0) {
            u32 status = TakeHeldFrees(m_InodeBitmap, m_HeldInodes);
            if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
            found = m_InodeBitmap.FindFree(1, m_FirstIno - 1, nullptr, CWndBitmap::kNoWrap, &bit);
        }
        if (found != 1) {
            // The count says free inodes exist, the bitmap holds none (or nothing is free).
            u32 failure = WindowLoadFailure(m_InodeBitmap.GetWnd());
            if (failure != TARN_OK) return TARN_REPORT(m_pLog, failure);
            return TARN_REPORT(m_pLog, GetFreeInodes() == 0 ? TARN_ERR_NO_SPACE : TARN_ERR_CORRUPT);
        }
        candidate = bit + 1;
    }
    if (candidate < m_FirstIno || candidate > inodes) return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    u32 status = m_InodeBitmap.MarkUsed(static_cast<u32>(candidate), 1);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_LastInode = static_cast<u32>(candidate);
    *inode = static_cast<u32>(candidate);
    return TARN_OK;
}

u32 CExtSuperBlock::ReadFileAcl(u64 inode, u32* fileAcl) {
    u64 block = 0;
    u32 offset = 0;
    u32 status = LocateInode(inode, &block, &offset);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    CBlockHandle handle;
    status = handle.Get(this, block, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    *fileAcl = LoadLe32(handle.GetData() + offset + kExtInodeFileAclOffset);
    return TARN_OK;
}

u32 CExtSuperBlock::ReleaseXattrBlock(u32 block, u32* blocks) {
    *blocks = 0;
    // The pointer is checked before anything is freed or changed through it.
    if (block < m_MetadataEnd || !IsDataRange(block, 1, 0)) return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    CBlockHandle handle;
    u32 status = handle.Get(this, block, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u8* data = handle.GetData();
    if (LoadLe32(data) != kExtXattrMagic) return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    *blocks = LoadLe32(data + kExtXattrBlocksOffset);
    u32 references = LoadLe32(data + kExtXattrRefCountOffset);
    if (references > 1) {
        StoreLe32(data + kExtXattrRefCountOffset, references - 1);
        if (HasMetadataCsum()) {
            // CRC-32C from the seed over the block number (64-bit) and the block with its
            // checksum field zero.
            StoreLe32(data + kExtXattrChecksumOffset, 0);
            u8 number[8];
            StoreLe64(number, block);
            u32 crc = Crc32c(m_ChecksumSeed, number, 8);
            crc = Crc32c(crc, data, m_BlockSize);
            StoreLe32(data + kExtXattrChecksumOffset, crc);
        }
        return handle.SetDirty();
    }
    handle.Release();
    status = FreeBlocks(block, 1, true);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::FreeInode(CUnixInode* inode) { return FreeInodeAndBlocks(inode, true); }

u32 CExtSuperBlock::FreeNewInode(CUnixInode* inode) { return FreeInodeAndBlocks(inode, false); }

u32 CExtSuperBlock::FreeInodeAndBlocks(CUnixInode* inode, bool attributes) {
    if (inode == nullptr || m_Loaded == 0) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (IsReadOnly()) return TARN_REPORT(m_pLog, TARN_ERR_READ_ONLY);
    u64 number = inode->GetId();
    u32 status = CheckInodeNumber(number);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    // Unlinked while still open: freed at its last release.
    if (inode->IsFreeOnRelease()) return TARN_OK;
    status = inode->TruncateBlocks(0);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (!attributes) {
        // Nothing on the disk names it yet: the bit goes back without any block read.
        status = HoldFree(m_InodeBitmap, m_HeldInodes, number, 1);
        m_pInodeCache->Remove(inode);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        return TARN_OK;
    }
    // The record in the inode table is made current, then its attribute block read there.
    status = inode->Flush();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u32 fileAcl = 0;
    status = ReadFileAcl(number, &fileAcl);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u32 result = TARN_OK;
    if (fileAcl != 0) {
        u32 blocks = 0;
        status = ReleaseXattrBlock(fileAcl, &blocks);
        if (status == TARN_OK) {
            u64 allocated = inode->GetAllocatedBlocks();
            inode->SetAllocatedBlocks(allocated > blocks ? allocated - blocks : 0);
        } else if (status == TARN_ERR_CORRUPT) {
            // A bad pointer is left alone; the inode itself is still freed.
            result = status;
        } else {
            return TARN_REPORT(m_pLog, status);
        }
    }
    status = HoldFree(m_InodeBitmap, m_HeldInodes, number, 1);
    if (status != TARN_OK && result == TARN_OK) result = status;
    m_pInodeCache->Remove(inode);
    if (result != TARN_OK) return TARN_REPORT(m_pLog, result);
    return TARN_OK;
}

// ---- Blocks -----------------------------------------------------------------------------

u32 CExtSuperBlock::ReadBlockBitmap(void* buffer, u32 byteOffset, u32 byteCount) {
    if (m_Loaded == 0 || m_BlockBitmap.GetWnd() == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u32 status = m_BlockBitmap.SettlePending();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    status = m_BlockBitmap.GetWnd()->ReadBits(buffer, byteOffset, byteCount);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::SearchRun(u32 count, u64 goal, u64* runFirstOut) {
    u64 runFirst = 0;
    u32 runLength = 0;
    if (count < m_BlocksPerGroup) {
        runLength = m_BlockBitmap.FindFree(count, goal, nullptr, 0, &runFirst);
        if (runLength > count) runLength = count;
    }
    u32 wanted = count < m_BlocksPerGroup ? count : m_BlocksPerGroup;
    if (runLength == 0) {
        // The run is built in steps of powers of 16, each search from the end of the run
        // so far and no further than one step past it.
        u32 step = 1;
        while (step <= wanted / 16) step *= 16;
        bool begun = false;
        while (step != 0 && runLength < wanted) {
            u64 found = 0;
            u32 length;
            if (!begun) {
                length = m_BlockBitmap.FindFree(step, goal, nullptr, 0, &found);
            } else {
                u64 at = runFirst + runLength;
                if (at >= m_BlocksCount) break;
                u64 endBit = at - m_FirstDataBlock + step;
                u32 end = endBit > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(endBit);
                length = m_BlockBitmap.FindFree(step, at, &end, CWndBitmap::kNoWrap, &found);
                if (found != at) length = 0;
            }
            if (length == 0) {
                step /= 16;
                continue;
            }
            if (!begun) {
                runFirst = found;
                begun = true;
            }
            runLength += length;
            if (length < step) break;
        }
        if (runLength > wanted) runLength = wanted;
    }
    *runFirstOut = runFirst;
    return runLength;
}

u32 CExtSuperBlock::FindRun(u32 count, u64 goal, u64* runFirst, u32* runLength) {
    // A bitmap that shows system blocks free is damaged: they are never handed out. Each
    // pass that meets some marks them used, so the next one looks elsewhere; a pass can
    // meet each range of the table only once.
    for (u32 pass = 0;; ++pass) {
        *runLength = SearchRun(count, goal, runFirst);
        if (*runLength == 0) {
            u32 failure = WindowLoadFailure(m_BlockBitmap.GetWnd());
            if (failure != TARN_OK) return TARN_REPORT(m_pLog, failure);
            return TARN_ERR_NO_SPACE;
        }
        if (m_SystemBlocks.FindOverlap(*runFirst, *runLength, 0) == nullptr) return TARN_OK;
        if (pass > m_SystemBlocks.GetCount()) return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
        u32 status = ClaimSystemBlocks(*runFirst, *runLength);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
}

u32 CExtSuperBlock::AllocBlocks(u32 count, u64* first, u32* allocated, u64 goal) {
    if (first != nullptr) *first = 0;
    if (allocated != nullptr) *allocated = 0;
    // No caller asks for nothing; refusing it keeps the search from spinning on it.
    if (count == 0 || m_Loaded == 0 || m_BlockBitmap.GetWnd() == nullptr)
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (IsReadOnly()) return TARN_REPORT(m_pLog, TARN_ERR_READ_ONLY);
    if (goal == 0) goal = m_NextGoal;
    if (goal < m_FirstDataBlock || goal >= m_BlocksCount) goal = 0;

    u64 runFirst = 0;
    u32 runLength = 0;
    u32 status = FindRun(count, goal, &runFirst, &runLength);
    // The volume is full but for blocks freed since the last write-back.
    if (status == TARN_ERR_NO_SPACE && m_HeldBlocks.GetCount() != 0) {
        status = TakeHeldFrees(m_BlockBitmap, m_HeldBlocks);
        if (status == TARN_OK) status = FindRun(count, goal, &runFirst, &runLength);
    }
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    status = m_BlockBitmap.MarkUsed(static_cast<u32>(runFirst - m_FirstDataBlock), runLength);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_NextGoal = runFirst + runLength;
    if (first != nullptr) *first = runFirst;
    if (allocated != nullptr) *allocated = runLength;
    return TARN_OK;
}

u32 CExtSuperBlock::FreeBlocks(u64 first, u32 count, bool dropCached) {
    if (m_Loaded == 0 || m_BlockBitmap.GetWnd() == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (IsReadOnly()) return TARN_REPORT(m_pLog, TARN_ERR_READ_ONLY);
    if (count == 0) return TARN_OK;
    // A run outside the volume's data blocks, or over its system blocks, comes from a
    // corrupt map: nothing of it is freed.
    if (first < m_FirstDataBlock || first >= m_BlocksCount || count > m_BlocksCount - first)
        return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    if (const SystemRange* system = m_SystemBlocks.FindOverlap(first, count, 0)) {
        TARN_TRACE(m_pLog, TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Freeing blocks %llu-%llu: system blocks %llu-%llu",
                   static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + count - 1),
                   static_cast<unsigned long long>(system->first), static_cast<unsigned long long>(system->end - 1));
        return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    }
    if (dropCached) {
        u32 status = DropBlocks(first, count);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    u32 status = HoldFree(m_BlockBitmap, m_HeldBlocks, first, count);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

// ---- Frees held for the write-back ------------------------------------------------------

u32 CExtSuperBlock::HoldFree(CExt2Bitmap& bitmap, CHeldFrees& held, u64 number, u32 count) {
    // Freed twice: nothing of the run is freed (at most a leak for e2fsck).
    if (held.OverlapsRecent(number, count)) return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
    u32 used = 0;
    u32 status = bitmap.CountUsed(number, count, &used);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (used == count && held.Add(number, count) == TARN_OK) return TARN_OK;
    status = bitmap.Free(number, count);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtSuperBlock::ReleaseHeld(CExt2Bitmap& bitmap, CHeldFrees& held) {
    u32 result = TARN_OK;
    bool blocks = !bitmap.IsInodeBitmap();
    for (u32 i = 0; i < held.GetCount(); ++i) {
        const HeldRun& run = held.Get(i);
        u64 before = GetFreeBlocksToCharge();
        u32 status = bitmap.Free(run.first, run.count);
        // The run was counted free when it was held: what of it was not freed now (a
        // second free, a failure) was never free.
        if (blocks) NoteFreeCountCorrection(static_cast<i64>(GetFreeBlocksToCharge() - before) - run.count);
        if (status == TARN_ERR_CORRUPT) {
            (void)TARN_REPORT(m_pLog, status);
        } else if (status != TARN_OK && result == TARN_OK) {
            // Its bits stay set: a leak for e2fsck, never a block handed out twice.
            result = status;
        }
    }
    held.Clear();
    if (result != TARN_OK) return TARN_REPORT(m_pLog, result);
    return TARN_OK;
}

u32 CExtSuperBlock::TakeHeldFrees(CExt2Bitmap& bitmap, CHeldFrees& held) {
    if (!HoldsDirtyBlock()) {
        u32 status = Flush();
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    // Still held after a failed write-back, or with a change under way: in memory, as the
    // volume must not fill up while its frees wait.
    u32 status = ReleaseHeld(bitmap, held);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

}  // namespace TARN::Ledra2

// The ext inode object: binding to an on-disk inode (location, load, checksum check),
// accessors, object information out and in, write-back through the block cache, and the
// teardown order at the last release.
#include "ledra2/extinode.h"

#include "ledra2/extsuper.h"
#include "tarn/report.h"
#include "unixfs/unixblock.h"
#include "unixfs/unixfs.h"

namespace TARN::Ledra2 {

static constexpr const char kSourceTag[] = "ledra2\\extinode";

namespace {

// Superblock fields read at load (little-endian, offsets in the 1024-byte superblock).
constexpr u32 kSbFeatureIncompat = 0x60;
constexpr u32 kIncompatExtents = 0x40;
constexpr u32 kIncompat64Bit = 0x80;

// The volume object's creation mask when none is given: the mode bits a cleared
// read-only attribute does not give.
constexpr u16 kCreationMask = 022;
// The most of the block cache that looks at inode records may fill: beyond it (or a
// quarter of the cache) a look keeps nothing.
constexpr u32 kLookCacheBytes = 8u << 20;

bool IsZero(const u8* bytes, u32 length) {
    for (u32 i = 0; i < length; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

}  // namespace

CLedraInode::CLedraInode(api::IMemoryManager* manager) : CUnixInode(manager) {}

CLedraInode::~CLedraInode() {
    if (m_pRecord == nullptr) return;
    // A preallocation that kept the file size ends at its preallocated end.
    if (m_SizeApplied == 0) {
        m_SizeApplied = 1;
        (void)TARN_REPORT(GetLog(), SetSize(m_PendingSize));
    }
    (void)TARN_REPORT(GetLog(), Flush());
    if (m_FreeOnRelease != 0) {
        m_FreeOnRelease = 0;
        if (GetRaw()->i_links_count.get() == 0 && m_pExtSuper != nullptr) {
            // On the orphan list i_dtime links to the next orphan. The inode leaves the
            // list, on the disk, before its record is freed: a crash in between leaves an
            // orphan that no list names (a leak), never a list that names a freed record
            // (whose i_dtime is a time, not a link). While another operation holds a dirty
            // block nothing is written in the middle, and both go out together.
            bool listed = IsListedOrphan();
            if (listed) {
                u32 unlisted = m_pExtSuper->UnlistOrphan(GetId(), GetRaw()->i_dtime);
                (void)TARN_REPORT(GetLog(), unlisted);
                SetListedOrphan(false);
                if (unlisted == TARN_OK) (void)TARN_REPORT(GetLog(), m_pExtSuper->WriteBackUnlisting());
            }
            // A freed inode carries its deletion time, as e2fsck expects of every inode
            // without links.
            GetRaw()->i_dtime = m_pExtSuper->GetUnixTime();
            m_Dirty = 1;
            u32 freed = m_pExtSuper->FreeInode(this);
            (void)TARN_REPORT(GetLog(), freed);
            // Its record in the orphan file goes once it is freed; a free that failed
            // leaves it (or puts it back on the list) for the next mount to finish.
            if (freed == TARN_OK) {
                (void)TARN_REPORT(GetLog(), m_pExtSuper->DropOrphan(this));
            } else if (listed) {
                m_pExtSuper->ListOrphan(this);
            }
            SetListedOrphan(false);
            // Freeing changed the record (blocks, attribute block): write that too.
            (void)TARN_REPORT(GetLog(), Flush());
        }
    }
    ReleaseExtentTree();
    m_pMemoryManager->Free(m_pRecord);
    m_pRecord = nullptr;
}

api::ILog* CLedraInode::GetLog() const {
    return m_pSuperBlock != nullptr ? m_pSuperBlock->GetLog() : nullptr;
}

u32 CLedraInode::Place(CExtSuperBlock* superBlock, u64 ino, InodeGeometry* geometry, u64* block,
                        u32* offsetInBlock) {
    api::ILog* log = superBlock->GetLog();
    // Inode numbers run from 1 to s_inodes_count; anything else is a corrupt reference.
    u32 status = superBlock->CheckInodeNumber(ino);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    geometry->inodeSize = superBlock->GetInodeSize();
    geometry->blockSize = superBlock->GetBlockSize();
    geometry->ext4 = superBlock->IsExt4();
    if (geometry->inodeSize < kInodeBaseSize || geometry->blockSize < 1024 ||
        geometry->inodeSize > geometry->blockSize)
        return TARN_REPORT(log, TARN_ERR_CORRUPT);
    // The table block from the group's descriptor; the offset is taken in 64 bits.
    status = superBlock->LocateInode(ino, block, offsetInBlock);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    if (*offsetInBlock + geometry->inodeSize > geometry->blockSize) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    return TARN_OK;
}

u32 CLedraInode::CheckRecord(CExtSuperBlock* superBlock, u64 ino, const u8* record, u32 inodeSize,
                             u32* checksumSeed) {
    bool csum = superBlock->HasMetadataCsum();
    *checksumSeed = csum ? InodeChecksumSeed(superBlock->GetChecksumSeed(), static_cast<u32>(ino),
                                             AsInode(const_cast<u8*>(record))->i_generation.get())
                         : 0;
    // A record whose checksum fails is not used: writing it back would stamp a fresh
    // checksum over damaged contents and hide the damage from e2fsck. An all-zero record
    // (a never-used slot of a lazily initialised table) carries no checksum.
    if (csum && !IsZero(record, inodeSize) && !InodeChecksumMatches(*checksumSeed, record, inodeSize)) {
        api::ILog* log = superBlock->GetLog();
        (void)log->Trace(TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Inode %llu checksum mismatch",
                         static_cast<unsigned long long>(ino));
        return TARN_REPORT(log, TARN_ERR_CORRUPT);
    }
    return TARN_OK;
}

u32 CLedraInode::ReadInfo(CExtSuperBlock* superBlock, u64 ino, ObjectInfo* info) {
    if (superBlock == nullptr || info == nullptr) return TARN_ERR_BAD_PARAMS;
    api::ILog* log = superBlock->GetLog();
    InodeGeometry geometry;
    u64 block = 0;
    u32 offsetInBlock = 0;
    u32 status = Place(superBlock, ino, &geometry, &block, &offsetInBlock);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    // A look that lands anywhere in the tables (a listing in hash order, which meets each
    // table block many times) keeps the record's block in the cache while the cache is
    // small, so that the next listing of a folder of some thousands of files finds its
    // records in memory: a raw disk has no cache below the engine. Past that, and for
    // looks in inode order (read in runs through the window), a look keeps nothing, and a
    // listing of millions of files holds no copy of every table block.
    const u8* data = nullptr;
    CBlockHandle handle;
    const u32 readAhead = superBlock->InodeReadAhead(ino);
    const u32 released = superBlock->GetReleasedCount();
    if (readAhead == 1 && released < superBlock->GetReleasedLimit() / 4 &&
        released < kLookCacheBytes / superBlock->GetBlockSize()) {
        status = handle.Get(superBlock, block, false);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        data = handle.GetData();
        if (data == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    } else {
        status = superBlock->PeekBlock(block, readAhead, &data);
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    const u8* record = data + offsetInBlock;
    u32 seed = 0;
    status = CheckRecord(superBlock, ino, record, geometry.inodeSize, &seed);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    superBlock->GetMemoryManager()->Memset(info, 0, sizeof(ObjectInfo));
    InodeFillInfo(record, geometry, ino, info);
    return TARN_OK;
}

u32 CLedraInode::Load(CExtSuperBlock* superBlock, u64 ino, bool create) {
    if (superBlock == nullptr) return TARN_ERR_BAD_PARAMS;
    api::ILog* log = superBlock->GetLog();
    u8* raw = superBlock->GetRawSuperBlock();
    if (raw == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    u32 status = Place(superBlock, ino, &m_Geometry, &m_Block, &m_OffsetInBlock);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    m_pExtSuper = superBlock;
    m_pSuperBlock = superBlock;
    m_pRawSuper = raw;
    m_pStrings = superBlock->GetStrings();
    m_Id = ino;

    u32 incompat = LoadLe32(raw + kSbFeatureIncompat);
    m_MetadataCsum = superBlock->HasMetadataCsum() ? 1 : 0;
    m_Wide = (incompat & kIncompat64Bit) ? 1 : 0;
    m_VolumeSeed = m_MetadataCsum ? superBlock->GetChecksumSeed() : 0;

    m_pMemoryManager->Free(m_pRecord);
    m_pRecord = static_cast<u8*>(m_pMemoryManager->Alloc(m_Geometry.inodeSize, TARN_ALLOC_ZERO));
    if (m_pRecord == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);

    if (create) {
        // The creator sets mode, owner, times, links and the extra fields.
        if (incompat & kIncompatExtents) GetRaw()->i_flags = EXT4_EXTENTS_FL;
        m_Dirty = 1;
        m_ChecksumSeed = m_MetadataCsum ? InodeChecksumSeed(m_VolumeSeed, static_cast<u32>(ino),
                                                            GetRaw()->i_generation.get())
                                        : 0;
    } else {
        status = ReadRaw();
        if (status != TARN_OK) return TARN_REPORT(log, status);
        status = CheckRecord(superBlock, ino, m_pRecord, m_Geometry.inodeSize, &m_ChecksumSeed);
        if (status != TARN_OK) return TARN_REPORT(log, status);
    }
    ++m_RefCount;
    m_PendingSize = GetSize();
    return TARN_OK;
}

void CLedraInode::GetLocation(u64* block, u32* offsetInBlock) const {
    if (block != nullptr) *block = m_Block;
    if (offsetInBlock != nullptr) *offsetInBlock = m_OffsetInBlock;
}

u32 CLedraInode::ReadRaw() {
    CBlockHandle handle;
    u32 status = handle.GetAhead(m_pSuperBlock, m_Block, m_pExtSuper->InodeReadAhead(m_Id));
    if (status != TARN_OK) return TARN_REPORT(GetLog(), status);
    m_pMemoryManager->Memcpy(m_pRecord, handle.GetData() + m_OffsetInBlock, m_Geometry.inodeSize);
    return TARN_OK;
}

void CLedraInode::UpdateChecksum() {
    if (!m_MetadataCsum || m_pRecord == nullptr) return;
    // The seed follows the generation in case a writer changed it.
    m_ChecksumSeed =
        InodeChecksumSeed(m_VolumeSeed, static_cast<u32>(m_Id), GetRaw()->i_generation.get());
    InodeStoreChecksum(m_ChecksumSeed, m_pRecord, m_Geometry.inodeSize);
}

u32 CLedraInode::Flush() {
    if (m_pRecord == nullptr) return TARN_OK;
    u32 status = StoreExtentTree();
    if (status != TARN_OK) return TARN_REPORT(GetLog(), status);
    if (m_Dirty == 0) return TARN_OK;
    CBlockHandle handle;
    status = handle.Get(m_pSuperBlock, m_Block, false);
    if (status != TARN_OK) return TARN_REPORT(GetLog(), status);
    UpdateChecksum();
    m_pMemoryManager->Memcpy(handle.GetData() + m_OffsetInBlock, m_pRecord, m_Geometry.inodeSize);
    status = handle.SetDirty();
    if (status != TARN_OK) return TARN_REPORT(GetLog(), status);
    m_Dirty = 0;
    return TARN_OK;
}

u32 CLedraInode::GetInfo(ObjectInfo* info, bool clear) {
    if (info == nullptr || m_pRecord == nullptr) return TARN_OK;
    if (clear) m_pMemoryManager->Memset(info, 0, sizeof(ObjectInfo));
    InodeFillInfo(m_pRecord, m_Geometry, m_Id, info);
    return TARN_OK;
}

u32 CLedraInode::SetInfo(CUnixFileSystem* fileSystem, const ObjectInfo* info, u32 fieldMask) {
    ApplyInfo(fileSystem != nullptr ? fileSystem->GetCreationMask() : kCreationMask, info,
              fieldMask);
    return TARN_OK;
}

void CLedraInode::ApplyInfo(u16 umask, const ObjectInfo* info, u32 fieldMask) {
    if (info == nullptr || m_pRecord == nullptr) return;
    InodeApplyInfo(m_pRecord, m_Geometry.inodeSize, umask, info, fieldMask);
    m_Dirty = 1;
}

u16 CLedraInode::GetMode() {
    return GetRaw()->i_mode.get();
}

bool CLedraInode::IsResident() {
    return InodeIsResident(m_pRecord);
}

u64 CLedraInode::GetFlags() {
    return GetRaw()->i_flags.get();
}

void CLedraInode::SetFlags(u64 flags) {
    GetRaw()->i_flags = GetRaw()->i_flags.get() | static_cast<u32>(flags);
}

void CLedraInode::SetUid(u32 uid) {
    InodeSetUid(m_pRecord, uid);
    m_Dirty = 1;
}

void CLedraInode::SetGid(u32 gid) {
    InodeSetGid(m_pRecord, gid);
    m_Dirty = 1;
}

u32 CLedraInode::GetLinkCount() {
    return GetRaw()->i_links_count.get();
}

void CLedraInode::IncLinkCount(u16 count) {
    GetRaw()->i_links_count = static_cast<u16>(GetRaw()->i_links_count.get() + count);
}

void CLedraInode::DecLinkCount(u16 count) {
    GetRaw()->i_links_count = static_cast<u16>(GetRaw()->i_links_count.get() - count);
}

u64 CLedraInode::GetAllocatedBlocks() {
    return InodeGetAllocatedBlocks(m_pRecord, m_Geometry);
}

void CLedraInode::SetAllocatedBlocks(u64 blocks) {
    InodeSetAllocatedBlocks(m_pRecord, m_Geometry, blocks);
    m_Dirty = 1;
}

u64 CLedraInode::GetSize() {
    return InodeGetSize(m_pRecord);
}

u64 CLedraInode::GetMappableSize() {
    u64 blockSize = m_Geometry.blockSize;
    if ((GetRaw()->i_flags.get() & EXT4_EXTENTS_FL) != 0) return blockSize << 32;
    u64 n = blockSize / 4;
    return (12 + n + n * n + n * n * n) * blockSize;
}

}  // namespace TARN::Ledra2

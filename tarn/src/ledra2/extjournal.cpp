// The ext3/ext4 journal at mount: open, check, scan, replay, mark empty.
//
// The log is walked three times, as the format intends: the scan finds where the
// committed transactions end (verifying every checksum the journal carries), the revoke
// pass collects the revoke records of those transactions only, and the replay writes
// their logged blocks, oldest transaction first, skipping revoked ones. Every walk is
// bounded by the length of the log area.
#include "ledra2/extjournal.h"

#include "ledra2/journaloverlay.h"

#include "tarn/checksum.h"
#include "tarn/objects.h"
#include "tarn/report.h"
#include "unixfs/unixinode.h"
#include "unixfs/unixsuperblock.h"

namespace TARN::Ledra2 {

static constexpr const char kSourceTag[] = "ledra2\\extjournal";

namespace {

// The fields of the volume's superblock that the journal reads (little-endian).
constexpr u32 kSbBlocksCountLo = 0x04;
constexpr u32 kSbFeatureIncompat = 0x60;
constexpr u32 kSbFeatureRoCompat = 0x64;
constexpr u32 kSbUuid = 0x68;
constexpr u32 kSbJournalInum = 0xE0;
constexpr u32 kSbJournalDev = 0xE4;
constexpr u32 kSbBlocksCountHi = 0x150;
constexpr u32 kIncompatRecover = 0x4;
constexpr u32 kIncompat64Bit = 0x80;
constexpr u32 kRoCompatMetadataCsum = 0x400;

// The shortest journal Linux accepts.
constexpr u32 kMinJournalBlocks = 1024;

// Checksum v1 is the big-endian (MSB-first) CRC-32, polynomial 0x04C11DB7, started at all
// ones and not inverted at the end.
struct Crc32BeTable {
    u32 entries[256];
    constexpr Crc32BeTable() : entries() {
        for (u32 i = 0; i < 256; ++i) {
            u32 crc = i << 24;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
            entries[i] = crc;
        }
    }
};
constexpr Crc32BeTable kCrc32Be;

u32 Crc32Be(u32 crc, const u8* data, u32 length) {
    for (u32 i = 0; i < length; ++i) crc = (crc << 8) ^ kCrc32Be.entries[(crc >> 24) ^ data[i]];
    return crc;
}

const JournalHeader* HeaderOf(const u8* block) {
    return reinterpret_cast<const JournalHeader*>(block);
}

}  // namespace

CExtJournal::CExtJournal(api::IMemoryManager* memory) : UMemBased(memory) {}

CExtJournal::~CExtJournal() {
    // No transaction of our own is ever queued, so closing commits nothing and writes
    // nothing.
    if (m_InodeMap.inode != nullptr) m_InodeMap.inode->Release();
    m_pMemoryManager->Free(m_pTags);
    m_pMemoryManager->Free(m_pBlock);
    m_pMemoryManager->Free(m_pSuper);
}

u64 CExtJournal::Advance(u64 block, u64 count) const {
    // count never exceeds the log length, so one wrap is enough.
    u64 next = block + count;
    if (next >= m_MaxLen) next -= m_MaxLen - m_FirstBlock;
    return next;
}

u32 CExtJournal::MapBlock(u64 journalBlock, u64* volumeBlock) {
    if (m_RunLength != 0 && journalBlock >= m_RunJournal &&
        journalBlock - m_RunJournal < m_RunLength) {
        *volumeBlock = m_RunVolume + (journalBlock - m_RunJournal);
        return TARN_OK;
    }
    u64 first = 0;
    u32 run = 0;
    u32 status = m_Volume.map->MapJournalBlocks(journalBlock, 0xFFFF, &first, &run);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    // The map's answer is checked like any disk value: a hole, an empty run or a block
    // outside the volume would make the journal read or write somewhere else.
    if (run == 0 || first >= m_VolumeBlocks || run > m_VolumeBlocks - first) {
        m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                         "Journal block 0x%llx is not mapped inside the volume",
                         static_cast<unsigned long long>(journalBlock));
        return TARN_ERR_CORRUPT;
    }
    m_RunJournal = journalBlock;
    m_RunVolume = first;
    m_RunLength = run;
    *volumeBlock = first;
    return TARN_OK;
}

u32 CExtJournal::ReadJournalBlock(u64 journalBlock, void* buffer) {
    u64 volumeBlock = 0;
    u32 status = MapBlock(journalBlock, &volumeBlock);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u64 offset = volumeBlock * m_Volume.blockSize;
    status = m_Volume.device->Read(&offset, buffer, m_Volume.blockSize, 0);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtJournal::WriteVolumeBlock(u64 volumeBlock, const void* buffer) {
    u32 status;
    if (m_Volume.writer != nullptr) {
        status = m_Volume.writer->WriteBlocks(volumeBlock, buffer, 1);
    } else {
        u64 offset = volumeBlock * m_Volume.blockSize;
        status = m_Volume.device->Write(&offset, buffer, m_Volume.blockSize, 0);
    }
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtJournal::CInodeMap::MapJournalBlocks(u64 journalBlock, u32 count, u64* volumeBlock,
                                             u32* runLength) {
    u32 status = inode->MapBlocks(journalBlock, count, volumeBlock, runLength, false, nullptr);
    if (status != TARN_OK) return status;
    // The journal is allocated in full: a hole is a damaged journal inode.
    if (*volumeBlock == ~0ull) return TARN_ERR_CORRUPT;
    return TARN_OK;
}

u32 CExtJournal::CSuperBlockWriter::WriteBlocks(u64 firstBlock, const void* buffer, u32 count) {
    return superBlock->WriteBlocks(firstBlock, buffer, count);
}

// ---------------------------------------------------------------------------------------
// Open

u32 CExtJournal::CheckJournalFields(const u8* sb) {
    u32 journalDev = LoadLe32(sb + kSbJournalDev);
    if (journalDev != 0) {
        m_pLog->ErrorMsg(TARN_ERR_NOT_IMPLEMENTED, kSourceTag, __LINE__,
                         "Error! External journal in current implementation is not "
                         "supported. s_journal_dev is 0x%x",
                         journalDev);
        return TARN_ERR_NOT_IMPLEMENTED;
    }
    if (LoadLe32(sb + kSbJournalInum) == 0) {
        m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                         "Error! journal inode number is 0.");
        return TARN_ERR_CORRUPT;
    }
    return TARN_OK;
}

u32 CExtJournal::Open(CUnixSuperBlock* superBlock, u32* outFlags) {
    if (superBlock == nullptr) return TARN_ERR_BAD_PARAMS;
    m_pLog = superBlock->GetLog();
    const u8* raw = superBlock->GetRawSuperBlock();
    if (m_Opened || m_InodeMap.inode != nullptr || raw == nullptr || m_pLog == nullptr)
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u32 status = CheckJournalFields(raw);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    CUnixInode* inode = nullptr;
    status = superBlock->GetInode(LoadLe32(raw + kSbJournalInum), &inode, false);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (inode == nullptr) {
        m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                         "Error! Loading journal inode failed.");
        return TARN_ERR_CORRUPT;
    }
    m_InodeMap.inode = inode;
    m_Writer.superBlock = superBlock;
    Volume volume;
    volume.device = superBlock->GetDevice();
    volume.log = m_pLog;
    volume.superBlock = raw;
    volume.blockSize = superBlock->GetBlockSize();
    volume.journalSize = inode->GetSize();
    volume.map = &m_InodeMap;
    volume.writer = &m_Writer;
    status = Open(volume, outFlags);
    if (status != TARN_OK && status != TARN_ERR_NEED_RECOVERY) return TARN_REPORT(m_pLog, status);
    return status;
}

u32 CExtJournal::Open(const Volume& volume, u32* outFlags) {
    if (volume.superBlock == nullptr || volume.device == nullptr || volume.log == nullptr)
        return TARN_ERR_BAD_PARAMS;
    m_pLog = volume.log;
    if (m_Opened || volume.blockSize < 1024 || volume.blockSize > 65536 ||
        (volume.blockSize & (volume.blockSize - 1)) != 0)
        return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    m_Volume = volume;
    const u8* sb = volume.superBlock;
    u32 status = CheckJournalFields(sb);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (volume.map == nullptr) {
        m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                         "Error! Loading journal inode failed.");
        return TARN_ERR_CORRUPT;
    }

    // Replayed blocks must lie inside the file system and inside the device.
    u64 blocks = LoadLe32(sb + kSbBlocksCountLo);
    if (LoadLe32(sb + kSbFeatureIncompat) & kIncompat64Bit)
        blocks |= static_cast<u64>(LoadLe32(sb + kSbBlocksCountHi)) << 32;
    u64 deviceBlocks = volume.device->GetSize() / volume.blockSize;
    m_VolumeBlocks = blocks < deviceBlocks ? blocks : deviceBlocks;
    m_RunLength = 0;

    status = LoadSuperBlock();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    const JournalSuperBlock& js = *m_pSuper;

    if (js.s_errno != 0)
        m_pLog->Trace(TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                      "Error! Journal failed in last session! s_errno %#x", js.s_errno.get());
    if (js.s_blocksize != volume.blockSize) {
        m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                         "File system block size and journal block size are not equal!");
        return TARN_ERR_CORRUPT;
    }
    if (m_pMemoryManager->Memcmp(js.s_uuid, sb + kSbUuid, kJournalUuidSize) != 0) {
        m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                         "Journal uuid in journal super block has difference from fs super "
                         "block");
        const u8* j = js.s_uuid;
        const u8* f = sb + kSbUuid;
        m_pLog->Trace(TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                      "Journal uuid    %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", j[0], j[1],
                      j[2], j[3], j[4], j[5], j[6], j[7], j[8], j[9], j[10], j[11], j[12], j[13],
                      j[14], j[15]);
        m_pLog->Trace(TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                      "Filesystem uuid %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", f[0], f[1],
                      f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12], f[13],
                      f[14], f[15]);
        return TARN_ERR_CORRUPT;
    }
    status = CheckGeometry();
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);

    u32 flags = 0;
    bool recover = (LoadLe32(sb + kSbFeatureIncompat) & kIncompatRecover) != 0;
    if (recover && js.s_start == 0) {
        // Linux marked the volume but left nothing in the log: move the sequence on, so
        // stale log blocks can never pass for the next transaction.
        m_pSuper->s_sequence = js.s_sequence + 2;
        flags = JOURNAL_OPEN_CLEAR_RECOVER | JOURNAL_OPEN_WRITE_SUPERBLOCK;
        m_Clean = true;
        status = TARN_OK;
    } else if (recover) {
        m_Clean = false;
        status = TARN_ERR_NEED_RECOVERY;
    } else {
        m_Clean = true;
        status = TARN_OK;
    }

    SetUpFormat();
    m_pMemoryManager->Free(m_pTags);
    m_pTags = static_cast<Tag*>(
        m_pMemoryManager->Alloc(m_TagsPerDescriptor * static_cast<u32>(sizeof(Tag)), 0));
    if (m_pTags == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    ResetState();
    m_Opened = true;
    if (outFlags != nullptr) *outFlags = flags;
    return status;
}

u32 CExtJournal::LoadSuperBlock() {
    if (m_Volume.journalSize < kJournalSuperBlockSize) {
        m_pLog->ErrorMsg(TARN_ERR_SHORT_READ, kSourceTag, __LINE__,
                         "Can not load journal super block");
        return TARN_ERR_SHORT_READ;
    }
    m_pMemoryManager->Free(m_pSuper);
    m_pMemoryManager->Free(m_pBlock);
    m_pSuper = static_cast<JournalSuperBlock*>(
        m_pMemoryManager->Alloc(kJournalSuperBlockSize, TARN_ALLOC_ZERO));
    m_pBlock = static_cast<u8*>(m_pMemoryManager->Alloc(m_Volume.blockSize, 0));
    if (m_pSuper == nullptr || m_pBlock == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_NO_MEMORY);
    u32 status = ReadJournalBlock(0, m_pBlock);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_pMemoryManager->Memcpy(m_pSuper, m_pBlock, kJournalSuperBlockSize);

    const JournalSuperBlock& js = *m_pSuper;
    if (js.s_header.h_magic != kJournalMagic) {
        m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                         "Journal: bad magic 0x%x in the journal super block",
                         js.s_header.h_magic.get());
        return TARN_ERR_CORRUPT;
    }
    u32 type = js.s_header.h_blocktype;
    if (type != JOURNAL_SUPERBLOCK_V1 && type != JOURNAL_SUPERBLOCK_V2) {
        m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                         "Journal: unrecognised superblock format ID");
        return TARN_ERR_CORRUPT;
    }
    // A version 1 superblock has no feature words: whatever those bytes hold means nothing.
    u32 compat = type == JOURNAL_SUPERBLOCK_V2 ? js.s_feature_compat.get() : 0;
    u32 incompat = type == JOURNAL_SUPERBLOCK_V2 ? js.s_feature_incompat.get() : 0;
    bool v2 = (incompat & JOURNAL_FEATURE_INCOMPAT_CSUM_V2) != 0;
    bool v3 = (incompat & JOURNAL_FEATURE_INCOMPAT_CSUM_V3) != 0;
    if (v2 && v3) {
        m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                         "Journal: Can't enable checksumming v2 and v3 at the same time!");
        return TARN_ERR_CORRUPT;
    }
    if ((compat & JOURNAL_FEATURE_COMPAT_CHECKSUM) && (v2 || v3)) {
        m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                         "Journal: Can't enable checksumming v1 and v2/3 at the same time!");
        return TARN_ERR_CORRUPT;
    }
    u32 known = JOURNAL_FEATURE_INCOMPAT_KNOWN | JOURNAL_FEATURE_INCOMPAT_FAST_COMMIT;
    if (incompat & ~known) {
        m_pLog->ErrorMsg(TARN_ERR_NOT_IMPLEMENTED, kSourceTag, __LINE__,
                         "Journal: unsupported incompatible features 0x%x", incompat & ~known);
        return TARN_ERR_NOT_IMPLEMENTED;
    }
    bool volumeCsum =
        (LoadLe32(m_Volume.superBlock + kSbFeatureRoCompat) & kRoCompatMetadataCsum) != 0;
    if (v2 || v3) {
        // Checksums v2 and v3 are CRC-32C; a journal that names another type cannot be
        // verified, and its superblock checksum must hold before any field is trusted.
        if (js.s_checksum_type != JOURNAL_CHECKSUM_CRC32C) {
            m_pLog->Trace(TARN_LOG_DUMP, TARN_LEVEL_DUMP,
                          "Journal checksum type (%x) is unsupported", js.s_checksum_type);
            m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                             "Journal: checksum type %u cannot be verified", js.s_checksum_type);
            return TARN_ERR_CORRUPT;
        }
        JournalSuperBlock copy;
        m_pMemoryManager->Memcpy(&copy, m_pSuper, kJournalSuperBlockSize);
        copy.s_checksum = 0;
        u32 computed = Crc32c(0xFFFFFFFF, &copy, kJournalSuperBlockSize);
        if (computed != js.s_checksum) {
            m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                             "Journal: super block checksum 0x%x, computed 0x%x",
                             js.s_checksum.get(), computed);
            return TARN_ERR_CORRUPT;
        }
    } else if (volumeCsum && js.s_checksum_type != 0 &&
               js.s_checksum_type != JOURNAL_CHECKSUM_CRC32C) {
        m_pLog->Trace(TARN_LOG_DUMP, TARN_LEVEL_DUMP, "Journal checksum type (%x) is unsupported",
                      js.s_checksum_type);
    }
    return TARN_OK;
}

// The log area must lie inside the journal inode, and a log that is not empty must start
// inside the log area; otherwise the walk would read outside the journal.
u32 CExtJournal::CheckGeometry() {
    const JournalSuperBlock& js = *m_pSuper;
    u64 first = js.s_first;
    u64 maxLen = js.s_maxlen;
    u64 start = js.s_start;
    if (maxLen + 1 < first + kMinJournalBlocks) {
        m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                         "Journal too short. s_first: 0x%x, s_maxlen : 0x%x", js.s_first.get(),
                         js.s_maxlen.get());
        return TARN_ERR_CORRUPT;
    }
    u64 inodeBlocks = m_Volume.journalSize / m_Volume.blockSize;
    // The fast-commit area takes the journal's last blocks; the log ends before it.
    bool v2Super = js.s_header.h_blocktype == JOURNAL_SUPERBLOCK_V2;
    if (v2Super && (js.s_feature_incompat.get() & JOURNAL_FEATURE_INCOMPAT_FAST_COMMIT) != 0) {
        u64 fastCommits = js.s_num_fc_blks.get() != 0 ? js.s_num_fc_blks.get() : 256;
        // The log before the area is held to the same least length as a whole journal.
        if (maxLen < fastCommits || maxLen - fastCommits + 1 < first + kMinJournalBlocks || maxLen > inodeBlocks) {
            m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                             "Journal geometry is invalid. s_first: 0x%x, s_maxlen: 0x%x, fast-commit blocks: 0x%llx",
                             js.s_first.get(), js.s_maxlen.get(), static_cast<unsigned long long>(fastCommits));
            return TARN_ERR_CORRUPT;
        }
        m_FastCommitBlocks = static_cast<u32>(fastCommits);
        maxLen -= fastCommits;
    } else {
        m_FastCommitBlocks = 0;
    }
    if (first < 1 || first >= maxLen || maxLen > inodeBlocks) {
        m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                         "Journal geometry is invalid. s_first: 0x%x, s_maxlen: 0x%x, "
                         "journal inode blocks: 0x%llx",
                         js.s_first.get(), js.s_maxlen.get(),
                         static_cast<unsigned long long>(inodeBlocks));
        return TARN_ERR_CORRUPT;
    }
    if (start != 0 && (start < first || start >= maxLen)) {
        m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                         "Journal log start 0x%x is outside the log [0x%x, 0x%x)", js.s_start.get(),
                         js.s_first.get(), js.s_maxlen.get());
        return TARN_ERR_CORRUPT;
    }
    return TARN_OK;
}

void CExtJournal::SetUpFormat() {
    const JournalSuperBlock& js = *m_pSuper;
    bool v2Super = js.s_header.h_blocktype == JOURNAL_SUPERBLOCK_V2;
    u32 compat = v2Super ? js.s_feature_compat.get() : 0;
    u32 incompat = v2Super ? js.s_feature_incompat.get() : 0;
    u32 blockSize = m_Volume.blockSize;
    m_CsumV3 = (incompat & JOURNAL_FEATURE_INCOMPAT_CSUM_V3) != 0;
    m_CsumV23 = m_CsumV3 || (incompat & JOURNAL_FEATURE_INCOMPAT_CSUM_V2) != 0;
    m_CsumV1 = (compat & JOURNAL_FEATURE_COMPAT_CHECKSUM) != 0;
    m_64Bit = (incompat & JOURNAL_FEATURE_INCOMPAT_64BIT) != 0;
    if (m_CsumV3) {
        m_TagBytes = 16;
    } else {
        // Checksum v2 tags carry two more bytes than the plain ones.
        m_TagBytes =
            8 + (m_64Bit ? 4 : 0) + ((incompat & JOURNAL_FEATURE_INCOMPAT_CSUM_V2) ? 2 : 0);
    }
    m_UsableBytes = blockSize - (m_CsumV23 ? static_cast<u32>(sizeof(JournalBlockTail)) : 0);
    // Every tag but the first may omit its UUID.
    m_TagsPerDescriptor = (m_UsableBytes - static_cast<u32>(sizeof(JournalHeader))) / m_TagBytes;
    m_CsumSeed = m_CsumV23 ? Crc32c(0xFFFFFFFF, js.s_uuid, kJournalUuidSize) : 0;
}

void CExtJournal::ResetState() {
    m_MaxLen = m_pSuper->s_maxlen - m_FastCommitBlocks;
    m_NextSequence = m_pSuper->s_sequence;
    m_FirstBlock = m_pSuper->s_first;
}

// ---------------------------------------------------------------------------------------
// Checksums

bool CExtJournal::DescriptorTailValid() {
    auto* tail = reinterpret_cast<JournalBlockTail*>(m_pBlock + m_Volume.blockSize -
                                                     sizeof(JournalBlockTail));
    u32 provided = tail->t_checksum;
    tail->t_checksum = 0;
    u32 computed = Crc32c(m_CsumSeed, m_pBlock, m_Volume.blockSize);
    tail->t_checksum = provided;
    return computed == provided;
}

bool CExtJournal::CommitBlockValid(u32 crc32Sum) {
    auto* commit = reinterpret_cast<JournalCommitBlock*>(m_pBlock);
    if (m_CsumV23) {
        u32 provided = commit->h_chksum[0];
        commit->h_chksum[0] = 0;
        u32 computed = Crc32c(m_CsumSeed, m_pBlock, m_Volume.blockSize);
        commit->h_chksum[0] = provided;
        return computed == provided;
    }
    if (m_CsumV1) {
        // A commit block without a checksum (all three fields zero) is accepted.
        if (commit->h_chksum_type == 0 && commit->h_chksum_size == 0 && commit->h_chksum[0] == 0)
            return true;
        return commit->h_chksum_type == JOURNAL_CHECKSUM_CRC32 &&
               commit->h_chksum_size == kJournalCrc32ChecksumSize &&
               commit->h_chksum[0] == crc32Sum;
    }
    return true;
}

// The checksum of the logged block in m_pBlock as its tag stores it (v2 keeps 16 bits).
u32 CExtJournal::TagChecksum(u32 sequence) const {
    be32 seq;
    seq = sequence;
    u32 crc = Crc32c(m_CsumSeed, &seq, sizeof(seq));
    crc = Crc32c(crc, m_pBlock, m_Volume.blockSize);
    return m_CsumV3 ? crc : (crc & 0xFFFF);
}

// ---------------------------------------------------------------------------------------
// The log walk

// Reads the tags of the descriptor in m_pBlock into m_pTags. The count is always set, so
// the walk can step over the descriptor; a tag naming a block this engine cannot replay
// gives its status.
u32 CExtJournal::ParseTags(u32* count) {
    u32 status = TARN_OK;
    u32 n = 0;
    u32 offset = sizeof(JournalHeader);
    while (offset + m_TagBytes <= m_UsableBytes && n < m_TagsPerDescriptor) {
        const u8* p = m_pBlock + offset;
        Tag tag;
        u32 high = 0;
        if (m_CsumV3) {
            const auto* t = reinterpret_cast<const JournalBlockTag3*>(p);
            tag.block = t->t_blocknr;
            tag.flags = t->t_flags;
            tag.checksum = t->t_checksum;
            high = t->t_blocknr_high;
        } else {
            const auto* t = reinterpret_cast<const JournalBlockTag*>(p);
            tag.block = t->t_blocknr;
            tag.flags = t->t_flags;
            tag.checksum = t->t_checksum;
            if (m_64Bit) high = t->t_blocknr_high;
        }
        tag.flags &= 0xFF;
        if (high != 0) {
            if (status == TARN_OK) {
                m_pLog->ErrorMsg(TARN_ERR_NOT_IMPLEMENTED, kSourceTag, __LINE__,
                                 "Journal tag names a 64-bit block 0x%x%08x", high,
                                 static_cast<u32>(tag.block));
                status = TARN_ERR_NOT_IMPLEMENTED;
            }
        } else if (tag.block >= m_VolumeBlocks && status == TARN_OK) {
            m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                             "Journal tag names block 0x%llx outside the volume",
                             static_cast<unsigned long long>(tag.block));
            status = TARN_ERR_CORRUPT;
        }
        m_pTags[n++] = tag;
        offset += m_TagBytes;
        if (!(tag.flags & JOURNAL_FLAG_SAME_UUID)) offset += kJournalUuidSize;
        if (tag.flags & JOURNAL_FLAG_LAST_TAG) break;
    }
    *count = n;
    return status;
}

// Checks the revoke block in m_pBlock and gives its number of records.
u32 CExtJournal::CheckRevokeBlock(u32* records) {
    const auto* head = reinterpret_cast<const JournalRevokeHeader*>(m_pBlock);
    u32 used = head->r_count;
    if (used < sizeof(JournalRevokeHeader) || used > m_UsableBytes) {
        m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                         "Journal revoke block counts 0x%x bytes", used);
        return TARN_ERR_CORRUPT;
    }
    *records = (used - static_cast<u32>(sizeof(JournalRevokeHeader))) / (m_64Bit ? 8 : 4);
    return TARN_OK;
}

u32 CExtJournal::AddRevokeRecords(CJournalRevokeTable* revokes, u32 sequence) {
    u32 records = 0;
    u32 status = CheckRevokeBlock(&records);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    const u8* p = m_pBlock + sizeof(JournalRevokeHeader);
    for (u32 i = 0; i < records; ++i) {
        u64 block = m_64Bit ? reinterpret_cast<const be64*>(p)[i].get()
                            : reinterpret_cast<const be32*>(p)[i].get();
        status = revokes->Add(block, sequence);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    }
    return TARN_OK;
}

// One walk over the log from s_start. The scan ends at the first block that does not
// continue the log (no magic, an unexpected sequence or type) and gives in *endSequence
// the first transaction that is not committed; the other passes go exactly that far, and
// there any such block means the log changed and is corrupt.
//
// A transaction whose commit block is there but whose checksums fail (commit block,
// descriptor or revoke tail, a logged block) is a failed commit: the log ends before it,
// and the volume is to be checked (HasFailedCommit). Without a commit block the same
// faults are only the torn tail of the last transaction.
u32 CExtJournal::WalkLog(Pass pass, CJournalRevokeTable* revokes, u32* endSequence) {
    const bool scan = pass == Pass::Scan;
    const u64 logLength = m_MaxLen - m_FirstBlock;
    const u32 blockSize = m_Volume.blockSize;
    u64 position = m_pSuper->s_start;
    u32 expected = m_pSuper->s_sequence;
    u64 walked = 0;
    // Of the running transaction: checksum v1 so far, a checksum that failed, a record
    // that cannot be replayed (fatal once the transaction commits).
    u32 crc32Sum = 0xFFFFFFFF;
    bool badChecksum = false;
    u32 badRecord = TARN_OK;
    if (scan) *endSequence = expected;

    for (;;) {
        if (!scan && expected == *endSequence) return TARN_OK;
        // Past one full turn the log would only repeat itself.
        if (walked >= logLength) break;
        u32 status = ReadJournalBlock(position, m_pBlock);
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        const JournalHeader* header = HeaderOf(m_pBlock);
        u32 type = header->h_blocktype;
        u32 sequence = header->h_sequence;
        if (header->h_magic != kJournalMagic || sequence != expected) break;

        if (type == JOURNAL_DESCRIPTOR_BLOCK) {
            if (m_pLog->IsEnabled(0x20))
                m_pLog->Trace(0x20, 8, "descr block number 0x%llx",
                              static_cast<unsigned long long>(position));
            bool tailValid = !scan || !m_CsumV23 || DescriptorTailValid();
            if (!tailValid) badChecksum = true;
            u32 count = 0;
            status = ParseTags(&count);
            if (status != TARN_OK) {
                if (!scan) return TARN_REPORT(m_pLog, status);
                if (badRecord == TARN_OK) badRecord = status;
            }
            if (walked + 1 + count > logLength) break;
            // Checksum v1 covers descriptor and data blocks; revoke blocks stay out of it.
            if (scan && m_CsumV1) crc32Sum = Crc32Be(crc32Sum, m_pBlock, blockSize);
            bool readData = scan ? (m_CsumV1 || (m_CsumV23 && tailValid)) : pass == Pass::Replay;
            for (u32 i = 0; readData && i < count; ++i) {
                const Tag& tag = m_pTags[i];
                u64 logged = Advance(position, 1 + static_cast<u64>(i));
                if (pass == Pass::Replay && revokes != nullptr &&
                    revokes->IsRevoked(tag.block, sequence)) {
                    ++m_RevokedBlocks;
                    continue;
                }
                if (pass == Pass::Replay && m_pOverlay != nullptr) {
                    // Replayed in memory: the logged copy stays where it is and is read
                    // from there in place of the block.
                    u64 source = 0;
                    status = MapBlock(logged, &source);
                    if (status == TARN_OK)
                        status = m_pOverlay->Add(tag.block, source,
                                                 (tag.flags & JOURNAL_FLAG_ESCAPE) != 0);
                    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
                    ++m_ReplayedBlocks;
                    continue;
                }
                status = ReadJournalBlock(logged, m_pBlock);
                if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
                if (scan) {
                    if (m_CsumV1) crc32Sum = Crc32Be(crc32Sum, m_pBlock, blockSize);
                    if (m_CsumV23 && TagChecksum(sequence) != tag.checksum) badChecksum = true;
                    continue;
                }
                // A logged block that began with the magic was stored with zeros there.
                if (tag.flags & JOURNAL_FLAG_ESCAPE)
                    reinterpret_cast<be32*>(m_pBlock)->set(kJournalMagic);
                if (m_pLog->IsEnabled(0x20))
                    m_pLog->Trace(0x20, 8, "off 0x%llx blocknr 0x%llx",
                                  static_cast<unsigned long long>(logged),
                                  static_cast<unsigned long long>(tag.block));
                status = WriteVolumeBlock(tag.block, m_pBlock);
                if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
                ++m_ReplayedBlocks;
            }
            position = Advance(position, 1 + static_cast<u64>(count));
            walked += 1 + static_cast<u64>(count);
        } else if (type == JOURNAL_COMMIT_BLOCK) {
            if (scan) {
                if (!CommitBlockValid(crc32Sum) || badChecksum) {
                    m_pLog->Trace(TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                                  "Journal transaction %u fails its checksums; the log ends "
                                  "before it",
                                  sequence);
                    m_FailedCommit = true;
                    break;
                }
                // The transaction committed: a record in it that cannot be replayed is
                // no torn tail but a corrupt log.
                if (badRecord != TARN_OK) return TARN_REPORT(m_pLog, badRecord);
                *endSequence = expected + 1;
            }
            crc32Sum = 0xFFFFFFFF;
            ++expected;
            position = Advance(position, 1);
            ++walked;
        } else if (type == JOURNAL_REVOKE_BLOCK) {
            if (scan) {
                if (m_CsumV23 && !DescriptorTailValid()) {
                    badChecksum = true;
                } else {
                    u32 records = 0;
                    status = CheckRevokeBlock(&records);
                    if (status != TARN_OK && badRecord == TARN_OK) badRecord = status;
                }
            } else if (pass == Pass::Revoke) {
                status = AddRevokeRecords(revokes, sequence);
                if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
            }
            position = Advance(position, 1);
            ++walked;
        } else {
            break;
        }
    }
    if (scan) return TARN_OK;
    // The scan went this far; a later pass that cannot is looking at another log.
    m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                     "Journal changed while it was replayed");
    return TARN_ERR_CORRUPT;
}

u32 CExtJournal::Scan(CJournalRevokeTable* revokes, u32* endSequence) {
    u32 status = ReadJournalBlock(m_pSuper->s_start, m_pBlock);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (HeaderOf(m_pBlock)->h_magic != kJournalMagic) {
        m_pLog->ErrorMsg(TARN_ERR_CORRUPT, kSourceTag, __LINE__,
                         "Journal: no log block at s_start 0x%x", m_pSuper->s_start.get());
        return TARN_ERR_CORRUPT;
    }
    status = WalkLog(Pass::Scan, nullptr, endSequence);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    if (*endSequence == m_pSuper->s_sequence) return TARN_OK;
    // Revoke records count only from committed transactions.
    status = WalkLog(Pass::Revoke, revokes, endSequence);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

u32 CExtJournal::Replay(const CJournalRevokeTable* revokes, u32 endSequence) {
    u32 status = WalkLog(Pass::Replay, const_cast<CJournalRevokeTable*>(revokes), &endSequence);
    m_pMemoryManager->Memset(m_pBlock, 0, m_Volume.blockSize);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

// ---------------------------------------------------------------------------------------
// Recover and the superblock write

u32 CExtJournal::Recover() { return RecoverTo(nullptr); }

u32 CExtJournal::RecoverInMemory(CJournalOverlay* overlay) {
    if (overlay == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    u32 status = RecoverTo(overlay);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    overlay->Seal();
    return TARN_OK;
}

u32 CExtJournal::RecoverTo(CJournalOverlay* overlay) {
    if (!m_Opened || m_Busy) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    if (!(LoadLe32(m_Volume.superBlock + kSbFeatureIncompat) & kIncompatRecover)) return TARN_OK;
    m_ReplayedBlocks = 0;
    m_RevokedBlocks = 0;
    m_FailedCommit = false;
    if (m_pSuper->s_start == 0) {
        m_Clean = true;
        return TARN_OK;
    }

    CJournalRevokeTable revokes(m_pMemoryManager, m_pLog);
    u32 endSequence = 0;
    u32 status = Scan(&revokes, &endSequence);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    u32 first = m_pSuper->s_sequence;
    m_pLog->Trace(TARN_LOG_DUMP, TARN_LEVEL_DUMP,
                  "Journal: transactions %u to %u committed, %u revoke records", first,
                  endSequence - 1, revokes.GetCount());
    if (endSequence != first) {
        m_pOverlay = overlay;
        status = Replay(revokes.GetCount() != 0 ? &revokes : nullptr, endSequence);
        m_pOverlay = nullptr;
        if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
        m_pLog->Trace(TARN_LOG_DUMP, TARN_LEVEL_DUMP, "Journal: %u blocks replayed, %u revoked",
                      m_ReplayedBlocks, m_RevokedBlocks);
    }
    // In memory the log stays as it is on the disk, for Linux to replay.
    if (overlay != nullptr) return TARN_OK;
    // The next transaction Linux starts must lie beyond every sequence the log may still
    // hold, committed or not.
    m_pSuper->s_sequence = endSequence + 1;
    m_pSuper->s_start = 0;
    status = WriteSuperBlock();
    if (status != TARN_OK) m_pLog->Error(status, kSourceTag, __LINE__);
    m_Clean = true;
    ResetState();
    return TARN_OK;
}

u32 CExtJournal::WriteSuperBlock() {
    if (!m_Opened || m_pSuper == nullptr) return TARN_REPORT(m_pLog, TARN_ERR_BAD_PARAMS);
    bool volumeCsum =
        (LoadLe32(m_Volume.superBlock + kSbFeatureRoCompat) & kRoCompatMetadataCsum) != 0;
    if (m_CsumV23 || (volumeCsum && m_pSuper->s_checksum_type == JOURNAL_CHECKSUM_CRC32C)) {
        m_pSuper->s_checksum = 0;
        m_pSuper->s_checksum = Crc32c(0xFFFFFFFF, m_pSuper, kJournalSuperBlockSize);
    }
    // The superblock shares journal block 0 with whatever follows it there.
    u32 status = ReadJournalBlock(0, m_pBlock);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    m_pMemoryManager->Memcpy(m_pBlock, m_pSuper, kJournalSuperBlockSize);
    u64 volumeBlock = 0;
    status = MapBlock(0, &volumeBlock);
    if (status == TARN_OK) status = WriteVolumeBlock(volumeBlock, m_pBlock);
    m_pMemoryManager->Memset(m_pBlock, 0, m_Volume.blockSize);
    if (status != TARN_OK) return TARN_REPORT(m_pLog, status);
    return TARN_OK;
}

// ---------------------------------------------------------------------------------------
// The journal step of the superblock's initialisation

u32 StartJournal(CUnixSuperBlock* superBlock, bool replayAllowed, CExtJournal** journal,
                 JournalStart* result) {
    if (superBlock == nullptr || journal == nullptr || result == nullptr)
        return TARN_ERR_BAD_PARAMS;
    api::ILog* log = superBlock->GetLog();
    api::IMemoryManager* memory = superBlock->GetMemory();
    *result = JournalStart{};
    api::ITime* time = superBlock->GetTime();
    u64 started = time != nullptr ? time->GetTime() : 0;
    delete *journal;
    *journal = new (memory) CExtJournal(memory);
    if (*journal == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    CExtJournal* j = *journal;

    u32 flags = 0;
    u32 status = j->Open(superBlock, &flags);
    const u8* raw = superBlock->GetRawSuperBlock();
    bool needsRecovery = raw != nullptr && (LoadLe32(raw + kSbFeatureIncompat) & kIncompatRecover);

    if (!replayAllowed) {
        if (status == TARN_OK) return TARN_OK;
        if (status == TARN_ERR_NEED_RECOVERY) {
            log->Trace(TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                       "Replaying journal required, but not enabled");
            result->outFlags |= LEDRA2_FLAGS_REPLAY_REQUIRED;
        } else {
            log->Trace(TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Error on journal initializing! Err = %x",
                       status);
            result->outFlags |= LEDRA2_FLAGS_JOURNAL_ERROR;
        }
        return TARN_REPORT(log, TARN_ERR_FS_NOT_RECOGNIZED);
    }

    bool replayMissing = false;
    if (status == TARN_ERR_NEED_RECOVERY && j->HasFastCommits()) {
        // Replaying the full commits to the disk and clearing the log would lose the fast
        // commits after them: the log stays for Linux, and the volume is shown read-only
        // with the full commits read through memory.
        log->Trace(TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                   "The journal holds fast commits and needs recovery; the volume is read-only");
        delete j;
        *journal = nullptr;
        result->readOnly = true;
        result->replayInMemory = true;
        result->outFlags |= LEDRA2_FLAGS_READONLY_SUPPORT | LEDRA2_FLAGS_REPLAY_REQUIRED;
        superBlock->SetReadOnly(true);
    } else if (status == TARN_ERR_NEED_RECOVERY) {
        log->Trace(TARN_LOG_DUMP, TARN_LEVEL_DUMP, "Begin recovering from journal...");
        status = j->Recover();
        if (status == TARN_OK) {
            result->replayed = true;
            result->clearRecover = true;
            result->recount = true;
            result->markErrors = j->HasFailedCommit();
        } else {
            log->Error(status, kSourceTag, __LINE__);
            replayMissing = true;
        }
    } else if (status != TARN_OK) {
        log->Trace(
            TARN_LOG_ERROR, TARN_LEVEL_ERROR,
            "! Journal is in an inconsistent state. Still working without journal ! Err = %x",
            status);
        delete j;
        *journal = nullptr;
        replayMissing = needsRecovery;
    } else {
        if (flags & JOURNAL_OPEN_CLEAR_RECOVER) result->clearRecover = true;
        if (flags & JOURNAL_OPEN_WRITE_SUPERBLOCK) {
            status = j->WriteSuperBlock();
            if (status != TARN_OK) return TARN_REPORT(log, status);
        }
        if (flags != 0) result->recount = true;
    }
    if (replayMissing) {
        // Linux still has this log to replay; anything written now would be overwritten
        // by that replay, so the volume is not written at all.
        result->readOnly = true;
        result->outFlags |= LEDRA2_FLAGS_READONLY_SUPPORT;
        superBlock->SetReadOnly(true);
        log->Trace(TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                   "The journal needs recovery that cannot be done; the volume is read-only");
    }
    if (time != nullptr) {
        u64 elapsed = time->GetTime() - started;
        log->Trace(TARN_LOG_DUMP, TARN_LEVEL_DUMP, "Journal recovering time is %d msec",
                   static_cast<int>(elapsed * 1000 / 10000000));
    }
    return TARN_OK;
}

u32 ReplayJournalInMemory(CUnixSuperBlock* superBlock, CJournalOverlay** overlay) {
    if (superBlock == nullptr || overlay == nullptr) return TARN_ERR_BAD_PARAMS;
    *overlay = nullptr;
    api::ILog* log = superBlock->GetLog();
    api::IMemoryManager* memory = superBlock->GetMemory();
    auto* journal = new (memory) CExtJournal(memory);
    if (journal == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    u32 flags = 0;
    u32 status = journal->Open(superBlock, &flags);
    if (status == TARN_ERR_NEED_RECOVERY) {
        log->Trace(TARN_LOG_DUMP, TARN_LEVEL_DUMP, "Begin recovering from journal in memory...");
        auto* made = new (memory) CJournalOverlay(memory, log, superBlock->GetDevice(),
                                                  superBlock->GetBlockSize());
        status = made != nullptr ? journal->RecoverInMemory(made) : TARN_ERR_NO_MEMORY;
        if (status == TARN_OK) {
            log->Trace(TARN_LOG_DUMP, TARN_LEVEL_DUMP,
                       "Journal: %u blocks of the volume are read from the log",
                       made->GetBlockCount());
            *overlay = made;
        } else {
            delete made;
        }
    }
    delete journal;
    if (status == TARN_ERR_NO_MEMORY) return TARN_REPORT(log, status);
    if (status != TARN_OK)
        log->Trace(TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                   "The journal cannot be replayed in memory (Err = %x); the volume is shown "
                   "without its last transactions",
                   status);
    return TARN_OK;
}

}  // namespace TARN::Ledra2

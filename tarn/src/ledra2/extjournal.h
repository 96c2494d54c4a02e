// The ext3/ext4 journal at mount: open and check it, replay the committed transactions
// into the file system, and mark the log empty. The engine journals none of its own
// writes: nothing is ever queued, and at teardown the journal object writes nothing.
//
// The journal reaches its volume through a narrow seam (CExtJournal::Volume): the block
// device, the log, the volume's raw superblock, the block size, the journal inode's size,
// a map from journal blocks to volume blocks (the journal inode's block map) and,
// optionally, the writer of replayed blocks (the superblock object's WriteBlocks, which
// also refreshes cached copies of those blocks).
//
// Use, by the superblock's initialisation (StartJournal below does all of it):
//     status = journal->Open(superBlock, &flags);
//     TARN_ERR_NEED_RECOVERY: journal->Recover(), then re-read the superblock, clear
//         RECOVER and recount; TARN_OK: honour flags (JOURNAL_OPEN_*).
#pragma once

#include "ledra2/journalrecords.h"
#include "ledra2/journalrevoke.h"
#include "tarn/api.h"
#include "tarn/umembased.h"

namespace TARN {
class CUnixInode;
class CUnixSuperBlock;
}  // namespace TARN

namespace TARN::Ledra2 {

class CJournalOverlay;

// Where the journal's blocks lie on the volume. The journal inode's block map (MapBlocks)
// implements it; an external journal device would have none.
class IJournalBlockMap {
public:
    // The volume block that holds journal block `journalBlock`, and how many journal
    // blocks from there on follow it contiguously on the volume (1 to count). A hole is
    // an error status (the journal is always fully allocated).
    [[nodiscard]] virtual u32 MapJournalBlocks(u64 journalBlock, u32 count, u64* volumeBlock,
                                               u32* runLength) = 0;

protected:
    ~IJournalBlockMap() = default;
};

// Where replayed blocks and the journal superblock are written: whole blocks at a volume
// block number. The superblock object's WriteBlocks implements it, so that cached copies
// of replayed metadata blocks see the new contents.
class IJournalBlockWriter {
public:
    [[nodiscard]] virtual u32 WriteBlocks(u64 firstBlock, const void* buffer, u32 count) = 0;

protected:
    ~IJournalBlockWriter() = default;
};

// Out-flags of CExtJournal::Open.
enum : u32 {
    JOURNAL_OPEN_CLEAR_RECOVER = 0x1,     // clear RECOVER in the volume's superblock, mark it dirty
    JOURNAL_OPEN_WRITE_SUPERBLOCK = 0x2,  // write the journal superblock (WriteSuperBlock)
};

class CExtJournal : public UMemBased<CExtJournal> {
public:
    // What the journal needs of its volume. Everything is borrowed and must outlive the
    // journal object.
    struct Volume {
        api::IDeviceRWBlock* device = nullptr;  // the volume's block device
        api::ILog* log = nullptr;
        // The volume's 1024-byte superblock (s_uuid, the feature words, s_journal_inum,
        // s_journal_dev, the block count).
        const u8* superBlock = nullptr;
        u32 blockSize = 0;                      // the file system's block size
        u64 journalSize = 0;                    // the journal inode's size in bytes
        IJournalBlockMap* map = nullptr;        // null: the journal inode could not be had
        IJournalBlockWriter* writer = nullptr;  // null: replayed blocks go to the device
    };

    explicit CExtJournal(api::IMemoryManager* memory);
    // Commits nothing (nothing is ever queued) and releases the journal inode.
    ~CExtJournal();
    CExtJournal(const CExtJournal&) = delete;
    CExtJournal& operator=(const CExtJournal&) = delete;

    // Opens and checks the journal of a volume: its journal inode comes from the
    // superblock object (and is held until the journal is destroyed), its blocks are
    // mapped through the inode, replayed blocks go through the superblock's WriteBlocks.
    // TARN_OK (clean; *outFlags may ask for JOURNAL_OPEN_*), TARN_ERR_NEED_RECOVERY when
    // committed transactions may wait in the log, or a failure.
    [[nodiscard]] u32 Open(CUnixSuperBlock* superBlock, u32* outFlags);
    // The same over an explicit seam.
    [[nodiscard]] u32 Open(const Volume& volume, u32* outFlags);
    // Scans the log and replays its committed transactions, then marks the log empty.
    [[nodiscard]] u32 Recover();
    // Scans the log and puts its committed transactions into overlay (sealed on
    // success) instead of the volume: nothing is written, the log stays as it is.
    [[nodiscard]] u32 RecoverInMemory(CJournalOverlay* overlay);
    // Writes the journal superblock (with its checksum where the journal has one).
    [[nodiscard]] u32 WriteSuperBlock();

    bool IsOpened() const { return m_Opened; }
    bool IsClean() const { return m_Clean; }
    // The journal superblock as it will be written (null before Open).
    const JournalSuperBlock* GetSuperBlock() const { return m_pSuper; }
    u32 GetNextSequence() const { return m_NextSequence; }
    // Of the last Recover: blocks written, and logged blocks skipped as revoked.
    u32 GetReplayedBlocks() const { return m_ReplayedBlocks; }
    u32 GetRevokedBlocks() const { return m_RevokedBlocks; }
    // Whether the last Recover found a committed transaction whose checksums fail. The
    // log ended before it (as Linux ends it), and the caller marks the volume as having
    // errors (EXT2_ERROR_FS in s_state), so that it gets checked.
    bool HasFailedCommit() const { return m_FailedCommit; }
    // The journal keeps fast commits after its log: a replay of the full commits alone
    // would lose them, so it is never replayed to the disk here.
    bool HasFastCommits() const { return m_FastCommitBlocks != 0; }

private:
    // The journal inode's block map as the journal's map.
    class CInodeMap final : public IJournalBlockMap {
    public:
        u32 MapJournalBlocks(u64 journalBlock, u32 count, u64* volumeBlock,
                             u32* runLength) override;
        CUnixInode* inode = nullptr;
    };
    // The superblock object's WriteBlocks as the journal's writer.
    class CSuperBlockWriter final : public IJournalBlockWriter {
    public:
        u32 WriteBlocks(u64 firstBlock, const void* buffer, u32 count) override;
        CUnixSuperBlock* superBlock = nullptr;
    };

    enum class Pass { Scan, Revoke, Replay };
    // One descriptor tag, checked.
    struct Tag {
        u64 block;  // the file-system block the logged copy belongs to
        u32 flags;
        u32 checksum;
    };

    [[nodiscard]] u32 CheckJournalFields(const u8* superBlock);
    [[nodiscard]] u32 LoadSuperBlock();
    [[nodiscard]] u32 CheckGeometry();
    void SetUpFormat();
    [[nodiscard]] u32 Scan(CJournalRevokeTable* revokes, u32* endSequence);
    [[nodiscard]] u32 Replay(const CJournalRevokeTable* revokes, u32 endSequence);
    [[nodiscard]] u32 RecoverTo(CJournalOverlay* overlay);
    [[nodiscard]] u32 WalkLog(Pass pass, CJournalRevokeTable* revokes, u32* endSequence);
    [[nodiscard]] u32 ParseTags(u32* count);
    [[nodiscard]] u32 AddRevokeRecords(CJournalRevokeTable* revokes, u32 sequence);
    [[nodiscard]] u32 CheckRevokeBlock(u32* records);
    bool DescriptorTailValid();
    bool CommitBlockValid(u32 crc32Sum);
    u32 TagChecksum(u32 sequence) const;
    void ResetState();

    u64 Advance(u64 block, u64 count) const;
    [[nodiscard]] u32 MapBlock(u64 journalBlock, u64* volumeBlock);
    [[nodiscard]] u32 ReadJournalBlock(u64 journalBlock, void* buffer);
    [[nodiscard]] u32 WriteVolumeBlock(u64 volumeBlock, const void* buffer);

    Volume m_Volume;
    api::ILog* m_pLog = nullptr;
    CInodeMap m_InodeMap;  // m_InodeMap.inode: the journal inode, one reference held
    CSuperBlockWriter m_Writer;
    CJournalOverlay* m_pOverlay = nullptr;  // while replaying in memory
    JournalSuperBlock* m_pSuper = nullptr;  // the journal superblock, as on disk
    u8* m_pBlock = nullptr;                 // one journal block
    Tag* m_pTags = nullptr;                 // the tags of one descriptor
    bool m_Opened = false;
    bool m_Clean = false;
    bool m_Busy = false;          // never set: no transaction of our own is ever running
    u32 m_MaxLen = 0;             // the log area ends before this block
    u64 m_FirstBlock = 1;         // and starts at this one
    u32 m_NextSequence = 0;       // the sequence the next transaction would take
    u32 m_TagsPerDescriptor = 0;  // the most tags one descriptor block can hold

    // The log format, from the journal's features.
    u32 m_TagBytes = 0;
    u32 m_UsableBytes = 0;  // of a descriptor or revoke block (its tail excluded)
    bool m_CsumV1 = false;
    bool m_CsumV23 = false;
    bool m_CsumV3 = false;
    bool m_64Bit = false;
    u32 m_FastCommitBlocks = 0;  // the fast-commit area at the journal's end (0: none)
    u32 m_CsumSeed = 0;
    u64 m_VolumeBlocks = 0;  // replayed blocks must lie below this

    // The last run the map returned.
    u64 m_RunJournal = 0;
    u64 m_RunVolume = 0;
    u32 m_RunLength = 0;

    u32 m_ReplayedBlocks = 0;
    u32 m_RevokedBlocks = 0;
    bool m_FailedCommit = false;
};

// The journal step of the superblock's initialisation, for a volume whose superblock
// has HAS_JOURNAL and a writable device: what it found and what the superblock does next.
struct JournalStart {
    u32 outFlags = 0;  // LEDRA2_FLAGS_* for Init's out flags
    // A replay happened: re-read the superblock and the descriptors, set the bitmaps and
    // their free counters up again from them, clear RECOVER, mark the superblock
    // modified, then recount.
    bool replayed = false;
    bool clearRecover = false;  // clear RECOVER and mark the superblock modified
    bool recount = false;       // recount the free counts
    // The log needs a replay that could not be done: writing would be overwritten by
    // the next replay under Linux, so the volume is read-only (out flag
    // LEDRA2_FLAGS_READONLY_SUPPORT).
    bool readOnly = false;
    // A committed transaction failed its checksums: set EXT2_ERROR_FS in s_state.
    bool markErrors = false;
    // The log needs a replay that must be left to Linux (fast commits): the volume is
    // read-only, shown with the log's full commits read through memory (out flag
    // LEDRA2_FLAGS_REPLAY_REQUIRED).
    bool replayInMemory = false;
};

// Creates the journal object (*journal, replacing and deleting one left there), opens it,
// and with replay allowed recovers it. TARN_OK: Init goes on as *result says (the journal
// object may be null when it could not be had); otherwise Init fails with the status
// (TARN_ERR_FS_NOT_RECOGNIZED with LEDRA2_FLAGS_REPLAY_REQUIRED or
// LEDRA2_FLAGS_JOURNAL_ERROR when replay is forbidden, TARN_ERR_NO_MEMORY).
[[nodiscard]] u32 StartJournal(CUnixSuperBlock* superBlock, bool replayAllowed,
                               CExtJournal** journal, JournalStart* result);

// For a volume whose superblock has HAS_JOURNAL and RECOVER on a read-only device: opens
// the journal and replays its committed transactions into a new overlay of the
// superblock's device (*overlay; null when the log holds nothing to replay or cannot be
// replayed, which is traced). The journal object is gone when it returns. TARN_OK, or
// TARN_ERR_NO_MEMORY.
[[nodiscard]] u32 ReplayJournalInMemory(CUnixSuperBlock* superBlock, CJournalOverlay** overlay);

}  // namespace TARN::Ledra2

// The on-disk records of the ext3/ext4 journal (the jbd2 log format).
//
// Everything in the journal is big-endian. Journal block 0 holds the journal superblock;
// the log area, used circularly, is journal blocks s_first to s_maxlen - 1. Each log block
// starts with a header {magic, block type, transaction sequence}; a transaction is one or
// more descriptor blocks, each followed by the data blocks its tags name, revoke blocks,
// and a commit block. A transaction without its commit block never happened.
#pragma once

#include "tarn/types.h"

namespace TARN::Ledra2 {

constexpr u32 kJournalMagic = 0xC03B3998;
constexpr u32 kJournalSuperBlockSize = 1024;
constexpr u32 kJournalUuidSize = 16;

// h_blocktype
enum : u32 {
    JOURNAL_DESCRIPTOR_BLOCK = 1,
    JOURNAL_COMMIT_BLOCK = 2,
    JOURNAL_SUPERBLOCK_V1 = 3,
    JOURNAL_SUPERBLOCK_V2 = 4,
    JOURNAL_REVOKE_BLOCK = 5,
};

// s_feature_compat
enum : u32 {
    JOURNAL_FEATURE_COMPAT_CHECKSUM = 0x1,  // checksum v1: CRC-32 (big-endian) in the commit block
};

// s_feature_incompat
enum : u32 {
    JOURNAL_FEATURE_INCOMPAT_REVOKE = 0x1,
    JOURNAL_FEATURE_INCOMPAT_64BIT = 0x2,
    JOURNAL_FEATURE_INCOMPAT_ASYNC_COMMIT = 0x4,
    JOURNAL_FEATURE_INCOMPAT_CSUM_V2 = 0x8,
    JOURNAL_FEATURE_INCOMPAT_CSUM_V3 = 0x10,
    // Every bit the log walk understands. Anything else changes where the log ends or
    // what its blocks mean.
    JOURNAL_FEATURE_INCOMPAT_KNOWN = 0x1F,
    // Fast commits: the last s_num_fc_blks blocks of the journal (256 when 0) hold them,
    // and the log of full commits ends before them. The log is walked for its full
    // commits only; fast commits are never replayed here.
    JOURNAL_FEATURE_INCOMPAT_FAST_COMMIT = 0x20,
};

// Descriptor tag flags (the low byte of the tag's flags field).
enum : u32 {
    JOURNAL_FLAG_ESCAPE = 0x1,     // the block began with the magic; the log holds zeros there
    JOURNAL_FLAG_SAME_UUID = 0x2,  // no 16-byte UUID follows this tag
    JOURNAL_FLAG_DELETED = 0x4,
    JOURNAL_FLAG_LAST_TAG = 0x8,  // the last tag of the descriptor
};

// s_checksum_type and h_chksum_type
enum : u8 {
    JOURNAL_CHECKSUM_CRC32 = 1,   // checksum v1
    JOURNAL_CHECKSUM_CRC32C = 4,  // checksums v2 and v3
};
constexpr u8 kJournalCrc32ChecksumSize = 4;

// Transaction sequences are 32-bit and wrap: a is later than b when it lies less than
// 2^31 steps after it.
constexpr bool SequenceAfter(u32 a, u32 b) {
    return static_cast<i32>(a - b) > 0;
}

struct JournalHeader {
    be32 h_magic;
    be32 h_blocktype;
    be32 h_sequence;
};
static_assert(sizeof(JournalHeader) == 12);

// Journal block 0 (only its first 1024 bytes).
struct JournalSuperBlock {
    JournalHeader s_header;       // 0x00
    be32 s_blocksize;             // 0x0C
    be32 s_maxlen;                // 0x10 blocks in the journal
    be32 s_first;                 // 0x14 first block of the log area
    be32 s_sequence;              // 0x18 first transaction expected in the log
    be32 s_start;                 // 0x1C block of that transaction; 0 = the log is empty
    be32 s_errno;                 // 0x20
    be32 s_feature_compat;        // 0x24
    be32 s_feature_incompat;      // 0x28
    be32 s_feature_ro_compat;     // 0x2C
    u8 s_uuid[kJournalUuidSize];  // 0x30
    be32 s_nr_users;              // 0x40
    be32 s_dynsuper;              // 0x44
    be32 s_max_transaction;       // 0x48
    be32 s_max_trans_data;        // 0x4C
    u8 s_checksum_type;           // 0x50
    u8 s_padding2[3];             // 0x51
    be32 s_num_fc_blks;           // 0x54 fast-commit blocks (fast commits only; 0: 256)
    u8 s_padding[164];            // 0x58
    be32 s_checksum;              // 0xFC CRC-32C of the 1024 bytes with this field 0 (v2, v3)
    u8 s_users[768];              // 0x100
};
static_assert(sizeof(JournalSuperBlock) == kJournalSuperBlockSize);
static_assert(offsetof(JournalSuperBlock, s_blocksize) == 0x0C);
static_assert(offsetof(JournalSuperBlock, s_start) == 0x1C);
static_assert(offsetof(JournalSuperBlock, s_feature_incompat) == 0x28);
static_assert(offsetof(JournalSuperBlock, s_uuid) == 0x30);
static_assert(offsetof(JournalSuperBlock, s_nr_users) == 0x40);
static_assert(offsetof(JournalSuperBlock, s_num_fc_blks) == 0x54);
static_assert(offsetof(JournalSuperBlock, s_checksum_type) == 0x50);
static_assert(offsetof(JournalSuperBlock, s_checksum) == 0xFC);

// Commit block. With checksum v1 h_chksum[0] holds the CRC-32 of the transaction's
// descriptor and data blocks; with v2/v3 it holds the CRC-32C of the whole block.
struct JournalCommitBlock {
    JournalHeader h_header;  // 0x00
    u8 h_chksum_type;        // 0x0C
    u8 h_chksum_size;        // 0x0D
    u8 h_padding[2];         // 0x0E
    be32 h_chksum[8];        // 0x10
    be64 h_commit_sec;       // 0x30
    be32 h_commit_nsec;      // 0x38
};
static_assert(sizeof(JournalCommitBlock) == 60);
static_assert(offsetof(JournalCommitBlock, h_chksum_type) == 0x0C);
static_assert(offsetof(JournalCommitBlock, h_chksum) == 0x10);

// Revoke block head; r_count counts the bytes used, this head included. Records of 4
// bytes follow (8 with the 64BIT feature).
struct JournalRevokeHeader {
    JournalHeader r_header;
    be32 r_count;
};
static_assert(sizeof(JournalRevokeHeader) == 16);

// The last four bytes of descriptor and revoke blocks with checksum v2/v3: CRC-32C of the
// whole block with this field 0.
struct JournalBlockTail {
    be32 t_checksum;
};
static_assert(sizeof(JournalBlockTail) == 4);

// Descriptor tag with checksum v3: 16 bytes.
struct JournalBlockTag3 {
    be32 t_blocknr;       // 0
    be32 t_flags;         // 4
    be32 t_blocknr_high;  // 8
    be32 t_checksum;      // 12 CRC-32C of the sequence and the logged block
};
static_assert(sizeof(JournalBlockTag3) == 16);
static_assert(offsetof(JournalBlockTag3, t_checksum) == 12);

// Descriptor tag otherwise: 8 bytes, 12 with 64BIT (t_blocknr_high present); checksum v2
// adds two bytes at the end of either (10 or 14), and keeps the low 16 bits of the
// CRC-32C in t_checksum.
struct JournalBlockTag {
    be32 t_blocknr;       // 0
    be16 t_checksum;      // 4
    be16 t_flags;         // 6
    be32 t_blocknr_high;  // 8 (64BIT only)
};
static_assert(sizeof(JournalBlockTag) == 12);
static_assert(offsetof(JournalBlockTag, t_flags) == 6);

}  // namespace TARN::Ledra2

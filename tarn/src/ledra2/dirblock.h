// Directory entry blocks: the ext directory record (ext4_dir_entry_2), the checksum tail
// of leaf blocks, and the walk, insertion and removal over one block held in memory.
//
// A directory block is a chain of records whose lengths add up to the block size; a
// record with inode 0 is unused space. Every record is checked before anything reads past
// its header (CheckDirRecord): its length is at least 12, a multiple of 4, inside the
// block and large enough for its own name. A block that fails the check is
// TARN_ERR_CORRUPT, never a read past its end.
//
// The functions here work on a DirBlock: the bytes of one directory block, or the view of
// an inline directory (records that end at the view's length, never crossing the seam at
// view offset 80 between i_block and the "system.data" value).
#pragma once

#include <cstddef>

#include "tarn/status.h"
#include "tarn/types.h"

namespace TARN::Ledra2 {

// The record header; the name's bytes follow it, not terminated.
struct ExtDirEntry {
    le32 inode;
    le16 rec_len;
    u8 name_len;
    u8 file_type;
};
static_assert(sizeof(ExtDirEntry) == 8);
static_assert(offsetof(ExtDirEntry, rec_len) == 4);
static_assert(offsetof(ExtDirEntry, name_len) == 6);

// The last 12 bytes of a leaf block on a metadata_csum volume: an unused record of length
// 12 that no walk reports, uses or merges.
struct ExtDirTail {
    le32 det_reserved_zero1;
    le16 det_rec_len;
    u8 det_reserved_zero2;
    u8 det_reserved_ft;
    le32 det_checksum;
};
static_assert(sizeof(ExtDirTail) == 12);
static_assert(offsetof(ExtDirTail, det_reserved_ft) == 7);
static_assert(offsetof(ExtDirTail, det_checksum) == 8);

constexpr u32 kDirEntryHeader = sizeof(ExtDirEntry);
constexpr u32 kDirTailSize = sizeof(ExtDirTail);
constexpr u8 kDirTailFileType = 0xDE;
constexpr u32 kDirMinRecLen = 12;
constexpr u32 kDirMaxNameLength = 255;
// A 65536-byte block stores the record that fills it as this length.
constexpr u32 kDirMaxStoredRecLen = 65535;

// File types of directory records.
enum : u8 {
    EXT_FT_UNKNOWN = 0,
    EXT_FT_REG_FILE = 1,
    EXT_FT_DIR = 2,
    EXT_FT_CHRDEV = 3,
    EXT_FT_BLKDEV = 4,
    EXT_FT_FIFO = 5,
    EXT_FT_SOCK = 6,
    EXT_FT_SYMLINK = 7,
};

// The file type for the type bits of a mode (0 for an unknown type).
u8 DirFileTypeFromMode(u16 mode);

// Bytes a record with a name of n bytes needs: 8 header bytes and the name, rounded up to
// 4; 0 for n = 0.
constexpr u32 DirRecNeeded(u32 nameLength) {
    return nameLength == 0 ? 0 : (nameLength + kDirEntryHeader + 3) & ~3u;
}

// Record lengths as stored: in a 65536-byte block the length 65536 is stored as 65535.
constexpr u32 DirRecLenFromDisk(u32 stored, u32 blockSize) {
    return blockSize == 65536 && stored == kDirMaxStoredRecLen ? 65536 : stored;
}
constexpr u16 DirRecLenToDisk(u32 length, u32 blockSize) {
    return static_cast<u16>(blockSize == 65536 && length == 65536 ? kDirMaxStoredRecLen : length);
}

// One directory block (or inline view) in memory.
struct DirBlock {
    u8* data;
    u32 end;        // the records end here: the block size, or the inline view's length
    u32 blockSize;  // for the stored-length rule of 65536-byte blocks
    u32 seam;       // records never merge or split across this offset; 0: none
    bool checksums; // leaf blocks end with a tail (metadata_csum)
};

inline ExtDirEntry* DirEntryAt(const DirBlock& block, u32 offset) {
    return reinterpret_cast<ExtDirEntry*>(block.data + offset);
}
inline const u8* DirEntryName(const ExtDirEntry* entry) {
    return reinterpret_cast<const u8*>(entry) + kDirEntryHeader;
}

// Whether the 12 bytes at offset are the checksum tail: exactly its first eight bytes, at
// blockSize - 12.
bool IsDirTail(const DirBlock& block, u32 offset);
// The record at offset may be used: its header lies inside the block, its length is at
// least 12, a multiple of 4, ends inside the block and holds its own name. *recLen gets
// the decoded length.
bool CheckDirRecord(const DirBlock& block, u32 offset, u32* recLen);
// Every record of the block, from offset 0 to the end, chains and passes CheckDirRecord.
bool CheckDirBlock(const DirBlock& block);

// Where a name of a given length fits; offset == UINT32_MAX: nowhere yet.
struct DirSlot {
    u64 blockIndex;
    u32 offset;
};
constexpr u32 kDirNoSlot = 0xFFFFFFFF;

// What the scan of one block looks for and found.
struct DirScan {
    const u8* mask;
    u32 maskLength;
    bool matchAll;
    DirSlot* slot;   // null: no free slot is recorded
    u64 blockIndex;  // the block's index, recorded with a slot
    u32 offset;      // in: where to continue; out: past the record reported
    u32 found;       // out: the offset of the record reported
    u32 bad;         // out: the offset of the record that failed its check
};

// Scans from scan->offset. TARN_ERR_ALREADY_EXISTS: a used record matched (found holds
// its offset); TARN_OK: the block's end was reached; TARN_ERR_NOT_FOUND: the block's first
// record has length 0 (a block of zeros, past the directory's records); TARN_ERR_CORRUPT:
// a record failed its check. Unused records absorb the unused records that follow them
// (in the buffer only). A free slot for maskLength bytes is recorded in *slot: the first
// record with room behind its own name, replaced by an unused record that fits.
[[nodiscard]] u32 DirScanBlock(const DirBlock& block, DirScan* scan);

// Puts a record for the name into the free slot at offset: a used record there is cut to
// its needed size and the new record takes the rest; an unused record is taken whole,
// together with the unused records behind it (as the scan counted them).
// *newOffset gets the new record's offset. TARN_ERR_CORRUPT when the slot cannot hold the
// record (the block changed since it was scanned); nothing is changed then.
[[nodiscard]] u32 DirInsertAt(const DirBlock& block, u32 offset, u32 inode, const u8* name,
                              u32 nameLength, u8 fileType, u32* newOffset);
// Makes the record at offset unused and lets it absorb the record that follows when that
// one is unused and not the tail. TARN_ERR_CORRUPT for a record that fails its check.
[[nodiscard]] u32 DirRemoveAt(const DirBlock& block, u32 offset);
// Fills the block with one record of the given name covering it (up to the tail, which is
// written too, with checksums).
void DirInitBlock(const DirBlock& block, u32 inode, const u8* name, u32 nameLength,
                  u8 fileType);
// Fills the block with one unused record covering it (and its tail).
void DirInitEmptyBlock(const DirBlock& block);

// CRC-32C of a leaf block's first blockSize - 12 bytes, seeded with the directory inode's
// seed.
u32 DirBlockChecksum(const u8* data, u32 blockSize, u32 seed);
// Writes a fresh tail with its checksum at the end of the block.
void SetDirBlockTail(u8* data, u32 blockSize, u32 seed);
// Recomputes the checksum of an existing tail; false when the block has none.
bool RefreshDirBlockTail(u8* data, u32 blockSize, u32 seed);
// The block's tail holds the checksum of its contents.
bool VerifyDirBlockTail(const u8* data, u32 blockSize, u32 seed);

// Names of encrypted directories: the digest form of the bytes, six bits per letter of a
// 64-letter alphabet, low bits first. capacity in bytes; *outLength gets the text's length.
// TARN_ERR_BUFFER_TOO_SMALL when the text does not fit.
[[nodiscard]] u32 EncodeDigestName(const u8* bytes, u32 length, u8* text, u32 capacity,
                                   u32* outLength);
// The reverse; leftover bits are dropped. TARN_ERR_BAD_PARAMS for a letter outside the
// alphabet, TARN_ERR_BUFFER_TOO_SMALL when the bytes do not fit.
[[nodiscard]] u32 DecodeDigestName(const u8* text, u32 length, u8* bytes, u32 capacity,
                                   u32* outLength);

}  // namespace TARN::Ledra2

// Directory entry blocks: record checks, the scan of one block with its free-slot rules,
// insertion, removal, fresh blocks, leaf tails and digest names.
#include "ledra2/dirblock.h"

#include <cstring>

#include "tarn/checksum.h"

namespace TARN::Ledra2 {

// Treats a directory block in memory as a chain of records, each giving the distance to the next.
// CheckDirRecord vets a record before the scan, insertion or removal relies on its length.
// DirScanBlock looks for a name and can note a slot, which DirInsertAt then fills; DirRemoveAt
// turns a record back into free space. None of these renews the checksum, so a block with a tail
// needs RefreshDirBlockTail or SetDirBlockTail after its last change. The digest functions stand
// apart and turn bytes into name text and back.
u8 DirFileTypeFromMode(u16 mode) {
    switch (mode & 0xF000) {
        case 0x8000: return EXT_FT_REG_FILE;
        case 0x4000: return EXT_FT_DIR;
        case 0x2000: return EXT_FT_CHRDEV;
        case 0x6000: return EXT_FT_BLKDEV;
        case 0x1000: return EXT_FT_FIFO;
        case 0xC000: return EXT_FT_SOCK;
        case 0xA000: return EXT_FT_SYMLINK;
        default: return EXT_FT_UNKNOWN;
    }
}

// The tail has the shape of an unused record, so code that reuses free space must ask here first.
// Only a view that covers the whole block and has checksums can have one.
bool IsDirTail(const DirBlock& block, u32 offset) {
    if (!block.checksums || block.end != block.blockSize || block.blockSize < kDirTailSize ||
        offset != block.blockSize - kDirTailSize) {
        return false;
    }
    const auto* tail = reinterpret_cast<const ExtDirTail*>(block.data + offset);
    return tail->det_reserved_zero1 == 0 && tail->det_rec_len == kDirTailSize &&
           tail->det_reserved_zero2 == 0 && tail->det_reserved_ft == kDirTailFileType;
}

bool CheckDirRecord(const DirBlock& block, u32 offset, u32* recLen) {
    *recLen = 0;
    // The first test keeps the unsigned subtraction in the second from wrapping.
    if (offset > block.end || block.end - offset < kDirEntryHeader) return false;
    const ExtDirEntry* entry = DirEntryAt(block, offset);
    u32 length = DirRecLenFromDisk(entry->rec_len, block.blockSize);
    // The minimum length also guarantees that every loop over records moves forward.
    if (length < kDirMinRecLen || length % 4 != 0 || length > block.end - offset) return false;
    if (length < DirRecNeeded(entry->name_len)) return false;
    // A record that crosses the seam of an inline view would lie half in i_block, half in
    // the attribute value.
    if (block.seam != 0 && offset < block.seam && offset + length > block.seam) return false;
    *recLen = length;
    return true;
}

// True only if the records fill the view exactly up to its end.
bool CheckDirBlock(const DirBlock& block) {
    u32 offset = 0;
    while (offset < block.end) {
        u32 length;
        if (!CheckDirRecord(block, offset, &length)) return false;
        offset += length;
    }
    return true;
}

namespace {

bool IsUnused(const DirBlock& block, u32 offset) { return DirEntryAt(block, offset)->inode == 0; }

void SetRecLen(const DirBlock& block, u32 offset, u32 length) {
    DirEntryAt(block, offset)->rec_len = DirRecLenToDisk(length, block.blockSize);
}

// The length the unused record at offset (of length *length) has together with the
// unused records behind it, as long as they are not the tail and do not lie across the
// seam. Nothing is changed.
[[nodiscard]] bool MeasureUnused(const DirBlock& block, u32 offset, u32* length) {
    while (offset + *length < block.end) {
        u32 next = offset + *length;
        // A record joined across the seam would be refused by CheckDirRecord.
        if (block.seam != 0 && next == block.seam) break;
        u32 nextLength;
        // On failure *length still covers the good records, so offset plus *length is where the
        // bad one starts; DirScanBlock reports that place.
        if (!CheckDirRecord(block, next, &nextLength)) return false;
        if (!IsUnused(block, next) || IsDirTail(block, next)) break;
        *length += nextLength;
    }
    return true;
}

// The unused record at offset takes in the unused records behind it (MeasureUnused).
[[nodiscard]] bool AbsorbUnused(const DirBlock& block, u32 offset, u32* length) {
    if (!MeasureUnused(block, offset, length)) return false;
    SetRecLen(block, offset, *length);
    return true;
}

}  // namespace

// Returns TARN_ERR_ALREADY_EXISTS for a match, with its start in scan->found, and TARN_OK when the
// end is reached without one. The block itself may change, because neighbouring unused records are
// joined on the way.
u32 DirScanBlock(const DirBlock& block, DirScan* scan) {
    const u32 wanted = DirRecNeeded(scan->maskLength);
    u32 offset = scan->offset;
    while (offset < block.end) {
        scan->bad = offset;
        if (block.end - offset >= kDirEntryHeader && DirEntryAt(block, offset)->rec_len == 0) {
            // A block of zeros is not part of the directory's records.
            if (offset == 0) return TARN_ERR_NOT_FOUND;
            return TARN_ERR_CORRUPT;
        }
        u32 length;
        if (!CheckDirRecord(block, offset, &length)) return TARN_ERR_CORRUPT;
        ExtDirEntry* entry = DirEntryAt(block, offset);
        bool tail = IsDirTail(block, offset);
        bool unused = entry->inode == 0;
        // The tail is left out, or its length field would be rewritten like that of free space.
        if (unused && !tail && !AbsorbUnused(block, offset, &length)) {
            scan->bad = offset + length;
            return TARN_ERR_CORRUPT;
        }

        if (scan->slot != nullptr && !tail && wanted != 0) {
            // The first fitting slot is kept, except that a later unused record may replace it. A
            // used record qualifies by its slack: one of 40 bytes whose own name needs 16 can take
            // a record of up to 24.
            bool none = scan->slot->offset == kDirNoSlot;
            if (unused) {
                // An unused record that holds the name is the best place: it is taken
                // whole, nothing else moves.
                if (length >= wanted && (none || DirRecNeeded(entry->name_len) >= wanted))
                    *scan->slot = {scan->blockIndex, offset};
            } else if (none && length >= DirRecNeeded(entry->name_len) + wanted) {
                *scan->slot = {scan->blockIndex, offset};
            }
        }

        offset += length;
        // Stored before the match is reported, so a repeated call goes on behind the record just
        // found.
        scan->offset = offset;
        if (unused) continue;
        if (scan->matchAll ||
            (entry->name_len == scan->maskLength &&
             std::memcmp(DirEntryName(entry), scan->mask, scan->maskLength) == 0)) {
            scan->found = offset - length;
            return TARN_ERR_ALREADY_EXISTS;
        }
    }
    scan->offset = offset;
    return TARN_OK;
}

// Fills the slot at offset, which may be an unused record or the slack of a used one. The size
// checks come before the first write, so a refusal leaves the block as it was; *newOffset is set
// only on success.
u32 DirInsertAt(const DirBlock& block, u32 offset, u32 inode, const u8* name, u32 nameLength,
                u8 fileType, u32* newOffset) {
    u32 wanted = DirRecNeeded(nameLength);
    u32 length;
    if (nameLength == 0 || nameLength > kDirMaxNameLength ||
        !CheckDirRecord(block, offset, &length) || IsDirTail(block, offset)) {
        return TARN_ERR_CORRUPT;
    }
    ExtDirEntry* slot = DirEntryAt(block, offset);
    u32 at = offset;
    u32 recLen = length;
    if (slot->inode != 0) {
        u32 keep = DirRecNeeded(slot->name_len);
        if (length < keep + wanted) return TARN_ERR_CORRUPT;
        // The old record shrinks to what its name needs and the new one takes all the rest, so the
        // chain still reaches the same next record. With length 40 and keep 16, the new record
        // starts 16 bytes on and is 24 long.
        SetRecLen(block, offset, keep);
        at = offset + keep;
        recLen = length - keep;
    } else {
        // The scan counts neighbouring unused records as one slot; the block written here
        // may be a fresh copy in which they are still apart, so they are joined again.
        if (!MeasureUnused(block, offset, &length)) return TARN_ERR_CORRUPT;
        if (length < wanted) return TARN_ERR_CORRUPT;
        SetRecLen(block, offset, length);
        recLen = length;
    }
    ExtDirEntry* entry = DirEntryAt(block, at);
    entry->inode = inode;
    entry->rec_len = DirRecLenToDisk(recLen, block.blockSize);
    entry->name_len = static_cast<u8>(nameLength);
    entry->file_type = fileType;
    std::memcpy(block.data + at + kDirEntryHeader, name, nameLength);
    // Clear what is left of an old name, so the block carries no stale bytes.
    std::memset(block.data + at + kDirEntryHeader + nameLength, 0,
                wanted - kDirEntryHeader - nameLength);
    *newOffset = at;
    return TARN_OK;
}

u32 DirRemoveAt(const DirBlock& block, u32 offset) {
    u32 length;
    if (!CheckDirRecord(block, offset, &length) || IsDirTail(block, offset)) return TARN_ERR_CORRUPT;
    DirEntryAt(block, offset)->inode = 0;
    u32 next = offset + length;
    // Joins at most one unused record behind this one; longer rows are joined by the next scan or
    // insertion. Nothing is joined over the seam or with the tail.
    if (next < block.end && !(block.seam != 0 && next == block.seam)) {
        u32 nextLength;
        if (!CheckDirRecord(block, next, &nextLength)) return TARN_ERR_CORRUPT;
        if (IsUnused(block, next) && !IsDirTail(block, next))
            SetRecLen(block, offset, length + nextLength);
    }
    return TARN_OK;
}

namespace {

// Where ordinary records must stop, leaving room for the tail if the view has one.
u32 RecordsEnd(const DirBlock& block) {
    return block.checksums && block.end == block.blockSize ? block.end - kDirTailSize : block.end;
}

// The checksum stays zero here; SetDirBlockTail or RefreshDirBlockTail fills it in.
void WriteEmptyTail(const DirBlock& block) {
    if (!block.checksums || block.end != block.blockSize) return;
    auto* tail = reinterpret_cast<ExtDirTail*>(block.data + block.blockSize - kDirTailSize);
    std::memset(tail, 0, kDirTailSize);
    tail->det_rec_len = kDirTailSize;
    tail->det_reserved_ft = kDirTailFileType;
}

}  // namespace

// Makes a block with a single record that spans all the record space, so later names are split off
// its slack. The name must fit the view and its length a byte; neither is checked here.
void DirInitBlock(const DirBlock& block, u32 inode, const u8* name, u32 nameLength,
                  u8 fileType) {
    std::memset(block.data, 0, block.end);
    ExtDirEntry* entry = DirEntryAt(block, 0);
    entry->inode = inode;
    entry->rec_len = DirRecLenToDisk(RecordsEnd(block), block.blockSize);
    entry->name_len = static_cast<u8>(nameLength);
    entry->file_type = fileType;
    std::memcpy(block.data + kDirEntryHeader, name, nameLength);
    WriteEmptyTail(block);
}

void DirInitEmptyBlock(const DirBlock& block) {
    std::memset(block.data, 0, block.end);
    // The cleared inode marks this one record as unused, so the whole space is a single free slot.
    DirEntryAt(block, 0)->rec_len = DirRecLenToDisk(RecordsEnd(block), block.blockSize);
    WriteEmptyTail(block);
}

u32 DirBlockChecksum(const u8* data, u32 blockSize, u32 seed) {
    // Covers everything before the tail, so the stored checksum is not part of its own input.
    return Crc32c(seed, data, blockSize - kDirTailSize);
}

// Writes a tail over whatever stands there, so the records must already end before it.
void SetDirBlockTail(u8* data, u32 blockSize, u32 seed) {
    auto* tail = reinterpret_cast<ExtDirTail*>(data + blockSize - kDirTailSize);
    std::memset(tail, 0, kDirTailSize);
    tail->det_rec_len = kDirTailSize;
    tail->det_reserved_ft = kDirTailFileType;
    tail->det_checksum = DirBlockChecksum(data, blockSize, seed);
}

// Renews the checksum only where a tail exists; otherwise it returns false and changes nothing.
bool RefreshDirBlockTail(u8* data, u32 blockSize, u32 seed) {
    DirBlock block = {data, blockSize, blockSize, 0, true};
    if (!IsDirTail(block, blockSize - kDirTailSize)) return false;
    auto* tail = reinterpret_cast<ExtDirTail*>(data + blockSize - kDirTailSize);
    tail->det_checksum = DirBlockChecksum(data, blockSize, seed);
    return true;
}

bool VerifyDirBlockTail(const u8* data, u32 blockSize, u32 seed) {
    // The cast only satisfies the view's type; the data is just read.
    DirBlock block = {const_cast<u8*>(data), blockSize, blockSize, 0, true};
    if (!IsDirTail(block, blockSize - kDirTailSize)) return false;
    const auto* tail = reinterpret_cast<const ExtDirTail*>(data + blockSize - kDirTailSize);
    return tail->det_checksum == DirBlockChecksum(data, blockSize, seed);
}

namespace {

// The position of a letter is its 6-bit value. There is no '/', which a file name cannot contain.
constexpr char kDigestAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int DigestValue(u8 letter) {
    for (int i = 0; i < 64; ++i) {
        if (static_cast<u8>(kDigestAlphabet[i]) == letter) return i;
    }
    return -1;
}

}  // namespace

// Packs the bits lowest first, six to a letter, so three bytes give four letters. The bytes 01 02
// give the values 1, 8 and 0, that is "BIA". No terminator is written, and *outLength is set only
// on success.
u32 EncodeDigestName(const u8* bytes, u32 length, u8* text, u32 capacity, u32* outLength) {
    u32 bits = 0;
    u32 pending = 0;
    u32 out = 0;
    for (u32 i = 0; i < length; ++i) {
        bits |= static_cast<u32>(bytes[i]) << pending;
        pending += 8;
        while (pending >= 6) {
            if (out >= capacity) return TARN_ERR_BUFFER_TOO_SMALL;
            text[out++] = static_cast<u8>(kDigestAlphabet[bits & 0x3F]);
            bits >>= 6;
            pending -= 6;
        }
    }
    // The 2 or 4 bits left over become a last letter, padded with zero bits.
    if (pending > 0) {
        if (out >= capacity) return TARN_ERR_BUFFER_TOO_SMALL;
        text[out++] = static_cast<u8>(kDigestAlphabet[bits & 0x3F]);
    }
    *outLength = out;
    return TARN_OK;
}

// Reverses EncodeDigestName: "BIA" gives 1, 8 and 0; after two letters bits is 0x201, which yields
// 01 and, with the third letter, 02. The last 2 bits are padding and are dropped. A letter outside
// the alphabet ends in TARN_ERR_BAD_PARAMS.
u32 DecodeDigestName(const u8* text, u32 length, u8* bytes, u32 capacity, u32* outLength) {
    u32 bits = 0;
    u32 pending = 0;
    u32 out = 0;
    for (u32 i = 0; i < length; ++i) {
        int value = DigestValue(text[i]);
        if (value < 0) return TARN_ERR_BAD_PARAMS;
        bits |= static_cast<u32>(value) << pending;
        pending += 6;
        if (pending >= 8) {
            if (out >= capacity) return TARN_ERR_BUFFER_TOO_SMALL;
            bytes[out++] = static_cast<u8>(bits & 0xFF);
            bits >>= 8;
            pending -= 8;
        }
    }
    *outLength = out;
    return TARN_OK;
}

}  // namespace TARN::Ledra2

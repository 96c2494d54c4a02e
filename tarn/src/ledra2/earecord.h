// On-disk extended attributes: the attribute block header, the entry that both the
// in-inode area and the block use, the name-prefix table, the entry and block hashes,
// the block checksum, and the one check that says whether an entry table may be used.
//
// An area is a byte range whose value offsets count from its base: in an inode the base
// is the first entry (after the 4-byte magic at 128 + i_extra_isize) and the area ends
// with the record; in a block the base is the block start and the table starts at 32.
#pragma once

#include "tarn/status.h"
#include "tarn/types.h"

namespace TARN::Ledra2 {

constexpr u32 kEaMagic = 0xEA020000;

struct EaBlockHeader {
    le32 h_magic;
    le32 h_refcount;
    le32 h_blocks;
    le32 h_hash;
    le32 h_checksum;
    le32 h_reserved[3];
};
static_assert(sizeof(EaBlockHeader) == 32);
static_assert(offsetof(EaBlockHeader, h_refcount) == 4);
static_assert(offsetof(EaBlockHeader, h_hash) == 12);
static_assert(offsetof(EaBlockHeader, h_checksum) == 16);

// Followed by e_name_len name bytes; the entry occupies EaEntrySize(e_name_len) bytes.
struct EaEntry {
    u8 e_name_len;
    u8 e_name_index;
    le16 e_value_offs;
    le32 e_value_inum;
    le32 e_value_size;
    le32 e_hash;
};
static_assert(sizeof(EaEntry) == 16);
static_assert(offsetof(EaEntry, e_value_offs) == 2);
static_assert(offsetof(EaEntry, e_value_size) == 8);
static_assert(offsetof(EaEntry, e_hash) == 12);

constexpr u32 kEaBlockTableStart = sizeof(EaBlockHeader);
constexpr u32 kEaTerminatorSize = 4;
constexpr u32 kEaMaxNameLength = 255;

constexpr u32 EaEntrySize(u32 nameLength) {
    return (16 + nameLength + 3) & ~3u;
}
constexpr u64 EaValueSize(u64 size) {
    return (size + 3) & ~u64{3};
}

// Name prefixes in matching order; index 64 keeps the whole name.
struct EaPrefix {
    u8 index;
    u8 length;
    const char* text;
};
// The prefix a full name is stored under (the first in table order that the name starts
// with; a name shorter than a prefix does not match it).
const EaPrefix& EaPickPrefix(const char* name, u32 length);
// The prefix text of a stored index; "" for an index the table does not know.
const EaPrefix& EaPrefixOf(u8 index);

// Entry hash: the name bytes taken as signed 8-bit values, then the value as
// little-endian words padded with zeros.
u32 EaEntryHash(const u8* name, u32 nameLength, const u8* value, u32 valueSize);
// The block hash over the entries' hashes in table order; 0 as soon as one entry has
// hash 0.
u32 EaBlockHash(const u8* block);
// The block checksum of METADATA_CSUM volumes: CRC-32C from the volume seed over the
// block number (8 bytes little-endian), then over the block with h_checksum as 0.
u32 EaBlockChecksum(u32 volumeSeed, u64 blockNumber, const u8* block, u32 blockSize);

// Where an entry table lies.
struct EaArea {
    u8* base;        // value offsets count from here
    u32 size;        // bytes from base to the area's end
    u32 tableStart;  // first entry, from base
    bool inBlock;
};

// What the check learns of a table.
struct EaTableInfo {
    u32 count;        // entries
    u32 tableEnd;     // the terminator's offset from base
    u32 lowestValue;  // lowest value offset over all non-empty values; size when none
};

// Checks the whole table before anything uses it: every entry, its name and the
// terminator inside the area, no value in another inode, every non-empty value
// (padded to 4 bytes) inside the area and above the terminator. TARN_ERR_CORRUPT
// otherwise.
[[nodiscard]] u32 EaCheckTable(const EaArea& area, EaTableInfo* info);
// The header of an attribute block: magic and h_blocks 1, else TARN_ERR_CORRUPT.
[[nodiscard]] u32 EaCheckBlockHeader(const u8* block);

// Table changes, on checked tables; each checks the table again afterwards and updates
// info.
//
// Whether an entry of needed bytes (entry plus padded value) fits between the table's
// end (with its new terminator) and the lowest value.
bool EaFits(const EaTableInfo& info, u64 needed);
// Removes the entry at offset: later entries move down, the values below the removed one
// move up by its padded size (their offsets with them). A value that overlaps the
// removed one is TARN_ERR_CORRUPT, and nothing is changed.
[[nodiscard]] u32 EaRemoveEntry(EaArea& area, EaTableInfo& info, u32 offset);
// Where a new entry goes: the table's end in an inode, the sorted place in a block
// (Linux looks block entries up by name index, name length and name, in that order).
u32 EaInsertPosition(const EaArea& area, const EaTableInfo& info, u8 index, const u8* name,
                     u8 nameLength);
// Inserts an entry at a table position with its value just below the lowest value; the
// caller has checked EaFits. Block entries get their hash, in-inode entries 0.
[[nodiscard]] u32 EaInsertEntry(EaArea& area, EaTableInfo& info, u32 position, u8 index,
                                const u8* name, u8 nameLength, const u8* value, u32 valueSize);

inline EaEntry* EaEntryAt(const EaArea& area, u32 offset) {
    return reinterpret_cast<EaEntry*>(area.base + offset);
}
inline u8* EaEntryName(EaEntry* entry) {
    return reinterpret_cast<u8*>(entry + 1);
}

}  // namespace TARN::Ledra2

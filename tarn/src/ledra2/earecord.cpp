// Extended-attribute records: prefix table, hashes, block checksum and table checks.
#include "ledra2/earecord.h"

#include "tarn/checksum.h"

namespace TARN::Ledra2 {
namespace {

// The first match wins, so the longer "system." names must stand before plain "system.". The empty
// prefix must stay last, since both lookups fall back on the final element.
constexpr EaPrefix kPrefixes[] = {
    {1, 5, "user."},
    {2, 23, "system.posix_acl_access"},
    {3, 24, "system.posix_acl_default"},
    {4, 8, "trusted."},
    {6, 9, "security."},
    {8, 14, "system.richacl"},
    {7, 7, "system."},
    {9, 10, "encrypted."},
    {64, 0, ""},
};
constexpr u32 kPrefixCount = sizeof(kPrefixes) / sizeof(kPrefixes[0]);

// Evaluated at compile time: a miscounted length stops the build instead of making the lookup
// compare too few bytes or read past the text.
constexpr bool PrefixLengthsMatch() {
    for (const EaPrefix& p : kPrefixes) {
        u32 n = 0;
        while (p.text[n] != 0) ++n;
        if (n != p.length) return false;
    }
    return true;
}
static_assert(PrefixLengthsMatch());

}  // namespace

// "user.a" returns the entry with length 5, leaving "a" as the stored name. Testing the length
// first keeps memcmp inside a short name.
const EaPrefix& EaPickPrefix(const char* name, u32 length) {
    for (u32 i = 0; i + 1 < kPrefixCount; ++i) {
        const EaPrefix& p = kPrefixes[i];
        if (length >= p.length && std::memcmp(name, p.text, p.length) == 0) return p;
    }
    return kPrefixes[kPrefixCount - 1];
}

// An index that is not in the table, such as 5, also yields the last entry, so a caller can detect
// it only by comparing the returned index.
const EaPrefix& EaPrefixOf(u8 index) {
    for (const EaPrefix& p : kPrefixes)
        if (p.index == index) return p;
    return kPrefixes[kPrefixCount - 1];
}

// Rotates the hash by 5 bits for each name byte, taken as signed, then by 16 bits for each
// little-endian value word.
u32 EaEntryHash(const u8* name, u32 nameLength, const u8* value, u32 valueSize) {
    u32 hash = 0;
    for (u32 i = 0; i < nameLength; ++i) {
        auto c = static_cast<u32>(static_cast<i32>(static_cast<i8>(name[i])));
        hash = (hash << 5) ^ (hash >> 27) ^ c;
    }
    for (u32 i = 0; i < valueSize; i += 4) {
        u8 word[4] = {0, 0, 0, 0};
        // The last word is filled up with zeros: a 6-byte value is hashed as one full word and one
        // of two bytes and two zeros. Nothing is read behind the value.
        u32 n = valueSize - i < 4 ? valueSize - i : 4;
        std::memcpy(word, value + i, n);
        hash = (hash << 16) ^ (hash >> 16) ^ LoadLe32(word);
    }
    return hash;
}

u32 EaBlockHash(const u8* block) {
    // Called on checked tables only: every entry and the terminator lie in the block.
    u32 hash = 0;
    u32 offset = kEaBlockTableStart;
    while (LoadLe32(block + offset) != 0) {
        const auto* entry = reinterpret_cast<const EaEntry*>(block + offset);
        u32 entryHash = entry->e_hash.get();
        // A single entry without a hash makes the result for the whole block 0.
        if (entryHash == 0) return 0;
        // The rotation makes the result depend on the order of the entries, which EaInsertPosition
        // keeps sorted in blocks.
        hash = (hash << 16) ^ (hash >> 16) ^ entryHash;
        offset += EaEntrySize(entry->e_name_len);
    }
    return hash;
}

// Each CRC seeds the next. The checksum field is counted as four zero bytes, so the result is the
// same whatever is stored there, and the block number ties it to the block's place.
u32 EaBlockChecksum(u32 volumeSeed, u64 blockNumber, const u8* block, u32 blockSize) {
    static constexpr u8 kZero[4] = {0, 0, 0, 0};
    constexpr u32 at = offsetof(EaBlockHeader, h_checksum);
    u8 number[8];
    StoreLe64(number, blockNumber);
    u32 crc = Crc32c(volumeSeed, number, 8);
    crc = Crc32c(crc, block, at);
    crc = Crc32c(crc, kZero, 4);
    return Crc32c(crc, block + at + 4, blockSize - (at + 4));
}

// Validates the table and fills info in one walk; removal and insertion end with it to refresh
// info. After an error info is only partly filled and must not be used.
u32 EaCheckTable(const EaArea& area, EaTableInfo* info) {
    info->count = 0;
    info->tableEnd = area.tableStart;
    info->lowestValue = area.size;
    u64 offset = area.tableStart;
    // Every entry takes at least 16 bytes, so the walk ends within size / 16 steps.
    for (;;) {
        // The four bytes that may be the terminator have to lie inside the area before they are
        // read.
        if (offset + kEaTerminatorSize > area.size) return TARN_ERR_CORRUPT;
        if (LoadLe32(area.base + offset) == 0) break;
        if (offset + sizeof(EaEntry) > area.size) return TARN_ERR_CORRUPT;
        const EaEntry* entry = EaEntryAt(area, static_cast<u32>(offset));
        u64 next = offset + EaEntrySize(entry->e_name_len);
        if (next + kEaTerminatorSize > area.size) return TARN_ERR_CORRUPT;
        if (entry->e_value_inum.get() != 0) return TARN_ERR_CORRUPT;
        u32 valueSize = entry->e_value_size.get();
        // Empty values are left out of lowestValue: their offset of 0 would pull it below the
        // table and fail the last check.
        if (valueSize != 0) {
            u64 valueOffset = entry->e_value_offs.get();
            // The 64-bit offset keeps a huge size from wrapping the sum back into range. Overlap
            // between two values is not tested here; EaRemoveEntry does that before it moves
            // anything.
            if (valueOffset + EaValueSize(valueSize) > area.size) return TARN_ERR_CORRUPT;
            if (valueOffset < info->lowestValue) info->lowestValue = static_cast<u32>(valueOffset);
        }
        ++info->count;
        offset = next;
    }
    info->tableEnd = static_cast<u32>(offset);
    // Values lie above the terminator; the lowest one decides for all.
    if (info->lowestValue < info->tableEnd + kEaTerminatorSize) return TARN_ERR_CORRUPT;
    return TARN_OK;
}

// The entry's order against a key: name index, then name length, then name bytes.
static int CompareKey(const EaEntry* entry, u8 index, const u8* name, u8 length) {
    if (entry->e_name_index != index) return entry->e_name_index < index ? -1 : 1;
    // A shorter name sorts first whatever its letters: "b" comes before "aa".
    if (entry->e_name_len != length) return entry->e_name_len < length ? -1 : 1;
    return std::memcmp(reinterpret_cast<const u8*>(entry + 1), name, length);
}

// needed has to cover the padded entry and its padded value together. A successful EaCheckTable
// guarantees that the subtraction does not wrap.
bool EaFits(const EaTableInfo& info, u64 needed) {
    return static_cast<u64>(info.lowestValue) - info.tableEnd >= needed + kEaTerminatorSize;
}

// offset must be the start of an entry in a table that passed EaCheckTable, with info still
// current. The value goes first, while the entries are still at their old places, then the entry
// itself.
u32 EaRemoveEntry(EaArea& area, EaTableInfo& info, u32 offset) {
    EaEntry* removed = EaEntryAt(area, offset);
    u32 entrySize = EaEntrySize(removed->e_name_len);
    u32 valueSize = removed->e_value_size.get();
    if (valueSize != 0) {
        u32 valueOffset = removed->e_value_offs.get();
        u32 padded = static_cast<u32>(EaValueSize(valueSize));
        // The values that move must not overlap the removed one, or the move would
        // carry parts of it along (or tear the other value apart).
        for (u32 at = area.tableStart; at < info.tableEnd;) {
            EaEntry* entry = EaEntryAt(area, at);
            if (at != offset && entry->e_value_size.get() != 0) {
                u64 start = entry->e_value_offs.get();
                u64 end = start + EaValueSize(entry->e_value_size.get());
                // Values that merely touch are accepted; two entries sharing one value are not.
                // Nothing has been changed yet at this return.
                if (end > valueOffset && start < static_cast<u64>(valueOffset) + padded)
                    return TARN_ERR_CORRUPT;
            }
            at += EaEntrySize(entry->e_name_len);
        }
        u32 lowest = info.lowestValue;
        // Closes the gap by sliding the lower values up. With lowest 400, the removed value at 440
        // and padded 16, bytes 400 to 439 move to 416 to 455 and 400 to 415 are cleared.
        std::memmove(area.base + lowest + padded, area.base + lowest, valueOffset - lowest);
        std::memset(area.base + lowest, 0, padded);
        for (u32 at = area.tableStart; at < info.tableEnd;) {
            EaEntry* entry = EaEntryAt(area, at);
            // Only values below the removed one have moved. Empty values must keep their offset of
            // 0.
            if (at != offset && entry->e_value_size.get() != 0 &&
                entry->e_value_offs.get() < valueOffset)
                entry->e_value_offs = static_cast<u16>(entry->e_value_offs.get() + padded);
            at += EaEntrySize(entry->e_name_len);
        }
    }
    // Counts the entries behind the removed one and the terminator, so the table stays terminated
    // after the move.
    u32 tail = info.tableEnd + kEaTerminatorSize - (offset + entrySize);
    std::memmove(area.base + offset, area.base + offset + entrySize, tail);
    std::memset(area.base + offset + tail, 0, entrySize);
    return EaCheckTable(area, &info);
}

// The caller must have confirmed the room with EaFits, since nothing here tests it and valueOffset
// would wrap. name and value must not point into the area, because the moves would shift them
// before they are read.
u32 EaInsertEntry(EaArea& area, EaTableInfo& info, u32 position, u8 index, const u8* name,
                  u8 nameLength, const u8* value, u32 valueSize) {
    u32 entrySize = EaEntrySize(nameLength);
    u32 padded = static_cast<u32>(EaValueSize(valueSize));
    // An empty value has no place; its offset is 0, as Linux writes it.
    u32 valueOffset = valueSize == 0 ? 0 : info.lowestValue - padded;
    if (valueSize != 0) {
        std::memcpy(area.base + valueOffset, value, valueSize);
        std::memset(area.base + valueOffset + valueSize, 0, padded - valueSize);
    }
    // Moves the terminator along with the later entries; at the end of the table it is the only
    // thing that moves.
    std::memmove(area.base + position + entrySize, area.base + position,
                 info.tableEnd + kEaTerminatorSize - position);
    EaEntry* entry = EaEntryAt(area, position);
    // Also clears the padding behind the name, which would otherwise keep bytes of the entry that
    // stood here.
    std::memset(entry, 0, entrySize);
    entry->e_name_len = nameLength;
    entry->e_name_index = index;
    entry->e_value_offs = static_cast<u16>(valueOffset);
    entry->e_value_inum = 0;
    entry->e_value_size = valueSize;
    std::memcpy(EaEntryName(entry), name, nameLength);
    // Only block entries carry a hash; in-inode entries keep 0.
    entry->e_hash = area.inBlock ? EaEntryHash(name, nameLength, value, valueSize) : 0;
    return EaCheckTable(area, &info);
}

u32 EaInsertPosition(const EaArea& area, const EaTableInfo& info, u8 index, const u8* name,
                     u8 length) {
    // In-inode tables are unsorted, so a new entry goes at the end. In a block it goes before the
    // first entry with a greater key, and behind an equal one.
    if (!area.inBlock) return info.tableEnd;
    u32 at = area.tableStart;
    while (at < info.tableEnd) {
        const EaEntry* entry = EaEntryAt(area, at);
        if (CompareKey(entry, index, name, length) > 0) break;
        at += EaEntrySize(entry->e_name_len);
    }
    return at;
}

// Looks at the header only; the entries still need EaCheckTable before EaBlockHash may walk them.
u32 EaCheckBlockHeader(const u8* block) {
    const auto* header = reinterpret_cast<const EaBlockHeader*>(block);
    if (header->h_magic.get() != kEaMagic || header->h_blocks.get() != 1) return TARN_ERR_CORRUPT;
    return TARN_OK;
}

}  // namespace TARN::Ledra2

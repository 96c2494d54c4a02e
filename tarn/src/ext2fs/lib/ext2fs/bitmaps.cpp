// In-memory bitmaps: whole-volume bit arrays, least significant bit first in each byte.
#include <cstring>

#include "ext2fs.h"

namespace {

// Stores one bit per block or inode number, with bit number minus start as the index into a byte
// array. Each bitmap has two limits: end is the last number in real use, and real_end is the last
// one the array is sized for, which for volume bitmaps runs to the end of the last group.
// Single-bit calls stop at end, while range calls go up to real_end, so the padding between them
// can be marked as well. Creation and copying share one constructor, and the magic number tells
// block, inode and generic bitmaps apart.
bool valid_magic(errcode_t magic) {
    return magic == EXT2_ET_MAGIC_BLOCK_BITMAP || magic == EXT2_ET_MAGIC_INODE_BITMAP ||
           magic == EXT2_ET_MAGIC_GENERIC_BITMAP;
}

// The code for a failed mark; unmark adds 1 to it and test adds 2, so the three codes of each kind
// must stay consecutive.
errcode_t base_code(errcode_t magic) {
    if (magic == EXT2_ET_MAGIC_BLOCK_BITMAP) return EXT2_ET_BAD_BLOCK_MARK;
    if (magic == EXT2_ET_MAGIC_INODE_BITMAP) return EXT2_ET_BAD_INODE_MARK;
    return EXT2_ET_BAD_GENERIC_MARK;
}

// Bytes of the bit array for a range ending at realEnd.
u64 array_bytes(u32 start, u32 realEnd) {
    // The result is a multiple of 4 with some spare bytes: a range of 32 bits has a difference of
    // 31, so 3 + 8 = 11 is rounded down to 8. An initial map handed to the constructor must be at
    // least this long, because that many bytes are copied.
    return (static_cast<u64>(realEnd - start) / 8 + 8) & ~3ull;
}

// Out-of-range warnings ("#%lu for %s") are reported to no one.
void range_warning(ext2fs_generic_bitmap, errcode_t, u32) {}

}  // namespace

errcode_t ext2fs_make_generic_bitmap(errcode_t magic, ext2_filsys fs, u32 start, u32 end,
                                     u32 realEnd, const char* description, const u8* initMap,
                                     ext2fs_generic_bitmap* ret) {
    // Requires start <= end <= realEnd, which also keeps the subtraction in array_bytes from
    // wrapping.
    if (realEnd < start || end < start || end > realEnd) return EXT2_ET_INVALID_ARGUMENT;
    ext2fs_generic_bitmap bitmap = nullptr;
    if (ext2fs_get_memzero(sizeof(*bitmap), &bitmap) != 0) return EXT2_ET_NO_MEMORY;
    bitmap->magic = magic;
    bitmap->fs = fs;
    bitmap->start = start;
    bitmap->end = end;
    bitmap->real_end = realEnd;
    bitmap->base_error_code = base_code(magic);
    if (description != nullptr) {
        size_t length = std::strlen(description);
        // The bitmap keeps its own copy of the text, so the caller's string need not live on.
        if (ext2fs_get_mem(length + 1, &bitmap->description) != 0) {
            ext2fs_free_mem(&bitmap);
            return EXT2_ET_NO_MEMORY;
        }
        std::memcpy(bitmap->description, description, length + 1);
    }
    u64 bytes = array_bytes(start, realEnd);
    // Zeroing is skipped when an initial map will overwrite the whole array.
    errcode_t rc = initMap != nullptr ? ext2fs_get_mem(bytes, &bitmap->bitmap)
                                      : ext2fs_get_memzero(bytes, &bitmap->bitmap);
    if (rc != 0) {
        ext2fs_free_mem(&bitmap->description);
        ext2fs_free_mem(&bitmap);
        return EXT2_ET_NO_MEMORY;
    }
    if (initMap != nullptr) std::memcpy(bitmap->bitmap, initMap, bytes);
    *ret = bitmap;
    return 0;
}

errcode_t ext2fs_allocate_inode_bitmap(ext2_filsys fs, const char* description,
                                       ext2fs_inode_bitmap* ret) {
    // Creating a bitmap also installs the routine that writes bitmaps out, even if the creation
    // then fails.
    fs->write_bitmaps = ext2fs_write_bitmaps;
    // Inode numbers start at 1, so the product is itself the last number of the last group. It is
    // formed in 64 bits so that the check below can catch an overflow.
    u64 realEnd = static_cast<u64>(fs->super->s_inodes_per_group) * fs->group_desc_count;
    if (realEnd > 0xFFFFFFFFull) return EXT2_ET_INVALID_ARGUMENT;
    return ext2fs_make_generic_bitmap(EXT2_ET_MAGIC_INODE_BITMAP, fs, 1, fs->super->s_inodes_count,
                                      static_cast<u32>(realEnd), description, nullptr, ret);
}

errcode_t ext2fs_allocate_block_bitmap(ext2_filsys fs, const char* description,
                                       ext2fs_block_bitmap* ret) {
    fs->write_bitmaps = ext2fs_write_bitmaps;
    // Rounds up to whole groups: with first block 1, 8192 blocks per group and 3 groups, this is
    // 24576, while a volume of 20000 blocks has end at 19999.
    u64 realEnd = static_cast<u64>(fs->super->s_first_data_block) +
                  static_cast<u64>(fs->super->s_blocks_per_group) * fs->group_desc_count - 1;
    if (realEnd > 0xFFFFFFFFull) return EXT2_ET_INVALID_ARGUMENT;
    return ext2fs_make_generic_bitmap(EXT2_ET_MAGIC_BLOCK_BITMAP, fs, fs->super->s_first_data_block,
                                      fs->super->s_blocks_count_lo - 1, static_cast<u32>(realEnd),
                                      description, nullptr, ret);
}

errcode_t ext2fs_copy_bitmap(ext2fs_generic_bitmap src, ext2fs_generic_bitmap* dest) {
    if (src == nullptr || !valid_magic(src->magic)) return EXT2_ET_MAGIC_GENERIC_BITMAP;
    // The source array serves as the initial map; equal start and real_end give both arrays the
    // same length.
    return ext2fs_make_generic_bitmap(src->magic, src->fs, src->start, src->end, src->real_end,
                                      src->description, src->bitmap, dest);
}

void ext2fs_free_generic_bitmap(ext2fs_generic_bitmap bitmap) {
    if (bitmap == nullptr || !valid_magic(bitmap->magic)) return;
    bitmap->magic = 0;
    ext2fs_free_mem(&bitmap->description);
    ext2fs_free_mem(&bitmap->bitmap);
    ext2fs_free_mem(&bitmap);
}

errcode_t ext2fs_resize_generic_bitmap(errcode_t magic, u32 newEnd, u32 newRealEnd,
                                       ext2fs_generic_bitmap bitmap) {
    // A mismatch returns the expected magic as the error code. The start of the range cannot be
    // changed.
    if (bitmap == nullptr || bitmap->magic != magic) return magic;
    if (newRealEnd < bitmap->start || newEnd > newRealEnd) return EXT2_ET_INVALID_ARGUMENT;
    // Bits past the old end are cleared before the range grows over them.
    if (newEnd > bitmap->end) {
        // Those bits may be set, since range calls accept numbers up to real_end and an earlier
        // shrink leaves old bits in place. The 64-bit counter lets the loop end even when newEnd
        // is the largest u32.
        for (u64 bit = static_cast<u64>(bitmap->end) + 1; bit <= newEnd && bit <= bitmap->real_end; ++bit) {
            u64 n = bit - bitmap->start;
            bitmap->bitmap[n >> 3] = static_cast<u8>(bitmap->bitmap[n >> 3] & ~(1u << (n & 7)));
        }
    }
    bitmap->end = newEnd;
    u64 oldBytes = array_bytes(bitmap->start, bitmap->real_end);
    u64 newBytes = array_bytes(bitmap->start, newRealEnd);
    // Because of the rounding, a small change of real_end often needs no new memory. When the
    // array does grow, the added bytes are cleared so that they count as free.
    if (newBytes != oldBytes) {
        errcode_t rc = ext2fs_resize_mem(newBytes, &bitmap->bitmap);
        if (rc != 0) return rc;
        if (newBytes > oldBytes) std::memset(bitmap->bitmap + oldBytes, 0, newBytes - oldBytes);
    }
    bitmap->real_end = newRealEnd;
    return 0;
}

// Returns the previous state of the bit, 1 or 0, or -1 when nothing was done. With start 1, bit 10
// has index 9: byte 1, mask 2.
int ext2fs_mark_generic_bitmap(ext2fs_generic_bitmap bitmap, u32 bit) {
    if (bitmap == nullptr || bit < bitmap->start || bit > bitmap->end) {
        if (bitmap != nullptr) range_warning(bitmap, bitmap->base_error_code, bit);
        return -1;
    }
    u32 n = bit - bitmap->start;
    u8 mask = static_cast<u8>(1u << (n & 7));
    int old = (bitmap->bitmap[n >> 3] & mask) != 0;
    bitmap->bitmap[n >> 3] = static_cast<u8>(bitmap->bitmap[n >> 3] | mask);
    return old;
}

int ext2fs_unmark_generic_bitmap(ext2fs_generic_bitmap bitmap, u32 bit) {
    if (bitmap == nullptr || bit < bitmap->start || bit > bitmap->end) {
        if (bitmap != nullptr) range_warning(bitmap, bitmap->base_error_code + 1, bit);
        return -1;
    }
    u32 n = bit - bitmap->start;
    u8 mask = static_cast<u8>(1u << (n & 7));
    int old = (bitmap->bitmap[n >> 3] & mask) != 0;
    bitmap->bitmap[n >> 3] = static_cast<u8>(bitmap->bitmap[n >> 3] & ~mask);
    return old;
}

// The -1 for a number outside the bitmap is nonzero, so a plain truth test treats such a number as
// in use.
int ext2fs_test_generic_bitmap(ext2fs_generic_bitmap bitmap, u32 bit) {
    if (bitmap == nullptr || bit < bitmap->start || bit > bitmap->end) {
        if (bitmap != nullptr) range_warning(bitmap, bitmap->base_error_code + 2, bit);
        return -1;
    }
    u32 n = bit - bitmap->start;
    return (bitmap->bitmap[n >> 3] >> (n & 7)) & 1;
}

namespace {

bool range_ok(ext2fs_generic_bitmap bitmap, u32 first, u32 count) {
    // The last number is computed in 64 bits so that a range near the top of u32 cannot wrap and
    // pass.
    return bitmap != nullptr && first >= bitmap->start &&
           static_cast<u64>(first) + count - 1 <= bitmap->real_end && count != 0;
}

// Single bits are handled up to a byte boundary, whole bytes at once, and then the remaining bits.
// From index 5 with count 20: bits 5 to 7, two bytes for 8 to 23, then bit 24. The range must have
// passed range_ok.
void set_range(ext2fs_generic_bitmap bitmap, u32 first, u32 count, bool value) {
    for (u64 i = 0; i < count; ++i) {
        u64 n = static_cast<u64>(first) - bitmap->start + i;
        if ((n & 7) == 0 && count - i >= 8) {
            u64 bytes = (count - i) / 8;
            std::memset(bitmap->bitmap + (n >> 3), value ? 0xFF : 0, bytes);
            // One less than the bits written, as the loop header adds the last one.
            i += bytes * 8 - 1;
            continue;
        }
        u8 mask = static_cast<u8>(1u << (n & 7));
        if (value) bitmap->bitmap[n >> 3] = static_cast<u8>(bitmap->bitmap[n >> 3] | mask);
        else bitmap->bitmap[n >> 3] = static_cast<u8>(bitmap->bitmap[n >> 3] & ~mask);
    }
}

// Works in the same three stages as set_range and stops at the first set bit. It does no range
// check of its own.
bool range_clear(ext2fs_generic_bitmap bitmap, u32 first, u32 count) {
    u64 n = static_cast<u64>(first) - bitmap->start;
    u64 left = count;
    while (left > 0 && (n & 7) != 0) {
        if ((bitmap->bitmap[n >> 3] >> (n & 7)) & 1) return false;
        ++n;
        --left;
    }
    if (left >= 8) {
        u64 bytes = left / 8;
        if (!mem_is_zero(bitmap->bitmap + (n >> 3), static_cast<u32>(bytes))) return false;
        n += bytes * 8;
        left -= bytes * 8;
    }
    for (; left > 0; ++n, --left)
        if ((bitmap->bitmap[n >> 3] >> (n & 7)) & 1) return false;
    return true;
}

}  // namespace

// Compares in pieces of up to 256 bytes, so 600 bytes take pieces of 256, 256 and 88. A length of
// zero counts as all zero.
bool mem_is_zero(const u8* bytes, u32 length) {
    static const u8 zeros[256] = {};
    while (length > 0) {
        u32 chunk = length < sizeof(zeros) ? length : static_cast<u32>(sizeof(zeros));
        if (std::memcmp(bytes, zeros, chunk) != 0) return false;
        bytes += chunk;
        length -= chunk;
    }
    return true;
}

// A range that is not wholly inside the bitmap is ignored without any sign to the caller; no part
// of it is marked.
void ext2fs_mark_block_bitmap_range(ext2fs_block_bitmap bitmap, blk_t block, u32 count) {
    if (!range_ok(bitmap, block, count)) return;
    set_range(bitmap, block, count, true);
}

void ext2fs_unmark_block_bitmap_range(ext2fs_block_bitmap bitmap, blk_t block, u32 count) {
    if (!range_ok(bitmap, block, count)) return;
    set_range(bitmap, block, count, false);
}

// Returns 1 if the whole range is free and 0 if some of it is used; a bad range gives -1 and a
// wrong bitmap the magic code. Callers must therefore compare with 1.
int ext2fs_test_block_bitmap_range(ext2fs_block_bitmap bitmap, blk_t block, u32 count) {
    if (bitmap == nullptr || bitmap->magic != EXT2_ET_MAGIC_BLOCK_BITMAP)
        return static_cast<int>(EXT2_ET_MAGIC_BLOCK_BITMAP);
    if (!range_ok(bitmap, block, count)) return -1;
    return range_clear(bitmap, block, count) ? 1 : 0;
}

// Takes bitmaps of any kind, and answers 0 for a bad range, the same as for a used one.
int ext2fs_test_clear_generic_bitmap_range(ext2fs_generic_bitmap bitmap, u32 first, u32 count) {
    if (!range_ok(bitmap, first, count)) return 0;
    return range_clear(bitmap, first, count) ? 1 : 0;
}

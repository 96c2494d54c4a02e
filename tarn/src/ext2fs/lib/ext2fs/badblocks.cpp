// Sorted u32 lists (the bad-block list).
#include <cstring>

#include "ext2fs.h"

// Keeps u32 values in ascending order without duplicates in a growing array, so that lookups can
// use binary search. Adding and deleting shift the tail of the array to keep that order, and the
// membership test and deletion both rest on the same find routine. An iterator borrows the list
// and holds just a position in it, so the list has to outlive the iterator. The functions that
// take a list or an iterator check its magic number first, and freeing clears that number.
errcode_t ext2fs_badblocks_list_create(badblocks_list* ret, u32 size) {
    badblocks_list bb = nullptr;
    if (ext2fs_get_memzero(sizeof(*bb), &bb) != 0) return EXT2_ET_NO_MEMORY;
    bb->magic = EXT2_ET_MAGIC_BADBLOCKS_LIST;
    // A size of zero still gets room for 10 entries.
    bb->size = size != 0 ? size : 10;
    if (ext2fs_get_array(bb->size, sizeof(u32), &bb->list) != 0) {
        ext2fs_free_mem(&bb);
        return EXT2_ET_NO_MEMORY;
    }
    *ret = bb;
    return 0;
}

errcode_t ext2fs_badblocks_list_add(badblocks_list bb, blk_t block) {
    if (bb == nullptr || bb->magic != EXT2_ET_MAGIC_BADBLOCKS_LIST) return EXT2_ET_MAGIC_BADBLOCKS_LIST;
    // The place of the first entry not below block.
    u32 low = 0;
    // The search covers low up to but not including high, so low may end at num, which means
    // append. Adding 8 to {3, 7, 9} looks at 7, then at 9, and ends at index 2.
    u32 high = bb->num;
    while (low < high) {
        u32 mid = low + (high - low) / 2;
        if (bb->list[mid] < block) low = mid + 1;
        else high = mid;
    }
    // Adding a value that is already there succeeds and changes nothing.
    if (low < bb->num && bb->list[low] == block) return 0;
    if (bb->num >= bb->size) {
        // Grows by 100 entries at a time. The limit keeps the byte count, four times the size,
        // below 4 GiB.
        u64 size = static_cast<u64>(bb->size) + 100;
        if (size > 0x3FFFFFFF) return EXT2_ET_NO_MEMORY;
        errcode_t rc = ext2fs_resize_mem(size * sizeof(u32), &bb->list);
        if (rc != 0) return rc;
        bb->size = static_cast<u32>(size);
    }
    // The ranges overlap, so memcpy would not do. When appending, zero bytes are moved.
    std::memmove(bb->list + low + 1, bb->list + low, static_cast<u64>(bb->num - low) * sizeof(u32));
    bb->list[low] = block;
    bb->num++;
    return 0;
}

// Returns the index of value, or -1 when it is absent or the list is null, empty or of the wrong
// kind.
int ext2fs_u32_list_find(badblocks_list bb, u32 value) {
    if (bb == nullptr || bb->magic != EXT2_ET_MAGIC_BADBLOCKS_LIST || bb->num == 0) return -1;
    // The first and last entries settle out-of-range values and both ends before the search
    // begins.
    if (value < bb->list[0] || value > bb->list[bb->num - 1]) return -1;
    if (bb->list[0] == value) return 0;
    if (bb->list[bb->num - 1] == value) return static_cast<int>(bb->num - 1);
    u32 low = 0;
    u32 high = bb->num - 1;
    // Both bounds are inclusive here, unlike in the add routine. The break at mid 0 keeps the
    // unsigned high from wrapping below zero.
    while (low <= high) {
        u32 mid = low + (high - low) / 2;
        if (bb->list[mid] == value) return static_cast<int>(mid);
        if (bb->list[mid] < value) low = mid + 1;
        else if (mid == 0) break;
        else high = mid - 1;
    }
    return -1;
}

bool ext2fs_badblocks_list_test(badblocks_list bb, blk_t block) { return ext2fs_u32_list_find(bb, block) >= 0; }

// The return value tells whether the block was listed; capacity is not reduced.
bool ext2fs_badblocks_list_del(badblocks_list bb, blk_t block) {
    int at = ext2fs_u32_list_find(bb, block);
    if (at < 0) return false;
    u32 index = static_cast<u32>(at);
    std::memmove(bb->list + index, bb->list + index + 1, static_cast<u64>(bb->num - index - 1) * sizeof(u32));
    bb->num--;
    return true;
}

errcode_t ext2fs_badblocks_copy(badblocks_list src, badblocks_list* dest) {
    if (src == nullptr || src->magic != EXT2_ET_MAGIC_BADBLOCKS_LIST) return EXT2_ET_MAGIC_BADBLOCKS_LIST;
    badblocks_list bb = nullptr;
    // The copy gets the source's capacity, not just its count, so the entries are sure to fit.
    errcode_t rc = ext2fs_badblocks_list_create(&bb, src->size);
    if (rc != 0) return rc;
    std::memcpy(bb->list, src->list, static_cast<u64>(src->num) * sizeof(u32));
    bb->num = src->num;
    bb->badblocks_flags = src->badblocks_flags;
    *dest = bb;
    return 0;
}

void ext2fs_badblocks_list_free(badblocks_list bb) {
    if (bb == nullptr || bb->magic != EXT2_ET_MAGIC_BADBLOCKS_LIST) return;
    bb->magic = 0;
    ext2fs_free_mem(&bb->list);
    ext2fs_free_mem(&bb);
}

// The zeroed allocation puts the position at the first entry.
errcode_t ext2fs_badblocks_list_iterate_begin(badblocks_list bb, badblocks_iterate* ret) {
    if (bb == nullptr || bb->magic != EXT2_ET_MAGIC_BADBLOCKS_LIST) return EXT2_ET_MAGIC_BADBLOCKS_LIST;
    badblocks_iterate iter = nullptr;
    if (ext2fs_get_memzero(sizeof(*iter), &iter) != 0) return EXT2_ET_NO_MEMORY;
    iter->magic = EXT2_ET_MAGIC_BADBLOCKS_ITERATE;
    iter->bb = bb;
    *ret = iter;
    return 0;
}

// The count is read anew on each call, so entries appended during a walk are still returned.
// Deleting an entry already passed shifts the rest down and makes the walk skip one; inserting
// before the position makes it repeat one.
bool ext2fs_badblocks_list_iterate(badblocks_iterate iter, blk_t* block) {
    if (iter == nullptr || iter->magic != EXT2_ET_MAGIC_BADBLOCKS_ITERATE) return false;
    if (iter->ptr >= iter->bb->num) return false;
    *block = iter->bb->list[iter->ptr++];
    return true;
}

// Frees just the iterator; the list stays with its owner.
void ext2fs_badblocks_list_iterate_end(badblocks_iterate iter) {
    if (iter == nullptr || iter->magic != EXT2_ET_MAGIC_BADBLOCKS_ITERATE) return;
    iter->magic = 0;
    ext2fs_free_mem(&iter);
}

// The library's memory from the C runtime heap and its clock.
#include <cstdlib>
#include <ctime>

#include "ext2fs.h"

// Wraps the C heap behind calls that return an error code and take the address of the caller's
// pointer, and adds the clock, block and group arithmetic and an in-place sort. A size of zero is
// raised to one byte, so a null result means failure. What the allocators return is released with
// ext2fs_free_mem, which also clears the caller's pointer.
errcode_t ext2fs_get_mem(unsigned long size, void* out) {
    void* block = std::malloc(size == 0 ? 1 : size);
    *static_cast<void**>(out) = block;
    return block == nullptr ? EXT2_ET_NO_MEMORY : 0;
}

errcode_t ext2fs_get_memzero(unsigned long size, void* out) {
    void* block = std::calloc(1, size == 0 ? 1 : size);
    *static_cast<void**>(out) = block;
    return block == nullptr ? EXT2_ET_NO_MEMORY : 0;
}

errcode_t ext2fs_get_array(unsigned long count, unsigned long size, void* out) {
    // Divides instead of multiplying so the test cannot overflow. A count and size of 0x10000 each
    // are refused, since 0xFFFFFFFF / 0x10000 is 0xFFFF.
    if (count != 0 && 0xFFFFFFFFul / count < size) {
        *static_cast<void**>(out) = nullptr;
        return EXT2_ET_NO_MEMORY;
    }
    return ext2fs_get_mem(count * size, out);
}

void ext2fs_free_mem(void* pointer) {
    void** slot = static_cast<void**>(pointer);
    std::free(*slot);
    *slot = nullptr;
}

errcode_t ext2fs_resize_mem(unsigned long newSize, void* pointer) {
    void** slot = static_cast<void**>(pointer);
    void* block = std::realloc(*slot, newSize == 0 ? 1 : newSize);
    // A failed realloc keeps the old block, and the caller's pointer still owns it.
    if (block == nullptr) return EXT2_ET_NO_MEMORY;
    *slot = block;
    return 0;
}

i64 ext2fs_now(ext2_filsys fs) {
    // A nonzero time in the handle replaces the clock.
    if (fs != nullptr && fs->now != 0) return fs->now;
    return static_cast<i64>(std::time(nullptr));
}

blk_t ext2fs_group_first_block(ext2_filsys fs, dgrp_t group) {
    return static_cast<blk_t>(fs->super->s_first_data_block +
                              static_cast<u64>(group) * fs->super->s_blocks_per_group);
}

blk_t ext2fs_group_last_block(ext2_filsys fs, dgrp_t group) {
    // The last group may be short, so it ends with the volume.
    if (group + 1 >= fs->group_desc_count) return fs->super->s_blocks_count_lo - 1;
    return static_cast<blk_t>(ext2fs_group_first_block(fs, group) +
                              static_cast<u64>(fs->super->s_blocks_per_group) - 1);
}

// The block must not lie below s_first_data_block, or the subtraction wraps. With a first block of
// 1 and 8192 per group, 8192 is in group 0 and 8193 in group 1.
dgrp_t ext2fs_group_of_blk(ext2_filsys fs, blk_t block) {
    return (block - fs->super->s_first_data_block) / fs->super->s_blocks_per_group;
}

void ext2fs_sort(void* base, u32 count, u32 size, int (*compare)(const void*, const void*)) {
    // Heap sort: in place, no allocation, n log n on every input.
    u8* bytes = static_cast<u8*>(base);
    auto at = [&](u64 i) { return bytes + i * size; };
    auto swap = [&](u64 a, u64 b) {
        u8* x = at(a);
        u8* y = at(b);
        for (u32 k = 0; k < size; ++k) {
            u8 t = x[k];
            x[k] = y[k];
            y[k] = t;
        }
    };
    auto sift = [&](u64 root, u64 end) {
        while (2 * root + 1 < end) {
            u64 child = 2 * root + 1;
            if (child + 1 < end && compare(at(child), at(child + 1)) < 0) child++;
            if (compare(at(root), at(child)) >= 0) return;
            swap(root, child);
            root = child;
        }
    };
    if (count < 2) return;
    // Only the first half of the elements have children, so sifting starts at the last parent and
    // ends with the largest element at index 0.
    for (u64 start = count / 2; start-- > 0;) sift(start, count);
    for (u64 end = count - 1; end > 0; --end) {
        // The largest remaining element goes to the end, which leaves the array in ascending
        // order.
        swap(0, end);
        sift(0, end);
    }
}

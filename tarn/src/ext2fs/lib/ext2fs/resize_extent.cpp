// The resize's translation tables: runs of old numbers and the new numbers they moved to,
// for blocks and for inodes. Runs are appended in any order; a look-up sorts them once and
// then searches by interpolation.
#include "ext2fs.h"

namespace {

// Upper limit on the table's capacity, tested only when an append has to grow the list.
constexpr u32 kMaxRuns = 0x0FFFFFFF;

int compare_runs(const void* a, const void* b) {
    const auto* x = static_cast<const ext2_extent_entry*>(a);
    const auto* y = static_cast<const ext2_extent_entry*>(b);
    if (x->old_loc != y->old_loc) return x->old_loc < y->old_loc ? -1 : 1;
    return 0;
}

}  // namespace

// On failure *ret is left untouched. A size of 0 gets room for 50 runs, and the list grows on
// demand either way.
errcode_t ext2fs_create_extent_table(ext2_extent_table* ret, u32 size) {
    ext2_extent_table table = nullptr;
    if (ext2fs_get_memzero(sizeof(*table), &table) != 0) return EXT2_ET_NO_MEMORY;
    table->size = size != 0 ? size : 50;
    // An empty table counts as ordered; only an append that lands before the end of the last run
    // clears this.
    table->sorted = 1;
    if (ext2fs_get_array(table->size, sizeof(ext2_extent_entry), &table->list) != 0) {
        ext2fs_free_mem(&table);
        return EXT2_ET_NO_MEMORY;
    }
    *ret = table;
    return 0;
}

void ext2fs_free_extent_table(ext2_extent_table table) {
    if (table == nullptr) return;
    // The list goes first because its pointer lives inside the table.
    ext2fs_free_mem(&table->list);
    ext2fs_free_mem(&table);
}

// Extends the last run when both numbers continue it, otherwise starts a run of length 1. With a
// last run of old 10, new 50, size 3, the pair (13, 53) makes its size 4, while (13, 90) opens a
// new run.
errcode_t ext2fs_add_extent_entry(ext2_extent_table table, u32 old_loc, u32 new_loc) {
    if (table->num > 0) {
        ext2_extent_entry* last = &table->list[table->num - 1];
        u64 oldEnd = static_cast<u64>(last->old_loc) + last->size;
        if (oldEnd == old_loc && static_cast<u64>(last->new_loc) + last->size == new_loc) {
            last->size++;
            return 0;
        }
        if (old_loc < oldEnd) table->sorted = 0;
    }
    if (table->num >= table->size) {
        // The sum is 64-bit so that it cannot wrap before the limit is tested.
        u64 size = static_cast<u64>(table->size) + 100;
        if (size > kMaxRuns) return EXT2_ET_NO_MEMORY;
        errcode_t rc = ext2fs_resize_mem(static_cast<unsigned long>(size * sizeof(ext2_extent_entry)), &table->list);
        if (rc != 0) return rc;
        table->size = static_cast<u32>(size);
    }
    ext2_extent_entry* entry = &table->list[table->num++];
    entry->old_loc = old_loc;
    entry->new_loc = new_loc;
    entry->size = 1;
    return 0;
}

// Returns 0 for a null or empty table and for a number no run covers. May reorder the list, so
// entry positions don't survive a call.
u32 ext2fs_extent_translate(ext2_extent_table table, u32 old_loc) {
    if (table == nullptr || table->num == 0) return 0;
    if (!table->sorted) {
        ext2fs_sort(table->list, table->num, sizeof(ext2_extent_entry), compare_runs);
        table->sorted = 1;
    }
    i64 low = 0;
    i64 high = static_cast<i64>(table->num) - 1;
    // Every probe narrows the window by at least one entry.
    while (low <= high) {
        i64 mid = low;
        if (low != high) {
            u32 lowOld = table->list[low].old_loc;
            u32 highOld = table->list[high].old_loc;
            float fraction;
            // Outside the window's starting numbers, probe an end. A number above highOld may
            // still lie inside the last run, since highOld is only where that run starts.
            if (old_loc < lowOld) fraction = 0.0f;
            else if (old_loc > highOld) fraction = 1.0f;
            else if (highOld == lowOld) fraction = 0.5f;
            else {
                fraction = static_cast<float>(old_loc - lowOld) / static_cast<float>(highOld - lowOld);
                // Clamping keeps skewed runs from shrinking the window one entry at a time: with
                // 11 entries spanning 100 to 200, looking up 101 gives 0.01, raised to 0.1, so
                // entry 1 is probed.
                if (fraction > 0.9f) fraction = 0.9f;
                if (fraction < 0.1f) fraction = 0.1f;
            }
            mid = low + static_cast<i64>(static_cast<float>(high - low) * fraction);
            if (mid < low) mid = low;
            // Float rounding of a large window could push the probe past its end.
            if (mid > high) mid = high;
        }
        const ext2_extent_entry& entry = table->list[mid];
        if (old_loc < entry.old_loc) {
            high = mid - 1;
        } else if (old_loc >= static_cast<u64>(entry.old_loc) + entry.size) {
            low = mid + 1;
        } else {
            table->cursor = static_cast<u32>(mid);
            // The offset into the run carries over: old 10, new 50, size 4 turns 12 into 52.
            return entry.new_loc + (old_loc - entry.old_loc);
        }
    }
    return 0;
}

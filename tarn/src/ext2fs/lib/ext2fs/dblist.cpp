// Directory block lists: every block of every directory with its owner and its index in
// the directory, collected while inodes are walked and visited again in block order.
#include <cstring>

#include "ext2fs.h"

namespace {

// Keeps a growing array of directory blocks and visits it in volume block order. make_dblist
// creates the list and ext2fs_add_dir_block appends and clears the sorted flag; both iterators
// sort through sort_list only when that flag is clear. Every entry point checks the magic, which
// ext2fs_free_dblist clears. The entry limit also keeps the count within the 32 bits that the sort
// call takes.
constexpr u64 kMaxEntries = 0x0FFFFFFF;

int compare_entries(const void* a, const void* b) {
    const auto* x = static_cast<const ext2_db_entry*>(a);
    const auto* y = static_cast<const ext2_db_entry*>(b);
    // The volume block decides first; owner and index only break ties, which makes the order the
    // same on each run. Comparing instead of subtracting avoids wrap-around.
    if (x->blk != y->blk) return x->blk < y->blk ? -1 : 1;
    if (x->ino != y->ino) return x->ino < y->ino ? -1 : 1;
    if (x->blockcnt != y->blockcnt) return x->blockcnt < y->blockcnt ? -1 : 1;
    return 0;
}

void sort_list(ext2_dblist dblist) {
    if (dblist->sorted) return;
    ext2fs_sort(dblist->list, static_cast<u32>(dblist->count), sizeof(ext2_db_entry), compare_entries);
    dblist->sorted = 1;
}

}  // namespace

errcode_t make_dblist(ext2_filsys fs, u64 size, ext2_dblist* ret) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    if (size == 0) {
        ext2_ino_t dirs = 0;
        errcode_t rc = ext2fs_get_num_dirs(fs, &dirs);
        if (rc != 0) return rc;
        // With no size given, room is made for two blocks per directory and a few more: 10
        // directories give 32 entries. Too low a guess only means that ext2fs_add_dir_block grows
        // the array.
        size = static_cast<u64>(dirs) * 2 + 12;
    }
    if (size > kMaxEntries) return EXT2_ET_NO_MEMORY;
    ext2_dblist dblist = nullptr;
    if (ext2fs_get_memzero(sizeof(*dblist), &dblist) != 0) return EXT2_ET_NO_MEMORY;
    dblist->magic = EXT2_ET_MAGIC_DBLIST;
    dblist->fs = fs;
    dblist->size = size;
    // An empty list counts as sorted.
    dblist->sorted = 1;
    if (ext2fs_get_array(static_cast<unsigned long>(size), sizeof(ext2_db_entry), &dblist->list) != 0) {
        ext2fs_free_mem(&dblist);
        return EXT2_ET_NO_MEMORY;
    }
    *ret = dblist;
    return 0;
}

errcode_t ext2fs_add_dir_block(ext2_dblist dblist, ext2_ino_t ino, blk_t blk, i64 blockcnt) {
    if (dblist == nullptr || dblist->magic != EXT2_ET_MAGIC_DBLIST) return EXT2_ET_MAGIC_DBLIST;
    if (dblist->count >= dblist->size) {
        // Small lists grow by 100 entries and larger ones by half: 200 becomes 300, then 450.
        // Growing may move the array, so pointers to entries do not survive an add.
        u64 size = dblist->size <= 200 ? dblist->size + 100 : dblist->size + dblist->size / 2;
        if (size > kMaxEntries) return EXT2_ET_NO_MEMORY;
        errcode_t rc = ext2fs_resize_mem(static_cast<unsigned long>(size * sizeof(ext2_db_entry)), &dblist->list);
        if (rc != 0) return rc;
        dblist->size = size;
    }
    ext2_db_entry* entry = &dblist->list[dblist->count++];
    entry->ino = ino;
    entry->blk = blk;
    entry->blockcnt = blockcnt;
    dblist->sorted = 0;
    return 0;
}

// Calls func for each entry in sorted order until it returns DBLIST_ABORT. Stopping early is no
// error, so the result is still 0. Sorting rearranges the array in place, and earlier indexes lose
// their meaning.
errcode_t ext2fs_dblist_iterate(ext2_dblist dblist, ext2_dblist_func func, void* priv) {
    if (dblist == nullptr || dblist->magic != EXT2_ET_MAGIC_DBLIST) return EXT2_ET_MAGIC_DBLIST;
    sort_list(dblist);
    for (u64 i = 0; i < dblist->count; ++i)
        if ((func(dblist->fs, &dblist->list[i], priv) & DBLIST_ABORT) != 0) break;
    return 0;
}

// Walks the entries of each listed directory block. blockBuf may be null, and then one buffer is
// allocated here, reused for all blocks and freed at the end; a caller's buffer is never freed.
errcode_t ext2fs_dblist_dir_iterate(ext2_dblist dblist, int flags, u8* blockBuf, ext2_dir_func2 func, void* priv) {
    if (dblist == nullptr || dblist->magic != EXT2_ET_MAGIC_DBLIST) return EXT2_ET_MAGIC_DBLIST;
    ext2_filsys fs = dblist->fs;
    u8* owned = nullptr;
    if (blockBuf == nullptr) {
        if (ext2fs_get_mem(fs->blocksize, &owned) != 0) return EXT2_ET_NO_MEMORY;
        blockBuf = owned;
    }
    sort_list(dblist);
    errcode_t rc = 0;
    for (u64 i = 0; i < dblist->count && rc == 0; ++i) {
        ext2_db_entry* entry = &dblist->list[i];
        // A block number outside the volume ends the walk before anything is read from it.
        if (entry->blk < fs->super->s_first_data_block || entry->blk >= fs->super->s_blocks_count_lo) {
            rc = EXT2_ET_DIR_CORRUPTED;
            break;
        }
        bool stopped = false;
        rc = ext2fs_dir_block_iterate(fs, entry->ino, entry->blk, entry->blockcnt, flags, blockBuf, func, priv,
                                      &stopped);
        if (stopped) break;
    }
    if (owned != nullptr) ext2fs_free_mem(&owned);
    return rc;
}

errcode_t ext2fs_copy_dblist(ext2_dblist src, ext2_dblist* dest) {
    if (src == nullptr || src->magic != EXT2_ET_MAGIC_DBLIST) return EXT2_ET_MAGIC_DBLIST;
    ext2_dblist list = nullptr;
    if (ext2fs_get_mem(sizeof(*list), &list) != 0) return EXT2_ET_NO_MEMORY;
    *list = *src;
    // The struct copy shares the source's array until this is cleared; the entries then get an
    // array of their own. Count, sorted flag and fs are kept, and ext2fs_dup_handle points fs at
    // the new volume afterwards.
    list->list = nullptr;
    if (ext2fs_get_array(static_cast<unsigned long>(src->size == 0 ? 1 : src->size), sizeof(ext2_db_entry),
                         &list->list) != 0) {
        ext2fs_free_mem(&list);
        return EXT2_ET_NO_MEMORY;
    }
    std::memcpy(list->list, src->list, src->count * sizeof(ext2_db_entry));
    *dest = list;
    return 0;
}

void ext2fs_free_dblist(ext2_dblist dblist) {
    if (dblist == nullptr || dblist->magic != EXT2_ET_MAGIC_DBLIST) return;
    dblist->magic = 0;
    ext2fs_free_mem(&dblist->list);
    // The volume forgets the list only if it is the one attached, so freeing a separate copy
    // leaves the attached list in place.
    if (dblist->fs != nullptr && dblist->fs->dblist == dblist) dblist->fs->dblist = nullptr;
    ext2fs_free_mem(&dblist);
}

// The inode cache: every inode the library works on, read once, shared by reference,
// written back when asked or at its last release, and deleted at its last release when
// no link is left.
#include <cstring>

#include "ext2fs.h"
#include "tarn/report.h"

using namespace TARN::Ledra2;

namespace {

// Where an inode lives in its group's table.
errcode_t locate(InodeCache* cache, ext2_ino_t ino, blk_t* block, u32* offset) {
    ext2_filsys fs = cache->fs;
    // Inode numbers start at 1, so 0 must be refused before the subtraction below wraps around.
    if (ino == 0) return EXT2_ET_BAD_INODE_NUM;
    u32 perGroup = fs->super->s_inodes_per_group;
    dgrp_t group = (ino - 1) / perGroup;
    if (group >= fs->group_desc_count) return EXT2_ET_BAD_INODE_NUM;
    // With 256-byte inodes and 4096-byte blocks, inode 20 of the first group has index 19 and byte
    // 4864, which is the second block of the table at offset 768.
    u64 byte = static_cast<u64>((ino - 1) % perGroup) * cache->inode_size;
    blk_t table = ext2fs_group_desc(fs, group)->bg_inode_table_lo;
    if (table == 0) return EXT2_ET_MISSING_INODE_TABLE;
    u64 at = static_cast<u64>(table) + byte / fs->blocksize;
    // The result stays below the 32-bit block count, so it can never equal 0xFFFFFFFF, which
    // load_block uses as its mark for an empty buffer.
    if (at >= fs->super->s_blocks_count_lo) return EXT2_ET_MISSING_INODE_TABLE;
    *block = static_cast<blk_t>(at);
    *offset = static_cast<u32>(byte % fs->blocksize);
    return 0;
}

// The cache keeps a single table block in memory, so neighbouring inodes can be read without going
// to the device again.
errcode_t load_block(InodeCache* cache, blk_t block) {
    if (cache->buffered_block == block) return 0;
    // The buffer is marked empty before the read. If the read fails, its contents may be damaged
    // and must not be taken for the earlier block.
    cache->buffered_block = 0xFFFFFFFF;
    errcode_t rc = io_channel_read_blk(cache->fs->io, block, 1, cache->block_buffer);
    if (rc == 0) cache->buffered_block = block;
    return rc;
}

InodeRecord* new_record(InodeCache* cache) {
    InodeRecord* record = nullptr;
    // The record and its inode image share one allocation, so a single free releases both. The
    // image has the filesystem's own inode size, which may exceed the base structure.
    if (ext2fs_get_memzero(sizeof(InodeRecord) + cache->inode_size, &record) != 0) return nullptr;
    record->refcount = 1;
    return record;
}

// Growing may move the array, so entry pointers obtained earlier must not be used after this call.
// The records are allocated separately and stay where they are.
InodeCacheEntry* append(InodeCache* cache, ext2_ino_t ino, InodeRecord* record) {
    if (cache->count == cache->capacity) {
        u64 capacity = static_cast<u64>(cache->capacity) + 8;
        if (ext2fs_resize_mem(capacity * sizeof(InodeCacheEntry), &cache->entries) != 0) return nullptr;
        cache->capacity = static_cast<u32>(capacity);
    }
    InodeCacheEntry* entry = &cache->entries[cache->count++];
    entry->ino = ino;
    entry->record = record;
    return entry;
}

// The last entry fills the gap, so the order of entries is not kept and a pointer to the last one
// goes stale.
void remove_entry(InodeCache* cache, InodeCacheEntry* entry) {
    *entry = cache->entries[--cache->count];
}

// Drops one reference of an inode's attribute block; frees it when none is left.
errcode_t release_xattr_block(ext2_filsys fs, Ext2Inode* inode) {
    blk_t block = inode->i_file_acl_lo;
    if (block == 0) return 0;
    // A block number outside the filesystem counts as nothing to drop, and the deletion of the
    // inode goes on. The same holds for a block without the attribute magic.
    if (block < fs->super->s_first_data_block || block >= fs->super->s_blocks_count_lo) return 0;
    u8* buffer = nullptr;
    if (ext2fs_get_mem(fs->blocksize, &buffer) != 0) return EXT2_ET_NO_MEMORY;
    errcode_t rc = io_channel_read_blk(fs->io, block, 1, buffer);
    if (rc == 0 && TARN::LoadLe32(buffer) == kExtXattrMagic) {
        u32 refs = TARN::LoadLe32(buffer + kExtXattrRefCountOffset);
        // Several inodes may share the block. A count of 3 is stored back as 2, while a count of 1
        // frees the block without rewriting it.
        if (refs <= 1) {
            ext2fs_block_alloc_stats(fs, block, -1);
        } else {
            TARN::StoreLe32(buffer + kExtXattrRefCountOffset, refs - 1);
            rc = io_channel_write_blk(fs->io, block, 1, buffer);
        }
    }
    ext2fs_free_mem(&buffer);
    return rc;
}

constexpr const char kSourceTag[] = "ext2fs\\lib\\ext2fs\\inode_cache";

}  // namespace

InodeCache* InodeCache::alloc(ext2_filsys fs) {
    InodeCache* cache = nullptr;
    if (ext2fs_get_memzero(sizeof(*cache), &cache) != 0) return nullptr;
    cache->refcount = 1;
    cache->inode_size = ext2fs_inode_size(fs->super);
    cache->fs = fs;
    cache->log = fs->log;
    TARN_TRACE(cache->log, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "InodeCache::alloc isize=%u", cache->inode_size);
    // The zeroed field would claim that block 0 is already loaded.
    cache->buffered_block = 0xFFFFFFFF;
    if (ext2fs_get_mem(fs->blocksize, &cache->block_buffer) != 0) {
        ext2fs_free_mem(&cache);
        return nullptr;
    }
    return cache;
}

// The result points into the entry array and holds only until an entry is appended or removed. No
// reference is taken.
InodeCacheEntry* InodeCache::find(InodeCache* cache, ext2_ino_t ino) {
    for (u32 i = 0; i < cache->count; ++i)
        if (cache->entries[i].ino == ino) return &cache->entries[i];
    return nullptr;
}

// Each successful call adds one reference that needs a matching release. An inode already cached
// is returned without reading the disk, so unsaved changes by other holders are visible.
InodeRecord* InodeCache::handler(InodeCache* cache, ext2_ino_t ino) {
    if (ino > cache->fs->super->s_inodes_count) {
        TARN_TRACE(cache->log, TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                   "assertion InodeCache::handler=%d out of limits", static_cast<int>(ino));
        return nullptr;
    }
    InodeCacheEntry* entry = find(cache, ino);
    if (entry != nullptr) {
        entry->record->refcount++;
        return entry->record;
    }
    InodeRecord* record = new_record(cache);
    if (record == nullptr) return nullptr;
    // The entry is added only after a successful read, so the cache never lists an inode whose
    // image was not loaded. Inode 0 passes the range check above but is refused by this read.
    if (read(cache, ino, record->bytes()) != 0 || append(cache, ino, record) == nullptr) {
        ext2fs_free_mem(&record);
        return nullptr;
    }
    return record;
}

// This copies from the table block, not from a cached record, so changes not yet flushed do not
// show. The caller's memory must hold inode_size bytes.
errcode_t InodeCache::read(InodeCache* cache, ext2_ino_t ino, void* image) {
    blk_t block = 0;
    u32 offset = 0;
    errcode_t rc = locate(cache, ino, &block, &offset);
    if (rc != 0) return rc;
    rc = load_block(cache, block);
    if (rc != 0) return rc;
    std::memcpy(image, cache->block_buffer + offset, cache->inode_size);
    return 0;
}

errcode_t InodeCache::write(InodeCache* cache, ext2_ino_t ino, const void* image) {
    ext2_filsys fs = cache->fs;
    if ((fs->flags & EXT2_FLAG_RW) == 0) return EXT2_ET_RO_FILSYS;
    if (ino == 0 || ino > fs->super->s_inodes_count) return EXT2_ET_BAD_INODE_NUM;
    blk_t block = 0;
    u32 offset = 0;
    errcode_t rc = locate(cache, ino, &block, &offset);
    if (rc != 0) return rc;
    // The block also holds other inodes, so it has to be in the buffer before one image is
    // replaced and the whole block is written.
    rc = load_block(cache, block);
    if (rc != 0) return rc;
    std::memcpy(cache->block_buffer + offset, image, cache->inode_size);
    rc = io_channel_write_blk(fs->io, block, 1, cache->block_buffer);
    if (rc != 0) return rc;
    fs->flags |= EXT2_FLAG_CHANGED;
    return 0;
}

// The inode starts from zeros without a read from disk. Its link count is 0 as well, so the caller
// must set it before the last release, or release() may delete the inode again.
InodeRecord* InodeCache::create(InodeCache* cache, ext2_ino_t ino) {
    if (ino == 0 || ino > cache->fs->super->s_inodes_count) return nullptr;
    InodeCacheEntry* entry = find(cache, ino);
    InodeRecord* record = nullptr;
    // A cached record is reused, so anyone still holding it sees the inode cleared.
    if (entry != nullptr) {
        record = entry->record;
        record->refcount++;
    } else {
        record = new_record(cache);
        if (record == nullptr) return nullptr;
        if (append(cache, ino, record) == nullptr) {
            ext2fs_free_mem(&record);
            return nullptr;
        }
    }
    record->dirty = 1;
    std::memset(record->bytes(), 0, cache->inode_size);
    u32 now = static_cast<u32>(ext2fs_now(cache->fs));
    Ext2Inode* inode = record->inode();
    inode->i_atime = now;
    inode->i_ctime = now;
    inode->i_mtime = now;
    if (cache->inode_size > kInodeBaseSize) {
        auto* extra = reinterpret_cast<ExtInodeExtra*>(record->bytes() + kInodeBaseSize);
        extra->i_extra_isize = 28;
        // The creation time is stored only if all four of its bytes lie within the inode size.
        if (cache->inode_size >= kInodeBaseSize + offsetof(ExtInodeExtra, i_crtime) + 4) extra->i_crtime = now;
    }
    return record;
}

// The image is written whether or not it is marked dirty, and the mark is cleared only on success.
// The reference count is not touched.
errcode_t InodeCache::flush(InodeCache* cache, ext2_ino_t ino) {
    InodeCacheEntry* entry = find(cache, ino);
    if (entry == nullptr) return EXT2_ET_BAD_INODE_NUM;
    errcode_t rc = write(cache, ino, entry->record->bytes());
    if (rc == 0) entry->record->dirty = 0;
    return rc;
}

errcode_t InodeCache::release(InodeCache* cache, ext2_ino_t ino) {
    ext2_filsys fs = cache->fs;
    InodeCacheEntry* entry = ino > fs->super->s_inodes_count ? nullptr : find(cache, ino);
    if (entry == nullptr) {
        TARN_TRACE(cache->log, TARN_LOG_ERROR, TARN_LEVEL_ERROR,
                   "assertion InodeCache::release ------ Bad Inode id=%u", ino);
        return EXT2_ET_BAD_INODE_NUM;
    }
    InodeRecord* record = entry->record;
    // While others hold the inode nothing is written or deleted; both wait for the last reference.
    if (record->refcount > 1) {
        record->refcount--;
        return 0;
    }
    Ext2Inode* inode = record->inode();
    // Reserved inodes, those below the first ordinary number, are never deleted here even with no
    // links, and neither is anything on a read-only filesystem.
    if (inode->i_links_count == 0 && ino >= ext2fs_first_ino(fs->super) && (fs->flags & EXT2_FLAG_RW) != 0) {
        // Deleting: the record stays referenced while the truncation works on it.
        InodeRef ref(fs);
        ref.adopt(ino, record);
        // The count goes from 1 to 2, so a release of this inode during the truncation only
        // decrements it and does not enter the deletion again.
        record->refcount++;
        errcode_t rc = 0;
        if (ext2fs_inode_has_valid_blocks(fs, inode)) rc = ext2fs_inode_trunc(fs, ref, 0, nullptr);
        if (rc == 0) rc = release_xattr_block(fs, inode);
        record->refcount--;
        ref.adopt(0, nullptr);
        // On failure the record stays cached with its one reference.
        if (rc != 0) return TARN_REPORT(cache->log, rc);
        ext2fs_inode_alloc_stats2(fs, ino, -1, (inode->i_mode & EXT_S_IFMT) == EXT_S_IFDIR);
        record->dirty = 1;
        // The truncation may have added or removed cache entries, which can move the array, so the
        // earlier entry pointer is looked up anew.
        entry = find(cache, ino);
    }
    if (record->dirty != 0) {
        errcode_t rc = write(cache, ino, record->bytes());
        // A failed write leaves the record cached and dirty, so its changes are not lost.
        if (rc != 0) return rc;
    }
    ext2fs_free_mem(&record);
    remove_entry(cache, entry);
    return 0;
}

// The cache itself is counted, and only the last holder tears it down. Records are freed without
// being written, so changes must be flushed or released before this.
void InodeCache::free(InodeCache* cache) {
    if (cache == nullptr || --cache->refcount > 0) return;
    for (u32 i = 0; i < cache->count; ++i) ext2fs_free_mem(&cache->entries[i].record);
    ext2fs_free_mem(&cache->entries);
    ext2fs_free_mem(&cache->block_buffer);
    ext2fs_free_mem(&cache);
}

// The release path asks this before truncating. Directories and regular files answer true even
// when empty; device nodes, pipes and sockets have no data blocks.
bool ext2fs_inode_has_valid_blocks(ext2_filsys fs, const Ext2Inode* inode) {
    u16 type = inode->i_mode & EXT_S_IFMT;
    if (type == EXT_S_IFDIR || type == EXT_S_IFREG) return true;
    if (type != EXT_S_IFLNK) return false;
    // A short link target can live inside the inode itself. Without an attribute block, any
    // counted block must hold the target.
    if (inode->i_file_acl_lo == 0) return inode->i_blocks_lo != 0;
    (void)fs;
    if (inode->i_size_lo < 60 && (inode->i_size_lo < 5 || inode->i_block[1] == 0)) return false;
    return true;
}

// The reference held so far is given up first. If opening fails, the object is left empty.
InodeRecord* InodeRef::open(ext2_ino_t ino) {
    (void)release();
    if (m_Fs == nullptr || m_Fs->icache == nullptr) return nullptr;
    m_Record = InodeCache::handler(m_Fs->icache, ino);
    m_Ino = m_Record != nullptr ? ino : 0;
    return m_Record;
}

// No reference is taken or given back here, so the caller must keep the count right. Passing 0 and
// null detaches the object without releasing anything.
void InodeRef::adopt(ext2_ino_t ino, InodeRecord* record) {
    m_Ino = ino;
    m_Record = record;
}

errcode_t InodeRef::release() {
    if (m_Record == nullptr) return 0;
    // The fields are cleared before the cache is called, so a second release does nothing, even if
    // the first one returned an error.
    m_Record = nullptr;
    ext2_ino_t ino = m_Ino;
    m_Ino = 0;
    return InodeCache::release(m_Fs->icache, ino);
}

void InodeRef::assign(const InodeRef& other) {
    (void)release();
    m_Fs = other.m_Fs;
    m_Record = other.m_Record;
    m_Ino = other.m_Ino;
    // The copy holds a reference of its own, so both objects can be released independently.
    if (m_Record != nullptr) m_Record->refcount++;
}

errcode_t InodeRef::flush() const {
    if (m_Record == nullptr) return EXT2_ET_BAD_INODE_NUM;
    return InodeCache::flush(m_Fs->icache, m_Ino);
}

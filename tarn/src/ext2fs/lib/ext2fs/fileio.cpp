// Reading and writing file data through an ext2 file record: whole blocks move straight
// between the device and the caller's buffer, partial blocks through the file's buffer.
#include <cstring>

#include "ext2fs.h"

using namespace TARN::Ledra2;

namespace {

// Every entry point below calls this first. A null pointer and a record without the file magic
// give the same error. ext2fs_file_close clears the magic before it frees the record.
errcode_t check_file(ext2_file_t file) {
    return file == nullptr || file->magic != EXT2_ET_MAGIC_EXT2_FILE ? EXT2_ET_MAGIC_EXT2_FILE : 0;
}

// The chunk at the position: the rest of the current block, or whole blocks.
u32 chunk_bytes(ext2_file_t file, u32 remaining) {
    // With 1024-byte blocks, position 1000 and 5000 bytes left, successive calls give 24 (up to
    // the block edge), then 4096 (four whole blocks), then 880 (the tail). A result that starts
    // inside a block never crosses its end.
    u32 bs = file->fs->blocksize;
    u32 off = static_cast<u32>(file->pos % bs);
    if (off == 0) return remaining >= bs ? remaining / bs * bs : remaining;
    return bs - off < remaining ? bs - off : remaining;
}

}  // namespace

errcode_t ext2fs_file_open2(ext2_filsys fs, ext2_ino_t ino, Ext2Inode** inode, int flags, ext2_file_t* ret) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    // Creating needs a writable filesystem just as writing does, even if the write flag is not
    // given.
    if ((flags & (EXT2_FILE_WRITE | EXT2_FILE_CREATE)) != 0 && (fs->flags & EXT2_FLAG_RW) == 0) return EXT2_ET_RO_FILSYS;
    ext2_file_t file = nullptr;
    if (ext2fs_get_memzero(sizeof(*file), &file) != 0) return EXT2_ET_NO_MEMORY;
    file->magic = EXT2_ET_MAGIC_EXT2_FILE;
    file->fs = fs;
    file->ino = ino;
    file->flags = static_cast<u32>(flags) & EXT2_FILE_MASK;
    // This takes one reference on the shared inode record, which ext2fs_file_close gives back.
    // Every failure after this point has to release it too.
    file->record = InodeCache::handler(fs->icache, ino);
    if (file->record == nullptr) {
        ext2fs_free_mem(&file);
        return EXT2_ET_BAD_INODE_NUM;
    }
    // The caller gets a pointer into the cached record, not a copy, so changes through it are seen
    // by all holders of the inode.
    if (inode != nullptr) *inode = file->record->inode();
    // The bound refuses block sizes whose triple does not fit in 32 bits: 0x55555555 * 3 is
    // 0xFFFFFFFF, the largest that does.
    if (fs->blocksize >= 0x55555556u || ext2fs_get_mem(static_cast<u64>(fs->blocksize) * 3, &file->buf) != 0) {
        (void)InodeCache::release(fs->icache, ino);
        ext2fs_free_mem(&file);
        return EXT2_ET_NO_MEMORY;
    }
    *ret = file;
    return 0;
}

errcode_t ext2fs_file_close(ext2_file_t file) {
    errcode_t rc = check_file(file);
    if (rc != 0) return rc;
    // If this was the last reference, the release may write the inode back or delete it, so it can
    // fail. The file record is freed regardless, and the error is still returned to the caller.
    rc = InodeCache::release(file->fs->icache, file->ino);
    ext2fs_free_mem(&file->buf);
    file->magic = 0;
    ext2fs_free_mem(&file);
    return rc;
}

errcode_t ext2fs_file_read(ext2_file_t file, u32 wanted, void* buf, u32* got) {
    errcode_t rc = check_file(file);
    if (rc != 0) return rc;
    ext2_filsys fs = file->fs;
    u32 bs = fs->blocksize;
    u64 size = ext2fs_inode_size_of(file->record->inode());
    u8* out = static_cast<u8*>(buf);
    u32 done = 0;
    // Partial blocks are about to overwrite the file's buffer, so whatever it held before no
    // longer counts as valid.
    file->flags &= ~EXT2_FILE_BUF_VALID;
    InodeRef ref(fs);
    ref.adopt(file->ino, file->record);
    // adopt() does not count a reference, so one is added by hand for the time the mapping code
    // works through ref. It is taken back after the loop.
    file->record->refcount++;
    // A position at or past the end of the file is not an error: the loop does not run, and the
    // call returns 0 with zero bytes read.
    while (done < wanted && file->pos < size) {
        u32 chunk = chunk_bytes(file, wanted - done);
        u64 lblk = file->pos / bs;
        if (lblk > 0xFFFFFFFFull) break;
        u32 off = static_cast<u32>(file->pos % bs);
        u32 blocks = (off + chunk + bs - 1) / bs;
        blk_t physical = 0;
        u32 run = 0;
        // Without BMAP_ALLOC this only looks blocks up. A physical block of 0 means a hole, which
        // is delivered as zeros without touching the device.
        rc = ext2fs_map_blocks(fs, ref, file->extent, 0, static_cast<blk_t>(lblk), blocks, &physical, &run, nullptr);
        if (rc != 0) break;
        // A run of 0 is taken as one block, so that the loop still moves forward.
        if (run == 0) run = 1;
        // Only a chunk of several blocks can be cut here, and such a chunk starts on a block
        // boundary, so run * bs needs no correction for the offset.
        if (run < blocks) chunk = run * bs;
        // The last block of the file gets a round of its own, so bytes beyond the end never reach
        // the caller's buffer. With 4096-byte blocks, size 10000 and 16384 bytes wanted from
        // position 0 in one run, this round is cut to 8192, and the next one copies the remaining
        // 1808 through the file's buffer.
        if (file->pos + chunk > size) {
            u64 left = size - file->pos;
            if (chunk > bs && off == 0 && left > bs) chunk = static_cast<u32>((left - 1) / bs * bs);
            else chunk = static_cast<u32>(left);
        }
        if (off != 0 || chunk < bs) {
            if (physical == 0) {
                std::memset(out + done, 0, chunk);
            } else {
                rc = io_channel_read_blk(fs->io, physical, 1, file->buf);
                if (rc != 0) break;
                std::memcpy(out + done, file->buf + off, chunk);
            }
        } else if (physical == 0) {
            std::memset(out + done, 0, chunk);
        } else {
            rc = io_channel_read_blk(fs->io, physical, static_cast<int>(chunk / bs), out + done);
            if (rc != 0) break;
        }
        // Position and count move only after the chunk has been delivered, so after an error both
        // still describe the data that did arrive.
        file->pos += chunk;
        done += chunk;
    }
    file->record->refcount--;
    // Emptying ref makes its release() do nothing; otherwise it could give back the reference that
    // belongs to the open file.
    ref.adopt(0, nullptr);
    if (got != nullptr) *got = done;
    return rc;
}

errcode_t ext2fs_file_write(ext2_file_t file, u32 nbytes, const void* buf, u32* written) {
    errcode_t rc = check_file(file);
    if (rc != 0) return rc;
    if ((file->flags & EXT2_FILE_WRITE) == 0) return EXT2_ET_FILE_RO;
    ext2_filsys fs = file->fs;
    u32 bs = fs->blocksize;
    const u8* in = static_cast<const u8*>(buf);
    u32 done = 0;
    file->flags &= ~EXT2_FILE_BUF_VALID;
    InodeRef ref(fs);
    ref.adopt(file->ino, file->record);
    file->record->refcount++;
    while (done < nbytes) {
        u32 chunk = chunk_bytes(file, nbytes - done);
        u64 lblk = file->pos / bs;
        // Logical block numbers are limited to 32 bits. Writing past that is an error, whereas
        // ext2fs_file_read just stops short.
        if (lblk > 0xFFFFFFFFull) {
            rc = EXT2_ET_FILE_TOO_BIG;
            break;
        }
        u32 off = static_cast<u32>(file->pos % bs);
        u32 blocks = (off + chunk + bs - 1) / bs;
        blk_t physical = 0;
        u32 run = 0;
        int fresh = 0;
        rc = ext2fs_map_blocks(fs, ref, file->extent, BMAP_ALLOC, static_cast<blk_t>(lblk), blocks, &physical, &run,
                               &fresh);
        // If the mapping yields no block without an error, the loop ends with rc 0, so callers
        // must compare the written count with what they asked for.
        if (rc != 0 || physical == 0 || run == 0) break;
        // The mapping may have changed the inode's block pointers. The flag gets the inode written
        // back at its last release, even if the data write below fails.
        file->record->dirty = 1;
        if (run < blocks) chunk = run * bs;
        if (off != 0 || chunk < bs) {
            // A freshly allocated block holds old disk contents: it starts as zeros.
            if (fresh != 0) std::memset(file->buf, 0, bs);
            else rc = io_channel_read_blk(fs->io, physical, 1, file->buf);
            if (rc != 0) break;
            std::memcpy(file->buf + off, in + done, chunk);
            rc = io_channel_write_blk(fs->io, physical, 1, file->buf);
        } else {
            rc = io_channel_write_blk(fs->io, physical, static_cast<int>(chunk / bs), in + done);
        }
        if (rc != 0) break;
        // Nothing here changes i_size. Data written past the end becomes readable through
        // ext2fs_file_read only once the size is raised, as ext2fs_file_set_size2 does.
        file->pos += chunk;
        done += chunk;
    }
    file->record->refcount--;
    ref.adopt(0, nullptr);
    if (written != nullptr) *written = done;
    return rc;
}

errcode_t ext2fs_file_set_size2(ext2_file_t file, u64 size, bool zeroTail) {
    errcode_t rc = check_file(file);
    if (rc != 0) return rc;
    ext2_filsys fs = file->fs;
    Ext2Inode* inode = file->record->inode();
    u64 old = ext2fs_inode_size_of(inode);
    if (size == old) return 0;
    u32 bs = fs->blocksize;
    // Both counts round up: with 4096-byte blocks, 5000 bytes take 2 blocks and 4096 bytes take 1.
    u64 oldBlocks = (old + bs - 1) / bs;
    u64 newBlocks = (size + bs - 1) / bs;
    if (newBlocks > 0x100000000ull) return EXT2_ET_FILE_TOO_BIG;
    InodeRef ref(fs);
    ref.adopt(file->ino, file->record);
    file->record->refcount++;
    bool freed = false;
    // Blocks are freed before the size is changed, so a failed truncation leaves the old size in
    // place. Shrinking within the same block frees nothing.
    if (newBlocks < oldBlocks) {
        rc = ext2fs_inode_trunc(fs, ref, static_cast<blk_t>(newBlocks), file->extent);
        freed = true;
    }
    if (rc == 0) {
        inode->i_size_lo = static_cast<u32>(size);
        inode->i_size_high = static_cast<u32>(size >> 32);
        // The first size that needs the high 32 bits also sets the large-file feature, and the
        // superblock is marked as changed.
        if ((size >> 32) != 0 && (fs->super->s_feature_ro_compat & EXT_RO_COMPAT_LARGE_FILE) == 0) {
            fs->super->s_feature_ro_compat = fs->super->s_feature_ro_compat | EXT_RO_COMPAT_LARGE_FILE;
            fs->flags |= EXT2_FLAG_CHANGED | EXT2_FLAG_DIRTY;
        }
        if (size <= old) {
            file->record->dirty = 1;
            // After blocks were freed the inode is written at once, so that the copy on disk does
            // not go on naming them. Other size changes wait for a flush or the last release.
            if (freed) rc = InodeCache::flush(fs->icache, file->ino);
        } else {
            if (zeroTail && old % bs != 0) {
                blk_t physical = 0;
                u32 run = 0;
                // A hole already reads as zeros, so only a mapped block needs clearing. A failed
                // lookup is ignored, and the new size stands.
                if (ext2fs_map_blocks(fs, ref, file->extent, 0, static_cast<blk_t>(old / bs), 1, &physical, &run,
                                      nullptr) == 0 &&
                    physical != 0) {
                    rc = io_channel_read_blk(fs->io, physical, 1, file->buf);
                    if (rc == 0) {
                        u32 from = static_cast<u32>(old % bs);
                        // Clearing stops at the new end if it lies in the same block. With
                        // 4096-byte blocks and an old size of 5000, growing to 6000 clears bytes
                        // 904 to 1903 of the block, and growing to 9000 clears 904 to 4095.
                        u32 to = size / bs == old / bs ? static_cast<u32>(size % bs) : bs;
                        std::memset(file->buf + from, 0, to - from);
                        rc = io_channel_write_blk(fs->io, physical, 1, file->buf);
                    }
                }
            }
            file->record->dirty = 1;
        }
    }
    file->record->refcount--;
    ref.adopt(0, nullptr);
    return rc;
}

// Directories as linear lists of entries: rec_len as stored, the walk over every entry
// with a callback that may change entries, lookup, adding and removing entries.
#include <cstring>

#include "ext2fs.h"
#include "tarn/report.h"

using namespace TARN::Ledra2;

// Walks the blocks of a directory and hands the entries to callbacks, on top of
// ext2fs_block_iterate2. ext2fs_process_dir_block reads one block, checks an entry before its
// callback sees it, and writes the block back when a callback reports a change. Lookup, link and
// unlink are callbacks run through ext2fs_dir_iterate, whose adapter drops the directory number
// and entry kind. Their results travel in context structs, because a callback can return only flag
// bits. Link takes two calls within one walk when it must first split off free space and then fill
// it.
errcode_t ext2fs_get_rec_len(ext2_filsys fs, const Ext2DirEntry* dirent, u32* len) {
    u32 stored = dirent->rec_len;
    // Lengths are multiples of 4, so with blocks of 65536 bytes or more the two low bits carry
    // bits 16 and 17. With 131072-byte blocks a stored 9 means 8 + 65536 = 65544.
    if (fs->blocksize < 65536) *len = stored;
    else if (stored == 65535 || stored == 0) *len = fs->blocksize;
    else *len = (stored & 65532) | ((stored & 3) << 16);
    return 0;
}

errcode_t ext2fs_set_rec_len(ext2_filsys fs, u32 len, Ext2DirEntry* dirent) {
    if (len > fs->blocksize || fs->blocksize > (1u << 18) || (len & 3) != 0) return EXT2_EINVAL;
    if (len < 65536) {
        dirent->rec_len = static_cast<u16>(len);
        return 0;
    }
    // A whole-block length has its own stored form: 65535 for 65536-byte blocks, 0 for larger
    // ones. The reader takes either as the block size.
    if (len == fs->blocksize) {
        dirent->rec_len = static_cast<u16>(fs->blocksize == 65536 ? 65535 : 0);
        return 0;
    }
    dirent->rec_len = static_cast<u16>((len & 65532) | ((len >> 16) & 3));
    return 0;
}

namespace {

// Eight header bytes plus the name, rounded up to a multiple of 4: a 1-byte name takes 12, a
// 5-byte name 16.
u32 needed(u32 nameLength) { return (nameLength + 11) & ~3u; }

struct DirContext {
    ext2_ino_t dir;
    int flags;
    u8* buf;
    ext2_dir_func2 func;
    void* priv;
    // The reason behind a BLOCK_ABORT; when it is 0, the callback itself asked to stop.
    errcode_t errcode;
};

}  // namespace

// Follows the chain of lengths from offset and accepts it only if it lands exactly on finalOffset.
// The inode numbers are not looked at.
bool ext2fs_validate_entry(ext2_filsys fs, const u8* buf, u32 offset, u32 finalOffset) {
    while (offset < finalOffset && offset <= fs->blocksize - 12) {
        const auto* d = reinterpret_cast<const Ext2DirEntry*>(buf + offset);
        u32 len = 0;
        (void)ext2fs_get_rec_len(fs, d, &len);
        offset += len;
        // d still points at the entry just stepped over. The lower bound of 8 also keeps the loop
        // moving forward.
        if (len < 8 || (len % 4) != 0 || len < static_cast<u32>(d->name_len) + 8) return false;
    }
    return offset == finalOffset;
}

// One directory block of the walk.
int ext2fs_process_dir_block(ext2_filsys fs, blk_t* blocknr, i64 blockcnt, blk_t, int, void* priv) {
    auto* ctx = static_cast<DirContext*>(priv);
    // Negative counts are mapping blocks, which hold block numbers and no entries.
    if (blockcnt < 0) return 0;
    ctx->errcode = io_channel_read_blk(fs->io, *blocknr, 1, ctx->buf);
    if (ctx->errcode != 0) return BLOCK_ABORT;
    // The kind runs 1, 2, 3 in block 0 and then stays at 3. Empty entries advance it too, so kinds
    // follow position.
    int entry = blockcnt != 0 ? DIRENT_OTHER_FILE : DIRENT_DOT_FILE;
    u32 bs = fs->blocksize;
    u32 offset = 0;
    u32 lastEnd = 0;  // the end of the last real entry
    bool changed = false;
    bool stop = false;
    while (offset < bs) {
        if (offset > bs - 8) {
            ctx->errcode = EXT2_ET_DIR_CORRUPTED;
            return BLOCK_ABORT;
        }
        auto* d = reinterpret_cast<Ext2DirEntry*>(ctx->buf + offset);
        u32 len = 0;
        (void)ext2fs_get_rec_len(fs, d, &len);
        // After this check the header and name lie inside the block, so callbacks need no bounds
        // test of their own. A length of 0 would otherwise loop forever.
        if (offset + len > bs || len < 8 || (len % 4) != 0 || d->name_len + 8u > len) {
            ctx->errcode = EXT2_ET_DIR_CORRUPTED;
            return BLOCK_ABORT;
        }
        if (d->inode != 0 || (ctx->flags & DIRENT_FLAG_INCLUDE_EMPTY) != 0) {
            // Only a step into the slack of an earlier entry leaves offset below lastEnd, so such
            // finds are reported as deleted.
            int kind = offset < lastEnd ? DIRENT_DELETED_FILE : entry;
            int r = (*ctx->func)(ctx->dir, kind, d, static_cast<int>(offset), static_cast<int>(bs), ctx->buf, ctx->priv);
            if (entry < DIRENT_OTHER_FILE) entry++;
            // The callback may have resized the entry, so the new length decides the next step.
            // That is how link_proc gets called again on the piece it split off.
            if ((r & DIRENT_CHANGED) != 0) {
                (void)ext2fs_get_rec_len(fs, d, &len);
                if (offset + len > bs || len < 8) {
                    ctx->errcode = EXT2_ET_DIR_CORRUPTED;
                    return BLOCK_ABORT;
                }
                changed = true;
            }
            if ((r & DIRENT_ABORT) != 0) {
                stop = true;
                break;
            }
        } else if (entry < DIRENT_OTHER_FILE) {
            entry++;
        }
        if (offset >= lastEnd) lastEnd = offset + (d->inode != 0 ? needed(d->name_len) : len);
        if (offset + len > lastEnd) lastEnd = offset + len;
        u32 step = len;
        if ((ctx->flags & DIRENT_FLAG_INCLUDE_REMOVED) != 0) {
            u32 need = needed(d->name_len);
            // Looks for removed entries in the slack. Length 40 with a 5-byte name needs 16, so
            // 16, 20 and on to 32 are tried until a valid chain reaches the end.
            if (len > need) {
                for (u32 at = need; at + 8 <= len; at += 4) {
                    if (ext2fs_validate_entry(fs, ctx->buf, offset + at, offset + len)) {
                        lastEnd = offset + len;
                        step = at;
                        break;
                    }
                }
            }
        }
        offset += step;
    }
    // One write covers all changes in the block, also when the callback stopped the walk.
    if (changed) {
        ctx->errcode = io_channel_write_blk(fs->io, *blocknr, 1, ctx->buf);
        if (ctx->errcode != 0) return BLOCK_ABORT;
    }
    return stop ? BLOCK_ABORT : 0;
}

errcode_t ext2fs_dir_iterate2(ext2_filsys fs, InodeRef& dir, int flags, u8* blockBuf, ext2_dir_func2 func,
                              void* priv) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    if (!dir.valid()) return EXT2_ET_BAD_INODE_NUM;
    if ((dir.inode()->i_mode & EXT_S_IFMT) != EXT_S_IFDIR) return EXT2_ET_NO_DIRECTORY;
    DirContext ctx{dir.ino(), flags, blockBuf, func, priv, 0};
    u8* owned = nullptr;
    // Without a caller's buffer one block is allocated here and freed after the walk.
    if (ctx.buf == nullptr) {
        if (ext2fs_get_mem(fs->blocksize, &owned) != 0) return EXT2_ET_NO_MEMORY;
        ctx.buf = owned;
    }
    errcode_t rc = ext2fs_block_iterate2(fs, dir, BLOCK_FLAG_READ_ONLY, nullptr, ext2fs_process_dir_block, &ctx);
    if (owned != nullptr) ext2fs_free_mem(&owned);
    return rc != 0 ? rc : ctx.errcode;
}

namespace {

struct Xlate {
    ext2_dir_func func;
    void* priv;
};

int xlate_func(ext2_ino_t, int, Ext2DirEntry* dirent, int offset, int blocksize, u8* buf, void* priv) {
    auto* x = static_cast<Xlate*>(priv);
    return (*x->func)(dirent, offset, blocksize, buf, x->priv);
}

}  // namespace

errcode_t ext2fs_dir_iterate(ext2_filsys fs, InodeRef& dir, int flags, u8* blockBuf, ext2_dir_func func,
                             void* priv) {
    Xlate x{func, priv};
    return ext2fs_dir_iterate2(fs, dir, flags, blockBuf, xlate_func, &x);
}

namespace {

struct LookupContext {
    const char* name;
    int len;
    ext2_ino_t* ino;
    bool found;
};

// The stored name has no terminator, so lengths are compared before bytes. The first match ends
// the walk.
int lookup_proc(Ext2DirEntry* d, int, int, u8*, void* priv) {
    auto* ls = static_cast<LookupContext*>(priv);
    if (ls->len != d->name_len) return 0;
    if (std::memcmp(ls->name, reinterpret_cast<u8*>(d) + sizeof(Ext2DirEntry), static_cast<size_t>(ls->len)) != 0)
        return 0;
    *ls->ino = d->inode;
    ls->found = true;
    return DIRENT_ABORT;
}

struct LinkContext {
    ext2_filsys fs;
    const char* name;
    int namelen;
    ext2_ino_t inode;
    int flags;
    bool done;
    errcode_t err;
};

// Length 40, own need 12 and new need 16: the entry shrinks to 12 and a 28-byte empty one follows.
// The walk visits that next and this function fills it, keeping all 28 bytes.
int link_proc(Ext2DirEntry* d, int offset, int blocksize, u8* buf, void* priv) {
    auto* ls = static_cast<LinkContext*>(priv);
    ext2_filsys fs = ls->fs;
    if (ls->done) return DIRENT_ABORT;
    u32 len = 0;
    (void)ext2fs_get_rec_len(fs, d, &len);
    int ret = 0;
    // An empty entry right after this one is absorbed.
    u32 nextOffset = static_cast<u32>(offset) + len;
    if (nextOffset + 8 <= static_cast<u32>(blocksize)) {
        auto* next = reinterpret_cast<Ext2DirEntry*>(buf + nextOffset);
        u32 nextLen = 0;
        (void)ext2fs_get_rec_len(fs, next, &nextLen);
        if (next->inode == 0 && nextLen >= 8 && nextOffset + nextLen <= static_cast<u32>(blocksize)) {
            len += nextLen;
            if (ext2fs_set_rec_len(fs, len, d) != 0) {
                ls->err = EXT2_EINVAL;
                return DIRENT_ABORT;
            }
            // The merge is written back even if the name still does not fit here.
            ret = DIRENT_CHANGED;
        }
    }
    u32 need = needed(static_cast<u32>(ls->namelen));
    if (d->inode != 0) {
        u32 own = needed(d->name_len);
        if (len < own + need) return ret;
        auto* fresh = reinterpret_cast<Ext2DirEntry*>(reinterpret_cast<u8*>(d) + own);
        fresh->inode = 0;
        fresh->name_len = 0;
        fresh->file_type = 0;
        if (ext2fs_set_rec_len(fs, len - own, fresh) != 0 || ext2fs_set_rec_len(fs, own, d) != 0) {
            ls->err = EXT2_EINVAL;
            return DIRENT_ABORT;
        }
        return DIRENT_CHANGED;
    }
    if (len < need) return ret;
    d->inode = ls->inode;
    d->name_len = static_cast<u8>(ls->namelen);
    d->file_type = (fs->super->s_feature_incompat & EXT_INCOMPAT_FILETYPE) != 0 ? static_cast<u8>(ls->flags & 7) : 0;
    std::memcpy(reinterpret_cast<u8*>(d) + sizeof(Ext2DirEntry), ls->name, static_cast<size_t>(ls->namelen));
    ls->done = true;
    return DIRENT_ABORT | DIRENT_CHANGED;
}

struct UnlinkContext {
    const char* name;
    int namelen;
    Ext2DirEntry* prev;
    bool done;
};

// Removes an entry by adding its length to the one before it. The first entry of a block has none,
// so its inode is zeroed and its length stays.
int unlink_proc(Ext2DirEntry* d, int offset, int, u8*, void* priv) {
    auto* ls = static_cast<UnlinkContext*>(priv);
    Ext2DirEntry* prev = ls->prev;
    ls->prev = d;
    // All blocks share one buffer, so a pointer kept from the previous block must not be used.
    if (offset == 0) prev = nullptr;
    if (d->inode == 0 || d->name_len != ls->namelen) return 0;
    if (std::memcmp(reinterpret_cast<u8*>(d) + sizeof(Ext2DirEntry), ls->name, static_cast<size_t>(ls->namelen)) != 0)
        return 0;
    if (prev != nullptr) prev->rec_len = static_cast<u16>(prev->rec_len + d->rec_len);
    else d->inode = 0;
    ls->done = true;
    return DIRENT_ABORT | DIRENT_CHANGED;
}

}  // namespace

errcode_t ext2fs_lookup(ext2_filsys fs, InodeRef& dir, const char* name, int namelen, u8* buf, ext2_ino_t* ino) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    LookupContext ls{name, namelen, ino, false};
    errcode_t rc = ext2fs_dir_iterate(fs, dir, 0, buf, lookup_proc, &ls);
    if (rc != 0) {
        TARN_TRACE(fs->log, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "lookup_proc FOUND name='%.*s'", namelen, name);
        return rc;
    }
    return ls.found ? 0 : EXT2_ET_FILE_NOT_FOUND;
}

errcode_t ext2fs_link(ext2_filsys fs, InodeRef& dir, const char* name, int namelen, ext2_ino_t ino, int filetype) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    if ((fs->flags & EXT2_FLAG_RW) == 0) return EXT2_ET_RO_FILSYS;
    // The entry stores the name length in one byte.
    if (namelen <= 0 || namelen > 255) return EXT2_ET_INVALID_ARGUMENT;
    // Only a record already in the cache is marked; the link count is left to the caller.
    InodeCacheEntry* linked = InodeCache::find(fs->icache, ino);
    if (linked != nullptr) linked->record->dirty = 1;
    LinkContext ls{fs, name, namelen, ino, filetype, false, 0};
    errcode_t rc = ext2fs_dir_iterate(fs, dir, DIRENT_FLAG_INCLUDE_EMPTY, nullptr, link_proc, &ls);
    if (rc != 0) return rc;
    if (ls.err != 0) return ls.err;
    if (!ls.done) return EXT2_ET_DIR_NO_SPACE;
    // The entry was placed without updating the hash index, so the directory must be read linearly
    // from now on.
    dir.inode()->i_flags = dir.inode()->i_flags & ~EXT4_INDEX_FL;
    dir.markDirty();
    return 0;
}

errcode_t ext2fs_unlink(ext2_filsys fs, InodeRef& dir, const char* name, int namelen) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    if (name == nullptr) return EXT2_ET_INVALID_ARGUMENT;
    if ((fs->flags & EXT2_FLAG_RW) == 0) return EXT2_ET_RO_FILSYS;
    UnlinkContext ls{name, namelen, nullptr, false};
    // Empty entries must be visited too, or prev would not be the direct neighbour and the merged
    // length would fall short.
    errcode_t rc = ext2fs_dir_iterate(fs, dir, DIRENT_FLAG_INCLUDE_EMPTY, nullptr, unlink_proc, &ls);
    if (rc != 0) return rc;
    dir.markDirty();
    return ls.done ? 0 : EXT2_ET_DIR_NO_SPACE;
}

errcode_t ext2fs_dir_block_iterate(ext2_filsys fs, ext2_ino_t dir, blk_t block, i64 blockcnt, int flags, u8* buf,
                                   ext2_dir_func2 func, void* priv, bool* stopped) {
    // buf must hold a whole block, as none is allocated here. stopped is also true on an error, so
    // check the result first.
    DirContext ctx{dir, flags, buf, func, priv, 0};
    int r = ext2fs_process_dir_block(fs, &block, blockcnt, 0, 0, &ctx);
    *stopped = (r & BLOCK_ABORT) != 0;
    return ctx.errcode;
}

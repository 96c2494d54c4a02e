// New directory blocks, creating directories, growing a directory by one block, and
// resolving symbolic links.
#include <cstring>

#include "ext2fs.h"

using namespace TARN::Ledra2;

// Builds directory blocks, creates and grows directories, and resolves paths through symbolic
// links. ext2fs_new_dir_block makes the content that ext2fs_mkdir and expand_dir_proc write to a
// newly found block, and its caller must free the buffer. Both mark the block as used only after
// writing it. Path resolution is recursive: open_namei has dir_namei walk to the last component,
// and follow_link calls open_namei again for a link's target with the link count raised by one.
errcode_t ext2fs_new_dir_block(ext2_filsys fs, ext2_ino_t dirIno, ext2_ino_t parentIno, u8** block) {
    u8* buf = nullptr;
    if (ext2fs_get_memzero(fs->blocksize, &buf) != 0) return EXT2_ET_NO_MEMORY;
    auto* d = reinterpret_cast<Ext2DirEntry*>(buf);
    // One unused entry spans the whole block; this is already the finished content when dirIno is
    // 0.
    errcode_t rc = ext2fs_set_rec_len(fs, fs->blocksize, d);
    bool filetype = (fs->super->s_feature_incompat & EXT_INCOMPAT_FILETYPE) != 0;
    if (rc == 0 && dirIno != 0) {
        d->inode = dirIno;
        d->name_len = 1;
        d->file_type = filetype ? EXT2_FT_DIR : 0;
        // An entry's name follows its 8-byte header. The single dot needs 9 bytes, rounded up to
        // 12, so the second entry starts at 12 with its name at 20 and takes the rest: 1012 bytes
        // of a 1024-byte block.
        buf[8] = '.';
        rc = ext2fs_set_rec_len(fs, 12, d);
        auto* dd = reinterpret_cast<Ext2DirEntry*>(buf + 12);
        if (rc == 0) rc = ext2fs_set_rec_len(fs, fs->blocksize - 12, dd);
        dd->inode = parentIno;
        dd->name_len = 2;
        dd->file_type = filetype ? EXT2_FT_DIR : 0;
        buf[20] = '.';
        buf[21] = '.';
    }
    if (rc != 0) {
        ext2fs_free_mem(&buf);
        return rc;
    }
    *block = buf;
    return 0;
}

// The caller has chosen the free inode number; the block is chosen here. Without a valid parent
// the directory becomes its own parent, and no name is linked.
errcode_t ext2fs_mkdir(ext2_filsys fs, InodeRef& parent, ext2_ino_t inum, const char* name, int namelen) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    blk_t block = 0;
    errcode_t rc = ext2fs_new_block(fs, 0, nullptr, &block);
    if (rc != 0) return rc;
    u8* buf = nullptr;
    rc = ext2fs_new_dir_block(fs, inum, parent.valid() ? parent.ino() : inum, &buf);
    if (rc != 0) return rc;
    InodeRef dir(fs);
    dir.adopt(inum, InodeCache::create(fs->icache, inum));
    if (!dir.valid()) {
        ext2fs_free_mem(&buf);
        return EXT2_ET_INODE_ALLOC_FAIL;
    }
    Ext2Inode* inode = dir.inode();
    inode->i_mode = static_cast<u16>(EXT_S_IFDIR | (0777 & ~fs->umask));
    inode->i_uid = 0;
    inode->i_gid = 0;
    (void)ext2fs_iblk_set(fs, inode, 1);
    inode->i_block[0] = block;
    // One link is the name in the parent, the other the directory's own dot entry.
    inode->i_links_count = 2;
    inode->i_size_lo = fs->blocksize;
    // The name is linked before anything is written, so that a refused name (or a full
    // parent) leaves no directory inode behind over a free one.
    if (parent.valid() && name != nullptr) {
        ext2_ino_t found = 0;
        rc = ext2fs_lookup(fs, parent, name, namelen, nullptr, &found);
        // Finding the name is the failure here, and only a clean "not found" leads on to linking.
        if (rc == 0) rc = EXT2_ET_DIR_EXISTS;
        else if (rc == EXT2_ET_FILE_NOT_FOUND) rc = ext2fs_link(fs, parent, name, namelen, inum, EXT2_FT_DIR);
    }
    if (rc == 0) rc = io_channel_write_blk(fs->io, block, 1, buf);
    ext2fs_free_mem(&buf);
    if (rc == 0) rc = dir.flush();
    // The new directory's double-dot entry is one more link to the parent.
    if (rc == 0 && parent.valid()) {
        parent.inode()->i_links_count = static_cast<u16>(parent.inode()->i_links_count + 1);
        rc = parent.flush();
    }
    if (rc == 0) {
        // The new block and inode are marked used only after the writes have succeeded.
        ext2fs_block_alloc_stats(fs, block, +1);
        ext2fs_inode_alloc_stats2(fs, inum, +1, 1);
    } else {
        // Not linked: the record must not be written over a free inode.
        dir.record()->dirty = 0;
    }
    errcode_t released = dir.release();
    return rc != 0 ? rc : released;
}

namespace {

// Tells the caller whether a data block was added. newblocks counts new map blocks too, as the
// inode's block count includes them.
struct ExpandContext {
    bool done;
    u32 newblocks;
    errcode_t err;
};

int expand_dir_proc(ext2_filsys fs, blk_t* blocknr, i64 blockcnt, blk_t, int, void* priv) {
    auto* es = static_cast<ExpandContext*>(priv);
    if (*blocknr != 0) {
        // The hint follows the directory's last data block, so that the search for a new one
        // starts close to it.
        if (blockcnt >= 0) fs->alloc_hint = *blocknr;
        return 0;
    }
    blk_t block = 0;
    es->err = ext2fs_new_block(fs, fs->alloc_hint, nullptr, &block);
    if (es->err != 0) return BLOCK_ABORT;
    u8* buf = nullptr;
    // A data block after the first gets an empty entry; a map block has a negative count and must
    // be zeros, so that its slots read as unmapped.
    if (blockcnt > 0) {
        es->err = ext2fs_new_dir_block(fs, 0, 0, &buf);
    } else if (ext2fs_get_memzero(fs->blocksize, &buf) != 0) {
        es->err = EXT2_ET_NO_MEMORY;
    }
    if (es->err != 0) return BLOCK_ABORT;
    // The content is on its way to the channel before the map names the block, so the map does not
    // point at old data.
    es->err = io_channel_write_blk(fs->io, block, 1, buf);
    ext2fs_free_mem(&buf);
    if (es->err != 0) return BLOCK_ABORT;
    ext2fs_block_alloc_stats(fs, block, +1);
    *blocknr = block;
    es->newblocks++;
    fs->alloc_hint = block;
    if (blockcnt > 0) {
        es->done = true;
        // The iterator stores the new number and stops, so one call adds one data block. A new map
        // block does not stop it, because the data block below it is still to come.
        return BLOCK_CHANGED | BLOCK_ABORT;
    }
    return BLOCK_CHANGED;
}

}  // namespace

errcode_t ext2fs_expand_dir(ext2_filsys fs, InodeRef& dir) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    if ((fs->flags & EXT2_FLAG_RW) == 0) return EXT2_ET_RO_FILSYS;
    if (fs->block_map == nullptr) {
        errcode_t rc = read_bitmaps(fs, false, true);
        if (rc != 0 || fs->block_map == nullptr) return EXT2_ET_NO_BLOCK_BITMAP;
    }
    if (!dir.valid() || (dir.inode()->i_mode & EXT_S_IFMT) != EXT_S_IFDIR) return EXT2_ET_NO_DIRECTORY;
    ExpandContext es{false, 0, 0};
    // The callback moves the handle's hint, so it is put back after the walk.
    blk_t hint = fs->alloc_hint;
    errcode_t rc = ext2fs_block_iterate2(fs, dir, BLOCK_FLAG_APPEND, nullptr, expand_dir_proc, &es);
    fs->alloc_hint = hint;
    if (es.err != 0) return es.err;
    if (rc != 0) return rc;
    if (!es.done) return EXT2_ET_EXPAND_DIR_ERR;
    Ext2Inode* inode = dir.inode();
    // The size grows by one block however many were allocated. Growing past the 12 direct blocks
    // adds an indirect block as well: one block of size, two in the block count.
    u64 size = ext2fs_inode_size_of(inode) + fs->blocksize;
    inode->i_size_lo = static_cast<u32>(size);
    inode->i_size_high = static_cast<u32>(size >> 32);
    (void)ext2fs_iblk_add_blocks(fs, inode, es.newblocks);
    // The inode is only marked here, not flushed.
    dir.markDirty();
    return 0;
}

// An inode that is no link is returned as it is. A link's target is resolved from dir, the
// directory that holds the link, unless it starts with a slash.
errcode_t follow_link(ext2_filsys fs, ext2_ino_t root, ext2_ino_t dir, ext2_ino_t inode, int linkCount, u8* buf,
                      ext2_ino_t* resInode) {
    // Every component of a path comes through here: one that names a reserved inode (an
    // entry or a ".." of a damaged directory) is neither read as a directory nor handed on.
    if (!ext2fs_named_inode_ok(fs->super, inode)) return EXT2_ET_BAD_INODE_NUM;
    InodeRef ref(fs, inode);
    if (!ref.valid()) return EXT2_ET_FILE_NOT_FOUND;
    Ext2Inode* in = ref.inode();
    if ((in->i_mode & EXT_S_IFMT) != EXT_S_IFLNK) {
        *resInode = inode;
        return 0;
    }
    // The count starts at 0 in ext2fs_namei, so a chain of six links resolves and the seventh is
    // refused.
    if (linkCount >= 6) return EXT2_ET_SYMLINK_LOOP;
    u32 size = in->i_size_lo;
    // An attribute block counts in i_blocks, in units of 512 bytes: 8 for a 4096-byte block. If
    // nothing else is counted, the target has no block and sits in the 60 bytes of i_block.
    u32 eaShare = in->i_file_acl_lo != 0 ? fs->blocksize / 512 : 0;
    const char* target = nullptr;
    u8* owned = nullptr;
    errcode_t rc = 0;
    if (in->i_blocks_lo == eaShare) {
        if (size > 60) return EXT2_ET_FILE_NOT_FOUND;
        target = reinterpret_cast<const char*>(in->i_block);
    } else {
        if (size > fs->blocksize) return EXT2_ET_FILE_NOT_FOUND;
        u64 physical = 0;
        rc = ext2fs_bmap(fs, inode, in, nullptr, 0, 0, &physical);
        if (rc != 0) return rc;
        if (physical == 0) return EXT2_ET_FILE_NOT_FOUND;
        if (ext2fs_get_mem(fs->blocksize, &owned) != 0) return EXT2_ET_NO_MEMORY;
        rc = io_channel_read_blk(fs->io, physical, 1, owned);
        target = reinterpret_cast<const char*>(owned);
    }
    // A short target points into the inode held by ref, so ref must stay alive through this call.
    // The length is passed along because the text need not end in a zero byte.
    if (rc == 0) rc = open_namei(fs, root, dir, target, size, true, linkCount + 1, buf, resInode);
    if (owned != nullptr) ext2fs_free_mem(&owned);
    return rc;
}

namespace {

// Every component before the last is looked up and followed; the last one is handed back.
errcode_t dir_namei(ext2_filsys fs, ext2_ino_t root, ext2_ino_t dir, const char* path, u32 pathlen, int linkCount,
                    u8* buf, const char** name, u32* namelen, ext2_ino_t* resInode) {
    // An absolute path drops the starting directory.
    if (pathlen > 0 && path[0] == '/') {
        dir = root;
        path++;
        pathlen--;
    }
    while (true) {
        u32 len = 0;
        while (len < pathlen && path[len] != '/') len++;
        if (len == pathlen) break;
        // An empty component, as in a//b, leaves the directory unchanged.
        ext2_ino_t ino = dir;
        if (len > 0) {
            InodeRef d(fs, dir);
            if (!d.valid()) return EXT2_ET_FILE_NOT_FOUND;
            errcode_t rc = ext2fs_lookup(fs, d, path, static_cast<int>(len), buf, &ino);
            if (rc != 0) return rc;
            rc = follow_link(fs, root, dir, ino, linkCount, buf, &ino);
            if (rc != 0) return rc;
        }
        dir = ino;
        // Steps over the component and its slash: usr/lib/x with length 9 becomes lib/x with
        // length 5.
        path += len + 1;
        pathlen -= len + 1;
    }
    *name = path;
    *namelen = pathlen;
    *resInode = dir;
    return 0;
}

}  // namespace

errcode_t open_namei(ext2_filsys fs, ext2_ino_t root, ext2_ino_t base, const char* path, u32 pathlen, bool follow,
                     int linkCount, u8* buf, ext2_ino_t* resInode) {
    const char* base_name = nullptr;
    u32 namelen = 0;
    ext2_ino_t dir = 0;
    errcode_t rc = dir_namei(fs, root, base, path, pathlen, linkCount, buf, &base_name, &namelen, &dir);
    if (rc != 0) return rc;
    // A path that is only a slash or ends in one names the directory itself.
    if (namelen == 0) {
        *resInode = dir;
        return 0;
    }
    ext2_ino_t inode = 0;
    {
        InodeRef d(fs, dir);
        if (!d.valid()) return EXT2_ET_FILE_NOT_FOUND;
        rc = ext2fs_lookup(fs, d, base_name, static_cast<int>(namelen), buf, &inode);
    }
    if (rc != 0) return rc;
    // Without follow, a link as the last component is returned as the link's own inode.
    if (follow) rc = follow_link(fs, root, dir, inode, linkCount, buf, &inode);
    if (rc == 0) *resInode = inode;
    return rc;
}

// The directory holding the inode is not known here, so a relative target starts at the root
// directory.
errcode_t ext2fs_namei(ext2_filsys fs, ext2_ino_t root, ext2_ino_t inode, ext2_ino_t* resInode) {
    if (fs == nullptr || fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    return follow_link(fs, root, EXT2_ROOT_INO, inode, 0, nullptr, resInode);
}

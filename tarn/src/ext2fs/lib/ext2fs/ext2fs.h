// The ext2fs library of the older ext driver: lower-case ext2fs_ functions over plain
// records that begin with a magic number, for ext2, ext3 and ext4 volumes with 32-bit
// block numbers and 32-byte group descriptors. Everything hangs off one file-system
// handle; all block I/O goes through the handle's I/O channel (rwblock_io.cpp) and every
// inode through the handle's inode cache (inode_cache.cpp).
//
// Unlike the rest of the engine this library takes its memory from the C runtime heap
// and its clock from the handle's "now" value or, when that is 0, the C runtime clock.
#pragma once

#include <cstddef>

#include "ledra2/dirblock.h"
#include "ledra2/extformat.h"
#include "ledra2/inoderecord.h"
#include "tarn/api.h"
#include "tarn/types.h"

// Declares the records, callback types and constants shared by the library's parts. A volume
// handle ties together the superblock, group descriptors, bitmaps, inode cache and I/O channel,
// and most calls take it first. Block reads and writes pass through inline wrappers into the
// function table of the channel's manager, while inode images are reached through InodeRef, which
// holds a counted record of the cache. Walks over blocks and directories report to callbacks that
// answer with flag bits, so errors and results travel through the priv pointer. Resize works with
// two handles, one for the old layout and one for the new.
typedef u32 errcode_t;
// Thirty-two bits limit a volume to 2^32 blocks, which is 16 TiB with 4096-byte blocks. Some calls
// below take u64 block numbers, so a value passed on as blk_t must fit.
typedef u32 blk_t;
typedef u32 ext2_ino_t;
typedef u32 dgrp_t;

// Error codes: a code space of the library's own. Record magics double as the codes for a
// record of the wrong kind.
constexpr errcode_t EXT2_ET_BASE = 0x7F2BB700;
// Doubles as the handle's magic: the directory calls return it when the handle is null or its
// first field holds another value.
constexpr errcode_t EXT2_ET_MAGIC_EXT2FS_FILSYS = 0x7F2BB701;
constexpr errcode_t EXT2_ET_MAGIC_BADBLOCKS_LIST = 0x7F2BB702;
constexpr errcode_t EXT2_ET_MAGIC_BADBLOCKS_ITERATE = 0x7F2BB703;
constexpr errcode_t EXT2_ET_MAGIC_INODE_SCAN = 0x7F2BB704;
constexpr errcode_t EXT2_ET_MAGIC_IO_CHANNEL = 0x7F2BB705;
constexpr errcode_t EXT2_ET_MAGIC_IO_MANAGER = 0x7F2BB707;
constexpr errcode_t EXT2_ET_MAGIC_BLOCK_BITMAP = 0x7F2BB708;
constexpr errcode_t EXT2_ET_MAGIC_INODE_BITMAP = 0x7F2BB709;
constexpr errcode_t EXT2_ET_MAGIC_GENERIC_BITMAP = 0x7F2BB70A;
constexpr errcode_t EXT2_ET_MAGIC_DBLIST = 0x7F2BB70C;
constexpr errcode_t EXT2_ET_MAGIC_EXT2_FILE = 0x7F2BB70F;
constexpr errcode_t EXT2_ET_MAGIC_EXTENT_HANDLE = 0x7F2BB712;
constexpr errcode_t EXT2_ET_BAD_MAGIC = 0x7F2BB713;
constexpr errcode_t EXT2_ET_REV_TOO_HIGH = 0x7F2BB714;
// ext2fs_link and ext2fs_unlink return this before touching anything when the handle lacks
// EXT2_FLAG_RW.
constexpr errcode_t EXT2_ET_RO_FILSYS = 0x7F2BB715;
constexpr errcode_t EXT2_ET_GDESC_BAD_BLOCK_MAP = 0x7F2BB718;
constexpr errcode_t EXT2_ET_GDESC_BAD_INODE_MAP = 0x7F2BB719;
constexpr errcode_t EXT2_ET_GDESC_BAD_INODE_TABLE = 0x7F2BB71A;
constexpr errcode_t EXT2_ET_INODE_BITMAP_WRITE = 0x7F2BB71B;
constexpr errcode_t EXT2_ET_INODE_BITMAP_READ = 0x7F2BB71C;
constexpr errcode_t EXT2_ET_NEXT_INODE_READ = 0x7F2BB721;
// Raised by the directory walk for an entry shorter than 8 bytes, not a multiple of 4 long, too
// short for its name or running past the block end. The walk ends there and the current block is
// not written.
constexpr errcode_t EXT2_ET_DIR_CORRUPTED = 0x7F2BB723;
// ext2fs_link returns this when it has walked the whole directory without finding room. It does
// not grow the directory itself; that is a separate call, ext2fs_expand_dir.
constexpr errcode_t EXT2_ET_DIR_NO_SPACE = 0x7F2BB726;
constexpr errcode_t EXT2_ET_NO_INODE_BITMAP = 0x7F2BB727;
constexpr errcode_t EXT2_ET_NO_BLOCK_BITMAP = 0x7F2BB728;
constexpr errcode_t EXT2_ET_BAD_INODE_NUM = 0x7F2BB729;
constexpr errcode_t EXT2_ET_EXPAND_DIR_ERR = 0x7F2BB72B;
constexpr errcode_t EXT2_ET_TOOSMALL = 0x7F2BB72C;
constexpr errcode_t EXT2_ET_BAD_BLOCK_MARK = 0x7F2BB72D;
constexpr errcode_t EXT2_ET_BAD_INODE_MARK = 0x7F2BB730;
constexpr errcode_t EXT2_ET_BAD_IND_BLOCK = 0x7F2BB735;
constexpr errcode_t EXT2_ET_BAD_DIND_BLOCK = 0x7F2BB736;
constexpr errcode_t EXT2_ET_BAD_TIND_BLOCK = 0x7F2BB737;
constexpr errcode_t EXT2_ET_MISSING_INODE_TABLE = 0x7F2BB73B;
constexpr errcode_t EXT2_ET_CORRUPT_SUPERBLOCK = 0x7F2BB73C;
constexpr errcode_t EXT2_ET_BAD_GENERIC_MARK = 0x7F2BB73D;
constexpr errcode_t EXT2_ET_SYMLINK_LOOP = 0x7F2BB740;
constexpr errcode_t EXT2_ET_BAD_BLOCK_IN_INODE_TABLE = 0x7F2BB742;
constexpr errcode_t EXT2_ET_UNSUPP_FEATURE = 0x7F2BB743;
constexpr errcode_t EXT2_ET_RO_UNSUPP_FEATURE = 0x7F2BB744;
constexpr errcode_t EXT2_ET_NO_MEMORY = 0x7F2BB746;
constexpr errcode_t EXT2_ET_INVALID_ARGUMENT = 0x7F2BB747;
constexpr errcode_t EXT2_ET_BLOCK_ALLOC_FAIL = 0x7F2BB748;
constexpr errcode_t EXT2_ET_INODE_ALLOC_FAIL = 0x7F2BB749;
constexpr errcode_t EXT2_ET_NO_DIRECTORY = 0x7F2BB74A;
// ext2fs_lookup returns this only after a walk that ended without error, so a missing name can be
// told from an unreadable directory.
constexpr errcode_t EXT2_ET_FILE_NOT_FOUND = 0x7F2BB74C;
constexpr errcode_t EXT2_ET_FILE_RO = 0x7F2BB74D;
constexpr errcode_t EXT2_ET_DIR_EXISTS = 0x7F2BB74F;
constexpr errcode_t EXT2_ET_UNIMPLEMENTED = 0x7F2BB750;
constexpr errcode_t EXT2_ET_FILE_TOO_BIG = 0x7F2BB752;
constexpr errcode_t EXT2_ET_TOO_MANY_INODES = 0x7F2BB75B;
constexpr errcode_t EXT2_ET_RESIZE_INODE_CORRUPT = 0x7F2BB75E;
constexpr errcode_t EXT2_ET_RO_BLOCK_ITERATE = 0x7F2BB76B;
constexpr errcode_t EXT2_ET_EXTENT_HEADER_BAD = 0x7F2BB777;
constexpr errcode_t EXT2_ET_INODE_NOT_EXTENT = 0x7F2BB77B;
constexpr errcode_t EXT2_ET_EXTENT_NO_NEXT = 0x7F2BB77C;
constexpr errcode_t EXT2_ET_EXTENT_NO_PREV = 0x7F2BB77D;
constexpr errcode_t EXT2_ET_EXTENT_NO_UP = 0x7F2BB77E;
constexpr errcode_t EXT2_ET_EXTENT_NO_DOWN = 0x7F2BB77F;
constexpr errcode_t EXT2_ET_NO_CURRENT_NODE = 0x7F2BB780;
constexpr errcode_t EXT2_ET_OP_NOT_SUPPORTED = 0x7F2BB781;
constexpr errcode_t EXT2_ET_CANT_INSERT_EXTENT = 0x7F2BB782;
constexpr errcode_t EXT2_ET_CANT_SPLIT_EXTENT = 0x7F2BB783;
constexpr errcode_t EXT2_ET_EXTENT_NOT_FOUND = 0x7F2BB784;
constexpr errcode_t EXT2_ET_EXTENT_INVALID_LENGTH = 0x7F2BB786;

// Plain C runtime values a few functions return.
constexpr errcode_t EXT2_ENOMEM = 12;
// Not the same value as EXT2_ET_INVALID_ARGUMENT. ext2fs_link can return either: the other one for
// a bad name length, this one when a record length cannot be stored. A caller that tests for bad
// arguments has to check both.
constexpr errcode_t EXT2_EINVAL = 22;
constexpr errcode_t EXT2_ENOSPC = 28;
constexpr errcode_t EXT2_EOVERFLOW = 132;

// Handle flags.
enum : u32 {
    // Tested by the calls that change a directory. It equals IO_FLAG_RW in value, but that one
    // belongs to the flags of a channel's open, so the two sets must not be mixed.
    EXT2_FLAG_RW = 0x1,
    EXT2_FLAG_CHANGED = 0x2,
    EXT2_FLAG_DIRTY = 0x4,
    EXT2_FLAG_IB_DIRTY = 0x10,
    EXT2_FLAG_BB_DIRTY = 0x20,
    EXT2_FLAG_SWAP_BYTES = 0x40,
    EXT2_FLAG_MASTER_SB_ONLY = 0x200,
    EXT2_FLAG_SUPER_ONLY = 0x800,
};

// Features this library opens (always for writing).
enum : u32 {
    EXT2_LIB_FEATURE_INCOMPAT_SUPP = 0x25E,
    EXT2_LIB_FEATURE_RO_COMPAT_SUPP = 0x7B,
};

// The stride of the descriptor table in memory: group 5 starts at byte 160, and a 4096-byte block
// holds 128 descriptors.
constexpr u32 EXT2_DESC_SIZE = 32;
// As a power of two this is 65536 bytes, the size from which directory record lengths no longer
// fit plainly in 16 bits and ext2fs_get_rec_len has to decode them.
constexpr u32 EXT2_MAX_BLOCK_LOG_SIZE = 16;
constexpr u32 EXT2_SUPER_MAGIC = 0xEF53;
constexpr u32 EXT2_ROOT_INO = 2;
constexpr u32 EXT2_BAD_INO = 1;
// Used for revision 0 volumes, where ext2fs_first_ino does not read the superblock field.
constexpr u32 EXT2_GOOD_OLD_FIRST_INO = 11;
constexpr u32 EXT2_NDIR_BLOCKS = 12;
// Equal to the number of direct slots because those are 0 to 11. With 4096-byte blocks one mapping
// block holds 1024 numbers, so this slot covers logical blocks 12 to 1035, the double one 1036 to
// 1049611, and the triple one what follows.
constexpr u32 EXT2_IND_BLOCK = 12;
constexpr u32 EXT2_DIND_BLOCK = 13;
constexpr u32 EXT2_TIND_BLOCK = 14;

using Ext2Super = TARN::Ledra2::ExtSuperBlock;
using Ext2Inode = TARN::Ledra2::ExtInode;
// The 32-byte descriptor is the first half of the engine's 64-byte record; only the
// fields before bg_block_bitmap_hi exist here.
using Ext2GroupDesc = TARN::Ledra2::ExtGroupDesc;

struct struct_io_manager;
struct struct_io_channel;
struct struct_ext2_filsys;
struct ext2fs_struct_generic_bitmap;
struct ext2_struct_u32_list;
struct ext2_struct_dblist;
struct InodeCache;
typedef struct_io_manager* io_manager;
typedef struct_io_channel* io_channel;
// A pointer type, like the other handle typedefs here: const in front of it protects the pointer,
// not the record.
typedef struct_ext2_filsys* ext2_filsys;
typedef ext2fs_struct_generic_bitmap* ext2fs_generic_bitmap;
// Block and inode bitmaps are one type to the compiler, so passing one for the other builds
// without complaint. The magic given to ext2fs_make_generic_bitmap is what tells them apart.
typedef ext2fs_generic_bitmap ext2fs_block_bitmap;
typedef ext2fs_generic_bitmap ext2fs_inode_bitmap;
typedef ext2_struct_u32_list* badblocks_list;
typedef ext2_struct_dblist* ext2_dblist;

// The magic comes first so that a call can tell a wrong record by reading one field. The directory
// calls test it before they use anything else in the handle.
struct struct_ext2_filsys {
    errcode_t magic;
    io_channel io;
    u32 flags;
    char* device_name;
    Ext2Super* super;
    // In bytes. Buffers handed to the directory functions must be this long, and the channel must
    // run at the same block size, since those functions read and write one channel block at a
    // time.
    u32 blocksize;
    i32 fragsize;
    u32 group_desc_count;
    u32 desc_blocks;
    // Raw bytes with 32 per group. Go through ext2fs_group_desc: indexing this as an array of
    // Ext2GroupDesc would step by the size of the 64-byte record and land on the wrong group.
    u8* group_desc;
    u32 inode_blocks_per_group;
    ext2fs_inode_bitmap inode_map;
    ext2fs_block_bitmap block_map;
    errcode_t (*write_bitmaps)(ext2_filsys fs);
    badblocks_list badblocks;
    ext2_dblist dblist;
    u32 stride;
    Ext2Super* orig_super;
    u32 umask;
    i64 now;
    void* priv_data;
    // References to the same inode are meant to share one record here, so a change made through
    // one InodeRef is seen through the others. ext2fs_link looks in it for the inode it links.
    InodeCache* icache;
    io_channel image_io;
    u32 alloc_hint;
    api::ILog* log;
    // This hook and the next use u64 block numbers although the rest of the library mostly uses
    // blk_t, so the number returned here still has to fit in 32 bits.
    errcode_t (*get_alloc_block)(ext2_filsys fs, u64 goal, u64* ret);
    void (*block_alloc_stats)(ext2_filsys fs, u64 block, int inuse);
};

// Memory from the C runtime heap.
errcode_t ext2fs_get_mem(unsigned long size, void* out);
// out is the address of the caller's pointer variable, typed void* so that a pointer to any type
// fits. The compiler therefore cannot catch a call that passes the pointer itself.
errcode_t ext2fs_get_memzero(unsigned long size, void* out);
errcode_t ext2fs_get_array(unsigned long count, unsigned long size, void* out);
// Also takes the address of the pointer variable, as in ext2fs_free_mem(&owned), not the block to
// be freed.
void ext2fs_free_mem(void* pointer);
errcode_t ext2fs_resize_mem(unsigned long newSize, void* pointer);
// The time to stamp: the handle's now, else the C runtime clock (Unix seconds).
i64 ext2fs_now(ext2_filsys fs);

// Geometry of the open volume.
inline Ext2GroupDesc* ext2fs_group_desc(ext2_filsys fs, dgrp_t group) {
    // The group is widened before the multiplication, which would wrap in 32 bits from group 2^27
    // on. There is no range check, so group must be below group_desc_count. Writing a field past
    // byte 32 of the result would hit the next group's descriptor.
    return reinterpret_cast<Ext2GroupDesc*>(fs->group_desc + static_cast<u64>(group) * EXT2_DESC_SIZE);
}
inline u32 ext2fs_inode_size(const Ext2Super* super) {
    // Revision 0 volumes have fixed 128-byte inodes, and their superblock does not define the size
    // field.
    return super->s_rev_level == 0 ? 128u : static_cast<u32>(super->s_inode_size);
}
inline u32 ext2fs_first_ino(const Ext2Super* super) {
    return super->s_rev_level == 0 ? EXT2_GOOD_OLD_FIRST_INO : static_cast<u32>(super->s_first_ino);
}
// Whether a directory entry, a path component or a caller's id may reach ino: 1 to
// s_inodes_count, and never a reserved inode other than the root (below the first
// ordinary inode: the journal, the resize inode, the quota files...), which only the
// library's own code opens. An entry naming one is damage.
inline bool ext2fs_named_inode_ok(const Ext2Super* super, ext2_ino_t ino) {
    // Zero marks an unused directory entry, so it can never name an inode.
    if (ino == 0 || ino > super->s_inodes_count) return false;
    // The root has to be let through by name because it lies below the first ordinary inode. With
    // a first inode of 11, numbers 2, 11 and 12 pass while 8 is refused.
    return ino == EXT2_ROOT_INO || ino >= ext2fs_first_ino(super);
}
// The division is exact because block sizes are powers of two of at least 1024.
inline u32 ext2fs_descs_per_block(ext2_filsys fs) { return fs->blocksize / EXT2_DESC_SIZE; }
inline bool ext2fs_has_gdt_csum(ext2_filsys fs) {
    return (fs->super->s_feature_ro_compat & TARN::Ledra2::EXT_RO_COMPAT_GDT_CSUM) != 0;
}
inline bool ext2fs_has_meta_bg(ext2_filsys fs) {
    return (fs->super->s_feature_incompat & TARN::Ledra2::EXT_INCOMPAT_META_BG) != 0;
}
// First block of a group and the last one (the last group ends at s_blocks_count - 1).
blk_t ext2fs_group_first_block(ext2_filsys fs, dgrp_t group);
// Needed as a call of its own because the last group may be shorter than the others, so adding a
// full group size to its first block can run past the volume.
blk_t ext2fs_group_last_block(ext2_filsys fs, dgrp_t group);
dgrp_t ext2fs_group_of_blk(ext2_filsys fs, blk_t block);

// The handle (openfs.cpp, closefs.cpp).
errcode_t ext2fs_open2(const char* options, ext2_filsys* ret, api::ILog* log);
errcode_t ext2fs_flush(ext2_filsys fs, bool writeBitmaps);
errcode_t ext2fs_close(ext2_filsys fs);
void ext2fs_free(ext2_filsys fs);
errcode_t ext2fs_dup_handle(ext2_filsys src, ext2_filsys* dest);
bool ext2fs_bg_has_super(ext2_filsys fs, dgrp_t group);
u32 ext2fs_super_and_bgd_loc(ext2_filsys fs, dgrp_t group, blk_t* superBlock,
                             blk_t* oldDescBlock, blk_t* newDescBlock, u32* metaBg);
u32 ext2fs_reserve_super_and_bgd(ext2_filsys fs, dgrp_t group, ext2fs_block_bitmap bmap);
u16 ext2fs_group_desc_csum(ext2_filsys fs, dgrp_t group);
void ext2fs_group_desc_csum_set(ext2_filsys fs, dgrp_t group);
errcode_t ext2fs_set_gdt_csum(ext2_filsys fs);
// The seed lets a checksum be built up over separate pieces: the result for the first piece is the
// seed for the next.
u16 ext2fs_crc16(u16 seed, const void* data, u32 length);
errcode_t ext2fs_check_desc(ext2_filsys fs);
errcode_t ext2fs_get_num_dirs(ext2_filsys fs, ext2_ino_t* count);
// Writes the primary superblock whole at byte 1024.
errcode_t ext2fs_write_primary_superblock(ext2_filsys fs, Ext2Super* super);

// I/O channels (rwblock_io.cpp). Positive counts are blocks of the channel's block size,
// negative counts are bytes; 0 does nothing.
enum : int { IO_FLAG_RW = 1 };

// A table of functions that a back end fills in. Code above it uses the io_channel_ wrappers,
// which call straight through without testing for null, so a channel needs a manager and the entry
// being called must be set.
struct struct_io_manager {
    errcode_t magic;
    const char* name;
    errcode_t (*open)(const char* name, int flags, io_channel* channel);
    errcode_t (*close)(io_channel channel);
    errcode_t (*set_blksize)(io_channel channel, int blksize);
    // The sign of count picks the unit: with 4096-byte blocks, 2 means 8192 bytes and -1024 means
    // 1024 bytes from the start of the block. data must have room for that many bytes.
    errcode_t (*read_blk)(io_channel channel, u64 block, int count, void* data);
    errcode_t (*write_blk)(io_channel channel, u64 block, int count, const void* data);
    errcode_t (*flush)(io_channel channel);
    // Here offset is in bytes, unlike the block number in write_blk. Byte 1024 is the start of
    // block 1 with 1024-byte blocks but lies inside block 0 with 4096-byte ones.
    errcode_t (*write_byte)(io_channel channel, u64 offset, int count, const void* data);
    errcode_t (*set_option)(io_channel channel, const char* option, const char* arg);
    errcode_t (*get_stats)(io_channel channel, void** stats);
    void* reserved[6];
};

struct struct_io_channel {
    errcode_t magic;
    io_manager manager;
    char* name;
    // The unit behind block numbers and positive counts. After a change through set_blksize the
    // same block number means another place on the device.
    i32 block_size;
    void (*read_error)();
    void (*write_error)();
    i32 refcount;
    i32 flags;
    u32 reserved[14];
    api::IDeviceRWBlock* device;
    void* app_data;
    i32 sector_size;
    u32 reserved2;
    i64 cached_block;
    u32 dirty;
    u8* cache;
};

extern io_manager rwblock_io_manager;

errcode_t io_channel_set_options(io_channel channel, const char* options);
inline errcode_t io_channel_close(io_channel c) { return c->manager->close(c); }
inline errcode_t io_channel_set_blksize(io_channel c, int size) { return c->manager->set_blksize(c, size); }
inline errcode_t io_channel_read_blk(io_channel c, u64 block, int count, void* data) {
    return c->manager->read_blk(c, block, count, data);
}
// A return of 0 says the manager took the data. A manager may hold it back until io_channel_flush,
// so code that depends on order on the device must flush in between.
inline errcode_t io_channel_write_blk(io_channel c, u64 block, int count, const void* data) {
    return c->manager->write_blk(c, block, count, data);
}
inline errcode_t io_channel_flush(io_channel c) { return c->manager->flush(c); }

// Sorted u32 lists: the bad-block list (badblocks.cpp).
struct ext2_struct_u32_list {
    // num entries of list are in use out of size allocated, so num must not exceed size.
    errcode_t magic;
    u32 num;
    u32 size;
    u32* list;
    u32 badblocks_flags;
};
struct ext2_struct_u32_iterate {
    errcode_t magic;
    badblocks_list bb;
    u32 ptr;
};
typedef ext2_struct_u32_iterate* badblocks_iterate;

errcode_t ext2fs_badblocks_list_create(badblocks_list* ret, u32 size);
errcode_t ext2fs_badblocks_list_add(badblocks_list bb, blk_t block);
int ext2fs_u32_list_find(badblocks_list bb, u32 value);  // index or -1
bool ext2fs_badblocks_list_test(badblocks_list bb, blk_t block);
// Removes block from the list; false when it was not there.
bool ext2fs_badblocks_list_del(badblocks_list bb, blk_t block);
errcode_t ext2fs_badblocks_copy(badblocks_list src, badblocks_list* dest);
void ext2fs_badblocks_list_free(badblocks_list bb);
// Creates the iterator and hands it back through ret. Call ext2fs_badblocks_list_iterate with it
// until that returns false, then release it with ext2fs_badblocks_list_iterate_end.
errcode_t ext2fs_badblocks_list_iterate_begin(badblocks_list bb, badblocks_iterate* ret);
bool ext2fs_badblocks_list_iterate(badblocks_iterate iter, blk_t* block);
void ext2fs_badblocks_list_iterate_end(badblocks_iterate iter);

// Directory block lists of the resize.
struct ext2_db_entry {
    ext2_ino_t ino;
    blk_t blk;
    // The block's index within its directory, not a count. ext2fs_dir_block_iterate needs the true
    // index, because only index 0 gets the first two entries reported as dot and dot-dot.
    i64 blockcnt;
};
// count entries are in use out of size allocated. The list keeps a pointer to its handle, so the
// handle has to outlive it.
struct ext2_struct_dblist {
    errcode_t magic;
    ext2_filsys fs;
    u64 size;
    u64 count;
    int sorted;
    ext2_db_entry* list;
};
// A list made with size 0 holds 2 x the directory count + 12 entries before it grows.
errcode_t make_dblist(ext2_filsys fs, u64 size, ext2_dblist* ret);
errcode_t ext2fs_add_dir_block(ext2_dblist dblist, ext2_ino_t ino, blk_t blk, i64 blockcnt);
// A bit in the value a list callback returns. It differs from DIRENT_ABORT and BLOCK_ABORT, which
// are 2, so a callback written for one walk cannot serve another unchanged.
enum : int { DBLIST_ABORT = 1 };
typedef int (*ext2_dblist_func)(ext2_filsys fs, ext2_db_entry* entry, void* priv);
// Both walks go in block order (then inode, then index).
errcode_t ext2fs_dblist_iterate(ext2_dblist dblist, ext2_dblist_func func, void* priv);
errcode_t ext2fs_copy_dblist(ext2_dblist src, ext2_dblist* dest);
void ext2fs_free_dblist(ext2_dblist dblist);

// The inode cache (inode_cache.cpp): one reference-counted cache per handle. A record is
// its reference count, its dirty flag and then the inode image of the volume's inode size.
struct InodeRecord {
    i32 refcount;
    // Set this after changing the image: the image is plain memory and nothing else records that
    // it differs from the volume.
    u8 dirty;
    u8 pad[3];
    // The image starts right behind the header, so a record for 256-byte inodes takes 264 bytes.
    // It is only as long as the volume's inode size: with 128-byte inodes, fields past byte 128
    // lie outside the allocation.
    Ext2Inode* inode() { return reinterpret_cast<Ext2Inode*>(this + 1); }
    u8* bytes() { return reinterpret_cast<u8*>(this + 1); }
};
// The image address is computed from this size, and 8 bytes keep it aligned for the fields of the
// inode.
static_assert(sizeof(InodeRecord) == 8);

struct InodeCacheEntry {
    ext2_ino_t ino;
    // A pointer, so records stay where they are when the entry array moves. References keep the
    // record pointer for that reason; do not hold on to an InodeCacheEntry across calls that may
    // add entries.
    InodeRecord* record;
};

struct InodeCache {
    api::ILog* log;
    i32 refcount;
    InodeCacheEntry* entries;
    u32 inode_size;
    ext2_filsys fs;
    u32 count;
    u32 capacity;
    u8* block_buffer;
    u32 buffered_block;

    static InodeCache* alloc(ext2_filsys fs);
    static InodeRecord* handler(InodeCache* cache, ext2_ino_t ino);
    // The result cannot be dropped by accident. Where no one can act on it, as in the destructor
    // of InodeRef, it is cast to void.
    [[nodiscard]] static errcode_t release(InodeCache* cache, ext2_ino_t ino);
    static InodeRecord* create(InodeCache* cache, ext2_ino_t ino);
    [[nodiscard]] static errcode_t flush(InodeCache* cache, ext2_ino_t ino);
    static void free(InodeCache* cache);
    [[nodiscard]] static errcode_t read(InodeCache* cache, ext2_ino_t ino, void* image);
    [[nodiscard]] static errcode_t write(InodeCache* cache, ext2_ino_t ino, const void* image);
    // The entry of ino, or null.
    static InodeCacheEntry* find(InodeCache* cache, ext2_ino_t ino);
};

// A counted reference to one record of the handle's inode cache.
class InodeRef {
public:
    InodeRef() = default;
    explicit InodeRef(ext2_filsys fs) : m_Fs(fs) {}
    // A constructor cannot return the failure, so a failed open leaves nothing but a reference
    // that is not valid(). Test that before using inode().
    InodeRef(ext2_filsys fs, ext2_ino_t ino) : m_Fs(fs) { (void)open(ino); }
    // The members start from their defaults here, so assign sees an empty reference with nothing
    // to give back.
    InodeRef(const InodeRef& other) { assign(other); }
    InodeRef& operator=(const InodeRef& other) {
        // Assigning a reference to itself must do nothing: giving the record back first could drop
        // the last count on the very record about to be taken.
        if (this != &other) assign(other);
        return *this;
    }
    // An error from giving the record back is lost here. Code that must know about it calls
    // release() itself before the reference goes out of scope.
    ~InodeRef() { (void)release(); }

    // Takes ino's record (dropping the one held before); null when it cannot be had.
    InodeRecord* open(ext2_ino_t ino);
    // Takes a record made by InodeCache::create (already counted).
    void adopt(ext2_ino_t ino, InodeRecord* record);
    [[nodiscard]] errcode_t release();
    void assign(const InodeRef& other);
    // Changes the handle only. A record still held belongs to the cache of the handle before, so
    // release or forget it first.
    void setFs(ext2_filsys fs) { m_Fs = fs; }
    // Forgets the record without giving it back (its cache is gone).
    void forget() {
        // Clearing both fields turns the later release in the destructor into one without a
        // record, so it does not reach into a cache that is gone.
        m_Record = nullptr;
        m_Ino = 0;
    }

    ext2_filsys fs() const { return m_Fs; }
    InodeRecord* record() const { return m_Record; }
    ext2_ino_t ino() const { return m_Ino; }
    bool valid() const { return m_Record != nullptr; }
    // Calls through the record without a test, so valid() must be true. The same holds for
    // markDirty.
    Ext2Inode* inode() const { return m_Record->inode(); }
    // Const because it changes the shared record and not the reference, so other references to the
    // inode see the mark too.
    void markDirty() const { m_Record->dirty = 1; }
    [[nodiscard]] errcode_t flush() const;

private:
    ext2_filsys m_Fs = nullptr;
    InodeRecord* m_Record = nullptr;
    ext2_ino_t m_Ino = 0;
};

// Inode scans (inode_scan.cpp).
enum : u32 {
    // Each flag is a bit of its own, so they can be combined in scan_flags.
    EXT2_SF_CHK_BADBLOCKS = 0x1,
    EXT2_SF_BAD_INODE_BLK = 0x2,
    EXT2_SF_BAD_EXTRA_BYTES = 0x4,
    EXT2_SF_SKIP_MISSING_ITABLE = 0x8,
    EXT2_SF_DO_LAZY = 0x10,
};
struct ext2_struct_inode_scan;
typedef ext2_struct_inode_scan* ext2_inode_scan;
typedef errcode_t (*ext2_scan_done_func)(ext2_filsys fs, ext2_inode_scan scan, dgrp_t group,
                                         void* data);
// Keeps its position in several fields at once: the inode number, the block and group, what is
// left of each, and the place in the buffer. They have to move together, so advance a scan only
// through ext2fs_get_next_inode_full.
struct ext2_struct_inode_scan {
    errcode_t magic;
    ext2_filsys fs;
    ext2_ino_t current_inode;
    blk_t current_block;
    dgrp_t current_group;
    ext2_ino_t inodes_left;
    blk_t blocks_left;
    dgrp_t groups_left;
    blk_t inode_buffer_blocks;
    u8* inode_buffer;
    u32 inode_size;
    u8* ptr;
    u32 bytes_left;
    u8* temp_buffer;
    ext2_scan_done_func done_group;
    void* done_group_data;
    u32 bad_block_ptr;
    u32 scan_flags;
};
errcode_t ext2fs_open_inode_scan(ext2_filsys fs, ext2_inode_scan* ret);
void ext2fs_close_inode_scan(ext2_inode_scan scan);
errcode_t ext2fs_get_next_inode_full(ext2_inode_scan scan, ext2_ino_t* ino, Ext2Inode* inode);
void ext2fs_set_inode_callback(ext2_inode_scan scan, ext2_scan_done_func done, void* data);
errcode_t ext2fs_read_bb_inode(ext2_filsys fs, badblocks_list* list);
// Rewrites inode 1 so that it holds exactly the blocks of the list.
errcode_t ext2fs_update_bb_inode(ext2_filsys fs, badblocks_list list);
// Ask this before walking an inode's blocks. Device nodes and short symbolic links keep other data
// in the block array, and reading it as block numbers would lead to unrelated blocks.
bool ext2fs_inode_has_valid_blocks(ext2_filsys fs, const Ext2Inode* inode);

// Bitmaps (bitmaps.cpp, rw_bitmaps.cpp): bit n stands for number start + n.
struct ext2fs_struct_generic_bitmap {
    // For a block bitmap that starts at 1, block 9 is bit 8, the first bit of the second byte.
    // Callers pass the real number, not the bit index.
    errcode_t magic;
    ext2_filsys fs;
    u32 start;
    u32 end;
    // end bounds the numbers that exist, while this bounds the bits the array has room for. They
    // differ when the last group is short, as its bitmap on the volume still spans a full group.
    u32 real_end;
    char* description;
    u8* bitmap;
    errcode_t base_error_code;
    u32 reserved[7];
};

errcode_t ext2fs_make_generic_bitmap(errcode_t magic, ext2_filsys fs, u32 start, u32 end,
                                     u32 realEnd, const char* description, const u8* initMap,
                                     ext2fs_generic_bitmap* ret);
errcode_t ext2fs_allocate_inode_bitmap(ext2_filsys fs, const char* description,
                                       ext2fs_inode_bitmap* ret);
errcode_t ext2fs_allocate_block_bitmap(ext2_filsys fs, const char* description,
                                       ext2fs_block_bitmap* ret);
errcode_t ext2fs_copy_bitmap(ext2fs_generic_bitmap src, ext2fs_generic_bitmap* dest);
void ext2fs_free_generic_bitmap(ext2fs_generic_bitmap bitmap);
errcode_t ext2fs_resize_generic_bitmap(errcode_t magic, u32 newEnd, u32 newRealEnd,
                                       ext2fs_generic_bitmap bitmap);
int ext2fs_mark_generic_bitmap(ext2fs_generic_bitmap bitmap, u32 bit);
int ext2fs_unmark_generic_bitmap(ext2fs_generic_bitmap bitmap, u32 bit);
int ext2fs_test_generic_bitmap(ext2fs_generic_bitmap bitmap, u32 bit);
void ext2fs_mark_block_bitmap_range(ext2fs_block_bitmap bitmap, blk_t block, u32 count);
void ext2fs_unmark_block_bitmap_range(ext2fs_block_bitmap bitmap, blk_t block, u32 count);
int ext2fs_test_block_bitmap_range(ext2fs_block_bitmap bitmap, blk_t block, u32 count);
int ext2fs_test_clear_generic_bitmap_range(ext2fs_generic_bitmap bitmap, u32 first, u32 count);
bool mem_is_zero(const u8* bytes, u32 length);
// Bits the array holds (start to real end).
u64 array_capacity_bits(ext2fs_generic_bitmap map);

errcode_t read_bitmaps(ext2_filsys fs, bool inodes, bool blocks);
errcode_t write_bitmaps(ext2_filsys fs, bool inodes, bool blocks);
errcode_t ext2fs_write_bitmaps(ext2_filsys fs);
errcode_t ext2fs_read_bitmaps(ext2_filsys fs);
// read_bitmaps takes two bools in the order inodes, blocks. A swapped pair would compile and read
// the wrong bitmap, so prefer these wrappers.
inline errcode_t ext2fs_read_inode_bitmap(ext2_filsys fs) { return read_bitmaps(fs, true, false); }
inline errcode_t ext2fs_read_block_bitmap(ext2_filsys fs) { return read_bitmaps(fs, false, true); }
const u8* ext2fs_get_block_bitmap_bits(ext2_filsys fs, u8* copy, u32* start, u32* end);

// Allocation (alloc.cpp, alloc_stats.cpp, alloc_tables.cpp).
void check_block_uninit(ext2_filsys fs, ext2fs_block_bitmap map, dgrp_t group);
void check_inode_uninit(ext2_filsys fs, ext2fs_inode_bitmap map, dgrp_t group);
errcode_t ext2fs_new_inode(ext2_filsys fs, ext2_ino_t dir, int mode, ext2fs_inode_bitmap map,
                           ext2_ino_t* ret);
errcode_t ext2fs_new_block(ext2_filsys fs, blk_t goal, ext2fs_block_bitmap map, blk_t* ret);
errcode_t ext2fs_alloc_block(ext2_filsys fs, blk_t goal, u8* blockBuf, blk_t* ret);
errcode_t ext2fs_get_free_blocks(ext2_filsys fs, blk_t start, blk_t finish, int num,
                                 ext2fs_block_bitmap map, blk_t* ret);
void ext2fs_inode_alloc_stats2(ext2_filsys fs, ext2_ino_t ino, int inuse, int isdir);
void ext2fs_block_alloc_stats(ext2_filsys fs, blk_t block, int inuse);
void ext2fs_block_alloc_stats_range(ext2_filsys fs, blk_t block, i64 count);
errcode_t ext2fs_iblk_add_blocks(ext2_filsys fs, Ext2Inode* inode, u64 count);
errcode_t ext2fs_iblk_sub_blocks(ext2_filsys fs, Ext2Inode* inode, u64 count);
errcode_t ext2fs_iblk_set(ext2_filsys fs, Ext2Inode* inode, u64 count);
errcode_t ext2fs_allocate_group_table(ext2_filsys fs, dgrp_t group, ext2fs_block_bitmap bmap);

// Truncation (truncate.cpp): frees the blocks from the first logical block on; the image
// changes in memory only.
struct ext2_extent_handle;
typedef ext2_extent_handle* ext2_extent_handle_t;
errcode_t ext2fs_inode_trunc(ext2_filsys fs, InodeRef& inode, blk_t first, ext2_extent_handle_t handle);
bool ext2fs_inode_trunc_ind(ext2_filsys fs, Ext2Inode* inode, le32* slot, u64 first, u32 apb, int level,
                            errcode_t* rc);

// Block iteration and mapping (block_iterate.cpp, bmap.cpp).
enum : int {
    // Bits a block callback returns. DIRENT_CHANGED has the same value but another meaning: there
    // the entries changed, here the block number did. ext2fs_process_dir_block therefore
    // translates and never passes a directory callback's result on.
    BLOCK_CHANGED = 1,
    BLOCK_ABORT = 2,
    BLOCK_ERROR = 4,
};
enum : int {
    BLOCK_FLAG_APPEND = 0x1,
    BLOCK_FLAG_DEPTH_TRAVERSE = 0x2,
    BLOCK_FLAG_DATA_ONLY = 0x4,
    // Concerns the block numbers, not the contents. The directory walk passes it and still writes
    // changed directory blocks, through the channel.
    BLOCK_FLAG_READ_ONLY = 0x8,
    BLOCK_FLAG_NO_LARGE = 0x1000,
};
enum : i64 {
    // Data blocks are counted from 0 upwards, so negative values are free to mark the blocks that
    // hold the mapping. A callback that wants data only can test for a count below 0.
    BLOCK_COUNT_IND = -1,
    BLOCK_COUNT_DIND = -2,
    BLOCK_COUNT_TIND = -3,
    BLOCK_COUNT_TRANSLATOR = -4,
};
// blocknr is a pointer so that a callback can put another number there and return BLOCK_CHANGED.
// refBlock and refOffset tell where the number is stored; the directory callback ignores them,
// which is why it can be called directly with zeros.
typedef int (*ext2_block_func)(ext2_filsys fs, blk_t* blocknr, i64 blockcnt, blk_t refBlock,
                               int refOffset, void* priv);
errcode_t ext2fs_block_iterate2(ext2_filsys fs, InodeRef& inode, int flags, u8* blockBuf,
                                ext2_block_func func, void* priv);
errcode_t ext2fs_bmap(ext2_filsys fs, ext2_ino_t ino, Ext2Inode* inode, u8* blockBuf, int flags,
                      u64 block, u64* physical);
enum : int { BMAP_ALLOC = 1 };
errcode_t ext2fs_map_blocks(ext2_filsys fs, InodeRef& inode, ext2_extent_handle_t handle, int flags,
                            blk_t block, u32 count, blk_t* physical, u32* length, int* allocated);
errcode_t ext2fs_read_ind_block(ext2_filsys fs, blk_t block, void* buffer);
errcode_t ext2fs_write_ind_block(ext2_filsys fs, blk_t block, const void* buffer);

// Extent handles (extent.cpp).
enum : u32 {
    EXT2_EXTENT_FLAGS_LEAF = 0x1,
    EXT2_EXTENT_FLAGS_UNINIT = 0x2,
    EXT2_EXTENT_FLAGS_SECOND_VISIT = 0x4,
};
enum : int {
    EXT2_EXTENT_CURRENT = 0,
    EXT2_EXTENT_ROOT = 1,
    EXT2_EXTENT_LAST_LEAF = 2,
    EXT2_EXTENT_FIRST_SIB = 3,
    EXT2_EXTENT_LAST_SIB = 4,
    EXT2_EXTENT_NEXT_SIB = 5,
    EXT2_EXTENT_PREV_SIB = 6,
    EXT2_EXTENT_NEXT_LEAF = 7,
    EXT2_EXTENT_PREV_LEAF = 8,
    EXT2_EXTENT_NEXT = 9,
    EXT2_EXTENT_PREV = 10,
    EXT2_EXTENT_UP = 11,
    EXT2_EXTENT_DOWN = 12,
    EXT2_EXTENT_DOWN_AND_LAST = 13,
    // The operations 0 to 13 fit in four bits, so this mask separates the move from further bits
    // set in the same value.
    EXT2_EXTENT_MOVE_MASK = 0xF,
};
enum : int {
    EXT2_EXTENT_INSERT_AFTER = 0x1,
    EXT2_EXTENT_INSERT_NOSPLIT = 0x2,
    // Shares the value 1 with EXT2_EXTENT_INSERT_AFTER and EXT2_EXTENT_SET_BMAP_UNINIT. Each
    // belongs to the flags argument of its own function, so a flag passed to the wrong call is
    // silently taken as another.
    EXT2_EXTENT_DELETE_KEEP_EMPTY = 0x1,
    EXT2_EXTENT_SET_BMAP_UNINIT = 0x1,
};
constexpr u32 EXT_INIT_MAX_LEN = 32768;
// One less than the other limit because both kinds share a 16-bit length on the volume. Values up
// to 32768 are initialized lengths and larger ones mean uninitialized: 32769 is length 1 and 65535
// is length 32767.
constexpr u32 EXT_UNINIT_MAX_LEN = 32767;
constexpr u32 EXT2_MAX_EXTENT_DEPTH = 5;

// The decoded form of an extent. Logical 100, physical 5000 and length 8 cover logical blocks 100
// to 107, and logical block 103 lies at physical 5003.
struct ext2fs_extent {
    u64 e_pblk;
    u64 e_lblk;
    u32 e_len;
    u32 e_flags;
};
struct ext2_extent_info {
    int curr_entry;
    int curr_level;
    int num_entries;
    int max_entries;
    int max_depth;
    int bytes_avail;
    u64 max_lblk;
    u64 max_pblk;
    u32 max_len;
    u32 max_uninit_len;
};
struct extent_path {
    u8* buf;
    int entries;
    int max_entries;
    int left;
    int visit_num;
    int flags;
    u64 end_blk;
    u8* curr;
};
struct ext2_extent_handle {
    errcode_t magic;
    ext2_filsys fs;
    ext2_ino_t ino;
    InodeRecord* record;
    u32 type;
    int level;
    int max_depth;
    extent_path* path;
};

errcode_t ext2fs_extent_open(ext2_filsys fs, ext2_ino_t ino, ext2_extent_handle_t* ret);
void ext2fs_extent_free(ext2_extent_handle_t handle);
errcode_t ext2fs_extent_get(ext2_extent_handle_t handle, int op, ext2fs_extent* extent);
errcode_t ext2fs_extent_goto2(ext2_extent_handle_t handle, int leafLevel, u64 block);
// Leaf level 0 means going all the way down to the entry that maps the block, not stopping at an
// index level.
inline errcode_t ext2fs_extent_goto(ext2_extent_handle_t handle, u64 block) {
    return ext2fs_extent_goto2(handle, 0, block);
}
errcode_t ext2fs_extent_replace(ext2_extent_handle_t handle, int flags, ext2fs_extent* extent);
errcode_t ext2fs_extent_insert(ext2_extent_handle_t handle, int flags, ext2fs_extent* extent);
errcode_t ext2fs_extent_delete(ext2_extent_handle_t handle, int flags);
errcode_t ext2fs_extent_set_bmap(ext2_extent_handle_t handle, u64 logical, u64 physical, int flags);
// An index entry repeats the first logical block of the node below it. After a change to the first
// entry of a node the levels above are stale until this has run, and searches would go astray.
errcode_t ext2fs_extent_fix_parents(ext2_extent_handle_t handle);
errcode_t ext2fs_extent_header_verify(const void* node, u32 size);
errcode_t ext2fs_extent_get_info(ext2_extent_handle_t handle, ext2_extent_info* info);

// Files (fileio.cpp).
enum : u32 {
    EXT2_FILE_WRITE = 0x1,
    EXT2_FILE_CREATE = 0x2,
    // Covers the bits a caller may pass to open. EXT2_FILE_BUF_VALID is kept outside it, so a
    // caller's flags masked with this cannot claim a valid buffer.
    EXT2_FILE_MASK = 0xFF,
    EXT2_FILE_BUF_VALID = 0x2000,
};
struct ext2_file {
    errcode_t magic;
    ext2_filsys fs;
    ext2_ino_t ino;
    InodeRecord* record;
    u32 flags;
    // In bytes. With 4096-byte blocks, position 10000 lies in logical block 2 at offset 1808.
    u64 pos;
    blk_t blockno;
    blk_t physblock;
    u8* buf;
    ext2_extent_handle_t extent;
};
typedef ext2_file* ext2_file_t;
errcode_t ext2fs_file_open2(ext2_filsys fs, ext2_ino_t ino, Ext2Inode** inode, int flags, ext2_file_t* ret);
errcode_t ext2fs_file_close(ext2_file_t file);
// A read may deliver less than wanted, for instance at the end of the file, so go by got and not
// by a return of 0 alone.
errcode_t ext2fs_file_read(ext2_file_t file, u32 wanted, void* buf, u32* got);
errcode_t ext2fs_file_write(ext2_file_t file, u32 nbytes, const void* buf, u32* written);
errcode_t ext2fs_file_set_size2(ext2_file_t file, u64 size, bool zeroTail);
inline u64 ext2fs_inode_size_of(const Ext2Inode* inode) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // A high half of 1 with a low half of 0 gives 4 GiB.
    return (static_cast<u64>(inode->i_size_high) << 32) | inode->i_size_lo;
}

// Directories (dir_iterate.cpp, link.cpp, mkdir.cpp, namei.cpp).
using Ext2DirEntry = TARN::Ledra2::ExtDirEntry;
enum : int {
    // Three sets share this enum and overlap in value: options for a walk, the entry kinds given
    // to a callback, and the bits it returns. A value only makes sense in its own place.
    DIRENT_FLAG_INCLUDE_EMPTY = 0x1,
    DIRENT_FLAG_INCLUDE_REMOVED = 0x2,
    DIRENT_DOT_FILE = 1,
    DIRENT_DOT_DOT_FILE = 2,
    DIRENT_OTHER_FILE = 3,
    DIRENT_DELETED_FILE = 4,
    // Return this after editing an entry in place. Without it the block is not written and the
    // next read into the buffer wipes out the edit.
    DIRENT_CHANGED = 1,
    DIRENT_ABORT = 2,
};
enum : int {
    EXT2_FT_REG_FILE = 1,
    EXT2_FT_DIR = 2,
    EXT2_FT_CHRDEV = 3,
    EXT2_FT_BLKDEV = 4,
    EXT2_FT_FIFO = 5,
    EXT2_FT_SOCK = 6,
    // The types must stay within 0 to 7, because ext2fs_link keeps only the low three bits. It
    // stores 0 when the volume lacks the file type feature.
    EXT2_FT_SYMLINK = 7,
};
// dirent points into buf, which is reused for the next block, so copy what is needed after the
// call returns. The name follows the fixed part of the entry and has no terminator.
typedef int (*ext2_dir_func2)(ext2_ino_t dir, int entry, Ext2DirEntry* dirent, int offset, int blocksize,
                              u8* buf, void* priv);
typedef int (*ext2_dir_func)(Ext2DirEntry* dirent, int offset, int blocksize, u8* buf, void* priv);
// Always returns 0 and does not judge the length, so check the result against the block before
// stepping by it.
errcode_t ext2fs_get_rec_len(ext2_filsys fs, const Ext2DirEntry* dirent, u32* len);
errcode_t ext2fs_set_rec_len(ext2_filsys fs, u32 len, Ext2DirEntry* dirent);
bool ext2fs_validate_entry(ext2_filsys fs, const u8* buf, u32 offset, u32 finalOffset);
int ext2fs_process_dir_block(ext2_filsys fs, blk_t* blocknr, i64 blockcnt, blk_t refBlock, int refOffset, void* priv);
errcode_t ext2fs_dir_iterate2(ext2_filsys fs, InodeRef& dir, int flags, u8* blockBuf, ext2_dir_func2 func,
                              void* priv);
errcode_t ext2fs_dir_iterate(ext2_filsys fs, InodeRef& dir, int flags, u8* blockBuf, ext2_dir_func func,
                             void* priv);
// buf may be null, in which case the walk allocates its own block. ino is written only when the
// name is found.
errcode_t ext2fs_lookup(ext2_filsys fs, InodeRef& dir, const char* name, int namelen, u8* buf, ext2_ino_t* ino);
// Adds the entry but does not raise the inode's link count, and does not notice when the name is
// already there. The caller has to handle both.
errcode_t ext2fs_link(ext2_filsys fs, InodeRef& dir, const char* name, int namelen, ext2_ino_t ino, int filetype);
// Removes the entry only: the inode, its link count and its blocks stay as they are.
errcode_t ext2fs_unlink(ext2_filsys fs, InodeRef& dir, const char* name, int namelen);
errcode_t ext2fs_mkdir(ext2_filsys fs, InodeRef& parent, ext2_ino_t inum, const char* name, int namelen);
errcode_t ext2fs_expand_dir(ext2_filsys fs, InodeRef& dir);
errcode_t ext2fs_new_dir_block(ext2_filsys fs, ext2_ino_t dirIno, ext2_ino_t parentIno, u8** block);
// linkCount travels through this call and open_namei, which can lead into each other when a link's
// target contains further links. Pass the count on, or a loop of links has nothing to stop it.
errcode_t follow_link(ext2_filsys fs, ext2_ino_t root, ext2_ino_t dir, ext2_ino_t inode, int linkCount, u8* buf,
                      ext2_ino_t* resInode);
errcode_t open_namei(ext2_filsys fs, ext2_ino_t root, ext2_ino_t base, const char* path, u32 pathlen, bool follow,
                     int linkCount, u8* buf, ext2_ino_t* resInode);
errcode_t ext2fs_namei(ext2_filsys fs, ext2_ino_t root, ext2_ino_t inode, ext2_ino_t* resInode);
// One directory block of dir (index blockcnt) through func; stopped tells a callback's stop.
errcode_t ext2fs_dir_block_iterate(ext2_filsys fs, ext2_ino_t dir, blk_t block, i64 blockcnt, int flags, u8* buf,
                                   ext2_dir_func2 func, void* priv, bool* stopped);
// Every entry of every block of a directory block list.
errcode_t ext2fs_dblist_dir_iterate(ext2_dblist dblist, int flags, u8* blockBuf, ext2_dir_func2 func, void* priv);

// In-place sort of count records of size bytes.
void ext2fs_sort(void* base, u32 count, u32 size, int (*compare)(const void*, const void*));

// Translation tables of the resize (resize_extent.cpp): old -> new runs; 0 = not moved.
struct ext2_extent_entry {
    // A run of 8 from old 100 to new 500 sends 103 to 503.
    u32 old_loc;
    u32 new_loc;
    u32 size;
};
struct resize_extent_table {
    ext2_extent_entry* list;
    u32 num;
    u32 size;
    u32 cursor;
    int sorted;
};
typedef resize_extent_table* ext2_extent_table;
errcode_t ext2fs_create_extent_table(ext2_extent_table* ret, u32 size);
void ext2fs_free_extent_table(ext2_extent_table table);
errcode_t ext2fs_add_extent_entry(ext2_extent_table table, u32 old_loc, u32 new_loc);
// Since 0 stands for not moved, the caller must keep the old number then and not store the result.
u32 ext2fs_extent_translate(ext2_extent_table table, u32 old_loc);

// Volume resize (resize2fs.cpp).
struct ext2_resize_struct;
typedef ext2_resize_struct* ext2_resize_t;
// pass is one of the E2_RSZ values below, and current counts towards max within that pass only.
typedef errcode_t (*resize_progress_func)(ext2_resize_t rfs, int pass, u32 current, u32 max);
enum : int {
    E2_RSZ_EXTEND_ITABLE_PASS = 1,
    E2_RSZ_BLOCK_RELOC_PASS = 2,
    E2_RSZ_INODE_SCAN_PASS = 3,
    E2_RSZ_INODE_REF_UPD_PASS = 4,
    E2_RSZ_MOVE_ITABLE_PASS = 5,
};
struct ext2_resize_struct {
    // Both layouts are needed at once: data is found by the old handle's geometry and placed by
    // the new one's. Check which of the two a group or block number belongs to before using it.
    ext2_filsys old_fs;
    ext2_filsys new_fs;
    ext2fs_block_bitmap reserve_blocks;  // blocks moved data must not take
    ext2fs_block_bitmap move_blocks;     // blocks whose contents move
    ext2_extent_table bmap;              // block translation
    ext2_extent_table imap;              // inode translation
    u32 flags;
    u8* itable_buf;                      // inode_blocks_per_group blocks
    blk_t new_blk;                       // cursor of get_new_block
    // Goes with new_blk: the search for a free block first spares blocks of the old layout, whose
    // contents may still be needed, and takes them only in state 2.
    int alloc_state;                     // 1 avoid blocks used in the old layout, 2 any free block
    resize_progress_func progress;
    void* prog_data;
};
errcode_t resize_fs(ext2_filsys fs, u32* new_size, resize_progress_func progress, void* prog_data);
u32 calculate_minimum_resize_size(ext2_filsys fs);
errcode_t ext2fs_calculate_summary_stats(ext2_filsys fs);
errcode_t ext2fs_create_resize_inode(ext2_filsys fs);

// The on-disk ext inode: the 128-byte base record, the extra fields after it, and the
// pure functions over one record buffer (checksum, times, device numbers, allocated
// blocks, the object information out and in). The record is s_inode_size bytes; every
// field past byte 128 exists only where the validated i_extra_isize covers it.
//
// The inode object (extinode.h) keeps one record buffer and calls these; keeping them
// free of the object lets tests check them over records that debugfs wrote.
#pragma once

#include "tarn/objects.h"
#include "tarn/types.h"

namespace TARN::Ledra2 {

// Bytes 0 to 127 of every inode.
struct ExtInode {
    le16 i_mode;
    le16 i_uid;
    le32 i_size_lo;
    le32 i_atime;
    le32 i_ctime;
    le32 i_mtime;
    le32 i_dtime;
    le16 i_gid;
    le16 i_links_count;
    le32 i_blocks_lo;
    le32 i_flags;
    le32 osd1;
    le32 i_block[15];
    le32 i_generation;
    le32 i_file_acl_lo;
    le32 i_size_high;
    le32 i_obso_faddr;
    le16 l_i_blocks_high;
    le16 l_i_file_acl_high;
    le16 l_i_uid_high;
    le16 l_i_gid_high;
    le16 l_i_checksum_lo;
    le16 l_i_reserved;
};
static_assert(sizeof(ExtInode) == 128);
static_assert(offsetof(ExtInode, i_links_count) == 0x1A);
static_assert(offsetof(ExtInode, i_flags) == 0x20);
static_assert(offsetof(ExtInode, i_block) == 0x28);
static_assert(offsetof(ExtInode, i_generation) == 0x64);
static_assert(offsetof(ExtInode, i_file_acl_lo) == 0x68);
static_assert(offsetof(ExtInode, i_size_high) == 0x6C);
static_assert(offsetof(ExtInode, l_i_blocks_high) == 0x74);
static_assert(offsetof(ExtInode, l_i_uid_high) == 0x78);
static_assert(offsetof(ExtInode, l_i_checksum_lo) == 0x7C);

// The extra fields from byte 128 on; i_extra_isize counts the bytes of them in use.
struct ExtInodeExtra {
    le16 i_extra_isize;
    le16 i_checksum_hi;
    le32 i_ctime_extra;
    le32 i_mtime_extra;
    le32 i_atime_extra;
    le32 i_crtime;
    le32 i_crtime_extra;
    le32 i_version_hi;
    le32 i_projid;
};
static_assert(sizeof(ExtInodeExtra) == 32);
static_assert(offsetof(ExtInodeExtra, i_checksum_hi) == 0x82 - 0x80);
static_assert(offsetof(ExtInodeExtra, i_crtime) == 0x90 - 0x80);

constexpr u32 kInodeBaseSize = 128;
constexpr u32 kInodeBlockBytes = 60;  // i_block
// i_checksum_hi ends 4 bytes into the extra fields.
constexpr u32 kExtraChecksumHiEnd = offsetof(ExtInodeExtra, i_checksum_hi) + 2;
// Where each time's extra word (and i_crtime) ends: an inode has it when i_extra_isize
// reaches that far.
constexpr u32 kExtraCtimeEnd = offsetof(ExtInodeExtra, i_ctime_extra) + 4;
constexpr u32 kExtraMtimeEnd = offsetof(ExtInodeExtra, i_mtime_extra) + 4;
constexpr u32 kExtraAtimeEnd = offsetof(ExtInodeExtra, i_atime_extra) + 4;
constexpr u32 kExtraCrtimeEnd = offsetof(ExtInodeExtra, i_crtime) + 4;
constexpr u32 kExtraCrtimeExtraEnd = offsetof(ExtInodeExtra, i_crtime_extra) + 4;

// File types (i_mode & 0xF000).
enum : u16 {
    EXT_S_IFMT = 0xF000,
    EXT_S_IFIFO = 0x1000,
    EXT_S_IFCHR = 0x2000,
    EXT_S_IFDIR = 0x4000,
    EXT_S_IFBLK = 0x6000,
    EXT_S_IFREG = 0x8000,
    EXT_S_IFLNK = 0xA000,
    EXT_S_IFSOCK = 0xC000,
    EXT_S_WRITE_BITS = 0x92,  // owner, group and other write
};

// Inode flags (i_flags) this engine tests or sets; other bits stay as on disk.
enum : u32 {
    EXT4_ENCRYPT_FL = 0x800,
    EXT4_INDEX_FL = 0x1000,
    EXT4_HUGE_FILE_FL = 0x40000,
    EXT4_EXTENTS_FL = 0x80000,
    EXT4_INLINE_DATA_FL = 0x10000000,
};

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr u64 kNtEpochOffset = 116444736000000000ull;

// What the record functions need to know of the volume.
struct InodeGeometry {
    u32 inodeSize;  // record bytes, at least 128
    u32 blockSize;
    bool ext4;  // the volume counts as ext4 (allocated-block unit, see below)
};

inline ExtInode* AsInode(void* record) {
    return static_cast<ExtInode*>(record);
}
inline const ExtInode* AsInode(const void* record) {
    return static_cast<const ExtInode*>(record);
}

// The validated size of the extra fields. False when the record has no usable extra
// area: a 128-byte record, or an i_extra_isize that is not a multiple of 4 or that
// passes the record's end.
bool InodeExtraSize(const void* record, u32 inodeSize, u32* extraSize);
// The extra fields, or null when the validated extra size does not reach end bytes.
ExtInodeExtra* InodeExtra(void* record, u32 inodeSize, u32 end);

u64 InodeGetSize(const void* record);
void InodeSetSize(void* record, u64 size);
u32 InodeGetUid(const void* record);
u32 InodeGetGid(const void* record);
void InodeSetUid(void* record, u32 uid);
void InodeSetGid(void* record, u32 gid);
// True when the inode has no data blocks: inline data, a device, or a symbolic link
// shorter than the 60 bytes of i_block.
bool InodeIsResident(const void* record);

// File-system blocks charged to the inode. i_blocks counts 512-byte sectors, except on
// an ext4 volume for an inode with HUGE_FILE, where it counts file-system blocks.
u64 InodeGetAllocatedBlocks(const void* record, const InodeGeometry& geometry);
void InodeSetAllocatedBlocks(void* record, const InodeGeometry& geometry, u64 blocks);

// Times: unsigned 32-bit Unix seconds to 100-ns units since 1601 and back; a time at or
// before 1970 is stored as 0, later ones are cut to 32 bits.
constexpr u64 UnixTimeToNt(u32 seconds) {
    return static_cast<u64>(seconds) * 10000000ull + kNtEpochOffset;
}
u32 NtTimeToUnix(u64 time);

// A time with its extra word, as Linux stores them where the inode has room: the low two
// bits of the extra word extend the signed 32-bit seconds by multiples of 2^32, the upper
// 30 bits hold nanoseconds. Without an extra word (null) the seconds are signed, as Linux
// and e2fsprogs read them: 0x80000000 is 1901-12-13, a 1960 time is negative.
u64 InodeTimeToNt(u32 seconds, const le32* extra);
void InodeTimeFromNt(u64 time, le32* seconds, le32* extra);

// The device number of a character or block device from i_block: the old encoding in
// the first word (minor byte 0, major byte 1) when it is not 0, else the new encoding in
// the second. The result packs (minor & 0xFF) | major << 8 | (minor & ~0xFF) << 12.
u32 InodeDecodeRdev(const void* record);
constexpr u32 PackRdev(u32 major, u32 minor) {
    return (minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12);
}

// Inode checksum of METADATA_CSUM volumes. The per-inode seed continues the volume's
// checksum seed over the inode number and the generation (both 4 bytes little-endian);
// the checksum is CRC-32C from that seed over the whole record with the checksum fields
// taken as 0. Its low half is l_i_checksum_lo; the high half is i_checksum_hi where the
// extra fields reach it, else it is not stored.
u32 InodeChecksumSeed(u32 volumeSeed, u32 inodeNumber, u32 generation);
u32 InodeComputeChecksum(u32 inodeSeed, const void* record, u32 inodeSize);
void InodeStoreChecksum(u32 inodeSeed, void* record, u32 inodeSize);
bool InodeChecksumMatches(u32 inodeSeed, const void* record, u32 inodeSize);

// The has-attributes test: an attribute block, or an in-inode area that starts with the
// attribute magic.
bool InodeHasEa(const void* record, u32 inodeSize);

// The object information of an inode (the caller has zeroed the record or wants the
// named fields overwritten).
void InodeFillInfo(const void* record, const InodeGeometry& geometry, u64 inodeNumber,
                   ObjectInfo* info);
// Applies the fields the mask selects, in the order owner, read-only, creation, write,
// change and access time. The size bit is the file object's business. The creation time
// goes to i_crtime and is dropped by an inode without room for it.
void InodeApplyInfo(void* record, u32 inodeSize, u16 umask, const ObjectInfo* info, u32 mask);

}  // namespace TARN::Ledra2

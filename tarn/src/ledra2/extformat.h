// The ext2/ext3/ext4 superblock and group descriptor as they lie on disk (little-endian),
// with the feature bits the driver knows.
#pragma once

#include <cstddef>

#include "tarn/types.h"

namespace TARN::Ledra2 {

// 1024 bytes at byte offset 1024 of the volume.
struct ExtSuperBlock {
    le32 s_inodes_count;          // 0x00
    le32 s_blocks_count_lo;       // 0x04
    le32 s_r_blocks_count_lo;     // 0x08
    le32 s_free_blocks_count_lo;  // 0x0C
    le32 s_free_inodes_count;     // 0x10
    le32 s_first_data_block;      // 0x14
    le32 s_log_block_size;        // 0x18
    le32 s_log_cluster_size;      // 0x1C
    le32 s_blocks_per_group;      // 0x20
    le32 s_clusters_per_group;    // 0x24
    le32 s_inodes_per_group;      // 0x28
    le32 s_mtime;                 // 0x2C
    le32 s_wtime;                 // 0x30
    le16 s_mnt_count;             // 0x34
    le16 s_max_mnt_count;         // 0x36
    le16 s_magic;                 // 0x38
    le16 s_state;                 // 0x3A
    le16 s_errors;                // 0x3C
    le16 s_minor_rev_level;       // 0x3E
    le32 s_lastcheck;             // 0x40
    le32 s_checkinterval;         // 0x44
    le32 s_creator_os;            // 0x48
    le32 s_rev_level;             // 0x4C
    le16 s_def_resuid;            // 0x50
    le16 s_def_resgid;            // 0x52
    le32 s_first_ino;             // 0x54
    le16 s_inode_size;            // 0x58
    le16 s_block_group_nr;        // 0x5A
    le32 s_feature_compat;        // 0x5C
    le32 s_feature_incompat;      // 0x60
    le32 s_feature_ro_compat;     // 0x64
    u8 s_uuid[16];                // 0x68
    u8 s_volume_name[16];         // 0x78
    u8 s_last_mounted[64];        // 0x88
    le32 s_algorithm_usage_bitmap;  // 0xC8
    u8 s_prealloc_blocks;         // 0xCC
    u8 s_prealloc_dir_blocks;     // 0xCD
    le16 s_reserved_gdt_blocks;   // 0xCE
    u8 s_journal_uuid[16];        // 0xD0
    le32 s_journal_inum;          // 0xE0
    le32 s_journal_dev;           // 0xE4
    le32 s_last_orphan;           // 0xE8
    le32 s_hash_seed[4];          // 0xEC
    u8 s_def_hash_version;        // 0xFC
    u8 s_jnl_backup_type;         // 0xFD
    le16 s_desc_size;             // 0xFE
    le32 s_default_mount_opts;    // 0x100
    le32 s_first_meta_bg;         // 0x104
    le32 s_mkfs_time;             // 0x108
    le32 s_jnl_blocks[17];        // 0x10C
    le32 s_blocks_count_hi;       // 0x150
    le32 s_r_blocks_count_hi;     // 0x154
    le32 s_free_blocks_count_hi;  // 0x158
    le16 s_min_extra_isize;       // 0x15C
    le16 s_want_extra_isize;      // 0x15E
    le32 s_flags;                 // 0x160
    le16 s_raid_stride;           // 0x164
    le16 s_mmp_interval;          // 0x166
    le64 s_mmp_block;             // 0x168
    le32 s_raid_stripe_width;     // 0x170
    u8 s_log_groups_per_flex;     // 0x174
    u8 s_checksum_type;           // 0x175
    le16 s_reserved_pad;          // 0x176
    le64 s_kbytes_written;        // 0x178
    u8 s_snapshot_and_errors[0x200 - 0x180];  // 0x180: snapshot and error records
    u8 s_mount_opts[64];          // 0x200
    le32 s_usr_quota_inum;        // 0x240
    le32 s_grp_quota_inum;        // 0x244
    le32 s_overhead_clusters;     // 0x248
    le32 s_backup_bgs[2];         // 0x24C
    u8 s_encrypt_algos[4];        // 0x254
    u8 s_encrypt_pw_salt[16];     // 0x258
    le32 s_lpf_ino;               // 0x268
    le32 s_prj_quota_inum;        // 0x26C
    le32 s_checksum_seed;         // 0x270
    u8 s_times_hi_and_error_codes[0x27C - 0x274];  // 0x274
    le16 s_encoding;              // 0x27C
    le16 s_encoding_flags;        // 0x27E
    le32 s_orphan_file_inum;      // 0x280
    u8 s_reserved[0x3FC - 0x284];  // 0x284
    le32 s_checksum;              // 0x3FC: CRC-32C of bytes 0..0x3FB
};
static_assert(sizeof(ExtSuperBlock) == 1024);
static_assert(offsetof(ExtSuperBlock, s_magic) == 0x38);
static_assert(offsetof(ExtSuperBlock, s_first_ino) == 0x54);
static_assert(offsetof(ExtSuperBlock, s_feature_compat) == 0x5C);
static_assert(offsetof(ExtSuperBlock, s_uuid) == 0x68);
static_assert(offsetof(ExtSuperBlock, s_journal_inum) == 0xE0);
static_assert(offsetof(ExtSuperBlock, s_hash_seed) == 0xEC);
static_assert(offsetof(ExtSuperBlock, s_desc_size) == 0xFE);
static_assert(offsetof(ExtSuperBlock, s_blocks_count_hi) == 0x150);
static_assert(offsetof(ExtSuperBlock, s_free_blocks_count_hi) == 0x158);
static_assert(offsetof(ExtSuperBlock, s_checksum_seed) == 0x270);
static_assert(offsetof(ExtSuperBlock, s_orphan_file_inum) == 0x280);
static_assert(offsetof(ExtSuperBlock, s_checksum) == 0x3FC);

// One group descriptor: the first 32 bytes always, the high halves only in descriptors
// of more than 32 bytes (64BIT volumes).
struct ExtGroupDesc {
    le32 bg_block_bitmap_lo;       // 0x00
    le32 bg_inode_bitmap_lo;       // 0x04
    le32 bg_inode_table_lo;        // 0x08
    le16 bg_free_blocks_count_lo;  // 0x0C
    le16 bg_free_inodes_count_lo;  // 0x0E
    le16 bg_used_dirs_count_lo;    // 0x10
    le16 bg_flags;                 // 0x12
    le32 bg_exclude_bitmap_lo;     // 0x14
    le16 bg_block_bitmap_csum_lo;  // 0x18
    le16 bg_inode_bitmap_csum_lo;  // 0x1A
    le16 bg_itable_unused_lo;      // 0x1C
    le16 bg_checksum;              // 0x1E
    le32 bg_block_bitmap_hi;       // 0x20
    le32 bg_inode_bitmap_hi;       // 0x24
    le32 bg_inode_table_hi;        // 0x28
    le16 bg_free_blocks_count_hi;  // 0x2C
    le16 bg_free_inodes_count_hi;  // 0x2E
    le16 bg_used_dirs_count_hi;    // 0x30
    le16 bg_itable_unused_hi;      // 0x32
    le32 bg_exclude_bitmap_hi;     // 0x34
    le16 bg_block_bitmap_csum_hi;  // 0x38
    le16 bg_inode_bitmap_csum_hi;  // 0x3A
    le32 bg_reserved;              // 0x3C
};
static_assert(sizeof(ExtGroupDesc) == 64);
static_assert(offsetof(ExtGroupDesc, bg_flags) == 0x12);
static_assert(offsetof(ExtGroupDesc, bg_checksum) == 0x1E);
static_assert(offsetof(ExtGroupDesc, bg_block_bitmap_hi) == 0x20);
static_assert(offsetof(ExtGroupDesc, bg_block_bitmap_csum_hi) == 0x38);

constexpr u16 kExtMagic = 0xEF53;
constexpr u16 kExtStateClean = 1;
constexpr u32 kExtGoodOldFirstIno = 11;
constexpr u32 kExtRootInode = 2;
constexpr u32 kExtMinDescSize = 32;
constexpr u32 kExtMaxDescSize = 1024;

// Feature bits.
enum : u32 {
    EXT_COMPAT_HAS_JOURNAL = 0x4,
    EXT_COMPAT_RESIZE_INODE = 0x10,
    EXT_COMPAT_SPARSE_SUPER2 = 0x200,
    EXT_COMPAT_ORPHAN_FILE = 0x1000,

    EXT_INCOMPAT_COMPRESSION = 0x1,
    EXT_INCOMPAT_FILETYPE = 0x2,
    EXT_INCOMPAT_RECOVER = 0x4,
    EXT_INCOMPAT_JOURNAL_DEV = 0x8,
    EXT_INCOMPAT_META_BG = 0x10,
    EXT_INCOMPAT_EXTENTS = 0x40,
    EXT_INCOMPAT_64BIT = 0x80,
    EXT_INCOMPAT_MMP = 0x100,
    EXT_INCOMPAT_FLEX_BG = 0x200,
    EXT_INCOMPAT_CSUM_SEED = 0x2000,
    EXT_INCOMPAT_LARGEDIR = 0x4000,
    EXT_INCOMPAT_INLINE_DATA = 0x8000,
    EXT_INCOMPAT_ENCRYPT = 0x10000,
    EXT_INCOMPAT_CASEFOLD = 0x20000,
    // Everything the driver does not mount.
    EXT_INCOMPAT_UNSUPPORTED = 0xFFFE5C31,
    // Mounted, but never written: encrypted names and multi-mount protection are not
    // honoured by this driver.
    EXT_INCOMPAT_READ_ONLY = EXT_INCOMPAT_MMP | EXT_INCOMPAT_ENCRYPT,

    EXT_RO_COMPAT_SPARSE_SUPER = 0x1,
    EXT_RO_COMPAT_LARGE_FILE = 0x2,
    EXT_RO_COMPAT_HUGE_FILE = 0x8,
    EXT_RO_COMPAT_GDT_CSUM = 0x10,
    EXT_RO_COMPAT_DIR_NLINK = 0x20,
    EXT_RO_COMPAT_EXTRA_ISIZE = 0x40,
    EXT_RO_COMPAT_QUOTA = 0x100,
    EXT_RO_COMPAT_BIGALLOC = 0x200,
    EXT_RO_COMPAT_METADATA_CSUM = 0x400,
    // Slots of the orphan file may be in use.
    EXT_RO_COMPAT_ORPHAN_PRESENT = 0x10000,
    // Mounted read-only, journal left alone.
    EXT_RO_COMPAT_READ_ONLY = 0xFFFEF984,

    // A volume counts as ext4 with any of these.
    EXT4_RO_COMPAT_MASK = 0xF78,
    EXT4_INCOMPAT_MASK = 0xC2C0,
};

// s_state.
enum : u16 {
    EXT_STATE_VALID = 0x1,     // cleanly unmounted
    EXT_STATE_ERROR_FS = 0x2,  // errors detected: the volume needs a check
};

// bg_flags.
enum : u16 {
    EXT_BG_INODE_UNINIT = 0x1,
    EXT_BG_BLOCK_UNINIT = 0x2,
};

// The four descriptor counters, by kind.
enum : u32 {
    EXT_DESC_FREE_BLOCKS = 1,
    EXT_DESC_FREE_INODES = 2,
    EXT_DESC_USED_DIRS = 3,
    EXT_DESC_ITABLE_UNUSED = 4,
};

// The extended-attribute block header fields the superblock reads when it frees an inode.
constexpr u32 kExtXattrMagic = 0xEA020000;
constexpr u32 kExtXattrRefCountOffset = 4;
constexpr u32 kExtXattrBlocksOffset = 8;
constexpr u32 kExtXattrChecksumOffset = 0x10;
// i_file_acl_lo inside the on-disk inode.
constexpr u32 kExtInodeFileAclOffset = 0x68;

// The tail that ends each block of the orphan file, after its array of inode numbers.
struct ExtOrphanBlockTail {
    le32 ob_magic;
    le32 ob_checksum;  // CRC-32C with metadata_csum, else 0
};
static_assert(sizeof(ExtOrphanBlockTail) == 8);
static_assert(offsetof(ExtOrphanBlockTail, ob_checksum) == 4);
constexpr u32 kExtOrphanBlockMagic = 0x0B10CA04;

}  // namespace TARN::Ledra2

// Functions over one on-disk inode record: validated extra fields, size, owner, device
// numbers, allocated blocks, the inode checksum and the object information.
#include "ledra2/inoderecord.h"

#include "ledra2/earecord.h"
#include "tarn/checksum.h"

namespace TARN::Ledra2 {

// Reads and edits one raw inode record in the caller's buffer and keeps no state of its own.
// Fields of the 128-byte base are reached directly, while later ones go through InodeExtra, which
// relies on the size check in InodeExtraSize and returns null where the record does not have the
// field. InodeFillInfo and InodeApplyInfo translate between the record and ObjectInfo with the
// help of the size, owner, time and device functions. The setters leave the checksum alone, so on
// volumes with inode checksums InodeStoreChecksum has to come after the last change.
bool InodeExtraSize(const void* record, u32 inodeSize, u32* extraSize) {
    *extraSize = 0;
    if (inodeSize <= kInodeBaseSize) return false;
    const auto* extra =
        reinterpret_cast<const ExtInodeExtra*>(static_cast<const u8*>(record) + kInodeBaseSize);
    // The first two extra bytes hold the size itself, so any record above 128 bytes
    // has them; a value not a multiple of 4 or past the record's end is not trusted.
    u32 value = extra->i_extra_isize;
    if (value % 4 != 0 || value > inodeSize - kInodeBaseSize) return false;
    *extraSize = value;
    return true;
}

// The end argument counts from byte 128 and is where the wanted field stops. i_crtime ends at 20,
// so an extra size of 16 gives null and 20 gives the pointer. Only fields up to that end may be
// used through the result.
ExtInodeExtra* InodeExtra(void* record, u32 inodeSize, u32 end) {
    u32 extraSize = 0;
    if (!InodeExtraSize(record, inodeSize, &extraSize) || extraSize < end) return nullptr;
    return reinterpret_cast<ExtInodeExtra*>(static_cast<u8*>(record) + kInodeBaseSize);
}

u64 InodeGetSize(const void* record) {
    const ExtInode* inode = AsInode(record);
    return static_cast<u64>(inode->i_size_high.get()) << 32 | inode->i_size_lo.get();
}

void InodeSetSize(void* record, u64 size) {
    ExtInode* inode = AsInode(record);
    inode->i_size_lo = static_cast<u32>(size);
    inode->i_size_high = static_cast<u32>(size >> 32);
}

u32 InodeGetUid(const void* record) {
    const ExtInode* inode = AsInode(record);
    return static_cast<u32>(inode->l_i_uid_high.get()) << 16 | inode->i_uid.get();
}

u32 InodeGetGid(const void* record) {
    const ExtInode* inode = AsInode(record);
    return static_cast<u32>(inode->l_i_gid_high.get()) << 16 | inode->i_gid.get();
}

// Splits the id over two 16-bit fields: 100000 is 0x186A0, stored as 0x86A0 in the low field and 1
// in the high one.
void InodeSetUid(void* record, u32 uid) {
    ExtInode* inode = AsInode(record);
    inode->i_uid = static_cast<u16>(uid);
    inode->l_i_uid_high = static_cast<u16>(uid >> 16);
}

void InodeSetGid(void* record, u32 gid) {
    ExtInode* inode = AsInode(record);
    inode->i_gid = static_cast<u16>(gid);
    inode->l_i_gid_high = static_cast<u16>(gid >> 16);
}

bool InodeIsResident(const void* record) {
    const ExtInode* inode = AsInode(record);
    if (inode->i_flags.get() & EXT4_INLINE_DATA_FL) return true;
    u16 type = inode->i_mode.get() & EXT_S_IFMT;
    // A device keeps its number in i_block, so those words must not be taken for block pointers.
    if (type == EXT_S_IFCHR || type == EXT_S_IFBLK) return true;
    // A target of 59 bytes still lies in i_block, one of 60 does not. The high half is tested too,
    // or a size of 2^32 + 5 would pass as short.
    return type == EXT_S_IFLNK && inode->i_size_high.get() == 0 &&
           inode->i_size_lo.get() < kInodeBlockBytes;
}

u64 InodeGetAllocatedBlocks(const void* record, const InodeGeometry& geometry) {
    const ExtInode* inode = AsInode(record);
    u32 sectorsPerBlock = geometry.blockSize / 512;
    // A block size below 512 would make the divisions further down divide by zero.
    if (sectorsPerBlock == 0) return 0;
    // Without ext4 the high half and the HUGE_FILE flag are ignored. On 4096-byte blocks 24
    // sectors are 24 / 8 = 3 blocks.
    if (!geometry.ext4) return inode->i_blocks_lo.get() / sectorsPerBlock;
    u64 count = static_cast<u64>(inode->l_i_blocks_high.get()) << 32 | inode->i_blocks_lo.get();
    if (inode->i_flags.get() & EXT4_HUGE_FILE_FL) return count;
    return count / sectorsPerBlock;
}

void InodeSetAllocatedBlocks(void* record, const InodeGeometry& geometry, u64 blocks) {
    ExtInode* inode = AsInode(record);
    u64 sectorsPerBlock = geometry.blockSize / 512;
    if (!geometry.ext4) {
        inode->i_blocks_lo = static_cast<u32>(blocks * sectorsPerBlock);
        return;
    }
    // The unit follows the flag as the record holds it now, so HUGE_FILE must have its final value
    // before the count is stored. The count is kept in 48 bits, 32 low and 16 high.
    u64 count = (inode->i_flags.get() & EXT4_HUGE_FILE_FL) ? blocks : blocks * sectorsPerBlock;
    inode->i_blocks_lo = static_cast<u32>(count);
    inode->l_i_blocks_high = static_cast<u16>(count >> 32);
}

u32 NtTimeToUnix(u64 time) {
    // The subtraction is signed, so a time before 1970 turns negative and is caught below instead
    // of wrapping to a far future one.
    i64 seconds = static_cast<i64>(time / 10000000ull) - 11644473600ll;
    if (seconds <= 0) return 0;
    return static_cast<u32>(seconds);
}

u64 InodeTimeToNt(u32 seconds, const le32* extra) {
    if (extra == nullptr) {
        // The inner cast to i32 extends the sign. Even the earliest value, -2^31, stays positive
        // after the shift to 1601, so no range check is needed here.
        i64 sinceNtEpoch = static_cast<i64>(static_cast<i32>(seconds)) + static_cast<i64>(kNtEpochOffset / 10000000ull);
        return static_cast<u64>(sinceNtEpoch) * 10000000ull;
    }
    u32 word = extra->get();
    // Seconds 0x80000000 with epoch bits 1 give -2^31 + 2^32 = 2^31, the first second after the
    // signed 32-bit range.
    i64 unixSeconds = static_cast<i64>(static_cast<i32>(seconds)) + (static_cast<i64>(word & 3) << 32);
    u32 nanoseconds = word >> 2;
    // Thirty bits can hold up to 1073741823, more than a second has nanoseconds; such a value is
    // dropped and the seconds are kept.
    if (nanoseconds > 999999999) nanoseconds = 0;
    i64 sinceNtEpoch = unixSeconds + static_cast<i64>(kNtEpochOffset / 10000000ull);
    if (sinceNtEpoch < 0) return 0;
    return static_cast<u64>(sinceNtEpoch) * 10000000ull + nanoseconds / 100;
}

void InodeTimeFromNt(u64 time, le32* seconds, le32* extra) {
    if (extra == nullptr) {
        // Signed 32-bit seconds: 1901-12-13 to 2038-01-19, later and earlier times cut to
        // these ends as Linux cuts them.
        i64 unixSeconds = static_cast<i64>(time / 10000000ull) - static_cast<i64>(kNtEpochOffset / 10000000ull);
        if (unixSeconds < INT32_MIN) unixSeconds = INT32_MIN;
        if (unixSeconds > INT32_MAX) unixSeconds = INT32_MAX;
        *seconds = static_cast<u32>(static_cast<i32>(unixSeconds));
        return;
    }
    // The encodable range: 1901-12-13 to 2446-05-10.
    constexpr i64 kEarliest = -(static_cast<i64>(1) << 31);
    // The largest signed low word together with epoch 3, the highest the two bits can hold.
    constexpr i64 kLatest = (static_cast<i64>(1) << 31) - 1 + (static_cast<i64>(3) << 32);
    i64 unixSeconds = static_cast<i64>(time / 10000000ull) - static_cast<i64>(kNtEpochOffset / 10000000ull);
    // The remainder is taken from the unsigned 1601-based time, so it is never negative: half a
    // second before 1970 becomes -1 seconds and 500000000 nanoseconds, the form InodeTimeToNt adds
    // up again.
    u32 nanoseconds = static_cast<u32>(time % 10000000ull) * 100;
    if (unixSeconds < kEarliest) {
        unixSeconds = kEarliest;
        nanoseconds = 0;
    } else if (unixSeconds > kLatest) {
        unixSeconds = kLatest;
        nanoseconds = 999999999;
    }
    // The low word will be read back as signed, so the epoch has to make up for its sign. For 2^31
    // seconds, low is -2^31, the difference is 2^32 and the epoch is 1; a time before 1970 equals
    // its low word and gets epoch 0.
    i64 low = static_cast<i32>(static_cast<u32>(unixSeconds));
    u32 epoch = static_cast<u32>((unixSeconds - low) >> 32) & 3;
    *seconds = static_cast<u32>(unixSeconds);
    *extra = nanoseconds << 2 | epoch;
}

u32 InodeDecodeRdev(const void* record) {
    const ExtInode* inode = AsInode(record);
    u32 major;
    u32 minor;
    u32 old = inode->i_block[0].get();
    // In the old form 0x0801 is major 8, minor 1.
    if (old != 0) {
        minor = old & 0xFF;
        major = (old >> 8) & 0xFF;
    } else {
        // The new form splits the minor around a 12-bit major. 0x10082C gives major 8 and minor
        // 0x2C | 0x100 = 300.
        u32 v = inode->i_block[1].get();
        major = (v >> 8) & 0xFFF;
        minor = (v & 0xFF) | ((v >> 12) & 0xFFF00);
    }
    return PackRdev(major, minor);
}

// The number goes in before the generation, and both as little-endian bytes, since a running CRC
// depends on the order of its input. A changed number or generation needs a new seed.
u32 InodeChecksumSeed(u32 volumeSeed, u32 inodeNumber, u32 generation) {
    u8 bytes[4];
    StoreLe32(bytes, inodeNumber);
    u32 seed = Crc32c(volumeSeed, bytes, 4);
    StoreLe32(bytes, generation);
    return Crc32c(seed, bytes, 4);
}

u32 InodeComputeChecksum(u32 inodeSeed, const void* record, u32 inodeSize) {
    static constexpr u8 kZero[2] = {0, 0};
    const u8* bytes = static_cast<const u8*>(record);
    constexpr u32 lo = offsetof(ExtInode, l_i_checksum_lo);
    constexpr u32 hi = kInodeBaseSize + offsetof(ExtInodeExtra, i_checksum_hi);
    u32 crc = Crc32c(inodeSeed, bytes, lo);
    // Zero bytes stand in for the stored field, so the record stays unmodified and whatever the
    // field holds does not affect the result.
    crc = Crc32c(crc, kZero, 2);
    crc = Crc32c(crc, bytes + lo + 2, kInodeBaseSize - (lo + 2));
    if (inodeSize <= kInodeBaseSize) return crc;
    // The high checksum field is skipped only where the extra size covers it. Otherwise its two
    // bytes are ordinary record content and are hashed as they are in the last return.
    if (InodeExtra(const_cast<void*>(record), inodeSize, kExtraChecksumHiEnd) != nullptr) {
        crc = Crc32c(crc, bytes + kInodeBaseSize, hi - kInodeBaseSize);
        crc = Crc32c(crc, kZero, 2);
        // The rest runs to the record's end, past the extra fields, so a change to attributes kept
        // inside the inode also makes the checksum stale.
        return Crc32c(crc, bytes + hi + 2, inodeSize - (hi + 2));
    }
    return Crc32c(crc, bytes + kInodeBaseSize, inodeSize - kInodeBaseSize);
}

void InodeStoreChecksum(u32 inodeSeed, void* record, u32 inodeSize) {
    u32 crc = InodeComputeChecksum(inodeSeed, record, inodeSize);
    AsInode(record)->l_i_checksum_lo = static_cast<u16>(crc);
    if (ExtInodeExtra* extra = InodeExtra(record, inodeSize, kExtraChecksumHiEnd))
        extra->i_checksum_hi = static_cast<u16>(crc >> 16);
}

bool InodeChecksumMatches(u32 inodeSeed, const void* record, u32 inodeSize) {
    u32 crc = InodeComputeChecksum(inodeSeed, record, inodeSize);
    u32 stored = AsInode(record)->l_i_checksum_lo.get();
    if (const ExtInodeExtra* extra =
            InodeExtra(const_cast<void*>(record), inodeSize, kExtraChecksumHiEnd)) {
        stored |= static_cast<u32>(extra->i_checksum_hi.get()) << 16;
    } else {
        // No high half is stored here, so only the low 16 bits can be compared; leaving the
        // computed high bits in would make nearly every such record fail.
        crc &= 0xFFFF;
    }
    return crc == stored;
}

bool InodeHasEa(const void* record, u32 inodeSize) {
    if (AsInode(record)->i_file_acl_lo.get() != 0) return true;
    u32 extraSize = 0;
    if (!InodeExtraSize(record, inodeSize, &extraSize)) return false;
    u32 start = kInodeBaseSize + extraSize;
    // InodeExtraSize keeps start within the record, so this cannot wrap. A 256-byte record with an
    // extra size of 128 has 0 bytes left and no room for the magic.
    if (inodeSize - start < 4) return false;
    return LoadLe32(static_cast<const u8*>(record) + start) == kEaMagic;
}

// Attributes are gathered in a local and stored at the end, because the attribute test comes last.
// Rdev is written for device inodes only, so for others the caller's value stays.
void InodeFillInfo(const void* record, const InodeGeometry& geometry, u64 inodeNumber,
                   ObjectInfo* info) {
    const ExtInode* inode = AsInode(record);
    u16 mode = inode->i_mode.get();
    u16 type = mode & EXT_S_IFMT;
    u32 flags = inode->i_flags.get();

    info->Id = inodeNumber;
    u32 attributes;
    switch (type) {
        case EXT_S_IFDIR: attributes = TARN_ATTR_DIRECTORY; break;
        case EXT_S_IFREG: attributes = 0; break;
        case EXT_S_IFLNK: attributes = TARN_ATTR_SYMLINK; break;
        case EXT_S_IFSOCK: attributes = TARN_ATTR_SOCKET; break;
        // Takes in character and block devices, FIFOs and any type value not named above.
        default: attributes = TARN_ATTR_SPECIAL; break;
    }
    // Read-only means that none of owner, group and other may write; a single write bit is enough
    // to clear it.
    if ((mode & EXT_S_WRITE_BITS) == 0) attributes |= TARN_ATTR_READONLY;
    info->Uid = InodeGetUid(record);
    info->Gid = InodeGetGid(record);
    attributes |= TARN_ATTR_EXT;
    info->Mode = mode;
    if (flags & EXT4_ENCRYPT_FL) attributes |= TARN_ATTR_INODE_FLAG_800;
    info->InodeFlags = flags;
    if (type == EXT_S_IFCHR || type == EXT_S_IFBLK) info->Rdev = InodeDecodeRdev(record);

    // Each time with its extra word where i_extra_isize covers it; the creation time from
    // i_crtime where the inode has one (else the access time stands for it).
    void* bytes = const_cast<void*>(record);
    u32 inodeSize = geometry.inodeSize;
    // Each time asks only for its own extra word. An extra size of 12 covers those of the change
    // and write times but not that of the access time, which is then read as plain signed seconds.
    ExtInodeExtra* extra = InodeExtra(bytes, inodeSize, kExtraCtimeEnd);
    info->ChangeTime = InodeTimeToNt(inode->i_ctime.get(), extra != nullptr ? &extra->i_ctime_extra : nullptr);
    extra = InodeExtra(bytes, inodeSize, kExtraMtimeEnd);
    info->LastWriteTime = InodeTimeToNt(inode->i_mtime.get(), extra != nullptr ? &extra->i_mtime_extra : nullptr);
    extra = InodeExtra(bytes, inodeSize, kExtraAtimeEnd);
    info->LastAccessTime = InodeTimeToNt(inode->i_atime.get(), extra != nullptr ? &extra->i_atime_extra : nullptr);
    info->CreationTime = info->LastAccessTime;
    extra = InodeExtra(bytes, inodeSize, kExtraCrtimeEnd);
    // A stored creation time of 0 counts as not set, and the access time assigned above remains.
    if (extra != nullptr && extra->i_crtime.get() != 0) {
        // i_crtime can be present without its extra word, as with an extra size of 20, so the
        // longer reach is tested separately.
        ExtInodeExtra* precise = InodeExtra(bytes, inodeSize, kExtraCrtimeExtraEnd);
        info->CreationTime =
            InodeTimeToNt(extra->i_crtime.get(), precise != nullptr ? &precise->i_crtime_extra : nullptr);
    }

    info->Size = InodeGetSize(record);
    info->AllocationSize = InodeGetAllocatedBlocks(record, geometry) * geometry.blockSize;
    info->LinkCount = inode->i_links_count.get();
    info->Generation = static_cast<u16>(inode->i_generation.get());
    if (InodeHasEa(record, geometry.inodeSize)) attributes |= TARN_ATTR_HAS_EA;
    info->Attributes = attributes;
}

// The order matters where both mode steps are selected: the owner step replaces the permission
// bits and the read-only step then works on the new ones, so mode 0644 with the read-only
// attribute ends as 0444.
void InodeApplyInfo(void* record, u32 inodeSize, u16 umask, const ObjectInfo* info, u32 mask) {
    ExtInode* inode = AsInode(record);
    if (mask & TARN_INFO_OWNER) {
        InodeSetUid(record, info->Uid);
        InodeSetGid(record, info->Gid);
        // Only the low nine permission bits are taken from the caller; the file type and the bits
        // between stay as they are in the record.
        inode->i_mode = static_cast<u16>((inode->i_mode.get() & 0xFE00) | (info->Mode & 0x1FF));
    }
    if (mask & TARN_INFO_READONLY) {
        u16 mode = inode->i_mode.get();
        // Clearing read-only gives write access only where the umask allows it: 0444 with umask
        // 022 gains 0222 & ~022 = 0200 and becomes 0644.
        if (info->Attributes & TARN_ATTR_READONLY)
            mode = static_cast<u16>(mode & ~EXT_S_WRITE_BITS);
        else
            mode = static_cast<u16>(mode | (EXT_S_WRITE_BITS & ~umask));
        inode->i_mode = mode;
        // The encrypted attribute only mirrors the inode flag: setting the flag here
        // would make Linux treat plain data as ciphertext, so it is never set.
    }
    // Every time is written with its extra word where the inode has room for it.
    if (mask & TARN_INFO_CREATION_TIME) {
        if (ExtInodeExtra* extra = InodeExtra(record, inodeSize, kExtraCrtimeEnd)) {
            ExtInodeExtra* precise = InodeExtra(record, inodeSize, kExtraCrtimeExtraEnd);
            InodeTimeFromNt(info->CreationTime, &extra->i_crtime,
                            precise != nullptr ? &precise->i_crtime_extra : nullptr);
        }
    }
    // The base field of this time and the two below is in every record, so they are stored even
    // without an extra word, then in whole seconds and limited to the signed 32-bit range.
    if (mask & TARN_INFO_WRITE_TIME) {
        ExtInodeExtra* extra = InodeExtra(record, inodeSize, kExtraMtimeEnd);
        InodeTimeFromNt(info->LastWriteTime, &inode->i_mtime, extra != nullptr ? &extra->i_mtime_extra : nullptr);
    }
    if (mask & TARN_INFO_CHANGE_TIME) {
        ExtInodeExtra* extra = InodeExtra(record, inodeSize, kExtraCtimeEnd);
        InodeTimeFromNt(info->ChangeTime, &inode->i_ctime, extra != nullptr ? &extra->i_ctime_extra : nullptr);
    }
    if (mask & TARN_INFO_ACCESS_TIME) {
        ExtInodeExtra* extra = InodeExtra(record, inodeSize, kExtraAtimeEnd);
        InodeTimeFromNt(info->LastAccessTime, &inode->i_atime, extra != nullptr ? &extra->i_atime_extra : nullptr);
    }
}

}  // namespace TARN::Ledra2

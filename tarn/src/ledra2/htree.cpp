// The htree index records: root and node checks, the search in one array, insertion of
// an entry, fresh roots and nodes, and the index checksum tails.
#include "ledra2/htree.h"

#include <cstring>

#include "ledra2/dirhash.h"
#include "tarn/checksum.h"

namespace TARN::Ledra2 {

// Checks, builds, searches and edits directory index blocks in place in the caller's buffer. The
// check functions compare the fixed records and the limit/count words with what the block size
// gives, then hand back a DxArray, a view into the same buffer on which search, insertion and the
// tail functions work. The init functions clear a block and return such a view with count 0. The
// count is kept both in the view and in the block, and DxSetCount writes the two together. A
// tail's checksum covers the entries in use, so SetDxTail has to run after the last change to the
// block.
void DxSetCount(DxArray* array, u32 count) {
    array->count = count;
    reinterpret_cast<DxCountLimit*>(array->entries)->count = static_cast<u16>(count);
}

namespace {

bool IsDotRecord(const u8* data, u32 offset, u32 nameLength) {
    const auto* entry = reinterpret_cast<const ExtDirEntry*>(data + offset);
    if (entry->name_len != nameLength) return false;
    for (u32 i = 0; i < nameLength; ++i) {
        if (data[offset + kDirEntryHeader + i] != '.') return false;
    }
    return true;
}

// Fills the view only when every check passes; on TARN_ERR_CORRUPT the caller's array is left as
// it was.
u32 ParseArray(u8* data, u32 blockSize, u32 arrayOffset, u32 expectedLimit, bool checksums,
               DxArray* array) {
    auto* countLimit = reinterpret_cast<DxCountLimit*>(data + arrayOffset);
    u32 limit = countLimit->limit;
    u32 count = countLimit->count;
    // The limit must match exactly because TailOf finds the tail from it. A count of 0 is refused
    // since DxSearch can return entry 0 without looking at it.
    if (limit != expectedLimit || count == 0 || count > limit) return TARN_ERR_CORRUPT;
    // A 4096-byte root with checksums has limit (4096 - 32) / 8 - 1 = 507, so 32 + 507 * 8 + 8 =
    // 4096 ends exactly at the block's end.
    u64 end = arrayOffset + static_cast<u64>(limit) * sizeof(DxEntry) +
              (checksums ? sizeof(DxTail) : 0);
    if (end > blockSize) return TARN_ERR_CORRUPT;
    *array = {data + arrayOffset, arrayOffset, limit, count};
    return TARN_OK;
}

}  // namespace

u32 CheckDxRoot(u8* data, u32 blockSize, bool checksums, DxRootView* view) {
    if (blockSize < 1024) return TARN_ERR_CORRUPT;
    const auto* root = reinterpret_cast<const DxRoot*>(data);
    if (DirRecLenFromDisk(root->dot.rec_len, blockSize) != 12 || !IsDotRecord(data, 0, 1) ||
        DirRecLenFromDisk(root->dotdot.rec_len, blockSize) != blockSize - 12 ||
        !IsDotRecord(data, 12, 2)) {
        return TARN_ERR_CORRUPT;
    }
    if (root->info.info_length != kDxRootInfoLength ||
        root->info.indirect_levels > kDxMaxIndirectLevels ||
        root->info.hash_version > DX_HASH_LAST) {
        return TARN_ERR_CORRUPT;
    }
    u32 status = ParseArray(data, blockSize, kDxRootArrayOffset,
                            DxRootLimit(blockSize, checksums), checksums, &view->array);
    if (status != TARN_OK) return status;
    view->hashVersion = root->info.hash_version;
    view->levels = root->info.indirect_levels;
    return TARN_OK;
}

u32 CheckDxNode(u8* data, u32 blockSize, bool checksums, DxArray* array) {
    if (blockSize < 1024) return TARN_ERR_CORRUPT;
    const auto* node = reinterpret_cast<const DxNode*>(data);
    if (node->fake.inode != 0 || DirRecLenFromDisk(node->fake.rec_len, blockSize) != blockSize ||
        node->fake.name_len != 0) {
        return TARN_ERR_CORRUPT;
    }
    return ParseArray(data, blockSize, kDxNodeArrayOffset, DxNodeLimit(blockSize, checksums),
                      checksums, array);
}

// With bounds 0, 100, 200 and hash 150, the open range goes from [1, 3) to [1, 2) to [2, 2), and
// entry 1 is returned. A continuation bound such as 0x201 lies above hash 0x200, so that hash
// lands before the continuation.
u32 DxSearch(const DxArray& array, u32 hash) {
    // Bounds rise with the index; entry 0's bound is 0. Find the last bound <= hash.
    u32 low = 1;
    u32 high = array.count;  // [low, high) still open
    while (low < high) {
        u32 middle = low + (high - low) / 2;
        if (DxBound(array, middle) <= hash) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low - 1;
}

void DxInsertAfter(DxArray* array, u32 at, u32 bound, u32 block) {
    DxEntry* base = reinterpret_cast<DxEntry*>(array->entries);
    // Needs at < count, or the subtraction wraps. With count 5 and at 1, the 3 entries 2 to 4 move
    // to 3 to 5; behind the last entry nothing moves.
    u32 moved = array->count - (at + 1);
    std::memmove(base + at + 2, base + at + 1, moved * sizeof(DxEntry));
    base[at + 1].hash = bound;
    base[at + 1].block = block;
    DxSetCount(array, array->count + 1);
}

void DxInitRoot(u8* data, u32 blockSize, bool checksums, u32 self, u32 parent, u8 hashVersion,
                DxArray* array) {
    std::memset(data, 0, blockSize);
    auto* root = reinterpret_cast<DxRoot*>(data);
    root->dot.inode = self;
    root->dot.rec_len = 12;
    root->dot.name_len = 1;
    root->dot.file_type = EXT_FT_DIR;
    root->dot_name[0] = '.';
    root->dotdot.inode = parent;
    // The ".." record spans the rest of the block, so a reader that walks plain directory records
    // steps over the index.
    root->dotdot.rec_len = DirRecLenToDisk(blockSize - 12, blockSize);
    root->dotdot.name_len = 2;
    root->dotdot.file_type = EXT_FT_DIR;
    root->dotdot_name[0] = '.';
    root->dotdot_name[1] = '.';
    root->info.hash_version = hashVersion;
    root->info.info_length = kDxRootInfoLength;
    u32 limit = DxRootLimit(blockSize, checksums);
    root->countLimit.limit = static_cast<u16>(limit);
    *array = {data + kDxRootArrayOffset, kDxRootArrayOffset, limit, 0};
}

// The cleared inode and name length are what CheckDxNode expects of the covering record, but its
// count of 0 is not: the node passes only once it has an entry.
void DxInitNode(u8* data, u32 blockSize, bool checksums, DxArray* array) {
    std::memset(data, 0, blockSize);
    auto* node = reinterpret_cast<DxNode*>(data);
    node->fake.rec_len = DirRecLenToDisk(blockSize, blockSize);
    u32 limit = DxNodeLimit(blockSize, checksums);
    node->countLimit.limit = static_cast<u16>(limit);
    *array = {data + kDxNodeArrayOffset, kDxNodeArrayOffset, limit, 0};
}

namespace {

// The tail sits behind the limit, not the count, so it stays in place as entries are added. The
// limit must have been computed with checksums on, or no room is left for it.
DxTail* TailOf(const u8* data, const DxArray& array) {
    return reinterpret_cast<DxTail*>(const_cast<u8*>(data) + array.arrayOffset +
                                     array.limit * sizeof(DxEntry));
}

}  // namespace

u32 DxChecksum(const u8* data, const DxArray& array, u32 seed) {
    const DxTail* tail = TailOf(data, array);
    // A node with 3 entries in use is covered for 8 + 3 * 8 = 32 bytes; unused entries up to the
    // limit are left out.
    u32 crc = Crc32c(seed, data, array.arrayOffset + array.count * sizeof(DxEntry));
    crc = Crc32c(crc, &tail->dt_reserved, sizeof(tail->dt_reserved));
    const u8 zero[4] = {};
    return Crc32c(crc, zero, sizeof(zero));
}

void SetDxTail(u8* data, const DxArray& array, u32 seed) {
    DxTail* tail = TailOf(data, array);
    // Cleared before the checksum is computed, because DxChecksum reads this field.
    tail->dt_reserved = 0;
    tail->dt_checksum = DxChecksum(data, array, seed);
}

bool VerifyDxTail(const u8* data, const DxArray& array, u32 seed) {
    return TailOf(data, array)->dt_checksum == DxChecksum(data, array, seed);
}

}  // namespace TARN::Ledra2

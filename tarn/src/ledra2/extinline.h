// Inline data: a small file or directory kept inside its inode. File bytes 0 to 59 are
// i_block itself; the rest is the value of the extended attribute "system.data", which
// always lives in the inode body. This header holds the layout arithmetic and the
// directory view; the inode operations are CLedraInode members in extinline.cpp.
//
// An inline directory keeps a 4-byte parent inode number followed by ordinary directory
// records that fill the rest of i_block exactly (56 bytes), then more records that fill
// the "system.data" value exactly. Directory code sees it as one directory block, the
// view: "." (12 bytes) and ".." (12 bytes) replace the parent number, so view offset
// x >= 24 is inline offset x - 20, and the i_block part ends at view offset 80.
//
// Through ReadWrite an inline directory behaves like a one-block directory:
// - a read gets the view, then zeros to the end of the caller's buffer (done = length);
//   an empty directory's view is "." and ".." (12 bytes each) and the unused record of
//   56 bytes that fills i_block, up to offset 80;
// - a write puts the bytes over the current view, then fits the records back: the last
//   record before offset 80 is stretched to end there, the records after it are kept up
//   to the last one in use, and i_size follows. When a record's name would cross offset
//   80, or the value would not fit the inode, the view becomes the directory's first
//   block (its last record stretched to the block's end, with the checksum tail on
//   metadata_csum volumes) and the directory maps blocks from then on.
#pragma once

#include "tarn/types.h"

namespace TARN::Ledra2 {

constexpr u32 kInlineBlockBytes = 60;  // bytes of i_block
constexpr char kInlineDataName[] = "system.data";
constexpr u32 kInlineDataNameLength = sizeof(kInlineDataName) - 1;
// The attribute entry of "system.data" in the inode body: 16 bytes and the stored name
// "data", rounded up to 4.
constexpr u32 kInlineDataEntryBytes = 20;

constexpr u32 kInlineDirParentBytes = 4;
constexpr u32 kInlineDirDotBytes = 24;  // "." and ".." in the view
constexpr u32 kInlineDirViewShift = kInlineDirDotBytes - kInlineDirParentBytes;
constexpr u32 kInlineDirViewBlockEnd = kInlineBlockBytes + kInlineDirViewShift;  // 80

// What an inode can hold inline: valueRoom bytes of "system.data" and limit bytes in all
// (60 + valueRoom). limit 0: the inode cannot hold inline data.
struct InlineLayout {
    u32 valueRoom;
    u32 limit;
};

// From the inode size (128 on revision-0 volumes) and i_extra_isize. The attribute area
// begins at 128 + i_extra_isize with a 4-byte magic and ends with a 4-byte terminator; an
// i_extra_isize that is not a multiple of 4 or leaves no room means no area at all.
constexpr InlineLayout GetInlineLayout(u32 inodeSize, u32 extraIsize) {
    if (inodeSize <= 128 || extraIsize % 4 != 0 || extraIsize > inodeSize - 128) return {0, 0};
    i64 room = static_cast<i64>(inodeSize) - extraIsize - 136;
    i64 value = room - kInlineDataEntryBytes;
    if (value < 0) return {0, 0};
    return {static_cast<u32>(value), static_cast<u32>(kInlineBlockBytes + value)};
}

// The view of an inline directory's data (dataLength bytes, the parent number first) for
// directory inode self, cut to capacity bytes. Returns the bytes of the view stored:
// min(dataLength + 20, capacity), or min(24, capacity) when dataLength is below 4.
u32 InlineDirToView(const u8* data, u32 dataLength, u32 self, u8* view, u32 capacity);

// The inline data for a view of viewLength bytes (at least 80). The records from view
// offset 24 are fitted to the two parts: the last record before offset 80 is stretched to
// end there (a record that spans 80 is cut, its tail becoming an unused record), the
// records after it are kept up to the last one in use, which is trimmed to its name.
// The view is adjusted in place. data receives at most 60 + valueRoom bytes.
// TARN_OK with *dataLength; TARN_ERR_NO_SPACE when the records cannot be fitted (a
// record in use spans offset 80, or the value would pass valueRoom): the directory then
// needs a block; TARN_ERR_BAD_PARAMS for records that do not chain.
[[nodiscard]] u32 InlineDirFromView(u8* view, u32 viewLength, u32 valueRoom, u8* data,
                                    u32* dataLength);

// Turns a view of viewLength bytes, held in a zero-filled buffer of blockSize bytes, into
// a directory block: the last record is stretched to blockSize - reserved (reserved bytes
// stay for a checksum tail). TARN_ERR_BAD_PARAMS for records that do not chain.
[[nodiscard]] u32 InlineDirViewToBlock(u8* block, u32 viewLength, u32 blockSize, u32 reserved);

}  // namespace TARN::Ledra2

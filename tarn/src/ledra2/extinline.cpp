// Inline data: the directory view and, on CLedraInode, the inline reads and writes, the
// "system.data" value and the conversion of inline data to blocks.
#include "ledra2/extinline.h"

#include "tarn/status.h"

namespace TARN::Ledra2 {

namespace {

// A directory record: u32 inode, u16 rec_len, u8 name_len, u8 file type, the name.
constexpr u32 kRecordHeader = 8;
constexpr u8 kTypeDirectory = 2;

u32 RecordInode(const u8* r) { return LoadLe32(r); }
u32 RecordLength(const u8* r) { return LoadLe16(r + 4); }
void SetRecordLength(u8* r, u32 length) {
    // 65536 does not fit the field; the format stores it as 65535.
    StoreLe16(r + 4, static_cast<u16>(length >= 65536 ? 65535 : length));
}
// Bytes a record needs: its header and name, rounded up to 4; an unused record needs
// only its header.
u32 RecordUsed(const u8* r) {
    return RecordInode(r) == 0 ? kRecordHeader : (kRecordHeader + r[6] + 3) & ~3u;
}
void WriteRecord(u8* r, u32 inode, u32 length, u8 nameLength, u8 type) {
    StoreLe32(r, inode);
    SetRecordLength(r, length);
    r[6] = nameLength;
    r[7] = type;
}
u32 Min(u32 a, u32 b) { return a < b ? a : b; }

}  // namespace

u32 InlineDirToView(const u8* data, u32 dataLength, u32 self, u8* view, u32 capacity) {
    u8 dots[kInlineDirDotBytes] = {};
    WriteRecord(dots, self, 12, 1, kTypeDirectory);
    dots[8] = '.';
    WriteRecord(dots + 12, dataLength >= kInlineDirParentBytes ? LoadLe32(data) : 0, 12, 2,
                kTypeDirectory);
    dots[20] = '.';
    dots[21] = '.';
    u32 stored = Min(kInlineDirDotBytes, capacity);
    std::memcpy(view, dots, stored);
    if (dataLength <= kInlineDirParentBytes || capacity <= kInlineDirDotBytes) return stored;
    u32 body = Min(dataLength - kInlineDirParentBytes, capacity - kInlineDirDotBytes);
    std::memcpy(view + kInlineDirDotBytes, data + kInlineDirParentBytes, body);
    return kInlineDirDotBytes + body;
}

u32 InlineDirFromView(u8* view, u32 viewLength, u32 valueRoom, u8* data, u32* dataLength) {
    constexpr u32 kEnd = kInlineDirViewBlockEnd;
    if (viewLength < kEnd) return TARN_ERR_BAD_PARAMS;
    // The i_block part: records from 24 that end exactly at 80.
    u32 pos = kInlineDirDotBytes;
    u32 last = 0;  // the previous record; 0 while there is none
    while (pos < kEnd) {
        u32 length = kEnd - pos >= kRecordHeader ? RecordLength(view + pos) : 0;
        if (length == 0) {
            // The records stop short of 80: the last one takes the rest.
            if (last == 0) {
                WriteRecord(view + pos, 0, kEnd - pos, 0, 0);
            } else {
                SetRecordLength(view + last, kEnd - last);
            }
            break;
        }
        u32 used = RecordUsed(view + pos);
        if (length < kRecordHeader || length % 4 != 0 || used > length) {
            return TARN_ERR_BAD_PARAMS;
        }
        if (pos + length <= kEnd) {
            last = pos;
            pos += length;
            continue;
        }
        // The record spans offset 80: only its unused tail may move behind it.
        if (pos + used > kEnd) return TARN_ERR_NO_SPACE;
        u32 end = pos + length < viewLength ? pos + length : viewLength;
        SetRecordLength(view + pos, kEnd - pos);
        if (end > kEnd) {
            if (end - kEnd < kRecordHeader) return TARN_ERR_NO_SPACE;
            WriteRecord(view + kEnd, 0, end - kEnd, 0, 0);
        }
        break;
    }
    // The "system.data" part: the records from 80 up to the last one in use.
    pos = kEnd;
    u32 lastUsed = 0;
    while (viewLength - pos >= kRecordHeader) {
        u32 length = RecordLength(view + pos);
        if (length == 0) break;
        u32 used = RecordUsed(view + pos);
        if (length < kRecordHeader || length % 4 != 0 || used > length) {
            return TARN_ERR_BAD_PARAMS;
        }
        if (length > viewLength - pos) {
            if (used > viewLength - pos) return TARN_ERR_BAD_PARAMS;
            length = viewLength - pos;
        }
        if (RecordInode(view + pos) != 0) lastUsed = pos;
        pos += length;
    }
    u32 valueEnd = kEnd;
    if (lastUsed != 0) {
        u32 used = RecordUsed(view + lastUsed);
        SetRecordLength(view + lastUsed, used);
        valueEnd = lastUsed + used;
    }
    if (valueEnd - kEnd > valueRoom) return TARN_ERR_NO_SPACE;
    std::memcpy(data, view + 12, kInlineDirParentBytes);
    std::memcpy(data + kInlineDirParentBytes, view + kInlineDirDotBytes, valueEnd - kInlineDirDotBytes);
    *dataLength = valueEnd - kInlineDirViewShift;
    return TARN_OK;
}

u32 InlineDirViewToBlock(u8* block, u32 viewLength, u32 blockSize, u32 reserved) {
    if (viewLength > blockSize || reserved >= blockSize) return TARN_ERR_BAD_PARAMS;
    u32 limit = blockSize - reserved;
    u32 pos = 0;
    u32 last = blockSize;  // none yet
    while (viewLength - pos >= kRecordHeader) {
        u32 length = RecordLength(block + pos);
        if (length == 0) break;
        if (length < kRecordHeader || length % 4 != 0 || RecordUsed(block + pos) > length) {
            return TARN_ERR_BAD_PARAMS;
        }
        last = pos;
        if (length >= viewLength - pos) break;
        pos += length;
    }
    if (last == blockSize) return TARN_ERR_BAD_PARAMS;
    if (last + RecordUsed(block + last) > limit) return TARN_ERR_NO_SPACE;
    SetRecordLength(block + last, limit - last);
    return TARN_OK;
}

}  // namespace TARN::Ledra2

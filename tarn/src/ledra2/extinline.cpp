// Inline data: the directory view and, on CLedraInode, the inline reads and writes, the
// "system.data" value and the conversion of inline data to blocks.
#include "ledra2/extinline.h"

#include "ledra2/extdata.h"
#include "ledra2/extinode.h"
#include "ledra2/extsuper.h"
#include "tarn/checksum.h"
#include "tarn/report.h"
#include "tarn/status.h"

namespace TARN::Ledra2 {

static constexpr const char kSourceTag[] = "ledra2\\extinline";

namespace {

// A directory record: u32 inode, u16 rec_len, u8 name_len, u8 file type, the name.
constexpr u32 kRecordHeader = 8;
constexpr u8 kTypeDirectory = 2;

u32 RecordInode(const u8* r) { return LoadLe32(r); }
u32 RecordLength(const u8* r) { return LoadLe16(r + 4); }
// The sum runs on the u8 name length, so a record never needs more than 264 bytes.
void SetRecordLength(u8* r, u32 length) {
    // 65536 does not fit the field; the format stores it as 65535.
    StoreLe16(r + 4, static_cast<u16>(length >= 65536 ? 65535 : length));
}
// Bytes a record needs: its header and name, rounded up to 4; an unused record needs
// only its header.
u32 RecordUsed(const u8* r) {
    // A one-byte name needs 8 + 1 + 3 = 12 bytes; a five-byte name gives 16, which the mask leaves
    // as it is.
    return RecordInode(r) == 0 ? kRecordHeader : (kRecordHeader + r[6] + 3) & ~3u;
}
// Only the 8-byte header is written. The caller stores the name behind it and passes a length that
// keeps the chain of records unbroken.
void WriteRecord(u8* r, u32 inode, u32 length, u8 nameLength, u8 type) {
    StoreLe32(r, inode);
    SetRecordLength(r, length);
    r[6] = nameLength;
    r[7] = type;
}
u32 Min(u32 a, u32 b) { return a < b ? a : b; }

}  // namespace

// Inline directory data starts with the parent's inode number, with plain records behind it. The
// view puts real "." and ".." records in front, so that a reader can walk it like a directory
// block. Data byte 4 lands at view byte 24, which moves all records up by 20: with 60 data bytes
// and a capacity of 80, the body is 56 bytes and the result is 80. A smaller capacity cuts the
// view short, and the return value is the number of bytes stored.
u32 InlineDirToView(const u8* data, u32 dataLength, u32 self, u8* view, u32 capacity) {
    u8 dots[kInlineDirDotBytes] = {};
    WriteRecord(dots, self, 12, 1, kTypeDirectory);
    dots[8] = '.';
    // The 12-byte length of ".." makes the first stored record, at 24, its direct successor. Data
    // too short to hold a parent number yields inode 0 here.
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

// Reverses InlineDirToView after a caller has changed the view. The records must split cleanly at
// view offset 80, where i_block ends and "system.data" begins, so this function edits record
// lengths in the view itself. TARN_ERR_NO_SPACE means valid records that cannot be split or stored
// this way, and InlineWrite answers it by moving to a block; TARN_ERR_BAD_PARAMS means a broken
// chain. The data buffer needs room for 60 bytes plus valueRoom.
u32 InlineDirFromView(u8* view, u32 viewLength, u32 valueRoom, u8* data, u32* dataLength) {
    constexpr u32 kEnd = kInlineDirViewBlockEnd;
    if (viewLength < kEnd) return TARN_ERR_BAD_PARAMS;
    // The i_block part: records from 24 that end exactly at 80.
    u32 pos = kInlineDirDotBytes;
    u32 last = 0;  // the previous record; 0 while there is none
    while (pos < kEnd) {
        // Fewer than 8 bytes before 80 cannot hold a header, so they count as the end of the
        // chain. With the last record at 60 and 16 bytes long, pos is 76 and that record grows to
        // 20.
        u32 length = kEnd - pos >= kRecordHeader ? RecordLength(view + pos) : 0;
        if (length == 0) {
            // The records stop short of 80: the last one takes the rest.
            if (last == 0) {
                // No record exists at all, so a single unused one covers 24 to 80.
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
        // The length may reach past the view, for instance to the end of a whole block, so the
        // part that moves is cut to the bytes the view really has.
        u32 end = pos + length < viewLength ? pos + length : viewLength;
        // A record at 68 that uses 12 of its 40 bytes is shortened to 12 and ends at 80; the other
        // 28 bytes become an unused record at 80.
        SetRecordLength(view + pos, kEnd - pos);
        if (end > kEnd) {
            // The remainder must hold a record header of its own, or the bytes from 80 on would
            // not parse as a record.
            if (end - kEnd < kRecordHeader) return TARN_ERR_NO_SPACE;
            WriteRecord(view + kEnd, 0, end - kEnd, 0, 0);
        }
        break;
    }
    // The "system.data" part: the records from 80 up to the last one in use.
    pos = kEnd;
    // Records in this part start at 80 or later, so 0 can stand for none in use.
    u32 lastUsed = 0;
    while (viewLength - pos >= kRecordHeader) {
        u32 length = RecordLength(view + pos);
        if (length == 0) break;
        u32 used = RecordUsed(view + pos);
        if (length < kRecordHeader || length % 4 != 0 || used > length) {
            return TARN_ERR_BAD_PARAMS;
        }
        if (length > viewLength - pos) {
            // A final record may claim more than the view holds, as long as its header and name
            // lie inside; only the slack is cut.
            if (used > viewLength - pos) return TARN_ERR_BAD_PARAMS;
            length = viewLength - pos;
        }
        if (RecordInode(view + pos) != 0) lastUsed = pos;
        pos += length;
    }
    // With no used record behind 80 the value becomes empty, and unused records at the end are
    // never stored.
    u32 valueEnd = kEnd;
    if (lastUsed != 0) {
        u32 used = RecordUsed(view + lastUsed);
        // Slack behind the last name is dropped to keep the value small. If that record starts at
        // 96 and uses 16 bytes, valueEnd is 112, the value has 32 bytes and the data length is 92.
        SetRecordLength(view + lastUsed, used);
        valueEnd = lastUsed + used;
    }
    if (valueEnd - kEnd > valueRoom) return TARN_ERR_NO_SPACE;
    // View offset 12 is the inode field of "..", which is all that is kept of the two dot records.
    // The inode number in "." is not stored, since InlineDirToView gets it from its caller.
    std::memcpy(data, view + 12, kInlineDirParentBytes);
    std::memcpy(data + kInlineDirParentBytes, view + kInlineDirDotBytes, valueEnd - kInlineDirDotBytes);
    *dataLength = valueEnd - kInlineDirViewShift;
    return TARN_OK;
}

// Turns a view at the start of a block buffer into a full directory block by stretching its last
// record up to the reserved tail. With 4096-byte blocks, 12 reserved bytes and the last record at
// 80, the limit is 4084 and that record's length becomes 4004. The records in front of it keep
// their place and length.
u32 InlineDirViewToBlock(u8* block, u32 viewLength, u32 blockSize, u32 reserved) {
    if (viewLength > blockSize || reserved >= blockSize) return TARN_ERR_BAD_PARAMS;
    u32 limit = blockSize - reserved;
    u32 pos = 0;
    // Offset 0 is a valid record position, so the block size, which no record can start at, marks
    // the empty state.
    u32 last = blockSize;  // none yet
    while (viewLength - pos >= kRecordHeader) {
        u32 length = RecordLength(block + pos);
        if (length == 0) break;
        if (length < kRecordHeader || length % 4 != 0 || RecordUsed(block + pos) > length) {
            return TARN_ERR_BAD_PARAMS;
        }
        last = pos;
        // A record that reaches or passes the end of the view closes the chain; its length is
        // replaced below anyway.
        if (length >= viewLength - pos) break;
        pos += length;
    }
    if (last == blockSize) return TARN_ERR_BAD_PARAMS;
    // Only the header and name of the last record have to stay clear of the reserved tail, since
    // its slack is recomputed.
    if (last + RecordUsed(block + last) > limit) return TARN_ERR_NO_SPACE;
    SetRecordLength(block + last, limit - last);
    return TARN_OK;
}

// ---- CLedraInode: inline reads and writes ----------------------------------------------

namespace {

u8* IBlock(CLedraInode* inode) { return reinterpret_cast<u8*>(inode->GetRaw()->i_block); }

u16 FileType(CLedraInode* inode) { return inode->GetRaw()->i_mode.get() & EXT_S_IFMT; }

// An inode whose extra size cannot be determined gets a limit of 0. Callers take that as no usable
// inline layout and must test for it before they rely on the room.
InlineLayout LayoutOf(CLedraInode* inode) {
    u32 extra = 0;
    if (!InodeExtraSize(inode->GetRecord(), inode->GetInodeSize(), &extra)) return {0, 0};
    return GetInlineLayout(inode->GetInodeSize(), extra);
}

// i_block and the flags, kept while the inode changes between inline and block form.
struct SavedMapping {
    u8 iblock[kInlineBlockBytes];
    u32 flags;
};

void SaveMapping(CLedraInode* inode, SavedMapping* saved) {
    std::memcpy(saved->iblock, IBlock(inode), kInlineBlockBytes);
    saved->flags = inode->GetRaw()->i_flags;
}

void RestoreMapping(CLedraInode* inode, const SavedMapping& saved) {
    std::memcpy(IBlock(inode), saved.iblock, kInlineBlockBytes);
    inode->GetRaw()->i_flags = saved.flags;
    inode->SetDirty();
}

// The inode now maps its data with blocks: an empty extent root on extent volumes, an
// empty block map elsewhere.
void StartBlockMapping(CLedraInode* inode) {
    ExtInode* raw = inode->GetRaw();
    u32 flags = raw->i_flags.get() & ~EXT4_INLINE_DATA_FL;
    // i_block still holds file bytes or directory records, which would otherwise be taken for
    // block numbers or an extent root.
    std::memset(IBlock(inode), 0, kInlineBlockBytes);
    if ((inode->GetExtSuperBlock()->Super()->s_feature_incompat.get() & EXT_INCOMPAT_EXTENTS) != 0) {
        flags |= EXT4_EXTENTS_FL;
    }
    raw->i_flags = flags;
    inode->SetDirty();
}

}  // namespace

// Fetches "system.data" into the caller's buffer. A missing attribute is a success with found
// false, because its meaning depends on the caller: a write creates the value, while a read past
// i_block treats its absence as corruption.
u32 CLedraInode::InlineValue(u8* value, u32 room, u32* size, bool* found) {
    api::ILog* log = GetLog();
    *size = 0;
    *found = false;
    EaDesc desc{};
    u32 status = GetEaEx(kInlineDataName, kInlineDataNameLength, value, room, size, &desc);
    if (status == TARN_ERR_NOT_FOUND) {
        *size = 0;
        return TARN_OK;
    }
    // The value lives in the inode body, which cannot hold more than the room.
    if (status == TARN_ERR_MORE_DATA) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    if (!desc.inInode) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    *found = true;
    return TARN_OK;
}

// The caller passes what InlineValue reported in found, since that selects between replacing the
// attribute and creating it. The whole value is stored each time, so a partial change must first
// be merged into a full copy.
u32 CLedraInode::StoreInlineValue(const u8* value, u32 size, bool found) {
    api::ILog* log = GetLog();
    // A replace with no bytes removes the attribute; an inline inode keeps an empty one.
    if (found && size == 0) {
        u32 status = SetEaEx(kInlineDataName, kInlineDataNameLength, value, 0, 2, true);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        found = false;
    }
    u32 status = SetEaEx(kInlineDataName, kInlineDataNameLength, value, size, found ? 2 : 1, true);
    if (status == TARN_ERR_NO_SPACE) return status;  // the caller moves the data to blocks
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

// A missing attribute counts as removed, so this can also clean up after a write that failed
// before it stored a value.
u32 CLedraInode::RemoveInlineValue() {
    u8 none = 0;
    u32 status = SetEaEx(kInlineDataName, kInlineDataNameLength, &none, 0, 2, true);
    if (status != TARN_OK && status != TARN_ERR_NOT_FOUND) return TARN_REPORT(GetLog(), status);
    return TARN_OK;
}

// Treats i_block and the "system.data" value as one run of bytes: offsets below 60 are in i_block
// and offset 60 is byte 0 of the value. Writing 30 bytes at offset 50 puts 10 into i_block and 20
// at the start of the value. For directories this is the stored form, not the view. i_size is
// neither checked nor changed here; the callers do that.
u32 CLedraInode::InlineDataIo(u64 offset, u32* done, void* buffer, u32 length, bool write) {
    api::ILog* log = GetLog();
    *done = 0;
    InlineLayout layout = LayoutOf(this);
    if (layout.limit == 0) {
        if (write) return TARN_ERR_NO_SPACE;  // the caller moves the data to blocks
        return TARN_REPORT(log, TARN_ERR_CORRUPT);
    }
    // A write that does not fit changes nothing.
    if (write && (offset > layout.limit || length > layout.limit - offset)) return TARN_ERR_NO_SPACE;
    auto* bytes = static_cast<u8*>(buffer);
    u64 pos = offset;
    u32 remaining = length;
    if (pos < kInlineBlockBytes) {
        u32 k = remaining < kInlineBlockBytes - pos ? remaining : static_cast<u32>(kInlineBlockBytes - pos);
        if (write) {
            std::memcpy(IBlock(this) + pos, bytes, k);
            SetDirty();
        } else {
            std::memcpy(bytes, IBlock(this) + pos, k);
        }
        bytes += k;
        pos += k;
        remaining -= k;
        *done += k;
    }
    // A write goes on even when i_block took all its bytes, because the steps below make sure that
    // the attribute exists.
    if (remaining == 0 && !write) return TARN_OK;

    CScratch value(m_pMemoryManager, layout.valueRoom);
    if (value.Get() == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    u32 size = 0;
    bool found = false;
    u32 status = InlineValue(value.Get(), layout.valueRoom, &size, &found);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    if (remaining > 0 && pos < layout.limit) {
        u32 k = remaining < layout.limit - pos ? remaining : static_cast<u32>(layout.limit - pos);
        u32 at = static_cast<u32>(pos - kInlineBlockBytes);
        if (write) {
            // The value grows to cover the bytes; any gap before them reads as zeros.
            if (at > size) std::memset(value.Get() + size, 0, at - size);
            std::memcpy(value.Get() + at, bytes, k);
            u32 newSize = at + k > size ? at + k : size;
            status = StoreInlineValue(value.Get(), newSize, found);
            if (status != TARN_OK) return status;
        } else {
            if (!found) return TARN_REPORT(log, TARN_ERR_CORRUPT);
            // The value may be shorter than i_size implies; the bytes it lacks are returned as
            // zeros and still count as done.
            u32 stored = at < size ? (size - at < k ? size - at : k) : 0;
            std::memcpy(bytes, value.Get() + at, stored);
            std::memset(bytes + stored, 0, k - stored);
        }
        bytes += k;
        pos += k;
        remaining -= k;
        *done += k;
    } else if (write && !found) {
        status = StoreInlineValue(value.Get(), 0, false);
        if (status != TARN_OK) return status;
    }
    if (remaining > 0) {
        if (write) return TARN_ERR_NO_SPACE;
        // Bytes past the inline limit have no storage, so a read returns zeros for them.
        std::memset(bytes, 0, remaining);
        *done += remaining;
    }
    return TARN_OK;
}

// Regular data is cut at i_size before InlineDataIo sees it. A directory is read in its stored
// form first, expanded by InlineDirToView, and then the requested part of the view is copied out.
u32 CLedraInode::InlineRead(u64 offset, u32* done, void* buffer, u32 length) {
    api::ILog* log = GetLog();
    *done = 0;
    // Clearing the whole buffer first lets the paths below copy only what exists; bytes past the
    // file's end or behind the view are already zero.
    std::memset(buffer, 0, length);
    u64 size = GetSize();
    if (FileType(this) != EXT_S_IFDIR) {
        if (offset >= size) return TARN_OK;
        u32 n = size - offset < length ? static_cast<u32>(size - offset) : length;
        u32 status = InlineDataIo(offset, done, buffer, n, false);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        return TARN_OK;
    }
    // A directory reads as its view; i_size counts no more than the inode can hold.
    InlineLayout layout = LayoutOf(this);
    if (layout.limit == 0) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    u32 dataLength = size < layout.limit ? static_cast<u32>(size) : layout.limit;
    u32 viewLength = dataLength >= kInlineDirParentBytes ? dataLength + kInlineDirViewShift
                                                         : kInlineDirDotBytes;
    // Like a block, the view reads whole: zeros follow its last record.
    *done = length;
    if (offset >= viewLength) return TARN_OK;
    CScratch data(m_pMemoryManager, dataLength);
    CScratch view(m_pMemoryManager, viewLength);
    if (data.Get() == nullptr || view.Get() == nullptr) {
        *done = 0;
        return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    }
    u32 got = 0;
    u32 status = InlineDataIo(0, &got, data.Get(), dataLength, false);
    if (status != TARN_OK) {
        *done = 0;
        return TARN_REPORT(log, status);
    }
    InlineDirToView(data.Get(), dataLength, static_cast<u32>(m_Id), view.Get(), viewLength);
    u32 n = viewLength - offset < length ? static_cast<u32>(viewLength - offset) : length;
    std::memcpy(buffer, view.Get() + offset, n);
    return TARN_OK;
}

// TARN_ERR_NO_SPACE for non-directory data is returned without a report, as an expected result
// that leaves the inode in inline form. A directory handles that case itself through
// ConvertInlineDirToBlock.
u32 CLedraInode::InlineWrite(u64 offset, u32* done, const void* buffer, u32 length) {
    api::ILog* log = GetLog();
    *done = 0;
    if (FileType(this) != EXT_S_IFDIR) {
        SavedMapping saved;
        SaveMapping(this, &saved);
        u32 status = TARN_OK;
        u64 size = GetSize();
        if (offset > size) {
            // The bytes between the old end and the write read as zeros, whatever the
            // inode held past its end; a write that does not fit changes nothing.
            InlineLayout layout = LayoutOf(this);
            if (offset > layout.limit || length > layout.limit - offset) {
                status = TARN_ERR_NO_SPACE;
            } else {
                u32 gap = static_cast<u32>(offset - size);
                // The buffer is written as it was allocated, so the gap relies on CScratch handing
                // out zeroed memory.
                CScratch zeros(m_pMemoryManager, gap);
                u32 zeroed = 0;
                status = zeros.Get() != nullptr ? InlineDataIo(size, &zeroed, zeros.Get(), gap, true)
                                                : TARN_ERR_NO_MEMORY;
            }
        }
        // The const_cast only serves the shared signature; with write set, InlineDataIo just reads
        // from the buffer.
        if (status == TARN_OK) status = InlineDataIo(offset, done, const_cast<void*>(buffer), length, true);
        if (status != TARN_OK) {
            // Nothing of a write that did not fit stays behind.
            RestoreMapping(this, saved);
            *done = 0;
            if (status == TARN_ERR_NO_SPACE) return status;
            return TARN_REPORT(log, status);
        }
        SetDirty();
        // The size follows the data, so a failed write leaves i_size as it was.
        status = ExtendSize(offset + length);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        return TARN_OK;
    }

    // A directory: the bytes land on the current view, which is then fitted back into
    // i_block and "system.data", or, when it no longer fits, becomes the first block.
    InlineLayout layout = LayoutOf(this);
    if (layout.limit == 0) return TARN_REPORT(log, TARN_ERR_CORRUPT);
    u32 blockSize = GetBlockSize();
    // The fallback builds exactly one directory block, so a write must end within the first block.
    if (offset > blockSize || length > blockSize - offset) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    u64 size = GetSize();
    u32 dataLength = size < layout.limit ? static_cast<u32>(size) : layout.limit;
    u32 viewLength = dataLength + kInlineDirViewShift;
    // InlineDirFromView needs the full i_block part, so the view has at least 80 bytes. It is then
    // extended to cover the write: 60 data bytes give 80, and a write of 40 bytes at 72 raises
    // that to 112.
    if (viewLength < kInlineDirViewBlockEnd) viewLength = kInlineDirViewBlockEnd;
    if (offset + length > viewLength) viewLength = static_cast<u32>(offset + length);
    CScratch view(m_pMemoryManager, viewLength);
    CScratch data(m_pMemoryManager, layout.limit);
    if (view.Get() == nullptr || data.Get() == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    u32 got = 0;
    // Reading the full length also clears the space behind the current records, which gives the
    // merge below a defined background.
    u32 status = InlineRead(0, &got, view.Get(), viewLength);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    std::memcpy(view.Get() + offset, buffer, length);
    u32 newLength = 0;
    status = InlineDirFromView(view.Get(), viewLength, layout.valueRoom, data.Get(), &newLength);
    if (status == TARN_OK) {
        u32 size = 0;
        bool found = false;
        CScratch old(m_pMemoryManager, layout.valueRoom);
        if (old.Get() == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
        status = InlineValue(old.Get(), layout.valueRoom, &size, &found);
        if (status != TARN_OK) return TARN_REPORT(log, status);
        // The value goes first because it is the step that can run out of space. i_block and the
        // size change only after it succeeds. The subtraction cannot wrap, since InlineDirFromView
        // returns a length of at least 60.
        status = StoreInlineValue(data.Get() + kInlineBlockBytes, newLength - kInlineBlockBytes, found);
        if (status == TARN_OK) {
            std::memcpy(IBlock(this), data.Get(), kInlineBlockBytes);
            SetDirty();
            // The directory's size becomes the trimmed data length, which may be smaller than
            // before; InlineRead derives the view's length from it.
            StoreSize(newLength);
            *done = length;
            return TARN_OK;
        }
        if (status != TARN_ERR_NO_SPACE) return TARN_REPORT(log, status);
    } else if (status != TARN_ERR_NO_SPACE) {
        return TARN_REPORT(log, status);
    }
    status = ConvertInlineDirToBlock(view.Get(), viewLength);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    *done = length;
    return TARN_OK;
}

// Tries to hold the data in the inode by switching it to inline form and then using InlineWrite.
// On failure the former mapping and flags come back and the attribute is removed, so the caller
// can go on with blocks.
u32 CLedraInode::TryInlineFirstWrite(u64 offset, u32* done, const void* buffer, u32 length) {
    *done = 0;
    InlineLayout layout = LayoutOf(this);
    if (layout.limit == 0 || GetSize() > layout.limit || offset > layout.limit ||
        length > layout.limit - offset) {
        return TARN_ERR_NO_SPACE;
    }
    // Whatever the tree object holds goes to i_block before i_block is set aside.
    u32 status = StoreExtentTree();
    if (status != TARN_OK) return TARN_REPORT(GetLog(), status);
    SavedMapping saved;
    SaveMapping(this, &saved);
    // All of i_block is file data from now on: no byte of the old root may show.
    std::memset(IBlock(this), 0, kInlineBlockBytes);
    // The two flags describe competing uses of i_block, so one is cleared as the other is set.
    GetRaw()->i_flags = (saved.flags & ~EXT4_EXTENTS_FL) | EXT4_INLINE_DATA_FL;
    status = InlineWrite(offset, done, buffer, length);
    if (status == TARN_OK) {
        DropExtentTree();
        SetDirty();
        return TARN_OK;
    }
    // InlineWrite undoes its own changes only back to the zeroed inline state; the mapping from
    // before the switch is in this copy.
    RestoreMapping(this, saved);
    *done = 0;
    u32 removed = RemoveInlineValue();
    if (removed != TARN_OK) return TARN_REPORT(GetLog(), removed);
    return status;
}

// Works from a private copy of the content, because MoveInlineToBlocks clears i_block before it
// writes the blocks.
u32 CLedraInode::ConvertInlineToBlocks() {
    api::ILog* log = GetLog();
    InlineLayout layout = LayoutOf(this);
    u64 size = GetSize();
    u32 content = size < layout.limit ? static_cast<u32>(size) : layout.limit;
    CScratch data(m_pMemoryManager, content);
    if (data.Get() == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    u32 got = 0;
    u32 status = content == 0 ? TARN_OK : InlineDataIo(0, &got, data.Get(), content, false);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return MoveInlineToBlocks(data.Get(), content);
}

u32 CLedraInode::ConvertInlineDirToBlock(const u8* view, u32 viewLength) {
    api::ILog* log = GetLog();
    u32 blockSize = GetBlockSize();
    CScratch block(m_pMemoryManager, blockSize);
    if (block.Get() == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    std::memcpy(block.Get(), view, viewLength);
    // On metadata_csum volumes a directory block ends in a 12-byte tail record that
    // carries the block's checksum.
    constexpr u32 kTailBytes = 12;
    u32 reserved = HasMetadataCsum() ? kTailBytes : 0;
    u32 status = InlineDirViewToBlock(block.Get(), viewLength, blockSize, reserved);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    if (reserved != 0) {
        u8* tail = block.Get() + blockSize - kTailBytes;
        // Inode 0 and a valid length make the tail look like an unused record to code that walks
        // the block; type 0xDE marks it as the checksum tail.
        StoreLe32(tail, 0);
        StoreLe16(tail + 4, kTailBytes);
        tail[6] = 0;
        tail[7] = 0xDE;
        // The checksum covers all bytes in front of the tail, so it has to come after the last
        // record got its final length.
        StoreLe32(tail + 8, Crc32c(GetChecksumSeed(), block.Get(), blockSize - kTailBytes));
    }
    return MoveInlineToBlocks(block.Get(), blockSize);
}

// The content must not point into the inode's i_block, which is wiped here. "system.data" stays
// until the blocks are written, so a failure can return to inline form with the value still in
// place.
u32 CLedraInode::MoveInlineToBlocks(const u8* content, u32 length) {
    api::ILog* log = GetLog();
    SavedMapping saved;
    SaveMapping(this, &saved);
    DropExtentTree();
    StartBlockMapping(this);
    u32 done = 0;
    u32 status = length == 0 ? TARN_OK
                             : ReadWrite(0, &done, const_cast<u8*>(content), length, true, true);
    if (status != TARN_OK) {
        // Back to inline: the blocks taken so far are given back.
        u32 freed = TruncateBlocks(0);
        if (freed != TARN_OK) (void)TARN_REPORT(log, freed);
        DropExtentTree();
        RestoreMapping(this, saved);
        return TARN_REPORT(log, status);
    }
    status = RemoveInlineValue();
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

// Clears inline bytes past a new, smaller size so that they cannot reappear when the file grows
// again. Going from 100 to 40 clears i_block from 40 to 59 and leaves an empty value; going from
// 100 to 75 leaves i_block alone and keeps 15 value bytes.
u32 CLedraInode::ZeroInlineTail(u64 size, u64 oldSize) {
    api::ILog* log = GetLog();
    if (FileType(this) == EXT_S_IFDIR) return TARN_OK;
    if (size < kInlineBlockBytes) {
        std::memset(IBlock(this) + size, 0, kInlineBlockBytes - size);
        SetDirty();
    }
    if (oldSize <= kInlineBlockBytes) return TARN_OK;
    InlineLayout layout = LayoutOf(this);
    if (layout.limit == 0) return TARN_OK;
    CScratch value(m_pMemoryManager, layout.valueRoom);
    if (value.Get() == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    u32 stored = 0;
    bool found = false;
    u32 status = InlineValue(value.Get(), layout.valueRoom, &stored, &found);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    u64 keep = size > kInlineBlockBytes ? size - kInlineBlockBytes : 0;
    // A value that already ends at or before the new size needs no rewrite.
    if (!found || stored <= keep) return TARN_OK;
    status = StoreInlineValue(value.Get(), static_cast<u32>(keep), true);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

// Extends inline data with zeros up to the new size, or moves it to blocks if that does not fit.
// The size must not be below the current one, or the unsigned difference would wrap. The inline
// path does not set i_size.
u32 CLedraInode::GrowInline(u64 size) {
    api::ILog* log = GetLog();
    u64 current = GetSize();
    InlineLayout layout = LayoutOf(this);
    if (size <= layout.limit) {
        u32 length = static_cast<u32>(size - current);
        CScratch zeros(m_pMemoryManager, length);
        if (zeros.Get() == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
        u32 done = 0;
        u32 status = InlineDataIo(current, &done, zeros.Get(), length, true);
        if (status == TARN_OK) return TARN_OK;
        // The layout limit is only an upper bound, as storing the value can still run out of
        // space. By then only bytes past the current end were overwritten, so the conversion below
        // still finds the file's content intact.
        if (status != TARN_ERR_NO_SPACE) return TARN_REPORT(log, status);
    }
    u32 status = ConvertInlineToBlocks();
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

}  // namespace TARN::Ledra2

// The drive geometry of the table disk items, and the edit transactions every table kind
// runs the same way: a partition's new extent and a partition's growth.
#include "tableitem.h"

#include "formats.h"
#include "gapedits.h"
#include "gpttable.h"
#include "layout.h"
#include "mbritem.h"
#include "partblock.h"
#include "trace.h"

namespace fdisk {

// Gives disk items of the different partition table kinds one drive geometry and one set of edit
// transactions. A request enters through IoControl and passes from the answers common to disk
// items, to table changes such as a rescan or format, to the table's own handler. A resize goes
// from ResizeAndMove to the table's ResizeExtent; FitAndApply fits a request to its room and hands
// a changed extent to ApplyExtent, which writes the table from the items. The items are therefore
// the source of what lands on the disk, so they must agree with it before an edit and be put back
// when the write fails.
static constexpr const char kSourceTag[] = "fdisk2\\src\\tableitem";

// The shift has to be set first, since sectorSize and diskSize are both derived from it. The track
// size is widened to 64 bits before multiplying. For example, 512-byte sectors with 63 sectors per
// track and 255 tracks per cylinder give 32256 bytes per track and 8225280 per cylinder.
void DiskGeometry::Set(api::IDeviceRWBlock* block, u32 index, const FDISK_DRIVE_INFO& record) {
    disk = block;
    diskIndex = index;
    drive = record;
    shift = SectorSizeToShift(record.BytesPerSector);
    sectorSize = 1ull << shift;
    bytesPerTrack = static_cast<u64>(record.SectorsPerTrack) * record.BytesPerSector;
    bytesPerCylinder = bytesPerTrack * record.TracksPerCylinder;
    diskSize = DiskSizeBytes(record, shift);
}

// Adds one byte less than a sector and masks the rest off, which relies on sectorSize being a
// power of two. With 512-byte sectors 1000 becomes 1511, then 1024, while 1024 stays 1024.
u64 DiskGeometry::RoundUp(u64 offset) const {
    u64 rounded = offset + (sectorSize - 1);
    // The sum wrapped past 64 bits, so no higher sector boundary can be represented; the result is
    // then the boundary at or below offset, and callers can't assume it is at least offset.
    if (rounded < offset) return RoundDown(offset);  // at the top of the range
    return RoundDown(rounded);
}

// The return value says whether code was recognised, not whether it succeeded: a failed answer
// also returns true, with the error in status. When it returns false status is left untouched, so
// the caller can try the next handler.
bool DiskGeometry::AnswerDiskRequest(u32 code, void* output, u32 outputSize, u32* returned, u32* status) const {
    switch (code) {
        case FDISK_IOCTL_GET_DISK_NUMBER:
            *status = AnswerU32(drive.DiskNumber, output, outputSize, returned);
            return true;
        case FDISK_IOCTL_GET_SECTOR_SIZE:
            *status = AnswerU32(drive.BytesPerSector, output, outputSize, returned);
            return true;
        case FDISK_IOCTL_GET_EXTENT: {
            FDISK_ITEM_EXTENT extent = {1, 0, 0, diskSize, drive.DiskNumber, 0};
            *status = AnswerRecord(&extent, sizeof extent, output, outputSize, returned);
            return true;
        }
        default:
            return false;
    }
}

// Units differ by request: start and length come in as bytes and the extent is answered in bytes,
// while the location and the range extent use sectors.
bool DiskGeometry::AnswerPartRequest(u32 code, u64 start, u64 length, const void* input, u32 inputSize,
                                     void* output, u32 outputSize, u32* returned, u32* status) const {
    switch (code) {
        case FDISK_IOCTL_GET_DISK_NUMBER:
        case FDISK_IOCTL_GET_SECTOR_SIZE:
            return AnswerDiskRequest(code, output, outputSize, returned, status);
        case FDISK_IOCTL_GET_LOCATION: {
            FDISK_ITEM_LOCATION location = {start >> shift, drive.DiskNumber, 0};
            *status = AnswerRecord(&location, sizeof location, output, outputSize, returned);
            return true;
        }
        case FDISK_IOCTL_GET_EXTENT: {
            FDISK_ITEM_EXTENT extent = {1, 0, start, length, drive.DiskNumber, 0};
            *status = AnswerRecord(&extent, sizeof extent, output, outputSize, returned);
            return true;
        }
        case FDISK_IOCTL_GET_RANGE_EXTENT: {
            // The input is two little-endian 64-bit values, a sector offset within the partition
            // and a count. Input that is too short still counts as handled, with the error in
            // status.
            if (input == nullptr || inputSize < 16) {
                *status = TARN_ERR_BAD_PARAMS;
                return true;
            }
            const u64 offset = TARN::LoadLe64(input);
            const u64 count = TARN::LoadLe64(static_cast<const u8*>(input) + 8);
            // Turns the partition's relative sector into a disk sector: with start at 1048576 and
            // a shift of 9, offset 10 becomes 2048 + 10 = 2058.
            FDISK_ITEM_RANGE_EXTENT range = {1, 0, drive.DiskNumber, 0, (start >> shift) + offset, count};
            *status = AnswerRecord(&range, sizeof range, output, outputSize, returned);
            return true;
        }
        default:
            return false;
    }
}

CTableDiskItem::CTableDiskItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent,
                               IFDiskManager* manager, api::IDeviceRWBlock* disk, u32 diskIndex,
                               const FDISK_DRIVE_INFO& drive)
    : CItem(memoryManager, logCookie, parent, manager) {
    m_Geometry.Set(disk, diskIndex, drive);
}

u32 CTableDiskItem::IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                               u32* returned) {
    ClearReturned(returned);
    u32 status = TARN_OK;
    // The order is the precedence: a handler that returns true stops the chain, and
    // AnswerTableRequest is reached only when both earlier ones return false. Its status then
    // replaces the initial TARN_OK.
    if (!AnswerDiskItemRequest(this, m_Geometry, code, DiskInfoSize(), output, outputSize, returned, &status) &&
        !AnswerTableChange(code, output, outputSize, returned, &status))
        status = AnswerTableRequest(code, input, inputSize, output, outputSize, returned);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

namespace {

// The style a format or its check asks for; false for any other request.
bool FormatStyle(u32 code, u32* style) {
    switch (code) {
        case FDISK_IOCTL_CAN_FORMAT_MBR:
        case FDISK_IOCTL_FORMAT_MBR:
            *style = PARTITION_STYLE_MBR;
            return true;
        case FDISK_IOCTL_CAN_FORMAT_GPT:
        case FDISK_IOCTL_FORMAT_GPT:
            *style = PARTITION_STYLE_GPT;
            return true;
        case FDISK_IOCTL_CAN_FORMAT_APT:
        case FDISK_IOCTL_FORMAT_APT:
            *style = PARTITION_STYLE_APT;
            return true;
        default:
            return false;
    }
}

}  // namespace

// Returns false for codes it doesn't handle, which lets the table's own handler see them. The disk
// item may be released by a conversion or format, so its members must not be used after those
// calls.
bool CTableDiskItem::AnswerTableChange(u32 code, void* output, u32 outputSize, u32* returned, u32* status) {
    switch (code) {
        case FDISK_IOCTL_RESCAN:
            // The old children go first because Rebuild makes the children afresh from the table
            // on the disk.
            ReleaseSubtree(1, 1);
            *status = Rebuild();
            return true;
        case FDISK_IOCTL_CAN_CONVERT_TO_BASIC:
            *status = AnswerU32(0, output, outputSize, returned);
            return true;
        case FDISK_IOCTL_CONVERT_TO_BASIC:
            *status = TARN_ERR_BAD_PARAMS;
            return true;
        case FDISK_IOCTL_CAN_CONVERT_TO_DYNAMIC:
            if (!ConvertsToDynamic()) *status = AnswerU32(0, output, outputSize, returned);
            else AnswerMayReplace(output, outputSize, returned, status);
            return true;
        case FDISK_IOCTL_CONVERT_TO_DYNAMIC:
            // Unlike the matching check, which answers 0, this falls through to AnswerTableRequest
            // when the table has no dynamic form.
            if (!ConvertsToDynamic()) return false;
            *status = ConvertToDynamic(this, m_Geometry);
            return true;
        default:
            break;
    }
    u32 style = 0;
    if (!FormatStyle(code, &style)) return false;
    const bool check = code == FDISK_IOCTL_CAN_FORMAT_MBR || code == FDISK_IOCTL_CAN_FORMAT_GPT ||
                       code == FDISK_IOCTL_CAN_FORMAT_APT;
    // The table already has this style, so there is nothing to convert: the check answers 0 and
    // the format itself is refused.
    if (style == Style()) {
        *status = check ? AnswerU32(0, output, outputSize, returned) : static_cast<u32>(TARN_ERR_BAD_PARAMS);
        return true;
    }
    if (check) {
        AnswerMayReplace(output, outputSize, returned, status);
        return true;
    }
    // A new table of another style keeps none of the partitions: the disk is formatted
    // only when its table may give way, as the check answers.
    bool may = false;
    *status = MayReplaceTable(&may);
    if (*status == TARN_OK && !may) {
        FDiskTrace(m_LogCookie, "%s: disk %u holds partitions; it is not formatted", TableName(),
                   m_Geometry.drive.DiskNumber);
        *status = TARN_ERR_BAD_PARAMS;
    }
    // Reached with TARN_OK only when MayReplaceTable both succeeded and allowed it; its own error
    // is passed on unchanged.
    if (*status == TARN_OK) *status = ReformatDiskItem(this, m_Geometry, style);
    return true;
}

void CTableDiskItem::AnswerMayReplace(void* output, u32 outputSize, u32* returned, u32* status) {
    // The buffer is checked before MayReplaceTable is asked, so a request that can't take the u32
    // answer fails early.
    if (output == nullptr || outputSize < 4) {
        *status = TARN_ERR_BUFFER_TOO_SMALL;
        return;
    }
    bool may = false;
    *status = MayReplaceTable(&may);
    if (*status == TARN_OK) *status = AnswerU32(may ? 1 : 0, output, outputSize, returned);
}

u32 CTableDiskItem::CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) {
    u32 status = CreateWindow(0, m_Geometry.diskSize, readOnly, block);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Both offsets are bytes on the disk and end is exclusive. Nothing is changed until the read-only
// and layout checks have passed.
u32 CTableDiskItem::ApplyExtent(CTablePartItem* item, u64 start, u64 end) {
    const DiskGeometry& g = m_Geometry;
    if (g.disk->IsReadOnly()) return FDISK_REPORT(TARN_ERR_READ_ONLY);
    // WriteTable writes what the items hold, so a mismatch with the disk has to stop the edit
    // here, before it can overwrite the table.
    u32 status = VerifyLayout();
    if (status != TARN_OK) return FDISK_REPORT(status);
    FDiskTrace(m_LogCookie, "ResizeAndMove %s partition: 0x%llx 0x%llx => 0x%llx 0x%llx", TableName(),
               static_cast<unsigned long long>(item->Start() >> g.shift),
               static_cast<unsigned long long>(item->Length() >> g.shift),
               static_cast<unsigned long long>(start >> g.shift),
               static_cast<unsigned long long>((end - start) >> g.shift));
    FDiskTrace(m_LogCookie, "Original drivelayout...");
    DumpKeptLayout();
    // The table is written from the items: the item carries its new extent for the write
    // and gets its old one back when the write fails.
    const Moved moved = {item->Start(), item->Length(), start, end - start};
    item->SetExtent(start, end - start);
    status = WriteTable(&moved);
    if (status != TARN_OK) {
        item->SetExtent(moved.oldStart, moved.oldLength);
        return FDISK_REPORT(status);
    }
    // Users hear of the change only once the table is written. If FollowExtent then fails, the
    // error is returned but the item keeps its new extent, which matches the written table.
    item->NotifyUsers(FDISK_NOTIFY_EXTENT_CHANGED, 0);
    status = FollowExtent(item, &moved);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Rejects a null item and a gap, then leaves the work to the table's ResizeExtent, since the room
// around a partition depends on the table kind.
u32 CTableDiskItem::ResizeAndMove(CTablePartItem* item, const ResizeRequest* input, bool perform,
                                  ResizeRequest* output) {
    if (item == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    if (item->IsFree()) {
        FDiskTrace(m_LogCookie, "Impossible to resize free block");
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    u32 status = ResizeExtent(item, input, perform, output);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CTableDiskItem::GrowPartition(CTablePartItem* item, u64 newSize) {
    if (item == nullptr || item->IsFree()) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    const DiskGeometry& g = m_Geometry;
    FDiskTrace(m_LogCookie, "Try to grow partition %u to %llu bytes", item->Number(),
               static_cast<unsigned long long>(newSize));
    // The second test keeps Start() + newSize from wrapping past 64 bits.
    if (newSize < item->Length() || newSize > ~0ull - item->Start()) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // The end is rounded, not the size. With 512-byte sectors, a start of 32256 and a size of
    // 1000, the end 33256 becomes 32768, so the length is 512. Rounding can bring the end back to
    // the current one, which succeeds below without touching the disk.
    const u64 end = g.RoundDown(item->Start() + newSize);
    if (end < item->End()) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    if (end == item->End()) return TARN_OK;
    if (g.disk->IsReadOnly()) return FDISK_REPORT(TARN_ERR_READ_ONLY);
    // Bytes 0 to 3 hold the partition number, 4 to 7 stay zero, and 8 to 15 hold the growth in
    // bytes, not the new size.
    u8 request[16] = {};
    TARN::StoreLe32(request, item->Number());
    TARN::StoreLe64(request + 8, end - item->End());
    // Starts at 0 so that a host which fails without writing an answer isn't taken to have asked
    // for the table.
    u32 done = 0;
    u32 returned = 0;
    u32 status = g.disk->IoControl(FDISK_IOCTL_DISK_GROW_PARTITION, request, sizeof request, &done, sizeof done, &returned);
    if (status == TARN_OK) {
        // The host grew it: the item takes the length the table now gives it.
        status = TakeGrownLength(item);
        // The null stands for a growth made by the host, where there is no old and new extent to
        // pass.
        if (status == TARN_OK) status = FollowExtent(item, nullptr);
        if (status != TARN_OK) return FDISK_REPORT(status);
        return TARN_OK;
    }
    if (done != 0) {
        // The host asks for the table from the items.
        status = WriteTable(nullptr);
        if (status != TARN_OK) return FDISK_REPORT(status);
        return TARN_OK;
    }
    // Only "not implemented" leads to the library's own resize; another error means the host
    // refused or failed, and is returned.
    if (status != TARN_ERR_NOT_IMPLEMENTED) return FDISK_REPORT(status);
    // The host leaves it to the library: the same change as a resize to the new end.
    ResizeRequest resize;
    resize.StartDelta = 0;
    resize.Length = end - item->Start();
    status = ResizeExtent(item, &resize, true, nullptr);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// For a gap of 100 to 1000 with a partition at 300 to 800, before is 200 and after is 200, giving
// new gaps 100 to 300 and 800 to 1000.
u32 CTableDiskItem::GiveWayToPartition(CTablePartItem* gap, u64 before, u64 end, u64 after) {
    u32 result = TARN_OK;
    if (before != 0) {
        CTablePartItem* item = NewGap(gap, gap->Start(), before);
        if (item != nullptr) item->MoveBefore(gap);
        else result = TARN_ERR_NO_MEMORY;
    }
    if (after != 0) {
        CTablePartItem* item = NewGap(gap, end, after);
        if (item != nullptr) item->MoveAfter(gap);
        else result = TARN_ERR_NO_MEMORY;
    }
    // Runs even when a new gap couldn't be made, because the table is already written and the old
    // gap no longer describes the disk. The gap is released last, as it is the model and the
    // anchor for placing its neighbours.
    m_Changed = 1;
    gap->ReleaseSubtree(1, 0);
    if (result != TARN_OK) return FDISK_REPORT(result);
    return TARN_OK;
}

u32 CTableDiskItem::FitAndApply(CTablePartItem* item, const ResizeRoom& room, i64 delta, u64 length,
                                 const ResizeRequest* input, bool perform, ResizeRequest* output) {
    const u64 oldStart = item->Start();
    const u64 oldEnd = item->End();
    // A request's own values replace the limits passed in; without a request those limits are what
    // gets fitted and answered.
    if (input != nullptr) {
        delta = input->Delta();
        length = input->Length;
    }
    u64 start = 0;
    u64 end = 0;
    u32 status = FitResize(m_Geometry, m_LogCookie, TableName(), oldStart, oldEnd, delta, length, room, perform, output,
                           &start, &end);
    if (status != TARN_OK) return FDISK_REPORT(status);
    // A check, or a perform that ends at the same extent, stops here, so neither the table nor the
    // item is written.
    if (!perform || (start == oldStart && end == oldEnd)) return TARN_OK;
    status = ApplyExtent(item, start, end);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CTableDiskItem::WriteNewLayout(const DRIVE_LAYOUT_INFORMATION_EX* layout, const PARTITION_INFORMATION_EX* extra) {
    const DiskGeometry& g = m_Geometry;
    // Wiping comes before the table write, so a failed wipe leaves the table as it was. The layout
    // must already contain extra, which serves here only to locate the bytes to wipe.
    if (extra != nullptr) {
        // A new partition starts clean: no old file system shows through it.
        u64 at = static_cast<u64>(extra->StartingOffset);
        u32 status = WipePartitionStart(g.disk, m_pMemoryManager, &at, static_cast<u64>(extra->PartitionLength));
        if (status != TARN_OK) return FDISK_REPORT(status);
    }
    FDiskTrace(m_LogCookie, "Set new drivelayout...");
    DumpDriveLayoutEx(layout, m_LogCookie, g.drive.DiskNumber, g.shift);
    u32 status = WriteDriveLayoutEx(g.disk, m_pMemoryManager, m_LogCookie, &g.drive, layout);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

}  // namespace fdisk

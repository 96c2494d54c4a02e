// The logical-volume block device and the mapping of its requests over segments,
// stripes and mirror images.
#include "lvmvolume.h"

#include "trace.h"

namespace fdisk {

namespace {

// Turns a byte range of a logical volume into transfers on the disks of its PVs. CLvmVolumeRW
// checks range and access, and LvmMapIo enters MapLv, which cuts the request at segment borders.
// MapSegment then chooses the mapping by type, and MapArea either ends in MapRun on a PV or
// returns to MapLv one level down. Mappers hand back a status and, through done, the bytes served;
// TARN_OK with a short count means that the range reached beyond what is mapped, which the
// volume's read and write methods turn into an error.
static constexpr const char kSourceTag[] = "fdisk2\\src\\lvmvolume";

// The part of a request that stays the same at every level; offset, length and buffer change as it
// is split.
struct IoRequest {
    u32 operation;
    u32 flags;
};

// Declared ahead because MapArea and MapLv call each other.
u32 MapLv(LvmLv* lv, u64 offset, u32 length, u8* buffer, const IoRequest& io, u32 depth,
          u32* done);

// extentSize is in 512-byte sectors: 8192 gives 4 MiB.
u64 ExtentBytes(const LvmVg* vg) { return u64{vg->extentSize} << 9; }

// One transfer inside the data area of the run's PV.
u32 MapRun(const LvmPeArea* run, u64 offset, u32 length, u8* buffer, const IoRequest& io,
           u32* done) {
    *done = 0;
    const LvmPv* pv = run->pv;
    const LvmDevice* device = pv->device;
    // The device must also point back at this PV. If it is tied to another one, the PV counts as
    // missing and its disk is not touched.
    if (device == nullptr || device->pv != pv) return FDISK_REPORT(FDISK_ERR_MEMBER_MISSING);
    u64 extentBytes = ExtentBytes(pv->vg);
    u64 runBytes = u64{run->count} * extentBytes;
    // An offset past the run is no error here: done stays 0 and the caller sees the short count.
    if (offset >= runBytes) return TARN_OK;
    if (length > runBytes - offset) length = static_cast<u32>(runBytes - offset);
    // Extents that the metadata places past the PV's data area are never reached.
    u64 at = u64{run->first} * extentBytes + offset;
    // The first test keeps the subtraction in the second from going below zero. A range that
    // crosses the end of the data area is refused whole, not shortened.
    if (at > device->dataLength || length > device->dataLength - at)
        return FDISK_REPORT(TARN_ERR_CORRUPT);
    // Until here the offset counts from the start of the data area. With 4 MiB extents, first 10,
    // offset 0 and a data start of 1 MiB, 40 MiB becomes 41 MiB on the disk.
    at += device->dataStart;
    u32 status;
    switch (io.operation) {
    case LVM_IO_READ: status = device->disk->Read(&at, buffer, length, io.flags); break;
    case LVM_IO_WRITE: status = device->disk->Write(&at, buffer, length, io.flags); break;
    // Zeroing goes to the disk as a write with a null buffer and TARN_RW_VERIFY, a flag that
    // CLvmVolumeRW::Write also takes as a request for zeros. The caller's flags are not used.
    default: status = device->disk->Write(&at, nullptr, length, TARN_RW_VERIFY); break;
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    *done = length;
    return TARN_OK;
}

// Passes a range of one area on to where it lies. Only an LV area raises the depth, which MapLv
// checks against its limit.
u32 MapArea(const LvmSegment* segment, u32 index, u64 offset, u32 length, u8* buffer,
            const IoRequest& io, u32 depth, u32* done) {
    const LvmArea& area = segment->areas[index];
    u32 status;
    switch (area.kind) {
    case LVM_AREA_PV:
        status = MapRun(area.run, offset, length, buffer, io, done);
        break;
    case LVM_AREA_LV:
        // The area maps onto the LV from its start extent on (a moved mirror's segments
        // map onto the move's LV at their own places).
        status = MapLv(area.lv, u64{area.startExtent} * ExtentBytes(segment->lv->vg) + offset,
                       length, buffer, io, depth + 1, done);
        break;
    default:
        *done = 0;
        status = TARN_ERR_BAD_PARAMS;
        break;
    }
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

u32 MapStriped(const LvmSegment* segment, u64 offset, u32 length, u8* buffer, const IoRequest& io,
               u32 depth, u32* done) {
    *done = 0;
    if (segment->areaCount == 0) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u64 areaBytes = u64{segment->areaLength} * ExtentBytes(segment->lv->vg);
    // A single area is a plain linear mapping, so the stripe size is not needed and may be 0.
    if (segment->areaCount == 1) return MapArea(segment, 0, offset, length, buffer, io, depth, done);
    u64 chunk = u64{segment->stripeSize} << 9;
    if (chunk == 0) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    while (*done < length) {
        // With 64 KiB chunks on 3 areas, offset 300 KiB lies in stripe 4 at 44 KiB. That is area 1
        // (4 % 3), after one full chunk there (4 / 3), so the area offset is 64 + 44 = 108 KiB,
        // and 20 KiB of room remain in the chunk.
        u64 stripe = offset / chunk;
        u64 inChunk = offset % chunk;
        u32 index = static_cast<u32>(stripe % segment->areaCount);
        u64 areaOffset = stripe / segment->areaCount * chunk + inChunk;
        // Each piece stays inside its chunk: the next chunk lies on the next stripe.
        u64 room = chunk - inChunk;
        u32 piece = length - *done;
        if (piece > room) piece = static_cast<u32>(room);
        // An extent count that is no multiple of the stripes leaves a tail unmapped.
        if (areaOffset >= areaBytes) return TARN_OK;
        u32 pieceDone = 0;
        u32 status = MapArea(segment, index, areaOffset, piece,
                             buffer != nullptr ? buffer + *done : nullptr, io, depth, &pieceDone);
        *done += pieceDone;
        if (status != TARN_OK) return FDISK_REPORT(status);
        // A short piece ends the request. Going on would leave a hole in the middle, while done
        // can only describe an unbroken run from the start.
        if (pieceDone < piece) return TARN_OK;
        offset += piece;
    }
    return TARN_OK;
}

// A read of a mirror or raid1 segment: the first of its images that serves the whole
// range answers; with skipRebuilding, images lvm2 marks for a rebuild are passed over.
u32 ReadFirstWholeImage(const LvmSegment* segment, u64 offset, u32 length, u8* buffer, const IoRequest& io,
                        u32 depth, bool skipRebuilding, u32* done) {
    // This value is returned when no image was tried at all, as when all of them are passed over.
    u32 last = TARN_ERR_READ_FAILED;
    for (u32 i = 0; i < segment->areaCount; ++i) {
        if (skipRebuilding) {
            const LvmArea& area = segment->areas[i];
            // The rebuild mark is kept in an LV's status, so an area that is not an LV cannot show
            // that it is current and is passed over too.
            if (area.kind != LVM_AREA_LV || (area.lv->status & LVM_LV_REBUILD)) continue;
        }
        u32 imageDone = 0;
        u32 status = MapArea(segment, i, offset, length, buffer, io, depth, &imageDone);
        // A short count fails the image just as an error does. The next image then reads the whole
        // range again from the start of the buffer, so the data returned comes from one image's
        // pass alone.
        if (status == TARN_OK && imageDone == length) {
            *done = length;
            return TARN_OK;
        }
        last = status != TARN_OK ? status : TARN_ERR_READ_FAILED;
    }
    return FDISK_REPORT(last);
}

u32 MapMirror(const LvmSegment* segment, u64 offset, u32 length, u8* buffer, const IoRequest& io,
              u32 depth, u32* done) {
    *done = 0;
    if (segment->areaCount == 0) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // Plain mirrors pass false: the rebuild mark is not looked at.
    if (io.operation == LVM_IO_READ)
        return ReadFirstWholeImage(segment, offset, length, buffer, io, depth, false, done);
    // A write reaches every image, or the request fails.
    for (u32 i = 0; i < segment->areaCount; ++i) {
        // The count of each image is kept apart from done, which stays 0 unless all images took
        // the full range. On a failure the images before it have already been written.
        u32 imageDone = 0;
        u32 status = MapArea(segment, i, offset, length, buffer, io, depth, &imageDone);
        if (status != TARN_OK) return FDISK_REPORT(status);
        if (imageDone != length) return FDISK_REPORT(TARN_ERR_WRITE_FAILED);
    }
    *done = length;
    return TARN_OK;
}

// A raid1 segment is read through its images that lvm2 does not mark for a rebuild, the
// first that serves the whole range answering; it is never written.
u32 MapRaid1(const LvmSegment* segment, u64 offset, u32 length, u8* buffer, const IoRequest& io,
             u32 depth, u32* done) {
    *done = 0;
    // Zeroing is refused as well. The test sits in the mapper, so it also holds when the segment
    // is reached through another LV.
    if (io.operation != LVM_IO_READ) return FDISK_REPORT(TARN_ERR_READ_ONLY);
    return ReadFirstWholeImage(segment, offset, length, buffer, io, depth, true, done);
}

u32 MapSegment(const LvmSegment* segment, u64 offset, u32 length, u8* buffer, const IoRequest& io,
               u32 depth, u32* done) {
    *done = 0;
    switch (segment->type) {
    case LVM_SEG_ZERO:
        // Only a read with a buffer has something to fill. Writes and zeroing are dropped but
        // count as done in full.
        if (io.operation == LVM_IO_READ && buffer != nullptr) __builtin_memset(buffer, 0, length);
        *done = length;
        return TARN_OK;
    case LVM_SEG_STRIPED:
        return MapStriped(segment, offset, length, buffer, io, depth, done);
    case LVM_SEG_MIRROR:
        return MapMirror(segment, offset, length, buffer, io, depth, done);
    case LVM_SEG_RAID1:
        return MapRaid1(segment, offset, length, buffer, io, depth, done);
    case LVM_SEG_ERROR:
        return FDISK_REPORT(io.operation == LVM_IO_READ ? TARN_ERR_READ_FAILED
                                                        : TARN_ERR_WRITE_FAILED);
    // A snapshot segment maps nothing: the request succeeds with a count of 0, and CLvmVolumeRW
    // reports that as a failed read or write.
    case LVM_SEG_SNAPSHOT:
        return TARN_OK;
    default:
        return FDISK_REPORT(TARN_ERR_NOT_IMPLEMENTED);
    }
}

u32 MapLv(LvmLv* lv, u64 offset, u32 length, u8* buffer, const IoRequest& io, u32 depth,
          u32* done) {
    *done = 0;
    // The builder refuses deeper nesting and loops; this guards the recursion on its own.
    if (depth > LVM_MAX_LV_DEPTH) return FDISK_REPORT(TARN_ERR_CORRUPT);
    if (lv->status & LVM_LV_UNSUPPORTED) return FDISK_REPORT(TARN_ERR_NOT_IMPLEMENTED);
    const LvmVg* vg = lv->vg;
    // The group and the LV must both allow the operation, and zeroing needs the write right. As
    // this runs at every level, an image LV without the right stops a request that its parent
    // allows.
    if (io.operation == LVM_IO_READ) {
        if (!(vg->status & LVM_STATUS_READ) || !(lv->status & LVM_STATUS_READ))
            return FDISK_REPORT(TARN_ERR_READ_FAILED);
    } else if (!(vg->status & LVM_STATUS_WRITE) || !(lv->status & LVM_STATUS_WRITE)) {
        return FDISK_REPORT(TARN_ERR_WRITE_FAILED);
    }
    u64 extentBytes = ExtentBytes(vg);
    u64 size = lv->sectors << 9;
    // Starting at or past the end gives TARN_OK with nothing done, and a range that crosses the
    // end is cut to it.
    if (offset >= size) return TARN_OK;
    if (length > size - offset) length = static_cast<u32>(size - offset);
    const LvmSegment* segment = lv->segments;
    while (*done < length) {
        // Segments are in start order and tile the LV, so the walk only moves forward.
        u64 extent = offset / extentBytes;
        // With 4 MiB extents and segments [0 10) and [10 15), 4 MiB at offset 38 MiB start in
        // extent 9. The first piece is the 2 MiB up to the border at 40 MiB; then extent 10 moves
        // the walk to the second segment for the other 2 MiB.
        while (segment != nullptr && u64{segment->startExtent} + segment->extentCount <= extent)
            segment = segment->next;
        // No segment covers this extent, so the request ends with what was done so far.
        if (segment == nullptr || segment->startExtent > extent) return TARN_OK;
        u64 start = u64{segment->startExtent} * extentBytes;
        u64 end = (u64{segment->startExtent} + segment->extentCount) * extentBytes;
        u32 piece = length - *done;
        if (piece > end - offset) piece = static_cast<u32>(end - offset);
        u32 pieceDone = 0;
        // Segments count offsets from their own start, so the segment's place in the LV is taken
        // off.
        u32 status = MapSegment(segment, offset - start, piece,
                                buffer != nullptr ? buffer + *done : nullptr, io, depth,
                                &pieceDone);
        *done += pieceDone;
        if (status != TARN_OK) return FDISK_REPORT(status);
        if (pieceDone < piece) return TARN_OK;
        offset += piece;
    }
    return TARN_OK;
}

}  // namespace

// Entry to the mapping at depth 0. A short count is not an error here, so callers must compare
// done with the length they asked for.
u32 LvmMapIo(LvmLv* lv, u64 offset, u32 length, void* buffer, u32 operation, u32* done,
             u32 flags) {
    if (done == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    *done = 0;
    if (lv == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    if (operation != LVM_IO_READ && operation != LVM_IO_WRITE && operation != LVM_IO_WRITE_ZEROS)
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // Only a data write needs a buffer: zeroing has none, and CLvmVolumeRW::Read passes null for a
    // verify.
    if (buffer == nullptr && operation == LVM_IO_WRITE) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    IoRequest io{operation, flags};
    u32 status = MapLv(lv, offset, length, static_cast<u8*>(buffer), io, 0, done);
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// lv must not be null, since its group is read at once; CreateLvmVolumeRWBlock checks that. The
// context reference taken here is given back in the destructor.
CLvmVolumeRW::CLvmVolumeRW(api::IMemoryManager* memoryManager, LvmLv* lv, u32 logCookie,
                           u8 readOnly)
    : UMemBased(memoryManager), m_pLv(lv), m_pContext(lv->vg->context), m_LogCookie(logCookie),
      m_ReadOnly(readOnly) {
    LvmAddRefContext(m_pContext);
}

CLvmVolumeRW::~CLvmVolumeRW() { LvmFreeContext(m_pContext); }

// The object is destroyed at once, without a count of users, so the block must not be used after
// this call.
void CLvmVolumeRW::Release() { delete this; }

u64 CLvmVolumeRW::GetSize() { return m_pLv != nullptr ? m_pLv->sectors << 9 : 0; }

bool CLvmVolumeRW::InRange(const u64* offset, u32 length) const {
    u64 size = m_pLv->sectors << 9;
    // Written as a subtraction so that a large offset plus length cannot wrap. With a size of 1000
    // and offset 900, length 100 passes and 101 fails; length 0 at the very end is in range.
    return offset != nullptr && *offset <= size && length <= size - *offset;
}

u32 CLvmVolumeRW::Read(const u64* offset, void* buffer, u32 length, u32 flags) {
    if (!InRange(offset, length)) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // A range test ends here, after the bounds check and before any disk is reached.
    if (length == 0 || (flags & TARN_RW_TEST_RANGE)) return TARN_OK;
    if (buffer == nullptr && !(flags & TARN_RW_VERIFY)) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 done = 0;
    u32 status = LvmMapIo(m_pLv, *offset, length, buffer, LVM_IO_READ, &done, flags);
    if (status != TARN_OK) return FDISK_REPORT(status);
    // Reading a part is a failure to the caller, for instance when the range runs into a tail that
    // the stripes leave unmapped.
    if (done != length) return FDISK_REPORT(TARN_ERR_READ_FAILED);
    return TARN_OK;
}

u32 CLvmVolumeRW::Write(const u64* offset, const void* buffer, u32 length, u32 flags) {
    if (m_ReadOnly) return FDISK_REPORT(TARN_ERR_READ_ONLY);
    // Either flag turns the call into zeroing: the buffer is ignored and WriteZeros makes the
    // range check itself.
    if (flags & (TARN_RW_WRITE_ZEROS | TARN_RW_VERIFY)) return WriteZeros(offset, length);
    if (!InRange(offset, length)) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    if (length == 0) return TARN_OK;
    u32 done = 0;
    // The cast only suits the shared signature: for LVM_IO_WRITE the mapping hands the buffer to
    // the disk's Write and does not fill it. The caller's flags stop here; 0 is passed down.
    u32 status =
        LvmMapIo(m_pLv, *offset, length, const_cast<void*>(buffer), LVM_IO_WRITE, &done, 0);
    if (status != TARN_OK) return FDISK_REPORT(status);
    if (done != length) return FDISK_REPORT(TARN_ERR_WRITE_FAILED);
    return TARN_OK;
}

u32 CLvmVolumeRW::WriteZeros(const u64* offset, u32 length) {
    // Zeros destroy data as any write does.
    if (m_ReadOnly) return FDISK_REPORT(TARN_ERR_READ_ONLY);
    if (!InRange(offset, length)) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    if (length == 0) return TARN_OK;
    u32 done = 0;
    u32 status = LvmMapIo(m_pLv, *offset, length, nullptr, LVM_IO_WRITE_ZEROS, &done, 0);
    if (status != TARN_OK) return FDISK_REPORT(status);
    if (done != length) return FDISK_REPORT(TARN_ERR_WRITE_FAILED);
    return TARN_OK;
}

u32 CLvmVolumeRW::IoControl(u32 code, const void* input, u32 inputSize, void*, u32,
                            u32* returned) {
    if (returned != nullptr) *returned = 0;
    // An unknown code is turned down without a failure report, unlike bad input to the known one.
    if (code != FDISK_IOCTL_SET_READ_ONLY) return TARN_ERR_NOT_IMPLEMENTED;
    if (input == nullptr || inputSize != 1) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // The input is a single byte. Any nonzero value makes the volume read-only and is accepted for
    // every LV; only lifting the state can be refused.
    u8 readOnly = *static_cast<const u8*>(input);
    // The origin of a snapshot and a raid1 LV stay read-only.
    if (readOnly == 0 && (m_pLv->snapshotCount != 0 || (m_pLv->status & LVM_LV_RAID1)))
        return FDISK_REPORT(TARN_ERR_READ_ONLY);
    SetReadOnly(readOnly);
    return TARN_OK;
}

u32 CLvmVolumeRW::Sync() {
    u32 status = Flush(0);
    (void)status;
    return TARN_OK;
}

u32 CreateLvmVolumeRWBlock(u32 logCookie, LvmLv* lv, api::IDeviceRWBlock** block, u8 readOnly) {
    if (lv == nullptr || block == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    *block = nullptr;
    // Refused when opening rather than at the first transfer. This looks at the LV's own status;
    // LVs below it are checked by MapLv during a request.
    if (lv->status & LVM_LV_UNSUPPORTED) {
        // Thin volumes and pools, caches and the raid levels other than raid1.
        FDiskTrace(logCookie, "Logical volume %s cannot be opened: one of its segments is of a type that is not supported.",
                   lv->name);
        return FDISK_REPORT(TARN_ERR_NOT_IMPLEMENTED);
    }
    // An LV with snapshots becomes read-only whatever the caller asked for, and IoControl will not
    // lift that later.
    if (lv->snapshotCount != 0) readOnly = 1;
    if ((lv->status & LVM_LV_RAID1) && !readOnly) {
        FDiskTrace(logCookie, "Logical volume %s is a raid1 volume: it is opened read-only.", lv->name);
        readOnly = 1;
    }
    api::IMemoryManager* memory = lv->vg->memory;
    // The object comes from the group's memory manager and passes to the caller, who ends it with
    // Release.
    auto* volume = new (memory, TARN_ALLOC_ZERO) CLvmVolumeRW(memory, lv, logCookie, readOnly);
    if (volume == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    *block = volume;
    return TARN_OK;
}

}  // namespace fdisk

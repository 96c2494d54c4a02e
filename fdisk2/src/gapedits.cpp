// The fit of a partition's resize or move into the room its neighbours leave, for the
// partition items of every table kind.
#include "gapedits.h"

#include "trace.h"

namespace fdisk {

static constexpr const char kSourceTag[] = "fdisk2\\src\\gapedits";

namespace {

// The end of an extent of length bytes from start, rounded up to the sector when it
// differs from oldEnd.
u64 RequestedEnd(const DiskGeometry& g, u64 start, u64 length, u64 oldEnd) {
    const u64 end = length > ~0ull - start ? ~0ull : start + length;
    return end != oldEnd ? g.RoundUp(end) : end;
}

}  // namespace

u32 FitResize(const DiskGeometry& g, u32 logCookie, const char* table, u64 oldStart, u64 oldEnd, i64 delta,
              u64 length, const ResizeRoom& room, bool perform, ResizeRequest* output, u64* start, u64* end) {
    *start = oldStart;
    *end = oldEnd;
    if (length == 1) length = oldEnd - oldStart;  // a move only
    if (delta == 0 && length == oldEnd - oldStart) {
        StoreResizeAnswer(output, oldStart, oldStart, oldEnd);
        return TARN_OK;
    }
    if (length == 0) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    const u64 asked = delta != 0 ? g.RoundUp(MovedStart(oldStart, delta, g.diskSize)) : oldStart;
    const u64 askedEnd = RequestedEnd(g, asked, length, oldEnd);
    // The nearest extent that fits: the start and end kept inside the room and around
    // what the partition holds, the length in what an entry holds.
    u64 fitStart = asked < room.lower ? room.lower : asked;
    if (fitStart > room.innerStart) fitStart = room.innerStart;
    u64 fitEnd = RequestedEnd(g, fitStart, length, oldEnd);
    if (fitEnd > room.upper) fitEnd = room.upper;
    if (fitEnd < room.innerEnd) fitEnd = room.innerEnd;
    if (fitEnd > fitStart && fitEnd - fitStart > room.lengthLimit) fitEnd = fitStart + room.lengthLimit;
    if (fitEnd <= fitStart || fitStart < room.lower || fitEnd > room.upper ||
        (fitStart >> g.shift) > room.startSectorLimit) {
        FDiskTrace(logCookie, "ResizeAndMove %s partition: no room for the partition at 0x%llx", table,
                   static_cast<unsigned long long>(oldStart >> g.shift));
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    StoreResizeAnswer(output, oldStart, fitStart, fitEnd);
    if (!perform) return TARN_OK;
    if (fitStart != asked || fitEnd != askedEnd) {
        FDiskTrace(logCookie, "ResizeAndMove %s partition: [0x%llx, 0x%llx) does not fit in [0x%llx, 0x%llx)", table,
                   static_cast<unsigned long long>(asked >> g.shift),
                   static_cast<unsigned long long>(askedEnd >> g.shift),
                   static_cast<unsigned long long>(room.lower >> g.shift),
                   static_cast<unsigned long long>(room.upper >> g.shift));
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    *start = asked;
    *end = askedEnd;
    return TARN_OK;
}

}  // namespace fdisk

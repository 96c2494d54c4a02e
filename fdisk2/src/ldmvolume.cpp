// The dynamic-volume block device and its plex mappings.
#include "ldmvolume.h"

#include <cstring>

#include "ldmhooks.h"
#include "trace.h"

namespace fdisk {

namespace {

// Turns reads, writes, zeroing and extent queries on a volume's range into operations on the disks
// beneath. The volume object owns one mapping object per plex, chosen by layout; it splits the
// range into column pieces, and IoColumn walks the column's partitions and hands each piece to
// PartitionIo, which checks the bounds and then reaches the disk or records an extent. One
// operation code travels the whole way down, so the kinds of request share the same address
// arithmetic. Init must succeed before any request, and Release ends the object together with its
// hold on the database.
static constexpr const char kSourceTag[] = "fdisk2\\src\\ldmvolume";

// Converts 512-byte units to bytes and saturates at the largest value, which callers can test for
// or which fails their range checks.
u64 Bytes512(u64 units) { return units > (~0ull >> 9) ? ~0ull : units << 9; }

// A record can name a disk that is not attached; then it has no disk or the disk has no context.
bool DiskPresent(const CLdmPartition* p) { return p->m_pDisk != nullptr && p->m_pDisk->m_pContext != nullptr; }

// One run of a request inside one partition: clipped at the partition's end, placed on
// its disk, and kept inside the disk's logical disk so that a corrupt partition record
// cannot reach the database or the space beyond.
u32 PartitionIo(CLdmVolumeRW* volume, CLdmPartition* part, u64 offset, u64 length, u8* buffer, u32 op, u64* done) {
    *done = 0;
    if (!DiskPresent(part)) return FDISK_ERR_DISK_MISSING;
    const LdmDiskContext* d = part->m_pDisk->m_pContext;
    if (d->disk == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    const u64 begin = Bytes512(part->VolumeOffset());
    // If the offset plus the size wraps, the end saturates, which keeps the range check below
    // meaningful.
    const u64 end = Bytes512(part->VolumeOffset() + part->Size() < part->VolumeOffset() ? ~0ull
                                                                                        : part->VolumeOffset() + part->Size());
    if (offset < begin || offset >= end) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // The caller may ask for more than the partition holds. With a partition ending at 1000000, a
    // request of 8192 bytes at 995904 runs for 4096, and IoColumn looks for the rest in a later
    // partition.
    const u64 run = length < end - offset ? length : end - offset;
    // Units of 512 bytes from the logical disk start to the partition's start, then bytes.
    const u32 up = d->shift - 9u;
    const u64 logicalUnits = d->head.LogicalDiskSize > (~0ull >> up) ? ~0ull : d->head.LogicalDiskSize << up;
    const u64 logicalEnd = Bytes512(logicalUnits);
    const u64 inDisk = Bytes512(part->Start());
    const u64 into = offset - begin;
    // Written so that no step can wrap: a saturated start is refused first, into is tested against
    // the room above inDisk, and run is known to fit in logicalEnd before it is subtracted from
    // it.
    if (inDisk == ~0ull || into > ~0ull - inDisk || run > logicalEnd || inDisk + into > logicalEnd - run)
        return FDISK_REPORT(TARN_ERR_CORRUPT);
    const u64 start = Bytes512(d->head.LogicalDiskStart);
    if (start == ~0ull || inDisk + into > ~0ull - start) return FDISK_REPORT(TARN_ERR_CORRUPT);
    u64 at = start + inDisk + into;
    u32 status = TARN_OK;
    switch (op) {
    case LDM_IO_EXTENTS: {
        const u32 size = 1u << d->shift;
        // Extents are expressed in whole sectors of the disk, so a position or length that is only
        // a multiple of 512 is refused on a disk with larger sectors.
        if ((at & (size - 1)) != 0 || (run & (size - 1)) != 0) {
            FDiskTrace(volume->m_LogCookie, "Notaligned rw request %llx,%x", static_cast<unsigned long long>(at),
                       static_cast<u32>(run));
            return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        }
        status = volume->AddExtent(at >> d->shift, d->drive.DiskNumber, run >> d->shift);
        break;
    }
    case LDM_IO_READ:
        status = d->disk->Read(&at, buffer, static_cast<u32>(run), 0);
        break;
    case LDM_IO_WRITE:
        status = d->disk->Write(&at, buffer, static_cast<u32>(run), 0);
        break;
    default:
        status = d->disk->Write(&at, nullptr, static_cast<u32>(run), TARN_RW_VERIFY);
        break;
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    *done = run;
    return TARN_OK;
}

u8* Advance(u8* buffer, u64 n) { return buffer == nullptr ? nullptr : buffer + n; }

}  // namespace

// ---- the concatenated plex ----

u32 CPlexRW::Init(CLdmVolumeRW* volume, CLdmPlex* plex, u32 logCookie) {
    // Neither object is owned here; both are only pointed to. No partition is examined, so an
    // absent disk under a concatenated plex shows up at the first request that touches it.
    m_pVolume = volume;
    m_pPlex = plex;
    m_LogCookie = logCookie;
    return TARN_OK;
}

// Offsets are relative to the column, as are the partitions' VolumeOffset values compared with
// them. The list is walked once, forwards, so a request crossing partitions succeeds only if they
// are listed in ascending order without holes. A failure can come after earlier partitions have
// already been read or written.
u32 CPlexRW::IoColumn(u32 column, u64 offset, u64 length, u8* buffer, u32 operation) {
    for (CLdmPartition* p = m_pPlex->m_pParts; p != nullptr && length != 0; p = p->m_pNextInPlex) {
        if (p->Column() != column) continue;
        const u64 begin = Bytes512(p->VolumeOffset());
        const u64 size = Bytes512(p->Size());
        if (offset < begin || offset - begin >= size) continue;
        u64 done = 0;
        u32 status = PartitionIo(m_pVolume, p, offset, length, buffer, operation, &done);
        // An absent disk is an expected condition, so its code passes up as it is, without
        // FDISK_REPORT.
        if (status == FDISK_ERR_DISK_MISSING) return status;
        if (status != TARN_OK) return FDISK_REPORT(status);
        offset += done;
        length -= done;
        buffer = Advance(buffer, done);
    }
    // Some part of the range was not covered by a partition of this column.
    if (length != 0) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    return TARN_OK;
}

// A concatenated plex is a single column numbered 0, so the plex offset is already the column
// offset.
u32 CPlexRW::Io(u64 offset, u64 length, u8* buffer, u32 operation) {
    u32 status = IoColumn(0, offset, length, buffer, operation);
    if (status == FDISK_ERR_DISK_MISSING) return status;
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

u32 CPlexRW::IoSectors(u64 sector, u64 count, u8* buffer, u32 operation) {
    // The shift to bytes below would lose high bits for larger values.
    if (sector > (~0ull >> 9) || count > (~0ull >> 9)) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status = Io(sector << 9, count << 9, buffer, operation);
    if (status == FDISK_ERR_DISK_MISSING) return status;
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// ---- the striped plex ----

namespace {

// Every column 0 .. n-1 has a partition on a present disk of the volume's sector size.
u32 CheckColumns(CLdmPlex* plex, u32 columns, u32 logCookie, const char* kind, i32* missing, u32* missingCount) {
    // Zero means that no sector size has been seen yet; the first present partition sets the size
    // the others must have.
    u8 shift = 0;
    for (u32 c = 0; c < columns; ++c) {
        bool found = false;
        for (CLdmPartition* p = plex->m_pParts; p != nullptr; p = p->m_pNextInPlex) {
            if (p->Column() != c) continue;
            if (!DiskPresent(p)) {
                FDiskTrace(logCookie, "Partition \"%s\", index %u of %s is not connected", p->Name(), c, kind);
                continue;
            }
            const u8 s = p->m_pDisk->m_pContext->shift;
            if (shift == 0) shift = s;
            if (s != shift) {
                FDiskTrace(logCookie, "Partition \"%s\", index %u of %s has incompatible sector size %x (should be %x)",
                           p->Name(), c, kind, 1u << s, 1u << shift);
                // A null missing pointer selects the strict mode, where the first problem is an
                // error. Otherwise a mismatched partition just does not count, and its column is
                // reported as missing unless another partition serves it.
                if (missing == nullptr) return FDISK_REPORT(FDISK_ERR_SECTOR_SIZE_MISMATCH);
                continue;
            }
            found = true;
        }
        if (found) continue;
        FDiskTrace(logCookie, "Disk %u in %s is not connected", c, kind);
        if (missing == nullptr) return FDISK_REPORT(FDISK_ERR_MEMBER_MISSING);
        // The index of the first missing column is kept while the count goes on, so the caller can
        // tell one loss from several.
        if (*missingCount == 0) *missing = static_cast<i32>(c);
        ++*missingCount;
    }
    return TARN_OK;
}

}  // namespace

u32 CPlexStripeRW::Init(CLdmVolumeRW* volume, CLdmPlex* plex, u32 logCookie) {
    (void)CPlexRW::Init(volume, plex, logCookie);
    // Io divides by the stripe size and the column count, so zero values must be stopped here. A
    // stripe set has no redundancy, which is why the strict form of CheckColumns is used.
    if (plex->m_Rec.StripeSize <= 0 || plex->m_Rec.ColumnCount < 2) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status = CheckColumns(plex, plex->m_Rec.ColumnCount, logCookie, "STRIPE", nullptr, nullptr);
    if (status == FDISK_ERR_MEMBER_MISSING) return status;
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

u32 CPlexStripeRW::Io(u64 offset, u64 length, u8* buffer, u32 operation) {
    const u64 columns = m_pPlex->m_Rec.ColumnCount;
    const u64 sb = Bytes512(static_cast<u64>(m_pPlex->m_Rec.StripeSize));
    while (length != 0) {
        // With 65536-byte stripes and 3 columns, offset 300000 is stripe 4 at 37856 within it;
        // that is column 1, second row, so the column offset is 65536 + 37856 = 103392. The chunk
        // ends at the stripe boundary, 27680 bytes later at most.
        const u64 stripe = offset / sb, in = offset % sb;
        const u32 column = static_cast<u32>(stripe % columns);
        const u64 columnOffset = (stripe / columns) * sb + in;
        const u64 chunk = length < sb - in ? length : sb - in;
        u32 status = IoColumn(column, columnOffset, chunk, buffer, operation);
        if (status != TARN_OK) {
            if (operation == LDM_IO_EXTENTS) return FDISK_REPORT(status);
            return FDISK_REPORT(operation == LDM_IO_READ ? TARN_ERR_READ_FAILED : TARN_ERR_WRITE_FAILED);
        }
        offset += chunk;
        buffer = Advance(buffer, chunk);
        length -= chunk;
    }
    return TARN_OK;
}

// ---- the RAID-5 plex ----

CPlexStripeParityRW::~CPlexStripeParityRW() {
    if (m_ppBuffers == nullptr) return;
    // Also runs after an Init that stopped halfway; the pointer array was zeroed, so columns it
    // did not reach hold null and not garbage.
    for (u32 c = 0; c < m_Columns; ++c) m_pMemoryManager->Free(m_ppBuffers[c]);
    m_pMemoryManager->Free(m_ppBuffers);
}

u32 CPlexStripeParityRW::Init(CLdmVolumeRW* volume, CLdmPlex* plex, u32 logCookie) {
    (void)CPlexRW::Init(volume, plex, logCookie);
    const i64 stripe = plex->m_Rec.StripeSize;
    if (stripe <= 0 || plex->m_Rec.ColumnCount < 3) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 missing = 0;
    u32 status = CheckColumns(plex, plex->m_Rec.ColumnCount, logCookie, "RAID5", &m_Missing, &missing);
    if (status != TARN_OK) return FDISK_REPORT(status);
    // Parity can stand in for one column per row, so a second missing column makes the data
    // unrecoverable.
    if (missing > 1) return FDISK_REPORT(FDISK_ERR_PLEX_DEGRADED);
    // The buffers hold one chunk of a column: a stripe in the disks' sector units.
    u8 shift = 9;
    for (CLdmPartition* p = plex->m_pParts; p != nullptr; p = p->m_pNextInPlex)
        if (DiskPresent(p)) shift = p->m_pDisk->m_pContext->shift;
    const u64 bytes = static_cast<u64>(stripe) << shift;
    const u64 pointers = static_cast<u64>(plex->m_Rec.ColumnCount) * sizeof(u8*);
    // Limits each buffer to 256 MiB and keeps both sizes within the 32-bit argument of Alloc.
    if (static_cast<u64>(stripe) > (0xFFFFFFFFull >> shift) || bytes > 0x10000000u || pointers > 0xFFFFFFFFu)
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    m_ppBuffers = static_cast<u8**>(m_pMemoryManager->Alloc(static_cast<u32>(pointers), TARN_ALLOC_ZERO));
    if (m_ppBuffers == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    // Set before the buffers are allocated, because the destructor uses it to free the ones that
    // were obtained.
    m_Columns = plex->m_Rec.ColumnCount;
    m_BufferSize = static_cast<u32>(bytes);
    for (u32 c = 0; c < m_Columns; ++c) {
        m_ppBuffers[c] = static_cast<u8*>(m_pMemoryManager->Alloc(m_BufferSize, 0));
        if (m_ppBuffers[c] == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    }
    return TARN_OK;
}

namespace {

void Xor(u8* into, const u8* from, u64 n) {
    u64 i = 0;
    // Works in four-byte words through memcpy, which is valid at any alignment; the loop after it
    // handles the last one to three bytes.
    for (; i + 4 <= n; i += 4) {
        u32 a, b;
        memcpy(&a, into + i, 4);
        memcpy(&b, from + i, 4);
        a ^= b;
        memcpy(into + i, &a, 4);
    }
    for (; i < n; ++i) into[i] ^= from[i];
}

}  // namespace

u32 CPlexStripeParityRW::Io(u64 offset, u64 length, u8* buffer, u32 operation) {
    const u64 n = m_Columns;
    const u64 sb = Bytes512(static_cast<u64>(m_pPlex->m_Rec.StripeSize));
    while (length != 0) {
        const u64 stripe = offset / sb, in = offset % sb;
        // Each row holds n - 1 data stripes and one parity stripe, and parity moves one column to
        // the left per row. With n = 3, stripes 0 and 1 lie in columns 0 and 1 with parity in 2;
        // stripes 2 and 3 lie in columns 2 and 0 with parity in 1. Taking the stripe number modulo
        // n therefore never yields the parity column.
        const u64 row = stripe / (n - 1);
        const u32 parity = static_cast<u32>((n - 1) - row % n);
        const u32 data = static_cast<u32>(stripe % n);
        const u64 columnOffset = row * sb + in;
        const u64 chunk = length < sb - in ? length : sb - in;
        // The column buffers are the working space for reads and parity, so a chunk must fit in
        // one.
        if (chunk > m_BufferSize) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        if (operation == LDM_IO_EXTENTS) {
            // Lists the row's range on every column that is not missing, parity included, and not
            // just on the one holding the requested data.
            for (u32 c = 0; c < n; ++c) {
                if (static_cast<i32>(c) == m_Missing) continue;
                u32 status = IoColumn(c, columnOffset, chunk, nullptr, operation);
                if (status != TARN_OK) return FDISK_REPORT(status);
            }
        } else if (operation == LDM_IO_READ) {
            u8* own = m_ppBuffers[data];
            // A column known to be missing is not tried; the error code set here leads into the
            // same rebuild as a real read failure.
            u32 status = static_cast<i32>(data) == m_Missing ? FDISK_ERR_DISK_MISSING
                                                            : IoColumn(data, columnOffset, chunk, own, LDM_IO_READ);
            if (status != TARN_OK) {
                // Rebuilt from every other column of the row, parity included.
                memset(own, 0, chunk);
                for (u32 c = 0; c < n; ++c) {
                    if (c == data) continue;
                    // A failure here is a second loss in the row, and the data cannot be
                    // recovered. The XOR starts from zeros, so after all the other columns it
                    // equals the lost one: data 5 and 3 have parity 6, and 3 ^ 6 gives 5 back.
                    status = IoColumn(c, columnOffset, chunk, m_ppBuffers[c], LDM_IO_READ);
                    if (status != TARN_OK) return FDISK_REPORT(TARN_ERR_READ_FAILED);
                    Xor(own, m_ppBuffers[c], chunk);
                }
            }
            memcpy(buffer, own, chunk);
        } else {
            // Writing needs all columns, although reading still works with one missing.
            if (m_Missing >= 0) return FDISK_REPORT(FDISK_ERR_DISK_MISSING);
            u8* sum = m_ppBuffers[parity];
            // The new parity starts from the new data. When zeroing, the data contributes nothing,
            // so the parity becomes the XOR of the other data columns.
            if (operation == LDM_IO_WRITE) memcpy(sum, buffer, chunk);
            else memset(sum, 0, chunk);
            // The old data and old parity are not read; the other data columns are enough to
            // compute the parity from scratch.
            for (u32 c = 0; c < n; ++c) {
                if (c == data || c == parity) continue;
                u32 status = IoColumn(c, columnOffset, chunk, m_ppBuffers[c], LDM_IO_READ);
                if (status != TARN_OK) return FDISK_REPORT(TARN_ERR_READ_FAILED);
                Xor(sum, m_ppBuffers[c], chunk);
            }
            u32 status = IoColumn(data, columnOffset, chunk, buffer, operation);
            // Parity is written with LDM_IO_WRITE even when zeroing, since it is normally not
            // zero. A failure here leaves the new data on the disk with the old parity.
            if (status == TARN_OK) status = IoColumn(parity, columnOffset, chunk, sum, LDM_IO_WRITE);
            if (status != TARN_OK) return FDISK_REPORT(TARN_ERR_WRITE_FAILED);
        }
        offset += chunk;
        buffer = Advance(buffer, chunk);
        length -= chunk;
    }
    return TARN_OK;
}

// ---- the volume ----

u64 CLdmVolumeRW::GetSize() { return m_pVolume == nullptr ? 0 : Bytes512(m_pVolume->SizeSectors()); }

u32 CLdmVolumeRW::Init(CLdmVolume* volume, u32 logCookie) {
    m_pVolume = volume;
    m_LogCookie = logCookie;
    // The plexes and partitions belong to the database, so the block takes a reference to keep
    // them alive. The null test prevents a second reference if Init is called again.
    if (volume->m_pGroup != nullptr && m_pDatabase == nullptr) {
        m_pDatabase = volume->m_pGroup->database;
        LdmAddRefDatabase(m_pDatabase);
    }
    if (volume->m_pPlexes == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    CPlexRW** tail = &m_pPlexes;
    bool shiftSet = false;
    for (CLdmPlex* plex = volume->m_pPlexes; plex != nullptr; plex = plex->m_pNextInVolume) {
        CPlexRW* object;
        switch (plex->GetLayout()) {
        case LDM_LAYOUT_STRIPED: object = new (m_pMemoryManager, TARN_ALLOC_ZERO) CPlexStripeRW(m_pMemoryManager); break;
        case LDM_LAYOUT_RAID5: object = new (m_pMemoryManager, TARN_ALLOC_ZERO) CPlexStripeParityRW(m_pMemoryManager); break;
        default: object = new (m_pMemoryManager, TARN_ALLOC_ZERO) CPlexRW(m_pMemoryManager); break;
        }
        if (object == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        *tail = object;
        // The object is linked before its own Init runs, so a failure in there leaves it where
        // Release can find and delete it.
        tail = &object->m_pNext;
        u32 status = object->Init(this, plex, logCookie);
        if (status == FDISK_ERR_MEMBER_MISSING) return status;
        if (status != TARN_OK) return FDISK_REPORT(status);
        for (CLdmPartition* p = plex->m_pParts; p != nullptr; p = p->m_pNextInPlex) {
            if (!DiskPresent(p)) continue;
            const u8 s = p->m_pDisk->m_pContext->shift;
            // The first present disk fixes the sector size for the whole volume, across all
            // plexes, since m_Shift holds a single value.
            if (!shiftSet) {
                m_Shift = s;
                shiftSet = true;
            } else if (s != m_Shift) {
                return FDISK_REPORT(FDISK_ERR_SECTOR_SIZE_MISMATCH);
            }
        }
    }
    // Not one partition lies on a present disk, so there is nothing to read from.
    if (!shiftSet) return FDISK_REPORT(FDISK_ERR_MEMBER_MISSING);
    return TARN_OK;
}

// Deletes the block at once, with no reference count of its own. The database pointer is copied
// out because the member is gone after delete this, and the reference is dropped last because the
// plex objects point into the database.
void CLdmVolumeRW::Release() {
    while (m_pPlexes != nullptr) {
        CPlexRW* next = m_pPlexes->m_pNext;
        delete m_pPlexes;
        m_pPlexes = next;
    }
    LdmFreeVolumeExtents(m_pExtentMemory, m_pExtents);
    m_pExtents = nullptr;
    CLdmDatabase* database = m_pDatabase;
    delete this;
    LdmFreeDatabase(database);
}

namespace {

bool InVolume(CLdmVolumeRW* v, const u64* offset, u64 length) {
    const u64 size = v->GetSize();
    // Subtracting from the size avoids the overflow that offset plus length could have. An empty
    // range exactly at the end is accepted.
    return offset != nullptr && *offset <= size && length <= size - *offset;
}

}  // namespace

u32 CLdmVolumeRW::Read(const u64* offset, void* buffer, u32 length, u32) {
    if (!InVolume(this, offset, length) || m_pPlexes == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    if (length == 0) return TARN_OK;
    if (buffer == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // Every plex of a mirror holds the whole volume: the first one that reads serves.
    u32 status = TARN_OK;
    for (CPlexRW* plex = m_pPlexes; plex != nullptr; plex = plex->m_pNext) {
        // Each attempt starts again at the beginning of the range, so partial data from a failed
        // plex is overwritten by the one that succeeds. If none does, the caller gets the last
        // error and the buffer contents are undefined.
        status = plex->Io(*offset, length, static_cast<u8*>(buffer), LDM_IO_READ);
        if (status == TARN_OK) return TARN_OK;
    }
    return FDISK_REPORT(status);
}

u32 CLdmVolumeRW::Write(const u64* offset, const void* buffer, u32 length, u32 flags) {
    if (m_ReadOnly) return FDISK_REPORT(TARN_ERR_READ_ONLY);
    if (!InVolume(this, offset, length) || m_pPlexes == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    if (length == 0) return TARN_OK;
    // Either flag selects LDM_IO_ZERO, for which the buffer may be null.
    const bool zeros = (flags & (TARN_RW_WRITE_ZEROS | TARN_RW_VERIFY)) != 0;
    if (!zeros && buffer == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // Every plex is written; the first failure is the result.
    u32 result = TARN_OK;
    for (CPlexRW* plex = m_pPlexes; plex != nullptr; plex = plex->m_pNext) {
        u32 status = plex->Io(*offset, length, const_cast<u8*>(static_cast<const u8*>(buffer)),
                              zeros ? LDM_IO_ZERO : LDM_IO_WRITE);
        // The loop goes on after an error so that the remaining mirrors still receive the data.
        if (status != TARN_OK && result == TARN_OK) result = status;
    }
    return result == TARN_OK ? TARN_OK : FDISK_REPORT(result);
}

// Positions are in 512-byte units, whatever the disks' sector size. A read ends at the first plex
// that succeeds; other operations visit each plex and stop at the first failure, so an extent
// query returns the ranges of all mirrors.
u32 CLdmVolumeRW::IoSectors(u64 sector, u64 count, u8* buffer, u32 operation) {
    const u64 size = m_pVolume->SizeSectors();
    if (sector > size || count > size - sector || m_pPlexes == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status = TARN_OK;
    for (CPlexRW* plex = m_pPlexes; plex != nullptr; plex = plex->m_pNext) {
        status = plex->IoSectors(sector, count, buffer, operation);
        if (operation == LDM_IO_READ && status == TARN_OK) return TARN_OK;
        if (operation != LDM_IO_READ && status != TARN_OK) return FDISK_REPORT(status);
    }
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

u32 CLdmVolumeRW::AddExtent(u64 sector, u32 diskNumber, u64 count) {
    while (count != 0) {
        // An extent's count is 32 bits wide, so long runs are split: 0xC0000000 sectors become
        // extents of 0x80000000 and 0x40000000.
        const u32 n = count > 0x80000000u ? 0x80000000u : static_cast<u32>(count);
        auto* e = static_cast<LdmVolumeExtent*>(m_pExtentMemory->Alloc(sizeof(LdmVolumeExtent), TARN_ALLOC_ZERO));
        if (e == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        e->sector = sector;
        e->diskNumber = diskNumber;
        e->count = n;
        *m_ppExtentTail = e;
        // The tail points at the next field of the last extent, which keeps the list in request
        // order without walking it.
        m_ppExtentTail = &e->next;
        sector += n;
        count -= n;
    }
    return TARN_OK;
}

u32 CLdmVolumeRW::GetExtents(u64 sector, u64 count, api::IMemoryManager* mm, LdmVolumeExtent** list) {
    if (list == nullptr || mm == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    *list = nullptr;
    // The list under construction lives in the object, so two queries on one block must not
    // overlap. These fields have to be set before IoSectors, because AddExtent allocates and links
    // through them.
    m_pExtentMemory = mm;
    m_pExtents = nullptr;
    m_ppExtentTail = &m_pExtents;
    u32 status = IoSectors(sector, count, nullptr, LDM_IO_EXTENTS);
    if (status != TARN_OK) {
        LdmFreeVolumeExtents(mm, m_pExtents);
        m_pExtents = nullptr;
        return FDISK_REPORT(status);
    }
    *list = m_pExtents;
    // The list now belongs to the caller, who frees it with LdmFreeVolumeExtents and the same
    // memory manager; clearing the member keeps Release from freeing it too.
    m_pExtents = nullptr;
    return TARN_OK;
}

void LdmFreeVolumeExtents(api::IMemoryManager* mm, LdmVolumeExtent* list) {
    while (list != nullptr) {
        // The link is read before the node that holds it is freed.
        LdmVolumeExtent* next = list->next;
        mm->Free(list);
        list = next;
    }
}

u32 LdmGetVolumeRangeExtents(CLdmVolumeRW* block, u64 offset, u64 length, api::IMemoryManager* mm,
                             LdmVolumeExtent** list) {
    if (block == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // The query runs in 512-byte units, while the extents that come back count in each disk's own
    // sectors.
    u32 status = block->GetExtents(offset >> 9, length >> 9, mm, list);
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

u32 CreateLdmVolumeRWBlock(u32 logCookie, CLdmVolume* volume, api::IDeviceRWBlock** block, u8 readOnly) {
    // Cleared before any check, so the caller sees null after every failure.
    if (block != nullptr) *block = nullptr;
    if (volume == nullptr || block == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 usable = LdmCheckUsable(logCookie, volume);
    if (usable != TARN_OK) return FDISK_REPORT(usable);
    api::IMemoryManager* mm = volume->m_pMemoryManager;
    auto* made = new (mm, TARN_ALLOC_ZERO) CLdmVolumeRW(mm);
    if (made == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    made->SetReadOnly(readOnly);
    u32 status = made->Init(volume, logCookie);
    if (status != TARN_OK) {
        // Release also handles a block that is only partly set up, and frees the plex objects
        // already linked.
        made->Release();
        return FDISK_REPORT(status);
    }
    *block = made;
    return TARN_OK;
}

}  // namespace fdisk

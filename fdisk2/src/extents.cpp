// The sectors that a disk's partition tables occupy.
#include "gpttable.h"
#include "layout.h"
#include "trace.h"

namespace fdisk {

// Lists the byte ranges that a disk's own partition tables occupy, by adding them to the caller's
// extent list. Sector 0 comes first, then the head sector of each extended partition for MBR
// layouts, or the headers and entry arrays for GPT. The GPT path reads the disk again and reaches
// the backup copy through the primary header.
static constexpr const char kSourceTag[] = "fdisk2\\src\\extents";

namespace {

// The header sector and the entry array of one good GPT copy; the copy's AlternateLba.
bool AddGptCopy(u64 lba, u8 shift, api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                FDISK_EXTENTS* extents, u32 capacity, u64* alternate, bool headerFirst) {
    const u64 sector = 1ull << shift;
    u8* header = static_cast<u8*>(mm->Alloc(static_cast<u32>(sector), TARN_ALLOC_ZERO));
    if (header == nullptr) return false;
    u8* entries = nullptr;
    // The read allocates the entry array, which is freed below on success and failure alike.
    bool good = ReadGptHeader(lba, header, mm, logCookie, disk, shift, &entries, true) == TARN_OK;
    if (good) {
        const auto* h = reinterpret_cast<const GPT_HEADER*>(header);
        // Widened before the product: 128 entries of 128 bytes give 16384.
        const u64 arrayBytes = static_cast<u64>(static_cast<u32>(h->Entries)) * static_cast<u32>(h->SizeOfEntry);
        // Keeps disk order: the primary header lies before its array, the backup header after it.
        if (headerFirst) AddExtent(extents, capacity, lba << shift, sector);
        AddExtent(extents, capacity, h->PartitionEntryLba.get() << shift, arrayBytes);
        if (!headerFirst) AddExtent(extents, capacity, lba << shift, sector);
        if (alternate != nullptr) *alternate = h->AlternateLba;
    }
    mm->Free(entries);
    mm->Free(header);
    return good;
}

}  // namespace

// When both layouts are given, the older form in layout wins and layoutEx is not looked at.
u32 GetLayoutExtents(const DRIVE_LAYOUT_INFORMATION* layout, const DRIVE_LAYOUT_INFORMATION_EX* layoutEx,
                     u8 shift, api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                     FDISK_EXTENTS* extents, u32 capacity) {
    const u64 sector = 1ull << shift;
    AddExtent(extents, capacity, 0, sector);
    if (layout != nullptr) {
        for (u32 i = 0; i < layout->PartitionCount; ++i) {
            const PARTITION_INFORMATION& entry = layout->PartitionEntry[i];
            // An extended partition's first sector holds a table of its own.
            if (IsExtendedType(entry.PartitionType))
                AddExtent(extents, capacity, static_cast<u64>(entry.StartingOffset), sector);
        }
        return TARN_OK;
    }
    if (layoutEx == nullptr) return TARN_OK;
    switch (layoutEx->PartitionStyle) {
        case PARTITION_STYLE_MBR:
            for (u32 i = 0; i < layoutEx->PartitionCount; ++i) {
                const PARTITION_INFORMATION_EX& entry = layoutEx->PartitionEntry[i];
                if (IsExtendedType(entry.Mbr.PartitionType))
                    AddExtent(extents, capacity, static_cast<u64>(entry.StartingOffset), sector);
            }
            return TARN_OK;
        case PARTITION_STYLE_GPT: {
            if (disk == nullptr || mm == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
            u64 alternate = 0;
            // The backup's place is known from the primary header alone, so a bad primary adds
            // neither copy, and the call still succeeds.
            if (AddGptCopy(1, shift, disk, mm, logCookie, extents, capacity, &alternate, true))
                AddGptCopy(alternate, shift, disk, mm, logCookie, extents, capacity, nullptr, false);
            return TARN_OK;
        }
        case PARTITION_STYLE_RAW:
            FDiskTrace(logCookie, "Raw disk");
            return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        default:
            return TARN_OK;
    }
}

}  // namespace fdisk

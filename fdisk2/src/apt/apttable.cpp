// The Apple partition map reader and writer.
//
// The reader trusts nothing of the map: the entry count of block 1 bounds the walk to the
// 63 blocks after it, and every field is read through its big-endian byte array. The
// writer checks the whole layout (count, bounds, overlaps, the map's own entry) before
// the one write of the map area.
#include "apt/apttable.h"

#include <cstring>

#include "layout.h"
#include "trace.h"

namespace fdisk {

static constexpr const char kSourceTag[] = "fdisk2\\src\\apt\\apttable";

namespace {

constexpr u64 kAptLimitBytes = 1ull << 41;  // 2^32 blocks of 512 bytes

// The text is trimmed first and then laid into a zeroed field, so blank padding from the disk
// becomes 0 bytes. A text that fills all width bytes gets no terminating 0 here, so whoever reads
// the field must stop at its width.
void CopyText(char* to, const char* from, u32 width) {
    const u32 length = TrimmedLength(from, width);
    std::memset(to, 0, width);
    std::memcpy(to, from, length);
}

// Comparing the lengths first rules out longer texts that merely begin with the same letters, and
// it keeps memcmp inside the field. The comparison is case-sensitive.
bool SameText(const char* field, u32 width, const char* text) {
    const u32 length = static_cast<u32>(std::strlen(text));
    return TrimmedLength(field, width) == length && std::memcmp(field, text, length) == 0;
}

// One extent of the map to be written. The entry pointer refers into the caller's layout, so that
// layout must stay unchanged until the map area has been filled.
struct PlannedEntry {
    u32 start;  // blocks
    u32 count;
    const PARTITION_INFORMATION_EX* entry;  // null: a gap
};

}  // namespace

// Works from the end for the padding, then from the front for an inner 0. "Mac" padded to 32 bytes
// gives 3, and "ab", a 0 byte and "cd" in a width of 5 gives 2. A null text gives 0.
u32 TrimmedLength(const char* text, u32 width) {
    if (text == nullptr) return 0;
    u32 length = width;
    while (length > 0 && (text[length - 1] == 0 || text[length - 1] == ' ')) --length;
    // A text ends at its first 0 byte.
    for (u32 i = 0; i < length; ++i)
        if (text[i] == 0) return i;
    // Reached when no 0 byte lies inside the trimmed text, so the result can be the full width.
    return length;
}

// Compares 11 bytes, the last being the 0, so a longer type that begins the same way does not
// match, and neither does a blank-padded one. Types that came through CopyText have had their
// padding turned into 0 bytes.
bool IsAptFreeType(const char* type) {
    static const char kFree[] = "Apple_Free";
    return std::memcmp(type, kFree, sizeof kFree) == 0;
}

// Accepts both blank and 0 padding, so it serves raw map entries in the reader as well as layout
// entries in the writer.
bool IsAptMapType(const char* type) { return SameText(type, 32, "Apple_partition_map"); }

// Converts one map entry from blocks to bytes. The start and count are widened before the
// multiplication: block 0x800000 times 512 is 2^32, which 32 bits would turn into 0.
// PartitionNumber stays 0 here, and the caller fills it in.
void AptEntryToLayoutEntry(const APT_PARTITION_MAP_ENTRY& map, PARTITION_INFORMATION_EX* entry) {
    std::memset(entry, 0, sizeof *entry);
    entry->PartitionStyle = PARTITION_STYLE_APT;
    entry->StartingOffset = static_cast<i64>(static_cast<u64>(map.StartBlock.get()) * kAptBlockSize);
    entry->PartitionLength = static_cast<i64>(static_cast<u64>(map.BlockCount.get()) * kAptBlockSize);
    CopyText(entry->Apt.Name, map.Name, 32);
    CopyText(entry->Apt.Type, map.Type, 32);
    entry->Apt.LogicalDataStart = map.LogicalDataStart;
    entry->Apt.DataCount = map.DataCount;
    entry->Apt.Status = map.Status;
    entry->Apt.BootStart = map.BootStart;
    entry->Apt.BootSize = map.BootSize;
    entry->Apt.BootLoadAddress = map.BootLoadAddress;
    entry->Apt.BootEntryPoint = map.BootEntryPoint;
    entry->Apt.BootChecksum = map.BootChecksum;
    CopyText(entry->Apt.Processor, map.Processor, 16);
}

// The reverse conversion, where division by 512 drops any part of a block. Map fields with no
// counterpart in the layout entry, such as BootLoadAddress2, come out as 0.
void LayoutEntryToAptEntry(const PARTITION_INFORMATION_EX& entry, APT_PARTITION_MAP_ENTRY* map) {
    std::memset(map, 0, sizeof *map);
    map->Signature = kAptEntrySignature;
    // This is the map's capacity and not the number of entries in use. The reader copes because
    // its walk also ends at the first block without an entry signature.
    map->MapEntryCount = kAptMaxEntries;
    map->StartBlock = static_cast<u32>(static_cast<u64>(entry.StartingOffset) / kAptBlockSize);
    map->BlockCount = static_cast<u32>(static_cast<u64>(entry.PartitionLength) / kAptBlockSize);
    CopyText(map->Name, entry.Apt.Name, 32);
    CopyText(map->Type, entry.Apt.Type, 32);
    map->LogicalDataStart = entry.Apt.LogicalDataStart;
    map->DataCount = entry.Apt.DataCount;
    map->Status = entry.Apt.Status;
    map->BootStart = entry.Apt.BootStart;
    map->BootSize = entry.Apt.BootSize;
    map->BootLoadAddress = entry.Apt.BootLoadAddress;
    map->BootEntryPoint = entry.Apt.BootEntryPoint;
    map->BootChecksum = entry.Apt.BootChecksum;
    CopyText(map->Processor, entry.Apt.Processor, 16);
}

// Success alone does not mean a map was read: a disk without one, or with a refused one, also
// returns TARN_OK, so callers must look at *found. The previous *layout is passed to mm->Free on
// success and therefore has to come from the same memory manager.
u32 ReadAptPartitionTable(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                          DRIVE_LAYOUT_INFORMATION_EX** layout, u32* size, bool* found) {
    if (disk == nullptr || mm == nullptr || layout == nullptr || size == nullptr || found == nullptr)
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    *found = false;
    // A disk that cannot hold the map area has none.
    if (disk->GetSize() < kAptMapBytes) return TARN_OK;
    CHeldBuffer<u8> areaHeld(mm);
    u8* area = areaHeld.Adopt(static_cast<u8*>(mm->Alloc(kAptMapBytes, TARN_ALLOC_ZERO)));
    if (area == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    u64 at = 0;
    u32 status = disk->Read(&at, area, kAptMapBytes, 0);
    if (status != TARN_OK) return FDISK_REPORT(status);
    const auto* ddm = reinterpret_cast<const APT_DRIVER_DESCRIPTOR_MAP*>(area);
    // entries[i] is block i + 1. The 63 entries fill the area exactly: 512 + 63 * 512 = 32768
    // bytes.
    const auto* entries = reinterpret_cast<const APT_PARTITION_MAP_ENTRY*>(area + kAptBlockSize);
    const u16 signature = ddm->Signature;
    // Leaves before the first trace line, so disks without this signature add nothing to the log.
    if (signature != kAptDriverSignature && signature != 1) return TARN_OK;
    FDiskTrace(logCookie, "%s", "");
    FDiskTrace(logCookie, "====== Driver Descriptor Map ======");
    // Bytes that are too small to print show as dots: 0x4552 gives "ER", while 1 gives "..".
    FDiskTrace(logCookie, "Signature         : 0x%x, %c%c", signature, signature >= 0x100 ? signature >> 8 : '.',
               (signature & 0xFF) >= 0x20 ? signature & 0xFF : '.');
    FDiskTrace(logCookie, "BlkSize           : 0x%x", static_cast<u32>(ddm->BlkSize.get()));
    FDiskTrace(logCookie, "BlkCount          : 0x%x", ddm->BlkCount.get());
    FDiskTrace(logCookie, "===================================");
    const APT_PARTITION_MAP_ENTRY& first = entries[0];
    // Only the first entry's count is used. It must pass the range check below before it bounds
    // the walk, because a count of 64 would let the walk reach entries[63], which starts right
    // behind the buffer.
    const u32 count = first.MapEntryCount;
    // Stays true unless every check in the chain passes. The block size comes first because the
    // position of the entries already assumes 512-byte blocks.
    bool refused = true;
    if (ddm->BlkSize.get() != kAptBlockSize) {
        FDiskTrace(logCookie, "Apt: unsupported block size");
    } else if (first.Signature.get() != kAptEntrySignature) {
        FDiskTrace(logCookie, "Apt: Invalid signature of apm: 0x%x", static_cast<u32>(first.Signature.get()));
    } else if (!IsAptMapType(first.Type)) {
        // The type may fill its 32 bytes without a 0, so the print is limited to the trimmed
        // length.
        FDiskTrace(logCookie, "Apt: Invalid partition signature: %.*s",
                   static_cast<int>(TrimmedLength(first.Type, 32)), first.Type);
    } else if (first.StartBlock.get() != 1) {
        FDiskTrace(logCookie, "Apt: Invalid partition start: 0x%x", first.StartBlock.get());
    } else if (count < 1 || count > kAptMaxEntries) {
        FDiskTrace(logCookie, "Apt: Invalid partition count : 0x%x", count);
    } else {
        refused = false;
    }
    if (refused) return TARN_OK;
    // Counts the leading entries with a valid signature. A map that declares 63 entries but holds
    // 4 gives 4, and the result is at least 1 because the first entry was checked above.
    u32 taken = 0;
    while (taken < count && entries[taken].Signature.get() == kAptEntrySignature) ++taken;
    u32 bytes = 0;
    DRIVE_LAYOUT_INFORMATION_EX* out = AllocLayoutEx(mm, taken, &bytes);
    if (out == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    out->PartitionStyle = PARTITION_STYLE_APT;
    out->PartitionCount = taken;
    // This is the size the map states for the disk, which need not equal the drive's real size.
    out->Apt.DiskSize = static_cast<u64>(ddm->BlkCount.get()) * kAptBlockSize;
    for (u32 i = 0; i < taken; ++i) {
        AptEntryToLayoutEntry(entries[i], &out->PartitionEntry[i]);
        // Must follow the conversion, which clears the whole entry. The number equals the entry's
        // block, so the map's own entry is 1, and free entries are numbered too.
        out->PartitionEntry[i].PartitionNumber = i + 1;
    }
    // The old layout is given up only after the last step that can fail, so an error leaves the
    // caller's layout as it was.
    mm->Free(*layout);
    *layout = out;
    *size = bytes;
    *found = true;
    return TARN_OK;
}

// Works in three stages: plan holds the used entries sorted by start, map repeats them with the
// gaps put in, and the area buffer receives the map in disk form. The layout's own order therefore
// does not matter.
u32 WriteAptPartitionTable(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 logCookie,
                           const FDISK_DRIVE_INFO* drive, const DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (disk == nullptr || mm == nullptr || drive == nullptr || layout == nullptr ||
        layout->PartitionStyle != PARTITION_STYLE_APT)
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u64 diskBlocks = DiskSizeBytes(*drive, TableSectorShift(*drive)) / kAptBlockSize;
    // Block counts in the map are 32 bits wide. A 3 TiB drive has 6442450944 blocks and is treated
    // as having 4294967295, so partitions beyond that are refused below.
    if (diskBlocks > 0xFFFFFFFFull) {
        FDiskTrace(logCookie, "WritePartitionTableEx: APT Disk is truncated at 2Tb");
        diskBlocks = 0xFFFFFFFFull;
    }
    // The used entries, checked and sorted by start.
    PlannedEntry plan[kAptMaxEntries];
    u32 used = 0;
    for (u32 i = 0; i < layout->PartitionCount; ++i) {
        const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
        if (e.PartitionStyle != PARTITION_STYLE_APT) continue;
        // Free and void entries are dropped because the gaps are worked out anew from the used
        // extents.
        if (IsAptFreeType(e.Apt.Type) || SameText(e.Apt.Type, 32, "Apple_VOID")) continue;
        // Only used entries count towards the limit, so a layout with more than 63 entries passes
        // if enough of them are free. The test has to come before the insertion, which would
        // otherwise run past plan.
        if (used == kAptMaxEntries) {
            FDiskTrace(logCookie, "WritePartitionTableEx: PartitionCount %u is greater than maximum possible %u",
                       layout->PartitionCount, kAptMaxEntries);
            return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        }
        const u64 start = static_cast<u64>(e.StartingOffset);
        const u64 length = static_cast<u64>(e.PartitionLength);
        // Subtracting from the limit avoids the overflow that start + length could have, and start
        // is checked first so the subtraction cannot wrap. With start 2^41 - 512 and length 1024,
        // only 512 bytes remain and the entry is refused.
        if (e.StartingOffset < 0 || e.PartitionLength <= 0 || start >= kAptLimitBytes ||
            length > kAptLimitBytes - start) {
            FDiskTrace(logCookie, "WritePartitionTableEx: Partition [0x%llx,0x%llx) out of 0x20000000000 boundary",
                       static_cast<unsigned long long>(start), static_cast<unsigned long long>(start + length));
            return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        }
        PlannedEntry p = {static_cast<u32>(start / kAptBlockSize), static_cast<u32>(length / kAptBlockSize), &e};
        // Catches lengths below one block, and also a length of exactly 2^41 at start 0, whose
        // 2^32 blocks become 0 in 32 bits.
        if (p.count == 0) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        u32 at = used++;
        // Insertion sort: later starts move up one place until p fits. Entries with equal starts
        // are kept side by side and then fail the overlap check, since each has at least one
        // block.
        while (at > 0 && plan[at - 1].start > p.start) {
            plan[at] = plan[at - 1];
            --at;
        }
        plan[at] = p;
    }
    // In sorted order, comparing neighbours is enough to find any overlap. The end is computed in
    // 64 bits so it cannot wrap, and an end equal to the next start is allowed.
    for (u32 i = 1; i < used; ++i) {
        const u64 previousEnd = static_cast<u64>(plan[i - 1].start) + plan[i - 1].count;
        if (previousEnd > plan[i].start) {
            FDiskTrace(logCookie, "WritePartitionTableEx: Partition [0x%x,0x%x) intersects with [0x%x,0x%x)",
                       plan[i - 1].start, static_cast<u32>(previousEnd), plan[i].start,
                       static_cast<u32>(static_cast<u64>(plan[i].start) + plan[i].count));
            return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        }
    }
    // The map is read from block 1 and the whole map area is rewritten: the first entry
    // must be the map's own at block 1, and no partition may lie inside the map area.
    if (used == 0 || plan[0].start != 1 || !IsAptMapType(plan[0].entry->Apt.Type) ||
        (used > 1 && plan[1].start < kAptMapBlocks)) {
        // Since plan is sorted, testing plan[1] covers all later partitions: a start of 64 passes
        // and 40 does not.
        FDiskTrace(logCookie, "WritePartitionTableEx: the map's own entry must come first at block 1");
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    // Sorted extents without overlap make the last end the greatest, so one comparison covers them
    // all.
    const u64 lastEnd = static_cast<u64>(plan[used - 1].start) + plan[used - 1].count;
    if (lastEnd > diskBlocks) {
        FDiskTrace(logCookie, "WritePartitionTableEx: partition boundary 0x%x out of disk 0x%x",
                   static_cast<u32>(lastEnd), static_cast<u32>(diskBlocks));
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    }
    // The map with the gaps filled.
    PlannedEntry map[kAptMaxEntries];
    u32 n = 0;
    bool skipped = false;
    // cursor is the end of the last used extent. With the map at [1,64), partitions at [64,1000)
    // and [2000,3000) and a disk of 4000 blocks, the loop adds a gap at 1000 and the step after it
    // one at 3000, giving five entries.
    u64 cursor = static_cast<u64>(plan[0].start) + plan[0].count;
    map[n++] = plan[0];
    for (u32 i = 1; i < used; ++i) {
        if (cursor < plan[i].start) {
            // Room is kept for every partition still to come.
            if (n + (used - i) < kAptMaxEntries) {
                // used - i includes partition i itself. With n at 30 and 32 partitions to come the
                // gap still fits; with 33 to come it is left out, so map cannot overflow.
                map[n++] = {static_cast<u32>(cursor), static_cast<u32>(plan[i].start - cursor), nullptr};
            } else if (!skipped) {
                FDiskTrace(logCookie, "WritePartitionTableEx: Skip empty partitions");
                // Once one gap is left out, the sum of placed and coming entries stays at 63, so
                // all later gaps are left out too. The flag keeps this to one trace line.
                skipped = true;
            }
        }
        map[n++] = plan[i];
        cursor = static_cast<u64>(plan[i].start) + plan[i].count;
    }
    if (cursor < diskBlocks) {
        if (n < kAptMaxEntries)
            map[n++] = {static_cast<u32>(cursor), static_cast<u32>(diskBlocks - cursor), nullptr};
        else
            FDiskTrace(logCookie, "WritePartitionTableEx: Skip last empty partition");
    }
    CHeldBuffer<u8> areaHeld(mm);
    u8* area = areaHeld.Adopt(static_cast<u8*>(mm->Alloc(kAptMapBytes, TARN_ALLOC_ZERO)));
    if (area == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    auto* ddm = reinterpret_cast<APT_DRIVER_DESCRIPTOR_MAP*>(area);
    // Block 0 is built anew with only these three fields set; nothing from the disk's earlier
    // block 0 is read or carried over.
    ddm->Signature = kAptDriverSignature;
    ddm->BlkSize = static_cast<u16>(kAptBlockSize);
    ddm->BlkCount = static_cast<u32>(diskBlocks);
    auto* entries = reinterpret_cast<APT_PARTITION_MAP_ENTRY*>(area + kAptBlockSize);
    for (u32 i = 0; i < n; ++i) {
        APT_PARTITION_MAP_ENTRY& out = entries[i];
        if (map[i].entry != nullptr) {
            LayoutEntryToAptEntry(*map[i].entry, &out);
        } else {
            std::memset(&out, 0, sizeof out);
            out.Signature = kAptEntrySignature;
            out.MapEntryCount = kAptMaxEntries;
            // Copies the ten letters only; the terminating 0 that IsAptFreeType compares comes
            // from the memset above.
            std::memcpy(out.Type, "Apple_Free", 10);
            out.DataCount = map[i].count;
        }
        // For a gap this is the only source of the extent. For a partition it repeats the values
        // that LayoutEntryToAptEntry derived from the same byte offsets.
        out.StartBlock = map[i].start;
        out.BlockCount = map[i].count;
    }
    u64 at = 0;
    u32 status = disk->Write(&at, area, kAptMapBytes, 0);
    if (status != TARN_OK) {
        FDiskTrace(logCookie, "Unable to write APT at sector 0. Error 0x%x", status);
        return FDISK_REPORT(status);
    }
    FDiskTrace(logCookie, "Apt partition table is updated successfully");
    return TARN_OK;
}

void DumpAptLayout(const DRIVE_LAYOUT_INFORMATION_EX* layout, u32 logCookie, u32 diskNumber) {
    if (layout == nullptr) return;
    FDiskTrace(logCookie, "============== Layout of PhysicalDrive %d (Apt partition style) ===========",
               static_cast<int>(diskNumber));
    FDiskTrace(logCookie, "PartitionCount        : %u", layout->PartitionCount);
    FDiskTrace(logCookie, "UsableLength          : 0x%llx sec",
               static_cast<unsigned long long>(layout->Apt.DiskSize / kAptBlockSize));
    FDiskTrace(logCookie, " #    StartingOffSet   PartitionLength   PartNum Status               Name                              Type                       Processor");
    FDiskTrace(logCookie, "---   --------------   ---------------   ------  -------  --------------------------------  ------------------------------- -------------------------------");
    for (u32 i = 0; i < layout->PartitionCount; ++i) {
        const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
        if (e.PartitionStyle != PARTITION_STYLE_APT) continue;
        // The first column is the index in the layout, so it can differ from the partition number.
        // The precisions stop the print at the field widths, because a full-width text may have no
        // 0.
        FDiskTrace(logCookie, "%3u %16llX  %16llX %8X %8X  %32.32s %32.32s %.16s", i,
                   static_cast<unsigned long long>(static_cast<u64>(e.StartingOffset) / kAptBlockSize),
                   static_cast<unsigned long long>(static_cast<u64>(e.PartitionLength) / kAptBlockSize),
                   e.PartitionNumber, e.Apt.Status, e.Apt.Name, e.Apt.Type, e.Apt.Processor);
    }
}

}  // namespace fdisk

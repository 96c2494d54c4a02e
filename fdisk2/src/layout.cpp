// Layout helpers: buffers, entry tests, sorting, extents, the drive trace, text helpers.
#include "layout.h"

#include <bit>
#include <cstring>

#include "trace.h"

namespace fdisk {

// Collects the small helpers that disk and partition code builds on: sector arithmetic, layout
// buffers, tests on partition entries, extent lists, a drive trace and text conversion.
// IsEntryUsed decides what counts as a partition, and SortLayoutEntries relies on it to leave
// unused slots where they are. IsDynamicLayout works on raw type bytes and GUIDs instead, through
// SameGuid and the constants below. The GUID parser is built on HexToU32, which does the digit
// checking. The helpers keep no state between calls, except for the static buffer that
// WideToNarrow falls back on.
static constexpr const char kSourceTag[] = "fdisk2\\src\\layout";

static_assert(std::endian::native == std::endian::little,
              "the layout records are little-endian in memory");

// A namespace-level const normally has internal linkage; the extern declarations in layout.h are
// what let other sources link to these five.
const GUID kGuidEfiSystem = {0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
const GUID kGuidMsReserved = {0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
const GUID kGuidBasicData = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
const GUID kGuidLdmMetadata = {0x5808C8AA, 0x7E8F, 0x42E0, {0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3}};
const GUID kGuidLdmData = {0xAF9B60A0, 0x1431, 0x4F62, {0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}};

u8 SectorSizeToShift(u32 size) {
    // Clearing the lowest set bit leaves zero only for a power of two, and then the count of
    // trailing zeros is the logarithm: 4096 gives 12. A size such as 520 falls back to 9.
    if (size == 0 || (size & (size - 1)) != 0 || size > (1u << 25)) return 9;
    return static_cast<u8>(std::countr_zero(size));
}

// Raising small sizes to 512 first keeps the shift from ever dropping below 9, even for a drive
// record whose BytesPerSector is 0.
u8 TableSectorShift(const FDISK_DRIVE_INFO& drive) {
    return SectorSizeToShift(drive.BytesPerSector < 512 ? 512 : drive.BytesPerSector);
}

u64 DiskSizeBytes(const FDISK_DRIVE_INFO& drive, u8 shift) {
    // The test comes before the shift because shifted-out high bits could not be detected
    // afterwards. With shift 9 the largest count that passes is 2^55 - 1. The shift must be below
    // 64.
    if (drive.TotalSectors > (~0ull >> shift)) return ~0ull;
    return drive.TotalSectors << shift;
}

u32 GetDriveInfo(api::IDeviceRWBlock* disk, FDISK_DRIVE_INFO* drive) {
    if (disk == nullptr || drive == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // Clearing the record first means that a request which fills only part of it leaves zeros, not
    // stack contents, in the rest. The returned length is not examined.
    std::memset(drive, 0, sizeof *drive);
    u32 returned = 0;
    u32 status = disk->IoControl(FDISK_IOCTL_DISK_GET_DRIVE_INFO, nullptr, 0, drive,
                                 sizeof *drive, &returned);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

DRIVE_LAYOUT_INFORMATION* AllocLayout(api::IMemoryManager* mm, u32 count, u32* size) {
    u64 bytes = LayoutSize(count);
    // The size is computed in 64 bits and tested before the cast; a truncated size would yield a
    // buffer too small for count entries. The size output is optional and is written only when the
    // allocation succeeds.
    if (bytes > 0xFFFFFFFFu) return nullptr;
    auto* layout = static_cast<DRIVE_LAYOUT_INFORMATION*>(
        mm->Alloc(static_cast<u32>(bytes), TARN_ALLOC_ZERO));
    if (layout != nullptr && size != nullptr) *size = static_cast<u32>(bytes);
    return layout;
}

DRIVE_LAYOUT_INFORMATION_EX* AllocLayoutEx(api::IMemoryManager* mm, u32 count, u32* size) {
    u64 bytes = LayoutExSize(count);
    // Same guard as in AllocLayout. PartitionCount is not set from count, so the caller has to
    // fill it in.
    if (bytes > 0xFFFFFFFFu) return nullptr;
    auto* layout = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(
        mm->Alloc(static_cast<u32>(bytes), TARN_ALLOC_ZERO));
    if (layout != nullptr && size != nullptr) *size = static_cast<u32>(bytes);
    return layout;
}

bool IsZeroGuid(const GUID& guid) {
    const u8* bytes = reinterpret_cast<const u8*>(&guid);
    for (u32 i = 0; i < sizeof guid; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// A bytewise comparison is exact here, since the members of a GUID leave no padding between them.
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

static bool IsAppleFree(const char* type) {
    static const char kFree[] = "Apple_Free";
    // The compared length includes the terminating zero, 11 bytes in all, so a longer type that
    // merely begins with Apple_Free does not match.
    return std::memcmp(type, kFree, sizeof kFree) == 0;
}

bool IsEntryUsed(const PARTITION_INFORMATION_EX& entry) {
    switch (entry.PartitionStyle) {
        case PARTITION_STYLE_MBR:
            return entry.Mbr.PartitionType != 0;
        case PARTITION_STYLE_GPT:
            return !IsZeroGuid(entry.Gpt.PartitionType);
        case PARTITION_STYLE_APT:
            return !IsAppleFree(entry.Apt.Type);
        default:
            // An entry of any other style counts as unused, so sorting never moves it.
            return false;
    }
}

// 0x85 is the Linux extended partition: its chain is the same as that of 0x05 and 0x0F.
bool IsExtendedType(u8 type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool IsLayoutEmpty(const DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (layout == nullptr) return true;
    // A layout of another style is reported as not empty whatever its count, while a null layout
    // is empty.
    if (layout->PartitionStyle != PARTITION_STYLE_MBR && layout->PartitionStyle != PARTITION_STYLE_GPT)
        return false;
    for (u32 i = 0; i < layout->PartitionCount; ++i) {
        const PARTITION_INFORMATION_EX& entry = layout->PartitionEntry[i];
        // The style comes from the layout, not from the entry as in IsEntryUsed, so entries whose
        // own style field was never set are still judged correctly.
        if (layout->PartitionStyle == PARTITION_STYLE_MBR ? entry.Mbr.PartitionType != 0
                                                          : !IsZeroGuid(entry.Gpt.PartitionType))
            return false;
    }
    return true;
}

// For MBR the answer is true when at least one entry has type 0x42 and the others are all on the
// tolerated list: 0x42, 0, 0, 0 passes, while 0x42 beside 0x07 fails. For GPT there must be
// exactly one metadata partition and exactly one contiguous run of data partitions.
bool IsDynamicLayout(u32 logCookie, const DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (layout == nullptr) return false;
    if (layout->PartitionStyle == PARTITION_STYLE_MBR) {
        if (layout->PartitionCount == 0) return false;
        bool ldm = false;
        for (u32 i = 0; i < layout->PartitionCount; ++i) {
            switch (layout->PartitionEntry[i].Mbr.PartitionType) {
                case 0x42:
                    ldm = true;
                    break;
                // These types may stand beside 0x42 without deciding anything; they do not make
                // the layout dynamic on their own.
                case 0x00: case 0x05: case 0x0A: case 0x0F: case 0x12:
                case 0x27: case 0x84: case 0xA0: case 0xDE: case 0xFE:
                    break;
                default:
                    return false;
            }
        }
        return ldm;
    }
    if (layout->PartitionStyle != PARTITION_STYLE_GPT) return false;
    u32 dataRuns = 0;
    u32 metadata = 0;
    u32 lastData = 0;
    u64 lastDataEnd = 0;
    for (u32 i = 0; i < layout->PartitionCount; ++i) {
        const PARTITION_INFORMATION_EX& entry = layout->PartitionEntry[i];
        if (SameGuid(entry.Gpt.PartitionType, kGuidLdmMetadata)) {
            ++metadata;
        } else if (SameGuid(entry.Gpt.PartitionType, kGuidLdmData)) {
            u64 start = static_cast<u64>(entry.StartingOffset);
            // A data partition that begins exactly where the previous one ended extends the same
            // run: one at offset 1000 with length 500 absorbs the next at 1500. This depends on
            // table order, so adjacent partitions listed in reverse count as two runs. Once a
            // second run exists the result is already false and merging stops.
            if (dataRuns == 1 && start == lastDataEnd) {
                FDiskTrace(logCookie, "Merge Ldm partitions %u and %u", lastData, i);
            } else {
                ++dataRuns;
            }
            lastData = i;
            lastDataEnd = start + static_cast<u64>(entry.PartitionLength);
        }
    }
    if (dataRuns != 0 || metadata != 0)
        FDiskTrace(logCookie, "Looks like dynamic gpt: LdmData %u, LdmMeta %u", dataRuns, metadata);
    return dataRuns == 1 && metadata == 1;
}

// A selection sort over the used slots only: offsets 300, unused, 100 become 100, unused, 300.
// Whole entries are exchanged, and the strict comparison means that equal offsets alone cause no
// swap. An unknown style returns false with nothing touched.
bool SortLayoutEntries(DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (layout == nullptr) return false;
    if (layout->PartitionStyle != PARTITION_STYLE_MBR && layout->PartitionStyle != PARTITION_STYLE_GPT &&
        layout->PartitionStyle != PARTITION_STYLE_APT)
        return false;
    bool moved = false;
    u32 count = layout->PartitionCount;
    for (u32 i = 0; i < count; ++i) {
        PARTITION_INFORMATION_EX& at = layout->PartitionEntry[i];
        if (!IsEntryUsed(at)) continue;
        u32 lowest = i;
        for (u32 j = i + 1; j < count; ++j) {
            const PARTITION_INFORMATION_EX& other = layout->PartitionEntry[j];
            if (IsEntryUsed(other) &&
                other.StartingOffset < layout->PartitionEntry[lowest].StartingOffset)
                lowest = j;
        }
        if (lowest != i) {
            PARTITION_INFORMATION_EX swap = at;
            at = layout->PartitionEntry[lowest];
            layout->PartitionEntry[lowest] = swap;
            moved = true;
        }
    }
    return moved;
}

void AddExtent(FDISK_EXTENTS* extents, u32 capacity, u64 offset, u64 length) {
    if (extents == nullptr) return;
    u32 count = extents->Count;
    // Once Count exceeds the capacity, its last entry was never stored and must not be read. From
    // then on adjacent ranges are counted separately, so the final Count is an upper figure for
    // the room needed.
    if (count != 0 && count <= capacity) {
        FDISK_EXTENT& last = extents->Extent[count - 1];
        // Adding [512, 1536) after [0, 512) just lengthens the stored entry to 1536. Only the last
        // entry is considered, so callers get the shortest list by adding ranges in ascending
        // order.
        if (last.Offset + last.Length == offset) {
            last.Length += length;
            return;
        }
    }
    if (count < capacity) extents->Extent[count] = {offset, length};
    extents->Count = count + 1;
}

void DumpDriveInfo(const FDISK_DRIVE_INFO& drive, u32 logCookie) {
    u64 bytes = drive.TotalSectors * static_cast<u64>(drive.BytesPerSector);
    // Dividing by a hundredth of a GiB, 10737418 bytes, avoids multiplying the byte count by 100,
    // which could overflow. 500107862016 bytes give 46576, printed as 465.76.
    u64 hundredthsGiB = bytes / ((1ull << 30) / 100);
    const char* media = drive.MediaType == FDISK_MEDIA_REMOVABLE ? "Removable media other than floppy"
                        : drive.MediaType == FDISK_MEDIA_FIXED   ? "Fixed hard disk"
                                                                 : "Unknown";
    // The drive's text fields are copied at their fixed widths of 40, 8 and 20 bytes and
    // terminated here, because a field that is filled completely has no zero of its own.
    char model[41], firmware[9], serial[21];
    std::memcpy(model, drive.Model, 40);
    model[40] = 0;
    std::memcpy(firmware, drive.FirmwareRev, 8);
    firmware[8] = 0;
    std::memcpy(serial, drive.SerialNumber, 20);
    serial[20] = 0;
    u64 chs = drive.Cylinders * drive.TracksPerCylinder * drive.SectorsPerTrack;
    // The delta is the tail that the cylinder geometry does not reach: 976773168 sectors against
    // 60801 * 255 * 63 = 976768065 leave 5103.
    u64 delta = drive.TotalSectors - chs;
    u64 deltaBytes = delta * drive.BytesPerSector;
    u64 hundredthsMiB = deltaBytes / ((1ull << 20) / 100);
    FDiskTrace(logCookie, "============== PhysicalDrive %d ,%5.u.%02u Gb ==============",
               static_cast<int>(drive.DiskNumber), static_cast<unsigned>(hundredthsGiB / 100),
               static_cast<unsigned>(hundredthsGiB % 100));
    FDiskTrace(logCookie, "  Model             : \"%s\"", model);
    FDiskTrace(logCookie, "  FirmwareRev       : \"%s\"", firmware);
    FDiskTrace(logCookie, "  SerialNumber      : \"%s\"", serial);
    FDiskTrace(logCookie, "  Media type        : %s", media);
    FDiskTrace(logCookie, "  Cylinders         : %10.llu, 0x%llx",
               static_cast<unsigned long long>(drive.Cylinders),
               static_cast<unsigned long long>(drive.Cylinders));
    FDiskTrace(logCookie, "  TracksPerCylinder : %10.u, 0x%x", drive.TracksPerCylinder,
               drive.TracksPerCylinder);
    FDiskTrace(logCookie, "  SectorsPerTrack   : %10.u, 0x%x", drive.SectorsPerTrack,
               drive.SectorsPerTrack);
    FDiskTrace(logCookie, "  BytesPerSector    : %10.u, 0x%x", drive.BytesPerSector,
               drive.BytesPerSector);
    FDiskTrace(logCookie, "  Total sectors     : %10.llu, 0x%llx",
               static_cast<unsigned long long>(drive.TotalSectors),
               static_cast<unsigned long long>(drive.TotalSectors));
    FDiskTrace(logCookie, "  C*H*S             : %10.llu, 0x%llx",
               static_cast<unsigned long long>(chs), static_cast<unsigned long long>(chs));
    FDiskTrace(logCookie, "  delta             : %10.llu, 0x%llx, %u.%02u MB",
               static_cast<unsigned long long>(delta), static_cast<unsigned long long>(delta),
               static_cast<unsigned>(hundredthsMiB / 100), static_cast<unsigned>(hundredthsMiB % 100));
    FDiskTrace(logCookie, "==========================================================");
}

const char* WideToNarrow(const char16_t* text, u32 length, char* output) {
    static char own[64];
    char* out = output != nullptr ? output : own;
    u32 n = 0;
    if (text != nullptr) {
        // The limit of 63 leaves room for the terminator, so a caller's output of 64 bytes fits
        // any text. Units above 0xFF lose information: 0x0141 becomes 0x41.
        for (; n < length && n < 63 && text[n] != 0; ++n) out[n] = static_cast<char>(text[n] & 0xFF);
    }
    out[n] = 0;
    return out;
}

i64 ParseDecimalInt64(const char* text, u32 length) {
    if (text == nullptr) return 0;
    u32 i = 0;
    while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    bool negative = false;
    // At most one sign is taken. Parsing then stops at the first character that is not a digit, so
    // "12abc" gives 12 and a lone "-" gives 0.
    if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    u64 value = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10 + static_cast<u64>(text[i] - '0');
    // Negating while still unsigned lets -9223372036854775808 come out exactly. Longer numbers
    // wrap modulo 2^64 and are not reported.
    return static_cast<i64>(negative ? 0 - value : value);
}

u32 GuidToText(const GUID& guid, char* text, u32 size, bool upper) {
    // 37 bytes hold 32 digits, 4 hyphens and the terminator.
    if (text == nullptr || size < 37) return 0;
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    u8 bytes[16];
    // Big-endian order of the printed form.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<u8>(guid.Data1 >> (24 - 8 * i));
    bytes[4] = static_cast<u8>(guid.Data2 >> 8);
    bytes[5] = static_cast<u8>(guid.Data2);
    bytes[6] = static_cast<u8>(guid.Data3 >> 8);
    bytes[7] = static_cast<u8>(guid.Data3);
    std::memcpy(bytes + 8, guid.Data4, 8);
    u32 at = 0;
    for (int i = 0; i < 16; ++i) {
        // Hyphens go in front of bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
        text[at++] = digits[bytes[i] >> 4];
        text[at++] = digits[bytes[i] & 15];
    }
    text[at] = 0;
    return 36;
}

bool HexToU32(const char* text, u32 length, u32* value) {
    // Eight digits fill 32 bits exactly, so the shift below never loses one. A length of 0
    // succeeds with the value 0, and on failure the output is left alone.
    if (text == nullptr || length > 8) return false;
    u32 v = 0;
    for (u32 i = 0; i < length; ++i) {
        char c = text[i];
        u32 d;
        if (c >= '0' && c <= '9') d = static_cast<u32>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<u32>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<u32>(c - 'A' + 10);
        else return false;
        v = (v << 4) | d;
    }
    if (value != nullptr) *value = v;
    return true;
}

bool TextToGuid(const char* text, u32 length, GUID* guid) {
    if (text == nullptr || guid == nullptr || length < 36) return false;
    // With the hyphens fixed at 8, 13, 18 and 23, the digit groups start at 0, 9, 14, 19 and 24.
    // Characters after the 36th are ignored.
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
    u32 d1, d2, d3, d4;
    if (!HexToU32(text, 8, &d1) || !HexToU32(text + 9, 4, &d2) || !HexToU32(text + 14, 4, &d3) ||
        !HexToU32(text + 19, 4, &d4))
        return false;
    // The result is built in a local, so a bad digit in the last group leaves the caller's GUID
    // unchanged.
    GUID out{};
    out.Data1 = d1;
    out.Data2 = static_cast<u16>(d2);
    out.Data3 = static_cast<u16>(d3);
    out.Data4[0] = static_cast<u8>(d4 >> 8);
    out.Data4[1] = static_cast<u8>(d4);
    for (int i = 0; i < 6; ++i) {
        u32 b;
        if (!HexToU32(text + 24 + 2 * i, 2, &b)) return false;
        out.Data4[2 + i] = static_cast<u8>(b);
    }
    *guid = out;
    return true;
}

namespace {
struct Crc32Table {
    u32 entries[256];
    // Each entry is the effect of shifting one byte value through eight steps of the reflected
    // polynomial. Being constexpr, the table is built by the compiler and needs no start-up order.
    constexpr Crc32Table() : entries() {
        for (u32 i = 0; i < 256; ++i) {
            u32 c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[i] = c;
        }
    }
};
constexpr Crc32Table kCrc32Table;
}  // namespace

u32 Crc32(const void* data, u64 length) {
    const u8* bytes = static_cast<const u8*>(data);
    u32 crc = 0xFFFFFFFFu;
    // The low byte of the running value selects the table entry, because the reflected form
    // consumes the low bits first. The text "123456789" yields 0xCBF43926, and a length of 0
    // yields 0.
    for (u64 i = 0; i < length; ++i) crc = kCrc32Table.entries[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace fdisk

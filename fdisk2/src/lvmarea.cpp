// The LVM2 metadata area: header checks and the circular text read.
#include "lvmarea.h"

#include "trace.h"

namespace fdisk {

namespace {
static constexpr const char kSourceTag[] = "fdisk2\\src\\lvmarea";
constexpr u8 kMdaMagic[16] = {' ', 'L', 'V', 'M', '2', ' ', 'x', '[',
                              '5', 'A', '%', 'r', '0', 'N', '*', '>'};
}  // namespace

u32 LvmCheckMdaHeader(const u8* header512, const LvmDiskArea& area, u64 pvLength,
                      LvmTextLocation* text) {
    LVM_MDA_HEADER header;
    __builtin_memcpy(&header, header512, sizeof(header));
    if (__builtin_memcmp(header.magic, kMdaMagic, sizeof(kMdaMagic)) != 0 ||
        header.version.get() != 1 || header.start.get() != area.offset ||
        header.checksum.get() != LvmCrc(header512 + 4, LVM_SECTOR - 4))
        return LVM_MDA_BAD_HEADER;
    // The area, as its header sizes it, must lie inside the PV: the text is read from it.
    u64 size = header.size.get();
    if (size <= LVM_SECTOR || area.offset > pvLength || size > pvLength - area.offset)
        return LVM_MDA_OUTSIDE;
    const LVM_RAW_LOCN& raw = header.raw[0];
    u64 offset = raw.offset.get();
    u64 length = raw.size.get();
    if (offset == 0 || length == 0) return LVM_MDA_EMPTY;
    // The text starts inside the circular buffer and, wrapped or not, is shorter than it;
    // so a wrapped tail, which continues at area start + 512, ends before the text begins.
    if (offset < LVM_SECTOR || offset >= size || length > size - LVM_SECTOR ||
        length > LVM_MAX_TEXT)
        return LVM_MDA_OUTSIDE;
    *text = LvmTextLocation{area.offset, size, offset, static_cast<u32>(length),
                            raw.checksum.get()};
    return LVM_MDA_OK;
}

u32 LvmReadBytes(api::IDeviceRWBlock* block, u64 offset, void* buffer, u32 length,
                 api::IMemoryManager* memory) {
    if (length == 0) return TARN_OK;
    u32 sectorSize = block->GetSectorSize();
    if (sectorSize == 0 || (sectorSize & (sectorSize - 1)) != 0 || sectorSize > (1u << 16))
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u64 mask = sectorSize - 1;
    u64 first = offset & ~mask;
    if (offset > ~u64{0} - length - mask) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u64 last = (offset + length + mask) & ~mask;
    if (first == offset && last == offset + length) {
        u32 status = block->Read(&offset, buffer, length, 0);
        return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
    }
    // Only the text of a metadata area is read this way; it is capped well below 4 GiB.
    if (last - first > LVM_MAX_TEXT + 2 * u64{sectorSize}) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 span = static_cast<u32>(last - first);
    u8* bounce = static_cast<u8*>(memory->Alloc(span, 0));
    if (bounce == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    u32 status = block->Read(&first, bounce, span, 0);
    if (status == TARN_OK) memory->Memcpy(buffer, bounce + (offset - first), length);
    memory->Free(bounce);
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

u32 LvmReadMetadataText(api::IDeviceRWBlock* disk, u64 pvStart, const LvmTextLocation& location,
                        api::IMemoryManager* memory, char** text) {
    *text = nullptr;
    u64 size = location.areaSize;
    u64 offset = location.offset;
    u32 length = location.size;
    u32 wrap = length > size - offset ? static_cast<u32>(length - (size - offset)) : 0;
    u32 buffered = (length + LVM_SECTOR - 1) & ~(LVM_SECTOR - 1);
    char* buffer = static_cast<char*>(memory->Alloc(buffered, 0));
    if (buffer == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    u64 areaStart = pvStart + location.areaStart;
    u32 status = LvmReadBytes(disk, areaStart + offset, buffer, length - wrap, memory);
    if (status == TARN_OK && wrap != 0)
        status = LvmReadBytes(disk, areaStart + LVM_SECTOR, buffer + (length - wrap), wrap, memory);
    if (status == TARN_OK && LvmCrc(buffer, length) != location.checksum)
        status = TARN_ERR_CORRUPT;
    if (status != TARN_OK) {
        memory->Free(buffer);
        return FDISK_REPORT(status);
    }
    *text = buffer;
    return TARN_OK;
}

}  // namespace fdisk

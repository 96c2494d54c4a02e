// The LVM2 physical-volume label, the PV header, the LVM2 checksum and identifiers.
#include "lvmlabel.h"

#include "layout.h"
#include "lvmarea.h"

namespace fdisk {

namespace {

constexpr const char kIdAlphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!#";
// 64 characters and the NUL.
static_assert(sizeof(kIdAlphabet) == 65);

constexpr u32 kCrcStart = 0xF597A6CF;

// The 16-entry table of the reflected polynomial: the checksum is taken a nibble at a time.
struct CrcTable {
    u32 entry[16];
    constexpr CrcTable() : entry() {
        // Each entry is the effect of four single-bit steps on a nibble. For 1 the steps give
        // 0xEDB88320, 0x76DC4190, 0x3B6E20C8 and 0x1DB71064, the last being stored.
        for (u32 i = 0; i < 16; ++i) {
            u32 crc = i;
            for (int bit = 0; bit < 4; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
            entry[i] = crc;
        }
    }
};
constexpr CrcTable kCrcTable;

struct IdMembership {
    bool member[256];
    constexpr IdMembership() : member() {
        // Stops before the NUL, so a NUL is no identifier character and a text that ends early
        // fails LvmIsValidId at that point.
        for (u32 i = 0; i + 1 < sizeof(kIdAlphabet); ++i)
            member[static_cast<u8>(kIdAlphabet[i])] = true;
    }
};
constexpr IdMembership kIdMembership;

bool IsIdChar(char c) { return kIdMembership.member[static_cast<u8>(c)]; }

// Reads one disk-location list starting at byte at of the sector; false when it does not
// end inside the sector. Keeps at most capacity entries.
bool ReadLocnList(const u8* sector, u32* at, LvmDiskArea* out, u32 capacity, u32* count) {
    *count = 0;
    while (true) {
        // Checked before the copy: an entry at byte 496 just fits, one at 497 does not.
        if (*at + sizeof(LVM_DISK_LOCN) > LVM_SECTOR) return false;
        LVM_DISK_LOCN locn;
        __builtin_memcpy(&locn, sector + *at, sizeof(locn));
        *at += sizeof(LVM_DISK_LOCN);
        // The position has already moved past the end entry, so the next call starts at the
        // following list.
        if (locn.offset.get() == 0) return true;
        if (*count < capacity) out[*count] = {locn.offset.get(), locn.size.get()};
        // Entries beyond capacity are still counted, so the caller has to limit the count before
        // using it as an index bound.
        ++*count;
    }
}

}  // namespace

u32 LvmCrc(const void* data, u32 length) {
    const u8* bytes = static_cast<const u8*>(data);
    u32 crc = kCrcStart;
    for (u32 i = 0; i < length; ++i) {
        crc ^= bytes[i];
        // Low nibble first, then the high one, as the reflected form needs. Empty data returns the
        // start value.
        crc = (crc >> 4) ^ kCrcTable.entry[crc & 0xF];
        crc = (crc >> 4) ^ kCrcTable.entry[crc & 0xF];
    }
    return crc;
}

bool LvmIsValidId(const char* id) {
    if (id == nullptr) return false;
    for (u32 i = 0; i < LVM_ID_LEN; ++i)
        if (!IsIdChar(id[i])) return false;
    return true;
}

bool LvmParseId(const char* text, u32 length, char* id) {
    if (text == nullptr || id == nullptr) return false;
    u32 kept = 0;
    for (u32 i = 0; i < length; ++i) {
        if (text[i] == '-') continue;
        // A 33rd character fails here and too few fail at the end. On false, id may be partly
        // written.
        if (kept == LVM_ID_LEN || !IsIdChar(text[i])) return false;
        id[kept++] = text[i];
    }
    return kept == LVM_ID_LEN;
}

bool LvmUuidToText(const char* id, char* text, u32 size, api::IMemoryManager*) {
    if (text == nullptr || size < LVM_ID_TEXT_SIZE || !LvmIsValidId(id)) return false;
    // The groups add up to 32 characters; with six dashes and the NUL that makes 39 bytes.
    static constexpr u32 kGroups[] = {6, 4, 4, 4, 4, 4, 6};
    u32 from = 0;
    u32 to = 0;
    for (u32 group = 0; group < 7; ++group) {
        if (group != 0) text[to++] = '-';
        for (u32 i = 0; i < kGroups[group]; ++i) text[to++] = id[from++];
    }
    text[to] = '\0';
    return true;
}

void LvmIdText(const char* id, char* text) {
    // The size is stated, not measured, so text must really have LVM_ID_TEXT_SIZE bytes.
    if (!LvmUuidToText(id, text, LVM_ID_TEXT_SIZE, nullptr)) text[0] = '\0';
}

bool LvmIsLabel(const u8* slot, u32 slotIndex) {
    LVM_LABEL_HEADER header;
    __builtin_memcpy(&header, slot, sizeof(header));
    if (__builtin_memcmp(header.id, "LABELONE", 8) != 0) return false;
    // lvm2 counts the label's sector in 512-byte units whatever the device's sector size.
    if (header.sector.get() != slotIndex) return false;
    // Covers the 492 bytes behind the checksum field. The text and the sector number lie before
    // it, which is why they are compared on their own.
    return header.checksum.get() == LvmCrc(slot + 20, LVM_SECTOR - 20);
}

bool LvmFindLabel(api::IDeviceRWBlock* block, u64 offset, api::IMemoryManager* memory,
                  u8* label512) {
    if (block == nullptr || memory == nullptr) return false;
    // The first 2 KiB of the PV, read in whole sectors of the device.
    u8 buffer[LVM_LABEL_SCAN_BYTES];
    // A read error gives the same answer as a PV without a label.
    if (LvmReadBytes(block, offset, buffer, sizeof(buffer), memory) != TARN_OK) return false;
    for (u32 slot = 0; slot < LVM_LABEL_SCAN_BYTES / LVM_SECTOR; ++slot) {
        const u8* p = buffer + slot * LVM_SECTOR;
        // The first valid slot wins. A label copied to another slot is passed over, since its
        // sector field names its old place.
        if (!LvmIsLabel(p, slot)) continue;
        if (label512 != nullptr) memory->Memcpy(label512, p, LVM_SECTOR);
        return true;
    }
    return false;
}

bool LvmParsePvHeader(const u8* label512, LvmPvHeaderInfo* info) {
    LVM_LABEL_HEADER label;
    __builtin_memcpy(&label, label512, sizeof(label));
    u32 offset = label.headerOffset.get();
    // The upper limit is 512 - 40 - 32 = 440, which keeps the header copy below inside the sector;
    // the lower one keeps it off the label head.
    if (offset < sizeof(LVM_LABEL_HEADER) ||
        offset > LVM_SECTOR - sizeof(LVM_PV_HEADER) - 2 * sizeof(LVM_DISK_LOCN))
        return false;
    LVM_PV_HEADER header;
    __builtin_memcpy(&header, label512 + offset, sizeof(header));
    if (!LvmIsValidId(header.pvId)) return false;
    *info = LvmPvHeaderInfo{};
    __builtin_memcpy(info->pvId, header.pvId, LVM_ID_LEN);
    info->deviceSize = header.deviceSize.get();
    u32 at = offset + sizeof(LVM_PV_HEADER);
    u32 dataCount = 0;
    // Only the first data area is kept, but the whole list must be walked because the metadata
    // list starts right behind its end entry.
    if (!ReadLocnList(label512, &at, &info->data, 1, &dataCount) || dataCount == 0) return false;
    u32 mdaCount = 0;
    if (!ReadLocnList(label512, &at, info->mda, LVM_MAX_MDAS, &mdaCount)) return false;
    // With ten areas listed, the first eight are stored and the count becomes 8, so it can serve
    // as a loop bound over mda.
    info->mdaCount = mdaCount < LVM_MAX_MDAS ? mdaCount : LVM_MAX_MDAS;
    return true;
}

}  // namespace fdisk

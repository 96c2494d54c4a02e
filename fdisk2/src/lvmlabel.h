// The LVM2 physical-volume label: the label sector in one of the first four 512-byte
// slots of a PV, the PV header inside it with its lists of data and metadata areas, the
// LVM2 checksum, and the 32-character identifiers with their dashed text form.
#pragma once

#include "tarn/api.h"
#include "tarn/types.h"

namespace fdisk {

constexpr u32 LVM_SECTOR = 512;
constexpr u32 LVM_LABEL_SCAN_BYTES = 4 * LVM_SECTOR;
constexpr u32 LVM_ID_LEN = 32;
constexpr u32 LVM_ID_TEXT_SIZE = 39;  // 6-4-4-4-4-4-6 with dashes, and the NUL
// Metadata areas of one PV that are looked at; lvm2 writes at most two.
constexpr u32 LVM_MAX_MDAS = 8;

// The label sector's head; the rest of the 512 bytes holds the PV header.
struct LVM_LABEL_HEADER {
    char id[8];         // "LABELONE"
    le64 sector;        // the sector that holds the label, from the PV start
    le32 checksum;      // LvmCrc of bytes 20 to 511
    le32 headerOffset;  // the PV header, from the label start
    char type[8];       // "LVM2 001" (not checked)
};
static_assert(sizeof(LVM_LABEL_HEADER) == 32);
static_assert(offsetof(LVM_LABEL_HEADER, checksum) == 16);
static_assert(offsetof(LVM_LABEL_HEADER, headerOffset) == 20);

// A disk location of the PV header's lists: bytes from the PV start. A list ends with an
// entry whose offset is 0.
struct LVM_DISK_LOCN {
    le64 offset;
    le64 size;
};
static_assert(sizeof(LVM_DISK_LOCN) == 16);

// The fixed head of the PV header; the data-area list follows it, then the metadata-area
// list.
struct LVM_PV_HEADER {
    char pvId[LVM_ID_LEN];
    le64 deviceSize;  // bytes
};
static_assert(sizeof(LVM_PV_HEADER) == 40);
static_assert(offsetof(LVM_PV_HEADER, deviceSize) == 32);

struct LvmDiskArea {
    u64 offset;  // bytes from the PV start
    u64 size;    // bytes; a data area of size 0 reaches to the end of the PV
};

// What a checked PV header says.
struct LvmPvHeaderInfo {
    char pvId[LVM_ID_LEN];
    u64 deviceSize;
    LvmDiskArea data;  // the first data area
    u32 mdaCount;      // metadata areas kept (at most LVM_MAX_MDAS)
    LvmDiskArea mda[LVM_MAX_MDAS];
};

// Reflected CRC-32 (polynomial 0xEDB88320) from 0xF597A6CF, no final inversion.
u32 LvmCrc(const void* data, u32 length);

// Every character belongs to the identifier alphabet.
bool LvmIsValidId(const char* id);
// Drops every "-" of the text; exactly 32 characters of the alphabet must remain.
bool LvmParseId(const char* text, u32 length, char* id);
// The dashed text form (38 characters and a NUL); false when the buffer holds fewer than
// 39 bytes or the id is not one.
bool LvmUuidToText(const char* id, char* text, u32 size, api::IMemoryManager* memory);
// The text form into a buffer of LVM_ID_TEXT_SIZE bytes, or "" for an id that is none.
void LvmIdText(const char* id, char* text);

// Whether the 512-byte slot (the slotIndex-th of the PV) is a label: the text "LABELONE",
// the sector field naming this slot in 512-byte units, and the checksum.
bool LvmIsLabel(const u8* slot, u32 slotIndex);
// Looks for a label in the four 512-byte slots from offset, on devices of any sector
// size; copies the label sector to label512 when given.
bool LvmFindLabel(api::IDeviceRWBlock* block, u64 offset, api::IMemoryManager* memory,
                  u8* label512);

// Checks the PV header inside a label sector: its offset, the id, one or more data areas
// and any metadata areas, each list ending inside the sector.
bool LvmParsePvHeader(const u8* label512, LvmPvHeaderInfo* info);

}  // namespace fdisk

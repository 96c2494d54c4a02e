// The LVM2 metadata area: its 512-byte header at the start of the area and the metadata
// text kept in the circular buffer behind it.
#pragma once

#include "lvmlabel.h"

namespace fdisk {

// The text of one metadata copy is never larger than this; lvm2's default area is 1 MiB.
constexpr u32 LVM_MAX_TEXT = 16u << 20;

struct LVM_RAW_LOCN {
    le64 offset;  // from the area start
    le64 size;
    le32 checksum;  // LvmCrc of the text
    le32 flags;
};
static_assert(sizeof(LVM_RAW_LOCN) == 24);

struct LVM_MDA_HEADER {
    le32 checksum;  // LvmCrc of bytes 4 to 511
    u8 magic[16];   // " LVM2 x[5A%r0N*>"
    le32 version;   // 1
    le64 start;     // the area's offset from the PV start
    le64 size;      // the area's size
    LVM_RAW_LOCN raw[4];
    u8 unused[376];
};
static_assert(sizeof(LVM_MDA_HEADER) == 512);
static_assert(offsetof(LVM_MDA_HEADER, magic) == 4);
static_assert(offsetof(LVM_MDA_HEADER, version) == 20);
static_assert(offsetof(LVM_MDA_HEADER, start) == 24);
static_assert(offsetof(LVM_MDA_HEADER, size) == 32);
static_assert(offsetof(LVM_MDA_HEADER, raw) == 40);

// Where the text of one area lies, in bytes from the PV start.
struct LvmTextLocation {
    u64 areaStart;
    u64 areaSize;
    u64 offset;  // from the area start, inside [512, areaSize)
    u32 size;    // 1 to LVM_MAX_TEXT, at most areaSize - 512
    u32 checksum;
};

enum : u32 {
    LVM_MDA_OK = 0,
    LVM_MDA_BAD_HEADER,  // magic, version, start or checksum do not match
    LVM_MDA_OUTSIDE,     // the area or its text does not fit where it must
    LVM_MDA_EMPTY,       // the area holds no metadata yet
};

// Checks a metadata-area header read from the area that the PV header lists; pvLength
// bounds the area. Says where the text lies when it may be read.
u32 LvmCheckMdaHeader(const u8* header512, const LvmDiskArea& area, u64 pvLength,
                      LvmTextLocation* text);

// Reads length bytes at a byte offset of the block in whole sectors of the block.
[[nodiscard]] u32 LvmReadBytes(api::IDeviceRWBlock* block, u64 offset, void* buffer,
                               u32 length, api::IMemoryManager* memory);

// Reads the text out of its circular area (a text that runs past the area end continues
// at area start + 512) on the block whose byte 0 is at pvStart, and checks its checksum.
// The buffer (length rounded up to 512) is the caller's, freed through memory.
[[nodiscard]] u32 LvmReadMetadataText(api::IDeviceRWBlock* disk, u64 pvStart,
                                      const LvmTextLocation& location,
                                      api::IMemoryManager* memory, char** text);

}  // namespace fdisk

// The LDM field codec: the database's records are runs of packed big-endian fields, many
// of variable length (a length byte, then the bytes). A record is described by tables of
// field descriptions, decoded into a fixed in-memory record and encoded back from it.
// Also here: the private header and database header records with their tables, the
// private-header checksum and the in-place byte-order helpers.
#pragma once

#include <cstddef>

#include "fdisk2/fdisk.h"

namespace fdisk {

enum : u32 {
    LDM_FIELD_U8 = 0,
    LDM_FIELD_BE16 = 1,
    LDM_FIELD_BE32 = 2,
    LDM_FIELD_VARUINT32 = 3,
    LDM_FIELD_BE64 = 4,
    LDM_FIELD_VARINT64 = 5,
    LDM_FIELD_RAW = 6,
    LDM_FIELD_VARRAW = 7,
    LDM_FIELD_VARNAME = 8,
    LDM_FIELD_BE64_SEQ = 9,
    LDM_FIELD_BE64_SEQ2 = 10,
    LDM_FIELD_VARUINT64 = 11,
    LDM_FIELD_GUID = 12,
    LDM_FIELD_GUID_TEXT = 13,
    LDM_FIELD_VARGUID_TEXT = 14,
    // As LDM_FIELD_VARRAW, but a text longer than the field is cut to it (record names:
    // one long name must not lose the group).
    LDM_FIELD_VARTEXT = 15,
};

// One field: its type, the destination's size (or a variable field's maximum length), the
// fixed number of source bytes (0: the length is in the stream) and the destination's
// offset in the decoded record.
struct LDM_FIELD_DESC {
    u32 Type;
    u32 DestSize;
    u32 SrcSize;
    u32 Dest;
};

// Decodes count fields from [source, end) into record; the position after the last field,
// or null when a field does not fit or is malformed. VARNAME strings are allocated from mm
// (the caller frees them, also after a failure: FreeLdmNames).
const u8* DecodeLdmFields(const LDM_FIELD_DESC* table, u32 count, void* record, const u8* source,
                          const u8* end, api::IMemoryManager* mm);
// Encodes count fields of record in their shortest forms at output; the position after the
// last one. The caller gives room for the record (LdmEncodedSizeBound).
u8* EncodeLdmFields(const LDM_FIELD_DESC* table, u32 count, const void* record, u8* output);
// An upper bound of the bytes EncodeLdmFields writes for the table.
u32 LdmEncodedSizeBound(const LDM_FIELD_DESC* table, u32 count, const void* record);
// Frees the VARNAME strings of a record decoded with table (and nulls them).
void FreeLdmNames(const LDM_FIELD_DESC* table, u32 count, void* record, api::IMemoryManager* mm);

// The private header (PRIVHEAD), as decoded.
struct LDM_PRIVHEAD {
    u16 VersionMajor;
    u16 VersionMinor;
    u64 Timestamp;
    u64 Sequence;
    u64 ConfigPosition1;
    u64 ConfigPosition2;
    GUID DiskId;
    GUID HostId;
    GUID DiskGroupId;
    char DiskGroupName[32];
    u32 BlockSize;
    u32 Value275;
    u16 Value279;
    u16 Value281;
    u64 LogicalDiskStart;  // sectors
    u64 LogicalDiskSize;   // sectors
    u64 ConfigStart;       // sectors
    u64 ConfigSize;        // sectors
    u64 TocCount;
    u64 TocSize;
    u32 ConfigCount;
    u32 LogCount;
    u64 ConfigBytes;
    u64 LogSize;
    u32 Value355;
    GUID Guid359;
    GUID Guid375;
    GUID Guid391;
    GUID Guid407;
    char Name423[32];
};

// The database header (VMDB), as decoded.
struct LDM_VMDB {
    u32 VblkCount;
    u32 VblkSize;
    u32 FirstVblkOffset;
    u16 Status;
    u16 VersionMajor;
    u16 VersionMinor;
    char GroupName[32];
    GUID GroupId;
    u64 CommittedSequence;
    u64 PendingSequence;
    u32 Counters[14];
    u64 Value189;
};

// Checks and decodes a private-header sector: 0 or FDISK_ERR_LDM_BAD_HEADER.
[[nodiscard]] u32 ParseLdmPrivHead(LDM_PRIVHEAD* head, const u8* sector, u32 length,
                                   api::IMemoryManager* mm);
// Encodes a private header into a cleared 512-byte sector with its magic and checksum.
void BuildLdmPrivHead(const LDM_PRIVHEAD& head, u8* sector);
// Decodes a 512-byte database header sector: 0 or FDISK_ERR_LDM_BAD_HEADER.
[[nodiscard]] u32 ParseLdmVmdbHeader(LDM_VMDB* vmdb, const u8* sector, api::IMemoryManager* mm);
// Clears the 512-byte output and writes "VMDB" and the header fields.
void BuildLdmVmdbHeader(const LDM_VMDB& vmdb, u8* output, api::IMemoryManager* mm);

// The private-header checksum: the byte sum of the first 512 bytes without bytes 8-11.
u32 LdmPrivHeadChecksum(const u8* sector, u32 length);
u32 ByteSum(const u8* bytes, u32 length);
u32 ReadBe32(const u8* bytes);
// n bytes (at most 8) big-endian.
u64 LdmLoadBe(const u8* bytes, u32 n);
void LdmStoreBe(u8* bytes, u64 value, u32 n);
bool IsPowerOfTwo(u32 value);

void SwapBytes16(void* p);
void SwapBytes32(void* p);
void SwapBytes64(void* p);
void SwapByte(u8* a, u8* b);
void ExchangeDwords(u32* a, u32* b);

// GUID text of up to 36 characters (dashes at 8, 13, 18, 23); parts beyond a shorter text
// stay zero. False on any other character.
bool LdmTextToGuid(const char* text, u32 length, GUID* guid);

}  // namespace fdisk

namespace fdisk {

// The record kinds of a VBLK's type byte (low nibble; the revision is the high nibble).
enum : u8 {
    LDM_KIND_VOLUME = 1,
    LDM_KIND_COMPONENT = 2,
    LDM_KIND_PARTITION = 3,
    LDM_KIND_DISK = 4,
    LDM_KIND_DISK_GROUP = 5,
};

// The head every VBLK body starts with.
struct LDM_VBLK_HEAD {
    u64 ObjectId;
    char Name[32];  // not NUL-terminated when 32 characters long
};

struct LDM_VBLK_DISK_GROUP {
    LDM_VBLK_HEAD Head;
    GUID GroupId;
    GUID Guid2;  // revision 4
    u32 Value;
    u64 CommitId;
    u32 Optional08[2];
    u32 Optional10;
};

struct LDM_VBLK_DISK {
    LDM_VBLK_HEAD Head;
    GUID DiskId;
    GUID Guid2;          // revision 4
    char16_t* AltName;   // allocated, NUL-terminated; null when empty
    u32 Value;
    u64 CommitId;
};

struct LDM_VBLK_COMPONENT {
    LDM_VBLK_HEAD Head;
    char State[15];
    u8 ComponentType;
    u32 Value;
    u32 PartitionCount;
    u64 CommitId;
    u64 Value2;
    u64 ParentVolumeId;
    u64 Value3;
    i64 StripeSize;  // 512-byte units (flag 0x10)
    u32 ColumnCount; // (flag 0x10)
};

struct LDM_VBLK_PARTITION {
    LDM_VBLK_HEAD Head;
    u32 Value;
    u64 CommitId;
    u64 Start;         // 512-byte units from the logical disk start
    u64 VolumeOffset;  // 512-byte units
    u64 Size;          // 512-byte units
    u64 ParentPlexId;
    u64 DiskId;
    u32 ColumnIndex;   // flags 0x08 or 0x10
    u64 Optional20;
    u32 Optional40;
    i64 Optional02;
    u64 Optional80;
};

struct LDM_VBLK_VOLUME {
    LDM_VBLK_HEAD Head;
    char VolumeType[32];  // "gen" or "raid5"
    char Text17[17];
    char State[15];
    u8 Type;
    u32 Value1;
    u32 Value2;
    u32 PlexCount;
    u64 CommitId;
    u64 Value3;
    i64 Size;  // 512-byte units
    i64 Value4;
    u32 PartitionTypeWord;  // revision >= 4: the low byte is the partition type
    GUID VolumeGuid;        // revision >= 5
    u64 Optional08;
    u64 Optional20;
    u32 Optional40;
    i64 Optional80;
    u32 Optional10;
    char16_t* DriveHint;  // flag 0x02; allocated, null when absent
};

// Decodes the body of a VBLK record of the given type and flags into the kind's record
// (cleared first): 0, FDISK_ERR_LDM_BAD_VBLK (a revision the kind does not take, a flag
// bit it does not consume, a body that does not decode, a negative volume size) or
// TARN_ERR_NO_MEMORY. After any result FreeLdmVblk gives the strings back.
[[nodiscard]] u32 DecodeLdmVblk(u8 type, u8 flags, const u8* body, u32 length, void* record,
                                api::IMemoryManager* mm);
// Encodes the record back into output (at most size bytes): the body length, or 0 when it
// does not fit or the type is not one of the codec's.
u32 EncodeLdmVblk(u8 type, u8 flags, const void* record, u8* output, u32 size);
void FreeLdmVblk(u8 type, void* record, api::IMemoryManager* mm);
// The size of the kind's record (0 for an unknown kind).
u32 LdmVblkRecordSize(u8 kind);

}  // namespace fdisk

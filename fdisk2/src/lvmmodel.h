// The model of an LVM2 volume group built from its metadata text: the VG, its physical
// volumes with their runs of physical extents, its logical volumes with their segments,
// and the areas through which a segment maps onto extent runs or onto other LVs.
//
// Every object is allocated zero-filled through the memory manager and owned by its
// parent: the VG owns its PVs and LVs, a PV its extent runs, an LV its segments, a
// segment its area array. Lists are singly linked in their order.
#pragma once

#include "lvmconfig.h"
#include "lvmlabel.h"

namespace fdisk {

struct CLvmContext;
struct LvmDevice;
struct LvmVg;
struct LvmPv;
struct LvmLv;
struct LvmSegment;

// Status flags: the words of the "status" and "flags" lists and the bits the builder adds.
enum : u32 {
    LVM_VG_PARTIAL = 0x1,
    LVM_VG_EXPORTED = 0x2,
    LVM_VG_RESIZEABLE = 0x4,
    LVM_VG_CLUSTERED = 0x400,
    LVM_VG_SHARED = 0x800,
    LVM_PV_EXPORTED = 0x2,
    LVM_PV_ALLOCATABLE = 0x8,
    LVM_STATUS_READ = 0x100,
    LVM_STATUS_WRITE = 0x200,
    LVM_STATUS_PVMOVE = 0x2000,
    LVM_LV_VISIBLE = 0x40,
    LVM_LV_FIXED_MINOR = 0x80,
    LVM_LV_SNAPSHOT = 0x1000,
    LVM_LV_LOCKED = 0x4000,
    LVM_LV_MIRRORED = 0x8000,      // has a linear or mirror segment
    LVM_LV_VIRTUAL = 0x10000,      // has a segment of another mapping type
    LVM_LV_MIRROR_LOG = 0x20000,
    LVM_LV_MIRROR_IMAGE = 0x40000,
    LVM_LV_NOTSYNCED = 0x80000,
    LVM_LV_MIRROR_TEMP = 0x400000,
    // A segment of a type that is not mapped here (raid, thin, cache, ...): the LV is
    // listed but cannot be read or written.
    LVM_LV_UNSUPPORTED = 0x1000000,
    // A raid1 LV: read through one of its images, never written (the images' raid
    // metadata would no longer say which of them holds the newest data).
    LVM_LV_RAID1 = 0x2000000,
    // An image that lvm2 still has to rebuild: it may hold stale data.
    LVM_LV_REBUILD = 0x4000000,
};

// Segment flag: a mirror being moved ("extents_moved" given).
enum : u32 { LVM_SEG_PVMOVE = 0x2000 };

enum : u32 {
    LVM_SEG_ERROR = 0,
    LVM_SEG_LINEAR = 1,
    LVM_SEG_MIRROR = 2,
    LVM_SEG_SNAPSHOT = 3,
    LVM_SEG_SNAPSHOT_ORIGIN = 4,
    LVM_SEG_STRIPED = 5,
    LVM_SEG_ZERO = 6,
    LVM_SEG_UNSUPPORTED = 7,
    LVM_SEG_RAID1 = 8,  // areas: the image LVs in the order of the "raids" list
};

enum : u32 {
    LVM_ALLOC_CONTIGUOUS = 0,
    LVM_ALLOC_CLING = 1,
    LVM_ALLOC_NORMAL = 2,
    LVM_ALLOC_ANYWHERE = 3,
    LVM_ALLOC_INHERIT = 4,
    LVM_ALLOC_UNKNOWN = 5,
};

enum : u32 { LVM_AREA_PV = 1, LVM_AREA_LV = 2 };

// LVs mapped through LVs (a mirror of images, a move of a mirror) nest at most this deep,
// and one LV expands to at most LVM_MAX_LV_WEIGHT segment areas through all its levels
// (the items of its tree and the transfers of one mirrored write are bounded by it).
constexpr u32 LVM_MAX_LV_DEPTH = 8;
constexpr u32 LVM_MAX_LV_WEIGHT = 1u << 20;
constexpr u32 LVM_MAX_NAME = 128;

struct LvmFlagWord {
    const char* word;
    u32 bit;
};

// A run of physical extents of a PV, free or owned by one stripe or image of a segment.
struct LvmPeArea {
    LvmPeArea* next;
    LvmPv* pv;
    u32 first;
    u32 count;
    LvmSegment* owner;
    u32 stripe;
};

struct LvmPv {
    LvmPv* next;
    LvmVg* vg;
    LvmDevice* device;  // null when the PV's disk was not found
    u32 cookie;
    char name[LVM_MAX_NAME + 1];
    u32 nameLength;
    char id[LVM_ID_LEN];
    char vgId[LVM_ID_LEN];
    u32 status;
    u64 devSize;  // sectors
    u32 extentSize;
    u64 peStart;  // sectors
    u32 peCount;
    u32 allocatedCount;
    LvmPeArea* areas;  // in extent order, covering [0, peCount)
};

struct LvmArea {
    u32 kind;  // LVM_AREA_PV or LVM_AREA_LV
    LvmPeArea* run;
    LvmLv* lv;
    u32 startExtent;  // LV areas: the first extent of the LV that the area maps onto
};

struct LvmSegment {
    LvmSegment* next;
    LvmLv* lv;
    u32 cookie;
    u32 type;
    u32 startExtent;
    u32 extentCount;
    u32 flags;
    u32 stripeSize;  // sectors
    u32 areaCount;
    u32 areaLength;  // extents per area
    LvmLv* origin;
    LvmLv* cow;
    u32 chunkSize;
    u32 regionSize;
    u32 extentsMoved;
    LvmLv* mirrorLog;
    LvmArea* areas;
};

// A segment that maps onto an LV, with how many of its areas do.
struct LvmLvUser {
    LvmLvUser* next;
    LvmSegment* segment;
    u32 count;
};

struct LvmLv {
    LvmLv* next;
    LvmVg* vg;
    const LVM_CONFIG_NODE* section;  // during the build
    u32 cookie;
    char vgId[LVM_ID_LEN];
    char id[LVM_ID_LEN];
    char name[LVM_MAX_NAME];
    u32 nameLength;
    u32 status;
    u32 allocPolicy;
    u32 major;  // 0xFFFFFFFF when not fixed
    u32 minor;
    u64 sectors;
    u32 extentCount;
    u32 snapshotCount;
    u32 segmentCount;
    LvmSegment* segments;  // by start extent, covering [0, extentCount)
    LvmLvUser* users;
    LvmSegment* snapshot;  // the snapshot segment this LV is the store of
    u32 weight;            // the areas it expands to, through every level
    u8 mark;               // graph walk state during the build
};

struct LvmVg {
    LvmVg* next;
    api::IMemoryManager* memory;
    CLvmContext* context;
    char* text;  // the metadata text, owned
    u32 textLength;
    LVM_CONFIG_NODE* tree;  // during the build
    u32 cookie;
    u32 seqno;
    char id[LVM_ID_LEN];
    char name[LVM_MAX_NAME + 1];
    u32 nameLength;
    char systemId[LVM_MAX_NAME + 1];
    u32 systemIdLength;
    u32 status;
    u32 allocPolicy;
    u32 extentSize;  // sectors
    u32 peCount;
    u32 freeCount;
    u32 maxLv;
    u32 maxPv;
    u32 pvCount;
    LvmPv* pvs;
    u32 lvCount;  // visible LVs
    u32 snapshotCount;
    LvmLv* lvs;
    LvmLv* removed;  // snapshot LVs taken out of the model, freed with it
};

extern const LvmFlagWord kLvmVgFlags[];
extern const LvmFlagWord kLvmPvFlags[];
extern const LvmFlagWord kLvmLvFlags[];

// 0 to 4, or LVM_ALLOC_UNKNOWN when the text is longer than 10 characters or no policy
// name starts with it.
u32 LvmParseAllocPolicy(const char* text, u32 length, api::IMemoryManager* memory);
// 0 to 6, or -1.
i32 LvmParseSegmentType(const char* text, u32 length, api::IMemoryManager* memory);
const char* LvmSegmentTypeName(u32 type);

// ORs the words of a list into *flags; every value must be a string. A word the table
// does not know is traced and ignored.
bool LvmParseStatusFlags(const LVM_CONFIG_VALUE* list, const LvmFlagWord* table, u32* flags,
                         api::IMemoryManager* memory, u32 cookie);
// "status" (required, a list of strings) and the optional "flags" list.
bool LvmCfgGetStatus(const LVM_CONFIG_NODE* first, const LvmFlagWord* table, u32* flags,
                     api::IMemoryManager* memory, u32 cookie);

// Builds a VG from its metadata text. The text (owned, from memory) passes to the VG on
// success and is freed on failure. PVs find their devices in the context, which the VG
// does not join: LvmAddVg does that.
[[nodiscard]] u32 LvmParseVg(CLvmContext* context, char* text, u32 length, LvmVg** vg);
void LvmFreeVg(LvmVg* vg);

LvmPv* LvmFindPv(LvmVg* vg, const char* name, u32 length);
LvmLv* LvmFindLv(LvmVg* vg, const char* name, u32 length);

// The trace report of a VG with its PVs and LVs.
void LvmReportVg(const LvmVg* vg);

}  // namespace fdisk

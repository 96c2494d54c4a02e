// The dynamic-disk (LDM) database: the private header, TOCBLOCK and VMDB with its VBLK
// records read from every candidate disk, checked, and assembled into one group per
// database with its disk records, volumes, plexes and partitions; the disks paired with
// their records; plex layouts, free space and the item records computed from them.
//
// Units: VBLK positions and sizes are 512-byte units; the header sectors lie at sector
// offsets of the disk's own sector size.
#pragma once

#include "fdisk2/ldmrecords.h"
#include "ldmcodec.h"
#include "tarn/umembased.h"

namespace fdisk {

struct LdmGroupContext;
struct LdmDiskContext;
class CLdmGroup;
class CLdmDisk;
class CLdmVolume;
class CLdmPlex;
class CLdmPartition;

// The size of a VBLK slot's header; the first fragment's body follows it.
constexpr u32 kLdmVblkHeader = 24;
// Further fragments carry their data from this byte of their slot.
constexpr u32 kLdmFragmentHeader = 16;

// Base of every database record (and of the free-space records, which have no VBLK).
class CLdmObject : public TARN::UMemBased<CLdmObject> {
public:
    CLdmObject(api::IMemoryManager* memoryManager, LdmGroupContext* group, u8 type)
        : UMemBased(memoryManager), m_pMemoryManager(memoryManager), m_pGroup(group), m_Type(type) {}
    CLdmObject(const CLdmObject&) = delete;
    CLdmObject& operator=(const CLdmObject&) = delete;
    virtual ~CLdmObject();
    // Decodes the kept body into the kind's record.
    [[nodiscard]] virtual u32 Unpack();
    // Encodes the record into output: the body length, 0 when it does not fit.
    virtual u32 Pack(u8* output, u32 size);
    virtual void* Record() = 0;

    u8 Kind() const { return m_Type & 0x0F; }
    const char* Name() const { return m_Name; }

    api::IMemoryManager* m_pMemoryManager;
    LdmGroupContext* m_pGroup;
    CLdmObject* m_pNext = nullptr;  // the kind's list of the group context
    u64 m_ObjectId = 0;
    char m_Name[33] = {};
    u64 m_CommitId = 0;
    u8* m_pBody = nullptr;
    u32 m_BodySize = 0;
    u8 m_Header[kLdmVblkHeader] = {};
    u32 m_SlotOffset = 0;  // of the first fragment in the VMDB area
    u8 m_Type;
    u8 m_Flags = 0;
    u8 m_Changed = 0;
    u8 m_Removed = 0;
};

class CLdmGroup final : public CLdmObject {
public:
    using CLdmObject::CLdmObject;
    u32 Unpack() override;
    void* Record() override { return &m_Rec; }
    LDM_VBLK_DISK_GROUP m_Rec = {};
    CLdmVolume* m_pVolumes = nullptr;  // ordered by object id
    LdmGroupContext* m_pContext = nullptr;
};

class CLdmDisk final : public CLdmObject {
public:
    using CLdmObject::CLdmObject;
    ~CLdmDisk() override;
    u32 Unpack() override;
    void* Record() override { return &m_Rec; }
    LDM_VBLK_DISK m_Rec = {};
    CLdmPartition* m_pParts = nullptr;  // by start, free-space records included
    LdmDiskContext* m_pContext = nullptr;  // null when the disk is absent
};

class CLdmVolume final : public CLdmObject {
public:
    using CLdmObject::CLdmObject;
    ~CLdmVolume() override;
    u32 Unpack() override;
    void* Record() override { return &m_Rec; }
    // 1 every partition has its disk, 2 some disk is missing.
    u32 GetState();
    bool IsRaid5() const;
    u64 SizeSectors() const { return static_cast<u64>(m_Rec.Size); }
    LDM_VBLK_VOLUME m_Rec = {};
    CLdmPlex* m_pPlexes = nullptr;
    CLdmVolume* m_pNextInGroup = nullptr;
    CLdmGroup* m_pGroupRecord = nullptr;
    u32 m_State = 0;
};

class CLdmPlex final : public CLdmObject {
public:
    using CLdmObject::CLdmObject;
    u32 Unpack() override;
    void* Record() override { return &m_Rec; }
    // LDM_LAYOUT_* (computed once).
    u32 GetLayout();
    LDM_VBLK_COMPONENT m_Rec = {};
    CLdmPartition* m_pParts = nullptr;  // by column index, then volume offset
    CLdmPlex* m_pNextInVolume = nullptr;
    CLdmVolume* m_pVolume = nullptr;
    u32 m_Layout = 0;
};

class CLdmPartition final : public CLdmObject {
public:
    using CLdmObject::CLdmObject;
    u32 Unpack() override;
    void* Record() override { return &m_Rec; }
    u64 Start() const { return m_Rec.Start; }
    u64 Size() const { return m_Rec.Size; }
    u64 VolumeOffset() const { return m_Rec.VolumeOffset; }
    u32 Column() const { return m_Rec.ColumnIndex; }
    LDM_VBLK_PARTITION m_Rec = {};
    CLdmPartition* m_pNextInPlex = nullptr;
    CLdmPartition* m_pNextOnDisk = nullptr;
    CLdmPlex* m_pPlex = nullptr;  // null for free space
    CLdmDisk* m_pDisk = nullptr;
    u8 m_IsFree = 0;
    u8 m_Retained = 0;
    u8 m_RetainedBoot = 0;          // MBR: the entry's boot indicator
    u32 m_RetainedIndex = 0;        // the basic entry's index
    u32 m_RetainedNumber = 0;       // and its partition number
    GUID m_RetainedId = {};         // GPT: the entry's partition id
};

struct LdmDiskContext {
    api::IMemoryManager* mm;
    LdmDiskContext* next;  // in its group's member list, or the unreadable list
    u32 status;
    api::IDeviceRWBlock* disk;
    u32 diskIndex;
    u32 logCookie;
    u8 shift;
    u8 isGpt;
    u64 vmdbStart;  // absolute, sectors of the disk
    u64 headerSectors[3];
    u32 headerCount;
    LDM_PRIVHEAD head;
    FDISK_DRIVE_INFO drive;
    u32 signature;
    CLdmDisk* record;
    // The basic table that still describes some of the disk's partitions (null when none):
    // the entries outside the LDM area, unused slots for the retained ones.
    DRIVE_LAYOUT_INFORMATION_EX* retained;
};

struct CLdmDatabase;

struct LdmGroupContext {
    api::IMemoryManager* mm;
    LdmGroupContext* next;
    CLdmDatabase* database;  // the database the group belongs to (null while it is read)
    LdmDiskContext* members;
    CLdmGroup* group;
    u32 state;  // 1 complete, 3 disks missing
    // The records do not fit together (a plex without all its partitions or columns, a
    // volume without its plexes): the group is listed, but no volume of it is opened or
    // changed, since one would read as another.
    u8 damaged;
    u32 logCookie;
    u8* tocBuffer;
    u8* vmdbBuffer;
    u32 vmdbSize;
    u32 slotCount;
    LDM_VMDB vmdb;
    // Object lists in slot order: free space, volumes, plexes, partitions, disks, groups.
    CLdmObject* lists[6];
    CLdmObject** tails[6];
    u32 made[6];  // objects made per list
    u32 seen[6];  // first-fragment slots seen per list
};

enum : u32 {
    LDM_LIST_FREE = 0,
    LDM_LIST_VOLUMES = 1,
    LDM_LIST_PLEXES = 2,
    LDM_LIST_PARTITIONS = 3,
    LDM_LIST_DISKS = 4,
    LDM_LIST_GROUPS = 5,
};

// Reference counted: the tree holds one reference, each open volume block device one, so
// that a block device used after a rescan still reads its own records.
struct CLdmDatabase {
    api::IMemoryManager* mm;
    u32 refs;
    u32 logCookie;
    LdmGroupContext* groups;
    LdmDiskContext* unreadable;
};

void LdmAddRefDatabase(CLdmDatabase* database);
// Refuses (TARN_ERR_CORRUPT, traced) to use a volume of a damaged group.
[[nodiscard]] u32 LdmCheckUsable(u32 logCookie, const CLdmVolume* volume);

// Walks; each gives 0 and the first or next element (null at the end), or
// TARN_ERR_BAD_PARAMS for a missing argument.
[[nodiscard]] u32 LdmGetFirstGroup(CLdmDatabase* database, LdmGroupContext** group);
[[nodiscard]] u32 LdmNextGroup(LdmGroupContext* group, LdmGroupContext** next);
[[nodiscard]] u32 LdmFirstGroupVolume(CLdmGroup* group, CLdmVolume** volume);
[[nodiscard]] u32 LdmNextGroupVolume(CLdmVolume* volume, CLdmVolume** next);
[[nodiscard]] u32 LdmFirstVolumePlex(CLdmVolume* volume, CLdmPlex** plex);
[[nodiscard]] u32 LdmNextVolumePlex(CLdmPlex* plex, CLdmPlex** next);
[[nodiscard]] u32 LdmFirstPlexPartition(CLdmPlex* plex, CLdmPartition** partition);
[[nodiscard]] u32 LdmNextPlexPartition(CLdmPartition* partition, CLdmPartition** next);
[[nodiscard]] u32 LdmFirstDiskPartition(CLdmDisk* disk, CLdmPartition** partition);
[[nodiscard]] u32 LdmNextDiskPartition(CLdmPartition* partition, CLdmPartition** next);
[[nodiscard]] u32 LdmGetPartitionDisk(CLdmPartition* partition, CLdmDisk** disk);
// The disk block and disk index of a disk record; null and 0xFFFFFFFF when absent.
[[nodiscard]] u32 LdmGetDiskBlock(CLdmDisk* disk, api::IDeviceRWBlock** block, u32* diskIndex);

// The item records.
[[nodiscard]] u32 LdmGetGroupInfo(LdmGroupContext* group, FDISK_DYN_GROUP_INFO* info);
[[nodiscard]] u32 LdmGetDiskInfo(CLdmDisk* disk, FDISK_DYN_DISK_INFO* info);
[[nodiscard]] u32 LdmGetVolumeInfo(CLdmVolume* volume, FDISK_DYN_VOLUME_INFO* info);
[[nodiscard]] u32 LdmGetPlexInfo(CLdmPlex* plex, FDISK_DYN_PLEX_INFO* info);
[[nodiscard]] u32 LdmGetPartitionInfo(CLdmPartition* partition, FDISK_DYN_PART_INFO* info);
// "mirror" first for more than one plex, then a word per plex, comma separated; the
// length the text needs (its NUL included); writes only what fits.
u32 LdmGetVolumeLayoutText(CLdmVolume* volume, char* text, u32 size);
// The logical disk start of a present disk record's disk, in 512-byte units.
u64 LdmLogicalStart512(const LdmDiskContext* context);

// Whether two group databases are the same (sequence numbers aside).
bool LdmCompareDatabases(const LdmGroupContext* a, const LdmGroupContext* b);

// ---- shared by the reader and the writers ----

constexpr u32 kLdmNoSlot = 0xFFFFFFFFu;
LdmGroupContext* LdmNewGroupContext(api::IMemoryManager* mm, u32 logCookie);
// Frees a group context with its member disk contexts and objects.
void LdmFreeGroup(LdmGroupContext* group);
// Frees the objects of the six lists, or only those marked removed.
void LdmFreeGroupObjects(LdmGroupContext* group, bool removedOnly);
// Reads the TOCBLOCK, the VMDB area and its records from the disk into a new group context.
[[nodiscard]] u32 LdmReadDatabase(LdmDiskContext* disk, LdmGroupContext* group);
// The slot index of fragment k of the record whose first fragment is in slot first,
// searched outward from it; kLdmNoSlot when there is none.
u32 LdmFindFragment(const LdmGroupContext* group, u32 first, u32 k);
// Every disk list again in order of start without removed partitions, and its free-space
// records made anew.
[[nodiscard]] u32 LdmRelinkFreeSpace(LdmGroupContext* group);
// The logical disk's size in 512-byte units.
u64 LdmLogicalSize512(const LdmDiskContext* context);

// ---- the writers ----

// A range of a volume for a resize: Offset is a signed move of the volume's start on its
// disks in bytes (two's complement), Length the new length in bytes.
struct LdmResizeRange {
    u64 Offset;
    u64 Length;
};
static_assert(sizeof(LdmResizeRange) == 16);

// Deletes the volume with its plexes and partitions and writes the database to every
// member disk. The volume record is freed on success.
[[nodiscard]] u32 LdmDelete(u32 logCookie, CLdmVolume* volume);
// Plans (checkOnly) or performs a move and resize of the volume: range null asks for the
// largest length without a move. limits (may be null) receives what was reached.
[[nodiscard]] u32 LdmResizeAndMove(u32 logCookie, CLdmVolume* volume, const LdmResizeRange* range,
                                   bool checkOnly, LdmResizeRange* limits);
// Writes the objects marked removed or changed into the VMDB area of every member disk.
[[nodiscard]] u32 LdmWriteDatabase(LdmGroupContext* group);
// Clears the private header copies of a member disk that became basic.
[[nodiscard]] u32 LdmForgetDisk(CLdmDisk* disk);
// Rebuilds the basic table of a member disk with a retained layout.
[[nodiscard]] u32 LdmRewriteDisk(LdmDiskContext* disk);
// Finds the disk's partitions that an entry of its basic table still describes.
[[nodiscard]] u32 LdmFindRetainedPartitions(LdmDiskContext* disk, const DRIVE_LAYOUT_INFORMATION_EX* layout);

}  // namespace fdisk

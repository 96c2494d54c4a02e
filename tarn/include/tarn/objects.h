// The engine's object interface: the abstract volume, object, directory, file and listing
// classes through which every client (the service, the volume layer) uses a driver, and
// the records that cross it.
//
// Every operation returns an engine status unless it names a result. A name is three
// arguments: a u32 string kind, a pointer to its units and a length in units (no
// terminator needed). The engine takes no lock: the caller serialises all calls that
// concern one volume.
#pragma once

#include "tarn/api.h"
#include "tarn/umembased.h"

namespace TARN {

// Attribute bits of ObjectInfo::Attributes.
enum : u32 {
    TARN_ATTR_READONLY = 0x1,
    TARN_ATTR_SOCKET = 0x4,
    TARN_ATTR_DIRECTORY = 0x10,
    TARN_ATTR_SYMLINK = 0x400,
    TARN_ATTR_INODE_FLAG_800 = 0x4000,
    TARN_ATTR_EXT = 0x8000000,
    TARN_ATTR_HAS_EA = 0x20000000,
    TARN_ATTR_NO_DATA = 0x40000000,
    TARN_ATTR_SPECIAL = 0x80000000,
};

// Field mask of SetObjectInfo.
enum : u32 {
    TARN_INFO_READONLY = 0x001,
    TARN_INFO_WRITE_TIME = 0x004,
    TARN_INFO_CREATION_TIME = 0x008,
    TARN_INFO_ACCESS_TIME = 0x010,
    TARN_INFO_CHANGE_TIME = 0x020,
    TARN_INFO_OWNER = 0x200,
    TARN_INFO_SIZE = 0x400,
};

// Out-flags of CFileSystem::Init, ORed whether it succeeds or not.
enum : u32 {
    LEDRA2_FLAGS_UNSUPPORTED = 0x00100000,     // low 20 bits carry the refused features
    LEDRA2_FLAGS_READONLY_SUPPORT = 0x00200000,
    LEDRA2_FLAGS_REPLAY_REQUIRED = 0x00400000,
    LEDRA2_FLAGS_BIGALLOC = 0x00800000,        // set together with LEDRA2_FLAGS_UNSUPPORTED
    LEDRA2_FLAGS_JOURNAL_ERROR = 0x20000000,
};

// Options of CFileSystem::Init.
enum : u32 {
    TARN_MOUNT_NO_REPLAY = 0x80,
    TARN_MOUNT_PROBE = 0x40000000,
};

// Object types carried by every open object.
enum : u8 {
    TARN_OBJECT_DIR = 1,
    TARN_OBJECT_FILE = 2,
};

// GetMap's byte offset for data kept inside the inode.
constexpr u64 TARN_LBO_RESIDENT = 0xFFFFFFFFFFFFFFFEull;
// A file-block mapping's volume block for a hole.
constexpr u64 TARN_BLOCK_HOLE = 0xFFFFFFFFFFFFFFFFull;

constexpr u32 TARN_NAME_BYTES = 540;
constexpr u32 TARN_MAX_NAME_UNITS = 256;

// The engine's control request that the service sends at unmount of a writable volume.
enum : u32 { TARN_IOCTL_CLEAR_DIRTY = 18 };

// A StartFind flag: the listing reports each entry's name, inode number and, where the
// entries carry it, the type bits of its mode, without reading the inodes.
enum : u32 { TARN_FIND_NAMES_ONLY = 0x8 };

// Callers zero the whole record before handing it in.
struct ObjectInfo {
    u64 Id;
    u64 CreationTime;
    u64 LastAccessTime;
    u64 LastWriteTime;
    u64 ChangeTime;
    u64 AllocationSize;
    u64 Size;
    u32 Attributes;
    u32 InodeFlags;
    u16 Mode;
    u32 Uid;
    u32 Gid;
    u32 Rdev;
    u16 LinkCount;
    u16 Generation;
    u16 NameLength;
    u8 Name[TARN_NAME_BYTES];
    u8 NameKind;
};

struct MapInfo {
    u64 Lbo;
    u64 Len;
    u32 Flags;
};

class CFSObject;
class CDir;
class CFile;
class CEntryNumerator;

// The engine orders cached inodes and blocks by this key.
class ICacheable {
public:
    virtual u64 GetId() = 0;

protected:
    ~ICacheable() = default;
};

class CFileSystem : public UMemBased<CFileSystem> {
public:
    // Closes every open object and frees the object; the block devices stay the caller's.
    virtual void Destroy() = 0;
    [[nodiscard]] virtual u32 Init(api::IDeviceRWBlock** devices, u32 count, u32 options,
                                   u32* outFlags) = 0;
    [[nodiscard]] virtual u32 ReInit(u32 options, u32* outFlags) = 0;
    [[nodiscard]] virtual u32 Flush(u8 alsoDevice) = 0;
    [[nodiscard]] virtual u32 GetVolumeInfo(u64* freeBlocks, u64* totalBlocks, u32* blockSize,
                                            void* serial, u32 serialSize, u32* serialLength,
                                            u32 labelKind, void* label, u32 labelCapacity,
                                            u32* state, u32* sectorSize) = 0;
    [[nodiscard]] virtual u32 SetVolumeInfo(const void* serial, u32 serialLength,
                                            u32 labelKind, const void* label,
                                            u32 newState) = 0;
    [[nodiscard]] virtual u32 IoControl(u32 code, const void* input, u32 inputSize,
                                        void* output, u32 outputSize, u32* returned) = 0;
    [[nodiscard]] virtual u32 OpenById(u64 id, CFSObject** object, u32 flags) = 0;
    virtual const char* GetFsName() = 0;
    virtual u32 Reserved9() { return TARN_ERR_NOT_IMPLEMENTED; }

    // The root directory opened by a successful Init; owned by the file-system object.
    CDir* GetRoot() const { return m_pRoot; }

protected:
    explicit CFileSystem(api::IMemoryManager* manager) : UMemBased(manager) {}
    ~CFileSystem() = default;

    CDir* m_pRoot = nullptr;
};

// A link in a circular doubly linked list of open objects. A directory's list heads are
// links without an object; a link in no list points to itself.
struct ObjectLink {
    ObjectLink* next;
    ObjectLink* prev;
    CFSObject* object;

    void Init(CFSObject* owner) {
        next = prev = this;
        object = owner;
    }
    bool IsLinked() const { return next != this; }
    // Leaves the list it is in and points to itself.
    void Unlink() {
        prev->next = next;
        next->prev = prev;
        next = prev = this;
    }
    // Goes in right behind head (at the list's front).
    void InsertAfter(ObjectLink* head) {
        next = head->next;
        prev = head;
        head->next->prev = this;
        head->next = this;
    }
};

class CFSObject : public UMemBased<CFSObject> {
public:
    virtual void Destroy() = 0;
    [[nodiscard]] virtual u32 GetObjectInfo(ObjectInfo* info) = 0;
    [[nodiscard]] virtual u32 SetObjectInfo(const ObjectInfo* info, u32 fieldMask) = 0;
    virtual u64 GetId() = 0;
    virtual u64 GetParentId(u32 linkIndex) = 0;
    virtual const void* GetName(u32 linkIndex, u32* kind, u32* length) = 0;
    // With close set the object is closed and destroyed afterwards.
    [[nodiscard]] virtual u32 Flush(u8 close) = 0;
    virtual u32 Reserved7() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved8() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved9() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved10() { return TARN_ERR_NOT_IMPLEMENTED; }
    [[nodiscard]] virtual u32 ListEa(void* buffer, u32 bufferSize, u32* length) = 0;
    [[nodiscard]] virtual u32 GetEa(const char* name, u32 nameLength, void* buffer, u32 size,
                                    u32* valueSize) = 0;
    [[nodiscard]] virtual u32 SetEa(const char* name, u32 nameLength, const void* value,
                                    u32 valueSize, u32 flags) = 0;
    [[nodiscard]] virtual u32 ReadLink(void* buffer, u32 size, u32* length) = 0;

    u8 GetType() const { return m_Type; }

    // The common part of every open object of the Unix-style drivers: its parent (the
    // directory in whose open list it stands; null for the root and for objects opened by
    // id), its link in that list, the volume layer's open count and its name.
    //
    // Stores a copy of the name (kind's low byte kept, at most 512 units, terminated).
    [[nodiscard]] u32 SetName(u32 kind, const void* name, u32 length);
    // TARN_OK when the name equals the object's (converted to its kind first when the
    // kinds differ), TARN_ERR_NO_MATCH when not.
    [[nodiscard]] u32 CompareName(api::IStringManager* strings, u32 kind, const void* name,
                                  u32 length);
    void FreeName();
    // The bodies of GetParentId and GetName that every such object shares: link index 0
    // only.
    u64 CommonParentId(u32 linkIndex);
    const void* CommonName(u32 linkIndex, u32* kind, u32* length);
    // Name, its length in units and its kind into an information record (cut to its
    // name area).
    void CopyNameTo(ObjectInfo* info) const;
    const void* GetNameUnits() const { return m_pName; }
    u16 GetNameLength() const { return m_NameLength; }
    u8 GetNameKind() const { return m_NameKind; }
    CDir* GetParent() const { return m_pParent; }
    void SetParent(CDir* parent) { m_pParent = parent; }
    ObjectLink* GetLink() { return &m_Link; }
    u32 GetOpenCount() const { return m_OpenCount; }
    void AddOpen() { ++m_OpenCount; }
    void DropOpen() {
        if (m_OpenCount != 0) --m_OpenCount;
    }

protected:
    CFSObject(api::IMemoryManager* manager, u8 type) : UMemBased(manager), m_Type(type) {
        m_Link.Init(this);
    }
    ~CFSObject() { FreeName(); }

    u8 m_Type;
    CDir* m_pParent = nullptr;
    ObjectLink m_Link;
    u32 m_OpenCount = 0;
    u8* m_pName = nullptr;
    u16 m_NameLength = 0;
    u8 m_NameKind = 0;
};

class CDir : public CFSObject {
public:
    [[nodiscard]] virtual u32 Open(u32 kind, const void* name, u32 length, CFSObject** object,
                                   ObjectInfo* info) = 0;
    [[nodiscard]] virtual u32 Create(u32 kind, const void* name, u32 length, u16 mode, u32 uid,
                                     u32 gid, const void* data, u32 dataLength,
                                     CFSObject** object) = 0;
    [[nodiscard]] virtual u32 CreateDir(u32 kind, const void* name, u32 length,
                                        CFSObject** object) = 0;
    [[nodiscard]] virtual u32 OpenDir(u32 kind, const void* name, u32 length, CDir** dir) = 0;
    [[nodiscard]] virtual u32 CloseDir(CDir* dir) = 0;
    [[nodiscard]] virtual u32 CreateFile(u32 kind, const void* name, u32 length,
                                         CFSObject** object) = 0;
    [[nodiscard]] virtual u32 OpenFile(u32 kind, const void* name, u32 length, CFile** file) = 0;
    [[nodiscard]] virtual u32 CloseFile(CFile* file) = 0;
    [[nodiscard]] virtual u32 SetObjectInfoByName(u32 kind, const void* name, u32 length,
                                                  const ObjectInfo* info, u32 fieldMask) = 0;
    [[nodiscard]] virtual u32 Lookup(u32 kind, const void* name, u32 length, u64* id,
                                     u8 followLinks) = 0;
    [[nodiscard]] virtual u32 CreateSymlink(u32 kind, const void* name, u32 length,
                                            const char* target, u32 targetLength, u64* id) = 0;
    [[nodiscard]] virtual u32 ReadLinkByName(u32 kind, const void* name, u32 length,
                                             void* buffer, u32 size, u32* outLength) = 0;
    [[nodiscard]] virtual u32 ResolveLink(u32 kind, const void* name, u32 length) = 0;
    [[nodiscard]] virtual u32 Unlink(u32 kind, const void* name, u32 length,
                                     CFSObject* openObject) = 0;
    [[nodiscard]] virtual u32 CreateHardLink(CFSObject* existing, u32 kind, const void* name,
                                             u32 length) = 0;
    [[nodiscard]] virtual u32 StartFind(CEntryNumerator** enumerator, u32 flags) = 0;
    [[nodiscard]] virtual u32 FindNext(CEntryNumerator* enumerator, ObjectInfo* info) = 0;
    [[nodiscard]] virtual u32 GetObjectInfoByName(u32 kind, const void* name, u32 length,
                                                  ObjectInfo* info) = 0;
    [[nodiscard]] virtual u32 Rename(u32 kind, const void* name, u32 length, CFSObject* object,
                                     CDir* destination, const void* destinationName,
                                     u32 destinationLength) = 0;
    [[nodiscard]] virtual u32 CountEntries(u8* empty, u32* directories, u32* files) = 0;
    virtual u32 ReservedDir() { return TARN_ERR_NOT_IMPLEMENTED; }

protected:
    explicit CDir(api::IMemoryManager* manager) : CFSObject(manager, TARN_OBJECT_DIR) {}
    ~CDir() = default;
};

class CFile : public CFSObject {
public:
    [[nodiscard]] virtual u32 GetSize(u64* size, u64* validSize, u64* allocated) = 0;
    [[nodiscard]] virtual u32 SetSize(const u64* newSize, u32 unused, u64* allocated) = 0;
    [[nodiscard]] virtual u32 Read(const u64* offset, u32* done, void* buffer, u32 length) = 0;
    [[nodiscard]] virtual u32 Write(const u64* offset, u32* done, const void* buffer,
                                    u32 length) = 0;
    [[nodiscard]] virtual u32 GetMap(const u64* offset, const u64* length, u32 allocate,
                                     MapInfo* map) = 0;
    [[nodiscard]] virtual u32 Allocate(const u64* offset, const u64* length, u32 unused,
                                       u64* firstDeviceOffset) = 0;

protected:
    explicit CFile(api::IMemoryManager* manager) : CFSObject(manager, TARN_OBJECT_FILE) {}
    ~CFile() = default;
};

class CEntryNumerator : public UMemBased<CEntryNumerator> {
public:
    virtual void Destroy() = 0;
    virtual u64 GetPosition() = 0;
    virtual void SetPosition(const u64* position) = 0;
    virtual void Reset() = 0;

protected:
    explicit CEntryNumerator(api::IMemoryManager* manager) : UMemBased(manager) {}
    ~CEntryNumerator() = default;
};

}  // namespace TARN

// The Unix-layer half of every open directory: the tree of open objects (which directory
// holds which open child files and directories), the binding of a directory object to its
// inode, and every directory operation that a few primitives of the driver can express:
// open by name, create through the driver's Create, lookups that follow symbolic links,
// reads of links by name, object information by name, entry counts, listings and close.
//
// The driver's directory class derives from it and supplies FindByName, Create, Unlink,
// Rename, FindNext, NewDirObject and CreateEnumerator.
//
// Every open object but the root stands in exactly one parent list, or in the volume's
// list of objects opened by id. Open builds a new object every time; two opens of one name
// share the inode through the inode cache. Destroying a directory leaves its open children
// to their holders (they move to the volume's list); the root's close at the unmount
// closes everything still open below it.
#pragma once

#include "tarn/objects.h"

namespace TARN {

class CUnixFileSystem;
class CUnixInode;
class CUnixEnumerator;
class CUnixFile;

class CUnixDir : public CDir {
public:
    // CFSObject
    void Destroy() override { delete this; }
    [[nodiscard]] u32 GetObjectInfo(ObjectInfo* info) override;
    [[nodiscard]] u32 SetObjectInfo(const ObjectInfo* info, u32 fieldMask) override;
    u64 GetId() override;
    u64 GetParentId(u32 linkIndex) override;
    const void* GetName(u32 linkIndex, u32* kind, u32* length) override;
    [[nodiscard]] u32 Flush(u8 close) override;
    u32 Reserved7() override;
    u32 Reserved8() override { return TARN_ERR_NOT_FOUND; }
    [[nodiscard]] u32 ListEa(void* buffer, u32 bufferSize, u32* length) override;
    [[nodiscard]] u32 GetEa(const char* name, u32 nameLength, void* buffer, u32 size,
                            u32* valueSize) override;
    [[nodiscard]] u32 SetEa(const char* name, u32 nameLength, const void* value, u32 valueSize,
                            u32 flags) override;
    [[nodiscard]] u32 ReadLink(void*, u32, u32*) override { return TARN_ERR_NOT_IMPLEMENTED; }

    // CDir
    [[nodiscard]] u32 Open(u32 kind, const void* name, u32 length, CFSObject** object,
                           ObjectInfo* info) override;
    [[nodiscard]] u32 Create(u32, const void*, u32, u16, u32, u32, const void*, u32,
                             CFSObject**) override {
        return TARN_ERR_NOT_IMPLEMENTED;
    }
    [[nodiscard]] u32 CreateDir(u32 kind, const void* name, u32 length, CFSObject** object) override;
    [[nodiscard]] u32 OpenDir(u32 kind, const void* name, u32 length, CDir** dir) override;
    [[nodiscard]] u32 CloseDir(CDir* dir) override;
    [[nodiscard]] u32 CreateFile(u32 kind, const void* name, u32 length, CFSObject** object) override;
    [[nodiscard]] u32 OpenFile(u32 kind, const void* name, u32 length, CFile** file) override;
    [[nodiscard]] u32 CloseFile(CFile* file) override;
    [[nodiscard]] u32 SetObjectInfoByName(u32 kind, const void* name, u32 length,
                                          const ObjectInfo* info, u32 fieldMask) override;
    [[nodiscard]] u32 Lookup(u32 kind, const void* name, u32 length, u64* id, u8 followLinks) override;
    [[nodiscard]] u32 CreateSymlink(u32 kind, const void* name, u32 length, const char* target,
                                    u32 targetLength, u64* id) override;
    [[nodiscard]] u32 ReadLinkByName(u32 kind, const void* name, u32 length, void* buffer, u32 size,
                                     u32* outLength) override;
    [[nodiscard]] u32 ResolveLink(u32 kind, const void* name, u32 length) override;
    [[nodiscard]] u32 CreateHardLink(CFSObject* existing, u32 kind, const void* name,
                                     u32 length) override;
    [[nodiscard]] u32 StartFind(CEntryNumerator** enumerator, u32 flags) override;
    [[nodiscard]] u32 GetObjectInfoByName(u32 kind, const void* name, u32 length,
                                          ObjectInfo* info) override;
    [[nodiscard]] u32 CountEntries(u8* empty, u32* directories, u32* files) override;
    u32 ReservedDir() override { return TARN_OK; }

    virtual ~CUnixDir();
    // TARN_ERR_NOT_FOUND for a missing name.
    [[nodiscard]] virtual u32 FindByName(u32 kind, const void* name, u32 length, ObjectInfo* info) = 0;
    [[nodiscard]] virtual u32 NewFileObject(CUnixFile** object);
    [[nodiscard]] virtual u32 NewDirObject(CUnixDir** object) = 0;
    // Always writes *enumerator (null when it cannot be made).
    [[nodiscard]] virtual u32 CreateEnumerator(u32 flags, CUnixEnumerator** enumerator) = 0;

    // Binds a fresh directory object to inode number under parent (null for the root and
    // objects opened by id), with its name.
    [[nodiscard]] u32 Init(u64 number, CUnixDir* parent, u32 kind, const void* name, u32 length);

    // The tree of open objects.
    using Predicate = bool (*)(CFSObject* object, void* context);
    u32 ForEachOpenDir(Predicate predicate, void* context, bool* stop);
    u32 ForEachOpenFile(Predicate predicate, void* context, bool* stop);
    static bool IsSameId(CFSObject* object, void* id);
    // Moves an open object into this directory's lists (a rename into this directory).
    void AdoptOpenObject(CFSObject* object);
    // Closes every open child (directories first).
    void CloseChildren();
    // Hands every open child to the volume's list of objects that stand in no directory
    // (as objects opened by id do), closing none.
    void ReleaseChildren();
    // Leaves every open child without a parent, closing none.
    void DetachChildren();
    bool HasOpenChildren() const;
    // At unmount: closes the root and everything still open below it.
    static void CloseAll(CUnixFileSystem* fileSystem);
    static void CloseLost(CUnixDir* dir, api::ILog* log);

    // Resolves the target text of a symbolic link (8-bit, terminated) to the information
    // of its object and the directory holding it. The directories opened on the way stay
    // open as a chain under *firstOpened; destroying that one closes the rest.
    [[nodiscard]] u32 ResolvePath(const char* path, ObjectInfo* info, CUnixDir** firstOpened,
                                  CUnixDir** directory);
    // Replaces the information of a symbolic link found in this directory by that of its
    // final target; at most six links are followed.
    [[nodiscard]] u32 FollowLink(ObjectInfo* info);

    static bool IsDotName(const ObjectInfo* info);
    static bool IsDotDotName(const ObjectInfo* info);

    CUnixInode* GetInode() const { return m_pInode; }
    CUnixFileSystem* GetFileSystem() const { return m_pFileSystem; }
    CUnixEnumerator* GetEnumerator() const { return m_pEnumerator; }
    static constexpr u32 kMaxLinkHops = 6;

protected:
    CUnixDir(api::IMemoryManager* memory, CUnixFileSystem* fileSystem);

    api::ILog* Log() const;
    // The create wrappers: the mode from the creation mask and the type bits.
    u16 CreateMode(u16 typeBits) const;
    // Links a child opened through this directory into the right list.
    void LinkChild(CFSObject* child);

    ObjectLink m_OpenFiles;
    ObjectLink m_OpenDirs;
    CUnixFileSystem* m_pFileSystem;
    CUnixInode* m_pInode = nullptr;
    CUnixEnumerator* m_pEnumerator = nullptr;
};

}  // namespace TARN

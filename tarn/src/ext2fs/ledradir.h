// Directory, file and enumerator objects of the older ext driver.
#pragma once

#include "ext2fs/ledra.h"

namespace TARN::Ledra {

// Declares the two kinds of open object on an ext volume: directories, which carry out the
// operations by name, and files, which carry out the operations on data. Both are obtained in two
// steps, Make for the bare object and Init to bind it to an inode, a parent directory and a name.
// A directory holds a reference to its inode and the lists of its open children, while a file
// holds an inode number and a library file handle. Operations with no support here answer
// TARN_ERR_NOT_IMPLEMENTED.
class CExtFile;

class CExtDir final : public CDir {
public:
    // Make takes no inode and returns only a pointer, so the object stands for nothing on the
    // volume until Init, which can report an error, has succeeded.
    static CExtDir* Make(api::IMemoryManager* memory, CExtFileSystem* volume);
    [[nodiscard]] u32 Init(u32 inode, CExtDir* parent, u32 kind, const void* name, u32 length);

    // The destructor is private, so outside code cannot delete the object and has to end it
    // through this call.
    void Destroy() override;
    [[nodiscard]] u32 GetObjectInfo(ObjectInfo* info) override;
    [[nodiscard]] u32 SetObjectInfo(const ObjectInfo* info, u32 fieldMask) override;
    // The number comes from the held inode reference, so there is no second copy to keep in step.
    u64 GetId() override { return m_Inode.ino(); }
    u64 GetParentId(u32 linkIndex) override { return CommonParentId(linkIndex); }
    const void* GetName(u32 linkIndex, u32* kind, u32* length) override {
        return CommonName(linkIndex, kind, length);
    }
    [[nodiscard]] u32 Flush(u8 close) override;
    [[nodiscard]] u32 ListEa(void* buffer, u32 size, u32* length) override;
    [[nodiscard]] u32 GetEa(const char* name, u32 nameLength, void* buffer, u32 size, u32* valueSize) override;
    // Refuses without looking at its arguments, so the attributes that ListEa and GetEa report
    // cannot be changed through this object.
    [[nodiscard]] u32 SetEa(const char*, u32, const void*, u32, u32) override { return TARN_ERR_NOT_IMPLEMENTED; }
    [[nodiscard]] u32 ReadLink(void*, u32, u32*) override { return TARN_ERR_NOT_IMPLEMENTED; }

    [[nodiscard]] u32 Open(u32 kind, const void* name, u32 length, CFSObject** object, ObjectInfo* info) override;
    [[nodiscard]] u32 Create(u32 kind, const void* name, u32 length, u16 mode, u32 uid, u32 gid, const void* data,
                             u32 dataLength, CFSObject** object) override;
    [[nodiscard]] u32 CreateDir(u32 kind, const void* name, u32 length, CFSObject** object) override;
    [[nodiscard]] u32 OpenDir(u32 kind, const void* name, u32 length, CDir** dir) override;
    [[nodiscard]] u32 CloseDir(CDir* dir) override;
    [[nodiscard]] u32 CreateFile(u32 kind, const void* name, u32 length, CFSObject** object) override;
    [[nodiscard]] u32 OpenFile(u32 kind, const void* name, u32 length, CFile** file) override;
    [[nodiscard]] u32 CloseFile(CFile* file) override;
    [[nodiscard]] u32 SetObjectInfoByName(u32 kind, const void* name, u32 length, const ObjectInfo* info,
                                          u32 mask) override;
    // The result pointer is unnamed and stays unwritten, so a caller must not read the id after
    // this status. LookupInode is the lookup to use inside the driver.
    [[nodiscard]] u32 Lookup(u32, const void*, u32, u64*, u8) override { return TARN_ERR_NOT_IMPLEMENTED; }
    [[nodiscard]] u32 CreateSymlink(u32 kind, const void* name, u32 length, const char* target, u32 targetLength,
                                    u64* id) override;
    [[nodiscard]] u32 ReadLinkByName(u32, const void*, u32, void*, u32, u32*) override {
        return TARN_ERR_NOT_IMPLEMENTED;
    }
    [[nodiscard]] u32 ResolveLink(u32 kind, const void* name, u32 length) override;
    [[nodiscard]] u32 Unlink(u32 kind, const void* name, u32 length, CFSObject* object) override;
    [[nodiscard]] u32 CreateHardLink(CFSObject* existing, u32 kind, const void* name, u32 length) override;
    [[nodiscard]] u32 StartFind(CEntryNumerator** enumerator, u32 flags) override;
    [[nodiscard]] u32 FindNext(CEntryNumerator* enumerator, ObjectInfo* info) override;
    [[nodiscard]] u32 GetObjectInfoByName(u32 kind, const void* name, u32 length, ObjectInfo* info) override;
    [[nodiscard]] u32 Rename(u32 kind, const void* name, u32 length, CFSObject* object, CDir* target,
                             const void* newName, u32 newLength) override;
    [[nodiscard]] u32 CountEntries(u8* empty, u32* directories, u32* files) override;
    // The last slot, this driver's own: the inode a name of this directory has (its own,
    // a symbolic link not followed); *inode 0 when there is none.
    [[nodiscard]] virtual u32 GetChildId(u32 kind, const void* name, u32 length, u32* inode);

    // follow lets the caller choose whether a symbolic link is resolved, a choice that GetChildId
    // does not offer.
    [[nodiscard]] u32 LookupInode(u32 kind, const void* name, u32 length, u32* inode, InodeRef* out, bool follow);
    // The caller has to know already whether the inode is a directory: isDir picks the class, and
    // the result comes back as the common CFSObject.
    [[nodiscard]] u32 OpenChild(u32 inode, u32 kind, const void* name, u32 length, bool isDir, CFSObject** out);
    // Leaves every open child without a parent, closing none; closes them all with close.
    void DetachChildren(bool close);
    // The object whose address is handle among the open objects below this directory, at
    // any depth, or null; the handle is only compared, never followed.
    CFSObject* FindOpen(u64 handle);
    // Hands out the member itself and not a copy, so changes made through it affect this
    // directory, and the reference must not outlive the object.
    InodeRef& Inode() { return m_Inode; }

private:
    CExtDir(api::IMemoryManager* memory, CExtFileSystem* volume);
    ~CExtDir();
    [[nodiscard]] u32 ToLibraryName(u32 kind, const void* name, u32 length, char* out, u32* outLength);
    // The parent is passed in and not taken from m_Inode, so the entry can go into a directory
    // other than this one.
    [[nodiscard]] u32 LinkByMode(InodeRef& parent, u32 inode, const char* name, u32 length, u16 mode);

    CExtFileSystem* m_pVolume;
    // Open files and open directories hang on separate lists, so a walk over the open children has
    // to cover both.
    ObjectLink m_Files;
    ObjectLink m_Dirs;
    InodeRef m_Inode;
};

class CExtFile final : public CFile {
public:
    static CExtFile* Make(api::IMemoryManager* memory, CExtFileSystem* volume);
    [[nodiscard]] u32 Init(u32 inode, CExtDir* parent, u32 kind, const void* name, u32 length);

    void Destroy() override;
    [[nodiscard]] u32 GetObjectInfo(ObjectInfo* info) override;
    [[nodiscard]] u32 SetObjectInfo(const ObjectInfo* info, u32 fieldMask) override;
    // Gives 0 until an inode number has been stored; ext numbers its inodes from 1, so 0 cannot be
    // mistaken for a real one.
    u64 GetId() override { return m_Ino; }
    u64 GetParentId(u32 linkIndex) override { return CommonParentId(linkIndex); }
    const void* GetName(u32 linkIndex, u32* kind, u32* length) override {
        return CommonName(linkIndex, kind, length);
    }
    [[nodiscard]] u32 Flush(u8 close) override;
    [[nodiscard]] u32 ListEa(void* buffer, u32 size, u32* length) override;
    [[nodiscard]] u32 GetEa(const char* name, u32 nameLength, void* buffer, u32 size, u32* valueSize) override;
    [[nodiscard]] u32 SetEa(const char*, u32, const void*, u32, u32) override { return TARN_ERR_NOT_IMPLEMENTED; }
    [[nodiscard]] u32 ReadLink(void* buffer, u32 size, u32* length) override;

    [[nodiscard]] u32 GetSize(u64* size, u64* validSize, u64* allocated) override;
    [[nodiscard]] u32 SetSize(const u64* newSize, u32 unused, u64* allocated) override;
    [[nodiscard]] u32 Read(const u64* offset, u32* done, void* buffer, u32 length) override;
    [[nodiscard]] u32 Write(const u64* offset, u32* done, const void* buffer, u32 length) override;
    [[nodiscard]] u32 GetMap(const u64* offset, const u64* length, u32 allocate, MapInfo* map) override;
    [[nodiscard]] u32 Allocate(const u64* offset, const u64* length, u32 flags, u64* firstDeviceOffset) override;

    // This is the object's own handle and not a second open. It is null while no library file is
    // open, and closing it from outside would leave m_File dangling.
    ext2_file_t File() const { return m_File; }

private:
    CExtFile(api::IMemoryManager* memory, CExtFileSystem* volume);
    ~CExtFile();

    CExtFileSystem* m_pVolume;
    u32 m_Ino = 0;
    ext2_file_t m_File = nullptr;
};

}  // namespace TARN::Ledra

// The service's file objects: one CTarnObject (a CTarnFile or a CTarnDir) wraps one open
// engine object of a mounted volume. The engine adapter (CTarnVolume) creates them, keeps
// them in its cache under their paths and counts the references to them; they are only
// touched under the adapter's volume lock.
#pragma once

#include <string>

#include "platform/ntstatus.h"
#include "tarn/objects.h"

class CTarnVolume;

// What the service keeps of an engine object between calls.
class CMetadata {
public:
    bool isReadOnly() const { return m_ReadOnly != 0; }
    bool isHidden() const { return m_Hidden != 0; }
    u16 linkCount() const { return m_LinkCount; }
    // The object's path on the volume ("/" for the root): its key in the adapter's cache.
    const std::string& path() const { return m_Path; }

protected:
    // Set when the attributes carry the read-only bit or the mode has none of the write
    // bits; changed by CTarnVolume::setAttr.
    u8 m_ReadOnly = 0;
    u8 m_Hidden = 0;  // the name begins with "."
    u16 m_LinkCount = 0;
    std::string m_Path;
};

// Object kinds.
enum : u32 {
    TARN_OBJECT_KIND_FILE = 1,
    TARN_OBJECT_KIND_DIR = 2,
};

class CTarnObject : public CMetadata {
public:
    // Fills the metadata from the engine record and the parent's path; reference count 1.
    CTarnObject(const TARN::ObjectInfo& info, TARN::CFSObject* object, CTarnObject* parent,
                CTarnVolume* volume, u32 kind);
    // Frees the path and the object; the engine object is left to its owner (closed by a
    // flush with close, or by the file system's destruction at unmount).
    virtual ~CTarnObject() = default;
    CTarnObject(const CTarnObject&) = delete;
    CTarnObject& operator=(const CTarnObject&) = delete;

    // Writes the read-only attribute back when it changed since the object was opened
    // (no write at all otherwise), then the engine object's Flush(close). With close set
    // the engine object is gone afterwards. The status is the engine flush's, mapped.
    virtual NTSTATUS flush(u8 close);
    // Writes a read-only state changed since the object was opened to the engine's inode,
    // which every name of the file shares.
    void storeReadOnly();
    // Takes again from the engine's record what every name of the inode shares: the link
    // count, and the read-only state unless this object has changed it and not stored it.
    void refresh(const TARN::ObjectInfo& info);
    // Windows attributes (FILE_ATTRIBUTE_*).
    virtual u32 getAttributes() = 0;
    // The read-only attribute in a zeroed record; the mask gets TARN_INFO_READONLY.
    virtual void fillInfo(TARN::ObjectInfo* info, u32* mask);

    // Creation, last access and last write (i_mtime: the time writes and SetFileTime
    // change); on an engine failure nothing is written.
    NTSTATUS getTimes(u64* creation, u64* lastAccess, u64* lastWrite);

    u32 kind() const { return m_Kind; }
    bool isDir() const { return m_Kind == TARN_OBJECT_KIND_DIR; }
    // Only regular files take data: symbolic links, sockets, FIFOs and device nodes keep
    // their target or device number in the inode, never file data.
    bool isRegularFile() const { return !isDir() && m_SpecialType == 0; }
    bool isSymlink() const { return (m_SpecialType & TARN::TARN_ATTR_SYMLINK) != 0; }
    CTarnObject* parent() const { return m_pParent; }
    TARN::CFSObject* engineObject() const { return m_pObject; }
    CTarnVolume* volume() const { return m_pVolume; }
    i32 refCount() const { return m_RefCount; }

    // Used by the adapter under its volume lock.
    void setReadOnly(bool readOnly) { m_ReadOnly = readOnly ? 1 : 0; }
    // A read-only state that the next flush of the object writes to the engine.
    bool attributesPending() const { return m_ReadOnly != m_ReadOnlyOnDisk; }
    i32 addRef() { return ++m_RefCount; }
    i32 dropRef() { return --m_RefCount; }
    void setParent(CTarnObject* parent) { m_pParent = parent; }
    void setPath(std::string path) { m_Path = std::move(path); }
    // Whether the adapter's cache holds the object under its path (an unlinked object
    // leaves the cache but lives on for its holders).
    bool isCached() const { return m_Cached; }
    void setCached(bool cached) { m_Cached = cached; }
    // After a flush with close the engine object is gone.
    void forgetEngineObject() { m_pObject = nullptr; }

protected:
    i32 m_RefCount = 1;
    u32 m_Kind;
    CTarnObject* m_pParent;
    TARN::CFSObject* m_pObject;
    CTarnVolume* m_pVolume;
    u8 m_ReadOnlyOnDisk = 0;  // the read-only state the engine reported at open
    // The type bits of the engine record (symbolic link, socket, other special file); 0
    // for a regular file or a directory.
    u32 m_SpecialType = 0;
    bool m_Cached = false;
};

class CTarnFile final : public CTarnObject {
public:
    CTarnFile(const TARN::ObjectInfo& info, TARN::CFSObject* object, CTarnObject* parent,
              CTarnVolume* volume)
        : CTarnObject(info, object, parent, volume, TARN_OBJECT_KIND_FILE) {}
    // Hidden: the read-only bit | FILE_ATTRIBUTE_HIDDEN; else FILE_ATTRIBUTE_READONLY or
    // FILE_ATTRIBUTE_NORMAL.
    u32 getAttributes() override;
    TARN::CFile* file() const { return static_cast<TARN::CFile*>(m_pObject); }
};

class CTarnDir final : public CTarnObject {
public:
    CTarnDir(const TARN::ObjectInfo& info, TARN::CFSObject* object, CTarnObject* parent,
             CTarnVolume* volume)
        : CTarnObject(info, object, parent, volume, TARN_OBJECT_KIND_DIR) {}
    // FILE_ATTRIBUTE_DIRECTORY, plus FILE_ATTRIBUTE_HIDDEN when hidden.
    u32 getAttributes() override;
    TARN::CDir* dir() const { return static_cast<TARN::CDir*>(m_pObject); }
};

// Writes zeros over [offset, offset + length) of a file through the adapter. Ranges of
// 0 bytes or of 1 MiB and more are left alone (success). Writes past the end and size
// changes never call it: the gaps they leave stay holes, which read as zeros.
NTSTATUS zeroFileRange(CTarnObject* object, u64 offset, u64 length);

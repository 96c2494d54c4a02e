// One open path on the Windows side: every handle of the path shares one OpenFile, which
// counts the handles, keeps the access and sharing of the first open that asked for
// data or delete access, carries the delete-on-close mark and decides whether a further
// open is compatible. It is the Dokan file information's Context of each handle.
#pragma once

#include <mutex>
#include <string>

#include "tarn/types.h"

class CTarnObject;

class OpenFile {
public:
    // Open count 1.
    OpenFile(std::u16string path, u32 desiredAccess, u32 shareAccess, CTarnObject* object);
    ~OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // One more handle; the new count.
    u32 addRef();
    // One handle less. At 0 the object is closed in its adapter and the record deleted
    // (the caller must not touch it again); the count that is left.
    u32 release();
    // Whether an open with this desired and share access may join the handles open now;
    // a first open that asked for no data or delete access is replaced by the new one.
    bool checkShareAccess(u32 desiredAccess, u32 shareAccess);
    // Whether the access a create disposition implies may be granted: refused only for a
    // read-only file object when it asks for more than reading, attributes and delete.
    bool accessForDisposition(u32 disposition, u32 desiredAccess) const;

    // The handles of the path are serialised by this lock (taken after the open-file
    // table's lock, before the adapter's volume lock).
    std::recursive_mutex& lock() { return m_Lock; }
    CTarnObject* object() const { return m_pObject; }
    // Unmount drops the record without closing its object (the adapter drops them all).
    void forgetObject() { m_pObject = nullptr; }
    const std::u16string& path() const { return m_Path; }
    void setPath(std::u16string path) { m_Path = std::move(path); }
    u32 shareAccess() const { return m_ShareAccess; }
    u32 desiredAccess() const { return m_DesiredAccess; }
    u32 openCount() const { return m_OpenCount; }
    bool deleteOnClose() const { return m_DeleteOnClose != 0; }
    void setDeleteOnClose(bool on) { m_DeleteOnClose = on ? 1 : 0; }
    // The name was removed while handles stayed open (a delete with POSIX semantics):
    // the record has left the open-file table and only serves its handles; its path may
    // belong to another file by now.
    bool unlinked() const { return m_Unlinked != 0; }
    void setUnlinked() { m_Unlinked = 1; }

private:
    std::recursive_mutex m_Lock;
    CTarnObject* m_pObject;
    std::u16string m_Path;
    u32 m_ShareAccess;
    u32 m_DesiredAccess;
    u32 m_OpenCount = 1;
    u8 m_DeleteOnClose = 0;
    u8 m_Unlinked = 0;
};

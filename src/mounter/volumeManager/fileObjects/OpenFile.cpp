// One open path on the Windows side, shared by all its handles.
#include "mounter/volumeManager/fileObjects/OpenFile.h"

#include "mounter/volumeManager/CTarnVolume.h"

namespace {

// Decides which opens of one path may coexist and ends the shared record with its last handle. A
// new open is tested against the single access and sharing pair the record keeps, not against
// every handle; the pair is replaced while it holds no data or delete right. The last release
// closes the object before the record frees itself.
constexpr u32 kRead = 0x21;       // FILE_READ_DATA | FILE_EXECUTE
constexpr u32 kWrite = 0x6;       // FILE_WRITE_DATA | FILE_APPEND_DATA
constexpr u32 kDelete = 0x10000;  // DELETE
constexpr u32 kShareRead = 0x1;
constexpr u32 kShareWrite = 0x2;
constexpr u32 kShareDelete = 0x4;
// The rights a read-only file grants: reading, executing, attributes, extended
// attributes, delete, control, synchronise and system security.
constexpr u32 kReadOnlyRights = 0x11F01B9;

constexpr u32 kSupersede = 0;
constexpr u32 kOverwrite = 4;
constexpr u32 kOverwriteIf = 5;

}  // namespace

OpenFile::OpenFile(std::u16string path, u32 desiredAccess, u32 shareAccess, CTarnObject* object)
    : m_pObject(object), m_Path(std::move(path)), m_ShareAccess(shareAccess),
      m_DesiredAccess(desiredAccess) {}

u32 OpenFile::addRef() {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    return ++m_OpenCount;
}

// The record must come from new, since the last release deletes it.
u32 OpenFile::release() {
    {
        std::lock_guard<std::recursive_mutex> guard(m_Lock);
        if (m_OpenCount > 0) --m_OpenCount;
        if (m_OpenCount > 0) return m_OpenCount;
        // The adapter is entered with the record's lock held: open file before volume.
        if (m_pObject != nullptr && m_pObject->volume() != nullptr)
            (void)m_pObject->volume()->close(m_pObject);
        m_pObject = nullptr;
    }
    // The lock goes before the record that owns it.
    delete this;
    return 0;
}

bool OpenFile::checkShareAccess(u32 desiredAccess, u32 shareAccess) {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    const u32 dataOrDelete = kRead | kWrite | kDelete;
    u32 firstDesired = m_DesiredAccess;
    u32 firstShare = m_ShareAccess;
    // An open for attributes alone, such as 0x80, makes no sharing claim, so the new open's pair
    // takes its place.
    if ((firstDesired & dataOrDelete) == 0) {
        m_DesiredAccess = desiredAccess;
        m_ShareAccess = shareAccess;
        return true;
    }
    if ((desiredAccess & dataOrDelete) == 0) return true;
    if ((desiredAccess & kDelete) != 0) {
        if ((firstShare & kShareDelete) == 0) return false;
        if ((desiredAccess & (kRead | kWrite)) == 0) return true;
    }
    // The same delete rule the other way round: a first open with delete access needs the new one
    // to share delete.
    if ((firstDesired & kDelete) != 0 && (shareAccess & kShareDelete) == 0) return false;

    bool firstReads = (firstDesired & kRead) != 0;
    bool firstWrites = (firstDesired & kWrite) != 0;
    u32 newShare = shareAccess & (kShareRead | kShareWrite);
    // The new access is tested against the first sharing, then the first access against the new
    // sharing. If the first open reads and shares read (0x1, 0x1), a writer is refused here; a
    // reader sharing 3 passes, and a reader sharing 0 is refused after the switch.
    switch (firstShare & (kShareRead | kShareWrite)) {
        case 0:
            return false;
        case kShareRead:
            if ((desiredAccess & kWrite) != 0) return false;
            break;
        case kShareWrite:
            if ((desiredAccess & kRead) != 0) return false;
            break;
        default:
            if (firstReads) {
                if (firstWrites) return newShare == 3;
                return newShare != kShareWrite;
            }
            if (!firstWrites) return false;
            return newShare != kShareRead;
    }
    if (firstReads) {
        if (firstWrites) return newShare == 3;
        return newShare == kShareRead || newShare == 3;
    }
    if (!firstWrites) return false;
    return newShare == kShareWrite || newShare == 3;
}

bool OpenFile::accessForDisposition(u32 disposition, u32 desiredAccess) const {
    u32 asked = desiredAccess;
    if (disposition == kSupersede) asked |= kDelete;
    else if (disposition == kOverwrite || disposition == kOverwriteIf) asked |= 0x112;
    if (m_pObject == nullptr || m_pObject->isDir() || !m_pObject->isReadOnly()) return true;
    // Of the bits 0x112 only 0x2 lies outside the read-only rights, so overwriting a read-only
    // file is refused; the delete right added for supersede lies inside them and passes.
    return (asked & ~kReadOnlyRights) == 0;
}

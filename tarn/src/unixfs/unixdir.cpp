// The open-object tree and the generic directory operations: the common object part
// (names, parent, list link), binding, open, the create wrappers, lookups and symbolic
// links, object information by name, entry counts, listings, and closing.
#include "unixfs/unixdir.h"

#include "tarn/report.h"
#include "tarn/strings.h"
#include "unixfs/inodeobject.h"
#include "unixfs/unixenum.h"
#include "unixfs/unixfile.h"
#include "unixfs/unixfs.h"
#include "unixfs/unixinode.h"
#include "unixfs/unixsuperblock.h"

namespace TARN {

// Keeps the open objects of a volume as a tree and runs directory operations on it. Open looks a
// name up, builds a directory or file object for the inode number found and links it into this
// directory's lists; the other calls by name build on Open, FindByName or Create. Objects are
// closed with Flush(1), or discarded with Destroy. A directory that goes while children are open
// hands them to the file system's opened-by-id list, except for the root, which closes them.
// CloseAll, at the end, closes what is still open below the root, children before parents.
static constexpr const char kSourceTag[] = "unixfs\\unixdir";

namespace {

constexpr u32 kMaxStoredNameUnits = 512;
constexpr u32 kMaxOpenNameUnits = 255;
constexpr u16 kModeTypeMask = 0xF000;
constexpr u16 kModeSymlink = 0xA000;
constexpr u16 kModeDir = 0x4000;
constexpr u16 kModeFile = 0x8000;

bool IsSymlink(const ObjectInfo* info) { return (info->Mode & kModeTypeMask) == kModeSymlink; }

}  // namespace

// ---- The common object part -------------------------------------------------------------

void CFSObject::FreeName() {
    if (m_pName != nullptr) m_pMemoryManager->Free(m_pName);
    m_pName = nullptr;
    m_NameLength = 0;
    m_NameKind = 0;
}

// length counts units, not bytes, and the buffer gets one zero unit more: 5 units of UTF-16 take
// 12 bytes. A name refused by the checks leaves the old one in place, while a failed allocation
// leaves the object without a name. name must not point into the object's present name, which is
// freed before the copy.
u32 CFSObject::SetName(u32 kind, const void* name, u32 length) {
    u32 unit = getStringCharSize(kind);
    if (unit == 0) return TARN_ERR_BAD_STRING;
    if (name == nullptr) return TARN_ERR_BAD_PARAMS;
    if (length > kMaxStoredNameUnits) return TARN_ERR_BAD_NAME;
    FreeName();
    u8* buffer = static_cast<u8*>(m_pMemoryManager->Alloc((length + 1) * unit, 0));
    if (buffer == nullptr) return TARN_ERR_NO_MEMORY;
    m_pMemoryManager->Memcpy(buffer, name, length * unit);
    m_pMemoryManager->Memset(buffer + length * unit, 0, unit);
    m_pName = buffer;
    m_NameKind = static_cast<u8>(kind);
    m_NameLength = static_cast<u16>(length);
    return TARN_OK;
}

// Converts the given name to the stored kind when the kinds differ, then compares lengths and
// bytes, so case matters. TARN_OK means equal and TARN_ERR_NO_MATCH different; bad parameters, a
// failed allocation or a failed conversion return before any comparison.
u32 CFSObject::CompareName(api::IStringManager* strings, u32 kind, const void* name, u32 length) {
    if (name == nullptr || length == 0) return TARN_ERR_BAD_PARAMS;
    const void* units = name;
    u8* converted = nullptr;
    u32 convertedLength = length;
    if (static_cast<u8>(kind) != m_NameKind) {
        if (strings == nullptr) return TARN_ERR_BAD_PARAMS;
        // Two bytes for each unit given and two more: 5 units get 12 bytes, a capacity of 12
        // one-byte or 6 two-byte units.
        u32 size = 2 * length + 2;
        converted = static_cast<u8*>(m_pMemoryManager->Alloc(size, 0));
        if (converted == nullptr) return TARN_ERR_NO_MEMORY;
        u32 unit = getStringCharSize(m_NameKind);
        u32 capacity = unit != 0 ? size / unit : 0;
        u32 status = strings->Convert(kind, name, length, m_NameKind, converted, capacity, &convertedLength);
        if (status != TARN_OK) {
            m_pMemoryManager->Free(converted);
            return status;
        }
        units = converted;
    }
    u32 unit = getStringCharSize(m_NameKind);
    u32 result = TARN_ERR_NO_MATCH;
    if (unit != 0 && m_pName != nullptr && convertedLength == m_NameLength &&
        m_pMemoryManager->Memcmp(units, m_pName, convertedLength * unit) == 0) {
        result = TARN_OK;
    }
    m_pMemoryManager->Free(converted);
    return result;
}

// Only link 0 has a parent here; a null parent, as ReleaseChildren leaves behind, gives all ones.
u64 CFSObject::CommonParentId(u32 linkIndex) {
    if (linkIndex == 0 && m_pParent != nullptr) return m_pParent->GetId();
    return ~0ull;
}

// Cuts a name that does not fit to whole units, so a two-byte unit is not split, and adds no
// terminator: NameLength says how much of Name counts. A kind without a unit size is copied as
// single bytes.
void CFSObject::CopyNameTo(ObjectInfo* info) const {
    u32 unit = getStringCharSize(m_NameKind);
    if (unit == 0) unit = 1;
    u32 units = m_NameLength;
    if (units * unit > TARN_NAME_BYTES) units = TARN_NAME_BYTES / unit;
    info->NameKind = m_NameKind;
    info->NameLength = static_cast<u16>(units);
    if (units != 0 && m_pName != nullptr) m_pMemoryManager->Memcpy(info->Name, m_pName, units * unit);
}

// The pointer leads into the object's own buffer and is good until the next SetName or FreeName.
const void* CFSObject::CommonName(u32 linkIndex, u32* kind, u32* length) {
    if (linkIndex != 0) return nullptr;
    if (kind != nullptr) *kind = m_NameKind;
    if (length != nullptr) *length = m_NameLength;
    return m_pName;
}

// ---- Binding and teardown ---------------------------------------------------------------

CUnixDir::CUnixDir(api::IMemoryManager* memory, CUnixFileSystem* fileSystem)
    : CDir(memory), m_pFileSystem(fileSystem) {
    m_OpenFiles.Init(nullptr);
    m_OpenDirs.Init(nullptr);
}

api::ILog* CUnixDir::Log() const { return m_pFileSystem != nullptr ? m_pFileSystem->GetLog() : nullptr; }

CUnixDir::~CUnixDir() {
    // Whoever opened a child still holds it: a close of its directory (through any name,
    // after a rename moved it, or once the directory is gone) must not free an object in
    // use. The children stand on their own from now on, as objects opened by id do, and
    // the unmount closes those never closed. Only the root's close at the unmount closes
    // what is left below it.
    CUnixDir* root = m_pFileSystem != nullptr ? static_cast<CUnixDir*>(m_pFileSystem->GetRoot()) : nullptr;
    // CloseAll calls ClearRoot before the root's closing flush, so a null root takes the closing
    // branch just as the root itself does.
    if (root != nullptr && root != this) {
        ReleaseChildren();
    } else {
        CloseChildren();
    }
    if (m_pInode != nullptr) m_pInode->Release();
    m_pInode = nullptr;
    if (m_pEnumerator != nullptr) m_pEnumerator->Destroy();
    m_pEnumerator = nullptr;
    DetachChildren();
    FreeName();
    m_Link.Unlink();
    m_pParent = nullptr;
}

// Can fail with some members already set. The object is then fit only for Destroy; the destructor
// gives back the inode and the enumerator taken so far.
u32 CUnixDir::Init(u64 number, CUnixDir* parent, u32 kind, const void* name, u32 length) {
    api::ILog* log = Log();
    if (m_pFileSystem == nullptr || m_pFileSystem->GetSuperBlock() == nullptr)
        return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    u32 status = m_pFileSystem->GetSuperBlock()->GetInode(number, &m_pInode, false);
    if (status != TARN_OK) {
        m_pInode = nullptr;
        return TARN_REPORT(log, status);
    }
    status = CreateEnumerator(0, &m_pEnumerator);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    m_Type = TARN_OBJECT_DIR;
    m_pParent = parent;
    status = SetName(kind, name, length);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

u32 CUnixDir::NewFileObject(CUnixFile** object) {
    *object = new (m_pMemoryManager, TARN_ALLOC_ZERO) CUnixFile(m_pMemoryManager, m_pFileSystem);
    if (*object == nullptr) return TARN_REPORT(Log(), TARN_ERR_NO_MEMORY);
    return TARN_OK;
}

// Unlinking first keeps an object on one list at a time, and its type picks the list. The parent
// pointer is not changed here: Init or AdoptOpenObject sets it.
void CUnixDir::LinkChild(CFSObject* child) {
    child->GetLink()->Unlink();
    child->GetLink()->InsertAfter(child->GetType() == TARN_OBJECT_DIR ? &m_OpenDirs : &m_OpenFiles);
}

// ---- Object information -----------------------------------------------------------------

u32 CUnixDir::GetObjectInfo(ObjectInfo* info) { return InodeObject::GetInfo(this, m_pInode, Log(), info); }

u32 CUnixDir::SetObjectInfo(const ObjectInfo* info, u32 fieldMask) {
    return InodeObject::SetInfo(m_pInode, m_pFileSystem, Log(), info, fieldMask);
}

u64 CUnixDir::GetId() { return m_pInode != nullptr ? m_pInode->GetId() : 0; }

u64 CUnixDir::GetParentId(u32 linkIndex) { return CommonParentId(linkIndex); }

const void* CUnixDir::GetName(u32 linkIndex, u32* kind, u32* length) {
    return CommonName(linkIndex, kind, length);
}

u32 CUnixDir::Flush(u8 close) { return InodeObject::Flush(this, m_pInode, Log(), close); }

u32 CUnixDir::Reserved7() { return TARN_OK; }

u32 CUnixDir::ListEa(void* buffer, u32 bufferSize, u32* length) {
    return InodeObject::ListEa(m_pInode, Log(), buffer, bufferSize, length);
}

u32 CUnixDir::GetEa(const char* name, u32 nameLength, void* buffer, u32 size, u32* valueSize) {
    return InodeObject::GetEa(m_pInode, Log(), name, nameLength, buffer, size, valueSize);
}

u32 CUnixDir::SetEa(const char* name, u32 nameLength, const void* value, u32 valueSize, u32 flags) {
    return InodeObject::SetEa(m_pInode, Log(), name, nameLength, value, valueSize, flags);
}

// ---- Open and create --------------------------------------------------------------------

u32 CUnixDir::Open(u32 kind, const void* name, u32 length, CFSObject** object, ObjectInfo* info) {
    api::ILog* log = Log();
    // Names on disk are at most 255 bytes.
    if (name == nullptr || length == 0 || length > kMaxOpenNameUnits) return TARN_ERR_BAD_NAME;
    if (log != nullptr && log->IsEnabled(TARN_LOG_CALLS)) {
        const char* text = m_pFileSystem->TraceName(kind, name, length);
        TARN_TRACE(log, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CUnixDir::Open '%s'", text != nullptr ? text : "");
    }
    ObjectInfo found = {};
    u32 status = FindByName(kind, name, length, &found);
    if (status != TARN_OK) return status;

    CFSObject* child = nullptr;
    if ((found.Attributes & TARN_ATTR_DIRECTORY) != 0) {
        CUnixDir* dir = nullptr;
        status = NewDirObject(&dir);
        if (status == TARN_OK && dir == nullptr) status = TARN_ERR_NO_MEMORY;
        if (status == TARN_OK) {
            child = dir;
            // The object gets the name as the lookup returned it, not as the caller spelled it.
            status = dir->Init(found.Id, this, found.NameKind, found.Name, found.NameLength);
        }
    } else {
        CUnixFile* file = nullptr;
        status = NewFileObject(&file);
        if (status == TARN_OK && file == nullptr) status = TARN_ERR_NO_MEMORY;
        if (status == TARN_OK) {
            child = file;
            status = file->Init(found.Id, this, found.NameKind, found.Name, found.NameLength);
        }
    }
    if (status != TARN_OK) {
        // child was set before Init ran, so a half-built object is destroyed here.
        if (child != nullptr) child->Destroy();
        return TARN_REPORT(log, status);
    }
    if (object == nullptr) {
        child->Destroy();
    } else {
        LinkChild(child);
        *object = child;
    }
    if (info != nullptr) *info = found;
    return TARN_OK;
}

u32 CUnixDir::OpenDir(u32 kind, const void* name, u32 length, CDir** dir) {
    if (dir == nullptr) return TARN_REPORT(Log(), TARN_ERR_BAD_PARAMS);
    *dir = nullptr;
    CFSObject* object = nullptr;
    u32 status = Open(kind, name, length, &object, nullptr);
    if (status != TARN_OK) return status;
    // Open takes either type, so a file found under the name has to be given up, and the caller
    // sees no such directory. The check also makes the downcast below valid, since Open builds a
    // CUnixDir for a directory.
    if (object->GetType() != TARN_OBJECT_DIR) {
        object->Destroy();
        return TARN_ERR_NOT_FOUND;
    }
    *dir = static_cast<CUnixDir*>(object);
    return TARN_OK;
}

u32 CUnixDir::OpenFile(u32 kind, const void* name, u32 length, CFile** file) {
    if (file == nullptr) return TARN_REPORT(Log(), TARN_ERR_BAD_PARAMS);
    *file = nullptr;
    CFSObject* object = nullptr;
    u32 status = Open(kind, name, length, &object, nullptr);
    if (status != TARN_OK) return status;
    if (object->GetType() != TARN_OBJECT_FILE) {
        object->Destroy();
        return TARN_ERR_NOT_FOUND;
    }
    *file = static_cast<CUnixFile*>(object);
    return TARN_OK;
}

u32 CUnixDir::CloseDir(CDir* dir) {
    if (dir == nullptr) return TARN_ERR_BAD_PARAMS;
    return dir->Flush(1);
}

u32 CUnixDir::CloseFile(CFile* file) {
    if (file == nullptr) return TARN_ERR_BAD_PARAMS;
    return file->Flush(1);
}

// Clears the mask's bits from 0777 and adds the type: a mask of 022 leaves 0755, and with the
// directory bits 0x4000 the mode is 0x41ED. Mask bits beyond 0777 have no effect.
u16 CUnixDir::CreateMode(u16 typeBits) const {
    u16 umask = m_pFileSystem != nullptr ? m_pFileSystem->GetCreationMask() : 022;
    return static_cast<u16>((~umask & 0777) | typeBits);
}

u32 CUnixDir::CreateDir(u32 kind, const void* name, u32 length, CFSObject** object) {
    TARN_TRACE(Log(), TARN_LOG_CALLS, TARN_LEVEL_CALLS, "Create dir in id=%x", static_cast<u32>(GetId()));
    return Create(kind, name, length, CreateMode(kModeDir), 0, 0, nullptr, 0, object);
}

u32 CUnixDir::CreateFile(u32 kind, const void* name, u32 length, CFSObject** object) {
    TARN_TRACE(Log(), TARN_LOG_CALLS, TARN_LEVEL_CALLS, "Create file in id=%x", static_cast<u32>(GetId()));
    return Create(kind, name, length, CreateMode(kModeFile), 0, 0, nullptr, 0, object);
}

u32 CUnixDir::CreateSymlink(u32 kind, const void* name, u32 length, const char* target,
                            u32 targetLength, u64* id) {
    api::ILog* log = Log();
    // A link without a target would read as a hard link request.
    if (target == nullptr || targetLength == 0) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    if (log != nullptr && log->IsEnabled(TARN_LOG_CALLS)) {
        char shown[256] = {};
        // The target comes with a length and may lack a terminator, so it is copied only when the
        // zeroed buffer keeps a final zero; 256 bytes or more are traced as an empty string.
        if (targetLength < sizeof shown) m_pMemoryManager->Memcpy(shown, target, targetLength);
        TARN_TRACE(log, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "Create symlink to '%s'", shown);
    }
    // The new link is opened only when its number is wanted.
    CFSObject* created = nullptr;
    u32 status = Create(kind, name, length, CreateMode(kModeSymlink), 0, 0, target, targetLength,
                        id != nullptr ? &created : nullptr);
    if (status != TARN_OK || id == nullptr) return status;
    if (created == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    if (id != nullptr) *id = created->GetId();
    // The link exists by now and id is set, so an error from this closing flush is returned for a
    // link that was made.
    return created->Flush(1);
}

u32 CUnixDir::CreateHardLink(CFSObject* existing, u32 kind, const void* name, u32 length) {
    if (existing == nullptr) return TARN_ERR_BAD_PARAMS;
    TARN_TRACE(Log(), TARN_LOG_CALLS, TARN_LEVEL_CALLS, "Create hard link in id=%x for %x",
               static_cast<u32>(GetId()), static_cast<u32>(existing->GetId()));
    CFSObject* object = existing;
    // Symlink type bits with a null target stand for a hard link, and the object to link to goes
    // in through the argument that otherwise brings the new object out.
    return Create(kind, name, length, CreateMode(kModeSymlink), 0, 0, nullptr, 0, &object);
}

// ---- Lookups and links ------------------------------------------------------------------

u32 CUnixDir::Lookup(u32 kind, const void* name, u32 length, u64* id, u8 followLinks) {
    ObjectInfo info = {};
    u32 status = FindByName(kind, name, length, &info);
    if (status != TARN_OK) return TARN_REPORT(Log(), status);
    if (followLinks != 0 && IsSymlink(&info)) {
        status = FollowLink(&info);
        if (status != TARN_OK) return TARN_REPORT(Log(), status);
    }
    if (id != nullptr) *id = info.Id;
    return TARN_OK;
}

u32 CUnixDir::ReadLinkByName(u32 kind, const void* name, u32 length, void* buffer, u32 size,
                             u32* outLength) {
    CFile* file = nullptr;
    u32 status = OpenFile(kind, name, length, &file);
    if (status != TARN_OK) return TARN_REPORT(Log(), status);
    u32 readStatus = file->ReadLink(buffer, size, outLength);
    // The file is closed whether or not the read worked, and a read error takes precedence over a
    // close error.
    u32 flushStatus = file->Flush(1);
    return readStatus != TARN_OK ? readStatus : flushStatus;
}

// Tells only whether the chain of links can be followed to its end; what it finds there is thrown
// away.
u32 CUnixDir::ResolveLink(u32 kind, const void* name, u32 length) {
    ObjectInfo info = {};
    u32 status = FindByName(kind, name, length, &info);
    if (status != TARN_OK) return TARN_REPORT(Log(), status);
    if (!IsSymlink(&info)) return TARN_ERR_BAD_LINK;
    return FollowLink(&info);
}

// Opens each component but the last, and looks the last one up without opening or following it, so
// info may again describe a link. For "a//./b/c" it opens a and b and finds c in b. directory
// receives the place of that last lookup; firstOpened receives the one directory still open, which
// the caller must destroy, or null when nothing was opened. After a failure both are null.
u32 CUnixDir::ResolvePath(const char* path, ObjectInfo* info, CUnixDir** firstOpened,
                          CUnixDir** directory) {
    api::ILog* log = Log();
    if (firstOpened == nullptr || directory == nullptr || path == nullptr || info == nullptr)
        return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    *firstOpened = nullptr;
    *directory = nullptr;
    CUnixDir* start = this;
    if (path[0] == '/') {
        start = static_cast<CUnixDir*>(m_pFileSystem->GetRoot());
        if (start == nullptr) return TARN_REPORT(log, TARN_ERR_NO_ROOT);
        while (*path == '/') ++path;
    }
    // One directory of the walk is open at a time: each new one moves into the start
    // directory's lists and the one before it is closed.
    CUnixDir* current = start;
    CUnixDir* owned = nullptr;
    const char* component = path;
    for (;;) {
        const char* end = component;
        while (*end != '\0' && *end != '/') ++end;
        u32 length = static_cast<u32>(end - component);
        if (*end == '\0') break;
        // Doubled slashes give empty components, which are skipped like "."; ".." is opened as an
        // ordinary name.
        if (length != 0 && !(length == 1 && component[0] == '.')) {
            CDir* next = nullptr;
            u32 status = current->OpenDir(TARN_STR_UTF8, component, length, &next);
            if (status != TARN_OK) {
                if (owned != nullptr) owned->Destroy();
                return TARN_REPORT(log, status);
            }
            auto* nextDir = static_cast<CUnixDir*>(next);
            // The first directory was linked under start by OpenDir itself. A later one hangs
            // below owned and has to move before owned goes, since owned's destructor would pass
            // it to the opened-by-id list.
            if (owned != nullptr) {
                start->AdoptOpenObject(nextDir);
                owned->Destroy();
            }
            owned = nextDir;
            current = nextDir;
        }
        component = end + 1;
    }
    u32 length = 0;
    while (component[length] != '\0') ++length;
    // A target that ends with "/" names the directory itself.
    static const char kDot[] = ".";
    const char* last = length != 0 ? component : kDot;
    u32 status = current->FindByName(TARN_STR_UTF8, last, length != 0 ? length : 1, info);
    if (status != TARN_OK) {
        if (owned != nullptr) owned->Destroy();
        return TARN_REPORT(log, status);
    }
    *firstOpened = owned;
    *directory = current;
    return TARN_OK;
}

// Replaces the link described by info with what it leads to, one hop in each round, while current
// is the directory in which info was found. For a link x to d/y, where y links to z, the first
// round opens d and finds y, and the second reads y in d and finds z there. On entry, info must
// describe a name in this directory.
u32 CUnixDir::FollowLink(ObjectInfo* info) {
    api::ILog* log = Log();
    if (info == nullptr || m_pInode == nullptr) return TARN_REPORT(log, TARN_ERR_BAD_PARAMS);
    u32 blockSize = m_pInode->GetSuperBlock()->GetBlockSize();
    // One byte more than a block, so that even a target filling a whole block is
    // terminated.
    char* buffer = static_cast<char*>(m_pMemoryManager->Alloc(blockSize + 1, 0));
    if (buffer == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    CUnixDir* current = this;
    CUnixDir* owned = nullptr;
    u32 hops = 0;
    u32 status = TARN_OK;
    while (status == TARN_OK && IsSymlink(info)) {
        // Bounds chains that loop, such as a link to itself: when kMaxLinkHops rounds still end at
        // a link, the chain is refused.
        if (hops == kMaxLinkHops) {
            status = TARN_ERR_BAD_LINK;
            break;
        }
        u32 length = 0;
        status = current->ReadLinkByName(info->NameKind, info->Name, info->NameLength, buffer,
                                         blockSize, &length);
        if (status != TARN_OK) break;
        if (length == 0 || length > blockSize) {
            status = TARN_ERR_BAD_LINK;
            break;
        }
        buffer[length] = '\0';
        // A relative target resolves from the directory that holds the link.
        CUnixDir* nextOwned = nullptr;
        CUnixDir* nextDir = nullptr;
        status = current->ResolvePath(buffer, info, &nextOwned, &nextDir);
        // The new directory may hang below owned, which is about to be destroyed, so it moves
        // under this directory first.
        if (nextOwned != nullptr) AdoptOpenObject(nextOwned);
        if (owned != nullptr && owned != nextDir) owned->Destroy();
        // A target without a slash opens nothing and is found in the directory already held, so
        // that one stays owned for the next round. With d held and the target z, nextDir is d and
        // nextOwned is null.
        if (owned == nextDir && nextOwned == nullptr) nextOwned = owned;
        owned = nextOwned;
        current = status == TARN_OK ? nextDir : this;
        ++hops;
    }
    if (owned != nullptr) owned->Destroy();
    m_pMemoryManager->Free(buffer);
    if (status != TARN_OK) return TARN_REPORT(log, status);
    return TARN_OK;
}

// ---- Information by name, counts, listings ----------------------------------------------

u32 CUnixDir::GetObjectInfoByName(u32 kind, const void* name, u32 length, ObjectInfo* info) {
    if (info == nullptr) return TARN_REPORT(Log(), TARN_ERR_BAD_PARAMS);
    return FindByName(kind, name, length, info);
}

// Works on files only, since OpenFile refuses a directory with TARN_ERR_NOT_FOUND. The file is
// closed even when the change fails, and a failed close is returned ahead of a failed change.
u32 CUnixDir::SetObjectInfoByName(u32 kind, const void* name, u32 length, const ObjectInfo* info,
                                  u32 fieldMask) {
    CFile* file = nullptr;
    u32 status = OpenFile(kind, name, length, &file);
    if (status != TARN_OK) return TARN_REPORT(Log(), status);
    u32 setStatus = file->SetObjectInfo(info, fieldMask);
    status = CloseFile(file);
    if (status != TARN_OK) return TARN_REPORT(Log(), status);
    return setStatus;
}

bool CUnixDir::IsDotName(const ObjectInfo* info) {
    u32 unit = getStringCharSize(info->NameKind);
    if (info->NameLength != 1) return false;
    // NameLength counts units, so a two-byte "." also has length 1 and is read as one
    // little-endian unit, 0x002E.
    return unit == 2 ? LoadLe16(info->Name) == '.' : info->Name[0] == '.';
}

bool CUnixDir::IsDotDotName(const ObjectInfo* info) {
    u32 unit = getStringCharSize(info->NameKind);
    if (info->NameLength != 2) return false;
    if (unit == 2) return LoadLe16(info->Name) == '.' && LoadLe16(info->Name + 2) == '.';
    return info->Name[0] == '.' && info->Name[1] == '.';
}

// An entry other than "." and ".." makes the directory non-empty. When neither count is wanted the
// walk stops at the first such entry; otherwise it goes to the end. The two counts are written
// only on success, while empty is written as the walk goes, so it means something only when
// TARN_OK comes back.
u32 CUnixDir::CountEntries(u8* empty, u32* directories, u32* files) {
    api::ILog* log = Log();
    auto* info = static_cast<ObjectInfo*>(m_pMemoryManager->Alloc(sizeof(ObjectInfo), TARN_ALLOC_ZERO));
    if (info == nullptr) return TARN_REPORT(log, TARN_ERR_NO_MEMORY);
    CEntryNumerator* enumerator = nullptr;
    u32 status = StartFind(&enumerator, 0);
    if (status != TARN_OK) {
        m_pMemoryManager->Free(info);
        return TARN_REPORT(log, status);
    }
    u32 dirCount = 0;
    u32 fileCount = 0;
    if (empty != nullptr) *empty = 1;
    for (;;) {
        m_pMemoryManager->Memset(info, 0, sizeof(ObjectInfo));
        status = FindNext(enumerator, info);
        if (status != TARN_OK) break;
        u32 unit = getStringCharSize(info->NameKind);
        if (unit == 0) {
            status = TARN_ERR_BAD_PARAMS;
            break;
        }
        if (info->NameLength == 0 || IsDotName(info) || IsDotDotName(info)) continue;
        if (empty != nullptr) *empty = 0;
        if (directories == nullptr && files == nullptr) break;
        if ((info->Attributes & TARN_ATTR_DIRECTORY) != 0) {
            ++dirCount;
        } else {
            ++fileCount;
        }
    }
    enumerator->Destroy();
    m_pMemoryManager->Free(info);
    // TARN_ERR_NOT_FOUND from FindNext is the normal end of the listing; TARN_OK is left by the
    // early break.
    if (status != TARN_OK && status != TARN_ERR_NOT_FOUND) return TARN_REPORT(log, status);
    if (directories != nullptr) *directories = dirCount;
    if (files != nullptr) *files = fileCount;
    return TARN_OK;
}

u32 CUnixDir::StartFind(CEntryNumerator** enumerator, u32 flags) {
    if (enumerator == nullptr) return TARN_REPORT(Log(), TARN_ERR_BAD_PARAMS);
    *enumerator = nullptr;
    CUnixEnumerator* made = nullptr;
    u32 status = CreateEnumerator(flags, &made);
    if (status != TARN_OK) {
        if (made != nullptr) made->Destroy();
        return TARN_REPORT(Log(), status);
    }
    *enumerator = made;
    return TARN_OK;
}

// ---- The tree ---------------------------------------------------------------------------

u32 CUnixDir::ForEachOpenDir(Predicate predicate, void* context, bool* stop) {
    // Visits this directory's own list first and then descends, so a near match ends the walk
    // before deeper ones are tried. Returns the visits made, the matching one included: two open
    // subdirectories, one of them with an open child, give 3. The predicate must not unlink the
    // object, because its link is read again to go on.
    u32 visited = 0;
    *stop = false;
    for (ObjectLink* link = m_OpenDirs.next; link != &m_OpenDirs; link = link->next) {
        ++visited;
        if (predicate(link->object, context)) {
            *stop = true;
            return visited;
        }
    }
    // Each nested call resets stop to false, which loses nothing, as the loop descends only while
    // it is false.
    for (ObjectLink* link = m_OpenDirs.next; link != &m_OpenDirs && !*stop; link = link->next)
        visited += static_cast<CUnixDir*>(link->object)->ForEachOpenDir(predicate, context, stop);
    return visited;
}

u32 CUnixDir::ForEachOpenFile(Predicate predicate, void* context, bool* stop) {
    u32 visited = 0;
    *stop = false;
    for (ObjectLink* link = m_OpenFiles.next; link != &m_OpenFiles; link = link->next) {
        ++visited;
        if (predicate(link->object, context)) {
            *stop = true;
            return visited;
        }
    }
    // Files can be open at each level, so the descent runs over m_OpenDirs although only files are
    // shown to the predicate.
    for (ObjectLink* link = m_OpenDirs.next; link != &m_OpenDirs && !*stop; link = link->next)
        visited += static_cast<CUnixDir*>(link->object)->ForEachOpenFile(predicate, context, stop);
    return visited;
}

bool CUnixDir::IsSameId(CFSObject* object, void* id) { return object->GetId() == *static_cast<u64*>(id); }

void CUnixDir::AdoptOpenObject(CFSObject* object) {
    if (object == nullptr || object->GetParent() == this) return;
    object->SetParent(this);
    LinkChild(object);
}

bool CUnixDir::HasOpenChildren() const { return m_OpenDirs.IsLinked() || m_OpenFiles.IsLinked(); }

void CUnixDir::CloseChildren() {
    ObjectLink* heads[] = {&m_OpenDirs, &m_OpenFiles};
    for (ObjectLink* head : heads) {
        while (head->IsLinked()) {
            CFSObject* child = head->next->object;
            // Unlinked before the flush, so the loop advances even if the flush fails or destroys
            // the child.
            child->GetLink()->Unlink();
            (void)child->Flush(1);
        }
    }
}

void CUnixDir::ReleaseChildren() {
    ObjectLink* heads[] = {&m_OpenDirs, &m_OpenFiles};
    for (ObjectLink* head : heads) {
        while (head->IsLinked()) {
            CFSObject* child = head->next->object;
            child->GetLink()->Unlink();
            // The parent pointer is cleared because this directory is going; the new list keeps
            // the child within reach of FindOpenObject.
            child->SetParent(nullptr);
            m_pFileSystem->LinkOpenedById(child);
        }
    }
}

void CUnixDir::DetachChildren() {
    ObjectLink* heads[] = {&m_OpenDirs, &m_OpenFiles};
    for (ObjectLink* head : heads) {
        while (head->IsLinked()) {
            CFSObject* child = head->next->object;
            child->SetParent(nullptr);
            child->GetLink()->Unlink();
        }
    }
}

// Closes a child's own open objects before the child, so that its destructor finds nothing to hand
// over to the opened-by-id list. The recursion goes as deep as the open tree.
void CUnixDir::CloseLost(CUnixDir* dir, api::ILog* log) {
    while (dir->m_OpenDirs.IsLinked()) {
        auto* child = static_cast<CUnixDir*>(dir->m_OpenDirs.next->object);
        TARN_TRACE(log, TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Close lost dir %p, r=%llx, rf=%d",
                   static_cast<void*>(child), static_cast<unsigned long long>(child->GetId()),
                   static_cast<int>(child->GetOpenCount()));
        CloseLost(child, log);
        child->GetLink()->Unlink();
        (void)child->Flush(1);
    }
    while (dir->m_OpenFiles.IsLinked()) {
        CFSObject* child = dir->m_OpenFiles.next->object;
        TARN_TRACE(log, TARN_LOG_ERROR, TARN_LEVEL_ERROR, "Close lost file %p, r=%llx, rf=%d",
                   static_cast<void*>(child), static_cast<unsigned long long>(child->GetId()),
                   static_cast<int>(child->GetOpenCount()));
        child->GetLink()->Unlink();
        (void)child->Flush(1);
    }
}

void CUnixDir::CloseAll(CUnixFileSystem* fileSystem) {
    if (fileSystem == nullptr) return;
    auto* root = static_cast<CUnixDir*>(fileSystem->GetRoot());
    if (root == nullptr) return;
    api::ILog* log = fileSystem->GetLog();
    TARN_TRACE(log, TARN_LOG_CALLS, TARN_LEVEL_CALLS, "CloseAll: Fs %p, root %p",
               static_cast<void*>(fileSystem), static_cast<void*>(root));
    // Remembered now because CloseLost empties the lists, and the volume flush at the end depends
    // on it.
    bool lost = root->HasOpenChildren();
    // The extra open count covers the walk below; it is given back before the root's closing
    // flush, which then sees the count without it.
    root->AddOpen();
    if (lost) CloseLost(root, log);
    root->DropOpen();
    fileSystem->ClearRoot();
    (void)TARN_REPORT(log, root->Flush(1));
    if (lost) (void)TARN_REPORT(log, fileSystem->Flush(1));
}

}  // namespace TARN

// The Windows behaviour of a mounted ext volume, one view per Dokan callback.
#include "mounter/volumeManager/CDokanVolumeManager.h"

#include <cstring>
#include <new>

#include "CLogger.h"
#include "TextHelpers.h"
#include "mounter/tarn_thread.h"
#include "mounter/volumeManager/NameMapping.h"

#define LOG_ERROR(...) CLogger::instance()->log(0, 0, LOG_B_ERROR, __VA_ARGS__)
#define DOKAN_VOLUME_ERROR(line) \
    "#####ERROR( src\\mounter\\volumeManager\\CDokanVolumeManager line " #line " ): "

namespace {

constexpr u32 kKindAny = 0;
constexpr u32 kModePermissions = 0777;
constexpr u32 kWriteBits = 0x92;         // S_IWUSR | S_IWGRP | S_IWOTH
constexpr u32 kDirectoryMode = 0x4049;   // S_IFDIR and the three execute bits
constexpr u32 kRegularMode = 0x8000;     // S_IFREG
constexpr u32 kVolumeFlags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES |
                             FILE_UNICODE_ON_DISK | FILE_SUPPORTS_REMOTE_STORAGE;
const std::u16string kRoot = u"/";
const std::u16string kLostFound = u"/lost+found";

bool overwrites(u32 disposition) {
    return disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
           disposition == FILE_OVERWRITE_IF;
}

// Whether an open would change the data of what it opens: data or append access (also
// through the generic rights) or a disposition that truncates.
bool changesData(u32 desiredAccess, u32 disposition) {
    constexpr u32 kGenericWrite = 0x40000000, kGenericAll = 0x10000000;
    return (desiredAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA | kGenericWrite | kGenericAll)) != 0 ||
           overwrites(disposition);
}

// Symbolic links, sockets, FIFOs and device nodes hold no file data: an open that would
// write, append to or truncate one is refused, and nothing changes.
bool refusesData(const CTarnObject* object, const CreateFileRequest& request) {
    return !object->isDir() && !object->isRegularFile() &&
           changesData(request.desiredAccess, request.createDisposition);
}

void storeTime(FILETIME* time, u64 value) {
    time->dwLowDateTime = static_cast<DWORD>(value);
    time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

std::u16string entryName(const WIN32_FIND_DATAW& data) {
    size_t length = 0;
    while (length < MAX_PATH && data.cFileName[length] != 0) ++length;
    return std::u16string(data.cFileName, length);
}

// Whether path is dir itself or lies below it.
bool isAtOrBelow(const std::u16string& path, const std::u16string& dir) {
    if (path == dir) return true;
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == u'/';
}

}  // namespace

CDokanVolumeManager::CDokanVolumeManager(PDOKAN_FILE_INFO info)
    : m_pFile(nullptr), m_pObject(nullptr), m_pVolume(nullptr), m_pInfo(info), m_pTable(nullptr) {
    CFunctionTrace trace("CDokanVolumeManager::CDokanVolumeManager", 0x20000000, 0);
    if (info == nullptr) return;
    if (info->DokanOptions != nullptr && info->DokanOptions->GlobalContext != 0) {
        auto* context =
            reinterpret_cast<MountContext*>(static_cast<uintptr_t>(info->DokanOptions->GlobalContext));
        m_pVolume = context->volume;
        m_pTable = context->openFileTable;
    }
    m_pFile = reinterpret_cast<OpenFile*>(static_cast<uintptr_t>(info->Context));
    if (m_pFile != nullptr) m_pObject = m_pFile->object();
}

std::u16string CDokanVolumeManager::normalizePath(std::u16string_view path) {
    std::u16string out(path);
    if (out.size() > 1 && out.back() == u'\\') out.pop_back();
    for (char16_t& unit : out)
        if (unit == u'\\') unit = u'/';
    if (out.empty()) out = kRoot;
    return out;
}

// Whether a normalised path has a "." or ".." component. Windows hands a file system paths
// without them (NTFS refuses them as invalid names); taken here, "/d/../a" would open a
// second record of "/a" beside the first, out of reach of its share modes, under an object
// chain that runs through "/d".
static bool hasDotComponent(std::u16string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'/', start);
        if (end == std::u16string_view::npos) end = path.size();
        std::u16string_view part = path.substr(start, end - start);
        if (part == u"." || part == u"..") return true;
        start = end + 1;
    }
    return false;
}

bool CDokanVolumeManager::matchWildcard(std::u16string_view pattern, std::u16string_view name) {
    auto isStar = [](char16_t unit) { return unit == u'*' || unit == u'<'; };
    size_t p = 0, n = 0;
    size_t starPattern = std::u16string_view::npos;  // just behind the last star
    size_t starName = 0;                             // where that star's run ends now
    while (n < name.size()) {
        if (p < pattern.size() && isStar(pattern[p])) {
            starPattern = ++p;
            starName = n;
            continue;
        }
        if (p < pattern.size()) {
            char16_t want = pattern[p];
            bool one = want == u'?' || want == u'>' || (want == u'"' ? name[n] == u'.' : want == name[n]);
            if (one) {
                ++p;
                ++n;
                continue;
            }
        }
        // A mismatch: before any star it is final; after one the star takes one unit more.
        if (starPattern == std::u16string_view::npos) return false;
        p = starPattern;
        n = ++starName;
    }
    while (p < pattern.size() && isStar(pattern[p])) ++p;
    return p == pattern.size();
}

NTSTATUS CDokanVolumeManager::createFile(const std::u16string& rawPath,
                                         const CreateFileRequest& request) {
    CFunctionTrace trace("CDokanVolumeManager::createFile", 0x2, 0);
    if (m_pInfo == nullptr || m_pVolume == nullptr || m_pTable == nullptr) return STATUS_ACCESS_DENIED;
    if ((request.createOptions & FILE_OPEN_BY_FILE_ID) != 0) return STATUS_NOT_IMPLEMENTED;
    std::u16string path = normalizePath(rawPath);
    if (hasDotComponent(path)) return STATUS_OBJECT_NAME_INVALID;
    bool dir = (request.createOptions & FILE_DIRECTORY_FILE) != 0;
    bool nondir = (request.createOptions & FILE_NON_DIRECTORY_FILE) != 0;
    bool deleting = (request.createOptions & FILE_DELETE_ON_CLOSE) != 0;
    bool root = path == kRoot;
    bool lostFound = path == kLostFound;
    if (dir && nondir) return STATUS_INVALID_PARAMETER;
    if (root && nondir) return STATUS_FILE_IS_A_DIRECTORY;
    if ((root || lostFound) && deleting) return STATUS_CANNOT_DELETE;
    if (readOnly() && deleting) return STATUS_MEDIA_WRITE_PROTECTED;

    std::lock_guard<std::recursive_mutex> table(m_pTable->lock());
    OpenFile* open = m_pTable->find(path);
    if (open == nullptr) {
        u32 kind = root || dir ? TARN_OBJECT_KIND_DIR : nondir ? TARN_OBJECT_KIND_FILE : kKindAny;
        return createFileHelper(path, request, kind);
    }
    CTarnObject* object = open->object();
    if (object == nullptr) return STATUS_ACCESS_DENIED;
    if (dir && !object->isDir()) return STATUS_NOT_A_DIRECTORY;
    if (nondir && object->isDir()) return STATUS_FILE_IS_A_DIRECTORY;
    if (!object->isDir()) return openExistingFileDFOHelper(open, request);
    return openExistingDirDFOHelper(open, request, root);
}

NTSTATUS CDokanVolumeManager::overwrite(CTarnObject* object, u32 disposition) {
    if (object->isDir() || !overwrites(disposition)) return STATUS_SUCCESS;
    return m_pVolume->setFileSize(object, 0);
}

NTSTATUS CDokanVolumeManager::createFileHelper(const std::u16string& path,
                                               const CreateFileRequest& request, u32 wantedKind) {
    CFunctionTrace trace("CDokanVolumeManager::createFileHelper", 0x2, 0);
    u32 disposition = request.createDisposition;
    if (wantedKind == TARN_OBJECT_KIND_DIR && overwrites(disposition)) return STATUS_INVALID_PARAMETER;

    CTarnObject* object = nullptr;
    std::u16string lastName;
    NTSTATUS status = m_pVolume->lookup(path, &object, &lastName);
    bool existed = NT_SUCCESS(status);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        CTarnObject* parent = object;
        if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE) {
            if (parent != nullptr) (void)m_pVolume->close(parent);
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // The default mode may come from the registry or the pipe: only its permission
        // bits count, so its type bits can never make the entry another kind.
        OwnerMode owner = m_pVolume->defaultOwner();
        u32 mode = owner.mode & kModePermissions;
        if (wantedKind == TARN_OBJECT_KIND_DIR) {
            mode |= kDirectoryMode;
        } else {
            if ((request.fileAttributes & FILE_ATTRIBUTE_READONLY) != 0) mode &= ~kWriteBits;
            mode |= kRegularMode;
        }
        owner.mode = mode;
        object = nullptr;
        status = m_pVolume->create(parent, lastName, owner, &object);
        if (!NT_SUCCESS(status)) {
            (void)m_pVolume->close(parent);
            return status;
        }
    } else if (!NT_SUCCESS(status)) {
        return status;
    } else {
        // An existing object: the dispositions that need it absent, of the other kind,
        // or that would change it on a read-only volume fail before any record is made.
        NTSTATUS refused = STATUS_SUCCESS;
        if (disposition == FILE_CREATE) refused = STATUS_OBJECT_NAME_COLLISION;
        else if (wantedKind == TARN_OBJECT_KIND_DIR && !object->isDir()) refused = STATUS_NOT_A_DIRECTORY;
        else if (wantedKind == TARN_OBJECT_KIND_FILE && object->isDir()) refused = STATUS_FILE_IS_A_DIRECTORY;
        else if (readOnly() && !object->isDir() && overwrites(disposition)) refused = STATUS_MEDIA_WRITE_PROTECTED;
        else if (refusesData(object, request)) refused = STATUS_ACCESS_DENIED;
        if (refused != STATUS_SUCCESS) {
            (void)m_pVolume->close(object);
            return refused;
        }
    }

    auto* file = new (std::nothrow) OpenFile(path, request.desiredAccess, request.shareAccess, object);
    if (file == nullptr) {
        (void)m_pVolume->close(object);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A file made read-only by this create is still written through its first handle.
    if (existed && !file->accessForDisposition(disposition, request.desiredAccess)) {
        file->release();  // closes the object
        return STATUS_ACCESS_DENIED;
    }
    std::lock_guard<std::recursive_mutex> hold(file->lock());
    status = overwrite(object, disposition);
    if (!NT_SUCCESS(status)) {
        file->release();
        return status;
    }
    if ((request.createOptions & FILE_DELETE_ON_CLOSE) != 0) file->setDeleteOnClose(true);
    m_pTable->insert(file);
    m_pInfo->Context = reinterpret_cast<uintptr_t>(file);
    m_pInfo->IsDirectory = object->isDir() ? 1 : 0;
    return STATUS_SUCCESS;
}

NTSTATUS CDokanVolumeManager::openExistingFileDFOHelper(OpenFile* file,
                                                        const CreateFileRequest& request) {
    CFunctionTrace trace("CDokanVolumeManager::openExistingFileDFOHelper", 0x2, 0);
    std::lock_guard<std::recursive_mutex> hold(file->lock());
    CTarnObject* object = file->object();
    u32 disposition = request.createDisposition;
    bool deleting = (request.createOptions & FILE_DELETE_ON_CLOSE) != 0;
    if (object->isDir()) {
        LOG_ERROR(DOKAN_VOLUME_ERROR(246) "Try to open directory as a file\n");
        return STATUS_ACCESS_DENIED;
    }
    if (file->deleteOnClose() && (request.shareAccess & FILE_SHARE_DELETE) == 0) {
        LOG_ERROR(DOKAN_VOLUME_ERROR(259) "Can not open a file marked for deletion\n");
        return STATUS_ACCESS_DENIED;
    }
    if (disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
    // The read-only state is the inode's, which another name of the file may have changed.
    (void)m_pVolume->refresh(object);
    if (!file->accessForDisposition(disposition, request.desiredAccess)) return STATUS_ACCESS_DENIED;
    if (readOnly() && overwrites(disposition)) return STATUS_MEDIA_WRITE_PROTECTED;
    if (refusesData(object, request)) return STATUS_ACCESS_DENIED;
    if (!file->checkShareAccess(request.desiredAccess, request.shareAccess)) {
        LOG_ERROR(DOKAN_VOLUME_ERROR(282) "STATUS_SHARING_VIOLATION\n");
        return STATUS_SHARING_VIOLATION;
    }
    if (deleting) {
        if (object->isReadOnly()) return STATUS_CANNOT_DELETE;
        if ((file->shareAccess() & FILE_SHARE_DELETE) == 0) {
            LOG_ERROR(DOKAN_VOLUME_ERROR(300) "Sharing violation. First open request was without "
                                             "FILE_SHARE_DELETE flag\n");
            return STATUS_SHARING_VIOLATION;
        }
    }
    NTSTATUS status = overwrite(object, disposition);
    if (!NT_SUCCESS(status)) return status;
    if (deleting) file->setDeleteOnClose(true);
    file->addRef();
    m_pInfo->Context = reinterpret_cast<uintptr_t>(file);
    m_pInfo->IsDirectory = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CDokanVolumeManager::openExistingDirDFOHelper(OpenFile* file,
                                                       const CreateFileRequest& request, bool root) {
    CFunctionTrace trace("CDokanVolumeManager::openExistingDirDFOHelper", 0x2, 0);
    CTarnObject* object = file->object();
    if (!object->isDir()) {
        LOG_ERROR(DOKAN_VOLUME_ERROR(326) "Try open file as a directory\n");
        return STATUS_ACCESS_DENIED;
    }
    std::lock_guard<std::recursive_mutex> hold(file->lock());
    bool deleting = (request.createOptions & FILE_DELETE_ON_CLOSE) != 0;
    if (root && deleting) {
        LOG_ERROR(DOKAN_VOLUME_ERROR(337) "Can not delete a file system root directory\n");
        return STATUS_CANNOT_DELETE;
    }
    u32 disposition = request.createDisposition;
    if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF) return STATUS_OBJECT_NAME_COLLISION;
    if (!file->accessForDisposition(disposition, request.desiredAccess)) return STATUS_ACCESS_DENIED;
    if (!file->checkShareAccess(request.desiredAccess, request.shareAccess)) {
        LOG_ERROR(DOKAN_VOLUME_ERROR(366) "SHARING_VIOLATION\n");
        return STATUS_SHARING_VIOLATION;
    }
    if (deleting) {
        if (object->isReadOnly()) return STATUS_CANNOT_DELETE;
        if ((file->shareAccess() & FILE_SHARE_DELETE) == 0) {
            LOG_ERROR(DOKAN_VOLUME_ERROR(381) "Sharing violation. First open request was without "
                                             "FILE_SHARE_DELETE flag\n");
            return STATUS_SHARING_VIOLATION;
        }
        file->setDeleteOnClose(true);
    }
    file->addRef();
    m_pInfo->Context = reinterpret_cast<uintptr_t>(file);
    m_pInfo->IsDirectory = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CDokanVolumeManager::cleanup() {
    CFunctionTrace trace("CDokanVolumeManager::cleanup", 0x10, 0);
    if (m_pFile == nullptr || m_pObject == nullptr || m_pVolume == nullptr || m_pTable == nullptr)
        return STATUS_ACCESS_DENIED;
    std::lock_guard<std::recursive_mutex> table(m_pTable->lock());
    bool deleting = m_pFile->deleteOnClose();
    // A handle whose delete asked POSIX semantics removes the name as it closes.
    bool posixDelete = m_pInfo->DeleteOnClose != 0 && m_pInfo->PosixDelete != 0;
    bool named = !m_pFile->unlinked();
    std::u16string path = m_pFile->path();
    OpenFile* file = m_pFile;
    m_pFile = nullptr;
    m_pObject = nullptr;
    m_pInfo->Context = 0;
    if (file->release() == 0) {
        if (named) {
            m_pTable->erase(path);
            if (deleting || posixDelete) (void)m_pVolume->unlink(path);
        }
    } else if (posixDelete && named && NT_SUCCESS(m_pVolume->unlink(path))) {
        // The name is free at once; the handles still open keep the file, which goes
        // with the last of them. A new file under the name is another object.
        m_pTable->erase(path);
        file->setUnlinked();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CDokanVolumeManager::read(void* buffer, u32 length, u32* done, u64 offset) {
    CFunctionTrace trace("CDokanVolumeManager::read", 0x40, 0);
    if (m_pFile == nullptr || m_pVolume == nullptr || m_pObject == nullptr || done == nullptr)
        return STATUS_ACCESS_DENIED;
    *done = 0;
    if (m_pObject->isDir()) return STATUS_ACCESS_DENIED;
    std::lock_guard<std::recursive_mutex> hold(m_pFile->lock());
    u64 size = 0;
    NTSTATUS status = m_pVolume->getFileSize(m_pObject, &size);
    if (!NT_SUCCESS(status)) {
        LOG_ERROR(DOKAN_VOLUME_ERROR(626) "Can not get a file size\n");
        return status;
    }
    if (offset >= size) return STATUS_SUCCESS;
    // A symbolic link reads as its target; sockets, FIFOs and device nodes have no data,
    // whatever size their inode claims.
    if (!m_pObject->isRegularFile() && !m_pObject->isSymlink()) return STATUS_SUCCESS;
    if (length > size - offset) length = static_cast<u32>(size - offset);
    return m_pVolume->read(m_pObject, offset, buffer, length, done);
}

NTSTATUS CDokanVolumeManager::write(const void* buffer, u32 length, u32* done, u64 offset) {
    CFunctionTrace trace("CDokanVolumeManager::write", 0x80, 0);
    if (m_pFile == nullptr || m_pVolume == nullptr || m_pObject == nullptr || done == nullptr)
        return STATUS_ACCESS_DENIED;
    *done = 0;
    if (m_pObject->isDir() || !m_pObject->isRegularFile()) return STATUS_ACCESS_DENIED;
    if (readOnly()) return STATUS_MEDIA_WRITE_PROTECTED;
    std::lock_guard<std::recursive_mutex> hold(m_pFile->lock());
    u64 size = 0;
    NTSTATUS status = m_pVolume->getFileSize(m_pObject, &size);
    if (!NT_SUCCESS(status)) return status;
    if (m_pInfo->WriteToEndOfFile != 0) {
        if (m_pInfo->PagingIo != 0) return STATUS_SUCCESS;
        offset = size;
    } else if (m_pInfo->PagingIo != 0) {
        // Paging I/O never changes the size of a file.
        if (offset >= size) return STATUS_SUCCESS;
        if (length > size - offset) length = static_cast<u32>(size - offset);
    }
    if (offset > ~0ull - length) return STATUS_INVALID_PARAMETER;
    // A write past the end takes its size first: the gap stays a hole, and the engine makes
    // the old last block's bytes past the old end zeros. A write that starts at or before
    // the end grows the file as its data lands, without that block being rewritten first
    // (an append of a few bytes would otherwise cost a read and a write more).
    if (offset > size) {
        status = m_pVolume->setFileSize(m_pObject, offset + length);
        if (!NT_SUCCESS(status)) return status;
    }
    status = m_pVolume->write(m_pObject, offset, buffer, length, done);
    // A write that failed or stopped short (a full volume) leaves the file ending where
    // its data ends: the size covers what was written, never the unwritten rest.
    if (*done < length && offset + length > size) {
        u64 end = *done != 0 && offset + *done > size ? offset + *done : size;
        (void)m_pVolume->setFileSize(m_pObject, end);
    }
    return status;
}

NTSTATUS CDokanVolumeManager::flush() {
    CFunctionTrace trace("CDokanVolumeManager::flush", 0x100, 0);
    if (m_pFile == nullptr || m_pVolume == nullptr || m_pObject == nullptr) return STATUS_ACCESS_DENIED;
    if (readOnly()) return STATUS_MEDIA_WRITE_PROTECTED;
    std::lock_guard<std::recursive_mutex> hold(m_pFile->lock());
    return m_pVolume->flush(m_pObject);
}

NTSTATUS CDokanVolumeManager::getFileInformation(BY_HANDLE_FILE_INFORMATION* information, u64* allocated) {
    CFunctionTrace trace("CDokanVolumeManager::getFileInformation", 0x200, 0);
    if (m_pFile == nullptr || m_pVolume == nullptr || m_pObject == nullptr || information == nullptr)
        return STATUS_ACCESS_DENIED;
    std::memset(information, 0, sizeof *information);
    std::lock_guard<std::recursive_mutex> hold(m_pFile->lock());
    DokanVolumeInfo volume;
    NTSTATUS status = m_pVolume->getVolumeInfo(&volume);
    if (!NT_SUCCESS(status)) return status;
    TarnAttributes attributes{};
    TarnTimes times{};
    status = m_pVolume->getAttr(m_pObject, &attributes, &times);
    if (!NT_SUCCESS(status)) return status;
    information->dwFileAttributes = attributes.attributes;
    storeTime(&information->ftCreationTime, times.creation);
    storeTime(&information->ftLastAccessTime, times.lastAccess);
    storeTime(&information->ftLastWriteTime, times.lastWrite);
    information->nNumberOfLinks = attributes.linkCount;
    information->nFileIndexHigh = static_cast<DWORD>(attributes.fileId >> 32);
    information->nFileIndexLow = static_cast<DWORD>(attributes.fileId);
    information->dwVolumeSerialNumber = volume.serialNumber;
    if (allocated != nullptr) *allocated = attributes.allocated;
    if (!m_pObject->isDir()) {
        u64 size = 0;
        status = m_pVolume->getFileSize(m_pObject, &size);
        if (!NT_SUCCESS(status)) return status;
        information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
        information->nFileSizeLow = static_cast<DWORD>(size);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CDokanVolumeManager::findFileWithPattern(const std::u16string& pattern, PFillFindData fill, bool namesOnly) {
    CFunctionTrace trace("CDokanVolumeManager::findFileWithPattern", 0x800, 0);
    if (m_pFile == nullptr || m_pVolume == nullptr || m_pObject == nullptr || fill == nullptr)
        return STATUS_ACCESS_DENIED;
    if (!m_pObject->isDir()) return STATUS_ACCESS_DENIED;
    std::lock_guard<std::recursive_mutex> hold(m_pFile->lock());
    std::u16string extPattern = nameFromWindows(pattern);
    TARN::CEntryNumerator* listing = nullptr;
    NTSTATUS status;
    for (;;) {
        WIN32_FIND_DATAW data;
        std::memset(&data, 0, sizeof data);
        status = m_pVolume->readDir(m_pObject, &data, &listing, namesOnly);
        if (!NT_SUCCESS(status)) break;
        std::u16string name = entryName(data);
        if (!matchWildcard(extPattern, name)) continue;
        // Escaped units make the Windows form longer than the ext name.
        std::u16string shown = nameToWindows(name);
        if (shown.size() >= MAX_PATH) continue;
        std::memset(data.cFileName, 0, sizeof data.cFileName);
        std::memcpy(data.cFileName, shown.data(), shown.size() * sizeof(char16_t));
        fill(&data, m_pInfo);
    }
    m_pVolume->closeFind(listing);
    return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : status;
}

NTSTATUS CDokanVolumeManager::setFileAttributes(u32 attributes) {
    CFunctionTrace trace("CDokanVolumeManager::setFileAttributes", 0x1000, 0);
    if (m_pFile == nullptr || m_pVolume == nullptr || m_pObject == nullptr) return STATUS_ACCESS_DENIED;
    std::lock_guard<std::recursive_mutex> hold(m_pFile->lock());
    return m_pVolume->setAttr(m_pObject, &attributes);
}

NTSTATUS CDokanVolumeManager::setFileTime(const FILETIME* creation, const FILETIME* lastAccess,
                                          const FILETIME* lastWrite) {
    CFunctionTrace trace("CDokanVolumeManager::setFileTime", 0x2000, 0);
    if (m_pFile == nullptr || m_pVolume == nullptr || m_pObject == nullptr) return STATUS_ACCESS_DENIED;
    if (readOnly()) return STATUS_MEDIA_WRITE_PROTECTED;
    // 0 leaves a time as it is; all ones (-1 and -2) suspend or resume the automatic
    // updates of a handle, which set no time either.
    u64 values[3];
    const u64* given[3] = {nullptr, nullptr, nullptr};
    const FILETIME* asked[3] = {creation, lastAccess, lastWrite};
    for (int i = 0; i < 3; ++i) {
        if (asked[i] == nullptr) continue;
        values[i] = static_cast<u64>(asked[i]->dwHighDateTime) << 32 | asked[i]->dwLowDateTime;
        if (values[i] != 0 && values[i] < 0xFFFFFFFFFFFFFFFEull) given[i] = &values[i];
    }
    std::lock_guard<std::recursive_mutex> hold(m_pFile->lock());
    return m_pVolume->setTimes(m_pObject, given[0], given[1], given[2]);
}

NTSTATUS CDokanVolumeManager::deleteFile() {
    CFunctionTrace trace("CDokanVolumeManager::deleteFile", 0x4000, 0);
    if (m_pFile == nullptr || m_pVolume == nullptr || m_pObject == nullptr) {
        LOG_ERROR(DOKAN_VOLUME_ERROR(1099) "Bad parameters\n");
        return STATUS_ACCESS_DENIED;
    }
    if (m_pObject->isDir()) {
        LOG_ERROR(DOKAN_VOLUME_ERROR(1105) "Try to delete directory as a file\n");
        return STATUS_ACCESS_DENIED;
    }
    if (readOnly()) return STATUS_MEDIA_WRITE_PROTECTED;
    std::lock_guard<std::recursive_mutex> hold(m_pFile->lock());
    // A POSIX delete belongs to its handle alone (its close removes the name); the
    // Windows one marks the file for its last close.
    if (m_pInfo->PosixDelete == 0) m_pFile->setDeleteOnClose(true);
    return STATUS_SUCCESS;
}

NTSTATUS CDokanVolumeManager::deleteDir() {
    CFunctionTrace trace("CDokanVolumeManager::deleteDir", 0x8000, 0);
    if (m_pFile == nullptr || m_pVolume == nullptr || m_pObject == nullptr || !m_pObject->isDir())
        return STATUS_ACCESS_DENIED;
    std::lock_guard<std::recursive_mutex> hold(m_pFile->lock());
    if (m_pFile->path() == kLostFound || m_pFile->path() == kRoot) return STATUS_CANNOT_DELETE;
    if (readOnly()) return STATUS_MEDIA_WRITE_PROTECTED;
    if ((m_pFile->shareAccess() & FILE_SHARE_DELETE) == 0) {
        LOG_ERROR(DOKAN_VOLUME_ERROR(1157) "Sharing violation\n");
        return STATUS_SHARING_VIOLATION;
    }
    if (!m_pVolume->isDirEmpty(m_pObject)) return STATUS_DIRECTORY_NOT_EMPTY;
    if (m_pInfo->PosixDelete == 0) m_pFile->setDeleteOnClose(true);
    return STATUS_SUCCESS;
}

bool CDokanVolumeManager::isThereOpennedFileUnderRoot(const std::u16string& dirPath) {
    CFunctionTrace trace("CDokanVolumeManager::isThereOpennedFileUnderRoot", 0x10000, 0);
    if (m_pTable == nullptr) return false;
    for (const auto& entry : m_pTable->files())
        if (entry.first != dirPath && isAtOrBelow(entry.first, dirPath)) return true;
    return false;
}

NTSTATUS CDokanVolumeManager::rename(const std::u16string& rawSource, const std::u16string& rawNew,
                                     u8 replace) {
    CFunctionTrace trace("CDokanVolumeManager::rename", 0x10000, 0);
    if (m_pFile == nullptr || m_pVolume == nullptr || m_pObject == nullptr || m_pTable == nullptr)
        return STATUS_ACCESS_DENIED;
    // A file whose name is gone has nothing to rename.
    if (m_pFile->unlinked()) return STATUS_ACCESS_DENIED;
    std::u16string source = normalizePath(rawSource);
    std::u16string target = normalizePath(rawNew);
    if (source == kRoot || target == kRoot) return STATUS_INVALID_PARAMETER;
    if (hasDotComponent(target)) return STATUS_OBJECT_NAME_INVALID;
    if (source == kLostFound || target == kLostFound) return STATUS_ACCESS_DENIED;
    if (rawSource == rawNew) return STATUS_SUCCESS;
    if (readOnly()) return STATUS_MEDIA_WRITE_PROTECTED;

    std::lock_guard<std::recursive_mutex> table(m_pTable->lock());
    // An open target is replaced only by a rename that asks POSIX semantics (set with
    // PosixDelete on the request, as FILE_RENAME_POSIX_SEMANTICS does), and only when its
    // handles share delete: the name moves to the source in one step, and the replaced
    // file lives on for its handles as an open file without a name.
    OpenFile* openTarget = m_pTable->find(target);
    bool posix = m_pInfo->PosixDelete != 0;
    if (openTarget != nullptr && (!posix || replace == 0 || openTarget == m_pFile ||
                                  (openTarget->shareAccess() & FILE_SHARE_DELETE) == 0))
        return STATUS_ACCESS_DENIED;
    size_t slash = target.rfind(u'/');
    std::u16string targetDir = slash == 0 ? kRoot : target.substr(0, slash);
    std::u16string newName = target.substr(slash + 1);
    OpenFile* dirFile = m_pTable->find(targetDir);
    if (dirFile == nullptr || dirFile->object() == nullptr || !dirFile->object()->isDir()) {
        std::string text;
        (void)utf16ToUtf8(targetDir.data(), static_cast<u32>(targetDir.size()), &text, nullptr);
        LOG_ERROR(DOKAN_VOLUME_ERROR(1254) "Target dir %s is not open", text.c_str());
        return STATUS_ACCESS_DENIED;
    }
    std::lock_guard<std::recursive_mutex> sourceHold(m_pFile->lock());
    std::lock_guard<std::recursive_mutex> dirHold(dirFile->lock());
    CLogger::instance()->logW(0, 0x10000, 0, u"Work with %s\n", source.c_str());
    if (m_pObject->isDir()) {
        // A directory cannot move into itself or below itself.
        if (isAtOrBelow(target, source)) return STATUS_INVALID_PARAMETER;
        if (isThereOpennedFileUnderRoot(source)) return STATUS_ACCESS_DENIED;
    }

    WIN32_FIND_DATAW found;
    std::memset(&found, 0, sizeof found);
    TARN::CEntryNumerator* listing = nullptr;
    // The search maps the Windows name to its ext form itself.
    NTSTATUS status = m_pVolume->readDir(dirFile->object(), newName, &found, &listing);
    m_pVolume->closeFind(listing);
    if (NT_SUCCESS(status)) {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || replace == 0)
            return STATUS_OBJECT_NAME_COLLISION;
        // A directory never replaces a file; refused before the target is gone.
        if (m_pObject->isDir()) return STATUS_ACCESS_DENIED;
        // The source's data, size and map reach the disk before the target's name goes, as
        // Linux's ext4 writes a file renamed over another: a save by rename that nobody
        // flushed leaves, after a crash, the old document or the new one, never an empty
        // file in its place.
        status = m_pVolume->flush(m_pObject);
        if (!NT_SUCCESS(status)) return status;
        status = m_pVolume->unlink(target);
        if (!NT_SUCCESS(status)) return status;
        if (openTarget != nullptr) {
            m_pTable->erase(target);
            openTarget->setUnlinked();
        }
    } else if (status == STATUS_NOT_A_DIRECTORY || status == STATUS_FILE_IS_A_DIRECTORY) {
        return STATUS_ACCESS_DENIED;
    } else if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
        return status;
    }

    status = m_pVolume->rename(source, m_pObject, target);
    if (NT_SUCCESS(status)) {
        m_pTable->erase(source);
        m_pFile->setPath(target);
        m_pTable->insert(m_pFile);
    }
    return status;
}

NTSTATUS CDokanVolumeManager::setEOF(u64 length) {
    CFunctionTrace trace("CDokanVolumeManager::setEOF", 0x20000, 0);
    if (m_pFile == nullptr || m_pVolume == nullptr || m_pObject == nullptr) return STATUS_ACCESS_DENIED;
    if (m_pObject->isDir()) {
        LOG_ERROR(DOKAN_VOLUME_ERROR(1344) "Bad parameters\n");
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_pObject->isRegularFile()) return STATUS_ACCESS_DENIED;
    std::lock_guard<std::recursive_mutex> hold(m_pFile->lock());
    // A file made longer gets a hole, not zero blocks: the engine reads it as zeros.
    return m_pVolume->setFileSize(m_pObject, length);
}

NTSTATUS CDokanVolumeManager::getDiskFreeSpace(u64* freeBytesAvailable, u64* totalBytes,
                                               u64* totalFreeBytes) {
    CFunctionTrace trace("CDokanVolumeManager::getDiskFreeSpace", 0x800000, 0);
    if (m_pVolume == nullptr) {
        LOG_ERROR(DOKAN_VOLUME_ERROR(1395) "Volume is nullptr\n");
        return STATUS_ACCESS_DENIED;
    }
    DokanVolumeInfo info;
    NTSTATUS status = m_pVolume->getVolumeInfo(&info);
    if (!NT_SUCCESS(status)) return status;
    // Available is what the caller may write: the root reserve is not theirs.
    if (freeBytesAvailable != nullptr) *freeBytesAvailable = info.availableClusters * info.bytesPerCluster;
    if (totalFreeBytes != nullptr) *totalFreeBytes = info.freeClusters * info.bytesPerCluster;
    if (totalBytes != nullptr) *totalBytes = info.totalClusters * info.bytesPerCluster;
    return STATUS_SUCCESS;
}

NTSTATUS CDokanVolumeManager::getVolumeInformation(DokanVolumeInfo* information) {
    CFunctionTrace trace("CDokanVolumeManager::getVolumeInformation", 0x800000, 0);
    if (m_pVolume == nullptr || information == nullptr) return STATUS_ACCESS_DENIED;
    NTSTATUS status = m_pVolume->getVolumeInfo(information);
    information->fileSystemFlags = kVolumeFlags | (readOnly() ? FILE_READ_ONLY_VOLUME : 0);
    return status;
}

NTSTATUS CDokanVolumeManager::unmount() {
    CFunctionTrace trace("CDokanVolumeManager::unmount", 0x2000000, 0);
    if (m_pVolume == nullptr || m_pTable == nullptr) return STATUS_ACCESS_DENIED;
    {
        std::lock_guard<std::recursive_mutex> table(m_pTable->lock());
        m_pTable->dropAll();
    }
    (void)m_pVolume->unmount();
    return STATUS_SUCCESS;
}

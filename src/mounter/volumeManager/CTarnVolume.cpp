// The engine adapter of one mounted volume.
#include "mounter/volumeManager/CTarnVolume.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "CLogger.h"
#include "TextHelpers.h"
#include "ledra2/ledra2.h"
#include "mounter/volumeManager/NameMapping.h"
#include "tarn/strings.h"

// The number is a literal the caller passes in: the macro turns it into text, so it stays the same
// when the code around it moves. The prefix joins the format by literal concatenation, so the
// format must itself be a string literal.
#define TARN_VOLUME_ERROR(line) "#####ERROR( src\\mounter\\volumeManager\\CTarnVolume line " #line " ): "

namespace {

constexpr u32 kMaxComponentBytes = 255;  // ext names are at most 255 bytes
// Counts the closing zero: a name of 259 units fits the record, one of 260 is refused.
constexpr u32 kFindNameUnits = 260;      // the name field of a find record
constexpr u32 kLabelUnits = 260;
// getVolumeInfo asks the engine for this many identifier bytes and builds the serial number from
// the first four.
constexpr u32 kIdBytes = 16;
// The upper four bits of a Unix mode hold the file type; 0x8000 there means a regular file.
constexpr u16 kTypeBits = 0xF000;
constexpr u16 kRegularType = 0x8000;

void logError(const char* format, ...) TARN_PRINTF(1, 2);
void logError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    CLogger::instance()->logV(0, 0, LOG_B_ERROR, format, arguments);
    va_end(arguments);
}

// Empty input and a failed conversion both give an empty string. Callers depend on that: parsePath
// refuses an empty path, and create refuses a name that became empty on the way.
std::string toUtf8(const std::u16string& text) {
    std::string out;
    if (text.empty() || !utf16ToUtf8(text.data(), static_cast<u32>(text.size()), &out, nullptr))
        return std::string();
    return out;
}

// As with toUtf8, text that can't be converted comes back empty, and mapComponent treats that as
// an invalid name.
std::u16string toUtf16(const std::string& text) {
    std::u16string out;
    if (text.empty() || !utf8ToUtf16(text.data(), static_cast<u32>(text.size()), &out, nullptr))
        return std::u16string();
    return out;
}

// The root already ends in its slash: "/" and "a" give "/a", while "/a" and "b" give "/a/b". The
// object cache is keyed by these strings, so a doubled slash would make a second key for the same
// path.
std::string joinPath(const std::string& parent, const std::string& name) {
    return parent == "/" ? parent + name : parent + "/" + name;
}

// Splits a 64-bit time into its two halves: 0x01D0000012345678 is stored as low 0x12345678 and
// high 0x01D00000.
void storeTime(FILETIME* time, u64 value) {
    time->dwLowDateTime = static_cast<DWORD>(value);
    time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// The wall clock in 100-nanosecond units since 1601-01-01 UTC.
u64 nowAsFileTime() {
    // The 11,644,473,600 seconds between 1601 and 1970, times 10,000,000 units a second.
    constexpr u64 kUnixEpoch = 116444736000000000ull;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    i64 units = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
    // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value;
    // the result stops at 1970 instead.
    return units > 0 ? kUnixEpoch + static_cast<u64>(units) : kUnixEpoch;
}

// New data or a new size: the last write and change times become now (the inode goes
// to the disk at its next flush, not with every call).
void stampWritten(TARN::CFSObject* object) {
    // Just the two times named in the mask are meant for the inode; the rest of the zeroed record
    // is filler. The result is dropped because the write or resize it follows has already taken
    // place.
    TARN::ObjectInfo info;
    std::memset(&info, 0, sizeof info);
    info.LastWriteTime = info.ChangeTime = nowAsFileTime();
    (void)object->SetObjectInfo(&info, TARN::TARN_INFO_WRITE_TIME | TARN::TARN_INFO_CHANGE_TIME);
}

// The length is compared first, so names such as ".a" or "..." don't count as dot entries.
bool isDotName(const TARN::ObjectInfo& info) {
    return (info.NameLength == 1 && info.Name[0] == '.') ||
           (info.NameLength == 2 && info.Name[0] == '.' && info.Name[1] == '.');
}

}  // namespace

// Several engine codes share one NTSTATUS, so the way back is not unique. parsePath depends on one
// pair: TARN_ERR_NOT_FOUND must become STATUS_OBJECT_NAME_NOT_FOUND, because that is the answer on
// which it keeps the parent directory open for a create.
NTSTATUS tarnStatusToNtStatus(u32 status) {
    // Codes this engine does not produce but the table has always mapped.
    constexpr u32 kErr1002 = 0xA0001002, kErr1003 = 0xA0001003, kErr1009 = 0xA0001009,
                  kErr1013 = 0xA0001013, kErr101B = 0xA000101B;
    switch (status) {
        case TARN_OK: return STATUS_SUCCESS;
        case TARN_ERR_BAD_HANDLE:
        case TARN_ERR_NOT_MOUNTED:
        case kErr1002:
        case kErr1003:
        case kErr1009:
        case TARN_ERR_BAD_LINK:
        case TARN_ERR_NO_ROOT:
        case TARN_ERR_1012: return STATUS_ACCESS_DENIED;
        // A medium that refuses a transfer is a device error, as Windows reports it, not
        // a refused access.
        case TARN_ERR_READ_FAILED:
        case TARN_ERR_WRITE_FAILED: return STATUS_IO_DEVICE_ERROR;
        case TARN_ERR_BAD_PARAMS:
        case kErr1013:
        case TARN_ERR_BAD_STRING: return STATUS_INVALID_PARAMETER;
        case TARN_ERR_FS_NOT_RECOGNIZED:
        case TARN_ERR_NEED_RECOVERY: return STATUS_UNRECOGNIZED_VOLUME;
        // A damaged structure met while the volume is in use.
        case TARN_ERR_CORRUPT:
        case TARN_ERR_NO_INTEGRITY:
        case TARN_ERR_SHORT_READ: return STATUS_FILE_CORRUPT_ERROR;
        case TARN_ERR_NO_MEMORY: return STATUS_INSUFFICIENT_RESOURCES;
        case TARN_ERR_NOT_FOUND: return STATUS_OBJECT_NAME_NOT_FOUND;
        case TARN_ERR_ALREADY_EXISTS: return STATUS_OBJECT_NAME_COLLISION;
        case TARN_ERR_BAD_NAME: return STATUS_OBJECT_PATH_INVALID;
        case TARN_ERR_NOT_A_DIR: return STATUS_NOT_A_DIRECTORY;
        case TARN_ERR_WRONG_TYPE: return STATUS_OBJECT_TYPE_MISMATCH;
        case kErr101B: return STATUS_CANNOT_MAKE;
        case TARN_ERR_READ_ONLY: return STATUS_MEDIA_WRITE_PROTECTED;
        case TARN_ERR_DIR_NOT_EMPTY: return STATUS_DIRECTORY_NOT_EMPTY;
        case TARN_ERR_NOT_IMPLEMENTED: return STATUS_NOT_IMPLEMENTED;
        case TARN_ERR_RESIZE_UNSUPPORTED: return STATUS_NOT_SUPPORTED;
        case TARN_ERR_BUFFER_TOO_SMALL: return STATUS_BUFFER_TOO_SMALL;
        // STATUS_BUFFER_OVERFLOW is a warning code, and NT_SUCCESS is false for it as well.
        case TARN_ERR_MORE_DATA: return STATUS_BUFFER_OVERFLOW;
        case TARN_ERR_CANCELLED: return STATUS_CANCELLED;
        // The engine refuses to delete an inode marked "do not delete".
        case TARN_ERR_NO_MATCH: return STATUS_CANNOT_DELETE;
        // No free block or inode: the disk is full.
        case TARN_ERR_NO_SPACE: return STATUS_DISK_FULL;
        case TARN_ERR_TOO_MANY_LINKS: return STATUS_TOO_MANY_LINKS;
        // A size or block count past what the file's mapping holds.
        case TARN_ERR_FILE_TOO_BIG: return STATUS_FILE_TOO_LARGE;
        // An unknown code becomes -1 as a signed status, so NT_SUCCESS still sees a failure.
        default: return NtStatus(0xFFFFFFFF);
    }
}

// ---- Creation and end -------------------------------------------------------------------

CTarnVolume* CTarnVolume::mount(api::IMemoryManager* memory, api::IStringManager* strings,
                                api::ITime* time, api::ILog* log, api::IDeviceRWBlock* device,
                                void* /*unused*/, const OwnerMode& owner, u8 readOnly,
                                u32* outFlags) {
    CFunctionTrace trace("CTarnVolume::mount", 0, 0x100);
    if (outFlags != nullptr) *outFlags = 0;
    if (memory == nullptr || strings == nullptr || time == nullptr || log == nullptr || device == nullptr) {
        logError(TARN_VOLUME_ERROR(290) "Bad params:( 0x%p, 0x%p, 0x%p, 0x%p )\n",
                 static_cast<void*>(memory), static_cast<void*>(strings), static_cast<void*>(time),
                 static_cast<void*>(device));
        return nullptr;
    }
    // From here on the call answers for the device: it is released directly if there is no volume,
    // and by the volume's destructor once doMount has stored it.
    auto* volume = new (std::nothrow) CTarnVolume();
    if (volume == nullptr) {
        logError(TARN_VOLUME_ERROR(297) "Can not allocate memory for volume object\n");
        // There is no volume yet whose destructor could release the device.
        device->Release();
        return nullptr;
    }
    NTSTATUS status = volume->doMount(memory, strings, time, log, device, owner, readOnly, outFlags);
    if (!NT_SUCCESS(status)) {
        logError(TARN_VOLUME_ERROR(304) "FAILED, status = 0x%X\n", static_cast<u32>(status));
        // The destructor takes down whatever doMount had built before it failed, which is why
        // doMount stores the device and the file system in members as soon as it has them.
        delete volume;
        return nullptr;
    }
    CLogger::instance()->log(0, 0x4000000, 0, "SUCCESS\n");
    // The writer is armed once the mount has succeeded; changes noted during doMount were recorded
    // without a thread. The volume joins the cache budget last, when its file system can already
    // take a cache size.
    volume->startWriter();
    shareBlockCache(volume, nullptr);
    return volume;
}

namespace {

// The mounted volumes that share the block-cache budget.
std::mutex gBudgetLock;
// Plain pointers without ownership. A volume takes itself out in unmount or, at the latest, in its
// destructor, so that the loop in shareBlockCache doesn't reach a deleted volume.
std::vector<CTarnVolume*> gSharing;

}  // namespace

// The budget divided evenly and rounded down: with three volumes each has a third. Zero when no
// volume is mounted.
u64 CTarnVolume::blockCacheShare() {
    std::lock_guard<std::mutex> hold(gBudgetLock);
    return gSharing.empty() ? 0 : kBlockCacheBudgetBytes / gSharing.size();
}

// Either argument may be null. Joining or leaving changes the divisor, so the new share is handed
// to every volume in the list, not just to the one that came. Leaving twice, as unmount followed
// by the destructor does, finds nothing to remove the second time.
void CTarnVolume::shareBlockCache(CTarnVolume* joining, CTarnVolume* leaving) {
    // The budget's lock is taken before any volume's and never under one: a volume that
    // holds its own lock never waits here.
    std::lock_guard<std::mutex> hold(gBudgetLock);
    if (leaving != nullptr) gSharing.erase(std::remove(gSharing.begin(), gSharing.end(), leaving), gSharing.end());
    if (joining != nullptr) gSharing.push_back(joining);
    // The last volume has left, and the division below would be by zero.
    if (gSharing.empty()) return;
    const u64 share = kBlockCacheBudgetBytes / gSharing.size();
    for (CTarnVolume* volume : gSharing) {
        // The cache size changes under the volume's own lock, so it doesn't shift under a read or
        // write in progress there.
        std::lock_guard<std::recursive_mutex> guard(volume->m_Lock);
        // The cast holds because doMount creates this one file system type and no other.
        auto* fileSystem = static_cast<TARN::Ledra2::CLedraFileSystem*>(volume->m_pFileSystem);
        if (fileSystem != nullptr && fileSystem->GetSuperBlock() != nullptr)
            fileSystem->GetSuperBlock()->SetCacheBytes(share);
    }
}

// Builds the volume in steps and returns at the first failure without undoing the earlier ones.
// The members set so far are left to the destructor, which mount runs when this call fails.
NTSTATUS CTarnVolume::doMount(api::IMemoryManager* memory, api::IStringManager* strings,
                              api::ITime* time, api::ILog* log, api::IDeviceRWBlock* device,
                              const OwnerMode& owner, u8 readOnly, u32* outFlags) {
    CFunctionTrace trace("CTarnVolume::doMount", 0, 0x100);
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    if (outFlags != nullptr) *outFlags = 0;
    if (memory == nullptr || strings == nullptr || time == nullptr || log == nullptr || device == nullptr) {
        logError(TARN_VOLUME_ERROR(136) "Bad params:( 0x%p, 0x%p, 0x%p, 0x%p )\n",
                 static_cast<void*>(memory), static_cast<void*>(strings), static_cast<void*>(time),
                 static_cast<void*>(device));
        return STATUS_INVALID_PARAMETER;
    }
    // Stored before the first step that can fail, so that the destructor releases the device.
    m_pDevice = device;
    // A device that refuses writes makes a read-only volume whatever was asked.
    m_ReadOnly = (readOnly != 0 || device->IsReadOnly()) ? 1 : 0;
    m_Owner = owner;
    m_pStrings = strings;

    auto* fileSystem = new (memory, TARN_ALLOC_ZERO) TARN::Ledra2::CLedraFileSystem(memory, strings, time, log);
    if (fileSystem == nullptr) {
        logError(TARN_VOLUME_ERROR(146) "Can not create a ledra file system\n");
        return STATUS_ACCESS_DENIED;
    }
    // Stored before Init, so that a file system whose Init fails is still destroyed with the
    // volume. It was made through the memory manager and ends with Destroy, not with delete.
    m_pFileSystem = fileSystem;
    api::IDeviceRWBlock* devices[1] = {device};
    u32 flags = 0;
    u32 status = m_pFileSystem->Init(devices, 1, 0, &flags);
    // Handed out before the status is looked at, so the caller has the flags of a failed mount
    // too.
    if (outFlags != nullptr) *outFlags = flags;
    if (status != TARN_OK) return tarnStatusToNtStatus(status);
    if ((flags & TARN::LEDRA2_FLAGS_READONLY_SUPPORT) != 0) {
        CLogger::instance()->log(0, 0, LOG_B_SERVICE,
                                 "RO mode activated( Flag LEDRA2_FLAGS_READONLY_SUPPORT is on )\n");
        // Set before the dirty mark below, which is then skipped. The same flag later keeps the
        // writer thread from starting and unmount from writing.
        m_ReadOnly = 1;
    }
    TARN::CDir* root = m_pFileSystem->GetRoot();
    if (root == nullptr) {
        logError(TARN_VOLUME_ERROR(169) "m_pFileSystem->OpenRoot returned 0 but root dir is nullptr\n");
        return STATUS_UNRECOGNIZED_VOLUME;
    }
    if (root->GetType() != TARN::TARN_OBJECT_DIR) {
        logError(TARN_VOLUME_ERROR(176) "root FSObject type is not dir\n");
        return STATUS_UNRECOGNIZED_VOLUME;
    }
    if (m_ReadOnly == 0) {
        // Dirty on the medium at once, so a crash while mounted leaves a volume that
        // e2fsck checks.
        status = m_pFileSystem->SetVolumeInfo(nullptr, 0, 0, nullptr, 1);
        if (status == TARN_OK) status = m_pFileSystem->Flush(1);
        if (status != TARN_OK) return tarnStatusToNtStatus(status);
    }
    TARN::ObjectInfo info;
    std::memset(&info, 0, sizeof info);
    status = root->GetObjectInfo(&info);
    if (status != TARN_OK) {
        logError(TARN_VOLUME_ERROR(195) "Can not get info about root dir\n");
        return tarnStatusToNtStatus(status);
    }
    // The root has no parent and is cached under "/". The close helpers count its references but
    // don't delete it; the destructor does.
    m_pRoot = createObject(nullptr, root, info, "/");
    if (m_pRoot == nullptr) {
        logError(TARN_VOLUME_ERROR(203) "Can not create CTarnObject\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// The order matters: leave the cache budget, end the writer, and only then take the volume lock
// for the last write-back. Both earlier steps may wait for someone who needs that lock.
NTSTATUS CTarnVolume::unmount() {
    CFunctionTrace trace("CTarnVolume::unmount", 0, 0x200);
    // Its share of the block cache goes to the volumes that stay.
    shareBlockCache(nullptr, this);
    // The last write-back is the unmount's own.
    stopWriter();
    // The writer takes this lock for its write-back, so joining it while holding the lock would
    // wait forever.
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    // Pending attribute changes of open objects are dropped: the open-file layer has let
    // its handles go, and the engine closes its objects with the file system.
    for (auto it = m_Cache.begin(); it != m_Cache.end();) {
        // The root stays until the destructor, which deletes it separately.
        if (it->second == m_pRoot) {
            ++it;
            continue;
        }
        // Deleted whatever its reference count, so nobody may still use a cached object once
        // unmount has begun.
        delete it->second;
        it = m_Cache.erase(it);
    }
    // The data goes out before the dirty mark is cleared: a crash between the two leaves the
    // volume marked for a check.
    if (m_pFileSystem != nullptr && m_ReadOnly == 0) {
        (void)m_pFileSystem->Flush(1);
        // The clean state must reach the medium too, not only the superblock in memory.
        if (m_pFileSystem->IoControl(TARN::TARN_IOCTL_CLEAR_DIRTY, nullptr, 0, nullptr, 0, nullptr) == TARN_OK)
            (void)m_pFileSystem->Flush(1);
    }
    return STATUS_SUCCESS;
}

// Leaving the budget and stopping the writer do nothing after an unmount, but are needed when the
// mount failed or unmount was not called. Then the order runs from user to used: objects, root,
// file system, and the device last.
CTarnVolume::~CTarnVolume() {
    shareBlockCache(nullptr, this);
    stopWriter();
    for (auto& entry : m_Cache) {
        // The root is in the cache too; it is skipped here because it is deleted on its own below.
        if (entry.second != m_pRoot) delete entry.second;
    }
    m_Cache.clear();
    delete m_pRoot;
    m_pRoot = nullptr;
    if (m_pFileSystem != nullptr) m_pFileSystem->Destroy();
    m_pFileSystem = nullptr;
    if (m_pDevice != nullptr) m_pDevice->Release();
    m_pDevice = nullptr;
}

// The root is counted, so a freshly mounted volume gives 1.
size_t CTarnVolume::cachedObjects() {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    return m_Cache.size();
}

// ---- Write-back -------------------------------------------------------------------------

void CTarnVolume::noteChange() {
    if (m_ReadOnly != 0) return;
    std::lock_guard<std::mutex> hold(m_WriterLock);
    // The time kept is that of the first change since the last write-back. Later changes don't
    // move it, so a steady stream of writes can't put the write-back off.
    if (m_ChangePending) return;
    m_ChangePending = true;
    m_FirstChange = std::chrono::steady_clock::now();
    // Must run under the writer lock. Callers usually hold the volume lock already, which fixes
    // the order: the volume lock first, the writer lock second.
    launchWriterLocked();
    m_WriterWake.notify_one();
}

// The caller holds the volume lock. The writer lock is held just for the flag, in a block of its
// own, because noteChange takes that non-recursive mutex again when the flush fails.
NTSTATUS CTarnVolume::writeBackLocked() {
    {
        std::lock_guard<std::mutex> hold(m_WriterLock);
        // Cleared before the flush, so that noteChange after a failure starts a new waiting time.
        // With the flag still set the old time would stay due, and the writer would retry without
        // a pause.
        m_ChangePending = false;
    }
    u32 status = m_pFileSystem->Flush(0);
    if (status == TARN_OK) return STATUS_SUCCESS;
    logError("#####ERROR( src\\mounter\\volumeManager\\CTarnVolume line %d ): Write-back failed( 0x%X )\n",
             __LINE__, status);
    // Tried again by the next write-back.
    noteChange();
    return tarnStatusToNtStatus(status);
}

// Works without the volume lock: flush and the writer let go of it first, so other reads and
// writes go on while the device empties its cache.
NTSTATUS CTarnVolume::flushDevice() {
    u32 status = m_pDevice->Flush(0);
    if (status == TARN_OK) return STATUS_SUCCESS;
    logError("#####ERROR( src\\mounter\\volumeManager\\CTarnVolume line %d ): Device flush failed( 0x%X )\n",
             __LINE__, status);
    return tarnStatusToNtStatus(status);
}

void CTarnVolume::startWriter() {
    // A read-only volume is not armed, and noteChange returns early for it, so no thread is ever
    // made.
    if (m_ReadOnly != 0 || m_pFileSystem == nullptr || m_pDevice == nullptr) return;
    std::lock_guard<std::mutex> hold(m_WriterLock);
    // Until this is set, noteChange records a change but launchWriterLocked starts nothing.
    m_WriterArmed = true;
    // A change the mount itself made is written back like any later one.
    if (m_ChangePending) launchWriterLocked();
}

// The thread is made with the first change: a volume that is only read never has one, and
// a mount or an unmount does not pay for making and ending it.
void CTarnVolume::launchWriterLocked() {
    // The thread stays joinable from its creation until stopWriter moves it out, so there is at
    // most one. After a stop, changes are just recorded and go out with the unmount's own flush.
    if (!m_WriterArmed || m_WriterStop || m_Writer.joinable()) return;
    try {
        m_Writer = std::thread([this] { writerLoop(); });
    } catch (const std::system_error&) {
        // Without the thread, changes still reach the disk at every flush and at the
        // unmount.
        m_WriterArmed = false;
        logError("#####ERROR( src\\mounter\\volumeManager\\CTarnVolume line %d ): Thread was not created\n",
                 __LINE__);
    }
}

// May be called more than once: the second call finds no thread and returns. A change still
// pending is not written here; unmount does that afterwards.
void CTarnVolume::stopWriter() {
    std::thread writer;
    {
        std::lock_guard<std::mutex> hold(m_WriterLock);
        m_WriterStop = true;
        // Moved out under the lock and joined outside it, since the writer needs this same lock to
        // wake up and see the stop flag.
        writer = std::move(m_Writer);
    }
    if (!writer.joinable()) return;
    m_WriterWake.notify_one();
    writer.join();
}

// Sleeps while nothing is unwritten; once something is, waits until the first unwritten
// change is kWriteBackDelay old, then writes everything back and flushes the device.
void CTarnVolume::writerLoop() {
    // Held whenever the flags and the time are looked at, and given up by the waits and around the
    // write-back.
    std::unique_lock<std::mutex> hold(m_WriterLock);
    while (!m_WriterStop) {
        if (!m_ChangePending) {
            // A wait may end without a cause, so the loop goes back and tests everything again.
            m_WriterWake.wait(hold);
            continue;
        }
        auto due = m_FirstChange + kWriteBackDelay;
        if (std::chrono::steady_clock::now() < due) {
            // Sleeps until the change is due; stopWriter's notification ends the sleep early.
            m_WriterWake.wait_until(hold, due);
            continue;
        }
        // Given up before the volume lock is taken. Threads that change the volume take the two in
        // the opposite order, and holding both here could lock them against each other.
        hold.unlock();
        NTSTATUS status;
        {
            CLogBatch batch;
            std::lock_guard<std::recursive_mutex> guard(m_Lock);
            status = writeBackLocked();
        }
        // The volume lock has ended with the block above, so the slow device flush doesn't hold up
        // other requests.
        if (NT_SUCCESS(status)) (void)flushDevice();
        hold.lock();
    }
}

// ---- Objects and the cache --------------------------------------------------------------

CTarnObject* CTarnVolume::createObject(CTarnObject* parent, TARN::CFSObject* object,
                                       const TARN::ObjectInfo& info, const std::string& path) {
    // On success the new wrapper holds the engine object. On null the engine object still belongs
    // to the caller, and parsePathHlpr and create destroy it themselves.
    CTarnObject* made = nullptr;
    if ((info.Attributes & TARN::TARN_ATTR_DIRECTORY) != 0)
        made = new (std::nothrow) CTarnDir(info, object, parent, this);
    else
        made = new (std::nothrow) CTarnFile(info, object, parent, this);
    if (made == nullptr) {
        logError(TARN_VOLUME_ERROR(437) "Can not allocate memory\n");
        return nullptr;
    }
    // The path must be set before the object is cached, because cacheErase finds the entry through
    // it.
    made->setPath(path);
    auto found = m_Cache.find(path);
    if (found != m_Cache.end()) {
        // Only an object that left its name behind can stand there; it lives on uncached.
        found->second->setCached(false);
        found->second = made;
    } else {
        m_Cache.emplace(path, made);
    }
    made->setCached(true);
    return made;
}

// Takes the object out of the cache without deleting it. The entry is removed only if it still
// points at this object, since another may have taken over the path.
void CTarnVolume::cacheErase(CTarnObject* object) {
    if (!object->isCached()) return;
    auto found = m_Cache.find(object->path());
    if (found != m_Cache.end() && found->second == object) m_Cache.erase(found);
    object->setCached(false);
}

// Moves the entry of a renamed object and, for a directory, those of everything open below it. It
// works in two passes, so that entries put in under their new path don't turn up in the search for
// the old one.
void CTarnVolume::cacheMove(const std::string& oldPath, const std::string& newPath) {
    std::vector<CTarnObject*> moved;
    // The slash keeps neighbours out: moving "/a" takes "/a/c" along but leaves "/ab" alone.
    const std::string below = oldPath + "/";
    for (auto it = m_Cache.begin(); it != m_Cache.end();) {
        if (it->first == oldPath || it->first.compare(0, below.size(), below) == 0) {
            moved.push_back(it->second);
            it = m_Cache.erase(it);
        } else {
            ++it;
        }
    }
    for (CTarnObject* object : moved) {
        // Swaps the front of the path and keeps the rest: with "/a" becoming "/x/b", "/a/c" turns
        // into "/x/b" plus "/c".
        object->setPath(newPath + object->path().substr(oldPath.size()));
        auto found = m_Cache.find(object->path());
        if (found != m_Cache.end()) {
            // An object still held under the replaced name lives on for its holders, outside the
            // cache.
            found->second->setCached(false);
            found->second = object;
        } else {
            m_Cache.emplace(object->path(), object);
        }
    }
}

// Flushes pending state while the object still has its engine object, then uncaches and deletes
// it. The parent pointer is gone afterwards, so callers read it first.
void CTarnVolume::dropObject(CTarnObject* object) {
    (void)object->flush(1);
    cacheErase(object);
    delete object;
}

// Adds one reference to the object and one to each directory above it, up to the root. This is the
// rule the whole cache rests on: a reference to "/a/b" comes with one on "/a" and one on "/", and
// closeDirHlpr gives back exactly such a chain. An object that is its own parent ends the walk.
void CTarnVolume::addChainRef(CTarnObject* object) {
    for (CTarnObject* o = object; o != nullptr; o = o->parent() == o ? nullptr : o->parent()) o->addRef();
}

void CTarnVolume::closeFileHlpr(CTarnObject* object) {
    CFunctionTrace trace("CTarnVolume::closeFileHlpr", 0, 0x20);
    // Read before the reference is dropped, because dropObject may delete the object.
    CTarnObject* parent = object->parent();
    if (parent == object) parent = nullptr;
    if (object->dropRef() <= 0 && object != m_pRoot) dropObject(object);
    // Runs whether or not the object went away: the reference just dropped had its own share on
    // every directory above.
    if (parent != nullptr) closeDirHlpr(parent);
}

void CTarnVolume::closeDirHlpr(CTarnObject* object) {
    CFunctionTrace trace("CTarnVolume::closeDirHlpr", 0, 0x20);
    // Drops from the bottom up, so a child is deleted before the directory it points to. The
    // parent is read first, as the drop may delete the object.
    for (CTarnObject* o = object; o != nullptr;) {
        CTarnObject* parent = o->parent();
        if (parent == nullptr || parent == o || o == m_pRoot) {
            // The root only counts; it goes with the adapter.
            o->dropRef();
            break;
        }
        if (o->dropRef() <= 0) dropObject(o);
        o = parent;
    }
}

// ---- Paths ------------------------------------------------------------------------------

NTSTATUS CTarnVolume::mapComponent(std::string* name) {
    // Turns one Windows name into its ext form in place; on failure the name is left as it was. An
    // empty component, as from a doubled or trailing slash, is invalid.
    if (name->empty()) return STATUS_OBJECT_NAME_INVALID;
    std::u16string wide = toUtf16(*name);
    if (wide.empty()) return STATUS_OBJECT_NAME_INVALID;
    std::string mapped = toUtf8(nameFromWindows(wide));
    if (mapped.empty()) return STATUS_OBJECT_NAME_INVALID;
    // The limit holds for the ext name: a name of mapped units is longer in its Windows
    // form than on the disk.
    if (mapped.size() > kMaxComponentBytes) return STATUS_OBJECT_PATH_INVALID;
    *name = std::move(mapped);
    return STATUS_SUCCESS;
}

// Opens one child of a directory, from the cache if it is there and otherwise through the engine.
// The name is replaced by its mapped form even when the child is not found, and parsePath passes
// that form on for a create.
NTSTATUS CTarnVolume::parsePathHlpr(CTarnObject* dir, std::string* name, CTarnObject** object,
                                    TARN::ObjectInfo* info, const std::string& parentPath) {
    CFunctionTrace trace("CTarnVolume::parsePathHlpr", 0x80000000, 0);
    // On a cache hit nothing fills this record and it stays zeroed, so it must not be read as the
    // child's information.
    std::memset(info, 0, sizeof *info);
    *object = nullptr;
    NTSTATUS result = mapComponent(name);
    if (!NT_SUCCESS(result)) return result;
    // A plain ":" of a Windows name becomes "/", which no ext name holds.
    if (name->find('/') != std::string::npos) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Built from the mapped name, the form under which create and rename file their objects.
    std::string childPath = joinPath(parentPath, *name);
    auto found = m_Cache.find(childPath);
    if (found != m_Cache.end()) {
        found->second->addRef();
        *object = found->second;
        return STATUS_SUCCESS;
    }
    // A name below something that isn't a directory is a missing path, not a missing name.
    if (!dir->isDir() || dir->engineObject() == nullptr) return STATUS_OBJECT_PATH_NOT_FOUND;
    auto* engineDir = static_cast<TARN::CDir*>(dir->engineObject());
    TARN::CFSObject* opened = nullptr;
    u32 status = engineDir->Open(TARN_STR_UTF8, name->data(), static_cast<u32>(name->size()), &opened, info);
    if (status != TARN_OK) return tarnStatusToNtStatus(status);
    if (opened == nullptr) return STATUS_ACCESS_DENIED;
    CTarnObject* made = createObject(dir, opened, *info, childPath);
    if (made == nullptr) {
        // No wrapper took the engine object over, so it is destroyed here.
        opened->Destroy();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *object = made;
    return STATUS_SUCCESS;
}

// Walks the path from the root and ends in one of three ways that leave references with the
// caller: the object itself, the parent and the mapped last name when openLast is 0, or the parent
// and the name with STATUS_OBJECT_NAME_NOT_FOUND when just the last name is missing. The caller
// must close what it got in each case, the last included. On other failures everything is given
// back and the object is null.
NTSTATUS CTarnVolume::parsePath(const std::string& path, CTarnObject** object, u8 openLast,
                                std::string* lastName) {
    CFunctionTrace trace("CTarnVolume::parsePath", 0x80000000, 0);
    *object = nullptr;
    lastName->clear();
    if (m_pFileSystem == nullptr || path.empty() || m_pRoot == nullptr) {
        logError(TARN_VOLUME_ERROR(633) "Bad params( m_pFileSystem - %p, name - %s )",
                 static_cast<void*>(m_pFileSystem), path.c_str());
        return STATUS_INVALID_PARAMETER;
    }
    // The last name stays empty for the root, which is how unlink and rename recognise it.
    if (path == "/") {
        m_pRoot->addRef();
        *object = m_pRoot;
        return STATUS_SUCCESS;
    }
    if (path[0] != '/') return STATUS_OBJECT_PATH_SYNTAX_BAD;

    CTarnObject* current = m_pRoot;
    // From here each step down adds the child's reference, so current stands for a complete chain
    // and one closeDirHlpr undoes the walk.
    current->addRef();
    std::string currentPath = "/";
    size_t start = 1;
    // Handles the components that have a slash after them: for "/a/b/c" the loop opens a and b,
    // and c is left as the last name.
    for (size_t slash = path.find('/', start); slash != std::string::npos; slash = path.find('/', start)) {
        std::string component = path.substr(start, slash - start);
        start = slash + 1;
        CTarnObject* child = nullptr;
        TARN::ObjectInfo info;
        NTSTATUS status = parsePathHlpr(current, &component, &child, &info, currentPath);
        if (!NT_SUCCESS(status)) {
            closeDirHlpr(current);
            // A missing directory on the way is reported differently from a missing last name,
            // since only the latter can be created.
            return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_OBJECT_PATH_NOT_FOUND : status;
        }
        if (!child->isDir()) {
            // Gives back the child's reference and the chain's.
            closeFileHlpr(child);
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        current = child;
        // The child's own path holds the mapped names, which keeps the cache keys uniform.
        currentPath = child->path();
    }
    std::string last = path.substr(start);
    if (openLast == 0) {
        // The last name is mapped here too, so names that use the mapping can be removed
        // and renamed, not only opened.
        NTSTATUS status = mapComponent(&last);
        if (!NT_SUCCESS(status)) {
            closeDirHlpr(current);
            return status;
        }
        *lastName = std::move(last);
        *object = current;
        return STATUS_SUCCESS;
    }
    CTarnObject* child = nullptr;
    TARN::ObjectInfo info;
    NTSTATUS status = parsePathHlpr(current, &last, &child, &info, currentPath);
    if (NT_SUCCESS(status)) {
        *lastName = std::move(last);
        *object = child;
        return STATUS_SUCCESS;
    }
    // The parent stays referenced, so that the caller can create the name in it.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        *lastName = std::move(last);
        *object = current;
        return status;
    }
    closeDirHlpr(current);
    return status;
}

// With STATUS_OBJECT_NAME_NOT_FOUND the object returned is the parent directory, with its
// references, and lastName is the name to hand to create. The caller must close it like a found
// object. A path that can't be converted becomes empty and is refused as an invalid parameter.
NTSTATUS CTarnVolume::lookup(const std::u16string& path, CTarnObject** object, std::u16string* lastName) {
    CFunctionTrace trace("CTarnVolume::lookup", 0x80000000, 0);
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    std::string last;
    NTSTATUS status = parsePath(toUtf8(path), object, 1, &last);
    if (lastName != nullptr) *lastName = toUtf16(last);
    return status;
}

// The name must already be in its ext form, as lookup returns it; it is not mapped here. No
// references are added to the parent: on success those the caller holds on the parent's chain pass
// to the new object, whose close gives them back. On failure they remain the caller's.
NTSTATUS CTarnVolume::create(CTarnObject* parent, const std::u16string& name, const OwnerMode& owner,
                             CTarnObject** object) {
    CFunctionTrace trace("CTarnVolume::create", 0, 0x1);
    if (object != nullptr) *object = nullptr;
    if (m_pFileSystem == nullptr || parent == nullptr || name.empty() || object == nullptr) {
        logError(TARN_VOLUME_ERROR(781) "Bad params( m_pFileSystem - %p, pParent - %p, name - %s )",
                 static_cast<void*>(m_pFileSystem), static_cast<void*>(parent), toUtf8(name).c_str());
        return STATUS_INVALID_PARAMETER;
    }
    if (m_ReadOnly != 0) return STATUS_MEDIA_WRITE_PROTECTED;
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    // Noted before the engine is called, so whatever a failed create did change is written back
    // too.
    noteChange();
    std::string utf8 = toUtf8(name);
    if (utf8.size() > kMaxComponentBytes) return STATUS_OBJECT_PATH_INVALID;
    // "/" separates names (a plain ":" of a Windows name maps to it): never a name.
    if (utf8.empty() || utf8.find('/') != std::string::npos) return STATUS_OBJECT_NAME_INVALID;
    if (!parent->isDir() || parent->engineObject() == nullptr) return STATUS_INVALID_PARAMETER;
    u16 mode = static_cast<u16>(owner.mode);
    // A mode without a type makes a regular file: 0644, which is 0x1A4, becomes 0x81A4. One that
    // names a type, such as 0x41ED for a directory, is left alone.
    if ((mode & kTypeBits) == 0) mode |= kRegularType;
    auto* dir = static_cast<TARN::CDir*>(parent->engineObject());
    TARN::CFSObject* made = nullptr;
    u32 status = dir->Create(TARN_STR_UTF8, utf8.data(), static_cast<u32>(utf8.size()), mode, owner.uid,
                             owner.gid, nullptr, 0, &made);
    TARN::ObjectInfo info;
    std::memset(&info, 0, sizeof info);
    if (status == TARN_OK && made == nullptr) status = TARN_ERR_BAD_PARAMS;
    if (status == TARN_OK) {
        // Read back from the engine because createObject chooses between a directory and a file by
        // these attributes.
        status = made->GetObjectInfo(&info);
        if (status != TARN_OK) made->Destroy();
    }
    if (status != TARN_OK) {
        logError(TARN_VOLUME_ERROR(837) "Tarn returned 0x%X\n", status);
        return tarnStatusToNtStatus(status);
    }
    CTarnObject* wrapped = createObject(parent, made, info, joinPath(parent->path(), utf8));
    if (wrapped == nullptr) {
        logError("#####ERROR( src\\mounter\\volumeManager\\CTarnVolume line %d ): Can not create a tarn object\n",
                 __LINE__);
        made->Destroy();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *object = wrapped;
    return STATUS_SUCCESS;
}

NTSTATUS CTarnVolume::unlink(const std::u16string& path) {
    CFunctionTrace trace("CTarnVolume::unlink", 0, 0x8);
    if (path.empty() || m_pFileSystem == nullptr) {
        logError(TARN_VOLUME_ERROR(1037) "Bad params\n");
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    noteChange();
    CTarnObject* parent = nullptr;
    std::string last;
    // Yields the parent and the mapped name without looking whether the name exists; the engine's
    // Unlink answers that.
    NTSTATUS result = parsePath(toUtf8(path), &parent, 0, &last);
    if (!NT_SUCCESS(result)) return result;
    // The path was "/", and the root can't be deleted.
    if (parent == m_pRoot && last.empty()) {
        closeDirHlpr(parent);
        return STATUS_CANNOT_DELETE;
    }
    auto* dir = static_cast<TARN::CDir*>(parent->engineObject());
    u32 status = dir->Unlink(TARN_STR_UTF8, last.data(), static_cast<u32>(last.size()), nullptr);
    if (status == TARN_OK) {
        // An object still open under the removed name keeps living for its holders, but
        // a later lookup of the path must not find it.
        auto found = m_Cache.find(joinPath(parent->path(), last));
        // Uncached but not deleted: the holders' last close does that.
        if (found != m_Cache.end()) cacheErase(found->second);
    }
    closeDirHlpr(parent);
    return tarnStatusToNtStatus(status);
}

// Both paths are walked to their parent directories, and the references of both walks go back at
// the end, whatever the result. Whether a destination that exists is acceptable is not decided
// here: the engine's answer is passed on.
NTSTATUS CTarnVolume::rename(const std::u16string& sourcePath, CTarnObject* sourceObject,
                             const std::u16string& destinationPath) {
    CFunctionTrace trace("CTarnVolume::rename", 0, 0x10);
    if (m_pFileSystem == nullptr || sourceObject == nullptr || sourcePath.empty() || destinationPath.empty()) {
        logError(TARN_VOLUME_ERROR(1096)
                 "Bad params( srcFileName - %s, newFileName - %s, m_pFileSystem - 0x%p, pSrcObject - 0x%p )\n",
                 toUtf8(sourcePath).c_str(), toUtf8(destinationPath).c_str(), static_cast<void*>(m_pFileSystem),
                 static_cast<void*>(sourceObject));
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    noteChange();
    CTarnObject* sourceParent = nullptr;
    std::string sourceName;
    NTSTATUS result = parsePath(toUtf8(sourcePath), &sourceParent, 0, &sourceName);
    if (!NT_SUCCESS(result)) return result;
    CTarnObject* destinationParent = nullptr;
    std::string destinationName;
    result = parsePath(toUtf8(destinationPath), &destinationParent, 0, &destinationName);
    if (!NT_SUCCESS(result)) {
        // Every reference the source walk took goes back.
        closeDirHlpr(sourceParent);
        return result;
    }
    // Stays TARN_OK when a name is refused before the engine is asked, which is why the check
    // after the call tests both this and the result.
    u32 status = TARN_OK;
    if (sourceName.empty() || destinationName.empty() || destinationName.find('/') != std::string::npos)
        result = STATUS_OBJECT_NAME_INVALID;
    else if (sourceObject->engineObject() == nullptr)
        result = STATUS_ACCESS_DENIED;
    if (NT_SUCCESS(result)) {
        auto* from = static_cast<TARN::CDir*>(sourceParent->engineObject());
        auto* to = static_cast<TARN::CDir*>(destinationParent->engineObject());
        status = from->Rename(TARN_STR_UTF8, sourceName.data(), static_cast<u32>(sourceName.size()),
                              sourceObject->engineObject(), to, destinationName.data(),
                              static_cast<u32>(destinationName.size()));
        CLogger::instance()->log(0, 0, 0x10, "Tarn returned 0x%X\n", status);
        result = tarnStatusToNtStatus(status);
    }
    if (status == TARN_OK && NT_SUCCESS(result)) {
        // Within one directory the chain of parents stays the same, and just the cached paths
        // change.
        if (sourceObject->parent() != destinationParent) {
            // The moved object's chain runs through its new parent from now on. Each of its
            // references came with one on every directory above it (its own holders', and
            // those of open objects below it: a file unlinked while open, a folder's
            // handle), and all of them move: a new parent that counted fewer would be
            // closed, and the engine objects below it with it, while they are still held.
            CTarnObject* oldParent = sourceObject->parent();
            // Read once before the loops. An object with two references moving from "/a" to "/b"
            // adds two to "/b" and "/" and then takes two from "/a" and "/", which leaves the root
            // where it was.
            const i32 references = sourceObject->refCount();
            // The new chain is counted up before the old one goes down, so a directory that both
            // share can't reach zero in between and be deleted.
            for (i32 i = 0; i < references; ++i) addChainRef(destinationParent);
            sourceObject->setParent(destinationParent);
            for (i32 i = 0; i < references && oldParent != nullptr; ++i) closeDirHlpr(oldParent);
        }
        // Also renames the cached objects below a moved directory, so that later lookups find them
        // under the new path.
        cacheMove(sourceObject->path(), joinPath(destinationParent->path(), destinationName));
    }
    // Given back last, since the destination's path was still needed for the cache.
    closeDirHlpr(sourceParent);
    closeDirHlpr(destinationParent);
    return result;
}

// ---- Object operations ------------------------------------------------------------------

NTSTATUS CTarnVolume::close(CTarnObject* object) {
    CFunctionTrace trace("CTarnVolume::close", 0, 0x20);
    if (object == nullptr || m_pFileSystem == nullptr) {
        logError(TARN_VOLUME_ERROR(1206) "Bad params( pObj - 0x%p, m_pFileSystem - 0x%p )\n",
                 static_cast<void*>(object), static_cast<void*>(m_pFileSystem));
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    if (object->engineObject() == nullptr) return STATUS_ACCESS_DENIED;
    // A pending read-only state reaches the engine as the object goes.
    if (object->attributesPending()) noteChange();
    // Both ways drop one reference on the object and one on each directory above it. If it was the
    // last, the object is deleted, so the caller must not use the pointer again.
    if (!object->isDir()) {
        CLogger::instance()->log(0, 0, 0x20, "Flush file\n");
        closeFileHlpr(object);
    } else {
        CLogger::instance()->log(0, 0, 0x20, "Flush dir\n");
        closeDirHlpr(object);
    }
    return STATUS_SUCCESS;
}

// The loop that read and write share. The move callback makes one engine call for the part still
// missing, and report logs a failure in the caller's own words. What was moved before a failure
// stays counted in done.
template <typename Move, typename Report>
NTSTATUS CTarnVolume::transfer(CTarnObject* object, u64 offset, const void* buffer, u32 length, u32* done,
                               Move&& move, Report&& report) {
    // Zeroed before anything can fail; the time stamp in write depends on it.
    if (done != nullptr) *done = 0;
    if (object == nullptr || buffer == nullptr || m_pFileSystem == nullptr || done == nullptr) {
        report(TransferFailure::kBadParams, 0);
        return STATUS_INVALID_PARAMETER;
    }
    if (length == 0) return STATUS_SUCCESS;
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    if (object->engineObject() == nullptr || object->isDir()) {
        report(TransferFailure::kNotAFile, 0);
        return STATUS_ACCESS_DENIED;
    }
    auto* file = static_cast<TARN::CFile*>(object->engineObject());
    // The engine may move less than was asked: 10,000 bytes may go as 4,096, 4,096 and 1,808.
    while (*done < length) {
        u32 step = 0;
        u32 status = move(file, &offset, &step, *done);
        if (status != TARN_OK) {
            report(TransferFailure::kEngine, status);
            return tarnStatusToNtStatus(status);
        }
        // No progress, as at the end of a file, ends the loop with success and a short count;
        // without this test it would run forever.
        if (step == 0) break;
        *done += step;
        offset += step;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CTarnVolume::read(CTarnObject* object, u64 offset, void* buffer, u32 length, u32* done) {
    CFunctionTrace trace("CTarnVolume::read", 0, 0x2);
    u8* bytes = static_cast<u8*>(buffer);
    return transfer(
        object, offset, buffer, length, done,
        [&](TARN::CFile* file, u64* at, u32* step, u32 moved) {
            // Goes on behind the bytes already read and asks for what is left.
            return file->Read(at, step, bytes + moved, length - moved);
        },
        [&](TransferFailure failure, u32 status) {
            switch (failure) {
            case TransferFailure::kBadParams:
                logError(TARN_VOLUME_ERROR(856) "Bad params( pObj - 0x%p; pBuffer - 0x%p; m_pFileSystem - 0x%p )\n",
                         static_cast<void*>(object), buffer, static_cast<void*>(m_pFileSystem));
                break;
            case TransferFailure::kNotAFile:
                logError(TARN_VOLUME_ERROR(873) "Bad params( CTarnFile object )\n");
                break;
            case TransferFailure::kEngine:
                logError(TARN_VOLUME_ERROR(888) "FAILED. Tarn error - 0x%x\n", status);
                break;
            }
        });
}

NTSTATUS CTarnVolume::write(CTarnObject* object, u64 offset, const void* buffer, u32 length, u32* done) {
    CFunctionTrace trace("CTarnVolume::write", 0, 0x4);
    const u8* bytes = static_cast<const u8*>(buffer);
    // The lock is recursive and transfer takes it again. Holding it here as well keeps the data
    // and its time stamp in one step for other threads.
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    // Its destructor sets the times on every way out, also when the engine failed after part of
    // the data was written. Being declared after the guard, it runs before the lock is given up.
    struct Stamp {
        CTarnObject* object;
        u32* done;
        ~Stamp() {
            // A count above zero shows that transfer accepted its parameters, so the object is not
            // null here.
            if (done != nullptr && *done != 0 && object->engineObject() != nullptr)
                stampWritten(object->engineObject());
        }
    } stamp{object, done};
    return transfer(
        object, offset, buffer, length, done,
        [&](TARN::CFile* file, u64* at, u32* step, u32 moved) {
            // Noted before the data moves, so a write that fails halfway is still written back.
            // With a change already pending this does little more than test the flag.
            noteChange();
            return file->Write(at, step, bytes + moved, length - moved);
        },
        [&](TransferFailure failure, u32 status) {
            switch (failure) {
            case TransferFailure::kBadParams:
                logError(TARN_VOLUME_ERROR(939) "Bad params( pObj - 0x%p; pBuffer - 0x%p; m_pFileSystem - 0x%p )\n",
                         static_cast<void*>(object), buffer, static_cast<void*>(m_pFileSystem));
                break;
            case TransferFailure::kNotAFile:
                logError(TARN_VOLUME_ERROR(956) "Bad params( CTarnFile object )\n");
                break;
            case TransferFailure::kEngine:
                CLogger::instance()->log(0, 0, 0x4, "FAILED Error - 0x%X\n", status);
                break;
            }
        });
}

NTSTATUS CTarnVolume::getFileSize(CTarnObject* object, u64* size) {
    CFunctionTrace trace("CTarnVolume::getFileSize", 0, 0x800);
    // A directory has no size to report and is refused before the cast to a file.
    if (object == nullptr || size == nullptr || object->engineObject() == nullptr || object->isDir())
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    auto* file = static_cast<TARN::CFile*>(object->engineObject());
    return tarnStatusToNtStatus(file->GetSize(size, nullptr, nullptr));
}

NTSTATUS CTarnVolume::setFileSize(CTarnObject* object, u64 size) {
    CFunctionTrace trace("CTarnVolume::setFileSize", 0, 0x1000);
    if (object == nullptr || object->engineObject() == nullptr || object->isDir()) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    noteChange();
    auto* file = static_cast<TARN::CFile*>(object->engineObject());
    u32 status = file->SetSize(&size, 0, nullptr);
    // A refused resize leaves the times as they were.
    if (status == TARN_OK) stampWritten(file);
    return tarnStatusToNtStatus(status);
}

// A null pointer leaves that time alone. The mask collects the times that were given, and the
// engine is told to set those.
NTSTATUS CTarnVolume::setTimes(CTarnObject* object, const u64* creation, const u64* lastAccess,
                               const u64* lastWrite) {
    if (object == nullptr || object->engineObject() == nullptr) return STATUS_INVALID_PARAMETER;
    if (m_ReadOnly != 0) return STATUS_MEDIA_WRITE_PROTECTED;
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    TARN::ObjectInfo info;
    std::memset(&info, 0, sizeof info);
    u32 mask = 0;
    if (creation != nullptr) {
        info.CreationTime = *creation;
        mask |= TARN::TARN_INFO_CREATION_TIME;
    }
    if (lastAccess != nullptr) {
        info.LastAccessTime = *lastAccess;
        mask |= TARN::TARN_INFO_ACCESS_TIME;
    }
    if (lastWrite != nullptr) {
        info.LastWriteTime = *lastWrite;
        mask |= TARN::TARN_INFO_WRITE_TIME;
    }
    // Nothing was asked for, so the volume isn't marked as changed and the change time stays.
    if (mask == 0) return STATUS_SUCCESS;
    noteChange();
    // Setting any of the times is itself a change of the inode, so the change time becomes now.
    info.ChangeTime = nowAsFileTime();
    mask |= TARN::TARN_INFO_CHANGE_TIME;
    return tarnStatusToNtStatus(object->engineObject()->SetObjectInfo(&info, mask));
}

NTSTATUS CTarnVolume::setAttr(CTarnObject* object, const u32* attributes) {
    CFunctionTrace trace("CTarnVolume::setAttr", 0, 0x2000);
    if (object == nullptr || attributes == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    noteChange();
    // Of the Windows attributes only the read-only bit is kept: read-only plus hidden (0x3) has
    // the same effect as read-only alone (0x1).
    object->setReadOnly((*attributes & FILE_ATTRIBUTE_READONLY) != 0);
    // Stored at once: the file's other names are other objects over the same inode.
    object->storeReadOnly();
    return STATUS_SUCCESS;
}

// Reads the inode again and brings the wrapper up to date. The other names of a file are separate
// wrappers over the same inode, so what this one remembers may be out of date. The object must not
// be null here; the overload below checks that.
NTSTATUS CTarnVolume::refresh(CTarnObject* object, TARN::ObjectInfo* info) {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    TARN::CFSObject* engine = object->engineObject();
    if (engine == nullptr) return STATUS_ACCESS_DENIED;
    std::memset(info, 0, sizeof *info);
    u32 status = engine->GetObjectInfo(info);
    if (status != TARN_OK) return tarnStatusToNtStatus(status);
    object->refresh(*info);
    return STATUS_SUCCESS;
}

NTSTATUS CTarnVolume::refresh(CTarnObject* object) {
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    TARN::ObjectInfo info;
    return refresh(object, &info);
}

// Either output may be null, but not both. One refresh under the lock supplies everything, so
// attributes, link count and times belong to the same moment.
NTSTATUS CTarnVolume::getAttr(CTarnObject* object, TarnAttributes* attributes, TarnTimes* times) {
    CFunctionTrace trace("CTarnVolume::getAttr", 0, 0x4000);
    if (object == nullptr || (attributes == nullptr && times == nullptr)) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    TARN::CFSObject* engine = object->engineObject();
    TARN::ObjectInfo info;
    NTSTATUS status = refresh(object, &info);
    if (!NT_SUCCESS(status)) return status;
    if (attributes != nullptr) {
        attributes->attributes = object->getAttributes();
        attributes->linkCount = object->linkCount();
        attributes->fileId = engine->GetId();
        attributes->allocated = info.AllocationSize;
    }
    if (times != nullptr) {
        times->creation = info.CreationTime;
        times->lastAccess = info.LastAccessTime;
        times->lastWrite = info.LastWriteTime;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CTarnVolume::flush(CTarnObject* object) {
    CFunctionTrace trace("CTarnVolume::flush", 0, 0x20);
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    {
        std::lock_guard<std::recursive_mutex> guard(m_Lock);
        status = object->flush(0);
        // A file's data is durable only with its inode, the entries that name it and the
        // allocation state: the whole volume goes out, then the device is flushed.
        if (!NT_SUCCESS(status) || m_ReadOnly != 0 || m_pFileSystem == nullptr) return status;
        status = writeBackLocked();
        if (!NT_SUCCESS(status)) return status;
    }
    // Called after the lock's block has ended, so other requests don't wait for the device.
    return flushDevice();
}

// ---- Listing ----------------------------------------------------------------------------

u32 CTarnVolume::formFileAttributes(const TARN::ObjectInfo& info) {
    CFunctionTrace trace("CTarnVolume::formFileAttributes", 0, 0x40);
    // Windows has a separate value for a file without attributes.
    if (info.Attributes == 0) return FILE_ATTRIBUTE_NORMAL;
    if ((info.Attributes & TARN::TARN_ATTR_DIRECTORY) != 0) return FILE_ATTRIBUTE_DIRECTORY;
    // Works because the engine's read-only bit has the same value as the Windows one; other bits
    // are left out.
    return info.Attributes & FILE_ATTRIBUTE_READONLY;
}

// Returns false when the name and its closing zero don't fit the record; the listing then passes
// over the entry.
bool CTarnVolume::convertFileInfo2FindData(const TARN::ObjectInfo& info, WIN32_FIND_DATAW* data) {
    CFunctionTrace trace("CTarnVolume::convertFileInfo2FindData", 0, 0x40);
    std::memset(data, 0, sizeof *data);
    if (info.NameLength >= kFindNameUnits) return false;
    std::u16string name;
    // The name comes either as 16-bit units or as UTF-8 bytes, and its length counts whichever it
    // is. Both ways stop at the end of the engine's name field.
    if (getStringCharSize(info.NameKind) == 2) {
        u32 units = info.NameLength <= TARN::TARN_NAME_BYTES / 2 ? info.NameLength : TARN::TARN_NAME_BYTES / 2;
        name.resize(units);
        std::memcpy(name.data(), info.Name, units * 2);
    } else {
        u32 bytes = info.NameLength <= TARN::TARN_NAME_BYTES ? info.NameLength : TARN::TARN_NAME_BYTES;
        name = toUtf16(std::string(reinterpret_cast<const char*>(info.Name), bytes));
    }
    // Checked again after the conversion, because the length in UTF-16 units is what must fit.
    if (name.size() >= kFindNameUnits) return false;
    data->dwFileAttributes = formFileAttributes(info);
    // The Unix custom of hiding names that begin with a dot, carried over to the Windows
    // attribute.
    if (!name.empty() && name[0] == u'.') data->dwFileAttributes |= FILE_ATTRIBUTE_HIDDEN;
    if ((info.Attributes & TARN::TARN_ATTR_DIRECTORY) == 0) {
        // Splits the size into halves: 0x123456789 gives high 1 and low 0x23456789. For
        // directories both stay zero.
        data->nFileSizeHigh = static_cast<DWORD>(info.Size >> 32);
        data->nFileSizeLow = static_cast<DWORD>(info.Size);
    }
    storeTime(&data->ftCreationTime, info.CreationTime);
    storeTime(&data->ftLastAccessTime, info.LastAccessTime);
    storeTime(&data->ftLastWriteTime, info.LastWriteTime);
    // The reserved fields carry extra values for the reader of the listing: the link count here
    // and, if switched on, the allocation below.
    data->dwReserved1 = info.LinkCount;
    // Counted in units of 512 bytes so that large files fit 32 bits: 8,192 bytes give 16. Larger
    // counts stop at the maximum instead of wrapping.
    if (m_ListedAllocation) data->dwReserved0 = static_cast<DWORD>(std::min<u64>(info.AllocationSize / 512, 0xFFFFFFFF));
    // The closing zero is already there: the record was cleared and the name has at most 259
    // units.
    std::memcpy(data->cFileName, name.data(), name.size() * sizeof(char16_t));
    return true;
}

// Gives one entry per call. The first call passes a null listing and gets one made; later calls
// pass it back to go on, and the caller ends it with closeFind. The end of the directory comes as
// STATUS_OBJECT_NAME_NOT_FOUND, and the listing is still open then.
NTSTATUS CTarnVolume::readDir(CTarnObject* dir, WIN32_FIND_DATAW* data, TARN::CEntryNumerator** listing,
                              bool namesOnly) {
    CFunctionTrace trace("CTarnVolume::readDir", 0, 0x40);
    if (m_pFileSystem == nullptr || dir == nullptr || data == nullptr || listing == nullptr) {
        logError(TARN_VOLUME_ERROR(1424) "Bad params( m_pFileSystem - %p, pDir - %p )\n",
                 static_cast<void*>(m_pFileSystem), static_cast<void*>(dir));
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    if (!dir->isDir() || dir->engineObject() == nullptr) return STATUS_INVALID_PARAMETER;
    auto* engineDir = static_cast<TARN::CDir*>(dir->engineObject());
    if (*listing == nullptr) {
        // The choice of names only is made when the listing starts; on later calls the argument
        // has no effect.
        u32 status = engineDir->StartFind(listing, namesOnly ? u32{TARN::TARN_FIND_NAMES_ONLY} : u32{0});
        if (status != TARN_OK) {
            logError(TARN_VOLUME_ERROR(1393) "TARN::CDir::StartFind failed. Error code is 0x%x\n", status);
            // Destroyed and set to null, so the caller has nothing to close after a failed start.
            if (*listing != nullptr) (*listing)->Destroy();
            *listing = nullptr;
            return tarnStatusToNtStatus(status);
        }
    }
    for (;;) {
        TARN::ObjectInfo info;
        std::memset(&info, 0, sizeof info);
        u32 status = engineDir->FindNext(*listing, &info);
        if (status != TARN_OK) return tarnStatusToNtStatus(status);
        // A name that does not fit the find record is passed over, not the end.
        if (convertFileInfo2FindData(info, data)) return STATUS_SUCCESS;
    }
}

// Finds one entry by its exact Windows name. The listing pointer must be given but is left
// untouched, so there is nothing to continue or close.
NTSTATUS CTarnVolume::readDir(CTarnObject* dir, const std::u16string& name, WIN32_FIND_DATAW* data,
                              TARN::CEntryNumerator** listing) {
    CFunctionTrace trace("CTarnVolume::readDir(with mask)", 0, 0x40);
    if (m_pFileSystem == nullptr || dir == nullptr || data == nullptr || listing == nullptr) {
        logError(TARN_VOLUME_ERROR(1459) "Bad params( m_pFileSystem - %p, pDir - %p )\n",
                 static_cast<void*>(m_pFileSystem), static_cast<void*>(dir));
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    if (!dir->isDir() || dir->engineObject() == nullptr) return STATUS_INVALID_PARAMETER;
    // Mapped in the same way as the components of a path, so a name that can be opened can also be
    // found here.
    std::string wanted = toUtf8(name);
    NTSTATUS result = mapComponent(&wanted);
    if (!NT_SUCCESS(result)) return result;
    auto* engineDir = static_cast<TARN::CDir*>(dir->engineObject());
    // One exact name: the directory's own lookup (its hash index where it has one) finds
    // the entry a walk over every entry would find, without reading every inode of a
    // large directory. No listing is made.
    if (wanted.empty()) return tarnStatusToNtStatus(TARN_ERR_NOT_FOUND);
    TARN::ObjectInfo info;
    std::memset(&info, 0, sizeof info);
    u32 status = engineDir->GetObjectInfoByName(TARN_STR_UTF8, wanted.data(), static_cast<u32>(wanted.size()), &info);
    if (status != TARN_OK) return tarnStatusToNtStatus(status);
    // The name returned must equal the wanted one byte for byte, so an entry that differs in case,
    // say, is not taken as a match. One too long for the record counts as not found.
    if (getStringCharSize(info.NameKind) == 1 && info.NameLength == wanted.size() &&
        std::memcmp(info.Name, wanted.data(), wanted.size()) == 0 && convertFileInfo2FindData(info, data))
        return STATUS_SUCCESS;
    return tarnStatusToNtStatus(TARN_ERR_NOT_FOUND);
}

// Ends a listing made by readDir; null is accepted. The engine's listing is destroyed under the
// volume lock, like the other calls into the engine.
void CTarnVolume::closeFind(TARN::CEntryNumerator* listing) {
    if (listing == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    listing->Destroy();
}

// Errors answer false, so a directory that couldn't be read to its end is not reported as empty.
bool CTarnVolume::isDirEmpty(CTarnObject* dir) {
    CFunctionTrace trace("CTarnVolume::isDirEmpty", 0, 0x8);
    if (m_pFileSystem == nullptr || dir == nullptr) {
        logError(TARN_VOLUME_ERROR(1509) "Invalid argument( m_pFileSystem - 0x%p, pObj - 0x%p )",
                 static_cast<void*>(m_pFileSystem), static_cast<void*>(dir));
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    if (!dir->isDir() || dir->engineObject() == nullptr) return false;
    auto* engineDir = static_cast<TARN::CDir*>(dir->engineObject());
    TARN::CEntryNumerator* listing = nullptr;
    u32 status = engineDir->StartFind(&listing, 0);
    if (status != TARN_OK) {
        logError(TARN_VOLUME_ERROR(1522) "TARN::CDir::StartFind failed. Error code is 0x%x\n", status);
        if (listing != nullptr) listing->Destroy();
        return false;
    }
    bool empty = false;
    for (;;) {
        TARN::ObjectInfo info;
        std::memset(&info, 0, sizeof info);
        status = engineDir->FindNext(listing, &info);
        // The end was reached with nothing but dot entries on the way.
        if (status == TARN_ERR_NOT_FOUND) {
            empty = true;
            break;
        }
        if (status != TARN_OK) {
            logError(TARN_VOLUME_ERROR(1554) "Invalid argument( TARN::CDir object is nullptr )");
            break;
        }
        // The first real entry settles the answer; the rest of the directory isn't read.
        if (!isDotName(info)) break;
    }
    listing->Destroy();
    return empty;
}

// ---- Volume -----------------------------------------------------------------------------

NTSTATUS CTarnVolume::getVolumeInfo(DokanVolumeInfo* info) {
    CFunctionTrace trace("CTarnVolume::getVolumeInfo", 0, 0x80);
    if (m_pFileSystem == nullptr) {
        logError(TARN_VOLUME_ERROR(1572) "File system object is nullptr\n");
        return STATUS_ACCESS_DENIED;
    }
    if (info == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    u64 freeBlocks = 0;
    u64 totalBlocks = 0;
    u32 blockSize = 0;
    u32 sectorSize = 0;
    // Cleared first, so identifier bytes the engine doesn't fill read as zero.
    u8 serial[kIdBytes] = {};
    char16_t label[kLabelUnits] = {};
    u32 status = m_pFileSystem->GetVolumeInfo(&freeBlocks, &totalBlocks, &blockSize, serial, kIdBytes, nullptr,
                                              TARN_STR_UTF16, label, kLabelUnits, nullptr, &sectorSize);
    // The figures Linux's statfs gives: the data blocks as the total, and what is free
    // beyond the root reserve as available.
    u64 dataBlocks = totalBlocks;
    u64 availableBlocks = freeBlocks;
    if (status == TARN_OK)
        status = static_cast<TARN::Ledra2::CLedraFileSystem*>(m_pFileSystem)->GetSpace(&dataBlocks, &availableBlocks);
    if (status == TARN_OK) {
        // Forces an end on a label that fills the whole buffer, since it is copied as a
        // zero-terminated string.
        label[kLabelUnits - 1] = 0;
        info->label = label;
        const char* fsName = m_pFileSystem->GetFsName();
        info->fileSystemName = fsName != nullptr ? toUtf16(fsName) : std::u16string();
        // The first byte is the lowest: bytes 12 34 56 78 (hexadecimal) give 0x78563412.
        info->serialNumber = static_cast<u32>(serial[0]) | static_cast<u32>(serial[1]) << 8 |
                             static_cast<u32>(serial[2]) << 16 | static_cast<u32>(serial[3]) << 24;
        info->maximumComponentLength = kFindNameUnits;
        // Free counts every free block, available leaves out the root reserve: with 1,000 free
        // blocks and 200 of them reserved, the two are 1,000 and 800.
        info->freeClusters = freeBlocks;
        info->availableClusters = availableBlocks;
        info->totalClusters = dataBlocks;
        info->bytesPerCluster = blockSize;
        info->bytesPerSector = sectorSize;
        // A copy of the last good answer is kept. When a query fails, neither it nor the caller's
        // record is changed.
        m_VolumeInfo = *info;
    }
    return tarnStatusToNtStatus(status);
}

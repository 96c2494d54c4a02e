// The engine adapter of one mounted volume: it owns the engine's file-system object and
// the volume's block device, holds one volume lock around every engine call, turns the
// Windows paths of the open-file layer into engine names, keeps the open file objects in
// a cache keyed by path, and turns engine statuses into NTSTATUS values.
//
// Paths are wide strings that begin with "/" and use "/" between components (the
// open-file layer normalises them); inside the adapter they are UTF-8. Each component is
// taken in its Windows form and mapped back to the ext name (NameMapping.h).
//
// Reference rule: an object handed out by lookup or create holds one reference on itself
// and one on every directory object from its parent up to the root; close gives them
// back. The root lives until the adapter is destroyed.
//
// Durability: the engine keeps changed metadata in memory and the device is buffered. A
// flush of any object (a program's fsync of a file or a folder) writes back everything
// the volume holds and flushes the device before it returns. Without one, a writable
// volume's own thread writes the changes back (and flushes the device) a few seconds
// after the first unwritten change; a volume without changes writes nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "mounter/volumeManager/fileObjects/CTarnFileObject.h"
#include "platform/dokan.h"
#include "platform/ntstatus.h"
#include "tarn/api.h"
#include "tarn/objects.h"

// The engine status as an NTSTATUS, by one fixed table: each code a caller can meet gets
// the status Windows gives for the same failure (no space: STATUS_DISK_FULL); a code the
// table does not list gives 0xFFFFFFFF.
NTSTATUS tarnStatusToNtStatus(u32 status);

// The owner and mode given to the objects the adapter creates.
struct OwnerMode {
    u32 uid;
    u32 gid;
    u32 mode;
};

// The adapter's answer to volume queries.
struct DokanVolumeInfo {
    std::u16string label;
    std::u16string fileSystemName;
    u32 serialNumber = 0;          // the first four bytes of the volume id
    u32 maximumComponentLength = 0;
    u32 fileSystemFlags = 0;       // set by the open-file layer
    u32 unused = 0;
    u64 freeClusters = 0;          // free blocks
    u64 availableClusters = 0;     // free blocks a writer without the root reserve may use
    u64 totalClusters = 0;         // data blocks: the volume without its fixed metadata
    u32 bytesPerCluster = 0;       // the block size
    u32 bytesPerSector = 0;        // the device's sector size
};

// getAttr's outputs.
struct TarnAttributes {
    u32 attributes;  // FILE_ATTRIBUTE_*
    u32 linkCount;
    // The inode number: every name of one file gives the same one, as the file index of
    // Windows identifies a file whatever name opened it (0 when the object is closed).
    u64 fileId;
    // The bytes the file takes on the volume: its allocated blocks, metadata included.
    u64 allocated;
};
struct TarnTimes {
    u64 creation;
    u64 lastAccess;
    u64 lastWrite;  // the engine's last write time (i_mtime)
};

class CTarnVolume {
public:
    // A mounted adapter over the block device, or null. With every argument given the
    // device belongs to the adapter from then on, also when the mount fails (it is
    // released then). outFlags receives the engine's mount flags.
    static CTarnVolume* mount(api::IMemoryManager* memory, api::IStringManager* strings,
                              api::ITime* time, api::ILog* log, api::IDeviceRWBlock* device,
                              void* unused, const OwnerMode& owner, u8 readOnly, u32* outFlags);
    // Ends the write-back thread, drops every cached object but the root without writing
    // it; a writable volume is flushed with its device and marked clean on the medium.
    NTSTATUS unmount();
    // Deletes the root object, destroys the file system and releases the block device.
    ~CTarnVolume();
    CTarnVolume(const CTarnVolume&) = delete;
    CTarnVolume& operator=(const CTarnVolume&) = delete;

    // Path operations.
    //
    // The object of a path, with its references. When only the last component is
    // missing: STATUS_OBJECT_NAME_NOT_FOUND, *object receives the parent directory (with
    // its references: create in it, or close it) and *lastName the missing ext name.
    NTSTATUS lookup(const std::u16string& path, CTarnObject** object, std::u16string* lastName);
    // Creates a file or a directory (by the type bits of owner.mode) named by an ext name
    // (as lookup gives it) in parent. The references the caller held on parent's chain
    // pass to the new object.
    NTSTATUS create(CTarnObject* parent, const std::u16string& name, const OwnerMode& owner,
                    CTarnObject** object);
    NTSTATUS unlink(const std::u16string& path);
    NTSTATUS rename(const std::u16string& sourcePath, CTarnObject* sourceObject,
                    const std::u16string& destinationPath);

    // Object operations.
    NTSTATUS close(CTarnObject* object);
    NTSTATUS read(CTarnObject* object, u64 offset, void* buffer, u32 length, u32* done);
    NTSTATUS write(CTarnObject* object, u64 offset, const void* buffer, u32 length, u32* done);
    NTSTATUS getFileSize(CTarnObject* object, u64* size);
    NTSTATUS setFileSize(CTarnObject* object, u64 size);
    // Takes over FILE_ATTRIBUTE_READONLY; it reaches the disk when the object is flushed
    // or closed.
    NTSTATUS setAttr(CTarnObject* object, const u32* attributes);
    // Sets the times given (null: left as they are): creation, last access, last write;
    // the change time becomes now, as on Linux. They reach the disk with the inode at its
    // next flush. A read-only volume refuses.
    NTSTATUS setTimes(CTarnObject* object, const u64* creation, const u64* lastAccess, const u64* lastWrite);
    // Either output may be null, not both.
    // Takes again from the engine's inode what every name of the file shares (its link
    // count and read-only state): another name may have changed it.
    NTSTATUS refresh(CTarnObject* object);
    NTSTATUS getAttr(CTarnObject* object, TarnAttributes* attributes, TarnTimes* times);
    // The object's pending changes, then the whole volume (everything the engine holds
    // in memory) to the device, and the device flushed.
    NTSTATUS flush(CTarnObject* object);

    // Listing. The next entry of a directory; the listing is made on the first call (with
    // *listing null) and ends with closeFind. The end is STATUS_OBJECT_NAME_NOT_FOUND; an
    // entry whose name does not fit the find record gives STATUS_INVALID_PARAMETER for
    // that call only.
    // The next entry of a listing; with namesOnly (taken when the listing starts) each comes
    // with its name and its directory bit alone, no inode read.
    NTSTATUS readDir(CTarnObject* dir, WIN32_FIND_DATAW* data, TARN::CEntryNumerator** listing,
                     bool namesOnly = false);
    // The entry whose ext name equals name exactly (case-sensitive).
    NTSTATUS readDir(CTarnObject* dir, const std::u16string& name, WIN32_FIND_DATAW* data,
                     TARN::CEntryNumerator** listing);
    // Null is ignored.
    void closeFind(TARN::CEntryNumerator* listing);
    // Whether listed entries carry their allocated size in 512-byte units in dwReserved0
    // (0xFFFFFFFF: that many or more), for a driver that reads it there.
    void setListedAllocation(bool on) { m_ListedAllocation = on; }
    bool isDirEmpty(CTarnObject* dir);

    NTSTATUS getVolumeInfo(DokanVolumeInfo* info);

    bool isReadOnly() const { return m_ReadOnly != 0; }
    const OwnerMode& defaultOwner() const { return m_Owner; }
    CTarnObject* root() const { return m_pRoot; }
    TARN::CFileSystem* fileSystem() const { return m_pFileSystem; }
    // The number of objects in the cache (the root included): for tests.
    size_t cachedObjects();

    // How long after the first unwritten change the volume's thread writes it back.
    static constexpr std::chrono::milliseconds kWriteBackDelay{3000};

    // The memory of metadata blocks that the engines of all mounted volumes keep, shared
    // equally among them (one volume alone has it all): with two volumes mounted the
    // service stays under 64 MiB whatever is listed or read, beside the listings, the
    // read-ahead windows and the written file data waiting for the disk.
    static constexpr u64 kBlockCacheBudgetBytes = 16ull << 20;
    // The share of the budget each mounted volume has now (0 with none mounted): for
    // tests.
    static u64 blockCacheShare();

private:
    NTSTATUS refresh(CTarnObject* object, TARN::ObjectInfo* info);
    // The budget shared anew with joining among the volumes (leaving taken out of them);
    // called with no volume's lock held.
    static void shareBlockCache(CTarnVolume* joining, CTarnVolume* leaving);
    CTarnVolume() = default;

    NTSTATUS doMount(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                     api::ILog* log, api::IDeviceRWBlock* device, const OwnerMode& owner,
                     u8 readOnly, u32* outFlags);
    // A CTarnDir or CTarnFile (by the record's directory bit), cached under path.
    CTarnObject* createObject(CTarnObject* parent, TARN::CFSObject* object,
                              const TARN::ObjectInfo& info, const std::string& path);
    // A path component in its Windows form becomes the ext name (in place); refused when
    // it is 256 bytes or more.
    NTSTATUS mapComponent(std::string* name);
    NTSTATUS parsePathHlpr(CTarnObject* dir, std::string* name, CTarnObject** object,
                           TARN::ObjectInfo* info, const std::string& parentPath);
    NTSTATUS parsePath(const std::string& path, CTarnObject** object, u8 openLast,
                       std::string* lastName);
    // What read and write share: the checks, the volume lock and the loop of engine
    // calls; move(file, &offset, &step, moved) moves the next part, report(failure,
    // engineStatus) traces a failure in the caller's own words.
    enum class TransferFailure { kBadParams, kNotAFile, kEngine };
    template <typename Move, typename Report>
    NTSTATUS transfer(CTarnObject* object, u64 offset, const void* buffer, u32 length, u32* done, Move&& move,
                      Report&& report);
    void closeFileHlpr(CTarnObject* object);
    void closeDirHlpr(CTarnObject* object);
    // Takes one reference on every object from object up to the root.
    void addChainRef(CTarnObject* object);
    // Deletes an object whose last reference went: its flush with close, then it leaves
    // the cache.
    void dropObject(CTarnObject* object);
    void cacheErase(CTarnObject* object);
    // The cache entries below (and at) oldPath move to newPath.
    void cacheMove(const std::string& oldPath, const std::string& newPath);
    // Under the volume lock: the volume has changes for the next write-back.
    void noteChange();
    // Under the volume lock: the engine's changes to the device (the pending mark is taken
    // first, and set again when the write-back fails). Then, outside the lock, the device
    // flush.
    NTSTATUS writeBackLocked();
    NTSTATUS flushDevice();
    // At the mount: the write-back thread may be made from now on (by the first change).
    void startWriter();
    // Under m_WriterLock: makes the thread unless it runs, ended, or may not be made.
    void launchWriterLocked();
    void stopWriter();
    void writerLoop();
    bool convertFileInfo2FindData(const TARN::ObjectInfo& info, WIN32_FIND_DATAW* data);
    u32 formFileAttributes(const TARN::ObjectInfo& info);

    std::recursive_mutex m_Lock;  // the volume lock
    std::unordered_map<std::string, CTarnObject*> m_Cache;
    u8 m_ReadOnly = 0;
    bool m_ListedAllocation = false;
    CTarnObject* m_pRoot = nullptr;
    TARN::CFileSystem* m_pFileSystem = nullptr;
    OwnerMode m_Owner = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    DokanVolumeInfo m_VolumeInfo;
    api::IDeviceRWBlock* m_pDevice = nullptr;
    api::IStringManager* m_pStrings = nullptr;

    // The write-back thread and its state (m_WriterLock is taken after the volume lock,
    // never before it).
    std::thread m_Writer;
    std::mutex m_WriterLock;
    std::condition_variable m_WriterWake;
    bool m_WriterArmed = false;  // the volume is writable and the thread was not refused
    bool m_WriterStop = false;
    bool m_ChangePending = false;
    std::chrono::steady_clock::time_point m_FirstChange;
};

// The mount thread of one volume, its preparation and the Dokan callbacks.
#include "mounter/tarn_thread.h"

#include <cstring>
#include <new>

#include "CLogger.h"
#include "MounterPipe.h"
#include "mounter/tarn_classes/CReadAheadDevice.h"
#include "mounter/tarn_classes/CTARNLogManager.h"
#include "mounter/tarn_classes/CTARNMemoryManager.h"
#include "mounter/tarn_classes/CTARNStringManager.h"
#include "mounter/tarn_classes/CTARNTimeManager.h"
#include "mounter/volumeManager/CDokanVolumeManager.h"
#include "mounter/volumeManager/OpenFileTable.h"

#define TARN_THREAD_ERROR(line) "#####ERROR( src\\mounter\\tarn_thread line " #line " ): "

namespace {

// Thirty seconds, handed to Dokan in milliseconds by mountOptions.
constexpr ULONG kTimeoutMs = 30000;
constexpr DWORD kMaximumComponentLength = 260;
// The thread's exit code when it is started without a context, in which case DokanMain is never
// called.
constexpr u32 kNoContext = 22;

// The text goes through "%s", so a percent sign in it is printed and not read as a format.
void logError(const char* text) { CLogger::instance()->log(0, 0, LOG_B_ERROR, "%s", text); }

// Reverses the cast in mountOptions, which stores the context's address as an integer in
// GlobalContext. Missing info, missing options and a stored 0 all come back as null, so callers
// need just one test. The context is borrowed: tarn_thread deletes it after DokanMain returns.
MountContext* contextOf(PDOKAN_FILE_INFO info) {
    if (info == nullptr || info->DokanOptions == nullptr) return nullptr;
    return reinterpret_cast<MountContext*>(static_cast<uintptr_t>(info->DokanOptions->GlobalContext));
}

// Copies text into a caller's buffer of size units, cut so that its terminator fits.
void copyTerminated(const std::u16string& text, LPWSTR buffer, DWORD size) {
    // A size of 0 has to stop here, since size - 1 below would wrap round to the largest DWORD.
    if (buffer == nullptr || size == 0) return;
    // Sizes count UTF-16 units, not bytes. With 5 units of text and a size of 4, 3 units are
    // copied and the terminator goes to index 3.
    size_t units = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), units * sizeof(char16_t));
    buffer[units] = 0;
}

// ---- The self-relative security descriptor -------------------------------------------
//
// Layout, as Windows lays out a descriptor it makes self-relative: the 20-byte header,
// then the DACL, the owner SID and the group SID.
constexpr u8 kSdRevision = 1;
constexpr u16 kSeDaclPresent = 0x0004;
// Self-relative means the header holds offsets and not pointers, which is why the whole descriptor
// can be kept in one vector and copied out with a single memcpy.
constexpr u16 kSeSelfRelative = 0x8000;
constexpr u8 kAclRevision = 2;
constexpr u8 kAccessAllowedAceType = 0;
// Bits 0 to 15 are the object-specific rights and bits 16 to 20 the standard ones, so this mask
// grants all of both groups.
constexpr u32 kEveryoneAccess = 0x1FFFFF;
// S-1-1-0: revision 1, one sub-authority, the world authority 1, sub-authority 0.
constexpr u8 kEveryoneSid[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
constexpr u32 kHeaderSize = 20;
// The 8 bytes before the SID are the type (1), the flags (1), the entry size (2) and the access
// mask (4). With the 12-byte SID the entry takes 20 bytes.
constexpr u32 kAceSize = 8 + sizeof kEveryoneSid;
// An 8-byte ACL header plus the single 20-byte entry gives 28. Adding an entry means changing this
// size and the entry count written in createDefaultSecurityDescriptor.
constexpr u32 kAclSize = 8 + kAceSize;

// Writes the low byte first whatever the host's byte order: 0x8004 becomes 04 80. The vector must
// already be long enough, as nothing here grows it.
void put16(std::vector<u8>& out, u32 at, u16 value) {
    out[at] = static_cast<u8>(value);
    out[at + 1] = static_cast<u8>(value >> 8);
}
// The same for four bytes: 0x1FFFFF becomes FF FF 1F 00.
void put32(std::vector<u8>& out, u32 at, u32 value) {
    for (u32 i = 0; i < 4; ++i) out[at + i] = static_cast<u8>(value >> (8 * i));
}

// ---- The callbacks ----------------------------------------------------------------------

NTSTATUS DOKAN_CALLBACK MirrorZwCreateFile(LPCWSTR FileName, PDOKAN_IO_SECURITY_CONTEXT, ACCESS_MASK DesiredAccess,
                            ULONG FileAttributes, ULONG ShareAccess, ULONG CreateDisposition,
                            ULONG CreateOptions, PDOKAN_FILE_INFO DokanFileInfo) {
    // The batch is declared before the trace in these callbacks, so it is destroyed after it and
    // still exists while the trace ends.
    CLogBatch batch;
    CFunctionTrace trace("MirrorZwCreateFile", 0x2, 0);
    if (FileName == nullptr) return STATUS_INVALID_PARAMETER;
    CLogger::instance()->logW(0, 0x2, 0, u"%s\n", FileName);
    // The view is built on the stack for each call from Dokan's file info. The callbacks keep no
    // state of their own between calls.
    CDokanVolumeManager view(DokanFileInfo);
    // The request's field order differs from the parameter order: FileAttributes comes last here
    // but before ShareAccess in the callback. The values are all plain 32-bit integers, so a
    // swapped pair would still compile.
    return view.createFile(FileName, CreateFileRequest{DesiredAccess, ShareAccess, CreateDisposition,
                                                       CreateOptions, FileAttributes});
}

NTSTATUS DOKAN_CALLBACK MirrorCleanup(LPCWSTR, PDOKAN_FILE_INFO) {
    // Every closing step happens at CloseFile.
    CLogBatch batch;
    CFunctionTrace trace("MirrorCleanup", 0x10, 0);
    return STATUS_SUCCESS;
}

NTSTATUS DOKAN_CALLBACK MirrorCloseFile(LPCWSTR, PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorCloseFile", 0x20, 0);
    CDokanVolumeManager view(DokanFileInfo);
    // The view's cleanup() belongs here and not in MirrorCleanup: Dokan can still send reads and
    // writes for a file between its Cleanup and CloseFile calls.
    return view.cleanup();
}

NTSTATUS DOKAN_CALLBACK MirrorReadFile(LPCWSTR, LPVOID Buffer, DWORD BufferLength, LPDWORD ReadLength,
                        LONGLONG Offset, PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorReadFile", 0x40, 0);
    // Checked before the cast to unsigned, where -1 would turn into the largest 64-bit offset.
    if (Offset < 0) return STATUS_INVALID_PARAMETER;
    CDokanVolumeManager view(DokanFileInfo);
    return view.read(Buffer, BufferLength, ReadLength, static_cast<u64>(Offset));
}

NTSTATUS DOKAN_CALLBACK MirrorWriteFile(LPCWSTR, LPCVOID Buffer, DWORD NumberOfBytesToWrite,
                         LPDWORD NumberOfBytesWritten, LONGLONG Offset,
                         PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorWriteFile", 0x80, 0);
    // A negative offset is accepted only together with WriteToEndOfFile, where the position is the
    // end of the file and the offset has no meaning.
    if (Offset < 0 && (DokanFileInfo == nullptr || DokanFileInfo->WriteToEndOfFile == 0))
        return STATUS_INVALID_PARAMETER;
    CDokanVolumeManager view(DokanFileInfo);
    // For an append with a negative offset, 0 is passed in its place. The view was made from the
    // same file info, which carries the WriteToEndOfFile flag.
    return view.write(Buffer, NumberOfBytesToWrite, NumberOfBytesWritten,
                      Offset < 0 ? 0 : static_cast<u64>(Offset));
}

NTSTATUS DOKAN_CALLBACK MirrorFlushFileBuffers(LPCWSTR, PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorFlushFileBuffers", 0x100, 0);
    CDokanVolumeManager view(DokanFileInfo);
    return view.flush();
}

NTSTATUS DOKAN_CALLBACK MirrorGetFileInformation(LPCWSTR, LPBY_HANDLE_FILE_INFORMATION Buffer,
                                  PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorGetFileInformation", 0x200, 0);
    CDokanVolumeManager view(DokanFileInfo);
    return view.getFileInformation(Buffer);
}

NTSTATUS MirrorGetFileInformationEx(LPCWSTR, LPBY_HANDLE_FILE_INFORMATION Buffer, PULONGLONG AllocatedBytes,
                                    PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    // Uses the same name and mask as the plain callback, so both variants look alike in the log.
    CFunctionTrace trace("MirrorGetFileInformation", 0x200, 0);
    CDokanVolumeManager view(DokanFileInfo);
    u64 allocated = 0;
    NTSTATUS status = view.getFileInformation(Buffer, &allocated);
    // The caller's count is written only on success and stays untouched when the query fails.
    if (NT_SUCCESS(status) && AllocatedBytes != nullptr) *AllocatedBytes = allocated;
    return status;
}

NTSTATUS DOKAN_CALLBACK MirrorFindFilesWithPattern(LPCWSTR, LPCWSTR SearchPattern, PFillFindData FillFindData,
                                    PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorFindFilesWithPattern", 0x800, 0);
    CDokanVolumeManager view(DokanFileInfo);
    // A missing pattern lists everything, as MirrorFindFiles does with its explicit "*".
    return view.findFileWithPattern(SearchPattern != nullptr ? SearchPattern : u"*", FillFindData);
}

// Linux's plain listings: names and kinds, no inode read per entry.
NTSTATUS MirrorFindNames(LPCWSTR, PFillFindData FillFindData, PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorFindNames", 0x400, 0);
    CDokanVolumeManager view(DokanFileInfo);
    // The extra true asks for the names-only listing; MirrorFindFilesWithPattern leaves that
    // argument at its default.
    return view.findFileWithPattern(u"*", FillFindData, true);
}

NTSTATUS DOKAN_CALLBACK MirrorFindFiles(LPCWSTR PathName, PFillFindData FillFindData, PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorFindFiles", 0x400, 0);
    // Goes through the pattern callback, so one plain listing makes both traces, 0x400 and then
    // 0x800. The path is passed along but not used there; the directory comes from the file info.
    return MirrorFindFilesWithPattern(PathName, u"*", FillFindData, DokanFileInfo);
}

NTSTATUS DOKAN_CALLBACK MirrorSetFileAttributes(LPCWSTR, DWORD FileAttributes, PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorSetFileAttributes", 0x1000, 0);
    // Windows uses an attribute value of 0 to mean "leave them as they are", so this succeeds
    // without touching the file.
    if (FileAttributes == 0) return STATUS_SUCCESS;
    CDokanVolumeManager view(DokanFileInfo);
    return view.setFileAttributes(FileAttributes);
}

NTSTATUS DOKAN_CALLBACK MirrorSetFileTime(LPCWSTR, const FILETIME* CreationTime, const FILETIME* LastAccessTime,
                           const FILETIME* LastWriteTime, PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorSetFileTime", 0x2000, 0);
    CDokanVolumeManager view(DokanFileInfo);
    return view.setFileTime(CreationTime, LastAccessTime, LastWriteTime);
}

NTSTATUS DOKAN_CALLBACK MirrorDeleteFile(LPCWSTR, PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorDeleteFile", 0x4000, 0);
    CDokanVolumeManager view(DokanFileInfo);
    return view.deleteFile();
}

NTSTATUS DOKAN_CALLBACK MirrorDeleteDirectory(LPCWSTR, PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorDeleteDirectory", 0x8000, 0);
    CDokanVolumeManager view(DokanFileInfo);
    return view.deleteDir();
}

NTSTATUS DOKAN_CALLBACK MirrorMoveFile(LPCWSTR FileName, LPCWSTR NewFileName, BOOL ReplaceIfExisting,
                        PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorMoveFile", 0x10000, 0);
    if (FileName == nullptr || NewFileName == nullptr) return STATUS_INVALID_PARAMETER;
    CDokanVolumeManager view(DokanFileInfo);
    // Any nonzero BOOL is reduced to exactly 1 before it reaches the view.
    return view.rename(FileName, NewFileName, ReplaceIfExisting != 0 ? 1 : 0);
}

NTSTATUS DOKAN_CALLBACK MirrorSetEndOfFile(LPCWSTR, LONGLONG ByteOffset, PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorSetEndOfFile", 0x20000, 0);
    // A negative size would become a huge unsigned one in the cast below.
    if (ByteOffset < 0) return STATUS_INVALID_PARAMETER;
    CDokanVolumeManager view(DokanFileInfo);
    return view.setEOF(static_cast<u64>(ByteOffset));
}

NTSTATUS DOKAN_CALLBACK MirrorLockUnlockFile(LPCWSTR, LONGLONG, LONGLONG, PDOKAN_FILE_INFO) {
    // Byte ranges are not locked.
    return STATUS_SUCCESS;
}

NTSTATUS DOKAN_CALLBACK MirrorGetDiskFreeSpace(PULONGLONG FreeBytesAvailable, PULONGLONG TotalNumberOfBytes,
                                PULONGLONG TotalNumberOfFreeBytes, PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorGetDiskFreeSpace", 0x800000, 0);
    CDokanVolumeManager view(DokanFileInfo);
    // Collected in locals first: the view can then always be given valid pointers, while the
    // caller may pass null for figures it does not want, and a failure leaves the caller's values
    // unchanged.
    u64 available = 0, total = 0, totalFree = 0;
    NTSTATUS status = view.getDiskFreeSpace(&available, &total, &totalFree);
    if (!NT_SUCCESS(status)) return status;
    if (FreeBytesAvailable != nullptr) *FreeBytesAvailable = available;
    if (TotalNumberOfBytes != nullptr) *TotalNumberOfBytes = total;
    if (TotalNumberOfFreeBytes != nullptr) *TotalNumberOfFreeBytes = totalFree;
    return STATUS_SUCCESS;
}

NTSTATUS DOKAN_CALLBACK MirrorGetVolumeInformation(LPWSTR VolumeNameBuffer, DWORD VolumeNameSize,
                                    LPDWORD VolumeSerialNumber, LPDWORD MaximumComponentLength,
                                    LPDWORD FileSystemFlags, LPWSTR FileSystemNameBuffer,
                                    DWORD FileSystemNameSize, PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorGetVolumeInformation", 0x1000000, 0);
    CDokanVolumeManager view(DokanFileInfo);
    DokanVolumeInfo info;
    NTSTATUS status = view.getVolumeInformation(&info);
    if (!NT_SUCCESS(status)) return status;
    // Both names are cut to their buffers with the terminator inside them.
    copyTerminated(info.label, VolumeNameBuffer, VolumeNameSize);
    copyTerminated(info.fileSystemName, FileSystemNameBuffer, FileSystemNameSize);
    if (VolumeSerialNumber != nullptr) *VolumeSerialNumber = info.serialNumber;
    if (MaximumComponentLength != nullptr) *MaximumComponentLength = kMaximumComponentLength;
    if (FileSystemFlags != nullptr) *FileSystemFlags = info.fileSystemFlags;
    return STATUS_SUCCESS;
}

NTSTATUS DOKAN_CALLBACK MirrorMounted(PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorMounted", 0, LOG_B_SERVICE);
    if (DokanFileInfo == nullptr) {
        CLogger::instance()->log(0, 0x200000, 0, "STATUS_INVALID_PARAMETER\n");
        return NtStatusFromWin32(ERROR_INVALID_PARAMETER);
    }
    MountContext* context = contextOf(DokanFileInfo);
    if (context == nullptr) {
        CLogger::instance()->log(0, 0x1, 0, TARN_THREAD_ERROR(603) "STATUS_INVALID_PARAMETER\n");
        return NtStatusFromWin32(ERROR_INVALID_PARAMETER);
    }
    // Wakes whoever waits in CMountedEvent::wait(), which then returns true. The event is
    // optional, and a context without one still mounts.
    if (context->mountedEvent) context->mountedEvent->set();
    return STATUS_SUCCESS;
}

NTSTATUS DOKAN_CALLBACK MirrorUnmounted(PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorUnmounted", 0x2000000, 0);
    MountContext* context = contextOf(DokanFileInfo);
    // Closed before the unmount: close() waits for a flush in progress and turns later ones into
    // no-ops, so no flush through the gate runs against a volume being unmounted.
    if (context != nullptr && context->flushGate) context->flushGate->close();
    CDokanVolumeManager view(DokanFileInfo);
    NTSTATUS status = view.unmount();
    // Set only on success. After a failed unmount the flag stays false, and the context's
    // destructor drops the open files and unmounts again.
    if (context != nullptr && NT_SUCCESS(status)) context->unmounted = true;
    return status;
}

NTSTATUS DOKAN_CALLBACK MirrorGetFileSecurity(LPCWSTR, PSECURITY_INFORMATION SecurityInformation,
                               PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG BufferLength,
                               PULONG LengthNeeded, PDOKAN_FILE_INFO DokanFileInfo) {
    CLogBatch batch;
    CFunctionTrace trace("MirrorGetFileSecurity", 0x200000, 0);
    if (DokanFileInfo == nullptr || SecurityDescriptor == nullptr || LengthNeeded == nullptr ||
        SecurityInformation == nullptr) {
        CLogger::instance()->log(0, 0x200000, 0, "STATUS_INVALID_PARAMETER\n");
        return NtStatusFromWin32(ERROR_INVALID_PARAMETER);
    }
    MountContext* context = contextOf(DokanFileInfo);
    if (context == nullptr) {
        logError(TARN_THREAD_ERROR(557) "Bad dokan context\n");
        return STATUS_INVALID_PARAMETER;
    }
    // The whole buffer is cleared first, so the caller finds zeros and not stale bytes on each
    // error return below.
    std::memset(SecurityDescriptor, 0, BufferLength);
    // Empty when initFileSystem could not build a descriptor; the volume is still served without
    // one.
    if (context->securityDescriptor.empty()) return STATUS_INVALID_PARAMETER;
    u32 length = static_cast<u32>(context->securityDescriptor.size());
    *LengthNeeded = length;
    // The needed length is already stored, so the caller can retry with a larger buffer. The
    // default descriptor takes 72 bytes: a 64-byte buffer gets STATUS_BUFFER_OVERFLOW and a length
    // of 72.
    if (length > BufferLength) return STATUS_BUFFER_OVERFLOW;
    // Every file reports the whole descriptor, whatever part was asked for.
    std::memcpy(SecurityDescriptor, context->securityDescriptor.data(), length);
    return STATUS_SUCCESS;
}

// The entries are matched by position, so their order must follow DOKAN_OPERATIONS, and an
// operation that is not offered needs its nullptr to hold the place. MirrorLockUnlockFile stands
// twice, once for locking and once for unlocking.
const DOKAN_OPERATIONS kOperations = {
    MirrorZwCreateFile,
    MirrorCleanup,
    MirrorCloseFile,
    MirrorReadFile,
    MirrorWriteFile,
    MirrorFlushFileBuffers,
    MirrorGetFileInformation,
    MirrorFindFiles,
    MirrorFindFilesWithPattern,
    MirrorSetFileAttributes,
    MirrorSetFileTime,
    MirrorDeleteFile,
    MirrorDeleteDirectory,
    MirrorMoveFile,
    MirrorSetEndOfFile,
    nullptr,  // SetAllocationSize
    MirrorLockUnlockFile,
    MirrorLockUnlockFile,
    MirrorGetDiskFreeSpace,
    MirrorGetVolumeInformation,
    MirrorMounted,
    MirrorUnmounted,
    MirrorGetFileSecurity,
    nullptr,  // SetFileSecurity
    nullptr,  // FindStreams
};

// What a driver on Linux asks beyond Windows: the blocks each file takes (st_blocks), and
// listings by names alone.
const DOKAN_LINUX_OPERATIONS kLinuxOperations = {MirrorGetFileInformationEx, TRUE, MirrorFindNames};

// DokanMain's result as the thread's exit code (a service result code).
u32 exitCodeOf(int result) {
    // Each known Dokan result is logged and mapped to its own code, so the exit code alone tells
    // why a mount ended.
    switch (result) {
        case DOKAN_SUCCESS:
            CLogger::instance()->log(0, 0, LOG_B_SERVICE, "Success\n");
            return MOUNTER_STATUS_OK;
        case DOKAN_ERROR:
            logError(TARN_THREAD_ERROR(936) "DOKAN_ERROR\n");
            return 2;
        case DOKAN_DRIVE_LETTER_ERROR:
            logError(TARN_THREAD_ERROR(940) "DOKAN_DRIVE_LETTER_ERROR\n");
            return MOUNTER_STATUS_BAD_LETTER;
        case DOKAN_DRIVER_INSTALL_ERROR:
            logError(TARN_THREAD_ERROR(944) "DOKAN_DRIVER_INSTALL_ERROR\n");
            return MOUNTER_STATUS_DRIVER_INSTALL;
        case DOKAN_START_ERROR:
            logError(TARN_THREAD_ERROR(948) "DOKAN_START_ERROR\n");
            return MOUNTER_STATUS_START_FAILED;
        case DOKAN_MOUNT_ERROR:
            logError(TARN_THREAD_ERROR(952) "DOKAN_MOUNT_ERROR\n");
            return MOUNTER_STATUS_DOKAN_MOUNT_FAILED;
        case DOKAN_MOUNT_POINT_ERROR:
            logError(TARN_THREAD_ERROR(956) "DOKAN_MOUNT_POINT_ERROR\n");
            return MOUNTER_STATUS_BAD_MOUNT_POINT;
        default:
            // The cast matches what %X expects. A negative result shows in two's complement, for
            // example -100 as 0xFFFFFF9C.
            CLogger::instance()->log(0, 0, LOG_B_ERROR, TARN_THREAD_ERROR(960) "Unknown error: 0x%X\n",
                                     static_cast<unsigned>(result));
            return MOUNTER_STATUS_FAILED;
    }
}

}  // namespace

// The state is remembered, so a set() that comes before wait() is not lost.
void CMountedEvent::set() {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Set = true;
    m_Changed.notify_all();
}

// Unlike a set, closing is permanent: once a pending set has been used up, every later wait()
// returns false at once.
void CMountedEvent::close() {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Closed = true;
    m_Changed.notify_all();
}

// Returns true for a mount and false when the event was closed without one. A set is used up by
// the wait that sees it: after set() and then close(), the first wait returns true and the second
// false.
bool CMountedEvent::wait() {
    std::unique_lock<std::mutex> hold(m_Lock);
    m_Changed.wait(hold, [this] { return m_Set || m_Closed; });
    bool set = m_Set;
    m_Set = false;
    return set;
}

// Takes ownership of the table and the volume, which the destructor deletes. The event is shared,
// so a waiter can hold it longer than the context lives.
MountContext::MountContext(std::u16string point, OpenFileTable* table, CTarnVolume* adapter,
                           std::shared_ptr<CMountedEvent> event)
    : mountPoint(std::move(point)), openFileTable(table), volume(adapter), mountedEvent(std::move(event)) {}

MountContext::~MountContext() {
    // Comes first, because after this no flush can reach the volume that is about to be unmounted
    // and deleted.
    if (flushGate) flushGate->close();
    if (!unmounted && volume != nullptr) {
        // DokanMain never served the volume (or ended without Unmounted): the adapter is
        // unmounted first, so a writable volume is flushed and marked clean again.
        if (openFileTable != nullptr) openFileTable->dropAll();
        (void)volume->unmount();
    }
    // The table goes before the volume, so the record of open files never outlives the volume it
    // refers to.
    delete openFileTable;
    delete volume;
    // Closed last: a waiter released by this finds the volume already unmounted and deleted. It
    // also ends the wait when DokanMain fails before Mounted is called.
    if (mountedEvent) mountedEvent->close();
}

// The gate only borrows the volume. Whoever deletes the volume must call close() first, as the
// context's destructor does.
void CVolumeFlushGate::open(CTarnVolume* volume) {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_pVolume = volume;
}

// Blocks while a flush is running, since flush() holds the same lock throughout. Once this
// returns, the gate no longer touches the volume.
void CVolumeFlushGate::close() {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_pVolume = nullptr;
}

NTSTATUS CVolumeFlushGate::flush() {
    std::lock_guard<std::mutex> hold(m_Lock);
    // A closed gate, a read-only volume and a volume without a root have nothing to write back, so
    // they count as success and not as errors.
    if (m_pVolume == nullptr || m_pVolume->isReadOnly() || m_pVolume->root() == nullptr) return STATUS_SUCCESS;
    // The flush of the root writes back the whole volume and flushes the device, as a
    // program's fsync does.
    return m_pVolume->flush(m_pVolume->root());
}

// Fills the vector with one fixed descriptor: Everyone as owner and group, and a single entry
// granting Everyone access. It fails only for a null pointer.
bool createDefaultSecurityDescriptor(std::vector<u8>* descriptor) {
    CFunctionTrace trace("createDefaultSecurityDescriptor", 0, LOG_B_SERVICE);
    if (descriptor == nullptr) return false;
    // The offsets work out as DACL at 20, owner at 20 + 28 = 48, group at 48 + 12 = 60, and 72
    // bytes in total.
    const u32 daclAt = kHeaderSize;
    const u32 ownerAt = daclAt + kAclSize;
    const u32 groupAt = ownerAt + sizeof kEveryoneSid;
    std::vector<u8> out(groupAt + sizeof kEveryoneSid, 0);
    // The vector starts out zeroed, so the reserved bytes that are not written below are already
    // 0.
    out[0] = kSdRevision;
    put16(out, 2, kSeDaclPresent | kSeSelfRelative);
    put32(out, 4, ownerAt);
    put32(out, 8, groupAt);
    put32(out, 12, 0);  // no SACL
    put32(out, 16, daclAt);
    // The ACL header, then its one access-allowed entry for Everyone.
    out[daclAt] = kAclRevision;
    put16(out, daclAt + 2, kAclSize);
    put16(out, daclAt + 4, 1);
    // The entry starts right after the 8-byte ACL header, at offset 28; its SID follows 8 bytes
    // later, at 36.
    const u32 aceAt = daclAt + 8;
    out[aceAt] = kAccessAllowedAceType;
    out[aceAt + 1] = 0;  // no inheritance
    put16(out, aceAt + 2, kAceSize);
    put32(out, aceAt + 4, kEveryoneAccess);
    std::memcpy(&out[aceAt + 8], kEveryoneSid, sizeof kEveryoneSid);
    std::memcpy(&out[ownerAt], kEveryoneSid, sizeof kEveryoneSid);
    std::memcpy(&out[groupAt], kEveryoneSid, sizeof kEveryoneSid);
    *descriptor = std::move(out);
    return true;
}

// The result points into the context: GlobalContext holds its address and MountPoint its string's
// buffer. The context must therefore outlive the options, and its mountPoint must not change
// meanwhile.
DOKAN_OPTIONS mountOptions(MountContext* context) {
    // Value-initialised, so fields not set below are zero.
    DOKAN_OPTIONS options{};
    options.Version = DOKAN_VERSION;
    options.ThreadCount = 1;
    options.Options = 0;
    options.GlobalContext = reinterpret_cast<uintptr_t>(context);
    options.MountPoint = context != nullptr ? context->mountPoint.c_str() : nullptr;
    options.Timeout = kTimeoutMs;
    return options;
}

const DOKAN_OPERATIONS& mountOperations() { return kOperations; }

// Takes over the caller's device on every path, including failures, so the caller must not release
// it afterwards. On success *context owns the volume and is meant for tarn_thread, which deletes
// it.
u32 initFileSystem(const std::u16string& mountPoint, std::shared_ptr<CMountedEvent> mountedEvent,
                   const OwnerMode& owner, api::IDeviceRWBlock* device, MountContext** context,
                   u32* outFlags) {
    CFunctionTrace trace("initFileSystem", 0, LOG_B_SERVICE);
    u32 flags = 0;
    // The outputs are reset before any check, so a caller that ignores the result never sees a
    // stale context or old flags.
    if (context != nullptr) *context = nullptr;
    if (outFlags != nullptr) *outFlags = 0;
    if (device == nullptr || mountPoint.empty() || context == nullptr) {
        // The device is released by hand here and after a manager failure; from the mount call on,
        // this function no longer does so.
        if (device != nullptr) device->Release();
        return MOUNTER_STATUS_NO_DEVICE;
    }
    api::IMemoryManager* memory = CTARNMemoryManager::instance();
    api::ITime* time = CTARNTimeManager::instance();
    api::IStringManager* strings = CTARNStringManager::instance();
    api::ILog* log = CTARNLogManager::instance();
    // The log is left out of the test on purpose of the condition: a missing log does not stop a
    // mount, a missing memory, time or string manager does.
    if (memory == nullptr || time == nullptr || strings == nullptr) {
        CLogger::instance()->log(0, 0, LOG_B_ERROR, "Can not create tarn managers\n");
        device->Release();
        return MOUNTER_STATUS_FAILED;
    }
    // Sequential reads of a mounted volume are read ahead: a raw disk has no read-ahead of
    // its own.
    device = CReadAheadDevice::wrap(device);
    CTarnVolume* volume = CTarnVolume::mount(memory, strings, time, log, device, nullptr, owner,
                                             device->IsReadOnly() ? 1 : 0, &flags);
    // Passed on before the result is checked, so the caller gets the flags of a failed mount too.
    if (outFlags != nullptr) *outFlags = flags;
    if (volume == nullptr) {
        logError(TARN_THREAD_ERROR(835) "Mounting failed\n");
        // The flags tell an unsupported volume apart from other failures, and the caller gets a
        // separate code for it.
        return (flags & TARN::LEDRA2_FLAGS_UNSUPPORTED) != 0 ? MOUNTER_STATUS_UNSUPPORTED : MOUNTER_STATUS_FAILED;
    }
    auto* table = new (std::nothrow) OpenFileTable();
    auto* made = table != nullptr ? new (std::nothrow) MountContext(mountPoint, table, volume, mountedEvent)
                                  : nullptr;
    // No context has taken ownership, so the table and the volume are cleaned up by hand, with the
    // unmount before the delete as in the context's destructor.
    if (made == nullptr) {
        delete table;
        (void)volume->unmount();
        delete volume;
        return MOUNTER_STATUS_FAILED;
    }
    // A missing descriptor does not fail the mount. Left empty, it makes MirrorGetFileSecurity
    // answer STATUS_INVALID_PARAMETER.
    if (!createDefaultSecurityDescriptor(&made->securityDescriptor)) made->securityDescriptor.clear();
    *context = made;
    return MOUNTER_STATUS_OK;
}

// Runs the mount from start to end and takes ownership of the context, which must not be used by
// the caller afterwards. The return value is the service's result code.
u32 tarn_thread(MountContext* context) {
    CFunctionTrace trace("tarn_thread", 0, LOG_B_SERVICE);
    if (context == nullptr) return kNoContext;
    DOKAN_OPTIONS options = mountOptions(context);
    // DokanMain takes a non-const pointer, so it is given a local copy of the constant table.
    DOKAN_OPERATIONS operations = kOperations;
    CLogger::instance()->logW(0, 0, LOG_B_SERVICE, u"The volume will be mounted on %s:\n",
                              context->mountPoint.c_str());
    // A driver that takes the Linux table reads the listings' allocated sizes.
    if (DokanSetLinuxOperations(&options, &kLinuxOperations) && context->volume != nullptr)
        context->volume->setListedAllocation(true);
    // DokanMain returns only when the volume is no longer served or could not be mounted. The
    // callbacks use the context, options and operations until then, so all three have to stay
    // alive across this call.
    u32 code = exitCodeOf(DokanMain(&options, &operations));
    (void)DokanSetLinuxOperations(&options, nullptr);
    // If Unmounted did not run or failed, this is where the volume is unmounted; the result code
    // was already taken from DokanMain and does not reflect it.
    delete context;
    return code;
}

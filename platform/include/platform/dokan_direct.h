// The direct driver: calls a file system's Dokan callbacks in-process, request by request,
// as the Dokan driver would for Windows requests on handles. Tests use it for what FUSE
// cannot express (share modes and sharing violations, several handles on one file,
// delete-on-close, paging I/O, listing patterns, the security query); the FUSE driver
// stands on it, so both call the callbacks through the same code.
//
// A handle lives from a successful ZwCreateFile to its CloseFile. Each request gets a
// fresh DOKAN_FILE_INFO carrying the handle's Context, IsDirectory and DeleteOnClose and
// the request's own flags; what the callback leaves in Context and IsDirectory is kept
// for the handle's later requests. After Cleanup only paging reads and writes and
// CloseFile are accepted (STATUS_FILE_CLOSED otherwise); after CloseFile nothing
// (STATUS_INVALID_HANDLE). Requests on one handle may come from several threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dokan.h"

namespace dokan {

// What a create request asks: by default an open of an existing file or directory for
// reading that shares everything.
struct CreateRequest {
    ACCESS_MASK desiredAccess = FILE_GENERIC_READ;
    ULONG fileAttributes = FILE_ATTRIBUTE_NORMAL;
    ULONG shareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    ULONG createDisposition = FILE_OPEN;
    ULONG createOptions = 0;
};

// Flags of one read or write.
struct IoFlags {
    bool pagingIo = false;
    bool writeToEndOfFile = false;
    bool synchronousIo = false;
    bool nocache = false;
};

// The answer of a volume information query: the two name buffers as the callback left
// them (filled with 0xFFFF before the call, so a missing terminator shows).
struct VolumeInformation {
    std::vector<WCHAR> name;
    std::vector<WCHAR> fileSystemName;
    DWORD serialNumber = 0;
    DWORD maximumComponentLength = 0;
    DWORD fileSystemFlags = 0;
};

// The text of a buffer up to its terminator, or the whole buffer when it has none.
std::u16string BufferText(const std::vector<WCHAR>& buffer);

// The name of a listed entry, up to its terminator inside cFileName.
std::u16string EntryName(const WIN32_FIND_DATAW& entry);

// Whether a name matches a listing pattern the way Windows filters a listing when the
// file system leaves it to the driver: "*" and "<" any run of characters, "?" and ">"
// one character, the double quote a ".", letters compared without case.
bool IsNameInExpression(std::u16string_view pattern, std::u16string_view name);

class CDirectDriver;

class CHandle {
public:
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    // Cleanup and CloseFile, when they have not been called.
    ~CHandle();

    NTSTATUS Read(void* buffer, DWORD length, DWORD& done, LONGLONG offset, IoFlags flags = {});
    NTSTATUS Write(const void* buffer, DWORD length, DWORD& done, LONGLONG offset,
                   IoFlags flags = {});
    NTSTATUS Flush();
    NTSTATUS GetInformation(BY_HANDLE_FILE_INFORMATION& information);
    // The same with the file's allocated bytes, through the Linux table's
    // GetFileInformationEx; without it, allocated is left as it is.
    NTSTATUS GetInformation(BY_HANDLE_FILE_INFORMATION& information, ULONGLONG& allocated);
    // FindFiles; without that slot FindFilesWithPattern with "*".
    NTSTATUS FindFiles(std::vector<WIN32_FIND_DATAW>& entries);
    // FindFilesWithPattern; without that slot FindFiles, filtered by IsNameInExpression.
    NTSTATUS Find(std::u16string_view pattern, std::vector<WIN32_FIND_DATAW>& entries);
    // The same, each entry handed to each as the callback fills it in, none kept: a
    // listing of a large directory needs no room for all of its records.
    NTSTATUS Find(std::u16string_view pattern, const std::function<void(const WIN32_FIND_DATAW&)>& each);
    // Every entry by name and kind alone (the other fields zero), through the Linux
    // table's FindNames; without it, FindFiles. False in names when the records came whole.
    NTSTATUS FindNames(const std::function<void(const WIN32_FIND_DATAW&)>& each, bool& namesOnly);
    NTSTATUS SetAttributes(DWORD attributes);
    NTSTATUS SetTime(const FILETIME* creation, const FILETIME* lastAccess,
                     const FILETIME* lastWrite);
    // The delete disposition: DeleteFile, or DeleteDirectory for a directory handle; when
    // the callback allows it the handle is marked DeleteOnClose. With posix the handle
    // asks POSIX semantics (PosixDelete): its close removes the name even while other
    // handles keep the file open.
    NTSTATUS Delete(bool posix = false);
    // MoveFile; on success the handle carries the new name. With posix the request asks
    // POSIX semantics (PosixDelete set on it): a replaced target that other handles hold
    // open loses its name at once and lives on for them.
    NTSTATUS Move(std::u16string_view newName, bool replaceIfExisting, bool posix = false);
    NTSTATUS SetEndOfFile(LONGLONG length);
    NTSTATUS SetAllocationSize(LONGLONG length);
    NTSTATUS Lock(LONGLONG offset, LONGLONG length);
    NTSTATUS Unlock(LONGLONG offset, LONGLONG length);
    NTSTATUS GetDiskFreeSpace(ULONGLONG& freeBytesAvailable, ULONGLONG& totalBytes,
                              ULONGLONG& totalFreeBytes);
    // Buffer sizes in units, as the query's caller gives them.
    NTSTATUS GetVolumeInformation(VolumeInformation& information, DWORD nameSize = MAX_PATH + 1,
                                  DWORD fileSystemNameSize = MAX_PATH + 1);
    // The buffer's size is the length asked for; an empty buffer is passed as null.
    NTSTATUS GetSecurity(SECURITY_INFORMATION what, std::vector<unsigned char>& buffer,
                         ULONG& lengthNeeded);
    // The last user handle is gone (Cleanup), then the object (CloseFile).
    NTSTATUS Cleanup();
    NTSTATUS Close();

    std::u16string Name() const;
    // The handle's file information as the next request would get it.
    DOKAN_FILE_INFO Info() const;

private:
    friend class CDirectDriver;
    CHandle(CDirectDriver& driver, std::u16string_view name, const DOKAN_FILE_INFO& info);

    // The file information of one request, or a failure when the handle takes no more
    // requests of this kind.
    NTSTATUS Begin(DOKAN_FILE_INFO& info, std::u16string& name, IoFlags flags = {},
                   bool afterCleanup = false);
    // Keeps what the callback left in the file information.
    void End(const DOKAN_FILE_INFO& info);
    // One request: Begin, the call (null slot: STATUS_NOT_IMPLEMENTED), End.
    template <typename Call>
    NTSTATUS Request(bool provided, IoFlags flags, bool afterCleanup, Call&& call);
    NTSTATUS List(std::u16string_view pattern, bool withPattern,
                  const std::function<void(const WIN32_FIND_DATAW&)>& each);

    CDirectDriver& m_Driver;
    mutable std::mutex m_Lock;
    std::u16string m_Name;
    DOKAN_FILE_INFO m_Info;
    bool m_CleanedUp = false;
    bool m_Closed = false;
};

class CDirectDriver {
public:
    // Both records must outlive the driver; the options are what every request's file
    // information points to.
    CDirectDriver(DOKAN_OPTIONS& options, const DOKAN_OPERATIONS& operations);

    // ZwCreateFile; on success handle receives the open handle, on failure it is reset.
    NTSTATUS Open(std::u16string_view name, const CreateRequest& request,
                  std::unique_ptr<CHandle>& handle);
    NTSTATUS Mounted();
    NTSTATUS Unmounted();

    // The file system's Linux table (null: none).
    void SetLinuxOperations(const DOKAN_LINUX_OPERATIONS* operations) {
        m_Linux = operations != nullptr ? *operations : DOKAN_LINUX_OPERATIONS{};
    }
    const DOKAN_LINUX_OPERATIONS& LinuxOperations() const { return m_Linux; }
    const DOKAN_OPERATIONS& Operations() const { return m_Operations; }
    DOKAN_OPTIONS& Options() const { return m_Options; }

private:
    DOKAN_FILE_INFO VolumeRequest() const;

    DOKAN_OPTIONS& m_Options;
    DOKAN_OPERATIONS m_Operations;
    DOKAN_LINUX_OPERATIONS m_Linux{};
    ULONG m_ProcessId;  // this process: every request is made from it
};

}  // namespace dokan

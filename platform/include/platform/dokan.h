// The Dokan user-mode file-system interface, as the service uses it: the options record,
// the table of 25 callbacks, the per-handle file information, the find-data and
// by-handle information records, DokanMain and DokanRemoveMountPoint.
//
// A file system hands DokanMain its options and callbacks; DokanMain mounts the volume,
// turns each request on it into the callbacks that Windows would cause (ZwCreateFile,
// the operation, Cleanup when the last user handle goes, CloseFile when the object goes)
// and returns when the volume is unmounted. Every callback returns an NTSTATUS and gets
// the file information of its handle last. Here the volume is served through FUSE
// (platform/dokan/fuse.cpp); platform/dokan_direct.h calls the same callbacks in-process.
//
// Names and paths are 16-bit strings below the volume root: "\\" is the root,
// "\\dir\\file" a file in a folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ntstatus.h"

// The calling convention of the library's calls and of the callbacks it makes: __stdcall
// on 32-bit x86 Windows, the one convention of the platform everywhere else. Every
// callback of a file system and every FillFindData function is declared with it, so that
// a 32-bit build cannot hand the library a function of the wrong convention.
#if defined(_WIN32) && defined(__i386__)
#define DOKAN_CALLBACK __attribute__((stdcall))
#else
#define DOKAN_CALLBACK
#endif

// Windows base types of the interface (LONG and ULONG are 32 bits, as on Windows).
using BOOL = std::int32_t;
using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using ULONG64 = std::uint64_t;
using WCHAR = char16_t;
using LPCWSTR = const char16_t*;
using LPWSTR = char16_t*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using PULONG = ULONG*;
using PULONGLONG = ULONGLONG*;
using ACCESS_MASK = DWORD;
using SECURITY_INFORMATION = DWORD;
using PSECURITY_INFORMATION = SECURITY_INFORMATION*;
using PSECURITY_DESCRIPTOR = void*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr DWORD MAX_PATH = 260;

// Access rights (specific rights, as the I/O manager hands them down).
constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_ADD_FILE = 0x0002;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
constexpr ACCESS_MASK FILE_ADD_SUBDIRECTORY = 0x0004;
constexpr ACCESS_MASK FILE_READ_EA = 0x0008;
constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
constexpr ACCESS_MASK FILE_TRAVERSE = 0x0020;
constexpr ACCESS_MASK FILE_DELETE_CHILD = 0x0040;
constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;
constexpr ACCESS_MASK FILE_GENERIC_READ = 0x00120089;
constexpr ACCESS_MASK FILE_GENERIC_WRITE = 0x00120116;
constexpr ACCESS_MASK FILE_GENERIC_EXECUTE = 0x001200A0;

// Share access.
constexpr ULONG FILE_SHARE_READ = 0x1;
constexpr ULONG FILE_SHARE_WRITE = 0x2;
constexpr ULONG FILE_SHARE_DELETE = 0x4;

// Create dispositions.
constexpr ULONG FILE_SUPERSEDE = 0;
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_CREATE = 2;
constexpr ULONG FILE_OPEN_IF = 3;
constexpr ULONG FILE_OVERWRITE = 4;
constexpr ULONG FILE_OVERWRITE_IF = 5;

// Create options.
constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
constexpr ULONG FILE_WRITE_THROUGH = 0x00000002;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr ULONG FILE_DELETE_ON_CLOSE = 0x00001000;
constexpr ULONG FILE_OPEN_BY_FILE_ID = 0x00002000;
constexpr ULONG FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000;

// File attributes.
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// File-system flags of the volume information.
constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
constexpr DWORD FILE_UNICODE_ON_DISK = 0x00000004;
constexpr DWORD FILE_SUPPORTS_REMOTE_STORAGE = 0x00000100;
constexpr DWORD FILE_READ_ONLY_VOLUME = 0x00080000;

// Parts of a security descriptor a query asks for.
constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;

// 100-nanosecond units since 1601-01-01 UTC, in two halves.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    // Unused by Windows. The file systems here leave the entry's link count in it, which
    // the FUSE stand-in shows in its listings (0: not known).
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
static_assert(sizeof(WIN32_FIND_DATAW) == 592);
static_assert(offsetof(WIN32_FIND_DATAW, cFileName) == 44);
using PWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;

struct WIN32_FIND_STREAM_DATA {
    LONGLONG StreamSize;
    WCHAR cStreamName[MAX_PATH + 36];
};
using PWIN32_FIND_STREAM_DATA = WIN32_FIND_STREAM_DATA*;

// DokanMain results.
constexpr int DOKAN_SUCCESS = 0;
constexpr int DOKAN_ERROR = -1;
constexpr int DOKAN_DRIVE_LETTER_ERROR = -2;
constexpr int DOKAN_DRIVER_INSTALL_ERROR = -3;
constexpr int DOKAN_START_ERROR = -4;
constexpr int DOKAN_MOUNT_ERROR = -5;
constexpr int DOKAN_MOUNT_POINT_ERROR = -6;

// The interface version this library implements.
constexpr USHORT DOKAN_VERSION = 800;

struct DOKAN_OPTIONS {
    USHORT Version;        // DOKAN_VERSION
    USHORT ThreadCount;    // callback threads; 0 lets the library choose
    ULONG Options;         // option bits; none are defined here
    ULONG64 GlobalContext; // the file system's own value, free for its use
    LPCWSTR MountPoint;    // "X:\\", "X:\\folder\\below" or a Linux folder path
    ULONG Timeout;         // milliseconds a request may take; not enforced here
};
using PDOKAN_OPTIONS = DOKAN_OPTIONS*;

// One per request, built from the handle the request is on.
struct DOKAN_FILE_INFO {
    ULONG64 Context;             // the file system's per-handle value; set by ZwCreateFile
    ULONG64 DokanContext;        // the library's own
    PDOKAN_OPTIONS DokanOptions; // the options given to DokanMain
    ULONG ProcessId;             // the process that made the request
    UCHAR IsDirectory;           // set by ZwCreateFile when it opened a directory
    UCHAR DeleteOnClose;         // the handle is to delete its file at Cleanup
    UCHAR PagingIo;              // a paging read or write: it must not change the file size
    UCHAR SynchronousIo;
    UCHAR Nocache;
    UCHAR WriteToEndOfFile;      // the write goes to the end of the file, whatever its offset
    // Set with DeleteOnClose when the delete disposition asked POSIX semantics (as
    // FILE_DISPOSITION_POSIX_SEMANTICS does): the name goes when this handle is closed,
    // while the other handles keep the file until the last of them closes. Set on a
    // MoveFile request, the rename asks POSIX semantics (FILE_RENAME_POSIX_SEMANTICS): a
    // target that is open is replaced all the same, its handles keeping the file.
    UCHAR PosixDelete;
};
using PDOKAN_FILE_INFO = DOKAN_FILE_INFO*;

// The access state of a create request.
struct DOKAN_IO_SECURITY_CONTEXT {
    PSECURITY_DESCRIPTOR SecurityDescriptor; // for a new file; null: the default
    ACCESS_MASK DesiredAccess;
};
using PDOKAN_IO_SECURITY_CONTEXT = DOKAN_IO_SECURITY_CONTEXT*;

// Adds one entry to a listing; 0, or 1 when the listing buffer is full.
using PFillFindData = int(DOKAN_CALLBACK*)(PWIN32_FIND_DATAW, PDOKAN_FILE_INFO);
using PFillFindStreamData = int(DOKAN_CALLBACK*)(PWIN32_FIND_STREAM_DATA, PDOKAN_FILE_INFO);

// The callback table, in slot order; a null slot is not provided.
struct DOKAN_OPERATIONS {
    NTSTATUS(DOKAN_CALLBACK* ZwCreateFile)(LPCWSTR FileName, PDOKAN_IO_SECURITY_CONTEXT SecurityContext,
                             ACCESS_MASK DesiredAccess, ULONG FileAttributes, ULONG ShareAccess,
                             ULONG CreateDisposition, ULONG CreateOptions,
                             PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* Cleanup)(LPCWSTR FileName, PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* CloseFile)(LPCWSTR FileName, PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* ReadFile)(LPCWSTR FileName, LPVOID Buffer, DWORD BufferLength, LPDWORD ReadLength,
                         LONGLONG Offset, PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* WriteFile)(LPCWSTR FileName, LPCVOID Buffer, DWORD NumberOfBytesToWrite,
                          LPDWORD NumberOfBytesWritten, LONGLONG Offset,
                          PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* FlushFileBuffers)(LPCWSTR FileName, PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* GetFileInformation)(LPCWSTR FileName, LPBY_HANDLE_FILE_INFORMATION Buffer,
                                   PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* FindFiles)(LPCWSTR PathName, PFillFindData FillFindData,
                          PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* FindFilesWithPattern)(LPCWSTR PathName, LPCWSTR SearchPattern,
                                     PFillFindData FillFindData, PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* SetFileAttributes)(LPCWSTR FileName, DWORD FileAttributes,
                                  PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* SetFileTime)(LPCWSTR FileName, const FILETIME* CreationTime,
                            const FILETIME* LastAccessTime, const FILETIME* LastWriteTime,
                            PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* DeleteFile)(LPCWSTR FileName, PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* DeleteDirectory)(LPCWSTR FileName, PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* MoveFile)(LPCWSTR FileName, LPCWSTR NewFileName, BOOL ReplaceIfExisting,
                         PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* SetEndOfFile)(LPCWSTR FileName, LONGLONG ByteOffset, PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* SetAllocationSize)(LPCWSTR FileName, LONGLONG AllocSize,
                                  PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* LockFile)(LPCWSTR FileName, LONGLONG ByteOffset, LONGLONG Length,
                         PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* UnlockFile)(LPCWSTR FileName, LONGLONG ByteOffset, LONGLONG Length,
                           PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* GetDiskFreeSpace)(PULONGLONG FreeBytesAvailable, PULONGLONG TotalNumberOfBytes,
                                 PULONGLONG TotalNumberOfFreeBytes, PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* GetVolumeInformation)(LPWSTR VolumeNameBuffer, DWORD VolumeNameSize,
                                     LPDWORD VolumeSerialNumber, LPDWORD MaximumComponentLength,
                                     LPDWORD FileSystemFlags, LPWSTR FileSystemNameBuffer,
                                     DWORD FileSystemNameSize, PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* Mounted)(PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* Unmounted)(PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* GetFileSecurity)(LPCWSTR FileName, PSECURITY_INFORMATION SecurityInformation,
                                PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG BufferLength,
                                PULONG LengthNeeded, PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* SetFileSecurity)(LPCWSTR FileName, PSECURITY_INFORMATION SecurityInformation,
                                PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG BufferLength,
                                PDOKAN_FILE_INFO DokanFileInfo);
    NTSTATUS(DOKAN_CALLBACK* FindStreams)(LPCWSTR FileName, PFillFindStreamData FillFindStreamData,
                            PDOKAN_FILE_INFO DokanFileInfo);
};
static_assert(sizeof(DOKAN_OPERATIONS) == 25 * sizeof(void*));
using PDOKAN_OPERATIONS = DOKAN_OPERATIONS*;

// Linux's requests beyond Windows': a table that a file system may give the driver for
// the DokanMain call with the same options record (DokanSetLinuxOperations, before
// DokanMain). Windows' Dokan has no such requests (it makes an allocation size up from
// the file size), and the Windows build takes no table.
struct DOKAN_LINUX_OPERATIONS {
    // GetFileInformation, and the bytes the file takes on its volume: its allocated blocks
    // as the file system counts them, metadata blocks included (Linux's st_blocks).
    NTSTATUS (*GetFileInformationEx)(LPCWSTR FileName, LPBY_HANDLE_FILE_INFORMATION Buffer,
                                     PULONGLONG AllocatedBytes, PDOKAN_FILE_INFO DokanFileInfo);
    // TRUE: listed entries carry their allocated size in 512-byte units in dwReserved0
    // (0xFFFFFFFF: that many or more, asked for by name then).
    BOOL ListedAllocation;
    // FindFiles by names alone: each record carries its name and, for a directory,
    // FILE_ATTRIBUTE_DIRECTORY; its other fields are zero. Linux's plain listings need no
    // more, and the file system then reads no file's own record (null: FindFiles).
    NTSTATUS (*FindNames)(LPCWSTR FileName, PFillFindData FillFindData, PDOKAN_FILE_INFO DokanFileInfo);
};

// Gives the driver the table for the DokanMain call with these options (null takes it
// back). TRUE when the driver of this build uses it.
BOOL DokanSetLinuxOperations(PDOKAN_OPTIONS DokanOptions, const DOKAN_LINUX_OPERATIONS* Operations);

// Mounts the volume at the options' mount point and serves it until it is unmounted;
// returns DOKAN_SUCCESS after the Unmounted callback, or one of the DOKAN_*_ERROR codes
// when the volume could not be mounted (then no callback has been called).
int DokanMain(PDOKAN_OPTIONS DokanOptions, PDOKAN_OPERATIONS DokanOperations);

// Starts the unmount of the volume that DokanMain serves at the mount point; its
// DokanMain returns once the last callback is done. FALSE when no volume of this
// process is mounted there or the unmount is refused.
BOOL DokanRemoveMountPoint(LPCWSTR MountPoint);

// Gives back what the library holds for the process, once no volume is mounted and none
// is to be (the service's stop calls it); a later DokanMain prepares the library again.
// Nothing to give back on Linux.
void DokanShutdown();

// The system service of the driver that DokanMain needs running, by the library this
// process uses: "Dokan2" for a 2.x library, "Dokan1" for 1.x, "Dokan" for the older one
// (and when there is none: the service is then never found, as no driver is installed).
// On Linux "Dokan", which the machine's service manager answers for FUSE.
std::u16string DokanDriverServiceName();

// The control device of that driver, which the service "DokanMounter" opens: "\\.\Dokan_2"
// for a 2.x library, "\\.\Dokan_1" for 1.x, "\\.\Dokan" for the older one and when there
// is none. On Linux "\\.\Dokan" (the machine has one control pipe, whatever the name).
std::u16string DokanControlDeviceName();

namespace dokan {

// The folder a mount point names on this machine: "X:", "X:\\" or "X:\\a\\b" (any letter
// case) is <machineRoot>/drives/X or <machineRoot>/drives/X/a/b; a path that begins with
// "/" is that Linux folder itself. Returns DOKAN_SUCCESS, DOKAN_DRIVE_LETTER_ERROR for a
// letter that is not A to Z, or DOKAN_MOUNT_POINT_ERROR for any other form (an empty
// component, ".", "..", a character no Windows name may hold, no machine root).
int MountPointPath(std::u16string_view mountPoint, std::string_view machineRoot,
                   std::string& path);

// The errno value (positive) that the FUSE driver answers for a callback result; 0 for
// every success status.
int NtStatusToErrno(NTSTATUS status);

}  // namespace dokan

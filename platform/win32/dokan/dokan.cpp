// The Dokan library on Windows, loaded at run time: DokanMain and DokanRemoveMountPoint
// are the library's own, found in "dokan.dll" (of the application's folder or the
// system's) with its version calls. A library that is missing, lacks a call or is older
// than the interface version the service was written for counts as a missing driver:
// DokanMain fails with DOKAN_DRIVER_INSTALL_ERROR before any callback, and
// DokanRemoveMountPoint finds nothing to remove.
//
// The file system's callbacks reach the library through a table of our own that forwards
// each call: the library's per-request file information is ours in layout, but its byte
// after WriteToEndOfFile is padding there, so the forwarder clears PosixDelete (a delete
// through Dokan never asks POSIX semantics), and it hands the file system the options
// record the file system gave DokanMain.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <tuple>

#include "../library.h"
#include "platform/dokan.h"

// The records as the library lays them out on 64-bit Windows.
static_assert(sizeof(void*) == 8, "the Windows build is 64-bit");
static_assert(sizeof(DOKAN_OPTIONS) == 32);
static_assert(offsetof(DOKAN_OPTIONS, Version) == 0);
static_assert(offsetof(DOKAN_OPTIONS, ThreadCount) == 2);
static_assert(offsetof(DOKAN_OPTIONS, Options) == 4);
static_assert(offsetof(DOKAN_OPTIONS, GlobalContext) == 8);
static_assert(offsetof(DOKAN_OPTIONS, MountPoint) == 16);
static_assert(offsetof(DOKAN_OPTIONS, Timeout) == 24);
static_assert(sizeof(DOKAN_FILE_INFO) == 40);
static_assert(offsetof(DOKAN_FILE_INFO, Context) == 0);
static_assert(offsetof(DOKAN_FILE_INFO, DokanContext) == 8);
static_assert(offsetof(DOKAN_FILE_INFO, DokanOptions) == 16);
static_assert(offsetof(DOKAN_FILE_INFO, ProcessId) == 24);
static_assert(offsetof(DOKAN_FILE_INFO, IsDirectory) == 28);
static_assert(offsetof(DOKAN_FILE_INFO, DeleteOnClose) == 29);
static_assert(offsetof(DOKAN_FILE_INFO, PagingIo) == 30);
static_assert(offsetof(DOKAN_FILE_INFO, SynchronousIo) == 31);
static_assert(offsetof(DOKAN_FILE_INFO, Nocache) == 32);
static_assert(offsetof(DOKAN_FILE_INFO, WriteToEndOfFile) == 33);
static_assert(offsetof(DOKAN_FILE_INFO, PosixDelete) == 34);
static_assert(sizeof(DOKAN_IO_SECURITY_CONTEXT) == 16);
static_assert(offsetof(DOKAN_IO_SECURITY_CONTEXT, DesiredAccess) == 8);
static_assert(sizeof(DOKAN_OPERATIONS) == 25 * 8);
static_assert(offsetof(DOKAN_OPERATIONS, ZwCreateFile) == 0 * 8);
static_assert(offsetof(DOKAN_OPERATIONS, CloseFile) == 2 * 8);
static_assert(offsetof(DOKAN_OPERATIONS, FindFilesWithPattern) == 8 * 8);
static_assert(offsetof(DOKAN_OPERATIONS, SetAllocationSize) == 15 * 8);
static_assert(offsetof(DOKAN_OPERATIONS, GetDiskFreeSpace) == 18 * 8);
static_assert(offsetof(DOKAN_OPERATIONS, Mounted) == 20 * 8);
static_assert(offsetof(DOKAN_OPERATIONS, GetFileSecurity) == 22 * 8);
static_assert(offsetof(DOKAN_OPERATIONS, FindStreams) == 24 * 8);
static_assert(sizeof(FILETIME) == 8);
static_assert(sizeof(WIN32_FIND_DATAW) == 592);
static_assert(offsetof(WIN32_FIND_DATAW, nFileSizeHigh) == 28);
static_assert(offsetof(WIN32_FIND_DATAW, cAlternateFileName) == 564);
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);
static_assert(offsetof(BY_HANDLE_FILE_INFORMATION, dwVolumeSerialNumber) == 28);
static_assert(offsetof(BY_HANDLE_FILE_INFORMATION, nFileIndexLow) == 48);
static_assert(sizeof(WIN32_FIND_STREAM_DATA) == 8 + (MAX_PATH + 36) * 2);

namespace {

using MainCall = int (*)(PDOKAN_OPTIONS, PDOKAN_OPERATIONS);
using RemoveCall = BOOL (*)(LPCWSTR);
using VersionCall = ULONG (*)();

struct Library {
    MainCall main = nullptr;
    RemoveCall remove = nullptr;
    ULONG version = 0;
    ULONG driverVersion = 0;
};

// The library, looked for once.
const Library* Loaded() {
    static std::once_flag once;
    static Library library;
    static bool usable = false;
    std::call_once(once, [] {
        void* module = platform::win32::LoadSystemLibrary(u"dokan.dll");
        if (module == nullptr) return;
        library.main = reinterpret_cast<MainCall>(platform::win32::LibraryProcedure(module, "DokanMain"));
        library.remove =
            reinterpret_cast<RemoveCall>(platform::win32::LibraryProcedure(module, "DokanRemoveMountPoint"));
        auto version = reinterpret_cast<VersionCall>(platform::win32::LibraryProcedure(module, "DokanVersion"));
        auto driver = reinterpret_cast<VersionCall>(platform::win32::LibraryProcedure(module, "DokanDriverVersion"));
        if (library.main == nullptr || library.remove == nullptr || version == nullptr || driver == nullptr) return;
        library.version = version();
        library.driverVersion = driver();
        usable = library.version >= DOKAN_VERSION;
    });
    return usable ? &library : nullptr;
}

// What one DokanMain call gave, reached by the forwarders through the options record the
// library was given (its GlobalContext).
struct Binding {
    PDOKAN_OPTIONS options = nullptr;  // the file system's
    DOKAN_OPERATIONS operations = {};  // the file system's
    DOKAN_OPTIONS forLibrary = {};
};

template <typename Slot>
struct Forward;

template <typename... Arguments>
struct Forward<NTSTATUS (*)(Arguments...)> {
    template <NTSTATUS (*DOKAN_OPERATIONS::*Member)(Arguments...)>
    static NTSTATUS Call(Arguments... arguments) {
        PDOKAN_FILE_INFO info = std::get<sizeof...(Arguments) - 1>(std::tie(arguments...));
        if (info == nullptr || info->DokanOptions == nullptr) return STATUS_INVALID_PARAMETER;
        PDOKAN_OPTIONS library = info->DokanOptions;
        auto* binding = reinterpret_cast<Binding*>(static_cast<std::uintptr_t>(library->GlobalContext));
        info->PosixDelete = 0;
        info->DokanOptions = binding->options;
        NTSTATUS status = (binding->operations.*Member)(arguments...);
        info->DokanOptions = library;
        return status;
    }
};

// The slot of the table given to the library: the forwarder, or null for a slot the file
// system leaves empty.
#define LEDRA_FORWARD(slot)                                                                               \
    table.slot = binding.operations.slot == nullptr                                                       \
                     ? nullptr                                                                            \
                     : &Forward<decltype(DOKAN_OPERATIONS::slot)>::template Call<&DOKAN_OPERATIONS::slot>

void Fill(Binding& binding, DOKAN_OPERATIONS& table) {
    LEDRA_FORWARD(ZwCreateFile);
    LEDRA_FORWARD(Cleanup);
    LEDRA_FORWARD(CloseFile);
    LEDRA_FORWARD(ReadFile);
    LEDRA_FORWARD(WriteFile);
    LEDRA_FORWARD(FlushFileBuffers);
    LEDRA_FORWARD(GetFileInformation);
    LEDRA_FORWARD(FindFiles);
    LEDRA_FORWARD(FindFilesWithPattern);
    LEDRA_FORWARD(SetFileAttributes);
    LEDRA_FORWARD(SetFileTime);
    LEDRA_FORWARD(DeleteFile);
    LEDRA_FORWARD(DeleteDirectory);
    LEDRA_FORWARD(MoveFile);
    LEDRA_FORWARD(SetEndOfFile);
    LEDRA_FORWARD(SetAllocationSize);
    LEDRA_FORWARD(LockFile);
    LEDRA_FORWARD(UnlockFile);
    LEDRA_FORWARD(GetDiskFreeSpace);
    LEDRA_FORWARD(GetVolumeInformation);
    LEDRA_FORWARD(Mounted);
    LEDRA_FORWARD(Unmounted);
    LEDRA_FORWARD(GetFileSecurity);
    LEDRA_FORWARD(SetFileSecurity);
    LEDRA_FORWARD(FindStreams);
}

#undef LEDRA_FORWARD

}  // namespace

int DokanMain(PDOKAN_OPTIONS DokanOptions, PDOKAN_OPERATIONS DokanOperations) {
    if (DokanOptions == nullptr || DokanOperations == nullptr) return DOKAN_ERROR;
    const Library* library = Loaded();
    if (library == nullptr) return DOKAN_DRIVER_INSTALL_ERROR;
    Binding binding;
    binding.options = DokanOptions;
    binding.operations = *DokanOperations;
    binding.forLibrary = *DokanOptions;
    binding.forLibrary.GlobalContext = reinterpret_cast<std::uintptr_t>(&binding);
    DOKAN_OPERATIONS table = {};
    Fill(binding, table);
    // Returns once the volume is unmounted and its last callback is done.
    return library->main(&binding.forLibrary, &table);
}

BOOL DokanRemoveMountPoint(LPCWSTR MountPoint) {
    const Library* library = Loaded();
    if (library == nullptr || MountPoint == nullptr) return FALSE;
    return library->remove(MountPoint);
}

// Windows' Dokan asks nothing beyond Windows' requests: no Linux table is taken.
BOOL DokanSetLinuxOperations(PDOKAN_OPTIONS, const DOKAN_LINUX_OPERATIONS*) { return FALSE; }

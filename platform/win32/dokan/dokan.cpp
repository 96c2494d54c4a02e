// DokanMain and DokanRemoveMountPoint on Windows: the volume is served by the Dokan
// library the loader found (loader.h), and this file is the one place where the records
// of platform/dokan.h meet the records of that library's generation:
//   2.x ("dokan2.dll"): options {Version, SingleThread, Options, GlobalContext, MountPoint,
//       UNCName, Timeout, AllocationUnitSize, SectorSize, the volume's security descriptor
//       (length and 16 KiB of room)}; a file information with the library's
//       ProcessingContext after DokanOptions; Mounted(mount point, file information).
//   1.x ("dokan1.dll"): options {Version, ThreadCount, Options, GlobalContext, MountPoint,
//       UNCName, Timeout, AllocationUnitSize, SectorSize}; Mounted(file information).
//   the older "dokan.dll": the interface's own options; its file information ends after
//       WriteToEndOfFile.
// All three keep the 25 callback slots in the interface's order. The library calls a
// forwarder of this file, which builds the interface's file information from the
// library's, calls the file system's callback with it and copies back what a callback may
// set (Context, IsDirectory, DeleteOnClose); a listing's FillFindData goes back the same
// way. PosixDelete is always clear: no generation asks POSIX delete semantics. The
// library's options carry the mount's binding as their GlobalContext; the file system
// sees its own options record.
//
// A library that is missing, lacks a call or answers a version outside its generation
// counts as a missing driver: DokanMain fails with DOKAN_DRIVER_INSTALL_ERROR before any
// callback, and DokanRemoveMountPoint finds nothing to remove.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "loader.h"
#include "platform/dokan.h"

namespace {

using platform::win32::dokan::Generation;
using platform::win32::dokan::Library;

// Record layouts here depend only on pointer size, so one compile-time flag is enough to choose
// between the two expected offsets. At(24, 20), for example, is 24 where pointers take 8 bytes and
// 20 where they take 4.
constexpr bool k64 = sizeof(void*) == 8;
// A field's offset on 64-bit and on 32-bit Windows.
constexpr size_t At(size_t on64, size_t on32) { return k64 ? on64 : on32; }

// At treats everything that is not 64-bit as 32-bit, so a third pointer size has to stop the build
// here instead of quietly getting the 32-bit numbers.
static_assert(sizeof(void*) == 8 || sizeof(void*) == 4);
// 64-bit fields are 8-byte aligned inside records on both (as the library is built).
static_assert(alignof(ULONG64) == 8);

// ---- 2.x ----------------------------------------------------------------------------------

constexpr size_t kVolumeSecurityDescriptorRoom = 1024 * 16;

// The library reads this record by offset, so order and widths must stay as they are. With 8-byte
// pointers, Version takes bytes 0-1, SingleThread byte 2, one padding byte follows and Options
// starts at 4. GlobalContext is 64 bits wide in both builds, which puts MountPoint at 16 in both;
// only the fields after the first pointer move.
struct Options2 {
    USHORT Version;
    UCHAR SingleThread;
    ULONG Options;
    ULONG64 GlobalContext;
    LPCWSTR MountPoint;
    LPCWSTR UNCName;
    ULONG Timeout;
    ULONG AllocationUnitSize;
    ULONG SectorSize;
    ULONG VolumeSecurityDescriptorLength;
    // The room is part of the record itself, not a pointer to it, and makes up nearly all of its
    // size: 48 + 16384 = 16432 bytes on 64-bit, 40 + 16384 = 16424 on 32-bit.
    char VolumeSecurityDescriptor[kVolumeSecurityDescriptorRoom];
};
// These checks turn a moved, resized or differently packed field into a build error. Without them
// the library would read a wrong field at run time, with no message.
static_assert(offsetof(Options2, Version) == 0);
static_assert(offsetof(Options2, SingleThread) == 2);
static_assert(offsetof(Options2, Options) == 4);
static_assert(offsetof(Options2, GlobalContext) == 8);
static_assert(offsetof(Options2, MountPoint) == 16);
static_assert(offsetof(Options2, UNCName) == At(24, 20));
static_assert(offsetof(Options2, Timeout) == At(32, 24));
static_assert(offsetof(Options2, AllocationUnitSize) == At(36, 28));
static_assert(offsetof(Options2, SectorSize) == At(40, 32));
static_assert(offsetof(Options2, VolumeSecurityDescriptorLength) == At(44, 36));
static_assert(offsetof(Options2, VolumeSecurityDescriptor) == At(48, 40));
static_assert(sizeof(Options2) == At(48, 40) + kVolumeSecurityDescriptorRoom);

// The library creates this record and hands its address to each forwarder. The extra pointer
// before ProcessId shifts all later fields by one pointer against the 1.x record: IsDirectory is
// at 36 here and at 28 there on 64-bit. Reading one generation's record through the other's type
// would therefore give wrong flags.
struct FileInfo2 {
    ULONG64 Context;
    ULONG64 DokanContext;
    Options2* DokanOptions;
    // Frame does not copy this pointer in either direction; it is declared so that the fields
    // after it land at the right offsets.
    void* ProcessingContext;  // the library's own
    ULONG ProcessId;
    UCHAR IsDirectory;
    UCHAR DeleteOnClose;
    UCHAR PagingIo;
    UCHAR SynchronousIo;
    UCHAR Nocache;
    UCHAR WriteToEndOfFile;
};
static_assert(offsetof(FileInfo2, Context) == 0);
static_assert(offsetof(FileInfo2, DokanContext) == 8);
static_assert(offsetof(FileInfo2, DokanOptions) == 16);
static_assert(offsetof(FileInfo2, ProcessingContext) == At(24, 20));
static_assert(offsetof(FileInfo2, ProcessId) == At(32, 24));
static_assert(offsetof(FileInfo2, IsDirectory) == At(36, 28));
static_assert(offsetof(FileInfo2, DeleteOnClose) == At(37, 29));
static_assert(offsetof(FileInfo2, PagingIo) == At(38, 30));
static_assert(offsetof(FileInfo2, SynchronousIo) == At(39, 31));
static_assert(offsetof(FileInfo2, Nocache) == At(40, 32));
static_assert(offsetof(FileInfo2, WriteToEndOfFile) == At(41, 33));
// The last flag ends at byte 42 on 64-bit, and the 8-byte alignment of the ULONG64 fields rounds
// the size up to 48. On 32-bit it ends at 34 and becomes 40.
static_assert(sizeof(FileInfo2) == At(48, 40));

// ---- 1.x ----------------------------------------------------------------------------------

struct Options1 {
    USHORT Version;
    // Same place and width as the 2.x SingleThread byte plus its padding, but with another
    // meaning: a count here, a yes or no there. That is why FillOptions has an overload for each
    // record.
    USHORT ThreadCount;
    ULONG Options;
    ULONG64 GlobalContext;
    LPCWSTR MountPoint;
    LPCWSTR UNCName;
    ULONG Timeout;
    ULONG AllocationUnitSize;
    ULONG SectorSize;
};
static_assert(offsetof(Options1, Version) == 0);
static_assert(offsetof(Options1, ThreadCount) == 2);
static_assert(offsetof(Options1, Options) == 4);
static_assert(offsetof(Options1, GlobalContext) == 8);
static_assert(offsetof(Options1, MountPoint) == 16);
static_assert(offsetof(Options1, UNCName) == At(24, 20));
static_assert(offsetof(Options1, Timeout) == At(32, 24));
static_assert(offsetof(Options1, AllocationUnitSize) == At(36, 28));
static_assert(offsetof(Options1, SectorSize) == At(40, 32));
// SectorSize ends at byte 44 on 64-bit and 36 on 32-bit; alignment to 8 gives 48 and 40.
static_assert(sizeof(Options1) == At(48, 40));

// The file information of 1.x and of the older library (its options pointer aside).
template <typename Options>
struct FileInfo1 {
    ULONG64 Context;
    ULONG64 DokanContext;
    // The only member whose type depends on the parameter. Being a pointer, it has the same size
    // for either options record, so the offsets are equal for 1.x and the older library.
    Options* DokanOptions;
    ULONG ProcessId;
    UCHAR IsDirectory;
    UCHAR DeleteOnClose;
    UCHAR PagingIo;
    UCHAR SynchronousIo;
    UCHAR Nocache;
    UCHAR WriteToEndOfFile;
};
static_assert(offsetof(FileInfo1<Options1>, Context) == 0);
static_assert(offsetof(FileInfo1<Options1>, DokanContext) == 8);
static_assert(offsetof(FileInfo1<Options1>, DokanOptions) == 16);
static_assert(offsetof(FileInfo1<Options1>, ProcessId) == At(24, 20));
static_assert(offsetof(FileInfo1<Options1>, IsDirectory) == At(28, 24));
static_assert(offsetof(FileInfo1<Options1>, DeleteOnClose) == At(29, 25));
static_assert(offsetof(FileInfo1<Options1>, PagingIo) == At(30, 26));
static_assert(offsetof(FileInfo1<Options1>, SynchronousIo) == At(31, 27));
static_assert(offsetof(FileInfo1<Options1>, Nocache) == At(32, 28));
static_assert(offsetof(FileInfo1<Options1>, WriteToEndOfFile) == At(33, 29));
static_assert(sizeof(FileInfo1<Options1>) == At(40, 32));

// ---- the older library: the interface's own options --------------------------------------

using OptionsOld = DOKAN_OPTIONS;
// FillOptions copies this record to the older library as a whole, so the interface's DOKAN_OPTIONS
// must itself have the binary layout that library reads. A field added to the interface's record
// would break these checks.
static_assert(offsetof(OptionsOld, Version) == 0);
static_assert(offsetof(OptionsOld, ThreadCount) == 2);
static_assert(offsetof(OptionsOld, Options) == 4);
static_assert(offsetof(OptionsOld, GlobalContext) == 8);
static_assert(offsetof(OptionsOld, MountPoint) == 16);
static_assert(offsetof(OptionsOld, Timeout) == At(24, 20));
static_assert(sizeof(OptionsOld) == At(32, 24));
using FileInfoOld = FileInfo1<OptionsOld>;
// The offsets were checked for Options1 only; equal size and an equal IsDirectory offset confirm
// that the change of pointer type moved nothing.
static_assert(sizeof(FileInfoOld) == sizeof(FileInfo1<Options1>));
static_assert(offsetof(FileInfoOld, IsDirectory) == offsetof(FileInfo1<Options1>, IsDirectory));

// ---- the interface's own records, as the file system sees them ----------------------------

static_assert(offsetof(DOKAN_FILE_INFO, Context) == 0);
static_assert(offsetof(DOKAN_FILE_INFO, DokanContext) == 8);
static_assert(offsetof(DOKAN_FILE_INFO, DokanOptions) == 16);
static_assert(offsetof(DOKAN_FILE_INFO, ProcessId) == At(24, 20));
static_assert(offsetof(DOKAN_FILE_INFO, IsDirectory) == At(28, 24));
static_assert(offsetof(DOKAN_FILE_INFO, WriteToEndOfFile) == At(33, 29));
// PosixDelete lies in what is tail padding in the 1.x record: byte 34 of 40 on 64-bit, byte 30 of
// 32 on 32-bit. The sizes are therefore equal although the library's record lacks the field.
static_assert(offsetof(DOKAN_FILE_INFO, PosixDelete) == At(34, 30));
static_assert(sizeof(DOKAN_FILE_INFO) == At(40, 32));
static_assert(sizeof(DOKAN_OPERATIONS) == 25 * sizeof(void*));
// The find data and the file information below go between library and file system by pointer,
// without conversion, so their layout must be exactly Windows' own. The short name starts at 564
// and its 14 two-byte characters end at 592; a four-byte wide character would fail here.
static_assert(sizeof(WIN32_FIND_DATAW) == 592);
static_assert(offsetof(WIN32_FIND_DATAW, nFileSizeHigh) == 28);
static_assert(offsetof(WIN32_FIND_DATAW, cAlternateFileName) == 564);
// Thirteen 32-bit values make 52 bytes. The serial number at 28 follows one DWORD and three 8-byte
// times, 4 + 3 * 8, which holds only if FILETIME is aligned to 4 and not to 8.
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);
static_assert(offsetof(BY_HANDLE_FILE_INFORMATION, dwVolumeSerialNumber) == 28);
static_assert(offsetof(BY_HANDLE_FILE_INFORMATION, nFileIndexLow) == 48);

// ---- one generation ---------------------------------------------------------------------

struct V2 {
    using Options = Options2;
    using Info = FileInfo2;
    // Selects both the type of the Mounted slot in Operations and the forwarder TableFor puts
    // there; the two must agree, so both read this one constant.
    static constexpr bool kMountedNamesPoint = true;
};
// The generation types hold no data. They are template arguments that tie an options record, a
// file information and the Mounted form together, so that Binding, Frame, Forward and Serve are
// written once for the three libraries.
struct V1 {
    using Options = Options1;
    using Info = FileInfo1<Options1>;
    static constexpr bool kMountedNamesPoint = false;
};
struct VOld {
    using Options = OptionsOld;
    using Info = FileInfoOld;
    static constexpr bool kMountedNamesPoint = false;
};

// The library's callback table of a generation: the interface's 25 slots, each taking the
// generation's file information.
template <typename V>
struct Operations {
    using Info = typename V::Info;
    using Fill = int(DOKAN_CALLBACK*)(PWIN32_FIND_DATAW, Info*);
    using MountedWithPoint = NTSTATUS(DOKAN_CALLBACK*)(LPCWSTR, Info*);
    using MountedAlone = NTSTATUS(DOKAN_CALLBACK*)(Info*);

    // The library finds a callback by its position in the table, not by its name, so members must
    // not be reordered, inserted or removed. SecurityContext is an untyped pointer because the
    // forwarder ignores what the library passes there.
    NTSTATUS(DOKAN_CALLBACK* ZwCreateFile)(LPCWSTR, void* SecurityContext, ACCESS_MASK, ULONG, ULONG, ULONG,
                                           ULONG, Info*);
    NTSTATUS(DOKAN_CALLBACK* Cleanup)(LPCWSTR, Info*);
    NTSTATUS(DOKAN_CALLBACK* CloseFile)(LPCWSTR, Info*);
    NTSTATUS(DOKAN_CALLBACK* ReadFile)(LPCWSTR, LPVOID, DWORD, LPDWORD, LONGLONG, Info*);
    NTSTATUS(DOKAN_CALLBACK* WriteFile)(LPCWSTR, LPCVOID, DWORD, LPDWORD, LONGLONG, Info*);
    NTSTATUS(DOKAN_CALLBACK* FlushFileBuffers)(LPCWSTR, Info*);
    NTSTATUS(DOKAN_CALLBACK* GetFileInformation)(LPCWSTR, LPBY_HANDLE_FILE_INFORMATION, Info*);
    // Fill takes the library's file information, while the file system's FillFindData takes the
    // interface's. The types differ, so the library's function cannot be given to the file system
    // directly; Forward::FillThrough stands between them.
    NTSTATUS(DOKAN_CALLBACK* FindFiles)(LPCWSTR, Fill, Info*);
    NTSTATUS(DOKAN_CALLBACK* FindFilesWithPattern)(LPCWSTR, LPCWSTR, Fill, Info*);
    NTSTATUS(DOKAN_CALLBACK* SetFileAttributes)(LPCWSTR, DWORD, Info*);
    NTSTATUS(DOKAN_CALLBACK* SetFileTime)(LPCWSTR, const FILETIME*, const FILETIME*, const FILETIME*, Info*);
    NTSTATUS(DOKAN_CALLBACK* DeleteFile)(LPCWSTR, Info*);
    NTSTATUS(DOKAN_CALLBACK* DeleteDirectory)(LPCWSTR, Info*);
    NTSTATUS(DOKAN_CALLBACK* MoveFile)(LPCWSTR, LPCWSTR, BOOL, Info*);
    NTSTATUS(DOKAN_CALLBACK* SetEndOfFile)(LPCWSTR, LONGLONG, Info*);
    NTSTATUS(DOKAN_CALLBACK* SetAllocationSize)(LPCWSTR, LONGLONG, Info*);
    NTSTATUS(DOKAN_CALLBACK* LockFile)(LPCWSTR, LONGLONG, LONGLONG, Info*);
    NTSTATUS(DOKAN_CALLBACK* UnlockFile)(LPCWSTR, LONGLONG, LONGLONG, Info*);
    NTSTATUS(DOKAN_CALLBACK* GetDiskFreeSpace)(PULONGLONG, PULONGLONG, PULONGLONG, Info*);
    NTSTATUS(DOKAN_CALLBACK* GetVolumeInformation)(LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD, LPWSTR, DWORD, Info*);
    // Either choice is one function pointer wide, so the slots after it keep their positions in
    // all generations. Calling the wrong form would shift the arguments by one and take the mount
    // point for the file information.
    std::conditional_t<V::kMountedNamesPoint, MountedWithPoint, MountedAlone> Mounted;
    NTSTATUS(DOKAN_CALLBACK* Unmounted)(Info*);
    NTSTATUS(DOKAN_CALLBACK* GetFileSecurity)(LPCWSTR, PSECURITY_INFORMATION, PSECURITY_DESCRIPTOR, ULONG, PULONG,
                                              Info*);
    NTSTATUS(DOKAN_CALLBACK* SetFileSecurity)(LPCWSTR, PSECURITY_INFORMATION, PSECURITY_DESCRIPTOR, ULONG, Info*);
    // Never given: its arguments differ between generations, and the service has none.
    void* FindStreams;
};
// A missing or extra slot changes the total size. The offset checks below catch two mistakes that
// cancel out in the sum; GetDiskFreeSpace, for instance, must lie at 18 * 8 = 144 on 64-bit.
static_assert(sizeof(Operations<V2>) == 25 * sizeof(void*));
static_assert(offsetof(Operations<V2>, ZwCreateFile) == 0 * sizeof(void*));
static_assert(offsetof(Operations<V2>, CloseFile) == 2 * sizeof(void*));
static_assert(offsetof(Operations<V2>, FindFilesWithPattern) == 8 * sizeof(void*));
static_assert(offsetof(Operations<V2>, SetEndOfFile) == 14 * sizeof(void*));
static_assert(offsetof(Operations<V2>, SetAllocationSize) == 15 * sizeof(void*));
static_assert(offsetof(Operations<V2>, GetDiskFreeSpace) == 18 * sizeof(void*));
static_assert(offsetof(Operations<V2>, Mounted) == 20 * sizeof(void*));
static_assert(offsetof(Operations<V2>, GetFileSecurity) == 22 * sizeof(void*));
static_assert(offsetof(Operations<V2>, FindStreams) == 24 * sizeof(void*));
static_assert(sizeof(Operations<V1>) == 25 * sizeof(void*));
static_assert(offsetof(Operations<V1>, Mounted) == 20 * sizeof(void*));
static_assert(offsetof(Operations<V1>, FindStreams) == 24 * sizeof(void*));
static_assert(sizeof(Operations<VOld>) == 25 * sizeof(void*));

// What one DokanMain call gave, reached by the forwarders through the library's options
// (their GlobalContext).
template <typename V>
struct Binding {
    // Borrowed from the caller of DokanMain and handed to each callback as DokanOptions, so the
    // record must stay valid until DokanMain returns.
    PDOKAN_OPTIONS options = nullptr;  // the file system's
    // A copy of the caller's table. The forwarders call through it, while TableFor decides from
    // the same contents which slots the library sees; a non-null library slot therefore has a
    // non-null function here.
    DOKAN_OPERATIONS operations = {};  // the file system's
    // Its GlobalContext holds the address of the Binding around it, so a Binding must stay where
    // it is once Serve has set that field.
    typename V::Options forLibrary = {};
};

// One callback of the library, as the file system sees it.
template <typename V>
struct Frame {
    DOKAN_FILE_INFO ours;  // first: the FillFindData of a listing finds its frame from it
    // The record the library passed in. done writes to it and FillThrough hands it back to the
    // library's own fill function.
    typename V::Info* library;
    Binding<V>* binding;
    typename Operations<V>::Fill fill;  // the library's, during a listing

    // Builds the file system's view for one callback on the forwarder's stack. If the binding
    // can't be reached, the constructor stops early, leaves binding null and the rest of ours
    // zero, and usable() reports it.
    explicit Frame(typename V::Info* info) : ours{}, library(info), binding(nullptr), fill(nullptr) {
        if (info == nullptr || info->DokanOptions == nullptr) return;
        // The three options records all name this field GlobalContext, so one line serves each
        // generation. The value is 64 bits wide even where pointers are 32; going through
        // uintptr_t narrows it back to the address Serve stored.
        binding = reinterpret_cast<Binding<V>*>(static_cast<std::uintptr_t>(info->DokanOptions->GlobalContext));
        if (binding == nullptr) return;
        // Context carries the file system's own value for an open file. What a callback leaves in
        // ours.Context reaches the library's record through done, and the next Frame built from
        // that record picks it up here.
        ours.Context = info->Context;
        ours.DokanContext = info->DokanContext;
        ours.DokanOptions = binding->options;
        ours.ProcessId = info->ProcessId;
        ours.IsDirectory = info->IsDirectory;
        ours.DeleteOnClose = info->DeleteOnClose;
        ours.PagingIo = info->PagingIo;
        ours.SynchronousIo = info->SynchronousIo;
        ours.Nocache = info->Nocache;
        ours.WriteToEndOfFile = info->WriteToEndOfFile;
        ours.PosixDelete = 0;
    }
    // Must be asked first: operations() and done() dereference pointers that may be null in a
    // frame that is not usable.
    bool usable() const { return binding != nullptr; }
    const DOKAN_OPERATIONS& operations() const { return binding->operations; }
    // What a callback may have set goes back to the library.
    NTSTATUS done(NTSTATUS status) {
        // Runs whatever the status is, so a failing callback's changes go back as well. Fields
        // such as ProcessId or PagingIo are input only: if a callback alters them in ours, the
        // library doesn't see it.
        library->Context = ours.Context;
        library->IsDirectory = ours.IsDirectory;
        library->DeleteOnClose = ours.DeleteOnClose;
        return status;
    }
};

// The forwarders the library calls, one per slot.
template <typename V>
struct Forward {
    using Info = typename V::Info;
    using Fill = typename Operations<V>::Fill;

    // The file system's entry of a listing, handed to the library's FillFindData.
    static int DOKAN_CALLBACK FillThrough(PWIN32_FIND_DATAW data, PDOKAN_FILE_INFO ours) {
        // Only for a standard-layout type does the address of the first member also serve as the
        // address of the whole object. A virtual function or a non-public member beside the public
        // ones in Frame would make the cast below invalid, and this check would stop the build.
        static_assert(std::is_standard_layout_v<Frame<V>>);
        // 1 is Dokan's answer for a full buffer, so a file system that heeds it stops listing. The
        // entry does not reach the library.
        if (ours == nullptr) return 1;
        // ours must be the very record the callback received, not a copy: the cast reads the Frame
        // members that lie behind it. The frame lives on the stack of FindFiles or
        // FindFilesWithPattern, so entries can be delivered only until that callback returns.
        auto* frame = reinterpret_cast<Frame<V>*>(ours);
        if (frame->fill == nullptr) return 1;
        return frame->fill(data, frame->library);
    }

    static NTSTATUS DOKAN_CALLBACK ZwCreateFile(LPCWSTR name, void*, ACCESS_MASK access, ULONG attributes,
                                                ULONG share, ULONG disposition, ULONG options, Info* info) {
        Frame<V> f(info);
        // Without a binding there is no table to call, so the request is refused, and the
        // library's record is left untouched because done is not reached. The other forwarders
        // start with the same two steps.
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        // The library's access state is its own record: the file system gets the access asked.
        DOKAN_IO_SECURITY_CONTEXT security = {nullptr, access};
        // The callback runs as the argument of done, so it has finished before done's body copies
        // the fields back. The access mask goes in twice, as its own argument and inside security.
        // That record is a local, so the file system must not keep its address after returning.
        return f.done(
            f.operations().ZwCreateFile(name, &security, access, attributes, share, disposition, options, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK Cleanup(LPCWSTR name, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        // DeleteOnClose was copied into f.ours by the Frame, so the file system can read there
        // whether the file is marked for deletion.
        return f.done(f.operations().Cleanup(name, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK CloseFile(LPCWSTR name, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        return f.done(f.operations().CloseFile(name, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK ReadFile(LPCWSTR name, LPVOID buffer, DWORD length, LPDWORD done,
                                            LONGLONG offset, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        // buffer and done are the library's own pointers; the file system writes the data and the
        // byte count straight into them, with no copy in between.
        return f.done(f.operations().ReadFile(name, buffer, length, done, offset, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK WriteFile(LPCWSTR name, LPCVOID buffer, DWORD length, LPDWORD done,
                                             LONGLONG offset, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        // offset goes through unchanged even for an append; the file system has to look at
        // WriteToEndOfFile in its file information to tell the two apart.
        return f.done(f.operations().WriteFile(name, buffer, length, done, offset, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK FlushFileBuffers(LPCWSTR name, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        return f.done(f.operations().FlushFileBuffers(name, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK GetFileInformation(LPCWSTR name, LPBY_HANDLE_FILE_INFORMATION buffer,
                                                      Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        return f.done(f.operations().GetFileInformation(name, buffer, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK FindFiles(LPCWSTR name, Fill fill, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        // Must be set before the callback runs. FillThrough finds the library's function only
        // through this field; left null, each entry would be answered with 1 and the listing would
        // come out empty.
        f.fill = fill;
        return f.done(f.operations().FindFiles(name, &FillThrough, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK FindFilesWithPattern(LPCWSTR name, LPCWSTR pattern, Fill fill, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        // Needed as in FindFiles. The pattern is passed on as it came; no matching is done here.
        f.fill = fill;
        return f.done(f.operations().FindFilesWithPattern(name, pattern, &FillThrough, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK SetFileAttributes(LPCWSTR name, DWORD attributes, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        return f.done(f.operations().SetFileAttributes(name, attributes, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK SetFileTime(LPCWSTR name, const FILETIME* creation, const FILETIME* access,
                                               const FILETIME* write, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        return f.done(f.operations().SetFileTime(name, creation, access, write, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK DeleteFile(LPCWSTR name, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        return f.done(f.operations().DeleteFile(name, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK DeleteDirectory(LPCWSTR name, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        return f.done(f.operations().DeleteDirectory(name, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK MoveFile(LPCWSTR name, LPCWSTR newName, BOOL replace, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        // Both names and the replace flag pass unchanged, so whether an existing target may be
        // overwritten is decided by the file system.
        return f.done(f.operations().MoveFile(name, newName, replace, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK SetEndOfFile(LPCWSTR name, LONGLONG length, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        return f.done(f.operations().SetEndOfFile(name, length, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK SetAllocationSize(LPCWSTR name, LONGLONG length, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        return f.done(f.operations().SetAllocationSize(name, length, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK LockFile(LPCWSTR name, LONGLONG offset, LONGLONG length, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        return f.done(f.operations().LockFile(name, offset, length, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK UnlockFile(LPCWSTR name, LONGLONG offset, LONGLONG length, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        return f.done(f.operations().UnlockFile(name, offset, length, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK GetDiskFreeSpace(PULONGLONG available, PULONGLONG total, PULONGLONG free,
                                                    Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        // Concerns the whole volume, hence no name. The order is available, total, free; all three
        // are PULONGLONG, so the compiler would not notice a swap.
        return f.done(f.operations().GetDiskFreeSpace(available, total, free, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK GetVolumeInformation(LPWSTR name, DWORD nameSize, LPDWORD serial,
                                                        LPDWORD componentLength, LPDWORD flags, LPWSTR fileSystem,
                                                        DWORD fileSystemSize, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        return f.done(f.operations().GetVolumeInformation(name, nameSize, serial, componentLength, flags,
                                                          fileSystem, fileSystemSize, &f.ours));
    }
    // The interface's Mounted takes only the file information, so the mount point given by 2.x is
    // dropped and both forms share one body.
    static NTSTATUS DOKAN_CALLBACK MountedWithPoint(LPCWSTR, Info* info) { return MountedAlone(info); }
    static NTSTATUS DOKAN_CALLBACK MountedAlone(Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        return f.done(f.operations().Mounted(&f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK Unmounted(Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        return f.done(f.operations().Unmounted(&f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK GetFileSecurity(LPCWSTR name, PSECURITY_INFORMATION what,
                                                   PSECURITY_DESCRIPTOR descriptor, ULONG length, PULONG needed,
                                                   Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        // needed and the status come back exactly as the file system sets them, so a descriptor
        // that doesn't fit in length is reported by the file system's own answer.
        return f.done(f.operations().GetFileSecurity(name, what, descriptor, length, needed, &f.ours));
    }
    static NTSTATUS DOKAN_CALLBACK SetFileSecurity(LPCWSTR name, PSECURITY_INFORMATION what,
                                                   PSECURITY_DESCRIPTOR descriptor, ULONG length, Info* info) {
        Frame<V> f(info);
        if (!f.usable()) return STATUS_INVALID_PARAMETER;
        return f.done(f.operations().SetFileSecurity(name, what, descriptor, length, &f.ours));
    }
};

// The library's table: a forwarder for every slot the file system provides, null for the
// others.
template <typename V>
Operations<V> TableFor(const DOKAN_OPERATIONS& ours) {
    // Value-initialised, so a slot that is not assigned below stays null.
    Operations<V> table{};
    using F = Forward<V>;
// One name is used for three things: the slot in the library's table, the slot in the file
// system's table and the forwarder in Forward. They must be spelled alike. The null test matters
// because a forwarder calls the file system's function without checking it: if LockFile is null,
// the library must see null too, not a forwarder that would jump to address zero.
#define LEDRA_SLOT(slot) table.slot = ours.slot != nullptr ? &F::slot : nullptr
    LEDRA_SLOT(ZwCreateFile);
    LEDRA_SLOT(Cleanup);
    LEDRA_SLOT(CloseFile);
    LEDRA_SLOT(ReadFile);
    LEDRA_SLOT(WriteFile);
    LEDRA_SLOT(FlushFileBuffers);
    LEDRA_SLOT(GetFileInformation);
    LEDRA_SLOT(FindFiles);
    LEDRA_SLOT(FindFilesWithPattern);
    LEDRA_SLOT(SetFileAttributes);
    LEDRA_SLOT(SetFileTime);
    LEDRA_SLOT(DeleteFile);
    LEDRA_SLOT(DeleteDirectory);
    LEDRA_SLOT(MoveFile);
    LEDRA_SLOT(SetEndOfFile);
    LEDRA_SLOT(SetAllocationSize);
    LEDRA_SLOT(LockFile);
    LEDRA_SLOT(UnlockFile);
    LEDRA_SLOT(GetDiskFreeSpace);
    LEDRA_SLOT(GetVolumeInformation);
    LEDRA_SLOT(Unmounted);
    LEDRA_SLOT(GetFileSecurity);
    LEDRA_SLOT(SetFileSecurity);
#undef LEDRA_SLOT
    // Handled apart from the macro because the forwarder's name differs from the slot's. With if
    // constexpr, only the assignment that fits the generation is compiled; the other one would not
    // match the slot's pointer type.
    if (ours.Mounted != nullptr) {
        if constexpr (V::kMountedNamesPoint) table.Mounted = &F::MountedWithPoint;
        else table.Mounted = &F::MountedAlone;
    }
    // Holds even if the file system's own table has a function in this slot.
    table.FindStreams = nullptr;
    return table;
}

// The generation's options from the file system's.
void FillOptions(const DOKAN_OPTIONS& ours, const Library& library, Options2& out) {
    // The library is told the version it reported itself, not the one in the file system's
    // options. The loader accepts only 200 to 299 for this generation, so the cast to 16 bits
    // loses nothing.
    out.Version = static_cast<USHORT>(library.version);
    // 2.x can be told only whether to use one thread: a ThreadCount of 1 gives 1, while 0 or 5
    // gives 0 and leaves the number to the library.
    out.SingleThread = ours.ThreadCount == 1 ? 1 : 0;
    // The flag bits are handed over as they are, without translation between generations.
    out.Options = ours.Options;
    // Only the pointer is copied; the string stays the caller's and must live as long as the
    // mount.
    out.MountPoint = ours.MountPoint;
    out.UNCName = nullptr;
    out.Timeout = ours.Timeout;
    out.AllocationUnitSize = 0;  // the library's defaults
    out.SectorSize = 0;
    out.VolumeSecurityDescriptorLength = 0;  // the file system answers GetFileSecurity itself
}

// Here the thread count passes through as a number. As in the 2.x overload, GlobalContext is left
// alone, because Serve fills it in afterwards.
void FillOptions(const DOKAN_OPTIONS& ours, const Library& library, Options1& out) {
    out.Version = static_cast<USHORT>(library.version);
    out.ThreadCount = ours.ThreadCount;
    out.Options = ours.Options;
    out.MountPoint = ours.MountPoint;
    out.UNCName = nullptr;
    out.Timeout = ours.Timeout;
    out.AllocationUnitSize = 0;
    out.SectorSize = 0;
}

// Copies everything, including the caller's Version and GlobalContext. Serve then replaces
// GlobalContext in the copy; the file system still finds its own value through the DokanOptions
// its callbacks receive.
void FillOptions(const DOKAN_OPTIONS& ours, const Library&, OptionsOld& out) { out = ours; }

// Runs one mount from start to end on the calling thread. The binding and the table are owned here
// and released on return, which is sound only because the library's DokanMain blocks for the life
// of the mount.
template <typename V>
int Serve(const Library& library, PDOKAN_OPTIONS options, PDOKAN_OPERATIONS operations) {
    // The 2.x options hold 16 KiB of descriptor room: not on the mount thread's stack.
    auto binding = std::unique_ptr<Binding<V>>(new (std::nothrow) Binding<V>());
    // The allocation reports failure by null instead of an exception, so DokanMain still reaches
    // EndMount and the count of running mounts stays right.
    if (binding == nullptr) return DOKAN_ERROR;
    binding->options = options;
    binding->operations = *operations;
    FillOptions(*options, library, binding->forLibrary);
    // Has to come after FillOptions, whose overload for the older library overwrites the entire
    // record. From here on each Frame can find its way back to this binding.
    binding->forLibrary.GlobalContext = reinterpret_cast<std::uintptr_t>(binding.get());
    Operations<V> table = TableFor<V>(*operations);
    using MainCall = int(DOKAN_CALLBACK*)(typename V::Options*, Operations<V>*);
    // Returns once the volume is unmounted and its last callback is done.
    return reinterpret_cast<MainCall>(library.main)(&binding->forLibrary, &table);
}

}  // namespace

// Blocks until the mount ends and returns the library's own result, or one of the interface's
// codes if the library was not called.
int DokanMain(PDOKAN_OPTIONS DokanOptions, PDOKAN_OPERATIONS DokanOperations) {
    if (DokanOptions == nullptr || DokanOperations == nullptr) return DOKAN_ERROR;
    const Library* library = platform::win32::dokan::TheLibrary();
    if (library == nullptr) return DOKAN_DRIVER_INSTALL_ERROR;
    // Counts this mount and, for a 2.x library not yet prepared, calls its DokanInit, which has to
    // happen before the library's main. While the count is above zero, DokanShutdown does nothing,
    // so each path from here must reach EndMount once.
    platform::win32::dokan::BeginMount(*library);
    int result = DOKAN_ERROR;
    // The generation picks the record layouts. library.main is an untyped address, so nothing but
    // this choice makes the call in Serve fit the loaded library.
    switch (library->generation) {
        case Generation::V2: result = Serve<V2>(*library, DokanOptions, DokanOperations); break;
        case Generation::V1: result = Serve<V1>(*library, DokanOptions, DokanOperations); break;
        case Generation::Old: result = Serve<VOld>(*library, DokanOptions, DokanOperations); break;
    }
    // Only lowers the count. The library stays prepared, so a later mount skips DokanInit, until
    // DokanShutdown is called with no mount running.
    platform::win32::dokan::EndMount();
    return result;
}

BOOL DokanRemoveMountPoint(LPCWSTR MountPoint) {
    const Library* library = platform::win32::dokan::TheLibrary();
    // FALSE covers both a library that was not found and a null mount point; neither reaches the
    // library.
    if (library == nullptr || MountPoint == nullptr) return FALSE;
    using RemoveCall = BOOL(DOKAN_CALLBACK*)(LPCWSTR);
    // Goes to the library without BeginMount: removing a mount point neither counts as a mount nor
    // prepares the library. The binding is not freed here but by Serve, on the thread that runs
    // the mount, once the library's main returns.
    return reinterpret_cast<RemoveCall>(library->remove)(MountPoint);
}

// Windows' Dokan asks nothing beyond Windows' requests: no Linux table is taken.
BOOL DokanSetLinuxOperations(PDOKAN_OPTIONS, const DOKAN_LINUX_OPERATIONS*) { return FALSE; }

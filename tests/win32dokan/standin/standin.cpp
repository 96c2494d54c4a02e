// A stand-in for the Dokan library of one generation, built as the DLL that generation
// ships ("dokan2.dll", "dokan1.dll" or the older "dokan.dll") and put beside a program
// under wine, where no Dokan driver exists. Written from the library's public
// documentation: its calls (__stdcall on 32-bit Windows, exported without decoration), its
// options record, its file information and its callback table as that generation lays
// them out. LEDRA_STANDIN_GENERATION is 2, 1 or 0 (the older library).
//
// Like the library it refuses what it cannot serve: a 2.x DokanMain before DokanInit, an
// options record of another version, or one whose fields cannot be of its layout (a
// pointer where a count belongs, a count where a pointer belongs), each with a DokanMain
// error and a line in the report. A mount calls Mounted, then runs one session of file
// requests on a thread of its own, as Windows programs would cause them (create or open,
// the operation, Cleanup, CloseFile; listings with and without a pattern, file
// information, read, write, flush, end of file, rename, delete, free space, volume
// information), checks each answer and writes a line per step to the report, and ends
// with Unmounted when DokanRemoveMountPoint asks for it. The report is the file
// "dokan-standin.log" beside the DLL; its last line of a session is "session done" or
// "session failed".
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

constexpr int kGeneration = LEDRA_STANDIN_GENERATION;
constexpr ULONG kVersion = kGeneration == 2 ? 210 : kGeneration == 1 ? 150 : 800;
constexpr ULONG kLowestCompatible = kGeneration == 2 ? 200 : kGeneration == 1 ? 110 : 800;

using NT = LONG;
constexpr NT kSuccess = 0;
constexpr NT kNameNotFound = static_cast<NT>(0xC0000034);

constexpr int kError = -1;
constexpr int kMountPointError = -6;
constexpr int kVersionError = -7;

// ---- the generation's records ----------------------------------------------------------

struct Options2 {
    USHORT Version;
    BOOLEAN SingleThread;
    ULONG Options;
    ULONG64 GlobalContext;
    LPCWSTR MountPoint;
    LPCWSTR UNCName;
    ULONG Timeout;
    ULONG AllocationUnitSize;
    ULONG SectorSize;
    ULONG VolumeSecurityDescriptorLength;
    CHAR VolumeSecurityDescriptor[1024 * 16];
};
struct Options1 {
    USHORT Version;
    USHORT ThreadCount;
    ULONG Options;
    ULONG64 GlobalContext;
    LPCWSTR MountPoint;
    LPCWSTR UNCName;
    ULONG Timeout;
    ULONG AllocationUnitSize;
    ULONG SectorSize;
};
struct Options0 {
    USHORT Version;
    USHORT ThreadCount;
    ULONG Options;
    ULONG64 GlobalContext;
    LPCWSTR MountPoint;
    ULONG Timeout;
};
using Options = std::conditional_t<kGeneration == 2, Options2, std::conditional_t<kGeneration == 1, Options1, Options0>>;

struct FileInfo2 {
    ULONG64 Context;
    ULONG64 DokanContext;
    Options* DokanOptions;
    PVOID ProcessingContext;
    ULONG ProcessId;
    UCHAR IsDirectory;
    UCHAR DeleteOnClose;
    UCHAR PagingIo;
    UCHAR SynchronousIo;
    UCHAR Nocache;
    UCHAR WriteToEndOfFile;
};
struct FileInfo1 {
    ULONG64 Context;
    ULONG64 DokanContext;
    Options* DokanOptions;
    ULONG ProcessId;
    UCHAR IsDirectory;
    UCHAR DeleteOnClose;
    UCHAR PagingIo;
    UCHAR SynchronousIo;
    UCHAR Nocache;
    UCHAR WriteToEndOfFile;
};
using FileInfo = std::conditional_t<kGeneration == 2, FileInfo2, FileInfo1>;
static_assert(sizeof(FileInfo2) == (sizeof(void*) == 8 ? 48 : 40));
static_assert(sizeof(FileInfo1) == (sizeof(void*) == 8 ? 40 : 32));
static_assert(offsetof(FileInfo2, ProcessId) == (sizeof(void*) == 8 ? 32 : 24));

using Fill = int(WINAPI*)(PWIN32_FIND_DATAW, FileInfo*);
using MountedWithPoint = NT(WINAPI*)(LPCWSTR, FileInfo*);
using MountedAlone = NT(WINAPI*)(FileInfo*);

struct Operations {
    NT(WINAPI* ZwCreateFile)(LPCWSTR, void*, ACCESS_MASK, ULONG, ULONG, ULONG, ULONG, FileInfo*);
    NT(WINAPI* Cleanup)(LPCWSTR, FileInfo*);
    NT(WINAPI* CloseFile)(LPCWSTR, FileInfo*);
    NT(WINAPI* ReadFile)(LPCWSTR, LPVOID, DWORD, LPDWORD, LONGLONG, FileInfo*);
    NT(WINAPI* WriteFile)(LPCWSTR, LPCVOID, DWORD, LPDWORD, LONGLONG, FileInfo*);
    NT(WINAPI* FlushFileBuffers)(LPCWSTR, FileInfo*);
    NT(WINAPI* GetFileInformation)(LPCWSTR, LPBY_HANDLE_FILE_INFORMATION, FileInfo*);
    NT(WINAPI* FindFiles)(LPCWSTR, Fill, FileInfo*);
    NT(WINAPI* FindFilesWithPattern)(LPCWSTR, LPCWSTR, Fill, FileInfo*);
    NT(WINAPI* SetFileAttributes)(LPCWSTR, DWORD, FileInfo*);
    NT(WINAPI* SetFileTime)(LPCWSTR, const FILETIME*, const FILETIME*, const FILETIME*, FileInfo*);
    NT(WINAPI* DeleteFile)(LPCWSTR, FileInfo*);
    NT(WINAPI* DeleteDirectory)(LPCWSTR, FileInfo*);
    NT(WINAPI* MoveFile)(LPCWSTR, LPCWSTR, BOOL, FileInfo*);
    NT(WINAPI* SetEndOfFile)(LPCWSTR, LONGLONG, FileInfo*);
    NT(WINAPI* SetAllocationSize)(LPCWSTR, LONGLONG, FileInfo*);
    NT(WINAPI* LockFile)(LPCWSTR, LONGLONG, LONGLONG, FileInfo*);
    NT(WINAPI* UnlockFile)(LPCWSTR, LONGLONG, LONGLONG, FileInfo*);
    NT(WINAPI* GetDiskFreeSpace)(PULONGLONG, PULONGLONG, PULONGLONG, FileInfo*);
    NT(WINAPI* GetVolumeInformation)(LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD, LPWSTR, DWORD, FileInfo*);
    std::conditional_t<kGeneration == 2, MountedWithPoint, MountedAlone> Mounted;
    NT(WINAPI* Unmounted)(FileInfo*);
    NT(WINAPI* GetFileSecurity)(LPCWSTR, PSECURITY_INFORMATION, PSECURITY_DESCRIPTOR, ULONG, PULONG, FileInfo*);
    NT(WINAPI* SetFileSecurity)(LPCWSTR, PSECURITY_INFORMATION, PSECURITY_DESCRIPTOR, ULONG, FileInfo*);
    void* FindStreams;
};
static_assert(sizeof(Operations) == 25 * sizeof(void*));

// ---- the report -------------------------------------------------------------------------

std::mutex gReportLock;

std::wstring ReportPath() {
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&ReportPath), &self);
    wchar_t path[MAX_PATH * 2] = {};
    DWORD length = ::GetModuleFileNameW(self, path, MAX_PATH * 2);
    std::wstring text(path, length);
    size_t cut = text.find_last_of(L"\\/");
    return text.substr(0, cut + 1) + L"dokan-standin.log";
}

void Report(const std::string& line) {
    std::lock_guard<std::mutex> hold(gReportLock);
    HANDLE file = ::CreateFileW(ReportPath().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    std::string text = line + "\n";
    DWORD wrote = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
    ::CloseHandle(file);
}

std::string Hex(NT status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
    return text;
}

std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) out += *text < 128 ? static_cast<char>(*text) : '?';
    return out;
}

// ---- the library's state ----------------------------------------------------------------

struct Mount {
    Options* options = nullptr;
    Operations operations = {};
    std::wstring point;
    bool removing = false;
};

std::mutex gLock;
std::condition_variable gChanged;
bool gInitialised = false;
std::vector<Mount*> gMounts;

bool SamePoint(const std::wstring& a, const std::wstring& b) {
    auto key = [](std::wstring text) {
        while (text.size() > 2 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
        if (text.size() == 3 && text[2] == L'\\') text.pop_back();
        for (wchar_t& c : text) c = static_cast<wchar_t>(::towupper(c));
        return text;
    };
    return key(a) == key(b);
}

// The fields only some generations have.
[[maybe_unused]] std::string UnitRefusal(LPCWSTR uncName, ULONG allocationUnitSize, ULONG sectorSize) {
    const auto unc = reinterpret_cast<std::uintptr_t>(uncName);
    if (unc != 0 && (unc < 0x10000 || uncName[0] != L'\\')) return "the UNC name is not a UNC name";
    for (ULONG size : {allocationUnitSize, sectorSize})
        if (size != 0 && (size < 512 || size > 65536 || (size & (size - 1)) != 0))
            return "unit size " + std::to_string(size);
    return {};
}
[[maybe_unused]] std::string FieldRefusal(const Options2& options) {
    if (options.SingleThread > 1) return "SingleThread " + std::to_string(options.SingleThread);
    if (options.VolumeSecurityDescriptorLength > sizeof options.VolumeSecurityDescriptor)
        return "volume security descriptor length " + std::to_string(options.VolumeSecurityDescriptorLength);
    return UnitRefusal(options.UNCName, options.AllocationUnitSize, options.SectorSize);
}
[[maybe_unused]] std::string FieldRefusal(const Options1& options) {
    return UnitRefusal(options.UNCName, options.AllocationUnitSize, options.SectorSize);
}
[[maybe_unused]] std::string FieldRefusal(const Options0&) { return {}; }

// What no record of this generation can hold; empty when the record may be served.
std::string Refusal(const Options* options, const Operations* operations) {
    if (options == nullptr || operations == nullptr) return "no options or no callbacks";
    if (options->Version < kLowestCompatible)
        return "version " + std::to_string(options->Version) + " below " + std::to_string(kLowestCompatible);
    const auto point = reinterpret_cast<std::uintptr_t>(options->MountPoint);
    // Windows maps nothing in the lowest 64 KiB: a count read as a pointer lands there.
    if (point < 0x10000) return "the mount point is not a string";
    if (options->MountPoint[0] == 0 || options->MountPoint[1] != L':') return "the mount point is not a drive path";
    // No generation waits longer for a request than a few minutes: a pointer read as the
    // time-out is beyond that.
    if (options->Timeout > 10 * 60 * 1000) return "time-out " + std::to_string(options->Timeout);
    std::string fields = FieldRefusal(*options);
    if (!fields.empty()) return fields;
    if (operations->ZwCreateFile == nullptr || operations->Cleanup == nullptr || operations->CloseFile == nullptr)
        return "no create, cleanup or close callback";
    return {};
}

// ---- one session of requests -------------------------------------------------------------

// The canary of the library's own part of a file information: no callback may change it.
void* const kCanary = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x5A5A5A50));
[[maybe_unused]] void SetCanary(FileInfo2& info) { info.ProcessingContext = kCanary; }
[[maybe_unused]] void SetCanary(FileInfo1&) {}
[[maybe_unused]] bool CanaryKept(const FileInfo2& info) { return info.ProcessingContext == kCanary; }
[[maybe_unused]] bool CanaryKept(const FileInfo1&) { return true; }

[[maybe_unused]] NT CallMounted(MountedWithPoint mounted, LPCWSTR point, FileInfo* info) { return mounted(point, info); }
[[maybe_unused]] NT CallMounted(MountedAlone mounted, LPCWSTR, FileInfo* info) { return mounted(info); }

class Session {
public:
    explicit Session(Mount& mount) : m_Mount(mount) {}

    FileInfo Request() const {
        FileInfo info{};
        info.DokanOptions = m_Mount.options;
        info.ProcessId = ::GetCurrentProcessId();
        SetCanary(info);
        return info;
    }

    bool Check(const FileInfo& info, const char* step) {
        if (!CanaryKept(info)) return Fail(step, "the library's ProcessingContext was written");
        if (info.DokanOptions != m_Mount.options) return Fail(step, "the library's DokanOptions was written");
        return true;
    }

    bool Fail(const char* step, const std::string& why) {
        Report(std::string("FAIL ") + step + ": " + why);
        m_Failed = true;
        return false;
    }
    bool Expect(NT status, NT expected, const char* step) {
        if (status == expected) return true;
        return Fail(step, "status " + Hex(status) + ", expected " + Hex(expected));
    }

    // ZwCreateFile as an open or create of a Windows program causes it.
    bool Open(const wchar_t* name, ACCESS_MASK access, ULONG disposition, ULONG createOptions, FileInfo& info,
              const char* step, NT expected = kSuccess) {
        info = Request();
        info.IsDirectory = (createOptions & FILE_DIRECTORY_FILE) != 0;
        // The access state the library hands over is its own record: nothing reads it.
        unsigned char security[64] = {};
        NT status = m_Mount.operations.ZwCreateFile(name, security, access, FILE_ATTRIBUTE_NORMAL,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                     disposition, createOptions, &info);
        return Check(info, step) && Expect(status, expected, step);
    }
    // Cleanup, then CloseFile: the last handle goes.
    bool Close(const wchar_t* name, FileInfo& info, const char* step) {
        NT cleaned = m_Mount.operations.Cleanup(name, &info);
        NT closed = m_Mount.operations.CloseFile(name, &info);
        return Check(info, step) && Expect(cleaned, kSuccess, step) && Expect(closed, kSuccess, step);
    }

    static int WINAPI Collect(PWIN32_FIND_DATAW data, FileInfo* info) {
        if (data == nullptr || info == nullptr || info->DokanContext == 0) return 1;
        auto* names = reinterpret_cast<std::vector<std::string>*>(static_cast<std::uintptr_t>(info->DokanContext));
        names->push_back(Narrow(data->cFileName));
        return 0;
    }

    bool List(const wchar_t* pattern, std::vector<std::string>& names, const char* step) {
        FileInfo info;
        if (!Open(L"\\", FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE, info, step)) return false;
        if (!info.IsDirectory) return Fail(step, "the root did not open as a folder");
        // The library keeps its listing in its own part of the information.
        info.DokanContext = reinterpret_cast<std::uintptr_t>(&names);
        NT status = pattern == nullptr ? m_Mount.operations.FindFiles(L"\\", &Collect, &info)
                                       : m_Mount.operations.FindFilesWithPattern(L"\\", pattern, &Collect, &info);
        info.DokanContext = 0;
        if (!Check(info, step) || !Expect(status, kSuccess, step)) return false;
        return Close(L"\\", info, step);
    }

    static bool Has(const std::vector<std::string>& names, const char* name) {
        for (const auto& n : names)
            if (n == name) return true;
        return false;
    }

    bool ReadAll(const wchar_t* name, std::string& text, const char* step) {
        FileInfo info;
        if (!Open(name, FILE_GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, info, step)) return false;
        BY_HANDLE_FILE_INFORMATION about{};
        NT status = m_Mount.operations.GetFileInformation(name, &about, &info);
        if (!Check(info, step) || !Expect(status, kSuccess, step)) return false;
        if (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(step, "a file is shown as a folder");
        char buffer[256] = {};
        DWORD done = 0;
        status = m_Mount.operations.ReadFile(name, buffer, sizeof buffer, &done, 0, &info);
        if (!Check(info, step) || !Expect(status, kSuccess, step)) return false;
        if (done != about.nFileSizeLow) return Fail(step, "read " + std::to_string(done) + " of " +
                                                               std::to_string(about.nFileSizeLow) + " bytes");
        text.assign(buffer, done);
        return Close(name, info, step);
    }

    void Run() {
        const Operations& ops = m_Mount.operations;
        // Volume information and free space, as Explorer asks them first.
        {
            FileInfo info = Request();
            wchar_t label[64] = {}, fileSystem[64] = {};
            DWORD serial = 0, component = 0, flags = 0;
            NT status = ops.GetVolumeInformation(label, 64, &serial, &component, &flags, fileSystem, 64, &info);
            if (Check(info, "volume information") && Expect(status, kSuccess, "volume information")) {
                if (fileSystem[0] == 0 || component == 0) Fail("volume information", "no file-system name");
                else Report("ok volume information: " + Narrow(label) + " " + Narrow(fileSystem));
            }
            ULONGLONG available = 0, total = 0, free = 0;
            info = Request();
            status = ops.GetDiskFreeSpace(&available, &total, &free, &info);
            if (Check(info, "free space") && Expect(status, kSuccess, "free space")) {
                if (total == 0 || free > total || available > free) Fail("free space", "sizes out of order");
                else Report("ok free space");
            }
        }
        // Listings of the root, all names and with a pattern.
        {
            std::vector<std::string> all, text;
            if (List(nullptr, all, "find") && List(L"*.txt", text, "find with pattern")) {
                if (!Has(all, "hello.txt") || !Has(all, "docs")) Fail("find", "hello.txt or docs missing");
                else if (!Has(text, "hello.txt") || Has(text, "docs")) Fail("find with pattern", "*.txt matched wrongly");
                else Report("ok find, find with pattern");
            }
        }
        // A file of the volume read.
        {
            std::string text;
            if (ReadAll(L"\\hello.txt", text, "read")) {
                if (text != "hello from linux\n") Fail("read", "hello.txt reads '" + text + "'");
                else Report("ok read hello.txt");
            }
        }
        // A file written as an editor saves: a temporary name, written, flushed, cut to its
        // length, renamed over the name.
        const std::string content = "written by the Windows service\n";
        {
            const wchar_t* temporary = L"\\docs\\from-windows.tmp";
            FileInfo info;
            if (Open(temporary, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE, FILE_CREATE, FILE_NON_DIRECTORY_FILE,
                     info, "write")) {
                std::string more = content + "and more that the end of file cuts off";
                DWORD done = 0;
                NT status = ops.WriteFile(temporary, more.data(), static_cast<DWORD>(more.size()), &done, 0, &info);
                bool good = Check(info, "write") && Expect(status, kSuccess, "write");
                if (good && done != more.size()) good = Fail("write", "a short write");
                if (good) good = Expect(ops.SetEndOfFile(temporary, content.size(), &info), kSuccess, "set end of file");
                if (good) good = Expect(ops.FlushFileBuffers(temporary, &info), kSuccess, "flush");
                BY_HANDLE_FILE_INFORMATION about{};
                if (good) good = Expect(ops.GetFileInformation(temporary, &about, &info), kSuccess, "file information");
                if (good && about.nFileSizeLow != content.size()) good = Fail("set end of file", "the size stayed");
                // Windows opens the target's folder for the rename first, and closes it after.
                FileInfo folder;
                if (good) good = Open(L"\\docs", FILE_ADD_FILE | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE, folder,
                                      "rename");
                if (good) {
                    good = Expect(ops.MoveFile(temporary, L"\\docs\\from-windows.txt", FALSE, &info), kSuccess,
                                  "rename");
                    good = Close(L"\\docs", folder, "rename") && good;
                }
                if (Close(L"\\docs\\from-windows.txt", info, "write") && good)
                    Report("ok write, set end of file, flush, file information, rename");
            }
            std::string back;
            if (ReadAll(L"\\docs\\from-windows.txt", back, "read back")) {
                if (back != content) Fail("read back", "the written file reads '" + back + "'");
                else Report("ok read back");
            }
        }
        // A file deleted: DeleteFile asks, Cleanup of the handle marked delete-on-close deletes.
        {
            const wchar_t* scratch = L"\\docs\\scratch.txt";
            FileInfo info;
            if (Open(scratch, FILE_GENERIC_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE, info, "delete") &&
                Close(scratch, info, "delete") &&
                Open(scratch, DELETE | SYNCHRONIZE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, info, "delete")) {
                bool good = Expect(ops.DeleteFile(scratch, &info), kSuccess, "delete");
                if (good) info.DeleteOnClose = 1;
                if (Close(scratch, info, "delete") && good &&
                    Open(scratch, FILE_GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, info, "delete", kNameNotFound))
                    Report("ok delete");
            }
        }
        Report(m_Failed ? "session failed" : "session done");
    }

private:
    Mount& m_Mount;
    bool m_Failed = false;
};

}  // namespace

extern "C" {

// A test may have this generation answer another version: LEDRA_STANDIN_DOKAN<G>_VERSION.
__declspec(dllexport) ULONG WINAPI DokanVersion() {
    char name[40], value[16];
    std::snprintf(name, sizeof name, "LEDRA_STANDIN_DOKAN%d_VERSION", kGeneration);
    DWORD length = ::GetEnvironmentVariableA(name, value, sizeof value);
    if (length == 0 || length >= sizeof value) return kVersion;
    return static_cast<ULONG>(std::strtoul(value, nullptr, 10));
}
__declspec(dllexport) ULONG WINAPI DokanDriverVersion() { return kVersion; }

__declspec(dllexport) void WINAPI DokanInit() {
    std::lock_guard<std::mutex> hold(gLock);
    gInitialised = true;
    Report("DokanInit");
}

__declspec(dllexport) void WINAPI DokanShutdown() {
    std::lock_guard<std::mutex> hold(gLock);
    gInitialised = false;
    Report("DokanShutdown");
}

__declspec(dllexport) int WINAPI DokanMain(Options* options, Operations* operations) {
    if (kGeneration == 2) {
        std::lock_guard<std::mutex> hold(gLock);
        if (!gInitialised) {
            Report("refused: DokanMain before DokanInit");
            return kError;
        }
    }
    std::string refusal = Refusal(options, operations);
    if (!refusal.empty()) {
        Report("refused: " + refusal);
        return options != nullptr && options->Version < kLowestCompatible ? kVersionError : kError;
    }
    Mount mount;
    mount.options = options;
    mount.operations = *operations;
    mount.point = options->MountPoint;
    {
        std::lock_guard<std::mutex> hold(gLock);
        for (Mount* other : gMounts)
            if (SamePoint(other->point, mount.point)) return kMountPointError;
        gMounts.push_back(&mount);
    }
    Report("mounted " + Narrow(options->MountPoint) + " version " + std::to_string(options->Version));
    Session session(mount);
    FileInfo info = session.Request();
    NT mounted = kSuccess;
    if (operations->Mounted != nullptr) mounted = CallMounted(operations->Mounted, options->MountPoint, &info);
    if (!session.Check(info, "mounted") || mounted != kSuccess) Report("FAIL mounted: status " + Hex(mounted));
    // The library's own threads serve the volume: the session runs on one of them.
    std::thread requests([&] { session.Run(); });
    {
        std::unique_lock<std::mutex> hold(gLock);
        gChanged.wait(hold, [&] { return mount.removing; });
    }
    requests.join();
    info = session.Request();
    NT unmounted = operations->Unmounted != nullptr ? operations->Unmounted(&info) : kSuccess;
    Report(unmounted == kSuccess ? "unmounted" : "FAIL unmounted: status " + Hex(unmounted));
    std::lock_guard<std::mutex> hold(gLock);
    for (size_t i = 0; i < gMounts.size(); ++i)
        if (gMounts[i] == &mount) gMounts.erase(gMounts.begin() + static_cast<std::ptrdiff_t>(i));
    return 0;
}

__declspec(dllexport) BOOL WINAPI DokanRemoveMountPoint(LPCWSTR point) {
    if (point == nullptr) return FALSE;
    std::lock_guard<std::mutex> hold(gLock);
    for (Mount* mount : gMounts) {
        if (mount->removing || !SamePoint(mount->point, point)) continue;
        mount->removing = true;
        gChanged.notify_all();
        return TRUE;
    }
    return FALSE;
}

}  // extern "C"

// The direct driver: handles over a file system's callbacks, one request at a time
// (plain C++ and POSIX getpid).
#include "platform/dokan_direct.h"

#include <unistd.h>

#include <cstring>

namespace dokan {

namespace {

// Folds only a to z, so u'b' and u'B' compare equal while letters outside ASCII match only
// themselves.
char16_t Folded(char16_t unit) {
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

// Compares one unit of the pattern with one of the name; stars are handled by the caller. '?' and
// '>' take any single unit, a dot included, while '"' takes a dot only.
bool UnitMatches(char16_t patternUnit, char16_t nameUnit) {
    if (patternUnit == u'?' || patternUnit == u'>') return true;
    if (patternUnit == u'"') return nameUnit == u'.';
    return Folded(patternUnit) == Folded(nameUnit);
}

// A listing in progress: the fill callback finds it through the request's DokanContext.
struct Listing {
    // Borrowed from the caller of the listing, so a Listing may live only as long as the call that
    // made it.
    const std::function<void(const WIN32_FIND_DATAW&)>* each;
    std::u16string_view filter;  // empty: take every entry
};

// Returns 1 when there is no entry or no listing to give it to, and 0 otherwise, also for an entry
// that the filter leaves out.
int DOKAN_CALLBACK FillFindData(PWIN32_FIND_DATAW data, PDOKAN_FILE_INFO info) {
    if (data == nullptr || info == nullptr || info->DokanContext == 0) return 1;
    Listing* listing = reinterpret_cast<Listing*>(static_cast<uintptr_t>(info->DokanContext));
    if (listing->filter.empty() || IsNameInExpression(listing->filter, EntryName(*data)))
        (*listing->each)(*data);
    return 0;
}

}  // namespace

// Without a NUL the whole buffer is the text: find gives npos, and substr cuts that to the length
// there is.
std::u16string BufferText(const std::vector<WCHAR>& buffer) {
    std::u16string_view all(buffer.data(), buffer.size());
    return std::u16string(all.substr(0, all.find(u'\0')));
}

// The view is bounded by MAX_PATH, so a name that fills the field without a NUL is not read past
// its end.
std::u16string EntryName(const WIN32_FIND_DATAW& entry) {
    std::u16string_view field(entry.cFileName, MAX_PATH);
    return std::u16string(field.substr(0, field.find(u'\0')));
}

// With "*.txt" and "a.b.txt" the first dot matches, 't' then fails on 'b', and the star takes more
// units until the second dot lets the rest match. An empty pattern matches only an empty name.
bool IsNameInExpression(std::u16string_view pattern, std::u16string_view name) {
    // Greedy matching with one backtrack point: the last star seen.
    size_t p = 0, n = 0;
    size_t starPattern = std::u16string_view::npos, starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'*' || pattern[p] == u'<')) {
            // The star takes nothing at first: p moves behind it, and n stays on the first unit it
            // could still swallow.
            starPattern = ++p;
            starName = n;
        } else if (p < pattern.size() && UnitMatches(pattern[p], name[n])) {
            ++p;
            ++n;
        } else if (starPattern != std::u16string_view::npos) {
            // After a mismatch the last star swallows one more unit and the pattern starts again
            // right behind it. Earlier stars need no second try, because the last one can take up
            // whatever they would have.
            p = starPattern;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && (pattern[p] == u'*' || pattern[p] == u'<')) ++p;
    // The name is used up, so only stars may be left in the pattern: "a*" matches "a", "a?" does
    // not.
    return p == pattern.size();
}

// m_Info starts as the create callback left it, so a Context set there reaches the requests that
// follow.
CHandle::CHandle(CDirectDriver& driver, std::u16string_view name, const DOKAN_FILE_INFO& info)
    : m_Driver(driver), m_Name(name), m_Info(info) {}

// The flags are copied under the lock and the calls made without it, because Cleanup and Close
// take m_Lock themselves and a std::mutex cannot be taken twice by one thread. Cleanup goes before
// Close.
CHandle::~CHandle() {
    bool cleanedUp, closed;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        cleanedUp = m_CleanedUp;
        closed = m_Closed;
    }
    if (!cleanedUp) (void)Cleanup();
    if (!closed) (void)Close();
}

// Hands the request its own copies of the info and the name, so that the callback runs without
// m_Lock held. A closed handle refuses everything; one that is cleaned up refuses whatever does
// not pass afterCleanup, as Close and paging reads and writes do.
NTSTATUS CHandle::Begin(DOKAN_FILE_INFO& info, std::u16string& name, IoFlags flags,
                        bool afterCleanup) {
    std::lock_guard<std::mutex> hold(m_Lock);
    if (m_Closed) return STATUS_INVALID_HANDLE;
    if (m_CleanedUp && !afterCleanup) return STATUS_FILE_CLOSED;
    info = m_Info;
    // The flags go into the request's copy only; End does not take them back, so they never carry
    // over to the next request.
    info.PagingIo = flags.pagingIo;
    info.WriteToEndOfFile = flags.writeToEndOfFile;
    info.SynchronousIo = flags.synchronousIo;
    info.Nocache = flags.nocache;
    name = m_Name;
    return STATUS_SUCCESS;
}

// Takes back only Context and IsDirectory. A callback's change to any other field, DeleteOnClose
// for example, is dropped with the request's copy.
void CHandle::End(const DOKAN_FILE_INFO& info) {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_Info.Context = info.Context;
    m_Info.IsDirectory = info.IsDirectory;
}

// Begin comes before the check for a callback, so a closed handle answers STATUS_INVALID_HANDLE
// even where the file system has no such operation. End also runs after a failed call, which keeps
// a Context the callback changed.
template <typename Call>
NTSTATUS CHandle::Request(bool provided, IoFlags flags, bool afterCleanup, Call&& call) {
    DOKAN_FILE_INFO info;
    std::u16string name;
    NTSTATUS status = Begin(info, name, flags, afterCleanup);
    if (!NT_SUCCESS(status)) return status;
    if (!provided) return STATUS_NOT_IMPLEMENTED;
    status = call(name.c_str(), &info);
    End(info);
    return status;
}

NTSTATUS CHandle::Read(void* buffer, DWORD length, DWORD& done, LONGLONG offset, IoFlags flags) {
    done = 0;
    auto slot = m_Driver.Operations().ReadFile;
    // pagingIo also serves as afterCleanup: cached pages may still be read after Cleanup, though
    // not after Close. A request that is refused leaves done at 0.
    return Request(slot != nullptr, flags, flags.pagingIo, [&](LPCWSTR name, PDOKAN_FILE_INFO info) {
        return slot(name, buffer, length, &done, offset, info);
    });
}

NTSTATUS CHandle::Write(const void* buffer, DWORD length, DWORD& done, LONGLONG offset,
                        IoFlags flags) {
    done = 0;
    auto slot = m_Driver.Operations().WriteFile;
    // As in Read, paging I/O is still accepted after Cleanup. An append is told to the callback by
    // WriteToEndOfFile in the info; the offset is passed on unchanged.
    return Request(slot != nullptr, flags, flags.pagingIo, [&](LPCWSTR name, PDOKAN_FILE_INFO info) {
        return slot(name, buffer, length, &done, offset, info);
    });
}

NTSTATUS CHandle::Flush() {
    auto slot = m_Driver.Operations().FlushFileBuffers;
    // The callback takes just the name and the info, so it is passed as the call itself. Request
    // returns before calling it when it is null.
    return Request(slot != nullptr, {}, false, slot);
}

NTSTATUS CHandle::GetInformation(BY_HANDLE_FILE_INFORMATION& information) {
    std::memset(&information, 0, sizeof information);
    auto slot = m_Driver.Operations().GetFileInformation;
    return Request(slot != nullptr, {}, false, [&](LPCWSTR name, PDOKAN_FILE_INFO info) {
        return slot(name, &information, info);
    });
}

// Without the extended callback allocated is left untouched, so a caller can preset a value that
// means "not given", as the FUSE driver does with kNotKnown.
NTSTATUS CHandle::GetInformation(BY_HANDLE_FILE_INFORMATION& information, ULONGLONG& allocated) {
    auto extended = m_Driver.LinuxOperations().GetFileInformationEx;
    if (extended == nullptr) return GetInformation(information);
    std::memset(&information, 0, sizeof information);
    return Request(true, {}, false, [&](LPCWSTR name, PDOKAN_FILE_INFO info) {
        return extended(name, &information, &allocated, info);
    });
}

// A pattern goes to FindFilesWithPattern when there is one, and its choice of entries is taken as
// it is. With FindFiles alone, "*.txt" becomes the filter that FillFindData applies to each entry.
// Without a pattern FindFiles is preferred.
NTSTATUS CHandle::List(std::u16string_view pattern, bool withPattern,
                       const std::function<void(const WIN32_FIND_DATAW&)>& each) {
    DOKAN_FILE_INFO info;
    std::u16string name;
    NTSTATUS status = Begin(info, name);
    if (!NT_SUCCESS(status)) return status;
    const DOKAN_OPERATIONS& operations = m_Driver.Operations();
    // The callback needs text that ends with a NUL, which a view does not promise. The filter
    // below is a view of this copy, so it has to live until the callback returns.
    std::u16string text(pattern);
    Listing listing{&each, {}};
    // Set in the request's copy only, and End does not take it back, so no pointer to this local
    // stays in the handle.
    info.DokanContext = reinterpret_cast<uintptr_t>(&listing);
    if (withPattern && operations.FindFilesWithPattern != nullptr) {
        status = operations.FindFilesWithPattern(name.c_str(), text.c_str(), FillFindData, &info);
    } else if (operations.FindFiles != nullptr) {
        // For "*" the filter stays empty, which saves a match for every entry.
        if (withPattern && text != u"*") listing.filter = text;
        status = operations.FindFiles(name.c_str(), FillFindData, &info);
    } else if (operations.FindFilesWithPattern != nullptr) {
        status = operations.FindFilesWithPattern(name.c_str(), u"*", FillFindData, &info);
    } else {
        return STATUS_NOT_IMPLEMENTED;
    }
    End(info);
    return status;
}

NTSTATUS CHandle::FindFiles(std::vector<WIN32_FIND_DATAW>& entries) {
    entries.clear();
    return List(u"*", false, [&](const WIN32_FIND_DATAW& entry) { entries.push_back(entry); });
}

// The vector is emptied first, but a listing that fails midway leaves the entries delivered until
// then, so the status has to be checked before they are used.
NTSTATUS CHandle::Find(std::u16string_view pattern, std::vector<WIN32_FIND_DATAW>& entries) {
    entries.clear();
    return List(pattern, true, [&](const WIN32_FIND_DATAW& entry) { entries.push_back(entry); });
}

NTSTATUS CHandle::Find(std::u16string_view pattern, const std::function<void(const WIN32_FIND_DATAW&)>& each) {
    return List(pattern, true, each);
}

NTSTATUS CHandle::FindNames(const std::function<void(const WIN32_FIND_DATAW&)>& each, bool& namesOnly) {
    auto slot = m_Driver.LinuxOperations().FindNames;
    // Set before the first entry is delivered, because the caller's function may read it while the
    // listing runs, as the FUSE driver's does to choose how it stores an entry.
    namesOnly = slot != nullptr;
    if (slot == nullptr) return List(u"*", false, each);
    DOKAN_FILE_INFO info;
    std::u16string name;
    NTSTATUS status = Begin(info, name);
    if (!NT_SUCCESS(status)) return status;
    Listing listing{&each, {}};
    info.DokanContext = reinterpret_cast<uintptr_t>(&listing);
    status = slot(name.c_str(), FillFindData, &info);
    End(info);
    return status;
}

NTSTATUS CHandle::SetAttributes(DWORD attributes) {
    auto slot = m_Driver.Operations().SetFileAttributes;
    return Request(slot != nullptr, {}, false, [&](LPCWSTR name, PDOKAN_FILE_INFO info) {
        return slot(name, attributes, info);
    });}

// Null pointers are passed on as given; the FUSE driver passes one for each time it is not asked
// to change.
NTSTATUS CHandle::SetTime(const FILETIME* creation, const FILETIME* lastAccess,
                          const FILETIME* lastWrite) {
    auto slot = m_Driver.Operations().SetFileTime;
    return Request(slot != nullptr, {}, false, [&](LPCWSTR name, PDOKAN_FILE_INFO info) {
        return slot(name, creation, lastAccess, lastWrite, info);
    });}

// IsDirectory, as the create or a later callback left it, chooses between the two delete
// callbacks.
NTSTATUS CHandle::Delete(bool posix) {
    DOKAN_FILE_INFO info;
    std::u16string name;
    NTSTATUS status = Begin(info, name);
    if (!NT_SUCCESS(status)) return status;
    auto slot = info.IsDirectory ? m_Driver.Operations().DeleteDirectory
                                 : m_Driver.Operations().DeleteFile;
    if (slot == nullptr) return STATUS_NOT_IMPLEMENTED;
    info.PosixDelete = posix ? 1 : 0;
    status = slot(name.c_str(), &info);
    End(info);
    // The marks are kept on the handle only once the file system has agreed, so the info given to
    // Cleanup and CloseFile carries DeleteOnClose. A refused delete leaves the handle as it was.
    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Info.DeleteOnClose = 1;
        m_Info.PosixDelete = posix ? 1 : 0;
    }
    return status;
}

NTSTATUS CHandle::Move(std::u16string_view newName, bool replaceIfExisting, bool posix) {
    DOKAN_FILE_INFO info;
    std::u16string name;
    NTSTATUS status = Begin(info, name);
    if (!NT_SUCCESS(status)) return status;
    if (m_Driver.Operations().MoveFile == nullptr) return STATUS_NOT_IMPLEMENTED;
    // Holds for this one call: End does not take it back, so a POSIX rename does not mark the
    // handle for a POSIX delete.
    info.PosixDelete = posix ? 1 : 0;
    std::u16string target(newName);
    status = m_Driver.Operations().MoveFile(name.c_str(), target.c_str(),
                                            replaceIfExisting ? TRUE : FALSE, &info);
    End(info);
    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> hold(m_Lock);
        // From here on callbacks, Cleanup and CloseFile included, get the new name. After a failed
        // move the old one stays.
        m_Name = target;
    }
    return status;
}

NTSTATUS CHandle::SetEndOfFile(LONGLONG length) {
    auto slot = m_Driver.Operations().SetEndOfFile;
    return Request(slot != nullptr, {}, false, [&](LPCWSTR name, PDOKAN_FILE_INFO info) {
        return slot(name, length, info);
    });}

NTSTATUS CHandle::SetAllocationSize(LONGLONG length) {
    auto slot = m_Driver.Operations().SetAllocationSize;
    return Request(slot != nullptr, {}, false, [&](LPCWSTR name, PDOKAN_FILE_INFO info) {
        return slot(name, length, info);
    });}

// Passes a byte range on to the file system. m_Lock has nothing to do with it and guards only the
// handle's own fields.
NTSTATUS CHandle::Lock(LONGLONG offset, LONGLONG length) {
    auto slot = m_Driver.Operations().LockFile;
    return Request(slot != nullptr, {}, false, [&](LPCWSTR name, PDOKAN_FILE_INFO info) {
        return slot(name, offset, length, info);
    });}

NTSTATUS CHandle::Unlock(LONGLONG offset, LONGLONG length) {
    auto slot = m_Driver.Operations().UnlockFile;
    return Request(slot != nullptr, {}, false, [&](LPCWSTR name, PDOKAN_FILE_INFO info) {
        return slot(name, offset, length, info);
    });}

// The request is about the volume, so the handle's name is not passed on. The figures are 0 when
// it is refused.
NTSTATUS CHandle::GetDiskFreeSpace(ULONGLONG& freeBytesAvailable, ULONGLONG& totalBytes,
                                   ULONGLONG& totalFreeBytes) {
    freeBytesAvailable = totalBytes = totalFreeBytes = 0;
    auto slot = m_Driver.Operations().GetDiskFreeSpace;
    return Request(slot != nullptr, {}, false, [&](LPCWSTR, PDOKAN_FILE_INFO info) {
        return slot(&freeBytesAvailable, &totalBytes, &totalFreeBytes, info);
    });}

NTSTATUS CHandle::GetVolumeInformation(VolumeInformation& information, DWORD nameSize,
                                       DWORD fileSystemNameSize) {
    information = VolumeInformation{};
    // Filled with 0xFFFF rather than zeros, so a text that the callback leaves without a NUL is
    // not ended by the fill.
    information.name.assign(nameSize, u'\xFFFF');
    information.fileSystemName.assign(fileSystemNameSize, u'\xFFFF');
    auto slot = m_Driver.Operations().GetVolumeInformation;
    return Request(slot != nullptr, {}, false, [&](LPCWSTR, PDOKAN_FILE_INFO info) {
        return slot(information.name.data(), nameSize, &information.serialNumber,
                    &information.maximumComponentLength, &information.fileSystemFlags,
                    information.fileSystemName.data(), fileSystemNameSize, info);
    });}

// The size of the buffer is the room offered. An empty one goes as null with length 0, and
// lengthNeeded then carries whatever size the callback reports.
NTSTATUS CHandle::GetSecurity(SECURITY_INFORMATION what, std::vector<unsigned char>& buffer,
                              ULONG& lengthNeeded) {
    lengthNeeded = 0;
    auto slot = m_Driver.Operations().GetFileSecurity;
    return Request(slot != nullptr, {}, false, [&](LPCWSTR name, PDOKAN_FILE_INFO info) {
        return slot(name, &what, buffer.empty() ? nullptr : buffer.data(),
                    static_cast<ULONG>(buffer.size()), &lengthNeeded, info);
    });}

NTSTATUS CHandle::Cleanup() {
    DOKAN_FILE_INFO info;
    std::u16string name;
    NTSTATUS status = Begin(info, name);
    if (!NT_SUCCESS(status)) return status;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        // Set after Begin, which would refuse this very request otherwise, and before the
        // callback, so that requests starting meanwhile are turned away. A second Cleanup gets
        // STATUS_FILE_CLOSED, also when there is no callback.
        m_CleanedUp = true;
    }
    if (m_Driver.Operations().Cleanup == nullptr) return STATUS_SUCCESS;
    status = m_Driver.Operations().Cleanup(name.c_str(), &info);
    End(info);
    return status;
}

NTSTATUS CHandle::Close() {
    DOKAN_FILE_INFO info;
    std::u16string name;
    // Passes afterCleanup, since a handle is normally cleaned up by the time it is closed.
    NTSTATUS status = Begin(info, name, {}, true);
    if (!NT_SUCCESS(status)) return status;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Closed = true;
    }
    if (m_Driver.Operations().CloseFile == nullptr) return STATUS_SUCCESS;
    status = m_Driver.Operations().CloseFile(name.c_str(), &info);
    std::lock_guard<std::mutex> hold(m_Lock);
    // Only Context is taken back here, so Info still shows what CloseFile left in it.
    m_Info.Context = info.Context;
    return status;
}

// Returns a copy made under the lock, because a Move on another thread may replace the name.
std::u16string CHandle::Name() const {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Name;
}

DOKAN_FILE_INFO CHandle::Info() const {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_Info;
}

CDirectDriver::CDirectDriver(DOKAN_OPTIONS& options, const DOKAN_OPERATIONS& operations)
    : m_Options(options), m_Operations(operations), m_ProcessId(static_cast<ULONG>(::getpid())) {}

// The other fields start at zero, so each create and each volume notice begins without a Context.
DOKAN_FILE_INFO CDirectDriver::VolumeRequest() const {
    DOKAN_FILE_INFO info{};
    info.DokanOptions = &m_Options;
    info.ProcessId = m_ProcessId;
    return info;
}

NTSTATUS CDirectDriver::Open(std::u16string_view name, const CreateRequest& request,
                             std::unique_ptr<CHandle>& handle) {
    // Lets go of a handle the caller passed in, which cleans it up and closes it before the new
    // open, and leaves null for every failure below.
    handle.reset();
    if (m_Operations.ZwCreateFile == nullptr) return STATUS_NOT_IMPLEMENTED;
    DOKAN_FILE_INFO info = VolumeRequest();
    // Only what the options ask for. The callback can correct it, and the handle is made from the
    // info afterwards: the FUSE driver's rename opens with options 0 and then reads IsDirectory
    // from the handle.
    info.IsDirectory = (request.createOptions & FILE_DIRECTORY_FILE) != 0;
    info.DeleteOnClose = (request.createOptions & FILE_DELETE_ON_CLOSE) != 0;
    DOKAN_IO_SECURITY_CONTEXT security{nullptr, request.desiredAccess};
    std::u16string text(name);
    NTSTATUS status = m_Operations.ZwCreateFile(
        text.c_str(), &security, request.desiredAccess, request.fileAttributes,
        request.shareAccess, request.createDisposition, request.createOptions, &info);
    // A failed create leaves no handle: the driver sends neither Cleanup nor CloseFile.
    if (!NT_SUCCESS(status)) return status;
    handle.reset(new CHandle(*this, text, info));
    return status;
}

// A file system without the callback counts as mounted successfully. The info is made for this
// call alone, so a Context set in it is not kept.
NTSTATUS CDirectDriver::Mounted() {
    DOKAN_FILE_INFO info = VolumeRequest();
    return m_Operations.Mounted == nullptr ? STATUS_SUCCESS : m_Operations.Mounted(&info);
}

NTSTATUS CDirectDriver::Unmounted() {
    DOKAN_FILE_INFO info = VolumeRequest();
    return m_Operations.Unmounted == nullptr ? STATUS_SUCCESS : m_Operations.Unmounted(&info);
}

}  // namespace dokan

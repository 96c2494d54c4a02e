// A small in-memory file system behind the Dokan callbacks, for the driver tests: a map
// of paths to bytes, with a log of every callback in the order they came. It keeps
// Windows' rules where the tests look (dispositions, directory and file options, the
// read-only attribute, delete at Cleanup of a handle marked for it, paging writes that
// never extend a file) and nothing more: no share modes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dokan.h"
#include "platform/dokan_direct.h"

namespace toy {

// 2023-11-14 22:13:20 UTC, the time of every entry.
constexpr ULONGLONG kTime = 116444736000000000ull + 1700000000ull * 10000000ull;
// Both sizes are fixed answers for GetDiskFreeSpace: 64 MiB in total and 48 MiB free, whatever the
// map holds. Writes do not lower the free figure.
constexpr ULONGLONG kTotalBytes = 64ull << 20;
constexpr ULONGLONG kFreeBytes = 48ull << 20;
// The length the security callback asks for and fills. A buffer of 19 bytes is too short, one of
// 20 is enough.
constexpr ULONG kDescriptorLength = 20;

// ASCII as it is, every other unit as \u{XXXX}: log lines stay plain text.
inline std::string Text(std::u16string_view name) {
    std::string out;
    for (char16_t unit : name) {
        // The space (0x20) stays as it is and DEL (0x7F) is escaped. A character outside the basic
        // plane is two units in UTF-16, so it comes out as two escapes.
        if (unit >= 0x20 && unit < 0x7F) {
            out.push_back(static_cast<char>(unit));
        } else {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u{%04X}", static_cast<unsigned>(unit));
            out += escaped;
        }
    }
    return out;
}

inline std::string Hex(unsigned long long value) {
    // The longest result is "0x" with 16 digits, 19 bytes with the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", value);
    return text;
}

// A default Node is an empty, writable file. The callbacks look at directory before they touch
// data, so a directory keeps its data empty.
struct Node {
    bool directory = false;
    std::string data;
    DWORD attributes = 0;  // FILE_ATTRIBUTE_READONLY or 0
};

// One handle's Context.
struct OpenFile {
    // A handle keeps the path and not a pointer to the Node. The callbacks that need the node look
    // it up again, so a handle whose entry has been erased finds nothing instead of reading freed
    // memory. A rename must therefore rewrite this path.
    std::u16string path;
};

// The callbacks are static because the Dokan table holds plain function pointers; they reach their
// object through GlobalContext. Those that read or change the map or the log hold the one mutex
// meanwhile. It is not recursive, so a callback may not call another one, or a public accessor,
// while holding it.
class CToyFs {
public:
    CToyFs() {
        // The root has to exist from the start: Create refuses a name whose parent is not in the
        // map, and the chain of parents ends here.
        nodes[u"\\"].directory = true;
        options.Version = DOKAN_VERSION;
        options.ThreadCount = 1;
        options.Options = 0;
        // Of() turns this value back into the object, so the file system must stay alive as long
        // as a driver uses these options.
        options.GlobalContext = reinterpret_cast<uintptr_t>(this);
        // Filled in by CToyMount, which owns the string.
        options.MountPoint = nullptr;
        options.Timeout = 30000;
        operations = Operations();
    }

    // The Linux table's FindNames of this file system: each entry by name and kind alone.
    auto NamesListing() const { return &CToyFs::FindNames; }
    // The Linux table's GetFileInformationEx: a file takes its size in 4096-byte blocks, a
    // directory 32 bytes per name below it in such blocks.
    auto InformationWithAllocation() const { return &CToyFs::InformationEx; }

    // Callbacks get their object from the options the driver passes along, so several toy file
    // systems can be mounted at once without a global.
    static CToyFs& Of(PDOKAN_FILE_INFO info) {
        return *reinterpret_cast<CToyFs*>(static_cast<uintptr_t>(info->DokanOptions->GlobalContext));
    }

    // Adding an existing path replaces its bytes and keeps its attributes. The parent is not
    // checked here, unlike in Create, so a test that wants a consistent tree adds the directories
    // itself.
    void Add(std::u16string_view path, std::string data) {
        std::lock_guard<std::mutex> hold(lock);
        nodes[std::u16string(path)].data = std::move(data);
    }
    void AddDirectory(std::u16string_view path) {
        std::lock_guard<std::mutex> hold(lock);
        nodes[std::u16string(path)].directory = true;
    }
    bool Has(std::u16string_view path) {
        std::lock_guard<std::mutex> hold(lock);
        return nodes.count(std::u16string(path)) != 0;
    }
    // An absent path gives the text "<missing>", which tells it apart from an empty file, whose
    // data is "". A directory gives "" too.
    std::string Data(std::u16string_view path) {
        std::lock_guard<std::mutex> hold(lock);
        auto found = nodes.find(std::u16string(path));
        return found == nodes.end() ? std::string("<missing>") : found->second.data;
    }
    // Returns a copy, so a test can walk it while callbacks go on appending.
    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> hold(lock);
        return log;
    }
    // Forgets only the lines; nodes, open handles and the mount counters stay as they are.
    void ClearLog() {
        std::lock_guard<std::mutex> hold(lock);
        log.clear();
    }
    // Successful creates minus closes. It returns to 0 once each opened handle has had its
    // CloseFile; Cleanup alone does not lower it.
    int OpenCount() {
        std::lock_guard<std::mutex> hold(lock);
        return openCount;
    }
    // Waits (bounded) until Mounted has been called or DokanMain has returned.
    bool WaitMounted() {
        std::unique_lock<std::mutex> hold(lock);
        // The predicate also watches mainReturned, so a mount that fails ends the wait at once
        // instead of running out the 60 seconds. mounted is never lowered, so a Mounted that came
        // before this call still counts.
        changed.wait_for(hold, std::chrono::seconds(60), [&] { return mounted > 0 || mainReturned; });
        // False means either that DokanMain came back without mounting or that the time ran out.
        return mounted > 0;
    }
    void MainReturned() {
        {
            // The flag is set under the lock so that a waiter cannot miss it between testing its
            // predicate and going to sleep. The inner scope ends before the notify, so the woken
            // thread need not wait for the mutex.
            std::lock_guard<std::mutex> hold(lock);
            mainReturned = true;
        }
        changed.notify_all();
    }

    DOKAN_OPTIONS options;
    DOKAN_OPERATIONS operations;
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::u16string, Node> nodes;
    std::vector<std::string> log;
    // Looked up by the exact path, before the map of nodes. The values should be failure codes:
    // the early return opens no handle and sets no Context. The member is public and Create reads
    // it under the lock, so take the lock when changing it during a mount.
    std::map<std::u16string, NTSTATUS> failCreate;  // ZwCreateFile of the name answers this
    int openCount = 0;
    int mounted = 0;
    int unmounted = 0;
    bool mainReturned = false;

private:
    // Cuts at the last backslash: \a\b gives \a, and \a gives the root, because there the slash is
    // at index 0. The root gives itself, which is why Create treats it apart.
    static std::u16string Parent(const std::u16string& path) {
        size_t slash = path.rfind(u'\\');
        return slash == 0 ? std::u16string(u"\\") : path.substr(0, slash);
    }
    // Valid between a successful Create and the Close of the same handle, since Context is 0
    // afterwards. It returns a reference so that Move can change the path in place.
    static std::u16string& PathOf(PDOKAN_FILE_INFO info) {
        return reinterpret_cast<OpenFile*>(static_cast<uintptr_t>(info->Context))->path;
    }
    // The pointer belongs to the map and holds while the lock is held and the entry is not erased.
    // Insertions do not move the nodes of a std::map.
    Node* Find(const std::u16string& path) {
        auto found = nodes.find(path);
        return found == nodes.end() ? nullptr : &found->second;
    }
    bool HasChildren(const std::u16string& path) {
        std::u16string prefix = path == u"\\" ? path : path + u"\\";
        // The map is sorted, so the paths below the prefix stand together right after it, and
        // looking at the first is enough. For the root, upper_bound also steps over the root's own
        // entry.
        for (auto it = nodes.upper_bound(prefix); it != nodes.end(); ++it) {
            if (it->first.compare(0, prefix.size(), prefix) != 0) break;
            return true;
        }
        return false;
    }

    static NTSTATUS Create(LPCWSTR name, PDOKAN_IO_SECURITY_CONTEXT, ACCESS_MASK access,
                           ULONG attributes, ULONG share, ULONG disposition, ULONG createOptions,
                           PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        std::u16string path(name);
        // Logged before any check, so refused opens appear in the log as well.
        fs.log.push_back("ZwCreateFile " + Text(path) + " access=" + Hex(access) + " share=" +
                         Hex(share) + " disposition=" + std::to_string(disposition) +
                         " options=" + Hex(createOptions) + " attributes=" + Hex(attributes));
        auto failure = fs.failCreate.find(path);
        if (failure != fs.failCreate.end()) return failure->second;
        Node* node = fs.Find(path);
        if (node == nullptr) {
            // The root has no parent to look up, so opening it when it is missing would end in the
            // path error below. That error is for a missing parent; a missing last name gets its
            // own status.
            Node* parent = path == u"\\" ? nullptr : fs.Find(Parent(path));
            if (parent == nullptr || !parent->directory) return STATUS_OBJECT_PATH_NOT_FOUND;
            // These two dispositions need an existing entry. The others create the name when it is
            // absent.
            if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE)
                return STATUS_OBJECT_NAME_NOT_FOUND;
            // The operator[] inserts the node, so it comes after the last check that can fail: a
            // refused create leaves no entry behind.
            node = &fs.nodes[path];
            node->directory = (createOptions & FILE_DIRECTORY_FILE) != 0;
            // Only the read-only bit is stored. It does not hinder this handle: a new file may be
            // created read-only and opened for writing in the same call, because the check for it
            // is in the branch for existing entries.
            node->attributes = attributes & FILE_ATTRIBUTE_READONLY;
        } else {
            if (disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
            // The two kind checks run before the overwrite below, so a call that asks for the
            // wrong kind changes nothing.
            if ((createOptions & FILE_DIRECTORY_FILE) && !node->directory)
                return STATUS_NOT_A_DIRECTORY;
            if ((createOptions & FILE_NON_DIRECTORY_FILE) && node->directory)
                return STATUS_FILE_IS_A_DIRECTORY;
            bool overwrite = disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
                             disposition == FILE_OVERWRITE_IF;
            // An overwriting disposition counts as a write even if access asks for none, because
            // it empties the file.
            bool writes = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0 || overwrite;
            if (!node->directory && (node->attributes & FILE_ATTRIBUTE_READONLY) && writes)
                return STATUS_ACCESS_DENIED;
            // Reached only after the read-only check, so a protected file keeps its bytes.
            if (overwrite && !node->directory) node->data.clear();
        }
        info->IsDirectory = node->directory;
        // The handle owns this allocation through Context, and Close frees it. Each failing return
        // lies above, so a failed create neither leaks nor disturbs openCount.
        info->Context = reinterpret_cast<uintptr_t>(new OpenFile{path});
        ++fs.openCount;
        return STATUS_SUCCESS;
    }

    static NTSTATUS Cleanup(LPCWSTR name, PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        fs.log.push_back("Cleanup " + Text(name) + " delete=" + std::to_string(info->DeleteOnClose));
        // This is where a deletion takes effect; the delete callbacks merely answer whether it is
        // allowed. The path comes from the handle and not from name, so it is right after a rename
        // too. The OpenFile stays, since Close still has to free it.
        if (info->DeleteOnClose) fs.nodes.erase(PathOf(info));
        return STATUS_SUCCESS;
    }

    static NTSTATUS Close(LPCWSTR name, PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        fs.log.push_back("CloseFile " + Text(name));
        // Frees what Create allocated, then clears Context so that no stale pointer remains in the
        // info.
        delete reinterpret_cast<OpenFile*>(static_cast<uintptr_t>(info->Context));
        info->Context = 0;
        --fs.openCount;
        return STATUS_SUCCESS;
    }

    static NTSTATUS Read(LPCWSTR name, LPVOID buffer, DWORD length, LPDWORD done, LONGLONG offset,
                         PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        fs.log.push_back("ReadFile " + Text(name) + " offset=" + std::to_string(offset) +
                         " length=" + std::to_string(length));
        Node* node = fs.Find(PathOf(info));
        if (node == nullptr || node->directory) return STATUS_ACCESS_DENIED;
        *done = 0;
        if (offset < 0) return STATUS_INVALID_PARAMETER;
        // At or past the end the read succeeds with 0 bytes done. The test also keeps the
        // subtraction below from wrapping around.
        if (static_cast<size_t>(offset) >= node->data.size()) return STATUS_SUCCESS;
        // A read is cut at the end of the data: with 10 bytes stored, offset 8 and length 4 give
        // 2.
        size_t count = std::min<size_t>(length, node->data.size() - offset);
        std::memcpy(buffer, node->data.data() + offset, count);
        *done = static_cast<DWORD>(count);
        return STATUS_SUCCESS;
    }

    static NTSTATUS Write(LPCWSTR name, LPCVOID buffer, DWORD length, LPDWORD done,
                          LONGLONG offset, PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        fs.log.push_back("WriteFile " + Text(name) + " offset=" + std::to_string(offset) +
                         " length=" + std::to_string(length) + " paging=" +
                         std::to_string(info->PagingIo) + " toEnd=" +
                         std::to_string(info->WriteToEndOfFile));
        Node* node = fs.Find(PathOf(info));
        if (node == nullptr || node->directory) return STATUS_ACCESS_DENIED;
        *done = 0;
        // With WriteToEndOfFile set the offset is ignored and the write appends.
        size_t at = info->WriteToEndOfFile ? node->data.size() : static_cast<size_t>(offset);
        size_t count = length;
        if (info->PagingIo) {
            // A paging write wholly past the end succeeds with 0 bytes done. One that crosses the
            // end is cut: with 10 bytes stored, 4 bytes at offset 8 store 2 and the size stays 10.
            if (at >= node->data.size()) return STATUS_SUCCESS;
            count = std::min(count, node->data.size() - at);
        }
        // Ordinary writes grow the file, and resize fills a gap with zeros: 2 bytes at offset 5 of
        // a 3-byte file give 7 bytes, with zeros at 3 and 4.
        if (at + count > node->data.size()) node->data.resize(at + count);
        std::memcpy(node->data.data() + at, buffer, count);
        *done = static_cast<DWORD>(count);
        return STATUS_SUCCESS;
    }

    static NTSTATUS Flush(LPCWSTR name, PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        // The map is the storage itself, so there is nothing to flush; the log line is the whole
        // effect.
        fs.log.push_back("FlushFileBuffers " + Text(name));
        return STATUS_SUCCESS;
    }

    static void Times(FILETIME& time) {
        // FILETIME holds the 64-bit count in two halves: the cast keeps the low 32 bits, the shift
        // below brings down the high ones.
        time.dwLowDateTime = static_cast<DWORD>(kTime);
        time.dwHighDateTime = static_cast<DWORD>(kTime >> 32);
    }

    static NTSTATUS Information(LPCWSTR name, LPBY_HANDLE_FILE_INFORMATION out,
                                PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        fs.log.push_back("GetFileInformation " + Text(name));
        Node* node = fs.Find(PathOf(info));
        if (node == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
        // A directory reports that attribute alone, even if its read-only bit is set. A file
        // without attributes reports NORMAL, not 0.
        out->dwFileAttributes = node->directory ? FILE_ATTRIBUTE_DIRECTORY
                                : node->attributes ? node->attributes
                                                   : FILE_ATTRIBUTE_NORMAL;
        Times(out->ftCreationTime);
        Times(out->ftLastAccessTime);
        Times(out->ftLastWriteTime);
        out->nFileSizeLow = static_cast<DWORD>(node->data.size());
        // Widened first because size_t may have 32 bits, where a shift by 32 would be undefined.
        out->nFileSizeHigh = static_cast<DWORD>(static_cast<ULONGLONG>(node->data.size()) >> 32);
        out->nNumberOfLinks = 1;
        return STATUS_SUCCESS;
    }

    static NTSTATUS InformationEx(LPCWSTR name, LPBY_HANDLE_FILE_INFORMATION out, PULONGLONG allocated,
                                  PDOKAN_FILE_INFO info) {
        // Called before the lock is taken, because Information locks the same mutex itself. Its
        // log line therefore stands for this callback as well.
        NTSTATUS status = Information(name, out, info);
        if (!NT_SUCCESS(status)) return status;
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        const std::u16string& path = PathOf(info);
        ULONGLONG bytes = fs.Find(path)->data.size();
        if (fs.Find(path)->directory) {
            std::u16string prefix = path == u"\\" ? path : path + u"\\";
            bytes = 0;
            for (auto it = fs.nodes.upper_bound(prefix); it != fs.nodes.end(); ++it) {
                if (it->first.compare(0, prefix.size(), prefix) != 0) break;
                // A further backslash after the prefix marks a deeper entry, so only direct
                // children add 32 bytes. With 128 children the sum is 4096, one block; with 129 it
                // is 4128, which rounds up to 8192.
                if (it->first.find(u'\\', prefix.size()) == std::u16string::npos) bytes += 32;
            }
        }
        *allocated = (bytes + 4095) / 4096 * 4096;
        return STATUS_SUCCESS;
    }

    static void Entry(PFillFindData fill, PDOKAN_FILE_INFO info, std::u16string_view name,
                      const Node& node) {
        WIN32_FIND_DATAW data{};
        data.dwFileAttributes = node.directory ? FILE_ATTRIBUTE_DIRECTORY
                                : node.attributes ? node.attributes
                                                  : FILE_ATTRIBUTE_NORMAL;
        Times(data.ftCreationTime);
        Times(data.ftLastAccessTime);
        Times(data.ftLastWriteTime);
        data.nFileSizeLow = static_cast<DWORD>(node.data.size());
        // At most 259 units are copied. The struct was zeroed above, so the name stays terminated
        // although copy adds no terminator.
        name.copy(data.cFileName, MAX_PATH - 1);
        fill(&data, info);
    }

    static NTSTATUS List(LPCWSTR name, std::u16string_view pattern, PFillFindData fill,
                         PDOKAN_FILE_INFO info, bool namesOnly = false) {
        CToyFs& fs = Of(info);
        // Holds copies of the nodes, so the entries stay valid after the lock is released,
        // whatever other callbacks do to the map meanwhile.
        std::vector<std::pair<std::u16string, Node>> found;
        {
            std::lock_guard<std::mutex> hold(fs.lock);
            const std::u16string& path = PathOf(info);
            Node* self = fs.Find(path);
            if (self == nullptr || !self->directory) return STATUS_NOT_A_DIRECTORY;
            // The two dot entries come first, for the root too, and both carry the directory's own
            // data. With a pattern they must match it like the rest.
            found.emplace_back(u".", *self);
            found.emplace_back(u"..", *self);
            std::u16string prefix = path == u"\\" ? path : path + u"\\";
            for (auto it = fs.nodes.upper_bound(prefix); it != fs.nodes.end(); ++it) {
                if (it->first.compare(0, prefix.size(), prefix) != 0) break;
                std::u16string child = it->first.substr(prefix.size());
                // Grandchildren are in the same range of the map and are passed over here: below
                // \a, \a\b is listed and \a\b\c is not.
                if (child.find(u'\\') == std::u16string::npos) found.emplace_back(child, it->second);
            }
            // Logged after the directory check, so a listing refused for its handle leaves no
            // line.
            fs.log.push_back((namesOnly ? "FindNames " : pattern.empty() ? "FindFiles " : "FindFilesWithPattern ") +
                             Text(name) + (pattern.empty() ? "" : " " + Text(pattern)));
        }
        // Filled without the lock: the fill callback belongs to the driver.
        for (const auto& [child, node] : found) {
            if (namesOnly) {
                WIN32_FIND_DATAW data{};
                // A file gets attributes 0 here, not NORMAL, and sizes and times stay zero: this
                // listing tells no more than name and kind.
                data.dwFileAttributes = node.directory ? FILE_ATTRIBUTE_DIRECTORY : 0;
                child.copy(data.cFileName, MAX_PATH - 1);
                fill(&data, info);
            } else if (pattern.empty() || dokan::IsNameInExpression(pattern, child)) {
                Entry(fill, info, child, node);
            }
        }
        return STATUS_SUCCESS;
    }

    static NTSTATUS FindNames(LPCWSTR name, PFillFindData fill, PDOKAN_FILE_INFO info) {
        return List(name, {}, fill, info, true);
    }

    static NTSTATUS FindFiles(LPCWSTR name, PFillFindData fill, PDOKAN_FILE_INFO info) {
        return List(name, {}, fill, info);
    }

    static NTSTATUS FindWithPattern(LPCWSTR name, LPCWSTR pattern, PFillFindData fill,
                                    PDOKAN_FILE_INFO info) {
        return List(name, pattern, fill, info);
    }

    static NTSTATUS SetAttributes(LPCWSTR name, DWORD attributes, PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        fs.log.push_back("SetFileAttributes " + Text(name) + " " + Hex(attributes));
        Node* node = fs.Find(PathOf(info));
        if (node == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
        // Other bits are dropped: 0x21 is stored as 0x1. Any value without the read-only bit makes
        // the file writable again.
        node->attributes = attributes & FILE_ATTRIBUTE_READONLY;
        return STATUS_SUCCESS;
    }

    static NTSTATUS SetTime(LPCWSTR name, const FILETIME*, const FILETIME*, const FILETIME*,
                            PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        // The times are accepted and not stored; queries go on answering kTime.
        fs.log.push_back("SetFileTime " + Text(name));
        return STATUS_SUCCESS;
    }

    static NTSTATUS DeleteFile(LPCWSTR name, PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        fs.log.push_back("DeleteFile " + Text(name));
        Node* node = fs.Find(PathOf(info));
        if (node == nullptr || node->directory) return STATUS_ACCESS_DENIED;
        // Nothing is erased here. Success only permits the deletion, which Cleanup carries out if
        // DeleteOnClose is set by then.
        return (node->attributes & FILE_ATTRIBUTE_READONLY) ? STATUS_CANNOT_DELETE : STATUS_SUCCESS;
    }

    static NTSTATUS DeleteDirectory(LPCWSTR name, PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        fs.log.push_back("DeleteDirectory " + Text(name));
        const std::u16string& path = PathOf(info);
        // The root is refused even when empty, since new entries need it as their parent.
        if (path == u"\\") return STATUS_CANNOT_DELETE;
        return fs.HasChildren(path) ? STATUS_DIRECTORY_NOT_EMPTY : STATUS_SUCCESS;
    }

    static NTSTATUS Move(LPCWSTR name, LPCWSTR newName, BOOL replace, PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        fs.log.push_back("MoveFile " + Text(name) + " " + Text(newName) + " replace=" +
                         std::to_string(replace));
        std::u16string from = PathOf(info), to(newName);
        Node* target = fs.Find(to);
        // An existing target gives way only if it is a file and replace is set; a directory is
        // never replaced.
        if (target != nullptr && (!replace || target->directory)) return STATUS_OBJECT_NAME_COLLISION;
        Node* parent = fs.Find(Parent(to));
        if (parent == nullptr || !parent->directory) return STATUS_OBJECT_PATH_NOT_FOUND;
        // The moved entries are gathered in a map of their own, so the walk over nodes cannot meet
        // the ones it has just renamed.
        std::map<std::u16string, Node> moved;
        for (auto it = fs.nodes.begin(); it != fs.nodes.end();) {
            // Takes the entry itself and those below it. Moving \a to \b turns \a\x into \b\x and
            // leaves \ab alone, because the backslash is part of the comparison.
            if (it->first == from || it->first.compare(0, from.size() + 1, from + u"\\") == 0) {
                moved[to + it->first.substr(from.size())] = it->second;
                it = fs.nodes.erase(it);
            } else {
                ++it;
            }
        }
        // Assignment overwrites a replaced target's bytes and attributes.
        for (auto& [path, node] : moved) fs.nodes[path] = node;
        // This handle follows the rename, so its later calls, Cleanup included, find the entry
        // under the new name.
        PathOf(info) = to;
        return STATUS_SUCCESS;
    }

    static NTSTATUS SetEndOfFile(LPCWSTR name, LONGLONG length, PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        fs.log.push_back("SetEndOfFile " + Text(name) + " " + std::to_string(length));
        Node* node = fs.Find(PathOf(info));
        if (node == nullptr || node->directory || length < 0) return STATUS_INVALID_PARAMETER;
        // Shrinking cuts the tail, growing appends zeros.
        node->data.resize(static_cast<size_t>(length));
        return STATUS_SUCCESS;
    }

    static NTSTATUS LockUnlock(LPCWSTR, LONGLONG, LONGLONG, PDOKAN_FILE_INFO) {
        return STATUS_SUCCESS;
    }

    static NTSTATUS FreeSpace(PULONGLONG available, PULONGLONG total, PULONGLONG free,
                              PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        fs.log.push_back("GetDiskFreeSpace");
        *available = kFreeBytes;
        *total = kTotalBytes;
        *free = kFreeBytes;
        return STATUS_SUCCESS;
    }

    // The size counts UTF-16 units with the terminator. A size of 6 holds "toyfs" exactly, while
    // "TOYVOLUME" would be cut to "TOYVO". A null or zero-sized buffer is left alone.
    static void Copy(std::u16string_view text, LPWSTR buffer, DWORD size) {
        if (buffer == nullptr || size == 0) return;
        size_t count = text.copy(buffer, size - 1);
        buffer[count] = 0;
    }

    static NTSTATUS Volume(LPWSTR name, DWORD nameSize, LPDWORD serial, LPDWORD maximumLength,
                           LPDWORD flags, LPWSTR fsName, DWORD fsNameSize, PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        fs.log.push_back("GetVolumeInformation");
        Copy(u"TOYVOLUME", name, nameSize);
        Copy(u"toyfs", fsName, fsNameSize);
        *serial = 0x1234ABCD;
        *maximumLength = 255;
        *flags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
        return STATUS_SUCCESS;
    }

    static NTSTATUS Mounted(PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        {
            std::lock_guard<std::mutex> hold(fs.lock);
            fs.log.push_back("Mounted");
            ++fs.mounted;
        }
        // Wakes WaitMounted, after the inner scope has released the lock.
        fs.changed.notify_all();
        return STATUS_SUCCESS;
    }

    static NTSTATUS Unmounted(PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        fs.log.push_back("Unmounted");
        ++fs.unmounted;
        return STATUS_SUCCESS;
    }

    static NTSTATUS Security(LPCWSTR name, PSECURITY_INFORMATION what, PSECURITY_DESCRIPTOR buffer,
                             ULONG length, PULONG needed, PDOKAN_FILE_INFO info) {
        CToyFs& fs = Of(info);
        std::lock_guard<std::mutex> hold(fs.lock);
        // The needed length is set before the buffer is tested, so a caller may ask with no
        // buffer, read the length from the overflow answer and call again.
        fs.log.push_back("GetFileSecurity " + Text(name) + " " + Hex(*what) + " " +
                         std::to_string(length));
        *needed = kDescriptorLength;
        if (buffer == nullptr || length < kDescriptorLength) return STATUS_BUFFER_OVERFLOW;
        // Bytes 1 to 20 are a recognisable pattern for checking that they pass through unchanged,
        // not a well-formed descriptor.
        for (ULONG i = 0; i < kDescriptorLength; ++i) static_cast<unsigned char*>(buffer)[i] = static_cast<unsigned char>(i + 1);
        return STATUS_SUCCESS;
    }

    static DOKAN_OPERATIONS Operations() {
        // Value-initialised, so a callback not assigned below is null. The explicit nullptr lines
        // name the ones this file system leaves out.
        DOKAN_OPERATIONS table{};
        table.ZwCreateFile = Create;
        table.Cleanup = Cleanup;
        table.CloseFile = Close;
        table.ReadFile = Read;
        table.WriteFile = Write;
        table.FlushFileBuffers = Flush;
        table.GetFileInformation = Information;
        table.FindFiles = FindFiles;
        table.FindFilesWithPattern = FindWithPattern;
        table.SetFileAttributes = SetAttributes;
        table.SetFileTime = SetTime;
        table.DeleteFile = DeleteFile;
        table.DeleteDirectory = DeleteDirectory;
        table.MoveFile = Move;
        table.SetEndOfFile = SetEndOfFile;
        table.SetAllocationSize = nullptr;
        table.LockFile = LockUnlock;
        table.UnlockFile = LockUnlock;
        table.GetDiskFreeSpace = FreeSpace;
        table.GetVolumeInformation = Volume;
        table.Mounted = Mounted;
        table.Unmounted = Unmounted;
        table.GetFileSecurity = Security;
        table.SetFileSecurity = nullptr;
        table.FindStreams = nullptr;
        return table;
    }
};

// DokanMain of a toy file system on a thread of its own; the destructor unmounts and
// waits for DokanMain to return.
class CToyMount {
public:
    // With namesListed the driver gets the Linux table's FindNames (listings by names),
    // with allocation its GetFileInformationEx too.
    CToyMount(CToyFs& fs, std::u16string mountPoint, USHORT threadCount = 1, bool namesListed = false,
              bool allocation = false)
        : m_Fs(fs), m_MountPoint(std::move(mountPoint)) {
        // The options borrow this pointer, so it points into the member string, which lives as
        // long as the mount, and not into the constructor's argument.
        fs.options.MountPoint = m_MountPoint.c_str();
        DOKAN_LINUX_OPERATIONS table{};
        // The allocation flag counts only together with namesListed; alone it changes nothing.
        if (namesListed) {
            table.FindNames = fs.NamesListing();
            if (allocation) table.GetFileInformationEx = fs.InformationWithAllocation();
            (void)DokanSetLinuxOperations(&fs.options, &table);
        }
        // The options must be complete before the thread starts, since DokanMain reads them there.
        fs.options.ThreadCount = threadCount;
        m_Thread = std::thread([this] {
            m_Result = DokanMain(&m_Fs.options, &m_Fs.operations);
            // Comes after DokanMain whatever its result, so a failed mount releases the
            // constructor from WaitMounted.
            m_Fs.MainReturned();
        });
        // The constructor returns when the mount is up or has failed, so a test should look at
        // mounted() before it uses the mount point.
        m_Mounted = fs.WaitMounted();
        // The driver took its copy of the table when DokanMain began.
        if (namesListed) (void)DokanSetLinuxOperations(&fs.options, nullptr);
    }
    // Destroying a std::thread that is still joinable would terminate the program, so the thread
    // is always joined here. The file system must outlive this object.
    ~CToyMount() { (void)Unmount(); }

    bool mounted() const { return m_Mounted; }

    // DokanRemoveMountPoint, then the result of DokanMain.
    int Unmount() {
        // After the first call, or after Join, the thread is no longer joinable, so calling again
        // just returns the stored result.
        if (m_Thread.joinable()) {
            (void)DokanRemoveMountPoint(m_MountPoint.c_str());
            m_Thread.join();
        }
        return m_Result;
    }
    // Waits without asking for the unmount, for tests where something else ends DokanMain. If
    // nothing does, it blocks.
    int Join() {
        if (m_Thread.joinable()) m_Thread.join();
        return m_Result;
    }

private:
    CToyFs& m_Fs;
    std::u16string m_MountPoint;
    std::thread m_Thread;
    // Written by the mount thread and read after join, which orders the two without a lock. It
    // stays 1 until DokanMain returns.
    int m_Result = 1;
    bool m_Mounted = false;
};

}  // namespace toy

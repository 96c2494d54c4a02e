// The FUSE driver: DokanMain serves a file system's callbacks as a FUSE mount through
// libfuse3's path-based interface; DokanRemoveMountPoint unmounts it. Plain POSIX and
// libfuse3.
//
// Each FUSE request becomes the callbacks that the matching Windows request would cause,
// through the direct driver: an open file or directory is a handle from ZwCreateFile to
// its release (Cleanup, then CloseFile); a request on a path alone (stat, mkdir, unlink,
// rename, chmod, truncate, utimens, statfs) opens its own handle with the access,
// disposition and options Windows would ask, makes its one call and cleans up and closes
// again. Linux has no share modes, so every open shares read, write and delete. Names
// that Windows would refuse are refused before any callback. Callback results reach the
// kernel through the one NTSTATUS to errno table (NtStatusToErrno).
//
// A drive letter or a folder below one is given to the mount by the machine's mount-point
// manager "DokanMounter" when one serves the machine: a mount request names the mount
// point and a fresh device "\Volume{GUID}" before the FUSE mount, and once the kernel has
// let the mount go the driver's unmount notice and an unmount request take it away again;
// the manager's release of the device unmounts it. Without a manager a letter's folder is
// made here and removed after the unmount, as a plain folder is used as it stands.
//
// File data stays in the kernel's page cache across opens: every change to a mounted
// volume comes through its mount, and the kernel updates or drops the pages of the file
// it changes through (write, truncate, open with truncation) and forgets a file whose name
// is deleted or renamed over. What it cannot see is the other names of a file of several
// names (hard links): each name is a node of its own with its own pages and attributes,
// so a change through one name invalidates the nodes of the others (CLinkNames). When an
// unmount cuts off the files still open, their pages are dropped first, so nothing is
// served from the cache of a volume that is gone.
//
// The mount is made without allow_other, and read-only for a volume that says it is.
// Owner and group are those of the process that mounted; the mode follows the attributes
// (directories 0755, files 0644, read-only files 0444). Mounted is called once the
// kernel's first request has arrived, Unmounted after the last callback, before DokanMain
// returns.
#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <system_error>
#include <thread>

#include "mounter.h"
#include "names.h"
#include "platform/dokan_direct.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

extern char** environ;

namespace dokan {

namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// 1601-01-01 to 1970-01-01 in 100-nanosecond units.
constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;
constexpr std::uint64_t kUnitsPerSecond = 10000000;
constexpr std::uint32_t kBlockSize = 4096;
// An allocated size the file system did not give: st_blocks is made up from the size.
constexpr std::uint64_t kNotKnown = ~std::uint64_t{0};

// A directory's listing as it is kept until the kernel has read it: the entries packed one
// after the other in blocks of 64 KiB, each its kind, its name and, when the listing was
// taken with them, the attributes it goes to the kernel with. A listing by names alone
// takes the name's length and 4 bytes per entry (16 MB for a million names of 12 bytes),
// one with attributes 40 bytes more.
class CListing {
public:
    struct Attributes {
        std::uint64_t size = 0;
        std::uint64_t allocated = 0;  // bytes, or kNotKnown
        FILETIME lastAccess{};
        FILETIME lastWrite{};
        DWORD attributes = 0;
        DWORD links = 1;
    };
    struct Entry {
        const char* name = nullptr;  // ends with a NUL
        bool directory = false;
        bool withAttributes = false;
        bool plus = false;  // goes with its attributes, not by name alone for a lookup
        Attributes attributes;
    };

    size_t Count() const { return m_Count; }

    void Clear() {
        std::vector<Block>().swap(m_Blocks);
        m_Count = 0;
        m_Block = m_Index = m_Offset = 0;
    }

    void Add(const std::string& name, bool directory, const Attributes* attributes, bool plus) {
        const size_t length = std::min<size_t>(name.size(), 0xFFFF);
        const size_t needed = EntrySize(length, attributes != nullptr);
        if (m_Blocks.empty() || m_Blocks.back().size - m_Blocks.back().used < needed) {
            Block block;
            block.size = std::max(kBlockBytes, needed);
            block.bytes.reset(new char[block.size]);
            block.first = m_Count;
            m_Blocks.push_back(std::move(block));
        }
        Block& block = m_Blocks.back();
        char* at = block.bytes.get() + block.used;
        at[0] = static_cast<char>((directory ? kDirectory : 0) | (attributes != nullptr ? kAttributes : 0) |
                                  (plus ? kPlus : 0));
        at[1] = static_cast<char>(length & 0xFF);
        at[2] = static_cast<char>(length >> 8);
        std::memcpy(at + 3, name.data(), length);
        at[3 + length] = '\0';
        if (attributes != nullptr) std::memcpy(at + 4 + length, attributes, sizeof *attributes);
        block.used += needed;
        ++block.count;
        ++m_Count;
    }

    // Entry index; reading on from the last entry asked for costs nothing, any other takes
    // a walk through one block.
    bool At(size_t index, Entry& out) {
        if (index >= m_Count) return false;
        const Block* block = &m_Blocks[m_Block];
        if (index < m_Index || index >= block->first + block->count) {
            auto after = std::upper_bound(m_Blocks.begin(), m_Blocks.end(), index,
                                          [](size_t i, const Block& b) { return i < b.first; });
            m_Block = static_cast<size_t>(after - m_Blocks.begin()) - 1;
            block = &m_Blocks[m_Block];
            m_Index = block->first;
            m_Offset = 0;
        }
        for (; m_Index < index; ++m_Index) {
            const char* at = block->bytes.get() + m_Offset;
            m_Offset += EntrySize(LengthAt(at), (at[0] & kAttributes) != 0);
        }
        const char* at = block->bytes.get() + m_Offset;
        out.name = at + 3;
        out.directory = (at[0] & kDirectory) != 0;
        out.withAttributes = (at[0] & kAttributes) != 0;
        out.plus = (at[0] & kPlus) != 0;
        if (out.withAttributes) std::memcpy(&out.attributes, at + 4 + LengthAt(at), sizeof out.attributes);
        return true;
    }

private:
    static constexpr size_t kBlockBytes = 64 * 1024;
    static constexpr char kDirectory = 1, kAttributes = 2, kPlus = 4;
    struct Block {
        std::unique_ptr<char[]> bytes;
        size_t size = 0;
        size_t used = 0;
        size_t first = 0;  // the index of its first entry
        size_t count = 0;
    };
    static size_t LengthAt(const char* at) {
        return static_cast<unsigned char>(at[1]) | static_cast<size_t>(static_cast<unsigned char>(at[2])) << 8;
    }
    static size_t EntrySize(size_t length, bool withAttributes) {
        return 4 + length + (withAttributes ? sizeof(Attributes) : 0);
    }
    std::vector<Block> m_Blocks;
    size_t m_Count = 0;
    // Where the last entry asked for is: its block, its index and its offset in the block.
    size_t m_Block = 0, m_Index = 0, m_Offset = 0;
};

// A handle that keeps a file answering after libfuse moved its node to a hidden name
// (below), and the access it was granted.
struct Keeper {
    std::shared_ptr<CHandle> handle;
    ACCESS_MASK access = 0;
};

// An open file or directory of the kernel. Its handle is its own, or the keeper's of the
// hidden name it was opened by.
struct FuseHandle {
    std::shared_ptr<CHandle> handle;
    // The path it was opened by (kept current through renames), so its pages can be
    // dropped when the mount cuts it off.
    std::string path;
    // A file of several names: its file index; 0 otherwise.
    std::uint64_t linkedId = 0;
    bool append = false;
    // A directory's listing, taken when it is read from its start and handed over in the
    // pieces the kernel asks for (entry i has the offset i + 1). It is let go when the
    // kernel has read it to its end; finished then holds its length, so that a read past
    // the end needs no new listing.
    bool listed = false;
    CListing listing;
    size_t finished = 0;
};

// The names by which the kernel has reached each file of several names (hard links),
// by file index. The kernel keeps a node per name, with its own pages and attributes; a
// change through one name makes the others stale, so they are invalidated. Only files of
// several names are kept. A name that has gone since costs a failed invalidation only.
class CLinkNames {
public:
    void Add(std::uint64_t id, const std::string& path) {
        if (id == 0) return;
        std::lock_guard<std::mutex> hold(m_Lock);
        auto known = m_ById.find(path);
        if (known != m_ById.end()) {
            if (known->second == id) return;
            EraseLocked(path);
        }
        m_ById[path] = id;
        m_Names[id].insert(path);
    }
    // The file index a name was last seen with, 0 when it is not a name of such a file.
    std::uint64_t IdOf(const std::string& path) {
        std::lock_guard<std::mutex> hold(m_Lock);
        auto known = m_ById.find(path);
        return known == m_ById.end() ? 0 : known->second;
    }
    // The names of the file but one.
    std::vector<std::string> Others(std::uint64_t id, const std::string& except) {
        std::vector<std::string> out;
        if (id == 0) return out;
        std::lock_guard<std::mutex> hold(m_Lock);
        auto names = m_Names.find(id);
        if (names == m_Names.end()) return out;
        for (const std::string& name : names->second)
            if (name != except) out.push_back(name);
        return out;
    }
    void Erase(const std::string& path) {
        std::lock_guard<std::mutex> hold(m_Lock);
        EraseLocked(path);
    }
    // A rename of from to to: the names at or below from move below to; a name at to is
    // replaced.
    void Rename(const std::string& from, const std::string& to) {
        std::lock_guard<std::mutex> hold(m_Lock);
        EraseLocked(to);
        std::vector<std::pair<std::string, std::uint64_t>> moved;
        for (const auto& [path, id] : m_ById)
            if (path == from || (path.size() > from.size() && path.compare(0, from.size(), from) == 0 &&
                                 path[from.size()] == '/'))
                moved.emplace_back(path, id);
        for (const auto& [path, id] : moved) {
            EraseLocked(path);
            std::string renamed = to + path.substr(from.size());
            m_ById[renamed] = id;
            m_Names[id].insert(renamed);
        }
    }

private:
    void EraseLocked(const std::string& path) {
        auto known = m_ById.find(path);
        if (known == m_ById.end()) return;
        auto names = m_Names.find(known->second);
        if (names != m_Names.end()) {
            names->second.erase(path);
            if (names->second.empty()) m_Names.erase(names);
        }
        m_ById.erase(known);
    }

    std::mutex m_Lock;
    std::unordered_map<std::string, std::uint64_t> m_ById;
    std::unordered_map<std::uint64_t, std::set<std::string>> m_Names;
};

// Sends the kernel its invalidations from a thread of its own. The kernel takes a notice
// while the request that caused it is still unanswered: the pages it must drop may be
// locked by a read waiting behind that request, so a notice sent by the request itself
// could wait for it forever. The request waits for its notices a short while only.
class CInvalidator {
public:
    ~CInvalidator() { Stop(); }
    bool Start(fuse* session) {
        m_Session = session;
        try {
            m_Thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
    void Stop() {
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            m_Stopping = true;
        }
        m_Changed.notify_all();
        if (m_Thread.joinable()) m_Thread.join();
    }
    // Invalidates the nodes of the paths (their pages and attributes), waiting until that is
    // done or a moment has passed.
    void Invalidate(std::vector<std::string> paths, bool wait = true) {
        if (paths.empty()) return;
        std::unique_lock<std::mutex> hold(m_Lock);
        if (!m_Thread.joinable() || m_Stopping) return;
        for (std::string& path : paths) m_Queue.push_back(std::move(path));
        m_Queued += paths.size();
        std::uint64_t ticket = m_Queued;
        m_Changed.notify_all();
        if (wait) m_Changed.wait_for(hold, kWait, [&] { return m_Sent >= ticket || m_Stopping; });
    }

private:
    static constexpr auto kWait = std::chrono::milliseconds(50);

    void Run() {
        std::unique_lock<std::mutex> hold(m_Lock);
        for (;;) {
            m_Changed.wait(hold, [&] { return m_Stopping || !m_Queue.empty(); });
            if (m_Queue.empty()) return;
            std::string path = std::move(m_Queue.front());
            m_Queue.pop_front();
            hold.unlock();
            // A node the kernel has forgotten needs nothing (-ENOENT).
            (void)fuse_invalidate_path(m_Session, path.c_str());
            hold.lock();
            ++m_Sent;
            m_Changed.notify_all();
        }
    }

    fuse* m_Session = nullptr;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::deque<std::string> m_Queue;
    std::uint64_t m_Queued = 0;
    std::uint64_t m_Sent = 0;
    bool m_Stopping = false;
    std::thread m_Thread;
};

class CFuseVolume {
public:
    CFuseVolume(DOKAN_OPTIONS& options, const DOKAN_OPERATIONS& operations)
        : driver(options, operations), uid(::getuid()), gid(::getgid()) {}

    void Keep(FuseHandle* handle) {
        std::lock_guard<std::mutex> hold(lock);
        handles.insert(handle);
    }
    void Drop(FuseHandle* handle) {
        Keeper keeper;
        {
            std::lock_guard<std::mutex> hold(lock);
            handles.erase(handle);
            keeper = TakeKeeperOfLast(handle->path);
        }
        delete handle;
    }
    // The keeper of an unlinked file whose last handle went, taken out (under the lock).
    // The handles of a hidden file carry its hidden name as their path. libfuse would drop
    // the keeper by that name after the release, but has no path for it once its folder
    // is gone: the file is freed now, and the later unlink of that name is answered
    // without a lookup.
    Keeper TakeKeeperOfLast(const std::string& hidden) {
        auto found = unlinked.find(hidden);
        if (found == unlinked.end()) return {};
        for (FuseHandle* other : handles)
            if (other->path == hidden) return {};
        Keeper keeper = std::move(found->second);
        unlinked.erase(found);
        released.insert(hidden);
        return keeper;
    }
    // The paths of the open handles.
    std::vector<std::string> OpenPaths() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> paths;
        for (FuseHandle* handle : handles) paths.push_back(handle->path);
        return paths;
    }
    // After a rename of from to to, the handles opened at or below from, and the keepers
    // of hidden names below it (libfuse moves those nodes with their folder).
    void Renamed(const std::string& from, const std::string& to) {
        auto below = [&](const std::string& path) {
            return path == from || (path.size() > from.size() && path.compare(0, from.size(), from) == 0 &&
                                    path[from.size()] == '/');
        };
        std::lock_guard<std::mutex> hold(lock);
        for (FuseHandle* handle : handles)
            if (below(handle->path)) handle->path = to + handle->path.substr(from.size());
        std::vector<std::string> moved;
        for (const auto& [path, keeper] : unlinked)
            if (path != from && below(path)) moved.push_back(path);
        for (const std::string& path : moved) {
            auto kept = unlinked.extract(path);
            kept.key() = to + path.substr(from.size());
            unlinked.insert(std::move(kept));
        }
        // Hidden names whose keeper already went move too, for libfuse's later unlink.
        std::vector<std::string> gone;
        for (const std::string& path : released)
            if (below(path)) gone.push_back(path);
        for (const std::string& path : gone) {
            released.erase(path);
            released.insert(to + path.substr(from.size()));
        }
    }
    // Handles the kernel never released (a connection that ended abruptly) are cleaned up
    // and closed, so the file system sees every open it granted closed.
    void DropAll() {
        std::set<FuseHandle*> left;
        std::map<std::string, Keeper> keepers;
        {
            std::lock_guard<std::mutex> hold(lock);
            left.swap(handles);
            keepers.swap(unlinked);
            released.clear();
        }
        for (FuseHandle* handle : left) delete handle;
    }

    // Whether the kernel holds a handle open by this path, as it is now (a handle's path
    // follows the renames since its open).
    bool IsOpen(const std::string& path) {
        std::lock_guard<std::mutex> hold(lock);
        for (FuseHandle* handle : handles)
            if (handle->handle && handle->path == path) return true;
        return false;
    }
    // The keeper of a file under the hidden name libfuse gave it (below); no handle when
    // there is none.
    Keeper Unlinked(const char* path) {
        if (path == nullptr) return {};
        std::lock_guard<std::mutex> hold(lock);
        auto found = unlinked.find(path);
        return found == unlinked.end() ? Keeper{} : found->second;
    }

    CDirectDriver driver;
    uid_t uid;
    gid_t gid;
    CLinkNames linkNames;
    CInvalidator invalidator;
    // Set when an unmount's grace period has ended: reads and writes fail from then on.
    std::atomic<bool> cutOff{false};
    std::mutex lock;
    std::condition_variable changed;
    bool initialized = false;  // the kernel's first request has been answered
    bool loopEnded = false;
    // The kernel's connection number once the mount was detached from its folder while
    // files were still open (0 before).
    unsigned detachedConnection = 0;
    std::set<FuseHandle*> handles;
    // Files unlinked (or replaced by a rename) while the kernel held them open, by the
    // name libfuse moved their node to: the file itself is gone from its directory (as on
    // Linux), and this handle keeps it answering requests made by name (fstat, fchmod,
    // futimens, an open through /proc/self/fd) until libfuse drops the name after the last
    // release. The hidden name never reaches the volume.
    std::map<std::string, Keeper> unlinked;
    // Hidden names whose keeper went with the file's last handle, until libfuse unlinks
    // them.
    std::set<std::string> released;
};

CFuseVolume& Volume() { return *static_cast<CFuseVolume*>(fuse_get_context()->private_data); }

int Errno(NTSTATUS status) { return -NtStatusToErrno(status); }

FuseHandle& HandleOf(fuse_file_info* fi) { return *reinterpret_cast<FuseHandle*>(fi->fh); }

std::uint64_t Join(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

// Times before 1970 are negative seconds with a nanosecond part counted forward, as Linux
// holds them (ext4 keeps times from 1901, Windows from 1601): a file of 1960 shows, and
// keeps, 1960, so cp -a, tar and rsync -a copy its time as it is.
timespec ToTimespec(const FILETIME& time) {
    std::uint64_t units = Join(time.dwHighDateTime, time.dwLowDateTime);
    if (units >= kUnixEpoch) {
        units -= kUnixEpoch;
        return timespec{static_cast<time_t>(units / kUnitsPerSecond),
                        static_cast<long>(units % kUnitsPerSecond * 100)};
    }
    std::uint64_t before = kUnixEpoch - units;
    time_t seconds = -static_cast<time_t>(before / kUnitsPerSecond);
    std::uint64_t rest = before % kUnitsPerSecond;
    if (rest == 0) return timespec{seconds, 0};
    return timespec{seconds - 1, static_cast<long>((kUnitsPerSecond - rest) * 100)};
}

// A time before 1601 becomes 1601's first unit (0 would ask for no change), one past what
// 100-ns units hold the last time they hold.
FILETIME ToFiletime(const timespec& time) {
    constexpr std::int64_t kEpochSeconds = static_cast<std::int64_t>(kUnixEpoch / kUnitsPerSecond);
    constexpr std::int64_t kLastSeconds = INT64_MAX / static_cast<std::int64_t>(kUnitsPerSecond) - kEpochSeconds - 1;
    std::int64_t seconds = time.tv_sec;
    long nanoseconds = time.tv_nsec >= 0 && time.tv_nsec < 1000000000 ? time.tv_nsec : 0;
    std::uint64_t units;
    if (seconds < -kEpochSeconds) {
        units = 1;
    } else if (seconds > kLastSeconds) {
        units = static_cast<std::uint64_t>(INT64_MAX);
    } else {
        units = static_cast<std::uint64_t>(seconds + kEpochSeconds) * kUnitsPerSecond +
                static_cast<std::uint64_t>(nanoseconds) / 100;
        if (units == 0) units = 1;
    }
    return FILETIME{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
}

// st_blocks counts 512-byte units of what the file takes on its volume (holes take
// nothing, metadata blocks count), as the file system gives it; without that it is made up
// from the size.
void FillStat(DWORD attributes, std::uint64_t size, std::uint64_t allocated, DWORD links,
              const FILETIME& lastAccess, const FILETIME& lastWrite, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    CFuseVolume& volume = Volume();
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        st->st_mode = S_IFDIR | 0755;
    } else {
        st->st_mode = S_IFREG | ((attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644);
        st->st_size = static_cast<off_t>(size);
    }
    if (allocated != kNotKnown)
        st->st_blocks = static_cast<blkcnt_t>(allocated / 512);
    else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
    st->st_nlink = links;
    st->st_uid = volume.uid;
    st->st_gid = volume.gid;
    st->st_blksize = kBlockSize;
    st->st_atim = ToTimespec(lastAccess);
    st->st_mtim = ToTimespec(lastWrite);
    st->st_ctim = st->st_mtim;
}

// A request that opens its own handle: ZwCreateFile, the operation, Cleanup, CloseFile.
template <typename Operation>
int WithHandle(const char* path, const CreateRequest& request, Operation&& operation) {
    std::u16string name;
    NTSTATUS status = WindowsPath(path, name);
    if (!NT_SUCCESS(status)) return Errno(status);
    std::unique_ptr<CHandle> handle;
    status = Volume().driver.Open(name, request, handle);
    if (!NT_SUCCESS(status)) return Errno(status);
    status = operation(*handle);
    (void)handle->Cleanup();
    (void)handle->Close();
    return Errno(status);
}

// The same on the kernel's open handle when it names one.
template <typename Operation>
int OnHandle(const char* path, fuse_file_info* fi, const CreateRequest& request,
             Operation&& operation) {
    if (fi != nullptr && fi->fh != 0) return Errno(operation(*HandleOf(fi).handle));
    if (path == nullptr) return -EBADF;
    if (Keeper keeper = Volume().Unlinked(path); keeper.handle) return Errno(operation(*keeper.handle));
    return WithHandle(path, request, operation);
}

CreateRequest Request(ACCESS_MASK access, ULONG disposition, ULONG options,
                      ULONG attributes = FILE_ATTRIBUTE_NORMAL) {
    return CreateRequest{access, attributes, kShareAll, disposition, options};
}

ACCESS_MASK AccessFor(int flags) {
    switch (flags & O_ACCMODE) {
    case O_WRONLY:
        return FILE_GENERIC_WRITE;
    case O_RDWR:
        return FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    default:
        return FILE_GENERIC_READ;
    }
}

std::uint64_t FileIndex(const BY_HANDLE_FILE_INFORMATION& information) {
    return Join(information.nFileIndexHigh, information.nFileIndexLow);
}

bool IsLinked(const BY_HANDLE_FILE_INFORMATION& information) {
    return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && information.nNumberOfLinks > 1;
}

// The open of a node that libfuse has moved to a hidden name (the kernel may still reach
// it: a program that found the name before it was replaced, or /proc/self/fd) shares the
// keeper's handle, within the access the keeper was granted.
int OpenKept(const char* path, const Keeper& keeper, const CreateRequest& request, fuse_file_info* fi) {
    ACCESS_MASK wanted = request.desiredAccess & (FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA);
    if ((wanted & ~keeper.access) != 0) return -EACCES;
    if (request.createDisposition == FILE_OVERWRITE || request.createDisposition == FILE_OVERWRITE_IF) {
        NTSTATUS truncated = keeper.handle->SetEndOfFile(0);
        if (!NT_SUCCESS(truncated)) return Errno(truncated);
    }
    auto* handle = new FuseHandle;
    handle->handle = keeper.handle;
    handle->path = path;
    handle->append = (fi->flags & O_APPEND) != 0;
    fi->keep_cache = (fi->flags & O_TRUNC) == 0;
    Volume().Keep(handle);
    fi->fh = reinterpret_cast<uintptr_t>(handle);
    return 0;
}

int OpenHandle(const char* path, const CreateRequest& request, fuse_file_info* fi) {
    std::u16string name;
    NTSTATUS status = WindowsPath(path, name);
    if (!NT_SUCCESS(status)) return Errno(status);
    CFuseVolume& volume = Volume();
    if ((request.createOptions & FILE_NON_DIRECTORY_FILE) != 0)
        if (Keeper keeper = volume.Unlinked(path); keeper.handle) return OpenKept(path, keeper, request, fi);
    std::unique_ptr<CHandle> opened;
    status = volume.driver.Open(name, request, opened);
    if (!NT_SUCCESS(status)) return Errno(status);
    auto* handle = new FuseHandle;
    handle->handle = std::move(opened);
    handle->path = path;
    handle->append = (fi->flags & O_APPEND) != 0;
    if ((request.createOptions & FILE_DIRECTORY_FILE) == 0) {
        // The pages of the file stay valid across opens (an open that truncates has the
        // kernel drop them itself). A file of several names is known by each of them.
        fi->keep_cache = (fi->flags & O_TRUNC) == 0;
        BY_HANDLE_FILE_INFORMATION information;
        if (NT_SUCCESS(handle->handle->GetInformation(information)) && IsLinked(information)) {
            handle->linkedId = FileIndex(information);
            volume.linkNames.Add(handle->linkedId, handle->path);
            // The kernel may hold this name's size from a listing, older than a change
            // through another name; the open must not read up to that size only.
            volume.invalidator.Invalidate({handle->path});
        }
    }
    volume.Keep(handle);
    fi->fh = reinterpret_cast<uintptr_t>(handle);
    return 0;
}

// After a change of a file through one name (a path, or the handle named): the kernel's
// nodes of its other names are stale.
void ChangedThrough(const char* path, fuse_file_info* fi) {
    CFuseVolume& volume = Volume();
    std::uint64_t id = 0;
    std::string self;
    if (fi != nullptr && fi->fh != 0) {
        id = HandleOf(fi).linkedId;
        self = HandleOf(fi).path;
    } else if (path != nullptr) {
        self = path;
        id = volume.linkNames.IdOf(self);
    }
    volume.invalidator.Invalidate(volume.linkNames.Others(id, self));
}

int Release(const char*, fuse_file_info* fi) {
    FuseHandle& handle = HandleOf(fi);
    // A handle of its own is cleaned up and closed here; a keeper's shared one goes with
    // its last holder.
    if (handle.handle.use_count() == 1) {
        (void)handle.handle->Cleanup();
        (void)handle.handle->Close();
    }
    Volume().Drop(&handle);
    return 0;
}

// The information of the directory a mkdir has just made, read on the handle that made it:
// libfuse asks the new path's attributes next, within the same request, for its reply, and
// they are answered from here instead of walking the path again. Cleared as each request
// ends.
struct MadeDirectory {
    bool valid = false;
    std::string path;
    BY_HANDLE_FILE_INFORMATION information{};
    ULONGLONG allocated = kNotKnown;
};
thread_local MadeDirectory tMade;

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
    BY_HANDLE_FILE_INFORMATION information;
    ULONGLONG allocated = kNotKnown;
    int result = 0;
    if (tMade.valid && path != nullptr && (fi == nullptr || fi->fh == 0) && tMade.path == path) {
        information = tMade.information;
        allocated = tMade.allocated;
        tMade.valid = false;
    } else {
        result = OnHandle(path, fi, Request(FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, 0),
                          [&](CHandle& handle) { return handle.GetInformation(information, allocated); });
    }
    if (result == 0) {
        if (path != nullptr && (fi == nullptr || fi->fh == 0) && IsLinked(information))
            Volume().linkNames.Add(FileIndex(information), path);
        FillStat(information.dwFileAttributes,
                 Join(information.nFileSizeHigh, information.nFileSizeLow), allocated,
                 information.nNumberOfLinks, information.ftLastAccessTime,
                 information.ftLastWriteTime, st);
    }
    return result;
}

// The kernel opens a node it found by name; a program that found the name just before a
// rename replaced it (an editor's save) asks for the old node, whose file may have gone
// with its last close by then. That node is stale, not missing: ESTALE has the kernel
// look the name up once more and open what it names now, as a local file system would
// have opened one of the two.
int Open(const char* path, fuse_file_info* fi) {
    ULONG disposition = (fi->flags & O_TRUNC) ? FILE_OVERWRITE : FILE_OPEN;
    int result = OpenHandle(path, Request(AccessFor(fi->flags), disposition, FILE_NON_DIRECTORY_FILE), fi);
    return result == -ENOENT ? -ESTALE : result;
}

ULONG AttributesFor(mode_t mode) {
    return (mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
    ULONG disposition = (fi->flags & O_EXCL)    ? FILE_CREATE
                        : (fi->flags & O_TRUNC) ? FILE_OVERWRITE_IF
                                                : FILE_OPEN_IF;
    return OpenHandle(path,
                      Request(AccessFor(fi->flags), disposition, FILE_NON_DIRECTORY_FILE,
                              AttributesFor(mode)),
                      fi);
}

int MakeNode(const char* path, mode_t mode, dev_t) {
    // Windows has regular files only.
    if (!S_ISREG(mode)) return -EPERM;
    return WithHandle(path,
                      Request(FILE_GENERIC_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE,
                              AttributesFor(mode)),
                      [](CHandle&) { return STATUS_SUCCESS; });
}

int MakeDirectory(const char* path, mode_t) {
    MadeDirectory made;
    int result = WithHandle(path, Request(FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_CREATE, FILE_DIRECTORY_FILE),
                            [&made](CHandle& handle) {
                                made.valid = NT_SUCCESS(handle.GetInformation(made.information, made.allocated));
                                return STATUS_SUCCESS;
                            });
    if (result == 0 && made.valid) {
        made.path = path;
        tMade = std::move(made);
    }
    return result;
}

// Windows deletes by opening for delete and setting the delete disposition. Linux frees
// the name at once, also while the file is open: the disposition asks POSIX semantics, so
// the entry goes as this handle closes and the open handles keep the file to their end.
int Remove(const char* path, ULONG options) {
    return WithHandle(path, Request(DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, options),
                      [](CHandle& handle) { return handle.Delete(true); });
}

// The other names of a file that loses one show a link count that has changed.
int RemoveName(const char* path) {
    CFuseVolume& volume = Volume();
    std::uint64_t id = volume.linkNames.IdOf(path);
    int result = Remove(path, FILE_NON_DIRECTORY_FILE);
    if (result == 0 && id != 0) {
        volume.linkNames.Erase(path);
        volume.invalidator.Invalidate(volume.linkNames.Others(id, path));
    }
    return result;
}

// What the request a worker thread is serving asked, as far as a rename to a hidden name
// needs it (below): the request's opcode (0 when not known) and, for a rename, the name it
// renames to. Taken from the request as the kernel sent it, before libfuse handles it.
struct RequestSeen {
    std::uint32_t opcode = 0;
    std::string newName;
    std::uint32_t renameFlags = 0;  // RENAME_NOREPLACE, ...
};
thread_local RequestSeen tRequest;

// The kernel's FUSE protocol: the request header (40 bytes: length, opcode, ...) and the
// rename records that follow it, before the old and new names (each ended by a zero byte).
constexpr size_t kInHeaderSize = 40;
constexpr size_t kOpcodeOffset = 4;
constexpr std::uint32_t kOpUnlink = 10;
constexpr std::uint32_t kOpRename = 12;
constexpr std::uint32_t kOpRename2 = 45;
constexpr size_t kRenameInSize = 8;    // the new directory's node
constexpr size_t kRename2InSize = 16;  // the new directory's node, flags, padding
constexpr size_t kRename2FlagsOffset = 8;

void NoteRequest(const fuse_buf& buf) {
    tRequest = RequestSeen{};
    if ((buf.flags & FUSE_BUF_IS_FD) != 0 || buf.mem == nullptr || buf.size < kInHeaderSize) return;
    const char* bytes = static_cast<const char*>(buf.mem);
    std::uint32_t length = 0;
    std::memcpy(&length, bytes, sizeof length);
    std::memcpy(&tRequest.opcode, bytes + kOpcodeOffset, sizeof tRequest.opcode);
    size_t record = tRequest.opcode == kOpRename ? kRenameInSize : tRequest.opcode == kOpRename2 ? kRename2InSize : 0;
    if (record == 0) return;
    size_t end = std::min<size_t>(buf.size, length);
    if (tRequest.opcode == kOpRename2 && kInHeaderSize + kRename2InSize <= end)
        std::memcpy(&tRequest.renameFlags, bytes + kInHeaderSize + kRename2FlagsOffset, sizeof tRequest.renameFlags);
    size_t oldName = kInHeaderSize + record;
    if (oldName >= end) return;
    const char* oldEnd = static_cast<const char*>(std::memchr(bytes + oldName, 0, end - oldName));
    if (oldEnd == nullptr) return;
    size_t newName = static_cast<size_t>(oldEnd - bytes) + 1;
    if (newName >= end) return;
    const char* newEnd = static_cast<const char*>(std::memchr(bytes + newName, 0, end - newName));
    if (newEnd != nullptr) tRequest.newName.assign(bytes + newName, newEnd);
}

// A program's calls come in bursts (a mkdir is a LOOKUP and a MKDIR, a copy a run of
// CREATE, WRITE, RELEASE): the next request mostly arrives within a few microseconds of
// the reply. A worker that sleeps in the device's read between them pays a sleep and a
// wake-up for each request, which on a virtual machine costs more than the request itself.
// So after a reply one worker watches the device for a short while before it sleeps; an
// idle volume costs nothing once that while is over. Only where another CPU can run the
// program meanwhile.
constexpr auto kWatchAfterReply = std::chrono::microseconds(50);

bool MayWatch() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 1;
}

// Returns once a request waits on the device, the connection ends, or the while is over.
void WatchForRequest(int device) {
    auto until = std::chrono::steady_clock::now() + kWatchAfterReply;
    pollfd ready{device, POLLIN, 0};
    while (::poll(&ready, 1, 0) == 0 && std::chrono::steady_clock::now() < until) {
    }
}

// One worker: the kernel's requests, each noted, then handled by libfuse, until the
// connection ends (the volume unmounted, or the connection aborted; libfuse marks the
// session exited then). A worker whose read fails otherwise stops; the others serve on.
// Of several workers one at a time watches (watcher), the others sleep in the read.
void ServeRequests(fuse_session* session, std::atomic<bool>* watcher) {
    fuse_buf buf{};
    int device = fuse_session_fd(session);
    bool served = false;
    while (fuse_session_exited(session) == 0) {
        if (served && watcher != nullptr && !watcher->exchange(true)) {
            WatchForRequest(device);
            watcher->store(false);
        }
        int received = fuse_session_receive_buf(session, &buf);
        if (received == -EINTR || received == -EAGAIN) continue;
        if (received <= 0) break;
        NoteRequest(buf);
        fuse_session_process_buf(session, &buf);
        tRequest = RequestSeen{};
        tMade.valid = false;
        served = true;
    }
    std::free(buf.mem);
}

// libfuse moves the node of a file that is open to a name of the form
// ".fuse_hidden" + 16 hex digits when the file is unlinked (or replaced by a rename), and
// unlinks that name after the last release. A user may pick such a name too: which
// rename is libfuse's is told by the request it serves (MovedAsideByLibfuse).
bool IsHiddenName(const char* path) {
    std::string_view name(path);
    name.remove_prefix(name.rfind('/') + 1);
    constexpr std::string_view kPrefix = ".fuse_hidden";
    if (name.size() != kPrefix.size() + 16 || name.substr(0, kPrefix.size()) != kPrefix) return false;
    for (char c : name.substr(kPrefix.size()))
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The unlink of an open file, as Linux does it: the name goes now, and the file stays
// with its open handles. A handle of its own keeps it answering under the hidden name,
// with as much access as the file grants (for opens of the node that still come).
//
// Within a rename, libfuse moves the open target aside first and renames the source onto
// the freed name next. The target keeps its name here instead, and the rename replaces it
// in one step (a POSIX rename, which an open target survives as a file without a name):
// a program that opens the name meanwhile finds the old file or the new, never none, and
// a rename that fails leaves the target as it was.
int HideOpenFile(const char* from, const char* hidden) {
    std::u16string name;
    NTSTATUS status = WindowsPath(from, name);
    if (!NT_SUCCESS(status)) return Errno(status);
    CFuseVolume& volume = Volume();
    // libfuse hides only what the kernel has open; any other rename to such a name is
    // a rename.
    if (!volume.IsOpen(from)) return 1;
    Keeper keeper;
    constexpr ACCESS_MASK kTries[] = {FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_GENERIC_READ,
                                      FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE};
    for (ACCESS_MASK access : kTries) {
        std::unique_ptr<CHandle> opened;
        status = volume.driver.Open(name, Request(access, FILE_OPEN, FILE_NON_DIRECTORY_FILE), opened);
        if (NT_SUCCESS(status)) {
            keeper.handle = std::move(opened);
            keeper.access = access;
            break;
        }
        if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) break;
    }
    if (!keeper.handle) return Errno(status);
    bool replacedByRename = tRequest.opcode == kOpRename || tRequest.opcode == kOpRename2;
    // A rename that must not replace fails here, before libfuse moves the target's node.
    if (replacedByRename && (tRequest.renameFlags & RENAME_NOREPLACE) != 0) return -EEXIST;
    if (!replacedByRename) {
        int result = RemoveName(from);
        if (result != 0) return result;
    }
    std::lock_guard<std::mutex> hold(volume.lock);
    volume.unlinked[hidden] = std::move(keeper);
    volume.released.erase(hidden);
    // The node's handles go with it: the name is another file's once the rename is done.
    for (FuseHandle* handle : volume.handles)
        if (handle->path == from) handle->path = hidden;
    return 0;
}

std::string_view BaseName(const char* path) {
    std::string_view name(path);
    name.remove_prefix(name.rfind('/') + 1);
    return name;
}

// Whether a rename to a hidden name is libfuse's own: made while it serves an unlink, or
// within a rename to another name (the open file being replaced moves aside first). A
// rename the user asked for, to a name of that form, is a rename like any other; a
// request not seen counts as libfuse's.
bool MovedAsideByLibfuse(const char* to) {
    switch (tRequest.opcode) {
    case 0:
    case kOpUnlink:
        return true;
    case kOpRename:
    case kOpRename2:
        return BaseName(to) != tRequest.newName;
    default:
        return false;
    }
}

int Unlink(const char* path) {
    CFuseVolume& volume = Volume();
    Keeper keeper;
    {
        std::lock_guard<std::mutex> hold(volume.lock);
        auto found = volume.unlinked.find(path);
        if (found != volume.unlinked.end()) {
            keeper = std::move(found->second);
            volume.unlinked.erase(found);
        } else if (volume.released.erase(path) != 0) {
            return 0;
        }
    }
    // The last handle of an unlinked file: closing the keeper frees it.
    if (keeper.handle) return 0;
    return RemoveName(path);
}

int RemoveDirectory(const char* path) { return Remove(path, FILE_DIRECTORY_FILE); }

int Refused(const char*, const char*) { return -EPERM; }

// The source is opened for delete; the rename itself opens the target's parent folder
// (as Windows opens the target directory of a rename) around the MoveFile call.
int Rename(const char* from, const char* to, unsigned int flags) {
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    if (flags == 0 && IsHiddenName(to) && MovedAsideByLibfuse(to)) {
        CFuseVolume& volume = Volume();
        {
            // A file already unlinked that libfuse moves on: its keeper follows it.
            std::lock_guard<std::mutex> hold(volume.lock);
            auto kept = volume.unlinked.find(from);
            if (kept != volume.unlinked.end()) {
                Keeper keeper = std::move(kept->second);
                volume.unlinked.erase(kept);
                volume.unlinked[to] = std::move(keeper);
                for (FuseHandle* handle : volume.handles)
                    if (handle->path == from) handle->path = to;
                return 0;
            }
            if (volume.released.erase(from) != 0) {
                volume.released.insert(to);
                return 0;
            }
        }
        int hidden = HideOpenFile(from, to);
        if (hidden <= 0) return hidden;
    }
    std::u16string target;
    NTSTATUS status = WindowsPath(to, target);
    if (!NT_SUCCESS(status)) return Errno(status);
    size_t slash = target.rfind(u'\\');
    std::u16string parent = slash == 0 ? std::u16string(u"\\") : target.substr(0, slash);
    CFuseVolume& volume = Volume();
    std::uint64_t replaced = volume.linkNames.IdOf(to);
    int result = WithHandle(from, Request(DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, 0),
                      [&](CHandle& source) {
                          ACCESS_MASK add = source.Info().IsDirectory ? FILE_ADD_SUBDIRECTORY
                                                                      : FILE_ADD_FILE;
                          std::unique_ptr<CHandle> folder;
                          NTSTATUS opened = Volume().driver.Open(
                              parent, Request(add | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE),
                              folder);
                          if (!NT_SUCCESS(opened)) return opened;
                          // Linux replaces a target that is open, which keeps the file.
                          NTSTATUS moved = source.Move(target, (flags & RENAME_NOREPLACE) == 0, true);
                          (void)folder->Cleanup();
                          (void)folder->Close();
                          return moved;
                      });
    if (result == 0) {
        volume.linkNames.Rename(from, to);
        volume.Renamed(from, to);
        // A file of several names replaced by the rename keeps the others.
        if (replaced != 0) volume.invalidator.Invalidate(volume.linkNames.Others(replaced, to));
    }
    return result;
}

// Windows keeps one attribute of the mode: read-only.
int ChangeMode(const char* path, mode_t mode, fuse_file_info* fi) {
    int result = OnHandle(path, fi, Request(FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, 0),
                          [&](CHandle& handle) { return handle.SetAttributes(AttributesFor(mode)); });
    if (result == 0) ChangedThrough(path, fi);
    return result;
}

// Owners cannot be changed; asking for the owner and group already shown succeeds.
int ChangeOwner(const char*, uid_t uid, gid_t gid, fuse_file_info*) {
    CFuseVolume& volume = Volume();
    bool sameUid = uid == static_cast<uid_t>(-1) || uid == volume.uid;
    bool sameGid = gid == static_cast<gid_t>(-1) || gid == volume.gid;
    return sameUid && sameGid ? 0 : -EPERM;
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
    int result = OnHandle(path, fi, Request(FILE_WRITE_DATA | SYNCHRONIZE, FILE_OPEN, FILE_NON_DIRECTORY_FILE),
                          [&](CHandle& handle) { return handle.SetEndOfFile(size); });
    if (result == 0) ChangedThrough(path, fi);
    return result;
}

int SetTimes(const char* path, const timespec times[2], fuse_file_info* fi) {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    FILETIME filetimes[2];
    const FILETIME* chosen[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        if (times != nullptr && times[i].tv_nsec == UTIME_OMIT) continue;
        filetimes[i] = ToFiletime(times == nullptr || times[i].tv_nsec == UTIME_NOW ? now : times[i]);
        chosen[i] = &filetimes[i];
    }
    int result = OnHandle(path, fi, Request(FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, 0),
                          [&](CHandle& handle) { return handle.SetTime(nullptr, chosen[0], chosen[1]); });
    if (result == 0) ChangedThrough(path, fi);
    return result;
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    if (Volume().cutOff) return -EIO;
    DWORD done = 0;
    NTSTATUS status = HandleOf(fi).handle->Read(buffer, static_cast<DWORD>(size), done, offset);
    return NT_SUCCESS(status) ? static_cast<int>(done) : Errno(status);
}

// A write of the page cache (a shared mapping written back) is paging I/O: it never
// changes the file size.
int Write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    CFuseVolume& volume = Volume();
    if (volume.cutOff) return -EIO;
    FuseHandle& handle = HandleOf(fi);
    IoFlags flags;
    flags.pagingIo = fi->writepage != 0;
    flags.writeToEndOfFile = handle.append && !flags.pagingIo;
    // An append goes to the end of the file, which the kernel takes from its own size of
    // this node: grown through another name since, the kernel has put the bytes elsewhere
    // in its pages, which are dropped then.
    bool misplaced = false;
    if (flags.writeToEndOfFile && handle.linkedId != 0) {
        BY_HANDLE_FILE_INFORMATION information;
        misplaced = !NT_SUCCESS(handle.handle->GetInformation(information)) ||
                    Join(information.nFileSizeHigh, information.nFileSizeLow) != static_cast<std::uint64_t>(offset);
    }
    DWORD done = 0;
    NTSTATUS status = handle.handle->Write(buffer, static_cast<DWORD>(size), done, offset, flags);
    if (handle.linkedId != 0) {
        // This node's own pages are locked until the write is answered: its notice is not
        // waited for.
        if (misplaced) volume.invalidator.Invalidate({handle.path}, false);
        volume.invalidator.Invalidate(volume.linkNames.Others(handle.linkedId, handle.path));
    }
    return NT_SUCCESS(status) ? static_cast<int>(done) : Errno(status);
}

int Sync(const char*, int, fuse_file_info* fi) { return Errno(HandleOf(fi).handle->Flush()); }

int StatFs(const char*, struct statvfs* st) {
    ULONGLONG available = 0, total = 0, free = 0;
    int result = WithHandle("/", Request(FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE),
                            [&](CHandle& handle) {
                                return handle.GetDiskFreeSpace(available, total, free);
                            });
    if (result != 0) return result;
    std::memset(st, 0, sizeof *st);
    // The figures are counted in the largest unit (4096 bytes at most) that divides all
    // three, so none is rounded.
    std::uint64_t unit = kBlockSize;
    while (unit > 512 && (total % unit != 0 || free % unit != 0 || available % unit != 0)) unit /= 2;
    st->f_bsize = kBlockSize;
    st->f_frsize = static_cast<unsigned long>(unit);
    st->f_blocks = total / unit;
    st->f_bfree = free / unit;
    st->f_bavail = available / unit;
    st->f_namemax = kLongestName;
    return 0;
}

int OpenDirectory(const char* path, fuse_file_info* fi) {
    return OpenHandle(path,
                      Request(FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE), fi);
}

// A directory of up to this many names is listed with each entry's attributes, which the
// kernel keeps (readdirplus): a walk that stats and opens every entry, ls -l, needs no
// lookup per entry. A larger one is listed by names alone: the file system reads no file's
// record for it, the kernel makes no inode per name until one is looked up, and the
// listing held here is the names' bytes, so ls of a million names is about as fast as the
// kernel's own and memory does not grow by hundreds of bytes per name; ls -l of it looks
// each name up.
constexpr size_t kListedWithAttributes = 32768;

// The listing of a directory from its callbacks: by names first (when the file system can
// list that way), then, for a directory of kListedWithAttributes names or fewer, again
// with the attributes.
NTSTATUS TakeListing(FuseHandle& handle) {
    CListing& listing = handle.listing;
    listing.Clear();
    handle.listed = false;
    handle.finished = 0;
    std::string name;
    bool namesOnly = false;
    const bool allocationListed = Volume().driver.LinuxOperations().ListedAllocation != 0;
    // A name that Linux cannot hold is left out, and so are "." and "..", which the
    // kernel's listings of this mount have never shown.
    auto take = [&](const WIN32_FIND_DATAW& entry) {
        return LinuxName(entry, name) && name != "." && name != "..";
    };
    // Each record is taken as the callbacks fill it in; none is kept.
    auto withAttributes = [&](const WIN32_FIND_DATAW& entry) {
        if (!take(entry)) return;
        CListing::Attributes attributes;
        attributes.size = Join(entry.nFileSizeHigh, entry.nFileSizeLow);
        attributes.lastAccess = entry.ftLastAccessTime;
        attributes.lastWrite = entry.ftLastWriteTime;
        attributes.attributes = entry.dwFileAttributes;
        // A listed name has at least its own link.
        attributes.links = entry.dwReserved1 != 0 ? entry.dwReserved1 : 1;
        const bool directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // A file of several names goes to the kernel by name alone: the attributes it
        // keeps come from its lookup, which makes the name one of the file's known
        // names, invalidated with the others when the file changes through any of them.
        bool plus = directory || attributes.links == 1;
        // An allocated size too large for the record is asked for by name.
        attributes.allocated = allocationListed ? std::uint64_t{entry.dwReserved0} * 512 : kNotKnown;
        if (allocationListed && entry.dwReserved0 == 0xFFFFFFFF) plus = false;
        listing.Add(name, directory, &attributes, plus);
    };
    NTSTATUS status = handle.handle->FindNames(
        [&](const WIN32_FIND_DATAW& entry) {
            if (!namesOnly) return withAttributes(entry);
            if (!take(entry)) return;
            listing.Add(name, (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, nullptr, false);
        },
        namesOnly);
    if (NT_SUCCESS(status) && namesOnly && listing.Count() <= kListedWithAttributes) {
        listing.Clear();
        status = handle.handle->Find(u"*", withAttributes);
    }
    if (!NT_SUCCESS(status)) {
        listing.Clear();
        return status;
    }
    handle.listed = true;
    return STATUS_SUCCESS;
}

// The listing is taken from the callbacks when the directory is read from its start and
// handed over from there in the pieces that fit the kernel's buffers, each entry with its
// offset and, where the listing has them, its attributes.
int ReadDirectory(const char*, void* buffer, fuse_fill_dir_t fill, off_t offset, fuse_file_info* fi,
                  fuse_readdir_flags) {
    FuseHandle& handle = HandleOf(fi);
    if (offset < 0) return 0;
    const size_t from = static_cast<size_t>(offset);
    // A listing read to its end was let go: past its end there is nothing more, and a
    // position within it (seekdir) is found in the listing taken again.
    if (!handle.listed && from != 0 && from >= handle.finished && handle.finished != 0) return 0;
    if (from == 0 || !handle.listed) {
        NTSTATUS status = TakeListing(handle);
        if (!NT_SUCCESS(status)) return Errno(status);
    }
    struct stat st;
    CListing::Entry entry;
    size_t i = from;
    for (; handle.listing.At(i, entry); ++i) {
        if (entry.withAttributes) {
            const CListing::Attributes& a = entry.attributes;
            FillStat(a.attributes, a.size, a.allocated, a.links, a.lastAccess, a.lastWrite, &st);
        } else {
            std::memset(&st, 0, sizeof st);
            st.st_mode = entry.directory ? S_IFDIR : S_IFREG;
        }
        fuse_fill_dir_flags flags = entry.plus ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0);
        if (fill(buffer, entry.name, &st, static_cast<off_t>(i + 1), flags) != 0) return 0;
    }
    // The kernel asks past the last entry once it has taken them all: the listing's room
    // is given back.
    if (from >= handle.listing.Count()) {
        handle.finished = handle.listing.Count();
        handle.listing.Clear();
        handle.listed = false;
    }
    return 0;
}

// Windows files carry no extended attributes of Linux's kind: none are listed, and the
// kernel learns at the first query for one that the volume has none (there is no getxattr
// operation), so it answers "not supported" itself from then on instead of asking for
// every file written or listed. The listing is answered without callbacks and, unlike a
// missing operation, is never remembered by the kernel: it serves as the unmount's
// barrier below.
int ListExtendedAttributes(const char*, char*, size_t) { return 0; }

// Every change to the volume comes through the mount, and the kernel forgets or refreshes
// what it changes itself, the other names of a file of several names being invalidated:
// names and attributes stay valid long enough for a listing of a large directory to be
// followed by the stat of each entry without a lookup per entry.
constexpr double kCacheSeconds = 30.0;

void* Init(fuse_conn_info* connection, fuse_config* config) {
    // An open file that is unlinked (or replaced by a rename) is moved by libfuse to a
    // hidden name, which the driver turns into the unlink (or the one-step replace) Linux
    // makes: the name goes at once and the node keeps answering, fstat and fchmod
    // included, until its last release; the hidden name never reaches the volume.
    // (Without the hiding libfuse forgets the node's path at the unlink, and the kernel's
    // requests by node, a stat or a chmod of the open file, would fail.)
    config->hard_remove = 0;
    config->use_ino = 0;
    config->entry_timeout = kCacheSeconds;
    config->attr_timeout = kCacheSeconds;
    // A name found missing stays missing until the mount itself makes it (the kernel then
    // replaces its negative entry): a create, a mkdir or a program's check for a file
    // needs no lookup of a name that was just looked for.
    config->negative_timeout = kCacheSeconds;
    // Requests on open handles use the handle, never the path.
    config->nullpath_ok = 1;
    if (connection->capable & FUSE_CAP_ATOMIC_O_TRUNC) connection->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    // Every listing carries its attributes (the kernel would otherwise switch to plain
    // listings after the first buffer and look each later name up on its own).
    connection->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    CFuseVolume& volume = Volume();
    {
        std::lock_guard<std::mutex> hold(volume.lock);
        volume.initialized = true;
    }
    volume.changed.notify_all();
    return &volume;
}

const fuse_operations kOperations = [] {
    fuse_operations operations{};
    operations.getattr = GetAttr;
    operations.mknod = MakeNode;
    operations.mkdir = MakeDirectory;
    operations.unlink = Unlink;
    operations.rmdir = RemoveDirectory;
    operations.symlink = Refused;
    operations.rename = Rename;
    operations.link = Refused;
    operations.chmod = ChangeMode;
    operations.chown = ChangeOwner;
    operations.truncate = Truncate;
    operations.open = Open;
    operations.read = Read;
    operations.write = Write;
    operations.statfs = StatFs;
    operations.release = Release;
    operations.fsync = Sync;
    operations.listxattr = ListExtendedAttributes;
    operations.opendir = OpenDirectory;
    operations.readdir = ReadDirectory;
    operations.releasedir = Release;
    operations.fsyncdir = Sync;
    operations.init = Init;
    operations.create = Create;
    operations.utimens = SetTimes;
    return operations;
}();

// The live mounts of this process by folder, so that DokanRemoveMountPoint and a device's
// release find them.
struct MountRecord {
    CFuseVolume* volume = nullptr;  // while DokanMain serves it
    bool unmounting = false;        // an unmount has been started
    bool removeAsked = false;       // DokanRemoveMountPoint has answered for it
};
std::mutex gMountsLock;
std::map<std::string, MountRecord> gMounts;

// The Linux tables file systems gave for their DokanMain calls, by options record.
std::mutex gLinuxOperationsLock;
std::map<PDOKAN_OPTIONS, DOKAN_LINUX_OPERATIONS> gLinuxOperations;

// A mount whose folder was freed while files were open is served on until they are closed,
// but not for longer than this: then its connection is aborted, so that an unmount always
// ends (the open files fail from then on; what was written is with the file system).
constexpr auto kDetachedGrace = std::chrono::seconds(3);

// "a//b/" as "a/b": mount points are compared by their text.
std::string Lexical(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool IsEmptyFolder(const std::string& path) {
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) return false;
    bool empty = true;
    while (dirent* entry = ::readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(folder);
    return empty;
}

bool IsRealFolder(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Holds a folder as a mount point of this process for DokanMain's lifetime.
class CMountClaim {
public:
    ~CMountClaim() {
        if (m_Path.empty()) return;
        std::lock_guard<std::mutex> hold(gMountsLock);
        gMounts.erase(m_Path);
    }
    bool Take(const std::string& path) {
        std::lock_guard<std::mutex> hold(gMountsLock);
        if (!gMounts.emplace(path, MountRecord{}).second) return false;
        m_Path = path;
        return true;
    }
    // The volume served on the folder, or none again before it goes.
    void Serving(CFuseVolume* volume) {
        std::lock_guard<std::mutex> hold(gMountsLock);
        gMounts[m_Path].volume = volume;
    }

private:
    std::string m_Path;
};

// Makes the folder of a drive letter ready: a free letter is a missing or empty folder,
// which is made when missing and removed again after the unmount.
int PrepareDrive(const std::string& path, bool& made) {
    made = false;
    if (::mkdir(path.c_str(), 0755) == 0) {
        made = true;
        return DOKAN_SUCCESS;
    }
    if (errno == ENOENT) {
        std::string drives = path.substr(0, path.rfind('/'));
        if (::mkdir(drives.c_str(), 0755) == 0 || errno == EEXIST) {
            if (::mkdir(path.c_str(), 0755) == 0) {
                made = true;
                return DOKAN_SUCCESS;
            }
        }
        return DOKAN_MOUNT_POINT_ERROR;
    }
    return IsRealFolder(path) && IsEmptyFolder(path) ? DOKAN_SUCCESS : DOKAN_DRIVE_LETTER_ERROR;
}

// A folder mount point must exist, be empty, and be reached without symbolic links below
// the machine's drives folder.
int PrepareFolder(const std::string& path, const std::string& machineRoot, bool letterForm) {
    if (letterForm) {
        for (size_t at = path.find('/', machineRoot.size() + 1);; at = path.find('/', at + 1)) {
            if (!IsRealFolder(at == std::string::npos ? path : path.substr(0, at)))
                return DOKAN_MOUNT_POINT_ERROR;
            if (at == std::string::npos) break;
        }
    } else {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return DOKAN_MOUNT_POINT_ERROR;
    }
    return IsEmptyFolder(path) ? DOKAN_SUCCESS : DOKAN_MOUNT_POINT_ERROR;
}

// Aborts a FUSE connection through the FUSE control file system: the one of the system
// when it is mounted, else one mounted for the moment on a private folder.
void AbortConnection(unsigned connection) {
    std::string abort = "/sys/fs/fuse/connections/" + std::to_string(connection) + "/abort";
    auto write = [](const std::string& file) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool done = ::write(fd, "1", 1) == 1;
        ::close(fd);
        return done;
    };
    if (write(abort)) return;
    char folder[] = "/tmp/ledra-fusectl-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    if (::mount("fusectl", folder, "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
        (void)write(std::string(folder) + "/" + std::to_string(connection) + "/abort");
        (void)::umount2(folder, MNT_DETACH);
    }
    (void)::rmdir(folder);
}

bool Unmount(const std::string& path) {
    // The kernel sends the release of a closed file in the background and drops what is
    // still queued when the volume goes. A request to the root queues behind those
    // releases, so once it is answered they have all been taken up and reach CloseFile.
    char unused;
    (void)::llistxattr(path.c_str(), &unused, 0);
    if (::geteuid() == 0) {
        if (::umount2(path.c_str(), UMOUNT_NOFOLLOW) == 0) return true;
        if (errno != EBUSY) return false;
        // Busy: the folder is freed now, the volume when its last open file is closed (or
        // the grace period ends).
        struct stat root;
        bool known = ::stat(path.c_str(), &root) == 0;
        if (::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) return false;
        std::lock_guard<std::mutex> hold(gMountsLock);
        auto found = gMounts.find(path);
        if (known && found != gMounts.end() && found->second.volume != nullptr) {
            CFuseVolume& volume = *found->second.volume;
            {
                std::lock_guard<std::mutex> holdVolume(volume.lock);
                volume.detachedConnection = minor(root.st_dev);
            }
            volume.changed.notify_all();
        }
        return true;
    }
    const char* argv[] = {"fusermount3", "-u", "-z", "-q", "--", path.c_str(), nullptr};
    pid_t child;
    if (::posix_spawnp(&child, "fusermount3", nullptr, nullptr, const_cast<char**>(argv),
                       environ) != 0)
        return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A device's release: unmounts the folder unless an unmount is under way already.
bool ReleaseMount(const std::string& path) {
    {
        std::lock_guard<std::mutex> hold(gMountsLock);
        auto found = gMounts.find(path);
        if (found == gMounts.end() || found->second.unmounting) return false;
        found->second.unmounting = true;
    }
    if (Unmount(path)) return true;
    std::lock_guard<std::mutex> hold(gMountsLock);
    auto found = gMounts.find(path);
    if (found != gMounts.end()) found->second.unmounting = false;
    return false;
}

// The kernel reads ahead of a sequential reader in requests of its read-ahead size, 128
// KiB unless told otherwise: 1 MiB (the largest request of the connection, and the window
// the file system reads its files in) takes an eighth of the requests. Only root may set
// it; for others it stays as it is.
constexpr const char* kReadAheadKiB = "1024";

// The mount's device number ("major:minor") from the process's mount table, where the
// mount point is written with its blanks, tabs, newlines and backslashes as octal escapes.
// Asking the mount itself (stat) would be a request to the file system.
std::string MountDevice(const std::string& path) {
    FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) return "";
    std::string device;
    char* line = nullptr;
    size_t capacity = 0;
    while (::getline(&line, &capacity, table) > 0) {
        // mount id, parent id, major:minor, root, mount point, ...
        char number[32];
        char point[4096];
        if (std::sscanf(line, "%*s %*s %31s %*s %4095s", number, point) != 2) continue;
        std::string unescaped;
        for (size_t i = 0; point[i] != 0; ++i) {
            if (point[i] == '\\' && point[i + 1] >= '0' && point[i + 1] <= '3' && point[i + 2] >= '0' &&
                point[i + 2] <= '7' && point[i + 3] >= '0' && point[i + 3] <= '7') {
                unescaped.push_back(static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 +
                                                      (point[i + 3] - '0')));
                i += 3;
            } else {
                unescaped.push_back(point[i]);
            }
        }
        // The last match is the mount on top.
        if (unescaped == path) device = number;
    }
    std::free(line);
    std::fclose(table);
    return device;
}

void SetReadAhead(const std::string& path) {
    std::string device = MountDevice(path);
    if (device.empty()) return;
    std::string file = "/sys/class/bdi/" + device + "/read_ahead_kb";
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, kReadAheadKiB, std::strlen(kReadAheadKiB));
    ::close(fd);
}

// Whether the file system says its volume is read-only (FILE_READ_ONLY_VOLUME in its volume
// information, asked on the root before the mount, as Windows asks a new volume). Such a
// volume is mounted read-only, as a kernel "ro" mount: the kernel then refuses every
// request that would change it (an open for writing, access(W_OK), chmod, truncate,
// times) at once with EROFS, and statvfs and the mount table say so.
bool IsReadOnlyVolume(CDirectDriver& driver) {
    std::unique_ptr<CHandle> root;
    if (!NT_SUCCESS(driver.Open(u"\\", Request(FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE),
                                root)))
        return false;
    VolumeInformation information;
    bool readOnly = NT_SUCCESS(root->GetVolumeInformation(information)) &&
                    (information.fileSystemFlags & FILE_READ_ONLY_VOLUME) != 0;
    (void)root->Cleanup();
    (void)root->Close();
    return readOnly;
}

// Runs the kernel's requests until the volume is unmounted; calls Mounted once the first
// request (the connection's start) has been taken, on a thread of its own so that a
// Mounted callback may use the mount.
int Serve(CFuseVolume& volume, fuse* session, const std::string& path, USHORT threadCount) {
    bool mounted = false;
    std::thread notifier;
    try {
        notifier = std::thread([&] {
            std::unique_lock<std::mutex> hold(volume.lock);
            volume.changed.wait(hold, [&] { return volume.initialized || volume.loopEnded; });
            if (!volume.initialized) return;
            hold.unlock();
            SetReadAhead(path);
            mounted = true;
            (void)volume.driver.Mounted();
            hold.lock();
            volume.changed.wait(hold, [&] { return volume.loopEnded || volume.detachedConnection != 0; });
            if (volume.loopEnded) return;
            if (volume.changed.wait_for(hold, kDetachedGrace, [&] { return volume.loopEnded; })) return;
            unsigned connection = volume.detachedConnection;
            hold.unlock();
            // The files still open fail from now on, their cached pages too: the kernel
            // would serve those after the abort without asking.
            volume.cutOff = true;
            for (const std::string& path : volume.OpenPaths()) (void)fuse_invalidate_path(session, path.c_str());
            AbortConnection(connection);
        });
    } catch (const std::system_error&) {
        return DOKAN_START_ERROR;
    }
    // The requests are read here rather than by libfuse's loops, so that each is noted for
    // the callbacks it causes. Workers that cannot be started leave the work to the others.
    fuse_session* requests = fuse_get_session(session);
    size_t workers = threadCount == 0 ? 5 : threadCount;
    std::atomic<bool> watching{false};
    std::atomic<bool>* watcher = MayWatch() ? &watching : nullptr;
    std::vector<std::thread> others;
    try {
        for (size_t i = 1; i < workers; ++i)
            others.emplace_back([requests, watcher] { ServeRequests(requests, watcher); });
    } catch (const std::system_error&) {
    }
    ServeRequests(requests, watcher);
    for (std::thread& other : others) other.join();
    fuse_session_reset(requests);
    {
        std::lock_guard<std::mutex> hold(volume.lock);
        volume.loopEnded = true;
    }
    volume.changed.notify_all();
    notifier.join();
    return mounted ? DOKAN_SUCCESS : DOKAN_MOUNT_ERROR;
}

}  // namespace

}  // namespace dokan

int DokanMain(PDOKAN_OPTIONS DokanOptions, PDOKAN_OPERATIONS DokanOperations) {
    using namespace dokan;
    if (DokanOptions == nullptr || DokanOperations == nullptr ||
        DokanOptions->Version < DOKAN_VERSION)
        return DOKAN_ERROR;
    if (DokanOptions->MountPoint == nullptr || DokanOptions->MountPoint[0] == 0)
        return DOKAN_MOUNT_POINT_ERROR;
    std::u16string_view mountPoint(DokanOptions->MountPoint);
    const char* machine = std::getenv("LEDRA_MACHINE");
    std::string machineRoot = machine != nullptr ? Lexical(machine) : "";
    std::string path;
    int result = MountPointPath(mountPoint, machineRoot, path);
    if (result != DOKAN_SUCCESS) return result;
    path = Lexical(path);
    bool letterForm = mountPoint.front() != u'/';
    bool drive = letterForm && (mountPoint.size() == 2 || mountPoint.size() == 3);
    int refused = drive ? DOKAN_DRIVE_LETTER_ERROR : DOKAN_MOUNT_POINT_ERROR;

    CMountClaim claim;
    if (!claim.Take(path)) return refused;
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return DOKAN_DRIVER_INSTALL_ERROR;
    // A folder below a letter is checked here; the manager checks it again as it sets the
    // mount point.
    if (letterForm && !drive) {
        result = PrepareFolder(path, machineRoot, letterForm);
        if (result != DOKAN_SUCCESS) return result;
    }
    // A letter or a folder of the machine is given to the device by the machine's mount-
    // point manager; without one, a letter is a folder made here for the mount.
    std::u16string deviceName = NewDeviceName();
    bool managed = false;
    if (letterForm) {
        MounterAnswer answer = GiveMountPoint(mountPoint, deviceName);
        if (answer == MounterAnswer::Refused) return refused;
        managed = answer == MounterAnswer::Done;
    }
    struct Given {
        std::u16string_view mountPoint;
        const std::u16string& device;
        bool managed;
        ~Given() {
            if (!managed) return;
            platform::UnregisterDokanDevice(device);
            TakeMountPointAway(mountPoint, device);
        }
    } given{mountPoint, deviceName, managed};
    bool madeFolder = false;
    if (!managed) {
        result = drive ? PrepareDrive(path, madeFolder) : PrepareFolder(path, machineRoot, letterForm);
        if (result != DOKAN_SUCCESS) return result;
    }
    struct FolderGuard {
        const std::string& path;
        bool made;
        ~FolderGuard() {
            if (made) (void)::rmdir(path.c_str());
        }
    } folderGuard{path, madeFolder};

    CFuseVolume volume(*DokanOptions, *DokanOperations);
    {
        std::lock_guard<std::mutex> hold(gLinuxOperationsLock);
        auto given = gLinuxOperations.find(DokanOptions);
        if (given != gLinuxOperations.end()) volume.driver.SetLinuxOperations(&given->second);
    }
    // A read-only volume is mounted read-only (below).
    const char* argv[] = {"dokan", "-o", "fsname=dokan,subtype=dokan", "-o", "ro", nullptr};
    fuse_args args = FUSE_ARGS_INIT(IsReadOnlyVolume(volume.driver) ? 5 : 3, const_cast<char**>(argv));
    fuse* session = fuse_new(&args, &kOperations, sizeof kOperations, &volume);
    fuse_opt_free_args(&args);
    if (session == nullptr) return DOKAN_START_ERROR;
    if (!volume.invalidator.Start(session)) {
        fuse_destroy(session);
        return DOKAN_START_ERROR;
    }
    if (fuse_mount(session, path.c_str()) != 0) {
        volume.invalidator.Stop();
        fuse_destroy(session);
        return DOKAN_MOUNT_ERROR;
    }
    claim.Serving(&volume);
    // Releasing the device (the manager does so as it stops) unmounts it.
    if (managed) platform::RegisterDokanDevice(deviceName, [path] { (void)ReleaseMount(path); });
    result = Serve(volume, session, path, DokanOptions->ThreadCount);
    volume.invalidator.Stop();
    claim.Serving(nullptr);
    // The kernel has let the mount go (or the loop failed: then it is detached here).
    fuse_unmount(session);
    fuse_destroy(session);
    volume.DropAll();
    if (managed) {
        // The device is gone: its mount point goes with it before the file system hears
        // that it is unmounted.
        given.managed = false;
        platform::UnregisterDokanDevice(deviceName);
        TakeMountPointAway(mountPoint, deviceName);
    }
    if (result == DOKAN_SUCCESS) (void)volume.driver.Unmounted();
    return result;
}

BOOL DokanSetLinuxOperations(PDOKAN_OPTIONS DokanOptions, const DOKAN_LINUX_OPERATIONS* Operations) {
    using namespace dokan;
    if (DokanOptions == nullptr) return FALSE;
    std::lock_guard<std::mutex> hold(gLinuxOperationsLock);
    if (Operations == nullptr)
        gLinuxOperations.erase(DokanOptions);
    else
        gLinuxOperations[DokanOptions] = *Operations;
    return TRUE;
}

BOOL DokanRemoveMountPoint(LPCWSTR MountPoint) {
    using namespace dokan;
    if (MountPoint == nullptr) return FALSE;
    const char* machine = std::getenv("LEDRA_MACHINE");
    std::string path;
    if (MountPointPath(MountPoint, machine != nullptr ? Lexical(machine) : "", path) != DOKAN_SUCCESS)
        return FALSE;
    path = Lexical(path);
    {
        std::lock_guard<std::mutex> hold(gMountsLock);
        auto found = gMounts.find(path);
        if (found == gMounts.end() || found->second.removeAsked) return FALSE;
        found->second.removeAsked = true;
        // The device's release started the unmount already: it is under way for this
        // caller too.
        if (found->second.unmounting) return TRUE;
        found->second.unmounting = true;
    }
    if (Unmount(path)) return TRUE;
    std::lock_guard<std::mutex> hold(gMountsLock);
    auto found = gMounts.find(path);
    if (found != gMounts.end()) found->second.unmounting = found->second.removeAsked = false;
    return FALSE;
}

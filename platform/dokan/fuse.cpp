// The FUSE driver: DokanMain serves a file system's callbacks as a FUSE mount through
// libfuse3's low-level interface; DokanRemoveMountPoint unmounts it. Plain POSIX and
// libfuse3.
//
// The kernel names files by node. The driver keeps a node per name the kernel holds (its
// folder's node and its name, the kernel's lookup count, its open handles), so a request
// on a node is a request on the path its names make. Each FUSE request becomes the
// callbacks that the matching Windows request would cause, through the direct driver: an
// open file or directory is a handle from ZwCreateFile to its release (Cleanup, then
// CloseFile); a request on a node alone (stat, mkdir, unlink, rename, chmod, truncate,
// utimens, statfs) opens its own handle on the node's path with the access, disposition
// and options Windows would ask, makes its one call and cleans up and closes again. A
// node that has no path any more (unlinked or replaced while open, or below a folder that
// was removed since) is answered on a handle it holds open, as Linux serves an open file
// wherever its name went. Linux has no share modes, so every open shares read, write and delete. Names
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
#include <shared_mutex>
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
// The inode number of a listed name that goes to the kernel without a node.
constexpr ino_t kUnknownNode = 0xffffffff;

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

// A handle that keeps an open file answering once it has no name any more (unlinked, or
// replaced by a rename), for the kernel's requests on its node that come without a file
// handle (fstat, fchmod, futimens, an open through /proc/self/fd), and the access it was
// granted.
struct Keeper {
    std::shared_ptr<CHandle> handle;
    ACCESS_MASK access = 0;
};

// An open file or directory of the kernel, on its node. Its handle is its own, or the
// keeper's of the node it was opened by.
struct FuseHandle {
    std::shared_ptr<CHandle> handle;
    fuse_ino_t node = 0;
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

// The nodes by which the kernel has reached each file of several names (hard links), by
// file index. The kernel keeps a node per name, with its own pages and attributes; a
// change through one name makes the others stale, so they are invalidated. Only files of
// several names are kept.
class CLinkNames {
public:
    void Add(std::uint64_t id, fuse_ino_t node) {
        if (id == 0) return;
        std::lock_guard<std::mutex> hold(m_Lock);
        auto known = m_ById.find(node);
        if (known != m_ById.end()) {
            if (known->second == id) return;
            EraseLocked(node);
        }
        m_ById[node] = id;
        m_Nodes[id].insert(node);
    }
    // The file index a node was last seen with, 0 when it is not a name of such a file.
    std::uint64_t IdOf(fuse_ino_t node) {
        std::lock_guard<std::mutex> hold(m_Lock);
        auto known = m_ById.find(node);
        return known == m_ById.end() ? 0 : known->second;
    }
    // The nodes of the file but one.
    std::vector<fuse_ino_t> Others(std::uint64_t id, fuse_ino_t except) {
        std::vector<fuse_ino_t> out;
        if (id == 0) return out;
        std::lock_guard<std::mutex> hold(m_Lock);
        auto nodes = m_Nodes.find(id);
        if (nodes == m_Nodes.end()) return out;
        for (fuse_ino_t node : nodes->second)
            if (node != except) out.push_back(node);
        return out;
    }
    void Erase(fuse_ino_t node) {
        std::lock_guard<std::mutex> hold(m_Lock);
        EraseLocked(node);
    }

private:
    void EraseLocked(fuse_ino_t node) {
        auto known = m_ById.find(node);
        if (known == m_ById.end()) return;
        auto nodes = m_Nodes.find(known->second);
        if (nodes != m_Nodes.end()) {
            nodes->second.erase(node);
            if (nodes->second.empty()) m_Nodes.erase(nodes);
        }
        m_ById.erase(known);
    }

    std::mutex m_Lock;
    std::unordered_map<fuse_ino_t, std::uint64_t> m_ById;
    std::unordered_map<std::uint64_t, std::set<fuse_ino_t>> m_Nodes;
};

// Sends the kernel its invalidations from a thread of its own. The kernel takes a notice
// while the request that caused it is still unanswered: the pages it must drop may be
// locked by a read waiting behind that request, so a notice sent by the request itself
// could wait for it forever. The request waits for its notices a short while only.
class CInvalidator {
public:
    ~CInvalidator() { Stop(); }
    bool Start(fuse_session* session) {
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
    // Invalidates the nodes (their pages and attributes), waiting until that is done or a
    // moment has passed.
    void Invalidate(const std::vector<fuse_ino_t>& nodes, bool wait = true) {
        if (nodes.empty()) return;
        std::unique_lock<std::mutex> hold(m_Lock);
        if (!m_Thread.joinable() || m_Stopping) return;
        for (fuse_ino_t node : nodes) m_Queue.push_back(node);
        m_Queued += nodes.size();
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
            fuse_ino_t node = m_Queue.front();
            m_Queue.pop_front();
            hold.unlock();
            // A node the kernel has forgotten needs nothing (-ENOENT).
            (void)fuse_lowlevel_notify_inval_inode(m_Session, node, 0, 0);
            hold.lock();
            ++m_Sent;
            m_Changed.notify_all();
        }
    }

    fuse_session* m_Session = nullptr;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::deque<fuse_ino_t> m_Queue;
    std::uint64_t m_Queued = 0;
    std::uint64_t m_Sent = 0;
    bool m_Stopping = false;
    std::thread m_Thread;
};

// A node the kernel holds: a name in its folder (the root has none), or no name any more
// (unlinked, replaced by a rename, or below a folder that went), the lookups the kernel
// counts on it, its open handles, and, once it has lost its name while open, the keeper
// that answers its requests without a file handle. A node is kept while the kernel counts
// lookups on it or holds it open; node numbers are never used twice.
struct Node {
    fuse_ino_t parent = 0;
    std::string name;
    bool named = true;
    std::uint64_t lookups = 0;
    std::set<FuseHandle*> open;
    Keeper keeper;
};

class CFuseVolume {
public:
    CFuseVolume(DOKAN_OPTIONS& options, const DOKAN_OPERATIONS& operations)
        : driver(options, operations), uid(::getuid()), gid(::getgid()) {
        nodes[FUSE_ROOT_ID].lookups = 1;
    }

    // The path of a node, false when it has none.
    bool PathLocked(fuse_ino_t ino, std::string& out) {
        std::vector<const std::string*> parts;
        while (ino != FUSE_ROOT_ID) {
            auto found = nodes.find(ino);
            if (found == nodes.end() || !found->second.named) return false;
            parts.push_back(&found->second.name);
            ino = found->second.parent;
        }
        out.clear();
        for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
            out += '/';
            out += **part;
        }
        if (out.empty()) out = "/";
        return true;
    }
    bool PathOf(fuse_ino_t ino, std::string& out) {
        std::lock_guard<std::mutex> hold(lock);
        return PathLocked(ino, out);
    }
    // The path of a name in a folder node, false when the folder has no path.
    bool ChildPath(fuse_ino_t parent, const char* name, std::string& out) {
        std::lock_guard<std::mutex> hold(lock);
        if (!PathLocked(parent, out)) return false;
        if (out.size() > 1) out += '/';
        out += name;
        return true;
    }
    // The path of a node, or, for a node without one, the handle that answers for it (its
    // keeper, else one of its open handles); false when there is neither.
    bool PathOrHandle(fuse_ino_t ino, std::string& path, std::shared_ptr<CHandle>& held) {
        std::lock_guard<std::mutex> hold(lock);
        if (PathLocked(ino, path)) return true;
        auto found = nodes.find(ino);
        if (found == nodes.end()) return false;
        if (found->second.keeper.handle) {
            held = found->second.keeper.handle;
            return true;
        }
        for (FuseHandle* handle : found->second.open)
            if (handle->handle) {
                held = handle->handle;
                return true;
            }
        return false;
    }
    // The node of a name the kernel now holds once more (a lookup, a create, a listed
    // entry with its attributes).
    fuse_ino_t Remember(fuse_ino_t parent, const std::string& name) {
        std::lock_guard<std::mutex> hold(lock);
        auto key = std::make_pair(parent, name);
        auto known = names.find(key);
        if (known != names.end()) {
            ++nodes[known->second].lookups;
            return known->second;
        }
        fuse_ino_t ino = nextNode++;
        Node& node = nodes[ino];
        node.parent = parent;
        node.name = name;
        node.lookups = 1;
        names.emplace(std::move(key), ino);
        return ino;
    }
    // The kernel's forget of count lookups.
    void Forget(fuse_ino_t ino, std::uint64_t count) {
        std::lock_guard<std::mutex> hold(lock);
        auto found = nodes.find(ino);
        if (found == nodes.end() || ino == FUSE_ROOT_ID) return;
        found->second.lookups -= std::min(count, found->second.lookups);
        EraseIfUnheld(found);
    }
    // The node of a name in a folder as the kernel holds it, 0 when it holds none.
    fuse_ino_t Child(fuse_ino_t parent, const std::string& name) {
        std::lock_guard<std::mutex> hold(lock);
        auto known = names.find(std::make_pair(parent, name));
        return known == names.end() ? 0 : known->second;
    }
    Keeper KeeperOf(fuse_ino_t ino) {
        std::lock_guard<std::mutex> hold(lock);
        auto found = nodes.find(ino);
        return found == nodes.end() ? Keeper{} : found->second.keeper;
    }
    bool IsOpen(fuse_ino_t ino) {
        std::lock_guard<std::mutex> hold(lock);
        auto found = nodes.find(ino);
        return found != nodes.end() && !found->second.open.empty();
    }
    // A node whose name went (unlinked, replaced, its folder removed): it keeps answering
    // through its keeper (when it has one) and its handles until the kernel lets it go.
    void Unnamed(fuse_ino_t ino, Keeper keeper) {
        Keeper old;
        {
            std::lock_guard<std::mutex> hold(lock);
            auto found = nodes.find(ino);
            if (found == nodes.end()) return;
            if (found->second.named) names.erase(std::make_pair(found->second.parent, found->second.name));
            found->second.named = false;
            if (!found->second.open.empty()) {
                old = std::move(found->second.keeper);
                found->second.keeper = std::move(keeper);
            }
        }
        linkNames.Erase(ino);
    }
    // A node renamed: its name moves, and everything below it with it.
    void Moved(fuse_ino_t ino, fuse_ino_t parent, const std::string& name) {
        std::lock_guard<std::mutex> hold(lock);
        auto found = nodes.find(ino);
        if (found == nodes.end()) return;
        if (found->second.named) names.erase(std::make_pair(found->second.parent, found->second.name));
        found->second.parent = parent;
        found->second.name = name;
        found->second.named = true;
        names[std::make_pair(parent, name)] = ino;
    }

    void Keep(FuseHandle* handle) {
        std::lock_guard<std::mutex> hold(lock);
        handles.insert(handle);
        nodes[handle->node].open.insert(handle);
    }
    void Drop(FuseHandle* handle) {
        Keeper keeper;
        {
            std::lock_guard<std::mutex> hold(lock);
            handles.erase(handle);
            auto found = nodes.find(handle->node);
            if (found != nodes.end()) {
                found->second.open.erase(handle);
                // The last handle of a file without a name: closing the keeper frees it.
                if (found->second.open.empty()) keeper = std::move(found->second.keeper);
                EraseIfUnheld(found);
            }
        }
        delete handle;
    }
    // The nodes held open.
    std::vector<fuse_ino_t> OpenNodes() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<fuse_ino_t> open;
        for (const auto& [ino, node] : nodes)
            if (!node.open.empty()) open.push_back(ino);
        return open;
    }
    // Handles the kernel never released (a connection that ended abruptly) are cleaned up
    // and closed, so the file system sees every open it granted closed.
    void DropAll() {
        std::set<FuseHandle*> left;
        std::unordered_map<fuse_ino_t, Node> held;
        {
            std::lock_guard<std::mutex> hold(lock);
            left.swap(handles);
            held.swap(nodes);
            names.clear();
        }
        for (FuseHandle* handle : left) delete handle;
    }

    CDirectDriver driver;
    uid_t uid;
    gid_t gid;
    CLinkNames linkNames;
    CInvalidator invalidator;
    // Requests that build paths hold it shared; those that change names (unlink, rmdir,
    // rename) alone, so that no path is taken while a name on it changes.
    std::shared_mutex tree;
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

private:
    void EraseIfUnheld(std::unordered_map<fuse_ino_t, Node>::iterator found) {
        if (found->first == FUSE_ROOT_ID || found->second.lookups != 0 || !found->second.open.empty()) return;
        if (found->second.named) names.erase(std::make_pair(found->second.parent, found->second.name));
        linkNames.Erase(found->first);
        nodes.erase(found);
    }

    struct NameHash {
        size_t operator()(const std::pair<fuse_ino_t, std::string>& key) const {
            return std::hash<std::string>()(key.second) ^ (std::hash<fuse_ino_t>()(key.first) * 0x9E3779B97F4A7C15ull);
        }
    };
    std::unordered_map<fuse_ino_t, Node> nodes;
    std::unordered_map<std::pair<fuse_ino_t, std::string>, fuse_ino_t, NameHash> names;
    fuse_ino_t nextNode = FUSE_ROOT_ID + 1;
};

// The volume a worker serves.
thread_local CFuseVolume* tVolume = nullptr;

CFuseVolume& Volume() { return *tVolume; }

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

// The same on the kernel's open handle when it names one; a node without a name is
// answered by its keeper or one of its open handles (ESTALE when it has neither).
template <typename Operation>
int OnNode(fuse_ino_t ino, fuse_file_info* fi, const CreateRequest& request, Operation&& operation) {
    if (fi != nullptr && fi->fh != 0) return Errno(operation(*HandleOf(fi).handle));
    std::string path;
    std::shared_ptr<CHandle> held;
    if (!Volume().PathOrHandle(ino, path, held)) return -ESTALE;
    if (held) return Errno(operation(*held));
    return WithHandle(path.c_str(), request, operation);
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

// A file's or directory's information as the kernel gets it.
struct Information {
    BY_HANDLE_FILE_INFORMATION information{};
    ULONGLONG allocated = kNotKnown;
};

NTSTATUS ReadInformation(CHandle& handle, Information& out) {
    return handle.GetInformation(out.information, out.allocated);
}

struct stat StatOf(const Information& info, fuse_ino_t ino) {
    struct stat st;
    const BY_HANDLE_FILE_INFORMATION& i = info.information;
    FillStat(i.dwFileAttributes, Join(i.nFileSizeHigh, i.nFileSizeLow), info.allocated, i.nNumberOfLinks,
             i.ftLastAccessTime, i.ftLastWriteTime, &st);
    st.st_ino = ino;
    return st;
}

// Every change to the volume comes through the mount, and the kernel forgets or refreshes
// what it changes itself, the other names of a file of several names being invalidated:
// names and attributes stay valid long enough for a listing of a large directory to be
// followed by the stat of each entry without a lookup per entry.
constexpr double kCacheSeconds = 30.0;

// The reply to a request that gives the kernel a node (a lookup count on it); a reply the
// kernel did not take (the request was interrupted) takes the count back.
void ReplyEntry(fuse_req_t req, fuse_ino_t ino, const Information& info) {
    fuse_entry_param entry{};
    entry.ino = ino;
    entry.attr = StatOf(info, ino);
    entry.attr_timeout = kCacheSeconds;
    entry.entry_timeout = kCacheSeconds;
    if (fuse_reply_entry(req, &entry) != 0) Volume().Forget(ino, 1);
}

void ReplyError(fuse_req_t req, int result) { fuse_reply_err(req, -result); }

// A name of more than 255 bytes that the file system refuses as invalid is too long, as
// the kernel's file systems answer (ext names hold 255 bytes). The file system judges the
// name itself: one of mapped units is longer here than on the disk and may still fit.
int NameResult(int result, const char* name) {
    return result == -EINVAL && std::strlen(name) > kLongestName ? -ENAMETOOLONG : result;
}

// The open of a node that has lost its name (the kernel may still reach it: a program that
// found the name before it was replaced, or /proc/self/fd) shares the keeper's handle,
// within the access the keeper was granted.
int OpenKept(fuse_ino_t ino, const Keeper& keeper, const CreateRequest& request, fuse_file_info* fi) {
    ACCESS_MASK wanted = request.desiredAccess & (FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA);
    if ((wanted & ~keeper.access) != 0) return -EACCES;
    if (request.createDisposition == FILE_OVERWRITE || request.createDisposition == FILE_OVERWRITE_IF) {
        NTSTATUS truncated = keeper.handle->SetEndOfFile(0);
        if (!NT_SUCCESS(truncated)) return Errno(truncated);
    }
    auto* handle = new FuseHandle;
    handle->handle = keeper.handle;
    handle->node = ino;
    handle->append = (fi->flags & O_APPEND) != 0;
    fi->keep_cache = (fi->flags & O_TRUNC) == 0;
    Volume().Keep(handle);
    fi->fh = reinterpret_cast<uintptr_t>(handle);
    return 0;
}

// Opens path for the node ino (0: the node is made by the caller once the open is done,
// Attach). information, when given, receives the opened file's information.
int OpenHandle(const std::string& path, const CreateRequest& request, fuse_file_info* fi, fuse_ino_t ino,
               Information* information = nullptr) {
    std::u16string name;
    NTSTATUS status = WindowsPath(path.c_str(), name);
    if (!NT_SUCCESS(status)) return Errno(status);
    CFuseVolume& volume = Volume();
    std::unique_ptr<CHandle> opened;
    status = volume.driver.Open(name, request, opened);
    if (!NT_SUCCESS(status)) return Errno(status);
    auto* handle = new FuseHandle;
    handle->handle = std::move(opened);
    handle->node = ino;
    handle->append = (fi->flags & O_APPEND) != 0;
    Information info;
    bool known = false;
    if ((request.createOptions & FILE_DIRECTORY_FILE) == 0) {
        // The pages of the file stay valid across opens (an open that truncates has the
        // kernel drop them itself). A file of several names is known by each of them.
        fi->keep_cache = (fi->flags & O_TRUNC) == 0;
        known = NT_SUCCESS(ReadInformation(*handle->handle, info));
        if (known && IsLinked(info.information)) {
            handle->linkedId = FileIndex(info.information);
            if (ino != 0) {
                volume.linkNames.Add(handle->linkedId, ino);
                // The kernel may hold this name's size from a listing, older than a change
                // through another name; the open must not read up to that size only.
                volume.invalidator.Invalidate({ino});
            }
        }
    }
    if (information != nullptr) {
        if (!known) known = NT_SUCCESS(ReadInformation(*handle->handle, info));
        if (!known) {
            (void)handle->handle->Cleanup();
            (void)handle->handle->Close();
            delete handle;
            return -EIO;
        }
        *information = info;
    }
    if (ino != 0) volume.Keep(handle);
    fi->fh = reinterpret_cast<uintptr_t>(handle);
    return 0;
}

// A handle opened before its node was known is kept on it.
void Attach(fuse_file_info* fi, fuse_ino_t ino) {
    FuseHandle& handle = HandleOf(fi);
    handle.node = ino;
    if (handle.linkedId != 0) Volume().linkNames.Add(handle.linkedId, ino);
    Volume().Keep(&handle);
}

void CloseHandle(FuseHandle& handle) {
    // A handle of its own is cleaned up and closed here; a keeper's shared one goes with
    // its last holder.
    if (handle.handle.use_count() == 1) {
        (void)handle.handle->Cleanup();
        (void)handle.handle->Close();
    }
    Volume().Drop(&handle);
}

// After a change of a file through one node (or the handle named): the kernel's nodes of
// its other names are stale.
void ChangedThrough(fuse_ino_t ino, fuse_file_info* fi) {
    CFuseVolume& volume = Volume();
    std::uint64_t id = fi != nullptr && fi->fh != 0 ? HandleOf(fi).linkedId : volume.linkNames.IdOf(ino);
    volume.invalidator.Invalidate(volume.linkNames.Others(id, ino));
}

int GetInformation(fuse_ino_t ino, fuse_file_info* fi, Information& info) {
    int result = OnNode(ino, fi, Request(FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, 0),
                        [&](CHandle& handle) { return ReadInformation(handle, info); });
    if (result == 0 && (fi == nullptr || fi->fh == 0) && IsLinked(info.information))
        Volume().linkNames.Add(FileIndex(info.information), ino);
    return result;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    CFuseVolume& volume = Volume();
    std::shared_lock<std::shared_mutex> tree(volume.tree);
    std::string path;
    if (!volume.ChildPath(parent, name, path)) return ReplyError(req, -ENOENT);
    Information info;
    int result = NameResult(WithHandle(path.c_str(), Request(FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, 0),
                                       [&](CHandle& handle) { return ReadInformation(handle, info); }),
                            name);
    if (result == -ENOENT) {
        // A name found missing stays missing until the mount itself makes it (the kernel
        // then replaces its negative entry): a create, a mkdir or a program's check for a
        // file needs no lookup of a name that was just looked for.
        fuse_entry_param entry{};
        entry.entry_timeout = kCacheSeconds;
        fuse_reply_entry(req, &entry);
        return;
    }
    if (result != 0) return ReplyError(req, result);
    fuse_ino_t ino = volume.Remember(parent, name);
    if (IsLinked(info.information)) volume.linkNames.Add(FileIndex(info.information), ino);
    ReplyEntry(req, ino, info);
}

void Forget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
    Volume().Forget(ino, count);
    fuse_reply_none(req);
}

void ForgetMany(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) Volume().Forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    std::shared_lock<std::shared_mutex> tree(Volume().tree);
    Information info;
    int result = GetInformation(ino, fi, info);
    if (result != 0) return ReplyError(req, result);
    struct stat st = StatOf(info, ino);
    fuse_reply_attr(req, &st, kCacheSeconds);
}

ULONG AttributesFor(mode_t mode) {
    return (mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

// Windows keeps one attribute of the mode: read-only. Owners cannot be changed; asking for
// the owner and group already shown succeeds. Times before 1601 become 1601.
int ChangeAttributes(fuse_ino_t ino, const struct stat& attr, int set, fuse_file_info* fi) {
    CFuseVolume& volume = Volume();
    int result = 0;
    if (set & FUSE_SET_ATTR_MODE) {
        result = OnNode(ino, fi, Request(FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, 0),
                        [&](CHandle& handle) { return handle.SetAttributes(AttributesFor(attr.st_mode)); });
        if (result != 0) return result;
        ChangedThrough(ino, fi);
    }
    if (set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
        bool sameUid = (set & FUSE_SET_ATTR_UID) == 0 || attr.st_uid == static_cast<uid_t>(-1) || attr.st_uid == volume.uid;
        bool sameGid = (set & FUSE_SET_ATTR_GID) == 0 || attr.st_gid == static_cast<gid_t>(-1) || attr.st_gid == volume.gid;
        if (!sameUid || !sameGid) return -EPERM;
    }
    if (set & FUSE_SET_ATTR_SIZE) {
        result = OnNode(ino, fi, Request(FILE_WRITE_DATA | SYNCHRONIZE, FILE_OPEN, FILE_NON_DIRECTORY_FILE),
                        [&](CHandle& handle) { return handle.SetEndOfFile(attr.st_size); });
        if (result != 0) return result;
        ChangedThrough(ino, fi);
    }
    if (set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
        timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        FILETIME filetimes[2];
        const FILETIME* chosen[2] = {nullptr, nullptr};
        if (set & FUSE_SET_ATTR_ATIME) {
            filetimes[0] = ToFiletime((set & FUSE_SET_ATTR_ATIME_NOW) ? now : attr.st_atim);
            chosen[0] = &filetimes[0];
        }
        if (set & FUSE_SET_ATTR_MTIME) {
            filetimes[1] = ToFiletime((set & FUSE_SET_ATTR_MTIME_NOW) ? now : attr.st_mtim);
            chosen[1] = &filetimes[1];
        }
        result = OnNode(ino, fi, Request(FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, 0),
                        [&](CHandle& handle) { return handle.SetTime(nullptr, chosen[0], chosen[1]); });
        if (result != 0) return result;
        ChangedThrough(ino, fi);
    }
    return 0;
}

void SetAttr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int set, fuse_file_info* fi) {
    std::shared_lock<std::shared_mutex> tree(Volume().tree);
    int result = ChangeAttributes(ino, *attr, set, fi);
    if (result != 0) return ReplyError(req, result);
    Information info;
    result = GetInformation(ino, fi, info);
    if (result != 0) return ReplyError(req, result);
    struct stat st = StatOf(info, ino);
    fuse_reply_attr(req, &st, kCacheSeconds);
}

// The kernel opens a node it found by name; a program that found the name just before a
// rename replaced it (an editor's save) asks for the old node, whose file may have gone
// with its last close by then. That node is stale, not missing: ESTALE has the kernel
// look the name up once more and open what it names now, as a local file system would
// have opened one of the two.
void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    CFuseVolume& volume = Volume();
    std::shared_lock<std::shared_mutex> tree(volume.tree);
    ULONG disposition = (fi->flags & O_TRUNC) ? FILE_OVERWRITE : FILE_OPEN;
    CreateRequest request = Request(AccessFor(fi->flags), disposition, FILE_NON_DIRECTORY_FILE);
    std::string path;
    int result;
    if (volume.PathOf(ino, path)) {
        result = OpenHandle(path, request, fi, ino);
    } else {
        Keeper keeper = volume.KeeperOf(ino);
        result = keeper.handle ? OpenKept(ino, keeper, request, fi) : -ESTALE;
    }
    if (result == -ENOENT) result = -ESTALE;
    if (result != 0) return ReplyError(req, result);
    if (fuse_reply_open(req, fi) != 0) CloseHandle(HandleOf(fi));
}

void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    CFuseVolume& volume = Volume();
    std::shared_lock<std::shared_mutex> tree(volume.tree);
    std::string path;
    if (!volume.ChildPath(parent, name, path)) return ReplyError(req, -ENOENT);
    ULONG disposition = (fi->flags & O_EXCL)    ? FILE_CREATE
                        : (fi->flags & O_TRUNC) ? FILE_OVERWRITE_IF
                                                : FILE_OPEN_IF;
    Information info;
    int result = OpenHandle(path,
                            Request(AccessFor(fi->flags), disposition, FILE_NON_DIRECTORY_FILE, AttributesFor(mode)),
                            fi, 0, &info);
    if (result != 0) return ReplyError(req, NameResult(result, name));
    fuse_ino_t ino = volume.Remember(parent, name);
    Attach(fi, ino);
    fuse_entry_param entry{};
    entry.ino = ino;
    entry.attr = StatOf(info, ino);
    entry.attr_timeout = kCacheSeconds;
    entry.entry_timeout = kCacheSeconds;
    if (fuse_reply_create(req, &entry, fi) != 0) {
        CloseHandle(HandleOf(fi));
        volume.Forget(ino, 1);
    }
}

// A new name made on the handle that made it: its information is read there for the reply.
void MakeEntry(fuse_req_t req, fuse_ino_t parent, const char* name, const CreateRequest& request) {
    CFuseVolume& volume = Volume();
    std::shared_lock<std::shared_mutex> tree(volume.tree);
    std::string path;
    if (!volume.ChildPath(parent, name, path)) return ReplyError(req, -ENOENT);
    Information info;
    bool known = false;
    int result = WithHandle(path.c_str(), request, [&](CHandle& handle) {
        known = NT_SUCCESS(ReadInformation(handle, info));
        return STATUS_SUCCESS;
    });
    if (result == 0 && !known)
        result = WithHandle(path.c_str(), Request(FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, 0),
                            [&](CHandle& handle) { return ReadInformation(handle, info); });
    if (result != 0) return ReplyError(req, NameResult(result, name));
    ReplyEntry(req, volume.Remember(parent, name), info);
}

void MakeNode(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    // Windows has regular files only.
    if (!S_ISREG(mode)) return ReplyError(req, -EPERM);
    MakeEntry(req, parent, name,
              Request(FILE_GENERIC_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE, AttributesFor(mode)));
}

void MakeDirectory(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    MakeEntry(req, parent, name, Request(FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_CREATE, FILE_DIRECTORY_FILE));
}

// Windows deletes by opening for delete and setting the delete disposition. Linux frees
// the name at once, also while the file is open: the disposition asks POSIX semantics, so
// the entry goes as this handle closes and the open handles keep the file to their end.
int Remove(const std::string& path, ULONG options) {
    return WithHandle(path.c_str(), Request(DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, options),
                      [](CHandle& handle) { return handle.Delete(true); });
}

// The keeper of a file the kernel holds open that is about to lose its name: a handle of
// its own, with as much access as the file grants. None when the node is not open. (A
// directory without a name is answered by its own open handles.)
Keeper KeeperFor(fuse_ino_t ino, const std::string& path) {
    Keeper keeper;
    if (ino == 0 || !Volume().IsOpen(ino)) return keeper;
    std::u16string name;
    if (!NT_SUCCESS(WindowsPath(path.c_str(), name))) return keeper;
    constexpr ACCESS_MASK kTries[] = {FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_GENERIC_READ,
                                      FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE};
    for (ACCESS_MASK access : kTries) {
        std::unique_ptr<CHandle> opened;
        NTSTATUS status = Volume().driver.Open(name, Request(access, FILE_OPEN, FILE_NON_DIRECTORY_FILE), opened);
        if (NT_SUCCESS(status)) {
            keeper.handle = std::move(opened);
            keeper.access = access;
            break;
        }
        if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) break;
    }
    return keeper;
}

// The unlink of an open file, as Linux does it: the name goes now, and the file stays
// with its open handles, its node answered by its keeper until its last close. The other
// names of a file that loses one show a link count that has changed.
void RemoveEntry(fuse_req_t req, fuse_ino_t parent, const char* name, ULONG options) {
    CFuseVolume& volume = Volume();
    std::unique_lock<std::shared_mutex> tree(volume.tree);
    std::string path;
    if (!volume.ChildPath(parent, name, path)) return ReplyError(req, -ENOENT);
    fuse_ino_t child = volume.Child(parent, name);
    Keeper keeper = options == FILE_NON_DIRECTORY_FILE ? KeeperFor(child, path) : Keeper{};
    std::uint64_t id = child != 0 ? volume.linkNames.IdOf(child) : 0;
    int result = Remove(path, options);
    if (result == 0 && child != 0) {
        volume.Unnamed(child, std::move(keeper));
        if (id != 0) volume.invalidator.Invalidate(volume.linkNames.Others(id, child));
    }
    ReplyError(req, NameResult(result, name));
}

void Unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    RemoveEntry(req, parent, name, FILE_NON_DIRECTORY_FILE);
}

void RemoveDirectory(fuse_req_t req, fuse_ino_t parent, const char* name) {
    RemoveEntry(req, parent, name, FILE_DIRECTORY_FILE);
}

void Symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { ReplyError(req, -EPERM); }

void Link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { ReplyError(req, -EPERM); }

// The source is opened for delete; the rename itself opens the target's parent folder
// (as Windows opens the target directory of a rename) around the MoveFile call. A rename
// over an existing name is one step (a POSIX rename): a program that opens the name
// meanwhile finds the old file or the new, never none; an open target lives on without a
// name, and a rename that fails leaves it as it was.
void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
            unsigned int flags) {
    if (flags & RENAME_EXCHANGE) return ReplyError(req, -EINVAL);
    CFuseVolume& volume = Volume();
    std::unique_lock<std::shared_mutex> tree(volume.tree);
    std::string from, to;
    if (!volume.ChildPath(parent, name, from) || !volume.ChildPath(newParent, newName, to))
        return ReplyError(req, -ENOENT);
    std::u16string target;
    NTSTATUS status = WindowsPath(to.c_str(), target);
    if (!NT_SUCCESS(status)) return ReplyError(req, Errno(status));
    size_t slash = target.rfind(u'\\');
    std::u16string folderName = slash == 0 ? std::u16string(u"\\") : target.substr(0, slash);
    fuse_ino_t source = volume.Child(parent, name);
    fuse_ino_t replaced = volume.Child(newParent, newName);
    if (replaced == source) replaced = 0;
    Keeper keeper = (flags & RENAME_NOREPLACE) == 0 ? KeeperFor(replaced, to) : Keeper{};
    std::uint64_t replacedId = replaced != 0 ? volume.linkNames.IdOf(replaced) : 0;
    int result = WithHandle(from.c_str(), Request(DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, 0),
                            [&](CHandle& moving) {
                                ACCESS_MASK add = moving.Info().IsDirectory ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE;
                                std::unique_ptr<CHandle> folder;
                                NTSTATUS opened = volume.driver.Open(
                                    folderName, Request(add | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE), folder);
                                if (!NT_SUCCESS(opened)) return opened;
                                // Linux replaces a target that is open, which keeps the file.
                                NTSTATUS moved = moving.Move(target, (flags & RENAME_NOREPLACE) == 0, true);
                                (void)folder->Cleanup();
                                (void)folder->Close();
                                return moved;
                            });
    if (result == 0) {
        if (replaced != 0) volume.Unnamed(replaced, std::move(keeper));
        if (source != 0) volume.Moved(source, newParent, newName);
        // A file of several names replaced by the rename keeps the others.
        if (replacedId != 0) volume.invalidator.Invalidate(volume.linkNames.Others(replacedId, replaced));
    }
    ReplyError(req, NameResult(result, newName));
}

void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    CloseHandle(HandleOf(fi));
    fuse_reply_err(req, 0);
}

void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    if (Volume().cutOff) return ReplyError(req, -EIO);
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) buffer.resize(size);
    DWORD done = 0;
    NTSTATUS status = HandleOf(fi).handle->Read(buffer.data(), static_cast<DWORD>(size), done, offset);
    if (!NT_SUCCESS(status)) return ReplyError(req, Errno(status));
    fuse_reply_buf(req, buffer.data(), done);
}

// A write of the page cache (a shared mapping written back) is paging I/O: it never
// changes the file size.
void Write(fuse_req_t req, fuse_ino_t ino, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    CFuseVolume& volume = Volume();
    if (volume.cutOff) return ReplyError(req, -EIO);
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
        if (misplaced) volume.invalidator.Invalidate({ino}, false);
        volume.invalidator.Invalidate(volume.linkNames.Others(handle.linkedId, ino));
    }
    if (!NT_SUCCESS(status)) return ReplyError(req, Errno(status));
    fuse_reply_write(req, done);
}

void Sync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
    ReplyError(req, Errno(HandleOf(fi).handle->Flush()));
}

void StatFs(fuse_req_t req, fuse_ino_t) {
    ULONGLONG available = 0, total = 0, free = 0;
    int result = WithHandle("/", Request(FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE),
                            [&](CHandle& handle) { return handle.GetDiskFreeSpace(available, total, free); });
    if (result != 0) return ReplyError(req, result);
    struct statvfs st;
    std::memset(&st, 0, sizeof st);
    // The figures are counted in the largest unit (4096 bytes at most) that divides all
    // three, so none is rounded.
    std::uint64_t unit = kBlockSize;
    while (unit > 512 && (total % unit != 0 || free % unit != 0 || available % unit != 0)) unit /= 2;
    st.f_bsize = kBlockSize;
    st.f_frsize = static_cast<unsigned long>(unit);
    st.f_blocks = total / unit;
    st.f_bfree = free / unit;
    st.f_bavail = available / unit;
    st.f_namemax = kLongestName;
    fuse_reply_statfs(req, &st);
}

void OpenDirectory(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    CFuseVolume& volume = Volume();
    std::shared_lock<std::shared_mutex> tree(volume.tree);
    std::string path;
    if (!volume.PathOf(ino, path)) return ReplyError(req, -ENOENT);
    int result = OpenHandle(path, Request(FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE), fi, ino);
    if (result != 0) return ReplyError(req, result);
    if (fuse_reply_open(req, fi) != 0) CloseHandle(HandleOf(fi));
}

// A directory of up to this many names is listed with each entry's attributes, which the
// kernel keeps (readdirplus): a walk that stats and opens every entry, ls -l, needs no
// lookup per entry. A larger one is listed by names alone: the file system reads no file's
// record for it, the kernel makes no inode per name until one is looked up, and the
// listing held here is the names' bytes, so ls of a million names is about as fast as the
// kernel's own and memory does not grow by hundreds of bytes per name; ls -l of it looks
// each name up.
constexpr size_t kListedWithAttributes = 32768;

// No name takes fewer bytes of its directory than this (an ext directory entry: 8 bytes
// and the name, padded to 4): a directory that takes fewer bytes on its volume than this
// many times kListedWithAttributes cannot hold more names.
constexpr std::uint64_t kLeastEntryBytes = 12;

// Whether the directory is known to hold kListedWithAttributes names or fewer, from the
// bytes it takes on its volume (when the file system gives them).
bool HoldsFewNames(CHandle& directory) {
    if (Volume().driver.LinuxOperations().GetFileInformationEx == nullptr) return false;
    BY_HANDLE_FILE_INFORMATION information;
    ULONGLONG allocated = kNotKnown;
    if (!NT_SUCCESS(directory.GetInformation(information, allocated)) || allocated == kNotKnown) return false;
    return allocated / kLeastEntryBytes <= kListedWithAttributes;
}

// The listing of a directory from its callbacks, taken once: with the attributes for a
// directory known to be small enough, else by names first (when the file system can list
// that way), then, when it turns out to hold kListedWithAttributes names or fewer, again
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
    NTSTATUS status;
    if (Volume().driver.LinuxOperations().FindNames != nullptr && HoldsFewNames(*handle.handle)) {
        status = handle.handle->Find(u"*", withAttributes);
    } else {
        status = handle.handle->FindNames(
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
// offset and, where the listing has them and the kernel asks for them (plus), its
// attributes. An entry of a listing by names alone goes by its name and kind, with no node:
// the kernel makes none for it until it is looked up.
void ReadDirectory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi, bool plus) {
    CFuseVolume& volume = Volume();
    FuseHandle& handle = HandleOf(fi);
    if (offset < 0) return (void)fuse_reply_buf(req, nullptr, 0);
    const size_t from = static_cast<size_t>(offset);
    // A listing read to its end was let go: past its end there is nothing more, and a
    // position within it (seekdir) is found in the listing taken again.
    if (!handle.listed && from != 0 && from >= handle.finished && handle.finished != 0)
        return (void)fuse_reply_buf(req, nullptr, 0);
    if (from == 0 || !handle.listed) {
        NTSTATUS status = TakeListing(handle);
        if (!NT_SUCCESS(status)) return ReplyError(req, Errno(status));
    }
    std::vector<char> buffer(size);
    size_t used = 0;
    CListing::Entry entry;
    for (size_t i = from; handle.listing.At(i, entry); ++i) {
        const off_t next = static_cast<off_t>(i + 1);
        const size_t room = size - used;
        struct stat st;
        if (entry.withAttributes) {
            const CListing::Attributes& a = entry.attributes;
            FillStat(a.attributes, a.size, a.allocated, a.links, a.lastAccess, a.lastWrite, &st);
        } else {
            std::memset(&st, 0, sizeof st);
            st.st_mode = entry.directory ? S_IFDIR : S_IFREG;
        }
        st.st_ino = kUnknownNode;
        if (!plus) {
            const size_t added = fuse_add_direntry(req, buffer.data() + used, room, entry.name, &st, next);
            if (added > room) break;
            used += added;
            continue;
        }
        fuse_entry_param e{};
        e.attr = st;
        if (fuse_add_direntry_plus(req, nullptr, 0, entry.name, &e, next) > room) break;
        if (entry.withAttributes && entry.plus) {
            e.ino = volume.Remember(ino, entry.name);
            e.attr.st_ino = e.ino;
            e.attr_timeout = kCacheSeconds;
            e.entry_timeout = kCacheSeconds;
        } else {
            // Only the kind goes with a name alone.
            std::memset(&e.attr, 0, sizeof e.attr);
            e.attr.st_ino = kUnknownNode;
            e.attr.st_mode = st.st_mode & S_IFMT;
        }
        used += fuse_add_direntry_plus(req, buffer.data() + used, room, entry.name, &e, next);
    }
    // The kernel asks past the last entry once it has taken them all: the listing's room
    // is given back.
    if (from >= handle.listing.Count()) {
        handle.finished = handle.listing.Count();
        handle.listing.Clear();
        handle.listed = false;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void ReadDirectoryNames(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    ReadDirectory(req, ino, size, offset, fi, false);
}

void ReadDirectoryPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
    ReadDirectory(req, ino, size, offset, fi, true);
}

// Windows files carry no extended attributes of Linux's kind: none are listed, and the
// kernel learns at the first query for one that the volume has none (there is no getxattr
// operation), so it answers "not supported" itself from then on instead of asking for
// every file written or listed. The listing is answered without callbacks and, unlike a
// missing operation, is never remembered by the kernel: it serves as the unmount's
// barrier below.
void ListExtendedAttributes(fuse_req_t req, fuse_ino_t, size_t size) {
    if (size == 0)
        fuse_reply_xattr(req, 0);
    else
        fuse_reply_buf(req, nullptr, 0);
}

void Init(void* userdata, fuse_conn_info* connection) {
    if (connection->capable & FUSE_CAP_ATOMIC_O_TRUNC) connection->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    // Every listing carries its attributes (the kernel would otherwise switch to plain
    // listings after the first buffer and look each later name up on its own).
    connection->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    CFuseVolume& volume = *static_cast<CFuseVolume*>(userdata);
    {
        std::lock_guard<std::mutex> hold(volume.lock);
        volume.initialized = true;
    }
    volume.changed.notify_all();
}

const fuse_lowlevel_ops kOperations = [] {
    fuse_lowlevel_ops operations{};
    operations.init = Init;
    operations.lookup = Lookup;
    operations.forget = Forget;
    operations.forget_multi = ForgetMany;
    operations.getattr = GetAttr;
    operations.setattr = SetAttr;
    operations.mknod = MakeNode;
    operations.mkdir = MakeDirectory;
    operations.unlink = Unlink;
    operations.rmdir = RemoveDirectory;
    operations.symlink = Symlink;
    operations.rename = Rename;
    operations.link = Link;
    operations.open = Open;
    operations.read = Read;
    operations.write = Write;
    operations.release = Release;
    operations.fsync = Sync;
    operations.opendir = OpenDirectory;
    operations.readdir = ReadDirectoryNames;
    operations.readdirplus = ReadDirectoryPlus;
    operations.releasedir = Release;
    operations.fsyncdir = Sync;
    operations.statfs = StatFs;
    operations.listxattr = ListExtendedAttributes;
    operations.create = Create;
    return operations;
}();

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

// One worker: the kernel's requests, each handled by libfuse's low-level layer, until the
// connection ends (the volume unmounted, or the connection aborted; libfuse marks the
// session exited then). A worker whose read fails otherwise stops; the others serve on.
// Of several workers one at a time watches (watcher), the others sleep in the read.
void ServeRequests(fuse_session* session, CFuseVolume* volume, std::atomic<bool>* watcher) {
    tVolume = volume;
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
        fuse_session_process_buf(session, &buf);
        served = true;
    }
    std::free(buf.mem);
}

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
int Serve(CFuseVolume& volume, fuse_session* session, const std::string& path, USHORT threadCount) {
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
            for (fuse_ino_t node : volume.OpenNodes()) (void)fuse_lowlevel_notify_inval_inode(session, node, 0, 0);
            AbortConnection(connection);
        });
    } catch (const std::system_error&) {
        return DOKAN_START_ERROR;
    }
    // The requests are read here rather than by libfuse's loops, so that a worker watches
    // for the next one after its reply. Workers that cannot be started leave the work to
    // the others.
    fuse_session* requests = session;
    size_t workers = threadCount == 0 ? 5 : threadCount;
    std::atomic<bool> watching{false};
    std::atomic<bool>* watcher = MayWatch() ? &watching : nullptr;
    std::vector<std::thread> others;
    try {
        for (size_t i = 1; i < workers; ++i)
            others.emplace_back([requests, &volume, watcher] { ServeRequests(requests, &volume, watcher); });
    } catch (const std::system_error&) {
    }
    ServeRequests(requests, &volume, watcher);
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
    fuse_session* session = fuse_session_new(&args, &kOperations, sizeof kOperations, &volume);
    fuse_opt_free_args(&args);
    if (session == nullptr) return DOKAN_START_ERROR;
    if (!volume.invalidator.Start(session)) {
        fuse_session_destroy(session);
        return DOKAN_START_ERROR;
    }
    if (fuse_session_mount(session, path.c_str()) != 0) {
        volume.invalidator.Stop();
        fuse_session_destroy(session);
        return DOKAN_MOUNT_ERROR;
    }
    claim.Serving(&volume);
    // Releasing the device (the manager does so as it stops) unmounts it.
    if (managed) platform::RegisterDokanDevice(deviceName, [path] { (void)ReleaseMount(path); });
    result = Serve(volume, session, path, DokanOptions->ThreadCount);
    volume.invalidator.Stop();
    claim.Serving(nullptr);
    // The kernel has let the mount go (or the loop failed: then it is detached here).
    fuse_session_unmount(session);
    fuse_session_destroy(session);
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

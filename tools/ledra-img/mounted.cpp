// A command-line volume mounted through the engine's volume layer, and paths inside it.
#include "ledra-img/mounted.h"

#include <cstdio>
#include <deque>
#include <memory>

#include "tarn/status.h"
#include "tarn/strings.h"

namespace ledraimg {

namespace {

constexpr u16 kModeTypeMask = 0xF000;
constexpr u16 kModeSymlink = 0xA000;
// Symbolic links followed in one walk before it gives up (as Linux does).
constexpr u32 kMaxLinkHops = 40;
// A link target is at most one block; blocks are at most 64 KiB.
constexpr u32 kMaxLinkBytes = 65536;

// Empty parts are dropped: "/a//b/" gives "a" and "b", while "" and "/" give nothing. Whether the
// path began with a slash is lost, so Resolve checks a link's target for that itself.
std::deque<std::string> Components(const std::string& path) {
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

}  // namespace

// Trailing slashes do not count: in "/a/b/" end is 3 and the slash before it is 2, so one
// character from 3 gives "b". A path of slashes alone, or an empty one, gives "".
std::string BaseName(const std::string& path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "";
    size_t slash = path.rfind('/', end);
    return path.substr(slash == std::string::npos ? 0 : slash + 1,
                       slash == std::string::npos ? end + 1 : end - slash);
}

// ---- The mounted volume -----------------------------------------------------------------

CMountedVolume::CMountedVolume()
    : m_pVolume(std::make_unique<COpenVolume>()),
      m_Mount(&m_Host.memory, TARN::TarnManagers{&m_Host.memory, &m_Host.strings, &m_Host.log, 0, &m_Host.time}) {
    m_Host.log.SetMask(0);
}

CMountedVolume::~CMountedVolume() { m_Mount.Close(); }

// Returns 0 or an exit code, with the message already printed: 2 for a name that does not parse, 1
// for a volume that does not open.
int CMountedVolume::Open(const Options& options, const std::string& text, bool writable) {
    VolumeName name;
    std::string error;
    if (!ParseVolumeName(text, &name, &error)) {
        std::fprintf(stderr, "ledra-img: %s\n", error.c_str());
        return 2;
    }
    Options open = options;
    // Write access needs both -w and a caller that asks for it.
    open.writable = options.writable && writable;
    // If Open fails and leaves this at TARN_OK, Fail prints the error text alone, without a
    // status.
    u32 status = TARN_OK;
    if (!m_pVolume->Open(open, name, m_Host, &error, &status)) return Fail(error, status);
    return 0;
}

u32 CMountedVolume::Mount(u32* type, u32* flags) {
    api::IDeviceRWBlock* devices[] = {m_pVolume->Block()};
    u32 status = m_Mount.Mount(0, devices, 0, &m_Host.time, &m_Host.log, type, 0, flags);
    if (status != TARN_OK) return status;
    // Set before the root is checked, so Unmount also flushes and closes a mount that turns out to
    // have no root.
    m_Mounted = true;
    // The root stays the volume object's own: the volume layer counted its one open at
    // the mount.
    m_pRoot = m_Mount.GetFileSystem()->GetRoot();
    return m_pRoot != nullptr ? TARN_OK : TARN_ERR_NO_ROOT;
}

int CMountedVolume::OpenAndMount(const Options& options, const std::string& text, bool writable) {
    if (int code = Open(options, text, writable)) return code;
    u32 type = 0;
    u32 flags = 0;
    u32 status = Mount(&type, &flags);
    if (status != TARN_OK) return Fail("mount " + text, status);
    return 0;
}

// Takes the command's exit code and returns the final one. A code that is already nonzero is kept;
// a failed flush or lost memory can only turn 0 into 1.
int CMountedVolume::Unmount(int exitCode) {
    if (m_Mounted) {
        // The flush comes while the file system still exists, and its status is held until the
        // mount is closed.
        u32 status = m_Mount.GetFileSystem()->Flush(1);
        m_pRoot = nullptr;
        m_Mount.Close();
        m_Mounted = false;
        if (status != TARN_OK && exitCode == 0) exitCode = Fail("unmount", status);
    }
    // Whatever a refused mount still held goes before the count: only memory that is
    // really lost is reported.
    m_Mount.Close();
    // The mount was given this volume's block device, so it is closed first. Open uses m_pVolume,
    // so this object cannot be opened again afterwards.
    m_pVolume.reset();
    u64 outstanding = m_Host.memory.Outstanding();
    if (outstanding != 0) {
        std::fprintf(stderr, "ledra-img: %llu bytes of memory not given back\n",
                     static_cast<unsigned long long>(outstanding));
        if (exitCode == 0) exitCode = 1;
    }
    return exitCode;
}

// Unmount runs on both paths, after a failed open too, so its memory count is made either way. The
// body has returned before Unmount starts: what it opened in the volume must be closed by then.
int OnVolume(const Options& options, const std::string& text, bool writable,
             const std::function<int(CMountedVolume&)>& body) {
    CMountedVolume volume;
    if (int code = volume.OpenAndMount(options, text, writable)) return volume.Unmount(code);
    return volume.Unmount(body(volume));
}

int Usage(const char* text) {
    std::fprintf(stderr, "usage: ledra-img %s\n", text);
    return 2;
}

// Returns 0 when the command may go on, else the exit code to return.
int NeedWritable(const Options& options, const char* command) {
    if (options.writable) return 0;
    std::fprintf(stderr, "ledra-img: %s changes the volume: it needs -w\n", command);
    return 2;
}

// ---- Paths ------------------------------------------------------------------------------

bool CPathWalk::IsDirectory() const {
    return m_Exists && (m_Info.Attributes & TARN::TARN_ATTR_DIRECTORY) != 0;
}

// Looks at the Unix mode, where IsDirectory looks at the engine's attributes. Both are false while
// the name does not exist.
bool CPathWalk::IsSymlink() const { return m_Exists && (m_Info.Mode & kModeTypeMask) == kModeSymlink; }

// Goes from the deepest directory up. Each is taken off the stack before Dir() is called, so it is
// not asked to close itself.
void CPathWalk::CloseAll() {
    while (!m_Open.empty()) {
        TARN::CDir* dir = m_Open.back();
        m_Open.pop_back();
        (void)Dir()->CloseDir(dir);
    }
}

// A missing name is not an error here: the result is TARN_OK with m_Exists false, which lets a
// caller go on to create it. Callers that need the entry must check Exists().
u32 CPathWalk::LookupName() {
    m_Info = {};
    m_Exists = false;
    u32 status = Dir()->GetObjectInfoByName(TARN_STR_UTF8, m_Name.data(), static_cast<u32>(m_Name.size()), &m_Info);
    if (status == TARN_ERR_NOT_FOUND) return TARN_OK;
    if (status != TARN_OK) return status;
    m_Exists = true;
    return TARN_OK;
}

// Makes the walk stand on the open directory itself, with no name left to look up in it.
u32 CPathWalk::SelfInfo() {
    m_Name.clear();
    m_Info = {};
    u32 status = Dir()->GetObjectInfo(&m_Info);
    m_Exists = status == TARN_OK;
    return status;
}

// Walks from the root, whether or not path begins with a slash, and keeps the directories passed
// through open in m_Open. It ends on a name in the last of them, which may be missing, or on a
// directory itself. After an error the opened ones stay on the stack until CloseAll.
u32 CPathWalk::Resolve(const std::string& path, bool followLast) {
    CloseAll();
    m_Name.clear();
    std::deque<std::string> todo = Components(path);
    u32 hops = 0;
    std::unique_ptr<char[]> target;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            // At the root there is nothing to close, so ".." stays there. After a followed link it
            // leads to the parent of the target, not of the link.
            if (!m_Open.empty()) {
                TARN::CDir* dir = m_Open.back();
                m_Open.pop_back();
                (void)Dir()->CloseDir(dir);
            }
            continue;
        }
        // Counts what is still to do, "." included: in "a/." the "a" is not last and must be a
        // directory, while in "a/" it is last.
        bool last = todo.empty();
        m_Name = part;
        u32 status = LookupName();
        if (status != TARN_OK) return status;
        if (!m_Exists) {
            if (last) return TARN_OK;
            return TARN_ERR_NOT_FOUND;
        }
        if (IsSymlink() && (!last || followLast)) {
            // Ends loops of links: the 40th link is still followed, the 41st fails.
            if (++hops > kMaxLinkHops) return TARN_ERR_BAD_LINK;
            if (!target) target = std::make_unique<char[]>(kMaxLinkBytes);
            u32 length = 0;
            status = Dir()->ReadLinkByName(TARN_STR_UTF8, m_Name.data(), static_cast<u32>(m_Name.size()),
                                           target.get(), kMaxLinkBytes, &length);
            if (status != TARN_OK) return status;
            if (length == 0 || length > kMaxLinkBytes) return TARN_ERR_BAD_LINK;
            std::string text(target.get(), length);
            // An absolute target starts again at the root.
            if (text[0] == '/') CloseAll();
            std::deque<std::string> more = Components(text);
            // The target's parts go before the rest: with "l/c" and l pointing to "x/y", the list
            // becomes x, y, c. A relative target starts in the link's own directory, since nothing
            // was opened for the link.
            todo.insert(todo.begin(), more.begin(), more.end());
            m_Name.clear();
            continue;
        }
        // A directory named last is not opened here; EnterDirectory does that when it is needed.
        if (last) return TARN_OK;
        if (!IsDirectory()) return TARN_ERR_NOT_A_DIR;
        TARN::CDir* next = nullptr;
        status = Dir()->OpenDir(TARN_STR_UTF8, m_Name.data(), static_cast<u32>(m_Name.size()), &next);
        if (status != TARN_OK) return status;
        m_Open.push_back(next);
        m_Name.clear();
    }
    // The path ended on a directory itself (the root, ".", "..", or a link to a directory).
    return SelfInfo();
}

// Opens the named directory and moves the walk into it; a walk already on a directory itself just
// returns that one. The walk keeps ownership of *dir and closes it, so the caller must not.
u32 CPathWalk::EnterDirectory(TARN::CDir** dir) {
    *dir = nullptr;
    if (!IsSelf()) {
        if (!IsDirectory()) return m_Exists ? TARN_ERR_NOT_A_DIR : TARN_ERR_NOT_FOUND;
        TARN::CDir* next = nullptr;
        u32 status = Dir()->OpenDir(TARN_STR_UTF8, m_Name.data(), static_cast<u32>(m_Name.size()), &next);
        if (status != TARN_OK) return status;
        m_Open.push_back(next);
        status = SelfInfo();
        if (status != TARN_OK) return status;
    }
    *dir = Dir();
    return TARN_OK;
}

u32 CPathWalk::Descend(const std::string& name) {
    TARN::CDir* dir = nullptr;
    u32 status = EnterDirectory(&dir);
    if (status != TARN_OK) return status;
    m_Name = name;
    return LookupName();
}

// Finds where a copy or move to path should land. If path is a directory, the walk goes on to name
// inside it and *into is true; otherwise it stays on path's last name. In both cases that name may
// or may not exist.
u32 ResolveDestination(CPathWalk* walk, const std::string& path, const std::string& name, bool* into) {
    if (into != nullptr) *into = false;
    u32 status = walk->Resolve(path, false);
    if (status != TARN_OK) return status;
    if (walk->IsSymlink()) {
        // Only a link to a directory stands for its target; any other link is a name
        // that exists.
        status = walk->Resolve(path, true);
        if (status != TARN_OK) return status;
        // Following has moved the walk to the target, so the path is walked again to stand on the
        // link.
        if (!walk->IsSelf() && !walk->IsDirectory()) return walk->Resolve(path, false);
    }
    if (!walk->IsSelf() && !walk->IsDirectory()) return TARN_OK;
    // These cannot name a new entry; BaseName gives "" for "/", for instance.
    if (name.empty() || name == "." || name == "..") return TARN_ERR_BAD_NAME;
    if (into != nullptr) *into = true;
    return walk->Descend(name);
}

}  // namespace ledraimg

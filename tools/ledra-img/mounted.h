// A volume of the command line mounted through the engine's volume layer, and the walk
// of a path inside it. Every command that reads or changes a volume starts here, so the
// volume name is parsed, opened, mounted and cleanly unmounted in one place.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "ledra-img/command.h"
#include "ledra-img/volume.h"
#include "tarn/objects.h"
#include "unixfs/fsmount.h"

namespace ledraimg {

class CMountedVolume {
public:
    CMountedVolume();
    ~CMountedVolume();
    CMountedVolume(const CMountedVolume&) = delete;
    CMountedVolume& operator=(const CMountedVolume&) = delete;

    // Parses text as a volume name and opens it (read-only unless writable); 0, or the
    // exit code after the message is printed.
    int Open(const Options& options, const std::string& text, bool writable);
    // Mounts the opened volume through the volume layer; the status of the mount (*type and
    // *flags as the layer gives them even when it fails).
    [[nodiscard]] u32 Mount(u32* type, u32* flags);
    // Open and Mount together; 0 or the exit code (message printed).
    int OpenAndMount(const Options& options, const std::string& text, bool writable);

    TARN::CFileSystem* FileSystem() const { return m_Mount.GetFileSystem(); }
    TARN::CDir* Root() const { return m_pRoot; }
    host::CHost& Host() { return m_Host; }
    // The opened volume's block device (null before Open).
    api::IDeviceRWBlock* Block() const { return m_pVolume ? m_pVolume->Block() : nullptr; }

    // Flushes (with the device), unmounts and closes the volume: it is clean on disk
    // afterwards. Returns exitCode, or 1 when the flush fails or the engine and the
    // partition library did not give back all their memory.
    int Unmount(int exitCode);

private:
    host::CHost m_Host;
    std::unique_ptr<COpenVolume> m_pVolume;
    TARN::CFsMount m_Mount;
    TARN::CDir* m_pRoot = nullptr;
    bool m_Mounted = false;
};

// A path resolved inside a mounted volume. The walk ends in one of two states: a name
// inside an open directory (Dir() holds Name(), which may or may not exist), or, for the
// root, a path ending in "." or "..", and after EnterDirectory, an open directory named
// by itself (Name() empty, Dir() is that directory). Directories opened on the way stay
// open until the walk is destroyed and are then closed, deepest first.
class CPathWalk {
public:
    explicit CPathWalk(TARN::CDir* root) : m_pRoot(root) {}
    ~CPathWalk() { CloseAll(); }
    CPathWalk(const CPathWalk&) = delete;
    CPathWalk& operator=(const CPathWalk&) = delete;

    // Walks path from the root ("/" and "" name the root; "." and ".." as usual; symbolic
    // links on the way are followed, a last one only with followLast). TARN_OK when every
    // directory on the way exists, whether the last name does or not.
    [[nodiscard]] u32 Resolve(const std::string& path, bool followLast);

    TARN::CDir* Dir() const { return m_Open.empty() ? m_pRoot : m_Open.back(); }
    const std::string& Name() const { return m_Name; }
    // The walk names an open directory itself (Dir()).
    bool IsSelf() const { return m_Name.empty(); }
    bool Exists() const { return m_Exists; }
    bool IsDirectory() const;
    bool IsSymlink() const;
    // The entry's information (the directory's own when IsSelf()).
    const TARN::ObjectInfo& Info() const { return m_Info; }

    // When the walk names a directory: opens it (if it is not open yet) and names it by
    // itself; *dir is that directory. TARN_ERR_NOT_A_DIR otherwise.
    [[nodiscard]] u32 EnterDirectory(TARN::CDir** dir);
    // When the walk names a directory: one name further into it (name is one component).
    [[nodiscard]] u32 Descend(const std::string& name);

private:
    // Looks m_Name up in Dir().
    [[nodiscard]] u32 LookupName();
    [[nodiscard]] u32 SelfInfo();
    void CloseAll();

    TARN::CDir* m_pRoot;
    std::vector<TARN::CDir*> m_Open;  // directories opened below the root, outermost first
    std::string m_Name;
    bool m_Exists = false;
    TARN::ObjectInfo m_Info = {};
};

// The destination of a command that makes a new name (put, mv, ln, symlink): path, or
// name inside path when path is a directory (or a link to one). The walk ends on the new
// name; Exists() tells whether something already has it. *into (may be null) tells
// whether name was taken inside the directory path.
[[nodiscard]] u32 ResolveDestination(CPathWalk* walk, const std::string& path, const std::string& name,
                                     bool* into = nullptr);

// Mounts the volume text names (writable only when writable and -w), runs body over it
// and unmounts cleanly; body's exit code (or the mount's or unmount's failure).
int OnVolume(const Options& options, const std::string& text, bool writable,
             const std::function<int(CMountedVolume&)>& body);

// Prints "usage: ledra-img TEXT" on stderr; returns exit code 2.
int Usage(const char* text);

// For a command that changes the volume: 0 with -w, else the message and exit code 2.
int NeedWritable(const Options& options, const char* command);

// "a/b/c" -> "c"; the last component of a local or volume path ("" for "/").
std::string BaseName(const std::string& path);

}  // namespace ledraimg

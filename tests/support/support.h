// Shared fixture helpers: temporary folders and images, running tools, deterministic
// mke2fs, e2fsck clean-checks, debugfs/dumpe2fs queries, loop devices, kernel mounts.
// Every fixture is private to its test, so tests run in parallel.
//
// Prerequisites: with the environment variable CI set, a missing tool, loop device or
// /dev/fuse fails the test; elsewhere the test skips with a message naming what is missing.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn/types.h"

namespace support {

// Whether CI is set: missing prerequisites are failures, not skips.
bool InCi();

// The message for a missing prerequisite, or "" when it is there.
std::string MissingTool(const std::string& tool);
std::string MissingRoot();       // root and loop devices
std::string MissingFuse();       // /dev/fuse and fusermount3

// Skips (or, under CI, fails) the current test when what is not "".
#define LEDRA_REQUIRE(what)                                       \
    do {                                                          \
        std::string ledra_missing_ = (what);                      \
        if (!ledra_missing_.empty()) {                            \
            if (::support::InCi()) FAIL() << ledra_missing_;      \
            GTEST_SKIP() << ledra_missing_;                       \
        }                                                         \
    } while (0)
#define LEDRA_REQUIRE_TOOL(tool) LEDRA_REQUIRE(::support::MissingTool(tool))
#define LEDRA_REQUIRE_ROOT() LEDRA_REQUIRE(::support::MissingRoot())

// A fresh folder, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_Path; }
    std::string File(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

// A fresh machine root: LEDRA_MACHINE names it (an empty folder) until destruction, when
// the variable gets its old value back.
class MachineRoot {
public:
    MachineRoot();
    ~MachineRoot();
    MachineRoot(const MachineRoot&) = delete;
    MachineRoot& operator=(const MachineRoot&) = delete;
    const std::string& path() const { return m_Dir.path(); }
    std::string File(const std::string& name) const { return m_Dir.File(name); }

private:
    TempDir m_Dir;
    bool m_HadPrevious = false;
    std::string m_Previous;
};

// A null-terminated argument or environment vector, made before fork: a child of a process
// with other threads (FUSE servers, service threads) may make only async-signal-safe calls
// until it execs, so it must not allocate (an allocator lock held by another thread at the
// fork is never released in the child).
class ExecVector {
public:
    explicit ExecVector(std::vector<std::string> items);
    ExecVector(const ExecVector&) = delete;
    ExecVector& operator=(const ExecVector&) = delete;
    char* const* get() const { return m_Pointers.data(); }

private:
    std::vector<std::string> m_Items;
    std::vector<char*> m_Pointers;
};

// This process's environment with the entries ("NAME=value") set, replacing their names.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& entries);

struct RunResult {
    int exitCode = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs argv[0] (looked up on PATH, /sbin and /usr/sbin included) with the extra
// environment entries ("NAME=value"); optional stdin text.
RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              const std::string& input = "");
// Runs and asserts exit code 0 (a gtest failure names the command and its stderr).
RunResult MustRun(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  const std::string& input = "");

// size bytes of a pseudo-random pattern that depends on seed (the same on every run).
std::string Pattern(size_t size, u32 seed);

// A sparse image file of size bytes (created or truncated).
void MakeImage(const std::string& path, u64 size);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
// Patches bytes of a file in place.
void PatchFile(const std::string& path, u64 offset, const void* data, size_t length);

// Deterministic mke2fs: fixed UUID, hash seed and time, so runs repeat.
// mke2fs -F -q -U <uuid> -E hash_seed=<seed> <extra...> <image> [blocks]
constexpr const char* kFixedUuid = "6b33f6e2-2b2a-4c8e-9d1d-2b4f1e7c9a01";
constexpr const char* kFixedHashSeed = "1b4e28ba-2fa1-11d2-883f-b9a761bde3fb";
constexpr const char* kFakeTime = "1700000000";
void Mke2fs(const std::string& image, const std::vector<std::string>& extra,
            const std::string& blocks = "");
// e2fsck -fn: asserts the image is clean (prints the report on failure).
void ExpectFsckClean(const std::string& image);
// What e2fsck -fn reports beyond leaks, with its whole report; empty when it finds nothing
// else. Leaks are what a crash between ordered writes may leave: unattached inodes, bitmap
// bits set for nothing ("-" differences) and the counts and bitmap checksums that follow
// from them, and a directory made up to its name (unconnected, with its own and its
// parent's count one too high). A bit clear for something in use ("+"), a name of a
// missing inode, a block owned twice or any other wrong link count is not a leak. With
// linksAboveNames, a file still named whose count is above its names (a rename or an
// unlink cut off before its count came down) counts as a leak too; a count below the
// names never does. With sizeShortOfBlocks, a file whose size and block count are below
// the blocks it maps (an indirect block that gained pointers reached the disk before the
// record's new size: the blocks hold the file's own new data) counts as a leak too.
std::string FsckBeyondLeaks(const std::string& image, bool linksAboveNames = false, bool sizeShortOfBlocks = false);
// What e2fsck -fp (the check at boot, forced) does not mend by itself on a copy of
// image: empty when it repairs the copy without asking (exit 0 or 1), else its report.
std::string FsckPreenRefuses(const std::string& image);
// debugfs -R "<request>" image (read-only); returns stdout.
std::string Debugfs(const std::string& image, const std::string& request);
// debugfs -w -f <script> image.
void DebugfsWrite(const std::string& image, const std::string& script);
// dumpe2fs -h image; returns the value of the field "Name:" (trimmed), or "".
std::string DumpeField(const std::string& image, const std::string& field);

// A byte range of a file for a loop device (losetup -o OFFSET --sizelimit SIZE).
struct LoopWindow {
    u64 offset = 0;
    u64 size = 0;
};

// A loop device over a file, detached at destruction.
class LoopDevice {
public:
    // sectorSize 0: the default; readOnly: losetup -r.
    LoopDevice(const std::string& file, u32 sectorSize = 0, bool readOnly = false);
    // Over [window.offset, window.offset + window.size) of the file.
    LoopDevice(const std::string& file, const LoopWindow& window);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& path() const { return m_Path; }
    bool ok() const { return !m_Path.empty(); }

private:
    void Attach(std::vector<std::string> argv);
    std::string m_Path;
};

// A kernel mount of a device or image at a folder, unmounted at destruction.
class KernelMount {
public:
    KernelMount(const std::string& device, const std::string& folder,
                const std::string& options = "", const std::string& type = "");
    ~KernelMount();
    void Unmount();
    bool ok() const { return m_Mounted; }

private:
    std::string m_Folder;
    bool m_Mounted = false;
};

// How many mounts of this process's mount table lie at the folder, or also below it.
size_t MountsAt(const std::string& folder, bool below = false);

// A binary of this build (build/bin/<name>).
std::string BinPath(const std::string& name);

// Sets an environment variable of this process; the old value (or its absence) comes
// back at destruction.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_Name;
    std::string m_Old;
    bool m_Had = false;
};

}  // namespace support

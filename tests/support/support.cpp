// Shared fixture helpers (POSIX processes, files, losetup and mount).
#include "support/support.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace support {

// Lets tests create, change and check file-system images through real command-line tools. Run
// starts one tool and collects its output, MustRun also records a test failure on a nonzero exit,
// and the file-system, loop and mount helpers build on these two. Scoped objects for folders,
// environment variables, loop devices and mounts undo their work on destruction. Declare them in
// the order folder, loop device, mount, so that the mount is gone before the folder is deleted
// recursively.
bool InCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::strcmp(ci, "0") != 0 &&
           std::strcmp(ci, "false") != 0;
}

// A name with a slash is tested as it stands. A bare name is searched for in PATH and then in the
// sbin folders, which an ordinary user's PATH may lack although tools such as losetup live there.
// An empty result means not found.
static std::string FindTool(const std::string& tool) {
    if (tool.find('/') != std::string::npos) return ::access(tool.c_str(), X_OK) == 0 ? tool : "";
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/sbin:/usr/sbin:/usr/local/sbin";
    std::stringstream parts(path);
    std::string dir;
    while (std::getline(parts, dir, ':')) {
        // A shell takes an empty PATH entry for the current folder; here it is skipped.
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + tool;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Like the other Missing functions, returns the reason why a test cannot run, or an empty string
// when nothing is missing.
std::string MissingTool(const std::string& tool) {
    return FindTool(tool).empty() ? "missing tool: " + tool : "";
}

std::string MissingRoot() {
    if (::geteuid() != 0) return "needs root (loop devices, mounts)";
    if (::access("/dev/loop-control", F_OK) != 0) return "missing /dev/loop-control";
    return MissingTool("losetup");
}

std::string MissingFuse() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "missing /dev/fuse";
    return MissingTool("fusermount3");
}

TempDir::TempDir() {
    std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string pattern = base + "/ledra-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // On failure m_Path stays empty, which tells the destructor that there is nothing to delete.
    if (::mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    m_Path = buffer.data();
}

namespace {

// Clears the immutable flag of the folders at and below path (a machine's letter folders
// carry it while no volume is mounted on them), without following links.
void ClearImmutable(const std::string& path) {
    // O_NOFOLLOW makes the open fail on a symbolic link, so no flag outside the tree is changed.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    // The flag has to go from a folder before entries in it can be removed, so each folder is
    // cleared before its children are visited.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
        flags &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
    std::error_code ec;
    // An error ends the walk quietly, since this is only preparation for a second delete.
    for (std::filesystem::directory_iterator walk(path, ec), end; !ec && walk != end; walk.increment(ec))
        if (walk->is_directory(ec) && !walk->is_symlink(ec)) ClearImmutable(walk->path().string());
}

}  // namespace

TempDir::~TempDir() {
    if (m_Path.empty()) return;
    std::error_code ec;
    // remove_all reports an error as the largest uintmax_t value. The flags are cleared only after
    // a first delete failed, so ordinary folders do not pay for the extra walk.
    if (std::filesystem::remove_all(m_Path, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
    ClearImmutable(m_Path);
    std::filesystem::remove_all(m_Path, ec);
}

MachineRoot::MachineRoot() {
    // The earlier value is kept so that nested roots hand the variable back in turn. m_HadPrevious
    // separates a variable that was unset from one that was empty.
    if (const char* previous = std::getenv("LEDRA_MACHINE")) {
        m_HadPrevious = true;
        m_Previous = previous;
    }
    ::setenv("LEDRA_MACHINE", m_Dir.path().c_str(), 1);
}

MachineRoot::~MachineRoot() {
    // m_Dir is destroyed after this body, so the variable no longer names the folder when it is
    // deleted.
    if (m_HadPrevious) {
        ::setenv("LEDRA_MACHINE", m_Previous.c_str(), 1);
    } else {
        ::unsetenv("LEDRA_MACHINE");
    }
}

// The bytes depend only on size and seed, so a test can produce the expected content again instead
// of storing it.
std::string Pattern(size_t size, u32 seed) {
    std::string data(size, '\0');
    u32 state = seed;
    for (auto& c : data) {
        // The arithmetic wraps modulo 2^32. From seed 0 the states are 12345 and 3554416254,
        // giving the bytes 0x00 and 0xDC. Bits 16 to 23 are taken because the low bits of such a
        // generator repeat after short periods.
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 16);
    }
    return data;
}

static std::string DrainFd(int fd) {
    std::string data;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
    return data;
}

ExecVector::ExecVector(std::vector<std::string> items) : m_Items(std::move(items)) {
    // Pointers are taken only once the list has its final size, because they point into the
    // strings held by m_Items. The closing null is what execve needs to find the end.
    for (std::string& item : m_Items) m_Pointers.push_back(item.data());
    m_Pointers.push_back(nullptr);
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& entries) {
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> result;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        // Only the part before "=" is compared, so an own "CI=0" displaces an inherited "CI=1" and
        // the child sees the name once.
        for (const std::string& own : entries) replaced = replaced || nameOf(own) == nameOf(entry);
        if (!replaced) result.push_back(entry);
    }
    result.insert(result.end(), entries.begin(), entries.end());
    return result;
}

RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& input) {
    RunResult result;
    if (argv.empty()) return result;
    std::string tool = FindTool(argv[0]);
    if (tool.empty()) {
        result.err = "not found: " + argv[0];
        return result;
    }
    // stdout and stderr go to temporary files so that neither pipe can fill and block.
    TempDir scratch;
    std::string outPath = scratch.File("out");
    std::string errPath = scratch.File("err");
    // Both vectors are built before the fork, so the child only makes plain system calls and does
    // not allocate memory.
    ExecVector args(argv);
    ExecVector environment(EnvironmentWith(env));
    int inPipe[2];
    // O_CLOEXEC keeps the pipe's write end out of the tool. If the tool held it open, its own
    // stdin would never reach the end. The copy made by dup2 does not carry the flag and survives.
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return result;
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(inPipe[0], 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(tool.c_str(), args.get(), environment.get());
        ::_exit(127);
    }
    ::close(inPipe[0]);
    if (!input.empty()) {
        size_t done = 0;
        // A pipe may take only part of the input per write, so this goes on from what was
        // accepted.
        while (done < input.size()) {
            ssize_t n = ::write(inPipe[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    ::close(inPipe[1]);
    int status = 0;
    // A signal can interrupt the wait; only then is it repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Follows the shell's convention: a tool killed by signal 9 gives 137. The child's own 127
    // means that execve failed.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The output is read while scratch still exists; its destructor deletes both files on return.
    int out = ::open(outPath.c_str(), O_RDONLY | O_CLOEXEC);
    int err = ::open(errPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (out >= 0) result.out = DrainFd(out), ::close(out);
    if (err >= 0) result.err = DrainFd(err), ::close(err);
    return result;
}

static std::string Joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
    return text;
}

RunResult MustRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& input) {
    RunResult result = Run(argv, env, input);
    // EXPECT records the failure without stopping, so the caller still gets the result and carries
    // on.
    EXPECT_EQ(result.exitCode, 0) << Joined(argv) << "\nstdout: " << result.out
                                  << "\nstderr: " << result.err;
    return result;
}

void MakeImage(const std::string& path, u64 size) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    // Growing an empty file leaves a hole: the image reads as zeros and takes up next to no disk
    // space. A failed ASSERT leaves only this function, not the calling test.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

std::string ReadFile(const std::string& path) {
    // One read into a string of the file's size: images are megabytes.
    std::string data;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // An unreadable file gives the same empty string as an empty one.
    if (fd < 0) return data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        data.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::pread(fd, &data[done], data.size() - done, static_cast<off_t>(done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // Cuts the string to what was really read, in case the file shrank or a read failed.
        data.resize(done);
    }
    ::close(fd);
    return data;
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void PatchFile(const std::string& path, u64 offset, const void* data, size_t length) {
    // Opened without O_CREAT or O_TRUNC: the file must exist already, and bytes outside the range
    // stay as they are. A range past the end makes the file longer.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, data, length, static_cast<off_t>(offset)),
              static_cast<ssize_t>(length));
    ::close(fd);
}

// e2fsprogs takes this time instead of the clock, so time stamps do not differ between runs.
static std::vector<std::string> FakeTimeEnv() {
    return {std::string("E2FSPROGS_FAKE_TIME=") + kFakeTime};
}

void Mke2fs(const std::string& image, const std::vector<std::string>& extra,
            const std::string& blocks) {
    // With UUID, hash seed and time fixed, the same arguments give the same image. -F lets mke2fs
    // work on a regular file instead of a block device.
    std::vector<std::string> argv = {"mke2fs", "-F", "-q", "-U", kFixedUuid,
                                     "-E", std::string("hash_seed=") + kFixedHashSeed};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(image);
    // mke2fs takes the block count as a positional argument, so it has to follow the image.
    if (!blocks.empty()) argv.push_back(blocks);
    MustRun(argv, FakeTimeEnv());
}

void ExpectFsckClean(const std::string& image) {
    // -f checks even a file system marked clean, and -n answers no to every question, so the image
    // is left unchanged.
    RunResult r = Run({"e2fsck", "-fn", image}, FakeTimeEnv());
    EXPECT_EQ(r.exitCode, 0) << "e2fsck -fn " << image << " is not clean:\n" << r.out << r.err;
}

std::string FsckPreenRefuses(const std::string& image) {
    std::string copy = image + ".preen";
    // Preening repairs what it can, so it runs on a copy and the caller's image keeps its state.
    WriteFile(copy, ReadFile(image));
    RunResult r = Run({"e2fsck", "-fp", copy}, FakeTimeEnv());
    std::remove(copy.c_str());
    // Exit 0 means no errors and 1 means that all were corrected. Other codes count as a refusal,
    // and the tool's output is returned as the explanation.
    return r.exitCode == 0 || r.exitCode == 1 ? "" : r.out + r.err;
}

std::string FsckBeyondLeaks(const std::string& image, bool linksAboveNames, bool sizeShortOfBlocks) {
    RunResult r = Run({"e2fsck", "-fn", image}, FakeTimeEnv());
    if (r.exitCode == 0) return "";
    // Lines that are harmless or describe leaks only. In bitmap differences just "-" entries
    // match, meaning marked as used but not in use; a "+" entry is something in use but marked
    // free, and is reported.
    static const std::regex kAllowed[] = {
        std::regex(R"(^e2fsck [0-9.]+ \(.*\)$)"),
        std::regex(R"(^Pass [1-5][A-Z]?: .*$)"),
        std::regex(R"(^.*: [0-9]+/[0-9]+ files \(.*\), [0-9]+/[0-9]+ blocks$)"),
        std::regex(R"(^.*\*+ WARNING: Filesystem still has errors \*+$)"),
        std::regex(R"(^Unattached (zero-length )?inode [0-9]+\.?( +Clear\? no)?$)"),
        std::regex(R"(^Connect to /lost\+found\? no$)"),
        std::regex(R"(^ *(Block|Inode) bitmap differences: +(-[0-9()-]+ *)+$)"),
        std::regex(R"(^Free (blocks|inodes) count wrong( for group #[0-9]+)? \([0-9]+, counted=[0-9]+\)\.$)"),
        std::regex(R"(^Directories count wrong for group #[0-9]+ \([0-9]+, counted=[0-9]+\)\.$)"),
        std::regex(R"(^Padding at end of (inode|block) bitmap is not set\. *$)"),
        // A bitmap written ahead of its descriptor: the descriptor's checksum is the old one.
        std::regex(R"(^ *(Block|Inode) bitmap differences: +Group [0-9]+ (block|inode) bitmap does not match checksum\.$)"),
        std::regex(R"(^IGNORED\.$)"),
        std::regex(R"(^(Fix|Clear)\? no$)"),
    };
    // A directory made up to its name: its record is on the disk, its entry is not (nor,
    // when the crash came before it, its parent's raised link count). e2fsck -n finds it
    // unconnected, its own count one too high (no name), and counts its "..", never
    // reached, as one more link of its parent: a leaked directory. Counts pass only so.
    static const std::regex kUnconnected(R"(^Unconnected directory inode [0-9]+ \(.*\)$)");
    // Captures the directory's own inode first and its parent's second.
    static const std::regex kDotDot(
        R"(^'\.\.' in \.\.\. \(([0-9]+)\) is .* \(([0-9]+)\), should be <The NULL inode> \(0\)\.$)");
    static const std::regex kCount(R"(^Inode ([0-9]+) ref count is ([0-9]+), should be ([0-9]+)\.  Fix\? no$)");
    static const std::regex kShort(R"(^Inode ([0-9]+), i_(?:size|blocks) is ([0-9]+), should be ([0-9]+)\.  Fix\? no$)");
    std::string all = r.out + r.err;
    std::map<unsigned long, long> leakedLinks;  // inode -> what e2fsck -n may count beyond its links
    {
        // A pass of its own, so that the balances are complete before the first count line is
        // judged.
        std::stringstream scan(all);
        std::string line;
        std::smatch dotDot;
        while (std::getline(scan, line)) {
            if (!std::regex_match(line, dotDot, kDotDot)) continue;
            // If directory 13 has lost its name under parent 2, this gives 13 a balance of -1 and
            // 2 a balance of +1.
            leakedLinks[std::stoul(dotDot[1])] -= 1;
            leakedLinks[std::stoul(dotDot[2])] += 1;
        }
    }
    std::string beyond;
    std::stringstream lines(all);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        bool allowed = false;
        // regex_match needs the whole line, so an accepted phrase inside a longer message does not
        // pass.
        for (const std::regex& pattern : kAllowed) allowed = allowed || std::regex_match(line, pattern);
        std::smatch count;
        // The second capture is the stored count, the third the names found: stored 2 with 1 name
        // passes, stored 1 with 2 names does not. Inodes with a balance are left to the exact rule
        // below.
        if (!allowed && linksAboveNames && std::regex_match(line, count, kCount)) {
            long names = std::stol(count[3]);
            allowed = names > 0 && std::stol(count[2]) > names &&
                      leakedLinks.find(std::stoul(count[1])) == leakedLinks.end();
        }
        std::smatch shortBy;
        // Passes only when the stored value is too low, for example 8 where e2fsck counts 16.
        if (!allowed && sizeShortOfBlocks && std::regex_match(line, shortBy, kShort))
            allowed = std::stoull(shortBy[2]) < std::stoull(shortBy[3]);
        if (!allowed && !leakedLinks.empty()) {
            allowed = std::regex_match(line, kUnconnected) || std::regex_match(line, kDotDot);
            if (!allowed && std::regex_match(line, count, kCount)) {
                // With the balances above, inode 13 may go from 2 to 1 and inode 2 from 3 to 4. A
                // parent may gain fewer links than its balance but not more, and a balance of 0
                // excuses no difference.
                auto found = leakedLinks.find(std::stoul(count[1]));
                long beyondLinks = std::stol(count[3]) - std::stol(count[2]);
                allowed = found != leakedLinks.end() &&
                          (found->second < 0 ? beyondLinks == found->second
                                             : beyondLinks > 0 && beyondLinks <= found->second);
            }
        }
        if (!allowed) beyond += line + "\n";
    }
    // With -n, 4 is "errors left uncorrected"; anything else (8: operational error) is not
    // a report of leaks.
    if (beyond.empty() && r.exitCode != 4) beyond = "e2fsck exit " + std::to_string(r.exitCode) + "\n";
    // The offending lines come first, followed by the full output for context; empty means that
    // leaks were all there was.
    return beyond.empty() ? "" : beyond + "---- e2fsck -fn " + image + "\n" + r.out + r.err;
}

std::string Debugfs(const std::string& image, const std::string& request) {
    return MustRun({"debugfs", "-R", request, image}).out;
}

void DebugfsWrite(const std::string& image, const std::string& script) {
    TempDir scratch;
    std::string file = scratch.File("script");
    WriteFile(file, script);
    // The fake time also covers this tool, since changes made with -w can update time stamps in
    // the image.
    RunResult r = MustRun({"debugfs", "-w", "-f", file, image}, FakeTimeEnv());
    (void)r;
}

std::string DumpeField(const std::string& image, const std::string& field) {
    std::string out = MustRun({"dumpe2fs", "-h", image}).out;
    std::stringstream lines(out);
    std::string line;
    // The colon belongs to the key, so a field name that merely begins another one does not match.
    // "Block size: 4096" yields "4096"; an absent field and an empty value both yield an empty
    // string.
    std::string key = field + ":";
    while (std::getline(lines, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            std::string value = line.substr(key.size());
            size_t first = value.find_first_not_of(" \t");
            return first == std::string::npos ? "" : value.substr(first);
        }
    }
    return "";
}

LoopDevice::LoopDevice(const std::string& file, u32 sectorSize, bool readOnly) {
    std::vector<std::string> argv = {"losetup", "--find", "--show"};
    // Zero leaves the sector size to losetup's default.
    if (sectorSize != 0) argv.insert(argv.end(), {"--sector-size", std::to_string(sectorSize)});
    if (readOnly) argv.push_back("-r");
    argv.push_back(file);
    Attach(argv);
}

LoopDevice::LoopDevice(const std::string& file, const LoopWindow& window) {
    // The device shows only size bytes from offset on, so a partition inside a disk image can be
    // used as a device of its own.
    Attach({"losetup", "--find", "--show", "--offset", std::to_string(window.offset),
            "--sizelimit", std::to_string(window.size), file});
}

void LoopDevice::Attach(std::vector<std::string> argv) {
    // Another test may take the device losetup found first; retry a few times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Run, not MustRun: an early failed attempt must not fail the test, only the fifth one
        // does.
        RunResult r = Run(argv);
        if (r.exitCode == 0) {
            // --show prints the chosen device and a newline, which is cut off here. If no attempt
            // succeeds, m_Path stays empty and the destructor detaches nothing.
            m_Path = r.out.substr(0, r.out.find('\n'));
            return;
        }
        ::usleep(200000);
        if (attempt == 4) ADD_FAILURE() << "losetup failed: " << r.err;
    }
}

LoopDevice::~LoopDevice() {
    if (!m_Path.empty()) Run({"losetup", "-d", m_Path});
}

KernelMount::KernelMount(const std::string& device, const std::string& folder,
                         const std::string& options, const std::string& type)
    : m_Folder(folder) {
    std::vector<std::string> argv = {"mount"};
    if (!type.empty()) argv.insert(argv.end(), {"-t", type});
    if (!options.empty()) argv.insert(argv.end(), {"-o", options});
    argv.push_back(device);
    argv.push_back(folder);
    RunResult r = Run(argv);
    // Recorded so that a failed mount is not followed by an unmount of whatever else is mounted on
    // the folder.
    m_Mounted = r.exitCode == 0;
    if (!m_Mounted) ADD_FAILURE() << "mount " << device << " failed: " << r.err;
}

KernelMount::~KernelMount() { Unmount(); }

void KernelMount::Unmount() {
    if (!m_Mounted) return;
    Run({"umount", m_Folder});
    // Makes a second call do nothing, including the one from the destructor after an explicit
    // Unmount.
    m_Mounted = false;
}

size_t MountsAt(const std::string& folder, bool below) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    size_t count = 0;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // The mount point is the fifth field of a mountinfo line. Mounts stacked on the same
        // folder have a line each, so the count can exceed one.
        fields >> id >> parent >> device >> root >> point;
        // The added slash keeps siblings out: for "/m/C", "/m/C/x" counts as below but "/m/CD"
        // does not.
        if (point == folder || (below && point.rfind(folder + "/", 0) == 0)) ++count;
    }
    return count;
}

std::string BinPath(const std::string& name) { return std::string(LEDRA_BIN_DIR) + "/" + name; }

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : m_Name(name) {
    const char* old = std::getenv(name.c_str());
    // An empty old value is restored as empty, while a variable that did not exist is removed
    // again.
    m_Had = old != nullptr;
    if (m_Had) m_Old = old;
    ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (m_Had)
        ::setenv(m_Name.c_str(), m_Old.c_str(), 1);
    else
        ::unsetenv(m_Name.c_str());
}

}  // namespace support

// The control pipe's request handling with any bytes a client may send: each input is a
// run of messages written on one connection to the service's command server (the real
// server, handler table and disk manager), followed by a request whose bare reply shows
// that everything before it was served. Messages of any length and any command code must
// be answered or refused without a crash, and the server must go on serving: an input it
// stops answering for ten seconds is a hang.
//
// The disk manager serves a private stand-in machine with two image disks, made once at
// start-up by sfdisk and mke2fs with fixed ids, so that requests naming the groups and
// volumes below reach the lookups, settings, mounts, unmounts and probes behind them:
//   drive 0, MBR, signature 1A2B3C4D: volumes 1 ext2, 2 empty, 3 ext3 (a logical drive)
//   drive 1, GPT: volumes 1 ext4, 2 empty
// A mount is served in this process by the direct driver (no FUSE): the volume is mounted
// by the engine, its Mounted callback is called, and its Unmounted callback once its
// mount point is removed. Letter mount points take the letter's folder of the machine;
// "C:\mnt" is an empty folder to mount on.
//
// The registry holds a stored mount point and read-only setting for the ext3 volume and
// "No Automount" for the ext4 one, so that the mount-all rules have something to follow.
// Every input starts from the same state: after it, every volume is unmounted, the
// images, the registry, the default owner and mode and the logging masks are put back,
// and the tree is built again when a request may have changed it. A change of an image
// outside its ext volumes is a write outside a volume and ends the run. The replay build
// also checks every volume an input wrote with e2fsck -fn.
//
// Input: messages of le16 length and bytes, at most 16.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CDiskManager.h"
#include "CLogger.h"
#include "CServer.h"
#include "MounterPipe.h"
#include "PipeCommands.h"
#include "RegistryHelpers.h"
#include "TextHelpers.h"
#include "fuzz_input.h"
#include "mounter/items/CDiskTree.h"
#include "mounter/items/CGroup.h"
#include "mounter/items/CVolume.h"
#include "platform/dokan.h"
#include "platform/dokan_direct.h"
#include "platform/machine.h"
#include "platform/physicaldrives.h"
#include "platform/pipes.h"
#include "platform/registry.h"

extern char** environ;

namespace {

using namespace platform;

constexpr u32 kMaxMessages = 16;
constexpr u32 kReplyTimeout = 10000;
constexpr u64 kSector = 512;

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "fuzz: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

// ---- the stand-in disks ------------------------------------------------------------------------

// One ext volume of a disk: where it lies and how mke2fs makes it.
struct ExtVolume {
    u64 start;  // sectors
    u64 count;
    std::vector<std::string> mke2fs;
};

struct DiskPlan {
    const char* name;
    u64 sectors;
    const char* sfdisk;
    std::vector<ExtVolume> volumes;
};

const DiskPlan kDisks[] = {
    {"mbr.img", 16384,
     "label: dos\n"
     "label-id: 0x1a2b3c4d\n"
     "start=2048, size=4096, type=83\n"
     "start=6144, size=1024, type=83\n"
     "start=8192, size=8192, type=5\n"
     "start=10240, size=6144, type=83\n",
     {{2048, 4096, {"-t", "ext2", "-b", "1024", "-L", "mbr-ext2"}},
      {10240, 6144, {"-t", "ext3", "-b", "1024", "-J", "size=1", "-L", "logical-ext3"}}}},
    {"gpt.img", 16384,
     "label: gpt\n"
     "label-id: 5E7A1B2C-3D4E-4F50-8162-738495A6B7C8\n"
     "start=2048, size=6144, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
     "uuid=0B1C2D3E-4F50-4162-8374-95A6B7C8D9EA\n"
     "start=8192, size=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
     "uuid=0B1C2D3E-4F50-4162-8374-95A6B7C8D9EB\n",
     {{2048, 6144, {"-t", "ext4", "-b", "1024", "-J", "size=1", "-L", "gpt-ext4"}}}},
};

// The ids the requests name (make_seeds.py writes the same ones): the MBR group is its
// signature, its volumes the group id with the partition number as last byte; the GPT
// group is the disk id, its volumes the partition ids.
struct ExpectedVolume {
    const char* group;
    const char* volume;
};
const ExpectedVolume kExpected[] = {
    {"1a2b3c4d-0000-0000-0000-000000000000", "1a2b3c4d-0000-0000-0000-000000000001"},
    {"1a2b3c4d-0000-0000-0000-000000000000", "1a2b3c4d-0000-0000-0000-000000000003"},
    {"5e7a1b2c-3d4e-4f50-8162-738495a6b7c8", "0b1c2d3e-4f50-4162-8374-95a6b7c8d9ea"},
};

// Runs a tool with stdin from a file ("" for /dev/null), its output dropped; its exit code.
int Run(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) Fail("cannot run", args[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) Fail("waitpid");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The whole file in one read ("" when it cannot be read).
std::string ReadAll(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0) return text;
    if (::fstat(fd, &st) == 0) {
        text.resize(static_cast<size_t>(st.st_size));
        ssize_t got = ::pread(fd, text.data(), text.size(), 0);
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    ::close(fd);
    return text;
}

void WriteAll(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fclose(file) != 0)
        Fail("cannot write", path);
}

// A disk image, its bytes as made, and the open file the harness compares and restores it
// through. Its modification time is set to 1 s after the epoch whenever it is as made: any
// write moves it.
struct Image {
    const DiskPlan* plan;
    std::string path;
    std::string pristine;
    int fd = -1;

    void MarkPristine() {
        timespec times[2] = {{1, 0}, {1, 0}};
        if (::futimens(fd, times) != 0) Fail("futimens", path);
    }
    bool Written() const {
        struct stat st;
        if (::fstat(fd, &st) != 0) Fail("fstat", path);
        return st.st_mtim.tv_sec != 1 || st.st_mtim.tv_nsec != 0;
    }
    // Reads the image as it is now into current.
    void Read() {
        current.resize(pristine.size());
        if (::pread(fd, current.data(), current.size(), 0) != static_cast<ssize_t>(current.size())) Fail("pread", path);
    }
    // The first sector of [from, to) that differs from the image as made, or to.
    u64 FirstChange(u64 from, u64 to) const {
        if (std::memcmp(current.data() + from, pristine.data() + from, to - from) == 0) return to;
        for (u64 at = from; at < to; at += kSector)
            if (std::memcmp(current.data() + at, pristine.data() + at, kSector) != 0) return at;
        return to;
    }
    // Every byte outside the ext volumes (tables, gaps, the other partitions) as made.
    void CheckOutside() const {
        u64 from = 0;
        for (const ExtVolume& volume : plan->volumes) {
            u64 changed = FirstChange(from, volume.start * kSector);
            if (changed != volume.start * kSector) Outside(changed);
            from = (volume.start + volume.count) * kSector;
        }
        u64 changed = FirstChange(from, pristine.size());
        if (changed != pristine.size()) Outside(changed);
    }
    [[noreturn]] void Outside(u64 at) const {
        Fail("a write outside the ext volumes", path + " sector " + std::to_string(at / kSector));
    }
    bool VolumeChanged(const ExtVolume& volume) const {
        u64 end = (volume.start + volume.count) * kSector;
        return FirstChange(volume.start * kSector, end) != end;
    }
    void RestoreVolume(const ExtVolume& volume) {
        size_t at = volume.start * kSector, size = volume.count * kSector;
        if (::pwrite(fd, pristine.data() + at, size, static_cast<off_t>(at)) != static_cast<ssize_t>(size))
            Fail("cannot restore", path);
    }

    std::string current;
};

// ---- the direct driver in place of FUSE ---------------------------------------------------------

struct Mount {
    std::string path;
    bool madeFolder = false;
    bool removing = false;
};

std::mutex gMountLock;
std::condition_variable gMountChanged;
std::list<Mount*> gMounts;

}  // namespace

int DokanMain(PDOKAN_OPTIONS DokanOptions, PDOKAN_OPERATIONS DokanOperations) {
    if (DokanOptions == nullptr || DokanOperations == nullptr || DokanOptions->Version < DOKAN_VERSION)
        return DOKAN_ERROR;
    if (DokanOptions->MountPoint == nullptr || DokanOptions->MountPoint[0] == 0) return DOKAN_MOUNT_POINT_ERROR;
    std::u16string_view point(DokanOptions->MountPoint);
    Mount mount;
    int result = dokan::MountPointPath(point, machine::Root(), mount.path);
    if (result != DOKAN_SUCCESS) return result;
    bool letter = point.front() != u'/' && (point.size() == 2 || point.size() == 3);
    {
        std::lock_guard<std::mutex> hold(gMountLock);
        for (Mount* other : gMounts)
            if (other->path == mount.path) return letter ? DOKAN_DRIVE_LETTER_ERROR : DOKAN_MOUNT_POINT_ERROR;
        // A letter takes its folder while it is mounted; a folder mount point must be
        // there already. Nothing outside the machine's drive folders is made or changed.
        struct stat st;
        if (letter) {
            if (::mkdir(mount.path.c_str(), 0755) != 0) return DOKAN_DRIVE_LETTER_ERROR;
            mount.madeFolder = true;
        } else if (::stat(mount.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return DOKAN_MOUNT_POINT_ERROR;
        }
        gMounts.push_back(&mount);
    }
    dokan::CDirectDriver driver(*DokanOptions, *DokanOperations);
    (void)driver.Mounted();
    {
        std::unique_lock<std::mutex> hold(gMountLock);
        gMountChanged.wait(hold, [&] { return mount.removing; });
    }
    (void)driver.Unmounted();
    std::lock_guard<std::mutex> hold(gMountLock);
    if (mount.madeFolder) ::rmdir(mount.path.c_str());
    gMounts.remove(&mount);
    gMountChanged.notify_all();
    return DOKAN_SUCCESS;
}

// This stand-in asks nothing beyond Windows' requests.
BOOL DokanSetLinuxOperations(PDOKAN_OPTIONS, const DOKAN_LINUX_OPERATIONS*) { return FALSE; }

BOOL DokanRemoveMountPoint(LPCWSTR MountPoint) {
    if (MountPoint == nullptr) return FALSE;
    std::string path;
    if (dokan::MountPointPath(MountPoint, machine::Root(), path) != DOKAN_SUCCESS) return FALSE;
    std::lock_guard<std::mutex> hold(gMountLock);
    for (Mount* mount : gMounts) {
        if (mount->path != path || mount->removing) continue;
        mount->removing = true;
        gMountChanged.notify_all();
        return TRUE;
    }
    return FALSE;
}

namespace {

class CNoOutput final : public IOutput {
public:
    void write(const char*, u32) override {}
    u32 open() override { return 0; }
};

// The command of a message as the server reads it: its first four bytes, zeros behind a
// shorter one.
u32 CommandOf(const std::vector<u8>& message) {
    u8 head[4] = {};
    std::memcpy(head, message.data(), message.size() < 4 ? message.size() : 4);
    return head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<u32>(head[3]) << 24);
}

// Whether a command may change the tree or a volume's state: the tree is built again after
// it. An unmount changes nothing unless a mount came before it.
bool ChangesTree(u32 command) {
    switch (command) {
        case MOUNTER_CMD_MOUNT:
        case MOUNTER_CMD_REFRESH_VOLUME:
        case MOUNTER_CMD_TREE:
        case MOUNTER_CMD_MOUNT_UNMOUNTED:
            return true;
        default:
            return false;
    }
}

// With LEDRA_PIPE_FUZZ_TRACE set, the head of every reply is shown (to check seeds).
bool Tracing() {
    static const bool tracing = std::getenv("LEDRA_PIPE_FUZZ_TRACE") != nullptr;
    return tracing;
}

// Sends the reserved command on the connection and reads up to its bare reply: every
// request before it was served. False when the server ended the connection first.
bool Settle(PipeHandle pipe) {
    MounterHeader probe{};
    probe.type = 0xFFFFFFFF;
    probe.size = sizeof probe;
    if (WritePipe(pipe, &probe, sizeof probe, nullptr) != ERROR_SUCCESS) return false;
    std::vector<u8> buffer(1 << 16);
    for (;;) {
        u32 read = 0;
        u32 status = ReadPipe(pipe, buffer.data(), static_cast<u32>(buffer.size()), &read);
        if (status == ERROR_MORE_DATA) continue;
        if (status == ERROR_SEM_TIMEOUT) Fail("no reply in time");
        if (status != ERROR_SUCCESS) return false;
        if (Tracing()) {
            u32 words[2] = {};
            std::memcpy(words, buffer.data(), read < sizeof words ? read : sizeof words);
            std::fprintf(stderr, "fuzz: reply of %u bytes: %u %u\n", read, words[0], words[1]);
        }
        if (read == sizeof(MounterReply)) {
            MounterReply reply;
            std::memcpy(&reply, buffer.data(), sizeof reply);
            if (reply.type == 0xFFFFFFFF) return true;
        }
    }
}

PipeHandle Connect() {
    PipeHandle pipe = INVALID_PIPE_HANDLE;
    if (WaitNamedPipe(kMounterPipeName, 5000) != ERROR_SUCCESS || OpenPipe(kMounterPipeName, &pipe) != ERROR_SUCCESS)
        Fail("the command server no longer accepts clients");
    if (SetPipeReadTimeout(pipe, kReplyTimeout) != ERROR_SUCCESS) Fail("SetPipeReadTimeout");
    return pipe;
}

GUID GuidOf(const char* text) { return guidFromString(text); }

std::string TextOf(const GUID& guid) {
    std::string text;
    for (char16_t unit : guidKeyName(guid)) text += static_cast<char>(unit);
    return text;
}

struct Machine {
    Machine() {
        // The machine lives in memory where it can: the registry is replaced durably at
        // every change.
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/ledra-pipe-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
        root = pattern;
        // The machine's folder goes with the process.
        static std::string removed;
        removed = root;
        std::atexit([] { std::filesystem::remove_all(removed); });
        ::setenv(machine::kRootVariable, root.c_str(), 1);
        ::setenv("E2FSPROGS_FAKE_TIME", "1700000000", 1);
        if (machine::Prepare() != ERROR_SUCCESS) Fail("machine::Prepare");
        // An empty folder of drive C for folder mount points.
        if (::mkdir((root + "/drives/C/mnt").c_str(), 0755) != 0) Fail("mkdir", "drives/C/mnt");
        MakeDisks();
        CLogger::instance()->setOutput(&output);
        CLogger::instance()->setMasks(0, 0);
        HKEY key = nullptr;
        if (RegCreateKey(HKEY_LOCAL_MACHINE, kServiceKeyPath, KEY_ALL_ACCESS, &key, nullptr) != ERROR_SUCCESS)
            Fail("RegCreateKey");
        StoreSettings(key);
        RegCloseKey(key);
        CDiskManager* manager = CDiskManager::instance();
        manager->createTree();
        CheckTree();
        owner = manager->getOwnerMode();
        registryPath = root + "/registry";
        registry = ReadAll(registryPath);
        for (Image& image : images) image.MarkPristine();
        // A listener on the notification pipe, as the tray program is: without one, every
        // request that notifies waits the notifier's time-out for the pipe to appear.
        if (CreateNamedPipe(kMounterNotifyPipeName, PipeOptions{}, &notifyPipe) != ERROR_SUCCESS)
            Fail("cannot create the notification pipe");
        std::thread([this] { Listen(); }).detach();
        if (!server.create(kMounterPipeName, pipeCommandCallbacks())) Fail("CServer::create");
        thread = std::thread([this] { server.run(); });
        // The process ends with the fuzzer; the server thread is left to it.
        thread.detach();
    }

    // Takes every notification the service sends, one connection at a time.
    void Listen() {
        std::vector<u8> buffer(1 << 12);
        for (;;) {
            u32 result = ConnectNamedPipe(notifyPipe);
            if (result != ERROR_SUCCESS && result != ERROR_PIPE_CONNECTED) Fail("the notification pipe fails");
            u32 read = 0;
            for (;;) {
                result = ReadPipe(notifyPipe, buffer.data(), static_cast<u32>(buffer.size()), &read);
                if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA) break;
            }
            (void)DisconnectNamedPipe(notifyPipe);
        }
    }

    void MakeDisks() {
        std::vector<DiskListEntry> list;
        for (const DiskPlan& plan : kDisks) {
            Image image;
            image.plan = &plan;
            image.path = root + "/" + plan.name;
            WriteAll(image.path, "");
            if (::truncate(image.path.c_str(), static_cast<off_t>(plan.sectors * kSector)) != 0)
                Fail("truncate", image.path);
            std::string script = root + "/script";
            WriteAll(script, plan.sfdisk);
            if (Run({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image.path}, script) != 0)
                Fail("sfdisk failed", image.path);
            for (const ExtVolume& volume : plan.volumes) {
                std::string scratch = root + "/scratch.fs";
                WriteAll(scratch, "");
                std::vector<std::string> args = {"mke2fs", "-F", "-q", "-U", "0b1c2d3e-4f50-4162-8374-95a6b7c8d9ea",
                                                 "-E", "hash_seed=5e7a1b2c-3d4e-4f50-8162-738495a6b7c8"};
                args.insert(args.end(), volume.mke2fs.begin(), volume.mke2fs.end());
                args.push_back(scratch);
                args.push_back(std::to_string(volume.count * kSector / 1024));
                if (Run(args) != 0) Fail("mke2fs failed", image.path);
                std::string fs = ReadAll(scratch);
                int fd = ::open(image.path.c_str(), O_WRONLY);
                if (fd < 0 || ::pwrite(fd, fs.data(), fs.size(), static_cast<off_t>(volume.start * kSector)) !=
                                  static_cast<ssize_t>(fs.size()))
                    Fail("cannot place the file system", image.path);
                ::close(fd);
                ::unlink(scratch.c_str());
            }
            image.pristine = ReadAll(image.path);
            image.fd = ::open(image.path.c_str(), O_RDWR);
            if (image.fd < 0) Fail("open", image.path);
            DiskListEntry entry;
            entry.number = static_cast<u32>(list.size());
            entry.path = image.path;
            list.push_back(entry);
            images.push_back(std::move(image));
        }
        if (WriteDiskList(list) != ERROR_SUCCESS) Fail("WriteDiskList");
    }

    // Settings the service reads but never writes on its own: a stored point and read-only
    // for the logical ext3 volume, no automount for the ext4 one.
    void StoreSettings(HKEY service) {
        struct Setting {
            const ExpectedVolume& volume;
            const char16_t* name;
            const char16_t* value;
        };
        const Setting settings[] = {
            {kExpected[1], u"Mount Point", u"J:\\"},
            {kExpected[1], u"Read Only", u"1"},
            {kExpected[2], u"No Automount", u"1"},
        };
        for (const Setting& setting : settings) {
            std::u16string group = guidKeyName(GuidOf(setting.volume.group));
            std::u16string volume = group + u"\\" + guidKeyName(GuidOf(setting.volume.volume));
            (void)regCreateKey(service, group);
            (void)regCreateKey(service, volume);
            if (regWriteString(service, volume, setting.name, setting.value) != REG_HELPER_OK)
                Fail("cannot store a volume setting");
        }
    }

    // The tree must hold the volumes the seeds name, recognised.
    void CheckTree() {
        CDiskManager* manager = CDiskManager::instance();
        std::lock_guard<std::recursive_mutex> hold(manager->lock());
        for (const ExpectedVolume& expected : kExpected) {
            CGroup* group = manager->findGroup(GuidOf(expected.group));
            CVolume* volume = group != nullptr ? group->findVolume(GuidOf(expected.volume)) : nullptr;
            if (volume != nullptr && volume->isRecognized()) continue;
            for (CGroup* each : manager->getGroups())
                for (CVolume* found : each->sortedVolumes())
                    std::fprintf(stderr, "fuzz: group %s volume %s partition %u %s\n", TextOf(each->id()).c_str(),
                                 TextOf(found->id()).c_str(), found->partitionNumber(),
                                 found->isRecognized() ? found->fsName().c_str() : "not recognised");
            Fail("the tree lacks a recognised volume", expected.volume);
        }
    }

    // Puts everything an input may have changed back as it was at start-up.
    void Restore(bool rebuildTree) {
        CDiskManager* manager = CDiskManager::instance();
        unmountAll(nullptr);
        {
            std::lock_guard<std::mutex> hold(gMountLock);
            if (!gMounts.empty()) Fail("a volume is still mounted after unmounting everything");
        }
        for (Image& image : images) {
            if (!image.Written()) continue;
            image.Read();
            image.CheckOutside();
            for (const ExtVolume& volume : image.plan->volumes) {
                if (!image.VolumeChanged(volume)) continue;
#ifdef LEDRA_FUZZ_REPLAY
                CheckClean(image, volume);
#endif
                image.RestoreVolume(volume);
            }
            image.MarkPristine();
        }
        DefaultOwnerMode current = manager->getOwnerMode();
        if (current.uid != owner.uid || current.gid != owner.gid || current.mode != owner.mode)
            manager->setOwnerMode(owner.uid, owner.gid, owner.mode);
        if (ReadAll(registryPath) != registry) {
            WriteAll(registryPath + ".fuzz", registry);
            if (::rename((registryPath + ".fuzz").c_str(), registryPath.c_str()) != 0) Fail("cannot restore the registry");
        }
        CLogger::instance()->setMasks(0, 0);
        if (rebuildTree) {
            manager->clearTree();
            manager->createTree();
            CheckTree();
        }
    }

    // A volume an input changed must still be a clean file system.
    void CheckClean(const Image& image, const ExtVolume& volume) {
        std::string scratch = root + "/check.fs";
        WriteAll(scratch, image.current.substr(volume.start * kSector, volume.count * kSector));
        if (Run({"e2fsck", "-fn", scratch}) != 0)
            Fail("e2fsck -fn finds a volume unclean", image.path + " at sector " + std::to_string(volume.start));
        ::unlink(scratch.c_str());
    }

    std::string root;
    std::vector<Image> images;
    std::string registryPath;
    std::string registry;
    DefaultOwnerMode owner;
    CNoOutput output;
    CServer server;
    std::thread thread;
    PipeHandle notifyPipe = INVALID_PIPE_HANDLE;
};

Machine& TheMachine() {
    static Machine* machine = new Machine();
    return *machine;
}

}  // namespace

// The machine and its disks are made before the first input, outside its time limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)TheMachine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Machine& machine = TheMachine();
    fuzz::CReader in(data, size);
    std::vector<std::vector<u8>> messages;
    bool rebuildTree = false;
    while (in.Left() >= 2 && messages.size() < kMaxMessages) {
        u16 length = in.U16();
        size_t got = 0;
        const u8* bytes = in.Take(length, &got);
        std::vector<u8> message(bytes, bytes + got);
        // A message of no bytes cannot be told from the end of the connection.
        if (message.empty()) message.push_back(0);
        rebuildTree = rebuildTree || ChangesTree(CommandOf(message));
        // Requests that rebuild the tree or mount every volume are served like any other;
        // one that makes the server end its pipe cannot be sent twice.
        messages.push_back(std::move(message));
    }

    PipeHandle pipe = Connect();
    bool sent = true;
    for (const auto& message : messages) {
        if (WritePipe(pipe, message.data(), static_cast<u32>(message.size()), nullptr) != ERROR_SUCCESS) {
            // The server may end a connection on a message it refuses.
            sent = false;
            break;
        }
    }
    if (sent) (void)Settle(pipe);
    ClosePipe(pipe);
    // A second connection is served only once the first one's session has ended: after
    // its reply the server waits for the next client and nothing else runs.
    pipe = Connect();
    if (!Settle(pipe)) Fail("the command server ended a connection of one bare request");
    ClosePipe(pipe);
    machine.Restore(rebuildTree);
    return 0;
}

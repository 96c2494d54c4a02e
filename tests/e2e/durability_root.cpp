// Durability through the service's drive folders: what a program made durable (fsync of
// a file or of its folder) is on the disk when the service is killed right after, on
// ext2 and on ext4; changes nobody flushed reach the disk within seconds; an idle volume
// writes nothing. After every kill e2fsck may find leaked inodes or blocks, nothing else.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "e2e_machine.h"

namespace {

using namespace e2e;

constexpr u64 kFirst = 1 * kMiB;
constexpr u64 kSecond = 17 * kMiB;
constexpr u64 kVolumeSize = 16 * kMiB;

// fsync of a path opened read-only (a file or a folder).
void SyncPath(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::fsync(fd), 0) << path;
    ::close(fd);
}

// Whether the root folder has a live entry (inode not 0) of that name; debugfs lists freed
// slots too, with inode 0.
bool NamedInRoot(const std::string& image, const std::string& name) {
    std::istringstream listing(support::Debugfs(image, "ls -l /"));
    std::string line;
    while (std::getline(listing, line)) {
        std::istringstream fields(line);
        std::string ino, last, field;
        fields >> ino;
        while (fields >> field) last = field;
        if (last == name && ino != "0") return true;
    }
    return false;
}

// Writes data to a new file, fsync, close. The kernel sends the release of a closed file
// in the background; a request to the file's folder queues behind it, so once that is
// answered the file is closed for the volume too (a delete waits for its last close).
void WriteDurably(const std::string& path, const std::string& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
    char unused;
    (void)::llistxattr(path.substr(0, path.rfind('/')).c_str(), &unused, 0);
}

// Every descriptor the process holds of path is open without the page cache (O_DIRECT in
// /proc/PID/fdinfo), and it holds one: the kill checks are for drives as Windows opens a
// raw disk, where every read and write is a request to the medium.
void ExpectOnlyUncached(pid_t pid, const std::string& path) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    int held = 0;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable) != path) continue;
        ++held;
        std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
        std::string key;
        unsigned long flags = 0;
        while (info >> key)
            if (key == "flags:") {
                info >> std::oct >> flags;
                break;
            }
        EXPECT_NE(flags & O_DIRECT, 0u) << path << " through the page cache (descriptor flags " << std::oct << flags
                                        << ")";
    }
    EXPECT_GT(held, 0) << "the service holds no descriptor of " << path;
}

struct LabelledVolume {
    const char* label;
    u64 offset;
};
constexpr LabelledVolume kVolumes[] = {{"first", kFirst}, {"second", kSecond}};

class Durability : public SystemTest {
protected:
    // Disk 0: an MBR disk with an ext2 and an ext4 volume, both mounted at every start.
    void SetUp() override {
        SystemTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_EQ(machine.AddDisk("mbr.img", 40 * kMiB), 0u);
        machine.Sfdisk(0, "label: dos\nlabel-id: 0x5EED0002\nstart=2048, size=32768, type=83\n"
                          "start=34816, size=32768, type=83\n");
        PlaceExt(0, kFirst, kVolumeSize, {"-t", "ext2", "-L", "first"});
        PlaceExt(0, kSecond, kVolumeSize, {"-t", "ext4", "-L", "second"});
        SetServiceValue("AutoMount", 1);
    }
    // Starts the service; the drive folder of each volume, in kVolumes order.
    std::vector<std::string> Start() {
        StartService();
        std::vector<std::string> folders;
        for (const LabelledVolume& placed : kVolumes) {
            ListedVolume volume;
            EXPECT_TRUE(Find(placed.label, &volume)) << placed.label;
            EXPECT_TRUE(volume.mounted) << placed.label;
            folders.push_back(Drive(volume.mountPoint.substr(0, 1)));
        }
        if (service) ExpectOnlyUncached(service->pid(), machine.Image(0));
        return folders;
    }
    // SIGKILL, then what a reboot does: the dead mounts and their letters go.
    void Kill() {
        service->Signal(SIGKILL);
        EXPECT_EQ(service->WaitExit(), 128 + SIGKILL);
        service.reset();
        std::string drives = Drive("");
        DIR* folder = ::opendir(drives.c_str());
        ASSERT_NE(folder, nullptr);
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(folder)) names.push_back(entry->d_name);
        ::closedir(folder);
        for (const std::string& name : names) {
            if (name == "." || name == ".." || name == "C") continue;
            std::string path = drives + "/" + name;
            (void)::umount2(path.c_str(), MNT_DETACH);
            if (::rmdir(path.c_str()) != 0) (void)::unlink(path.c_str());
        }
    }
    // The volume's bytes as a file of their own, checked: only leaks.
    std::string Checked(const LabelledVolume& placed) {
        std::string image = ExtractFs(0, placed.offset);
        EXPECT_EQ(support::FsckBeyondLeaks(image), "") << placed.label;
        return image;
    }
};

// Each case runs on both volumes, then the service is killed at once.
TEST_F(Durability, WhatAProgramFlushedSurvivesAKillOnExt2AndExt4) {
    const std::string payload = support::Pattern(70000, 3);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> act;
        std::function<void(const std::string&)> check;  // on the extracted image
    };
    const Case cases[] = {
        {"write, fsync, close",
         [&](const std::string& root) { WriteDurably(root + "/written.bin", payload); },
         [&](const std::string& image) { EXPECT_TRUE(support::Debugfs(image, "cat /written.bin") == payload); }},
        {"mkdir, fsync of the parent",
         [&](const std::string& root) {
             ASSERT_EQ(::mkdir((root + "/made").c_str(), 0755), 0);
             ASSERT_EQ(::mkdir((root + "/made/inner").c_str(), 0755), 0);
             SyncPath(root + "/made");
             SyncPath(root);
         },
         [&](const std::string& image) {
             std::string listing = support::Debugfs(image, "ls -p /made");
             EXPECT_NE(listing.find("/inner/"), std::string::npos) << listing;
             EXPECT_NE(support::Debugfs(image, "stat /made/inner").find("Type: directory"), std::string::npos);
         }},
        {"rename, fsync of the parent",
         [&](const std::string& root) {
             WriteDurably(root + "/old.bin", payload);
             ASSERT_EQ(::rename((root + "/old.bin").c_str(), (root + "/new.bin").c_str()), 0);
             SyncPath(root);
         },
         [&](const std::string& image) {
             EXPECT_TRUE(support::Debugfs(image, "cat /new.bin") == payload);
             EXPECT_FALSE(NamedInRoot(image, "old.bin"));
         }},
        {"an editor's save: new copy, fsync, rename over the old, fsync of the parent",
         [&](const std::string& root) {
             WriteDurably(root + "/doc.txt", "first version\n");
             WriteDurably(root + "/doc.txt.tmp", payload);
             ASSERT_EQ(::rename((root + "/doc.txt.tmp").c_str(), (root + "/doc.txt").c_str()), 0);
             SyncPath(root);
         },
         [&](const std::string& image) {
             EXPECT_TRUE(support::Debugfs(image, "cat /doc.txt") == payload);
             EXPECT_FALSE(NamedInRoot(image, "doc.txt.tmp"));
         }},
        {"a save by rename over the old file, nothing flushed: the old version or the new",
         [&](const std::string& root) {
             WriteDurably(root + "/kept.txt", "first version\n");
             SyncPath(root);
             support::WriteFile(root + "/kept.txt.tmp", payload);
             ASSERT_EQ(::rename((root + "/kept.txt.tmp").c_str(), (root + "/kept.txt").c_str()), 0);
         },
         [&](const std::string& image) {
             std::string kept = support::Debugfs(image, "cat /kept.txt");
             EXPECT_TRUE(kept == payload || kept == "first version\n") << kept.size() << " bytes";
         }},
        {"unlink, fsync of the parent",
         [&](const std::string& root) {
             WriteDurably(root + "/gone.bin", payload);
             ASSERT_EQ(::unlink((root + "/gone.bin").c_str()), 0);
             SyncPath(root);
         },
         [&](const std::string& image) {
             EXPECT_FALSE(NamedInRoot(image, "gone.bin"));
         }},
        {"renames of files and folders, nothing flushed after them",
         [&](const std::string& root) {
             for (const char* folder : {"/ra", "/rb", "/rb/inner"})
                 ASSERT_EQ(::mkdir((root + folder).c_str(), 0755), 0);
             for (const char* file : {"/f1", "/f2", "/target", "/ra/f3", "/rb/inner/f4"})
                 WriteDurably(root + file, payload);
             SyncPath(root + "/ra");
             SyncPath(root + "/rb");
             SyncPath(root);
             // Within a folder, across folders, over an existing file, and folders that
             // hold files and folders moved within their parent and into another one.
             for (auto [from, to] : std::initializer_list<std::pair<const char*, const char*>>{
                      {"/f1", "/f1.moved"},
                      {"/f2", "/ra/f2"},
                      {"/ra/f3", "/target"},
                      {"/ra", "/ra.renamed"},
                      {"/rb/inner", "/ra.renamed/inner"},
                      {"/rb", "/ra.renamed/rb"}})
                 ASSERT_EQ(::rename((root + from).c_str(), (root + to).c_str()), 0) << from;
         },
         [&](const std::string& image) {
             // Whatever the kill left is what e2fsck -p mends without asking.
             EXPECT_EQ(support::FsckPreenRefuses(image), "");
         }},
        {"truncate, fsync",
         [&](const std::string& root) {
             WriteDurably(root + "/cut.bin", payload);
             int fd = ::open((root + "/cut.bin").c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::ftruncate(fd, 1000), 0);
             EXPECT_EQ(::fsync(fd), 0);
             ::close(fd);
         },
         [&](const std::string& image) {
             EXPECT_TRUE(support::Debugfs(image, "cat /cut.bin") == payload.substr(0, 1000));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> folders = Start();
        ASSERT_EQ(folders.size(), 2u);
        for (const std::string& folder : folders) c.act(folder);
        Kill();
        for (const LabelledVolume& placed : kVolumes) {
            SCOPED_TRACE(placed.label);
            c.check(Checked(placed));
        }
        if (HasFatalFailure()) return;
    }
}

// Nobody flushes: the volume's own write-back puts the file on the disk within seconds.
TEST_F(Durability, ChangesNobodyFlushedReachTheDiskWithinSeconds) {
    std::vector<std::string> folders = Start();
    ASSERT_EQ(folders.size(), 2u);
    const std::string data = support::Pattern(20000, 5);
    for (const std::string& folder : folders) {
        ASSERT_EQ(::mkdir((folder + "/unflushed").c_str(), 0755), 0);
        support::WriteFile(folder + "/unflushed/file.bin", data);
    }
    std::this_thread::sleep_for(std::chrono::seconds(7));
    Kill();
    for (const LabelledVolume& placed : kVolumes) {
        SCOPED_TRACE(placed.label);
        std::string image = Checked(placed);
        EXPECT_TRUE(support::Debugfs(image, "cat /unflushed/file.bin") == data);
    }
}

// The CPU time the process has used so far, in clock ticks (user and system, all threads).
long long CpuTicks(pid_t pid) {
    // Read as a stream: /proc files give no size to read by.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    // The name (field 2) is in parentheses and may hold spaces: count from its end.
    std::getline(stat, field, ')');
    long long user = 0, system = 0;
    for (int i = 3; i <= 15 && stat >> field; ++i) {
        if (i == 14) user = std::stoll(field);
        if (i == 15) system = std::stoll(field);
    }
    return user + system;
}

// After its last change is written back, a mounted volume leaves its disk alone, and the
// service sleeps: no worker keeps watching for requests that do not come.
TEST_F(Durability, AnIdleVolumeWritesNothing) {
    std::vector<std::string> folders = Start();
    ASSERT_EQ(folders.size(), 2u);
    for (const std::string& folder : folders) support::WriteFile(folder + "/last.txt", "last change\n");
    const std::string image = machine.Image(0);
    auto modified = [&] {
        struct stat st;
        EXPECT_EQ(::stat(image.c_str(), &st), 0);
        return st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
    };
    auto snapshot = [&] { return std::make_pair(support::ReadFile(image), modified()); };
    // The write-back of the last change, then a second without a write (bounded).
    std::this_thread::sleep_for(std::chrono::seconds(4));
    for (int i = 0; i < 10; ++i) {
        long long seen = modified();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (modified() == seen) break;
    }
    auto before = snapshot();
    // Reading and listing in between change nothing either.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (const std::string& folder : folders) {
        EXPECT_EQ(support::ReadFile(folder + "/last.txt"), "last change\n");
        support::MustRun({"ls", "-l", folder});
    }
    long long ticks = CpuTicks(service->pid());
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // A busy thread would use all of the 5 s; the service's timers use a few ticks.
    EXPECT_LT(CpuTicks(service->pid()) - ticks, sysconf(_SC_CLK_TCK) / 2) << "the idle service used the CPU";
    auto after = snapshot();
    EXPECT_TRUE(before.first == after.first) << "the disk's contents changed";
    EXPECT_EQ(before.second, after.second) << "the disk was written";
    StopService();
    ExpectAllClean();
}

}  // namespace

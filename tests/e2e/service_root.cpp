// The system end to end: ledra-service on a machine with image disks, driven by ledractl
// and the machine's events, its volumes used through the drive folders with real tools.
// Every test ends with the service stopped and every file system clean by e2fsck.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "MounterPipe.h"
#include "e2e_machine.h"

namespace {

using namespace e2e;

constexpr char kTree[] = "/usr/include/linux/netfilter";
constexpr u64 kFirst = 1 * kMiB;
constexpr u64 kSecond = 17 * kMiB;
constexpr u64 kVolumeSize = 16 * kMiB;

class WholeSystem : public SystemTest {
protected:
    // Disk 0: an MBR disk with two ext4 volumes.
    void MbrDisk(const char* firstFs = "ext4", const char* secondFs = "ext4") {
        ASSERT_EQ(machine.AddDisk("mbr.img", 40 * kMiB), 0u);
        machine.Sfdisk(0, "label: dos\nlabel-id: 0x5EED0001\nstart=2048, size=32768, type=83\n"
                          "start=34816, size=32768, type=83\n");
        PlaceExt(0, kFirst, kVolumeSize, {"-t", firstFs, "-L", "first"});
        PlaceExt(0, kSecond, kVolumeSize, {"-t", secondFs, "-L", "second"});
    }
    // The next disk: a GPT disk with one volume.
    u32 GptDisk(const char* fs, const char* label) {
        u32 number = machine.AddDisk(std::string("gpt-") + label + ".img", 24 * kMiB);
        machine.Sgdisk(number, {"-o", "-U", "11111111-2222-3333-4444-55555555555" + std::to_string(number),
                                "-n", "1:2048:+16M", "-t", "1:8300"});
        PlaceExt(number, kFirst, kVolumeSize, {"-t", fs, "-L", label});
        return number;
    }
    ListedVolume Volume(const std::string& label, std::string* group = nullptr) {
        ListedVolume volume;
        EXPECT_TRUE(Find(label, &volume, group)) << "no volume " << label;
        return volume;
    }
    void Mount(const std::string& label, const std::string& point) {
        std::string group;
        ListedVolume volume = Volume(label, &group);
        support::RunResult mounted = Ctl({"mount", group, volume.id, point});
        ASSERT_EQ(mounted.exitCode, 0) << mounted.out << mounted.err;
    }
    void Unmount(const std::string& label) {
        std::string group;
        ListedVolume volume = Volume(label, &group);
        support::RunResult unmounted = Ctl({"unmount", group, volume.id});
        ASSERT_EQ(unmounted.exitCode, 0) << unmounted.out << unmounted.err;
    }
    // The states of a service's reports, each run of one state as one entry.
    std::vector<u32> Phases(const std::string& name) {
        std::vector<u32> phases;
        for (u32 state : service->States(name))
            if (phases.empty() || phases.back() != state) phases.push_back(state);
        return phases;
    }
    void ExpectStartedAndStoppedInOrder() {
        const std::vector<u32> order = {2, 4, 3, 1};  // start-pending, running, stop-pending, stopped
        EXPECT_EQ(Phases("VelmoraMounter"), order);
        EXPECT_EQ(Phases("DokanMounter"), order);
    }
};

TEST_F(WholeSystem, VolumesAreListedMountedUsedUnmountedAndCleanAfterTheStop) {
    MbrDisk();
    GptDisk("ext3", "third");
    StartService();
    std::vector<ListedGroup> groups = List();
    ASSERT_EQ(groups.size(), 2u);
    ListedVolume first = Volume("first"), second = Volume("second"), third = Volume("third");
    EXPECT_EQ(first.fs, "ext4");
    EXPECT_EQ(second.fs, "ext4");
    EXPECT_EQ(third.fs, "ext3");
    EXPECT_FALSE(first.mounted);

    Mount("first", "E:\\");
    Mount("second", "C:\\mnt");
    EXPECT_TRUE(IsMounted(Drive("E")));
    EXPECT_TRUE(IsMounted(Drive("C/mnt")));
    first = Volume("first");
    EXPECT_TRUE(first.mounted);
    EXPECT_EQ(first.mountPoint, "E:\\");

    // A real tree in and back, on both.
    for (const std::string& root : {Drive("E"), Drive("C/mnt")}) {
        support::MustRun({"cp", "-r", kTree, root + "/tree"});
        support::MustRun({"diff", "-r", kTree, root + "/tree"});
    }
    // Renames and deletes through the letter's folder.
    support::MustRun({"mv", Drive("E/tree"), Drive("E/moved")});
    support::MustRun({"mv", Drive("E/moved/ipset"), Drive("E/ipset-top")});
    support::MustRun({"rm", "-r", Drive("E/ipset-top")});
    support::MustRun({"rm", Drive("E/moved/xt_mark.h")});
    support::WriteFile(Drive("E/moved/new.txt"), "written through E\n");
    EXPECT_EQ(support::ReadFile(Drive("E/moved/new.txt")), "written through E\n");

    Unmount("first");
    Unmount("second");
    EXPECT_FALSE(IsMounted(Drive("E")));
    EXPECT_NE(::access(Drive("E").c_str(), F_OK), 0);
    EXPECT_FALSE(IsMounted(Drive("C/mnt")));
    EXPECT_EQ(::access(Drive("C/mnt").c_str(), F_OK), 0);
    EXPECT_FALSE(Volume("first").mounted);

    size_t before = notes->Records().size();
    StopService();
    EXPECT_TRUE(notes->WaitFor(MOUNTER_NOTIFY_STOPPING, 8, before));
    ExpectStartedAndStoppedInOrder();
    ExpectAllClean();
    // What the tools did is on disk as the kernel's own tools read it.
    std::string image = ExtractFs(0, kFirst);
    std::string listing = support::Debugfs(image, "ls -p /moved");
    EXPECT_NE(listing.find("/new.txt/"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("/xt_mark.h/"), std::string::npos) << listing;
    EXPECT_EQ(support::Debugfs(image, "cat /moved/new.txt"), "written through E\n");
}

TEST_F(WholeSystem, AutoMountMountsAtStartStoredPointsFirstAndUnmountsAtStop) {
    MbrDisk("ext2", "ext4");
    SetServiceValue("AutoMount", 1);
    StartService();
    // Every volume mounted at the first free letters.
    ListedVolume first = Volume("first"), second = Volume("second");
    EXPECT_TRUE(first.mounted);
    EXPECT_TRUE(second.mounted);
    EXPECT_EQ(first.fs, "ext2");
    EXPECT_TRUE(IsMounted(Drive(first.mountPoint.substr(0, 1))));
    // The second moves to G:, which it keeps as its stored point.
    Unmount("second");
    Mount("second", "G:\\");
    support::WriteFile(Drive("G/kept.txt"), "on G\n");
    StopService();
    EXPECT_EQ(MountsBelow(machine.root()), 0u);
    ExpectAllClean();

    // The next start puts it there again, before any free letter is handed out.
    StartService();
    EXPECT_EQ(Volume("second").mountPoint, "G:\\");
    EXPECT_EQ(support::ReadFile(Drive("G/kept.txt")), "on G\n");
    EXPECT_TRUE(Volume("first").mounted);
    StopService();
    EXPECT_EQ(MountsBelow(machine.root()), 0u);
    EXPECT_NE(::access(Drive("G").c_str(), F_OK), 0);
    ExpectAllClean();
}

TEST_F(WholeSystem, DisksComeAndGoAndPowerEventsUnmountAndMountAgain) {
    MbrDisk();
    SetServiceValue("AutoMount", 1);
    // A disk that is not in the machine's list yet.
    u32 extra = GptDisk("ext3", "third");
    machine.RemoveFromList(extra);
    StartService();
    ASSERT_EQ(List().size(), 1u);

    size_t before = notes->Records().size();
    support::RunResult attached = Ctl({"machine", "attach", machine.Image(extra)});
    ASSERT_EQ(attached.exitCode, 0) << attached.out << attached.err;
    EXPECT_TRUE(notes->WaitFor(MOUNTER_NOTIFY_CHANGED, 8, before));
    ASSERT_TRUE(support::WaitUntil([&] { return List().size() == 2; }));
    ListedVolume third = Volume("third");
    EXPECT_EQ(third.fs, "ext3");
    // Auto-mount took it as it arrived; it is used, then its disk goes while mounted.
    if (!third.mounted) Mount("third", "T:\\");
    third = Volume("third");
    ASSERT_TRUE(third.mounted);
    std::string letter = third.mountPoint.substr(0, 1);
    support::WriteFile(Drive(letter + "/arrived.txt"), "hello\n");
    // The attached disk took the lowest free number, the one it had before.
    support::RunResult detached = Ctl({"machine", "detach", std::to_string(extra)});
    ASSERT_EQ(detached.exitCode, 0) << detached.out << detached.err;
    ASSERT_TRUE(support::WaitUntil([&] { return List().size() == 1; }));
    EXPECT_FALSE(IsMounted(Drive(letter)));
    EXPECT_TRUE(service->running());

    // Suspend unmounts everything; resume mounts by the auto-mount rules again.
    ASSERT_EQ(Ctl({"machine", "suspend"}).exitCode, 0);
    ASSERT_TRUE(support::WaitUntil([&] { return !Volume("first").mounted && !Volume("second").mounted; }));
    EXPECT_EQ(MountsBelow(Drive("")), 0u);
    ASSERT_EQ(Ctl({"machine", "resume"}).exitCode, 0);
    ASSERT_TRUE(support::WaitUntil([&] { return Volume("first").mounted && Volume("second").mounted; }));
    StopService();
    ExpectAllClean();
    EXPECT_EQ(support::Debugfs(ExtractFs(extra, kFirst), "cat /arrived.txt"), "hello\n");
}

// A disk detached while a file of its volume is open, its pages cached: the file is served
// through the unmount's grace period at most, then fails instead of showing the pages of
// a disk that is gone. What was written before is on the disk.
TEST_F(WholeSystem, AnOpenFileOfADetachedDiskStopsBeingServed) {
    MbrDisk();
    SetServiceValue("AutoMount", 1);
    u32 extra = GptDisk("ext4", "third");
    StartService();
    ListedVolume third = Volume("third");
    if (!third.mounted) Mount("third", "T:\\");
    third = Volume("third");
    ASSERT_TRUE(third.mounted);
    std::string file = Drive(third.mountPoint.substr(0, 1) + "/held.txt");
    support::WriteFile(file, "cached\n");
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[16];
    ASSERT_EQ(::pread(fd, buffer, sizeof buffer, 0), 7);
    support::RunResult detached = Ctl({"machine", "detach", std::to_string(extra)});
    ASSERT_EQ(detached.exitCode, 0) << detached.out << detached.err;
    ASSERT_TRUE(support::WaitUntil([&] { return List().size() == 1; }));
    int error = 0;
    EXPECT_TRUE(support::WaitUntil(
        [&] {
            if (::pread(fd, buffer, sizeof buffer, 0) >= 0) return false;
            error = errno;
            return true;
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(error == EIO || error == ENOTCONN) << std::strerror(error);
    ::close(fd);
    StopService();
    ExpectAllClean();
    EXPECT_EQ(support::Debugfs(ExtractFs(extra, kFirst), "cat /held.txt"), "cached\n");
}

TEST_F(WholeSystem, AStopWithFilesOpenLeavesEveryImageCleanAndComplete) {
    MbrDisk();
    SetServiceValue("AutoMount", 1);
    StartService();
    ListedVolume first = Volume("first"), second = Volume("second");
    ASSERT_TRUE(first.mounted && second.mounted);
    std::string one = Drive(first.mountPoint.substr(0, 1));
    std::string two = Drive(second.mountPoint.substr(0, 1));
    std::string data = support::Pattern(3 * kMiB + 123, 7);
    support::WriteFile(one + "/big.bin", data);
    support::MustRun({"cp", "-r", kTree, two + "/tree"});
    // A writer that keeps its file open, and a reader in a directory of the other volume.
    int written = ::open((one + "/open.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(written, 0);
    ASSERT_EQ(::write(written, "still open\n", 11), 11);
    int reading = ::open((two + "/tree/xt_TCPMSS.h").c_str(), O_RDONLY);
    ASSERT_GE(reading, 0);

    StopService();
    ::close(written);
    ::close(reading);
    ExpectStartedAndStoppedInOrder();
    ExpectAllClean();
    std::string image = ExtractFs(0, kFirst);
    EXPECT_EQ(support::Debugfs(image, "cat /big.bin") == data, true);
    EXPECT_EQ(support::Debugfs(image, "cat /open.txt"), "still open\n");
    std::string tree = support::Debugfs(ExtractFs(0, kSecond), "ls -p /tree");
    EXPECT_NE(tree.find("/xt_TCPMSS.h/"), std::string::npos);
}

}  // namespace

// Mounting through the pipe commands and the disk manager on FUSE: a given mount point
// (no fallback), none (the stored point first, then the first free letter from D), the
// mount-all rules, mount-unmounted, unmount of a mounted volume, the machine's auto-mount
// and unmount-all with its kept time-out, the detach of a disk whose volume is mounted, and
// the thin-out of a letter whose file system has lost its server. Every volume is clean by
// e2fsck after its unmount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "CLogger.h"
#include "RegistryHelpers.h"
#include "mounter/items/CGroup.h"
#include "mounter/items/CVolume.h"
#include "pipe_client.h"
#include "platform/driveletters.h"
#include "platform/volumes.h"

extern char** environ;

using namespace platform;
using namespace servicetest;

namespace {

// Registers every drive and remembers its handle.
struct DriveReceiver : IDriveNotifications {
    std::map<u32, DriveHandle> handles;
    std::vector<void*> unregistered;
    bool registerDrive(u32 diskNumber, DriveHandle device, void** notification) override {
        handles[diskNumber] = device;
        *notification = reinterpret_cast<void*>(static_cast<uintptr_t>(diskNumber + 1));
        return true;
    }
    void unregisterDrive(void* notification) override { unregistered.push_back(notification); }
};

class PipeMounts : public PipeMachine {
protected:
    void SetUp() override {
        PipeMachine::SetUp();
        LEDRA_REQUIRE_ROOT();
        LEDRA_REQUIRE(support::MissingFuse());
        MbrDisk("disk.img");
        group = MbrGroup(0);
        alpha = MbrVolume(group, 1);
        beta = MbrVolume(group, 2);
    }
    void TearDown() override {
        PipeMachine::TearDown();
        // Whatever a failed case left mounted below the letters.
        for (char letter = 'D'; letter <= 'Z'; ++letter)
            (void)::umount2(Drive(std::string(1, letter)).c_str(), MNT_DETACH);
        CLogger::instance()->setOutput(nullptr);
        CLogger::instance()->setMasks(0, 0);
    }
    std::string Drive(const std::string& relative) { return machine.root() + "/drives/" + relative; }
    bool Served(char letter) {
        struct stat info;
        return ::stat(Drive(std::string(1, letter) + "/lost+found").c_str(), &info) == 0;
    }
    bool LetterUsed(char letter) {
        struct stat info;
        return ::lstat(Drive(std::string(1, letter)).c_str(), &info) == 0 || errno == ENOTCONN;
    }
    // The listed volume of that id ("mounted" and its mount point as the list gives them).
    VolumeDescription Listed(const GUID& id) {
        for (const ListedGroup& listed : List())
            for (const VolumeDescription& volume : listed.volumes)
                if (volume.volumeId.get() == id) return volume;
        ADD_FAILURE() << "volume not listed";
        return VolumeDescription{};
    }
    std::u16string ListedPoint(const GUID& id) {
        VolumeDescription volume = Listed(id);
        return volume.mounted ? wideField(volume.mountPoint) : u"(not mounted)";
    }
    void SetVolumeString(const GUID& volume, const char16_t* name, const char16_t* value) {
        ASSERT_EQ(regWriteString(CDiskManager::instance()->serviceKey(), guidKeyName(group) + u"\\" + guidKeyName(volume),
                                 name, value),
                  REG_HELPER_OK);
    }
    void ExpectClean() {
        support::ExpectFsckClean(MbrPartition(0, 1));
        support::ExpectFsckClean(MbrPartition(0, 2));
    }
    CVolume* Volume(const GUID& id) {
        CGroup* found = CDiskManager::instance()->findGroup(group);
        return found != nullptr ? found->findVolume(id) : nullptr;
    }
    void CaptureLog() {
        CLogger::instance()->setMasks(0, LOG_B_SERVICE | LOG_B_ERROR);
        CLogger::instance()->setOutput(&log);
    }

    GUID group{};
    GUID alpha{};
    GUID beta{};
    LogCapture log;
};

}  // namespace

TEST_F(PipeMounts, GivenPointStoredPointAndFirstFreeLetter) {
    Tree(1);
    // A given point is the only one tried.
    EXPECT_EQ(Mount(group, alpha, u"G:\\"), Reply(MOUNTER_REPLY_MOUNT, 0));
    EXPECT_TRUE(Served('G'));
    support::WriteFile(Drive("G/note.txt"), "kept");
    EXPECT_EQ(Mount(group, beta, u"G:\\"), Reply(MOUNTER_REPLY_MOUNT, u32{MOUNTER_STATUS_BAD_LETTER}));
    EXPECT_EQ(ListedPoint(beta), u"(not mounted)");
    EXPECT_EQ(Mount(group, alpha, u"H:\\"), Reply(MOUNTER_REPLY_MOUNT, u32{MOUNTER_STATUS_ALREADY_MOUNTED}));
    // No point and nothing stored: the first free letter from D.
    EXPECT_EQ(Mount(group, beta, u"", 1), Reply(MOUNTER_REPLY_MOUNT, 0));
    EXPECT_TRUE(Served('D'));
    VolumeDescription listed = Listed(beta);
    EXPECT_EQ(listed.mounted, 1);
    EXPECT_EQ(listed.readOnly, 1);
    EXPECT_EQ(wideField(listed.mountPoint), u"D:\\");
    EXPECT_EQ(ListedPoint(alpha), u"G:\\");

    // Unmount of a mounted volume, then of one that is not.
    EXPECT_EQ(Unmount(group, alpha), Reply(MOUNTER_REPLY_UNMOUNT, 0));
    EXPECT_FALSE(LetterUsed('G'));
    EXPECT_EQ(Unmount(group, alpha), Reply(MOUNTER_REPLY_UNMOUNT, u32{MOUNTER_STATUS_NOT_MOUNTED}));
    EXPECT_EQ(Unmount(group, beta), Reply(MOUNTER_REPLY_UNMOUNT, 0));

    // The stored point comes first (E would be the first free letter).
    EXPECT_EQ(Mount(group, alpha), Reply(MOUNTER_REPLY_MOUNT, 0));
    EXPECT_EQ(ListedPoint(alpha), u"G:\\");
    EXPECT_EQ(support::ReadFile(Drive("G/note.txt")), "kept");
    EXPECT_EQ(Unmount(group, alpha), Reply(MOUNTER_REPLY_UNMOUNT, 0));
    // A stored letter taken by another drive: the first free letter instead.
    ASSERT_EQ(DefineDosDevice(u'G', u"\\Device\\Someone"), ERROR_SUCCESS);
    ASSERT_EQ(DefineDosDevice(u'D', u"\\Device\\Someone"), ERROR_SUCCESS);
    EXPECT_EQ(Mount(group, alpha), Reply(MOUNTER_REPLY_MOUNT, 0));
    EXPECT_EQ(ListedPoint(alpha), u"E:\\");
    EXPECT_EQ(Unmount(GUID{}, GUID{}), Reply(MOUNTER_REPLY_UNMOUNT, 0));
    EXPECT_FALSE(LetterUsed('E'));
    ExpectClean();
    EXPECT_NE(support::Debugfs(MbrPartition(0, 1), "cat /note.txt").find("kept"), std::string::npos);
}

TEST_F(PipeMounts, MountAllByTheRulesAndMountUnmounted) {
    Tree(1);
    // Stored points: alpha on F, beta on E.
    ASSERT_EQ(Mount(group, alpha, u"F:\\"), Reply(MOUNTER_REPLY_MOUNT, 0));
    ASSERT_EQ(Mount(group, beta, u"E:\\"), Reply(MOUNTER_REPLY_MOUNT, 0));
    ASSERT_EQ(Unmount(group, GUID{}), Reply(MOUNTER_REPLY_UNMOUNT, 0));
    EXPECT_EQ(ListedPoint(alpha), u"(not mounted)");
    EXPECT_EQ(ListedPoint(beta), u"(not mounted)");

    // E is taken: alpha goes to its stored F, beta to the first free letter.
    ASSERT_EQ(DefineDosDevice(u'E', u"\\Device\\Someone"), ERROR_SUCCESS);
    EXPECT_EQ(Mount(GUID{}, GUID{}), Reply(MOUNTER_REPLY_MOUNT, 0));
    EXPECT_EQ(ListedPoint(alpha), u"F:\\");
    EXPECT_EQ(ListedPoint(beta), u"D:\\");
    EXPECT_EQ(Unmount(GUID{}, GUID{}), Reply(MOUNTER_REPLY_UNMOUNT, 0));
    ASSERT_EQ(RemoveDosDevice(u'E'), ERROR_SUCCESS);

    // "No Automount" keeps beta out of mount-all, over one group and over all; mount-unmounted
    // mounts it anyway, on the first free letter.
    SetVolumeString(beta, u"No Automount", u"1");
    EXPECT_EQ(Mount(group, GUID{}), Reply(MOUNTER_REPLY_MOUNT, 0));
    EXPECT_EQ(ListedPoint(alpha), u"F:\\");
    EXPECT_EQ(ListedPoint(beta), u"(not mounted)");
    EXPECT_EQ(Mount(GUID{}, GUID{}), Reply(MOUNTER_REPLY_MOUNT, 0));
    EXPECT_EQ(ListedPoint(beta), u"(not mounted)");
    MountUnmounted();
    EXPECT_EQ(ListedPoint(beta), u"D:\\");
    EXPECT_EQ(Unmount(GUID{}, GUID{}), Reply(MOUNTER_REPLY_UNMOUNT, 0));
    ExpectClean();
}

TEST_F(PipeMounts, MountAllLeavesTheLivePointOfAMountedVolume) {
    Tree(1);
    ASSERT_EQ(Mount(group, alpha, u"F:\\"), Reply(MOUNTER_REPLY_MOUNT, 0));
    ASSERT_EQ(Mount(group, beta, u"E:\\"), Reply(MOUNTER_REPLY_MOUNT, 0));
    // The stored point of a mounted volume changes under it (another tool, a user).
    SetVolumeString(alpha, u"Mount Point", u"E:\\");
    SetVolumeString(alpha, u"Read Only", u"1");
    EXPECT_EQ(Mount(GUID{}, GUID{}), Reply(MOUNTER_REPLY_MOUNT, 0));
    VolumeDescription listed = Listed(alpha);
    EXPECT_EQ(wideField(listed.mountPoint), u"F:\\");
    EXPECT_EQ(listed.readOnly, 0) << "the mount is writable";
    // Unmounting alpha takes down its own mount, not the one at E.
    EXPECT_EQ(Unmount(group, alpha), Reply(MOUNTER_REPLY_UNMOUNT, 0));
    EXPECT_FALSE(LetterUsed('F'));
    EXPECT_TRUE(Served('E'));
    EXPECT_EQ(ListedPoint(beta), u"E:\\");
    EXPECT_EQ(Unmount(group, beta), Reply(MOUNTER_REPLY_UNMOUNT, 0));
    // The stored values take effect for the next mount-all.
    EXPECT_EQ(Mount(group, GUID{}), Reply(MOUNTER_REPLY_MOUNT, 0));
    EXPECT_EQ(ListedPoint(alpha), u"E:\\");
    EXPECT_EQ(Unmount(GUID{}, GUID{}), Reply(MOUNTER_REPLY_UNMOUNT, 0));
    ExpectClean();
}

TEST_F(PipeMounts, AutoMountAndUnmountAllWithAKeptTimeOut) {
    CDiskManager* manager = CDiskManager::instance();
    manager->createTree();
    EXPECT_EQ(manager->mount(), 0u);
    EXPECT_EQ(ListedPoint(alpha), u"(not mounted)") << "\"AutoMount\" is off";

    SetServiceDword(u"AutoMount", 1);
    SetVolumeString(beta, u"Mount Point", u"H:\\");
    SetVolumeString(beta, u"Read Only", u"1");
    EXPECT_EQ(manager->mount(), 0u);
    EXPECT_EQ(ListedPoint(alpha), u"D:\\");
    EXPECT_EQ(ListedPoint(beta), u"H:\\");
    EXPECT_EQ(Listed(beta).readOnly, 1);

    // A file held open keeps alpha's mount thread running after its unmount has started.
    support::WriteFile(Drive("D/held.txt"), "held open");
    int held = ::open(Drive("D/held.txt").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    EXPECT_EQ(manager->unmount(100), u32{MOUNTER_STATUS_TIMEOUT});
    // Every thread of that wait is kept (beta's may have ended by now).
    EXPECT_GE(manager->pendingUnmounts(), 1u);
    EXPECT_LE(manager->pendingUnmounts(), 2u);
    EXPECT_FALSE(Served('H'));
    // While that thread runs, the volume is not mounted a second time.
    CVolume* volume = Volume(alpha);
    ASSERT_NE(volume, nullptr);
    EXPECT_FALSE(volume->isMounted());
    EXPECT_EQ(volume->mount(u"K:\\", 0), u32{MOUNTER_STATUS_ALREADY_MOUNTED});
    ::close(held);
    // The kept thread is waited for again.
    EXPECT_EQ(manager->unmount(60000), 0u);
    EXPECT_EQ(manager->pendingUnmounts(), 0u);
    EXPECT_EQ(manager->unmount(0), 0u) << "nothing left to wait for";
    ExpectClean();
    // Its thread has ended: the volume mounts again.
    EXPECT_EQ(volume->mount(u"K:\\", 0), 0u);
    EXPECT_EQ(manager->unmount(60000), 0u);
    ExpectClean();
}

TEST_F(PipeMounts, DetachOfADiskWithAMountedVolume) {
    CaptureLog();
    DriveReceiver receiver;
    CDiskManager* manager = CDiskManager::instance();
    manager->setDriveNotifications(&receiver);
    u32 other = machine.AddDisk("other.img", 12 * kMiB);
    machine.Sfdisk(other, "label: dos\nlabel-id: 0x55667788\nstart=2048, size=16384, type=83\n");
    machine.PlaceExt(other, 2048 * 512, 8 * kMiB, {"-t", "ext4", "-L", "other"});
    GUID otherGroup = MbrGroup(other);
    Tree(1);
    ASSERT_EQ(receiver.handles.size(), 2u);

    ASSERT_EQ(Mount(group, alpha, u"E:\\"), Reply(MOUNTER_REPLY_MOUNT, 0));
    ASSERT_EQ(Mount(otherGroup, MbrVolume(otherGroup, 1), u"F:\\"), Reply(MOUNTER_REPLY_MOUNT, 0));
    support::WriteFile(Drive("E/gone.txt"), "written before the disk left");

    // A handle that is not registered changes nothing.
    int unknown = 0;
    manager->detachDevice(reinterpret_cast<DriveHandle>(&unknown), true);
    EXPECT_TRUE(log.Contains("This disk HANDLE is not registered"));
    EXPECT_TRUE(Served('E'));

    manager->detachDevice(receiver.handles[0], true);
    EXPECT_TRUE(log.Contains("+CDiskManager::detachDevice()()"));
    EXPECT_EQ(manager->findGroup(group), nullptr);
    EXPECT_EQ(manager->findDiskByNumber(0), nullptr);
    EXPECT_FALSE(LetterUsed('E')) << "the volume was unmounted";
    EXPECT_FALSE(manager->isDriveRegistered(0));
    EXPECT_EQ(receiver.unregistered, (std::vector<void*>{reinterpret_cast<void*>(1)}));
    EXPECT_TRUE(manager->pendingDiskNumbers().empty());
    EXPECT_TRUE(Served('F')) << "the other disk's volume stays";
    ExpectClean();
    EXPECT_NE(support::Debugfs(MbrPartition(0, 1), "cat /gone.txt").find("written"), std::string::npos);

    // The disk comes back: read again and registered again.
    manager->attachDevice(0u);
    ASSERT_NE(manager->findGroup(group), nullptr);
    EXPECT_TRUE(manager->isDriveRegistered(0));
    EXPECT_EQ(ListedPoint(alpha), u"(not mounted)");
    EXPECT_EQ(Unmount(GUID{}, GUID{}), Reply(MOUNTER_REPLY_UNMOUNT, 0));
    support::ExpectFsckClean(machine.Extract(other, 2048 * 512, 8 * kMiB, "other.fs"));
    manager->clearTree();
    manager->setDriveNotifications(nullptr);
}

namespace {

// A FUSE server of its own (ledra-img mount) on a folder, killed so that the folder is
// left with a file system that has lost its server (ENOTCONN).
void LeaveDeadMount(const std::string& image, const std::string& folder) {
    std::string program = support::BinPath("ledra-img");
    std::vector<std::string> args = {program, "mount", image, folder};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t child = -1;
    int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    (void)::waitpid(child, &status, 0);
    ASSERT_EQ(line.rfind("mounted", 0), 0u) << line;
}

}  // namespace

TEST_F(PipeMounts, ThinOutOfLettersWhoseFileSystemIsGone) {
    CaptureLog();
    std::string image = machine.File("served.fs");
    support::MakeImage(image, 4 * kMiB);
    support::Mke2fs(image, {"-t", "ext4"});
    // Letters of volumes as Windows gives them ("\Device\HarddiskVolumeN"): only the
    // volumes' extents tell their disks. E and G: dead mounts of volumes on disk 0 and
    // disk 7; F: a live letter of a volume on disk 0.
    ASSERT_EQ(RecordSystemVolume(3, 0, 1 * kMiB), ERROR_SUCCESS);
    ASSERT_EQ(RecordSystemVolume(4, 0, 3 * kMiB), ERROR_SUCCESS);
    ASSERT_EQ(RecordSystemVolume(5, 7, 1 * kMiB), ERROR_SUCCESS);
    ASSERT_EQ(DefineDosDevice(u'E', u"\\Device\\HarddiskVolume3"), ERROR_SUCCESS);
    ASSERT_EQ(DefineDosDevice(u'F', u"\\Device\\HarddiskVolume4"), ERROR_SUCCESS);
    ASSERT_EQ(DefineDosDevice(u'G', u"\\Device\\HarddiskVolume5"), ERROR_SUCCESS);
    LeaveDeadMount(image, Drive("E"));
    LeaveDeadMount(image, Drive("G"));
    struct stat info;
    ASSERT_NE(::stat(Drive("E").c_str(), &info), 0);
    ASSERT_EQ(errno, ENOTCONN);

    CDiskManager::instance()->createTree();
    EXPECT_TRUE(log.Contains("ThinOut mount point \"E\" from disk 0"));
    EXPECT_FALSE(LetterUsed('E'));
    EXPECT_TRUE(LetterUsed('F'));
    EXPECT_TRUE(LetterUsed('G')) << "disk 7 is no disk of the tree";
    // The freed letter is the first free one again.
    EXPECT_EQ(Mount(group, alpha), Reply(MOUNTER_REPLY_MOUNT, 0));
    EXPECT_EQ(ListedPoint(alpha), u"D:\\");
    ASSERT_EQ(Mount(group, beta), Reply(MOUNTER_REPLY_MOUNT, 0));
    EXPECT_EQ(ListedPoint(beta), u"E:\\");
    EXPECT_EQ(Unmount(GUID{}, GUID{}), Reply(MOUNTER_REPLY_UNMOUNT, 0));
    ExpectClean();
}

// A mount holds its partition's lock until it is unmounted. A partition that another
// holder has locked is mounted all the same, and the log says it is not locked.
TEST_F(PipeMounts, AMountHoldsItsPartitionsLockAndARefusedLockIsLogged) {
    CaptureLog();
    Tree(1);
    VolumeLockAttempt other = LockVolume(PartitionVolumePath(0, 1));
    ASSERT_NE(other.lock, nullptr);
    EXPECT_EQ(Mount(group, alpha, u"G:\\"), Reply(MOUNTER_REPLY_MOUNT, 0));
    EXPECT_TRUE(Served('G'));
    EXPECT_TRUE(log.Contains("Can not lock the partition \\\\?\\Harddisk0Partition1. Error code is 5\n"));
    EXPECT_FALSE(Volume(alpha)->isOffline());
    EXPECT_EQ(Mount(group, beta, u"H:\\"), Reply(MOUNTER_REPLY_MOUNT, 0));
    EXPECT_FALSE(log.Contains("Partition2"));
    VolumeLockAttempt held = LockVolume(PartitionVolumePath(0, 2));
    EXPECT_EQ(held.lock, nullptr) << "the mount of partition 2 holds its lock";
    EXPECT_EQ(held.error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Unmount(GUID{}, GUID{}), Reply(MOUNTER_REPLY_UNMOUNT, 0));
    VolumeLockAttempt released = LockVolume(PartitionVolumePath(0, 2));
    EXPECT_NE(released.lock, nullptr) << "the unmount gave the lock back";
    UnlockVolume(released.lock);
    UnlockVolume(other.lock);
    ExpectClean();
}

TEST_F(PipeMounts, ClearingTheTreeWaitsForAnUnmountStillRunning) {
    CDiskManager* manager = CDiskManager::instance();
    manager->createTree();
    ASSERT_EQ(Mount(group, alpha, u"E:\\"), Reply(MOUNTER_REPLY_MOUNT, 0));
    support::WriteFile(Drive("E/held.txt"), "held open");
    int held = ::open(Drive("E/held.txt").c_str(), O_RDWR | O_APPEND);
    ASSERT_GE(held, 0);
    ASSERT_EQ(manager->unmount(0), u32{MOUNTER_STATUS_TIMEOUT});
    // The volume's blocks go with the tree; its file system is still served until the
    // file is closed, and written to through it.
    std::thread clear([manager] { manager->clearTree(); });
    EXPECT_EQ(::write(held, " and written", 12), 12);
    ::close(held);
    clear.join();
    EXPECT_EQ(manager->findGroup(group), nullptr);
    EXPECT_EQ(manager->unmount(60000), 0u);
    ExpectClean();
    EXPECT_NE(support::Debugfs(MbrPartition(0, 1), "cat /held.txt").find("held open and written"), std::string::npos);
}

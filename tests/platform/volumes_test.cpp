// The machine's volumes: partition volume paths, the one-holder partition lock and the
// offline test; the disk extents of a letter whose target is a system volume; and the
// disk interface paths that name the machine's disks.
#include <gtest/gtest.h>

#include <string>

#include "platform/devices.h"
#include "platform/driveletters.h"
#include "platform/machine.h"
#include "platform/physicaldrives.h"
#include "platform/volumes.h"
#include "support/support.h"

using namespace platform;

// Drives the platform's volume and disk calls against a scratch machine, so no real disk is
// touched. Each test builds its own support::MachineRoot before any other call, and the tests that
// record volumes, define letters or list disks also run machine::Prepare first. Results are read
// in two layers: a status code, and outputs such as opened, lock or number, which the tests preset
// or compare so that a missing object is told from a busy one.
TEST(Volumes, APartitionIsLockedByOneHolderAtATime) {
    support::MachineRoot machine;
    EXPECT_EQ(PartitionVolumePath(3, 12), u"\\\\?\\Harddisk3Partition12");
    VolumeLockAttempt first = LockVolume(PartitionVolumePath(0, 1));
    EXPECT_TRUE(first.opened);
    EXPECT_FALSE(first.offline);
    ASSERT_NE(first.lock, nullptr);
    // Another holder is refused while the first holds it; another partition is not.
    VolumeLockAttempt second = LockVolume(u"\\\\?\\harddisk0partition1");
    // The lower-case path reaches the same partition, so names match without regard to case. A
    // held volume still reports opened with a null lock, which tells it from a missing one, where
    // opened is false.
    EXPECT_TRUE(second.opened);
    EXPECT_EQ(second.lock, nullptr);
    EXPECT_EQ(second.error, ERROR_ACCESS_DENIED);
    VolumeLockAttempt other = LockVolume(PartitionVolumePath(0, 2));
    ASSERT_NE(other.lock, nullptr);
    // Holding the lock does not take the volume offline.
    EXPECT_FALSE(VolumeIsOffline(PartitionVolumePath(0, 1)));
    // The lock ends with this call, not with the attempt's scope: first still exists when the
    // partition is locked again.
    UnlockVolume(first.lock);
    VolumeLockAttempt again = LockVolume(PartitionVolumePath(0, 1));
    EXPECT_NE(again.lock, nullptr);
    UnlockVolume(again.lock);
    UnlockVolume(other.lock);
    UnlockVolume(nullptr);

    // Paths that name no partition of the machine do not open.
    for (const char16_t* path : {u"", u"\\\\?\\Harddisk0Partition0", u"\\\\?\\Harddisk256Partition1",
                                 u"\\\\?\\Harddisk0Partition1x", u"\\\\.\\Harddisk0Partition1", u"\\\\?\\HarddiskPartition1",
                                 u"\\\\?\\Harddisk0Partition65536", u"C:\\"}) {
        // The paths fail for different reasons: partition 0 is below the first, disk 256 and
        // partition 65536 are past the range, and others have a trailing character, another prefix
        // or no disk number.
        VolumeLockAttempt attempt = LockVolume(path);
        EXPECT_FALSE(attempt.opened) << std::string(path, path + std::char_traits<char16_t>::length(path));
        EXPECT_EQ(attempt.lock, nullptr);
        EXPECT_EQ(attempt.error, ERROR_FILE_NOT_FOUND);
    }
}

TEST(Volumes, ALettersVolumeTellsItsDiskAndTheLetterGoes) {
    support::MachineRoot machine;
    ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
    // The arguments are volume number, disk and offset. Volume 2 lies on disk 1 and volume 7 on
    // disk 0, so mixing up the two numbers would show.
    ASSERT_EQ(RecordSystemVolume(2, 1, 1048576), ERROR_SUCCESS);
    ASSERT_EQ(RecordSystemVolume(7, 0, 8388608), ERROR_SUCCESS);
    ASSERT_EQ(DefineDosDevice(u'E', u"\\Device\\HarddiskVolume7"), ERROR_SUCCESS);
    ASSERT_EQ(DefineDosDevice(u'F', u"\\Device\\HarddiskVolume2"), ERROR_SUCCESS);
    ASSERT_EQ(DefineDosDevice(u'G', u"\\Device\\HarddiskVolume9"), ERROR_SUCCESS);   // none recorded
    ASSERT_EQ(DefineDosDevice(u'H', u"\\Device\\Volume{1234}"), ERROR_SUCCESS);      // a Dokan volume
    // Neither 99 is an expected answer, so a call that succeeds without writing its outputs fails
    // the checks.
    u32 disk = 99;
    u64 offset = 99;
    // Lower-case e finds E, whose target HarddiskVolume7 was recorded as disk 0, offset 8388608.
    ASSERT_EQ(VolumeDiskExtent(u'e', &disk, &offset), ERROR_SUCCESS);
    EXPECT_EQ(disk, 0u);
    EXPECT_EQ(offset, 8388608u);
    ASSERT_EQ(VolumeDiskExtent(u'F', &disk, &offset), ERROR_SUCCESS);
    EXPECT_EQ(disk, 1u);
    EXPECT_EQ(offset, 1048576u);
    // A letter that exists but leads to no recorded volume gives ERROR_INVALID_FUNCTION; K, which
    // has no target, gives ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(VolumeDiskExtent(u'G', &disk, &offset), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(VolumeDiskExtent(u'H', &disk, &offset), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(VolumeDiskExtent(u'C', &disk, &offset), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(VolumeDiskExtent(u'K', &disk, &offset), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DeleteVolumeMountPoint(u'E'), ERROR_SUCCESS);
    EXPECT_EQ(GetDriveType(u'E'), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(DeleteVolumeMountPoint(u'E'), ERROR_FILE_NOT_FOUND);
}

TEST(Volumes, ADisksInterfacePathOpensAndTellsItsNumber) {
    support::MachineRoot machine;
    ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
    support::MakeImage(machine.File("a.img"), 1 << 20);
    support::MakeImage(machine.File("b.img"), 1 << 20);
    // Each line holds disk number, sector size and image path. The jump from 0 to 3 shows that the
    // number comes from the line, not from its position.
    support::WriteFile(machine.File("disks"), "0 512 " + machine.File("a.img") + "\n3 512 " + machine.File("b.img") + "\n");
    std::u16string name = DiskInterfaceName(3);
    EXPECT_EQ(name, u"\\\\?\\USBSTOR#Disk&Ven_Ledra&Prod_Machine_Disk&Rev_1.0#LEDRA-DISK-3&0#"
                    u"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
    std::u16string upper = name;
    for (char16_t& c : upper)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    struct Case {
        std::u16string path;
        bool opened;
        u32 number;
    };
    const Case cases[] = {
        {name, true, 3},
        {upper, true, 3},
        {DiskInterfaceName(0), true, 0},
        {u"\\\\.\\PhysicalDrive3", true, 3},
        {DiskInterfaceName(1), false, 0},   // no disk 1 in the list
        {u"\\\\.\\PhysicalDrive1", false, 0},
        {name.substr(0, name.size() - 1), false, 0},
        {u"\\\\?\\USBSTOR#Disk&Ven_Nobody&Prod_None&Rev_1.0#0&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", false, 0},
        {u"", false, 0},
    };
    for (const Case& c : cases) {
        // Both presets are wrong on purpose: success must overwrite 77, and failure must clear
        // opened.
        u32 number = 77;
        bool opened = true;
        u32 status = GetDeviceNumberOfPath(c.path, &number, &opened);
        std::string shown(c.path.begin(), c.path.end());
        EXPECT_EQ(opened, c.opened) << shown;
        if (c.opened) {
            EXPECT_EQ(status, ERROR_SUCCESS) << shown;
            EXPECT_EQ(number, c.number) << shown;
        } else {
            EXPECT_EQ(status, ERROR_FILE_NOT_FOUND) << shown;
        }
    }
}

// Volumes and device paths on Windows: a test machine's partitions take the machine's
// one-holder lock and never the system's; the system's volume calls go to the path they
// are given (a plain file here: under wine no partition device exists); a disk interface
// path names a disk of the test machine, and one naming no disk does not open.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "child.h"
#include "platform/devices.h"
#include "platform/physicaldrives.h"
#include "platform/volumes.h"

using namespace platform;

namespace {

class Machine {
public:
    Machine() {
        m_Path = std::filesystem::temp_directory_path() /
                 ("ledra-volumes-" + std::to_string(win32test::ProcessId()) + "-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(m_Path);
        win32test::SetEnvironment("LEDRA_MACHINE", m_Path.string().c_str());
        std::ofstream image(m_Path / "disk.img", std::ios::binary);
        image << std::string(1 << 16, '\0');
    }
    ~Machine() {
        win32test::SetEnvironment("LEDRA_MACHINE", nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(m_Path, ignored);
    }
    std::string File(const char* name) const { return (m_Path / name).string(); }

private:
    std::filesystem::path m_Path;
};

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

TEST(Win32Volumes, ATestMachinesPartitionsTakeTheMachinesLock) {
    Machine machine;
    VolumeLockAttempt first = LockVolume(PartitionVolumePath(0, 1));
    EXPECT_TRUE(first.opened);
    EXPECT_FALSE(first.offline);
    ASSERT_NE(first.lock, nullptr);
    VolumeLockAttempt second = LockVolume(PartitionVolumePath(0, 1));
    EXPECT_EQ(second.lock, nullptr);
    EXPECT_EQ(second.error, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(VolumeIsOffline(PartitionVolumePath(0, 1)));
    UnlockVolume(first.lock);
    VolumeLockAttempt again = LockVolume(PartitionVolumePath(0, 1));
    EXPECT_NE(again.lock, nullptr);
    UnlockVolume(again.lock);
}

TEST(Win32Volumes, TheSystemsVolumeCallsGoToThePathGiven) {
    Machine machine;
    const std::u16string file = Wide(machine.File("disk.img"));
    const std::u16string missing = Wide(machine.File("missing.img"));
    win32test::SetEnvironment("LEDRA_MACHINE", nullptr);
    VolumeLockAttempt absent = LockVolume(missing);
    EXPECT_FALSE(absent.opened);
    EXPECT_EQ(absent.lock, nullptr);
    EXPECT_EQ(absent.error, ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(VolumeIsOffline(missing));
    // Under wine a plain file stands for the volume: it opens and is not offline.
    VolumeLockAttempt plain = LockVolume(file);
    EXPECT_TRUE(plain.opened);
    EXPECT_FALSE(plain.offline);
    UnlockVolume(plain.lock);
    EXPECT_FALSE(VolumeIsOffline(file));
    u32 disk = 0;
    u64 offset = 0;
    EXPECT_EQ(VolumeDiskExtent(u'Q', &disk, &offset), ERROR_FILE_NOT_FOUND);  // no such letter
    EXPECT_EQ(VolumeDiskExtent(u'#', &disk, &offset), ERROR_INVALID_NAME);
    // Wine's C: is a folder, not a volume of a disk.
    EXPECT_NE(VolumeDiskExtent(u'C', &disk, &offset), ERROR_SUCCESS);
    u32 number = 0;
    bool opened = true;
    EXPECT_EQ(GetDeviceNumberOfPath(u"\\\\?\\USBSTOR#Disk&Ven_Nobody&Prod_None&Rev_1.0#7&0#"
                                    u"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
                                    &number, &opened),
              ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(opened);
}

// A test machine's disks are its list's, named by their interface paths; a file of the
// system, which wine would answer as a disk, is not one of them.
TEST(Win32Volumes, ATestMachinesDisksAreNamedByTheirInterfacePaths) {
    Machine machine;
    ASSERT_EQ(WriteDiskList({{2, 512, machine.File("disk.img")}}), ERROR_SUCCESS);
    u32 number = 0;
    bool opened = false;
    EXPECT_EQ(GetDeviceNumberOfPath(DiskInterfaceName(2), &number, &opened), ERROR_SUCCESS);
    EXPECT_TRUE(opened);
    EXPECT_EQ(number, 2u);
    EXPECT_EQ(GetDeviceNumberOfPath(DiskInterfaceName(0), &number, &opened), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(opened);
    EXPECT_EQ(GetDeviceNumberOfPath(Wide(machine.File("disk.img")), &number, &opened), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(opened);
}

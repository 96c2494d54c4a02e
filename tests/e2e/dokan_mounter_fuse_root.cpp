// The FUSE driver with the machine's mount-point manager "DokanMounter" running in this
// process: letters and folder mount points given by the manager to the driver's devices
// and taken away when they go, refusals by the manager, the manager's stop while volumes
// are mounted, and an unmount that ends even while a file stays open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "DokanMounter.h"
#include "platform/dokan.h"
#include "platform/dokan_toy.h"
#include "platform/driveletters.h"
#include "platform/machine.h"
#include "platform/mountpoints.h"
#include "support/support.h"

namespace {

using namespace platform;
using toy::CToyMount;

std::u16string Text(const char16_t* field, size_t units) {
    size_t n = 0;
    while (n < units && field[n] != 0) ++n;
    return std::u16string(field, n);
}

std::u16string DosTarget(char16_t letter) {
    std::u16string target;
    return QueryDosDevice(letter, &target) == ERROR_SUCCESS ? target : u"";
}

std::u16string FolderTarget(std::u16string_view folder) {
    std::u16string target;
    return QueryVolumeMountPoint(folder, &target) == ERROR_SUCCESS ? target : u"";
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class MounterAndFuse : public ::testing::Test {
protected:
    void SetUp() override {
        LEDRA_REQUIRE(support::MissingFuse());
        ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
        ASSERT_EQ(::mkdir(machine.File("drives/C/mnt").c_str(), 0755), 0);
        m_Dispatcher = std::thread([this] {
            static const SERVICE_TABLE_ENTRYW table[] = {
                {DokanMounter::kServiceName, DokanMounter::serviceMain}, {nullptr, nullptr}};
            dispatched = StartServiceCtrlDispatcher(table);
        });
        ASSERT_EQ(WaitNamedPipe(kDokanMounterPipeName, 10000), ERROR_SUCCESS);
        ASSERT_EQ(WaitNamedPipe(kDokanControlPipeName, 10000), ERROR_SUCCESS);
        fs.Add(u"\\hello", "hi");
    }
    void TearDown() override { Stop(); }
    void Stop() {
        if (!m_Dispatcher.joinable()) return;
        EXPECT_EQ(ControlService(DokanMounter::kServiceName, SERVICE_CONTROL_STOP), ERROR_SUCCESS);
        m_Dispatcher.join();
        EXPECT_EQ(dispatched, ERROR_SUCCESS);
    }
    std::vector<DOKAN_CONTROL> Entries() { return DokanMounter::instance()->entries(); }

    support::MachineRoot machine;
    toy::CToyFs fs;
    u32 dispatched = 1;

private:
    std::thread m_Dispatcher;
};

TEST_F(MounterAndFuse, LettersAndFoldersComeFromTheManagerAndGoWithTheDevice) {
    std::string drive = machine.File("drives/E");
    {
        CToyMount mount(fs, u"E:\\");
        ASSERT_TRUE(mount.mounted());
        std::vector<DOKAN_CONTROL> entries = Entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(Text(entries[0].MountPoint, 260), u"E:\\");
        std::u16string device = Text(entries[0].DeviceName, 64);
        EXPECT_EQ(device.rfind(u"\\Volume{", 0), 0u);
        EXPECT_EQ(device.size(), 7u + 38u);
        EXPECT_EQ(DosTarget(u'E'), u"\\Device" + device);
        EXPECT_EQ(support::MustRun({"cat", drive + "/hello"}).out, "hi");

        // A folder below the system drive, given to a device of its own.
        toy::CToyFs inner;
        inner.Add(u"\\deep", "down");
        {
            CToyMount folder(inner, u"C:\\mnt");
            ASSERT_TRUE(folder.mounted());
            entries = Entries();
            ASSERT_EQ(entries.size(), 2u);
            EXPECT_EQ(Text(entries[1].MountPoint, 260), u"C:\\mnt");
            std::u16string folderDevice = Text(entries[1].DeviceName, 64);
            EXPECT_NE(folderDevice, device);
            EXPECT_EQ(FolderTarget(u"C:\\mnt"), u"\\??" + folderDevice + u"\\");
            EXPECT_EQ(support::MustRun({"cat", machine.File("drives/C/mnt/deep")}).out, "down");
            EXPECT_EQ(folder.Unmount(), DOKAN_SUCCESS);
        }
        // Once DokanMain has returned the mount point is gone, the folder stays.
        EXPECT_EQ(FolderTarget(u"C:\\mnt"), u"");
        EXPECT_TRUE(Exists(machine.File("drives/C/mnt")));
        EXPECT_EQ(Entries().size(), 1u);
        EXPECT_EQ(mount.Unmount(), DOKAN_SUCCESS);
    }
    EXPECT_TRUE(Entries().empty());
    EXPECT_FALSE(Exists(drive));
    EXPECT_FALSE(Exists(drive + ".target"));
    // The letter is free again for the next mount.
    toy::CToyFs again;
    CToyMount remount(again, u"e:");
    ASSERT_TRUE(remount.mounted());
    EXPECT_EQ(remount.Unmount(), DOKAN_SUCCESS);
    EXPECT_FALSE(Exists(drive));
}

TEST_F(MounterAndFuse, TheManagersRefusalIsTheDriversError) {
    // A letter another device holds, and a folder that already is a mount point.
    ASSERT_EQ(DefineDosDevice(u'F', u"\\Device\\Other"), ERROR_SUCCESS);
    ASSERT_EQ(SetVolumeMountPoint(u"C:\\mnt", u"\\??\\Volume{other}\\"), ERROR_SUCCESS);
    DOKAN_OPTIONS options = fs.options;
    options.MountPoint = u"F:\\";
    EXPECT_EQ(DokanMain(&options, &fs.operations), DOKAN_DRIVE_LETTER_ERROR);
    options.MountPoint = u"C:\\mnt";
    EXPECT_EQ(DokanMain(&options, &fs.operations), DOKAN_MOUNT_POINT_ERROR);
    EXPECT_TRUE(fs.Log().empty());
    EXPECT_TRUE(Entries().empty());
    // What others made is left as it was.
    EXPECT_EQ(DosTarget(u'F'), u"\\Device\\Other");
    EXPECT_EQ(FolderTarget(u"C:\\mnt"), u"\\??\\Volume{other}\\");
}

TEST_F(MounterAndFuse, TheManagersStopReleasesFoldersAndLettersGoWithTheirVolumes) {
    CToyMount letter(fs, u"G:\\");
    ASSERT_TRUE(letter.mounted());
    toy::CToyFs inner;
    CToyMount folder(inner, u"C:\\mnt");
    ASSERT_TRUE(folder.mounted());
    Stop();
    // The folder's mount point went and its device was released: that volume is
    // unmounted, and its owner's own unmount finds it under way.
    EXPECT_EQ(folder.Join(), DOKAN_SUCCESS);
    EXPECT_EQ(inner.unmounted, 1);
    EXPECT_EQ(FolderTarget(u"C:\\mnt"), u"");
    // The letter's folder held a mount while the manager stopped; the driver gives it
    // back itself when its volume goes.
    EXPECT_EQ(DosTarget(u'G').empty(), false);
    EXPECT_EQ(letter.Unmount(), DOKAN_SUCCESS);
    EXPECT_FALSE(Exists(machine.File("drives/G")));
    EXPECT_FALSE(Exists(machine.File("drives/G.target")));
}

TEST_F(MounterAndFuse, AnUnmountEndsWhileAFileStaysOpen) {
    fs.Add(u"\\kept", "kept data");
    CToyMount mount(fs, u"H:\\");
    ASSERT_TRUE(mount.mounted());
    int fd = ::open(machine.File("drives/H/kept").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[16];
    EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 9);
    EXPECT_EQ(DokanRemoveMountPoint(u"H:\\"), TRUE);
    // Served on for a while, then cut: DokanMain returns with the file still open, and
    // its pages that the kernel had cached are gone too.
    EXPECT_EQ(mount.Join(), DOKAN_SUCCESS);
    EXPECT_EQ(fs.unmounted, 1);
    EXPECT_EQ(fs.OpenCount(), 0);
    EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), -1);
    ::close(fd);
    EXPECT_FALSE(Exists(machine.File("drives/H")));
    EXPECT_TRUE(Entries().empty());
}

}  // namespace

// The Windows service under wine: ledra-service.exe in console mode answers ledractl.exe
// over the real command pipe and stops on the machine's stop; the service in this process,
// with the direct driver in place of Dokan, lists and mounts the ext4 volume of a disk
// image (made by mke2fs and sfdisk on the Linux side) for ledractl.exe, serves its files
// and unmounts it. LEDRA_WIN32_FIXTURES names the folder of the image (a Windows path).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../win32/child.h"
#include "CServiceProcess.h"
#include "direct_dokan.h"
#include "CDiskManager.h"
#include "platform/devices.h"
#include "platform/services.h"

namespace {

using namespace std::chrono_literals;

// UTF-8 text of a path, and a path of UTF-8 text (a std::string is taken in the ANSI code
// page on Windows).
std::string Utf8(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
std::filesystem::path PathOf(const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())); }

// A name with characters outside any ANSI code page, as an installation folder or a user
// profile may have.
const std::string kNonAscii = "Ledra f\xC3\xBCr Windows \xE2\x80\x93 \xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88";

class Machine {
public:
    explicit Machine(const std::string& name) {
        m_Path = std::filesystem::temp_directory_path() /
                 PathOf("ledra-machine-" + name + "-" + std::to_string(win32test::ProcessId()));
        std::filesystem::remove_all(m_Path);
        std::filesystem::create_directories(m_Path);
        win32test::SetEnvironment("LEDRA_MACHINE", Utf8(m_Path).c_str());
        // No Dokan driver here: the machine says it runs, so the service does not wait.
        std::ofstream(m_Path / "dokan-state") << "running\n";
    }
    ~Machine() {
        win32test::SetEnvironment("LEDRA_MACHINE", nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(m_Path, ignored);
    }
    std::filesystem::path File(const char* name) const { return m_Path / name; }
    std::string Folder() const { return Utf8(m_Path); }
    // The log once it holds text (it reaches the file within about a second).
    std::string LogWith(const std::string& text) const {
        std::string log;
        for (int i = 0; i < 100; ++i) {
            log = Log();
            if (log.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(100ms);
        }
        return log;
    }
    std::string Log() const {
        std::ifstream in(m_Path / "ledra_for_win 1.0.0.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path m_Path;
};

// ledractl.exe list, retried until the service answers (it builds its tree first).
win32test::ChildResult ListWhenServing(int expectedGroups) {
    win32test::ChildResult last;
    for (int i = 0; i < 100; ++i) {
        last = win32test::RunSibling("ledractl.exe", {"list"});
        if (last.exitCode == 0 && last.output.rfind(std::to_string(expectedGroups) + " group", 0) == 0) return last;
        std::this_thread::sleep_for(200ms);
    }
    return last;
}

struct Listed {
    std::string group;
    std::string volume;
    std::string line;
};

// The first volume of the list.
Listed FirstVolume(const std::string& text) {
    Listed listed;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == "group") {
            fields >> listed.group;
        } else if (!listed.group.empty() && !first.empty() && first != "PART") {
            fields >> listed.volume;
            listed.line = line;
            return listed;
        }
    }
    return listed;
}

std::vector<std::string> Fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string field; in >> field;) out.push_back(field);
    return out;
}

}  // namespace

TEST(Win32Service, TheConsoleServiceAnswersLedractlAndStopsOnTheMachinesStop) {
    Machine machine("console");
    win32test::Sibling service("ledra-service.exe", {});
    ASSERT_TRUE(service.started());
    win32test::ChildResult list = ListWhenServing(0);
    EXPECT_EQ(list.exitCode, 0u) << list.output;
    EXPECT_EQ(list.output, "0 groups\n");
    win32test::ChildResult logging = win32test::RunSibling("ledractl.exe", {"logging", "1"});
    EXPECT_EQ(logging.exitCode, 0u) << logging.output;
    win32test::ChildResult stop = win32test::RunSibling("ledractl.exe", {"machine", "stop"});
    EXPECT_EQ(stop.exitCode, 0u) << stop.output;
    win32test::ChildResult ended = service.Finish(60000);
    ASSERT_TRUE(ended.started) << "the service did not stop";
    EXPECT_EQ(ended.exitCode, 0u) << ended.output;
    std::string log = machine.Log();
    EXPECT_NE(log.find("Logger is initialized"), std::string::npos) << log;
    // Gone with the service: nobody answers any more.
    win32test::ChildResult after = win32test::RunSibling("ledractl.exe", {"list"});
    EXPECT_NE(after.exitCode, 0u) << after.output;
}

TEST(Win32Service, AVolumeOfAnImageIsListedMountedServedAndUnmounted) {
    const char* fixtures = std::getenv("LEDRA_WIN32_FIXTURES");
    ASSERT_NE(fixtures, nullptr) << "LEDRA_WIN32_FIXTURES names the folder of disk.img";
    // The machine folder (the service's log, registry and pipes) has a name outside the
    // ANSI code page.
    Machine machine("mount " + kNonAscii);
    std::ofstream(machine.File("disks")) << "0 512 " << fixtures << "\\disk.img\n";

    int exit = -1;
    std::thread process([&] { exit = serviceProcessMain(); });
    win32test::ChildResult list = ListWhenServing(1);
    ASSERT_EQ(list.exitCode, 0u) << list.output;
    Listed volume = FirstVolume(list.output);
    ASSERT_FALSE(volume.volume.empty()) << list.output;
    std::vector<std::string> fields = Fields(volume.line);
    ASSERT_GE(fields.size(), 9u) << volume.line;
    EXPECT_EQ(fields[0], "1");        // the first partition
    EXPECT_EQ(fields[3], "ext4");
    EXPECT_EQ(fields[5], "no");       // not mounted yet
    EXPECT_NE(list.output.find("MBR"), std::string::npos) << list.output;

    win32test::ChildResult mount = win32test::RunSibling("ledractl.exe", {"mount", volume.group, volume.volume});
    EXPECT_EQ(mount.exitCode, 0u) << mount.output;
    std::u16string point;
    bool served = win32test::WithMountedVolume(u"", 30000, [&](dokan::CDirectDriver& driver, const std::u16string& at) {
        point = at;
        std::unique_ptr<dokan::CHandle> root;
        ASSERT_EQ(driver.Open(u"\\", {}, root), STATUS_SUCCESS);
        std::vector<WIN32_FIND_DATAW> entries;
        ASSERT_EQ(root->FindFiles(entries), STATUS_SUCCESS);
        std::vector<std::u16string> names;
        for (const auto& entry : entries) names.push_back(dokan::EntryName(entry));
        EXPECT_NE(std::find(names.begin(), names.end(), u"hello.txt"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), u"docs"), names.end());
        root.reset();

        std::unique_ptr<dokan::CHandle> hello;
        ASSERT_EQ(driver.Open(u"\\hello.txt", {}, hello), STATUS_SUCCESS);
        char text[64] = {};
        DWORD done = 0;
        ASSERT_EQ(hello->Read(text, sizeof text, done, 0), STATUS_SUCCESS);
        EXPECT_EQ(std::string(text, done), "hello from linux\n");
        hello.reset();

        // A file written here is checked on the Linux side after the test (e2fsck, debugfs).
        dokan::CreateRequest create;
        create.desiredAccess = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
        create.createDisposition = FILE_CREATE;
        create.shareAccess = 0;
        std::unique_ptr<dokan::CHandle> made;
        ASSERT_EQ(driver.Open(u"\\docs\\from-windows.txt", create, made), STATUS_SUCCESS);
        const std::string written = "written by the Windows service\n";
        ASSERT_EQ(made->Write(written.data(), static_cast<DWORD>(written.size()), done, 0), STATUS_SUCCESS);
        EXPECT_EQ(done, written.size());
        EXPECT_EQ(made->Flush(), STATUS_SUCCESS);
    });
    EXPECT_TRUE(served) << "no volume was mounted";

    list = win32test::RunSibling("ledractl.exe", {"list"});
    fields = Fields(FirstVolume(list.output).line);
    ASSERT_GE(fields.size(), 9u) << list.output;
    EXPECT_EQ(fields[5], "yes") << list.output;
    std::string shown(point.begin(), point.end());
    EXPECT_EQ(fields[8], shown) << list.output;

    win32test::ChildResult unmount = win32test::RunSibling("ledractl.exe", {"unmount", volume.group, volume.volume});
    EXPECT_EQ(unmount.exitCode, 0u) << unmount.output;
    EXPECT_EQ(win32test::MountedVolumes(), 0);
    list = win32test::RunSibling("ledractl.exe", {"list"});
    fields = Fields(FirstVolume(list.output).line);
    ASSERT_GE(fields.size(), 6u) << list.output;
    EXPECT_EQ(fields[5], "no") << list.output;

    platform::StopAllServices();
    process.join();
    EXPECT_EQ(exit, 0);
}

// The service installed in a folder whose name holds characters outside the ANSI code
// page, its settings beside it: it starts and answers ledractl.exe of that folder, which
// attaches a disk image of that folder (its path an argument), and the service lists the
// disk and stops.
TEST(Win32Service, FromAFolderWithANonAsciiNameTheServiceStartsAndAnswers) {
    const char* fixtures = std::getenv("LEDRA_WIN32_FIXTURES");
    ASSERT_NE(fixtures, nullptr) << "LEDRA_WIN32_FIXTURES names the folder of disk.img";
    Machine machine(kNonAscii);
    std::ofstream(machine.File("disks")) << "";
    std::filesystem::copy_file(PathOf(std::string(fixtures) + "\\disk.img"), machine.File("disk.img"));
    for (const char* program : {"ledra-service.exe", "ledractl.exe"})
        std::filesystem::copy_file(PathOf(win32test::ProgramFolder() + program), machine.File(program));
    const std::string service = machine.Folder() + "\\ledra-service.exe";
    const std::string ledractl = machine.Folder() + "\\ledractl.exe";
    win32test::Sibling process(service, {});
    ASSERT_TRUE(process.started());
    win32test::ChildResult list;
    for (int i = 0; i < 100; ++i) {
        list = win32test::RunSibling(ledractl, {"list"});
        if (list.exitCode == 0 && list.output.rfind("0 groups", 0) == 0) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(list.output, "0 groups\n");
    win32test::ChildResult attach = win32test::RunSibling(ledractl, {"machine", "attach", machine.Folder() + "\\disk.img"});
    EXPECT_EQ(attach.exitCode, 0u) << attach.output;
    for (int i = 0; i < 100; ++i) {
        list = win32test::RunSibling(ledractl, {"list"});
        if (list.exitCode == 0 && list.output.rfind("1 group", 0) == 0) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(list.exitCode, 0u) << list.output;
    EXPECT_EQ(list.output.rfind("1 group", 0), 0u) << list.output;
    EXPECT_NE(list.output.find("ext4"), std::string::npos) << list.output;
    win32test::ChildResult stop = win32test::RunSibling(ledractl, {"machine", "stop"});
    EXPECT_EQ(stop.exitCode, 0u) << stop.output;
    win32test::ChildResult ended = process.Finish(60000);
    ASSERT_TRUE(ended.started) << "the service did not stop";
    EXPECT_EQ(ended.exitCode, 0u) << ended.output;
    EXPECT_NE(machine.Log().find("Logger is initialized"), std::string::npos);
}

// A disk that arrives while the service runs is named by its disk interface path, as a
// USB stick's is: the service asks the path for the disk's number and offers its volume.
// A path that names no disk attaches nothing and says why.
TEST(Win32Service, ADiskArrivingByItsInterfacePathIsOffered) {
    const char* fixtures = std::getenv("LEDRA_WIN32_FIXTURES");
    ASSERT_NE(fixtures, nullptr) << "LEDRA_WIN32_FIXTURES names the folder of disk.img";
    Machine machine("arrival");
    std::ofstream(machine.File("disks")) << "";
    int exit = -1;
    std::thread process([&] { exit = serviceProcessMain(); });
    win32test::ChildResult list = ListWhenServing(0);
    ASSERT_EQ(list.exitCode, 0u) << list.output;

    win32test::ChildResult attach =
        win32test::RunSibling("ledractl.exe", {"machine", "attach", std::string(fixtures) + "\\disk.img"});
    EXPECT_EQ(attach.exitCode, 0u) << attach.output;
    list = ListWhenServing(1);
    EXPECT_EQ(list.output.rfind("1 group", 0), 0u) << list.output;
    std::string log = machine.LogWith("CDiskManager::attachDevice()");
    EXPECT_NE(log.find("CDiskManager::attachDevice()"), std::string::npos) << log;
    EXPECT_EQ(log.find("Can not get a disk"), std::string::npos) << log;

    std::u16string nobody = u"\\\\?\\USBSTOR#Disk&Ven_Nobody&Prod_None&Rev_1.0#7&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    CDiskManager::instance()->attachDevice(nobody);
    log = machine.LogWith("Can not get a disk handle");
    EXPECT_NE(log.find("#####ERROR( src\\mounter\\diskManager\\CDiskManager line 1272 ): Can not get a disk "
                       "handle. Error code is 2\n"),
              std::string::npos)
        << log;
    list = win32test::RunSibling("ledractl.exe", {"list"});
    EXPECT_EQ(list.output.rfind("1 group", 0), 0u) << list.output;

    platform::StopAllServices();
    process.join();
    EXPECT_EQ(exit, 0);
}

// Sleep on Windows: suspend makes what was written durable and unmounts (the disk as the
// machine sleeps is kept as sleep.img and checked on the Linux side after the test); the
// wake's two resume events mount again once.
TEST(Win32Service, SuspendLeavesWhatWasWrittenOnTheDiskAndAWakeMountsOnce) {
    const char* fixtures = std::getenv("LEDRA_WIN32_FIXTURES");
    ASSERT_NE(fixtures, nullptr) << "LEDRA_WIN32_FIXTURES names the folder of disk.img";
    Machine machine("sleep");
    std::ofstream(machine.File("disks")) << "0 512 " << fixtures << "\\disk.img\n";
    int exit = -1;
    std::thread process([&] { exit = serviceProcessMain(); });
    win32test::ChildResult list = ListWhenServing(1);
    Listed volume = FirstVolume(list.output);
    ASSERT_FALSE(volume.volume.empty()) << list.output;
    win32test::ChildResult mount = win32test::RunSibling("ledractl.exe", {"mount", volume.group, volume.volume});
    EXPECT_EQ(mount.exitCode, 0u) << mount.output;
    bool served = win32test::WithMountedVolume(u"", 30000, [&](dokan::CDirectDriver& driver, const std::u16string&) {
        dokan::CreateRequest create;
        create.desiredAccess = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
        create.createDisposition = FILE_CREATE;
        create.shareAccess = 0;
        std::unique_ptr<dokan::CHandle> made;
        ASSERT_EQ(driver.Open(u"\\docs\\before-sleep.txt", create, made), STATUS_SUCCESS);
        const std::string written = "written before the sleep\n";
        DWORD done = 0;
        ASSERT_EQ(made->Write(written.data(), static_cast<DWORD>(written.size()), done, 0), STATUS_SUCCESS);
    });
    ASSERT_TRUE(served) << "no volume was mounted";

    win32test::ChildResult suspend = win32test::RunSibling("ledractl.exe", {"machine", "suspend"});
    EXPECT_EQ(suspend.exitCode, 0u) << suspend.output;
    std::filesystem::copy_file(PathOf(std::string(fixtures) + "\\disk.img"), PathOf(std::string(fixtures) + "\\sleep.img"),
                               std::filesystem::copy_options::overwrite_existing);
    for (int i = 0; i < 100 && win32test::MountedVolumes() != 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(win32test::MountedVolumes(), 0);
    win32test::ChildResult resume = win32test::RunSibling("ledractl.exe", {"machine", "resume"});
    EXPECT_EQ(resume.exitCode, 0u) << resume.output;

    platform::StopAllServices();
    process.join();
    EXPECT_EQ(exit, 0);
    std::string log = machine.LogWith("CService::doStop");
    size_t mounts = 0;
    for (size_t at = log.find("+CDiskManager::mount()"); at != std::string::npos;
         at = log.find("+CDiskManager::mount()", at + 1))
        ++mounts;
    EXPECT_EQ(mounts, 1u) << log;
}

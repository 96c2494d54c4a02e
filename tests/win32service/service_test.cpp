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
#include "platform/services.h"

namespace {

using namespace std::chrono_literals;

class Machine {
public:
    explicit Machine(const std::string& name) {
        m_Path = std::filesystem::temp_directory_path() /
                 ("ledra-machine-" + name + "-" + std::to_string(win32test::ProcessId()));
        std::filesystem::remove_all(m_Path);
        std::filesystem::create_directories(m_Path);
        win32test::SetEnvironment("LEDRA_MACHINE", m_Path.string().c_str());
        // No Dokan driver here: the machine says it runs, so the service does not wait.
        std::ofstream(m_Path / "dokan-state") << "running\n";
    }
    ~Machine() {
        win32test::SetEnvironment("LEDRA_MACHINE", nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(m_Path, ignored);
    }
    std::filesystem::path File(const char* name) const { return m_Path / name; }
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
    Machine machine("mount");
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

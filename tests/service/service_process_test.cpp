// ledra-service as a process: start, the running service's pipe, stop by signal and by the
// machine's control socket, the status reports in order, the stop notification, the log
// file's name, and a stop while the service still waits for the driver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CServiceProcess.h"
#include "MounterPipe.h"
#include "TextHelpers.h"
#include "notify_listener.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "service_machine.h"
#include "service_process.h"

using namespace platform;

namespace {

constexpr u64 kMiB = 1024 * 1024;

void SetVersion(const std::string& version) {
    std::u16string text;
    ASSERT_TRUE(utf8ToUtf16(version.data(), static_cast<u32>(version.size()), &text, nullptr));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, kUpdateKeyPath, KEY_ALL_ACCESS, &key, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValue(key, u"version", REG_SZ, text.c_str(), static_cast<u32>((text.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

class ServiceProcessTest : public servicetest::ServiceMachine {
protected:
    void SetUp() override {
        ServiceMachine::SetUp();
        ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
        support::WriteFile(machine.File("dokan-state"), "running\n");
        // The version names the log in the machine's folder.
        m_Version = "test-" + std::to_string(::getpid());
        SetVersion(m_Version);
    }
    std::string Log() { return support::ReadFile(machine.root() + "/ledra_for_win " + m_Version + ".log"); }

    // An MBR disk with one ext4 volume.
    u32 AddExtDisk(const std::string& name, const std::string& signature) {
        u32 n = machine.AddDisk(name, 12 * kMiB);
        machine.Sfdisk(n, "label: dos\nlabel-id: " + signature + "\nstart=2048, size=16384, type=83\n");
        machine.PlaceExt(n, 2048 * 512, 8 * kMiB, {"-t", "ext4", "-L", "alpha"});
        return n;
    }

    std::string m_Version;
};

const std::vector<std::string> kMainTrail = {"2/0", "4/0", "3/0", "1/0"};

int ListedGroups();
bool WaitGroups(int count);

TEST_F(ServiceProcessTest, RunsUntilSigtermWithItsReportsInOrderAndTellsTheClientItStops) {
    AddExtDisk("a.img", "0x1234abcd");
    servicetest::NotifyListener listener;
    servicetest::ServiceProcess service;
    ASSERT_TRUE(service.WaitRunning());
    // The tree is built once the driver runs: the pipe lists the disk's group.
    support::RunResult list;
    ASSERT_TRUE(support::WaitUntil([&] {
        list = servicetest::Ctl({"list"});
        return list.exitCode == 0 && list.out.rfind("1 group\n", 0) == 0;
    })) << list.out << list.err;
    EXPECT_NE(list.out.find("alpha"), std::string::npos) << list.out;

    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExit(), 0);
    EXPECT_EQ(service.Trail("VelmoraMounter"), kMainTrail);
    for (const support::ServiceReport& line : service.Reports()) {
        if (line.name != support::RunningService::kMainService) continue;
        EXPECT_EQ(line.controls, 0x45u);
        EXPECT_EQ(line.waitHint, 30000u);
        EXPECT_EQ(line.win32Exit, 0u);
    }
    std::vector<std::string> dokan = service.Trail("DokanMounter");
    ASSERT_FALSE(dokan.empty());
    EXPECT_EQ(dokan.back(), "1/0");
    // {8, 8} once (the other service's last tree request may still be answered by a
    // change notification around it).
    const std::string stopping = servicetest::Record(MOUNTER_NOTIFY_STOPPING, 8);
    std::vector<std::string> records;
    EXPECT_TRUE(support::WaitUntil([&] {
        records = listener.Wait(0);
        return std::count(records.begin(), records.end(), stopping) > 0;
    }, std::chrono::seconds(10)));
    EXPECT_EQ(std::count(records.begin(), records.end(), stopping), 1);
    std::string log = Log();
    EXPECT_EQ(log.find("Logger is initialized\n") != std::string::npos, true) << log;
    EXPECT_NE(log.find("+CService::doStop()"), std::string::npos);
    // Nobody serves the pipes any more: none is left on the machine.
    for (const char* pipe : {"LEDRA_MOUNTER_PIPE", "DokanMounter"})
        EXPECT_FALSE(std::filesystem::exists(machine.File(std::string("pipes/") + pipe))) << pipe;
    support::ExpectFsckClean(machine.Extract(0, 2048 * 512, 8 * kMiB, "a-part.img"));
}

TEST_F(ServiceProcessTest, MachineStopEndsTheProcessAndControlsReReportWithTheCheckPoint) {
    servicetest::ServiceProcess service;
    ASSERT_TRUE(service.WaitRunning());
    // A power setting the service does not act on: a re-report with the check point
    // incremented, and nothing else.
    support::RunResult away = servicetest::Ctl({"machine", "away-mode", "0"});
    EXPECT_EQ(away.exitCode, 0) << away.err;
    // The disk list cannot change under a running service.
    EXPECT_EQ(servicetest::Ctl({"machine", "disks", machine.File("none")}).exitCode, 1);
    support::RunResult stop = servicetest::Ctl({"machine", "stop"});
    EXPECT_EQ(stop.exitCode, 0) << stop.err;
    EXPECT_EQ(service.WaitExit(), 0);
    EXPECT_EQ(service.Trail("VelmoraMounter"),
              (std::vector<std::string>{"2/0", "4/0", "4/1", "3/0", "1/0"}));
    // DokanMounter takes no power events.
    for (const std::string& step : service.Trail("DokanMounter")) EXPECT_NE(step, "4/1");
    // Without a service the control socket is not there.
    EXPECT_EQ(servicetest::Ctl({"machine", "stop"}).exitCode, 2);
}

TEST_F(ServiceProcessTest, AStopDuringTheWaitForTheDriverBuildsNothing) {
    AddExtDisk("a.img", "0x1234abcd");
    SetServiceDword(u"AutoMount", 1);
    support::WriteFile(machine.File("dokan-state"), "stopped\n");
    servicetest::ServiceProcess service;
    ASSERT_TRUE(service.WaitRunning());
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExit(), 0);
    EXPECT_EQ(service.Trail("VelmoraMounter"), kMainTrail);
    std::string log = Log();
    EXPECT_EQ(log.find("CDiskManager::createTree"), std::string::npos) << log;
}

// The version names a file of the log's folder only: anything else gives 1.0.0.
TEST(ServiceVersion, OnlyPlainVersionTextNamesTheLog) {
    support::MachineRoot root;
    ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
    EXPECT_EQ(readProductVersion(), u"1.0.0");  // no Update key
    struct Case {
        const char* version;
        const char16_t* expected;
    };
    const Case cases[] = {
        {"2.4.1", u"2.4.1"},       {"v2_rc-1", u"v2_rc-1"},    {"../../etc/x", u"1.0.0"},
        {"a/b", u"1.0.0"},         {"a\\b", u"1.0.0"},         {"1.0 beta", u"1.0.0"},
        {"\xc3\xa9t\xc3\xa9", u"1.0.0"}, {"x:y", u"1.0.0"},
    };
    for (const Case& c : cases) {
        SetVersion(c.version);
        EXPECT_EQ(readProductVersion(), c.expected) << c.version;
    }
    EXPECT_EQ(logFileName(u"2.4.1"), u"ledra_for_win 2.4.1.log");
    EXPECT_EQ(logFileName(std::u16string(400, u'7')).size(), 259u);
}

// The machine's folder holds its log, wherever the executable lies: services of two
// machines started from one folder never share a log.
TEST_F(ServiceProcessTest, AnUnsafeVersionLogsToTheDefaultNameInTheMachinesFolder) {
    support::TempDir folder;
    std::string binary = folder.File("ledra-service");
    std::filesystem::copy_file(support::BinPath("ledra-service"), binary);
    std::filesystem::permissions(binary, std::filesystem::perms::owner_all);
    SetVersion("../escaped");
    {
        servicetest::ServiceProcess service(binary);
        ASSERT_TRUE(service.WaitRunning());
        service.Signal(SIGTERM);
        EXPECT_EQ(service.WaitExit(), 0);
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"ledra-service"}));
    std::string log = support::ReadFile(machine.root() + "/ledra_for_win 1.0.0.log");
    EXPECT_NE(log.find("Logger is initialized\n"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(machine.root() + "/../ledra_for_win ../escaped.log"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/../ledra_for_win ../escaped.log"));
}

// Without a machine, or with one that is not there, nothing starts and stderr says why.
TEST(ServiceStart, WithoutItsMachineItSaysWhyAndExits) {
    const std::string binary = support::BinPath("ledra-service");
    support::RunResult unset = support::Run({"env", "-u", "LEDRA_MACHINE", "timeout", "60", binary});
    EXPECT_EQ(unset.exitCode, 1);
    EXPECT_NE(unset.err.find("LEDRA_MACHINE is not set"), std::string::npos) << unset.err;
    support::RunResult empty = support::Run({"timeout", "60", binary}, {"LEDRA_MACHINE="});
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_NE(empty.err.find("LEDRA_MACHINE is not set"), std::string::npos) << empty.err;
    support::TempDir dir;
    support::RunResult missing = support::Run({"timeout", "60", binary}, {"LEDRA_MACHINE=" + dir.File("gone")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find(dir.File("gone") + " (LEDRA_MACHINE) does not exist"), std::string::npos)
        << missing.err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("gone")));
}

// A second service on the machine sends the first nothing: it says so, on stderr and in
// the machine's log, and ends; the first runs on with its log whole.
TEST_F(ServiceProcessTest, ASecondServiceSaysSoAndLeavesTheFirstAlone) {
    AddExtDisk("a.img", "0x1234abcd");
    servicetest::NotifyListener listener;
    servicetest::ServiceProcess service;
    ASSERT_TRUE(service.WaitRunning());
    ASSERT_TRUE(WaitGroups(1));
    size_t reports = service.Reports().size();
    support::RunResult second = support::Run({"timeout", "60", support::BinPath("ledra-service")});
    EXPECT_EQ(second.exitCode, 1);
    const std::string told =
        "another ledra-service (pid " + std::to_string(service.pid()) + ") already serves the machine " +
        machine.root() + "; this one exits";
    EXPECT_EQ(second.err, "ledra-service: " + told + "\n");
    EXPECT_TRUE(service.running());
    EXPECT_EQ(ListedGroups(), 1);
    EXPECT_EQ(service.Reports().size(), reports);
    std::string log = Log();
    EXPECT_NE(log.find("Logger is initialized\n"), std::string::npos) << log;
    EXPECT_NE(log.find(told + "\n"), std::string::npos) << log;
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExit(), 0);
    EXPECT_EQ(service.Trail("VelmoraMounter"), kMainTrail);
    // What the first logged later went behind that line, never over it.
    log = Log();
    size_t line = log.find(told + "\n");
    ASSERT_NE(line, std::string::npos);
    EXPECT_NE(log.find("+CService::doStop()", line), std::string::npos);
    EXPECT_EQ(log.find('\0'), std::string::npos);
    // Only the first's own stop tells the client that it stops.
    const std::string stopping = servicetest::Record(MOUNTER_NOTIFY_STOPPING, 8);
    std::vector<std::string> records;
    EXPECT_TRUE(support::WaitUntil([&] {
        records = listener.Wait(0);
        return std::count(records.begin(), records.end(), stopping) > 0;
    }, std::chrono::seconds(10)));
    EXPECT_EQ(std::count(records.begin(), records.end(), stopping), 1);
}

// A registry file that cannot be used is named in one line of the log and kept aside; the
// service runs with every value at its default, without waiting on the file.
TEST_F(ServiceProcessTest, AnUnusableRegistryIsNamedInTheLogAndKeptAside) {
    const std::string good = support::ReadFile(machine.File("registry"));
    struct Case {
        const char* what;
        std::string text;  // the bytes, or "fifo"
        const char* fault;
    };
    const Case cases[] = {
        {"truncated", good.substr(0, good.size() / 2), "it is cut short"},
        {"empty", "", "it is empty"},
        {"corrupt", "ledra-registry 1\nkey HKLM\\%zz\nend\n", "line 2 is no key"},
        {"a FIFO", "fifo", "it is not a regular file"},
    };
    const std::string path = machine.File("registry");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path.c_str());
        if (c.text == "fifo") ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else support::WriteFile(path, c.text);
        {
            servicetest::ServiceProcess service;
            ASSERT_TRUE(service.WaitRunning());
            service.Signal(SIGTERM);
            EXPECT_EQ(service.WaitExit(), 0);
        }
        // Without its version the log has the default name.
        std::string log = support::ReadFile(machine.root() + "/ledra_for_win 1.0.0.log");
        const std::string head = "The registry file " + path + " cannot be used: " + c.fault;
        size_t at = log.find(head);
        ASSERT_NE(at, std::string::npos) << log.substr(0, 3000);
        EXPECT_EQ(log.find(head, at + 1), std::string::npos);
        std::string aside;
        for (const auto& entry : std::filesystem::directory_iterator(machine.root()))
            if (entry.path().filename().string().rfind("registry.damaged-", 0) == 0) aside = entry.path().string();
        ASSERT_FALSE(aside.empty());
        EXPECT_NE(log.find("It was renamed to " + aside + "; every value is at its default"), std::string::npos);
        if (c.text != "fifo") {
            EXPECT_EQ(support::ReadFile(aside), c.text);
        }
        ::unlink(aside.c_str());
    }
}

// A registry lock that another process keeps delays the start by a bounded wait, once,
// and says so in the log.
TEST_F(ServiceProcessTest, AHeldRegistryLockIsGivenUpWithALine) {
    AddExtDisk("a.img", "0x1234abcd");
    int held = ::open(machine.File("registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    {
        servicetest::ServiceProcess service;
        ASSERT_TRUE(service.WaitRunning());
        ASSERT_TRUE(WaitGroups(1));
        service.Signal(SIGTERM);
        EXPECT_EQ(service.WaitExit(), 0);
    }
    ::close(held);
    std::string log = Log();
    EXPECT_NE(log.find("The registry file " + machine.File("registry") + " cannot be changed: its lock " +
                       machine.File("registry.lock") + " is held by another process"),
              std::string::npos)
        << log.substr(0, 3000);
}

// A command pipe that cannot be made stops the main service, and the log says why.
TEST_F(ServiceProcessTest, APipeThatCannotBeMadeIsLoggedAndStopsTheService) {
    int held = ::open(machine.File("pipes/LEDRA_MOUNTER_PIPE.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    servicetest::ServiceProcess service;
    EXPECT_FALSE(service.started());
    ASSERT_TRUE(service.running());
    EXPECT_EQ(service.Trail("VelmoraMounter"), (std::vector<std::string>{"2/0", "3/0", "1/0"}));
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExit(), 0);
    ::close(held);
    std::string log = Log();
    EXPECT_NE(log.find("Can't create a named pipe\n"), std::string::npos) << log.substr(0, 3000);
    EXPECT_NE(log.find("The command pipe cannot be created. Error code is 231: the service stops\n"),
              std::string::npos);
}

// Groups listed by the running service ("N groups" is the list's first line).
int ListedGroups() {
    support::RunResult list = servicetest::Ctl({"list"});
    if (list.exitCode != 0) return -1;
    return std::atoi(list.out.c_str());
}

bool WaitGroups(int count) {
    return support::WaitUntil([&] { return ListedGroups() == count; }, std::chrono::seconds(30));
}

TEST_F(ServiceProcessTest, DisksAndMediaThatComeAndGoWhileItRuns) {
    AddExtDisk("a.img", "0x1234abcd");
    u32 later = AddExtDisk("b.img", "0x5678abcd");
    machine.RemoveFromList(later);
    servicetest::ServiceProcess service;
    ASSERT_TRUE(service.WaitRunning());
    ASSERT_TRUE(WaitGroups(1));

    servicetest::NotifyListener listener;
    support::RunResult attach = servicetest::Ctl({"machine", "attach", machine.Image(later)});
    ASSERT_EQ(attach.exitCode, 0) << attach.err;
    EXPECT_EQ(attach.out, "disk 1: " + machine.Image(later) + "\n");
    ASSERT_TRUE(WaitGroups(2));
    // The arrival's worker tells the client once the disk is in the tree.
    const std::string changed = servicetest::Record(MOUNTER_NOTIFY_CHANGED, 8);
    EXPECT_TRUE(support::WaitUntil([&] {
        std::vector<std::string> records = listener.Wait(0);
        return std::count(records.begin(), records.end(), changed) > 0;
    }, std::chrono::seconds(10)));

    // The medium goes: its group goes before the answer, and the drive stays registered,
    // so the next medium is read again by the same handle.
    EXPECT_EQ(servicetest::Ctl({"machine", "media-removal", "1"}).exitCode, 0);
    EXPECT_EQ(ListedGroups(), 1);
    EXPECT_EQ(servicetest::Ctl({"machine", "media-arrival", "1"}).exitCode, 0);
    ASSERT_TRUE(WaitGroups(2));

    // Detached: the group goes before the answer and the drive's registration with it.
    EXPECT_EQ(servicetest::Ctl({"machine", "detach", "1"}).exitCode, 0);
    EXPECT_EQ(ListedGroups(), 1);
    EXPECT_EQ(servicetest::Ctl({"machine", "media-arrival", "1"}).exitCode, 1);
    EXPECT_EQ(servicetest::Ctl({"machine", "detach", "1"}).exitCode, 1);  // not in the list
    EXPECT_EQ(servicetest::Ctl({"machine", "detach", "300"}).exitCode, 2);
    EXPECT_EQ(servicetest::Ctl({"machine", "attach", machine.File("missing.img")}).exitCode, 2);

    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExit(), 0);
    EXPECT_EQ(support::ReadFile(machine.File("disks")).find("b.img"), std::string::npos);
}

}  // namespace

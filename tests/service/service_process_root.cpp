// ledra-service as a process with volumes mounted on FUSE: "AutoMount" mounts at start;
// suspend and away mode unmount everything, resume mounts again (once per wake); what was
// written is on the disk when the machine sleeps, before the unmount has ended; a disk detached while
// its volume is mounted is unmounted and its group dropped, and what was written through
// the drive is on the image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/machine.h"
#include "platform/registry.h"
#include "service_machine.h"
#include "service_process.h"

using namespace platform;

namespace {

constexpr u64 kMiB = 1024 * 1024;
constexpr u64 kOffset = 2048 * 512;

class MountedService : public servicetest::ServiceMachine {
protected:
    void SetUp() override {
        ServiceMachine::SetUp();
        LEDRA_REQUIRE_ROOT();
        LEDRA_REQUIRE(support::MissingFuse());
        ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
        support::WriteFile(machine.File("dokan-state"), "running\n");
        support::TempDir content;
        support::WriteFile(content.File("hello.txt"), "hello from ext4\n");
        u32 n = machine.AddDisk("a.img", 12 * kMiB);
        machine.Sfdisk(n, "label: dos\nlabel-id: 0x0badcafe\nstart=2048, size=16384, type=83\n");
        machine.PlaceExt(n, kOffset, 8 * kMiB, {"-t", "ext4", "-L", "alpha", "-d", content.path()});
        SetServiceDword(u"AutoMount", 1);
    }

    // The drive folder that shows the volume's file, or "" when none does.
    std::string MountedFolder() {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(machine.root() + "/drives", error)) {
            std::string candidate = entry.path().string();
            if (std::filesystem::exists(candidate + "/hello.txt", error)) return candidate;
        }
        return {};
    }
    bool WaitMounted(bool mounted) {
        return support::WaitUntil([&] { return MountedFolder().empty() != mounted; }, std::chrono::seconds(30));
    }
    std::string ExecutionState() {
        std::string text = support::ReadFile(machine.File("execution-state"));
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    std::string Volume() { return machine.Extract(0, kOffset, 8 * kMiB, "alpha.fs"); }
};

TEST_F(MountedService, SuspendAndAwayModeUnmountAndResumeMountsAgain) {
    servicetest::ServiceProcess service;
    ASSERT_TRUE(service.WaitRunning());
    ASSERT_TRUE(WaitMounted(true));
    EXPECT_EQ(ExecutionState(), "0x80000041");  // away mode asked for at start
    EXPECT_EQ(support::ReadFile(MountedFolder() + "/hello.txt"), "hello from ext4\n");

    support::RunResult suspend = servicetest::Ctl({"machine", "suspend"});
    EXPECT_EQ(suspend.exitCode, 0) << suspend.out << suspend.err;
    EXPECT_TRUE(MountedFolder().empty());  // unmounted before the answer
    EXPECT_EQ(servicetest::Ctl({"machine", "resume"}).exitCode, 0);
    ASSERT_TRUE(WaitMounted(true));
    EXPECT_TRUE(support::WaitUntil([&] { return ExecutionState() == "0x80000041"; }));

    // Away mode: everything unmounted, and the request for it withdrawn so that the
    // machine may sleep.
    EXPECT_EQ(servicetest::Ctl({"machine", "away-mode", "1"}).exitCode, 0);
    EXPECT_TRUE(MountedFolder().empty());
    EXPECT_TRUE(support::WaitUntil([&] { return ExecutionState() == "0x80000000"; }));
    EXPECT_EQ(servicetest::Ctl({"machine", "resume"}).exitCode, 0);
    ASSERT_TRUE(WaitMounted(true));

    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExit(), 0);
    EXPECT_TRUE(MountedFolder().empty());
    support::ExpectFsckClean(Volume());
}

TEST_F(MountedService, ADiskDetachedWhileMountedIsUnmountedAndItsGroupDropped) {
    servicetest::ServiceProcess service;
    ASSERT_TRUE(service.WaitRunning());
    ASSERT_TRUE(WaitMounted(true));
    support::WriteFile(MountedFolder() + "/written.txt", "written through the drive\n");

    support::RunResult detach = servicetest::Ctl({"machine", "detach", "0"});
    EXPECT_EQ(detach.exitCode, 0) << detach.err;
    EXPECT_TRUE(MountedFolder().empty());
    support::RunResult list = servicetest::Ctl({"list"});
    EXPECT_EQ(list.out.rfind("0 groups\n", 0), 0u) << list.out;
    EXPECT_TRUE(service.running());

    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExit(), 0);
    std::string volume = Volume();
    support::ExpectFsckClean(volume);
    EXPECT_EQ(support::Debugfs(volume, "cat /written.txt"), "written through the drive\n");
}

// The callbacks' trace lines wait in the log's buffer: they reach the file within about
// a second with nothing else happening, the stop control still ends the process (the
// log's writer thread leaves SIGTERM to the dispatcher), and by then every callback's
// lines are in the file, each scope closed.
TEST_F(MountedService, CallbackTracesReachTheLogSoonAndAllOfThemByTheStop) {
    servicetest::ServiceProcess service;
    ASSERT_TRUE(service.WaitRunning());
    ASSERT_TRUE(WaitMounted(true));
    const std::string log = machine.File("ledra_for_win 1.0.0.log");
    EXPECT_EQ(support::ReadFile(MountedFolder() + "/hello.txt"), "hello from ext4\n");
    EXPECT_TRUE(support::WaitUntil([&] { return support::ReadFile(log).find("+MirrorReadFile()\n") != std::string::npos; },
                                   std::chrono::seconds(10)));
    support::WriteFile(MountedFolder() + "/late.txt", "just before the stop\n");

    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExit(), 0);
    std::string text = support::ReadFile(log);
    EXPECT_NE(text.find("+MirrorWriteFile()\n"), std::string::npos);
    EXPECT_NE(text.find("+CService::doStop()"), std::string::npos);
    size_t entries = 0;
    size_t exits = 0;
    for (size_t at = text.find("] +Mirror"); at != std::string::npos; at = text.find("] +Mirror", at + 1)) ++entries;
    for (size_t at = text.find("] -Mirror"); at != std::string::npos; at = text.find("] -Mirror", at + 1)) ++exits;
    EXPECT_GT(entries, 0u);
    EXPECT_EQ(entries, exits);
    support::ExpectFsckClean(Volume());
}

// Windows sleeps about two seconds after the suspend event, answered or not, and a stick
// may be pulled during the sleep. A program holds a file open, so the unmount waits for
// it longer than that: what was written is on the medium all the same when the machine
// sleeps. The wake brings two resume events and mounts once.
TEST_F(MountedService, WhatWasWrittenIsOnTheDiskWhenTheMachineSleepsAndAWakeMountsOnce) {
    servicetest::ServiceProcess service;
    ASSERT_TRUE(service.WaitRunning());
    ASSERT_TRUE(WaitMounted(true));
    const std::string text = "written before the sleep\n";
    int fd = ::open((MountedFolder() + "/open.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));

    support::RunResult suspend = servicetest::Ctl({"machine", "suspend"});
    // The medium as the machine sleeps (the volume's own write-back would come a second
    // later).
    std::string pulled = Volume();
    EXPECT_EQ(suspend.exitCode, 0) << suspend.out << suspend.err;
    EXPECT_EQ(suspend.out, "suspend: the machine slept before the services answered\n");
    EXPECT_EQ(support::Debugfs(pulled, "cat /open.txt"), text);
    ::close(fd);
    ASSERT_TRUE(WaitMounted(false));

    EXPECT_EQ(servicetest::Ctl({"machine", "resume"}).exitCode, 0);
    ASSERT_TRUE(WaitMounted(true));
    EXPECT_EQ(support::ReadFile(MountedFolder() + "/open.txt"), text);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.WaitExit(), 0);
    std::string log = service.Log();
    size_t mounts = 0;
    for (size_t at = log.find("+CDiskManager::mount()"); at != std::string::npos;
         at = log.find("+CDiskManager::mount()", at + 1))
        ++mounts;
    EXPECT_EQ(mounts, 1u) << "PBT_APMRESUMEAUTOMATIC and PBT_APMRESUMESUSPEND of one wake";
    support::ExpectFsckClean(Volume());
}

}  // namespace

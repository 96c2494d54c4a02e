// The service when things go wrong around it: a client that says nothing, a restart after
// the service was killed, a second service on the machine, a service told to be read-only,
// and what a normal start writes into the log.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "MounterPipe.h"
#include "e2e_machine.h"
#include "platform/dokancontrol.h"
#include "platform/machinecontrol.h"
#include "platform/pipes.h"
#include "support/rawpipe.h"

namespace {

using namespace e2e;

constexpr u64 kFirst = 1 * kMiB;
constexpr u64 kSecond = 17 * kMiB;
constexpr u64 kVolumeSize = 16 * kMiB;

class Robustness : public SystemTest {
protected:
    // Disk 0: an MBR disk with an ext4 "first" and a second volume "second"; a disk of
    // more than 41 MiB has free space after them.
    void MbrDisk(const char* secondFs = "ext4", u64 diskSize = 40 * kMiB) {
        ASSERT_EQ(machine.AddDisk("mbr.img", diskSize), 0u);
        machine.Sfdisk(0, "label: dos\nlabel-id: 0x5EED0002\nstart=2048, size=32768, type=83\n"
                          "start=34816, size=32768, type=83\n");
        PlaceExt(0, kFirst, kVolumeSize, {"-t", "ext4", "-L", "first"});
        PlaceExt(0, kSecond, kVolumeSize, {"-t", secondFs, "-L", "second"});
    }
    ListedVolume Volume(const std::string& label) {
        ListedVolume volume;
        EXPECT_TRUE(Find(label, &volume)) << "no volume " << label;
        return volume;
    }
    std::string Letter(const std::string& label) { return Volume(label).mountPoint.substr(0, 1); }
    // The service's log lines that carry the error mark.
    static std::vector<std::string> ErrorLines(const std::string& log) {
        std::vector<std::string> lines;
        std::istringstream in(log);
        std::string line;
        while (std::getline(in, line))
            if (line.find("#####ERROR") != std::string::npos) lines.push_back(line);
        return lines;
    }
};

// A client that connects and sends nothing, or sends and never reads its replies, holds
// neither the other clients nor the stop.
TEST_F(Robustness, ASilentClientHoldsNeitherOtherClientsNorTheStop) {
    MbrDisk();
    StartService();
    using namespace platform;
    PipeHandle silent = INVALID_PIPE_HANDLE;
    ASSERT_EQ(OpenPipe(kMounterPipeName, &silent), ERROR_SUCCESS);
    // ledractl waits two minutes for a reply: this one comes once the silent client is cut off.
    support::RunResult listed = Ctl({"list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(ParseList(listed.out).size(), 1u);
    char byte = 0;
    EXPECT_EQ(SetPipeReadTimeout(silent, 30000), ERROR_SUCCESS);
    EXPECT_EQ(ReadPipe(silent, &byte, 1, nullptr), ERROR_BROKEN_PIPE);
    ClosePipe(silent);

    // Lists asked for and never read: the replies fill the connection, which is ended.
    PipeHandle deaf = INVALID_PIPE_HANDLE;
    ASSERT_EQ(OpenPipe(kMounterPipeName, &deaf), ERROR_SUCCESS);
    MounterHeader request{};
    request.type = MOUNTER_CMD_LIST_VOLUMES;
    request.size = sizeof request;
    for (int i = 0; i < 4000; ++i)
        if (WritePipe(deaf, &request, sizeof request, nullptr) != ERROR_SUCCESS) break;
    listed = Ctl({"list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    ClosePipe(deaf);

    // The stop with a silent client connected.
    ASSERT_EQ(OpenPipe(kMounterPipeName, &silent), ERROR_SUCCESS);
    EXPECT_EQ(service->Stop(std::chrono::seconds(30)), 0) << service->Output();
    ClosePipe(silent);
    ExpectAllClean();
}

// Clients that trickle a request in empty "more" packets, on the control pipe, the
// "DokanMounter" pipe and the machine-control pipe: ledractl is served after one time-out,
// and SIGTERM ends the service in seconds, not once the clients give up.
TEST_F(Robustness, TricklingClientsHoldNeitherLedractlNorTheStop) {
    MbrDisk();
    StartService();
    support::RawPipeClient control(kMounterPipeName);
    ASSERT_TRUE(control.Connected());
    control.Trickle(std::chrono::milliseconds(100));
    auto start = std::chrono::steady_clock::now();
    support::RunResult listed = Ctl({"list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    support::RawPipeClient again(kMounterPipeName);
    support::RawPipeClient mounter(platform::kDokanMounterPipeName);
    support::RawPipeClient machineControl(platform::MachineControlPipeName());
    for (support::RawPipeClient* client : {&again, &mounter, &machineControl}) {
        ASSERT_TRUE(client->Connected());
        client->Trickle(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    start = std::chrono::steady_clock::now();
    // Before, the service was still running 132 s after SIGTERM.
    EXPECT_EQ(service->Stop(std::chrono::seconds(20)), 0) << service->Output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    ExpectAllClean();
}

// A service killed while its volumes are mounted leaves dead mounts behind; the next start
// frees those letters and mounts the volumes on their stored letters again, every time.
TEST_F(Robustness, ARestartAfterAKillGivesTheVolumesTheirLettersBack) {
    MbrDisk();
    SetServiceValue("AutoMount", 1);
    StartService();
    std::string first = Letter("first"), second = Letter("second");
    ASSERT_NE(first, "-");
    ASSERT_NE(second, "-");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        service->Signal(SIGKILL);
        EXPECT_EQ(service->WaitExit(), 128 + SIGKILL);
        struct stat st;
        EXPECT_NE(::stat(Drive(first).c_str(), &st), 0);  // a mount without its server
        StartService();
        ASSERT_TRUE(support::WaitUntil([&] { return Volume("first").mounted && Volume("second").mounted; }));
        EXPECT_EQ(Letter("first"), first);
        EXPECT_EQ(Letter("second"), second);
        EXPECT_TRUE(IsMounted(Drive(first)));
        EXPECT_TRUE(IsMounted(Drive(second)));
        EXPECT_EQ(MountsBelow(machine.root()), 2u);
        EXPECT_NE(service->Log().find("ThinOut mount point \"" + first + "\" of the gone device \\Device\\Volume{"),
                  std::string::npos);
    }
    support::WriteFile(Drive(first + "/after.txt"), "after the restarts\n");
    StopService();
    EXPECT_EQ(MountsBelow(machine.root()), 0u);
    ExpectAllClean();
    EXPECT_EQ(support::Debugfs(ExtractFs(0, kFirst), "cat /after.txt"), "after the restarts\n");
}

// The service killed while programs write to both volumes (their roots' attributes kept by
// the kernel, which then answers a stat of a dead root as if it lived): the letters take
// nothing while no volume is behind them, a dead mount detached by hand included, and the
// next start frees them all and mounts the volumes on them again.
TEST_F(Robustness, AKillWhileProgramsWriteFreesEveryLetterAtTheNextStart) {
    MbrDisk("ext2");
    SetServiceValue("AutoMount", 1);
    StartService();
    const std::string first = Letter("first"), second = Letter("second");
    ASSERT_NE(first, "-");
    ASSERT_NE(second, "-");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::atomic<bool> stop{false};
        std::atomic<int> written{0};
        std::vector<std::thread> writers;
        for (const std::string& letter : {first, second}) {
            writers.emplace_back([&, letter] {
                const std::string chunk(64 * 1024, 'w');
                // Files of 512 KiB, fsync'ed; the oldest goes so that the volume never fills.
                for (int i = 0; !stop; ++i) {
                    std::string name = Drive(letter + "/w" + std::to_string(round) + "-");
                    if (i >= 8) (void)::unlink((name + std::to_string(i - 8)).c_str());
                    int fd = ::open((name + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                    if (fd < 0) return;
                    bool whole = true;
                    for (int k = 0; k < 8 && whole; ++k)
                        whole = ::write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
                    whole = whole && ::fsync(fd) == 0;
                    ::close(fd);
                    if (!whole) return;
                    ++written;
                }
            });
        }
        EXPECT_TRUE(support::WaitUntil([&] { return written >= 6; }));
        struct stat st;
        for (const std::string& letter : {first, second}) EXPECT_EQ(::stat(Drive(letter).c_str(), &st), 0);
        service->Signal(SIGKILL);
        EXPECT_EQ(service->WaitExit(), 128 + SIGKILL);
        stop = true;
        for (std::thread& writer : writers) writer.join();

        // No volume behind a letter: nothing can be written there.
        if (round == 1) {
            // A dead mount taken away by hand leaves the letter's own folder.
            ASSERT_EQ(::umount2(Drive(second).c_str(), MNT_DETACH), 0);
            EXPECT_FALSE(IsMounted(Drive(second)));
        }
        for (const std::string& letter : {first, second}) {
            int fd = ::open(Drive(letter + "/stray.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            EXPECT_LT(fd, 0) << letter;
            if (fd >= 0) ::close(fd);
            EXPECT_NE(::mkdir(Drive(letter + "/stray").c_str(), 0755), 0) << letter;
        }

        StartService();
        ASSERT_TRUE(support::WaitUntil([&] { return Volume("first").mounted && Volume("second").mounted; }));
        EXPECT_EQ(Letter("first"), first);
        EXPECT_EQ(Letter("second"), second);
        EXPECT_TRUE(IsMounted(Drive(first)));
        EXPECT_TRUE(IsMounted(Drive(second)));
        EXPECT_EQ(MountsBelow(machine.root()), 2u);
        std::string log = service->Log();
        for (const std::string& letter : {first, second})
            EXPECT_NE(log.find("ThinOut mount point \"" + letter + "\" of the gone device \\Device\\Volume{"),
                      std::string::npos)
                << letter;
        EXPECT_EQ(log.find("Failed ThinOut"), std::string::npos);
    }
    StopService();
    EXPECT_EQ(MountsBelow(machine.root()), 0u);
    for (u64 offset : {kFirst, kSecond}) EXPECT_EQ(support::FsckBeyondLeaks(ExtractFs(0, offset)), "") << offset;
}

// A second service on the machine says so and ends; the first's volumes stay mounted and
// its stop is as always.
TEST_F(Robustness, ASecondServiceLeavesTheFirstsVolumesMounted) {
    MbrDisk();
    SetServiceValue("AutoMount", 1);
    StartService();
    ASSERT_TRUE(Volume("first").mounted);
    std::string first = Letter("first");
    size_t records = notes->Records().size();
    support::RunResult second = support::Run({"timeout", "60", support::BinPath("ledra-service")},
                                             {"LEDRA_MACHINE=" + machine.root()});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("already serves the machine " + machine.root()), std::string::npos) << second.err;
    EXPECT_TRUE(Volume("first").mounted);
    EXPECT_TRUE(Volume("second").mounted);
    EXPECT_TRUE(IsMounted(Drive(first)));
    support::WriteFile(Drive(first + "/still.txt"), "still here\n");
    EXPECT_EQ(notes->Records().size(), records);
    StopService();
    ExpectAllClean();
    EXPECT_EQ(support::Debugfs(ExtractFs(0, kFirst), "cat /still.txt"), "still here\n");
}

// "ReadOnly" set: no byte of any disk changes through a whole start, list, mount, read and
// stop; a journal that needs recovery is listed so, read with its transaction applied in
// memory, and left for a writable mount, which replays it.
TEST_F(Robustness, AReadOnlyServiceWritesNoByteOfItsDisks) {
    MbrDisk("ext3");
    // A second disk, GPT, whose ext4 volume needs recovery too.
    ASSERT_EQ(machine.AddDisk("gpt.img", 20 * kMiB), 1u);
    machine.Sgdisk(1, {"-n", "1:2048:+16M", "-t", "1:8300", "-c", "1:data"});
    PlaceExt(1, kFirst, kVolumeSize, {"-t", "ext4", "-L", "third"});

    // Each journalled volume holds a one-block file whose block has a committed
    // transaction in the journal that nobody replayed.
    struct Pending {
        u32 disk;
        u64 offset;
        std::string label;
        std::string before, after;
    };
    std::vector<Pending> pending = {{0, kSecond, "second", "", ""}, {1, kFirst, "third", "", ""}};
    for (Pending& p : pending) {
        std::string image = ExtractFs(p.disk, p.offset);
        size_t block = std::stoul(support::DumpeField(image, "Block size"));
        p.before = support::Pattern(block, 5);
        p.after = support::Pattern(block, 6);
        support::WriteFile(machine.File("before.bin"), p.before);
        support::WriteFile(machine.File("after.bin"), p.after);
        support::DebugfsWrite(image, "write " + machine.File("before.bin") + " data.bin\n");
        std::string mapped = support::Debugfs(image, "bmap /data.bin 0");
        ASSERT_GT(std::stoul(mapped), 0u) << mapped;
        support::DebugfsWrite(image, "jo\njw -b " + std::to_string(std::stoul(mapped)) + " " +
                                         machine.File("after.bin") + "\njc\n");
        ASSERT_NE(support::DumpeField(image, "Filesystem features").find("needs_recovery"), std::string::npos);
        machine.Place(p.disk, p.offset, image);
    }
    const std::vector<std::string> before = {support::ReadFile(machine.Image(0)), support::ReadFile(machine.Image(1))};

    SetServiceValue("ReadOnly", 1);
    SetServiceValue("AutoMount", 1);
    StartService();
    support::RunResult listed = Ctl({"list"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    for (const char* label : {"first", "second", "third"}) {
        SCOPED_TRACE(label);
        ListedVolume volume = Volume(label);
        ASSERT_TRUE(volume.mounted);
        std::string line;
        std::istringstream lines(listed.out);
        while (std::getline(lines, line))
            if (line.find(label) != std::string::npos) break;
        bool journalled = std::string(label) != "first";
        EXPECT_EQ(line.find("needs-recovery") != std::string::npos, journalled) << listed.out;
        std::string folder = Drive(volume.mountPoint.substr(0, 1));
        struct stat st;
        EXPECT_EQ(::stat((folder + "/lost+found").c_str(), &st), 0);
        // Read-only for every request, as the kernel's "ro" mounts are.
        struct statvfs fs;
        ASSERT_EQ(::statvfs(folder.c_str(), &fs), 0);
        EXPECT_NE(fs.f_flag & ST_RDONLY, 0u);
        EXPECT_NE(::access((folder + "/lost+found").c_str(), W_OK), 0);
        EXPECT_EQ(errno, EROFS);
        std::ofstream attempt(folder + "/new.txt");
        EXPECT_FALSE(attempt.is_open());
        EXPECT_NE(::mkdir((folder + "/dir").c_str(), 0755), 0);
    }
    for (const Pending& p : pending)
        EXPECT_TRUE(support::ReadFile(Drive(Letter(p.label) + "/data.bin")) == p.after) << p.label;
    StopService();
    EXPECT_TRUE(support::ReadFile(machine.Image(0)) == before[0]) << "the MBR disk changed";
    EXPECT_TRUE(support::ReadFile(machine.Image(1)) == before[1]) << "the GPT disk changed";

    // A writable service replays the journals on the disks.
    SetServiceValue("ReadOnly", 0);
    StartService();
    for (const Pending& p : pending) ASSERT_TRUE(Volume(p.label).mounted) << p.label;
    support::RunResult again = Ctl({"list"});
    EXPECT_EQ(again.out.find("needs-recovery"), std::string::npos) << again.out;
    StopService();
    ExpectAllClean();
    for (const Pending& p : pending)
        EXPECT_TRUE(support::Debugfs(ExtractFs(p.disk, p.offset), "cat /data.bin") == p.after) << p.label;
}

// A normal start, and the start after it with the settings stored, log no error line (the
// disk's free space is no volume to probe), and leave neither the command pipe nor a
// growing status file behind.
TEST_F(Robustness, NormalStartsLogNoErrors) {
    MbrDisk("ext4", 64 * kMiB);
    SetServiceValue("AutoMount", 1);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        StartService();
        ASSERT_TRUE(Volume("first").mounted && Volume("second").mounted);
        StopService();
        std::string log = service->Log();
        EXPECT_NE(log.find("Logger is initialized"), std::string::npos);
        EXPECT_EQ(ErrorLines(log), std::vector<std::string>{});
        EXPECT_NE(::access(machine.File("pipes/LEDRA_MOUNTER_PIPE").c_str(), F_OK), 0);
        // The status file holds this run's reports only.
        std::vector<u32> states = service->States(support::RunningService::kMainService);
        EXPECT_EQ(states, (std::vector<u32>{2, 4, 3, 1}));
    }
    ExpectAllClean();
}

}  // namespace

// "DokanMounter" on a fresh machine: mount-point requests over its pipe (letters and
// folder mount points, check, find, list, unmount), refusals, forced unmounts that must
// name their device exactly, the driver's notices, the status reports, the main service's
// tree requests and the removal of every mount point it made at its stop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CLogger.h"
#include "DokanMounter.h"
#include "MounterPipe.h"
#include "drive_device.h"
#include "platform/driveletters.h"
#include "platform/machine.h"
#include "platform/mountpoints.h"
#include "support/rawpipe.h"
#include "support/support.h"

namespace {

using namespace platform;

// Builds a request from a zeroed record, so both names end in a zero without one being written and
// unused units stay zero. Lengths are doubled because a UTF-16 unit takes two bytes. A name must
// be shorter than its field to keep that terminator.
DOKAN_CONTROL Record(u32 type, std::u16string_view mountPoint, std::u16string_view device,
                     u32 option = 0) {
    DOKAN_CONTROL record;
    std::memset(&record, 0, sizeof record);
    record.Type = type;
    std::memcpy(record.MountPoint, mountPoint.data(), mountPoint.size() * 2);
    std::memcpy(record.DeviceName, device.data(), device.size() * 2);
    record.Option = option;
    return record;
}

// Reads a fixed-size name field up to its first zero unit. A field with no zero gives back all its
// units instead of running past the end.
std::u16string Text(const char16_t* field, size_t units) {
    size_t n = 0;
    while (n < units && field[n] != 0) ++n;
    return std::u16string(field, n);
}

// The main service's pipe, as far as the tree requests go: it takes each 12-byte message.
class FakeMainPipe {
public:
    // The pipe exists before the thread starts, so a client can find it as soon as the constructor
    // returns. EXPECT is used because ASSERT returns from its function and cannot stand in a
    // constructor.
    FakeMainPipe() {
        PipeOptions options;
        EXPECT_EQ(CreateNamedPipe(kMounterPipeName, options, &m_Pipe), ERROR_SUCCESS);
        m_Thread = std::thread([this] {
            // One connection carries one message; the server then disconnects and waits for the
            // next client. A client that leaves without writing adds nothing to actions.
            while (ConnectNamedPipe(m_Pipe) == ERROR_SUCCESS) {
                u8 message[64] = {};
                u32 read = 0;
                if (ReadPipe(m_Pipe, message, sizeof message, &read) == ERROR_SUCCESS && read > 0)
                    actions.push_back(std::string(reinterpret_cast<char*>(message), read));
                (void)DisconnectNamedPipe(m_Pipe);
                // Looked at only after a connection has been served, so setting the flag alone
                // does not end the loop; Finish has to connect as well.
                if (m_Done) break;
            }
        });
    }
    ~FakeMainPipe() { Finish(); }
    // Ends the server; the messages that came before are in actions.
    void Finish() {
        // The first call joins the thread, so a second one, from the destructor after a test
        // called Finish itself, returns here.
        if (!m_Thread.joinable()) return;
        // Set before the connection below, so the thread that this connection wakes already sees
        // the flag and leaves its loop.
        m_Done = true;
        PipeHandle self = INVALID_PIPE_HANDLE;
        // Connects and closes without a message, just to release the thread from ConnectNamedPipe.
        if (OpenPipe(kMounterPipeName, &self) == ERROR_SUCCESS) ClosePipe(self);
        // Joined before the pipe is closed, as the thread uses the handle until its last
        // disconnect.
        m_Thread.join();
        ClosePipe(m_Pipe);
    }
    // Filled by the server thread without a lock, so a test may read it only after Finish has
    // joined that thread.
    std::vector<std::string> actions;

private:
    PipeHandle m_Pipe = INVALID_PIPE_HANDLE;
    std::atomic<bool> m_Done{false};
    std::thread m_Thread;
};

// Gives the bytes the service is expected to send. The record is zeroed first so that a byte no
// field covers cannot make the comparison fail. Action 1 is the request at the start and 0 the one
// at the stop.
std::string TreeRequest(u32 action) {
    MounterTreeRequest request;
    std::memset(&request, 0, sizeof request);
    request.header.type = MOUNTER_CMD_TREE;
    request.header.size = 12;
    request.action = action;
    return std::string(reinterpret_cast<char*>(&request), sizeof request);
}

// Runs the real service inside the test process: a thread blocks in the dispatcher while the test
// talks to the service's pipes as a client. SetUp brings up the machine, the log capture and the
// main service's pipe before the service, and TearDown takes them away after it.
class DokanMounterService : public ::testing::Test {
protected:
    void SetUp() override {
        // Name lookup before "::" ignores objects, so this reaches the namespace machine although
        // the fixture has a member of the same name.
        ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
        CLogger::instance()->setMasks(0, LOG_B_ERROR | LOG_B_SERVICE);
        CLogger::instance()->setOutput(&log);
        // Created before the dispatcher starts, because the service sends its first tree request
        // while it comes up and the last test expects to find it.
        main = std::make_unique<FakeMainPipe>();
        // StartServiceCtrlDispatcher returns only when its service has stopped, so it needs a
        // thread of its own.
        m_Dispatcher = std::thread([this] {
            static const SERVICE_TABLE_ENTRYW table[] = {
                {DokanMounter::kServiceName, DokanMounter::serviceMain}, {nullptr, nullptr}};
            dispatched = StartServiceCtrlDispatcher(table);
        });
        // The dispatcher starts the service asynchronously. Waiting up to 10 seconds for each pipe
        // keeps a test's first request from arriving before there is a server.
        ASSERT_EQ(WaitNamedPipe(kDokanMounterPipeName, 10000), ERROR_SUCCESS);
        ASSERT_EQ(WaitNamedPipe(kDokanControlPipeName, 10000), ERROR_SUCCESS);
    }
    void TearDown() override {
        // The service stops first: it still sends a tree request to the main pipe and writes log
        // lines on its way out. The capture is detached before the fixture destroys it.
        Stop();
        main.reset();
        CLogger::instance()->setOutput(nullptr);
        CLogger::instance()->setMasks(0, 0);
    }
    void Stop() {
        // Lets a test stop the service itself; TearDown then finds the thread joined and sends no
        // second stop.
        if (!m_Dispatcher.joinable()) return;
        EXPECT_EQ(ControlService(DokanMounter::kServiceName, SERVICE_CONTROL_STOP), ERROR_SUCCESS);
        // The join also makes the dispatcher's result readable here without a lock.
        m_Dispatcher.join();
        EXPECT_EQ(dispatched, ERROR_SUCCESS);
    }
    // Sends one record over a connection of its own and returns the record that comes back. The
    // service must answer with a whole record, for a refused request too.
    DOKAN_CONTROL Ask(DOKAN_CONTROL record) {
        PipeHandle pipe = INVALID_PIPE_HANDLE;
        EXPECT_EQ(OpenPipe(kDokanMounterPipeName, &pipe), ERROR_SUCCESS);
        EXPECT_EQ(WritePipe(pipe, &record, sizeof record, nullptr), ERROR_SUCCESS);
        DOKAN_CONTROL answer;
        // Filled with a pattern other than zero, so a Status of 0 or an empty name has to come
        // from the service and not from this buffer.
        std::memset(&answer, 0xEE, sizeof answer);
        u32 read = 0;
        EXPECT_EQ(ReadPipe(pipe, &answer, sizeof answer, &read), ERROR_SUCCESS);
        EXPECT_EQ(read, sizeof answer);
        ClosePipe(pipe);
        return answer;
    }
    // Lists by index, carried in the option field, until an index is refused. With two entries,
    // indexes 0 and 1 answer 1 and index 2 does not, so the result is 2.
    u32 EntryCount() {
        for (u32 i = 0;; ++i)
            if (Ask(Record(DOKAN_CONTROL_LIST, u"", u"", i)).Status != 1) return i;
    }
    // Asks until the list has count entries (a notice is served between requests).
    bool WaitForEntries(u32 count) {
        // There is no sleep between attempts: each EntryCount makes at least one round trip
        // through the service, which paces the loop.
        for (int attempt = 0; attempt < 100; ++attempt)
            if (EntryCount() == count) return true;
        return false;
    }
    // Gives an empty string for a letter that has no device, so a test can compare in one step.
    std::u16string DosTarget(char16_t letter) {
        std::u16string target;
        return QueryDosDevice(letter, &target) == ERROR_SUCCESS ? target : u"";
    }

    // Declared first, so it is destroyed after the other members.
    support::MachineRoot machine;
    drivetest::CCapture log;
    std::unique_ptr<FakeMainPipe> main;
    // Starts as a failure code, so a dispatcher that never returned cannot pass for one that
    // succeeded.
    u32 dispatched = 1;

private:
    std::thread m_Dispatcher;
};

TEST_F(DokanMounterService, LettersAreMountedListedFoundAndUnmounted) {
    // The letter is given here in lower case without a colon and below as "f:\". Both are listed
    // in one form, "E:\" and "F:\".
    DOKAN_CONTROL answer = Ask(Record(DOKAN_CONTROL_MOUNT, u"e", u"\\Volume{1}"));
    EXPECT_EQ(answer.Status, 1u);
    EXPECT_EQ(DosTarget(u'E'), u"\\Device\\Volume{1}");
    answer = Ask(Record(DOKAN_CONTROL_MOUNT, u"f:\\", u"\\Volume{2}"));
    EXPECT_EQ(answer.Status, 1u);

    answer = Ask(Record(DOKAN_CONTROL_LIST, u"", u"", 0));
    EXPECT_EQ(answer.Status, 1u);
    EXPECT_EQ(Text(answer.MountPoint, 260), u"E:\\");
    EXPECT_EQ(Text(answer.DeviceName, 64), u"\\Volume{1}");
    answer = Ask(Record(DOKAN_CONTROL_LIST, u"", u"", 1));
    EXPECT_EQ(Text(answer.MountPoint, 260), u"F:\\");
    // Two entries fill indexes 0 and 1, so index 2 is the first one refused.
    EXPECT_EQ(Ask(Record(DOKAN_CONTROL_LIST, u"", u"", 2)).Status, 0u);

    answer = Ask(Record(DOKAN_CONTROL_FIND, u"", u"\\Volume{2}"));
    EXPECT_EQ(answer.Status, 1u);
    EXPECT_EQ(Text(answer.MountPoint, 260), u"F:\\");
    // The mount point is matched by its letter and not by its text: "e:" finds the entry listed as
    // "E:\".
    answer = Ask(Record(DOKAN_CONTROL_FIND, u"e:", u""));
    EXPECT_EQ(Text(answer.DeviceName, 64), u"\\Volume{1}");
    EXPECT_EQ(Ask(Record(DOKAN_CONTROL_FIND, u"", u"\\Volume")).Status, 0u);  // no substring
    // With neither name given, a find matches nothing even though two entries exist.
    EXPECT_EQ(Ask(Record(DOKAN_CONTROL_FIND, u"", u"")).Status, 0u);
    EXPECT_EQ(Ask(Record(DOKAN_CONTROL_CHECK, u"", u"")).Status, 0u);
    // A type the service does not know is still answered, with status 0, and leaves the log line
    // checked at the end.
    EXPECT_EQ(Ask(Record(9, u"", u"")).Status, 0u);

    answer = Ask(Record(DOKAN_CONTROL_UNMOUNT, u"E:", u""));
    EXPECT_EQ(answer.Status, 1u);
    // The request named no device; the answer fills it in from the entry that was removed.
    EXPECT_EQ(Text(answer.DeviceName, 64), u"\\Volume{1}");
    EXPECT_EQ(GetDriveType(u'E'), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(EntryCount(), 1u);
    // A mount point with another device's name does not take that entry.
    EXPECT_EQ(Ask(Record(DOKAN_CONTROL_UNMOUNT, u"F:\\", u"\\Volume{1}")).Status, 0u);
    EXPECT_EQ(GetDriveType(u'F'), DRIVE_FIXED);
    // The device name alone is enough to find and remove the remaining entry.
    EXPECT_EQ(Ask(Record(DOKAN_CONTROL_UNMOUNT, u"", u"\\Volume{2}")).Status, 1u);
    EXPECT_EQ(EntryCount(), 0u);
    EXPECT_NE(log.text.find("DokanControl UnknownType 9\n"), std::string::npos);
}

TEST_F(DokanMounterService, ASilentClientDoesNotHoldTheService) {
    PipeHandle silent = INVALID_PIPE_HANDLE;
    ASSERT_EQ(OpenPipe(kDokanMounterPipeName, &silent), ERROR_SUCCESS);
    // Served once the silent client's time is up.
    EXPECT_EQ(Ask(Record(DOKAN_CONTROL_MOUNT, u"E", u"\\Volume{8}")).Status, 1u);
    // Closed only after the other request was answered, so the service had to give up on this
    // client by itself.
    ClosePipe(silent);
    EXPECT_EQ(EntryCount(), 1u);
}

// A client that trickles its request in empty packets has one time-out for the whole; the
// stop ends a request being read at once.
TEST_F(DokanMounterService, ATricklingClientHoldsNeitherTheServiceNorItsStop) {
    {
        // In a scope of its own, so this client is gone before the second half connects another.
        support::RawPipeClient trickler(kDokanMounterPipeName);
        ASSERT_TRUE(trickler.Connected());
        trickler.Trickle(std::chrono::milliseconds(50));
        EXPECT_EQ(Ask(Record(DOKAN_CONTROL_MOUNT, u"E", u"\\Volume{8}")).Status, 1u);
    }
    support::RawPipeClient trickler(kDokanMounterPipeName);
    ASSERT_TRUE(trickler.Connected());
    trickler.Trickle(std::chrono::milliseconds(50));
    // At one packet every 50 ms, 200 ms lets about four arrive, so the stop meets a request that
    // is being read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(DokanMounterService, MountsThatCannotBeMadeAreRefused) {
    // A letter someone else defined: the service must neither take it nor change it.
    ASSERT_EQ(DefineDosDevice(u'G', u"\\Device\\Someone"), ERROR_SUCCESS);
    DOKAN_CONTROL unterminated = Record(DOKAN_CONTROL_MOUNT, u"", u"\\Volume{3}");
    // Fills every unit of both fields, leaving no terminator, to show that the service stays
    // within the fields.
    for (auto& unit : unterminated.MountPoint) unit = u'E';
    for (auto& unit : unterminated.DeviceName) unit = u'x';
    struct Case {
        DOKAN_CONTROL record;
        // The text the log must hold for this case, or null when the log is not checked.
        const char* line;
    } cases[] = {
        {Record(DOKAN_CONTROL_MOUNT, u"C:", u"\\Volume{3}"), "C: is alredy used"},
        {Record(DOKAN_CONTROL_MOUNT, u"g:\\", u"\\Volume{3}"), "g: is alredy used"},
        {Record(DOKAN_CONTROL_MOUNT, u"1", u"\\Volume{3}"), nullptr},
        {Record(DOKAN_CONTROL_MOUNT, u"H", u""), nullptr},
        {Record(DOKAN_CONTROL_MOUNT, u"H:x", u"\\Volume{3}"), nullptr},
        {Record(DOKAN_CONTROL_MOUNT, u"", u"\\Volume{3}"), nullptr},
        {Record(DOKAN_CONTROL_MOUNT, u"C:\\missing", u"\\Volume{3}"), "CreateFile failed"},
        {unterminated, "CreateFile failed"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so a line found below cannot be left from an earlier one.
        log.text.clear();
        EXPECT_EQ(Ask(c.record).Status, 0u) << Text(c.record.MountPoint, 260).size();
        if (c.line != nullptr) {
            EXPECT_NE(log.text.find(c.line), std::string::npos) << log.text;
        }
    }
    // H appeared in two refused requests and still has no device. "1" is no drive letter, so its
    // type is unknown and not merely absent.
    EXPECT_EQ(GetDriveType(u'H'), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(GetDriveType(u'1'), DRIVE_UNKNOWN);
    EXPECT_EQ(DosTarget(u'G'), u"\\Device\\Someone");
    EXPECT_EQ(EntryCount(), 0u);
}

TEST_F(DokanMounterService, FolderMountPointsAreSetOnEmptyFoldersAndRemoved) {
    std::string folder = machine.File("drives/C/mnt");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(machine.File("drives/C/full").c_str(), 0755), 0);
    // One file makes this folder unfit as a mount point, while the empty one beside it is
    // accepted.
    support::WriteFile(machine.File("drives/C/full/file"), "x");

    EXPECT_EQ(Ask(Record(DOKAN_CONTROL_MOUNT, u"C:\\full", u"\\Volume{4}")).Status, 0u);
    EXPECT_EQ(Ask(Record(DOKAN_CONTROL_MOUNT, u"C:\\mnt", u"\\Volume{4}")).Status, 1u);
    std::u16string target;
    ASSERT_EQ(QueryVolumeMountPoint(u"C:\\mnt", &target), ERROR_SUCCESS);
    EXPECT_EQ(target, u"\\??\\Volume{4}\\");
    DOKAN_CONTROL answer = Ask(Record(DOKAN_CONTROL_LIST, u"", u"", 0));
    EXPECT_EQ(Text(answer.MountPoint, 260), u"C:\\mnt");  // kept as it was given
    EXPECT_NE(log.text.find("CreateMountPoint C:\\mnt -> \\??\\Volume{4}\\ success\n"),
              std::string::npos);

    EXPECT_EQ(Ask(Record(DOKAN_CONTROL_UNMOUNT, u"", u"\\Volume{4}")).Status, 1u);
    // The folder is no longer a reparse point, so the link was removed along with the entry.
    EXPECT_EQ(QueryVolumeMountPoint(u"C:\\mnt", &target), ERROR_NOT_A_REPARSE_POINT);
    EXPECT_NE(log.text.find("DeleteMountPoint C:\\mnt success\n"), std::string::npos);
}

TEST_F(DokanMounterService, AForcedUnmountTakesOnlyAMountPointOfTheNamedDevice) {
    // These mount points are made directly and not through the service, so it has no entry for
    // them and must look at the targets themselves.
    ASSERT_EQ(DefineDosDevice(u'G', u"\\Device\\Volume{9}"), ERROR_SUCCESS);
    ASSERT_EQ(DefineDosDevice(u'H', u"\\Device\\Other"), ERROR_SUCCESS);
    ASSERT_EQ(::mkdir(machine.File("drives/C/other").c_str(), 0755), 0);
    ASSERT_EQ(SetVolumeMountPoint(u"C:\\other", u"\\??\\Other\\"), ERROR_SUCCESS);
    struct Case {
        DOKAN_CONTROL record;
        u32 status;
    } cases[] = {
        {Record(DOKAN_CONTROL_UNMOUNT, u"", u"\\Volume", 1), 0},       // a part of the name
        {Record(DOKAN_CONTROL_UNMOUNT, u"", u"\\Volume{9}", 0), 0},    // not forced
        {Record(DOKAN_CONTROL_UNMOUNT, u"G:", u"", 1), 0},             // no device named
        {Record(DOKAN_CONTROL_UNMOUNT, u"H:", u"\\Volume{9}", 1), 0},  // another device's
        {Record(DOKAN_CONTROL_UNMOUNT, u"C:\\other", u"\\Volume{9}", 1), 0},
        {Record(DOKAN_CONTROL_UNMOUNT, u"C:", u"\\Device\\LedraDriveC", 1), 0},
    };
    // The status alone would not show a mount point removed by mistake, so the targets are read
    // again after the loop.
    for (const Case& c : cases) EXPECT_EQ(Ask(c.record).Status, c.status);
    EXPECT_EQ(DosTarget(u'G'), u"\\Device\\Volume{9}");
    EXPECT_EQ(DosTarget(u'H'), u"\\Device\\Other");
    EXPECT_EQ(GetDriveType(u'C'), DRIVE_FIXED);
    std::u16string target;
    EXPECT_EQ(QueryVolumeMountPoint(u"C:\\other", &target), ERROR_SUCCESS);

    // The exact name finds the letter even without an entry.
    DOKAN_CONTROL answer = Ask(Record(DOKAN_CONTROL_UNMOUNT, u"", u"\\Volume{9}", 1));
    EXPECT_EQ(answer.Status, 1u);
    // Found through the device and not through an entry, the letter comes back as "G:", without
    // the backslash that entries carry.
    EXPECT_EQ(Text(answer.MountPoint, 260), u"G:");
    EXPECT_EQ(GetDriveType(u'G'), DRIVE_NO_ROOT_DIR);
    EXPECT_NE(log.text.find("DokanControl MountEntry not found. Try unmount 'G:' force: 1\n"),
              std::string::npos);
}

TEST_F(DokanMounterService, DriverNoticesUnmountTheirDevice) {
    ASSERT_EQ(Ask(Record(DOKAN_CONTROL_MOUNT, u"E", u"\\Volume{5}")).Status, 1u);
    ASSERT_EQ(Ask(Record(DOKAN_CONTROL_MOUNT, u"F", u"\\Volume{6}")).Status, 1u);

    // A notice of another length unmounts nothing.
    PipeHandle pipe = INVALID_PIPE_HANDLE;
    ASSERT_EQ(OpenPipe(kDokanControlPipeName, &pipe), ERROR_SUCCESS);
    // A hundred zero bytes, which is not the length of a notice.
    u8 shortNotice[100] = {};
    ASSERT_EQ(WritePipe(pipe, shortNotice, sizeof shortNotice, nullptr), ERROR_SUCCESS);
    ClosePipe(pipe);
    // The notice is handled at some later moment, so harmless check requests are sent until its
    // log line shows up, at most 100 of them.
    for (int attempt = 0; attempt < 100 && log.text.find("DokanMounter: Unmount error\n") ==
                                               std::string::npos;
         ++attempt)
        (void)Ask(Record(DOKAN_CONTROL_CHECK, u"", u""));
    EXPECT_NE(log.text.find("DokanMounter: Unmount error\n"), std::string::npos);
    EXPECT_EQ(EntryCount(), 2u);

    // Each notice is served once, and the wait is armed again for the next one.
    ASSERT_EQ(PostDokanUnmountNotice(u"\\Volume{5}", 0), ERROR_SUCCESS);
    ASSERT_TRUE(WaitForEntries(1));
    EXPECT_EQ(GetDriveType(u'E'), DRIVE_NO_ROOT_DIR);
    ASSERT_EQ(PostDokanUnmountNotice(u"\\Volume{6}", 0), ERROR_SUCCESS);
    ASSERT_TRUE(WaitForEntries(0));
    EXPECT_EQ(GetDriveType(u'F'), DRIVE_NO_ROOT_DIR);
    // The letter freed by a notice can be mounted again for another device.
    EXPECT_EQ(Ask(Record(DOKAN_CONTROL_MOUNT, u"E", u"\\Volume{7}")).Status, 1u);
}

TEST_F(DokanMounterService, StopRemovesEveryMountPointItMadeAndReportsInOrder) {
    ASSERT_EQ(::mkdir(machine.File("drives/C/mnt").c_str(), 0755), 0);
    ASSERT_EQ(Ask(Record(DOKAN_CONTROL_MOUNT, u"E:", u"\\Volume{1}")).Status, 1u);
    ASSERT_EQ(Ask(Record(DOKAN_CONTROL_MOUNT, u"C:\\mnt", u"\\Volume{2}")).Status, 1u);
    ASSERT_EQ(DefineDosDevice(u'G', u"\\Device\\Someone"), ERROR_SUCCESS);
    std::vector<std::u16string> released;
    // Just the first volume has a device behind it. Releasing the second therefore fails with code
    // 2, and the log line for that is checked below.
    RegisterDokanDevice(u"\\Volume{1}", [&] { released.push_back(u"\\Volume{1}"); });
    // Makes the service report its state once more, which is the second SERVICE_RUNNING in the
    // expected list.
    EXPECT_EQ(ControlService(DokanMounter::kServiceName, SERVICE_CONTROL_INTERROGATE), ERROR_SUCCESS);
    Stop();
    // The callback refers to the local vector, so it is taken out before the vector goes away.
    UnregisterDokanDevice(u"\\Volume{1}");

    EXPECT_EQ(GetDriveType(u'E'), DRIVE_NO_ROOT_DIR);
    std::u16string target;
    EXPECT_EQ(QueryVolumeMountPoint(u"C:\\mnt", &target), ERROR_NOT_A_REPARSE_POINT);
    EXPECT_EQ(DosTarget(u'G'), u"\\Device\\Someone");  // not one of its own
    EXPECT_EQ(released, std::vector<std::u16string>{u"\\Volume{1}"});
    EXPECT_NE(log.text.find("Dokan Error: Failed to open \\\\.\\Volume{2} with code 2\n"),
              std::string::npos);
    EXPECT_NE(log.text.find("DokanMounter: stop mounter service\n"), std::string::npos);

    struct Expected {
        u32 state;
        u32 checkPoint;
        u32 waitHint;
    } expected[] = {{SERVICE_START_PENDING, 1, 30000}, {SERVICE_RUNNING, 0, 0},
                    {SERVICE_RUNNING, 0, 0}, {SERVICE_STOP_PENDING, 0, 50000},
                    {SERVICE_STOPPED, 0, 0}};
    auto reports = ServiceStatusReports(DokanMounter::kServiceName);
    // Checked with ASSERT because the loop indexes expected by the number of reports.
    ASSERT_EQ(reports.size(), std::size(expected));
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].dwCurrentState, expected[i].state) << i;
        EXPECT_EQ(reports[i].dwCheckPoint, expected[i].checkPoint) << i;
        EXPECT_EQ(reports[i].dwWaitHint, expected[i].waitHint) << i;
        EXPECT_EQ(reports[i].dwServiceType, SERVICE_WIN32_SHARE_PROCESS);
        EXPECT_EQ(reports[i].dwControlsAccepted, SERVICE_ACCEPT_STOP);
    }
    EXPECT_NE(support::ReadFile(machine.File("service-status")).find("DokanMounter 1 0 0 1 0 0\n"),
              std::string::npos);
}

TEST_F(DokanMounterService, TheMainServiceIsAskedToBuildAndToClearItsTree) {
    // The clearing request is sent during the stop, so the pipe server may end only afterwards.
    // The comparison then demands exactly two messages, in this order.
    Stop();
    main->Finish();
    EXPECT_EQ(main->actions, (std::vector<std::string>{TreeRequest(1), TreeRequest(0)}));
}

}  // namespace

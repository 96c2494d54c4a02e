// ledractl against a command server whose handlers record the requests and answer with
// chosen replies: every command's request fields, the readable replies (the list as a
// table of groups and volumes), exit codes, and the machine's registry and disk list.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CNotifyServer.h"
#include "RegistryHelpers.h"
#include "platform/machine.h"
#include "platform/physicaldrives.h"
#include "support/support.h"

using namespace platform;

namespace {

// Runs the ledractl program as a child process against a CServer living in the test process, then
// checks its output, its exit code and the requests that arrived. The server thread calls the
// handlers, which store each request in gRequests and answer from gStatus or gListReply. A test
// therefore sets those two before it starts a command, and looks at the requests once the command
// has ended. The fixture resets this shared state before each server starts. The last test needs
// no server: it reads back the registry value and disk list that ledractl wrote.
std::mutex gLock;
// In order of arrival. Tests index it by the order of their commands, which works because Ctl
// returns a command's exit code before the next one starts.
std::vector<MounterRequest> gRequests;
// Handlers read this and gStatus without gLock, so change them only while no command is running.
std::vector<u8> gListReply;
u32 gStatus = 0;

void record(const MounterRequest* request) {
    std::lock_guard<std::mutex> hold(gLock);
    // Stores a copy, so the tests don't depend on how long the handler's pointer stays valid.
    gRequests.push_back(*request);
}

void reply(PipeHandle pipe, u32 code, u32 status) {
    MounterReply answer;
    answer.type = code;
    // The status travels in the header's size member, not a length. With gStatus at
    // MOUNTER_STATUS_BAD_LETTER, ledractl prints "status 3".
    answer.size = status;
    (void)WritePipe(pipe, &answer, sizeof answer, nullptr);
}

void onMount(PipeHandle pipe, const MounterRequest* request) {
    record(request);
    reply(pipe, MOUNTER_REPLY_MOUNT, gStatus);
}
void onUnmount(PipeHandle pipe, const MounterRequest* request) {
    record(request);
    reply(pipe, MOUNTER_REPLY_UNMOUNT, gStatus);
}
// Sends the prepared bytes as they are, header included, so a test can shorten gListReply to
// imitate a broken reply.
void onList(PipeHandle pipe, const MounterRequest* request) {
    record(request);
    (void)WritePipe(pipe, gListReply.data(), static_cast<u32>(gListReply.size()), nullptr);
}
void onLogging(PipeHandle pipe, const MounterRequest* request) {
    record(request);
    // Answers 0 whatever gStatus holds, unlike the mount, unmount and refresh handlers.
    reply(pipe, MOUNTER_REPLY_LOGGING, 0);
}
void onRefresh(PipeHandle pipe, const MounterRequest* request) {
    record(request);
    reply(pipe, MOUNTER_REPLY_REFRESH, gStatus);
}
// Gives the same answer to a query and to a change. Only the query's output shows these numbers; a
// change prints "owner: set".
void onOwner(PipeHandle pipe, const MounterRequest* request) {
    record(request);
    MounterOwnerModeReply answer{};
    answer.header.type = MOUNTER_REPLY_OWNER_MODE;
    answer.uid = 1000;
    answer.gid = 100;
    answer.mode = 0644;
    (void)WritePipe(pipe, &answer, sizeof answer, nullptr);
}
// Sends no reply at all, which is why the commands bound to it print "done" and no status.
void onSilent(PipeHandle, const MounterRequest* request) { record(request); }

// Only the first group and the last byte vary: Guid(0x1234ABCD, 5) is
// {1234ABCD-2222-3333-4444-555555555505} in text.
GUID Guid(u32 d1, u8 last) { return GUID{d1, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, last}}; }

// A list reply of two groups: an MBR disk with two volumes, an LVM group with one.
std::vector<u8> SampleList() {
    // Room for a 16-byte head, two disks of 32 bytes and three volumes of 1600, then 1600 spare
    // zero bytes: 6480 in all. A reader has to stop by the counts, not by the length.
    std::vector<u8> bytes(16 + 2 * 32 + 3 * 1600 + 1600, 0);
    VolumeListHeader head{};
    head.diskCount = 2;
    std::memcpy(bytes.data(), &head, sizeof head);
    // Both lambdas write at this offset and advance it, so the order of the calls below is the
    // layout: each disk record, then its volumes.
    size_t at = sizeof head;
    // The volumes argument must equal the number of volume() calls that follow, or the reader
    // would take a volume's bytes for the next group.
    auto disk = [&](const GUID& id, u16 kind, u16 number, u32 volumes) {
        DiskDescription record{};
        record.groupId.set(id);
        record.kind = kind;
        record.diskNumber = number;
        record.volumeCount = volumes;
        std::memcpy(bytes.data() + at, &record, sizeof record);
        at += sizeof record;
    };
    auto volume = [&](const GUID& id, u64 size, u16 part, u16 fs, u32 flags, bool mounted,
                      const std::u16string& point, const std::u16string& label) {
        VolumeDescription record{};
        record.size = size;
        record.volumeId.set(id);
        record.partitionNumber = part;
        record.fileSystemKind = fs;
        record.flags = flags;
        record.mounted = mounted ? 1 : 0;
        record.readOnly = mounted ? 0 : 1;
        setWideField(record.mountPoint, point);
        setWideField(record.label, label);
        std::memcpy(bytes.data() + at, &record, sizeof record);
        at += sizeof record;
    };
    disk(Guid(0x1234ABCD, 0), MOUNTER_LIST_KIND_MBR, 3, 2);
    volume(Guid(0x1234ABCD, 1), 8388608, 1, MOUNTER_FS_KIND_EXT4, 0, true, u"E:\\", u"daten");
    // The empty mount point and label cover the "-" placeholder in the table.
    volume(Guid(0x1234ABCD, 5), 4194304, 5, MOUNTER_FS_KIND_EXT2, MOUNTER_VOLUME_FLAG_NEEDS_RECOVERY, false, u"",
           u"");
    // The disk number of an LVM group is not printed: its expected heading goes from "LVM"
    // straight to the volume count.
    disk(Guid(0xAAAA0000, 9), MOUNTER_LIST_KIND_LVM, 0, 1);
    volume(Guid(0xBBBB0000, 7), 12582912, 1, MOUNTER_FS_KIND_EXT3, 0, false, u"F:\\logs", u"lv\u00e9");
    return bytes;
}

class Ledractl : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
        {
            // The block releases the lock before the server starts, since the handlers take the
            // same one.
            std::lock_guard<std::mutex> hold(gLock);
            gRequests.clear();
        }
        gStatus = 0;
        gListReply = SampleList();
        CommandCallbacks callbacks;
        callbacks.handlers[MOUNTER_CMD_MOUNT] = onMount;
        callbacks.handlers[MOUNTER_CMD_UNMOUNT] = onUnmount;
        callbacks.handlers[MOUNTER_CMD_LIST_VOLUMES] = onList;
        callbacks.handlers[MOUNTER_CMD_SET_LOGGING] = onLogging;
        callbacks.handlers[MOUNTER_CMD_REFRESH_VOLUME] = onRefresh;
        callbacks.handlers[MOUNTER_CMD_OWNER_MODE] = onOwner;
        callbacks.handlers[MOUNTER_CMD_TREE] = onSilent;
        callbacks.handlers[MOUNTER_CMD_MOUNT_UNMOUNTED] = onSilent;
        // The pipe is created here, before the thread starts, so a failure stops the test and
        // run() has a pipe to serve.
        ASSERT_TRUE(server.create(kMounterPipeName, callbacks));
        thread = std::thread([this] { server.run(); });
    }
    void TearDown() override {
        // Must come before the join, which waits for run() to return. The join in turn must
        // precede the fixture's destruction, because the thread uses its server.
        server.shutDown();
        thread.join();
    }
    // Runs one command to its end. The environment variable points the child at this test's
    // machine root, where it finds the same pipe as the server.
    support::RunResult Ctl(std::vector<std::string> args) {
        args.insert(args.begin(), support::BinPath("ledractl"));
        return support::Run(args, {"LEDRA_MACHINE=" + machine.path()});
    }
    std::vector<MounterRequest> Requests() {
        // Returns a copy made under the lock, so tests can index it freely.
        std::lock_guard<std::mutex> hold(gLock);
        return gRequests;
    }
    support::MachineRoot machine;
    CServer server;
    std::thread thread;
};

}  // namespace

TEST_F(Ledractl, ListPrintsGroupsAndVolumesAsTable) {
    support::RunResult r = Ctl({"list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string& out = r.out;
    EXPECT_NE(out.find("2 groups"), std::string::npos) << out;
    EXPECT_NE(out.find("group {1234ABCD-2222-3333-4444-555555555500}  MBR  disk 3  2 volumes"), std::string::npos)
        << out;
    // The newline right after "volume" proves the singular form, which "1 volumes" would fail.
    EXPECT_NE(out.find("group {AAAA0000-2222-3333-4444-555555555509}  LVM  1 volume\n"), std::string::npos) << out;
    // One row per volume, with its fields in their columns.
    auto row = [&out](const std::string& id) {
        size_t at = out.find(id);
        EXPECT_NE(at, std::string::npos) << id << "\n" << out;
        if (at == std::string::npos) return std::string();
        // If the id stands on the first line, rfind returns npos and adding 1 wraps to 0, the
        // start of the text.
        size_t start = out.rfind('\n', at) + 1;
        return out.substr(start, out.find('\n', at) - start);
    };
    std::string first = row("{1234ABCD-2222-3333-4444-555555555501}");
    // The spaces on both sides keep " 1 " from matching a digit inside another number. The label
    // ends the row, so it has only a leading space.
    for (const char* field : {" 1 ", " 8388608 ", " ext4 ", " yes ", " E:\\ ", " daten"})
        EXPECT_NE(first.find(field), std::string::npos) << field << " in: " << first;
    std::string second = row("{1234ABCD-2222-3333-4444-555555555505}");
    for (const char* field : {" 5 ", " 4194304 ", " ext2 ", " needs-recovery ", " - "})
        EXPECT_NE(second.find(field), std::string::npos) << field << " in: " << second;
    std::string third = row("{BBBB0000-2222-3333-4444-555555555507}");
    for (const char* field : {" 12582912 ", " ext3 ", " F:\\logs ", " lv\xc3\xa9"})
        EXPECT_NE(third.find(field), std::string::npos) << field << " in: " << third;
}

TEST_F(Ledractl, ListReplyCutShortIsAnError) {
    // Keeps the head, the first disk record and 100 bytes of its first volume: 148 bytes, ending
    // in the middle of a record.
    gListReply.resize(16 + 32 + 100);
    support::RunResult r = Ctl({"list"});
    // 2 marks a reply that can't be read, while 1 marks a status the server refused with.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("ends inside"), std::string::npos) << r.err;
}

TEST_F(Ledractl, MountAndUnmountRequestsCarryTheirFields) {
    gStatus = MOUNTER_STATUS_BAD_LETTER;
    // One GUID is in braces and lower case, the other bare and upper case; both forms must parse.
    support::RunResult r = Ctl({"mount", "{1234abcd-2222-3333-4444-555555555500}",
                                "1234ABCD-2222-3333-4444-555555555501", "E:\\", "--ro"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "mount: bad drive letter (status 3)\n");
    // Cleared before the next commands, which would otherwise exit with 1 as well.
    gStatus = 0;
    EXPECT_EQ(Ctl({"mount-all"}).out, "mount-all: ok (status 0)\n");
    EXPECT_EQ(Ctl({"unmount", "{1234ABCD-2222-3333-4444-555555555500}", "{1234ABCD-2222-3333-4444-555555555505}"})
                  .exitCode,
              0);
    EXPECT_EQ(Ctl({"unmount-all"}).exitCode, 0);

    std::vector<MounterRequest> requests = Requests();
    ASSERT_EQ(requests.size(), 4u);
    auto mount = requestAs<MounterMountRequest>(requests[0]);
    EXPECT_EQ(mount.header.type.get(), MOUNTER_CMD_MOUNT);
    EXPECT_TRUE(mount.groupId.get() == Guid(0x1234ABCD, 0));
    EXPECT_TRUE(mount.volumeId.get() == Guid(0x1234ABCD, 1));
    EXPECT_EQ(mount.readOnly, 1);
    EXPECT_EQ(wideField(mount.mountPoint), u"E:\\");
    // mount-all names no target: both GUIDs are zero and the mount point is empty.
    auto all = requestAs<MounterMountRequest>(requests[1]);
    EXPECT_TRUE(all.groupId.get() == GUID{});
    EXPECT_TRUE(all.volumeId.get() == GUID{});
    EXPECT_EQ(wideField(all.mountPoint), u"");
    auto unmount = requestAs<MounterUnmountRequest>(requests[2]);
    EXPECT_EQ(unmount.header.type.get(), MOUNTER_CMD_UNMOUNT);
    EXPECT_TRUE(unmount.volumeId.get() == Guid(0x1234ABCD, 5));
    EXPECT_TRUE(requestAs<MounterUnmountRequest>(requests[3]).groupId.get() == GUID{});
}

TEST_F(Ledractl, SettingsRefreshAndTreeCommands) {
    EXPECT_EQ(Ctl({"owner"}).out, "owner: uid 1000 gid 100 mode 0644\n");
    // "-" leaves a value as it is and is sent as 0xFFFFFFFF; 0600 is read as octal.
    EXPECT_EQ(Ctl({"owner", "5", "-", "0600"}).out, "owner: set\n");
    EXPECT_EQ(Ctl({"logging", "1"}).out, "logging: full\n");
    gStatus = MOUNTER_STATUS_NO_VOLUME;
    support::RunResult refresh = Ctl({"refresh", "3", "{1234ABCD-2222-3333-4444-555555555500}", "5"});
    EXPECT_EQ(refresh.exitCode, 1);
    EXPECT_EQ(refresh.out, "refresh: no such volume (status 11)\n");
    // gStatus is still an error here, but these two commands get no reply and so report no status.
    EXPECT_EQ(Ctl({"tree", "clear"}).out, "tree clear: done\n");
    EXPECT_EQ(Ctl({"mount-unmounted"}).out, "mount-unmounted: done\n");

    std::vector<MounterRequest> requests = Requests();
    ASSERT_EQ(requests.size(), 6u);
    auto query = requestAs<MounterOwnerModeRequest>(requests[0]);
    // A query is the same request with all three values at 0xFFFFFFFF, so nothing is changed.
    EXPECT_EQ(query.uid.get(), 0xFFFFFFFFu);
    EXPECT_EQ(query.gid.get(), 0xFFFFFFFFu);
    EXPECT_EQ(query.mode.get(), 0xFFFFFFFFu);
    auto set = requestAs<MounterOwnerModeRequest>(requests[1]);
    EXPECT_EQ(set.uid.get(), 5u);
    EXPECT_EQ(set.gid.get(), 0xFFFFFFFFu);
    EXPECT_EQ(set.mode.get(), 0600u);
    EXPECT_EQ(requestAs<MounterLoggingRequest>(requests[2]).on, 1);
    auto refreshRequest = requestAs<MounterRefreshRequest>(requests[3]);
    // The arguments are disk, group, partition in that order: 3, the GUID, 5.
    EXPECT_EQ(refreshRequest.diskNumber.get(), 3u);
    EXPECT_EQ(refreshRequest.partitionNumber.get(), 5u);
    EXPECT_TRUE(refreshRequest.groupId.get() == Guid(0x1234ABCD, 0));
    EXPECT_EQ(requestAs<MounterTreeRequest>(requests[4]).action.get(), 0u);
    EXPECT_EQ(requests[5].header.type.get(), MOUNTER_CMD_MOUNT_UNMOUNTED);
}

TEST_F(Ledractl, UsageErrorsSendNothing) {
    // In turn: no command, a bad GUID, a logging value out of range, two of three owner values, an
    // unknown tree action, a disk that is no number, an unknown command.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"mount", "not-a-guid", "{1234ABCD-2222-3333-4444-555555555501}"}, {"logging", "2"},
             {"owner", "1", "2"}, {"tree", "grow"}, {"refresh", "x"}, {"frobnicate"}}) {
        support::RunResult r = Ctl(args);
        EXPECT_EQ(r.exitCode, 2) << (args.empty() ? "" : args[0]);
    }
    // Exit code 2 alone isn't enough, since a broken list reply gives it too. This shows that
    // nothing was sent.
    EXPECT_TRUE(Requests().empty());
}

TEST(LedractlMachine, RegistryAndDiskList) {
    support::MachineRoot machine;
    support::TempDir dir;
    auto ctl = [&machine](std::vector<std::string> args) {
        args.insert(args.begin(), support::BinPath("ledractl"));
        return support::Run(args, {"LEDRA_MACHINE=" + machine.path()});
    };
    const std::string key = "SOFTWARE\\Velmora Software\\Ledra for Windows\\service";
    EXPECT_EQ(ctl({"machine", "reg", "set", key, "AutoMount", "dword", "1"}).exitCode, 0);
    // Sets a value in a subkey that no earlier step created, with non-ASCII text that must come
    // back unchanged.
    EXPECT_EQ(ctl({"machine", "reg", "set", key + "\\ugm", "Label", "string", "h\xc3\xa9"}).exitCode, 0);
    EXPECT_EQ(ctl({"machine", "reg", "get", key, "AutoMount"}).out, "1\n");
    EXPECT_EQ(ctl({"machine", "reg", "get", key + "\\ugm", "Label"}).out, "h\xc3\xa9\n");
    EXPECT_EQ(ctl({"machine", "reg", "get", key, "Missing"}).exitCode, 1);
    u32 value = 0;
    // Reads the value through the registry helpers in this process, so both sides must agree on
    // where it is stored.
    EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Velmora Software\\Ledra for Windows\\service",
                           u"AutoMount", &value),
              REG_HELPER_OK);
    EXPECT_EQ(value, 1u);

    support::MakeImage(dir.File("a.img"), 1 << 20);
    support::MakeImage(dir.File("b.img"), 1 << 20);
    support::RunResult r = ctl({"machine", "disks", dir.File("a.img"), dir.File("b.img")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<DiskListEntry> disks;
    ASSERT_EQ(ReadDiskList(&disks), ERROR_SUCCESS);
    ASSERT_EQ(disks.size(), 2u);
    // Disks are numbered from 0 in argument order, so b.img, given second, is 1.
    EXPECT_EQ(disks[1].number, 1u);
    EXPECT_EQ(disks[1].path, dir.File("b.img"));
}

// The command-pipe server and the notifications: replies of every record size, bare
// replies, requests read into a zeroed buffer with the mount point terminated, a request
// too long closing only its connection, large replies, shut-down, and notifications that
// reach a listening client or are dropped when none listens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CLogger.h"
#include "CNotifyServer.h"
#include "CServer.h"
#include "platform/machine.h"
#include "notify_listener.h"
#include "support/rawpipe.h"
#include "support/support.h"

using namespace platform;

using servicetest::NotifyListener;
using servicetest::Record;

namespace {

// What the handlers saw, for the test to look at.
struct Seen {
    std::mutex lock;
    std::vector<MounterRequest> requests;
    void add(const MounterRequest& request) {
        std::lock_guard<std::mutex> hold(lock);
        requests.push_back(request);
    }
    std::vector<MounterRequest> take() {
        std::lock_guard<std::mutex> hold(lock);
        return std::move(requests);
    }
};
Seen gSeen;
size_t gListSize = 0;

void writeRecord(PipeHandle pipe, const void* record, u32 size) {
    (void)WritePipe(pipe, record, size, nullptr);
}

// Handlers shaped like the service's: each writes the reply of its command.
void onMount(PipeHandle pipe, const MounterRequest* request) {
    gSeen.add(*request);
    MounterReply reply;
    reply.type = MOUNTER_REPLY_MOUNT;
    reply.size = MOUNTER_STATUS_BAD_LETTER;
    writeRecord(pipe, &reply, sizeof reply);
}
void onUnmount(PipeHandle pipe, const MounterRequest* request) {
    gSeen.add(*request);
    MounterReply reply;
    reply.type = MOUNTER_REPLY_UNMOUNT;
    reply.size = MOUNTER_STATUS_NOT_MOUNTED;
    writeRecord(pipe, &reply, sizeof reply);
}
void onList(PipeHandle pipe, const MounterRequest* request) {
    gSeen.add(*request);
    std::vector<u8> reply(gListSize, 0);
    VolumeListHeader head{};
    head.diskCount = static_cast<u32>(gListSize / 1000);
    std::memcpy(reply.data(), &head, sizeof head);
    for (size_t i = sizeof head; i < reply.size(); ++i) reply[i] = static_cast<u8>(i * 7);
    writeRecord(pipe, reply.data(), static_cast<u32>(reply.size()));
}
void onLogging(PipeHandle pipe, const MounterRequest* request) {
    gSeen.add(*request);
    MounterReply reply;
    reply.type = MOUNTER_REPLY_LOGGING;
    reply.size = 0;
    writeRecord(pipe, &reply, sizeof reply);
}
void onRefresh(PipeHandle pipe, const MounterRequest* request) {
    gSeen.add(*request);
    auto refresh = requestAs<MounterRefreshRequest>(*request);
    MounterReply reply;
    reply.type = MOUNTER_REPLY_REFRESH;
    reply.size = refresh.diskNumber;  // shows the field was read at its offset
    writeRecord(pipe, &reply, sizeof reply);
}
void onOwnerMode(PipeHandle pipe, const MounterRequest* request) {
    gSeen.add(*request);
    auto asked = requestAs<MounterOwnerModeRequest>(*request);
    MounterOwnerModeReply reply;
    reply.header.type = MOUNTER_REPLY_OWNER_MODE;
    reply.header.size = 0;
    reply.uid = asked.uid;
    reply.gid = asked.gid;
    reply.mode = asked.mode;
    writeRecord(pipe, &reply, sizeof reply);
}
void onTree(PipeHandle, const MounterRequest* request) { gSeen.add(*request); }
void onMountUnmounted(PipeHandle, const MounterRequest* request) { gSeen.add(*request); }

CommandCallbacks TestCallbacks() {
    CommandCallbacks callbacks;
    callbacks.handlers[MOUNTER_CMD_MOUNT] = onMount;
    callbacks.handlers[MOUNTER_CMD_UNMOUNT] = onUnmount;
    callbacks.handlers[MOUNTER_CMD_LIST_VOLUMES] = onList;
    callbacks.handlers[MOUNTER_CMD_SET_LOGGING] = onLogging;
    callbacks.handlers[MOUNTER_CMD_REFRESH_VOLUME] = onRefresh;
    callbacks.handlers[MOUNTER_CMD_OWNER_MODE] = onOwnerMode;
    callbacks.handlers[MOUNTER_CMD_TREE] = onTree;
    callbacks.handlers[MOUNTER_CMD_MOUNT_UNMOUNTED] = onMountUnmounted;
    return callbacks;
}

class Server : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
        gSeen.take();
        gListSize = MOUNTER_EMPTY_LIST_SIZE;
        ASSERT_TRUE(server.create(kMounterPipeName, TestCallbacks()));
        thread = std::thread([this] { server.run(); });
    }
    void TearDown() override {
        server.shutDown();
        if (thread.joinable()) thread.join();
    }
    PipeHandle Client() {
        PipeHandle pipe = INVALID_PIPE_HANDLE;
        EXPECT_EQ(WaitNamedPipe(kMounterPipeName, 1000), ERROR_SUCCESS);
        EXPECT_EQ(OpenPipe(kMounterPipeName, &pipe), ERROR_SUCCESS);
        if (pipe != INVALID_PIPE_HANDLE) {
            EXPECT_EQ(SetPipeReadTimeout(pipe, 30000), ERROR_SUCCESS);
        }
        return pipe;
    }
    // Sends a request and reads the reply (nullopt-like: empty with result set).
    std::string Ask(PipeHandle pipe, const void* request, u32 size, u32* result = nullptr) {
        EXPECT_EQ(WritePipe(pipe, request, size, nullptr), ERROR_SUCCESS);
        std::string reply;
        std::vector<char> buffer(1 << 16);
        u32 status;
        do {
            u32 read = 0;
            status = ReadPipe(pipe, buffer.data(), static_cast<u32>(buffer.size()), &read);
            reply.append(buffer.data(), read);
        } while (status == ERROR_MORE_DATA);
        if (result != nullptr) *result = status;
        else EXPECT_EQ(status, ERROR_SUCCESS);
        return reply;
    }
    support::MachineRoot machine;
    CNotifyServer server;
    std::thread thread;
};

}  // namespace

// Every request record reaches its handler with its fields at their offsets, and every
// reply record comes back whole.
TEST_F(Server, RequestsAndRepliesOfEveryRecordSize) {
    PipeHandle pipe = Client();

    MounterMountRequest mount{};
    mount.header.type = MOUNTER_CMD_MOUNT;
    mount.header.size = sizeof mount;
    mount.groupId.set(GUID{0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}});
    mount.volumeId.set(GUID{0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xD, 0xD, 0xE, 0xE, 0xE, 0xE, 0xE, 0xE}});
    mount.readOnly = 1;
    setWideField(mount.mountPoint, u"E:\\");
    EXPECT_EQ(Ask(pipe, &mount, sizeof mount), Record(MOUNTER_REPLY_MOUNT, MOUNTER_STATUS_BAD_LETTER));

    MounterUnmountRequest unmount{};
    unmount.header.type = MOUNTER_CMD_UNMOUNT;
    unmount.volumeId = mount.volumeId;
    EXPECT_EQ(Ask(pipe, &unmount, sizeof unmount), Record(MOUNTER_REPLY_UNMOUNT, MOUNTER_STATUS_NOT_MOUNTED));

    MounterLoggingRequest logging{};
    logging.header.type = MOUNTER_CMD_SET_LOGGING;
    logging.on = 1;
    EXPECT_EQ(Ask(pipe, &logging, sizeof logging), Record(MOUNTER_REPLY_LOGGING, 0));

    MounterRefreshRequest refresh{};
    refresh.header.type = MOUNTER_CMD_REFRESH_VOLUME;
    refresh.partitionNumber = 2;
    refresh.diskNumber = 3;
    EXPECT_EQ(Ask(pipe, &refresh, sizeof refresh), Record(MOUNTER_REPLY_REFRESH, 3));

    MounterOwnerModeRequest owner{};
    owner.header.type = MOUNTER_CMD_OWNER_MODE;
    owner.uid = 1000;
    owner.gid = 0xFFFFFFFF;
    owner.mode = 0644;
    std::string reply = Ask(pipe, &owner, sizeof owner);
    ASSERT_EQ(reply.size(), sizeof(MounterOwnerModeReply));
    EXPECT_EQ(TARN::LoadLe32(reply.data()), static_cast<u32>(MOUNTER_REPLY_OWNER_MODE));
    EXPECT_EQ(TARN::LoadLe32(reply.data() + 8), 1000u);
    EXPECT_EQ(TARN::LoadLe32(reply.data() + 12), 0xFFFFFFFFu);
    EXPECT_EQ(TARN::LoadLe32(reply.data() + 16), 0644u);

    // The list reply, empty and with groups.
    for (size_t size : {size_t{MOUNTER_EMPTY_LIST_SIZE}, size_t{16 + 32 + 1600}, size_t{16 + 2 * (32 + 3 * 1600)}}) {
        gListSize = size;
        MounterHeader list{};
        list.type = MOUNTER_CMD_LIST_VOLUMES;
        reply = Ask(pipe, &list, sizeof list);
        EXPECT_EQ(reply.size(), size);
    }

    // Commands without a reply: the next request's reply follows directly.
    MounterTreeRequest tree{};
    tree.header.type = MOUNTER_CMD_TREE;
    tree.action = 1;
    ASSERT_EQ(WritePipe(pipe, &tree, sizeof tree, nullptr), ERROR_SUCCESS);
    MounterHeader mountUnmounted{};
    mountUnmounted.type = MOUNTER_CMD_MOUNT_UNMOUNTED;
    ASSERT_EQ(WritePipe(pipe, &mountUnmounted, sizeof mountUnmounted, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(Ask(pipe, &logging, sizeof logging), Record(MOUNTER_REPLY_LOGGING, 0));

    std::vector<MounterRequest> seen = gSeen.take();
    ASSERT_EQ(seen.size(), 11u);
    auto mountSeen = requestAs<MounterMountRequest>(seen[0]);
    EXPECT_TRUE(mountSeen.groupId.get() == mount.groupId.get());
    EXPECT_TRUE(mountSeen.volumeId.get() == mount.volumeId.get());
    EXPECT_EQ(mountSeen.readOnly, 1);
    EXPECT_EQ(wideField(mountSeen.mountPoint), u"E:\\");
    EXPECT_EQ(requestAs<MounterTreeRequest>(seen[8]).action, 1u);
    EXPECT_EQ(seen[9].header.type, static_cast<u32>(MOUNTER_CMD_MOUNT_UNMOUNTED));
    ClosePipe(pipe);
}

TEST_F(Server, CommandsWithoutHandlersGetBareReplies) {
    PipeHandle pipe = Client();
    for (u32 code : {1u, 3u, 6u, 8u, 11u, 13u, 250u, 0xFFFFFFFFu}) {
        MounterHeader request{};
        request.type = code;
        request.size = 8;
        EXPECT_EQ(Ask(pipe, &request, sizeof request), Record(code, 8)) << code;
    }
    EXPECT_TRUE(gSeen.take().empty());
    ClosePipe(pipe);
}

// Each request is read into a zeroed buffer, and the mount point ends inside its field.
TEST_F(Server, ShortAndUnterminatedRequestsReadNoStaleBytes) {
    PipeHandle pipe = Client();
    MounterMountRequest full;
    std::memset(&full, 0x41, sizeof full);  // every byte 'A', the mount point unterminated
    full.header.type = MOUNTER_CMD_MOUNT;
    Ask(pipe, &full, sizeof full);
    u8 shortRequest[10] = {0};  // command 0 and two bytes of the size
    Ask(pipe, shortRequest, sizeof shortRequest);
    u8 tiny[2] = {2, 0};  // not even a whole command word: command 2
    Ask(pipe, tiny, sizeof tiny);

    std::vector<MounterRequest> seen = gSeen.take();
    ASSERT_EQ(seen.size(), 3u);
    auto first = requestAs<MounterMountRequest>(seen[0]);
    EXPECT_EQ(wideField(first.mountPoint), std::u16string(259, u'\x4141'));
    auto second = requestAs<MounterMountRequest>(seen[1]);
    const u8* bytes = reinterpret_cast<const u8*>(&seen[1]);
    EXPECT_EQ(std::count(bytes, bytes + sizeof(MounterRequest), 0), static_cast<long>(sizeof(MounterRequest)));
    EXPECT_EQ(wideField(second.mountPoint), u"");
    EXPECT_EQ(seen[2].header.type, static_cast<u32>(MOUNTER_CMD_UNMOUNT));
    EXPECT_EQ(seen[2].header.size, 0u);
    ClosePipe(pipe);
}

// A message longer than 564 bytes ends its client's connection; the next client is served.
TEST_F(Server, ARequestTooLongClosesTheConnectionAndTheNextClientIsServed) {
    PipeHandle pipe = Client();
    MounterLoggingRequest logging{};
    logging.header.type = MOUNTER_CMD_SET_LOGGING;
    std::vector<u8> tooLong(MOUNTER_REQUEST_SIZE + 1, 0);
    std::memcpy(tooLong.data(), &logging, sizeof logging);
    u32 result = 0;
    std::string reply = Ask(pipe, tooLong.data(), static_cast<u32>(tooLong.size()), &result);
    EXPECT_EQ(result, ERROR_BROKEN_PIPE);
    EXPECT_EQ(reply, "");
    ClosePipe(pipe);
    // A request of exactly 564 bytes is fine.
    pipe = Client();
    std::vector<u8> exact(MOUNTER_REQUEST_SIZE, 0);
    std::memcpy(exact.data(), &logging, sizeof logging);
    EXPECT_EQ(Ask(pipe, exact.data(), static_cast<u32>(exact.size())), Record(MOUNTER_REPLY_LOGGING, 0));
    ClosePipe(pipe);
    EXPECT_EQ(gSeen.take().size(), 1u);
}

TEST_F(Server, ALargeReplyArrivesWhole) {
    PipeHandle pipe = Client();
    gListSize = 16 + 256 * (32 + 8 * 1600);  // 256 groups of 8 volumes: about 3.3 MB
    MounterHeader list{};
    list.type = MOUNTER_CMD_LIST_VOLUMES;
    std::string reply = Ask(pipe, &list, sizeof list);
    ASSERT_EQ(reply.size(), gListSize);
    EXPECT_EQ(TARN::LoadLe32(reply.data() + 8), static_cast<u32>(gListSize / 1000));
    bool same = true;
    for (size_t i = 16; i < reply.size() && same; ++i) same = static_cast<u8>(reply[i]) == static_cast<u8>(i * 7);
    EXPECT_TRUE(same);
    // The connection goes on after it.
    MounterHeader bare{};
    bare.type = 1;
    EXPECT_EQ(Ask(pipe, &bare, sizeof bare), Record(1, 8));
    ClosePipe(pipe);
}

// Clients are served one after another; one that writes and goes before it is accepted is
// still served (its reply is dropped), and the server does not stop.
TEST_F(Server, ClientsAreServedInTurn) {
    PipeHandle first = Client();
    PipeHandle second = Client();  // waits in the queue while the first is served
    MounterRefreshRequest refresh{};
    refresh.header.type = MOUNTER_CMD_REFRESH_VOLUME;
    refresh.diskNumber = 2;
    ASSERT_EQ(WritePipe(second, &refresh, sizeof refresh, nullptr), ERROR_SUCCESS);
    PipeHandle hasty = Client();
    MounterTreeRequest tree{};
    tree.header.type = MOUNTER_CMD_TREE;
    ASSERT_EQ(WritePipe(hasty, &tree, sizeof tree, nullptr), ERROR_SUCCESS);
    ClosePipe(hasty);
    refresh.diskNumber = 1;
    EXPECT_EQ(Ask(first, &refresh, sizeof refresh), Record(MOUNTER_REPLY_REFRESH, 1));
    ClosePipe(first);
    std::string reply;
    std::vector<char> buffer(64);
    u32 read = 0;
    ASSERT_EQ(ReadPipe(second, buffer.data(), 64, &read), ERROR_SUCCESS);
    EXPECT_EQ(std::string(buffer.data(), read), Record(MOUNTER_REPLY_REFRESH, 2));
    ClosePipe(second);
    PipeHandle last = Client();
    refresh.diskNumber = 4;
    EXPECT_EQ(Ask(last, &refresh, sizeof refresh), Record(MOUNTER_REPLY_REFRESH, 4));
    ClosePipe(last);
    std::vector<MounterRequest> seen = gSeen.take();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2].header.type, static_cast<u32>(MOUNTER_CMD_TREE));
}

// A client that connects and sends nothing is cut off after a short wait: the clients
// behind it are served, and the server's end waits on no client.
TEST_F(Server, AClientThatSendsNothingHoldsNeitherTheOthersNorTheEnd) {
    PipeHandle silent = Client();
    PipeHandle next = Client();
    MounterRefreshRequest refresh{};
    refresh.header.type = MOUNTER_CMD_REFRESH_VOLUME;
    refresh.diskNumber = 5;
    EXPECT_EQ(Ask(next, &refresh, sizeof refresh), Record(MOUNTER_REPLY_REFRESH, 5));
    char byte = 0;
    EXPECT_EQ(ReadPipe(silent, &byte, 1, nullptr), ERROR_BROKEN_PIPE);
    ClosePipe(silent);
    ClosePipe(next);

    // A client that keeps asking is served up to its next request, then the end comes.
    PipeHandle busy = Client();
    EXPECT_EQ(Ask(busy, &refresh, sizeof refresh), Record(MOUNTER_REPLY_REFRESH, 5));
    silent = Client();
    auto start = std::chrono::steady_clock::now();
    server.shutDown();
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(CServer::kRequestWait / 1000 + 3));
    ClosePipe(silent);
    ClosePipe(busy);
}

// A client that sends an empty "more" packet (the flag byte alone) again and again, or one
// byte a packet, never completes its request: it has one time-out for the whole request,
// then the client behind it is served; and the stop ends its session at once.
TEST_F(Server, ATricklingClientHoldsNeitherTheOthersNorTheStop) {
    MounterRefreshRequest refresh{};
    refresh.header.type = MOUNTER_CMD_REFRESH_VOLUME;
    refresh.diskNumber = 6;
    for (std::string payload : {std::string(), std::string("x")}) {
        support::RawPipeClient trickler(kMounterPipeName);
        ASSERT_TRUE(trickler.Connected());
        trickler.Trickle(std::chrono::milliseconds(50), payload);
        PipeHandle next = Client();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Ask(next, &refresh, sizeof refresh), Record(MOUNTER_REPLY_REFRESH, 6));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(CServer::kRequestWait / 1000 + 3));
        trickler.StopTrickle();
        EXPECT_TRUE(trickler.Dropped());
        ClosePipe(next);
    }

    support::RawPipeClient trickler(kMounterPipeName);
    ASSERT_TRUE(trickler.Connected());
    trickler.Trickle(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its session has begun
    auto start = std::chrono::steady_clock::now();
    server.shutDown();
    thread.join();
    // Before, the stop waited as long as the client went on.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// A crowd of clients that connect and send nothing (more than the pipe's queue holds) delays
// the client behind them by about one time-out, not one per silent client.
TEST_F(Server, ACrowdOfSilentClientsDelaysTheNextByAboutOneTimeOut) {
    std::vector<std::unique_ptr<support::RawPipeClient>> silent;
    for (int i = 0; i < 257; ++i) {
        silent.push_back(std::make_unique<support::RawPipeClient>(kMounterPipeName));
        ASSERT_TRUE(silent.back()->Connected()) << i;
    }
    PipeHandle next = Client();
    MounterRefreshRequest refresh{};
    refresh.header.type = MOUNTER_CMD_REFRESH_VOLUME;
    refresh.diskNumber = 9;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Ask(next, &refresh, sizeof refresh), Record(MOUNTER_REPLY_REFRESH, 9));
    // The queue takes 255 at a time: two time-outs at most, where one each was 257 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2 * CServer::kRequestWait / 1000 + 3));
    ClosePipe(next);
}

// After the handled commands 0, 2, 7 and 10 the listening client hears {6, 8}; after the
// others nothing; the stop is {8, 8}.
TEST_F(Server, NotificationsFollowTheCommandsThatChangeThings) {
    NotifyListener listener;
    PipeHandle pipe = Client();
    MounterHeader bare{};
    bare.type = 1;
    EXPECT_EQ(Ask(pipe, &bare, sizeof bare), Record(1, 8));  // no handler: no notification
    MounterLoggingRequest logging{};
    logging.header.type = MOUNTER_CMD_SET_LOGGING;
    Ask(pipe, &logging, sizeof logging);  // handled, but not a change
    MounterUnmountRequest unmount{};
    unmount.header.type = MOUNTER_CMD_UNMOUNT;
    EXPECT_EQ(Ask(pipe, &unmount, sizeof unmount), Record(MOUNTER_REPLY_UNMOUNT, MOUNTER_STATUS_NOT_MOUNTED));
    std::vector<std::string> records = listener.Wait(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], Record(MOUNTER_NOTIFY_CHANGED, 8));
    MounterTreeRequest tree{};
    tree.header.type = MOUNTER_CMD_TREE;
    tree.action = 2;  // does nothing, but a notification follows all the same
    ASSERT_EQ(WritePipe(pipe, &tree, sizeof tree, nullptr), ERROR_SUCCESS);
    records = listener.Wait(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], Record(MOUNTER_NOTIFY_CHANGED, 8));
    ClosePipe(pipe);

    server.notify(NOTIFY_EVENT_TREE_READY);
    server.notify(NOTIFY_EVENT_STOPPING);
    records = listener.Wait(4);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[2], Record(MOUNTER_NOTIFY_CHANGED, 8));
    EXPECT_EQ(records[3], Record(MOUNTER_NOTIFY_STOPPING, 8));
}

TEST(Notify, WithoutAListenerNotificationsAreDroppedQuickly) {
    support::MachineRoot machine;
    ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
    auto start = std::chrono::steady_clock::now();
    CNotifyServer::instance()->notify(NOTIFY_EVENT_COMMAND_DONE);
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(spent, std::chrono::seconds(2));
    // A listener that has gone (its socket left behind) drops them too.
    {
        PipeHandle gone = INVALID_PIPE_HANDLE;
        ASSERT_EQ(CreateNamedPipe(kMounterNotifyPipeName, PipeOptions{}, &gone), ERROR_SUCCESS);
        ClosePipe(gone);
    }
    CNotifyServer::instance()->notify(NOTIFY_EVENT_STOPPING);
    CNotifyServer::instance()->notify(77);
}

// The pipe server's own messages carry word A 1 only.
TEST(ServerLog, PipeMessagesAreWrittenOnlyUnderTheirOwnMask) {
    support::MachineRoot machine;
    struct CCapture : IOutput {
        void write(const char* line, u32 length) override { text.append(line, length); }
        u32 open() override { return 0; }
        std::string text;
    } capture;
    CLogger::instance()->setOutput(&capture);
    CLogger::instance()->setMasks(LOG_MASK_FULL_A, LOG_MASK_FULL_B);
    CServer unmade;
    unmade.run();  // no pipe: returns at once
    EXPECT_EQ(capture.text, "");
    CLogger::instance()->setMasks(LOG_A_PIPE_SERVER, 0);
    unmade.run();
    EXPECT_NE(capture.text.find("Bad pipe\n"), std::string::npos);
    // A pipe that cannot be made: the machine has no root.
    ::unsetenv("LEDRA_MACHINE");
    CServer server;
    EXPECT_FALSE(server.create(kMounterPipeName, CommandCallbacks{}));
    EXPECT_NE(capture.text.find("Can't create a named pipe\n"), std::string::npos);
    CLogger::instance()->setOutput(nullptr);
    CLogger::instance()->setMasks(0, 0);
}

// Message-mode named pipes: names, message boundaries for every size, reads into short
// buffers, disconnects, a dead server's socket, the modes of the socket, and clients that
// trickle, send empty packets or nothing at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/events.h"
#include "platform/machinecontrol.h"
#include "platform/machine.h"
#include "platform/pipes.h"
#include "support/rawpipe.h"
#include "support/support.h"

using namespace platform;

namespace {

using support::Pattern;

constexpr std::u16string_view kName = u"\\\\.\\pipe\\LEDRA_TEST_PIPE";

PipeHandle Serve(std::u16string_view name = kName) {
    PipeHandle server = INVALID_PIPE_HANDLE;
    EXPECT_EQ(CreateNamedPipe(name, PipeOptions{}, &server), ERROR_SUCCESS);
    return server;
}

PipeHandle Connect(std::u16string_view name = kName) {
    PipeHandle client = INVALID_PIPE_HANDLE;
    EXPECT_EQ(WaitNamedPipe(name, 1000), ERROR_SUCCESS);
    EXPECT_EQ(OpenPipe(name, &client), ERROR_SUCCESS);
    if (client != INVALID_PIPE_HANDLE) {
        EXPECT_EQ(SetPipeReadTimeout(client, 30000), ERROR_SUCCESS);
    }
    return client;
}

// Reads one whole message, whatever its size.
u32 ReadMessage(PipeHandle pipe, std::string* message) {
    message->clear();
    std::vector<char> buffer(100000);
    for (;;) {
        u32 got = 0;
        u32 result = ReadPipe(pipe, buffer.data(), static_cast<u32>(buffer.size()), &got);
        message->append(buffer.data(), got);
        if (result != ERROR_MORE_DATA) return result;
    }
}

}  // namespace

TEST(Pipes, NamesMapToSocketsInThePipesFolder) {
    support::MachineRoot machine;
    std::string path;
    ASSERT_EQ(PipeSocketPath(u"\\\\.\\pipe\\LEDRA_MOUNTER_PIPE", &path), ERROR_SUCCESS);
    EXPECT_EQ(path, machine.File("pipes/LEDRA_MOUNTER_PIPE"));
    ASSERT_EQ(PipeSocketPath(u"\\\\.\\PIPE\\DokanMounter", &path), ERROR_SUCCESS);
    EXPECT_EQ(path, machine.File("pipes/DokanMounter"));
    for (std::u16string_view bad :
         {u"LEDRA_MOUNTER_PIPE", u"\\\\.\\pipe\\", u"\\\\.\\pipe\\..", u"\\\\.\\pipe\\.",
          u"\\\\.\\pipe\\a\\b", u"\\\\.\\pipe\\a/b", u"\\\\?\\pipe\\x", u"\\\\.\\pipex",
          u"\\\\.\\pipe\\x.lock"}) {
        EXPECT_EQ(PipeSocketPath(bad, &path), ERROR_INVALID_NAME) << std::string(bad.begin(), bad.end());
    }
    ::unsetenv("LEDRA_MACHINE");
    EXPECT_EQ(PipeSocketPath(kName, &path), ERROR_PATH_NOT_FOUND);
}

// Every message comes back whole and alone, from the empty one to several megabytes.
TEST(Pipes, MessagesOfEverySizeKeepTheirBoundaries) {
    support::MachineRoot machine;
    ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
    const std::vector<size_t> sizes = {0,     1,     8,     20,         563,           564,
                                       565,   1648,  65535, 65536,      65537,         131072,
                                       200000, 3 * 65536 + 5, 5u << 20};
    PipeHandle server = Serve();
    ASSERT_NE(server, INVALID_PIPE_HANDLE);
    std::thread echo([&] {
        ASSERT_EQ(ConnectNamedPipe(server), ERROR_SUCCESS);
        for (;;) {
            std::string message;
            if (ReadMessage(server, &message) != ERROR_SUCCESS) break;
            u32 written = 0;
            ASSERT_EQ(WritePipe(server, message.data(), static_cast<u32>(message.size()), &written),
                      ERROR_SUCCESS);
            EXPECT_EQ(written, message.size());
        }
        EXPECT_EQ(DisconnectNamedPipe(server), ERROR_SUCCESS);
    });
    PipeHandle client = Connect();
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string message = Pattern(sizes[i], static_cast<u32>(i));
        ASSERT_EQ(WritePipe(client, message.data(), static_cast<u32>(message.size()), nullptr),
                  ERROR_SUCCESS);
        std::string reply;
        ASSERT_EQ(ReadMessage(client, &reply), ERROR_SUCCESS) << sizes[i];
        EXPECT_EQ(reply.size(), sizes[i]);
        EXPECT_TRUE(reply == message) << "message of " << sizes[i] << " bytes";
    }
    // Messages queued behind each other keep their own boundaries too.
    for (size_t i = 0; i < 3; ++i) {
        std::string message = Pattern(70000 + i, 99);
        ASSERT_EQ(WritePipe(client, message.data(), static_cast<u32>(message.size()), nullptr),
                  ERROR_SUCCESS);
    }
    for (size_t i = 0; i < 3; ++i) {
        std::string reply;
        ASSERT_EQ(ReadMessage(client, &reply), ERROR_SUCCESS);
        EXPECT_EQ(reply.size(), 70000 + i);
    }
    ClosePipe(client);
    echo.join();
    ClosePipe(server);
}

// A read into a short buffer gives ERROR_MORE_DATA with the buffer full; the rest of the
// message follows, and the next message starts afresh.
TEST(Pipes, ShortBuffersReadAMessageInPieces) {
    support::MachineRoot machine;
    PipeHandle server = Serve();
    PipeHandle client = Connect();
    ASSERT_EQ(ConnectNamedPipe(server), ERROR_SUCCESS);
    EXPECT_EQ(ConnectNamedPipe(server), ERROR_PIPE_CONNECTED);
    struct Case {
        size_t message;
        u32 buffer;
    };
    for (Case c : {Case{100, 40}, Case{564, 564}, Case{565, 564}, Case{65537, 65536},
                   Case{131072, 65536}, Case{200000, 70000}, Case{5, 0}}) {
        std::string message = Pattern(c.message, 7);
        ASSERT_EQ(WritePipe(client, message.data(), static_cast<u32>(message.size()), nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(WritePipe(client, "next", 4, nullptr), ERROR_SUCCESS);
        std::string got;
        std::vector<char> buffer(c.buffer + 1);
        u32 result;
        int reads = 0;
        do {
            u32 read = 0;
            result = ReadPipe(server, buffer.data(), c.buffer, &read);
            ASSERT_LE(read, c.buffer);
            if (result == ERROR_MORE_DATA) {
                EXPECT_EQ(read, c.buffer);
            }
            got.append(buffer.data(), read);
            ASSERT_LT(++reads, 100000);
        } while (result == ERROR_MORE_DATA && c.buffer != 0);
        if (c.buffer == 0) {
            EXPECT_EQ(result, ERROR_MORE_DATA);
            // The message is still there for a reader with room.
            ASSERT_EQ(ReadMessage(server, &got), ERROR_SUCCESS);
        }
        EXPECT_EQ(result, c.buffer == 0 ? ERROR_MORE_DATA : ERROR_SUCCESS);
        EXPECT_TRUE(got == message) << c.message << " into " << c.buffer;
        std::string next;
        ASSERT_EQ(ReadMessage(server, &next), ERROR_SUCCESS);
        EXPECT_EQ(next, "next");
    }
    ClosePipe(client);
    ClosePipe(server);
}

TEST(Pipes, EitherSideClosingEndsTheConversation) {
    support::MachineRoot machine;
    PipeHandle server = Serve();
    PipeHandle client = Connect();
    ASSERT_EQ(ConnectNamedPipe(server), ERROR_SUCCESS);
    // Messages written before the close are still delivered, then the pipe is broken.
    ASSERT_EQ(WritePipe(client, "last words", 10, nullptr), ERROR_SUCCESS);
    ClosePipe(client);
    std::string message;
    ASSERT_EQ(ReadMessage(server, &message), ERROR_SUCCESS);
    EXPECT_EQ(message, "last words");
    EXPECT_EQ(ReadMessage(server, &message), ERROR_BROKEN_PIPE);
    ASSERT_EQ(DisconnectNamedPipe(server), ERROR_SUCCESS);
    char byte;
    EXPECT_EQ(ReadPipe(server, &byte, 1, nullptr), ERROR_PIPE_NOT_CONNECTED);

    // The server serves the next client; its disconnect breaks that client's pipe.
    client = Connect();
    ASSERT_EQ(ConnectNamedPipe(server), ERROR_SUCCESS);
    ASSERT_EQ(DisconnectNamedPipe(server), ERROR_SUCCESS);
    EXPECT_EQ(ReadMessage(client, &message), ERROR_BROKEN_PIPE);
    EXPECT_EQ(WritePipe(client, "x", 1, nullptr), ERROR_NO_DATA);
    ClosePipe(client);

    // A read time-out is reported as such.
    client = Connect();
    ASSERT_EQ(ConnectNamedPipe(server), ERROR_SUCCESS);
    ASSERT_EQ(SetPipeReadTimeout(client, 20), ERROR_SUCCESS);
    EXPECT_EQ(ReadPipe(client, &byte, 1, nullptr), ERROR_SEM_TIMEOUT);
    ClosePipe(client);
    ClosePipe(server);
}

// A side that reads nothing: the writer's time-out ends the connection for both sides, so
// neither waits on the other again.
TEST(Pipes, AWriteTimeOutEndsTheConnection) {
    support::MachineRoot machine;
    PipeHandle server = Serve();
    PipeHandle client = Connect();
    ASSERT_EQ(ConnectNamedPipe(server), ERROR_SUCCESS);
    ASSERT_EQ(SetPipeWriteTimeout(server, 50), ERROR_SUCCESS);
    std::string reply(256 * 1024, 'r');
    u32 status = ERROR_SUCCESS;
    for (int i = 0; i < 1000 && status == ERROR_SUCCESS; ++i)
        status = WritePipe(server, reply.data(), static_cast<u32>(reply.size()), nullptr);
    EXPECT_EQ(status, ERROR_SEM_TIMEOUT);
    std::string message;
    EXPECT_EQ(ReadMessage(server, &message), ERROR_BROKEN_PIPE);
    EXPECT_EQ(WritePipe(server, "x", 1, nullptr), ERROR_NO_DATA);
    // The client gets the whole messages that went, then the end.
    u32 whole = 0;
    while ((status = ReadMessage(client, &message)) == ERROR_SUCCESS && message == reply) ++whole;
    EXPECT_GT(whole, 0u);
    EXPECT_NE(status, ERROR_SEM_TIMEOUT);
    ClosePipe(client);
    ClosePipe(server);
}

TEST(Pipes, ServersOwnTheirNameAndReplaceADeadServersSocket) {
    support::MachineRoot machine;
    PipeHandle server = Serve();
    PipeHandle second = INVALID_PIPE_HANDLE;
    EXPECT_EQ(CreateNamedPipe(kName, PipeOptions{}, &second), ERROR_PIPE_BUSY);
    EXPECT_EQ(second, INVALID_PIPE_HANDLE);

    struct stat st;
    ASSERT_EQ(::stat(machine.File("pipes/LEDRA_TEST_PIPE").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(machine.File("pipes").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ClosePipe(server);
    PipeHandle client = INVALID_PIPE_HANDLE;
    EXPECT_EQ(OpenPipe(kName, &client), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(WaitNamedPipe(kName, 20), ERROR_SEM_TIMEOUT);

    // A socket left behind by a server that died is not in the way.
    int stale = ::mknod(machine.File("pipes/LEDRA_TEST_PIPE").c_str(), S_IFSOCK | 0600, 0);
    ASSERT_EQ(stale, 0);
    EXPECT_EQ(WaitNamedPipe(kName, 20), ERROR_SUCCESS);
    EXPECT_EQ(OpenPipe(kName, &client), ERROR_FILE_NOT_FOUND);
    server = Serve();
    client = Connect();
    ASSERT_EQ(ConnectNamedPipe(server), ERROR_SUCCESS);
    ASSERT_EQ(WritePipe(server, "hi", 2, nullptr), ERROR_SUCCESS);
    std::string message;
    ASSERT_EQ(ReadMessage(client, &message), ERROR_SUCCESS);
    EXPECT_EQ(message, "hi");
    ClosePipe(client);
    ClosePipe(server);
}

// A root too long for a socket address still works.
TEST(Pipes, LongMachineRootsWork) {
    support::MachineRoot machine;
    std::string deep = machine.path();
    while (deep.size() < 150) {
        deep += "/a-rather-long-folder-name";
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    }
    ::setenv("LEDRA_MACHINE", deep.c_str(), 1);
    PipeHandle server = Serve();
    ASSERT_NE(server, INVALID_PIPE_HANDLE);
    PipeHandle client = Connect();
    ASSERT_NE(client, INVALID_PIPE_HANDLE);
    ASSERT_EQ(ConnectNamedPipe(server), ERROR_SUCCESS);
    ASSERT_EQ(WritePipe(client, "deep", 4, nullptr), ERROR_SUCCESS);
    std::string message;
    ASSERT_EQ(ReadMessage(server, &message), ERROR_SUCCESS);
    EXPECT_EQ(message, "deep");
    ClosePipe(client);
    ClosePipe(server);
}

// Empty packets (the flag byte alone) inside a message are no bytes: a reader whose buffer
// is full learns whether the message goes on only from the packets after them.
TEST(Pipes, EmptyPacketsInsideAMessageAreNoBytes) {
    support::MachineRoot machine;
    PipeHandle server = Serve();
    support::RawPipeClient client(kName);
    ASSERT_TRUE(client.Connected());
    ASSERT_EQ(ConnectNamedPipe(server), ERROR_SUCCESS);
    ASSERT_EQ(SetPipeReadTimeout(server, 5000), ERROR_SUCCESS);
    struct Case {
        std::vector<std::string> packets;  // each led by '+' (more follow) or '.' (the last)
        u32 buffer;
        std::vector<std::string> reads;    // what each read gives; all but the last MORE_DATA
    };
    const Case cases[] = {
        {{"+a", "+", "+", ".b"}, 1, {"a", "b"}},
        {{"+a", "+", "."}, 1, {"a"}},
        {{"+ab", "+", "+", "."}, 2, {"ab"}},
        {{"+", "+", ".xyz"}, 8, {"xyz"}},
        {{"+", "."}, 4, {""}},
        {{"+a", "+", ".bc"}, 8, {"abc"}},
    };
    for (const Case& c : cases) {
        for (const std::string& packet : c.packets) ASSERT_TRUE(client.Send(packet[0] == '+', packet.substr(1)));
        ASSERT_TRUE(client.Send(false, "next"));
        for (size_t i = 0; i < c.reads.size(); ++i) {
            std::vector<char> buffer(c.buffer);
            u32 read = 0;
            u32 result = ReadPipe(server, buffer.data(), c.buffer, &read);
            EXPECT_EQ(result, i + 1 < c.reads.size() ? ERROR_MORE_DATA : ERROR_SUCCESS) << c.packets.size() << " " << i;
            EXPECT_EQ(std::string(buffer.data(), read), c.reads[i]);
        }
        std::string next;
        ASSERT_EQ(ReadMessage(server, &next), ERROR_SUCCESS);
        EXPECT_EQ(next, "next");
    }
    ClosePipe(server);
}

// A client that trickles a message, with empty packets or with one byte a packet, has one
// time-out for the whole message: the read ends at it however often packets come, and the
// connection ends with it (the rest of that message would lose its boundaries).
TEST(Pipes, ATrickledMessageHasOneTimeOutForTheWhole) {
    support::MachineRoot machine;
    PipeHandle server = Serve();
    for (std::string payload : {std::string(), std::string("x")}) {
        support::RawPipeClient client(kName);
        ASSERT_TRUE(client.Connected());
        ASSERT_EQ(ConnectNamedPipe(server), ERROR_SUCCESS);
        ASSERT_EQ(SetPipeReadTimeout(server, 300), ERROR_SUCCESS);
        client.Trickle(std::chrono::milliseconds(20), payload);
        std::vector<char> buffer(564);
        u32 read = 0;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ReadPipe(server, buffer.data(), static_cast<u32>(buffer.size()), &read), ERROR_SEM_TIMEOUT);
        // Without the one deadline the read never ends while the client goes on.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << payload.size();
        client.StopTrickle();
        EXPECT_TRUE(client.Dropped());
        ASSERT_EQ(DisconnectNamedPipe(server), ERROR_SUCCESS);
    }
    ClosePipe(server);
}

// Clients that connect and send nothing are served in their turn, but their time runs from
// when they connected: the one behind a crowd of them waits about one time-out, not one
// per silent client.
TEST(Pipes, SilentClientsDelayTheOthersByOneTimeOut) {
    support::MachineRoot machine;
    PipeHandle server = Serve();
    ASSERT_EQ(SetPipeReadTimeout(server, 200), ERROR_SUCCESS);
    std::vector<std::unique_ptr<support::RawPipeClient>> silent;
    for (int i = 0; i < 40; ++i) {
        silent.push_back(std::make_unique<support::RawPipeClient>(kName));
        ASSERT_TRUE(silent.back()->Connected());
    }
    PipeHandle speaker = Connect();
    ASSERT_EQ(WritePipe(speaker, "hello", 5, nullptr), ERROR_SUCCESS);
    auto start = std::chrono::steady_clock::now();
    std::string message;
    int served = 0;
    for (;;) {
        ASSERT_EQ(ConnectNamedPipe(server), ERROR_SUCCESS);
        ++served;
        u32 result = ReadMessage(server, &message);
        ASSERT_EQ(DisconnectNamedPipe(server), ERROR_SUCCESS);
        if (result == ERROR_SUCCESS) break;
        EXPECT_EQ(result, ERROR_SEM_TIMEOUT);
        ASSERT_LE(served, 40);
    }
    EXPECT_EQ(message, "hello");
    EXPECT_EQ(served, 41);  // in the order they came
    // One time-out per silent client would be 8 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    for (auto& client : silent) EXPECT_TRUE(client->Dropped());
    ClosePipe(speaker);
    ClosePipe(server);
}

// A cancel ends the waits of another thread at once, whatever the client does, and every
// wait after it, until the waits are restored.
TEST(Pipes, ACancelEndsEveryWaitAtOnce) {
    support::MachineRoot machine;
    PipeHandle server = Serve();
    auto cancelSoon = [server] {
        return std::thread([server] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(CancelPipeWaits(server, true), ERROR_SUCCESS);
        });
    };
    // A connect that waits for a client.
    std::thread cancel = cancelSoon();
    EXPECT_EQ(ConnectNamedPipe(server), ERROR_OPERATION_ABORTED);
    cancel.join();
    EXPECT_EQ(CancelPipeWaits(server, false), ERROR_SUCCESS);
    // A read without a time-out from a client that trickles a message forever.
    support::RawPipeClient client(kName);
    ASSERT_TRUE(client.Connected());
    ASSERT_EQ(ConnectNamedPipe(server), ERROR_SUCCESS);
    client.Trickle(std::chrono::milliseconds(10));
    cancel = cancelSoon();
    char buffer[64];
    u32 read = 0;
    EXPECT_EQ(ReadPipe(server, buffer, sizeof buffer, &read), ERROR_OPERATION_ABORTED);
    cancel.join();
    // Later waits end at once too.
    EXPECT_EQ(ReadPipe(server, buffer, sizeof buffer, &read), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(WritePipe(server, "x", 1, nullptr), ERROR_OPERATION_ABORTED);
    client.StopTrickle();
    ASSERT_EQ(DisconnectNamedPipe(server), ERROR_SUCCESS);
    // Restored, the pipe serves again.
    EXPECT_EQ(CancelPipeWaits(server, false), ERROR_SUCCESS);
    PipeHandle next = Connect();
    ASSERT_EQ(ConnectNamedPipe(server), ERROR_SUCCESS);
    ASSERT_EQ(WritePipe(next, "again", 5, nullptr), ERROR_SUCCESS);
    std::string message;
    EXPECT_EQ(ReadMessage(server, &message), ERROR_SUCCESS);
    EXPECT_EQ(message, "again");
    ClosePipe(next);
    ClosePipe(server);
}

// A client of a server whose queue of waiting clients is full is refused at once
// (ERROR_PIPE_BUSY, as on Windows), never held until the server accepts: the Dokan control
// device's close woke its own wait by opening its pipe, and with two unmount notices
// queued that nobody would accept any more, the service never ended after SIGTERM.
TEST(Pipes, AFullQueueRefusesAClientAtOnce) {
    support::MachineRoot machine;
    PipeOptions options;
    options.maxInstances = 1;
    PipeHandle server = INVALID_PIPE_HANDLE;
    ASSERT_EQ(CreateNamedPipe(kName, options, &server), ERROR_SUCCESS);
    std::vector<PipeHandle> clients;
    u32 refused = ERROR_SUCCESS;
    std::thread opener([&] {
        for (int i = 0; i < 8 && refused == ERROR_SUCCESS; ++i) {
            PipeHandle client = INVALID_PIPE_HANDLE;
            refused = OpenPipe(kName, &client);
            if (refused == ERROR_SUCCESS) clients.push_back(client);
        }
    });
    // Before, the opener stayed in connect() for good; closing the server releases it.
    for (int i = 0; i < 100 && refused == ERROR_SUCCESS; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(refused, ERROR_PIPE_BUSY);
    if (refused == ERROR_SUCCESS) ClosePipe(server);
    opener.join();
    EXPECT_GE(clients.size(), 1u);
    // Once the server takes a client, there is room again.
    if (refused == ERROR_PIPE_BUSY) {
        ASSERT_EQ(ConnectNamedPipe(server), ERROR_SUCCESS);
        ASSERT_EQ(WritePipe(clients.front(), "one", 3, nullptr), ERROR_SUCCESS);
        std::string message;
        EXPECT_EQ(ReadMessage(server, &message), ERROR_SUCCESS);
        EXPECT_EQ(message, "one");
        ASSERT_EQ(DisconnectNamedPipe(server), ERROR_SUCCESS);
        PipeHandle more = INVALID_PIPE_HANDLE;
        EXPECT_EQ(OpenPipe(kName, &more), ERROR_SUCCESS);
        if (more != INVALID_PIPE_HANDLE) ClosePipe(more);
        ClosePipe(server);
    }
    for (PipeHandle client : clients) ClosePipe(client);
}

// The machine-control pipe: a client that trickles its request holds it for one time-out,
// and the stop ends its wait at once.
TEST(MachineControl, ATricklingClientDoesNotHoldTheStop) {
    support::MachineRoot machine;
    ASSERT_EQ(StartMachineControl(), ERROR_SUCCESS);
    support::RawPipeClient trickler(MachineControlPipeName());
    ASSERT_TRUE(trickler.Connected());
    trickler.Trickle(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    StopMachineControl();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

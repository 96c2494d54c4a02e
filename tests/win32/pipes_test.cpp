// Named pipes on Windows: whole messages of any size, a read into a short buffer, a second
// client after the first, time-outs, a closed other side, the name taken while a server
// lives, and the pipe's security: only the system, the administrators and our own user.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pipe_security.h"
#include "platform/pipes.h"
#include "platform/threads.h"

using namespace platform;

namespace {

// The thread id keeps the names of test runs going on at the same time apart. The text is plain
// ASCII, so each char becomes one UTF-16 unit.
std::u16string PipeName(const char* what) {
    std::string text = "\\\\.\\pipe\\ledra-test-" + std::to_string(::platform::GetCurrentThreadId()) + "-" + what;
    return std::u16string(text.begin(), text.end());
}

// Holds the server end for one test and closes it at the end of the scope. With the default of one
// instance, a single client fills the pipe.
struct Server {
    explicit Server(const std::u16string& name, u32 instances = 1) {
        PipeOptions options;
        options.maxInstances = instances;
        options.outBufferSize = 1024;
        options.inBufferSize = 4096;
        options.defaultTimeout = 100;
        EXPECT_EQ(CreateNamedPipe(name, options, &pipe), ERROR_SUCCESS);
    }
    ~Server() { ClosePipe(pipe); }
    PipeHandle pipe = INVALID_PIPE_HANDLE;
};

std::vector<u8> Pattern(size_t size, u8 seed) {
    std::vector<u8> bytes(size);
    // The sum wraps at 256. Seed 1 gives 1, 8, 15 and so on, so lost or shifted bytes show up, and
    // different seeds tell the messages apart.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(seed + i * 7);
    return bytes;
}

}  // namespace

TEST(Win32Pipes, MessagesKeepTheirBoundariesBothWays) {
    std::u16string name = PipeName("messages");
    Server server(name);
    // A 600-byte request (the largest the service reads is 564), a small one, an empty one,
    // and one larger than both buffers together.
    const std::vector<std::vector<u8>> messages = {Pattern(600, 1), Pattern(8, 2), {}, Pattern(20000, 3)};
    // The client needs its own thread: it sends all its messages before it reads an answer, while
    // the server below reads and answers them one by one.
    std::thread client([&] {
        PipeHandle pipe = INVALID_PIPE_HANDLE;
        ASSERT_EQ(WaitNamedPipe(name, 5000), ERROR_SUCCESS);
        ASSERT_EQ(OpenPipe(name, &pipe), ERROR_SUCCESS);
        // Without message mode a read takes whatever bytes are there: the 616-byte buffer of the
        // first answer could also take the 8 bytes of the second.
        ASSERT_EQ(SetPipeMessageMode(pipe), ERROR_SUCCESS);
        for (const auto& message : messages) {
            u32 written = 0;
            EXPECT_EQ(WritePipe(pipe, message.data(), static_cast<u32>(message.size()), &written), ERROR_SUCCESS);
            EXPECT_EQ(written, message.size());
        }
        // The answers come back as they were sent.
        for (const auto& message : messages) {
            // The 16 spare bytes let a read that runs into the next message show as a longer
            // result, and give the empty message a real buffer.
            std::vector<u8> back(message.size() + 16);
            u32 read = 0;
            EXPECT_EQ(ReadPipe(pipe, back.data(), static_cast<u32>(back.size()), &read), ERROR_SUCCESS);
            back.resize(read);
            EXPECT_EQ(back, message);
        }
        ClosePipe(pipe);
    });
    // The client may open the pipe before or during this call; success is expected either way.
    // Only a further call with the client still there reports ERROR_PIPE_CONNECTED.
    ASSERT_EQ(ConnectNamedPipe(server.pipe), ERROR_SUCCESS);
    EXPECT_EQ(ConnectNamedPipe(server.pipe), ERROR_PIPE_CONNECTED);
    for (const auto& message : messages) {
        std::vector<u8> got(message.size() + 16);
        u32 read = 0;
        ASSERT_EQ(ReadPipe(server.pipe, got.data(), static_cast<u32>(got.size()), &read), ERROR_SUCCESS);
        got.resize(read);
        EXPECT_EQ(got, message);
        EXPECT_EQ(WritePipe(server.pipe, got.data(), read, nullptr), ERROR_SUCCESS);
    }
    // After the join the client has surely closed its end, so the read and the write below meet a
    // closed pipe, each with its own error code.
    client.join();
    u32 read = 0;
    u8 byte = 0;
    EXPECT_EQ(ReadPipe(server.pipe, &byte, 1, &read), ERROR_BROKEN_PIPE);
    EXPECT_EQ(WritePipe(server.pipe, &byte, 1, nullptr), ERROR_NO_DATA);
}

TEST(Win32Pipes, AShortBufferGetsTheMessageInPieces) {
    std::u16string name = PipeName("pieces");
    Server server(name);
    const std::vector<u8> message = Pattern(600, 9);
    std::thread client([&] {
        PipeHandle pipe = INVALID_PIPE_HANDLE;
        ASSERT_EQ(WaitNamedPipe(name, 5000), ERROR_SUCCESS);
        ASSERT_EQ(OpenPipe(name, &pipe), ERROR_SUCCESS);
        EXPECT_EQ(WritePipe(pipe, message.data(), static_cast<u32>(message.size()), nullptr), ERROR_SUCCESS);
        EXPECT_EQ(WritePipe(pipe, "next", 4, nullptr), ERROR_SUCCESS);
        // Waiting for this one byte keeps the client's end open until the server has read both
        // messages.
        u8 done = 0;
        u32 read = 0;
        EXPECT_EQ(ReadPipe(pipe, &done, 1, &read), ERROR_SUCCESS);
        ClosePipe(pipe);
    });
    ASSERT_EQ(ConnectNamedPipe(server.pipe), ERROR_SUCCESS);
    std::vector<u8> got;
    u8 piece[256];
    u32 read = 0;
    u32 status = ERROR_MORE_DATA;
    int reads = 0;
    // The status starts as ERROR_MORE_DATA to enter the loop. Each piece is kept whatever the
    // status says, and success or any other error ends the loop.
    while (status == ERROR_MORE_DATA) {
        status = ReadPipe(server.pipe, piece, sizeof piece, &read);
        got.insert(got.end(), piece, piece + read);
        ++reads;
    }
    EXPECT_EQ(status, ERROR_SUCCESS);
    EXPECT_EQ(reads, 3);  // 256 + 256 + 88
    EXPECT_EQ(got, message);
    // The last piece left 256 - 88 = 168 bytes of room, yet "next" was not drawn into it: it comes
    // as a message of its own.
    ASSERT_EQ(ReadPipe(server.pipe, piece, sizeof piece, &read), ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(piece), read), "next");
    EXPECT_EQ(WritePipe(server.pipe, "k", 1, nullptr), ERROR_SUCCESS);
    client.join();
}

TEST(Win32Pipes, ASecondClientIsServedAfterTheFirst) {
    std::u16string name = PipeName("second");
    Server server(name);
    std::atomic<int> served{0};
    // One pipe instance serves both clients in turn: connect, echo, flush, disconnect, and round
    // again.
    std::thread serve([&] {
        for (int i = 0; i < 2; ++i) {
            if (ConnectNamedPipe(server.pipe) != ERROR_SUCCESS) return;
            u8 request[64];
            u32 read = 0;
            // The flush waits until the client has read the answer; disconnecting without it could
            // throw away bytes not read yet.
            if (ReadPipe(server.pipe, request, sizeof request, &read) == ERROR_SUCCESS) {
                (void)WritePipe(server.pipe, request, read, nullptr);
                (void)FlushPipe(server.pipe);
                ++served;
            }
            (void)DisconnectNamedPipe(server.pipe);
        }
    });
    PipeHandle first = INVALID_PIPE_HANDLE;
    ASSERT_EQ(WaitNamedPipe(name, 5000), ERROR_SUCCESS);
    ASSERT_EQ(OpenPipe(name, &first), ERROR_SUCCESS);
    // One instance: while the first client holds it, a second finds it busy.
    PipeHandle second = INVALID_PIPE_HANDLE;
    // The first client has sent nothing yet, so the server is still in its first round and cannot
    // have let go of the instance.
    EXPECT_EQ(OpenPipe(name, &second), ERROR_PIPE_BUSY);
    u8 answer[64];
    u32 read = 0;
    EXPECT_EQ(WritePipe(first, "one", 3, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(ReadPipe(first, answer, sizeof answer, &read), ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), read), "one");
    // The server's round ends with a disconnect, and the pipe can be opened again only after that;
    // hence the wait before the second open.
    ClosePipe(first);
    // The server lets the first go and takes the second.
    ASSERT_EQ(WaitNamedPipe(name, 5000), ERROR_SUCCESS);
    ASSERT_EQ(OpenPipe(name, &second), ERROR_SUCCESS);
    EXPECT_EQ(WritePipe(second, "two", 3, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(ReadPipe(second, answer, sizeof answer, &read), ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), read), "two");
    ClosePipe(second);
    // The thread must be done with server.pipe before the Server's destructor closes it.
    serve.join();
    EXPECT_EQ(served.load(), 2);
}

TEST(Win32Pipes, TimeOutsAndAGoneServer) {
    std::u16string name = PipeName("timeouts");
    {
        // The inner block ends the server's life, so the checks after it run with the name gone.
        Server server(name);
        PipeHandle taken = INVALID_PIPE_HANDLE;
        PipeOptions options;
        // The name is refused even with default options while the first server holds it.
        EXPECT_EQ(CreateNamedPipe(name, options, &taken), ERROR_PIPE_BUSY);
        std::thread accept([&] { EXPECT_EQ(ConnectNamedPipe(server.pipe), ERROR_SUCCESS); });
        PipeHandle client = INVALID_PIPE_HANDLE;
        ASSERT_EQ(WaitNamedPipe(name, 5000), ERROR_SUCCESS);
        ASSERT_EQ(OpenPipe(name, &client), ERROR_SUCCESS);
        // From here the server is known to be connected and can write to the client.
        accept.join();
        // Nothing has been written yet, so the read below can only end by this limit of 200 ms.
        ASSERT_EQ(SetPipeReadTimeout(client, 200), ERROR_SUCCESS);
        u8 byte = 0;
        u32 read = 0;
        EXPECT_EQ(ReadPipe(client, &byte, 1, &read), ERROR_SEM_TIMEOUT);
        // What comes after the time-out still arrives.
        EXPECT_EQ(WritePipe(server.pipe, "x", 1, nullptr), ERROR_SUCCESS);
        // The read that timed out must not take the byte with it: the same handle gets it now.
        EXPECT_EQ(ReadPipe(client, &byte, 1, &read), ERROR_SUCCESS);
        EXPECT_EQ(byte, 'x');
        // The server goes: the client's next read finds the pipe closed.
        (void)DisconnectNamedPipe(server.pipe);
        EXPECT_EQ(ReadPipe(client, &byte, 1, &read), ERROR_BROKEN_PIPE);
        ClosePipe(client);
    }
    PipeHandle client = INVALID_PIPE_HANDLE;
    // Without a server, opening fails at once, while waiting for the name uses up its 100 ms and
    // reports a time-out, not a missing file.
    EXPECT_EQ(OpenPipe(name, &client), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(WaitNamedPipe(name, 100), ERROR_SEM_TIMEOUT);
}

TEST(Win32Pipes, NamesOfAnotherFormAreRefused) {
    PipeOptions options;
    // In order: no name after the prefix, "..", a backslash and a slash inside the name, another
    // machine, no leading prefix, and a prefix that stops before the name.
    for (const char16_t* bad : {u"\\\\.\\pipe\\", u"\\\\.\\pipe\\..", u"\\\\.\\pipe\\a\\b", u"\\\\.\\pipe\\a/b",
                                u"\\\\server\\pipe\\x", u"pipe\\x", u"\\\\.\\PIPE"}) {
        PipeHandle pipe = INVALID_PIPE_HANDLE;
        EXPECT_EQ(CreateNamedPipe(bad, options, &pipe), ERROR_INVALID_NAME);
        EXPECT_EQ(OpenPipe(bad, &pipe), ERROR_INVALID_NAME);
    }
    PipeHandle pipe = INVALID_PIPE_HANDLE;
    // The prefix up to "ledra-test-" has 9 + 11 = 20 characters, so substr(20) leaves the thread
    // id and "-x". The odd case of "PiPe" must be accepted.
    std::u16string mixed = u"\\\\.\\PiPe\\ledra-test-case-" + PipeName("x").substr(20);
    ASSERT_EQ(CreateNamedPipe(mixed, options, &pipe), ERROR_SUCCESS);
    ClosePipe(pipe);
}

TEST(Win32Pipes, OnlyTheSystemTheAdministratorsAndOurUserMayConnect) {
    std::u16string name = PipeName("security");
    Server server(name);
    std::vector<win32test::PipeAce> aces;
    // This opens the server's only instance for a moment; no other client is used in this test.
    ASSERT_TRUE(win32test::PipeAccessList(name, &aces));
    // Exactly three, so an extra trustee fails the test; the assertion also guards the indexes 0
    // to 2 below.
    ASSERT_EQ(aces.size(), 3u);
    std::vector<std::string> trustees;
    for (const auto& ace : aces) {
        EXPECT_TRUE(ace.allowed);
        // The mask must hold all of these bits; further ones do not matter.
        EXPECT_EQ(ace.mask & 0x1F01FF, 0x1F01FFu) << ace.trustee;  // full access
        trustees.push_back(ace.trustee);
    }
    EXPECT_EQ(trustees[0], "S-1-5-18");      // the local system
    EXPECT_EQ(trustees[1], "S-1-5-32-544");  // the administrators
    // Both texts come from the same SID conversion, so they can be compared as strings.
    EXPECT_EQ(trustees[2], win32test::ProcessUserSid());
}

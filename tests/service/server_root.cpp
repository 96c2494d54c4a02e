// The command server refuses a client running as another user before reading anything of
// it, and serves the next client.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "CServer.h"
#include "platform/machine.h"
#include "support/support.h"

using namespace platform;

namespace {

// Counts handler runs. It is atomic because the thread in server.run() raises it while the test's
// thread reads it.
std::atomic<int> gHandled{0};

// Counts before replying, so a client that holds the reply can rely on the count already including
// its request.
void onUnmount(PipeHandle pipe, const MounterRequest*) {
    ++gHandled;
    MounterReply reply;
    reply.type = MOUNTER_REPLY_UNMOUNT;
    reply.size = MOUNTER_STATUS_NOT_MOUNTED;
    (void)WritePipe(pipe, &reply, sizeof reply, nullptr);
}

// A client as nobody: 0 when it got no answer, 1 when it was answered, 2 on set-up errors.
pid_t StartStranger() {
    pid_t child = ::fork();
    if (child != 0) return child;
    // The groups go first: once the user id is no longer root, the process may not change them.
    // _exit ends the child without running the exit handlers and test state copied from the
    // parent.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    PipeHandle pipe = INVALID_PIPE_HANDLE;
    if (OpenPipe(kMounterPipeName, &pipe) != ERROR_SUCCESS) ::_exit(2);
    (void)SetPipeReadTimeout(pipe, 30000);
    MounterUnmountRequest request{};
    request.header.type = MOUNTER_CMD_UNMOUNT;
    (void)WritePipe(pipe, &request, sizeof request, nullptr);
    u8 reply[8];
    u32 read = 0;
    ::_exit(ReadPipe(pipe, reply, sizeof reply, &read) == ERROR_SUCCESS ? 1 : 0);
}

}  // namespace

TEST(ServerRoot, AClientOfAnotherUserIsRefused) {
    LEDRA_REQUIRE_ROOT();
    support::MachineRoot machine;
    ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
    CServer server;
    CommandCallbacks callbacks;
    callbacks.handlers[MOUNTER_CMD_UNMOUNT] = onUnmount;
    ASSERT_TRUE(server.create(kMounterPipeName, callbacks));
    // Only the server's check stands between the stranger and the handler.
    ASSERT_EQ(::chmod(machine.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(machine.File("pipes").c_str(), 0755), 0);
    // Connecting takes write permission on the socket itself and search permission on the
    // directories above it.
    ASSERT_EQ(::chmod(machine.File("pipes/LEDRA_MOUNTER_PIPE").c_str(), 0666), 0);
    // Forked before the serving thread starts, so the child is copied from a process without that
    // thread; the pipe already exists for it to open.
    pid_t stranger = StartStranger();
    ASSERT_GT(stranger, 0);
    std::thread serving([&] { server.run(); });
    int status = 0;
    ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
    ASSERT_TRUE(WIFEXITED(status));
    // 0 also shows that the child changed user and opened the pipe, since either failure gives 2.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(gHandled.load(), 0);

    // This client keeps the test's own user, and goes to the same run() that refused the stranger.
    PipeHandle pipe = INVALID_PIPE_HANDLE;
    ASSERT_EQ(OpenPipe(kMounterPipeName, &pipe), ERROR_SUCCESS);
    ASSERT_EQ(SetPipeReadTimeout(pipe, 30000), ERROR_SUCCESS);
    MounterUnmountRequest request{};
    request.header.type = MOUNTER_CMD_UNMOUNT;
    ASSERT_EQ(WritePipe(pipe, &request, sizeof request, nullptr), ERROR_SUCCESS);
    MounterReply reply{};
    u32 read = 0;
    ASSERT_EQ(ReadPipe(pipe, &reply, sizeof reply, &read), ERROR_SUCCESS);
    EXPECT_EQ(reply.size.get(), static_cast<u32>(MOUNTER_STATUS_NOT_MOUNTED));
    EXPECT_EQ(gHandled.load(), 1);
    ClosePipe(pipe);
    // run() has to return before join() can.
    server.shutDown();
    serving.join();
}

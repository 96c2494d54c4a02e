// The pipe server lets only root and its own user in: a client running as another user
// is refused before anything it sent is read, and the server goes on serving.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/machine.h"
#include "platform/pipes.h"
#include "support/support.h"

using namespace platform;

namespace {

constexpr std::u16string_view kName = u"\\\\.\\pipe\\LEDRA_TEST_PIPE";
constexpr uid_t kNobody = 65534;

// Exit codes of the client child.
enum : int {
    kConnectRefused = 10,  // the socket could not even be reached
    kDropped = 11,         // connected, then cut off without an answer
    kAnswered = 12,        // the server answered: the check failed
    kSetupFailed = 13,
};

// Forks a client that drops to nobody, connects, sends a request and waits for an answer.
pid_t StartStranger() {
    pid_t child = ::fork();
    if (child != 0) return child;
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
        ::_exit(kSetupFailed);
    PipeHandle pipe = INVALID_PIPE_HANDLE;
    u32 result = OpenPipe(kName, &pipe);
    if (result == ERROR_ACCESS_DENIED) ::_exit(kConnectRefused);
    if (result != ERROR_SUCCESS) ::_exit(kSetupFailed);
    (void)SetPipeReadTimeout(pipe, 30000);
    (void)WritePipe(pipe, "stranger", 8, nullptr);
    char reply[16];
    u32 read = 0;
    result = ReadPipe(pipe, reply, sizeof reply, &read);
    ::_exit(result == ERROR_BROKEN_PIPE ? kDropped : kAnswered);
}

int ExitCode(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

TEST(PipesRoot, AnotherUserCannotReachThePipe) {
    LEDRA_REQUIRE_ROOT();
    support::MachineRoot machine;
    ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
    PipeHandle server = INVALID_PIPE_HANDLE;
    ASSERT_EQ(CreateNamedPipe(kName, PipeOptions{}, &server), ERROR_SUCCESS);
    // The machine root and the pipes folder stay private: the stranger is stopped there.
    ASSERT_EQ(::chmod(machine.path().c_str(), 0755), 0);
    EXPECT_EQ(ExitCode(StartStranger()), kConnectRefused);
    ClosePipe(server);
}

TEST(PipesRoot, AnotherUserIsDroppedByTheServer) {
    LEDRA_REQUIRE_ROOT();
    support::MachineRoot machine;
    ASSERT_EQ(machine::Prepare(), ERROR_SUCCESS);
    PipeHandle server = INVALID_PIPE_HANDLE;
    ASSERT_EQ(CreateNamedPipe(kName, PipeOptions{}, &server), ERROR_SUCCESS);
    // Open every folder and the socket itself, so that only the server's check is left.
    ASSERT_EQ(::chmod(machine.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(machine.File("pipes").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(machine.File("pipes/LEDRA_TEST_PIPE").c_str(), 0666), 0);

    // The stranger connects first (into the queue) and is forked before any thread starts.
    pid_t stranger = StartStranger();
    ASSERT_GT(stranger, 0);
    std::string first;
    std::thread serve([&] {
        if (ConnectNamedPipe(server) != ERROR_SUCCESS) return;
        char buffer[64];
        u32 read = 0;
        if (ReadPipe(server, buffer, sizeof buffer, &read) == ERROR_SUCCESS) first.assign(buffer, read);
        (void)WritePipe(server, "welcome", 7, nullptr);
        (void)DisconnectNamedPipe(server);
    });
    EXPECT_EQ(ExitCode(stranger), kDropped);

    // A client of the server's own user is served next.
    PipeHandle client = INVALID_PIPE_HANDLE;
    ASSERT_EQ(OpenPipe(kName, &client), ERROR_SUCCESS);
    ASSERT_EQ(SetPipeReadTimeout(client, 30000), ERROR_SUCCESS);
    ASSERT_EQ(WritePipe(client, "root", 4, nullptr), ERROR_SUCCESS);
    char reply[16];
    u32 read = 0;
    ASSERT_EQ(ReadPipe(client, reply, sizeof reply, &read), ERROR_SUCCESS);
    EXPECT_EQ(std::string(reply, read), "welcome");
    serve.join();
    EXPECT_EQ(first, "root");  // nothing of the stranger's was ever read
    ClosePipe(client);
    ClosePipe(server);
}

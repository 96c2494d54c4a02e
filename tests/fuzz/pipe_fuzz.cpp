// The control pipe's request handling with any bytes a client may send: each input is a
// run of messages written on one connection to the service's command server (the real
// server and handler table, over a disk manager with no disks on a private stand-in
// machine), followed by a request whose bare reply shows that everything before it was
// served. Messages of any length and any command code must be answered or refused
// without a crash, and the server must go on serving: an input it stops answering for
// ten seconds is a hang.
//
// Input: messages of le16 length and bytes, at most 16.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CDiskManager.h"
#include "CLogger.h"
#include "CServer.h"
#include "MounterPipe.h"
#include "PipeCommands.h"
#include "fuzz_input.h"
#include "mounter/items/CDiskTree.h"
#include "platform/machine.h"
#include "platform/pipes.h"
#include "platform/registry.h"

namespace {

using namespace platform;

constexpr u32 kMaxMessages = 16;
constexpr u32 kReplyTimeout = 10000;

class CNoOutput final : public IOutput {
public:
    void write(const char*, u32) override {}
    u32 open() override { return 0; }
};

struct Machine {
    Machine() {
        char folder[] = "/tmp/ledra-pipe-fuzz-XXXXXX";
        if (mkdtemp(folder) == nullptr) std::abort();
        root = folder;
        // The machine's folder goes with the process.
        static std::string removed;
        removed = root;
        std::atexit([] { std::filesystem::remove_all(removed); });
        ::setenv(machine::kRootVariable, root.c_str(), 1);
        if (machine::Prepare() != ERROR_SUCCESS) std::abort();
        CLogger::instance()->setOutput(&output);
        CLogger::instance()->setMasks(0, 0);
        HKEY key = nullptr;
        if (RegCreateKey(HKEY_LOCAL_MACHINE, kServiceKeyPath, KEY_ALL_ACCESS, &key, nullptr) != ERROR_SUCCESS)
            std::abort();
        RegCloseKey(key);
        (void)CDiskManager::instance();
        if (!server.create(kMounterPipeName, pipeCommandCallbacks())) std::abort();
        thread = std::thread([this] { server.run(); });
        // The process ends with the fuzzer; the server thread is left to it.
        thread.detach();
    }

    std::string root;
    CNoOutput output;
    CServer server;
    std::thread thread;
};

Machine& TheMachine() {
    static Machine* machine = new Machine();
    return *machine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)TheMachine();
    fuzz::CReader in(data, size);
    std::vector<std::vector<u8>> messages;
    while (in.Left() >= 2 && messages.size() < kMaxMessages) {
        u16 length = in.U16();
        size_t got = 0;
        const u8* bytes = in.Take(length, &got);
        std::vector<u8> message(bytes, bytes + got);
        // A message of no bytes cannot be told from the end of the connection.
        if (message.empty()) message.push_back(0);
        // Requests that rebuild the tree or mount every volume are served like any other;
        // one that makes the server end its pipe cannot be sent twice.
        messages.push_back(std::move(message));
    }

    PipeHandle pipe = INVALID_PIPE_HANDLE;
    if (WaitNamedPipe(kMounterPipeName, 5000) != ERROR_SUCCESS || OpenPipe(kMounterPipeName, &pipe) != ERROR_SUCCESS) {
        std::fprintf(stderr, "fuzz: the command server no longer accepts clients\n");
        std::abort();
    }
    if (SetPipeReadTimeout(pipe, kReplyTimeout) != ERROR_SUCCESS) std::abort();
    bool sent = true;
    for (const auto& message : messages) {
        if (WritePipe(pipe, message.data(), static_cast<u32>(message.size()), nullptr) != ERROR_SUCCESS) {
            // The server may end a connection on a message it refuses.
            sent = false;
            break;
        }
    }
    if (sent) {
        // A reserved command has a bare reply: when it comes back, every request before it
        // was served.
        MounterHeader probe{};
        probe.type = 0xFFFFFFFF;
        probe.size = sizeof probe;
        if (WritePipe(pipe, &probe, sizeof probe, nullptr) == ERROR_SUCCESS) {
            std::vector<u8> buffer(1 << 16);
            for (;;) {
                u32 read = 0;
                u32 status = ReadPipe(pipe, buffer.data(), static_cast<u32>(buffer.size()), &read);
                if (status == ERROR_MORE_DATA) continue;
                if (status == ERROR_SEM_TIMEOUT) {
                    std::fprintf(stderr, "fuzz: no reply for %u ms\n", kReplyTimeout);
                    std::abort();
                }
                if (status != ERROR_SUCCESS) break;
                if (read == sizeof(MounterReply)) {
                    MounterReply reply;
                    std::memcpy(&reply, buffer.data(), sizeof reply);
                    if (reply.type == 0xFFFFFFFF) break;
                }
            }
        }
    }
    ClosePipe(pipe);
    return 0;
}

// The command-pipe server: one pipe instance, one client at a time, each request read in
// turn and handed to the handler of its command code.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "MounterPipe.h"
#include "platform/pipes.h"

// A command handler: writes its own reply (if any) on the pipe.
using CommandCallback = void (*)(platform::PipeHandle pipe, const MounterRequest* request);

// The handler of each command code 0 to 12; null: unhandled (a bare reply answers).
struct CommandCallbacks {
    CommandCallback handlers[MOUNTER_CMD_COUNT] = {};
};

class IServer {
public:
    virtual bool connect() = 0;
    virtual void session() = 0;
    virtual void run() = 0;
    virtual bool create(std::u16string_view pipeName, CommandCallbacks callbacks) = 0;

protected:
    ~IServer() = default;
};

// A listener told of changes (NOTIFY_EVENT_*).
class INotification {
public:
    virtual void notify(u32 event) = 0;

protected:
    ~INotification() = default;
};

class CServer : public IServer, public INotification {
public:
    // The pipe's buffers: replies go out in 1024-byte pieces, up to 10 MiB of requests wait.
    static constexpr u32 kOutBufferSize = 1024;
    static constexpr u32 kInBufferSize = 0xA00000;
    static constexpr u32 kDefaultTimeout = 100;
    // A connected client has this long to send its next request, and a reply this long to
    // be taken: a client that sends nothing, or reads nothing, is cut off, so that it
    // never holds the other clients or the stop.
    static constexpr u32 kRequestWait = 1000;
    static constexpr u32 kReplyWait = 5000;

    CServer() = default;
    virtual ~CServer();
    CServer(const CServer&) = delete;
    CServer& operator=(const CServer&) = delete;

    // Takes the handler table and, the first time, creates the pipe; clears the shutdown
    // flag. False when the pipe cannot be created.
    bool create(std::u16string_view pipeName, CommandCallbacks callbacks) override;
    // Waits for a client (root or the service's own user).
    bool connect() override;
    // Serves the connected client until it goes, then disconnects it.
    void session() override;
    // Serves clients one after another until shutDown.
    void run() override;
    // Ends run: sets the shutdown flag, cancels the pipe's waits (a session ends at once,
    // whatever its client does) and connects once to the pipe to release a waiting connect.
    void shutDown();
    // Removes the pipe from the machine; run must have ended.
    void close();
    // The server itself tells nobody.
    void notify(u32) override {}

    platform::PipeHandle pipe() const { return m_hPipe; }
    // The error of the last failed creation of the pipe.
    u32 createError() const { return m_CreateError; }

private:
    bool isShuttingDown();
    void replyBare(u32 code);

    std::recursive_mutex m_Lock;  // guards the shutdown flag
    CommandCallbacks m_Callbacks;
    platform::PipeHandle m_hPipe = platform::INVALID_PIPE_HANDLE;
    std::u16string m_PipeName;
    u8 m_ShutDown = 0;
    u32 m_CreateError = 0;
};

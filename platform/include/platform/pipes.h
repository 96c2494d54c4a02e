// Message-mode named pipes of the stand-in machine, shaped like the Win32 pipe calls the
// service makes (CreateNamedPipe, ConnectNamedPipe, WaitNamedPipe, ReadFile, WriteFile).
//
// A pipe "\\.\pipe\NAME" is a Unix-domain SOCK_SEQPACKET socket <root>/pipes/NAME, made by
// the server and held with a lock file <root>/pipes/NAME.lock for the server's life (a
// socket left by a dead server is replaced). Every write is one message and every read
// returns one message: boundaries are kept, and a message of any size arrives whole (it
// travels as a run of packets that the reader joins). A read into a buffer smaller than
// the message gives ERROR_MORE_DATA with the buffer filled; the rest of that message
// comes with the following reads.
//
// Only root and the server's own user may connect: the server checks each client's
// credentials (SO_PEERCRED) as it accepts and drops any other client before a byte of it
// is read. The socket is mode 0600 in a folder of mode 0700.
//
// Results are Win32 error codes (platform/errors.h).
#pragma once

#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/events.h"  // ERROR_OPERATION_ABORTED
#include "tarn/types.h"

namespace platform {

struct NamedPipe;
using PipeHandle = NamedPipe*;
constexpr PipeHandle INVALID_PIPE_HANDLE = nullptr;

constexpr u32 PIPE_UNLIMITED_INSTANCES = 255;

// The parameters of CreateNamedPipe that mean something here.
struct PipeOptions {
    u32 maxInstances = PIPE_UNLIMITED_INSTANCES;  // clients that may wait to be accepted
    u32 outBufferSize = 0;   // hints for the socket's send buffer
    u32 inBufferSize = 0;    // and receive buffer
    u32 defaultTimeout = 0;  // ms, used by WaitNamedPipe with NMPWAIT_USE_DEFAULT_WAIT
};

constexpr u32 NMPWAIT_USE_DEFAULT_WAIT = 0;
constexpr u32 NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;

// The socket path of a pipe name "\\.\pipe\NAME" ("pipe" in any case). ERROR_INVALID_NAME
// for any other form, and for a NAME that is empty, "." or "..", or holds "/", "\" or NUL.
[[nodiscard]] u32 PipeSocketPath(std::u16string_view name, std::string* path);

// Server side. Creates the pipe; ERROR_PIPE_BUSY while a live server holds the name.
[[nodiscard]] u32 CreateNamedPipe(std::u16string_view name, const PipeOptions& options,
                                  PipeHandle* pipe);
// Waits for the next client that is root or this process's user; clients are served in
// the order they connected. ERROR_PIPE_CONNECTED when a client is still connected
// (disconnect it first).
[[nodiscard]] u32 ConnectNamedPipe(PipeHandle pipe);
// Ends the connection with the current client (its unread messages are dropped).
u32 DisconnectNamedPipe(PipeHandle pipe);

// Client side. Waits until the pipe exists, at most timeout ms (NMPWAIT_USE_DEFAULT_WAIT:
// 50 ms); ERROR_SEM_TIMEOUT when it does not appear in time.
[[nodiscard]] u32 WaitNamedPipe(std::u16string_view name, u32 timeout);
// Connects to the pipe's server. ERROR_FILE_NOT_FOUND when no server listens,
// ERROR_ACCESS_DENIED when this user may not reach it, ERROR_PIPE_BUSY when its queue of
// waiting clients is full.
[[nodiscard]] u32 OpenPipe(std::u16string_view name, PipeHandle* pipe);
// Message read mode: the only mode here, so this only checks the handle.
[[nodiscard]] u32 SetPipeMessageMode(PipeHandle pipe);

// Both sides. Reads one message (see above); ERROR_BROKEN_PIPE once the other side has
// closed, ERROR_SEM_TIMEOUT when the message is not whole within the time-out set by
// SetPipeReadTimeout (one time-out for the whole message, however it arrives, counted on
// a server from the client's connection for its first message; a message cut short ends
// the connection), ERROR_OPERATION_ABORTED while the pipe's waits are cancelled.
[[nodiscard]] u32 ReadPipe(PipeHandle pipe, void* buffer, u32 size, u32* read);
// Writes one message of size bytes; ERROR_NO_DATA when the other side has closed.
[[nodiscard]] u32 WritePipe(PipeHandle pipe, const void* data, u32 size, u32* written);
// Messages written are already with the other side: nothing to wait for.
u32 FlushPipe(PipeHandle pipe);
// A read that waits longer than timeout ms fails with ERROR_SEM_TIMEOUT (0: wait forever).
// On a server it holds for every client, and may be set before the first connect.
[[nodiscard]] u32 SetPipeReadTimeout(PipeHandle pipe, u32 timeout);
// A write that waits longer than timeout ms for room (the other side reads nothing) fails
// with ERROR_SEM_TIMEOUT (0: wait forever) and ends the connection (part of its message
// may have gone): the next read on either side finds it closed.
[[nodiscard]] u32 SetPipeWriteTimeout(PipeHandle pipe, u32 timeout);
// cancel true: every wait of ConnectNamedPipe, ReadPipe and WritePipe on this pipe, the
// one in progress on another thread and every later one, ends at once with
// ERROR_OPERATION_ABORTED (events.h), whatever the other side does; false: waits work
// again. A server's stop uses it so that no client can hold the stop.
[[nodiscard]] u32 CancelPipeWaits(PipeHandle pipe, bool cancel);
// Closes either side (a server's pipe is removed from the machine).
void ClosePipe(PipeHandle pipe);

}  // namespace platform

// The process's command server, which also tells the client of changes: each notification
// connects to the pipe the client made ("\\.\pipe\LEDRA_MOUNTER_PIPE_NOTIFY"), writes one
// 8-byte record and disconnects. Notifications are best effort: no client, a busy pipe or
// a failed write drops them silently.
#pragma once

#include "CServer.h"

class CNotifyServer : public CServer {
public:
    // The process-wide server, created on first use.
    static CNotifyServer* instance();

    // The longest wait for the client's pipe.
    static constexpr u32 kNotifyWait = 100;

    CNotifyServer() = default;
    void notify(u32 event) override;
};

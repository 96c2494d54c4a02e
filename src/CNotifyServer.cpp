// Notifications to the client's pipe.
#include "CNotifyServer.h"

using namespace platform;

CNotifyServer* CNotifyServer::instance() {
    // Created by the service's start-up path before any other thread asks for it.
    static CNotifyServer* server = new CNotifyServer;
    return server;
}

// CServer::session calls this on its own thread after a command, so the wait for the pipe delays
// the next request.
void CNotifyServer::notify(u32 event) {
    PipeHandle pipe = INVALID_PIPE_HANDLE;
    // A successful wait reserves nothing: another opener may take the instance first, so the open
    // can still fail.
    if (WaitNamedPipe(kMounterNotifyPipeName, kNotifyWait) == ERROR_SUCCESS &&
        OpenPipe(kMounterNotifyPipeName, &pipe) != ERROR_SUCCESS)
        pipe = INVALID_PIPE_HANDLE;

    MounterHeader record;
    bool known = true;
    switch (event) {
        case NOTIFY_EVENT_COMMAND_DONE:
        case NOTIFY_EVENT_TREE_READY:
            record.type = MOUNTER_NOTIFY_CHANGED;
            break;
        case NOTIFY_EVENT_STOPPING:
            record.type = MOUNTER_NOTIFY_STOPPING;
            break;
        default:
            // No type is set here, so the flag keeps the record unsent.
            known = false;
            break;
    }
    record.size = sizeof record;

    if (pipe == INVALID_PIPE_HANDLE) return;
    // A failure here still falls through to the close.
    if (known && SetPipeMessageMode(pipe) == ERROR_SUCCESS)
        (void)WritePipe(pipe, &record, sizeof record, nullptr);
    ClosePipe(pipe);
}

// The command-pipe server.
#include "CServer.h"

#include <algorithm>
#include <vector>

#include "CLogger.h"

using namespace platform;

CServer::~CServer() {
    if (m_hPipe != INVALID_PIPE_HANDLE) ClosePipe(m_hPipe);
}

bool CServer::create(std::u16string_view pipeName, CommandCallbacks callbacks) {
    m_Callbacks = callbacks;
    if (m_hPipe == INVALID_PIPE_HANDLE) {
        PipeOptions options;
        options.maxInstances = PIPE_UNLIMITED_INSTANCES;
        options.outBufferSize = kOutBufferSize;
        options.inBufferSize = kInBufferSize;
        options.defaultTimeout = kDefaultTimeout;
        m_CreateError = CreateNamedPipe(pipeName, options, &m_hPipe);
        if (m_CreateError != ERROR_SUCCESS) {
            m_hPipe = INVALID_PIPE_HANDLE;
            // Without its pipe the service cannot run: the line is an error as well as a
            // message of the server.
            CLogger::instance()->logW(0, LOG_A_PIPE_SERVER, LOG_B_ERROR, u"Can't create a named pipe\n");
            return false;
        }
        std::lock_guard<std::recursive_mutex> hold(m_Lock);
        m_PipeName = std::u16string(pipeName);
    }
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    m_ShutDown = 0;
    (void)CancelPipeWaits(m_hPipe, false);
    return true;
}

bool CServer::connect() {
    u32 result = ConnectNamedPipe(m_hPipe);
    if (result == ERROR_SUCCESS || result == ERROR_PIPE_CONNECTED) return true;
    // The stop ended the wait: nothing failed.
    if (result == ERROR_OPERATION_ABORTED && isShuttingDown()) return false;
    CLogger::instance()->logW(0, LOG_A_PIPE_SERVER, 0, u"Can't run service. Error code is 0x%X\n", result);
    return false;
}

void CServer::replyBare(u32 code) {
    MounterReply reply;
    reply.type = code;
    reply.size = sizeof reply;
    (void)WritePipe(m_hPipe, &reply, sizeof reply, nullptr);
}

void CServer::session() {
    // One buffer for the connection, zeroed before every read: a short request reads as
    // zeros behind its bytes, never as what an earlier request left there.
    std::vector<u8> buffer(sizeof(MounterRequest));
    auto* request = reinterpret_cast<MounterRequest*>(buffer.data());
    (void)SetPipeReadTimeout(m_hPipe, kRequestWait);
    (void)SetPipeWriteTimeout(m_hPipe, kReplyWait);
    while (!isShuttingDown()) {
        std::fill(buffer.begin(), buffer.end(), 0);
        u32 read = 0;
        // A message longer than a request (ERROR_MORE_DATA) ends the connection like a
        // client that has gone, and so does a client that sends nothing in time.
        if (ReadPipe(m_hPipe, buffer.data(), static_cast<u32>(buffer.size()), &read) != ERROR_SUCCESS)
            break;
        // The mount point ends with the request at the latest: its last unit is a NUL.
        buffer[buffer.size() - 2] = 0;
        buffer[buffer.size() - 1] = 0;

        u32 code = request->header.type;
        CommandCallback handler = code < MOUNTER_CMD_COUNT ? m_Callbacks.handlers[code] : nullptr;
        if (handler == nullptr) {
            replyBare(code);
            continue;
        }
        handler(m_hPipe, request);
        switch (code) {
            case MOUNTER_CMD_MOUNT:
            case MOUNTER_CMD_RESERVED_1:
            case MOUNTER_CMD_UNMOUNT:
            case MOUNTER_CMD_RESERVED_3:
            case MOUNTER_CMD_REFRESH_VOLUME:
            case MOUNTER_CMD_TREE:
                notify(NOTIFY_EVENT_COMMAND_DONE);
                break;
            default:
                break;
        }
    }
    (void)FlushPipe(m_hPipe);
    (void)DisconnectNamedPipe(m_hPipe);
}

bool CServer::isShuttingDown() {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    return m_ShutDown != 0;
}

void CServer::run() {
    if (m_hPipe == INVALID_PIPE_HANDLE) {
        CLogger::instance()->logW(0, LOG_A_PIPE_SERVER, 0, u"Bad pipe\n");
        return;
    }
    while (!isShuttingDown()) {
        if (connect()) session();
    }
}

void CServer::close() {
    std::lock_guard<std::recursive_mutex> hold(m_Lock);
    if (m_hPipe == INVALID_PIPE_HANDLE) return;
    ClosePipe(m_hPipe);
    m_hPipe = INVALID_PIPE_HANDLE;
    m_PipeName.clear();
}

void CServer::shutDown() {
    CFunctionTrace trace("CServer::shutDown()", LOG_A_PIPE_SERVER, 0);
    std::u16string name;
    {
        std::lock_guard<std::recursive_mutex> hold(m_Lock);
        m_ShutDown = 1;
        name = m_PipeName;
        // A session waiting for a client's request, or for it to take a reply, ends now:
        // no client holds the stop, whatever it sends.
        if (m_hPipe != INVALID_PIPE_HANDLE) (void)CancelPipeWaits(m_hPipe, true);
    }
    // A connect waiting for a client returns for this one; its session ends at once.
    PipeHandle self = INVALID_PIPE_HANDLE;
    if (!name.empty() && OpenPipe(name, &self) == ERROR_SUCCESS) {
        CLogger::instance()->log(0, LOG_A_PIPE_SERVER, 0, "Disable connection\n");
        ClosePipe(self);
    }
}

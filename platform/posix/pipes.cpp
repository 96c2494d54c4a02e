// Linux implementation (plain POSIX) of the message-mode named pipes: Unix-domain
// SOCK_SEQPACKET sockets in <root>/pipes/.
//
// A message travels as packets of at most kPacketPayload bytes, each led by one flag byte
// (kMorePackets: another packet of the same message follows), so a message of any size
// passes whatever the socket buffers allow, and an empty message is still a packet.
//
// Every wait is a poll with a deadline and the pipe's cancel descriptor: a read has one
// deadline for its whole message however its packets trickle in, a write one for its
// whole message, and CancelPipeWaits ends any wait at once. A server accepts every client
// that is waiting and serves them in the order they came; each client's time to send its
// first request runs from its acceptance, so clients that send nothing run out of time
// together and delay the ones behind them by one time-out at most.
#include "platform/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <cstring>
#include <vector>

#include "internal.h"
#include "platform/events.h"
#include "platform/machine.h"

namespace platform {

namespace {

constexpr u32 kPacketPayload = 64 * 1024;
constexpr u8 kMorePackets = 0x01;
constexpr int kSocketBuffer = 1 << 20;
constexpr u32 kDefaultWait = 50;

}  // namespace

struct NamedPipe {
    struct Waiting {
        int fd;
        u64 since;  // ms, when it was accepted
    };
    bool server = false;
    int listenFd = -1;  // server: the listening socket
    int lockFd = -1;    // server: holds the name
    int fd = -1;        // the connection (server: the current client)
    int cancelFd = -1;  // an eventfd, readable while waits are cancelled
    std::atomic<bool> cancelled{false};
    std::string socketPath;
    // Server: accepted clients not served yet, oldest first, at most maxWaiting of them.
    std::deque<Waiting> waiting;
    u32 maxWaiting = 1;
    u64 connectedAt = 0;  // ms, when the current client was accepted (0: a client's pipe)
    u32 readTimeout = 0;   // ms, 0: no limit
    u32 writeTimeout = 0;
    u64 readDeadline = 0;  // ms, of the message being read (0: none, or no limit)
    bool inMessage = false;
    // The packet being handed out to the reader, and whether more packets of its message
    // are still in the socket.
    std::vector<u8> packet;
    size_t packetUsed = 0;
    bool packetLoaded = false;
    bool moreInSocket = false;
};

namespace {

u64 NowMs() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1000 + static_cast<u64>(now.tv_nsec) / 1000000;
}

void SleepMs(u32 ms) {
    struct timespec pause = {static_cast<time_t>(ms / 1000),
                             static_cast<long>(ms % 1000) * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Waits until fd is ready for events, the deadline passes (0: none) or the pipe's waits
// are cancelled.
u32 WaitReady(NamedPipe* pipe, int fd, short events, u64 deadline) {
    for (;;) {
        if (pipe->cancelled.load()) return ERROR_OPERATION_ABORTED;
        int wait = -1;
        if (deadline != 0) {
            u64 now = NowMs();
            wait = now >= deadline ? 0 : static_cast<int>(std::min<u64>(deadline - now, 1u << 30));
        }
        struct pollfd watch[2] = {{fd, events, 0}, {pipe->cancelFd, POLLIN, 0}};
        int ready = ::poll(watch, pipe->cancelFd >= 0 ? 2 : 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return ErrorFromErrno(errno);
        }
        if (pipe->cancelled.load()) return ERROR_OPERATION_ABORTED;
        if (watch[0].revents != 0) return ERROR_SUCCESS;
        if (ready == 0 && deadline != 0 && NowMs() >= deadline) return ERROR_SEM_TIMEOUT;
    }
}

void RaiseBuffers(int fd, u32 sendHint, u32 receiveHint) {
    int send = kSocketBuffer;
    int receive = kSocketBuffer;
    if (sendHint > static_cast<u32>(send)) send = static_cast<int>(std::min<u32>(sendHint, 1u << 26));
    if (receiveHint > static_cast<u32>(receive))
        receive = static_cast<int>(std::min<u32>(receiveHint, 1u << 26));
    // Beyond the system's limits only root may go; the packets fit either way.
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &send, sizeof send) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive, sizeof receive) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
}

// A socket address for path. A path too long for sun_path is reached through the folder's
// descriptor (/proc/self/fd/N/NAME); *folder receives that descriptor, to be closed by
// the caller after bind or connect.
u32 SocketAddress(const std::string& path, sockaddr_un* address, socklen_t* length,
                  int* folder) {
    *folder = -1;
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::string target = path;
    if (target.size() >= sizeof address->sun_path) {
        size_t slash = path.rfind('/');
        *folder = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (*folder < 0) return ErrorFromErrno(errno);
        target = "/proc/self/fd/" + std::to_string(*folder) + path.substr(slash);
        if (target.size() >= sizeof address->sun_path) {
            ::close(*folder);
            *folder = -1;
            return ERROR_FILENAME_EXCED_RANGE;
        }
    }
    std::memcpy(address->sun_path, target.c_str(), target.size() + 1);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() + 1);
    return ERROR_SUCCESS;
}

bool PeerAllowed(int fd) {
    struct ucred peer;
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        length != sizeof peer)
        return false;
    return peer.uid == 0 || peer.uid == ::geteuid();
}

void DropPacket(NamedPipe* pipe) {
    pipe->packet.clear();
    pipe->packetUsed = 0;
    pipe->packetLoaded = false;
    pipe->moreInSocket = false;
}

void EndMessage(NamedPipe* pipe) {
    DropPacket(pipe);
    pipe->inMessage = false;
    pipe->readDeadline = 0;
}

// Receives the next packet of the current message (or the first of the next one), waiting
// at most until the message's deadline.
u32 LoadPacket(NamedPipe* pipe) {
    pipe->packet.resize(kPacketPayload + 1);
    ssize_t got;
    int flags = 0;
    for (;;) {
        u32 ready = WaitReady(pipe, pipe->fd, POLLIN, pipe->readDeadline);
        if (ready != ERROR_SUCCESS) {
            DropPacket(pipe);
            return ready;
        }
        struct iovec part = {pipe->packet.data(), pipe->packet.size()};
        struct msghdr message = {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        got = ::recvmsg(pipe->fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (got >= 0) {
            flags = message.msg_flags;
            break;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        DropPacket(pipe);
        if (errno == ECONNRESET) return ERROR_BROKEN_PIPE;
        return ErrorFromErrno(errno);
    }
    if (got == 0) {  // the other side closed (every packet carries at least its flag byte)
        DropPacket(pipe);
        return ERROR_BROKEN_PIPE;
    }
    if ((flags & MSG_TRUNC) != 0) {  // not a packet of ours
        DropPacket(pipe);
        return ERROR_INVALID_DATA;
    }
    pipe->moreInSocket = (pipe->packet[0] & kMorePackets) != 0;
    pipe->packet.resize(static_cast<size_t>(got));
    pipe->packetUsed = 1;
    pipe->packetLoaded = true;
    return ERROR_SUCCESS;
}

u32 SendPacket(NamedPipe* pipe, u64 deadline, u8 flag, const u8* data, size_t size) {
    u8 head = flag;
    struct iovec parts[2] = {{&head, 1}, {const_cast<u8*>(data), size}};
    struct msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = size == 0 ? 1 : 2;
    for (;;) {
        if (::sendmsg(pipe->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return ERROR_SUCCESS;
        if (errno == EINTR) continue;
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return ERROR_NO_DATA;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return ErrorFromErrno(errno);
        u32 ready = WaitReady(pipe, pipe->fd, POLLOUT, deadline);
        if (ready != ERROR_SUCCESS) return ready;
    }
}

u64 DeadlineAfter(u64 start, u32 timeout) { return timeout == 0 ? 0 : start + timeout; }

int MakeCancelFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// Takes every client that waits in the socket's queue, as long as there is room.
void AcceptWaiting(NamedPipe* pipe) {
    while (pipe->waiting.size() < pipe->maxWaiting) {
        int client = ::accept4(pipe->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Anyone else is dropped before a byte of theirs is read.
        if (!PeerAllowed(client)) {
            ::close(client);
            continue;
        }
        RaiseBuffers(client, 0, 0);
        pipe->waiting.push_back({client, NowMs()});
    }
}

}  // namespace

u32 PipeSocketPath(std::u16string_view name, std::string* path) {
    path->clear();
    constexpr std::u16string_view kPrefix = u"\\\\.\\";
    constexpr std::u16string_view kPipe = u"pipe\\";
    if (name.substr(0, kPrefix.size()) != kPrefix) return ERROR_INVALID_NAME;
    name.remove_prefix(kPrefix.size());
    if (name.size() < kPipe.size()) return ERROR_INVALID_NAME;
    for (size_t i = 0; i < kPipe.size(); ++i) {
        char16_t c = name[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        if (c != kPipe[i]) return ERROR_INVALID_NAME;
    }
    name.remove_prefix(kPipe.size());
    if (name.empty() || name == u"." || name == u".." || name.size() > 255)
        return ERROR_INVALID_NAME;
    for (char16_t c : name)
        if (c == u'/' || c == u'\\' || c == 0) return ERROR_INVALID_NAME;
    std::string folder;
    u32 result = machine::Path("pipes", &folder);
    if (result != ERROR_SUCCESS) return result;
    // ".lock" names the server's lock: no pipe may take such a name.
    std::string component = posix::ToWtf8(name);
    if (component.size() >= 5 && component.compare(component.size() - 5, 5, ".lock") == 0)
        return ERROR_INVALID_NAME;
    *path = folder + "/" + component;
    return ERROR_SUCCESS;
}

u32 CreateNamedPipe(std::u16string_view name, const PipeOptions& options, PipeHandle* pipe) {
    if (pipe == nullptr) return ERROR_INVALID_PARAMETER;
    *pipe = INVALID_PIPE_HANDLE;
    std::string path;
    u32 result = PipeSocketPath(name, &path);
    if (result != ERROR_SUCCESS) return result;
    std::string folder;
    (void)machine::Path("pipes", &folder);
    if ((result = posix::MakeFolder(folder, 0700)) != ERROR_SUCCESS) return result;

    auto* made = new NamedPipe;
    made->server = true;
    made->socketPath = path;
    made->lockFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (made->lockFd < 0) {
        result = ErrorFromErrno(errno);
        delete made;
        return result;
    }
    if (::flock(made->lockFd, LOCK_EX | LOCK_NB) != 0) {
        result = errno == EWOULDBLOCK ? ERROR_PIPE_BUSY : ErrorFromErrno(errno);
        ::close(made->lockFd);
        delete made;
        return result;
    }
    // The name is ours: whatever socket is left there belongs to a server that is gone.
    ::unlink(path.c_str());
    made->listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    made->cancelFd = MakeCancelFd();
    made->maxWaiting = options.maxInstances == 0 ? 1 : options.maxInstances;
    sockaddr_un address;
    socklen_t length = 0;
    int folderFd = -1;
    if (made->listenFd < 0 || made->cancelFd < 0) {
        result = ErrorFromErrno(errno);
    } else {
        result = SocketAddress(path, &address, &length, &folderFd);
    }
    if (result == ERROR_SUCCESS &&
        ::bind(made->listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0)
        result = ErrorFromErrno(errno);
    if (folderFd >= 0) ::close(folderFd);
    if (result == ERROR_SUCCESS && ::chmod(path.c_str(), 0600) != 0) result = ErrorFromErrno(errno);
    int backlog = static_cast<int>(options.maxInstances == 0 ? 1 : options.maxInstances);
    if (result == ERROR_SUCCESS && ::listen(made->listenFd, backlog) != 0)
        result = ErrorFromErrno(errno);
    if (result != ERROR_SUCCESS) {
        ClosePipe(made);
        return result;
    }
    RaiseBuffers(made->listenFd, options.outBufferSize, options.inBufferSize);
    *pipe = made;
    return ERROR_SUCCESS;
}

u32 ConnectNamedPipe(PipeHandle pipe) {
    if (pipe == nullptr || !pipe->server || pipe->listenFd < 0) return ERROR_INVALID_HANDLE;
    if (pipe->fd >= 0) return ERROR_PIPE_CONNECTED;
    for (;;) {
        AcceptWaiting(pipe);
        if (!pipe->waiting.empty()) {
            if (pipe->cancelled.load()) return ERROR_OPERATION_ABORTED;
            NamedPipe::Waiting next = pipe->waiting.front();
            pipe->waiting.pop_front();
            pipe->fd = next.fd;
            pipe->connectedAt = next.since;
            EndMessage(pipe);
            return ERROR_SUCCESS;
        }
        u32 ready = WaitReady(pipe, pipe->listenFd, POLLIN, 0);
        if (ready != ERROR_SUCCESS) return ready;
    }
}

u32 DisconnectNamedPipe(PipeHandle pipe) {
    if (pipe == nullptr || !pipe->server) return ERROR_INVALID_HANDLE;
    if (pipe->fd >= 0) ::close(pipe->fd);
    pipe->fd = -1;
    pipe->connectedAt = 0;
    EndMessage(pipe);
    return ERROR_SUCCESS;
}

u32 WaitNamedPipe(std::u16string_view name, u32 timeout) {
    std::string path;
    u32 result = PipeSocketPath(name, &path);
    if (result != ERROR_SUCCESS) return result;
    if (timeout == NMPWAIT_USE_DEFAULT_WAIT) timeout = kDefaultWait;
    u64 deadline = NowMs() + timeout;
    u32 pause = 1;
    for (;;) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return ERROR_SUCCESS;
        u64 now = NowMs();
        if (timeout != NMPWAIT_WAIT_FOREVER && now >= deadline) return ERROR_SEM_TIMEOUT;
        u32 wait = pause;
        if (timeout != NMPWAIT_WAIT_FOREVER && now + wait > deadline)
            wait = static_cast<u32>(deadline - now);
        SleepMs(wait);
        if (pause < 10) pause *= 2;
    }
}

u32 OpenPipe(std::u16string_view name, PipeHandle* pipe) {
    if (pipe == nullptr) return ERROR_INVALID_PARAMETER;
    *pipe = INVALID_PIPE_HANDLE;
    std::string path;
    u32 result = PipeSocketPath(name, &path);
    if (result != ERROR_SUCCESS) return result;
    // Non-blocking, as every transfer here is: a connect to a server whose queue of
    // waiting clients is full fails at once with EAGAIN (ERROR_PIPE_BUSY, as CreateFile on
    // a busy pipe), instead of waiting for an accept that may never come (a server that
    // wakes its own connect by opening its pipe, at a stop, when nothing serves the queue).
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return ErrorFromErrno(errno);
    RaiseBuffers(fd, 0, 0);
    sockaddr_un address;
    socklen_t length = 0;
    int folderFd = -1;
    result = SocketAddress(path, &address, &length, &folderFd);
    if (result == ERROR_SUCCESS) {
        int status;
        do {
            status = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
        } while (status != 0 && errno == EINTR);
        if (status != 0) {
            result = errno == ECONNREFUSED || errno == ENOENT ? ERROR_FILE_NOT_FOUND
                     : errno == EAGAIN                        ? ERROR_PIPE_BUSY
                                                              : ErrorFromErrno(errno);
        }
    }
    if (folderFd >= 0) ::close(folderFd);
    if (result != ERROR_SUCCESS) {
        ::close(fd);
        return result;
    }
    auto* made = new NamedPipe;
    made->fd = fd;
    made->cancelFd = MakeCancelFd();
    made->socketPath = path;
    *pipe = made;
    return ERROR_SUCCESS;
}

u32 SetPipeMessageMode(PipeHandle pipe) {
    return pipe == nullptr || pipe->fd < 0 ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
}

u32 ReadPipe(PipeHandle pipe, void* buffer, u32 size, u32* read) {
    if (read != nullptr) *read = 0;
    if (pipe == nullptr) return ERROR_INVALID_HANDLE;
    if (pipe->fd < 0) return ERROR_PIPE_NOT_CONNECTED;
    if (buffer == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    u8* out = static_cast<u8*>(buffer);
    u32 done = 0;
    if (!pipe->inMessage) {
        // One deadline for the whole message. A server's first request counts from the
        // client's acceptance, so time spent waiting in the queue is not granted twice.
        u64 start = pipe->connectedAt != 0 ? pipe->connectedAt : NowMs();
        pipe->connectedAt = 0;
        pipe->readDeadline = DeadlineAfter(start, pipe->readTimeout);
        pipe->inMessage = true;
    }
    // A message whose end did not come has lost its boundaries: the connection ends, and
    // the other side sees it closed.
    auto broken = [pipe](u32 result) {
        EndMessage(pipe);
        ::shutdown(pipe->fd, SHUT_RDWR);
        return result == ERROR_SEM_TIMEOUT || result == ERROR_OPERATION_ABORTED ? result : u32(ERROR_BROKEN_PIPE);
    };
    if (!pipe->packetLoaded) {
        bool first = !pipe->moreInSocket;
        u32 result = LoadPacket(pipe);
        if (result != ERROR_SUCCESS) {
            if (first) {
                EndMessage(pipe);
                return result;
            }
            return broken(result);
        }
    }
    for (;;) {
        size_t left = pipe->packet.size() - pipe->packetUsed;
        size_t take = std::min<size_t>(left, size - done);
        if (take != 0) std::memcpy(out + done, pipe->packet.data() + pipe->packetUsed, take);
        pipe->packetUsed += take;
        done += static_cast<u32>(take);
        if (read != nullptr) *read = done;
        if (pipe->packetUsed < pipe->packet.size()) return ERROR_MORE_DATA;
        if (!pipe->moreInSocket) {  // the message is complete
            EndMessage(pipe);
            return ERROR_SUCCESS;
        }
        // The next packet may be empty (a flag byte alone): whether the message goes on
        // past a full buffer is known only once a packet with a byte, or its last, came.
        u32 result = LoadPacket(pipe);
        if (result != ERROR_SUCCESS) return broken(result);
        if (done == size && pipe->packetUsed < pipe->packet.size()) return ERROR_MORE_DATA;
    }
}

u32 WritePipe(PipeHandle pipe, const void* data, u32 size, u32* written) {
    if (written != nullptr) *written = 0;
    if (pipe == nullptr) return ERROR_INVALID_HANDLE;
    if (pipe->fd < 0) return ERROR_PIPE_NOT_CONNECTED;
    if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
    if (pipe->cancelled.load()) return ERROR_OPERATION_ABORTED;
    const u8* bytes = static_cast<const u8*>(data);
    u32 done = 0;
    u64 deadline = DeadlineAfter(NowMs(), pipe->writeTimeout);
    do {
        u32 part = std::min(size - done, kPacketPayload);
        u8 flag = done + part < size ? kMorePackets : 0;
        u32 result = SendPacket(pipe, deadline, flag, bytes + done, part);
        // A message that did not go whole in time leaves the connection without its
        // boundaries: it ends, and the other side reads its end.
        if (result == ERROR_SEM_TIMEOUT || (result == ERROR_OPERATION_ABORTED && done != 0))
            ::shutdown(pipe->fd, SHUT_RDWR);
        if (result != ERROR_SUCCESS) return result;
        done += part;
    } while (done < size);
    if (written != nullptr) *written = size;
    return ERROR_SUCCESS;
}

u32 FlushPipe(PipeHandle pipe) {
    return pipe == nullptr ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
}

// A server's time-outs hold for every client it serves.
u32 SetPipeReadTimeout(PipeHandle pipe, u32 timeout) {
    if (pipe == nullptr || (!pipe->server && pipe->fd < 0)) return ERROR_INVALID_HANDLE;
    pipe->readTimeout = timeout;
    return ERROR_SUCCESS;
}

u32 SetPipeWriteTimeout(PipeHandle pipe, u32 timeout) {
    if (pipe == nullptr || (!pipe->server && pipe->fd < 0)) return ERROR_INVALID_HANDLE;
    pipe->writeTimeout = timeout;
    return ERROR_SUCCESS;
}

u32 CancelPipeWaits(PipeHandle pipe, bool cancel) {
    if (pipe == nullptr || pipe->cancelFd < 0) return ERROR_INVALID_HANDLE;
    pipe->cancelled.store(cancel);
    if (cancel) {
        u64 one = 1;
        if (::write(pipe->cancelFd, &one, sizeof one) < 0 && errno != EAGAIN) return ErrorFromErrno(errno);
    } else {
        u64 count = 0;
        while (::read(pipe->cancelFd, &count, sizeof count) > 0) {
        }
    }
    return ERROR_SUCCESS;
}

void ClosePipe(PipeHandle pipe) {
    if (pipe == nullptr) return;
    if (pipe->fd >= 0) ::close(pipe->fd);
    for (const NamedPipe::Waiting& client : pipe->waiting) ::close(client.fd);
    if (pipe->cancelFd >= 0) ::close(pipe->cancelFd);
    if (pipe->server) {
        if (pipe->listenFd >= 0) {
            ::unlink(pipe->socketPath.c_str());
            ::close(pipe->listenFd);
        }
        if (pipe->lockFd >= 0) ::close(pipe->lockFd);
    }
    delete pipe;
}

}  // namespace platform

// A client of the machine's pipes that speaks the packets directly, for tests of clients
// that misbehave: each packet is a flag byte (0x01: more packets of this message follow)
// and its payload, and the test chooses both, so it can send what the pipe layer's own
// writer never sends (empty packets in the middle of a message, one byte at a time).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/pipes.h"

namespace support {

class RawPipeClient {
public:
    // Connects to the pipe's socket; Connected() says whether that worked.
    explicit RawPipeClient(std::u16string_view name) {
        std::string path;
        if (platform::PipeSocketPath(name, &path) != platform::ERROR_SUCCESS) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        m_Fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (m_Fd >= 0 && ::connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Close();
    }
    ~RawPipeClient() {
        StopTrickle();
        Close();
    }
    RawPipeClient(const RawPipeClient&) = delete;
    RawPipeClient& operator=(const RawPipeClient&) = delete;

    bool Connected() const { return m_Fd >= 0; }
    // One packet: the flag byte, then the payload. False once the server has gone.
    bool Send(bool more, std::string_view payload = {}) {
        std::string packet(1, more ? '\x01' : '\x00');
        packet.append(payload);
        return ::send(m_Fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
    }
    // Sends a packet of "more" with this payload every period on a thread of its own,
    // until StopTrickle or until the server drops the connection.
    void Trickle(std::chrono::milliseconds period, std::string payload = {}) {
        m_Trickling = true;
        m_Thread = std::thread([this, period, payload] {
            while (m_Trickling.load() && Send(true, payload)) std::this_thread::sleep_for(period);
        });
    }
    void StopTrickle() {
        m_Trickling = false;
        if (m_Thread.joinable()) m_Thread.join();
    }
    // Whether the server has closed the connection (a read finds its end).
    bool Dropped() {
        char byte[16];
        for (;;) {
            ssize_t got = ::recv(m_Fd, byte, sizeof byte, MSG_DONTWAIT);
            if (got == 0) return true;
            if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        }
    }
    void Close() {
        if (m_Fd >= 0) ::close(m_Fd);
        m_Fd = -1;
    }

private:
    int m_Fd = -1;
    std::atomic<bool> m_Trickling{false};
    std::thread m_Thread;
};

}  // namespace support

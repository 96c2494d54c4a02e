// A client's notification pipe in the test process: records every notification the
// service sends ("\\.\pipe\LEDRA_MOUNTER_PIPE_NOTIFY"), one 8-byte record per connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MounterPipe.h"
#include "platform/pipes.h"

namespace servicetest {

using namespace platform;

// The client's notification pipe: collects the records that arrive.
class NotifyListener {
public:
    NotifyListener() {
        EXPECT_EQ(CreateNamedPipe(kMounterNotifyPipeName, PipeOptions{}, &m_Pipe), ERROR_SUCCESS);
        m_Thread = std::thread([this] {
            while (ConnectNamedPipe(m_Pipe) == ERROR_SUCCESS) {
                u8 record[64];
                u32 read = 0;
                u32 result = ReadPipe(m_Pipe, record, sizeof record, &read);
                (void)DisconnectNamedPipe(m_Pipe);
                if (result == ERROR_SUCCESS && read == 8 && TARN::LoadLe32(record) == 0xDEAD) break;
                std::lock_guard<std::mutex> hold(m_Lock);
                m_Records.push_back(result == ERROR_SUCCESS ? std::string(reinterpret_cast<char*>(record), read)
                                                           : std::string("<nothing>"));
            }
        });
    }
    ~NotifyListener() {
        PipeHandle self = INVALID_PIPE_HANDLE;
        if (OpenPipe(kMounterNotifyPipeName, &self) == ERROR_SUCCESS) {
            u8 stop[8] = {0xAD, 0xDE, 0, 0, 8, 0, 0, 0};
            (void)WritePipe(self, stop, 8, nullptr);
            ClosePipe(self);
        }
        m_Thread.join();
        ClosePipe(m_Pipe);
    }
    // The records received so far, once count have arrived (or after a time-out).
    std::vector<std::string> Wait(size_t count) {
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard<std::mutex> hold(m_Lock);
                if (m_Records.size() >= count) return m_Records;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Records;
    }

private:
    PipeHandle m_Pipe = INVALID_PIPE_HANDLE;
    std::thread m_Thread;
    std::mutex m_Lock;
    std::vector<std::string> m_Records;
};

// The 8 bytes of a record {type, size}.
inline std::string Record(u32 type, u32 size) {
    u8 bytes[8];
    TARN::StoreLe32(bytes, type);
    TARN::StoreLe32(bytes + 4, size);
    return std::string(reinterpret_cast<char*>(bytes), 8);
}

}  // namespace servicetest

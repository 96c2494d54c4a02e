// The order of a device's transfers: reads may run beside each other, a write runs alone.
// A write waits for the reads already running and then holds off every new read and write
// until it has completed, so writes reach the device one after another in the order their
// callers take the gate, and a read that starts after a write has completed sees its
// bytes. A write that waits is never passed by reads that come after it (a reader that
// keeps a device busy cannot hold a write off).
//
// Lockable and SharedLockable: std::unique_lock for writes, std::shared_lock for reads.
// Not recursive: a thread holding the gate in either way never takes it again.
#pragma once

#include <condition_variable>
#include <mutex>

#include "tarn/api.h"

class CTransferGate {
public:
    CTransferGate() = default;
    CTransferGate(const CTransferGate&) = delete;
    CTransferGate& operator=(const CTransferGate&) = delete;

    void lock() {
        std::unique_lock<std::mutex> hold(m_Lock);
        ++m_WritersWaiting;
        m_Changed.wait(hold, [&] { return !m_Writing && m_Readers == 0; });
        --m_WritersWaiting;
        m_Writing = true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            m_Writing = false;
        }
        m_Changed.notify_all();
    }
    void lock_shared() {
        std::unique_lock<std::mutex> hold(m_Lock);
        m_Changed.wait(hold, [&] { return !m_Writing && m_WritersWaiting == 0; });
        ++m_Readers;
    }
    void unlock_shared() {
        bool last;
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            last = --m_Readers == 0;
        }
        if (last) m_Changed.notify_all();
    }

    // Writes waiting for the gate, for tests.
    u32 writersWaiting() {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_WritersWaiting;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    u32 m_Readers = 0;
    u32 m_WritersWaiting = 0;
    bool m_Writing = false;
};

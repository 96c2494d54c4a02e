// Mount threads: a detached thread that signals its end to every holder of its object.
#include "CMountThread.h"

#include <chrono>
#include <thread>

// Runs a body on a detached thread and lets holders of the handle wait for its end. As a detached
// thread cannot be joined, the lambda's copy of the handle carries the result: exit code and ended
// flag are set under m_Lock, then all waiters wake. If the thread cannot be created the flag stays
// clear, so an unlimited wait on that object would not return.
bool CMountThread::start(const MountThreadHandle& thread, std::function<u32()> body) {
    if (!thread) return false;
    try {
        std::thread runner([thread, body = std::move(body)]() {
            // Runs outside the lock, so ended() and exitCode() can answer meanwhile. An exception
            // leaving body would terminate the process.
            u32 code = body();
            std::lock_guard<std::mutex> guard(thread->m_Lock);
            thread->m_ExitCode = code;
            thread->m_Ended = true;
            thread->m_Changed.notify_all();
        });
        runner.detach();
    } catch (...) {
        return false;
    }
    return true;
}

bool CMountThread::waitEnded(u32 timeout) {
    std::unique_lock<std::mutex> guard(m_Lock);
    if (timeout == kInfinite) {
        m_Changed.wait(guard, [this] { return m_Ended; });
        return true;
    }
    return m_Changed.wait_for(guard, std::chrono::milliseconds(timeout), [this] { return m_Ended; });
}

bool CMountThread::ended() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Ended;
}

// Gives 1 while the thread still runs, so a 1 is a result only once ended() is true.
u32 CMountThread::exitCode() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Ended ? m_ExitCode : 1;
}

bool CMountThread::waitAll(const std::vector<MountThreadHandle>& threads, u32 timeout) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (const MountThreadHandle& thread : threads) {
        if (!thread) continue;
        if (timeout == kInfinite) {
            thread->waitEnded();
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        // All threads share one deadline: with 1000 ms and a first thread that takes 700, the
        // second gets at most 300. At 0 a thread that has already ended still passes.
        u32 left = now >= deadline ? 0
                                   : static_cast<u32>(
                                         std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        if (!thread->waitEnded(left)) return false;
    }
    return true;
}

// A volume's mount thread as its holders see it: the thread's end and its exit code. Any
// number of holders may wait on one thread (the volume, and whoever an unmount without
// waiting hands it to), with or without a time limit.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tarn/types.h"

class CMountThread;
using MountThreadHandle = std::shared_ptr<CMountThread>;

class CMountThread {
public:
    static constexpr u32 kInfinite = 0xFFFFFFFF;

    CMountThread() = default;
    CMountThread(const CMountThread&) = delete;
    CMountThread& operator=(const CMountThread&) = delete;

    // Runs body on a new thread whose exit code is body's result; false when the thread
    // cannot be started. The thread keeps its object alive until it has ended.
    static bool start(const MountThreadHandle& thread, std::function<u32()> body);

    // Waits until the thread has ended; false when timeout ms pass first.
    bool waitEnded(u32 timeout = kInfinite);
    bool ended();
    // The exit code once ended; 1 before.
    u32 exitCode();

    // Waits until every thread has ended; false when timeout ms pass first.
    static bool waitAll(const std::vector<MountThreadHandle>& threads, u32 timeout);

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_Ended = false;
    u32 m_ExitCode = 1;
};

// Linux implementation (the C++ standard library) of events and waits: one lock and one
// condition shared by every event of the process, so a wait on several events needs no
// registration with each of them.
#include "platform/events.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace platform {

struct Event {
    bool manualReset = false;
    bool signalled = false;
};

namespace {

std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

std::condition_variable& Changed() {
    static std::condition_variable changed;
    return changed;
}

}  // namespace

EventHandle CreateEvent(bool manualReset, bool initialState) {
    auto* event = new (std::nothrow) Event;
    if (event == nullptr) return nullptr;
    event->manualReset = manualReset;
    event->signalled = initialState;
    return event;
}

void CloseEvent(EventHandle event) { delete event; }

void SetEvent(EventHandle event) {
    if (event == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(Lock());
        event->signalled = true;
    }
    Changed().notify_all();
}

void ResetEvent(EventHandle event) {
    if (event == nullptr) return;
    std::lock_guard<std::mutex> hold(Lock());
    event->signalled = false;
}

u32 WaitForMultipleObjects(u32 count, const EventHandle* events, u32 timeout) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || events == nullptr) return WAIT_FAILED;
    for (u32 i = 0; i < count; ++i)
        if (events[i] == nullptr) return WAIT_FAILED;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    std::unique_lock<std::mutex> hold(Lock());
    for (;;) {
        for (u32 i = 0; i < count; ++i) {
            if (events[i]->signalled) {
                if (!events[i]->manualReset) events[i]->signalled = false;
                return WAIT_OBJECT_0 + i;
            }
        }
        if (timeout == INFINITE) {
            Changed().wait(hold);
        } else if (Changed().wait_until(hold, deadline) == std::cv_status::timeout) {
            // One more look: an event set just at the deadline still counts.
            for (u32 i = 0; i < count; ++i) {
                if (events[i]->signalled) {
                    if (!events[i]->manualReset) events[i]->signalled = false;
                    return WAIT_OBJECT_0 + i;
                }
            }
            return WAIT_TIMEOUT;
        }
    }
}

u32 WaitForSingleObject(EventHandle event, u32 timeout) {
    return WaitForMultipleObjects(1, &event, timeout);
}

u32 Overlapped::Start(EventHandle event, std::function<u32()> work, std::function<void()> release) {
    if (event == nullptr || !work) return ERROR_INVALID_PARAMETER;
    if (m_Started) return ERROR_IO_PENDING;
    if (m_Done == nullptr) m_Done = CreateEvent(true, false);
    if (m_Done == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    ResetEvent(m_Done);
    m_Release = std::move(release);
    m_Started = true;
    EventHandle done = m_Done;
    m_Thread = std::thread([this, event, done, work = std::move(work)] {
        u32 result = work();
        {
            std::lock_guard<std::mutex> hold(Lock());
            m_Result = result;
        }
        SetEvent(done);
        SetEvent(event);
    });
    return ERROR_IO_PENDING;
}

u32 Overlapped::Result() {
    if (!m_Started) return ERROR_INVALID_FUNCTION;
    if (WaitForSingleObject(m_Done, 0) != WAIT_OBJECT_0) return ERROR_IO_INCOMPLETE;
    m_Thread.join();
    m_Started = false;
    std::lock_guard<std::mutex> hold(Lock());
    return m_Result;
}

void Overlapped::Cancel() {
    if (m_Started) {
        if (WaitForSingleObject(m_Done, 0) != WAIT_OBJECT_0 && m_Release) m_Release();
        m_Thread.join();
        m_Started = false;
    }
    if (m_Done != nullptr) {
        CloseEvent(m_Done);
        m_Done = nullptr;
    }
}

}  // namespace platform

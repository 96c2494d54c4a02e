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

}  // namespace platform

// Overlapped operations, alike on every platform: the work runs on a thread of its own
// and signals its event when it has finished (the events are the platform's, posix/ or
// win32/events.cpp).
#include "platform/events.h"

#include <utility>

namespace platform {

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
        // The result is in place before the event says so, and Result joins the thread
        // before it reads it.
        m_Result = work();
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

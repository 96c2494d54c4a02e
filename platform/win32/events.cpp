// Windows implementation of events and waits (CreateEventW, SetEvent, ResetEvent,
// WaitForMultipleObjects) and of overlapped operations run on a thread of their own.
#include "internal.h"

#include "platform/events.h"

namespace platform {

// An event handle of the process stands for itself.
struct Event {};

namespace {

HANDLE Native(EventHandle event) { return reinterpret_cast<HANDLE>(event); }

}  // namespace

EventHandle CreateEvent(bool manualReset, bool initialState) {
    HANDLE made = ::CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr);
    return reinterpret_cast<EventHandle>(made);
}

void CloseEvent(EventHandle event) {
    if (event != nullptr) ::CloseHandle(Native(event));
}

void SetEvent(EventHandle event) {
    if (event != nullptr) ::SetEvent(Native(event));
}

void ResetEvent(EventHandle event) {
    if (event != nullptr) ::ResetEvent(Native(event));
}

u32 WaitForMultipleObjects(u32 count, const EventHandle* events, u32 timeout) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || events == nullptr) return WAIT_FAILED;
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    for (u32 i = 0; i < count; ++i) {
        if (events[i] == nullptr) return WAIT_FAILED;
        handles[i] = Native(events[i]);
    }
    DWORD result = ::WaitForMultipleObjects(count, handles, FALSE, timeout);
    if (result < WAIT_OBJECT_0 + count || result == WAIT_TIMEOUT) return result;
    return WAIT_FAILED;
}

u32 WaitForSingleObject(EventHandle event, u32 timeout) { return WaitForMultipleObjects(1, &event, timeout); }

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
        // The result is in place before the event says so (the event orders the two).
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

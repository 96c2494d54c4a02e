// Windows part of events and waits: CreateEventW, SetEvent, ResetEvent,
// WaitForMultipleObjects.
#include "internal.h"

#include "platform/events.h"

namespace platform {

// An event handle of the process stands for itself.
struct Event {};

namespace {

// The pointer is the system's handle in disguise: no Event object exists behind it, so it must
// never be dereferenced or deleted.
HANDLE Native(EventHandle event) { return reinterpret_cast<HANDLE>(event); }

}  // namespace

// With manualReset the event stays set until ResetEvent; without it, one satisfied wait clears it.
// Null means the system made no event.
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

// Waits until any one event is set, not all of them. With three events the answer is 0, 1 or 2,
// the lowest index that is set, or WAIT_TIMEOUT. A null entry fails the call before any waiting.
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

}  // namespace platform

// Events and waits, shaped like the Win32 calls the service makes (CreateEvent, SetEvent,
// ResetEvent, WaitForSingleObject, WaitForMultipleObjects), and overlapped operations
// whose completion signals an event.
//
// A manual-reset event stays signalled until it is reset; an auto-reset event lets one
// wait through and is reset by it. A wait on several events ends with the first of them
// (the lowest index when several are signalled).
#pragma once

#include <functional>
#include <thread>

#include "platform/errors.h"
#include "tarn/types.h"

namespace platform {

struct Event;
using EventHandle = Event*;
constexpr EventHandle INVALID_EVENT_HANDLE = nullptr;

constexpr u32 INFINITE = 0xFFFFFFFF;
constexpr u32 WAIT_OBJECT_0 = 0;
constexpr u32 WAIT_TIMEOUT = 258;
constexpr u32 WAIT_FAILED = 0xFFFFFFFF;
constexpr u32 MAXIMUM_WAIT_OBJECTS = 64;
constexpr u32 ERROR_IO_PENDING = 997;
constexpr u32 ERROR_IO_INCOMPLETE = 996;
constexpr u32 ERROR_OPERATION_ABORTED = 995;

// Null when memory is short.
EventHandle CreateEvent(bool manualReset, bool initialState);
void CloseEvent(EventHandle event);
void SetEvent(EventHandle event);
void ResetEvent(EventHandle event);

// WAIT_OBJECT_0 + index of the event that ended the wait, WAIT_TIMEOUT after timeout ms
// (INFINITE: no limit), WAIT_FAILED for no events, more than MAXIMUM_WAIT_OBJECTS or a
// null one.
u32 WaitForMultipleObjects(u32 count, const EventHandle* events, u32 timeout);
u32 WaitForSingleObject(EventHandle event, u32 timeout);

// One overlapped operation: Start runs the work on a thread of its own and signals the
// event when it has finished; Result then gives the work's code (ERROR_IO_INCOMPLETE
// while it runs). Cancel calls the release function, which must make a work still
// waiting return, and then waits for it. Start on an operation still running fails with
// ERROR_IO_PENDING; an operation is re-armed only after it completed.
class Overlapped {
public:
    Overlapped() = default;
    ~Overlapped() { Cancel(); }
    Overlapped(const Overlapped&) = delete;
    Overlapped& operator=(const Overlapped&) = delete;

    // ERROR_IO_PENDING once started; ERROR_INVALID_PARAMETER without an event or work.
    u32 Start(EventHandle event, std::function<u32()> work, std::function<void()> release);
    // Whether a started operation has not been collected yet.
    bool Pending() const { return m_Started; }
    // The code of a finished operation (collecting it: the operation may be started
    // again); ERROR_IO_INCOMPLETE while it runs, ERROR_INVALID_FUNCTION when none.
    u32 Result();
    // Releases and waits for a running operation; its result is dropped.
    void Cancel();

private:
    std::thread m_Thread;
    std::function<void()> m_Release;
    EventHandle m_Done = INVALID_EVENT_HANDLE;  // manual-reset: the work has returned
    bool m_Started = false;
    u32 m_Result = 0;
};

}  // namespace platform

// Windows implementation of the thread id: GetCurrentThreadId.
#include "internal.h"

#include "platform/threads.h"

namespace platform {

u32 GetCurrentThreadId() { return ::GetCurrentThreadId(); }

}  // namespace platform

// Linux implementation (plain POSIX, gettid) of thread ids.
#include "platform/threads.h"

#include <unistd.h>

namespace platform {

u32 GetCurrentThreadId() { return static_cast<u32>(::gettid()); }

}  // namespace platform

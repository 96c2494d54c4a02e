// Threads: the calling thread's id (GetCurrentThreadId), unique among the live threads of
// the machine.
#pragma once

#include "tarn/types.h"

namespace platform {

u32 GetCurrentThreadId();

}  // namespace platform

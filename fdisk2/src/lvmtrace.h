// Traces and failure reports of the LVM2 code. The partition library reports through its
// host's two trace hooks; until they are wired in, a host (or a test) hands the LVM2
// code its sink here.
#pragma once

#include <cstdarg>

#include "tarn/api.h"

namespace fdisk {

using LvmTraceSink = void (*)(const char* format, va_list args);
using LvmErrorSink = void (*)(u32 status, const char* sourceTag, i32 line);

void LvmSetTraceHooks(LvmTraceSink trace, LvmErrorSink error);

// One trace line (no newline). The cookie is the host's and is never interpreted.
void LvmTrace(u32 cookie, const char* format, ...) TARN_PRINTF(2, 3);

// Reports a failure where it is detected and gives the status back.
[[nodiscard]] u32 LvmReport(u32 status, const char* sourceTag, u32 line);

}  // namespace fdisk

#define LVM_REPORT(status) ::fdisk::LvmReport((status), kSourceTag, __LINE__)

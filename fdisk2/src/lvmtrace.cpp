// Traces and failure reports of the LVM2 code, forwarded to the host's sinks.
#include "lvmtrace.h"

namespace fdisk {

namespace {
LvmTraceSink g_Trace = nullptr;
LvmErrorSink g_Error = nullptr;
}  // namespace

void LvmSetTraceHooks(LvmTraceSink trace, LvmErrorSink error) {
    g_Trace = trace;
    g_Error = error;
}

void LvmTrace(u32, const char* format, ...) {
    if (g_Trace == nullptr) return;
    va_list args;
    va_start(args, format);
    g_Trace(format, args);
    va_end(args);
}

u32 LvmReport(u32 status, const char* sourceTag, u32 line) {
    if (status != TARN_OK && g_Error != nullptr) g_Error(status, sourceTag, static_cast<i32>(line));
    return status;
}

}  // namespace fdisk

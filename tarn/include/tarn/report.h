// Failure reports: every failure is reported where it is detected, with the source tag of
// the reporting file, before the status is returned.
//
// A source file names its tag once, after the system's layout without extension:
//     static constexpr const char kSourceTag[] = "ledra2\\extsuper";
// and then reports with
//     return TARN_REPORT(m_pLog, TARN_ERR_CORRUPT);
#pragma once

#include "tarn/api.h"

namespace TARN {

[[nodiscard]] inline u32 Report(api::ILog* log, u32 status, const char* source, u32 line) {
    if (log != nullptr && status != TARN_OK) log->Error(status, source, line);
    return status;
}

}  // namespace TARN

#define TARN_REPORT(log, status) ::TARN::Report((log), (status), kSourceTag, __LINE__)

// A trace through a log that may be absent (objects built before their volume has a log).
#define TARN_TRACE(log, mask, level, ...)                                  \
    do {                                                                   \
        ::api::ILog* tarn_trace_log_ = (log);                              \
        if (tarn_trace_log_ != nullptr) (void)tarn_trace_log_->Trace((mask), (level), __VA_ARGS__); \
    } while (0)

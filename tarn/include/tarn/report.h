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

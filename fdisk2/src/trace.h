// Traces and failure reports of the partition library, through the host's two functions.
//
// Each source names its tag once:
//     static constexpr const char kSourceTag[] = "fdisk2\\src\\mbrtable";
// and reports every failure where it is detected:
//     return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
#pragma once

#include "fdisk2/fdisk.h"

namespace fdisk {

// One trace line; the cookie identifies the host's log and is never interpreted.
void FDiskTrace(u32 logCookie, const char* format, ...) TARN_PRINTF(2, 3);

[[nodiscard]] inline u32 Report(u32 status, const char* sourceTag, i32 line) {
    if (status != TARN_OK) FDiskError(status, sourceTag, line);
    return status;
}

}  // namespace fdisk

#define FDISK_REPORT(status) ::fdisk::Report((status), kSourceTag, __LINE__)

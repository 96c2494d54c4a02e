// The library's trace entry: forwards to the host's FDiskTraceV.
#include "trace.h"

namespace fdisk {

void FDiskTrace(u32, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FDiskTraceV(format, args);
    va_end(args);
}

}  // namespace fdisk

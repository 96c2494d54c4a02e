// The partition library's two hooks, as the service's executable defines them. Kept out
// of the service library so that a program may bring its own (the image host does).
#include "fdisk_code.h"

extern "C" void FDiskTraceV(const char* format, va_list args) { serviceFDiskTraceV(format, args); }

extern "C" void FDiskError(u32 status, const char* sourceTag, i32 line) { serviceFDiskError(status, sourceTag, line); }

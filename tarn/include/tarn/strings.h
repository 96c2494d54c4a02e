// String kinds: a u32 code whose low five bits give the unit of a string crossing the
// host interfaces. The one routine getStringCharSize gives a kind's unit size; the
// engine, the older driver and the host's string service all use it.
#pragma once

#include "tarn/types.h"

enum : u32 {
    TARN_STR_UTF8 = 1,
    TARN_STR_UTF16 = 2,
    TARN_STR_KIND4 = 4,   // 16-bit units, treated like UTF-16
    TARN_STR_KIND8 = 8,   // 8-bit units, treated like UTF-8
    TARN_STR_KIND16 = 16, // 8-bit units, treated like UTF-8
};

// 1 for an 8-bit kind, 2 for a 16-bit kind, 0 for an unsupported one.
u32 getStringCharSize(u32 kind);

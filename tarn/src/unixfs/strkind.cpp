// The unit size of a string kind, shared by the engine and the host's string service.
#include "tarn/strings.h"

u32 getStringCharSize(u32 kind) {
    switch (kind & 0x1F) {
        case TARN_STR_UTF8:
        case TARN_STR_KIND8:
        case TARN_STR_KIND16:
            return 1;
        case TARN_STR_UTF16:
        case TARN_STR_KIND4:
            return 2;
        default:
            return 0;
    }
}

// The string operations every host's string service performs, in one portable place: the
// image host and the mount service both answer api::IStringManager through these.
//
// Kinds are those of tarn/strings.h; 8-bit kinds are UTF-8, 16-bit kinds UTF-16 (char16_t).
// A conversion stores whole characters only: a UTF-8 sequence or a UTF-16 surrogate pair
// that does not fit the capacity is left out entirely. Invalid UTF-8 and lone surrogates
// become U+FFFD.
#pragma once

#include "tarn/status.h"
#include "tarn/types.h"

namespace TARN {

// Units before the terminating zero unit; 0 for an unsupported kind or a null string.
u32 StringLength(u32 kind, const void* string);
// Upper case by the C locale: only a to z change.
u32 StringToUpper(u32 character);
// -1, 0 or 1 ignoring the case of a to z; (i32)TARN_ERR_BAD_PARAMS for an unsupported kind.
i32 StringCompareNoCase(u32 kind, const void* a, const void* b);
// First (or, with last, final) unit equal to character, the terminator included; null
// when absent or for an unsupported kind.
const void* StringFind(u32 kind, const void* string, u32 character, bool last);
// Converts sourceLength units into at most capacity units of destinationKind; never writes
// a terminator. *length (when not null) receives the units stored. TARN_ERR_BAD_STRING for
// an unsupported kind or when a conversion between unit sizes stores nothing.
[[nodiscard]] u32 StringConvert(u32 sourceKind, const void* source, u32 sourceLength,
                                u32 destinationKind, void* destination, u32 capacity,
                                u32* length);

}  // namespace TARN

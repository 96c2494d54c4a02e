// The image host's string service: the shared string operations of the engine's library.
#include "host/host.h"
#include "tarn/stringops.h"

namespace host {

// Forwards the host's string calls unchanged to the TARN string functions, so the meaning of a
// kind, the case rules and the conversion results are settled there and not here. The class keeps
// no state in these methods.
u32 CHostStrings::StrLen(u32 kind, const void* string) { return TARN::StringLength(kind, string); }

u32 CHostStrings::ToUpper(u32 character) { return TARN::StringToUpper(character); }

i32 CHostStrings::StrICmp(u32 kind, const void* a, const void* b) {
    return TARN::StringCompareNoCase(kind, a, b);
}

const void* CHostStrings::StrChr(u32 kind, const void* string, u32 character) {
    return TARN::StringFind(kind, string, character, false);
}

const void* CHostStrings::StrRChr(u32 kind, const void* string, u32 character) {
    // The last argument is the only difference between the two searches: true here, false in
    // StrChr.
    return TARN::StringFind(kind, string, character, true);
}

u32 CHostStrings::Convert(u32 sourceKind, const void* source, u32 sourceLength,
                          u32 destinationKind, void* destination, u32 capacity, u32* length) {
    return TARN::StringConvert(sourceKind, source, sourceLength, destinationKind, destination,
                               capacity, length);
}

}  // namespace host

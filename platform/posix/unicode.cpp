// UTF-8 <-> UTF-16 conversion with U+FFFD for what cannot be converted: the engine's
// shared string conversion (tarn/stringops.h), so the service and the engine turn every
// name into the same units. Plain C++.
#include "platform/unicode.h"

#include <vector>

#include "tarn/stringops.h"
#include "tarn/strings.h"

namespace platform {

namespace {

// Converts length units of kind from into the units of kind to; the result is at most
// bound units, so a scratch buffer of that size measures it. Returns the units needed,
// or 0 with *error set.
template <typename From, typename To>
std::size_t Convert(u32 from, const From* source, std::size_t length, u32 to, To* destination,
                    std::size_t capacity, std::size_t bound, u32* error) {
    if (error != nullptr) *error = ERROR_SUCCESS;
    auto fail = [error](u32 code) -> std::size_t {
        if (error != nullptr) *error = code;
        return 0;
    };
    if (source == nullptr && length != 0) return fail(ERROR_INVALID_PARAMETER);
    if (length == 0) return 0;
    if (bound > 0xFFFFFFFFu) return fail(ERROR_INVALID_PARAMETER);
    std::vector<To> scratch;
    To* out = destination;
    if (destination == nullptr || capacity < bound) {
        scratch.resize(bound);
        out = scratch.data();
    }
    u32 stored = 0;
    // Every unit of input yields at least one unit of output, so nothing is left out of
    // a buffer of the bound's size.
    if (TARN::StringConvert(from, source, static_cast<u32>(length), to, out,
                            static_cast<u32>(bound), &stored) != TARN_OK)
        return fail(ERROR_INVALID_PARAMETER);
    if (destination == nullptr) return stored;
    if (out != destination) {
        if (capacity < stored) return fail(ERROR_INSUFFICIENT_BUFFER);
        for (u32 k = 0; k < stored; ++k) destination[k] = out[k];
    }
    return stored;
}

}  // namespace

std::size_t MultiByteToWideChar(const char* source, std::size_t length, char16_t* destination,
                                std::size_t capacity, u32* error) {
    // One UTF-8 byte gives at most one UTF-16 unit.
    return Convert(TARN_STR_UTF8, source, length, TARN_STR_UTF16, destination, capacity, length,
                   error);
}

std::size_t WideCharToMultiByte(const char16_t* source, std::size_t length, char* destination,
                                std::size_t capacity, u32* error) {
    // One UTF-16 unit gives at most three UTF-8 bytes (a pair gives four for two).
    return Convert(TARN_STR_UTF16, source, length, TARN_STR_UTF8, destination, capacity,
                   length > 0xFFFFFFFFu / 3 ? 0x100000000ULL : length * 3, error);
}

}  // namespace platform

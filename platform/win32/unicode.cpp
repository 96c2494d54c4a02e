// Windows implementation of the UTF-8 <-> UTF-16 conversion: MultiByteToWideChar and
// WideCharToMultiByte with CP_UTF8 and no flags.
#include "internal.h"

#include <climits>

#include "platform/unicode.h"

namespace platform {

// Returns the UTF-16 units written or, with a null destination, the units needed; no terminator is
// added. Empty input also returns 0, so only the error code tells it from a failure.
std::size_t MultiByteToWideChar(const char* source, std::size_t length, char16_t* destination,
                                std::size_t capacity, u32* error) {
    if (error != nullptr) *error = ERROR_SUCCESS;
    if (length == 0) return 0;
    // The call takes an int and reads -1 as "terminated string", so a larger length must not reach
    // the cast.
    if (source == nullptr || length > INT_MAX) {
        if (error != nullptr) *error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    int room = destination == nullptr ? 0 : static_cast<int>(capacity > INT_MAX ? INT_MAX : capacity);
    // A room of 0 asks the call for the needed size; for a real buffer that size would pass as
    // units written.
    if (destination != nullptr && room == 0) {
        if (error != nullptr) *error = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    // Without flags malformed UTF-8 becomes U+FFFD instead of failing; a 4-byte sequence gives two
    // units.
    int units = ::MultiByteToWideChar(win32::kCodePageUtf8, 0, source, static_cast<int>(length),
                                      reinterpret_cast<wchar_t*>(destination), room);
    if (units <= 0 && error != nullptr) *error = ::GetLastError();
    return units > 0 ? static_cast<std::size_t>(units) : 0;
}

// The same contract in reverse, counted in bytes.
std::size_t WideCharToMultiByte(const char16_t* source, std::size_t length, char* destination,
                                std::size_t capacity, u32* error) {
    if (error != nullptr) *error = ERROR_SUCCESS;
    if (length == 0) return 0;
    if (source == nullptr || length > INT_MAX) {
        if (error != nullptr) *error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    int room = destination == nullptr ? 0 : static_cast<int>(capacity > INT_MAX ? INT_MAX : capacity);
    if (destination != nullptr && room == 0) {
        if (error != nullptr) *error = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    // CP_UTF8 requires both trailing nulls; an unpaired surrogate becomes U+FFFD, three bytes.
    int bytes = ::WideCharToMultiByte(win32::kCodePageUtf8, 0, reinterpret_cast<const wchar_t*>(source),
                                      static_cast<int>(length), destination, room, nullptr, nullptr);
    if (bytes <= 0 && error != nullptr) *error = ::GetLastError();
    return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

}  // namespace platform

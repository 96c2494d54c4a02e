// UTF-8 <-> UTF-16 conversion with U+FFFD for what cannot be converted (plain C++).
#include "platform/unicode.h"

namespace platform {

namespace {

constexpr u32 kReplacement = 0xFFFD;

// Decodes one code point at source[*at]; an invalid or cut sequence yields U+FFFD and
// consumes one byte.
u32 DecodeUtf8(const char* source, std::size_t length, std::size_t* at) {
    u8 lead = static_cast<u8>(source[*at]);
    std::size_t count;
    u32 c;
    u32 minimum;
    if (lead < 0x80) {
        ++*at;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        count = 1, c = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 2, c = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 3, c = lead & 0x07, minimum = 0x10000;
    } else {
        ++*at;
        return kReplacement;
    }
    if (length - *at - 1 < count) {
        ++*at;
        return kReplacement;
    }
    for (std::size_t k = 1; k <= count; ++k) {
        u8 next = static_cast<u8>(source[*at + k]);
        if ((next & 0xC0) != 0x80) {
            ++*at;
            return kReplacement;
        }
        c = (c << 6) | (next & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++*at;
        return kReplacement;
    }
    *at += count + 1;
    return c;
}

}  // namespace

std::size_t MultiByteToWideChar(const char* source, std::size_t length, char16_t* destination,
                                std::size_t capacity, u32* error) {
    if (error != nullptr) *error = ERROR_SUCCESS;
    if (source == nullptr && length != 0) {
        if (error != nullptr) *error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    std::size_t needed = 0;
    for (std::size_t at = 0; at < length;) {
        u32 c = DecodeUtf8(source, length, &at);
        needed += c >= 0x10000 ? 2 : 1;
    }
    if (destination == nullptr) return needed;
    if (capacity < needed) {
        if (error != nullptr) *error = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    std::size_t out = 0;
    for (std::size_t at = 0; at < length;) {
        u32 c = DecodeUtf8(source, length, &at);
        if (c >= 0x10000) {
            c -= 0x10000;
            destination[out++] = static_cast<char16_t>(0xD800 + (c >> 10));
            destination[out++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            destination[out++] = static_cast<char16_t>(c);
        }
    }
    return out;
}

std::size_t WideCharToMultiByte(const char16_t* source, std::size_t length, char* destination,
                                std::size_t capacity, u32* error) {
    if (error != nullptr) *error = ERROR_SUCCESS;
    if (source == nullptr && length != 0) {
        if (error != nullptr) *error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    auto next = [&](std::size_t* at) -> u32 {
        u32 c = source[(*at)++];
        if (c >= 0xD800 && c <= 0xDBFF && *at < length && source[*at] >= 0xDC00 &&
            source[*at] <= 0xDFFF)
            return 0x10000 + ((c - 0xD800) << 10) + (source[(*at)++] - 0xDC00);
        if (c >= 0xD800 && c <= 0xDFFF) return kReplacement;
        return c;
    };
    auto size = [](u32 c) -> std::size_t { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; };
    std::size_t needed = 0;
    for (std::size_t at = 0; at < length;) needed += size(next(&at));
    if (destination == nullptr) return needed;
    if (capacity < needed) {
        if (error != nullptr) *error = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    std::size_t out = 0;
    for (std::size_t at = 0; at < length;) {
        u32 c = next(&at);
        switch (size(c)) {
            case 1: destination[out++] = static_cast<char>(c); break;
            case 2:
                destination[out++] = static_cast<char>(0xC0 | (c >> 6));
                destination[out++] = static_cast<char>(0x80 | (c & 0x3F));
                break;
            case 3:
                destination[out++] = static_cast<char>(0xE0 | (c >> 12));
                destination[out++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                destination[out++] = static_cast<char>(0x80 | (c & 0x3F));
                break;
            default:
                destination[out++] = static_cast<char>(0xF0 | (c >> 18));
                destination[out++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                destination[out++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                destination[out++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace platform

// UTF-8 <-> UTF-16 conversion as MultiByteToWideChar and WideCharToMultiByte do it with
// CP_UTF8 and no flags: an invalid UTF-8 sequence and a lone surrogate each become
// U+FFFD. Each call returns the units needed; with a destination it converts into it and
// returns 0 when the destination is too small (ERROR_INSUFFICIENT_BUFFER in *error).
#pragma once

#include <cstddef>

#include "platform/errors.h"
#include "tarn/types.h"

namespace platform {

constexpr u32 CP_UTF8 = 65001;

std::size_t MultiByteToWideChar(const char* source, std::size_t length, char16_t* destination,
                                std::size_t capacity, u32* error = nullptr);
std::size_t WideCharToMultiByte(const char16_t* source, std::size_t length, char* destination,
                                std::size_t capacity, u32* error = nullptr);

}  // namespace platform

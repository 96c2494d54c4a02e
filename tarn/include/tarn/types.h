// Fixed-width integer names and the byte-array field types of on-disk records.
//
// On-disk records are declared from le16/le32/le64 (and be32/be64 for the journal and
// LDM): each is an array of bytes that loads and stores through memcpy, so a field is
// never read misaligned or in host byte order by accident, and a record made of them
// has alignment 1 and exactly the size of its bytes on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

namespace TARN {

template <typename T, bool BigEndian>
struct EndianField {
    u8 bytes[sizeof(T)];

    constexpr T get() const {
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            std::size_t shift = BigEndian ? (sizeof(T) - 1 - i) * 8 : i * 8;
            value = static_cast<T>(value | (static_cast<T>(bytes[i]) << shift));
        }
        return value;
    }
    constexpr void set(T value) {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            std::size_t shift = BigEndian ? (sizeof(T) - 1 - i) * 8 : i * 8;
            bytes[i] = static_cast<u8>(value >> shift);
        }
    }
    constexpr operator T() const { return get(); }
    constexpr EndianField& operator=(T value) {
        set(value);
        return *this;
    }
};

}  // namespace TARN

using le16 = TARN::EndianField<u16, false>;
using le32 = TARN::EndianField<u32, false>;
using le64 = TARN::EndianField<u64, false>;
using be16 = TARN::EndianField<u16, true>;
using be32 = TARN::EndianField<u32, true>;
using be64 = TARN::EndianField<u64, true>;

static_assert(sizeof(le16) == 2 && alignof(le16) == 1);
static_assert(sizeof(le32) == 4 && alignof(le32) == 1);
static_assert(sizeof(le64) == 8 && alignof(le64) == 1);
static_assert(sizeof(be32) == 4 && sizeof(be64) == 8);

namespace TARN {

// Loads and stores of plain little-endian values inside a byte buffer.
inline u16 LoadLe16(const void* p) { return static_cast<const le16*>(p)->get(); }
inline u32 LoadLe32(const void* p) { return static_cast<const le32*>(p)->get(); }
inline u64 LoadLe64(const void* p) { return static_cast<const le64*>(p)->get(); }
inline void StoreLe16(void* p, u16 v) { static_cast<le16*>(p)->set(v); }
inline void StoreLe32(void* p, u32 v) { static_cast<le32*>(p)->set(v); }
inline void StoreLe64(void* p, u64 v) { static_cast<le64*>(p)->set(v); }

}  // namespace TARN

// String operations shared by every host's string service: lengths, case, search and the
// UTF-8 <-> UTF-16 conversions.
#include "tarn/stringops.h"

#include "tarn/strings.h"

namespace TARN {

namespace {

// Same-size copy; the ranges may overlap.
void CopyUnits(void* destination, const void* source, u64 bytes) {
    u8* d = static_cast<u8*>(destination);
    const u8* s = static_cast<const u8*>(source);
    if (d == s || bytes == 0) return;
    // The direction keeps overlapping bytes from being overwritten before they are read. Moving 4
    // bytes from offset 0 to offset 2 must run backwards, or bytes 2 and 3 would be lost.
    if (d < s) {
        for (u64 k = 0; k < bytes; ++k) d[k] = s[k];
    } else {
        for (u64 k = bytes; k != 0; --k) d[k - 1] = s[k - 1];
    }
}

// The index counts units, not bytes; every size other than 1 is read as 16-bit units.
u32 UnitAt(u32 size, const void* string, u32 index) {
    return size == 1 ? static_cast<const u8*>(string)[index]
                     : static_cast<const char16_t*>(string)[index];
}

// Decodes one character of UTF-8 at s[*i]; advances *i past it.
u32 DecodeUtf8(const u8* s, u32 length, u32* i) {
    u32 c = s[*i];
    u32 need;
    u32 min;
    if (c < 0x80) {
        ++*i;
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        need = 1, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        need = 2, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        need = 3, min = 0x10000, c &= 0x07;
    } else {
        ++*i;
        return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC. A missing or
    // wrong byte ends the sequence without being consumed, so E2 41 yields U+FFFD and then 'A'.
    u32 j = *i + 1;
    for (u32 k = 0; k < need; ++k, ++j) {
        if (j >= length || (s[j] & 0xC0) != 0x80) {
            *i = j;
            return 0xFFFD;
        }
        c = (c << 6) | (s[j] & 0x3F);
    }
    *i = j;
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 80 decodes to 0,
    // below the two-byte minimum 0x80, and becomes U+FFFD.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
    return c;
}

// Decodes one character of UTF-16 at s[*i]; advances *i past it.
u32 DecodeUtf16(const char16_t* s, u32 length, u32* i) {
    u32 c = s[(*i)++];
    if (c >= 0xD800 && c <= 0xDBFF) {
        if (*i < length && s[*i] >= 0xDC00 && s[*i] <= 0xDFFF) {
            u32 low = s[(*i)++];
            // Joins ten bits from each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        // Only the unpaired high surrogate is consumed; the unit after it is decoded on its own
        // next time.
        return 0xFFFD;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return 0xFFFD;
    return c;
}

// Writes one to four bytes and returns how many, so out must have room for four. The decoders pass
// no value above 0x10FFFF.
u32 EncodeUtf8(u32 c, u8* out) {
    if (c < 0x80) {
        out[0] = static_cast<u8>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<u8>(0xC0 | (c >> 6));
        out[1] = static_cast<u8>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<u8>(0xE0 | (c >> 12));
        out[1] = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<u8>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<u8>(0xF0 | (c >> 18));
    out[1] = static_cast<u8>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<u8>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<u8>(0x80 | (c & 0x3F));
    return 4;
}

u32 EncodeUtf16(u32 c, char16_t* out) {
    if (c < 0x10000) {
        out[0] = static_cast<char16_t>(c);
        return 1;
    }
    // The 20 bits left are split in two: 0x1F600 becomes 0xF600, giving D83D and DE00.
    c -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (c >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    return 2;
}

}  // namespace

// Counts units before the terminator, not characters; a null string or an unknown kind gives 0.
u32 StringLength(u32 kind, const void* string) {
    u32 size = getStringCharSize(kind);
    if (size == 0 || string == nullptr) return 0;
    u32 n = 0;
    while (UnitAt(size, string, n) != 0) ++n;
    return n;
}

// Folds only ASCII letters; accented and other letters stay distinct in comparisons.
u32 StringToUpper(u32 character) {
    return (character >= 'a' && character <= 'z') ? character - 'a' + 'A' : character;
}

i32 StringCompareNoCase(u32 kind, const void* a, const void* b) {
    u32 size = getStringCharSize(kind);
    if (size == 0) return static_cast<i32>(TARN_ERR_BAD_PARAMS);
    for (u32 i = 0;; ++i) {
        u32 x = StringToUpper(UnitAt(size, a, i));
        u32 y = StringToUpper(UnitAt(size, b, i));
        // A shorter string sorts first, since its terminator 0 is below any other unit: "ab"
        // against "abc" gives -1.
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

const void* StringFind(u32 kind, const void* string, u32 character, bool last) {
    u32 size = getStringCharSize(kind);
    if (size == 0 || string == nullptr) return nullptr;
    const void* found = nullptr;
    for (u32 i = 0;; ++i) {
        u32 unit = UnitAt(size, string, i);
        // Compared before the terminator test, so searching for 0 finds the end of the string.
        // With last set, the scan goes on and keeps the latest match.
        if (unit == character) {
            found = static_cast<const u8*>(string) + static_cast<u64>(i) * size;
            if (!last) return found;
        }
        if (unit == 0) return found;
    }
}

// Lengths and capacity count units of their own string, and no terminator is added. Output that
// does not fit is cut off and still returns TARN_OK, so a caller who must have it all needs enough
// capacity beforehand.
u32 StringConvert(u32 sourceKind, const void* source, u32 sourceLength, u32 destinationKind,
                  void* destination, u32 capacity, u32* length) {
    u32 from = getStringCharSize(sourceKind);
    u32 to = getStringCharSize(destinationKind);
    if (to == 0 || from == 0) return TARN_ERR_BAD_STRING;
    if (from == to) {
        u32 n = sourceLength < capacity ? sourceLength : capacity;
        CopyUnits(destination, source, static_cast<u64>(n) * from);
        if (length != nullptr) *length = n;
        return TARN_OK;
    }
    u32 stored = 0;
    u32 i = 0;
    if (from == 1) {
        const u8* s = static_cast<const u8*>(source);
        char16_t* d = static_cast<char16_t*>(destination);
        while (i < sourceLength) {
            u32 next = i;
            u32 c = DecodeUtf8(s, sourceLength, &next);
            char16_t units[2];
            u32 n = EncodeUtf16(c, units);
            // A character is stored whole or not at all. With 3 of 4 units filled, a surrogate
            // pair would need 5, so the conversion stops at 3.
            if (stored + n > capacity) break;
            for (u32 k = 0; k < n; ++k) d[stored++] = units[k];
            i = next;
        }
    } else {
        const char16_t* s = static_cast<const char16_t*>(source);
        u8* d = static_cast<u8*>(destination);
        while (i < sourceLength) {
            u32 next = i;
            u32 c = DecodeUtf16(s, sourceLength, &next);
            u8 units[4];
            u32 n = EncodeUtf8(c, units);
            if (stored + n > capacity) break;
            for (u32 k = 0; k < n; ++k) d[stored++] = units[k];
            i = next;
        }
    }
    // Reached with nothing stored when the source is empty or its first character does not fit;
    // *length is then left untouched. The same-size copy above accepts zero units instead.
    if (stored == 0) return TARN_ERR_BAD_STRING;
    if (length != nullptr) *length = stored;
    return TARN_OK;
}

}  // namespace TARN

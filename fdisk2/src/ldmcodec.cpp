// The LDM field codec and the record tables of the private header, the database header
// and the VBLK records.
#include "ldmcodec.h"

#include <cstring>

#include "trace.h"

namespace fdisk {

// Translates LDM headers and VBLK records between their packed disk form and memory structures,
// driven by tables of field descriptors. DecodeLdmFields and EncodeLdmFields walk the same table
// in order, each returning the position after the last field so that tables can be chained. The
// header functions chain tables by version, while the VBLK functions take a recipe of steps from
// the type byte and skip the optional steps whose flag bits are clear. Decoded names are separate
// allocations held by pointers in the record, and they must be released through FreeLdmNames or
// FreeLdmVblk.
u64 LdmLoadBe(const u8* p, u32 n) {
    u64 v = 0;
    for (u32 i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

void LdmStoreBe(u8* p, u64 v, u32 n) {
    // Filling from the last byte backwards puts the low byte at the end: 0x1234 in 4 bytes becomes
    // 00 00 12 34. Higher bytes of a value that does not fit in n are dropped.
    for (u32 i = n; i-- > 0;) {
        p[i] = static_cast<u8>(v);
        v >>= 8;
    }
}

namespace {

static constexpr const char kSourceTag[] = "fdisk2\\src\\ldmcodec";

// A name field in a record is a pointer, and the codec copies it by this size; the DestSize that
// the tables give for such a field is not consulted.
constexpr u32 kPointerSize = sizeof(char16_t*);

// Zero needs no bytes at all, so a variable integer of value 0 is encoded as a single count byte
// of 0. 0x1234 needs 2.
u32 SignificantBytes(u64 v) {
    u32 n = 0;
    while (v != 0) {
        ++n;
        v >>= 8;
    }
    return n;
}

// Stores a decoded integer into a destination of DestSize bytes (1, 2, 4 or 8).
void PutUnsigned(u8* dest, u32 size, u64 v) {
    // The value is narrowed and then copied with memcpy, so the destination need not be aligned.
    // Any size other than 1, 2 or 4 writes 8 bytes.
    switch (size) {
    case 1: { u8 x = static_cast<u8>(v); memcpy(dest, &x, 1); break; }
    case 2: { u16 x = static_cast<u16>(v); memcpy(dest, &x, 2); break; }
    case 4: { u32 x = static_cast<u32>(v); memcpy(dest, &x, 4); break; }
    default: memcpy(dest, &v, 8); break;
    }
}

u64 GetUnsigned(const u8* src, u32 size) {
    switch (size) {
    case 1: { u8 x; memcpy(&x, src, 1); return x; }
    case 2: { u16 x; memcpy(&x, src, 2); return x; }
    case 4: { u32 x; memcpy(&x, src, 4); return x; }
    default: { u64 x; memcpy(&x, src, 8); return x; }
    }
}

// The in-memory size of an integer field (its DestSize for the variable forms).
u32 IntegerSize(const LDM_FIELD_DESC& f) {
    // LDM_FIELD_VARUINT64 reaches the default and gets 8.
    switch (f.Type) {
    case LDM_FIELD_U8: return 1;
    case LDM_FIELD_BE16: return 2;
    case LDM_FIELD_BE32: return 4;
    case LDM_FIELD_BE64: case LDM_FIELD_BE64_SEQ: case LDM_FIELD_BE64_SEQ2: return 8;
    case LDM_FIELD_VARUINT32: return 4;
    default: return 8;
    }
}

// Only the three integer members change byte order; the last 8 bytes are the same in both forms.
void GuidFromBigEndian(const u8* p, GUID* g) {
    g->Data1 = static_cast<u32>(LdmLoadBe(p, 4));
    g->Data2 = static_cast<u16>(LdmLoadBe(p + 4, 2));
    g->Data3 = static_cast<u16>(LdmLoadBe(p + 6, 2));
    memcpy(g->Data4, p + 8, 8);
}

void GuidToBigEndian(const GUID& g, u8* p) {
    LdmStoreBe(p, g.Data1, 4);
    LdmStoreBe(p + 4, g.Data2, 2);
    LdmStoreBe(p + 6, g.Data3, 2);
    memcpy(p + 8, g.Data4, 8);
}

// Writes exactly 36 characters and no terminator, so it can be used in the middle of a packed
// record without touching the byte after it.
void GuidText(const GUID& g, char* text) {
    static const char kHex[] = "0123456789abcdef";
    u8 bytes[16];
    GuidToBigEndian(g, bytes);
    u32 at = 0;
    for (u32 i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
        text[at++] = kHex[bytes[i] >> 4];
        text[at++] = kHex[bytes[i] & 15];
    }
}

}  // namespace

bool LdmTextToGuid(const char* text, u32 length, GUID* guid) {
    // Anything past 36 characters is ignored, and a shorter text is accepted: the digits that are
    // absent stay zero, so an empty text gives a zero GUID. TextToGuid is stricter and demands all
    // 36.
    if (length > 36) length = 36;
    u8 bytes[16] = {};
    u32 digit = 0;
    for (u32 i = 0; i < length; ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
            continue;
        }
        u32 d;
        if (c >= '0' && c <= '9') d = static_cast<u32>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<u32>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<u32>(c - 'A' + 10);
        else return false;
        // Even digits go to the high half of a byte and odd ones to the low half. Hyphen positions
        // do not advance the digit count, so it runs from 0 to 31.
        bytes[digit / 2] = static_cast<u8>(bytes[digit / 2] | (digit % 2 == 0 ? d << 4 : d));
        ++digit;
    }
    GuidFromBigEndian(bytes, guid);
    return true;
}

const u8* DecodeLdmFields(const LDM_FIELD_DESC* table, u32 count, void* record, const u8* source,
                          const u8* end, api::IMemoryManager* mm) {
    u8* base = static_cast<u8*>(record);
    const u8* p = source;
    // Null or reversed bounds fail here, so a null result from an earlier table can be passed in
    // as the source and fails again. Any later failure leaves the record partly filled, with the
    // names allocated so far still held in it.
    if (p == nullptr || end == nullptr || p > end) return nullptr;
    for (u32 i = 0; i < count; ++i) {
        const LDM_FIELD_DESC& f = table[i];
        if (f.Type > LDM_FIELD_VARTEXT) continue;
        u8* dest = base + f.Dest;
        // Recomputed for each field because the position moves; every length taken from the data
        // is compared with it before use.
        const u64 left = static_cast<u64>(end - p);
        // A SrcSize of 0 marks a variable field, which starts with a count byte. Requiring at
        // least one byte for those keeps the later left - 1 from wrapping below zero.
        if (f.SrcSize != 0) {
            // The 64-bit field of the database header counts 4 source bytes but takes 8:
            // the bound covers what is read.
            u32 need = f.SrcSize;
            if ((f.Type == LDM_FIELD_BE64 || f.Type == LDM_FIELD_BE64_SEQ ||
                 f.Type == LDM_FIELD_BE64_SEQ2) && need < 8)
                need = 8;
            if (left < need) return nullptr;
        } else if (left < 1) {
            return nullptr;
        }
        switch (f.Type) {
        case LDM_FIELD_U8:
            PutUnsigned(dest, 1, p[0]);
            p += 1;
            break;
        case LDM_FIELD_BE16:
            PutUnsigned(dest, 2, LdmLoadBe(p, 2));
            p += 2;
            break;
        case LDM_FIELD_BE32:
            PutUnsigned(dest, 4, LdmLoadBe(p, 4));
            p += 4;
            break;
        case LDM_FIELD_BE64:
        case LDM_FIELD_BE64_SEQ:
        case LDM_FIELD_BE64_SEQ2:
            PutUnsigned(dest, 8, LdmLoadBe(p, 8));
            // Must advance as EncodeLdmFields does: a SrcSize of 4 still moves 8 bytes, the number
            // that was read.
            p += f.SrcSize < 8 ? 8 : f.SrcSize;
            break;
        case LDM_FIELD_VARUINT32:
        case LDM_FIELD_VARUINT64: {
            const u32 n = p[0];
            const u32 width = IntegerSize(f);
            // The count has to fit the field, the integer and the remaining input. The bytes 02 12
            // 34 give 0x1234 and advance by 3; a count of 5 for a 32-bit field is refused.
            if (n > f.DestSize || n > width || n > left - 1) return nullptr;
            PutUnsigned(dest, width, LdmLoadBe(p + 1, n));
            p += 1 + n;
            break;
        }
        case LDM_FIELD_VARINT64: {
            // The top bit of the count byte is the sign and the other seven bits count the bytes
            // of the magnitude. 81 05 decodes to -5, and 01 05 to 5.
            const u32 n = p[0] & 0x7Fu;
            if (n > f.DestSize || n > 8 || n > left - 1) return nullptr;
            u64 magnitude = LdmLoadBe(p + 1, n);
            i64 v = static_cast<i64>(magnitude);
            // Negating as unsigned keeps a magnitude of 2^63 well defined; it becomes the lowest
            // 64-bit value.
            if (p[0] & 0x80u) v = static_cast<i64>(0 - magnitude);
            memcpy(dest, &v, 8);
            p += 1 + n;
            break;
        }
        case LDM_FIELD_RAW:
            // Clearing first gives a terminator whenever the source is shorter than the field, as
            // with 31 source bytes in a 32-byte name.
            memset(dest, 0, f.DestSize);
            memcpy(dest, p, f.SrcSize < f.DestSize ? f.SrcSize : f.DestSize);
            p += f.SrcSize;
            break;
        case LDM_FIELD_VARRAW: {
            const u32 n = p[0];
            // Unlike LDM_FIELD_VARTEXT, raw data longer than its field is an error and is not cut.
            if (n > f.DestSize || n > left - 1) return nullptr;
            memset(dest, 0, f.DestSize);
            memcpy(dest, p + 1, n);
            p += 1 + n;
            break;
        }
        case LDM_FIELD_VARTEXT: {
            const u32 n = p[0];
            if (n > left - 1) return nullptr;
            memset(dest, 0, f.DestSize);
            // A text too long for the field is cut to DestSize, yet the position below still
            // advances by the full stored length, so the next field is read from the right place.
            // A text that fills the field has no terminator.
            memcpy(dest, p + 1, n < f.DestSize ? n : f.DestSize);
            p += 1 + n;
            break;
        }
        case LDM_FIELD_VARNAME: {
            // A first byte of 0xFF announces 16-bit units with their number in the second byte;
            // any other first byte is itself the number of 8-bit characters. So FF 02 41 00 42 00
            // and 02 41 42 are both "AB".
            bool wide = p[0] == 0xFF;
            u32 header = wide ? 2 : 1;
            if (left < header) return nullptr;
            const u32 units = wide ? p[1] : p[0];
            const u64 bytes = wide ? 2ull * units : units;
            // All units are checked against the input before anything is allocated, so this
            // failure leaves nothing to free.
            if (bytes > left - header) return nullptr;
            char16_t* text = nullptr;
            if (units != 0) {
                if (mm == nullptr) return nullptr;
                // The extra two zeroed bytes are the terminator. At most 255 units can occur, so
                // the size never exceeds 512 bytes.
                text = static_cast<char16_t*>(mm->Alloc(2 * units + 2, TARN_ALLOC_ZERO));
                if (text == nullptr) return nullptr;
                const u8* s = p + header;
                for (u32 u = 0; u < units; ++u) {
                    // The 16-bit form is taken as the processor's (little-endian) units.
                    text[u] = wide ? static_cast<char16_t>(s[2 * u] | (s[2 * u + 1] << 8))
                                   : static_cast<char16_t>(s[u]);
                }
            }
            // An empty name is stored as a null pointer, which the encoder and FreeLdmNames both
            // accept.
            memcpy(dest, &text, kPointerSize);
            p += header + bytes;
            break;
        }
        case LDM_FIELD_GUID: {
            GUID g;
            GuidFromBigEndian(p, &g);
            memcpy(dest, &g, sizeof g);
            p += 16;
            break;
        }
        case LDM_FIELD_GUID_TEXT: {
            GUID g;
            // The source area may be wider than the text, 64 bytes in the header tables. Only the
            // first 36 are parsed, and the whole area is skipped.
            if (f.SrcSize < 36 || !LdmTextToGuid(reinterpret_cast<const char*>(p), 36, &g))
                return nullptr;
            memcpy(dest, &g, sizeof g);
            p += f.SrcSize;
            break;
        }
        case LDM_FIELD_VARGUID_TEXT: {
            const u32 n = p[0];
            // The stored text may be up to 64 characters long, though LdmTextToGuid looks at no
            // more than 36 of them.
            if (n >= 65 || n > left - 1) return nullptr;
            GUID g;
            if (!LdmTextToGuid(reinterpret_cast<const char*>(p + 1), n, &g)) return nullptr;
            memcpy(dest, &g, sizeof g);
            p += 1 + n;
            break;
        }
        default:
            break;
        }
    }
    return p;
}

// Gives the room EncodeLdmFields may need for this table, at its worst case per field and not
// exactly. The encoder takes no output size, so a caller with a limited buffer compares against
// this first.
u32 LdmEncodedSizeBound(const LDM_FIELD_DESC* table, u32 count, const void* record) {
    const u8* base = static_cast<const u8*>(record);
    u64 total = 0;
    for (u32 i = 0; i < count; ++i) {
        const LDM_FIELD_DESC& f = table[i];
        switch (f.Type) {
        case LDM_FIELD_VARNAME: {
            const char16_t* text;
            memcpy(&text, base + f.Dest, kPointerSize);
            u64 units = 0;
            while (text != nullptr && text[units] != 0 && units < 255) ++units;
            // Counts the name as if it were wide: two header bytes and two per unit. The narrow
            // form is always smaller.
            total += 2 + 2 * units;
            break;
        }
        case LDM_FIELD_VARRAW: case LDM_FIELD_VARTEXT: total += 1 + f.DestSize; break;
        case LDM_FIELD_VARGUID_TEXT: total += 37; break;
        // One count byte plus at most eight value bytes, also for the 32-bit form.
        case LDM_FIELD_VARUINT32: case LDM_FIELD_VARUINT64: case LDM_FIELD_VARINT64: total += 9; break;
        case LDM_FIELD_BE64: case LDM_FIELD_BE64_SEQ: case LDM_FIELD_BE64_SEQ2:
            total += f.SrcSize < 8 ? 8 : f.SrcSize;
            break;
        case LDM_FIELD_GUID: total += 16; break;
        default:
            if (f.Type <= LDM_FIELD_VARGUID_TEXT) total += f.SrcSize;
            break;
        }
    }
    // Saturating keeps a huge total from wrapping into a small number that would pass the caller's
    // comparison.
    return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(total);
}

// The output must already have room for every field. The returned pointer is where the next table
// continues.
u8* EncodeLdmFields(const LDM_FIELD_DESC* table, u32 count, const void* record, u8* output) {
    const u8* base = static_cast<const u8*>(record);
    u8* p = output;
    for (u32 i = 0; i < count; ++i) {
        const LDM_FIELD_DESC& f = table[i];
        const u8* src = base + f.Dest;
        switch (f.Type) {
        case LDM_FIELD_U8:
            p[0] = src[0];
            p += 1;
            break;
        case LDM_FIELD_BE16:
            LdmStoreBe(p, GetUnsigned(src, 2), 2);
            p += 2;
            break;
        case LDM_FIELD_BE32:
            LdmStoreBe(p, GetUnsigned(src, 4), 4);
            p += 4;
            break;
        case LDM_FIELD_BE64:
        case LDM_FIELD_BE64_SEQ:
        case LDM_FIELD_BE64_SEQ2:
            LdmStoreBe(p, GetUnsigned(src, 8), 8);
            p += f.SrcSize < 8 ? 8 : f.SrcSize;
            break;
        case LDM_FIELD_VARUINT32:
        case LDM_FIELD_VARUINT64: {
            const u32 width = IntegerSize(f);
            const u64 v = GetUnsigned(src, width);
            // Leading zero bytes are left out, so the value 0x1234 is written as 02 12 34, which
            // the decoder restores.
            const u32 n = SignificantBytes(v);
            p[0] = static_cast<u8>(n);
            LdmStoreBe(p + 1, v, n);
            p += 1 + n;
            break;
        }
        case LDM_FIELD_VARINT64: {
            i64 v;
            memcpy(&v, src, 8);
            // The magnitude is formed in unsigned arithmetic so that the lowest 64-bit value can
            // be negated. It takes at most 8 bytes, which leaves the top bit of the count byte
            // free for the sign: -5 becomes 81 05.
            const u64 magnitude = v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v);
            const u32 n = SignificantBytes(magnitude);
            p[0] = static_cast<u8>(n | (v < 0 ? 0x80u : 0u));
            LdmStoreBe(p + 1, magnitude, n);
            p += 1 + n;
            break;
        }
        case LDM_FIELD_RAW:
            // The whole source width is cleared first, so a field narrower than its disk area
            // leaves zeros and not old buffer contents.
            memset(p, 0, f.SrcSize);
            memcpy(p, src, f.SrcSize < f.DestSize ? f.SrcSize : f.DestSize);
            p += f.SrcSize;
            break;
        case LDM_FIELD_VARRAW:
        case LDM_FIELD_VARTEXT: {
            u32 n = 0;
            while (n < f.DestSize && src[n] != 0) ++n;
            p[0] = static_cast<u8>(n);
            memcpy(p + 1, src, n);
            p += 1 + n;
            break;
        }
        case LDM_FIELD_VARNAME: {
            const char16_t* text;
            memcpy(&text, src, kPointerSize);
            u32 units = 0;
            bool wide = false;
            while (text != nullptr && text[units] != 0 && units < 255) {
                // One unit above 0xFF switches the whole name to 16-bit units, since the two forms
                // cannot be mixed.
                if (text[units] > 0xFF) wide = true;
                ++units;
            }
            // A narrow name of 255 characters would start with the byte 0xFF, which the decoder
            // takes as the wide marker; the wide form avoids that. Names longer than 255 units are
            // cut there.
            if (units == 255) wide = true;
            if (wide) {
                p[0] = 0xFF;
                p[1] = static_cast<u8>(units);
                // Units go out low byte first, as the reader takes them.
                for (u32 u = 0; u < units; ++u) {
                    p[2 + 2 * u] = static_cast<u8>(text[u]);
                    p[3 + 2 * u] = static_cast<u8>(text[u] >> 8);
                }
                p += 2 + 2 * units;
            } else {
                p[0] = static_cast<u8>(units);
                for (u32 u = 0; u < units; ++u) p[1 + u] = static_cast<u8>(text[u]);
                p += 1 + units;
            }
            break;
        }
        case LDM_FIELD_GUID: {
            GUID g;
            memcpy(&g, src, sizeof g);
            GuidToBigEndian(g, p);
            p += 16;
            break;
        }
        case LDM_FIELD_GUID_TEXT: {
            GUID g;
            memcpy(&g, src, sizeof g);
            // GuidText writes no terminator, so this fill supplies the zeros between the 36
            // characters and the end of the area.
            memset(p, 0, f.SrcSize);
            if (f.SrcSize >= 36) GuidText(g, reinterpret_cast<char*>(p));
            p += f.SrcSize;
            break;
        }
        case LDM_FIELD_VARGUID_TEXT: {
            GUID g;
            memcpy(&g, src, sizeof g);
            p[0] = 36;
            GuidText(g, reinterpret_cast<char*>(p + 1));
            p += 37;
            break;
        }
        default:
            break;
        }
    }
    return p;
}

// Touches only the name fields. The record must have been cleared or decoded before, because
// whatever pointer a field holds is freed.
void FreeLdmNames(const LDM_FIELD_DESC* table, u32 count, void* record, api::IMemoryManager* mm) {
    u8* base = static_cast<u8*>(record);
    for (u32 i = 0; i < count; ++i) {
        if (table[i].Type != LDM_FIELD_VARNAME) continue;
        char16_t* text;
        memcpy(&text, base + table[i].Dest, kPointerSize);
        if (text != nullptr && mm != nullptr) mm->Free(text);
        // The pointer is cleared in the record as well, so a second call finds nothing to free.
        text = nullptr;
        memcpy(base + table[i].Dest, &text, kPointerSize);
    }
}

// ---- checksums and byte order ----

u32 ByteSum(const u8* bytes, u32 length) {
    u32 sum = 0;
    for (u32 i = 0; i < length; ++i) sum += bytes[i];
    return sum;
}

// Bytes 8 to 11 hold the checksum itself and are taken out again, so the result is the same before
// and after the value is stored. Only the first 512 bytes count, and a shorter length sums just
// what is there.
u32 LdmPrivHeadChecksum(const u8* sector, u32 length) {
    const u32 n = length < 512 ? length : 512;
    u32 sum = ByteSum(sector, n);
    for (u32 i = 8; i < 12 && i < n; ++i) sum -= sector[i];
    return sum;
}

u32 ReadBe32(const u8* bytes) { return static_cast<u32>(LdmLoadBe(bytes, 4)); }

// Zero has to be excluded separately, because the bit test alone would accept it.
bool IsPowerOfTwo(u32 value) { return value != 0 && (value & (value - 1)) == 0; }

void SwapByte(u8* a, u8* b) {
    u8 t = *a;
    *a = *b;
    *b = t;
}

// The swap functions work in place on single bytes, so the pointer needs no alignment. Applying
// one twice restores the value.
void SwapBytes16(void* p) {
    u8* b = static_cast<u8*>(p);
    SwapByte(b, b + 1);
}

void SwapBytes32(void* p) {
    u8* b = static_cast<u8*>(p);
    // The outer pair and then the inner pair are exchanged: 11 22 33 44 becomes 44 33 22 11.
    SwapByte(b, b + 3);
    SwapByte(b + 1, b + 2);
}

void SwapBytes64(void* p) {
    u8* b = static_cast<u8*>(p);
    // Four exchanges mirror the eight bytes around the middle; running on to 8 would undo them.
    for (u32 i = 0; i < 4; ++i) SwapByte(b + i, b + 7 - i);
}

void ExchangeDwords(u32* a, u32* b) {
    u32 t = *a;
    *a = *b;
    *b = t;
}

// ---- the header tables ----

namespace {

// The arguments are the field type, the size in memory, the size on disk (0 for a variable form)
// and the structure member. The order of the entries in a table is the order of the bytes on disk,
// so moving a line changes the format.
#define LDM_F(type, dest, src, record, field) {type, dest, src, static_cast<u32>(offsetof(record, field))}

// Kept apart from the main table because the minor version has to be known before the tables that
// follow it can be chosen.
constexpr LDM_FIELD_DESC kPrivHeadVersion[] = {
    LDM_F(LDM_FIELD_BE16, 2, 2, LDM_PRIVHEAD, VersionMajor),
    LDM_F(LDM_FIELD_BE16, 2, 2, LDM_PRIVHEAD, VersionMinor),
};

// Starts at byte 16, after the signature, the checksum and the two version numbers, and ends at
// byte 355: 32 bytes of integers, 192 of GUID texts, 31 of name and 84 of further integers.
constexpr LDM_FIELD_DESC kPrivHeadMain[] = {
    LDM_F(LDM_FIELD_BE64, 8, 8, LDM_PRIVHEAD, Timestamp),
    LDM_F(LDM_FIELD_BE64_SEQ, 8, 8, LDM_PRIVHEAD, Sequence),
    LDM_F(LDM_FIELD_BE64, 8, 8, LDM_PRIVHEAD, ConfigPosition1),
    LDM_F(LDM_FIELD_BE64, 8, 8, LDM_PRIVHEAD, ConfigPosition2),
    LDM_F(LDM_FIELD_GUID_TEXT, 16, 64, LDM_PRIVHEAD, DiskId),
    LDM_F(LDM_FIELD_GUID_TEXT, 16, 64, LDM_PRIVHEAD, HostId),
    LDM_F(LDM_FIELD_GUID_TEXT, 16, 64, LDM_PRIVHEAD, DiskGroupId),
    LDM_F(LDM_FIELD_RAW, 32, 31, LDM_PRIVHEAD, DiskGroupName),
    LDM_F(LDM_FIELD_BE32, 4, 4, LDM_PRIVHEAD, BlockSize),
    LDM_F(LDM_FIELD_BE32, 4, 4, LDM_PRIVHEAD, Value275),
    LDM_F(LDM_FIELD_BE16, 2, 2, LDM_PRIVHEAD, Value279),
    LDM_F(LDM_FIELD_BE16, 2, 2, LDM_PRIVHEAD, Value281),
    LDM_F(LDM_FIELD_BE64, 8, 8, LDM_PRIVHEAD, LogicalDiskStart),
    LDM_F(LDM_FIELD_BE64, 8, 8, LDM_PRIVHEAD, LogicalDiskSize),
    LDM_F(LDM_FIELD_BE64, 8, 8, LDM_PRIVHEAD, ConfigStart),
    LDM_F(LDM_FIELD_BE64, 8, 8, LDM_PRIVHEAD, ConfigSize),
    LDM_F(LDM_FIELD_BE64, 8, 8, LDM_PRIVHEAD, TocCount),
    LDM_F(LDM_FIELD_BE64, 8, 8, LDM_PRIVHEAD, TocSize),
    LDM_F(LDM_FIELD_BE32, 4, 4, LDM_PRIVHEAD, ConfigCount),
    LDM_F(LDM_FIELD_BE32, 4, 4, LDM_PRIVHEAD, LogCount),
    LDM_F(LDM_FIELD_BE64, 8, 8, LDM_PRIVHEAD, ConfigBytes),
    LDM_F(LDM_FIELD_BE64, 8, 8, LDM_PRIVHEAD, LogSize),
};

// The three tables that follow are cumulative: minor version 10 reads the first, 11 the first two
// and 12 all three. With all of them the header reaches byte 454 and still fits in its sector.
constexpr LDM_FIELD_DESC kPrivHead10[] = {
    LDM_F(LDM_FIELD_BE32, 4, 4, LDM_PRIVHEAD, Value355),
};
constexpr LDM_FIELD_DESC kPrivHead11[] = {
    LDM_F(LDM_FIELD_GUID, 16, 16, LDM_PRIVHEAD, Guid359),
    LDM_F(LDM_FIELD_GUID, 16, 16, LDM_PRIVHEAD, Guid375),
};
constexpr LDM_FIELD_DESC kPrivHead12[] = {
    LDM_F(LDM_FIELD_GUID, 16, 16, LDM_PRIVHEAD, Guid391),
    LDM_F(LDM_FIELD_GUID, 16, 16, LDM_PRIVHEAD, Guid407),
    LDM_F(LDM_FIELD_RAW, 32, 31, LDM_PRIVHEAD, Name423),
};

// These fields take bytes 4 to 116, which is why the sequences are found at offset 117.
constexpr LDM_FIELD_DESC kVmdbMain[] = {
    LDM_F(LDM_FIELD_BE32, 4, 4, LDM_VMDB, VblkCount),
    LDM_F(LDM_FIELD_BE32, 4, 4, LDM_VMDB, VblkSize),
    LDM_F(LDM_FIELD_BE32, 4, 4, LDM_VMDB, FirstVblkOffset),
    LDM_F(LDM_FIELD_BE16, 2, 2, LDM_VMDB, Status),
    LDM_F(LDM_FIELD_BE16, 2, 2, LDM_VMDB, VersionMajor),
    LDM_F(LDM_FIELD_BE16, 2, 2, LDM_VMDB, VersionMinor),
    LDM_F(LDM_FIELD_RAW, 32, 31, LDM_VMDB, GroupName),
    LDM_F(LDM_FIELD_GUID_TEXT, 16, 64, LDM_VMDB, GroupId),
};
constexpr LDM_FIELD_DESC kVmdbSequences[] = {
    LDM_F(LDM_FIELD_BE64_SEQ, 8, 8, LDM_VMDB, CommittedSequence),
    LDM_F(LDM_FIELD_BE64_SEQ, 8, 8, LDM_VMDB, PendingSequence),
};
// The counters are one array in the structure, so each offset is computed as 4 bytes per index and
// not named as a member.
#define LDM_COUNTER(i) \
    {LDM_FIELD_BE32, 4, 4, static_cast<u32>(offsetof(LDM_VMDB, Counters) + 4 * (i))}
// Begins at byte 133, right after the two sequences. Fourteen counters of 4 bytes bring the last
// field to byte 189.
constexpr LDM_FIELD_DESC kVmdbCounters[] = {
    LDM_COUNTER(0), LDM_COUNTER(1), LDM_COUNTER(2), LDM_COUNTER(3), LDM_COUNTER(4),
    LDM_COUNTER(5), LDM_COUNTER(6), LDM_COUNTER(7), LDM_COUNTER(8), LDM_COUNTER(9),
    LDM_COUNTER(10), LDM_COUNTER(11), LDM_COUNTER(12), LDM_COUNTER(13),
    LDM_F(LDM_FIELD_BE64, 8, 4, LDM_VMDB, Value189),
};
#undef LDM_COUNTER

// Taking the array by reference makes a plain pointer fail to compile, so a count cannot silently
// be wrong.
template <typename T, u32 N>
constexpr u32 Count(const T (&)[N]) { return N; }

}  // namespace

// Works on the first 512 bytes only, even when length is larger. Decoding starts at byte 12, past
// the signature and the checksum, neither of which is compared here. The head is cleared first,
// and after an error its contents are partial.
u32 ParseLdmPrivHead(LDM_PRIVHEAD* head, const u8* sector, u32 length, api::IMemoryManager* mm) {
    if (head == nullptr || sector == nullptr || length < 512) return FDISK_REPORT(FDISK_ERR_LDM_BAD_HEADER);
    memset(head, 0, sizeof *head);
    const u8* end = sector + 512;
    const u8* p = DecodeLdmFields(kPrivHeadVersion, Count(kPrivHeadVersion), head, sector + 12, end, mm);
    // Major version 2 is the only one these tables describe, so anything else stops before the
    // main table is applied.
    if (p == nullptr || head->VersionMajor != 2) return FDISK_REPORT(FDISK_ERR_LDM_BAD_HEADER);
    p = DecodeLdmFields(kPrivHeadMain, Count(kPrivHeadMain), head, p, end, mm);
    if (p != nullptr && head->VersionMinor >= 10)
        p = DecodeLdmFields(kPrivHead10, Count(kPrivHead10), head, p, end, mm);
    if (p != nullptr && head->VersionMinor >= 11)
        p = DecodeLdmFields(kPrivHead11, Count(kPrivHead11), head, p, end, mm);
    if (p != nullptr && head->VersionMinor >= 12)
        p = DecodeLdmFields(kPrivHead12, Count(kPrivHead12), head, p, end, mm);
    if (p == nullptr) return FDISK_REPORT(FDISK_ERR_LDM_BAD_HEADER);
    // BlockSize must be one of 512, 1024, 2048, 4096, 8192, 16384 or 32768.
    if (!IsPowerOfTwo(head->BlockSize) || head->BlockSize < 512 || head->BlockSize > 32768)
        return FDISK_REPORT(FDISK_ERR_LDM_BAD_HEADER);
    // All four values must be strictly below ConfigSize; one equal to it is refused as well.
    if (head->ConfigPosition1 >= head->ConfigSize || head->ConfigPosition2 >= head->ConfigSize ||
        head->TocCount >= head->ConfigSize || head->TocSize >= head->ConfigSize)
        return FDISK_REPORT(FDISK_ERR_LDM_BAD_HEADER);
    return TARN_OK;
}

// The sector must have room for 512 bytes. The version tests mirror those in ParseLdmPrivHead, so
// a header written here is read back with the same tables; the two must be changed together.
void BuildLdmPrivHead(const LDM_PRIVHEAD& head, u8* sector) {
    memset(sector, 0, 512);
    memcpy(sector, "PRIVHEAD", 8);
    u8* p = EncodeLdmFields(kPrivHeadVersion, Count(kPrivHeadVersion), &head, sector + 12);
    p = EncodeLdmFields(kPrivHeadMain, Count(kPrivHeadMain), &head, p);
    if (head.VersionMinor >= 10) p = EncodeLdmFields(kPrivHead10, Count(kPrivHead10), &head, p);
    if (head.VersionMinor >= 11) p = EncodeLdmFields(kPrivHead11, Count(kPrivHead11), &head, p);
    if (head.VersionMinor >= 12) p = EncodeLdmFields(kPrivHead12, Count(kPrivHead12), &head, p);
    // The checksum comes last because it covers every other byte of the sector. It is stored
    // big-endian at offset 8.
    LdmStoreBe(sector + 8, LdmPrivHeadChecksum(sector, 512), 4);
}

// The sector must hold 512 bytes, as no length is passed. Decoding starts at byte 4, past the
// signature, which is not compared here.
u32 ParseLdmVmdbHeader(LDM_VMDB* vmdb, const u8* sector, api::IMemoryManager* mm) {
    if (vmdb == nullptr || sector == nullptr) return FDISK_REPORT(FDISK_ERR_LDM_BAD_HEADER);
    memset(vmdb, 0, sizeof *vmdb);
    const u8* end = sector + 512;
    const u8* p = DecodeLdmFields(kVmdbMain, Count(kVmdbMain), vmdb, sector + 4, end, mm);
    // The position returned by the first table is used only as a success test, since the sequences
    // have a fixed offset. The counters then continue directly from the end of the sequences.
    if (p != nullptr) p = DecodeLdmFields(kVmdbSequences, Count(kVmdbSequences), vmdb, sector + 117, end, mm);
    if (p != nullptr) p = DecodeLdmFields(kVmdbCounters, Count(kVmdbCounters), vmdb, p, end, mm);
    if (p == nullptr) return FDISK_REPORT(FDISK_ERR_LDM_BAD_HEADER);
    return TARN_OK;
}

void BuildLdmVmdbHeader(const LDM_VMDB& vmdb, u8* output, api::IMemoryManager*) {
    memset(output, 0, 512);
    memcpy(output, "VMDB", 4);
    // The end position is dropped here too; the next table is placed at 117, as in the parser. The
    // unnamed memory manager argument is not used.
    EncodeLdmFields(kVmdbMain, Count(kVmdbMain), &vmdb, output + 4);
    u8* p = EncodeLdmFields(kVmdbSequences, Count(kVmdbSequences), &vmdb, output + 117);
    EncodeLdmFields(kVmdbCounters, Count(kVmdbCounters), &vmdb, p);
}

// ---- the VBLK tables ----

namespace {

// Expands to the two fields that open every VBLK body, the object number and the name. It works
// for any record structure that has a member called Head with these two fields.
#define LDM_H(record) \
    {LDM_FIELD_VARUINT64, 8, 0, static_cast<u32>(offsetof(record, Head.ObjectId))}, \
    {LDM_FIELD_VARTEXT, 32, 0, static_cast<u32>(offsetof(record, Head.Name))}

// Revision 3 stores the GUID as counted text, whereas revision 4 below stores it as 16 binary
// bytes followed by a second GUID.
constexpr LDM_FIELD_DESC kGroup3[] = {
    LDM_H(LDM_VBLK_DISK_GROUP),
    LDM_F(LDM_FIELD_VARGUID_TEXT, 16, 0, LDM_VBLK_DISK_GROUP, GroupId),
    LDM_F(LDM_FIELD_BE32, 4, 4, LDM_VBLK_DISK_GROUP, Value),
    LDM_F(LDM_FIELD_BE64_SEQ, 8, 8, LDM_VBLK_DISK_GROUP, CommitId),
};
constexpr LDM_FIELD_DESC kGroup4[] = {
    LDM_H(LDM_VBLK_DISK_GROUP),
    LDM_F(LDM_FIELD_GUID, 16, 16, LDM_VBLK_DISK_GROUP, GroupId),
    LDM_F(LDM_FIELD_GUID, 16, 16, LDM_VBLK_DISK_GROUP, Guid2),
    LDM_F(LDM_FIELD_BE32, 4, 4, LDM_VBLK_DISK_GROUP, Value),
    LDM_F(LDM_FIELD_BE64_SEQ, 8, 8, LDM_VBLK_DISK_GROUP, CommitId),
};
// One flag bit brings in two consecutive integers, kept in neighbouring 4-byte places of
// Optional08.
constexpr LDM_FIELD_DESC kGroupFlag08[] = {
    {LDM_FIELD_VARUINT32, 4, 0, static_cast<u32>(offsetof(LDM_VBLK_DISK_GROUP, Optional08))},
    {LDM_FIELD_VARUINT32, 4, 0, static_cast<u32>(offsetof(LDM_VBLK_DISK_GROUP, Optional08) + 4)},
};
constexpr LDM_FIELD_DESC kGroupFlag10[] = {
    LDM_F(LDM_FIELD_VARUINT32, 4, 0, LDM_VBLK_DISK_GROUP, Optional10),
};

// Group and disk records follow the same pattern: text GUID in revision 3, two binary GUIDs in
// revision 4. The disk body also carries a separately allocated name.
constexpr LDM_FIELD_DESC kDisk3[] = {
    LDM_H(LDM_VBLK_DISK),
    LDM_F(LDM_FIELD_VARGUID_TEXT, 16, 0, LDM_VBLK_DISK, DiskId),
    LDM_F(LDM_FIELD_VARNAME, 8, 0, LDM_VBLK_DISK, AltName),
    LDM_F(LDM_FIELD_BE32, 4, 4, LDM_VBLK_DISK, Value),
    LDM_F(LDM_FIELD_BE64_SEQ, 8, 8, LDM_VBLK_DISK, CommitId),
};
constexpr LDM_FIELD_DESC kDisk4[] = {
    LDM_H(LDM_VBLK_DISK),
    LDM_F(LDM_FIELD_GUID, 16, 16, LDM_VBLK_DISK, DiskId),
    LDM_F(LDM_FIELD_GUID, 16, 16, LDM_VBLK_DISK, Guid2),
    LDM_F(LDM_FIELD_VARNAME, 8, 0, LDM_VBLK_DISK, AltName),
    LDM_F(LDM_FIELD_BE32, 4, 4, LDM_VBLK_DISK, Value),
    LDM_F(LDM_FIELD_BE64_SEQ, 8, 8, LDM_VBLK_DISK, CommitId),
};

// State accepts at most 15 stored bytes; since the field is raw, a longer count makes the whole
// record fail.
constexpr LDM_FIELD_DESC kComponent3[] = {
    LDM_H(LDM_VBLK_COMPONENT),
    LDM_F(LDM_FIELD_VARRAW, 15, 0, LDM_VBLK_COMPONENT, State),
    LDM_F(LDM_FIELD_U8, 1, 1, LDM_VBLK_COMPONENT, ComponentType),
    LDM_F(LDM_FIELD_BE32, 4, 4, LDM_VBLK_COMPONENT, Value),
    LDM_F(LDM_FIELD_VARUINT32, 4, 0, LDM_VBLK_COMPONENT, PartitionCount),
    LDM_F(LDM_FIELD_BE64_SEQ, 8, 8, LDM_VBLK_COMPONENT, CommitId),
    LDM_F(LDM_FIELD_BE64_SEQ2, 8, 8, LDM_VBLK_COMPONENT, Value2),
    LDM_F(LDM_FIELD_VARUINT64, 8, 0, LDM_VBLK_COMPONENT, ParentVolumeId),
    LDM_F(LDM_FIELD_VARUINT64, 8, 0, LDM_VBLK_COMPONENT, Value3),
};
constexpr LDM_FIELD_DESC kComponentFlag10[] = {
    LDM_F(LDM_FIELD_VARINT64, 8, 0, LDM_VBLK_COMPONENT, StripeSize),
    LDM_F(LDM_FIELD_VARUINT32, 4, 0, LDM_VBLK_COMPONENT, ColumnCount),
};

constexpr LDM_FIELD_DESC kPartition3[] = {
    LDM_H(LDM_VBLK_PARTITION),
    LDM_F(LDM_FIELD_BE32, 4, 4, LDM_VBLK_PARTITION, Value),
    LDM_F(LDM_FIELD_BE64_SEQ, 8, 8, LDM_VBLK_PARTITION, CommitId),
    LDM_F(LDM_FIELD_BE64, 8, 8, LDM_VBLK_PARTITION, Start),
    LDM_F(LDM_FIELD_BE64, 8, 8, LDM_VBLK_PARTITION, VolumeOffset),
    LDM_F(LDM_FIELD_VARUINT64, 8, 0, LDM_VBLK_PARTITION, Size),
    LDM_F(LDM_FIELD_VARUINT64, 8, 0, LDM_VBLK_PARTITION, ParentPlexId),
    LDM_F(LDM_FIELD_VARUINT64, 8, 0, LDM_VBLK_PARTITION, DiskId),
};
// Used when either bit of the mask 0x18 is set, and read once even if both are.
constexpr LDM_FIELD_DESC kPartitionFlag18[] = {
    LDM_F(LDM_FIELD_VARUINT32, 4, 0, LDM_VBLK_PARTITION, ColumnIndex),
};
constexpr LDM_FIELD_DESC kPartitionFlag20[] = {
    LDM_F(LDM_FIELD_BE64_SEQ, 8, 8, LDM_VBLK_PARTITION, Optional20),
};
constexpr LDM_FIELD_DESC kPartitionFlag40[] = {
    LDM_F(LDM_FIELD_VARUINT32, 4, 0, LDM_VBLK_PARTITION, Optional40),
};
constexpr LDM_FIELD_DESC kPartitionFlag02[] = {
    LDM_F(LDM_FIELD_VARINT64, 8, 0, LDM_VBLK_PARTITION, Optional02),
};
constexpr LDM_FIELD_DESC kPartitionFlag80[] = {
    LDM_F(LDM_FIELD_VARUINT64, 8, 0, LDM_VBLK_PARTITION, Optional80),
};

// Shared by all three volume revisions. State takes 14 bytes from disk into a 15-byte field, so it
// always ends in a zero.
constexpr LDM_FIELD_DESC kVolume3[] = {
    LDM_H(LDM_VBLK_VOLUME),
    LDM_F(LDM_FIELD_VARRAW, 32, 0, LDM_VBLK_VOLUME, VolumeType),
    LDM_F(LDM_FIELD_VARRAW, 17, 0, LDM_VBLK_VOLUME, Text17),
    LDM_F(LDM_FIELD_RAW, 15, 14, LDM_VBLK_VOLUME, State),
    LDM_F(LDM_FIELD_U8, 1, 1, LDM_VBLK_VOLUME, Type),
    LDM_F(LDM_FIELD_VARUINT32, 4, 0, LDM_VBLK_VOLUME, Value1),
    LDM_F(LDM_FIELD_BE32, 4, 4, LDM_VBLK_VOLUME, Value2),
    LDM_F(LDM_FIELD_VARUINT32, 4, 0, LDM_VBLK_VOLUME, PlexCount),
    LDM_F(LDM_FIELD_BE64_SEQ, 8, 8, LDM_VBLK_VOLUME, CommitId),
    LDM_F(LDM_FIELD_BE64_SEQ2, 8, 8, LDM_VBLK_VOLUME, Value3),
    LDM_F(LDM_FIELD_VARINT64, 8, 0, LDM_VBLK_VOLUME, Size),
    LDM_F(LDM_FIELD_VARINT64, 8, 0, LDM_VBLK_VOLUME, Value4),
};
// Revisions 4 and 5 append to the fixed part: 4 adds this word, and 5 adds the word and then the
// GUID.
constexpr LDM_FIELD_DESC kVolume4[] = {
    LDM_F(LDM_FIELD_BE32, 4, 4, LDM_VBLK_VOLUME, PartitionTypeWord),
};
constexpr LDM_FIELD_DESC kVolume5[] = {
    LDM_F(LDM_FIELD_GUID, 16, 16, LDM_VBLK_VOLUME, VolumeGuid),
};
constexpr LDM_FIELD_DESC kVolumeFlag08[] = {LDM_F(LDM_FIELD_VARUINT64, 8, 0, LDM_VBLK_VOLUME, Optional08)};
constexpr LDM_FIELD_DESC kVolumeFlag20[] = {LDM_F(LDM_FIELD_VARUINT64, 8, 0, LDM_VBLK_VOLUME, Optional20)};
constexpr LDM_FIELD_DESC kVolumeFlag40[] = {LDM_F(LDM_FIELD_VARUINT32, 4, 0, LDM_VBLK_VOLUME, Optional40)};
constexpr LDM_FIELD_DESC kVolumeFlag80[] = {LDM_F(LDM_FIELD_VARINT64, 8, 0, LDM_VBLK_VOLUME, Optional80)};
constexpr LDM_FIELD_DESC kVolumeFlag10[] = {LDM_F(LDM_FIELD_VARUINT32, 4, 0, LDM_VBLK_VOLUME, Optional10)};
constexpr LDM_FIELD_DESC kVolumeFlag02[] = {LDM_F(LDM_FIELD_VARNAME, 8, 0, LDM_VBLK_VOLUME, DriveHint)};

#undef LDM_H
#undef LDM_F

// One step of a record's decoding: a table, taken when any of its flag bits is set (mask
// 0: always).
struct VblkStep {
    u8 mask;
    const LDM_FIELD_DESC* table;
    u32 count;
};

// Works only with a real array as the table, because Count deduces the length from its type.
#define LDM_STEP(mask, table) {mask, table, Count(table)}

constexpr VblkStep kGroup3Steps[] = {LDM_STEP(0, kGroup3), LDM_STEP(0x08, kGroupFlag08), LDM_STEP(0x10, kGroupFlag10)};
constexpr VblkStep kGroup4Steps[] = {LDM_STEP(0, kGroup4), LDM_STEP(0x08, kGroupFlag08), LDM_STEP(0x10, kGroupFlag10)};
constexpr VblkStep kDisk3Steps[] = {LDM_STEP(0, kDisk3)};
constexpr VblkStep kDisk4Steps[] = {LDM_STEP(0, kDisk4)};
constexpr VblkStep kComponentSteps[] = {LDM_STEP(0, kComponent3), LDM_STEP(0x10, kComponentFlag10)};
// The steps stand in disk order and not in order of bit value: 0x02 comes after 0x40 and before
// 0x80. Sorting them would shift every optional field after the first one moved.
constexpr VblkStep kPartitionSteps[] = {
    LDM_STEP(0, kPartition3),        LDM_STEP(0x18, kPartitionFlag18), LDM_STEP(0x20, kPartitionFlag20),
    LDM_STEP(0x40, kPartitionFlag40), LDM_STEP(0x02, kPartitionFlag02), LDM_STEP(0x80, kPartitionFlag80),
};
constexpr VblkStep kVolume3Steps[] = {
    LDM_STEP(0, kVolume3),          LDM_STEP(0x08, kVolumeFlag08), LDM_STEP(0x20, kVolumeFlag20),
    LDM_STEP(0x40, kVolumeFlag40), LDM_STEP(0x80, kVolumeFlag80), LDM_STEP(0x10, kVolumeFlag10),
    LDM_STEP(0x02, kVolumeFlag02),
};
constexpr VblkStep kVolume4Steps[] = {
    LDM_STEP(0, kVolume3),          LDM_STEP(0, kVolume4),          LDM_STEP(0x08, kVolumeFlag08),
    LDM_STEP(0x20, kVolumeFlag20), LDM_STEP(0x40, kVolumeFlag40), LDM_STEP(0x80, kVolumeFlag80),
    LDM_STEP(0x10, kVolumeFlag10), LDM_STEP(0x02, kVolumeFlag02),
};
// The unconditional tables come first, so the fields added by a revision are read before any
// optional field.
constexpr VblkStep kVolume5Steps[] = {
    LDM_STEP(0, kVolume3),          LDM_STEP(0, kVolume4),          LDM_STEP(0, kVolume5),
    LDM_STEP(0x08, kVolumeFlag08), LDM_STEP(0x20, kVolumeFlag20), LDM_STEP(0x40, kVolumeFlag40),
    LDM_STEP(0x80, kVolumeFlag80), LDM_STEP(0x10, kVolumeFlag10), LDM_STEP(0x02, kVolumeFlag02),
};
#undef LDM_STEP

struct VblkRecipe {
    const VblkStep* steps;
    u32 count;
};

// The steps of a type byte; false for a kind or revision the codec does not take.
bool RecipeOf(u8 type, VblkRecipe* recipe) {
    // The high half of the type byte is the revision and the low half the kind, so any type of the
    // form 0x5N has revision 5, which only volumes accept.
    const u8 revision = type >> 4;
    switch (type & 0x0F) {
    case LDM_KIND_DISK_GROUP:
        if (revision == 3) *recipe = {kGroup3Steps, Count(kGroup3Steps)};
        else if (revision == 4) *recipe = {kGroup4Steps, Count(kGroup4Steps)};
        else return false;
        return true;
    case LDM_KIND_DISK:
        if (revision == 3) *recipe = {kDisk3Steps, Count(kDisk3Steps)};
        else if (revision == 4) *recipe = {kDisk4Steps, Count(kDisk4Steps)};
        else return false;
        return true;
    case LDM_KIND_COMPONENT:
        if (revision != 3) return false;
        *recipe = {kComponentSteps, Count(kComponentSteps)};
        return true;
    case LDM_KIND_PARTITION:
        if (revision != 3) return false;
        *recipe = {kPartitionSteps, Count(kPartitionSteps)};
        return true;
    case LDM_KIND_VOLUME:
        if (revision == 3) *recipe = {kVolume3Steps, Count(kVolume3Steps)};
        else if (revision == 4) *recipe = {kVolume4Steps, Count(kVolume4Steps)};
        else if (revision == 5) *recipe = {kVolume5Steps, Count(kVolume5Steps)};
        else return false;
        return true;
    default:
        return false;
    }
}

}  // namespace

// Takes the bare kind, the low four bits of a type byte. A type with its revision still in place
// would match no case and give 0.
u32 LdmVblkRecordSize(u8 kind) {
    switch (kind) {
    case LDM_KIND_DISK_GROUP: return sizeof(LDM_VBLK_DISK_GROUP);
    case LDM_KIND_DISK: return sizeof(LDM_VBLK_DISK);
    case LDM_KIND_COMPONENT: return sizeof(LDM_VBLK_COMPONENT);
    case LDM_KIND_PARTITION: return sizeof(LDM_VBLK_PARTITION);
    case LDM_KIND_VOLUME: return sizeof(LDM_VBLK_VOLUME);
    default: return 0;
    }
}

// Takes the body after its type and flags have been read elsewhere. The record must be large
// enough for its kind and must not own names on entry, since it is cleared without freeing them.
// Names decoded before a failure stay in it, so FreeLdmVblk is still needed then.
u32 DecodeLdmVblk(u8 type, u8 flags, const u8* body, u32 length, void* record,
                  api::IMemoryManager* mm) {
    VblkRecipe recipe;
    if (record == nullptr || body == nullptr || !RecipeOf(type, &recipe))
        return FDISK_REPORT(FDISK_ERR_LDM_BAD_VBLK);
    memset(record, 0, LdmVblkRecordSize(type & 0x0F));
    u8 consumed = 0;
    const u8* p = body;
    const u8* end = body + length;
    for (u32 i = 0; i < recipe.count; ++i) {
        const VblkStep& step = recipe.steps[i];
        // Gathered before the skip test, so it ends up holding every flag bit the recipe knows,
        // not just those that were set.
        consumed = static_cast<u8>(consumed | step.mask);
        if (step.mask != 0 && (flags & step.mask) == 0) continue;
        p = DecodeLdmFields(step.table, step.count, record, p, end, mm);
        if (p == nullptr) return FDISK_REPORT(FDISK_ERR_LDM_BAD_VBLK);
    }
    // An unknown flag could mean fields that this recipe does not read, so the record is refused.
    // For a partition the known bits add up to 0xFA, which rejects 0x01 and 0x04; a disk record
    // knows none and must have flags of 0. Body bytes left over after the last step are accepted.
    if ((flags & ~consumed) != 0) return FDISK_REPORT(FDISK_ERR_LDM_BAD_VBLK);
    // Volume sizes use the signed variable form, so a negative one can be decoded and has to be
    // ruled out here.
    if ((type & 0x0F) == LDM_KIND_VOLUME && static_cast<LDM_VBLK_VOLUME*>(record)->Size < 0)
        return FDISK_REPORT(FDISK_ERR_LDM_BAD_VBLK);
    return TARN_OK;
}

u32 EncodeLdmVblk(u8 type, u8 flags, const void* record, u8* output, u32 size) {
    VblkRecipe recipe;
    if (record == nullptr || output == nullptr || !RecipeOf(type, &recipe)) return 0;
    u64 bound = 0;
    // The bound covers every step, including those whose flags are clear. A buffer that would just
    // fit the real record can therefore be refused, but the encoding below can never overrun one
    // that is accepted.
    for (u32 i = 0; i < recipe.count; ++i)
        bound += LdmEncodedSizeBound(recipe.steps[i].table, recipe.steps[i].count, record);
    if (bound > size) return 0;
    u8* p = output;
    for (u32 i = 0; i < recipe.count; ++i) {
        const VblkStep& step = recipe.steps[i];
        // The same test as in DecodeLdmVblk, so both directions agree on which optional fields are
        // present. The type and flags are not written to the output; the caller has to store them
        // beside the body.
        if (step.mask != 0 && (flags & step.mask) == 0) continue;
        p = EncodeLdmFields(step.table, step.count, record, p);
    }
    // A return of 0 means that nothing was encoded, because even the shortest recipe writes some
    // bytes.
    return static_cast<u32>(p - output);
}

void FreeLdmVblk(u8 type, void* record, api::IMemoryManager* mm) {
    VblkRecipe recipe;
    if (record == nullptr || !RecipeOf(type, &recipe)) return;
    // Goes through all steps without looking at the flags: an optional name that was never decoded
    // is still null from the initial clearing and is passed over. The record itself stays with the
    // caller.
    for (u32 i = 0; i < recipe.count; ++i)
        FreeLdmNames(recipe.steps[i].table, recipe.steps[i].count, record, mm);
}

}  // namespace fdisk

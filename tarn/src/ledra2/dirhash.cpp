// The htree directory hash functions. Every step works in 32-bit unsigned arithmetic,
// which wraps exactly as the format's definition does; a signed name byte enters it as
// its sign-extended 32-bit value.
#include "ledra2/dirhash.h"


namespace TARN::Ledra2 {

namespace {

constexpr u32 kMd4Seed[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

// A signed read of byte 0xE9 gives 0xFFFFFFE9, an unsigned one 0xE9. Bytes below 0x80 give the
// same value both ways, so plain ASCII names hash alike in both variants.
inline u32 NameByte(const u8* name, u32 i, bool unsignedChars) {
    return unsignedChars ? name[i] : static_cast<u32>(static_cast<i32>(static_cast<i8>(name[i])));
}

// s has to stay within 1 to 31, because a shift by 32 is undefined; the transform below passes 3
// to 19.
inline u32 Rotl(u32 x, u32 s) { return (x << s) | (x >> (32 - s)); }

inline u32 F(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
// The bitwise majority of x, y and z. The two terms never have a bit in common, so the addition
// cannot carry and works as an or.
inline u32 G(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
inline u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

constexpr u32 kK2 = 0x5A827999;
constexpr u32 kK3 = 0x6ED9EBA1;

}  // namespace

// Versions 0 to 2 become 3 to 5. Higher values pass through unchanged, including unknown ones,
// which CalcDirHash then refuses.
u8 EffectiveHashVersion(u8 rootVersion, u32 superFlags) {
    if (rootVersion <= DX_HASH_TEA && (superFlags & EXT_FLAGS_UNSIGNED_HASH) != 0)
        return static_cast<u8>(rootVersion + 3);
    return rootVersion;
}

u32 LegacyDirHash(const u8* name, u32 length, bool unsignedChars) {
    u32 h0 = 0x12A3FE2D;
    u32 h1 = 0x37ABE8F9;
    for (u32 i = 0; i < length; ++i) {
        u32 h = h1 + (h0 ^ (NameByte(name, i, unsignedChars) * 7152373u));
        // Clears the top bit and adds 1: 0x80000005 becomes 6.
        if ((h & 0x80000000u) != 0) h -= 0x7FFFFFFF;
        h1 = h0;
        h0 = h;
    }
    // The shift leaves bit 0 clear, so the mask at the end of CalcDirHash changes nothing for this
    // hash.
    return h0 << 1;
}

void NameToHashBuf(const u8* name, u32 length, u32* words, u32 count, bool unsignedChars) {
    // Repeats the length in all four bytes: 5 gives 0x05050505. This holds for lengths up to 255.
    u32 pad = length | (length << 8);
    pad |= pad << 16;
    u32 value = pad;
    u32 take = length < count * 4 ? length : count * 4;
    u32 left = count;
    for (u32 i = 0; i < take; ++i) {
        // The first byte goes to the high end of the word, and a short word keeps pad bytes above
        // the name: "ab" gives 0x02020261, then 0x02026162.
        value = NameByte(name, i, unsignedChars) + (value << 8);
        if (i % 4 == 3) {
            *words++ = value;
            value = pad;
            --left;
        }
    }
    // Writes the unfinished word, or a plain pad word when the bytes ended on a word boundary.
    // With all words already full, left is 0 and nothing is written past the buffer.
    if (left > 0) {
        *words++ = value;
        --left;
    }
    while (left-- > 0) *words++ = pad;
}

void HalfMd4Transform(u32 state[4], const u32 in[8]) {
    u32 a = state[0], b = state[1], c = state[2], d = state[3];
// Each step overwrites one register that the next step reads, so the order of the calls is part of
// the hash.
#define TARN_MD4_STEP(f, w, x, y, z, input, s) \
    w = Rotl(w + f(x, y, z) + (input), s)
    // Round 1
    TARN_MD4_STEP(F, a, b, c, d, in[0], 3);
    TARN_MD4_STEP(F, d, a, b, c, in[1], 7);
    TARN_MD4_STEP(F, c, d, a, b, in[2], 11);
    TARN_MD4_STEP(F, b, c, d, a, in[3], 19);
    TARN_MD4_STEP(F, a, b, c, d, in[4], 3);
    TARN_MD4_STEP(F, d, a, b, c, in[5], 7);
    TARN_MD4_STEP(F, c, d, a, b, in[6], 11);
    TARN_MD4_STEP(F, b, c, d, a, in[7], 19);
    // Round 2
    TARN_MD4_STEP(G, a, b, c, d, in[1] + kK2, 3);
    TARN_MD4_STEP(G, d, a, b, c, in[3] + kK2, 5);
    TARN_MD4_STEP(G, c, d, a, b, in[5] + kK2, 9);
    TARN_MD4_STEP(G, b, c, d, a, in[7] + kK2, 13);
    TARN_MD4_STEP(G, a, b, c, d, in[0] + kK2, 3);
    TARN_MD4_STEP(G, d, a, b, c, in[2] + kK2, 5);
    TARN_MD4_STEP(G, c, d, a, b, in[4] + kK2, 9);
    TARN_MD4_STEP(G, b, c, d, a, in[6] + kK2, 13);
    // Round 3
    TARN_MD4_STEP(H, a, b, c, d, in[3] + kK3, 3);
    TARN_MD4_STEP(H, d, a, b, c, in[7] + kK3, 9);
    TARN_MD4_STEP(H, c, d, a, b, in[2] + kK3, 11);
    TARN_MD4_STEP(H, b, c, d, a, in[6] + kK3, 15);
    TARN_MD4_STEP(H, a, b, c, d, in[1] + kK3, 3);
    TARN_MD4_STEP(H, d, a, b, c, in[5] + kK3, 9);
    TARN_MD4_STEP(H, c, d, a, b, in[0] + kK3, 11);
    TARN_MD4_STEP(H, b, c, d, a, in[4] + kK3, 15);
#undef TARN_MD4_STEP
    // Adding to the old state, not replacing it, chains the blocks: the next 32 bytes of a long
    // name start from this result.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// The name's words act as the key and the running state as the text. Only state[0] and state[1]
// change.
void TeaTransform(u32 state[4], const u32 in[4]) {
    u32 sum = 0;
    u32 b0 = state[0], b1 = state[1];
    const u32 a = in[0], b = in[1], c = in[2], d = in[3];
    for (int n = 0; n < 16; ++n) {
        sum += 0x9E3779B9;
        b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
        // Uses the b0 just updated, so the two lines cannot be swapped.
        b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
    }
    state[0] += b0;
    state[1] += b1;
}

u32 CalcDirHash(u8 version, const u8* name, u32 length, const u32 seed[4], u32* hash,
                u32* minor) {
    u32 state[4];
    bool zeroSeed = seed == nullptr || (seed[0] | seed[1] | seed[2] | seed[3]) == 0;
    for (int i = 0; i < 4; ++i) state[i] = zeroSeed ? kMd4Seed[i] : seed[i];

    u32 major = 0;
    u32 minorHash = 0;
    u32 input[8];
    switch (version) {
        case DX_HASH_LEGACY:
        case DX_HASH_LEGACY_UNSIGNED:
            major = LegacyDirHash(name, length, version == DX_HASH_LEGACY_UNSIGNED);
            break;
        case DX_HASH_HALF_MD4:
        case DX_HASH_HALF_MD4_UNSIGNED: {
            bool unsignedChars = version == DX_HASH_HALF_MD4_UNSIGNED;
            // The remaining length goes in, so the padding differs by block: a 40-byte name fills
            // the first block and pads the second with 0x08. An empty name skips the loop and
            // returns the seed words themselves.
            for (u32 done = 0; done < length; done += 32) {
                NameToHashBuf(name + done, length - done, input, 8, unsignedChars);
                HalfMd4Transform(state, input);
            }
            major = state[1];
            minorHash = state[2];
            break;
        }
        case DX_HASH_TEA:
        case DX_HASH_TEA_UNSIGNED: {
            bool unsignedChars = version == DX_HASH_TEA_UNSIGNED;
            for (u32 done = 0; done < length; done += 16) {
                NameToHashBuf(name + done, length - done, input, 4, unsignedChars);
                TeaTransform(state, input);
            }
            major = state[0];
            minorHash = state[1];
            break;
        }
        default:
            *hash = 0;
            if (minor != nullptr) *minor = 0;
            return TARN_ERR_BAD_PARAMS;
    }
    *hash = major & ~1u;
    // The minor hash keeps all 32 bits and is 0 for the legacy versions. The major hash loses bit
    // 0, which htree index entries use to mark a hash that continues from the previous leaf.
    if (minor != nullptr) *minor = minorHash;
    return TARN_OK;
}

}  // namespace TARN::Ledra2

// The directory hash of indexed (htree) directories: legacy, half-MD4 and TEA, each over
// signed or unsigned name bytes. An index orders its leaves by the 32-bit hash of the
// names; a minor hash breaks ties when entries are sorted for a split.
#pragma once

#include "tarn/status.h"
#include "tarn/types.h"

namespace TARN::Ledra2 {

enum : u8 {
    DX_HASH_LEGACY = 0,
    DX_HASH_HALF_MD4 = 1,
    DX_HASH_TEA = 2,
    DX_HASH_LEGACY_UNSIGNED = 3,
    DX_HASH_HALF_MD4_UNSIGNED = 4,
    DX_HASH_TEA_UNSIGNED = 5,
    DX_HASH_LAST = DX_HASH_TEA_UNSIGNED,
};

// Superblock s_flags bits that say how the volume's tools read name bytes.
enum : u32 {
    EXT_FLAGS_SIGNED_HASH = 0x1,
    EXT_FLAGS_UNSIGNED_HASH = 0x2,
};

// The version a directory is hashed with: its root's version, moved to the unsigned
// variant when the volume says names are hashed unsigned.
u8 EffectiveHashVersion(u8 rootVersion, u32 superFlags);

// The hash of a name. seed is the superblock's s_hash_seed as four host-order words (all
// zero: the MD4 initial words are used). minor may be null. TARN_ERR_BAD_PARAMS (hash 0)
// for a version above 5.
[[nodiscard]] u32 CalcDirHash(u8 version, const u8* name, u32 length, const u32 seed[4],
                              u32* hash, u32* minor);

// The steps, for tests.
u32 LegacyDirHash(const u8* name, u32 length, bool unsignedChars);
// Packs up to words * 4 bytes of the name into words, padded from the remaining length.
void NameToHashBuf(const u8* name, u32 length, u32* words, u32 count, bool unsignedChars);
void HalfMd4Transform(u32 state[4], const u32 input[8]);
void TeaTransform(u32 state[4], const u32 input[4]);

}  // namespace TARN::Ledra2

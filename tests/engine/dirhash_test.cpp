// The htree directory hashes against debugfs's dx_hash: every version 0 to 5, names of
// the lengths where the chunking of half-MD4 (32 bytes) and TEA (16 bytes) turns, bytes of
// 0x80 and above (where signed and unsigned differ), with the fixed seed and a zero seed.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "ledra2/dirhash.h"
#include "support/support.h"

namespace {

using namespace TARN::Ledra2;

// The seed text as debugfs reads it: the UUID's 16 bytes, taken as four little-endian words.
void SeedWords(const std::string& uuid, u32 words[4]) {
    std::string hex;
    for (char c : uuid) {
        // Without the hyphens 32 hex digits remain, and byte i is the pair at 2 * i.
        if (c != '-') hex += c;
    }
    u8 bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<u8>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    // Bytes 01 02 03 04 give the word 0x04030201, whatever the host's byte order.
    for (int i = 0; i < 4; ++i) words[i] = TARN::LoadLe32(bytes + 4 * i);
}

std::vector<std::string> Names() {
    // Names go unquoted into the debugfs script, so none may hold a space, a quote or a newline.
    std::vector<std::string> names = {"a", "hello", "lost+found", "\xe9t\xe9", "\xff\xfe\x80x"};
    for (size_t length : {3, 4, 15, 16, 17, 31, 32, 33, 64, 100, 255}) {
        std::string name;
        // 7 and 26 share no factor, so the letters (a, h, o, v, c, ...) repeat only after 26
        // bytes. Neighbouring chunks of 16 or 32 bytes therefore differ, and mixing them up
        // changes the input of the hash.
        for (size_t i = 0; i < length; ++i) name += static_cast<char>('a' + (i * 7) % 26);
        names.push_back(name);
        std::string high = name;
        // 0xC3 is 195 unsigned but -61 signed. At length 33 the two high bytes land at 16 and 32,
        // so the lone byte of the second 32-byte chunk is one of them.
        high[length / 2] = static_cast<char>(0xC3);
        high[length - 1] = static_cast<char>(0x9F);
        names.push_back(high);
    }
    return names;
}

TEST(DirHash, MatchesDebugfsForEveryVersion) {
    LEDRA_REQUIRE_TOOL("debugfs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 4 << 20);
    support::Mke2fs(image, {"-t", "ext4"});

    const std::vector<std::string> seeds = {support::kFixedHashSeed,
                                            "00000000-0000-0000-0000-000000000000"};
    std::vector<std::string> names = Names();
    std::string script;
    struct Case {
        int version;
        size_t seed;
        size_t name;
    };
    std::vector<Case> cases;
    for (int version = 0; version <= 5; ++version) {
        for (size_t s = 0; s < seeds.size(); ++s) {
            for (size_t n = 0; n < names.size(); ++n) {
                script += "dx_hash -h " + std::to_string(version) + " -s " + seeds[s] + " " +
                          names[n] + "\n";
                // Pushed in step with the script line: results are paired with cases by position
                // alone. 6 versions, 2 seeds and 27 names make 324 cases.
                cases.push_back({version, s, n});
            }
        }
    }
    support::WriteFile(dir.File("script"), script);
    std::string out = support::MustRun({"debugfs", "-f", dir.File("script"), image}).out;

    // The dot does not match a newline, so each match stays within one line of output, and lines
    // of any other form are skipped.
    std::regex line("Hash of .* is 0x([0-9a-f]+) \\(minor 0x([0-9a-f]+)\\)");
    std::vector<std::pair<u32, u32>> expected;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it) {
        expected.emplace_back(static_cast<u32>(std::stoul((*it)[1], nullptr, 16)),
                              static_cast<u32>(std::stoul((*it)[2], nullptr, 16)));
    }
    // One result too few would shift all later pairs, so the test stops here instead of comparing
    // the wrong ones.
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        u32 seed[4];
        SeedWords(seeds[c.seed], seed);
        const std::string& name = names[c.name];
        u32 hash = 0, minor = 0;
        ASSERT_EQ(CalcDirHash(static_cast<u8>(c.version), reinterpret_cast<const u8*>(name.data()),
                              static_cast<u32>(name.size()), seed, &hash, &minor),
                  TARN_OK);
        EXPECT_EQ(hash, expected[i].first) << "version " << c.version << " name length "
                                           << name.size() << " seed " << seeds[c.seed];
        EXPECT_EQ(minor, expected[i].second) << "version " << c.version << " name length "
                                             << name.size();
    }
}

TEST(DirHash, EdgeValues) {
    u32 seed[4] = {};
    // Both start nonzero, so the zero expected for minor has to be written by the call.
    u32 hash = 1, minor = 1;
    // The legacy hash of an empty name is its start word shifted left by one.
    ASSERT_EQ(CalcDirHash(DX_HASH_LEGACY, nullptr, 0, seed, &hash, &minor), TARN_OK);
    // The start word is 0x12A3FE2D; doubled, it is 0x2547FC5A.
    EXPECT_EQ(hash, 0x2547FC5Au);
    EXPECT_EQ(minor, 0u);
    EXPECT_EQ(CalcDirHash(6, reinterpret_cast<const u8*>("a"), 1, seed, &hash, &minor),
              TARN_ERR_BAD_PARAMS);
    // hash still held the legacy result before this call, so a refused version must clear it.
    EXPECT_EQ(hash, 0u);
    // The lowest bit is always clear: bit 0 of an index bound marks a continuation.
    for (u8 version = 0; version <= DX_HASH_LAST; ++version) {
        for (const std::string& name : Names()) {
            // The null last argument also checks that a caller may leave out the minor hash.
            ASSERT_EQ(CalcDirHash(version, reinterpret_cast<const u8*>(name.data()),
                                  static_cast<u32>(name.size()), seed, &hash, nullptr),
                      TARN_OK);
            EXPECT_EQ(hash & 1, 0u);
        }
    }
}

TEST(DirHash, UnsignedFlagMovesLowVersionsOnly) {
    // Half-MD4 is version 1 and its unsigned form 4, a step of 3.
    EXPECT_EQ(EffectiveHashVersion(DX_HASH_HALF_MD4, EXT_FLAGS_UNSIGNED_HASH),
              DX_HASH_HALF_MD4_UNSIGNED);
    EXPECT_EQ(EffectiveHashVersion(DX_HASH_TEA, EXT_FLAGS_SIGNED_HASH), DX_HASH_TEA);
    // Version 3 is unsigned already and must stay: a second step would give 6, which CalcDirHash
    // refuses.
    EXPECT_EQ(EffectiveHashVersion(DX_HASH_LEGACY_UNSIGNED, EXT_FLAGS_UNSIGNED_HASH),
              DX_HASH_LEGACY_UNSIGNED);
}

}  // namespace

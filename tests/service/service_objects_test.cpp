// The service's memory, time and string objects for the engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "mounter/tarn_classes/CTARNMemoryManager.h"
#include "mounter/tarn_classes/CTARNStringManager.h"
#include "mounter/tarn_classes/CTARNTimeManager.h"
#include "support/support.h"
#include "tarn/strings.h"

namespace {

// Each object is reached through instance(), which keeps returning one pointer until release() and
// creates a new object on the next call. This first test releases all three, so any test that runs
// later in the process depends on that re-creation. The remaining tests compare results with fixed
// expectations, except for the clock, which is bracketed by two readings of std::time. The time
// zone test also changes process-wide state, the TZ variable, and ends by having the C library
// read it again.
TEST(ServiceObjects, EachInstanceIsOneObjectAndReleaseReplacesIt) {
    CTARNMemoryManager* memory = CTARNMemoryManager::instance();
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(CTARNMemoryManager::instance(), memory);
    CTARNMemoryManager::release(nullptr);
    // Checked only for non-null: a new object may be given the address of the released one, so
    // comparing pointers would prove nothing.
    CTARNMemoryManager* again = CTARNMemoryManager::instance();
    ASSERT_NE(again, nullptr);

    CTARNTimeManager* time = CTARNTimeManager::instance();
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(CTARNTimeManager::instance(), time);
    CTARNTimeManager::release(nullptr);
    EXPECT_NE(CTARNTimeManager::instance(), nullptr);

    CTARNStringManager* strings = CTARNStringManager::instance();
    ASSERT_NE(strings, nullptr);
    EXPECT_EQ(CTARNStringManager::instance(), strings);
    CTARNStringManager::release(nullptr);
    EXPECT_NE(CTARNStringManager::instance(), nullptr);
}

TEST(ServiceMemory, AllocZeroFillsOnlyWithTheFlagAndZeroBytesIsAValidBlock) {
    api::IMemoryManager* m = CTARNMemoryManager::instance();
    void* empty = m->Alloc(0, TARN_ALLOC_ZERO);
    ASSERT_NE(empty, nullptr);
    m->Free(empty);
    m->Free(nullptr);

    u8* zeroed = static_cast<u8*>(m->AllocEx(4096, 7, 9, TARN_ALLOC_ZERO));
    ASSERT_NE(zeroed, nullptr);
    // ASSERT ends the test at the first non-zero byte instead of reporting up to 4096 failures.
    for (u32 i = 0; i < 4096; ++i) ASSERT_EQ(zeroed[i], 0) << i;
    m->Free(zeroed);
}

TEST(ServiceMemory, MemcmpOrdersByTheFirstDifferingByteUnsigned) {
    api::IMemoryManager* m = CTARNMemoryManager::instance();
    // Results are exactly -1, 0 or 1, not a byte difference. "abcdefg" and "abcdefz" are equal at
    // size 6 because they differ only at index 6. 0x80 against 0x01 gives 1; as signed chars, -128
    // would sort below 1.
    struct Case {
        const char* a;
        const char* b;
        u32 size;
        i32 expected;
    } cases[] = {
        {"abcdefgh", "abcdefgh", 8, 0}, {"abcdefgh", "abcdefgi", 8, -1},
        {"abcdXfgh", "abcdAfgh", 8, 1}, {"ab", "ac", 2, -1},
        {"abcdefg", "abcdefz", 6, 0},  {"\x80zzzz", "\x01zzzz", 5, 1},
        {"abcde", "abcdf", 5, -1},     {"", "", 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(m->Memcmp(c.a, c.b, c.size), c.expected) << c.a;
    // A word that differs is settled by its first differing byte, not by its value.
    u8 x[4] = {1, 0, 0, 9};
    // Read as little-endian words, x is 0x09000001 and y is 2, so a word comparison would give 1.
    // The first bytes, 1 and 2, give -1.
    u8 y[4] = {2, 0, 0, 0};
    EXPECT_EQ(m->Memcmp(x, y, 4), -1);

    char buffer[] = "0123456789";
    // The destination starts inside the source, so a plain forward byte copy would reread what it
    // had just written and leave "0101010189".
    m->Memcpy(buffer + 2, buffer, 6);  // overlapping
    EXPECT_STREQ(buffer, "0101234589");
    m->Memset(buffer, 'x', 3);
    EXPECT_EQ(std::string(buffer, 3), "xxx");
}

TEST(ServiceTime, GetTimeIsTheClockIn100NanosecondUnitsSince1601) {
    api::ITime* t = CTARNTimeManager::instance();
    u64 before = static_cast<u64>(std::time(nullptr));
    u64 now = t->GetTime();
    u64 after = static_cast<u64>(std::time(nullptr));
    // The result carries whole seconds only, so the division below loses nothing and both bounds
    // can be inclusive.
    EXPECT_EQ(now % 10000000ULL, 0u);
    // 11644473600 is the number of seconds between the start of 1601 and the start of 1970, where
    // std::time begins.
    u64 seconds = now / 10000000ULL - 11644473600ULL;
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

TEST(ServiceTime, TimeZoneBiasFollowsTheZoneAndItsDaylightRules) {
    api::ITime* t = CTARNTimeManager::instance();
    // The bias is in minutes and is what must be added to local time to get UTC, so zones west of
    // Greenwich are positive: EST5 is 5 * 60 = 300, IST-5:30 is -(5 * 60 + 30) = -330. A zone with
    // daylight rules gets the 60 taken off whatever the season, which keeps these expectations
    // fixed all year.
    struct Case {
        const char* zone;
        i32 bias;
    } cases[] = {
        {"UTC0", 0},
        {"EST5", 300},            // no daylight rules
        {"EST5EDT", 300 - 60},    // daylight rules: 60 less
        {"CET-1CEST", -60 - 60},  // east of Greenwich
        {"IST-5:30", -330},
    };
    for (const Case& c : cases) {
        support::ScopedEnv zone("TZ", c.zone);
        EXPECT_EQ(t->GetTimeZoneBias(), c.bias) << c.zone;
    }
    // The C library keeps the zone it last read, so it reads TZ again here, after the loop, to
    // keep the last case from leaking into later tests.
    tzset();
}

TEST(ServiceStrings, LengthCaseAndSearchByKind) {
    api::IStringManager* s = CTARNStringManager::instance();
    const char16_t wide[] = u"Hello.txt";
    for (u32 kind : {1u, 8u, 16u}) EXPECT_EQ(s->StrLen(kind, "Hello.txt"), 9u) << kind;
    // Lengths count units, not bytes: 9 for the two-byte kinds as well.
    for (u32 kind : {2u, 4u}) EXPECT_EQ(s->StrLen(kind, wide), 9u) << kind;
    // An unsupported kind gives 0, which a caller can't tell from an empty string.
    EXPECT_EQ(s->StrLen(3, "abc"), 0u);

    EXPECT_EQ(s->ToUpper('a'), u32('A'));
    EXPECT_EQ(s->ToUpper('z'), u32('Z'));
    EXPECT_EQ(s->ToUpper(0xE9), 0xE9u);  // only a to z change
    EXPECT_EQ(s->ToUpper('1'), u32('1'));

    EXPECT_EQ(s->StrICmp(1, "ReadMe.TXT", "readme.txt"), 0);
    EXPECT_EQ(s->StrICmp(2, u"ReadMe.TXT", u"README.txt"), 0);
    EXPECT_LT(s->StrICmp(1, "abc", "abd"), 0);
    // When one string is a prefix of the other after case folding, the longer one is greater.
    EXPECT_GT(s->StrICmp(1, "abcd", "ABC"), 0);
    // The error shares the return value with the ordering, so a caller that tests only the sign
    // would take it for a result.
    EXPECT_EQ(s->StrICmp(32, "a", "a"), static_cast<i32>(TARN_ERR_BAD_PARAMS));

    const char* name = "a.tar.gz";
    EXPECT_EQ(s->StrChr(1, name, '.'), name + 1);
    EXPECT_EQ(s->StrRChr(1, name, '.'), name + 5);
    EXPECT_EQ(s->StrChr(1, name, 'x'), nullptr);
    EXPECT_EQ(s->StrChr(2, wide, u'.'), wide + 5);
    EXPECT_EQ(s->StrRChr(2, wide, u'l'), wide + 3);
    EXPECT_EQ(s->StrChr(5, name, '.'), nullptr);
    EXPECT_EQ(s->StrRChr(5, name, '.'), nullptr);
    EXPECT_EQ(getStringCharSize(1), 1u);
    EXPECT_EQ(getStringCharSize(2), 2u);
}

TEST(ServiceStrings, ConvertBetweenUtf8AndUtf16) {
    api::IStringManager* s = CTARNStringManager::instance();
    char16_t wide[8] = {};
    // Starts at a value that no case expects, so a call that left it unwritten would show.
    u32 length = 99;
    // One accented letter in two bytes of UTF-8 is one UTF-16 unit.
    ASSERT_EQ(s->Convert(1, "\xC3\xA9", 2, 2, wide, 8, &length), TARN_OK);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(wide[0], u'\u00E9');

    // A character outside the basic plane: four bytes, a surrogate pair, and back.
    ASSERT_EQ(s->Convert(1, "a\xF0\x9F\x98\x80", 5, 2, wide, 8, &length), TARN_OK);
    ASSERT_EQ(length, 3u);
    // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, go into 0xD83D and its lower ten,
    // 0x200, into 0xDE00.
    EXPECT_EQ(wide[1], 0xD83D);
    EXPECT_EQ(wide[2], 0xDE00);
    char narrow[8] = {};
    ASSERT_EQ(s->Convert(2, wide, 3, 1, narrow, 8, &length), TARN_OK);
    EXPECT_EQ(std::string(narrow, length), "a\xF0\x9F\x98\x80");

    // A pair that does not fit is left out whole.
    ASSERT_EQ(s->Convert(1, "a\xF0\x9F\x98\x80", 5, 2, wide, 2, &length), TARN_OK);
    // 'a' takes one of the two units and the pair needs two more. The call still returns TARN_OK,
    // so only the length shows the cut.
    EXPECT_EQ(length, 1u);

    // Invalid input decodes to U+FFFD instead of failing.
    ASSERT_EQ(s->Convert(1, "\xFF", 1, 2, wide, 8, &length), TARN_OK);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(wide[0], 0xFFFD);

    // Same unit size: a copy of at most the capacity.
    ASSERT_EQ(s->Convert(8, "abcdef", 6, 1, narrow, 4, &length), TARN_OK);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::string(narrow, 4), "abcd");

    // Nothing to convert, or an unsupported kind: a bad string.
    EXPECT_EQ(s->Convert(1, "", 0, 2, wide, 8, &length), TARN_ERR_BAD_STRING);
    // No capacity at all is an error, unlike a capacity that is merely too small.
    EXPECT_EQ(s->Convert(1, "abc", 3, 2, wide, 0, &length), TARN_ERR_BAD_STRING);
    EXPECT_EQ(s->Convert(3, "abc", 3, 2, wide, 8, &length), TARN_ERR_BAD_STRING);
}

}  // namespace

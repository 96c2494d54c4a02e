// The image host's service objects: the memory, clock, log and string contracts the
// engine relies on, and the device's bounds and flags on an image file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "support/support.h"
#include "tarn/strings.h"
#include "tarn/umembased.h"

namespace {

// An allocation of 0 bytes must still give a non-null block, so that null can stand for failure.
// Freeing null must leave the count of outstanding blocks alone.
TEST(HostMemory, ZeroSizeAllocationAndNullFree) {
    host::CHostMemory memory;
    void* block = memory.Alloc(0, TARN_ALLOC_ZERO);
    EXPECT_NE(block, nullptr);
    memory.Free(block);
    memory.Free(nullptr);
    EXPECT_EQ(memory.Outstanding(), 0u);
}

TEST(HostMemory, FailsTheNthAllocationAndCountsLeaks) {
    host::CHostMemory memory;
    // The number counts allocations from this call on: a succeeds, b fails, c succeeds again. A
    // failed allocation is not counted as outstanding, hence 2 and not 3 below.
    memory.FailAllocation(2);
    void* a = memory.Alloc(8, 0);
    void* b = memory.Alloc(8, 0);
    void* c = memory.Alloc(8, 0);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(memory.Outstanding(), 2u);
    memory.Free(a);
    memory.Free(c);
    // Unlike FailAllocation, this fails the next allocation and those after it, until
    // FailAllocation(0) lifts the failure.
    memory.FailFrom(1);
    EXPECT_EQ(memory.Alloc(1, 0), nullptr);
    EXPECT_EQ(memory.Alloc(1, 0), nullptr);
    memory.FailAllocation(0);
    void* d = memory.Alloc(1, 0);
    EXPECT_NE(d, nullptr);
    memory.Free(d);
    EXPECT_EQ(memory.Outstanding(), 0u);
}

TEST(HostMemory, CopyIsOverlapSafeAndCompareIsUnsigned) {
    host::CHostMemory memory;
    char text[] = "abcdefgh";
    // Source bytes 0..4 and target bytes 2..6 overlap. A plain forward byte copy would reread
    // bytes it had already overwritten and give "abababah".
    memory.Memcpy(text + 2, text, 5);
    EXPECT_STREQ(text, "ababcdeh");
    u8 low[] = {0x01};
    u8 high[] = {0xF0};
    // As signed bytes 0xF0 would be -16 and sort below 0x01. The results are also checked as
    // exactly -1 and 1, not just by sign.
    EXPECT_EQ(memory.Memcmp(low, high, 1), -1);
    EXPECT_EQ(memory.Memcmp(high, low, 1), 1);
    EXPECT_EQ(memory.Memcmp(low, low, 1), 0);
}

// Objects made through the memory manager give their memory back to it, and a failed
// allocation yields null without running the constructor.
struct Counted : TARN::UMemBased<Counted> {
    // The count of constructor runs lives outside the object, so it can still be read when the
    // allocation fails and there is no object.
    explicit Counted(api::IMemoryManager* manager, int* constructed)
        : UMemBased(manager) {
        ++*constructed;
    }
    u64 payload[4] = {};
};

TEST(UMemBased, AllocatesThroughTheManager) {
    host::CHostMemory memory;
    int constructed = 0;
    // The manager is passed twice: operator new takes the memory from it, and the constructor
    // hands it to the base, which reports it through GetMemoryManager.
    Counted* object = new (&memory) Counted(&memory, &constructed);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(memory.Outstanding(), 1u);
    EXPECT_EQ(object->GetMemoryManager(), &memory);
    delete object;
    EXPECT_EQ(memory.Outstanding(), 0u);
    // The next allocation fails, so the new expression yields null. The language skips the
    // constructor when a non-throwing operator new returns null, which is why constructed stays at
    // 1.
    memory.FailAllocation(1);
    EXPECT_EQ(new (&memory) Counted(&memory, &constructed), nullptr);
    EXPECT_EQ(constructed, 1);
}

TEST(HostTime, WholeSecondsSince1601) {
    host::CHostTime clock;
    clock.SetFixed(1700000000);
    // Unix seconds are moved from 1970 to 1601 by adding 11644473600, then scaled to units of 100
    // ns: 13344473600 seconds become 133444736000000000.
    EXPECT_EQ(clock.GetTime(), (1700000000ull + 11644473600ull) * 10000000ull);
    clock.SetFixed(0);
    u64 a = clock.GetTime();
    // The exact time is left open here; a remainder of 0 just shows that it holds no fraction of a
    // second.
    EXPECT_EQ(a % 10000000ull, 0u);
}

TEST(HostLog, MaskZeroStandsForEight) {
    host::CHostLog log(8);
    EXPECT_TRUE(log.IsEnabled(0));
    EXPECT_TRUE(log.IsEnabled(8));
    EXPECT_FALSE(log.IsEnabled(2));
    // With mask 2 neither 8 nor 0 is enabled any more, so 0 follows bit 8 and does not mean that a
    // message is shown regardless.
    log.SetMask(2);
    EXPECT_FALSE(log.IsEnabled(0));
    log.Trace(8, 4, "hidden %d", 1);
    log.Trace(2, 0, "shown %d", 2);
    log.Error(TARN_ERR_CORRUPT, "ledra2\\extsuper", 12);
    // The two lines are the trace under mask 2 and the error. The error is kept although the mask
    // has no bit but 2, and its status is also recorded separately.
    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_TRUE(log.Contains("shown 2"));
    EXPECT_EQ(log.ErrorStatuses(), std::vector<u32>({TARN_ERR_CORRUPT}));
}

// The size depends on the low five bits of the kind. 0x21 and 0xFFFFFF01 both reduce to 1 and give
// one byte, 0x22 reduces to 2 and gives two, while 31 has no higher bits to drop and is unknown,
// so 0.
TEST(StringKinds, UnitSizes) {
    struct Case {
        u32 kind;
        u32 size;
    } cases[] = {{1, 1}, {8, 1}, {16, 1}, {2, 2}, {4, 2}, {0, 0}, {3, 0}, {31, 0},
                 {0x21, 1}, {0x22, 2}, {0xFFFFFF01, 1}};
    for (const auto& c : cases) EXPECT_EQ(getStringCharSize(c.kind), c.size) << c.kind;
}

TEST(HostStrings, UnsupportedKinds) {
    host::CHostStrings strings;
    EXPECT_EQ(strings.StrLen(3, "abc"), 0u);
    // StrICmp has no separate status, so the error comes back as its result, cast to signed, even
    // though the two strings are equal.
    EXPECT_EQ(strings.StrICmp(3, "a", "a"), static_cast<i32>(TARN_ERR_BAD_PARAMS));
    // The character does occur in the string, so null here comes from the unsupported kind and not
    // from a failed search.
    EXPECT_EQ(strings.StrChr(3, "abc", 'b'), nullptr);
    u8 out[8];
    // A marker value: it must survive both refused conversions, one with a bad source kind and one
    // with a bad target kind.
    u32 length = 77;
    EXPECT_EQ(strings.Convert(3, "abc", 3, TARN_STR_UTF16, out, 4, &length), TARN_ERR_BAD_STRING);
    EXPECT_EQ(strings.Convert(TARN_STR_UTF8, "abc", 3, 3, out, 4, &length), TARN_ERR_BAD_STRING);
    EXPECT_EQ(length, 77u);
}

TEST(HostStrings, SearchAndCompare) {
    host::CHostStrings strings;
    const char* text = "a/b/c";
    EXPECT_EQ(strings.StrChr(TARN_STR_UTF8, text, '/'), text + 1);
    EXPECT_EQ(strings.StrRChr(TARN_STR_UTF8, text, '/'), text + 3);
    EXPECT_EQ(strings.StrChr(TARN_STR_UTF8, text, 'x'), nullptr);
    const char16_t wide[] = u"ab\u00e9";
    // Lengths count UTF-16 units without the terminator.
    EXPECT_EQ(strings.StrLen(TARN_STR_UTF16, wide), 3u);
    EXPECT_EQ(strings.StrICmp(TARN_STR_UTF8, "Hello", "hELLO"), 0);
    EXPECT_LT(strings.StrICmp(TARN_STR_UTF8, "abc", "abd"), 0);
    // When one string is a prefix of the other, the longer one sorts after it.
    EXPECT_GT(strings.StrICmp(TARN_STR_UTF8, "abc", "ab"), 0);
    EXPECT_EQ(strings.ToUpper(0xE9), 0xE9u);  // only a to z change
}

// An empty source is judged by the target kind: conversion to UTF-16 is refused, while conversion
// to the 8-bit kind succeeds with length 0.
TEST(HostStrings, ConvertEmptySource) {
    host::CHostStrings strings;
    char16_t wide[4];
    u32 length = 9;
    EXPECT_EQ(strings.Convert(TARN_STR_UTF8, "", 0, TARN_STR_UTF16, wide, 4, &length),
              TARN_ERR_BAD_STRING);
    char narrow[4];
    EXPECT_EQ(strings.Convert(TARN_STR_UTF8, "", 0, TARN_STR_KIND8, narrow, 4, &length), TARN_OK);
    EXPECT_EQ(length, 0u);
}

TEST(HostStrings, ConvertRoundTrip) {
    host::CHostStrings strings;
    // Covers sequences of one to four bytes: 14 bytes of UTF-8 become 9 UTF-16 units, the last
    // character taking a surrogate pair.
    const std::string utf8 = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";  // é € 😀
    char16_t wide[32];
    u32 units = 0;
    ASSERT_EQ(strings.Convert(TARN_STR_UTF8, utf8.data(), static_cast<u32>(utf8.size()),
                              TARN_STR_UTF16, wide, 32, &units),
              TARN_OK);
    // The string is built from the reported count, so the check does not depend on Convert writing
    // a terminator.
    EXPECT_EQ(std::u16string(wide, units), u"caf\u00e9 \u20ac \U0001F600");
    char back[64];
    u32 bytes = 0;
    ASSERT_EQ(strings.Convert(TARN_STR_UTF16, wide, units, TARN_STR_UTF8, back, 64, &bytes),
              TARN_OK);
    EXPECT_EQ(std::string(back, bytes), utf8);
}

// A conversion stores whole characters only: a multi-byte sequence or a surrogate pair
// that does not fit the capacity is left out.
TEST(HostStrings, ConvertKeepsWholeCharacters) {
    // Running out of room is still a success as long as at least one character was stored; length
    // tells how much of the target is used.
    host::CHostStrings strings;
    // The name needs 600 bytes, but 50 characters of two bytes fill the 100 exactly, so here
    // nothing of the capacity is lost.
    std::u16string name(300, u'\u00e9');  // two UTF-8 bytes each
    char out[100];
    u32 length = 0;
    ASSERT_EQ(strings.Convert(TARN_STR_UTF16, name.data(), 300, TARN_STR_UTF8, out, 100, &length),
              TARN_OK);
    EXPECT_EQ(length, 100u);
    std::u16string odd = u"a" + std::u16string(299, u'\u00e9');
    ASSERT_EQ(strings.Convert(TARN_STR_UTF16, odd.data(), 300, TARN_STR_UTF8, out, 100, &length),
              TARN_OK);
    EXPECT_EQ(length, 99u);  // 1 + 49 * 2; the 50th é would need bytes 100 and 101
    std::u16string ascii(300, u'x');
    ASSERT_EQ(strings.Convert(TARN_STR_UTF16, ascii.data(), 300, TARN_STR_UTF8, out, 100, &length),
              TARN_OK);
    EXPECT_EQ(length, 100u);
    // A surrogate pair with room for one unit only: nothing fits.
    const char16_t pair[] = u"\U0001F600";
    char16_t wide[1];
    const char* emoji = "\xF0\x9F\x98\x80";
    // When not even the first character fits, the result is an error and not a success with length
    // 0. The same holds below for a four-byte sequence with room for three.
    EXPECT_EQ(strings.Convert(TARN_STR_UTF8, emoji, 4, TARN_STR_UTF16, wide, 1, &length),
              TARN_ERR_BAD_STRING);
    char three[3];
    EXPECT_EQ(strings.Convert(TARN_STR_UTF16, pair, 2, TARN_STR_UTF8, three, 3, &length),
              TARN_ERR_BAD_STRING);
}

TEST(HostStrings, InvalidUtf8BecomesReplacementCharacter) {
    host::CHostStrings strings;
    // Each malformed sequence becomes a single U+FFFD, however many bytes it has: the three bytes
    // of the encoded surrogate give one. A valid byte that breaks a sequence is kept, so the x
    // after E2 82 survives. In the first case the literal is split because \xFF followed by b
    // would be read as one longer hex escape.
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"a\xFF" "b", u"a\uFFFDb"},
        {"\xC3", u"\uFFFD"},                   // truncated sequence
        {"\xC0\xAF", u"\uFFFD"},               // overlong
        {"\xED\xA0\x80", u"\uFFFD"},           // encoded surrogate
        {"\xE2\x82x", u"\uFFFDx"},             // broken continuation
    };
    for (const auto& c : cases) {
        char16_t wide[8];
        u32 units = 0;
        ASSERT_EQ(strings.Convert(TARN_STR_UTF8, c.in.data(), static_cast<u32>(c.in.size()),
                                  TARN_STR_UTF16, wide, 8, &units),
                  TARN_OK);
        EXPECT_EQ(std::u16string(wide, units), c.out) << c.in;
    }
}

// The bounds rules of Read and Write, on a device of 8 sectors.
struct BoundsCase {
    // Printed when the case fails, since the statuses alone would not tell which row it was.
    const char* what;
    bool write;
    u64 offset;
    u32 length;
    u32 status;
};

// Needs a writable device with 512-byte sectors, since it addresses the last sector as size - 512
// and expects writes to succeed. It checks statuses and not contents: the buffer is shared by all
// cases, so the write of the last sector stores what the read before it fetched.
void CheckBounds(api::IDeviceRWBlock* device) {
    u64 size = device->GetSize();
    // Larger than the longest case, 1024 bytes, so the buffer is big enough even if a bounds check
    // failed to refuse a transfer.
    std::vector<u8> buffer(8192, 0xA5);
    // At the very end the two directions differ: a read of 0 bytes is accepted, a write of 0 bytes
    // is not. The last case guards against wraparound: 2^64 - 11 plus 100 wraps to 89, which a
    // check of offset + length alone would take for a position inside the device.
    const BoundsCase cases[] = {
        {"read 0 bytes at the end", false, size, 0, TARN_OK},
        {"read 1 byte at the end", false, size, 1, TARN_ERR_BAD_PARAMS},
        {"write 0 bytes at the end", true, size, 0, TARN_ERR_BAD_PARAMS},
        {"write 1 byte at the end", true, size, 1, TARN_ERR_BAD_PARAMS},
        {"read past the end", false, size - 512, 1024, TARN_ERR_BAD_PARAMS},
        {"write past the end", true, size - 512, 1024, TARN_ERR_BAD_PARAMS},
        {"read beyond the end", false, size + 1, 0, TARN_ERR_BAD_PARAMS},
        {"read the last sector", false, size - 512, 512, TARN_OK},
        {"write the last sector", true, size - 512, 512, TARN_OK},
        {"write 0 bytes inside", true, 0, 0, TARN_OK},
        {"offset near 2^64", false, ~0ull - 10, 100, TARN_ERR_BAD_PARAMS},
    };
    for (const auto& c : cases) {
        u32 status = c.write ? device->Write(&c.offset, buffer.data(), c.length, 0)
                             : device->Read(&c.offset, buffer.data(), c.length, 0);
        EXPECT_EQ(status, c.status) << c.what;
    }
}

TEST(HostDevice, BoundsOnAnImageFile) {
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 8 * 512);
    std::string error;
    host::CFileDevice* device = host::CFileDevice::Open(image, {}, &error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_EQ(device->GetSize(), 8u * 512);
    EXPECT_EQ(device->GetSectorSize(), 512u);
    EXPECT_FALSE(device->IsReadOnly());
    CheckBounds(device);
    device->Release();
}

TEST(HostDevice, FlagsCountersAndInjectedFailures) {
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    // A file full of x makes any write that strays out of the window visible in the final
    // comparison.
    support::WriteFile(image, std::string(4096, 'x'));
    std::string error;
    host::CFileDevice::Options options;
    options.offset = 1024;
    options.size = 2048;
    host::CFileDevice* device = host::CFileDevice::Open(image, options, &error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_EQ(device->GetSize(), 2048u);
    u64 at = 0;
    // Zeros need no buffer; the window keeps them inside bytes 1024..3071.
    ASSERT_EQ(device->Write(&at, nullptr, 512, TARN_RW_VERIFY), TARN_OK);
    // Writing zeros without a buffer is refused for a single byte, although the range lies inside
    // the window and the call for a whole sector succeeded.
    ASSERT_EQ(device->Write(&at, nullptr, 1, 0), TARN_ERR_BAD_PARAMS);
    std::vector<u8> buffer(512, 0xEE);
    // Checks the range without transferring, so the buffer keeps its 0xEE.
    ASSERT_EQ(device->Read(&at, buffer.data(), 512, TARN_RW_TEST_RANGE), TARN_OK);
    EXPECT_EQ(buffer[0], 0xEE);  // nothing transferred
    ASSERT_EQ(device->Read(&at, buffer.data(), 512, 0), TARN_OK);
    EXPECT_EQ(buffer, std::vector<u8>(512, 0));
    // Neither the refused write nor the range test is counted, which leaves one write, one read
    // and 512 bytes.
    host::IoCounters counters = device->Counters();
    EXPECT_EQ(counters.writes, 1u);
    EXPECT_EQ(counters.reads, 1u);
    EXPECT_EQ(counters.bytesRead, 512u);
    // Counted from this call, like FailAllocation: the second read fails once and the third works
    // again.
    device->FailRead(2);
    EXPECT_EQ(device->Read(&at, buffer.data(), 1, 0), TARN_OK);
    EXPECT_EQ(device->Read(&at, buffer.data(), 1, 0), TARN_ERR_READ_FAILED);
    EXPECT_EQ(device->Read(&at, buffer.data(), 1, 0), TARN_OK);
    device->FailWrite(1);
    EXPECT_EQ(device->Write(&at, buffer.data(), 1, 0), TARN_ERR_WRITE_FAILED);
    EXPECT_EQ(device->Flush(0), TARN_OK);
    device->Release();
    std::string bytes = support::ReadFile(image);
    EXPECT_EQ(bytes.substr(0, 1024), std::string(1024, 'x'));
    EXPECT_EQ(bytes.substr(1024, 512), std::string(512, '\0'));
    // From 1536 to the end are 4096 - 1536 = 2560 bytes, all still x: the zeros ended with their
    // sector and nothing went past the window.
    EXPECT_EQ(bytes.substr(1536), std::string(2560, 'x'));
}

// A flush puts the image on the medium only when something was written since the last
// one that did.
TEST(HostDevice, FlushSyncsOnlyAfterWrites) {
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 4096);
    std::string error;
    host::CFileDevice* device = host::CFileDevice::Open(image, {}, &error);
    ASSERT_NE(device, nullptr) << error;
    u64 at = 512;
    std::vector<u8> buffer(512, 0x5A);
    struct Step {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; the device, the
        // offset and the buffer are passed in.
        u32 (*run)(host::CFileDevice*, u64*, std::vector<u8>*);
        // A running total, so the steps depend on their order: a step that causes no sync repeats
        // the number of the step before it.
        u64 syncs;  // after the step and a flush
    };
    const Step steps[] = {
        {"nothing written yet", [](host::CFileDevice*, u64*, std::vector<u8>*) -> u32 { return TARN_OK; }, 0},
        {"a write", [](host::CFileDevice* d, u64* a, std::vector<u8>* b) -> u32 { return d->Write(a, b->data(), 512, 0); }, 1},
        {"nothing since", [](host::CFileDevice*, u64*, std::vector<u8>*) -> u32 { return TARN_OK; }, 1},
        {"a read", [](host::CFileDevice* d, u64* a, std::vector<u8>* b) -> u32 { return d->Read(a, b->data(), 512, 0); }, 1},
        {"zeros", [](host::CFileDevice* d, u64* a, std::vector<u8>*) -> u32 { return d->Write(a, nullptr, 512, TARN_RW_WRITE_ZEROS); }, 2},
        {"a write outside", [](host::CFileDevice* d, u64*, std::vector<u8>* b) -> u32 {
             // The first byte past the 4096-byte image. The write must be refused, and the lambda
             // turns that refusal into TARN_OK so that the loop can go on. A refused write does
             // not call for a sync, so the total stays at 2.
             u64 outside = 4096;
             return d->Write(&outside, b->data(), 512, 0) == TARN_OK ? TARN_ERR_BAD_PARAMS : TARN_OK;
         }, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(step.run(device, &at, &buffer), TARN_OK);
        ASSERT_EQ(device->Flush(0), TARN_OK);
        EXPECT_EQ(device->Counters().syncs, step.syncs);
    }
    // Each Flush call is counted, including those that had nothing to sync: six flushes against
    // two syncs.
    EXPECT_EQ(device->Counters().flushes, std::size(steps));
    device->Release();
    // The zeros step came after the write of 0x5A to the same sector, so zeros are what the file
    // must hold.
    EXPECT_EQ(support::ReadFile(image).substr(512, 512), std::string(512, '\0'));
}

TEST(HostDevice, ReadOnlyRefusesWrites) {
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 4096);
    std::string error;
    host::CFileDevice::Options options;
    // The image file itself is writable here, so the refusal comes from the option, whereas the
    // loop device test gets it from the device.
    options.readOnly = true;
    host::CFileDevice* device = host::CFileDevice::Open(image, options, &error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_TRUE(device->IsReadOnly());
    u64 at = 0;
    u8 byte = 1;
    EXPECT_EQ(device->Write(&at, &byte, 1, 0), TARN_ERR_READ_ONLY);
    device->Release();
}

}  // namespace

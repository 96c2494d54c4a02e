// Bit operations against a naive model, and the windowed bitmap against a plain bit
// vector under a long random sequence of marks and searches, plus its edge cases.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "host/host.h"
#include "ledra2/bitops.h"
#include "ledra2/wndbitmap.h"

namespace {

using TARN::CBitOps;
using TARN::CWndBitmap;

// The model of one bit's place: byte n / 8, then a shift counted from the low or the high end. Bit
// 10 is in byte 1 with n % 8 = 2, so it is mask 0x04 lsb first (shift 2) and 0x20 msb first (shift
// 5).
bool ModelBit(const std::vector<u8>& b, u32 n, bool msb) {
    return ((b[n / 8] >> (msb ? 7 - n % 8 : n % 8)) & 1) != 0;
}

TEST(BitOpsTest, BothFamiliesAgreeWithANaiveModel) {
    // A fixed seed repeats the same rounds in each run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (bool msb : {false, true}) {
        SCOPED_TRACE(msb ? "msb first" : "lsb first");
        CBitOps ops;
        CBitOps::Init(&ops, msb);
        for (int round = 0; round < 3000; ++round) {
            // Long runs of ones and zeros, so the byte and word paths are taken.
            std::vector<u8> buffer(64 + 3);
            u8 fill = random() % 2 ? 0xFF : 0x00;
            for (auto& byte : buffer) {
                // A new fill value stays for the bytes that follow, while the one-in-eight random
                // byte below replaces a single byte and leaves the fill alone, so runs are both
                // long and interrupted.
                if (random() % 6 == 0) fill = static_cast<u8>(random());
                byte = random() % 8 == 0 ? static_cast<u8>(random()) : fill;
            }
            // An odd start, so the words are not aligned to the buffer.
            const u8* base = buffer.data() + random() % 4;
            // The start is shifted by 0 to 3 bytes and 64 bytes are read from there, which is why
            // the buffer has 3 spare bytes.
            std::vector<u8> model(base, base + 64);
            u32 first = random() % 512;
            // The range may be empty and may end exactly at bit 512, but cannot pass it: first =
            // 500 allows counts 0 to 12.
            u32 count = random() % (512 - first + 1);
            u32 set = 0, setRun = 0, clearRun = 0;
            for (u32 i = 0; i < count; ++i) set += ModelBit(model, first + i, msb);
            while (setRun < count && ModelBit(model, first + setRun, msb)) ++setRun;
            while (clearRun < count && !ModelBit(model, first + clearRun, msb)) ++clearRun;
            ASSERT_EQ(ops.CountSetBits(base, first, count), set) << first << "+" << count;
            ASSERT_EQ(ops.CountSetRun(base, first, count), setRun) << first << "+" << count;
            ASSERT_EQ(ops.CountClearRun(base, first, count), clearRun) << first << "+" << count;
            // For count 0 both runs are 0 and equal the count, so an empty range must be reported
            // as all set and as all clear.
            ASSERT_EQ(ops.AreBitsSet(base, first, count), setRun == count);
            ASSERT_EQ(ops.AreBitsClear(base, first, count), clearRun == count);
            if (count > 0) {
                ASSERT_EQ(ops.TestBit(base, first), ModelBit(model, first, msb));
            }

            // The change is made on a copy, so model still holds the old bits that those outside
            // the range are compared with.
            std::vector<u8> changed(model);
            bool setting = random() % 2 == 0;
            (setting ? ops.SetBits : ops.ClearBits)(changed.data(), first, count);
            // All 512 bits are compared, not just the range, so a byte or word write that spills
            // over either end is caught.
            for (u32 n = 0; n < 512; ++n) {
                bool inside = n >= first && n < first + count;
                bool expected = inside ? setting : ModelBit(model, n, msb);
                ASSERT_EQ(ModelBit(changed, n, msb), expected) << n;
            }
        }
    }
}

// The owner's side: windows stored in a byte vector, I/O counted, failures on demand.
struct Store {
    std::vector<u8> bytes;
    // Counts calls, including those that then fail or are refused.
    int reads = 0;
    int writes = 0;
    // Countdown to a failing read, 0 meaning none. With 2, the next read lowers it to 1 and
    // succeeds, the one after lowers it to 0 and fails, and reads then work again.
    int failReadAt = 0;

    // Static, with the store passed as context, because the I/O table holds plain function
    // pointers. The offset is in bytes from the start of the stored bitmap.
    static u32 Read(void* context, const u64* offset, u32 count, void* buffer) {
        auto* self = static_cast<Store*>(context);
        ++self->reads;
        if (self->failReadAt != 0 && --self->failReadAt == 0) return TARN_ERR_READ_FAILED;
        // An access past the stored windows comes back as an error status, so a wrong offset or
        // length fails the test instead of touching other memory.
        if (*offset + count > self->bytes.size()) return TARN_ERR_BAD_PARAMS;
        std::memcpy(buffer, self->bytes.data() + *offset, count);
        return TARN_OK;
    }
    static u32 Write(void* context, const u64* offset, u32 count, const void* buffer) {
        auto* self = static_cast<Store*>(context);
        ++self->writes;
        if (*offset + count > self->bytes.size()) return TARN_ERR_BAD_PARAMS;
        std::memcpy(self->bytes.data() + *offset, buffer, count);
        return TARN_OK;
    }
};

// Init is given the address of this table, so it has to outlive the bitmaps; at namespace scope it
// does.
constexpr TARN::WndBitmapIo kStoreIo = {Store::Read, Store::Write};

class WndBitmapTest : public ::testing::Test {
protected:
    // The bitmap comes from host.memory, so it must be deleted before the check that no allocation
    // is outstanding.
    void TearDown() override {
        delete bitmap;
        bitmap = nullptr;
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }
    // A bitmap whose store holds the model's bits; counters seeded from the model.
    void Make(u32 totalBits, u32 bytesPerWindow, const std::vector<bool>& bits) {
        // Set first, because ModelFree below reads it. A test that calls Make again must delete
        // the earlier bitmap itself, as the pointer is overwritten here.
        model = bits;
        // Rounded up to whole windows: 100 bits in windows of 4 bytes give (100 + 31) / 32 = 4
        // windows, so the store has 16 bytes and the bits from 100 on are zero padding.
        u32 windows = (totalBits + bytesPerWindow * 8 - 1) / (bytesPerWindow * 8);
        store.bytes.assign(static_cast<size_t>(windows) * bytesPerWindow, 0);
        for (u32 n = 0; n < totalBits; ++n)
            if (bits[n]) store.bytes[n / 8] |= static_cast<u8>(1u << (n % 8));
        bitmap = new (&host.memory) CWndBitmap(&host.memory, &host.log);
        ASSERT_NE(bitmap, nullptr);
        ASSERT_EQ(bitmap->Init(totalBits, bytesPerWindow, &kStoreIo, &store), TARN_OK);
        u32 total = 0;
        for (u32 w = 0; w < bitmap->GetWindowCount(); ++w) {
            u32 free = ModelFree(w);
            // The bitmap is told its counts rather than left to find them, as an owner with counts
            // of its own would do. Tests that need a wrong count overwrite these after Make.
            ASSERT_EQ(bitmap->SetFreeCount(w, free), TARN_OK);
            total += free;
        }
        bitmap->SetFreeTotal(total);
        // Cleared last, so that a test's I/O expectations cover only what it does itself.
        store.reads = store.writes = 0;
    }
    // Counts clear bits and stops at the end of the model, so padding in a short last window is
    // not counted as free: window 3 of 100 bits covers only 96 to 99. It takes the window size
    // from the bitmap, which must be initialised.
    u32 ModelFree(u32 window) {
        u32 per = bitmap->GetBitsPerWindow();
        u32 free = 0;
        for (u32 n = window * per; n < (window + 1) * per && n < model.size(); ++n) free += !model[n];
        return free;
    }
    // Checks each window's counter and also their sum against the total, since the two are kept
    // separately and could drift apart.
    void ExpectCountersMatch() {
        u32 total = 0;
        for (u32 w = 0; w < bitmap->GetWindowCount(); ++w) {
            ASSERT_EQ(bitmap->GetFreeCount(w), ModelFree(w)) << "window " << w;
            total += ModelFree(w);
        }
        ASSERT_EQ(bitmap->GetFreeTotal(), total);
    }
    // Builds a bitmap that is all used except for the given runs. Both ends of a run are inclusive
    // and must lie below totalBits.
    std::vector<bool> Runs(u32 totalBits, std::initializer_list<std::pair<u32, u32>> freeRuns) {
        std::vector<bool> bits(totalBits, true);
        for (auto [first, last] : freeRuns)
            for (u32 n = first; n <= last; ++n) bits[n] = false;
        return bits;
    }

    // The search as specified, over the model: first fit from the hint, then (wrapping)
    // first fit in [0, hint + count), else the longest run seen, first one on ties.
    u32 ModelFind(u32 count, u32 hint, u32 end, u32 flags, u32* first) {
        *first = 0;
        u32 stop = end < model.size() ? end : static_cast<u32>(model.size());
        if (count == 0) return 0;
        // A hint at or past the end restarts at 0 when wrapping is allowed. The first pass then
        // covers the whole range, and the hint != 0 test below skips a second one.
        if (hint >= stop) {
            if (flags & CWndBitmap::kNoWrap) return 0;
            hint = 0;
        }
        // Shared by both passes. Only a strictly longer run replaces the best one, so on a tie a
        // run after the hint wins over one before it.
        u32 bestLength = 0, bestFirst = 0;
        auto pass = [&](u32 from, u32 to) -> bool {
            u32 n = from;
            while (n < to) {
                if (model[n]) {
                    ++n;
                    continue;
                }
                u32 s = n;
                while (n < to && !model[n]) ++n;
                if (n - s >= count) {
                    *first = s;
                    return true;
                }
                if (n - s > bestLength) bestLength = n - s, bestFirst = s;
            }
            return false;
        };
        if (pass(hint, stop)) return count;
        if (hint != 0 && !(flags & CWndBitmap::kNoWrap)) {
            // The second pass goes beyond the hint by count so that a run crossing it is seen
            // whole: for count 10 and hint 50 it covers 0 to 59 and finds a run starting at 45.
            // The sum is taken in 64 bits so that it cannot wrap.
            u64 wrap = static_cast<u64>(hint) + count;
            if (pass(0, static_cast<u32>(wrap < stop ? wrap : stop))) return count;
        }
        *first = bestFirst;
        // Shorter than count here, and 0 when no free bit was seen; callers tell a full match from
        // a partial one by the length.
        return bestLength;
    }

    host::CHost host;
    Store store;
    CWndBitmap* bitmap = nullptr;
    std::vector<bool> model;
};

TEST_F(WndBitmapTest, RandomOperationsAgainstABitVector) {
    std::mt19937 random(20240601);
    // Three shapes: 1000 bits in 64-bit windows leave 40 bits in the last one, 4096 bits fill 8
    // windows exactly, and 777 bits in 32-bit windows leave 9.
    for (auto [totalBits, bytesPerWindow] : {std::pair<u32, u32>{1000, 8}, {4096, 64}, {777, 4}}) {
        SCOPED_TRACE(totalBits);
        delete bitmap;
        std::vector<bool> bits(totalBits);
        // Blocks of 37 bits, every third fully used and the others about a quarter used: 0 to 36
        // used, 37 to 110 mixed, 111 to 147 used. As 37 does not divide the window sizes, the
        // blocks straddle window boundaries.
        for (u32 n = 0; n < totalBits; ++n) bits[n] = (n / 37) % 3 == 0 ? true : random() % 4 == 0;
        Make(totalBits, bytesPerWindow, bits);
        for (int step = 0; step < 4000; ++step) {
            // 0 marks used, 1 marks free, 2 searches, 3 tests one bit, 4 reads raw bytes and 5
            // flushes.
            u32 op = random() % 6;
            u32 first = random() % totalBits;
            u32 count = 1 + random() % 80;
            // Cuts the run at the end of the bitmap, since marks past it are refused. At least one
            // bit remains because first is below totalBits.
            if (first + count > totalBits) count = totalBits - first;
            if (op <= 1) {
                bool used = op == 0;
                u32 expected = 0;
                // Only bits whose state differs count as changed, so this must be worked out
                // before the model is updated below.
                for (u32 n = first; n < first + count; ++n) expected += model[n] != used;
                u32 changed = 0;
                ASSERT_EQ(used ? bitmap->MarkUsed(first, count, &changed)
                               : bitmap->MarkFree(first, count, &changed),
                          TARN_OK);
                ASSERT_EQ(changed, expected);
                for (u32 n = first; n < first + count; ++n) model[n] = used;
                // The touched windows here, all of them now and then.
                u32 per = bitmap->GetBitsPerWindow();
                for (u32 w = first / per; w <= (first + count - 1) / per; ++w)
                    ASSERT_EQ(bitmap->GetFreeCount(w), ModelFree(w)) << "window " << w;
                if (step % 64 == 0) ExpectCountersMatch();
            } else if (op == 2) {
                u32 wanted = 1 + random() % 120;
                u32 flags = random() % 2 ? CWndBitmap::kNoWrap : 0;
                // A third of the searches get a random end, from 0 to a little past the bitmap, so
                // empty and oversized ranges are tried too.
                u32 end = random() % 3 == 0 ? random() % (totalBits + 10) : totalBits;
                u32 hint = random() % (totalBits + 5);
                u32 gotFirst = 0, wantFirst = 0;
                u32 got = bitmap->FindFree(wanted, hint, &end, flags, &gotFirst);
                u32 want = ModelFind(wanted, hint, end, flags, &wantFirst);
                ASSERT_EQ(got, want) << "count " << wanted << " hint " << hint << " end " << end
                                     << " flags " << flags;
                // With nothing found there is no position to compare, so only the length is
                // checked.
                if (want != 0) {
                    ASSERT_EQ(gotFirst, wantFirst);
                }
            } else if (op == 3) {
                ASSERT_EQ(bitmap->IsFree(first), !model[first]) << first;
                ASSERT_EQ(bitmap->IsUsed(first), model[first]) << first;
            } else if (op == 4) {
                u32 byte = first / 8;
                // The length is in bytes here and limited by the store, whose last window is
                // whole. Bytes read from the padding are left out of the comparison by n <
                // totalBits.
                u32 length = std::min<u32>(count, static_cast<u32>(store.bytes.size()) - byte);
                std::vector<u8> raw(length);
                ASSERT_EQ(bitmap->ReadBits(raw.data(), byte, length), TARN_OK);
                for (u32 n = byte * 8; n < (byte + length) * 8 && n < totalBits; ++n)
                    ASSERT_EQ(((raw[n / 8 - byte] >> (n % 8)) & 1) != 0, model[n]) << n;
            } else {
                ASSERT_EQ(bitmap->FlushWindow(), TARN_OK);
                // The whole store is compared, so this also catches a window that was replaced in
                // the cache earlier without its marks being written.
                for (u32 n = 0; n < totalBits; ++n)
                    ASSERT_EQ(((store.bytes[n / 8] >> (n % 8)) & 1) != 0, model[n]) << n;
            }
        }
        ExpectCountersMatch();
    }
}

TEST_F(WndBitmapTest, GeometryAndPaddingOfTheLastWindow) {
    Make(100, 4, std::vector<bool>(100, false));
    EXPECT_EQ(bitmap->GetWindowCount(), 4u);
    EXPECT_EQ(bitmap->GetWindowBits(3), 4u);
    EXPECT_EQ(bitmap->GetWindowBits(0), 32u);
    // The last window has 100 - 96 = 4 real bits, so a count of 5 free cannot be true and is
    // refused.
    EXPECT_EQ(bitmap->SetFreeCount(3, 5), TARN_ERR_BAD_PARAMS);
    bitmap->SetPadWithOnes(true);
    ASSERT_EQ(bitmap->MarkUsed(96, 1, nullptr), TARN_OK);
    ASSERT_EQ(bitmap->FlushWindow(), TARN_OK);
    // The last window is written as its one byte: bit 0 used, bits 4-7 padding.
    EXPECT_EQ(store.bytes[12], 0xF1);
    EXPECT_EQ(store.writes, 1);
    // Marks past the end are refused.
    EXPECT_EQ(bitmap->MarkUsed(99, 2, nullptr), TARN_ERR_BAD_PARAMS);
    // Bit 100 is the first one past the end; the mark above starts inside, but its second bit
    // would be 100.
    EXPECT_EQ(bitmap->MarkFree(100, 1, nullptr), TARN_ERR_BAD_PARAMS);
}

TEST_F(WndBitmapTest, MarkAcrossWindowsAndProducedWindows) {
    Make(128, 4, std::vector<bool>(128, false));
    u32 changed = 0;
    // Bits 30 and 31 are in window 0, 32 and 33 in window 1, so each window drops from 32 to 30
    // free.
    ASSERT_EQ(bitmap->MarkUsed(30, 4, &changed), TARN_OK);
    EXPECT_EQ(changed, 4u);
    EXPECT_EQ(bitmap->GetFreeCount(0), 30u);
    EXPECT_EQ(bitmap->GetFreeCount(1), 30u);
    EXPECT_EQ(bitmap->GetFreeTotal(), 124u);
    // Counters seeded from outside are checked against the bits once: each window read once.
    EXPECT_EQ(store.reads, 2);
    // Counted from their bits, all-free windows are produced from then on, never read.
    ASSERT_EQ(bitmap->MarkFree(30, 4, &changed), TARN_OK);
    // Taken after the MarkFree, which makes both windows all free again. The two marks that follow
    // touch window 0 and then window 1 and must add no read.
    int reads = store.reads;
    ASSERT_EQ(bitmap->MarkUsed(0, 2, &changed), TARN_OK);
    EXPECT_EQ(changed, 2u);
    ASSERT_EQ(bitmap->MarkUsed(40, 2, &changed), TARN_OK);
    EXPECT_EQ(store.reads, reads);

    // MarkFree on a window whose counter says all used: produced as all set but the run
    // once the counter was counted.
    delete bitmap;
    // Make also resets the read counter, so the expectation of one read below counts from here.
    Make(128, 4, std::vector<bool>(128, true));
    ASSERT_EQ(bitmap->MarkFree(70, 3, &changed), TARN_OK);
    EXPECT_EQ(changed, 3u);
    EXPECT_EQ(store.reads, 1);
    ASSERT_EQ(bitmap->FlushWindow(), TARN_OK);
    EXPECT_EQ(store.bytes[8], 0x3F);  // bits 70 and 71
    EXPECT_EQ(store.bytes[9], 0xFE);  // bit 72
    EXPECT_EQ(bitmap->GetFreeCount(2), 3u);
    // Frees and reuses bit 0 to bring window 0 back to no free bits with a counter that has been
    // checked, so the next MarkFree there needs no read.
    ASSERT_EQ(bitmap->MarkFree(0, 1, &changed), TARN_OK);
    ASSERT_EQ(bitmap->MarkUsed(0, 1, &changed), TARN_OK);
    reads = store.reads;
    ASSERT_EQ(bitmap->MarkFree(1, 1, &changed), TARN_OK);
    EXPECT_EQ(store.reads, reads);

    // Freeing bits that are already free changes no count.
    ASSERT_EQ(bitmap->MarkFree(70, 3, &changed), TARN_OK);
    EXPECT_EQ(changed, 0u);
    EXPECT_EQ(bitmap->GetFreeCount(2), 3u);
    // Bits 70 to 72 in window 2 and bit 1 in window 0.
    EXPECT_EQ(bitmap->GetFreeTotal(), 4u);
}

// A seeded counter that says all free (or all used) while the bits say otherwise, as a
// descriptor written ahead of its bitmap leaves it: every answer comes from the bits, and
// the counter is corrected.
TEST_F(WndBitmapTest, SeededCountersThatLieAreCheckedAgainstTheBits) {
    std::vector<bool> bits(128, false);
    // Window 1 has 4 used bits and so 28 free; window 2, set below, has only bit 70 free.
    for (u32 n : {33u, 40u, 41u, 63u}) bits[n] = true;
    for (u32 n = 64; n < 96; ++n) bits[n] = n != 70;
    Make(128, 4, bits);
    // Window 1 claims all free, window 2 all used.
    ASSERT_EQ(bitmap->SetFreeCount(1, 32), TARN_OK);
    ASSERT_EQ(bitmap->SetFreeCount(2, 0), TARN_OK);
    // The total has to agree with the false counters: 32 + 32 + 0 + 32 = 96, where the bits hold
    // 93 free. Correcting a window must therefore correct the total too, which ExpectCountersMatch
    // checks at the end.
    bitmap->SetFreeTotal(ModelFree(0) + 32 + 0 + ModelFree(3));
    EXPECT_FALSE(bitmap->IsFree(40));
    EXPECT_TRUE(bitmap->IsUsed(63));
    EXPECT_EQ(bitmap->GetFreeCount(1), 28u);
    u32 used = 0;
    ASSERT_EQ(bitmap->CountUsed(64, 32, &used), TARN_OK);
    EXPECT_EQ(used, 31u);
    u32 first = 0;
    EXPECT_EQ(bitmap->FindFree(1, 64, nullptr, CWndBitmap::kNoWrap, &first), 1u);
    EXPECT_EQ(first, 70u);
    u32 changed = 0;
    ASSERT_EQ(bitmap->MarkUsed(32, 32, &changed), TARN_OK);
    // 32 bits were asked for, but the 4 already used do not count as changed.
    EXPECT_EQ(changed, 28u);
    for (u32 n = 32; n < 64; ++n) model[n] = true;
    ExpectCountersMatch();
}

TEST_F(WndBitmapTest, SearchCases) {
    struct Case {
        const char* name;
        std::vector<std::pair<u32, u32>> freeRuns;  // inclusive
        u32 count, hint, flags, length, first;
    };
    // In the first two cases the search from 50 sees only the 5 bits at 60. With wrapping, the
    // second pass finds 20 to 29; without it, the 5 bits are the answer. In the last case no run
    // reaches 20, so the 8 bits at 24 win over the 3 at 70.
    const Case cases[] = {
        {"second pass finds the run before the hint", {{20, 29}, {60, 64}}, 10, 50, 0, 10, 20},
        {"no wrap: the longest after the hint", {{20, 29}, {60, 64}}, 10, 50, CWndBitmap::kNoWrap, 5, 60},
        {"nothing free", {}, 1, 0, 0, 0, 0},
        {"a run crossing the hint", {{45, 55}}, 10, 50, 0, 10, 45},
        {"first fit from the hint", {{5, 30}, {70, 90}}, 8, 40, 0, 8, 70},
        {"hint past the end wraps", {{3, 9}}, 5, 500, 0, 5, 3},
        {"hint past the end without wrap", {{3, 9}}, 5, 500, CWndBitmap::kNoWrap, 0, 0},
        // 8 free bits ending at the boundary of window 0, then a full window.
        {"run ending at a window boundary", {{24, 31}, {70, 72}}, 20, 0, 0, 8, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delete bitmap;
        std::vector<bool> bits(128, true);
        for (auto [a, b] : c.freeRuns)
            for (u32 n = a; n <= b; ++n) bits[n] = false;
        Make(128, 4, bits);
        // A start that no case expects, so a search that reports a length without setting the
        // position is noticed.
        u32 first = 99;
        EXPECT_EQ(bitmap->FindFree(c.count, c.hint, nullptr, c.flags, &first), c.length);
        if (c.length != 0) {
            EXPECT_EQ(first, c.first);
        }
    }
}

TEST_F(WndBitmapTest, ReadBitsShowsTheDirtyWindow) {
    Make(128, 4, Runs(128, {{0, 127}}));
    // Bits 33 and 34 are bits 1 and 2 of byte 4, hence the 0x06 below.
    ASSERT_EQ(bitmap->MarkUsed(33, 2, nullptr), TARN_OK);  // window 1, produced and dirty
    std::vector<u8> raw(16);
    ASSERT_EQ(bitmap->ReadBits(raw.data(), 0, 16), TARN_OK);
    EXPECT_EQ(raw[4], 0x06);
    EXPECT_EQ(store.bytes[4], 0x00);  // not flushed yet
    // The store has 16 bytes and this range would end at 17.
    EXPECT_EQ(bitmap->ReadBits(raw.data(), 10, 7), TARN_ERR_BAD_PARAMS);
}

TEST_F(WndBitmapTest, FailedReadForgetsTheCachedWindow) {
    // Windows 0 and 1 partly used, so both are read from the store.
    Make(64, 4, Runs(64, {{0, 10}, {40, 50}}));
    ASSERT_EQ(bitmap->MarkUsed(5, 1, nullptr), TARN_OK);  // window 0 loaded and dirty
    // Only the next read fails, so the checks at the end can load both windows again.
    store.failReadAt = 1;
    // Bit 45 is free, yet the answer is false: a failed read is not reported as free, so a caller
    // cannot take the bit by mistake.
    EXPECT_FALSE(bitmap->IsFree(45));  // window 1's read fails after window 0 was flushed
    // Neither window may count as cached now, or later answers could come from a buffer whose
    // content belongs to no known window.
    EXPECT_EQ(bitmap->GetCachedWindow(), CWndBitmap::kNoWindow);
    // Mask 0x20 is bit 5, the mark made before the failure.
    EXPECT_TRUE(store.bytes[0] & 0x20);
    // Window 0 comes back from the store intact.
    EXPECT_TRUE(bitmap->IsUsed(5));
    EXPECT_TRUE(bitmap->IsFree(6));
    EXPECT_TRUE(bitmap->IsFree(45));
}

TEST_F(WndBitmapTest, ALoadedWindowCorrectsAWrongCounter) {
    Make(64, 4, Runs(64, {{0, 9}}));
    // The owner's count says 5 free bits where the bits hold 10.
    ASSERT_EQ(bitmap->SetFreeCount(0, 5), TARN_OK);
    bitmap->SetFreeTotal(5);
    // Asking about one bit loads window 0, and that load is what replaces the count of 5 with the
    // 10 found in the bits, in the window and in the total.
    EXPECT_TRUE(bitmap->IsFree(3));
    EXPECT_EQ(bitmap->GetFreeCount(0), 10u);
    EXPECT_EQ(bitmap->GetFreeTotal(), 10u);
    // And allocating the ten free bits can never drive the counter below zero.
    u32 changed = 0;
    ASSERT_EQ(bitmap->MarkUsed(0, 32, &changed), TARN_OK);
    EXPECT_EQ(changed, 10u);
    EXPECT_EQ(bitmap->GetFreeCount(0), 0u);
}

TEST_F(WndBitmapTest, InitRefusesBadArgumentsAndFailsCleanlyWithoutMemory) {
    bitmap = new (&host.memory) CWndBitmap(&host.memory, &host.log);
    EXPECT_EQ(bitmap->Init(100, 0, &kStoreIo, &store), TARN_ERR_BAD_PARAMS);
    // Both refusals leave the object uninitialised, which the last check of this test relies on.
    EXPECT_EQ(bitmap->Init(100, 4, nullptr, nullptr), TARN_ERR_BAD_PARAMS);
    for (u64 nth = 1; nth <= 2; ++nth) {
        host.memory.FailAllocation(nth);
        CWndBitmap* other = new (&host.memory) CWndBitmap(&host.memory, &host.log);
        // When the object itself could not be allocated there is nothing to initialise; otherwise
        // the failure has to surface from Init. In both rounds TearDown checks that no memory is
        // left over.
        if (other != nullptr) {
            EXPECT_EQ(other->Init(1000, 8, &kStoreIo, &store), TARN_ERR_NO_MEMORY);
            EXPECT_FALSE(other->IsInitialised());
            delete other;
        }
        host.memory.FailAllocation(0);
    }
    EXPECT_EQ(bitmap->FindFree(1, 0, nullptr, 0, nullptr), 0u);  // not initialised
}

}  // namespace

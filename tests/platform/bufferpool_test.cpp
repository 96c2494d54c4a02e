// The buffer pool of the block caches: which sizes it serves, buffers that never overlap and
// come back for reuse, chunks given back to the system once empty (one spare kept), pointers
// of other origin left alone, and use from several threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "platform/virtualmemory.h"

namespace {

using platform::CBufferPool;

constexpr std::size_t kChunk = CBufferPool::kChunkSize;

TEST(BufferPool, ServesTheBlockSizesOfACacheOnly) {
    for (std::size_t size : {1024, 2048, 4096, 8192, 16384, 32768, 65536}) EXPECT_TRUE(CBufferPool::Pooled(size)) << size;
    for (std::size_t size : {0, 1, 512, 1000, 3072, 4095, 4097, 131072}) EXPECT_FALSE(CBufferPool::Pooled(size)) << size;
    CBufferPool pool;
    EXPECT_EQ(pool.Alloc(3072), nullptr);
    EXPECT_EQ(pool.Held(), 0u);
}

// Buffers of each size filled with a pattern of their own, across more than one chunk:
// each keeps its pattern, so no two overlap, and each is aligned to its size up to a page.
TEST(BufferPool, BuffersOfEverySizeAreDistinctAndKeepTheirBytes) {
    CBufferPool pool;
    struct Held {
        std::uint8_t* data;
        std::size_t size;
        std::uint8_t fill;
    };
    std::vector<Held> held;
    std::uint8_t fill = 1;
    for (std::size_t size = 1024; size <= 65536; size *= 2) {
        std::size_t count = CBufferPool::BuffersPerChunk(size) + 3;  // into a second chunk
        for (std::size_t i = 0; i < count; ++i, ++fill) {
            auto* data = static_cast<std::uint8_t*>(pool.Alloc(size));
            ASSERT_NE(data, nullptr);
            if (!CBufferPool::Sanitized()) {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % (size < 4096 ? size : 4096), 0u);
            }
            std::memset(data, fill, size);
            held.push_back({data, size, fill});
        }
    }
    for (const Held& h : held) {
        for (std::size_t i = 0; i < h.size; i += 509) ASSERT_EQ(h.data[i], h.fill);
        ASSERT_EQ(h.data[h.size - 1], h.fill);
    }
    EXPECT_GE(pool.Held(), 14 * kChunk);
    for (const Held& h : held) EXPECT_TRUE(pool.Free(h.data));
    // One spare chunk of each size stays.
    EXPECT_EQ(pool.Held(), 7 * kChunk);
}

#if defined(__linux__)
// A chunk starts on a boundary of its size, where the system can back it with one huge
// page; its first buffer is at its start.
TEST(BufferPool, ChunksAreAlignedToTheirSize) {
    CBufferPool pool;
    std::vector<void*> firsts;
    for (std::size_t size = 1024; size <= 65536; size *= 2) {
        void* first = pool.Alloc(size);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % kChunk, 0u) << size;
        firsts.push_back(first);
    }
    for (void* first : firsts) EXPECT_TRUE(pool.Free(first));
}
#endif

TEST(BufferPool, AFreedBufferServesTheNextAllocationOfItsSize) {
    CBufferPool pool;
    void* a = pool.Alloc(4096);
    void* b = pool.Alloc(4096);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_TRUE(pool.Free(a));
    EXPECT_EQ(pool.Alloc(4096), a);
    // Another size takes a chunk of its own.
    void* other = pool.Alloc(1024);
    EXPECT_NE(other, a);
    EXPECT_EQ(pool.Held(), 2 * kChunk);
    EXPECT_TRUE(pool.Free(a));
    EXPECT_TRUE(pool.Free(b));
    EXPECT_TRUE(pool.Free(other));
}

// A cache that grows to three chunks and shrinks again gives two back; growing again takes
// the spare first.
TEST(BufferPool, EmptyChunksGoBackToTheSystemButOneSpare) {
    CBufferPool pool;
    const std::size_t perChunk = CBufferPool::BuffersPerChunk(65536);
    ASSERT_GE(perChunk, 2u);
    std::vector<void*> buffers;
    for (std::size_t i = 0; i < 3 * perChunk; ++i) buffers.push_back(pool.Alloc(65536));
    EXPECT_EQ(pool.Held(), 3 * kChunk);
    for (void* buffer : buffers) EXPECT_TRUE(pool.Free(buffer));
    EXPECT_EQ(pool.Held(), 1 * kChunk);
    buffers.clear();
    for (std::size_t i = 0; i < perChunk; ++i) buffers.push_back(pool.Alloc(65536));
    EXPECT_EQ(pool.Held(), 1 * kChunk);
    buffers.push_back(pool.Alloc(65536));
    EXPECT_EQ(pool.Held(), 2 * kChunk);
    for (void* buffer : buffers) EXPECT_TRUE(pool.Free(buffer));
    EXPECT_EQ(pool.Held(), 1 * kChunk);
}

TEST(BufferPool, LeavesMemoryOfOtherOriginAlone) {
    CBufferPool pool;
    void* mine = pool.Alloc(2048);
    void* heap = std::malloc(4096);
    int local = 0;
    EXPECT_FALSE(pool.Free(nullptr));
    EXPECT_FALSE(pool.Free(heap));
    EXPECT_FALSE(pool.Free(&local));
    std::free(heap);
    EXPECT_TRUE(pool.Free(mine));
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
// A buffer given back twice, or a pointer into a buffer, would hand one buffer out twice.
TEST(BufferPoolDeathTest, AbortsOnABufferGivenBackTwiceOrAPointerInsideOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CBufferPool pool;
            void* buffer = pool.Alloc(4096);
            (void)pool.Free(buffer);
            (void)pool.Free(buffer);
        },
        "");
    EXPECT_DEATH(
        {
            CBufferPool pool;
            auto* buffer = static_cast<std::uint8_t*>(pool.Alloc(4096));
            (void)pool.Free(buffer + 8);
        },
        "");
}
#endif

// Threads of a volume (callbacks, mount thread, write-back) allocate and free at once.
TEST(BufferPool, ServesSeveralThreadsAtOnce) {
    CBufferPool pool;
    auto work = [&pool](unsigned seed) {
        std::mt19937 random(seed);
        std::vector<std::pair<std::uint8_t*, std::size_t>> held;
        for (int step = 0; step < 4000; ++step) {
            if (held.empty() || random() % 3 != 0) {
                std::size_t size = std::size_t{1024} << (random() % 4);
                auto* data = static_cast<std::uint8_t*>(pool.Alloc(size));
                ASSERT_NE(data, nullptr);
                std::memset(data, static_cast<int>(seed), size);
                held.emplace_back(data, size);
            } else {
                auto [data, size] = held[random() % held.size()];
                ASSERT_EQ(data[0], static_cast<std::uint8_t>(seed));
                ASSERT_EQ(data[size - 1], static_cast<std::uint8_t>(seed));
                ASSERT_TRUE(pool.Free(data));
                for (auto& entry : held) {
                    if (entry.first != data) continue;
                    entry = held.back();
                    held.pop_back();
                    break;
                }
            }
        }
        for (auto [data, size] : held) {
            ASSERT_EQ(data[size / 2], static_cast<std::uint8_t>(seed));
            ASSERT_TRUE(pool.Free(data));
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t <= 4; ++t) threads.emplace_back(work, t);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(pool.Held(), 4 * kChunk);
}

}  // namespace

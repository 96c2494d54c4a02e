// The metadata block cache over a recording device: sharing, new blocks, the released
// list and its limit, write-back of dirty runs in one write (and in bounded pieces),
// direct I/O against cached copies, read-only volumes, failing writes, and allocation
// failure at every step of a small scenario.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "host/host.h"
#include "support/memdevice.h"
#include "tarn/report.h"
#include "unixfs/unixblock.h"
#include "unixfs/unixsuperblock.h"
#include "fakeinode.h"

namespace {

using TARN::CBlockHandle;
using TARN::CUnixBlock;
using support::MemoryDevice;

// The cache base with the ext operations stubbed out.
class CacheVolume final : public TARN::CUnixSuperBlock {
public:
    CacheVolume(api::IMemoryManager* memory, api::ILog* log, api::IDeviceRWBlock* device,
                u32 blockSize, u32 limit = kReleasedLimit)
        : CUnixSuperBlock(memory, log) {
        m_pDevice = device;
        m_BlockSize = blockSize;
        m_ReleasedLimit = limit;
    }
    ~CacheVolume() override { TearDown(); }

    u32 Init(api::IDeviceRWBlock*, api::IStringManager*, api::ITime*, u32*, bool, u32,
             u32) override {
        return CheckCaches();
    }
    u8* GetRawSuperBlock() override { return nullptr; }
    u64 GetFreeBlocks() override { return 0; }
    u64 GetBlocksCount() override { return 0; }
    u64 GetInodesCount() override { return 0; }
    u64 GetFreeInodes() override { return 0; }
    u32 AllocInode(u32*) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 GetInode(u64, TARN::CUnixInode**, bool) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 FreeInode(TARN::CUnixInode*) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 ReadBlockBitmap(void*, u32, u32) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 AllocBlocks(u32, u64*, u32*, u64) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 FreeBlocks(u64, u32, bool) override { return TARN_ERR_NOT_IMPLEMENTED; }

    // Write-back classes for the tests that need more than one (all 0 without).
    u8 (*classify)(u64 block) = nullptr;
    u8 ClassifyBlock(u64 block) override { return classify != nullptr ? classify(block) : 0; }
    void SetLoaded() { m_Loaded = 1; }
    u32 ReadDisk(u64 block, u8* buffer) { return ReadDiskBlock(block, buffer); }
    u32 WriteDisk(u64 block, const u8* buffer) { return WriteDevice(block, buffer, 1); }
    void DropCopies() { DropDiskCopies(); }
    static constexpr u32 kCopies = kDiskCopies;
    u32 WriteClass(u8 blockClass) { return WriteBackDirtyBlocks(blockClass); }
    // The numbers of the dirty blocks of a class in the order the visit gives them; each
    // is left on the disk's side (clean).
    std::vector<u64> VisitClass(u8 blockClass) {
        std::vector<u64> seen;
        auto visit = [](void* context, u64 block, const u8*, bool* onDisk) -> u32 {
            static_cast<std::vector<u64>*>(context)->push_back(block);
            *onDisk = true;
            return TARN_OK;
        };
        EXPECT_EQ(VisitDirtyBlocks(blockClass, visit, &seen), TARN_OK);
        return seen;
    }
};

class BlockCacheTest : public ::testing::Test {
protected:
    static constexpr u32 kBlock = 1024;

    void SetUp() override { host.log.SetMask(TARN_LOG_ERROR); }
    void TearDown() override {
        delete volume;
        volume = nullptr;
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }
    void Make(u64 blocks, u32 blockSize = kBlock, u32 limit = TARN::CUnixSuperBlock::kReleasedLimit) {
        device = std::make_unique<MemoryDevice>(blocks * blockSize);
        for (size_t i = 0; i < device->data.size(); ++i)
            device->data[i] = static_cast<u8>((i / blockSize) * 7 + 1);
        volume = new (&host.memory) CacheVolume(&host.memory, &host.log, device.get(), blockSize, limit);
        ASSERT_NE(volume, nullptr);
        ASSERT_EQ(volume->Init(nullptr, nullptr, nullptr, nullptr, false, 0, 0), TARN_OK);
    }
    // Gets a block, optionally changes its first byte and marks it dirty, releases it.
    void Touch(u64 block, bool dirty, u8 value = 0xAB) {
        CBlockHandle handle;
        ASSERT_EQ(handle.Get(volume, block, false), TARN_OK);
        if (dirty) {
            handle.GetData()[0] = value;
            ASSERT_EQ(handle.SetDirty(), TARN_OK);
        }
    }
    CUnixBlock* Cached(u64 block) {
        TARN::ICacheable* entry = nullptr;
        (void)volume->GetBlockCache()->Find(block, &entry);
        return entry != nullptr && entry->GetId() == block ? static_cast<CUnixBlock*>(entry) : nullptr;
    }
    u8 OnDevice(u64 block, u32 blockSize = kBlock) { return device->data[block * blockSize]; }

    host::CHost host;
    std::unique_ptr<MemoryDevice> device;
    CacheVolume* volume = nullptr;
};

TEST_F(BlockCacheTest, SharedBlockIsReadOnceAndNewBlockIsZeroAndDirty) {
    Make(64);
    CBlockHandle a, b;
    ASSERT_EQ(a.Get(volume, 5, false), TARN_OK);
    ASSERT_EQ(b.Get(volume, 5, false), TARN_OK);
    EXPECT_EQ(a.GetData(), b.GetData());
    EXPECT_EQ(a.GetData()[0], OnDevice(5));
    EXPECT_EQ(device->Reads(), 1u);
    EXPECT_EQ(a.GetBlock()->GetRefCount(), 2u);

    // New on a cached block: all zero and dirty, nothing read.
    CBlockHandle c;
    ASSERT_EQ(c.Get(volume, 5, true), TARN_OK);
    EXPECT_TRUE(c.GetBlock()->IsDirty());
    EXPECT_EQ(a.GetData()[0], 0);
    EXPECT_EQ(a.GetData()[kBlock - 1], 0);
    // New on a missing block: no read either.
    CBlockHandle d;
    ASSERT_EQ(d.Get(volume, 9, true), TARN_OK);
    EXPECT_EQ(device->Reads(), 1u);
    EXPECT_TRUE(d.GetBlock()->IsDirty());

    // A handle moves to another block, giving its reference back.
    ASSERT_EQ(b.Get(volume, 6, false), TARN_OK);
    EXPECT_EQ(a.GetBlock()->GetRefCount(), 2u);
    EXPECT_EQ(CBlockHandle().SetDirty(), TARN_ERR_NO_MEMORY);
    EXPECT_EQ(CBlockHandle().GetData(), nullptr);
    EXPECT_EQ(a.GetLog(), &host.log);
}

TEST_F(BlockCacheTest, BlocksOutsideTheDeviceAreRefused) {
    Make(16);
    CBlockHandle handle;
    EXPECT_EQ(handle.Get(volume, 16, false), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(handle.Get(volume, 16, true), TARN_ERR_BAD_PARAMS);
    // A block number whose byte offset would wrap around 64 bits.
    EXPECT_EQ(handle.Get(volume, 0x0040000000000001ull, true), TARN_ERR_BAD_PARAMS);
    std::vector<u8> buffer(2 * kBlock);
    EXPECT_EQ(volume->ReadBlocks(15, buffer.data(), 2), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(volume->WriteBlocks(0xFFFFFFFFFFFFFFFFull, buffer.data(), 1), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(device->Writes(), 0u);
    EXPECT_EQ(volume->GetBlockCache()->GetCount(), 0u);
}

TEST_F(BlockCacheTest, EvictionWritesTheDirtyNeighboursInOneWrite) {
    Make(9400);
    Touch(100, false);  // released first: the oldest when the limit is reached
    Touch(97, false);
    for (u64 b : {98, 99, 101, 102}) Touch(b, true, static_cast<u8>(b));
    // Fill the released list up to one below the limit: nothing is evicted yet.
    u32 released = 6;
    for (u64 b = 1000; released < TARN::CUnixSuperBlock::kReleasedLimit - 1; ++b, ++released)
        Touch(b, false);
    EXPECT_EQ(volume->GetReleasedCount(), TARN::CUnixSuperBlock::kReleasedLimit - 1);
    EXPECT_NE(Cached(100), nullptr);
    EXPECT_EQ(device->Writes(), 0u);

    // The 8192nd release evicts block 100 and writes 98 to 102 as one five-block write.
    Touch(50, false);
    ASSERT_EQ(device->Writes(), 1u);
    auto write = device->WriteCalls()[0];
    EXPECT_EQ(write.offset, 98u * kBlock);
    EXPECT_EQ(write.length, 5u * kBlock);
    EXPECT_EQ(Cached(100), nullptr);
    for (u64 b : {98, 99, 101, 102}) {
        ASSERT_NE(Cached(b), nullptr) << b;
        EXPECT_FALSE(Cached(b)->IsDirty()) << b;
        EXPECT_EQ(OnDevice(b), static_cast<u8>(b));
    }
    EXPECT_FALSE(Cached(97)->IsDirty());
    EXPECT_EQ(volume->GetReleasedCount(), TARN::CUnixSuperBlock::kReleasedLimit - 1);
}

TEST_F(BlockCacheTest, HeldBlocksAreNeverEvicted) {
    Make(9400);
    CBlockHandle held;
    ASSERT_EQ(held.Get(volume, 1, false), TARN_OK);
    for (u64 b = 2; b < 2 + 2 * TARN::CUnixSuperBlock::kReleasedLimit / 2 + 100 && b < 9400; ++b)
        Touch(b, false);
    EXPECT_NE(Cached(1), nullptr);
    EXPECT_EQ(volume->GetReleasedCount(), TARN::CUnixSuperBlock::kReleasedLimit - 1);
    // The oldest released blocks went first.
    EXPECT_EQ(Cached(2), nullptr);
    EXPECT_NE(Cached(8293), nullptr);
    EXPECT_EQ(volume->GetBlockCache()->GetCount(), TARN::CUnixSuperBlock::kReleasedLimit);
}

// A bound in bytes: the blocks it keeps and their data fit it; clean released blocks
// beyond it go at once (an idle volume gives its memory back when another one needs it),
// dirty ones stay until their eviction writes them; the bound keeps a least and a most.
TEST_F(BlockCacheTest, ABoundInBytesTakesCleanBlocksAtOnceAndDirtyOnesAtTheirWriteBack) {
    Make(4000);
    Touch(10, true, 0x11);
    Touch(11, true, 0x22);
    for (u64 b = 100; b < 1100; ++b) Touch(b, false);
    EXPECT_EQ(volume->GetReleasedCount(), 1002u);
    const u64 bytes = 200ull * (kBlock + 256);
    volume->SetCacheBytes(bytes);
    const u32 limit = volume->GetReleasedLimit();
    EXPECT_LE(static_cast<u64>(limit) * kBlock, bytes);
    EXPECT_GE(limit, 150u);
    EXPECT_EQ(volume->GetReleasedCount(), limit - 1);
    EXPECT_EQ(device->Writes(), 0u);
    ASSERT_NE(Cached(10), nullptr);
    EXPECT_TRUE(Cached(10)->IsDirty());
    EXPECT_NE(Cached(11), nullptr);
    EXPECT_EQ(Cached(100), nullptr);  // the oldest clean ones went
    EXPECT_NE(Cached(1099), nullptr);
    // Later releases keep to the bound, and the dirty blocks reach the device on their way out.
    for (u64 b = 2000; b < 2400; ++b) Touch(b, false);
    EXPECT_EQ(volume->GetReleasedCount(), limit - 1);
    EXPECT_EQ(Cached(10), nullptr);
    EXPECT_EQ(OnDevice(10), 0x11);
    EXPECT_EQ(OnDevice(11), 0x22);

    volume->SetCacheBytes(1);
    EXPECT_EQ(volume->GetReleasedLimit(), TARN::CUnixSuperBlock::kLeastReleased);
    EXPECT_EQ(volume->GetReleasedCount(), TARN::CUnixSuperBlock::kLeastReleased - 1);
    volume->SetCacheBytes(~0ull);
    EXPECT_EQ(volume->GetReleasedLimit(), TARN::CUnixSuperBlock::kReleasedLimit);
}

TEST_F(BlockCacheTest, LongDirtyRunOfLargeBlocksGoesOutInBoundedPieces) {
    constexpr u32 kLarge = 65536;
    Make(48, kLarge, 41);
    Touch(45, false);
    // The 41st release evicts block 45, clean and without dirty neighbours: no write.
    for (u64 b = 0; b < 40; ++b) Touch(b, true, static_cast<u8>(b + 1));
    EXPECT_EQ(device->Writes(), 0u);
    // The next one evicts block 0, the head of a 40-block dirty run of 64 KiB blocks.
    Touch(46, false);
    std::vector<u32> lengths;
    for (auto& w : device->WriteCalls()) lengths.push_back(w.length / kLarge);
    EXPECT_EQ(lengths, std::vector<u32>({16, 16, 8}));
    for (u64 b = 0; b < 40; ++b) EXPECT_EQ(OnDevice(b, kLarge), static_cast<u8>(b + 1));
}

TEST_F(BlockCacheTest, EvictionWithoutMemoryForTheBounceBufferWritesBlockByBlock) {
    Make(16, kBlock, 4);
    Touch(8, false);
    for (u64 b : {1, 2}) Touch(b, true, 0x5A);
    // The 4th release evicts block 8 (alone); then block 1 becomes the oldest.
    Touch(9, false);
    device->ClearCalls();
    // Touch allocates the block object and its buffer; the third allocation is the
    // bounce buffer for the run 1-2 that the eviction of block 1 writes.
    host.memory.FailAllocation(3);
    Touch(10, false);
    host.memory.FailAllocation(0);
    EXPECT_EQ(device->Writes(), 2u);
    EXPECT_EQ(OnDevice(1), 0x5A);
    EXPECT_EQ(OnDevice(2), 0x5A);
    EXPECT_EQ(Cached(1), nullptr);
}

TEST_F(BlockCacheTest, DirectIoAgainstCachedCopies) {
    Make(32);
    CBlockHandle handle;
    ASSERT_EQ(handle.Get(volume, 3, false), TARN_OK);
    handle.GetData()[0] = 0xEE;
    ASSERT_EQ(handle.SetDirty(), TARN_OK);

    // A direct read sees the device, not the dirty cached copy.
    std::vector<u8> buffer(3 * kBlock, 0);
    ASSERT_EQ(volume->ReadBlocks(2, buffer.data(), 3), TARN_OK);
    EXPECT_EQ(buffer[kBlock], OnDevice(3));
    EXPECT_NE(buffer[kBlock], 0xEE);

    // A direct write refreshes the cached copy and leaves its dirty flag alone.
    std::memset(buffer.data(), 0x42, buffer.size());
    ASSERT_EQ(volume->WriteBlocks(2, buffer.data(), 3), TARN_OK);
    EXPECT_EQ(handle.GetData()[0], 0x42);
    EXPECT_EQ(handle.GetData()[kBlock - 1], 0x42);
    EXPECT_TRUE(handle.GetBlock()->IsDirty());
    EXPECT_EQ(device->Writes(), 1u);
}

TEST_F(BlockCacheTest, FlushWritesEveryDirtyBlockAndRunsTogether) {
    Make(32);
    host.log.SetMask(0xFFFFFFFF);
    for (u64 b : {4, 5, 6, 10}) Touch(b, true, static_cast<u8>(0x80 + b));
    Touch(7, false);
    ASSERT_EQ(volume->Flush(), TARN_OK);
    auto writes = device->WriteCalls();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].offset, 4u * kBlock);
    EXPECT_EQ(writes[0].length, 3u * kBlock);
    EXPECT_EQ(writes[1].offset, 10u * kBlock);
    for (u64 b : {4, 5, 6, 10}) EXPECT_EQ(OnDevice(b), static_cast<u8>(0x80 + b));
    // Nothing left to write.
    device->ClearCalls();
    ASSERT_EQ(volume->Flush(), TARN_OK);
    EXPECT_EQ(device->Writes(), 0u);
    EXPECT_TRUE(host.log.Contains("CUnixSuperBlock::Flush, dirty = 0"));
}

// A class's write-back takes its dirty blocks alone, in block order, neighbours of the class
// in one write and never a neighbour of another class; blocks dirtied before the volume
// could classify them count in their class once it can. Clean blocks around them are not
// written.
TEST_F(BlockCacheTest, ClassWriteBackTakesOnlyTheDirtyBlocksOfItsClassInOrder) {
    Make(64);
    volume->classify = [](u64 block) -> u8 { return block < 10 ? 0 : block < 20 ? 1 : 2; };
    for (u64 b : {21, 9, 8}) Touch(b, true, static_cast<u8>(0x80 + b));
    volume->SetLoaded();
    for (u64 b : {11, 10, 30, 2, 50, 12}) Touch(b, true, static_cast<u8>(0x80 + b));
    for (u64 b = 40; b < 60; ++b) Touch(b, false);
    Touch(45, true, 0x80 + 45);

    ASSERT_EQ(volume->WriteClass(0), TARN_OK);
    auto writes = device->WriteCalls();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].offset, 2u * kBlock);
    EXPECT_EQ(writes[0].length, kBlock);
    EXPECT_EQ(writes[1].offset, 8u * kBlock);
    EXPECT_EQ(writes[1].length, 2u * kBlock);
    EXPECT_TRUE(Cached(10)->IsDirty());

    device->ClearCalls();
    EXPECT_EQ(volume->VisitClass(1), (std::vector<u64>{10, 11, 12}));
    EXPECT_EQ(device->Writes(), 0u);
    EXPECT_TRUE(Cached(21)->IsDirty());

    ASSERT_EQ(volume->WriteClass(2), TARN_OK);
    writes = device->WriteCalls();
    ASSERT_EQ(writes.size(), 4u);
    const u64 expected[] = {21, 30, 45, 50};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(writes[i].offset, expected[i] * kBlock);
        EXPECT_EQ(writes[i].length, kBlock);
        EXPECT_EQ(OnDevice(expected[i]), static_cast<u8>(0x80 + expected[i]));
    }
    for (u64 b : {2, 8, 9}) EXPECT_EQ(OnDevice(b), static_cast<u8>(0x80 + b));

    // Nothing of any class is left.
    device->ClearCalls();
    ASSERT_EQ(volume->Flush(), TARN_OK);
    EXPECT_EQ(device->Writes(), 0u);
}

// Many dirty blocks, dirtied in random order (a third before the volume could classify
// them) among clean cached ones: a class's write-back or visit, or the write-back of every
// class, takes what is dirty of it in block order, consecutive blocks in one write (across
// classes when it takes them all), block by block without memory for a bounce buffer. A
// write that fails leaves its blocks dirty, the rest of the pass still goes out, and the
// next write-back takes them.
TEST_F(BlockCacheTest, WriteBackOfBlocksDirtiedInRandomOrder) {
    constexpr u8 kEvery = CUnixBlock::kClassUnknown;
    constexpr u64 kBlocks = 1024;
    struct Step {
        u8 blockClass;
        bool visit = false;
        u32 failWrite = 0;  // the step's nth device write fails; 0: none
        bool noMemory = false;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"class by class", {{2}, {0}, {1}, {kEvery}}},
        {"every class at once", {{kEvery}}},
        {"a visit, then the rest", {{1, true}, {kEvery}}},
        {"a failed write in a class", {{0, false, 20}, {2}, {0}, {kEvery}}},
        {"a failed write among every class", {{kEvery, false, 57}, {1}, {kEvery}}},
        {"without memory", {{2, false, 0, true}, {kEvery, false, 0, true}}},
    };
    auto classOf = [](u64 block) -> u8 { return static_cast<u8>(block / 5 % 3); };
    auto value = [](u64 block) { return static_cast<u8>(~(block * 7 + 1)); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delete volume;
        volume = nullptr;
        Make(kBlocks);
        volume->classify = classOf;
        std::mt19937 random(1234);
        std::vector<u64> order;
        for (u64 b = 1; b < kBlocks; ++b)
            if (random() % 5 < 3) order.push_back(b);
        std::shuffle(order.begin(), order.end(), random);
        std::set<u64> dirty(order.begin(), order.end());
        for (size_t i = 0; i < order.size(); ++i) {
            if (i == order.size() / 3) volume->SetLoaded();
            Touch(order[i], true, value(order[i]));
        }
        for (u64 b = 0; b < kBlocks; ++b)
            if (dirty.count(b) == 0) Touch(b, false);

        for (size_t s = 0; s < c.steps.size(); ++s) {
            const Step& step = c.steps[s];
            SCOPED_TRACE(s);
            std::vector<u64> taken;
            for (u64 b : dirty)
                if (step.blockClass == kEvery || classOf(b) == step.blockClass) taken.push_back(b);
            device->ClearCalls();
            if (step.visit) {
                EXPECT_EQ(volume->VisitClass(step.blockClass), taken);
                EXPECT_EQ(device->Writes(), 0u);
                for (u64 b : taken) dirty.erase(b);
                continue;
            }
            std::vector<std::pair<u64, u64>> runs;  // first block, blocks
            for (u64 b : taken) {
                if (!step.noMemory && !runs.empty() && runs.back().first + runs.back().second == b) ++runs.back().second;
                else runs.push_back({b, 1});
            }
            if (step.failWrite != 0) {
                // The case means a run of several blocks in the middle of the pass.
                ASSERT_LT(step.failWrite, runs.size());
                ASSERT_GT(runs[step.failWrite - 1].second, 1u);
            }
            device->failWriteAt = step.failWrite;
            if (step.noMemory) host.memory.FailFrom(1);
            u32 status = volume->WriteClass(step.blockClass);
            host.memory.FailAllocation(0);
            device->failWriteAt = 0;
            EXPECT_EQ(status, step.failWrite != 0 ? TARN_ERR_WRITE_FAILED : TARN_OK);
            auto writes = device->WriteCalls();
            ASSERT_EQ(writes.size(), runs.size());
            for (size_t i = 0; i < runs.size(); ++i) {
                EXPECT_EQ(writes[i].offset, runs[i].first * kBlock) << i;
                EXPECT_EQ(writes[i].length, runs[i].second * kBlock) << i;
                bool failed = i + 1 == step.failWrite;
                for (u64 b = runs[i].first; b < runs[i].first + runs[i].second; ++b) {
                    EXPECT_EQ(OnDevice(b) == value(b), !failed) << b;
                    if (!failed) dirty.erase(b);
                }
            }
            for (u64 b = 0; b < kBlocks; ++b) EXPECT_EQ(Cached(b)->IsDirty(), dirty.count(b) != 0) << b;
        }
        EXPECT_TRUE(dirty.empty());
        device->ClearCalls();
        ASSERT_EQ(volume->Flush(), TARN_OK);
        EXPECT_EQ(device->Writes(), 0u);
    }
}

// A block merged into the disk's copy again and again is read from the device once: the
// kept copy then answers, and takes what every later write of the block puts on the
// device; a failed write, a drop, or a block pushed out by newer ones reads the device again.
TEST_F(BlockCacheTest, DiskCopiesAnswerAsTheDeviceHoldsTheBlock) {
    Make(64);
    std::vector<u8> buffer(kBlock);
    std::vector<u8> written(kBlock, 0x5C);
    auto readsFor = [&](u64 block) {
        u32 before = device->Reads();
        EXPECT_EQ(volume->ReadDisk(block, buffer.data()), TARN_OK);
        EXPECT_EQ(std::memcmp(buffer.data(), device->data.data() + block * kBlock, kBlock), 0) << "block " << block;
        return device->Reads() - before;
    };
    EXPECT_EQ(readsFor(7), 1u);
    EXPECT_EQ(readsFor(7), 0u);
    ASSERT_EQ(volume->WriteDisk(7, written.data()), TARN_OK);
    EXPECT_EQ(readsFor(7), 0u);
    EXPECT_EQ(buffer[0], 0x5C);

    device->failWriteAt = 1;
    written.assign(kBlock, 0x6D);
    EXPECT_NE(volume->WriteDisk(7, written.data()), TARN_OK);
    EXPECT_EQ(readsFor(7), 1u);

    volume->DropCopies();
    EXPECT_EQ(readsFor(7), 1u);
    // Newer blocks push the one used least lately out.
    for (u64 b = 20; b < 20 + CacheVolume::kCopies - 1; ++b) EXPECT_EQ(readsFor(b), 1u);
    EXPECT_EQ(readsFor(7), 0u);
    EXPECT_EQ(readsFor(40), 1u);
    EXPECT_EQ(readsFor(20), 1u);
    EXPECT_EQ(readsFor(7), 0u);
}

TEST_F(BlockCacheTest, FlushThatCannotWriteReturnsTheFailureAfterTheWholePass) {
    Make(32);
    Touch(3, true, 0x33);
    Touch(20, true, 0x44);
    device->failWriteAt = 1;  // block 3's write fails
    EXPECT_EQ(volume->Flush(), TARN_ERR_WRITE_FAILED);
    // The pass went on: block 20 reached the device; block 3 stays dirty.
    EXPECT_EQ(OnDevice(20), 0x44);
    EXPECT_TRUE(Cached(3)->IsDirty());
    EXPECT_FALSE(Cached(20)->IsDirty());
    // A later flush writes it.
    ASSERT_EQ(volume->Flush(), TARN_OK);
    EXPECT_EQ(OnDevice(3), 0x33);

    // Destruction reports a failed write-back and frees everything all the same.
    Touch(4, true, 0x55);
    device->failAllWrites = true;
    delete volume;
    volume = nullptr;
    EXPECT_NE(OnDevice(4), 0x55);
}

// A release whose eviction cannot write the dirty run around the evicted block still
// evicts that block when it is clean: here the released block itself, next to a held dirty
// one. The failure is reported with the block gone (nothing reads it again), and the dirty
// neighbour stays for the next flush.
TEST_F(BlockCacheTest, AFailedEvictionOfTheReleasedBlockItselfLeavesItsDirtyNeighbour) {
    Make(32, kBlock, 1);
    CBlockHandle dirty;
    ASSERT_EQ(dirty.Get(volume, 4, false), TARN_OK);
    dirty.GetData()[0] = 0x44;
    ASSERT_EQ(dirty.SetDirty(), TARN_OK);
    device->failAllWrites = true;
    Touch(5, false);
    EXPECT_EQ(Cached(5), nullptr);
    ASSERT_NE(Cached(4), nullptr);
    EXPECT_TRUE(Cached(4)->IsDirty());
    device->failAllWrites = false;
    dirty.Release();
    ASSERT_EQ(volume->Flush(), TARN_OK);
    EXPECT_EQ(OnDevice(4), 0x44);
}

TEST_F(BlockCacheTest, ReadOnlyVolumeRefusesWritesAndFlushesWithoutWriting) {
    for (bool deviceReadOnly : {true, false}) {
        SCOPED_TRACE(deviceReadOnly ? "read-only device" : "read-only flag");
        Make(32);
        Touch(3, true, 0x77);
        if (deviceReadOnly) device->readOnly = true;
        else volume->SetReadOnly(true);
        std::vector<u8> buffer(kBlock, 1);
        EXPECT_EQ(volume->WriteBlocks(3, buffer.data(), 1), TARN_ERR_READ_ONLY);
        EXPECT_EQ(volume->Flush(), TARN_OK);
        EXPECT_TRUE(Cached(3)->IsDirty());
        // Re-initialisation empties the cache without writing.
        EXPECT_EQ(volume->EmptyBlockCache(), TARN_OK);
        EXPECT_EQ(volume->GetBlockCache()->GetCount(), 0u);
        EXPECT_EQ(device->Writes(), 0u);
        EXPECT_NE(OnDevice(3), 0x77);
        delete volume;
        volume = nullptr;
        EXPECT_EQ(device->Writes(), 0u);
    }
}

TEST_F(BlockCacheTest, DropAndEmptyRespectHolders) {
    Make(32);
    Touch(5, true, 0x99);
    CBlockHandle held;
    ASSERT_EQ(held.Get(volume, 6, false), TARN_OK);
    Touch(7, true, 0x66);
    // A held block in the run: nothing is dropped.
    EXPECT_EQ(volume->DropBlocks(5, 3), TARN_ERR_BAD_PARAMS);
    EXPECT_NE(Cached(5), nullptr);
    EXPECT_EQ(volume->DropBlocks(9, 4), TARN_OK);  // not cached
    EXPECT_EQ(volume->DropBlocks(7, 1), TARN_OK);
    // A dropped dirty block is discarded, not written.
    EXPECT_EQ(volume->DropBlocks(4, 2), TARN_OK);
    EXPECT_EQ(Cached(5), nullptr);
    EXPECT_EQ(Cached(7), nullptr);
    EXPECT_NE(Cached(6), nullptr);
    EXPECT_EQ(device->Writes(), 0u);
    EXPECT_EQ(volume->GetReleasedCount(), 0u);

    Touch(8, true, 0x88);
    EXPECT_EQ(volume->EmptyBlockCache(), TARN_ERR_BAD_PARAMS);  // block 6 is held
    EXPECT_EQ(OnDevice(8), 0x88);                                // written before it went
    EXPECT_EQ(volume->GetBlockCache()->GetCount(), 1u);
    held.Release();
    EXPECT_EQ(volume->EmptyBlockCache(), TARN_OK);
    EXPECT_EQ(volume->GetBlockCache()->GetCount(), 0u);
}

TEST_F(BlockCacheTest, FailedReadCachesNothing) {
    Make(32);
    device->failReadAt = 1;
    CBlockHandle handle;
    EXPECT_EQ(handle.Get(volume, 4, false), TARN_ERR_READ_FAILED);
    EXPECT_TRUE(handle.IsEmpty());
    EXPECT_EQ(volume->GetBlockCache()->GetCount(), 0u);
    ASSERT_EQ(handle.Get(volume, 4, false), TARN_OK);
    EXPECT_EQ(handle.GetData()[0], OnDevice(4));
}

// A read-ahead comes in one device read, stops before a cached block (whose newer data it
// never replaces) and at the end of the device, stays coherent with direct writes, and
// falls back to the one block when its memory or its read fails.
TEST_F(BlockCacheTest, ReadAheadTakesTheUncachedRunInOneRead) {
    Make(32, kBlock, 6);
    Touch(6, true, 0x5A);  // cached, dirty, newer than the device
    device->ClearCalls();
    {
        CBlockHandle handle;
        ASSERT_EQ(handle.GetAhead(volume, 2, 8), TARN_OK);
        EXPECT_EQ(handle.GetData()[0], OnDevice(2));
        EXPECT_EQ(device->Reads(), 1u);
        ASSERT_EQ(device->calls.size(), 1u);
        EXPECT_EQ(device->calls[0].offset, 2u * kBlock);
        EXPECT_EQ(device->calls[0].length, 4u * kBlock);  // blocks 2 to 5
    }
    ASSERT_NE(Cached(6), nullptr);
    EXPECT_EQ(Cached(6)->GetData()[0], 0x5A);
    for (u64 b : {3u, 4u, 5u}) {
        ASSERT_NE(Cached(b), nullptr);
        EXPECT_EQ(Cached(b)->GetData()[0], OnDevice(b));
        EXPECT_FALSE(Cached(b)->IsDirty());
    }
    // A direct write reaches a read-ahead copy.
    std::vector<u8> fresh(kBlock, 0x11);
    ASSERT_EQ(volume->WriteBlocks(5, fresh.data(), 1), TARN_OK);
    Touch(5, false);
    EXPECT_EQ(Cached(5)->GetData()[0], 0x11);

    // The released limit (6) holds for read-ahead blocks too: the oldest released block
    // goes (written back when dirty), a held block never does.
    device->ClearCalls();
    {
        CBlockHandle handle;
        ASSERT_EQ(handle.GetAhead(volume, 8, 4), TARN_OK);
        EXPECT_LE(volume->GetReleasedCount(), 6u);
        EXPECT_EQ(handle.GetBlock()->GetRefCount(), 1u);
        EXPECT_EQ(Cached(6), nullptr);
        EXPECT_EQ(OnDevice(6), 0x5A);
    }

    // At the end of the device the run is clipped.
    device->ClearCalls();
    {
        CBlockHandle handle;
        ASSERT_EQ(handle.GetAhead(volume, 30, 8), TARN_OK);
        ASSERT_EQ(device->calls.size(), 1u);
        EXPECT_EQ(device->calls[0].length, 2u * kBlock);
    }
    // A failing run read: the block alone is read again and given.
    device->ClearCalls();
    device->failReadAt = 1;
    {
        CBlockHandle handle;
        ASSERT_EQ(handle.GetAhead(volume, 20, 8), TARN_OK);
        EXPECT_EQ(handle.GetData()[0], OnDevice(20));
        EXPECT_EQ(device->Reads(), 2u);
        EXPECT_EQ(Cached(21), nullptr);
    }
    // No memory for the run's buffer: the block alone.
    device->ClearCalls();
    host.memory.FailAllocation(1);
    {
        CBlockHandle handle;
        ASSERT_EQ(handle.GetAhead(volume, 12, 8), TARN_OK);
        EXPECT_EQ(handle.GetData()[0], OnDevice(12));
        ASSERT_EQ(device->calls.size(), 1u);
        EXPECT_EQ(device->calls[0].length, kBlock);
    }
    host.memory.FailAllocation(0);
    // A hit reads nothing.
    device->ClearCalls();
    {
        CBlockHandle handle;
        ASSERT_EQ(handle.GetAhead(volume, 12, 8), TARN_OK);
        EXPECT_EQ(handle.GetData()[0], OnDevice(12));
        EXPECT_EQ(device->Reads(), 0u);
    }
    CBlockHandle outside;
    EXPECT_EQ(outside.GetAhead(volume, 32, 8), TARN_ERR_BAD_PARAMS);
}

// A look at a block keeps nothing in the cache, prefers a cached copy, reads its window
// once, and never shows what a later write replaced, whichever way the write went.
TEST_F(BlockCacheTest, PeekSeesTheNewestDataAndCachesNothing) {
    Make(32, kBlock, 2);
    device->ClearCalls();
    const u8* data = nullptr;
    ASSERT_EQ(volume->PeekBlock(2, 8, &data), TARN_OK);
    EXPECT_EQ(data[0], OnDevice(2));
    for (u64 b = 3; b < 10; ++b) {
        ASSERT_EQ(volume->PeekBlock(b, 8, &data), TARN_OK);
        EXPECT_EQ(data[0], OnDevice(b));
    }
    EXPECT_EQ(device->Reads(), 1u);
    EXPECT_EQ(volume->GetBlockCache()->GetCount(), 0u);

    // A direct write inside the window.
    std::vector<u8> fresh(kBlock, 0x11);
    ASSERT_EQ(volume->WriteBlocks(4, fresh.data(), 1), TARN_OK);
    ASSERT_EQ(volume->PeekBlock(4, 8, &data), TARN_OK);
    EXPECT_EQ(data[0], 0x11);
    // A cached dirty copy wins over the device; its write-back on eviction (limit 2)
    // reaches later looks too.
    Touch(5, true, 0x22);
    ASSERT_EQ(volume->PeekBlock(5, 8, &data), TARN_OK);
    EXPECT_EQ(data[0], 0x22);
    ASSERT_EQ(volume->PeekBlock(6, 8, &data), TARN_OK);  // the window again
    Touch(20, false);
    Touch(21, false);  // evicts block 5, written back
    EXPECT_EQ(Cached(5), nullptr);
    ASSERT_EQ(volume->PeekBlock(5, 8, &data), TARN_OK);
    EXPECT_EQ(data[0], 0x22);

    // A failing run read falls back to the block; past the device nothing is read.
    device->ClearCalls();
    device->failReadAt = 1;
    ASSERT_EQ(volume->PeekBlock(24, 8, &data), TARN_OK);
    EXPECT_EQ(data[0], OnDevice(24));
    EXPECT_EQ(device->Reads(), 2u);
    EXPECT_EQ(volume->PeekBlock(32, 8, &data), TARN_ERR_BAD_PARAMS);
    ASSERT_EQ(volume->PeekBlock(31, 8, &data), TARN_OK);
    EXPECT_EQ(data[0], OnDevice(31));
}

// A block that a look has just read comes into the cache from the window, without a
// second device read; once a write went past the window (a bypass that drops the disk
// copies), the block is read from the device again.
TEST_F(BlockCacheTest, GetTakesALookedAtBlockFromTheWindow) {
    Make(32, kBlock, 8);
    device->ClearCalls();
    const u8* data = nullptr;
    ASSERT_EQ(volume->PeekBlock(2, 8, &data), TARN_OK);
    EXPECT_EQ(device->Reads(), 1u);
    {
        CBlockHandle handle;
        ASSERT_EQ(handle.Get(volume, 3, false), TARN_OK);
        EXPECT_EQ(handle.GetData()[0], OnDevice(3));
        // A read of one block takes it from the window too; a run ahead still reads the
        // device, so the cache holds what it held before.
        CBlockHandle ahead;
        ASSERT_EQ(ahead.GetAhead(volume, 5, 1), TARN_OK);
        EXPECT_EQ(ahead.GetData()[0], OnDevice(5));
    }
    EXPECT_EQ(device->Reads(), 1u);
    EXPECT_NE(Cached(3), nullptr);
    EXPECT_EQ(Cached(4), nullptr);  // nothing but the block asked for joins the cache

    // Written behind the volume's back: the copies are dropped, and the device is read.
    device->data[6 * kBlock] = 0x5A;
    volume->DropCopies();
    {
        CBlockHandle handle;
        ASSERT_EQ(handle.Get(volume, 6, false), TARN_OK);
        EXPECT_EQ(handle.GetData()[0], 0x5A);
    }
    EXPECT_EQ(device->Reads(), 2u);
    // A new block takes nothing from the window.
    ASSERT_EQ(volume->PeekBlock(10, 8, &data), TARN_OK);
    CBlockHandle fresh;
    ASSERT_EQ(fresh.Get(volume, 11, true), TARN_OK);
    EXPECT_EQ(fresh.GetData()[0], 0);
}

// Every allocation of a small scenario fails once in turn: each run either completes or
// stops with TARN_ERR_NO_MEMORY, and gives every byte back.
TEST_F(BlockCacheTest, AllocationFailureAtEveryStep) {
    std::vector<u8> expected;
    for (u64 nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        MemoryDevice dev(64 * kBlock);
        host.memory.FailAllocation(nth);
        u64 before = host.memory.Allocations();
        bool failed = false;
        auto* vol = new (&host.memory) CacheVolume(&host.memory, &host.log, &dev, kBlock, 4);
        if (vol == nullptr) {
            failed = true;
        } else {
            u32 status = vol->Init(nullptr, nullptr, nullptr, nullptr, false, 0, 0);
            failed = status != TARN_OK;
            if (status != TARN_OK) {
                EXPECT_EQ(status, TARN_ERR_NO_MEMORY);
            }
            for (u64 b = 1; b <= 8 && !failed; ++b) {
                CBlockHandle handle;
                status = handle.Get(vol, b, b % 2 == 0);
                if (status != TARN_OK) {
                    EXPECT_EQ(status, TARN_ERR_NO_MEMORY);
                    failed = true;
                    break;
                }
                handle.GetData()[0] = static_cast<u8>(b);
                ASSERT_EQ(handle.SetDirty(), TARN_OK);
            }
            status = vol->Flush();
            EXPECT_EQ(status, TARN_OK);
            delete vol;
        }
        bool reached = host.memory.Allocations() - before >= nth;
        host.memory.FailAllocation(0);
        EXPECT_EQ(host.memory.Outstanding(), 0u);
        if (!reached) {
            EXPECT_FALSE(failed);
            for (u64 b = 1; b <= 8; ++b) EXPECT_EQ(dev.data[b * kBlock], static_cast<u8>(b));
            break;
        }
        if (!failed) {
            // The failure hit a bounce buffer: the data went out block by block.
            for (u64 b = 1; b <= 8; ++b) EXPECT_EQ(dev.data[b * kBlock], static_cast<u8>(b));
        }
    }
}

}  // namespace

namespace {

// Cached inodes: flushed by the superblock's flush (their failures returned after the
// pass), released one reference at a time, deleted with their volume whatever their
// references.
TEST_F(BlockCacheTest, InodeCacheFlushReleaseAndTeardown) {
    Make(16);
    int destroyed = 0;
    auto* a = new (&host.memory) enginetest::FakeInode(&host.memory, volume, 12, &destroyed);
    auto* b = new (&host.memory) enginetest::FakeInode(&host.memory, volume, 13, &destroyed);
    ASSERT_EQ(volume->GetInodeCache()->Append(a), TARN_OK);
    ASSERT_EQ(volume->GetInodeCache()->Append(b), TARN_OK);
    a->flushStatus = TARN_ERR_WRITE_FAILED;
    EXPECT_EQ(volume->Flush(), TARN_ERR_WRITE_FAILED);
    EXPECT_EQ(a->flushes, 1);
    EXPECT_EQ(b->flushes, 1);  // the pass went on
    a->flushStatus = TARN_OK;

    // The last release removes the inode from the cache, and only that object.
    a->AddRef();
    a->Release();
    EXPECT_EQ(destroyed, 0);
    a->Release();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(volume->GetInodeCache()->GetCount(), 1u);

    // b keeps its reference; the volume's teardown flushes and deletes it.
    delete volume;
    volume = nullptr;
    EXPECT_EQ(destroyed, 2);
}

}  // namespace

// The sorted object cache: find with neighbours and memo, append and insert rules,
// removal, growth, and allocation failures.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/host.h"
#include "ledra2/objectcache.h"

namespace {

// Exercises a cache that keeps pointers to objects sorted by id. Find yields a position and the
// object there, which is the match or the next larger neighbour, and InsertAt takes that position
// to keep the order. The fixture owns the objects and the cache only refers to them, so a test may
// remove one and still use it. Ids reads the whole order back after a change.
struct Item final : TARN::ICacheable {
    explicit Item(u64 id) : id(id) {}
    u64 GetId() override { return id; }
    u64 id;
};

class ObjectCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        cache = TARN::CObjectCache::Create(&host.memory, &host.log);
        ASSERT_NE(cache, nullptr);
    }
    // Runs before the fixture's members are destroyed, so the items and the host are still alive
    // while the cache is torn down.
    void TearDown() override {
        TARN::CObjectCache::Destroy(cache);
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }
    // Items stay in creation order, so a test can reach the first one made as items[0]. Each has
    // its own allocation, so its address holds when the vector grows.
    Item* Make(u64 id) {
        items.push_back(std::make_unique<Item>(id));
        return items.back().get();
    }
    std::vector<u64> Ids() {
        std::vector<u64> ids;
        for (u32 i = 0; i < cache->GetCount(); ++i) ids.push_back(cache->At(i)->GetId());
        return ids;
    }
    host::CHost host;
    TARN::CObjectCache* cache = nullptr;
    std::vector<std::unique_ptr<Item>> items;
};

TEST_F(ObjectCacheTest, EmptyFindThenAppend) {
    // Starts as a non-null value so that the check below proves Find itself clears it on a miss.
    TARN::ICacheable* found = reinterpret_cast<TARN::ICacheable*>(1);
    EXPECT_EQ(cache->Find(42, &found), TARN::CObjectCache::kNoIndex);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(cache->Append(Make(42)), TARN_OK);
    EXPECT_EQ(cache->Find(42, &found), 0u);
    EXPECT_EQ(found->GetId(), 42u);
}

// Append only accepts an id strictly above the last one, so a duplicate is refused just like a
// smaller id, and a refusal leaves the contents as they were.
TEST_F(ObjectCacheTest, AppendRefusesIdNotAboveLast) {
    ASSERT_EQ(cache->Append(Make(10)), TARN_OK);
    EXPECT_EQ(cache->Append(Make(10)), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(cache->Append(Make(5)), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(cache->Append(nullptr), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(Ids(), std::vector<u64>({10}));
}

TEST_F(ObjectCacheTest, FindBetweenReturnsLargerNeighbourAndInsertKeepsOrder) {
    for (u64 id : {10, 20, 30, 40}) ASSERT_EQ(cache->Append(Make(id)), TARN_OK);
    TARN::ICacheable* found = nullptr;
    u32 index = cache->Find(25, &found);
    EXPECT_EQ(index, 2u);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetId(), 30u);
    ASSERT_EQ(cache->InsertAt(Make(25), index), TARN_OK);
    EXPECT_EQ(Ids(), std::vector<u64>({10, 20, 25, 30, 40}));
    // Above every id: no neighbour.
    EXPECT_EQ(cache->Find(41, &found), TARN::CObjectCache::kNoIndex);
    EXPECT_EQ(found, nullptr);
    // Below every id: the first entry is the neighbour.
    EXPECT_EQ(cache->Find(1, &found), 0u);
    EXPECT_EQ(found->GetId(), 10u);
}

TEST_F(ObjectCacheTest, InsertRefusesBadIndexAndStalePosition) {
    for (u64 id : {10, 20, 30}) ASSERT_EQ(cache->Append(Make(id)), TARN_OK);
    // With three entries the valid positions are 0 to 3, so 4 is out of range.
    EXPECT_EQ(cache->InsertAt(Make(15), 4), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(cache->InsertAt(nullptr, 0), TARN_ERR_BAD_PARAMS);
    // Position 0 would put 25 before 10, so the position is checked against the order and not just
    // the range.
    EXPECT_EQ(cache->InsertAt(Make(25), 0), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(cache->InsertAt(Make(35), 3), TARN_OK);  // index == count appends
    EXPECT_EQ(Ids(), std::vector<u64>({10, 20, 30, 35}));
}

TEST_F(ObjectCacheTest, LastHitFollowsInsertAndRemove) {
    for (u64 id : {10, 20, 30, 40}) ASSERT_EQ(cache->Append(Make(id)), TARN_OK);
    TARN::ICacheable* found = nullptr;
    ASSERT_EQ(cache->Find(30, &found), 2u);  // last hit: 30 at 2
    u32 index = cache->Find(15, &found);     // neighbour 20 at 1 becomes the last hit
    ASSERT_EQ(index, 1u);
    ASSERT_EQ(cache->InsertAt(Make(15), index), TARN_OK);
    // Inserting 15 at 1 pushed 20 from 1 to 2. A remembered position left at 1 would now point at
    // 15.
    EXPECT_EQ(cache->Find(20, &found), 2u);
    EXPECT_EQ(found->GetId(), 20u);
    cache->Remove(items[0].get());  // 10
    // Taking out 10, below the remembered entry, shifts 20 back from 2 to 1.
    EXPECT_EQ(cache->Find(20, &found), 1u);
    Item* twenty = items[1].get();
    // Now the remembered entry itself goes, and the next Find must not return it.
    cache->Remove(twenty);
    EXPECT_EQ(Ids(), std::vector<u64>({15, 30, 40}));
    EXPECT_EQ(cache->Find(20, &found), 1u);  // neighbour 30 now
    EXPECT_EQ(found->GetId(), 30u);
    Item stranger(99);
    cache->Remove(&stranger);  // a miss changes nothing
    EXPECT_EQ(cache->GetCount(), 3u);
}

TEST_F(ObjectCacheTest, GrowsPast256KeepingOrder) {
    // Inserted in reverse so that every insertion moves the tail.
    ASSERT_EQ(cache->Append(Make(100000)), TARN_OK);
    // Each id is below all those present, so Find gives position 0 and every insertion shifts the
    // whole array.
    for (u64 id = 300; id >= 1; --id) {
        TARN::ICacheable* found = nullptr;
        u32 index = cache->Find(id, &found);
        ASSERT_NE(found, nullptr);
        ASSERT_EQ(cache->InsertAt(Make(id), index), TARN_OK) << id;
    }
    // 301 entries exceed the first 256 slots, so the capacity has doubled once.
    EXPECT_EQ(cache->GetCapacity(), 512u);
    std::vector<u64> ids = Ids();
    ASSERT_EQ(ids.size(), 301u);
    for (size_t i = 0; i < 300; ++i) EXPECT_EQ(ids[i], i + 1);
}

TEST_F(ObjectCacheTest, FailedGrowKeepsTheOldArray) {
    for (u64 id = 1; id <= 256; ++id) ASSERT_EQ(cache->Append(Make(id)), TARN_OK);
    // Growth must fail as a whole whether the first or the second allocation is refused, leaving
    // count and capacity at 256.
    for (u64 nth : {1, 2}) {
        host.memory.FailAllocation(nth);
        EXPECT_EQ(cache->Append(Make(1000)), TARN_ERR_NO_MEMORY);
        EXPECT_EQ(cache->GetCapacity(), 256u);
        EXPECT_EQ(cache->GetCount(), 256u);
    }
    // Zero turns the forced failure off, and the same append then succeeds, so the failed attempts
    // did no lasting harm.
    host.memory.FailAllocation(0);
    EXPECT_EQ(cache->Append(Make(1000)), TARN_OK);
    EXPECT_EQ(cache->GetCapacity(), 512u);
    EXPECT_EQ(cache->At(255)->GetId(), 256u);
}

TEST(ObjectCacheCreate, FailsCleanlyWithoutMemory) {
    host::CHost host;
    // When the second allocation fails, the first has already been made and must be given back
    // before Create returns null.
    for (u64 nth : {1, 2}) {
        host.memory.FailAllocation(nth);
        EXPECT_EQ(TARN::CObjectCache::Create(&host.memory, &host.log), nullptr);
        EXPECT_EQ(host.memory.Outstanding(), 0u);
    }
}

}  // namespace

namespace {

// Both objects carry id 7, so matching by id finds the position but the pointer decides whether
// the entry goes.
TEST_F(ObjectCacheTest, RemoveTakesOutOnlyTheSameObject) {
    Item* first = Make(7);
    ASSERT_EQ(cache->Append(first), TARN_OK);
    // A stale object that carries the same id is not in the cache: nothing is removed.
    Item* stale = Make(7);
    cache->Remove(stale);
    EXPECT_EQ(Ids(), std::vector<u64>({7}));
    cache->Remove(first);
    EXPECT_EQ(cache->GetCount(), 0u);
}

}  // namespace

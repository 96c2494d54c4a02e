// What a stat storm costs the device: the open, query and close of every name of a big
// folder, in an order that lands all over the inode tables (as a listing in hash order
// does), reads each table block once while the cache holds them, and nothing the second
// time, whatever share of the cache the looks at records already hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dirvolume.h"

namespace {

using namespace dirtest;

TEST(LookupReads, AStatOfEveryNameReadsEachTableBlockOnce) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    constexpr int kFiles = 2000;
    support::TempDir dir;
    support::TempDir source;
    ::mkdir(source.File("d").c_str(), 0755);
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) {
        names.push_back("f" + std::to_string(i));
        support::WriteFile(source.File("d/" + names.back()), "");
    }
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 32ull << 20);
    support::Mke2fs(image, {"-t", "ext4", "-b", "4096", "-I", "256", "-d", source.path()});

    DirVolume volume;
    ASSERT_EQ(volume.Mount(image, true), TARN_OK);
    // 126 table blocks hold the records: the cache keeps them all, but they are far more
    // than the share (a quarter of it) beyond which a look at a record keeps nothing.
    volume.Super()->SetReleasedLimit(200);
    Opened<TARN::CDir> d;
    ASSERT_EQ(volume.Root()->OpenDir(TARN_STR_UTF8, "d", 1, d.Out()), TARN_OK);
    std::mt19937 random(47);
    std::shuffle(names.begin(), names.end(), random);

    auto statAll = [&](std::set<u64>* tableBlocks) {
        for (const std::string& name : names) {
            TARN::CFSObject* object = nullptr;
            TARN::ObjectInfo info{};
            ASSERT_EQ(d->Open(TARN_STR_UTF8, name.data(), static_cast<u32>(name.size()), &object, &info), TARN_OK)
                << name;
            TARN::ObjectInfo again{};
            EXPECT_EQ(object->GetObjectInfo(&again), TARN_OK);
            EXPECT_EQ(again.Id, info.Id);
            EXPECT_EQ(object->Flush(1), TARN_OK);
            if (tableBlocks != nullptr) tableBlocks->insert((info.Id - 1) * 256 / 4096);
        }
    };
    volume.device->ResetCounters();
    std::set<u64> tableBlocks;
    statAll(&tableBlocks);
    u64 dirBlocks = 0;
    {
        TARN::ObjectInfo info{};
        ASSERT_EQ(d->GetObjectInfo(&info), TARN_OK);
        dirBlocks = (info.Size + 4095) / 4096;
    }
    ASSERT_GE(tableBlocks.size(), 120u);
    // Before, a record whose block the cache did not hold was read twice (by the look that
    // fills the information, then by the open's load), for every block past the share:
    // 176 reads here. Now the load takes the block from the look's window.
    EXPECT_LE(volume.device->Counters().reads, tableBlocks.size() + dirBlocks + 2);

    volume.device->ResetCounters();
    statAll(nullptr);
    EXPECT_EQ(volume.device->Counters().reads, 0u);
}

}  // namespace

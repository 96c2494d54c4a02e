// A journal that needs recovery, through the volume object's Init: with replay forbidden
// the volume is refused with the replay-required flag and nothing is written; allowed, the
// log is replayed, the counts are recounted and the flushed volume is clean.
#include <gtest/gtest.h>

#include <string>

#include "journal_fixture.h"
#include "ledra2/ledra2.h"

namespace {

using TARN::Ledra2::CLedraFileSystem;

// Builds, for each block size, an image whose journal holds one logged block, and lets e2fsck
// repair a copy of it as the reference. The image itself is then mounted twice through Init, first
// refusing replay and then allowing it. The second mount depends on the first leaving the log in
// place, and the final image is compared with the reference.
TEST(JournalVolume, ReplayForbiddenRefusesTheVolumeAllowedReplaysIt) {
    LEDRA_REQUIRE_TOOL("debugfs");
    LEDRA_REQUIRE_TOOL("e2fsck");
    for (const char* blockSize : {"1024", "4096"}) {
        support::TempDir dir;
        std::string image = dir.File("fs.img");
        support::MustRun({"truncate", "-s", "16M", image});
        support::Mke2fs(image, {"-t", "ext4", "-b", blockSize});
        u64 bs = std::stoull(blockSize);
        // With 1024-byte blocks this is 16384 - 8 = 16376, with 4096-byte blocks 4096 - 8 = 4088.
        u64 target = 16 * 1024 * 1024 / bs - 8;  // a free block near the end
        std::string data = support::Pattern(bs, 3);
        support::WriteFile(dir.File("d"), data);
        support::DebugfsWrite(image, "jo\njw -b " + std::to_string(target) + " " + dir.File("d") + "\njc\n");
        std::string before = support::ReadFile(image);
        // The superblock starts at byte 1024 whatever the block size. Without the recover flag
        // there would be nothing to replay and both mounts would prove nothing.
        ASSERT_TRUE(TARN::LoadLe32(before.data() + 1024 + journaltest::kSbIncompat) & journaltest::kIncompatRecover);
        std::string oracle = dir.File("oracle.img");
        journaltest::CopyImage(image, oracle);
        support::Run({"e2fsck", "-fy", oracle}, {"E2FSPROGS_FAKE_TIME=1700000000"});

        // The refusing pass must come first, since the replaying pass uses up the log.
        for (u32 options : {static_cast<u32>(TARN::TARN_MOUNT_NO_REPLAY), 0u}) {
            host::CHost host;
            host.log.SetMask(TARN_LOG_ERROR);
            host.time.SetFixed(1700000100);
            std::string error;
            host::CFileDevice* device = host::CFileDevice::Open(image, {}, &error);
            ASSERT_NE(device, nullptr) << error;
            auto* fs = new (&host.memory, TARN_ALLOC_ZERO)
                CLedraFileSystem(&host.memory, &host.strings, &host.time, &host.log);
            ASSERT_NE(fs, nullptr);
            api::IDeviceRWBlock* devices[] = {device};
            u32 outFlags = 0;
            u32 status = fs->Init(devices, 1, options, &outFlags);
            if (options != 0) {
                EXPECT_EQ(status, 0xA0001006u) << blockSize;
                EXPECT_EQ(outFlags, 0x400000u) << blockSize;
                EXPECT_EQ(fs->GetRoot(), nullptr);
            } else {
                EXPECT_EQ(status, TARN_OK) << blockSize;
                EXPECT_EQ(outFlags, 0u);
                EXPECT_FALSE(fs->IsReadOnly());
                EXPECT_EQ(fs->Flush(1), TARN_OK);
            }
            // The volume goes before the device it was given, and only after both are gone can the
            // count of outstanding allocations be zero.
            fs->Destroy();
            device->Release();
            EXPECT_EQ(host.memory.Outstanding(), 0u);
            if (options != 0) {
                EXPECT_TRUE(support::ReadFile(image) == before) << "written with replay forbidden";
            }
        }
        // The pattern was written to the journal only, so finding it at its home block proves the
        // replay copied it there.
        EXPECT_TRUE(journaltest::ReadRange(image, target * bs, bs) == data);
        support::ExpectFsckClean(image);
        for (const char* field : {"Free blocks", "Free inodes", "Filesystem features"})
            EXPECT_EQ(support::DumpeField(image, field), support::DumpeField(oracle, field)) << field;
    }
}

}  // namespace

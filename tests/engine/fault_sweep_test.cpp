// Sweeps over failure points: every memory allocation from the nth on failing during a
// directory change, and device writes failing while a file's blocks are written. After
// each attempt the volume is flushed and e2fsck must find it clean; what the attempt left
// is all or nothing, and data it did not write never shows what the disk held before.
#include <gtest/gtest.h>

#include <string>

#include "dirvolume.h"

namespace {

using dirtest::DirVolume;

// The target of a symbolic link as the engine reads it; empty when there is none.
std::string LinkTarget(DirVolume& volume, const char* name) {
    std::string buffer(4096, '\0');
    u32 length = 0;
    u32 status = volume.Root()->ReadLinkByName(TARN_STR_UTF8, name, static_cast<u32>(std::strlen(name)),
                                               buffer.data(), static_cast<u32>(buffer.size()), &length);
    if (status != TARN_OK) return {};
    buffer.resize(length);
    return buffer;
}

TEST(AllocationFailure, SlowSymlinkCreateIsAllOrNothing) {
    LEDRA_REQUIRE_TOOL("e2fsck");
    support::TempDir dir;
    std::string pristine = dir.File("pristine.img");
    support::MakeImage(pristine, 8 << 20);
    support::Mke2fs(pristine, {"-t", "ext4", "-b", "1024"});
    const std::string bytes = support::ReadFile(pristine);
    std::string image = dir.File("fs.img");
    std::string target(700, 't');
    bool created = false;
    for (u64 n = 1; n < 200 && !created; ++n) {
        SCOPED_TRACE("allocations failing from " + std::to_string(n));
        support::WriteFile(image, bytes);
        u32 status = TARN_OK;
        {
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image), TARN_OK);
            volume.host.memory.FailFrom(n);
            status = volume.Root()->CreateSymlink(TARN_STR_UTF8, "link", 4, target.c_str(),
                                                  static_cast<u32>(target.size()), nullptr);
            volume.host.memory.FailFrom(0);
            EXPECT_TRUE(status == TARN_OK || status == TARN_ERR_NO_MEMORY) << TARN::StatusName(status);
            created = status == TARN_OK;
        }
        support::ExpectFsckClean(image);
        {
            // A failed creation leaves no name; a successful one the whole target.
            DirVolume volume;
            ASSERT_EQ(volume.Mount(image, true), TARN_OK);
            EXPECT_EQ(LinkTarget(volume, "link"), created ? target : std::string());
        }
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_TRUE(created);
}

}  // namespace

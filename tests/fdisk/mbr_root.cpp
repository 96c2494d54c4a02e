// MBR trees on loop devices: 512- and 4096-byte logical sectors, made by sfdisk on the
// device itself.
#include <gtest/gtest.h>

#include "mbr_layout.h"

namespace {

class MbrLoop : public ::testing::TestWithParam<u32> {};

TEST_P(MbrLoop, TreeOfTheDeviceFollowsTheTable) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("sfdisk");
    const u32 ss = GetParam();
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 64 * fdisktest::kMiB * (ss / 512));
    support::LoopDevice loop(image, ss);
    ASSERT_TRUE(loop.ok());
    fdisktest::Sfdisk(loop.path(), fdisktest::LayoutScript(ss));
    fdisktest::CheckLayoutTree(loop.path(), ss, 0);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, MbrLoop, ::testing::Values(512u, 4096u));

}  // namespace

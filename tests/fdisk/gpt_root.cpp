// GPT trees on loop devices with 512- and 4096-byte logical sectors, made by sgdisk on the
// device itself.
#include <gtest/gtest.h>

#include "gpt_layout.h"

namespace {

class GptLoop : public ::testing::TestWithParam<u32> {};

TEST_P(GptLoop, TreeOfTheDeviceEqualsSgdisk) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 64u << 20);
    support::LoopDevice loop(image, GetParam());
    ASSERT_TRUE(loop.ok());
    fdisktest::MakeGpt(loop.path());
    fdisktest::CheckGptTree(loop.path(), 0);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, GptLoop, ::testing::Values(512u, 4096u));

}  // namespace

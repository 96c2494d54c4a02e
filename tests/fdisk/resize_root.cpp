// Resizes on loop devices with 512- and 4096-byte logical sectors: extents rounded to
// the device's sectors, tables that sfdisk and sgdisk read on the device itself.
#include <gtest/gtest.h>

#include "edit_fixture.h"
#include "gpt_layout.h"
#include "mbr_layout.h"

namespace {

using fdisktest::Control;
using fdisktest::Item;
using fdisktest::kMiB;
using fdisktest::Library;

Item At(const std::vector<Item>& items, u64 start) {
    for (const Item& i : items)
        if (!i.free && i.start == start) return i;
    ADD_FAILURE() << "no partition at " << start;
    return {};
}

class ResizeLoop : public ::testing::TestWithParam<u32> {};

TEST_P(ResizeLoop, MbrExtentsFollowTheSectorSize) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("sfdisk");
    const u32 ss = GetParam();
    const u64 unit = kMiB * (ss / 512);  // the layout's MiB at this sector size
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 64 * unit);
    support::LoopDevice loop(image, ss);
    ASSERT_TRUE(loop.ok());
    fdisktest::Sfdisk(loop.path(), fdisktest::LayoutScript(ss));
    Library lib({loop.path()}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    // A length past a sector boundary ends at the next one; a grow to one ends at the one
    // before.
    u8 in[16];
    TARN::StoreLe64(in, 0);
    TARN::StoreLe64(in + 8, 15 * unit + 100);
    ASSERT_EQ(Control(At(items, unit).item, FDISK_IOCTL_RESIZE_AND_MOVE, in, 16), 0u);
    TARN::StoreLe64(in, 8 * unit + 100);
    ASSERT_EQ(Control(At(items, 22 * unit).item, FDISK_IOCTL_GROW, in, 8), 0u);
    fdisktest::ExpectSfdiskClean(loop.path());
    std::vector<fdisktest::SfdiskPart> dump = fdisktest::SfdiskDump(loop.path());
    ASSERT_EQ(dump.size(), 4u);
    EXPECT_EQ(dump[0].start * ss, unit);
    EXPECT_EQ(dump[0].size * ss, 15 * unit + ss);
    EXPECT_EQ(dump[2].start * ss, 22 * unit);
    EXPECT_EQ(dump[2].size * ss, 8 * unit);
    EXPECT_EQ(fdisktest::TreeText(lib.Partitions()), fdisktest::FreshTree(loop.path()));
}

TEST_P(ResizeLoop, GptExtentsFollowTheSectorSize) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("sgdisk");
    const u32 ss = GetParam();
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 64 * kMiB);
    support::LoopDevice loop(image, ss);
    ASSERT_TRUE(loop.ok());
    fdisktest::MakeGpt(loop.path());
    Library lib({loop.path()}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    u8 in[16];
    TARN::StoreLe64(in, static_cast<u64>(-static_cast<i64>(4 * kMiB) + 1));
    TARN::StoreLe64(in + 8, 10 * kMiB);
    ASSERT_EQ(Control(At(items, 24 * kMiB).item, FDISK_IOCTL_RESIZE_AND_MOVE, in, 16), 0u);
    fdisktest::ExpectSgdiskClean(loop.path());
    std::string info = support::MustRun({"sgdisk", "-i", "6", loop.path()}).out;
    // The start rounded up to the sector after 20 MiB - 1 byte + 1.
    EXPECT_EQ(fdisktest::Field(info, "First sector: "), std::to_string((20 * kMiB) / ss + 1));
    EXPECT_EQ(fdisktest::Field(info, "Last sector: "), std::to_string((30 * kMiB) / ss));
    EXPECT_EQ(fdisktest::TreeText(lib.Partitions()), fdisktest::FreshTree(loop.path()));
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, ResizeLoop, ::testing::Values(512u, 4096u));

}  // namespace

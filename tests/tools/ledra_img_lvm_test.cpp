// ledra-img and LVM2: IMAGE[,IMAGE...]#VG/LV names a logical volume over the images, and
// the parts command lists the LVM2 items.
#include <gtest/gtest.h>

#include <cstring>

#include "ledra-img/volume.h"
#include "support/lvmimage.h"
#include "support/support.h"

namespace {

// Builds two LVM2 physical volumes as image files and checks that ledra-img opens, reads, writes
// and lists what lies on them. MakePvs gives each image a label, the group's metadata and a data
// area of one repeated byte, so a byte read through a logical volume tells which disk it came
// from. The tests then either open the volume in process, through ParseVolumeName, COpenVolume and
// its block device, or run the built tool on the images. Those working in process end by checking
// that the host has no memory outstanding, which has to come after each COpenVolume has left its
// scope.
constexpr u64 kPvSize = 4 << 20;

// Turns the dashed form of an LVM id into its 32 plain characters, the form the label layout is
// given.
std::string RawId(const std::string& text) {
    std::string id;
    for (char c : text)
        if (c != '-') id += c;
    return id;
}

// Two PVs carrying the volume group of the LVM2 text fixture, with extents of
// extentSectors (64 KiB by default); each byte of a data area holds its disk number plus
// one.
std::vector<std::string> MakePvs(const support::TempDir& dir, u32 extentSectors = 128, u64 pvSize = kPvSize) {
    std::string text = support::ReadFile(std::string(LEDRA_SOURCE_DIR) + "/tests/fdisk/lvmtext/vg_full.txt");
    // 18 is the length of "extent_size = 8192". Extents of 8,192 sectors are 4 MiB each, and none
    // would fit into a 4 MiB image behind its first MiB. If the fixture lost this text, find would
    // return npos and replace would throw.
    text.replace(text.find("extent_size = 8192"), 18, "extent_size = " + std::to_string(extentSectors));
    // The order counts: the first id is pv0's in the metadata text and the second pv1's, as the
    // parts listing below shows.
    const char* ids[] = {"SM3AFy-Tgo1-hFIw-uSyR-gaE2-jS2b-UozvNy", "pUn2Gi-OfeK-rfei-miKh-Uxsy-PWV6-YoF8CQ"};
    std::vector<std::string> images;
    for (int i = 0; i < 2; ++i) {
        std::string image = dir.File("pv" + std::to_string(i) + ".img");
        support::MakeImage(image, pvSize);
        support::LvmPvLayout layout;
        layout.pvId = RawId(ids[i]);
        layout.deviceSize = pvSize;
        support::WriteLvmLabel(image, 0, layout);
        // The metadata area runs from 4,096 to 1 MiB, exactly where the data begins. Both images
        // carry the same text, so one of them alone can still describe the group.
        support::WriteLvmMetadata(image, 0, 4096, (1 << 20) - 4096, text);
        std::string data(pvSize - (1 << 20), static_cast<char>(i + 1));
        support::PatchFile(image, 1 << 20, data.data(), data.size());
        images.push_back(image);
    }
    return images;
}

TEST(LedraImgLvm, VolumeNameOpensTheLogicalVolume) {
    support::TempDir dir;
    std::vector<std::string> images = MakePvs(dir);
    host::CHost host;
    ledraimg::Options options;
    std::string error;
    ledraimg::VolumeName name;
    ASSERT_TRUE(ledraimg::ParseVolumeName(images[0] + "," + images[1] + "#vg0/lin", &name, &error)) << error;
    {
        ledraimg::COpenVolume volume;
        u32 status = 0;
        ASSERT_TRUE(volume.Open(options, name, host, &error, &status)) << error << " " << status;
        api::IDeviceRWBlock* block = volume.Block();
        // Two extents of 128 sectors: 2 * 128 * 512 = 131,072 bytes.
        EXPECT_EQ(block->GetSize(), 2u * 65536);
        // options.writable was not set, so the volume opens read-only and the Write below is
        // refused.
        EXPECT_TRUE(block->IsReadOnly());
        // lin's first extent lies on pv0, its second on pv1.
        u8 bytes[2] = {};
        // The last byte of the first 65,536-byte extent, so a read of two bytes crosses from one
        // disk to the other.
        u64 at = 65535;
        ASSERT_EQ(block->Read(&at, bytes, 2, 0), TARN_OK);
        EXPECT_EQ(bytes[0], 1);
        EXPECT_EQ(bytes[1], 2);
        EXPECT_EQ(block->Write(&at, bytes, 2, 0), TARN_ERR_READ_ONLY);
    }
    const struct {
        std::string volume;
        const char* error;
    } bad[] = {
        {"#vg9/lin", "no volume group vg9"},
        {"#vg0/none", "no logical volume vg0/none"},
        {"#vg0/mir_mimage_0", "no logical volume vg0/mir_mimage_0"},  // hidden
    };
    for (const auto& c : bad) {
        // These names are well formed and parse; it is Open that finds no such group or visible
        // volume.
        ASSERT_TRUE(ledraimg::ParseVolumeName(images[0] + "," + images[1] + c.volume, &name, &error));
        ledraimg::COpenVolume volume;
        u32 status = 0;
        EXPECT_FALSE(volume.Open(options, name, host, &error, &status)) << c.volume;
        EXPECT_EQ(error, c.error);
    }
    // With one PV missing the mirror still reads from its second image.
    ASSERT_TRUE(ledraimg::ParseVolumeName(images[1] + "#vg0/mir", &name, &error));
    {
        ledraimg::COpenVolume volume;
        u32 status = 0;
        ASSERT_TRUE(volume.Open(options, name, host, &error, &status)) << error;
        u8 byte = 0;
        u64 at = 0;
        ASSERT_EQ(volume.Block()->Read(&at, &byte, 1, 0), TARN_OK);
        // 2 is the fill of pv1, the only image given.
        EXPECT_EQ(byte, 2);
    }
    EXPECT_EQ(host.memory.Outstanding(), 0u);
}

// The file commands over a logical volume's root: lin's two 1 MiB extents lie on both PVs,
// so the file system spans them.
TEST(LedraImgLvm, FilesOnALogicalVolume) {
    support::TempDir dir;
    // Extents of 2,048 sectors are 1 MiB. Behind its first MiB each image has room for 16 of them,
    // enough for the group's extents 9 to 14 on pv1.
    std::vector<std::string> images = MakePvs(dir, 2048, 17 << 20);
    std::string fs = dir.File("fs.img");
    // Has to match lin's size of two 1 MiB extents, because transfer asserts that data and volume
    // are equally long.
    support::MakeImage(fs, 2 << 20);
    support::Mke2fs(fs, {"-t", "ext4", "-b", "1024"});
    const std::string hello = "hello from a logical volume\n";
    support::WriteFile(dir.File("hello"), hello);
    support::DebugfsWrite(fs, "mkdir docs\nwrite " + dir.File("hello") + " docs/hello\n");
    std::string name = images[0] + "," + images[1] + "#vg0/lin";
    host::CHost host;
    // The LV's whole bytes: written from data, or read into *data.
    auto transfer = [&](bool write, std::string* data) {
        ledraimg::Options options;
        options.writable = write;
        ledraimg::VolumeName volumeName;
        std::string error;
        ASSERT_TRUE(ledraimg::ParseVolumeName(name, &volumeName, &error)) << error;
        ledraimg::COpenVolume volume;
        u32 status = 0;
        ASSERT_TRUE(volume.Open(options, volumeName, host, &error, &status)) << error << " " << status;
        api::IDeviceRWBlock* block = volume.Block();
        // A read takes its size from the volume. For a write the data must already have that size,
        // which the next line checks.
        if (!write) data->assign(block->GetSize(), '\0');
        ASSERT_EQ(block->GetSize(), data->size());
        u64 at = 0;
        u32 length = static_cast<u32>(data->size());
        ASSERT_EQ(write ? block->Write(&at, data->data(), length, 0) : block->Read(&at, data->data(), length, 0),
                  TARN_OK);
    };
    std::string bytes = support::ReadFile(fs);
    // transfer closes the volume before it returns, so the tool started below opens images that
    // already hold the file system.
    transfer(true, &bytes);
    std::string tool = support::BinPath("ledra-img");
    EXPECT_EQ(support::MustRun({tool, "ls", name, "/"}).out, "docs\nlost+found\n");
    EXPECT_EQ(support::MustRun({tool, "cat", name, "/docs/hello"}).out, hello);

    // A write through the LV reaches both PVs and leaves a file system e2fsck accepts.
    const std::string more = support::Pattern(900000, 3);
    support::WriteFile(dir.File("more"), more);
    support::MustRun({tool, "-w", "put", name, dir.File("more"), "/docs/more"});
    EXPECT_TRUE(support::MustRun({tool, "cat", name, "/docs/more"}).out == more);
    std::string back = dir.File("back.img");
    // On the PVs the file system lies in two separate pieces. Reading it through the LV joins them
    // into the single image that e2fsck and debugfs need.
    transfer(false, &bytes);
    support::WriteFile(back, bytes);
    support::ExpectFsckClean(back);
    EXPECT_TRUE(support::Debugfs(back, "cat /docs/more") == more);
    EXPECT_EQ(host.memory.Outstanding(), 0u);
}

TEST(LedraImgLvm, PartsListsTheLvmItems) {
    support::TempDir dir;
    std::vector<std::string> images = MakePvs(dir);
    // Here the images are separate arguments, not one name joined by commas.
    support::RunResult r = support::Run({support::BinPath("ledra-img"), "parts", images[0], images[1]});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Each text starts with a newline, so its indentation is checked from the start of the line.
    // Sectors follow from the 1 MiB data start at sector 2,048: extent 2 on pv0 begins at 2048 + 2
    // * 128 = 2304, and extent 9 on pv1 at 2048 + 9 * 128 = 3200, where six extents cover 768
    // sectors. The pv-size of 8,192 sectors is the 4 MiB image.
    for (const char* line : {
             "\n  lvm-group name=vg0 id=HSGi1u-hVr2-cQUm-V5mW-imE9-ccwl-i7rYnZ status=0x304\n",
             "\n    lv name=lin size=131072 status=0x10340 id=aaaaaa-bbbb-cccc-dddd-eeee-ffff-gggggg\n"
             "      segment type=striped start=0 extents=1 stripe-size=1\n"
             "        extents pv=pv0 first=2 count=1 disk=0 start-sector=2304 sectors=128\n"
             "          lvm-disk disk=0 pv-start=0 pv-size=8192 style=0 "
             "pv-id=SM3AFy-Tgo1-hFIw-uSyR-gaE2-jS2b-UozvNy\n",
             "\n    lv name=zer size=131072 status=0x10340 id=aaaaaa-bbbb-cccc-dddd-eeee-ffff-gggggm\n"
             "      segment type=zero start=0 extents=2 stripe-size=0\n",
             "\n    extents pv=pv1 first=9 count=6 disk=1 start-sector=3200 sectors=768\n"
             "      lvm-disk disk=1 pv-start=0 pv-size=8192 style=0 "
             "pv-id=pUn2Gi-OfeK-rfei-miKh-Uxsy-PWV6-YoF8CQ\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out;
}

}  // namespace

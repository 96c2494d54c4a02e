// The image host's device on real block devices: 4096-byte sectors and read-only loops.
#include <gtest/gtest.h>

#include <vector>

#include "host/host.h"
#include "support/support.h"

namespace {

// Opens a loop device with 4096-byte sectors and checks that size, sector size and bounds come
// from it. An offset equal to the size still allows a read of 0 bytes but not of 1.
TEST(HostDeviceRoot, BoundsOn4096ByteSectorLoop) {
    LEDRA_REQUIRE_ROOT();
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 64 * 4096);
    support::LoopDevice loop(image, 4096);
    ASSERT_TRUE(loop.ok());
    std::string error;
    host::CFileDevice* device = host::CFileDevice::Open(loop.path(), {}, &error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_EQ(device->GetSectorSize(), 4096u);
    EXPECT_EQ(device->GetSize(), 64u * 4096);
    u64 size = device->GetSize();
    std::vector<u8> buffer(8192, 0x3C);
    u64 last = size - 4096;
    EXPECT_EQ(device->Read(&size, buffer.data(), 0, 0), TARN_OK);
    EXPECT_EQ(device->Read(&size, buffer.data(), 1, 0), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(device->Write(&size, buffer.data(), 4096, 0), TARN_ERR_BAD_PARAMS);
    // The last sector starts at 63 * 4096 = 258048, so 8192 bytes from there would end one sector
    // beyond the size of 262144.
    EXPECT_EQ(device->Read(&last, buffer.data(), 8192, 0), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(device->Write(&last, buffer.data(), 4096, 0), TARN_OK);
    EXPECT_EQ(device->Flush(0), TARN_OK);
    // Starts as zeros, so the match with 0x3C below shows that the read delivered what was
    // written.
    std::vector<u8> back(4096);
    EXPECT_EQ(device->Read(&last, back.data(), 4096, 0), TARN_OK);
    EXPECT_EQ(back, std::vector<u8>(4096, 0x3C));
    device->Release();
}

TEST(HostDeviceRoot, ReadOnlyLoopReportsReadOnly) {
    LEDRA_REQUIRE_ROOT();
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 1 << 20);
    // The loop itself is read-only while the device is opened with default options, so IsReadOnly
    // must reflect the block device and not a flag from the caller.
    support::LoopDevice loop(image, 0, true);
    ASSERT_TRUE(loop.ok());
    std::string error;
    host::CFileDevice* device = host::CFileDevice::Open(loop.path(), {}, &error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_TRUE(device->IsReadOnly());
    u64 at = 0;
    u8 sector[512] = {};
    EXPECT_EQ(device->Write(&at, sector, 512, 0), TARN_ERR_READ_ONLY);
    EXPECT_EQ(device->Read(&at, sector, 512, 0), TARN_OK);
    device->Release();
}

}  // namespace

// CRC-32C and CRC-16: the standard check values, chaining, alignment, and the superblock
// checksum that mke2fs writes.
#include <gtest/gtest.h>

#include <vector>

#include "support/support.h"
#include "tarn/checksum.h"

namespace {

// Holds the checksum routines to fixed results, to a slow bit-at-a-time CRC-32C kept here, and to
// a superblock written by mke2fs. Neither routine inverts its result, so a returned value can be
// passed back in as the start for the bytes that follow.
const char kDigits[] = "123456789";

TEST(Checksum, CheckValues) {
    EXPECT_EQ(TARN::Crc32c(0xFFFFFFFF, kDigits, 9), 0x1CF96D7Cu);
    // The usual CRC-32C check value includes a final inversion, which Crc32c leaves to its caller:
    // ~0x1CF96D7C is 0xE3069283.
    EXPECT_EQ(~TARN::Crc32c(0xFFFFFFFF, kDigits, 9), 0xE3069283u);
    EXPECT_EQ(TARN::Crc16(0, kDigits, 9), 0xBB3D);
    EXPECT_EQ(TARN::Crc16(0xFFFF, kDigits, 9), 0x4B37);
}

TEST(Checksum, ZeroLengthReturnsStart) {
    EXPECT_EQ(TARN::Crc32c(0x12345678, kDigits, 0), 0x12345678u);
    EXPECT_EQ(TARN::Crc16(0xBEEF, kDigits, 0), 0xBEEF);
}

// Bytewise reference, to compare the sliced loop against at every alignment and length.
u32 BytewiseCrc32c(u32 crc, const u8* p, size_t n) {
    while (n--) {
        crc ^= *p++;
        // The register shifts right, lowest bit first, so the polynomial is the bit-reversed
        // Castagnoli form.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0u);
    }
    return crc;
}

TEST(Checksum, SlicedEqualsBytewiseAtEveryAlignment) {
    std::vector<u8> data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 131 + 7);
    // Starts 0 to 7 cover each offset within eight bytes; the furthest read ends at 7 + 255 = 262,
    // inside the 300 bytes.
    for (size_t start = 0; start < 8; ++start) {
        for (size_t length : {0, 1, 3, 7, 8, 9, 15, 16, 17, 63, 64, 255}) {
            EXPECT_EQ(TARN::Crc32c(0xFFFFFFFF, data.data() + start, static_cast<u32>(length)),
                      BytewiseCrc32c(0xFFFFFFFF, data.data() + start, length))
                << "start " << start << " length " << length;
        }
    }
}

TEST(Checksum, ChainingEqualsOneCall) {
    std::vector<u8> data(100, 0x5A);
    u32 whole = TARN::Crc32c(0xFFFFFFFF, data.data(), 100);
    // Splitting at 37 makes the second call start off an eight-byte boundary; 37 + 63 covers all
    // 100 bytes.
    u32 chained = TARN::Crc32c(TARN::Crc32c(0xFFFFFFFF, data.data(), 37), data.data() + 37, 63);
    EXPECT_EQ(whole, chained);
    u16 whole16 = TARN::Crc16(0xFFFF, data.data(), 100);
    EXPECT_EQ(whole16, TARN::Crc16(TARN::Crc16(0xFFFF, data.data(), 50), data.data() + 50, 50));
}

// The ext4 superblock checksum is CRC-32C from ~0 over the first 1020 bytes, stored as it
// comes; dumpe2fs prints it.
TEST(Checksum, SuperblockChecksumMatchesDumpe2fs) {
    LEDRA_REQUIRE_TOOL("mke2fs");
    LEDRA_REQUIRE_TOOL("dumpe2fs");
    support::TempDir dir;
    std::string image = dir.File("fs.img");
    support::MakeImage(image, 16 << 20);
    support::Mke2fs(image, {"-t", "ext4", "-O", "metadata_csum"});
    std::string bytes = support::ReadFile(image);
    ASSERT_GE(bytes.size(), 2048u);
    // The primary superblock starts at byte 1024 whatever the block size, hence the 2048 bytes
    // required above.
    const u8* sb = reinterpret_cast<const u8*>(bytes.data()) + 1024;
    u32 computed = TARN::Crc32c(0xFFFFFFFF, sb, 1020);
    // The stored value fills bytes 1020 to 1023, just outside the summed range.
    u32 stored = TARN::LoadLe32(sb + 1020);
    EXPECT_EQ(computed, stored);
    std::string printed = support::DumpeField(image, "Checksum");
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(std::stoul(printed, nullptr, 16), computed);
}

}  // namespace

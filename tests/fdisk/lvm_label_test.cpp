// The LVM2 label: checksum, identifiers, finding the label sector, and the checks of the
// PV header with its data and metadata area lists.
#include <cstring>

#include "lvm_fixture.h"
#include "lvmarea.h"
#include "support/lvmimage.h"

namespace {

using lvmtest::LvmTest;

// The label sector and metadata-area header lvm2 2.03 wrote for a fresh PV: their stored
// checksums are the oracle for LvmCrc.
void RealLabel(u8* sector) {
    std::memset(sector, 0, 512);
    std::memcpy(sector, "LABELONE", 8);
    sector[8] = 1;
    TARN::StoreLe32(sector + 16, 0xED55FB39);
    sector[20] = 0x20;
    std::memcpy(sector + 24, "LVM2 001SM3AFyTgo1hFIwuSyRgaE2jS2bUozvNy", 40);
    TARN::StoreLe64(sector + 0x40, 0x4000000);
    TARN::StoreLe64(sector + 0x48, 0x100000);
    TARN::StoreLe64(sector + 0x68, 0x1000);
    TARN::StoreLe64(sector + 0x70, 0xFF000);
    TARN::StoreLe32(sector + 0x88, 2);
    TARN::StoreLe32(sector + 0x8C, 1);
}

TEST(LvmCrc, EmptyInputAndLvm2Sectors) {
    EXPECT_EQ(fdisk::LvmCrc(nullptr, 0), 0xF597A6CFu);
    u8 label[512];
    RealLabel(label);
    EXPECT_EQ(fdisk::LvmCrc(label + 20, 492), 0xED55FB39u);
    u8 mda[512] = {};
    TARN::StoreLe32(mda, 0xDCF13CB5);
    std::memcpy(mda + 4, " LVM2 x[5A%r0N*>", 16);
    TARN::StoreLe32(mda + 20, 1);
    TARN::StoreLe64(mda + 24, 0x1000);
    TARN::StoreLe64(mda + 32, 0xFF000);
    TARN::StoreLe64(mda + 40, 0x600);
    TARN::StoreLe64(mda + 48, 0x8A0);
    TARN::StoreLe32(mda + 56, 0xEB3BD944);
    EXPECT_EQ(fdisk::LvmCrc(mda + 4, 508), 0xDCF13CB5u);
    // The generator of the tests computes the same checksum bit by bit.
    EXPECT_EQ(support::LvmChecksum(label + 20, 492), 0xED55FB39u);
}

TEST(LvmId, TextFormParseAndAlphabet) {
    host::CHostMemory memory;
    const char* alphabet = "0123456789abcdefghijklmnopqrstuv";
    char text[39];
    ASSERT_TRUE(fdisk::LvmUuidToText(alphabet, text, sizeof(text), &memory));
    EXPECT_STREQ(text, "012345-6789-abcd-efgh-ijkl-mnop-qrstuv");
    char back[32];
    ASSERT_TRUE(fdisk::LvmParseId(text, 38, back));
    EXPECT_EQ(std::string(back, 32), alphabet);
    EXPECT_FALSE(fdisk::LvmUuidToText(alphabet, text, 38, &memory));

    char id[32];
    std::memcpy(id, "SM3AFyTgo1hFIwuSyRgaE2jS2bUozvNy", 32);
    EXPECT_TRUE(fdisk::LvmIsValidId(id));
    id[5] = '_';
    EXPECT_FALSE(fdisk::LvmIsValidId(id));
    EXPECT_FALSE(fdisk::LvmUuidToText(id, text, sizeof(text), &memory));
    EXPECT_TRUE(fdisk::LvmIsValidId("!#!#!#!#!#!#!#!#!#!#!#!#!#!#!#!#"));

    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"SM3AFy-Tgo1-hFIw-uSyR-gaE2-jS2b-UozvNy", true},
        {"SM3AFyTgo1hFIwuSyRgaE2jS2bUozvNy", true},
        {"--SM3AFy-Tgo1-hFIw-uSyR-gaE2-jS2b-UozvNy--", true},
        {"SM3AFy-Tgo1-hFIw-uSyR-gaE2-jS2b-UozvN", false},     // 31 characters
        {"SM3AFy-Tgo1-hFIw-uSyR-gaE2-jS2b-UozvNyy", false},   // 33 characters
        {"SM3AF_-Tgo1-hFIw-uSyR-gaE2-jS2b-UozvNy", false},    // outside the alphabet
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fdisk::LvmParseId(c.text, static_cast<u32>(std::strlen(c.text)), back), c.ok)
            << c.text;
}

class LvmLabel : public LvmTest {
protected:
    host::CFileDevice* Open(u32 sectorSize = 0) {
        std::string error;
        host::CFileDevice::Options options;
        options.sectorSize = sectorSize;
        host::CFileDevice* device = host::CFileDevice::Open(image, options, &error);
        EXPECT_NE(device, nullptr) << error;
        return device;
    }
    void SetUp() override {
        LvmTest::SetUp();
        support::MakeImage(image, 4 << 20);
    }

    support::TempDir dir;
    std::string image = dir.File("pv.img");
};

TEST_F(LvmLabel, FoundInItsSlotOnlyWithMatchingSectorAndChecksum) {
    support::LvmPvLayout layout;
    layout.pvId = support::LvmTestId(1);
    layout.deviceSize = 3 << 20;
    support::WriteLvmLabel(image, 1 << 20, layout);
    host::CFileDevice* disk = Open();
    ASSERT_NE(disk, nullptr);
    u8 label[512];
    EXPECT_TRUE(fdisk::LvmFindLabel(disk, 1 << 20, &memory, label));
    EXPECT_EQ(std::memcmp(label, "LABELONE", 8), 0);
    EXPECT_FALSE(fdisk::LvmFindLabel(disk, 0, &memory, nullptr));
    // Slot 1 of a read that starts one sector later is slot 0: its sector field says 1.
    EXPECT_FALSE(fdisk::LvmFindLabel(disk, (1 << 20) + 512, &memory, nullptr));

    // The same label with its sector field set to 0 is not taken.
    u8 zero[8] = {};
    support::PatchFile(image, (1 << 20) + 512 + 8, zero, 8);
    u8 sector[512];
    u64 at = (1 << 20) + 512;
    ASSERT_EQ(disk->Read(&at, sector, 512, 0), TARN_OK);
    u32 crc = support::LvmChecksum(sector + 20, 492);
    support::PatchFile(image, at + 16, &crc, 4);
    EXPECT_FALSE(fdisk::LvmFindLabel(disk, 1 << 20, &memory, nullptr));

    // A label in slot 3 with a wrong checksum is skipped.
    layout.labelSector = 3;
    support::WriteLvmLabel(image, 0, layout);
    EXPECT_TRUE(fdisk::LvmFindLabel(disk, 0, &memory, nullptr));
    u8 bad = 0xFF;
    support::PatchFile(image, 3 * 512 + 100, &bad, 1);
    EXPECT_FALSE(fdisk::LvmFindLabel(disk, 0, &memory, nullptr));
    disk->Release();

    // On disks with 4096-byte sectors lvm2 still counts the label's sector in 512-byte
    // units: the label in slot 1 is found there too.
    layout.labelSector = 1;
    support::WriteLvmLabel(image, 0, layout);
    host::CFileDevice* big = Open(4096);
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(fdisk::LvmFindLabel(big, 0, &memory, nullptr));
    big->Release();
}

TEST(LvmPvHeader, ListsAndOffsetsAreChecked) {
    u8 label[512];
    RealLabel(label);
    fdisk::LvmPvHeaderInfo info;
    ASSERT_TRUE(fdisk::LvmParsePvHeader(label, &info));
    EXPECT_EQ(std::string(info.pvId, 32), "SM3AFyTgo1hFIwuSyRgaE2jS2bUozvNy");
    EXPECT_EQ(info.deviceSize, 0x4000000u);
    EXPECT_EQ(info.data.offset, 0x100000u);
    EXPECT_EQ(info.data.size, 0u);
    ASSERT_EQ(info.mdaCount, 1u);
    EXPECT_EQ(info.mda[0].offset, 0x1000u);
    EXPECT_EQ(info.mda[0].size, 0xFF000u);

    struct Case {
        const char* what;
        u32 offset;
        u64 value;
        bool ok;
        u32 mdas;
    } cases[] = {
        {"no metadata area", 0x68, 0, true, 0},
        {"a second metadata area", 0x78, 0x3F00000, true, 2},
        {"no data area", 0x48, 0, false, 0},
        {"PV header offset inside the label head", 20, 8, false, 0},
        {"PV header offset past the sector", 20, 0x1F0, false, 0},
        {"PV header offset of 4 GiB", 20, 0xFFFFFFFF, false, 0},
        {"PV id outside the alphabet", 0x20, '_', false, 0},
    };
    for (const Case& c : cases) {
        u8 patched[512];
        std::memcpy(patched, label, 512);
        if (c.offset == 20)
            TARN::StoreLe32(patched + 20, static_cast<u32>(c.value));
        else if (c.offset == 0x20)
            patched[0x20] = static_cast<u8>(c.value);
        else
            TARN::StoreLe64(patched + c.offset, c.value);
        if (c.mdas == 2) {
            // lvm2 then writes its header extension one entry further down.
            TARN::StoreLe64(patched + 0x80, 0x100000);
            TARN::StoreLe64(patched + 0x88, 0);
        }
        EXPECT_EQ(fdisk::LvmParsePvHeader(patched, &info), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(info.mdaCount, c.mdas) << c.what;
        }
    }

    // Lists that never end inside the sector.
    u8 endless[512];
    std::memcpy(endless, label, 512);
    for (u32 at = 0x48; at + 8 <= 512; at += 16) TARN::StoreLe64(endless + at, 0x100000);
    EXPECT_FALSE(fdisk::LvmParsePvHeader(endless, &info));
}

}  // namespace

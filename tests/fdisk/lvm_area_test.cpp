// The LVM2 metadata area: the header checks, and the text read out of the circular buffer
// with its checksum.
#include <cstring>

#include "lvm_fixture.h"
#include "lvmarea.h"
#include "support/lvmimage.h"

namespace {

using lvmtest::LvmTest;

// The defaults describe a header that passes every check for an area at 4096 of 64 KiB, with 100
// bytes of text right behind the 512-byte header. A case therefore changes just the fields it is
// about, and its result can be traced to them.
struct HeaderFields {
    const char* magic = " LVM2 x[5A%r0N*>";
    u32 version = 1;
    u64 start = 4096;
    u64 size = 64 << 10;
    u64 rawOffset = 512;
    u64 rawSize = 100;
    bool badChecksum = false;
};

// Lays the fields out little-endian in a zeroed 512-byte sector. The checksum must be stored last,
// because it covers the 508 bytes from offset 4 to the end, the other fields included.
void MakeHeader(const HeaderFields& f, u8* header) {
    std::memset(header, 0, 512);
    // Copies exactly 16 characters without the terminator, so a replacement magic has to be 16
    // characters long too.
    std::memcpy(header + 4, f.magic, 16);
    TARN::StoreLe32(header + 20, f.version);
    TARN::StoreLe64(header + 24, f.start);
    TARN::StoreLe64(header + 32, f.size);
    TARN::StoreLe64(header + 40, f.rawOffset);
    TARN::StoreLe64(header + 48, f.rawSize);
    // Flipping the lowest bit gives a checksum that is certain to differ while all other fields
    // stay valid.
    TARN::StoreLe32(header, support::LvmChecksum(header + 4, 508) ^ (f.badChecksum ? 1 : 0));
}

TEST(LvmMdaHeader, ChecksBeforeAnythingIsRead) {
    const fdisk::LvmDiskArea area{4096, 64 << 10};
    // A const with a constant initialiser can be named in the capture-free lambdas below, as the
    // row for an area past the PV does.
    const u64 pv = 4 << 20;
    struct Case {
        const char* what;
        HeaderFields fields;
        u32 expected;
    };
    // Starts from the good header, applies one change and returns the result by value, so no
    // change leaks into another row.
    auto with = [](auto change) {
        HeaderFields f;
        change(f);
        return f;
    };
    // The edge rows sit one byte apart. The circular buffer is 65536 - 512 = 65024 bytes: a text
    // of 65025 is refused, one of 65024 passes. Starting at 32768, the latter fills 32768 bytes to
    // the area's end and 32256 from offset 512, ending just where it began. The rows near 2^64
    // would slip past a check that adds first: 512 + (2^64 - 1) wraps to 511.
    const Case cases[] = {
        {"good", {}, fdisk::LVM_MDA_OK},
        {"magic", with([](HeaderFields& f) { f.magic = " LVM2 x[5A%r0N*<"; }),
         fdisk::LVM_MDA_BAD_HEADER},
        {"version 2", with([](HeaderFields& f) { f.version = 2; }), fdisk::LVM_MDA_BAD_HEADER},
        {"start elsewhere", with([](HeaderFields& f) { f.start = 8192; }),
         fdisk::LVM_MDA_BAD_HEADER},
        {"checksum", with([](HeaderFields& f) { f.badChecksum = true; }),
         fdisk::LVM_MDA_BAD_HEADER},
        {"no text yet", with([](HeaderFields& f) { f.rawOffset = 0; f.rawSize = 0; }),
         fdisk::LVM_MDA_EMPTY},
        {"area past the PV", with([](HeaderFields& f) { f.size = pv; }), fdisk::LVM_MDA_OUTSIDE},
        {"area of 2^64 - 1", with([](HeaderFields& f) { f.size = ~u64{0}; }),
         fdisk::LVM_MDA_OUTSIDE},
        {"area of one sector", with([](HeaderFields& f) { f.size = 512; }),
         fdisk::LVM_MDA_OUTSIDE},
        {"text inside the header", with([](HeaderFields& f) { f.rawOffset = 100; }),
         fdisk::LVM_MDA_OUTSIDE},
        {"text past the area", with([](HeaderFields& f) { f.rawOffset = 64 << 10; }),
         fdisk::LVM_MDA_OUTSIDE},
        {"text larger than the buffer",
         with([](HeaderFields& f) { f.rawSize = (64 << 10) - 511; }), fdisk::LVM_MDA_OUTSIDE},
        {"text of 2^64 - 1 bytes", with([](HeaderFields& f) { f.rawSize = ~u64{0}; }),
         fdisk::LVM_MDA_OUTSIDE},
        {"wrapped tail just fitting",
         with([](HeaderFields& f) { f.rawOffset = 32 << 10; f.rawSize = (64 << 10) - 512; }),
         fdisk::LVM_MDA_OK},
    };
    for (const Case& c : cases) {
        u8 header[512];
        MakeHeader(c.fields, header);
        fdisk::LvmTextLocation location{};
        EXPECT_EQ(fdisk::LvmCheckMdaHeader(header, area, pv, &location), c.expected) << c.what;
    }

    // A big area may not hold more than the cap of 16 MiB of text.
    const fdisk::LvmDiskArea big{4096, 64u << 20};
    u8 header[512];
    MakeHeader(with([](HeaderFields& f) {
                   f.size = 64u << 20;
                   // One byte over the cap. The text would fit the 64 MiB area, and the area fits
                   // the 128 MiB PV, so the cap is the sole reason to refuse it.
                   f.rawSize = (16u << 20) + 1;
               }),
               header);
    fdisk::LvmTextLocation location{};
    EXPECT_EQ(fdisk::LvmCheckMdaHeader(header, big, 128u << 20, &location),
              fdisk::LVM_MDA_OUTSIDE);
}

// Places a PV 1 MiB into a 4 MiB image, so code that forgets to add the PV's start reads the wrong
// bytes. Read takes the same two steps as a real caller: check the header, then fetch the text at
// the location the check filled in.
class LvmText : public LvmTest {
protected:
    void SetUp() override {
        LvmTest::SetUp();
        support::MakeImage(image, 4 << 20);
    }
    // Reads the text the header at area offset 4096 names.
    u32 Read(std::string* text) {
        std::string error;
        host::CFileDevice* disk = host::CFileDevice::Open(image, {}, &error);
        EXPECT_NE(disk, nullptr) << error;
        // EXPECT_NE does not stop the function, and ASSERT cannot be used where a value is
        // returned, so the null case leaves by hand.
        if (disk == nullptr) return TARN_ERR_BAD_PARAMS;
        u8 header[512];
        // The device takes offsets from the start of the image, so the PV's start is added to the
        // area's offset within the PV.
        u64 at = kPvStart + 4096;
        EXPECT_EQ(disk->Read(&at, header, 512, 0), TARN_OK);
        fdisk::LvmTextLocation location{};
        u32 check = fdisk::LvmCheckMdaHeader(header, {4096, kAreaSize}, 2 << 20, &location);
        EXPECT_EQ(check, fdisk::LVM_MDA_OK);
        char* buffer = nullptr;
        u32 status = fdisk::LvmReadMetadataText(disk, kPvStart, location, &memory, &buffer);
        // The buffer is taken over on success and goes back to the allocator it came from. Its
        // length comes from the location, not from a terminator.
        if (status == TARN_OK) {
            text->assign(buffer, location.size);
            memory.Free(buffer);
        }
        disk->Release();
        return status;
    }

    static constexpr u64 kPvStart = 1 << 20;
    static constexpr u64 kAreaSize = 64 << 10;
    // Must be declared before image, whose initialiser calls dir.File; members are initialised in
    // the order of their declaration.
    support::TempDir dir;
    std::string image = dir.File("pv.img");
};

TEST_F(LvmText, WrappedTextJoinsTheAreaEndAndStart) {
    std::string text;
    // Numbered lines make the text differ along its length, so pieces joined in the wrong order or
    // at the wrong byte show up in the comparison. The cut to 1000 then fixes the split at 300 and
    // 700.
    for (int i = 0; text.size() < 1000; ++i) text += "line " + std::to_string(i) + "\n";
    text.resize(1000);
    support::WriteLvmMetadata(image, kPvStart, 4096, kAreaSize, text, kAreaSize - 300);
    // The first 300 bytes sit at the area's end, the other 700 right after the header.
    std::string tail = support::ReadFile(image).substr(kPvStart + 4096 + 512, 700);
    EXPECT_EQ(tail, text.substr(300));
    std::string read;
    ASSERT_EQ(Read(&read), TARN_OK);
    EXPECT_EQ(read, text);

    // An unaligned start inside the buffer reads as well.
    support::WriteLvmMetadata(image, kPvStart, 4096, kAreaSize, text, 777);
    // Starting at 777, the 1000 bytes end at 1777 and do not wrap, so this read covers the
    // alignment alone.
    ASSERT_EQ(Read(&read), TARN_OK);
    EXPECT_EQ(read, text);
}

TEST_F(LvmText, ChecksumMismatchIsCorrupt) {
    std::string text = "vg { }\n";
    support::WriteLvmMetadata(image, kPvStart, 4096, kAreaSize, text, 512);
    // The byte is changed after the metadata was written, and it lies behind the 512-byte header.
    // The header check inside Read still passes and the error comes from the text's own checksum.
    char x = 'X';
    support::PatchFile(image, kPvStart + 4096 + 512, &x, 1);
    std::string read;
    EXPECT_EQ(Read(&read), TARN_ERR_CORRUPT);
}

}  // namespace

// GPT tables and items: sgdisk images against sgdisk's own view, the backup copy, hybrid
// MBRs, crafted headers and the table writer.
#include <gtest/gtest.h>

#include <cstring>

#include "fdisk_fixture.h"
#include "gpt_layout.h"
#include "gpttable.h"
#include "layout.h"

namespace {

using fdisktest::Item;
using fdisktest::Library;

// GPT images made by sgdisk are damaged, patched or rewritten here, and the library's view of them
// is compared with known values or with sgdisk's. Most tests take the image from MakeGptImage,
// read the intact partitions through Used, change bytes on the disk and open a new Library, since
// the tree shows the disk as it was when Create ran. Changes to a header go through PatchHeader so
// that its CRC stays right and the intended check is the one reached. The log tells which copy of
// the table was refused or corrected.
constexpr u64 kMiB = 1 << 20;
// 131072 sectors of 512 bytes. The backup header is in the last one, 131071, and its 32-sector
// array starts at kDiskSectors - 33 = 131039, which is also the end of the usable area.
constexpr u64 kDiskSectors = 64 * 2048;

// The partitions lie at 1-9, 9-13 and 24-34 MiB with the numbers 1, 2 and 6.
std::string MakeGptImage(const support::TempDir& dir) {
    std::string image = dir.File("gpt.img");
    support::MakeImage(image, 64 * kMiB);
    fdisktest::MakeGpt(image);
    return image;
}

// Rewrites one GPT header in place through change, then fixes its CRC.
void PatchHeader(const std::string& image, u64 lba, void (*change)(fdisk::GPT_HEADER*)) {
    std::string data = fdisktest::ReadBytes(image, lba * 512, 92);
    fdisk::GPT_HEADER h;
    std::memcpy(&h, data.data(), sizeof h);
    change(&h);
    // The CRC is defined over the header with this field zero, so it is cleared first. The sum
    // runs over 92 bytes even when change sets another HeaderSize.
    h.HeaderCRC32 = 0;
    h.HeaderCRC32 = fdisk::Crc32(&h, 92);
    support::PatchFile(image, lba * 512, &h, sizeof h);
}

// The partitions as (number, start, length), gaps left out.
std::vector<std::vector<u64>> Used(const Library& lib) {
    // The rows are plain numbers, so they stay valid after the library is gone and can be compared
    // with those of a later one.
    std::vector<std::vector<u64>> out;
    for (const Item& item : lib.Partitions())
        if (!item.free) out.push_back({item.number, item.start, item.length});
    return out;
}

TEST(GptTree, ItemsEqualSgdisk) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    fdisktest::CheckGptTree(MakeGptImage(dir), 512);
}

TEST(GptTree, GapsFollowTheOneMiBRule) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    std::string image = MakeGptImage(dir);
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    // No gap before partition 1 (less than 1 MiB after the usable start), none between 1
    // and 2, 11 MiB between 2 and 6, and the rest of the usable area after 6.
    ASSERT_EQ(items.size(), 5u);
    EXPECT_FALSE(items[0].free);
    EXPECT_FALSE(items[1].free);
    ASSERT_TRUE(items[2].free);
    // Partition 2 ends at 9 + 4 = 13 MiB and partition 6 starts at 24 MiB, which leaves 11 MiB.
    // The space before partition 1, sectors 34 to 2047, is 2014 sectors and falls just short of 1
    // MiB.
    EXPECT_EQ(items[2].start, 13 * kMiB);
    EXPECT_EQ(items[2].length, 11 * kMiB);
    ASSERT_TRUE(items[4].free);
    EXPECT_EQ(items[4].start, 34 * kMiB);
    EXPECT_EQ(items[4].start + items[4].length, (kDiskSectors - 33) * 512);  // the usable end
    Item root = fdisktest::Describe(lib.Root(), 0);
    EXPECT_EQ(root.info.Comp.GptDiskCount, 1u);
    // The table extents: the first MiB (which holds the MBR, the primary header and array)
    // then the backup array and header.
    std::vector<u8> buffer(8 + 16 * 8);
    auto* extents = reinterpret_cast<fdisk::FDISK_EXTENTS*>(buffer.data());
    ASSERT_EQ(lib.manager->GetFDiskExtentsHlp(0, extents, static_cast<u32>(buffer.size())), 0u);
    ASSERT_GE(extents->Count, 2u);
    // The last extent is the backup: 32 sectors of array and one of header, from the usable end to
    // the end of the disk.
    const fdisk::FDISK_EXTENT& last = extents->Extent[extents->Count - 1];
    EXPECT_EQ(last.Offset, (kDiskSectors - 33) * 512);
    EXPECT_EQ(last.Length, 33u * 512);
}

TEST(GptCopies, BackupServesWhenThePrimaryIsDamaged) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    std::string image = MakeGptImage(dir);
    Library good({image});
    ASSERT_EQ(good.Create(), 0u);
    // Taken from the intact image, before the damage below.
    std::vector<std::vector<u64>> want = Used(good);
    u8 zero[512] = {};
    support::PatchFile(image, 512, zero, sizeof zero);
    {
        // A library of its own for each damaged state, so the log checked here holds only messages
        // from this one.
        Library lib({image});
        ASSERT_EQ(lib.Create(), 0u);
        EXPECT_EQ(fdisktest::Describe(lib.Disk(0), 0).kind, FDISK_ITEM_GPT_DISK);
        EXPECT_EQ(Used(lib), want);
        EXPECT_TRUE(lib.host.log.Contains(" Not Valid primary partition table"));
        EXPECT_TRUE(lib.host.log.Contains(" Valid backup partition table"));
    }
    // A bad array CRC in the primary (the header itself intact) also falls back.
    support::MustRun({"sgdisk", "-e", image});  // restores the primary from the backup
    u8 junk = 0x5A;
    // Byte 3 of sector 2 lies in the type GUID of the first entry. The header and its own CRC stay
    // right, so only the check of the array can refuse this copy.
    support::PatchFile(image, 2 * 512 + 3, &junk, 1);
    {
        Library lib({image});
        ASSERT_EQ(lib.Create(), 0u);
        EXPECT_EQ(Used(lib), want);
        EXPECT_TRUE(lib.host.log.Contains("GUID Partition Entry Array CRC check failed"));
    }
    // Both copies gone: an MBR disk with its 0xEE entry.
    support::PatchFile(image, 512, zero, sizeof zero);
    // With the last sector zeroed as well, no GPT header is left to fall back on. The MBR was not
    // touched and still has its protective entry.
    support::PatchFile(image, (kDiskSectors - 1) * 512, zero, sizeof zero);
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    EXPECT_EQ(fdisktest::Describe(lib.Disk(0), 0).kind, FDISK_ITEM_MBR_DISK);
    std::vector<Item> items = lib.Partitions();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0].type, 0xEEu);
}

TEST(GptCopies, HybridMbrShowsAsRetained) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    std::string image = MakeGptImage(dir);
    support::MustRun({"sgdisk", "-h", "1:2", image});
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    Item disk = fdisktest::Describe(lib.Disk(0), 0);
    ASSERT_EQ(disk.kind, FDISK_ITEM_GPT_DISK);
    EXPECT_EQ(disk.info.GptDisk.Retained, 1u);
    EXPECT_TRUE(lib.host.log.Contains("Retained Gpt layout:"));
    // The hybrid MBR lists partitions too, but the items still come from the GPT, so there are
    // three and none appears twice.
    EXPECT_EQ(Used(lib).size(), 3u);
}

TEST(GptCrafted, BadHeadersAreRefusedOrCorrected) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    // The cases differ in which check they reach. 0x7FFFFFFF entries of 128 bytes exceed 32 bits,
    // while 0x10000 entries are 8 MiB, which fit but pass the bound. A size of 256 is a multiple
    // of 8 yet not supported; 124 is no multiple. A last usable sector of 131070 is only
    // corrected, to 0x1ffde = 131038, the sector before the backup array.
    struct Case {
        const char* what;
        void (*change)(fdisk::GPT_HEADER*);
        const char* trace;  // the primary's refusal, or the correction
        bool fallsBack;     // the primary is refused and the backup used
    } cases[] = {
        {"huge entry count", [](fdisk::GPT_HEADER* h) { h->Entries = 0x7FFFFFFF; }, "too big to fit into 32 bit", true},
        {"entry count above the bound", [](fdisk::GPT_HEADER* h) { h->Entries = 0x10000; }, "too many entries", true},
        {"entry size 256", [](fdisk::GPT_HEADER* h) { h->SizeOfEntry = 256; },
         "This code does not support nonstandard SizeOfPartitionEntry", true},
        {"entry size 124", [](fdisk::GPT_HEADER* h) { h->SizeOfEntry = 124; }, "must be a multiple of 8", true},
        {"array beyond the disk", [](fdisk::GPT_HEADER* h) { h->PartitionEntryLba = kDiskSectors - 4; },
         "the array is outside the disk", true},
        {"unsupported revision", [](fdisk::GPT_HEADER* h) { h->Revision = 0x00020000; }, "unsupported version", true},
        {"header size too big", [](fdisk::GPT_HEADER* h) { h->HeaderSize = 600; }, "(too big)", true},
        {"VLM signature (patched after the CRC)", [](fdisk::GPT_HEADER*) {}, nullptr, false},
        // A usable range over the primary's own array does not fit the disk: the backup
        // serves.
        {"first usable inside the array", [](fdisk::GPT_HEADER* h) { h->FirstUsableLba = 10; },
         "the entry array lies in the usable range", true},
        {"last usable past the backup array", [](fdisk::GPT_HEADER* h) { h->LastUsableLba = kDiskSectors - 2; },
         "Correct 'LastUsableLba': must be 0x1ffde", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::TempDir dir;
        std::string image = MakeGptImage(dir);
        std::vector<std::vector<u64>> want;
        {
            Library good({image});
            ASSERT_EQ(good.Create(), 0u);
            want = Used(good);
        }
        // Only the primary header at sector 1 is changed, so the backup can serve wherever
        // fallsBack is set.
        PatchHeader(image, 1, c.change);
        // The CRC covers the header as read with "EFI" in place of "VLM".
        if (std::strncmp(c.what, "VLM", 3) == 0) support::PatchFile(image, 512, "VLM", 3);
        Library lib({image});
        ASSERT_EQ(lib.Create(), 0u);
        Item disk = fdisktest::Describe(lib.Disk(0), 0);
        EXPECT_EQ(disk.kind, FDISK_ITEM_GPT_DISK);
        EXPECT_EQ(Used(lib), want);
        if (c.trace != nullptr) {
            EXPECT_TRUE(lib.host.log.Contains(c.trace)) << c.trace;
        }
        // Compares both ways: a refused primary must be logged, and one that is accepted or
        // corrected must not be.
        EXPECT_EQ(lib.host.log.Contains(" Not Valid primary partition table"), c.fallsBack);
        // The usable area has to come out the same by either path, sectors 34 to 131038, whether
        // from the backup or from a corrected primary.
        EXPECT_EQ(static_cast<u64>(disk.info.GptDisk.Gpt.StartingUsableOffset), 34u * 512);
        EXPECT_EQ(static_cast<u64>(disk.info.GptDisk.Gpt.StartingUsableOffset + disk.info.GptDisk.Gpt.UsableLength),
                  (kDiskSectors - 33) * 512);
    }
}

TEST(GptCrafted, EntriesWithoutAnExtentAreSkipped) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    std::string image = MakeGptImage(dir);
    // Entry 1 (partition 2): last below first; entry 5 (partition 6): beyond the disk.
    // Both copies of the array get the change, with their CRCs fixed.
    for (u64 arrayLba : {u64{2}, kDiskSectors - 33}) {
        // 128 entries of 128 bytes, 16384 bytes or 32 sectors.
        std::string data = fdisktest::ReadBytes(image, arrayLba * 512, 128 * 128);
        u8* array = reinterpret_cast<u8*>(data.data());
        // In an entry the first sector is at byte 32 and the last at byte 40. Partition 2 starts
        // at sector 18432, so its last becomes 18431 and its length would be zero.
        TARN::StoreLe64(array + 128 + 40, TARN::LoadLe64(array + 128 + 32) - 1);
        // The largest 64-bit value: adding one to get the end would wrap to zero, so the extent
        // has to be refused before such a sum is trusted.
        TARN::StoreLe64(array + 5 * 128 + 40, ~0ull);
        support::PatchFile(image, arrayLba * 512, array, 128 * 128);
        const u32 crc = fdisk::Crc32(array, 128 * 128);
        // Static because the lambda below must convert to a plain function pointer and so cannot
        // capture crc.
        static u32 s_crc;
        s_crc = crc;
        // Each array goes with the header of its own copy: sector 1 for the array at sector 2, the
        // last sector for the other. With a wrong CRC the copy would be refused as a whole and its
        // entries never examined.
        PatchHeader(image, arrayLba == 2 ? 1 : kDiskSectors - 1,
                    [](fdisk::GPT_HEADER* h) { h->PartitionEntryArrayCRC32 = s_crc; });
    }
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<std::vector<u64>> used = Used(lib);
    ASSERT_EQ(used.size(), 1u);
    EXPECT_EQ(used[0][0], 1u);
    EXPECT_TRUE(lib.host.log.Contains("has no valid extent"));
}

TEST(GptWriter, WrittenTablePassesSgdiskAndReadsBackTheSame) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    std::string image = MakeGptImage(dir);
    std::string before = support::MustRun({"sgdisk", "-p", image}).out;
    host::CHost host;
    host::SetFDiskLog(&host.log);
    std::string error;
    host::CFileDevice::Options options;
    host::CFileDevice* device = host::CFileDevice::Open(image, options, &error);
    ASSERT_NE(device, nullptr) << error;
    {
        // The inner block ends the drive's life before the device under it is released.
        host::CHostDrive drive(device, 0);
        fdisk::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
        u32 size = 0;
        ASSERT_EQ(fdisk::ReadDriveLayoutEx(&drive, &host.memory, 0, nullptr, &layout, &size), 0u);
        ASSERT_EQ(layout->PartitionStyle, fdisk::PARTITION_STYLE_GPT);
        ASSERT_EQ(layout->PartitionCount, 3u);
        // Wipe the MBR and both copies; the writer lays them all down again.
        std::string zeros(34 * 512, '\0');
        support::PatchFile(image, 0, zeros.data(), zeros.size());
        support::PatchFile(image, (kDiskSectors - 33) * 512, zeros.data(), 33 * 512);
        ASSERT_EQ(fdisk::WriteDriveLayoutEx(&drive, &host.memory, 0, nullptr, layout), 0u);
        // Malformed layouts are refused before anything is written.
        fdisk::DRIVE_LAYOUT_INFORMATION_EX* bad = nullptr;
        u32 badSize = 0;
        // Room for 129 entries, though only three are copied in, so a count of 129 still describes
        // memory that belongs to the block. The copy overwrites the header fields, so the count is
        // set after it.
        bad = fdisk::AllocLayoutEx(&host.memory, 129, &badSize);
        std::memcpy(bad, layout, fdisk::LayoutExSize(3));
        bad->PartitionCount = 129;
        EXPECT_EQ(fdisk::WritePartitionTableEx(&drive, &host.memory, 0, nullptr, bad), TARN_ERR_BAD_PARAMS);
        bad->PartitionCount = 3;
        // The count is valid again here, so this refusal can come only from a table size of 64
        // entries.
        bad->Gpt.MaxPartitionCount = 64;
        EXPECT_EQ(fdisk::WritePartitionTableEx(&drive, &host.memory, 0, nullptr, bad), TARN_ERR_BAD_PARAMS);
        host.memory.Free(bad);
        host.memory.Free(layout);
    }
    device->Release();
    // The sink points into the local host, so it is cleared before host goes out of scope.
    host::SetFDiskLog(nullptr);
    EXPECT_EQ(host.memory.Outstanding(), 0u);
    support::RunResult verify = support::Run({"sgdisk", "-v", image});
    EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out;
    // The text includes the disk GUID and the partition rows, so equality shows that the writer
    // kept both and that the two refused layouts changed nothing.
    EXPECT_EQ(support::MustRun({"sgdisk", "-p", image}).out, before);
    fdisktest::CheckGptTree(image, 512);
}

TEST(GptText, GuidTextAndCrc) {
    char text[40];
    // The text has 36 characters and needs one more for the terminator: a size of 37 is enough,
    // and 36 gives 0 below.
    EXPECT_EQ(fdisk::GuidToText(fdisk::kGuidBasicData, text, 37, true), 36u);
    EXPECT_STREQ(text, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    EXPECT_EQ(fdisk::GuidToText(fdisk::kGuidBasicData, text, 36), 0u);
    fdisk::GUID back{};
    ASSERT_TRUE(fdisk::TextToGuid("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", 36, &back));
    EXPECT_TRUE(fdisk::SameGuid(back, fdisk::kGuidBasicData));
    // The length is right but the last character is no hex digit, so the content is checked and
    // not just the length.
    EXPECT_FALSE(fdisk::TextToGuid("ebd0a0a2-b9e5-4433-87c0-68b6b72699cx", 36, &back));
    EXPECT_EQ(fdisk::Crc32("123456789", 9), 0xCBF43926u);
    // Leading blanks are skipped and reading stops at the first character that is no digit, so the
    // x is ignored.
    EXPECT_EQ(fdisk::ParseDecimalInt64(" \t-42x", 6), -42);
    EXPECT_EQ(fdisk::ParseDecimalInt64("", 0), 0);
    const char16_t wide[] = u"Basic data partition";
    // The limit of 36 is more than the 21 elements of the array, so the conversion has to stop at
    // the terminator.
    EXPECT_STREQ(fdisk::WideToNarrow(wide, 36, nullptr), "Basic data partition");
    EXPECT_EQ(fdisk::SectorSizeToShift(4096), 12);
    EXPECT_EQ(fdisk::SectorSizeToShift(1u << 25), 25);
    // 1000 is not a power of two and 0 has no shift, so both give 9, the shift of 512-byte
    // sectors.
    EXPECT_EQ(fdisk::SectorSizeToShift(1000), 9);
    EXPECT_EQ(fdisk::SectorSizeToShift(0), 9);
}

}  // namespace

// Whole-disk formats through the disk items (MBR, GPT, Apple map) checked by sfdisk,
// sgdisk and parted; GPT formats of large disks; hybrid MBRs kept and dropped; the
// dynamic-disk form of basic tables and back.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "fdisk_fixture.h"
#include "formats.h"
#include "gpttable.h"
#include "layout.h"
#include "mbrtable.h"

namespace {

using fdisktest::Item;
using fdisktest::Library;

// Disk requests run here against small image files or an in-memory device, and outside tools or
// the layout readers then confirm what reached the disk. A test makes a starting table, opens the
// image in a Library, sends requests to the disk item through Control or calls the layout
// functions on the library's block device, and reads the result back. Tables are made before
// Create, because the item tree is built from what the disk holds then. A format or conversion
// replaces or removes the disk item, so its pointer is fetched again from the root. Refusal tests
// compare the image, or the write count, with its state before.
constexpr u64 kMiB = 1 << 20;

// Passes the request on and returns its status. The returned byte count is dropped, so a test that
// reads an answer sets its output variable to a known value first.
u32 Control(fdisk::IFDiskItem* item, u32 code, const void* in = nullptr, u32 inSize = 0, void* out = nullptr,
            u32 outSize = 0) {
    u32 returned = 0;
    return item->IoControl(code, in, inSize, out, outSize, &returned);
}

// Gives parted's name for the table on the image, such as "msdos", "gpt" or "mac", or "" when the
// output has no line for it. It uses Run and not MustRun, so a failing parted shows up as an empty
// label in the caller's comparison. The path must hold no colon, since colons separate the fields.
std::string Label(const std::string& image) {
    support::RunResult r = support::Run({"parted", "-s", "-m", image, "print"});
    size_t at = r.out.find(image + ":");
    if (at == std::string::npos) return "";
    // path:size:transport:logical:physical:label:model:
    std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    // Five steps from colon to colon pass path, size, transport, logical and physical, so pos ends
    // on the colon just before the label. In "/d/f0.img:67108864B:file:512:512:gpt::" the text
    // between the fifth and sixth colon is "gpt". A line with fewer fields ends the loop early
    // with npos.
    size_t field = 0, pos = 0;
    for (; field < 5 && pos != std::string::npos; ++field) pos = line.find(':', pos + 1);
    if (pos == std::string::npos) return "";
    return line.substr(pos + 1, line.find(':', pos + 1) - pos - 1);
}

// Looks only for the eight signature bytes, not for a valid header or CRC, so even a damaged
// leftover header counts as found. The LBA is in 512-byte sectors.
bool HasGptHeader(const std::string& image, u64 lba) {
    return fdisktest::ReadBytes(image, lba * 512, 8) == "EFI PART";
}

enum Start { kMac, kDos, kGpt };

// The Apple and GPT disks get a partition from 1 MiB to 9 MiB, but the MBR disk stays empty: an
// MBR disk that holds a partition refuses the GPT and Apple formats, as
// MbrDiskWithPartitionsIsNotFormatted shows.
std::string MakeStart(const support::TempDir& dir, Start start, const char* name) {
    std::string image = dir.File(name);
    support::MakeImage(image, 64 * kMiB);
    switch (start) {
        case kMac:
            support::MustRun({"parted", "-s", image, "mklabel", "mac", "mkpart", "a", "ext2", "1MiB", "9MiB"});
            break;
        case kDos:
            fdisktest::Sfdisk(image, "label: dos\n");
            break;
        case kGpt:
            support::MustRun({"sgdisk", "-n", "1:1M:+8M", image});
            break;
    }
    return image;
}

// The six cases are the ordered pairs of the three styles. Each gets an image of its own, so
// nothing left by one format can help or hide the next.
TEST(DiskFormats, EveryStyleBecomesEveryOther) {
    LEDRA_REQUIRE_TOOL("parted");
    LEDRA_REQUIRE_TOOL("sgdisk");
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    struct Case {
        Start from;
        u32 code;
        u32 kind;
        const char* label;
    } cases[] = {
        {kMac, FDISK_IOCTL_FORMAT_MBR, FDISK_ITEM_MBR_DISK, "msdos"}, {kMac, FDISK_IOCTL_FORMAT_GPT, FDISK_ITEM_GPT_DISK, "gpt"},
        {kDos, FDISK_IOCTL_FORMAT_APT, FDISK_ITEM_APT_DISK, "mac"},   {kDos, FDISK_IOCTL_FORMAT_GPT, FDISK_ITEM_GPT_DISK, "gpt"},
        {kGpt, FDISK_IOCTL_FORMAT_MBR, FDISK_ITEM_MBR_DISK, "msdos"}, {kGpt, FDISK_IOCTL_FORMAT_APT, FDISK_ITEM_APT_DISK, "mac"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // The name takes n before the increment, so the trace number set above and the file name
        // agree: trace 2 belongs to f2.img.
        std::string image = MakeStart(dir, c.from, ("f" + std::to_string(n++) + ".img").c_str());
        Library lib({image}, 0, true);
        ASSERT_EQ(lib.Create(), 0u);
        // This pointer is good for the format request only. The checks below go through the root
        // again, because the request puts a new item in its place.
        fdisk::IFDiskItem* disk = lib.Root()->GetFirstChild();
        ASSERT_EQ(Control(disk, c.code), 0u);
        // The root's new disk item stands in the old one's place.
        Item now = fdisktest::Describe(lib.Root()->GetFirstChild(), 1);
        EXPECT_EQ(now.kind, c.kind);
        // A sibling here would mean that the new item was added beside the old one instead of
        // replacing it.
        EXPECT_EQ(lib.Root()->GetFirstChild()->GetNextSibling(), nullptr);
        EXPECT_EQ(Label(image), c.label);
        // No GPT header is left behind by an MBR or Apple-map format.
        if (c.kind != FDISK_ITEM_GPT_DISK) {
            EXPECT_FALSE(HasGptHeader(image, 1));
            // The image has 64 * 2048 = 131072 sectors, so this is sector 131071, the last one,
            // where GPT keeps its backup header. A backup left there could make tools take the
            // disk for GPT again.
            EXPECT_FALSE(HasGptHeader(image, 64 * 2048 - 1));
        }
        if (c.kind == FDISK_ITEM_MBR_DISK) {
            std::string text;
            EXPECT_TRUE(fdisktest::SfdiskDump(image, &text).empty());
            EXPECT_NE(text.find("label: dos"), std::string::npos) << text;
        }
        if (c.kind == FDISK_ITEM_GPT_DISK) {
            support::RunResult v = support::MustRun({"sgdisk", "-v", image});
            EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
            support::RunResult p = support::MustRun({"sgdisk", "-i", "1", image});
            EXPECT_NE(p.out.find("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"), std::string::npos) << p.out;
            // The space after 34 belongs to the match: without it, a first sector of 340 or 34816
            // would pass too. Sector 34 follows the MBR, the header and the 32 sectors of the
            // entry array.
            EXPECT_NE(p.out.find("First sector: 34 "), std::string::npos) << p.out;
            // 65536 sectors of 512 bytes are 32 MiB, the same reserved size that
            // GptReservedPartitionFollowsTheDiskSize expects for its smallest disk.
            EXPECT_NE(p.out.find("Partition size: 65536 sectors"), std::string::npos) << p.out;
            EXPECT_NE(p.out.find("Microsoft reserved partition"), std::string::npos) << p.out;
        }
        if (c.kind == FDISK_ITEM_APT_DISK) {
            // A new Apple map shows one named partition and one free range. The free range must
            // run to the last byte of the 64 MiB image, so no space at the end is lost from the
            // items.
            std::vector<Item> items = lib.Partitions();
            ASSERT_EQ(items.size(), 2u);
            EXPECT_STREQ(items[0].info.AptPart.Apt.Name, "Apple_Velmora");
            EXPECT_TRUE(items[1].free);
            EXPECT_EQ(items[1].start + items[1].length, 64 * kMiB);
        }
    }
}

// A device of any size that keeps only the sectors written to it.
class SparseDevice final : public api::IDeviceRWBlock {
public:
    // Bytes live in a map keyed by their offset, so a 500 GiB disk costs memory only for what is
    // written. Since a rewritten byte keeps its one entry, bytes.size() is the number of different
    // bytes touched, which the wipe test counts.
    SparseDevice(u64 size, u32 sectorSize) : m_Size(size), m_SectorSize(sectorSize) {}
    bool IsReadOnly() override { return false; }
    u32 GetSectorSize() override { return m_SectorSize; }
    u64 GetSize() override { return m_Size; }
    u32 Read(const u64* offset, void* buffer, u32 length, u32) override {
        // The offset is compared first, so that m_Size - *offset cannot wrap below zero. Testing
        // offset + length against the size instead could overflow for a huge offset. At offset ==
        // m_Size only a length of 0 passes.
        if (*offset > m_Size || length > m_Size - *offset) return TARN_ERR_BAD_PARAMS;
        u8* out = static_cast<u8*>(buffer);
        for (u32 i = 0; i < length; ++i) {
            auto it = bytes.find(*offset + i);
            // Sectors that were never written read as zeros, so a new device looks like a blank
            // disk.
            out[i] = it != bytes.end() ? it->second : 0;
        }
        return TARN_OK;
    }
    u32 Write(const u64* offset, const void* buffer, u32 length, u32) override {
        if (*offset > m_Size || length > m_Size - *offset) return TARN_ERR_BAD_PARAMS;
        // A null buffer writes zeros, and those zeros are stored as real entries. A wiped range
        // can thus be told from one that was not touched, though both read as zero.
        for (u32 i = 0; i < length; ++i) bytes[*offset + i] = buffer ? static_cast<const u8*>(buffer)[i] : 0;
        // Counted only after the bounds check, so a write refused by the device does not raise the
        // count.
        ++writes;
        return TARN_OK;
    }
    u32 Flush(u32) override { return TARN_OK; }
    u32 IoControl(u32, const void*, u32, void*, u32, u32*) override { return TARN_ERR_NOT_IMPLEMENTED; }
    void Release() override {}
    std::map<u64, u8> bytes;
    u32 writes = 0;

private:
    u64 m_Size;
    u32 m_SectorSize;
};

// An MBR disk becomes a GPT or Apple-map disk only while it holds no partition, and the
// check answers that from the table on the disk: also for a partition made since the
// last rescan, which the items do not show yet.
TEST(DiskFormats, MbrDiskWithPartitionsIsNotFormatted) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    LEDRA_REQUIRE_TOOL("parted");
    support::TempDir dir;
    struct Case {
        const char* name;
        const char* script;
        bool createFirst;  // a partition made through the library, no rescan after
    } cases[] = {{"blank", "label: dos\n", false},
                 {"sfdisk partition", "label: dos\nstart=2048,size=16384,type=83\n", false},
                 {"partition made since the rescan", "label: dos\n", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir.File(std::string(c.name) + ".img");
        support::MakeImage(image, 64 * kMiB);
        fdisktest::Sfdisk(image, c.script);
        Library lib({image}, 0, true);
        ASSERT_EQ(lib.Create(), 0u);
        fdisk::IFDiskItem* disk = lib.Disk(0);
        // The create request goes to the first item of the empty disk. Without a rescan the items
        // still describe the disk as it was, so a check that trusted them would answer 1 for this
        // case.
        if (c.createFirst) {
            std::vector<Item> items = lib.Partitions();
            ASSERT_FALSE(items.empty());
            u8 in[24] = {};
            // The request is 24 bytes long, with 16 MiB stored little-endian at bytes 8 to 15 and
            // zeros elsewhere.
            TARN::StoreLe64(in + 8, 16 * kMiB);
            ASSERT_EQ(Control(items[0].item, FDISK_IOCTL_CREATE, in, sizeof in), 0u);
        }
        const bool blank = std::string(c.name) == "blank";
        for (u32 code : {FDISK_IOCTL_CAN_FORMAT_GPT, FDISK_IOCTL_CAN_FORMAT_APT}) {
            // 7 is neither of the two valid answers, so a request that succeeds without writing
            // its output fails the comparison below.
            u32 can = 7;
            ASSERT_EQ(Control(disk, code, nullptr, 0, &can, sizeof can), 0u);
            EXPECT_EQ(can, blank ? 1u : 0u) << code;
        }
        // Read after the create request, so the comparisons below see only what the refused
        // formats do, not the new partition.
        const std::string before = support::ReadFile(image);
        if (!blank) {
            for (u32 code : {FDISK_IOCTL_FORMAT_GPT, FDISK_IOCTL_FORMAT_APT}) {
                EXPECT_EQ(Control(disk, code), TARN_ERR_BAD_PARAMS) << code;
                // EXPECT_TRUE on the comparison keeps a failure from printing two 64 MiB strings.
                EXPECT_TRUE(support::ReadFile(image) == before) << code;
            }
            // One partition in both cases with content. For the one made through the library this
            // also proves that it had reached the disk, where the checks had to find it.
            EXPECT_EQ(fdisktest::SfdiskDump(image).size(), 1u);
        } else {
            // Only one format is tried on the blank disk, since after it the disk is no longer
            // MBR.
            EXPECT_EQ(Control(disk, FDISK_IOCTL_FORMAT_GPT), 0u);
            EXPECT_EQ(Label(image), "gpt");
        }
    }
}

// The checks of a new table and of a conversion answer alike for every table kind by its
// own style and content, and what each kind refuses writes nothing and keeps the items.
TEST(DiskFormats, ChecksAndRefusalsOfEveryTableKind) {
    LEDRA_REQUIRE_TOOL("parted");
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    // The order is tied to the answers arrays below. For the blank MBR disk {0, 1, 1, 0, 1} means:
    // not to MBR again, yes to GPT and to Apple map, already basic, and yes to dynamic.
    constexpr u32 kChecks[] = {FDISK_IOCTL_CAN_FORMAT_MBR, FDISK_IOCTL_CAN_FORMAT_GPT, FDISK_IOCTL_CAN_FORMAT_APT,
                               FDISK_IOCTL_CAN_CONVERT_TO_BASIC, FDISK_IOCTL_CAN_CONVERT_TO_DYNAMIC};
    struct Case {
        const char* name;
        Start start;
        const char* script;  // an MBR disk's sfdisk script (kDos)
        u32 answers[5];      // one a check, in the order above
        // Requests that must fail, with their exact status. They run one after another on the same
        // disk, which works only because a refusal leaves it unchanged.
        std::vector<std::pair<u32, u32>> refused;  // request, status
    } cases[] = {
        {"blank mbr", kDos, "label: dos\n", {0, 1, 1, 0, 1},
         {{FDISK_IOCTL_FORMAT_MBR, TARN_ERR_BAD_PARAMS}, {FDISK_IOCTL_CONVERT_TO_BASIC, TARN_ERR_BAD_PARAMS},
          {FDISK_IOCTL_SET_TYPE, TARN_ERR_NOT_IMPLEMENTED}}},
        {"mbr with a partition", kDos, "label: dos\nstart=2048,size=16384,type=83\n", {0, 0, 0, 0, 0},
         {{FDISK_IOCTL_FORMAT_MBR, TARN_ERR_BAD_PARAMS}, {FDISK_IOCTL_FORMAT_GPT, TARN_ERR_BAD_PARAMS},
          {FDISK_IOCTL_FORMAT_APT, TARN_ERR_BAD_PARAMS}, {FDISK_IOCTL_CONVERT_TO_BASIC, TARN_ERR_BAD_PARAMS}}},
        {"gpt", kGpt, nullptr, {1, 0, 1, 0, 1},
         {{FDISK_IOCTL_FORMAT_GPT, TARN_ERR_BAD_PARAMS}, {FDISK_IOCTL_CONVERT_TO_BASIC, TARN_ERR_BAD_PARAMS},
          {FDISK_IOCTL_SET_TYPE, TARN_ERR_BAD_PARAMS}}},
        {"apple map", kMac, nullptr, {1, 1, 0, 0, 0},
         {{FDISK_IOCTL_FORMAT_APT, TARN_ERR_BAD_PARAMS}, {FDISK_IOCTL_CONVERT_TO_BASIC, TARN_ERR_BAD_PARAMS},
          {FDISK_IOCTL_CONVERT_TO_DYNAMIC, TARN_ERR_BAD_PARAMS}, {FDISK_IOCTL_SET_TYPE, TARN_ERR_BAD_PARAMS}}},
    };
    // Small disks, one drive each: the answers do not depend on the size.
    std::vector<std::string> images;
    // The images are made first, in the order of cases, and then opened by one library, so index n
    // means the same disk in cases, images, lib.Disk and lib.Partitions.
    for (const Case& c : cases) {
        const std::string image = dir.File(std::string(c.name) + ".img");
        support::MakeImage(image, 16 * kMiB);
        if (c.start == kMac)
            support::MustRun({"parted", "-s", image, "mklabel", "mac", "mkpart", "a", "ext2", "1MiB", "9MiB"});
        else if (c.start == kGpt)
            support::MustRun({"sgdisk", "-n", "1:1M:+8M", image});
        else
            fdisktest::Sfdisk(image, c.script);
        images.push_back(image);
    }
    Library lib(images, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    for (u32 n = 0; n < images.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.name);
        fdisk::IFDiskItem* disk = lib.Disk(n);
        // A copy of the items from before the requests. After the rescan only their start, length
        // and free flag are compared, not their item pointers.
        const std::vector<Item> items = lib.Partitions(n);
        const std::string before = support::ReadFile(images[n]);
        for (u32 i = 0; i < 5; ++i) {
            u32 answer = 7;
            EXPECT_EQ(Control(disk, kChecks[i], nullptr, 0, &answer, sizeof answer), 0u) << kChecks[i];
            EXPECT_EQ(answer, c.answers[i]) << kChecks[i];
            // Two bytes cannot hold the four-byte answer, so the request has to fail with its own
            // status instead of writing a part of it or past the end.
            EXPECT_EQ(Control(disk, kChecks[i], nullptr, 0, &answer, 2), TARN_ERR_BUFFER_TOO_SMALL) << kChecks[i];
        }
        for (const auto& [code, status] : c.refused) EXPECT_EQ(Control(disk, code), status) << code;
        EXPECT_TRUE(support::ReadFile(images[n]) == before);
        // A rescan builds the same items again.
        ASSERT_EQ(Control(disk, FDISK_IOCTL_RESCAN), 0u);
        const std::vector<Item> again = lib.Partitions(n);
        // A fatal check, because the loop below indexes both lists by the same i.
        ASSERT_EQ(again.size(), items.size());
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(again[i].start, items[i].start) << i;
            EXPECT_EQ(again[i].length, items[i].length) << i;
            EXPECT_EQ(again[i].free, items[i].free) << i;
        }
    }
}

// The expected reserved size grows from 32 MiB on a 16 GiB disk to 64 MiB on 20 GiB and 128 MiB on
// 500 GiB. The first sector depends on the sector size: the 16 KiB entry array starts at sector 2
// and takes 32 sectors of 512 bytes, giving 34, or 4 sectors of 4096 bytes, giving 6.
TEST(DiskFormats, GptReservedPartitionFollowsTheDiskSize) {
    struct Case {
        u64 gib;
        u32 sectorSize;
        u64 reservedMiB;
        u64 firstLba;
    } cases[] = {{16, 512, 32, 34}, {20, 512, 64, 34}, {500, 512, 128, 34}, {20, 4096, 64, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gib);
        host::CHost host;
        SparseDevice device(c.gib << 30, c.sectorSize);
        host::CHostDrive drive(&device, 0);
        ASSERT_EQ(fdisk::FormatDiskGpt(&drive, &host.memory, 0, &drive.Info()), 0u);
        // The layout is read back from the device, so the checks cover what was written and not
        // what the format had in memory. The reader allocates it from host.memory and the caller
        // frees it.
        fdisk::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
        u32 size = 0;
        ASSERT_EQ(fdisk::ReadDriveLayoutEx(&drive, &host.memory, 0, &drive.Info(), &layout, &size), 0u);
        ASSERT_EQ(layout->PartitionStyle, fdisk::PARTITION_STYLE_GPT);
        ASSERT_EQ(layout->PartitionCount, 1u);
        // A reference into the layout block, so the block is freed only after the last check that
        // uses e.
        const fdisk::PARTITION_INFORMATION_EX& e = layout->PartitionEntry[0];
        EXPECT_EQ(static_cast<u64>(e.StartingOffset), c.firstLba * c.sectorSize);
        EXPECT_EQ(static_cast<u64>(e.PartitionLength), c.reservedMiB * kMiB);
        EXPECT_TRUE(fdisk::SameGuid(e.Gpt.PartitionType, fdisk::kGuidMsReserved));
        // A new table needs identifiers of its own. Zero would mean that none was made, and equal
        // ones that the same value was used for both disk and partition.
        EXPECT_FALSE(fdisk::IsZeroGuid(layout->Gpt.DiskId));
        EXPECT_FALSE(fdisk::IsZeroGuid(e.Gpt.PartitionId));
        EXPECT_FALSE(fdisk::SameGuid(layout->Gpt.DiskId, e.Gpt.PartitionId));
        host.memory.Free(layout);
    }
    // A disk that cannot hold the reserved partition is refused before any write.
    host::CHost host;
    // 8 MiB is less than even the smallest reserved partition of 32 MiB.
    SparseDevice small(8 * kMiB, 512);
    host::CHostDrive drive(&small, 0);
    EXPECT_EQ(fdisk::FormatDiskGpt(&drive, &host.memory, 0, &drive.Info()), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(small.writes, 0u);
}

TEST(DiskFormats, WipeOfANewPartitionStart) {
    host::CHost host;
    SparseDevice device(64 * kMiB, 4096);
    u64 at = kMiB;
    ASSERT_EQ(fdisk::WipePartitionStart(&device, &host.memory, &at), 0u);
    // 12288 is three sectors of 4096 bytes. The wipe counts in the device's sectors, so its size
    // in bytes follows the sector size.
    EXPECT_EQ(device.bytes.size(), 12288u);
    // 1 MiB + 512 is a multiple of 512 but not of this device's 4096, so the start lies inside a
    // sector and is refused.
    at = kMiB + 512;
    EXPECT_EQ(fdisk::WipePartitionStart(&device, &host.memory, &at), FDISK_ERR_UNALIGNED);
    // A partition shorter than three sectors: the wipe stops at its end, and the next
    // partition's first sectors are not written.
    for (u64 length : {u64{4096}, u64{8192}}) {
        // A new device for each length, so its byte count holds this one wipe alone.
        SparseDevice shortOne(64 * kMiB, 4096);
        at = 2 * kMiB;
        ASSERT_EQ(fdisk::WipePartitionStart(&shortOne, &host.memory, &at, length), 0u);
        EXPECT_EQ(shortOne.bytes.size(), length);
        // The highest offset written must be the partition's last byte. For a length of 4096 that
        // is 2 MiB + 4095. The size check alone would not notice a wipe that began too late.
        EXPECT_EQ(shortOne.bytes.rbegin()->first, 2 * kMiB + length - 1);
    }
}

// The GPT test disk: EFI system 1-5 MiB, data 5-13 MiB, data 13-21 MiB.
std::string MakeEfiGpt(const support::TempDir& dir) {
    std::string image = dir.File("efi.img");
    support::MakeImage(image, 64 * kMiB);
    // A start of 0 lets sgdisk choose the next free aligned sector, so the three partitions touch.
    // The offsets expected in the hybrid MBR rest on this.
    support::MustRun({"sgdisk", "-n", "1:1M:+4M", "-t", "1:ef00", "-n", "2:0:+8M", "-n", "3:0:+8M", image});
    return image;
}

// Retaining puts chosen GPT partitions into the MBR as well. The test goes from a refused list to
// an accepted one, checks the MBR on the disk, and then undoes it.
TEST(HybridMbr, RetainedAndDroppedAgain) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    std::string image = MakeEfiGpt(dir);
    Library lib({image}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    fdisk::IFDiskItem* disk = lib.Disk(0);
    std::vector<Item> items = lib.Partitions();
    ASSERT_EQ(items.size(), 4u);  // three partitions and the rest of the disk
    fdisk::RetainList list = {};
    list.Id[0] = items[1].info.GptPart.Gpt.PartitionId;  // data first: refused
    list.Id[1] = items[0].info.GptPart.Gpt.PartitionId;
    u32 can = 7;
    // The check succeeds as a request and gives its refusal as the answer 0, while the retain
    // request below reports the same refusal as an error status.
    ASSERT_EQ(Control(disk, FDISK_IOCTL_CAN_RETAIN, &list, sizeof list, &can, 4), 0u);
    EXPECT_EQ(can, 0u);
    EXPECT_EQ(Control(disk, FDISK_IOCTL_RETAIN, &list, sizeof list), TARN_ERR_BAD_PARAMS);
    // A list that is too short is a bad request, not a list that cannot be retained, so here the
    // status fails.
    EXPECT_EQ(Control(disk, FDISK_IOCTL_CAN_RETAIN, &list, 63, &can, 4), TARN_ERR_BAD_PARAMS);
    // Now the EFI partition comes first and the third partition second. The partition between them
    // is not listed.
    list.Id[0] = items[0].info.GptPart.Gpt.PartitionId;
    list.Id[1] = items[2].info.GptPart.Gpt.PartitionId;
    ASSERT_EQ(Control(disk, FDISK_IOCTL_CAN_RETAIN, &list, sizeof list, &can, 4), 0u);
    EXPECT_EQ(can, 1u);
    ASSERT_EQ(Control(disk, FDISK_IOCTL_RETAIN, &list, sizeof list), 0u);
    // The same item shows the new state at once, with no rescan in between.
    EXPECT_EQ(fdisktest::Describe(disk, 1).info.GptDisk.Retained, 1u);
    // The MBR: 0xEE from sector 1 to the EFI partition's end, 0x06 over partition 3.
    std::vector<fdisktest::SfdiskPart> mbr;
    {
        fdisk::DRIVE_LAYOUT_INFORMATION* layout = nullptr;
        u32 size = 0;
        ASSERT_EQ(fdisk::ReadMbrLayout(lib.blocks[0], &lib.host.memory, 0, nullptr, &layout, &size), 0u);
        ASSERT_GE(layout->PartitionCount, 2u);
        EXPECT_EQ(layout->PartitionEntry[0].PartitionType, 0xEE);
        EXPECT_EQ(layout->PartitionEntry[0].StartingOffset, 512);
        // The entry starts at sector 1 and ends at 5 MiB, which is sector 10240, so it covers
        // 10239 sectors: the GPT header, the entry array and the EFI partition.
        EXPECT_EQ(layout->PartitionEntry[0].PartitionLength, static_cast<i64>(5 * kMiB - 512));
        EXPECT_EQ(layout->PartitionEntry[1].PartitionType, 0x06);
        EXPECT_EQ(layout->PartitionEntry[1].StartingOffset, static_cast<i64>(13 * kMiB));
        EXPECT_EQ(layout->PartitionEntry[1].PartitionLength, static_cast<i64>(8 * kMiB));
        lib.host.memory.Free(layout);
    }
    support::RunResult v = support::MustRun({"sgdisk", "-v", image});
    EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
    {
        // A second library builds its tree from the disk alone, so the flag must come from the MBR
        // and not from memory of the request above.
        Library again({image});
        ASSERT_EQ(again.Create(), 0u);
        EXPECT_EQ(fdisktest::Describe(again.Disk(0), 1).info.GptDisk.Retained, 1u);
    }
    host::SetFDiskLog(&lib.host.log);  // the second library took the trace sink with it
    // Unretain writes the protective MBR; a second one is refused.
    ASSERT_EQ(Control(disk, FDISK_IOCTL_UNRETAIN), 0u);
    EXPECT_EQ(fdisktest::Describe(disk, 1).info.GptDisk.Retained, 0u);
    // The first request left a plain protective MBR, so there is nothing to undo. The log line
    // checked next is found only because the trace sink was set back to this library above.
    EXPECT_EQ(Control(disk, FDISK_IOCTL_UNRETAIN), TARN_ERR_BAD_PARAMS);
    EXPECT_TRUE(lib.host.log.Contains("Disk is not GPT or retained GPT."));
    v = support::MustRun({"sgdisk", "-v", image});
    EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
    std::string text;
    fdisktest::SfdiskDump(image, &text);
    EXPECT_NE(text.find("label: gpt"), std::string::npos) << text;
}

TEST(DynamicForm, BlankMbrDiskGetsOneDynamicPartition) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    std::string image = dir.File("dos.img");
    support::MakeImage(image, 64 * kMiB);
    fdisktest::Sfdisk(image, "label: dos\n");
    Library lib({image}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    u32 can = 0;
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_CAN_CONVERT_TO_DYNAMIC, nullptr, 0, &can, 4), 0u);
    EXPECT_EQ(can, 1u);
    // The request works on the whole disk and leaves the root without children, so from here on
    // the test uses the block device and drive info directly.
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_CONVERT_TO_DYNAMIC), 0u);
    // The disk item is gone until the tree is built again.
    EXPECT_EQ(lib.Root()->GetFirstChild(), nullptr);
    // From one track to the geometry's end (8 cylinders of 256 x 63) less 1 MiB.
    std::vector<fdisktest::SfdiskPart> parts = fdisktest::SfdiskDump(image);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].type, 0x42u);
    EXPECT_EQ(parts[0].start, 63u);
    // 64 MiB are 131072 sectors, and 131072 / (256 * 63) gives 8 whole cylinders, which end at
    // sector 129024. Less 2048 sectors, the partition ends at 126976. The sectors after the last
    // whole cylinder are not used.
    EXPECT_EQ(parts[0].start + parts[0].size, 8u * 256 * 63 - 2048);
    // And back: only the service partitions stay.
    fdisktest::Sfdisk(image, "label: dos\nstart=2048,size=2048,type=de\nstart=4096,size=8192,type=42\n");
    // Called on the block device, since no disk item exists now. Of the new table, the type 0xDE
    // partition stays in its place and the type 0x42 one goes.
    ASSERT_EQ(fdisk::ConvertDynamicToBasic(lib.blocks[0], &lib.host.memory, 0, &lib.drives[0]->Info()), 0u);
    parts = fdisktest::SfdiskDump(image);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].type, 0xDEu);
    EXPECT_EQ(parts[0].start, 2048u);
}

// Types 0xDE and 0x12 both count as service partitions, and one is the limit. In the other case
// the partition starts at sector 128000, beyond 126976 where the dynamic partition of a 64 MiB
// disk ends.
TEST(DynamicForm, MbrRefusalsRestoreNothingBroken) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    std::string image = dir.File("dos.img");
    support::MakeImage(image, 64 * kMiB);
    struct Case {
        const char* script;
        u32 status;
    } cases[] = {
        {"label: dos\nstart=2048,size=2048,type=de\nstart=4096,size=2048,type=12\n", FDISK_ERR_DYN_SERVICE_TWICE},
        // A partition in the last MiB only: a new table would drop it.
        {"label: dos\nstart=128000,size=1000,type=83\n", FDISK_ERR_DYN_NO_ROOM},
    };
    for (const Case& c : cases) {
        fdisktest::Sfdisk(image, c.script);
        std::string before = support::ReadFile(image);
        Library lib({image}, 0, true);
        // No Create is needed: the function reads the table through the block device. The image is
        // compared afterwards, because a refusal must come before the first write.
        EXPECT_EQ(fdisk::PrepareDynamicLayout(lib.blocks[0], &lib.host.memory, 0, &lib.drives[0]->Info()), c.status);
        EXPECT_EQ(support::ReadFile(image), before);
    }
}

TEST(DynamicForm, GptGetsLdmPartitionsAroundTheReservedOne) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    std::string image = dir.File("gpt.img");
    support::MakeImage(image, 64 * kMiB);
    Library lib({image}, 0, true);
    // The format comes before Create, so the tree is built from the new GPT and its disk item
    // accepts the conversion.
    ASSERT_EQ(fdisk::FormatDiskGpt(lib.blocks[0], &lib.host.memory, 0, &lib.drives[0]->Info()), 0u);
    ASSERT_EQ(lib.Create(), 0u);
    ASSERT_EQ(Control(lib.Disk(0), FDISK_IOCTL_CONVERT_TO_DYNAMIC), 0u);
    support::RunResult v = support::MustRun({"sgdisk", "-v", image});
    EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
    fdisk::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
    u32 size = 0;
    ASSERT_EQ(fdisk::ReadDriveLayoutEx(lib.blocks[0], &lib.host.memory, 0, nullptr, &layout, &size), 0u);
    // The 32 MiB reserved partition gives up its first 1 MiB. In sectors: metadata 34 to 2081,
    // reserved 2082 to 65569, and data from 65570 to the usable end.
    ASSERT_EQ(layout->PartitionCount, 3u);
    const fdisk::PARTITION_INFORMATION_EX* e = layout->PartitionEntry;
    EXPECT_TRUE(fdisk::SameGuid(e[0].Gpt.PartitionType, fdisk::kGuidLdmMetadata));
    EXPECT_EQ(e[0].StartingOffset, 34 * 512);
    EXPECT_EQ(e[0].PartitionLength, static_cast<i64>(kMiB));
    EXPECT_TRUE(fdisk::SameGuid(e[1].Gpt.PartitionType, fdisk::kGuidMsReserved));
    EXPECT_EQ(e[1].StartingOffset, static_cast<i64>(34 * 512 + kMiB));
    EXPECT_EQ(e[1].PartitionLength, static_cast<i64>(31 * kMiB));
    EXPECT_TRUE(fdisk::SameGuid(e[2].Gpt.PartitionType, fdisk::kGuidLdmData));
    EXPECT_EQ(e[2].StartingOffset, static_cast<i64>(34 * 512 + 32 * kMiB));
    // The data partition takes what is left, so it must end exactly where the usable area ends and
    // not run into the backup array.
    EXPECT_EQ(e[2].StartingOffset + e[2].PartitionLength,
              layout->Gpt.StartingUsableOffset + layout->Gpt.UsableLength);
    EXPECT_TRUE(fdisk::IsDynamicLayout(0, layout));
    lib.host.memory.Free(layout);
    // A GPT disk with a data partition has no dynamic form here: nothing is written.
    std::string other = MakeEfiGpt(dir);
    std::string before = support::ReadFile(other);
    Library second({other}, 0, true);
    // The EFI and data partitions made by MakeEfiGpt are refused as entries, and the layout
    // function is called directly to get that exact status.
    EXPECT_EQ(fdisk::PrepareDynamicLayout(second.blocks[0], &second.host.memory, 0, &second.drives[0]->Info()),
              FDISK_ERR_DYN_BAD_ENTRY);
    EXPECT_EQ(support::ReadFile(other), before);
}

}  // namespace

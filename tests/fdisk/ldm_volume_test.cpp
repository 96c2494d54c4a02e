// Dynamic disks in the item tree and their block devices: the group, volume, plex,
// partition and disk items with their records and requests, and every volume kind read
// and written byte for byte against what the generator laid out on the disks.
#include <cstring>

#include "ldm_fixture.h"
#include "ldmvolume.h"

namespace {

using namespace ldmtest;
using fdisktest::Item;
using fdisktest::Library;

// Checks dynamic volumes as a user of the item tree meets them: the items and their answers to
// IoControl, and the block devices made by CreateRWBlock. Generate fills the volumes with patterns
// seeded 1, 2, 3 and so on in group order, so a test knows the content of each volume from its
// position. VolumeItem finds a volume's item, from which children lead to plex, partition and
// disk, and ReadAll fetches a device's whole content for comparison. Every block that is opened
// has to be released. The last test runs the ledra-img program over the same images.
class LdmVolumes : public LdmTest {
protected:
    // The volume item of that name.
    static fdisk::IFDiskItem* VolumeItem(Library& lib, const std::string& name) {
        for (const Item& item : lib.Flatten()) {
            if (item.kind != FDISK_ITEM_DYN_VOLUME) continue;
            fdisk::FDISK_DYN_VOLUME_INFO info;
            // The item's record is a plain byte buffer, so it is copied into a properly typed and
            // aligned struct before its fields are read.
            memcpy(&info, item.info.Bytes, sizeof info);
            if (name == info.Name) return item.item;
        }
        // Some callers use the result without a check, so a misspelt or missing volume crashes
        // those tests instead of failing them.
        return nullptr;
    }
    // Reads the device with one call from offset 0, which limits it to sizes that fit 32 bits. The
    // string is returned even when the read fails, so callers look at status as well as at the
    // data.
    static std::string ReadAll(api::IDeviceRWBlock* block, u32* status) {
        std::string data(block->GetSize(), '\0');
        u64 at = 0;
        *status = block->Read(&at, data.data(), static_cast<u32>(data.size()), 0);
        return data;
    }
};

TEST_F(LdmVolumes, TreeOfGroupVolumesPlexesPartitionsAndDisks) {
    LdmGenGroup g = StandardGroup();
    auto images = Generate(g, false);
    Library lib(images);
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<std::string> lines;
    for (const Item& item : lib.Flatten()) {
        // Each item becomes one line, indented by two spaces per level and starting with its kind,
        // so that nesting and order are compared in one go. The kinds with a record decoded below
        // add a name or a number.
        std::string line = std::string(item.depth * 2, ' ') + std::to_string(item.kind);
        if (item.kind == FDISK_ITEM_DYN_VOLUME) {
            fdisk::FDISK_DYN_VOLUME_INFO v;
            memcpy(&v, item.info.Bytes, sizeof v);
            line += std::string(" ") + v.Name + " " + v.LayoutText;
        } else if (item.kind == FDISK_ITEM_DYN_PART) {
            fdisk::FDISK_DYN_PART_INFO p;
            memcpy(&p, item.info.Bytes, sizeof p);
            line += std::string(" ") + p.Name;
        } else if (item.kind == FDISK_ITEM_DYN_DISK) {
            fdisk::FDISK_DYN_DISK_INFO d;
            memcpy(&d, item.info.Bytes, sizeof d);
            line += " " + std::to_string(d.DiskNumber);
        } else if (item.kind == FDISK_ITEM_DYN_GROUP) {
            fdisk::FDISK_DYN_GROUP_INFO gi;
            memcpy(&gi, item.info.Bytes, sizeof gi);
            line += std::string(" ") + gi.Name + " " + std::to_string(gi.State);
        }
        lines.push_back(line);
    }
    // Root, three MBR disks with their 0x42 partition, then the group.
    std::vector<std::string> expected = {
        "1", "  2", "    3", "  2", "    3", "  2", "    3",
        "  6 TESTDg0 1",
        "    7 Volume1 simple", "      8", "        9 Disk1-01", "          10 0",
        "    7 Volume2 spanned", "      8", "        9 Disk1-02", "          10 0", "        9 Disk2-01", "          10 1",
        "    7 Volume3 stripe", "      8", "        9 Disk1-03", "          10 0", "        9 Disk2-02", "          10 1",
        "        9 Disk3-01", "          10 2",
        "    7 Volume4 raid", "      8", "        9 Disk1-04", "          10 0", "        9 Disk2-03", "          10 1",
        "        9 Disk3-02", "          10 2",
        "    7 Volume5 mirror,simple,simple", "      8", "        9 Disk2-04", "          10 1", "      8",
        "        9 Disk3-03", "          10 2",
    };
    // The MBR disks may list gaps too: compare only what follows the first group line.
    auto from = std::find(lines.begin(), lines.end(), "  6 TESTDg0 1");
    ASSERT_NE(from, lines.end());
    // The first seven expected lines are the root and the three MBR disks with their partitions;
    // skipping them makes both sides begin at the group.
    EXPECT_EQ(std::vector<std::string>(from, lines.end()),
              std::vector<std::string>(expected.begin() + 7, expected.end()));

    // Requests: the volume's location is its first partition's; the disk is not empty.
    fdisk::IFDiskItem* v2 = VolumeItem(lib, "Volume2");
    ASSERT_NE(v2, nullptr);
    fdisk::FDISK_ITEM_LOCATION location = {};
    u32 returned = 0;
    ASSERT_EQ(v2->IoControl(FDISK_IOCTL_GET_LOCATION, nullptr, 0, &location, sizeof location, &returned), 0u);
    EXPECT_EQ(returned, 16u);
    // Locations are absolute: the logical disk starts at sector 63 and Disk1-02 at 1024 within it,
    // which gives 1087.
    EXPECT_EQ(location.StartSector, 63u + 1024u);
    EXPECT_EQ(location.DiskNumber, 0u);
    // The start value 7 is neither of the answers expected below, so a request that leaves the
    // buffer untouched is noticed.
    u32 answer = 7;
    fdisk::IFDiskItem* disk = v2->GetFirstChild()->GetFirstChild()->GetFirstChild();
    ASSERT_EQ(disk->IoControl(FDISK_IOCTL_CAN_FORMAT_MBR, nullptr, 0, &answer, 4, &returned), 0u);
    EXPECT_EQ(answer, 1u);
    ASSERT_EQ(disk->IoControl(FDISK_IOCTL_CAN_CONVERT_TO_DYNAMIC, nullptr, 0, &answer, 4, &returned), 0u);
    EXPECT_EQ(answer, 0u);
    EXPECT_EQ(disk->GetDiskRWBlock(), lib.blocks[0]);
    fdisk::IFDiskItem* part = v2->GetFirstChild()->GetFirstChild();
    // A partition item refuses the rescan that the group item accepts further down.
    EXPECT_EQ(part->IoControl(FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, &returned), TARN_ERR_BAD_PARAMS);
    u32 sector = 0;
    ASSERT_EQ(part->IoControl(FDISK_IOCTL_GET_SECTOR_SIZE, nullptr, 0, &sector, 4, &returned), 0u);
    EXPECT_EQ(sector, 512u);
    // A buffer too small for the record gets an error and a returned count of 0, not a cut record.
    u8 small[100];
    EXPECT_EQ(v2->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, small, sizeof small, &returned), TARN_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(returned, 0u);
    // A group rescan rebuilds the same children.
    fdisk::IFDiskItem* group = v2->GetParent();
    // Only the group pointer is used from here on, because the items below it are rebuilt by the
    // rescan.
    ASSERT_EQ(group->IoControl(FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, &returned), 0u);
    u32 volumes = 0;
    for (fdisk::IFDiskItem* c = group->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) ++volumes;
    EXPECT_EQ(volumes, 5u);
}

TEST_F(LdmVolumes, EveryKindReadsWhatTheGeneratorLaidOut) {
    LdmGenGroup g = StandardGroup();
    auto images = Generate(g);
    Library lib(images);
    ASSERT_EQ(lib.Create(), 0u);
    u32 seed = 1;
    for (const LdmGenVolume& v : g.volumes) {
        fdisk::IFDiskItem* item = VolumeItem(lib, v.name);
        ASSERT_NE(item, nullptr) << v.name;
        api::IDeviceRWBlock* block = nullptr;
        // The second argument 1 opens the device for reading only, as the refused write at the end
        // of the loop shows; the tests that write pass 0.
        ASSERT_EQ(item->CreateRWBlock(&block, 1), 0u) << v.name;
        EXPECT_EQ(block->GetSize(), v.size * 512);
        EXPECT_EQ(block->GetSectorSize(), 512u);
        u32 status = 0;
        std::string data = ReadAll(block, &status);
        EXPECT_EQ(status, 0u) << v.name;
        EXPECT_TRUE(data == support::LdmPattern(v.size * 512, seed)) << v.name;
        // Reads that cross stripe and partition boundaries land contiguously.
        for (u64 offset : {u64{65536 * 3 + 10}, u64{65536 - 7}, u64{1024 * 512 - 100}}) {
            // Offset 524188 is skipped for volumes of 1024 sectors, since 524188 + 300 exceeds
            // 524288. In Volume2 that run crosses from the first partition into the second. Offset
            // 65529 crosses Volume3's first chunk boundary at 65536, and 196618 lies 10 bytes past
            // its first full row of 3 x 65536. None of the offsets is a multiple of the sector
            // size.
            if (offset + 300 > data.size()) continue;
            std::string run(300, '\0');
            ASSERT_EQ(block->Read(&offset, run.data(), 300, 0), 0u);
            EXPECT_TRUE(run == data.substr(offset, 300)) << v.name << " at " << offset;
        }
        // An empty read exactly at the end is allowed and a single byte there is not. The write is
        // refused even with length 0, so the read-only check does not depend on the amount of
        // data.
        u64 end = block->GetSize();
        char byte;
        EXPECT_EQ(block->Read(&end, &byte, 0, 0), 0u);
        EXPECT_EQ(block->Read(&end, &byte, 1, 0), TARN_ERR_BAD_PARAMS);
        EXPECT_EQ(block->Write(&end, &byte, 0, 0), TARN_ERR_READ_ONLY);
        block->Release();
        ++seed;
    }
}

// Seeds from 100 upward give content that differs from what Generate wrote with seeds 1 to 5, so a
// write that never reached the disks would show.
TEST_F(LdmVolumes, WritesReachEveryPlexAndKeepParity) {
    LdmGenGroup g = StandardGroup();
    auto images = Generate(g);
    {
        // The library lives in its own block so that it is gone before the images are read back
        // directly. The last argument opens it for writing.
        Library lib(images, 0, true);
        ASSERT_EQ(lib.Create(), 0u);
        u32 seed = 100;
        for (const LdmGenVolume& v : g.volumes) {
            api::IDeviceRWBlock* block = nullptr;
            ASSERT_EQ(VolumeItem(lib, v.name)->CreateRWBlock(&block, 0), 0u);
            std::string data = support::LdmPattern(v.size * 512, seed++);
            // In uneven steps, so that chunks start and end inside stripes.
            for (u64 at = 0; at < data.size();) {
                // The step changes with the position: 40000 bytes first, then 40000 + 40000 % 777
                // = 40373, which runs over Volume3's chunk boundary at 65536. The final step is
                // cut to what remains.
                u32 n = static_cast<u32>(std::min<u64>(data.size() - at, 40000 + at % 777));
                u64 offset = at;
                ASSERT_EQ(block->Write(&offset, data.data() + at, n, 0), 0u) << v.name;
                at += n;
            }
            block->Release();
        }
    }
    u32 seed = 100;
    for (const LdmGenVolume& v : g.volumes) {
        std::string expected = support::LdmPattern(v.size * 512, seed++);
        // Plexes are read back one at a time, so a mirror whose second copy was not written fails
        // here.
        for (u32 p = 0; p < v.plexes.size(); ++p)
            EXPECT_TRUE(support::ReadLdmVolume(g, v, images, p) == expected) << v.name << " plex " << p;
        if (v.type == "raid5") {
            // Parity gets its own check, because data columns with the right content do not prove
            // that the parity was brought up to date.
            EXPECT_TRUE(support::LdmParityConsistent(g, v, images));
        }
    }
    // The databases are untouched: ldmtool still reads the group.
    if (!support::MissingTool("ldmtool").empty()) return;
    EXPECT_EQ(JsonField(LdmTool(images, {"show", "volume", support::LdmGenGroupGuid(g), "Volume3"}), "size"), "1536");
}

TEST_F(LdmVolumes, MissingDisks) {
    LdmGenGroup g = StandardGroup();
    auto images = Generate(g);
    g.disks[2].present = false;  // disk 3 is left out of the manager
    // Disk3's image is complete but not handed over, so what comes back correctly has to come from
    // the other two disks.
    Library lib({images[0], images[1]}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    // RAID-5 with column 2 absent: every stripe still reads, rebuilt from the others;
    // writes are refused.
    api::IDeviceRWBlock* raid = nullptr;
    // Opening for writing works even though a column is absent; the refusal comes with the write
    // itself, here of a single byte.
    ASSERT_EQ(VolumeItem(lib, "Volume4")->CreateRWBlock(&raid, 0), 0u);
    u32 status = 0;
    EXPECT_TRUE(ReadAll(raid, &status) == support::LdmPattern(1024 * 512, 4));
    EXPECT_EQ(status, 0u);
    u64 at = 0;
    char byte = 0;
    EXPECT_EQ(raid->Write(&at, &byte, 1, 0), FDISK_ERR_DISK_MISSING);
    raid->Release();
    // The mirror reads from the plex that is there.
    api::IDeviceRWBlock* mirror = nullptr;
    ASSERT_EQ(VolumeItem(lib, "Volume5")->CreateRWBlock(&mirror, 1), 0u);
    EXPECT_TRUE(ReadAll(mirror, &status) == support::LdmPattern(1024 * 512, 5));
    EXPECT_EQ(status, 0u);
    mirror->Release();
    // A striped volume with a column absent does not open.
    api::IDeviceRWBlock* stripe = reinterpret_cast<api::IDeviceRWBlock*>(1);
    // The pointer starts as a non-null dummy, so the check that follows proves that a failed open
    // sets it to null.
    EXPECT_EQ(VolumeItem(lib, "Volume3")->CreateRWBlock(&stripe, 1), FDISK_ERR_MEMBER_MISSING);
    EXPECT_EQ(stripe, nullptr);
    // The absent disk's item: no drive record, no block.
    fdisk::IFDiskItem* v3 = VolumeItem(lib, "Volume3");
    // Volume3's partitions are in column order, so the last sibling is Disk3-01 and its child is
    // the item of the absent disk.
    fdisk::IFDiskItem* lastPart = v3->GetFirstChild()->GetFirstChild();
    while (lastPart->GetNextSibling() != nullptr) lastPart = lastPart->GetNextSibling();
    fdisk::IFDiskItem* absent = lastPart->GetFirstChild();
    ASSERT_NE(absent, nullptr);
    Item d = fdisktest::Describe(absent, 0);
    fdisk::FDISK_DYN_DISK_INFO info;
    memcpy(&info, d.info.Bytes, sizeof info);
    EXPECT_EQ(info.DiskNumber, 0xFFFFFFFFu);
    EXPECT_EQ(info.Flags & 1, 0u);
    EXPECT_EQ(info.Drive.BytesPerSector, 0u);
    api::IDeviceRWBlock* none = nullptr;
    EXPECT_EQ(absent->CreateRWBlock(&none, 1), TARN_ERR_BAD_PARAMS);
    // Without its disk a partition has neither a window nor a location, and both requests fail
    // with the same status as the disk item. The striped volume above fails with a status of its
    // own that names the missing member.
    EXPECT_EQ(lastPart->CreateRWBlock(&none, 1), TARN_ERR_BAD_PARAMS);
    fdisk::FDISK_ITEM_LOCATION location;
    u32 returned = 0;
    EXPECT_EQ(lastPart->IoControl(FDISK_IOCTL_GET_LOCATION, nullptr, 0, &location, sizeof location, &returned),
              TARN_ERR_BAD_PARAMS);
}

TEST_F(LdmVolumes, PartitionAndDiskWindowsAndExtents) {
    LdmGenGroup g = StandardGroup();
    auto images = Generate(g);
    Library lib(images);
    ASSERT_EQ(lib.Create(), 0u);
    fdisk::IFDiskItem* v2 = VolumeItem(lib, "Volume2");
    // The second partition of the spanned volume: the second half of its content.
    fdisk::IFDiskItem* part = v2->GetFirstChild()->GetFirstChild()->GetNextSibling();
    api::IDeviceRWBlock* window = nullptr;
    ASSERT_EQ(part->CreateRWBlock(&window, 1), 0u);
    ASSERT_EQ(window->GetSize(), 1024u * 512);
    u32 status = 0;
    EXPECT_TRUE(ReadAll(window, &status) == support::LdmPattern(2048 * 512, 2).substr(1024 * 512));
    window->Release();
    // The disk window is the logical disk.
    fdisk::IFDiskItem* disk = part->GetFirstChild();
    ASSERT_EQ(disk->CreateRWBlock(&window, 1), 0u);
    EXPECT_EQ(window->GetSize(), support::LdmLogicalSize(kDiskSectors) * 512);
    std::string first(512, '\0');
    u64 at = 0;
    ASSERT_EQ(window->Read(&at, first.data(), 512, 0), 0u);
    // Disk2-01 begins at logical sector 0 of Disk2, so the disk window opens with the first sector
    // of the volume's second half.
    EXPECT_TRUE(first == support::LdmPattern(2048 * 512, 2).substr(1024 * 512, 512));
    window->Release();

    // Code 275: the spanned volume's two runs; with room for one, the count still says 2.
    u8 out[80] = {};
    u32 returned = 0;
    ASSERT_EQ(v2->IoControl(FDISK_IOCTL_GET_EXTENT, nullptr, 0, out, sizeof out, &returned), 0u);
    // The answer is a head of 8 bytes, whose first 4 hold the count, and 24 bytes per run: start
    // at 0, length at 8 and disk number at 16. The second run therefore begins at 8 + 24 = 32.
    // Starts and lengths are in bytes and absolute on the disk.
    EXPECT_EQ(returned, 8u + 48u);
    EXPECT_EQ(TARN::LoadLe32(out), 2u);
    EXPECT_EQ(TARN::LoadLe64(out + 8), (63u + 1024u) * 512);
    EXPECT_EQ(TARN::LoadLe64(out + 16), 1024u * 512);
    EXPECT_EQ(TARN::LoadLe32(out + 24), 0u);
    EXPECT_EQ(TARN::LoadLe64(out + 32), 63u * 512);
    EXPECT_EQ(TARN::LoadLe32(out + 48), 1u);
    // Room for 32 bytes is the head and exactly one run. The runs that fit are counted in
    // returned, while the count in the head tells the caller how much to ask for.
    EXPECT_EQ(v2->IoControl(FDISK_IOCTL_GET_EXTENT, nullptr, 0, out, 32, &returned), TARN_ERR_MORE_DATA);
    EXPECT_EQ(TARN::LoadLe32(out), 2u);
    EXPECT_EQ(returned, 32u);
    // Code 276 on the striped volume: sectors 100..300 touch columns 0, 1 and 2.
    fdisk::IFDiskItem* v3 = VolumeItem(lib, "Volume3");
    u8 range[16];
    TARN::StoreLe64(range, 100);
    TARN::StoreLe64(range + 8, 200);
    // The input is a start and a count in sectors, and the runs are in sectors too, unlike the
    // request above. Of sectors 100 to 299, column 0 holds 100 to 127 (28), column 1 holds 128 to
    // 255 (128) and column 2 the remaining 44. The first run starts at 63 + 2048 + 100 = 2211.
    ASSERT_EQ(v3->IoControl(FDISK_IOCTL_GET_RANGE_EXTENT, range, 16, out, sizeof out, &returned), 0u);
    EXPECT_EQ(TARN::LoadLe32(out), 3u);
    EXPECT_EQ(TARN::LoadLe32(out + 8), 0u);
    EXPECT_EQ(TARN::LoadLe64(out + 16), 63u + 2048u + 100u);
    EXPECT_EQ(TARN::LoadLe64(out + 24), 28u);
    EXPECT_EQ(TARN::LoadLe32(out + 32), 1u);
    EXPECT_EQ(TARN::LoadLe64(out + 48), 128u);
    // A count of 2^32 is far past the volume's 1536 sectors, and its low 32 bits are zero, so
    // cutting it to 32 bits would turn it into an empty range.
    TARN::StoreLe64(range + 8, u64{1} << 32);
    EXPECT_EQ(v3->IoControl(FDISK_IOCTL_GET_RANGE_EXTENT, range, 16, out, sizeof out, &returned), TARN_ERR_BAD_PARAMS);
}

TEST_F(LdmVolumes, PartitionRecordsOutsideTheLogicalDiskAreRefused) {
    LdmGenGroup g;
    g.disks = {{"Disk1", 2, 4096, true}};
    // The partition claims space past the logical disk, over the database.
    g.volumes = {Volume("Volume1", 10, 2048, {Plex("Volume1-01", 11, 2, {Part("Disk1-01", 12, 0, 1000, 2048)})})};
    auto images = Generate(g, false);
    // The image is saved before the library opens it for writing, as the reference for the
    // comparison at the end.
    const std::string before = support::ReadFile(images[0]);
    Library lib(images, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    fdisk::IFDiskItem* v = VolumeItem(lib, "Volume1");
    ASSERT_NE(v, nullptr);
    api::IDeviceRWBlock* block = nullptr;
    // The volume opens in spite of the bad record and the range is checked on access. A window on
    // the partition itself is refused at opening.
    ASSERT_EQ(v->CreateRWBlock(&block, 0), 0u);
    std::string data(2048 * 512, 'x');
    u64 at = 0;
    EXPECT_EQ(block->Write(&at, data.data(), static_cast<u32>(data.size()), 0), TARN_ERR_CORRUPT);
    block->Release();
    api::IDeviceRWBlock* window = nullptr;
    EXPECT_EQ(v->GetFirstChild()->GetFirstChild()->CreateRWBlock(&window, 0), TARN_ERR_CORRUPT);
    // The write starts inside the logical disk and only its end lies outside, so an unchanged
    // image proves that the valid first part was not written either.
    EXPECT_TRUE(support::ReadFile(images[0]) == before);
}

}  // namespace

namespace {

using namespace ldmtest;

// Runs on the base fixture and checks the program's text output by substrings, leading spaces
// included. Sizes are in bytes: 1024 sectors give 524288, and Disk2-02 with start 1024 and 512
// sectors gives 524288 and 262144. The disk line stays in sectors: 63 + 6081 = 6144 of the disk's
// 8192.
TEST_F(LdmTest, LedraImgPartsListsTheDynamicItems) {
    LdmGenGroup g = StandardGroup();
    auto images = Generate(g, false);
    std::vector<std::string> argv = {support::BinPath("ledra-img"), "parts"};
    argv.insert(argv.end(), images.begin(), images.end());
    const std::string out = support::MustRun(argv).out;
    EXPECT_NE(out.find("  dyn-group name=TESTDg0 state=1 id=" + support::LdmGenGroupGuid(g)), std::string::npos) << out;
    EXPECT_NE(out.find("    dyn-volume name=Volume5 size=524288 state=1 layout=mirror,simple,simple type=gen"),
              std::string::npos) << out;
    EXPECT_NE(out.find("        dyn-part name=Disk2-02 volume-offset=0 start=524288 length=262144 retained=0"),
              std::string::npos) << out;
    EXPECT_NE(out.find("          dyn-disk disk=2 present=1 logical-start=63 logical-sectors=6081"), std::string::npos)
        << out;
}

}  // namespace

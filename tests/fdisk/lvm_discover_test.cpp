// LVM2 discovery through the partition library's manager over generated physical
// volumes: the group, LV, segment, extent-run and disk items with their records, and
// the logical-volume block device over linear, striped, mirrored and zero segments.
#include <cstring>
#include <memory>

#include "lvm_fixture.h"
#include "lvmitems.h"
#include "lvmvolume.h"
#include "support/lvmimage.h"

namespace {

using lvmtest::Fixture;
using lvmtest::LvmTest;
using lvmtest::Patched;
using lvmtest::Traced;

// The data area is the 3 MiB behind kData, which is 48 extents of 64 KiB. The highest extent used
// in these tests is 14, so the rest is slack.
constexpr u64 kPvSize = 4 << 20;
constexpr u64 kData = 1 << 20;          // the data area's offset in every PV
// The metadata counts in sectors of 512 bytes: 128 * 512 is 64 KiB, and likewise 16 * 512 is 8 KiB
// for the chunk.
constexpr u64 kExtent = 64 << 10;       // extent_size 128
constexpr u64 kChunk = 8 << 10;         // stripe_size 16
constexpr u64 kMdaSize = kData - 4096;  // the metadata area at 4096

// Indexed by image number. These are the dashed forms, as the metadata text and the item records
// show them.
const char* const kPvIds[] = {"SM3AFy-Tgo1-hFIw-uSyR-gaE2-jS2b-UozvNy",
                              "pUn2Gi-OfeK-rfei-miKh-Uxsy-PWV6-YoF8CQ"};

// Drops the dashes, turning the 38 characters of the text form into the 32 that the label is
// given.
std::string RawId(const std::string& text) {
    std::string id;
    for (char c : text)
        if (c != '-') id += c;
    return id;
}

// The word at byte offset of disk's data pattern.
u32 PatternWord(u32 disk, u64 offset) { return ((disk + 1) << 24) | static_cast<u32>(offset / 4); }

// The small VG of the tests: vg_full with 64 KiB extents and 8 KiB stripes.
std::string SmallVg() {
    // With 8192 sectors an extent is 4 MiB, as large as a whole test image. The smaller sizes let
    // the same layout fit, and put chunk and extent boundaries within easy reach of short reads.
    return Patched(Patched(lvmtest::Fixture("vg_full.txt"), "extent_size = 8192",
                           "extent_size = 128"),
                   "stripe_size = 128", "stripe_size = 16");
}

// Builds PV images, opens them through the library and looks items up by kind and name. The
// manager works on the drives, and these wrap the file devices, so all three are held here and let
// go in that order. The expected bytes are read from the image files directly, not through the
// devices.
class LvmDiscovery : public LvmTest {
protected:
    void TearDown() override {
        // The users go before what they use: manager, then drives, then devices. Tests that
        // release the manager themselves set it to null, so it is not released again here.
        if (manager != nullptr) manager->Release();
        manager = nullptr;
        drives.clear();
        for (host::CFileDevice* device : devices) device->Release();
        devices.clear();
        LvmTest::TearDown();
    }

    std::string Image(u32 index) { return dir.File("pv" + std::to_string(index) + ".img"); }

    // A PV over the whole image: label in sector 1, one metadata area, the data pattern.
    void MakePv(u32 index, const std::string& text, support::LvmPvLayout layout = {}) {
        std::string image = Image(index);
        support::MakeImage(image, kPvSize);
        // An id given by the test is kept, which lets an image carry a PV foreign to the usual
        // pair.
        if (layout.pvId.empty()) layout.pvId = RawId(kPvIds[index]);
        layout.deviceSize = kPvSize;
        support::WriteLvmLabel(image, 0, layout);
        // An empty text leaves the metadata unwritten, for tests that place it themselves or want
        // a PV without any.
        if (!text.empty()) support::WriteLvmMetadata(image, 0, 4096, kMdaSize, text);
        std::vector<u32> words((kPvSize - kData) / 4);
        // The offset counts from the data area, not the image. For disk 1 the word at 65536 is
        // 0x02004000: the disk plus one in the top byte, the word's index below. The area has
        // 786432 words, which fits in 24 bits, so no two words on the two disks are equal and a
        // misplaced read is caught.
        for (size_t i = 0; i < words.size(); ++i) words[i] = PatternWord(index, i * 4);
        support::PatchFile(image, kData, words.data(), words.size() * 4);
    }

    // Opens the images in the order given. Positions in devices and drives follow that order, not
    // the image number: after Open({1}), devices[0] is image 1, while its drive still carries the
    // number 1.
    u32 Open(const std::vector<u32>& indexes) {
        std::vector<api::IDeviceRWBlock*> blocks;
        for (u32 index : indexes) {
            std::string error;
            host::CFileDevice* device = host::CFileDevice::Open(Image(index), {}, &error);
            EXPECT_NE(device, nullptr) << error;
            if (device == nullptr) return TARN_ERR_BAD_PARAMS;
            // Stored before the next image is opened, so TearDown releases it even if a later one
            // fails.
            devices.push_back(device);
            drives.push_back(std::make_unique<host::CHostDrive>(device, index));
            blocks.push_back(drives.back().get());
        }
        // The pointer array ends with this function, but the drives it names live on in the
        // fixture until TearDown.
        return CreateFDisk(blocks.data(), static_cast<u32>(blocks.size()), &memory, 0, &manager);
    }

    // Gives 0 when the request fails and raises no failure itself, unlike Info, which expects
    // success.
    static u32 Kind(fdisk::IFDiskItem* item) {
        fdisk::FDISK_ITEM_INFO info;
        u32 returned = 0;
        if (item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned) !=
            TARN_OK)
            return 0;
        return info.ItemKind;
    }
    static fdisk::FDISK_ITEM_INFO Info(fdisk::IFDiskItem* item) {
        fdisk::FDISK_ITEM_INFO info = {};
        u32 returned = 0;
        EXPECT_EQ(item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned),
                  TARN_OK);
        return info;
    }

    // Returns the first group without taking a reference, so the pointer is good only as long as
    // the item stays in the tree. The same holds for LvItem.
    fdisk::IFDiskItem* Group() {
        for (fdisk::IFDiskItem* item = manager->GetRoot()->GetFirstChild(); item != nullptr;
             item = item->GetNextSibling())
            if (Kind(item) == FDISK_ITEM_LVM_GROUP) return item;
        return nullptr;
    }
    fdisk::IFDiskItem* LvItem(const char* name) {
        // Searches the direct children of the first group. LVs that sit deeper, such as the images
        // below a mirror's segment, are not found, and neither are those of a second group.
        fdisk::IFDiskItem* group = Group();
        for (fdisk::IFDiskItem* item = group ? group->GetFirstChild() : nullptr; item != nullptr;
             item = item->GetNextSibling()) {
            if (Kind(item) != FDISK_ITEM_LVM_LV) continue;
            fdisk::FDISK_LVM_LV_INFO lv;
            // The record lies in a plain byte array, so it is copied into its own type before a
            // field is read.
            std::memcpy(&lv, Info(item).Bytes, sizeof lv);
            if (std::strcmp(lv.Name, name) == 0) return item;
        }
        return nullptr;
    }
    // Opens the LV read-only for one read. Without a status pointer the read has to succeed; with
    // one, the result is handed to the caller and failures are allowed.
    std::string ReadLv(const char* name, u64 offset, u32 length, u32* status = nullptr) {
        fdisk::IFDiskItem* lv = LvItem(name);
        EXPECT_NE(lv, nullptr) << name;
        if (lv == nullptr) return "";
        api::IDeviceRWBlock* block = nullptr;
        EXPECT_EQ(lv->CreateRWBlock(&block, 1), TARN_OK);
        if (block == nullptr) return "";
        std::string data(length, '\0');
        u32 result = block->Read(&offset, data.data(), length, 0);
        if (status != nullptr) *status = result;
        else EXPECT_EQ(result, TARN_OK) << name;
        block->Release();
        return data;
    }
    // The bytes of disk at [offset, offset + length) as the pattern made them.
    std::string Raw(u32 disk, u64 offset, u32 length) {
        // The offset counts from the start of the image, so callers add kData themselves.
        return support::ReadFile(Image(disk)).substr(offset, length);
    }
    std::string Expected(const char* lv, u64 offset, u32 length);

    support::TempDir dir;
    std::vector<host::CFileDevice*> devices;
    std::vector<std::unique_ptr<host::CHostDrive>> drives;
    fdisk::IFDiskManager* manager = nullptr;
};

// Where the LVs of SmallVg put their bytes, from the metadata: lin is extent 2 of pv0 then
// extent 0 of pv1; str stripes 8 KiB chunks over extent 4 on of each PV; mir's first image
// is extent 8 of pv0; zer reads as zeros.
std::string LvmDiscovery::Expected(const char* lv, u64 offset, u32 length) {
    std::string out;
    // Read afresh on each call, so the expectation follows what is in the images now, writes
    // included.
    const std::string disks[2] = {support::ReadFile(Image(0)), support::ReadFile(Image(1))};
    // Works byte by byte, trading speed for a mapping simple enough to check by eye and
    // independent of how the driver splits its reads.
    for (u64 at = offset; at < offset + length; ++at) {
        int disk = 0;
        u64 where = 0;
        if (std::strcmp(lv, "lin") == 0) {
            // Byte 65000 is still in extent 0 and comes from pv0 at kData + 131072 + 65000; byte
            // 65536 is the first of extent 1 and comes from pv1 at kData.
            u64 extent = at / kExtent;
            disk = extent == 0 ? 0 : 1;
            where = kData + (extent == 0 ? 2 : 0) * kExtent + at % kExtent;
        } else if (std::strcmp(lv, "str") == 0) {
            // Even chunks go to pv0, odd ones to pv1, and each disk packs its own chunks tightly.
            // Chunk 3 is the second on pv1, so it lies at kData + 4 * 65536 + 8192.
            u64 chunk = at / kChunk;
            disk = static_cast<int>(chunk % 2);
            where = kData + 4 * kExtent + chunk / 2 * kChunk + at % kChunk;
        } else if (std::strcmp(lv, "mir") == 0) {
            where = kData + 8 * kExtent + at;
        } else {
            out += '\0';
            continue;
        }
        out += disks[disk][where];
    }
    return out;
}

TEST_F(LvmDiscovery, ItemsAndRecordsOfTwoPvs) {
    MakePv(0, SmallVg());
    MakePv(1, SmallVg());
    ASSERT_EQ(Open({0, 1}), TARN_OK);
    fdisk::IFDiskItem* root = manager->GetRoot();
    fdisk::FDISK_ITEM_INFO rootInfo = Info(root);
    EXPECT_EQ(rootInfo.Comp.LvmDiskCount, 2u);
    // The disks, then the volume group.
    std::vector<u32> kinds;
    for (fdisk::IFDiskItem* item = root->GetFirstChild(); item; item = item->GetNextSibling())
        kinds.push_back(Kind(item));
    EXPECT_EQ(kinds, (std::vector<u32>{FDISK_ITEM_MBR_DISK, FDISK_ITEM_MBR_DISK,
                                       FDISK_ITEM_LVM_GROUP}));
    fdisk::IFDiskItem* group = Group();
    ASSERT_NE(group, nullptr);
    fdisk::FDISK_LVM_GROUP_INFO vg;
    std::memcpy(&vg, Info(group).Bytes, sizeof vg);
    EXPECT_STREQ(vg.Name, "vg0");
    EXPECT_STREQ(vg.Id, "HSGi1u-hVr2-cQUm-V5mW-imE9-ccwl-i7rYnZ");
    EXPECT_EQ(vg.Status, fdisk::LVM_VG_RESIZEABLE | fdisk::LVM_STATUS_READ | fdisk::LVM_STATUS_WRITE);
    EXPECT_TRUE(Traced("--- Volume group ---VG Name               vg0"));
    EXPECT_TRUE(Traced("LvmDevice: SM3AFy-Tgo1-hFIw-uSyR-gaE2-jS2b-UozvNy, disk 0, off 0x0 (0x0), "
                       "size 0x400000 (0x2000)"));

    // Visible LVs in their order, then the free runs PV by PV.
    std::vector<std::string> children;
    for (fdisk::IFDiskItem* item = group->GetFirstChild(); item; item = item->GetNextSibling()) {
        fdisk::FDISK_ITEM_INFO info = Info(item);
        if (info.ItemKind == FDISK_ITEM_LVM_LV) {
            fdisk::FDISK_LVM_LV_INFO lv;
            std::memcpy(&lv, info.Bytes, sizeof lv);
            children.push_back(std::string("lv ") + lv.Name + " " + std::to_string(lv.Size));
        } else {
            fdisk::FDISK_LVM_PE_INFO pe;
            std::memcpy(&pe, info.Bytes, sizeof pe);
            children.push_back(std::string("pe ") + pe.PvName + " " +
                               std::to_string(pe.FirstExtent) + "+" +
                               std::to_string(pe.ExtentCount) + " @" +
                               std::to_string(pe.StartSector) + " disk " +
                               std::to_string(pe.DiskNumber));
        }
    }
    // The start sector is that of the data area plus 128 for each extent before the run: for the
    // run at extent 3, 2048 + 3 * 128 = 2432. The gaps between runs are the extents in use, such
    // as 2 for lin and 4 and 5 for str on pv0.
    EXPECT_EQ(children, (std::vector<std::string>{
                            "lv lin 131072", "lv str 262144", "lv mir 65536", "lv zer 131072",
                            "pe pv0 0+2 @2048 disk 0", "pe pv0 3+1 @2432 disk 0",
                            "pe pv0 6+2 @2816 disk 0", "pe pv0 9+1 @3200 disk 0",
                            "pe pv0 11+4 @3456 disk 0", "pe pv1 1+3 @2176 disk 1",
                            "pe pv1 6+2 @2816 disk 1", "pe pv1 9+6 @3200 disk 1"}));

    // The striped LV: one segment with a run on each PV, each with its disk.
    fdisk::IFDiskItem* str = LvItem("str");
    // The tree goes from LV to segment, from there to a run per stripe, and from the run to the
    // disk that holds it.
    fdisk::IFDiskItem* segment = str->GetFirstChild();
    ASSERT_NE(segment, nullptr);
    fdisk::FDISK_LVM_LE_INFO le;
    std::memcpy(&le, Info(segment).Bytes, sizeof le);
    EXPECT_EQ(le.Type, fdisk::LVM_SEG_STRIPED);
    // Four extents is the size of the whole segment; with two stripes, two of them lie on each PV.
    EXPECT_EQ(le.ExtentCount, 4u);
    EXPECT_EQ(le.StripeSize, 16u);
    fdisk::IFDiskItem* run = segment->GetFirstChild()->GetNextSibling();
    ASSERT_NE(run, nullptr);
    // Preset to a number that is no disk here, so a request that succeeds without writing is
    // noticed.
    u32 number = 99;
    u32 returned = 0;
    EXPECT_EQ(run->IoControl(FDISK_IOCTL_GET_DISK_NUMBER, nullptr, 0, &number, 4, &returned), TARN_OK);
    EXPECT_EQ(number, 1u);
    fdisk::IFDiskItem* disk = run->GetFirstChild();
    ASSERT_NE(disk, nullptr);
    fdisk::FDISK_ITEM_INFO diskInfo = Info(disk);
    EXPECT_EQ(diskInfo.ItemKind, FDISK_ITEM_LVM_DISK);
    fdisk::FDISK_LVM_DISK_INFO pv;
    std::memcpy(&pv, diskInfo.Bytes, sizeof pv);
    EXPECT_EQ(pv.PvStart, 0u);
    // The PV's place and size are in sectors, while the LV's size above is in bytes.
    EXPECT_EQ(pv.PvSize, kPvSize / 512);
    EXPECT_EQ(pv.DiskNumber, 1u);
    EXPECT_STREQ(pv.PvId, kPvIds[1]);
    EXPECT_EQ(pv.Drive.BytesPerSector, 512u);
    // The item hands back the very drive that was passed in, not a wrapper around it.
    EXPECT_EQ(disk->GetDiskRWBlock(), drives[1].get());

    // The mirror's segment lists its two images.
    fdisk::IFDiskItem* mirror = LvItem("mir")->GetFirstChild();
    std::vector<u32> images;
    for (fdisk::IFDiskItem* item = mirror->GetFirstChild(); item; item = item->GetNextSibling())
        images.push_back(Kind(item));
    EXPECT_EQ(images, (std::vector<u32>{FDISK_ITEM_LVM_LV, FDISK_ITEM_LVM_LV}));

    // Requests of the items.
    u8 buffer[304];
    // 84 bytes is the smallest buffer the group accepts, so 83 has to fail. A larger buffer also
    // works, as the walk at the end shows with 304.
    EXPECT_EQ(group->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, buffer, 83, &returned),
              TARN_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(group->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, buffer, 84, &returned), TARN_OK);
    EXPECT_EQ(returned, 84u);
    // The buffer's size is checked before the request is turned down: 32 bytes gets as far as the
    // refusal, 31 does not.
    EXPECT_EQ(str->IoControl(FDISK_IOCTL_GET_EXTENT, nullptr, 0, buffer, 32, &returned),
              TARN_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(str->IoControl(FDISK_IOCTL_GET_EXTENT, nullptr, 0, buffer, 31, &returned),
              TARN_ERR_BUFFER_TOO_SMALL);
    // Two u64 values make the 16 bytes of input. The value 2^32 is far beyond the 256 KiB of str.
    // With 15 bytes the same request fails on its size instead.
    u64 range[2] = {0, u64{1} << 32};
    EXPECT_EQ(str->IoControl(FDISK_IOCTL_GET_RANGE_EXTENT, range, 16, buffer, 32, &returned),
              TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(str->IoControl(FDISK_IOCTL_GET_RANGE_EXTENT, range, 15, buffer, 32, &returned),
              TARN_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(segment->IoControl(FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, &returned),
              TARN_ERR_BAD_PARAMS);
    api::IDeviceRWBlock* block = nullptr;
    EXPECT_EQ(group->CreateRWBlock(&block, 1), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(block, nullptr);
    // Rebuilding the group's children gives the same tree.
    EXPECT_EQ(group->IoControl(FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, &returned), TARN_OK);
    // The rescan rebuilt the group's children, so the pointers to str and what hangs below it are
    // no longer used; disk is looked up again below.
    EXPECT_NE(LvItem("zer"), nullptr);
    // The PV's disk item hands out a window over the PV.
    disk = LvItem("lin")->GetFirstChild()->GetFirstChild()->GetFirstChild();
    ASSERT_EQ(disk->CreateRWBlock(&block, 1), TARN_OK);
    EXPECT_EQ(block->GetSize(), kPvSize);
    block->Release();

    // Every item takes a 304-byte request.
    std::vector<fdisk::IFDiskItem*> todo = {root};
    // Walks the whole tree with its own stack, taking the last item and adding its children, so
    // items at any depth are asked.
    while (!todo.empty()) {
        fdisk::IFDiskItem* item = todo.back();
        todo.pop_back();
        EXPECT_EQ(item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, buffer, 304, &returned), TARN_OK);
        for (fdisk::IFDiskItem* c = item->GetFirstChild(); c; c = c->GetNextSibling()) todo.push_back(c);
    }
}

TEST_F(LvmDiscovery, LogicalVolumesReadWhereLvm2PutTheirBytes) {
    MakePv(0, SmallVg());
    MakePv(1, SmallVg());
    ASSERT_EQ(Open({0, 1}), TARN_OK);
    // The rows aim at places where a read has to be split. Starting at 65536 - 1000, 3000 bytes
    // take 1000 from pv0 and 2000 from pv1. Offset 69632 is 8.5 chunks, so 4096 bytes end exactly
    // at the next chunk. Starting 7 bytes into chunk 3, three chunks' worth of data touches four
    // chunks, 3 to 6.
    struct Case {
        const char* lv;
        u64 offset;
        u32 length;
    } cases[] = {
        {"lin", 0, 2 * kExtent},              // both segments
        {"lin", kExtent - 1000, 3000},         // across the segment boundary
        {"lin", 1000, 4096},
        {"str", 0, 4 * kExtent},               // every chunk of both stripes
        {"str", 69632 % (4 * kExtent), 4096},  // inside one chunk
        {"str", kChunk - 512, 1024},           // across a chunk boundary
        {"str", 3 * kChunk + 7, 3 * kChunk},   // unaligned, several chunks
        {"mir", 0, kExtent},
        {"zer", 4096, 8192},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadLv(c.lv, c.offset, c.length), Expected(c.lv, c.offset, c.length))
            << c.lv << " at " << c.offset;

    // A linear read is one read of the data area at the run's place.
    devices[0]->ResetCounters();
    EXPECT_EQ(ReadLv("lin", 1000, 4096), Raw(0, kData + 2 * kExtent + 1000, 4096));
    // Opening the volumes already read from the device, hence the reset above. Raw goes to the
    // image file, so it adds nothing here.
    EXPECT_EQ(devices[0]->Counters().reads, 1u);
    // Offset 1000 is not on a sector boundary, yet no more than the bytes asked for are read.
    EXPECT_EQ(devices[0]->Counters().bytesRead, 4096u);
    // A striped read of two chunks alternates the PVs: one chunk from each.
    devices[0]->ResetCounters();
    devices[1]->ResetCounters();
    ReadLv("str", 0, 2 * kChunk);
    EXPECT_EQ(devices[0]->Counters().bytesRead, kChunk);
    EXPECT_EQ(devices[1]->Counters().bytesRead, kChunk);

    // Past the end of the LV nothing is read.
    u32 status = 0;
    // The LV ends at 131072 and the read starts 512 bytes before that but asks for 1024. It is
    // refused as a whole, not cut to the part that exists.
    ReadLv("lin", 2 * kExtent - 512, 1024, &status);
    EXPECT_EQ(status, TARN_ERR_BAD_PARAMS);
}

TEST_F(LvmDiscovery, AreasOnOtherLvsMapFromTheirStartExtent) {
    // part maps extents 1 and 2 of big; str2 stripes 8 KiB chunks over extent 3 of big and
    // extent 0 of lin. big lies at extents 11 to 14 of pv0, lin's first extent at 2.
    auto lv = [](const char* name, const char* id, const std::string& segment) {
        // Writes an LV of one segment that starts at extent 0. The caller's text supplies the rest
        // of the segment, from its extent count to its stripes.
        return std::string("\t\t") + name + " {\n\t\t\tid = \"" + id +
               "\"\n\t\t\tstatus = [\"READ\", \"WRITE\", \"VISIBLE\"]\n\t\t\tsegment_count = 1\n"
               "\t\t\tsegment1 {\n\t\t\t\tstart_extent = 0\n" + segment + "\t\t\t}\n\t\t}\n";
    };
    std::string more =
        lv("big", "bigbig-aaaa-bbbb-cccc-dddd-eeee-ffffff",
           "extent_count = 4\ntype = \"striped\"\nstripe_count = 1\nstripes = [\"pv0\", 11]\n") +
        lv("part", "partpa-aaaa-bbbb-cccc-dddd-eeee-ffffff",
           "extent_count = 2\ntype = \"striped\"\nstripe_count = 1\nstripes = [\"big\", 1]\n") +
        lv("str2", "str2st-aaaa-bbbb-cccc-dddd-eeee-ffffff",
           "extent_count = 2\ntype = \"striped\"\nstripe_count = 2\nstripe_size = 16\n"
           "stripes = [\"big\", 3, \"lin\", 0]\n");
    // Put in front of zer, inside the section of LVs. Both PVs get the same text, so either copy
    // of the metadata gives the same group.
    std::string text = Patched(SmallVg(), "\t\tzer {", more + "\t\tzer {");
    MakePv(0, text);
    MakePv(1, text);
    ASSERT_EQ(Open({0, 1}), TARN_OK);
    // Extent 1 of big is extent 11 + 1 = 12 of pv0, and the two extents of part follow each other
    // there.
    EXPECT_EQ(ReadLv("part", 0, 2 * kExtent), Raw(0, kData + 12 * kExtent, 2 * kExtent));
    std::string expected;
    for (u64 chunk = 0; chunk < 2 * kExtent / kChunk; ++chunk) {
        // Even chunks use extent 3 of big, which is 11 + 3 = 14 on pv0, and odd ones the first
        // extent of lin, which is 2. Chunk 5 thus lies in extent 2 at 2 * 8192.
        u64 lvExtent = chunk % 2 == 0 ? 14 : 2;
        expected += Raw(0, kData + lvExtent * kExtent + chunk / 2 * kChunk, kChunk);
    }
    EXPECT_EQ(ReadLv("str2", 0, 2 * kExtent), expected);
    // Takes the last 100 bytes of chunk 0 and the first 200 of chunk 1, so one short read crosses
    // from one underlying LV to the other.
    EXPECT_EQ(ReadLv("str2", kChunk - 100, 300), expected.substr(kChunk - 100, 300));
}

TEST_F(LvmDiscovery, WritesReachEveryMirrorImageAndStayInTheirExtents) {
    MakePv(0, SmallVg());
    MakePv(1, SmallVg());
    ASSERT_EQ(Open({0, 1}), TARN_OK);
    // Whole images are kept, labels and metadata included, so a stray write anywhere in them is
    // found.
    std::string before0 = support::ReadFile(Image(0));
    std::string before1 = support::ReadFile(Image(1));
    api::IDeviceRWBlock* block = nullptr;
    // The second argument asks for read-only access; 0 opens the LV for writing.
    ASSERT_EQ(LvItem("mir")->CreateRWBlock(&block, 0), TARN_OK);
    std::string data(12288, 'M');
    u64 at = 4096;
    ASSERT_EQ(block->Write(&at, data.data(), static_cast<u32>(data.size()), 0), TARN_OK);
    block->Release();
    std::string after0 = support::ReadFile(Image(0));
    std::string after1 = support::ReadFile(Image(1));
    EXPECT_EQ(after0.substr(kData + 8 * kExtent + 4096, data.size()), data);
    EXPECT_EQ(after1.substr(kData + 8 * kExtent + 4096, data.size()), data);
    // Nothing else changed.
    after0.replace(kData + 8 * kExtent + 4096, data.size(), before0, kData + 8 * kExtent + 4096,
                   data.size());
    // Puts the old bytes back over the range that was meant to change. Whatever still differs from
    // the first copy was written by mistake.
    after1.replace(kData + 8 * kExtent + 4096, data.size(), before1, kData + 8 * kExtent + 4096,
                   data.size());
    // Comparing inside EXPECT_TRUE keeps two 4 MiB strings out of a failure message.
    EXPECT_TRUE(after0 == before0);
    EXPECT_TRUE(after1 == before1);

    // A read-only block refuses writes and zeros until 290 makes it writable.
    ASSERT_EQ(LvItem("str")->CreateRWBlock(&block, 1), TARN_OK);
    auto* volume = static_cast<fdisk::CLvmVolumeRW*>(block);
    EXPECT_TRUE(block->IsReadOnly());
    EXPECT_EQ(block->GetSectorSize(), 512u);
    EXPECT_EQ(block->GetSize(), 4 * kExtent);
    EXPECT_EQ(volume->GetClassId(), 0x3001u);
    at = 0;
    // The refusal has to hold on all three ways to change data: a plain write, WriteZeros, and a
    // write with the zeros flag, which takes no buffer.
    EXPECT_EQ(block->Write(&at, data.data(), 4096, 0), TARN_ERR_READ_ONLY);
    EXPECT_EQ(volume->WriteZeros(&at, 4096), TARN_ERR_READ_ONLY);
    EXPECT_EQ(block->Write(&at, nullptr, 4096, TARN_RW_WRITE_ZEROS), TARN_ERR_READ_ONLY);
    // The request takes exactly one byte. Both bytes are 0, so the two-byte call is refused for
    // its length, and the check after it makes sure the state did not change.
    u8 flag[2] = {0, 0};
    u32 returned = 0;
    EXPECT_EQ(block->IoControl(FDISK_IOCTL_SET_READ_ONLY, flag, 2, nullptr, 0, &returned),
              TARN_ERR_BAD_PARAMS);
    EXPECT_TRUE(block->IsReadOnly());
    EXPECT_EQ(block->IoControl(291, flag, 1, nullptr, 0, &returned), TARN_ERR_NOT_IMPLEMENTED);
    // A flag of 0 clears the read-only state of this open block, without opening it again.
    EXPECT_EQ(block->IoControl(FDISK_IOCTL_SET_READ_ONLY, flag, 1, nullptr, 0, &returned), TARN_OK);
    EXPECT_FALSE(block->IsReadOnly());
    // Zeros over two chunks land on both stripes.
    at = kChunk - 512;
    // The 1024 bytes start at 7680: 512 finish chunk 0 on pv0 and 512 begin chunk 1 on pv1.
    ASSERT_EQ(volume->WriteZeros(&at, 1024), TARN_OK);
    EXPECT_EQ(Raw(0, kData + 4 * kExtent + kChunk - 512, 512), std::string(512, '\0'));
    EXPECT_EQ(Raw(1, kData + 4 * kExtent, 512), std::string(512, '\0'));
    EXPECT_EQ(Raw(1, kData + 4 * kExtent + 512, 4), Expected("str", kChunk + 512, 4));
    block->Release();
}

TEST_F(LvmDiscovery, MissingPvLeavesTheRestReadable) {
    MakePv(0, SmallVg());
    MakePv(1, SmallVg());
    // Only the second disk: the VG is partial.
    ASSERT_EQ(Open({1}), TARN_OK);
    fdisk::IFDiskItem* group = Group();
    ASSERT_NE(group, nullptr);
    fdisk::FDISK_LVM_GROUP_INFO vg;
    std::memcpy(&vg, Info(group).Bytes, sizeof vg);
    // The status holds several bits, so just this one is tested.
    EXPECT_TRUE(vg.Status & fdisk::LVM_VG_PARTIAL);
    EXPECT_TRUE(Traced("Can't find device for SM3AFy-Tgo1-hFIw-uSyR-gaE2-jS2b-UozvNy"));
    // The mirror reads from its second image when the first is missing; its writes fail.
    std::string expected = support::ReadFile(Image(1)).substr(kData + 8 * kExtent, 4096);
    EXPECT_EQ(ReadLv("mir", 0, 4096), expected);
    api::IDeviceRWBlock* block = nullptr;
    ASSERT_EQ(LvItem("mir")->CreateRWBlock(&block, 0), TARN_OK);
    u64 at = 0;
    // One image could still take the data, but the write reports the missing member, so a caller
    // does not mistake a half-written mirror for a complete one.
    EXPECT_EQ(block->Write(&at, expected.data(), 4096, 0), FDISK_ERR_MEMBER_MISSING);
    block->Release();
    // The linear LV reads its second segment, not its first.
    EXPECT_EQ(ReadLv("lin", kExtent, 4096), Raw(0 + 1, kData, 4096));
    u32 status = 0;
    // Handing in a status makes ReadLv accept the failure; the returned string is of no interest
    // then.
    ReadLv("lin", 0, 4096, &status);
    EXPECT_EQ(status, FDISK_ERR_MEMBER_MISSING);
    // The free runs of the missing PV are not listed.
    for (fdisk::IFDiskItem* item = group->GetFirstChild(); item; item = item->GetNextSibling()) {
        // The LVs are listed even in a partial group, so they are passed over here.
        if (Kind(item) != FDISK_ITEM_LVM_PE) continue;
        fdisk::FDISK_LVM_PE_INFO pe;
        std::memcpy(&pe, Info(item).Bytes, sizeof pe);
        EXPECT_STREQ(pe.PvName, "pv1");
    }
}

TEST_F(LvmDiscovery, MetadataCopiesAndAreas) {
    // pv0 has no metadata area; pv1 has two, the first of them broken.
    support::LvmPvLayout none;
    // The layout comes with an area by default, which has to be removed to get a PV without
    // metadata.
    none.metadataAreas.clear();
    MakePv(0, "", none);
    support::LvmPvLayout two;
    // Two halves of 522240 bytes: the first runs from 4096 to 526336, the second from there to the
    // start of the data.
    two.metadataAreas = {{4096, kMdaSize / 2}, {4096 + kMdaSize / 2, kMdaSize / 2}};
    MakePv(1, "", two);
    support::WriteLvmMetadata(Image(1), 0, 4096, kMdaSize / 2, SmallVg());
    // The second copy names the LV zz instead of zer, so the name found later tells which area the
    // group was built from.
    support::WriteLvmMetadata(Image(1), 0, 4096 + kMdaSize / 2, kMdaSize / 2,
                              Patched(SmallVg(), "\t\tzer {", "\t\tzz {"));
    // Offset 600 of the area is behind its 512-byte header, so the header still passes and the
    // damage is found in the text.
    char bad = 'x';
    support::PatchFile(Image(1), 4096 + 600, &bad, 1);
    ASSERT_EQ(Open({0, 1}), TARN_OK);
    ASSERT_NE(Group(), nullptr);
    EXPECT_NE(LvItem("zz"), nullptr);
    EXPECT_EQ(LvItem("zer"), nullptr);
    EXPECT_TRUE(Traced("Metadata text of area 0 of PV pUn2Gi-OfeK-rfei-miKh-Uxsy-PWV6-YoF8CQ"));
    // pv0 takes its VG from pv1: its extents are readable.
    EXPECT_EQ(ReadLv("lin", 0, 4096), Raw(0, kData + 2 * kExtent, 4096));
}

TEST_F(LvmDiscovery, NewerMetadataWinsAndWrappedTextIsRead) {
    // pv0 missed the last change (seqno 7); pv1 has seqno 8, its text wrapped around the
    // end of its area.
    MakePv(0, SmallVg());
    MakePv(1, "");
    // Two changes: the higher number decides which copy wins, and the renamed LV makes the winner
    // visible.
    std::string newer = Patched(Patched(SmallVg(), "seqno = 7", "seqno = 8"), "\t\tzer {", "\t\tzz {");
    // The text starts 1000 bytes before the area's end, and what does not fit there goes on right
    // behind the header.
    support::WriteLvmMetadata(Image(1), 0, 4096, kMdaSize, newer, kMdaSize - 1000);
    ASSERT_EQ(Open({0, 1}), TARN_OK);
    EXPECT_NE(LvItem("zz"), nullptr);
    EXPECT_EQ(LvItem("zer"), nullptr);
    EXPECT_TRUE(Traced("Volume group vg0: seqno 8 replaces 7."));
}

TEST_F(LvmDiscovery, UnusableVolumesAndBrokenPvs) {
    // An LV of an unmapped type is listed but cannot be opened; a VG without LVs is a
    // group without children.
    MakePv(0, Patched(SmallVg(), "type = \"zero\"", "type = \"thin\""));
    support::LvmPvLayout other;
    // Differs from the first PV's id in the last character alone, so the two must be kept apart by
    // the full id. With this image in its place, vg0 has no pv1.
    other.pvId = RawId("SM3AFy-Tgo1-hFIw-uSyR-gaE2-jS2b-UozvNA");
    MakePv(1, Fixture("vg_nolv.txt"), other);
    ASSERT_EQ(Open({0, 1}), TARN_OK);
    fdisk::IFDiskItem* zer = LvItem("zer");
    ASSERT_NE(zer, nullptr);
    api::IDeviceRWBlock* block = nullptr;
    EXPECT_EQ(zer->CreateRWBlock(&block, 1), TARN_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(block, nullptr);
    // An LV whose segment cannot be mapped shows no segment below it.
    EXPECT_EQ(zer->GetFirstChild(), nullptr);
    // Stays within the first extent, which is on pv0. The other half of lin is on the PV that is
    // missing here.
    EXPECT_EQ(ReadLv("lin", 0, 512), Raw(0, kData + 2 * kExtent, 512));
    u32 groups = 0;
    for (fdisk::IFDiskItem* item = manager->GetRoot()->GetFirstChild(); item;
         item = item->GetNextSibling()) {
        if (Kind(item) != FDISK_ITEM_LVM_GROUP) continue;
        fdisk::FDISK_LVM_GROUP_INFO vg;
        std::memcpy(&vg, Info(item).Bytes, sizeof vg);
        if (std::strcmp(vg.Name, "vg1") == 0) {
            // Only its free run.
            ASSERT_NE(item->GetFirstChild(), nullptr);
            EXPECT_EQ(Kind(item->GetFirstChild()), FDISK_ITEM_LVM_PE);
            EXPECT_EQ(item->GetFirstChild()->GetNextSibling(), nullptr);
        }
        ++groups;
    }
    EXPECT_EQ(groups, 2u);
}

TEST_F(LvmDiscovery, CraftedLabelsAndAreasFailCleanly) {
    // Three outcomes: the group does not turn up at all, lin can be read, or lin is listed but
    // reading it fails.
    enum { kNoGroup, kReadable, kRefused };
    // The lists hold offset and size. An area at 2^64 - 512 of 512 bytes ends at 0 when added up,
    // so it would look as if it fitted. A data size of 0 does not mean empty: rows with it can be
    // read. One extent is too small, as lin starts at extent 2.
    const struct {
        const char* what;
        std::vector<std::pair<u64, u64>> mdas;
        std::vector<std::pair<u64, u64>> data;
        u32 headerOffset;
        int expected;
    } cases[] = {
        {"metadata area past the PV", {{kPvSize, 1 << 20}}, {{kData, 0}}, 32, kNoGroup},
        {"metadata area at 2^64 - 512", {{~u64{0} - 511, 512}}, {{kData, 0}}, 32, kNoGroup},
        // The area's own header sizes what is read.
        {"metadata area of 2^64 - 4096 bytes", {{4096, ~u64{0} - 4095}}, {{kData, 0}}, 32,
         kReadable},
        {"data area past the PV", {{4096, kMdaSize}}, {{kPvSize * 2, 0}}, 32, kRefused},
        {"data area of 2^64 - 1 bytes", {{4096, kMdaSize}}, {{kData, ~u64{0}}}, 32, kReadable},
        {"data area of one extent", {{4096, kMdaSize}}, {{kData, kExtent}}, 32, kRefused},
        {"PV header offset past the label", {{4096, kMdaSize}}, {{kData, 0}}, 500, kNoGroup},
    };
    for (const auto& c : cases) {
        support::LvmPvLayout layout;
        layout.metadataAreas = c.mdas;
        layout.dataAreas = c.data;
        layout.headerOffset = c.headerOffset;
        MakePv(0, "", layout);
        // The metadata is written to the same place in all rows, whatever the label says. Whether
        // it is found depends on the label alone.
        support::WriteLvmMetadata(Image(0), 0, 4096, kMdaSize, SmallVg());
        // A broken PV must not make opening the disks fail, even when no group comes of it.
        ASSERT_EQ(Open({0}), TARN_OK) << c.what;
        fdisk::IFDiskItem* lin = LvItem("lin");
        EXPECT_EQ(lin != nullptr, c.expected != kNoGroup) << c.what;
        if (lin != nullptr) {
            // lin's first extent lies at extent 2 of the PV's data area.
            u32 status = 0;
            std::string data = ReadLv("lin", 0, 4096, &status);
            if (c.expected == kReadable) {
                EXPECT_EQ(status, TARN_OK) << c.what;
                EXPECT_EQ(data, Raw(0, kData + 2 * kExtent, 4096)) << c.what;
            } else {
                EXPECT_EQ(status, TARN_ERR_CORRUPT) << c.what;
            }
        }
        // The same release as in TearDown, needed per row because Open appends to both vectors and
        // overwrites manager.
        manager->Release();
        manager = nullptr;
        drives.clear();
        for (host::CFileDevice* device : devices) device->Release();
        devices.clear();
    }
}

TEST_F(LvmDiscovery, OpenVolumeOutlivesARescan) {
    MakePv(0, SmallVg());
    MakePv(1, SmallVg());
    ASSERT_EQ(Open({0, 1}), TARN_OK);
    api::IDeviceRWBlock* block = nullptr;
    ASSERT_EQ(LvItem("str")->CreateRWBlock(&block, 1), TARN_OK);
    fdisk::IFDiskItem* held = LvItem("str");
    // The extra reference keeps the item alive while the rescan takes it out of the tree; without
    // it, held would dangle.
    held->AddRef();
    ASSERT_EQ(manager->Rescan(), TARN_OK);
    // The held item is out of the tree and refuses; the open block still maps.
    fdisk::FDISK_ITEM_INFO info;
    u32 returned = 0;
    EXPECT_EQ(held->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned),
              TARN_ERR_BAD_PARAMS);
    api::IDeviceRWBlock* other = nullptr;
    EXPECT_EQ(held->CreateRWBlock(&other, 1), TARN_ERR_BAD_PARAMS);
    held->Release();
    std::string data(8192, '\0');
    u64 at = 0;
    ASSERT_EQ(block->Read(&at, data.data(), 8192, 0), TARN_OK);
    EXPECT_EQ(data, Expected("str", 0, 8192));
    manager->Release();
    manager = nullptr;
    // Even without the manager the block still reads, since it keeps what its mapping needs. The
    // drives below it belong to the fixture and stay until TearDown, so the block has to be
    // released before then.
    ASSERT_EQ(block->Read(&at, data.data(), 8192, 0), TARN_OK);
    block->Release();
}

TEST_F(LvmDiscovery, OutOfMemoryAnywhereInTheBuild) {
    MakePv(0, SmallVg());
    MakePv(1, SmallVg());
    ASSERT_EQ(Open({0, 1}), TARN_OK);
    // Taken from a complete build, this tells how far the loop has to go. Going ten rounds further
    // makes sure the last ones meet no failure.
    u64 needed = memory.Allocations();
    manager->Release();
    manager = nullptr;
    // The drives opened above are used again; only the manager is built anew in each round.
    std::vector<api::IDeviceRWBlock*> blocks = {drives[0].get(), drives[1].get()};
    for (u64 nth = 1; nth < needed + 10; ++nth) {
        memory.FailAllocation(nth);
        u32 status = CreateFDisk(blocks.data(), 2, &memory, 0, &manager);
        memory.FailAllocation(0);
        // Success is accepted in any round; what counts is that nothing is left allocated after
        // the manager is released.
        if (status == TARN_OK) {
            manager->Release();
            manager = nullptr;
        } else {
            // On failure the caller gets no manager, so the build has to free its parts by itself,
            // which the count below checks.
            EXPECT_EQ(manager, nullptr);
        }
        EXPECT_EQ(memory.Outstanding(), 0u) << nth;
    }
}

}  // namespace

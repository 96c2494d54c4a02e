// LVM2 against lvm2 itself: physical volumes made by pvcreate/vgcreate on loop devices,
// logical volumes described through vgcfgbackup, edit and vgcfgrestore. The library's
// model must say what vgs, pvs and lvs say, and its logical-volume block device must read
// ext4 images placed where lvm2's reports put each extent.
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "fdisk_fixture.h"
#include "lvmitems.h"
#include "lvmvolume.h"
#include "support/lvmtool.h"

namespace {

// Builds volume groups with the lvm2 tools on loop devices over image files, takes the tools'
// reports as expected values, then opens the same images through Library and compares. Reports
// must be taken after the last change to a group, or the sequence numbers differ. FindVg and
// FindLvItem search the library's item tree, and ModelSegments turns the model into rows of the
// same form as the report. What the finders return is part of the library's tree, so the Library
// object has to outlive its use.
constexpr u64 kMiB = 1 << 20;

// The process id keeps names of concurrent runs apart, since the tools address a group by name:
// "ledrat" in process 4242 becomes "ledrat4242".
std::string UniqueVg(const char* base) {
    return std::string(base) + std::to_string(::getpid());
}

// Gives the hyphenated form that the reports use, so ids from the model can be compared with
// report columns and used as map keys.
std::string IdText(const char* id) {
    char text[fdisk::LVM_ID_TEXT_SIZE];
    fdisk::LvmIdText(id, text);
    return text;
}

// The group item's VG in the library's tree.
fdisk::LvmVg* FindVg(fdisk::IFDiskItem* root, const std::string& name) {
    // Looks at the root's direct children, where group items sit beside items of other kinds.
    // Without a match the result is null, which the tests check before going on.
    for (fdisk::IFDiskItem* item = root->GetFirstChild(); item; item = item->GetNextSibling()) {
        fdisk::FDISK_ITEM_INFO info = {};
        u32 returned = 0;
        if (item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned) != TARN_OK ||
            info.ItemKind != FDISK_ITEM_LVM_GROUP)
            continue;
        // A static_cast checks nothing at run time, so the kind test above is what makes this
        // downcast valid. It goes through CItem because the walk yields interface pointers.
        fdisk::LvmVg* vg = static_cast<fdisk::CLvmGroupItem*>(static_cast<fdisk::CItem*>(item))->Vg();
        if (name == vg->name) return vg;
    }
    return nullptr;
}

// LV items are children of their group's item, hence the two levels. The outer loop needs no kind
// test because the child's kind decides.
fdisk::IFDiskItem* FindLvItem(fdisk::IFDiskItem* root, const std::string& vg, const std::string& lv) {
    for (fdisk::IFDiskItem* group = root->GetFirstChild(); group; group = group->GetNextSibling()) {
        for (fdisk::IFDiskItem* item = group->GetFirstChild(); item; item = item->GetNextSibling()) {
            fdisk::FDISK_ITEM_INFO info = {};
            u32 returned = 0;
            if (item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned) !=
                    TARN_OK ||
                info.ItemKind != FDISK_ITEM_LVM_LV)
                continue;
            fdisk::LvmLv* model = static_cast<fdisk::CLvmLvItem*>(static_cast<fdisk::CItem*>(item))->Lv();
            // Both names are compared because an LV name is unique only within its group.
            if (lv == model->name && vg == model->vg->name) return item;
        }
    }
    return nullptr;
}

// A PV on a loop device over an image file.
struct Pv {
    std::string image;
    // Held by pointer so that a test can detach the device early and go on working with the image
    // file.
    std::unique_ptr<support::LoopDevice> loop;
};

// The segments of every LV as "lvs -a --segments" prints them, from the model.
std::multiset<std::string> ModelSegments(fdisk::LvmVg* vg, const std::map<std::string, std::string>& pvDevice) {
    // A multiset makes the order of rows irrelevant while still counting duplicates.
    std::multiset<std::string> rows;
    for (fdisk::LvmLv* lv = vg->lvs; lv; lv = lv->next) {
        // lvs -a puts hidden LVs in brackets, so mir_mimage_0 becomes "[mir_mimage_0]".
        std::string name = (lv->status & fdisk::LVM_LV_VISIBLE) ? lv->name : std::string("[") + lv->name + "]";
        for (fdisk::LvmSegment* s = lv->segments; s; s = s->next) {
            std::string type = fdisk::LvmSegmentTypeName(s->type);
            u32 stripeSize = 0;
            // The metadata calls a segment with one stripe striped as well, but lvs reports it as
            // linear. Its stripe size has to print as 0, though the model holds 1 for it.
            if (s->type == fdisk::LVM_SEG_STRIPED && s->areaCount == 1) type = "linear";
            if (s->type == fdisk::LVM_SEG_STRIPED && s->areaCount > 1) stripeSize = s->stripeSize;
            std::string ranges;
            for (u32 i = 0; i < s->areaCount; ++i) {
                const fdisk::LvmArea& a = s->areas[i];
                // For a PV area this is the physical extent where the claimed run begins; for an
                // LV area it is the extent inside the LV below.
                u32 first = a.kind == fdisk::LVM_AREA_PV ? a.run->first : a.startExtent;
                // The map ties the PV id in the model to the device path in the report. An id the
                // report doesn't list makes at() throw, which fails the test.
                std::string where = a.kind == fdisk::LVM_AREA_PV ? pvDevice.at(IdText(a.run->pv->id)) : a.lv->name;
                if (!ranges.empty()) ranges += " ";
                // The last extent is inclusive, hence the - 1: first 2 with length 5 prints as
                // "2-6".
                ranges += where + ":" + std::to_string(first) + "-" + std::to_string(first + s->areaLength - 1);
            }
            // The order of the parts must equal the column list given to the lvs report, because
            // rows are compared as whole strings.
            rows.insert(name + "|" + IdText(lv->id) + "|" + std::to_string(s->startExtent) + "|" +
                        std::to_string(s->extentCount) + "|" + type + "|" + std::to_string(s->areaCount) + "|" +
                        std::to_string(stripeSize) + "|" + ranges);
        }
    }
    return rows;
}

// Goes through five steps: create the group, add LVs by editing its backup, take the reports,
// write file system images where the reports place the extents, and compare the library's model
// and reads with both.
TEST(LvmRoot, ModelAndDataMatchLvm2) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("pvcreate");
    LEDRA_REQUIRE_TOOL("mke2fs");
    support::TempDir dir;
    const std::string vgName = UniqueVg("ledrat");
    std::vector<Pv> pvs(2);
    std::vector<std::string> devices;
    for (int i = 0; i < 2; ++i) {
        pvs[i].image = dir.File("pv" + std::to_string(i) + ".img");
        support::MakeImage(pvs[i].image, 48 * kMiB);
        pvs[i].loop = std::make_unique<support::LoopDevice>(pvs[i].image);
        ASSERT_TRUE(pvs[i].loop->ok());
        devices.push_back(pvs[i].loop->path());
    }
    support::LvmSandbox lvm(dir.path(), devices);
    lvm.MustRun({"pvcreate", "-q", devices[0], devices[1]});
    lvm.MustRun({"vgcreate", "-q", "-s", "1M", vgName, devices[0], devices[1]});
    // A linear LV over both PVs, a striped LV with 64 KiB stripes, a mirror of two images
    // with its log in memory.
    auto linear = [](const char* name, const char* id, u32 start, u32 count, const char* pv, u32 pe,
                     const char* status) {
        // start is the extent inside the LV and pe the extent on the PV. The result is a complete
        // LV block with one segment of one stripe.
        return std::string("\t\t") + name + " {\n\t\t\tid = \"" + id + "\"\n\t\t\tstatus = [" + status +
               "]\n\t\t\tflags = []\n\t\t\tsegment_count = 1\n\t\t\tsegment1 {\n\t\t\t\tstart_extent = " +
               std::to_string(start) + "\n\t\t\t\textent_count = " + std::to_string(count) +
               "\n\t\t\t\ttype = \"striped\"\n\t\t\t\tstripe_count = 1\n\t\t\t\tstripes = [\"" + pv + "\", " +
               std::to_string(pe) + "]\n\t\t\t}\n\t\t}\n";
    };
    // The LVs must not overlap. On pv0 lin takes extents 2 to 6, str 10 to 13 and mir_mimage_0 20
    // to 23; on pv1 lin takes 1 to 3, str 10 to 13 and mir_mimage_1 20 to 23. The 8 extents of str
    // split into 4 per PV, and its stripe size of 128 sectors is 64 KiB.
    std::string lvs =
        "\n\tlogical_volumes {\n"
        "\t\tlin {\n\t\t\tid = \"linlin-aaaa-bbbb-cccc-dddd-eeee-ffffff\"\n"
        "\t\t\tstatus = [\"READ\", \"WRITE\", \"VISIBLE\"]\n\t\t\tflags = []\n\t\t\tsegment_count = 2\n"
        "\t\t\tsegment1 {\n\t\t\t\tstart_extent = 0\n\t\t\t\textent_count = 5\n\t\t\t\ttype = \"striped\"\n"
        "\t\t\t\tstripe_count = 1\n\t\t\t\tstripes = [\"pv0\", 2]\n\t\t\t}\n"
        "\t\t\tsegment2 {\n\t\t\t\tstart_extent = 5\n\t\t\t\textent_count = 3\n\t\t\t\ttype = \"striped\"\n"
        "\t\t\t\tstripe_count = 1\n\t\t\t\tstripes = [\"pv1\", 1]\n\t\t\t}\n\t\t}\n"
        "\t\tstr {\n\t\t\tid = \"strstr-aaaa-bbbb-cccc-dddd-eeee-ffffff\"\n"
        "\t\t\tstatus = [\"READ\", \"WRITE\", \"VISIBLE\"]\n\t\t\tflags = []\n\t\t\tsegment_count = 1\n"
        "\t\t\tsegment1 {\n\t\t\t\tstart_extent = 0\n\t\t\t\textent_count = 8\n\t\t\t\ttype = \"striped\"\n"
        "\t\t\t\tstripe_count = 2\n\t\t\t\tstripe_size = 128\n\t\t\t\tstripes = [\"pv0\", 10, \"pv1\", 10]\n"
        "\t\t\t}\n\t\t}\n"
        "\t\tmir {\n\t\t\tid = \"mirmir-aaaa-bbbb-cccc-dddd-eeee-ffffff\"\n"
        "\t\t\tstatus = [\"READ\", \"WRITE\", \"VISIBLE\"]\n\t\t\tflags = []\n\t\t\tsegment_count = 1\n"
        "\t\t\tsegment1 {\n\t\t\t\tstart_extent = 0\n\t\t\t\textent_count = 4\n\t\t\t\ttype = \"mirror\"\n"
        "\t\t\t\tmirror_count = 2\n\t\t\t\tregion_size = 1024\n"
        "\t\t\t\tmirrors = [\"mir_mimage_0\", 0, \"mir_mimage_1\", 0]\n\t\t\t}\n\t\t}\n" +
        linear("mir_mimage_0", "mimg00-aaaa-bbbb-cccc-dddd-eeee-ffffff", 0, 4, "pv0", 20, "\"READ\", \"WRITE\"") +
        linear("mir_mimage_1", "mimg01-aaaa-bbbb-cccc-dddd-eeee-ffffff", 0, 4, "pv1", 20, "\"READ\", \"WRITE\"") +
        "\t}\n";
    // The new section goes into the text that lvm2 backed up itself, so the group's id and its PV
    // entries stay lvm2's own.
    lvm.Restore(vgName, support::LvmInsertIntoVg(lvm.Backup(vgName), lvs));

    // The reports need the devices attached, so they come before the loops are reset. Columns are
    // read by position below, so a change to a field list must be carried to its uses.
    auto vgs = lvm.Report("vgs", "vg_name,vg_uuid,vg_seqno,vg_extent_size", {vgName});
    auto pvRows = lvm.Report("pvs", "pv_name,pv_uuid,pe_start", devices);
    auto lvRows = lvm.Report("lvs", "lv_name,lv_uuid,seg_start_pe,seg_size_pe,segtype,stripes,stripe_size,seg_pe_ranges",
                             {"-a", "--segments", vgName});
    ASSERT_EQ(vgs.size(), 1u);
    ASSERT_EQ(pvRows.size(), 2u);
    // One row per segment: two for lin and one each for str, mir and the two mirror images.
    ASSERT_EQ(lvRows.size(), 6u);
    std::map<std::string, std::string> pvDevice;  // PV id -> device
    std::map<std::string, u64> pvStart;           // device -> pe_start in bytes
    std::map<std::string, std::string> pvImage;   // device -> image
    for (const auto& row : pvRows) {
        pvDevice[row[1]] = row[0];
        // The report gives sectors of 512 bytes, while the file offsets below are in bytes.
        pvStart[row[0]] = std::stoull(row[2]) * 512;
        pvImage[row[0]] = row[0] == devices[0] ? pvs[0].image : pvs[1].image;
    }
    const u64 extent = std::stoull(vgs[0][3]) * 512;

    // Each LV gets an ext4 image, placed where lvm2 says its extents lie.
    std::map<std::string, std::string> fsImages;
    for (const char* name : {"lin", "str", "mir"}) {
        // Sizes in extents as described above: lin has 5 + 3 = 8, str has 8 and mir has 4.
        u64 extents = name[0] == 'l' ? 8 : name[0] == 's' ? 8 : 4;
        std::string fs = dir.File(std::string(name) + ".fs");
        support::MakeImage(fs, extents * extent);
        support::Mke2fs(fs, {"-t", "ext4", "-b", "1024", "-L", name});
        // Kept in memory because the same bytes serve twice, first as the data to place and later
        // as the expected result of reading the LV.
        fsImages[name] = support::ReadFile(fs);
    }
    // From here the image files are written directly, so the loop devices go first; otherwise the
    // kernel's cached view of them could differ from the files.
    for (auto& pv : pvs) pv.loop.reset();
    for (const auto& row : lvRows) {
        std::string name = row[0];
        if (name.front() == '[') name = name.substr(1, name.size() - 2);
        // Names beginning with "mir" share one image, so both mirror halves receive the same
        // bytes.
        const std::string& data = fsImages[name.rfind("mir", 0) == 0 ? "mir" : name];
        if (row[4] == "mirror") continue;  // its images carry the data
        u64 segStart = std::stoull(row[2]) * extent;
        u64 segLength = std::stoull(row[3]) * extent;
        u32 stripes = std::stoul(row[5]);
        // Zero for a linear segment, so it must not be used as a divisor there.
        u64 chunk = std::stoull(row[6]) * 512;
        std::vector<std::pair<std::string, u64>> ranges;  // device, first extent
        std::istringstream words(row[7]);
        std::string word;
        while (words >> word) {
            size_t colon = word.rfind(':');
            // A word such as "/dev/loop0:2-6" is split at its last colon, and stoull stops at the
            // hyphen, which leaves the first extent, 2.
            ranges.push_back({word.substr(0, colon), std::stoull(word.substr(colon + 1))});
        }
        // The stripe index below is taken modulo stripes, so a shorter list would be read past its
        // end.
        ASSERT_EQ(ranges.size(), stripes);
        for (u64 at = 0; at < segLength;) {
            // A linear segment is copied in one piece; a striped one goes chunk by chunk.
            u64 piece = stripes == 1 ? segLength : chunk;
            // Chunks go round the stripes in turn. In str, at = 196608 is chunk 3: 3 % 2 = 1
            // selects the second range, on pv1, and 3 / 2 = 1 is the second chunk there, 65536
            // bytes past the start of extent 10. Within this loop the name row hides the report
            // row.
            u64 row = at / piece / stripes;
            const auto& [device, first] = ranges[at / piece % stripes];
            u64 where = pvStart[device] + first * extent + row * piece;
            // The source position counts from the start of the LV, so the second segment of lin
            // continues 5 extents into the image.
            support::PatchFile(pvImage[device], where, data.data() + segStart + at, piece);
            at += piece;
        }
    }

    // The library opens the image files themselves; the loop devices are already gone.
    fdisktest::Library library({pvs[0].image, pvs[1].image});
    ASSERT_EQ(library.Create(), TARN_OK);
    fdisk::LvmVg* vg = FindVg(library.Root(), vgName);
    ASSERT_NE(vg, nullptr);
    EXPECT_EQ(IdText(vg->id), vgs[0][1]);
    EXPECT_EQ(std::to_string(vg->seqno), vgs[0][2]);
    EXPECT_EQ(std::to_string(vg->extentSize), vgs[0][3]);
    // The flag is set when a PV has no device, as the model tests show, so its absence means both
    // PVs were found.
    EXPECT_FALSE(vg->status & fdisk::LVM_VG_PARTIAL);
    for (fdisk::LvmPv* pv = vg->pvs; pv; pv = pv->next) {
        ASSERT_NE(pv->device, nullptr);
        const std::string& device = pvDevice.at(IdText(pv->id));
        // Checks one position in two ways: peStart is in sectors, while the device's dataStart and
        // pvStart are in bytes, and their difference is the distance from the start of the PV.
        EXPECT_EQ(pv->peStart * 512, pvStart[device]) << device;
        EXPECT_EQ(pv->device->dataStart - pv->device->pvStart, pvStart[device]) << device;
    }
    std::multiset<std::string> expected;
    for (const auto& row : lvRows) {
        std::string line;
        // Joins the columns with the separator ModelSegments uses, with none before the first.
        for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i];
        expected.insert(line);
    }
    EXPECT_EQ(ModelSegments(vg, pvDevice), expected);

    for (const char* name : {"lin", "str", "mir"}) {
        SCOPED_TRACE(name);
        fdisk::IFDiskItem* item = FindLvItem(library.Root(), vgName, name);
        ASSERT_NE(item, nullptr);
        api::IDeviceRWBlock* block = nullptr;
        ASSERT_EQ(item->CreateRWBlock(&block, 1), TARN_OK);
        const std::string& fs = fsImages[name];
        // The sizes must agree before the read, because the buffer is sized by the image and not
        // by the device.
        ASSERT_EQ(block->GetSize(), fs.size());
        std::string read(fs.size(), '\0');
        u64 at = 0;
        // One read covers the whole LV, so it crosses from pv0 to pv1 in lin and changes PV every
        // 64 KiB in str.
        ASSERT_EQ(block->Read(&at, read.data(), static_cast<u32>(read.size()), 0), TARN_OK);
        block->Release();
        // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of the failure message.
        EXPECT_TRUE(read == fs) << "the LV does not read as the image placed in it";
        std::string copy = dir.File(std::string(name) + ".read");
        support::WriteFile(copy, read);
        // A fresh ext4 file system has lost+found in its root, so debugfs confirms that what was
        // read is a usable file system.
        EXPECT_NE(support::Debugfs(copy, "ls -l /").find("lost+found"), std::string::npos);
    }
}

// The metadata text of the PV's first metadata area: its raw location and size.
std::pair<u64, u64> MetadataPlace(const std::string& image, u64 pvStart, u64* areaSize) {
    // Cutting at the PV's start lets offsets stored in its header be used as indexes directly. The
    // header of the metadata area must lie in this first MiB.
    std::string head = support::ReadFile(image).substr(pvStart, 1 << 20);
    // The label in sector 1, its PV header 32 bytes in, the first metadata area 72 further.
    u64 area = TARN::LoadLe64(head.data() + 512 + 32 + 72);
    *areaSize = TARN::LoadLe64(head.data() + area + 32);
    // The offset counts from the start of the metadata area, so a caller can compare offset + size
    // with the area's size.
    return {TARN::LoadLe64(head.data() + area + 40), TARN::LoadLe64(head.data() + area + 48)};
}

TEST(LvmRoot, MetadataWrappedAroundItsAreaParses) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("pvcreate");
    support::TempDir dir;
    const std::string vgName = UniqueVg("ledraw");
    std::string image = dir.File("pv.img");
    support::MakeImage(image, 8 * kMiB);
    support::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    support::LvmSandbox lvm(dir.path(), {loop.path()});
    // A small area (60 KiB) and a text that grows by a tag of some 900 bytes at every
    // write: each new copy is written after the last one, and soon one runs past the end.
    // (vgcfgrestore would start the area afresh.)
    lvm.MustRun({"pvcreate", "-q", "--metadatasize", "8k", "--dataalignment", "64k", loop.path()});
    lvm.MustRun({"vgcreate", "-q", "-s", "1M", vgName, loop.path()});
    bool wrapped = false;
    // The text keeps about 900 more bytes each round, so after n rounds the tags alone have
    // written 900 * n * (n + 1) / 2 bytes: 59,400 after 11. Forty rounds are thus more than enough
    // for a 60 KiB area.
    for (int round = 0; round < 40 && !wrapped; ++round) {
        // The round number makes each tag new, so the text really grows.
        lvm.MustRun({"vgchange", "-q", "--addtag", "t" + std::to_string(round) + std::string(900, 'x'), vgName});
        u64 areaSize = 0;
        auto [offset, size] = MetadataPlace(image, 0, &areaSize);
        // For example, a text of 5,000 bytes at offset 59,000 ends at 64,000, past an area of
        // 61,440 bytes. The loop stops at the first such copy, so a later write can't replace it.
        wrapped = offset + size > areaSize;
    }
    // Fatal, because with a text in one piece the checks below would prove nothing about wrapping.
    ASSERT_TRUE(wrapped) << "the metadata never wrapped around its area";
    auto vgs = lvm.Report("vgs", "vg_name,vg_uuid,vg_seqno", {vgName});
    ASSERT_EQ(vgs.size(), 1u);
    fdisktest::Library library({image});
    ASSERT_EQ(library.Create(), TARN_OK);
    fdisk::LvmVg* vg = FindVg(library.Root(), vgName);
    ASSERT_NE(vg, nullptr);
    EXPECT_EQ(IdText(vg->id), vgs[0][1]);
    // A matching number shows that the library took the newest copy and not one of the older ones
    // still lying in the area.
    EXPECT_EQ(std::to_string(vg->seqno), vgs[0][2]);
}

TEST(LvmRoot, PvsInPartitionsWithoutAndWithTwoMetadataAreas) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("pvcreate");
    LEDRA_REQUIRE_TOOL("sfdisk");
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    const std::string vgName = UniqueVg("ledrap");
    // An MBR disk with the PV in its second partition, a GPT disk with the PV in its first.
    std::string mbr = dir.File("mbr.img");
    std::string gpt = dir.File("gpt.img");
    support::MakeImage(mbr, 40 * kMiB);
    support::MakeImage(gpt, 40 * kMiB);
    // The second partition starts at 2048 + 8192 = 10240 and has 40960 sectors, which is 20 MiB.
    // Type 8e marks it as LVM.
    support::MustRun({"sfdisk", "-q", mbr}, {}, "label: dos\nstart=2048,size=8192,type=83\nstart=10240,size=40960,type=8e\n");
    support::MustRun({"sgdisk", "-n", "1:4096:+20M", "-t", "1:8e00", gpt});
    // Each window shows lvm2 one partition as a device of its own. Offset and length are in bytes
    // and must repeat the numbers given to sfdisk and sgdisk.
    support::LoopDevice mbrPart(mbr, support::LoopWindow{10240 * 512, 40960 * 512});
    support::LoopDevice gptPart(gpt, support::LoopWindow{4096 * 512, 20 * kMiB});
    ASSERT_TRUE(mbrPart.ok() && gptPart.ok());
    support::LvmSandbox lvm(dir.path(), {mbrPart.path(), gptPart.path()});
    // This PV carries no metadata text, so the group can be learned only from the other PV, and
    // this one must be matched to it by its label.
    lvm.MustRun({"pvcreate", "-q", "--pvmetadatacopies", "0", mbrPart.path()});
    lvm.MustRun({"pvcreate", "-q", "--pvmetadatacopies", "2", gptPart.path()});
    lvm.MustRun({"vgcreate", "-q", "-s", "1M", vgName, mbrPart.path(), gptPart.path()});
    // A flag word of lvm2's own that the library does not know.
    lvm.MustRun({"vgchange", "-q", "--setautoactivation", "n", vgName});
    // Taken after vgchange, which raises the sequence number.
    auto vgs = lvm.Report("vgs", "vg_name,vg_uuid,vg_seqno,vg_extent_size", {vgName});
    auto pvRows = lvm.Report("pvs", "pv_name,pv_uuid,pe_start,pv_pe_count", {mbrPart.path(), gptPart.path()});
    ASSERT_EQ(vgs.size(), 1u);
    ASSERT_EQ(pvRows.size(), 2u);

    // The order matters: the MBR image becomes disk 0 and the GPT image disk 1, which the checks
    // below rely on.
    fdisktest::Library library({mbr, gpt});
    ASSERT_EQ(library.Create(), TARN_OK);
    fdisk::LvmVg* vg = FindVg(library.Root(), vgName);
    ASSERT_NE(vg, nullptr);
    EXPECT_EQ(IdText(vg->id), vgs[0][1]);
    EXPECT_EQ(std::to_string(vg->seqno), vgs[0][2]);
    EXPECT_FALSE(vg->status & fdisk::LVM_VG_PARTIAL);
    EXPECT_TRUE(library.host.log.Contains("Unknown status flag NOAUTOACTIVATE ignored."));
    for (const auto& row : pvRows) {
        fdisk::LvmPv* found = nullptr;
        for (fdisk::LvmPv* pv = vg->pvs; pv; pv = pv->next)
            if (IdText(pv->id) == row[1]) found = pv;
        ASSERT_NE(found, nullptr) << row[0];
        ASSERT_NE(found->device, nullptr) << row[0];
        bool inMbr = row[0] == mbrPart.path();
        EXPECT_EQ(found->device->diskIndex, inMbr ? 0u : 1u);
        EXPECT_EQ(found->device->style, inMbr ? 0u : 1u);
        // Counted in bytes from the start of the disk, not of the partition: 10240 * 512 =
        // 5,242,880 for the MBR disk.
        EXPECT_EQ(found->device->pvStart, inMbr ? 10240u * 512 : 4096u * 512);
        // These are the counts given to --pvmetadatacopies, read back from each PV's header.
        EXPECT_EQ(found->device->header.mdaCount, inMbr ? 0u : 2u);
        EXPECT_EQ(std::to_string(found->peStart), row[2]);
        EXPECT_EQ(std::to_string(found->peCount), row[3]);
        // The data area (size 0 on disk) reaches to the end of the partition.
        EXPECT_EQ(found->device->dataStart + found->device->dataLength,
                  found->device->pvStart + (inMbr ? 40960u * 512 : 20 * kMiB));
    }
    // The disk's metadata extents name the label and both metadata areas of the GPT PV.
    u8 buffer[8 + 64 * 16];
    // Disk 1 is the GPT image. The call fills a caller's buffer whose size limits how many extents
    // fit.
    ASSERT_EQ(library.manager->GetFDiskExtentsHlp(1, reinterpret_cast<fdisk::FDISK_EXTENTS*>(buffer), sizeof buffer),
              TARN_OK);
    const auto* extents = reinterpret_cast<const fdisk::FDISK_EXTENTS*>(buffer);
    std::set<u64> starts;
    for (u32 i = 0; i < extents->Count; ++i) starts.insert(extents->Extent[i].Offset);
    // An extent has to begin at byte 4096 * 512 = 2,097,152, the first byte of the partition and
    // so of the PV.
    EXPECT_TRUE(starts.count(4096u * 512)) << "the label";
}

}  // namespace

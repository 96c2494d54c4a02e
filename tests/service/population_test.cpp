// The partition-tree population over a machine of image disks: an MBR disk with logical
// partitions, a GPT disk, an LVM volume group over two physical volumes (a linear volume
// across both and a mirror), and a disk without an ext file system. The groups, their ids
// and registry keys, the volumes with labels, kinds and flags, the disks and their use
// counts, the settings read back by the next population, and the teardown.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CLogger.h"
#include "DiskHelpers.h"
#include "RegistryHelpers.h"
#include "TextHelpers.h"
#include "mounter/fdisk_code/fdisk_code.h"
#include "mounter/items/CDiskTree.h"
#include "mounter/items/CVolume.h"
#include "platform/registry.h"
#include "tarn/objects.h"
#include "support/lvmimage.h"
#include "service_machine.h"
#include "support/machinedisks.h"
#include "support/support.h"

using platform::GUID;

namespace {

constexpr u64 kMiB = 1 << 20;

// Ids as lvm2 makes them (the service's GUIDs of LVM objects keep only part of their
// characters, so these differ where it looks).
const char kVgId[] = "HSGi1u-hVr2-cQUm-V5mW-imE9-ccwl-i7rYnZ";
const char kDataId[] = "q3Lp0a-Zt1b-8Kc2-Wd3e-Mf4g-Nh5i-Oj6k7P";
const char kMirId[] = "r4Mq1b-Yu2c-9Ld3-Xe4f-Ng5h-Oi6j-Pk7l8Q";
const char* const kPvIds[] = {"SM3AFy-Tgo1-hFIw-uSyR-gaE2-jS2b-UozvNy", "pUn2Gi-OfeK-rfei-miKh-Uxsy-PWV6-YoF8CQ"};
const char kGptDiskGuid[] = "0A1B2C3D-4E5F-4061-8272-839405A6B7C8";
const char kGptPartGuid[] = "11111111-2222-4333-8444-555555555555";

std::string RawId(const std::string& text) {
    std::string id;
    for (char c : text)
        if (c != '-') id += c;
    return id;
}

std::string Linear(const char* name, const char* id, const char* status, u32 count, const char* pv, u32 pe,
                   const char* pv2 = nullptr, u32 pe2 = 0) {
    auto segment = [](u32 index, u32 start, u32 extents, const char* where, u32 first) {
        return "\t\t\tsegment" + std::to_string(index) + " {\n\t\t\t\tstart_extent = " + std::to_string(start) +
               "\n\t\t\t\textent_count = " + std::to_string(extents) +
               "\n\t\t\t\ttype = \"striped\"\n\t\t\t\tstripe_count = 1\n\t\t\t\tstripes = [\"" + where + "\", " +
               std::to_string(first) + "]\n\t\t\t}\n";
    };
    std::string text = std::string("\t\t") + name + " {\n\t\t\tid = \"" + id + "\"\n\t\t\tstatus = [" + status +
                       "]\n\t\t\tflags = []\n\t\t\tsegment_count = " + (pv2 ? "2" : "1") + "\n";
    if (pv2 == nullptr) {
        text += segment(1, 0, count, pv, pe);
    } else {
        text += segment(1, 0, count / 2, pv, pe) + segment(2, count / 2, count - count / 2, pv2, pe2);
    }
    return text + "\t\t}\n";
}

// The VG: 1 MiB extents, PVs of 16 MiB with their data from 1 MiB (15 extents each).
// "data": 8 extents, 4 on each PV; "mir": a mirror of two 4-extent images.
std::string VgText() {
    std::string text = std::string("vgt {\n\tid = \"") + kVgId +
                       "\"\n\tseqno = 3\n\tformat = \"lvm2\"\n\tstatus = [\"RESIZEABLE\", \"READ\", \"WRITE\"]\n"
                       "\tflags = []\n\textent_size = 2048\n\tmax_lv = 0\n\tmax_pv = 0\n\tmetadata_copies = 0\n\n"
                       "\tphysical_volumes {\n";
    for (int i = 0; i < 2; ++i)
        text += "\t\tpv" + std::to_string(i) + " {\n\t\t\tid = \"" + kPvIds[i] +
                "\"\n\t\t\tdevice = \"/dev/null\"\n\t\t\tstatus = [\"ALLOCATABLE\"]\n\t\t\tflags = []\n"
                "\t\t\tdev_size = 32768\n\t\t\tpe_start = 2048\n\t\t\tpe_count = 15\n\t\t}\n";
    text += "\t}\n\n\tlogical_volumes {\n";
    text += Linear("data", kDataId, "\"READ\", \"WRITE\", \"VISIBLE\"", 8, "pv0", 0, "pv1", 0);
    text += std::string("\t\tmir {\n\t\t\tid = \"") + kMirId +
            "\"\n\t\t\tstatus = [\"READ\", \"WRITE\", \"VISIBLE\"]\n\t\t\tflags = []\n\t\t\tsegment_count = 1\n"
            "\t\t\tsegment1 {\n\t\t\t\tstart_extent = 0\n\t\t\t\textent_count = 4\n\t\t\t\ttype = \"mirror\"\n"
            "\t\t\t\tmirror_count = 2\n\t\t\t\tregion_size = 1024\n"
            "\t\t\t\tmirrors = [\"mir_mimage_0\", 0, \"mir_mimage_1\", 0]\n\t\t\t}\n\t\t}\n";
    text += Linear("mir_mimage_0", "a1b2c3-d4e5-f6g7-h8i9-j0k1-l2m3-n4o5p6", "\"READ\", \"WRITE\"", 4, "pv0", 8);
    text += Linear("mir_mimage_1", "z9y8x7-w6v5-u4t3-s2r1-q0p9-o8n7-m6l5k4", "\"READ\", \"WRITE\"", 4, "pv1", 8);
    return text + "\t}\n}\ncontents = \"Text Format Volume Group\"\nversion = 1\n";
}

GUID GuidText(const char* text) { return guidFromString(text); }

// The machine of these tests, with the service key present.
class Population : public servicetest::ServiceMachine {
protected:
    static constexpr u32 kMbr = 0, kGpt = 1, kPv0 = 2, kPv1 = 3, kPlain = 4;

    void SetUp() override {
        ServiceMachine::SetUp();
        LEDRA_REQUIRE_TOOL("sfdisk");
        LEDRA_REQUIRE_TOOL("sgdisk");
        LEDRA_REQUIRE_TOOL("mke2fs");

        // MBR: an ext4 primary, an extended partition with an ext2 and an ext3 logical.
        ASSERT_EQ(machine.AddDisk("mbr.img", 40 * kMiB), kMbr);
        machine.Sfdisk(kMbr,
                       "label: dos\nlabel-id: 0x11223344\n"
                       "start=2048, size=16384, type=83\n"
                       "start=18432, size=40960, type=5\n"
                       "start=20480, size=16384, type=83\n"
                       "start=38912, size=16384, type=83\n");
        machine.PlaceExt(kMbr, 2048 * 512, 8 * kMiB, {"-t", "ext4", "-L", "mbrfour"});
        machine.PlaceExt(kMbr, 20480 * 512, 8 * kMiB, {"-t", "ext2", "-L", "logtwo"});
        machine.PlaceExt(kMbr, 38912 * 512, 8 * kMiB, {"-t", "ext3", "-L", "logthree"});

        // GPT: an ext4 partition with a fixed GUID and an empty one.
        ASSERT_EQ(machine.AddDisk("gpt.img", 24 * kMiB), kGpt);
        machine.Sgdisk(kGpt, {"-o", "-U", kGptDiskGuid, "-n", "1:2048:+8M", "-u", std::string("1:") + kGptPartGuid,
                              "-n", "2:0:+4M"});
        machine.PlaceExt(kGpt, 2048 * 512, 8 * kMiB, {"-t", "ext4", "-L", "gptfour"});

        // LVM over two whole-disk PVs.
        for (u32 i = 0; i < 2; ++i) {
            ASSERT_EQ(machine.AddDisk("pv" + std::to_string(i) + ".img", 16 * kMiB), kPv0 + i);
            support::LvmPvLayout layout;
            layout.pvId = RawId(kPvIds[i]);
            layout.deviceSize = 16 * kMiB;
            support::WriteLvmLabel(machine.Image(kPv0 + i), 0, layout);
            support::WriteLvmMetadata(machine.Image(kPv0 + i), 0, 4096, kMiB - 4096, VgText());
        }
        // "data": its first 4 MiB on pv0 extent 0, the rest on pv1 extent 0.
        std::string data = machine.File("data.fs");
        support::MakeImage(data, 8 * kMiB);
        support::Mke2fs(data, {"-t", "ext4", "-L", "lvdata"});
        std::string bytes = support::ReadFile(data);
        support::PatchFile(machine.Image(kPv0), kMiB, bytes.data(), 4 * kMiB);
        support::PatchFile(machine.Image(kPv1), kMiB, bytes.data() + 4 * kMiB, 4 * kMiB);
        // "mir": the same ext2 in both images (extent 8 of each PV).
        std::string mirror = machine.File("mir.fs");
        support::MakeImage(mirror, 4 * kMiB);
        support::Mke2fs(mirror, {"-t", "ext2", "-L", "lvmir"});
        machine.Place(kPv0, 9 * kMiB, mirror);
        machine.Place(kPv1, 9 * kMiB, mirror);

        // A disk whose only partition holds no ext file system.
        ASSERT_EQ(machine.AddDisk("plain.img", 8 * kMiB), kPlain);
        machine.Sfdisk(kPlain, "label: dos\nlabel-id: 0x55667788\nstart=2048, size=8192, type=7\n");
    }

    void Build(CDiskTree* tree) {
        std::lock_guard<std::recursive_mutex> guard(tree->lock());
        std::vector<DriveWithoutGeometry> withoutGeometry;
        openAllDrives(tree, &withoutGeometry);
        EXPECT_TRUE(withoutGeometry.empty());
    }

    static CVolume* ByLabel(CDiskTree* tree, const std::u16string& label) {
        for (CGroup* group : tree->getGroups())
            for (CVolume* volume : group->sortedVolumes())
                if (volume->label() == label) return volume;
        return nullptr;
    }

    void ExpectVolumesClean() {
        struct Place {
            u32 disk;
            u64 offset;
            u64 size;
        };
        const Place places[] = {{kMbr, 2048 * 512, 8 * kMiB},
                                {kMbr, 20480 * 512, 8 * kMiB},
                                {kMbr, 38912 * 512, 8 * kMiB},
                                {kGpt, 2048 * 512, 8 * kMiB},
                                {kPv0, 9 * kMiB, 4 * kMiB}};
        int index = 0;
        for (const Place& place : places)
            support::ExpectFsckClean(
                machine.Extract(place.disk, place.offset, place.size, "check" + std::to_string(index++) + ".fs"));
    }

};

struct ExpectedVolume {
    const char16_t* label;
    const char* fsName;
    u32 kind;  // the group's
    bool forcedReadOnly;
};

}  // namespace

TEST_F(Population, GroupsVolumesAndDisksOfTheMachine) {
    CDiskTree tree;
    Build(&tree);

    // Groups: the MBR disks by signature, the GPT disk by its GUID, the VG by its id text.
    GUID mbrId{0x11223344, 0, 0, {}};
    GUID plainId{0x55667788, 0, 0, {}};
    GUID gptId{};
    getDiskId(kGpt, &gptId, nullptr);
    EXPECT_EQ(gptId.Data1, 0x0A1B2C3Du);
    EXPECT_EQ(gptId.Data2, 0x4E5F);
    GUID vgId = GuidText(kVgId);
    // The two whole-disk PVs are plain disks too, each with one gap and no file system.
    ASSERT_EQ(tree.getGroups().size(), 6u);
    CGroup* mbr = tree.findGroup(mbrId);
    CGroup* gpt = tree.findGroup(gptId);
    CGroup* lvm = tree.findGroup(vgId);
    CGroup* plain = tree.findGroup(plainId);
    ASSERT_NE(mbr, nullptr);
    ASSERT_NE(gpt, nullptr);
    ASSERT_NE(lvm, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(mbr->kind(), GROUP_KIND_MBR);
    EXPECT_EQ(gpt->kind(), GROUP_KIND_GPT);
    EXPECT_EQ(lvm->kind(), GROUP_KIND_LVM);
    EXPECT_EQ(plain->kind(), GROUP_KIND_MBR);
    EXPECT_EQ(mbr->name(), u"Disk\n");
    EXPECT_EQ(gpt->name(), u"GPT disk");
    EXPECT_EQ(lvm->name(), u"LVM group");
    EXPECT_TRUE(mbr->keep() && gpt->keep() && lvm->keep());
    EXPECT_FALSE(plain->keep()) << "no recognised file system keeps the group";
    EXPECT_TRUE(lvm->isComplete());

    // Every group made its key with its "label".
    for (CGroup* group : tree.getGroups()) {
        std::u16string label;
        EXPECT_EQ(regReadString(tree.serviceKey(), group->keyName(), u"label", &label), REG_HELPER_OK);
        EXPECT_EQ(label, group->name());
    }

    // Volumes with their labels, kinds and flags.
    const ExpectedVolume expected[] = {
        {u"mbrfour", "ext4", GROUP_KIND_MBR, false}, {u"logtwo", "ext2", GROUP_KIND_MBR, false},
        {u"logthree", "ext3", GROUP_KIND_MBR, false}, {u"gptfour", "ext4", GROUP_KIND_GPT, false},
        {u"lvdata", "ext4", GROUP_KIND_LVM, false},  {u"lvmir", "ext2", GROUP_KIND_LVM, true},
    };
    for (const ExpectedVolume& want : expected) {
        CVolume* volume = ByLabel(&tree, want.label);
        ASSERT_NE(volume, nullptr) << std::string(want.fsName);
        EXPECT_TRUE(volume->isRecognized());
        EXPECT_EQ(volume->fsName(), want.fsName);
        EXPECT_EQ(volume->group()->kind(), want.kind);
        EXPECT_EQ(volume->engineFlags() & TARN::LEDRA2_FLAGS_UNSUPPORTED, 0u);
        EXPECT_FALSE(volume->isMounted());
        EXPECT_FALSE(volume->noAutomount());
        auto* lv = dynamic_cast<CLvmVolume*>(volume);
        EXPECT_EQ(lv != nullptr && lv->forcedReadOnly(), want.forcedReadOnly);
    }

    // MBR volume ids: the group's id with the partition number in the last byte. The
    // free space after the extended partition is the library's item too (number 0).
    ASSERT_EQ(mbr->volumes().size(), 4u);
    u32 number = 0;
    for (CVolume* volume : mbr->sortedVolumes()) {
        GUID id = mbr->id();
        id.Data4[7] = static_cast<u8>(volume->partitionNumber());
        EXPECT_EQ(volume->id(), id);
        EXPECT_EQ(volume->partitionNumber(), number++);
        EXPECT_EQ(volume->size(), number == 1 ? 11 * kMiB : 8 * kMiB);
        EXPECT_EQ(volume->isRecognized(), number != 1);
    }
    // GPT volume ids: the partition's GUID; the empty partition is a volume, not recognised.
    ASSERT_EQ(gpt->volumes().size(), 2u);
    GUID partId = GuidText("11111111-2222-4333-8444-555555555555");
    CVolume* gptFour = gpt->findVolume(partId);
    ASSERT_NE(gptFour, nullptr);
    EXPECT_EQ(gptFour->label(), u"gptfour");
    EXPECT_EQ(gptFour->partitionNumber(), 1u);
    EXPECT_FALSE(gpt->sortedVolumes()[1]->isRecognized());
    // LVM: logical volume ids from their id texts, numbered in group order; the runs of
    // free extents of each PV stand in the group as unprobed volumes with the PV's id.
    CVolume* data = lvm->findVolume(GuidText(kDataId));
    CVolume* mir = lvm->findVolume(GuidText(kMirId));
    ASSERT_NE(data, nullptr);
    ASSERT_NE(mir, nullptr);
    EXPECT_EQ(data->size(), 8 * kMiB);
    EXPECT_EQ(data->getDisks().size(), 2u) << "the linear volume lies on both PVs";
    for (int i = 0; i < 2; ++i) {
        CVolume* free = lvm->findVolume(GuidText(kPvIds[i]));
        ASSERT_NE(free, nullptr) << i;
        EXPECT_NE(dynamic_cast<CLvmFreeSpaceVolume*>(free), nullptr);
        EXPECT_FALSE(free->isRecognized());
    }
    // The plain disk's partition is there, not recognised.
    ASSERT_EQ(plain->volumes().size(), 1u);
    EXPECT_FALSE(plain->sortedVolumes()[0]->isRecognized());

    // Disks: one per plain disk (by disk id), one per PV (by PV id), each counted once
    // per volume that lies on it.
    EXPECT_EQ(tree.getDisks().size(), 7u);
    CDisk* mbrDisk = tree.findDisk(mbrId);
    ASSERT_NE(mbrDisk, nullptr);
    EXPECT_EQ(mbrDisk->number(), static_cast<i32>(kMbr));
    EXPECT_EQ(mbrDisk->useCount(), 4u);
    EXPECT_EQ(mbrDisk->size(), driveGeometrySize([] {
                  fdisk::FDISK_DRIVE_INFO drive{};
                  drive.Cylinders = 40 * kMiB / 512 / 256 / 63;
                  drive.TracksPerCylinder = 256;
                  drive.SectorsPerTrack = 63;
                  drive.BytesPerSector = 512;
                  return drive;
              }()));
    CDisk* pv0 = tree.findDisk(GuidText(kPvIds[0]));
    ASSERT_NE(pv0, nullptr);
    EXPECT_EQ(pv0->number(), static_cast<i32>(kPv0));
    EXPECT_NE(dynamic_cast<CLvmDisk*>(pv0), nullptr);
    EXPECT_EQ(pv0->useCount(), 3u) << "data, mir and the free run";
    ASSERT_NE(tree.findDiskByNumber(kGpt), nullptr);
    EXPECT_EQ(tree.findDiskByNumber(kGpt)->id(), gptId);

    // A second build adds nothing: every id is known.
    Build(&tree);
    EXPECT_EQ(tree.getGroups().size(), 6u);
    EXPECT_EQ(mbr->volumes().size(), 4u);
    EXPECT_EQ(mbrDisk->useCount(), 4u);
    EXPECT_EQ(tree.managerCount(), 2u);
}

TEST_F(Population, GroupTeardownTakesItsDisksAlong) {
    CDiskTree tree;
    Build(&tree);
    GUID mbrId{0x11223344, 0, 0, {}};
    ASSERT_NE(tree.findDisk(mbrId), nullptr);
    tree.detachGroup(mbrId);
    EXPECT_EQ(tree.findGroup(mbrId), nullptr);
    EXPECT_EQ(tree.findDisk(mbrId), nullptr) << "the disk's last volume erased it";
    tree.detachGroup(GuidText(kVgId));
    EXPECT_EQ(tree.findDisk(GuidText(kPvIds[0])), nullptr);
    EXPECT_EQ(tree.findDisk(GuidText(kPvIds[1])), nullptr);
    // The rest goes with the tree; the drives and managers after the groups.
}

TEST_F(Population, SettingsAreReadBackByTheNextPopulation) {
    GUID mbrId{0x11223344, 0, 0, {}};
    std::u16string volumeKey;
    {
        CDiskTree tree;
        Build(&tree);
        CVolume* volume = ByLabel(&tree, u"logtwo");
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(volume->mountPoint(), u"");
        volumeKey = guidKeyName(mbrId) + u"\\" + guidKeyName(volume->id());
        platform::HKEY key = tree.serviceKey();
        ASSERT_EQ(regCreateKey(key, volumeKey), REG_HELPER_OK);
        ASSERT_EQ(regWriteString(key, volumeKey, u"Read Only", u"1"), REG_HELPER_OK);
        ASSERT_EQ(regWriteString(key, volumeKey, u"No Automount", u"1"), REG_HELPER_OK);
        ASSERT_EQ(regWriteString(key, volumeKey, u"Mount Point", u"Q:\\"), REG_HELPER_OK);
        // The key of the group made before keeps its label.
        ASSERT_EQ(regWriteString(key, guidKeyName(mbrId), u"label", u"kept"), REG_HELPER_OK);
    }
    {
        CDiskTree tree;
        Build(&tree);
        CVolume* volume = ByLabel(&tree, u"logtwo");
        ASSERT_NE(volume, nullptr);
        EXPECT_TRUE(volume->isReadOnly());
        EXPECT_TRUE(volume->noAutomount());
        EXPECT_EQ(volume->mountPoint(), u"Q:\\");
        CVolume* other = ByLabel(&tree, u"mbrfour");
        ASSERT_NE(other, nullptr);
        EXPECT_FALSE(other->isReadOnly());
        std::u16string label;
        EXPECT_EQ(regReadString(tree.serviceKey(), guidKeyName(mbrId), u"label", &label), REG_HELPER_OK);
        EXPECT_EQ(label, u"kept");
        // A stored point longer than the field is not taken; "Read Only" other than "1"
        // clears the setting.
        platform::HKEY key = tree.serviceKey();
        ASSERT_EQ(regWriteString(key, volumeKey, u"Mount Point", std::u16string(300, u'x')), REG_HELPER_OK);
        ASSERT_EQ(regWriteString(key, volumeKey, u"Read Only", u"yes"), REG_HELPER_OK);
    }
    {
        CDiskTree tree;
        Build(&tree);
        CVolume* volume = ByLabel(&tree, u"logtwo");
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(volume->mountPoint(), u"");
        EXPECT_FALSE(volume->isReadOnly());
    }
    ExpectVolumesClean();
}

TEST_F(Population, UnsupportedFeaturesAreRecognisedButNotAutomounted) {
    // large_dir is refused by the engine: the volume is known and never mounted on its
    // own.
    machine.PlaceExt(kMbr, 2048 * 512, 8 * kMiB, {"-t", "ext4", "-O", "large_dir", "-L", "seeded"});
    CDiskTree tree;
    Build(&tree);
    GUID mbrId{0x11223344, 0, 0, {}};
    CGroup* mbr = tree.findGroup(mbrId);
    ASSERT_NE(mbr, nullptr);
    ASSERT_GE(mbr->sortedVolumes().size(), 2u);
    CVolume* first = mbr->sortedVolumes()[1];
    EXPECT_EQ(first->partitionNumber(), 1u);
    EXPECT_TRUE(first->isRecognized());
    EXPECT_TRUE(first->noAutomount());
    EXPECT_NE(first->engineFlags() & TARN::LEDRA2_FLAGS_UNSUPPORTED, 0u);
    EXPECT_EQ(first->label(), u"");
    EXPECT_EQ(first->automount(), 0u) << "automount passes it over";
    EXPECT_FALSE(first->isMounted());
}

TEST_F(Population, DrivesWithGapsAndTheLibraryTraces) {
    // Drive 1 leaves the list: the device list has a null entry there and the GPT group
    // is not built.
    machine.RemoveFromList(kGpt);
    CDiskTree tree;
    Build(&tree);
    EXPECT_EQ(tree.getGroups().size(), 5u);
    EXPECT_NE(tree.findGroup(GUID{0x11223344, 0, 0, {}}), nullptr);
    EXPECT_EQ(tree.findDiskByNumber(kGpt), nullptr);
}

namespace {

struct CapturedLines : IOutput {
    std::vector<std::string> lines;
    void write(const char* line, u32 length) override { lines.emplace_back(line, length); }
    u32 open() override { return 0; }
    bool Has(const std::string& text) const {
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

class PopulationGaps : public servicetest::ServiceMachine {
protected:
    void SetUp() override {
        ServiceMachine::SetUp();
        LEDRA_REQUIRE_TOOL("sfdisk");
        LEDRA_REQUIRE_TOOL("parted");
        LEDRA_REQUIRE_TOOL("mke2fs");
    }
};

void Trace(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    serviceFDiskTraceV(format, arguments);
    va_end(arguments);
}

}  // namespace

TEST(PopulationHooks, LibraryTracesAndErrorsAreFdiskLines) {
    CapturedLines output;
    CLogger* logger = CLogger::instance();
    logger->setOutput(&output);
    logger->setMasks(LOG_MASK_FULL_A, LOG_MASK_FULL_B);
    Trace("disk %u has %s", 3u, "a table");
    serviceFDiskError(0x80040421, "fdisk2\\mbrtable", 77);
    // Without the partition-library bit in mask B nothing is written.
    logger->setMasks(0, LOG_B_ERROR);
    Trace("hidden %d", 1);
    serviceFDiskError(1, "x", 1);
    // A text longer than the formatting buffer is cut, never overrun.
    logger->setMasks(0, LOG_B_FDISK);
    Trace("%s", std::string(5000, 'y').c_str());
    logger->setOutput(nullptr);
    logger->setMasks(0, 0);
    EXPECT_TRUE(output.Has("FDISK: disk 3 has a table\n"));
    EXPECT_TRUE(output.Has("#####ERROR( src\\mounter\\fdisk_code line 90 ): FDISK: 0x80040421 fdisk2\\mbrtable 77\n"));
    EXPECT_FALSE(output.Has("hidden"));
    EXPECT_FALSE(output.Has(" x 1"));
    ASSERT_FALSE(output.lines.empty());
    EXPECT_LT(output.lines.back().size(), 1100u);
    EXPECT_NE(output.lines.back().find("FDISK: yyyy"), std::string::npos);
}

// The gaps of a disk's table are items of the library but never volumes with a file
// system: what a deleted partition left at a gap's start is neither probed, nor listed
// with its label, nor mounted.
TEST_F(PopulationGaps, AGapIsNeverProbed) {
    struct Case {
        const char* name;
        std::vector<std::string> table;  // sfdisk's script, or parted's arguments
        u64 leftover;  // where a deleted partition's file system starts: the gap's start
        const char* label;
        std::vector<u64> partitions;  // each holds an ext4 of 8 MiB
    };
    // The stand-in's drives have 63 sectors per track and 256 tracks per cylinder: a gap
    // of an MBR disk becomes an item when it is longer than a cylinder (7.9 MiB).
    const Case cases[] = {
        {"a gap between two primaries",
         {"label: dos\nlabel-id: 0x6a700001\nstart=2048, size=16384, type=83\nstart=40960, size=16384, type=83\n"},
         9 * kMiB, "oldprimary", {kMiB, 20 * kMiB}},
        {"a gap after a logical partition",
         {"label: dos\nlabel-id: 0x6a700002\nstart=2048, size=94208, type=5\nstart=4096, size=16384, type=83\n"},
         10 * kMiB + 63 * 512, "oldlogical", {2 * kMiB}},
        {"an Apple_Free entry of an Apple map",
         {"parted", "-s", "", "mklabel", "mac", "mkpart", "one", "ext2", "1MiB", "9MiB"},
         9 * kMiB, "oldapple", {kMiB}},
    };
    const u32 count = sizeof cases / sizeof cases[0];
    for (u32 disk = 0; disk < count; ++disk) {
        const Case& c = cases[disk];
        ASSERT_EQ(machine.AddDisk("gaps" + std::to_string(disk) + ".img", 48 * kMiB), disk);
        if (c.table.size() == 1) {
            machine.Sfdisk(disk, c.table[0]);
        } else {
            std::vector<std::string> args = c.table;
            args[2] = machine.Image(disk);
            support::MustRun(args);
        }
        machine.PlaceExt(disk, c.leftover, 8 * kMiB, {"-t", "ext4", "-L", c.label});
        for (u64 offset : c.partitions) machine.PlaceExt(disk, offset, 8 * kMiB, {"-t", "ext4"});
    }
    CDiskTree tree;
    {
        std::lock_guard<std::recursive_mutex> guard(tree.lock());
        std::vector<DriveWithoutGeometry> withoutGeometry;
        openAllDrives(&tree, &withoutGeometry);
    }
    for (u32 disk = 0; disk < count; ++disk) {
        const Case& c = cases[disk];
        SCOPED_TRACE(c.name);
        GUID groupId{};
        getDiskId(disk, &groupId, nullptr);
        CGroup* group = tree.findGroup(groupId);
        ASSERT_NE(group, nullptr);
        size_t recognised = 0, unrecognised = 0;
        for (CVolume* volume : group->sortedVolumes()) {
            EXPECT_NE(volume->label(), std::u16string(c.label, c.label + strlen(c.label)));
            if (volume->isRecognized()) {
                ++recognised;
                continue;
            }
            ++unrecognised;
            // A refresh does not probe it either.
            EXPECT_EQ(volume->probe(), 1u);
            EXPECT_FALSE(volume->isRecognized());
            EXPECT_EQ(volume->automount(), 0u);
            EXPECT_FALSE(volume->isMounted());
        }
        EXPECT_EQ(recognised, c.partitions.size());
        EXPECT_GE(unrecognised, 1u) << "the gap is the library's item";
    }
}

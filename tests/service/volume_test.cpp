// Volumes over a one-disk machine: the mount-point checks that come before any mount
// (forms, letters, folders of the machine), auto-mount without a free letter, a probe
// again, and the partition numbers and ids of a disk's volumes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "CLogger.h"
#include "MounterPipe.h"
#include "RegistryHelpers.h"
#include "mounter/fdisk_code/fdisk_code.h"
#include "mounter/items/CDiskTree.h"
#include "mounter/items/CVolume.h"
#include "platform/registry.h"
#include "service_machine.h"
#include "support/machinedisks.h"

namespace {

constexpr u64 kMiB = 1 << 20;

// SetUp builds the disk image first, then the tree that reads it, then picks the one volume the
// tests work on. There is no demand for root or FUSE here, because the tests stay on paths where a
// mount is refused or passed over before it starts.
class VolumeChecks : public servicetest::ServiceMachine {
protected:
    void SetUp() override {
        ServiceMachine::SetUp();
        LEDRA_REQUIRE_TOOL("sfdisk");
        LEDRA_REQUIRE_TOOL("mke2fs");
        ASSERT_EQ(machine.AddDisk("disk.img", 16 * kMiB), 0u);
        // The partition starts at sector 2048, which is byte 2048 * 512 = 1 MiB, and spans 16384
        // sectors, or 8 MiB. PlaceExt below has to use the same offset and size, or the file
        // system would not line up with the partition.
        machine.Sfdisk(0, "label: dos\nlabel-id: 0x0BADCAFE\nstart=2048, size=16384, type=83\n");
        machine.PlaceExt(0, 2048 * 512, 8 * kMiB, {"-t", "ext4", "-L", "one"});
        std::lock_guard<std::recursive_mutex> guard(tree.lock());
        openAllDrives(&tree, nullptr);
        // The group is looked up by the DOS label id as the first GUID field with the rest zero,
        // so this value must match the label-id given to sfdisk.
        CGroup* group = tree.findGroup(platform::GUID{0x0BADCAFE, 0, 0, {}});
        ASSERT_NE(group, nullptr);
        for (CVolume* candidate : group->sortedVolumes())
            if (candidate->isRecognized()) volume = candidate;
        ASSERT_NE(volume, nullptr);
    }

    std::string Drives(const std::string& relative) { return machine.root() + "/drives/" + relative; }

    CDiskTree tree;
    // Found in the tree by SetUp. A null here is a fatal failure there, so the test bodies use it
    // unchecked.
    CVolume* volume = nullptr;
};

}  // namespace

TEST_F(VolumeChecks, MountPointsRefusedBeforeAnyMount) {
    // C is the system drive; E is taken by a folder of the letter table.
    ASSERT_EQ(::mkdir(Drives("E").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Drives("C/full").c_str(), 0755), 0);
    support::WriteFile(Drives("C/full/file"), "x");
    ASSERT_EQ(::mkdir(Drives("C/real").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Drives("C/real/empty").c_str(), 0755), 0);
    // The link leads to a real folder holding an empty one, so C:\link\empty is refused for the
    // link and not for a missing target.
    ASSERT_EQ(::symlink(Drives("C/real").c_str(), Drives("C/link").c_str()), 0);
    ASSERT_EQ(::mkdir(machine.File("outside").c_str(), 0755), 0);
    struct Case {
        std::u16string point;
        u32 status;
    };
    const Case cases[] = {
        {u"D:", MOUNTER_STATUS_BAD_MOUNT_POINT},
        {u"D", MOUNTER_STATUS_BAD_MOUNT_POINT},
        {u"", MOUNTER_STATUS_BAD_MOUNT_POINT},
        {u"D:/", MOUNTER_STATUS_BAD_MOUNT_POINT},
        {u"1:\\", MOUNTER_STATUS_BAD_LETTER},
        {u"@:\\", MOUNTER_STATUS_BAD_LETTER},
        {u"C:\\", MOUNTER_STATUS_BAD_LETTER},
        {u"e:\\", MOUNTER_STATUS_BAD_LETTER},
        {u"C:\\missing", MOUNTER_STATUS_BAD_MOUNT_POINT},
        {u"C:\\full", MOUNTER_STATUS_BAD_MOUNT_POINT},
        {u"C:\\link\\empty", MOUNTER_STATUS_BAD_MOUNT_POINT},
        {u"C:\\real\\..\\..\\..\\outside", MOUNTER_STATUS_BAD_MOUNT_POINT},
        {u"C:\\real\\.\\empty", MOUNTER_STATUS_BAD_MOUNT_POINT},
        {u"C:\\/outside", MOUNTER_STATUS_BAD_MOUNT_POINT},
        {u"Q:\\folder", MOUNTER_STATUS_BAD_MOUNT_POINT},
        {u"C:\\real\\" + std::u16string(300, u'a'), MOUNTER_STATUS_BAD_MOUNT_POINT},
    };
    // One volume goes through every case, so each refusal must leave it unmounted with an empty
    // mount point.
    for (const Case& c : cases) {
        std::string text(c.point.begin(), c.point.end());
        EXPECT_EQ(volume->mount(c.point, 0), c.status) << text;
        EXPECT_FALSE(volume->isMounted()) << text;
        EXPECT_EQ(volume->mountPoint(), u"") << text;
    }
    // Nothing was mounted, so nothing was stored.
    std::u16string value;
    EXPECT_NE(regReadString(tree.serviceKey(),
                            volume->group()->keyName() + u"\\" + guidKeyName(volume->id()), u"Mount Point", &value),
              REG_HELPER_OK);
    EXPECT_EQ(volume->unmount(), MOUNTER_STATUS_NOT_MOUNTED);
    EXPECT_EQ(volume->unmountSleep(), nullptr);
}

TEST_F(VolumeChecks, AutomountWithoutAFreeLetterIsABadLetter) {
    // C exists already, so these 23 folders take the remaining letters up to Z.
    for (char letter = 'D'; letter <= 'Z'; ++letter)
        ASSERT_EQ(::mkdir(Drives(std::string(1, letter)).c_str(), 0755), 0);
    EXPECT_EQ(volume->automount(), MOUNTER_STATUS_BAD_LETTER);
    EXPECT_FALSE(volume->isMounted());
}

TEST_F(VolumeChecks, ProbeAgainSeesTheVolumeAsItIsNow) {
    EXPECT_EQ(volume->probe(), 0u);
    EXPECT_EQ(volume->label(), u"one");
    EXPECT_EQ(volume->fsName(), "ext4");
    // The superblock wiped: not recognised any more.
    std::string zeros(4096, '\0');
    // The ext superblock sits at bytes 1024 to 2047 of the partition, inside the 4096 bytes
    // zeroed. The image changes beneath the tree, so the volume keeps its old state until the next
    // probe.
    support::PatchFile(machine.Image(0), 2048 * 512, zeros.data(), zeros.size());
    EXPECT_EQ(volume->probe(), 1u);
    EXPECT_FALSE(volume->isRecognized());
    // OK does not prove a mount took place, hence the isMounted check after it.
    EXPECT_EQ(volume->automount(), MOUNTER_STATUS_OK) << "an unrecognised volume is passed over";
    EXPECT_FALSE(volume->isMounted());
}

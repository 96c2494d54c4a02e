// The pipe commands against a hosted command server and the disk manager over image
// disks: the list reply field by field, the mount and unmount replies for unknown groups
// and volumes and for a volume that is not mounted, owner and mode, logging, refresh of a
// new disk (and of a disk number past the last drive), the tree cleared and built again,
// two disks with one MBR signature, and the thin-out of a zeroed disk's group and key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CDiskManager.h"
#include "CLogger.h"
#include "RegistryHelpers.h"
#include "TextHelpers.h"
#include "pipe_client.h"

using namespace platform;
using namespace servicetest;

namespace {

// Each GUID is kept twice: as text for sgdisk and as a structure to compare with replies. The two
// forms must change together; the last two text groups, 8272-839405A6B7C8, are the eight bytes of
// Data4 in order.
constexpr char kGptDiskGuid[] = "0A1B2C3D-4E5F-4061-8272-839405A6B7C8";
constexpr char kGptPartGuid[] = "11111111-2222-4333-8444-555555555555";
const GUID kGptPart{0x11111111, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const GUID kGptDisk{0x0A1B2C3D, 0x4E5F, 0x4061, {0x82, 0x72, 0x83, 0x94, 0x05, 0xA6, 0xB7, 0xC8}};

class PipeCommands : public PipeMachine {
protected:
    // A GPT disk with an ext3 "gamma" of a fixed partition GUID.
    void GptDisk(u32 n) {
        // -o starts from an empty table, then partition 1 takes 8 MiB from sector 2048. The image
        // has to be larger than 9 MiB, as the backup table lies at its end; the callers use 12
        // MiB.
        machine.Sgdisk(n, {"-o", "-U", kGptDiskGuid, "-n", "1:2048:+8M", "-u", std::string("1:") + kGptPartGuid});
        machine.PlaceExt(n, 2048 * 512, 8 * kMiB, {"-t", "ext3", "-L", "gamma"});
    }
};

}  // namespace

// Two disks of different partition styles go through one build of the tree, and the decoded reply
// is compared with what was written to the images.
TEST_F(PipeCommands, ListMatchesTheDisksFieldByField) {
    MbrDisk("mbr.img");
    GptDisk(machine.AddDisk("gpt.img", 12 * kMiB));
    Tree(1);

    size_t size = 0;
    std::vector<ListedGroup> groups = List(&size);
    // The header, two group records and three volumes: 16 + 64 + 4800 = 4880 bytes. List() stops
    // quietly at a cut reply, so the exact length is checked here.
    EXPECT_EQ(size, 16u + 2 * 32 + 3 * 1600);
    ASSERT_EQ(groups.size(), 2u);

    // Groups in id order: the GPT disk's GUID sorts before the MBR signature.
    const ListedGroup& gpt = groups[0];
    EXPECT_TRUE(gpt.record.groupId.get() == kGptDisk);
    EXPECT_EQ(gpt.record.kind.get(), MOUNTER_LIST_KIND_GPT);
    // Disks are numbered from 0 in the order they were added, so the GPT disk is 1 although its
    // group is listed first.
    EXPECT_EQ(gpt.record.diskNumber.get(), 1u);
    ASSERT_EQ(gpt.volumes.size(), 1u);
    EXPECT_TRUE(gpt.volumes[0].volumeId.get() == kGptPart);
    EXPECT_EQ(gpt.volumes[0].size.get(), 8 * kMiB);
    EXPECT_EQ(gpt.volumes[0].partitionNumber.get(), 1u);
    EXPECT_EQ(gpt.volumes[0].fileSystemKind.get(), MOUNTER_FS_KIND_EXT3);
    EXPECT_EQ(wideField(gpt.volumes[0].label), u"gamma");

    const ListedGroup& mbr = groups[1];
    GUID mbrId = MbrGroup(0);
    // The disk signature given to sfdisk is the first field of the group id.
    EXPECT_EQ(mbrId.Data1, 0x11223344u);
    EXPECT_TRUE(mbr.record.groupId.get() == mbrId);
    EXPECT_EQ(mbr.record.kind.get(), MOUNTER_LIST_KIND_MBR);
    EXPECT_EQ(mbr.record.diskNumber.get(), 0u);
    ASSERT_EQ(mbr.volumes.size(), 2u);
    struct Expected {
        u8 partition;
        u16 kind;
        const char16_t* label;
    };
    const Expected expected[] = {{1, MOUNTER_FS_KIND_EXT4, u"alpha"}, {2, MOUNTER_FS_KIND_EXT2, u"beta"}};
    for (size_t i = 0; i < 2; ++i) {
        const VolumeDescription& volume = mbr.volumes[i];
        EXPECT_TRUE(volume.volumeId.get() == MbrVolume(mbrId, expected[i].partition)) << i;
        EXPECT_EQ(volume.partitionNumber.get(), expected[i].partition);
        EXPECT_EQ(volume.size.get(), 8 * kMiB);
        EXPECT_EQ(volume.fileSystemKind.get(), expected[i].kind);
        EXPECT_EQ(wideField(volume.label), expected[i].label);
        // Nothing has been mounted yet, so the flags, the mount state and the mount point must all
        // be empty.
        EXPECT_EQ(volume.flags.get(), 0u);
        EXPECT_EQ(volume.mounted, 0);
        EXPECT_EQ(volume.readOnly, 0);
        EXPECT_EQ(volume.offline, 0);
        EXPECT_EQ(wideField(volume.mountPoint), u"");
    }
    // Group keys exist for the kept groups, with their labels.
    std::u16string label;
    // The server runs on a thread of this process, so the test can read the registry through the
    // same manager instance the handlers use.
    EXPECT_EQ(regReadString(CDiskManager::instance()->serviceKey(), guidKeyName(mbrId), u"label", &label),
              REG_HELPER_OK);
    EXPECT_EQ(label, u"Disk\n");
}

// Each request has one thing wrong with it, or an empty id, to pin down which status wins.
TEST_F(PipeCommands, MountAndUnmountRepliesForUnknownAndUnmountedVolumes) {
    MbrDisk("mbr.img");
    Tree(1);
    GUID group = MbrGroup(0);
    GUID missing{0xDEADBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(Mount(missing, MbrVolume(group, 1)), Reply(MOUNTER_REPLY_MOUNT, u32{MOUNTER_STATUS_NO_GROUP}));
    EXPECT_EQ(Mount(group, missing), Reply(MOUNTER_REPLY_MOUNT, u32{MOUNTER_STATUS_NO_VOLUME}));
    // Neither id names anything here, and the reply is still NO_GROUP: the missing group is
    // reported ahead of the volume.
    EXPECT_EQ(Mount(missing, GUID{}), Reply(MOUNTER_REPLY_MOUNT, u32{MOUNTER_STATUS_NO_GROUP}));
    // "D:" lacks the closing backslash and is refused for its form, while "1:\" below has the form
    // but no letter in front, which is a status of its own.
    EXPECT_EQ(Mount(group, MbrVolume(group, 1), u"D:"),
              Reply(MOUNTER_REPLY_MOUNT, u32{MOUNTER_STATUS_BAD_MOUNT_POINT}));
    EXPECT_EQ(Mount(group, MbrVolume(group, 1), u"1:\\"),
              Reply(MOUNTER_REPLY_MOUNT, u32{MOUNTER_STATUS_BAD_LETTER}));
    EXPECT_EQ(Unmount(missing, MbrVolume(group, 1)),
              Reply(MOUNTER_REPLY_UNMOUNT, u32{MOUNTER_STATUS_NO_GROUP}));
    EXPECT_EQ(Unmount(group, missing), Reply(MOUNTER_REPLY_UNMOUNT, u32{MOUNTER_STATUS_NO_VOLUME}));
    // Partition 2 exists in the tree, so the reply is NOT_MOUNTED rather than NO_VOLUME.
    EXPECT_EQ(Unmount(group, MbrVolume(group, 2)),
              Reply(MOUNTER_REPLY_UNMOUNT, u32{MOUNTER_STATUS_NOT_MOUNTED}));
    // Empty ids for both succeed even with nothing mounted; an unknown group with an empty volume
    // id, below, is still an error.
    EXPECT_EQ(Unmount(GUID{}, GUID{}), Reply(MOUNTER_REPLY_UNMOUNT, u32{MOUNTER_STATUS_OK}));
    EXPECT_EQ(Unmount(missing, GUID{}), Reply(MOUNTER_REPLY_UNMOUNT, u32{MOUNTER_STATUS_NO_GROUP}));
}

// The owner request both sets and queries: a field of 0xFFFFFFFF carries no new value, and when
// all three are so the reply brings the current ones.
TEST_F(PipeCommands, OwnerModeAndLogging) {
    MounterOwnerModeRequest owner{};
    owner.header.type = MOUNTER_CMD_OWNER_MODE;
    owner.uid = 1000;
    owner.gid = 0xFFFFFFFF;
    owner.mode = 0xFFFFFFFF;
    std::string set = Ask(&owner, sizeof owner);
    // Five u32 values: code, status, uid, gid and mode, the last three starting at offset 8. After
    // a set they come back as 0xFFFFFFFF.
    ASSERT_EQ(set.size(), 20u);
    EXPECT_EQ(TARN::LoadLe32(set.data()), MOUNTER_REPLY_OWNER_MODE);
    EXPECT_EQ(TARN::LoadLe32(set.data() + 4), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(TARN::LoadLe32(set.data() + 8 + 4 * i), 0xFFFFFFFFu);

    // With uid cleared too, the same request becomes a query. It returns the 1000 set above, and
    // 65534 and 0666 for the gid and mode that this test never set.
    owner.uid = 0xFFFFFFFF;
    std::string query = Ask(&owner, sizeof owner);
    ASSERT_EQ(query.size(), 20u);
    EXPECT_EQ(TARN::LoadLe32(query.data() + 8), 1000u);
    EXPECT_EQ(TARN::LoadLe32(query.data() + 12), 65534u);
    EXPECT_EQ(TARN::LoadLe32(query.data() + 16), 0666u);
    u32 stored = 0;
    // The set value must also reach the registry, not just the running service.
    EXPECT_EQ(regReadDword(CDiskManager::instance()->serviceKey(), u"ugm", u"uid", &stored), REG_HELPER_OK);
    EXPECT_EQ(stored, 1000u);

    MounterLoggingRequest logging{};
    logging.header.type = MOUNTER_CMD_SET_LOGGING;
    logging.on = 1;
    EXPECT_EQ(Status(Ask(&logging, sizeof logging)), Reply(u32{MOUNTER_REPLY_LOGGING}, 0u));
    // The switch turns both masks fully on or fully off. The test ends with them at 0, so logging
    // does not stay on in this process.
    EXPECT_EQ(CLogger::instance()->maskA(), LOG_MASK_FULL_A);
    EXPECT_EQ(CLogger::instance()->maskB(), LOG_MASK_FULL_B);
    logging.on = 0;
    EXPECT_EQ(Status(Ask(&logging, sizeof logging)), Reply(u32{MOUNTER_REPLY_LOGGING}, 0u));
    EXPECT_EQ(CLogger::instance()->maskA(), 0u);
    EXPECT_EQ(CLogger::instance()->maskB(), 0u);
}

TEST_F(PipeCommands, RefreshReadsANewDiskAndRefusesNumbersPastTheLastDrive) {
    MbrDisk("mbr.img");
    // With no partition table yet, this disk gives no group when the tree is built, hence the
    // single group below.
    u32 second = machine.AddDisk("gpt.img", 12 * kMiB);  // still blank
    Tree(1);
    ASSERT_EQ(List().size(), 1u);

    GptDisk(second);
    // A refused number must leave nothing behind: neither a new group nor an entry among the
    // pending disk numbers.
    EXPECT_EQ(Refresh(GUID{}, 0, 300), Reply(u32{MOUNTER_REPLY_REFRESH}, u32{MOUNTER_STATUS_FAILED}));
    EXPECT_EQ(List().size(), 1u);
    EXPECT_TRUE(CDiskManager::instance()->pendingDiskNumbers().empty());
    EXPECT_EQ(Refresh(GUID{}, 0, second), Reply(u32{MOUNTER_REPLY_REFRESH}, u32{MOUNTER_STATUS_OK}));
    std::vector<ListedGroup> groups = List();
    ASSERT_EQ(groups.size(), 2u);
    // The group added last is listed first, since the list is kept in id order and not in order of
    // arrival.
    EXPECT_TRUE(groups[0].record.groupId.get() == kGptDisk);

    // A known group: its volume probed again, or 11 for a partition it does not have.
    EXPECT_EQ(Refresh(kGptDisk, 1, 0), Reply(u32{MOUNTER_REPLY_REFRESH}, u32{MOUNTER_STATUS_OK}));
    // The disk has only partition 1. Both calls pass disk number 0 although this group's disk is
    // 1, so the group has to be found by its id.
    EXPECT_EQ(Refresh(kGptDisk, 9, 0), Reply(u32{MOUNTER_REPLY_REFRESH}, u32{MOUNTER_STATUS_NO_VOLUME}));
}

TEST_F(PipeCommands, TreeClearedAndBuiltAgain) {
    MbrDisk("mbr.img");
    Tree(1);
    ASSERT_EQ(List().size(), 1u);
    Tree(0);
    std::string empty = ListBytes();
    // Compared as raw bytes because an empty list has a fixed size and is zero throughout; List()
    // would show only that there are no groups.
    EXPECT_EQ(empty, std::string(MOUNTER_EMPTY_LIST_SIZE, '\0'));
    Tree(2);  // does nothing
    EXPECT_EQ(ListBytes(), empty);
    Tree(1);
    std::vector<ListedGroup> groups = List();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].volumes.size(), 2u);
    Tree(1);  // a second build adds nothing new
    // The disk is already in the tree, so a build that attached it again would show here as more
    // than its two volumes.
    EXPECT_EQ(List()[0].volumes.size(), 2u);
}

// MbrDisk() writes the same signature each time, so both disks ask for the same group id. Only the
// labels of their first volumes, "alpha" and "other", tell them apart.
TEST_F(PipeCommands, TwoDisksWithOneSignatureGiveOneGroupOfTheFirst) {
    MbrDisk("first.img", "alpha");
    MbrDisk("second.img", "other");
    Tree(1);
    std::vector<ListedGroup> groups = List();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].record.diskNumber.get(), 0u);
    ASSERT_EQ(groups[0].volumes.size(), 2u);
    EXPECT_EQ(wideField(groups[0].volumes[0].label), u"alpha");
    // The second disk is not kept under its own number either; it is left out of the tree as a
    // whole.
    CDisk* disk = CDiskManager::instance()->findDiskByNumber(1);
    EXPECT_EQ(disk, nullptr);
}

// The group is dropped in both passes; what differs is its registry key, which goes when it is
// plain and stays when a volume key lies below it.
TEST_F(PipeCommands, ZeroedDiskLosesItsGroupAndKeyUnlessTheKeyHasSubkeys) {
    for (bool subkey : {false, true}) {
        SCOPED_TRACE(subkey ? "key with a volume key" : "plain key");
        // Released before the pass asks for the service key, so that the handle comes from the
        // instance used for the rest of the pass.
        CDiskManager::release();
        // The first pass's disk stays in the machine, so the second pass gets another number and
        // with it another group id; the two keys do not mix.
        u32 n = machine.AddDisk(subkey ? "zero-b.img" : "zero-a.img", 4 * kMiB);
        // A zeroed disk has no signature: its group id comes from its disk number.
        GUID id{};
        u32 style = 0;
        ASSERT_TRUE(getDiskId(n, &id, &style));
        HKEY service = CDiskManager::instance()->serviceKey();
        ASSERT_NE(service, nullptr);
        if (subkey) {
            // Writing the value two levels down puts a volume key under the group's key before the
            // tree is built.
            ASSERT_EQ(regWriteString(service, guidKeyName(id) + u"\\" + guidKeyName(kGptPart), u"Mount Point", u"E:\\"),
                      REG_HELPER_OK);
        }
        Tree(1);
        EXPECT_EQ(CDiskManager::instance()->findGroup(id), nullptr);
        HKEY key = nullptr;
        u32 status = RegOpenKey(service, guidKeyName(id), KEY_READ, &key);
        // Only a key that was opened may be closed; in the plain pass the open is expected to
        // fail.
        if (status == ERROR_SUCCESS) RegCloseKey(key);
        EXPECT_EQ(status, subkey ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
        Tree(0);
    }
}

TEST_F(PipeCommands, TreeOperationsAreTraced) {
    MbrDisk("mbr.img");
    LogCapture log;
    // Masks and output are set before the first request, so that the build is captured from its
    // start.
    CLogger::instance()->setMasks(0, LOG_B_SERVICE);
    CLogger::instance()->setOutput(&log);
    Tree(1);
    // Disk 0 is already in the tree at this point. The Tree(0) that follows takes it out again,
    // which brings the detach and erase lines.
    Refresh(GUID{}, 0, 0);
    Tree(0);
    // The log is a local object, so the logger must let go of it before the test returns.
    CLogger::instance()->setOutput(nullptr);
    CLogger::instance()->setMasks(0, 0);
    for (const char* name : {"CDiskManager::createTree()", "CDiskManager::attachGroup()",
                             "CDiskManager::attachDevice(diskN)", "CDiskManager::clearTree()",
                             "CDiskManager::detachGroup()", "CDiskManager::eraseDisk()"}) {
        // A trace line marks entry with "+" and exit with "-", and adds "()" to a name that
        // already ends in parentheses: the text looked for is "+CDiskManager::createTree()()".
        EXPECT_TRUE(log.Contains(std::string("+") + name + "()")) << name;
        EXPECT_TRUE(log.Contains(std::string("-") + name + "()")) << name;
    }
}

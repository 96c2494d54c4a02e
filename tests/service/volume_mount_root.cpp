// Volumes mounted through the service's whole path on FUSE: the mount-point forms a
// mount accepts (a free letter in either case, an empty folder of the machine), the
// letter already taken, the service's "ReadOnly" setting, a second mount of a mounted
// volume, the engine's refusal of unsupported features, unmounting (waited for and not),
// the settings a mount saves and the next population reads, and auto-mount while the
// tree is built. Every volume is clean by e2fsck after its unmount.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "MounterPipe.h"
#include "RegistryHelpers.h"
#include "mounter/fdisk_code/fdisk_code.h"
#include "mounter/items/CDiskTree.h"
#include "mounter/items/CVolume.h"
#include "service_machine.h"

namespace {

constexpr u64 kMiB = 1 << 20;
constexpr u64 kFirst = 2048 * 512;
constexpr u64 kSecond = 20480 * 512;

class VolumeMounts : public servicetest::ServiceMachine {
protected:
    void SetUp() override {
        ServiceMachine::SetUp();
        LEDRA_REQUIRE_ROOT();
        LEDRA_REQUIRE(support::MissingFuse());
        LEDRA_REQUIRE_TOOL("sfdisk");
        LEDRA_REQUIRE_TOOL("mke2fs");
        ASSERT_EQ(machine.AddDisk("disk.img", 40 * kMiB), 0u);
        machine.Sfdisk(0,
                       "label: dos\nlabel-id: 0x600DF00D\nstart=2048, size=16384, type=83\n"
                       "start=20480, size=16384, type=83\n");
        machine.PlaceExt(0, kFirst, 8 * kMiB, {"-t", "ext4", "-L", "first"});
        machine.PlaceExt(0, kSecond, 8 * kMiB, {"-t", "ext4", "-L", "second"});
    }

    void Build(CDiskTree* tree) {
        std::lock_guard<std::recursive_mutex> guard(tree->lock());
        openAllDrives(tree, nullptr);
    }
    static CVolume* ByLabel(CDiskTree* tree, const std::u16string& label) {
        for (CGroup* group : tree->getGroups())
            for (CVolume* volume : group->sortedVolumes())
                if (volume->label() == label) return volume;
        return nullptr;
    }
    std::string Drives(const std::string& relative) { return machine.root() + "/drives/" + relative; }
    std::u16string Setting(CDiskTree* tree, CVolume* volume, const char16_t* name) {
        std::u16string value;
        EXPECT_EQ(regReadString(tree->serviceKey(), volume->group()->keyName() + u"\\" + guidKeyName(volume->id()),
                                name, &value),
                  REG_HELPER_OK)
            << "no value";
        return value;
    }
    void ExpectClean() {
        support::ExpectFsckClean(machine.Extract(0, kFirst, 8 * kMiB, "first.fs"));
        support::ExpectFsckClean(machine.Extract(0, kSecond, 8 * kMiB, "second.fs"));
    }
};

}  // namespace

TEST_F(VolumeMounts, LettersFoldersAndTakenLetters) {
    ASSERT_EQ(::mkdir(Drives("C/mnt").c_str(), 0755), 0);
    {
        CDiskTree tree;
        Build(&tree);
        CVolume* first = ByLabel(&tree, u"first");
        CVolume* second = ByLabel(&tree, u"second");
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);

        ASSERT_EQ(first->mount(u"d:\\", 0), MOUNTER_STATUS_OK);
        EXPECT_TRUE(first->isMounted());
        EXPECT_FALSE(first->isReadOnly());
        EXPECT_EQ(first->mountPoint(), u"d:\\");
        struct stat info;
        EXPECT_EQ(::stat(Drives("D/lost+found").c_str(), &info), 0) << "the volume is served at D";
        support::WriteFile(Drives("D/hello.txt"), "hello");
        // D is taken now, in either case; a mounted volume is not mounted again.
        EXPECT_EQ(second->mount(u"D:\\", 0), MOUNTER_STATUS_BAD_LETTER);
        EXPECT_EQ(first->mount(u"E:\\", 0), MOUNTER_STATUS_ALREADY_MOUNTED);
        EXPECT_EQ(first->mountPoint(), u"d:\\");
        // A folder of the machine.
        ASSERT_EQ(second->mount(u"C:\\mnt", 1), MOUNTER_STATUS_OK);
        EXPECT_TRUE(second->isReadOnly());
        EXPECT_EQ(::stat(Drives("C/mnt/lost+found").c_str(), &info), 0);

        // What the mounts saved.
        EXPECT_EQ(Setting(&tree, first, u"Label"), u"first");
        EXPECT_EQ(Setting(&tree, first, u"Read Only"), u"0");
        EXPECT_EQ(Setting(&tree, first, u"Mount Point"), u"d:\\");
        EXPECT_EQ(Setting(&tree, second, u"Read Only"), u"1");
        EXPECT_EQ(Setting(&tree, second, u"Mount Point"), u"C:\\mnt");

        EXPECT_EQ(first->unmount(), MOUNTER_STATUS_OK);
        EXPECT_FALSE(first->isMounted());
        EXPECT_EQ(first->mountPoint(), u"d:\\") << "the stored point stays";
        EXPECT_EQ(first->unmount(), MOUNTER_STATUS_NOT_MOUNTED);
        MountThreadHandle thread = second->unmountSleep();
        ASSERT_NE(thread, nullptr);
        EXPECT_TRUE(thread->waitEnded(60000));
        EXPECT_EQ(thread->exitCode(), 0u);
        EXPECT_FALSE(second->isMounted());
        EXPECT_EQ(second->mountPoint(), u"");
        // The letter is free again.
        EXPECT_NE(::stat(Drives("D").c_str(), &info), 0);
    }
    ExpectClean();
    EXPECT_NE(support::Debugfs(machine.Extract(0, kFirst, 8 * kMiB, "first.fs"), "cat /hello.txt").find("hello"),
              std::string::npos);

    // The next population reads the settings back; a group torn down with a mounted volume
    // unmounts it first.
    CDiskTree tree;
    Build(&tree);
    CVolume* first = ByLabel(&tree, u"first");
    CVolume* second = ByLabel(&tree, u"second");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->mountPoint(), u"d:\\");
    EXPECT_FALSE(first->isReadOnly());
    EXPECT_EQ(second->mountPoint(), u"C:\\mnt");
    EXPECT_TRUE(second->isReadOnly());
    ASSERT_EQ(first->automount(), MOUNTER_STATUS_OK);
    EXPECT_EQ(first->mountPoint(), u"d:\\") << "the stored letter was free";
    tree.detachGroup(first->group()->id());
    struct stat info;
    EXPECT_NE(::stat(Drives("D").c_str(), &info), 0);
    ExpectClean();
}

TEST_F(VolumeMounts, TheServiceReadOnlySettingWins) {
    SetServiceDword(u"ReadOnly", 1);
    {
        CDiskTree tree;
        Build(&tree);
        CVolume* first = ByLabel(&tree, u"first");
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(first->mount(u"F:\\", 0), MOUNTER_STATUS_OK);
        EXPECT_TRUE(first->isReadOnly());
        support::RunResult write = support::Run({"sh", "-c", "echo x > " + Drives("F/new.txt")});
        EXPECT_NE(write.exitCode, 0) << "a read-only mount took a write";
        // The setting saved is the one the mount was asked for.
        EXPECT_EQ(Setting(&tree, first, u"Read Only"), u"0");
        EXPECT_EQ(first->unmount(), MOUNTER_STATUS_OK);
    }
    ExpectClean();
    EXPECT_EQ(support::Debugfs(machine.Extract(0, kFirst, 8 * kMiB, "first.fs"), "ls /").find("new.txt"),
              std::string::npos);
}

TEST_F(VolumeMounts, UnsupportedFeaturesAnswerUnsupported) {
    machine.PlaceExt(0, kFirst, 8 * kMiB, {"-t", "ext4", "-O", "large_dir", "-L", "first"});
    CDiskTree tree;
    Build(&tree);
    platform::GUID id{0x600DF00D, 0, 0, {}};
    CGroup* group = tree.findGroup(id);
    ASSERT_NE(group, nullptr);
    CVolume* seeded = nullptr;
    for (CVolume* volume : group->sortedVolumes())
        if (volume->partitionNumber() == 1) seeded = volume;
    ASSERT_NE(seeded, nullptr);
    EXPECT_TRUE(seeded->isRecognized());
    EXPECT_EQ(seeded->mount(u"G:\\", 0), MOUNTER_STATUS_UNSUPPORTED);
    EXPECT_FALSE(seeded->isMounted());
    struct stat info;
    EXPECT_NE(::stat(Drives("G").c_str(), &info), 0);
}

TEST_F(VolumeMounts, AutomountWhileTheTreeIsBuilt) {
    SetServiceDword(u"AutoMount", 1);
    ASSERT_EQ(::mkdir(Drives("D").c_str(), 0755), 0);  // taken: the first free letter is E
    {
        CDiskTree tree;
        Build(&tree);
        CVolume* first = ByLabel(&tree, u"first");
        CVolume* second = ByLabel(&tree, u"second");
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_TRUE(first->isMounted());
        EXPECT_TRUE(second->isMounted());
        EXPECT_EQ(first->mountPoint(), u"E:\\");
        EXPECT_EQ(second->mountPoint(), u"F:\\");
        // The tree's end unmounts them.
    }
    struct stat info;
    EXPECT_NE(::stat(Drives("E").c_str(), &info), 0);
    ExpectClean();
}

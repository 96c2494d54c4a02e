// The population's rules for items the partition library does not build over these
// images (Apple partition maps, dynamic-disk groups) and for a tree that answers badly: a
// hand-made item tree walked by the same code. Apple-map groups are built and never kept,
// dynamic-disk groups are never descended, unknown kinds are skipped with their children,
// and a failed information request ends the walk with what was attached so far.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CLogger.h"
#include "host/host.h"
#include "mounter/fdisk_code/fdisk_code.h"
#include "mounter/items/CDiskTree.h"
#include "mounter/items/CVolume.h"
#include "platform/registry.h"
#include "service_machine.h"
#include "support/machinedisks.h"

namespace {

constexpr u64 kMiB = 1 << 20;

// An item of a hand-made tree: a fixed kind and record, children in order, and a block
// device over a byte range of an image.
class FakeItem final : public fdisk::IFDiskItem {
public:
    FakeItem(u32 kind, FakeItem* parent) : m_Parent(parent) {
        std::memset(&m_Info, 0, sizeof m_Info);
        m_Info.ItemKind = kind;
        if (parent != nullptr) parent->m_Children.push_back(this);
    }
    fdisk::FDISK_ITEM_INFO& info() { return m_Info; }
    u32 infoRequests = 0;
    bool failInfo = false;
    std::string image;
    u64 offset = 0, size = 0;

    u32 AddRef() override { return m_Refs++; }
    u32 Release() override { return --m_Refs; }
    u32 GetRefCount() override { return m_Refs; }
    IFDiskItem* GetFirstChild() override { return m_Children.empty() ? nullptr : m_Children.front(); }
    IFDiskItem* GetParent() override { return m_Parent; }
    IFDiskItem* GetNextSibling() override { return Sibling(1); }
    IFDiskItem* GetPrevSibling() override { return Sibling(-1); }
    fdisk::IFDiskManager* GetManager() override { return nullptr; }
    u32 AddUser(fdisk::IFDiskItemUser*) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 RemoveUser(fdisk::IFDiskItemUser*) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) override {
        if (image.empty()) return TARN_ERR_BAD_PARAMS;
        std::string error;
        host::CFileDevice::Options options;
        options.offset = offset;
        options.size = size;
        options.readOnly = readOnly != 0;
        *block = host::CFileDevice::Open(image, options, &error);
        return *block != nullptr ? TARN_OK : TARN_ERR_BAD_PARAMS;
    }
    u32 IoControl(u32 code, const void*, u32, void* output, u32 outputSize, u32* returned) override {
        if (returned != nullptr) *returned = 0;
        ++infoRequests;
        if (failInfo || code != FDISK_IOCTL_GET_INFO || outputSize < sizeof m_Info) return TARN_ERR_BAD_PARAMS;
        std::memcpy(output, &m_Info, sizeof m_Info);
        return TARN_OK;
    }
    u32 GetInfo(void* output) override {
        ++infoRequests;
        std::memcpy(output, &m_Info, sizeof m_Info);
        return TARN_OK;
    }
    void Destroy(u32) override {}
    api::IDeviceRWBlock* GetDiskRWBlock() override { return nullptr; }

    u32 refs() const { return m_Refs; }

private:
    IFDiskItem* Sibling(int step) {
        if (m_Parent == nullptr) return nullptr;
        auto& list = m_Parent->m_Children;
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i] == this) {
                size_t next = i + step;
                return next < list.size() ? list[next] : nullptr;
            }
        return nullptr;
    }
    fdisk::FDISK_ITEM_INFO m_Info;
    FakeItem* m_Parent;
    std::vector<FakeItem*> m_Children;
    u32 m_Refs = 1;
};

void SetDrive(FakeItem* disk, u32 number) {
    disk->info().Drive.DiskNumber = number;
    disk->info().Drive.Cylinders = 10;
    disk->info().Drive.TracksPerCylinder = 256;
    disk->info().Drive.SectorsPerTrack = 63;
    disk->info().Drive.BytesPerSector = 512;
}

class PopulationRules : public servicetest::ServiceMachine {
protected:
    void SetUp() override {
        ServiceMachine::SetUp();
        LEDRA_REQUIRE_TOOL("sfdisk");
        LEDRA_REQUIRE_TOOL("mke2fs");
        // New volumes would be mounted at once: only those the rules allow may try.
        SetServiceDword(u"AutoMount", 1);
        // Drive 0 is an Apple-map disk as far as the hand-made tree says; its layout (for
        // the disk id) is an MBR with signature 0x0A770A77.
        ASSERT_EQ(machine.AddDisk("apt.img", 16 * kMiB), 0u);
        machine.Sfdisk(0, "label: dos\nlabel-id: 0x0A770A77\nstart=2048, size=16384, type=83\n");
        machine.PlaceExt(0, kMiB, 8 * kMiB, {"-t", "ext4", "-L", "apple"});
    }
};

}  // namespace

TEST_F(PopulationRules, AppleGroupsDropOutAndDynamicGroupsAreNotDescended) {
    FakeItem root(FDISK_ITEM_COMP, nullptr);
    FakeItem apt(FDISK_ITEM_APT_DISK, &root);
    SetDrive(&apt, 0);
    FakeItem part(FDISK_ITEM_APT_PART, &apt);
    // A used entry of the map, as the library gives it (a gap's would be "Apple_Free").
    part.info().AptPart.PartitionStyle = fdisk::PARTITION_STYLE_APT;
    std::strcpy(part.info().AptPart.Apt.Type, "Apple_UNIX_SVR2");
    part.info().GptPart.PartitionNumber = 1;
    part.info().GptPart.PartitionLength = 8 * kMiB;
    part.image = machine.Image(0);
    part.offset = kMiB;
    part.size = 8 * kMiB;
    FakeItem ldm(FDISK_ITEM_DYN_GROUP, &root);
    std::strcpy(reinterpret_cast<char*>(ldm.info().Bytes + 36), "01234567-89ab-cdef-0123-456789abcdef");
    FakeItem ldmVolume(FDISK_ITEM_DYN_VOLUME, &ldm);
    FakeItem unknown(99, &root);
    FakeItem unknownChild(FDISK_ITEM_MBR_DISK, &unknown);

    CDiskTree tree;
    {
        std::lock_guard<std::recursive_mutex> guard(tree.lock());
        EXPECT_TRUE(populateFdiskTree(&root, &tree, nullptr));
    }
    ASSERT_EQ(tree.getGroups().size(), 2u);
    CGroup* appleGroup = tree.findGroup(platform::GUID{0x0A770A77, 0, 0, {}});
    ASSERT_NE(appleGroup, nullptr);
    EXPECT_EQ(appleGroup->kind(), GROUP_KIND_APT);
    EXPECT_EQ(appleGroup->name(), u"APT disk");
    ASSERT_EQ(appleGroup->volumes().size(), 1u);
    CVolume* volume = appleGroup->sortedVolumes()[0];
    EXPECT_TRUE(volume->isRecognized());
    EXPECT_EQ(volume->label(), u"apple");
    EXPECT_FALSE(appleGroup->keep()) << "an Apple-map group never survives the thin-out";
    EXPECT_FALSE(volume->isMounted()) << "Apple-map volumes are never auto-mounted";
    platform::GUID volumeId = appleGroup->id();
    volumeId.Data4[7] = 1;
    EXPECT_EQ(volume->id(), volumeId);
    EXPECT_EQ(volume->getDisks().size(), 1u);

    CGroup* dynamic = tree.findGroup(guidFromString("01234567-89ab-cdef-0123-456789abcdef"));
    ASSERT_NE(dynamic, nullptr);
    EXPECT_EQ(dynamic->kind(), GROUP_KIND_LDM);
    EXPECT_EQ(dynamic->name(), u"Dynamic disk group");
    EXPECT_TRUE(dynamic->volumes().empty());
    EXPECT_EQ(ldmVolume.infoRequests, 0u) << "the dynamic group's children were visited";
    EXPECT_EQ(unknownChild.infoRequests, 0u) << "an unknown kind's children were visited";
    // The tree holds references on the items it keeps and gives them back.
    EXPECT_GT(part.refs(), 1u);
    tree.detachGroup(appleGroup->id());
    EXPECT_EQ(part.refs(), 1u);
    EXPECT_EQ(apt.refs(), 1u);
}

TEST_F(PopulationRules, AFailedInformationRequestEndsTheWalk) {
    FakeItem root(FDISK_ITEM_COMP, nullptr);
    FakeItem apt(FDISK_ITEM_APT_DISK, &root);
    SetDrive(&apt, 0);
    FakeItem broken(FDISK_ITEM_APT_PART, &apt);
    broken.failInfo = true;
    FakeItem later(FDISK_ITEM_DYN_GROUP, &root);
    CDiskTree tree;
    {
        std::lock_guard<std::recursive_mutex> guard(tree.lock());
        EXPECT_FALSE(populateFdiskTree(&root, &tree, nullptr));
    }
    // The disk's group stays; nothing after the failure is attached.
    ASSERT_EQ(tree.getGroups().size(), 1u);
    EXPECT_TRUE(tree.getGroups()[0]->volumes().empty());
    EXPECT_EQ(later.infoRequests, 0u);
}

TEST_F(PopulationRules, LogicalPartitionsNeedAnMbrDiskAboveTheirExtendedPartition) {
    // A logical partition below an extended partition that hangs from a GPT disk is
    // skipped; below an MBR disk it is a volume of that disk's group.
    FakeItem root(FDISK_ITEM_COMP, nullptr);
    FakeItem gpt(FDISK_ITEM_GPT_DISK, &root);
    SetDrive(&gpt, 0);
    FakeItem extended(FDISK_ITEM_MBR_EXTENDED, &gpt);
    FakeItem logical(FDISK_ITEM_MBR_LOGICAL, &extended);
    logical.info().MbrPart.Entry.PartitionNumber = 5;
    CDiskTree tree;
    {
        std::lock_guard<std::recursive_mutex> guard(tree.lock());
        EXPECT_TRUE(populateFdiskTree(&root, &tree, nullptr));
    }
    ASSERT_EQ(tree.getGroups().size(), 1u);
    EXPECT_TRUE(tree.getGroups()[0]->volumes().empty());
}

namespace {

class LineCapture : public IOutput {
public:
    void write(const char* line, u32 length) override { text.append(line, length); }
    u32 open() override { return 0; }
    std::string text;
};

}  // namespace

TEST_F(PopulationRules, GroupTeardownWalksTheItemsBelowItAndKeepsTheirReferences) {
    LineCapture capture;
    CLogger::instance()->setMasks(0, LOG_B_SERVICE);
    CLogger::instance()->setOutput(&capture);
    const char* kLine = "ManagementByDiskHierrarhy RecursiveCleanResources: population fdisk tree (Error IoCtl)\n";
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "an item without information" : "a whole tree");
        capture.text.clear();
        FakeItem disk(FDISK_ITEM_MBR_DISK, nullptr);
        FakeItem p1(FDISK_ITEM_MBR_PRIMARY, &disk);
        FakeItem extended(FDISK_ITEM_MBR_EXTENDED, &disk);
        FakeItem logical(FDISK_ITEM_MBR_LOGICAL, &extended);
        FakeItem p3(FDISK_ITEM_MBR_PRIMARY, &disk);
        logical.failInfo = fail;
        {
            CGroup group(nullptr, platform::GUID{}, u"disk", &disk, GROUP_KIND_MBR);
            EXPECT_EQ(disk.refs(), 2u);
        }
        // The group's own reference went back; the tree's references stay with the tree.
        EXPECT_EQ(disk.refs(), 1u);
        for (FakeItem* item : {&p1, &extended, &logical, &p3}) EXPECT_EQ(item->refs(), 1u);
        EXPECT_EQ(p1.infoRequests, 1u);
        EXPECT_EQ(logical.infoRequests, 1u);
        // A failed request ends the walk: the partition after it is not asked.
        EXPECT_EQ(p3.infoRequests, fail ? 0u : 1u);
        EXPECT_EQ(capture.text.find(kLine) != std::string::npos, fail) << capture.text;
    }
    CLogger::instance()->setOutput(nullptr);
    CLogger::instance()->setMasks(0, 0);
}

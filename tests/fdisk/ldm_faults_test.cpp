// Dynamic-disk databases that once hid the whole machine or showed one volume as another:
// a byte copy of a member disk, a database with a record missing, empty slots between the
// records, a record name longer than the record field, and a volume block device used
// after the tree was rebuilt.
#include <cstring>

#include "ldm_fixture.h"
#include "ldmvolume.h"

namespace {

using namespace ldmtest;
using fdisktest::Item;
using fdisktest::Library;

class LdmFaults : public LdmTest {
protected:
    static fdisk::IFDiskItem* VolumeItem(Library& lib, const std::string& name) {
        for (const Item& item : lib.Flatten()) {
            if (item.kind != FDISK_ITEM_DYN_VOLUME) continue;
            fdisk::FDISK_DYN_VOLUME_INFO info;
            memcpy(&info, item.info.Bytes, sizeof info);
            if (std::string(info.Name, strnlen(info.Name, sizeof info.Name)) == name) return item.item;
        }
        return nullptr;
    }
    static u32 Count(Library& lib, u32 kind) {
        u32 n = 0;
        for (const Item& item : lib.Flatten()) n += item.kind == kind ? 1 : 0;
        return n;
    }
};

TEST_F(LdmFaults, CopiedMemberDiskLeavesTheRestOfTheMachineListed) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    LdmGenGroup g = StandardGroup();
    auto images = Generate(g, false);
    // A byte copy of the first member, and an unrelated MBR disk.
    std::string copy = dir.File("copy.img");
    support::WriteFile(copy, support::ReadFile(images[0]));
    std::string basic = dir.File("basic.img");
    support::MakeImage(basic, 16 << 20);
    fdisktest::Sfdisk(basic, "label: dos\nstart=2048,size=20480,type=83\n");
    images.push_back(copy);
    images.push_back(basic);
    Library lib(images);
    ASSERT_EQ(lib.Create(), 0u);
    // Every disk is listed, the basic disk with its partition; the group whose disk record
    // two disks claim is left out, traced.
    EXPECT_EQ(Count(lib, FDISK_ITEM_MBR_DISK), 5u);
    EXPECT_EQ(Count(lib, FDISK_ITEM_DYN_GROUP), 0u);
    std::vector<Item> parts = lib.Partitions(4);
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts[0].start, 2048u * 512);
    EXPECT_EQ(parts[0].type, 0x83u);
    EXPECT_TRUE(lib.host.log.Contains("two disks carry the same disk id"));
    // Without the copy the group is there.
    images.erase(images.begin() + 3);
    Library whole(images);
    ASSERT_EQ(whole.Create(), 0u);
    EXPECT_EQ(Count(whole, FDISK_ITEM_DYN_GROUP), 1u);
}

TEST_F(LdmFaults, MissingRecordMakesTheGroupDamagedNotAnotherVolume) {
    LdmGenGroup g = StandardGroup();
    auto images = Generate(g);
    // The partition record of Volume3's second column is zeroed on every disk.
    for (size_t i = 0; i < images.size(); ++i) {
        const u64 slot = support::LdmFindVblk(images[i], kDiskSectors, 3, 33);
        ASSERT_NE(slot, 0u);
        const std::string zeros(g.vblkSize, '\0');
        support::PatchFile(images[i], slot, zeros.data(), zeros.size());
    }
    if (support::MissingTool("ldmtool").empty()) {
        // ldmtool does not show the striped volume with a column missing.
        std::string json = LdmTool(images, {"show", "volume", support::LdmGenGroupGuid(g), "Volume3"});
        EXPECT_NE(JsonField(json, "type"), "simple") << json;
        EXPECT_NE(JsonField(json, "type"), "striped") << json;
    }
    Library lib(images);
    ASSERT_EQ(lib.Create(), 0u);
    EXPECT_EQ(Count(lib, FDISK_ITEM_DYN_GROUP), 1u);
    EXPECT_TRUE(lib.host.log.Contains("is damaged"));
    for (const char* name : {"Volume1", "Volume3"}) {
        fdisk::IFDiskItem* item = VolumeItem(lib, name);
        ASSERT_NE(item, nullptr) << name;
        api::IDeviceRWBlock* block = nullptr;
        EXPECT_EQ(item->CreateRWBlock(&block, 1), TARN_ERR_CORRUPT) << name;
        EXPECT_EQ(block, nullptr);
        // Nor can it be deleted.
        u32 returned = 0;
        EXPECT_NE(item->IoControl(FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0, &returned), 0u) << name;
    }
}

// A database with empty slots between its records (deleted records whose slots were not
// used again), in the form a deleted record leaves (a slot header with group number 0)
// and all zero: the records after an empty slot belong to the group as much as those
// before it, and every volume reads what the generator laid out. A database whose header
// counts more records than it holds is damaged: its volumes are not opened.
TEST_F(LdmFaults, EmptySlotsBetweenRecordsHideNothing) {
    for (bool zero : {false, true}) {
        SCOPED_TRACE(zero ? "all-zero slots" : "slots of deleted records");
        LdmGenGroup g = StandardGroup();
        // One empty slot near the start (before Volume3's records), one further on.
        g.emptySlots = {6, 14};
        g.zeroEmptySlots = zero;
        auto images = Generate(g);
        if (!zero && support::MissingTool("ldmtool").empty()) {
            // (ldmtool stops at an all-zero slot and refuses the group.)
            std::string json = LdmTool(images, {"show", "volume", support::LdmGenGroupGuid(g), "Volume3"});
            EXPECT_EQ(JsonField(json, "type"), "striped") << json;
            json = LdmTool(images, {"show", "volume", support::LdmGenGroupGuid(g), "Volume5"});
            EXPECT_EQ(JsonField(json, "type"), "mirrored") << json;
        }
        Library lib(images);
        ASSERT_EQ(lib.Create(), 0u);
        EXPECT_EQ(Count(lib, FDISK_ITEM_DYN_VOLUME), 5u);
        EXPECT_FALSE(lib.host.log.Contains("is damaged"));
        u32 seed = 1;
        for (const LdmGenVolume& v : g.volumes) {
            SCOPED_TRACE(v.name);
            fdisk::IFDiskItem* item = VolumeItem(lib, v.name);
            ASSERT_NE(item, nullptr);
            api::IDeviceRWBlock* block = nullptr;
            ASSERT_EQ(item->CreateRWBlock(&block, 1), 0u);
            EXPECT_EQ(block->GetSize(), v.size * 512);
            std::string data(block->GetSize(), '\0');
            u64 at = 0;
            EXPECT_EQ(block->Read(&at, data.data(), static_cast<u32>(data.size()), 0), 0u);
            EXPECT_TRUE(data == support::LdmPattern(v.size * 512, seed++));
            block->Release();
        }
    }
    // Volume1's records (volume, plex, partition) lost: what is left fits together, but
    // the header still counts them. ldmtool refuses the group; the library lists it
    // damaged and opens none of its volumes.
    LdmGenGroup g = StandardGroup();
    auto images = Generate(g);
    for (const std::string& image : images)
        for (auto [kind, id] : {std::pair<u8, u64>{1, 10}, {2, 11}, {3, 12}}) {
            const u64 slot = support::LdmFindVblk(image, kDiskSectors, kind, id);
            ASSERT_NE(slot, 0u);
            const std::string zeros(g.vblkSize, '\0');
            support::PatchFile(image, slot, zeros.data(), zeros.size());
        }
    if (support::MissingTool("ldmtool").empty()) {
        EXPECT_EQ(JsonField(LdmTool(images, {"show", "volume", support::LdmGenGroupGuid(g), "Volume2"}), "type"), "");
    }
    Library lib(images);
    ASSERT_EQ(lib.Create(), 0u);
    EXPECT_TRUE(lib.host.log.Contains("holds 4 of its 5 volumes"));
    EXPECT_TRUE(lib.host.log.Contains("is damaged"));
    fdisk::IFDiskItem* item = VolumeItem(lib, "Volume2");
    ASSERT_NE(item, nullptr);
    api::IDeviceRWBlock* block = nullptr;
    EXPECT_EQ(item->CreateRWBlock(&block, 1), TARN_ERR_CORRUPT);
    EXPECT_EQ(block, nullptr);
}

TEST_F(LdmFaults, LongRecordNameIsCutAndTheGroupKept) {
    LdmGenGroup g = StandardGroup();
    const std::string longName = "Volume1-with-a-name-longer-than-the-field";
    g.volumes[0].name = longName;
    auto images = Generate(g);
    Library lib(images);
    ASSERT_EQ(lib.Create(), 0u);
    EXPECT_EQ(Count(lib, FDISK_ITEM_DYN_GROUP), 1u);
    EXPECT_EQ(Count(lib, FDISK_ITEM_DYN_VOLUME), 5u);
    fdisk::IFDiskItem* item = VolumeItem(lib, longName.substr(0, 31));
    if (item == nullptr) item = VolumeItem(lib, longName.substr(0, 32));
    ASSERT_NE(item, nullptr);
    api::IDeviceRWBlock* block = nullptr;
    ASSERT_EQ(item->CreateRWBlock(&block, 1), 0u);
    std::string data(block->GetSize(), '\0');
    u64 at = 0;
    ASSERT_EQ(block->Read(&at, data.data(), static_cast<u32>(data.size()), 0), 0u);
    EXPECT_TRUE(data == support::LdmPattern(g.volumes[0].size * 512, 1));
    block->Release();
}

TEST_F(LdmFaults, VolumeBlockOutlivesARescan) {
    LdmGenGroup g = StandardGroup();
    auto images = Generate(g);
    Library lib(images);
    ASSERT_EQ(lib.Create(), 0u);
    for (const char* name : {"Volume3", "Volume4"}) {
        fdisk::IFDiskItem* item = VolumeItem(lib, name);
        ASSERT_NE(item, nullptr);
        api::IDeviceRWBlock* block = nullptr;
        ASSERT_EQ(item->CreateRWBlock(&block, 1), 0u);
        ASSERT_EQ(lib.manager->Rescan(), 0u);
        EXPECT_EQ(block->GetSize(), (name[6] == '3' ? 1536u : 1024u) * 512);
        std::string data(block->GetSize(), '\0');
        u64 at = 0;
        ASSERT_EQ(block->Read(&at, data.data(), static_cast<u32>(data.size()), 0), 0u);
        EXPECT_TRUE(data == support::LdmPattern(data.size(), name[6] == '3' ? 3 : 4)) << name;
        block->Release();
    }
}

}  // namespace

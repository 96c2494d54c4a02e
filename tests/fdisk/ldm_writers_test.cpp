// The dynamic-disk database writers through the volume and disk items: a volume deleted,
// a volume's limits asked, checked, resized and moved, a member disk made basic. After
// each write the database is read again by the library and by ldmtool; refusals and
// checks leave every image byte as it was.
#include <cstring>
#include <map>

#include "ldm_fixture.h"

namespace {

using namespace ldmtest;
using fdisk::CLdmDatabase;
using fdisk::CLdmPartition;
using fdisk::CLdmVolume;
using fdisk::LdmGroupContext;
using fdisktest::Item;
using fdisktest::Library;

class LdmWriters : public LdmTest {
protected:
    static fdisk::IFDiskItem* Find(Library& lib, u32 kind, const std::string& name) {
        for (const Item& item : lib.Flatten()) {
            if (item.kind != kind) continue;
            if (kind == FDISK_ITEM_DYN_VOLUME) {
                fdisk::FDISK_DYN_VOLUME_INFO info;
                memcpy(&info, item.info.Bytes, sizeof info);
                if (name == info.Name) return item.item;
            } else if (kind == FDISK_ITEM_DYN_PART) {
                fdisk::FDISK_DYN_PART_INFO info;
                memcpy(&info, item.info.Bytes, sizeof info);
                if (name == info.Name) return item.item;
            }
        }
        return nullptr;
    }
    // The disk item below the partition of that name.
    static fdisk::IFDiskItem* DiskBelow(Library& lib, const std::string& partition) {
        fdisk::IFDiskItem* part = Find(lib, FDISK_ITEM_DYN_PART, partition);
        return part != nullptr ? part->GetFirstChild() : nullptr;
    }
    static std::vector<std::string> Snapshot(const std::vector<std::string>& images) {
        std::vector<std::string> out;
        for (const std::string& i : images) out.push_back(support::ReadFile(i));
        return out;
    }
    // name -> (size, partitions as name:start:size) of every volume, as the library reads it.
    static std::map<std::string, std::string> Volumes(const std::vector<std::string>& images) {
        Library lib(images);
        EXPECT_EQ(lib.Create(), 0u);
        std::map<std::string, std::string> out;
        CLdmDatabase* db = Database(lib);
        if (db == nullptr || db->groups == nullptr) return out;
        for (CLdmVolume* v = db->groups->group->m_pVolumes; v != nullptr; v = v->m_pNextInGroup) {
            std::string text = std::to_string(v->SizeSectors());
            for (auto* plex = v->m_pPlexes; plex != nullptr; plex = plex->m_pNextInVolume)
                for (CLdmPartition* p = plex->m_pParts; p != nullptr; p = p->m_pNextInPlex)
                    text += " " + std::string(p->Name()) + ":" + std::to_string(p->Start()) + ":" +
                            std::to_string(p->Size());
            out[v->Name()] = text;
        }
        return out;
    }
    static fdisk::LDM_VMDB Header(const std::vector<std::string>& images) {
        Library lib(images);
        EXPECT_EQ(lib.Create(), 0u);
        CLdmDatabase* db = Database(lib);
        fdisk::LDM_VMDB v = {};
        if (db != nullptr && db->groups != nullptr) v = db->groups->vmdb;
        return v;
    }
    static u32 Request(fdisk::IFDiskItem* item, u32 code, const void* in, u32 inSize, void* out, u32 outSize) {
        u32 returned = 0;
        return item->IoControl(code, in, inSize, out, outSize, &returned);
    }
    // Resize limits {offset, length} in 512-byte units.
    static std::pair<i64, u64> Units(const u64 limits[2]) {
        return {static_cast<i64>(limits[0]) / 512, limits[1] / 512};
    }
};

TEST_F(LdmWriters, DeleteRemovesTheVolumeOnEveryDisk) {
    LdmGenGroup g = StandardGroup();
    auto images = Generate(g);
    const auto before = Volumes(images);
    const auto bytes = Snapshot(images);
    {
        Library lib(images, 0, true);
        ASSERT_EQ(lib.Create(), 0u);
        fdisk::IFDiskItem* volume = Find(lib, FDISK_ITEM_DYN_VOLUME, "Volume2");
        ASSERT_NE(volume, nullptr);
        u32 can = 0;
        ASSERT_EQ(Request(volume, FDISK_IOCTL_CAN_DELETE, nullptr, 0, &can, sizeof can), 0u);
        EXPECT_EQ(can, 1u);
        ASSERT_EQ(Request(volume, FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0), 0u);
        EXPECT_EQ(Find(lib, FDISK_ITEM_DYN_VOLUME, "Volume2"), nullptr);
        EXPECT_EQ(Find(lib, FDISK_ITEM_DYN_PART, "Disk2-01"), nullptr);
        EXPECT_TRUE(lib.host.log.Contains("Delete volume \"Volume2\""));
        // The database in memory follows: a second delete works on it.
        fdisk::IFDiskItem* other = Find(lib, FDISK_ITEM_DYN_VOLUME, "Volume1");
        ASSERT_NE(other, nullptr);
        ASSERT_EQ(Request(other, FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0), 0u);
    }
    auto after = Volumes(images);
    auto expected = before;
    expected.erase("Volume2");
    expected.erase("Volume1");
    EXPECT_EQ(after, expected);
    // Only the database areas changed; the volumes' contents did not.
    const u64 area = (support::LdmConfigStart(kDiskSectors) + support::kLdmVmdbOffset) * 512;
    const auto now = Snapshot(images);
    for (size_t i = 0; i < images.size(); ++i) {
        EXPECT_TRUE(now[i].compare(0, area, bytes[i], 0, area) == 0) << i;
        EXPECT_EQ(now[i].size(), bytes[i].size());
    }
    EXPECT_EQ(support::ReadLdmVolume(g, g.volumes[2], images), support::LdmPattern(g.volumes[2].size * 512, 3));
    // Counters of volumes, plexes and partitions, committed and pending.
    fdisk::LDM_VMDB v = Header(images);
    EXPECT_EQ(v.Counters[0], 3u);
    EXPECT_EQ(v.Counters[1], 4u);
    EXPECT_EQ(v.Counters[2], 8u);
    EXPECT_EQ(v.Counters[3], 3u);
    EXPECT_EQ(v.Counters[7], 3u);
    EXPECT_EQ(v.Counters[8], 4u);
    EXPECT_EQ(v.Counters[9], 8u);
    // Volume1 and Volume2 left exactly 1 MiB on disk 1, which is not free space; disk 2
    // gained a free run where Disk2-01 was.
    {
        Library lib(images);
        ASSERT_EQ(lib.Create(), 0u);
        auto* disk0 = static_cast<fdisk::CLdmDisk*>(Database(lib)->groups->lists[fdisk::LDM_LIST_DISKS]);
        ASSERT_NE(disk0->m_pParts, nullptr);
        EXPECT_FALSE(disk0->m_pParts->m_IsFree);
        EXPECT_EQ(disk0->m_pParts->Start(), 2048u);
    }
    if (support::MissingTool("ldmtool").empty()) {
        const std::string guid = support::LdmGenGroupGuid(g);
        EXPECT_EQ(JsonField(LdmTool(images, {"show", "volume", guid, "Volume2"}), "name"), "");
        EXPECT_EQ(JsonField(LdmTool(images, {"show", "partition", guid, "Disk2-01"}), "name"), "");
        EXPECT_EQ(JsonField(LdmTool(images, {"show", "volume", guid, "Volume3"}), "size"), "1536");
        EXPECT_EQ(JsonField(LdmTool(images, {"show", "volume", guid, "Volume5"}), "type"), "mirrored");
    }
}

TEST_F(LdmWriters, RefusedDeletesWriteNothing) {
    struct Case {
        const char* what;
        bool missingDisk;
        bool writable;
        u32 status;
    } cases[] = {
        {"disk missing", true, true, FDISK_ERR_MEMBER_MISSING},
        {"read-only disks", false, false, TARN_ERR_READ_ONLY},
    };
    for (const Case& c : cases) {
        LdmGenGroup g = StandardGroup();
        g.disks[2].present = !c.missingDisk;
        auto images = Present(g, Generate(g));
        const auto bytes = Snapshot(images);
        Library lib(images, 0, c.writable);
        ASSERT_EQ(lib.Create(), 0u);
        fdisk::IFDiskItem* volume = Find(lib, FDISK_ITEM_DYN_VOLUME, "Volume1");
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(Request(volume, FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0), c.status) << c.what;
        // The item stays, with its children.
        EXPECT_NE(Find(lib, FDISK_ITEM_DYN_VOLUME, "Volume1"), nullptr) << c.what;
        EXPECT_NE(Find(lib, FDISK_ITEM_DYN_PART, "Disk1-01"), nullptr) << c.what;
        EXPECT_TRUE(Snapshot(images) == bytes) << c.what;
    }
}

TEST_F(LdmWriters, ResizeLimitsAndChecksWriteNothing) {
    LdmGenGroup g = StandardGroup();
    auto images = Generate(g);
    const auto bytes = Snapshot(images);
    Library lib(images, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    // The largest length of each volume: each column's last partition grows up to its next
    // neighbour on the disk or the end of the logical disk (6081 units).
    struct Limit {
        const char* name;
        u64 length;
    } limits[] = {{"Volume1", 1024},  // Disk1-02 follows at 1024
                  {"Volume2", 2048},  // Disk2-01 is followed by Disk2-02
                  {"Volume3", 3072},  // columns of 1024 (whole stripes) on three disks
                  {"Volume4", 2048},  // the narrowest column (1024) times two data columns
                  {"Volume5", 1985}}; // Disk2-04 from 4096 to the end
    for (const Limit& l : limits) {
        fdisk::IFDiskItem* volume = Find(lib, FDISK_ITEM_DYN_VOLUME, l.name);
        ASSERT_NE(volume, nullptr);
        u64 out[2] = {};
        ASSERT_EQ(Request(volume, FDISK_IOCTL_GET_RESIZE_LIMITS, nullptr, 0, out, sizeof out), 0u) << l.name;
        EXPECT_EQ(Units(out), (std::pair<i64, u64>{0, l.length})) << l.name;
    }
    // Checks: what a request would reach.
    struct Check {
        const char* name;
        i64 offset;
        u64 length;
        std::pair<i64, u64> reached;
    } checks[] = {
        {"Volume2", 0, 1024, {0, 1024}},        // the second partition would go
        {"Volume5", -512, 1024, {-512, 1024}},  // both sides move down
        {"Volume5", -2048, 1024, {-512, 1024}}, // Disk3-02 ends 512 units below Volume5-02
        {"Volume5", 0, 4000, {0, 1985}},        // growth stops at the end of disk 2
        {"Volume3", 0, 1000, {0, 768}},         // whole stripes of each column
        {"Volume1", 1024, 1024, {0, 1024}},     // Disk1-02 leaves no room to move up
    };
    for (const Check& c : checks) {
        fdisk::IFDiskItem* volume = Find(lib, FDISK_ITEM_DYN_VOLUME, c.name);
        ASSERT_NE(volume, nullptr);
        const u64 in[2] = {static_cast<u64>(c.offset * 512), c.length * 512};
        u64 out[2] = {};
        ASSERT_EQ(Request(volume, FDISK_IOCTL_CHECK_RESIZE_AND_MOVE, in, sizeof in, out, sizeof out), 0u) << c.name;
        EXPECT_EQ(Units(out), c.reached) << c.name << " " << c.offset << " " << c.length;
    }
    // Short buffers are refused.
    fdisk::IFDiskItem* volume = Find(lib, FDISK_ITEM_DYN_VOLUME, "Volume1");
    u64 out[2] = {};
    EXPECT_EQ(Request(volume, FDISK_IOCTL_GET_RESIZE_LIMITS, nullptr, 0, out, 8), TARN_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(Request(volume, FDISK_IOCTL_RESIZE_AND_MOVE, out, 8, nullptr, 0), TARN_ERR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Snapshot(images) == bytes);
}

TEST_F(LdmWriters, ResizeAndMoveWriteTheChangedRecords) {
    struct Case {
        const char* name;
        i64 offset;
        u64 length;
        std::map<std::string, std::string> changed;  // the volumes as read afterwards
        const char* ldmtoolType;
    } cases[] = {
        {"Volume2", 0, 1536, {{"Volume2", "1536 Disk1-02:1024:1024 Disk2-01:0:512"}}, "spanned"},
        {"Volume2", 0, 1024, {{"Volume2", "1024 Disk1-02:1024:1024"}}, "simple"},
        {"Volume2", 0, 768, {{"Volume2", "768 Disk1-02:1024:768"}}, "simple"},
        {"Volume5", 0, 1536, {{"Volume5", "1536 Disk2-04:4096:1536 Disk3-03:2048:1536"}}, "mirrored"},
        {"Volume5", -512, 1024, {{"Volume5", "1024 Disk2-04:3584:1024 Disk3-03:1536:1024"}}, "mirrored"},
        {"Volume3", 0, 3072, {{"Volume3", "3072 Disk1-03:2048:1024 Disk2-02:1024:1024 Disk3-01:0:1024"}}, "striped"},
        {"Volume4", 0, 512, {{"Volume4", "512 Disk1-04:3072:256 Disk2-03:2048:256 Disk3-02:1024:256"}}, "RAID5"},
    };
    for (const Case& c : cases) {
        LdmGenGroup g = StandardGroup();
        auto images = Generate(g);
        auto expected = Volumes(images);
        for (const auto& [name, text] : c.changed) expected[name] = text;
        {
            Library lib(images, 0, true);
            ASSERT_EQ(lib.Create(), 0u);
            fdisk::IFDiskItem* volume = Find(lib, FDISK_ITEM_DYN_VOLUME, c.name);
            ASSERT_NE(volume, nullptr);
            const u64 in[2] = {static_cast<u64>(c.offset * 512), c.length * 512};
            u64 out[2] = {};
            ASSERT_EQ(Request(volume, FDISK_IOCTL_RESIZE_AND_MOVE, in, sizeof in, out, sizeof out), 0u) << c.name;
            EXPECT_EQ(Units(out), (std::pair<i64, u64>{c.offset, c.length}));
            // The item's record and its children follow.
            fdisk::FDISK_ITEM_INFO info;
            ASSERT_EQ(Request(volume, FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info), 0u);
            fdisk::FDISK_DYN_VOLUME_INFO record;
            memcpy(&record, info.Bytes, sizeof record);
            EXPECT_EQ(record.Size, c.length * 512);
            EXPECT_EQ(lib.Flatten().size() > 0, true);
        }
        EXPECT_EQ(Volumes(images), expected) << c.name << " " << c.length;
        if (support::MissingTool("ldmtool").empty()) {
            const std::string guid = support::LdmGenGroupGuid(g);
            std::string json = LdmTool(images, {"show", "volume", guid, c.name});
            EXPECT_EQ(JsonField(json, "size"), std::to_string(c.length)) << json;
            EXPECT_EQ(JsonField(json, "type"), c.ldmtoolType) << json;
        }
    }
}

TEST_F(LdmWriters, RefusedResizesWriteNothing) {
    struct Case {
        const char* what;
        const char* volume;
        i64 offset;
        u64 length;
        bool missingDisk;
        u32 status;
    } cases[] = {
        {"group incomplete", "Volume1", 0, 512, true, FDISK_ERR_MEMBER_MISSING},
        {"no length left", "Volume2", 0, 0, false, TARN_ERR_BAD_PARAMS},
        {"less than a stripe per column", "Volume3", 0, 300, false, TARN_ERR_BAD_PARAMS},
    };
    for (const Case& c : cases) {
        LdmGenGroup g = StandardGroup();
        g.disks[2].present = !c.missingDisk;
        auto images = Present(g, Generate(g));
        const auto bytes = Snapshot(images);
        Library lib(images, 0, true);
        ASSERT_EQ(lib.Create(), 0u);
        fdisk::IFDiskItem* volume = Find(lib, FDISK_ITEM_DYN_VOLUME, c.volume);
        ASSERT_NE(volume, nullptr);
        const u64 in[2] = {static_cast<u64>(c.offset * 512), c.length * 512};
        u64 out[2] = {};
        EXPECT_EQ(Request(volume, FDISK_IOCTL_RESIZE_AND_MOVE, in, sizeof in, out, sizeof out), c.status) << c.what;
        EXPECT_EQ(Request(volume, FDISK_IOCTL_CHECK_RESIZE_AND_MOVE, in, sizeof in, out, sizeof out), c.status)
            << c.what;
        EXPECT_NE(Find(lib, FDISK_ITEM_DYN_PART, "Disk1-01"), nullptr);
        EXPECT_TRUE(Snapshot(images) == bytes) << c.what;
    }
}

TEST_F(LdmWriters, CorruptRecordsAreRefusedBeforeAnyWrite) {
    // A partition record that reaches past the logical disk, a database changed on the disk
    // behind the library's back, and a striped plex with a partition outside its columns.
    // The start of a partition record: after the id, the name, a 32-bit value and the
    // commit id (ids of one byte, names of 8 characters).
    const u64 startField = 24 + 2 + 9 + 4 + 8;
    const u8 far[8] = {0, 0, 0, 0, 0, 0x10, 0, 0};
    for (int variant = 0; variant < 3; ++variant) {
        LdmGenGroup g = StandardGroup();
        if (variant == 2) {
            // Volume3's plex gains a partition of a column it does not have.
            LdmGenPart extra = Part("Disk3-09", 39, 2, 4096, 128, 0, 5);
            g.volumes[2].plexes[0].parts.push_back(extra);
        }
        auto images = Generate(g, false);
        if (variant == 0) {
            // Disk1-01 on every disk: the disks still agree.
            for (const std::string& image : images) {
                const u64 slot = support::LdmFindVblk(image, kDiskSectors, 3, 12);
                ASSERT_NE(slot, 0u);
                support::PatchFile(image, slot + startField, far, sizeof far);
            }
        }
        Library lib(images, 0, true);
        ASSERT_EQ(lib.Create(), 0u);
        if (variant == 1) {
            // Disk2-04 (Volume5's first partition) moves on disk 2 after the tree was built.
            const u64 slot = support::LdmFindVblk(images[1], kDiskSectors, 3, 52);
            ASSERT_NE(slot, 0u);
            support::PatchFile(images[1], slot + startField, far, sizeof far);
        }
        const auto bytes = Snapshot(images);
        const char* names[] = {"Volume1", "Volume5", "Volume3"};
        fdisk::IFDiskItem* volume = Find(lib, FDISK_ITEM_DYN_VOLUME, names[variant]);
        ASSERT_NE(volume, nullptr);
        const u64 in[2] = {0, 768 * 512};
        u64 out[2] = {};
        const u32 status = Request(volume, FDISK_IOCTL_RESIZE_AND_MOVE, in, sizeof in, out, sizeof out);
        EXPECT_EQ(status, variant == 1 ? TARN_ERR_BAD_PARAMS : TARN_ERR_CORRUPT) << variant;
        if (variant == 1) {
            EXPECT_TRUE(lib.host.log.Contains("Ldm changed suddenly"));
        }
        EXPECT_TRUE(Snapshot(images) == bytes);
    }
}

TEST_F(LdmWriters, RecordThatOutgrowsItsSlotIsRefused) {
    // A volume record that fills its one slot exactly: growing the volume from 255 to 512
    // units lengthens its size field by a byte, which no longer fits.
    LdmGenGroup g;
    g.disks = {{"Disk1", 2, 4096, true}};
    g.vblkSize = 96;
    g.volumes = {Volume("V", 10, 255, {Plex("V-01", 11, 2, {Part("Disk1-01", 12, 0, 0, 255)})})};
    auto images = Generate(g, false);
    const u64 slot = support::LdmFindVblk(images[0], 4096, 1, 10);
    ASSERT_NE(slot, 0u);
    const std::string head = fdisktest::ReadBytes(images[0], slot, 24);
    const u32 length = static_cast<u8>(head[23]);
    ASSERT_LE(length, 72u);
    g.volumes[0].name = std::string(1 + 72 - length, 'V');
    images = Generate(g, false);
    ASSERT_EQ(static_cast<u8>(fdisktest::ReadBytes(images[0], support::LdmFindVblk(images[0], 4096, 1, 10), 24)[23]),
              72u);
    const auto bytes = Snapshot(images);
    Library lib(images, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    fdisk::IFDiskItem* volume = Find(lib, FDISK_ITEM_DYN_VOLUME, g.volumes[0].name);
    ASSERT_NE(volume, nullptr);
    const u64 in[2] = {0, 512 * 512};
    u64 out[2] = {};
    EXPECT_EQ(Request(volume, FDISK_IOCTL_RESIZE_AND_MOVE, in, sizeof in, out, sizeof out), TARN_ERR_NO_SPACE);
    EXPECT_TRUE(lib.host.log.Contains("does not fit"));
    EXPECT_TRUE(Snapshot(images) == bytes);
    // A shrink still fits, and the database reads back.
    const u64 smaller[2] = {0, 128 * 512};
    EXPECT_EQ(Request(Find(lib, FDISK_ITEM_DYN_VOLUME, g.volumes[0].name), FDISK_IOCTL_RESIZE_AND_MOVE, smaller,
                      sizeof smaller, out, sizeof out),
              0u);
    EXPECT_EQ(Volumes(images)[g.volumes[0].name], "128 Disk1-01:0:128");
}

TEST_F(LdmWriters, OutOfMemoryNeverHalfWrites) {
    LdmGenGroup g = StandardGroup();
    auto images = Generate(g, false);
    for (u64 nth = 1; nth < 40; nth += 2) {
        support::WriteLdmDisks(g, images);
        Library lib(images, 0, true);
        ASSERT_EQ(lib.Create(), 0u);
        fdisk::IFDiskItem* volume = Find(lib, FDISK_ITEM_DYN_VOLUME, "Volume2");
        ASSERT_NE(volume, nullptr);
        const u64 in[2] = {0, 1024 * 512};
        u64 out[2] = {};
        lib.host.memory.FailAllocation(nth);
        const u32 status = Request(volume, FDISK_IOCTL_RESIZE_AND_MOVE, in, sizeof in, out, sizeof out);
        lib.host.memory.FailAllocation(0);
        // Either the resize is on every disk, or on none.
        auto volumes = Volumes(images);
        if (status == TARN_OK) EXPECT_EQ(volumes["Volume2"], "1024 Disk1-02:1024:1024") << nth;
        else EXPECT_EQ(volumes["Volume2"], "2048 Disk1-02:1024:1024 Disk2-01:0:1024") << nth;
    }
}

TEST_F(LdmWriters, MemberDiskMadeBasic) {
    const struct {
        u32 code;
    } cases[] = {{FDISK_IOCTL_FORMAT_MBR}, {FDISK_IOCTL_CONVERT_TO_BASIC}};
    for (const auto& c : cases) {
        LdmGenGroup g = StandardGroup();
        auto images = Generate(g, false);
        {
            Library lib(images, 0, true);
            ASSERT_EQ(lib.Create(), 0u);
            fdisk::IFDiskItem* disk = DiskBelow(lib, "Disk3-01");
            ASSERT_NE(disk, nullptr);
            ASSERT_EQ(Request(disk, c.code, nullptr, 0, nullptr, 0), 0u) << c.code;
            EXPECT_EQ(Find(lib, FDISK_ITEM_DYN_PART, "Disk3-01")->GetFirstChild(), nullptr);
        }
        // sfdisk sees an empty MBR; the group misses the disk from now on.
        if (support::MissingTool("sfdisk").empty()) {
            std::string text;
            EXPECT_TRUE(fdisktest::SfdiskDump(images[2], &text).empty()) << text;
            EXPECT_NE(text.find("label: dos"), std::string::npos) << text;
        }
        Library lib(images);
        ASSERT_EQ(lib.Create(), 0u);
        CLdmDatabase* db = Database(lib);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(db->groups->state, 3u);
        u32 members = 0;
        for (auto* d = db->groups->members; d != nullptr; d = d->next) ++members;
        EXPECT_EQ(members, 2u);
    }
}

TEST_F(LdmWriters, GptDynamicDisks) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    LEDRA_REQUIRE_TOOL("ldmtool");
    LdmGenGroup g = StandardGroup();
    g.gpt = true;
    auto images = Generate(g);
    const std::string guid = support::LdmGenGroupGuid(g);
    EXPECT_EQ(JsonField(LdmTool(images, {"show", "volume", guid, "Volume3"}), "type"), "striped");
    const auto before = Volumes(images);
    ASSERT_EQ(before.size(), 5u);
    {
        Library lib(images, 0, true);
        ASSERT_EQ(lib.Create(), 0u);
        // Disks, records and contents as on MBR disks.
        fdisk::IFDiskItem* disk = DiskBelow(lib, "Disk1-01");
        ASSERT_NE(disk, nullptr);
        fdisk::FDISK_ITEM_INFO info;
        ASSERT_EQ(Request(disk, FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info), 0u);
        fdisk::FDISK_DYN_DISK_INFO d;
        memcpy(&d, info.Bytes, sizeof d);
        EXPECT_NE(d.IsGptDynamic, 0u);
        EXPECT_EQ(d.LogicalDiskStart, 63u);
        EXPECT_EQ(d.LogicalDiskSize, support::LdmGenConfigStart(g, kDiskSectors) - 63);
        for (u32 i = 0; i < g.volumes.size(); ++i) {
            fdisk::IFDiskItem* volume = Find(lib, FDISK_ITEM_DYN_VOLUME, g.volumes[i].name);
            ASSERT_NE(volume, nullptr);
            api::IDeviceRWBlock* block = nullptr;
            ASSERT_EQ(volume->CreateRWBlock(&block, 1), 0u) << g.volumes[i].name;
            std::string data(block->GetSize(), '\0');
            u64 at = 0;
            EXPECT_EQ(block->Read(&at, data.data(), static_cast<u32>(data.size()), 0), 0u);
            EXPECT_TRUE(data == support::LdmPattern(g.volumes[i].size * 512, i + 1)) << g.volumes[i].name;
            block->Release();
        }
        fdisk::IFDiskItem* volume = Find(lib, FDISK_ITEM_DYN_VOLUME, "Volume5");
        const u64 in[2] = {0, 1536 * 512};
        u64 out[2] = {};
        ASSERT_EQ(Request(volume, FDISK_IOCTL_RESIZE_AND_MOVE, in, sizeof in, out, sizeof out), 0u);
        ASSERT_EQ(Request(Find(lib, FDISK_ITEM_DYN_VOLUME, "Volume1"), FDISK_IOCTL_DELETE, nullptr, 0, nullptr, 0), 0u);
    }
    auto expected = before;
    expected.erase("Volume1");
    expected["Volume5"] = "1536 Disk2-04:4096:1536 Disk3-03:2048:1536";
    EXPECT_EQ(Volumes(images), expected);
    EXPECT_EQ(JsonField(LdmTool(images, {"show", "volume", guid, "Volume5"}), "size"), "1536");
    EXPECT_EQ(JsonField(LdmTool(images, {"show", "volume", guid, "Volume1"}), "name"), "");
    // The GPT itself is untouched.
    for (const std::string& image : images) {
        auto result = support::Run({"sgdisk", "-v", image});
        EXPECT_NE(result.out.find("No problems found"), std::string::npos) << result.out;
    }
}

TEST_F(LdmWriters, RetainedPartitionKeepsItsBasicEntry) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    // One disk of 32 MiB (4 cylinders of the host's 256 x 63 geometry) whose first volume
    // starts the logical disk, with an MBR entry of its own.
    const u64 sectors = 65536;
    LdmGenGroup g;
    g.disks = {{"Disk1", 2, sectors, true}};
    // Windows' form: an entry over the retained partition, one over the rest.
    g.disks[0].mbrEntries = {{63, 2048}, {63 + 2048, sectors - 63 - 2048}};
    g.volumes = {Volume("Volume1", 10, 2048, {Plex("Volume1-01", 11, 2, {Part("Disk1-01", 12, 0, 0, 2048)})}),
                 Volume("Volume2", 20, 1024, {Plex("Volume2-01", 21, 2, {Part("Disk1-02", 22, 0, 4096, 1024)})})};
    auto images = Generate(g, false);
    const u64 cylinderEnd = 4 * 256 * 63;
    struct Step {
        const char* what;
        u32 code;
        const char* volume;
        u64 length;
        std::vector<std::pair<u64, u64>> entries;  // the 0x42 entries afterwards (start, size)
    } steps[] = {
        // Shrunk: its entry follows, the rest of the disk gets an entry of its own.
        {"resize", FDISK_IOCTL_RESIZE_AND_MOVE, "Volume1", 1024, {{63, 1024}, {63 + 1024, cylinderEnd - 63 - 1024}}},
        // A volume that is not retained changes nothing in the table's partitions.
        {"delete other", FDISK_IOCTL_DELETE, "Volume2", 0, {{63, 1024}, {63 + 1024, cylinderEnd - 63 - 1024}}},
        // Deleted: one entry over the LDM area again.
        {"delete", FDISK_IOCTL_DELETE, "Volume1", 0, {{63, cylinderEnd - 63}}},
    };
    for (const Step& step : steps) {
        {
            Library lib(images, 0, true);
            ASSERT_EQ(lib.Create(), 0u);
            fdisk::IFDiskItem* part = Find(lib, FDISK_ITEM_DYN_PART, "Disk1-01");
            if (std::string(step.what) != "delete other" || part != nullptr) {
                ASSERT_NE(part, nullptr) << step.what;
                fdisk::FDISK_ITEM_INFO info;
                ASSERT_EQ(Request(part, FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info), 0u);
                fdisk::FDISK_DYN_PART_INFO p;
                memcpy(&p, info.Bytes, sizeof p);
                EXPECT_EQ(p.RetainedSlot, 1u) << step.what;
                ASSERT_EQ(Request(part->GetFirstChild(), FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info), 0u);
                fdisk::FDISK_DYN_DISK_INFO d;
                memcpy(&d, info.Bytes, sizeof d);
                EXPECT_EQ(d.HasRetained, 1u);
                EXPECT_TRUE(lib.host.log.Contains("looks like retained"));
            }
            fdisk::IFDiskItem* volume = Find(lib, FDISK_ITEM_DYN_VOLUME, step.volume);
            ASSERT_NE(volume, nullptr) << step.what;
            const u64 in[2] = {0, step.length * 512};
            u64 out[2] = {};
            ASSERT_EQ(Request(volume, step.code, in, sizeof in, out, sizeof out), 0u) << step.what;
            EXPECT_TRUE(lib.host.log.Contains("has been retained successfully")) << step.what;
        }
        std::vector<std::pair<u64, u64>> entries;
        std::string text;
        for (const auto& e : fdisktest::SfdiskDump(images[0], &text)) {
            EXPECT_EQ(e.type, 0x42u) << text;
            entries.push_back({e.start, e.size});
        }
        EXPECT_EQ(entries, step.entries) << step.what << "\n" << text;
        // The database still reads, with the change.
        auto volumes = Volumes(images);
        if (std::string(step.what) == "resize") {
            EXPECT_EQ(volumes["Volume1"], "1024 Disk1-01:0:1024");
        }
        if (std::string(step.what) == "delete") {
            EXPECT_EQ(volumes.count("Volume1"), 0u);
        }
    }
}

}  // namespace

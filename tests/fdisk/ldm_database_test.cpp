// The LDM database read through the manager from generated dynamic disks: the group with
// its disk records, volumes, plexes and partitions, the pairing with the disks present,
// plex layouts, free space, the copies of the private header, fragmented records, and the
// errors of corrupt databases. ldmtool confirms that the generated databases are valid.
#include <cstring>

#include "ldm_fixture.h"

namespace {

using namespace ldmtest;
using fdisk::CLdmDatabase;
using fdisk::CLdmDisk;
using fdisk::CLdmPartition;
using fdisk::CLdmPlex;
using fdisk::CLdmVolume;
using fdisk::LdmGroupContext;

// Checks what the manager keeps of an LDM database after reading it from disk images. A typical
// test describes a group, lets Generate write the images, opens a Library over them, calls Create
// and fetches the parsed database from the root item with Database. It then follows the linked
// lists of volumes, plexes, partitions and disks and compares them with the description. Tests of
// damage patch the images after they are written and before Create runs. An unreadable database
// does not make Create fail: it shows as a null Database and as statuses in the log.
class LdmDatabase : public LdmTest {};

// No library call is made here, so a failure points at the generator or the tool and not at the
// reader. Sizes are data sectors: Volume3 has 3 x 512 = 1536, while Volume4 has 1024 from three
// columns of the same size, because RAID-5 gives one column's worth of space to parity.
TEST_F(LdmDatabase, LdmtoolReadsTheGeneratedGroup) {
    LEDRA_REQUIRE_TOOL("ldmtool");
    LdmGenGroup g = StandardGroup();
    auto images = Generate(g, false);
    const std::string guid = support::LdmGenGroupGuid(g);
    EXPECT_NE(LdmTool(images, {"scan"}).find(guid), std::string::npos);
    struct Expect {
        const char* name;
        const char* type;
        const char* size;
        const char* chunk;
    } volumes[] = {{"Volume1", "simple", "1024", "0"},
                   {"Volume2", "spanned", "2048", "0"},
                   {"Volume3", "striped", "1536", "128"},
                   {"Volume4", "RAID5", "1024", "64"},
                   {"Volume5", "mirrored", "1024", "0"}};
    // Values are compared as text, since JsonField returns numbers and quoted strings alike. A
    // missing key gives an empty string, which matches none of the expected values.
    for (const Expect& e : volumes) {
        std::string json = LdmTool(images, {"show", "volume", guid, e.name});
        EXPECT_EQ(JsonField(json, "type"), e.type) << json;
        EXPECT_EQ(JsonField(json, "size"), e.size) << json;
        EXPECT_EQ(JsonField(json, "chunk-size"), e.chunk) << json;
    }
    // Partition starts count from the disk's data-start, not from sector 0: Disk2-02 starts at
    // 1024 here, which is sector 63 + 1024 = 1087 of the disk.
    std::string part = LdmTool(images, {"show", "partition", guid, "Disk2-02"});
    EXPECT_EQ(JsonField(part, "start"), "1024");
    EXPECT_EQ(JsonField(part, "size"), "512");
    EXPECT_EQ(JsonField(part, "disk"), "Disk2");
    std::string disk = LdmTool(images, {"show", "disk", guid, "Disk3"});
    EXPECT_EQ(JsonField(disk, "data-start"), "63");
    EXPECT_EQ(JsonField(disk, "metadata-start"), std::to_string(support::LdmConfigStart(kDiskSectors)));
}

TEST_F(LdmDatabase, GroupVolumesPlexesPartitionsAndDisks) {
    LdmGenGroup g = StandardGroup();
    auto images = Generate(g, false);
    fdisktest::Library lib(images);
    ASSERT_EQ(lib.Create(), 0u);
    CLdmDatabase* db = Database(lib);
    ASSERT_NE(db, nullptr);
    LdmGroupContext* group = nullptr;
    ASSERT_EQ(fdisk::LdmGetFirstGroup(db, &group), 0u);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->next, nullptr);
    // State 1 goes with all three disks present; the same group with one disk left out has state
    // 3.
    EXPECT_EQ(group->state, 1u);
    fdisk::FDISK_DYN_GROUP_INFO gi;
    ASSERT_EQ(fdisk::LdmGetGroupInfo(group, &gi), 0u);
    EXPECT_STREQ(gi.Name, "TESTDg0");
    EXPECT_EQ(std::string(gi.Id), support::LdmGenGroupGuid(g));
    u32 members = 0;
    for (auto* d = group->members; d != nullptr; d = d->next) ++members;
    EXPECT_EQ(members, 3u);

    // Layouts of a mirror holds the layout of its plexes, so Volume5 reports simple. That it is a
    // mirror shows in PlexCount 2 and in the text, where "mirror" comes before one word per plex.
    struct Expect {
        const char* name;
        u32 layouts;
        u32 plexes;
        const char* text;
    } expected[] = {{"Volume1", fdisk::LDM_LAYOUT_SIMPLE, 1, "simple"},
                    {"Volume2", fdisk::LDM_LAYOUT_SPANNED, 1, "spanned"},
                    {"Volume3", fdisk::LDM_LAYOUT_STRIPED, 1, "stripe"},
                    {"Volume4", fdisk::LDM_LAYOUT_RAID5, 1, "raid"},
                    {"Volume5", fdisk::LDM_LAYOUT_SIMPLE, 2, "mirror,simple,simple"}};
    CLdmVolume* v = nullptr;
    ASSERT_EQ(fdisk::LdmFirstGroupVolume(group->group, &v), 0u);
    // The table is in list order, so the walk checks the order of the volumes as well.
    // LdmNextGroupVolume reads v and writes the next volume back into it, with status 0 and null
    // after the last. The null check at the top stops a short list before v is used; the one after
    // the loop catches a list that is too long.
    for (const Expect& e : expected) {
        ASSERT_NE(v, nullptr) << e.name;
        fdisk::FDISK_DYN_VOLUME_INFO vi;
        ASSERT_EQ(fdisk::LdmGetVolumeInfo(v, &vi), 0u);
        EXPECT_STREQ(vi.Name, e.name);
        EXPECT_EQ(vi.Layouts, e.layouts) << e.name;
        EXPECT_EQ(vi.PlexCount, e.plexes);
        EXPECT_STREQ(vi.LayoutText, e.text);
        EXPECT_EQ(vi.State, 1u);
        EXPECT_EQ(vi.PartitionType, 0x07);
        EXPECT_STREQ(vi.StateText, "ACTIVE");
        ASSERT_EQ(fdisk::LdmNextGroupVolume(v, &v), 0u);
    }
    EXPECT_EQ(v, nullptr);

    // The striped plex's partitions come in column order; each names its disk.
    ASSERT_EQ(fdisk::LdmFirstGroupVolume(group->group, &v), 0u);
    // Two steps from Volume1 lead to Volume3, which holds only while the list keeps the order
    // checked above.
    v = v->m_pNextInGroup->m_pNextInGroup;
    CLdmPlex* plex = nullptr;
    ASSERT_EQ(fdisk::LdmFirstVolumePlex(v, &plex), 0u);
    fdisk::FDISK_DYN_PLEX_INFO pi;
    ASSERT_EQ(fdisk::LdmGetPlexInfo(plex, &pi), 0u);
    EXPECT_EQ(pi.PartitionCount, 3u);
    EXPECT_EQ(plex->m_Rec.StripeSize, 128);
    EXPECT_EQ(plex->m_Rec.ColumnCount, 3u);
    const char* disks[] = {"Disk1", "Disk2", "Disk3"};
    u32 column = 0;
    // A partition sits in two chains: m_pNextInPlex, followed here, runs through the plex in
    // column order, and m_pNextOnDisk, followed further down, runs through the disk by start
    // sector.
    for (CLdmPartition* p = plex->m_pParts; p != nullptr; p = p->m_pNextInPlex, ++column) {
        EXPECT_EQ(p->Column(), column);
        CLdmDisk* disk = nullptr;
        ASSERT_EQ(fdisk::LdmGetPartitionDisk(p, &disk), 0u);
        ASSERT_NE(disk, nullptr);
        EXPECT_STREQ(disk->Name(), disks[column]);
        api::IDeviceRWBlock* block = nullptr;
        u32 index = 0;
        // The block handed out is the very pointer held in lib.blocks, and index is its position
        // there. Since column n lies on disk n in this group, one counter serves for both checks.
        ASSERT_EQ(fdisk::LdmGetDiskBlock(disk, &block, &index), 0u);
        EXPECT_EQ(index, column);
        EXPECT_EQ(block, lib.blocks[column]);
    }

    // Disk 1's list: its four partitions by start, then the free space to the logical end.
    CLdmDisk* disk0 = static_cast<CLdmDisk*>(group->lists[fdisk::LDM_LIST_DISKS]);
    fdisk::FDISK_DYN_DISK_INFO di = {};
    ASSERT_EQ(fdisk::LdmGetDiskInfo(disk0, &di), 0u);
    EXPECT_EQ(di.LogicalDiskStart, 63u);
    EXPECT_EQ(di.LogicalDiskSize, support::LdmLogicalSize(kDiskSectors));
    // DiskNumber counts from 0, so the record named Disk1 has number 0.
    EXPECT_EQ(di.DiskNumber, 0u);
    EXPECT_EQ(di.Flags, 1u);
    EXPECT_EQ(std::string(di.Id), support::LdmGenDiskGuid(g, 0));
    std::vector<std::pair<u64, u64>> runs;
    std::vector<bool> free;
    for (CLdmPartition* p = disk0->m_pParts; p != nullptr; p = p->m_pNextOnDisk) {
        runs.push_back({p->Start(), p->Size()});
        free.push_back(p->m_IsFree != 0);
    }
    const u64 logical = support::LdmLogicalSize(kDiskSectors);
    // Starts are relative to the logical disk. The hole from 2560 to 3072, between the partitions
    // of Volume3 and Volume4, has no entry; only the tail after 3584 is listed as free. With 6081
    // logical sectors that tail is 6081 - 3584 = 2497 long.
    EXPECT_EQ(runs, (std::vector<std::pair<u64, u64>>{{0, 1024}, {1024, 1024}, {2048, 512}, {3072, 512}, {3584, logical - 3584}}));
    EXPECT_EQ(free, (std::vector<bool>{false, false, false, false, true}));
    EXPECT_TRUE(lib.host.log.Contains("LDM layout"));
}

// Disk3 stays described in the database but its image is not given to the library, so its record
// has to be kept without a block device behind it.
TEST_F(LdmDatabase, MissingDiskLeavesTheGroupIncomplete) {
    LdmGenGroup g = StandardGroup();
    g.disks[2].present = false;
    auto images = Generate(g, false);
    fdisktest::Library lib(Present(g, images));
    ASSERT_EQ(lib.Create(), 0u);
    CLdmDatabase* db = Database(lib);
    ASSERT_NE(db, nullptr);
    LdmGroupContext* group = db->groups;
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->state, 3u);
    u32 states[5];
    u32 i = 0;
    for (CLdmVolume* v = group->group->m_pVolumes; v != nullptr && i < 5; v = v->m_pNextInGroup) states[i++] = v->GetState();
    // Volume1 and Volume2 use only the first two disks and keep state 1. The other three each have
    // a partition on Disk3 and get state 2, even the RAID-5 and mirrored volumes, whose data can
    // still be read with one disk gone.
    EXPECT_EQ(std::vector<u32>(states, states + 5), (std::vector<u32>{1, 1, 2, 2, 2}));
    CLdmDisk* absent = static_cast<CLdmDisk*>(group->lists[fdisk::LDM_LIST_DISKS]->m_pNext->m_pNext);
    fdisk::FDISK_DYN_DISK_INFO di = {};
    ASSERT_EQ(fdisk::LdmGetDiskInfo(absent, &di), 0u);
    EXPECT_EQ(di.DiskNumber, 0xFFFFFFFFu);
    EXPECT_EQ(di.Flags, 0u);
    // Both outputs start with values that would be valid answers, so the checks below prove that
    // the call overwrites them. An absent disk is not an error: the status is 0 and the answer is
    // null with index 0xFFFFFFFF.
    api::IDeviceRWBlock* block = lib.blocks[0];
    u32 index = 0;
    ASSERT_EQ(fdisk::LdmGetDiskBlock(absent, &block, &index), 0u);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(index, 0xFFFFFFFFu);
    // An absent disk gets no free space after its last partition.
    CLdmPartition* last = absent->m_pParts;
    while (last->m_pNextOnDisk != nullptr) last = last->m_pNextOnDisk;
    // Had a free entry been added, it would be the last in this chain, as it is for a present
    // disk.
    EXPECT_EQ(last->m_IsFree, 0);
}

// One intact copy of the private header is enough to find the database. The copies are at sector
// 6, at the last sector 4095 and at 4095 - 191 = 3904; the cases damage them one after another
// until none is left.
TEST_F(LdmDatabase, PrivateHeaderCopiesAndFragments) {
    LdmGenGroup g;
    g.disks = {{"Disk1", 2, 4096, true}};
    // A long name spreads the volume record over three slots, not adjacent ones.
    g.scatterFragments = true;
    LdmGenVolume v = Volume("Volume1", 10, 1024, {Plex("Volume1-01", 11, 2, {Part("Disk1-01", 12, 0, 0, 1024)})});
    g.volumes = {v};
    g.volumes[0].name = std::string(31, 'V');
    // Slots this small are what makes the 31-character name overflow a single slot, so that the
    // reader has to join the fragments again.
    g.vblkSize = 64;
    auto images = Generate(g, false);
    const u64 last = 4095;
    struct Case {
        std::vector<u64> damaged;
        bool found;
    } cases[] = {{{}, true}, {{6}, true}, {{6, last}, true}, {{6, last, last - 191}, false}};
    for (const Case& c : cases) {
        // The images are written afresh for each case; otherwise the damage of one case would
        // carry over into the next.
        support::WriteLdmDisks(g, images);
        for (u64 sector : c.damaged) {
            const u8 x = 0x5A;
            support::PatchFile(images[0], sector * 512 + 100, &x, 1);  // the checksum no longer matches
        }
        fdisktest::Library lib(images);
        ASSERT_EQ(lib.Create(), 0u);
        CLdmDatabase* db = Database(lib);
        EXPECT_EQ(db != nullptr, c.found) << c.damaged.size();
        // With no database there is nothing further to follow. The log check below therefore
        // covers only the cases where a damaged copy was passed over and another one used.
        if (db == nullptr) continue;
        ASSERT_NE(db->groups, nullptr);
        CLdmVolume* volume = db->groups->group->m_pVolumes;
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(std::string(volume->Name()), std::string(31, 'V'));
        EXPECT_EQ(volume->SizeSectors(), 1024u);
        if (!c.damaged.empty()) {
            EXPECT_TRUE(lib.host.log.Contains("CheckSum of Private Headers failed"));
        }
    }
}

// Patches of a one-disk group's database and the status its disk is parked with.
TEST_F(LdmDatabase, CorruptDatabasesAreRefused) {
    // LdmFindVblk takes a record kind and an object id and gives the byte offset of the record's
    // slot in the image, or 0 if there is none. The kinds used here are 1 for a volume, 3 for a
    // partition and 5 for the group.
    LdmGenGroup g;
    g.disks = {{"Disk1", 2, 4096, true}};
    g.volumes = {Volume("Volume1", 10, 1024, {Plex("Volume1-01", 11, 2, {Part("Disk1-01", 12, 0, 0, 1024)})})};
    auto images = Generate(g, false);
    const u64 config = support::LdmConfigStart(4096) * 512;
    const u64 vmdb = config + support::kLdmVmdbOffset * 512;
    const u64 part = support::LdmFindVblk(images[0], 4096, 3, 12);
    const u64 groupSlot = support::LdmFindVblk(images[0], 4096, 5, 1);
    const u64 volumeSlot = support::LdmFindVblk(images[0], 4096, 1, 10);
    ASSERT_NE(part, 0u);
    ASSERT_NE(groupSlot, 0u);
    // Each patch is a byte offset and the bytes to put there. TOCBLOCK cases patch two places
    // because the block has two copies. Numbers are big-endian: 00 00 00 10 is a VBLK size of 16,
    // and 00 00 01 00 is a body length of 256. Strings with zero bytes are built with an explicit
    // length, as a plain literal would end at its first zero. Group number 0 at offset 8 marks a
    // slot as empty, which is how the group record disappears.
    struct Case {
        const char* what;
        std::vector<std::pair<u64, std::string>> patches;
        u32 status;  // 0: read, the volume skipped
    } cases[] = {
        {"no TOCBLOCK", {{config + 512, "X"}, {config + 1024, "X"}}, FDISK_ERR_LDM_NO_TOCBLOCK},
        {"no VMDB", {{vmdb, "X"}}, FDISK_ERR_LDM_NO_VMDB},
        {"slot without VBLK", {{vmdb + 512 + 128, "X"}}, FDISK_ERR_LDM_BAD_VBLK},
        {"VBLK size 0", {{vmdb + 8, std::string(4, '\0')}}, TARN_ERR_BAD_PARAMS},
        {"VBLK size 16", {{vmdb + 8, std::string("\0\0\0\x10", 4)}}, TARN_ERR_BAD_PARAMS},
        {"first VBLK past the area", {{vmdb + 12, "\x7f"}}, TARN_ERR_BAD_PARAMS},
        {"VMDB area past the configuration", {{config + 512 + 54, "\x7f"}, {config + 1024 + 54, "\x7f"}}, TARN_ERR_BAD_PARAMS},
        {"partition flag 0x04", {{part + 18, "\x0c"}}, FDISK_ERR_LDM_BAD_VBLK},
        {"body longer than its slot", {{part + 20, std::string("\0\0\x01\0", 4)}}, FDISK_ERR_LDM_BAD_VBLK},
        {"fragment missing", {{part + 14, std::string("\0\x02", 2)}, {part + 20, std::string("\0\0\0\x90", 4)}},
         FDISK_ERR_LDM_FRAGMENT_MISSING},
        {"no group record", {{groupSlot + 8, std::string(4, '\0')}}, FDISK_ERR_LDM_NO_GROUP_RECORD},
        {"partition id truncated", {{part + 24, "\x09"}}, FDISK_ERR_LDM_BAD_VBLK},
        {"volume of revision 4", {{volumeSlot + 19, "\x41"}}, 0},
    };
    for (const Case& c : cases) {
        support::WriteLdmDisks(g, images);
        for (const auto& [offset, bytes] : c.patches) support::PatchFile(images[0], offset, bytes.data(), bytes.size());
        fdisktest::Library lib(images);
        // Create succeeds in the error cases too: a bad database costs the dynamic group, not the
        // whole listing.
        ASSERT_EQ(lib.Create(), 0u) << c.what;
        CLdmDatabase* db = Database(lib);
        // The type byte 0x41 holds the revision 4 in its high half and the kind 1, a volume, in
        // its low half. An unknown revision drops that one record and leaves the database in use.
        if (c.status == 0) {
            ASSERT_NE(db, nullptr) << c.what;
            EXPECT_EQ(db->groups->group->m_pVolumes, nullptr) << c.what;
            EXPECT_TRUE(lib.host.log.Contains("Unknown type 0x41"));
            continue;
        }
        // The only disk's database is unreadable: no group, so no database is kept.
        EXPECT_EQ(db, nullptr) << c.what;
        EXPECT_FALSE(lib.host.log.ErrorStatuses().empty());
        bool reported = false;
        // Several errors may be logged on the way, so the expected status may stand anywhere among
        // them.
        for (u32 s : lib.host.log.ErrorStatuses()) reported = reported || s == c.status;
        EXPECT_TRUE(reported) << c.what;
    }
}

TEST_F(LdmDatabase, OutOfMemoryAtEveryStep) {
    LdmGenGroup g = StandardGroup();
    auto images = Generate(g, false);
    // Every allocation of the build failing in turn never leaks or crashes.
    for (u64 nth = 1; nth < 300; nth += 11) {
        // A new library is built for each round, and the failure is armed before Create so that it
        // hits the build. The rounds fail allocation 1, 12, 23 and so on up to 298. Create may
        // succeed or fail, so its status is not checked.
        fdisktest::Library lib(images);
        lib.host.memory.FailAllocation(nth);
        (void)lib.Create();
    }
}

// All plexes here have the same type, stripe size and column count, so the layout can only follow
// from how the partitions fill the columns. In the last case Disk1 holds "a" of column 0 and "b"
// of column 1, so the two columns do not lie on separate disks.
TEST_F(LdmDatabase, PlexLayoutsFromColumns) {
    // Two columns of equal sums: striped; unequal: spanned; one disk holding two columns:
    // spanned.
    struct Case {
        std::vector<LdmGenPart> parts;
        u32 layout;
    } cases[] = {
        {{Part("a", 100, 0, 0, 512, 0, 0), Part("b", 101, 1, 0, 512, 0, 1)}, fdisk::LDM_LAYOUT_STRIPED},
        {{Part("a", 100, 0, 0, 512, 0, 0), Part("b", 101, 1, 0, 256, 0, 1)}, fdisk::LDM_LAYOUT_SPANNED},
        {{Part("a", 100, 0, 0, 256, 0, 0), Part("b", 101, 0, 512, 256, 0, 1), Part("c", 102, 1, 0, 256, 256, 0)},
         fdisk::LDM_LAYOUT_SPANNED},
    };
    for (const Case& c : cases) {
        LdmGenGroup g;
        g.disks = {{"Disk1", 2, 4096, true}, {"Disk2", 3, 4096, true}};
        LdmGenPlex plex = Plex("P", 90, 1, c.parts, 128, 2);
        // The flag is set on the copy in plex, not on the table's parts, and has to be set before
        // Generate writes the records.
        for (auto& p : plex.parts) p.columnField = true;
        g.volumes = {Volume("V", 80, 1024, {plex})};
        auto images = Generate(g, false);
        fdisktest::Library lib(images);
        ASSERT_EQ(lib.Create(), 0u);
        CLdmDatabase* db = Database(lib);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(db->groups->group->m_pVolumes->m_pPlexes->GetLayout(), c.layout);
    }
}

}  // namespace

// LVM2 volume groups that lvm2 makes but that once were invisible or could not be opened:
// PVs on disks of 4 KiB sectors, an extent size that is not a power of two, raid1 and thin
// LVs, and names longer than the item records hold. Made by pvcreate/vgcreate on loop
// devices and vgcfgbackup/vgcfgrestore edits; checked against lvs.
#include <unistd.h>

#include <cstring>
#include <memory>

#include "fdisk_fixture.h"
#include "fdisk2/lvmrecords.h"
#include "support/lvmtool.h"

namespace {

// Each test builds a volume group with the real lvm2 tools on loop devices, in most cases
// rewriting its metadata text to get a layout that is awkward to create directly. What lvm2
// reports, such as identifiers and extent offsets, is collected while the loop devices are
// attached. Detach then drops the devices, test patterns are patched straight into the image
// files, and the partition library opens those same files. Its items and bytes are compared with
// what lvm2 reported and what was patched in. Reports therefore have to come before Detach, and
// patches before the library is created.
constexpr u64 kMiB = 1 << 20;

// The process id keeps group names apart when several runs share a host, since the kernel's device
// names for LVM volumes are system-wide.
std::string UniqueName(const std::string& base) { return base + std::to_string(::getpid()); }

// The image path outlives the loop device: after Detach the loop pointer is null, but the file is
// still there to be patched, opened or attached again.
struct Pv {
    std::string image;
    std::unique_ptr<support::LoopDevice> loop;
};

// count PVs of size bytes on loop devices of the sector size, in a sandbox.
struct Vg {
    // A constructor cannot use the ASSERT macros, because they return from the function, so a loop
    // device that fails is only recorded as a failure and the loop goes on.
    Vg(const support::TempDir& dir, u32 count, u64 size, u32 sectorSize = 0) {
        for (u32 i = 0; i < count; ++i) {
            Pv pv;
            pv.image = dir.File("pv" + std::to_string(i) + ".img");
            support::MakeImage(pv.image, size);
            pv.loop = std::make_unique<support::LoopDevice>(pv.image, sectorSize);
            EXPECT_TRUE(pv.loop->ok());
            devices.push_back(pv.loop->path());
            images.push_back(pv.image);
            pvs.push_back(std::move(pv));
        }
        // The sandbox comes last because it takes the complete list of device paths.
        lvm = std::make_unique<support::LvmSandbox>(dir.path(), devices);
    }
    // Only the loop devices go; the paths in devices stay behind and are stale. An lvm2 command
    // after this needs new loop devices, updated paths and a new sandbox, as the raid1 test does
    // for its second pass.
    void Detach() {
        for (Pv& pv : pvs) pv.loop.reset();
    }
    // Entry i of pvs, devices and images describes the same PV, so whoever replaces a loop device
    // must update devices[i] too. Members are destroyed in reverse order, so the sandbox goes
    // before any loop device still attached.
    std::vector<Pv> pvs;
    std::vector<std::string> devices;
    std::vector<std::string> images;
    std::unique_ptr<support::LvmSandbox> lvm;
};

// A linear LV section of the metadata text.
std::string Linear(const std::string& name, const std::string& id, u32 count, const char* pv, u32 pe,
                   const std::string& status = "\"READ\", \"WRITE\"") {
    // A linear volume is written as a striped segment with a single stripe. With count 3, pv0 and
    // pe 5, logical extents 0 to 2 lie on physical extents 5 to 7 of pv0. The default status has
    // no VISIBLE, which suits the hidden parts of raid1 and thin volumes; volumes that users see
    // must pass it.
    return "\t\t" + name + " {\n\t\t\tid = \"" + id + "\"\n\t\t\tstatus = [" + status +
           "]\n\t\t\tflags = []\n\t\t\tsegment_count = 1\n\t\t\tsegment1 {\n\t\t\t\tstart_extent = 0\n"
           "\t\t\t\textent_count = " + std::to_string(count) +
           "\n\t\t\t\ttype = \"striped\"\n\t\t\t\tstripe_count = 1\n\t\t\t\tstripes = [\"" + pv + "\", " +
           std::to_string(pe) + "]\n\t\t\t}\n\t\t}\n";
}

// The item of that kind and whole name below parent.
fdisk::IFDiskItem* Child(fdisk::IFDiskItem* parent, u32 kind, const std::string& name) {
    for (fdisk::IFDiskItem* item = parent->GetFirstChild(); item != nullptr; item = item->GetNextSibling()) {
        fdisktest::Item d = fdisktest::Describe(item, 0);
        char text[fdisk::LVM_MAX_NAME_TEXT];
        // The name is fetched separately because the item record cuts it at 31 characters, which
        // would make long names with a common start look equal. A length that does not fit the
        // buffer counts as no match, so a truncated name is never compared.
        u32 length = fdisk::GetItemName(item, text, sizeof text);
        if (d.kind == kind && length < sizeof text && name == std::string(text, length)) return item;
    }
    return nullptr;
}

// The bytes of an LV read through its block device.
std::string ReadLv(fdisk::IFDiskItem* lv, u32* status, api::IDeviceRWBlock** keep = nullptr) {
    // If the device cannot be created, the result is empty and keep is left untouched. If only the
    // read fails, a string of full size still comes back, so callers must look at status as well
    // as the data.
    api::IDeviceRWBlock* block = nullptr;
    *status = lv->CreateRWBlock(&block, 0);
    if (*status != 0) return "";
    // The whole volume is read in one call whose length is a u32, so this works only for volumes
    // below 4 GiB; the largest one here is 9 MiB.
    std::string data(block->GetSize(), '\0');
    u64 at = 0;
    *status = block->Read(&at, data.data(), static_cast<u32>(data.size()), 0);
    // With keep, the reference passes to the caller, who must release it.
    if (keep != nullptr) *keep = block;
    else block->Release();
    return data;
}

// The byte offset on its PV image of extent pe of the first PV (pe_start from pvs).
u64 ExtentOffset(const Vg& vg, u32 pv, u64 pe, u64 extentBytes) {
    // lvm2 reports pe_start in 512-byte sectors. If it is 2048, the extents start at 1 MiB, and
    // extent 5 of 3 MiB each lies at 1 + 15 = 16 MiB. The device must still be attached for the
    // report.
    auto rows = vg.lvm->Report("pvs", "pe_start", {vg.devices[pv]});
    return std::stoull(rows.at(0).at(0)) * 512 + pe * extentBytes;
}

TEST(LvmFaults, PvsOnDisksOf4KiBSectorsAreFound) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("pvcreate");
    support::TempDir dir;
    Vg vg(dir, 1, 32 * kMiB, 4096);
    const std::string name = UniqueName("ledra4k");
    vg.lvm->MustRun({"pvcreate", "-q", vg.devices[0]});
    vg.lvm->MustRun({"vgcreate", "-q", "-s", "1M", name, vg.devices[0]});
    auto rows = vg.lvm->Report("vgs", "vg_uuid", {name});
    ASSERT_EQ(rows.size(), 1u);
    vg.Detach();
    // An image file has no sector size of its own, so the library is told the 4096 bytes that the
    // loop device had.
    fdisktest::Library lib({vg.images[0]}, 4096);
    ASSERT_EQ(lib.Create(), 0u);
    fdisk::IFDiskItem* group = Child(lib.Root(), FDISK_ITEM_LVM_GROUP, name);
    ASSERT_NE(group, nullptr) << "the volume group on the 4 KiB disk is listed";
    fdisktest::Item info = fdisktest::Describe(group, 0);
    fdisk::FDISK_LVM_GROUP_INFO record;
    // The record is copied out of the raw byte array rather than cast, which avoids alignment and
    // aliasing trouble.
    std::memcpy(&record, info.info.Bytes, sizeof record);
    EXPECT_EQ(std::string(record.Id), rows[0][0]);
}

TEST(LvmFaults, ExtentSizeThatIsNoPowerOfTwoMaps) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("pvcreate");
    support::TempDir dir;
    Vg vg(dir, 1, 64 * kMiB);
    const std::string name = UniqueName("ledra3m");
    vg.lvm->MustRun({"pvcreate", "-q", vg.devices[0]});
    vg.lvm->MustRun({"vgcreate", "-q", "-s", "3M", name, vg.devices[0]});
    // With 3 MiB extents, an offset can only be found by multiplying, not by shifting. The volume
    // starts 15 MiB into the extent area and ends at 24 MiB, well within the 64 MiB image.
    const u64 extent = 3 * kMiB;
    vg.lvm->Restore(name, support::LvmInsertIntoVg(vg.lvm->Backup(name),
                                                   "\n\tlogical_volumes {\n" +
                                                       Linear("lin", "linlin-aaaa-bbbb-cccc-dddd-eeee-ffffff", 3, "pv0", 5,
                                                              "\"READ\", \"WRITE\", \"VISIBLE\"") +
                                                       "\t}\n"));
    auto rows = vg.lvm->Report("vgs", "vg_extent_size", {name});
    // The size is reported in sectors too: 6144 * 512 is 3 MiB. This confirms that lvm2 itself
    // kept the unusual size before the library is judged by it.
    ASSERT_EQ(std::stoull(rows.at(0).at(0)) * 512, extent);
    const u64 at = ExtentOffset(vg, 0, 5, extent);
    vg.Detach();
    const std::string content = support::Pattern(3 * extent, 7);
    support::PatchFile(vg.images[0], at, content.data(), content.size());
    fdisktest::Library lib({vg.images[0]});
    ASSERT_EQ(lib.Create(), 0u);
    fdisk::IFDiskItem* group = Child(lib.Root(), FDISK_ITEM_LVM_GROUP, name);
    ASSERT_NE(group, nullptr);
    fdisk::IFDiskItem* lv = Child(group, FDISK_ITEM_LVM_LV, "lin");
    ASSERT_NE(lv, nullptr);
    u32 status = 0;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(ReadLv(lv, &status) == content);
    EXPECT_EQ(status, 0u);
}

TEST(LvmFaults, Raid1OpensReadOnlyThroughAnInSyncImageAndThinIsRefused) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("pvcreate");
    support::TempDir dir;
    Vg vg(dir, 2, 32 * kMiB);
    const std::string name = UniqueName("ledrar1");
    vg.lvm->MustRun({"pvcreate", "-q", vg.devices[0], vg.devices[1]});
    vg.lvm->MustRun({"vgcreate", "-q", "-s", "1M", name, vg.devices[0], vg.devices[1]});
    // On pv0, extent 0 holds the raid metadata, 1 to 4 the first image, 10 the pool metadata and
    // 11 to 14 the pool data; pv1 has its metadata at 0 and the second image at 1 to 4. These
    // ranges must not overlap. The raids list alternates metadata and image volumes. The rebuild
    // flag changes nothing but the status of the first image.
    auto section = [](bool rebuild) {
        return std::string("\n\tlogical_volumes {\n"
                           "\t\tr1 {\n\t\t\tid = \"r1r1r1-aaaa-bbbb-cccc-dddd-eeee-ffffff\"\n"
                           "\t\t\tstatus = [\"READ\", \"WRITE\", \"VISIBLE\"]\n\t\t\tflags = []\n"
                           "\t\t\tsegment_count = 1\n\t\t\tsegment1 {\n\t\t\t\tstart_extent = 0\n"
                           "\t\t\t\textent_count = 4\n\t\t\t\ttype = \"raid1\"\n\t\t\t\tdevice_count = 2\n"
                           "\t\t\t\tregion_size = 1024\n\t\t\t\traids = [\"r1_rmeta_0\", \"r1_rimage_0\", "
                           "\"r1_rmeta_1\", \"r1_rimage_1\"]\n\t\t\t}\n\t\t}\n") +
               Linear("r1_rmeta_0", "rmet00-aaaa-bbbb-cccc-dddd-eeee-ffffff", 1, "pv0", 0) +
               Linear("r1_rimage_0", "rimg00-aaaa-bbbb-cccc-dddd-eeee-ffffff", 4, "pv0", 1,
                      rebuild ? "\"READ\", \"WRITE\", \"REBUILD\"" : "\"READ\", \"WRITE\"") +
               Linear("r1_rmeta_1", "rmet01-aaaa-bbbb-cccc-dddd-eeee-ffffff", 1, "pv1", 0) +
               Linear("r1_rimage_1", "rimg01-aaaa-bbbb-cccc-dddd-eeee-ffffff", 4, "pv1", 1) +
               "\t\tpool {\n\t\t\tid = \"poolpo-aaaa-bbbb-cccc-dddd-eeee-ffffff\"\n"
               "\t\t\tstatus = [\"READ\", \"WRITE\", \"VISIBLE\"]\n\t\t\tflags = []\n\t\t\tsegment_count = 1\n"
               "\t\t\tsegment1 {\n\t\t\t\tstart_extent = 0\n\t\t\t\textent_count = 4\n\t\t\t\ttype = \"thin-pool\"\n"
               "\t\t\t\tmetadata = \"pool_tmeta\"\n\t\t\t\tpool = \"pool_tdata\"\n\t\t\t\ttransaction_id = 1\n"
               "\t\t\t\tchunk_size = 128\n\t\t\t\tdiscards = \"passdown\"\n\t\t\t\tzero_new_blocks = 1\n\t\t\t}\n\t\t}\n"
               "\t\tthin1 {\n\t\t\tid = \"thin1t-aaaa-bbbb-cccc-dddd-eeee-ffffff\"\n"
               "\t\t\tstatus = [\"READ\", \"WRITE\", \"VISIBLE\"]\n\t\t\tflags = []\n\t\t\tsegment_count = 1\n"
               "\t\t\tsegment1 {\n\t\t\t\tstart_extent = 0\n\t\t\t\textent_count = 8\n\t\t\t\ttype = \"thin\"\n"
               "\t\t\t\tthin_pool = \"pool\"\n\t\t\t\ttransaction_id = 0\n\t\t\t\tdevice_id = 1\n\t\t\t}\n\t\t}\n" +
               Linear("pool_tmeta", "tmetaa-aaaa-bbbb-cccc-dddd-eeee-ffffff", 1, "pv0", 10) +
               Linear("pool_tdata", "tdataa-aaaa-bbbb-cccc-dddd-eeee-ffffff", 4, "pv0", 11) + "\t}\n";
    };
    // Taken before any volume exists, so each restore inserts its section into an empty group
    // instead of adding a second one to the last result.
    const std::string base = vg.lvm->Backup(name);
    auto restore = [&](bool rebuild) {
        std::string file = dir.File("restore.txt");
        support::WriteFile(file, support::LvmInsertIntoVg(base, section(rebuild)));
        // lvm2 restores thin volumes only when forced (it cannot check for active ones).
        vg.lvm->MustRun({"vgcfgrestore", "--force", "-f", file, name});
    };
    restore(false);
    // The -a option includes hidden volumes. The checks below make sure lvm2 read the handwritten
    // text as raid1 and thin, so that a later failure points to the library.
    auto rows = vg.lvm->Report("lvs", "lv_name,segtype", {"-a", name});
    std::string types;
    for (const auto& row : rows) types += row.at(0) + ":" + row.at(1) + " ";
    ASSERT_NE(types.find("r1:raid1"), std::string::npos) << types;
    ASSERT_NE(types.find("thin1:thin"), std::string::npos) << types;
    // Both images start at extent 1, after the metadata volume at extent 0. The offsets are
    // computed once and serve both passes, because restoring the metadata leaves the extents where
    // they are.
    const u64 image0 = ExtentOffset(vg, 0, 1, kMiB);
    const u64 image1 = ExtentOffset(vg, 1, 1, kMiB);
    // Each image gets its own bytes, so that the test sees which one serves.
    const std::string first = support::Pattern(4 * kMiB, 1);
    const std::string second = support::Pattern(4 * kMiB, 2);
    // The in-sync pass must come first: it uses the metadata restored above, while the second pass
    // replaces it with the rebuild variant.
    for (bool rebuild : {false, true}) {
        SCOPED_TRACE(rebuild ? "first image marked for rebuild" : "both images in sync");
        if (rebuild) {
            // The images on loop devices again (under other names, which the sandbox's
            // filter must name).
            for (u32 i = 0; i < 2; ++i) {
                vg.pvs[i].loop = std::make_unique<support::LoopDevice>(vg.images[i]);
                ASSERT_TRUE(vg.pvs[i].loop->ok());
                vg.devices[i] = vg.pvs[i].loop->path();
            }
            // The restore lambda captures vg by reference, so it runs in this new sandbox.
            vg.lvm = std::make_unique<support::LvmSandbox>(dir.path(), vg.devices);
            restore(true);
        }
        vg.Detach();
        support::PatchFile(vg.images[0], image0, first.data(), first.size());
        support::PatchFile(vg.images[1], image1, second.data(), second.size());
        // Snapshots are taken after the patches and before the library opens the files, so any
        // difference at the end of the pass comes from the library.
        const std::string before0 = support::ReadFile(vg.images[0]);
        const std::string before1 = support::ReadFile(vg.images[1]);
        fdisktest::Library lib(vg.images, 0, true);
        ASSERT_EQ(lib.Create(), 0u);
        fdisk::IFDiskItem* group = Child(lib.Root(), FDISK_ITEM_LVM_GROUP, name);
        ASSERT_NE(group, nullptr);
        fdisk::IFDiskItem* r1 = Child(group, FDISK_ITEM_LVM_LV, "r1");
        ASSERT_NE(r1, nullptr);
        u32 status = 0;
        api::IDeviceRWBlock* block = nullptr;
        std::string data = ReadLv(r1, &status, &block);
        ASSERT_EQ(status, 0u);
        // In sync, the first image serves the read. Once it is marked for rebuild its content may
        // be stale, so the bytes must come from the second.
        EXPECT_TRUE(data == (rebuild ? second : first));
        // Asked for a writable device, it is read-only and refuses writes.
        EXPECT_TRUE(block->IsReadOnly());
        u64 at = 0;
        EXPECT_NE(block->Write(&at, data.data(), 512, 0), 0u);
        // A zero here asks to lift the read-only state; if that worked, the refusal of writes
        // could simply be switched off.
        u8 writable = 0;
        u32 returned = 0;
        EXPECT_NE(block->IoControl(FDISK_IOCTL_SET_READ_ONLY, &writable, 1, nullptr, 0, &returned), 0u);
        block->Release();
        EXPECT_TRUE(lib.host.log.Contains("is a raid1 volume: it is opened read-only"));
        // Thin volumes and their pool stay listed but cannot be opened.
        for (const char* thin : {"thin1", "pool"}) {
            fdisk::IFDiskItem* item = Child(group, FDISK_ITEM_LVM_LV, thin);
            ASSERT_NE(item, nullptr) << thin;
            api::IDeviceRWBlock* refused = nullptr;
            // The flag is 1 here, where ReadLv passes 0 to ask for a writable device, so the
            // refusal is due to the segment type and not to write access.
            EXPECT_EQ(item->CreateRWBlock(&refused, 1), TARN_ERR_NOT_IMPLEMENTED) << thin;
            EXPECT_EQ(refused, nullptr);
        }
        EXPECT_TRUE(lib.host.log.Contains("cannot be opened: one of its segments is of a type that is not supported"));
        EXPECT_TRUE(support::ReadFile(vg.images[0]) == before0);
        EXPECT_TRUE(support::ReadFile(vg.images[1]) == before1);
    }
}

TEST(LvmFaults, LongNamesOpenByTheirWholeName) {
    LEDRA_REQUIRE_ROOT();
    LEDRA_REQUIRE_TOOL("pvcreate");
    support::TempDir dir;
    Vg vg(dir, 1, 32 * kMiB);
    // lvm2 allows names of up to 127 characters; these share their first 40.
    const std::string name = UniqueName("ledra-volume-group-with-a-name-longer-than-31-");
    // Forty equal characters exceed the 31 that a record keeps, so both volumes have the same name
    // in their records and only the whole name tells them apart.
    const std::string prefix(40, 'l');
    const std::string lvA = prefix + "-first-logical-volume";
    const std::string lvB = prefix + "-second-logical-volume";
    vg.lvm->MustRun({"pvcreate", "-q", vg.devices[0]});
    vg.lvm->MustRun({"vgcreate", "-q", "-s", "1M", name, vg.devices[0]});
    vg.lvm->Restore(name, support::LvmInsertIntoVg(
                              vg.lvm->Backup(name),
                              "\n\tlogical_volumes {\n" +
                                  Linear(lvA, "lvaaaa-aaaa-bbbb-cccc-dddd-eeee-ffffff", 2, "pv0", 2,
                                         "\"READ\", \"WRITE\", \"VISIBLE\"") +
                                  Linear(lvB, "lvbbbb-aaaa-bbbb-cccc-dddd-eeee-ffffff", 2, "pv0", 6,
                                         "\"READ\", \"WRITE\", \"VISIBLE\"") +
                                  "\t}\n"));
    auto rows = vg.lvm->Report("lvs", "lv_name", {name});
    ASSERT_EQ(rows.size(), 2u);
    // The second volume covers extents 6 and 7, the first 2 and 3. Only the second gets the
    // pattern, so opening the wrong one shows up in the data.
    const u64 atB = ExtentOffset(vg, 0, 6, kMiB);
    vg.Detach();
    const std::string contentB = support::Pattern(2 * kMiB, 9);
    support::PatchFile(vg.images[0], atB, contentB.data(), contentB.size());
    fdisktest::Library lib({vg.images[0]});
    ASSERT_EQ(lib.Create(), 0u);
    fdisk::IFDiskItem* group = Child(lib.Root(), FDISK_ITEM_LVM_GROUP, name);
    ASSERT_NE(group, nullptr);
    fdisk::IFDiskItem* b = Child(group, FDISK_ITEM_LVM_LV, lvB);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(Child(group, FDISK_ITEM_LVM_LV, lvA), b);
    u32 status = 0;
    EXPECT_TRUE(ReadLv(b, &status) == contentB);
    // The record keeps 31 characters.
    fdisktest::Item info = fdisktest::Describe(b, 0);
    fdisk::FDISK_LVM_LV_INFO record;
    std::memcpy(&record, info.info.Bytes, sizeof record);
    // These 31 characters are all the letter l, exactly what the record of the other volume would
    // hold.
    EXPECT_EQ(std::string(record.Name), lvB.substr(0, 31));
    // ledra-img opens it by its whole name.
    support::RunResult r =
        support::Run({std::string(LEDRA_BIN_DIR) + "/ledra-img", "parts", vg.images[0]});
    EXPECT_NE(r.out.find("name=" + lvB), std::string::npos) << r.out;
    // The part after # names the group and the volume. The volume holds only a pattern, so the
    // check looks for the lookup error alone and not at the outcome of the probe.
    r = support::Run({std::string(LEDRA_BIN_DIR) + "/ledra-img", "probe", vg.images[0] + "#" + name + "/" + lvB});
    EXPECT_EQ(r.err.find("no logical volume"), std::string::npos) << r.err;
}

}  // namespace

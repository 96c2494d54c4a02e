// The manager, the item tree and the partition window.
#include <gtest/gtest.h>

#include "computer.h"
#include "fdisk_fixture.h"
#include "item.h"
#include "mbr_layout.h"
#include "partblock.h"

namespace {

using fdisktest::Item;
using fdisktest::kMiB;
using fdisktest::Library;

// The downcast is unchecked, so the pointer must come from the library's own tree. The tests need
// it to reach LastChild and ReleaseSubtree, which they call on the class and not through the
// interface.
fdisk::CItem* AsItem(fdisk::IFDiskItem* item) { return static_cast<fdisk::CItem*>(item); }

TEST(FDiskManager, ArgumentsCountsAndVersion) {
    host::CHost host;
    fdisk::IFDiskManager* manager = nullptr;
    // A null entry in the array is an empty slot and is accepted. What CreateFDisk refuses is a
    // null array, a count of zero, a null memory or a null place for the result.
    api::IDeviceRWBlock* none[1] = {nullptr};
    EXPECT_EQ(CreateFDisk(nullptr, 1, &host.memory, 0, &manager), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(CreateFDisk(none, 0, &host.memory, 0, &manager), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(CreateFDisk(none, 1, nullptr, 0, &manager), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(CreateFDisk(none, 1, &host.memory, 0, nullptr), TARN_ERR_BAD_PARAMS);
    ASSERT_EQ(CreateFDisk(none, 1, &host.memory, 0, &manager), 0u);
    // The major version sits in the high 16 bits and the minor in the low ones: 0x30002 is 3.2,
    // the number the banner prints.
    EXPECT_EQ(manager->GetVersion(), 0x30002u);
    // The three results fit a count that starts at one: AddRef returns the value before it adds,
    // so 1, while Release returns what is left, so 1 and then 0.
    EXPECT_EQ(manager->AddRef(), 1u);
    EXPECT_EQ(manager->Release(), 1u);
    // With a single slot, index 1 is one past the end and yields null.
    EXPECT_EQ(manager->GetDiskRWBlock(1), nullptr);
    EXPECT_FALSE(manager->Reserved7(0, 0));
    EXPECT_EQ(manager->Release(), 0u);
    EXPECT_EQ(host.memory.Outstanding(), 0u);
}

TEST(FDiskManager, SparseSlotsAndTheBanner) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    std::string image = fdisktest::MakeLayoutImage(dir);
    Library lib({image});
    std::vector<api::IDeviceRWBlock*> slots(256, nullptr);
    // The only drive goes into slot 3 with empty slots on both sides, so the build has to step
    // over nulls and still count all 256 slots.
    slots[3] = lib.blocks[0];
    lib.blocks = slots;
    ASSERT_EQ(lib.Create(), 0u);
    Item root = fdisktest::Describe(lib.Root(), 0);
    EXPECT_EQ(root.kind, FDISK_ITEM_COMP);
    EXPECT_EQ(root.info.Comp.DiskSlotCount, 256u);
    fdisk::IFDiskItem* disk = lib.Root()->GetFirstChild();
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->GetNextSibling(), nullptr);
    EXPECT_EQ(disk->GetDiskRWBlock(), lib.blocks[3]);
    // The image host reports the slot as the disk number.
    lib.drives[0].reset(new host::CHostDrive(lib.devices[0], 3));
    // The slot has to be pointed at the new drive before the next Create, because the reset
    // destroyed the drive object that the vector owned until then.
    lib.blocks[3] = lib.drives[0].get();
    ASSERT_EQ(lib.Create(), 0u);
    Item d = fdisktest::Describe(lib.Root()->GetFirstChild(), 1);
    EXPECT_EQ(d.info.MbrDisk.Drive.DiskNumber, 3u);
    EXPECT_EQ(lib.manager->GetDiskRWBlock(3), lib.blocks[3]);
    EXPECT_TRUE(lib.host.log.Contains("FDISK: FDisk version 3.2 + Base + LDM + SCO + GPT + APT + LVM2"));
    EXPECT_TRUE(lib.host.log.Contains("FDISK: ============== Layout of PhysicalDrive 3 (Mbr partition style)"));
}

TEST(FDiskManager, ADriveWithoutARecordIsLeftOut) {
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    support::MakeImage(image, 8 * kMiB);
    Library lib({image});
    struct NoInfo final : api::IDeviceRWBlock {
        bool IsReadOnly() override { return true; }
        u32 GetSectorSize() override { return 512; }
        u64 GetSize() override { return 0; }
        u32 Read(const u64*, void*, u32, u32) override { return TARN_ERR_READ_FAILED; }
        u32 Write(const u64*, const void*, u32, u32) override { return TARN_ERR_READ_ONLY; }
        u32 Flush(u32) override { return 0; }
        u32 IoControl(u32, const void*, u32, void*, u32, u32*) override { return TARN_ERR_NOT_IMPLEMENTED; }
        // The object lives on the stack, so Release must not delete it.
        void Release() override {}
    } broken;
    // Inserting in front moves the image from slot 0 to slot 1, so the build meets the failing
    // drive first and must carry on past it.
    lib.blocks.insert(lib.blocks.begin(), &broken);
    ASSERT_EQ(lib.Create(), 0u);
    // Flatten puts the root at index 0 and its first disk at index 1. The disk still reports
    // number 0 from slot 1, so the number comes from the drive and not from its slot.
    std::vector<Item> all = lib.Flatten();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[1].info.Drive.DiskNumber, 0u);  // the image, in slot 1
    EXPECT_EQ(lib.Root()->GetFirstChild()->GetNextSibling(), nullptr);
    EXPECT_TRUE(lib.host.log.Contains("Impossible to get drive info of disk 0 from 2. Error 0xa0001024"));
}

TEST(FDiskManager, ExtentsOfADisk) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    Library lib({fdisktest::MakeLayoutImage(dir)});
    ASSERT_EQ(lib.Create(), 0u);
    // Room for the 8-byte header that holds the count and for eight extents of 16 bytes each, 136
    // bytes in all, more than the four expected here need.
    std::vector<u8> buffer(8 + 16 * 8);
    auto* extents = reinterpret_cast<fdisk::FDISK_EXTENTS*>(buffer.data());
    EXPECT_EQ(lib.manager->GetFDiskExtentsHlp(1, extents, 8), TARN_ERR_BAD_PARAMS);
    // Three bytes cannot hold even the count. Eight bytes hold it but no extent, so that call
    // reports more data and still fills in Count; a caller can then ask again with 8 + 4 * 16 = 72
    // bytes.
    EXPECT_EQ(lib.manager->GetFDiskExtentsHlp(0, extents, 3), TARN_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(lib.manager->GetFDiskExtentsHlp(0, extents, 8), TARN_ERR_MORE_DATA);
    EXPECT_EQ(extents->Count, 4u);
    ASSERT_EQ(lib.manager->GetFDiskExtentsHlp(0, extents, static_cast<u32>(buffer.size())), 0u);
    ASSERT_EQ(extents->Count, 4u);
    // The first MiB, sector 0, and the two EBRs.
    EXPECT_EQ(extents->Extent[0].Offset, 0u);
    // The extents may overlap: the 512 bytes of sector 0 also lie inside this first MiB.
    EXPECT_EQ(extents->Extent[0].Length, kMiB);
    EXPECT_EQ(extents->Extent[1].Length, 512u);
    EXPECT_EQ(extents->Extent[2].Offset, 21 * kMiB);
    EXPECT_EQ(extents->Extent[3].Offset, 35 * kMiB);
}

TEST(FDiskManager, EveryAllocationFailureIsCleanlyRefused) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    std::string image = fdisktest::MakeLayoutImage(dir);
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    // One undisturbed build tells how many allocations the loop has to fail, one per round.
    const u64 needed = lib.host.memory.Allocations();
    // The first tree must be gone before the loop, or its memory would show up as outstanding in
    // every round.
    lib.manager->Release();
    lib.manager = nullptr;
    for (u64 n = 1; n <= needed; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        lib.host.memory.FailAllocation(n);
        u64 before = lib.host.memory.Allocations();
        u32 status = lib.Create();
        // Failing is switched off again before anything else runs, so it touches only the Create
        // under test.
        lib.host.memory.FailAllocation(0);
        (void)before;
        // A build that succeeds in spite of the setting is accepted too. Its manager is then
        // released here, so that the check below expects zero outstanding on both paths; after a
        // failure Create itself must have freed all it took.
        if (status != TARN_OK) {
            EXPECT_EQ(status, TARN_ERR_NO_MEMORY);
            EXPECT_EQ(lib.manager, nullptr);
        } else {
            lib.manager->Release();
            lib.manager = nullptr;
        }
        EXPECT_EQ(lib.host.memory.Outstanding(), 0u);
    }
}

// ---- the item tree ----

struct CountingUser final : fdisk::IFDiskItemUser {
    // Events are kept in order and compared as a whole list, so an extra notification fails a test
    // just as a missing one does.
    std::vector<u32> events;
    void Notify(u32 event, u32) override { events.push_back(event); }
};

TEST(ItemTree, LinksUsersAndSubtreeRelease) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    Library lib({fdisktest::MakeLayoutImage(dir)});
    ASSERT_EQ(lib.Create(), 0u);
    fdisk::IFDiskItem* root = lib.Root();
    EXPECT_EQ(root->GetParent(), nullptr);
    EXPECT_EQ(root->GetNextSibling(), nullptr);
    EXPECT_EQ(root->GetPrevSibling(), nullptr);
    fdisk::IFDiskItem* disk = root->GetFirstChild();
    fdisk::IFDiskItem* first = disk->GetFirstChild();
    EXPECT_EQ(first->GetPrevSibling(), nullptr);
    EXPECT_EQ(first->GetParent(), disk);
    EXPECT_EQ(first->GetManager(), lib.manager);
    // Walking the forward links to the end and comparing with LastChild catches a list whose links
    // and stored tail disagree.
    fdisk::IFDiskItem* last = first;
    while (last->GetNextSibling() != nullptr) last = last->GetNextSibling();
    EXPECT_EQ(AsItem(disk)->LastChild(), AsItem(last));

    // Every kind answers the largest request size; a short one gets nothing.
    for (const Item& item : lib.Flatten()) {
        u8 buffer[304];
        // A start value other than zero shows that the call really sets the count.
        u32 returned = 99;
        EXPECT_EQ(item.item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, buffer, 304, &returned), 0u);
        EXPECT_GT(returned, 8u);
        // The size argument is computed before the call runs, so it is the previous answer less
        // one, although the same variable also receives the new result. The failed call must then
        // reset it to zero.
        EXPECT_EQ(item.item->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, buffer, returned - 1, &returned),
                  TARN_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(returned, 0u);
    }

    CountingUser user;
    EXPECT_EQ(disk->RemoveUser(&user), TARN_ERR_BAD_PARAMS);
    // The same user watches the disk and its first child, so the number of events tells which of
    // the two was released.
    ASSERT_EQ(disk->AddUser(&user), 0u);
    ASSERT_EQ(first->AddUser(&user), 0u);
    // Children only: 9 items visited (the disk, 4 children, 4 below the extended one), the
    // disk stays without children and without a notification.
    EXPECT_EQ(AsItem(disk)->ReleaseSubtree(1, 1), 9u);
    EXPECT_EQ(disk->GetFirstChild(), nullptr);
    EXPECT_EQ(user.events, std::vector<u32>{FDISK_NOTIFY_RELEASED});  // the first child's
    EXPECT_EQ(disk->IoControl(FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, nullptr), 0u);
    // These are the nine items visited above less the disk itself: four children and four below
    // the extended partition.
    EXPECT_EQ(lib.Partitions().size(), 8u);
    // The whole disk: out of the root's list, its user told.
    user.events.clear();
    EXPECT_EQ(AsItem(disk)->ReleaseSubtree(1, 0), 9u);
    // The disk's user survived the rescan, but the first child's registration went away with the
    // old child. The rebuilt child has no user, hence one event and not two.
    EXPECT_EQ(user.events, std::vector<u32>{FDISK_NOTIFY_RELEASED});
    EXPECT_EQ(root->GetFirstChild(), nullptr);
    // The root's rescan brings it back.
    EXPECT_EQ(root->IoControl(FDISK_IOCTL_RESCAN, nullptr, 0, nullptr, 0, nullptr), 0u);
    EXPECT_NE(root->GetFirstChild(), nullptr);
}

TEST(ItemTree, AnItemAHostHoldsOutlivesTheTree) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    Library lib({fdisktest::MakeLayoutImage(dir)});
    ASSERT_EQ(lib.Create(), 0u);
    fdisk::IFDiskItem* part = lib.Root()->GetFirstChild()->GetFirstChild();
    // The result is the count before the call, 1 for the tree's own reference. The rescan drops
    // that one and leaves the test's, so the final Release returns 0.
    EXPECT_EQ(part->AddRef(), 1u);
    ASSERT_EQ(lib.manager->Rescan(), 0u);
    // Let go of by the tree: no parent, refuses requests, makes no block device.
    EXPECT_EQ(part->GetParent(), nullptr);
    EXPECT_EQ(part->GetNextSibling(), nullptr);
    u8 buffer[304];
    EXPECT_EQ(part->IoControl(FDISK_IOCTL_GET_INFO, nullptr, 0, buffer, 304, nullptr), TARN_ERR_BAD_PARAMS);
    api::IDeviceRWBlock* block = nullptr;
    EXPECT_EQ(part->CreateRWBlock(&block, 1), TARN_ERR_BAD_PARAMS);
    EXPECT_EQ(part->Release(), 0u);
}

TEST(ItemTree, RequestsThatReport) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    Library lib({fdisktest::MakeLayoutImage(dir)});
    ASSERT_EQ(lib.Create(), 0u);
    fdisk::IFDiskItem* disk = lib.Disk(0);
    std::vector<Item> items = lib.Partitions();
    fdisk::IFDiskItem* p1 = items[0].item;
    fdisk::IFDiskItem* gap = items[1].item;
    fdisk::IFDiskItem* extended = items[2].item;
    fdisk::IFDiskItem* logical = items[3].item;
    u32 value = 0, returned = 0;
    auto u32Of = [&](fdisk::IFDiskItem* item, u32 code) {
        // The value is preset so that a request which succeeds without writing anything cannot
        // pass for a zero or a one.
        value = 0xFFFFFFFF;
        EXPECT_EQ(item->IoControl(code, nullptr, 0, &value, 4, &returned), 0u) << code;
        EXPECT_EQ(returned, 4u);
        return value;
    };
    EXPECT_EQ(u32Of(disk, FDISK_IOCTL_GET_SECTOR_SIZE), 512u);
    EXPECT_EQ(u32Of(p1, FDISK_IOCTL_GET_DISK_NUMBER), 0u);
    EXPECT_EQ(u32Of(disk, FDISK_IOCTL_GET_CHANGED), 0u);
    EXPECT_EQ(u32Of(disk, FDISK_IOCTL_CAN_FORMAT_GPT), 0u);
    EXPECT_EQ(u32Of(extended, FDISK_IOCTL_CAN_DELETE), 0u);
    EXPECT_EQ(u32Of(logical, FDISK_IOCTL_CAN_DELETE), 1u);
    EXPECT_EQ(u32Of(p1, FDISK_IOCTL_CAN_SET_TYPE), 1u);
    EXPECT_EQ(disk->IoControl(FDISK_IOCTL_GET_SECTOR_SIZE, nullptr, 0, &value, 3, &returned),
              TARN_ERR_BUFFER_TOO_SMALL);
    // The status for an unknown code depends on the item: a disk says not implemented, a partition
    // says bad parameters.
    EXPECT_EQ(disk->IoControl(999, nullptr, 0, &value, 4, &returned), TARN_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(p1->IoControl(999, nullptr, 0, &value, 4, &returned), TARN_ERR_BAD_PARAMS);
    u8 create[24] = {};
    EXPECT_EQ(p1->IoControl(FDISK_IOCTL_CREATE, create, sizeof create, nullptr, 0, nullptr), FDISK_ERR_SLOT_IN_USE);
    // The input size is judged before the slot: the same used partition answers buffer too small
    // here, and slot in use once the input is complete.
    EXPECT_EQ(p1->IoControl(FDISK_IOCTL_CREATE, nullptr, 0, nullptr, 0, nullptr), TARN_ERR_BUFFER_TOO_SMALL);

    fdisk::FDISK_ITEM_LOCATION location;
    ASSERT_EQ(logical->IoControl(FDISK_IOCTL_GET_LOCATION, nullptr, 0, &location, sizeof location, &returned), 0u);
    // Items give their start in bytes, this request in sectors. The logical starts at 22 MiB, so
    // the answer is 45056.
    EXPECT_EQ(location.StartSector, items[3].start / 512);
    fdisk::FDISK_ITEM_EXTENT extent;
    ASSERT_EQ(disk->IoControl(FDISK_IOCTL_GET_EXTENT, nullptr, 0, &extent, sizeof extent, &returned), 0u);
    EXPECT_EQ(extent.Length, 64 * kMiB);
    ASSERT_EQ(p1->IoControl(FDISK_IOCTL_GET_EXTENT, nullptr, 0, &extent, sizeof extent, &returned), 0u);
    EXPECT_EQ(extent.Offset, kMiB);
    EXPECT_EQ(extent.Length, 10 * kMiB);
    // The pair is a first sector, counted from the partition's start, and a number of sectors.
    // Eight bytes are only half of it and are refused. Sector 8 of a partition at sector 2048
    // comes back as disk sector 2056.
    u64 range[2] = {8, 16};
    fdisk::FDISK_ITEM_RANGE_EXTENT r;
    EXPECT_EQ(p1->IoControl(FDISK_IOCTL_GET_RANGE_EXTENT, range, 8, &r, sizeof r, &returned), TARN_ERR_BAD_PARAMS);
    ASSERT_EQ(p1->IoControl(FDISK_IOCTL_GET_RANGE_EXTENT, range, 16, &r, sizeof r, &returned), 0u);
    EXPECT_EQ(r.StartSector, 2048u + 8);
    EXPECT_EQ(r.SectorCount, 16u);

    u8 options[6];
    EXPECT_EQ(p1->IoControl(FDISK_IOCTL_GET_CREATE_OPTIONS, nullptr, 0, options, 6, &returned), TARN_ERR_BAD_PARAMS);
    ASSERT_EQ(gap->IoControl(FDISK_IOCTL_GET_CREATE_OPTIONS, nullptr, 0, options, 6, &returned), 0u);
    EXPECT_EQ(std::vector<u8>(options, options + 6), (std::vector<u8>{1, 0, 1, 0, 0, 0}));
    u32 kind = 0;
    // The first value is the smallest size that can be created and the second the largest, here
    // the whole gap. One cylinder is 8257536 bytes, or 7.875 MiB.
    u64 limits[2];
    ASSERT_EQ(gap->IoControl(FDISK_IOCTL_GET_CREATE_LIMITS, &kind, 4, limits, 16, &returned), 0u);
    EXPECT_EQ(limits[1], items[1].length);
    EXPECT_EQ(limits[0], 256u * 63 * 512);  // one cylinder
    kind = 3;
    EXPECT_EQ(gap->IoControl(FDISK_IOCTL_GET_CREATE_LIMITS, &kind, 4, limits, 16, &returned), TARN_ERR_BAD_PARAMS);
}

// ---- the partition window ----

TEST(PartitionWindow, KeepsEveryRequestInsideItself) {
    support::TempDir dir;
    std::string image = dir.File("disk.img");
    std::string content(4 * kMiB, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 / 512);
    support::WriteFile(image, content);
    host::CHost host;
    std::string error;
    host::CFileDevice* device = host::CFileDevice::Open(image, {}, &error);
    ASSERT_NE(device, nullptr) << error;
    {
        // The window covers the middle of a 4 MiB device. A further MiB follows it, so the
        // device's own end would not stop a request that runs past the window.
        u64 start = kMiB, length = 2 * kMiB;
        api::IDeviceRWBlock* block = nullptr;
        ASSERT_EQ(fdisk::CreatePartRWBlock(device, &host.memory, 0, &start, &length, 0, &block), 0u);
        EXPECT_EQ(block->GetSize(), 2 * kMiB);
        EXPECT_EQ(block->GetSectorSize(), 512u);
        u8 buffer[1024];
        u64 at = 0;
        ASSERT_EQ(block->Read(&at, buffer, 512, 0), 0u);
        EXPECT_EQ(std::memcmp(buffer, content.data() + kMiB, 512), 0);
        struct Case {
            u64 offset;
            u32 length;
            // The same status is expected from Read and Write. A request fits when offset plus
            // length is at most 2 MiB, so zero bytes at the very end pass and one byte does not.
            // In the last case the 64-bit sum wraps to 411, which a plain comparison of the sum
            // would let through.
            u32 want;
        } cases[] = {
            {2 * kMiB - 512, 512, 0},           // the last bytes
            {2 * kMiB, 0, 0},                   // nothing at the end
            {2 * kMiB - 512, 1024, TARN_ERR_BAD_PARAMS},  // across the end
            {2 * kMiB, 1, TARN_ERR_BAD_PARAMS},
            {~0ull - 100, 512, TARN_ERR_BAD_PARAMS},       // would wrap
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.offset);
            at = c.offset;
            device->ResetCounters();
            EXPECT_EQ(block->Read(&at, buffer, c.length, 0), c.want);
            // Where the read succeeded, the write puts the same bytes back, so the image keeps its
            // content.
            EXPECT_EQ(block->Write(&at, buffer, c.length, 0), c.want);
            if (c.want != 0) {
                // A refused request must be stopped in the window itself, before it reaches the
                // device.
                EXPECT_EQ(device->Counters().reads + device->Counters().writes, 0u);
            }
        }
        device->ResetCounters();
        EXPECT_EQ(block->Flush(0), 0u);
        EXPECT_EQ(device->Counters().flushes, 1u);
        u8 flag[2] = {1, 1};
        u32 returned = 0;
        // The flag is one byte; an input of two is refused and leaves the window writable, even
        // though both bytes are set.
        EXPECT_EQ(block->IoControl(FDISK_IOCTL_SET_READ_ONLY, flag, 2, nullptr, 0, &returned), TARN_ERR_BAD_PARAMS);
        EXPECT_FALSE(block->IsReadOnly());
        EXPECT_EQ(block->IoControl(291, flag, 1, nullptr, 0, &returned), TARN_ERR_NOT_IMPLEMENTED);
        ASSERT_EQ(block->IoControl(FDISK_IOCTL_SET_READ_ONLY, flag, 1, nullptr, 0, &returned), 0u);
        EXPECT_TRUE(block->IsReadOnly());
        at = 0;
        device->ResetCounters();
        EXPECT_EQ(block->Write(&at, buffer, 512, 0), TARN_ERR_READ_ONLY);
        EXPECT_EQ(device->Counters().writes, 0u);
        block->Release();
        // A window never reports more than its parent holds: a 64-bit length past the
        // device's end is cut to it.
        start = kMiB;
        // This is 2^32, whose low 32 bits are zero, so a length cut to 32 bits would give an empty
        // window. The expected size is 3 MiB, the device's 4 less the start.
        length = 4ull << 30;
        ASSERT_EQ(fdisk::CreatePartRWBlock(device, &host.memory, 0, &start, &length, 1, &block), 0u);
        EXPECT_EQ(block->GetSize(), device->GetSize() - kMiB);
        block->Release();
        start = ~0ull;
        length = 2;
        // Start plus length wraps to 1. Such a window is refused and not trimmed, and there is no
        // block to release.
        EXPECT_EQ(fdisk::CreatePartRWBlock(device, &host.memory, 0, &start, &length, 1, &block), TARN_ERR_BAD_PARAMS);
    }
    EXPECT_EQ(host.memory.Outstanding(), 0u);
    // The device goes last because the windows read and write through it.
    device->Release();
}

TEST(PartitionWindow, ItemsHandOutWindowsOverTheirExtent) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    std::string image = fdisktest::MakeLayoutImage(dir);
    std::string marker = "logical partition five";
    // The marker is written at 22 MiB of the image, where the first logical starts, one MiB after
    // its boot record at 21 MiB. Reading offset 0 of that window must find it.
    support::PatchFile(image, 22 * kMiB, marker.data(), marker.size());
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    api::IDeviceRWBlock* block = nullptr;
    ASSERT_EQ(items[3].item->CreateRWBlock(&block, 1), 0u);
    EXPECT_TRUE(block->IsReadOnly());
    EXPECT_EQ(block->GetSize(), 4 * kMiB);
    // The zeroed buffer is longer than the 22 bytes read, which leaves a terminator for the string
    // comparison.
    char buffer[32] = {};
    u64 at = 0;
    ASSERT_EQ(block->Read(&at, buffer, static_cast<u32>(marker.size()), 0), 0u);
    EXPECT_EQ(std::string(buffer), marker);
    block->Release();
    ASSERT_EQ(lib.Disk(0)->CreateRWBlock(&block, 0), 0u);
    EXPECT_EQ(block->GetSize(), 64 * kMiB);
    block->Release();
    // The root stands for no range of a disk, so it has no window to give.
    EXPECT_EQ(lib.Root()->CreateRWBlock(&block, 0), TARN_ERR_BAD_PARAMS);
}

}  // namespace

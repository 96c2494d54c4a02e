// Partitions resized, moved and grown through the MBR and GPT items, on tables made by
// sfdisk and sgdisk: after every change sfdisk -V, sfdisk --dump, sgdisk -v and parted
// agree with the items, the items equal a fresh build of the disk, and the bytes of every
// other partition are the same; a request that does not fit changes no byte.
#include <gtest/gtest.h>

#include <filesystem>

#include "edit_fixture.h"
#include "gpt_layout.h"
#include "mbr_layout.h"

namespace {

using fdisktest::Control;
using fdisktest::Item;
using fdisktest::kMiB;
using fdisktest::Library;

constexpr i64 kMiBs = static_cast<i64>(kMiB);

std::vector<u8> ResizeInput(i64 delta, u64 length) {
    std::vector<u8> in(16, 0);
    TARN::StoreLe64(in.data(), static_cast<u64>(delta));
    TARN::StoreLe64(in.data() + 8, length);
    return in;
}

// One change: the partition that starts at target (MiB) is grown to length bytes (GROW)
// or resized and moved by {delta, length} (RESIZE_AND_MOVE).
struct Change {
    const char* name;
    u64 target;
    u32 code;
    i64 delta;
    u64 length;
    u32 status;
    u64 start, size;  // what the tools then see, MiB
};

u32 Apply(const Item& item, const Change& c) {
    if (c.code == FDISK_IOCTL_GROW) {
        u8 in[8];
        TARN::StoreLe64(in, c.length);
        return Control(item.item, FDISK_IOCTL_GROW, in, sizeof in);
    }
    std::vector<u8> in = ResizeInput(c.delta, c.length);
    u8 out[16] = {};
    return Control(item.item, c.code, in.data(), 16, out, sizeof out);
}

Item Target(const std::vector<Item>& items, u64 start) {
    for (const Item& i : items)
        if (!i.free && i.start == start) return i;
    ADD_FAILURE() << "no partition at " << start;
    return {};
}

// The partitions the tools list agree with each other; the one at start (sectors) has
// size sectors, and every other one is as it was.
void ExpectToolsSee(const std::string& image, const std::vector<fdisktest::SfdiskPart>& before, u64 oldStart,
                    u64 start, u64 size) {
    std::vector<fdisktest::SfdiskPart> dump = fdisktest::SfdiskDump(image);
    auto parted = fdisktest::Parted(image);
    ASSERT_EQ(dump.size(), before.size());
    ASSERT_EQ(parted.size(), dump.size());
    bool seen = false;
    for (const auto& p : dump) {
        EXPECT_EQ(parted[p.node], (std::pair<u64, u64>{p.start, p.size})) << "partition " << p.node;
        if (p.start == start) {
            EXPECT_EQ(p.size, size);
            seen = true;
            continue;
        }
        bool same = false;
        for (const auto& b : before) same = same || (b.start == p.start && b.size == p.size && b.start != oldStart);
        EXPECT_TRUE(same) << "partition " << p.node << " at " << p.start << " moved";
    }
    EXPECT_TRUE(seen) << "no partition at " << start;
}

void RunChanges(const std::string& base, const std::vector<Change>& changes, bool gpt) {
    support::TempDir dir;
    // Every case starts from a copy of base.
    const std::vector<fdisktest::SfdiskPart> before = fdisktest::SfdiskDump(base);
    const std::string disk = support::ReadFile(base);
    std::map<u64, std::string> contents;
    {
        Library lib({base});
        ASSERT_EQ(lib.Create(), 0u);
        contents = fdisktest::Contents(base, lib.Partitions());
    }
    std::string image;
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        // One copy at a time keeps the fixtures small.
        if (!image.empty()) std::filesystem::remove(image);
        image = dir.File(std::string(c.name) + ".img");
        std::filesystem::copy_file(base, image);
        Library lib({image}, 0, true);
        ASSERT_EQ(lib.Create(), 0u);
        std::vector<Item> items = lib.Partitions();
        Item target = Target(items, c.target * kMiB);
        ASSERT_NE(target.item, nullptr);
        EXPECT_EQ(Apply(target, c), c.status);
        if (c.status != TARN_OK) {
            EXPECT_TRUE(support::ReadFile(image) == disk) << "a refused change wrote to the disk";
            EXPECT_EQ(fdisktest::TreeText(lib.Partitions()), fdisktest::TreeText(items));
            continue;
        }
        if (gpt) fdisktest::ExpectSgdiskClean(image);
        fdisktest::ExpectSfdiskClean(image);
        ExpectToolsSee(image, before, c.target * 2048, c.start * 2048, c.size * 2048);
        fdisktest::ExpectUntouched(image, contents, c.target * kMiB);
        // The item took its new extent, and the gaps around it are those a rescan finds.
        Item moved = fdisktest::Describe(target.item, 0);
        EXPECT_EQ(moved.start, c.start * kMiB);
        EXPECT_EQ(moved.length, c.size * kMiB);
        EXPECT_EQ(fdisktest::TreeText(lib.Partitions()), fdisktest::FreshTree(image));
    }
}

// The layout of mbr_layout.h: p1 1+10 MiB, a gap to 21, extended 21+30 holding l5 22+4
// and l6 36+4 (its boot record at 35), free space from 51 to 64.
TEST(MbrResize, ChangesAsTheToolsSeeThem) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    LEDRA_REQUIRE_TOOL("parted");
    support::TempDir dir;
    const std::string base = fdisktest::MakeLayoutImage(dir);
    {
        Library lib({base});
        ASSERT_EQ(lib.Create(), 0u);
        fdisktest::FillPartitions(base, lib.Partitions());
    }
    const u32 kMove = FDISK_IOCTL_RESIZE_AND_MOVE;
    const u32 kGrow = FDISK_IOCTL_GROW;
    const u32 kBad = TARN_ERR_BAD_PARAMS;
    RunChanges(base, {
        {"primary_grown", 1, kGrow, 0, 15 * kMiB, 0, 1, 15},
        {"primary_up_to_the_extended", 1, kMove, 0, 20 * kMiB, 0, 1, 20},
        {"primary_into_the_extended", 1, kMove, 0, 21 * kMiB, kBad, 0, 0},
        {"primary_grown_to_a_sector_below_the_extended", 1, kGrow, 0, 20 * kMiB + 100, 0, 1, 20},
        {"primary_grown_past_the_extended", 1, kGrow, 0, 21 * kMiB, kBad, 0, 0},
        {"primary_moved", 1, kMove, 5 * kMiBs, 1, 0, 6, 10},
        {"primary_moved_before_the_first_track", 1, kMove, -kMiBs, 1, kBad, 0, 0},
        {"primary_shrunk", 1, kMove, 0, 3 * kMiB, 0, 1, 3},
        {"primary_shrunk_below_its_size", 1, kGrow, 0, 3 * kMiB, kBad, 0, 0},
        {"logical_grown", 22, kGrow, 0, 8 * kMiB, 0, 22, 8},
        {"logical_moved", 22, kMove, 2 * kMiBs, 1, 0, 24, 4},
        {"logical_moved_onto_the_previous", 36, kMove, -14 * kMiBs, 1, kBad, 0, 0},
        {"logical_moved_down_the_gap", 36, kMove, -8 * kMiBs, 1, 0, 28, 4},
        {"logical_over_the_next_boot_record", 22, kMove, 0, 14 * kMiB, kBad, 0, 0},
        {"logical_up_to_the_next_boot_record", 22, kMove, 0, 13 * kMiB, 0, 22, 13},
        {"logical_past_the_extended", 36, kGrow, 0, 16 * kMiB, kBad, 0, 0},
        {"logical_to_the_extended_end", 36, kGrow, 0, 15 * kMiB, 0, 36, 15},
        {"logical_shrunk", 36, kMove, 0, 2 * kMiB, 0, 36, 2},
        {"extended_to_the_disk_end", 21, kMove, 0, 43 * kMiB, 0, 21, 43},
        {"extended_past_the_disk_end", 21, kMove, 0, 44 * kMiB, kBad, 0, 0},
        {"extended_below_its_last_logical", 21, kMove, 0, 18 * kMiB, kBad, 0, 0},
        {"extended_to_its_last_logical", 21, kMove, 0, 19 * kMiB, 0, 21, 19},
        {"extended_past_its_first_boot_record", 21, kMove, kMiBs, 29 * kMiB, kBad, 0, 0},
        {"extended_moved_down", 21, kMove, -5 * kMiBs, 35 * kMiB, 0, 16, 35},
        {"extended_over_the_primary", 21, kMove, -11 * kMiBs, 41 * kMiB, kBad, 0, 0},
    }, false);
}

// The layout of gpt_layout.h: p1 1+8 MiB, the EFI system partition 9+4, a gap to 24, p6
// 24+10, free space to the end of the usable area.
TEST(GptResize, ChangesAsTheToolsSeeThem) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    LEDRA_REQUIRE_TOOL("sfdisk");
    LEDRA_REQUIRE_TOOL("parted");
    support::TempDir dir;
    const std::string base = dir.File("gpt.img");
    support::MakeImage(base, 64 * kMiB);
    fdisktest::MakeGpt(base);
    {
        Library lib({base});
        ASSERT_EQ(lib.Create(), 0u);
        fdisktest::FillPartitions(base, lib.Partitions());
    }
    // The usable area ends 33 sectors before the disk's end.
    const u64 usableEnd = 64 * kMiB - 33 * 512;
    const u32 kMove = FDISK_IOCTL_RESIZE_AND_MOVE;
    const u32 kGrow = FDISK_IOCTL_GROW;
    const u32 kBad = TARN_ERR_BAD_PARAMS;
    RunChanges(base, {
        {"grown_up_to_the_next", 9, kGrow, 0, 15 * kMiB, 0, 9, 15},
        {"grown_over_the_next", 9, kGrow, 0, 16 * kMiB, kBad, 0, 0},
        {"grown_into_a_neighbour", 1, kGrow, 0, 9 * kMiB, kBad, 0, 0},
        {"moved_down", 24, kMove, -4 * kMiBs, 10 * kMiB, 0, 20, 10},
        {"moved_onto_the_previous", 24, kMove, -12 * kMiBs, 10 * kMiB, kBad, 0, 0},
        {"moved_before_the_usable_area", 1, kMove, -kMiBs, 8 * kMiB, kBad, 0, 0},
        {"grown_past_the_usable_area", 24, kMove, 0, usableEnd - 24 * kMiB + 512, kBad, 0, 0},
        {"shrunk", 24, kMove, 0, 3 * kMiB, 0, 24, 3},
        {"moved_up_and_grown", 1, kMove, kMiBs, 7 * kMiB + kMiB, kBad, 0, 0},
        {"moved_up_and_kept", 1, kMove, kMiBs, 7 * kMiB, 0, 2, 7},
        // A length of 1 asks for a move only: the partition keeps its length.
        {"moved_only_down", 24, kMove, -4 * kMiBs, 1, 0, 20, 10},
        {"moved_only_up", 1, kMove, 0x100000, 1, kBad, 0, 0},
    }, true);
}

// The check of a move only answers what the move does: the length stays, on GPT as on MBR.
TEST(GptResize, CheckOfAMoveOnlyKeepsTheLength) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    const std::string image = dir.File("gpt.img");
    support::MakeImage(image, 64 * kMiB);
    fdisktest::MakeGpt(image);
    Library lib({image}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    Item target = Target(lib.Partitions(), 24 * kMiB);
    ASSERT_NE(target.item, nullptr);
    const std::vector<u8> in = ResizeInput(-4 * kMiBs, 1);
    u8 out[16] = {};
    ASSERT_EQ(Control(target.item, FDISK_IOCTL_CHECK_RESIZE_AND_MOVE, in.data(), 16, out, sizeof out), 0u);
    EXPECT_EQ(static_cast<i64>(TARN::LoadLe64(out)), -4 * kMiBs);
    EXPECT_EQ(TARN::LoadLe64(out + 8), 10 * kMiB);
}

TEST(MbrResize, LimitsAndChecksAnswerWhatFits) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    const std::string image = fdisktest::MakeLayoutImage(dir);
    const std::string disk = support::ReadFile(image);
    // One track of the images' geometry: the first partition may start there.
    const i64 kTrack = 63 * 512;
    // Read-only: the queries answer, the changes are refused.
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    struct Query {
        u64 target;
        u32 code;
        i64 delta;
        u64 length;
        i64 wantDelta;
        u64 wantLength;
    };
    const Query queries[] = {
        // Limits: on to the end of the free space after, back to the start of the free
        // space before.
        {1, FDISK_IOCTL_GET_RESIZE_LIMITS, 0, 0, 0, 20 * kMiB},
        {21, FDISK_IOCTL_GET_RESIZE_LIMITS, 0, 0, -10 * kMiBs, 53 * kMiB},
        {36, FDISK_IOCTL_GET_RESIZE_LIMITS, 0, 0, -10 * kMiBs + kTrack, 25 * kMiB - kTrack},
        {22, FDISK_IOCTL_GET_RESIZE_LIMITS, 0, 0, 0, 13 * kMiB},
        // Checks: the nearest extent that fits.
        {22, FDISK_IOCTL_CHECK_RESIZE_AND_MOVE, 0, 14 * kMiB, 0, 13 * kMiB},
        {1, FDISK_IOCTL_CHECK_RESIZE_AND_MOVE, -kMiBs, 1, -kMiBs + kTrack, 10 * kMiB},
        {21, FDISK_IOCTL_CHECK_RESIZE_AND_MOVE, 0, 10 * kMiB, 0, 19 * kMiB},
        {21, FDISK_IOCTL_CHECK_RESIZE_AND_MOVE, 3 * kMiBs, 27 * kMiB, 0, 27 * kMiB},
        {36, FDISK_IOCTL_CHECK_RESIZE_AND_MOVE, 0, 100 * kMiB, 0, 15 * kMiB},
        {36, FDISK_IOCTL_CHECK_RESIZE_AND_MOVE, 100 + 0, 4 * kMiB, 512, 4 * kMiB},
    };
    for (const Query& q : queries) {
        SCOPED_TRACE("partition at " + std::to_string(q.target) + " MiB, code " + std::to_string(q.code));
        Item target = Target(items, q.target * kMiB);
        ASSERT_NE(target.item, nullptr);
        std::vector<u8> in = ResizeInput(q.delta, q.length);
        u8 out[16] = {};
        const bool limits = q.code == FDISK_IOCTL_GET_RESIZE_LIMITS;
        ASSERT_EQ(Control(target.item, q.code, limits ? nullptr : in.data(), limits ? 0 : 16, out, 16), 0u);
        EXPECT_EQ(static_cast<i64>(TARN::LoadLe64(out)), q.wantDelta);
        EXPECT_EQ(TARN::LoadLe64(out + 8), q.wantLength);
    }
    Item p1 = Target(items, kMiB);
    std::vector<u8> in = ResizeInput(0, 5 * kMiB);
    u8 grow[8];
    TARN::StoreLe64(grow, 12 * kMiB);
    EXPECT_EQ(Control(p1.item, FDISK_IOCTL_RESIZE_AND_MOVE, in.data(), 16), TARN_ERR_READ_ONLY);
    EXPECT_EQ(Control(p1.item, FDISK_IOCTL_GROW, grow, 8), TARN_ERR_READ_ONLY);
    // Short buffers and a gap.
    u8 out[16];
    EXPECT_EQ(Control(p1.item, FDISK_IOCTL_GET_RESIZE_LIMITS, nullptr, 0, out, 15), TARN_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(Control(p1.item, FDISK_IOCTL_CHECK_RESIZE_AND_MOVE, in.data(), 15, out, 16), TARN_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(Control(p1.item, FDISK_IOCTL_GROW, grow, 7), TARN_ERR_BUFFER_TOO_SMALL);
    Item gap = fdisktest::FirstGap(items, FDISK_ITEM_MBR_PRIMARY);
    EXPECT_EQ(Control(gap.item, FDISK_IOCTL_GET_RESIZE_LIMITS, nullptr, 0, out, 16), TARN_ERR_BAD_PARAMS);
    EXPECT_TRUE(support::ReadFile(image) == disk);
}

TEST(MbrResize, ATableChangedBehindTheLibraryIsNotWritten) {
    LEDRA_REQUIRE_TOOL("sfdisk");
    support::TempDir dir;
    const std::string image = fdisktest::MakeLayoutImage(dir);
    Library lib({image}, 0, true);
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    support::MustRun({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", "--delete", image, "1"});
    const std::string changed = support::ReadFile(image);
    std::vector<u8> in = ResizeInput(0, 8 * kMiB);
    EXPECT_EQ(Control(Target(items, 22 * kMiB).item, FDISK_IOCTL_RESIZE_AND_MOVE, in.data(), 16),
              FDISK_ERR_LAYOUT_CHANGED);
    EXPECT_TRUE(support::ReadFile(image) == changed);
}

TEST(GptResize, LimitsReachTheEndOfTheUsableArea) {
    LEDRA_REQUIRE_TOOL("sgdisk");
    support::TempDir dir;
    const std::string image = dir.File("gpt.img");
    support::MakeImage(image, 64 * kMiB);
    fdisktest::MakeGpt(image);
    Library lib({image});
    ASSERT_EQ(lib.Create(), 0u);
    std::vector<Item> items = lib.Partitions();
    u8 out[16] = {};
    ASSERT_EQ(Control(Target(items, 24 * kMiB).item, FDISK_IOCTL_GET_RESIZE_LIMITS, nullptr, 0, out, 16), 0u);
    EXPECT_EQ(TARN::LoadLe64(out), 0u);
    EXPECT_EQ(TARN::LoadLe64(out + 8), 64 * kMiB - 33 * 512 - 24 * kMiB);
    ASSERT_EQ(Control(Target(items, 9 * kMiB).item, FDISK_IOCTL_GET_RESIZE_LIMITS, nullptr, 0, out, 16), 0u);
    EXPECT_EQ(TARN::LoadLe64(out + 8), 15 * kMiB);
    ASSERT_EQ(Control(Target(items, kMiB).item, FDISK_IOCTL_GET_RESIZE_LIMITS, nullptr, 0, out, 16), 0u);
    EXPECT_EQ(TARN::LoadLe64(out + 8), 8 * kMiB);
    std::vector<u8> in = ResizeInput(-20 * kMiBs, 10 * kMiB);
    ASSERT_EQ(Control(Target(items, 24 * kMiB).item, FDISK_IOCTL_CHECK_RESIZE_AND_MOVE, in.data(), 16, out, 16), 0u);
    EXPECT_EQ(static_cast<i64>(TARN::LoadLe64(out)), -11 * kMiBs);
    EXPECT_EQ(TARN::LoadLe64(out + 8), 10 * kMiB);
}

}  // namespace

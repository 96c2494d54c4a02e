// The LVM2 volume-group model built from metadata text: what lvm2 writes is accepted,
// and broken descriptions (loops, double claims, extents outside a PV, gaps) are refused.
#include <cstring>

#include "lvm_fixture.h"
#include "support/lvmimage.h"

namespace {

using lvmtest::Fixture;
using lvmtest::LvmTest;
using lvmtest::Patched;
using lvmtest::Traced;

// Turns metadata text into a volume group and checks the status returned, the linked structures
// and the trace. Tests take fixture text, often changed by Patched, and hand it to Build, which
// keeps the result in vg; Lv, Pv and Runs then look into that group, so they need a successful
// Build first. The fixture frees vg in Build and in TearDown, which is why a test that passes the
// group to LvmAddVg must set vg to null straight afterwards. Pointers taken from one group are
// dead after the next Build.
class LvmModel : public LvmTest {
protected:
    // The base part runs first and the context is made from the test's memory object. If the
    // ASSERT fails, the test body is skipped but TearDown still runs.
    void SetUp() override {
        LvmTest::SetUp();
        ASSERT_EQ(fdisk::LvmCreateContext(&memory, 7, &context), TARN_OK);
    }
    // Undoes SetUp in reverse: the group goes before the context and the base part comes last. vg
    // is null here after a refused parse or a handover to the context.
    void TearDown() override {
        fdisk::LvmFreeVg(vg);
        fdisk::LvmFreeContext(context);
        LvmTest::TearDown();
    }
    // Clearing vg before the parse lets a test tell that a refused text left no group behind. The
    // parser receives its own writable copy with an explicit length, and nothing on this side
    // frees that copy after the call.
    u32 Build(const std::string& text) {
        fdisk::LvmFreeVg(vg);
        vg = nullptr;
        char* copy = lvmtest::TextCopy(&memory, text);
        return fdisk::LvmParseVg(context, copy, static_cast<u32>(text.size()), &vg);
    }
    // The lookup takes the name with its length. Many callers dereference the result directly, so
    // the name has to exist in the current group.
    fdisk::LvmLv* Lv(const char* name) {
        return fdisk::LvmFindLv(vg, name, static_cast<u32>(std::strlen(name)));
    }
    fdisk::LvmPv* Pv(const char* name) {
        return fdisk::LvmFindPv(vg, name, static_cast<u32>(std::strlen(name)));
    }
    // The PV's runs as "first+count:owner" words.
    std::string Runs(const char* pv) {
        std::string out;
        // The string follows the list's own order, so comparing it also pins how the PV is split
        // and that the free gaps are runs of their own.
        for (const fdisk::LvmPeArea* run = Pv(pv)->areas; run != nullptr; run = run->next) {
            if (!out.empty()) out += " ";
            // A run without an owner is free space. For a used run the owner is a segment, and the
            // name comes from that segment's LV: extent 2, one long, held by lin gives "2+1:lin".
            out += std::to_string(run->first) + "+" + std::to_string(run->count) + ":" +
                   (run->owner ? run->owner->lv->name : "free");
        }
        return out;
    }

    fdisk::CLvmContext* context = nullptr;
    // Belongs to the fixture until LvmAddVg receives it; null whenever no group is held.
    fdisk::LvmVg* vg = nullptr;
};

// Parses the full fixture with no device present, then checks the group, the split of both PVs,
// one LV of each kind and finally the printed report.
TEST_F(LvmModel, VolumeGroupAsLvm2WritesIt) {
    ASSERT_EQ(Build(Fixture("vg_full.txt")), TARN_OK);
    EXPECT_STREQ(vg->name, "vg0");
    EXPECT_EQ(std::string(vg->id, 32), "HSGi1uhVr2cQUmV5mWimE9ccwli7rYnZ");
    EXPECT_EQ(vg->seqno, 7u);
    EXPECT_EQ(vg->extentSize, 8192u);
    // No device is known: the VG is partial.
    EXPECT_EQ(vg->status, fdisk::LVM_VG_RESIZEABLE | fdisk::LVM_STATUS_READ |
                              fdisk::LVM_STATUS_WRITE | fdisk::LVM_VG_PARTIAL);
    EXPECT_TRUE(Traced("Can't find device for SM3AFy-Tgo1-hFIw-uSyR-gaE2-jS2b-UozvNy"));
    EXPECT_EQ(vg->allocPolicy, fdisk::LVM_ALLOC_NORMAL);
    EXPECT_EQ(vg->pvCount, 2u);
    EXPECT_EQ(vg->peCount, 30u);
    // Nine extents are taken: on pv0 one by lin, two by str, one by mir_mimage_0 and one by
    // mir_mlog; on pv1 one by lin, two by str and one by mir_mimage_1. The LV zer has two extents
    // of its own but claims none on a PV.
    EXPECT_EQ(vg->freeCount, 30u - 9u);
    EXPECT_EQ(Runs("pv0"), "0+2:free 2+1:lin 3+1:free 4+2:str 6+2:free 8+1:mir_mimage_0 "
                           "9+1:free 10+1:mir_mlog 11+4:free");
    EXPECT_EQ(Runs("pv1"), "0+1:lin 1+3:free 4+2:str 6+2:free 8+1:mir_mimage_1 9+6:free");
    EXPECT_EQ(Pv("pv0")->peStart, 2048u);
    EXPECT_EQ(Pv("pv0")->devSize, 131072u);
    EXPECT_EQ(Pv("pv0")->status, fdisk::LVM_PV_ALLOCATABLE);

    fdisk::LvmLv* lin = Lv("lin");
    ASSERT_NE(lin, nullptr);
    EXPECT_EQ(lin->extentCount, 2u);
    // The size is the extent count times the extent size: 2 * 8192 = 16384 sectors.
    EXPECT_EQ(lin->sectors, 2u * 8192);
    EXPECT_EQ(lin->segmentCount, 2u);
    EXPECT_EQ(lin->allocPolicy, fdisk::LVM_ALLOC_INHERIT);
    // The same value that an explicit "major = -1" gives in the fixed minor case further down.
    EXPECT_EQ(lin->major, 0xFFFFFFFFu);
    ASSERT_NE(lin->segments, nullptr);
    EXPECT_EQ(lin->segments->type, fdisk::LVM_SEG_STRIPED);
    // A segment with one stripe holds 1 here, not 0. ModelSegments in lvm_root.cpp depends on
    // knowing this when it prints the 0 that lvs shows.
    EXPECT_EQ(lin->segments->stripeSize, 1u);
    // The area points at the PV's run itself, the one shown as "2+1:lin" above, so model and PV
    // list share one object.
    EXPECT_EQ(lin->segments->areas[0].run->first, 2u);
    EXPECT_EQ(lin->segments->next->startExtent, 1u);

    fdisk::LvmLv* str = Lv("str");
    const fdisk::LvmSegment* striped = str->segments;
    EXPECT_EQ(striped->areaCount, 2u);
    // Each stripe gets an equal share of the segment: 4 extents over 2 stripes make 2 on each PV,
    // which is the "4+2:str" run in both lists.
    EXPECT_EQ(striped->areaLength, 2u);
    EXPECT_EQ(striped->stripeSize, 128u);
    EXPECT_EQ(striped->areas[1].run->pv, Pv("pv1"));
    // A run also records which stripe of its segment it serves, so the way back from PV to LV
    // keeps the stripe order.
    EXPECT_EQ(striped->areas[1].run->stripe, 1u);

    fdisk::LvmLv* mir = Lv("mir");
    const fdisk::LvmSegment* mirror = mir->segments;
    EXPECT_EQ(mirror->type, fdisk::LVM_SEG_MIRROR);
    EXPECT_EQ(mirror->areaCount, 2u);
    // The areas of this mirror refer to other LVs, not to PV runs, so lv is the member to read and
    // run is not.
    EXPECT_EQ(mirror->areas[0].kind, fdisk::LVM_AREA_LV);
    EXPECT_EQ(mirror->areas[1].lv, Lv("mir_mimage_1"));
    EXPECT_EQ(mirror->mirrorLog, Lv("mir_mlog"));
    EXPECT_EQ(mirror->regionSize, 1024u);
    EXPECT_TRUE(mir->status & fdisk::LVM_LV_MIRRORED);
    EXPECT_TRUE(Lv("mir_mimage_0")->status & fdisk::LVM_LV_MIRROR_IMAGE);
    EXPECT_FALSE(Lv("mir_mimage_0")->status & fdisk::LVM_LV_VISIBLE);
    EXPECT_TRUE(Lv("mir_mlog")->status & fdisk::LVM_LV_MIRROR_LOG);
    // The users list is the link back from an LV to the segments built on it; here the log leads
    // to the mirror's segment.
    ASSERT_NE(Lv("mir_mlog")->users, nullptr);
    EXPECT_EQ(Lv("mir_mlog")->users->segment, mirror);
    EXPECT_TRUE(Traced("as an user of mir_mimage_0"));

    EXPECT_EQ(Lv("zer")->segments->type, fdisk::LVM_SEG_ZERO);
    EXPECT_EQ(Lv("zer")->sectors, 2u * 8192);

    // The report walks the whole model.
    fdisk::LvmReportVg(vg);
    // The searched text has the report's successive fields joined without line breaks, so both
    // their order and their padding matter for a match.
    EXPECT_TRUE(Traced("--- Volume group ---VG Name               vg0System ID             "));
    EXPECT_TRUE(Traced("VG Access             read/writeVG Status             resizable"));
    // Ranges are printed half open: [2 3) is the single extent 2. The expected words must equal
    // the library's output letter for letter.
    EXPECT_TRUE(Traced(" Pe: pv0 (not conencted) [2 3) lin"));
    EXPECT_TRUE(Traced(" LV Name                mir_mimage_1"));
    // The number in brackets is the stripe size in hexadecimal: 80 is the 128 checked above. The
    // LV's four extents print as [0 4).
    EXPECT_TRUE(Traced(" Le: striped(80) [0 4)"));
    EXPECT_TRUE(Traced("--- Physical volume (not connected) ---PV Name               pv1"));
}

TEST_F(LvmModel, WhatLvm2AlsoWritesIsAccepted) {
    // A VG just made by vgcreate has no LVs.
    ASSERT_EQ(Build(Fixture("vg_nolv.txt")), TARN_OK);
    EXPECT_EQ(vg->lvs, nullptr);
    EXPECT_EQ(vg->lvCount, 0u);
    // With no LVs to claim anything, all 63 extents of the group count as free.
    EXPECT_EQ(vg->freeCount, 63u);

    // Each patch below starts again from this text, so the changes don't add up from one case to
    // the next.
    const std::string full = Fixture("vg_full.txt");
    // A flag word the table does not know is traced and ignored.
    ASSERT_EQ(Build(Patched(full, "status = [\"READ\", \"WRITE\", \"VISIBLE\"]\n\t\t\tflags = []",
                            "status = [\"READ\", \"WRITE\", \"VISIBLE\"]\n\t\t\tflags = "
                            "[\"NOAUTOACTIVATE\"]")),
              TARN_OK);
    EXPECT_TRUE(Traced("Unknown status flag NOAUTOACTIVATE ignored."));
    // Comparing the whole status shows that the unknown word sets no bit. LVM_LV_VIRTUAL is
    // expected although the patched status list doesn't name it.
    EXPECT_EQ(Lv("lin")->status,
              fdisk::LVM_STATUS_READ | fdisk::LVM_STATUS_WRITE | fdisk::LVM_LV_VISIBLE |
                  fdisk::LVM_LV_VIRTUAL);

    // A segment type that is not mapped makes only that LV unusable.
    ASSERT_EQ(Build(Patched(full, "type = \"zero\"", "type = \"thin\"")), TARN_OK);
    EXPECT_TRUE(Lv("zer")->status & fdisk::LVM_LV_UNSUPPORTED);
    EXPECT_EQ(Lv("zer")->segments->type, fdisk::LVM_SEG_UNSUPPORTED);
    EXPECT_FALSE(Lv("lin")->status & fdisk::LVM_LV_UNSUPPORTED);
    EXPECT_TRUE(Traced("Segment type thin of logical volume zer is not supported."));

    // A mirror without a log; an allocation policy the table does not know.
    ASSERT_EQ(Build(Patched(Patched(full, "mirror_log = \"mir_mlog\"", ""), "flags = []\n\textent",
                            "flags = []\n\tallocation_policy = \"cling_by_tags\"\n\textent")),
              TARN_OK);
    // Leaving the log out is allowed and gives null, whereas naming a log that doesn't exist is
    // refused in the next test.
    EXPECT_EQ(Lv("mir")->segments->mirrorLog, nullptr);
    EXPECT_EQ(vg->allocPolicy, fdisk::LVM_ALLOC_UNKNOWN);

    // An extent count that is no multiple of the stripes gives each stripe the rounded
    // down share.
    ASSERT_EQ(Build(Patched(full, "extent_count = 4\t# 16", "extent_count = 5\t# 20")), TARN_OK);
    // 5 / 2 rounds down to 2 per stripe while the LV keeps its count of 5, so the fifth extent
    // claims nothing and the runs of pv1 stay as they were.
    EXPECT_EQ(Lv("str")->segments->areaLength, 2u);
    EXPECT_EQ(Lv("str")->extentCount, 5u);
    EXPECT_EQ(Runs("pv1"), "0+1:lin 1+3:free 4+2:str 6+2:free 8+1:mir_mimage_1 9+6:free");

    // A fixed minor number.
    ASSERT_EQ(Build(Patched(full, "\"VISIBLE\"]\n\t\t\tflags = []\n\t\t\tcreation_time",
                            "\"VISIBLE\", \"FIXED_MINOR\"]\n\t\t\tflags = []\n\t\t\tmajor = -1\n"
                            "\t\t\tminor = 12\n\t\t\tcreation_time")),
              TARN_OK);
    EXPECT_EQ(Lv("lin")->minor, 12u);
    // -1 is kept as a 32-bit value with every bit set, and giving a fixed minor doesn't change it.
    EXPECT_EQ(Lv("lin")->major, 0xFFFFFFFFu);
}

// Every row makes one change to a text that parses, so the refusal can be put down to that change.
TEST_F(LvmModel, BrokenDescriptionsAreRefused) {
    const std::string full = Fixture("vg_full.txt");
    std::string longName(200, 'n');
    const struct {
        const char* what;
        // The tabs, commas and line ends around a value pick the place to change. For example
        // "pv0", 4 followed by a comma is the first stripe of str, while "pv0", 2 followed by a
        // line end belongs to lin.
        std::string from;
        // Values sit right at the limits. pv1 has extents 0 to 14, so a start of 15 is the first
        // one outside. A start of 4294967295 with a count of 2 would wrap to 1 in 32 bits, so a
        // plain sum would look valid. An extent size of 4294967296 would become 0 if cut to 32
        // bits.
        std::string to;
        // Null where the row doesn't fix the wording; an error still has to be reported.
        const char* traced;
    } cases[] = {
        {"version 2", "version = 1", "version = 2", "unrecognised version number"},
        {"no version", "version = 1", "", "missing version number"},
        {"no contents", "contents = \"Text Format Volume Group\"", "", "missing contents field"},
        {"other contents", "Text Format Volume Group", "Text Format Volume", "unrecognised contents field"},
        {"no VG id", "id = \"HSGi1u-hVr2-cQUm-V5mW-imE9-ccwl-i7rYnZ\"", "", "Couldn't read uuid"},
        {"no VG status", "status = [\"RESIZEABLE\", \"READ\", \"WRITE\"]", "",
         "Could not find/parse status flags."},
        {"status not strings", "status = [\"RESIZEABLE\", \"READ\", \"WRITE\"]", "status = [1]",
         "Status value is not a string."},
        {"system id not a string", "format = \"lvm2\"", "system_id = 5", "system_id must be a string"},
        {"extent size 2^32", "extent_size = 8192", "extent_size = 4294967296", "extent_size"},
        {"extent size 0", "extent_size = 8192", "extent_size = 0", "Extent size"},
        {"no physical volumes", "physical_volumes {", "physical_volumez {", "physical volumes"},
        {"self-referencing LV", "\"pv0\", 2\n", "\"lin\", 0\n", "maps onto itself"},
        {"loop of LVs", "\"pv0\", 8\n", "\"mir\", 0\n", "maps onto itself"},
        {"double claim", "\"pv0\", 4,", "\"pv0\", 2,", "claimed twice"},
        {"claim inside another run", "\"pv1\", 8\n", "\"pv1\", 5\n", "claimed twice"},
        {"extents past pe_count", "\"pv1\", 8\n", "\"pv1\", 15\n", "lie outside it"},
        {"first + count past 2^32", "\"pv0\", 4,", "\"pv0\", 4294967295,", "lie outside it"},
        {"unknown PV", "\"pv1\", 0\n", "\"pv9\", 0\n", "Couldn't find volume 'pv9'"},
        {"stripe count 2^32 - 1", "stripe_count = 2\n", "stripe_count = 4294967295\n", nullptr},
        {"three stripes listed as two", "stripe_count = 2\n", "stripe_count = 3\n", nullptr},
        {"no stripe size", "stripe_size = 128", "", nullptr},
        {"segment count", "segment_count = 2", "segment_count = 3", "Segment count"},
        {"gap between segments", "start_extent = 1", "start_extent = 2", "gap or overlap"},
        {"overlapping segments", "start_extent = 1", "start_extent = 0", "gap or overlap"},
        {"no extent count", "extent_count = 2\t# 8 Megabytes", "", nullptr},
        {"zero extents", "extent_count = 2", "extent_count = 0", nullptr},
        {"LV name of 200 characters", "\t\tzer {", "\t\t" + longName + " {", "is too long"},
        {"mirror without mirrors", "mirrors = [", "mirrorz = [", nullptr},
        {"unknown mirror log", "mirror_log = \"mir_mlog\"", "mirror_log = \"nolog\"", "mirror log"},
        {"PV listed twice", "SM3AFy-Tgo1-hFIw-uSyR-gaE2-jS2b-UozvNy", "pUn2Gi-OfeK-rfei-miKh-Uxsy-PWV6-YoF8CQ",
         "listed twice"},
        {"LV listed twice", "\t\tzer {", "\t\tlin {", "listed twice"},
        {"negative extent", "\"pv0\", 2\n", "\"pv0\", -2\n", nullptr},
        {"unbalanced braces", "\t\t\t\tstripes = [\n\t\t\t\t\t\"pv0\", 10\n\t\t\t\t]\n\t\t\t}", "", "Parse error"},
    };
    // Two traces: moving str on pv0 from 4 to 2 makes it cover 2 and 3, but lin holds 2. Moving
    // mir_mimage_1 on pv1 from 8 to 5 puts it on the second extent of str, which covers 4 and 5.
    for (const auto& c : cases) {
        // Without this, a message left by an earlier row could satisfy the checks of this one.
        lvmtest::Log().Clear();
        EXPECT_EQ(Build(Patched(full, c.from, c.to)), TARN_ERR_CORRUPT) << c.what;
        EXPECT_EQ(vg, nullptr) << c.what;
        if (c.traced != nullptr) {
            EXPECT_TRUE(Traced(c.traced)) << c.what;
        }
        EXPECT_FALSE(lvmtest::Errors().empty()) << c.what << ": not reported";
    }
    // Contents and version are valid here, so the parse gets past those checks and fails on the
    // absent group.
    EXPECT_EQ(Build("no volume group = 1\ncontents = \"Text Format Volume Group\"\nversion = 1\n"),
              TARN_ERR_CORRUPT);
    EXPECT_TRUE(Traced("Couldn't find volume group in file."));
}

TEST_F(LvmModel, NestingOfLvsIsBounded) {
    // A chain of mirrors each made of the next: eight levels are refused.
    std::string lvs;
    // Gives l0 to l8, where l0 to l7 each lie on the next LV and l8 lies on pv0.
    const int levels = 9;
    for (int i = 0; i < levels; ++i) {
        std::string area = i + 1 < levels ? "\"l" + std::to_string(i + 1) + "\", 0" : "\"pv0\", 0";
        // Each LV is one extent in one single-stripe segment. The id comes from the index so that
        // no two LVs share one.
        lvs += "l" + std::to_string(i) + " { id = \"" + support::LvmIdText(support::LvmTestId(i)) +
               "\" status = [\"READ\", \"WRITE\"] segment_count = 1 segment1 { start_extent = 0 "
               "extent_count = 1 type = \"striped\" stripe_count = 1 stripes = [" + area + "] } }\n";
    }
    // The anchor is the end of the physical volumes section followed by the group's closing brace,
    // so the new section lands inside the group.
    std::string text = Patched(Fixture("vg_nolv.txt"), "\t}\n\n}",
                               "\t}\n\tlogical_volumes {\n" + lvs + "\t}\n}");
    EXPECT_EQ(Build(text), TARN_ERR_CORRUPT);
    EXPECT_TRUE(Traced("Logical volumes nest too deep"));
    // Putting l7 straight on pv0 shortens the chain by one level, which is accepted. It has to use
    // extent 1 because l8 stays in the text and still claims extent 0.
    EXPECT_EQ(Build(Patched(text, "\"l8\", 0", "\"pv0\", 1")), TARN_OK);
}

TEST_F(LvmModel, PoliciesAndSegmentTypes) {
    // The short form "norm" is accepted, but a longer word that merely starts with a known one,
    // such as "normalx", is unknown.
    EXPECT_EQ(fdisk::LvmParseAllocPolicy("norm", 4, &memory), fdisk::LVM_ALLOC_NORMAL);
    EXPECT_EQ(fdisk::LvmParseAllocPolicy("contiguous", 10, &memory), fdisk::LVM_ALLOC_CONTIGUOUS);
    EXPECT_EQ(fdisk::LvmParseAllocPolicy("inherit", 7, &memory), fdisk::LVM_ALLOC_INHERIT);
    EXPECT_EQ(fdisk::LvmParseAllocPolicy("contiguousx", 11, &memory), fdisk::LVM_ALLOC_UNKNOWN);
    EXPECT_EQ(fdisk::LvmParseAllocPolicy("normalx", 7, &memory), fdisk::LVM_ALLOC_UNKNOWN);
    EXPECT_EQ(fdisk::LvmParseSegmentType("snapshot-origin", 15, &memory), 4);
    EXPECT_EQ(fdisk::LvmParseSegmentType("zero", 4, &memory), 6);
    // A mere beginning of a known name doesn't match; -1 stands for no match, so callers must test
    // for it before using the number as a type.
    EXPECT_EQ(fdisk::LvmParseSegmentType("zer", 3, &memory), -1);
    EXPECT_EQ(fdisk::LvmParseSegmentType("thin-pool", 9, &memory), -1);
}

TEST_F(LvmModel, SecondCopyOfAVgIsTheSameVg) {
    const std::string full = Fixture("vg_full.txt");
    ASSERT_EQ(Build(full), TARN_OK);
    // The context holds the group from here on, so vg is cleared to keep Build and TearDown from
    // freeing it.
    fdisk::LvmAddVg(context, vg);
    vg = nullptr;
    ASSERT_EQ(Build(full), TARN_OK);
    fdisk::LvmAddVg(context, vg);
    vg = nullptr;
    EXPECT_EQ(context->vgCount, 1u);
    // An older copy does not replace it; a newer one does.
    ASSERT_EQ(Build(Patched(Patched(full, "seqno = 7", "seqno = 6"), "\t\tzer {", "\t\tzz {")),
              TARN_OK);
    // This copy has the lower seqno 6 and calls the LV zz where the held one has zer, so the name
    // tells which copy survived.
    fdisk::LvmAddVg(context, vg);
    vg = nullptr;
    EXPECT_NE(fdisk::LvmFindLv(context->vgs, "zer", 3), nullptr);
    ASSERT_EQ(Build(Patched(Patched(full, "seqno = 7", "seqno = 8"), "\t\tzer {", "\t\tzz {")),
              TARN_OK);
    fdisk::LvmAddVg(context, vg);
    vg = nullptr;
    EXPECT_EQ(context->vgCount, 1u);
    EXPECT_EQ(context->vgs->seqno, 8u);
    EXPECT_NE(fdisk::LvmFindLv(context->vgs, "zz", 2), nullptr);
}

// Fails the first allocation of a parse, then the second, and so on until a parse needs fewer than
// nth and succeeds. Each failure must give the out-of-memory status and no group.
TEST_F(LvmModel, OutOfMemoryAtEveryAllocation) {
    const std::string full = Fixture("vg_full.txt");
    for (u64 nth = 1;; ++nth) {
        // The copy is made before the failure is armed, so the failure hits the parser and not the
        // test. This is also why Build, which copies by itself, isn't used.
        char* copy = lvmtest::TextCopy(&memory, full);
        ASSERT_NE(copy, nullptr);
        memory.FailAllocation(nth);
        u32 status = fdisk::LvmParseVg(context, copy, static_cast<u32>(full.size()), &vg);
        // Disarmed at once, so that later allocations, including the next round's copy, go
        // through.
        memory.FailAllocation(0);
        if (status == TARN_OK) break;
        EXPECT_EQ(status, TARN_ERR_NO_MEMORY) << nth;
        EXPECT_EQ(vg, nullptr);
        // Ends the test if no parse ever succeeds; the EXPECT checks above wouldn't stop the loop.
        ASSERT_LT(nth, 100000u);
    }
}

}  // namespace

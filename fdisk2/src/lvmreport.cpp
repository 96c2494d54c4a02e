// The trace report of an LVM2 volume group: the VG, each PV with the layout of its
// extent runs, and each LV with its segments and what they map onto.
#include "lvmdiscover.h"
#include "trace.h"

namespace fdisk {

namespace {

// Writes a volume group out as trace lines, from the top down. LvmReportVg prints the group's own
// figures, then passes its PVs to ReportPv, which lists their extent runs through ReportRun, and
// its LVs to ReportLv, which walks their segments through ReportSegment. A segment that maps onto
// another LV leads back into ReportLv at a greater depth, so that LV is printed in full below its
// user. The model is only read, numbers come out in hexadecimal, and a line carries the cookie of
// the object it describes.
constexpr const char kBlanks[] = "                          ";  // 26
// sizeof also counts the terminating zero, so one is taken off to leave the 26 blanks.
constexpr int kMaxPad = sizeof(kBlanks) - 1;

// The depth is compared while still unsigned, so a huge value cannot turn negative in the cast: 3
// gives 3 blanks, 40 gives 26. The result is the precision of "%.*s", which must be an int and
// must not run past kBlanks.
int Pad(u32 depth) { return depth < static_cast<u32>(kMaxPad) ? static_cast<int>(depth) : kMaxPad; }

using ull = unsigned long long;

void ReportLv(const LvmLv* lv, u32 depth);

void ReportRun(const LvmPeArea* run, u32 depth) {
    const LvmPv* pv = run->pv;
    const char* owner = "free";
    if (run->owner != nullptr) {
        // A segment with a mirror log is shown under the log's name, even when its own LV is
        // known.
        if (run->owner->mirrorLog != nullptr)
            owner = run->owner->mirrorLog->name;
        else if (run->owner->lv != nullptr)
            owner = run->owner->lv->name;
        else
            owner = "unknown";
    }
    // The range is half open: a run with first 0x10 and count 0x20 prints as [10 30).
    FDiskTrace(pv->cookie, "%.*s Pe: %s%s [%x %x) %s", Pad(depth), kBlanks, pv->name,
             pv->device == nullptr ? " (not conencted)" : "", run->first, run->first + run->count,
             owner);
}

void ReportSegment(const LvmSegment* segment, u32 depth) {
    FDiskTrace(segment->cookie, "%.*s Le: %s(%x) [%x %x)", Pad(depth), kBlanks,
             LvmSegmentTypeName(segment->type), segment->stripeSize, segment->startExtent,
             segment->startExtent + segment->extentCount);
    // A striped segment with a stripe size of 0 gets its Le line and nothing more.
    bool striped = segment->type == LVM_SEG_STRIPED && segment->stripeSize != 0;
    if (!striped && segment->type != LVM_SEG_MIRROR) return;
    for (u32 i = 0; i < segment->areaCount; ++i) {
        const LvmArea& area = segment->areas[i];
        // Runs are listed only for striped segments. A mirror area that lies directly on a PV
        // prints nothing here, but its run still appears in the layout of that PV.
        if (area.kind == LVM_AREA_PV && striped && area.run != nullptr)
            ReportRun(area.run, depth + 1);
        else if (area.kind == LVM_AREA_LV)
            ReportLv(area.lv, depth + 1);
    }
}

// The LVs form no loop and nest at most LVM_MAX_LV_DEPTH deep (checked by the builder),
// so the recursion is bounded.
void ReportLv(const LvmLv* lv, u32 depth) {
    u32 cookie = lv->cookie;
    int pad = Pad(depth);
    char id[LVM_ID_TEXT_SIZE];
    LvmIdText(lv->id, id);
    FDiskTrace(cookie, "%.*s --- Logical volume ---", pad, kBlanks);
    FDiskTrace(cookie, "%.*s LV Name                %s", pad, kBlanks, lv->name);
    FDiskTrace(cookie, "%.*s LV UUID                %s", pad, kBlanks, id);
    FDiskTrace(cookie, "%.*s LV Write Access        %s", pad, kBlanks,
             (lv->status & LVM_STATUS_WRITE) ? "read/write" : "read only");
    FDiskTrace(cookie, "%.*s LV Size                %llx", pad, kBlanks, static_cast<ull>(lv->sectors));
    FDiskTrace(cookie, "%.*s Current LE             %x", pad, kBlanks, lv->extentCount);
    FDiskTrace(cookie, "%.*s Segments               %x", pad, kBlanks, lv->segmentCount);
    if (lv->status & LVM_LV_FIXED_MINOR) {
        // 0xFFFFFFFF means that no major is fixed, so only the minor is printed then.
        if (lv->major != 0xFFFFFFFF)
            FDiskTrace(cookie, "%.*s Persistent major       %x", pad, kBlanks, lv->major);
        FDiskTrace(cookie, "%.*s Persistent minor       %x", pad, kBlanks, lv->minor);
    }
    // Segments are indented one blank more than their LV, and ReportSegment adds another for what
    // they map onto, so a nested LV stands two blanks further in.
    for (const LvmSegment* segment = lv->segments; segment != nullptr; segment = segment->next)
        ReportSegment(segment, depth + 1);
    FDiskTrace(cookie, "%s", "");
}

void ReportPv(const LvmPv* pv) {
    u32 cookie = pv->cookie;
    // Widened before the multiplication: 0x100000 extents of 8192 sectors make 2^33 sectors, which
    // 32 bits cannot hold.
    u64 usable = u64{pv->peCount} * pv->extentSize;
    // With 1000 sectors and 3 extents of 300, 100 are unusable. When the extents claim more than
    // the device size, the result is 0 instead of a wrapped difference.
    u64 unusable = pv->devSize > usable ? pv->devSize - usable : 0;
    FDiskTrace(cookie, "--- %sPhysical volume%s ---PV Name               %s",
             pv->extentSize == 0 ? "NEW " : "", pv->device == nullptr ? " (not connected)" : "",
             pv->name);
    // Each size is given in bytes first (sectors shifted by 9), then in sectors within the
    // parentheses.
    FDiskTrace(cookie, "PV Size               %llx (%llx) / not usable %llx (%llx)",
             static_cast<ull>(pv->devSize << 9), static_cast<ull>(pv->devSize),
             static_cast<ull>(unusable << 9), static_cast<ull>(unusable));
    u32 freeCount = pv->peCount - pv->allocatedCount;
    // NO means that the PV has no extents or lacks the allocatable flag. A PV that is merely full
    // still reads yes, with a note.
    if (pv->peCount == 0 || !(pv->status & LVM_PV_ALLOCATABLE))
        FDiskTrace(cookie, "Allocatable           NO");
    else
        FDiskTrace(cookie, "Allocatable           yes %s", freeCount == 0 ? "(but full)" : "");
    char id[LVM_ID_TEXT_SIZE];
    LvmIdText(pv->id, id);
    // extentSize counts 512-byte sectors, so half of it is the size in KByte: 8192 sectors print
    // as 1000, hexadecimal for 4096.
    FDiskTrace(cookie,
             "PE Size (KByte)       %xTotal PE              %xFree PE               %x"
             "Allocated PE          %xPV UUID               %s",
             pv->extentSize / 2, pv->peCount, freeCount, pv->allocatedCount,
             id[0] != '\0' ? id : "none");
    FDiskTrace(cookie, "Layout of this pv:");
    for (const LvmPeArea* run = pv->areas; run != nullptr; run = run->next) ReportRun(run, 0);
    FDiskTrace(cookie, "%s", "");
}

}  // namespace

void LvmReportVg(const LvmVg* vg) {
    u32 cookie = vg->cookie;
    bool read = vg->status & LVM_STATUS_READ;
    bool write = vg->status & LVM_STATUS_WRITE;
    const char* access = read && write ? "read/write" : read ? "read" : write ? "write" : "error";
    FDiskTrace(cookie, "--- Volume group ---VG Name               %sSystem ID             %s",
             vg->name, vg->systemId);
    // The three empty strings fill the %s places after the access word. Format and arguments must
    // be changed together, or the later ones shift.
    FDiskTrace(cookie, "VG Access             %s%s%s%sVG Status             %s%sresizable", access,
             "", "", "", (vg->status & LVM_VG_EXPORTED) ? "exported/" : "",
             (vg->status & LVM_VG_RESIZEABLE) ? "" : "NOT ");
    if (vg->status & LVM_VG_CLUSTERED)
        FDiskTrace(cookie, "Clustered             yesShared                %s",
                 (vg->status & LVM_VG_SHARED) ? "yes" : "no");
    u32 active = vg->pvCount;
    // Without the partial flag the PV count is taken as the active count. With it, only PVs that
    // have a device count: 3 PVs with one disk not found give 2.
    if (vg->status & LVM_VG_PARTIAL) {
        active = 0;
        for (const LvmPv* pv = vg->pvs; pv != nullptr; pv = pv->next)
            if (pv->device != nullptr) ++active;
    }
    u32 allocated = vg->peCount - vg->freeCount;
    char id[LVM_ID_TEXT_SIZE];
    LvmIdText(vg->id, id);
    // The sizes in this line are in sectors, not bytes: each is an extent count times extentSize,
    // widened to 64 bits first.
    FDiskTrace(cookie,
             "MAX LV                %xCur LV                %xOpen LV               %xMax PV"
             "                %xCur PV                %xAct PV                %xVG Size"
             "               %llxPE Size               %xTotal PE              %xAlloc PE / "
             "Size       %x / %llxFree  PE / Size       %x / %llxVG UUID               %s",
             vg->maxLv, 0u, 0u, vg->maxPv, vg->pvCount, active,
             static_cast<ull>(u64{vg->peCount} * vg->extentSize), vg->extentSize, vg->peCount,
             allocated, static_cast<ull>(u64{allocated} * vg->extentSize), vg->freeCount,
             static_cast<ull>(u64{vg->freeCount} * vg->extentSize), id);
    for (const LvmPv* pv = vg->pvs; pv != nullptr; pv = pv->next) ReportPv(pv);
    for (const LvmLv* lv = vg->lvs; lv != nullptr; lv = lv->next) ReportLv(lv, 0);
}

}  // namespace fdisk

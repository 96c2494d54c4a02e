// Moving and resizing a dynamic volume in its database.
//
// Every plex of the volume is planned column by column: the first partition of a column
// moves by the requested offset (not below the end of its neighbour on the disk), the
// column's partitions count towards the column's share of the new length in volume-offset
// order, the one that crosses it is shortened to it, those beyond it are removed, and the
// last one may grow up to its next neighbour on the disk or the end of the logical disk.
// A request that cannot be reached is clipped to what can, and planned again. Every
// partition that changes, the last one of a column included, stays between its original
// neighbours, and the planned partitions of a disk are checked not to overlap before
// anything is written.
#include <cstring>

#include "layout.h"
#include "ldmdatabase.h"
#include "trace.h"

namespace fdisk {

namespace {

static constexpr const char kSourceTag[] = "fdisk2\\src\\ldmresize";

enum PlexKind : u32 { kConcatenated = 1, kStriped = 2, kParity = 3 };

struct PlanEntry {
    CLdmPartition* part;
    u64 start;  // planned
    u64 size;
    u8 removed;
};

struct Plan {
    CLdmVolume* volume;
    u32 logCookie;
    PlexKind kind;
    u32 width;    // data columns
    u64 stripe;   // 512-byte units (striped and RAID-5)
    u64 unit;     // the member disks' sector in 512-byte units
    PlanEntry* entries;
    u32 count;
};

PlexKind KindOf(CLdmPlex* plex) {
    switch (plex->GetLayout()) {
    case LDM_LAYOUT_SIMPLE:
    case LDM_LAYOUT_SPANNED: return kConcatenated;
    case LDM_LAYOUT_STRIPED: return kStriped;
    case LDM_LAYOUT_RAID5: return kParity;
    default: return static_cast<PlexKind>(0);
    }
}

PlanEntry* EntryOf(Plan& plan, CLdmPartition* part) {
    for (u32 i = 0; i < plan.count; ++i)
        if (plan.entries[i].part == part) return &plan.entries[i];
    return nullptr;
}

// The end of the partition before part on its disk (0 for none) and the start of the one
// after it (the logical disk's end for none), as the database stands.
void Neighbours(CLdmPartition* part, u64* low, u64* high) {
    *low = 0;
    *high = LdmLogicalSize512(part->m_pDisk->m_pContext);
    for (CLdmPartition* p = part->m_pDisk->m_pParts; p != nullptr; p = p->m_pNextOnDisk) {
        if (p == part || p->m_IsFree) continue;
        if (p->Start() < part->Start()) {
            const u64 end = p->Start() + p->Size();
            if (end > *low) *low = end;
        } else if (p->Start() < *high) {
            *high = p->Start();
        }
    }
}

u64 RoundDown(u64 value, u64 unit) { return unit <= 1 ? value : value - value % unit; }

// Checks the volume and fills the plan's kind, width and units.
u32 CheckVolume(Plan& plan) {
    CLdmVolume* v = plan.volume;
    LdmGroupContext* g = v->m_pGroup;
    if (g == nullptr || g->state != 1) {
        FDiskTrace(plan.logCookie, "Group state (%u) does not allow to modify it", g != nullptr ? g->state : 0u);
        return FDISK_REPORT(FDISK_ERR_MEMBER_MISSING);
    }
    if (v->m_pPlexes == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    plan.kind = static_cast<PlexKind>(0);
    plan.unit = 1;
    plan.count = 0;
    for (CLdmPlex* plex = v->m_pPlexes; plex != nullptr; plex = plex->m_pNextInVolume) {
        const PlexKind kind = KindOf(plex);
        u32 width = 1;
        if (kind == kStriped || kind == kParity) {
            const u32 columns = plex->m_Rec.ColumnCount;
            if (plex->m_Rec.StripeSize <= 0 || columns < (kind == kParity ? 3u : 2u) || columns > 0xFFFF)
                return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
            width = kind == kParity ? columns - 1 : columns;
            if (plan.kind != 0 && plan.stripe != static_cast<u64>(plex->m_Rec.StripeSize))
                return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
            plan.stripe = static_cast<u64>(plex->m_Rec.StripeSize);
        }
        if (kind == 0 || (plan.kind != 0 && (kind != plan.kind || width != plan.width))) {
            FDiskTrace(plan.logCookie, "Volume \"%s\" has plexes of different kinds", v->Name());
            return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        }
        plan.kind = kind;
        plan.width = width;
        for (CLdmPartition* part = plex->m_pParts; part != nullptr; part = part->m_pNextInPlex) {
            const LdmDiskContext* d = part->m_pDisk != nullptr ? part->m_pDisk->m_pContext : nullptr;
            if (d == nullptr) {
                FDiskTrace(plan.logCookie, "Volume \"%s\" contains not connected disks \"%s\"", v->Name(),
                           part->m_pDisk != nullptr ? part->m_pDisk->Name() : "");
                return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
            }
            // A partition that does not lie inside its logical disk is not moved.
            const u64 end = LdmLogicalSize512(d);
            if (part->Start() > end || part->Size() > end - part->Start()) return FDISK_REPORT(TARN_ERR_CORRUPT);
            const u64 unit = u64{1} << (d->shift - 9);
            if (unit > plan.unit) plan.unit = unit;
            ++plan.count;
        }
    }
    return TARN_OK;
}

// One planning pass for a move of delta and a column length of column (512-byte units).
// reachedDelta and reachedColumn receive what can be had (at most the request).
u32 PlanPass(Plan& plan, i64 delta, u64 column, i64* reachedDelta, u64* reachedColumn) {
    *reachedDelta = delta;
    *reachedColumn = column;
    u32 index = 0;
    for (CLdmPlex* plex = plan.volume->m_pPlexes; plex != nullptr; plex = plex->m_pNextInVolume) {
        const u32 columns = plan.kind == kConcatenated ? 1 : plex->m_Rec.ColumnCount;
        for (u32 c = 0; c < columns; ++c) {
            u64 done = 0;     // the column's planned length so far
            u64 original = 0; // and its length in the database
            bool first = true;
            for (CLdmPartition* part = plex->m_pParts; part != nullptr; part = part->m_pNextInPlex) {
                if (plan.kind != kConcatenated && part->Column() != c) continue;
                if (index == plan.count) return FDISK_REPORT(TARN_ERR_CORRUPT);
                PlanEntry& e = plan.entries[index++];
                e.part = part;
                e.removed = 0;
                // The partitions of a column follow each other in the volume.
                if (part->VolumeOffset() != original) {
                    FDiskTrace(plan.logCookie, "Partition \"%s\" is not where its column continues", part->Name());
                    return FDISK_REPORT(TARN_ERR_CORRUPT);
                }
                original += part->Size();
                u64 low = 0, high = 0;
                Neighbours(part, &low, &high);
                const bool last = [&] {
                    for (CLdmPartition* p = part->m_pNextInPlex; p != nullptr; p = p->m_pNextInPlex)
                        if (plan.kind == kConcatenated || p->Column() == c) return false;
                    return true;
                }();
                if (done >= column) {
                    // Beyond the column's length: the partition goes, its space is free.
                    e.start = part->Start();
                    e.size = 0;
                    e.removed = 1;
                    first = false;
                    continue;
                }
                const u64 need = column - done;
                u64 size = (part->Size() >= need || last) ? need : part->Size();
                u64 start = part->Start();
                if (first && delta < 0) {
                    // Down, not below the end of the partition before it.
                    const u64 down = static_cast<u64>(-delta), room = start > low ? start - low : 0;
                    if (down > room) {
                        const i64 reach = -static_cast<i64>(RoundDown(room, plan.unit));
                        if (reach > *reachedDelta) *reachedDelta = reach;
                        start = low;
                    } else {
                        start -= down;
                    }
                } else if (first && delta > 0) {
                    // Up, as far as the planned length still fits below the next one.
                    const u64 up = static_cast<u64>(delta);
                    const u64 room = high > start + size ? high - start - size : 0;
                    if (up > room) {
                        const i64 reach = static_cast<i64>(RoundDown(room, plan.unit));
                        if (reach < *reachedDelta) *reachedDelta = reach;
                        start += room;
                    } else {
                        start += up;
                    }
                }
                e.start = start;
                const u64 room = high > start ? high - start : 0;
                if (size > room) {
                    size = room;
                    if (done + room < *reachedColumn) *reachedColumn = done + room;
                }
                e.size = size;
                done += size;
                first = false;
            }
            if (first) {
                FDiskTrace(plan.logCookie, "Column %u of plex \"%s\" has no partition", c, plex->Name());
                return FDISK_REPORT(TARN_ERR_CORRUPT);
            }
        }
    }
    // Every partition lies in one of its plex's columns.
    if (index != plan.count) {
        FDiskTrace(plan.logCookie, "Volume \"%s\" has partitions outside its columns", plan.volume->Name());
        return FDISK_REPORT(TARN_ERR_CORRUPT);
    }
    return TARN_OK;
}

// The planned partitions of every disk must not overlap each other or the others.
bool PlanFits(Plan& plan) {
    for (u32 i = 0; i < plan.count; ++i) {
        const PlanEntry& e = plan.entries[i];
        if (e.removed) continue;
        if (e.size == 0) return false;
        const LdmDiskContext* d = e.part->m_pDisk->m_pContext;
        if (e.start + e.size > LdmLogicalSize512(d)) return false;
        for (CLdmPartition* p = e.part->m_pDisk->m_pParts; p != nullptr; p = p->m_pNextOnDisk) {
            if (p == e.part || p->m_IsFree) continue;
            u64 start = p->Start(), size = p->Size();
            if (const PlanEntry* other = EntryOf(plan, p)) {
                if (other->removed) continue;
                start = other->start;
                size = other->size;
            }
            if (start < e.start + e.size && e.start < start + size) return false;
        }
    }
    return true;
}

// Plans until the request is one that can be reached (a few rounds at most).
u32 PlanVolume(Plan& plan, i64* delta, u64* column) {
    const u64 align = plan.kind == kConcatenated ? plan.unit : plan.stripe;
    *column = RoundDown(RoundDown(*column, align), plan.unit);
    *delta = *delta < 0 ? -static_cast<i64>(RoundDown(static_cast<u64>(-*delta), plan.unit))
                        : static_cast<i64>(RoundDown(static_cast<u64>(*delta), plan.unit));
    for (u32 round = 0; round < 8; ++round) {
        if (*column == 0) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        i64 reachedDelta = 0;
        u64 reachedColumn = 0;
        u32 status = PlanPass(plan, *delta, *column, &reachedDelta, &reachedColumn);
        if (status != TARN_OK) return FDISK_REPORT(status);
        reachedColumn = RoundDown(RoundDown(reachedColumn, align), plan.unit);
        if (reachedDelta == *delta && reachedColumn == *column) {
            if (!PlanFits(plan)) {
                FDiskTrace(plan.logCookie, "Volume \"%s\" would overlap another partition", plan.volume->Name());
                return FDISK_REPORT(TARN_ERR_NO_SPACE);
            }
            return TARN_OK;
        }
        *delta = reachedDelta;
        *column = reachedColumn;
    }
    return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
}

// The database on the first partition's disk must still be the one in memory.
u32 CheckDatabaseOnDisk(Plan& plan) {
    CLdmVolume* v = plan.volume;
    LdmGroupContext* g = v->m_pGroup;
    LdmDiskContext* d = v->m_pPlexes->m_pParts->m_pDisk->m_pContext;
    LdmGroupContext* fresh = LdmNewGroupContext(g->mm, plan.logCookie);
    if (fresh == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    LdmDiskContext copy = *d;
    copy.next = nullptr;
    copy.record = nullptr;
    copy.retained = nullptr;
    u32 status = LdmReadDatabase(&copy, fresh);
    if (status == TARN_ERR_NO_MEMORY) {
        LdmFreeGroup(fresh);
        return FDISK_REPORT(status);
    }
    if (status != TARN_OK || !LdmCompareDatabases(fresh, g)) {
        FDiskTrace(plan.logCookie, "Ldm changed suddenly");
        status = TARN_ERR_BAD_PARAMS;
    } else {
        status = TARN_ERR_BAD_PARAMS;
        for (CLdmVolume* w = fresh->group->m_pVolumes; w != nullptr; w = w->m_pNextInGroup)
            if (w->m_ObjectId == v->m_ObjectId) status = TARN_OK;
        if (status != TARN_OK) FDiskTrace(plan.logCookie, "Can't find volume to update");
    }
    LdmFreeGroup(fresh);
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// Applies the plan to the records and writes them; on failure the records are restored.
u32 ApplyPlan(Plan& plan, u64 newSize) {
    CLdmVolume* v = plan.volume;
    struct Old {
        u64 start, size;
    };
    api::IMemoryManager* mm = v->m_pMemoryManager;
    auto* old = static_cast<Old*>(mm->Alloc(plan.count * static_cast<u32>(sizeof(Old)), 0));
    if (old == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    for (u32 i = 0; i < plan.count; ++i) {
        PlanEntry& e = plan.entries[i];
        CLdmPartition* p = e.part;
        old[i] = {p->m_Rec.Start, p->m_Rec.Size};
        if (e.removed) {
            p->m_Removed = 1;
            if (p->m_pPlex->m_Rec.PartitionCount != 0) --p->m_pPlex->m_Rec.PartitionCount;
            p->m_pPlex->m_Changed = 1;
        } else if (e.start != p->m_Rec.Start || e.size != p->m_Rec.Size) {
            p->m_Rec.Start = e.start;
            p->m_Rec.Size = e.size;
            p->m_Changed = 1;
        }
    }
    const i64 oldSize = v->m_Rec.Size;
    v->m_Rec.Size = static_cast<i64>(newSize);
    v->m_Changed = 1;
    FDiskTrace(plan.logCookie, "Set new drivelayout...");
    u32 status = LdmWriteDatabase(v->m_pGroup);
    if (status != TARN_OK) {
        v->m_Rec.Size = oldSize;
        v->m_Changed = 0;
        for (u32 i = 0; i < plan.count; ++i) {
            CLdmPartition* p = plan.entries[i].part;
            if (p->m_Removed) ++p->m_pPlex->m_Rec.PartitionCount;
            p->m_pPlex->m_Changed = 0;
            p->m_Rec.Start = old[i].start;
            p->m_Rec.Size = old[i].size;
            p->m_Changed = 0;
            p->m_Removed = 0;
        }
    }
    mm->Free(old);
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

}  // namespace

u32 LdmResizeAndMove(u32 logCookie, CLdmVolume* volume, const LdmResizeRange* range, bool checkOnly,
                     LdmResizeRange* limits) {
    if (volume == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    Plan plan = {};
    plan.volume = volume;
    plan.logCookie = logCookie;
    u32 status = LdmCheckUsable(logCookie, volume);
    if (status == TARN_OK) status = CheckVolume(plan);
    if (status != TARN_OK) return FDISK_REPORT(status);
    api::IMemoryManager* mm = volume->m_pMemoryManager;
    plan.entries = static_cast<PlanEntry*>(mm->Alloc(plan.count * static_cast<u32>(sizeof(PlanEntry)), TARN_ALLOC_ZERO));
    if (plan.entries == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    // Bytes to 512-byte units; no range: no move and the largest length.
    i64 delta = 0;
    u64 column = ~0ull >> 2;
    if (range != nullptr) {
        // Whole 512-byte units towards 0.
        delta = static_cast<i64>(range->Offset) / 512;
        column = (range->Length >> 9) / plan.width;
    }
    status = PlanVolume(plan, &delta, &column);
    if (status == TARN_OK) {
        const u64 newSize = column * plan.width;
        if (limits != nullptr) {
            limits->Offset = static_cast<u64>(delta * 512);
            limits->Length = newSize << 9;
        }
        bool changes = newSize != volume->SizeSectors();
        for (u32 i = 0; i < plan.count && !changes; ++i) {
            const PlanEntry& e = plan.entries[i];
            changes = e.removed || e.start != e.part->Start() || e.size != e.part->Size();
        }
        if (!checkOnly && changes) {
            FDiskTrace(logCookie, "ResizeAndMove ldm volume \"%s\": 0x%llx => %lld 0x%llx (512 byte blocks)",
                       volume->Name(), static_cast<unsigned long long>(volume->SizeSectors()),
                       static_cast<long long>(delta), static_cast<unsigned long long>(newSize));
            status = CheckDatabaseOnDisk(plan);
            // The records as they stand on the disk: plan once more before applying.
            if (status == TARN_OK) status = PlanVolume(plan, &delta, &column);
            if (status == TARN_OK) status = ApplyPlan(plan, column * plan.width);
        }
    }
    mm->Free(plan.entries);
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

}  // namespace fdisk

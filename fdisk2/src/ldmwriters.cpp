// The dynamic-disk database writers: a volume deleted, a volume moved and resized, and the
// records marked removed or changed written back into the VMDB area of every member disk.
//
// Every writer plans first and writes last: a record that no longer fits its slots, a
// member disk that is read-only or whose area would reach past its configuration area, or
// a plan that would overlap a neighbour, refuses the call before any sector is written.
#include <cstring>

#include "layout.h"
#include "ldmdatabase.h"
#include "trace.h"

namespace fdisk {

namespace {

static constexpr const char kSourceTag[] = "fdisk2\\src\\ldmwriters";

template <typename T>
T* As(CLdmObject* o) { return static_cast<T*>(o); }

// The VMDB counters of committed and pending objects by kind (volumes, plexes, partitions).
constexpr u32 kCommitted = 0;
constexpr u32 kPending = 7;
constexpr u32 kCounterLists[3] = {LDM_LIST_VOLUMES, LDM_LIST_PLEXES, LDM_LIST_PARTITIONS};

// The slot indexes of an object's fragments, the first one first; false when one is
// missing or the object has no slot.
bool FragmentSlots(const LdmGroupContext* g, const CLdmObject* o, u32* slots, u32 capacity, u32* count) {
    const u32 size = g->vmdb.VblkSize;
    if (size == 0 || o->m_SlotOffset < g->vmdb.FirstVblkOffset) return false;
    const u32 first = (o->m_SlotOffset - g->vmdb.FirstVblkOffset) / size;
    u32 n = static_cast<u32>(LdmLoadBe(o->m_Header + 14, 2));
    if (n == 0) n = 1;
    if (first >= g->slotCount || n > capacity) return false;
    slots[0] = first;
    for (u32 k = 1; k < n; ++k) {
        slots[k] = LdmFindFragment(g, first, k);
        if (slots[k] == kLdmNoSlot) return false;
    }
    *count = n;
    return true;
}

u8* SlotIn(u8* area, const LdmGroupContext* g, u32 index) {
    return area + g->vmdb.FirstVblkOffset + static_cast<u64>(index) * g->vmdb.VblkSize;
}

// A record is written over at most this many fragments (a fragment count is 16 bits).
constexpr u32 kMaxFragments = 0x10000;

// Lays the records marked removed or changed into area (a copy of the group's VMDB area)
// and returns the new header record. Nothing is written to a disk here.
u32 PrepareArea(LdmGroupContext* g, u8* area, u8* record, u32 recordSize, u32* slots, u32 capacity,
                LDM_VMDB* header, bool* removedAny) {
    const u32 size = g->vmdb.VblkSize;
    *header = g->vmdb;
    *removedAny = false;
    for (u32 list = LDM_LIST_VOLUMES; list <= LDM_LIST_GROUPS; ++list) {
        for (CLdmObject* o = g->lists[list]; o != nullptr; o = o->m_pNext) {
            if (!o->m_Removed && !o->m_Changed) continue;
            u32 count = 0;
            if (!FragmentSlots(g, o, slots, capacity, &count)) {
                FDiskTrace(g->logCookie, "The slots of \"%s\" are not found", o->Name());
                return FDISK_REPORT(FDISK_ERR_LDM_FRAGMENT_MISSING);
            }
            if (o->m_Removed) {
                *removedAny = true;
                for (u32 k = 0; k < count; ++k) memset(SlotIn(area, g, slots[k]) + 8, 0, size - 8);
                continue;
            }
            const u32 length = o->Pack(record, recordSize);
            if (length == 0) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
            const u64 room = static_cast<u64>(count - 1) * (size - kLdmFragmentHeader) + (size - kLdmVblkHeader);
            if (length > room) {
                FDiskTrace(g->logCookie, "Record \"%s\" of %u bytes does not fit its %u slots", o->Name(), length, count);
                return FDISK_REPORT(TARN_ERR_NO_SPACE);
            }
            u32 at = 0;
            for (u32 k = 0; k < count; ++k) {
                u8* slot = SlotIn(area, g, slots[k]);
                const u32 from = k == 0 ? kLdmVblkHeader : kLdmFragmentHeader;
                u32 n = size - from;
                if (n > length - at) n = length - at;
                memset(slot + from, 0, size - from);
                memcpy(slot + from, record + at, n);
                at += n;
            }
            LdmStoreBe(SlotIn(area, g, slots[0]) + 20, length, 4);
        }
    }
    if (*removedAny) {
        for (u32 i = 0; i < 3; ++i) {
            u32 left = 0;
            for (CLdmObject* o = g->lists[kCounterLists[i]]; o != nullptr; o = o->m_pNext)
                if (!o->m_Removed) ++left;
            header->Counters[kCommitted + i] = left;
            header->Counters[kPending + i] = left;
        }
    }
    BuildLdmVmdbHeader(*header, area, g->mm);
    return TARN_OK;
}

// Every member disk must take the whole area inside its configuration area.
u32 CheckMembers(const LdmGroupContext* g) {
    for (const LdmDiskContext* d = g->members; d != nullptr; d = d->next) {
        if (d->disk == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
        if (d->disk->IsReadOnly()) return FDISK_REPORT(TARN_ERR_READ_ONLY);
        const u64 configEnd = d->head.ConfigStart + d->head.ConfigSize;
        const u64 areaSectors = (static_cast<u64>(g->vmdbSize) + (u64{1} << d->shift) - 1) >> d->shift;
        if (configEnd < d->head.ConfigStart || d->vmdbStart < d->head.ConfigStart || d->vmdbStart > configEnd ||
            areaSectors > configEnd - d->vmdbStart || configEnd > (d->disk->GetSize() >> d->shift))
            return FDISK_REPORT(TARN_ERR_CORRUPT);
    }
    return TARN_OK;
}

template <typename T, typename Next>
void Unlink(T** head, T* item, Next next) {
    for (T** link = head; *link != nullptr; link = &((*link)->*next)) {
        if (*link == item) {
            *link = item->*next;
            return;
        }
    }
}

// The written state becomes the state in memory: removed objects leave their lists and
// are freed, the disks' free space follows.
u32 Commit(LdmGroupContext* g, const u8* area, const LDM_VMDB& header) {
    memcpy(g->vmdbBuffer, area, g->vmdbSize);
    g->vmdb = header;
    for (u32 list = LDM_LIST_VOLUMES; list <= LDM_LIST_GROUPS; ++list) {
        for (CLdmObject* o = g->lists[list]; o != nullptr; o = o->m_pNext) {
            if (o->m_Changed && !o->m_Removed) {
                const u8* slot = g->vmdbBuffer + o->m_SlotOffset;
                memcpy(o->m_Header, slot, kLdmVblkHeader);
            }
            o->m_Changed = 0;
            if (!o->m_Removed) continue;
            if (list == LDM_LIST_VOLUMES && g->group != nullptr) {
                Unlink(&g->group->m_pVolumes, As<CLdmVolume>(o), &CLdmVolume::m_pNextInGroup);
            } else if (list == LDM_LIST_PLEXES) {
                CLdmPlex* plex = As<CLdmPlex>(o);
                if (plex->m_pVolume != nullptr) Unlink(&plex->m_pVolume->m_pPlexes, plex, &CLdmPlex::m_pNextInVolume);
            } else if (list == LDM_LIST_PARTITIONS) {
                CLdmPartition* part = As<CLdmPartition>(o);
                if (part->m_pPlex != nullptr) Unlink(&part->m_pPlex->m_pParts, part, &CLdmPartition::m_pNextInPlex);
            }
        }
    }
    // Layouts and states are computed again from what is left.
    for (CLdmObject* o = g->lists[LDM_LIST_PLEXES]; o != nullptr; o = o->m_pNext) As<CLdmPlex>(o)->m_Layout = 0;
    for (CLdmObject* o = g->lists[LDM_LIST_VOLUMES]; o != nullptr; o = o->m_pNext) As<CLdmVolume>(o)->m_State = 0;
    u32 status = LdmRelinkFreeSpace(g);
    LdmFreeGroupObjects(g, true);
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

void ClearMarks(LdmGroupContext* g) {
    for (u32 list = LDM_LIST_VOLUMES; list <= LDM_LIST_GROUPS; ++list)
        for (CLdmObject* o = g->lists[list]; o != nullptr; o = o->m_pNext) {
            o->m_Changed = 0;
            o->m_Removed = 0;
        }
}

}  // namespace

u32 LdmWriteDatabase(LdmGroupContext* g) {
    if (g == nullptr || g->vmdbBuffer == nullptr || g->members == nullptr || g->vmdb.VblkSize < kLdmVblkHeader ||
        g->vmdbSize < 512)
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status = CheckMembers(g);
    if (status != TARN_OK) return FDISK_REPORT(status);
    api::IMemoryManager* mm = g->mm;
    // A record grows by a few bytes at most; the buffer holds any record's bound.
    const u32 recordSize = g->vmdb.VblkSize * 2 > 4096 ? g->vmdb.VblkSize * 2 : 4096;
    // The buffers of the write are given back however it ends.
    CHeldBuffer<u8> areaHeld(mm);
    CHeldBuffer<u8> recordHeld(mm);
    CHeldBuffer<u32> slotsHeld(mm);
    u8* area = areaHeld.Adopt(static_cast<u8*>(mm->Alloc(g->vmdbSize, 0)));
    u8* record = recordHeld.Adopt(static_cast<u8*>(mm->Alloc(recordSize, TARN_ALLOC_ZERO)));
    // A record has at most one fragment per slot.
    const u32 capacity = g->slotCount < kMaxFragments ? (g->slotCount == 0 ? 1 : g->slotCount) : kMaxFragments;
    u32* slots = slotsHeld.Adopt(static_cast<u32*>(mm->Alloc(capacity * static_cast<u32>(sizeof(u32)), 0)));
    if (area == nullptr || record == nullptr || slots == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    memcpy(area, g->vmdbBuffer, g->vmdbSize);
    LDM_VMDB header;
    bool removedAny = false;
    status = PrepareArea(g, area, record, recordSize, slots, capacity, &header, &removedAny);
    recordHeld.Reset();
    slotsHeld.Reset();
    if (status != TARN_OK) return FDISK_REPORT(status);
    // The basic tables first, then the database; the first failure is the result, the
    // other disks are still written so that they stay alike.
    u32 result = TARN_OK;
    for (LdmDiskContext* d = g->members; d != nullptr; d = d->next) {
        if (d->retained != nullptr) {
            u32 s = LdmRewriteDisk(d);
            if (s != TARN_OK && result == TARN_OK) result = s;
        }
        u64 offset = d->vmdbStart << d->shift;
        u32 s = d->disk->Write(&offset, area, g->vmdbSize, 0);
        if (s != TARN_OK) {
            FDiskTrace(g->logCookie, "Can't write the LDM database of disk %u. Error 0x%x", d->drive.DiskNumber, s);
            if (result == TARN_OK) result = s;
        }
    }
    if (result == TARN_OK) result = Commit(g, area, header);
    return result == TARN_OK ? TARN_OK : FDISK_REPORT(result);
}

u32 LdmForgetDisk(CLdmDisk* disk) {
    LdmDiskContext* d = disk != nullptr ? disk->m_pContext : nullptr;
    if (d == nullptr || d->disk == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // A GPT disk's copies lie in its metadata partition, which the new table no longer has.
    if (d->isGpt) return TARN_OK;
    const u32 bytes = 1u << d->shift;
    u8* zero = static_cast<u8*>(d->mm->Alloc(bytes, TARN_ALLOC_ZERO));
    if (zero == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    const u64 sectors = d->disk->GetSize() >> d->shift;
    u32 result = TARN_OK;
    for (u32 i = 0; i < d->headerCount && i < 3; ++i) {
        if (d->headerSectors[i] >= sectors) continue;
        u64 offset = d->headerSectors[i] << d->shift;
        u32 status = d->disk->Write(&offset, zero, bytes, 0);
        if (status != TARN_OK && result == TARN_OK) result = status;
    }
    d->mm->Free(zero);
    return result == TARN_OK ? TARN_OK : FDISK_REPORT(result);
}

u32 LdmDelete(u32 logCookie, CLdmVolume* volume) {
    if (volume == nullptr || volume->m_pGroup == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    LdmGroupContext* g = volume->m_pGroup;
    u32 usable = LdmCheckUsable(logCookie, volume);
    if (usable != TARN_OK) return FDISK_REPORT(usable);
    // A disk that is not there would keep the volume in its copy of the database.
    if (g->state != 1) {
        FDiskTrace(logCookie, "Group state (%u) does not allow to modify it", g->state);
        return FDISK_REPORT(FDISK_ERR_MEMBER_MISSING);
    }
    for (CLdmPlex* plex = volume->m_pPlexes; plex != nullptr; plex = plex->m_pNextInVolume) {
        for (CLdmPartition* part = plex->m_pParts; part != nullptr; part = part->m_pNextInPlex) {
            FDiskTrace(logCookie, "Delete partition \"%s\"", part->Name());
            part->m_Removed = 1;
        }
        FDiskTrace(logCookie, "Delete plex \"%s\"", plex->Name());
        plex->m_Removed = 1;
    }
    FDiskTrace(logCookie, "Delete volume \"%s\"", volume->Name());
    volume->m_Removed = 1;
    u32 status = LdmWriteDatabase(g);
    if (status != TARN_OK) {
        ClearMarks(g);
        return FDISK_REPORT(status);
    }
    return TARN_OK;
}

}  // namespace fdisk

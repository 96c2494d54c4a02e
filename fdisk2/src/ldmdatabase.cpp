// Reading the LDM database of every candidate disk and assembling the disk groups.
#include "ldmdatabase.h"

#include <cstring>

#include "layout.h"
#include "ldmhooks.h"
#include "trace.h"

namespace fdisk {

namespace {

// Turns the raw sectors of candidate disks into disk groups, linked in memory as volumes, plexes,
// partitions and disks. LdmBuildDatabase drives it: each disk's private header is read first,
// since it says where the configuration area lies, then the database area found there is split
// into slots, slots become objects and objects are linked by id. Disks whose databases compare
// equal share one group context, which owns the objects and buffers. Only when all candidates are
// read are disk records matched to real disks, free space added and retained partitions sought.
// The walk and info functions then read the finished lists.
static constexpr const char kSourceTag[] = "fdisk2\\src\\ldmdatabase";

// A request for one list of a disk's metadata ranges reaches well under this.
constexpr u32 kHeaderCopies = 3;

// The offset is in bytes and is this function's own copy, so passing its address to Read leaves
// the caller's value alone. A null disk is reported as a bad parameter before the call.
u32 ReadBytes(api::IDeviceRWBlock* disk, u64 offset, void* buffer, u32 length) {
    if (disk == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status = disk->Read(&offset, buffer, length, 0);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

// Copies at most length characters and stops early at a NUL, so it also takes the fixed record
// fields that have no terminator when full. The size must be at least 1, because the terminator is
// written in any case; a 32-character name needs a 33-byte target to arrive whole.
void CopyText(char* to, u32 size, const char* from, u32 length) {
    u32 n = 0;
    while (n + 1 < size && n < length && from[n] != '\0') {
        to[n] = from[n];
        ++n;
    }
    to[n] = '\0';
}

// Keeps the low byte of each UTF-16 unit and drops the high one, so U+00E9 becomes 0xE9 and U+0416
// becomes 0x16. A null source gives an empty text, which is how absent optional names arrive here.
// The size must be at least 1.
void Narrow(char* to, u32 size, const char16_t* from) {
    u32 n = 0;
    while (from != nullptr && n + 1 < size && from[n] != 0) {
        to[n] = static_cast<char>(from[n] & 0xFF);
        ++n;
    }
    to[n] = '\0';
}

void GuidText(const GUID& guid, char* text, u32 size) {
    if (GuidToText(guid, text, size) == 0 && size != 0) text[0] = '\0';
}

// a + b, saturated at 2^64 - 1.
u64 AddSat(u64 a, u64 b) { return a + b < a ? ~0ull : a + b; }

// The tail holds the address of the last next pointer, or of the list head while the list is
// empty, so appending needs no walk and keeps slot order. Code that unlinks objects from a list
// must put its tail right again, as LdmFreeGroupObjects and LdmRelinkFreeSpace do.
void Append(LdmGroupContext* g, u32 list, CLdmObject* object) {
    object->m_pNext = nullptr;
    *g->tails[list] = object;
    g->tails[list] = &object->m_pNext;
    ++g->made[list];
}

}  // namespace

// ---- the records ----

CLdmObject::~CLdmObject() {
    if (m_pBody != nullptr) m_pMemoryManager->Free(m_pBody);
}

// Decodes the body into the derived class's record and then lifts out the id and name, which works
// for every kind because each record begins with an LDM_VBLK_HEAD. It needs m_Type, m_Flags,
// m_pBody and m_BodySize set beforehand; CreateObjects sees to that.
u32 CLdmObject::Unpack() {
    u32 status = DecodeLdmVblk(m_Type, m_Flags, m_pBody, m_BodySize, Record(), m_pMemoryManager);
    if (status != TARN_OK) return FDISK_REPORT(status);
    const auto* head = static_cast<const LDM_VBLK_HEAD*>(Record());
    m_ObjectId = head->ObjectId;
    memcpy(m_Name, head->Name, 32);
    // A name of 32 characters fills the record's field without a terminator, so the copy has one
    // byte more and is closed here.
    m_Name[32] = '\0';
    return TARN_OK;
}

// The result is a body length and not a status: 0 means that the record did not fit into size
// bytes or has a type the codec does not know.
u32 CLdmObject::Pack(u8* output, u32 size) { return EncodeLdmVblk(m_Type, m_Flags, Record(), output, size); }

u32 CLdmGroup::Unpack() {
    u32 status = CLdmObject::Unpack();
    // The commit id is taken before the status is looked at. After a failed decode its value does
    // not matter, as CreateObjects then gives up the whole group. The other Unpack overrides work
    // the same way.
    m_CommitId = m_Rec.CommitId;
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// The decoded disk record may own an allocated AltName, which is separate from the raw body that
// the base destructor frees. Volumes have a destructor like this for their DriveHint; the other
// kinds have no allocated strings in their records.
CLdmDisk::~CLdmDisk() { FreeLdmVblk(m_Type, &m_Rec, m_pMemoryManager); }

u32 CLdmDisk::Unpack() {
    u32 status = CLdmObject::Unpack();
    m_CommitId = m_Rec.CommitId;
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

CLdmVolume::~CLdmVolume() { FreeLdmVblk(m_Type, &m_Rec, m_pMemoryManager); }

u32 CLdmVolume::Unpack() {
    u32 status = CLdmObject::Unpack();
    m_CommitId = m_Rec.CommitId;
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// The comparison is bounded by the field's 32 bytes, since nothing here relies on the text being
// terminated. GetLayout depends on this test to tell a RAID-5 plex from a striped one, because
// their column structure looks alike.
bool CLdmVolume::IsRaid5() const { return strncmp(m_Rec.VolumeType, "raid5", 32) == 0; }

// Gives 1 when each partition of each plex lies on a connected disk, else 2. The result is kept
// after the first call, so it must not be asked for before ConnectDisks has set the disk contexts:
// it would then stay at 2 for a volume whose disks are all present.
u32 CLdmVolume::GetState() {
    if (m_State != 0) return m_State;
    m_State = 1;
    for (CLdmPlex* plex = m_pPlexes; plex != nullptr; plex = plex->m_pNextInVolume)
        for (CLdmPartition* part = plex->m_pParts; part != nullptr; part = part->m_pNextInPlex)
            if (part->m_pDisk == nullptr || part->m_pDisk->m_pContext == nullptr) m_State = 2;
    return m_State;
}

u32 CLdmPlex::Unpack() {
    u32 status = CLdmObject::Unpack();
    m_CommitId = m_Rec.CommitId;
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// Works the layout out from the linked partitions and keeps it. LinkObjects calls it once all
// links are made; an earlier call would fix the answer for a plex with some of its partitions or
// without its volume, and RAID-5 is recognised only through the volume.
u32 CLdmPlex::GetLayout() {
    if (m_Layout != 0) return m_Layout;
    if (m_pParts == nullptr) return m_Layout = LDM_LAYOUT_NONE;
    if (m_pVolume != nullptr && m_pVolume->IsRaid5()) return m_Layout = LDM_LAYOUT_RAID5;
    // Disk records are compared by pointer, not by connected device, so the layout comes out the
    // same when disks are missing.
    bool oneDisk = true;
    for (CLdmPartition* p = m_pParts; p != nullptr; p = p->m_pNextInPlex)
        if (p->m_pDisk != m_pParts->m_pDisk) oneDisk = false;
    if (oneDisk) return m_Layout = LDM_LAYOUT_SIMPLE;
    // A disk that holds steps of two columns makes the plex a concatenation.
    for (CLdmPartition* p = m_pParts; p != nullptr; p = p->m_pNextInPlex)
        for (CLdmPartition* q = p->m_pNextInPlex; q != nullptr; q = q->m_pNextInPlex)
            if (p->m_pDisk == q->m_pDisk && p->Column() != q->Column()) return m_Layout = LDM_LAYOUT_SPANNED;
    // Column sums, column by column until one is empty (at most one column per partition).
    u64 first = 0;
    u32 columns = 0;
    // Equal sums over two or more columns mean a stripe. With column 0 holding 600 + 400 sectors
    // and column 1 holding 1000, both sums are 1000 and the plex is striped; with 800 in column 1
    // it is spanned. When all partitions are in column 0, the pass for column 1 finds a sum of 0
    // and stops with one column counted, which is also spanned.
    for (u32 column = 0;; ++column) {
        u64 sum = 0;
        u32 steps = 0;
        for (CLdmPartition* p = m_pParts; p != nullptr; p = p->m_pNextInPlex) {
            if (p->Column() != column) continue;
            sum = AddSat(sum, p->Size());
            ++steps;
        }
        if (sum == 0) break;
        if (column == 0) first = sum;
        else if (sum != first) return m_Layout = LDM_LAYOUT_SPANNED;
        ++columns;
        if (steps == 0 || columns > 0xFFFF) break;
    }
    return m_Layout = columns > 1 ? LDM_LAYOUT_STRIPED : LDM_LAYOUT_SPANNED;
}

u32 CLdmPartition::Unpack() {
    u32 status = CLdmObject::Unpack();
    m_CommitId = m_Rec.CommitId;
    return status == TARN_OK ? TARN_OK : FDISK_REPORT(status);
}

// ---- the private header ----

namespace {

void FreeDiskContext(LdmDiskContext* d) {
    if (d == nullptr) return;
    d->mm->Free(d->retained);
    d->mm->Free(d);
}

}  // namespace

// Takes everything the group owns with it: objects, member disk contexts and both buffers. The
// context goes last because its memory manager and lists are needed until then. It also serves for
// a group whose reading stopped halfway, and a disk context not yet in members is left to the
// caller.
void LdmFreeGroup(LdmGroupContext* g) {
    if (g == nullptr) return;
    LdmFreeGroupObjects(g, false);
    for (LdmDiskContext* d = g->members; d != nullptr;) {
        LdmDiskContext* next = d->next;
        FreeDiskContext(d);
        d = next;
    }
    g->mm->Free(g->tocBuffer);
    g->mm->Free(g->vmdbBuffer);
    g->mm->Free(g);
}

// With removedOnly set, just the objects marked m_Removed go. Only the per-kind lists are mended
// here, so such objects must be out of the disk, plex and volume chains first: LdmRelinkFreeSpace
// reads m_Removed while walking the disk chains, and would follow freed partitions if it ran
// afterwards.
void LdmFreeGroupObjects(LdmGroupContext* g, bool removedOnly) {
    for (u32 list = 0; list < 6; ++list) {
        CLdmObject** link = &g->lists[list];
        while (*link != nullptr) {
            CLdmObject* object = *link;
            if (removedOnly && !object->m_Removed) {
                link = &object->m_pNext;
                continue;
            }
            *link = object->m_pNext;
            delete object;
        }
        // After the walk, link is the address of the last remaining next pointer, or of the head
        // if the list is empty. Without this the tail could point into a deleted object, and the
        // next Append would write there.
        g->tails[list] = link;
    }
}

LdmGroupContext* LdmNewGroupContext(api::IMemoryManager* mm, u32 logCookie) {
    auto* g = static_cast<LdmGroupContext*>(mm->Alloc(sizeof(LdmGroupContext), TARN_ALLOC_ZERO));
    if (g == nullptr) return nullptr;
    g->mm = mm;
    g->logCookie = logCookie;
    // Each tail points into the context itself, so a context must stay at its address and cannot
    // be copied as plain bytes.
    for (u32 i = 0; i < 6; ++i) g->tails[i] = &g->lists[i];
    return g;
}

namespace {

// The one LDM data partition (contiguous runs merged) and the one metadata partition.
u32 FindGptPartitions(LdmDiskContext* d, const DRIVE_LAYOUT_INFORMATION_EX* layout, u64* metaStart,
                      u64* metaLength) {
    u32 dataCount = 0, metaCount = 0;
    u64 dataEnd = 0;
    for (u32 i = 0; i < layout->PartitionCount; ++i) {
        const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
        const u64 start = static_cast<u64>(e.StartingOffset), length = static_cast<u64>(e.PartitionLength);
        if (SameGuid(e.Gpt.PartitionType, kGuidLdmData)) {
            // A data partition that starts exactly where the previous one in the table ended
            // continues the same run. Entries at 1 GiB and 2 GiB, each 1 GiB long, count as one;
            // with the second at 3 GiB they count as two and the disk is refused. Runs are joined
            // in table order, without sorting.
            if (dataCount == 0 || start != dataEnd) ++dataCount;
            dataEnd = AddSat(start, length);
        } else if (SameGuid(e.Gpt.PartitionType, kGuidLdmMetadata)) {
            ++metaCount;
            *metaStart = start;
            *metaLength = length;
        }
    }
    if (dataCount > 1) FDiskTrace(d->logCookie, "GPT: Found %u \"LDM Data Partition\". Must be ONE", dataCount);
    if (dataCount == 0) FDiskTrace(d->logCookie, "GPT: \"LDM Data Partition\" is not found");
    if (metaCount > 1) FDiskTrace(d->logCookie, "GPT: Found %u \"LDM MetaData Partition\". Must be ONE", metaCount);
    if (metaCount == 0) FDiskTrace(d->logCookie, "GPT: \"LDM MetaData Partition\" is not found");
    // Both messages and result come after the whole table is counted, so the trace names each
    // problem. The metadata range handed back is that of the last entry found, which is
    // unambiguous because a second one is an error here.
    if (dataCount != 1 || metaCount != 1) return FDISK_REPORT(FDISK_ERR_LDM_BAD_HEADER);
    return TARN_OK;
}

void DumpPrivateHeader(const LdmDiskContext* d) {
    const LDM_PRIVHEAD& h = d->head;
    char disk[40], host[40], group[40], name[33];
    GuidText(h.DiskId, disk, sizeof disk);
    GuidText(h.HostId, host, sizeof host);
    GuidText(h.DiskGroupId, group, sizeof group);
    // The group name in the header may fill its 32 bytes without a terminator, so it is copied to
    // a 33-byte text before it goes to %s.
    CopyText(name, sizeof name, h.DiskGroupName, 32);
    FDiskTrace(d->logCookie,
               "PRIVATE HEAD (disk %d): Version %u.%u DiskId %s HostId %s DiskGroupId %s DiskGroupName %s"
               " LogicalDiskStart 0x%llx LogicalDiskSize 0x%llx ConfigStart 0x%llx ConfigSize 0x%llx"
               " NumberOfTocs %llu TocSize 0x%llx NumberOfConfigs %u ConfigSize 0x%llx NumberOfLogs %u"
               " LogSize 0x%llx",
               static_cast<int>(d->drive.DiskNumber), h.VersionMajor, h.VersionMinor, disk, host, group, name,
               static_cast<unsigned long long>(h.LogicalDiskStart), static_cast<unsigned long long>(h.LogicalDiskSize),
               static_cast<unsigned long long>(h.ConfigStart), static_cast<unsigned long long>(h.ConfigSize),
               static_cast<unsigned long long>(h.TocCount), static_cast<unsigned long long>(h.TocSize), h.ConfigCount,
               static_cast<unsigned long long>(h.ConfigBytes), h.LogCount, static_cast<unsigned long long>(h.LogSize));
}

// Finds the sectors that may hold a private header, reads them all, and decodes one of the copies
// that pass the checks. It fills d->shift and d->headerSectors on the way; later steps use the
// shift to turn sectors into bytes, and LdmGetFDiskExtents reports the header sectors. The layout
// may be null and is then handled like MBR, only without a signature.
u32 ReadPrivateHeader(LdmDiskContext* d, const DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (layout != nullptr && layout->PartitionStyle == PARTITION_STYLE_MBR) d->signature = layout->Mbr.Signature;
    const u32 sectorSize = d->disk->GetSectorSize();
    // A reported sector size under 512 is taken as 512, so the shift is at least 9.
    // LdmLogicalSize512 subtracts 9 from it and relies on that.
    d->shift = SectorSizeToShift(sectorSize < 512 ? 512 : sectorSize);
    const u64 sectors = d->disk->GetSize() >> d->shift;
    if (layout != nullptr && layout->PartitionStyle == PARTITION_STYLE_GPT) {
        d->isGpt = 1;
        u64 metaStart = 0, metaLength = 0;
        u32 status = FindGptPartitions(d, layout, &metaStart, &metaLength);
        if (status != TARN_OK) return FDISK_REPORT(status);
        // On GPT the copies lie in the last and the first sector of the metadata partition. With
        // 512-byte sectors and a partition of 1 MiB starting at 1 MiB, first and count are both
        // 2048, which gives sectors 4095 and 2048. A partition shorter than a sector is refused,
        // since count - 1 would wrap.
        const u64 first = metaStart >> d->shift, count = metaLength >> d->shift;
        if (count == 0) return FDISK_REPORT(FDISK_ERR_LDM_BAD_HEADER);
        d->headerSectors[0] = first + count - 1;
        d->headerSectors[1] = first;
        d->headerCount = 2;
    } else {
        // The third copy lies 191 sectors before the last one, so 192 sectors is the least for
        // which the subtraction does not wrap. A disk of 1000000 sectors is read at 6, 999999 and
        // 999808.
        if (sectors < 192) return FDISK_REPORT(FDISK_ERR_LDM_BAD_HEADER);
        d->headerSectors[0] = 6;
        d->headerSectors[1] = sectors - 1;
        d->headerSectors[2] = sectors - 1 - 191;
        d->headerCount = kHeaderCopies;
    }
    const u32 bytes = 1u << d->shift;
    u8* copies[kHeaderCopies] = {};
    u64 good[kHeaderCopies] = {};
    u32 goodCount = 0;
    u32 result = TARN_OK;
    // An unreadable sector or one without the signature is passed over in silence, as one intact
    // copy is enough. Only a lack of memory ends the search, and the buffers collected so far are
    // still freed below.
    for (u32 i = 0; i < d->headerCount; ++i) {
        u8* buffer = static_cast<u8*>(d->mm->Alloc(bytes, 0));
        if (buffer == nullptr) {
            FDiskTrace(d->logCookie, "No memory for private header!");
            result = TARN_ERR_NO_MEMORY;
            break;
        }
        const u64 sector = d->headerSectors[i];
        if (ReadBytes(d->disk, sector << d->shift, buffer, bytes) != TARN_OK || memcmp(buffer, "PRIVHEAD", 8) != 0) {
            d->mm->Free(buffer);
            continue;
        }
        // The stored sum lies at bytes 8 to 11, the four bytes that the computation leaves out;
        // otherwise the sum would have to include itself.
        if (LdmPrivHeadChecksum(buffer, bytes) != ReadBe32(buffer + 8)) {
            FDiskTrace(d->logCookie, "CheckSum of Private Headers failed at sector 0x%llx",
                       static_cast<unsigned long long>(sector));
            d->mm->Free(buffer);
            continue;
        }
        // Copies that differ are only traced. Which one counts is settled by the decoding order
        // below, not by this comparison.
        if (goodCount != 0 && memcmp(copies[goodCount - 1], buffer, 512) != 0)
            FDiskTrace(d->logCookie, "Private Headers differ at sector 0x%llx and at sector 0x%llx",
                       static_cast<unsigned long long>(good[goodCount - 1]), static_cast<unsigned long long>(sector));
        copies[goodCount] = buffer;
        good[goodCount++] = sector;
    }
    bool parsed = false;
    // The copies are tried from the last collected to the first, and the first that decodes is
    // used. On an MBR disk the one 191 sectors before the end therefore comes before the one in
    // the last sector, and sector 6 is the last resort.
    for (u32 i = goodCount; i-- > 0 && result == TARN_OK && !parsed;) {
        if (ParseLdmPrivHead(&d->head, copies[i], bytes, d->mm) == TARN_OK) parsed = true;
    }
    for (u32 i = 0; i < goodCount; ++i) d->mm->Free(copies[i]);
    if (result != TARN_OK) return FDISK_REPORT(result);
    if (!parsed) return FDISK_REPORT(FDISK_ERR_LDM_BAD_HEADER);
    DumpPrivateHeader(d);
    return TARN_OK;
}

// ---- the database of one disk ----

u32 ReadTocBlock(LdmDiskContext* d, LdmGroupContext* g, u64* vmdbStart, u64* vmdbSize) {
    // The buffer belongs to the group from here on and is freed by LdmFreeGroup, also when no
    // TOCBLOCK turns up.
    const u32 bytes = 1u << d->shift;
    g->tocBuffer = static_cast<u8*>(g->mm->Alloc(bytes, 0));
    if (g->tocBuffer == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    for (u32 i = 0; i < 3; ++i) {
        const u64 sector = AddSat(d->head.ConfigStart, i);
        // The first three sectors of the configuration area are tried. A sector number whose byte
        // offset would not fit in 64 bits ends the search, because ConfigStart comes from the disk
        // and has not been checked against the disk size at this point.
        if (sector > (~0ull >> d->shift)) break;
        if (ReadBytes(d->disk, sector << d->shift, g->tocBuffer, bytes) != TARN_OK) continue;
        if (memcmp(g->tocBuffer, "TOCBLOCK", 8) != 0) continue;
        *vmdbStart = LdmLoadBe(g->tocBuffer + 46, 8);
        *vmdbSize = LdmLoadBe(g->tocBuffer + 54, 8);
        FDiskTrace(d->logCookie, "TOC %d: Signature TOCBLOCK Sequence 0x%llx VmdbStart 0x%llx VmdbSize 0x%llx"
                   " LogStart 0x%llx LogSize 0x%llx", static_cast<int>(i),
                   static_cast<unsigned long long>(LdmLoadBe(g->tocBuffer + 12, 8)),
                   static_cast<unsigned long long>(*vmdbStart), static_cast<unsigned long long>(*vmdbSize),
                   static_cast<unsigned long long>(LdmLoadBe(g->tocBuffer + 80, 8)),
                   static_cast<unsigned long long>(LdmLoadBe(g->tocBuffer + 88, 8)));
        return TARN_OK;
    }
    return FDISK_REPORT(FDISK_ERR_LDM_NO_TOCBLOCK);
}

// Loads the whole database area into memory, decodes its header and works out how many slots are
// in use. The disk's private header must have been decoded before. Buffers stay with the group on
// failure too, so the caller has only to free the group.
u32 ReadVmdb(LdmDiskContext* d, LdmGroupContext* g) {
    u64 start = 0, size = 0;
    u32 status = ReadTocBlock(d, g, &start, &size);
    if (status != TARN_OK) return FDISK_REPORT(status);
    // The area must lie inside the configuration area, and that inside the disk: a corrupt
    // TOCBLOCK can then neither ask for a huge buffer nor point past the disk.
    const u64 diskSectors = d->disk->GetSize() >> d->shift;
    const LDM_PRIVHEAD& h = d->head;
    // The limits are written as subtractions after a comparison, so that huge values from the disk
    // cannot wrap a sum. The size limit makes the byte count fit in 32 bits: with 512-byte sectors
    // it is 8388607 sectors, or 4294966784 bytes. With start and size inside the disk, the shifts
    // to byte offsets below do not overflow either.
    if (size == 0 || size > (0xFFFFFFFFull >> d->shift) || start > h.ConfigSize || size > h.ConfigSize - start ||
        h.ConfigStart > diskSectors || h.ConfigSize > diskSectors - h.ConfigStart)
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    g->vmdbSize = static_cast<u32>(size << d->shift);
    // ParseLdmVmdbHeader reads a header of 512 bytes from the start of the buffer.
    if (g->vmdbSize < 512) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // The TOCBLOCK gives the start relative to the configuration area; from here on it is a sector
    // number on the disk.
    d->vmdbStart = h.ConfigStart + start;
    g->vmdbBuffer = static_cast<u8*>(g->mm->Alloc(g->vmdbSize, 0));
    if (g->vmdbBuffer == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    status = ReadBytes(d->disk, d->vmdbStart << d->shift, g->vmdbBuffer, g->vmdbSize);
    if (status != TARN_OK) return FDISK_REPORT(status);
    if (memcmp(g->vmdbBuffer, "VMDB", 4) != 0) return FDISK_REPORT(FDISK_ERR_LDM_NO_VMDB);
    status = ParseLdmVmdbHeader(&g->vmdb, g->vmdbBuffer, g->mm);
    if (status != TARN_OK) return FDISK_REPORT(status);
    const LDM_VMDB& v = g->vmdb;
    char name[33], id[40];
    CopyText(name, sizeof name, v.GroupName, 32);
    GuidText(v.GroupId, id, sizeof id);
    FDiskTrace(d->logCookie, "VMDB DATABASE HEADER: Status %u VblkSize 0x%x VblkOffset 0x%x Version %u.%u"
               " LastVblk %u DiskGroupName %s DiskGroupId %s Committed 0x%llx Pending 0x%llx",
               v.Status, v.VblkSize, v.FirstVblkOffset, v.VersionMajor, v.VersionMinor, v.VblkCount, name, id,
               static_cast<unsigned long long>(v.CommittedSequence), static_cast<unsigned long long>(v.PendingSequence));
    // A slot must hold at least its own header.
    if (v.FirstVblkOffset > g->vmdbSize || v.VblkSize < kLdmVblkHeader) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // The check above keeps the subtraction from wrapping and the divisor from being zero. An area
    // of 1048576 bytes with slots of 128 bytes from offset 512 has 8188 of them; a partial slot at
    // the end is dropped, so each slot can be read in full.
    const u32 slots = (g->vmdbSize - v.FirstVblkOffset) / v.VblkSize;
    // An empty slot (a record deleted and its slot not reused: all zero, or a slot header
    // with group number 0) lies between records: the database goes on after it, and a
    // volume read only up to it would come out with some of its parts. Past the records
    // the area is empty; a slot that is neither empty nor a record after an empty one is
    // taken for what lies beyond the database, one before any empty slot is corrupt.
    u32 used = 0;
    bool emptySeen = false;
    for (u32 i = 0; i < slots; ++i) {
        const u8* slot = g->vmdbBuffer + v.FirstVblkOffset + static_cast<u64>(i) * v.VblkSize;
        // Only the first four bytes decide that a slot is empty here. A slot that has the
        // signature but group number 0 counts as used and is passed over later, in CreateObjects.
        if (LdmLoadBe(slot, 4) == 0) {
            emptySeen = true;
            continue;
        }
        if (memcmp(slot, "VBLK", 4) != 0) {
            if (emptySeen) break;
            return FDISK_REPORT(FDISK_ERR_LDM_BAD_VBLK);
        }
        // The count runs up to the last record and includes the empty slots before it: record,
        // record, empty, record, empty gives 4. The loops over slotCount must therefore cope with
        // empty slots in between.
        used = i + 1;
    }
    g->slotCount = used;
    return TARN_OK;
}

// The index must be below slotCount; it is not checked here. The product is computed in 64 bits,
// so it does not wrap before it is added to the buffer.
const u8* Slot(const LdmGroupContext* g, u32 index) {
    return g->vmdbBuffer + g->vmdb.FirstVblkOffset + static_cast<u64>(index) * g->vmdb.VblkSize;
}

}  // namespace

// Finds the slot that carries fragment k of the record starting in slot first, or kLdmNoSlot.
// Fragments belong together when the group number at offset 8 is the same; the fragment's own
// index is at offset 12. CreateObjects starts only from records with a nonzero group number, so an
// all-zero slot cannot match.
u32 LdmFindFragment(const LdmGroupContext* g, u32 first, u32 k) {
    if (first >= g->slotCount) return kLdmNoSlot;
    const u64 groupNumber = LdmLoadBe(Slot(g, first) + 8, 4);
    // Outward from the first fragment: after it, before it, two after, two before...
    for (u32 distance = 1; distance <= first || first + distance < g->slotCount; ++distance) {
        if (first + distance < g->slotCount) {
            const u8* s = Slot(g, first + distance);
            if (LdmLoadBe(s + 8, 4) == groupNumber && LdmLoadBe(s + 12, 2) == k) return first + distance;
        }
        if (distance <= first) {
            const u8* s = Slot(g, first - distance);
            if (LdmLoadBe(s + 8, 4) == groupNumber && LdmLoadBe(s + 12, 2) == k) return first - distance;
        }
    }
    return kLdmNoSlot;
}

namespace {

// Joins the fragments of the record that starts in slot first into a new body.
u32 JoinFragments(LdmGroupContext* g, u32 first, u32 count, u32 length, u8** body) {
    const u32 size = g->vmdb.VblkSize;
    const u64 room = static_cast<u64>(count - 1) * (size - kLdmFragmentHeader) + (size - kLdmVblkHeader);
    // The length comes from the disk and is checked against what count slots can carry before
    // anything is allocated for it. As each fragment adds its full payload, this also ensures that
    // the loop reaches length when all fragments are found.
    if (length > room) return FDISK_REPORT(FDISK_ERR_LDM_BAD_VBLK);
    CHeldBuffer<u8> joinedHeld(g->mm);
    u8* joined = joinedHeld.Adopt(static_cast<u8*>(g->mm->Alloc(length, 0)));
    if (joined == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    const u8* head = Slot(g, first);
    u32 at = size - kLdmVblkHeader;
    memcpy(joined, head + kLdmVblkHeader, at);
    // Fragment 0 is the first slot, already copied. Fragments beyond the announced length are not
    // looked for, so a count that is too high does no harm by itself.
    for (u32 k = 1; k < count && at < length; ++k) {
        const u32 index = LdmFindFragment(g, first, k);
        if (index == kLdmNoSlot) return FDISK_REPORT(FDISK_ERR_LDM_FRAGMENT_MISSING);
        const u8* found = Slot(g, index);
        u32 n = size - kLdmFragmentHeader;
        // The last fragment is usually only partly filled; the copy stops at the body's end so as
        // not to run past the buffer.
        if (n > length - at) n = length - at;
        memcpy(joined + at, found + kLdmFragmentHeader, n);
        at += n;
    }
    *body = joinedHeld.Release();
    return TARN_OK;
}

// The type byte holds the revision in its high nibble and the kind in the low one, so 0x34 and
// 0x44 are both disks and go to one list. The types must be the same as in KnownType: one that is
// missing here comes back as null, which CreateObjects reports as lack of memory.
CLdmObject* MakeObject(LdmGroupContext* g, u8 type, u32* list) {
    api::IMemoryManager* mm = g->mm;
    switch (type) {
    case 0x32: *list = LDM_LIST_PLEXES; return new (mm, TARN_ALLOC_ZERO) CLdmPlex(mm, g, type);
    case 0x33: *list = LDM_LIST_PARTITIONS; return new (mm, TARN_ALLOC_ZERO) CLdmPartition(mm, g, type);
    case 0x34: case 0x44: *list = LDM_LIST_DISKS; return new (mm, TARN_ALLOC_ZERO) CLdmDisk(mm, g, type);
    case 0x35: case 0x45: *list = LDM_LIST_GROUPS; return new (mm, TARN_ALLOC_ZERO) CLdmGroup(mm, g, type);
    case 0x51: *list = LDM_LIST_VOLUMES; return new (mm, TARN_ALLOC_ZERO) CLdmVolume(mm, g, type);
    default: return nullptr;
    }
}

bool KnownType(u8 type) {
    switch (type) {
    case 0x32: case 0x33: case 0x34: case 0x44: case 0x35: case 0x45: case 0x51: return true;
    default: return false;
    }
}

// Makes one object from each slot that begins a record, in slot order. An unknown type is traced
// and passed over, while a record that cannot be joined or decoded fails the whole database, since
// a group without it would have a false layout.
u32 CreateObjects(LdmGroupContext* g) {
    const u32 size = g->vmdb.VblkSize;
    for (u32 i = 0; i < g->slotCount; ++i) {
        const u8* slot = Slot(g, i);
        const u32 groupNumber = static_cast<u32>(LdmLoadBe(slot + 8, 4));
        const u32 record = static_cast<u32>(LdmLoadBe(slot + 12, 2));
        const u32 count = static_cast<u32>(LdmLoadBe(slot + 14, 2));
        // Passes over empty slots, which have group number 0, and continuation fragments, whose
        // index is not 0. JoinFragments fetches the latter when their first slot is handled.
        if (groupNumber == 0 || record != 0 || count == 0) continue;
        const u8 flags = slot[18], type = slot[19];
        const u32 length = static_cast<u32>(LdmLoadBe(slot + 20, 4));
        if (!KnownType(type)) {
            FDiskTrace(g->logCookie, "Unknown type 0x%X", type);
            continue;
        }
        u32 list = 0;
        CLdmObject* object = MakeObject(g, type, &list);
        // Counted before the object is known to exist, while Append counts those that were made.
        // DumpLayout prints the two side by side.
        ++g->seen[list];
        if (object == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
        object->m_Flags = flags;
        object->m_SlotOffset = g->vmdb.FirstVblkOffset + i * size;
        memcpy(object->m_Header, slot, kLdmVblkHeader);
        // The object joins its list before its body is read, so that on any failure below it is
        // freed with the group and needs no cleanup here.
        Append(g, list, object);
        u32 status = TARN_OK;
        // A record that announces several fragments but whose body fits into the first slot is
        // taken from that slot alone. One that announces a single fragment and a longer body is
        // corrupt.
        if (count > 1 && length > size - kLdmVblkHeader) {
            status = JoinFragments(g, i, count, length, &object->m_pBody);
        } else if (length > size - kLdmVblkHeader) {
            status = FDISK_ERR_LDM_BAD_VBLK;
        } else {
            // An empty body still gets one byte, so that a null pointer can only mean that memory
            // ran out.
            object->m_pBody = static_cast<u8*>(g->mm->Alloc(length == 0 ? 1 : length, 0));
            if (object->m_pBody == nullptr) status = TARN_ERR_NO_MEMORY;
            else memcpy(object->m_pBody, slot + kLdmVblkHeader, length);
        }
        if (status != TARN_OK) return FDISK_REPORT(status);
        object->m_BodySize = length;
        status = object->Unpack();
        if (status != TARN_OK) return FDISK_REPORT(status);
    }
    return TARN_OK;
}

template <typename T>
T* As(CLdmObject* o) { return static_cast<T*>(o); }

// Turns the ids in the records into pointers. The inner loops go on after a match instead of
// stopping, which is how two parents with the same id are noticed. A child whose parent is not
// found stays unlinked and is no error here; GroupIsWhole compares the counts later.
u32 LinkObjects(LdmGroupContext* g) {
    if (g->lists[LDM_LIST_GROUPS] == nullptr) return FDISK_REPORT(FDISK_ERR_LDM_NO_GROUP_RECORD);
    if (g->lists[LDM_LIST_GROUPS]->m_pNext != nullptr) return FDISK_REPORT(FDISK_ERR_LDM_MANY_GROUP_RECORDS);
    CLdmGroup* group = As<CLdmGroup>(g->lists[LDM_LIST_GROUPS]);
    g->group = group;
    group->m_pContext = g;
    for (CLdmObject* o = g->lists[LDM_LIST_VOLUMES]; o != nullptr; o = o->m_pNext) {
        CLdmVolume* v = As<CLdmVolume>(o);
        // Volumes are kept in ascending order of object id, whatever their slots. SameGroups
        // compares two databases volume by volume and needs the same order in both.
        CLdmVolume** link = &group->m_pVolumes;
        while (*link != nullptr && (*link)->m_ObjectId <= v->m_ObjectId) link = &(*link)->m_pNextInGroup;
        v->m_pNextInGroup = *link;
        *link = v;
        v->m_pGroupRecord = group;
    }
    for (CLdmObject* o = g->lists[LDM_LIST_PLEXES]; o != nullptr; o = o->m_pNext) {
        CLdmPlex* p = As<CLdmPlex>(o);
        for (CLdmObject* vo = g->lists[LDM_LIST_VOLUMES]; vo != nullptr; vo = vo->m_pNext) {
            CLdmVolume* v = As<CLdmVolume>(vo);
            if (v->m_ObjectId != p->m_Rec.ParentVolumeId) continue;
            if (p->m_pVolume != nullptr) return FDISK_REPORT(FDISK_ERR_LDM_DUPLICATE_LINK);
            p->m_pVolume = v;
            CLdmPlex** link = &v->m_pPlexes;
            while (*link != nullptr) link = &(*link)->m_pNextInVolume;
            *link = p;
        }
    }
    for (CLdmObject* o = g->lists[LDM_LIST_PARTITIONS]; o != nullptr; o = o->m_pNext) {
        CLdmPartition* part = As<CLdmPartition>(o);
        for (CLdmObject* po = g->lists[LDM_LIST_PLEXES]; po != nullptr; po = po->m_pNext) {
            CLdmPlex* p = As<CLdmPlex>(po);
            if (p->m_ObjectId != part->m_Rec.ParentPlexId) continue;
            if (part->m_pPlex != nullptr) return FDISK_REPORT(FDISK_ERR_LDM_DUPLICATE_LINK);
            part->m_pPlex = p;
            CLdmPartition** link = &p->m_pParts;
            // Partitions are ordered by column, then by offset in the volume. Pairs of column and
            // offset (1, 0), (0, 500), (0, 0) end up as (0, 0), (0, 500), (1, 0). GroupIsWhole
            // counts the columns in one pass and relies on this order.
            while (*link != nullptr && ((*link)->Column() < part->Column() ||
                                        ((*link)->Column() == part->Column() &&
                                         (*link)->VolumeOffset() <= part->VolumeOffset())))
                link = &(*link)->m_pNextInPlex;
            part->m_pNextInPlex = *link;
            *link = part;
        }
        for (CLdmObject* dobj = g->lists[LDM_LIST_DISKS]; dobj != nullptr; dobj = dobj->m_pNext) {
            // The partition refers to its disk by the record's object id. The link from that
            // record to a real disk is made separately, by disk GUID, in ConnectDisks.
            if (dobj->m_ObjectId != part->m_Rec.DiskId) continue;
            if (part->m_pDisk != nullptr) return FDISK_REPORT(FDISK_ERR_LDM_DUPLICATE_LINK);
            part->m_pDisk = As<CLdmDisk>(dobj);
        }
    }
    // Every link that GetLayout looks at is now in place, so its result can be fixed. It uses disk
    // records only and does not need the disks to be connected.
    for (CLdmObject* o = g->lists[LDM_LIST_PLEXES]; o != nullptr; o = o->m_pNext) (void)As<CLdmPlex>(o)->GetLayout();
    return TARN_OK;
}

}  // namespace

// Each step needs the one before it: slots must be loaded before objects are made, and all objects
// must exist before they are linked. On failure the group is left partly filled, for the caller to
// free.
u32 LdmReadDatabase(LdmDiskContext* d, LdmGroupContext* g) {
    u32 status = ReadVmdb(d, g);
    if (status == TARN_OK) status = CreateObjects(g);
    if (status == TARN_OK) status = LinkObjects(g);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

namespace {

// The number of disk records left without a disk, or FDISK_ERR_LDM_DUPLICATE_LINK.
u32 ConnectDisks(LdmGroupContext* g, u32* missing) {
    *missing = 0;
    for (CLdmObject* o = g->lists[LDM_LIST_DISKS]; o != nullptr; o = o->m_pNext) {
        CLdmDisk* disk = As<CLdmDisk>(o);
        for (LdmDiskContext* d = g->members; d != nullptr; d = d->next) {
            if (!SameGuid(d->head.DiskId, disk->m_Rec.DiskId)) continue;
            // Rejects both a second member disk with the same GUID and a second record that claims
            // a disk already taken. The member loop runs to its end so that the first case is
            // seen.
            if (disk->m_pContext != nullptr || d->record != nullptr) return FDISK_REPORT(FDISK_ERR_LDM_DUPLICATE_LINK);
            disk->m_pContext = d;
            d->record = disk;
        }
        if (disk->m_pContext == nullptr) ++*missing;
    }
    return TARN_OK;
}

CLdmPartition* NewFree(LdmGroupContext* g, CLdmDisk* disk, u64 start, u64 size) {
    // A free range is a partition object with m_IsFree set and no plex. It goes to a list of its
    // own, so the counts in GroupIsWhole are not disturbed and LdmRelinkFreeSpace can drop all
    // such records at once.
    auto* f = new (g->mm, TARN_ALLOC_ZERO) CLdmPartition(g->mm, g, 0x33);
    if (f == nullptr) return nullptr;
    f->m_IsFree = 1;
    f->m_Rec.Start = start;
    f->m_Rec.Size = size;
    f->m_pDisk = disk;
    Append(g, LDM_LIST_FREE, f);
    return f;
}


// The free-space records of one disk: the gaps of more than 1 MiB between its partitions
// (already in its list by start) and the space after the last one.
u32 AddDiskFreeSpace(LdmGroupContext* g, CLdmDisk* disk) {
    u64 cursor = 0;
    for (CLdmPartition** link = &disk->m_pParts; *link != nullptr;) {
        CLdmPartition* part = *link;
        // The first comparison keeps the subtraction from wrapping when a partition starts at or
        // before the cursor. The unit is 512 bytes, so 2048 is 1 MiB: a gap of 4096 gets a record,
        // and one of 2048 between partitions does not.
        if (part->Start() > cursor && part->Start() - cursor > 2048) {
            CLdmPartition* f = NewFree(g, disk, cursor, part->Start() - cursor);
            if (f == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
            f->m_pNextOnDisk = part;
            *link = f;
            // The new record stands before the partition, so the walk goes on from the partition
            // itself and does not visit the record just added.
            link = &part->m_pNextOnDisk;
        } else {
            link = &part->m_pNextOnDisk;
        }
        cursor = AddSat(part->Start(), part->Size());
        // The space behind the last partition can only be told for a connected disk, as its end
        // comes from the private header. The new record is linked last and the loop left, so that
        // it is not taken for a partition.
        if (*link == nullptr && disk->m_pContext != nullptr) {
            const u64 end = LdmLogicalSize512(disk->m_pContext);
            if (end > cursor && end - cursor >= 2048) {
                CLdmPartition* f = NewFree(g, disk, cursor, end - cursor);
                if (f == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
                *link = f;
            }
            break;
        }
    }
    if (disk->m_pParts == nullptr && disk->m_pContext != nullptr) {
        const u64 end = LdmLogicalSize512(disk->m_pContext);
        if (end >= 2048) {
            CLdmPartition* f = NewFree(g, disk, 0, end);
            if (f == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
            disk->m_pParts = f;
        }
    }
    return TARN_OK;
}

// Builds each disk's chain in order of start and then fills in the free ranges. It must follow
// ConnectDisks; without the disk contexts the space at the end and wholly empty disks would get no
// record.
u32 LinkFreeSpace(LdmGroupContext* g) {
    for (CLdmObject* o = g->lists[LDM_LIST_DISKS]; o != nullptr; o = o->m_pNext) {
        CLdmDisk* disk = As<CLdmDisk>(o);
        for (CLdmObject* po = g->lists[LDM_LIST_PARTITIONS]; po != nullptr; po = po->m_pNext) {
            CLdmPartition* part = As<CLdmPartition>(po);
            if (part->m_pDisk != disk) continue;
            CLdmPartition** link = &disk->m_pParts;
            while (*link != nullptr && (*link)->Start() <= part->Start()) link = &(*link)->m_pNextOnDisk;
            part->m_pNextOnDisk = *link;
            *link = part;
        }
        u32 status = AddDiskFreeSpace(g, disk);
        if (status != TARN_OK) return FDISK_REPORT(status);
    }
    return TARN_OK;
}

}  // namespace

// Rebuilds the free ranges after partitions were changed or marked as removed. Only the disk
// chains are redone; the plex chains and the group's partition list stay as they are.
u32 LdmRelinkFreeSpace(LdmGroupContext* g) {
    if (g == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // The disks' lists lose their free-space records and removed partitions, keep the rest
    // in order of start (starts may have moved, never past a neighbour).
    for (CLdmObject* o = g->lists[LDM_LIST_DISKS]; o != nullptr; o = o->m_pNext) {
        CLdmDisk* disk = As<CLdmDisk>(o);
        CLdmPartition* kept = nullptr;
        for (CLdmPartition* p = disk->m_pParts; p != nullptr;) {
            CLdmPartition* next = p->m_pNextOnDisk;
            if (!p->m_IsFree && !p->m_Removed) {
                // Each partition is inserted anew at its place by start. Its next pointer is
                // overwritten here, which is why it was saved before.
                CLdmPartition** link = &kept;
                while (*link != nullptr && (*link)->Start() <= p->Start()) link = &(*link)->m_pNextOnDisk;
                p->m_pNextOnDisk = *link;
                *link = p;
            }
            p = next;
        }
        disk->m_pParts = kept;
    }
    // The old free records may be deleted only now, when no disk chain leads to them any more. The
    // list is detached and its tail reset first, because AddDiskFreeSpace appends the new records
    // to it.
    CLdmObject* freeList = g->lists[LDM_LIST_FREE];
    g->lists[LDM_LIST_FREE] = nullptr;
    g->tails[LDM_LIST_FREE] = &g->lists[LDM_LIST_FREE];
    while (freeList != nullptr) {
        CLdmObject* next = freeList->m_pNext;
        delete freeList;
        freeList = next;
    }
    for (CLdmObject* o = g->lists[LDM_LIST_DISKS]; o != nullptr; o = o->m_pNext) {
        u32 status = AddDiskFreeSpace(g, As<CLdmDisk>(o));
        if (status != TARN_OK) return FDISK_REPORT(status);
    }
    return TARN_OK;
}

namespace {

// Words for the trace only; the texts handed to callers are made in LdmGetVolumeLayoutText and are
// spelled differently.
const char* PlexWord(u32 layout) {
    switch (layout) {
    case LDM_LAYOUT_SIMPLE: return "Simple";
    case LDM_LAYOUT_SPANNED: return "Spanned";
    case LDM_LAYOUT_STRIPED: return "Striped";
    case LDM_LAYOUT_RAID5: return "Raid";
    case LDM_LAYOUT_NONE: return "Unknown";
    default: return "Invalid";
    }
}

void DumpLayout(LdmGroupContext* g) {
    FDiskTrace(g->logCookie,
               "============ LDM layout ==================================Parsed %u disk groups from %uParsed %u volumes     from %u"
               "Parsed %u Plexs  from %uParsed %u partitions  from %uParsed %u disks       from %u",
               g->made[LDM_LIST_GROUPS], g->seen[LDM_LIST_GROUPS], g->made[LDM_LIST_VOLUMES], g->seen[LDM_LIST_VOLUMES],
               g->made[LDM_LIST_PLEXES], g->seen[LDM_LIST_PLEXES], g->made[LDM_LIST_PARTITIONS],
               g->seen[LDM_LIST_PARTITIONS], g->made[LDM_LIST_DISKS], g->seen[LDM_LIST_DISKS]);
    CLdmGroup* group = g->group;
    FDiskTrace(g->logCookie, "DiskGroup  \"%s\"", group->Name());
    for (CLdmVolume* v = group->m_pVolumes; v != nullptr; v = v->m_pNextInGroup) {
        char id[40];
        GuidText(v->m_Rec.VolumeGuid, id, sizeof id);
        // Sizes are in 512-byte units, so a shift by 11 gives MB and one by 21 gives GB: 0x200000
        // units are 1024 MB or 1 GB.
        const u64 size = v->SizeSectors();
        FDiskTrace(g->logCookie, "  Volume  \"%s\"%s  [%s]  size 0x%llX (512 blocks), (%llu MB, %llu GB)  GUID: %s",
                   v->Name(), v->m_pPlexes != nullptr && v->m_pPlexes->m_pNextInVolume != nullptr ? " - Mirrored" : "",
                   v->m_Rec.VolumeType, static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(size >> 11), static_cast<unsigned long long>(size >> 21), id);
        for (CLdmPlex* p = v->m_pPlexes; p != nullptr; p = p->m_pNextInVolume) {
            FDiskTrace(g->logCookie, "    Plex \"%s\" - %s", p->Name(), PlexWord(p->GetLayout()));
            for (CLdmPartition* part = p->m_pParts; part != nullptr; part = part->m_pNextInPlex)
                FDiskTrace(g->logCookie,
                           "      Partition  \"%s\", Index %u, Offset 0x%08llX  Start 0x%08llX Size 0x%08llX (%llu MB)%s        Disk \"%s\"",
                           part->Name(), part->Column(), static_cast<unsigned long long>(part->VolumeOffset()),
                           static_cast<unsigned long long>(part->Start()), static_cast<unsigned long long>(part->Size()),
                           static_cast<unsigned long long>(part->Size() >> 11), part->m_Retained ? " retained" : "",
                           part->m_pDisk != nullptr ? part->m_pDisk->Name() : "!!No disk!!");
        }
    }
    for (CLdmObject* o = g->lists[LDM_LIST_DISKS]; o != nullptr; o = o->m_pNext) {
        CLdmDisk* disk = As<CLdmDisk>(o);
        const LdmDiskContext* d = disk->m_pContext;
        FDiskTrace(g->logCookie, "Dynamic partitions of disk %u \"%s\" (in 512 byte blocks)",
                   d != nullptr ? d->drive.DiskNumber : 0xFFFFFFFFu, disk->Name());
        FDiskTrace(g->logCookie, "PartEntry#   StartingOffSet   PartitionLength   PartName   PlexName    VolName");
        FDiskTrace(g->logCookie, "----------   --------------   ---------------   ---------  ---------   -------");
        u32 n = 0;
        // Free ranges are listed along with the partitions, and the listing ends after 65536 rows
        // however long the chain is.
        for (CLdmPartition* part = disk->m_pParts; part != nullptr && n < 0x10000; part = part->m_pNextOnDisk, ++n)
            FDiskTrace(g->logCookie, "  %7u  %16llX  %16llX   %-.10s %-.10s  %-.10s  %-.10s", n,
                       static_cast<unsigned long long>(part->Start()), static_cast<unsigned long long>(part->Size()),
                       part->m_IsFree ? "free" : part->Name(), part->m_pPlex != nullptr ? part->m_pPlex->Name() : "",
                       part->m_pPlex != nullptr && part->m_pPlex->m_pVolume != nullptr ? part->m_pPlex->m_pVolume->Name() : "",
                       part->m_Retained ? "retained" : (d == nullptr ? "Not connected" : ""));
    }
    FDiskTrace(g->logCookie, "Group State: %s", g->state == 1 ? "complete" : "disks missing");
}

}  // namespace

// ---- comparison ----

namespace {

// Walks both chains in step, so equal content must come in equal order, which LinkObjects ensures
// by sorting. Disks are compared by GUID because the two plexes come from separate readings with
// objects of their own. Two partitions that both lack a disk record still match.
bool SamePartitions(const CLdmPlex* a, const CLdmPlex* b) {
    const CLdmPartition* p = a->m_pParts;
    const CLdmPartition* q = b->m_pParts;
    for (; p != nullptr && q != nullptr; p = p->m_pNextInPlex, q = q->m_pNextInPlex) {
        const bool pDisk = p->m_pDisk != nullptr, qDisk = q->m_pDisk != nullptr;
        if (pDisk != qDisk) return false;
        if (pDisk && !SameGuid(p->m_pDisk->m_Rec.DiskId, q->m_pDisk->m_Rec.DiskId)) return false;
        if (p->Start() != q->Start() || p->VolumeOffset() != q->VolumeOffset() || p->Size() != q->Size()) return false;
    }
    return p == nullptr && q == nullptr;
}

bool SameGroups(const CLdmGroup* a, const CLdmGroup* b) {
    if (!SameGuid(a->m_Rec.GroupId, b->m_Rec.GroupId)) return false;
    const CLdmVolume* v = a->m_pVolumes;
    const CLdmVolume* w = b->m_pVolumes;
    for (; v != nullptr && w != nullptr; v = v->m_pNextInGroup, w = w->m_pNextInGroup) {
        const CLdmPlex* p = v->m_pPlexes;
        const CLdmPlex* q = w->m_pPlexes;
        for (; p != nullptr && q != nullptr; p = p->m_pNextInVolume, q = q->m_pNextInVolume)
            if (!SamePartitions(p, q)) return false;
        if (p != nullptr || q != nullptr) return false;
    }
    return v == nullptr && w == nullptr;
}

}  // namespace

// Decides whether two disks carry the same group. The status and the committed and pending
// sequence numbers are not compared, so copies that differ only there still become one group,
// represented by the one read first. Both groups must have been linked already.
bool LdmCompareDatabases(const LdmGroupContext* a, const LdmGroupContext* b) {
    const LDM_VMDB& x = a->vmdb;
    const LDM_VMDB& y = b->vmdb;
    if (x.VblkCount != y.VblkCount || x.FirstVblkOffset != y.FirstVblkOffset || x.VblkSize != y.VblkSize ||
        x.VersionMajor != y.VersionMajor || x.VersionMinor != y.VersionMinor ||
        memcmp(x.GroupName, y.GroupName, sizeof x.GroupName) != 0 || !SameGuid(x.GroupId, y.GroupId) ||
        memcmp(x.Counters, y.Counters, sizeof x.Counters) != 0)
        return false;
    return a->group != nullptr && b->group != nullptr && SameGroups(a->group, b->group);
}

// ---- building ----

namespace {

// Whether the group's records fit together: every plex links as many partitions as its
// record counts, and a plex of columns has a partition in each column and none beyond;
// every volume links as many plexes as its record counts, and at least one.
bool GroupIsWhole(const LdmGroupContext* g) {
    // The database header counts the committed volumes, plexes, partitions and disks: a
    // database that yields fewer records than that lost some (a layout built from the
    // rest would read the wrong bytes).
    static constexpr u32 kCounted[4] = {LDM_LIST_VOLUMES, LDM_LIST_PLEXES, LDM_LIST_PARTITIONS, LDM_LIST_DISKS};
    static constexpr const char* kNames[4] = {"volumes", "plexes", "partitions", "disks"};
    for (u32 k = 0; k < 4; ++k) {
        u32 found = 0;
        for (CLdmObject* o = g->lists[kCounted[k]]; o != nullptr; o = o->m_pNext) ++found;
        if (found != g->vmdb.Counters[k]) {
            FDiskTrace(g->logCookie, "Ldm database holds %u of its %u %s", found, g->vmdb.Counters[k], kNames[k]);
            return false;
        }
    }
    for (CLdmObject* o = g->lists[LDM_LIST_PLEXES]; o != nullptr; o = o->m_pNext) {
        const CLdmPlex* plex = As<CLdmPlex>(o);
        u64 parts = 0;
        for (const CLdmPartition* p = plex->m_pParts; p != nullptr; p = p->m_pNextInPlex) ++parts;
        if (parts != plex->m_Rec.PartitionCount) {
            FDiskTrace(g->logCookie, "Ldm plex %s holds %llu of its %u partitions", plex->Name(),
                       static_cast<unsigned long long>(parts), plex->m_Rec.PartitionCount);
            return false;
        }
        const u32 columns = plex->m_Rec.ColumnCount;
        // No column count is recorded, so there are no columns to check.
        if (columns == 0) continue;
        for (const CLdmPartition* p = plex->m_pParts; p != nullptr; p = p->m_pNextInPlex) {
            if (p->Column() >= columns) {
                FDiskTrace(g->logCookie, "Ldm plex %s: partition %s lies in column %u of %u", plex->Name(), p->Name(),
                           p->Column(), columns);
                return false;
            }
        }
        // The partitions are in column order: each column must come.
        u32 next = 0;
        // Counts up only when the expected column appears, which works because of the sort order.
        // Columns 0, 0, 1, 2 give 3; columns 0, 2 leave next at 1, so with a column count of 3
        // column 1 is the one reported as missing.
        for (const CLdmPartition* p = plex->m_pParts; p != nullptr; p = p->m_pNextInPlex)
            if (p->Column() == next) ++next;
        if (next != columns) {
            FDiskTrace(g->logCookie, "Ldm plex %s: column %u of %u has no partition", plex->Name(), next, columns);
            return false;
        }
    }
    for (CLdmObject* o = g->lists[LDM_LIST_VOLUMES]; o != nullptr; o = o->m_pNext) {
        const CLdmVolume* volume = As<CLdmVolume>(o);
        u64 plexes = 0;
        for (const CLdmPlex* p = volume->m_pPlexes; p != nullptr; p = p->m_pNextInVolume) ++plexes;
        // A volume without plexes fails even if its record counts none, as nothing would then say
        // where its data lies.
        if (plexes == 0 || plexes != volume->m_Rec.PlexCount) {
            FDiskTrace(g->logCookie, "Ldm volume %s holds %llu of its %u plexes", volume->Name(),
                       static_cast<unsigned long long>(plexes), volume->m_Rec.PlexCount);
            return false;
        }
    }
    return true;
}

}  // namespace

// Refuses a volume only when its group was marked damaged by GroupIsWhole. A missing disk is
// another matter: it shows in the group's state and in GetState, and passes here.
u32 LdmCheckUsable(u32 logCookie, const CLdmVolume* volume) {
    if (volume == nullptr || volume->m_pGroup == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    if (volume->m_pGroup->damaged) {
        FDiskTrace(logCookie, "Ldm volume %s belongs to a damaged disk group: it is not used", volume->Name());
        return FDISK_REPORT(TARN_ERR_CORRUPT);
    }
    return TARN_OK;
}

// Works in two passes, because a group's disk records can be matched only after every member disk
// has been found. The caller gets a database with one reference, to be given back with
// LdmFreeDatabase. The device pointers are stored and not released there, so the devices must
// outlive the database. No candidates at all is a success with a null database.
u32 LdmBuildDatabase(api::IDeviceRWBlock** candidates, DRIVE_LAYOUT_INFORMATION_EX** layouts,
                     const FDISK_DRIVE_INFO* drives, u32 count, api::IMemoryManager* mm, u32 logCookie,
                     CLdmDatabase** database) {
    if (database != nullptr) *database = nullptr;
    if (count == 0) return TARN_OK;
    if (candidates == nullptr || drives == nullptr || mm == nullptr || database == nullptr)
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    auto* db = static_cast<CLdmDatabase*>(mm->Alloc(sizeof(CLdmDatabase), TARN_ALLOC_ZERO));
    if (db == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    db->mm = mm;
    db->refs = 1;
    db->logCookie = logCookie;
    LdmGroupContext** groupTail = &db->groups;
    for (u32 i = 0; i < count; ++i) {
        // Null entries are passed over but keep their place: diskIndex is the position in the
        // caller's arrays, also used later to find the disk's layout.
        if (candidates[i] == nullptr) continue;
        auto* d = static_cast<LdmDiskContext*>(mm->Alloc(sizeof(LdmDiskContext), TARN_ALLOC_ZERO));
        if (d == nullptr) {
            FDiskTrace(logCookie, "No memory for internal Ldm structures");
            // Running out of memory here does not fail the call; the disks read so far are still
            // assembled.
            break;
        }
        d->mm = mm;
        d->disk = candidates[i];
        d->diskIndex = i;
        d->logCookie = logCookie;
        d->drive = drives[i];
        const DRIVE_LAYOUT_INFORMATION_EX* layout = layouts != nullptr ? layouts[i] : nullptr;
        d->status = ReadPrivateHeader(d, layout);
        // A disk without a usable private header is not treated as an LDM disk and leaves no trace
        // in the result. One with a good header but an unreadable database goes to the unreadable
        // list, where LdmFreeDatabase finds it.
        if (d->status != TARN_OK) {
            mm->Free(d);
            continue;
        }
        LdmGroupContext* g = LdmNewGroupContext(mm, logCookie);
        if (g == nullptr) {
            FDiskTrace(logCookie, "No memory for internal Ldm structures");
            mm->Free(d);
            break;
        }
        d->status = LdmReadDatabase(d, g);
        if (d->status != TARN_OK) {
            LdmFreeGroup(g);
            d->next = db->unreadable;
            db->unreadable = d;
            continue;
        }
        LdmGroupContext* same = nullptr;
        for (LdmGroupContext* other = db->groups; other != nullptr && same == nullptr; other = other->next)
            if (LdmCompareDatabases(other, g)) same = other;
        if (same == nullptr) {
            d->next = nullptr;
            g->members = d;
            g->database = db;
            *groupTail = g;
            groupTail = &g->next;
            continue;
        }
        // The disk joins the group built before; the group keeps the smaller area copy
        // (the objects point into neither buffer).
        if (g->vmdbSize < same->vmdbSize) {
            // The slot count must move with its buffer, because Slot and LdmFindFragment use the
            // two together. The larger buffer ends up in g and is freed with it below.
            u8* buffer = same->vmdbBuffer;
            same->vmdbBuffer = g->vmdbBuffer;
            g->vmdbBuffer = buffer;
            u32 size = same->vmdbSize;
            same->vmdbSize = g->vmdbSize;
            g->vmdbSize = size;
            size = same->slotCount;
            same->slotCount = g->slotCount;
            g->slotCount = size;
        }
        LdmDiskContext** tail = &same->members;
        while (*tail != nullptr) tail = &(*tail)->next;
        d->next = nullptr;
        *tail = d;
        // The disk context was never put into g's members, so freeing g drops the duplicate
        // objects and buffers but not the disk that has just joined the other group.
        LdmFreeGroup(g);
    }
    if (db->groups == nullptr) {
        LdmFreeDatabase(db);
        return FDISK_REPORT(FDISK_ERR_LDM_NO_GROUP);
    }
    u32 last = TARN_OK;
    // A group that cannot be finished is taken out together with its member disks, and the others
    // are kept. The link pointer lets it be removed without a separate predecessor.
    for (LdmGroupContext** link = &db->groups; *link != nullptr;) {
        LdmGroupContext* g = *link;
        u32 missing = 0;
        u32 status = ConnectDisks(g, &missing);
        if (status == TARN_OK) {
            // The group state is 1 when each disk record has its disk and 3 when some are missing.
            // Damage is recorded apart from it, so a damaged group is still listed and
            // LdmCheckUsable refuses its volumes.
            g->state = missing == 0 ? 1 : 3;
            g->damaged = GroupIsWhole(g) ? 0 : 1;
            if (g->damaged)
                FDiskTrace(logCookie, "Ldm group %s is damaged: its volumes are listed but not opened",
                           g->group->Name());
            status = LinkFreeSpace(g);
        }
        // Runs after the free space is linked and stops at the first failure. Without the callers'
        // layouts it is left out.
        for (LdmDiskContext* d = g->members; d != nullptr && status == TARN_OK && layouts != nullptr; d = d->next)
            status = LdmFindRetainedPartitions(d, layouts[d->diskIndex]);
        if (status != TARN_OK) {
            // Two member disks that claim one disk record (a disk and a byte copy of it):
            // which holds the volumes cannot be told, so the group is left out.
            if (status == FDISK_ERR_LDM_DUPLICATE_LINK)
                FDiskTrace(logCookie, "Ldm group %s: two disks carry the same disk id; the group is left out",
                           g->group != nullptr ? g->group->Name() : "");
            // If no group survives, the caller gets the reason for the last one dropped.
            last = status;
            *link = g->next;
            LdmFreeGroup(g);
            continue;
        }
        DumpLayout(g);
        link = &g->next;
    }
    if (db->groups == nullptr) {
        LdmFreeDatabase(db);
        return FDISK_REPORT(last);
    }
    *database = db;
    return TARN_OK;
}

void LdmAddRefDatabase(CLdmDatabase* database) {
    if (database != nullptr) ++database->refs;
}

void LdmFreeDatabase(CLdmDatabase* database) {
    if (database == nullptr) return;
    // Every holder calls this once; all but the last call merely lower the count. The last one
    // frees the groups with their disks, then the disks that belong to no group.
    if (database->refs > 1) {
        --database->refs;
        return;
    }
    for (LdmGroupContext* g = database->groups; g != nullptr;) {
        LdmGroupContext* next = g->next;
        LdmFreeGroup(g);
        g = next;
    }
    for (LdmDiskContext* d = database->unreadable; d != nullptr;) {
        LdmDiskContext* next = d->next;
        FreeDiskContext(d);
        d = next;
    }
    database->mm->Free(database);
}

// ---- walks ----

u32 LdmGetFirstGroup(CLdmDatabase* database, LdmGroupContext** group) {
    if (database == nullptr || group == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    *group = database->groups;
    return TARN_OK;
}

// Makes the one-step accessors. Reaching the end of a chain is a success with a null result, so
// callers must test the pointer as well as the status.
#define LDM_WALK(name, Type, arg, Out, expr)                               \
    u32 name(Type* arg, Out** out) {                                       \
        if (arg == nullptr || out == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS); \
        *out = expr;                                                       \
        return TARN_OK;                                                    \
    }

LDM_WALK(LdmNextGroup, LdmGroupContext, group, LdmGroupContext, group->next)
LDM_WALK(LdmFirstGroupVolume, CLdmGroup, group, CLdmVolume, group->m_pVolumes)
LDM_WALK(LdmNextGroupVolume, CLdmVolume, volume, CLdmVolume, volume->m_pNextInGroup)
LDM_WALK(LdmFirstVolumePlex, CLdmVolume, volume, CLdmPlex, volume->m_pPlexes)
LDM_WALK(LdmNextVolumePlex, CLdmPlex, plex, CLdmPlex, plex->m_pNextInVolume)
LDM_WALK(LdmFirstPlexPartition, CLdmPlex, plex, CLdmPartition, plex->m_pParts)
LDM_WALK(LdmNextPlexPartition, CLdmPartition, part, CLdmPartition, part->m_pNextInPlex)
LDM_WALK(LdmFirstDiskPartition, CLdmDisk, disk, CLdmPartition, disk->m_pParts)
LDM_WALK(LdmNextDiskPartition, CLdmPartition, part, CLdmPartition, part->m_pNextOnDisk)
LDM_WALK(LdmGetPartitionDisk, CLdmPartition, part, CLdmDisk, part->m_pDisk)
#undef LDM_WALK

u32 LdmGetDiskBlock(CLdmDisk* disk, api::IDeviceRWBlock** block, u32* diskIndex) {
    // For a disk record that has no disk the call succeeds with a null block and the index
    // 0xFFFFFFFF.
    if (disk == nullptr || block == nullptr || diskIndex == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    *block = disk->m_pContext != nullptr ? disk->m_pContext->disk : nullptr;
    *diskIndex = disk->m_pContext != nullptr ? disk->m_pContext->diskIndex : 0xFFFFFFFFu;
    return TARN_OK;
}

// Converts the logical disk size from the disk's own sectors to 512-byte units, the unit used by
// the partition records. With 4096-byte sectors the shift is 12 and up is 3, so 1000000 sectors
// become 8000000 units. A value that would overflow becomes the largest one instead of wrapping to
// a small size.
u64 LdmLogicalSize512(const LdmDiskContext* d) {
    if (d == nullptr) return 0;
    const u32 up = d->shift - 9u;
    return d->head.LogicalDiskSize > (~0ull >> up) ? ~0ull : d->head.LogicalDiskSize << up;
}

u64 LdmLogicalStart512(const LdmDiskContext* d) {
    return d == nullptr ? 0 : d->head.LogicalDiskStart;
}

// ---- item records ----

u32 LdmGetGroupInfo(LdmGroupContext* group, FDISK_DYN_GROUP_INFO* info) {
    if (group == nullptr || group->group == nullptr || info == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    memset(info, 0, sizeof *info);
    info->State = group->state;
    CopyText(info->Name, sizeof info->Name, group->group->Name(), 32);
    GuidText(group->group->m_Rec.GroupId, info->Id, sizeof info->Id);
    return TARN_OK;
}

u32 LdmGetDiskInfo(CLdmDisk* disk, FDISK_DYN_DISK_INFO* info) {
    if (disk == nullptr || info == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    GuidText(disk->m_Rec.DiskId, info->Id, sizeof info->Id);
    // The name given out is the record's AltName, narrowed, and not the name from the record head;
    // it is empty when the record has none.
    Narrow(info->Name, sizeof info->Name, disk->m_Rec.AltName);
    const LdmDiskContext* d = disk->m_pContext;
    info->DiskNumber = d != nullptr ? d->drive.DiskNumber : 0xFFFFFFFFu;
    info->Flags = 0;
    if (d != nullptr) {
        info->LogicalDiskStart = d->head.LogicalDiskStart;
        info->LogicalDiskSize = d->head.LogicalDiskSize;
        info->Flags = 1;
        info->IsGptDynamic = d->isGpt;
        info->HasRetained = 0;
        for (CLdmPartition* p = disk->m_pParts; p != nullptr; p = p->m_pNextOnDisk)
            if (p->m_Retained) info->HasRetained = 1;
    }
    return TARN_OK;
}

// Returns the bytes needed with the terminator, whether or not the text fits, so a call with a
// null text measures the room. A volume with two simple plexes gives "mirror,simple,simple", which
// is 20 characters and returns 21. A null volume returns 0.
u32 LdmGetVolumeLayoutText(CLdmVolume* volume, char* text, u32 size) {
    if (volume == nullptr) return 0;
    u32 need = 0;
    auto put = [&](const char* word) {
        // The count goes on past the end of the buffer while the writing stops one byte short of
        // it, leaving room for the terminator.
        for (const char* c = word; *c != '\0'; ++c, ++need)
            if (text != nullptr && need + 1 < size) text[need] = *c;
    };
    bool first = true;
    if (volume->m_pPlexes != nullptr && volume->m_pPlexes->m_pNextInVolume != nullptr) {
        put("mirror");
        first = false;
    }
    for (CLdmPlex* p = volume->m_pPlexes; p != nullptr; p = p->m_pNextInVolume) {
        if (!first) put(",");
        first = false;
        switch (p->GetLayout()) {
        case LDM_LAYOUT_SIMPLE: put("simple"); break;
        case LDM_LAYOUT_SPANNED: put("spanned"); break;
        case LDM_LAYOUT_STRIPED: put("stripe"); break;
        case LDM_LAYOUT_RAID5: put("raid"); break;
        default: put("unknown"); break;
        }
    }
    if (text != nullptr && size != 0) text[need < size ? need : size - 1] = '\0';
    return need + 1;
}

// Must not be called on a volume before its group's disks are connected, since GetState keeps its
// first answer.
u32 LdmGetVolumeInfo(CLdmVolume* volume, FDISK_DYN_VOLUME_INFO* info) {
    if (volume == nullptr || info == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    const u64 sectors = volume->SizeSectors();
    // A size whose byte count would not fit in 64 bits is given as the largest value.
    info->Size = sectors > (~0ull >> 9) ? ~0ull : sectors << 9;
    info->State = volume->GetState();
    info->Layouts = 0;
    info->PlexCount = 0;
    for (CLdmPlex* p = volume->m_pPlexes; p != nullptr; p = p->m_pNextInVolume) {
        info->Layouts |= p->GetLayout();
        ++info->PlexCount;
    }
    // Only the low byte of the word is the partition type; the cast drops the rest.
    info->PartitionType = static_cast<u8>(volume->m_Rec.PartitionTypeWord);
    CopyText(info->StateText, sizeof info->StateText, volume->m_Rec.State, sizeof volume->m_Rec.State);
    CopyText(info->TypeText, sizeof info->TypeText, volume->m_Rec.VolumeType, sizeof volume->m_Rec.VolumeType);
    GuidText(volume->m_Rec.VolumeGuid, info->Id, sizeof info->Id);
    Narrow(info->DriveHint, sizeof info->DriveHint, volume->m_Rec.DriveHint);
    CopyText(info->Name, sizeof info->Name, volume->Name(), 32);
    (void)LdmGetVolumeLayoutText(volume, info->LayoutText, sizeof info->LayoutText);
    return TARN_OK;
}

// The partitions are counted from the chain and not taken from the record, so in a damaged group
// the number can differ from the record's own count.
u32 LdmGetPlexInfo(CLdmPlex* plex, FDISK_DYN_PLEX_INFO* info) {
    if (plex == nullptr || info == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    memset(info, 0, sizeof *info);
    info->Layout = plex->GetLayout();
    for (CLdmPartition* p = plex->m_pParts; p != nullptr; p = p->m_pNextInPlex) ++info->PartitionCount;
    CopyText(info->Name, sizeof info->Name, plex->Name(), 32);
    return TARN_OK;
}

u32 LdmGetPartitionInfo(CLdmPartition* part, FDISK_DYN_PART_INFO* info) {
    if (part == nullptr || info == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // Changes 512-byte units to bytes, with the same upper limit as the volume size.
    auto bytes = [](u64 v) { return v > (~0ull >> 9) ? ~0ull : v << 9; };
    info->VolumeOffset = bytes(part->VolumeOffset());
    info->Start = bytes(part->Start());
    info->Size = bytes(part->Size());
    if (part->m_IsFree) {
        info->Name[0] = '\0';
        info->IsFree = 1;
    } else {
        CopyText(info->Name, sizeof info->Name, part->Name(), 32);
        info->IsFree = 0;
    }
    // Slots count from 1 here, so that 0 can mean not retained: the partition with retained index
    // 0 reports 1.
    info->RetainedSlot = part->m_Retained ? static_cast<u8>(part->m_RetainedIndex + 1) : 0;
    return TARN_OK;
}

// ---- metadata extents ----

u32 LdmGetFDiskExtents(CLdmDatabase* database, u32 diskIndex, FDISK_EXTENTS* extents, u32 capacity) {
    // No database means no metadata to report, which is a success and not an error.
    if (database == nullptr) return TARN_OK;
    if (extents == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    for (LdmGroupContext* g = database->groups; g != nullptr; g = g->next) {
        for (LdmDiskContext* d = g->members; d != nullptr; d = d->next) {
            if (d->diskIndex != diskIndex) continue;
            // Each place where a header copy is expected counts as one sector, also when the copy
            // there was not usable.
            for (u32 i = 0; i < d->headerCount; ++i)
                AddExtent(extents, capacity, d->headerSectors[i] << d->shift, u64{1} << d->shift);
            // The shifts cannot overflow: a disk becomes a group member only after ReadVmdb has
            // found its configuration area to lie within the disk.
            AddExtent(extents, capacity, d->head.ConfigStart << d->shift, d->head.ConfigSize << d->shift);
        }
    }
    return TARN_OK;
}

}  // namespace fdisk

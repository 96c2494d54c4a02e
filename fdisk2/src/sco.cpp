// SCO OpenServer divisions: the division table inside an MBR partition of type 0x63, the
// SCO item that takes the primary item's place, and one slice item per division that
// holds a known SCO file system.
//
// On disk (512-byte sectors, S the partition's first sector): the division table at
// S + 42 (u16 0x1234, then eight {u32 start, u32 size} in 1024-byte blocks from the
// division start), an offset record at S + 44 (u16 0x4321, u16 offset in tracks), and
// each division's file-system block at its start (u32 magic at 1016, name at 950). All
// little-endian. The divisions start on a cylinder boundary.
//
// Every value is untrusted: the geometry may be 0, starts and sizes are 32-bit, and a
// division whose window does not lie inside its MBR partition gets no item, so a slice
// can never reach a neighbouring partition.
#include <cstring>

#include "layout.h"
#include "mbritem.h"
#include "scohooks.h"
#include "trace.h"

namespace fdisk {

static constexpr const char kSourceTag[] = "fdisk2\\src\\sco";

static_assert(sizeof(FDISK_SCO_INFO) == kScoRecordSize);
static_assert(offsetof(FDISK_SCO_INFO, DivisionOffset) == kScoRecordPresentOffset);

namespace {

struct SCO_DIVISION_TABLE {
    le16 Magic;  // 0x1234
    struct {
        le32 Start;
        le32 Size;
    } Entry[8];
    u8 Rest[958];
};
static_assert(sizeof(SCO_DIVISION_TABLE) == 1024);

struct SCO_OFFSET_RECORD {
    le16 Magic;   // 0x4321
    le16 Tracks;  // the division offset in tracks
    u8 Rest[1020];
};
static_assert(sizeof(SCO_OFFSET_RECORD) == 1024);

struct SCO_FS_BLOCK {
    u8 Head[950];
    char Name[6];
    u8 Middle[60];
    le32 Magic;
    u8 Tail[4];
};
static_assert(sizeof(SCO_FS_BLOCK) == 1024);
static_assert(offsetof(SCO_FS_BLOCK, Magic) == 1016);

constexpr u16 kDivisionMagic = 0x1234;
constexpr u16 kOffsetMagic = 0x4321;
constexpr u32 kScoType = 0x63;
constexpr u32 kMinSectors = 44;
constexpr u32 kSliceCount = 7;  // the eighth entry is the whole division area

const char* FsOf(u32 magic) {
    switch (magic) {
        case 0xA060492A: return "HTFS";
        case 0xFD187E21: return "EAFS";
        case 0xFD187E20: return "AFS";
        default: return nullptr;
    }
}

// The byte window of a division inside its partition, or false when it does not lie
// wholly inside [0, partitionLength).
bool SliceWindow(const FDISK_SCO_INFO& record, const SCO_DIVISION_ENTRY& entry, u8 shift, u64* offset,
                 u64* length) {
    const u64 first = static_cast<u64>(record.DivisionOffset) + 2ull * entry.Start;
    const u64 sectors = 2ull * entry.Size;
    const u64 partition = static_cast<u64>(record.Entry.PartitionLength);
    if (shift > 20 || sectors == 0) return false;
    *offset = first << shift;
    *length = sectors << shift;
    return *offset <= partition && *length <= partition - *offset;
}

void DumpScoDivision(u32 logCookie, const FDISK_SCO_INFO& record, u8 shift) {
    FDiskTrace(logCookie, "====================== Sco partition =====================================");
    FDiskTrace(logCookie, "  Parent offset : 0x%llx",
               static_cast<unsigned long long>(static_cast<u64>(record.Entry.StartingOffset) >> shift));
    FDiskTrace(logCookie, "  DivisionOffset: 0x%x", record.DivisionOffset);
    FDiskTrace(logCookie, "  Slices (1024 byte blocks)");
    FDiskTrace(logCookie, "  -------------------------------------");
    for (u32 i = 0; i < 8; ++i) {
        const SCO_DIVISION_ENTRY& e = record.Division[i];
        FDiskTrace(logCookie, "%3u  0x%08x  0x%08x  %.4s  %.6s", i, e.Start, e.Size, e.Fs, e.Name);
    }
}

}  // namespace

// ---- the reader ----

u32 ReadScoDivision(api::IDeviceRWBlock* disk, api::IMemoryManager* mm, u32 sectorsPerTrack, u32 heads,
                    u8 (*records)[kScoRecordSize]) {
    if (records == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    std::memset(records, 0, 4 * kScoRecordSize);
    if (disk == nullptr || mm == nullptr || disk->GetSectorSize() != 512) return TARN_OK;
    CHeldBuffer<u8> bufferHeld(mm);
    u8* buffer = bufferHeld.Adopt(static_cast<u8*>(mm->Alloc(1024, TARN_ALLOC_ZERO)));
    if (buffer == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    u8 sector0[512];
    u64 at = 0;
    u32 status = disk->Read(&at, sector0, 512, 0);
    if (status != TARN_OK) return FDISK_REPORT(status);
    if (sector0[510] != 0x55 || sector0[511] != 0xAA) return TARN_OK;
    // The geometry the installation used, when sector 0 records it.
    const u32 p = TARN::LoadLe16(sector0 + 2);
    if (p + 18 <= 512 && sector0[p] == 0x10 && sector0[p + 4] != 0 && sector0[p + 16] != 0) {
        heads = sector0[p + 4];
        sectorsPerTrack = sector0[p + 16];
    }
    const u64 diskSectors = disk->GetSize() / 512;
    for (u32 slot = 0; slot < 4; ++slot) {
        const u8* raw = sector0 + 446 + 16 * slot;
        const u64 start = TARN::LoadLe32(raw + 8);
        const u64 count = TARN::LoadLe32(raw + 12);
        if (raw[4] != kScoType || count < kMinSectors || start + 44 >= diskSectors) continue;
        at = (start + 42) * 512;
        if (disk->Read(&at, buffer, 1024, 0) != TARN_OK) continue;
        const auto* table = reinterpret_cast<const SCO_DIVISION_TABLE*>(buffer);
        if (table->Magic.get() != kDivisionMagic) continue;
        FDISK_SCO_INFO record = {};
        record.Entry.StartingOffset = static_cast<i64>(start * 512);
        record.Entry.PartitionLength = static_cast<i64>(count * 512);
        record.Entry.HiddenSectors = static_cast<u32>(start);
        record.Entry.PartitionType = kScoType;
        for (u32 i = 0; i < 8; ++i) {
            record.Division[i].Start = table->Entry[i].Start;
            record.Division[i].Size = table->Entry[i].Size;
        }
        u64 division = start + 44;
        at = (start + 44) * 512;
        if (sectorsPerTrack != 0 && disk->Read(&at, buffer, 1024, 0) == TARN_OK) {
            const auto* offset = reinterpret_cast<const SCO_OFFSET_RECORD*>(buffer);
            if (offset->Magic.get() == kOffsetMagic)
                division = (offset->Tracks.get() + (start + 51 + sectorsPerTrack) / sectorsPerTrack) * sectorsPerTrack;
        }
        const u64 cylinder = static_cast<u64>(heads) * sectorsPerTrack;
        if (cylinder != 0) division = (division + cylinder - 1) / cylinder * cylinder;
        // Divisions that start before the partition or past its 32-bit offset field
        // describe nothing usable: the record stays empty.
        if (division < start || division - start > 0xFFFFFFFFull || division - start == 0) continue;
        record.DivisionOffset = static_cast<u32>(division - start);
        for (u32 i = 0; i < kSliceCount; ++i) {
            SCO_DIVISION_ENTRY& e = record.Division[i];
            if (e.Size == 0) continue;
            at = (division + 2ull * e.Start) * 512;
            if (division + 2ull * e.Start + 2 > diskSectors || disk->Read(&at, buffer, 1024, 0) != TARN_OK) continue;
            e.Index = static_cast<u8>(i);
            const auto* fs = reinterpret_cast<const SCO_FS_BLOCK*>(buffer);
            const char* kind = FsOf(fs->Magic.get());
            if (kind == nullptr) continue;
            std::memcpy(e.Fs, kind, std::strlen(kind));
            std::memcpy(e.Name, fs->Name, sizeof e.Name);
        }
        std::memcpy(records[slot], &record, sizeof record);
    }
    return TARN_OK;
}

// ---- the items ----

class CScoSliceItem final : public CItem {
public:
    CScoSliceItem(api::IMemoryManager* memoryManager, u32 logCookie, CItem* parent, IFDiskManager* manager,
                  const SCO_DIVISION_ENTRY& entry, u64 windowOffset, u64 windowLength)
        : CItem(memoryManager, logCookie, parent, manager),
          m_Entry(entry),
          m_WindowOffset(windowOffset),
          m_WindowLength(windowLength) {}

    u32 CreateRWBlock(api::IDeviceRWBlock** block, u8 readOnly) override {
        u32 status = CreateWindow(m_WindowOffset, m_WindowLength, readOnly, block);
        if (status != TARN_OK) return FDISK_REPORT(status);
        return TARN_OK;
    }
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 GetInfo(void* output) override {
        auto* info = static_cast<FDISK_ITEM_INFO*>(output);
        info->ItemKind = FDISK_ITEM_SCO_SLICE;
        info->ScoSlice = m_Entry;
        return TARN_OK;
    }
    u32 GetKind() override { return FDISK_ITEM_SCO_SLICE; }
    api::IDeviceRWBlock* GetDiskRWBlock() override {
        return m_pParent != nullptr ? m_pParent->GetDiskRWBlock() : nullptr;
    }

private:
    ~CScoSliceItem() override = default;

    SCO_DIVISION_ENTRY m_Entry;
    u64 m_WindowOffset;  // bytes on the disk
    u64 m_WindowLength;
};

class CScoItem final : public CMbrPartItem {
public:
    CScoItem(api::IMemoryManager* memoryManager, u32 logCookie, CMbrDiskItem* disk, const PARTITION_INFORMATION& entry,
             u32 slot, const FDISK_SCO_INFO& record)
        : CMbrPartItem(memoryManager, logCookie, disk, disk->GetManager(), disk, entry, slot, true), m_Record(record) {
        m_Record.Entry = entry;
    }

    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 GetInfo(void* output) override {
        auto* info = static_cast<FDISK_ITEM_INFO*>(output);
        info->ItemKind = FDISK_ITEM_SCO;
        info->Sco = m_Record;
        return TARN_OK;
    }
    u32 GetKind() override { return FDISK_ITEM_SCO; }

    [[nodiscard]] u32 BuildChildren();

private:
    ~CScoItem() override = default;

    FDISK_SCO_INFO m_Record;
};

namespace {

// The answers both SCO kinds give alike: their record, a rescan, and the disk's number
// and sector size from the parent.
bool AnswerScoRequest(CItem* item, u32 code, u32 recordSize, void* output, u32 outputSize, u32* returned,
                      u32* status) {
    switch (code) {
        case FDISK_IOCTL_GET_INFO:
            *status = AnswerInfo(item, 8 + recordSize, output, outputSize, returned);
            return true;
        case FDISK_IOCTL_GET_DISK_NUMBER:
        case FDISK_IOCTL_GET_SECTOR_SIZE:
            *status = item->Parent() != nullptr
                          ? item->Parent()->IoControl(code, nullptr, 0, output, outputSize, returned)
                          : static_cast<u32>(TARN_ERR_BAD_PARAMS);
            return true;
        default:
            return false;
    }
}

}  // namespace

u32 CScoSliceItem::IoControl(u32 code, const void*, u32, void* output, u32 outputSize, u32* returned) {
    ClearReturned(returned);
    u32 status = TARN_ERR_BAD_PARAMS;
    if (!AnswerScoRequest(this, code, sizeof m_Entry, output, outputSize, returned, &status)) {
        if (code == FDISK_IOCTL_RESCAN) {
            ReleaseSubtree(1, 1);
            status = TARN_OK;
        }
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CScoItem::BuildChildren() {
    u32 sectorSize = 0;
    u32 returned = 0;
    u8 shift = 9;
    if (IoControl(FDISK_IOCTL_GET_SECTOR_SIZE, nullptr, 0, &sectorSize, sizeof sectorSize, &returned) == TARN_OK)
        shift = SectorSizeToShift(sectorSize);
    DumpScoDivision(m_LogCookie, m_Record, shift);
    const u64 partitionStart = static_cast<u64>(m_Record.Entry.StartingOffset);
    for (u32 i = 0; i < kSliceCount; ++i) {
        const SCO_DIVISION_ENTRY& e = m_Record.Division[i];
        if (e.Size == 0 || e.Fs[0] == 0) continue;
        u64 offset = 0, length = 0;
        if (!SliceWindow(m_Record, e, shift, &offset, &length)) {
            FDiskTrace(m_LogCookie, "Sco slice %u lies outside its partition", i);
            continue;
        }
        auto* slice = new (m_pMemoryManager, TARN_ALLOC_ZERO)
            CScoSliceItem(m_pMemoryManager, m_LogCookie, this, m_pManager, e, partitionStart + offset, length);
        if (slice == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    }
    return TARN_OK;
}

u32 CScoItem::IoControl(u32 code, const void*, u32, void* output, u32 outputSize, u32* returned) {
    ClearReturned(returned);
    u32 status = TARN_ERR_BAD_PARAMS;
    if (!AnswerScoRequest(this, code, sizeof m_Record, output, outputSize, returned, &status)) {
        if (code == FDISK_IOCTL_RESCAN) {
            ReleaseSubtree(1, 1);
            status = BuildChildren();
        }
    }
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

CMbrPartItem* CreateScoItem(CMbrDiskItem* disk, const PARTITION_INFORMATION& entry, u32 slot, const u8* record) {
    if (disk == nullptr || record == nullptr) return nullptr;
    FDISK_SCO_INFO sco;
    std::memcpy(&sco, record, sizeof sco);
    api::IMemoryManager* mm = disk->GetMemoryManager();
    auto* item = new (mm, TARN_ALLOC_ZERO) CScoItem(mm, disk->LogCookie(), disk, entry, slot, sco);
    if (item == nullptr) return nullptr;
    if (item->BuildChildren() != TARN_OK) return nullptr;
    return item;
}

}  // namespace fdisk

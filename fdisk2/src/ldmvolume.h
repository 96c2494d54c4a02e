// The block device over a dynamic (LDM) volume: one plex object per plex maps volume
// offsets onto the partitions and disks of a concatenated (simple or spanned), striped or
// RAID-5 (left-symmetric parity) plex; a volume of several plexes is a mirror, written on
// every plex and read from the first plex that can serve the read. The same mapping
// gives the physical extents of a range of the volume.
//
// The block points into the LDM database (volume, plexes, partitions, disk contexts and
// their disk blocks) and holds a reference on it: a rescan does not free it under the
// block. The disk blocks must outlive it. A RAID-5 plex's column buffers are shared by
// its calls: one block serves one caller at a time.
#pragma once

#include "ldmdatabase.h"
#include "tarn/umembased.h"

namespace fdisk {

class CLdmVolumeRW;

// Operations of the plex paths.
enum : u32 {
    LDM_IO_READ = 0,
    LDM_IO_WRITE = 1,
    LDM_IO_EXTENTS = 2,
    LDM_IO_ZERO = 3,
};

// One physical run of a volume range, in the disk's own sectors.
struct LdmVolumeExtent {
    LdmVolumeExtent* next;
    u64 sector;
    u32 diskNumber;
    u32 count;
};

class CPlexRW : public TARN::UMemBased<CPlexRW> {
public:
    explicit CPlexRW(api::IMemoryManager* memoryManager) : UMemBased(memoryManager), m_pMemoryManager(memoryManager) {}
    CPlexRW(const CPlexRW&) = delete;
    CPlexRW& operator=(const CPlexRW&) = delete;
    virtual ~CPlexRW() = default;
    // Sector offsets and counts in 512-byte units.
    [[nodiscard]] virtual u32 IoSectors(u64 sector, u64 count, u8* buffer, u32 operation);
    // Byte offset and length inside the volume.
    [[nodiscard]] virtual u32 Io(u64 offset, u64 length, u8* buffer, u32 operation);
    [[nodiscard]] virtual u32 Init(CLdmVolumeRW* volume, CLdmPlex* plex, u32 logCookie);

    // The request on one column of the plex (column space, bytes).
    [[nodiscard]] u32 IoColumn(u32 column, u64 offset, u64 length, u8* buffer, u32 operation);

    api::IMemoryManager* m_pMemoryManager;
    CPlexRW* m_pNext = nullptr;
    CLdmVolumeRW* m_pVolume = nullptr;
    CLdmPlex* m_pPlex = nullptr;
    u32 m_LogCookie = 0;
};

class CPlexStripeRW : public CPlexRW {
public:
    using CPlexRW::CPlexRW;
    u32 Io(u64 offset, u64 length, u8* buffer, u32 operation) override;
    u32 Init(CLdmVolumeRW* volume, CLdmPlex* plex, u32 logCookie) override;
};

class CPlexStripeParityRW final : public CPlexRW {
public:
    using CPlexRW::CPlexRW;
    ~CPlexStripeParityRW() override;
    u32 Io(u64 offset, u64 length, u8* buffer, u32 operation) override;
    u32 Init(CLdmVolumeRW* volume, CLdmPlex* plex, u32 logCookie) override;

    u32 m_Columns = 0;
    i32 m_Missing = -1;
    u8** m_ppBuffers = nullptr;
    u32 m_BufferSize = 0;
};

class CLdmVolumeRW final : public TARN::UMemBased<CLdmVolumeRW>, public api::IDeviceRWBlock {
public:
    explicit CLdmVolumeRW(api::IMemoryManager* memoryManager)
        : UMemBased(memoryManager), m_pMemoryManager(memoryManager) {}

    bool IsReadOnly() override { return m_ReadOnly != 0; }
    u32 GetSectorSize() override { return 1u << m_Shift; }
    u64 GetSize() override;
    u32 Reserved3(u32) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 Read(const u64* offset, void* buffer, u32 length, u32 flags) override;
    u32 Write(const u64* offset, const void* buffer, u32 length, u32 flags) override;
    u32 Flush(u32) override { return TARN_OK; }
    u32 IoControl(u32, const void*, u32, void*, u32, u32*) override { return TARN_ERR_NOT_IMPLEMENTED; }
    u32 Sync() override { return TARN_ERR_NOT_IMPLEMENTED; }
    void Release() override;

    [[nodiscard]] u32 Init(CLdmVolume* volume, u32 logCookie);
    // The sector path over the plexes: a read succeeds with the first plex that serves it;
    // other operations run on every plex and give the first failure.
    [[nodiscard]] u32 IoSectors(u64 sector, u64 count, u8* buffer, u32 operation);
    // The physical extents of [sector, sector + count) in volume order; on failure the
    // list is empty. Free the list with LdmFreeVolumeExtents.
    [[nodiscard]] u32 GetExtents(u64 sector, u64 count, api::IMemoryManager* mm, LdmVolumeExtent** list);
    // Appends a run to the list being collected.
    [[nodiscard]] u32 AddExtent(u64 sector, u32 diskNumber, u64 count);

    u8 Shift() const { return m_Shift; }
    void SetReadOnly(u8 readOnly) { m_ReadOnly = readOnly; }

    api::IMemoryManager* m_pMemoryManager;
    CPlexRW* m_pPlexes = nullptr;
    CLdmVolume* m_pVolume = nullptr;
    CLdmDatabase* m_pDatabase = nullptr;  // one reference, held while the block lives
    u8 m_Shift = 9;
    u8 m_ReadOnly = 0;
    u32 m_LogCookie = 0;
    LdmVolumeExtent* m_pExtents = nullptr;
    LdmVolumeExtent** m_ppExtentTail = nullptr;
    api::IMemoryManager* m_pExtentMemory = nullptr;

private:
    ~CLdmVolumeRW() = default;
};

[[nodiscard]] u32 CreateLdmVolumeRWBlock(u32 logCookie, CLdmVolume* volume, api::IDeviceRWBlock** block,
                                         u8 readOnly);
// The physical extents of [offset, offset + length) bytes of the volume block (the bytes
// taken in 512-byte units, the low 9 bits dropped).
[[nodiscard]] u32 LdmGetVolumeRangeExtents(CLdmVolumeRW* block, u64 offset, u64 length,
                                           api::IMemoryManager* mm, LdmVolumeExtent** list);
void LdmFreeVolumeExtents(api::IMemoryManager* mm, LdmVolumeExtent* list);

}  // namespace fdisk

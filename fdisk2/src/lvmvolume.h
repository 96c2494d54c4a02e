// The logical-volume block device: an LVM2 logical volume presented through
// api::IDeviceRWBlock, every request mapped over the LV's segments onto the data areas of
// its physical volumes (linear and striped segments), onto other LVs (mirror images,
// stripes that are LVs), or served as zeros.
//
// The device holds a reference on the discovery context, so the model it maps through
// stays alive when the item tree is built again. No transfer leaves a PV's data area.
#pragma once

#include "lvmdiscover.h"
#include "tarn/umembased.h"

namespace fdisk {

enum : u32 {
    LVM_IO_READ = 0,
    LVM_IO_WRITE = 1,
    LVM_IO_WRITE_ZEROS = 3,
};

// Maps one request at byte offset of the LV. *done receives the bytes done from the
// start; a request that runs past what the LV maps ends short with status 0. Reads need
// the READ bit on the VG and the LV, writes (zeros included) the WRITE bit. A mirrored
// write goes to every image; a mirrored read is served by the first image that succeeds.
[[nodiscard]] u32 LvmMapIo(LvmLv* lv, u64 offset, u32 length, void* buffer, u32 operation,
                           u32* done, u32 flags = 0);

class CLvmVolumeRW final : public TARN::UMemBased<CLvmVolumeRW>, public api::IDeviceRWBlock {
public:
    CLvmVolumeRW(api::IMemoryManager* memoryManager, LvmLv* lv, u32 logCookie, u8 readOnly);

    bool IsReadOnly() override { return m_ReadOnly != 0; }
    u32 GetSectorSize() override { return 1u << m_SectorShift; }
    u64 GetSize() override;
    u32 Reserved3(u32) override { return 0; }
    u32 Read(const u64* offset, void* buffer, u32 length, u32 flags) override;
    u32 Write(const u64* offset, const void* buffer, u32 length, u32 flags) override;
    u32 Flush(u32) override { return TARN_OK; }
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 Sync() override;
    void Release() override;

    [[nodiscard]] u32 WriteZeros(const u64* offset, u32 length);
    void SetReadOnly(u8 readOnly) { m_ReadOnly = readOnly; }
    u32 GetClassId() const { return 0x3001; }
    LvmLv* Lv() const { return m_pLv; }

private:
    ~CLvmVolumeRW();
    // The request must lie inside the LV.
    bool InRange(const u64* offset, u32 length) const;

    LvmLv* m_pLv;
    CLvmContext* m_pContext;
    u32 m_LogCookie;
    u8 m_SectorShift = 9;
    u8 m_ReadOnly;
};

// A block device over the LV; the caller ends it with Release. An LV with a segment type
// that is not mapped here cannot be opened (TARN_ERR_NOT_IMPLEMENTED); the origin of a
// snapshot opens read-only, since a write would have to reach the snapshot's store first.
[[nodiscard]] u32 CreateLvmVolumeRWBlock(u32 logCookie, LvmLv* lv, api::IDeviceRWBlock** block,
                                         u8 readOnly);

}  // namespace fdisk

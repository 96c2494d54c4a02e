// The partition window: a block device over the byte range [start, start + length) of a
// parent block device. Every disk and partition item hands one out; the engine mounts a
// volume through it.
//
// The window keeps its requests inside itself: a Read or Write that does not lie wholly
// inside the window is refused, so a corrupt file system can never reach the next
// partition. A read-only window refuses writes. The parent is borrowed: the window takes
// no reference on it, and the parent must outlive it.
#pragma once

#include "tarn/api.h"
#include "tarn/umembased.h"

namespace fdisk {

class CPartRWBlock final : public TARN::UMemBased<CPartRWBlock>, public api::IDeviceRWBlock {
public:
    CPartRWBlock(api::IMemoryManager* memoryManager, api::IDeviceRWBlock* parent, u64 start,
                 u64 length, u8 readOnly);

    bool IsReadOnly() override { return m_ReadOnly != 0; }
    u32 GetSectorSize() override { return m_SectorSize; }
    u64 GetSize() override { return m_Length; }
    u32 Reserved3(u32) override { return 0; }
    u32 Read(const u64* offset, void* buffer, u32 length, u32 flags) override;
    u32 Write(const u64* offset, const void* buffer, u32 length, u32 flags) override;
    u32 Flush(u32 unused) override;
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    u32 Sync() override;
    void Release() override;

    [[nodiscard]] u32 FlushParent();
    // Zeroes [offset, offset + length) of the window.
    [[nodiscard]] u32 WriteZeros(const u64* offset, u32 length);
    void SetReadOnly(u8 readOnly) { m_ReadOnly = readOnly; }
    u32 GetClassId() const { return 0x3003; }
    u64 GetStart() const { return m_Start; }
    api::IDeviceRWBlock* GetParent() const { return m_pParent; }

private:
    ~CPartRWBlock() = default;
    // The parent offset of [offset, offset + length), or false when the range is not wholly
    // inside the window.
    bool MapRange(const u64* offset, u32 length, u64* parentOffset) const;

    api::IDeviceRWBlock* m_pParent;
    u32 m_SectorSize;
    u8 m_ReadOnly;
    u64 m_Start;
    u64 m_Length;
};

// Builds a window over [*start, *start + *length) of parent (the end must not pass 2^64).
// The caller owns the new block and ends it with Release.
[[nodiscard]] u32 CreatePartRWBlock(api::IDeviceRWBlock* parent,
                                    api::IMemoryManager* memoryManager, u32 logCookie,
                                    const u64* start, const u64* length, u8 readOnly,
                                    api::IDeviceRWBlock** block);

}  // namespace fdisk

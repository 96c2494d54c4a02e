// The block device of one physical drive: byte-granular reads and writes of the partition
// library turned into whole-sector transfers of the raw drive, through sector-aligned
// bounce buffers. One device is shared by every partition and volume on its drive.
#pragma once

#include <mutex>

#include "mounter/tarn_classes/CTransferGate.h"
#include "platform/physicaldrives.h"
#include "tarn/api.h"

class CFDISKRwBlock final : public api::IDeviceRWBlock {
public:
    // Takes over drive (opened for reading and writing, closed when the last reference
    // goes) with its number, its size in bytes and its sector size (a power of two); the
    // maker holds the one reference it starts with.
    CFDISKRwBlock(platform::DriveHandle drive, u32 diskNumber, u64 size, u32 sectorSize,
                  bool readOnly = false);
    CFDISKRwBlock(const CFDISKRwBlock&) = delete;
    CFDISKRwBlock& operator=(const CFDISKRwBlock&) = delete;

    bool IsReadOnly() override;
    u32 GetSectorSize() override;
    u64 GetSize() override;
    [[nodiscard]] u32 Read(const u64* offset, void* buffer, u32 length, u32 flags) override;
    [[nodiscard]] u32 Write(const u64* offset, const void* buffer, u32 length, u32 flags) override;
    // FlushFileBuffers on the drive; the platform's drive skips it when nothing was written
    // to the drive since its last flush that succeeded (a fsync of a file with nothing left
    // to write, a second volume's flush).
    [[nodiscard]] u32 Flush(u32 unused) override;
    // The flushes that went to the drive, for tests.
    u64 driveFlushes();
    // Answers only FDISK_IOCTL_DISK_GET_DRIVE_INFO (513); returned is not written.
    [[nodiscard]] u32 IoControl(u32 code, const void* input, u32 inputSize, void* output,
                                u32 outputSize, u32* returned) override;
    // One more holder (a second disk object of the tree on the same drive); each holder
    // gives its reference back with Release. Returns the new count.
    u32 addRef();
    // Gives one reference back; the last one closes the drive and frees the device.
    void Release() override;

    u32 diskNumber() const { return m_DiskNumber; }

    // The sectors holding [offset, offset + length): their start and their length, in
    // 64 bits (a length near 4 GiB plus a partial sector at either end passes 32 bits).
    static void alignedRange(u64 offset, u32 length, u32 sectorSize, u64* start,
                             u64* alignedLength);

private:
    ~CFDISKRwBlock();

    // Whole-sector transfers of any length, in pieces the drive calls take; *failure
    // receives the system error of a failed or short piece.
    u32 readSectors(u64 start, u8* buffer, u64 length, u32* failure);
    u32 writeSectors(u64 start, const u8* buffer, u64 length, u32* failure);

    // Reads share it, a write holds it alone: writes reach the drive one after another in
    // the order they came, and a read never runs beside a write of any volume of the drive.
    CTransferGate m_Transfers;
    std::mutex m_Lock;  // the count of references
    platform::DriveHandle m_hDrive;
    u32 m_DiskNumber;
    u64 m_Size;
    u32 m_SectorSize;
    u8 m_ReadOnly;
    u32 m_References = 1;
};

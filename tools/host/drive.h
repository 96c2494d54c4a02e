// The image host's side of the partition library: a physical drive over a block device
// (the drive record of code 513, every other disk code refused, as the service's drive
// does), and the library's two trace functions, which write "FDISK: " lines to a
// capturable sink.
#pragma once

#include <string>
#include <vector>

#include "fdisk2/fdisk.h"
#include "host/host.h"

namespace host {

// A drive for the partition library over a device (borrowed; it must outlive the drive).
// Geometry as the service invents it: 256 heads, 63 sectors per track.
class CHostDrive final : public api::IDeviceRWBlock {
public:
    CHostDrive(api::IDeviceRWBlock* device, u32 diskNumber) : m_pDevice(device), m_DiskNumber(diskNumber) {}

    bool IsReadOnly() override { return m_pDevice->IsReadOnly(); }
    u32 GetSectorSize() override { return m_pDevice->GetSectorSize(); }
    u64 GetSize() override { return m_pDevice->GetSize(); }
    u32 Read(const u64* offset, void* buffer, u32 length, u32 flags) override {
        return m_pDevice->Read(offset, buffer, length, flags);
    }
    u32 Write(const u64* offset, const void* buffer, u32 length, u32 flags) override {
        return m_pDevice->Write(offset, buffer, length, flags);
    }
    u32 Flush(u32 unused) override { return m_pDevice->Flush(unused); }
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    void Release() override {}

    // The record code 513 answers (tests may change it, e.g. the media type).
    fdisk::FDISK_DRIVE_INFO& Info();

private:
    api::IDeviceRWBlock* m_pDevice;
    u32 m_DiskNumber;
    bool m_InfoSet = false;
    fdisk::FDISK_DRIVE_INFO m_Info = {};
};

// Where the library's traces go: every "FDISK: " line and every error report is added to
// log (null: nowhere). Returns the previous sink. Process-wide.
CHostLog* SetFDiskLog(CHostLog* log);

}  // namespace host

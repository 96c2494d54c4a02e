// Shared by the drive-device tests: the device of a machine drive opened as the service's
// population opens it, a held reference, and a capture of the service logger's lines.
#pragma once

#include <mutex>
#include <string>

#include "CLogger.h"
#include "mounter/tarn_classes/CFDISKRwBlock.h"
#include "platform/physicaldrives.h"

namespace drivetest {

// Drive number of the machine for reading and writing, with its geometry's size and
// sector size; null when it does not open.
inline CFDISKRwBlock* OpenDevice(u32 number, bool readOnly = false) {
    using namespace platform;
    DriveHandle drive = INVALID_DRIVE_HANDLE;
    if (OpenPhysicalDrive(number, DRIVE_ACCESS_READ | DRIVE_ACCESS_WRITE, &drive) != ERROR_SUCCESS)
        return nullptr;
    DiskGeometry geometry;
    u64 size = 0;
    if (GetDriveGeometryEx(drive, &geometry, &size) != ERROR_SUCCESS) {
        ClosePhysicalDrive(drive);
        return nullptr;
    }
    return new CFDISKRwBlock(drive, number, size, geometry.bytesPerSector, readOnly);
}

// One reference to a device, given back at destruction or by Close.
struct Held {
    CFDISKRwBlock* device = nullptr;
    ~Held() { Close(); }
    void Close() {
        if (device != nullptr) device->Release();
        device = nullptr;
    }
    CFDISKRwBlock* operator->() const { return device; }
};

// The logger's lines joined, while attached.
class CCapture : public IOutput {
public:
    void write(const char* line, u32 length) override {
        std::lock_guard<std::mutex> hold(m_Lock);
        text.append(line, length);
    }
    u32 open() override { return 0; }
    std::string text;

private:
    std::mutex m_Lock;
};

}  // namespace drivetest

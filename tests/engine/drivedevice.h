// A volume's device as the service opens it: the stand-in machine's physical drive over
// the image file, read and written without the system's cache (O_DIRECT, as Windows reads
// and writes a raw disk). The drives are opened with a transfer unit of 4 KiB, so a volume
// of 1 KiB blocks goes through the drive's bounce buffer and a write of part of a unit
// reads the rest of the unit from the medium first. Whatever the engine wrote and reads
// again comes from the medium, never from the page cache.
//
// While an UncachedDrives lives (a fixture holds one for a test), DirVolume opens every
// image that way, through a machine of its own whose disk list names the images.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/physicaldrives.h"
#include "support/support.h"
#include "tarn/api.h"

namespace dirtest {

class UncachedDrives {
public:
    explicit UncachedDrives(u32 unit = 4096) {
        platform::SetDriveDirectUnit(unit);
        Slot() = this;
    }
    ~UncachedDrives() {
        Slot() = nullptr;
        platform::SetDriveDirectUnit(0);
    }
    UncachedDrives(const UncachedDrives&) = delete;
    UncachedDrives& operator=(const UncachedDrives&) = delete;

    // The one that lives, or null: images are then opened through the host's file device.
    static UncachedDrives* Current() { return Slot(); }

    // The drive number of the image, added to the machine's disk list at its first use.
    bool Number(const std::string& image, u32* number, std::string* error) {
        auto known = m_Numbers.find(image);
        if (known != m_Numbers.end()) {
            *number = known->second;
            return true;
        }
        u32 result = platform::AttachDisk(image, 512, number);
        if (result != platform::ERROR_SUCCESS) {
            *error = image + ": attached as a drive: error " + std::to_string(result);
            return false;
        }
        m_Numbers[image] = *number;
        return true;
    }

private:
    static UncachedDrives*& Slot() {
        static UncachedDrives* current = nullptr;
        return current;
    }
    support::MachineRoot m_Machine;
    std::map<std::string, u32> m_Numbers;
};

// The engine's block device over a physical drive of the machine. Ranges are checked as the
// host's file device checks them; a transfer of part of a sector goes through a bounce
// buffer of whole sectors (a write reads them first), as the service's drive does.
class DriveDevice final : public api::IDeviceRWBlock {
public:
    // Opens the image as a drive of the living UncachedDrives; null with *error set.
    static DriveDevice* Open(const std::string& image, bool readOnly, std::string* error) {
        UncachedDrives* drives = UncachedDrives::Current();
        u32 number = 0;
        if (drives == nullptr || !drives->Number(image, &number, error)) return nullptr;
        u32 access = readOnly ? u32{platform::DRIVE_ACCESS_READ} : u32{platform::DRIVE_ACCESS_READ | platform::DRIVE_ACCESS_WRITE};
        platform::DriveHandle handle = platform::INVALID_DRIVE_HANDLE;
        u32 result = platform::OpenPhysicalDrive(number, access, &handle);
        if (result != platform::ERROR_SUCCESS) {
            *error = image + ": opened as a drive: error " + std::to_string(result);
            return nullptr;
        }
        if (platform::DriveFellBackToCache(handle)) {
            platform::ClosePhysicalDrive(handle);
            *error = image + ": its file system refuses direct transfers, the drive would be cached";
            return nullptr;
        }
        platform::DiskGeometry geometry;
        u64 size = 0;
        result = platform::GetDriveGeometryEx(handle, &geometry, &size);
        if (result != platform::ERROR_SUCCESS) {
            platform::ClosePhysicalDrive(handle);
            *error = image + ": geometry: error " + std::to_string(result);
            return nullptr;
        }
        return new DriveDevice(handle, geometry.bytesPerSector, size, readOnly);
    }

    bool IsReadOnly() override { return m_ReadOnly; }
    u32 GetSectorSize() override { return m_SectorSize; }
    u64 GetSize() override { return m_Size; }
    u32 Read(const u64* offset, void* buffer, u32 length, u32 flags) override {
        if (offset == nullptr) return TARN_ERR_BAD_PARAMS;
        std::lock_guard<std::mutex> guard(m_Lock);
        u64 at = *offset;
        if (at > m_Size) return TARN_ERR_BAD_PARAMS;
        if (length == 0) return TARN_OK;
        if (length > m_Size - at) return TARN_ERR_BAD_PARAMS;
        if ((flags & TARN_RW_TEST_RANGE) != 0) return TARN_OK;
        if ((flags & TARN_RW_VERIFY) != 0)
            return platform::VerifyDrive(m_Drive, at, length) == platform::ERROR_SUCCESS ? TARN_OK : TARN_ERR_READ_FAILED;
        if (buffer == nullptr) return TARN_ERR_BAD_PARAMS;
        if (at % m_SectorSize == 0 && length % m_SectorSize == 0) return Sectors(at, buffer, nullptr, length);
        u64 start = at - at % m_SectorSize;
        std::vector<u8> bounce(Span(at, length));
        u32 status = Sectors(start, bounce.data(), nullptr, static_cast<u32>(bounce.size()));
        if (status == TARN_OK) std::memcpy(buffer, bounce.data() + (at - start), length);
        return status;
    }
    u32 Write(const u64* offset, const void* buffer, u32 length, u32 flags) override {
        if (offset == nullptr) return TARN_ERR_BAD_PARAMS;
        std::lock_guard<std::mutex> guard(m_Lock);
        u64 at = *offset;
        if (at >= m_Size) return TARN_ERR_BAD_PARAMS;
        if (length == 0) return TARN_OK;
        if (length > m_Size - at) return TARN_ERR_BAD_PARAMS;
        if (m_ReadOnly) return TARN_ERR_READ_ONLY;
        bool zeros = (flags & (TARN_RW_WRITE_ZEROS | TARN_RW_VERIFY)) != 0;
        if (!zeros && buffer == nullptr) return TARN_ERR_BAD_PARAMS;
        std::vector<u8> zero;
        if (zeros) {
            zero.assign(length, 0);
            buffer = zero.data();
        }
        if (at % m_SectorSize == 0 && length % m_SectorSize == 0) return Sectors(at, nullptr, buffer, length);
        // The sectors the write covers in part keep their other bytes.
        u64 start = at - at % m_SectorSize;
        std::vector<u8> bounce(Span(at, length));
        u32 status = Sectors(start, bounce.data(), nullptr, static_cast<u32>(bounce.size()));
        if (status != TARN_OK) return TARN_ERR_WRITE_FAILED;
        std::memcpy(bounce.data() + (at - start), buffer, length);
        return Sectors(start, nullptr, bounce.data(), static_cast<u32>(bounce.size()));
    }
    u32 Flush(u32) override {
        std::lock_guard<std::mutex> guard(m_Lock);
        if (m_ReadOnly) return TARN_OK;
        return platform::FlushDrive(m_Drive) == platform::ERROR_SUCCESS ? TARN_OK : TARN_ERR_WRITE_FAILED;
    }
    u32 IoControl(u32, const void*, u32, void*, u32, u32*) override { return TARN_ERR_NOT_IMPLEMENTED; }
    void Release() override { delete this; }
    // A drive made read-only refuses every write from then on (as a crash would).
    void SetReadOnly(bool readOnly) { m_ReadOnly = readOnly || m_OpenedReadOnly; }

private:
    DriveDevice(platform::DriveHandle drive, u32 sectorSize, u64 size, bool readOnly)
        : m_Drive(drive), m_SectorSize(sectorSize), m_Size(size - size % sectorSize), m_ReadOnly(readOnly),
          m_OpenedReadOnly(readOnly) {}
    ~DriveDevice() { platform::ClosePhysicalDrive(m_Drive); }

    // The whole sectors that hold [at, at + length).
    size_t Span(u64 at, u32 length) const {
        u64 start = at - at % m_SectorSize;
        u64 end = (at + length + m_SectorSize - 1) / m_SectorSize * m_SectorSize;
        return static_cast<size_t>(end - start);
    }
    u32 Sectors(u64 at, void* readBuffer, const void* writeBuffer, u32 length) {
        u32 done = 0;
        if (readBuffer != nullptr)
            return platform::ReadDrive(m_Drive, at, readBuffer, length, &done) == platform::ERROR_SUCCESS && done == length
                       ? TARN_OK
                       : TARN_ERR_READ_FAILED;
        return platform::WriteDrive(m_Drive, at, writeBuffer, length, &done) == platform::ERROR_SUCCESS && done == length
                   ? TARN_OK
                   : TARN_ERR_WRITE_FAILED;
    }

    std::mutex m_Lock;
    platform::DriveHandle m_Drive;
    u32 m_SectorSize;
    u64 m_Size;
    bool m_ReadOnly;
    bool m_OpenedReadOnly;
};

// A parametrised suite whose cases may ask for uncached drives (a parameter's `uncached`):
// the drives live for the case.
template <class Param>
class MaybeUncachedTest : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        if (this->GetParam().uncached) m_Drives = std::make_unique<UncachedDrives>();
    }
    void TearDown() override { m_Drives.reset(); }

private:
    std::unique_ptr<UncachedDrives> m_Drives;
};

}  // namespace dirtest

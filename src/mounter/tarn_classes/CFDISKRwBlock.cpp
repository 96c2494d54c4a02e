// The physical drive's block device. Whole-sector transfers go straight between the drive
// and the caller's buffer; others go through a bounce buffer, and a partial-sector write
// reads the sectors it touches first, so only its own bytes change on the drive. Reads run
// beside each other (each is one positioned transfer, or a few, into memory of its own);
// a write runs alone, so its read-modify-write of shared sectors sees no other write, and
// no read sees half of it.
#include "mounter/tarn_classes/CFDISKRwBlock.h"

#include <cinttypes>
#include <cstring>
#include <shared_mutex>

#include "CLogger.h"
#include "fdisk2/codes.h"
#include "fdisk2/records.h"
#include "platform/virtualmemory.h"

using namespace platform;

namespace {

// Word B of the offsets and buffers of each transfer.
constexpr u32 kLogTransfer = 0x8000;

// The largest piece one drive call moves: a multiple of every sector size.
constexpr u64 kPiece = 0x80000000ULL;

// A bounce buffer of whole sectors, given back when the transfer ends.
class CBounce {
public:
    explicit CBounce(u64 size)
        : m_Block(size <= SIZE_MAX ? static_cast<u8*>(VirtualAlloc(static_cast<size_t>(size)))
                                   : nullptr) {}
    ~CBounce() { VirtualFree(m_Block); }
    CBounce(const CBounce&) = delete;
    CBounce& operator=(const CBounce&) = delete;
    u8* get() const { return m_Block; }

private:
    u8* m_Block;
};

void LogTransfer(u64 offset, u32 length) {
    CLogger::instance()->log(0, 0, kLogTransfer, "Offset is %" PRIu64 "\n", offset);
    CLogger::instance()->log(0, 0, kLogTransfer, "Size is %u\n", length);
}

u32 writeFailed(u32 failure) {
    CLogger::instance()->log(0, 0, LOG_B_ERROR,
                             "#####ERROR( src\\mounter\\tarn_classes\\CFDISKRwBlock line 403 ): "
                             "WriteFile error 0x%x\n",
                             failure);
    return TARN_ERR_WRITE_FAILED;
}

void LogBuffer(const void* buffer) {
    CLogger::instance()->log(0, 0, kLogTransfer, "AlignBuffer is 0x%016" PRIXPTR "\n",
                             reinterpret_cast<uintptr_t>(buffer));
}

}  // namespace

CFDISKRwBlock::CFDISKRwBlock(DriveHandle drive, u32 diskNumber, u64 size, u32 sectorSize,
                             bool readOnly)
    : m_hDrive(drive),
      m_DiskNumber(diskNumber),
      m_Size(size),
      m_SectorSize(sectorSize),
      m_ReadOnly(readOnly ? 1 : 0) {}

CFDISKRwBlock::~CFDISKRwBlock() {
    if (m_hDrive != INVALID_DRIVE_HANDLE) ClosePhysicalDrive(m_hDrive);
}

bool CFDISKRwBlock::IsReadOnly() { return m_ReadOnly != 0; }

u32 CFDISKRwBlock::GetSectorSize() { return m_SectorSize; }

u64 CFDISKRwBlock::GetSize() { return m_Size; }

void CFDISKRwBlock::alignedRange(u64 offset, u32 length, u32 sectorSize, u64* start,
                                 u64* alignedLength) {
    u64 head = offset % sectorSize;
    *start = offset - head;
    u64 span = head + length + sectorSize - 1;
    *alignedLength = span - span % sectorSize;
}

u32 CFDISKRwBlock::readSectors(u64 start, u8* buffer, u64 length, u32* failure) {
    for (u64 done = 0; done < length;) {
        u32 piece = static_cast<u32>(length - done < kPiece ? length - done : kPiece);
        u32 read = 0;
        u32 result = ReadDrive(m_hDrive, start + done, buffer + done, piece, &read);
        if (result != ERROR_SUCCESS || read != piece) {
            *failure = result != ERROR_SUCCESS ? result : ERROR_HANDLE_EOF;
            return TARN_ERR_READ_FAILED;
        }
        done += piece;
    }
    return TARN_OK;
}

u32 CFDISKRwBlock::writeSectors(u64 start, const u8* buffer, u64 length, u32* failure) {
    for (u64 done = 0; done < length;) {
        u32 piece = static_cast<u32>(length - done < kPiece ? length - done : kPiece);
        u32 written = 0;
        u32 result = WriteDrive(m_hDrive, start + done, buffer + done, piece, &written);
        if (result != ERROR_SUCCESS || written != piece) {
            *failure = result != ERROR_SUCCESS ? result : ERROR_WRITE_FAULT;
            return TARN_ERR_WRITE_FAILED;
        }
        done += piece;
    }
    return TARN_OK;
}

u32 CFDISKRwBlock::Read(const u64* offset, void* buffer, u32 length, u32 flags) {
    if (offset == nullptr) return TARN_ERR_BAD_PARAMS;
    std::shared_lock<CTransferGate> hold(m_Transfers);
    u64 at = *offset;
    LogTransfer(at, length);
    if (m_hDrive == INVALID_DRIVE_HANDLE || m_SectorSize == 0) return TARN_ERR_BAD_PARAMS;
    if (at > m_Size) return TARN_ERR_BAD_PARAMS;
    if (length == 0) return TARN_OK;
    if (length > m_Size - at) return TARN_ERR_BAD_PARAMS;
    if ((flags & TARN_RW_TEST_RANGE) != 0) return TARN_OK;
    if ((flags & TARN_RW_VERIFY) != 0)
        return VerifyDrive(m_hDrive, at, length) == ERROR_SUCCESS ? TARN_OK : TARN_ERR_BAD_PARAMS;
    if (buffer == nullptr) return TARN_ERR_BAD_PARAMS;

    u64 start;
    u64 alignedLength;
    alignedRange(at, length, m_SectorSize, &start, &alignedLength);
    // Whole sectors go straight into the caller's buffer: the drive is buffered and takes
    // any buffer.
    bool direct = start == at && alignedLength == length;
    CBounce bounce(direct ? 0 : alignedLength);
    u8* sectors = direct ? static_cast<u8*>(buffer) : bounce.get();
    if (sectors == nullptr) return TARN_ERR_READ_FAILED;
    LogBuffer(sectors);
    u32 failure = 0;
    if (readSectors(start, sectors, alignedLength, &failure) != TARN_OK) {
        CLogger::instance()->log(0, 0, LOG_B_ERROR,
                                 "#####ERROR( src\\mounter\\tarn_classes\\CFDISKRwBlock line 315 ): "
                                 "ReadFile error 0x%x\n",
                                 failure);
        return TARN_ERR_READ_FAILED;
    }
    if (direct) return TARN_OK;
    std::memcpy(buffer, bounce.get() + (at - start), length);
    return TARN_OK;
}

u32 CFDISKRwBlock::Write(const u64* offset, const void* buffer, u32 length, u32 flags) {
    if (offset == nullptr) return TARN_ERR_BAD_PARAMS;
    std::unique_lock<CTransferGate> hold(m_Transfers);
    u64 at = *offset;
    LogTransfer(at, length);
    if (m_hDrive == INVALID_DRIVE_HANDLE || m_SectorSize == 0) return TARN_ERR_BAD_PARAMS;
    if (at >= m_Size) return TARN_ERR_BAD_PARAMS;
    if (length == 0) return TARN_OK;
    if (m_ReadOnly != 0) return TARN_ERR_READ_ONLY;
    if (length > m_Size - at) return TARN_ERR_BAD_PARAMS;
    // Both zeroing flags write zeros: the caller's buffer is not read and may be null.
    bool zeros = (flags & (TARN_RW_WRITE_ZEROS | TARN_RW_VERIFY)) != 0;
    if (!zeros && buffer == nullptr) return TARN_ERR_BAD_PARAMS;

    u64 start;
    u64 alignedLength;
    alignedRange(at, length, m_SectorSize, &start, &alignedLength);
    // Whole sectors of data go straight from the caller's buffer.
    if (!zeros && start == at && alignedLength == length) {
        LogBuffer(buffer);
        u32 failure = 0;
        if (writeSectors(start, static_cast<const u8*>(buffer), length, &failure) == TARN_OK) return TARN_OK;
        return writeFailed(failure);
    }
    CBounce bounce(alignedLength);
    if (bounce.get() == nullptr) return TARN_ERR_WRITE_FAILED;
    LogBuffer(bounce.get());
    u32 failure = 0;
    if ((at != start || (at + length) % m_SectorSize != 0) &&
        readSectors(start, bounce.get(), alignedLength, &failure) != TARN_OK) {
        CLogger::instance()->log(0, 0, LOG_B_ERROR,
                                 "#####ERROR( src\\mounter\\tarn_classes\\CFDISKRwBlock line 385 ): "
                                 "WriteFile error 0x%x\n",
                                 failure);
        return TARN_ERR_WRITE_FAILED;
    }
    u8* data = bounce.get() + (at - start);
    if (zeros) {
        std::memset(data, 0, length);
    } else {
        std::memcpy(data, buffer, length);
    }
    if (writeSectors(start, bounce.get(), alignedLength, &failure) != TARN_OK) return writeFailed(failure);
    return TARN_OK;
}

u32 CFDISKRwBlock::Flush(u32) {
    if (m_hDrive == INVALID_DRIVE_HANDLE) return TARN_ERR_BAD_PARAMS;
    // The handle lives as long as the device. The flush runs beside the transfers of the
    // drive's other volumes instead of holding them up while the medium catches up.
    u32 result = FlushDrive(m_hDrive);
    if (result != ERROR_SUCCESS) {
        CLogger::instance()->log(0, 0, LOG_B_ERROR,
                                 "#####ERROR( src\\mounter\\tarn_classes\\CFDISKRwBlock line 173 ): "
                                 "CFDISKRwBlock::Flush() -> FlushFileBuffers error %d\n",
                                 static_cast<int>(result));
        return TARN_ERR_WRITE_FAILED;
    }
    return TARN_OK;
}

u64 CFDISKRwBlock::driveFlushes() { return DriveSyncCount(m_hDrive); }

u32 CFDISKRwBlock::IoControl(u32 code, const void*, u32, void* output, u32 outputSize, u32*) {
    if (code != FDISK_IOCTL_DISK_GET_DRIVE_INFO) return TARN_ERR_NOT_IMPLEMENTED;
    if (output == nullptr || outputSize < sizeof(fdisk::FDISK_DRIVE_INFO)) return TARN_ERR_BAD_PARAMS;
    fdisk::FDISK_DRIVE_INFO info;
    std::memset(&info, 0, sizeof info);
    info.TotalSectors = m_SectorSize != 0 ? m_Size / m_SectorSize : 0;
    info.MediaType = 0;
    info.TracksPerCylinder = 256;
    info.SectorsPerTrack = 63;
    info.Cylinders = info.TotalSectors / 256 / 63;
    info.BytesPerSector = m_SectorSize;
    info.DiskNumber = m_DiskNumber;
    std::memcpy(output, &info, sizeof info);
    return TARN_OK;
}

u32 CFDISKRwBlock::addRef() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return ++m_References;
}

void CFDISKRwBlock::Release() {
    bool last;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        last = --m_References == 0;
    }
    // The lock is left before the object that holds it goes.
    if (last) delete this;
}

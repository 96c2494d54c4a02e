// The image host's block device over an image file or a block device, optionally a
// window of it: range checks, counters and injected faults here, the file calls in the
// platform's host/<platform>/file.cpp.
#include <vector>

#include "host/file.h"
#include "host/host.h"

namespace host {

CFileDevice* CFileDevice::Open(const std::string& path, const Options& options,
                               std::string* error) {
    file::Opened opened;
    if (!file::Open(path, options.readOnly, &opened, error)) return nullptr;
    u64 size = opened.size;
    // The first test guarantees offset <= size, so the subtraction can't wrap as offset + length
    // could. For a 1000-byte file and offset 600, a length of 400 passes and 401 fails.
    if (options.offset > size || (options.size != 0 && options.size > size - options.offset)) {
        if (error) *error = path + ": window outside the device";
        // No device owns the handle yet, so no destructor would close it.
        file::Close(opened.handle);
        return nullptr;
    }
    auto* device = new CFileDevice();
    device->m_File = opened.handle;
    // Kept apart from m_ReadOnly because SetReadOnly ORs it back in: a file opened for reading
    // only can't be switched to writable.
    device->m_OpenedReadOnly = opened.readOnly;
    device->m_ReadOnly = opened.readOnly;
    device->m_SectorSize = options.sectorSize != 0 ? options.sectorSize : opened.sectorSize;
    device->m_Offset = options.offset;
    device->m_Size = options.size != 0 ? options.size : size - options.offset;
    return device;
}

CFileDevice::~CFileDevice() { file::Close(m_File); }

void CFileDevice::AddRef() {
    std::lock_guard<std::mutex> guard(m_Lock);
    ++m_References;
}

void CFileDevice::Release() {
    bool last;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        last = --m_References == 0;
    }
    // Deleted only after the guard's scope has ended, since the guard would otherwise unlock a
    // destroyed mutex. The decision was made under the lock, so one caller alone sees zero.
    if (last) delete this;
}

// Callers hold m_Lock and have checked the range against m_Size; offset is relative to the window.
// A non-null readBuffer selects reading, otherwise writeBuffer is written.
u32 CFileDevice::Transfer(u64 offset, void* readBuffer, const void* writeBuffer, u32 length) {
    u64 at = m_Offset + offset;
    if (readBuffer != nullptr) return file::ReadAt(m_File, at, readBuffer, length) ? TARN_OK : TARN_ERR_READ_FAILED;
    return file::WriteAt(m_File, at, writeBuffer, length) ? TARN_OK : TARN_ERR_WRITE_FAILED;
}

u32 CFileDevice::Read(const u64* offset, void* buffer, u32 length, u32 flags) {
    if (offset == nullptr) return TARN_ERR_BAD_PARAMS;
    std::lock_guard<std::mutex> guard(m_Lock);
    u64 at = *offset;
    if (at > m_Size) return TARN_ERR_BAD_PARAMS;
    if (length == 0) return TARN_OK;
    if (length > m_Size - at) return TARN_ERR_BAD_PARAMS;
    // A range test ends before the counter and the injected fault, so it doesn't use up a FailRead
    // count.
    if (flags & TARN_RW_TEST_RANGE) return TARN_OK;
    ++m_Counters.reads;
    // After FailRead(2) the next read lowers the count to 1 and goes on; the second reaches 0 and
    // fails. Zero also means off, so the fault fires once.
    if (m_FailReadAt != 0 && --m_FailReadAt == 0) return TARN_ERR_READ_FAILED;
    // Verifying reads into scratch memory, so buffer may be null, and bytesRead stays unchanged.
    if (flags & TARN_RW_VERIFY) {
        std::vector<u8> scratch(length);
        return Transfer(at, scratch.data(), nullptr, length);
    }
    if (buffer == nullptr) return TARN_ERR_BAD_PARAMS;
    u32 status = Transfer(at, buffer, nullptr, length);
    if (status == TARN_OK) m_Counters.bytesRead += length;
    return status;
}

u32 CFileDevice::Write(const u64* offset, const void* buffer, u32 length, u32 flags) {
    if (offset == nullptr) return TARN_ERR_BAD_PARAMS;
    std::lock_guard<std::mutex> guard(m_Lock);
    u64 at = *offset;
    if (at >= m_Size) return TARN_ERR_BAD_PARAMS;
    if (length == 0) return TARN_OK;
    if (length > m_Size - at) return TARN_ERR_BAD_PARAMS;
    // Checked after the range, so a bad range is reported first and an empty write inside the
    // device succeeds even when read-only.
    if (m_ReadOnly) return TARN_ERR_READ_ONLY;
    bool zeros = (flags & (TARN_RW_WRITE_ZEROS | TARN_RW_VERIFY)) != 0;
    if (!zeros && buffer == nullptr) return TARN_ERR_BAD_PARAMS;
    ++m_Counters.writes;
    // Returns before m_Unsynced is set, as an injected failure never touches the file.
    if (m_FailWriteAt != 0 && --m_FailWriteAt == 0) return TARN_ERR_WRITE_FAILED;
    // Also a failed write may have changed part of the range.
    m_Unsynced = true;
    u32 status;
    if (zeros) {
        std::vector<u8> zero(length, 0);
        status = Transfer(at, nullptr, zero.data(), length);
    } else {
        status = Transfer(at, nullptr, buffer, length);
    }
    if (status == TARN_OK) m_Counters.bytesWritten += length;
    return status;
}

u32 CFileDevice::Flush(u32) {
    std::lock_guard<std::mutex> guard(m_Lock);
    ++m_Counters.flushes;
    if (m_ReadOnly || !m_Unsynced) return TARN_OK;
    ++m_Counters.syncs;
    if (!file::Sync(m_File)) return TARN_ERR_WRITE_FAILED;
    // Cleared only after a successful sync, so a failed one is repeated by the next flush. The
    // lock is held throughout, so no write can slip in between.
    m_Unsynced = false;
    return TARN_OK;
}

u32 CFileDevice::IoControl(u32, const void*, u32, void*, u32, u32*) {
    return TARN_ERR_NOT_IMPLEMENTED;
}

IoCounters CFileDevice::Counters() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Counters;
}

// Pending faults and m_Unsynced stay as they are.
void CFileDevice::ResetCounters() {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Counters = IoCounters{};
}

void CFileDevice::FailRead(u64 nth) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_FailReadAt = nth;
}

void CFileDevice::FailWrite(u64 nth) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_FailWriteAt = nth;
}

}  // namespace host

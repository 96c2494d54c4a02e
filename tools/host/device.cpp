// The image host's block device over an image file or a Linux block device (plain POSIX
// and the block-device ioctls), optionally a window of it.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/host.h"

namespace host {

CFileDevice* CFileDevice::Open(const std::string& path, const Options& options,
                               std::string* error) {
    int fd = ::open(path.c_str(), (options.readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    bool openedReadOnly = options.readOnly;
    if (fd < 0 && !options.readOnly && (errno == EROFS || errno == EACCES)) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        openedReadOnly = true;
    }
    if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    u64 size = 0;
    u32 sectorSize = 512;
    if (S_ISBLK(st.st_mode)) {
        int logical = 0;
        int ro = 0;
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0 || ::ioctl(fd, BLKSSZGET, &logical) != 0) {
            if (error) *error = path + ": " + std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        sectorSize = static_cast<u32>(logical);
        if (::ioctl(fd, BLKROGET, &ro) == 0 && ro != 0) openedReadOnly = true;
    } else {
        size = static_cast<u64>(st.st_size);
    }
    if (options.sectorSize != 0) sectorSize = options.sectorSize;
    if (options.offset > size || (options.size != 0 && options.size > size - options.offset)) {
        if (error) *error = path + ": window outside the device";
        ::close(fd);
        return nullptr;
    }
    auto* device = new CFileDevice();
    device->m_Fd = fd;
    device->m_OpenedReadOnly = openedReadOnly;
    device->m_ReadOnly = openedReadOnly;
    device->m_SectorSize = sectorSize;
    device->m_Offset = options.offset;
    device->m_Size = options.size != 0 ? options.size : size - options.offset;
    return device;
}

CFileDevice::~CFileDevice() {
    if (m_Fd >= 0) ::close(m_Fd);
}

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
    if (last) delete this;
}

u32 CFileDevice::Transfer(u64 offset, void* readBuffer, const void* writeBuffer, u32 length) {
    u64 at = m_Offset + offset;
    u32 done = 0;
    while (done < length) {
        ssize_t n = readBuffer != nullptr
                        ? ::pread(m_Fd, static_cast<u8*>(readBuffer) + done, length - done,
                                  static_cast<off_t>(at + done))
                        : ::pwrite(m_Fd, static_cast<const u8*>(writeBuffer) + done,
                                   length - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return readBuffer != nullptr ? TARN_ERR_READ_FAILED : TARN_ERR_WRITE_FAILED;
        done += static_cast<u32>(n);
    }
    return TARN_OK;
}

u32 CFileDevice::Read(const u64* offset, void* buffer, u32 length, u32 flags) {
    if (offset == nullptr) return TARN_ERR_BAD_PARAMS;
    std::lock_guard<std::mutex> guard(m_Lock);
    u64 at = *offset;
    if (at > m_Size) return TARN_ERR_BAD_PARAMS;
    if (length == 0) return TARN_OK;
    if (length > m_Size - at) return TARN_ERR_BAD_PARAMS;
    if (flags & TARN_RW_TEST_RANGE) return TARN_OK;
    ++m_Counters.reads;
    if (m_FailReadAt != 0 && --m_FailReadAt == 0) return TARN_ERR_READ_FAILED;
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
    if (m_ReadOnly) return TARN_ERR_READ_ONLY;
    bool zeros = (flags & (TARN_RW_WRITE_ZEROS | TARN_RW_VERIFY)) != 0;
    if (!zeros && buffer == nullptr) return TARN_ERR_BAD_PARAMS;
    ++m_Counters.writes;
    if (m_FailWriteAt != 0 && --m_FailWriteAt == 0) return TARN_ERR_WRITE_FAILED;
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
    if (m_ReadOnly) return TARN_OK;
    // The device is buffered (the page cache is its cache): its flush puts the written
    // data on the medium.
    while (::fdatasync(m_Fd) != 0) {
        if (errno != EINTR) return TARN_ERR_WRITE_FAILED;
    }
    return TARN_OK;
}

u32 CFileDevice::IoControl(u32, const void*, u32, void*, u32, u32*) {
    return TARN_ERR_NOT_IMPLEMENTED;
}

IoCounters CFileDevice::Counters() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Counters;
}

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

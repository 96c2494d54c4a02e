// The image host's drives for the partition library, and the library's trace functions.
#include "host/drive.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace host {

// Filled on the first call and then kept, so changes made through the reference survive and reach
// IoControl's callers.
fdisk::FDISK_DRIVE_INFO& CHostDrive::Info() {
    if (!m_InfoSet) {
        m_InfoSet = true;
        std::memset(&m_Info, 0, sizeof m_Info);
        u32 sectorSize = m_pDevice->GetSectorSize();
        if (sectorSize == 0) sectorSize = 512;
        m_Info.TotalSectors = m_pDevice->GetSize() / sectorSize;
        m_Info.MediaType = 0;
        m_Info.TracksPerCylinder = 256;
        m_Info.SectorsPerTrack = 63;
        // Integer division drops a partial cylinder: 2097152 sectors give 8192, then 130, while
        // TotalSectors keeps the exact count.
        m_Info.Cylinders = m_Info.TotalSectors / 256 / 63;
        m_Info.BytesPerSector = sectorSize;
        m_Info.DiskNumber = m_DiskNumber;
    }
    return m_Info;
}

u32 CHostDrive::IoControl(u32 code, const void*, u32, void* output, u32 outputSize, u32* returned) {
    if (code != FDISK_IOCTL_DISK_GET_DRIVE_INFO) return TARN_ERR_NOT_IMPLEMENTED;
    // A short buffer is refused whole, leaving output and returned untouched.
    if (output == nullptr || outputSize < sizeof(fdisk::FDISK_DRIVE_INFO)) return TARN_ERR_BAD_PARAMS;
    std::memcpy(output, &Info(), sizeof(fdisk::FDISK_DRIVE_INFO));
    if (returned != nullptr) *returned = sizeof(fdisk::FDISK_DRIVE_INFO);
    return TARN_OK;
}

namespace {
std::mutex g_SinkLock;
CHostLog* g_Sink = nullptr;
}  // namespace

// Both trace functions hold the same lock while calling the sink, so once this returns they no
// longer use the previous one.
CHostLog* SetFDiskLog(CHostLog* log) {
    std::lock_guard<std::mutex> guard(g_SinkLock);
    CHostLog* previous = g_Sink;
    g_Sink = log;
    return previous;
}

}  // namespace host

extern "C" void FDiskTraceV(const char* format, va_list args) {
    char line[1024];
    // Text beyond 1023 characters is cut off.
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard<std::mutex> guard(host::g_SinkLock);
    // The finished line goes in as an argument, so percent signs in it aren't formatted again.
    if (host::g_Sink != nullptr) host::g_Sink->Trace(TARN_LOG_INFO, TARN_LEVEL_INFO, "FDISK: %s", line);
}

extern "C" void FDiskError(u32 status, const char* sourceTag, i32 line) {
    std::lock_guard<std::mutex> guard(host::g_SinkLock);
    if (host::g_Sink != nullptr) host::g_Sink->Error(status, sourceTag, static_cast<u32>(line));
}

// The recording in-memory block device.
#include "support/memdevice.h"

#include <cstring>

namespace support {

// Serves reads and writes from a byte vector and logs them in calls, which the counting methods
// filter afterwards. Requests refused for their parameters or for read-only mode are not logged
// and use up no failure countdown. An injected failure is logged but moves no bytes.
MemoryDevice::MemoryDevice(u64 size, u32 sectorSize) : data(size, 0), m_SectorSize(sectorSize) {}

u32 MemoryDevice::Read(const u64* offset, void* buffer, u32 length, u32) {
    if (offset == nullptr) return TARN_ERR_BAD_PARAMS;
    u64 at = *offset;
    if (at > data.size()) return TARN_ERR_BAD_PARAMS;
    if (length == 0) return TARN_OK;
    // Subtracting is exact because at is already within the size; at + length is never formed.
    if (length > data.size() - at || buffer == nullptr) return TARN_ERR_BAD_PARAMS;
    calls.push_back({false, at, length});
    // With failReadAt at 2, the first read leaves 1 and succeeds, the second reaches 0 and fails,
    // and later reads succeed.
    if (failReadAt != 0 && --failReadAt == 0) return TARN_ERR_READ_FAILED;
    std::memcpy(buffer, data.data() + at, length);
    return TARN_OK;
}

u32 MemoryDevice::Write(const u64* offset, const void* buffer, u32 length, u32) {
    if (offset == nullptr) return TARN_ERR_BAD_PARAMS;
    u64 at = *offset;
    // Stricter than Read: even an empty write exactly at the end is refused.
    if (at >= data.size()) return TARN_ERR_BAD_PARAMS;
    if (length == 0) return TARN_OK;
    if (length > data.size() - at || buffer == nullptr) return TARN_ERR_BAD_PARAMS;
    if (readOnly) return TARN_ERR_READ_ONLY;
    calls.push_back({true, at, length});
    if (failAllWrites) return TARN_ERR_WRITE_FAILED;
    if (failWriteAt != 0 && --failWriteAt == 0) return TARN_ERR_WRITE_FAILED;
    std::memcpy(data.data() + at, buffer, length);
    return TARN_OK;
}

u32 MemoryDevice::Flush(u32) {
    ++flushes;
    return TARN_OK;
}

u32 MemoryDevice::Reads() const {
    u32 n = 0;
    for (const auto& c : calls) n += c.write ? 0 : 1;
    return n;
}

u32 MemoryDevice::Writes() const {
    u32 n = 0;
    for (const auto& c : calls) n += c.write ? 1 : 0;
    return n;
}

std::vector<MemoryDevice::Call> MemoryDevice::WriteCalls() const {
    std::vector<Call> writes;
    for (const auto& c : calls)
        if (c.write) writes.push_back(c);
    return writes;
}

}  // namespace support

// A block device in memory that records every call: tests assert how many device reads
// and writes an operation made, at which offsets, and inject read or write failures.
// Bounds and read-only rules are those of the image host's device.
#pragma once

#include <vector>

#include "tarn/api.h"

namespace support {

class MemoryDevice final : public api::IDeviceRWBlock {
public:
    struct Call {
        bool write;
        u64 offset;
        u32 length;
    };

    explicit MemoryDevice(u64 size, u32 sectorSize = 512);

    bool IsReadOnly() override { return readOnly; }
    u32 GetSectorSize() override { return m_SectorSize; }
    u64 GetSize() override { return data.size(); }
    u32 Read(const u64* offset, void* buffer, u32 length, u32 flags) override;
    u32 Write(const u64* offset, const void* buffer, u32 length, u32 flags) override;
    u32 Flush(u32) override;
    u32 IoControl(u32, const void*, u32, void*, u32, u32*) override {
        return TARN_ERR_NOT_IMPLEMENTED;
    }
    void Release() override {}

    u32 Reads() const;
    u32 Writes() const;
    std::vector<Call> WriteCalls() const;
    void ClearCalls() { calls.clear(); }

    std::vector<u8> data;
    std::vector<Call> calls;
    bool readOnly = false;
    u32 flushes = 0;
    // The nth read (write) from now fails with a medium error; 0: none.
    u64 failReadAt = 0;
    u64 failWriteAt = 0;
    // Every write from now fails while set.
    bool failAllWrites = false;

private:
    u32 m_SectorSize;
};

}  // namespace support

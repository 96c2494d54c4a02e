// The image host: the engine's five service interfaces over plain files and block
// devices, for ledra-img and the tests. Test hooks: the allocator can fail the Nth
// allocation and counts blocks not given back; the device counts its I/O and can fail
// the Nth read or write; the log keeps every line with its mask.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/api.h"

namespace host {

class CHostMemory final : public api::IMemoryManager {
public:
    void* Memset(void* destination, u8 value, u32 size) override;
    void* Memcpy(void* destination, const void* source, u32 size) override;
    i32 Memcmp(const void* a, const void* b, u32 size) override;
    void* Memmove(void* destination, const void* source, u32 size) override;
    void* AllocEx(u32 size, u32, u32, u32 flags) override { return Alloc(size, flags); }
    void* Alloc(u32 size, u32 flags) override;
    void Free(void* block) override;

    // The nth allocation from now (1 = the next one) fails; 0 turns failing off.
    void FailAllocation(u64 nth);
    // Every allocation from the nth on fails, until FailAllocation(0).
    void FailFrom(u64 nth);
    u64 Outstanding() const { return m_Outstanding; }
    u64 Allocations() const { return m_Allocations; }

private:
    std::mutex m_Lock;
    u64 m_Outstanding = 0;
    u64 m_Allocations = 0;
    u64 m_FailAt = 0;
    bool m_FailAfter = false;
};

class CHostTime final : public api::ITime {
public:
    u64 GetTime() override;
    i32 GetTimeZoneBias() override;
    // Fixes the clock at seconds since 1970 (tests); 0 returns to the real clock.
    void SetFixed(u64 unixSeconds) { m_Fixed = unixSeconds; }

private:
    u64 m_Fixed = 0;
};

struct LogLine {
    u32 mask;      // the trace's mask, or TARN_LOG_ERROR for error reports
    bool error;    // an Error/ErrorMsg report
    u32 status;    // for error reports
    std::string text;
};

class CHostLog final : public api::ILog {
public:
    explicit CHostLog(u32 mask = 0xFFFFFFFF, std::FILE* echo = nullptr)
        : m_Mask(mask), m_Echo(echo) {}

    bool IsEnabled(u32 mask) override;
    u32 Trace(u32 mask, u32 level, const char* format, ...) override TARN_PRINTF(4, 5);
    u32 ErrorMsg(u32 status, const char* source, u32 line, const char* format, ...) override
        TARN_PRINTF(5, 6);
    u32 Error(u32 status, const char* source, u32 line) override;
    u32 CreateLog(const char*, api::ILog**) override { return TARN_ERR_NOT_IMPLEMENTED; }
    void Release() override {}

    void SetMask(u32 mask) { m_Mask = mask; }
    void SetEcho(std::FILE* echo) { m_Echo = echo; }
    std::vector<LogLine> Lines();
    void Clear();
    // True when some captured line contains text.
    bool Contains(const std::string& text);
    // Error reports captured so far, with their statuses.
    std::vector<u32> ErrorStatuses();

private:
    void Add(LogLine line);

    std::mutex m_Lock;
    u32 m_Mask;
    std::FILE* m_Echo;
    std::vector<LogLine> m_Lines;
};

class CHostStrings final : public api::IStringManager {
public:
    u32 StrLen(u32 kind, const void* string) override;
    u32 ToUpper(u32 character) override;
    i32 StrICmp(u32 kind, const void* a, const void* b) override;
    const void* StrChr(u32 kind, const void* string, u32 character) override;
    const void* StrRChr(u32 kind, const void* string, u32 character) override;
    u32 Convert(u32 sourceKind, const void* source, u32 sourceLength, u32 destinationKind,
                void* destination, u32 capacity, u32* length) override;
};

// I/O counters of a device.
struct IoCounters {
    u64 reads = 0;
    u64 writes = 0;
    u64 bytesRead = 0;
    u64 bytesWritten = 0;
    u64 flushes = 0;
    u64 syncs = 0;  // flushes that reached the medium (the others had nothing to put there)
};

// A block device over an image file or a Linux block device, optionally a window of it.
class CFileDevice final : public api::IDeviceRWBlock {
public:
    struct Options {
        bool readOnly = false;
        u32 sectorSize = 0;  // 0: the block device's logical sector size, or 512 for a file
        u64 offset = 0;      // window start in bytes
        u64 size = 0;        // window length; 0: to the end
    };

    // Opens path; null with *error set (an errno text) on failure. The device starts with
    // one reference, owned by the caller.
    static CFileDevice* Open(const std::string& path, const Options& options,
                             std::string* error);

    bool IsReadOnly() override { return m_ReadOnly; }
    u32 GetSectorSize() override { return m_SectorSize; }
    u64 GetSize() override { return m_Size; }
    u32 Read(const u64* offset, void* buffer, u32 length, u32 flags) override;
    u32 Write(const u64* offset, const void* buffer, u32 length, u32 flags) override;
    u32 Flush(u32) override;
    u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                  u32* returned) override;
    void Release() override;
    void AddRef();

    IoCounters Counters();
    void ResetCounters();
    // The nth read (or write) from now fails with a medium error; 0 turns it off.
    void FailRead(u64 nth);
    void FailWrite(u64 nth);
    void SetReadOnly(bool readOnly) { m_ReadOnly = readOnly || m_OpenedReadOnly; }

private:
    CFileDevice() = default;
    ~CFileDevice();
    u32 Transfer(u64 offset, void* readBuffer, const void* writeBuffer, u32 length);

    std::mutex m_Lock;
    std::intptr_t m_File = -1;  // the platform's file handle (host/file.h)
    bool m_ReadOnly = false;
    bool m_OpenedReadOnly = false;
    u32 m_SectorSize = 512;
    u64 m_Offset = 0;
    u64 m_Size = 0;
    int m_References = 1;
    IoCounters m_Counters;
    u64 m_FailReadAt = 0;
    u64 m_FailWriteAt = 0;
    // A write was made since the last flush that reached the medium: a flush with nothing
    // written since has nothing to put there. This object is the image's only writer.
    bool m_Unsynced = false;
};

// The four service objects that every engine volume takes, as one bundle.
struct CHost {
    CHostMemory memory;
    CHostTime time;
    CHostLog log;
    CHostStrings strings;
};

}  // namespace host

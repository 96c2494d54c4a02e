// The five host interfaces through which the engine and the partition library take every
// service of their host: memory, the clock, logging, strings and block I/O.
//
// Operations are listed in virtual-table slot order. Reserved slots are never called by
// the engine or the partition library; their bodies here answer TARN_ERR_NOT_IMPLEMENTED
// (or do nothing), so a host only writes the operations that matter. Interface pointers
// are borrowed: the engine never deletes a service object.
#pragma once

#include "tarn/status.h"
#include "tarn/types.h"

#define TARN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace api {

class IBaseMemoryManager {
public:
    virtual void* Memset(void* destination, u8 value, u32 size) = 0;
    // Copies as Memmove does: overlapping ranges are safe.
    virtual void* Memcpy(void* destination, const void* source, u32 size) = 0;
    // 0 when equal, else -1 or 1 by the first differing byte (compared unsigned).
    virtual i32 Memcmp(const void* a, const void* b, u32 size) = 0;
    virtual void* Memmove(void* destination, const void* source, u32 size) = 0;
    virtual void* AllocEx(u32 size, u32 unused1, u32 unused2, u32 flags) = 0;
    // flags bit 0: zero-fill. Alloc(0, ...) returns a valid empty block. Null on exhaustion.
    virtual void* Alloc(u32 size, u32 flags) = 0;
    // Null is allowed and ignored.
    virtual void Free(void* block) = 0;

protected:
    ~IBaseMemoryManager() = default;
};

}  // namespace api

enum : u32 { TARN_ALLOC_ZERO = 0x1 };

namespace api {

class IMemoryManager : public IBaseMemoryManager {
public:
    virtual void Reserved7() {}
    virtual u32 Reserved8() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved9() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved10() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved11() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved12() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved13() { return TARN_ERR_NOT_IMPLEMENTED; }

protected:
    ~IMemoryManager() = default;
};

class ITime {
public:
    // UTC in 100-nanosecond units since 1601-01-01, always a whole number of seconds.
    virtual u64 GetTime() = 0;
    // Minutes west of Greenwich, minus 60 whenever the zone has daylight-saving rules.
    virtual i32 GetTimeZoneBias() = 0;
    virtual void Reserved2() {}

protected:
    ~ITime() = default;
};

}  // namespace api

// Mask bits the engine gives its messages, with the level number passed beside them.
enum : u32 {
    TARN_LOG_ERROR = 2,   // level 0: errors and warnings
    TARN_LOG_INFO = 4,    // level 2: start-up information
    TARN_LOG_DUMP = 8,    // level 4: superblock dump and journal recovery
    TARN_LOG_CALLS = 16,  // level 6: call traces
};

namespace api {
}  // namespace api

enum : u32 {
    TARN_LEVEL_ERROR = 0,
    TARN_LEVEL_INFO = 2,
    TARN_LEVEL_DUMP = 4,
    TARN_LEVEL_CALLS = 6,
};

namespace api {

class IBaseLog {
public:
    // True when the log's mask word shares a bit with mask; a mask of 0 stands for 8.
    virtual bool IsEnabled(u32 mask) = 0;
    // Written only when IsEnabled(mask); returns 0.
    virtual u32 Trace(u32 mask, u32 level, const char* format, ...) TARN_PRINTF(4, 5) = 0;
    virtual u32 Reserved2() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved3() { return TARN_ERR_NOT_IMPLEMENTED; }
    // Always written; returns 0.
    virtual u32 ErrorMsg(u32 status, const char* source, u32 line, const char* format, ...)
        TARN_PRINTF(5, 6) = 0;
    // Always written; returns 0.
    virtual u32 Error(u32 status, const char* source, u32 line) = 0;

protected:
    ~IBaseLog() = default;
};

class ILog : public IBaseLog {
public:
    virtual u32 Reserved6() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved7() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved8() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual void Reserved9() {}
    virtual u32 Reserved10() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved11() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual i32 Reserved12() { return -1; }
    virtual u32 Reserved13() { return TARN_ERR_NOT_IMPLEMENTED; }
    // A child log with its own name. On failure the out-pointer is left alone and the
    // caller keeps using this log.
    virtual u32 CreateLog(const char* name, ILog** child) = 0;
    virtual u32 Reserved15() { return TARN_ERR_NOT_IMPLEMENTED; }
    // Gives up a log obtained from CreateLog.
    virtual void Release() = 0;

protected:
    ~ILog() = default;
};

class IBaseStringManager {
public:
    // Units before the terminating zero unit; 0 for an unsupported kind.
    virtual u32 StrLen(u32 kind, const void* string) = 0;
    // Upper case by the C locale: only a to z change.
    virtual u32 ToUpper(u32 character) = 0;
    // Negative, 0 or positive; (i32)TARN_ERR_BAD_PARAMS for an unsupported kind.
    virtual i32 StrICmp(u32 kind, const void* a, const void* b) = 0;
    virtual const void* StrChr(u32 kind, const void* string, u32 character) = 0;
    virtual const void* StrRChr(u32 kind, const void* string, u32 character) = 0;
    // Converts sourceLength units into at most capacity units of destinationKind; never
    // writes a terminator. *length (when not null) receives the units stored.
    virtual u32 Convert(u32 sourceKind, const void* source, u32 sourceLength,
                        u32 destinationKind, void* destination, u32 capacity,
                        u32* length) = 0;

protected:
    ~IBaseStringManager() = default;
};

class IStringManager : public IBaseStringManager {
public:
    virtual void Reserved6() {}
    virtual u32 Reserved7() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved8() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved9() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved10() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved11() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved12() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved13() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved14() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved15() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved16() { return TARN_ERR_NOT_IMPLEMENTED; }
    virtual u32 Reserved17() { return TARN_ERR_NOT_IMPLEMENTED; }

protected:
    ~IStringManager() = default;
};

}  // namespace api

// Read and write flags of IDeviceRWBlock. The engine passes 0.
enum : u32 {
    TARN_RW_WRITE_ZEROS = 0x80000000,    // Write: zeros over the range, buffer may be null
    TARN_RW_TEST_RANGE = 0x40000000,     // Read: nothing transferred, range tested
    TARN_RW_VERIFY = 0x20000000,         // Read: verify on the medium; Write: zeros
};

namespace api {

// A block device: bytes 0 to GetSize() - 1. A successful Read or Write has transferred
// the whole range; there are no partial transfers.
class IDeviceRWBlock {
public:
    virtual bool IsReadOnly() = 0;
    virtual u32 GetSectorSize() = 0;
    virtual u64 GetSize() = 0;
    virtual u32 Reserved3(u32) { return TARN_ERR_NOT_IMPLEMENTED; }
    [[nodiscard]] virtual u32 Read(const u64* offset, void* buffer, u32 length, u32 flags) = 0;
    [[nodiscard]] virtual u32 Write(const u64* offset, const void* buffer, u32 length,
                                    u32 flags) = 0;
    [[nodiscard]] virtual u32 Flush(u32 unused) = 0;
    [[nodiscard]] virtual u32 IoControl(u32 code, const void* input, u32 inputSize,
                                        void* output, u32 outputSize, u32* returned) = 0;
    virtual u32 Sync() { return TARN_ERR_NOT_IMPLEMENTED; }
    // The caller gives the device up; a shared device frees itself at its last release.
    virtual void Release() = 0;

protected:
    ~IDeviceRWBlock() = default;
};

}  // namespace api

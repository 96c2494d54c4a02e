// Helpers shared by the table readers, writers and disk items: layout buffers, entry
// tests, sorting, extents, the drive-information trace, GUIDs, CRC-32 and text helpers.
#pragma once

#include "fdisk2/fdisk.h"

namespace fdisk {

// log2(size) for a power of two from 1 to 2^25, else 9.
u8 SectorSizeToShift(u32 size);
// The shift of the table readers and writers: that of the larger of 512 and BytesPerSector.
u8 TableSectorShift(const FDISK_DRIVE_INFO& drive);
// TotalSectors << shift, saturated at 2^64 - 1.
u64 DiskSizeBytes(const FDISK_DRIVE_INFO& drive, u8 shift);

// The drive record of a disk (host code 513).
[[nodiscard]] u32 GetDriveInfo(api::IDeviceRWBlock* disk, FDISK_DRIVE_INFO* drive);

// Layout buffers of count entries, zero-filled; null when the size does not fit in 32 bits
// or memory is short.
DRIVE_LAYOUT_INFORMATION* AllocLayout(api::IMemoryManager* mm, u32 count, u32* size);
DRIVE_LAYOUT_INFORMATION_EX* AllocLayoutEx(api::IMemoryManager* mm, u32 count, u32* size);

// A buffer of mm, or none: one allocated for it (Adopt), or one that the table calls fill
// or replace in place through Slot() (they give the old one back and store the new one).
// The one it holds last is given back when the holder goes, however the caller returns.
template <typename T>
class CHeldBuffer {
public:
    explicit CHeldBuffer(api::IMemoryManager* mm) : m_pMemory(mm) {}
    ~CHeldBuffer() { m_pMemory->Free(m_pData); }
    CHeldBuffer(const CHeldBuffer&) = delete;
    CHeldBuffer& operator=(const CHeldBuffer&) = delete;
    T* Adopt(T* data) {
        m_pMemory->Free(m_pData);
        m_pData = data;
        return data;
    }
    T** Slot() { return &m_pData; }
    T* Get() const { return m_pData; }
    T* operator->() const { return m_pData; }
    // Gives the buffer back now.
    void Reset() {
        m_pMemory->Free(m_pData);
        m_pData = nullptr;
    }
    // Hands the buffer to the caller, who gives it back.
    T* Release() {
        T* data = m_pData;
        m_pData = nullptr;
        return data;
    }

private:
    api::IMemoryManager* m_pMemory;
    T* m_pData = nullptr;
};

// Whether an entry describes a partition (MBR type not 0, GPT type GUID not zero, Apple
// type not "Apple_Free").
bool IsEntryUsed(const PARTITION_INFORMATION_EX& entry);
bool IsLayoutEmpty(const DRIVE_LAYOUT_INFORMATION_EX* layout);
bool IsDynamicLayout(u32 logCookie, const DRIVE_LAYOUT_INFORMATION_EX* layout);
bool IsExtendedType(u8 type);
// Sorts the used entries by StartingOffset; unused entries keep their places. True when
// an entry moved.
bool SortLayoutEntries(DRIVE_LAYOUT_INFORMATION_EX* layout);

// Adds [offset, offset + length) to an extent list of the given capacity: merged into the
// last entry when it starts where that one ends; the count grows past the capacity so that
// the caller learns the size needed.
void AddExtent(FDISK_EXTENTS* extents, u32 capacity, u64 offset, u64 length);
// The sectors the tables of a layout occupy (sector 0, the EBRs, the GPT headers and
// arrays). Either layout may be null.
[[nodiscard]] u32 GetLayoutExtents(const DRIVE_LAYOUT_INFORMATION* layout,
                                   const DRIVE_LAYOUT_INFORMATION_EX* layoutEx, u8 shift,
                                   api::IDeviceRWBlock* disk, api::IMemoryManager* mm,
                                   u32 logCookie, FDISK_EXTENTS* extents, u32 capacity);

void DumpDriveInfo(const FDISK_DRIVE_INFO& drive, u32 logCookie);

// 8-bit copy of at most 63 units of a 16-bit text (high bytes dropped, ends at the first
// 0). Without an output, a 64-byte buffer of the library's own is used (overwritten by the
// next call).
const char* WideToNarrow(const char16_t* text, u32 length, char* output);
// A signed decimal after leading spaces, tabs and line feeds; 0 for an empty text.
i64 ParseDecimalInt64(const char* text, u32 length);

bool IsZeroGuid(const GUID& guid);
bool SameGuid(const GUID& a, const GUID& b);
// xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx; returns 36, or 0 when size is below 37.
u32 GuidToText(const GUID& guid, char* text, u32 size, bool upper = false);
bool TextToGuid(const char* text, u32 length, GUID* guid);
// The value of length hexadecimal digits; false on any other character.
bool HexToU32(const char* text, u32 length, u32* value);

// The standard reflected CRC-32 of IEEE 802.3 (initial ~0, final inversion).
u32 Crc32(const void* data, u64 length);

// Well-known GPT partition types.
extern const GUID kGuidEfiSystem;
extern const GUID kGuidMsReserved;
extern const GUID kGuidBasicData;
extern const GUID kGuidLdmMetadata;
extern const GUID kGuidLdmData;

}  // namespace fdisk

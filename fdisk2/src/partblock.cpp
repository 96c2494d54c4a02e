// The partition window over a parent block device.
#include "partblock.h"

#include "fdisk2/codes.h"
#include "trace.h"

namespace fdisk {

// Requests carry offsets counted from the window's start. MapRange checks them against m_Length
// and adds m_Start, and Read and Write pass the result to the parent. CreatePartRWBlock fits the
// length to the parent once, at creation, so later requests are tested against m_Length alone.
// Flush and Sync both flush the whole parent, not just this range.
static constexpr const char kSourceTag[] = "fdisk2\\src\\partblock";

// Calls into parent at once for the sector size, so parent must not be null; CreatePartRWBlock
// tests it first.
CPartRWBlock::CPartRWBlock(api::IMemoryManager* memoryManager, api::IDeviceRWBlock* parent,
                           u64 start, u64 length, u8 readOnly)
    : UMemBased(memoryManager),
      m_pParent(parent),
      m_SectorSize(parent->GetSectorSize()),
      m_ReadOnly(readOnly),
      m_Start(start),
      m_Length(length) {}

// With m_Start 0x100000 and m_Length 0x1000, offset 0xE00 and length 0x200 map to 0x100E00, while
// length 0x201 fails because only 0x200 bytes remain. An offset equal to m_Length passes only with
// length 0.
bool CPartRWBlock::MapRange(const u64* offset, u32 length, u64* parentOffset) const {
    if (offset == nullptr) return false;
    // offset + length <= m_Length, written so that neither side can wrap.
    if (*offset > m_Length || length > m_Length - *offset) return false;
    *parentOffset = m_Start + *offset;
    return true;
}

u32 CPartRWBlock::Read(const u64* offset, void* buffer, u32 length, u32 flags) {
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u64 at = 0;
    if (!MapRange(offset, length, &at)) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    if (length == 0) return TARN_OK;
    u32 status = m_pParent->Read(&at, buffer, length, flags);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CPartRWBlock::Write(const u64* offset, const void* buffer, u32 length, u32 flags) {
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u64 at = 0;
    if (!MapRange(offset, length, &at)) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // Tested before the read-only flag, so an empty write succeeds even on a read-only window.
    if (length == 0) return TARN_OK;
    if (m_ReadOnly) return FDISK_REPORT(TARN_ERR_READ_ONLY);
    u32 status = m_pParent->Write(&at, buffer, length, flags);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CPartRWBlock::WriteZeros(const u64* offset, u32 length) {
    // Going through Write keeps the range and read-only checks; the null buffer reaches the parent
    // unchanged.
    return Write(offset, nullptr, length, TARN_RW_VERIFY);
}

u32 CPartRWBlock::Flush(u32) { return FlushParent(); }

u32 CPartRWBlock::FlushParent() {
    if (m_pParent == nullptr) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    u32 status = m_pParent->Flush(0);
    if (status != TARN_OK) return FDISK_REPORT(status);
    return TARN_OK;
}

u32 CPartRWBlock::Sync() { return FlushParent(); }

u32 CPartRWBlock::IoControl(u32 code, const void* input, u32 inputSize, void*, u32,
                            u32* returned) {
    if (returned != nullptr) *returned = 0;
    // Other codes stop here and are not forwarded to the parent.
    if (code != FDISK_IOCTL_SET_READ_ONLY) return TARN_ERR_NOT_IMPLEMENTED;
    if (input == nullptr || inputSize != 1) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    SetReadOnly(*static_cast<const u8*>(input) != 0 ? 1 : 0);
    return TARN_OK;
}

// There is no reference count: one call ends the block, and the parent stays untouched.
void CPartRWBlock::Release() { delete this; }

u32 CreatePartRWBlock(api::IDeviceRWBlock* parent, api::IMemoryManager* memoryManager, u32 logCookie,
                      const u64* start, const u64* length, u8 readOnly,
                      api::IDeviceRWBlock** block) {
    if (block != nullptr) *block = nullptr;
    if (parent == nullptr || memoryManager == nullptr || block == nullptr || start == nullptr ||
        length == nullptr)
        return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // Keeps start + length within 64 bits, so the sum in MapRange cannot wrap.
    if (*length > ~0ull - *start) return FDISK_REPORT(TARN_ERR_BAD_PARAMS);
    // A table copied from a bigger disk may name a partition that runs past the end of
    // this one: the window holds only what the parent has, so that a file system on it
    // sees the size it can really use (and refuses itself when it needs more).
    u64 windowLength = *length;
    const u64 parentSize = parent->GetSize();
    if (*start >= parentSize || windowLength > parentSize - *start) {
        // Parent size 0x10000, start 0xF000 and length 0x2000 give 0x1000. A start at or past the
        // end gives an empty window, not an error.
        windowLength = *start >= parentSize ? 0 : parentSize - *start;
        FDiskTrace(logCookie, "Window [0x%llx, +0x%llx) runs past the end of its disk (0x%llx): cut to 0x%llx bytes",
                   static_cast<unsigned long long>(*start), static_cast<unsigned long long>(*length),
                   static_cast<unsigned long long>(parentSize), static_cast<unsigned long long>(windowLength));
    }
    auto* window = new (memoryManager, TARN_ALLOC_ZERO)
        CPartRWBlock(memoryManager, parent, *start, windowLength, readOnly ? 1 : 0);
    if (window == nullptr) return FDISK_REPORT(TARN_ERR_NO_MEMORY);
    *block = window;
    return TARN_OK;
}

}  // namespace fdisk

// The harnesses' block device: a disk image in memory. Reads outside it are refused as a
// bad request; a write outside it, or one that a guard over the volume's layout refuses,
// is a fault of the code under test and ends the run at once, so that the fuzzer keeps the
// input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "tarn/api.h"
#include "tarn/status.h"
#include "fuzz_input.h"
#include "write_guard.h"

namespace fuzz {

class CMemoryDisk final : public api::IDeviceRWBlock {
public:
    CMemoryDisk(ImageSpan image, u32 sectorSize, bool readOnly)
        : m_pData(image.data), m_Size(image.size), m_SectorSize(sectorSize), m_ReadOnly(readOnly) {}
    CMemoryDisk(std::vector<u8>* data, u32 sectorSize, bool readOnly)
        : CMemoryDisk(ImageSpan{data->data(), data->size()}, sectorSize, readOnly) {}

    bool IsReadOnly() override { return m_ReadOnly; }
    u32 GetSectorSize() override { return m_SectorSize; }
    u64 GetSize() override { return m_Size; }
    u32 Read(const u64* offset, void* buffer, u32 length, u32) override {
        if (offset == nullptr || buffer == nullptr) return TARN_ERR_BAD_PARAMS;
        if (*offset > m_Size || length > m_Size - *offset) return TARN_ERR_BAD_PARAMS;
        std::memcpy(buffer, m_pData + *offset, length);
        return TARN_OK;
    }
    u32 Write(const u64* offset, const void* buffer, u32 length, u32) override {
        if (offset == nullptr || buffer == nullptr) return TARN_ERR_BAD_PARAMS;
        if (*offset > m_Size || length > m_Size - *offset) {
            std::fprintf(stderr, "fuzz: write of %u bytes at %llu outside the %zu-byte device\n", length,
                         static_cast<unsigned long long>(*offset), m_Size);
            std::abort();
        }
        if (m_ReadOnly) {
            // The caller was told the device is read-only: a write is a fault.
            std::fprintf(stderr, "fuzz: write of %u bytes at %llu to a read-only device\n", length,
                         static_cast<unsigned long long>(*offset));
            std::abort();
        }
        if (m_pGuard != nullptr) m_pGuard->Check(*offset, static_cast<const u8*>(buffer), length, m_pData);
        if (m_pUndo != nullptr) {
            const u8* old = m_pData + *offset;
            m_pUndo->emplace_back(*offset, std::vector<u8>(old, old + length));
        }
        std::memcpy(m_pData + *offset, buffer, length);
        if (m_pTouched != nullptr) m_pTouched->emplace_back(*offset, length);
        ++m_Writes;
        return TARN_OK;
    }
    u32 Flush(u32) override { return TARN_OK; }
    u32 IoControl(u32, const void*, u32, void*, u32, u32*) override { return TARN_ERR_NOT_IMPLEMENTED; }
    void Release() override {}

    u64 Writes() const { return m_Writes; }
    // Every later write is checked against the volume's layout (write_guard.h).
    void SetGuard(const CWriteGuard* guard) { m_pGuard = guard; }
    // Every write's range is added to touched (an image kept between inputs).
    void SetTouched(std::vector<std::pair<u64, u64>>* touched) { m_pTouched = touched; }
    // Every write's offset and the bytes it replaced are added to undo.
    void SetUndo(std::vector<std::pair<u64, std::vector<u8>>>* undo) { m_pUndo = undo; }

private:
    u8* m_pData;
    size_t m_Size;
    u32 m_SectorSize;
    bool m_ReadOnly;
    u64 m_Writes = 0;
    const CWriteGuard* m_pGuard = nullptr;
    std::vector<std::pair<u64, u64>>* m_pTouched = nullptr;
    std::vector<std::pair<u64, std::vector<u8>>>* m_pUndo = nullptr;
};

}  // namespace fuzz

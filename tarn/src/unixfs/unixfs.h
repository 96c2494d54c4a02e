// The Unix-style base of a mounted volume: the volume-object contract implemented over a
// superblock object and the root of the open-object tree. The ext volume derives from it
// and supplies the superblock object, the directory objects and the on-disk accessors.
#pragma once

#include "tarn/objects.h"
#include "unixfs/tracebuffer.h"
#include "unixfs/unixsuperblock.h"

namespace TARN {

// File-system type of the ext driver.
enum : u32 { TARN_FS_EXT = 64 };

// Codes of IoControl.
enum : u32 {
    TARN_IOCTL_GET_FS_TYPE = 1,
    TARN_IOCTL_GET_VOLUME_BITMAP = 10,
    TARN_IOCTL_GET_VERSION = 11,
    TARN_IOCTL_GET_VOLUME_SIZE = 12,
    TARN_IOCTL_BLOCK_TO_OFFSET = 13,
    TARN_IOCTL_OFFSET_TO_BLOCK = 14,
    TARN_IOCTL_GET_DIRTY = 16,
    TARN_IOCTL_SET_DIRTY = 17,
    TARN_IOCTL_GET_VOLUME_INFO_BLOCK = 21,
    TARN_IOCTL_QUERY_EXTEND = 29,
    TARN_IOCTL_EXTEND = 30,
    TARN_IOCTL_QUERY_SHRINK = 33,
    TARN_IOCTL_SHRINK = 34,
    TARN_IOCTL_GET_BAD_BLOCKS = 40,
    TARN_IOCTL_GET_EXTENTS = 51,
    TARN_IOCTL_GET_OBJECT_INFO = 89,
};

// The record of code 21.
constexpr u32 kVolumeInfoBlockSize = 192;
// The flags word of code 21.
enum : u32 { TARN_VOLUME_FLAGS = 3, TARN_VOLUME_FLAG_READONLY = 0x80000 };

class CUnixFileSystem : public CFileSystem {
public:
    void Destroy() override;
    [[nodiscard]] u32 Init(api::IDeviceRWBlock** devices, u32 count, u32 options,
                           u32* outFlags) override;
    [[nodiscard]] u32 ReInit(u32 options, u32* outFlags) override;
    [[nodiscard]] u32 Flush(u8 alsoDevice) override;
    [[nodiscard]] u32 GetVolumeInfo(u64* freeBlocks, u64* totalBlocks, u32* blockSize,
                                    void* serial, u32 serialSize, u32* serialLength,
                                    u32 labelKind, void* label, u32 labelCapacity, u32* state,
                                    u32* sectorSize) override;
    [[nodiscard]] u32 SetVolumeInfo(const void* serial, u32 serialLength, u32 labelKind,
                                    const void* label, u32 newState) override;
    [[nodiscard]] u32 IoControl(u32 code, const void* input, u32 inputSize, void* output,
                                u32 outputSize, u32* returned) override;
    [[nodiscard]] u32 OpenById(u64 id, CFSObject** object, u32 flags) override;

    virtual ~CUnixFileSystem();
    virtual u32 GetFsType() = 0;
    virtual void GetVersion(u8* major, u8* minor) = 0;
    virtual const u8* GetVolumeId(u32* length) = 0;
    virtual const u8* GetVolumeLabel(u32* length) = 0;
    virtual bool IsDirty() = 0;
    virtual void SetDirty(bool dirty) = 0;
    virtual u64 GetMaxFileSize() = 0;
    virtual u32 GetMaxNameLength() = 0;
    // False when checksums on disk derive from the volume id.
    virtual bool CanChangeVolumeId() = 0;

    // Control-request handlers; they read the saved request.
    [[nodiscard]] virtual u32 OnGetExtents();
    [[nodiscard]] virtual u32 OnGetVolumeBitmap();
    [[nodiscard]] virtual u32 OnBlockToOffset();
    [[nodiscard]] virtual u32 OnGetVolumeSize();
    [[nodiscard]] virtual u32 OnOffsetToBlock();
    [[nodiscard]] virtual u32 OnGetObjectInfo();
    [[nodiscard]] virtual u32 OnGetFsType();
    [[nodiscard]] virtual u32 OnGetVersion();
    [[nodiscard]] virtual u32 OnGetDirty();
    [[nodiscard]] virtual u32 OnSetDirty();
    [[nodiscard]] virtual u32 OnClearDirty();
    [[nodiscard]] virtual u32 OnGetVolumeInfoBlock();
    [[nodiscard]] virtual u32 OnGetBadBlocks() = 0;
    [[nodiscard]] virtual u32 OnQueryFsExtend() = 0;
    [[nodiscard]] virtual u32 OnFsExtend() = 0;
    [[nodiscard]] virtual u32 OnQueryFsShrink() = 0;
    [[nodiscard]] virtual u32 OnFsShrink() = 0;

    // Opens the root directory; called by Init.
    [[nodiscard]] u32 OpenRoot();
    CUnixSuperBlock* GetSuperBlock() const { return m_pSuperBlock; }
    api::IDeviceRWBlock* GetDevice() const { return m_pDevice; }
    api::ILog* GetLog() const { return m_pLog; }
    // The superblock object's read-only flag or a read-only device.
    bool IsReadOnly();
    void SetBaseDir(CDir* dir) { m_pBaseDir = dir; }
    CDir* GetBaseDir() const { return m_pBaseDir; }
    u16 GetCreationMask() const { return m_CreationMask; }
    api::IStringManager* GetStrings() const { return m_pStrings; }
    api::ITime* GetTime() const { return m_pTime; }
    // Objects opened by id stand in no directory's list: the volume keeps them here, so
    // that control requests find them by handle and unmount closes those left open.
    void LinkOpenedById(CFSObject* object) { object->GetLink()->InsertAfter(&m_OpenedById); }
    // The open object a control request names by its handle (its address), or null; only
    // live objects of this volume are ever returned.
    CFSObject* FindOpenObject(u64 handle);
    // The root leaves the volume object (its objects are being closed).
    void ClearRoot() {
        m_pRoot = nullptr;
        m_pBaseDir = nullptr;
    }
    // 8-bit text of a name for a trace: kind 1 as it is, other kinds converted (through the
    // string manager, else the low byte of each unit); at most 511 units, terminated. The
    // buffer is allocated on first use and kept; null when it cannot be.
    const char* TraceName(u32 kind, const void* name, u32 length);

protected:
    CUnixFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                    api::ILog* log);

    // The superblock object of the first Init.
    [[nodiscard]] virtual u32 CreateSuperBlock(CUnixSuperBlock** superBlock) = 0;
    // The directory object of the root (inode 2, name "/"); null in *dir while the volume
    // has no directory objects.
    [[nodiscard]] virtual u32 CreateRootDir(CDir** dir) = 0;
    // The bytes-returned word and the output of the saved request.
    void SetReturned(u32 bytes) { *m_pReturned = bytes; }

    CDir* m_pBaseDir = nullptr;
    api::IStringManager* m_pStrings = nullptr;
    api::ITime* m_pTime = nullptr;
    api::ILog* m_pLog = nullptr;
    api::IDeviceRWBlock* m_pDevice = nullptr;
    api::IDeviceRWBlock** m_pDevices = nullptr;
    u32 m_DeviceCount = 0;
    u32 m_Options = 0;
    u16 m_CreationMask = 18;
    CUnixSuperBlock* m_pSuperBlock = nullptr;
    // The control request being served.
    const u8* m_pInput = nullptr;
    u32 m_InputSize = 0;
    u8* m_pOutput = nullptr;
    u32 m_OutputSize = 0;
    u32* m_pReturned = nullptr;
    CFSObject* m_pObject = nullptr;
    u8* m_super = nullptr;
    CTraceBuffer m_TraceBuffer;
    ObjectLink m_OpenedById;

private:
    void FreeDevices();
    void CloseAll();
};

}  // namespace TARN

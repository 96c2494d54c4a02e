// The older ext driver: a volume class over the ext2fs library, used by the engine's ext
// driver for the length of one resize control request. Its directory, file and
// enumerator objects work through the library's inode cache and directory functions.
#pragma once

#include "ext2fs/ext2fs.h"
#include "tarn/objects.h"
#include "unixfs/tracebuffer.h"

namespace TARN::Ledra {

class CExtDir;

// The progress and cancel interface a caller of the resize requests may hand in.
class IResizeProgress {
public:
    virtual void Begin(const char* format, ...) = 0;
    virtual void End() = 0;
    virtual void SetRange(u32 flags, const u64* total, const char* format, ...) = 0;
    virtual void Reserved3() {}
    virtual void SetPosition(const u64* position) = 0;
    virtual void Reserved5() {}
    virtual void Reserved6() {}
    virtual void Reserved7() {}
    virtual void Reserved8() {}
    virtual void Message(u32 type, const char* format, ...) = 0;
    virtual i32 Ask(u32 type, const char* format, ...) = 0;
    virtual void Reserved11() {}
    virtual bool IsCancelRequested(u32 flags) = 0;

protected:
    ~IResizeProgress() = default;
};

// The resize's progress function: pass titles, positions and the cancel question.
errcode_t ResizeProgressCallback(ext2_resize_t rfs, int pass, u32 current, u32 max);

// Library codes into engine statuses.
u32 MapExt2Error(errcode_t code);
// "rw_block=0x<address>" into text (at least 32 bytes); returns its length.
u32 MakeRwBlockOption(char* text, const void* device);

class CExtFileSystem final : public CFileSystem {
public:
    static CExtFileSystem* Create(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                                  api::ILog* log);

    void Destroy() override;
    [[nodiscard]] u32 Init(api::IDeviceRWBlock** devices, u32 count, u32 options, u32* outFlags) override;
    [[nodiscard]] u32 ReInit(u32 options, u32* outFlags) override;
    [[nodiscard]] u32 Flush(u8 writeBitmaps) override;
    [[nodiscard]] u32 GetVolumeInfo(u64* freeBlocks, u64* totalBlocks, u32* blockSize, void* serial,
                                    u32 serialSize, u32* serialLength, u32 labelKind, void* label,
                                    u32 labelCapacity, u32* state, u32* sectorSize) override;
    [[nodiscard]] u32 SetVolumeInfo(const void* serial, u32 serialLength, u32 labelKind, const void* label,
                                    u32 newState) override;
    [[nodiscard]] u32 IoControl(u32 code, const void* input, u32 inputSize, void* output, u32 outputSize,
                                u32* returned) override;
    [[nodiscard]] u32 OpenById(u64 id, CFSObject** object, u32 flags) override;
    const char* GetFsName() override;

    // Shared with the directory and file objects.
    [[nodiscard]] u32 GetInodeInfo(u32 inode, ObjectInfo* info, u32 kind, const void* name, u32 length);
    [[nodiscard]] u32 SetInodeInfo(u32 inode, const ObjectInfo* info, u32 mask);
    [[nodiscard]] u32 ListEa(u32 inode, void* buffer, u32 size, u32* length);
    [[nodiscard]] u32 GetEa(u32 inode, const char* name, u32 nameLength, void* buffer, u32 size, u32* length);
    void UpdateNow();
    // TARN_ERR_CORRUPT (reported) for an inode that no name, ".." or id may reach: 0, one
    // past s_inodes_count, or a reserved inode other than the root (the journal, the
    // resize inode...). An entry naming one is damage, never opened, read or written.
    [[nodiscard]] u32 CheckNamedInode(u32 inode);
    // Keeps the name under which dir found inode (newest first, the 1024 newest), so that
    // an open by id finds the object again under its parent and name.
    [[nodiscard]] u32 SaveLookupInfo(u32 inode, CExtDir* dir, const char* name, u32 length);
    // A directory object that goes: no saved name keeps it (nor another object of its inode).
    void ForgetLookupDir(u32 dirInode);
    // A name as 8-bit text for a trace (the volume's trace buffer); "" without memory.
    const char* TraceName(u32 kind, const void* name, u32 length);
    bool IsReadOnly() const { return m_pDevice != nullptr && m_pDevice->IsReadOnly(); }
    ext2_filsys Handle() const { return m_Fs; }
    api::IStringManager* Strings() const { return m_pStrings; }
    api::ILog* Log() const { return m_pLog; }
    api::IDeviceRWBlock* Device() const { return m_pDevice; }

private:
    CExtFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time, api::ILog* log);
    ~CExtFileSystem();
    [[nodiscard]] u32 OpenRoot();
    void CloseHandle();
    [[nodiscard]] u32 VolumeBitmap(const void* input, void* output, u32 outputSize, u32* returned);
    [[nodiscard]] u32 BadBlocks(void* output, u32 outputSize, u32* returned);
    // The open directory or file object whose address is handle, or null.
    CFSObject* FindOpenObject(u64 handle);
    [[nodiscard]] u32 ObjectExtents(CFSObject* object, const void* input, void* output, u32 outputSize,
                                    u32* returned);
    [[nodiscard]] u32 ObjectSizes(CFSObject* object, void* output, u32* returned);
    [[nodiscard]] u32 SetState(bool clean);
    [[nodiscard]] u32 GetLastUsedBlock(u32* block);
    u64 LargestBlocks();
    [[nodiscard]] u32 OnQueryLedraExtend(void* output, u32* returned);
    [[nodiscard]] u32 OnQueryLedraShrink(const void* input, u32 inputSize, void* output, u32* returned);
    [[nodiscard]] u32 OnLedraExtend(const void* input);
    [[nodiscard]] u32 OnLedraShrink(const void* input, u32 inputSize);
    [[nodiscard]] u32 RunResize(u32 newBlocks, IResizeProgress* progress, const char* title);
    struct LookupName;
    const LookupName* FindLookupName(u32 inode) const;
    void FreeLookupNames();

    api::IMemoryManager* m_pMemory;
    api::IStringManager* m_pStrings;
    api::ITime* m_pTime;
    api::ILog* m_pLog;
    api::IDeviceRWBlock* m_pDevice = nullptr;
    u32 m_DeviceCount = 0;
    u32 m_Options = 0;
    ext2_filsys m_Fs = nullptr;
    // s_state as the first open found it: a clean unmount sets the clean bit only where
    // it was set then.
    u16 m_StateAtMount = 0;
    bool m_StateKnown = false;
    CTraceBuffer m_TraceBuffer;
    LookupName* m_pNewestName = nullptr;
    LookupName* m_pOldestName = nullptr;
    u32 m_NameCount = 0;
};

}  // namespace TARN::Ledra
